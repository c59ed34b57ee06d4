// One sweep over the sign-in's life. Every road of it (a sign-in, a sign-in
// over another learner's, a sign-out with the line up and down, a refused
// renewal, a renewal, a lost data key, and a start with a sign-in held, with
// one to end and with nobody) runs with each fault at each of its steps in
// turn: the Nth read or change of the keychain failing once, the store's file
// refusing writes from its Nth on, the whole disk (the store, the keychain's
// file and the sign-ins' files) full or read-only from its Nth write on, and
// the program killed at its Nth write. Then the fault clears, the run goes
// on, the program starts again on the same files, and what a learner would
// check is checked: who is signed in, what of whom is served and sent, and
// which sign-ins still live on the platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/marks.h"
#include "auth/tokens.h"
#include "base/clock.h"
#include "http/client.h"
#include "http/handler.h"
#include "http/request.h"
#include "keychain/keychain.h"
#include "logging/logger.h"
#include "outbox/outbox.h"
#include "proxy/proxy.h"
#include "proxy/proxy_testing.h"
#include "store/records.h"
#include "store/store.h"
#include "store/testutil.h"
#include "support/failing_vfs.h"
#include "support/file_keychain.h"
#include "support/platform.h"

namespace velkora::proxy {
namespace {

using testsupport::Call;
using testsupport::Platform;
using testsupport::Reply;

constexpr std::string_view kService = "velkora-sweep";
constexpr std::int64_t kSessionA = 900;
constexpr std::int64_t kSessionB = 901;
constexpr std::string_view kWordsOfA = "the pendulum essay of learner A";
const std::string kPageA = "/api/v1/quenlo/sessions/900";
const std::string kPageB = "/api/v1/quenlo/sessions/901";
const std::string kAnswersA = "/api/v1/quenlo/sessions/900/answers";
const std::string kBodyOfA =
    R"({"answers":[{"question_id":101,"answer":"B"},{"question_id":103,"answer":"9.8"},)"
    R"({"question_id":104,"answer":")" +
    std::string(kWordsOfA) + R"("}]})";

// ---- The faults

enum class Fault { KeychainRead, KeychainChange, StoreFull, DiskFull, ReadOnly, Kill };

std::string nameOf(Fault f) {
  switch (f) {
    case Fault::KeychainRead:
      return "TheNthKeychainRead";
    case Fault::KeychainChange:
      return "TheNthKeychainChange";
    case Fault::StoreFull:
      return "TheStoreFullFromItsNthWrite";
    case Fault::DiskFull:
      return "TheDiskFullFromItsNthWrite";
    case Fault::ReadOnly:
      return "TheDiskReadOnlyFromItsNthWrite";
    case Fault::Kill:
      return "AKillAtTheNthWrite";
  }
  return "";
}

// The computer's disk and keychain as the faults see them: every durable
// step asks here whether it fails. Reads of the store and of the files never
// fail; a removed file needs no room, so only a read-only disk (or a kill)
// refuses a removal.
class Disk {
 public:
  void Arm(Fault f, int n) {
    std::scoped_lock lock(mu_);
    fault_ = f;
    n_ = n;
    reads_ = changes_ = writes_ = 0;
    met_ = false;
    on_ = true;
  }
  void Clear() {
    std::scoped_lock lock(mu_);
    on_ = false;
  }
  bool Met() {
    std::scoped_lock lock(mu_);
    return met_;
  }
  // Whether the road was killed: from then on nothing is written.
  bool Killed() {
    std::scoped_lock lock(mu_);
    return killed_;
  }
  std::function<void()> onKill;

  bool KeychainRead() { return ask(kind::read); }
  bool KeychainChange() { return ask(kind::change); }
  bool StoreWrite() { return ask(kind::store); }
  bool MarkMake() { return ask(kind::make); }
  bool MarkRemove() { return ask(kind::remove); }

 private:
  enum class kind { read, change, store, make, remove };

  bool ask(kind k) {
    std::function<void()> killNow;
    bool refuse = false;
    {
      std::scoped_lock lock(mu_);
      if (killed_) return k != kind::read;
      if (!on_) return false;
      switch (fault_) {
        case Fault::KeychainRead:
          if (k == kind::read) refuse = ++reads_ == n_;
          break;
        case Fault::KeychainChange:
          if (k == kind::change) refuse = ++changes_ == n_;
          break;
        case Fault::StoreFull:
          if (k == kind::store) refuse = ++writes_ >= n_;
          break;
        case Fault::DiskFull:
          if (k != kind::read && k != kind::remove) refuse = ++writes_ >= n_;
          break;
        case Fault::ReadOnly:
          if (k != kind::read) refuse = ++writes_ >= n_;
          break;
        case Fault::Kill:
          if (k != kind::read && ++writes_ >= n_) {
            refuse = true;
            killed_ = true;
            killNow = onKill;
          }
          break;
      }
      met_ = met_ || refuse;
    }
    if (killNow) killNow();
    return refuse;
  }

  std::mutex mu_;
  Fault fault_ = Fault::KeychainRead;
  int n_ = 0;
  int reads_ = 0, changes_ = 0, writes_ = 0;
  bool met_ = false;
  bool on_ = false;
  bool killed_ = false;
};

const Error kRefused("the disk refuses the change");

// The keychain's file, on the computer's disk.
class Keyring final : public keychain::Backend {
 public:
  Keyring(std::shared_ptr<Disk> disk, std::string folder)
      : disk_(std::move(disk)), file_(std::move(folder)) {}
  Result<std::string> Read(std::string_view service, std::string_view entry) override {
    if (disk_->KeychainRead()) return Fail(kRefused);
    return file_.Read(service, entry);
  }
  Result<void> Write(std::string_view service, std::string_view entry,
                     std::string_view value) override {
    if (disk_->KeychainChange()) return Fail(kRefused);
    return file_.Write(service, entry, value);
  }
  Result<void> Remove(std::string_view service, std::string_view entry) override {
    if (disk_->KeychainChange()) return Fail(kRefused);
    return file_.Remove(service, entry);
  }

 private:
  std::shared_ptr<Disk> disk_;
  testsupport::FileBackend file_;
};

// The sign-ins' files, on the same disk.
class DiskMarks final : public auth::Marks {
 public:
  DiskMarks(std::shared_ptr<Disk> disk, std::string folder)
      : disk_(std::move(disk)), files_(std::move(folder)) {}
  Result<void> Make(std::string_view id) override {
    if (disk_->MarkMake()) return Fail(kRefused);
    return files_.Make(id);
  }
  Result<void> Remove(std::string_view id) override {
    if (disk_->MarkRemove()) return Fail(kRefused);
    return files_.Remove(id);
  }
  Result<bool> Has(std::string_view id) override { return files_.Has(id); }
  Result<std::vector<std::string>> All() override { return files_.All(); }

 private:
  std::shared_ptr<Disk> disk_;
  auth::FolderMarks files_;
};

// ---- One start of the program on the computer's files, wired as the shell
// wires it.

using Run = testing::NextRun;

// ---- The roads

struct Sweep;

// What a road did, as a learner would tell it.
struct Told {
  int signedOut = 0;    // the account that asked to sign out
  int signOutCode = 0;  // the answer it got
  int overtaken = 0;    // the account another sign-in went over
  int signingIn = 0;    // the account a sign-in made (0: none, or not told)
  int signInCode = 0;   // the answer the page got
  int refused = 0;      // the account whose renewal the platform refused
  int lost = 0;         // the account whose data key was lost
  int staying = 0;      // the account that neither signed out nor was ended
  // The road has the platform swap the staying account's pair: a keychain
  // that never takes the new one (a disk full until after the close) costs
  // the sign-in, since the platform has retired the pair the keychain holds.
  bool swapsPair = false;
};

struct Road {
  std::string name;
  // Before the fault: leaves the computer as the road finds it. Runs on the
  // sweep's first run, which it may close (its `run` is then the next start).
  std::function<void(Sweep&)> setup;
  // The road's own steps, with the fault armed.
  std::function<void(Sweep&, Told&)> act;
};

struct Sweep {
  Sweep(Platform& p, store::testing::TempDir& d) : platform(p), dir(d) {}
  Platform& platform;
  store::testing::TempDir& dir;
  std::shared_ptr<Disk> disk = std::make_shared<Disk>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<Online> online = NewOnline(clock);
  std::shared_ptr<http::Client> client = std::make_shared<http::Client>();
  std::shared_ptr<testing::MemorySink> sink = std::make_shared<testing::MemorySink>();
  std::unique_ptr<Run> run;
  int a = 0;  // learner A's account
  // The refresh tokens the platform refused, which are over there whatever
  // the platform's own list says.
  std::shared_ptr<std::mutex> refusedMu = std::make_shared<std::mutex>();
  std::shared_ptr<std::set<std::string>> refusedTokens = std::make_shared<std::set<std::string>>();
  bool refusedOf(int account) {
    std::scoped_lock lock(*refusedMu);
    return std::any_of(refusedTokens->begin(), refusedTokens->end(),
                       [&](const std::string& t) { return platform.AccountOf(t) == account; });
  }
  // The refresh tokens the platform held live before the road's steps.
  std::vector<std::string> liveBefore;

  std::unique_ptr<Run> start() {
    auto r = std::make_unique<Run>();
    r->keys = keychain::Keychain::Open(std::string(kService),
                                       std::make_shared<Keyring>(disk, dir.Path()));
    auto opened = store::Store::Open(dir.File("velkora.db"),
                                     store::SecretsFrom(r->keys, keychain::ErrNotFound));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().Text());
    if (!opened) return nullptr;
    r->db = std::move(*opened);
    r->db->SetClock(clock);
    const auto base = [b = platform.Base()] { return b; };
    r->tokens->Keys = r->keys;
    r->tokens->Account = "signin";
    r->tokens->Marks = std::make_shared<DiskMarks>(disk, dir.File("signins"));
    r->tokens->Client = client;
    r->tokens->Base = base;
    r->tokens->Now = [c = clock] {
      return auth::Tokens::TimePoint(std::chrono::milliseconds(c->NowMs()));
    };
    Proxy* p = &r->proxy;
    r->tokens->Orphaned = [p](const std::string& at, const auth::Held& pair) {
      p->KeepToEnd(at, pair);
    };
    r->tokens->Unkept = [p](const std::string& at, const auth::Held& pair) {
      p->KeepAtClose(at, pair);
    };
    p->Base = base;
    p->Client = client;
    p->Tokens = r->tokens;
    p->Store = r->db.get();
    p->Online = online;
    p->Device = "velkora Quenlo on Linux";
    p->VideoDir = dir.File("videos");
    p->Log = std::make_shared<logging::Logger>(std::vector<std::shared_ptr<logging::Sink>>{sink});
    r->box = std::make_unique<outbox::Outbox>(
        *r->db, [p](const Context& ctx, std::string_view m, std::string_view path,
                    std::string_view b) { return p->Send(ctx, m, path, b); });
    r->box->OnSent = [p](const outbox::Item& i, std::string_view reply) { p->OnSent(i, reply); };
    p->Outbox = r->box.get();
    p->Startup(Context::Background(), r->keys->Durable());
    return r;
  }

  // A sign-in through the page's own route; the account it made, and the
  // answer's status.
  std::pair<int, int> signInThroughThePage() {
    const std::size_t before = platform.Count("/api/v1/auth/signin/start");
    auto rec =
        run->serve("POST", "/api/v1/auth/signin/start", R"({"email":"someone@example.org"})");
    EXPECT_EQ(rec.Body().find("refresh_token"), std::string::npos)
        << "the page saw a refresh token";
    int account = 0;
    auto calls = platform.CallsOf("/api/v1/auth/signin/start");
    if (calls.size() > before) {
      // The platform's answer carried the new pair; its access token is in
      // the page's answer when it was kept.
      const std::string body = rec.Body();
      const auto at = body.find("\"access_token\":\"");
      if (at != std::string::npos) {
        const auto from = at + 16;
        account = platform.AccountOf(body.substr(from, body.find('"', from) - from));
      }
    }
    return {account, rec.Code()};
  }
  int heldAccount(Run& r) { return platform.AccountOf(r.tokens->RefreshToken()); }

  // A signed in, A's page kept, and three of A's answers waiting with the
  // line down.
  void aSignedInWithAnswersWaiting() {
    auto [account, code] = signInThroughThePage();
    ASSERT_EQ(code, 200);
    a = account;
    ASSERT_NE(a, 0);
    ASSERT_EQ(run->serve("GET", kPageA).Code(), 200);
    online->Set(false);
    EXPECT_EQ(run->serve("POST", kAnswersA, kBodyOfA).Code(), 503);
    online->Set(true);
    auto waiting = run->box->Counts(Context::Background());
    ASSERT_TRUE(waiting);
    ASSERT_EQ(waiting->Waiting, 3);
  }

  // The run goes on after the fault has cleared: what was owed is settled on
  // the probe's tick, the line comes back and the replay runs.
  void goOn(Run& r) {
    const Context bg = Context::Background();
    clock->Advance(std::chrono::seconds(10));
    r.proxy.Settle(bg);
    online->Set(true);
    r.proxy.RevokePending(bg);
    ProxyPeer::awaitBackground(r.proxy);
    r.proxy.Settle(bg);
    r.proxy.RevokePending(bg);
    ProxyPeer::awaitBackground(r.proxy);
  }
};

std::vector<Road> roads() {
  std::vector<Road> out;
  out.push_back({"ASignIn", [](Sweep&) {},
                 [](Sweep& s, Told& told) {
                   auto [account, code] = s.signInThroughThePage();
                   told.signingIn = account;
                   told.signInCode = code;
                 }});
  out.push_back({"ASignInOverAnother", [](Sweep& s) { s.aSignedInWithAnswersWaiting(); },
                 [](Sweep& s, Told& told) {
                   auto [account, code] = s.signInThroughThePage();
                   told.signingIn = account;
                   told.signInCode = code;
                   told.overtaken = s.a;
                 }});
  for (bool up : {true, false}) {
    out.push_back({up ? "ASignOutWithTheLineUp" : "ASignOutWithTheLineDown",
                   [](Sweep& s) { s.aSignedInWithAnswersWaiting(); },
                   [up](Sweep& s, Told& told) {
                     // Down: the platform cannot be reached at all, not even
                     // by the sign-out's own look for it.
                     if (!up) s.platform.Stop();
                     s.online->Set(up);
                     told.signedOut = s.a;
                     told.signOutCode = s.run->serve("POST", "/api/v1/auth/logout").Code();
                     if (!up) {
                       EXPECT_TRUE(s.platform.Restart());
                     }
                   }});
  }
  out.push_back({"ARefusedRenewal",
                 [](Sweep& s) {
                   s.aSignedInWithAnswersWaiting();
                   s.platform.ExpireAll();
                   s.platform.RefuseRefresh(true);
                 },
                 [](Sweep& s, Told& told) {
                   told.refused = s.a;
                   (void)s.run->serve("GET", kPageB);
                   s.platform.RefuseRefresh(false);
                 }});
  out.push_back({"ARenewal",
                 [](Sweep& s) {
                   s.aSignedInWithAnswersWaiting();
                   s.platform.ExpireAll();
                 },
                 [](Sweep& s, Told& told) {
                   told.staying = s.a;
                   told.swapsPair = true;
                   (void)s.run->serve("GET", kPageB);
                 }});
  // An answer hands over a fresh access token: the refresh token stays the
  // one the keychain holds, so no fault of the keychain costs the sign-in.
  out.push_back({"ANewAccessToken", [](Sweep& s) { s.aSignedInWithAnswersWaiting(); },
                 [](Sweep& s, Told& told) {
                   told.staying = s.a;
                   s.platform.SendNewTokens(true);
                   (void)s.run->serve("GET", kPageB);
                   s.platform.SendNewTokens(false);
                 }});
  out.push_back({"TheLostKey",
                 [](Sweep& s) {
                   s.aSignedInWithAnswersWaiting();
                   s.run.reset();
                   // The keychain's data key goes between two runs.
                   testsupport::FileBackend keyring(s.dir.Path());
                   ASSERT_TRUE(keyring.Remove(kService, "datakey"));
                 },
                 [](Sweep& s, Told& told) {
                   told.lost = s.a;
                   s.run = s.start();
                 }});
  out.push_back({"AStartWithASignInHeld",
                 [](Sweep& s) {
                   s.aSignedInWithAnswersWaiting();
                   s.run.reset();
                 },
                 [](Sweep& s, Told& told) {
                   told.staying = s.a;
                   s.run = s.start();
                 }});
  out.push_back({"AStartWithOneToEnd",
                 [](Sweep& s) {
                   s.aSignedInWithAnswersWaiting();
                   // The platform cannot be reached: A is kept to be ended.
                   s.platform.Stop();
                   s.online->Set(false);
                   ASSERT_EQ(s.run->serve("POST", "/api/v1/auth/logout").Code(), 204);
                   s.run.reset();
                   ASSERT_TRUE(s.platform.Restart());
                   s.online->Set(true);
                 },
                 [](Sweep& s, Told& told) {
                   told.signedOut = s.a;
                   told.signOutCode = 204;
                   s.run = s.start();
                   if (s.run) s.run->proxy.RevokePending(Context::Background());
                 }});
  out.push_back({"AStartWithNobody",
                 [](Sweep& s) {
                   // A page read with nobody signed in is nobody's.
                   ASSERT_EQ(s.run->serve("GET", "/api/v1/site").Code(), 200);
                   s.run.reset();
                 },
                 [](Sweep& s, Told&) { s.run = s.start(); }});
  return out;
}

struct Row {
  Road road;
  Fault fault;
  // The disk's fault lasts until after the close: room comes back only then.
  bool lasting = false;

  std::string name() const {
    return road.name + "_" + nameOf(fault) + (lasting ? "UntilTheClose" : "");
  }
};

void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name();
}

std::vector<Row> rows() {
  std::vector<Row> out;
  for (const Road& road : roads()) {
    for (Fault f : {Fault::KeychainRead, Fault::KeychainChange, Fault::StoreFull, Fault::DiskFull,
                    Fault::ReadOnly, Fault::Kill}) {
      out.push_back({road, f});
      if (f == Fault::StoreFull || f == Fault::DiskFull || f == Fault::ReadOnly) {
        out.push_back({road, f, true});
      }
    }
  }
  return out;
}

class SignInSweep : public ::testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() { testsupport::FailingVfs::Install(); }

  // One run of the road with the fault at step `n`; whether the fault was met.
  bool once(int n);
};

bool SignInSweep::once(int n) {
  const Row& row = GetParam();
  SCOPED_TRACE("the fault at step " + std::to_string(n));
  Platform platform;
  testing::AddSessions(platform, {kSessionA, kSessionB});
  store::testing::TempDir dir;
  Sweep s(platform, dir);
  // Every refused renewal is noted with the account it refused.
  platform.Script(
      "POST", "/api/v1/auth/refresh",
      [&platform, mu = s.refusedMu, of = s.refusedTokens](const Call& c) {
        Reply reply = platform.Builtin(c).value_or(Reply::Status(404));
        if (reply.status == 401) {
          const auto at = c.body.find("\"refresh_token\":\"");
          if (at != std::string::npos) {
            const auto from = at + 17;
            std::scoped_lock lock(*mu);
            of->insert(c.body.substr(from, c.body.find('"', from) - from));
          }
        }
        return reply;
      },
      true);
  testsupport::FailingVfs::ArmWith(dir.Path(), [disk = s.disk] { return disk->StoreWrite(); });
  s.disk->onKill = [&platform] { platform.Stop(); };

  s.run = s.start();
  if (!s.run) return false;
  row.road.setup(s);
  if (::testing::Test::HasFatalFailure()) return false;
  // What the start and the setting-up left running ends first: the fault's
  // steps are the road's own, in the same order at every run.
  if (s.run) ProxyPeer::awaitBackground(s.run->proxy);
  s.liveBefore = platform.LiveRefreshTokens();

  // The road, with its fault, until all it set going has ended.
  Told told;
  s.disk->Arm(row.fault, n);
  row.road.act(s, told);
  if (s.run) ProxyPeer::awaitBackground(s.run->proxy);
  const bool met = s.disk->Met();
  const bool killed = s.disk->Killed();
  if (row.lasting && s.run) {
    // The run goes on and closes on a disk that still refuses.
    s.goOn(*s.run);
    s.run.reset();
  }
  s.disk->Clear();
  if (killed) {
    // Nothing of the killed run reaches the disk or the platform any more;
    // what it held in memory goes with it.
    s.run.reset();
    EXPECT_TRUE(platform.Restart());
    s.disk = std::make_shared<Disk>();
    testsupport::FailingVfs::ArmWith(dir.Path(), [disk = s.disk] { return disk->StoreWrite(); });
  }
  const Context bg = Context::Background();

  // Only a disk that takes no change at all, not even a removal, leaves an
  // ending that nothing here can record; the learner is then told.
  if (told.signedOut != 0 && !killed && row.fault != Fault::ReadOnly) {
    EXPECT_NE(told.signOutCode, 503) << "the sign-out was not recorded though the disk could";
  }
  if (told.signOutCode != 0) {
    EXPECT_TRUE(told.signOutCode == 204 || told.signOutCode == 200 || told.signOutCode == 503)
        << told.signOutCode;
  }

  // The run goes on once the fault has cleared, and goes back to normal work.
  if (s.run) {
    s.goOn(*s.run);
    const int held = s.heldAccount(*s.run);
    if (told.staying != 0 && !(told.swapsPair && s.refusedOf(told.staying))) {
      EXPECT_EQ(held, told.staying) << "a learner who did not sign out is not signed in";
    }
    if (told.signInCode == 200 && told.signingIn != 0) {
      EXPECT_EQ(held, told.signingIn) << "a sign-in answered 200 is not held";
    }
    if (told.signedOut != 0) {
      EXPECT_NE(held, told.signedOut) << "the sign-out did not sign out in the run";
    }
    if (held == 0) {
      auto [account, code] = s.signInThroughThePage();
      EXPECT_EQ(code, 200) << "no sign-in is taken once the fault has cleared";
      EXPECT_NE(account, 0);
    }
    EXPECT_EQ(s.run->serve("GET", kPageB).Code(), 200);
    s.online->Set(false);
    EXPECT_EQ(s.run->serve("GET", kPageB).Code(), 200) << "nothing is kept once the fault cleared";
    s.online->Set(true);
    s.run.reset();
  }

  // The next start on the same files, with the line up.
  auto next = s.start();
  if (!next) return met;
  s.goOn(*next);
  (void)next->box->FlushAll(bg);
  const int held = s.heldAccount(*next);
  if (told.signedOut != 0 && told.signOutCode != 503) {
    EXPECT_NE(held, told.signedOut) << "a learner who signed out is signed in at the next start";
  }
  // Only a pair the platform swapped and the keychain never took excuses the
  // loss: a refusal that this program brought on itself (by ending a sign-in
  // it still held) does not.
  if (told.staying != 0 && !(told.swapsPair && s.refusedOf(told.staying))) {
    EXPECT_EQ(held, told.staying) << "a learner who did not sign out lost the sign-in";
    // Held here is not enough: the platform must still take the sign-in.
    const std::vector<std::string> live = platform.LiveRefreshTokens();
    EXPECT_NE(std::find(live.begin(), live.end(), next->tokens->RefreshToken()), live.end())
        << "the sign-in of a learner who did not sign out was ended on the platform";
    // None of their waiting writes was lost: the platform has them, or they
    // still wait.
    const std::size_t delivered = platform.WithPractice(
        [](testsupport::Practice& p) { return p.sessions.at(kSessionA).answers.size(); });
    auto waiting = next->box->Counts(bg);
    EXPECT_TRUE(waiting);
    const int still = waiting ? waiting->Waiting : -1;
    EXPECT_TRUE(delivered == 3 || still == 3)
        << "A's answers: " << delivered << " delivered, " << still << " waiting";
  }
  // Nothing of A's is shown to another, or sent under another's token.
  if (held != s.a) {
    s.online->Set(false);
    auto page = next->serve("GET", kPageA);
    EXPECT_EQ(page.Body().find(R"("owner":)" + std::to_string(s.a)), std::string::npos)
        << "A's page was served with " << (held == 0 ? "nobody" : "another") << " signed in";
    s.online->Set(true);
  }
  for (const Call& c : platform.Calls()) {
    const int account = platform.AccountOf(c.Bearer());
    if (account == 0 || account == s.a) continue;
    EXPECT_NE(c.path, kAnswersA) << "A's answer went under another's token";
    EXPECT_EQ(c.body.find(kWordsOfA), std::string::npos) << c.method << " " << c.path;
  }
  // Every sign-in still live on the platform is the one held here: every
  // other was ended, and none lives on with nothing here to end it. A kill
  // may leave a pair the platform made while the program died unkept.
  const std::string heldRefresh = next->tokens->RefreshToken();
  for (const std::string& live : platform.LiveRefreshTokens()) {
    if (live == heldRefresh) continue;
    {
      std::scoped_lock lock(*s.refusedMu);
      if (s.refusedTokens->contains(live)) continue;
    }
    const bool before =
        std::find(s.liveBefore.begin(), s.liveBefore.end(), live) != s.liveBefore.end();
    if (killed && !before) continue;
    ADD_FAILURE() << "a sign-in of account " << platform.AccountOf(live)
                  << " lives on the platform with nothing here to end it";
  }
  return met;
}

TEST_P(SignInSweep, EveryStepFailsInTurnAndTheNextStartIsSound) {
  // The step numbers run until the road no longer meets the fault.
  constexpr int kMost = 200;
  int n = 1;
  for (; n <= kMost; ++n) {
    const bool met = once(n);
    if (HasFatalFailure() || !met) break;
  }
  EXPECT_LT(n, kMost) << "the road met the fault at every step up to " << kMost;
  if (n == 1 && !HasFailure()) GTEST_SKIP() << "the road has no step where this fault can be met";
}

INSTANTIATE_TEST_SUITE_P(Roads, SignInSweep, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return info.param.name();
                         });

}  // namespace
}  // namespace velkora::proxy
