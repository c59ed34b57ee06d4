// One sweep over the sign-in's life. Every road of it (a sign-in, a sign-in
// over another learner's, a sign-out with the line up and down, one with the
// line down until the close, one with the line down on a run whose keychain
// never answers, a refused renewal, a renewal, a new access token, a lost data key, a start with a
// sign-in held, with one to end and with nobody, the first start after an
// update, a replay while an ending is kept, a replay that finds the sign-in
// held listed to end, and, in the school edition, choosing another school and
// forgetting the school with a sign-in held)
// runs with each fault at each of its steps in turn: the Nth read or change
// of the keychain failing once, the Nth keychain call hanging (until its
// caller gave up, or past the close) and then failing or going through late,
// the store's file refusing writes from its Nth on, the whole disk (the
// store, the keychain's file and the sign-ins' files) full or read-only from
// its Nth write on, and the program killed at its Nth write; some rows meet
// two faults in one run, and some a page's request on its way while the step
// runs. Right after the step, what a learner would see is checked, and so are
// the invariants that hold after every step; then the fault clears, the run
// goes on and back to normal work, closes within its bound, the program
// starts again on the same files, and the same is checked once more: who is
// signed in, what of whom is served and sent, where each token went, what the
// log says, and which sign-ins still live on the platform.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/marks.h"
#include "auth/signin_machine.h"
#include "auth/tokens.h"
#include "base/clock.h"
#include "http/client.h"
#include "http/handler.h"
#include "http/request.h"
#include "http/uri.h"
#include "keychain/keychain.h"
#include "logging/logger.h"
#include "outbox/outbox.h"
#include "proxy/local.h"
#include "proxy/proxy.h"
#include "proxy/proxy_testing.h"
#include "proxy/school.h"
#include "store/records.h"
#include "store/store.h"
#include "store/testutil.h"
#include "support/failing_vfs.h"
#include "support/file_keychain.h"
#include "support/platform.h"

namespace velkora::proxy {
namespace {

using namespace std::chrono_literals;
using testsupport::Call;
using testsupport::Platform;
using testsupport::Reply;
using SteadyClock = std::chrono::steady_clock;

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

// The school edition's hosts, all on the loopback platform's port.
const std::string kFinderHost = "schools.velkora.test";
const std::string kKingsHost = "kings.velkora.test";
const std::string kQueensHost = "queens.velkora.test";

// The tokens' close grace in the sweep: the program's close ends within
// twice that whatever the keychain does.
constexpr auto kCloseGrace = 250ms;
// What a request of the page may take at most (its context's deadline), and
// what the close may take: the program's promise.
constexpr auto kRequestDeadline = 3s;
constexpr auto kCloseBound = 2 * kCloseGrace;
// What one keychain call waits at most while a row's keychain call hangs,
// from the step on until the fault clears: well under a request's deadline,
// so that a hang costs the sweep little time. Every other run and step keeps
// the product's bound: the keychain's file is synced at every write, which
// takes more than a second now and then on a loaded machine, and a shorter
// bound would give rows faults of their own.
constexpr auto kHangBound = 300ms;
// Bounds of failure only, for a loaded machine: a step or a close that
// takes longer than its bound by this much failed its bound.
constexpr auto kSlack = 2s;
// A step that has not ended by then waits on something for ever.
constexpr auto kStepGivenUp = 20s;

// ---- The faults

enum class Fault {
  None,
  KeychainRead,
  KeychainChange,
  KeychainHang,
  KeychainLate,
  StoreFull,
  DiskFull,
  ReadOnly,
  Kill
};

std::string nameOf(Fault f) {
  switch (f) {
    case Fault::None:
      return "NoFault";
    case Fault::KeychainRead:
      return "TheNthKeychainRead";
    case Fault::KeychainChange:
      return "TheNthKeychainChange";
    case Fault::KeychainHang:
      return "TheNthKeychainCallHanging";
    case Fault::KeychainLate:
      return "TheNthKeychainCallAnsweringLate";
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

bool hangs(Fault f) {
  return f == Fault::KeychainHang || f == Fault::KeychainLate;
}

// What a durable step meets.
enum class Verdict { pass, refuse };

// The computer's disk and keychain as the faults see them: every durable
// step asks here whether it fails. Reads of the store and of the files never
// fail; a removed file needs no room, so only a read-only disk (or a kill)
// refuses a removal. A keychain call that hangs waits here until Release,
// and then fails (a hang) or goes through (a late answer).
class Disk {
 public:
  ~Disk() { Release(); }
  // The first fault is the row's own, met at its step `n`; a second one
  // counts its steps on its own.
  void Arm(Fault f, int n, std::optional<std::pair<Fault, int>> second = std::nullopt) {
    std::scoped_lock lock(mu_);
    armed_.clear();
    armed_.push_back({f, n});
    if (second) armed_.push_back({second->first, second->second});
    on_ = true;
    released_ = false;
  }
  void Clear() {
    std::scoped_lock lock(mu_);
    on_ = false;
  }
  // A keychain that never answers: every call is refused, and none is a
  // step of the road.
  void Away(bool away) {
    std::scoped_lock lock(mu_);
    away_ = away;
  }
  // The checks' own steps are no steps of the road.
  void Pause(bool paused) {
    std::scoped_lock lock(mu_);
    paused_ = paused;
  }
  bool Met() {
    std::scoped_lock lock(mu_);
    return !armed_.empty() && armed_[0].met;
  }
  bool Killed() {
    std::scoped_lock lock(mu_);
    return killed_;
  }
  // Lets every keychain call that hangs answer, now and from now on.
  void Release() {
    {
      std::scoped_lock lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Until no keychain call hangs here any more.
  void AwaitUnhung() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return hanging_ == 0; });
  }
  int Hanging() {
    std::scoped_lock lock(mu_);
    return hanging_;
  }
  std::function<void()> onKill;

  Verdict KeychainRead() { return ask(kind::read); }
  Verdict KeychainChange() { return ask(kind::change); }
  Verdict StoreWrite() { return ask(kind::store); }
  Verdict MarkMake() { return ask(kind::make); }
  Verdict MarkRemove() { return ask(kind::remove); }

 private:
  enum class kind { read, change, store, make, remove };
  struct armed {
    Fault fault;
    int n;
    int reads = 0, changes = 0, calls = 0, writes = 0;
    bool met = false;
  };

  Verdict ask(kind k) {
    std::function<void()> killNow;
    bool refuse = false;
    std::optional<Fault> hang;
    {
      std::scoped_lock lock(mu_);
      if (killed_) return k != kind::read ? Verdict::refuse : Verdict::pass;
      const bool keychain = k == kind::read || k == kind::change;
      if (away_ && keychain) return Verdict::refuse;
      if (!on_) return Verdict::pass;
      if (paused_) {
        // A disk that is full stays full; no step is counted.
        for (const armed& a : armed_) {
          if (!a.met) continue;
          if ((a.fault == Fault::StoreFull && k == kind::store) ||
              (a.fault == Fault::DiskFull && k != kind::read && k != kind::remove) ||
              (a.fault == Fault::ReadOnly && k != kind::read)) {
            return Verdict::refuse;
          }
        }
        return Verdict::pass;
      }
      for (armed& a : armed_) {
        bool hit = false;
        switch (a.fault) {
          case Fault::None:
            break;
          case Fault::KeychainRead:
            if (k == kind::read) hit = ++a.reads == a.n;
            break;
          case Fault::KeychainChange:
            if (k == kind::change) hit = ++a.changes == a.n;
            break;
          case Fault::KeychainHang:
          case Fault::KeychainLate:
            if (keychain && ++a.calls == a.n) {
              hit = true;
              hang = a.fault;
            }
            break;
          case Fault::StoreFull:
            if (k == kind::store) hit = ++a.writes >= a.n;
            break;
          case Fault::DiskFull:
            if (k != kind::read && k != kind::remove) hit = ++a.writes >= a.n;
            break;
          case Fault::ReadOnly:
            if (k != kind::read) hit = ++a.writes >= a.n;
            break;
          case Fault::Kill:
            if (k != kind::read && ++a.writes >= a.n) {
              hit = true;
              killed_ = true;
              killNow = onKill;
            }
            break;
        }
        a.met = a.met || hit;
        if (hit && !hangs(a.fault)) refuse = true;
      }
      if (killed_) refuse = true;
      if (hang && !refuse) ++hanging_;
    }
    if (killNow) killNow();
    if (refuse) return Verdict::refuse;
    if (hang) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
      --hanging_;
      cv_.notify_all();
      return *hang == Fault::KeychainHang ? Verdict::refuse : Verdict::pass;
    }
    return Verdict::pass;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<armed> armed_;
  bool on_ = false;
  bool away_ = false;
  bool paused_ = false;
  bool killed_ = false;
  bool released_ = true;
  int hanging_ = 0;
};

const Error kRefused("the disk refuses the change");

// The keychain's file, on the computer's disk.
class Keyring final : public keychain::Backend {
 public:
  Keyring(std::shared_ptr<Disk> disk, std::string folder)
      : disk_(std::move(disk)), file_(std::move(folder)) {}
  Result<std::string> Read(std::string_view service, std::string_view entry) override {
    if (disk_->KeychainRead() == Verdict::refuse) return Fail(kRefused);
    return file_.Read(service, entry);
  }
  Result<void> Write(std::string_view service, std::string_view entry,
                     std::string_view value) override {
    if (disk_->KeychainChange() == Verdict::refuse) return Fail(kRefused);
    return file_.Write(service, entry, value);
  }
  Result<void> Remove(std::string_view service, std::string_view entry) override {
    if (disk_->KeychainChange() == Verdict::refuse) return Fail(kRefused);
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
    if (disk_->MarkMake() == Verdict::refuse) return Fail(kRefused);
    return files_.Make(id);
  }
  Result<void> Remove(std::string_view id) override {
    if (disk_->MarkRemove() == Verdict::refuse) return Fail(kRefused);
    return files_.Remove(id);
  }
  Result<bool> Has(std::string_view id) override { return files_.Has(id); }
  Result<std::vector<std::string>> All() override { return files_.All(); }

 private:
  std::shared_ptr<Disk> disk_;
  auth::FolderMarks files_;
};

// An earlier version's note of a sign-in to end names it by this digest.
std::string digestOf(std::string_view refresh) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(refresh.data(), refresh.size(), d.data(), &len, EVP_sha256(), nullptr), 1);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 0xf];
  }
  return out;
}

// The account a page's answer was made for ("owner"); 0 when none.
int ownerOf(std::string_view body) {
  constexpr std::string_view key = R"("owner":)";
  const auto at = body.find(key);
  if (at == std::string_view::npos) return 0;
  return std::atoi(std::string(body.substr(at + key.size(), 12)).c_str());
}

// ---- One start of the program on the computer's files, wired as the shell
// wires it.

using Run = testing::NextRun;

// ---- The roads

struct Sweep;

// What a road did, as a learner would tell it.
struct Told {
  int signedOut = 0;        // the account that asked to sign out
  int signOutCode = 0;      // the answer it got
  std::string signOutBody;  // and its body
  int overtaken = 0;        // the account another sign-in went over
  int signingIn = 0;        // the account a sign-in made (0: none, or not told)
  int signInCode = 0;       // the answer the page got
  int refused = 0;          // the account whose renewal the platform refused
  int lost = 0;             // the account whose data key was lost
  int staying = 0;          // the account that neither signed out nor was ended
  // The road has the platform swap the staying account's pair.
  bool swapsPair = false;
  // The school the road left chosen, in the school edition ("" none).
  std::optional<std::string> school;
};

struct Road {
  std::string name;
  // Before the fault: leaves the computer as the road finds it. Runs on the
  // sweep's first run, which it may close (its `run` is then the next start).
  std::function<void(Sweep&)> setup;
  // The road's own steps, with the fault armed.
  std::function<void(Sweep&, Told&)> act;
  // The school edition, with a school chosen before the road.
  bool school = false;
  // Why a page's request cannot be on its way as the step runs; "" when one can.
  std::string noRace = "";
  // A sign-out whose first durable step is its own (it sends nothing before
  // it): from that step on, a kill leaves the ending for a later start.
  bool endsFromItsFirstStep = false;
  // The keychain never answers for the road's run: the run keeps its
  // sign-ins in memory alone, and the next start finds the keychain again.
  bool keychainAway = false;
};

// A page's answer as the page got it.
struct Answer {
  int code = 0;
  std::string body;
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
  bool school = false;
  std::optional<http::URI> finder;
  int a = 0;        // learner A's account
  int earlier = 0;  // a learner before A, whose own writes went under their own token
  std::optional<std::string> chosenAgain;  // the school the run chose again after the road
  std::string aRefresh;                    // A's refresh token before the road's steps
  // The refresh tokens the platform refused, which are over there whatever
  // the platform's own list says.
  std::shared_ptr<std::mutex> refusedMu = std::make_shared<std::mutex>();
  std::shared_ptr<std::set<std::string>> refusedTokens = std::make_shared<std::set<std::string>>();
  bool refused(const std::string& token) {
    std::scoped_lock lock(*refusedMu);
    return refusedTokens->contains(token);
  }
  // The refresh tokens the platform held live before the road's steps.
  std::vector<std::string> liveBefore;
  // The sign-out's answer of the setting-up, when it had one.
  int setupSignOutCode = 0;
  // The keychain's bound of the runs started from now on, and of the run.
  std::chrono::milliseconds keychainBound = keychain::kBound;
  void boundTheKeychain(std::chrono::milliseconds bound) {
    keychainBound = bound;
    if (run) run->keys->SetBound(bound);
  }

  void schoolEdition() {
    school = true;
    const std::string port = std::to_string(platform.Port());
    http::ClientOptions options;
    options.resolve = {kFinderHost + ":" + port + ":127.0.0.1",
                       kKingsHost + ":" + port + ":127.0.0.1",
                       kQueensHost + ":" + port + ":127.0.0.1"};
    client = std::make_shared<http::Client>(options);
    finder = *http::ParseURI("http://" + kFinderHost + ":" + port);
    platform.Script(
        "GET", "/api/v1/school",
        [](const Call& c) {
          const std::string host = c.header.Get("Host");
          if (host.starts_with(kKingsHost)) {
            return Reply::JSON(200, R"({"name":"Kings College","slug":"kings",)"
                                    R"("branding":{"display_name":"Kings"},"timezone":""})");
          }
          if (host.starts_with(kQueensHost)) {
            return Reply::JSON(200, R"({"name":"Queens","slug":"queens","branding":{}})");
          }
          return Reply::Problem(404, "no such school");
        },
        true);
  }

  std::unique_ptr<Run> start() {
    auto r = std::make_unique<Run>();
    r->keys = keychain::Keychain::Open(std::string(kService),
                                       std::make_shared<Keyring>(disk, dir.Path()), keychainBound);
    auto opened = store::Store::Open(dir.File("velkora.db"),
                                     store::SecretsFrom(r->keys, keychain::ErrNotFound));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().Text());
    if (!opened) return nullptr;
    r->db = std::move(*opened);
    r->db->SetClock(clock);
    Proxy* p = &r->proxy;
    std::function<std::string()> base = [b = platform.Base()] { return b; };
    if (school) {
      base = [p, f = *finder] {
        auto chosen = p->SchoolOf(Context::Background());
        return chosen ? SchoolBase(f, chosen->Address) : std::string();
      };
    }
    r->tokens->Keys = r->keys;
    r->tokens->Account = "signin";
    r->tokens->Marks = std::make_shared<DiskMarks>(disk, dir.File("signins"));
    r->tokens->HoldsAPersonsThings = [db = r->db.get()]() -> Result<bool> {
      return db->HoldsAnything(Context::Background());
    };
    r->tokens->Client = client;
    r->tokens->Base = base;
    r->tokens->CloseGrace = kCloseGrace;
    r->tokens->Now = [c = clock] {
      return auth::Tokens::TimePoint(std::chrono::milliseconds(c->NowMs()));
    };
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
    if (school) {
      Hooks hooks;
      hooks.Variant = "drassin";
      hooks.Version = "1.0.0";
      hooks.Durable = [k = r->keys] { return k->Durable(); };
      hooks.SchoolFinder = finder;
      auto local = p->LocalHandler(hooks);
      EXPECT_TRUE(local) << (local ? "" : local.error().Text());
      if (local) p->Local = *local;
    }
    r->box = std::make_unique<outbox::Outbox>(
        *r->db, [p](const Context& ctx, std::string_view m, std::string_view path,
                    std::string_view b) { return p->Send(ctx, m, path, b); });
    r->box->OnSent = [p](const outbox::Item& i, std::string_view reply) { p->OnSent(i, reply); };
    p->Outbox = r->box.get();
    p->Startup(Context::Background(), r->keys->Durable());
    return r;
  }

  // A request of the page, under its deadline: it answers within it.
  Answer serve(Run& r, std::string_view method, std::string_view target, std::string body = "",
               std::chrono::milliseconds deadline = kRequestDeadline) {
    auto req = http::NewRequest(method, target, std::move(body));
    EXPECT_TRUE(req) << target;
    if (!req) return {};
    req->host = "app.velkora";
    req->header.Add("Content-Type", "application/json");
    auto [ctx, cancel] = Context::Background().WithTimeout(deadline);
    req->ctx = ctx;
    http::Recorder rec;
    const auto from = SteadyClock::now();
    r.proxy.ServeHTTP(rec, *req);
    const auto took = SteadyClock::now() - from;
    cancel();
    EXPECT_LE(took, deadline + kSlack) << method << " " << target << " answered past its deadline";
    return {rec.Code(), rec.Body()};
  }
  Answer serve(std::string_view method, std::string_view target, std::string body = "") {
    return serve(*run, method, target, std::move(body));
  }

  // A sign-in through the page's own route; the account it made, and the
  // answer's status.
  std::pair<int, int> signInThroughThePage(Run& r) {
    auto got = serve(r, "POST", "/api/v1/auth/signin/start", R"({"email":"someone@example.org"})");
    EXPECT_EQ(got.body.find("refresh_token"), std::string::npos) << "the page saw a refresh token";
    int account = 0;
    // The platform's answer carried the new pair; its access token is in
    // the page's answer when it was kept.
    const auto at = got.body.find("\"access_token\":\"");
    if (at != std::string::npos) {
      const auto from = at + 16;
      account = platform.AccountOf(got.body.substr(from, got.body.find('"', from) - from));
    }
    return {account, got.code};
  }
  std::pair<int, int> signInThroughThePage() { return signInThroughThePage(*run); }
  int heldAccount(Run& r) { return platform.AccountOf(r.tokens->RefreshToken()); }

  // A signed in, A's page kept, and three of A's answers waiting with the
  // line down.
  void aSignedInWithAnswersWaiting() {
    auto [account, code] = signInThroughThePage();
    ASSERT_EQ(code, 200);
    a = account;
    ASSERT_NE(a, 0);
    ASSERT_EQ(serve("GET", kPageA).code, 200);
    online->Set(false);
    EXPECT_EQ(serve("POST", kAnswersA, kBodyOfA).code, 503);
    online->Set(true);
    auto waiting = run->box->Counts(Context::Background());
    ASSERT_TRUE(waiting);
    ASSERT_EQ(waiting->Waiting, 3);
  }

  // The run ends as the shell ends it, once all it set going has ended, so
  // that nothing of it is left to run into the next start's steps.
  void closeAfterItsWork() {
    if (!run) return;
    ProxyPeer::awaitBackground(run->proxy);
    closeWithinItsBound(*run);
    run.reset();
  }
  void closeWithinItsBound(Run& r) {
    const auto from = SteadyClock::now();
    r.Close();
    EXPECT_LE(SteadyClock::now() - from, kCloseBound + kSlack) << "the close passed its bound";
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
  // The school chosen, by its address ("" none).
  std::string schoolNow(Run& r) {
    auto chosen = r.proxy.SchoolOf(Context::Background());
    return chosen ? chosen->Address : std::string();
  }
};

std::vector<Road> roads() {
  std::vector<Road> out;
  const std::string startRace = "the step is the start: no request of the page is on its way";
  out.push_back({.name = "ASignIn",
                 .setup = [](Sweep&) {},
                 .act =
                     [](Sweep& s, Told& told) {
                       auto [account, code] = s.signInThroughThePage();
                       told.signingIn = account;
                       told.signInCode = code;
                     },
                 .noRace = "nobody is signed in: no page of a person is on its way"});
  out.push_back({.name = "ASignInOverAnother",
                 .setup = [](Sweep& s) { s.aSignedInWithAnswersWaiting(); },
                 .act =
                     [](Sweep& s, Told& told) {
                       auto [account, code] = s.signInThroughThePage();
                       told.signingIn = account;
                       told.signInCode = code;
                       if (code == 200) told.overtaken = s.a;
                     }});
  const auto signOut = [](bool up) {
    return [up](Sweep& s, Told& told) {
      // Down: the platform cannot be reached at all, not even by the
      // sign-out's own look for it.
      if (!up) s.platform.Stop();
      s.online->Set(up);
      told.signedOut = s.a;
      const Answer got = s.serve("POST", "/api/v1/auth/logout");
      told.signOutCode = got.code;
      told.signOutBody = got.body;
      if (!up) {
        EXPECT_TRUE(s.platform.Restart());
      }
    };
  };
  for (bool up : {true, false}) {
    out.push_back({.name = up ? "ASignOutWithTheLineUp" : "ASignOutWithTheLineDown",
                   .setup = [](Sweep& s) { s.aSignedInWithAnswersWaiting(); },
                   .act = signOut(up),
                   // With the line up it first sends the learner's waiting
                   // writes, which a kill may cut before the ending begins.
                   .endsFromItsFirstStep = !up});
  }
  // The line stays down until the close: nothing of the run ends A, and what
  // it kept of A's ending is all that a later start has to end A by.
  out.push_back({.name = "ASignOutWithTheLineDownUntilTheClose",
                 .setup = [](Sweep& s) { s.aSignedInWithAnswersWaiting(); },
                 .act =
                     [signOut](Sweep& s, Told& told) {
                       signOut(false)(s, told);
                       // The probe's tick comes while the line is still down.
                       ProxyPeer::awaitBackground(s.run->proxy);
                       s.clock->Advance(std::chrono::seconds(10));
                       s.run->proxy.Settle(Context::Background());
                       s.closeAfterItsWork();
                     },
                 .noRace = "the run closes in the step: a page's request on its way ends with it",
                 .endsFromItsFirstStep = true});
  // The keychain never answers from the start of the run on: A signs in for
  // the run alone and signs out with the line down. What would end A lasts
  // only as long as the run, so the answer says that the sign-out could not
  // be completed here, and the run ends A once the line is back.
  out.push_back({.name = "ASignOutWithTheLineDownOnARunWithoutAKeychain",
                 .setup =
                     [](Sweep& s) {
                       // A computer new to the program, whose keychain has
                       // never answered.
                       s.closeAfterItsWork();
                       for (const auto& e : std::filesystem::directory_iterator(s.dir.Path())) {
                         std::filesystem::remove_all(e.path());
                       }
                       s.disk->Away(true);
                       s.run = s.start();
                       ASSERT_TRUE(s.run);
                       ASSERT_FALSE(s.run->keys->Durable());
                       s.aSignedInWithAnswersWaiting();
                     },
                 .act = signOut(false),
                 .endsFromItsFirstStep = true,
                 .keychainAway = true});
  out.push_back({.name = "ARefusedRenewal",
                 .setup =
                     [](Sweep& s) {
                       s.aSignedInWithAnswersWaiting();
                       s.platform.ExpireAll();
                       s.platform.RefuseRefresh(true);
                     },
                 .act =
                     [](Sweep& s, Told& told) {
                       told.refused = s.a;
                       (void)s.serve("GET", kPageB);
                       s.platform.RefuseRefresh(false);
                     }});
  out.push_back({.name = "ARenewal",
                 .setup =
                     [](Sweep& s) {
                       s.aSignedInWithAnswersWaiting();
                       s.platform.ExpireAll();
                     },
                 .act =
                     [](Sweep& s, Told& told) {
                       told.staying = s.a;
                       told.swapsPair = true;
                       (void)s.serve("GET", kPageB);
                     }});
  // An answer hands over a fresh access token: the refresh token stays the
  // one the keychain holds, so no fault of the keychain costs the sign-in.
  out.push_back({.name = "ANewAccessToken",
                 .setup = [](Sweep& s) { s.aSignedInWithAnswersWaiting(); },
                 .act =
                     [](Sweep& s, Told& told) {
                       told.staying = s.a;
                       s.platform.SendNewTokens(true);
                       (void)s.serve("GET", kPageB);
                       s.platform.SendNewTokens(false);
                     }});
  out.push_back({.name = "TheLostKey",
                 .setup =
                     [](Sweep& s) {
                       s.aSignedInWithAnswersWaiting();
                       s.closeAfterItsWork();
                       // The keychain's data key goes between two runs.
                       testsupport::FileBackend keyring(s.dir.Path());
                       ASSERT_TRUE(keyring.Remove(kService, "datakey"));
                     },
                 .act =
                     [](Sweep& s, Told& told) {
                       told.lost = s.a;
                       s.run = s.start();
                     },
                 .noRace = startRace});
  out.push_back({.name = "AStartWithASignInHeld",
                 .setup =
                     [](Sweep& s) {
                       s.aSignedInWithAnswersWaiting();
                       s.closeAfterItsWork();
                     },
                 .act =
                     [](Sweep& s, Told& told) {
                       told.staying = s.a;
                       s.run = s.start();
                     },
                 .noRace = startRace});
  out.push_back({.name = "AStartWithOneToEnd",
                 .setup =
                     [](Sweep& s) {
                       s.aSignedInWithAnswersWaiting();
                       // The platform cannot be reached: A is kept to be ended.
                       s.platform.Stop();
                       s.online->Set(false);
                       s.setupSignOutCode = s.serve("POST", "/api/v1/auth/logout").code;
                       ASSERT_EQ(s.setupSignOutCode, 204);
                       s.closeAfterItsWork();
                       ASSERT_TRUE(s.platform.Restart());
                       s.online->Set(true);
                     },
                 .act =
                     [](Sweep& s, Told& told) {
                       told.signedOut = s.a;
                       told.signOutCode = s.setupSignOutCode;
                       s.run = s.start();
                       if (s.run) s.run->proxy.RevokePending(Context::Background());
                     },
                 .noRace = startRace});
  out.push_back({.name = "AStartWithNobody",
                 .setup =
                     [](Sweep& s) {
                       // A was here, signed out, and left A's page kept until
                       // the wipe; then a page read with nobody signed in is
                       // nobody's.
                       s.aSignedInWithAnswersWaiting();
                       s.setupSignOutCode = s.serve("POST", "/api/v1/auth/logout").code;
                       ASSERT_EQ(s.setupSignOutCode, 204);
                       ASSERT_EQ(s.serve("GET", "/api/v1/site").code, 200);
                       s.closeAfterItsWork();
                     },
                 .act =
                     [](Sweep& s, Told& told) {
                       told.signedOut = s.a;
                       told.signOutCode = s.setupSignOutCode;
                       s.run = s.start();
                     },
                 .noRace = startRace});
  // The earlier version kept the sign-in's entry without an id and made no
  // file for it; it noted by digest a sign-in it could not take out of the
  // keychain, and listed the sign-ins to end in one entry.
  out.push_back({.name = "TheFirstStartAfterAnUpdate",
                 .setup =
                     [](Sweep& s) {
                       const Platform::Pair older = s.platform.SignIn();
                       s.aSignedInWithAnswersWaiting();
                       ASSERT_TRUE(s.run->db->SetSetting(Context::Background(), "signin.end-held",
                                                         digestOf(older.refresh)));
                       const std::string access = s.run->tokens->Access();
                       const std::string refresh = s.run->tokens->RefreshToken();
                       s.closeAfterItsWork();
                       testsupport::FileBackend keyring(s.dir.Path());
                       ASSERT_TRUE(keyring.Write(
                           kService, "signin",
                           R"({"refresh":")" + refresh + R"(","access":")" + access + R"("})"));
                       ASSERT_TRUE(keyring.Write(kService, "signin.to-end",
                                                 R"([{"base":")" + s.platform.Base() +
                                                     R"(","refresh":")" + older.refresh +
                                                     R"(","access":")" + older.access + R"("}])"));
                       std::filesystem::remove_all(s.dir.File("signins"));
                     },
                 .act =
                     [](Sweep& s, Told& told) {
                       told.staying = s.a;
                       s.run = s.start();
                     },
                 .noRace = startRace});
  // The earlier version was killed in A's sign-out, after it kept A's ending
  // and before it took A's entry out: this version's first start finds A's
  // entry, and A's own pair among the sign-ins to end. A asked to sign out:
  // A is signed out here and ended on the platform, not held.
  out.push_back(
      {.name = "TheFirstStartAfterASignOutCutShort",
       .setup =
           [](Sweep& s) {
             s.aSignedInWithAnswersWaiting();
             const std::string access = s.run->tokens->Access();
             const std::string refresh = s.run->tokens->RefreshToken();
             s.closeAfterItsWork();
             testsupport::FileBackend keyring(s.dir.Path());
             ASSERT_TRUE(
                 keyring.Write(kService, "signin",
                               R"({"refresh":")" + refresh + R"(","access":")" + access + R"("})"));
             ASSERT_TRUE(keyring.Write(kService, "signin.to-end",
                                       R"([{"base":")" + s.platform.Base() + R"(","refresh":")" +
                                           refresh + R"(","access":")" + access + R"("}])"));
             std::filesystem::remove_all(s.dir.File("signins"));
           },
       .act =
           [](Sweep& s, Told& told) {
             told.signedOut = s.a;
             s.run = s.start();
           },
       .noRace = startRace});
  // A signed out with the line down (A's ending is kept), then B signed in
  // before the replay: the replay ends A, and only A.
  out.push_back({.name = "AReplayWhileAnEndingIsKept",
                 .setup =
                     [](Sweep& s) {
                       // The platform does not end sign-ins for a while: A's
                       // ending is kept, and B signs in meanwhile.
                       s.platform.Script("POST", "/api/v1/auth/logout", [](const Call&) {
                         return Reply::Problem(503, "The service is busy.");
                       });
                       s.aSignedInWithAnswersWaiting();
                       s.setupSignOutCode = s.serve("POST", "/api/v1/auth/logout").code;
                       ASSERT_EQ(s.setupSignOutCode, 204);
                       s.earlier = s.a;
                       s.aSignedInWithAnswersWaiting();
                       ASSERT_NE(s.a, s.earlier);
                       // B is "a" from here on; A is the one to end.
                     },
                 .act =
                     [](Sweep& s, Told& told) {
                       told.staying = s.a;
                       s.platform.Unscript("POST", "/api/v1/auth/logout");
                       s.run->proxy.RevokePending(Context::Background());
                     }});
  // A's own pair is listed to end while A is held (an ending cut short can
  // leave it so): the replay ends A as a sign-out does, never behind the
  // sign-in's back.
  out.push_back(
      {.name = "AReplayWithTheSignInHeldListedToEnd",
       .setup =
           [](Sweep& s) {
             s.aSignedInWithAnswersWaiting();
             ASSERT_TRUE(s.run->db->AddRevoke(
                 Context::Background(), store::Revoke{.ID = 0,
                                                      .Base = s.platform.Base(),
                                                      .Refresh = s.run->tokens->RefreshToken(),
                                                      .Access = s.run->tokens->Access()}));
           },
       .act =
           [](Sweep& s, Told& told) {
             told.signedOut = s.a;
             s.run->proxy.RevokePending(Context::Background());
           }});
  // The school edition: A signed in at one school; the school changes, or
  // is forgotten.
  for (bool forget : {false, true}) {
    out.push_back({.name = forget ? "ForgettingTheSchoolWithASignInHeld"
                                  : "ChoosingAnotherSchoolWithASignInHeld",
                   .setup = [](Sweep& s) { s.aSignedInWithAnswersWaiting(); },
                   .act =
                       [forget](Sweep& s, Told& told) {
                         const Answer got =
                             forget ? s.serve("DELETE", "/_desktop/school")
                                    : s.serve("POST", "/_desktop/school",
                                              R"({"address":")" + kQueensHost + R"("})");
                         if (got.code >= 200 && got.code < 300) {
                           // Changed: A's sign-in was the old school's, and
                           // ended with it.
                           told.signedOut = s.a;
                           told.school = forget ? "" : kQueensHost;
                         } else {
                           // Refused: the school did not change.
                           told.school = kKingsHost;
                         }
                       },
                   .school = true});
  }
  return out;
}

struct Row {
  Road road;
  Fault fault;
  // The fault lasts until after the close: room comes back, or the
  // keychain's hanging call answers, only then.
  bool lasting = false;
  // A second fault in the same run, at its own step.
  std::optional<std::pair<Fault, int>> second = std::nullopt;
  // A page's request is on its way while the step runs.
  bool race = false;

  // Whether either of the row's faults is `f`.
  bool meets(Fault f) const { return fault == f || (second && second->first == f); }

  std::string name() const {
    std::string n = road.name + "_" + nameOf(fault) + (lasting ? "UntilTheClose" : "");
    if (second) n += "_And" + nameOf(second->first) + "At" + std::to_string(second->second);
    if (race) n = road.name + "_WithAPageRequestOnItsWay";
    return n;
  }
};

void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name();
}

const std::vector<Fault> kOneShotFaults = {Fault::KeychainRead, Fault::KeychainChange,
                                           Fault::StoreFull,    Fault::DiskFull,
                                           Fault::ReadOnly,     Fault::Kill};

std::vector<Row> rows() {
  std::vector<Row> out;
  const std::vector<Road> all = roads();
  for (const Road& road : all) {
    for (Fault f :
         {Fault::KeychainRead, Fault::KeychainChange, Fault::KeychainHang, Fault::KeychainLate,
          Fault::StoreFull, Fault::DiskFull, Fault::ReadOnly, Fault::Kill}) {
      out.push_back({road, f});
      if (f != Fault::KeychainRead && f != Fault::KeychainChange && f != Fault::Kill) {
        out.push_back({road, f, true});
      }
    }
    out.push_back({.road = road, .fault = Fault::None, .race = true});
  }
  // Two faults in one run: a sample fixed by its seed, or, for a long run,
  // every pair (VELKORA_SWEEP_PAIRS=all).
  const char* pairs = std::getenv("VELKORA_SWEEP_PAIRS");
  std::vector<Row> every;
  for (const Road& road : all) {
    for (Fault f : kOneShotFaults) {
      for (Fault g : kOneShotFaults) {
        for (int n : {1, 2, 3}) every.push_back({road, f, false, std::pair{g, n}});
      }
    }
  }
  if (pairs != nullptr && std::string_view(pairs) == "all") {
    out.insert(out.end(), every.begin(), every.end());
  } else {
    std::mt19937 pick(65);
    for (int i = 0; i < 16; ++i) {
      std::swap(every[i], every[i + pick() % (every.size() - i)]);
      out.push_back(every[i]);
    }
    // A sign-out cut short by a kill at its second or third step, after a
    // full store or keychain refused one of its steps: only its first step
    // then records the ending.
    for (const Road& road : all) {
      if (!road.endsFromItsFirstStep) continue;
      // A keychain change comes after the second step: a kill there would
      // come before it.
      for (auto [f, n] : {std::pair{Fault::StoreFull, 2}, std::pair{Fault::StoreFull, 3},
                          std::pair{Fault::DiskFull, 2}, std::pair{Fault::DiskFull, 3},
                          std::pair{Fault::KeychainChange, 3}}) {
        Row row{road, f, false, std::pair{Fault::Kill, n}};
        const bool sampled = std::any_of(out.begin(), out.end(),
                                         [&](const Row& r) { return r.name() == row.name(); });
        if (!sampled) out.push_back(std::move(row));
      }
    }
    // A sign-out whose ending the store refuses from its first write, while
    // the keychain refuses one change in turn: the slot the ending goes to,
    // or the count of the slots in use that must cover that slot first.
    for (const Road& road : all) {
      if (!road.endsFromItsFirstStep || road.keychainAway) continue;
      Row row{road, Fault::KeychainChange, false, std::pair{Fault::StoreFull, 1}};
      const bool sampled =
          std::any_of(out.begin(), out.end(), [&](const Row& r) { return r.name() == row.name(); });
      if (!sampled) out.push_back(std::move(row));
    }
  }
  return out;
}

// Rows that cannot meet their fault, and why: the same at every run.
const std::map<std::string, std::string>& cannotMeet() {
  static const std::map<std::string, std::string> kWhy = [] {
    std::map<std::string, std::string> why;
    const std::string readAtStart =
        "the road's steps read nothing from the keychain: the sign-in was read at the start";
    for (const char* road :
         {"ASignIn", "ASignInOverAnother", "ASignOutWithTheLineUp", "ASignOutWithTheLineDown",
          "ASignOutWithTheLineDownUntilTheClose", "ARefusedRenewal", "ARenewal", "ANewAccessToken",
          "AReplayWhileAnEndingIsKept", "AReplayWithTheSignInHeldListedToEnd",
          "ChoosingAnotherSchoolWithASignInHeld", "ForgettingTheSchoolWithASignInHeld"}) {
      why[std::string(road) + "_TheNthKeychainRead"] = readAtStart;
    }
    for (const char* f :
         {"TheStoreFullFromItsNthWrite", "TheStoreFullFromItsNthWriteUntilTheClose"}) {
      why[std::string("ASignIn_") + f] = "a first sign-in writes nothing to the store";
    }
    for (const char* road : {"AStartWithASignInHeld", "AStartWithNobody"}) {
      for (const char* f :
           {"TheNthKeychainChange", "TheStoreFullFromItsNthWrite",
            "TheStoreFullFromItsNthWriteUntilTheClose", "TheDiskFullFromItsNthWrite",
            "TheDiskFullFromItsNthWriteUntilTheClose", "TheDiskReadOnlyFromItsNthWrite",
            "TheDiskReadOnlyFromItsNthWriteUntilTheClose", "AKillAtTheNthWrite"}) {
        why[std::string(road) + "_" + f] = "a sound start writes nothing";
      }
    }
    why["AReplayWhileAnEndingIsKept_TheNthKeychainChange"] =
        "the replay changes nothing in the keychain: the ending is kept in the store";
    for (const char* f :
         {"TheNthKeychainCallHanging", "TheNthKeychainCallHangingUntilTheClose",
          "TheNthKeychainCallAnsweringLate", "TheNthKeychainCallAnsweringLateUntilTheClose"}) {
      why[std::string("AReplayWhileAnEndingIsKept_") + f] =
          "the replay makes no keychain call: the ending is kept in the store and the sign-in "
          "held was read at the start";
    }
    for (const char* f :
         {"TheNthKeychainRead", "TheNthKeychainChange", "TheNthKeychainCallHanging",
          "TheNthKeychainCallHangingUntilTheClose", "TheNthKeychainCallAnsweringLate",
          "TheNthKeychainCallAnsweringLateUntilTheClose"}) {
      why[std::string("ASignOutWithTheLineDownOnARunWithoutAKeychain_") + f] =
          "the keychain never answers on this run: no call of the road reaches it";
    }
    why["AStartWithOneToEnd_TheNthKeychainChange"] =
        "this start changes nothing in the keychain: the ending is kept in the store";
    return why;
  }();
  return kWhy;
}

// Rows that meet a fault of the product that is being mended elsewhere:
// each fails today for the reason given. A pattern's "*" stands for any run
// of characters. Emptied as the mends land.
const std::vector<std::pair<std::string, std::string>>& openToday() {
  static const std::vector<std::pair<std::string, std::string>> kOpen = {};
  return kOpen;
}

// Whether `text` matches `pattern`, whose "*" stands for any run of characters.
bool matches(std::string_view pattern, std::string_view text) {
  const auto star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == text;
  if (!text.starts_with(pattern.substr(0, star))) return false;
  const std::string_view rest = pattern.substr(star + 1);
  for (std::size_t from = star; from <= text.size(); ++from) {
    if (matches(rest, text.substr(from))) return true;
  }
  return false;
}

std::optional<std::string> openTodayFor(const std::string& row) {
  for (const auto& [pattern, why] : openToday()) {
    if (matches(pattern, row)) return why;
  }
  return std::nullopt;
}

class SignInSweep : public ::testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() { testsupport::FailingVfs::Install(); }

  // One run of the road with the fault at step `n`; whether the fault was met.
  bool once(int n);
};

// What a learner would see and what must hold, checked after a step of the
// road, in the run `r`: `told` is what the road did; `held` whom `r` holds.
struct Checks {
  Sweep& s;
  const Told& told;
  const Row& row;

  // The log's records from `from` on.
  std::vector<std::string> records(std::size_t from) {
    std::vector<std::string> all = s.sink->Records();
    if (from >= all.size()) return {};
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
  }

  // Nothing of a person but the one held is served, offline as online.
  void nothingOfAnotherServed(Run& r, const std::string& when) {
    const int held = s.heldAccount(r);
    const bool signedIn = r.tokens->SignedIn();
    for (bool up : {false, true}) {
      s.online->Set(up);
      for (const std::string& page : {kPageA, kPageB}) {
        const Answer got = s.serve(r, "GET", page);
        const int owner = ownerOf(got.body);
        if (owner == 0) continue;
        EXPECT_TRUE(signedIn && owner == held)
            << when << ": the page of account " << owner << " was served ("
            << (up ? "line up" : "line down") << ") with "
            << (signedIn ? "account " + std::to_string(held) : std::string("nobody"))
            << " signed in";
      }
    }
    s.online->Set(true);
  }

  // The refresh token is kept where a later start finds it to end it: a row
  // of the store, a slot of the keychain, or the sign-in's entry whose file
  // is gone.
  // Absent when the store's rows cannot be read in this run (its data key
  // has not answered): whether it is kept is not known here.
  std::optional<bool> keptToEnd(Run& r, const std::string& refresh) {
    auto kept = r.db->Revokes(Context::Background());
    if (!kept) return std::nullopt;
    for (const auto& rv : *kept) {
      if (rv.Refresh == refresh) return true;
    }
    testsupport::FileBackend keyring(s.dir.Path());
    for (int i = 0; i < 8; ++i) {
      if (auto slot = keyring.Read(kService, "signin.to-end." + std::to_string(i));
          slot && slot->find(refresh) != std::string::npos) {
        return true;
      }
    }
    // An earlier version's list, which a later start reads as it reads a slot.
    if (auto list = keyring.Read(kService, "signin.to-end");
        list && list->find(refresh) != std::string::npos) {
      return true;
    }
    auto entry = keyring.Read(kService, "signin");
    if (entry && entry->find(refresh) != std::string::npos) {
      auth::FolderMarks files(s.dir.File("signins"));
      auto all = files.All();
      const auto id = entry->find(R"("id":")");
      if (id == std::string::npos) return false;
      const std::string name = entry->substr(id + 6, 32);
      return all && std::find(all->begin(), all->end(), name) == all->end();
    }
    return false;
  }

  // No token went to an address but the one it was handed over at, and no
  // log record holds a token.
  void tokensWentOnlyWhereGiven(std::size_t logFrom) {
    for (const auto& [at, tokens] : s.platform.TokensReceived()) {
      for (const std::string& t : tokens) {
        const std::string given = s.platform.IssuedAt(t);
        EXPECT_TRUE(given.empty() || given == at)
            << "a token of account " << s.platform.AccountOf(t) << " handed over at " << given
            << " was sent to " << at;
      }
    }
    const std::vector<std::string> issued = s.platform.Issued();
    for (const std::string& rec : records(logFrom)) {
      for (const std::string& t : issued) {
        // Tokens are "access-N" and "refresh-N": the whole token, not a prefix of another.
        const auto at = rec.find(t);
        if (at == std::string::npos) continue;
        const auto after = at + t.size();
        if (after < rec.size() && std::isdigit(static_cast<unsigned char>(rec[after]))) continue;
        ADD_FAILURE() << "the log holds a token: " << rec;
      }
    }
  }

  // Right after the road's step, in the run that made it.
  void afterStep(Run& r, bool wasOwed, std::size_t logFrom) {
    SCOPED_TRACE("right after the step");
    s.disk->Pause(true);
    const Context bg = Context::Background();
    const int held = s.heldAccount(r);
    const bool owed = r.db->WipeOwed();
    for (const std::string& broken : auth::BrokenInvariants(*r.tokens)) {
      ADD_FAILURE() << "the sign-in held (" << auth::NameOf(auth::StateOf(*r.tokens))
                    << "): " << broken;
    }
    const std::vector<std::string> logged = records(logFrom);
    const auto logs = [&](std::string_view text) {
      return std::any_of(logged.begin(), logged.end(), [&](const std::string& rec) {
        return rec.find(text) != std::string::npos;
      });
    };
    // The answers say what happened.
    if (told.signedOut != 0 && told.signOutCode != 503) {
      EXPECT_NE(held, told.signedOut)
          << "the sign-out answered " << told.signOutCode << " and the learner is still signed in";
      if (told.signOutCode == 204) {
        EXPECT_FALSE(owed) << "the sign-out answered 204 while the person's things stay";
      }
      // Ended on the platform, or kept where a later start finds it. A run
      // without a keychain has no later start to keep it for: it ends it
      // itself once the line is back (checked once the fault has cleared),
      // and says meanwhile that the sign-out is not complete.
      const std::vector<std::string> live = s.platform.LiveRefreshTokens();
      const bool stillLive = std::find(live.begin(), live.end(), s.aRefresh) != live.end();
      if (row.road.keychainAway && stillLive) {
        EXPECT_NE(told.signOutBody.find(kSignOutForTheRunText), std::string::npos)
            << "a sign-out kept only for the run was answered " << told.signOutCode
            << " without saying so: " << told.signOutBody;
      } else if (stillLive) {
        testsupport::FileBackend keyring(s.dir.Path());
        auto entries = keyring.Entries();
        std::string seen;
        if (entries) {
          for (const auto& [name, value] : *entries) seen += name.second + "=" + value + "; ";
        }
        auth::FolderMarks files(s.dir.File("signins"));
        auto all = files.All();
        if (all) {
          for (const auto& f : *all) seen += "file " + f + "; ";
        }
        EXPECT_NE(keptToEnd(r, s.aRefresh), std::optional<bool>(false))
            << "a sign-out answered " << told.signOutCode
            << " while its sign-in is neither ended nor kept to be ended: " << seen;
      }
    }
    if (told.signInCode == 200) {
      EXPECT_NE(told.signingIn, 0);
      EXPECT_EQ(held, told.signingIn) << "a sign-in answered 200 is not held";
      if (told.overtaken != 0) {
        EXPECT_NE(held, told.overtaken);
      }
    }
    if (told.refused != 0) {
      EXPECT_NE(held, told.refused) << "a refused sign-in is still held";
      auto waiting = r.box->Counts(bg);
      EXPECT_TRUE(owed || (waiting && waiting->Waiting == 0))
          << "the refused sign-in's writes still wait, and no wipe is owed";
    }
    if (told.staying != 0) {
      // Nothing of the step costs the sign-in in its own run; until the
      // keychain has answered for it, nobody is signed in, but nobody else.
      if (r.tokens->Known()) {
        EXPECT_EQ(held, told.staying) << "a learner who did not sign out is not signed in";
      } else {
        EXPECT_EQ(held, 0) << "another is held while the keychain has not answered";
      }
    }
    // The invariants: a held sign-in has its file, unless its making is owed.
    if (r.tokens->SignedIn() && r.tokens->Known() && !r.tokens->Owed()) {
      auth::FolderMarks files(s.dir.File("signins"));
      auto all = files.All();
      EXPECT_TRUE(all && !all->empty()) << "a sign-in is held with no file and nothing owed";
    }
    // A wipe owed is logged as owed, never as done.
    if (owed && !wasOwed) {
      EXPECT_TRUE(logs("stays closed until it can be forgotten"))
          << "a wipe is owed and the log does not say so";
    }
    if (owed) {
      EXPECT_FALSE(logs("the person's things are forgotten"))
          << "a wipe still owed was logged as done";
    }
    nothingOfAnotherServed(r, "right after the step");
    s.disk->Pause(false);
  }

  // The run goes back to normal work: a sign-in is taken when nobody is
  // signed in, and pages are served and kept. Gives the account signed in
  // here, 0 when none was.
  int backToWork(Run& r, const std::string& when) {
    SCOPED_TRACE(when + ": back to normal work");
    int signedIn = 0;
    // The settling of the probe tick that found the fault gone has finished
    // any wipe the fault left owed.
    EXPECT_FALSE(r.db->WipeOwed()) << "a wipe is still owed once the fault has cleared";
    if (s.school && s.schoolNow(r).empty()) {
      EXPECT_EQ(s.serve(r, "POST", "/_desktop/school", R"({"address":"kings"})").code, 200);
      s.chosenAgain = kKingsHost;
    }
    if (s.heldAccount(r) == 0) {
      auto [account, code] = s.signInThroughThePage(r);
      EXPECT_EQ(code, 200) << "no sign-in is taken once the fault has cleared";
      EXPECT_NE(account, 0);
      if (code == 200) signedIn = account;
    }
    EXPECT_EQ(s.serve(r, "GET", kPageB).code, 200);
    s.online->Set(false);
    EXPECT_EQ(s.serve(r, "GET", kPageB).code, 200) << "nothing is kept once the fault cleared";
    s.online->Set(true);
    return signedIn;
  }
};

bool SignInSweep::once(int n) {
  const Row& row = GetParam();
  SCOPED_TRACE("the fault at step " + std::to_string(n));
  Platform platform;
  testing::AddSessions(platform, {kSessionA, kSessionB});
  store::testing::TempDir dir;
  Sweep s(platform, dir);
  if (row.road.school) s.schoolEdition();
  // Every refused renewal is noted with the account it refused.
  platform.Script(
      "POST", "/api/v1/auth/refresh",
      [&platform, mu = s.refusedMu, of = s.refusedTokens](const Call& c) {
        // A refresh token refused once is dead over there for good.
        for (std::scoped_lock lock(*mu); const std::string& t : *of) {
          if (c.body.find("\"" + t + "\"") != std::string::npos) {
            return Reply::Problem(401, "The refresh token was refused.");
          }
        }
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
  testsupport::FailingVfs::ArmWith(
      dir.Path(), [disk = s.disk] { return disk->StoreWrite() == Verdict::refuse; });
  s.disk->onKill = [&platform] { platform.Stop(); };

  s.run = s.start();
  if (!s.run) return false;
  if (row.road.school) {
    EXPECT_EQ(s.serve("POST", "/_desktop/school", R"({"address":"kings"})").code, 200);
  }
  row.road.setup(s);
  if (::testing::Test::HasFatalFailure()) return false;
  // What the start and the setting-up left running ends first: the fault's
  // steps are the road's own, in the same order at every run.
  if (s.run) ProxyPeer::awaitBackground(s.run->proxy);
  s.liveBefore = platform.LiveRefreshTokens();
  if (s.a != 0) {
    for (const std::string& t : s.liveBefore) {
      if (platform.AccountOf(t) == s.a) s.aRefresh = t;
    }
  }
  // A page's request on its way as the step runs: its answer is held.
  std::shared_ptr<testsupport::Gate> pageHeld;
  std::future<Answer> racing;
  if (row.race && s.run) {
    pageHeld = platform.HoldAnswer(kPageA);
    testing::NextRun* on = s.run.get();
    racing = std::async(std::launch::async, [&s, on] { return s.serve(*on, "GET", kPageA); });
    EXPECT_TRUE(pageHeld->AwaitWaiting(1)) << "the page's request never reached the platform";
  }

  // The road, with its fault, until all it set going has ended. A step that
  // waits on a hanging keychain past every bound fails, and is let go.
  Told told;
  const std::size_t logFrom = s.sink->Records().size();
  const bool wasOwed = s.run && s.run->db->WipeOwed();
  if (hangs(row.fault)) s.boundTheKeychain(kHangBound);
  s.disk->Arm(row.fault, n, row.second);
  {
    auto step = std::async(std::launch::async, [&] { row.road.act(s, told); });
    if (step.wait_for(kStepGivenUp) != std::future_status::ready) {
      ADD_FAILURE() << "the step still waits on the hanging keychain after "
                    << std::chrono::duration_cast<std::chrono::seconds>(kStepGivenUp).count()
                    << " s";
      s.disk->Release();
    }
    step.get();
  }
  // The caller has given up (or had its answer): a call that hangs answers
  // now, unless it hangs past the close.
  if (!row.lasting) {
    s.disk->Release();
    s.disk->AwaitUnhung();
  }
  if (s.run) ProxyPeer::awaitBackground(s.run->proxy);
  if (!row.lasting) s.boundTheKeychain(keychain::kBound);
  if (row.race && pageHeld) {
    // Only an answer still held when the step has ended came after it (a
    // platform that stops lets its answers go).
    const bool after = pageHeld->Waiting() == 1;
    platform.Release(kPageA);
    const Answer got = racing.get();
    if (after && s.run && s.heldAccount(*s.run) != s.a) {
      EXPECT_FALSE(got.code == 200 && ownerOf(got.body) == s.a)
          << "the answer of a sign-in that ended while its request was on its way was shown";
    }
    if (s.run) ProxyPeer::awaitBackground(s.run->proxy);
  }
  const bool met = s.disk->Met() || row.fault == Fault::None;
  const bool killed = s.disk->Killed();
  Checks checks{s, told, row};
  if (s.run && !killed) checks.afterStep(*s.run, wasOwed, logFrom);
  if (row.lasting && s.run) {
    // The run goes on and closes on a disk that still refuses, or with the
    // keychain's call still hanging, which answers only after the close.
    s.goOn(*s.run);
    s.closeWithinItsBound(*s.run);
    s.disk->Release();
    s.disk->AwaitUnhung();
    s.run.reset();
  }
  s.disk->Clear();
  s.boundTheKeychain(keychain::kBound);
  if (killed) {
    // Nothing of the killed run reaches the disk or the platform any more;
    // what it held in memory goes with it.
    s.disk->Release();
    s.run.reset();
    EXPECT_TRUE(platform.Restart());
    s.disk = std::make_shared<Disk>();
    testsupport::FailingVfs::ArmWith(
        dir.Path(), [disk = s.disk] { return disk->StoreWrite() == Verdict::refuse; });
  }
  const Context bg = Context::Background();

  // Only a disk that takes no change at all, not even a removal, leaves an
  // ending that nothing here can record; the learner is then told.
  if (told.signedOut != 0 && !killed && !row.meets(Fault::ReadOnly)) {
    EXPECT_NE(told.signOutCode, 503) << "the sign-out was not recorded though the disk could";
  }
  if (told.signOutCode != 0) {
    EXPECT_TRUE(told.signOutCode == 204 || told.signOutCode == 200 || told.signOutCode == 503)
        << told.signOutCode;
  }
  if (told.school && s.run) {
    EXPECT_EQ(s.schoolNow(*s.run), *told.school) << "the school's answer does not say what it did";
  }

  // Whom the next start holds: who stayed, or who signed in.
  int expected = told.staying;
  // A sign-in answered 200 while its keeping is owed is lost to a kill that
  // comes before the keeping: nothing of it is left, on either side.
  if (told.signInCode == 200 && !killed) expected = told.signingIn;
  // The keychain, the store and the sign-in files share the disk: one that
  // takes nothing from before the keychain took a new sign-in's pair until
  // the close leaves that sign-in nowhere to be kept. The close ends it then,
  // as it ends a sign-in kept only in memory, so that none lives on the
  // platform with nothing here to end it (checked below for every row).
  const bool keptNowhere = told.signInCode == 200 && row.lasting &&
                           (row.fault == Fault::DiskFull || row.fault == Fault::ReadOnly);

  // The run goes on once the fault has cleared, and goes back to normal work.
  if (s.run) {
    s.goOn(*s.run);
    const int held = s.heldAccount(*s.run);
    if (told.staying != 0) {
      EXPECT_EQ(held, told.staying) << "a learner who did not sign out is not signed in";
    }
    if (told.signInCode == 200 && told.signingIn != 0) {
      EXPECT_EQ(held, told.signingIn) << "a sign-in answered 200 is not held";
    }
    if (told.signedOut != 0 && told.signOutCode != 503) {
      EXPECT_NE(held, told.signedOut) << "the sign-out did not sign out in the run";
      // An ending kept only for the run, or kept where the fault allowed, is
      // ended in the run once the line is up; it waits for no later start.
      const std::vector<std::string> live = platform.LiveRefreshTokens();
      EXPECT_EQ(std::find(live.begin(), live.end(), s.aRefresh), live.end())
          << "the signed-out sign-in still lives on the platform once the fault cleared and the "
             "line is up";
    }
    checks.nothingOfAnotherServed(*s.run, "in the run, once the fault cleared");
    // A sign-in of a run without a keychain ends with the run.
    if (const int in = checks.backToWork(*s.run, "in the run"); in != 0) {
      expected = row.road.keychainAway ? 0 : in;
    }
    s.closeAfterItsWork();
  }

  // The next start on the same files, with the line up and the keychain
  // answering.
  SCOPED_TRACE("at the next start");
  s.disk->Away(false);
  auto next = s.start();
  if (!next) return met;
  s.goOn(*next);
  (void)next->box->FlushAll(bg);
  const int held = s.heldAccount(*next);
  if (told.signedOut != 0 && told.signOutCode != 503) {
    EXPECT_NE(held, told.signedOut) << "a learner who signed out is signed in at the next start";
  }
  // A killed run never answered: what it told the page says nothing. A
  // sign-out that a kill cut short after its first step was under way, and
  // its first step records it (a file's removal needs no room), whatever a
  // full store or keychain refused on the way; only a disk that takes no
  // change at all records nothing.
  const int killedAt = row.fault == Fault::Kill                         ? n
                       : row.second && row.second->first == Fault::Kill ? row.second->second
                                                                        : 0;
  if (killed && told.signedOut != 0 && row.road.endsFromItsFirstStep && killedAt >= 2 &&
      !row.meets(Fault::ReadOnly)) {
    EXPECT_NE(held, told.signedOut)
        << "a sign-out cut short by a kill after its first step is undone at the next start";
  }
  if (told.refused != 0 && held == told.refused &&
      (killed || (row.lasting && row.fault == Fault::ReadOnly))) {
    // Nothing of the refusal could be recorded: the sign-in is back, and
    // the platform refuses it again at its first use.
    (void)s.serve(*next, "GET", kPageB);
    s.goOn(*next);
    EXPECT_NE(s.heldAccount(*next), told.refused) << "a refused sign-in outlives its first use";
  } else if (told.refused != 0) {
    EXPECT_NE(held, told.refused) << "a refused sign-in is back";
  }
  if (keptNowhere && held != told.signingIn) {
    EXPECT_EQ(held, 0) << "another sign-in is held than the one the disk could not keep";
    expected = 0;
  }
  if (told.lost != 0) {
    EXPECT_NE(held, told.lost) << "the lost key's sign-in is back";
  }
  if (told.overtaken != 0) {
    EXPECT_NE(held, told.overtaken) << "the overtaken sign-in is back";
  }
  if (told.school) {
    EXPECT_EQ(s.schoolNow(*next), s.chosenAgain.value_or(*told.school))
        << "the school chosen changed across the start";
  }
  // Only the pair a renewal swapped, which a keychain refusing every change
  // until after the close (or a kill) kept from being kept, excuses the
  // loss: the platform has retired the pair the keychain holds, and refused
  // it at this start.
  const bool retired =
      told.swapsPair && s.refused(s.aRefresh) &&
      (killed || (row.lasting && (row.fault == Fault::DiskFull || row.fault == Fault::ReadOnly)));
  if (expected != 0 && !(expected == told.staying && retired)) {
    EXPECT_EQ(held, expected) << "a learner who did not sign out lost the sign-in";
    // Held here is not enough: the platform must still take the sign-in.
    const std::vector<std::string> live = platform.LiveRefreshTokens();
    EXPECT_NE(std::find(live.begin(), live.end(), next->tokens->RefreshToken()), live.end())
        << "the sign-in of a learner who did not sign out was ended on the platform";
  }
  if (told.staying != 0 && told.staying == s.a && !retired) {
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
  checks.nothingOfAnotherServed(*next, "at the next start");
  for (const Call& c : platform.Calls()) {
    const int account = platform.AccountOf(c.Bearer());
    if (account == 0 || account == s.a || account == s.earlier) continue;
    EXPECT_NE(c.path, kAnswersA) << "A's answer went under another's token";
    EXPECT_EQ(c.body.find(kWordsOfA), std::string::npos) << c.method << " " << c.path;
  }
  // Every sign-in still live on the platform is the one held here: every
  // other was ended, and none lives on with nothing here to end it. A kill
  // may leave a pair the platform made while the program died unkept.
  const std::string heldRefresh = next->tokens->RefreshToken();
  for (const std::string& live : platform.LiveRefreshTokens()) {
    if (live == heldRefresh || s.refused(live)) continue;
    const bool before =
        std::find(s.liveBefore.begin(), s.liveBefore.end(), live) != s.liveBefore.end();
    if (killed && !before) continue;
    // A run without a keychain keeps its sign-ins in memory alone: a kill
    // takes them with it, and nothing after it can end them.
    if (killed && row.road.keychainAway) continue;
    ADD_FAILURE() << "a sign-in of account " << platform.AccountOf(live)
                  << " lives on the platform with nothing here to end it";
  }
  checks.tokensWentOnlyWhereGiven(0);
  (void)checks.backToWork(*next, "at the next start");
  ProxyPeer::awaitBackground(next->proxy);
  s.closeWithinItsBound(*next);
  return met;
}

TEST_P(SignInSweep, EveryStepFailsInTurnAndTheNextStartIsSound) {
  const std::string name = GetParam().name();
  // VELKORA_SWEEP_OPEN=run runs the rows open today too, to see which of
  // them the mends that landed have closed.
  const char* open = std::getenv("VELKORA_SWEEP_OPEN");
  if (auto why = openTodayFor(name); why && !(open && std::string_view(open) == "run")) {
    GTEST_SKIP() << "open today: " << *why;
  }
  if (GetParam().race && !GetParam().road.noRace.empty()) GTEST_SKIP() << GetParam().road.noRace;
  // The step numbers run until the road no longer meets the fault.
  constexpr int kMost = 200;
  int n = 1;
  for (; n <= kMost; ++n) {
    const bool met = once(n);
    if (HasFatalFailure() || !met || GetParam().fault == Fault::None) break;
  }
  EXPECT_LT(n, kMost) << "the road met the fault at every step up to " << kMost;
  // A row of two faults cannot meet its first one where the first alone cannot.
  const auto why = cannotMeet().find(name.substr(0, name.find("_And")));
  const auto& second = GetParam().second;
  if (n == 1 && second && second->first == Fault::Kill && why == cannotMeet().end()) {
    // Nothing of the run reaches the disk after a kill, and nothing more is
    // counted: a step the first fault waits for never comes when the kill
    // comes first.
    GTEST_SKIP() << "the kill comes before the first fault's step";
  }
  if (n == 1 && GetParam().fault != Fault::None) {
    ASSERT_NE(why, cannotMeet().end()) << "the row never met its fault, and says not why";
    GTEST_SKIP() << why->second;
  }
  EXPECT_EQ(why, cannotMeet().end()) << "the row meets the fault it says it cannot meet";
}

INSTANTIATE_TEST_SUITE_P(Roads, SignInSweep, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return info.param.name();
                         });

// A request's keychain call waits at most the request's own deadline, though
// the keychain's bound (the product's) is longer: the request answers from
// what it has, and what the keychain did not take is owed.
TEST(ARequestOfThePage, WaitsForAKeychainThatHangsAtMostItsOwnDeadline) {
  // Well under the keychain's bound, by more than the slack.
  constexpr std::chrono::milliseconds kDeadline = 1s;
  static_assert(kDeadline + kSlack < keychain::kBound);
  struct Case {
    std::string name;
    bool signedIn;  // A is signed in before the request
    std::function<Answer(Sweep&)> request;
    int code;  // the answer, 0: not looked at
  };
  const std::vector<Case> cases = {
      {"a page whose answer hands over a new access token", true,
       [&](Sweep& s) {
         s.platform.SendNewTokens(true);
         return s.serve(*s.run, "GET", kPageB, "", kDeadline);
       },
       200},
      {"a sign-in", false,
       [&](Sweep& s) {
         return s.serve(*s.run, "POST", "/api/v1/auth/signin/start",
                        R"({"email":"someone@example.org"})", kDeadline);
       },
       0},
      {"a sign-out", true,
       [&](Sweep& s) { return s.serve(*s.run, "POST", "/api/v1/auth/logout", "", kDeadline); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Platform platform;
    testing::AddSessions(platform, {kSessionA, kSessionB});
    store::testing::TempDir dir;
    Sweep s(platform, dir);
    s.run = s.start();
    ASSERT_TRUE(s.run);
    ASSERT_EQ(s.run->keys->Bound(), keychain::kBound);
    if (c.signedIn) {
      ASSERT_EQ(s.signInThroughThePage().second, 200);
    }
    ProxyPeer::awaitBackground(s.run->proxy);
    s.disk->Arm(Fault::KeychainHang, 1);
    const Answer got = c.request(s);
    EXPECT_TRUE(s.disk->Met()) << "the request made no keychain call";
    if (c.code != 0) {
      EXPECT_EQ(got.code, c.code) << got.body;
    }
    s.disk->Release();
    s.disk->AwaitUnhung();
    s.disk->Clear();
    ProxyPeer::awaitBackground(s.run->proxy);
    s.closeAfterItsWork();
  }
}

}  // namespace
}  // namespace velkora::proxy
