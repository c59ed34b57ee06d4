// The one place that bounds the keychain: a back-end that hangs holds its own
// call alone, the caller stops waiting at its bound or at the close's cut, and
// a change that goes through after its caller gave up is told; a caller's
// own moment ends the wait earlier.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "keychain/fake_backend.h"
#include "keychain/keychain.h"
#include "support/hanging_keychain.h"

namespace velkora::keychain {
namespace {

using namespace std::chrono_literals;
using Hang = testsupport::HangingKeychain::Op;

// A failure bound only: nothing below waits for it to pass.
constexpr auto kFailureBound = 10s;

struct Bounded : ::testing::Test {
  std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();
  std::shared_ptr<testsupport::HangingKeychain> hanging =
      std::make_shared<testsupport::HangingKeychain>(fake);
  std::shared_ptr<Keychain> kc = Keychain::Open("S", hanging);
  ~Bounded() override { hanging->LetGo(); }
};

TEST_F(Bounded, ACallThatHangsEndsAtTheCloseAndHoldsNoOtherEntry) {
  ASSERT_TRUE(kc->Durable());
  kc->SetBound(1h);  // only the cut ends the wait
  hanging->Hang(Hang::Change, "signin");
  auto setting = std::async(std::launch::async, [&] { return kc->Set("signin", "v"); });
  ASSERT_TRUE(hanging->AwaitHung(1, kFailureBound));
  // Another entry answers meanwhile.
  EXPECT_TRUE(kc->Set("datakey", "k"));
  kc->Cut(1h);
  ASSERT_EQ(setting.wait_for(kFailureBound), std::future_status::ready);
  auto set = setting.get();
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().Is(ErrLate)) << set.error().Text();
}

TEST_F(Bounded, ACallAfterTheCutWaitsAtMostTheCutsBound) {
  kc->SetBound(1h);
  kc->Cut(10ms);
  hanging->Hang(Hang::Read);
  auto got = kc->Get("signin");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrLate));
}

TEST_F(Bounded, AChangeThatGoesThroughLateIsToldAndTheNextWaitsNotBehindIt) {
  kc->SetBound(10ms);
  hanging->Hang(Hang::Change, "signin");
  // Told on the call's own thread, which may outlive this test's scope.
  auto told = std::make_shared<std::promise<bool>>();
  auto late = told->get_future();
  auto set = kc->Set("signin", "v", std::nullopt,
                     [told](const Result<void>& r) { told->set_value(bool(r)); });
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().Is(ErrLate));
  // The entry's next call fails at once, without reaching the back-end.
  kc->SetBound(1h);
  auto next = kc->Set("signin", "w");
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().Is(ErrLate));
  // The first call reaches the back-end in its own time (its caller may have
  // given up before its thread ran); the next one never does.
  ASSERT_TRUE(hanging->AwaitHung(1, kFailureBound));
  EXPECT_EQ(hanging->Hung(), 1);
  hanging->LetGo();
  ASSERT_EQ(late.wait_for(kFailureBound), std::future_status::ready);
  EXPECT_TRUE(late.get());
  EXPECT_EQ(fake->Stored("S:signin"), "v");
}

TEST_F(Bounded, ACallWithinACallersMomentEndsAtItThoughItsBoundIsLonger) {
  kc->SetBound(1h);
  hanging->Hang(Hang::Read, "signin");
  auto getting = std::async(std::launch::async, [&] {
    // The outer moment is the earlier one: the inner one does not lengthen it.
    Within request(std::chrono::steady_clock::now() + 20ms);
    Within inner(std::chrono::steady_clock::now() + 1h);
    return kc->Get("signin");
  });
  const bool ended = getting.wait_for(kFailureBound) == std::future_status::ready;
  hanging->LetGo();
  ASSERT_TRUE(ended) << "the call waited past its caller's moment";
  auto got = getting.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrLate)) << got.error().Text();
}

TEST_F(Bounded, ACallWhoseCallersMomentHasPassedIsNotMade) {
  kc->SetBound(1h);
  std::atomic<bool> reached = false;
  {
    Within request(std::chrono::steady_clock::now() - 1ms);
    auto set = kc->Set("signin", "v", std::nullopt, [&](const Result<void>&) { reached = true; });
    ASSERT_FALSE(set);
    EXPECT_TRUE(set.error().Is(ErrLate));
  }
  // Once the moment's scope has ended the entry's next call is made, and one
  // that had reached the back-end before it would have been told first.
  EXPECT_TRUE(kc->Set("signin", "w"));
  EXPECT_FALSE(reached) << "the call reached the back-end";
  EXPECT_EQ(fake->Stored("S:signin"), "w");
}

TEST_F(Bounded, AReprobeWhoseLookUpHangsEndsAtItsBoundStillInMemory) {
  hanging->Hang(Hang::Read, "probe");
  kc.reset();
  // The opening's look-up hangs too: it ends at the bound, memory-only.
  auto opening = std::async(std::launch::async, [&] { return Keychain::Open("S", hanging); });
  ASSERT_TRUE(hanging->AwaitHung(1, kFailureBound));
  ASSERT_EQ(opening.wait_for(kFailureBound), std::future_status::ready)
      << "the opening waited for a keychain that hangs";
  kc = opening.get();
  EXPECT_FALSE(kc->Durable());
  ASSERT_TRUE(kc->Set("signin", "v"));
  kc->SetBound(10ms);
  // The opening's look-up is still on its way: the next fails at once.
  auto moved = kc->Reprobe();
  EXPECT_FALSE(moved.durable);
  EXPECT_TRUE(moved.err);
  EXPECT_EQ(kc->Get("signin"), "v");
}

}  // namespace
}  // namespace velkora::keychain
