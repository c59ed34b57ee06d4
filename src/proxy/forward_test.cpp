// The road to the platform: what is sent, what comes back, what is kept,
// streamed answers, renewals and the offline answer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "auth/tokens_testing.h"
#include "json/json.h"
#include "proxy/answers.h"
#include "proxy/proxy_testing.h"
#include "support/small_disk.h"

namespace velkora::proxy {
namespace {

using namespace std::chrono_literals;
using testing::FlushRecorder;
using testing::ProxyTest;
using testing::text;
using testsupport::Call;
using testsupport::Gate;
using testsupport::Reply;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

const HeaderList kJSON{{"Content-Type", "application/json"}};
// Compared as a whole, so the order of the members and the closing line feed count as much as the
// words.
constexpr std::string_view kOffline =
    "{\"$schema\":\"desktop:/schemas/ErrorModel.json\",\"detail\":\"You're offline, and this was "
    "not downloaded.\",\"status\":503,\"title\":\"Service Unavailable\"}\n";

// Every test starts signed in, with `pair` holding the tokens the platform gave out. A test about
// nobody signed in has to clear the tokens itself.
class ForwardTest : public ProxyTest {
 protected:
  testsupport::Platform::Pair pair;
  void SetUp() override {
    ProxyTest::SetUp();
    pair = signIn();
  }
  // The reply is copied into the script and again for each call, so every request to the path gets
  // the same answer. The path is the decoded one, without a query. A request without a valid
  // bearer token is still answered 401 before the script is asked.
  void script(std::string method, std::string path, Reply reply) {
    platform.Script(std::move(method), std::move(path), [reply](const Call&) { return reply; });
  }
  // All three must hold: a 503 alone could also come from the platform, or from a sign-in whose
  // tokens could not be taken.
  bool isOffline(const http::Recorder& rec) {
    return rec.Code() == 503 && rec.ResultHeader().Get("X-Velkora-Offline") == "1" &&
           rec.Body() == kOffline;
  }
};

// ---- What is sent and what comes back

TEST_F(ForwardTest, SendsTheRawTargetWithTheBearerAndOnlyTheEightHeaders) {
  script("PUT", "/api/v1/things/a/b", Reply::JSON(200, "{}"));
  // The escaped slash, the query and the page's own Authorization and Cookie are the traps here:
  // the first two must arrive untouched, the last two not at all.
  auto rec = serve("PUT", "/api/v1/things/a%2Fb?q=1%202&x", R"({"v":1})",
                   {{"Content-Type", "application/json"},
                    {"Accept", "application/json"},
                    {"Accept", "text/plain"},
                    {"If-None-Match", "\"e1\""},
                    {"If-Modified-Since", "Tue, 15 Dec 2026 10:00:00 GMT"},
                    {"Range", "bytes=0-9"},
                    {"If-Range", "\"e1\""},
                    {"X-Exam-Device", "desk-1"},
                    {"Last-Event-ID", "41"},
                    {"Authorization", "Bearer the-page-s-own"},
                    {"Cookie", "session=1"},
                    {"X-Other", "x"},
                    {"Origin", "velkora://app.velkora"}});
  EXPECT_EQ(rec.Code(), 200);
  const auto calls = platform.CallsOf("/api/v1/things/a/b");
  ASSERT_EQ(calls.size(), 1u);
  const Call& c = calls[0];
  // The address is built from the raw path and raw query. Building it from the decoded path would
  // turn a%2Fb into a/b, which names another resource.
  EXPECT_EQ(c.target, "/api/v1/things/a%2Fb?q=1%202&x");
  EXPECT_EQ(c.body, R"({"v":1})");
  // The page's Authorization is not among the copied headers, so the token that arrives is the one
  // the proxy set for the sign-in.
  EXPECT_EQ(c.Bearer(), pair.access);
  // Accept was given twice, but a single value is read for each name and set on the way out, so
  // only the first one travels.
  EXPECT_EQ(c.header.Values("Accept"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(c.header.Get("If-None-Match"), "\"e1\"");
  EXPECT_EQ(c.header.Get("If-Modified-Since"), "Tue, 15 Dec 2026 10:00:00 GMT");
  EXPECT_EQ(c.header.Get("Range"), "bytes=0-9");
  EXPECT_EQ(c.header.Get("If-Range"), "\"e1\"");
  EXPECT_EQ(c.header.Get("X-Exam-Device"), "desk-1");
  EXPECT_EQ(c.header.Get("Last-Event-ID"), "41");
  EXPECT_FALSE(c.header.Has("Cookie"));
  EXPECT_FALSE(c.header.Has("X-Other"));
  EXPECT_FALSE(c.header.Has("Origin"));
}

TEST_F(ForwardTest, PassesBackOnlyTheElevenHeaders) {
  Reply reply = Reply::JSON(200, R"({"a":1})");
  // Ten headers stand here; Content-Type, checked on its own below, is the eleventh.
  const HeaderList passed{{"ETag", "\"v2\""},
                          {"Cache-Control", "no-store"},
                          {"Content-Range", "bytes 0-6/7"},
                          {"Accept-Ranges", "bytes"},
                          {"Date", "Tue, 15 Dec 2026 10:00:00 GMT"},
                          {"Content-Disposition", "inline"},
                          {"Last-Modified", "Mon, 14 Dec 2026 10:00:00 GMT"},
                          {"Retry-After", "5"},
                          {"Content-Security-Policy", "default-src 'none'"},
                          {"X-Content-Type-Options", "nosniff"}};
  for (const auto& [k, v] : passed) reply.header.Set(k, v);
  reply.header.Set("Set-Cookie", "s=1");
  reply.header.Set("X-Secret", "no");
  reply.header.Set("Access-Control-Allow-Origin", "*");
  script("GET", "/api/v1/things", reply);
  auto rec = serve("GET", "/api/v1/things");
  const auto& h = rec.ResultHeader();
  EXPECT_EQ(h.Get("Content-Type"), "application/json");
  for (const auto& [k, v] : passed) EXPECT_EQ(h.Get(k), v) << k;
  // The length is not copied but counted from the body as it is finally written, since rewrites
  // may change its size: {"a":1} is 7 bytes.
  EXPECT_EQ(h.Get("Content-Length"), "7");
  EXPECT_FALSE(h.Has("Set-Cookie"));
  EXPECT_FALSE(h.Has("X-Secret"));
  EXPECT_FALSE(h.Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(rec.Body(), R"({"a":1})");
}

TEST_F(ForwardTest, MarksSignInsAsTheApps) {
  struct Case {
    std::string path, body, sent;
  };
  // The expected texts show the rewrite's rules: the page's own "device" is replaced, members come
  // out in name order, and untouched values keep their spelling, so 1.50 does not become 1.5. The
  // demo gets "app" but no "device". A body that is not a JSON object goes on byte for byte.
  const Case cases[] = {
      {"/api/v1/auth/signin/start", R"({"email":"a@b.c","device":"mine"})",
       R"({"app":true,"device":"velkora Quenlo on Windows","email":"a@b.c"})"},
      {"/api/v1/auth/signin/join", R"({"code":"x1"})",
       R"({"app":true,"code":"x1","device":"velkora Quenlo on Windows"})"},
      {"/api/v1/auth/signin/reset", R"({"n":1.50})",
       R"({"app":true,"device":"velkora Quenlo on Windows","n":1.50})"},
      {"/api/v1/auth/demo", R"({"name":"A"})", R"({"app":true,"name":"A"})"},
      {"/api/v1/auth/signin/start", "not json", "not json"},
      {"/api/v1/auth/signin/start", "null", "null"},
      {"/api/v1/auth/signin/start", "[1]", "[1]"},
      // Not one of the four: sent as it came.
      {"/api/v1/auth/signin/other", R"({"e":1})", R"({"e":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    // Several cases share one path, so the log is emptied for the count of one call below to
    // belong to this case alone.
    platform.ClearLog();
    serve("POST", c.path, c.body, kJSON);
    const auto calls = platform.CallsOf(c.path);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].body, c.sent);
    EXPECT_EQ(calls[0].header.Get("Authorization"), "") << "a sign-in carries no bearer token";
  }
}

TEST_F(ForwardTest, RefusesBodiesItCannotReadOrSend) {
  script("POST", "/api/v1/things", Reply::JSON(200, "{}"));
  // One byte over the limit. The body is read before anything is sent, so the platform sees no
  // part of it.
  auto rec = serve("POST", "/api/v1/things", std::string(kMaxRequestBody + 1, 'x'), kJSON);
  EXPECT_EQ(rec.Code(), 413);
  EXPECT_NE(rec.Body().find("That is too large to send from the app."), std::string::npos);
  EXPECT_EQ(platform.Count("/api/v1/things"), 0u);

  // Fails with an error other than the one for a body too large, which selects the 400 instead of
  // the 413.
  class Broken final : public http::Reader {
   public:
    Result<size_t> Read(std::span<char>) override { return Fail("connection reset"); }
  };
  auto r = request("POST", "/api/v1/things", "", kJSON);
  r.SetBody(std::make_unique<Broken>());
  http::Recorder broken;
  proxy.ServeHTTP(broken, r);
  EXPECT_EQ(broken.Code(), 400);
  EXPECT_NE(broken.Body().find("The request could not be read."), std::string::npos);

  // The limit itself is still allowed: exactly kMaxRequestBody bytes pass and arrive whole.
  rec = serve("POST", "/api/v1/things", std::string(kMaxRequestBody, 'x'), kJSON);
  EXPECT_EQ(rec.Code(), 200);
  ASSERT_EQ(platform.Count("/api/v1/things"), 1u);
  EXPECT_EQ(platform.CallsOf("/api/v1/things")[0].body.size(), kMaxRequestBody);
}

// ---- Keeping

TEST_F(ForwardTest, KeepsReadsForOfflineUse) {
  // `target` is what the page asks for and `key` is where the answer is looked up in the store:
  // the decoded path followed by the query as it came. So a%2Fb is kept under a/b, while q=a%20b
  // stays escaped.
  struct Case {
    std::string name, target, key;
    Reply reply;
    bool kept;
  };
  Reply etag = Reply::JSON(200, R"({"pack":1})");
  etag.header.Set("ETag", "\"p1\"");
  // A read is kept on a 200 or a 404, if its path and type allow it. A 304 has no body worth
  // keeping and a 500 may pass, so neither is kept. The type is matched with its case, which is
  // why "Application/JSON" is turned away. Of the auth paths, those of signing in and the demo are
  // left out, but /auth/me is kept.
  const Case cases[] = {
      {"200 json", "/api/v1/packs/1?page=2&q=a%20b", "/api/v1/packs/1?page=2&q=a%20b", etag, true},
      {"404 json", "/api/v1/packs/2", "/api/v1/packs/2", Reply::Problem(404, "No such pack."),
       true},
      {"escaped path", "/api/v1/packs/a%2Fb", "/api/v1/packs/a/b", Reply::JSON(200, "[]"), true},
      {"image", "/api/v1/pictures/3", "/api/v1/pictures/3",
       Reply::Text(200, "image/png", "\x89PNG"), true},
      {"304", "/api/v1/packs/4", "/api/v1/packs/4", Reply::Status(304), false},
      {"html", "/api/v1/packs/5", "/api/v1/packs/5", Reply::Text(200, "text/html", "<p>x</p>"),
       false},
      {"json upper case", "/api/v1/packs/6", "/api/v1/packs/6",
       Reply::Text(200, "Application/JSON", "{}"), false},
      {"500 json", "/api/v1/packs/7", "/api/v1/packs/7", Reply::Problem(500, "oops"), false},
      {"sign-in", "/api/v1/auth/signin/methods", "/api/v1/auth/signin/methods",
       Reply::JSON(200, "{}"), false},
      {"demo prefix", "/api/v1/auth/demo/info", "/api/v1/auth/demo/info", Reply::JSON(200, "{}"),
       false},
      {"other auth path", "/api/v1/auth/me", "/api/v1/auth/me", Reply::JSON(200, "{}"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The platform's scripts go by path alone, so the query is cut off; a key without one is taken
    // whole, because find then gives npos.
    const std::string path = c.key.substr(0, c.key.find('?'));
    script("GET", path, c.reply);
    auto rec = serve("GET", c.target);
    EXPECT_EQ(rec.Code(), c.reply.status);
    EXPECT_EQ(rec.Body(), c.reply.body);
    auto k = kept(c.key);
    ASSERT_EQ(k.has_value(), c.kept);
    if (!k) continue;
    EXPECT_EQ(k->Status, c.reply.status);
    EXPECT_EQ(k->ContentType, c.reply.header.Get("Content-Type"));
    EXPECT_EQ(k->ETag, c.reply.header.Get("ETag"));
    EXPECT_EQ(text(k->Body), c.reply.body);
  }
  // A post is never kept as a read.
  script("POST", "/api/v1/packs/8", Reply::JSON(200, "{}"));
  serve("POST", "/api/v1/packs/8", "{}", kJSON);
  EXPECT_EQ(kept("/api/v1/packs/8"), std::nullopt);
}

TEST_F(ForwardTest, KeepsANewSessionUnderItsOwnPath) {
  struct Case {
    std::string name, body;
    std::optional<std::string> key;
  };
  // Only a positive whole number names a session. Zero, a negative number, a number written as
  // text and a body that does not parse leave nothing behind, yet the page gets each answer
  // unchanged.
  const Case cases[] = {
      {"id 12", R"({"id":12,"mode":"practice"})", "/api/v1/quenlo/sessions/12"},
      {"id 0", R"({"id":0})", std::nullopt},
      {"negative", R"({"id":-3})", std::nullopt},
      {"id as text", R"({"id":"13"})", std::nullopt},
      {"unreadable", "{\"id\":14", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script("POST", "/api/v1/quenlo/sessions", Reply::JSON(201, c.body));
    auto rec = serve("POST", "/api/v1/quenlo/sessions", R"({"pack":1})", kJSON);
    EXPECT_EQ(rec.Code(), 201);
    EXPECT_EQ(rec.Body(), c.body);
    if (c.key) {
      auto k = kept(*c.key);
      ASSERT_TRUE(k);
      // The proxy puts the session in with status 0, and it reads back as 200, not as the 201 the
      // platform sent. Offline it then looks like an ordinary read of the session's own path.
      EXPECT_EQ(k->Status, 200);
      EXPECT_EQ(k->ETag, "");
      EXPECT_EQ(text(k->Body), c.body);
    }
  }
  // The refused ids must not have been kept under a path made from them, nor the answer under the
  // path it was posted to.
  EXPECT_EQ(kept("/api/v1/quenlo/sessions/0"), std::nullopt);
  EXPECT_EQ(kept("/api/v1/quenlo/sessions/13"), std::nullopt);
  EXPECT_EQ(kept("/api/v1/quenlo/sessions"), std::nullopt);
}

TEST_F(ForwardTest, ANewTokenIsKeptOnlyForSomebodySignedIn) {
  platform.SendNewTokens(true);
  script("GET", "/api/v1/things", Reply::JSON(200, "{}"));
  serve("GET", "/api/v1/things");
  // The header replaces the access token only; the refresh token of the pair stays as it was.
  EXPECT_NE(tokens->Access(), pair.access);
  EXPECT_TRUE(platform.Valid(tokens->Access()));
  EXPECT_EQ(tokens->RefreshToken(), pair.refresh);

  ASSERT_TRUE(tokens->Clear());
  // The last argument lets the platform answer a request that has no valid token. Without it this
  // one would meet a 401 and never carry the new token back.
  platform.Script(
      "GET", "/api/v1/open",
      [](const Call&) {
        Reply r = Reply::JSON(200, "{}");
        r.header.Set("X-New-Token", "access-for-nobody");
        return r;
      },
      true);
  serve("GET", "/api/v1/open");
  EXPECT_EQ(tokens->Access(), "");
  // Checked in the keychain as well as in memory: a token stored for nobody would turn into a
  // sign-in at the next start.
  EXPECT_EQ(backend->Stored(keychain::Target(kService, "signin")), std::nullopt);
}

// ---- Large and streamed answers

TEST_F(ForwardTest, StreamsWhatIsTooLargeToHold) {
  // 13 MiB has to stay above kMaxHeldAnswer, or both cases would take the ordinary road and be
  // held and kept.
  const std::string big(13u << 20, 'b');
  struct Case {
    std::string name;
    bool declared;
  };
  // The two cases take different branches. With a declared length the answer is streamed from its
  // first byte. Without one, kMaxHeldAnswer + 1 bytes are read first, found to be too many,
  // written out, and the rest streamed after them, so the seam between the two must lose or repeat
  // nothing.
  for (const Case& c : {Case{"declared", true}, Case{"not declared", false}}) {
    SCOPED_TRACE(c.name);
    Reply reply = Reply::JSON(200, big);
    reply.chunked = !c.declared;
    reply.header.Set("ETag", "\"big\"");
    script("GET", "/api/v1/big", reply);
    FlushRecorder w;
    auto r = request("GET", "/api/v1/big");
    proxy.ServeHTTP(w, r);
    EXPECT_EQ(w.rec.Code(), 200);
    EXPECT_EQ(w.rec.Body().size(), big.size());
    // Compared as a truth value, so that a mismatch does not print both 13 MiB bodies.
    EXPECT_TRUE(w.rec.Body() == big);
    // Neither streaming branch sets a length, and the platform's own is not among the headers
    // passed back.
    EXPECT_FALSE(w.rec.ResultHeader().Has("Content-Length"));
    EXPECT_EQ(w.rec.ResultHeader().Get("ETag"), "\"big\"");
    EXPECT_FALSE(w.flushes.empty());
    // Both branches return before the step that keeps reads.
    EXPECT_EQ(kept("/api/v1/big"), std::nullopt);
  }
}

TEST_F(ForwardTest, AnEventStreamReachesThePageEventByEvent) {
  // The gate holds back each further piece until a flush lets it go. A road that waited for more
  // input before flushing would never get that input.
  auto step = std::make_shared<Gate>();
  Reply reply = Reply::Text(200, "text/event-stream", "");
  reply.chunked = true;
  reply.pieces = {"data: {\"n\":1}\n\n", "data: {\"n\":2}\n\n", "event: end\ndata: {}\n\n"};
  reply.step = step;
  script("GET", "/api/v1/events", reply);
  FlushRecorder w;
  // The platform sends an event only once the one before it was flushed.
  w.onFlush = [&] { step->Let(); };
  auto r = request("GET", "/api/v1/events", "", {{"Last-Event-ID", "7"}});
  proxy.ServeHTTP(w, r);
  EXPECT_EQ(w.rec.Body(), reply.pieces[0] + reply.pieces[1] + reply.pieces[2]);
  // Each flush notes how much had been written by then. The pieces are 15, 15 and 21 bytes long,
  // so the flushes must fall at 15, 30 and 51: one for each event, not one for each line.
  const std::vector<std::size_t> each{
      reply.pieces[0].size(), reply.pieces[0].size() + reply.pieces[1].size(), w.rec.Body().size()};
  EXPECT_EQ(w.flushes, each);
  EXPECT_EQ(w.rec.ResultHeader().Get("Content-Type"), "text/event-stream");
  EXPECT_FALSE(w.rec.ResultHeader().Has("Content-Length"));
  EXPECT_EQ(platform.CallsOf("/api/v1/events")[0].header.Get("Last-Event-ID"), "7");
  EXPECT_EQ(kept("/api/v1/events"), std::nullopt);
}

TEST_F(ForwardTest, ABodyCutShortTakesTheLineDown) {
  Reply cut = Reply::JSON(200, R"({"a":)");
  // Five bytes come where 100 were announced, so reading the body fails. Nothing has been written
  // to the page at that point, which is why the offline answer can still take the place of the 200
  // that was received.
  cut.declared = 100;
  script("GET", "/api/v1/things", cut);
  auto rec = serve("GET", "/api/v1/things");
  EXPECT_TRUE(isOffline(rec)) << rec.Code() << rec.Body();
  EXPECT_FALSE(online->Is());
  EXPECT_EQ(kept("/api/v1/things"), std::nullopt);
}

// The counterpart of the test above: the body also breaks off, but because the one who asked has
// gone. That says nothing of the line, so the line must stay up.
TEST_F(ForwardTest, ABodyThatBreaksOffAfterItsRequestEndedWritesNothing) {
  auto step = std::make_shared<Gate>();
  Reply slow = Reply::JSON(200, R"({"a":)");
  slow.pieces = {"1}"};
  slow.step = step;
  script("GET", "/api/v1/things", slow);
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto r = request("GET", "/api/v1/things");
  r.ctx = ctx;
  http::Recorder rec;
  // ServeHTTP blocks on the held body, so it runs on a thread of its own while the test cancels
  // the request.
  std::thread t([&] { proxy.ServeHTTP(rec, r); });
  ASSERT_TRUE(step->AwaitWaiting(1));  // the first piece is out, the rest held back
  cancel();
  // Joined before the gate opens: the cancelling alone must end the request. Opening first could
  // let the body complete and hide a request that ignores its context.
  t.join();
  step->Open();
  EXPECT_FALSE(rec.WroteHeader());
  EXPECT_EQ(rec.Body(), "");
  EXPECT_TRUE(online->Is());
}

// ---- Offline

TEST_F(ForwardTest, UnreachableGoesOfflineAndTakesTheLineDown) {
  // The connection is closed without an answer, so the send itself fails, unlike an error status,
  // which is an answer and leaves the line up.
  platform.Script("GET", "/api/v1/things", [](const Call&) {
    Reply r;
    r.closeUnanswered = true;
    return r;
  });
  auto rec = serve("GET", "/api/v1/things");
  EXPECT_TRUE(isOffline(rec)) << rec.Body();
  EXPECT_FALSE(online->Is());

  // While the line is down nothing is sent at all.
  platform.ClearLog();
  rec = serve("GET", "/api/v1/things");
  EXPECT_TRUE(isOffline(rec));
  // With the line down, forward goes straight to the offline answer, so the platform's log,
  // emptied just before, stays empty.
  EXPECT_TRUE(platform.Calls().empty());
}

TEST_F(ForwardTest, ACancelledRequestWritesNothingAndLeavesTheLine) {
  // Held before any answer, so the cancelling meets the send and not the reading of a body.
  auto gate = platform.Hold("/api/v1/things");
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto r = request("GET", "/api/v1/things");
  r.ctx = ctx;
  http::Recorder rec;
  std::thread t([&] { proxy.ServeHTTP(rec, r); });
  ASSERT_TRUE(gate->AwaitWaiting(1));
  cancel();
  t.join();
  gate->Open();
  EXPECT_FALSE(rec.WroteHeader());
  // The send did fail, but a finished context is looked at before the failure is counted against
  // the line.
  EXPECT_TRUE(online->Is());
}

TEST_F(ForwardTest, AnInProcessCallWithoutABaseSendsNothing) {
  setBase("");
  auto r = ProxyPeer::call(proxy, Context::Background(), "GET", "/api/v1/packs/1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Choose your school first.");
  // The missing address is met before any send. A send without one would fail and take the line
  // down for everybody.
  EXPECT_TRUE(online->Is());
  EXPECT_TRUE(platform.Calls().empty());
}

// ---- Whose what is kept is

store::Cached personsPage(std::string_view body) {
  // Nobodys is left at its default, which the test below reads back as false, so the page counts
  // as a person's.
  return store::Cached{.Status = 200,
                       .ContentType = "application/json",
                       .ETag = "",
                       .Body = store::Bytes(body.begin(), body.end()),
                       .At = 0};
}

// A page read with nobody signed in is nobody's: kept for any request to be
// shown, it is no person's things, and it never takes the place of what a
// person kept, which nobody is not shown.
TEST_F(ForwardTest, WhatIsReadWithNobodySignedInIsNobodys) {
  const Context bg = Context::Background();
  // The platform answers these whoever asks.
  for (auto [method, path, reply] :
       {std::tuple{"GET", "/api/v1/site", Reply::JSON(200, R"({"site":1})")},
        std::tuple{"GET", "/api/v1/me", Reply::Problem(404, "Nobody is signed in.")},
        std::tuple{"POST", "/api/v1/quenlo/sessions", Reply::JSON(201, R"({"id":21})")}}) {
    platform.Script(
        method, path, [reply](const Call&) { return reply; }, true);
  }
  ASSERT_TRUE(db->PutCache(bg, "/api/v1/me", personsPage(R"({"name":"Ada"})")));
  // Clearing the tokens does not empty the store, so Ada's page stays behind with nobody signed
  // in.
  ASSERT_TRUE(tokens->Clear());

  EXPECT_EQ(serve("GET", "/api/v1/site").Code(), 200);
  auto site = kept("/api/v1/site");
  ASSERT_TRUE(site);
  EXPECT_TRUE(site->Nobodys);
  // A session is a person's: made with nobody signed in, it is not kept.
  EXPECT_EQ(serve("POST", "/api/v1/quenlo/sessions", R"({"pack":1})", kJSON).Code(), 201);
  EXPECT_EQ(kept("/api/v1/quenlo/sessions/21"), std::nullopt);
  // What nobody reads of a person's page leaves the person's page as it was.
  EXPECT_EQ(serve("GET", "/api/v1/me").Code(), 404);
  auto me = kept("/api/v1/me");
  ASSERT_TRUE(me);
  // A 404 is a status that is kept, so without a rule about whose page it is this answer would
  // have replaced Ada's.
  EXPECT_EQ(text(me->Body), R"({"name":"Ada"})");
  EXPECT_FALSE(me->Nobodys);
  // Removed directly in the database, so that only the page read by nobody is left when the store
  // is asked whether it holds a person's things.
  ASSERT_TRUE(db->Database().Exec(bg, "DELETE FROM cache WHERE key = '/api/v1/me'"));
  auto holds = db->HoldsAnything(bg);
  ASSERT_TRUE(holds);
  EXPECT_FALSE(*holds) << "nobody's page counts as a person's things";

  // Offline, nobody is shown nobody's page, and not a person's.
  ASSERT_TRUE(db->PutCache(bg, "/api/v1/me", personsPage(R"({"name":"Ada"})")));
  online->Set(false);
  auto offlineSite = serve("GET", "/api/v1/site");
  EXPECT_EQ(offlineSite.Code(), 200);
  EXPECT_EQ(offlineSite.Body(), R"({"site":1})");
  // This header marks an answer that came from what was kept, so the 200 was not fetched from the
  // platform.
  EXPECT_FALSE(offlineSite.ResultHeader().Get("X-Velkora-Kept").empty());
  EXPECT_TRUE(isOffline(serve("GET", "/api/v1/me")));

  // Signed in, the person is shown both, and what the person reads is the person's.
  signIn();
  // The line is still down here, so both answers come from the store.
  EXPECT_EQ(serve("GET", "/api/v1/me").Body(), R"({"name":"Ada"})");
  EXPECT_EQ(serve("GET", "/api/v1/site").Body(), R"({"site":1})");
  online->Set(true);
  EXPECT_EQ(serve("GET", "/api/v1/site").Code(), 200);
  site = kept("/api/v1/site");
  ASSERT_TRUE(site);
  // Whose a page is follows its latest reader: read again with somebody signed in, nobody's page
  // becomes the person's and would be forgotten with the rest.
  EXPECT_FALSE(site->Nobodys);
}

// A start with nobody signed in forgets what a person left, and only that:
// pages read by nobody stay, the data key stays, and nothing is said of a
// person's things.
TEST_F(ForwardTest, AStartWithNobodySignedInForgetsOnlyWhatAPersonLeft) {
  const Context bg = Context::Background();
  constexpr std::string_view kLeft =
      "what a person kept was left here with nobody signed in; forgetting it";
  // Counts the log records that hold the sentence. The log runs on through both rounds, so each
  // round compares the count before and after its start instead of the total.
  const auto said = [&] {
    int n = 0;
    for (const auto& r : sink->Records()) n += r.find(kLeft) != std::string::npos;
    return n;
  };
  struct Case {
    std::string name;
    bool personLeft;
  };
  platform.Script(
      "GET", "/api/v1/site", [](const Call&) { return Reply::JSON(200, R"({"site":1})"); }, true);
  for (const Case& c :
       {Case{"pages read by nobody only", false}, Case{"a person's page left", true}}) {
    SCOPED_TRACE(c.name);
    // Signed out anew in each round, since the case under test is a start that finds nobody signed
    // in.
    ASSERT_TRUE(tokens->Clear());
    EXPECT_EQ(serve("GET", "/api/v1/site").Code(), 200);
    if (c.personLeft) {
      ASSERT_TRUE(db->PutCache(bg, "/api/v1/me", personsPage("{}")));
    }
    const auto keyBefore = backend->Stored(keychain::Target(kService, "datakey"));
    ASSERT_TRUE(keyBefore);
    const int before = said();

    // A second run begins over what this one left in the store and the keychain.
    auto next = startAgain();
    ASSERT_TRUE(next);
    EXPECT_EQ(said() - before, c.personLeft ? 1 : 0);
    // Reads as: the key is unchanged exactly when no person's page was left. An unchanged key
    // shows that no wipe took place.
    EXPECT_EQ(backend->Stored(keychain::Target(kService, "datakey")) == keyBefore, !c.personLeft)
        << "the data key is renewed only by a wipe";
    auto site = next->db->Cache(bg, "/api/v1/site");
    ASSERT_TRUE(site) << site.error().Text();
    // The wipe is not selective. When a person's page has to go, the page read by nobody goes with
    // it; it stays only when there was nothing to wipe.
    EXPECT_EQ(site->has_value(), !c.personLeft);
    auto me = next->db->Cache(bg, "/api/v1/me");
    ASSERT_TRUE(me) << me.error().Text();
    EXPECT_FALSE(me->has_value());
    // The second run is stopped and its store closed before this run opens the same file again.
    next->proxy.Stop();
    ASSERT_TRUE(next->db->Close());
    // This run's store goes on with the key the next start left.
    ASSERT_TRUE(db->Close());
    // After a wipe the data key is another one, so the store is opened anew to read the key that
    // now stands in the keychain.
    auto opened = store::Store::Open(storePath(), store::SecretsFrom(keys, keychain::ErrNotFound));
    ASSERT_TRUE(opened) << opened.error().Text();
    db = std::move(*opened);
    // The proxy points at the store without owning it. Replacing `db` destroys the old store, so
    // the pointer has to be set again before the next request.
    proxy.Store = db.get();
  }
}

// On a disk that refuses writes, a sign-in over pages read by nobody is taken:
// there is nothing of a person to forget first.
class ForwardOnAFullDiskTest : public ProxyTest {
 protected:
  testsupport::SmallDisk disk{16u << 20};
  std::string filler;

  void SetUp() override {
    // Has to come before the base SetUp, which opens the store at this path. Without a mounted
    // disk the usual place is used and the test skips itself.
    if (disk.Mounted()) storeFile = disk.File("velkora.db");
    ProxyTest::SetUp();
  }
  void TearDown() override {
    if (!filler.empty()) ::unlink(filler.c_str());
  }
  // Fills the store's file system to its last byte.
  void fillDisk() {
    filler = disk.File("filler");
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(1u << 16, 'x');
    // Writes blocks of 65536 bytes until one does not fit whole, then halves the size down to a
    // single byte, so that no gap is left for a small write of the store. A partial write ends the
    // inner loop as well.
    for (std::size_t size = chunk.size(); size > 0; size /= 2) {
      while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    // Taken before close, which may change it. The last attempt is a single byte, which cannot be
    // written in part, so errno holds the reason why it failed.
    const int err = errno;
    ::close(fd);
    ASSERT_EQ(err, ENOSPC);
  }
};

TEST_F(ForwardOnAFullDiskTest, ASignInOverPagesReadByNobodyIsTaken) {
  if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs could be mounted here (needs root)";
  platform.Script(
      "GET", "/api/v1/site", [](const Call&) { return Reply::JSON(200, R"({"site":1})"); }, true);
  // This fixture does not sign in, so the page is read by nobody. It is read before the disk is
  // filled, because keeping it needs room.
  EXPECT_EQ(serve("GET", "/api/v1/site").Code(), 200);
  ASSERT_TRUE(kept("/api/v1/site"));
  fillDisk();
  // A fatal assertion inside fillDisk only returns from fillDisk, so the test has to look for it
  // and stop here itself.
  if (HasFatalFailure()) return;

  auto rec = serve("POST", "/api/v1/auth/signin/start", R"({"email":"a@example.org"})", kJSON);
  EXPECT_EQ(rec.Code(), 200) << rec.Body();
  EXPECT_EQ(rec.Body().find(kStorageRefusesText), std::string::npos) << rec.Body();
  EXPECT_TRUE(tokens->SignedIn());
  // A wipe tried on the full disk could not finish and would be left owed; none may have been
  // started.
  EXPECT_FALSE(db->WipeOwed());
  // The page read by nobody is still there for the person.
  online->Set(false);
  EXPECT_EQ(serve("GET", "/api/v1/site").Body(), R"({"site":1})");
}

// ---- Renewal

class RenewalTest : public ForwardTest {
 protected:
  void SetUp() override {
    ForwardTest::SetUp();
    // The answer repeats the token it was asked with, so a body shows which send it belongs to.
    platform.Script("GET", "/api/v1/things", [](const Call& c) {
      return Reply::JSON(200, "{\"for\":\"" + c.Bearer() + "\"}");
    });
  }
  // The tokens in the order the requests came in, repeated sends included; a request without one
  // gives an empty string.
  std::vector<std::string> bearers(std::string_view path) {
    std::vector<std::string> out;
    for (const auto& c : platform.CallsOf(path)) out.push_back(c.Bearer());
    return out;
  }
};

TEST_F(RenewalTest, AnExpiredTokenIsRenewedOnceAndSentAgain) {
  platform.Expire(pair.access);
  auto rec = serve("GET", "/api/v1/things");
  EXPECT_EQ(rec.Code(), 200);
  const std::string renewed = tokens->Access();
  EXPECT_NE(renewed, pair.access);
  EXPECT_EQ(rec.Body(), "{\"for\":\"" + renewed + "\"}");
  // The same request goes out twice, first with the old token, which meets the 401, then with the
  // renewed one. The page sees only the second answer.
  EXPECT_EQ(bearers("/api/v1/things"), (std::vector<std::string>{pair.access, renewed}));
  EXPECT_EQ(platform.Count("/api/v1/auth/refresh"), 1u);
  EXPECT_TRUE(online->Is());
}

TEST_F(RenewalTest, ARefusedRenewalWipesAndFailsAsThe401) {
  // Something of the person's in the store, there to show below that the refused renewal wiped it.
  store::Cached old{
      .Status = 200, .ContentType = "application/json", .ETag = "", .Body = {'1'}, .At = 0};
  ASSERT_TRUE(db->PutCache(Context::Background(), "/api/v1/packs/1", old));
  platform.Expire(pair.access);
  platform.RefuseRefresh(true);
  auto rec = serve("GET", "/api/v1/things");
  EXPECT_EQ(rec.Code(), 401);
  EXPECT_NE(rec.Body().find("Signed out. Sign in again."), std::string::npos) << rec.Body();
  EXPECT_EQ(bearers("/api/v1/things"), std::vector<std::string>{pair.access})
      << "the ended sign-in's request is not sent again";
  EXPECT_FALSE(tokens->SignedIn());
  EXPECT_EQ(tokens->Access(), "");
  EXPECT_EQ(kept("/api/v1/packs/1"), std::nullopt);
  // A refusal is an answer: the platform was reached, so the line stays up although the request
  // failed.
  EXPECT_TRUE(online->Is());
}

TEST_F(RenewalTest, ASignInThatChangedMeanwhileIsNotSentAgainUnderTheNewOne) {
  platform.Expire(pair.access);
  auto gate = platform.Hold("/api/v1/auth/refresh");
  http::Recorder rec;
  std::thread t([&] {
    auto r = request("GET", "/api/v1/things");
    proxy.ServeHTTP(rec, r);
  });
  // The renewal must be on its way before the sign-in is changed. Changed earlier, the request
  // would simply go with the new token and nothing would be tested.
  ASSERT_TRUE(gate->AwaitWaiting(1));
  const auto other = platform.SignIn();
  ASSERT_TRUE(tokens->Set(other.access, other.refresh));
  gate->Open();
  t.join();
  EXPECT_EQ(rec.Code(), 401) << "it fails as the 401 it met";
  EXPECT_EQ(bearers("/api/v1/things"), std::vector<std::string>{pair.access});
  // The renewal was answered after the change. Its pair belongs to the earlier sign-in and must
  // not overwrite the new one.
  EXPECT_EQ(tokens->RefreshToken(), other.refresh) << "the dropped renewal kept nothing";
  EXPECT_EQ(tokens->Access(), other.access);
  EXPECT_TRUE(online->Is());
}

TEST_F(RenewalTest, ARenewalThatCannotReachThePlatformGoesOffline) {
  platform.Expire(pair.access);
  platform.Script("POST", "/api/v1/auth/refresh", [](const Call&) {
    Reply r;
    r.closeUnanswered = true;
    return r;
  });
  auto rec = serve("GET", "/api/v1/things");
  EXPECT_TRUE(isOffline(rec)) << rec.Body();
  EXPECT_FALSE(online->Is());
  EXPECT_EQ(platform.Count("/api/v1/things"), 1u);
  // An unreachable platform has refused nothing, so the person stays signed in and the refresh
  // token can be tried again later.
  EXPECT_EQ(tokens->RefreshToken(), pair.refresh);
}

TEST_F(RenewalTest, APairThatCannotBeSavedIsUsedAndTheLineStaysUp) {
  platform.Expire(pair.access);
  ASSERT_EQ(tokens->Access(), pair.access);  // read before the keychain fails
  // From here on no renewed pair can be stored. The renewal then returns both an error and a
  // token, and the token is used for this run while the error is only logged.
  backend->FailAll(Error("the keyring is locked"));
  auto rec = serve("GET", "/api/v1/things");
  EXPECT_EQ(rec.Code(), 200);
  const auto sent = bearers("/api/v1/things");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1], pair.access);
  EXPECT_TRUE(platform.Valid(sent[1]));
  EXPECT_TRUE(online->Is());
  EXPECT_TRUE(sink->Has("keeping the sign-in"));
  EXPECT_TRUE(sink->Has("the keyring is locked"));
}

TEST_F(RenewalTest, NoRenewalForASignInPathOrWithoutAToken) {
  // Somebody is signed in here, so there is a token that could be renewed. It is the path that
  // forbids it: this 401 speaks of the password and has to reach the page as it is.
  platform.Script("POST", "/api/v1/auth/signin/start",
                  [](const Call&) { return Reply::Problem(401, "Wrong password."); });
  auto rec = serve("POST", "/api/v1/auth/signin/start", R"({"email":"a"})", kJSON);
  EXPECT_EQ(rec.Code(), 401);
  EXPECT_NE(rec.Body().find("Wrong password."), std::string::npos);

  ASSERT_TRUE(tokens->Clear());
  rec = serve("GET", "/api/v1/things");
  EXPECT_EQ(rec.Code(), 401);
  // The request still goes out once, without a token; the platform's 401 is then final, as there
  // is nothing to renew.
  EXPECT_EQ(bearers("/api/v1/things"), std::vector<std::string>{""}) << "signed out sends no token";
  EXPECT_EQ(platform.Count("/api/v1/auth/refresh"), 0u);
}

TEST_F(RenewalTest, A401ThatSurvivesTheRenewalIsTheAnswer) {
  // Takes the place of the script from SetUp and answers 401 even to a valid token. The second
  // answer is returned whatever its status, which keeps renewing from going round in circles.
  platform.Script("GET", "/api/v1/things",
                  [](const Call&) { return Reply::Problem(401, "Not for you."); });
  auto rec = serve("GET", "/api/v1/things");
  EXPECT_EQ(rec.Code(), 401);
  EXPECT_EQ(platform.Count("/api/v1/things"), 2u) << "never a third send";
  EXPECT_EQ(platform.Count("/api/v1/auth/refresh"), 1u);
}

TEST_F(RenewalTest, SixteenRequestsShareOneRenewal) {
  platform.Expire(pair.access);
  auto gate = platform.Hold("/api/v1/auth/refresh");
  constexpr int kRequests = 16;
  // Sized before the threads start, because each thread writes into its own element and the vector
  // must not move them.
  std::vector<http::Recorder> recs(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      auto r = request("GET", "/api/v1/things");
      proxy.ServeHTTP(recs[i], r);
    });
  }
  ASSERT_TRUE(gate->AwaitWaiting(1));
  // All sixteen must be waiting before the gate opens. One that came later would find the renewed
  // token and pass without having shared the renewal.
  ASSERT_TRUE(auth::TokensPeer::AwaitWaiters(*tokens, kRequests));

  // One more that gives up while it waits: nothing is written for it.
  auto [ctx, cancel] = Context::Background().WithCancel();
  http::Recorder quitter;
  std::thread q([&, c = ctx] {
    auto r = request("GET", "/api/v1/things");
    r.ctx = c;
    proxy.ServeHTTP(quitter, r);
  });
  ASSERT_TRUE(auth::TokensPeer::AwaitWaiters(*tokens, kRequests + 1));
  cancel();
  q.join();
  // Giving up ends only this one's wait: the renewal goes on for the sixteen, which all get their
  // answers below.
  EXPECT_FALSE(quitter.WroteHeader());
  EXPECT_EQ(quitter.Body(), "");

  gate->Open();
  for (auto& t : threads) t.join();
  EXPECT_EQ(platform.Count("/api/v1/auth/refresh"), 1u);
  const std::string renewed = tokens->Access();
  ASSERT_TRUE(platform.Valid(renewed));
  for (const auto& rec : recs) {
    EXPECT_EQ(rec.Code(), 200);
    // Each was sent again with the one token that the shared renewal brought.
    EXPECT_EQ(rec.Body(), "{\"for\":\"" + renewed + "\"}");
  }
  EXPECT_TRUE(online->Is());
}

}  // namespace
}  // namespace velkora::proxy
