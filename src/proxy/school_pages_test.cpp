// School writes on their pages: the overlays of waiting writes, the pages
// they are laid over on both roads, today's register while offline, and a
// delivered write folded into the kept page. A real store file and outbox,
// the loopback platform for the online road.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "outbox/outbox.h"
#include "proxy/proxy_testing.h"
#include "proxy/school_writes.h"
#include "support/platform_school.h"

namespace velkora::proxy {
namespace {

using testing::ProxyTest;
using testsupport::Call;
using testsupport::Reply;

// Builds a waiting write by hand, with no store behind it, for the tests that call the overlays or
// OnSent directly. A message is a POST and every other kind a PUT, the same rule that wait() uses
// for writes put in the real outbox.
outbox::Item itemOf(std::string kind, std::string path, std::string body, std::int64_t id = 1) {
  outbox::Item i;
  i.ID = id;
  // The kind is compared here before the next line moves it out. With the two lines swapped, the
  // comparison would read a moved-from string and a message could end up as a PUT.
  i.Method = kind == "message" ? "POST" : "PUT";
  i.Kind = std::move(kind);
  i.Path = std::move(path);
  i.Body = std::move(body);
  return i;
}

// Turns bodies into items that share one id, kind and path, so only the body and the place in the
// list tell them apart. The register table uses these "sheet" items too: its overlay works from
// the bodies and does not ask for a kind.
std::vector<outbox::Item> items(std::vector<std::string> bodies) {
  std::vector<outbox::Item> out;
  for (auto& b : bodies) out.push_back(itemOf("sheet", "/p", std::move(b)));
  return out;
}

// ---- The overlays, as pure functions of a page and the waiting items.

constexpr std::string_view kSheet =
    R"({"class_subject":{"subject_name":"Maths","id":3},"rows":[)"
    R"({"student_id":1,"name":"Ada","scores":{"ca":10,"exam":123456789012345678901234567890}},)"
    R"({"student_id":2,"scores":null}],"term":{"id":2}})";

// The results are compared byte for byte, so the wanted text also pins the form. Objects the
// overlay rewrites come out with their members in name order (name, scores, student_id), while
// values it does not enter are copied as written: class_subject keeps subject_name before id,
// 12.50 keeps its last zero, and the 30-digit exam score loses no digit.
TEST(SheetWithWaiting, Table) {
  struct Case {
    std::string name;
    std::string page;
    std::vector<std::string> bodies;
    std::string want;  // "" when it fails
  } cases[] = {
      {"a score set and one kept, a null scores filled, numbers as written",
       std::string(kSheet),
       {R"({"term_id":2,"rows":[{"student_id":1,"scores":{"ca":12.50}},)"
        R"({"student_id":2,"scores":{"ca":7E1}}]})"},
       R"({"class_subject":{"subject_name":"Maths","id":3},"rows":[)"
       R"({"name":"Ada","scores":{"ca":12.50,"exam":123456789012345678901234567890},"student_id":1},)"
       R"({"scores":{"ca":7E1},"student_id":2}],"term":{"id":2}})"},
      {"a student not on the sheet is not added",
       std::string(kSheet),
       {R"({"term_id":2,"rows":[{"student_id":9,"scores":{"ca":1}}]})"},
       R"({"class_subject":{"subject_name":"Maths","id":3},"rows":[)"
       R"({"name":"Ada","scores":{"ca":10,"exam":123456789012345678901234567890},"student_id":1},)"
       R"({"scores":null,"student_id":2}],"term":{"id":2}})"},
      {"items in order, the later winning; a waiting row's own member shown",
       R"({"rows":[{"student_id":1,"scores":{"ca":1},"remark":"old"}]})",
       {R"({"rows":[{"student_id":1,"scores":{"ca":2,"exam":5}}]})",
        R"({"rows":[{"student_id":1,"scores":{"ca":3},"remark":"new"}]})"},
       R"({"rows":[{"remark":"new","scores":{"ca":3,"exam":5},"student_id":1}]})"},
      {"a page without rows does not read",
       R"({"class_subject":{}})",
       {R"({"rows":[{"student_id":1,"scores":{"ca":1}}]})"},
       ""},
      {"a page that is not JSON", "<html>", {R"({"rows":[]})"}, ""},
      {"a page row's scores of another type",
       R"({"rows":[{"student_id":1,"scores":[1]}]})",
       {R"({"rows":[{"student_id":1,"scores":{"ca":1}}]})"},
       ""},
      {"a waiting body whose rows are no list", R"({"rows":[]})", {R"({"rows":{"a":1}})"}, ""},
      {"a waiting student id that is text",
       R"({"rows":[{"student_id":1}]})",
       {R"({"rows":[{"student_id":"1","scores":{"ca":1}}]})"},
       ""},
  };
  // An empty want can stand for failure because a page that was read gives at least a pair of
  // brackets. The continue matters: the lines below read the value, which a failed result does not
  // have.
  for (const Case& c : cases) {
    auto got = sheetWithWaiting(c.page, items(c.bodies));
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.name << ": " << (got ? *got : "");
      continue;
    }
    // An ASSERT, because the next line dereferences the result. It ends the whole test, so cases
    // after a failing one do not run.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// A reader that called itself once per bracket would need 200000 frames here and run out of stack.
// The page must still be overlaid, with both deep values copied through unchanged.
TEST(SheetWithWaiting, AHostilePageIsReadWithoutRecursion) {
  // A page nested far deeper than any stack, with a key given twice.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // The row gives student_id as 1 and then as 2, and the waiting score is for student 2. It lands
  // only if the last of the two counts; if the first did, the row would be student 1 and the score
  // would be dropped as one for a student not on the sheet. The result holds the key once.
  const std::string page = R"({"rows":[{"student_id":1,"student_id":2,"x":)" + deep +
                           R"(,"scores":{}}],"rows2":)" + deep + "}";
  auto got = sheetWithWaiting(page, items({R"({"rows":[{"student_id":2,"scores":{"ca":1}}]})"}));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, R"({"rows":[{"scores":{"ca":1},"student_id":2,"x":)" + deep + R"(}],"rows2":)" +
                      deep + "}");
  // Cut short anywhere, it does not read.
  for (std::size_t cut : {page.size() - 1, page.size() / 2, std::size_t{9}}) {
    // The three cuts lose the final brace, stop among the closing brackets of the first deep
    // value, and leave just the nine bytes {"rows":[ at the start.
    EXPECT_FALSE(sheetWithWaiting(page.substr(0, cut), items({"{}"}))) << cut;
  }
}

// Unlike a sheet, a register takes students it does not have yet: their marks are appended after
// the page's own, in the order they wait. The ids must fit 64 bits, since they are compared as
// numbers; a 30-digit id fails the whole overlay instead of being rounded, though the same digits
// pass as a score on a sheet, where they are merely copied.
TEST(RegisterWithWaiting, Table) {
  struct Case {
    std::string name;
    std::string page;
    // Most bodies here have no date and are still applied. Picking the writes that belong to a
    // date is done before this function is called, and the tests on the road cover it.
    std::vector<std::string> bodies;
    std::string want;  // "" when it fails
  } cases[] = {
      {"a status replaced, members kept, a new mark appended",
       R"([{"student_id":1,"status":"present","remark":"late bus"},{"student_id":2,"status":"absent","n":1.0}])",
       {R"({"date":"2026-12-15","marks":[{"student_id":2,"status":"present"},)"
        R"({"student_id":3,"status":"late","note":"ran"}]})"},
       R"([{"remark":"late bus","status":"present","student_id":1},)"
       R"({"n":1.0,"status":"present","student_id":2},)"
       R"({"note":"ran","status":"late","student_id":3}])"},
      {"an empty page takes the waiting marks",
       "[]",
       {R"({"marks":[{"student_id":4,"status":"present"}]})"},
       R"([{"status":"present","student_id":4}])"},
      {"nothing waiting on an empty page", "[]", {}, "[]"},
      {"a null page is an empty one", "null", {R"({"marks":null})"}, "[]"},
      {"a mark appended by one item is changed by the next",
       "[]",
       {R"({"marks":[{"student_id":5,"status":"absent","remark":"ill"}]})",
        R"({"marks":[{"student_id":5,"status":"present"}]})"},
       R"([{"remark":"ill","status":"present","student_id":5}])"},
      {"a page that is no list", R"({"marks":[]})", {}, ""},
      {"a page mark whose status is a number", R"([{"student_id":1,"status":1}])", {}, ""},
      {"a waiting student id beyond 64 bits",
       "[]",
       {R"({"marks":[{"student_id":123456789012345678901234567890,"status":"present"}]})"},
       ""},
      {"a waiting body that is no object", "[]", {"[1]"}, ""},
  };
  for (const Case& c : cases) {
    auto got = registerWithWaiting(c.page, items(c.bodies));
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.name << ": " << (got ? *got : "");
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The members are not in name order: student stands before messages. An answer equal to this text
// was therefore not rewritten, while a rewritten one ends with student.
constexpr std::string_view kThread =
    R"({"from_school":true,"student":"Ada","messages":[{"id":77,"body":"hello","mine":false}]})";

// The message is looked for by its id. With id 77 in the page already, the page comes back byte
// for byte, so folding the same reply in twice shows one message. A new one is appended with its
// members in the platform's order and numbers as written; just the space between members goes. An
// id of 0 counts as no id.
TEST(ThreadWithSent, Table) {
  struct Case {
    std::string name;
    std::string page;
    std::string reply;
    std::string want;  // "" when it fails
    // The exact error text, checked when it is given. The last case leaves it empty because there
    // the page is at fault, not the reply, and any error will do.
    std::string err;
  } cases[] = {
      {"a message already there leaves the page as it was", std::string(kThread),
       R"({"id":77,"body":"hello"})", std::string(kThread), ""},
      {"a new message appended as the platform sent it", std::string(kThread),
       R"({"id":78, "sent_at":"2026-12-15T10:00:00Z","body":"hi","score":1.50})",
       R"({"from_school":true,"messages":[{"id":77,"body":"hello","mine":false},)"
       R"({"id":78,"sent_at":"2026-12-15T10:00:00Z","body":"hi","score":1.50}],"student":"Ada"})",
       ""},
      {"a thread without messages gets its first", R"({"student":"Ada","messages":null})",
       R"({"id":1})", R"({"messages":[{"id":1}],"student":"Ada"})", ""},
      {"a reply without id", std::string(kThread), R"({"body":"hi"})", "",
       "no message in the reply"},
      {"a reply of id 0", std::string(kThread), R"({"id":0})", "", "no message in the reply"},
      {"a reply that is not JSON", std::string(kThread), "<html>", "", "no message in the reply"},
      {"a page whose messages are no list", R"({"messages":{}})", R"({"id":5})", "", ""},
  };
  for (const Case& c : cases) {
    auto got = threadWithSent(c.page, c.reply);
    if (c.want.empty()) {
      // An ASSERT, where the other tables use EXPECT, because the error is read next and a result
      // that succeeded has none.
      ASSERT_FALSE(got) << c.name << ": " << *got;
      if (!c.err.empty()) {
        EXPECT_EQ(got.error().Text(), c.err) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// A waiting message has no id from the platform, so it is shown under its outbox row number
// negated: row 3 becomes id -3. That keeps waiting messages apart from each other and from the
// positive ids in the page. Its side is taken from the page's from_school, and its time from when
// it was queued. One unreadable body fails the whole overlay; the message is not skipped.
TEST(ThreadWithWaiting, Table) {
  // 2026-12-15 23:30:00 UTC.
  auto waiting = [](std::int64_t row, std::string body) {
    outbox::Item i = itemOf("message", "/api/v1/school/messages", std::move(body), row);
    // CreatedAt counts milliseconds, and the page shows whole seconds in UTC: 1797377400000
    // becomes 2026-12-15T23:30:00Z.
    i.CreatedAt = 1797377400000;
    return i;
  };
  // The client_key travels with the write but must not appear in the page, as the wanted texts
  // show. The second message in the first case has none and is shown in the same form.
  const std::string said = R"({"student_id":7,"body":"Ada is ill.","client_key":"vk-1"})";
  struct Case {
    std::string name;
    std::string page;
    std::vector<outbox::Item> items;
    std::string want;  // "" when it fails
  } cases[] = {
      {"two waiting messages after the page's own, on the page's side",
       std::string(kThread),
       {waiting(3, said), waiting(4, R"({"student_id":7,"body":"And tomorrow."})")},
       R"({"from_school":true,"messages":[{"id":77,"body":"hello","mine":false},)"
       R"({"body":"Ada is ill.","from_school":true,"id":-3,"mine":true,"sender":"",)"
       R"("sent_at":"2026-12-15T23:30:00Z","waiting":true},)"
       R"({"body":"And tomorrow.","from_school":true,"id":-4,"mine":true,"sender":"",)"
       R"("sent_at":"2026-12-15T23:30:00Z","waiting":true}],"student":"Ada"})"},
      {"a side that is no bool is the home's, no messages is none",
       R"({"from_school":"yes"})",
       {waiting(5, said)},
       R"({"from_school":"yes","messages":[{"body":"Ada is ill.","from_school":false,"id":-5,)"
       R"("mine":true,"sender":"","sent_at":"2026-12-15T23:30:00Z","waiting":true}]})"},
      {"a page that is no object", "[]", {waiting(6, said)}, ""},
      {"messages that are no list", R"({"messages":"none"})", {waiting(6, said)}, ""},
      {"a waiting body whose text is a number",
       std::string(kThread),
       {waiting(6, R"({"student_id":7,"body":5})")},
       ""},
  };
  for (const Case& c : cases) {
    auto got = threadWithWaiting(c.page, c.items);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.name << ": " << (got ? *got : "");
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// ---- The pages on the road, with a real outbox.

constexpr std::string_view kSheetPath = "/api/v1/results/class-subjects/5/sheet";
// Arm 4, with no query. A register page is kept under this path plus "?date=" and the date, while
// a waiting write has the bare path and its date inside the body, so the two must be matched from
// both parts.
constexpr std::string_view kRegisterPath = "/api/v1/schools/arms/4/attendance";
const std::vector<std::pair<std::string, std::string>> kJSON{{"Content-Type", "application/json"}};

// 2026-12-15 23:30:00 UTC: already 2026-12-16 in Lagos (UTC+1).
constexpr std::int64_t kLateEvening = 1797377400000;

// Sets up a signed-in person, a real store and an outbox joined to the proxy. Tests lay down kept
// pages with keep() and waiting writes with wait(), then compare what serve() answers with what
// keptBody() says is stored.
class SchoolPagesTest : public ProxyTest {
 protected:
  // The fixture owns the outbox and the proxy borrows a plain pointer to it, see TearDown.
  std::unique_ptr<outbox::Outbox> box;
  Context bg = Context::Background();

  // The base set-up comes first, because all the lines after it work on what the fixture inherits.
  // The store is put on the same clock that the tests move with clock->Set, so a test decides what
  // time it is for both.
  void SetUp() override {
    ProxyTest::SetUp();
    box = sendingOutbox();
    proxy.Outbox = box.get();
    db->SetClock(clock);
    signIn();
  }
  // Members of this class are destroyed before those of the base class, so the outbox goes before
  // the proxy. Clearing the pointer here keeps the proxy from holding one to an outbox that is
  // gone.
  void TearDown() override { proxy.Outbox = nullptr; }

  // Stores a page as if it had been fetched earlier. The key is the path with its query, exactly
  // as asked for later. Keeping under a key again replaces the page, which the table of today's
  // register relies on. An ASSERT in a helper leaves the helper and not the test, so the test goes
  // on after a failure here.
  void keep(std::string_view key, std::string_view body, int status = 200, std::string etag = "") {
    ASSERT_TRUE(db->PutCache(bg, key,
                             store::Cached{.Status = status,
                                           .ContentType = "application/json; charset=utf-8",
                                           .ETag = std::move(etag),
                                           .Body = store::Bytes(body.begin(), body.end()),
                                           .At = 0}));
  }
  // Puts a write straight into the outbox without passing through the proxy, so the test controls
  // the path, body and dedupe key exactly. The tests of the full road send theirs with serve()
  // instead.
  void wait(std::string_view kind, std::string_view path, std::string_view body,
            std::string_view dedupe) {
    auto put = box->Put(bg, kind, kind == "message" ? "POST" : "PUT", path, body, dedupe, true);
    ASSERT_TRUE(put) << put.error().Text();
  }
  std::string keptBody(std::string_view key) {
    auto c = kept(key);
    return c ? testing::text(c->Body) : "<none>";
  }
};

// Both writes have the same path and differ by the term in their bodies, and 2 is the front part
// of 20. A search for the text "term_id":2 would find both, so the term has to be compared as a
// whole number.
TEST_F(SchoolPagesTest, TheSheetOfTerm2NeverShowsTerm20) {
  const std::string page = R"({"rows":[{"student_id":1,"scores":{"ca":10}}]})";
  keep(std::string(kSheetPath) + "?term_id=2", page);
  keep(std::string(kSheetPath) + "?term_id=20", page);
  wait("sheet", kSheetPath, R"({"term_id":2,"rows":[{"student_id":1,"scores":{"ca":2}}]})",
       "sheet:5:2");
  wait("sheet", kSheetPath, R"({"term_id":20,"rows":[{"student_id":1,"scores":{"ca":20}}]})",
       "sheet:5:20");
  online->Set(false);
  auto rec = serve("GET", std::string(kSheetPath) + "?term_id=2");
  ASSERT_EQ(rec.Code(), 200) << rec.Body();
  EXPECT_EQ(rec.Body(), R"({"rows":[{"scores":{"ca":2},"student_id":1}]})");
  rec = serve("GET", std::string(kSheetPath) + "?term_id=20");
  EXPECT_EQ(rec.Body(), R"({"rows":[{"scores":{"ca":20},"student_id":1}]})");
  // A term that does not read as a number shows the page as it came.
  keep(std::string(kSheetPath) + "?term_id=two", page);
  rec = serve("GET", std::string(kSheetPath) + "?term_id=two");
  // Equality with the page as kept shows that no overlay ran: one would have put scores before
  // student_id, as in the answers above.
  EXPECT_EQ(rec.Body(), page);
  // The kept copies stay as the platform sent them.
  EXPECT_EQ(keptBody(std::string(kSheetPath) + "?term_id=2"), page);
}

// The platform's page must be stored before the overlay is laid over it. If the overlaid page were
// kept, a waiting mark would pass for something the platform had said.
TEST_F(SchoolPagesTest, OnlineTheKeptCopyIsThePlatformsAndTheAnswerShowsWaiting) {
  const std::string page = R"([{"student_id":1,"status":"absent"}])";
  platform.Script("GET", std::string(kRegisterPath),
                  [page](const Call&) { return Reply::JSON(200, page); });
  wait("register", kRegisterPath,
       R"({"date":"2026-12-15","marks":[{"student_id":1,"status":"present"}]})",
       "register:4:2026-12-15");
  // A date that is the front part of the one asked for below. Were it matched by its beginning,
  // student 2 would turn up in the answer.
  wait("register", kRegisterPath,
       R"({"date":"2026-12-1","marks":[{"student_id":2,"status":"present"}]})",
       "register:4:2026-12-1");
  auto rec = serve("GET", std::string(kRegisterPath) + "?date=2026-12-15");
  ASSERT_EQ(rec.Code(), 200) << rec.Body();
  EXPECT_EQ(rec.Body(), R"([{"status":"present","student_id":1}])");
  // The same request answered "present" and stored "absent": the overlay is made for each answer
  // and leaves the kept page alone.
  EXPECT_EQ(keptBody(std::string(kRegisterPath) + "?date=2026-12-15"), page);
  // A page the overlay cannot read is shown as it came.
  platform.Script("GET", std::string(kRegisterPath),
                  [](const Call&) { return Reply::JSON(200, R"({"not":"a list"})"); });
  rec = serve("GET", std::string(kRegisterPath) + "?date=2026-12-15");
  EXPECT_EQ(rec.Body(), R"({"not":"a list"})");
}

// The other direction from the test above: here the short date is asked for and the longer one
// waits.
TEST_F(SchoolPagesTest, TheRegisterOfADateNeverShowsALongerDate) {
  const std::string key = std::string(kRegisterPath) + "?date=2026-12-1";
  keep(key, "[]");
  wait("register", kRegisterPath,
       R"({"date":"2026-12-15","marks":[{"student_id":1,"status":"present"}]})",
       "register:4:2026-12-15");
  // This write has the date asked for but belongs to arm 44, whose number begins with the 4 of the
  // page's arm. The path has to match whole as well, so the answer stays empty.
  wait("register", "/api/v1/schools/arms/44/attendance",
       R"({"date":"2026-12-1","marks":[{"student_id":1,"status":"present"}]})",
       "register:44:2026-12-1");
  online->Set(false);
  auto rec = serve("GET", key);
  ASSERT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.Body(), "[]");
  // No date: the page as it came.
  keep(kRegisterPath, R"([{"student_id":1,"status":"absent"}])");
  rec = serve("GET", std::string(kRegisterPath));
  EXPECT_EQ(rec.Body(), R"([{"student_id":1,"status":"absent"}])");
}

// One round of the table below: the zone the school page gives, the moment, the date asked for,
// and whether the proxy may answer with an empty register.
struct TodayCase {
  std::string name;
  std::string school;  // the kept /api/v1/school
  std::int64_t now;
  // Joined to the query as it stands, so "%20" reaches the proxy still escaped.
  std::string date;
  bool answered;
};

// No register is kept, yet offline the proxy answers an empty one when the date is today at the
// school. 23:30 UTC is 00:30 on the 16th in Lagos, so the 16th is answered and the 15th is not.
// Half an hour earlier it is midnight there, and a second before that still the 15th. A zone that
// is missing, null or empty means UTC; one that is given but unknown gives no today, not even the
// UTC one.
TEST_F(SchoolPagesTest, TodaysRegisterOffline) {
  const TodayCase cases[] = {
      {"Lagos is past midnight already", R"({"name":"Kings","timezone":"Africa/Lagos"})",
       kLateEvening, "2026-12-16", true},
      {"Lagos: yesterday", R"({"name":"Kings","timezone":"Africa/Lagos"})", kLateEvening,
       "2026-12-15", false},
      {"Lagos a second before its midnight", R"({"timezone":"Africa/Lagos"})",
       kLateEvening - 30 * 60 * 1000 - 1000, "2026-12-15", true},
      {"Lagos at its midnight", R"({"timezone":"Africa/Lagos"})", kLateEvening - 30 * 60 * 1000,
       "2026-12-16", true},
      {"no zone is UTC", R"({"name":"Kings"})", kLateEvening, "2026-12-15", true},
      {"an empty zone is UTC", R"({"timezone":""})", kLateEvening, "2026-12-16", false},
      {"a null zone is UTC", R"({"timezone":null})", kLateEvening, "2026-12-15", true},
      {"UTC by name", R"({"timezone":"UTC"})", kLateEvening, "2026-12-15", true},
      {"an unknown zone", R"({"timezone":"Mars/Olympus"})", kLateEvening, "2026-12-15", false},
      {"an unknown zone, the other day", R"({"timezone":"Mars/Olympus"})", kLateEvening,
       "2026-12-16", false},
      {"ICU's own unknown zone", R"({"timezone":"Etc/Unknown"})", kLateEvening, "2026-12-15",
       false},
      {"a zone that is no text", R"({"timezone":1})", kLateEvening, "2026-12-15", false},
      {"a school page that is no object", R"(["UTC"])", kLateEvening, "2026-12-15", false},
      {"the date compared exactly", R"({"timezone":"UTC"})", kLateEvening, "2026-12-15%20", false},
      {"a date without its zeros", R"({"timezone":"UTC"})", kLateEvening, "2026-12-5", false},
  };
  online->Set(false);
  for (const TodayCase& c : cases) {
    // The rounds share one store, and each replaces the school page of the last. They also show
    // that the empty register is not stored: "UTC by name" gets 200 for 2026-12-15, and the round
    // after it expects 503 for the same date.
    keep("/api/v1/school", c.school);
    clock->Set(c.now);
    auto rec = serve("GET", std::string(kRegisterPath) + "?date=" + c.date);
    if (c.answered) {
      EXPECT_EQ(rec.Code(), 200) << c.name << ": " << rec.Body();
      EXPECT_EQ(rec.Body(), "[]") << c.name;
      // Without the charset that keep() gives its pages, so this answer was made by the proxy and
      // not read from a kept page.
      EXPECT_EQ(rec.ResultHeader().Get("Content-Type"), "application/json") << c.name;
    } else {
      EXPECT_EQ(rec.Code(), 503) << c.name << ": " << rec.Body();
      EXPECT_NE(rec.Body().find("You're offline, and this was not downloaded."), std::string::npos)
          << c.name;
    }
  }
}

// The school page that tells today's date is shown to nobody only when it
// was kept for nobody: a person's page counts as not kept.
TEST_F(SchoolPagesTest, TodaysRegisterForNobodyTakesNoPersonsSchoolPage) {
  clock->Set(kLateEvening);
  keep("/api/v1/school", R"({"timezone":"UTC"})");
  const std::string today = std::string(kRegisterPath) + "?date=2026-12-15";
  online->Set(false);
  EXPECT_EQ(serve("GET", today).Code(), 200) << "the person's own page";
  // Signs the person out. The school page is still in the store, but it is that person's, so for
  // nobody it counts as missing and today's date cannot be told.
  ASSERT_TRUE(tokens->Clear());
  auto rec = serve("GET", today);
  EXPECT_EQ(rec.Code(), 503) << rec.Body();
  EXPECT_NE(rec.Body().find("You're offline, and this was not downloaded."), std::string::npos);
  // Marks the page directly in the table, as keep() has no argument for whose page it is. The
  // statement touches all kept rows; the school page is the one this test kept.
  ASSERT_TRUE(db->Database().Exec(bg, "UPDATE cache SET nobody = 1"));
  EXPECT_EQ(serve("GET", today).Code(), 200) << "a page kept for nobody";
}

// A waiting write does not stand in for the school page: its date says nothing about which day it
// is at the school.
TEST_F(SchoolPagesTest, NoKeptSchoolPageNoRegisterOfToday) {
  clock->Set(kLateEvening);
  wait("register", kRegisterPath,
       R"({"date":"2026-12-15","marks":[{"student_id":3,"status":"present"}]})",
       "register:4:2026-12-15");
  online->Set(false);
  // The 15th is today in UTC and the 16th in Lagos. Neither is answered, so a missing school page
  // does not fall back to UTC, unlike a kept one that names no zone.
  for (std::string date : {"2026-12-15", "2026-12-16"}) {
    auto rec = serve("GET", std::string(kRegisterPath) + "?date=" + date);
    EXPECT_EQ(rec.Code(), 503) << date << ": " << rec.Body();
  }
  // A kept school page that is not JSON names no zone.
  keep("/api/v1/school", "<html>");
  auto rec = serve("GET", std::string(kRegisterPath) + "?date=2026-12-15");
  EXPECT_EQ(rec.Code(), 503);
}

// The empty register made for today goes through the same overlay as a kept page, so the mark is
// appended to it with its remark.
TEST_F(SchoolPagesTest, TodaysRegisterShowsTheWaitingMarks) {
  keep("/api/v1/school", R"({"timezone":"Africa/Lagos"})");
  clock->Set(kLateEvening);
  wait("register", kRegisterPath,
       R"({"date":"2026-12-16","marks":[{"student_id":3,"status":"present","remark":"early"}]})",
       "register:4:2026-12-16");
  online->Set(false);
  auto rec = serve("GET", std::string(kRegisterPath) + "?date=2026-12-16");
  ASSERT_EQ(rec.Code(), 200) << rec.Body();
  EXPECT_EQ(rec.Body(), R"([{"remark":"early","status":"present","student_id":3}])");
  // Only a register page is answered so.
  rec = serve("GET", std::string(kSheetPath) + "?date=2026-12-16");
  EXPECT_EQ(rec.Code(), 503);
}

// All messages are sent to one path, so the student_id in the body decides which thread shows
// them. 7 and 70 share a first digit, and 007 is the number 7 written differently.
TEST_F(SchoolPagesTest, AWaitingMessageShowsInItsThreadOnly) {
  clock->Set(kLateEvening);
  keep("/api/v1/school/messages/students/7", kThread);
  keep("/api/v1/school/messages/students/007", R"({"messages":[]})");
  keep("/api/v1/school/messages/students/70", R"({"messages":[]})");
  wait("message", "/api/v1/school/messages", R"({"student_id":7,"body":"to 7","client_key":"k"})",
       "message:7:k");
  wait("message", "/api/v1/school/messages", R"({"student_id":70,"body":"to 70","client_key":"k"})",
       "message:70:k");
  online->Set(false);
  auto rec = serve("GET", "/api/v1/school/messages/students/70");
  ASSERT_EQ(rec.Code(), 200);
  // The closing quote is part of the search, because "to 70" itself begins with "to 7".
  EXPECT_EQ(rec.Body().find("to 7\""), std::string::npos) << rec.Body();
  // This kept page has no from_school, so the message takes the home's side. The search stops at
  // the minus sign because the outbox row number is not fixed by the test.
  EXPECT_NE(rec.Body().find(R"("body":"to 70","from_school":false,"id":-)"), std::string::npos)
      << rec.Body();
  rec = serve("GET", "/api/v1/school/messages/students/7");
  ASSERT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.Body().find("to 70"), std::string::npos) << rec.Body();
  EXPECT_NE(rec.Body().find(R"("body":"to 7","from_school":true,"id":-)"), std::string::npos)
      << rec.Body();
  // The waiting message is the last in the list, after the page's own, and the rest of the page
  // follows it.
  EXPECT_NE(rec.Body().find(R"("waiting":true}],"student":"Ada"})"), std::string::npos)
      << rec.Body();
  // The student's number as a number: a path written with zeros shows the same writes.
  rec = serve("GET", "/api/v1/school/messages/students/007");
  ASSERT_EQ(rec.Code(), 200);
  EXPECT_NE(rec.Body().find(R"("body":"to 7")"), std::string::npos) << rec.Body();
  EXPECT_EQ(rec.Body().find("to 70"), std::string::npos) << rec.Body();
}

// The helpers from here on build the bodies and keys for the table of delivered writes. The number
// in the body and the one in the page's key must agree, or the write has no page to be folded
// into.
std::string messageTo(int student) {
  return R"({"student_id":)" + std::to_string(student) + R"(,"body":"hi","client_key":"vk-1"})";
}
std::string thread(int student) {
  return "/api/v1/school/messages/students/" + std::to_string(student);
}
std::string sheetOf(int term) {
  return R"({"term_id":)" + std::to_string(term) +
         R"(,"rows":[{"student_id":1,"scores":{"ca":9}}]})";
}
// The date goes into the JSON unescaped, which holds for the dates used here; a quote or backslash
// in it would break the body.
std::string registerOf(std::string date) {
  return R"({"date":")" + date + R"(","marks":[{"student_id":2,"status":"present"}]})";
}

// Calls OnSent directly, as after a delivery. A fold can end in three ways: the page is changed,
// it is left alone in silence because the write has no usable page (another path, nothing kept, a
// kept 404, another kind), or the fold is tried and fails, which keeps the old page and logs a
// warning. Each case has its own key, so none sees another's page.
TEST_F(SchoolPagesTest, SchoolSentFoldsADeliveredWriteIntoItsKeptPage) {
  const std::string sheet(kSheetPath);
  const std::string reg(kRegisterPath);
  struct Case {
    std::string name;
    std::string key;                  // the page's key
    std::optional<std::string> page;  // kept before; absent: none
    int status;
    outbox::Item item;
    std::string reply;
    std::optional<std::string> want;  // absent: stays missing
    // True when a page was found for the write but the fold failed. A page that is missing or does
    // not apply is no failure and must not be logged as one.
    bool warned;
  } cases[] = {
      {"a message already in the thread", thread(7), std::string(kThread), 200,
       itemOf("message", "/api/v1/school/messages", messageTo(7)), R"({"id":77})",
       std::string(kThread), false},
      {"a new message appended", thread(8), R"({"messages":[]})", 200,
       itemOf("message", "/api/v1/school/messages", messageTo(8)), R"({"id":78,"body":"hi"})",
       R"({"messages":[{"id":78,"body":"hi"}]})", false},
      {"a reply without id", thread(9), std::string(kThread), 200,
       itemOf("message", "/api/v1/school/messages", messageTo(9)), R"({"ok":true})",
       std::string(kThread), true},
      {"a sheet", sheet + "?term_id=2", R"({"rows":[{"student_id":1,"scores":{"ca":1}}]})", 200,
       itemOf("sheet", sheet, sheetOf(2)), R"({"ok":true})",
       R"({"rows":[{"scores":{"ca":9},"student_id":1}]})", false},
      {"a sheet page that does not read", sheet + "?term_id=3", R"({"rows":7})", 200,
       itemOf("sheet", sheet, sheetOf(3)), "", R"({"rows":7})", true},
      {"a sheet of another path", sheet + "?term_id=4", R"({"rows":[]})", 200,
       itemOf("sheet", "/api/v1/results/class-subjects/x/sheet", sheetOf(4)), "", R"({"rows":[]})",
       false},
      {"a register", reg + "?date=2026-12-15", R"([{"student_id":1,"status":"absent"}])", 200,
       itemOf("register", reg, registerOf("2026-12-15")), "",
       R"([{"status":"absent","student_id":1},{"status":"present","student_id":2}])", false},
      {"a register date escaped as a query value", reg + "?date=15%2F12%202026", "[]", 200,
       itemOf("register", reg, registerOf("15/12 2026")), "",
       R"([{"status":"present","student_id":2}])", false},
      {"a missing page stays missing", reg + "?date=2026-12-16", std::nullopt, 200,
       itemOf("register", reg, registerOf("2026-12-16")), "", std::nullopt, false},
      {"a kept 404 is not changed", reg + "?date=2026-12-17", R"({"detail":"no arm"})", 404,
       itemOf("register", reg, registerOf("2026-12-17")), "", R"({"detail":"no arm"})", false},
      {"another kind", reg + "?date=2026-12-18", "[]", 200,
       itemOf("clock", reg, registerOf("2026-12-18")), "", "[]", false},
  };
  for (Case& c : cases) {
    // The ETag has its quotes inside the text. Giving each page one shows below that a fold
    // replaces the body and leaves the status, ETag and content type as they were.
    if (c.page) keep(c.key, *c.page, c.status, "\"v1\"");
    // The sink gathers records over all rounds, so the count taken here separates this round's
    // from the earlier ones.
    const auto before = sink->Records().size();
    proxy.OnSent(c.item, c.reply);
    auto after = kept(c.key);
    // A page that was not kept must not be made from the write: it would hold the sent marks alone
    // and pass for the whole register.
    if (!c.want) {
      EXPECT_FALSE(after) << c.name;
    } else {
      ASSERT_TRUE(after) << c.name;
      EXPECT_EQ(testing::text(after->Body), *c.want) << c.name;
      EXPECT_EQ(after->Status, c.status) << c.name;
      EXPECT_EQ(after->ETag, "\"v1\"") << c.name;
      EXPECT_EQ(after->ContentType, "application/json; charset=utf-8") << c.name;
    }
    const auto records = sink->Records();
    bool warned = false;
    for (std::size_t i = before; i < records.size(); ++i) {
      if (records[i].find("keeping a sent write in the kept page") == std::string::npos) continue;
      warned = true;
      EXPECT_NE(records[i].find(c.item.Kind), std::string::npos) << records[i];
      if (c.item.Kind == "message") {
        // The same text the table of threadWithSent expects, so the reason for the failure reaches
        // the log and is not swallowed on the way.
        EXPECT_NE(records[i].find("no message in the reply"), std::string::npos) << records[i];
      }
    }
    EXPECT_EQ(warned, c.warned) << c.name;
  }
}

// A delivered write folded into a page kept for nobody makes the page the
// person's: it holds the person's write now.
TEST_F(SchoolPagesTest, AWriteFoldedIntoAPageKeptForNobodyMakesItThePersons) {
  const std::string key = thread(7);
  keep(key, R"({"messages":[]})");
  ASSERT_TRUE(db->Database().Exec(bg, "UPDATE cache SET nobody = 1"));
  // Checks that the set-up took hold. Otherwise the last line could pass on a page that had been
  // the person's all along.
  ASSERT_TRUE(kept(key)->Nobodys);
  proxy.OnSent(itemOf("message", "/api/v1/school/messages", messageTo(7)),
               R"({"id":78,"body":"hi"})");
  auto after = kept(key);
  ASSERT_TRUE(after);
  EXPECT_EQ(testing::text(after->Body), R"({"messages":[{"id":78,"body":"hi"}]})");
  EXPECT_FALSE(after->Nobodys);
}

// ---- From the web client's write to the platform and back into the kept page.

class SchoolRoadTest : public SchoolPagesTest {
 protected:
  // Made while the fixture is constructed, after the base class and so after the platform it is
  // added to, and before SetUp runs. The tests read it to see what the platform itself holds.
  std::shared_ptr<testsupport::SchoolRows> school = testsupport::AddSchool(platform);

  // A failed read is reported by the EXPECT and then counted as 0, so a caller that expects 0
  // cannot hide it.
  std::size_t waitingRows() {
    auto w = box->WaitingFor(bg, "");
    EXPECT_TRUE(w);
    return w ? w->size() : 0;
  }
};

// The whole round: read online, write offline, see the write waiting, deliver it, and see it in
// the kept page. The page shown must be the same before and after the delivery, although it is
// first an overlay and then a fold.
TEST_F(SchoolRoadTest, AnOfflineRegisterWriteReachesThePlatformAndTheKeptPage) {
  const std::string page = "/api/v1/schools/arms/9/attendance?date=2026-12-14";
  // Read while online so that a copy is kept. Without it the offline read below would have no page
  // to lay the write over.
  auto rec = serve("GET", page);
  ASSERT_EQ(rec.Code(), 200) << rec.Body();
  const std::string before = school->Register(9, "2026-12-14");
  EXPECT_EQ(keptBody(page), before);

  online->Set(false);
  rec = serve("PUT", "/api/v1/schools/arms/9/attendance",
              R"({"date":"2026-12-14","marks":[{"student_id":2,"status":"present"},)"
              R"({"student_id":3,"status":"late","remark":"bus"}]})",
              kJSON);
  ASSERT_EQ(rec.Code(), 202) << rec.Body();
  EXPECT_EQ(rec.Body(), "{\"ok\":true,\"waiting\":true}\n");
  EXPECT_EQ(school->Register(9, "2026-12-14"), before);  // nothing reached the platform

  // Student 2 was sent without a remark, so the platform's "sick" stays beside the new status.
  // Student 3 brings a remark and takes it along.
  const std::string shown = R"([{"status":"present","student_id":1},)"
                            R"({"remark":"sick","status":"present","student_id":2},)"
                            R"({"remark":"bus","status":"late","student_id":3}])";
  rec = serve("GET", page);
  ASSERT_EQ(rec.Code(), 200) << rec.Body();
  EXPECT_EQ(rec.Body(), shown);
  EXPECT_EQ(keptBody(page), before);

  // The line comes up and the outbox delivers the write.
  online->Set(true);
  EXPECT_EQ(box->Flush(bg), 1);
  EXPECT_EQ(waitingRows(), 0u);
  EXPECT_NE(school->Register(9, "2026-12-14").find(R"("remark":"bus")"), std::string::npos);
  // No page was asked for since the line came up, so the kept copy can have changed through the
  // delivery alone.
  EXPECT_EQ(keptBody(page), shown);
  // Offline again, the page shows the write once, from the kept copy alone.
  online->Set(false);
  rec = serve("GET", page);
  EXPECT_EQ(rec.Body(), shown);
}

TEST_F(SchoolRoadTest, TodaysRegisterNeverReadIsAnsweredOfflineAndStaysUnkept) {
  clock->Set(kLateEvening);  // 2026-12-16 in Lagos
  // Read online so that the school page, and with it the zone, is kept for telling the date
  // offline.
  auto rec = serve("GET", "/api/v1/school");
  ASSERT_EQ(rec.Code(), 200) << rec.Body();
  online->Set(false);
  rec = serve("PUT", "/api/v1/schools/arms/9/attendance",
              R"({"date":"2026-12-16","marks":[{"student_id":1,"status":"present"}]})", kJSON);
  ASSERT_EQ(rec.Code(), 202) << rec.Body();
  rec = serve("GET", "/api/v1/schools/arms/9/attendance?date=2026-12-16");
  ASSERT_EQ(rec.Code(), 200) << rec.Body();
  EXPECT_EQ(rec.Body(), R"([{"status":"present","student_id":1}])");
  // The 15th is still today in UTC, but not at this school, so it gets no empty register.
  rec = serve("GET", "/api/v1/schools/arms/9/attendance?date=2026-12-15");
  EXPECT_EQ(rec.Code(), 503);
  online->Set(true);
  EXPECT_EQ(box->Flush(bg), 1);
  // The delivery finds no kept page and makes none. The register answered above existed for that
  // answer alone.
  EXPECT_FALSE(kept("/api/v1/schools/arms/9/attendance?date=2026-12-16"));
  EXPECT_EQ(school->Register(9, "2026-12-16"), R"([{"student_id":1,"status":"present"}])");
}

TEST_F(SchoolRoadTest, AnOfflineMessageWaitsInItsThreadThenBecomesThePlatforms) {
  clock->Set(kLateEvening);
  const std::string page = "/api/v1/school/messages/students/7";
  ASSERT_EQ(serve("GET", page).Code(), 200);
  online->Set(false);
  // Sent without a client_key, as the web client may do; the write is accepted and waits like the
  // others.
  auto rec =
      serve("POST", "/api/v1/school/messages", R"({"student_id":7,"body":"Ada is ill."})", kJSON);
  ASSERT_EQ(rec.Code(), 202) << rec.Body();
  rec = serve("GET", page);
  ASSERT_EQ(rec.Code(), 200);
  EXPECT_NE(rec.Body().find(R"({"body":"Ada is ill.","from_school":true,"id":-)"),
            std::string::npos)
      << rec.Body();
  // The time is the one the clock was set to, and the bracket that follows in the search text
  // shows that waiting is the last member of the message.
  EXPECT_NE(rec.Body().find(R"("sent_at":"2026-12-15T23:30:00Z","waiting":true})"),
            std::string::npos)
      << rec.Body();

  online->Set(true);
  EXPECT_EQ(box->Flush(bg), 1);
  const std::string keptThread = keptBody(page);
  // The waiting message has given way to the platform's own: id 900 in place of a negative one,
  // with a sender, the platform's time instead of 23:30, and no waiting mark. Inside the messages
  // the members keep the platform's order; the outer object is in name order because the fold
  // rewrote it.
  EXPECT_EQ(keptThread, R"({"from_school":true,"messages":[)"
                        R"({"id":41,"sender":"Mrs Obi","from_school":false,"mine":false,)"
                        R"("body":"Ada will be late today.","sent_at":"2026-12-14T07:00:00Z"},)"
                        R"({"id":900,"sender":"Mr Okafor","from_school":true,"mine":true,)"
                        R"("body":"Ada is ill.","sent_at":"2026-12-15T09:30:00Z"}],)"
                        R"("student":"Ada Obi"})");
  online->Set(false);
  // The answer equals the kept bytes, so nothing is laid over them any more and the message is not
  // shown a second time.
  EXPECT_EQ(serve("GET", page).Body(), keptThread);
}

}  // namespace
}  // namespace velkora::proxy
