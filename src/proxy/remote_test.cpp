// Remote media through the app: media addresses rewritten onto the app's
// origin, event streams rewritten line by line, and the local addresses served.
#include <algorithm>
#include <random>
#include <thread>

#include "json/json.h"
#include "json/raw.h"
#include "proxy/downloads_testing.h"
#include "proxy/event_lines.h"
#include "proxy/web_address.h"
#include "support/raw_peer.h"
#include "support/serve.h"

namespace velkora::proxy::testing {
namespace {

// A writer that keeps the answer and counts what was written, and its largest
// single write.
class CountingWriter final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return rec.Header(); }
  void WriteHeader(int status) override { rec.WriteHeader(status); }
  Result<void> Write(std::string_view data) override {
    // Counted before it is recorded, so a reader that runs later sees the total of the bytes
    // handed over up to then.
    written += data.size();
    largest = std::max(largest, data.size());
    return rec.Write(data);
  }
  void Flush() override { ++flushes; }

  http::Recorder rec;
  std::size_t written = 0;
  std::size_t largest = 0;
  std::size_t flushes = 0;
};

// A peer's body given in pieces of at most `piece` bytes. After each read it
// notes what the reader holds: every byte given so far less every byte the
// writer was handed (nothing is written while a read runs). That is exact
// while lines pass unchanged and keep their length; a lengthened line makes
// it fall short after it.
class HoldingBody final : public http::Reader {
 public:
  // Keeps a reference to the writer, which must therefore outlive this body.
  HoldingBody(std::string data, std::size_t piece, const CountingWriter& w)
      : data_(std::move(data)), piece_(piece), w_(w) {}
  // Gives the smallest of the room in the buffer, the piece size and what is left: with room for
  // 8, pieces of 5 and 3 bytes left it gives 3. Once the data is used up it returns 0, the end of
  // the body.
  Result<size_t> Read(std::span<char> buf) override {
    const std::size_t n = std::min({buf.size(), piece_, data_.size() - given_});
    std::copy_n(data_.data() + given_, n, buf.data());
    given_ += n;
    // The difference is taken signed because a rewritten line can put the writer ahead of the
    // reader: 10 bytes given and 14 written is -4, which unsigned would wrap to a huge value and
    // spoil the maximum.
    most = std::max(most,
                    static_cast<std::ptrdiff_t>(given_) - static_cast<std::ptrdiff_t>(w_.written));
    return n;
  }

  std::ptrdiff_t most = 0;  // the most held after any read

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t given_ = 0;
  const CountingWriter& w_;
};

// Reaches the proxy's rewriting and serving through DownloadsPeer, without a trip through the
// routes. Note the difference between the helpers: via makes the proxy remember the origin, so
// that serveRemote can find it afterwards, while idOf works out the identifier and leaves the
// proxy untouched.
class RemoteTest : public ProxyTest {
 protected:
  std::string via(const std::string& a) { return DownloadsPeer::viaApp(proxy, a); }
  std::string rewrite(std::string b) { return DownloadsPeer::withMediaViaApp(proxy, std::move(b)); }
  // The same digest that the proxy takes of an origin, port included; 8 bytes of it make 16 hex
  // digits.
  std::string idOf(const std::string& origin) { return digestHex(origin, 8); }
};

TEST(RawValue, KeepsNumbersAndSortsKeysAtEveryDepth) {
  const std::string in =
      R"( {"b":[1,{"z":1e400,"a":"x\u0041"}],"a":123456789012345678901234567890,"a":-0.5} tail)";
  auto v = json::raw::DecodeFirst(in);
  ASSERT_TRUE(v);
  EXPECT_EQ(json::raw::Encode(*v), R"({"a":-0.5,"b":[1,{"a":"x\u0041","z":1e400}]})");
  for (const char* bad : {"", "{", "[1,]", R"({"a" 1})", "tru", "\"open", "[1 2]"}) {
    EXPECT_FALSE(json::raw::DecodeFirst(bad)) << bad;
  }
  // Only the first value counts: "01" is 0 and then something else.
  auto first = json::raw::DecodeFirst("01");
  ASSERT_TRUE(first);
  EXPECT_EQ(json::raw::Encode(*first), "0");
  // Many members, in reverse order, with a key given twice: sorted, the
  // later value standing; keys that need escapes are written as Quote writes them.
  std::string many = "{", want = "{";
  // Runs from k140 down to k101, so the input is in exactly the reverse of the wanted order.
  for (int k = 40; k >= 1; --k)
    many += "\"k" + std::to_string(100 + k) + "\":" + std::to_string(k) + ",";
  // Repeats k120, the member of k == 20, with another value, and adds a key written with escapes;
  // "q" sorts after "k", so that one comes last.
  many += R"("k120":"again","q\"\u00e9\n":1})";
  for (int k = 1; k <= 40; ++k) {
    want += "\"k" + std::to_string(100 + k) +
            "\":" + (k == 20 ? std::string("\"again\"") : std::to_string(k)) + ",";
  }
  want += json::Quote("q\"\xc3\xa9\n") + ":1}";
  auto sorted = json::raw::DecodeFirst(many);
  ASSERT_TRUE(sorted);
  EXPECT_EQ(json::raw::Encode(*sorted), want);
  auto small = json::raw::DecodeFirst(R"({"c":1,"b":2,"c":3,"a":[{"y":1,"x":2}]})");
  ASSERT_TRUE(small);
  // The second argument is the expected size of the output. Far too small here, it must not cut
  // the text short.
  EXPECT_EQ(json::raw::Encode(*small, 4), R"({"a":[{"x":2,"y":1}],"b":2,"c":3})");
  // Nested 200000 levels deep: a reader or writer that called itself for each level could run out
  // of stack here.
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  auto d = json::raw::DecodeFirst(deep);
  ASSERT_TRUE(d);
  EXPECT_EQ(json::raw::Encode(*d), deep);
}

TEST_F(RemoteTest, ViaAppRewritesOnlyAbsoluteWebAddresses) {
  const std::string id = idOf("https://cdn.example");
  // The cases fix what an address keeps and loses: percent escapes and the query stay as written,
  // the fragment goes, an address with no path gets "/", and a port is part of the origin and so
  // changes the identifier. Addresses with a user name, relative ones and other schemes come back
  // unchanged.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://cdn.example/v/a%20b/x.m3u8?t=1#frag",
       "/_desktop/remote/" + id + "/v/a%20b/x.m3u8?t=1"},
      {"https://cdn.example", "/_desktop/remote/" + id + "/"},
      {"https://user:pw@cdn.example/x", "https://user:pw@cdn.example/x"},
      {"/relative/x.m3u8", "/relative/x.m3u8"},
      {"data:text/plain,hi", "data:text/plain,hi"},
      {"ftp://cdn.example/x", "ftp://cdn.example/x"},
      {"https://cdn.example:8443/x", "/_desktop/remote/" + idOf("https://cdn.example:8443") + "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(via(c.in), c.want) << c.in;
  EXPECT_EQ(id.size(), 16u);
}

TEST_F(RemoteTest, GoldenBodies) {
  const std::string id = idOf("https://cdn.example");
  const std::string local = "/_desktop/remote/" + id + "/h.m3u8";
  // A body that changes is written anew, so its keys come out sorted at each depth, and a long
  // number keeps its digits. The last case has an object under "caption_tracks": that is not the
  // list of tracks, so it is searched like other members and its "hls_url" is rewritten.
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"z":123456789012345678901234567890,"hls_url":"https://cdn.example/h.m3u8"})",
       R"({"hls_url":")" + local + R"(","z":123456789012345678901234567890})"},
      {R"({"items":[{"video":{"original_url":"https://cdn.example/h.m3u8"}}]})",
       R"({"items":[{"video":{"original_url":")" + local + R"("}}]})"},
      {R"({"caption_tracks":[{"url":"https://cdn.example/h.m3u8","b":1},{"url":3},"x"],"hls_url":null})",
       R"({"caption_tracks":[{"b":1,"url":")" + local + R"("},{"url":3},"x"],"hls_url":null})"},
      {R"({"caption_tracks":{"hls_url":"https://cdn.example/h.m3u8"}})",
       R"({"caption_tracks":{"hls_url":")" + local + R"("}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite(c.in), c.want) << c.in;
  // Bodies in which nothing is rewritten come back byte for byte, spaces and key order included.
  // They leave by different exits: the first is parsed but has no web address, the second lacks
  // the quoted name that mightNameMedia looks for, and the third has it but is no JSON.
  for (std::string same : {std::string(R"({ "b":1, "hls_url" : "/local.m3u8" })"),
                           std::string(R"({"text":"hls_url is https://cdn.example/x"})"),
                           std::string("not json \"hls_url\"")}) {
    EXPECT_EQ(rewrite(same), same);
  }
}

TEST_F(RemoteTest, OnlyTheOriginsThatTheAnswerKeepsBecomeKnown) {
  // Tells whether the proxy remembers an origin by the order of the checks in serveRemote: the
  // identifier is looked up before the line is checked.
  auto known = [&](const std::string& origin) {
    // With the line down a known origin gets the offline problem, an
    // unknown one 404, and nothing is fetched.
    auto r = request("GET", "/_desktop/remote/" + idOf(origin) + "/x");
    http::Recorder rec;
    DownloadsPeer::serveRemote(proxy, rec, r);
    // Without this check another status, such as that of a real fetch, would pass for an unknown
    // origin.
    EXPECT_TRUE(rec.Code() == 503 || rec.Code() == 404) << rec.Code();
    return rec.Code() == 503;
  };
  // Must come before the first use of known, which tells 503 from 404 only while the line is down.
  // Rewriting does not need the line.
  online->Set(false);
  const std::string id = idOf("https://cdn.example");
  // In each case the one-pass rewrite has already worked out an identifier for an address that a
  // later member of the same key puts out. It reports a dropped change, and the body is done again
  // from the value tree. In the first case the tree then holds just "/local", nothing changes, and
  // the original text comes back with both members.
  struct Case {
    std::string in, want;
  } cases[] = {
      // the member that names media is put out by a later one of its key
      {R"({"hls_url":"https://gone1.example/a","hls_url":"/local"})",
       R"({"hls_url":"https://gone1.example/a","hls_url":"/local"})"},
      {R"({"a":{"original_url":"https://gone2.example/a"},"a":1,"hls_url":"https://cdn.example/h"})",
       R"({"a":1,"hls_url":"/_desktop/remote/)" + id + R"(/h"})"},
      {R"({"hls_url":null,"caption_tracks":[{"url":"https://gone3.example/a","url":"https://cdn.example/c"}]})",
       R"({"caption_tracks":[{"url":"/_desktop/remote/)" + id + R"(/c"}],"hls_url":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite(c.in), c.want) << c.in;
  EXPECT_TRUE(known("https://cdn.example"));
  for (const char* gone :
       {"https://gone1.example", "https://gone2.example", "https://gone3.example"}) {
    EXPECT_FALSE(known(gone)) << gone;
  }

  // Many origins in one answer: each becomes known.
  std::string body = "[", want = "[";
  // Forty origins are more than the 16 that originIDs keeps in its short list, so 24 land in its
  // map. Both must be handed to the proxy when the rewrite ends, or part of these addresses would
  // answer 404.
  for (int k = 0; k < 40; ++k) {
    const std::string origin = "https://h" + std::to_string(k) + ".example";
    body += R"({"hls_url":")" + origin + R"(/v.m3u8"},)";
    want += R"({"hls_url":"/_desktop/remote/)" + idOf(origin) + R"(/v.m3u8"},)";
  }
  // Turns the comma after the last element into the closing bracket.
  body.back() = ']';
  want.back() = ']';
  EXPECT_EQ(rewrite(body), want);
  for (int k = 0; k < 40; ++k) {
    EXPECT_TRUE(known("https://h" + std::to_string(k) + ".example")) << k;
  }
}

TEST_F(RemoteTest, OwnCallsAreNotRewrittenButTheWebViewsAre) {
  signIn();
  platform.Script("GET", "/api/v1/videos/7", [](const testsupport::Call&) {
    return testsupport::Reply::JSON(200, R"({"hls_url":"https://cdn.example/h.m3u8"})");
  });
  // The proxy's own calls need the real address of the media, so they get the platform's text as
  // it was sent.
  auto own = ProxyPeer::call(proxy, Context::Background(), "GET", "/api/v1/videos/7");
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, R"({"hls_url":"https://cdn.example/h.m3u8"})");
  auto seen = serve("GET", "/api/v1/videos/7");
  EXPECT_NE(seen.Body().find("/_desktop/remote/"), std::string::npos) << seen.Body();
}

TEST_F(RemoteTest, EventLinesAreRewrittenAndEachFlushed) {
  const std::string id = idOf("https://cdn.example");
  http::StringReader body(
      "event: x\ndata: {\"hls_url\":\"https://cdn.example/a\"}\r\n\ndata: {\"hls_url\":\"/a\"}\n"
      "data: plain");
  FlushRecorder w;
  DownloadsPeer::streamMediaViaApp(proxy, w, body);
  // A rewritten line always ends in a bare line feed, so the carriage return of the first data
  // line is gone. Lines without a web address to rewrite pass as they came, and the last one,
  // which had no line feed, is given none.
  EXPECT_EQ(w.rec.Body(), "event: x\ndata: {\"hls_url\":\"/_desktop/remote/" + id +
                              "/a\"}\n\ndata: {\"hls_url\":\"/a\"}\ndata: plain");
  ASSERT_FALSE(w.flushes.empty());
  // Each entry of flushes is the length of the body at that flush, so the last one equal to the
  // whole length means that nothing was left waiting.
  EXPECT_EQ(w.flushes.back(), w.rec.Body().size());
}

TEST(StreamLines, ALineLongerThanTheBoundPassesAsItCame) {
  // The rewrite marks a line by its first byte; with room for 8 bytes, a line
  // of 8 bytes (its line feed included) is held and rewritten, one of 9 or
  // more passes as it came, whatever pieces the body comes in.
  const std::string in = "abc\n1234567\n123456789\n12345678901234567890\nxy\ntail";
  const std::string want = "#bc\n#234567\n123456789\n12345678901234567890\n#y\n#ail";
  // Replaces the first byte and so keeps the length of the line, which keeps the count in
  // HoldingBody exact.
  auto mark = [](std::string_view line, std::string& scratch) -> std::string_view {
    scratch = "#" + std::string(line.substr(1));
    return scratch;
  };
  // Pieces of 1, 3 and 5 bytes split lines and the bound at odd places, 8 matches the bound, and
  // 64 is more than the whole input of 50 bytes.
  for (std::size_t piece : {1u, 3u, 5u, 8u, 64u}) {
    CountingWriter w;
    HoldingBody body(in, piece, w);
    StreamLines(w, body, mark, 8);
    EXPECT_EQ(w.rec.Body(), want) << piece;
    // Held bytes stay within the bound even in the middle of a long line: its start must be
    // written out before more is read.
    EXPECT_LE(body.most, 8) << piece;
    EXPECT_LE(w.largest, 8u) << piece;
  }
}

TEST_F(RemoteTest, AnEndlessLineIsPassedOnWithoutBeingHeldWhole) {
  const std::string id = idOf("https://cdn.example");
  // Three MiB of one line naming media, no line feed until its end, then a
  // normal event.
  const std::string endless = "data: {\"hls_url\":\"https://cdn.example/long\",\"pad\":\"" +
                              std::string(3u << 20, 'x') + "\"}\n";
  const std::string in = endless + "data: {\"hls_url\":\"https://cdn.example/b\"}\n\nevent: end\n";
  // The long line names media and still comes out unrewritten, since it cannot be held whole; the
  // short event after it is rewritten as usual, so passing a long line on must end at its line
  // feed.
  const std::string want =
      endless + "data: {\"hls_url\":\"/_desktop/remote/" + id + "/b\"}\n\nevent: end\n";
  // A size that fits no boundary, the reader's own read size, and one larger than the whole body.
  for (std::size_t piece : {std::size_t{7777}, kLineReadSize, std::size_t{4u << 20}}) {
    CountingWriter w;
    HoldingBody body(in, piece, w);
    DownloadsPeer::streamMediaViaApp(proxy, w, body);
    // Compared as a plain truth value so that a failure prints two lengths and not megabytes of
    // text.
    EXPECT_TRUE(w.rec.Body() == want)
        << piece << ": " << w.rec.Body().size() << " of " << want.size() << " bytes";
    // The long line comes first and passes unchanged, so the count is exact while it runs; it
    // falls short only after the rewritten line that follows.
    EXPECT_LE(body.most, static_cast<std::ptrdiff_t>(kLongestHeldLine)) << piece;
    EXPECT_LE(w.largest, kLongestHeldLine) << piece;
  }
}

TEST_F(RemoteTest, AnEndlessLineFromThePlatformReachesThePageInPieces) {
  signIn();
  const std::string id = idOf("https://cdn.example");
  const std::string head = "data: {\"original_url\":\"https://cdn.example/o\",\"pad\":\"";
  testsupport::Reply reply = testsupport::Reply::Text(200, "text/event-stream", "");
  reply.chunked = true;
  // The first two pieces hold no line feed at all; the long line ends at the start of the third,
  // which also brings an event that must be rewritten.
  reply.pieces = {head + std::string(2u << 20, 'y'), std::string(2u << 20, 'y'),
                  "\"}\ndata: {\"original_url\":\"https://cdn.example/b\"}\n\n"};
  platform.Script("GET", "/api/v1/live", [reply](const testsupport::Call&) { return reply; });
  CountingWriter w;
  auto r = request("GET", "/api/v1/live");
  proxy.ServeHTTP(w, r);
  EXPECT_EQ(w.rec.Code(), 200);
  const std::string want = head + std::string(4u << 20, 'y') +
                           "\"}\ndata: {\"original_url\":\"/_desktop/remote/" + id + "/b\"}\n\n";
  EXPECT_TRUE(w.rec.Body() == want) << w.rec.Body().size() << " of " << want.size() << " bytes";
  // The writer sees no single write above the bound, although the platform sends pieces of 2 MiB.
  EXPECT_LE(w.largest, kLongestHeldLine);
}

TEST_F(RemoteTest, LocalAddressesAreServedFromTheirOrigin) {
  std::vector<http::Headers> seen;
  std::vector<std::string> paths;
  // Guards seen and paths, which the handler fills while it serves and the test reads between
  // requests.
  std::mutex mu;
  testsupport::Served origin(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    {
      std::scoped_lock lock(mu);
      seen.push_back(r.header);
      paths.push_back(r.raw_path);
    }
    if (r.path == "/missing") {
      w.Header().Set("Content-Type", "text/plain");
      w.WriteHeader(404);
      (void)w.Write("gone");
      return;
    }
    w.Header().Set("Content-Type", "video/mp2t");
    w.Header().Set("Content-Range", "bytes 0-3/10");
    // Not among the headers that serveRemote copies, so it must not reach the web view.
    w.Header().Set("Set-Cookie", "a=b");
    // Answers 206 only when a Range arrived, so the status alone shows that the proxy passed that
    // header on.
    w.WriteHeader(r.header.Get("Range").empty() ? 200 : 206);
    (void)w.Write("abcd");
  }));
  auto ask = [&](std::string method, std::string target,
                 std::vector<std::pair<std::string, std::string>> h = {}) {
    auto r = request(method, target, "", h);
    http::Recorder rec;
    DownloadsPeer::serveRemote(proxy, rec, r);
    return rec;
  };
  // An identifier of the right length that was never handed out: the 404 is the proxy's own and
  // the origin sees no request, which the count of 1 below relies on.
  EXPECT_EQ(ask("GET", "/_desktop/remote/0011223344556677/x").Code(), 404);
  // Makes the proxy remember the origin; asking for the same address before this would be a 404.
  const std::string local = via(origin.Base() + "/seg.ts");
  auto got =
      ask("GET", local, {{"Range", "bytes=0-3"}, {"Authorization", "Bearer t"}, {"Accept", "*/*"}});
  EXPECT_EQ(got.Code(), 206);
  EXPECT_EQ(got.Body(), "abcd");
  EXPECT_EQ(got.ResultHeader().Get("Content-Range"), "bytes 0-3/10");
  EXPECT_EQ(got.ResultHeader().Get("Cache-Control"), "no-store");
  EXPECT_EQ(got.ResultHeader().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(got.ResultHeader().Get("Set-Cookie").empty());
  {
    std::scoped_lock lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Get("Range"), "bytes=0-3");
    EXPECT_EQ(seen[0].Get("Accept"), "*/*");
    // Of the request's headers only Range, If-Range and Accept are forwarded, so the bearer token
    // stays between the web view and the app.
    EXPECT_TRUE(seen[0].Get("Authorization").empty());
  }
  // No Range this time, hence 200. The origin's handler writes a body for HEAD too, but the proxy
  // answers with status and headers alone.
  auto head = ask("HEAD", local);
  EXPECT_EQ(head.Code(), 200);
  EXPECT_TRUE(head.Body().empty());
  auto missing = ask("GET", via(origin.Base() + "/missing"));
  EXPECT_EQ(missing.Code(), 404);
  // The text shows that this 404 came from the origin and was passed on, unlike the proxy's own
  // for an unknown identifier. The protective headers go on error answers as well.
  EXPECT_EQ(missing.Body(), "gone");
  EXPECT_EQ(missing.ResultHeader().Get("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; sandbox");

  // An address with no path reaches the origin's root.
  EXPECT_EQ(ask("GET", via(origin.Base())).Code(), 200);
  {
    std::scoped_lock lock(mu);
    // The ranged GET, the HEAD, the missing file and the root: the root's path is therefore at
    // index 3.
    ASSERT_EQ(paths.size(), 4u);
    EXPECT_EQ(paths[3], "/");
  }

  // Nothing is expected to listen at this port, so the fetch itself fails. The web view gets the
  // offline problem, but the line stays up.
  auto unreachable = ask("GET", via("http://127.0.0.1:1/x"));
  EXPECT_EQ(unreachable.Code(), 503);
  EXPECT_TRUE(online->Is());
  online->Set(false);
  // The origin is still known and still running; the answer is 503 because the line is checked
  // before anything is fetched.
  auto down = ask("GET", local);
  EXPECT_EQ(down.Code(), 503);
  EXPECT_EQ(down.ResultHeader().Get("X-Velkora-Offline"), "1");
}

// The web view plays media by the length it is told: only the one that
// framed the body, as the client read it, reaches it.
TEST_F(RemoteTest, OnlyTheLengthThatFramedTheBodyReachesTheWebView) {
  struct Case {
    const char* name;
    std::string method;
    // Raw bytes, so that the lengths can contradict each other or exceed 64 bits, as the first two
    // cases need.
    std::string answer;  // sent whole, then the connection is closed
    // 503 where the client refuses the answer: serveRemote then has no response and reports the
    // media as offline, with no length from the peer's header.
    int code;
    std::string length;  // the Content-Length the web view is told ("" for none)
    std::string body;
  } cases[] = {
      {"a length beside chunks", "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n"
       "a\r\n0123456789\r\n0\r\n\r\n",
       503, "", ""},
      {"a length past 64 bits", "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nabc", 503, "", ""},
      {"chunks alone", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n0\r\n\r\n", 200, "",
       "0123456789"},
      {"one length given twice", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 4, 4\r\n\r\nabcd", 200,
       "4", "abcd"},
      {"the length of a HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", 200, "4",
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::RawPeer origin([&](testsupport::RawPeer::Conn& c) {
      // An empty request means that none was read from the connection, and then nothing is sent.
      if (!c.ReadRequest().empty()) c.Send(tc.answer);
    });
    auto r = request(tc.method, via(origin.URL("/seg.ts")));
    http::Recorder rec;
    DownloadsPeer::serveRemote(proxy, rec, r);
    EXPECT_EQ(rec.Code(), tc.code);
    // A missing header reads as "". With chunks alone the client has no length, so none is set;
    // "4, 4" is read as the single length 4; and a HEAD keeps its length though no body follows.
    EXPECT_EQ(rec.ResultHeader().Get("Content-Length"), tc.length);
    // A refused answer carries the text of the offline problem as its body, which the table leaves
    // out.
    if (tc.code == 200) {
      EXPECT_EQ(rec.Body(), tc.body);
    }
    // The media's host is not the platform: its broken answer leaves the line as it is.
    EXPECT_TRUE(online->Is());
  }
}

TEST_F(RemoteTest, ACancelledRequestIsAnsweredWithNothing) {
  // Shared with the handler, which keeps its own hold on the gate for as long as it exists.
  auto held = std::make_shared<testsupport::Gate>();
  testsupport::Served origin(http::MakeHandler([held](http::ResponseWriter& w, http::Request&) {
    held->Wait();
    w.WriteHeader(200);
  }));
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto r = request("GET", via(origin.Base() + "/seg.ts"));
  r.ctx = ctx;
  http::Recorder rec;
  std::thread t([&] { DownloadsPeer::serveRemote(proxy, rec, r); });
  // Waits until the origin holds the request, so that the cancel strikes a fetch under way and not
  // one that has yet to start.
  ASSERT_TRUE(held->AwaitWaiting(1));
  cancel();
  // Joined before the gate opens, so the request can have ended only through the cancel, and
  // before rec is read, which the thread writes to.
  t.join();
  held->Open();
  // A failed fetch would normally give the offline problem; serveRemote checks the context first
  // and leaves without writing anything.
  EXPECT_FALSE(rec.WroteHeader());
  EXPECT_EQ(rec.Body(), "");
  EXPECT_TRUE(online->Is());
}

TEST_F(RemoteTest, AnEventNamingMediaReachesThePageBeforeTheNextIsSent) {
  signIn();
  const std::string id = idOf("https://cdn.example");
  auto step = std::make_shared<testsupport::Gate>();
  testsupport::Reply reply = testsupport::Reply::Text(200, "text/event-stream", "");
  reply.chunked = true;
  // The first piece ends inside the second event: what is in hand is not a
  // whole line, yet the first event must not wait for the rest.
  reply.pieces = {"data: {\"hls_url\":\"https://cdn.example/a.m3u8\"}\n\ndata: {\"hls",
                  "_url\":\"https://cdn.example/b.m3u8\"}\n\n"};
  reply.step = step;
  platform.Script("GET", "/api/v1/live", [reply](const testsupport::Call&) { return reply; });
  FlushRecorder w;
  // The platform sends its next piece only once something was flushed.
  w.onFlush = [&] { step->Let(); };
  auto r = request("GET", "/api/v1/live");
  proxy.ServeHTTP(w, r);
  const std::string first = "data: {\"hls_url\":\"/_desktop/remote/" + id + "/a.m3u8\"}\n\n";
  const std::string second = "data: {\"hls_url\":\"/_desktop/remote/" + id + "/b.m3u8\"}\n\n";
  EXPECT_EQ(w.rec.Body(), first + second);
  // The first event was flushed whole before the second piece was asked for.
  EXPECT_NE(std::find(w.flushes.begin(), w.flushes.end(), first.size()), w.flushes.end());
  ASSERT_FALSE(w.flushes.empty());
  EXPECT_EQ(w.flushes.back(), w.rec.Body().size());
  // No piece is left held at the gate once the answer has ended.
  EXPECT_EQ(step->Waiting(), 0u);
}

// The media rewrite as the value tree gives it, with each address read by
// libcurl's URL API alone: the yardstick of the one-pass rewrite.
std::string rewrittenByTheTree(const std::string& body) {
  using Kind = json::raw::Value::Kind;
  // The same early exit as in the proxy; without it the yardstick could differ on bodies that do
  // not hold the quoted names.
  if (!mightNameMedia(body)) return body;
  auto root = json::raw::DecodeFirst(body);
  if (!root) return body;
  bool changed = false;
  // Returns whether the value is settled, not whether it changed: false for a value that is no
  // text, which the caller then searches, and true for a text that stays as it is.
  auto replace = [&](json::raw::Value& v) {
    if (v.kind != Kind::String) return false;
    auto text = v.Str();
    if (!text) return false;
    if (auto parts = ReadWebAddressByCurl(*text)) {
      std::string local = "/_desktop/remote/" + digestHex(parts->origin, 8) + parts->path;
      if (!parts->query.empty()) local += "?" + parts->query;
      v = json::raw::Value::Text(local);
      changed = true;
    }
    return true;
  };
  std::vector<json::raw::Value*> todo{&*root};
  while (!todo.empty()) {
    json::raw::Value* v = todo.back();
    todo.pop_back();
    for (auto& item : v->items) todo.push_back(&item);
    for (auto& [key, value] : v->members) {
      if (key == "hls_url" || key == "original_url") {
        if (!replace(value)) todo.push_back(&value);
      } else if (key == "caption_tracks" && value.kind == Kind::Array) {
        for (auto& track : value.items) {
          for (auto& [name, url] : track.members) {
            if (name == "url") replace(url);
          }
        }
      } else {
        todo.push_back(&value);
      }
    }
  }
  // Encoding sorts the keys and drops white space, so an unchanged body must be given back as its
  // original text.
  return changed ? json::raw::Encode(*root) : body;
}

// Bodies of video records in every shape that matters to the rewrite:
// addresses of the plain shape and of every other, texts that are no
// addresses, escapes, white space, members in any order and repeated.
class mediaBodies {
 public:
  // A fixed seed gives the same bodies on each run with the same standard library, so a failure
  // can be repeated.
  explicit mediaBodies(unsigned seed) : rng_(seed) {}

  // Gives a list of 0 to 5 records; the empty list, which names no media, is one of the cases.
  std::string body() {
    std::string out = "[" + space();
    const int records = pick(6);
    for (int r = 0; r < records; ++r) {
      if (r > 0) out += "," + space();
      out += record(2);
    }
    return out + space() + "]";
  }

 private:
  // From 0 to n - 1, so n must be at least 1: pick(6) gives 0 to 5.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string space() {
    static const char* const spaces[] = {"", "", "", " ", "\n  "};
    return spaces[pick(5)];
  }
  std::string address() {
    // Each entry is JSON text with its own quotes, put into the body as it stands; this is how
    // null, a number and an object get in where an address is expected. The object's "url" is not
    // in a "caption_tracks" list, so it must stay as it is.
    static const char* const addresses[] = {
        R"("https://cdn0.example/v/1/index.m3u8?token=abc")",
        R"("https://cdn1.example/v/2/original.mp4")",
        R"("http://cdn2.example:8080/v/3/en.vtt#t=1")",
        R"("https://cdn0.example")",
        R"("https://cdn3.example/a'b(c)*+,;=:@!$&~?q=/?x")",
        R"("https:\/\/cdn1.example\/v\/escaped.m3u8")",
        R"("https://cdn0.example/v/a%20b/x.m3u8?t=1")",
        R"("HTTPS://CDN.Example/A")",
        R"("https://cdn.example:0080/x")",
        R"("http://127.1/x")",
        R"("https://user:pw@cdn.example/x")",
        R"("/relative/x.m3u8")",
        R"("caf\u00e9 https://cdn0.example/x")",
        R"("https://cdn0.example/\u00e9")",
        R"("")",
        "null",
        "12",
        R"({"url":"https://cdn1.example/nested"})",
    };
    // Must equal the number of entries above: a larger number would read past the table, a smaller
    // one would leave the last entries out.
    return addresses[pick(18)];
  }
  std::string member(const std::string& key, const std::string& value) {
    return "\"" + key + "\"" + space() + ":" + space() + value;
  }
  // The depth bounds the nesting: from 2, a record can hold one of depth 1 and that one of depth
  // 0, which holds none. Keys are drawn independently, so they repeat within a record, and that
  // sends some bodies through the slower path of the rewrite.
  std::string record(int depth) {
    std::vector<std::string> members;
    const int n = 1 + pick(7);
    for (int m = 0; m < n; ++m) {
      switch (pick(8)) {
        case 0:
          members.push_back(member("hls_url", address()));
          break;
        case 1:
          members.push_back(member("original_url", address()));
          break;
        case 2: {
          std::string tracks = "[";
          const int t = pick(3);
          for (int k = 0; k < t; ++k) {
            if (k > 0) tracks += ",";
            // One track in six is a bare value and not an object, and one in four of the others
            // spells the key "URL"; neither may be rewritten, since keys are compared by exact
            // case.
            tracks += pick(6) == 0 ? address()
                                   : "{" + member("lang", R"("en")") + "," +
                                         member(pick(4) == 0 ? "URL" : "url", address()) + "}";
          }
          members.push_back(member("caption_tracks", tracks + "]"));
          break;
        }
        case 3:
          members.push_back(member("id", std::to_string(pick(1000))));
          break;
        case 4:
          members.push_back(member("title", R"("Lesson \"1\"")"));
          break;
        case 5:
          members.push_back(member("description", "\"" + std::string(pick(300), 'd') + "\""));
          break;
        case 6:
          // At depth 0 nothing is added, so a record can end up with fewer than n members, or with
          // none.
          if (depth > 0) members.push_back(member(pick(2) ? "video" : "items", record(depth - 1)));
          break;
        default:
          // Twenty-one digits, more than 64 bits hold, so a rewrite that read numbers as values
          // would be caught.
          members.push_back(member("views", "123456789012345678901"));
      }
    }
    std::string out = "{" + space();
    for (std::size_t m = 0; m < members.size(); ++m) {
      if (m > 0) out += "," + space();
      out += members[m];
    }
    return out + space() + "}";
  }

  std::mt19937 rng_;
};

TEST_F(RemoteTest, TheRewriteWritesWhatTheTreeWrites) {
  mediaBodies generate(31);
  int changed = 0;
  for (int n = 0; n < 1000; ++n) {
    const std::string body = generate.body();
    const std::string want = rewrittenByTheTree(body);
    // One proxy serves all the bodies, so later ones find origins that it already remembers; the
    // stored identifier must give the same text as one worked out afresh.
    EXPECT_EQ(rewrite(body), want) << body;
    // Adds 1 for a body that the rewrite must change and 0 for the others.
    changed += want != body;
  }
  // Most bodies name media that is rewritten, not a few.
  EXPECT_GT(changed, 500);
}

}  // namespace
}  // namespace velkora::proxy::testing
