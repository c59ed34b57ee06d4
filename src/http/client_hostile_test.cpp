// The client against peers that misbehave on purpose, on raw loopback
// sockets: every case must end with its error, never hang (ctest's time-out
// is only the guard).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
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
  // The error comes while the body is read: the answer's head was sound.
  bool in_body = false;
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
  auto got = c.Do(ctx, std::move(req));
  Result<std::string> r = Fail("no answer");
  if (tc.in_body) {
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    r = got->ReadAll(1u << 20);
  } else {
    ASSERT_FALSE(got.has_value()) << "status " << got->Status();
    r = Fail(got.error());
  }
  ASSERT_FALSE(r.has_value()) << "body " << *r;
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

// `body` as one chunk and the last chunk, with no trailer.
std::string chunked(std::string_view body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return std::string(size) + "\r\n" + std::string(body) + "\r\n0\r\n\r\n";
}

// A chunked answer whose chunks (and what follows them) are `chunks`.
RawPeer::Script sendsChunks(std::string chunks) {
  return sendsAndCloses(kStatus + "Transfer-Encoding: chunked\r\n", std::move(chunks));
}

// Reads the request's head and the first `n` bytes of its body, then nothing more.
RawPeer::Script readsThenHolds(size_t n) {
  return [n](RawPeer::Conn& c) {
    if (c.ReadHead().empty() || !c.Discard(n)) return;
    c.Hold();
  };
}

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
                    64u << 20},
        // What a peer took once does not keep the request alive after it
        // stopped taking more.
        HostileCase{"APeerThatReadsOneByteOfTheBody", readsThenHolds(1), "/",
                    Unreachable::Cause::Timeout, "the server stopped reading the request body",
                    64u << 20},
        HostileCase{"APeerThatReadsHalfTheBody", readsThenHolds(32u << 20), "/",
                    Unreachable::Cause::Timeout, "the server stopped reading the request body",
                    64u << 20},
        // No coding is asked for: any but chunked alone would hand over a
        // body still coded (chunked twice comes out as chunk lines).
        HostileCase{"ChunkedTwiceInOneLine",
                    sendsAndCloses(kStatus + "Transfer-Encoding: chunked, chunked\r\n",
                                   chunked(chunked("hello"))),
                    "/", Unreachable::Cause::Broken, "is not chunked alone"},
        HostileCase{"ChunkedOverTwoLines",
                    sendsAndCloses(kStatus +
                                       "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
                                   chunked(chunked("hello"))),
                    "/", Unreachable::Cause::Broken, "is not chunked alone"},
        HostileCase{"ACompressionBeforeChunks",
                    sendsAndCloses(kStatus + "Transfer-Encoding: gzip, chunked\r\n",
                                   chunked("\x1f\x8b not really gzip")),
                    "/", Unreachable::Cause::Broken, "is not chunked alone"},
        HostileCase{"AnUnknownCoding",
                    sendsAndCloses(kStatus + "Transfer-Encoding: x-velkora\r\n", "hello"), "/",
                    Unreachable::Cause::Broken, "is not chunked alone"},
        HostileCase{"ChunkedWithAParameter",
                    sendsAndCloses(kStatus + "Transfer-Encoding: chunked;x=1\r\n", chunked("hello")),
                    "/", Unreachable::Cause::Broken, "is not chunked alone"},
        // Read by the library as no chunks at all: the chunk lines would
        // pass as content.
        HostileCase{"ChunkedBesideEmptyListItems",
                    sendsAndCloses(kStatus + "Transfer-Encoding: , chunked,\r\n", chunked("hello")),
                    "/", Unreachable::Cause::Broken, "is not chunked alone"},
        HostileCase{"AnEmptyCoding",
                    sendsAndCloses(kStatus + "Transfer-Encoding: \r\n", "hello"), "/",
                    Unreachable::Cause::Broken, "is not chunked alone"},
        HostileCase{"AnUnknownCodingBesideALength",
                    sendsAndCloses(kStatus + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n",
                                   "hello"),
                    "/", Unreachable::Cause::Broken, "is not chunked alone"},
        // A size line is hex digits and an optional extension, nothing else:
        // the library alone would read each of these as a size and go on.
        HostileCase{"AChunkSizeWithATail", sendsChunks("5x\r\nhello\r\n0\r\n\r\n"), "/",
                    Unreachable::Cause::Broken, "chunk size line", 0, true},
        HostileCase{"AChunkSizeAndAWord", sendsChunks("5 x\r\nhello\r\n0\r\n\r\n"), "/",
                    Unreachable::Cause::Broken, "chunk size line", 0, true},
        HostileCase{"AChunkSizeAndABlank", sendsChunks("5 \r\nhello\r\n0\r\n\r\n"), "/",
                    Unreachable::Cause::Broken, "chunk size line", 0, true},
        HostileCase{"AChunkSizeWithASign", sendsChunks("+5\r\nhello\r\n0\r\n\r\n"), "/",
                    Unreachable::Cause::Broken, "chunk size line", 0, true},
        HostileCase{"AChunkSizeWithAHexPrefix", sendsChunks("0x5\r\nhello\r\n0\r\n\r\n"), "/",
                    Unreachable::Cause::Broken, "chunk size line", 0, true},
        HostileCase{"ALaterChunkSizeWithATail",
                    sendsChunks("2\r\nhe\r\n3;ok\r\nllo\r\n1x\r\n!\r\n0\r\n\r\n"), "/",
                    Unreachable::Cause::Broken, "chunk size line", 0, true},
        HostileCase{"AChunkSizePastSixtyFourBits",
                    sendsChunks("10000000000000005\r\nhello\r\n0\r\n\r\n"), "/",
                    Unreachable::Cause::Broken, "chunk size is too large", 0, true},
        HostileCase{"AChunkLongerThanItsSize", sendsChunks("3\r\nhello\r\n0\r\n\r\n"), "/",
                    Unreachable::Cause::Broken, "longer than its size", 0, true},
        // Endless framing that holds no content ends, not only the caller's wait.
        HostileCase{"AnEndlessChunkExtension",
                    [](RawPeer::Conn& c) {
                      if (c.ReadRequest().empty() ||
                          !c.Send(kStatus + "Transfer-Encoding: chunked\r\n\r\n5;x=")) {
                        return;
                      }
                      c.Repeat(std::string(1024, 'a'), 0ms);
                    },
                    "/", Unreachable::Cause::Broken, "chunk size line is too long", 0, true},
        HostileCase{"AnEndlessTrailer",
                    [](RawPeer::Conn& c) {
                      if (c.ReadRequest().empty() ||
                          !c.Send(kStatus + "Transfer-Encoding: chunked\r\n\r\n" +
                                  "5\r\nhello\r\n0\r\n")) {
                        return;
                      }
                      c.Repeat("X-Trailer: " + std::string(1000, 'a') + "\r\n", 0ms);
                    },
                    "/", Unreachable::Cause::Broken, "trailer fields are too large", 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Sends `data` in pieces of `piece` bytes, each `pause` after the last, so
// that the client reads it in many reads.
bool sendInPieces(RawPeer::Conn& c, std::string_view data, size_t piece,
                  std::chrono::milliseconds pause) {
  for (size_t at = 0; at < data.size(); at += piece) {
    if (!c.Send(data.substr(at, piece)) || !c.Pause(pause)) return false;
  }
  return true;
}

// A chunked answer of "hello" whose trailer carries `trailer` (its lines,
// each ending in CRLF). `late`: the trailer comes in a read of its own;
// `piecemeal`: the whole answer comes a few bytes a read.
enum class Timing { OneRead, LateTrailer, Piecemeal };
RawPeer::Script withTrailer(std::string trailer, Timing timing) {
  return [trailer = std::move(trailer), timing](RawPeer::Conn& c) {
    if (c.ReadRequest().empty()) return;
    const std::string head =
        kStatus +
        "Transfer-Encoding: chunked\r\nContent-Type: text/plain\r\nETag: \"head\"\r\n\r\n";
    const std::string chunks = "5\r\nhello\r\n0\r\n";
    const std::string end = trailer + "\r\n";
    bool sent = false;
    switch (timing) {
      case Timing::OneRead:
        sent = c.Send(head + chunks + end);
        break;
      case Timing::LateTrailer:
        sent = c.Send(head + chunks) && c.Pause(300ms) && c.Send(end);
        break;
      case Timing::Piecemeal:
        sent = sendInPieces(c, head + chunks + end, 7, 5ms);
        break;
    }
    if (sent) c.AwaitClose();
  };
}

const std::string kTrailerFields =
    "X-New-Token: from-trailer\r\nETag: \"trailer\"\r\nContent-Type: text/html\r\n";
const std::string kFramingTrailer = "Content-Length: 3\r\nTransfer-Encoding: gzip\r\n";

// Reads the request's head and `fast` bytes of its body at once (what the
// connection's first window let in), then `slow` bytes about 1 KiB every
// 100 ms (the small receive buffer keeps the rest queued on the client's
// side, and each read lets a little more in), then the `rest` at once
// before answering.
RawPeer::Script readsSlowly(size_t fast, size_t slow, size_t rest) {
  return [fast, slow, rest](RawPeer::Conn& c) {
    c.LimitReceiveBuffer(1024);
    if (c.ReadHead().empty() || !c.Discard(fast)) return;
    for (size_t taken = 0; taken < slow; taken += 1024) {
      if (!c.Discard(1024)) return;
      std::this_thread::sleep_for(100ms);
    }
    if (!c.Discard(rest) || !c.Send(answer("taken"))) return;
    c.AwaitClose();
  };
}

// 1 MiB of content, and the same in chunks of 16 KiB.
std::string largeContent() {
  std::string s(1u << 20, 0);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}
std::string largeChunks() {
  const std::string content = largeContent();
  std::string out;
  for (size_t at = 0; at < content.size(); at += 16u << 10) {
    out += "4000\r\n" + content.substr(at, 16u << 10) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Answers from a hostile peer that are sound once read as HTTP reads them.
struct KeptCase {
  const char* name;
  RawPeer::Script script;
  int status = 200;
  std::int64_t length = -1;
  std::string body;
  // Header fields with the one value each must have ("": none at all).
  std::vector<std::pair<std::string, std::string>> header = {};
  // The size of a POST body sent with the request; 0: a GET.
  size_t upload = 0;
  std::chrono::milliseconds header_timeout = 60s;
};

void PrintTo(const KeptCase& c, std::ostream* os) {
  *os << c.name;
}

class KeptAnswer : public ::testing::TestWithParam<KeptCase> {};

TEST_P(KeptAnswer, ComesOutAsHTTPReadsIt) {
  const KeptCase& tc = GetParam();
  RawPeer peer(tc.script);
  ClientOptions o = answeringPeer();
  o.header_timeout = tc.header_timeout;
  Client c(o);
  OutgoingRequest req;
  req.url = peer.URL("/");
  if (tc.upload > 0) {
    req.method = "POST";
    req.body.assign(tc.upload, 'u');
  }
  auto [ctx, cancel] = Context::Background().WithTimeout(60s);
  auto r = c.Do(ctx, std::move(req));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Status(), tc.status);
  EXPECT_EQ(r->ContentLength(), tc.length);
  for (const auto& [name, value] : tc.header) {
    auto values = r->Header().Values(name);
    if (value.empty()) {
      EXPECT_TRUE(values.empty()) << name << ": " << (values.empty() ? "" : values.front());
    } else {
      EXPECT_EQ(values, std::vector<std::string>{value}) << name;
    }
  }
  auto body = r->ReadAll(2u << 20);
  ASSERT_TRUE(body.has_value()) << body.error().Text();
  EXPECT_TRUE(*body == tc.body) << body->substr(0, 200);
  // Whatever came after the body changed nothing read before it either.
  EXPECT_EQ(r->Status(), tc.status);
  EXPECT_TRUE(r->Header().Values("X-New-Token").empty());
}

// The fields of the answer's own header section, as the trailer cases send them.
const std::vector<std::pair<std::string, std::string>> kHeadOnly = {
    {"X-New-Token", ""}, {"ETag", "\"head\""}, {"Content-Type", "text/plain"}};
const std::vector<std::pair<std::string, std::string>> kNoFraming = {
    {"Content-Length", ""}, {"Transfer-Encoding", "chunked"}};

INSTANTIATE_TEST_SUITE_P(
    Client, KeptAnswer,
    ::testing::Values(
        // Trailer fields never join the header section, however they arrive.
        KeptCase{"TrailerFieldsInTheSameRead", withTrailer(kTrailerFields, Timing::OneRead), 200,
                 -1, "hello", kHeadOnly},
        KeptCase{"TrailerFieldsInALaterRead", withTrailer(kTrailerFields, Timing::LateTrailer), 200,
                 -1, "hello", kHeadOnly},
        KeptCase{"TrailerFieldsAFewBytesARead", withTrailer(kTrailerFields, Timing::Piecemeal), 200,
                 -1, "hello", kHeadOnly},
        // Nor do they frame the answer or refuse it.
        KeptCase{"FramingFieldsInTheSameRead", withTrailer(kFramingTrailer, Timing::OneRead), 200,
                 -1, "hello", kNoFraming},
        KeptCase{"FramingFieldsInALaterRead", withTrailer(kFramingTrailer, Timing::LateTrailer),
                 200, -1, "hello", kNoFraming},
        KeptCase{"AStatusLineInTheTrailer",
                 withTrailer("HTTP/1.1 500 Oops\r\nX-After: 1\r\n", Timing::OneRead),
                 200,
                 -1,
                 "hello",
                 {{"X-After", ""}, {"ETag", "\"head\""}}},
        // Size lines in every form they may take, read across many reads too.
        KeptCase{"ChunkSizesWithExtensionsAndZeros",
                 sendsChunks("2;a=b\r\nhe\r\n003 ;x\r\nllo\r\n9\t;\r\n, chunks!\r\n"
                             "0;end\r\n\r\n"),
                 200, -1, "hello, chunks!"},
        KeptCase{"ChunksAFewBytesARead",
                 [](RawPeer::Conn& c) {
                   if (c.ReadRequest().empty()) return;
                   if (sendInPieces(c,
                                    kStatus + "Transfer-Encoding: chunked\r\n\r\n" +
                                        "2;a=b\r\nhe\r\n003 ;x\r\nllo\r\n9\r\n, chunks!\r\n"
                                        "0\r\nX-T: 1\r\n\r\n",
                                    3, 2ms)) {
                     c.AwaitClose();
                   }
                 },
                 200, -1, "hello, chunks!"},
        KeptCase{"ManyLargeChunksInOneSend", sendsChunks(largeChunks()), 200, -1, largeContent()},
        KeptCase{"ChunkedInCapitals",
                 sendsAndCloses(kStatus + "Transfer-Encoding: Chunked\r\n", chunked("hello")), 200,
                 -1, "hello"},
        // These carry no body, whatever length they name.
        KeptCase{"ANoContentWithALength",
                 sendsAndCloses("HTTP/1.1 204 No Content\r\nContent-Length: 8\r\n", ""), 204, 0,
                 ""},
        KeptCase{
            "ANotModifiedWithALength",
            sendsAndCloses("HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\nContent-Length: 8\r\n", ""),
            304, 0, ""},
        // A reader that keeps taking bytes, however slowly, is not a
        // stopped one: its pace (about 10 KiB/s) empties what the client's
        // send queue holds of this body only after several header limits.
        KeptCase{"ASlowReaderOfTheBody",
                 readsSlowly(128u << 10, 32u << 10, 16u << 10),
                 200,
                 5,
                 "taken",
                 {},
                 (128u + 32u + 16u) << 10,
                 1s}),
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
