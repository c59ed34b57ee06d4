// One learner at a time: an answer that the platform holds across a sign-out
// and the next learner's sign-in brings nothing of the first learner back
// into the store, and no write of one learner goes under the other's token.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "auth/tokens_testing.h"
#include "outbox/outbox.h"
#include "proxy/proxy_testing.h"
#include "store/records.h"
#include "support/platform_theory.h"

namespace velkora::proxy {
namespace {

using testing::ProxyTest;
using testsupport::Call;
using testsupport::Platform;

const std::vector<std::pair<std::string, std::string>> kJSON = {
    {"Content-Type", "application/json"}};

// A's and B's own sessions on the platform, and A's words in A's answers.
constexpr std::int64_t kSessionA = 900;
constexpr std::int64_t kSessionB = 901;
constexpr std::string_view kWordsOfA = "the friction essay of learner A";

std::string answersPath(std::int64_t session) {
  return "/api/v1/quenlo/sessions/" + std::to_string(session) + "/answers";
}

const std::string kAnswersOfA =
    R"({"answers":[{"question_id":101,"answer":"B"},{"question_id":103,"answer":"9.8"},)"
    R"({"question_id":104,"answer":")" +
    std::string(kWordsOfA) + R"("}]})";

class OneLearnerTest : public ProxyTest {
 protected:
  std::shared_ptr<testsupport::Theory> theory;
  std::unique_ptr<outbox::Outbox> box;
  Platform::Pair a;
  std::vector<std::thread> running;
  const Context bg = Context::Background();

  void SetUp() override {
    ProxyTest::SetUp();
    theory = testsupport::AddTheory(platform);
    theory->With([](testsupport::TheoryContent& t) {
      t.positions[12] = {R"({"position_seconds":300,"duration_seconds":1000,"watched":false,)"
                         R"("client_at":"2026-12-15T10:00:00Z"})",
                         1'765'792'800'000'000'000};
      return 0;
    });
    platform.WithPractice([](testsupport::Practice& p) {
      for (std::int64_t id : {kSessionA, kSessionB}) {
        testsupport::Practice::Session s;
        s.id = id;
        s.title = "Forces";
        s.mode = "practice";
        s.kind = "standard";
        s.questions = {101, 102, 103, 104};
        p.sessions[id] = s;
      }
      return 0;
    });
    box = sendingOutbox();
    proxy.Outbox = box.get();
    a = signIn();
  }
  void TearDown() override {
    platform.SendNewTokens(false);
    for (auto& t : running) t.join();
    ProxyTest::TearDown();
  }

  // A's request on a thread of its own, as the web view sends it.
  void inBackground(std::string method, std::string target, std::string body = "") {
    running.emplace_back([this, method, target, body] {
      auto r = request(method, target, body, kJSON);
      http::Recorder rec;
      proxy.ServeHTTP(rec, r);
    });
  }
  void joinAll() {
    for (auto& t : running) t.join();
    running.clear();
  }
  // Until the download under way has ended: it holds the downloads' turn
  // from its start to its end.
  void awaitDownload() { ProxyPeer::awaitDownloadTurn(proxy); }

  // The sign-out as the page asks for it. `pageGone`: the page went away as
  // it asked, so that the sign-out's own pass gives up at once on a pass
  // under way instead of after its whole bound, and wipes while it runs.
  void signOut(bool pageGone) {
    auto r = request("POST", "/api/v1/auth/logout", "", kJSON);
    if (pageGone) {
      auto [gone, cancel] = bg.WithCancel();
      cancel();
      r.ctx = gone;
    }
    http::Recorder rec;
    proxy.ServeHTTP(rec, r);
    EXPECT_EQ(rec.Code(), 204);
    EXPECT_FALSE(tokens->SignedIn());
  }

  // Every kept row, read from the database itself: "table: count" for each
  // table that holds any, the settings of the person among them.
  std::vector<std::string> keptRows() {
    std::vector<std::string> tables;
    auto listed = db->Database().Query(
        bg, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'", {},
        [&](const store::Row& row) -> Result<void> {
          tables.push_back(row.Text(0));
          return Ok();
        });
    EXPECT_TRUE(listed);
    std::vector<std::string> out;
    for (const std::string& t : tables) {
      const std::string where = t == "settings" ? " WHERE k LIKE 'person.%'" : "";
      auto n = store::QueryInt(db->Database(), bg, "SELECT count(*) FROM " + t + where);
      EXPECT_TRUE(n) << t;
      if (n && n->value_or(0) > 0) out.push_back(t + ": " + std::to_string(**n));
    }
    return out;
  }
};

class OneLearnerRoads;

// One road of the platform's answers: how A's request is sent, the path whose
// answer the platform holds, and how the road is waited for once released
// (absent: A's request threads are joined).
struct Road {
  std::string name;
  std::string held;
  std::function<void(OneLearnerRoads&)> start;
  std::function<void(OneLearnerRoads&)> finish = nullptr;
  bool pageGone = false;   // the sign-out gives up on an outbox pass under way
  bool newTokens = false;  // the platform's answers hand over X-New-Token
  bool expired = false;    // A's answer meets a 401 first
};

class OneLearnerRoads : public OneLearnerTest, public ::testing::WithParamInterface<Road> {
 public:
  // Made public for the road table's functions.
  using OneLearnerTest::awaitDownload;
  using OneLearnerTest::box;
  using OneLearnerTest::inBackground;
  using OneLearnerTest::online;
  using OneLearnerTest::proxy;
  using OneLearnerTest::running;
  using OneLearnerTest::serve;
};

void answerOnline(OneLearnerRoads& t) {
  t.inBackground("POST", answersPath(kSessionA), kAnswersOfA);
}

std::vector<Road> roads() {
  std::vector<Road> out;
  out.push_back(
      {.name = "AnswersPostedOnline", .held = answersPath(kSessionA), .start = answerOnline});
  out.push_back({.name = "TheOutboxsAnswerPass",
                 .held = answersPath(kSessionA),
                 .start =
                     [](OneLearnerRoads& t) {
                       t.online->Set(false);
                       (void)t.serve("POST", answersPath(kSessionA), kAnswersOfA, kJSON);
                       t.online->Set(true);
                       t.running.emplace_back([&t] { (void)t.box->Flush(Context::Background()); });
                     },
                 .pageGone = true});
  out.push_back({.name = "AnOnlineSessionPageRead",
                 .held = "/api/v1/quenlo/sessions/900",
                 .start = [](OneLearnerRoads& base) {
                   base.inBackground("GET", "/api/v1/quenlo/sessions/900");
                 }});
  out.push_back({.name = "AViewingPositionRead",
                 .held = "/api/v1/videos/positions/12",
                 .start = [](OneLearnerRoads& base) {
                   base.inBackground("GET", "/api/v1/videos/positions/12");
                 }});
  out.push_back({.name = "AViewingPositionWritten",
                 .held = "/api/v1/videos/12/position",
                 .start = [](OneLearnerRoads& base) {
                   base.inBackground("PUT", "/api/v1/videos/12/position",
                                     R"({"position_seconds":640,"duration_seconds":1000,)"
                                     R"("client_at":"2026-12-16T10:00:00Z"})");
                 }});
  out.push_back({.name = "APackDownload",
                 .held = "/api/v1/quenlo/packs/12/download",
                 .start = [](OneLearnerRoads& t) { (void)t.proxy.StartDownload("pack", 12, 0); },
                 .finish = [](OneLearnerRoads& t) { t.awaitDownload(); }});
  out.push_back({.name = "ATheoryDownload",
                 .held = "/api/v1/quenlo/theory/3/download",
                 .start = [](OneLearnerRoads& t) { (void)t.proxy.StartDownload("theory", 3, 3); },
                 .finish = [](OneLearnerRoads& t) { t.awaitDownload(); }});
  out.push_back(
      {.name = "ASessionReadAnsweredWithANewToken",
       .held = "/api/v1/quenlo/sessions/900",
       .start =
           [](OneLearnerRoads& base) { base.inBackground("GET", "/api/v1/quenlo/sessions/900"); },
       .newTokens = true});
  out.push_back({.name = "A401WhoseHeldRenewalIsReleasedAfterBSignedIn",
                 .held = "/api/v1/auth/refresh",
                 .start = answerOnline,
                 .expired = true});
  out.push_back({.name = "ADirectTheoryMarkWithANewToken",
                 .held = "/api/v1/quenlo/theory/questions/301/mark",
                 .start =
                     [](OneLearnerRoads& base) {
                       base.inBackground("POST", "/api/v1/quenlo/theory/questions/301/mark",
                                         R"({"answer":")" + std::string(kWordsOfA) + R"("})");
                     },
                 .newTokens = true});
  return out;
}

TEST_P(OneLearnerRoads, NothingOfAComesBackAndNothingCrossesAccounts) {
  const Road& road = GetParam();
  platform.SendNewTokens(road.newTokens);
  std::atomic<bool> refuseOnce{road.expired};
  if (road.expired) {
    // A's token meets one 401, as an expired one would; it still ends A's
    // sign-in on the platform at the sign-out, which then needs no renewal.
    platform.Script("POST", answersPath(kSessionA), [&](const Call& c) {
      if (refuseOnce.exchange(false)) {
        return testsupport::Reply::Problem(401, "The access token is missing or has expired.");
      }
      return platform.Builtin(c).value_or(testsupport::Reply::Status(404));
    });
  }
  auto gate = platform.HoldAnswer(road.held);
  road.start(*this);
  ASSERT_TRUE(gate->AwaitWaiting(1)) << "the platform never held A's answer";

  signOut(road.pageGone);
  const Platform::Pair b = signIn();
  ASSERT_NE(b.account, a.account);
  platform.Release(road.held);
  if (road.finish) {
    road.finish(*this);
  } else {
    joinAll();
  }
  platform.SendNewTokens(false);

  EXPECT_EQ(keptRows(), std::vector<std::string>{}) << "A's things came back after A's wipe";
  EXPECT_TRUE(proxy.DownloadJobs().empty()) << "A's downloads are listed to B";
  EXPECT_EQ(tokens->RefreshToken(), b.refresh);
  EXPECT_EQ(platform.AccountOf(tokens->Access()), b.account) << "a token of A's was taken for B";

  // B's own answer goes under B's token, and nothing of A's goes with it.
  auto rec = serve("POST", answersPath(kSessionB),
                   R"({"answers":[{"question_id":102,"answer":"true"}]})", kJSON);
  EXPECT_EQ(rec.Code(), 200) << rec.Body();
  const auto mine = platform.CallsOf(answersPath(kSessionB));
  ASSERT_FALSE(mine.empty());
  for (const Call& c : mine) EXPECT_EQ(platform.AccountOf(c.Bearer()), b.account);
  for (const Call& c : platform.Calls()) {
    if (platform.AccountOf(c.Bearer()) != b.account) continue;
    EXPECT_NE(c.path, answersPath(kSessionA)) << "A's answer went under B's token";
    EXPECT_EQ(c.body.find(kWordsOfA), std::string::npos) << c.method << " " << c.path;
    EXPECT_EQ(c.path.find("/900"), std::string::npos) << c.method << " " << c.path;
  }
  auto givenA = db->GivenIn(bg, kSessionA);
  ASSERT_TRUE(givenA);
  EXPECT_TRUE(givenA->empty());
}

// The outbox's rows carry the generation they were read under: a pass that
// read A's rows before A's wipe sends none of them after it (not under B's
// token, nor under none), and its after-send steps write nothing into the
// emptied store.
TEST_F(OneLearnerTest, APassOfAWipedGenerationSendsAndKeepsNothing) {
  const std::uint64_t ofA = db->Generation();
  const std::string reply = R"([{"question_id":101,"correct":true,"reveal":{"x":1}},)"
                            R"({"question_id":104,"correct":null,"reveal":null}])";
  outbox::Item answers;
  answers.Kind = "answers";
  answers.Method = "POST";
  answers.Path = answersPath(kSessionA);
  answers.Body = kAnswersOfA;
  answers.Dedupe = "answers:1";
  outbox::Item theoryAnswer;
  theoryAnswer.Kind = "theory";
  theoryAnswer.Method = "POST";
  theoryAnswer.Path = "/api/v1/quenlo/theory/questions/301/mark";
  theoryAnswer.Body = R"({"answer":")" + std::string(kWordsOfA) + R"("})";
  theoryAnswer.Dedupe = "theory:t1";

  signOut(false);
  const Platform::Pair b = signIn();
  for (outbox::Item* item : {&answers, &theoryAnswer}) {
    item->Generation = ofA;
    SCOPED_TRACE(item->Kind);
    auto sent =
        proxy.Send(bg.WithValue(store::KeptFor{ofA}), item->Method, item->Path, *item->Body);
    ASSERT_TRUE(sent) << sent.error().Text();
    EXPECT_EQ(sent->Status, 401) << "fails as a 401 would";
    EXPECT_EQ(platform.Count(item->Path), 0u) << "nothing of A's went, under any token";
    proxy.OnSent(*item, reply);
  }
  EXPECT_EQ(keptRows(), std::vector<std::string>{});
  EXPECT_EQ(platform.AccountOf(tokens->Access()), b.account);

  // The same step for a row of the current generation is kept.
  answers.Generation = db->Generation();
  proxy.OnSent(answers, reply);
  auto given = db->GivenIn(bg, kSessionA);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Roads, OneLearnerRoads, ::testing::ValuesIn(roads()),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace velkora::proxy
