// The loopback platform's school rows: what the school-write tests lean on.
#include "support/platform_school.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/client.h"

namespace velkora::testsupport {
namespace {

using nlohmann::json;

// Tries the loopback platform's school rows over HTTP: the school record, a score sheet, an
// attendance register and the messages about a student. The fixture's members are initialised in
// the order declared, so the platform is up and has its school rows before the sign-in that gives
// the token. Tests go through send, which puts that token on the request, and check an accepted
// write by its answer and again by reading the content back, over HTTP or through the school
// handle.
class PlatformSchoolTest : public ::testing::Test {
 protected:
  Platform platform;
  std::shared_ptr<SchoolRows> school = AddSchool(platform);
  http::Client client;
  std::string token = platform.SignIn().access;

  // A call that gets no answer fails the test but still returns status 0 and an empty body, so the
  // caller's checks run on. A body that can't be read within 1 MiB also comes back empty.
  std::pair<int, std::string> send(std::string method, std::string target, std::string body = "") {
    http::OutgoingRequest req;
    req.method = std::move(method);
    req.url = platform.Base() + target;
    req.header.Set("Authorization", "Bearer " + token);
    if (!body.empty()) req.header.Set("Content-Type", "application/json");
    req.body = std::move(body);
    auto r = client.Do(Context::Background(), std::move(req));
    EXPECT_TRUE(r) << target;
    if (!r) return {0, ""};
    return {r->Status(), r->ReadAll(1 << 20).value_or("")};
  }
};

TEST_F(PlatformSchoolTest, SchoolRecordNamesItsZone) {
  auto [status, body] = send("GET", "/api/v1/school");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(json::parse(body)["timezone"], "Africa/Lagos");
  school->With([](SchoolContent& s) { s.timezone = ""; });
  // An absent key would read as null and fail here, so the zone must be sent even when it is
  // empty.
  EXPECT_EQ(json::parse(send("GET", "/api/v1/school").second)["timezone"], "");
  // Without a token it is refused like any API call.
  token = "";
  EXPECT_EQ(send("GET", "/api/v1/school").first, 401);
}

TEST_F(PlatformSchoolTest, SheetReadAndWritten) {
  EXPECT_EQ(send("GET", "/api/v1/results/class-subjects/5/sheet?term_id=2").first, 200);
  EXPECT_EQ(send("GET", "/api/v1/results/class-subjects/5/sheet?term_id=3").first, 404);
  EXPECT_EQ(send("GET", "/api/v1/results/class-subjects/5/sheet").first, 422);
  auto [status, body] = send("PUT", "/api/v1/results/class-subjects/5/sheet",
                             R"({"term_id":2,"rows":[{"student_id":2,"scores":{"exam":55}}]})");
  ASSERT_EQ(status, 200) << body;
  const auto page = json::parse(school->Sheet(5, 2));
  // The write named only exam for student 2, so ca1 is still the 10 it was before: scores are
  // merged by key, not replaced as a row.
  EXPECT_EQ(page["rows"][1]["scores"], json::parse(R"({"ca1":10,"exam":55})"));
  EXPECT_EQ(page["rows"][1]["name"], "Bayo");
  EXPECT_EQ(page["rows"][0]["scores"]["exam"], nullptr);
  // A student who is not on the sheet refuses the whole write.
  EXPECT_EQ(send("PUT", "/api/v1/results/class-subjects/5/sheet",
                 R"({"term_id":2,"rows":[{"student_id":1,"scores":{"exam":1}},)"
                 R"({"student_id":99,"scores":{"exam":1}}]})")
                .first,
            422);
  // Student 1's row was valid and came before student 99's; a write applied row by row would have
  // left a 1 here.
  EXPECT_EQ(json::parse(school->Sheet(5, 2))["rows"][0]["scores"]["exam"], nullptr);
}

TEST_F(PlatformSchoolTest, RegisterReplacesAndAppends) {
  EXPECT_EQ(send("GET", "/api/v1/schools/arms/9/attendance?date=2026-12-15").second, "[]");
  auto [status, body] = send("PUT", "/api/v1/schools/arms/9/attendance",
                             R"({"date":"2026-12-14","marks":[{"student_id":2,"status":"late"},)"
                             R"({"student_id":4,"status":"present"}]})");
  ASSERT_EQ(status, 200) << body;
  // Student 1, not in the write, keeps its mark; student 2 turns late but keeps its remark;
  // student 4 is added at the end. The text is compared whole, so key order counts too.
  EXPECT_EQ(body, R"([{"student_id":1,"status":"present"},)"
                  R"({"student_id":2,"status":"late","remark":"sick"},)"
                  R"({"student_id":4,"status":"present"}])");
  EXPECT_EQ(send("GET", "/api/v1/schools/arms/9/attendance?date=2026%2D12%2D14").second, body);
}

TEST_F(PlatformSchoolTest, MessagesAreKeptOncePerClientKey) {
  const std::string post = R"({"student_id":7,"body":"Please call me.","client_key":"k1"})";
  auto [first, one] = send("POST", "/api/v1/school/messages", post);
  EXPECT_EQ(first, 201);
  EXPECT_EQ(json::parse(one)["id"], 900);
  auto [again, two] = send("POST", "/api/v1/school/messages", post);
  EXPECT_EQ(again, 200);
  EXPECT_EQ(two, one);
  const auto thread = json::parse(send("GET", "/api/v1/school/messages/students/7").second);
  // One message was there before and one was posted; the repeat with key k1 added none.
  ASSERT_EQ(thread["messages"].size(), 2u);
  EXPECT_EQ(thread["messages"][1]["from_school"], true);
  EXPECT_EQ(send("POST", "/api/v1/school/messages", R"({"student_id":8,"body":"x"})").first, 404);
  EXPECT_EQ(send("POST", "/api/v1/school/messages", R"({"student_id":7,"body":""})").first, 422);
}

}  // namespace
}  // namespace velkora::testsupport
