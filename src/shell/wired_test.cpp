// The objects of one run wired as run wires them, over a real store, the fake
// keychain, the real outbox and proxy and the loopback platform as the API,
// with a fake started window: the window's tasks, the line watcher and a
// close while the tasks are busy.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "auth/tokens.h"
#include "auth/tokens_testing.h"
#include "base/clock.h"
#include "config/build.h"
#include "http/client.h"
#include "http/request.h"
#include "json/json.h"
#include "keychain/fake_backend.h"
#include "keychain/keychain.h"
#include "outbox/outbox.h"
#include "platform/testing.h"
#include "platform/window.h"
#include "proxy/online.h"
#include "proxy/proxy_testing.h"
#include "shell/shell_testing.h"
#include "shell/wiring.h"
#include "store/secrets.h"
#include "store/store.h"
#include "support/hanging_keychain.h"
#include "support/platform.h"
#include "support/raw_peer.h"

namespace velkora::shell {
namespace {

using namespace std::chrono_literals;
using testsupport::Call;
using testsupport::Reply;

// A failure bound only: every wait below ends as soon as what it waits for
// happens, and a test that reaches the bound has failed.
constexpr auto kBound = 30s;

// Counts what happened and lets a test wait for a number of them.
class Events {
 public:
  void Note() {
    {
      std::scoped_lock lock(mu_);
      n_++;
    }
    cv_.notify_all();
  }
  bool AwaitAtLeast(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return n_ >= n; });
  }
  int Count() {
    std::scoped_lock lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// No wait of these tests ends by time: each lasts until its context ends.
bool untilDone(const Context& ctx, std::chrono::milliseconds) {
  (void)ctx.Sleep(std::chrono::hours(24));
  return false;
}

constexpr std::string_view kNotes = "/api/v1/desk/notes";

class Wired : public ::testing::Test {
 protected:
  testsupport::Platform api;
  platform::testing::TempDir dir;
  std::shared_ptr<testing::FakeWindow> window = std::make_shared<testing::FakeWindow>();
  Context ctx = platform::WindowContext(window);
  std::shared_ptr<proxy::testing::MemorySink> sink = std::make_shared<proxy::testing::MemorySink>();
  // The store's clock stands still, so a back-off never runs out by itself.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Events sent;         // outbox items delivered
  Events readyWaits;   // the watchdog began its wait
  std::mutex linesMu;  // what the line watcher heard
  std::vector<bool> lines;
  Events lineChanges;
  // Ticks the probe may take at once before it waits for the close.
  std::atomic<int> probeTicks{0};
  // The keychain, whose calls answer at once until a test makes them hang.
  std::shared_ptr<testsupport::HangingKeychain> keyring =
      std::make_shared<testsupport::HangingKeychain>(std::make_shared<keychain::FakeBackend>());
  Wiring w;

  void SetUp() override {
    auto build = config::Load();
    ASSERT_TRUE(build);
    auto base = config::httpsURL("api", api.Base() + "/");
    ASSERT_TRUE(base) << base.error().Text();
    build->API = *base;
    w.Build = *build;
    w.Names = w.Build.Names();
    w.InstallID = config::installID(w.Names, "");
    w.DataDir = dir.Path();
    w.Log = std::make_shared<logging::Logger>(std::vector<std::shared_ptr<logging::Sink>>{sink});
    w.Keys = keychain::Keychain::Open(w.InstallID, keyring);
    auto st = store::Store::Open((std::filesystem::path(dir.Path()) / "velkora.db").string(),
                                 store::SecretsFrom(w.Keys, keychain::ErrNotFound));
    ASSERT_TRUE(st) << st.error().Text();
    w.Store = std::move(*st);
    w.Store->SetClock(clock);
    w.Client = std::make_shared<const http::Client>(http::ClientOptions{});
    w.Base = w.MakeBase();
    w.Online = proxy::NewOnline();
    w.BuiltIn = std::make_shared<testing::Tagged>();
    w.BuiltInVersion = "1.0.0";
    w.WebClient->store(w.BuiltIn);
    w.Wait = [this](const Context& c, std::chrono::milliseconds d) {
      if (d == kReadyWait) readyWaits.Note();
      return untilDone(c, d);
    };
    w.ProxyOnSent = [this](const outbox::Item& item, std::string_view reply) {
      w.Proxy->OnSent(item, reply);
      sent.Note();
    };
    auto wired = w.Wire();
    ASSERT_TRUE(wired) << wired.error().Text();
    proxy::ProxyPeer::setProbeWait(*w.Proxy, [this](const Context& c, std::chrono::milliseconds d) {
      if (probeTicks.fetch_sub(1) > 0) return !c.Done();
      return untilDone(c, d);
    });
    w.ProxyStartup(Context::Background(), w.Keys->Durable());
    w.Watch();
    w.Online->Watch([this](bool up) {
      {
        std::scoped_lock lock(linesMu);
        lines.push_back(up);
      }
      lineChanges.Note();
    });
  }

  void TearDown() override {
    w.Stop();
    (void)w.Store->Close();
  }

  // Queues one note for the platform, written by a learner signed in here:
  // nothing waits for nobody.
  void queue(std::string_view body) {
    if (!w.Tokens->SignedIn()) {
      const auto pair = api.SignIn();
      ASSERT_TRUE(w.Tokens->Set(pair.access, pair.refresh));
    }
    auto put = w.Outbox->Put(Context::Background(), "note", "POST", kNotes, body, "note:1", false);
    ASSERT_TRUE(put) << put.error().Text();
  }

  std::vector<outbox::Item> waiting() {
    auto items = w.Outbox->Waiting(Context::Background(), kNotes);
    EXPECT_TRUE(items) << items.error().Text();
    return items ? *items : std::vector<outbox::Item>{};
  }

  void scriptNotes() {
    api.Script(
        "POST", std::string(kNotes), [](const Call&) { return Reply::JSON(200, "{}"); }, true);
  }
};

TEST_F(Wired, TheWindowStartsTheSenderAndAQueuedItemReachesThePlatform) {
  scriptNotes();
  queue(R"({"text":"hello"})");
  // Nothing sends before the window is up.
  EXPECT_EQ(api.Count(kNotes), 0u);
  w.WindowStarted(ctx);
  ASSERT_TRUE(sent.AwaitAtLeast(1));
  auto calls = api.CallsOf(kNotes);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].body, R"({"text":"hello"})");
  // The platform's answer is recorded before the row goes: a pass of our own
  // waits for the sender's to end, and then finds nothing left to send.
  EXPECT_EQ(w.Outbox->Flush(Context::Background()), 0);
  EXPECT_TRUE(waiting().empty());
}

TEST_F(Wired, ALineDownClosesTheIdleConnections) {
  Events closed;
  testsupport::RawPeer peer([&](testsupport::RawPeer::Conn& c) {
    while (!c.ReadRequest().empty()) {
      if (!c.Send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                  "Content-Length: 2\r\n\r\n{}")) {
        break;
      }
    }
    // The client closed its side (or the peer is going away).
    closed.Note();
  });
  auto get = [&] {
    auto resp = w.Client->Get(Context::Background(), peer.URL("/x"));
    ASSERT_TRUE(resp) << resp.error().Text();
    auto body = resp->ReadAll(1024);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "{}");
  };
  // Two calls share one connection, which then sits idle.
  get();
  get();
  EXPECT_EQ(peer.Accepted(), 1);
  EXPECT_EQ(closed.Count(), 0);

  w.Online->Set(false);
  ASSERT_TRUE(closed.AwaitAtLeast(1));
  // The next call opens a fresh connection.
  get();
  EXPECT_EQ(peer.Accepted(), 2);
}

TEST_F(Wired, ALineUpSendsAnItemThatWaitedForTheLineAtOnce) {
  scriptNotes();
  api.Stop();
  queue(R"({"text":"later"})");
  w.WindowStarted(ctx);
  // The sender finds the platform out of reach and the line goes down.
  ASSERT_TRUE(lineChanges.AwaitAtLeast(1));
  {
    std::scoped_lock lock(linesMu);
    EXPECT_EQ(lines, std::vector<bool>{false});
  }
  auto items = waiting();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].LastError, "offline");
  EXPECT_EQ(items[0].Attempts, 1);

  ASSERT_TRUE(api.Restart());
  // Reachable again, but the item waits out its back-off on the store's
  // clock, which stands still: a pass now sends nothing.
  EXPECT_EQ(w.Outbox->Flush(Context::Background()), 0);
  EXPECT_EQ(api.Count(kNotes), 0u);

  w.Online->Set(true);
  ASSERT_TRUE(sent.AwaitAtLeast(1));
  auto calls = api.CallsOf(kNotes);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, R"({"text":"later"})");
  // The platform's answer is recorded before the row goes: a pass of our own
  // waits for the sender's to end, and then finds nothing left to send.
  EXPECT_EQ(w.Outbox->Flush(Context::Background()), 0);
  EXPECT_TRUE(waiting().empty());
}

// A close while the sender waits for the platform's answer, the probe for
// the platform's site document and the watchdog for the ready call: all three
// end, nothing is lost and nothing is done twice (the sanitizer build checks
// that no task touches what the close let go).
TEST_F(Wired, ACloseWhileTheSenderProbeAndWatchdogRunEndsThemAll) {
  scriptNotes();
  auto notes = api.Hold(std::string(kNotes));
  auto site = api.Hold("/api/v1/site");
  w.Update.RunningVersion = [] { return std::string("2.0.0"); };
  w.WebClient->store(std::make_shared<testing::Tagged>());
  probeTicks = 1;
  w.Online->Set(false);  // so that the probe's tick asks the platform
  queue(R"({"text":"held"})");

  w.WindowStarted(ctx);
  ASSERT_TRUE(notes->AwaitWaiting(1));
  ASSERT_TRUE(site->AwaitWaiting(1));
  ASSERT_TRUE(readyWaits.AwaitAtLeast(1));

  w.Stop();
  // The item was not delivered, and a send cut short by the close is no
  // failed try: it waits as it did.
  EXPECT_EQ(sent.Count(), 0);
  auto items = waiting();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Attempts, 0);
  EXPECT_EQ(items[0].LastError, "");
  // The watchdog's wait ended with the close, not with its minute.
  EXPECT_EQ(window->reloads, 0);
  EXPECT_FALSE(sink->Has("back to the built-in"));
  // The probe's cut-short check did not bring the line up.
  EXPECT_FALSE(w.Online->Is());

  // The store closes after the tasks, and a late call on it fails cleanly.
  ASSERT_TRUE(w.Store->Close());
  EXPECT_FALSE(w.Outbox->Counts(Context::Background()));
}

// A sign-in from this computer names it as what it is.
// A run whose keychain lives in memory reads nobody signed in only while the
// store keeps nothing of a person: the tokens ask the store itself.
TEST_F(Wired, TheTokensAskTheStoreWhetherAnythingOfAPersonIsKept) {
  ASSERT_TRUE(w.Tokens->HoldsAPersonsThings);
  auto none = w.Tokens->HoldsAPersonsThings();
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);
  queue(R"({"text":"waiting"})");
  auto some = w.Tokens->HoldsAPersonsThings();
  ASSERT_TRUE(some) << some.error().Text();
  EXPECT_TRUE(*some) << "a write waiting in the outbox is nobody's";
}

TEST_F(Wired, ASignInNamesThisComputersSystem) {
  api.Script(
      "POST", "/api/v1/auth/signin/start", [](const Call&) { return Reply::JSON(200, "{}"); },
      true);
  auto r = http::NewRequest("POST", "/api/v1/auth/signin/start", R"({"email":"a@b.example"})");
  ASSERT_TRUE(r);
  r->host = "app.velkora";
  r->header.Set("Content-Type", "application/json");
  http::Recorder rec;
  w.Proxy->ServeHTTP(rec, *r);
  EXPECT_EQ(rec.Code(), 200) << rec.Body();
  auto calls = api.CallsOf("/api/v1/auth/signin/start");
  ASSERT_EQ(calls.size(), 1u);
  auto body = json::Parse(calls[0].body);
  ASSERT_TRUE(body) << calls[0].body;
  EXPECT_EQ((*body)["device"], w.Names.Title + " on Linux") << calls[0].body;
}

// A page's answer hands over a fresh access token just as the keyring stops
// answering (an unlock prompt, a Secret Service silent on the bus): the
// request that keeps it waits for the keychain, and nothing else does. The
// window's close, in its own order (the window's closing, then its wait for
// the requests, then Stop), ends whatever the keychain does.
TEST_F(Wired, TheWindowsCloseEndsWhileARequestWaitsForAKeychainThatHangs) {
  const auto pair = api.SignIn();
  ASSERT_TRUE(w.Tokens->Set(pair.access, pair.refresh));
  api.Script("GET", "/api/v1/things", [](const Call&) { return Reply::JSON(200, "{}"); });
  api.SendNewTokens(true);
  // Only the close ends the keychain's wait here.
  w.Keys->SetBound(std::chrono::hours(1));
  keyring->Hang(testsupport::HangingKeychain::Op::Change, "signin");
  std::promise<int> answered;
  auto page = answered.get_future();
  std::jthread request([&] {
    auto r = http::NewRequest("GET", "/api/v1/things", "");
    if (!r) return answered.set_value(-1);
    r->host = "app.velkora";
    http::Recorder rec;
    w.Proxy->ServeHTTP(rec, *r);
    answered.set_value(rec.Code());
  });
  ASSERT_TRUE(keyring->AwaitHung(1, kBound));
  // Another page asks who is signed in meanwhile.
  auto other = std::async(std::launch::async, [&] { return w.Tokens->SignedIn(); });
  const bool otherAnswered = other.wait_for(kBound) == std::future_status::ready;
  EXPECT_TRUE(otherAnswered) << "another request waited for the keychain";

  w.WindowClosing();
  // The window waits for its requests.
  const bool ended = page.wait_for(kBound) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the window's close waited for the keychain";
  keyring->LetGo();
  request.join();
  if (ended) {
    EXPECT_EQ(page.get(), 200) << "the page's own answer";
  }
  if (otherAnswered) {
    EXPECT_TRUE(other.get());
  }
}

// A renewal on its way when the window closes, in the close's own order (the
// window's closing, then Stop): the platform has already swapped the pair,
// so the answer it holds is the only live pair there is. Answered within the
// tokens' grace, the new pair is kept for the next start; never answered, the
// close still ends once the grace has passed, and the pair held before stays.
struct CloseCase {
  std::string name;
  bool answers;
  std::chrono::milliseconds grace;  // absent: the wiring's own
};

void PrintTo(const CloseCase& c, std::ostream* os) {
  *os << c.name;
}

class WiredClose : public Wired, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(WiredClose, ARenewalOnItsWayAtTheCloseKeepsThePairItBrings) {
  const CloseCase& c = GetParam();
  if (c.grace.count() > 0) w.Tokens->CloseGrace = c.grace;
  const auto pair = api.SignIn();
  ASSERT_TRUE(w.Tokens->Set(pair.access, pair.refresh));
  auto gate = api.HoldAnswer("/api/v1/auth/refresh");
  auth::Renewed r;
  std::jthread renewing([&] { r = w.Tokens->Renew(Context::Background()); });
  ASSERT_TRUE(gate->AwaitWaiting(1));

  w.WindowClosing();
  std::jthread closing([&] { w.Stop(); });
  // The close waits for the renewal beside its own asker.
  ASSERT_TRUE(auth::TokensPeer::AwaitWaiters(*w.Tokens, 2)) << "the window's close cut the call";
  if (c.answers) api.Release("/api/v1/auth/refresh");
  closing.join();
  if (!c.answers) {
    EXPECT_EQ(gate->Waiting(), 1u) << "the close waited for the platform's answer";
    api.Release("/api/v1/auth/refresh");
  }
  renewing.join();

  // The next start, over the same keyring: a process of its own, with a
  // keychain of its own (the close cut this run's calls to half its grace).
  auth::Tokens next;
  next.Keys = keychain::Keychain::Open(w.InstallID, keyring);
  next.Account = "signin";
  next.Client = w.Client;
  next.Base = [this] { return api.Base(); };
  if (!c.answers) {
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err->Is(auth::ErrOffline)) << r.err->Text();
    EXPECT_EQ(next.Access(), pair.access);
    EXPECT_EQ(next.RefreshToken(), pair.refresh);
    return;
  }
  ASSERT_FALSE(r.err) << r.err->Text();
  EXPECT_EQ(next.Access(), r.access);
  EXPECT_NE(next.RefreshToken(), pair.refresh);
  EXPECT_EQ(api.AccountOf(next.RefreshToken()), pair.account);
  const auth::Renewed again = next.Renew(Context::Background());
  ASSERT_FALSE(again.err) << "the next start's renewal: " << again.err->Text();
  EXPECT_EQ(api.AccountOf(again.access), pair.account);
}

INSTANTIATE_TEST_SUITE_P(Close, WiredClose,
                         ::testing::Values(CloseCase{"Answered", true, {}},
                                           CloseCase{"NeverAnswered", false, 100ms}),
                         [](const ::testing::TestParamInfo<CloseCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace velkora::shell
