// Ten thousand requests through a platform that fails at random, queued by
// several threads while the sending loop runs.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "json/json.h"
#include "outbox/outbox.h"
#include "store/store.h"
#include "store/testutil.h"

namespace velkora::outbox {
namespace {

using namespace std::chrono_literals;

// A private folder on a memory file system when there is one, so that ten
// thousand commits take a moment rather than a minute.
class FastDir {
 public:
  FastDir() {
    std::string base = "/dev/shm";
    if (access(base.c_str(), W_OK) != 0) base = std::filesystem::temp_directory_path().string();
    std::string tmpl = base + "/velkora-soak-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~FastDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The keys a request carried: every answer of a group, or the one body's.
std::vector<std::string> keysOf(std::string_view body) {
  std::vector<std::string> keys;
  auto j = json::Parse(body);
  if (!j) return keys;
  if (j->contains("answers")) {
    for (const auto& a : (*j)["answers"]) keys.push_back(a["k"].get<std::string>());
  } else if (j->contains("k")) {
    keys.push_back((*j)["k"].get<std::string>());
  }
  return keys;
}

TEST(Soak, TenThousandItemsThroughAFailingPlatform) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2500;
  FastDir dir;
  auto clock = std::make_shared<FakeClock>();
  auto opened =
      store::Store::Open(dir.File("velkora.db"), std::make_shared<store::testing::FakeSecrets>());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  auto st = std::move(*opened);
  st->SetClock(clock);

  std::mutex mu;
  std::mt19937 gen(20261215);
  std::map<std::string, int> accepted;  // by the platform, per key
  std::map<std::string, int> reported;  // through OnSent, per key
  std::vector<std::int64_t> messageOrder;
  int offline = 0;

  Sender platform = [&](const Context&, std::string_view, std::string_view,
                        std::string_view body) -> Result<Reply> {
    std::scoped_lock lock(mu);
    const int roll = std::uniform_int_distribution<int>(0, 99)(gen);
    if (roll < 2) return Fail("connection reset by peer");
    if (roll < 10) return Reply{503, ""};
    if (roll < 14) return Reply{429, ""};
    if (roll < 18) return Reply{422, R"({"detail":"Not this one."})"};
    for (const std::string& k : keysOf(body)) ++accepted[k];
    return Reply{200, R"({"ok":true})"};
  };
  Outbox box(*st, platform);
  box.SetRandom([&] {
    std::scoped_lock lock(mu);
    return std::uniform_real_distribution<double>(0, 1)(gen);
  });
  box.OnSent = [&](const Item& it, std::string_view reply) {
    std::scoped_lock lock(mu);
    ++reported[it.Dedupe];
    if (it.Kind == "message") messageOrder.push_back(it.ID);
    EXPECT_EQ(reply, R"({"ok":true})");
  };
  box.OnOffline = [&] { ++offline; };

  auto [runCtx, stop] = Context::Background().WithCancel();
  std::thread loop([&, c = runCtx] { box.Run(c); });

  std::atomic<int> failedPuts{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      const Context ctx = Context::Background();
      for (int i = 0; i < kPerProducer; ++i) {
        const std::string key = "p" + std::to_string(p) + ":" + std::to_string(i);
        const std::string one = R"({"k":")" + key + R"("})";
        Result<void> r;
        switch (i % 20) {
          case 0:
            r = box.Put(ctx, "message", "POST", "/api/messages", one, key, false);
            break;
          case 1:
            r = box.Put(ctx, "clock", "POST", "/api/clock", one, key, false);
            break;
          default:
            r = box.Put(ctx, "answers", "POST", "/api/s/" + std::to_string(i % 3) + "/answers",
                        R"({"answers":[)" + one + "]}", key, false);
        }
        if (!r) failedPuts.fetch_add(1);
      }
    });
  }
  for (std::thread& t : producers) t.join();
  // No assertion may leave the test while the loop still runs: its thread
  // would end the process instead of the test reporting.
  EXPECT_EQ(failedPuts.load(), 0);

  // Let every retry fall due, again and again, until nothing waits. The
  // bound is on rounds in which nothing left the queue, not on the time the
  // whole drain takes: a slow machine drains slowly, a stuck outbox not at all.
  const Context ctx = Context::Background();
  constexpr int kIdleRounds = 4000;
  Tally left{};
  std::int64_t fewest = std::numeric_limits<std::int64_t>::max();
  for (int idle = 0; idle < kIdleRounds; ++idle) {
    auto t = box.Counts(ctx);
    if (!t) {
      ADD_FAILURE() << t.error().Text();
      break;
    }
    left = *t;
    if (left.Waiting == 0) break;
    if (left.Waiting < fewest) {
      fewest = left.Waiting;
      idle = 0;
    }
    clock->Advance(13min);
    box.Reconnected(ctx);
    std::this_thread::sleep_for(5ms);
  }
  stop();
  loop.join();

  EXPECT_EQ(left.Waiting, 0);
  auto why = box.RefusedWhy(ctx);
  ASSERT_TRUE(why.has_value());
  std::scoped_lock lock(mu);
  EXPECT_EQ(static_cast<std::int64_t>(reported.size()) + left.Refused, kProducers * kPerProducer);
  EXPECT_EQ(static_cast<std::int64_t>(why->size()), left.Refused);
  for (const auto& [key, n] : reported) {
    ASSERT_EQ(n, 1) << key;
    ASSERT_EQ(accepted[key], 1) << key;
    ASSERT_FALSE(why->contains(key)) << key;
  }
  for (const auto& [key, n] : accepted) ASSERT_TRUE(reported.contains(key)) << key;
  for (const auto& [key, reason] : *why) ASSERT_EQ(reason, "Not this one.") << key;
  // Messages went in the order they were queued.
  for (std::size_t i = 1; i < messageOrder.size(); ++i) {
    ASSERT_LT(messageOrder[i - 1], messageOrder[i]);
  }
  EXPECT_GT(offline, 0);
  EXPECT_GT(left.Refused, 0);
}

}  // namespace
}  // namespace velkora::outbox
