#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "json/json.h"
#include "outbox/outbox.h"
#include "proxy/positions.h"
#include "proxy/proxy_testing.h"

namespace velkora::proxy {
namespace {

using testing::ProxyTest;
using testsupport::Reply;

constexpr std::string_view kPut = "/api/v1/videos/12/position";
constexpr std::string_view kGet = "/api/v1/videos/positions/12";
const std::vector<std::pair<std::string, std::string>> kJSON = {
    {"Content-Type", "application/json"}};

class PositionTest : public ProxyTest {
 protected:
  std::unique_ptr<outbox::Outbox> box;
  const Context ctx = Context::Background();

  void SetUp() override {
    ProxyTest::SetUp();
    db->SetClock(clock);
    box = std::make_unique<outbox::Outbox>(
        *db, [](const Context&, std::string_view, std::string_view, std::string_view) {
          return outbox::Reply{200, "{}"};
        });
    proxy.Outbox = box.get();
    signIn();
  }
  std::vector<outbox::Item> queued() {
    auto items = box->WaitingFor(ctx, "position:");
    EXPECT_TRUE(items);
    return items ? *items : std::vector<outbox::Item>{};
  }
  std::string kept() {
    auto k = db->VideoPositionOf(ctx, 12);
    EXPECT_TRUE(k);
    return k && *k ? (*k)->Body : "";
  }
};

struct keepCase {
  std::string name;
  std::string before;  // a PUT first, "" for none
  std::string body;
  std::string want;
};

TEST_F(PositionTest, KeepTable) {
  const std::string t1 = R"("client_at":"2026-12-15T10:00:00Z")";
  const std::string t0 = R"("client_at":"2026-12-15T09:00:00Z")";
  std::vector<keepCase> cases = {
      {"612.7 of 1200.5", "", R"({"position_seconds":612.7,"duration_seconds":1200.5,)" + t1 + "}",
       R"({"position_seconds":612,"duration_seconds":1201,"watched":false,"client_at":"2026-12-15T10:00:00Z"})"},
      {"15 s from the end", "", R"({"position_seconds":985,"duration_seconds":1000,)" + t1 + "}",
       R"({"position_seconds":985,"duration_seconds":1000,"watched":true,"client_at":"2026-12-15T10:00:00Z"})"},
      {"95 percent", "", R"({"position_seconds":3800,"duration_seconds":4000,)" + t1 + "}",
       R"({"position_seconds":3800,"duration_seconds":4000,"watched":true,"client_at":"2026-12-15T10:00:00Z"})"},
      {"past the end", "", R"({"position_seconds":700,"duration_seconds":600,)" + t1 + "}",
       R"({"position_seconds":600,"duration_seconds":600,"watched":true,"client_at":"2026-12-15T10:00:00Z"})"},
      {"older client time", R"({"position_seconds":100,"duration_seconds":1000,)" + t1 + "}",
       R"({"position_seconds":200,"duration_seconds":1000,)" + t0 + "}",
       R"({"position_seconds":100,"duration_seconds":1000,"watched":false,"client_at":"2026-12-15T10:00:00Z"})"},
      {"watched sticks", R"({"position_seconds":990,"duration_seconds":1000,)" + t0 + "}",
       R"({"position_seconds":10,"duration_seconds":1000,)" + t1 + "}",
       R"({"position_seconds":10,"duration_seconds":1000,"watched":true,"client_at":"2026-12-15T10:00:00Z"})"},
      {"1e12 clamps", "", R"({"position_seconds":1e12,"duration_seconds":1e12,)" + t1 + "}",
       R"({"position_seconds":2147483647,"duration_seconds":2147483647,"watched":true,"client_at":"2026-12-15T10:00:00Z"})"},
  };
  online->Set(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db->Wipe(ctx));
    if (!c.before.empty()) ASSERT_EQ(serve("PUT", kPut, c.before, kJSON).Code(), 200);
    auto rec = serve("PUT", kPut, c.body, kJSON);
    EXPECT_EQ(rec.Code(), 200) << rec.Body();
    EXPECT_EQ(rec.Body(), c.want + "\n");
    EXPECT_EQ(kept(), c.want);
    auto q = queued();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].Body, writePositionIn(*readPositionIn(c.body)));
  }
}

TEST_F(PositionTest, BelowFiveSecondsKeepsNothing) {
  online->Set(false);
  auto rec = serve("PUT", kPut, R"({"position_seconds":3})", kJSON);
  EXPECT_EQ(rec.Body(), R"({"position_seconds":0,"duration_seconds":0,"watched":false})");
  EXPECT_EQ(kept(), "");
  EXPECT_TRUE(queued().empty());
}

TEST_F(PositionTest, UnreadableBodyIs422) {
  online->Set(false);
  EXPECT_EQ(serve("PUT", kPut, "[1]", kJSON).Code(), 422);
  EXPECT_EQ(serve("PUT", kPut, R"({"position_seconds":"x"})", kJSON).Code(), 422);
  EXPECT_EQ(serve("PUT", kPut, std::string(5000, ' ') + "{}", kJSON).Code(), 422);
}

TEST_F(PositionTest, MissingClientTimeIsNowInUTC) {
  online->Set(false);
  clock->Set(1'765'000'000'250);
  auto rec = serve("PUT", kPut, R"({"position_seconds":60})", kJSON);
  ASSERT_EQ(rec.Code(), 200);
  auto q = queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(*q[0].Body, R"({"position_seconds":60.0,"client_at":"2025-12-06T05:46:40.25Z"})");
}

TEST_F(PositionTest, TwoOfflinePutsLeaveOneRowWithTheSecondBody) {
  online->Set(false);
  serve("PUT", kPut, R"({"position_seconds":60,"client_at":"2026-12-15T10:00:00Z"})", kJSON);
  serve("PUT", kPut, R"({"position_seconds":70,"client_at":"2026-12-15T10:00:01Z"})", kJSON);
  auto q = queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_NE(q[0].Body->find("70"), std::string::npos);
}

TEST_F(PositionTest, ReadChoice) {
  online->Set(false);
  EXPECT_EQ(serve("GET", kGet).Body(),
            R"({"position_seconds":0,"duration_seconds":0,"watched":false})");
  serve("PUT", kPut, R"({"position_seconds":60,"client_at":"2026-12-15T10:00:00Z"})", kJSON);
  online->Set(true);
  const std::string older =
      R"({"position_seconds":30,"duration_seconds":0,"watched":false,"client_at":"2026-12-15T09:00:00Z"})";
  platform.Script(
      "GET", std::string(kGet),
      [older](const testsupport::Call&) { return Reply::JSON(200, older); }, true);
  auto rec = serve("GET", kGet);
  EXPECT_NE(rec.Body().find("\"position_seconds\":60"), std::string::npos) << rec.Body();
  const std::string newer =
      R"({"position_seconds":90,"duration_seconds":0,"watched":false,"client_at":"2026-12-15T11:00:00Z"})";
  platform.Script(
      "GET", std::string(kGet),
      [newer](const testsupport::Call&) { return Reply::JSON(200, newer); }, true);
  EXPECT_EQ(serve("GET", kGet).Body(), newer);
  EXPECT_EQ(kept(), newer);
}

TEST_F(PositionTest, ARefusalIsPassedOnAndNotQueued) {
  online->Set(true);
  platform.Script(
      "PUT", std::string(kPut), [](const testsupport::Call&) { return Reply::Problem(422, "No."); },
      true);
  auto rec = serve("PUT", kPut, R"({"position_seconds":60})", kJSON);
  EXPECT_EQ(rec.Code(), 422);
  EXPECT_TRUE(queued().empty());
  EXPECT_NE(kept(), "");
}

TEST_F(PositionTest, A500IsQueued) {
  online->Set(true);
  platform.Script(
      "PUT", std::string(kPut), [](const testsupport::Call&) { return Reply::Status(500); }, true);
  auto rec = serve("PUT", kPut, R"({"position_seconds":60})", kJSON);
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(queued().size(), 1u);
}

}  // namespace
}  // namespace velkora::proxy
