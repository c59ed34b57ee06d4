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
  // A read may hand over part of an event; gather until the first one is whole.
  // Should the second be sent early, it would show up here past the first.
  std::string first;
  std::array<char, 256> buf{};
  while (first.size() < 9) {
    auto n = r->Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_GT(*n, 0u) << "the stream ended after: " << first;
    first.append(buf.data(), *n);
  }
  EXPECT_EQ(first, "data: 1\n\n");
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
