/*
 * Runs the headless window as a program would and checks what it did. Most tests build Options
 * around a handler, start Run on a second thread and act on the window through the calls meant for
 * tests. Run blocks until the window closes, so Running keeps it in a future, waits for the first
 * load, and Stop closes the window before it takes the result. Callbacks may come on other
 * threads, so what they see crosses back through promises, atomics and the record. Two tests cover
 * GTK code without opening a real window, and the last checks how an app address becomes a
 * request.
 */
#include "platform/window_headless.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "http/handler.h"
#include "instance/hand_over.h"
#include "platform/scheme_request.h"
#include "platform/window_gtk.h"
#include "support/env_var.h"

namespace velkora::platform {
namespace {

// Records what reached it and answers by path.
class FakeHandler final : public http::Handler {
 public:
  // Copies of the request's parts, so that a test can look at them after ServeHTTP has returned.
  // The path is decoded, the query is as it was sent.
  struct Seen {
    std::string method, path, rawQuery, host, body;
  };
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // Reads up to 1 MiB. A failed read is stored as "?", which a test can tell from an empty body.
    auto body = r.ReadBody(1 << 20);
    {
      // Requests come from the window's own load and from threads that call Fetch, so the list is
      // locked. The lock ends before the answer is written.
      std::scoped_lock lock(mu);
      seen.push_back({r.method, r.path, r.raw_query, r.host, body ? *body : "?"});
    }
    // Returns with no header and no body written; the fetch test expects that to answer 200 with
    // an empty body.
    if (r.path == "/silent") return;
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(r.path == "/missing" ? 404 : 200);
    (void)w.Write("answer of " + r.path);
  }
  // Gives a copy made under the lock, so a caller can walk it while further requests arrive.
  std::vector<Seen> Seen_() {
    std::scoped_lock lock(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<Seen> seen;
};

// Declare it after everything the callbacks capture, and call Stop before it goes out of scope: a
// future from std::async waits for its task when destroyed, and Run goes on until the window is
// closed.
struct Running {
  explicit Running(Headless& h, Options o) : h(h) {
    done = std::async(std::launch::async, [&h, o = std::move(o)] { return h.Run(o); });
    // After this the handler has already had the request for "/", so tests start from a known
    // state. It is an EXPECT because a fatal assertion cannot be used in a constructor.
    EXPECT_TRUE(h.WaitFor([](const Headless::Record& r) { return r.Loads >= 1; }));
  }
  // To be called once: get() empties the future. Closing must come first, or get() would wait for
  // a loop that nobody ends.
  Result<void> Stop() {
    h.Close();
    return done.get();
  }
  Headless& h;
  std::future<Result<void>> done;
};

Options optionsWith(std::shared_ptr<http::Handler> handler) {
  Options o;
  o.Title = "test";
  o.AssetHandler = std::move(handler);
  return o;
}

TEST(Headless, RunStartsLoadsTheStartPageThroughTheHandlerThenCallsPageReady) {
  auto handler = std::make_shared<FakeHandler>();
  Headless h;
  Options o = optionsWith(handler);
  // Starts at -1, so a callback that never ran differs from one that ran before the handler saw a
  // request (0).
  std::atomic<int> seenAtReady{-1};
  std::promise<Context> started;
  o.OnStartup = [&](const Context& ctx) { started.set_value(ctx); };
  o.OnDomReady = [&](const Context&) { seenAtReady = static_cast<int>(handler->Seen_().size()); };
  Running run(h, o);
  // PageReadies counts callbacks that have returned, so seenAtReady has its final value once this
  // holds.
  ASSERT_TRUE(h.WaitFor([](const Headless::Record& r) { return r.PageReadies == 1; }));
  Context ctx = started.get_future().get();
  auto w = WindowOf(ctx);
  ASSERT_TRUE(w);
  EXPECT_EQ(*(*w)->StartAddress(), "velkora://app/");
  EXPECT_EQ(seenAtReady.load(), 1);
  auto seen = handler->Seen_();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/");
  EXPECT_EQ(seen[0].host, "app");
  EXPECT_EQ(h.Recorded().Starts, 1);
  ASSERT_TRUE(run.Stop());
  EXPECT_FALSE(h.Recorded().Running);
}

TEST(Headless, FetchAnswersThroughTheHandlerWithHeadAndSilentHandlers) {
  auto handler = std::make_shared<FakeHandler>();
  Headless h;
  Running run(h, optionsWith(handler));
  // In the first case "/a%20b?x=1&y=%20" reaches the handler as path "/a b" and query "x=1&y=%20".
  // For HEAD the handler writes a body as usual, yet the answer must carry none.
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "/a%20b?x=1&y=%20", "", 200, "answer of /a b"}, {"HEAD", "/page", "", 200, ""},
      {"GET", "/missing", "", 404, "answer of /missing"},     {"GET", "/silent", "", 200, ""},
      {"POST", "/post", "the body", 200, "answer of /post"},
  };
  for (const auto& c : cases) {
    auto got = h.Fetch(c.method, c.target, c.body);
    EXPECT_EQ(got.Status, c.status) << c.target;
    EXPECT_EQ(got.Body, c.answer) << c.target;
  }
  auto seen = handler->Seen_();
  // Searches by path and not by index, since the start page's "/" is in the list too. A path not
  // found gives an empty Seen, which fails the comparison below.
  auto find = [&](std::string_view path) {
    for (const auto& s : seen) {
      if (s.path == path) return s;
    }
    return FakeHandler::Seen{};
  };
  EXPECT_EQ(find("/a b").rawQuery, "x=1&y=%20");
  EXPECT_EQ(find("/post").body, "the body");
  EXPECT_EQ(find("/page").method, "HEAD");
  ASSERT_TRUE(run.Stop());
}

TEST(Headless, AHandlerThatThrowsBeforeWritingAnswers500) {
  Headless h;
  // Off while the start page loads, so that Running sees a normal first load; the test turns it on
  // for its own request.
  std::atomic<bool> throwing{false};
  Running run(h, optionsWith(http::MakeHandler([&](http::ResponseWriter& w, http::Request&) {
                if (throwing) throw std::runtime_error("handler failed");
                (void)w.Write("page");
              })));
  throwing = true;
  auto got = h.Fetch("GET", "/x");
  EXPECT_EQ(got.Status, 500);
  ASSERT_TRUE(run.Stop());
}

TEST(Headless, QuitFromAnotherThreadEndsRunAndLaterUICallsAreRefused) {
  Headless h;
  std::promise<Context> started;
  Options o = optionsWith(std::make_shared<FakeHandler>());
  o.OnStartup = [&](const Context& ctx) { started.set_value(ctx); };
  auto done = std::async(std::launch::async, [&] { return h.Run(o); });
  // Waits for the start callback but not for the first load, so Quit may come while the start page
  // is still on its way.
  auto w = WindowOf(started.get_future().get());
  ASSERT_TRUE(w);
  std::jthread quitter([&] { (*w)->Quit(); });
  ASSERT_TRUE(done.get());
  // Run has returned by now. The call must be refused, and the failure inside it shows if it was
  // run all the same.
  EXPECT_FALSE((*w)->RunOnUIThread([] { ADD_FAILURE() << "ran after the loop ended"; }));
}

// The callbacks still running when the window closes are waited for; the
// closing call comes first, so that they can be told to end.
TEST(Headless, TheClosingCallComesOnceBeforeTheCallbacksOnTheirWayAreWaitedFor) {
  Headless h;
  std::atomic<int> closings{0};
  std::atomic<bool> toldInTime{false};
  Options o = optionsWith(std::make_shared<FakeHandler>());
  std::promise<void> closing;
  // Shared because OnStartup captures it by copy: a std::function needs a copyable callable, and a
  // plain future can only be moved.
  auto closed = closing.get_future().share();
  o.OnClosing = [&] {
    // A second set_value would throw; with this guard a repeated closing call shows up in the
    // count instead.
    if (closings++ == 0) closing.set_value();
  };
  o.OnStartup = [&, closed](const Context& ctx) {
    (*WindowOf(ctx))->Quit();
    // Still running when the loop ends: told to end by the closing call.
    toldInTime = closed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  };
  ASSERT_TRUE(h.Run(o));
  EXPECT_EQ(closings, 1);
  EXPECT_TRUE(toldInTime) << "the closing call came only after the callbacks were waited for";
}

// The GTK window's test helpers wait for their call on the UI thread as the
// shell's steps do: a call the closing window drops unrun (queued after the
// loop has ended, before the window winds down) answers not taken, and the
// window's end, which waits for the page-ready thread, comes.
TEST(GtkWindow, AHelpersCallTheClosingWindowDropsUnrunAnswersNotTaken) {
  Headless h;
  std::promise<void> closing;
  auto closed = closing.get_future();
  // Written by the page-ready callback and read after Run, which waits for that callback. Empty
  // means that it never ran, which differs from holding an error.
  std::optional<Result<int>> got;
  Options o = optionsWith(std::make_shared<FakeHandler>());
  // The order is forced from both sides: Close ends the loop, OnClosing sets the promise, this
  // callback then queues its call, and OnClosing returns once UICallsTaken reaches 1. The call is
  // thus queued too late to run but early enough to be dropped.
  o.OnDomReady = [&](const Context& c) {
    h.Close();
    closed.wait();
    got = gtk::ToplevelCount(c);
  };
  o.OnClosing = [&] {
    closing.set_value();
    EXPECT_TRUE(h.WaitFor([](const Headless::Record& r) { return r.UICallsTaken >= 1; }));
  };
  ASSERT_TRUE(h.Run(o));
  ASSERT_TRUE(got.has_value()) << "the page-ready callback never ran";
  ASSERT_FALSE(*got) << "the dropped call answered " << **got;
  EXPECT_EQ(got->error().Text(), "the window's UI thread did not take the call");
}

TEST(Headless, TheViewIsReachedOnlyOnTheUIThreadAndNotBeforeItIsMade) {
  for (bool noView : {false, true}) {
    Headless h(Headless::Failures{.NoView = noView});
    std::promise<Context> started;
    Options o = optionsWith(std::make_shared<FakeHandler>());
    o.OnStartup = [&](const Context& ctx) { started.set_value(ctx); };
    Running run(h, o);
    auto w = *WindowOf(started.get_future().get());
    // Asked from the test's thread. The answer is ErrNotUIThread even when there is no view, so
    // the thread is what gets reported first.
    auto off = w->View();
    ASSERT_FALSE(off);
    EXPECT_TRUE(off.error().Is(ErrNotUIThread));
    std::promise<Result<WebView*>> on;
    ASSERT_TRUE(w->RunOnUIThread([&] { on.set_value(w->View()); }));
    auto got = on.get_future().get();
    EXPECT_EQ(got.has_value(), !noView);
    if (noView) {
      EXPECT_TRUE(got.error().Is(ErrNoView));
    }
    ASSERT_TRUE(run.Stop());
  }
}

TEST(Headless, ReloadShowUnminimiseAndOpenInBrowserAreRecorded) {
  Headless h;
  std::promise<Context> started;
  std::atomic<int> readies{0};
  Options o = optionsWith(std::make_shared<FakeHandler>());
  o.OnStartup = [&](const Context& ctx) { started.set_value(ctx); };
  o.OnDomReady = [&](const Context&) { readies++; };
  Running run(h, o);
  auto w = *WindowOf(started.get_future().get());
  // The first page-ready callback must be over before Reload, so that the second one can be put
  // down to the reload.
  ASSERT_TRUE(h.WaitFor([](const Headless::Record& r) { return r.PageReadies == 1; }));
  w->Reload();
  w->Show();
  w->Unminimise();
  ASSERT_TRUE(w->OpenInBrowser("https://example.org/"));
  // Waits for the effects and not just the calls. The second page-ready callback is the last step
  // of the reload, so Reloads and Loads can be read after it: one load at the start and one more
  // make 2.
  ASSERT_TRUE(h.WaitFor([](const Headless::Record& r) {
    return r.PageReadies == 2 && r.Shows == 1 && r.Unminimises == 1;
  }));
  auto rec = h.Recorded();
  EXPECT_EQ(rec.Reloads, 1);
  EXPECT_EQ(rec.Loads, 2);
  EXPECT_EQ(rec.Opened, std::vector<std::string>{"https://example.org/"});
  EXPECT_EQ(readies.load(), 2);
  ASSERT_TRUE(run.Stop());
}

TEST(Headless, AHandedOverLaunchReachesTheSecondLaunchCallback) {
  // The process id keeps test processes running at the same time from sharing a hand-over folder.
  std::string id = "velkora-headless-test-" + std::to_string(::getpid());
  Headless h;
  Options o = optionsWith(std::make_shared<FakeHandler>());
  std::promise<instance::Launch> got;
  o.SingleInstance.UniqueID = id;
  o.SingleInstance.OnSecondLaunch = [&](const instance::Launch& l) { got.set_value(l); };
  Running run(h, o);
  ASSERT_TRUE(h.WaitFor([](const Headless::Record& r) { return r.Starts == 1; }));
  auto dir = instance::handOverDir(id);
  ASSERT_TRUE(dir);
  // Plays the part of the second process: one argument, and the folder it was started in.
  ASSERT_TRUE(instance::sendLaunch(*dir, {{"--x"}, "/somewhere"}));
  auto launch = got.get_future().get();
  EXPECT_EQ(launch.Args, std::vector<std::string>{"--x"});
  EXPECT_EQ(launch.WorkingDir, "/somewhere");
  ASSERT_TRUE(run.Stop());
}

TEST(Headless, AContextWithoutAWindowGivesNone) {
  auto w = WindowOf(Context::Background());
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrNoWindow));
}

TEST(GtkWindow, WithoutADisplayRunFailsAndCallsNothing) {
  // GTK can open on X11 or Wayland, so both variables are unset; with either left, a desktop
  // session could give the test a real window.
  testsupport::EnvVar display("DISPLAY", std::nullopt);
  testsupport::EnvVar wayland("WAYLAND_DISPLAY", std::nullopt);
  Options o = optionsWith(std::make_shared<FakeHandler>());
  bool called = false;
  o.OnStartup = [&](const Context&) { called = true; };
  auto ran = NewGtkToolkit()->Run(o);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().Text(), "window: no display to open the window on");
  EXPECT_FALSE(called);
}

TEST(SchemeRequest, TakesHostPathAndQueryFromTheAppAddress) {
  // The third case shows the rules together: the scheme matches in any case, "/a%20b" is kept raw
  // and also decoded to "/a b", the query stays encoded and "#frag" is dropped. A missing path
  // becomes "/", while a bad escape such as "%zz" refuses the whole address.
  struct Case {
    std::string address;
    bool ok;
    std::string host, path, rawPath, query;
  } cases[] = {
      {"velkora://app/", true, "app", "/", "/", ""},
      {"velkora://app", true, "app", "/", "/", ""},
      {"VELKORA://app/a%20b?q=1#frag", true, "app", "/a b", "/a%20b", "q=1"},
      {"velkora://app/x?a=%2F", true, "app", "/x", "/x", "a=%2F"},
      {"velkora://app/%zz", false, "", "", "", ""},
      {"https://app/", false, "", "", "", ""},
      {"app/", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = detail::SchemeRequest("GET", c.address, Context::Background());
    ASSERT_EQ(r.has_value(), c.ok) << c.address;
    // A refused address has no request to look into.
    if (!c.ok) continue;
    EXPECT_EQ(r->host, c.host) << c.address;
    EXPECT_EQ(r->path, c.path) << c.address;
    EXPECT_EQ(r->raw_path, c.rawPath) << c.address;
    EXPECT_EQ(r->raw_query, c.query) << c.address;
  }
}

}  // namespace
}  // namespace velkora::platform
