/*
 * Checks that build settings are accepted or refused with the right texts, and what is then
 * derived from an accepted record: names, installation identifier, platform key, base address and
 * whether updates are off. Setting texts go in through Parse, httpsURL or Load, and the tests
 * compare the resulting record or the joined error text. Most tests walk a table, where an EXPECT
 * lets the remaining rows run and an ASSERT ends the test before a failed result is dereferenced.
 * The Load and UpdatesOff tests read the settings compiled into the program, so their outcome
 * depends on how the build was configured.
 */
#include "config/build.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "support/env_var.h"
#include "text/encoding.h"

namespace velkora::config {
namespace {

// These three pass Parse as they stand, so a test can change one setting and see only that
// setting's problem. The feed needs its final "/", and the key is 44 characters of padded base64,
// which decode to 32 bytes.
constexpr std::string_view kAPI = "https://api.example.com";
constexpr std::string_view kFeed = "https://updates.example.com/desktop/";
constexpr std::string_view kKey = "tXvANLL9Lly6yetxZFbSHgGfSZaD76wnF7r7UacXw8M=";

// Gives well-formed base64 for a key of the chosen length, so a refusal can come only from the
// size check: 31 and 33 bytes lie on either side of the accepted 32.
std::string keyOf(std::size_t bytes, std::uint8_t fill = 0x5a) {
  return text::Base64Encode(std::string(bytes, static_cast<char>(fill)));
}

using velkora::testsupport::EnvVar;

// Each setting is wrong in exactly one way, so five problems come back. "Quenlo" fails because the
// variant is compared with case, and the ftp address still parses, since libcurl is told to accept
// schemes it does not support; its message is therefore "must be https" and not "is not an
// address".
TEST(ParseTest, AllFiveWrongGivesFiveLinesInOrder) {
  auto b = Parse("Quenlo", "ftp://api.example.com", "https://updates.example.com/desktop", "",
                 "not a key");
  ASSERT_FALSE(b);
  // Wrapping with %w keeps the inner error reachable, which the Is check below relies on, while
  // the text gains only a prefix on its first line.
  const Error whole = Errorf("this build is incomplete: %w", b.error());
  EXPECT_EQ(whole.Text(),
            "this build is incomplete: variant \"Quenlo\": want quenlo or drassin\n"
            "api: \"ftp://api.example.com\" must be https\n"
            "feed: must end with /\n"
            "version: not set\n"
            "update key: want 32 bytes of base64");
  // Causes keep the order in which Parse checks: variant 0, api 1, feed 2, version 3, update key
  // 4.
  ASSERT_EQ(b.error().Causes().size(), 5u);
  EXPECT_EQ(b.error().Causes()[3].Text(), "version: not set");
  EXPECT_TRUE(whole.Is(b.error().Causes()[4]));
}

// The defaults form a passing set of settings, so a row names only what it changes. Designated
// initialisers must follow the order of declaration, so moving a field here breaks rows that set
// several.
struct ParseCase {
  std::string label;
  std::string variant{"quenlo"};
  std::string api{kAPI};
  std::string feed{kFeed};
  std::string version{"1.0.8"};
  std::string key{kKey};
  std::string want;  // the joined problems; empty when the settings pass
};

class ParseCases : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseCases, Problems) {
  const ParseCase& c = GetParam();
  auto b = Parse(c.variant, c.api, c.feed, c.version, c.key);
  // An empty want means that Parse must succeed; variant and version must then come through
  // unchanged.
  if (c.want.empty()) {
    ASSERT_TRUE(b) << b.error().Text();
    EXPECT_EQ(b->Variant, c.variant);
    EXPECT_EQ(b->Version, c.version);
  } else {
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Text(), c.want);
  }
}

// Labels become part of the test names, so they must be unique and hold only characters that
// GoogleTest accepts there. Parse uses the build's own container host prefix, so the refused http
// rows also need a prefix that does not match their hosts. A bare "?" is refused because Parse
// searches the text as given, where an empty query still shows. In "feedqueryslash" the text ends
// with "/" but the path is "/desktop", hence two problems.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseCases,
    testing::Values(
        ParseCase{.label = "learner", .want = ""},
        ParseCase{.label = "school", .variant = "drassin", .want = ""},
        ParseCase{.label = "capital",
                  .variant = "Drassin",
                  .want = "variant \"Drassin\": want quenlo or drassin"},
        ParseCase{.label = "spaces",
                  .variant = " quenlo ",
                  .want = "variant \" quenlo \": want quenlo or drassin"},
        ParseCase{
            .label = "novariant", .variant = "", .want = "variant \"\": want quenlo or drassin"},
        ParseCase{.label = "localhost", .api = "http://localhost", .want = ""},
        ParseCase{.label = "localhostport", .api = "http://localhost:8080/", .want = ""},
        ParseCase{.label = "loopback", .api = "http://127.0.0.1:9000", .want = ""},
        ParseCase{.label = "localfeed", .feed = "http://localhost:8080/feed/", .want = ""},
        ParseCase{.label = "otherhost",
                  .api = "http://api.example.com",
                  .want = "api: \"http://api.example.com\" must be https"},
        ParseCase{.label = "lookalike",
                  .api = "http://localhost.example.com/",
                  .want = "api: \"http://localhost.example.com/\" must be https"},
        ParseCase{
            .label = "nohost", .api = "https://", .want = "api: \"https://\" is not an address"},
        ParseCase{.label = "emptyhost",
                  .api = "https:///v1",
                  .want = "api: \"https:///v1\" is not an address"},
        ParseCase{.label = "noscheme",
                  .api = "api.example.com",
                  .want = "api: \"api.example.com\" is not an address"},
        ParseCase{.label = "noapi", .api = "", .want = "api: \"\" is not an address"},
        // Request paths are appended to the API base's text.
        ParseCase{.label = "apiquery",
                  .api = "https://api.example.com/v1?tenant=a",
                  .want = "api: must not carry a query or a fragment"},
        ParseCase{.label = "apiemptyquery",
                  .api = "https://api.example.com/?",
                  .want = "api: must not carry a query or a fragment"},
        ParseCase{.label = "apifragment",
                  .api = "http://localhost:8080#x",
                  .want = "api: must not carry a query or a fragment"},
        ParseCase{.label = "apiandfeedquery",
                  .api = "https://api.example.com/?a",
                  .feed = "https://updates.example.com/desktop/?b",
                  .want = "api: must not carry a query or a fragment\n"
                          "feed: must not carry a query or a fragment"},
        ParseCase{.label = "feedemptypath",
                  .feed = "https://updates.example.com",
                  .want = "feed: must end with /"},
        ParseCase{.label = "feedfile",
                  .feed = "https://updates.example.com/feed.json",
                  .want = "feed: must end with /"},
        ParseCase{.label = "feedhttp",
                  .feed = "http://updates.example.com/x",
                  .want = "feed: \"http://updates.example.com/x\" must be https"},
        ParseCase{.label = "feedquery",
                  .feed = "https://updates.example.com/desktop/?channel=beta",
                  .want = "feed: must not carry a query or a fragment"},
        ParseCase{.label = "feedemptyquery",
                  .feed = "https://updates.example.com/desktop/?",
                  .want = "feed: must not carry a query or a fragment"},
        ParseCase{.label = "feedfragment",
                  .feed = "https://updates.example.com/desktop/#top",
                  .want = "feed: must not carry a query or a fragment"},
        ParseCase{.label = "feedqueryslash",
                  .feed = "https://updates.example.com/desktop?to=/",
                  .want = "feed: must end with /\nfeed: must not carry a query or a fragment"},
        ParseCase{
            .label = "key31", .key = keyOf(31), .want = "update key: want 32 bytes of base64"},
        ParseCase{
            .label = "key33", .key = keyOf(33), .want = "update key: want 32 bytes of base64"},
        // 0xfb bytes put "+" and "/" into the standard form; the address
        // alphabet writes them "-" and "_".
        ParseCase{.label = "keyurlalphabet",
                  .key = "-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s=",
                  .want = "update key: want 32 bytes of base64"},
        ParseCase{.label = "keystandardalphabet",
                  .key = "+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=",
                  .want = ""},
        ParseCase{.label = "keyunpadded",
                  .key = "tXvANLL9Lly6yetxZFbSHgGfSZaD76wnF7r7UacXw8M",
                  .want = "update key: want 32 bytes of base64"}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.label; });

// The host keeps its capitals, because parsing does not lower them; comparisons that ignore case
// have to do so themselves, as UpdatesOff does.
TEST(ParseTest, FillsTheRecord) {
  auto b = Parse("drassin", "https://API.example.com:8443/v1/", kFeed, "2.3.4", kKey);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->API.Scheme, "https");
  EXPECT_EQ(b->API.Hostname(), "API.example.com");
  EXPECT_EQ(b->API.Port, "8443");
  EXPECT_EQ(b->API.Path, "/v1/");
  EXPECT_EQ(b->Feed.String(), kFeed);
  // Plain appending gives a valid address only because Parse insists on the final "/" and refuses
  // a query or fragment.
  EXPECT_EQ(b->Feed.String() + b->Variant + "/feed.json",
            "https://updates.example.com/desktop/drassin/feed.json");
  auto raw = text::Base64Decode(kKey);
  ASSERT_TRUE(raw);
  // With both ends given, std::equal compares the lengths too, so a short or long decoded key
  // fails here instead of being read past its end.
  EXPECT_TRUE(std::equal(raw->begin(), raw->end(), b->UpdateKey.begin(), b->UpdateKey.end()));
}

TEST(HTTPSURLTest, ContainerHostPrefix) {
  struct Case {
    std::string text;
    std::string prefix;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"http://host.docker.internal:8080/", "host.docker.internal", true},
      {"http://host.docker.internal", "host.docker.internal", true},
      {"http://api.example.com/", "host.docker.internal", false},
      {"http://host.docker.internal:8080/", "", false},
      {"http://api.example.com/", "", false},
      {"http://[::1]:8080/", "host.docker.internal", false},
  };
  for (const auto& c : cases) {
    auto u = httpsURL("api", c.text, c.prefix);
    EXPECT_EQ(u.has_value(), c.ok) << c.text << " with prefix " << c.prefix;
    // The EXPECT above does not stop the loop, so error() is read only when there really is an
    // error.
    if (!c.ok && !u) {
      EXPECT_EQ(u.error().Text(), Sprintf("api: %q must be https", c.text));
    }
  }
}

// Only the exact text "drassin" selects the school edition; an empty or capitalised variant falls
// back to the learner edition's names.
TEST(NamesTest, ByVariant) {
  struct Case {
    std::string variant;
    EditionNames want;
  };
  const std::vector<Case> cases = {
      {"quenlo", {"velkora Quenlo", "app.velkora.quenlo", "app.velkora.Quenlo"}},
      {"drassin", {"velkora Drassin", "app.velkora.drassin", "app.velkora.Drassin"}},
      {"", {"velkora Quenlo", "app.velkora.quenlo", "app.velkora.Quenlo"}},
      {"DRASSIN", {"velkora Quenlo", "app.velkora.quenlo", "app.velkora.Quenlo"}},
  };
  for (const auto& c : cases) {
    // The record is filled by hand because Parse would refuse two of these variants.
    Build b;
    b.Variant = c.variant;
    const EditionNames got = b.Names();
    EXPECT_EQ(got.Title, c.want.Title) << c.variant;
    EXPECT_EQ(got.ID, c.want.ID) << c.variant;
    EXPECT_EQ(got.CapitalisedID, c.want.CapitalisedID) << c.variant;
  }
}

// A package family name is returned with its capitals intact; lower-casing applies only to the
// identifier used in its absence.
TEST(InstallIDTest, PackageFamilyElseLowerCaseIdentifier) {
  struct Case {
    std::string id;
    std::string family;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"app.velkora.quenlo", "", "app.velkora.quenlo"},
      {"App.Velkora.Drassin", "", "app.velkora.drassin"},
      {"app.velkora.quenlo", "Velkora.Quenlo_8wekyb3d8bbwe", "Velkora.Quenlo_8wekyb3d8bbwe"},
  };
  for (const auto& c : cases) {
    // installID reads only the ID, so the title is a filler.
    EXPECT_EQ(installID(EditionNames{"t", c.id, c.id}, c.family), c.want) << c.id << c.family;
  }
}

// A FLATPAK_ID that is set but empty counts as unset, while a non-empty one, even "x", empties the
// key. The rows expecting a key need a target for which platform has one: Windows, or x86-64 or
// ARM64 elsewhere.
TEST(PlatformTest, EmptyWhenAPackageManagerUpdates) {
  struct Case {
    std::optional<std::string> flatpak;
    std::string family;
    bool empty;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "", false},
      {"", "", false},
      {"app.velkora.Quenlo", "", true},
      {"x", "", true},
      {std::nullopt, "Velkora.Quenlo_8wekyb3d8bbwe", true},
      {"app.velkora.Quenlo", "Velkora.Quenlo_8wekyb3d8bbwe", true},
  };
  for (const auto& c : cases) {
    // Must come before the call, since platform reads the environment each time.
    EnvVar env("FLATPAK_ID", c.flatpak);
    const std::string got = platform(c.family);
    EXPECT_EQ(got.empty(), c.empty) << c.flatpak.value_or("(unset)") << " " << c.family;
  }
#if defined(__x86_64__)
  // Without this, a test run started inside a Flatpak would get an empty key.
  EnvVar env("FLATPAK_ID", std::nullopt);
  EXPECT_EQ(platform(""), "linux-amd64");
#endif
}

TEST(TrimSlashTest, SameBaseForAnyNumberOfSlashes) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"https://api.example.com", "https://api.example.com"},
      {"https://api.example.com/", "https://api.example.com"},
      {"https://api.example.com/v1", "https://api.example.com/v1"},
      {"https://api.example.com/v1/", "https://api.example.com/v1"},
      {"https://api.example.com/v1///", "https://api.example.com/v1"},
      {"http://localhost:8080//", "http://localhost:8080"},
  };
  for (const auto& c : cases) {
    auto u = httpsURL("api", c.text);
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(trimSlash(*u), c.want) << c.text;
  }
}

TEST(LoadTest, TheBuildsOwnSettingsPass) {
  auto b = Load();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->Variant, buildVariant);
  EXPECT_EQ(b->Version, buildVersion);
  // Parse has already required a path ending in "/" and no query or fragment, so the text is not
  // empty and ends the same way.
  EXPECT_EQ(b->Feed.String().back(), '/');
  // Encoding the decoded bytes again must give the setting back character for character, so it has
  // to be in the standard padded form.
  EXPECT_EQ(text::Base64Encode(std::span<const std::uint8_t>(b->UpdateKey)), buildUpdateKey);
}

// A build that carries the test key trusts feeds that anybody can sign: it
// never checks the platform's own feed host. Another key, or a feed of the
// build's own (the tests' loopback feeds), keeps the check on.
TEST(UpdatesOffTest, TheTestKeyOnThePlatformsFeedHostTurnsUpdatesOff) {
  // Long enough to pass Parse, but it must differ from the test key for its row to expect false.
  const std::string other = keyOf(32);
  struct Case {
    std::string feed;
    std::string key;
    bool off;
  };
  // The second row's host is lower-cased and loses its final dot, giving "updates.velkora.app";
  // the third shows that port and path do not count. The last row's host merely begins with the
  // platform's, and hosts are compared whole. These rows hold only while the platform feed lies on
  // that host.
  const std::vector<Case> cases{
      {std::string(buildPlatformFeed), std::string(buildTestUpdateKey), true},
      {"https://UPDATES.velkora.app./desktop/", std::string(buildTestUpdateKey), true},
      {"https://updates.velkora.app:8443/other/", std::string(buildTestUpdateKey), true},
      {std::string(buildPlatformFeed), other, false},
      {"http://127.0.0.1:8080/feed/", std::string(buildTestUpdateKey), false},
      {"https://updates.velkora.app.example/desktop/", std::string(buildTestUpdateKey), false},
  };
  for (const Case& c : cases) {
    // Going through Parse turns the key text into the bytes that UpdatesOff compares, and means
    // each feed here must itself be acceptable, with its final "/".
    auto b = Parse("quenlo", kAPI, c.feed, "1.0.0", c.key);
    ASSERT_TRUE(b) << b.error().Text();
    EXPECT_EQ(UpdatesOff(*b), c.off) << c.feed << " " << c.key;
  }
  // The key it compares with is the fixture's public half.
  EXPECT_EQ(buildTestUpdateKey, VELKORA_DEV_UPDATE_KEY);
}

// The developer build's update key must be the public half of the test
// fixture, or signed test feeds would not verify against it.
TEST(LoadTest, DeveloperKeyMatchesTheTestFixture) {
  const std::string path = std::string(VELKORA_CONFIG_TESTDATA) + "/update_test_key.pem";
  std::FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr) << path;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  // Closed before the key is checked, because a failing ASSERT returns at once and would leave the
  // file open.
  std::fclose(f);
  ASSERT_NE(key, nullptr);
  std::uint8_t pub[32];
  // Goes in as the room in the buffer and comes back as the number of bytes written, which is why
  // it is checked afterwards.
  std::size_t len = sizeof pub;
  // The public half is derived from the private key just read, so the fixture needs no separate
  // public file.
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key, pub, &len), 1);
  EVP_PKEY_free(key);
  ASSERT_EQ(len, 32u);
  EXPECT_EQ(text::Base64Encode(std::span<const std::uint8_t>(pub, len)), VELKORA_DEV_UPDATE_KEY);
}

}  // namespace
}  // namespace velkora::config
