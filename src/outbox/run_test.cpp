#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "outbox/outbox.h"
#include "outbox/outbox_testing.h"

namespace velkora::outbox {
namespace {

using namespace std::chrono_literals;
using testing::OutboxTest;
using Steady = std::chrono::steady_clock;

// A credential store that can be switched off while the sender runs, counting
// how often it is asked.
class SwitchedSecrets final : public store::Secrets {
 public:
  explicit SwitchedSecrets(std::shared_ptr<store::Secrets> inner) : inner_(std::move(inner)) {}
  Result<void> Delete(std::string_view name) override { return inner_->Delete(name); }
  Result<std::string> Get(std::string_view name) override {
    gets.fetch_add(1);
    if (down.load()) return Fail("keychain: the service did not answer");
    return inner_->Get(name);
  }
  Result<void> Set(std::string_view name, std::string_view value) override {
    if (down.load()) return Fail("keychain: the service did not answer");
    return inner_->Set(name, value);
  }
  std::atomic<bool> down{false};
  std::atomic<int> gets{0};

 private:
  std::shared_ptr<store::Secrets> inner_;
};

class Loop : public OutboxTest {
 protected:
  void Start() {
    auto [c, cancel] = Context::Background().WithCancel();
    runCtx = c;
    stop = cancel;
    runner = std::thread([this] { box->Run(runCtx); });
  }
  void TearDown() override {
    if (runner.joinable()) {
      stop();
      runner.join();
    }
  }
  // Waits (a few seconds at most) until the sender was called `n` times;
  // gives how long that took.
  Steady::duration WaitForCalls(std::size_t n) {
    const auto start = Steady::now();
    while (sender.Calls().size() < n && Steady::now() - start < 10s) {
      std::this_thread::sleep_for(2ms);
    }
    return Steady::now() - start;
  }

  Context runCtx = Context::Background();
  Context::Cancel stop;
  std::thread runner;
};

TEST_F(Loop, KickWakesTheWaitingLoop) {
  Start();
  Put("clock", "/api/c", "{}", "clock:0");
  WaitForCalls(1);
  ASSERT_EQ(sender.Calls().size(), 1u);
  std::this_thread::sleep_for(100ms);  // the queue is empty: the loop waits its 60 s
  // A row that is due but was queued without a wake-up.
  ASSERT_TRUE(box->PutLeased(ctx, "clock", "POST", "/api/c", "{}", "clock:1", 0ms));
  box->Kick();
  const auto took = WaitForCalls(2);
  ASSERT_EQ(sender.Calls().size(), 2u);
  EXPECT_LT(took, 2s);
}

TEST_F(Loop, APutWakesTheLoopAndAnEndedContextStopsIt) {
  Start();
  std::this_thread::sleep_for(100ms);
  Put("clock", "/api/c", "{}", "clock:1");
  const auto took = WaitForCalls(1);
  ASSERT_EQ(sender.Calls().size(), 1u);
  EXPECT_LT(took, 2s);

  const auto start = Steady::now();
  stop();
  runner.join();
  EXPECT_LT(Steady::now() - start, 2s);
}

TEST_F(Loop, QueueChangesWakeTheLoop) {
  Merge keepNew = [](std::string_view, std::string_view fresh) -> Result<std::string> {
    return std::string(fresh);
  };
  struct Case {
    std::string name;
    std::function<void(const std::string& key)> op;
  };
  const Case cases[] = {
      {"put_over_a_waiting_row",
       [&](const std::string& key) { Put("clock", "/api/c", "{}", key); }},
      {"release", [&](const std::string& key) { ASSERT_TRUE(box->Release(ctx, key)); }},
      {"put_merged",
       [&](const std::string& key) {
         ASSERT_TRUE(box->PutMerged(ctx, "clock", "POST", "/api/c", "{}", key, keepNew));
       }},
      {"reconnected",
       [&](const std::string& key) {
         Exec("UPDATE outbox SET last_error = 'offline' WHERE dedupe = ?", {key});
         box->Reconnected(ctx);
       }},
  };
  Start();
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A row due at once but queued without a wake-up. A loop still ending its
    // last pass sees it when it works out its wait and sends it unasked; then
    // the row proves nothing and another is queued.
    std::string key;
    bool unnoticed = false;
    for (int tries = 0; tries < 5 && !unnoticed; ++tries) {
      key = "clock:" + c.name + ":" + std::to_string(tries);
      ASSERT_TRUE(box->PutLeased(ctx, "clock", "POST", "/api/c", "{}", key, 0ms));
      std::this_thread::sleep_for(150ms);
      unnoticed = sender.Calls().size() == n;
      if (!unnoticed) n = sender.Calls().size();
    }
    ASSERT_TRUE(unnoticed) << "the loop keeps sending rows queued without a wake-up";
    c.op(key);
    WaitForCalls(++n);
    ASSERT_EQ(sender.Calls().size(), n);
  }
}

TEST_F(Loop, TheLoopComesBackWhenTheNextRowFallsDue) {
  st->SetClock(DefaultClock());  // the lease runs out in real time
  Start();
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(box->PutLeased(ctx, "clock", "POST", "/api/c", "{}", "clock:1", 300ms));
  box->Kick();  // a pass that finds the row not yet due
  WaitForCalls(1);
  EXPECT_EQ(sender.Calls().size(), 1u);  // long before the idle 60 s
}

TEST_F(Loop, ARowWhoseDeliveryCannotBeRecordedWaitsOutItsHold) {
  // Taken by the platform but never deleted: due on disk after every pass.
  Exec("CREATE TRIGGER keep_rows BEFORE DELETE ON outbox BEGIN SELECT RAISE(ABORT, 'kept'); END");
  Put("clock", "/api/c", R"({"n":1})", "clock:1");
  Start();
  WaitForCalls(1);
  ASSERT_EQ(sender.Calls().size(), 1u);
  // A wake-up while the first row is held sends only the new one.
  Put("clock", "/api/c", R"({"n":2})", "clock:2");
  WaitForCalls(2);
  auto calls = sender.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].body, R"({"n":2})");

  // Once the holds end both go again, and now that the deletes are taken
  // nothing is left.
  Exec("DROP TRIGGER keep_rows");
  clock->Advance(5s);
  box->Kick();
  WaitForCalls(4);
  calls = sender.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].body, R"({"n":1})");
  EXPECT_EQ(calls[3].body, R"({"n":2})");
  EXPECT_EQ(box->Flush(ctx), 0);  // after the loop's pass, which holds the pass lock
  EXPECT_EQ(Count().Waiting, 0);
}

TEST_F(Loop, ADataKeyOutOfReachDoesNotMakeTheLoopSpin) {
  Put("clock", "/api/c", "{}", "clock:1");
  ASSERT_EQ(Count().Waiting, 1);
  // The next start finds the credential store silent; the row stays due.
  auto switched = std::make_shared<SwitchedSecrets>(secrets);
  switched->down = true;
  box.reset();
  st.reset();
  auto opened = store::Store::Open(dir.File("velkora.db"), switched);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  st = std::move(*opened);
  st->SetClock(clock);
  box = std::make_unique<Outbox>(*st, sender.AsSender());

  Start();
  std::this_thread::sleep_for(600ms);
  // One pass at the start; retrying every 50 ms would have asked a dozen times.
  EXPECT_LE(switched->gets.load(), 2);
  EXPECT_TRUE(sender.Calls().empty());

  // Once the credential store answers, a wake-up sends the row.
  switched->down = false;
  box->Kick();
  WaitForCalls(1);
  EXPECT_EQ(sender.Calls().size(), 1u);
}

}  // namespace
}  // namespace velkora::outbox
