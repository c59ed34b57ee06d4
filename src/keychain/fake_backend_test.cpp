/*
 * Checks the fault-injecting wrapper by placing it over an in-memory store and comparing what each
 * side saw. Tests arm faults by call number, make reads and changes, then check the errors, the
 * wrapper's counts and the calls that got through to the store. One test puts a Keychain on top,
 * and the last shares one wrapper among several threads.
 */
#include "keychain/fake_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "keychain/keychain.h"

namespace velkora::keychain {
namespace {

using Op = FaultyBackend::Op;

// Armed as the fault, then looked for with Is, which tells an injected failure from an answer of
// the store.
const Error kAway("the credential manager is away");

// Keeps hold of both layers, so a test can see what the wrapper let through. A new one starts with
// all counts at zero.
struct Faulty {
  std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();
  std::shared_ptr<FaultyBackend> faulty = std::make_shared<FaultyBackend>(fake);
};

// One call of kind `op` on the entry "e" of service "S": a read, or a write.
Result<void> callOf(Backend& b, Op op) {
  if (op == Op::Read) {
    auto got = b.Read("S", "e");
    // Nothing is stored under "e" until the first write, so a missing entry counts as success
    // here; otherwise reads would fail without any fault.
    if (!got && !got.error().Is(ErrNotFound)) return Fail(got.error());
    return Ok();
  }
  return b.Write("S", "e", "v");
}

std::string nameOf(Op op) {
  return op == Op::Read ? "read" : "change";
}

TEST(FaultyBackend, FailNthFailsThatCallOnceWithoutPassingIt) {
  struct Case {
    Op op;
    int n;
    int failsAt;  // the call (of the five made) that fails
  };
  // The last two rows pin the lower limit: 0 and -2 both mean the next call.
  const Case cases[] = {{Op::Read, 1, 1},   {Op::Read, 3, 3},   {Op::Change, 1, 1},
                        {Op::Change, 5, 5}, {Op::Change, 0, 1}, {Op::Read, -2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(nameOf(c.op) + " n=" + std::to_string(c.n));
    Faulty w;
    // Earlier calls of both kinds: the count starts at FailNth.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(callOf(*w.faulty, Op::Read));
      ASSERT_TRUE(callOf(*w.faulty, Op::Change));
    }
    // Two calls of this kind are already counted, so n = 3 arms number 5, which is the third call
    // of the loop below.
    w.faulty->FailNth(c.op, c.n, kAway);
    for (int i = 1; i <= 5; ++i) {
      const int innerBefore = w.fake->Calls();
      auto r = callOf(*w.faulty, c.op);
      EXPECT_EQ(r.has_value(), i != c.failsAt) << "call " << i;
      if (!r) {
        EXPECT_TRUE(r.error().Is(kAway));
      }
      // A failed call never reaches the back-end behind.
      EXPECT_EQ(w.fake->Calls() - innerBefore, i == c.failsAt ? 0 : 1) << "call " << i;
    }
    // Two calls before arming plus five after it, the failed one included; the other kind stays at
    // its first two.
    EXPECT_EQ(w.faulty->Calls(c.op), 7);
    EXPECT_EQ(w.faulty->Calls(c.op == Op::Read ? Op::Change : Op::Read), 2);
    EXPECT_EQ(w.faulty->Met(), 1);
  }
}

TEST(FaultyBackend, FailFromFailsEveryLaterCallUntilCleared) {
  for (Op op : {Op::Read, Op::Change}) {
    SCOPED_TRACE(nameOf(op));
    Faulty w;
    ASSERT_TRUE(callOf(*w.faulty, op));
    // One call is already counted, so the fault starts at number 3: call 2 still passes, calls 3
    // to 5 fail, and call 6 comes after Clear.
    w.faulty->FailFrom(op, 2, kAway);
    EXPECT_TRUE(callOf(*w.faulty, op));
    for (int i = 0; i < 3; ++i) {
      auto r = callOf(*w.faulty, op);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(kAway));
    }
    // The other kind is not touched.
    EXPECT_TRUE(callOf(*w.faulty, op == Op::Read ? Op::Change : Op::Read));
    EXPECT_EQ(w.faulty->Met(), 3);
    w.faulty->Clear();
    EXPECT_TRUE(callOf(*w.faulty, op));
    EXPECT_EQ(w.faulty->Met(), 3);
    // The counts go on across Clear.
    EXPECT_EQ(w.faulty->Calls(op), 6);
  }
}

TEST(FaultyBackend, ClearDropsFaultsNotYetMet) {
  Faulty w;
  w.faulty->FailNth(Op::Read, 2, kAway);
  w.faulty->FailFrom(Op::Change, 1, kAway);
  w.faulty->Clear();
  // Three rounds run past both armed numbers, read 2 and change 1, so a fault that survived Clear
  // would show.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(callOf(*w.faulty, Op::Read));
    EXPECT_TRUE(callOf(*w.faulty, Op::Change));
  }
  EXPECT_EQ(w.faulty->Met(), 0);
}

TEST(FaultyBackend, WritesAndRemovesAreChangesAndPassThrough) {
  Faulty w;
  ASSERT_TRUE(w.faulty->Write("S", "signin", "pair"));
  EXPECT_EQ(w.fake->Stored("S:signin").value_or("?"), "pair");
  EXPECT_EQ(w.faulty->Read("S", "signin").value_or("?"), "pair");
  // The write above was change 1, so this fault falls on change 2, the Remove that follows. The
  // value must still be stored afterwards.
  w.faulty->FailNth(Op::Change, 1, kAway);
  auto removed = w.faulty->Remove("S", "signin");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().Is(kAway));
  EXPECT_EQ(w.fake->Stored("S:signin").value_or("?"), "pair");
  ASSERT_TRUE(w.faulty->Remove("S", "signin"));
  EXPECT_FALSE(w.fake->Stored("S:signin"));
  // The back-end's own answers come through unchanged.
  auto gone = w.faulty->Remove("S", "signin");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrNotFound));
  // The write, the failed remove, the one that worked and the one that found nothing.
  EXPECT_EQ(w.faulty->Calls(Op::Change), 4);
  EXPECT_EQ(w.faulty->Calls(Op::Read), 1);
}

TEST(FaultyBackend, TheProbeIsAReadLikeAnyOther) {
  Faulty w;
  // Opening a Keychain looks up "probe" once. The injected error is not ErrNotFound, so the first
  // one stays in memory, and the store behind sees no probe read. The second look-up reaches the
  // empty store, whose ErrNotFound is answer enough to make that Keychain durable.
  w.faulty->FailNth(Op::Read, 1, kAway);
  auto kc = Keychain::Open("S", w.faulty);
  EXPECT_FALSE(kc->Durable());
  EXPECT_EQ(w.faulty->Met(), 1);
  EXPECT_EQ(w.fake->ProbeReads(), 0);
  auto again = Keychain::Open("S", w.faulty);
  EXPECT_TRUE(again->Durable());
  EXPECT_EQ(w.faulty->Calls(Op::Read), 2);
}

TEST(FaultyBackend, FaultsOfOneKindQueueUp) {
  Faulty w;
  const Error second("the second fault");
  w.faulty->FailNth(Op::Read, 1, kAway);
  // Both faults are armed before any call, so they stand at numbers 1 and 3. Meeting the first
  // removes it without shifting the second, and read 2 passes between them.
  w.faulty->FailNth(Op::Read, 3, second);
  auto r1 = callOf(*w.faulty, Op::Read);
  auto r2 = callOf(*w.faulty, Op::Read);
  auto r3 = callOf(*w.faulty, Op::Read);
  ASSERT_FALSE(r1);
  EXPECT_TRUE(r1.error().Is(kAway));
  EXPECT_TRUE(r2);
  ASSERT_FALSE(r3);
  EXPECT_TRUE(r3.error().Is(second));
  EXPECT_EQ(w.faulty->Met(), 2);
}

TEST(FaultyBackend, ANullBackendBehindFailsWhatWouldPass) {
  FaultyBackend faulty(nullptr);
  EXPECT_FALSE(faulty.Read("S", "e"));
  EXPECT_FALSE(faulty.Write("S", "e", "v"));
  EXPECT_FALSE(faulty.Remove("S", "e"));
  // The write and the remove are counted although there was nothing to forward them to.
  EXPECT_EQ(faulty.Calls(Op::Change), 2);
}

TEST(FaultyBackend, ManyThreadsMeetTheOneFaultOnce) {
  Faulty w;
  const int threads = 8, rounds = 50;
  // Armed before the threads start, so the numbers count from zero. Each kind gets 8 * 50 = 400
  // calls: read 123 fails for whichever thread draws it, and changes 301 to 400 fail, 100 in all.
  w.faulty->FailNth(Op::Read, 123, kAway);
  w.faulty->FailFrom(Op::Change, 301, kAway);
  std::atomic<int> readFailures{0}, changeFailures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        if (!callOf(*w.faulty, Op::Read)) ++readFailures;
        if (!callOf(*w.faulty, Op::Change)) ++changeFailures;
      }
    });
  }
  // The totals below hold only once every thread has finished.
  for (auto& th : pool) th.join();
  EXPECT_EQ(readFailures.load(), 1);
  EXPECT_EQ(changeFailures.load(), threads * rounds - 300);
  EXPECT_EQ(w.faulty->Calls(Op::Read), threads * rounds);
  EXPECT_EQ(w.faulty->Calls(Op::Change), threads * rounds);
  EXPECT_EQ(w.faulty->Met(), 1 + threads * rounds - 300);
  // The store counts reads and changes together: 800 calls made less the 101 that met a fault
  // leaves 699.
  EXPECT_EQ(w.fake->Calls(), 2 * threads * rounds - w.faulty->Met());
}

}  // namespace
}  // namespace velkora::keychain
