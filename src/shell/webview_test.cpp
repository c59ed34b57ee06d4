/*
 * Tests the web view's guard and form-memory code against a headless window that records what it
 * is told and can be made to fail at chosen points. Most tests use the Window fixture, which runs
 * the window's loop on a second thread while the test calls the code from its own.
 * readyAsTheWindowCloses instead runs the loop on the test's thread, to catch the moment when the
 * loop has ended but calls are still accepted. RecordingGuard stands in for the real guard and
 * keeps each question, and MemorySink keeps the log's text.
 */
#include "shell/webview.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <utility>

#include "instance/messages.h"
#include "platform/testing.h"
#include "platform/window_headless.h"
#include "shell/recording_guard.h"

namespace velkora::shell {
namespace {

using platform::Headless;
using testing::RecordingGuard;

// Keeps the log's records as one text. The lock is needed because the page-ready thread may write
// while the test reads.
class MemorySink final : public logging::Sink {
 public:
  void Write(std::string_view record) override {
    std::scoped_lock lock(mu_);
    text_ += record;
  }
  // Answers a copy taken under the lock, so later records do not change a text already being
  // checked.
  std::string Text() {
    std::scoped_lock lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A headless window running on a thread of its own, and its context.
class Window {
 public:
  // Returns only once the window has started, so `ctx` is the running window's context before a
  // test uses it. `failures` is handed to the headless window before its loop begins.
  explicit Window(Headless::Failures failures = {}, platform::WindowFunc onReady = {})
      : h(std::move(failures)) {
    platform::Options o;
    o.AssetHandler = http::MakeHandler([](http::ResponseWriter& w, http::Request&) {
      (void)w.Write("<!doctype html><p>page</p>");
    });
    // Shared because the startup callback is copied along with the options, and a promise itself
    // cannot be copied.
    std::shared_ptr<std::promise<Context>> started = std::make_shared<std::promise<Context>>();
    auto got = started->get_future();
    o.OnStartup = [started](const Context& c) { started->set_value(c); };
    o.OnDomReady = std::move(onReady);
    // The options are captured by value: the constructor's own `o` is gone long before Run
    // returns.
    done = std::async(std::launch::async, [this, o] { return h.Run(o); });
    ctx = got.get();
  }
  ~Window() {
    // Run uses `h` on the other thread, so the loop is closed and waited for here, before the
    // members are destroyed.
    h.Close();
    (void)done.get();
  }
  Headless h;
  Context ctx = Context::Background();
  std::future<Result<void>> done;
};

// The page becomes ready as the person closes the window: on the page-ready
// thread `step` starts only once the window's loop has ended, and the window
// winds down (dropping the calls still queued, then waiting for its
// callbacks) only once `step`'s call sits in its queue. Run runs on this
// thread, as the program's main thread runs it. Answers `step`'s answer and
// the window's context, kept past the window's end.
template <class T>
std::pair<T, Context> readyAsTheWindowCloses(Headless& h,
                                             const std::function<T(const Context&)>& step) {
  // Set when the loop has ended; `step` is held back until then.
  std::promise<void> closing;
  auto closed = closing.get_future();
  std::optional<T> answer;
  Context kept = Context::Background();
  platform::Options o;
  o.AssetHandler = http::MakeHandler(
      [](http::ResponseWriter& w, http::Request&) { (void)w.Write("<!doctype html><p>page</p>"); });
  o.OnDomReady = [&](const Context& c) {
    // Close only asks for the end. Waiting for `closed` makes sure that the loop is over before
    // `step` posts its call, so nothing is left to run that call.
    h.Close();
    closed.wait();
    kept = c;
    answer = step(c);
  };
  // Holding the window here until one call has been taken puts `step`'s call in the queue before
  // the queue is dropped. Without the wait the window could be gone first, and the call would be
  // refused instead of dropped.
  o.OnClosing = [&] {
    closing.set_value();
    EXPECT_TRUE(h.WaitFor([](const Headless::Record& r) { return r.UICallsTaken >= 1; }))
        << "the step never reached the window";
  };
  EXPECT_TRUE(h.Run(o));
  EXPECT_TRUE(answer.has_value()) << "the page-ready callback never ran";
  // If the callback did not run, a default T goes back, so the test reports the failures above
  // instead of reading an empty optional.
  return {answer ? std::move(*answer) : T{}, kept};
}

// The call a closing window drops unrun reaches its waiter as not taken:
// neither the page-ready thread nor the window's end, which waits for it,
// is left waiting. A later try, after the window has gone, is refused too.
TEST(UIThread, ACallTheClosingWindowDropsUnrunAnswersNotTaken) {
  // Declared outside the loop because the second case's step captures it by reference.
  GuardSlot slot;
  struct Case {
    std::string name;
    std::function<Result<void>(const Context&)> step;
  } cases[] = {
      {"setNoFormMemory", [](const Context& c) { return setNoFormMemory(c); }},
      {"keepOnOwnPages",
       [&](const Context& c) {
         return keepOnOwnPages(c, std::make_shared<RecordingGuard>(), slot);
       }},
  };
  for (const auto& c : cases) {
    Headless h;
    auto [got, kept] = readyAsTheWindowCloses(h, c.step);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(ErrUIThreadRefused)) << c.name << ": " << got.error().Text();
    // An empty optional means the switch was never touched, which is different from a recorded
    // false.
    EXPECT_EQ(h.Recorded().AutofillEnabled, std::nullopt) << c.name << ": the dropped call ran";
    // This time the window is gone, so the call is refused at once rather than queued and dropped;
    // both ways must give the same error.
    auto later = c.step(kept);
    ASSERT_FALSE(later) << c.name;
    EXPECT_TRUE(later.error().Is(ErrUIThreadRefused)) << c.name << ": " << later.error().Text();
  }
}

TEST(KeepOnOwnPages, PutsEveryNavigationToTheGuardAndCancelsWhatItRefuses) {
  // Eight addresses, three kinds of event and two user flags make 48 events, and each must put
  // exactly one question to the guard.
  Window w;
  GuardSlot slot;
  auto guard = std::make_shared<RecordingGuard>();
  ASSERT_TRUE(keepOnOwnPages(w.ctx, guard, slot));
  EXPECT_EQ(guard->OwnOrigin(), "velkora://app");
  EXPECT_EQ(slot.Load(), guard);

  enum Kind { Main, Frame, NewWindow };
  struct Address {
    std::string address;
    bool own;  // the double allows it outside a new window
  } addresses[] = {
      {"velkora://app/lesson/2?x=1", true}, {"VELKORA://APP/", true},
      {"https://example.org/", false},      {"mailto:someone@example.org", false},
      {"::not an address", false},          {"about:blank", true},
      {"data:text/html,hi", true},          {"velkora://app:8080/", false},
  };
  for (Kind kind : {Main, Frame, NewWindow}) {
    for (const auto& a : addresses) {
      for (bool user : {true, false}) {
        // Taken anew for each event, so an event that asked twice or not at all fails at its own
        // address.
        size_t before = guard->Calls().size();
        Result<bool> got = kind == Main    ? w.h.Navigate(a.address, user)
                           : kind == Frame ? w.h.NavigateFrame(a.address)
                                           : w.h.RequestWindow(a.address, user);
        ASSERT_TRUE(got) << a.address;
        auto calls = guard->Calls();
        ASSERT_EQ(calls.size(), before + 1) << a.address;
        const auto& call = calls.back();
        std::string what =
            a.address + " kind " + std::to_string(kind) + " user " + std::to_string(user);
        EXPECT_EQ(call.address, a.address) << what;
        EXPECT_EQ(call.newWindow, kind == NewWindow) << what;
        // A frame's navigation never counts as the person's.
        EXPECT_EQ(call.user, kind == Frame ? false : user) << what;
        // The headless window answers whether the event was marked: handled for a new window,
        // cancelled for the other two. The app's own address is therefore true as a new window and
        // false as a navigation.
        if (kind == NewWindow) {
          EXPECT_TRUE(*got) << "a new window must always be marked handled: " << what;
        } else {
          EXPECT_EQ(*got, !a.own) << what;
        }
      }
    }
  }
}

// Each event is sent with the user flag true and chosen getters failing. A failed address getter
// must still lead to a question, with the empty address, and a failed user getter must read as
// false; neither failure may disturb the other value.
TEST(KeepOnOwnPages, AFailedGetterGivesAnEmptyAddressAndNoUserFlag) {
  Window w;
  GuardSlot slot;
  auto guard = std::make_shared<RecordingGuard>();
  ASSERT_TRUE(keepOnOwnPages(w.ctx, guard, slot));
  ASSERT_TRUE(w.h.Navigate("velkora://app/", true, {.Uri = true}));
  ASSERT_TRUE(w.h.Navigate("https://example.org/", true, {.User = true}));
  ASSERT_TRUE(w.h.RequestWindow("https://example.org/", true, {.Uri = true, .User = true}));
  auto calls = guard->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].address, "");
  EXPECT_TRUE(calls[0].user);
  EXPECT_EQ(calls[1].address, "https://example.org/");
  EXPECT_FALSE(calls[1].user);
  EXPECT_EQ(calls[2].address, "");
  EXPECT_FALSE(calls[2].user);
}

// Arguments for calling the checks directly.
class Args final : public platform::NavigationStartingArgs,
                   public platform::NewWindowRequestedArgs {
 public:
  // This one definition overrides the getter of both bases, so a single object can be passed to
  // either check.
  Result<std::string> Uri() const override { return std::string("https://example.org/"); }
  Result<bool> IsUserInitiated() const override { return true; }
  Result<void> SetCancel(bool c) override {
    cancel = c;
    return Ok();
  }
  Result<void> SetHandled(bool h) override {
    handled = h;
    return Ok();
  }
  bool cancel = false, handled = false;
};

// The same `args` serve both halves: with the empty slot three checks leave both flags false, and
// with a guard stored the same outside address sets both. That shows it was the slot, not the
// arguments, that held the checks back.
TEST(KeepOnOwnPages, WithTheSlotEmptyTheChecksDoNothing) {
  GuardSlot empty;
  Args args;
  navigationStarting(args, false, empty);
  navigationStarting(args, true, empty);
  newWindowRequested(args, empty);
  EXPECT_FALSE(args.cancel);
  EXPECT_FALSE(args.handled);

  GuardSlot slot;
  auto guard = std::make_shared<RecordingGuard>();
  slot.Store(guard);
  navigationStarting(args, false, slot);
  newWindowRequested(args, slot);
  EXPECT_TRUE(args.cancel);
  EXPECT_TRUE(args.handled);
  EXPECT_EQ(guard->Calls().size(), 2u);
}

TEST(KeepOnOwnPages, FailedRegistrationsAreJoinedAndTheOthersStillMade) {
  Error navFailed("registration refused");
  Error windowFailed("out of handlers");
  // The first and the last of the three registrations fail, so the frame handler between them
  // shows whether the work went on after a failure.
  Window w({.NavigationStarting = navFailed, .NewWindowRequested = windowFailed});
  GuardSlot slot;
  auto guard = std::make_shared<RecordingGuard>();
  auto got = keepOnOwnPages(w.ctx, guard, slot);
  ASSERT_FALSE(got);
  // The joined text has one failure to a line in the order of registration, each under its event's
  // name.
  EXPECT_EQ(got.error().Text(),
            "NavigationStarting: registration refused\nNewWindowRequested: out of handlers");
  // Both causes must still be found through the event name and the join around them.
  EXPECT_TRUE(got.error().Is(navFailed));
  EXPECT_TRUE(got.error().Is(windowFailed));
  // The frame handler between them was still registered.
  auto cancelled = w.h.NavigateFrame("https://example.org/");
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(*cancelled);
  EXPECT_EQ(guard->Calls().size(), 1u);
}

// The cases stop at different steps. The start address is read before the guard is stored; the
// refused call and the absent view come after it. The expected texts are those of a build without
// WebView2.
TEST(KeepOnOwnPages, FailsSoftlyWithoutAViewAUIThreadAStartAddressOrAWindow) {
  struct Case {
    Headless::Failures failures;
    std::string text;
  } cases[] = {
      {{.NoView = true}, "the web view is not made yet"},
      {{.RefuseUICalls = true}, "the window's UI thread did not take the call"},
      {{.NoStartAddress = true}, "the window has no start address"},
  };
  for (const auto& c : cases) {
    Window w(c.failures);
    GuardSlot slot;
    auto got = keepOnOwnPages(w.ctx, std::make_shared<RecordingGuard>(), slot);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Text(), c.text);
  }
  // A background context carries no window, so the function returns before storing the guard and
  // the slot stays empty.
  GuardSlot slot;
  auto got = keepOnOwnPages(Context::Background(), std::make_shared<RecordingGuard>(), slot);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(platform::ErrNoWindow));
  EXPECT_EQ(slot.Load(), nullptr);
}

TEST(FormMemory, SetNoFormMemoryTurnsBothSwitchesOffAndJoinsTheirFailures) {
  {
    // Each block has a window of its own, closed at the block's end, so the recorded switches
    // start out unset every time.
    Window w;
    ASSERT_TRUE(setNoFormMemory(w.ctx));
    auto rec = w.h.Recorded();
    // Comparing with false also fails for an unset optional, so the switch must really have been
    // turned off.
    EXPECT_EQ(rec.AutofillEnabled, false);
    EXPECT_EQ(rec.PasswordAutosaveEnabled, false);
  }
  {
    Window w({.GeneralAutofill = Error("autofill refused")});
    auto got = setNoFormMemory(w.ctx);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "autofill refused");
    EXPECT_EQ(w.h.Recorded().PasswordAutosaveEnabled, false) << "the second switch is still tried";
  }
  {
    Window w({.GeneralAutofill = Error("a"), .PasswordAutosave = Error("b")});
    auto got = setNoFormMemory(w.ctx);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "a\nb");
  }
  {
    Window w({.RefuseUICalls = true});
    auto got = setNoFormMemory(w.ctx);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrUIThreadRefused));
  }
}

// Counts the places where `part` begins. The search moves on by one character, so overlapping
// finds count too: "aa" is in "aaa" twice.
int count(std::string_view text, std::string_view part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) n++;
  return n;
}

TEST(FormMemory, NoFormMemoryRunsOnceOverTwoPageReadies) {
  auto sink = std::make_shared<MemorySink>();
  logging::Logger log({sink});
  Once once;
  // Declared after `log` and `once`, so it is destroyed first: the window's thread has ended
  // before the things its callback refers to go away.
  Window w({}, [&](const Context& c) { noFormMemory(c, log, once); });
  ASSERT_TRUE(w.h.WaitFor([](const Headless::Record& r) { return r.PageReadies == 1; }));
  // The reload brings a second page-ready in the same window, and the callback calls noFormMemory
  // again with the same `once`.
  platform::WindowOf(w.ctx).value()->Reload();
  ASSERT_TRUE(w.h.WaitFor([](const Headless::Record& r) { return r.PageReadies == 2; }));
  EXPECT_EQ(count(sink->Text(), "the web view's form memory turned off"), 1) << sink->Text();
  EXPECT_EQ(count(sink->Text(), "WebView2"), 0) << "the Linux layer names what runs here";
  EXPECT_EQ(count(sink->Text(), "level=INFO"), 1) << sink->Text();
}

// The first window has no view, so the try fails and is logged. The second window would accept the
// switches, yet they stay unset because `once` belongs to the caller and not to a window.
TEST(FormMemory, AFailedFirstTryIsLoggedAndNotRetried) {
  auto sink = std::make_shared<MemorySink>();
  logging::Logger log({sink});
  Once once;
  {
    Window w({.NoView = true});
    noFormMemory(w.ctx, log, once);
  }
  Window w;
  noFormMemory(w.ctx, log, once);
  EXPECT_EQ(w.h.Recorded().AutofillEnabled, std::nullopt) << "the second call must do nothing";
  std::string text = sink->Text();
  EXPECT_EQ(count(text, "form memory left on"), 1) << text;
  EXPECT_EQ(count(text, "the web view is not made yet"), 1) << text;
  EXPECT_EQ(count(text, "WebView2"), 0) << "the Linux layer names what runs here: " << text;
  EXPECT_EQ(count(text, "turned off"), 0) << text;
}

// The program's page-ready step as the window closes: the form memory is
// logged as left on, and the step returns.
TEST(FormMemory, APageReadyAsTheWindowClosesLogsTheFormMemoryLeftOn) {
  auto sink = std::make_shared<MemorySink>();
  logging::Logger log({sink});
  Once once;
  Headless h;
  // T is written out because the compiler cannot deduce it from a lambda, only from a
  // std::function.
  auto [ran, kept] = readyAsTheWindowCloses<bool>(h, [&](const Context& c) {
    noFormMemory(c, log, once);
    return true;
  });
  EXPECT_TRUE(ran);
  std::string text = sink->Text();
  // The dropped call must come back as an error for this line to be written at all; a wait that
  // was not woken would hang the test here.
  EXPECT_EQ(count(text, "form memory left on"), 1) << text;
  EXPECT_EQ(count(text, "the window's UI thread did not take the call"), 1) << text;
  EXPECT_EQ(count(text, "turned off"), 0) << text;
}

TEST(FormMemory, AFirstTryThatThrowsStillSpendsTheGuard) {
  Once once;
  int runs = 0;
  // Do answers true because this call did run its function; the exception does not reach the test.
  EXPECT_TRUE(once.Do([&] {
    runs++;
    throw std::runtime_error("first try");
  }));
  // The guard was spent by the throw, so this function is not run and `runs` stays at 1.
  EXPECT_FALSE(once.Do([&] { runs++; }));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(once.Spent());
}

TEST(FormMemory, ForgetFormMemoryDeletesWhatAnEarlierRunLeft) {
  platform::testing::TempDir data;
  auto profile = std::filesystem::path(data.Path()) / "webview/EBWebView/Default";
  std::filesystem::create_directories(profile);
  // "Cookies" lies beside the two form-data files to show that the rest of the profile is left
  // alone.
  for (const char* name : {"Web Data", "Web Data-journal", "Cookies"}) {
    std::ofstream(profile / name) << "kept";
  }
  forgetFormMemory(data.Path());
  EXPECT_FALSE(std::filesystem::exists(profile / "Web Data"));
  EXPECT_FALSE(std::filesystem::exists(profile / "Web Data-journal"));
  EXPECT_TRUE(std::filesystem::exists(profile / "Cookies"));
  forgetFormMemory(data.Path());  // absent files: nothing to do, nothing fails
  // This folder has no "webview" inside at all, as before a first run.
  platform::testing::TempDir empty;
  forgetFormMemory(empty.Path());
}

TEST(Origin, IsTheSchemeAndHostWithPort) {
  struct Case {
    std::string address, origin;
  } cases[] = {
      {"velkora://app/", "velkora://app"},
      {"velkora://app", "velkora://app"},
      {"https://h:8080/x?y#z", "https://h:8080"},
      {"velkora://app?x", "velkora://app"},
      {"mailto:x@y", ""},
      {"://app/", ""},
      {"velkora:///path", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(originOf(c.address), c.origin) << c.address;
}

}  // namespace
}  // namespace velkora::shell
