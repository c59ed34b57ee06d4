// A child process queues and sends requests and is killed with SIGKILL at
// random moments; after every kill the reopened outbox must still hold every
// request that the platform did not take, each once and readable.
#include <signal.h>

#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "json/json.h"
#include "outbox/crash_support.h"
#include "outbox/outbox.h"
#include "store/store.h"
#include "store/testutil.h"
#include "support/crash_child.h"

namespace velkora::outbox {
namespace {

using namespace std::chrono_literals;

// The platform: takes most requests, answers some with 503, and remembers
// every key it took.
class Platform {
 public:
  Platform() {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      int roll;
      {
        std::scoped_lock lock(mu_);
        roll = std::uniform_int_distribution<int>(0, 99)(gen_);
      }
      if (roll < 10) {
        res.status = 503;
        return;
      }
      if (roll < 30) std::this_thread::sleep_for(std::chrono::milliseconds(roll % 4));
      auto j = json::Parse(req.body);
      std::vector<std::string> keys;
      if (j && j->contains("answers") && (*j)["answers"].is_array()) {
        for (const auto& a : (*j)["answers"]) keys.push_back(a["k"].get<std::string>());
      } else if (j && j->contains("k")) {
        keys.push_back((*j)["k"].get<std::string>());
      }
      {
        std::scoped_lock lock(mu_);
        for (auto& k : keys) took_.insert(k);
      }
      res.status = 200;
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Platform() {
    server_.stop();
    thread_.join();
  }
  int Port() const { return port_; }
  std::set<std::string> TookAll() {
    std::scoped_lock lock(mu_);
    return took_;
  }
  bool Took(const std::string& key) {
    std::scoped_lock lock(mu_);
    return took_.contains(key);
  }
  std::size_t Count() {
    std::scoped_lock lock(mu_);
    return took_.size();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::mt19937 gen_{7};
  std::set<std::string> took_;
};

// Runs the child until `runFor` after it first reported, kills it with SIGKILL
// and gives the lines it wrote whole.
std::vector<std::string> runAndKill(const std::vector<std::string>& args,
                                    std::chrono::milliseconds runFor) {
  testsupport::CrashChild child(args);
  if (!child.Started()) {
    ADD_FAILURE() << child.StartError();
    return {};
  }
  // The moment of the kill counts from the child's first queued request, so
  // that a slow start does not eat the time it has.
  if (child.AwaitOutput(20s, [](std::string_view out) { return !out.empty(); })) {
    (void)child.AwaitEnd(runFor);
  }
  const testsupport::Ended ended = child.Kill();
  EXPECT_TRUE(ended.Killed(SIGKILL)) << "the child ended by itself: " << ended.Describe();
  return ended.Lines();
}

TEST(Crash, KilledMidWayLosesNothingAndHoldsNothingTwice) {
  constexpr int kRounds = 12;
  store::testing::TempDir dir;
  const std::string db = dir.File("velkora.db");
  Platform platform;
  std::mt19937 gen(1215);
  std::map<std::string, std::string> queued;  // key → kind, as the children reported

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto runFor = std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 300)(gen));
    const std::vector<std::string> lines =
        runAndKill({OUTBOX_CRASH_CHILD, db, dir.Path(), std::to_string(platform.Port()),
                    std::to_string(round)},
                   runFor);
    for (const std::string& line : lines) {
      const auto space = line.find(' ');
      ASSERT_NE(space, std::string::npos) << line;
      queued[line.substr(0, space)] = line.substr(space + 1);
    }

    auto st = store::Store::Open(db, std::make_shared<testsupport::FileSecrets>(dir.Path()));
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    Outbox box(**st,
               [](const Context&, std::string_view, std::string_view,
                  std::string_view) -> Result<Reply> { return Fail("not now"); });
    const Context ctx = Context::Background();
    auto waiting = box.WaitingFor(ctx, "");
    ASSERT_TRUE(waiting.has_value()) << waiting.error().Text();
    auto counts = box.Counts(ctx);
    ASSERT_TRUE(counts.has_value());
    // Every row opens: nothing was torn.
    EXPECT_EQ(counts->Waiting, static_cast<std::int64_t>(waiting->size()));
    EXPECT_EQ(counts->Refused, 0);
    std::set<std::string> holds;
    for (const Item& it : *waiting) {
      EXPECT_TRUE(holds.insert(it.Dedupe).second) << "held twice: " << it.Dedupe;
      EXPECT_EQ(it.Body, testing::CrashBody(it.Kind, it.Dedupe));
    }
    for (const auto& [key, kind] : queued) {
      ASSERT_TRUE(holds.contains(key) || platform.Took(key)) << "lost: " << key;
    }
  }
  EXPECT_GE(queued.size(), static_cast<std::size_t>(kRounds));
  EXPECT_GT(platform.Count(), 0u);

  // A last, unhurried run delivers whatever is left.
  auto st = store::Store::Open(db, std::make_shared<testsupport::FileSecrets>(dir.Path()));
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  auto later = std::make_shared<FakeClock>(DefaultClock()->NowMs() + 3'600'000);
  (*st)->SetClock(later);
  httplib::Client client("127.0.0.1", platform.Port());
  Outbox box(**st,
             [&](const Context&, std::string_view, std::string_view path,
                 std::string_view body) -> Result<Reply> {
               auto res = client.Post(std::string(path).c_str(), body.data(), body.size(),
                                      "application/json");
               if (!res) return Fail(httplib::to_string(res.error()));
               return Reply{res->status, res->body};
             });
  const Context ctx = Context::Background();
  for (int i = 0; i < 200; ++i) {
    auto c = box.Counts(ctx);
    ASSERT_TRUE(c.has_value());
    if (c->Waiting == 0) break;
    box.Flush(ctx);
    later->Advance(15min);
  }
  EXPECT_EQ(box.Counts(ctx)->Waiting, 0);
  for (const auto& [key, kind] : queued) EXPECT_TRUE(platform.Took(key)) << key;
}

// The lines the child reported: the keys it queued (key → kind) and the key
// of the delivery at which it stopped itself, if it did.
struct Reported {
  std::map<std::string, std::string> queued;
  std::string stoppedAt;
};

Reported parse(const std::vector<std::string>& lines) {
  Reported r;
  for (const std::string& line : lines) {
    const auto space = line.find(' ');
    EXPECT_NE(space, std::string::npos) << line;
    if (space == std::string::npos) continue;
    if (line.starts_with("stop ")) {
      r.stoppedAt = line.substr(space + 1);
    } else {
      r.queued[line.substr(0, space)] = line.substr(space + 1);
    }
  }
  return r;
}

// The child dies at its after-send hook, just before or just after it records
// a delivery: every request the platform took is then recorded or still
// queued, the one it died at still queued, and the next start records it.
TEST(Crash, AKillAtTheAfterSendStepLeavesEveryTakenRequestRecordedOrQueued) {
  constexpr int kRounds = 8;
  store::testing::TempDir dir;
  const std::string db = dir.File("velkora.db");
  Platform platform;
  std::mt19937 gen(4603);
  std::map<std::string, std::string> queued;
  std::set<std::string> recordedEarlier;  // as the rounds so far left them

  auto recorded = [](store::Store& st, const std::string& key) {
    auto v = st.Setting(Context::Background(), "sent." + key);
    EXPECT_TRUE(v.has_value()) << v.error().Text();
    return v && *v == "1";
  };

  for (int round = 0; round < kRounds; ++round) {
    const std::string point = round % 2 == 0 ? "before" : "after";
    const int stopAt = std::uniform_int_distribution<int>(1, 40)(gen);
    SCOPED_TRACE("round " + std::to_string(round) + ", " + point + " delivery " +
                 std::to_string(stopAt));
    // The child stops itself long before this bound.
    const Reported got =
        parse(runAndKill({OUTBOX_CRASH_CHILD, db, dir.Path(), std::to_string(platform.Port()),
                          "a" + std::to_string(round), point, std::to_string(stopAt)},
                         20s));
    queued.insert(got.queued.begin(), got.queued.end());
    ASSERT_FALSE(got.stoppedAt.empty()) << "the child never reached its stop point";

    auto st = store::Store::Open(db, std::make_shared<testsupport::FileSecrets>(dir.Path()));
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    Outbox box(**st,
               [](const Context&, std::string_view, std::string_view,
                  std::string_view) -> Result<Reply> { return Fail("not now"); });
    auto waiting = box.WaitingFor(Context::Background(), "");
    ASSERT_TRUE(waiting.has_value()) << waiting.error().Text();
    std::set<std::string> holds;
    for (const Item& it : *waiting) holds.insert(it.Dedupe);

    // The delivery it died at: taken, still queued, recorded only when the
    // kill came after the record.
    EXPECT_TRUE(platform.Took(got.stoppedAt)) << got.stoppedAt;
    EXPECT_TRUE(holds.contains(got.stoppedAt)) << "lost at the kill: " << got.stoppedAt;
    // (A row of a group recorded before an earlier kill may be recorded already.)
    if (point == "after" || !recordedEarlier.contains(got.stoppedAt)) {
      EXPECT_EQ(recorded(**st, got.stoppedAt), point == "after") << got.stoppedAt;
    }
    for (const std::string& key : platform.TookAll()) {
      const bool kept = recorded(**st, key);
      EXPECT_TRUE(holds.contains(key) || kept) << "taken, then lost: " << key;
      if (kept) recordedEarlier.insert(key);
    }
    for (const auto& [key, kind] : queued) {
      EXPECT_TRUE(holds.contains(key) || platform.Took(key)) << "lost: " << key;
    }
  }

  // A last, unhurried run delivers and records whatever is left.
  auto st = store::Store::Open(db, std::make_shared<testsupport::FileSecrets>(dir.Path()));
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  auto later = std::make_shared<FakeClock>(DefaultClock()->NowMs() + 3'600'000);
  (*st)->SetClock(later);
  httplib::Client client("127.0.0.1", platform.Port());
  Outbox box(**st,
             [&](const Context&, std::string_view, std::string_view path,
                 std::string_view body) -> Result<Reply> {
               auto res = client.Post(std::string(path).c_str(), body.data(), body.size(),
                                      "application/json");
               if (!res) return Fail(httplib::to_string(res.error()));
               return Reply{res->status, res->body};
             });
  box.OnSent = [&](const Item& it, std::string_view) {
    EXPECT_TRUE((*st)->SetSetting(Context::Background(), "sent." + it.Dedupe, "1"));
  };
  const Context ctx = Context::Background();
  for (int i = 0; i < 200; ++i) {
    auto c = box.Counts(ctx);
    ASSERT_TRUE(c.has_value());
    if (c->Waiting == 0) break;
    box.Flush(ctx);
    later->Advance(15min);
  }
  EXPECT_EQ(box.Counts(ctx)->Waiting, 0);
  EXPECT_GE(queued.size(), static_cast<std::size_t>(kRounds));
  for (const auto& [key, kind] : queued) {
    EXPECT_TRUE(platform.Took(key)) << key;
    EXPECT_TRUE(recorded(**st, key)) << "never recorded: " << key;
  }
}

}  // namespace
}  // namespace velkora::outbox
