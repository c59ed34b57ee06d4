/*
 * Drives theory questions and answers through the proxy with a real store and outbox and a
 * scripted platform. A mark posted by the page is kept and queued, then sent at once or later by
 * the outbox, and its outcome leaves the answer marked, waiting, refused or forgotten. Questions
 * take the other direction: kept as seen while online, and picked from the downloaded ones by a
 * rotation while offline. Results are read back through the desktop routes, the store and the
 * outbox counts. Store, clock, line state and platform are shared by the fixture, so tables must
 * reset them between rows.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/mux.h"
#include "json/json.h"
#include "keychain/fake_backend.h"
#include "outbox/outbox.h"
#include "proxy/proxy_testing.h"
#include "proxy/theory.h"
#include "re2/re2.h"
#include "support/platform_theory.h"
#include "text/timefmt.h"

namespace velkora::proxy {
namespace {

using namespace std::chrono_literals;
using testing::ProxyTest;
using testsupport::Reply;

// Tests that need a marking on this path script the reply themselves; those that use the
// platform's own theory content mark questions 301 and 302.
constexpr std::string_view kMark = "/api/v1/quenlo/theory/questions/41/mark";

class TheoryTest : public ProxyTest {
 protected:
  std::unique_ptr<outbox::Outbox> box;
  const Context ctx = Context::Background();

  // The outbox sends through the proxy, so a queued answer goes out with the same sign-in as a
  // direct one. OnSent closes the circle: it hands the platform's reply back to the proxy, and
  // without it a sent answer would go on being listed as waiting.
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
    proxy.TheoryRoutes(routes);
    signIn();
  }

  http::Mux routes;
  // A store and outbox whose data key no keychain gives, for a row that needs them.
  std::shared_ptr<keychain::FakeBackend> lockedBackend;
  // Declared before lockedBox and therefore destroyed after it, because that outbox is built on a
  // reference to this store.
  std::unique_ptr<store::Store> locked;
  std::unique_ptr<outbox::Outbox> lockedBox;

  // Undoes whatever a row arranged. The store and outbox pointers go back first, in case the row
  // had put the locked ones in. The base is set before the sign-in because a token goes only to
  // the platform it was signed in with. An ASSERT that fails here leaves only this helper, not the
  // test.
  void reset() {
    proxy.Store = db.get();
    proxy.Outbox = box.get();
    exec("DROP TRIGGER IF EXISTS refuse_answer");
    exec("DROP TRIGGER IF EXISTS refuse_marking");
    ASSERT_TRUE(db->Wipe(ctx));
    setBase(platform.Base());
    signIn();
    online->Set(true);
    platform.Unscript("POST", std::string(kMark));
  }
  // Runs on the fixture's own store, never on the locked one. It has to return void because
  // ASSERT_TRUE returns without a value.
  void exec(std::string_view sql) {
    auto r = db->Database().Exec(ctx, sql);
    ASSERT_TRUE(r) << r.error().Text();
  }
  // A store whose data key was kept in a keychain that no longer answers.
  void keyOutOfReach() {
    {
      // The first opening creates the store file and its data key in a keychain that answers. The
      // block closes that store again before the file is opened a second time.
      auto first = store::Store::Open(
          dir.File("locked.db"),
          store::SecretsFrom(
              keychain::Keychain::Open("velkora-locked", std::make_shared<keychain::FakeBackend>()),
              keychain::ErrNotFound));
      ASSERT_TRUE(first) << first.error().Text();
      ASSERT_TRUE((*first)->Unlock(ctx));
    }
    lockedBackend = std::make_shared<keychain::FakeBackend>();
    // The failure is deliberately not ErrNotFound: a key that was not found and a keychain that
    // does not answer are different cases, and the check below makes sure that the store reports
    // the second.
    lockedBackend->FailAll(Error("keychain: locked"));
    auto opened = store::Store::Open(
        dir.File("locked.db"),
        store::SecretsFrom(keychain::Keychain::Open("velkora-locked", lockedBackend),
                           keychain::ErrNotFound));
    ASSERT_TRUE(opened) << opened.error().Text();
    locked = std::move(*opened);
    auto unlocked = locked->Unlock(ctx);
    ASSERT_FALSE(unlocked);
    ASSERT_TRUE(unlocked.error().Is(store::errKeyOutOfReach)) << unlocked.error().Text();
    // This sender would answer 200 to anything, so a row left waiting could not be blamed on the
    // sending.
    lockedBox = std::make_unique<outbox::Outbox>(
        *locked, [](const Context&, std::string_view, std::string_view, std::string_view) {
          return outbox::Reply{200, "{}"};
        });
    proxy.Store = locked.get();
    proxy.Outbox = lockedBox.get();
  }
  // The list route's answer; an empty list when it cannot be read.
  json::Json listed() {
    // A reply other than 200 and a body that is no list both come out as an empty list. That lets
    // the table make the same size check in the row with the locked store.
    auto r = request("GET", "/_desktop/theory");
    http::Recorder rec;
    routes.ServeHTTP(rec, r);
    auto doc = json::Parse(rec.Body());
    if (rec.Code() != 200 || !doc || !doc->is_array()) return json::Json::array();
    return *doc;
  }

  // Callers take the first answer with at(0), which throws on an empty list, so a missing answer
  // ends the test instead of reading past the end.
  std::vector<store::TheoryAnswer> answers() {
    auto a = db->TheoryAnswers(ctx);
    EXPECT_TRUE(a) << a.error().Text();
    return a ? *a : std::vector<store::TheoryAnswer>{};
  }
  // A count that cannot be read gives -1, which equals no number the tests expect.
  std::int64_t waiting() {
    auto t = box->Counts(ctx);
    EXPECT_TRUE(t);
    return t ? t->Waiting : -1;
  }
  // The reply is captured by value because the platform calls the function after this helper has
  // returned. It stays in place for more than one call, which the tests that send a marking twice
  // depend on.
  void scriptMark(Reply reply) {
    platform.Script(
        "POST", std::string(kMark), [reply](const testsupport::Call&) { return reply; }, true);
  }
};

// Twelve bytes at two digits each give 24. The full match also rejects upper-case digits and
// anything longer.
TEST(TheoryIDs, TwentyFourLowerHexDigitsEachTimeNew) {
  const std::string a = newID(), b = newID();
  EXPECT_TRUE(RE2::FullMatch(a, "[0-9a-f]{24}")) << a;
  EXPECT_NE(a, b);
}

// A missing id reads as 0 and so counts the same as an explicit 0. An id of the wrong type makes
// the whole text no question instead of being converted.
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

// Values are added one by one, since setting them would leave only "b" of the two X-Trace values.
// Headers already on the writer survive, and all headers must be in place before the status is
// written.
TEST(TheoryCopyRecorded, CopiesEveryHeaderValueThenTheStatusAndBody) {
  http::Recorder from;
  from.Header().Add("X-Trace", "a");
  from.Header().Add("X-Trace", "b");
  from.Header().Set("Content-Type", "application/json");
  from.WriteHeader(201);
  ASSERT_TRUE(from.Write(R"({"id":1})"));
  http::Recorder to;
  to.Header().Set("X-Before", "kept");
  copyRecorded(to, from);
  EXPECT_EQ(to.Code(), 201);
  EXPECT_EQ(to.Body(), R"({"id":1})");
  EXPECT_EQ(to.ResultHeader().Values("X-Trace"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(to.ResultHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(to.ResultHeader().Get("X-Before"), "kept");
}

// Both halves matter. A 503 with an HTML page may come from anything on the way and is treated as
// an outage to retry, while the problem document is the platform's own word. Parameters after the
// media type, such as the charset, must not spoil the match.
TEST(TheoryMarkingOff, OnlyA503ProblemDocument) {
  EXPECT_TRUE(markingOff(503, "application/problem+json; charset=utf-8"));
  EXPECT_FALSE(markingOff(503, "text/html"));
  EXPECT_FALSE(markingOff(500, "application/problem+json"));
}

// One row of the direct send: what is arranged, how the page sends, and what
// the page, the list route, the outbox and the line show afterwards.
struct markCase {
  std::string name;
  std::function<void()> arrange;  // none: the platform answers as scripted
  std::optional<Reply> reply;     // the platform's answer to the mark
  std::string body = R"({ "answer": "Because." })";
  bool cancel = false;  // the page gives up while the platform holds the mark
  // Zero is no status the proxy answers with, so a row that forgets this field fails.
  int wantStatus = 0;
  std::string wantBody;   // "saved": {"saved": <the listed id>}; else exactly this
  std::string wantState;  // the listed state; "" when nothing is listed
  // Waiting and refused outbox rows taken together.
  std::int64_t wantRows = 0;
  bool wantLineUp = true;
};

// The rows fix how a reply is sorted. 200 and 201 go to the page and mark the answer. 408, 425,
// 429, 500 and a 503 without a problem document leave it queued, and the page gets 202 with its
// id. 422 and a 503 problem document go to the page and the answer is forgotten. Only a platform
// that cannot be reached takes the line down; an error status or a page that gives up does not.
TEST_F(TheoryTest, DirectSendTable) {
  const Reply html = Reply::Text(503, "text/html", "<p>down</p>");
  const std::string couldNot =
      R"({"$schema":"desktop:/schemas/ErrorModel.json",)"
      R"("detail":"The answer could not be kept on this computer.","status":500,)"
      R"("title":"Internal Server Error"})"
      "\n";
  Reply fresh = Reply::JSON(200, R"({"score":4})");
  // The row with this header must look like any other 200; that the token is kept is checked in a
  // test of its own.
  fresh.header.Set("X-New-Token", "fresh-access");
  std::vector<markCase> cases = {
      {.name = "line down",
       .arrange = [this] { online->Set(false); },
       .reply = Reply::JSON(200, R"({"score":1})"),
       .wantStatus = 202,
       .wantBody = "saved",
       .wantState = "waiting",
       .wantRows = 1,
       .wantLineUp = false},
      {.name = "unreachable",
       // A sign-in whose platform cannot be reached: its token goes only there.
       .arrange =
           [this] {
             // The line still counts as up when the mark is sent, so it is the failed attempt
             // itself that takes it down and turns the reply into a 202.
             setBase("http://127.0.0.1:1");
             signIn();
           },
       .wantStatus = 202,
       .wantBody = "saved",
       .wantState = "waiting",
       .wantRows = 1,
       .wantLineUp = false},
      {.name = "cancelled while the platform holds the mark",
       .reply = Reply::JSON(200, R"({"score":1})"),
       .cancel = true,
       .wantStatus = 202,
       .wantBody = "saved",
       .wantState = "waiting",
       .wantRows = 1},
      {.name = "200",
       .reply = Reply::JSON(200, R"({"score": 1.50})"),
       .wantStatus = 200,
       .wantBody = R"({"score": 1.50})",
       .wantState = "marked"},
      {.name = "201",
       .reply = Reply::JSON(201, R"({"score":2})"),
       .wantStatus = 201,
       .wantBody = R"({"score":2})",
       .wantState = "marked"},
      {.name = "408",
       .reply = Reply::Status(408),
       .wantStatus = 202,
       .wantBody = "saved",
       .wantState = "waiting",
       .wantRows = 1},
      {.name = "422",
       .reply = Reply::Problem(422, "Too short."),
       .wantStatus = 422,
       .wantBody = Reply::Problem(422, "Too short.").body},
      {.name = "425",
       .reply = Reply::Status(425),
       .wantStatus = 202,
       .wantBody = "saved",
       .wantState = "waiting",
       .wantRows = 1},
      {.name = "429",
       .reply = Reply::Status(429),
       .wantStatus = 202,
       .wantBody = "saved",
       .wantState = "waiting",
       .wantRows = 1},
      {.name = "500",
       .reply = Reply::Status(500),
       .wantStatus = 202,
       .wantBody = "saved",
       .wantState = "waiting",
       .wantRows = 1},
      {.name = "503 problem+json",
       .reply = Reply::Problem(503, "Marking is off."),
       .wantStatus = 503,
       .wantBody = Reply::Problem(503, "Marking is off.").body},
      {.name = "503 text/html",
       .reply = html,
       .wantStatus = 202,
       .wantBody = "saved",
       .wantState = "waiting",
       .wantRows = 1},
      {.name = "X-New-Token",
       .reply = fresh,
       .wantStatus = 200,
       .wantBody = R"({"score":4})",
       .wantState = "marked"},
      {.name = "32 MiB + 1",
       .reply = Reply::JSON(200, "{}"),
       .body = std::string((32u << 20) + 1, ' '),
       .wantStatus = 413,
       .wantBody = R"({"$schema":"desktop:/schemas/ErrorModel.json",)"
                   R"("detail":"That is too large to send from the app.","status":413,)"
                   R"("title":"Request Entity Too Large"})"
                   "\n"},
      {.name = "the answer cannot be kept",
       .arrange =
           [this] {
             // Refuses the insert, so the answer is not on disk. The page must then get a 500 and
             // the outbox must hold no row, as a 202 would promise an answer that nobody kept.
             exec(
                 "CREATE TRIGGER refuse_answer BEFORE INSERT ON theory_answers "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END");
           },
       .reply = Reply::JSON(200, "{}"),
       .wantStatus = 500,
       .wantBody = couldNot},
      {.name = "data key out of reach",
       .arrange = [this] { keyOutOfReach(); },
       .reply = Reply::JSON(200, "{}"),
       .wantStatus = 500,
       .wantBody = couldNot},
      {.name = "the marking cannot be kept",
       .arrange =
           [this] {
             // Lets the insert through and refuses only the later update that stores the marking.
             // The page still gets the marking it waited for, but the answer stays waiting with
             // its outbox row, so that it is sent again.
             exec(
                 "CREATE TRIGGER refuse_marking BEFORE UPDATE ON theory_answers "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END");
           },
       .reply = Reply::JSON(200, R"({"score":5})"),
       .wantStatus = 200,
       .wantBody = R"({"score":5})",
       .wantState = "waiting",
       .wantRows = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order counts: reset takes the scripted mark away and puts the normal store and base
    // back, so the row's reply and arrangement must come after it.
    reset();
    if (c.reply) scriptMark(*c.reply);
    if (c.arrange) c.arrange();
    std::shared_ptr<testsupport::Gate> gate;
    if (c.cancel) gate = platform.Hold(std::string(kMark));

    auto r = request("POST", kMark, c.body, {{"Content-Type", "application/json"}});
    http::Recorder rec;
    if (c.cancel) {
      auto [cctx, cancel] = Context::Background().WithCancel();
      r.ctx = cctx;
      // The request runs in its own thread because it blocks while the platform holds the mark.
      // The wait makes sure the mark has arrived before the page gives up. The join comes before
      // the gate opens, so the 202 can only stem from the cancelling, and rec is read only after
      // its writer has ended.
      std::thread page([&] { proxy.ServeHTTP(rec, r); });
      EXPECT_TRUE(gate->AwaitWaiting(1));
      cancel();
      page.join();
      gate->Open();
      platform.Release(std::string(kMark));
    } else {
      proxy.ServeHTTP(rec, r);
    }

    EXPECT_EQ(rec.Code(), c.wantStatus) << rec.Body();
    const json::Json list = listed();
    EXPECT_EQ(list.size(), c.wantState.empty() ? 0u : 1u) << list.dump();
    if (!c.wantState.empty() && list.size() == 1) {
      EXPECT_EQ(list[0]["state"], c.wantState);
      EXPECT_EQ(list[0]["question_id"], 41);
    }
    // The proxy's own reply ends in a newline, while a body passed on from the platform must match
    // byte for byte with nothing added.
    if (c.wantBody == "saved") {
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(rec.Body(), json::Json({{"saved", list[0]["id"]}}).dump() + "\n");
      EXPECT_TRUE(RE2::FullMatch(list[0]["id"].get<std::string>(), "[0-9a-f]{24}"));
    } else {
      EXPECT_EQ(rec.Body(), c.wantBody);
    }
    // The comparison of result is by value, so it would not notice 1.50 turning into 1.5; the
    // exact text is checked by the tests that search the raw body. Content-Length must fit the
    // body passed on, 15 for {"score": 1.50}.
    if (c.wantState == "marked" && list.size() == 1) {
      EXPECT_EQ(list[0]["result"], *json::Parse(c.wantBody));
      EXPECT_EQ(rec.ResultHeader().Get("Content-Length"), std::to_string(c.wantBody.size()));
    }
    // Asked through the proxy and not through box, because one row has put the locked outbox in
    // its place.
    auto rows = proxy.Outbox->Counts(ctx);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->Waiting + rows->Refused, c.wantRows);
    EXPECT_EQ(online->Is(), c.wantLineUp);
  }
}

TEST_F(TheoryTest, ANewTokenOfTheMarkIsKept) {
  Reply fresh = Reply::JSON(200, R"({"score":4})");
  fresh.header.Set("X-New-Token", "fresh-access");
  scriptMark(fresh);
  online->Set(true);
  ASSERT_EQ(serve("POST", kMark, "{}", {{"Content-Type", "application/json"}}).Code(), 200);
  EXPECT_EQ(tokens->Access(), "fresh-access");
}

// When the marking cannot be stored, the direct send gives up its hold on the queued row. That is
// why Flush finds the row at once, without the clock being moved on. The platform marks the answer
// a second time, which is the price for not losing the marking.
TEST_F(TheoryTest, AMarkingThatCannotBeKeptIsSentAgainAndLogged) {
  exec(
      "CREATE TRIGGER refuse_marking BEFORE UPDATE ON theory_answers "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  scriptMark(Reply::JSON(200, R"({"score":5})"));
  online->Set(true);
  ASSERT_EQ(serve("POST", kMark, "{}", {{"Content-Type", "application/json"}}).Code(), 200);
  const std::string id = answers().at(0).ID;
  EXPECT_TRUE(sink->Has("keeping a theory marking")) << "no warning";
  EXPECT_TRUE(sink->Has(id)) << "the warning does not name the answer";
  // Released: the outbox sends it now and, once the marking keeps, it is marked.
  exec("DROP TRIGGER refuse_marking");
  EXPECT_EQ(box->Flush(ctx), 1);
  auto list = listed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["state"], "marked");
  EXPECT_EQ(waiting(), 0);
}

// On this road the outbox has already sent the row when storing the marking fails, so the answer
// would wait forever with nothing queued. The proxy therefore queues it anew, with the same key,
// method, path and body.
TEST_F(TheoryTest, AMarkingFromTheOutboxThatCannotBeKeptIsQueuedAgain) {
  online->Set(false);
  ASSERT_EQ(
      serve("POST", kMark, R"({"answer":"x"})", {{"Content-Type", "application/json"}}).Code(),
      202);
  const std::string id = answers().at(0).ID;
  scriptMark(Reply::JSON(200, R"({"score":6})"));
  online->Set(true);
  exec(
      "CREATE TRIGGER refuse_marking BEFORE UPDATE ON theory_answers "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Flush counts what the platform accepted, so it gives 1 although the marking was not kept.
  EXPECT_EQ(box->Flush(ctx), 1);
  EXPECT_TRUE(sink->Has("keeping a theory marking"));
  auto again = box->WaitingFor(ctx, "theory:");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  const outbox::Item& it = again->at(0);
  EXPECT_EQ(it.Dedupe, "theory:" + id);
  EXPECT_EQ(it.Kind, "theory");
  EXPECT_EQ(it.Method, "POST");
  EXPECT_EQ(it.Path, kMark);
  EXPECT_EQ(it.Body, R"({"answer":"x"})");
  EXPECT_EQ(listed().at(0)["state"], "waiting");

  exec("DROP TRIGGER refuse_marking");
  // Moves the clock well on, so that no wait set on the new row holds it back.
  clock->Advance(std::chrono::hours(1));
  EXPECT_EQ(box->Flush(ctx), 1);
  auto list = listed();
  EXPECT_EQ(list.at(0)["state"], "marked");
  EXPECT_EQ(list.at(0)["result"], json::Json({{"score", 6}}));
}

// Blanks between the JSON tokens go, the one inside "a b" stays. The same compact text is stored,
// so a later send from the kept answer matches the first.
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

// The body is 33,554,433 bytes, one more than 32 MiB. It consists of blanks alone, which
// compacting would remove, so the limit is seen to apply to the body as it arrives, before
// anything is kept, queued or sent.
TEST_F(TheoryTest, TooLargeAnswerIsRefusedAndNothingKept) {
  online->Set(true);
  auto rec = serve("POST", kMark, std::string((32u << 20) + 1, ' '),
                   {{"Content-Type", "application/json"}});
  EXPECT_EQ(rec.Code(), 413);
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(waiting(), 0);
  EXPECT_EQ(platform.Count(kMark), 0u);
}

// With no platform set, an answer must be turned away before it is kept, or it would sit in the
// queue with nowhere to go.
TEST_F(TheoryTest, NoSchoolAnswers409OnBothPaths) {
  setBase("");
  EXPECT_EQ(serve("POST", kMark, "{}", {{"Content-Type", "application/json"}}).Code(), 409);
  EXPECT_EQ(serve("GET", "/api/v1/quenlo/theory/3/next").Code(), 409);
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(waiting(), 0);
}

// Offline, the answer only goes into the store and the queue, as the platform's count of 0 shows.
// The flush then sends the compacted body with the current access token, and OnSent stores the
// marking. The single view is searched as raw text because parsed JSON would treat 7.50 and 7.5 as
// equal.
TEST_F(TheoryTest, TheOutboxRoadMarksAnAnswerSavedWhileOffline) {
  auto theory = testsupport::AddTheory(platform);
  constexpr std::string_view mark = "/api/v1/quenlo/theory/questions/301/mark";
  online->Set(false);
  auto rec = serve("POST", mark, R"({"answer": "Light scatters."})",
                   {{"Content-Type", "application/json"}});
  ASSERT_EQ(rec.Code(), 202);
  EXPECT_EQ(listed().at(0)["state"], "waiting");
  EXPECT_EQ(platform.Count(mark), 0u);

  online->Set(true);
  EXPECT_EQ(box->Flush(ctx), 1);
  ASSERT_EQ(platform.Count(mark), 1u);
  EXPECT_EQ(platform.CallsOf(mark)[0].body, R"({"answer":"Light scatters."})");
  EXPECT_EQ(platform.CallsOf(mark)[0].Bearer(), tokens->Access());
  auto one = request("GET", "/_desktop/theory/" + answers().at(0).ID);
  http::Recorder shown;
  routes.ServeHTTP(shown, one);
  // The marking is shown as the platform wrote it, two decimals and all.
  EXPECT_NE(
      shown.Body().find(
          R"("result":{"question_id":301,"score":7.50,"out_of":10,"feedback":"Well argued."})"),
      std::string::npos)
      << shown.Body();
  EXPECT_NE(shown.Body().find(R"("state":"marked")"), std::string::npos);
  EXPECT_EQ(waiting(), 0);
}

// Offline the proxy takes the empty answer without judging it, so the refusal comes only with the
// flush. Flush returns 0 although the platform was called once. Unlike a 422 on the direct send,
// which the page sees at once and which drops the answer, this one stays listed with the
// platform's reason, as no page was waiting for it.
TEST_F(TheoryTest, AFinalRefusalOfTheOutboxListsTheAnswerAsRefusedWithWhy) {
  auto theory = testsupport::AddTheory(platform);
  constexpr std::string_view mark = "/api/v1/quenlo/theory/questions/301/mark";
  online->Set(false);
  // An empty answer: the platform refuses it for good.
  ASSERT_EQ(serve("POST", mark, R"({"answer":""})", {{"Content-Type", "application/json"}}).Code(),
            202);
  online->Set(true);
  EXPECT_EQ(box->Flush(ctx), 0);
  ASSERT_EQ(platform.Count(mark), 1u);
  auto list = listed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["state"], "refused");
  EXPECT_EQ(list[0]["why"], "The answer is empty.");
  EXPECT_EQ(list[0]["result"], nullptr);
  auto counts = box->Counts(ctx);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->Refused, 1);
}

// The platform did answer, so the line stays up. The page is told directly that marking is off,
// and neither a listed answer nor a queued row may remain, or the outbox would go on sending it.
TEST_F(TheoryTest, MarkingSwitchedOffOnTheDirectSendForgetsTheAnswer) {
  auto theory = testsupport::AddTheory(platform);
  theory->With([](testsupport::TheoryContent& t) { t.markingOff = true; });
  online->Set(true);
  auto rec = serve("POST", "/api/v1/quenlo/theory/questions/302/mark", R"({"answer":"It turns."})",
                   {{"Content-Type", "application/json"}});
  EXPECT_EQ(rec.Code(), 503);
  EXPECT_EQ(rec.ResultHeader().Get("Content-Type"), "application/problem+json");
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(waiting(), 0);
  EXPECT_TRUE(online->Is());
}

// Eight threads ask at the same time, and one shared pointer must come back to all of them. Each
// thread writes only its own slot of a vector sized beforehand, so the test needs no lock. The
// path must match to its end and have a number for the question: a trailing "/x" or an id of "x"
// gets the shared client.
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
  // Two minutes of waiting for the headers, as marking takes far longer than a usual call. The
  // connect timeout stays that of the shared client, so an unreachable platform is noticed just as
  // soon.
  EXPECT_EQ(first->Options().header_timeout, std::chrono::milliseconds(120'000));
  EXPECT_EQ(first->Options().connect_timeout, client->Options().connect_timeout);
  // Any method of the mark path, and no other path.
  EXPECT_EQ(&ProxyPeer::clientFor(proxy, "/api/v1/quenlo/theory/questions/41/mark"), first);
  EXPECT_EQ(&ProxyPeer::clientFor(proxy, "/api/v1/quenlo/theory/questions/41/mark/x"),
            client.get());
  EXPECT_EQ(&ProxyPeer::clientFor(proxy, "/api/v1/quenlo/theory/questions/x/mark"), client.get());
  EXPECT_EQ(&ProxyPeer::clientFor(proxy, "/api/v1/quenlo/theory/3/next"), client.get());
}

// Headers arrive after 1500 ms while the shared client waits only 300 ms. The mark gets through on
// its own client, and the next question times out on the shared one and ends on the offline road,
// since nothing is downloaded for subject 3. The one scripted reply serves both calls.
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

// Seen and downloaded questions are kept apart: 77 can be looked up by its id but does not enter
// the offline rotation. The mark path carries only the question's id, so the subject and text
// listed beside the answer come from the question seen earlier.
TEST_F(TheoryTest, AnOnlineQuestionIsKeptAsSeen) {
  platform.Script(
      "GET", "/api/v1/quenlo/theory/3/next",
      [](const testsupport::Call&) {
        return Reply::JSON(200, R"({"id":77,"subject_id":3,"text":"Q"})");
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
  // Never downloaded, yet its later answer is shown beside it.
  EXPECT_TRUE(db->KeptTheoryQuestions(ctx, 3)->empty());
  online->Set(false);
  ASSERT_EQ(serve("POST", "/api/v1/quenlo/theory/questions/77/mark", R"({"answer":"A"})",
                  {{"Content-Type", "application/json"}})
                .Code(),
            202);
  auto list = listed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["subject_id"], 3);
  EXPECT_EQ(list[0]["question"], json::Json({{"id", 77}, {"subject_id", 3}, {"text", "Q"}}));
}

// The page gets each reply unchanged; only the keeping is left out. The last row is JSON cut short
// after "id":88, so a reader that took the id without parsing the whole text would be caught by
// the lookup of 88.
TEST_F(TheoryTest, AnswersThatAreNotQuestionsAreNotKept) {
  struct Case {
    std::string name;
    Reply reply;
  } cases[] = {
      {"a 404", Reply::Problem(404, "No such subject.")},
      {"id 0", Reply::JSON(200, R"({"id":0,"subject_id":3})")},
      {"not JSON", Reply::Text(200, "text/plain", "{\"id\":88")},
  };
  online->Set(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripting the path again takes over from the row before, as each row expects its own reply.
    platform.Script(
        "GET", "/api/v1/quenlo/theory/3/next", [&](const testsupport::Call&) { return c.reply; },
        true);
    auto rec = serve("GET", "/api/v1/quenlo/theory/3/next");
    EXPECT_EQ(rec.Code(), c.reply.status);
    EXPECT_EQ(rec.Body(), c.reply.body);
    EXPECT_FALSE(*db->TheoryQuestionByID(ctx, 0));
    EXPECT_FALSE(*db->TheoryQuestionByID(ctx, 88));
  }
}

// The line counts as up, but the base cannot be reached, so the forwarding fails first and the
// proxy then picks a downloaded question. After 1 comes 2, sent as a plain 200 without the offline
// header, so the page sees an ordinary question. The failed attempt leaves the line down for the
// request that follows.
TEST_F(TheoryTest, TheForwardingRoadGoingOfflineFallsBackToTheDownloadedQuestions) {
  ASSERT_TRUE(db->KeepTheoryQuestions(ctx, 9,
                                      {{.ID = 1, .SubjectID = 9, .Body = R"({"id":1})"},
                                       {.ID = 2, .SubjectID = 9, .Body = R"({"id":2})"}}));
  online->Set(true);
  setBase("http://127.0.0.1:1");
  signIn();
  auto rec = serve("GET", "/api/v1/quenlo/theory/9/next?after=1");
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.Body(), R"({"id":2})");
  EXPECT_FALSE(rec.ResultHeader().Has("X-Velkora-Offline"));
  EXPECT_FALSE(online->Is());
  // With nothing downloaded for the subject, the offline road answers.
  auto none = serve("GET", "/api/v1/quenlo/theory/8/next");
  EXPECT_EQ(none.Code(), 503);
  EXPECT_TRUE(none.ResultHeader().Has("X-Velkora-Offline"));
}

struct rotationCase {
  std::string name;
  std::vector<std::int64_t> downloaded;
  std::vector<std::int64_t> answered;
  std::string after;
  std::int64_t want;  // 0: the offline road
};

// With A for the question named by "after", the walk starts behind A, wraps at the end and takes
// the first unanswered one: for 1 to 4 with 3 answered and after=2 it passes 3 and gives 4. If all
// others are answered it gives the walk's first, even when A itself is still open: for 1 to 3 with
// 2 and 3 answered and after=1 it gives 2. A comes back only when it is alone. An unknown or
// unreadable A starts at the top.
TEST_F(TheoryTest, OfflineRotationTable) {
  std::vector<rotationCase> cases = {
      {"first unanswered from the top", {1, 2, 3}, {}, "", 1},
      {"after the last wraps to the first unanswered", {1, 2, 3}, {1}, "3", 2},
      {"passes over answered", {1, 2, 3, 4}, {3}, "2", 4},
      {"all answered: the one after", {1, 2, 3}, {1, 2, 3}, "1", 2},
      {"every other answered: the walk's first, passing over A", {1, 2, 3}, {2, 3}, "1", 2},
      {"answered in any state counts", {1, 2, 3}, {2}, "1", 3},
      {"A alone is A", {5}, {}, "5", 5},
      {"A alone and answered is A", {5}, {5}, "5", 5},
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
    // The answers are stored without a marking and still count as answered. The running number
    // keeps their ids apart.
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
    // The stored body is sent as it is, with no newline added.
    EXPECT_EQ(rec.Body(), R"({"id":)" + std::to_string(c.want) + "}");
  }
}

}  // namespace
}  // namespace velkora::proxy

namespace velkora::proxy {
namespace {

// Reads the raw text of the views. No answers gives an empty list, not null. The single view
// carries the text sent, while the list shows null in its place, and "why" is left out altogether
// for an answer that was not refused.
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
  // Stores the marking directly, so the view can be checked without a platform call.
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

namespace velkora::proxy {
namespace {

// A stored text that is one JSON value goes into the view byte for byte, so {"score": 1.50} keeps
// its blank and its zero; other text is written as an escaped string. The comparison covers the
// whole body, which also fixes the order of the fields.
TEST_F(TheoryTest, StoredTextsThatAreNotJSONAreShownAsStringsAndJSONByteForByte) {
  const std::int64_t t0 = 1'765'000'000'250;
  clock->Set(t0);
  ASSERT_TRUE(db->SeeTheoryQuestion(ctx, {.ID = 5, .SubjectID = 3, .Body = "<p>Why?</p>"}));
  ASSERT_TRUE(db->PutTheoryAnswer(
      ctx, {.ID = "a1", .QuestionID = 5, .SubjectID = 3, .Sent = "plain \"text\""}));
  clock->Advance(1500ms);
  ASSERT_TRUE(db->TheoryMarked(ctx, "a1", R"({"score": 1.50})"));
  // Has no subject and answers a question never seen, so the view shows subject_id 0 and question
  // null.
  ASSERT_TRUE(db->PutTheoryAnswer(ctx, {.ID = "a2", .QuestionID = 6, .Sent = R"({"answer":"x"})"}));
  // Starts with a valid number but goes on after it, so it is not one JSON value and must be shown
  // as a string.
  ASSERT_TRUE(db->TheoryMarked(ctx, "a2", "1.50 and more"));
  // The views show local time, so the expected text is worked out with the same formatter instead
  // of being written down for one time zone.
  auto local = [](std::int64_t ms) { return text::FormatLocal(ms * text::kNsPerMs); };

  const std::string a1 = R"({"id":"a1","question_id":5,"subject_id":3,"sent":"plain \"text\"",)"
                         R"("result":{"score": 1.50},"at":")" +
                         local(t0) + R"(","marked_at":")" + local(t0 + 1500) +
                         R"(","state":"marked","question":"<p>Why?</p>"})";
  auto one = request("GET", "/_desktop/theory/a1");
  http::Recorder rec;
  routes.ServeHTTP(rec, one);
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.Body(), a1 + "\n");

  const std::string a2 = R"({"id":"a2","question_id":6,"subject_id":0,"sent":null,)"
                         R"("result":"1.50 and more","at":")" +
                         local(t0 + 1500) + R"(","marked_at":")" + local(t0 + 1500) +
                         R"(","state":"marked","question":null})";
  std::string listedA1 = a1;
  // The list hides the text sent, so the line expected from the single view is reused with null in
  // that place.
  listedA1.replace(listedA1.find(R"("plain \"text\"")"), std::string(R"("plain \"text\"")").size(),
                   "null");
  auto all = request("GET", "/_desktop/theory");
  http::Recorder list;
  routes.ServeHTTP(list, all);
  EXPECT_EQ(list.Code(), 200);
  // The newest answer comes first: a2 was stored 1500 ms after a1.
  EXPECT_EQ(list.Body(), "[" + a2 + "," + listedA1 + "]\n");
}

}  // namespace
}  // namespace velkora::proxy
