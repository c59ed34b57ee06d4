#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "keychain/fake_backend.h"
#include "keychain/keychain.h"

namespace velkora::keychain {
namespace {

using Op = FaultyBackend::Op;
using Displaced = std::vector<std::pair<std::string, std::string>>;

const Error kAway("the credential manager is away");

// A Keychain that opened memory-only because its first look-up failed, over
// a back-end that answers from then on.
struct World {
  World() {
    faulty->FailNth(Op::Read, 1, kAway);
    kc = Keychain::Open("S", faulty);
  }
  std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();
  std::shared_ptr<FaultyBackend> faulty = std::make_shared<FaultyBackend>(fake);
  std::shared_ptr<Keychain> kc;
};

TEST(Reprobe, ADurableKeychainAnswersAtOnce) {
  auto fake = std::make_shared<FakeBackend>();
  auto faulty = std::make_shared<FaultyBackend>(fake);
  auto kc = Keychain::Open("S", faulty);
  ASSERT_TRUE(kc->Durable());
  auto moved = kc->Reprobe();
  EXPECT_TRUE(moved.durable);
  EXPECT_FALSE(moved.mine) << "no move was made, so none is to be acted on";
  EXPECT_TRUE(moved.displaced.empty());
  EXPECT_FALSE(moved.err);
  EXPECT_EQ(faulty->Calls(Op::Read), 1);  // the look-up of Open, none since
  EXPECT_EQ(faulty->Calls(Op::Change), 0);
}

TEST(Reprobe, WithoutABackEndItStaysInMemoryWithNoError) {
  auto kc = Keychain::Open("S", nullptr);
  ASSERT_TRUE(kc->Set("signin", "pair"));
  auto moved = kc->Reprobe();
  EXPECT_FALSE(moved.durable);
  EXPECT_FALSE(moved.err);
  EXPECT_FALSE(kc->Durable());
  EXPECT_EQ(kc->Get("signin").value_or("?"), "pair");
}

TEST(Reprobe, AServiceNameTooLongNeverAsksTheBackEnd) {
  auto fake = std::make_shared<FakeBackend>();
  auto faulty = std::make_shared<FaultyBackend>(fake);
  auto kc = Keychain::Open(std::string(kMaxService, 's'), faulty);
  ASSERT_FALSE(kc->Durable());
  ASSERT_TRUE(kc->Set("signin", "pair"));
  auto moved = kc->Reprobe();
  EXPECT_FALSE(moved.durable);
  ASSERT_TRUE(moved.err);
  EXPECT_EQ(moved.err->Text(), "keychain: a service name of 512 bytes is too long (at most 511)");
  EXPECT_EQ(faulty->Calls(Op::Read) + faulty->Calls(Op::Change), 0);
  EXPECT_EQ(kc->Get("signin").value_or("?"), "pair");
}

TEST(Reprobe, AFailedLookUpLeavesItInMemoryAndAnAnswerMovesIt) {
  struct Case {
    std::string name;
    bool probeThere;  // a present "probe" is an answer as much as a missing one
  };
  for (const Case& c : {Case{"probe missing", false}, Case{"probe present", true}}) {
    SCOPED_TRACE(c.name);
    World w;
    ASSERT_FALSE(w.kc->Durable());
    if (c.probeThere) {
      ASSERT_TRUE(w.fake->Write("S", "probe", "x"));
    }
    ASSERT_TRUE(w.kc->Set("signin", "pair"));

    const Error stillAway("still away");
    w.faulty->FailNth(Op::Read, 1, stillAway);
    auto failed = w.kc->Reprobe();
    EXPECT_FALSE(failed.durable);
    ASSERT_TRUE(failed.err);
    EXPECT_TRUE(failed.err->Is(stillAway));
    EXPECT_FALSE(failed.err->Is(ErrNotFound));
    EXPECT_TRUE(failed.displaced.empty());
    EXPECT_FALSE(w.kc->Durable());
    EXPECT_EQ(w.faulty->Calls(Op::Read), 2);  // Open's look-up and this one
    EXPECT_EQ(w.faulty->Calls(Op::Change), 0);
    EXPECT_FALSE(w.fake->Stored("S:signin"));
    EXPECT_EQ(w.kc->Get("signin").value_or("?"), "pair");

    auto moved = w.kc->Reprobe();
    EXPECT_TRUE(moved.durable);
    EXPECT_TRUE(moved.mine);
    EXPECT_FALSE(moved.err);
    EXPECT_TRUE(moved.displaced.empty());
    EXPECT_TRUE(w.kc->Durable());
    EXPECT_EQ(w.fake->Stored("S:signin").value_or("?"), "pair");
    // From now on the back-end is what the Keychain reads and writes.
    ASSERT_TRUE(w.fake->Write("S", "signin", "renewed elsewhere"));
    EXPECT_EQ(w.kc->Get("signin").value_or("?"), "renewed elsewhere");
    ASSERT_TRUE(w.kc->Set("datakey", "k"));
    EXPECT_EQ(w.fake->Stored("S:datakey").value_or("?"), "k");
    ASSERT_TRUE(w.kc->Delete("signin"));
    EXPECT_FALSE(w.fake->Stored("S:signin"));
    // And a durable Keychain stays durable, asking nothing more.
    // A second look, as a second settling at the same time makes, finds it
    // moved already: that move is not acted on again.
    const int reads = w.faulty->Calls(Op::Read);
    const auto again = w.kc->Reprobe();
    EXPECT_TRUE(again.durable);
    EXPECT_FALSE(again.mine);
    EXPECT_EQ(w.faulty->Calls(Op::Read), reads);
  }
}

TEST(Reprobe, TheMoveReportsTheValuesItWroteOver) {
  World w;
  // What the back-end holds from an earlier run.
  ASSERT_TRUE(w.fake->Write("S", "a", "old a"));
  ASSERT_TRUE(w.fake->Write("S", "same", "equal"));
  ASSERT_TRUE(w.fake->Write("S", "z", "old z"));
  ASSERT_TRUE(w.fake->Write("S", "gone", "left from before"));
  ASSERT_TRUE(w.fake->Write("T", "a", "another service's"));
  // What this run kept in memory.
  ASSERT_TRUE(w.kc->Set("z", "new z"));
  ASSERT_TRUE(w.kc->Set("a", "new a"));
  ASSERT_TRUE(w.kc->Set("same", "equal"));
  ASSERT_TRUE(w.kc->Set("fresh", ""));
  ASSERT_TRUE(w.kc->Set("gone", "set then deleted"));
  ASSERT_TRUE(w.kc->Delete("gone"));

  auto moved = w.kc->Reprobe();
  ASSERT_TRUE(moved.durable);
  EXPECT_FALSE(moved.err);
  // In name order, only what existed with another value.
  EXPECT_EQ(moved.displaced, (Displaced{{"a", "old a"}, {"z", "old z"}}));
  EXPECT_EQ(w.fake->Stored("S:a").value_or("?"), "new a");
  EXPECT_EQ(w.fake->Stored("S:same").value_or("?"), "equal");
  EXPECT_EQ(w.fake->Stored("S:z").value_or("?"), "new z");
  EXPECT_EQ(w.fake->Stored("S:fresh").value_or("?"), "");
  // An entry deleted while in memory is left as the back-end has it.
  EXPECT_EQ(w.fake->Stored("S:gone").value_or("?"), "left from before");
  EXPECT_EQ(w.fake->Stored("T:a").value_or("?"), "another service's");
  // One look-up, then a read and a write per entry kept in memory.
  EXPECT_EQ(w.faulty->Calls(Op::Read), 1 + 1 + 4);
  EXPECT_EQ(w.faulty->Calls(Op::Change), 4);
}

TEST(Reprobe, AValueSetWouldRefuseKeepsEverythingInMemory) {
  World w;
  ASSERT_TRUE(w.fake->Write("S", "a", "old a"));
  ASSERT_TRUE(w.kc->Set("a", "new a"));
  ASSERT_TRUE(w.kc->Set("big", std::string(kMaxValue + 1, 'v')));
  auto moved = w.kc->Reprobe();
  EXPECT_FALSE(moved.durable);
  ASSERT_TRUE(moved.err);
  EXPECT_NE(
      moved.err->Text().find("a value of 2561 bytes is more than the 2560 a credential holds"),
      std::string::npos)
      << moved.err->Text();
  EXPECT_TRUE(moved.displaced.empty());
  // Refused before anything was written.
  EXPECT_EQ(w.faulty->Calls(Op::Change), 0);
  EXPECT_EQ(w.fake->Stored("S:a").value_or("?"), "old a");
  EXPECT_FALSE(w.kc->Durable());
  EXPECT_EQ(w.kc->Get("a").value_or("?"), "new a");

  ASSERT_TRUE(w.kc->Set("big", std::string(kMaxValue, 'v')));
  moved = w.kc->Reprobe();
  EXPECT_TRUE(moved.durable);
  EXPECT_EQ(moved.displaced, (Displaced{{"a", "old a"}}));
  EXPECT_EQ(w.fake->Stored("S:big").value_or("?"), std::string(kMaxValue, 'v'));
}

// Every back-end call of the move fails in turn: the Keychain stays in memory
// with its entries, what was written over before the failure is reported,
// and the next Reprobe finishes the move and reports the rest.
TEST(Reprobe, AMoveCutShortAtAnyCallIsFinishedByTheNext) {
  const Displaced all = {{"a", "old a"}, {"c", "old c"}};
  // The move of three entries: a look-up, then three reads and three writes.
  struct Fault {
    Op op;
    int n;
  };
  std::vector<Fault> faults;
  for (int n = 2; n <= 4; ++n) faults.push_back({Op::Read, n});
  for (int n = 1; n <= 3; ++n) faults.push_back({Op::Change, n});
  for (const Fault& f : faults) {
    SCOPED_TRACE((f.op == Op::Read ? "read " : "write ") + std::to_string(f.n));
    World w;
    ASSERT_TRUE(w.fake->Write("S", "a", "old a"));
    ASSERT_TRUE(w.fake->Write("S", "c", "old c"));
    for (const char* e : {"a", "b", "c"}) ASSERT_TRUE(w.kc->Set(e, std::string("new ") + e));

    const Error refused("the credential manager refused");
    w.faulty->FailNth(f.op, f.n, refused);
    auto cut = w.kc->Reprobe();
    EXPECT_EQ(w.faulty->Met(), 2);  // Open's look-up, and this
    EXPECT_FALSE(cut.durable);
    ASSERT_TRUE(cut.err);
    EXPECT_TRUE(cut.err->Is(refused));
    EXPECT_FALSE(w.kc->Durable());
    // The entries written before the failure: those of the reads and writes
    // that passed.
    const std::size_t written = static_cast<std::size_t>(f.op == Op::Read ? f.n - 2 : f.n - 1);
    Displaced expected;
    for (const auto& d : all) {
      if (d.first < std::string(1, static_cast<char>('a' + written))) expected.push_back(d);
    }
    EXPECT_EQ(cut.displaced, expected);
    // The memory is still what counts, for reads and for new writes, whatever
    // the back-end holds meanwhile.
    ASSERT_TRUE(w.fake->Write("S", "b", "back-end b"));
    for (const char* e : {"a", "b", "c"}) {
      EXPECT_EQ(w.kc->Get(e).value_or("?"), std::string("new ") + e);
    }
    ASSERT_TRUE(w.kc->Set("b", "newer b"));
    ASSERT_TRUE(w.kc->Delete("c"));
    ASSERT_TRUE(w.kc->Set("c", "newest c"));
    EXPECT_EQ(w.fake->Stored("S:b").value_or("?"), "back-end b");

    auto done = w.kc->Reprobe();
    EXPECT_TRUE(done.durable);
    EXPECT_FALSE(done.err);
    EXPECT_TRUE(w.kc->Durable());
    // Between the two moves, each old value is reported once.
    Displaced both = cut.displaced;
    both.insert(both.end(), done.displaced.begin(), done.displaced.end());
    EXPECT_EQ(both, (Displaced{{"a", "old a"}, {"b", "back-end b"}, {"c", "old c"}}));
    EXPECT_EQ(w.fake->Stored("S:a").value_or("?"), "new a");
    EXPECT_EQ(w.fake->Stored("S:b").value_or("?"), "newer b");
    EXPECT_EQ(w.fake->Stored("S:c").value_or("?"), "newest c");
  }
}

TEST(Reprobe, AReadThatFindsNothingIsNoFailure) {
  World w;
  ASSERT_TRUE(w.kc->Set("signin", "pair"));
  auto moved = w.kc->Reprobe();
  EXPECT_TRUE(moved.durable);
  EXPECT_TRUE(moved.displaced.empty());
  EXPECT_EQ(w.fake->Stored("S:signin").value_or("?"), "pair");
}

// ---- calls racing a move ----

// A back-end that holds the first write of `entry` until Release, telling
// WaitEntered when it has it.
class GatedBackend final : public Backend {
 public:
  GatedBackend(std::shared_ptr<Backend> inner, std::string entry)
      : inner_(std::move(inner)), entry_(std::move(entry)) {}
  Result<std::string> Read(std::string_view s, std::string_view e) override {
    return inner_->Read(s, e);
  }
  Result<void> Write(std::string_view s, std::string_view e, std::string_view v) override {
    {
      std::unique_lock lock(mu_);
      if (e == entry_ && !entered_) {
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      }
    }
    return inner_->Write(s, e, v);
  }
  Result<void> Remove(std::string_view s, std::string_view e) override {
    return inner_->Remove(s, e);
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Release() {
    std::scoped_lock lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<Backend> inner_;
  std::string entry_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
};

// Whether the thread `tid` of this process sleeps (here: waits for the
// Keychain's lock) or has ended.
bool asleepOrGone(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return true;
  const char state = text[paren + 2];
  return state == 'S' || state == 'D';
}

// Calls that arrive while a move holds the memory go to the back-end once it
// is done: none is lost in the memory that the move empties.
TEST(Reprobe, CallsDuringTheMoveWaitForItAndGoToTheBackEnd) {
  auto fake = std::make_shared<FakeBackend>();
  auto faulty = std::make_shared<FaultyBackend>(fake);
  auto gated = std::make_shared<GatedBackend>(faulty, "a");
  faulty->FailNth(Op::Read, 1, kAway);
  auto kc = Keychain::Open("S", gated);
  ASSERT_FALSE(kc->Durable());
  ASSERT_TRUE(kc->Set("a", "moved a"));
  ASSERT_TRUE(kc->Set("b", "moved b"));
  ASSERT_TRUE(kc->Set("doomed", "to be deleted"));

  Keychain::Moved moved;
  std::thread mover([&] { moved = kc->Reprobe(); });
  gated->WaitEntered();  // the move holds the memory now

  std::atomic<pid_t> tids[3] = {0, 0, 0};
  std::atomic<bool> setOk{false}, deleteOk{false};
  std::string gotB;
  std::vector<std::thread> racers;
  racers.emplace_back([&] {
    tids[0] = static_cast<pid_t>(::syscall(SYS_gettid));
    setOk = kc->Set("x", "set during the move").has_value();
  });
  racers.emplace_back([&] {
    tids[1] = static_cast<pid_t>(::syscall(SYS_gettid));
    deleteOk = kc->Delete("doomed").has_value();
  });
  racers.emplace_back([&] {
    tids[2] = static_cast<pid_t>(::syscall(SYS_gettid));
    gotB = kc->Get("b").value_or("not found");
  });
  // Each racer has passed its look at the mode (memory, then) and waits for
  // the lock before the move goes on.
  for (auto& tid : tids) {
    while (tid.load() == 0) std::this_thread::yield();
    while (!asleepOrGone(tid.load())) std::this_thread::yield();
  }
  gated->Release();
  mover.join();
  for (auto& r : racers) r.join();

  ASSERT_TRUE(moved.durable);
  EXPECT_TRUE(kc->Durable());
  EXPECT_TRUE(setOk.load());
  EXPECT_TRUE(deleteOk.load());
  EXPECT_EQ(fake->Stored("S:x").value_or("?"), "set during the move");
  EXPECT_EQ(kc->Get("x").value_or("?"), "set during the move");
  EXPECT_FALSE(fake->Stored("S:doomed"));
  EXPECT_EQ(gotB, "moved b");
  EXPECT_EQ(fake->Stored("S:a").value_or("?"), "moved a");
}

TEST(Reprobe, ManyThreadsSettingWhileItMovesLoseNothing) {
  World w;
  const int threads = 4, rounds = 40;
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < rounds; ++i) {
        const std::string e = "t" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(w.kc->Set(e, e));
      }
    });
  }
  go = true;
  EXPECT_TRUE(w.kc->Reprobe().durable);
  for (auto& th : pool) th.join();
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < rounds; ++i) {
      const std::string e = "t" + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(w.fake->Stored("S:" + e).value_or("lost"), e);
    }
  }
}

TEST(Reprobe, TwoAtOnceMoveOnce) {
  World w;
  ASSERT_TRUE(w.fake->Write("S", "a", "old a"));
  ASSERT_TRUE(w.kc->Set("a", "new a"));
  Keychain::Moved first, second;
  std::thread one([&] { first = w.kc->Reprobe(); });
  std::thread two([&] { second = w.kc->Reprobe(); });
  one.join();
  two.join();
  EXPECT_TRUE(first.durable);
  EXPECT_TRUE(second.durable);
  // Only the one that wrote reports what it wrote over.
  Displaced both = first.displaced;
  both.insert(both.end(), second.displaced.begin(), second.displaced.end());
  EXPECT_EQ(both, (Displaced{{"a", "old a"}}));
  EXPECT_EQ(w.faulty->Calls(Op::Change), 1);
}

}  // namespace
}  // namespace velkora::keychain
