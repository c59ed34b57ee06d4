// The school choice: the typed address, the API base, and the four local
// routes against the loopback platform playing both the finder and a school
// (one server, both names resolved to it, told apart by host).
#include "proxy/school.h"

#include <gtest/gtest.h>

#include "json/json.h"
#include "outbox/outbox.h"
#include "proxy/local.h"
#include "proxy/proxy_testing.h"

namespace velkora::proxy {
namespace {

using testing::ProxyTest;
using testsupport::Call;
using testsupport::Reply;

const http::URI kFinder = *http::ParseURI("https://schools.velkora.example");

constexpr std::string_view kNotSchool =
    "That isn't a school's velkora address. It looks like kings.velkora.example.";
constexpr std::string_view kOwn = "That is velkora's own address, not a school's.";

TEST(SchoolAddress, Table) {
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
    if (c.host.empty()) {
      ASSERT_FALSE(got) << c.typed << " gave " << *got;
      EXPECT_EQ(got.error().Text(), c.error) << c.typed;
    } else {
      ASSERT_TRUE(got) << c.typed << ": " << got.error().Text();
      EXPECT_EQ(*got, c.host) << c.typed;
    }
  }
}

TEST(SchoolAddress, FinderWithoutDotIsItsOwnParent) {
  auto finder = *http::ParseURI("http://localhost:8080");
  auto got = schoolAddress(finder, "kings");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "kings.localhost");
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

TEST(SchoolQuery, EscapeAndRead) {
  EXPECT_EQ(queryEscape("st marys&x=1/é"), "st%20marys%26x%3D1%2F%C3%A9");
  EXPECT_EQ(queryEscape("a-b_c.d~"), "a-b_c.d~");
  EXPECT_EQ(queryValue("a=1&q=st+marys%20x&q=2", "q"), "st marys x");
  EXPECT_EQ(queryValue("a=1", "q"), "");
  EXPECT_EQ(queryValue("", "q"), "");
  EXPECT_EQ(queryValue("q", "q"), "");
  EXPECT_EQ(queryValue("q=%zz", "q"), "%zz");
}

class SchoolTest : public ProxyTest {
 protected:
  std::unique_ptr<outbox::Outbox> box;
  http::URI finder;
  const Context ctx = Context::Background();
  std::string finderHost = "schools.velkora.test";
  std::string kingsHost = "kings.velkora.test";

  void SetUp() override {
    ProxyTest::SetUp();
    const std::string port = std::to_string(platform.Port());
    http::ClientOptions options;
    options.resolve = {finderHost + ":" + port + ":127.0.0.1",
                       kingsHost + ":" + port + ":127.0.0.1",
                       "queens.velkora.test:" + port + ":127.0.0.1"};
    client = std::make_shared<http::Client>(options);
    proxy.Client = client;
    tokens->Client = client;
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
          const std::string host = c.header.Get("Host");
          if (host.starts_with(kingsHost)) {
            return Reply::JSON(200, R"({"name":"Kings College","slug":"kings",)"
                                    R"("branding":{"display_name":"Kings"},"timezone":""})");
          }
          if (host.starts_with("queens.")) {
            return Reply::JSON(200, R"({"name":"Queens","slug":"queens","branding":{}})");
          }
          return Reply::Problem(404, "no such school");
        },
        true);
  }

  http::Recorder ask(std::string_view method, std::string_view target, std::string body = "") {
    return serve(method, target, std::move(body), {{"Content-Type", "application/json"}});
  }

  std::string setting() { return *db->Setting(ctx, "school"); }
};

TEST_F(SchoolTest, NoSchoolAtFirst) {
  EXPECT_FALSE(proxy.SchoolOf(ctx));
  auto rec = ask("GET", "/_desktop/school");
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.Body(), "null\n");
}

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

TEST_F(SchoolTest, ChoosingByDisplayNameOrName) {
  auto rec = ask("POST", "/_desktop/school", R"({"address":" KINGS "})");
  ASSERT_EQ(rec.Code(), 200) << rec.Body();
  EXPECT_EQ(rec.Body(), R"({"address":"kings.velkora.test","name":"Kings","slug":"kings"})"
                        "\n");
  EXPECT_EQ(setting(), R"({"address":"kings.velkora.test","name":"Kings","slug":"kings"})");
  auto lookups = platform.CallsOf("/api/v1/school");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].header.Get("Accept"), "application/json");
  EXPECT_EQ(lookups[0].header.Get("Authorization"), "");
  EXPECT_TRUE(lookups[0].header.Get("Host").starts_with(kingsHost));

  rec = ask("POST", "/_desktop/school", R"({"address":"https://queens.velkora.test/x"})");
  ASSERT_EQ(rec.Code(), 200) << rec.Body();
  EXPECT_EQ(proxy.SchoolOf(ctx)->Name, "Queens");
  rec = ask("GET", "/_desktop/school");
  EXPECT_EQ(rec.Body(), R"({"address":"queens.velkora.test","name":"Queens","slug":"queens"})"
                        "\n");
}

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
  EXPECT_EQ(platform.Calls().size(), 0u);
  EXPECT_EQ(setting(), "");
}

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
  online->Set(true);
  for (const auto& c : cases) {
    platform.Script(
        "GET", "/api/v1/school", [&](const Call&) { return c.reply; }, true);
    auto rec = ask("POST", "/_desktop/school", R"({"address":"kings"})");
    EXPECT_EQ(rec.Code(), c.status) << c.reply.body;
    auto v = json::Parse(rec.Body());
    ASSERT_TRUE(v) << rec.Body();
    EXPECT_EQ((*v)["detail"], c.detail) << c.reply.body;
    EXPECT_EQ(rec.ResultHeader().Get("X-Velkora-Offline"), c.offline ? "1" : "");
    EXPECT_EQ(setting(), "");
    // No lookup touches the line.
    EXPECT_TRUE(online->Is());
  }
}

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

TEST_F(SchoolTest, SearchEscapesTheQueryAndPassesTheAnswer) {
  platform.Script(
      "GET", "/api/v1/directory/schools",
      [this](const Call& c) {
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
  rec = ask("GET", "/_desktop/schools");
  EXPECT_EQ(rec.Code(), 500);
  EXPECT_EQ(rec.Body(), R"({"error":"down"})");
  auto calls = platform.CallsOf("/api/v1/directory/schools");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].target, "/api/v1/directory/schools?q=st%20marys%26x");
  EXPECT_EQ(calls[0].header.Get("Authorization"), "");
}

TEST_F(SchoolTest, SearchCutsALongAnswerAtOneMebibyte) {
  const std::string big = "[\"" + std::string((1u << 20) + 100, 'x') + "\"]";
  platform.Script(
      "GET", "/api/v1/directory/schools", [&](const Call&) { return Reply::JSON(200, big); }, true);
  auto rec = ask("GET", "/_desktop/schools?q=a");
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.Body(), big.substr(0, 1u << 20));
}

TEST_F(SchoolTest, ChoosingTheSameSchoolSignsNobodyOut) {
  signIn();
  ASSERT_TRUE(db->SetSetting(ctx, "school",
                             R"({"address":"kings.velkora.test","name":"Old","slug":"old"})"));
  ASSERT_TRUE(box->Put(ctx, "register", "PUT", "/api/v1/schools/arms/3/attendance",
                       R"({"date":"2026-12-15","marks":[]})", "register:3:2026-12-15", false));
  auto rec = ask("POST", "/_desktop/school", R"({"address":"kings"})");
  ASSERT_EQ(rec.Code(), 200);
  EXPECT_EQ(setting(), R"({"address":"kings.velkora.test","name":"Kings","slug":"kings"})");
  EXPECT_EQ(platform.Count("/api/v1/auth/logout"), 0u);
  EXPECT_TRUE(tokens->SignedIn());
  EXPECT_EQ(box->Counts(ctx)->Waiting, 1);
}

TEST_F(SchoolTest, ForgettingEmptiesTheSetting) {
  ASSERT_TRUE(db->SetSetting(ctx, "school",
                             R"({"address":"kings.velkora.test","name":"Kings","slug":"kings"})"));
  auto rec = ask("DELETE", "/_desktop/school");
  EXPECT_EQ(rec.Code(), 204);
  EXPECT_EQ(setting(), "");
  EXPECT_FALSE(proxy.SchoolOf(ctx));
}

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
