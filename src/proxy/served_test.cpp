// The proxy behind a real reader: served on 127.0.0.1 and read with curl, as
// the web view's bridge would read it.
#include <gtest/gtest.h>

#include "proxy/proxy_testing.h"
#include "support/serve.h"

namespace velkora::proxy {
namespace {

using testing::ProxyTest;
using testsupport::Call;
using testsupport::Gate;
using testsupport::Reply;

class ServedTest : public ProxyTest {
 protected:
  std::unique_ptr<testsupport::Served> served;
  http::Client reader;

  void SetUp() override {
    ProxyTest::SetUp();
    signIn();
    // The proxy outlives the server that serves it.
    served = std::make_unique<testsupport::Served>(
        std::shared_ptr<http::Handler>(&proxy, [](http::Handler*) {}));
  }
  void TearDown() override { served.reset(); }
};

TEST_F(ServedTest, AnEventReachesTheReaderBeforeTheNextIsSent) {
  auto step = std::make_shared<Gate>();
  Reply reply = Reply::Text(200, "text/event-stream", "data: 1\n\n");
  reply.chunked = true;
  reply.pieces = {"data: 2\n\n"};
  reply.step = step;
  platform.Script("GET", "/api/v1/events", [reply](const Call&) { return reply; });

  auto r = reader.Get(Context::Background(), served->Base() + "/api/v1/events");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status(), 200);
  EXPECT_EQ(r->Header().Get("Content-Type"), "text/event-stream");
  std::array<char, 256> buf{};
  auto n = r->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.data(), *n), "data: 1\n\n");
  step->Let();  // only now does the platform send the second event
  EXPECT_EQ(r->ReadAll(1024).value_or(""), "data: 2\n\n");
}

TEST_F(ServedTest, AKeptAnswerCarriesItsLength) {
  platform.Script("GET", "/api/v1/packs/1",
                  [](const Call&) { return Reply::JSON(200, R"({"id":1})"); });
  auto r = reader.Get(Context::Background(), served->Base() + "/api/v1/packs/1");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ContentLength(), 8);
  EXPECT_EQ(r->ReadAll(1024).value_or(""), R"({"id":1})");
}

}  // namespace
}  // namespace velkora::proxy
