// A keychain that hangs (an unlock prompt, a Secret Service that does not
// answer on the bus) holds its own caller alone: the sign-ins, the sign-outs
// and the pages of others answer meanwhile, within their own bounds, and
// what the hanging call was keeping is not lost once it answers.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/proxy_testing.h"
#include "support/failing_vfs.h"
#include "support/hanging_keychain.h"

namespace velkora::proxy::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::FailingVfs;
using testsupport::HangingKeychain;
using Op = HangingKeychain::Op;

// How long a test waits for an answer before it counts as held up: a failure
// bound only. The keychain's own bound is set past it, so that an answer in
// time is one that did not wait for the hanging call.
constexpr auto kFailAfter = 10s;
constexpr auto kHangsLonger = std::chrono::minutes(2);

struct Answer {
  int code = 0;
  std::string body;
};

class KeychainHangTest : public ProxyTest {
 protected:
  std::shared_ptr<HangingKeychain> hanging = std::make_shared<HangingKeychain>(backend);
  const Context bg = Context::Background();

  KeychainHangTest() { keys = keychain::Keychain::Open(std::string(kService), hanging); }

  void SetUp() override {
    // Before the store is opened: the store's file goes through it.
    FailingVfs::Install();
    ProxyTest::SetUp();
  }
  void TearDown() override {
    FailingVfs::Disarm();
    hanging->LetGo();
  }

  // The store refuses every write from now on, as a full disk does.
  void storeRefuses() { FailingVfs::Arm(dir.Path(), 1); }

  std::future<Answer> inBackground(Proxy& p, std::string method, std::string target,
                                   std::string body = "") {
    return std::async(std::launch::async, [this, &p, method, target, body] {
      auto r = request(method, target, body, {{"Content-Type", "application/json"}});
      http::Recorder rec;
      p.ServeHTTP(rec, r);
      return Answer{rec.Code(), rec.Body()};
    });
  }
  std::future<Answer> inBackground(std::string method, std::string target, std::string body = "") {
    return inBackground(proxy, std::move(method), std::move(target), std::move(body));
  }
  std::future<Answer> signInThroughThePage(Proxy& p) {
    return inBackground(p, "POST", "/api/v1/auth/signin/start", R"({"email":"b@b"})");
  }

  // The answer, or a failure when it did not come within the failure bound;
  // the keychain is let go then, so that the test can end.
  std::optional<Answer> answered(std::future<Answer>& f, std::string_view what) {
    if (f.wait_for(kFailAfter) == std::future_status::ready) return f.get();
    ADD_FAILURE() << what << " waited for a keychain call that hangs";
    hanging->LetGo();
    f.wait();
    return std::nullopt;
  }

  // Until the call that answered late has left the entry's line: the
  // keychain turns a call away (ErrLate) while one given up on is still on
  // its way. Each try answers at once; a failure bound only.
  bool lineFree(std::string_view entry) {
    const auto giveUp = std::chrono::steady_clock::now() + kFailAfter;
    while (std::chrono::steady_clock::now() < giveUp) {
      auto got = keys->Get(entry);
      if (got || !got.error().Is(keychain::ErrLate)) return true;
      std::this_thread::yield();
    }
    return false;
  }

  std::optional<std::string> slot(int i) {
    return backend->Stored(std::string(kService) + ":signin.to-end." + std::to_string(i));
  }
  std::vector<store::Revoke> rows() {
    auto r = db->Revokes(bg);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<store::Revoke>{};
  }
};

// ---- The slots of the sign-ins to end

struct SlotCase {
  std::string name;
  // The store takes rows again once the hanging write is on its way.
  bool storeBack = false;
};

class SlotHangTest : public KeychainHangTest, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(SlotHangTest, ASlotWriteThatHangsHoldsUpNoSignOutNorSignIn) {
  const SlotCase& c = GetParam();
  ASSERT_TRUE(db->Unlock(bg));
  const auto a = signIn();
  online->Set(false);
  // A pair that came back after its sign-in ended, to be ended on the
  // platform; the store refuses it, and its slot's write hangs.
  const auto x = platform.SignIn();
  keys->SetBound(kHangsLonger);
  storeRefuses();
  hanging->Hang(Op::Change, "signin.to-end.0");
  auto orphan = std::async(std::launch::async, [&] {
    proxy.KeepToEnd(platform.Base(), auth::Held{.Access = x.access, .Refresh = x.refresh});
  });
  ASSERT_TRUE(hanging->AwaitHung(1, kFailAfter));
  if (c.storeBack) FailingVfs::Disarm();

  // A signs out meanwhile.
  auto out = inBackground("POST", "/api/v1/auth/logout");
  const auto signedOut = answered(out, "the sign-out");
  ASSERT_TRUE(signedOut);
  EXPECT_EQ(signedOut->code, c.storeBack ? 204 : 200) << signedOut->body;
  EXPECT_FALSE(tokens->SignedIn());
  if (c.storeBack) {
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows().front().Refresh, a.refresh);
  } else {
    // Kept in a slot of its own: the one that hangs is not free.
    EXPECT_TRUE(slot(1) && slot(1)->find(a.refresh) != std::string::npos)
        << "A's ending was not kept where a later start finds it";
  }

  // B signs in meanwhile, the line back for it: the sign-in's settling
  // takes the same lock.
  online->Set(true);
  auto in = signInThroughThePage(proxy);
  const auto signedIn = answered(in, "the sign-in");
  ASSERT_TRUE(signedIn);
  ProxyPeer::awaitBackground(proxy);
  online->Set(false);
  if (c.storeBack) {
    EXPECT_EQ(signedIn->code, 200) << signedIn->body;
    EXPECT_TRUE(tokens->SignedIn());
  } else {
    // The store still holds A's things: a plain refusal, at once.
    EXPECT_NE(signedIn->body.find(kStorageRefusesText), std::string::npos) << signedIn->body;
  }
  EXPECT_EQ(hanging->Hung(), 1) << "the slot's write should still hang";

  // The keychain answers: X's write goes through, and X is kept for good,
  // in its slot or (once the store takes it) in a row.
  hanging->LetGo();
  ASSERT_EQ(orphan.wait_for(kFailAfter), std::future_status::ready);
  ProxyPeer::awaitBackground(proxy);
  if (c.storeBack) {
    bool inRow = false;
    for (const store::Revoke& rv : rows()) inRow = inRow || rv.Refresh == x.refresh;
    EXPECT_TRUE(inRow) << "X is kept nowhere a later start finds it";
    EXPECT_FALSE(slot(0)) << "the slot of X, kept by the store now, was not emptied";
  } else {
    EXPECT_TRUE(slot(0) && slot(0)->find(x.refresh) != std::string::npos)
        << "X was not written to its slot once the keychain answered";
  }
  EXPECT_TRUE(platform.Valid(x.access));

  // The next replay ends X and A on the platform, and empties the slots.
  FailingVfs::Disarm();
  online->Set(true);
  proxy.RevokePending(bg);
  ProxyPeer::awaitBackground(proxy);
  EXPECT_FALSE(platform.Valid(x.access)) << "X was lost unended";
  EXPECT_FALSE(platform.Valid(a.access)) << "A was lost unended";
  proxy.Settle(bg);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(slot(i)) << "slot " << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, SlotHangTest,
                         ::testing::Values(SlotCase{"TheStoreRefusesThroughout", false},
                                           SlotCase{"TheStoreTakesRowsAgain", true}),
                         [](const auto& info) { return info.param.name; });

// A slot whose write did not answer in time may still take it: it stays the
// sign-in's own, and another sign-in to end goes to another slot.
TEST_F(KeychainHangTest, ASlotWhoseWriteDidNotAnswerIsNoOtherSignInsSlot) {
  const auto a = signIn();
  online->Set(false);
  // The start has read every slot: all free.
  proxy.Startup(bg, true);
  ProxyPeer::awaitBackground(proxy);
  const auto x = platform.SignIn();
  storeRefuses();
  keys->SetBound(100ms);
  hanging->Hang(Op::Change, "signin.to-end.0");
  proxy.KeepToEnd(platform.Base(), auth::Held{.Access = x.access, .Refresh = x.refresh});
  // X's write is still on its way in the keychain; A signs out.
  auto out = serve("POST", "/api/v1/auth/logout", "", {{"Content-Type", "application/json"}});
  EXPECT_EQ(out.Code(), 200) << out.Body();
  EXPECT_NE(out.Body().find(kSignedOutClosedText), std::string::npos) << out.Body();
  EXPECT_TRUE(slot(1) && slot(1)->find(a.refresh) != std::string::npos)
      << "A's ending was not kept where a later start finds it";
  // The keychain answers, late: X's write goes through, and the next
  // settling writes X there once more, kept for good.
  hanging->LetGo();
  ASSERT_TRUE(hanging->AwaitAnswered(1, kFailAfter));
  ASSERT_TRUE(lineFree("signin.to-end.0"));
  proxy.Settle(bg);
  EXPECT_TRUE(slot(0) && slot(0)->find(x.refresh) != std::string::npos);
  EXPECT_TRUE(slot(1) && slot(1)->find(a.refresh) != std::string::npos);
  // A next start finds both, and its replay ends them.
  FailingVfs::Disarm();
  ProxyPeer::awaitBackground(proxy);
  auto next = startAgain();
  ASSERT_TRUE(next);
  online->Set(true);
  next->proxy.RevokePending(bg);
  EXPECT_FALSE(platform.Valid(x.access)) << "X was lost unended";
  EXPECT_FALSE(platform.Valid(a.access)) << "A was lost unended";
}

// A slot whose read did not answer is not known: it may hold a sign-in to end
// of an earlier run, and is never written over as if it were free.
TEST_F(KeychainHangTest, ASlotWhoseReadDidNotAnswerIsNeverTakenAsFree) {
  const auto y = platform.SignIn();
  ASSERT_TRUE(backend->Write(kService, "signin.to-end.0",
                             R"({"base":")" + platform.Base() + R"(","refresh":")" + y.refresh +
                                 R"(","access":")" + y.access + R"("})"));
  ASSERT_TRUE(db->Unlock(bg));
  online->Set(false);
  // This start's read of the slot does not answer in time.
  keys->SetBound(100ms);
  hanging->Hang(Op::Read, "signin.to-end.0");
  proxy.Startup(bg, true);
  ProxyPeer::awaitBackground(proxy);
  const auto x = platform.SignIn();
  storeRefuses();
  proxy.KeepToEnd(platform.Base(), auth::Held{.Access = x.access, .Refresh = x.refresh});
  hanging->LetGo();
  ASSERT_TRUE(hanging->AwaitAnswered(1, kFailAfter));
  ASSERT_TRUE(lineFree("signin.to-end.0"));
  proxy.Settle(bg);
  EXPECT_TRUE(slot(0) && slot(0)->find(y.refresh) != std::string::npos)
      << "the earlier run's sign-in to end was written over";
  EXPECT_TRUE(slot(1) && slot(1)->find(x.refresh) != std::string::npos);
  FailingVfs::Disarm();
  online->Set(true);
  proxy.RevokePending(bg);
  EXPECT_FALSE(platform.Valid(y.access)) << "Y was lost unended";
  EXPECT_FALSE(platform.Valid(x.access)) << "X was lost unended";
}

// ---- The count of the slots in use

// The reads a keychain was asked for, by entry, passed on to the one behind.
class ReadsOf final : public keychain::Backend {
 public:
  explicit ReadsOf(std::shared_ptr<keychain::Backend> inner) : inner_(std::move(inner)) {}
  Result<std::string> Read(std::string_view service, std::string_view entry) override {
    {
      std::scoped_lock lock(mu_);
      reads_.emplace_back(entry);
    }
    return inner_->Read(service, entry);
  }
  Result<void> Write(std::string_view service, std::string_view entry,
                     std::string_view value) override {
    return inner_->Write(service, entry, value);
  }
  Result<void> Remove(std::string_view service, std::string_view entry) override {
    return inner_->Remove(service, entry);
  }
  // The reads of the sign-ins to end: their slots, their count and the list
  // of an earlier version.
  std::vector<std::string> toEnd() const {
    std::scoped_lock lock(mu_);
    std::vector<std::string> out;
    for (const std::string& e : reads_) {
      if (e.starts_with("signin.to-end")) out.push_back(e);
    }
    return out;
  }

 private:
  std::shared_ptr<keychain::Backend> inner_;
  mutable std::mutex mu_;
  std::vector<std::string> reads_;
};

class SlotsInUseTest : public KeychainHangTest {
 protected:
  std::optional<std::string> count() {
    return backend->Stored(std::string(kService) + ":signin.to-end.slots");
  }
  // A next start on this computer, through a keychain of its own that
  // records what it reads; its start-up has run.
  struct Started {
    std::shared_ptr<ReadsOf> reads;
    std::unique_ptr<NextRun> run;
  };
  Started startAgainCounting() {
    ProxyPeer::awaitBackground(proxy);
    auto reads = std::make_shared<ReadsOf>(backend);
    auto run = startAgain(keychain::Keychain::Open(std::string(kService), reads));
    EXPECT_TRUE(run);
    return Started{reads, std::move(run)};
  }
};

// A start reads only the slots that may hold a sign-in to end: the count of
// them says how many, from the first. The count covers a slot before the
// slot is written, and comes down once its sign-in has ended.
TEST_F(SlotsInUseTest, AStartReadsTheSlotsInUseAlone) {
  using Reads = std::vector<std::string>;
  ASSERT_TRUE(db->Unlock(bg));
  // A computer whose keychain holds no count (new, or slots of an earlier
  // version): its start reads every slot, and its settling writes the count.
  {
    Started first = startAgainCounting();
    ASSERT_TRUE(first.run);
    EXPECT_EQ(first.reads->toEnd().size(), 10u) << "the count, 8 slots and the earlier list";
    EXPECT_FALSE(count());
    first.run->proxy.Settle(bg);
    EXPECT_EQ(count(), "0");
  }
  {
    Started next = startAgainCounting();
    ASSERT_TRUE(next.run);
    EXPECT_EQ(next.reads->toEnd(), (Reads{"signin.to-end.slots", "signin.to-end"}));
  }

  // A sign-in to end that the store refuses goes to the first slot, which
  // the count covers first; the next start reads that slot and ends it.
  online->Set(false);
  proxy.Startup(bg, true);
  const auto x = platform.SignIn();
  storeRefuses();
  proxy.KeepToEnd(platform.Base(), auth::Held{.Access = x.access, .Refresh = x.refresh});
  EXPECT_EQ(count(), "1");
  EXPECT_TRUE(slot(0) && slot(0)->find(x.refresh) != std::string::npos);
  FailingVfs::Disarm();
  {
    Started next = startAgainCounting();
    ASSERT_TRUE(next.run);
    EXPECT_EQ(next.reads->toEnd(),
              (Reads{"signin.to-end.slots", "signin.to-end.0", "signin.to-end"}));
    online->Set(true);
    next.run->proxy.RevokePending(bg);
    EXPECT_FALSE(platform.Valid(x.access)) << "X was lost unended";
    // Its slot goes, and the count comes down with it.
    next.run->proxy.Settle(bg);
    EXPECT_FALSE(slot(0));
    EXPECT_EQ(count(), "0");
    online->Set(false);
  }
  {
    Started next = startAgainCounting();
    ASSERT_TRUE(next.run);
    EXPECT_EQ(next.reads->toEnd(), (Reads{"signin.to-end.slots", "signin.to-end"}));
  }
}

// A count that is refused or does not answer when it must cover a new slot
// keeps the sign-in to end out of that slot: a later start, which reads the
// slots the count covers alone, would not find it there. It is kept for the
// run meanwhile, and goes to the slot once the count has covered it.
TEST_F(SlotsInUseTest, NoSlotIsWrittenPastTheCount) {
  ASSERT_TRUE(db->Unlock(bg));
  online->Set(false);
  proxy.Startup(bg, true);
  proxy.Settle(bg);
  ASSERT_EQ(count(), "0");
  const auto x = platform.SignIn();
  storeRefuses();
  keys->SetBound(100ms);
  hanging->Hang(Op::Change, "signin.to-end.slots");
  proxy.KeepToEnd(platform.Base(), auth::Held{.Access = x.access, .Refresh = x.refresh});
  EXPECT_FALSE(slot(0)) << "a slot the count does not cover was written";
  EXPECT_TRUE(sink->Has("in memory for this run only"));
  {
    // A start now finds nothing to end in the keychain: the run keeps it.
    Started next = startAgainCounting();
    ASSERT_TRUE(next.run);
    EXPECT_EQ(next.reads->toEnd(),
              (std::vector<std::string>{"signin.to-end.slots", "signin.to-end"}));
  }
  // The keychain answers: the raise goes through late, and the next settling
  // writes the count and the slot.
  hanging->LetGo();
  ASSERT_TRUE(hanging->AwaitAnswered(1, kFailAfter));
  ASSERT_TRUE(lineFree("signin.to-end.slots"));
  proxy.Settle(bg);
  EXPECT_EQ(count(), "1");
  EXPECT_TRUE(slot(0) && slot(0)->find(x.refresh) != std::string::npos);
  FailingVfs::Disarm();
  Started next = startAgainCounting();
  ASSERT_TRUE(next.run);
  online->Set(true);
  next.run->proxy.RevokePending(bg);
  EXPECT_FALSE(platform.Valid(x.access)) << "X was lost unended";
}

// A slot read at the start holds a sign-in to end while the count could not
// be read. Whatever count the keychain holds covers that slot, so the pair
// a renewal brings on the way of its ending goes back into it at once, with
// no count asked for first: the pair the slot held is spent on the platform.
TEST_F(SlotsInUseTest, ARenewedPairGoesBackToItsSlotWhileTheCountIsNotKnown) {
  ASSERT_TRUE(db->Unlock(bg));
  const auto y = platform.SignIn();
  ASSERT_TRUE(backend->Write(kService, "signin.to-end.slots", "1"));
  ASSERT_TRUE(backend->Write(kService, "signin.to-end.0",
                             R"({"base":")" + platform.Base() + R"(","refresh":")" + y.refresh +
                                 R"(","access":")" + y.access + R"("})"));
  // The platform asks for a renewal before it ends Y, and then cannot be
  // reached for a while.
  auto logouts = std::make_shared<std::atomic<int>>(0);
  platform.Script(
      "POST", "/api/v1/auth/logout",
      [logouts](const testsupport::Call&) {
        return logouts->fetch_add(1) == 0
                   ? testsupport::Reply::Status(401)
                   : testsupport::Reply::Problem(503, "The service is busy.");
      },
      true);
  storeRefuses();
  // This start's reads of the count do not answer in time.
  keys->SetBound(100ms);
  hanging->Hang(Op::Read, "signin.to-end.slots");
  online->Set(true);
  proxy.Startup(bg, true);
  ProxyPeer::awaitBackground(proxy);
  proxy.RevokePending(bg);
  ProxyPeer::awaitBackground(proxy);
  ASSERT_GE(logouts->load(), 2) << "the ending never met the renewal";
  const std::vector<std::string> live = platform.LiveRefreshTokens();
  ASSERT_EQ(live.size(), 1u) << "Y's renewed pair is not the one live sign-in";
  EXPECT_NE(live[0], y.refresh);
  EXPECT_TRUE(slot(0) && slot(0)->find(live[0]) != std::string::npos)
      << "the renewed pair is not where a later start finds it";
  // A later start, with the line back, ends it.
  hanging->LetGo();
  platform.Unscript("POST", "/api/v1/auth/logout");
  FailingVfs::Disarm();
  Started next = startAgainCounting();
  ASSERT_TRUE(next.run);
  next.run->proxy.RevokePending(bg);
  EXPECT_TRUE(platform.LiveRefreshTokens().empty()) << "the renewed pair was lost unended";
}

// ---- The sign-in's settling

class SettleHangTest;

struct SettleCase {
  std::string name;
  // Brings the keychain to where the settling's own call to it hangs, and
  // gives the proxy that serves the sign-in (the test's, or a next run's).
  std::function<Proxy*(SettleHangTest&, std::unique_ptr<NextRun>&)> hangs;
};

class SettleHangTest : public KeychainHangTest, public ::testing::WithParamInterface<SettleCase> {
 public:
  // This start's look-up finds no keychain: it keeps its entries in memory,
  // and looks again at every settling. That look-up hangs.
  static Proxy* memoryOnlyRun(SettleHangTest& t, std::unique_ptr<NextRun>& run) {
    t.backend->FailProbe(Error("the keyring is locked"));
    auto memoryOnly = keychain::Keychain::Open(std::string(kService), t.hanging);
    t.backend->FailProbe(std::nullopt);
    EXPECT_FALSE(memoryOnly->Durable());
    run = t.startAgain(memoryOnly);
    if (!run) return nullptr;
    memoryOnly->SetBound(kHangsLonger);
    t.hanging->Hang(Op::Read, "probe");
    return &run->proxy;
  }

  // A signs out; the keychain does not answer in time for the wipe's
  // renewed data key, whose promotion is then owed. Its next offer hangs.
  static Proxy* owedPromotion(SettleHangTest& t, std::unique_ptr<NextRun>&) {
    EXPECT_TRUE(t.db->Unlock(t.bg));
    (void)t.signIn();
    t.keys->SetBound(100ms);
    t.hanging->Hang(Op::Change, "datakey");
    auto out = t.serve("POST", "/api/v1/auth/logout", "", {{"Content-Type", "application/json"}});
    EXPECT_EQ(out.Code(), 204) << out.Body();
    t.hanging->LetGo();
    EXPECT_TRUE(t.hanging->AwaitAnswered(1, kFailAfter));
    EXPECT_TRUE(t.lineFree("datakey"));
    t.keys->SetBound(kHangsLonger);
    t.hanging->Hang(Op::Change, "datakey");
    return &t.proxy;
  }
};

TEST_P(SettleHangTest, ASignInAnswersWhileItsSettlingsKeychainCallHangs) {
  std::unique_ptr<NextRun> run;
  Proxy* p = GetParam().hangs(*this, run);
  ASSERT_NE(p, nullptr);
  auto in = signInThroughThePage(*p);
  const auto signedIn = answered(in, "the sign-in");
  ASSERT_TRUE(signedIn);
  EXPECT_EQ(signedIn->code, 200) << signedIn->body;
  // The settling did meet the keychain that hangs, on a task of its own.
  EXPECT_TRUE(hanging->AwaitHung(1, kFailAfter));
  hanging->LetGo();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettleHangTest,
    ::testing::Values(SettleCase{"TheLookUpOfAMemoryOnlyRun", SettleHangTest::memoryOnlyRun},
                      SettleCase{"TheOwedPromotionOfTheDataKey", SettleHangTest::owedPromotion}),
    [](const auto& info) { return info.param.name; });

// ---- A data key that is late

class LateKeyTest : public KeychainHangTest {
 protected:
  void SetUp() override {
    KeychainHangTest::SetUp();
    proxy.App = http::MakeHandler([](http::ResponseWriter& w, http::Request&) {
      w.WriteHeader(200);
      (void)w.Write("the app's page");
    });
    // The start's look-up of the data key fails: the first request that
    // needs it looks again, and that look-up hangs.
    backend->FailAll(Error("the keyring is locked"));
    proxy.Startup(bg, true);
    backend->FailAll(std::nullopt);
    ProxyPeer::awaitBackground(proxy);
    keys->SetBound(kHangsLonger);
    hanging->Hang(Op::Read, "datakey");
    first = inBackground("GET", "/api/v1/quenlo/subjects");
    ASSERT_TRUE(hanging->AwaitHung(1, kFailAfter));
  }
  void TearDown() override {
    hanging->LetGo();
    if (first.valid()) first.wait();
    KeychainHangTest::TearDown();
  }
  std::future<Answer> first;
};

TEST_F(LateKeyTest, OthersAnswerWhileTheFirstRequestsLookUpHangs) {
  struct row {
    std::string name;
    std::string target;
    // The request's own deadline; none: it has no deadline.
    std::optional<std::chrono::milliseconds> deadline;
    int code;
    std::string_view says;
  };
  const std::vector<row> rows{
      {"the app's own page needs no key", "/", std::nullopt, 200, "the app's page"},
      {"a request that needs the key, after its own deadline", "/api/v1/quenlo/subjects", 200ms,
       503, kKeyLateText},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto f = std::async(std::launch::async, [&] {
      auto req = request("GET", r.target);
      Context::Cancel cancel = [] {};
      if (r.deadline) std::tie(req.ctx, cancel) = Context::Background().WithTimeout(*r.deadline);
      http::Recorder rec;
      proxy.ServeHTTP(rec, req);
      cancel();
      return Answer{rec.Code(), rec.Body()};
    });
    const auto got = answered(f, r.name);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->code, r.code) << got->body;
    EXPECT_NE(got->body.find(r.says), std::string::npos) << got->body;
    EXPECT_EQ(hanging->Hung(), 1) << "the first request's look-up should still hang";
  }
}

}  // namespace
}  // namespace velkora::proxy::testing
