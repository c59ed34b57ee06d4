// The offline road against a real store and outbox: replays with the answers
// given since, a downloaded pack's session, answers marked here and queued,
// the clock, and the platform's marks when the answers reach it.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "json/json.h"
#include "outbox/outbox.h"
#include "proxy/proxy_testing.h"

namespace velkora::proxy::testing {
namespace {

using testsupport::Call;
using testsupport::Reply;
using HeaderList = std::vector<std::pair<std::string, std::string>>;
const HeaderList kJSON{{"Content-Type", "application/json"}};

// Spaceless and with its members in alphabetical order, so the same text matches both a reply to
// an answer, which carries the key as kept, and a replayed page, whose members come out sorted.
constexpr std::string_view kReveal = R"({"correct_answer":"B","explanation":"b is right"})";

// The tests work by flipping the inherited online switch: pages, packs and given answers are put
// straight into db, requests go through serve, and the effects are read back from the reply, the
// outbox and db.
class OfflineTest : public ProxyTest {
 protected:
  // Owned here while the proxy holds only a raw pointer to it, so the pointer has to be changed or
  // cleared before the box goes away.
  std::unique_ptr<outbox::Outbox> box;
  Context bg = Context::Background();

  void SetUp() override {
    ProxyTest::SetUp();
    box = sendingOutbox();
    // A sender that finds the line down turns the same switch the proxy reads, so both agree on
    // being offline.
    box->OnOffline = [this] { online->Set(false); };
    proxy.Outbox = box.get();
    // The store shares the test clock, which makes the kept stamps in the replies exact values
    // that can be compared as text.
    db->SetClock(clock);
    signIn();
  }
  // Members of this class are destroyed before those of its base, so box goes before the inherited
  // proxy. Clearing the pointer first keeps the proxy from holding a dead outbox.
  void TearDown() override { proxy.Outbox = nullptr; }

  // Pages are kept under the request path, the same one a later GET asks for. A failed ASSERT here
  // returns from this helper only; the calling test goes on.
  void keepPage(std::int64_t session, std::string body, int status = 200) {
    ASSERT_TRUE(db->PutCache(bg, "/api/v1/quenlo/sessions/" + std::to_string(session),
                             store::Cached{.Status = status,
                                           .ContentType = "application/json",
                                           .ETag = "",
                                           .Body = store::Bytes(body.begin(), body.end()),
                                           .At = 0}));
  }
  // Pack 7 downloaded with the answer keys of questions 1 (mcq) and 2 (essay).
  void keepPack(std::int64_t session) {
    store::Download d;
    d.Key = "pack:7";
    d.Kind = "pack";
    d.RefID = 7;
    // This links pack 7 to its session: a request that names only the pack finds the kept session
    // page through it.
    d.SessionID = session;
    d.Answers = true;
    d.Questions = 2;
    // The kind decides whether an answer can be marked offline: the tests get a mark for the mcq,
    // while the essay stays unmarked although it has a key too.
    std::vector<store::KeyRow> keys{{1, "mcq", std::string(kReveal)},
                                    {2, "essay", R"({"correct_answer":"x"})"}};
    auto r = db->PutDownload(bg, d, store::Bytes{'{', '}'}, keys);
    ASSERT_TRUE(r) << r.error().Text();
  }
  std::vector<outbox::Item> queued() {
    auto w = box->WaitingFor(bg, "");
    EXPECT_TRUE(w);
    // A failed read fails the test and yields an empty list, so callers assert the size before
    // they index into it.
    return w ? *w : std::vector<outbox::Item>{};
  }
};

TEST_F(OfflineTest, AReplayLaysTheGivenAnswersOver) {
  // The two kinds differ only in question 2, where both the page and the store hold an answer.
  // Question 1 has a given answer over a null one, and question 3 has nothing given.
  for (std::string kind : {"standard", "cbt"}) {
    const std::int64_t s = kind == "standard" ? 40 : 41;
    keepPage(s, R"({"id":)" + std::to_string(s) + R"(,"kind":")" + kind +
                    R"(","mode":"practice","questions":[{"id":1,"answer":null,"x":1.50},)"
                    R"({"id":2,"answer":"own"},{"id":3}]})");
    ASSERT_TRUE(db->PutGiven(bg, s, store::Given{1, "B", true, std::string(kReveal)}));
    // No mark and no reveal: the replayed question then gets neither a "correct" nor a "reveal"
    // member.
    ASSERT_TRUE(db->PutGiven(bg, s, store::Given{2, "given", std::nullopt, ""}));
    online->Set(false);
    auto rec = serve("GET", "/api/v1/quenlo/sessions/" + std::to_string(s));
    ASSERT_EQ(rec.Code(), 200) << rec.Body();
    EXPECT_EQ(rec.ResultHeader().Get("X-Velkora-Offline"), "");
    EXPECT_EQ(rec.ResultHeader().Get("Content-Type"), "application/json");
    // The clock stands at 1700000000 seconds, which is this moment. Kept and Date name the same
    // instant in two formats.
    EXPECT_EQ(rec.ResultHeader().Get("X-Velkora-Kept"), "2023-11-14T22:13:20Z");
    EXPECT_EQ(rec.ResultHeader().Get("Date"), "Tue, 14 Nov 2023 22:13:20 GMT");
    // In a standard session an answer already on the page stands; in a "cbt" session the one given
    // later replaces it.
    const std::string second =
        kind == "standard" ? R"({"answer":"own","id":2})" : R"({"answer":"given","id":2})";
    // The whole text is compared: members are sorted, 1.50 keeps its trailing zero instead of
    // passing through a double, question 3 is untouched, and server_now is added.
    EXPECT_EQ(rec.Body(),
              R"({"id":)" + std::to_string(s) + R"(,"kind":")" + kind +
                  R"(","mode":"practice","questions":[{"answer":"B","correct":true,"id":1,)"
                  R"("reveal":{"correct_answer":"B","explanation":"b is right"},"x":1.50},)" +
                  second + R"(,{"id":3}],"server_now":"2023-11-14T22:13:20Z"})");
  }
}

// Kept stamps are milliseconds; their texts are written without passing
// through nanoseconds, which end in 2262.
TEST_F(OfflineTest, AStampPastNanosecondsIsWrittenExactly) {
  // In nanoseconds this would be about 2.5e20, far over the 9.2e18 a signed 64-bit count can hold,
  // so a detour through them would overflow.
  clock->Set(253402300799123);  // 9999-12-31T23:59:59.123Z
  keepPage(42, R"({"id":42,"kind":"standard","mode":"practice","questions":[{"id":1}]})");
  ASSERT_TRUE(db->PutGiven(bg, 42, store::Given{1, "B", true, std::string(kReveal)}));
  online->Set(false);
  auto rec = serve("GET", "/api/v1/quenlo/sessions/42");
  ASSERT_EQ(rec.Code(), 200) << rec.Body();
  // Both headers stop at whole seconds and cut the .123 off rather than round it, which would
  // carry into the year 10000. Only server_now in the body shows the milliseconds.
  EXPECT_EQ(rec.ResultHeader().Get("X-Velkora-Kept"), "9999-12-31T23:59:59Z");
  EXPECT_EQ(rec.ResultHeader().Get("Date"), "Fri, 31 Dec 9999 23:59:59 GMT");
  EXPECT_NE(rec.Body().find(R"("server_now":"9999-12-31T23:59:59.123Z")"), std::string::npos)
      << rec.Body();
}

TEST_F(OfflineTest, NotKeptAndKept404) {
  online->Set(false);
  auto rec = serve("GET", "/api/v1/things");
  EXPECT_EQ(rec.Code(), 503);
  EXPECT_NE(rec.Body().find("You're offline, and this was not downloaded."), std::string::npos);
  // The status is kept along with the body, so a kept 404 replays as a 404 with its text
  // unchanged, unlike the 503 for a path that has no page.
  keepPage(50, R"({"detail":"gone"})", 404);
  rec = serve("GET", "/api/v1/quenlo/sessions/50");
  EXPECT_EQ(rec.Code(), 404);
  EXPECT_EQ(rec.Body(), R"({"detail":"gone"})");
  // An id past 64 bits matches no pattern.
  rec = serve("POST", "/api/v1/quenlo/sessions/99999999999999999999/answers",
              R"({"answers":[{"question_id":1,"answer":"B"}]})", kJSON);
  EXPECT_NE(rec.Body().find("Try again when you're connected."), std::string::npos);
  // The id is larger than 9223372036854775807, so there is no session to file the answer under,
  // and the refusal must leave nothing behind in the queue.
  EXPECT_TRUE(queued().empty());
}

TEST_F(OfflineTest, APracticeAnswerIsMarkedKeptAndQueued) {
  keepPack(60);
  keepPage(60, R"({"id":60,"mode":"practice","questions":[]})");
  online->Set(false);
  // The spaces around B are deliberate: marking ignores them, while the queue and the given answer
  // keep the text as it was typed.
  auto rec = serve("POST", "/api/v1/quenlo/sessions/60/answers",
                   R"({"answers":[{"question_id":1,"answer":" B ","seconds":4}]})", kJSON);
  ASSERT_EQ(rec.Code(), 200) << rec.Body();
  EXPECT_EQ(rec.Body(),
            R"([{"question_id":1,"correct":true,"reveal":)" + std::string(kReveal) + "}]\n");
  auto q = queued();
  ASSERT_EQ(q.size(), 1u);
  // The key is made of session and question, so the outbox holds at most one waiting item for each
  // question of a session.
  EXPECT_EQ(q[0].Dedupe, "answers:60:1");
  EXPECT_EQ(q[0].Path, "/api/v1/quenlo/sessions/60/answers");
  EXPECT_EQ(q[0].Body, R"({"answers":[{"question_id":1,"answer":" B ","seconds":4}]})");

  // A second answer: the first stands in the outbox and in given.
  rec = serve("POST", "/api/v1/quenlo/sessions/60/answers",
              R"({"answers":[{"question_id":1,"answer":"A"}]})", kJSON);
  EXPECT_EQ(rec.Code(), 200);
  // "A" is wrong by the key, yet the reply says true: the mark returned belongs to the first
  // answer, which is the one that stands.
  EXPECT_NE(rec.Body().find(R"("correct":true)"), std::string::npos);
  q = queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_NE(q[0].Body->find(" B "), std::string::npos);
  auto given = db->GivenIn(bg, 60);
  ASSERT_TRUE(given);
  ASSERT_EQ(given->size(), 1u);
  EXPECT_EQ((*given)[0].Answer, " B ");

  // One answer the computer cannot mark: both kept and queued, and 503.
  rec = serve("POST", "/api/v1/quenlo/sessions/60/answers",
              R"({"answers":[{"question_id":1,"answer":"B"},{"question_id":2,"answer":"essay"}]})",
              kJSON);
  // A single unmarkable answer turns the whole reply into a 503, though nothing is lost. Question
  // 1 already waits under its own key, so only question 2 is added and the queue grows from 1 to
  // 2.
  EXPECT_EQ(rec.Code(), 503);
  EXPECT_NE(rec.Body().find("Your answers are saved on this device"), std::string::npos);
  EXPECT_EQ(queued().size(), 2u);
  given = db->GivenIn(bg, 60);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->size(), 2u);

  // An empty list is refused as a bad request, with the offline header left empty, since being
  // connected would not help it.
  rec = serve("POST", "/api/v1/quenlo/sessions/60/answers", R"({"answers":[]})", kJSON);
  EXPECT_EQ(rec.Code(), 422);
  EXPECT_EQ(rec.ResultHeader().Get("X-Velkora-Offline"), "");
}

TEST_F(OfflineTest, InACbtSessionTheNewestAnswerCountsEverywhere) {
  // The pack holds the key for question 1, so the null marks below come from the kind of session
  // and not from a missing key.
  keepPack(61);
  keepPage(61, R"({"id":61,"mode":"exam","kind":"cbt","questions":[]})");
  online->Set(false);
  for (std::string a : {"A", "C"}) {
    auto rec = serve("POST", "/api/v1/quenlo/sessions/61/answers",
                     R"({"answers":[{"question_id":1,"answer":")" + a + R"("}]})", kJSON);
    ASSERT_EQ(rec.Code(), 200);
    // The answer is accepted, but neither mark nor reveal is shown while the exam is running.
    EXPECT_EQ(rec.Body(), "[{\"question_id\":1,\"correct\":null,\"reveal\":null}]\n");
  }
  auto q = queued();
  // Both answers share one dedupe key. Here the later one replaces the waiting item, where a
  // practice session would have kept the first.
  ASSERT_EQ(q.size(), 1u);
  EXPECT_NE(q[0].Body->find(R"("answer":"C")"), std::string::npos);
  auto given = db->GivenIn(bg, 61);
  ASSERT_TRUE(given);
  ASSERT_EQ(given->size(), 1u);
  EXPECT_EQ((*given)[0].Answer, "C");
}

TEST_F(OfflineTest, ADownloadedPacksSessionResumes) {
  keepPack(62);
  keepPage(62, R"({"id":62,"questions":[{"id":1}]})");
  ASSERT_TRUE(db->PutGiven(bg, 62, store::Given{1, "B", true, ""}));
  online->Set(false);
  // The pack id leads to the download, that to session 62, and that to its kept page with the
  // given answers laid over. The reply is a 201, as for a newly started session.
  auto rec = serve("POST", "/api/v1/quenlo/sessions", R"({"pack_id":7})", kJSON);
  EXPECT_EQ(rec.Code(), 201);
  EXPECT_NE(rec.Body().find(R"({"answer":"B","correct":true,"id":1})"), std::string::npos)
      << rec.Body();
  // The same pack with a mode asked for is not answered from the kept session, so this needs the
  // platform.
  rec = serve("POST", "/api/v1/quenlo/sessions", R"({"pack_id":7,"mode":"exam"})", kJSON);
  EXPECT_EQ(rec.Code(), 503);
  EXPECT_NE(rec.Body().find("Try again when you're connected."), std::string::npos);
}

// A downloaded pack and its session are a person's: with nobody signed in,
// asking for the pack's session offline resumes nothing, and a person's
// session page is not read for nobody.
TEST_F(OfflineTest, NobodyResumesNoPersonsSessionOffline) {
  keepPack(62);
  keepPage(62, R"({"id":62,"questions":[{"id":1}]})");
  online->Set(false);
  // Cleared only after the pack and the page were put, so that both are kept while somebody is
  // signed in. Clearing first would test a different case.
  ASSERT_TRUE(tokens->Clear());
  auto rec = serve("POST", "/api/v1/quenlo/sessions", R"({"pack_id":7})", kJSON);
  EXPECT_EQ(rec.Code(), 503) << rec.Body();
  EXPECT_NE(rec.Body().find("Try again when you're connected."), std::string::npos);
  // The body is checked besides the status, so that an error reply cannot carry the session along
  // either.
  EXPECT_EQ(rec.Body().find(R"("id":62)"), std::string::npos) << rec.Body();
  auto page = serve("GET", "/api/v1/quenlo/sessions/62");
  EXPECT_EQ(page.Code(), 503);
  EXPECT_EQ(page.Body().find(R"("id":62)"), std::string::npos) << page.Body();
}

TEST_F(OfflineTest, OnlyAPausedClockIsQueued) {
  online->Set(false);
  // A running clock gets the offline message and leaves no trace in the outbox.
  auto rec = serve("POST", "/api/v1/quenlo/sessions/5/clock", R"({"state":"running"})", kJSON);
  EXPECT_NE(rec.Body().find("You're offline. Your place is kept."), std::string::npos);
  EXPECT_TRUE(queued().empty());
  // The odd spacing shows that the body is parsed: what is queued is the compact form, not the
  // bytes received.
  rec = serve("POST", "/api/v1/quenlo/sessions/5/clock", R"({ "state" : "paused" })", kJSON);
  // The reply is a 503 even though the pause was queued, so the status alone does not tell whether
  // something waits.
  EXPECT_EQ(rec.Code(), 503);
  auto q = queued();
  ASSERT_EQ(q.size(), 1u);
  // The path serves as the key, so it is one key for each session's clock.
  EXPECT_EQ(q[0].Dedupe, "clock:/api/v1/quenlo/sessions/5/clock");
  EXPECT_EQ(q[0].Body, R"({"state":"paused"})");
}

// Delivered answers: the platform's marks replace the computer's, each
// question once, and only for the questions each item carried.
TEST_F(OfflineTest, TheFoldRecordsThePlatformsMarks) {
  std::int64_t session = 0;
  platform.WithPractice([&](testsupport::Practice& p) {
    testsupport::Practice::Session s;
    s.id = 900;
    s.mode = "practice";
    s.kind = "standard";
    for (auto& [id, q] : p.questions) {
      // Two questions are enough to show that both items are marked, and mcq answers are single
      // texts that can be sent as they are.
      if (q.type == "mcq" && s.questions.size() < 2) s.questions.push_back(id);
    }
    p.sessions[900] = s;
    session = 900;
    return 0;
  });
  std::vector<std::int64_t> qs;
  std::vector<std::string> rights;
  platform.WithPractice([&](testsupport::Practice& p) {
    for (auto id : p.sessions[900].questions) {
      qs.push_back(id);
      rights.push_back(p.questions[id].correct);
    }
    return 0;
  });
  ASSERT_EQ(qs.size(), 2u);
  online->Set(false);
  for (std::size_t i = 0; i < qs.size(); ++i) {
    auto rec = serve("POST", "/api/v1/quenlo/sessions/900/answers",
                     R"({"answers":[{"question_id":)" + std::to_string(qs[i]) + R"(,"answer":")" +
                         rights[i] + R"("}]})",
                     kJSON);
    EXPECT_EQ(rec.Code(), 503);  // no key kept: saved unmarked
  }
  online->Set(true);
  // Two items are delivered but the platform counts one request: waiting answers of the same
  // session travel together in one POST.
  EXPECT_EQ(box->Flush(bg), 2);
  EXPECT_EQ(platform.Count("/api/v1/quenlo/sessions/900/answers"), 1u);
  auto given = db->GivenIn(bg, session);
  ASSERT_TRUE(given);
  ASSERT_EQ(given->size(), 2u);
  for (const auto& g : *given) {
    // Correct is optional, so an answer still unmarked fails this as surely as one marked wrong.
    // The reveal can only have come with the delivery, as no key was kept.
    EXPECT_EQ(g.Correct, true) << g.QuestionID;
    EXPECT_FALSE(g.Reveal.empty());
  }
}

TEST_F(OfflineTest, KeepServerMarksRecordsOnlyWhatTheBodyCarried) {
  // The reply marks questions 1 and 2, but the item carried only question 2, so the mark for
  // question 1 must be dropped.
  const std::string reply =
      R"([{"question_id":1,"correct":true,"reveal":{"a":1}},{"question_id":2,"correct":false}])";
  outbox::Item item;
  item.Kind = "answers";
  item.Path = "/api/v1/quenlo/sessions/70/answers";
  item.Body = R"({"answers":[{"question_id":2,"answer":"two"}]})";
  // Called directly, without an outbox. The session id is taken from the item's path, the answer
  // text from its body and the mark from the reply.
  proxy.OnSent(item, reply);
  auto given = db->GivenIn(bg, 70);
  ASSERT_TRUE(given);
  ASSERT_EQ(given->size(), 1u);
  EXPECT_EQ((*given)[0].QuestionID, 2);
  // Nothing was kept for session 70 beforehand, so the fold has to create the row, text included,
  // and not merely update a mark.
  EXPECT_EQ((*given)[0].Answer, "two");
  EXPECT_EQ((*given)[0].Correct, false);

  // A reply that is an object records nothing.
  item.Path = "/api/v1/quenlo/sessions/71/answers";
  proxy.OnSent(item, R"({"question_id":2,"correct":true})");
  given = db->GivenIn(bg, 71);
  ASSERT_TRUE(given);
  EXPECT_TRUE(given->empty());
}

// A store that refuses the answer after the outbox took it: 500, and what was
// queued stays queued.
TEST_F(OfflineTest, AnAnswerTheStoreCannotKeepIs500AndStaysQueued) {
  keepPage(63, R"({"id":63,"mode":"practice","questions":[]})");
  // Only the write to given can fail now, while the outbox still works. That separates the two
  // steps and shows that queueing comes first.
  ASSERT_TRUE(db->Database().Exec(bg, "DROP TABLE given"));
  online->Set(false);
  auto rec = serve("POST", "/api/v1/quenlo/sessions/63/answers",
                   R"({"answers":[{"question_id":1,"answer":"B"}]})", kJSON);
  EXPECT_EQ(rec.Code(), 500);
  EXPECT_NE(rec.Body().find("The answer could not be kept on this computer."), std::string::npos);
  EXPECT_EQ(rec.ResultHeader().Get("X-Velkora-Offline"), "");
  // The queued item is not rolled back, so the answer can still reach the platform despite the
  // 500.
  auto q = queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Dedupe, "answers:63:1");
}

// A "cbt" answer replaced while it waited: the platform marks the newest, and
// its mark lands on the newest in given.
TEST_F(OfflineTest, TheFoldOfAReplacedCbtAnswer) {
  std::int64_t q = 0;
  std::string right, wrong;
  platform.WithPractice([&](testsupport::Practice& p) {
    testsupport::Practice::Session s;
    s.id = 910;
    s.mode = "exam";
    s.kind = "cbt";
    for (auto& [id, question] : p.questions) {
      // Zero means none found yet, so this takes the first mcq and ignores the rest; the assertion
      // below catches a bank without one.
      if (question.type == "mcq" && q == 0) {
        q = id;
        right = question.correct;
      }
    }
    s.questions.push_back(q);
    p.sessions[910] = s;
    return 0;
  });
  ASSERT_NE(q, 0);
  wrong = right == "A" ? "B" : "A";
  keepPage(910, R"({"id":910,"mode":"exam","kind":"cbt","questions":[]})");
  online->Set(false);
  // The wrong answer goes first, so a right answer at the platform proves that the later one
  // replaced it.
  for (const std::string& a : {wrong, right}) {
    auto rec = serve(
        "POST", "/api/v1/quenlo/sessions/910/answers",
        R"({"answers":[{"question_id":)" + std::to_string(q) + R"(,"answer":")" + a + R"("}]})",
        kJSON);
    // No pack was kept, so there is no key, and still this is a 200: a "cbt" reply carries no mark
    // and needs none. The kept page is what tells the proxy the kind.
    ASSERT_EQ(rec.Code(), 200) << rec.Body();
  }
  online->Set(true);
  // One item, not two, because the second answer took the place of the first while it waited.
  EXPECT_EQ(box->Flush(bg), 1);
  platform.WithPractice([&](testsupport::Practice& p) {
    EXPECT_EQ(p.sessions[910].answers[q], right);
    return 0;
  });
  auto given = db->GivenIn(bg, 910);
  ASSERT_TRUE(given);
  ASSERT_EQ(given->size(), 1u);
  EXPECT_EQ((*given)[0].Answer, right);
  EXPECT_EQ((*given)[0].Correct, true);
  EXPECT_FALSE((*given)[0].Reveal.empty());
}

// Eight threads answer offline in three sessions while a sender flushes to a
// platform that fails at random: in the end every answer reached it once and
// given holds the platform's marks.
TEST_F(OfflineTest, SoakEightThreadsThreeSessionsAFlakyPlatform) {
  struct answer {
    std::int64_t session, question;
    // Placed between quotes in the request body without escaping, so it must hold no quote or
    // backslash.
    std::string text;
    bool right;
  };
  std::vector<answer> all;
  platform.WithPractice([&](testsupport::Practice& p) {
    std::vector<std::int64_t> objective;
    for (auto& [id, question] : p.questions) {
      // Essays are left out because each answer here must have a definite mark to compare with.
      if (question.type != "essay") objective.push_back(id);
    }
    for (std::int64_t s : {920, 921, 922}) {
      testsupport::Practice::Session session;
      session.id = s;
      session.mode = "practice";
      session.kind = "standard";
      session.questions = objective;
      p.sessions[s] = session;
      // The session id shifts the pattern: question index 0 is answered right in 920 and 922 and
      // wrong in 921, so a mark filed under the wrong session shows up.
      for (std::size_t i = 0; i < objective.size(); ++i) {
        // Accepted texts are separated by '|'. Without one, find returns npos and substr keeps the
        // whole text, so mcq answers pass through unchanged.
        const auto& question = p.questions[objective[i]];
        // Every other answer is the right one.
        const bool right = (i + static_cast<std::size_t>(s)) % 2 == 0;
        // A blank's first accepted text.
        const std::string correct = question.correct.substr(0, question.correct.find('|'));
        all.push_back({s, objective[i], right ? correct : "surely wrong", right});
      }
    }
    return 0;
  });
  // More answers than the eight threads, so at least one thread has to post twice.
  ASSERT_GE(all.size(), 9u);

  std::atomic<bool> flaky{true};
  auto failures = std::make_shared<std::atomic<int>>(0);
  platform.Script("POST", "/api/v1/quenlo/sessions/*", [this, &flaky, failures](const Call& c) {
    // A generator for each thread, since std::mt19937 may not be used from several threads at once
    // without a lock.
    thread_local std::mt19937 gen(std::random_device{}());
    // Draws 0, 1 or 2 and fails on 0, so about one delivery in three is refused until flaky is
    // switched off.
    if (flaky.load() && std::uniform_int_distribution<int>(0, 2)(gen) == 0) {
      failures->fetch_add(1);
      return Reply::Problem(503, "busy");
    }
    return platform.Builtin(c).value_or(Reply::Problem(404, "none"));
  });

  // The sender reaches the platform through a proxy of its own, so that its
  // deliveries do not bring the web view's line back up mid-way.
  Proxy road;
  road.Base = proxy.Base;
  road.Client = client;
  road.Tokens = tokens;
  road.Store = db.get();
  // A separate switch is the point of this proxy: a delivery that succeeds changes road's state
  // only, and the web view's side stays offline. Store and tokens are shared.
  road.Online = NewOnline(clock);
  road.Log = proxy.Log;
  outbox::Outbox soakBox(*db, [&road](const Context& ctx, std::string_view m, std::string_view p,
                                      std::string_view b) { return road.Send(ctx, m, p, b); });
  // The marks are folded in by the fixture's proxy, into the same store its offline answers are
  // kept in.
  soakBox.OnSent = [this](const outbox::Item& i, std::string_view r) { proxy.OnSent(i, r); };
  // The pointer moves to the new outbox before the old one is destroyed on the next line; the
  // other order would leave it dangling.
  proxy.Outbox = &soakBox;
  box = nullptr;

  online->Set(false);
  std::atomic<bool> answering{true};
  std::thread sender([&] {
    while (answering.load()) {
      (void)soakBox.Flush(bg);
      clock->Advance(std::chrono::hours(1));  // every retry falls due
      std::this_thread::yield();
    }
  });
  {
    // The inner scope joins these threads at its end, so every answer has been posted before the
    // sender is told to stop.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        // Thread 1 takes answers 1, 9, 17 and so on. The shares never overlap, so each question of
        // a session is answered exactly once and has one expected text.
        for (std::size_t i = static_cast<std::size_t>(t); i < all.size(); i += 8) {
          const answer& a = all[i];
          auto rec =
              serve("POST", "/api/v1/quenlo/sessions/" + std::to_string(a.session) + "/answers",
                    R"({"answers":[{"question_id":)" + std::to_string(a.question) +
                        R"(,"answer":")" + a.text + R"("}]})",
                    kJSON);
          // No keys are kept, so the answer is saved unmarked; unless the
          // sender delivered it between its queueing and its keeping, when
          // the answer carries the platform's own mark.
          if (rec.Code() == 200) {
            // The trailing comma ties the match to the complete value, with the reveal following
            // it.
            const std::string mark =
                std::string(R"("correct":)") + (a.right ? "true" : "false") + ",";
            EXPECT_NE(rec.Body().find(mark), std::string::npos) << rec.Body();
          } else {
            EXPECT_EQ(rec.Code(), 503) << rec.Body();
          }
        }
      });
    }
  }
  // The order matters: the posts are done, then the sender stops and is joined, and only then does
  // the platform become reliable, so the passes below run alone.
  answering = false;
  sender.join();
  flaky = false;
  auto waiting = [&] {
    auto w = soakBox.WaitingFor(bg, "");
    EXPECT_TRUE(w);
    // A failed read counts as nothing waiting, which ends the loop, but the test has already
    // failed by then.
    return w ? w->size() : 0u;
  };
  // Deliveries refused earlier may be waiting for a retry time, so each pass moves an hour ahead.
  // The limit of 20 turns a queue that never drains into a failure and not a hang.
  for (int pass = 0; pass < 20 && waiting() > 0; ++pass) {
    clock->Advance(std::chrono::hours(1));
    (void)soakBox.Flush(bg);
  }
  EXPECT_EQ(waiting(), 0u);

  std::map<std::int64_t, std::map<std::int64_t, std::string>> reached;
  platform.WithPractice([&](testsupport::Practice& p) {
    // Copied out inside the callback, so the comparison below works on a snapshot.
    for (std::int64_t s : {920, 921, 922}) reached[s] = p.sessions[s].answers;
    return 0;
  });
  for (std::int64_t s : {920, 921, 922}) {
    auto given = db->GivenIn(bg, s);
    ASSERT_TRUE(given);
    std::map<std::int64_t, store::Given> byQuestion;
    for (const auto& g : *given) byQuestion[g.QuestionID] = g;
    for (const answer& a : all) {
      if (a.session != s) continue;
      EXPECT_EQ(reached[s][a.question], a.text) << s << " " << a.question;
      // Asserted before the lookups, because operator[] on a missing question would insert an
      // empty entry and blur the failure.
      ASSERT_TRUE(byQuestion.contains(a.question)) << s << " " << a.question;
      EXPECT_EQ(byQuestion[a.question].Answer, a.text);
      // An answer whose mark never came back has no value here and so differs from both true and
      // false.
      EXPECT_EQ(byQuestion[a.question].Correct, a.right) << s << " " << a.question;
    }
  }
  // Recorded, not asserted: the failures are random, and a run with few or none is still valid.
  RecordProperty("platform_failures", failures->load());
}

}  // namespace
}  // namespace velkora::proxy::testing
