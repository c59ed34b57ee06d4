// The twin closed at the points of its start-up and first seconds where work
// is on its way, and killed while it sends what it kept: each close ends
// within the bound with status 0 and no sanitizer report, and the next start
// finds the store, the data key and every kept thing as they were.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "seal/key.h"
#include "support/plain_videos.h"
#include "twin/scene.h"

namespace velkora::twintest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The close a person or the system asks for: the bound it must end within.
constexpr auto kCloseBound = 2s;
constexpr std::string_view kLogout = "/api/v1/auth/logout";
constexpr std::string_view kEnded = "a sign-in from before was ended on the server";

enum class How { Command, Term, Int };

const char* nameOf(How how) {
  switch (how) {
    case How::Command:
      return "the window's close";
    case How::Term:
      return "SIGTERM";
    case How::Int:
      return "SIGINT";
  }
  return "";
}

// What a case keeps between its runs.
struct Bench {
  Scene s;
  std::string access;        // the sign-in's access token
  std::int64_t session = 0;  // the session whose answers were kept
  std::optional<testsupport::PlainVideos> videos;
};

// Polls `done` every 10 ms for up to a minute, which only a fault takes.
bool eventually(const std::function<bool()>& done) {
  for (auto until = Clock::now() + 1min; Clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// One earlier run that leaves the platform stopped: signed in, a session
// started, and then `offline` done with the line down.
void earlierRunOffline(Bench& b, const std::function<void(Twin&)>& offline) {
  auto t = b.s.Start();
  ASSERT_TRUE(t->Await("ready")) << t->Errors();
  b.access = SignIn(*t);
  b.session = StartSession(*t);
  GoOffline(b.s, *t);
  offline(*t);
  t->Send({{"cmd", "close"}});
  ASSERT_EQ(t->Wait(), 0) << t->Errors();
}

void signOut(Twin& t) {
  auto got = t.Fetch("POST", kLogout, "{}");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["status"], 204) << *got;
}

// The sign-in kept to end on the server is ended at this start.
void signInEnded(Bench& b, Twin& t) {
  b.s.api.Release(std::string(kLogout));
  EXPECT_TRUE(eventually([&] { return t.Errors().find(kEnded) != std::string::npos; }))
      << t.Errors();
  EXPECT_FALSE(b.s.api.Valid(b.access)) << "the sign-in still works on the platform";
}

struct ClosePoint {
  std::string name;
  How how;
  // Closed during the start, before the first page is ready.
  bool early = false;
  // Earlier runs and planted files.
  std::function<void(Bench&)> before = nullptr;
  // In the run that is closed: until the work is on its way.
  std::function<void(Bench&, Twin&)> reach = nullptr;
  // The closed run's error stream: what it says of the work the close ended.
  std::function<void(const std::string& errors)> closed = nullptr;
  // In the next run: the work is taken up again and nothing was lost.
  std::function<void(Bench&, Twin&)> after = nullptr;
};

std::ostream& operator<<(std::ostream& o, const ClosePoint& c) {
  return o << c.name << " by " << nameOf(c.how);
}

const ClosePoint kClosePoints[] = {
    {.name = "DuringTheStartWhileKeptVideosAreSealed",
     .how = How::Int,
     .early = true,
     .before = [](Bench& b) { b.videos.emplace(b.s.Data()); },
     .reach =
         [](Bench& b, Twin&) {
           ASSERT_TRUE(eventually([&] { return b.videos->FirstBeingSealed(); }))
               << "the sealing never began, or ended before it was seen";
         },
     .closed =
         [](const std::string& errors) {
           EXPECT_NE(errors.find("the sealing of kept videos stopped with the app"),
                     std::string::npos)
               << errors;
         },
     .after =
         [](Bench& b, Twin& t) {
           ASSERT_TRUE(eventually([&] {
             return t.Errors().find("kept videos sealed") != std::string::npos;
           })) << t.Errors();
           auto key = seal::ParseKey(b.s.DataKey());
           ASSERT_TRUE(key) << key.error().Text();
           EXPECT_EQ(b.videos->CheckSealed(*key), "");
         }},
    {.name = "WhileADownloadForOfflineUseWaitsForThePlatform",
     .how = How::Term,
     .reach =
         [](Bench& b, Twin& t) {
           b.access = SignIn(t);
           auto held = b.s.api.Hold("/api/v1/quenlo/packs/" + std::to_string(kPack));
           auto got = t.Fetch("POST", "/_desktop/downloads/pack/" + std::to_string(kPack), "{}");
           ASSERT_TRUE(got);
           ASSERT_EQ((*got)["status"], 202) << *got;
           ASSERT_TRUE(held->AwaitWaiting(1, 1min));
         },
     .after =
         [](Bench& b, Twin& t) {
           b.s.api.Release("/api/v1/quenlo/packs/" + std::to_string(kPack));
           auto got = t.Fetch("POST", "/_desktop/downloads/pack/" + std::to_string(kPack), "{}");
           ASSERT_TRUE(got);
           ASSERT_EQ((*got)["status"], 202) << *got;
           const std::string key = bodyOf(*got).value("key", "");
           nlohmann::json list;
           EXPECT_TRUE(eventually([&] {
             auto l = t.Fetch("GET", "/_desktop/downloads");
             if (!l || (*l)["status"] != 200) return false;
             list = bodyOf(*l);
             for (const auto& item : list["items"]) {
               if (item.value("key", "") == key) return true;
             }
             return false;
           })) << list;
         }},
    {.name = "WhileTheOutboxSendsToAHeldPlatform",
     .how = How::Command,
     .before =
         [](Bench& b) {
           earlierRunOffline(b, [&](Twin& t) { AnswerOffline(t, b.session); });
           ASSERT_TRUE(b.s.api.Restart());
           (void)b.s.api.Hold(AnswersPath(b.session));
         },
     .reach =
         [](Bench& b, Twin&) {
           // The line starts up: the sender sends at the window's start.
           ASSERT_TRUE(b.s.api.Hold(AnswersPath(b.session))->AwaitWaiting(1, 1min));
         },
     .after =
         [](Bench& b, Twin& t) {
           b.s.api.Release(AnswersPath(b.session));
           auto status = StatusWhen(t, [](const nlohmann::json& s) { return s["waiting"] == 0; });
           EXPECT_EQ(status["waiting"], 0) << status;
           EXPECT_EQ(Delivered(b.s, b.session), AllAnswers());
         }},
    {.name = "WhileASignOutReplayWaitsForThePlatform",
     .how = How::Command,
     .before =
         [](Bench& b) {
           earlierRunOffline(b, signOut);
           ASSERT_TRUE(b.s.api.Restart());
           (void)b.s.api.Hold(std::string(kLogout));
         },
     .reach = [](Bench& b,
                 Twin&) { ASSERT_TRUE(b.s.api.Hold(std::string(kLogout))->AwaitWaiting(1, 1min)); },
     .after = signInEnded},
    {.name = "RightAfterTheLineComesBack",
     .how = How::Term,
     .reach =
         [](Bench& b, Twin& t) {
           b.access = SignIn(t);
           GoOffline(b.s, t);
           signOut(t);
           auto held = b.s.api.Hold(std::string(kLogout));
           ASSERT_TRUE(b.s.api.Restart());
           // The probe finds the platform again at its next tick.
           auto status = StatusWhen(t, [](const nlohmann::json& s) { return s["online"] == true; });
           ASSERT_EQ(status["online"], true) << status;
           // The line's return replays the sign-out, which the platform holds.
           ASSERT_TRUE(held->AwaitWaiting(1, 1min));
         },
     .after = signInEnded},
    {.name = "WhileTheSignOutWaitsForThePlatform",
     .how = How::Term,
     .reach =
         [](Bench& b, Twin& t) {
           b.access = SignIn(t);
           auto held = b.s.api.Hold(std::string(kLogout));
           // The page's sign-out, answered only once the platform is asked.
           t.Send({{"cmd", "fetch"},
                   {"method", "POST"},
                   {"target", kLogout},
                   {"body", "{}"},
                   {"type", "application/json"}});
           ASSERT_TRUE(held->AwaitWaiting(1, 1min));
         },
     .after = signInEnded},
    {.name = "WhileARenewalWaitsForThePlatform",
     .how = How::Term,
     .reach =
         [](Bench& b, Twin& t) {
           b.access = SignIn(t);
           b.s.api.ExpireAll();
           auto held = b.s.api.Hold("/api/v1/auth/refresh");
           // The page's call finds its token expired and waits for the renewal.
           t.Send({{"cmd", "fetch"},
                   {"method", "GET"},
                   {"target", "/api/v1/quenlo/packs/" + std::to_string(kPack)}});
           ASSERT_TRUE(held->AwaitWaiting(1, 1min));
         },
     .after =
         [](Bench&, Twin& t) {
           auto status = t.Status();
           EXPECT_EQ(status["signed_in"], true) << status;
         }},
    {.name = "WhileASignInWhoseDataKeyWasLostIsEnded",
     .how = How::Int,
     .before =
         [](Bench& b) {
           {
             auto t = b.s.Start();
             ASSERT_TRUE(t->Await("ready")) << t->Errors();
             b.access = SignIn(*t);
             t->Send({{"cmd", "close"}});
             ASSERT_EQ(t->Wait(), 0) << t->Errors();
           }
           b.s.LoseDataKey();
           (void)b.s.api.Hold(std::string(kLogout));
         },
     .reach = [](Bench& b,
                 Twin&) { ASSERT_TRUE(b.s.api.Hold(std::string(kLogout))->AwaitWaiting(1, 1min)); },
     .after = signInEnded},
    {.name = "WhenIdle", .how = How::Term},
    {.name = "WhenIdle", .how = How::Int},
};

class CloseAt : public ::testing::TestWithParam<ClosePoint> {};

TEST_P(CloseAt, EndsWithinTheBoundAndTheNextStartFindsEverything) {
  const ClosePoint& c = GetParam();
  Bench b;
  if (c.before) c.before(b);
  if (HasFatalFailure()) return;

  std::string key;
  {
    auto t = b.s.Start();
    if (!c.early) {
      ASSERT_TRUE(t->Await("ready")) << t->Errors();
    }
    if (c.reach) c.reach(b, *t);
    if (HasFatalFailure()) return;
    const auto asked = Clock::now();
    switch (c.how) {
      case How::Command:
        t->Send({{"cmd", "close"}});
        break;
      case How::Term:
        t->Signal(SIGTERM);
        break;
      case How::Int:
        t->Signal(SIGINT);
        break;
    }
    // The bound holds to run's end; the process's exit after it adds the
    // sanitizer's leak scan, which a loaded machine can make long.
    const bool ended = t->Await("closed").has_value();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    const int status = t->Wait();
    const auto exited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    std::printf("[ close ] %s by %s: run ended after %lld ms, the process after %lld ms\n",
                c.name.c_str(), nameOf(c.how), static_cast<long long>(took.count()),
                static_cast<long long>(exited.count()));
    const std::string errors = t->Errors();
    EXPECT_TRUE(ended) << errors;
    EXPECT_EQ(status, 0) << errors;
    EXPECT_FALSE(SanitizerSpoke(errors)) << errors;
    EXPECT_LT(took, kCloseBound) << errors;
    if (c.closed) c.closed(errors);
    key = b.s.DataKey();
    ASSERT_FALSE(key.empty()) << "no data key was kept";
  }

  // The lock is free: the next start opens the window instead of handing over.
  auto next = b.s.Start();
  ASSERT_TRUE(next->Await("ready")) << next->Errors();
  auto status = next->Status();
  ASSERT_TRUE(status.is_object()) << next->Errors();
  EXPECT_EQ(status["data_reset"], false) << status;
  if (c.after) c.after(b, *next);
  EXPECT_EQ(b.s.DataKey(), key) << "the data key changed";
  next->Send({{"cmd", "close"}});
  EXPECT_EQ(next->Wait(), 0) << next->Errors();
  EXPECT_FALSE(SanitizerSpoke(next->Errors())) << next->Errors();
}

INSTANTIATE_TEST_SUITE_P(Twin, CloseAt, ::testing::ValuesIn(kClosePoints), [](const auto& info) {
  return info.param.name + "By" +
         (info.param.how == How::Command ? "Close"
          : info.param.how == How::Term  ? "Term"
                                         : "Int");
});

// ---- Killed while sending what was kept.

enum class Taken { None, Some, All };

struct KillPoint {
  std::string name;
  // What the platform has taken when the twin is killed.
  Taken taken;
};

std::ostream& operator<<(std::ostream& o, const KillPoint& k) {
  return o << k.name;
}

const KillPoint kKillPoints[] = {
    {"BeforeTheFirstAnswerArrives", Taken::None},
    {"AfterSomeAnswersArrived", Taken::Some},
    {"RightAfterEveryAnswerArrived", Taken::All},
};

class KilledWhileSending : public ::testing::TestWithParam<KillPoint> {};

TEST_P(KilledWhileSending, EveryAnswerArrivesAfterTheRestart) {
  const KillPoint& k = GetParam();
  Bench b;
  // Answers to two sessions: never sent together, so the sender makes at
  // least two posts.
  std::vector<std::int64_t> sessions;
  {
    auto t = b.s.Start();
    ASSERT_TRUE(t->Await("ready")) << t->Errors();
    b.access = SignIn(*t);
    sessions = {StartSession(*t), StartSession(*t)};
    GoOffline(b.s, *t);
    for (std::int64_t s : sessions) AnswerOffline(*t, s);
    t->Send({{"cmd", "close"}});
    ASSERT_EQ(t->Wait(), 0) << t->Errors();
  }
  if (HasFatalFailure()) return;
  const std::string key = b.s.DataKey();
  ASSERT_FALSE(key.empty());
  ASSERT_TRUE(b.s.api.Restart());

  // Every answers post waits at one gate before the platform takes it.
  auto gate = std::make_shared<testsupport::Gate>();
  b.s.api.Script("POST", std::string(kAnswersOf) + "*", [&b, gate](const testsupport::Call& c) {
    gate->Wait();
    return b.s.api.Builtin(c).value_or(testsupport::Reply::Status(404));
  });
  auto delivered = [&] {
    std::size_t n = 0;
    for (std::int64_t s : sessions) n += Delivered(b.s, s).size();
    return n;
  };
  const std::size_t all = sessions.size() * std::size(kQuestions);
  {
    auto t = b.s.Start();
    ASSERT_TRUE(t->Await("ready")) << t->Errors();
    switch (k.taken) {
      case Taken::None:
        ASSERT_TRUE(gate->AwaitWaiting(1, 1min));
        EXPECT_EQ(delivered(), 0u);
        break;
      case Taken::Some:
        // The first post is taken and the next one is on its way.
        gate->Let(1);
        ASSERT_TRUE(eventually([&] { return delivered() > 0 && gate->Waiting() == 1; }));
        EXPECT_LT(delivered(), all);
        break;
      case Taken::All:
        gate->Open();
        ASSERT_TRUE(eventually([&] { return delivered() == all; }));
        break;
    }
    t->Kill();
    EXPECT_EQ(t->Wait(), -SIGKILL);
  }
  gate->Open();
  auto next = b.s.Start();
  ASSERT_TRUE(next->Await("ready")) << next->Errors();
  auto status = StatusWhen(*next, [](const nlohmann::json& s) { return s["waiting"] == 0; });
  EXPECT_EQ(status["waiting"], 0) << status << next->Errors();
  EXPECT_EQ(status["refused"], 0) << status;
  EXPECT_EQ(status["data_reset"], false) << status;
  for (std::int64_t s : sessions) EXPECT_EQ(Delivered(b.s, s), AllAnswers()) << "session " << s;
  EXPECT_EQ(b.s.DataKey(), key) << "the data key changed";
  // An answer is sent until its delivery is recorded: one whose answer the
  // kill cut off goes again, and the platform keeps the first it took.
  std::map<std::pair<std::string, std::int64_t>, int> sends;
  std::size_t posts = 0;
  for (std::int64_t s : sessions) {
    for (const auto& c : b.s.api.CallsOf(AnswersPath(s))) {
      ++posts;
      auto doc = nlohmann::json::parse(c.body, nullptr, false);
      ASSERT_TRUE(doc.is_object()) << c.body;
      for (const auto& a : doc["answers"]) {
        sends[{c.path, a.value("question_id", std::int64_t{0})}]++;
      }
    }
  }
  EXPECT_EQ(sends.size(), all);
  std::size_t again = 0;
  for (const auto& [answer, n] : sends) again += static_cast<std::size_t>(n - 1);
  std::printf("[ kill ] %s: %zu posts, %zu answers sent again\n", k.name.c_str(), posts, again);
  next->Send({{"cmd", "close"}});
  EXPECT_EQ(next->Wait(), 0) << next->Errors();
  EXPECT_FALSE(SanitizerSpoke(next->Errors())) << next->Errors();
}

INSTANTIATE_TEST_SUITE_P(Twin, KilledWhileSending, ::testing::ValuesIn(kKillPoints),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velkora::twintest
