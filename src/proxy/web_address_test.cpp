// Addresses of the plain shape are read in place exactly as libcurl's URL API
// reads them; every other address is left to the URL API.
#include "proxy/web_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velkora::proxy {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of WebAddress: inside the unnamed namespace below it would not be found, and failures would show
// raw bytes. The "?" is printed even when the query is empty.
void PrintTo(const WebAddress& a, std::ostream* os) {
  *os << "{" << a.origin << " " << a.path << " ?" << a.query << "}";
}

namespace {

// The plain reading gives views into `a`; copying them into a WebAddress lets a result be compared
// with the other two readers' by one ==. An absent reading stays absent.
std::optional<WebAddress> plainParts(std::string_view a) {
  auto p = ReadPlainWebAddress(a);
  if (!p) return std::nullopt;
  return WebAddress{std::string(p->origin), std::string(p->path), std::string(p->query)};
}

TEST(WebAddress, ReadsAsTheURLAPIDoes) {
  struct Case {
    std::string in;
    std::optional<WebAddress> want;
    bool plain;
  };
  const WebAddress cdnX{"https://cdn.example", "/x", ""};
  const Case cases[] = {
      {"https://cdn.example/v/a.m3u8?token=abc",
       WebAddress{"https://cdn.example", "/v/a.m3u8", "token=abc"}, true},
      {"https://cdn.example/x", cdnX, true},
      {"https://cdn.example/x#frag", cdnX, true},
      {"https://cdn.example/x?", cdnX, true},
      {"https://cdn.example/x?#f", cdnX, true},
      {"https://cdn.example", WebAddress{"https://cdn.example", "/", ""}, true},
      {"https://cdn.example?q=1", WebAddress{"https://cdn.example", "/", "q=1"}, true},
      {"https://cdn.example#f", WebAddress{"https://cdn.example", "/", ""}, true},
      {"http://cdn.example:8080", WebAddress{"http://cdn.example:8080", "/", ""}, true},
      {"https://cdn.example:8443/x", WebAddress{"https://cdn.example:8443", "/x", ""}, true},
      {"http://cdn.example:80/x", WebAddress{"http://cdn.example:80", "/x", ""}, true},
      {"https://cdn.example/a/../b//c", WebAddress{"https://cdn.example", "/a/../b//c", ""}, true},
      {"https://cdn.example/a'b(c)*+,;=:@!$&~?q=/?x#f?g",
       WebAddress{"https://cdn.example", "/a'b(c)*+,;=:@!$&~", "q=/?x"}, true},
      {"http://1.example/x", WebAddress{"http://1.example", "/x", ""}, true},
      // left to the URL API, which normalises or keeps them
      {"https://cdn.example/v/a%20b/x.m3u8?t=1#frag",
       WebAddress{"https://cdn.example", "/v/a%20b/x.m3u8", "t=1"}, false},
      {"http://cdn.example:0080/x", WebAddress{"http://cdn.example:80", "/x", ""}, false},
      {"https://cdn.example:/x", cdnX, false},
      {"HTTPS://CDN.Example/A", WebAddress{"https://CDN.Example", "/A", ""}, false},
      {"https://[::1]:8080/x", WebAddress{"https://[::1]:8080", "/x", ""}, false},
      {"http://127.1/x", WebAddress{"http://127.0.0.1", "/x", ""}, false},
      {"http://0x7f.1/x", WebAddress{"http://127.0.0.1", "/x", ""}, false},
      {"https:/cdn.example/x", cdnX, false},
      {"https://cdn.example/a\\b", WebAddress{"https://cdn.example", "/a\\b", ""}, false},
      {"https://cdn.example/a|b", WebAddress{"https://cdn.example", "/a|b", ""}, false},
      {"https://cdn.example/\xc3\xa9", WebAddress{"https://cdn.example", "/\xc3\xa9", ""}, false},
      {"https://a_b.example/x", WebAddress{"https://a_b.example", "/x", ""}, false},
      // no local address
      {"https://user:pw@cdn.example/x", std::nullopt, false},
      {"https://user@cdn.example/x", std::nullopt, false},
      {"https://@cdn.example/x", std::nullopt, false},
      {"/relative/x.m3u8", std::nullopt, false},
      {"data:text/plain,hi", std::nullopt, false},
      {"ftp://cdn.example/x", std::nullopt, false},
      {"https://cdn.example/a b", std::nullopt, false},
      {"https://cdn.example:65536/x", std::nullopt, false},
      {"", std::nullopt, false},
      // the URL API would read only up to the zero byte
      {std::string("https://cdn.example/x\0/y", 24), std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadWebAddress(c.in), c.want) << c.in;
    EXPECT_EQ(ReadWebAddressByCurl(c.in), c.want) << c.in;
    // ReadWebAddress gives the same parts by either road, so the checks above cannot tell which
    // one was taken. This one notices when an address moves from one road to the other.
    EXPECT_EQ(ReadPlainWebAddress(c.in).has_value(), c.plain) << c.in;
    // For the remaining rows the plain reading is absent by the check above, and comparing it with
    // `want` would fail wherever libcurl does read the address.
    if (c.plain) {
      EXPECT_EQ(plainParts(c.in), c.want) << c.in;
    }
  }
}

// Joins every scheme, authority and rest, and takes libcurl's answer as the expected one, so new
// entries need no parts written out by hand.
TEST(WebAddress, EveryPlainReadingIsTheURLAPIs) {
  const std::string schemes[] = {"http://", "https://", "HTTP://", "ftp://", "https:/"};
  const std::string authorities[] = {"cdn.example",
                                     "cdn.example:8443",
                                     "cdn.example:443",
                                     "a-b.c-d.example",
                                     "cdn0.example",
                                     "x.y",
                                     "e",
                                     "1.example",
                                     "127.0.0.1",
                                     "1.2.3.4a",
                                     "cdn.example.",
                                     "-a.b",
                                     "a..b",
                                     ":8080",
                                     "cdn.example:08443",
                                     "cdn.example:65535",
                                     "cdn.example:65536",
                                     "cdn.example:0",
                                     "u@cdn.example",
                                     "CDN.example",
                                     "cdn.example:",
                                     "[::1]",
                                     "a.0x1",
                                     ""};
  const std::string rests[] = {"",       "/",        "/a/b.m3u8", "?q",        "/p?q=1&r=2",
                               "/p?",    "/p#f",     "/p?q#f",    "/a%2Fb",    "/a/./../b",
                               "//x",    "/p?q?r/s", "/a:b@c",    "/~u/x.vtt", "/p#f#g",
                               "/p#f?g", "/a\\b",    "/a b",      "/a\"b",     "/{x}",
                               "#",      "?",        "/a?b%20c",  "/p?q#f%zz"};
  int plain = 0;
  for (const auto& scheme : schemes) {
    for (const auto& authority : authorities) {
      for (const auto& rest : rests) {
        const std::string a = scheme + authority + rest;
        const auto byCurl = ReadWebAddressByCurl(a);
        if (auto p = plainParts(a)) {
          ++plain;
          // Both sides are optionals, so this also fails when the plain reading takes an address
          // that libcurl refuses. The opposite case, a plain reading that declines what libcurl
          // reads, is allowed.
          EXPECT_EQ(p, byCurl) << a;
        }
        EXPECT_EQ(ReadWebAddress(a), byCurl) << a;
      }
    }
  }
  // The plain reading was tried on many of them, not on a few.
  EXPECT_GT(plain, 300);
}

}  // namespace
}  // namespace velkora::proxy
