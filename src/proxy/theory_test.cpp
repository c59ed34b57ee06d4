#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/mux.h"
#include "json/json.h"
#include "outbox/outbox.h"
#include "proxy/proxy_testing.h"
#include "proxy/theory.h"
#include "re2/re2.h"

namespace velkora::proxy {
namespace {

using namespace std::chrono_literals;
using testing::ProxyTest;
using testsupport::Reply;

constexpr std::string_view kMark = "/api/v1/quenlo/theory/questions/41/mark";

class TheoryTest : public ProxyTest {
 protected:
  std::unique_ptr<outbox::Outbox> box;
  const Context ctx = Context::Background();

  void SetUp() override {
    ProxyTest::SetUp();
    db->SetClock(clock);
    box = std::make_unique<outbox::Outbox>(
        *db, [this](const Context& c, std::string_view m, std::string_view p, std::string_view b) {
          return proxy.Send(c, m, p, b);
        });
    box->OnSent = [this](const outbox::Item& item, std::string_view reply) {
      if (item.Kind == "theory") ProxyPeer::theorySent(proxy, item, reply);
    };
    proxy.Outbox = box.get();
    signIn();
  }

  std::vector<store::TheoryAnswer> answers() {
    auto a = db->TheoryAnswers(ctx);
    EXPECT_TRUE(a) << a.error().Text();
    return a ? *a : std::vector<store::TheoryAnswer>{};
  }
  std::int64_t waiting() {
    auto t = box->Counts(ctx);
    EXPECT_TRUE(t);
    return t ? t->Waiting : -1;
  }
  void scriptMark(Reply reply) {
    platform.Script(
        "POST", std::string(kMark), [reply](const testsupport::Call&) { return reply; }, true);
  }
};

TEST(TheoryIDs, TwentyFourLowerHexDigitsEachTimeNew) {
  const std::string a = newID(), b = newID();
  EXPECT_TRUE(RE2::FullMatch(a, "[0-9a-f]{24}")) << a;
  EXPECT_NE(a, b);
}

TEST(TheoryQuestionOf, ReadsIdAndSubject) {
  auto q = theoryQuestionOf(R"({"id":7,"subject_id":3,"text":"Why?"})");
  EXPECT_TRUE(q.isQuestion);
  EXPECT_EQ(q.id, 7);
  EXPECT_EQ(q.subject, 3);
  EXPECT_FALSE(theoryQuestionOf(R"({"id":0})").isQuestion);
  EXPECT_FALSE(theoryQuestionOf(R"({"text":"x"})").isQuestion);
  EXPECT_FALSE(theoryQuestionOf("not json").isQuestion);
  EXPECT_FALSE(theoryQuestionOf(R"({"id":"seven"})").isQuestion);
}

TEST(TheoryMarkingOff, OnlyA503ProblemDocument) {
  EXPECT_TRUE(markingOff(503, "application/problem+json; charset=utf-8"));
  EXPECT_FALSE(markingOff(503, "text/html"));
  EXPECT_FALSE(markingOff(500, "application/problem+json"));
}

struct markCase {
  std::string name;
  bool lineUp;
  std::optional<Reply> reply;  // none: the platform is not there
  int wantStatus;
  bool wantSaved;   // the page got 202 {"saved": id}
  bool wantKept;    // the answer stays kept
  bool wantMarked;  // with its result
  std::int64_t wantWaiting;
};

TEST_F(TheoryTest, DirectSendTable) {
  Reply html = Reply::Text(503, "text/html", "<p>down</p>");
  std::vector<markCase> cases = {
      {"line down", false, Reply::JSON(200, R"({"score":1})"), 202, true, true, false, 1},
      {"unreachable", true, std::nullopt, 202, true, true, false, 1},
      {"200", true, Reply::JSON(200, R"({"score": 1.50})"), 200, false, true, true, 0},
      {"201", true, Reply::JSON(201, R"({"score":2})"), 201, false, true, true, 0},
      {"408", true, Reply::Status(408), 202, true, true, false, 1},
      {"422", true, Reply::Problem(422, "Too short."), 422, false, false, false, 0},
      {"425", true, Reply::Status(425), 202, true, true, false, 1},
      {"429", true, Reply::Status(429), 202, true, true, false, 1},
      {"500", true, Reply::Status(500), 202, true, true, false, 1},
      {"503 problem", true, Reply::Problem(503, "Marking is off."), 503, false, false, false, 0},
      {"503 html", true, html, 202, true, true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db->Wipe(ctx));
    ASSERT_TRUE(signIn().access.size());
    setBase(platform.Base());
    online->Set(c.lineUp);
    if (c.reply) {
      scriptMark(*c.reply);
    } else {
      setBase("http://127.0.0.1:1");
    }
    auto rec =
        serve("POST", kMark, R"({ "text": "Because." })", {{"Content-Type", "application/json"}});
    EXPECT_EQ(rec.Code(), c.wantStatus) << rec.Body();
    auto list = answers();
    if (c.wantSaved) {
      auto doc = json::Parse(rec.Body());
      ASSERT_TRUE(doc);
      ASSERT_TRUE(doc->contains("saved"));
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ((*doc)["saved"].get<std::string>(), list[0].ID);
    } else if (c.reply) {
      EXPECT_EQ(rec.Body(), c.reply->body);
    }
    EXPECT_EQ(list.size(), c.wantKept ? 1u : 0u);
    if (!list.empty()) {
      EXPECT_EQ(list[0].QuestionID, 41);
      EXPECT_EQ(list[0].Result.has_value(), c.wantMarked);
      if (c.wantMarked) EXPECT_EQ(*list[0].Result, c.reply->body);
    }
    EXPECT_EQ(waiting(), c.wantWaiting);
    platform.Unscript("POST", std::string(kMark));
    if (!c.reply) EXPECT_FALSE(online->Is());
  }
}

TEST_F(TheoryTest, TheBodyIsCompactedAndSentWithTheSignIn) {
  scriptMark(Reply::JSON(200, R"({"score":1})"));
  online->Set(true);
  auto rec = serve("POST", kMark, "{ \"text\" : \"a b\" }", {{"Content-Type", "application/json"}});
  ASSERT_EQ(rec.Code(), 200);
  auto calls = platform.CallsOf(kMark);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, R"({"text":"a b"})");
  auto kept = db->TheoryAnswerByID(ctx, answers().at(0).ID);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->Sent, R"({"text":"a b"})");
}

TEST_F(TheoryTest, TooLargeAnswerIsRefusedAndNothingKept) {
  online->Set(true);
  auto rec = serve("POST", kMark, std::string((32u << 20) + 1, ' '),
                   {{"Content-Type", "application/json"}});
  EXPECT_EQ(rec.Code(), 413);
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(waiting(), 0);
  EXPECT_EQ(platform.Count(kMark), 0u);
}

TEST_F(TheoryTest, NoSchoolAnswers409OnBothPaths) {
  setBase("");
  EXPECT_EQ(serve("POST", kMark, "{}", {{"Content-Type", "application/json"}}).Code(), 409);
  EXPECT_EQ(serve("GET", "/api/v1/quenlo/theory/3/next").Code(), 409);
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(waiting(), 0);
}

TEST_F(TheoryTest, TheOutboxRoadMarksAnAnswerSavedWhileOffline) {
  online->Set(false);
  auto rec = serve("POST", kMark, R"({"text":"x"})", {{"Content-Type", "application/json"}});
  ASSERT_EQ(rec.Code(), 202);
  scriptMark(Reply::JSON(200, R"({"score":3})"));
  online->Set(true);
  box->Flush(ctx);
  auto list = answers();
  ASSERT_EQ(list.size(), 1u);
  ASSERT_TRUE(list[0].Result);
  EXPECT_EQ(*list[0].Result, R"({"score":3})");
  EXPECT_EQ(waiting(), 0);
}

TEST_F(TheoryTest, TheSlowClientServesTheMarkPathOnlyAndIsMadeOnce) {
  const http::Client* first = nullptr;
  std::vector<std::thread> ts;
  std::vector<const http::Client*> got(8);
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] { got[i] = &ProxyPeer::clientFor(proxy, kMark); });
  }
  for (auto& t : ts) t.join();
  first = got[0];
  for (auto* g : got) EXPECT_EQ(g, first);
  EXPECT_NE(first, client.get());
  EXPECT_EQ(&ProxyPeer::clientFor(proxy, "/api/v1/quenlo/theory/3/next"), client.get());
}

TEST_F(TheoryTest, TheMarkWaitsLongerThanTheSharedHeaderWait) {
  auto quick = std::make_shared<http::Client>(client->WithHeaderTimeout(300ms));
  proxy.Client = quick;
  platform.Script(
      "", "/api/v1/quenlo/*",
      [](const testsupport::Call&) {
        Reply r = Reply::JSON(200, R"({"id":5,"subject_id":3})");
        r.lateHeaders = 1500ms;
        return r;
      },
      true);
  online->Set(true);
  auto mark = serve("POST", kMark, "{}", {{"Content-Type", "application/json"}});
  EXPECT_EQ(mark.Code(), 200) << mark.Body();
  ASSERT_EQ(answers().size(), 1u);
  EXPECT_TRUE(answers()[0].Result);
  auto next = serve("GET", "/api/v1/quenlo/theory/3/next");
  EXPECT_TRUE(next.ResultHeader().Has("X-Velkora-Offline"));
}

TEST_F(TheoryTest, AnOnlineQuestionIsKeptAsSeen) {
  platform.Script(
      "GET", "/api/v1/quenlo/theory/3/next",
      [](const testsupport::Call&) {
        Reply r = Reply::JSON(200, R"({"id":77,"subject_id":3,"text":"Q"})");
        r.header.Add("X-Trace", "a");
        r.header.Add("X-Trace", "b");
        return r;
      },
      true);
  online->Set(true);
  auto rec = serve("GET", "/api/v1/quenlo/theory/3/next");
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.Body(), R"({"id":77,"subject_id":3,"text":"Q"})");
  auto q = db->TheoryQuestionByID(ctx, 77);
  ASSERT_TRUE(q && *q);
  EXPECT_EQ((*q)->SubjectID, 3);
  EXPECT_EQ((*q)->Body, R"({"id":77,"subject_id":3,"text":"Q"})");
}

struct rotationCase {
  std::string name;
  std::vector<std::int64_t> downloaded;
  std::vector<std::int64_t> answered;
  std::string after;
  std::int64_t want;  // 0: the offline road
};

TEST_F(TheoryTest, OfflineRotationTable) {
  std::vector<rotationCase> cases = {
      {"first unanswered from the top", {1, 2, 3}, {}, "", 1},
      {"after the last wraps to the first unanswered", {1, 2, 3}, {1}, "3", 2},
      {"passes over answered", {1, 2, 3, 4}, {3}, "2", 4},
      {"all answered: the one after", {1, 2, 3}, {1, 2, 3}, "1", 2},
      {"A alone is A", {5}, {}, "5", 5},
      {"unknown A starts at the first", {1, 2}, {1}, "99", 2},
      {"after does not read", {1, 2}, {}, "x1", 1},
      {"nothing downloaded", {}, {}, "", 0},
  };
  online->Set(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db->Wipe(ctx));
    std::vector<store::TheoryQuestion> qs;
    for (auto id : c.downloaded) {
      qs.push_back({.ID = id, .SubjectID = 9, .Body = R"({"id":)" + std::to_string(id) + "}"});
    }
    ASSERT_TRUE(db->KeepTheoryQuestions(ctx, 9, qs));
    int n = 0;
    for (auto id : c.answered) {
      ASSERT_TRUE(db->PutTheoryAnswer(
          ctx, {.ID = "a" + std::to_string(n++), .QuestionID = id, .SubjectID = 9, .Sent = "{}"}));
    }
    std::string target = "/api/v1/quenlo/theory/9/next";
    if (!c.after.empty()) target += "?after=" + c.after;
    auto rec = serve("GET", target);
    if (c.want == 0) {
      EXPECT_TRUE(rec.ResultHeader().Has("X-Velkora-Offline"));
      continue;
    }
    EXPECT_EQ(rec.Code(), 200);
    EXPECT_EQ(rec.ResultHeader().Get("Content-Type"), "application/json");
    EXPECT_EQ(rec.Body(), R"({"id":)" + std::to_string(c.want) + "}");
  }
}

}  // namespace
}  // namespace velkora::proxy

namespace velkora::proxy {
namespace {

TEST_F(TheoryTest, TheRoutesListAndShowKeptAnswers) {
  http::Mux m;
  proxy.TheoryRoutes(m);
  auto get = [&](std::string_view target) {
    auto r = request("GET", target);
    http::Recorder rec;
    m.ServeHTTP(rec, r);
    return rec;
  };
  EXPECT_EQ(get("/_desktop/theory").Body(), "[]\n");
  ASSERT_TRUE(db->SeeTheoryQuestion(ctx, {.ID = 41, .SubjectID = 3, .Body = R"({"id":41})"}));
  online->Set(false);
  auto saved = serve("POST", kMark, R"({"text":"x"})", {{"Content-Type", "application/json"}});
  ASSERT_EQ(saved.Code(), 202);
  const std::string id = answers().at(0).ID;
  ASSERT_TRUE(db->TheoryMarked(ctx, id, R"({"score":1.50})"));
  auto one = get("/_desktop/theory/" + id);
  EXPECT_EQ(one.Code(), 200);
  EXPECT_NE(one.Body().find(R"("sent":{"text":"x"},"result":{"score":1.50})"), std::string::npos)
      << one.Body();
  EXPECT_NE(one.Body().find(R"("state":"marked","question":{"id":41}})"), std::string::npos)
      << one.Body();
  EXPECT_EQ(one.Body().find("\"why\""), std::string::npos);
  auto list = get("/_desktop/theory");
  EXPECT_NE(list.Body().find(R"("sent":null)"), std::string::npos) << list.Body();
  EXPECT_EQ(get("/_desktop/theory/nope").Code(), 404);
}

}  // namespace
}  // namespace velkora::proxy
