// The real GTK dialogs on a display of their own (run under xvfb-run).
#include <gtk/gtk.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/dialog.h"
#include "platform/runtime.h"

namespace velkora::platform {
namespace {

// Waits, inside the dialog's own loop, for a shown message dialog and acts on it.
struct Answerer {
  std::function<void(GtkDialog*)> act;
  std::string title;
  std::string primary;
  bool found = false;

  // The timer fires in whichever main loop is running, so it goes on while a blocking dialog call
  // holds the thread. It returns G_SOURCE_CONTINUE until a mapped message dialog turns up, then
  // handles that one and removes itself, so one Answerer serves one dialog.
  static gboolean tick(gpointer self) {
    auto* a = static_cast<Answerer*>(self);
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
      if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_mapped(GTK_WIDGET(w->data))) continue;
      GtkWindow* window = GTK_WINDOW(w->data);
      // Title and text are copied before act runs, because act answers the dialog and the call
      // that showed it may then take the window away.
      a->title = gtk_window_get_title(window) ? gtk_window_get_title(window) : "";
      gchar* text = nullptr;
      g_object_get(window, "text", &text, nullptr);
      a->primary = text ? text : "";
      // g_object_get returned a copy of the string property, which is owned here.
      g_free(text);
      a->found = true;
      a->act(GTK_DIALOG(window));
      break;
    }
    // Only the list is freed: it holds no references to its windows, which stay with GTK.
    g_list_free(windows);
    return a->found ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  }

  // Has to come before the call that shows the dialog, since that call blocks until answered. The
  // timer keeps a bare pointer to this object, which must therefore live until the tick that finds
  // the dialog.
  void arm() { g_timeout_add(20, &Answerer::tick, this); }
};

void click(GtkDialog* d, int response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(d, response);
  ASSERT_NE(button, nullptr) << response;
  gtk_button_clicked(GTK_BUTTON(button));
}

class GtkDialogsOnADisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display: run under xvfb-run";
  }
  DialogTexts texts = dialogTexts(WebKitGTKNames(), "velkora Quenlo", true);
};

TEST_F(GtkDialogsOnADisplay, TheDefaultButtonAnswers100) {
  auto dialogs = GtkDialogs();
  Answerer a{[](GtkDialog* d) {
    GtkWidget* get = gtk_dialog_get_widget_for_response(d, 100);
    ASSERT_NE(get, nullptr);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(get)), "Get WebKitGTK");
    // Enter takes the default button.
    gtk_window_activate_default(GTK_WINDOW(d));
  }};
  a.arm();
  auto answer = taskDialog(*dialogs, texts);
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(*answer, 100);
  EXPECT_TRUE(a.found);
  EXPECT_EQ(a.title, "velkora Quenlo");
  EXPECT_EQ(a.primary, "velkora needs WebKitGTK");
}

TEST_F(GtkDialogsOnADisplay, CloseAnswers101AndIsNotChosen) {
  auto dialogs = GtkDialogs();
  Answerer a{[](GtkDialog* d) {
    GtkWidget* close = gtk_dialog_get_widget_for_response(d, 101);
    ASSERT_NE(close, nullptr);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(close)), "Close");
    click(d, 101);
  }};
  a.arm();
  auto answer = taskDialog(*dialogs, texts);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, 101);

  // The first Answerer's timer ended with its dialog, so the second dialog needs a new one.
  // askForWebView2 takes 101 as a valid answer that is not 100 and returns false without trying
  // the message box.
  Answerer again{[](GtkDialog* d) { click(d, 101); }};
  again.arm();
  EXPECT_FALSE(askForWebView2(*dialogs, texts));
}

TEST_F(GtkDialogsOnADisplay, TheMessageBoxAnswersOkAndCancel) {
  auto dialogs = GtkDialogs();
  Answerer ok{[](GtkDialog* d) { click(d, GTK_RESPONSE_OK); }};
  ok.arm();
  EXPECT_EQ(dialogs->MessageBox("velkora Quenlo", "line one\n\nline two", kOkCancelWarning), kIDOK);
  EXPECT_EQ(ok.title, "velkora Quenlo");
  EXPECT_EQ(ok.primary, "line one\n\nline two");

  Answerer cancel{[](GtkDialog* d) { click(d, GTK_RESPONSE_CANCEL); }};
  cancel.arm();
  EXPECT_NE(dialogs->MessageBox("velkora Quenlo", "text", kOkCancelWarning), kIDOK);
}

}  // namespace
}  // namespace velkora::platform
