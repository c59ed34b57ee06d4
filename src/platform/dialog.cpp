#include "platform/dialog.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace velkora::platform {

namespace {

// The response a closed message box gives, as Windows names it.
constexpr int kIDCANCEL = 2;

// GTK takes C texts: one that holds a NUL is passed as the empty text rather
// than cut short at it.
const char* cText(const std::string& s) {
  return s.find('\0') == std::string::npos ? s.c_str() : "";
}

// GTK is set up once, on the start-up thread that shows the dialogs.
bool displayReady() {
  static const bool ready = gtk_init_check(nullptr, nullptr);
  return ready;
}

int runModal(GtkWidget* dialog, const std::string& caption) {
  gtk_window_set_title(GTK_WINDOW(dialog), cText(caption));
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Let the window go away before the start goes on.
  while (gtk_events_pending()) gtk_main_iteration();
  return response;
}

class GtkDialogSeam final : public Dialog {
 public:
  Result<int> Task(const TaskConfig& c) override {
    if (!displayReady()) return Fail("no display to show a dialog on");
    GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                          GTK_BUTTONS_NONE, "%s", cText(c.Instruction));
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", cText(c.Content));
    for (const TaskButton& b : c.Buttons) {
      GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(d), cText(b.Text), b.ID);
      gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
    }
    gtk_dialog_set_default_response(GTK_DIALOG(d), c.DefaultButton);
    return runModal(d, c.Caption);
  }

  int MessageBox(std::string_view caption, std::string_view text, unsigned) override {
    std::string cap(caption), body(text);
    if (!displayReady()) {
      std::fprintf(stderr, "%s\n%s\n", cText(cap), cText(body));
      std::fflush(stderr);
      return 0;
    }
    GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                          GTK_BUTTONS_OK_CANCEL, "%s", cText(body));
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
    return runModal(d, cap) == GTK_RESPONSE_OK ? kIDOK : kIDCANCEL;
  }
};

}  // namespace

std::shared_ptr<Dialog> GtkDialogs() {
  return std::make_shared<GtkDialogSeam>();
}

}  // namespace velkora::platform
