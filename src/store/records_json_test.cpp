// The JSON forms that the web client is served, read with the computer's zone
// set to five and a half hours east of UTC.
#include <stdlib.h>
#include <time.h>

#include "json/json.h"
#include "store/records_test_util.h"

namespace velkora::store::testing {
namespace {

// Set before any test runs; every other test of the binary is zone-free.
const bool zoneSet = [] {
  // In a POSIX TZ value the offset is what is added to local time to reach UTC, so the minus sign
  // means east.
  setenv("TZ", "IST-5:30", 1);
  // Makes the C library take up the changed variable.
  tzset();
  return true;
}();

// 2023-11-14T22:13:20.123Z
constexpr std::int64_t kAt = 1'700'000'000'123;

// 22:13:20.123 UTC plus 5:30 passes midnight, so the expected date is the 15th. An unset
// PerSubject is written as an empty object, not as null.
TEST(RecordsJSONTest, Download) {
  Download d;
  d.Key = "pack:5";
  d.Kind = "pack";
  d.RefID = 5;
  d.Version = 3;
  d.Title = "Physics \"A\"";
  d.SubjectID = 7;
  d.SessionID = 0;
  d.Answers = true;
  d.Questions = 12;
  d.Bytes = 4096;
  d.At = kAt;
  EXPECT_EQ(json::Write(json::Json(d)),
            "{\"key\":\"pack:5\",\"kind\":\"pack\",\"ref_id\":5,\"version\":3,"
            "\"title\":\"Physics \\\"A\\\"\",\"subject_id\":7,\"session_id\":0,"
            "\"answers_included\":true,\"questions\":12,\"bytes\":4096,"
            "\"downloaded_at\":\"2023-11-15T03:43:20.123+05:30\",\"per_subject\":{}}");
  // A map: keys in sorted order, as texts.
  d.PerSubject = {{9, 1}, {10, 2}, {2, 3}};
  // A whole second, so the time is written without a fraction.
  d.At = 1'700'000'000'000;
  json::Json j = d;
  // Keys compare as texts, so "10" comes before "2".
  EXPECT_EQ(json::Write(j["per_subject"]), "{\"10\":2,\"2\":3,\"9\":1}");
  EXPECT_EQ(j["downloaded_at"], "2023-11-15T03:43:20+05:30");
}

// An empty list must not turn into null, which a client looping over it would have to treat apart.
TEST(RecordsJSONTest, ListsAreArraysEvenWhenEmpty) {
  EXPECT_EQ(json::Write(json::Json(std::vector<Download>{})), "[]");
  EXPECT_EQ(json::Write(json::Json(std::vector<Video>{})), "[]");
  EXPECT_EQ(json::Write(json::Json(std::vector<TheoryAnswer>{})), "[]");
  EXPECT_EQ(json::Write(json::Json(std::vector<SubjectCount>{{3, 4}})),
            "[{\"subject_id\":3,\"questions\":4}]");
}

TEST(RecordsJSONTest, Video) {
  Video v{12, "Waves", 720, 1 << 20, 95, {}, false, kAt};
  EXPECT_EQ(json::Write(json::Json(v)),
            "{\"id\":12,\"title\":\"Waves\",\"height\":720,\"bytes\":1048576,\"seconds\":95,"
            "\"captions\":[],\"done\":false,\"downloaded_at\":\"2023-11-15T03:43:20.123+05:30\"}");
  v.Captions = {"en", "yo"};
  EXPECT_EQ(json::Write(json::Json(v)["captions"]), "[\"en\",\"yo\"]");
}

TEST(RecordsJSONTest, TheoryAnswer) {
  // The absent optionals are written as null and their keys stay in the object.
  TheoryAnswer a{"ab12", 3, 0, std::nullopt, std::nullopt, kAt, std::nullopt};
  EXPECT_EQ(json::Write(json::Json(a)),
            "{\"id\":\"ab12\",\"question_id\":3,\"subject_id\":0,\"sent\":null,\"result\":null,"
            "\"at\":\"2023-11-15T03:43:20.123+05:30\",\"marked_at\":null}");
  // Both hold JSON text, which is embedded as a value; written as a string it would come out
  // quoted and escaped.
  a.Sent = "{\"answer\":\"x\",\"n\":[1,2]}";
  a.Result = "{\"score\":4}";
  // 123 + 877 milliseconds make a full second, so 20.123 becomes 21 with no fraction.
  a.MarkedAt = kAt + 877;
  json::Json j = a;
  EXPECT_EQ(json::Write(j["sent"]), "{\"answer\":\"x\",\"n\":[1,2]}");
  EXPECT_EQ(json::Write(j["result"]), "{\"score\":4}");
  EXPECT_EQ(j["marked_at"], "2023-11-15T03:43:21+05:30");
}

// The third number picks the text: up to 50 the download could fit once others are removed, while
// 51 could not fit even in an empty subject. The cases 50 and 51 with nothing used pin that
// boundary.
TEST(RecordsJSONTest, SubjectFullErrorTexts) {
  EXPECT_EQ((SubjectFullError{7, 20, 31}.Text()),
            "50 questions per subject. Remove some to download more.");
  EXPECT_EQ((SubjectFullError{7, 0, 50}.Text()),
            "50 questions per subject. Remove some to download more.");
  EXPECT_EQ((SubjectFullError{7, 0, 51}.Text()),
            "This has more than 50 questions in one subject, so it can't be kept.");
  // The typed error must survive the wrapping, so that a caller can get its numbers back through
  // As and not just the text.
  Error e = SubjectFullError{7, 20, 31}.AsError();
  ASSERT_NE(e.As<SubjectFullError>(), nullptr);
  EXPECT_EQ(e.As<SubjectFullError>()->Used, 20);
}

}  // namespace
}  // namespace velkora::store::testing
