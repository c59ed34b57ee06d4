/*
 * Tests the version comparison, the dialog texts and the whole start check without touching the
 * desktop, except for the loaded WebKitGTK version and the last test's real dialogs. StartCheck
 * feeds webview2Ready a fixed probe result, a FakeDialog with prepared answers and an opener that
 * only records addresses. The tests then read back what was shown, opened and logged. Expected
 * texts are written out in full, so a changed word in runtime.cpp or in the log messages shows up
 * here.
 */
#include "platform/runtime.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velkora::platform {
namespace {

class LinesSink final : public logging::Sink {
 public:
  // The record is only a view, so it is copied to outlast the call.
  void Write(std::string_view record) override { lines.emplace_back(record); }
  std::vector<std::string> lines;
};

struct Logged {
  // Must be declared before log, which is built from it. Keeping a reference here lets the tests
  // read the lines the logger wrote.
  std::shared_ptr<LinesSink> sink = std::make_shared<LinesSink>();
  logging::Logger log{{sink}};
};

TEST(WebView2Usable, AgainstThePartsMinimum) {
  struct Case {
    const char* installed;
    bool usable;
  };
  const Case cases[] = {
      {"94.0.992.30", false}, {"94.0.992.31", true},
      {"120.0.0.0", true},    {"", false},
      {"abc", true},          {"94.0.992", false},
      {"94.1", true},         {"93.9999.9999.9999", false},
      {"94..992.31", true},   {"94.0.992.31.1", true},
      {"-94.0.0.0", true},    {"94.0.992.31 beta", true},
  };
  for (const Case& c : cases) EXPECT_EQ(webview2Usable(c.installed), c.usable) << c.installed;
}

TEST(WebView2Usable, AgainstWebKitGTKsMinimum) {
  EXPECT_FALSE(webview2Usable("2.38.0", kMinimumWebKitGTK));
  EXPECT_FALSE(webview2Usable("2.39.99", kMinimumWebKitGTK));
  EXPECT_TRUE(webview2Usable("2.40.0", kMinimumWebKitGTK));
  EXPECT_TRUE(webview2Usable("2.50.6", kMinimumWebKitGTK));
  EXPECT_TRUE(webview2Usable("3", kMinimumWebKitGTK));
}

TEST(WebKitGTK, TheLoadedLibraryIsEnough) {
  std::string v = LoadedWebKitGTKVersion();
  EXPECT_TRUE(webview2Usable(v, kMinimumWebKitGTK)) << v;
  EXPECT_EQ(std::count(v.begin(), v.end(), '.'), 2) << v;
  // The real probe has to report the same string. value_or turns an error into "", which cannot
  // equal a version with two dots in it.
  EXPECT_TRUE(RuntimeCheck::System().Probe().value_or("") == v);
}

TEST(DialogTexts, WindowsNamesGiveTheirTextsExactly) {
  DialogTexts missing = dialogTexts(WebView2Names(), "velkora Quenlo", false);
  EXPECT_EQ(missing.Caption, "velkora Quenlo");
  EXPECT_EQ(missing.Instruction, "velkora needs Microsoft Edge WebView2");
  EXPECT_EQ(missing.Content, "Install it from Microsoft, then open velkora Quenlo again.");
  EXPECT_EQ(missing.Get, "Get WebView2");
  EXPECT_EQ(missing.Close, "Close");
  EXPECT_EQ(missing.Extra, "OK opens Microsoft's download page.");
  // The flag changes only Content: the short name and "too old" come in, and the source moves
  // behind "Install the latest".
  DialogTexts old = dialogTexts(WebView2Names(), "velkora Drassin", true);
  EXPECT_EQ(old.Content,
            "The WebView2 on this computer is too old. Install the latest from Microsoft, then "
            "open velkora Drassin again.");
  EXPECT_EQ(WebView2Names().Minimum, "94.0.992.31");
}

TEST(DialogTexts, LinuxNamesSayWhatIsReallyMissing) {
  DialogTexts missing = dialogTexts(WebKitGTKNames(), "velkora Quenlo", false);
  // Product and Short are the same for WebKitGTK, so the instruction and the button use one name,
  // unlike on Windows.
  EXPECT_EQ(missing.Instruction, "velkora needs WebKitGTK");
  // Source has to read well after both "Install it" and "Install the latest"; this and the old
  // text below check the two sentences.
  EXPECT_EQ(missing.Content,
            "Install it with your package manager, then open velkora Quenlo again.");
  EXPECT_EQ(missing.Get, "Get WebKitGTK");
  EXPECT_EQ(missing.Extra, "OK opens WebKitGTK's download page.");
  DialogTexts old = dialogTexts(WebKitGTKNames(), "velkora Quenlo", true);
  EXPECT_EQ(old.Content,
            "The WebKitGTK on this computer is too old. Install the latest with your package "
            "manager, then open velkora Quenlo again.");
  EXPECT_EQ(WebKitGTKNames().Minimum, "2.40.0");
}

// Answers as the user would and keeps what it was shown.
class FakeDialog final : public Dialog {
 public:
  std::optional<int> taskAnswer;  // none: the task dialog cannot be shown
  int boxAnswer = 0;

  std::vector<TaskConfig> tasks;
  struct Box {
    std::string caption, text;
    unsigned style;
  };
  std::vector<Box> boxes;

  Result<int> Task(const TaskConfig& config) override {
    tasks.push_back(config);
    // This error is what sends askForWebView2 on to MessageBox.
    if (!taskAnswer) return Fail("TaskDialogIndirect: not here");
    return *taskAnswer;
  }
  // Caption and text arrive as views, so the box keeps its own copies.
  int MessageBox(std::string_view caption, std::string_view text, unsigned style) override {
    boxes.push_back({std::string(caption), std::string(text), style});
    return boxAnswer;
  }
};

// One run of webview2Ready with its surroundings. Set the dialog's answers and openResult before
// calling check, and read dialog, opened and logged after it.
struct StartCheck {
  std::shared_ptr<FakeDialog> dialog = std::make_shared<FakeDialog>();
  std::vector<std::string> opened;
  Result<void> openResult = Ok();
  Logged logged;

  bool check(Result<std::string> installed, RuntimeNames names = WebView2Names()) {
    // The dialog is shared with the check, so what it recorded can still be read afterwards. The
    // opener captures this, which holds because c does not outlive the call.
    RuntimeCheck c{std::move(names), [installed] { return installed; }, dialog,
                   [this](std::string_view a) {
                     opened.emplace_back(a);
                     return openResult;
                   }};
    return webview2Ready("velkora Quenlo", logged.log, c);
  }
};

TEST(WebView2Ready, ARecentRuntimeGoesOnWithoutADialog) {
  // "abc" belongs with the recent versions because an unreadable version must not stop the start.
  for (const char* v : {"94.0.992.31", "120.0.0.0", "abc"}) {
    StartCheck run;
    EXPECT_TRUE(run.check(std::string(v))) << v;
    EXPECT_TRUE(run.dialog->tasks.empty());
    EXPECT_TRUE(run.opened.empty());
    EXPECT_TRUE(run.logged.sink->lines.empty());
  }
}

// A probe error is not the same as an empty version: it gives a warning and lets the start go on,
// where "" would bring up the dialog.
TEST(WebView2Ready, AProbeThatFailsIsLoggedAndTheStartGoesOn) {
  StartCheck run;
  EXPECT_TRUE(run.check(Fail("the loader is not there")));
  EXPECT_TRUE(run.dialog->tasks.empty());
  ASSERT_EQ(run.logged.sink->lines.size(), 1u);
  const std::string& line = run.logged.sink->lines[0];
  EXPECT_NE(line.find("level=WARN"), std::string::npos) << line;
  EXPECT_NE(line.find("msg=\"could not check for WebView2\""), std::string::npos) << line;
  EXPECT_NE(line.find("err=\"the loader is not there\""), std::string::npos) << line;
}

// One way the user can answer. box matters only when task is empty, because the message box is
// asked only after the task dialog has failed.
struct AnswerCase {
  const char* label;
  std::optional<int> task;  // none: the task dialog fails
  int box;
  bool opens;
};

TEST(WebView2Ready, TheUsersAnswerDecidesWhetherThePageOpens) {
  // Of the task dialog's answers only 100 opens the page; -4, which is neither button, counts as a
  // refusal just as 101 does. Of the box's answers only kIDOK opens it.
  const AnswerCase cases[] = {
      {"get", 100, 0, true},
      {"close", 101, 0, false},
      {"window closed", -4, 0, false},
      {"no task dialog, OK", std::nullopt, kIDOK, true},
      {"no task dialog, Cancel", std::nullopt, 2, false},
      {"no task dialog, no box either", std::nullopt, 0, false},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.label);
    StartCheck run;
    run.dialog->taskAnswer = c.task;
    run.dialog->boxAnswer = c.box;
    // One below the minimum in the last number, so check returns false for each answer; the cases
    // differ only in what is shown and opened.
    EXPECT_FALSE(run.check(std::string("94.0.992.30")));

    ASSERT_EQ(run.dialog->tasks.size(), 1u);
    const TaskConfig& t = run.dialog->tasks[0];
    EXPECT_EQ(t.Caption, "velkora Quenlo");
    EXPECT_EQ(t.Instruction, "velkora needs Microsoft Edge WebView2");
    EXPECT_EQ(t.Content,
              "The WebView2 on this computer is too old. Install the latest from Microsoft, then "
              "open velkora Quenlo again.");
    ASSERT_EQ(t.Buttons.size(), 2u);
    EXPECT_EQ(t.Buttons[0].ID, 100);
    EXPECT_EQ(t.Buttons[0].Text, "Get WebView2");
    EXPECT_EQ(t.Buttons[1].ID, 101);
    EXPECT_EQ(t.Buttons[1].Text, "Close");
    EXPECT_EQ(t.DefaultButton, 100);

    // A task dialog that answered must not be followed by a second question.
    if (c.task) {
      EXPECT_TRUE(run.dialog->boxes.empty());
    } else {
      ASSERT_EQ(run.dialog->boxes.size(), 1u);
      EXPECT_EQ(run.dialog->boxes[0].caption, "velkora Quenlo");
      EXPECT_EQ(run.dialog->boxes[0].text,
                "velkora needs Microsoft Edge WebView2\n\nThe WebView2 on this computer is too "
                "old. Install the latest from Microsoft, then open velkora Quenlo again.\n\nOK "
                "opens Microsoft's download page.");
      // Pins the number behind kOkCancelWarning, which askForWebView2 passes on as the style.
      EXPECT_EQ(run.dialog->boxes[0].style, 65585u);
    }
    if (c.opens) {
      ASSERT_EQ(run.opened.size(), 1u);
      EXPECT_EQ(run.opened[0], WebView2Names().DownloadURL);
    } else {
      EXPECT_TRUE(run.opened.empty());
    }
    // The warning is written before the user is asked, so it comes first whatever the answer is.
    ASSERT_GE(run.logged.sink->lines.size(), 1u);
    EXPECT_NE(run.logged.sink->lines[0].find(
                  "msg=\"WebView2 is missing or too old\" installed=94.0.992.30 needs=94.0.992.31"),
              std::string::npos)
        << run.logged.sink->lines[0];
  }
}

TEST(WebView2Ready, AMissingRuntimeSaysSoAndAFailedOpeningIsLogged) {
  StartCheck run;
  run.dialog->taskAnswer = 100;
  run.openResult = Fail("ShellExecute: 2");
  // The empty version means nothing is installed, so the content must say "Install it" and not
  // "too old".
  EXPECT_FALSE(run.check(std::string()));
  ASSERT_EQ(run.dialog->tasks.size(), 1u);
  EXPECT_EQ(run.dialog->tasks[0].Content,
            "Install it from Microsoft, then open velkora Quenlo again.");
  // First the warning about the missing runtime, then the error from the opener. The failed
  // opening changes nothing in the result, which is false either way.
  ASSERT_EQ(run.logged.sink->lines.size(), 2u);
  EXPECT_NE(run.logged.sink->lines[0].find("installed=\"\" needs=94.0.992.31"), std::string::npos)
      << run.logged.sink->lines[0];
  EXPECT_NE(run.logged.sink->lines[1].find("level=ERROR"), std::string::npos);
  EXPECT_NE(run.logged.sink->lines[1].find(
                "msg=\"could not open the WebView2 download\" err=\"ShellExecute: 2\""),
            std::string::npos)
      << run.logged.sink->lines[1];
}

// Runs the same path with the other set of names: minimum, button, page and log line must all come
// from the names passed in, with no WebView2 text left over.
TEST(WebView2Ready, AnOldWebKitGTKNamesItselfAndItsOwnPage) {
  StartCheck run;
  run.dialog->taskAnswer = 100;
  EXPECT_FALSE(run.check(std::string("2.38.0"), WebKitGTKNames()));
  ASSERT_EQ(run.dialog->tasks.size(), 1u);
  EXPECT_EQ(run.dialog->tasks[0].Instruction, "velkora needs WebKitGTK");
  EXPECT_EQ(run.dialog->tasks[0].Buttons[0].Text, "Get WebKitGTK");
  ASSERT_EQ(run.opened.size(), 1u);
  EXPECT_EQ(run.opened[0], "https://webkitgtk.org/");
  EXPECT_NE(run.logged.sink->lines[0].find(
                "msg=\"WebKitGTK is missing or too old\" installed=2.38.0 needs=2.40.0"),
            std::string::npos)
      << run.logged.sink->lines[0];
}

TEST(WebView2Ready, AnUnreadableWebKitGTKIsNamedInTheLog) {
  StartCheck run;
  EXPECT_TRUE(run.check(Fail("no version"), WebKitGTKNames()));
  // The log message takes the short name as its argument, so this one line must name WebKitGTK.
  ASSERT_EQ(run.logged.sink->lines.size(), 1u);
  EXPECT_NE(run.logged.sink->lines[0].find("msg=\"could not check for WebKitGTK\""),
            std::string::npos)
      << run.logged.sink->lines[0];
}

// With no display the real dialogs cannot show: the texts go to the error
// stream and nothing is chosen.
TEST(GtkDialogs, WithNoDisplayTheTextsGoToTheErrorStream) {
  // Both go before GtkDialogs is made, so that GTK finds neither an X nor a Wayland display. They
  // stay unset for the rest of the process.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  auto dialogs = GtkDialogs();
  DialogTexts texts = dialogTexts(WebKitGTKNames(), "velkora Quenlo", false);
  ::testing::internal::CaptureStderr();
  // The expected text ends with the Extra line, which taskDialog never passes on. Finding it shows
  // that the task dialog failed, the message box was tried next and its text was written out; the
  // false result shows that its answer was not kIDOK.
  bool chosen = askForWebView2(*dialogs, texts);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(chosen);
  EXPECT_NE(err.find("velkora Quenlo\nvelkora needs WebKitGTK\n\nInstall it with your package "
                     "manager, then open velkora Quenlo again.\n\nOK opens WebKitGTK's download "
                     "page.\n"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace velkora::platform
