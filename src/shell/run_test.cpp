// run on the headless window: what each way out of the start leaves behind,
// and the callbacks that join the objects, driven one by one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "config/build.h"
#include "instance/hand_over.h"
#include "instance/lock.h"
#include "instance/messages.h"
#include "json/json.h"
#include "keychain/fake_backend.h"
#include "keychain/keychain.h"
#include "navigation/guard.h"
#include "platform/testing.h"
#include "platform/window.h"
#include "platform/window_headless.h"
#include "shell/run.h"
#include "shell/shell_testing.h"
#include "shell/updates.h"
#include "shell/wiring.h"
#include "support/env_var.h"
#include "support/platform.h"
#include "text/encoding.h"
#include "update/manager.h"

namespace velkora::shell {
namespace {

namespace fs = std::filesystem;
using testing::Tagged;

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string makeRuntime(const platform::testing::TempDir& dir) {
  auto run = fs::path(dir.Path()) / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  return run.string();
}

// How many records of `log` hold `part`.
int countOf(const std::string& log, std::string_view part) {
  int n = 0;
  for (std::size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) n++;
  return n;
}

http::Headers jsonType() {
  http::Headers h;
  h.Set("Content-Type", "application/json");
  return h;
}

// An environment on throwaway folders, the fake keychain and the headless
// window, which closes once its first page is ready.
struct Fixture {
  platform::testing::TempDir dir;
  // The hand-over's meeting place is the test's own, apart from any other
  // test's window and from the real one.
  platform::testing::TempDir runDir;
  std::string runtime = makeRuntime(runDir);
  testsupport::EnvVar runtimeVar{"XDG_RUNTIME_DIR", runtime};
  std::shared_ptr<platform::Headless> window = std::make_shared<platform::Headless>();
  std::atomic<int> keychains{0};
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

  ~Fixture() { ::close(devNull); }

  fs::path Folder() const { return fs::path(dir.Path()) / config::Load().value().Names().ID; }

  Environment Env() {
    Environment e;
    e.LoadBuild = [] { return config::Load(); };
    e.PackageFamily = [] { return std::string(); };
    e.DataFolder = [this](std::string_view id, std::string_view) -> Result<instance::DataFolder> {
      auto f = fs::path(dir.Path()) / std::string(id);
      fs::create_directories(f);
      return instance::DataFolder{f.string(), false};
    };
    e.RuntimeReady = [](std::string_view, logging::Logger&) { return true; };
    e.OpenKeychain = [this](std::string service) {
      keychains++;
      return keychain::Keychain::Open(std::move(service),
                                      std::make_shared<keychain::FakeBackend>());
    };
    e.PrefersDark = [] { return false; };
    e.Toolkit = std::make_shared<testing::Driven>(window);
    e.Wait = [](const Context& ctx, std::chrono::milliseconds) { return !ctx.Done(); };
    e.LogErrFd = devNull;
    return e;
  }

  bool LockFree() { return instance::Claim(Folder().string()).has_value(); }
};

TEST(Run, BrokenSettingsAreNamedAndNothingIsCreated) {
  Fixture f;
  auto env = f.Env();
  env.LoadBuild = [] { return config::Parse("", "", "", "", ""); };
  auto done = run(std::move(env));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Text().rfind("this build is incomplete: ", 0), 0u) << done.error().Text();
  auto problems = done.error().Text().substr(std::string("this build is incomplete: ").size());
  EXPECT_EQ(std::count(problems.begin(), problems.end(), '\n'), 4) << problems;
  EXPECT_TRUE(fs::is_empty(f.dir.Path()));
  EXPECT_EQ(f.keychains, 0);
}

TEST(Run, AnEmptyLocalAppDataIsNoAppDataFolder) {
  Fixture f;
  auto env = f.Env();
  env.DataFolder = [](std::string_view id, std::string_view family) {
    ::setenv("LOCALAPPDATA", "", 1);
    auto got = instance::appDataDir(id, family);
    ::unsetenv("LOCALAPPDATA");
    return got;
  };
  auto done = run(std::move(env));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Text(), "no app data folder: LOCALAPPDATA is set but empty");
  EXPECT_EQ(f.keychains, 0);
}

TEST(Run, AMissingRuntimeOpensNothingAndFreesTheLock) {
  Fixture f;
  auto env = f.Env();
  env.RuntimeReady = [](std::string_view, logging::Logger&) { return false; };
  auto done = run(std::move(env));
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(f.keychains, 0);
  EXPECT_FALSE(fs::exists(f.Folder() / "velkora.db"));
  EXPECT_EQ(f.window->Recorded().Starts, 0);
  EXPECT_TRUE(f.LockFree());
}

TEST(Run, ALockHeldByAnotherCopyIsHandedOverWithoutAnError) {
  Fixture f;
  fs::create_directories(f.Folder());
  auto held = instance::Claim(f.Folder().string());
  ASSERT_TRUE(held) << held.error().Text();
  std::mutex mu;
  std::condition_variable cv;
  int launches = 0;
  auto build = config::Load().value();
  auto listener = instance::Listener::Listen(config::installID(build.Names(), ""),
                                             [&](const instance::Launch&) {
                                               {
                                                 std::scoped_lock lock(mu);
                                                 launches++;
                                               }
                                               cv.notify_all();
                                             });
  ASSERT_TRUE(listener) << listener.error().Text();
  auto done = run(f.Env());
  ASSERT_TRUE(done) << done.error().Text();
  {
    // A bound for a failing test only.
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return launches == 1; }));
  }
  EXPECT_EQ(f.keychains, 0);
  EXPECT_FALSE(fs::exists(f.Folder() / "velkora.db"));
  EXPECT_EQ(f.window->Recorded().Starts, 0);
  EXPECT_FALSE(f.LockFree());
}

TEST(Run, AStoreThatCannotOpenIsNamedAndTheLockFreed) {
  Fixture f;
  auto env = f.Env();
  fs::create_directories(f.Folder() / "velkora.db");
  auto done = run(std::move(env));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Text().rfind("store ", 0), 0u) << done.error().Text();
  EXPECT_EQ(f.window->Recorded().Starts, 0);
  EXPECT_TRUE(f.LockFree());
}

TEST(Run, ANormalCloseLeavesTheStoreClosedAndTheLockFree) {
  Fixture f;
  auto done = run(f.Env());
  ASSERT_TRUE(done) << done.error().Text();
  auto rec = f.window->Recorded();
  EXPECT_EQ(rec.Starts, 1);
  EXPECT_GE(rec.PageReadies, 1);
  EXPECT_TRUE(fs::exists(f.Folder() / "velkora.db"));
  // The store's write-ahead log is folded back in when it closes.
  EXPECT_FALSE(fs::exists(f.Folder() / "velkora.db-wal"));
  EXPECT_TRUE(f.LockFree());
  EXPECT_NE(readAll(f.Folder() / "app.log").find("the window keeps to the app's own pages"),
            std::string::npos);
}

// A build that carries the test update key never makes its update manager
// when its feed is the platform's own: nothing can ask the feed, the loop
// never starts, and the log says so once. A feed of the build's own (a
// test's loopback feed) or another key keeps the manager.
TEST(Run, TheTestKeyOnThePlatformsFeedTurnsUpdatesOffAndSaysSoOnce) {
  struct Case {
    std::string feed;
    std::string key;
    bool off;
  };
  const std::string otherKey = text::Base64Encode(std::string(32, '\x5a'));
  const std::vector<Case> cases{
      {std::string(config::buildPlatformFeed), std::string(config::buildTestUpdateKey), true},
      {"http://127.0.0.1:9/feed/", std::string(config::buildTestUpdateKey), false},
      {std::string(config::buildPlatformFeed), otherKey, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto env = f.Env();
    env.LoadBuild = [c] {
      return config::Parse("quenlo", "http://127.0.0.1:9/", c.feed, "1.0.0", c.key);
    };
    int made = 0;
    std::atomic<int> runs{0};
    env.MakeUpdates = [&](const UpdateSettings&) {
      made++;
      Updates u;
      u.Run = [&](const Context&, std::chrono::milliseconds) { runs++; };
      return u;
    };
    platform::Headless::Response status;
    env.Toolkit = std::make_shared<testing::Driven>(
        f.window, [&](platform::Headless& w) { status = w.Fetch("GET", "/_desktop/status"); });
    auto done = run(std::move(env));
    ASSERT_TRUE(done) << done.error().Text();
    const std::string log = readAll(f.Folder() / "app.log");
    EXPECT_EQ(made, c.off ? 0 : 1) << c.feed;
    if (c.off) {
      EXPECT_EQ(runs, 0);
      EXPECT_EQ(countOf(log, instance::messages::kUpdatesOff), 1) << log;
      EXPECT_TRUE(json::Parse(status.Body).value()["update"].is_null()) << status.Body;
    } else {
      EXPECT_EQ(countOf(log, "updates are off"), 0) << log;
    }
  }
}

// With the data key only in memory the next start cannot read what this one
// kept: a close with writes still waiting says how many are lost with it. A
// keychain that keeps the key says nothing of the kind.
TEST(Run, ACloseWithTheKeyOnlyInMemorySaysHowManyWaitingWritesAreLost) {
  for (bool durable : {false, true}) {
    Fixture f;
    auto env = f.Env();
    // The platform cannot be reached: the paused clock waits in the outbox.
    env.LoadBuild = [] {
      auto b = config::Load();
      if (!b) return b;
      auto api = config::httpsURL("api", "http://127.0.0.1:9/");
      if (!api) return Result<config::Build>(Fail(api.error()));
      b->API = *api;
      return b;
    };
    // A learner is signed in: the writes that wait are theirs.
    env.OpenKeychain = [durable](std::string service) {
      auto keys = durable ? keychain::Keychain::Open(std::move(service),
                                                     std::make_shared<keychain::FakeBackend>())
                          : keychain::Keychain::Open(std::move(service), nullptr);
      EXPECT_TRUE(keys->Set("signin", R"({"refresh":"refresh-1","access":"access-1"})"));
      return keys;
    };
    env.Toolkit = std::make_shared<testing::Driven>(f.window, [](platform::Headless& w) {
      for (int s : {5, 6}) {
        w.Fetch("POST", "/api/v1/quenlo/sessions/" + std::to_string(s) + "/clock",
                R"({"state":"paused"})", jsonType());
      }
    });
    auto done = run(std::move(env));
    ASSERT_TRUE(done) << done.error().Text();
    const std::string log = readAll(f.Folder() / "app.log");
    if (durable) {
      EXPECT_EQ(countOf(log, "forgetting writes"), 0) << log;
    } else {
      EXPECT_EQ(countOf(log, std::string(instance::messages::kForgottenAtClose) + "\" count=2"), 1)
          << log;
    }
  }
}

struct Bench {
  std::shared_ptr<testing::FakeWindow> window = std::make_shared<testing::FakeWindow>();
  Context ctx = platform::WindowContext(window);
  std::shared_ptr<std::string> logged = std::make_shared<std::string>();
  Wiring w;

  struct Into final : logging::Sink {
    explicit Into(std::shared_ptr<std::string> s) : s(std::move(s)) {}
    void Write(std::string_view r) override { *s += r; }
    std::shared_ptr<std::string> s;
  };

  Bench() {
    w.Log = std::make_shared<logging::Logger>(
        std::vector<std::shared_ptr<logging::Sink>>{std::make_shared<Into>(logged)});
    w.BuiltIn = std::make_shared<Tagged>();
    w.BuiltInVersion = "1.0.0";
  }
};

TEST(Watchdog, AReadyBeforeTheWatchdogStartsStillCounts) {
  Bench b;
  b.w.Update.RunningVersion = [] { return std::string("2.0.0"); };
  b.w.Wait = [](const Context& c, std::chrono::milliseconds) { return !c.Done(); };
  auto bundle = std::make_shared<Tagged>();
  b.w.WebClient->store(bundle);
  b.w.ReadyCalled();
  b.w.Watchdog(b.ctx);
  EXPECT_EQ(b.window->reloads, 0);
  EXPECT_EQ(b.w.WebClient->load(), bundle);
}

TEST(Watchdog, TheBuiltInRunningIsLeftAlone) {
  Bench b;
  b.w.Wait = [](const Context& c, std::chrono::milliseconds) { return !c.Done(); };
  b.w.WebClient->store(b.w.BuiltIn);
  b.w.Watchdog(b.ctx);
  EXPECT_EQ(b.window->reloads, 0);
  EXPECT_EQ(b.logged->find("back to the built-in"), std::string::npos);
}

TEST(Watchdog, ABundleThatNeverCalledReadyGivesWayToTheBuiltIn) {
  Bench b;
  b.w.Update.RunningVersion = [] { return std::string("2.0.0"); };
  std::chrono::milliseconds waited{0};
  b.w.Wait = [&](const Context& c, std::chrono::milliseconds d) {
    waited = d;
    return !c.Done();
  };
  int fellBack = 0;
  b.w.Update.FellBack = [&] {
    // Told before the built-in tree is served, whose ready would come next.
    EXPECT_NE(b.w.WebClient->load(), b.w.BuiltIn);
    fellBack++;
  };
  b.w.WebClient->store(std::make_shared<Tagged>());
  b.w.Watchdog(b.ctx);
  EXPECT_EQ(waited, kReadyWait);
  EXPECT_EQ(b.window->reloads, 1);
  EXPECT_EQ(fellBack, 1);
  EXPECT_EQ(b.w.WebClient->load(), b.w.BuiltIn);
  EXPECT_NE(b.logged->find("the updated screens did not start; back to the built-in ones"),
            std::string::npos);
}

TEST(Watchdog, AReadyDuringTheWaitEndsIt) {
  Bench b;
  b.w.Update.RunningVersion = [] { return std::string("2.0.0"); };
  std::atomic<bool> waiting{false};
  b.w.Wait = [&](const Context& c, std::chrono::milliseconds) {
    waiting = true;
    // Waits only for its context: the ready call must end it.
    while (!c.Done()) std::this_thread::yield();
    return false;
  };
  auto bundle = std::make_shared<Tagged>();
  b.w.WebClient->store(bundle);
  std::jthread dog([&] { b.w.Watchdog(b.ctx); });
  while (!waiting) std::this_thread::yield();
  b.w.ReadyCalled();
  dog.join();
  EXPECT_EQ(b.window->reloads, 0);
  EXPECT_EQ(b.w.WebClient->load(), bundle);
}

TEST(Callbacks, AddressesOpenedBeforeTheWindowOpenOnceItStarts) {
  Bench b;
  b.w.OpenOutside("https://example.invalid/a");
  b.w.OpenOutside("https://example.invalid/b");
  EXPECT_TRUE(b.window->opened.empty());
  b.w.WindowStarted(b.ctx);
  b.w.Stop();
  std::vector<std::string> want{"https://example.invalid/a", "https://example.invalid/b"};
  EXPECT_EQ(b.window->opened, want);
}

TEST(Callbacks, ASecondLaunchIsLoggedAndBringsTheWindowUp) {
  Bench b;
  b.w.SecondLaunch({});
  EXPECT_EQ(b.window->shows, 0);
  b.w.WindowStarted(b.ctx);
  b.w.SecondLaunch({});
  b.w.Stop();
  EXPECT_EQ(b.window->shows, 1);
  EXPECT_EQ(b.window->unminimises, 1);
  EXPECT_NE(b.logged->find("another launch handed over: the window brought up"), std::string::npos);
}

TEST(Callbacks, TheSchoolBaseFollowsTheChoice) {
  Bench b;
  b.w.Build = config::Load().value();
  b.w.Build.Variant = "drassin";
  std::mutex mu;
  std::string school;
  auto base = b.w.MakeBase(
      [&] {
        std::scoped_lock lock(mu);
        return school;
      },
      [](std::string_view api, std::string_view s) {
        return std::string(api) + "|" + std::string(s);
      });
  EXPECT_EQ(base(), "");
  {
    std::scoped_lock lock(mu);
    school = "https://school.example";
  }
  EXPECT_EQ(base(), config::trimSlash(b.w.Build.API) + "|https://school.example");
}

TEST(Updates, TheManagerIsMadeFromTheBuild) {
  config::Build b = config::Load().value();
  b.Variant = "drassin";
  b.Version = "1.4.0";
  auto feed = config::httpsURL("feed", "https://feed.example/updates/");
  ASSERT_TRUE(feed);
  b.Feed = *feed;
  const update::Manifest embedded{.Version = "9.9.9"};
  // A packaged app is updated by its package manager: no platform key then.
  for (std::string family : {"", "Velkora.Drassin_abc"}) {
    auto m = NewManager(UpdateSettings{
        .Build = b, .DataDir = "/data", .PackageFamily = family, .Embedded = embedded});
    EXPECT_EQ(m->FeedURL, "https://feed.example/updates/drassin/feed.json");
    EXPECT_EQ(m->Dir, "/data/bundles");
    EXPECT_EQ(m->Variant, "drassin");
    EXPECT_EQ(m->Shell, "1.4.0");
    EXPECT_EQ(m->ShellAPI, 1);
    EXPECT_EQ(m->Key, b.UpdateKey);
    EXPECT_EQ(m->Embedded, embedded);
    EXPECT_EQ(m->Platform, config::platform(family));
  }
  EXPECT_EQ(config::platform("Velkora.Drassin_abc"), "");
}

TEST(Updates, TheShellSeesTheManager) {
  platform::testing::TempDir dir;
  auto m = NewManager(UpdateSettings{.Build = config::Load().value(),
                                     .DataDir = dir.Path(),
                                     .Embedded = update::Manifest{.Version = "9.9.9"}});
  Updates u = UpdatesOf(m);
  // Nothing downloaded yet: the built-in tree, named by its version.
  EXPECT_EQ(u.Boot(), nullptr);
  EXPECT_EQ(u.RunningVersion(), "9.9.9");
  EXPECT_EQ(u.Status()["bundle"], "9.9.9");
  auto applied = u.Apply();
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Text(), "no update is ready");
  u.FellBack();
  u.Ready();
  EXPECT_EQ(u.RunningVersion(), "9.9.9");
}

TEST(Callbacks, TwoPageReadiesTryTheGuardOnceAndLogItsFailureOnce) {
  Bench b;
  Once formMemory;
  GuardSlot slot;
  b.w.FormMemoryOnce = &formMemory;
  b.w.GuardSlotOf = &slot;
  b.w.Guard = std::make_shared<navigation::Guard>();
  // The fake window has no web view, so setting the guard fails.
  b.w.PageReady(b.ctx);
  b.w.PageReady(b.ctx);
  EXPECT_EQ(countOf(*b.logged, instance::messages::kGuardNotSet), 1) << *b.logged;
  EXPECT_EQ(countOf(*b.logged, "the window keeps to the app's own pages"), 0);
  EXPECT_FALSE(b.w.PageGuardOnce().Do([] {}));
}

TEST(Callbacks, ARestartThatCannotApplyAnswersItsErrorAndStays) {
  Bench b;
  b.w.Update.Apply = [] { return Result<void>(Fail("no update is ready")); };
  b.w.WindowStarted(b.ctx);
  auto got = b.w.Restart();
  b.w.Stop();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "no update is ready");
  EXPECT_EQ(b.window->quits, 0);
}

TEST(Callbacks, ARestartQuitsAfterItsDelayOnceAnswered) {
  Bench b;
  int applied = 0;
  b.w.Update.Apply = [&] {
    applied++;
    return Ok();
  };
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  std::vector<std::chrono::milliseconds> waits;
  b.w.Wait = [&](const Context& c, std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    waits.push_back(d);
    cv.notify_all();
    // The delay ends only once the test has the hook's answer.
    cv.wait(lock, [&] { return answered || c.Done(); });
    return !c.Done();
  };
  b.w.WindowStarted(b.ctx);
  ASSERT_TRUE(b.w.Restart());
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(b.window->quits, 0);
  {
    // The window goes only after the delay, which the restart's task waits.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return std::ranges::count(waits, kRestartDelay) == 1; });
    EXPECT_EQ(b.window->quits, 0);
    answered = true;
  }
  cv.notify_all();
  // The task quits the window once its wait is over; a close before that
  // would end the wait instead (below).
  for (int i = 0; i < 10'000'000 && b.window->quits == 0; ++i) std::this_thread::yield();
  EXPECT_EQ(b.window->quits, 1);
  b.w.Stop();
  EXPECT_EQ(b.window->quits, 1);
}

TEST(Callbacks, ACloseDuringTheRestartsDelayEndsItsWait) {
  Bench b;
  b.w.Update.Apply = [] { return Ok(); };
  std::atomic<bool> waiting{false};
  // The real clock's wait: only the close can end it this soon.
  b.w.Wait = [&](const Context& c, std::chrono::milliseconds d) {
    if (d == kRestartDelay) waiting = true;
    return waitFor(c, d * 1000);
  };
  b.w.WindowStarted(b.ctx);
  ASSERT_TRUE(b.w.Restart());
  while (!waiting) std::this_thread::yield();
  b.w.Stop();  // returns once the restart's task has ended
  EXPECT_EQ(b.window->quits, 0) << "the close itself ends the window";
}

TEST(Callbacks, TheWindowsClosingEndsTheWaitsOfTheTasksBeforeTheyAreJoined) {
  Bench b;
  b.w.Update.Apply = [] { return Ok(); };
  std::atomic<int> waiting{0}, ended{0};
  // The real clock's waits: only the closing can end them this soon.
  b.w.Wait = [&](const Context& c, std::chrono::milliseconds d) {
    waiting++;
    const bool waited = waitFor(c, d * 1000);
    ended++;
    return waited;
  };
  b.w.WindowStarted(b.ctx);    // the watchdog waits
  ASSERT_TRUE(b.w.Restart());  // and so does the restart's delay
  auto until = [](std::atomic<int>& n) {
    // A failure bound only: the waits end as soon as they are told to.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         n < 2 && std::chrono::steady_clock::now() < end;) {
      std::this_thread::yield();
    }
    return n.load();
  };
  ASSERT_EQ(until(waiting), 2);
  b.w.WindowClosing();
  // Ended without Stop, which the window's own wait for its calls comes before.
  EXPECT_EQ(until(ended), 2);
  EXPECT_EQ(b.window->quits, 0);
  b.w.Stop();
}

TEST(Callbacks, ACloseEndsTheUpdateLoopAndTheWatchdogThatRun) {
  Bench b;
  std::atomic<int> running{0};
  std::atomic<bool> sawDone{false};
  b.w.Update.Run = [&](const Context& c, std::chrono::milliseconds) {
    running++;
    while (!c.Done()) std::this_thread::yield();
    sawDone = true;
  };
  // The waits last until the close.
  b.w.Wait = [](const Context& c, std::chrono::milliseconds) {
    while (!c.Done()) std::this_thread::yield();
    return false;
  };
  b.w.Update.RunningVersion = [] { return std::string("2.0.0"); };
  b.w.WebClient->store(std::make_shared<Tagged>());
  b.w.WindowStarted(b.ctx);
  b.w.Stop();
  // The first wait ended with the close, so the loop never ran, and the
  // watchdog did not fall back.
  EXPECT_EQ(running, 0);
  EXPECT_FALSE(sawDone);
  EXPECT_EQ(b.window->reloads, 0);
  EXPECT_EQ(b.logged->find("back to the built-in"), std::string::npos);
}

// ---- The whole run on the headless window, driven while it is open.

// The school edition's choice decides where the API calls go: nowhere before
// one is chosen, the chosen school's host at once after. The loopback
// platform plays both the school finder (localhost) and the school
// (kings.localhost), told apart by the host each call names.
TEST(RunSchool, TheAPIBaseFollowsTheChoiceOfSchool) {
  testsupport::Platform api;
  const std::string port = std::to_string(api.Port());
  api.Script(
      "GET", "/api/v1/school",
      [](const testsupport::Call& c) {
        if (c.header.Get("Host").starts_with("kings.localhost")) {
          return testsupport::Reply::JSON(200, R"({"name":"Kings College","slug":"kings"})");
        }
        return testsupport::Reply::Problem(404, "no such school");
      },
      true);
  api.Script(
      "GET", "/api/v1/desk/today",
      [](const testsupport::Call&) { return testsupport::Reply::JSON(200, R"({"day":1})"); }, true);

  Fixture f;
  auto env = f.Env();
  env.LoadBuild = [port]() -> Result<config::Build> {
    auto b = config::Load();
    if (!b) return b;
    b->Variant = "drassin";
    auto finder = config::httpsURL("api", "http://localhost:" + port + "/");
    if (!finder) return Fail(finder.error());
    b->API = *finder;
    return b;
  };
  env.Resolve = {"localhost:" + port + ":127.0.0.1", "kings.localhost:" + port + ":127.0.0.1"};
  platform::Headless::Response before, chose, after, status;
  env.Toolkit = std::make_shared<testing::Driven>(f.window, [&](platform::Headless& w) {
    before = w.Fetch("GET", "/api/v1/desk/today");
    chose = w.Fetch("POST", "/_desktop/school", R"({"address":"kings"})", jsonType());
    after = w.Fetch("GET", "/api/v1/desk/today");
    status = w.Fetch("GET", "/_desktop/status");
  });
  auto done = run(std::move(env));
  ASSERT_TRUE(done) << done.error().Text();

  EXPECT_EQ(before.Status, 409);
  EXPECT_EQ(json::Parse(before.Body).value()["detail"], "Choose your school first.") << before.Body;
  EXPECT_EQ(chose.Status, 200) << chose.Body;
  EXPECT_EQ(after.Status, 200) << after.Body;
  EXPECT_EQ(after.Body, R"({"day":1})");
  // Only the call after the choice reached a host, and it was the school's.
  auto calls = api.CallsOf("/api/v1/desk/today");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].header.Get("Host"), "kings.localhost:" + port);
  auto shown = json::Parse(status.Body).value();
  EXPECT_EQ(shown["variant"], "drassin") << status.Body;
  EXPECT_EQ(shown["school"]["address"], "kings.localhost") << status.Body;
}

// Addresses that the page asks to open before the window has started are
// kept, the first few in order, and open once it has; later ones open at once.
TEST(RunOpen, AddressesAskedBeforeTheWindowStartedOpenOnceItHas) {
  Fixture f;
  auto env = f.Env();
  auto driven = std::make_shared<testing::Driven>(f.window, [](platform::Headless& w) {
    w.Fetch("POST", "/_desktop/open", R"({"url":"https://example.invalid/late"})", jsonType());
  });
  std::vector<int> statuses;
  std::vector<std::string> openedBefore{"not read"};
  // The page's calls come while the window is being made, before the
  // window-started callback has run.
  // The window holds its options, so they hold it only by address.
  driven->options = [&, w = f.window.get()](platform::Options& o) {
    o.OnStartup = [&, w, started = o.OnStartup](const Context& ctx) {
      for (int i = 0; i < 10; ++i) {
        auto r = w->Fetch("POST", "/_desktop/open",
                          R"({"url":"https://example.invalid/)" + std::to_string(i) + R"("})",
                          jsonType());
        statuses.push_back(r.Status);
      }
      openedBefore = w->Recorded().Opened;
      started(ctx);
    };
  };
  env.Toolkit = driven;
  auto done = run(std::move(env));
  ASSERT_TRUE(done) << done.error().Text();

  EXPECT_EQ(statuses, std::vector<int>(10, 204));
  EXPECT_TRUE(openedBefore.empty()) << openedBefore.size();
  std::vector<std::string> want;
  for (std::size_t i = 0; i < kEarlyOpens; ++i)
    want.push_back("https://example.invalid/" + std::to_string(i));
  want.push_back("https://example.invalid/late");
  EXPECT_EQ(f.window->Recorded().Opened, want);
}

}  // namespace
}  // namespace velkora::shell
