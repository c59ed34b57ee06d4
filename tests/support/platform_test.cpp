// The loopback platform itself: what the proxy's tests lean on must hold.
#include "support/platform.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/client.h"
#include "support/serve.h"

namespace velkora::testsupport {
namespace {

// Checks the loopback platform from a client's side: tokens and their renewal, scripted faults, a
// stop and restart, held answers, and the practice packs, sessions, readings and pictures.
// PlatformTest gives each test a platform of its own, and its send hands back the bare result so
// that failures can be examined as well as answers. PracticeTest adds a sign-in and turns answers
// into JSON through ask, which is built on send. The last test leaves the platform out and streams
// from a handler of its own.
class PlatformTest : public ::testing::Test {
 protected:
  Platform platform;
  http::Client client;

  // An empty token leaves the Authorization header out altogether, and an empty body the
  // Content-Type, so one helper serves signed-in and anonymous calls. A failed call stays in the
  // Result, which must be checked before the response is used.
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
  // This script answers 200 to whatever reaches it, so a 401 below shows that the token is checked
  // before the script runs.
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
  // The refresh token travels in the body and the call carries no bearer token, so renewal works
  // without a valid access token.
  auto r = send("POST", "/api/v1/auth/refresh", "", R"({"refresh_token":")" + pair.refresh + "\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status(), 200);
  EXPECT_NE(r->ReadAll(1 << 20).value_or("").find("access_token"), std::string::npos);
  EXPECT_EQ(platform.Renewals(), 1);
  // The old refresh token was replaced.
  r = send("POST", "/api/v1/auth/refresh", "", R"({"refresh_token":")" + pair.refresh + "\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status(), 401);
  // The first pair's refresh token is already spent and would get a 401 by itself; a fresh pair
  // ties this refusal to RefuseRefresh.
  const auto other = platform.SignIn();
  platform.RefuseRefresh(true);
  r = send("POST", "/api/v1/auth/refresh", "", R"({"refresh_token":")" + other.refresh + "\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status(), 401);
}

TEST_F(PlatformTest, FaultsAsScripted) {
  // The same method and path are scripted three times in this test, and each new script must take
  // over from the one before.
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
    // Only 5 bytes follow a declared length of 100. The head arrives whole, so the call itself
    // succeeds and the failure shows up when the body is read.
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
  // A chunked answer names no length, which the client reports as -1; the three pieces must still
  // join into one body.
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
  // The address must survive the restart, since a client set up with the old one has no way to
  // learn of a new port.
  EXPECT_EQ(platform.Base(), base);
  r = send("GET", "/api/v1/site");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status(), 200);
}

TEST_F(PlatformTest, AGateHoldsAnswersUntilLetThrough) {
  // The gate has to be in place before the thread sends, or the answer could slip through unheld.
  auto gate = platform.Hold("/api/v1/site");
  std::thread t([&] {
    auto r = send("GET", "/api/v1/site");
    EXPECT_TRUE(r && r->Status() == 200);
  });
  ASSERT_TRUE(gate->AwaitWaiting(1));
  // A held request is already counted, so a test can see that a call arrived while its answer is
  // still pending.
  EXPECT_EQ(platform.Count("/api/v1/site"), 1u);
  // The thread ends only once its answer comes, so letting the gate go must precede the join.
  gate->Let();
  t.join();
}

class PracticeTest : public PlatformTest {
 protected:
  Platform::Pair pair = platform.SignIn();

  // The checks here don't end the test: with no answer the caller gets JSON null, and a body that
  // isn't JSON gives a discarded value instead of an exception.
  nlohmann::json ask(std::string method, std::string path, std::string body = "",
                     int status = 200) {
    auto r = send(std::move(method), path, pair.access, std::move(body));
    EXPECT_TRUE(r) << path;
    if (!r) return nullptr;
    EXPECT_EQ(r->Status(), status) << path;
    return nlohmann::json::parse(r->ReadAll(1 << 20).value_or(""), nullptr, false);
  }
};

TEST_F(PracticeTest, PacksAndTheirDownloadDocuments) {
  auto pack = ask("GET", "/api/v1/quenlo/packs/12");
  EXPECT_EQ(pack["version"], 3);
  EXPECT_EQ(pack["answers_offline"], true);
  EXPECT_EQ(pack["subject_id"], 3);

  auto doc = ask("GET", "/api/v1/quenlo/packs/12/download?answers=true&version=3");
  EXPECT_EQ(doc["answers_included"], true);
  ASSERT_EQ(doc["questions"].size(), 4u);
  EXPECT_EQ(doc["questions"][0]["question"]["type"], "mcq");
  EXPECT_EQ(doc["questions"][0]["reveal"]["correct_answer"], "B");
  EXPECT_TRUE(doc["questions"][3]["reveal"].is_null()) << "an essay has no reveal";

  // Pack 12 does offer its answers, but they have to be asked for: without answers=true the same
  // questions come with null reveals.
  doc = ask("GET", "/api/v1/quenlo/packs/12/download?version=3");
  EXPECT_EQ(doc["answers_included"], false);
  EXPECT_TRUE(doc["questions"][0]["reveal"].is_null());
  // A pack that offers no answers gives none even when asked.
  doc = ask("GET", "/api/v1/quenlo/packs/13/download?answers=true&version=1");
  EXPECT_EQ(doc["answers_included"], false);
  // The pack stands at version 3, so asking for version 2 is a conflict, unlike the unknown pack
  // 99, which is a 404.
  ask("GET", "/api/v1/quenlo/packs/12/download?version=2", "", 409);
  ask("GET", "/api/v1/quenlo/packs/99", "", 404);
}

TEST_F(PracticeTest, SessionsAreMadeReadAnsweredAndFinished) {
  auto made = ask("POST", "/api/v1/quenlo/sessions", R"({"mode":"practice","pack_id":12})", 201);
  const std::int64_t id = made["id"];
  EXPECT_GT(id, 0);
  EXPECT_EQ(made["questions"].size(), 4u);
  EXPECT_TRUE(made["finished_at"].is_null());
  const std::string base = "/api/v1/quenlo/sessions/" + std::to_string(id);

  auto marked = ask(
      "POST", base + "/answers",
      R"({"answers":[{"question_id":101,"answer":"b"},{"question_id":103,"answer":"9.81"},{"question_id":102,"answer":"false"}]})");
  // Marks are read in the order the answers were sent, so index 1 is question 103 and index 2 is
  // 102. The lower-case b passes for the correct answer B.
  ASSERT_EQ(marked.size(), 3u);
  EXPECT_EQ(marked[0]["correct"], true);
  EXPECT_EQ(marked[1]["correct"], true);
  EXPECT_EQ(marked[2]["correct"], false);
  EXPECT_EQ(marked[0]["reveal"]["correct_answer"], "B");
  ask("POST", base + "/answers", R"({"answers":[{"question_id":201,"answer":"C"}]})", 422);

  auto page = ask("GET", base);
  // The answer is kept as it was typed, b and not B, and a question without an answer reads as
  // null.
  EXPECT_EQ(page["questions"][0]["answer"], "b");
  EXPECT_EQ(page["questions"][0]["correct"], true);
  EXPECT_TRUE(page["questions"][3]["answer"].is_null());

  EXPECT_EQ(ask("POST", base + "/clock", R"({"state":"paused"})")["state"], "paused");
  // Looks into the platform's own content, to show that the pause was stored and not merely echoed
  // in the answer.
  EXPECT_EQ(platform.WithPractice([&](Practice& p) { return p.sessions.at(id).clock; }), "paused");
  EXPECT_FALSE(ask("POST", base + "/finish")["finished_at"].is_null());
  // The same kind of call was accepted before the finish; now the session is closed to answers and
  // gives 409.
  ask("POST", base + "/answers", R"({"answers":[{"question_id":104,"answer":"x"}]})", 409);

  auto subject = ask("POST", "/api/v1/quenlo/sessions",
                     R"({"count":2,"mode":"practice","subject_id":3})", 201);
  EXPECT_EQ(subject["questions"].size(), 2u);
  ask("GET", "/api/v1/quenlo/sessions/1", "", 404);
}

TEST_F(PracticeTest, ReadingsNameTheirPicturesOnThePlatform) {
  auto reading = ask("GET", "/api/v1/readings/40");
  // Picture addresses are absolute, so they have to carry the base of the running platform.
  EXPECT_EQ(reading["images"]["diagram"], platform.Base() + "/media/readings/40/diagram.png");
  // Pictures need no token; question pictures do.
  auto pic = send("GET", "/media/readings/40/diagram.png");
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->Status(), 200);
  EXPECT_EQ(pic->Header().Get("Content-Type"), "image/png");
  EXPECT_EQ(pic->ReadAll(1 << 20).value_or(""), Platform::PictureBytes("readings/40/diagram.png"));
  // The slash and the space are percent-encoded to keep the name within one path segment; the
  // platform decodes them to "q/201 b.png" before it picks the bytes.
  auto q = send("GET", "/api/v1/qbank/images/q%2F201%20b.png", pair.access);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->ReadAll(1 << 20).value_or(""), Platform::PictureBytes("q/201 b.png"));
  q = send("GET", "/api/v1/qbank/images/q%2F101.png");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Status(), 401);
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
  // The handler is waiting on the gate, so this read can only return what was flushed. The path
  // arrives decoded: "/a%20b" reads as "/a b".
  auto n = r->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.data(), *n), "first:/a b");
  // Without this the handler would never write its second piece, and reading to the end would wait
  // for it.
  step->Let();
  EXPECT_EQ(r->ReadAll(1024).value_or(""), ";second");
}

}  // namespace
}  // namespace velkora::testsupport
