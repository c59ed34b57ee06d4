// The origin guard, the dispatch and the in-process call.
#include <gtest/gtest.h>

#include "json/json.h"
#include "proxy/answers.h"
#include "proxy/proxy_testing.h"

namespace velkora::proxy {
namespace {

using testing::ProxyTest;
using testsupport::Call;
using testsupport::Reply;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Each row becomes a bare request whose verdict from fromTheApp is compared with pass. The rows
// pin two separate checks on a changing method: the Origin has to agree with the request's host,
// and the body type has to be JSON unless the path or an Authorization header excuses it. A good
// Authorization does not excuse a foreign Origin, and an empty one excuses nothing.
TEST(Guard, FromTheApp) {
  struct Case {
    std::string method, path;
    HeaderList headers;
    bool pass;
  };
  const std::string json = "application/json";
  const Case cases[] = {
      // Reads pass whatever they carry.
      {"GET", "/api/v1/x", {{"Origin", "https://evil.example"}}, true},
      {"HEAD", "/api/v1/x", {{"Origin", "null"}}, true},
      {"OPTIONS", "/api/v1/x", {{"Origin", "http://other:1"}}, true},
      // Origin: absent, empty, same, other port, "null", unparseable.
      {"POST", "/api/v1/x", {{"Content-Type", json}}, true},
      {"POST", "/api/v1/x", {{"Origin", ""}, {"Content-Type", json}}, true},
      {"POST", "/api/v1/x", {{"Origin", "velkora://app.velkora"}, {"Content-Type", json}}, true},
      {"POST", "/api/v1/x", {{"Origin", "http://app.velkora:8080"}, {"Content-Type", json}}, false},
      {"DELETE", "/api/v1/x", {{"Origin", "http://app.velkora:1"}, {"Content-Type", json}}, false},
      {"POST", "/api/v1/x", {{"Origin", "null"}, {"Content-Type", json}}, false},
      {"POST", "/api/v1/x", {{"Origin", "::not a url"}, {"Content-Type", json}}, false},
      {"POST", "/api/v1/x", {{"Origin", "file:///etc"}, {"Content-Type", json}}, false},
      {"POST", "/api/v1/x", {{"Origin", "https://APP.velkora"}, {"Content-Type", json}}, false},
      // Only the first Origin counts.
      {"POST",
       "/api/v1/x",
       {{"Origin", "https://app.velkora"}, {"Origin", "https://evil"}, {"Content-Type", json}},
       true},
      // Content-Type: charset, upper case, form, bad.
      {"POST", "/api/v1/x", {{"Content-Type", "application/json; charset=utf-8"}}, true},
      {"POST", "/api/v1/x", {{"Content-Type", "Application/JSON"}}, true},
      {"POST", "/api/v1/x", {{"Content-Type", "application/x-www-form-urlencoded"}}, false},
      {"POST", "/api/v1/x", {{"Content-Type", "text/plain"}}, false},
      {"POST", "/api/v1/x", {{"Content-Type", "application/json/x"}}, false},
      {"POST", "/api/v1/x", {{"Content-Type", "application json"}}, false},
      {"POST", "/api/v1/x", {{"Content-Type", "application/jsonp"}}, false},
      {"POST", "/api/v1/x", {}, false},
      // Local paths that take any body.
      {"POST", "/_desktop/log", {{"Content-Type", "text/plain"}}, true},
      {"POST", "/_desktop/e2e/result", {}, true},
      {"POST", "/_desktop/log", {{"Origin", "https://evil.example"}}, false},
      {"POST", "/_desktop/downloads", {{"Content-Type", "text/plain"}}, false},
      // An API call with a form body passes only with an Authorization header.
      {"POST",
       "/api/v1/x",
       {{"Content-Type", "multipart/form-data; boundary=x"}, {"Authorization", "Bearer t"}},
       true},
      {"PUT", "/api/v1/x", {{"Authorization", ""}}, false},
      {"POST", "/app/x", {{"Authorization", "Bearer t"}}, false},
      {"POST",
       "/api/v1/x",
       {{"Authorization", "Bearer t"}, {"Origin", "https://evil.example"}},
       false},
  };
  for (const auto& c : cases) {
    auto r = http::NewRequest(c.method, c.path);
    // Stops the whole test, since r is dereferenced on the next line.
    ASSERT_TRUE(r);
    r->host = "app.velkora";
    // Headers go in one by one in row order, because the row with two Origin values depends on
    // which comes first.
    for (const auto& [k, v] : c.headers) r->header.Add(k, v);
    // Rows have no names, so a failure is identified by its method, path and headers, such as "PUT
    // /api/v1/x Authorization=".
    std::string trace = c.method + " " + c.path;
    for (const auto& [k, v] : c.headers) trace += " " + k + "=" + v;
    EXPECT_EQ(fromTheApp(*r), c.pass) << trace;
  }
}

// The result is trimmed, lower-cased and cut at the semicolon. Anything that is not a type, a
// slash and a subtype gives an empty string, including a missing half or a character such as a
// parenthesis that a media type name may not hold.
TEST(Guard, MediaType) {
  EXPECT_EQ(mediaType(" Application/JSON ; charset=utf-8"), "application/json");
  EXPECT_EQ(mediaType("text/plain"), "text/plain");
  EXPECT_EQ(mediaType(""), "");
  EXPECT_EQ(mediaType("json"), "");
  EXPECT_EQ(mediaType("/json"), "");
  EXPECT_EQ(mediaType("application/"), "");
  EXPECT_EQ(mediaType("a(b)/c"), "");
}

// Swaps the app and local receivers for recorders and scripts the platform for the API paths, so
// that a test can tell which of the three a request ended at.
class DispatchTest : public ProxyTest {
 protected:
  // One entry per handler call, in order, such as "app /practice/12". Platform calls leave no
  // entry here; they show in the reply body or in the platform's own log.
  std::vector<std::string> reached;

  void SetUp() override {
    ProxyTest::SetUp();
    proxy.App = http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
      reached.push_back("app " + r.path);
      http::WriteText(w, "app", 200);
    });
    proxy.Local = http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
      reached.push_back("local " + r.path);
      http::WriteText(w, "local", 200);
    });
    signIn();
    // The reply repeats the method and path the platform received, which lets a test see what was
    // passed on.
    platform.Script("", "/api/*", [](const Call& c) {
      return Reply::JSON(200, R"({"platform":")" + c.method + " " + c.path + "\"}");
    });
  }
};

// The path is a local one that takes any body type, so the foreign Origin alone causes the
// refusal. An empty reached shows that the guard ran before the local handler was chosen.
TEST_F(DispatchTest, RefusesAForeignChangeBeforeEverything) {
  auto rec = serve("POST", "/_desktop/log", "x", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(rec.Code(), 403);
  EXPECT_EQ(rec.ResultHeader().Get("Content-Type"), "application/problem+json");
  EXPECT_EQ(rec.Body(),
            "{\"$schema\":\"desktop:/schemas/ErrorModel.json\",\"detail\":\"Only the app's own "
            "pages may do that.\",\"status\":403,\"title\":\"Forbidden\"}\n");
  EXPECT_TRUE(reached.empty());
  EXPECT_TRUE(sink->Has("refused a change from another origin"));
  EXPECT_TRUE(sink->Has("origin=https://evil.example"));
  EXPECT_TRUE(sink->Has("path=/_desktop/log"));
  EXPECT_TRUE(sink->Has("host=app.velkora"));
}

// The prefix has to end at a slash: /apix belongs to the app, not the platform. GET on the refresh
// and logout paths goes to the platform like any other API call.
TEST_F(DispatchTest, HandsEachPathToItsReceiver) {
  struct Case {
    std::string method, target, reached;
    int status;
  };
  const Case cases[] = {
      {"GET", "/_desktop/status", "local /_desktop/status", 200},
      {"POST", "/_desktop/e2e/result", "local /_desktop/e2e/result", 200},
      {"GET", "/", "app /", 200},
      {"GET", "/practice/12", "app /practice/12", 200},
      {"GET", "/apix", "app /apix", 200},
      {"GET", "/api/v1/things?a=1", "platform GET /api/v1/things", 200},
      {"GET", "/api/v1/auth/refresh", "platform GET /api/v1/auth/refresh", 200},
      {"GET", "/api/v1/auth/logout", "platform GET /api/v1/auth/logout", 200},
      {"GET", "/api/v1/quenlo/theory/3/next", "platform GET /api/v1/quenlo/theory/3/next", 200},
      {"GET", "/api/v1/videos/positions/4", "platform GET /api/v1/videos/positions/4", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The handlers append, so without this a row would also see the entries of the rows before it.
    reached.clear();
    auto rec = serve(c.method, c.target, "", {{"Content-Type", "application/json"}});
    EXPECT_EQ(rec.Code(), c.status);
    if (c.reached.starts_with("platform ")) {
      EXPECT_TRUE(reached.empty());
      // Nine is the length of "platform ", so "platform GET /api/v1/things" is looked up in the
      // echoed body as "GET /api/v1/things".
      EXPECT_NE(rec.Body().find(c.reached.substr(9)), std::string::npos) << rec.Body();
    } else {
      // Comparing the whole vector also catches a request handed to two receivers or twice to one.
      EXPECT_EQ(reached, std::vector<std::string>{c.reached});
    }
  }
}

// With no tokens held, a POST to refresh gives 401 while a POST to logout still succeeds with 204.
// Neither is passed on to the platform.
TEST_F(DispatchTest, TokenPathsAreAnsweredHere) {
  ASSERT_TRUE(tokens->Clear());
  // Drops whatever was logged during set-up, so the final check counts only the two requests
  // below.
  platform.ClearLog();
  auto rec = serve("POST", "/api/v1/auth/refresh", "{}", {{"Content-Type", "application/json"}});
  EXPECT_EQ(rec.Code(), 401);
  rec = serve("POST", "/api/v1/auth/logout", "{}", {{"Content-Type", "application/json"}});
  EXPECT_EQ(rec.Code(), 204);
  EXPECT_TRUE(platform.Calls().empty());
}

TEST_F(DispatchTest, TheSingleSignOnPageSendsBackToTheSignIn) {
  for (const char* method : {"GET", "POST"}) {
    // The JSON type gets the POST past the guard, which turns away a POST to an API path that has
    // neither that type nor an Authorization header.
    auto rec = serve(method, "/api/v1/auth/sso/logout", "", {{"Content-Type", "application/json"}});
    EXPECT_EQ(rec.Code(), 200);
    EXPECT_EQ(rec.ResultHeader().Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(rec.Body().size(), 134u);
    EXPECT_EQ(rec.Body(),
              "<!doctype html><meta http-equiv=\"refresh\" content=\"0;url=/login?signed_out=1\">"
              "<script>location.replace('/login?signed_out=1')</script>");
  }
  EXPECT_EQ(platform.Count("/api/v1/auth/sso/logout"), 0u);
  // Serving the page leaves the tokens in place; it only sends the browser on to the login page.
  EXPECT_TRUE(tokens->SignedIn());
}

TEST_F(DispatchTest, WithoutASchoolOnlyTheTokenPathsAndThePageAnswer) {
  // Choosing another school signs out: nobody is signed in without one.
  ASSERT_TRUE(tokens->Clear());
  setBase("");
  platform.ClearLog();
  const HeaderList json{{"Content-Type", "application/json"}};
  EXPECT_EQ(serve("POST", "/api/v1/auth/refresh", "{}", json).Code(), 401);
  EXPECT_EQ(serve("POST", "/api/v1/auth/logout", "{}", json).Code(), 204);
  EXPECT_EQ(serve("GET", "/api/v1/auth/sso/logout").Code(), 200);
  // The refresh path appears here with GET and gets 409, whereas its POST above got 401: the
  // method is part of what makes it a token path.
  for (const char* path : {"/api/v1/things", "/api/v1/quenlo/theory/3/next",
                           "/api/v1/videos/positions/4", "/api/v1/auth/refresh"}) {
    auto rec = serve("GET", path);
    EXPECT_EQ(rec.Code(), 409) << path;
    EXPECT_NE(rec.Body().find("\"detail\":\"Choose your school first.\""), std::string::npos);
    EXPECT_NE(rec.Body().find("\"title\":\"Conflict\""), std::string::npos);
  }
  EXPECT_EQ(serve("GET", "/").Code(), 200);
  EXPECT_EQ(serve("GET", "/_desktop/status").Code(), 200);
  EXPECT_TRUE(platform.Calls().empty());
  // Having no school is a conflict, not a lost connection, so the online state must stay up.
  EXPECT_TRUE(online->Is());
}

class CallTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    signIn();
  }
};

TEST_F(CallTest, GivesTheBodyOfASuccess) {
  platform.Script("POST", "/api/v1/quenlo/sessions", [](const Call& c) {
    // The request body is spliced in unquoted as a JSON value, so the reply is valid JSON only if
    // the caller sent valid JSON.
    return Reply::JSON(201, R"({"id":12,"echo":)" + c.body + "}");
  });
  platform.Script("DELETE", "/api/v1/things/1", [](const Call&) { return Reply::Status(204); });
  json::Json body = {{"pack", 3}, {"mode", "practice"}};
  auto r = ProxyPeer::call(proxy, Context::Background(), "POST", "/api/v1/quenlo/sessions", &body);
  ASSERT_TRUE(r) << r.error().Text();
  // The match is exact, so it relies on compact output with keys in insertion order; sorted keys
  // would put mode before pack.
  EXPECT_EQ(*r, R"({"id":12,"echo":{"pack":3,"mode":"practice"}})");
  const auto sent = platform.CallsOf("/api/v1/quenlo/sessions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header.Get("Accept"), "application/json");

  r = ProxyPeer::call(proxy, Context::Background(), "DELETE", "/api/v1/things/1");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "");
  // A call made without a body must not announce a type for one.
  EXPECT_EQ(platform.CallsOf("/api/v1/things/1")[0].header.Get("Content-Type"), "");
}

// The error text is the problem's detail when that is a non-empty string. Otherwise it falls back
// to the standard phrase for the status, so a 422 with an empty detail reads "Unprocessable
// Entity".
TEST_F(CallTest, ErrorsCarryTheProblemOrTheReason) {
  struct Case {
    std::string name;
    Reply reply;
    std::string text;
  };
  const Case cases[] = {
      {"problem", Reply::Problem(404, "No such pack."), "No such pack."},
      {"not json", Reply::Text(404, "text/html", "<h1>gone</h1>"), "Not Found"},
      {"empty detail", Reply::JSON(422, R"({"detail":""})"), "Unprocessable Entity"},
      {"detail not text", Reply::JSON(400, R"({"detail":5})"), "Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass scripts the same path again, so the newest script has to win for the row to see
    // its own reply.
    platform.Script("GET", "/api/v1/packs/9", [&](const Call&) { return c.reply; });
    auto r = ProxyPeer::call(proxy, Context::Background(), "GET", "/api/v1/packs/9");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

TEST_F(CallTest, OfflineIsItsOwnError) {
  platform.Stop();
  auto r = ProxyPeer::call(proxy, Context::Background(), "GET", "/api/v1/packs/9");
  ASSERT_FALSE(r);
  // Callers can recognise this case by comparing with the shared error value instead of matching
  // its text.
  EXPECT_TRUE(r.error() == errYoureOffline);
  EXPECT_EQ(r.error().Text(), "You're offline.");
  EXPECT_FALSE(online->Is());
}

TEST_F(CallTest, ACancelledCallIsTheContextsError) {
  auto gate = platform.Hold("/api/v1/packs/9");
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Starts as a success, so the failure checked below can only come from the call itself.
  Result<std::string> r = std::string("unset");
  std::thread t([&, c = ctx] { r = ProxyPeer::call(proxy, c, "GET", "/api/v1/packs/9"); });
  // Waits until the request is held at the platform, so that cancel hits a call in flight and not
  // one that has yet to start.
  ASSERT_TRUE(gate->AwaitWaiting(1));
  cancel();
  // The join comes before the gate opens, so the call has to return through the cancellation and
  // not through a late reply. It also makes r safe to read from this thread.
  t.join();
  gate->Open();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Text();
  EXPECT_TRUE(online->Is()) << "a cancelled call says nothing of the line";
}

}  // namespace
}  // namespace velkora::proxy
