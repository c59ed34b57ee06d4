// The client against peers that misbehave on purpose, on raw loopback
// sockets: every case must end with its error, never hang (ctest's time-out
// is only the guard).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "http/client.h"
#include "support/raw_peer.h"

namespace velkora::http {
namespace {

using namespace std::chrono_literals;
using testsupport::RawPeer;

// For peers that stall: the limit is what ends the request.
ClientOptions shortHeaderLimit() {
  ClientOptions o;
  o.proxy = ProxySettings{};
  o.header_timeout = 300ms;
  return o;
}

// For peers that answer at once: a limit no answer meets however loaded the
// machine, so that only what the peer sends decides the outcome.
ClientOptions answeringPeer() {
  ClientOptions o;
  o.proxy = ProxySettings{};
  o.header_timeout = 60s;
  return o;
}

// The request line of a recorded request ("GET /x HTTP/1.1").
std::string requestLine(const std::string& request) {
  return request.substr(0, request.find("\r\n"));
}

bool hasHeader(const std::string& request, std::string_view name) {
  std::string lower;
  for (char c : request) lower.push_back(static_cast<char>(std::tolower(c)));
  return lower.find("\r\n" + std::string(name) + ":") != std::string::npos;
}

std::string answer(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

struct HostileCase {
  const char* name;
  RawPeer::Script script;
  // The address's path; a NUL may be in it.
  std::string path = "/";
  Unreachable::Cause cause = Unreachable::Cause::Timeout;
  // A text the error must hold ("" for none).
  std::string text;
  // The size of a POST body sent with the request; 0: a GET.
  size_t upload = 0;
};

void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

class HostilePeer : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostilePeer, EndsWithItsError) {
  const HostileCase& tc = GetParam();
  RawPeer peer(tc.script);
  // Only a case that ends by the limit runs with a short one: a broken answer
  // must be told as broken, not as late.
  Client c(tc.cause == Unreachable::Cause::Timeout ? shortHeaderLimit() : answeringPeer());
  OutgoingRequest req;
  req.url = peer.URL(tc.path);
  if (tc.upload > 0) {
    req.method = "POST";
    req.body.assign(tc.upload, 'u');
  }
  // Far beyond every limit in play: a case that stops ending shows as its
  // own failure rather than as a hung run.
  auto [ctx, cancel] = Context::Background().WithTimeout(60s);
  auto r = c.Do(ctx, std::move(req));
  ASSERT_FALSE(r.has_value()) << "status " << r->Status();
  EXPECT_TRUE(r.error().Is(ErrUnreachable)) << r.error().Text();
  const Unreachable* u = r.error().As<Unreachable>();
  ASSERT_NE(u, nullptr) << r.error().Text();
  EXPECT_EQ(u->cause, tc.cause) << r.error().Text();
  if (!tc.text.empty()) {
    EXPECT_NE(r.error().Text().find(tc.text), std::string::npos) << r.error().Text();
    EXPECT_EQ(r.error().Text().find("Out of memory"), std::string::npos) << r.error().Text();
  }
}

const std::string kStatus = "HTTP/1.1 200 OK\r\n";

// Answers the request with `head` (status line and headers, without the
// blank line), then `body`, then closes.
RawPeer::Script sendsAndCloses(std::string head, std::string body) {
  return [head = std::move(head), body = std::move(body)](RawPeer::Conn& c) {
    if (c.ReadRequest().empty()) return;
    c.Send(head + "\r\n" + body);
  };
}
const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Client, HostilePeer,
    ::testing::Values(
        HostileCase{"StatusLineThenSilence",
                    [](RawPeer::Conn& c) {
                      if (c.ReadRequest().empty() || !c.Send(kStatus)) return;
                      c.AwaitClose();
                    },
                    "/", Unreachable::Cause::Timeout, ""},
        HostileCase{"AHeaderLineNowAndThen",
                    [](RawPeer::Conn& c) {
                      if (c.ReadRequest().empty() || !c.Send(kStatus)) return;
                      c.Repeat("X-Drip: 1\r\n", 100ms);
                    },
                    "/", Unreachable::Cause::Timeout, ""},
        HostileCase{"ContinueThenSilence",
                    [](RawPeer::Conn& c) {
                      if (c.ReadRequest().empty() || !c.Send(kContinue)) return;
                      c.AwaitClose();
                    },
                    "/", Unreachable::Cause::Timeout, ""},
        HostileCase{"ContinueOverAndOver",
                    [](RawPeer::Conn& c) {
                      if (c.ReadRequest().empty()) return;
                      c.Repeat(kContinue, 100ms);
                    },
                    "/", Unreachable::Cause::Timeout, ""},
        HostileCase{"TwoDifferentLengths",
                    [](RawPeer::Conn& c) {
                      if (c.ReadRequest().empty()) return;
                      c.Send(kStatus + "Content-Length: 3\r\nContent-Length: 10\r\n\r\n0123456789");
                      c.AwaitClose();
                    },
                    "/", Unreachable::Cause::Broken, "two different lengths"},
        HostileCase{"TwoLengthsInOneLine",
                    [](RawPeer::Conn& c) {
                      if (c.ReadRequest().empty()) return;
                      c.Send(kStatus + "Content-Length: 3, 10\r\n\r\n0123456789");
                      c.AwaitClose();
                    },
                    "/", Unreachable::Cause::Broken, "two different lengths"},
        HostileCase{"AnEndlessHeaderLine",
                    [](RawPeer::Conn& c) {
                      if (c.ReadRequest().empty() || !c.Send(kStatus + "X-Long: ")) return;
                      c.Repeat(std::string(16 * 1024, 'a'), 0ms);
                    },
                    "/", Unreachable::Cause::Broken, "the answer's headers are too large"},
        // The library reads a length past 64 bits as none, and the body to
        // the close: a cut body would pass as whole.
        HostileCase{"ALengthPastSixtyFourBits",
                    sendsAndCloses(kStatus + "Content-Length: 99999999999999999999999\r\n", "abc"),
                    "/", Unreachable::Cause::Broken, "invalid length"},
        HostileCase{"ALengthJustPastSixtyFourBits",
                    sendsAndCloses(kStatus + "Content-Length: 9223372036854775808\r\n", "abc"), "/",
                    Unreachable::Cause::Broken, "invalid length"},
        // The library reads "3abc" as 3, "+3" as 3: lengths this client
        // would report otherwise than the body was framed by.
        HostileCase{"ALengthWithATail",
                    sendsAndCloses(kStatus + "Content-Length: 3abc\r\n", "abcdef"), "/",
                    Unreachable::Cause::Broken, "invalid length"},
        HostileCase{"ALengthWithASign", sendsAndCloses(kStatus + "Content-Length: +3\r\n", "abc"),
                    "/", Unreachable::Cause::Broken, "invalid length"},
        HostileCase{"ALengthInHexadecimal",
                    sendsAndCloses(kStatus + "Content-Length: 0x3\r\n", "abc"), "/",
                    Unreachable::Cause::Broken, "invalid length"},
        // The body comes in chunks; the length would be reported beside it.
        HostileCase{
            "ALengthWithChunks",
            sendsAndCloses(kStatus + "Content-Length: 100\r\nTransfer-Encoding: chunked\r\n",
                           "a\r\n0123456789\r\n0\r\n\r\n"),
            "/", Unreachable::Cause::Broken, "both a length and a transfer coding"},
        HostileCase{"ChunksWithALengthAfterThem",
                    sendsAndCloses(kStatus + "Transfer-Encoding: chunked\r\nContent-Length: 10\r\n",
                                   "a\r\n0123456789\r\n0\r\n\r\n"),
                    "/", Unreachable::Cause::Broken, "both a length and a transfer coding"},
        // Far more than the sockets' buffers hold: the send stalls, and no
        // answer ever comes.
        HostileCase{"APeerThatReadsNoBody",
                    [](RawPeer::Conn& c) {
                      if (c.ReadHead().empty()) return;
                      c.Hold();
                    },
                    "/", Unreachable::Cause::Timeout, "the server stopped reading the request body",
                    64u << 20}),
    [](const auto& info) { return std::string(info.param.name); });

// An answer that repeats one length is sound and keeps it.
TEST(ClientHostile, ARepeatedEqualLengthIsKept) {
  RawPeer peer([](RawPeer::Conn& c) {
    if (c.ReadRequest().empty()) return;
    c.Send(kStatus + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc");
    c.AwaitClose();
  });
  Client c(answeringPeer());
  auto r = c.Get(Context::Background(), peer.URL("/"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->ContentLength(), 3);
  EXPECT_EQ(r->ReadAll(100).value_or("<error>"), "abc");
}

// Every plain decimal length that fits is read as it is written, up to the
// largest, and only the head of such an answer is needed to know it.
TEST(ClientHostile, EveryPlainLengthThatFitsIsKept) {
  struct Case {
    const char* header;
    std::int64_t want;
  } cases[] = {
      {"0", 0},
      {"003", 3},
      {"3, 3", 3},
      {"1000000000000000000", 1'000'000'000'000'000'000},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& tc : cases) {
    RawPeer peer([&](RawPeer::Conn& c) {
      if (c.ReadRequest().empty()) return;
      c.Send(kStatus + "Content-Length: " + tc.header + "\r\n\r\nabc");
      c.AwaitClose();
    });
    Client c(answeringPeer());
    auto r = c.Get(Context::Background(), peer.URL("/"));
    ASSERT_TRUE(r.has_value()) << tc.header << ": " << r.error().Text();
    EXPECT_EQ(r->ContentLength(), tc.want) << tc.header;
  }
}

// Chunks without a length are sound: no length is reported, the body is whole.
TEST(ClientHostile, ChunksWithoutALengthReportNone) {
  RawPeer peer([](RawPeer::Conn& c) {
    if (c.ReadRequest().empty()) return;
    c.Send(kStatus + "Transfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n0\r\n\r\n");
    c.AwaitClose();
  });
  Client c(answeringPeer());
  auto r = c.Get(Context::Background(), peer.URL("/"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->ContentLength(), -1);
  EXPECT_EQ(r->ReadAll(100).value_or("<error>"), "0123456789");
}

// A body that a slow server keeps reading may take far longer than the
// header limit to go out; the limit then runs from its last byte.
TEST(ClientHostile, ABodyThatKeepsGoingOutMayOutlastTheHeaderLimit) {
  constexpr size_t kBody = 48u << 20;
  constexpr size_t kPiece = 1u << 20;
  constexpr auto kEvery = 50ms;
  RawPeer peer([&](RawPeer::Conn& c) {
    // Little is held unread here, so that the client's sends follow the
    // pace of this script's reads.
    c.LimitReceiveBuffer(64 * 1024);
    if (c.ReadHead().empty()) return;
    for (size_t left = kBody; left > 0; left -= std::min(left, kPiece)) {
      if (!c.Discard(std::min(left, kPiece))) return;
      std::this_thread::sleep_for(kEvery);
    }
    c.Send(answer("taken"));
    c.AwaitClose();
  });
  ClientOptions o = shortHeaderLimit();
  o.header_timeout = 1s;
  Client c(o);
  OutgoingRequest req;
  req.method = "POST";
  req.url = peer.URL("/upload");
  req.body.assign(kBody, 'u');
  auto began = std::chrono::steady_clock::now();
  auto r = c.Do(Context::Background(), std::move(req));
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->ReadAll(100).value_or("<error>"), "taken");
  // The script's pauses alone outlast the limit several times over (what
  // the sockets hold ahead is a few MiB): a limit on the whole send could
  // not have passed.
  EXPECT_GT(took, 2 * o.header_timeout);
}

// The derived copy's limit runs to the end of the header block too.
TEST(ClientHostile, DerivedHeaderLimitOutlastsAStatusLine) {
  RawPeer peer([](RawPeer::Conn& c) {
    if (c.ReadRequest().empty() || !c.Send(kStatus)) return;
    c.Repeat("X-Drip: 1\r\n", 100ms);
  });
  ClientOptions o = shortHeaderLimit();
  o.header_timeout = 60s;
  Client c = Client(o).WithHeaderTimeout(300ms);
  auto r = c.Get(Context::Background(), peer.URL("/"));
  ASSERT_FALSE(r.has_value());
  const Unreachable* u = r.error().As<Unreachable>();
  ASSERT_NE(u, nullptr) << r.error().Text();
  EXPECT_EQ(u->cause, Unreachable::Cause::Timeout);
}

TEST(ClientHostile, ANulInTheAddressIsRefusedAndNothingIsSent) {
  RawPeer peer([](RawPeer::Conn& c) {
    while (!c.ReadRequest().empty()) {
      if (!c.Send(answer("hi"))) return;
    }
  });
  Client c(answeringPeer());
  for (std::string tail : {std::string("\0/evil", 6), std::string("?q=\0x", 5)}) {
    auto r = c.Get(Context::Background(), peer.URL("/echo/14") + tail);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().Is(ErrUnreachable)) << r.error().Text();
  }
  EXPECT_EQ(peer.Accepted(), 0);
  EXPECT_TRUE(peer.Requests().empty());
}

// A redirect whose body trickles is followed at once: its connection is
// dropped rather than read to the end.
TEST(ClientHostile, ARedirectWithATricklingBodyIsFollowedAtOnce) {
  RawPeer peer([](RawPeer::Conn& c) {
    for (;;) {
      std::string req = c.ReadRequest();
      if (req.empty()) return;
      if (requestLine(req) == "GET /landed HTTP/1.1") {
        if (!c.Send(answer("landed"))) return;
        continue;
      }
      if (!c.Send("HTTP/1.1 302 Found\r\nLocation: /landed\r\nContent-Length: 100000\r\n\r\n")) {
        return;
      }
      c.Repeat("x", 100ms);
      return;
    }
  });
  Client c(answeringPeer());
  auto r = c.Get(Context::Background(), peer.URL("/start"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Status(), 200);
  EXPECT_EQ(r->ReadAll(100).value_or("<error>"), "landed");
}

// A redirect whose little body came with it keeps its connection.
TEST(ClientHostile, ARedirectWithItsWholeBodyKeepsTheConnection) {
  RawPeer peer([](RawPeer::Conn& c) {
    for (;;) {
      std::string req = c.ReadRequest();
      if (req.empty()) return;
      std::string reply = requestLine(req) == "GET /landed HTTP/1.1"
                              ? answer("landed")
                              : "HTTP/1.1 302 Found\r\nLocation: /landed\r\nContent-Length: "
                                "5\r\n\r\nmoved";
      if (!c.Send(reply)) return;
    }
  });
  Client c(answeringPeer());
  auto r = c.Get(Context::Background(), peer.URL("/start"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->ReadAll(100).value_or("<error>"), "landed");
  EXPECT_EQ(peer.Accepted(), 1);
}

TEST(ClientHostile, CredentialsDoNotFollowARedirectToAnotherPort) {
  RawPeer other([](RawPeer::Conn& c) {
    while (!c.ReadRequest().empty()) {
      if (!c.Send(answer("other"))) return;
    }
  });
  const std::string away = other.URL("/landed");
  RawPeer peer([&](RawPeer::Conn& c) {
    for (;;) {
      std::string req = c.ReadRequest();
      if (req.empty()) return;
      std::string line = requestLine(req);
      std::string reply =
          line == "GET /landed HTTP/1.1" ? answer("here")
          : line == "GET /near HTTP/1.1"
              ? "HTTP/1.1 302 Found\r\nLocation: /landed\r\nContent-Length: 0\r\n\r\n"
              : "HTTP/1.1 302 Found\r\nLocation: " + away + "\r\nContent-Length: 0\r\n\r\n";
      if (!c.Send(reply)) return;
    }
  });
  Client c(answeringPeer());
  for (const char* path : {"/near", "/away"}) {
    OutgoingRequest req;
    req.url = peer.URL(path);
    req.header.Set("Authorization", "Bearer secret");
    req.header.Set("Cookie", "session=secret");
    auto r = c.Do(Context::Background(), req);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->Status(), 200);
    (void)r->ReadAll(100);
  }
  auto theirs = other.Requests();
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_FALSE(hasHeader(theirs[0], "authorization")) << theirs[0];
  EXPECT_FALSE(hasHeader(theirs[0], "cookie")) << theirs[0];
  // On the same origin they do follow.
  auto ours = peer.Requests();
  ASSERT_EQ(ours.size(), 3u);
  EXPECT_EQ(requestLine(ours[1]), "GET /landed HTTP/1.1");
  EXPECT_TRUE(hasHeader(ours[1], "authorization")) << ours[1];
  EXPECT_TRUE(hasHeader(ours[1], "cookie")) << ours[1];
}

struct OriginCase {
  const char* from;
  const char* to;
  bool same;
};

TEST(ClientHostile, CredentialsFollowOnlyWithinOneOrigin) {
  const OriginCase cases[] = {
      {"https://a.example/x", "http://a.example/x", false},
      {"http://a.example/x", "https://a.example/x", false},
      {"http://a.example:8080/", "http://a.example:8081/", false},
      {"http://a.example/", "http://b.example/", false},
      {"http://a.example/x", "http://a.example/y?z", true},
      {"http://A.Example/", "http://a.example/", true},
      {"http://a.example/", "http://a.example:80/", true},
      {"https://a.example/", "https://a.example:443/", true},
      {"https://a.example/", "https://a.example:80/", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(detail::SameOrigin(tc.from, tc.to), tc.same) << tc.from << " -> " << tc.to;
  }
}

// A peer that answers each request with its own request line, on one
// connection for as long as the client keeps it.
RawPeer::Script echoLines() {
  return [](RawPeer::Conn& c) {
    for (;;) {
      std::string req = c.ReadRequest();
      if (req.empty()) return;
      if (!c.Send(answer("answer to " + requestLine(req)))) return;
    }
  };
}

TEST(ClientHostile, AFramingHeaderFromTheCallerIsRefusedBeforeAnythingIsSent) {
  RawPeer peer(echoLines());
  Client c(answeringPeer());

  OutgoingRequest post;
  post.method = "POST";
  post.url = peer.URL("/submit");
  post.header.Set("Content-Length", "5");
  post.body =
      "hello"
      "GET /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto p = c.Do(Context::Background(), post);
  ASSERT_FALSE(p.has_value());
  EXPECT_FALSE(p.error().Is(ErrUnreachable)) << p.error().Text();
  EXPECT_NE(p.error().Text().find("Content-Length"), std::string::npos) << p.error().Text();

  auto g = c.Get(Context::Background(), peer.URL("/next"));
  ASSERT_TRUE(g.has_value()) << g.error().Text();
  EXPECT_EQ(g->ReadAll(100).value_or("<error>"), "answer to GET /next HTTP/1.1");

  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(requestLine(seen[0]), "GET /next HTTP/1.1");
}

TEST(ClientHostile, EveryFramingHeaderIsRefused) {
  RawPeer peer(echoLines());
  Client c(answeringPeer());
  for (const char* name :
       {"Content-Length", "Transfer-Encoding", "Host", "Connection", "Upgrade", "TE", "Trailer",
        "Keep-Alive", "Proxy-Connection", "content-length", "HOST"}) {
    OutgoingRequest req;
    req.method = "POST";
    req.url = peer.URL("/x");
    req.header.Set(name, "1");
    req.body = "{}";
    auto r = c.Do(Context::Background(), req);
    EXPECT_FALSE(r.has_value()) << name;
  }
  EXPECT_EQ(peer.Accepted(), 0);
  // Other headers still go out as given.
  OutgoingRequest ok;
  ok.url = peer.URL("/fine");
  ok.header.Set("X-Trace", "1");
  auto r = c.Do(Context::Background(), ok);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(hasHeader(seen[0], "x-trace"));
}

}  // namespace
}  // namespace velkora::http
