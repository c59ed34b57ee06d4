// The tokens taken from sign-in answers, the page's refresh and sign-out, the
// wipe and the ending of sign-ins on the platform, now or by a later replay.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "json/json.h"
#include "outbox/outbox.h"
#include "proxy/proxy_testing.h"

namespace velkora::proxy::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::Call;
using testsupport::Reply;
using HeaderList = std::vector<std::pair<std::string, std::string>>;
const HeaderList kJSON{{"Content-Type", "application/json"}};

class TokenRoutesTest : public ProxyTest {
 protected:
  std::unique_ptr<outbox::Outbox> box;

  void SetUp() override {
    ProxyTest::SetUp();
    box = sendingOutbox();
    box->OnOffline = [this] { online->Set(false); };
    proxy.Outbox = box.get();
  }
  void TearDown() override { proxy.Outbox = nullptr; }

  std::vector<store::Revoke> rows() {
    auto r = db->Revokes(Context::Background());
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<store::Revoke>{};
  }
  void addRow(std::string refresh, std::string access) {
    ASSERT_TRUE(db->AddRevoke(Context::Background(), store::Revoke{.ID = 0,
                                                                   .Base = platform.Base(),
                                                                   .Refresh = std::move(refresh),
                                                                   .Access = std::move(access)}));
  }
  // Ten questions in one session of the platform, and an answer to each
  // queued while the line is down.
  static constexpr std::int64_t kSession = 950;
  static constexpr std::string_view kAnswers = "/api/v1/quenlo/sessions/950/answers";
  void queueTenAnswers() {
    platform.WithPractice([](testsupport::Practice& p) {
      testsupport::Practice::Session s;
      s.id = kSession;
      s.mode = "practice";
      s.kind = "standard";
      for (std::int64_t q = 1001; q <= 1010; ++q) {
        p.questions[q] = {q, "mcq", 3, "Which one?", "B", ""};
        s.questions.push_back(q);
      }
      p.sessions[kSession] = s;
      return 0;
    });
    online->Set(false);
    for (std::int64_t q = 1001; q <= 1010; ++q) {
      serve("POST", kAnswers,
            R"({"answers":[{"question_id":)" + std::to_string(q) + R"(,"answer":"B"}]})", kJSON);
    }
    ASSERT_EQ(waiting(), 10);
  }
  std::size_t answersReached() {
    return platform.WithPractice(
        [](testsupport::Practice& p) { return p.sessions[kSession].answers.size(); });
  }
  std::int64_t waiting() {
    auto counts = box->Counts(Context::Background());
    EXPECT_TRUE(counts) << counts.error().Text();
    return counts ? counts->Waiting : -1;
  }
  // The index in the platform's log of the first call of `path`, or -1.
  std::ptrdiff_t firstCall(std::string_view path) {
    const auto calls = platform.Calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].path == path) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
  }
  // The log records of the warning about writes a wipe forgot.
  std::vector<std::string> droppedWarnings() {
    std::vector<std::string> out;
    for (auto& r : sink->Records()) {
      if (r.find("forgetting writes that never reached the server") != std::string::npos) {
        out.push_back(r);
      }
    }
    return out;
  }

  // Scripts the platform's logout and refresh answers in turn.
  void answers(std::string path, std::vector<int> statuses, std::string body = "") {
    auto n = std::make_shared<std::atomic<std::size_t>>(0);
    platform.Script(
        "POST", path,
        [statuses, n, body](const Call&) {
          const std::size_t i = std::min(n->fetch_add(1), statuses.size() - 1);
          if (statuses[i] == 200 && !body.empty()) return Reply::JSON(200, body);
          // A 204 carries no body: one written after it would stay on the
          // kept-alive connection and be read as the next request's answer.
          if (statuses[i] == 204) return Reply::Status(204);
          return Reply::Problem(statuses[i], "scripted");
        },
        true);
  }
};

// ---- takeTokens

TEST_F(TokenRoutesTest, SignInAnswersLoseOnlyTheRefreshToken) {
  auto rec = serve("POST", "/api/v1/auth/signin/start", R"({"email":"a@b"})", kJSON);
  ASSERT_EQ(rec.Code(), 200);
  auto doc = json::Parse(rec.Body());
  ASSERT_TRUE(doc);
  EXPECT_EQ(json::Find(*doc, "refresh_token"), nullptr);
  ASSERT_NE(json::Find(*doc, "access_token"), nullptr);
  EXPECT_EQ(json::Find(*doc, "access_token")->get<std::string>(), tokens->Access());
  ASSERT_NE(json::Find(*doc, "user"), nullptr);
  EXPECT_FALSE(tokens->RefreshToken().empty());
  EXPECT_TRUE(platform.Valid(tokens->Access()));

  // Nested under "token".
  rec = serve("POST", "/api/v1/auth/signin/join", R"({"code":"x"})", kJSON);
  ASSERT_EQ(rec.Code(), 200);
  doc = json::Parse(rec.Body());
  ASSERT_TRUE(doc);
  const json::Json* inner = json::Find(*doc, "token");
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(json::Find(*inner, "refresh_token"), nullptr);
  EXPECT_EQ(json::Find(*inner, "access_token")->get<std::string>(), tokens->Access());
  EXPECT_NE(rec.Body().find(R"("token":{"access_token":)"), std::string::npos) << rec.Body();
}

TEST_F(TokenRoutesTest, TakeTokensCases) {
  struct Case {
    std::string path, body, want, access, refresh;
  };
  const std::vector<Case> cases = {
      {"/api/v1/auth/signin/start", R"({"z":1, "refresh_token":"r1","access_token":"a1"})",
       R"({"access_token":"a1","z":1})", "a1", "r1"},
      // Both levels: the outer first, then the inner wins.
      {"/api/v1/auth/x",
       R"({"access_token":"a2","refresh_token":"r2","token":{"refresh_token":"r3","access_token":"a3"}})",
       R"({"access_token":"a2","token":{"access_token":"a3"}})", "a3", "r3"},
      // No access token, not an object, not JSON: byte for byte.
      {"/api/v1/auth/x", R"({ "refresh_token" : "r9" })", R"({ "refresh_token" : "r9" })", "a3",
       "r3"},
      {"/api/v1/auth/x", R"(["access_token"])", R"(["access_token"])", "a3", "r3"},
      {"/api/v1/auth/x", R"({"access_token":"a)", R"({"access_token":"a)", "a3", "r3"},
      {"/api/v1/auth/x", R"({"access_token":5,"refresh_token":"r"})",
       R"({"access_token":5,"refresh_token":"r"})", "a3", "r3"},
  };
  for (const auto& c : cases) {
    platform.Script(
        "POST", c.path, [&c](const Call&) { return Reply::JSON(200, c.body); }, true);
    auto got = serve("POST", c.path, "{}", kJSON);
    platform.Unscript("POST", c.path);
    EXPECT_EQ(got.Body(), c.want) << c.body;
    EXPECT_EQ(tokens->Access(), c.access) << c.body;
    EXPECT_EQ(tokens->RefreshToken(), c.refresh) << c.body;
  }
}

// An auth answer that carries an access token and no refresh token hands it
// to the sign-in its request went under, only while that one is held.
TEST_F(TokenRoutesTest, AnAccessTokenAloneGoesToTheSignInItsRequestWentUnder) {
  const std::string path = "/api/v1/auth/session";
  const std::string fresh = R"({"access_token":"fresh-access"})";
  struct Case {
    std::string name;
    // Makes the request's context, and what changes before its answer lands.
    std::function<Context()> sent;
    std::string wantAccess;  // "=" : the access token held before the answer
  };
  const Context bg = Context::Background();
  const std::vector<Case> cases = {
      {"UnderTheSignInStillHeld", [&] { return ProxyPeer::underSignInNow(proxy, bg); },
       "fresh-access"},
      {"UnderASignInReplacedSince",
       [&] {
         Context under = ProxyPeer::underSignInNow(proxy, bg);
         signIn();
         return under;
       },
       "="},
      {"UnderASignInSignedOutSince",
       [&] {
         Context under = ProxyPeer::underSignInNow(proxy, bg);
         EXPECT_EQ(serve("POST", "/api/v1/auth/logout", "{}", kJSON).Code(), 204);
         return under;
       },
       "="},
      {"UnderNoSignIn", [&] { return bg; }, "="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    signIn();
    const Context sent = c.sent();
    const std::string before = tokens->Access();
    const std::string refresh = tokens->RefreshToken();
    ProxyPeer::takeTokens(proxy, sent, path, fresh);
    EXPECT_EQ(tokens->Access(), c.wantAccess == "=" ? before : c.wantAccess);
    EXPECT_EQ(tokens->RefreshToken(), refresh);
  }
}

TEST_F(TokenRoutesTest, ADemoIsKeptAndItsAnswerPassesAsSent) {
  const std::string demo = platform.DemoToken(4'000'000'000);
  const std::string body =
      R"({"demo":true, "access_token":")" + demo + R"(", "refresh_token":"x"})";
  platform.Script(
      "POST", "/api/v1/auth/demo", [&](const Call&) { return Reply::JSON(200, body); }, true);
  auto rec = serve("POST", "/api/v1/auth/demo", "{}", kJSON);
  EXPECT_EQ(rec.Body(), body);
  EXPECT_TRUE(tokens->Demo());
  EXPECT_EQ(tokens->Access(), demo);
}

// ---- the refresh route

TEST_F(TokenRoutesTest, RefreshRoute) {
  auto rec = serve("POST", "/api/v1/auth/refresh", "{}", kJSON);
  EXPECT_EQ(rec.Code(), 401);
  EXPECT_NE(rec.Body().find("Not signed in on this device."), std::string::npos);

  auto pair = signIn();
  rec = serve("POST", "/api/v1/auth/refresh", "{}", kJSON);
  ASSERT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.Body(), R"({"access_token":")" + tokens->Access() +
                            R"(","token_type":"bearer"})"
                            "\n");
  EXPECT_NE(tokens->Access(), pair.access);
  EXPECT_EQ(platform.Renewals(), 1);

  // Offline: the current token, nothing sent.
  online->Set(false);
  platform.ClearLog();
  const std::string current = tokens->Access();
  rec = serve("POST", "/api/v1/auth/refresh", "{}", kJSON);
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_NE(rec.Body().find(current), std::string::npos);
  EXPECT_TRUE(platform.Calls().empty());
  EXPECT_FALSE(sink->Has("renewing the sign-in"));

  // Refused: everything kept goes.
  online->Set(true);
  ASSERT_TRUE(db->PutCache(Context::Background(), "/api/v1/things",
                           store::Cached{.Status = 200,
                                         .ContentType = "application/json",
                                         .ETag = "",
                                         .Body = store::Bytes{'1'},
                                         .At = 0}));
  platform.RefuseRefresh(true);
  rec = serve("POST", "/api/v1/auth/refresh", "{}", kJSON);
  EXPECT_EQ(rec.Code(), 401);
  EXPECT_NE(rec.Body().find("That sign-in has expired. Sign in again."), std::string::npos);
  EXPECT_FALSE(tokens->SignedIn());
  EXPECT_EQ(kept("/api/v1/things"), std::nullopt);
}

TEST_F(TokenRoutesTest, ARefreshThatFailsOtherwiseTakesTheLineDownAndWarns) {
  signIn();
  platform.Script(
      "POST", "/api/v1/auth/refresh", [](const Call&) { return Reply::Problem(500, "broken"); },
      true);
  const std::string current = tokens->Access();
  auto rec = serve("POST", "/api/v1/auth/refresh", "{}", kJSON);
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_NE(rec.Body().find(current), std::string::npos);
  EXPECT_FALSE(online->Is());
}

// A renewal whose new pair could not be kept: the page gets the new token and
// the line stays up.
TEST_F(TokenRoutesTest, ARenewalThatCouldNotBeSavedStillAnswersTheNewToken) {
  auto pair = signIn();
  (void)tokens->Access();
  backend->FailAll(Error("keychain broke"));
  auto rec = serve("POST", "/api/v1/auth/refresh", "{}", kJSON);
  backend->FailAll(std::nullopt);
  EXPECT_EQ(rec.Code(), 200);
  auto doc = json::Parse(rec.Body());
  ASSERT_TRUE(doc);
  const std::string got = json::Find(*doc, "access_token")->get<std::string>();
  EXPECT_NE(got, pair.access);
  EXPECT_TRUE(platform.Valid(got));
  EXPECT_TRUE(online->Is());
  EXPECT_TRUE(sink->Has("renewing the sign-in"));
}

TEST_F(TokenRoutesTest, ARefreshWhoseRequestEndsWritesNothingAndKeepsTheLine) {
  signIn();
  auto gate = platform.Hold("/api/v1/auth/refresh");
  auto r = request("POST", "/api/v1/auth/refresh", "{}", kJSON);
  auto [ctx, cancel] = Context::Background().WithCancel();
  r.ctx = ctx;
  http::Recorder rec;
  std::thread t([&] { proxy.ServeHTTP(rec, r); });
  ASSERT_TRUE(gate->AwaitWaiting(1));
  cancel();
  t.join();
  gate->Open();
  EXPECT_FALSE(rec.WroteHeader());
  EXPECT_TRUE(rec.Body().empty());
  EXPECT_TRUE(online->Is());
  EXPECT_TRUE(tokens->SignedIn());
}

// ---- sign-out and replays

TEST_F(TokenRoutesTest, LogoutWhileNobodyIsSignedInStillWipes) {
  ASSERT_TRUE(db->PutCache(Context::Background(), "/api/v1/things",
                           store::Cached{.Status = 200,
                                         .ContentType = "application/json",
                                         .ETag = "",
                                         .Body = store::Bytes{'1'},
                                         .At = 0}));
  auto rec = serve("POST", "/api/v1/auth/logout", "{}", kJSON);
  EXPECT_EQ(rec.Code(), 204);
  EXPECT_TRUE(rec.Body().empty());
  EXPECT_EQ(kept("/api/v1/things"), std::nullopt);
  EXPECT_TRUE(rows().empty());
}

TEST_F(TokenRoutesTest, LogoutOnlineEndsTheSignInOnThePlatform) {
  auto pair = signIn();
  auto rec = serve("POST", "/api/v1/auth/logout", "{}", kJSON);
  EXPECT_EQ(rec.Code(), 204);
  EXPECT_FALSE(tokens->SignedIn());
  EXPECT_FALSE(platform.Valid(pair.access));
  auto calls = platform.CallsOf("/api/v1/auth/logout");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Bearer(), pair.access);
  EXPECT_EQ(calls[0].body, R"({"refresh_token":")" + pair.refresh + R"("})");
  EXPECT_TRUE(rows().empty());
}

TEST_F(TokenRoutesTest, LogoutOfflineKeepsTheSignInForTheNextReplay) {
  auto pair = signIn();
  online->Set(false);
  EXPECT_EQ(serve("POST", "/api/v1/auth/logout", "{}", kJSON).Code(), 204);
  EXPECT_EQ(platform.Count("/api/v1/auth/logout"), 0u);
  auto kept = rows();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Refresh, pair.refresh);
  EXPECT_EQ(kept[0].Access, pair.access);
  EXPECT_EQ(kept[0].Base, platform.Base());

  proxy.RevokePending(Context::Background());  // still down: nothing
  EXPECT_EQ(rows().size(), 1u);
  online->Set(true);
  proxy.RevokePending(Context::Background());
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(platform.Valid(pair.access));
  EXPECT_TRUE(sink->Has("a sign-in from before was ended on the server"));
}

TEST_F(TokenRoutesTest, LogoutSendsTheDueWritesBeforeTheWipe) {
  signIn();
  ASSERT_TRUE(box->Put(Context::Background(), "clock", "POST", "/api/v1/quenlo/sessions/9/clock",
                       R"({"state":"paused"})", "clock:/api/v1/quenlo/sessions/9/clock", true));
  platform.Script("POST", "/api/v1/quenlo/sessions/9/clock",
                  [](const Call&) { return Reply::JSON(200, "{}"); });
  EXPECT_EQ(serve("POST", "/api/v1/auth/logout", "{}", kJSON).Code(), 204);
  auto calls = platform.Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/api/v1/quenlo/sessions/9/clock");
  EXPECT_EQ(calls[1].path, "/api/v1/auth/logout");
  auto counts = box->Counts(Context::Background());
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->Waiting, 0);
}

// The line came back, but no probe tick has seen it yet: the sign-out looks
// for itself and sends what waits before the wipe.
TEST_F(TokenRoutesTest, LogoutSendsWhatWaitsWhenTheLineCameBackUnseen) {
  signIn();
  platform.Stop();
  queueTenAnswers();
  ASSERT_TRUE(platform.Restart());
  ASSERT_FALSE(online->Is());

  EXPECT_EQ(serve("POST", "/api/v1/auth/logout", "{}", kJSON).Code(), 204);
  EXPECT_EQ(answersReached(), 10u);
  ASSERT_GE(firstCall(kAnswers), 0);
  EXPECT_LT(firstCall(kAnswers), firstCall("/api/v1/auth/logout"));
  EXPECT_TRUE(online->Is());
  EXPECT_EQ(waiting(), 0);
  EXPECT_TRUE(droppedWarnings().empty());
  // The line is up, so the sign-in itself was ended at once.
  EXPECT_TRUE(rows().empty());
}

// The answers met a 503 and wait out their retry delay (the clock stands
// still): the sign-out sends them all the same.
TEST_F(TokenRoutesTest, LogoutSendsWhatWaitsOutARetryDelay) {
  db->SetClock(clock);
  signIn();
  queueTenAnswers();
  online->Set(true);
  auto refused = std::make_shared<std::atomic<bool>>(false);
  platform.Script("POST", std::string(kAnswers), [this, refused](const Call& c) {
    if (!refused->exchange(true)) return Reply::Problem(503, "busy");
    return *platform.Builtin(c);
  });
  EXPECT_EQ(box->Flush(Context::Background()), 0);
  ASSERT_TRUE(refused->load());
  ASSERT_EQ(waiting(), 10);
  EXPECT_EQ(box->Flush(Context::Background()), 0);  // nothing due yet
  ASSERT_EQ(answersReached(), 0u);

  EXPECT_EQ(serve("POST", "/api/v1/auth/logout", "{}", kJSON).Code(), 204);
  EXPECT_EQ(answersReached(), 10u);
  EXPECT_LT(firstCall(kAnswers), firstCall("/api/v1/auth/logout"));
  EXPECT_EQ(waiting(), 0);
  EXPECT_TRUE(droppedWarnings().empty());
}

// Wipes that still forget waiting writes say how many.
TEST_F(TokenRoutesTest, AWipeThatDropsWaitingWritesSaysHowMany) {
  struct Case {
    std::string name;
    std::function<void()> wipe;  // with ten answers waiting
  };
  const std::vector<Case> cases = {
      {"line truly down at sign-out",
       [&] {
         platform.Stop();
         EXPECT_EQ(serve("POST", "/api/v1/auth/logout", "{}", kJSON).Code(), 204);
         ASSERT_TRUE(platform.Restart());
       }},
      {"the site stalls",
       [&] {
         ProxyPeer::setReachWait(proxy, 200ms);
         auto gate = platform.Hold("/api/v1/site");
         const auto began = std::chrono::steady_clock::now();
         EXPECT_EQ(serve("POST", "/api/v1/auth/logout", "{}", kJSON).Code(), 204);
         // The sign-out gave the site its whole wait before it wiped. Whether
         // the look itself reached the platform by then is the machine's
         // business: on a loaded one the time may run out first, and that
         // is the same stall.
         EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
         EXPECT_FALSE(online->Is());
         gate->Open();
         platform.Release("/api/v1/site");
       }},
      {"a captive portal answers the site",
       [&] {
         platform.Script(
             "GET", "/api/v1/site",
             [](const Call&) {
               return Reply::Text(200, "text/html", "<p>Sign in to the Wi-Fi</p>");
             },
             true);
         EXPECT_EQ(serve("POST", "/api/v1/auth/logout", "{}", kJSON).Code(), 204);
         EXPECT_FALSE(online->Is());
         platform.Unscript("GET", "/api/v1/site");
       }},
      {"renewal refused",
       [&] {
         online->Set(true);
         platform.RefuseRefresh(true);
         EXPECT_EQ(serve("POST", "/api/v1/auth/refresh", "{}", kJSON).Code(), 401);
         platform.RefuseRefresh(false);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& r : rows()) ASSERT_TRUE(db->DeleteRevoke(Context::Background(), r.ID, r.Refresh));
    signIn();
    queueTenAnswers();
    const std::size_t before = droppedWarnings().size();
    c.wipe();
    EXPECT_FALSE(tokens->SignedIn());
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(answersReached(), 0u);
    const auto warned = droppedWarnings();
    ASSERT_EQ(warned.size(), before + 1);
    EXPECT_NE(warned.back().find("level=WARN"), std::string::npos) << warned.back();
    EXPECT_NE(warned.back().find(" count=10"), std::string::npos) << warned.back();
  }
  // A wipe with nothing waiting says nothing of it.
  const std::size_t before = droppedWarnings().size();
  signIn();
  online->Set(true);
  EXPECT_EQ(serve("POST", "/api/v1/auth/logout", "{}", kJSON).Code(), 204);
  EXPECT_EQ(droppedWarnings().size(), before);
}

// A sign-out whose request has gone does not wait for the loop's pass, held
// up by a platform that does not answer, before it wipes.
TEST_F(TokenRoutesTest, AGoneSignOutDoesNotWaitForAPassUnderWay) {
  signIn();
  queueTenAnswers();
  online->Set(true);
  auto gate = platform.Hold(std::string(kAnswers));
  std::thread pass([&] { box->Flush(Context::Background()); });
  ASSERT_TRUE(gate->AwaitWaiting(1));

  auto r = request("POST", "/api/v1/auth/logout", "{}", kJSON);
  auto [gone, cancel] = Context::Background().WithCancel();
  cancel();
  r.ctx = gone;
  http::Recorder rec;
  auto out = std::async(std::launch::async, [&] { proxy.ServeHTTP(rec, r); });
  const bool answered = out.wait_for(10s) == std::future_status::ready;
  gate->Open();
  pass.join();
  out.wait();
  EXPECT_TRUE(answered);
  EXPECT_EQ(rec.Code(), 204);
  EXPECT_FALSE(tokens->SignedIn());
}

TEST_F(TokenRoutesTest, RevokeOutcomes) {
  struct Case {
    std::string name;
    std::vector<int> logout;
    std::vector<int> refresh;  // empty: not scripted
    bool ended;
    bool renewed;
  };
  const std::string pairBody = R"({"access_token":"A2","refresh_token":"R2"})";
  const std::vector<Case> cases = {
      {"logout 204", {204}, {}, true, false},
      {"logout 404", {404}, {}, true, false},
      {"logout 429", {429}, {}, false, false},
      {"logout 503", {503}, {}, false, false},
      {"logout 401, refresh 401", {401}, {401}, true, false},
      {"logout 401, refresh 500", {401}, {500}, false, false},
      {"logout 401, refresh 200, logout 204", {401, 204}, {200}, true, false},
      {"logout 401, refresh 200, logout 503", {401, 503}, {200}, false, true},
      {"logout 401, refresh 200, logout 404", {401, 404}, {200}, false, true},
  };
  for (const auto& c : cases) {
    for (const auto& r : rows()) ASSERT_TRUE(db->DeleteRevoke(Context::Background(), r.ID, r.Refresh));
    answers("/api/v1/auth/logout", c.logout);
    if (!c.refresh.empty()) answers("/api/v1/auth/refresh", c.refresh, pairBody);
    addRow("R1", "A1");
    proxy.RevokePending(Context::Background());
    auto left = rows();
    EXPECT_EQ(left.empty(), c.ended) << c.name;
    if (!left.empty()) {
      EXPECT_EQ(left[0].Refresh, c.renewed ? "R2" : "R1") << c.name;
      EXPECT_EQ(left[0].Access, c.renewed ? "A2" : "A1") << c.name;
    }
    platform.Unscript("POST", "/api/v1/auth/logout");
    platform.Unscript("POST", "/api/v1/auth/refresh");
  }
}

TEST_F(TokenRoutesTest, AReplayStopsAtTheFirstThatCannotBeEnded) {
  platform.Script(
      "POST", "/api/v1/auth/logout",
      [](const Call& c) {
        return c.body.find("R2") != std::string::npos ? Reply::Problem(503, "busy")
                                                      : Reply::Status(204);
      },
      true);
  addRow("R1", "A1");
  addRow("R2", "A2");
  addRow("R3", "A3");
  proxy.RevokePending(Context::Background());
  auto left = rows();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].Refresh, "R2");
  EXPECT_EQ(left[1].Refresh, "R3");
  EXPECT_EQ(platform.Count("/api/v1/auth/logout"), 2u);
  EXPECT_TRUE(sink->Has("ending a sign-in on the server: not yet"));
}

TEST_F(TokenRoutesTest, AWipeKeepsTheSignInsToEndUnderTheNewKey) {
  addRow("R1", "A1");
  addRow("R2", "A2");
  const auto before = rows();
  bool wiped = false;
  proxy.Wiped = [&] { wiped = true; };
  signIn();
  EXPECT_EQ(serve("POST", "/api/v1/auth/logout", "{}", kJSON).Code(), 204);
  EXPECT_TRUE(wiped);
  auto after = rows();
  // The two, and the sign-in just ended is not among them (it was ended).
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].Refresh, "R1");
  EXPECT_EQ(after[1].Refresh, "R2");
  // Each keeps its row, and so its id.
  EXPECT_EQ(after[0].ID, before[0].ID);
  EXPECT_EQ(after[1].ID, before[1].ID);
}

// A replay and a wipe side by side: neither waits for the other's lock, and no
// kept sign-in is lost.
TEST_F(TokenRoutesTest, AReplayBesideAWipe) {
  auto gate = platform.Hold("/api/v1/auth/logout");
  addRow("R1", "A1");
  std::thread replay([&] { proxy.RevokePending(Context::Background()); });
  ASSERT_TRUE(gate->AwaitWaiting(1));
  online->Set(false);  // the sign-out keeps its own sign-in; it must not wait for the replay
  EXPECT_EQ(serve("POST", "/api/v1/auth/logout", "{}", kJSON).Code(), 204);
  gate->Open();
  replay.join();
  // The replay ended R1 while the wipe held it: the wipe added it again, for a
  // later replay to try once more.
  online->Set(true);
  proxy.RevokePending(Context::Background());
  EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace velkora::proxy::testing
