/*
 * Tests parsing, writing, path cleaning and reference resolution, mostly with tables whose rows
 * hold an input and the exact result. One property runs through the parsing tests: what String
 * writes for a parsed URI must parse again and come out unchanged. It is checked on chosen inputs
 * and then on generated ones. URIs built field by field cover shapes that ParseURI does not
 * return, where the writer has to add something.
 */
#include "http/uri.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velkora::http {
namespace {

// The control byte at the front keeps this apart from real values, since the parser refuses such
// bytes in user info, query and fragment.
constexpr const char* kNone = "\x01none";  // marks an absent optional component

// Lets a table row tell an absent component (kNone) from one that is present but empty ("").
std::string show(const std::optional<std::string>& v) {
  return v ? *v : kNone;
}

TEST(URI, Components) {
  struct Case {
    std::string in;
    std::string scheme;
    bool authority;
    // For host and port, "" stands for none, as in Authority itself; user info, query and fragment
    // use kNone for absence.
    std::string userinfo, host, port, path, query, fragment;
    std::string normal;  // String() of the parse
  };
  const std::vector<Case> cases = {
      {"https://app.example:8443/a/b?x=1#top", "https", true, kNone, "app.example", "8443", "/a/b",
       "x=1", "top", "https://app.example:8443/a/b?x=1#top"},
      // The scheme is lower-cased; the host keeps its case.
      {"HTTPS://Example.COM", "https", true, kNone, "Example.COM", "", "", kNone, kNone,
       "https://Example.COM"},
      {"mailto:someone@example.com?subject=Hi", "mailto", false, kNone, "", "",
       "someone@example.com", "subject=Hi", kNone, "mailto:someone@example.com?subject=Hi"},
      {"about:blank", "about", false, kNone, "", "", "blank", kNone, kNone, "about:blank"},
      {"blob:https://app.example/3f2a-11", "blob", false, kNone, "", "",
       "https://app.example/3f2a-11", kNone, kNone, "blob:https://app.example/3f2a-11"},
      {"data:text/plain;base64,SGk=", "data", false, kNone, "", "", "text/plain;base64,SGk=", kNone,
       kNone, "data:text/plain;base64,SGk="},
      {"javascript:alert(1)", "javascript", false, kNone, "", "", "alert(1)", kNone, kNone,
       "javascript:alert(1)"},
      // User info ends at the "@": the host is what follows it.
      {"https://app.example@evil.example/", "https", true, "app.example", "evil.example", "", "/",
       kNone, kNone, "https://app.example@evil.example/"},
      {"ftp://user:pw@[::1]:21/f", "ftp", true, "user:pw", "[::1]", "21", "/f", kNone, kNone,
       "ftp://user:pw@[::1]:21/f"},
      {"http://[v1.fe80::a+en1]/", "http", true, kNone, "[v1.fe80::a+en1]", "", "/", kNone, kNone,
       "http://[v1.fe80::a+en1]/"},
      {"http://127.0.0.1:8080", "http", true, kNone, "127.0.0.1", "8080", "", kNone, kNone,
       "http://127.0.0.1:8080"},
      // An empty port is dropped; an empty user info and query stay.
      {"http://@h:/?", "http", true, "", "h", "", "/", "", kNone, "http://@h/?"},
      {"file:///etc/hosts", "file", true, kNone, "", "", "/etc/hosts", kNone, kNone,
       "file:///etc/hosts"},
      // Bytes a component may not hold are escaped; escapes that came stay.
      {"https://h/a b/%7e?q=a b&r=\"#x y#z", "https", true, kNone, "h", "", "/a%20b/%7e",
       "q=a%20b&r=%22", "x%20y%23z", "https://h/a%20b/%7e?q=a%20b&r=%22#x%20y%23z"},
      {"https://h/caf\xc3\xa9", "https", true, kNone, "h", "", "/caf%C3%A9", kNone, kNone,
       "https://h/caf%C3%A9"},
      {"https://\xc3\xa9.example/", "https", true, kNone, "%C3%A9.example", "", "/", kNone, kNone,
       "https://%C3%A9.example/"},
      // Relative references.
      {"720p/seg1.ts", "", false, kNone, "", "", "720p/seg1.ts", kNone, kNone, "720p/seg1.ts"},
      {"../a?b", "", false, kNone, "", "", "../a", "b", kNone, "../a?b"},
      {"//cdn.example/v/tok/x.m3u8", "", true, kNone, "cdn.example", "", "/v/tok/x.m3u8", kNone,
       kNone, "//cdn.example/v/tok/x.m3u8"},
      {"./a:b", "", false, kNone, "", "", "./a:b", kNone, kNone, "./a:b"},
      {"/a:b", "", false, kNone, "", "", "/a:b", kNone, kNone, "/a:b"},
      {"?q", "", false, kNone, "", "", "", "q", kNone, "?q"},
      {"#f", "", false, kNone, "", "", "", kNone, "f", "#f"},
      {"", "", false, kNone, "", "", "", kNone, kNone, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURI(c.in);
    // A fatal check, because the lines below dereference u; the component comparisons further down
    // are EXPECTs, so one bad row can report several differences.
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme);
    // If presence differs the test stops here; otherwise the block below runs just for rows that
    // expect an authority.
    ASSERT_EQ(u->authority.has_value(), c.authority);
    if (u->authority) {
      EXPECT_EQ(show(u->authority->userinfo), c.userinfo);
      EXPECT_EQ(u->authority->host, c.host);
      EXPECT_EQ(u->authority->port, c.port);
    }
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(show(u->query), c.query);
    EXPECT_EQ(show(u->fragment), c.fragment);
    EXPECT_EQ(u->String(), c.normal);
    // The normal form reads back as itself.
    auto again = ParseURI(u->String());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->String(), c.normal);
  }
}

TEST(URI, Refused) {
  const std::vector<std::string> cases = {
      "https://h/a\nb",  "https://h/a\rb",
      "https://h/\tx",   std::string("https://h/a\0b", 13),
      "https://h/\x7f",  "https://h/%zz",
      "https://h/%4",    "https://h/?%",
      "https://h/#%g0",  "1http://h/",
      ":nothing",        "a b:c",
      "ht_tp://h/",      "https://a@b@evil.example/",
      "https://ho st/",  "https://h<x>/",
      "https://h:80x/",  "https://h:-1/",
      "https://[::1/",   "https://[::g]/",
      "https://[::1]x/", "https://[v.x]/",
      "https://%zz/",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    auto u = ParseURI(c);
    // The streamed part is evaluated just when the check fails, which is when u holds a value, so
    // the dereference is valid.
    EXPECT_FALSE(u.has_value()) << u->String();
  }
}

TEST(URI, HostPort) {
  auto u = ParseURI("https://App.Example:8443/x");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Host(), "App.Example");
  EXPECT_EQ(u->HostPort(), "App.Example:8443");
  // An "@" alone makes no authority: without "//" the text "a@b" is all path, so both calls give
  // "".
  auto m = ParseURI("mailto:a@b");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Host(), "");
  EXPECT_EQ(m->HostPort(), "");
}

// Written by hand, a URI whose path would read back as another shape is
// written so that it does not.
TEST(URI, WriterKeepsTheShape) {
  URI noAuthority{"a", std::nullopt, "//c", std::nullopt, std::nullopt};
  EXPECT_EQ(noAuthority.String(), "a:/.//c");
  URI colon{"", std::nullopt, "a:b/c", std::nullopt, std::nullopt};
  EXPECT_EQ(colon.String(), "./a:b/c");
  URI rootless{"http", Authority{std::nullopt, "h", ""}, "x", std::nullopt, std::nullopt};
  EXPECT_EQ(rootless.String(), "http://h/x");
}

TEST(URI, RemoveDotSegments) {
  struct Case {
    std::string in, out;
  };
  // In "/a//../b" the ".." takes back the empty segment, not "a": `out` goes from "/a" to "/a/",
  // back to "/a", and ends as "/a/b". In "/a/b/.." the remaining "/" is appended after the cut,
  // which leaves the trailing slash of "/a/".
  const std::vector<Case> cases = {
      {"/a/b/c/./../../g", "/a/g"},
      {"mid/content=5/../6", "mid/6"},
      {"/..", "/"},
      {"/.", "/"},
      {"../../x", "x"},
      {".", ""},
      {"..", ""},
      {"/a/..", "/"},
      {"/a/b/..", "/a/"},
      {"/a//../b", "/a/b"},
      {"", ""},
      {"/a/./b/", "/a/b/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RemoveDotSegments(c.in), c.out) << c.in;
  }
}

// The examples of RFC 3986 section 5.4, and what a playlist's references need.
TEST(URI, Resolve) {
  // Splits into authority "a", path "/b/c/d;p" and query "q"; relative paths below therefore start
  // from "/b/c/".
  auto base = ParseURI("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.has_value());
  struct Case {
    std::string ref, want;
  };
  // For "../../../g" the merged path is "/b/c/../../../g": two ".." empty `out`, the third finds
  // nothing to remove, and "/g" remains. Dot segments after a "?" or "#" stay, since just the path
  // is cleaned. "http:g" stays as it is because a reference with a scheme is not merged, even when
  // the base has the same one.
  const std::vector<Case> cases = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& c : cases) {
    auto ref = ParseURI(c.ref);
    ASSERT_TRUE(ref.has_value()) << c.ref;
    EXPECT_EQ(Resolve(*base, *ref).String(), c.want) << c.ref;
  }

  // A base with an authority and no path gets a "/" before a relative path.
  auto bare = ParseURI("https://cdn.example");
  auto seg = ParseURI("720p/seg1.ts");
  // Both results are checked at once because the next line dereferences both; seg is used again
  // with the second base.
  ASSERT_TRUE(bare && seg);
  EXPECT_EQ(Resolve(*bare, *seg).String(), "https://cdn.example/720p/seg1.ts");

  auto media = ParseURI("https://cdn.example/v/tok123/720p/index.m3u8?sig=1");
  ASSERT_TRUE(media.has_value());
  // "index.m3u8" is replaced but its folder stays, so "720p" appears twice, and the base's "sig=1"
  // is not carried over.
  EXPECT_EQ(Resolve(*media, *seg).String(), "https://cdn.example/v/tok123/720p/720p/seg1.ts");
  auto up = ParseURI("../480p/seg2.ts?x=2");
  ASSERT_TRUE(up.has_value());
  // The ".." removes "720p" from "/v/tok123/720p/../480p/seg2.ts", and the reference keeps its own
  // query.
  EXPECT_EQ(Resolve(*media, *up).String(), "https://cdn.example/v/tok123/480p/seg2.ts?x=2");
}

}  // namespace
}  // namespace velkora::http

namespace velkora::http {
namespace {

// Whatever bytes come, the reader either refuses them or gives a normal form
// that reads back as itself and holds no byte outside the grammar.
TEST(URI, AnyBytesGiveAStableNormalForm) {
  // Mixes delimiters, "%", digits and letters with bytes that must be escaped or refused, so that
  // inputs reach both outcomes.
  const std::string alphabet =
      "aZ09:/?#[]@!$&'()*+,;=-._~% \"<>\\^`{|}\x7f\x80\xc3\xa9\n\t"
      "hts";
  // A fixed seed gives the same inputs in each run, so a failure can be repeated. The unsigned
  // arithmetic wraps at 32 bits, which is well defined.
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat quickly, the lowest one just alternating, and the "%
    // 2" choices below would show it; the shift drops them.
    return seed >> 8;
  };
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string in;
    // About half of the inputs get a valid start, split between a form with an authority and one
    // without; purely random text would seldom reach those paths.
    if (next() % 2 == 0) in = (next() % 2 == 0) ? "https://" : "mailto:";
    size_t n = next() % 24;
    for (size_t k = 0; k < n; ++k) in.push_back(alphabet[next() % alphabet.size()]);
    auto u = ParseURI(in);
    if (!u) continue;
    ++parsed;
    std::string normal = u->String();
    // As unsigned char, bytes from 0x80 up fail the "< 0x7f" test, so any non-ASCII byte left
    // unescaped is caught.
    for (unsigned char c : normal) {
      ASSERT_TRUE(c > 0x20 && c < 0x7f && c != '"' && c != '<' && c != '>' && c != '\\' &&
                  c != '^' && c != '`' && c != '{' && c != '|' && c != '}')
          << in << " -> " << normal;
    }
    auto again = ParseURI(normal);
    ASSERT_TRUE(again.has_value()) << in << " -> " << normal;
    ASSERT_EQ(again->String(), normal) << in;
    // Equal text alone would not show that a part had moved to another component, so scheme and
    // host are compared with the first parse as well.
    ASSERT_EQ(again->scheme, u->scheme) << in;
    ASSERT_EQ(again->HostPort(), u->HostPort()) << in;
  }
  // Refused inputs are skipped above, so a parser that refused nearly everything would pass the
  // loop; this makes sure enough were really checked.
  EXPECT_GT(parsed, 1000);
}

}  // namespace
}  // namespace velkora::http
