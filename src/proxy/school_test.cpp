// The school choice: the typed address, the API base, and the four local
// routes against the loopback platform playing both the finder and a school
// (one server, both names resolved to it, told apart by host).
#include "proxy/school.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <thread>

#include "json/json.h"
#include "keychain/backend.h"
#include "outbox/outbox.h"
#include "proxy/local.h"
#include "proxy/proxy_testing.h"
#include "support/failing_vfs.h"
#include "support/file_keychain.h"
#include "support/platform_school.h"

namespace velkora::proxy {
namespace {

using testing::ProxyTest;
using testsupport::Call;
using testsupport::Reply;

// Dereferenced without a check, so the text must stay a valid URI. The host's first label is
// dropped to get the parent that schools live under: `schools.velkora.example` gives
// `velkora.example`, and a typed `kings` becomes `kings.velkora.example`.
const http::URI kFinder = *http::ParseURI("https://schools.velkora.example");

// The example address in this sentence is built from the finder's parent, so the constant fits
// kFinder alone. Tests with another finder spell out their own text, ending in `kings.localhost`
// or `kings.velkora.test`.
constexpr std::string_view kNotSchool =
    "That isn't a school's velkora address. It looks like kings.velkora.example.";
// This text carries no host, so it holds under any finder and is also expected from the route
// tests, whose finder is under `velkora.test`.
constexpr std::string_view kOwn = "That is velkora's own address, not a school's.";

// Spaces, case, scheme, port, path, query and fragment are all dropped before the host is judged.
// What is left must be one label, bare or directly under the finder's parent, made of letters,
// digits and inner hyphens. Reserved labels get their own text, whether typed bare or as a full
// address.
TEST(SchoolAddress, Table) {
  // DNS allows 63 bytes in a label, so these two stand on either side of the limit: the first is
  // accepted, the second refused.
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  struct Case {
    std::string typed;
    std::string host;  // "" when refused
    std::string_view error;
  } cases[] = {
      {"  KINGS \t", "kings.velkora.example", ""},
      {"kings.velkora.example", "kings.velkora.example", ""},
      {"https://kings.velkora.example", "kings.velkora.example", ""},
      {"http://Kings.Velkora.Example/", "kings.velkora.example", ""},
      {"https://kings.velkora.example/dashboard/x", "kings.velkora.example", ""},
      {"kings.velkora.example?x=1", "kings.velkora.example", ""},
      {"kings.velkora.example#top", "kings.velkora.example", ""},
      {"kings.velkora.example:8443", "kings.velkora.example", ""},
      {"st-marys-2", "st-marys-2.velkora.example", ""},
      {label63, label63 + ".velkora.example", ""},
      {"kings.other.example", "", kNotSchool},
      {"a.kings.velkora.example", "", kNotSchool},
      {"-kings", "", kNotSchool},
      {"kings-", "", kNotSchool},
      {label64, "", kNotSchool},
      {"", "", kNotSchool},
      {"   ", "", kNotSchool},
      {"kin_gs", "", kNotSchool},
      {"velkora.example", "", kNotSchool},
      {"id", "", kOwn},
      {"sso", "", kOwn},
      {"www", "", kOwn},
      {"api", "", kOwn},
      {"app", "", kOwn},
      {"auth", "", kOwn},
      {"schools", "", kOwn},
      {"https://www.velkora.example/", "", kOwn},
      {"schools.velkora.example", "", kOwn},
  };
  for (const auto& c : cases) {
    auto got = schoolAddress(kFinder, c.typed);
    // An empty host marks a row that must be refused. The dereference in the failure message is
    // evaluated when the assertion fails, which is exactly when there is a value to print.
    if (c.host.empty()) {
      ASSERT_FALSE(got) << c.typed << " gave " << *got;
      EXPECT_EQ(got.error().Text(), c.error) << c.typed;
    } else {
      ASSERT_TRUE(got) << c.typed << ": " << got.error().Text();
      EXPECT_EQ(*got, c.host) << c.typed;
    }
  }
}

// With no dot in the finder's host there is no label to drop, so the whole host serves as the
// parent and `kings` becomes `kings.localhost`. The finder's port takes no part in the address.
TEST(SchoolAddress, FinderWithoutDotIsItsOwnParent) {
  auto finder = *http::ParseURI("http://localhost:8080");
  auto got = schoolAddress(finder, "kings");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "kings.localhost");
  // A typed text with a dot is read as a full host, not as a label to extend, and `kings.example`
  // does not lie under `localhost`.
  auto other = schoolAddress(finder, "kings.example");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(),
            "That isn't a school's velkora address. It looks like kings.localhost.");
}

TEST(SchoolBase, PortOnlyWhenTheFinderNamesOne) {
  EXPECT_EQ(SchoolBase(kFinder, "kings.velkora.example"), "https://kings.velkora.example");
  EXPECT_EQ(
      SchoolBase(*http::ParseURI("http://schools.velkora.test:4567/x/"), "kings.velkora.test"),
      "http://kings.velkora.test:4567");
}

// Escaping works on bytes, so `é` becomes the two UTF-8 escapes `%C3%A9`, and a space becomes
// `%20`, not `+`. Reading takes both forms of space, returns the first of repeated keys and leaves
// a malformed escape as it was typed. A missing key and a key without a value both read as empty.
TEST(SchoolQuery, EscapeAndRead) {
  EXPECT_EQ(queryEscape("st marys&x=1/é"), "st%20marys%26x%3D1%2F%C3%A9");
  EXPECT_EQ(queryEscape("a-b_c.d~"), "a-b_c.d~");
  EXPECT_EQ(queryValue("a=1&q=st+marys%20x&q=2", "q"), "st marys x");
  EXPECT_EQ(queryValue("a=1", "q"), "");
  EXPECT_EQ(queryValue("", "q"), "");
  EXPECT_EQ(queryValue("q", "q"), "");
  EXPECT_EQ(queryValue("q=%zz", "q"), "%zz");
}

// ProxyTest supplies the platform, store, tokens and proxy. This fixture swaps in a client that
// resolves the school names and adds the outbox and the local routes.
class SchoolTest : public ProxyTest {
 protected:
  // The proxy is handed a bare pointer to this outbox, so the box has to stay alive for as long as
  // requests are served.
  std::unique_ptr<outbox::Outbox> box;
  http::URI finder;
  const Context ctx = Context::Background();
  std::string finderHost = "schools.velkora.test";
  std::string kingsHost = "kings.velkora.test";

  // The base set-up comes first because the platform's port, the store and the tokens are all used
  // below.
  void SetUp() override {
    ProxyTest::SetUp();
    const std::string port = std::to_string(platform.Port());
    http::ClientOptions options;
    // Each entry has the form host:port:address and so holds for this port alone. A school name
    // without an entry here would go to real name resolution and fail.
    options.resolve = {finderHost + ":" + port + ":127.0.0.1",
                       kingsHost + ":" + port + ":127.0.0.1",
                       "queens.velkora.test:" + port + ":127.0.0.1"};
    // The proxy and the tokens share one client, so look-ups, renewals and sign-outs resolve the
    // names in the same way.
    client = std::make_shared<http::Client>(options);
    proxy.Client = client;
    tokens->Client = client;
    // This outbox's sender answers 200 without any network call, so a flushed item leaves the
    // queue but does not show up among the platform's calls.
    box = std::make_unique<outbox::Outbox>(*db,
                                           [](const Context&, std::string_view, std::string_view,
                                              std::string_view) -> Result<outbox::Reply> {
                                             return outbox::Reply{200, "{}"};
                                           });
    proxy.Outbox = box.get();
    finder = *http::ParseURI("http://" + finderHost + ":" + port);
    Hooks hooks;
    hooks.Variant = "drassin";
    hooks.Version = "1.0.0";
    hooks.Durable = [] { return true; };
    hooks.SchoolFinder = finder;
    auto local = proxy.LocalHandler(hooks);
    ASSERT_TRUE(local) << local.error().Text();
    proxy.Local = *local;
    // The school lookup, answered by host.
    platform.Script(
        "GET", "/api/v1/school",
        [this](const Call& c) {
          // The Host header carries the port as well, as in `kings.velkora.test:4567`, so the name
          // is matched as a prefix.
          const std::string host = c.header.Get("Host");
          if (host.starts_with(kingsHost)) {
            // Kings has both a name and a display name, and they differ, so a test can tell which
            // of the two was stored.
            return Reply::JSON(200, R"({"name":"Kings College","slug":"kings",)"
                                    R"("branding":{"display_name":"Kings"},"timezone":""})");
          }
          if (host.starts_with("queens.")) {
            // Queens has an empty branding object, which forces the fall back to the plain name.
            return Reply::JSON(200, R"({"name":"Queens","slug":"queens","branding":{}})");
          }
          return Reply::Problem(404, "no such school");
        },
        true);
  }

  // Sends the JSON content type with every request, reads included, so that the tests differ in
  // method, target and body alone.
  http::Recorder ask(std::string_view method, std::string_view target, std::string body = "") {
    return serve(method, target, std::move(body), {{"Content-Type", "application/json"}});
  }

  // Returns the stored text as it is, without parsing, so a test can check the exact bytes
  // written. A setting that was not yet written reads as an empty string.
  std::string setting() { return *db->Setting(ctx, "school"); }
};

// Having no school is an ordinary answer: 200 with a JSON `null`, not a 404.
TEST_F(SchoolTest, NoSchoolAtFirst) {
  EXPECT_FALSE(proxy.SchoolOf(ctx));
  auto rec = ask("GET", "/_desktop/school");
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.Body(), "null\n");
}

// The values are written straight to the store, past the routes, and read back through one proxy.
// A proxy that cached its school would fail on the last row. Broken JSON, a value that is not an
// object, and an empty or missing address all count as no school.
TEST_F(SchoolTest, SchoolOfReadsTheSettingAfresh) {
  struct Case {
    std::string value;
    bool some;
  } cases[] = {
      {"", false},
      {"{", false},
      {"[]", false},
      {R"({"address":"","name":"X","slug":"x"})", false},
      {R"({"name":"X","slug":"x"})", false},
      {R"({"address":"kings.velkora.test","name":"Kings","slug":"kings"})", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db->SetSetting(ctx, "school", c.value));
    auto s = proxy.SchoolOf(ctx);
    EXPECT_EQ(s.has_value(), c.some) << c.value;
    if (s) {
      EXPECT_EQ(s->Address, "kings.velkora.test");
      EXPECT_EQ(s->Name, "Kings");
      EXPECT_EQ(s->Slug, "kings");
    }
  }
}

// The first choice stores the display name `Kings` rather than `Kings College`; the second, with
// empty branding, stores the name `Queens`.
TEST_F(SchoolTest, ChoosingByDisplayNameOrName) {
  auto rec = ask("POST", "/_desktop/school", R"({"address":" KINGS "})");
  ASSERT_EQ(rec.Code(), 200) << rec.Body();
  EXPECT_EQ(rec.Body(), R"({"address":"kings.velkora.test","name":"Kings","slug":"kings"})"
                        "\n");
  // The stored text is the answer without its closing newline.
  EXPECT_EQ(setting(), R"({"address":"kings.velkora.test","name":"Kings","slug":"kings"})");
  auto lookups = platform.CallsOf("/api/v1/school");
  // One choice costs one look-up, sent to the school's own host and without a token.
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].header.Get("Accept"), "application/json");
  EXPECT_EQ(lookups[0].header.Get("Authorization"), "");
  EXPECT_TRUE(lookups[0].header.Get("Host").starts_with(kingsHost));

  // Nobody is signed in here, so changing from one school to another needs no sign-out and goes
  // straight through. The path in the typed address is dropped.
  rec = ask("POST", "/_desktop/school", R"({"address":"https://queens.velkora.test/x"})");
  ASSERT_EQ(rec.Code(), 200) << rec.Body();
  EXPECT_EQ(proxy.SchoolOf(ctx)->Name, "Queens");
  rec = ask("GET", "/_desktop/school");
  EXPECT_EQ(rec.Body(), R"({"address":"queens.velkora.test","name":"Queens","slug":"queens"})"
                        "\n");
}

// A body that yields no address gets 400, even when it is valid JSON such as a bare string. An
// address that can be read but is refused by the address rules gets 422 with the same texts as the
// table above.
TEST_F(SchoolTest, RefusedBeforeAnyLookup) {
  struct Case {
    std::string body;
    int status;
    std::string detail;
  } cases[] = {
      {"", 400, "No address."},
      {"not json", 400, "No address."},
      {R"("kings")", 400, "No address."},
      {R"({"address":"www"})", 422, std::string(kOwn)},
      {R"({"address":"kings.other.example"})", 422,
       "That isn't a school's velkora address. It looks like kings.velkora.test."},
  };
  for (const auto& c : cases) {
    auto rec = ask("POST", "/_desktop/school", c.body);
    EXPECT_EQ(rec.Code(), c.status) << c.body;
    auto v = json::Parse(rec.Body());
    ASSERT_TRUE(v) << rec.Body();
    EXPECT_EQ((*v)["detail"], c.detail) << c.body;
  }
  // No call at all reached the platform, so the refusal came before the network, and the setting
  // was left alone.
  EXPECT_EQ(platform.Calls().size(), 0u);
  EXPECT_EQ(setting(), "");
}

// A school is accepted on a 200 answer whose JSON object has a slug that is not empty. The 404 row
// carries a perfectly good body to show that the status alone is enough to refuse it. HTML under a
// 200 means that something other than the school answered, so it is reported as being offline.
TEST_F(SchoolTest, LookupAnswersThatAreNoSchool) {
  struct Case {
    Reply reply;
    int status;
    std::string detail;
    bool offline;
  } cases[] = {
      {Reply::JSON(200, R"({"name":"Kings","slug":""})"), 404, "There's no school at that address.",
       false},
      {Reply::JSON(200, R"({"name":"Kings"})"), 404, "There's no school at that address.", false},
      {Reply::JSON(200, "[1]"), 404, "There's no school at that address.", false},
      {Reply::JSON(200, "{"), 404, "There's no school at that address.", false},
      {Reply::JSON(404, R"({"name":"Kings","slug":"kings"})"), 404,
       "There's no school at that address.", false},
      {Reply::Text(200, "text/html", "<html>captive portal</html>"), 503,
       "You're offline. Connect to choose your school.", true},
  };
  // Set first, so that the check at the end of each round would notice a look-up that took the
  // line down.
  online->Set(true);
  for (const auto& c : cases) {
    // Scripting the route again takes the place of the fixture's answer by host. The reply is
    // captured by reference, which holds because the request is served within the same round.
    platform.Script(
        "GET", "/api/v1/school", [&](const Call&) { return c.reply; }, true);
    auto rec = ask("POST", "/_desktop/school", R"({"address":"kings"})");
    EXPECT_EQ(rec.Code(), c.status) << c.reply.body;
    auto v = json::Parse(rec.Body());
    ASSERT_TRUE(v) << rec.Body();
    EXPECT_EQ((*v)["detail"], c.detail) << c.reply.body;
    // A header that is absent reads as an empty string, so this also checks that the plain 404
    // answers do not carry the offline mark.
    EXPECT_EQ(rec.ResultHeader().Get("X-Velkora-Offline"), c.offline ? "1" : "");
    EXPECT_EQ(setting(), "");
    // No lookup touches the line.
    EXPECT_TRUE(online->Is());
  }
}

// With nothing listening, both routes that need the network answer 503, each with its own wording.
// The shared line state stays up, because a failed look-up says nothing about the API the rest of
// the app talks to.
TEST_F(SchoolTest, UnreachableSchoolIsOfflineAndLeavesTheLine) {
  online->Set(true);
  platform.Stop();
  auto rec = ask("POST", "/_desktop/school", R"({"address":"kings"})");
  EXPECT_EQ(rec.Code(), 503);
  EXPECT_EQ(rec.ResultHeader().Get("X-Velkora-Offline"), "1");
  EXPECT_NE(rec.Body().find("You're offline. Connect to choose your school."), std::string::npos);
  EXPECT_TRUE(online->Is());
  rec = ask("GET", "/_desktop/schools?q=x");
  EXPECT_EQ(rec.Code(), 503);
  EXPECT_NE(rec.Body().find("You're offline. Connect to find your school."), std::string::npos);
  EXPECT_TRUE(online->Is());
}

// The query is decoded and then encoded afresh: `st+marys%26x` is read as `st marys&x` and sent on
// as `st%20marys%26x`. The finder's status and body are passed through as they are, its 500
// included.
TEST_F(SchoolTest, SearchEscapesTheQueryAndPassesTheAnswer) {
  platform.Script(
      "GET", "/api/v1/directory/schools",
      [this](const Call& c) {
        // A search that went to a school's host instead of the finder's would get 421 and fail the
        // checks below.
        if (!c.header.Get("Host").starts_with(finderHost)) return Reply::Status(421);
        if (c.query == "q=st%20marys%26x") return Reply::JSON(200, R"([{"name":"St Marys"}])");
        if (c.query == "q=") return Reply::JSON(500, R"({"error":"down"})");
        return Reply::Status(400);
      },
      true);
  auto rec = ask("GET", "/_desktop/schools?q=st+marys%26x");
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.Body(), R"([{"name":"St Marys"}])");
  EXPECT_EQ(rec.ResultHeader().Get("Content-Type"), "application/json");
  // Without a `q` the search still goes out, with an empty value, so the finder decides what that
  // means.
  rec = ask("GET", "/_desktop/schools");
  EXPECT_EQ(rec.Code(), 500);
  EXPECT_EQ(rec.Body(), R"({"error":"down"})");
  auto calls = platform.CallsOf("/api/v1/directory/schools");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].target, "/api/v1/directory/schools?q=st%20marys%26x");
  EXPECT_EQ(calls[0].header.Get("Authorization"), "");
}

// The full answer is 1,048,680 bytes: 1,048,576 plus 100 of filler and 4 of brackets and quotes.
// The first 1,048,576 are passed on under the finder's 200, so the cut body is no longer complete
// JSON.
TEST_F(SchoolTest, SearchCutsALongAnswerAtOneMebibyte) {
  const std::string big = "[\"" + std::string((1u << 20) + 100, 'x') + "\"]";
  platform.Script(
      "GET", "/api/v1/directory/schools", [&](const Call&) { return Reply::JSON(200, big); }, true);
  auto rec = ask("GET", "/_desktop/schools?q=a");
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.Body(), big.substr(0, 1u << 20));
}

// Sameness is judged by address, not by name or slug. The name and slug are refreshed from the
// look-up, while the sign-in and the queued write are left as they were.
TEST_F(SchoolTest, ChoosingTheSameSchoolSignsNobodyOut) {
  signIn();
  ASSERT_TRUE(db->SetSetting(ctx, "school",
                             R"({"address":"kings.velkora.test","name":"Old","slug":"old"})"));
  ASSERT_TRUE(box->Put(ctx, "register", "PUT", "/api/v1/schools/arms/3/attendance",
                       R"({"date":"2026-12-15","marks":[]})", "register:3:2026-12-15", false));
  auto rec = ask("POST", "/_desktop/school", R"({"address":"kings"})");
  ASSERT_EQ(rec.Code(), 200);
  EXPECT_EQ(setting(), R"({"address":"kings.velkora.test","name":"Kings","slug":"kings"})");
  // A sign-out would show here as a call, and a flush or a wipe of the outbox would bring the
  // waiting count below from 1 to 0.
  EXPECT_EQ(platform.Count("/api/v1/auth/logout"), 0u);
  EXPECT_TRUE(tokens->SignedIn());
  EXPECT_EQ(box->Counts(ctx)->Waiting, 1);
}

// Forgetting writes an empty string to the setting, which SchoolOf reads as no school.
TEST_F(SchoolTest, ForgettingEmptiesTheSetting) {
  ASSERT_TRUE(db->SetSetting(ctx, "school",
                             R"({"address":"kings.velkora.test","name":"Kings","slug":"kings"})"));
  auto rec = ask("DELETE", "/_desktop/school");
  EXPECT_EQ(rec.Code(), 204);
  EXPECT_EQ(setting(), "");
  EXPECT_FALSE(proxy.SchoolOf(ctx));
}

// ---- Two schools and a learner of one of them: Kings, where A signed in in
// an earlier run, and Queens, a platform of its own that holds none of
// Kings' sign-ins. The API address is the chosen school's, read from the
// store at every use as the school edition's shell reads it. Whatever the
// steps, no token of A's reaches Queens, and A's sign-in ends only at Kings.

// A keyring whose reads of the sign-in fail while it is locked; every other
// call is answered.
class SignInLocked final : public keychain::Backend {
 public:
  // The inner keyring is shared, so each start can open its own keychain over the same stored
  // entries.
  explicit SignInLocked(std::shared_ptr<keychain::Backend> inner) : inner_(std::move(inner)) {}
  Result<std::string> Read(std::string_view service, std::string_view entry) override {
    // Just the sign-in entry is refused, so the other secrets, such as those the store is opened
    // with, can still be read. The error is not ErrNotFound: a keyring that gives no answer must
    // not pass for one that holds no sign-in.
    if (entry == "signin" && locked) return Fail(Error("the keyring is locked"));
    return inner_->Read(service, entry);
  }
  Result<void> Write(std::string_view service, std::string_view entry,
                     std::string_view value) override {
    return inner_->Write(service, entry, value);
  }
  Result<void> Remove(std::string_view service, std::string_view entry) override {
    return inner_->Remove(service, entry);
  }
  // Atomic because background work may read the keyring while the test thread unlocks it.
  std::atomic<bool> locked{false};

 private:
  std::shared_ptr<keychain::Backend> inner_;
};

// Declared ahead because the two types need each other: a road takes the fixture, and the fixture
// is parameterised by the road.
class SchoolRoads;
// One scenario to run against a fresh fixture. The name becomes part of the test's name, so it
// must be unique and made of letters, digits and underscores.
struct SchoolRoad {
  std::string name;
  std::function<void(SchoolRoads&)> run;
};

// The members are public, and two of the base's are made so again, because the roads are lambdas
// outside the class.
class SchoolRoads : public ProxyTest, public ::testing::WithParamInterface<SchoolRoad> {
 public:
  using ProxyTest::dir;
  using ProxyTest::platform;  // Kings
  // A separate server, so a token that arrives here shows that it was sent to the wrong school.
  testsupport::Platform queens;
  // Kings' own rows, read to see whether a waiting mark really arrived and not merely left the
  // queue.
  std::shared_ptr<testsupport::SchoolRows> rows;
  std::shared_ptr<testsupport::FileBackend> keyring;
  std::shared_ptr<SignInLocked> lock;
  const Context bg = Context::Background();
  const std::string kings = "kings.velkora.test";
  const std::string queensHost = "queens.velkora.test";
  const std::string thread = "/api/v1/school/messages/students/7";
  http::URI finder;
  std::shared_ptr<http::Client> schoolClient;
  testsupport::Platform::Pair a;
  // The start now running, or null between starts. Assigning a new start builds it before the old
  // one is destroyed, so the roads close the old one first.
  std::unique_ptr<testing::NextRun> run;

  void SetUp() override {
    // Before the store is opened: the store's file goes through it.
    testsupport::FailingVfs::Install();
    keyring = std::make_shared<testsupport::FileBackend>(dir.Path());
    lock = std::make_shared<SignInLocked>(keyring);
    // Every start opens the same service over the same lock and file, which is how a sign-in
    // survives from one start to the next.
    keys = keychain::Keychain::Open(std::string(kService), lock);
    ProxyTest::SetUp();
    rows = testsupport::AddSchool(platform);
    const std::string port = std::to_string(platform.Port());
    // Queens' name is entered twice: with Kings' port for the school look-up, and with its own
    // platform's port for the API.
    http::ClientOptions options;
    // The finder's and every school's name lead to Kings' platform, which
    // answers the school look-ups by host; Queens' API is its own platform.
    options.resolve = {"schools.velkora.test:" + port + ":127.0.0.1",
                       kings + ":" + port + ":127.0.0.1", queensHost + ":" + port + ":127.0.0.1",
                       queensHost + ":" + std::to_string(queens.Port()) + ":127.0.0.1"};
    schoolClient = std::make_shared<http::Client>(options);
    finder = *http::ParseURI("http://schools.velkora.test:" + port);
    platform.Script(
        "GET", "/api/v1/school",
        [this](const Call& c) {
          const std::string host = c.header.Get("Host");
          if (host.starts_with(kings)) {
            return Reply::JSON(200, R"({"name":"Kings College","slug":"kings"})");
          }
          if (host.starts_with(queensHost)) {
            return Reply::JSON(200, R"({"name":"Queens","slug":"queens"})");
          }
          return Reply::Problem(404, "no such school");
        },
        true);
    online->Set(true);
    // The earlier run: Kings is chosen, and A signs in there on the page.
    run = start();
    ASSERT_TRUE(run);
    // The school has to be chosen before the sign-in, since the API base is empty while there is
    // none.
    ASSERT_EQ(choose("kings").Code(), 200);
    auto in = run->serve("POST", "/api/v1/auth/signin/start", R"({"email":"a@example.org"})");
    ASSERT_EQ(in.Code(), 200) << in.Body();
    // Copied out now because this run is destroyed below, and the roads compare against these
    // values later.
    a.access = run->tokens->Access();
    a.refresh = run->tokens->RefreshToken();
    a.account = platform.AccountOf(a.access);
    // Later checks compare account numbers with this one, so an account of 0 here would make them
    // meaningless.
    ASSERT_NE(a.account, 0);
    ASSERT_EQ(run->serve("GET", thread).Code(), 200);
    registerOfAWaits();
    run->Close();
    run.reset();
  }
  void TearDown() override {
    // Disarmed first, since a road that stopped at a failed assertion may have left the store
    // refusing writes, which would carry over into closing the run and into later tests.
    testsupport::FailingVfs::Disarm();
    run.reset();
    ProxyTest::TearDown();
  }

  // The API address of a school's host: Queens' is its own platform's.
  std::string baseOf(const std::string& host) const {
    if (host == queensHost) {
      return SchoolBase(*http::ParseURI("http://f:" + std::to_string(queens.Port())), host);
    }
    return SchoolBase(finder, host);
  }

  // A start on this test's files, wired as the school edition's shell wires
  // it; `locked`: the keyring refuses the sign-in's reads until unlocked.
  std::unique_ptr<testing::NextRun> start(bool locked = false) {
    // Set before anything reads the keyring, so a locked start meets the refusal from its very
    // first read of the sign-in.
    lock->locked = locked;
    auto next = std::make_unique<testing::NextRun>();
    next->keys = keychain::Keychain::Open(std::string(kService), lock);
    auto opened =
        store::Store::Open(storePath(), store::SecretsFrom(next->keys, keychain::ErrNotFound));
    // A fatal assertion cannot be used in a function that returns a value, so failure is recorded
    // and null returned; the callers assert on the pointer.
    EXPECT_TRUE(opened) << opened.error().Text();
    if (!opened) return nullptr;
    next->db = std::move(*opened);
    // The callbacks below keep this bare pointer. It stays good because the run is held by a
    // unique_ptr, so moving the owner does not move the proxy.
    Proxy* p = &next->proxy;
    // Reads the school from the store at each call, so a change of school takes effect at once.
    // With no school the base is empty.
    auto baseFn = [this, p] {
      auto school = p->SchoolOf(Context::Background());
      return school ? baseOf(school->Address) : std::string();
    };
    next->tokens->Keys = next->keys;
    // The same entry name that SignInLocked refuses while locked; if the two differed, the locked
    // roads would test nothing.
    next->tokens->Account = "signin";
    next->tokens->Marks = marks();
    next->tokens->Client = schoolClient;
    // The tokens and the proxy share one source for the address, so they cannot disagree on which
    // school is in force.
    next->tokens->Base = baseFn;
    // Both hooks pass the address along with the pair, so a sign-in that is ended later can be
    // ended where it was made rather than at the school chosen by then.
    next->tokens->Orphaned = [p](const std::string& at, const auth::Held& pair) {
      p->KeepToEnd(at, pair);
    };
    next->tokens->Unkept = [p](const std::string& at, const auth::Held& pair) {
      p->KeepAtClose(at, pair);
    };
    next->proxy.Base = baseFn;
    next->proxy.Client = schoolClient;
    next->proxy.Tokens = next->tokens;
    next->proxy.Store = next->db.get();
    next->proxy.Online = online;
    next->proxy.Device = "velkora Drassin on Linux";
    next->proxy.Log = proxy.Log;
    Hooks hooks;
    hooks.Variant = "drassin";
    hooks.Version = "1.0.0";
    hooks.Durable = [] { return true; };
    hooks.SchoolFinder = finder;
    auto local = next->proxy.LocalHandler(hooks);
    EXPECT_TRUE(local) << local.error().Text();
    if (!local) return nullptr;
    next->proxy.Local = *local;
    // Unlike the fixture above, this outbox sends through the proxy, so a flushed mark really
    // reaches a platform under a token.
    next->box = std::make_unique<outbox::Outbox>(
        *next->db, [p](const Context& ctx, std::string_view m, std::string_view path,
                       std::string_view b) { return p->Send(ctx, m, path, b); });
    next->box->OnSent = [p](const outbox::Item& i, std::string_view r) { p->OnSent(i, r); };
    next->proxy.Outbox = next->box.get();
    // Comes last, because startup may use any of the parts wired above.
    next->proxy.Startup(bg, next->keys->Durable());
    return next;
  }

  http::Recorder choose(std::string_view school) {
    // The name is pasted into the JSON without escaping, so it must not contain quotes or
    // backslashes.
    return run->serve("POST", "/_desktop/school", R"({"address":")" + std::string(school) + "\"}");
  }
  std::string chosen() {
    auto s = run->proxy.SchoolOf(bg);
    return s ? s->Address : "";
  }
  // The keyring is unlocked, and the probe ticks.
  void unlock() {
    // The order matters: Settle must find the keyring open, and its background work must be over
    // before a road looks at the result.
    lock->locked = false;
    run->proxy.Settle(bg);
    ProxyPeer::awaitBackground(run->proxy);
  }
  // One of A's marks waits to be sent: written while the line was down.
  // In the earlier run, so that it waits at every start.
  void registerOfAWaits() {
    // With the line down the write is queued and answered 202. The line is put up again afterwards
    // so that later requests are sent.
    online->Set(false);
    auto put = run->serve("PUT", "/api/v1/schools/arms/9/attendance",
                          R"({"date":"2026-12-14","marks":[{"student_id":3,"status":"late"}]})");
    EXPECT_EQ(put.Code(), 202) << put.Body();
    online->Set(true);
  }
  // No token that Kings gave A reached Queens, on its own platform or under
  // its name at Kings'.
  void nothingOfAReachedQueens() {
    // Tokens are matched by the account Kings gave them to, not by their text, so a renewed token
    // of A's would be caught too.
    for (const std::string& token : testsupport::TokensReceived(queens)) {
      EXPECT_NE(platform.AccountOf(token), a.account) << "A's token reached Queens: " << token;
    }
    EXPECT_TRUE(testsupport::TokensReceived(platform, queensHost).empty());
  }
  // A is held at Kings, and A's reads and writes go there under A's token.
  void aStaysAtKings() {
    EXPECT_EQ(chosen(), kings);
    ASSERT_TRUE(run->tokens->SignedIn()) << "A lost the sign-in";
    // The account is compared and not the token itself, since a renewal may have replaced the pair
    // in between.
    EXPECT_EQ(platform.AccountOf(run->tokens->RefreshToken()), a.account);
    EXPECT_EQ(run->tokens->BaseOf(run->tokens->SignIn()), baseOf(kings));
    auto page = run->serve("GET", thread);
    EXPECT_EQ(page.Code(), 200) << page.Body();
    (void)run->box->FlushAll(bg);
    // The flush result above is ignored because the mark may already have gone out; what counts is
    // that student 3 is in Kings' register.
    EXPECT_NE(rows->Register(9, "2026-12-14").find(R"("student_id":3)"), std::string::npos)
        << "A's waiting mark never reached Kings";
    for (const Call& c : platform.CallsOf("/api/v1/schools/arms/9/attendance")) {
      if (c.method != "PUT") continue;
      EXPECT_EQ(platform.AccountOf(c.Bearer()), a.account);
    }
    EXPECT_TRUE(platform.Valid(run->tokens->Access())) << "A's sign-in was ended";
  }
  // A was ended at Kings: no token of A's is live there any more.
  void aEndedAtKings() {
    EXPECT_FALSE(run->tokens->SignedIn());
    // Checks the access token of the earlier run, then every live refresh token by account, since
    // a renewal could have left A a newer one.
    EXPECT_FALSE(platform.Valid(a.access)) << "A's sign-in lives on at Kings";
    for (const std::string& live : platform.LiveRefreshTokens()) {
      EXPECT_NE(platform.AccountOf(live), a.account) << "A's sign-in lives on at Kings";
    }
  }
};

// Runs when the tests are registered, before any fixture exists. The lambdas therefore copy what
// they need from the local table and get the fixture as an argument at run time.
std::vector<SchoolRoad> schoolRoads() {
  std::vector<SchoolRoad> out;
  // The keyring is locked at the start, so the page shows nobody signed in.
  struct change {
    std::string name;
    std::function<http::Recorder(SchoolRoads&)> ask;
  };
  // The two ways of leaving Kings. Each group of roads below but the last is made once for each of
  // them.
  const change changes[] = {
      {"AnotherSchool", [](SchoolRoads& t) { return t.choose("queens"); }},
      {"ForgettingTheSchool",
       [](SchoolRoads& t) { return t.run->serve("DELETE", "/_desktop/school"); }},
  };
  for (const change& c : changes) {
    out.push_back({c.name + "WhileTheKeychainHasNotAnswered", [ask = c.ask](SchoolRoads& t) {
                     t.run = t.start(true);
                     ASSERT_TRUE(t.run);
                     // The sign-in is neither found nor ruled out at this point. Changing school
                     // now could leave A signed in at Kings without anyone having ended it, so the
                     // change is refused with 503.
                     ASSERT_FALSE(t.run->tokens->Known());
                     auto changed = ask(t);
                     EXPECT_EQ(changed.Code(), 503) << changed.Body();
                     EXPECT_NE(changed.Body().find(kSchoolKeychainSilentText), std::string::npos)
                         << changed.Body();
                     EXPECT_EQ(t.chosen(), t.kings) << "the school changed";
                     // The keyring answers at the probe's tick.
                     t.unlock();
                     t.aStaysAtKings();
                     t.nothingOfAReachedQueens();
                   }});
  }
  // The keyring answers: A is signed out at Kings before the school changes.
  for (const change& c : changes) {
    out.push_back({c.name + "WithASignInHeld", [ask = c.ask, name = c.name](SchoolRoads& t) {
                     t.run = t.start();
                     ASSERT_TRUE(t.run);
                     ASSERT_TRUE(t.run->tokens->SignedIn());
                     auto changed = ask(t);
                     // Choosing answers 200 with the school as its body, while forgetting answers
                     // 204 with none.
                     EXPECT_EQ(changed.Code(), name == "AnotherSchool" ? 200 : 204)
                         << changed.Body();
                     EXPECT_EQ(t.chosen(), name == "AnotherSchool" ? t.queensHost : "");
                     // The ending at Kings may still be running in the background, so the checks
                     // wait for it.
                     ProxyPeer::awaitBackground(t.run->proxy);
                     // What waited went to Kings under A before the sign-out.
                     EXPECT_NE(t.rows->Register(9, "2026-12-14").find(R"("student_id":3)"),
                               std::string::npos);
                     t.aEndedAtKings();
                     // The page reads at the new school with nobody signed in.
                     (void)t.run->serve("GET", t.thread);
                     // Settling and revoking run everything that might still send a token, so that
                     // a leak to Queens would have happened before the check at the end.
                     t.run->proxy.Settle(t.bg);
                     t.run->proxy.RevokePending(t.bg);
                     ProxyPeer::awaitBackground(t.run->proxy);
                     t.run->Close();
                     // Nothing brings A back at the next start.
                     t.run = t.start();
                     ASSERT_TRUE(t.run);
                     EXPECT_FALSE(t.run->tokens->SignedIn()) << "A is signed in again";
                     (void)t.run->serve("GET", t.thread);
                     t.run->proxy.RevokePending(t.bg);
                     ProxyPeer::awaitBackground(t.run->proxy);
                     t.nothingOfAReachedQueens();
                   }});
  }
  // The store refuses every write, as a full disk does: the school stays,
  // and so does A's sign-in, with nothing ended or forgotten.
  for (const change& c : changes) {
    out.push_back({c.name + "WhileTheStoreRefusesWrites", [ask = c.ask](SchoolRoads& t) {
                     t.run = t.start();
                     ASSERT_TRUE(t.run);
                     ASSERT_TRUE(t.run->tokens->SignedIn());
                     // Armed after the start, so that opening the store and starting up are not
                     // themselves refused.
                     testsupport::FailingVfs::Arm(t.dir.Path(), 1);
                     auto changed = ask(t);
                     EXPECT_EQ(changed.Code(), 503) << changed.Body();
                     EXPECT_NE(changed.Body().find(kSchoolUnrecordedText), std::string::npos)
                         << changed.Body();
                     // Disarmed before the checks, because flushing A's mark needs a store that
                     // takes writes again.
                     testsupport::FailingVfs::Disarm();
                     // A count of 0 shows that the failing write came before any sign-out was
                     // sent: the change is refused while A's sign-in is still whole.
                     EXPECT_EQ(t.platform.Count("/api/v1/auth/logout"), 0u)
                         << "A was signed out though the school could not change";
                     t.aStaysAtKings();
                     ProxyPeer::awaitBackground(t.run->proxy);
                     t.run->Close();
                     // A second start reads everything from disk, so this shows that the stored
                     // state is still Kings and A, not just the state in memory.
                     t.run = t.start();
                     ASSERT_TRUE(t.run);
                     t.aStaysAtKings();
                     t.nothingOfAReachedQueens();
                   }});
  }
  // The store takes the sign-out, then refuses every write from Kings'
  // ending on: A is signed out and told so, and the school stays Kings, at
  // the next start too.
  for (const change& c : changes) {
    out.push_back(
        {c.name + "WhenTheStoreRefusesWritesFromTheSignOutsEndingOn",
         [ask = c.ask](SchoolRoads& t) {
           t.run = t.start();
           ASSERT_TRUE(t.run);
           ASSERT_TRUE(t.run->tokens->SignedIn());
           // Shared ownership, because both the scripted answer and the store's failure check hold
           // the flag and may outlast this function's locals.
           auto full = std::make_shared<std::atomic<bool>>(false);
           t.platform.Script(
               "POST", "/api/v1/auth/logout",
               [&t, full](const Call& c) {
                 // Raised before Kings handles the sign-out, so every store write after its answer
                 // fails, while the sign-out itself still takes effect at Kings.
                 full->store(true);
                 return t.platform.Builtin(c).value_or(Reply::Status(404));
               },
               true);
           testsupport::FailingVfs::ArmWith(t.dir.Path(), [full] { return full->load(); });
           auto changed = ask(t);
           EXPECT_EQ(changed.Code(), 503) << changed.Body();
           EXPECT_NE(changed.Body().find(kSchoolUnrecordedSignedOutText), std::string::npos)
               << changed.Body();
           EXPECT_EQ(t.chosen(), t.kings) << "the school's answer does not say what it did";
           // Disarmed before waiting, so the background work can record what it still has to.
           testsupport::FailingVfs::Disarm();
           ProxyPeer::awaitBackground(t.run->proxy);
           t.aEndedAtKings();
           t.run->Close();
           t.run = t.start();
           ASSERT_TRUE(t.run);
           EXPECT_EQ(t.chosen(), t.kings) << "the school changed across the start";
           EXPECT_FALSE(t.run->tokens->SignedIn()) << "A is signed in again";
           t.run->proxy.RevokePending(t.bg);
           ProxyPeer::awaitBackground(t.run->proxy);
           t.nothingOfAReachedQueens();
         }});
  }
  // The store refuses writes from the sending of A's waiting mark until
  // Kings' ending, so the sign-out could not forget A's things yet: the
  // school changes, and the answer passes on what the sign-out said.
  for (const change& c : changes) {
    out.push_back(
        {c.name + "WhileTheSignOutsWipeIsOwed", [ask = c.ask, name = c.name](SchoolRoads& t) {
           t.run = t.start();
           ASSERT_TRUE(t.run);
           ASSERT_TRUE(t.run->tokens->SignedIn());
           // Asked at each write, so the refusal opens and closes by itself: writes pass until the
           // mark reaches Kings, fail until the sign-out arrives there, then pass again. That last
           // part is what lets the new school be recorded.
           testsupport::FailingVfs::ArmWith(t.dir.Path(), [&t] {
             return t.platform.Count("/api/v1/schools/arms/9/attendance") > 0 &&
                    t.platform.Count("/api/v1/auth/logout") == 0;
           });
           auto changed = ask(t);
           testsupport::FailingVfs::Disarm();
           // Forgetting answers 200 here instead of its usual 204, because a 204 has no body to
           // carry the detail.
           EXPECT_EQ(changed.Code(), 200) << changed.Body();
           auto doc = json::Parse(changed.Body());
           ASSERT_TRUE(doc && doc->is_object()) << changed.Body();
           const json::Json* detail = json::Find(*doc, "detail");
           ASSERT_NE(detail, nullptr) << "the sign-out's detail was dropped: " << changed.Body();
           EXPECT_EQ(detail->get<std::string>(), kSignedOutClosedText);
           EXPECT_EQ(t.chosen(), name == "AnotherSchool" ? t.queensHost : "");
           ProxyPeer::awaitBackground(t.run->proxy);
           t.aEndedAtKings();
           t.nothingOfAReachedQueens();
         }});
  }
  // B signs in at Kings on the page; Kings has answered, and the answer is
  // on its way when the school changes to Queens. B's sign-in is Kings'.
  out.push_back(
      {"ASignInOnItsWayAsTheSchoolChanges", [](SchoolRoads& t) {
         t.run = t.start();
         ASSERT_TRUE(t.run);
         // Kings handles the sign-in but its answer is held back, so B's pair exists at Kings
         // before this side knows of it.
         auto gate = t.platform.HoldAnswer("/api/v1/auth/signin/start");
         http::Recorder in;
         std::thread signingIn([&] {
           in = t.run->serve("POST", "/api/v1/auth/signin/start", R"({"email":"b@example.org"})");
         });
         // Waits until the sign-in is held at Kings. Without this the school could change first,
         // and the sign-in would be an ordinary one at Queens.
         ASSERT_TRUE(gate->AwaitWaiting(1));
         auto changed = t.choose("queens");
         EXPECT_EQ(changed.Code(), 200) << changed.Body();
         t.platform.Release("/api/v1/auth/signin/start");
         // The recorder is written by the other thread, so it is read only after the join.
         signingIn.join();
         ProxyPeer::awaitBackground(t.run->proxy);
         t.aEndedAtKings();
         // B's pair was never kept for Queens: it was ended at Kings.
         EXPECT_EQ(in.Code(), 503) << in.Body();
         EXPECT_NE(in.Body().find(kSignInOfAnotherSchoolText), std::string::npos) << in.Body();
         EXPECT_FALSE(t.run->tokens->SignedIn());
         // No live token at all may be left, which covers A, signed out by the change, and B,
         // whose late pair was refused.
         EXPECT_TRUE(t.platform.LiveRefreshTokens().empty()) << "B's sign-in lives on at Kings";
         (void)t.run->serve("GET", t.thread);
         (void)t.run->serve("POST", "/api/v1/auth/refresh");
         t.run->proxy.RevokePending(t.bg);
         ProxyPeer::awaitBackground(t.run->proxy);
         // Stricter than the shared check for A: no token of any kind may have reached Queens,
         // after a read and a renewal both tried there.
         EXPECT_TRUE(testsupport::TokensReceived(t.queens).empty())
             << "a token of Kings reached Queens";
       }});
  return out;
}

// GoogleTest finds this by argument-dependent lookup and prints the road's name in failures
// instead of its raw bytes.
void PrintTo(const SchoolRoad& road, std::ostream* os) {
  *os << road.name;
}

TEST_P(SchoolRoads, ALearnersTokensGoOnlyToTheSchoolTheySignedInAt) {
  GetParam().run(*this);
}

// Eleven roads in all: five groups made for both ways of leaving Kings, and the single one with B.
INSTANTIATE_TEST_SUITE_P(Roads, SchoolRoads, ::testing::ValuesIn(schoolRoads()),
                         [](const ::testing::TestParamInfo<SchoolRoad>& info) {
                           return info.param.name;
                         });

// A sign-in's token goes only to the address it was made under. Once another
// address is in force (the school edition's choice changed under it, as no
// route lets it now), its requests and queued writes are not sent with it,
// while its renewal and its ending still go to its own address.
TEST_F(SchoolTest, ASignInsTokenGoesOnlyToTheAddressItWasMadeUnder) {
  // Stands for the address now in force; it should receive no token at all.
  testsupport::Platform other;
  online->Set(true);
  signIn();
  ASSERT_TRUE(box->Put(ctx, "register", "PUT", "/api/v1/schools/arms/3/attendance",
                       R"({"date":"2026-12-15","marks":[]})", "register:3:2026-12-15", false));
  // Changes the address under a live sign-in, past the routes, which would have signed A out
  // first.
  setBase(other.Base());
  auto page = ask("GET", "/api/v1/school/messages/students/7");
  EXPECT_EQ(page.Code(), 401) << page.Body();
  auto sent = proxy.Send(ctx, "PUT", "/api/v1/schools/arms/3/attendance",
                         R"({"date":"2026-12-15","marks":[]})");
  // The send succeeds as a call and carries a 401: the write was turned down for want of a fitting
  // sign-in, which is not a network failure and so leaves the line up.
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Status, 401) << "a queued write went under a sign-in of another address";
  EXPECT_TRUE(online->Is()) << "a request that was not sent took the line down";
  auto renewed = ask("POST", "/api/v1/auth/refresh");
  EXPECT_EQ(renewed.Code(), 200) << renewed.Body();
  EXPECT_EQ(platform.Renewals(), 1) << "the renewal did not go to the sign-in's own address";
  // Read after the renewal, which may have replaced the access token, so that the check below
  // looks at the one the sign-out has to end.
  const std::string access = tokens->Access();
  auto out = ask("POST", "/api/v1/auth/logout");
  EXPECT_EQ(out.Code(), 204) << out.Body();
  // The sign-out may finish at the platform after its 204, so the checks wait for the background
  // work.
  ProxyPeer::awaitBackground(proxy);
  EXPECT_FALSE(platform.Valid(access)) << "A's sign-in lives on where it was made";
  EXPECT_TRUE(platform.LiveRefreshTokens().empty()) << "A's sign-in lives on where it was made";
  EXPECT_TRUE(testsupport::TokensReceived(other).empty()) << "a token went to another address";
}

// Headers and body go through to the inner writer, while the status is swallowed. The 500 set here
// leaves the inner writer without a status, so its first body write gives it the default 200.
TEST(StatusDropped, PassesHeadersAndBodyButNoStatus) {
  http::Recorder rec;
  rec.WriteHeader(204);
  http::Recorder inner;
  statusDropped w(inner);
  w.Header().Set("X-A", "1");
  w.WriteHeader(500);
  EXPECT_FALSE(inner.WroteHeader());
  EXPECT_EQ(inner.Header().Get("X-A"), "1");
  ASSERT_TRUE(w.Write("x"));
  EXPECT_EQ(inner.Body(), "x");
  EXPECT_EQ(inner.Code(), 200);
}

}  // namespace
}  // namespace velkora::proxy
