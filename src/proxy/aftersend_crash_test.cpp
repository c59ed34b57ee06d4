// What the platform took is recorded on the computer (a theory answer marked,
// a message or a score folded into its kept page, an answer's mark) before
// the outbox lets go of it. A process killed between the platform's 2xx and
// the item's removal, on either side of that record, leaves the record made
// or the item still queued; the next pass sends it again and ends in the same
// state, however often the record was already made.
#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/mux.h"
#include "json/json.h"
#include "outbox/outbox.h"
#include "proxy/proxy_testing.h"
#include "support/crash_child.h"
#include "support/platform_school.h"
#include "support/platform_theory.h"

namespace velkora::proxy {
namespace {

using namespace std::chrono_literals;
using testing::ProxyTest;

constexpr std::string_view kMark = "/api/v1/quenlo/theory/questions/301/mark";
constexpr std::string_view kThread = "/api/v1/school/messages/students/7";
constexpr std::string_view kMessages = "/api/v1/school/messages";
constexpr std::string_view kSheet = "/api/v1/results/class-subjects/5/sheet";
constexpr std::string_view kSessions = "/api/v1/quenlo/sessions";
const std::vector<std::pair<std::string, std::string>> kJSON{{"Content-Type", "application/json"}};

class AfterSend : public ProxyTest {
 protected:
  std::shared_ptr<testsupport::Theory> theory = testsupport::AddTheory(platform);
  std::shared_ptr<testsupport::SchoolRows> school = testsupport::AddSchool(platform);
  std::unique_ptr<outbox::Outbox> box;
  http::Mux routes;
  testsupport::Platform::Pair pair;
  std::int64_t session = 0;  // the practice session of the answers case
  const Context bg = Context::Background();

  void SetUp() override {
    ProxyTest::SetUp();
    pair = signIn();
    proxy.TheoryRoutes(routes);
  }
  void TearDown() override { closeStore(); }

  // The store on `file`, its data key in a file that the child reads too, and
  // an outbox on it that sends through the proxy and tells the proxy's
  // OnSent, as the shell wires them.
  void openStore(const std::string& file) {
    closeStore();
    auto opened = store::Store::Open(file, std::make_shared<testsupport::FileSecrets>(dir.Path()));
    ASSERT_TRUE(opened) << opened.error().Text();
    db = std::move(*opened);
    proxy.Store = db.get();
    box = sendingOutbox();
    proxy.Outbox = box.get();
  }
  void closeStore() {
    proxy.Outbox = nullptr;
    box.reset();
    proxy.Store = nullptr;
    db.reset();
  }

  std::int64_t waiting() {
    auto c = box->Counts(bg);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? c->Waiting : -1;
  }

  // The state of the one kept theory answer as the local route shows it.
  json::Json theoryListed() {
    auto r = request("GET", "/_desktop/theory");
    http::Recorder rec;
    routes.ServeHTTP(rec, r);
    EXPECT_EQ(rec.Code(), 200) << rec.Body();
    auto doc = json::Parse(rec.Body());
    if (!doc || doc->size() != 1) {
      ADD_FAILURE() << rec.Body();
      return json::Json();
    }
    return (*doc)[0];
  }

  std::string keptText(std::string_view key) {
    auto c = kept(key);
    return c ? testing::text(c->Body) : "";
  }

  // One write of each kind, queued on the offline road after the page that it
  // is recorded in was read and kept online. Each `run` writes what no earlier
  // run wrote, so that the platform's pages, which earlier runs changed, do
  // not hold it yet.
  struct Kind {
    std::string name;  // the outbox kind
    std::string path;  // where it goes on the platform
    std::function<void()> queue;
    // Its record on the computer: what the after-send step wrote ("" while
    // it has not), and how many times the record is there.
    std::function<std::string()> record;
    std::function<int()> recorded;
  };

  std::vector<Kind> kinds(int run) {
    const std::string sheetKey = std::string(kSheet) + "?term_id=2";
    const std::string message = "Ada was at the clinic, note " + std::to_string(run) + ".";
    const int exam = 50 + run;
    auto messagesIn = [message](const std::string& page) {
      auto doc = json::Parse(page);
      int n = 0;
      if (!doc || !doc->contains("messages")) return n;
      for (const auto& m : (*doc)["messages"]) n += m.value("body", "") == message ? 1 : 0;
      return n;
    };
    return {
        {.name = "theory",
         .path = std::string(kMark),
         .queue =
             [this] {
               online->Set(false);
               auto rec = serve("POST", kMark, R"({"answer": "Light scatters."})", kJSON);
               EXPECT_EQ(rec.Code(), 202) << rec.Body();
             },
         .record =
             [this] {
               const json::Json a = theoryListed();
               return a.is_object() && !a["result"].is_null() ? a["result"].dump() : "";
             },
         .recorded = [this] { return theoryListed().value("state", "") == "marked" ? 1 : 0; }},
        {.name = "message",
         .path = std::string(kMessages),
         .queue =
             [this, message] {
               online->Set(true);
               ASSERT_EQ(serve("GET", kThread).Code(), 200);
               online->Set(false);
               auto rec = serve("POST", kMessages,
                                R"({"student_id":7,"body":")" + message + R"("})", kJSON);
               EXPECT_EQ(rec.Code(), 202) << rec.Body();
             },
         .record =
             [this, messagesIn] {
               const std::string page = keptText(kThread);
               return messagesIn(page) > 0 ? page : "";
             },
         .recorded = [this, messagesIn] { return messagesIn(keptText(kThread)); }},
        {.name = "sheet",
         .path = std::string(kSheet),
         .queue =
             [this, exam] {
               online->Set(true);
               ASSERT_EQ(serve("GET", std::string(kSheet) + "?term_id=2").Code(), 200);
               online->Set(false);
               auto rec = serve("PUT", kSheet,
                                R"({"term_id":2,"rows":[{"student_id":1,"scores":{"exam":)" +
                                    std::to_string(exam) + "}}]}",
                                kJSON);
               EXPECT_EQ(rec.Code(), 202) << rec.Body();
             },
         .record =
             [this, sheetKey, exam] {
               const std::string page = keptText(sheetKey);
               return page.find(R"("exam":)" + std::to_string(exam)) != std::string::npos ? page
                                                                                          : "";
             },
         .recorded =
             [this, sheetKey, exam] {
               auto doc = json::Parse(keptText(sheetKey));
               if (!doc || !doc->contains("rows")) return 0;
               int n = 0;
               for (const auto& row : (*doc)["rows"]) {
                 const json::Json score =
                     row.contains("scores") ? row["scores"].value("exam", json::Json()) : nullptr;
                 const bool ours = row.value("student_id", 0) == 1 && score == exam;
                 n += ours ? 1 : 0;
               }
               return n;
             }},
        {.name = "answers",
         .path = "",  // the session's, once it is made
         .queue =
             [this] {
               online->Set(true);
               auto made = serve("POST", kSessions, R"({"pack_id":12})", kJSON);
               ASSERT_EQ(made.Code(), 201) << made.Body();
               auto page = json::Parse(made.Body());
               ASSERT_TRUE(page);
               session = (*page)["id"].get<std::int64_t>();
               online->Set(false);
               // No answer key is kept: the computer cannot mark it, the
               // platform's mark is the record.
               auto rec = serve("POST",
                                std::string(kSessions) + "/" + std::to_string(session) + "/answers",
                                R"({"answers":[{"question_id":101,"answer":"B"}]})", kJSON);
               EXPECT_EQ(rec.Code(), 503) << rec.Body();
             },
         .record =
             [this] {
               auto given = db->GivenIn(bg, session);
               EXPECT_TRUE(given) << given.error().Text();
               if (!given || given->size() != 1 || !given->at(0).Correct) return std::string();
               const store::Given& g = given->at(0);
               return std::to_string(g.QuestionID) + " " + g.Answer + " " +
                      (*g.Correct ? "right " : "wrong ") + g.Reveal;
             },
         .recorded =
             [this] {
               auto given = db->GivenIn(bg, session);
               int n = 0;
               for (const auto& g : given.value_or(std::vector<store::Given>{})) {
                 n += g.QuestionID == 101 && g.Correct == true;
               }
               return n;
             }},
    };
  }

  // The writes of this kind that reached the platform (the reads of its page
  // left out).
  std::size_t calls(const Kind& k) {
    const std::string path =
        k.name == "answers" ? std::string(kSessions) + "/" + std::to_string(session) + "/answers"
                            : k.path;
    std::size_t n = 0;
    for (const auto& c : platform.CallsOf(path)) n += c.method != "GET" ? 1 : 0;
    return n;
  }
};

TEST_F(AfterSend, AKillJustAfterDeliveryLeavesTheRecordMadeOrTheItemQueued) {
  int run = 0;
  for (const std::string point : {"before", "after"}) {
    for (const Kind& k : kinds(run++)) {
      SCOPED_TRACE(k.name + ", killed " + point + " the after-send step");
      const std::string file = dir.File(k.name + "-" + point + ".db");
      openStore(file);
      k.queue();
      ASSERT_EQ(waiting(), 1);
      ASSERT_EQ(k.recorded(), 0);
      const std::size_t before = calls(k);
      closeStore();

      testsupport::CrashChild child({PROXY_AFTERSEND_CRASH_CHILD, file, dir.Path(), platform.Base(),
                                     pair.access, pair.refresh, k.name, point});
      ASSERT_TRUE(child.Started()) << child.StartError();
      // The bound is for a failure only: the child kills itself.
      const testsupport::Ended ended = child.Wait(60s);
      ASSERT_TRUE(ended.byItself) << "the child never reached its stop point: " << ended.Describe();
      ASSERT_TRUE(ended.Killed(SIGKILL)) << ended.Describe();
      EXPECT_EQ(calls(k), before + 1) << "the platform did not take it";

      // Either way the item still waits; the record is made only when the
      // kill came after the after-send step.
      openStore(file);
      online->Set(true);
      EXPECT_EQ(waiting(), 1) << "delivered, unrecorded and no longer queued";
      const std::string recordAtKill = k.record();
      EXPECT_EQ(k.recorded(), point == "after" ? 1 : 0);
      if (k.name == "theory") {
        EXPECT_EQ(theoryListed()["state"], point == "after" ? "marked" : "waiting");
      }

      // The next pass sends it again: the platform takes it as before and the
      // record is there once, the same as a record made at the kill.
      EXPECT_EQ(box->Flush(bg), 1);
      EXPECT_EQ(calls(k), before + 2);
      EXPECT_EQ(waiting(), 0);
      EXPECT_EQ(k.recorded(), 1);
      if (point == "after") {
        EXPECT_EQ(k.record(), recordAtKill);
      }
      closeStore();
    }
  }
  // The platform kept each message once, by its client key, though each came twice.
  auto thread = json::Parse(school->Thread(7));
  ASSERT_TRUE(thread);
  std::map<std::string, int> bodies;
  for (const auto& m : (*thread)["messages"]) ++bodies[m.value("body", "")];
  EXPECT_EQ(bodies["Ada was at the clinic, note 0."], 1);
  EXPECT_EQ(bodies["Ada was at the clinic, note 1."], 1);
}

TEST_F(AfterSend, AnItemWhoseAfterSendStepRanAndThatIsSentAgainEndsTheSame) {
  openStore(dir.File("again.db"));
  const std::vector<Kind> all = kinds(0);
  for (const Kind& k : all) k.queue();
  auto queued = box->WaitingFor(bg, "");
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->size(), all.size());
  std::vector<std::size_t> callsBefore;
  for (const Kind& k : all) callsBefore.push_back(calls(k));

  online->Set(true);
  EXPECT_EQ(box->Flush(bg), static_cast<int>(all.size()));
  std::vector<std::string> first;
  for (const Kind& k : all) {
    first.push_back(k.record());
    EXPECT_EQ(k.recorded(), 1) << k.name;
  }

  // Each item again, as a kill after its record but before its removal
  // leaves it: the same key and body, waiting.
  for (const outbox::Item& it : *queued) {
    ASSERT_TRUE(box->Put(bg, it.Kind, it.Method, it.Path, *it.Body, it.Dedupe, false));
  }
  EXPECT_EQ(box->Flush(bg), static_cast<int>(all.size()));
  EXPECT_EQ(waiting(), 0);
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    EXPECT_EQ(all[i].record(), first[i]);
    EXPECT_EQ(all[i].recorded(), 1);
    EXPECT_EQ(calls(all[i]), callsBefore[i] + 2);
  }
}

// The proxy sends a theory answer itself while its item waits under a lease;
// a kill after the marking was kept but before the item was removed leaves
// the item to go once the lease runs out: the answer stays marked as it was.
TEST_F(AfterSend, AMarkedAnswerWhoseLeasedItemOutlivedAKillStaysAsItWasMarked) {
  openStore(dir.File("lease.db"));
  db->SetClock(clock);
  clock->Set(DefaultClock()->NowMs());
  online->Set(true);
  auto rec = serve("POST", kMark, R"({"answer": "Light scatters."})", kJSON);
  ASSERT_EQ(rec.Code(), 200) << rec.Body();
  const json::Json marked = theoryListed();
  ASSERT_EQ(marked["state"], "marked");
  ASSERT_EQ(waiting(), 0);

  // What the kill left: the item as the proxy leased it.
  const std::string dedupe = "theory:" + marked["id"].get<std::string>();
  ASSERT_TRUE(box->PutLeased(bg, "theory", "POST", std::string(kMark),
                             R"({"answer":"Light scatters."})", dedupe, 180s));
  EXPECT_EQ(box->Flush(bg), 0);  // still leased
  // The platform marks it differently the second time: the first marking stands.
  platform.Script("POST", std::string(kMark), [](const testsupport::Call&) {
    return testsupport::Reply::JSON(200, R"({"score":1,"feedback":"Again."})");
  });
  clock->Advance(181s);
  EXPECT_EQ(box->Flush(bg), 1);
  EXPECT_EQ(platform.Count(kMark), 2u);
  EXPECT_EQ(waiting(), 0);
  const json::Json after = theoryListed();
  EXPECT_EQ(after["state"], "marked");
  EXPECT_EQ(after["result"], marked["result"]);
  EXPECT_EQ(after["marked_at"], marked["marked_at"]);
}

}  // namespace
}  // namespace velkora::proxy
