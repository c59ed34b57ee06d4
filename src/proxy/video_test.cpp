/*
 * Checks the building blocks of keeping a video, mostly as pure functions from text to result.
 * They follow the path of a download: decode the video's description, parse the master playlist,
 * pick a variant, resolve its address, parse the media playlist into a rewritten text with the
 * segments to fetch, and estimate the size. The last two tests are about threads: they check that
 * a stopped job cannot disturb its successor and that a cancelled waiter gives up its place.
 */
#include "proxy/video.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "json/json.h"

namespace velkora::proxy {
namespace {

// Builds a variant whose address defaults to its height, so v(360) is named 360.m3u8; tests of
// ties pass their own address to tell equal heights apart.
variant v(int height, std::string uri = "") {
  return variant{.URI = uri.empty() ? std::to_string(height) + ".m3u8" : uri,
                 .Height = height,
                 .Bandwidth = 0,
                 .Average = 0,
                 .Attrs = ""};
}

TEST(Pick, TheTallestAtOrUnder360ElseTheShortest) {
  struct Case {
    std::vector<variant> in;
    std::string want;
  };
  // Order in the playlist matters only between equal heights, where the first wins. Height 0,
  // meaning no known resolution, counts as under 360: it beats 720 but loses to 144.
  const std::vector<Case> cases = {
      {{v(240), v(360), v(720)}, "360.m3u8"},
      {{v(720), v(240), v(360)}, "360.m3u8"},
      {{v(480), v(720)}, "480.m3u8"},
      {{v(720), v(480)}, "480.m3u8"},
      {{v(360, "a"), v(360, "b")}, "a"},
      {{v(720, "a"), v(720, "b")}, "a"},
      {{v(720), v(0)}, "0.m3u8"},
      {{v(0), v(144)}, "144.m3u8"},
      {{v(1080)}, "1080.m3u8"},
  };
  for (const auto& c : cases) {
    auto got = pick(c.in);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->URI, c.want);
  }
  // With no variants there is nothing to choose, and the result is empty.
  EXPECT_FALSE(pick({}));
}

TEST(ParseMaster, VariantsWithTheirAttributes) {
  // The input mixes line endings and surrounding spaces, which must be trimmed. A comma inside
  // quotes, as in CODECS, does not split attributes. The tag with BANDWIDTH=x is followed by
  // another tag and not an address, so it yields no variant. Blank lines and comments may stand
  // between a tag and its address, and an address without a tag is ignored.
  auto got = parseMaster(
      "#EXTM3U\r\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"audio.m3u8\"\n"
      "  #EXT-X-STREAM-INF:AUDIO=\"a\",BANDWIDTH=900000,CODECS=\"avc1,mp4a\",RESOLUTION=640x360,"
      "FRAME-RATE=25,AVERAGE-BANDWIDTH=800000  \n"
      "360/index.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=x,RESOLUTION=640xtall\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=100\n"
      "\n"
      "# a comment\n"
      "low.m3u8\n"
      "orphan.m3u8\n");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  const variant& a = (*got)[0];
  EXPECT_EQ(a.URI, "360/index.m3u8");
  EXPECT_EQ(a.Height, 360);
  EXPECT_EQ(a.Bandwidth, 900000);
  EXPECT_EQ(a.Average, 800000);
  // Attrs keeps the attributes in their order but leaves out AUDIO, whose group is defined by a
  // media tag that is not carried over.
  EXPECT_EQ(a.Attrs,
            "BANDWIDTH=900000,CODECS=\"avc1,mp4a\",RESOLUTION=640x360,FRAME-RATE=25,"
            "AVERAGE-BANDWIDTH=800000");
  const variant& b = (*got)[1];
  EXPECT_EQ(b.URI, "low.m3u8");
  EXPECT_EQ(b.Height, 0);
  EXPECT_EQ(b.Bandwidth, 100);
  EXPECT_EQ(b.Attrs, "BANDWIDTH=100");
}

TEST(ParseMaster, ALineOver64KiBIsRefused) {
  // The last line is 65537 bytes with its number sign, one over the limit, and spoils the parse
  // even though a complete variant came before it.
  const std::string text =
      "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\na.m3u8\n#" + std::string(64 << 10, 'x') + "\n";
  auto got = parseMaster(text);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "this video's playlist cannot be kept (a line over 64 KiB)");
  // Exactly 65536 bytes still pass, and a playlist without variants is not an error at this stage.
  EXPECT_TRUE(parseMaster("#" + std::string((64 << 10) - 1, 'x') + "\n"));
}

TEST(ParseMedia, RewritesAndCounts) {
  // METHOD=NONE means no encryption and is let through. The unreadable duration counts as zero, so
  // the seconds are 4.5 + 1.25 = 5.75.
  auto got = parseMedia(
      "#EXTM3U\n"
      "#EXT-X-KEY:METHOD=NONE\n"
      "#EXT-X-MAP:URI=\"init/x.mp4\",BYTES=1\n"
      "#EXTINF:4.5,\n"
      "720p/seg1.ts\n"
      "#EXTINF:bad,\n"
      "seg%32.ts\n"
      "\n"
      "#EXTINF:1.25\n"
      "#EXT-X-ENDLIST");
  ASSERT_TRUE(got) << got.error().Text();
  // The references stay as written, because they are needed for fetching, and the map comes first
  // as it does in the playlist. The rewritten text uses the local names instead: folders are
  // stripped and %32 is decoded to 2, giving seg2.ts.
  EXPECT_EQ(got->refs, (std::vector<std::string>{"init/x.mp4", "720p/seg1.ts", "seg%32.ts"}));
  EXPECT_DOUBLE_EQ(got->seconds, 5.75);
  // The input's last line has no line break, and the output gains one.
  EXPECT_EQ(got->text,
            "#EXTM3U\n#EXT-X-KEY:METHOD=NONE\n#EXT-X-MAP:URI=\"x.mp4\",BYTES=1\n#EXTINF:4.5,\n"
            "seg1.ts\n#EXTINF:bad,\nseg2.ts\n\n#EXTINF:1.25\n#EXT-X-ENDLIST\n");
}

TEST(ParseMedia, Refusals) {
  struct Case {
    std::string text;
    std::string err;
  };
  const std::string big((64 << 10) + 1, 'a');
  // Every segment ends up in one flat folder, so names are judged after folders are stripped and
  // percent signs decoded: a/s.ts and b/s.ts would collide, and %2E%2E is two dots. The error
  // quotes the reference as the playlist wrote it. Names used by the playlists, captions and
  // partial downloads are refused because a segment would overwrite or be taken for them.
  const std::vector<Case> cases = {
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\na.ts\n",
       "this video's playlist cannot be kept (#EXT-X-KEY)"},
      {"a.ts\n#EXT-X-BYTERANGE:100@0\n", "this video's playlist cannot be kept (#EXT-X-BYTERANGE)"},
      {"#EXT-X-MAP:BYTES=1\na.ts\n", "the playlist's map has no address"},
      {"#EXTM3U\n#EXT-X-ENDLIST\n", "the playlist names no segments"},
      {"../a.ts\n", "the playlist names \"../a.ts\""},
      {"x/..a.ts\n", "the playlist names \"x/..a.ts\""},
      {"http://cdn/a.ts\n", "the playlist names \"http://cdn/a.ts\""},
      {"//cdn/a.ts\n", "the playlist names \"//cdn/a.ts\""},
      {"a.ts?t=1\n", "the playlist names \"a.ts?t=1\""},
      {"a/s.ts\nb/s.ts\n", "the playlist names \"b/s.ts\""},
      {"index.m3u8\n", "the playlist names \"index.m3u8\""},
      {"x/master.m3u8\n", "the playlist names \"x/master.m3u8\""},
      {"a b.ts\n", "the playlist names \"a b.ts\""},
      {std::string(81, 'a') + "\n", "the playlist names \"" + std::string(81, 'a') + "\""},
      // Names that the video's folder gives another meaning.
      {"x/.\n", "the playlist names \"x/.\""},
      {"captions\n", "the playlist names \"captions\""},
      {"seg.ts.part\n", "the playlist names \"seg.ts.part\""},
      {"seg.ts.part.json\n", "the playlist names \"seg.ts.part.json\""},
      {"a.json\n", "the playlist names \"a.json\""},
      {".seg.ts.123.tmp\n", "the playlist names \".seg.ts.123.tmp\""},
      {"%2E%2E\n", "the playlist names \"%2E%2E\""},
      {"a%ZZ.ts\n", "the playlist names \"a%ZZ.ts\""},
      {"#EXT-X-MAP:URI=\"a.ts\"\na.ts\n", "the playlist names \"a.ts\""},
      // Cut or overlong: a kept video that would miss segments.
      {"a.ts\n" + big + "\nb.ts\n", "this video's playlist cannot be kept (a line over 64 KiB)"},
  };
  for (const auto& c : cases) {
    auto got = parseMedia(c.text);
    ASSERT_FALSE(got) << c.text.substr(0, 40);
    EXPECT_EQ(got.error().Text(), c.err) << c.text.substr(0, 40);
  }
}

TEST(SegmentFile, Names) {
  struct Case {
    std::string ref, name;
  };
  // The name is the last part of the path, after a closing slash and a fragment are dropped and
  // percent codes decoded, so seg%31.ts becomes seg1.ts.
  for (const Case& c : {Case{"seg1.ts", "seg1.ts"}, Case{"720p/seg1.ts", "seg1.ts"},
                        Case{"/abs/path/s-1_a.m4s", "s-1_a.m4s"}, Case{"a/b/", "b"},
                        Case{"s.ts#frag", "s.ts"}, Case{"seg%31.ts", "seg1.ts"}}) {
    auto got = segmentFile(c.ref);
    ASSERT_TRUE(got) << c.ref;
    EXPECT_EQ(*got, c.name);
  }
}

TEST(Estimate, AverageElseBandwidthTimesAnEighthOfTheSeconds) {
  // Bits per second times seconds over eight gives bytes: 1000 * 10.5 / 8 = 1312.5. Once an
  // average is set it takes over, 800 * 10.5 / 8 = 1050.
  plan p;
  p.media.seconds = 10.5;
  p.variant.Bandwidth = 1000;
  EXPECT_EQ(p.Estimate(), 1312);  // 1312.5 cut toward zero
  p.variant.Average = 800;
  EXPECT_EQ(p.Estimate(), 1050);
  // A product too large for 64 bits stops at the largest value, where a plain conversion from
  // double would be undefined.
  p.variant.Average = std::numeric_limits<std::int64_t>::max();
  p.media.seconds = 1e300;
  EXPECT_EQ(p.Estimate(), std::numeric_limits<std::int64_t>::max());
}

TEST(Resolve, ByTheStandardRules) {
  struct Case {
    std::string base, ref, want;
  };
  // A relative reference replaces the last part of the base path and drops the base's query, while
  // one starting with a slash keeps only scheme and host. A full address replaces the base
  // altogether.
  for (const Case& c :
       {Case{"http://cdn/v/tok/m/master.m3u8", "360/index.m3u8",
             "http://cdn/v/tok/m/360/index.m3u8"},
        Case{"http://cdn/v/tok/m/360/index.m3u8", "../a.ts", "http://cdn/v/tok/m/a.ts"},
        Case{"http://cdn/v/tok/m/master.m3u8", "/root.m3u8", "http://cdn/root.m3u8"},
        Case{"http://cdn/a/b.m3u8?x=1", "c.m3u8?y=2", "http://cdn/a/c.m3u8?y=2"},
        Case{"http://cdn/a/b.m3u8", "https://other/c.m3u8", "https://other/c.m3u8"}}) {
    auto got = resolve(c.base, c.ref);
    ASSERT_TRUE(got) << c.ref;
    EXPECT_EQ(*got, c.want);
  }
  auto bad = resolve("not an address", "a.m3u8");
  ASSERT_FALSE(bad);
  // The open bracket makes the host malformed. Addresses carry a token after /v/, so the error
  // text must not quote the reference.
  auto secret = resolve("http://cdn/v/tok/x.m3u8", "http://[bad/v/sec/x");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().Text().find("sec"), std::string::npos) << secret.error().Text();
}

TEST(Tokenless, EveryTokenSegment) {
  // The part after each v folder is replaced, twice here, and the match is on the whole folder
  // name, so /video/ is left alone.
  EXPECT_EQ(tokenless("https://cdn/v/abc.def/x/v/2/seg.ts"), "https://cdn/v/-/x/v/-/seg.ts");
  EXPECT_EQ(tokenless("https://cdn/video/abc/seg.ts"), "https://cdn/video/abc/seg.ts");
}

TEST(FreeSpace, OfAFolderAndOfNone) {
  auto here = freeSpace("/tmp");
  ASSERT_TRUE(here);
  EXPECT_GE(*here, 0);
  // A folder that does not exist gives an error and not zero, so that unknown is not mistaken for
  // full.
  EXPECT_FALSE(freeSpace("/no/such/folder/at/all"));
}

TEST(DecodeVideo, MembersOfTheWrongKindAreErrors) {
  // Members it does not know, such as extra, are ignored.
  auto ok =
      decodeVideo(R"({"id":7,"title":"T","duration_seconds":30,"hls_url":"http://x/m.m3u8",)"
                  R"("caption_tracks":[{"language":"en","url":"http://x/en.vtt"}],"extra":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ID, 7);
  EXPECT_EQ(ok->Seconds, 30);
  ASSERT_EQ(ok->CaptionTracks.size(), 1u);
  EXPECT_EQ(ok->CaptionTracks[0].URL, "http://x/en.vtt");
  // Besides wrong kinds, a duration of 1e12 is refused though it is a number, and so are an array
  // and a cut object.
  for (const char* bad : {R"({"id":"7"})", R"({"hls_url":3})", R"({"caption_tracks":{}})",
                          R"({"duration_seconds":1e12})", "[1]", "{"}) {
    EXPECT_FALSE(decodeVideo(bad)) << bad;
  }
}

TEST(VideoJobJSON, LeavesAnEmptyErrorOut) {
  EXPECT_EQ(json::Write(VideoJobJSON({.State = "working", .Have = 5, .Total = 9, .Error = ""})),
            R"({"state":"working","have":5,"total":9})");
  EXPECT_EQ(json::Write(VideoJobJSON({.State = "failed", .Have = 0, .Total = 0, .Error = "x"})),
            R"({"state":"failed","have":0,"total":0,"error":"x"})");
}

// The old and the new task share the id 7, so only the running pointer passed to update and finish
// can tell them apart. The promise holds the old task back until its successor has started, which
// makes the late writes certain to meet a newer job.
TEST(VideoJobs, AStoppedTaskChangesNoJobNorALaterOne) {
  videoJobs jobs;
  std::promise<void> stopped;
  auto after = stopped.get_future().share();
  ASSERT_TRUE(jobs.start(7, [&](const Context& ctx, const std::shared_ptr<running>& self) {
    ctx.Token();
    while (!ctx.Done()) std::this_thread::yield();
    after.wait();  // the stop and the next start are over
    EXPECT_FALSE(jobs.update(7, self.get(), [](VideoJob& j) { j.Have = 99; }));
    jobs.finish(7, self.get(), [](VideoJob& j) {
      j.State = "failed";
      j.Error = "old";
      return true;
    });
  }));
  // A second start of a started video changes nothing.
  EXPECT_FALSE(jobs.start(7, [](const Context&, const std::shared_ptr<running>&) {}));
  // Stopping runs on its own thread because the old task cannot return until the promise is set
  // further down; a stop that waits for it would block the test here. The job leaves the snapshot
  // before that task has ended.
  std::thread stopper([&] { jobs.stop(7); });
  while (!jobs.snapshot().empty()) std::this_thread::yield();
  // The new start waits on its context so that its job stays to be seen.
  std::promise<void> newDone;
  ASSERT_TRUE(jobs.start(7, [&](const Context& ctx, const std::shared_ptr<running>&) {
    while (!ctx.Done()) std::this_thread::yield();
    newDone.set_value();
  }));
  stopped.set_value();
  stopper.join();
  auto snap = jobs.snapshot();
  ASSERT_EQ(snap.count("7"), 1u);
  // The new task never updates its job, so anything but the first state would have come from the
  // old one.
  EXPECT_EQ(snap["7"], (VideoJob{.State = "waiting", .Have = 0, .Total = 0, .Error = ""}));
  jobs.stopAll();
  // The task holds newDone by reference, so the test must not end before it has been set.
  newDone.get_future().wait();
  EXPECT_TRUE(jobs.snapshot().empty());
}

// The turn is held throughout the wait, so the waiter can only come back through its cancelled
// context, whether the cancel lands before or during its wait.
TEST(Turn, AWaitEndsWithItsContext) {
  turn t;
  ASSERT_TRUE(t.Take(Context::Background()));
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread waiter([&, ctx = ctx] { EXPECT_FALSE(t.Take(ctx)); });
  cancel();
  waiter.join();
  t.Release();
  // If the waiter still stood in the queue, the released turn could go to it and this call would
  // not return.
  EXPECT_TRUE(t.Take(Context::Background())) << "a cancelled waiter leaves the queue";
  t.Release();
}

}  // namespace
}  // namespace velkora::proxy
