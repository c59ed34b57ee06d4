// Whether the web runtime the window draws with is there and recent enough,
// asked once at start before anything else is opened. On Windows that is the
// Edge WebView2 runtime; here it is the WebKitGTK library the window links.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "logging/logger.h"
#include "platform/dialog.h"

namespace velkora::platform {

inline constexpr std::string_view kMinimumWebView2 = "94.0.992.31";
// Custom-scheme requests with their method, headers and body arrive from here on.
inline constexpr std::string_view kMinimumWebKitGTK = "2.40.0";

// How the dialogs name the runtime and where its download page is.
struct RuntimeNames {
  std::string Product;    // "Microsoft Edge WebView2"
  std::string Short;      // "WebView2"
  std::string Source;     // where it is installed from: "from Microsoft"
  std::string Publisher;  // whose download page opens: "Microsoft"
  std::string Minimum;    // the oldest version that is enough
  std::string DownloadURL;
};

RuntimeNames WebView2Names();
RuntimeNames WebKitGTKNames();

// Everything the dialogs say, made from the runtime's names and the window title.
struct DialogTexts {
  std::string Caption;
  std::string Instruction;
  std::string Content;
  std::string Get;    // button 100, the default
  std::string Close;  // button 101
  std::string Extra;  // the message box's last line
};

DialogTexts dialogTexts(const RuntimeNames& names, std::string_view title, bool tooOld);

// The version of the WebKitGTK library loaded into this process ("2.50.6").
std::string LoadedWebKitGTKVersion();

// Whether the installed version is enough: empty is not; otherwise compared
// number by number with `minimum` (four dot-separated numbers, missing ones
// 0), and also enough when it cannot be read as such.
bool webview2Usable(std::string_view installed, std::string_view minimum = kMinimumWebView2);

// Whether the user chose to get the runtime: the task dialog, or, when it
// cannot be shown, the OK/Cancel box with the extra line.
bool askForWebView2(Dialog& dialog, const DialogTexts& texts);

// The task dialog with the two buttons 100 (the default) and 101.
Result<int> taskDialog(Dialog& dialog, const DialogTexts& texts);

// What the check asks of the system; System() is the real one.
struct RuntimeCheck {
  RuntimeNames Names;
  // The installed version; "" when none is installed; an error when that
  // cannot be told.
  std::function<Result<std::string>()> Probe;
  std::shared_ptr<Dialog> Dialogs;
  std::function<Result<void>(std::string_view address)> Open;

  // WebKitGTK's names, the loaded library's version, GTK dialogs, the browser.
  static RuntimeCheck System();
};

// True: go on with the start. False: the runtime is missing or too old, the
// user has been told (and the download page opened when they chose it); the
// program ends.
bool webview2Ready(std::string_view title, logging::Logger& log,
                   const RuntimeCheck& check = RuntimeCheck::System());

}  // namespace velkora::platform
