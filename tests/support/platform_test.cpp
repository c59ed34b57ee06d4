// The loopback platform itself: what the proxy's tests lean on must hold.
#include "support/platform.h"

#include <gtest/gtest.h>

#include "http/client.h"
#include "support/serve.h"

namespace velkora::testsupport {
namespace {

class PlatformTest : public ::testing::Test {
 protected:
  Platform platform;
  http::Client client;

  Result<http::Response> send(std::string method, std::string path, std::string token = "",
                              std::string body = "") {
    http::OutgoingRequest req;
    req.method = std::move(method);
    req.url = platform.Base() + path;
    if (!token.empty()) req.header.Set("Authorization", "Bearer " + token);
    if (!body.empty()) req.header.Set("Content-Type", "application/json");
    req.body = std::move(body);
    return client.Do(Context::Background(), std::move(req));
  }
};

TEST_F(PlatformTest, ChecksTheBearerTokenOfEveryCall) {
  platform.Script("GET", "/api/v1/things", [](const Call&) { return Reply::JSON(200, "[]"); });
  const auto pair = platform.SignIn();
  struct Case {
    std::string token;
    int status;
  };
  for (const Case& c : {Case{"", 401}, Case{"made-up", 401}, Case{pair.access, 200}}) {
    auto r = send("GET", "/api/v1/things", c.token);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Status(), c.status) << c.token;
  }
  platform.Expire(pair.access);
  auto r = send("GET", "/api/v1/things", pair.access);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status(), 401);
}

TEST_F(PlatformTest, RenewsRotatesAndRefuses) {
  const auto pair = platform.SignIn();
  auto r = send("POST", "/api/v1/auth/refresh", "", R"({"refresh_token":")" + pair.refresh + "\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status(), 200);
  EXPECT_NE(r->ReadAll(1 << 20).value_or("").find("access_token"), std::string::npos);
  EXPECT_EQ(platform.Renewals(), 1);
  // The old refresh token was replaced.
  r = send("POST", "/api/v1/auth/refresh", "", R"({"refresh_token":")" + pair.refresh + "\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status(), 401);
  const auto other = platform.SignIn();
  platform.RefuseRefresh(true);
  r = send("POST", "/api/v1/auth/refresh", "", R"({"refresh_token":")" + other.refresh + "\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status(), 401);
}

TEST_F(PlatformTest, FaultsAsScripted) {
  platform.Script("GET", "/api/v1/site", [](const Call&) {
    Reply r;
    r.closeUnanswered = true;
    return r;
  });
  auto r = send("GET", "/api/v1/site");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(http::ErrUnreachable)) << r.error().Text();

  platform.Script("GET", "/api/v1/site", [](const Call&) {
    Reply r = Reply::JSON(200, "{\"a\":");
    r.declared = 100;
    return r;
  });
  r = send("GET", "/api/v1/site");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ReadAll(1 << 20));

  platform.Script("GET", "/api/v1/site", [](const Call&) {
    Reply r = Reply::JSON(200, "");
    r.pieces = {"[1,", "2,", "3]"};
    r.chunked = true;
    return r;
  });
  r = send("GET", "/api/v1/site");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ContentLength(), -1);
  EXPECT_EQ(r->ReadAll(1 << 20).value_or(""), "[1,2,3]");
}

TEST_F(PlatformTest, StopsAndRestartsOnItsPort) {
  const std::string base = platform.Base();
  platform.Stop();
  auto r = send("GET", "/api/v1/site");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(http::ErrUnreachable));
  ASSERT_TRUE(platform.Restart());
  EXPECT_EQ(platform.Base(), base);
  r = send("GET", "/api/v1/site");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status(), 200);
}

TEST_F(PlatformTest, AGateHoldsAnswersUntilLetThrough) {
  auto gate = platform.Hold("/api/v1/site");
  std::thread t([&] {
    auto r = send("GET", "/api/v1/site");
    EXPECT_TRUE(r && r->Status() == 200);
  });
  ASSERT_TRUE(gate->AwaitWaiting(1));
  EXPECT_EQ(platform.Count("/api/v1/site"), 1u);
  gate->Let();
  t.join();
}

TEST(Served, ServesAHandlerAndStreamsWhatItFlushes) {
  auto step = std::make_shared<Gate>();
  auto handler = http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(201);
    (void)w.Write("first:" + r.path);
    w.Flush();
    step->Wait();  // the reader must have the first piece before the second exists
    (void)w.Write(";second");
  });
  Served served(handler);
  http::Client client;
  auto r = client.Get(Context::Background(), served.Base() + "/a%20b");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status(), 201);
  std::array<char, 64> buf{};
  auto n = r->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.data(), *n), "first:/a b");
  step->Let();
  EXPECT_EQ(r->ReadAll(1024).value_or(""), ";second");
}

}  // namespace
}  // namespace velkora::testsupport
