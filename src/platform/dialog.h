// The two modal dialogs the start-up may show before any window exists: the
// task dialog with command buttons, and the plain OK/Cancel message box it
// falls back to. Here both are GTK message dialogs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velkora::platform {

struct TaskButton {
  int ID;
  std::string Text;
};

struct TaskConfig {
  std::string Caption;
  std::string Instruction;
  std::string Content;
  std::vector<TaskButton> Buttons;
  int DefaultButton = 0;
};

// MB_OKCANCEL | MB_ICONWARNING | MB_SETFOREGROUND.
inline constexpr unsigned kOkCancelWarning = 65585;
inline constexpr int kIDOK = 1;

class Dialog {
 public:
  virtual ~Dialog() = default;
  // The chosen button's id; an error when no task dialog can be shown.
  virtual Result<int> Task(const TaskConfig& config) = 0;
  // The message box's answer (kIDOK for OK); 0 when it could not be shown.
  virtual int MessageBox(std::string_view caption, std::string_view text, unsigned style) = 0;
};

// GTK message dialogs. With no display the task dialog fails, and the
// message box writes its texts to the error stream and answers 0.
std::shared_ptr<Dialog> GtkDialogs();

}  // namespace velkora::platform
