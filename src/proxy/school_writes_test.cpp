// School writes on their way out: which requests are school writes, the
// message's client key, the merges of a waiting sheet or register, and the
// road that sends, queues and answers them, against a real store and outbox
// and the loopback platform's school rows.
#include "proxy/school_writes.h"

#include <gtest/gtest.h>

#include <set>

#include "json/json.h"
#include "json/raw.h"
#include "outbox/outbox.h"
#include "proxy/proxy_testing.h"
#include "support/platform_school.h"

namespace velkora::proxy::testing {
namespace {

using testsupport::Call;
using testsupport::Reply;
using HeaderList = std::vector<std::pair<std::string, std::string>>;
// Both put and post send this header, so every write the fixture helpers make is declared as JSON.
const HeaderList kJSON{{"Content-Type", "application/json"}};

// The number in the path ends up as the middle part of the dedupe key: 5 here gives "sheet:5:2"
// for term 2, and 9 in the register path gives "register:9:" and the date.
constexpr std::string_view kSheet = "/api/v1/results/class-subjects/5/sheet";
constexpr std::string_view kRegister = "/api/v1/schools/arms/9/attendance";
constexpr std::string_view kMessages = "/api/v1/school/messages";

// An empty kind means schoolWriteOf must return nothing. The patterns match the whole path, so a
// query string or a trailing slash is enough to miss. The id in the path stays text, which is why
// 007 is not shortened to 7, while the term must be a positive whole number written without quotes
// or a fraction. The date is unescaped first, so 15\/12 becomes 15/12 in the key.
TEST(SchoolWriteOf, Table) {
  struct Case {
    std::string method, path, body;
    std::string kind;  // "" when it is no school write
    std::string dedupe;
  } cases[] = {
      {"PUT", std::string(kSheet), R"({"term_id":2,"rows":[]})", "sheet", "sheet:5:2"},
      {"PUT", "/api/v1/results/class-subjects/007/sheet", R"({"term_id":20})", "sheet",
       "sheet:007:20"},
      {"PUT", std::string(kSheet), R"({"TERM_ID":3})", "sheet", "sheet:5:3"},
      {"PUT", std::string(kSheet), R"({"term_id":0,"rows":[]})", "", ""},
      {"PUT", std::string(kSheet), R"({"rows":[]})", "", ""},
      {"PUT", std::string(kSheet), R"({"term_id":-2})", "", ""},
      {"PUT", std::string(kSheet), R"({"term_id":"2"})", "", ""},
      {"PUT", std::string(kSheet), R"({"term_id":2.0})", "", ""},
      {"PUT", std::string(kSheet), R"({"term_id":2)", "", ""},
      {"PUT", std::string(kSheet), "", "", ""},
      {"PUT", std::string(kSheet) + "?term_id=2", R"({"term_id":2})", "", ""},
      {"POST", std::string(kSheet), R"({"term_id":2})", "", ""},
      {"PUT", "/api/v1/results/class-subjects/x/sheet", R"({"term_id":2})", "", ""},
      {"PUT", std::string(kRegister), R"({"date":"2026-12-15","marks":[]})", "register",
       "register:9:2026-12-15"},
      {"PUT", std::string(kRegister), R"({"date":"15\/12"})", "register", "register:9:15/12"},
      {"PUT", std::string(kRegister), R"({"date":""})", "", ""},
      {"PUT", std::string(kRegister), R"({"date":20261215})", "", ""},
      {"PUT", std::string(kRegister), R"({"marks":[]})", "", ""},
      {"GET", std::string(kRegister), R"({"date":"2026-12-15"})", "", ""},
      {"PUT", std::string(kRegister) + "?date=2026-12-15", R"({"date":"2026-12-15"})", "", ""},
      {"POST", std::string(kMessages), R"({"student_id":7,"body":"hi","client_key":"k1"})",
       "message", "message:7:k1"},
      {"POST", std::string(kMessages), R"({"student_id":0,"client_key":"k1"})", "", ""},
      {"POST", std::string(kMessages), R"({"client_key":"k1"})", "", ""},
      {"POST", std::string(kMessages), R"({"student_id":7,"body":"hi"})", "", ""},
      {"POST", std::string(kMessages), R"({"student_id":7,"client_key":""})", "", ""},
      {"POST", std::string(kMessages), R"({"student_id":7,"client_key":5})", "", ""},
      {"POST", std::string(kMessages) + "/", R"({"student_id":7,"client_key":"k"})", "", ""},
      {"PUT", std::string(kMessages), R"({"student_id":7,"client_key":"k"})", "", ""},
  };
  for (const auto& c : cases) {
    auto got = schoolWriteOf(c.method, c.path, c.body);
    if (c.kind.empty()) {
      // The streamed text is evaluated only when the expectation fails, that is when got holds a
      // value, so got->dedupe is not read from an empty optional.
      EXPECT_FALSE(got) << c.method << " " << c.path << " " << c.body << " gave " << got->dedupe;
      continue;
    }
    // This must be an ASSERT: the lines below dereference got.
    ASSERT_TRUE(got) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(got->kind, c.kind) << c.body;
    EXPECT_EQ(got->dedupe, c.dedupe) << c.body;
    // Sheets and registers carry a merge function and messages carry nullptr. queueSchoolWrite
    // chooses between PutMerged and Put by this, so a message is never folded into another one.
    EXPECT_EQ(static_cast<bool>(got->merge), c.kind != "message") << c.body;
  }
}

// withMessageKey hands the body back byte for byte unless it is a POST to the messages path, reads
// as an object and names no client_key. Only then is it decoded, given a key and encoded again.
TEST(WithMessageKey, OnlyAMessageWithoutAKeyGetsOne) {
  // The space after the 7 would vanish if the body were encoded again, so equality here also
  // proves that it was left alone.
  const std::string own = R"({"student_id":7, "body":"hi","client_key":"mine-1"})";
  EXPECT_EQ(withMessageKey("POST", kMessages, own), own);
  // A null key under another case still counts as a key, because memberOf compares without case
  // and finds the member whatever it holds.
  const std::string nullKey = R"({"student_id":7,"Client_Key":null})";
  EXPECT_EQ(withMessageKey("POST", kMessages, nullKey), nullKey);
  // None of these reads as a JSON object, so object() fails and the body is passed on for the
  // platform to judge.
  for (std::string body : {"null", "[]", "{", "", R"("text")"}) {
    EXPECT_EQ(withMessageKey("POST", kMessages, body), body);
  }
  // The number 1.50 is there to show that encoding keeps a number as it was written instead of
  // turning it into 1.5.
  const std::string bare = R"({"student_id":7,"body":"hi","x":1.50})";
  EXPECT_EQ(withMessageKey("PUT", kMessages, bare), bare);
  EXPECT_EQ(withMessageKey("POST", "/api/v1/school/messages/students/7", bare), bare);

  std::set<std::string> keys;
  for (int i = 0; i < 2; ++i) {
    const std::string got = withMessageKey("POST", kMessages, bare);
    auto key = json::raw::Unquote(json::raw::Member(got, "client_key").value_or(""));
    ASSERT_TRUE(key) << got;
    // The length is 3 for "vk-" plus 32, since each of the 16 random bytes gives two hexadecimal
    // digits.
    ASSERT_EQ(key->size(), 35u) << *key;
    EXPECT_EQ(key->substr(0, 3), "vk-");
    EXPECT_EQ(key->find_first_not_of("0123456789abcdef", 3), std::string::npos) << *key;
    // The new member lands in its sorted place, between body and student_id. setMember finds that
    // place by binary search, so it depends on the members being sorted already.
    EXPECT_EQ(got, R"({"body":"hi","client_key":")" + *key + R"(","student_id":7,"x":1.50})");
    keys.insert(*key);
  }
  // The same body posted twice must get two keys. With equal keys the two messages would share a
  // dedupe key and could not be told apart.
  EXPECT_EQ(keys.size(), 2u);
}

// The id is the outbox row negated, so row 12 shows as -12. The time is cut to whole seconds:
// 1,700,000,000,987 ms gives 22:13:20 and the 987 ms are dropped. Row 0, used when no row was
// found, stays 0.
TEST(WaitingMessage, SortedKeysAndWholeSecondsInUTC) {
  EXPECT_EQ(waitingMessage(12, "Say \"hi\"", true, 1'700'000'000'987),
            R"({"body":"Say \"hi\"","from_school":true,"id":-12,"mine":true,"sender":"",)"
            R"("sent_at":"2023-11-14T22:13:20Z","waiting":true})");
  EXPECT_EQ(waitingMessage(0, "", false, 0),
            R"({"body":"","from_school":false,"id":0,"mine":true,"sender":"",)"
            R"("sent_at":"1970-01-01T00:00:00Z","waiting":true})");
}

// The merged body is the newer one with its rows replaced by the joined list, so top-level members
// found only in the older body are lost: "note" is gone in the first case. Rows are matched by
// student: student 1 stays as it was, student 2 ends with both ca1 and exam, and student 3 is
// added at the end. Inside a matched row the older members survive unless the newer names them, in
// any case of letters, as Remark over remark shows.
TEST(Merge, Sheets) {
  struct Case {
    std::string name, older, newer, want;
  } cases[] = {
      {"two writes of one page",
       R"({"term_id":2,"note":"first","rows":[{"student_id":1,"scores":{"ca1":10}},)"
       R"({"student_id":2,"scores":{"ca1":12.50}}]})",
       R"({"term_id":2,"extra":{"b":1,"a":2},"rows":[{"student_id":2,"scores":{"exam":55}},)"
       R"({"student_id":3,"scores":{"exam":40.0}}]})",
       R"({"extra":{"a":2,"b":1},"rows":[{"scores":{"ca1":10},"student_id":1},)"
       R"({"scores":{"ca1":12.50,"exam":55},"student_id":2},)"
       R"({"scores":{"exam":40.0},"student_id":3}],"term_id":2})"},
      {"the newer score wins, a null one too",
       R"({"rows":[{"student_id":1,"scores":{"ca1":10,"exam":70}}]})",
       R"({"rows":[{"student_id":1,"scores":{"exam":null,"ca1":11}}]})",
       R"({"rows":[{"scores":{"ca1":11,"exam":null},"student_id":1}]})"},
      {"an older row without scores gets them",
       R"({"rows":[{"student_id":1,"scores":null},{"student_id":2}]})",
       R"({"rows":[{"student_id":1,"scores":{"ca1":1}},{"student_id":2,"scores":null}]})",
       R"({"rows":[{"scores":{"ca1":1},"student_id":1},{"scores":{},"student_id":2}]})"},
      {"null rows are none", R"({"rows":null})",
       R"({"rows":[{"student_id":1,"scores":{"ca1":1}}]})",
       R"({"rows":[{"scores":{"ca1":1},"student_id":1}]})"},
      {"newer null rows keep the older", R"({"rows":[{"student_id":1,"scores":{"ca1":1}}]})",
       R"({"term_id":2,"rows":null})",
       R"({"rows":[{"scores":{"ca1":1},"student_id":1}],"term_id":2})"},
      {"every member of a row is kept, the newer winning",
       R"({"rows":[{"student_id":1,"name":"Ada","remark":"old","scores":{"ca1":1}}]})",
       R"({"rows":[{"student_id":1,"Remark":"new","comment":{"z":1.10,"a":"x"},"scores":{"exam":2}}]})",
       R"({"rows":[{"Remark":"new","comment":{"a":"x","z":1.10},"name":"Ada",)"
       R"("scores":{"ca1":1,"exam":2},"student_id":1}]})"},
  };
  for (const auto& c : cases) {
    auto got = mergeSheet(c.older, c.newer);
    // Stops at the first case that fails to merge, since the comparison below dereferences the
    // result.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// A status is a text and is replaced whole, where a sheet's scores join key by key. Student 1 goes
// from present to late but keeps the older remark, because the newer mark does not name one.
TEST(Merge, Registers) {
  auto got = mergeRegister(
      R"({"date":"2026-12-15","marks":[{"student_id":1,"status":"present","remark":"on time"},)"
      R"({"student_id":2,"status":"absent"}]})",
      R"({"date":"2026-12-15","by":"Mr Okafor","marks":[{"student_id":1,"status":"late"},)"
      R"({"student_id":4,"status":"present","note":7.50}]})");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, R"({"by":"Mr Okafor","date":"2026-12-15","marks":[)"
                  R"({"remark":"on time","status":"late","student_id":1},)"
                  R"({"status":"absent","student_id":2},)"
                  R"({"note":7.50,"status":"present","student_id":4}]})");
}

// A merge has to fail as a whole rather than drop a row it cannot read, or marks would be lost
// without notice. A null list counts as empty, but an absent one is an error, and so is a
// student_id that is quoted, has a fraction or does not fit in 64 bits.
TEST(Merge, BodiesThatDoNotReadAreErrors) {
  // Holding both lists lets the one body serve sheets and registers alike. The bad bodies below
  // name both for the same reason.
  const std::string good = R"({"rows":[],"marks":[]})";
  const std::string bad[] = {
      "",
      "{",
      "[]",
      "null",
      R"({"term_id":2})",
      R"({"rows":{},"marks":{}})",
      R"({"rows":[1],"marks":[1]})",
      R"({"rows":[null],"marks":[null]})",
      R"({"rows":[{"student_id":"1"}],"marks":[{"student_id":"1"}]})",
      R"({"rows":[{"student_id":1.5}],"marks":[{"student_id":1.5}]})",
      R"({"rows":[{"student_id":99999999999999999999}],"marks":[{"student_id":99999999999999999999}]})",
      R"({"rows":[{"student_id":1,"scores":5}],"marks":[{"student_id":1,"status":5}]})",
  };
  // Each bad body is tried on both sides, because merge reads the older and the newer separately
  // and either one may fail.
  for (const auto& b : bad) {
    EXPECT_FALSE(mergeSheet(b, good)) << "older " << b;
    EXPECT_FALSE(mergeSheet(good, b)) << "newer " << b;
    EXPECT_FALSE(mergeRegister(b, good)) << "older " << b;
    EXPECT_FALSE(mergeRegister(good, b)) << "newer " << b;
  }
  // Shows that the good body merges by itself, so the failures above come from the bad side.
  EXPECT_TRUE(mergeSheet(good, good));
  EXPECT_TRUE(mergeRegister(good, good));
}

TEST(SchoolWrites, DeepOrBrokenBodiesNeitherRecurseNorBreakTheAnswer) {
  // An array nested 200,000 levels deep, enough to exhaust the stack of a reader that calls itself
  // once per level.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  const std::string sheet =
      R"({"term_id":2,"rows":[{"student_id":1,"scores":{"x":)" + deep + R"(}}]})";
  auto merged = mergeSheet(sheet, R"({"rows":[{"student_id":1,"scores":{"y":1}}]})");
  ASSERT_TRUE(merged) << merged.error().Text();
  // The size is worked out instead of comparing the long texts. The newer body has no term_id, so
  // the 12 characters of "term_id":2, go, and the joined score ,"y":1 adds 6. Sorting the members
  // moves text without changing its length.
  EXPECT_EQ(merged->size(), sheet.size() - std::string(R"("term_id":2,)").size() + 6);
  // integer() looks at the first character and turns the bracket away before json::Parse is given
  // the nested text.
  EXPECT_FALSE(schoolWriteOf("PUT", kSheet, R"({"term_id":)" + deep + "}"));
  const std::string keyed = withMessageKey("POST", kMessages, R"({"deep":)" + deep + "}");
  EXPECT_NE(keyed.find(R"("client_key":"vk-)"), std::string::npos);
  // A text that is not UTF-8 still gives an answer that reads.
  EXPECT_TRUE(json::Parse(waitingMessage(3, "bad \xff\xfe end", false, 0)));
}

// Runs writes through the proxy with a real outbox and the platform's school rows. The tests steer
// the line with the shared online flag, look at what waits with queued(), count what reached the
// platform with sent(), and deliver by calling Flush themselves.
class SchoolWritesTest : public ProxyTest {
 protected:
  std::unique_ptr<outbox::Outbox> box;
  std::shared_ptr<testsupport::SchoolRows> school = testsupport::AddSchool(platform);
  Context bg = Context::Background();

  void SetUp() override {
    // The base must be set up first, since the steps after it use what it provides.
    ProxyTest::SetUp();
    box = sendingOutbox();
    // The outbox clears the same flag that the tests set by hand, so a test that wants the line
    // back after a lost connection must raise it again.
    box->OnOffline = [this] { online->Set(false); };
    proxy.Outbox = box.get();
    // The time in a waiting message's answer comes from the store's clock, and a test below
    // compares it with an exact second.
    db->SetClock(clock);
    signIn();
  }
  // box belongs to this class and is destroyed before the members of the base, so the proxy must
  // let go of its plain pointer first.
  void TearDown() override { proxy.Outbox = nullptr; }

  // A failed read is recorded as a test failure and then counts as no rows, so a test that expects
  // an empty queue cannot pass because of it.
  std::vector<outbox::Item> queued() {
    auto w = box->WaitingFor(bg, "");
    EXPECT_TRUE(w) << (w ? "" : w.error().Text());
    return w ? *w : std::vector<outbox::Item>{};
  }
  http::Recorder put(std::string_view path, std::string body) {
    return serve("PUT", path, std::move(body), kJSON);
  }
  http::Recorder post(std::string body) { return serve("POST", kMessages, std::move(body), kJSON); }
  std::size_t sent(std::string_view path) {
    std::size_t n = 0;
    // Adds 1 for each call that is not a GET, so that reading a page on the same path is not
    // counted as a write.
    for (const auto& c : platform.CallsOf(path)) n += c.method != "GET";
    return n;
  }
};

// The answer to a queued sheet or register, with its closing newline. A queued message is answered
// with the waiting message itself.
constexpr std::string_view kWaitingAnswer = "{\"ok\":true,\"waiting\":true}\n";

// Both writes have the key sheet:5:2, so the second goes through PutMerged and mergeSheet into the
// row of the first instead of adding a row.
TEST_F(SchoolWritesTest, TwoOfflineSheetWritesWaitAsOneMergedRow) {
  online->Set(false);
  auto first =
      put(kSheet, R"({"term_id":2, "note":"first","rows":[{"student_id":1,"scores":{"ca1":10}},)"
                  R"({"student_id":2,"scores":{"ca1":12.50}}]})");
  EXPECT_EQ(first.Code(), 202);
  EXPECT_EQ(first.Body(), kWaitingAnswer);
  auto second = put(kSheet, R"({"term_id":2,"note":"second","rows":[{"student_id":2,)"
                            R"("scores":{"exam":55}},{"student_id":3,"scores":{"exam":40}}]})");
  EXPECT_EQ(second.Code(), 202);
  EXPECT_EQ(second.ResultHeader().Get("Content-Type"), "application/json");
  auto rows = queued();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Kind, "sheet");
  EXPECT_EQ(rows[0].Method, "PUT");
  EXPECT_EQ(rows[0].Path, kSheet);
  EXPECT_EQ(rows[0].Dedupe, "sheet:5:2");
  // The note is the second write's, student 1 comes from the first alone, and student 2 has scores
  // from both, with 12.50 still written as it was sent.
  EXPECT_EQ(*rows[0].Body, R"({"note":"second","rows":[{"scores":{"ca1":10},"student_id":1},)"
                           R"({"scores":{"ca1":12.50,"exam":55},"student_id":2},)"
                           R"({"scores":{"exam":40},"student_id":3}],"term_id":2})");
  // Neither write may have been tried against the platform while the line was down.
  EXPECT_EQ(sent(kSheet), 0u);
}

// Without a positive term there is no dedupe key, so schoolWriteOf returns nothing and the write
// cannot be queued. It takes the ordinary road: forwarded when online, refused with 503 when not.
TEST_F(SchoolWritesTest, ASheetWithoutATermIsForwardedOrRefusedOffline) {
  for (std::string body : {R"({"term_id":0,"rows":[]})", R"({"rows": []})"}) {
    // The log is cleared in each round so that the single call expected below belongs to this
    // body.
    platform.ClearLog();
    auto online_ = put(kSheet, body);
    EXPECT_EQ(online_.Code(), 422) << online_.Body();  // the platform's own answer
    auto calls = platform.CallsOf(kSheet);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].body, body);  // as it came, not compacted
    online->Set(false);
    auto offline = put(kSheet, body);
    EXPECT_EQ(offline.Code(), 503);
    EXPECT_NE(offline.Body().find("You're offline. Try again when you're connected."),
              std::string::npos);
    EXPECT_TRUE(queued().empty());
    // The next body starts with its online half, so the line has to be up again.
    online->Set(true);
  }
}

TEST_F(SchoolWritesTest, ARegisterWaitsBehindTheSameDateOnly) {
  // The line goes while the first write is on its way: it is queued.
  platform.Stop();
  auto first = put(kRegister, R"({"date":"2026-12-15","marks":[{"student_id":1,"status":"absent",)"
                              R"("remark":"sick"}]})");
  EXPECT_EQ(first.Code(), 202) << first.Body();
  ASSERT_TRUE(platform.Restart());
  // Raising the flag sends nothing by itself: the first write stays queued until Flush, which is
  // the state the next step needs.
  online->Set(true);
  platform.ClearLog();

  // The line is up, but the same arm and date still waits: merged into it.
  auto second = put(kRegister, R"({"date":"2026-12-15","marks":[{"student_id":1,"status":"late"},)"
                               R"({"student_id":2,"status":"present"}]})");
  EXPECT_EQ(second.Code(), 202);
  EXPECT_EQ(second.Body(), kWaitingAnswer);
  // The line is up, yet nothing was sent: mustQueue found the waiting row. Sent at once, this
  // write would be overtaken later by the older one, and student 1 would go back from late to
  // absent.
  EXPECT_EQ(sent(kRegister), 0u);
  auto rows = queued();
  ASSERT_EQ(rows.size(), 1u);
  // Student 1 has the later status and the earlier remark, and student 2 comes from the second
  // write.
  EXPECT_EQ(*rows[0].Body, R"({"date":"2026-12-15","marks":[)"
                           R"({"remark":"sick","status":"late","student_id":1},)"
                           R"({"status":"present","student_id":2}]})");

  // Another date of the same arm goes at once.
  auto other =
      put(kRegister, R"({"date":"2026-12-14","marks":[{"student_id":2,"status":"late"}]})");
  EXPECT_EQ(other.Code(), 200) << other.Body();
  EXPECT_EQ(sent(kRegister), 1u);
  // The write for the 14th neither joined nor released the row for the 15th.
  EXPECT_EQ(queued().size(), 1u);

  // The waiting one reaches the platform with the next pass.
  EXPECT_EQ(box->Flush(bg), 1);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(school->Register(9, "2026-12-15"),
            R"([{"remark":"sick","status":"late","student_id":1},)"
            R"({"status":"present","student_id":2}])");
}

// The key sheet:5:2 is also the beginning of sheet:5:20, and WaitingFor matches by beginning.
// Without the exact comparison in mustQueue, a write for term 2 would be held back by the row of
// term 20.
TEST_F(SchoolWritesTest, TermTwoNeverWaitsBehindTermTwenty) {
  online->Set(false);
  ASSERT_EQ(put(kSheet, R"({"term_id":20,"rows":[{"student_id":1,"scores":{"ca1":3}}]})").Code(),
            202);
  online->Set(true);
  auto rec = put(kSheet, R"({"term_id":2,"rows":[{"student_id":1,"scores":{"ca1":4}}]})");
  EXPECT_EQ(rec.Code(), 200) << rec.Body();
  EXPECT_EQ(sent(kSheet), 1u);
  auto rows = queued();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Dedupe, "sheet:5:20");
  // And term 20 waits behind its own.
  rec = put(kSheet, R"({"term_id":20,"rows":[{"student_id":2,"scores":{"ca1":5}}]})");
  // Here the key matches in full, so the write is queued although the line is up, and the count of
  // sent writes stays at 1.
  EXPECT_EQ(rec.Code(), 202);
  EXPECT_EQ(sent(kSheet), 1u);
}

// For messages mustQueue asks for all keys that begin with "message:", whatever the student. The
// message to student 7 therefore waits behind the one to student 8, which keeps messages in the
// order they were written.
TEST_F(SchoolWritesTest, AMessageWaitsBehindAnyWaitingMessage) {
  // The thread of student 7 is kept, written from the school's side.
  ASSERT_EQ(serve("GET", "/api/v1/school/messages/students/7").Code(), 200);
  school->With([](testsupport::SchoolContent& s) {
    s.threads[8] = R"({"from_school":false,"student":"Bayo","messages":[]})";
  });
  online->Set(false);
  auto first = post(R"({"student_id":8,"body":"For Bayo","client_key":"k-8"})");
  ASSERT_EQ(first.Code(), 202) << first.Body();
  online->Set(true);

  // Posted without a key on purpose: the proxy has to add one before queueing, since the dedupe
  // key is built from it.
  auto rec = post(R"({"student_id":7,"body":"Ada did well."})");
  ASSERT_EQ(rec.Code(), 202) << rec.Body();
  EXPECT_EQ(rec.ResultHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(sent(kMessages), 0u);
  auto rows = queued();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Dedupe, "message:8:k-8");
  auto key = json::raw::Unquote(*json::raw::Member(*rows[1].Body, "client_key"));
  ASSERT_TRUE(key);
  // The key in the stored body and the one in the dedupe key must be the same, or the row could
  // not be found again for the answer.
  EXPECT_EQ(rows[1].Dedupe, "message:7:" + *key);
  EXPECT_EQ(rows[1].Kind, "message");
  // The id is the negated row found by the exact dedupe key, and from_school is true because the
  // thread page kept for student 7 says so.
  EXPECT_EQ(rec.Body(), R"({"body":"Ada did well.","from_school":true,"id":)" +
                            std::to_string(-rows[1].ID) +
                            R"(,"mine":true,"sender":"","sent_at":"2023-11-14T22:13:20Z",)"
                            R"("waiting":true})"
                            "\n");
  EXPECT_LT(-rows[1].ID, 0);
  // Student 8's thread was never kept: its message is not the school's.
  EXPECT_NE(first.Body().find(R"("from_school":false)"), std::string::npos);

  // Both go in order with the next pass.
  EXPECT_EQ(box->Flush(bg), 2);
  auto calls = platform.CallsOf(kMessages);
  ASSERT_EQ(calls.size(), 2u);
  // The older message, to student 8, must arrive first.
  EXPECT_NE(calls[0].body.find("For Bayo"), std::string::npos);
  EXPECT_NE(calls[1].body.find(*key), std::string::npos);
}

// A client key tells a repeated post from a new message. The same key twice gives 201 and then
// 200, while two posts without a key each get their own and are both 201.
TEST_F(SchoolWritesTest, AMessageKeepsItsOwnKeyAndTwoBareOnesAreTwo) {
  const std::string own = R"({"student_id":7,"body":"Once","client_key":"mine-1"})";
  EXPECT_EQ(post(own).Code(), 201);
  EXPECT_EQ(post(own).Code(), 200);  // the platform knows the key
  const std::string bare = R"({"student_id":7,"body":"Twice"})";
  EXPECT_EQ(post(bare).Code(), 201);
  EXPECT_EQ(post(bare).Code(), 201);
  auto calls = platform.CallsOf(kMessages);
  ASSERT_EQ(calls.size(), 4u);
  // A message that brings its own key is sent on exactly as it came.
  EXPECT_EQ(calls[0].body, own);
  EXPECT_EQ(calls[1].body, own);
  const auto k2 = json::raw::Unquote(json::raw::Member(calls[2].body, "client_key").value_or(""));
  const auto k3 = json::raw::Unquote(json::raw::Member(calls[3].body, "client_key").value_or(""));
  ASSERT_TRUE(k2 && k3);
  EXPECT_NE(*k2, *k3);
  auto thread = json::Parse(school->Thread(7));
  ASSERT_TRUE(thread);
  EXPECT_EQ((*thread)["messages"].size(), 4u);  // the one it had, "Once", "Twice" twice

  // Offline, one key is one waiting row however often it is posted.
  online->Set(false);
  const std::string again = R"({"student_id":7,"body":"Later","client_key":"mine-2"})";
  EXPECT_EQ(post(again).Code(), 202);
  auto rec = post(again);
  EXPECT_EQ(rec.Code(), 202);
  auto rows = queued();
  ASSERT_EQ(rows.size(), 1u);
  // The second post adds no row, and its answer carries the id of the one already waiting, because
  // queueSchoolWrite looks the row up by its dedupe key after the Put.
  EXPECT_NE(rec.Body().find("\"id\":" + std::to_string(-rows[0].ID) + ","), std::string::npos);
}

TEST_F(SchoolWritesTest, AWriteThatCannotBeKeptIs500AndLeavesTheRow) {
  // A waiting register whose body cannot be merged with.
  ASSERT_TRUE(box->Put(bg, "register", "PUT", std::string(kRegister), R"({"date":"2026-12-15"})",
                       "register:9:2026-12-15", false));
  // Both states lead to the same failed merge: offline the write has to be queued, and online
  // mustQueue holds it behind the waiting row.
  for (bool up : {false, true}) {
    online->Set(up);
    auto rec =
        put(kRegister, R"({"date":"2026-12-15","marks":[{"student_id":1,"status":"late"}]})");
    EXPECT_EQ(rec.Code(), 500);
    EXPECT_NE(rec.Body().find("That could not be kept on this computer."), std::string::npos)
        << rec.Body();
    auto rows = queued();
    ASSERT_EQ(rows.size(), 1u);
    // A failed merge must leave the stored body as it was, so that the earlier write is not lost
    // along with the newer one.
    EXPECT_EQ(*rows[0].Body, R"({"date":"2026-12-15"})");
  }
  // With the line up, the write that could not be kept must not slip past the waiting row to the
  // platform either.
  EXPECT_EQ(sent(kRegister), 0u);
  EXPECT_TRUE(sink->Has("keeping a school write"));

  // Without an outbox nothing can wait.
  proxy.Outbox = nullptr;
  online->Set(false);
  auto rec = put(kSheet, R"({"term_id":2,"rows":[]})");
  EXPECT_EQ(rec.Code(), 500);
}

// Follows one register from the queue to the platform, with no second write to merge.
TEST_F(SchoolWritesTest, AQueuedRegisterIsDeliveredWhenTheLineReturns) {
  online->Set(false);
  // The spaces are deliberate: the body is compacted before it is queued, and the stored text
  // below has none.
  auto rec = put(kRegister,
                 "{ \"date\" : \"2026-12-14\", \"marks\" : [ {\"student_id\":2, "
                 "\"status\":\"present\"} ] }");
  ASSERT_EQ(rec.Code(), 202);
  auto rows = queued();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0].Body,
            R"({"date":"2026-12-14","marks":[{"student_id":2,"status":"present"}]})");
  EXPECT_EQ(sent(kRegister), 0u);
  online->Set(true);
  EXPECT_EQ(box->Flush(bg), 1);
  EXPECT_TRUE(queued().empty());
  // The queued body names student 2 alone and gives no remark, so student 1's mark and the "sick"
  // come from what the school already held for that date.
  EXPECT_EQ(school->Register(9, "2026-12-14"),
            R"([{"student_id":1,"status":"present"},)"
            R"({"student_id":2,"status":"present","remark":"sick"}])");
}

}  // namespace
}  // namespace velkora::proxy::testing
