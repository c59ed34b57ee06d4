/*
 * Drives the proxy's video routes from request to answer against sealed files on disk. The fixture
 * seals a few small files for video 5 and lists that video in the store, and the tests then send
 * requests and compare status, headers and body with the plaintext they started from. Sealed
 * bytes, the store's list and the proxy's folder setting together decide what is served, so
 * several tests change just one of them and ask again. Later tests cover the rewriting of API
 * answers to local addresses, the routes that start, list and remove downloads, and playback by a
 * real player.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "json/json.h"
#include "proxy/video_testing.h"
#include "seal/file.h"
#include "support/serve.h"
#include "text/timefmt.h"

namespace velkora::proxy::testing {
namespace {

namespace fs = std::filesystem;

// Fixture state is built anew for each test, so a test may clear the folder setting, damage a file
// or remove a video without undoing it.
class VideoServe : public VideoTest {
 protected:
  // At 300000 bytes the text spans five records of seal::kRecordPlain bytes, so ranges can fall
  // inside one record, cross an edge or reach a short last record.
  std::string plain = testsupport::Pattern(300000, 3);

  void SetUp() override {
    VideoTest::SetUp();
    put(5, "seg0.ts", plain);
    put(5, "index.m3u8", "#EXTM3U\nseg0.ts\n");
    put(5, "captions/en.vtt", "WEBVTT\n");
    // This file and the next have no extension, so their type can only be found from their first
    // bytes; the PNG signature here and the opening html tag there are what the sniffing goes by.
    put(5, "picture", "\x89PNG\r\n\x1a\n rest of it");
    put(5, "page", "<html><script>x</script></html>");
    // Video 5 is being kept: its files are served while it downloads.
    keep(5, false);
  }
  // Seals data under the name made from the video id and the file, the same pair that gives the
  // path. A file copied elsewhere therefore no longer matches the name it was sealed for. The
  // ASSERT only leaves this helper: the calling test is marked failed but goes on.
  void put(std::int64_t id, const std::string& file, const std::string& data) {
    const std::string path = VideoPeer::videoDir(proxy, id) + "/" + file;
    fs::create_directories(fs::path(path).parent_path());
    auto w =
        key().WriteFile(path, videoName(id, file),
                        std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    ASSERT_TRUE(w) << w.error().Text();
  }
  std::string modified(std::int64_t id, const std::string& file) {
    struct stat st {};
    ::stat((VideoPeer::videoDir(proxy, id) + "/" + file).c_str(), &st);
    return text::FormatHTTPDate(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000);
  }
  // Writes the store's record for a video without touching its files, so listing and sealed files
  // can be varied apart. A second call for the same id is how tests move a video from being kept
  // to kept. The Height of 360 and Bytes of 10 come back in later expectations as hls_levels and
  // used.
  void keep(std::int64_t id, bool done, std::vector<std::string> captions = {"en"}) {
    ASSERT_TRUE(db->PutVideo(Context::Background(), store::Video{.ID = id,
                                                                 .Title = "T",
                                                                 .Height = 360,
                                                                 .Bytes = 10,
                                                                 .Seconds = 3,
                                                                 .Captions = captions,
                                                                 .Done = done,
                                                                 .At = 0}));
  }
};

// Each case gives request headers and the full answer expected, with offsets counted in the
// plaintext; the sealed file on disk is longer, so an offset or size taken from it would show up
// here.
TEST_F(VideoServe, RangesAndConditionsAgainstThePlaintext) {
  const std::string lm = modified(5, "seg0.ts");
  // Any date before the file was written will do: it makes If-Range and If-Unmodified-Since fail,
  // and If-Modified-Since ask for the whole file.
  const std::string older = "Mon, 01 Jan 2001 00:00:00 GMT";
  const std::string size = std::to_string(plain.size());
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int code;
    std::string body;  // "*" for a multipart answer checked below
    std::string range;
  };
  // Byte ranges include both ends, so 65530-65545 is 16 bytes, and the last 100 of 300000 start at
  // 299900. A range starting at 300000 is one past the last byte and gets 416 with the size alone.
  // A failed If-Range does not refuse the request: the range is ignored and the whole file comes
  // with 200. An entity tag in If-Range never matches, as with the older date.
  const std::vector<Case> cases = {
      {"none", {}, 200, plain, ""},
      {"first 100", {{"Range", "bytes=0-99"}}, 206, plain.substr(0, 100), "bytes 0-99/" + size},
      {"last 100",
       {{"Range", "bytes=-100"}},
       206,
       plain.substr(299900),
       "bytes 299900-299999/" + size},
      {"from 100", {{"Range", "bytes=100-"}}, 206, plain.substr(100), "bytes 100-299999/" + size},
      {"across records",
       {{"Range", "bytes=65530-65545"}},
       206,
       plain.substr(65530, 16),
       "bytes 65530-65545/" + size},
      {"two ranges", {{"Range", "bytes=0-9,200000-200009"}}, 206, "*", ""},
      {"unsatisfiable", {{"Range", "bytes=300000-"}}, 416, "", "bytes */" + size},
      {"if-range same",
       {{"Range", "bytes=0-99"}, {"If-Range", lm}},
       206,
       plain.substr(0, 100),
       "bytes 0-99/" + size},
      {"if-range older", {{"Range", "bytes=0-99"}, {"If-Range", older}}, 200, plain, ""},
      {"if-range etag", {{"Range", "bytes=0-99"}, {"If-Range", "\"x\""}}, 200, plain, ""},
      {"not modified", {{"If-Modified-Since", lm}}, 304, "", ""},
      {"modified since", {{"If-Modified-Since", older}}, 200, plain, ""},
      {"precondition", {{"If-Unmodified-Since", older}}, 412, "", ""},
  };
  for (const auto& c : cases) {
    auto rec = route("GET", "/_desktop/video/5/seg0.ts", c.headers);
    EXPECT_EQ(rec.Code(), c.code) << c.name;
    const auto& h = rec.ResultHeader();
    if (c.body == "*") {
      const std::string type = h.Get("Content-Type");
      // ASSERT, because the boundary is cut from this header next and the rest of the check means
      // nothing without it.
      ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
      // The prefix checked above is 31 characters long, so what follows is the boundary, which is
      // the server's choice and has to be read from the answer.
      const std::string b = type.substr(31);
      // Every part carries its own Content-Range and Content-Type, and the closing delimiter ends
      // with two more dashes. The whole body is built by hand so that each line break counts
      // towards Content-Length too.
      const std::string want = "--" + b + "\r\nContent-Range: bytes 0-9/" + size +
                               "\r\nContent-Type: video/mp2t\r\n\r\n" + plain.substr(0, 10) +
                               "\r\n--" + b + "\r\nContent-Range: bytes 200000-200009/" + size +
                               "\r\nContent-Type: video/mp2t\r\n\r\n" + plain.substr(200000, 10) +
                               "\r\n--" + b + "--\r\n";
      EXPECT_EQ(rec.Body(), want);
      EXPECT_EQ(h.Get("Content-Length"), std::to_string(want.size()));
    } else if (c.code != 416) {
      // Compared inside EXPECT_TRUE so that a failure prints a size and not 300000 bytes of
      // pattern. The 416 answer is left out, since its body is not fixed by this test.
      EXPECT_TRUE(rec.Body() == c.body) << c.name << ": " << rec.Body().size() << " bytes";
    }
    // An empty expected range means the header is absent: whole answers have none, and a multipart
    // answer has one in each part instead.
    EXPECT_EQ(h.Get("Content-Range"), c.range) << c.name;
    EXPECT_EQ(h.Get("Last-Modified"), lm) << c.name;
    if (c.code == 200 || c.code == 206) {
      EXPECT_EQ(h.Get("Accept-Ranges"), "bytes") << c.name;
      if (c.body != "*") {
        EXPECT_EQ(h.Get("Content-Length"), std::to_string(c.body.size()));
      }
    }
  }
  // HEAD must announce the plaintext length while sending no body.
  auto head = route("HEAD", "/_desktop/video/5/seg0.ts");
  EXPECT_EQ(head.Code(), 200);
  EXPECT_EQ(head.Body(), "");
  EXPECT_EQ(head.ResultHeader().Get("Content-Length"), size);
}

// Types come from the extension where there is one and from the content otherwise. The remaining
// headers are the same for every file, so that even a stored HTML page is shown sandboxed, with no
// scripts, and is not kept in a cache.
TEST_F(VideoServe, TypesHeadersAndSniffing) {
  struct Case {
    std::string file, type;
  };
  for (const Case& c :
       {Case{"seg0.ts", "video/mp2t"}, Case{"index.m3u8", "application/vnd.apple.mpegurl"},
        Case{"captions/en.vtt", "text/vtt; charset=utf-8"}, Case{"picture", "image/png"},
        Case{"page", "text/html; charset=utf-8"}}) {
    auto rec = route("GET", "/_desktop/video/5/" + c.file);
    EXPECT_EQ(rec.Code(), 200) << c.file;
    const auto& h = rec.ResultHeader();
    EXPECT_EQ(h.Get("Content-Type"), c.type) << c.file;
    EXPECT_EQ(h.Get("Cache-Control"), "no-store");
    EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(h.Get("Content-Security-Policy"),
              "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  }
  // The sniffed type comes from the start, and the body still starts there.
  auto page = route("GET", "/_desktop/video/5/page");
  EXPECT_EQ(page.Body(), "<html><script>x</script></html>");
}

TEST_F(VideoServe, EveryRefusalIsTheSameNotFound) {
  const std::string dir = VideoPeer::videoDir(proxy, 5);
  // A file that is not sealed, one sealed for another video, a link, a folder, a pipe.
  testsupport::WriteFile(dir + "/plain.ts", "not sealed");
  fs::create_directories(VideoPeer::videoDir(proxy, 6));
  // The copy keeps the sealing made for video 5's name while lying in video 6's folder, and the
  // store does not list video 6 either.
  fs::copy_file(dir + "/seg0.ts", VideoPeer::videoDir(proxy, 6) + "/seg0.ts");
  fs::create_symlink(dir + "/seg0.ts", dir + "/link.ts");
  fs::create_directories(dir + "/folder.ts");
  ASSERT_EQ(::mkfifo((dir + "/pipe.ts").c_str(), 0600), 0);  // opening it would wait for ever
  testsupport::WriteFile(dir + "/seg0.ts.part", "x");
  // Besides the files made above, these targets try ids that are not plain decimal numbers or do
  // not fit in 64 bits, names reserved for partial downloads, a caption language in capitals, a
  // playlist that was never written, a folder and an unexpected subfolder. Status and body are
  // both compared, so that no answer tells the caller which reason applied.
  for (const char* target :
       {"/_desktop/video/x/seg0.ts", "/_desktop/video/5/seg0.ts.part",
        "/_desktop/video/5/seg0.ts.part.json", "/_desktop/video/5/captions/EN.vtt",
        "/_desktop/video/5/master.m3u8", "/_desktop/video/5/plain.ts", "/_desktop/video/5/link.ts",
        "/_desktop/video/5/folder.ts", "/_desktop/video/5/pipe.ts", "/_desktop/video/5/captions",
        "/_desktop/video/5/a/b.ts", "/_desktop/video/99999999999999999999/seg0.ts",
        "/_desktop/video/+5/seg0.ts"}) {
    auto rec = route("GET", target);
    EXPECT_EQ(rec.Code(), 404) << target;
    EXPECT_EQ(rec.Body(), "404 page not found\n") << target;
  }
  // Sealed for another name: it opens or not, but never gives its bytes.
  auto moved = route("GET", "/_desktop/video/6/seg0.ts");
  EXPECT_LT(moved.Body().size(), plain.size());

  // With no folder configured, even the file that was served normally is not found.
  proxy.VideoDir.clear();
  auto none = route("GET", "/_desktop/video/5/seg0.ts");
  EXPECT_EQ(none.Code(), 404);
}

// Only the files of a video that the store lists are served, whether it is
// kept or still being kept: a file that opens with the data key but whose
// video the store does not list (one that a wipe could not delete from the
// folder) is nobody's, and gets the same not found as any other.
TEST_F(VideoServe, OnlyTheFilesOfAListedVideoAreServed) {
  // Both files are sealed under the right names and would open, so the store's list is the only
  // thing left to decide the answer.
  put(4, "seg0.ts", plain);
  put(4, "master.m3u8", "#EXTM3U\nindex.m3u8\n");
  struct Case {
    std::string name;
    std::function<void()> then;
    bool served;
  };
  // The cases build on each other and must stay in this order: each one changes the record that
  // the previous one left, ending with video 4 unlisted again.
  const std::vector<Case> cases = {
      {"not listed", [] {}, false},
      {"being kept", [&] { keep(4, false); }, true},
      {"kept", [&] { keep(4, true); }, true},
      {"removed from the list", [&] { ASSERT_TRUE(db->RemoveVideo(Context::Background(), 4)); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.then();
    for (const char* file : {"seg0.ts", "master.m3u8"}) {
      auto rec = route("GET", std::string("/_desktop/video/4/") + file);
      EXPECT_EQ(rec.Code(), c.served ? 200 : 404) << file;
      if (!c.served) {
        EXPECT_EQ(rec.Body(), "404 page not found\n") << file;
      }
    }
  }
  // The last case removed the video, so a range request must be refused as well; listing it again
  // brings the same bytes back with no change on disk.
  EXPECT_EQ(route("GET", "/_desktop/video/4/seg0.ts", {{"Range", "bytes=0-9"}}).Code(), 404);
  keep(4, true);
  EXPECT_EQ(route("GET", "/_desktop/video/4/seg0.ts", {{"Range", "bytes=0-9"}}).Body(),
            plain.substr(0, 10));
}

// Requests wait on the latch that stands for the sealing still at work. The first three end
// through their own context while the latch is closed to them, and if that did not wake the wait,
// ServeHTTP would hang the test.
TEST_F(VideoServe, ARequestThatEndsWhileTheSealingRunsIsAnsweredNothing) {
  auto latch = std::make_shared<Latch>();
  VideoPeer::sealing(proxy, latch);
  // Checks that the handler returned without touching the recorder: no status, no body and none of
  // the headers it would set for a file.
  auto nothing = [](const http::Recorder& rec, const std::string& name) {
    EXPECT_FALSE(rec.WroteHeader()) << name;
    EXPECT_EQ(rec.Body(), "") << name;
    EXPECT_FALSE(rec.ResultHeader().Has("Content-Type")) << name;
    EXPECT_FALSE(rec.ResultHeader().Has("Last-Modified")) << name;
  };
  {
    // Cancelled before the handler is entered, so the call can run on the test's own thread and
    // still return.
    auto [ctx, cancel] = Context::Background().WithCancel();
    cancel();
    auto r = request("GET", "/_desktop/video/5/seg0.ts");
    r.ctx = ctx;
    http::Recorder rec;
    routes.ServeHTTP(rec, r);
    nothing(rec, "cancelled before");
  }
  {
    // The deadline is the present moment and so has passed when the handler looks; the Range
    // header shows that partial requests wait in the same way.
    auto [ctx, cancel] = Context::Background().WithDeadline(Context::Clock::now());
    auto r = request("GET", "/_desktop/video/5/seg0.ts", "", {{"Range", "bytes=0-9"}});
    r.ctx = ctx;
    http::Recorder rec;
    routes.ServeHTTP(rec, r);
    nothing(rec, "past its deadline");
  }
  {
    // Cancelled from another thread while it waits (or just before).
    auto [ctx, cancel] = Context::Background().WithCancel();
    auto r = request("GET", "/_desktop/video/5/seg0.ts");
    r.ctx = ctx;
    http::Recorder rec;
    // The handler may reach its wait before or after the cancel, and both orders must give the
    // same empty answer. The recorder is read only after the join, because the other thread writes
    // to it.
    std::thread waiter([&] { routes.ServeHTTP(rec, r); });
    cancel();
    waiter.join();
    nothing(rec, "cancelled while waiting");
  }
  // A request that waits until the sealing ends is answered in full.
  http::Recorder rec;
  std::thread waiter([&] {
    auto r = request("GET", "/_desktop/video/5/seg0.ts");
    routes.ServeHTTP(rec, r);
  });
  // Closing the latch lets the waiter go on. If the request arrives only after this, it finds the
  // latch closed already and is answered all the same.
  latch->Close();
  waiter.join();
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_TRUE(rec.Body() == plain);
}

// Counts how many records are decrypted for each answer, so that a seek in a long video costs only
// what it reads.
TEST_F(VideoServe, ARangeOpensOnlyTheRecordsItCovers) {
  constexpr std::int64_t R = seal::kRecordPlain;
  constexpr std::int64_t MiB = 1 << 20;
  const std::string big = testsupport::Pattern(2 * MiB + 100, 5);  // 33 records
  put(5, "long.ts", big);
  struct Case {
    std::string name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int code;
    std::uint64_t records;
  };
  // The file is 32 full records of 64 KiB and one of 100 bytes, so the last 100 bytes need just
  // record 32. A MiB that starts on an edge covers 16 records. Starting at 100000 it runs to
  // 1148575, from record 1 to record 17, which makes 17. HEAD, 304 and 416 answers open none,
  // since size and time are known without decrypting.
  const std::vector<Case> cases = {
      {"none", "GET", {}, 200, 33},
      {"head", "HEAD", {{"Range", "bytes=0-99"}}, 206, 0},
      {"not modified", "GET", {{"If-Modified-Since", modified(5, "long.ts")}}, 304, 0},
      {"unsatisfiable", "GET", {{"Range", "bytes=999999999-"}}, 416, 0},
      {"first 100", "GET", {{"Range", "bytes=0-99"}}, 206, 1},
      {"last 100", "GET", {{"Range", "bytes=-100"}}, 206, 1},
      {"across an edge", "GET", {{"Range", "bytes=65530-65545"}}, 206, 2},
      {"two ranges", "GET", {{"Range", "bytes=0-9,1500000-1500009"}}, 206, 2},
      {"a MiB on an edge",
       "GET",
       {{"Range", "bytes=" + std::to_string(R) + "-" + std::to_string(R + MiB - 1)}},
       206,
       16},
      {"a MiB off an edge",
       "GET",
       {{"Range", "bytes=100000-" + std::to_string(100000 + MiB - 1)}},
       206,
       17},
  };
  for (const Case& c : cases) {
    // The counter keeps rising across requests, so only the difference belongs to this case.
    const std::uint64_t before = seal::RecordsOpened();
    auto rec = route(c.method, "/_desktop/video/5/long.ts", c.headers);
    EXPECT_EQ(seal::RecordsOpened() - before, c.records) << c.name;
    EXPECT_EQ(rec.Code(), c.code) << c.name;
  }
  // The same request again, this time comparing the bytes: a right count with wrongly trimmed
  // first or last records would pass the loop above.
  const std::uint64_t before = seal::RecordsOpened();
  auto mib = route("GET", "/_desktop/video/5/long.ts",
                   {{"Range", "bytes=100000-" + std::to_string(100000 + MiB - 1)}});
  EXPECT_EQ(seal::RecordsOpened() - before, 17u);
  EXPECT_TRUE(mib.Body() == big.substr(100000, MiB));
}

TEST_F(VideoServe, ARecordThatFailsEndsTheBodyThere) {
  // A byte of record 2's sealed text changed on disk: records 0 and 1 still open.
  const std::string path = VideoPeer::videoDir(proxy, 5) + "/seg0.ts";
  std::string sealed = testsupport::ReadFile(path);
  // Skips the file header and two whole sealed records, then the nonce of record 2, and lands 10
  // bytes into its sealed text. One flipped bit there is enough for that record to fail
  // authentication.
  const std::size_t at = seal::kHeaderSize + 2 * seal::kRecordSize + seal::kNonceSize + 10;
  ASSERT_GT(sealed.size(), at);
  sealed[at] = static_cast<char>(sealed[at] ^ 1);
  testsupport::WriteFile(path, sealed);

  // Status and Content-Length promise the whole file, and the failure shows only as a body that
  // stops after records 0 and 1, or 131072 bytes. A client can tell from the length that the
  // answer was cut.
  auto whole = route("GET", "/_desktop/video/5/seg0.ts");
  EXPECT_EQ(whole.Code(), 200);
  EXPECT_EQ(whole.ResultHeader().Get("Content-Length"), std::to_string(plain.size()));
  EXPECT_TRUE(whole.Body() == plain.substr(0, 2 * seal::kRecordPlain))
      << whole.Body().size() << " bytes";
  // Bytes 140000 to 140099 lie wholly in the damaged record 2, which covers 131072 to 196607, so
  // nothing of them is sent.
  auto inside = route("GET", "/_desktop/video/5/seg0.ts", {{"Range", "bytes=140000-140099"}});
  EXPECT_EQ(inside.Code(), 206);
  EXPECT_EQ(inside.Body(), "");
  // Offset 200000 is in record 3. Records are sealed one by one, so damage before it does not
  // matter to a range that never opens record 2.
  auto after = route("GET", "/_desktop/video/5/seg0.ts", {{"Range", "bytes=200000-200099"}});
  EXPECT_EQ(after.Code(), 206);
  EXPECT_EQ(after.Body(), plain.substr(200000, 100));
}

TEST_F(VideoServe, AnswersPointAtFinishedVideosOnly) {
  const std::string video =
      R"({"title":"T","id":5,"hls_url":"https://cdn/v/tok/m.m3u8","playback":"mp4",)"
      R"("original_url":"https://cdn/o.mp4","links_expire_at":"2026","player_url":"https://p",)"
      R"("caption_tracks":[{"language":"en","url":"https://cdn/en.vtt"}],"n":1.50})";
  // Nothing kept: byte for byte.
  EXPECT_EQ(VideoPeer::withLocalVideos(proxy, "/api/v1/videos/5", video), video);
  // Videos 5 and 6 are both listed but unfinished at this point, and an answer must not point at
  // files that may still be missing.
  keep(6, false);
  EXPECT_EQ(VideoPeer::withLocalVideos(proxy, "/api/v1/videos/5", video), video);
  keep(5, true, {"en", "fr"});
  // A rewritten answer is written out afresh, so its members come in alphabetical order, while the
  // number 1.50 keeps its spelling. Captions come from the store's record, which is why French
  // appears though the answer had only English. The addresses that lead back to the server,
  // original_url and links_expire_at among them, are dropped or emptied.
  EXPECT_EQ(VideoPeer::withLocalVideos(proxy, "/api/v1/videos/5", video),
            R"({"caption_tracks":[{"language":"en","url":"/_desktop/video/5/captions/en.vtt"},)"
            R"({"language":"fr","url":"/_desktop/video/5/captions/fr.vtt"}],)"
            R"("hls_levels":[360],"hls_url":"/_desktop/video/5/master.m3u8","id":5,"n":1.50,)"
            R"("playback":"hls","player_url":"","title":"T"})");
  // Other paths, other ids and ids that are not strict integers stay as they are.
  EXPECT_EQ(VideoPeer::withLocalVideos(proxy, "/api/v1/videos/5/position", video), video);
  for (const char* id : {"12.0", "\"5\"", "5e0", "6"}) {
    std::string other = video;
    other.replace(other.find("\"id\":5"), 6, std::string("\"id\":") + id);
    EXPECT_EQ(VideoPeer::withLocalVideos(proxy, "/api/v1/videos/5", other), other) << id;
  }
  // An array, a cut object, trailing text and null are all passed through as they came and not
  // turned into an error.
  for (const char* bad : {"[1]", "{\"id\":5", "{\"id\":5} x", "null"}) {
    EXPECT_EQ(VideoPeer::withLocalVideos(proxy, "/api/v1/videos/5", bad), bad);
  }

  const std::string reading =
      R"({"title":"R","videos":[{"id":5,"hls_url":"x"},{"id":6,"hls_url":"y"}],"id":40})";
  // Only video 5 is finished, so video 6 keeps its address, but its members are reordered too
  // because the whole answer is written again.
  EXPECT_EQ(VideoPeer::withLocalVideos(proxy, "/api/v1/readings/40", reading),
            R"({"id":40,"title":"R","videos":[{"caption_tracks":[{"language":"en","url":)"
            R"("/_desktop/video/5/captions/en.vtt"},{"language":"fr","url":)"
            R"("/_desktop/video/5/captions/fr.vtt"}],"hls_levels":[360],)"
            R"("hls_url":"/_desktop/video/5/master.m3u8","id":5,"playback":"hls",)"
            R"("player_url":""},{"hls_url":"y","id":6}]})");
  // No member needs changing, so the text comes back untouched, down to the space before the last
  // member.
  const std::string none = R"({"videos":[{"id":6}], "id":40})";
  EXPECT_EQ(VideoPeer::withLocalVideos(proxy, "/api/v1/readings/40", none), none);
  // One entry that is not an object leaves the whole answer as it was, even though video 5 beside
  // it could have been rewritten.
  const std::string mixed = R"({"videos":[{"id":5},3]})";
  EXPECT_EQ(VideoPeer::withLocalVideos(proxy, "/api/v1/readings/40", mixed), mixed);
}

// Walks the download routes in one sequence, where each step depends on the state left by the one
// before: list, size, start, remove, then offline and with no folder.
TEST_F(VideoServe, TheRoutes) {
  ASSERT_TRUE(db->RemoveVideo(Context::Background(), 5));  // nothing kept
  auto list = route("GET", "/_desktop/videos");
  EXPECT_EQ(list.Code(), 200);
  EXPECT_EQ(list.Body(), "{\"free\":1099511627776,\"items\":[],\"jobs\":{},\"used\":0}\n");

  keep(5, true);
  auto listed = json::Parse(route("GET", "/_desktop/videos").Body());
  ASSERT_TRUE(listed);
  // The 10 bytes are the record's Bytes field, not the size of the files in the folder.
  EXPECT_EQ((*listed)["used"], 10);
  EXPECT_EQ((*listed)["items"][0]["id"], 5);

  VideoPeer::jobs(proxy).freeSpace = [](const std::string&) -> Result<std::int64_t> {
    return Fail("no");
  };
  // A failure to read the free space does not fail the list; -1 stands for unknown.
  EXPECT_EQ((*json::Parse(route("GET", "/_desktop/videos").Body()))["free"], -1);

  auto size = route("GET", "/_desktop/videos/7/size");
  EXPECT_EQ(size.Code(), 200);
  EXPECT_EQ(size.Body(), "{\"bytes\":300000,\"height\":360}\n");
  auto enc = route("GET", "/_desktop/videos/9/size");
  EXPECT_EQ(enc.Code(), 409);
  EXPECT_NE(enc.Body().find("this video's playlist cannot be kept (#EXT-X-KEY)"),
            std::string::npos);
  EXPECT_EQ(route("GET", "/_desktop/videos/x/size").Code(), 404);

  EXPECT_EQ(route("POST", "/_desktop/videos/0").Code(), 404);
  EXPECT_NE(route("POST", "/_desktop/videos/0").Body().find("No such video."), std::string::npos);
  // Removing a video that is not there succeeds with no content, so a repeated delete is harmless,
  // whereas starting one with id 0 is refused.
  auto del = route("DELETE", "/_desktop/videos/0");
  EXPECT_EQ(del.Code(), 204);
  EXPECT_EQ(del.Body(), "");

  // With nobody signed in a video has nobody to be kept for.
  ASSERT_TRUE(tokens->Clear());
  auto nobodys = route("POST", "/_desktop/videos/7");
  EXPECT_EQ(nobodys.Code(), 401);
  EXPECT_NE(nobodys.Body().find("Not signed in on this device."), std::string::npos);
  // The refusal must come before a job is registered, or the list would show a download that never
  // runs.
  EXPECT_TRUE(VideoPeer::jobs(proxy).snapshot().empty());
  signIn();

  auto started = route("POST", "/_desktop/videos/7");
  EXPECT_EQ(started.Code(), 202);
  EXPECT_EQ(started.Body(), "{\"id\":7}\n");
  // 202 only says that the download was started. The test has to wait for its end before it reads
  // the record or removes the video.
  ASSERT_TRUE(VideoPeer::await(proxy, 7));
  EXPECT_TRUE(record(7)->Done);
  auto removed = route("DELETE", "/_desktop/videos/7");
  EXPECT_EQ(removed.Code(), 204);
  EXPECT_FALSE(record(7));
  // Removal takes the folder as well as the record.
  EXPECT_FALSE(fs::exists(VideoPeer::videoDir(proxy, 7)));

  online->Set(false);
  auto offline = route("GET", "/_desktop/videos/7/size");
  EXPECT_EQ(offline.Code(), 503);
  EXPECT_NE(offline.Body().find("You're offline."), std::string::npos);
  auto post = route("POST", "/_desktop/videos/7");
  EXPECT_EQ(post.Code(), 503);
  EXPECT_NE(post.Body().find("You're offline. Download when you're connected."), std::string::npos);
  online->Set(true);

  proxy.VideoDir.clear();
  EXPECT_EQ(route("POST", "/_desktop/videos/7").Code(), 404);
  EXPECT_EQ(route("DELETE", "/_desktop/videos/7").Code(), 404);
  EXPECT_EQ((*json::Parse(route("GET", "/_desktop/videos").Body()))["free"], -1);
}

// Downloads video 7 and has ffmpeg decode both the kept copy and the source, comparing a hash per
// frame. This needs ffmpeg and curl on the machine.
TEST_F(VideoServe, APlayerPlaysTheKeptCopyFrameForFrame) {
  ASSERT_TRUE(VideoPeer::download(proxy, 7));
  // The routes belong to the fixture, so the shared pointer gets a deleter that does nothing.
  auto handler = std::shared_ptr<http::Handler>(&routes, [](http::Handler*) {});
  testsupport::Served served(handler);
  const std::vector<std::string> framemd5 = {"ffmpeg", "-nostdin", "-loglevel", "error", "-i"};
  auto md5 = [&](const std::string& url) {
    auto args = framemd5;
    args.insert(args.end(), {url, "-map", "0:v", "-f", "framemd5", "-"});
    // EXPECT is used in this lambda because ASSERT can only return from a function without a
    // value; a failed run gives an empty string instead.
    auto out = testsupport::Output(args);
    EXPECT_TRUE(out);
    EXPECT_EQ(out ? out->first : -1, 0) << url;
    return out ? out->second : "";
  };
  const std::string kept = md5(served.Base() + "/_desktop/video/7/master.m3u8");
  const std::string want = md5(nginx->URL("/v/old/main/360/index.m3u8"));
  // Guards against two empty outputs passing as equal: frame lines begin with the stream number,
  // here 0.
  ASSERT_NE(want.find("0,"), std::string::npos);
  EXPECT_EQ(kept, want);

  // Asks for a range over a real connection and compares it with the source segment: 100-199 is
  // 100 bytes from offset 100.
  auto bytes = testsupport::Output(
      {"curl", "-s", "-S", "-r", "100-199", served.Base() + "/_desktop/video/7/seg1.ts"});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->first, 0);
  EXPECT_EQ(bytes->second, source("main/360/seg1.ts").substr(100, 100));
}

}  // namespace
}  // namespace velkora::proxy::testing
