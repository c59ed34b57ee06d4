/*
 * Checks how contexts end and what they pass on, then how Signal's single slot behaves. The
 * context tests build small trees, end one node or source and look at its neighbours to see which
 * way the stop travelled. The waiting tests use real threads and short sleeps, with long timeouts
 * as a bound that a working wake-up never reaches.
 */
#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace velkora {
namespace {

using namespace std::chrono_literals;

struct RequestID {
  int id;
};

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = Context::Background().WithCancel();
  auto [child, cancelChild] = parent.WithCancel();
  EXPECT_FALSE(child.Done());
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  // A fresh child is needed because the first was cancelled by its own function, which would hide
  // whether the parent's cancel arrives.
  auto [second, cancelSecond] = parent.WithCancel();
  cancelParent();
  EXPECT_TRUE(second.Done());
  ASSERT_TRUE(second.Err());
  EXPECT_TRUE(second.Err()->Is(ErrCanceled));
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, ASecondSourceEndsTheChildToo) {
  auto [parent, cancelParent] = Context::Background().WithCancel();
  std::stop_source life;
  auto [child, cancelChild] = parent.WithCancel(life.get_token());
  auto [other, cancelOther] = parent.WithCancel(life.get_token());
  EXPECT_FALSE(child.Done());
  life.request_stop();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(other.Done());
  EXPECT_FALSE(parent.Done()) << "the second source ends the children only";

  // The remaining ways to end such a child, its own cancel and its parent's, are tried with a
  // source that never stops, so it cannot be the cause.
  std::stop_source unused;
  auto [third, cancelThird] = parent.WithCancel(unused.get_token());
  cancelThird();
  EXPECT_TRUE(third.Done());
  EXPECT_FALSE(unused.stop_requested()) << "the child's own cancel reaches neither source";
  auto [fourth, cancelFourth] = parent.WithCancel(unused.get_token());
  cancelParent();
  EXPECT_TRUE(fourth.Done());
  // A child of an ended source is born ended.
  auto [late, cancelLate] = Context::Background().WithCancel(life.get_token());
  EXPECT_TRUE(late.Done());
}

TEST(Context, DeadlineAndValues) {
  // The value sits one level above the context that is asked, so finding it proves the walk up the
  // parents.
  auto withValue = Context::Background().WithValue(RequestID{42});
  auto [ctx, cancel] = withValue.WithTimeout(1ms);
  // Sleeping 5 ms outlasts the 1 ms deadline, and nobody calls cancel, so the error can only come
  // from the clock.
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded));
  ASSERT_NE(ctx.Value<RequestID>(), nullptr);
  EXPECT_EQ(ctx.Value<RequestID>()->id, 42);
  EXPECT_EQ(ctx.Value<int>(), nullptr);
}

TEST(Context, WithoutCancelKeepsValuesOnly) {
  auto [ctx, cancel] = Context::Background().WithValue(RequestID{7}).WithTimeout(1h);
  Context kept = ctx.WithoutCancel();
  cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(kept.Done());
  EXPECT_FALSE(kept.Deadline());
  ASSERT_NE(kept.Value<RequestID>(), nullptr);
  EXPECT_EQ(kept.Value<RequestID>()->id, 7);
}

TEST(Context, CancelWakesAWaiterAtOnce) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  Signal signal;
  std::atomic<bool> woke{false};
  std::chrono::steady_clock::time_point cancelledAt;
  std::chrono::steady_clock::time_point wokeAt;
  std::thread waiter([&] {
    EXPECT_EQ(signal.Wait(ctx, 30s), Signal::Woke::Done);
    wokeAt = std::chrono::steady_clock::now();
    woke = true;
  });
  // Gives the waiter time to block. If it is slower than that, Wait finds the token already
  // stopped and still returns Done.
  std::this_thread::sleep_for(20ms);
  cancelledAt = std::chrono::steady_clock::now();
  cancel();
  // The join must come before wokeAt is read, since that is a plain variable written by the other
  // thread.
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_LT(wokeAt - cancelledAt, 1s);
  EXPECT_FALSE(ctx.Sleep(1h)) << "a sleep on an ended context returns at once";
}

TEST(Signal, OneSlotCoalesces) {
  Signal s;
  EXPECT_TRUE(s.Notify());
  EXPECT_FALSE(s.Notify());
  EXPECT_FALSE(s.Notify());
  // Three notifications left one signal: this wait takes it, and the next finds the slot empty and
  // runs out its 1 ms.
  EXPECT_EQ(s.Wait(Context::Background(), 1s), Signal::Woke::Signalled);
  EXPECT_EQ(s.Wait(Context::Background(), 1ms), Signal::Woke::TimedOut);
  EXPECT_TRUE(s.Notify());
  EXPECT_TRUE(s.TryTake());
  EXPECT_FALSE(s.TryTake());
}

TEST(Signal, DeadlineEndsTheWait) {
  Signal s;
  auto [ctx, cancel] = Context::Background().WithTimeout(5ms);
  // The 5 ms deadline comes before the 1 h timeout, so the wait ends there and reports Done.
  EXPECT_EQ(s.Wait(ctx, 1h), Signal::Woke::Done);
}

TEST(Signal, NotifyFromAnotherThreadWakes) {
  Signal s;
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    s.Notify();
  });
  EXPECT_EQ(s.Wait(Context::Background(), 30s), Signal::Woke::Signalled);
  t.join();
}

}  // namespace
}  // namespace velkora
