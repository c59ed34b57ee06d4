// run on the real GTK window (on a display of its own, xvfb-run): the built-in
// stand-in client is served through the real proxy, and its page shows what
// the real status route answered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "config/build.h"
#include "instance/lock.h"
#include "keychain/fake_backend.h"
#include "keychain/keychain.h"
#include "platform/testing.h"
#include "platform/window.h"
#include "platform/window_gtk.h"
#include "platform/window_headless.h"
#include "seal/key.h"
#include "shell/run.h"
#include "shell/shell_testing.h"
#include "support/env_var.h"
#include "support/plain_videos.h"
#include "support/platform.h"

namespace velkora::shell {
namespace {

using namespace std::chrono_literals;

// Counts events raised on one thread for another to wait on. `mu_` guards `n_`, and a wait gives
// up after 60 s, so a page that does not load fails its test instead of hanging it.
class Count {
 public:
  void Add() {
    {
      std::scoped_lock lock(mu_);
      n_++;
    }
    // Notified after the lock is let go, so that a woken waiter does not run straight into a mutex
    // still held here.
    cv_.notify_all();
  }
  bool WaitAtLeast(int n) {
    std::unique_lock lock(mu_);
    // The condition is tested before the first sleep, so an Add that came before the wait still
    // counts. False means that the count was still below `n` after 60 s.
    return cv_.wait_for(lock, 60s, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// The GTK toolkit, with a test that runs once the first page is ready; the
// window closes when the test returns.
class Driven final : public platform::Toolkit {
 public:
  explicit Driven(std::function<void(const Context&)> drive) : drive_(std::move(drive)) {}
  Result<void> Run(platform::Options o) override {
    // The shell's own callbacks are copied out before the fields are overwritten. Both wrappers
    // call the original first, so what `run` set up is in place before the test acts.
    auto started = o.OnStartup;
    auto ready = o.OnDomReady;
    o.OnDomReady = [this, ready](const Context& c) {
      if (ready) ready(c);
      readies_.Add();
    };
    // This callback blocks until OnDomReady has counted a page, so it relies on the toolkit
    // delivering the two independently of each other.
    o.OnStartup = [this, started](const Context& c) {
      if (started) started(c);
      EXPECT_TRUE(readies_.WaitAtLeast(1)) << "the first page never finished loading";
      // Runs even when the wait above timed out, since EXPECT does not return. A failed ASSERT
      // inside the drive leaves that lambda alone, so Quit is still reached and `run` can return.
      drive_(c);
      platform::WindowOf(c).value()->Quit();
    };
    return inner_->Run(std::move(o));
  }

 private:
  std::function<void(const Context&)> drive_;
  Count readies_;
  std::unique_ptr<platform::Toolkit> inner_ = platform::NewGtkToolkit();
};

// Runs `body` in the page as an async function and gives its result as JSON text: the string 204
// comes back as "204" with its quotes, the number 202 without. A script that fails is recorded as
// a test failure and gives an empty string.
std::string js(const Context& c, std::string_view body) {
  auto got = platform::gtk::CallAsyncJavaScript(c, body);
  EXPECT_TRUE(got) << (got ? "" : got.error().Text()) << "\n" << body;
  return got ? *got : std::string();
}

TEST(RunGui, TheStandInShowsTheRealStatusRoutesVariantAndVersionAndReadyIsAnswered) {
  platform::testing::TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  auto build = config::Load();
  ASSERT_TRUE(build) << build.error().Text();

  // Filled in by the drive while the window is open and compared after `run` has returned, when
  // nothing writes to them any more.
  std::string variant, version, ready;
  Environment env = Environment::System();
  env.DataFolder = [&](std::string_view id, std::string_view) -> Result<instance::DataFolder> {
    auto folder = std::filesystem::path(dir.Path()) / std::string(id);
    std::filesystem::create_directories(folder);
    return instance::DataFolder{folder.string(), false};
  };
  // A fake backend keeps the test away from the credential store of the machine it runs on.
  env.OpenKeychain = [](std::string service) {
    return keychain::Keychain::Open(std::move(service), std::make_shared<keychain::FakeBackend>());
  };
  env.PrefersDark = [] { return false; };
  env.Toolkit = std::make_shared<Driven>([&](const Context& c) {
    // Polls in the page for at most 3000 × 20 ms, one minute. The loop ends quietly either way; a
    // status that never became 204 shows in the comparison after the run.
    js(c,
       "for (let i = 0; i < 3000 && document.getElementById('ready-status').textContent !== "
       "'204'; i++) await new Promise(r => setTimeout(r, 20)); return true;");
    variant = js(c, "return document.getElementById('status-variant').textContent;");
    version = js(c, "return document.getElementById('status-version').textContent;");
    ready = js(c, "return document.getElementById('ready-status').textContent;");
  });

  auto done = run(std::move(env));
  ASSERT_TRUE(done) << done.error().Text();
  // The quotes are part of the expected text because `js` hands back JSON.
  EXPECT_EQ(variant, "\"" + build->Variant + "\"");
  EXPECT_EQ(version, "\"" + build->Version + "\"");
  EXPECT_EQ(ready, "\"204\"");
  // The store was made in the data folder and the lock let go at the close.
  auto folder = std::filesystem::path(dir.Path()) / build->Names().ID;
  EXPECT_TRUE(std::filesystem::exists(folder / "velkora.db"));
  // A claim succeeds while nobody else holds the folder, so this shows that `run` gave up its own
  // lock before returning.
  auto again = instance::Claim(folder.string());
  EXPECT_TRUE(again) << "the lock was not released";
}

// ---- The window closed while work is on its way.

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The longest a close may take, from the moment it is asked for until `run` has returned.
constexpr auto kCloseBound = 2s;
// The pack's number is also written as a literal 12 in the targets and bodies below; the two must
// stay equal, or the hold would be laid on a path that nobody calls.
constexpr std::int64_t kPack = 12;
// One answer is posted for each, so the outbox is expected to hold four writes.
constexpr std::int64_t kQuestions[] = {101, 102, 103, 104};
constexpr std::string_view kLogout = "/api/v1/auth/logout";

// A file that does not exist yet reads as empty, so polling the log before it is made just goes on
// polling.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Polls `done` every 10 ms for up to a minute, which only a fault takes.
bool eventually(const std::function<bool()>& done) {
  for (auto until = Clock::now() + 1min; Clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, in case the condition came true during the final sleep.
  return done();
}

// Runs of `run` over one data folder, one credential store and the loopback
// platform as the API: on the real window for the close, on the headless one
// for the runs before and after it.
struct Bench {
  // Declared ahead of `runtime`, which reads `runDir.Path()` when it is constructed; members are
  // initialised in the order of their declaration.
  platform::testing::TempDir dir, runDir;
  testsupport::EnvVar runtime{"XDG_RUNTIME_DIR", runDir.Path()};
  // Shared by the runs of one Bench, so that the data key stored by the first is there for the
  // next, as with a real credential store.
  std::shared_ptr<keychain::FakeBackend> backend = std::make_shared<keychain::FakeBackend>();
  testsupport::Platform api;
  std::string access;
  std::int64_t session = 0;
  // Empty until a case's `before` fills it, since just the sealing case needs kept videos.
  std::optional<testsupport::PlainVideos> videos;
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ~Bench() { ::close(devNull); }

  fs::path Folder() const { return fs::path(dir.Path()) / config::Load().value().Names().ID; }
  std::string Log() const { return readFile(Folder() / "app.log"); }
  // Rebuilds the name under which the data key is stored and reads it straight from the backend;
  // empty when no key was stored.
  std::string DataKey() const {
    const std::string service = config::installID(config::Load().value().Names(), "");
    return backend->Stored(keychain::Target(service, "datakey")).value_or("");
  }

  // The real environment with the API, the data folder, the credential store and the log stream
  // replaced. The data folder's callback holds `this`, so the Bench must outlive the run.
  Environment Env(std::shared_ptr<platform::Toolkit> toolkit) {
    Environment env = Environment::System();
    // This local hides the member of the same name, hence `this->api`. The lambda below takes the
    // string by value because it is called after Env has returned.
    const std::string api = "http://127.0.0.1:" + std::to_string(this->api.Port()) + "/";
    env.LoadBuild = [api]() -> Result<config::Build> {
      auto b = config::Load();
      if (!b) return b;
      auto address = config::httpsURL("api", api);
      if (!address) return Fail(address.error());
      b->API = *address;
      return b;
    };
    env.DataFolder = [this](std::string_view id, std::string_view) -> Result<instance::DataFolder> {
      auto folder = fs::path(dir.Path()) / std::string(id);
      fs::create_directories(folder);
      return instance::DataFolder{folder.string(), false};
    };
    env.OpenKeychain = [b = backend](std::string service) {
      return keychain::Keychain::Open(std::move(service), b);
    };
    env.PrefersDark = [] { return false; };
    env.LogErrFd = devNull;
    env.Toolkit = std::move(toolkit);
    return env;
  }

  // A run on the headless window, driven by `drive` once its page is ready.
  void Headless(std::function<void(platform::Headless&)> drive) {
    // The ASSERT below leaves this function alone, so a caller that must not go on has to check
    // HasFatalFailure itself.
    auto window = std::make_shared<platform::Headless>();
    auto done = run(Env(std::make_shared<testing::Driven>(window, std::move(drive))));
    ASSERT_TRUE(done) << done.error().Text();
  }
};

nlohmann::json bodyOf(const platform::Headless::Response& r) {
  // With exceptions turned off, a body that is not JSON gives a discarded value instead of
  // throwing from the parse.
  return nlohmann::json::parse(r.Body, nullptr, false);
}

std::string jsonType() {
  return "application/json";
}

platform::Headless::Response post(platform::Headless& w, std::string_view target,
                                  std::string body) {
  http::Headers h;
  h.Set("Content-Type", jsonType());
  return w.Fetch("POST", target, std::move(body), h);
}

// Used for posting, holding and releasing alike, so that the paths match exactly: session 7 gives
// /api/v1/quenlo/sessions/7/answers.
std::string answersPath(std::int64_t session) {
  return "/api/v1/quenlo/sessions/" + std::to_string(session) + "/answers";
}

nlohmann::json status(platform::Headless& w) {
  return bodyOf(w.Fetch("GET", "/_desktop/status"));
}

// The page's own call, begun and not waited for.
void begin(const Context& c, std::string_view method, std::string_view target) {
  // The promise of `fetch` is not awaited, so the script returns while the call may still be held.
  // A GET carries no body, which `fetch` would reject. Method and target go into the script
  // unescaped and must not contain a single quote.
  js(c, "fetch('" + std::string(target) + "', {method: '" + std::string(method) +
            "', headers: {'Content-Type': 'application/json'}" +
            (method == "POST" ? ", body: '{}'" : "") + "}); return true;");
}

std::string signIn(const Context& c) {
  auto got = js(c,
                "const r = await fetch('/api/v1/auth/signin/start', {method: 'POST', headers: "
                "{'Content-Type': 'application/json'}, body: JSON.stringify({email: "
                "'ada@example.org', password: 'correct horse'})}); return (await r.json())"
                ".access_token;");
  // Parsing takes off the JSON quotes, which leaves the bare token that the platform can be asked
  // about.
  return nlohmann::json::parse(got, nullptr, false).get<std::string>();
}

// The follow-up to a sign-out cut off by the close: once the held call is released, the next start
// must end the old sign-in on the server. The log line is awaited first, because the token is
// checked just once.
void signInEnded(Bench& b, platform::Headless&) {
  b.api.Release(std::string(kLogout));
  EXPECT_TRUE(eventually([&] {
    return b.Log().find("a sign-in from before was ended on the server") != std::string::npos;
  })) << b.Log();
  EXPECT_FALSE(b.api.Valid(b.access));
}

// One moment at which the window is closed, with what comes before and after it. A case sets
// either `reach` or `early`; `early` decides which toolkit the test uses. Steps left null are
// skipped.
struct GuiClosePoint {
  std::string name;
  std::function<void(Bench&)> before = nullptr;
  // Once the first page is ready: until the work is on its way; then the
  // window is closed.
  std::function<void(Bench&, const Context&)> reach = nullptr;
  // Instead: closed by SIGINT during the start, as soon as this holds.
  std::function<bool(Bench&)> early = nullptr;
  // Runs inside the second, headless run on the same Bench, while that window is open.
  std::function<void(Bench&, platform::Headless&)> after = nullptr;
};

// Lets gtest print a case by its name instead of by its bytes.
std::ostream& operator<<(std::ostream& o, const GuiClosePoint& c) {
  return o << c.name;
}

const GuiClosePoint kGuiClosePoints[] = {
    {.name = "DuringTheStartWhileKeptVideosAreSealed",
     .before = [](Bench& b) { b.videos.emplace(b.Folder()); },
     .early = [](Bench& b) { return b.videos->FirstBeingSealed(); },
     .after =
         [](Bench& b, platform::Headless&) {
           // This record was written by the run that was closed and is read during the next one,
           // so the log has to carry over from run to run.
           EXPECT_NE(b.Log().find("the sealing of kept videos stopped with the app"),
                     std::string::npos);
           ASSERT_TRUE(
               eventually([&] { return b.Log().find("kept videos sealed") != std::string::npos; }));
           auto key = seal::ParseKey(b.DataKey());
           ASSERT_TRUE(key);
           // An empty text is the pass: the videos are checked against the key that the credential
           // store holds now.
           EXPECT_EQ(b.videos->CheckSealed(*key), "");
         }},
    {.name = "WhileADownloadForOfflineUseWaitsForThePlatform",
     .reach =
         [](Bench& b, const Context& c) {
           b.access = signIn(c);
           // Held before the page asks for the download, so that the shell's request cannot slip
           // through first.
           auto held = b.api.Hold("/api/v1/quenlo/packs/" + std::to_string(kPack));
           // The 202 arrives while the pack's path is held, so the shell's answer does not wait
           // for the platform.
           EXPECT_EQ(js(c,
                        "return (await fetch('/_desktop/downloads/pack/12', {method: 'POST', "
                        "headers: {'Content-Type': 'application/json'}, body: '{}'})).status;"),
                     "202");
           ASSERT_TRUE(held->AwaitWaiting(1, 1min));
         },
     .after =
         [](Bench& b, platform::Headless& w) {
           b.api.Release("/api/v1/quenlo/packs/" + std::to_string(kPack));
           // The same download is asked for again, and its key must then show up in the list; the
           // check does not wait for the download to finish.
           auto again = post(w, "/_desktop/downloads/pack/12", "{}");
           ASSERT_EQ(again.Status, 202) << again.Body;
           const std::string key = bodyOf(again).value("key", "");
           EXPECT_TRUE(eventually([&] {
             const auto list = bodyOf(w.Fetch("GET", "/_desktop/downloads"));
             for (const auto& item : list["items"]) {
               if (item.value("key", "") == key) return true;
             }
             return false;
           }));
         }},
    {.name = "WhileTheOutboxSendsToAHeldPlatform",
     .before =
         [](Bench& b) {
           // A run of its own fills the outbox. Sign-in and session need a platform that answers,
           // so it is stopped after them, and the 503 confirms it is out of reach before the
           // answers are posted.
           b.Headless([&](platform::Headless& w) {
             auto in = post(w, "/api/v1/auth/signin/start", R"({"email":"ada@example.org"})");
             ASSERT_EQ(in.Status, 200) << in.Body;
             auto made = post(w, "/api/v1/quenlo/sessions", R"({"pack_id":12,"mode":"practice"})");
             ASSERT_EQ(made.Status, 201) << made.Body;
             b.session = bodyOf(made).value("id", std::int64_t{0});
             b.api.Stop();
             EXPECT_EQ(w.Fetch("GET", "/api/v1/quenlo/packs/12").Status, 503);
             for (std::int64_t q : kQuestions) {
               nlohmann::json a = {{"answers", {{{"question_id", q}, {"answer", "B"}}}}};
               (void)post(w, answersPath(b.session), a.dump());
             }
             EXPECT_EQ(status(w)["waiting"], std::size(kQuestions));
           });
           // The platform is back and the path held before the timed run starts, so that the
           // outbox's first send is caught.
           ASSERT_TRUE(b.api.Restart());
           (void)b.api.Hold(answersPath(b.session));
         },
     .reach =
         [](Bench& b, const Context&) {
           // The hold from `before` was not kept, so the same path is asked for again to get
           // something to wait on.
           ASSERT_TRUE(b.api.Hold(answersPath(b.session))->AwaitWaiting(1, 1min));
         },
     .after =
         [](Bench& b, platform::Headless& w) {
           b.api.Release(answersPath(b.session));
           EXPECT_TRUE(eventually([&] { return status(w)["waiting"] == 0; }));
           // An empty outbox alone could also mean lost writes, so the platform is asked whether
           // it has all four answers.
           const auto given = b.api.WithPractice(
               [&](testsupport::Practice& p) { return p.sessions[b.session].answers; });
           EXPECT_EQ(given.size(), std::size(kQuestions));
         }},
    {.name = "WhileThePagesSignOutWaitsForThePlatform",
     .reach =
         [](Bench& b, const Context& c) {
           b.access = signIn(c);
           auto held = b.api.Hold(std::string(kLogout));
           // Begun without waiting: an awaited sign-out would not return while its path is held,
           // and the close point would not be reached.
           begin(c, "POST", kLogout);
           ASSERT_TRUE(held->AwaitWaiting(1, 1min));
         },
     .after = signInEnded},
    {.name = "WhileThePagesCallWaitsForARenewal",
     .reach =
         [](Bench& b, const Context& c) {
           b.access = signIn(c);
           // With the tokens expired, the page's call makes the shell renew them first, and that
           // renewal is what is held.
           b.api.ExpireAll();
           auto held = b.api.Hold("/api/v1/auth/refresh");
           begin(c, "GET", "/api/v1/quenlo/packs/12");
           ASSERT_TRUE(held->AwaitWaiting(1, 1min));
         },
     .after =
         [](Bench& b, platform::Headless& w) {
           b.api.Release("/api/v1/auth/refresh");
           // A close in the middle of a renewal must not cost the learner the sign-in.
           EXPECT_EQ(status(w)["signed_in"], true);
         }},
};

class RunGuiClose : public ::testing::TestWithParam<GuiClosePoint> {};

// Prepares the case, closes the real window at the chosen moment and times it, then starts once
// more on the headless window over the same folder and credential store to check that nothing was
// lost.
TEST_P(RunGuiClose, EndsWithinTheBoundAndTheNextStartFindsEverything) {
  const GuiClosePoint& c = GetParam();
  Bench b;
  if (c.before) c.before(b);
  // A failed ASSERT inside `before` returns from that step alone, so the test has to stop here by
  // itself.
  if (HasFatalFailure()) return;

  // Stays empty when the close point is not reached, which the check after the run reports.
  // Declared before `signaller`, so the thread is joined before this goes away.
  std::optional<Clock::time_point> asked;
  std::shared_ptr<platform::Toolkit> toolkit;
  std::jthread signaller;
  if (c.early) {
    // The plain toolkit, because Driven waits for the first page and this close has to come during
    // the start.
    toolkit = platform::NewGtkToolkit();
    signaller = std::jthread([&] {
      // Given up after a minute (only a fault takes that long), and the run
      // ended all the same.
      if (eventually([&] { return c.early(b); })) asked = Clock::now();
      ::kill(::getpid(), SIGINT);
    });
  } else {
    auto closing = std::make_shared<Driven>([&](const Context& ctx) {
      if (c.reach) c.reach(b, ctx);
      // Taken after `reach` and just before Driven quits the window, so the time spent getting
      // there is not counted.
      asked = Clock::now();
    });
    toolkit = closing;
  }
  auto done = run(b.Env(toolkit));
  // Read before the join, so that waiting for the signalling thread does not add to the measured
  // time. The join then makes its write to `asked` visible here.
  const auto ended = Clock::now();
  if (signaller.joinable()) signaller.join();
  ASSERT_TRUE(done) << done.error().Text();
  ASSERT_TRUE(asked) << "the close point was never reached";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ended - *asked);
  std::printf("[ close ] %s: %lld ms\n", c.name.c_str(), static_cast<long long>(took.count()));
  EXPECT_LT(took, kCloseBound);
  // Kept for the comparison at the end: a different key after the second run would mean that it
  // had not gone on with the stored one.
  const std::string key = b.DataKey();
  ASSERT_FALSE(key.empty());
  // The lock was let go and the store opens again with what was kept.
  auto folder = b.Folder();
  // The claim is a temporary and ends with this statement; kept in a variable, it would hold the
  // lock against the run below.
  ASSERT_TRUE(instance::Claim(folder.string())) << "the lock was not released";

  b.Headless([&](platform::Headless& w) {
    auto shown = status(w);
    EXPECT_EQ(shown["data_reset"], false) << shown;
    if (c.after) c.after(b, w);
  });
  EXPECT_EQ(b.DataKey(), key);
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Gtk, RunGuiClose, ::testing::ValuesIn(kGuiClosePoints),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velkora::shell
