/*
 * Runs video downloads from the plan to the sealed files against a local nginx and a scripted
 * platform, then checks the kept files, the store record, the job list and the request logs.
 * `VideoPeer::download` and `planVideo` hand their result straight back, while `StartVideo` leaves
 * the work to a task that `VideoPeer::await` waits for. Failures are provoked by revoking a token,
 * closing a connection unanswered or replacing the `freeSpace` hook. Scripts, holds and hooks have
 * to be in place before the download they are meant for begins.
 */
#include <sys/stat.h>

#include <filesystem>

#include "fetch/getter.h"
#include "proxy/video_testing.h"

namespace velkora::proxy::testing {
namespace {

namespace fs = std::filesystem;

// The master playlist expected on disk. It names just the chosen 360 rendition, and by a bare
// `index.m3u8`, because that playlist is kept beside it in the video's folder and not in a
// subfolder as at the source.
const std::string kMaster =
    "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-STREAM-INF:BANDWIDTH=900000,AVERAGE-BANDWIDTH=800000,"
    "RESOLUTION=640x360,CODECS=\"avc1.42c01e,mp4a.40.2\",FRAME-RATE=25.000\nindex.m3u8\n";

using VideoDownload = VideoTest;

// `head`, comment lines and `tail`, `size` bytes in all.
std::string padded(const std::string& head, const std::string& tail, std::size_t size) {
  // Filler lines take up to 1024 bytes each, with `#` and the newline included. A remainder of one
  // byte has no room for both, so it becomes a bare newline; `line - 2` would wrap there. With a
  // head of 8, a tail of 10 and a size of 1043, the filler is 1024 bytes and then 1. If head and
  // tail already reach `size`, nothing is added.
  std::string s = head;
  while (s.size() + tail.size() < size) {
    const std::size_t line = std::min<std::size_t>(size - s.size() - tail.size(), 1024);
    s += line == 1 ? "\n" : "#" + std::string(line - 2, 'x') + "\n";
  }
  return s + tail;
}

TEST_F(VideoDownload, KeepsTheChosenRenditionSealedUnderItsNames) {
  proxy.StartVideo(7);
  // True means only that a task existed and has ended, not that it succeeded; the checks below
  // establish that.
  ASSERT_TRUE(VideoPeer::await(proxy, 7));

  for (const char* seg : {"seg0.ts", "seg1.ts", "seg2.ts"}) {
    const std::string want = source(std::string("main/360/") + seg);
    // Guards the comparison that follows: an empty source would prove nothing about the kept file.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(keptFile(7, seg), want) << seg;
  }
  EXPECT_EQ(keptFile(7, "captions/en.vtt"), source("main/captions/en.vtt"));
  EXPECT_EQ(keptFile(7, "index.m3u8"), source("main/360/index.m3u8"));
  EXPECT_EQ(keptFile(7, "master.m3u8"), kMaster);
  // A file opens only under its own name.
  auto other = key().ReadFile(VideoPeer::videoDir(proxy, 7) + "/seg0.ts", "7/seg1.ts");
  EXPECT_FALSE(other);

  auto v = record(7);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Done);
  EXPECT_EQ(v->Title, "Waves");
  EXPECT_EQ(v->Height, 360);
  EXPECT_EQ(v->Seconds, 3);
  EXPECT_EQ(v->Captions, std::vector<std::string>{"en"});
  EXPECT_EQ(v->Bytes, dirSize(VideoPeer::videoDir(proxy, 7)));
  EXPECT_TRUE(VideoPeer::jobs(proxy).snapshot().empty()) << "a finished download leaves no job";

  // Neither the upper-case caption nor the other renditions were fetched.
  for (const auto& line : nginx->Paths(6)) {
    EXPECT_EQ(line.find("EN.vtt"), std::string::npos) << line;
    EXPECT_EQ(line.find("/720/seg"), std::string::npos) << line;
    EXPECT_EQ(line.find("/240/seg"), std::string::npos) << line;
  }
  EXPECT_FALSE(fs::exists(VideoPeer::videoDir(proxy, 7) + "/captions/EN.vtt"));
}

TEST_F(VideoDownload, TheRecordSaysNotDoneBeforeTheFirstByte) {
  // Every segment is refused: what stays is what was written before the first byte.
  nginx->Revoke("old");
  auto r = VideoPeer::download(proxy, 7);
  ASSERT_FALSE(r);
  // The dash stands where the token was in the address.
  EXPECT_EQ(r.error().Text(),
            "download " + nginx->URL("/v/-/main/360/seg0.ts") + ": 403 Forbidden");
  auto v = record(7);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Done);
  EXPECT_EQ(v->Bytes, 0);
}

TEST_F(VideoDownload, AnExpiredTokenGetsOneNewPlanAndThePartResumes) {
  // An earlier attempt left seg0.ts partly fetched with the old token.
  const std::string dir = VideoPeer::videoDir(proxy, 7);
  fs::create_directories(dir + "/captions");
  {
    // Makes a real part file with the getter itself, cancelling once 70000 bytes have arrived.
    // That is past 65536, where the resumed request is expected to begin, but short of the whole
    // segment.
    auto [ctx, cancel] = Context::Background().WithCancel();
    fetch::Getter g{.Client = *client,
                    .OnRequest = nullptr,
                    .OnProgress =
                        [&, cancel](std::int64_t done, std::int64_t) {
                          if (done >= 70000) cancel();
                        },
                    .Identity = [](const std::string& a) { return tokenless(a); }};
    auto part = g.ToSealedFile(ctx, nginx->URL("/v/old/main/360/seg0.ts"), dir + "/seg0.ts", key(),
                               videoName(7, "seg0.ts"));
    ASSERT_FALSE(part);
    ASSERT_TRUE(fs::exists(dir + "/seg0.ts.part"));
  }
  platform.ClearLog();
  nginx->Revoke("old");
  shelf.Token("new");

  // The description still hands out the old token for the first plan.
  int described = 0;
  platform.Script("GET", "/api/v1/videos/7", [&](const testsupport::Call& c) {
    // The counter decides the token: the first description gives "old", which nginx now refuses,
    // and later ones give "new". This overrides the token set on the shelf just above.
    shelf.Token(described++ == 0 ? "old" : "new");
    return *platform.Builtin(c);
  });
  auto r = VideoPeer::download(proxy, 7);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(described, 2) << "one plan, and one new plan for the expired token";
  EXPECT_EQ(keptFile(7, "seg0.ts"), source("main/360/seg0.ts"));
  EXPECT_EQ(keptFile(7, "seg2.ts"), source("main/360/seg2.ts"));

  int refused = 0;
  bool resumed = false;
  for (const auto& line : nginx->Ranges(8)) {
    // A result of 0 from `find` means that the log line starts with this text. Exactly one refusal
    // shows that the old address was given up at once and not tried again.
    if (line.find("/v/old/main/360/seg0.ts 403") == 0) ++refused;
    if (line.find("/v/new/main/360/seg0.ts 206 \"bytes=65536-\"") == 0) resumed = true;
  }
  EXPECT_EQ(refused, 1);
  EXPECT_TRUE(resumed) << "the part file resumed after its whole records";
}

TEST_F(VideoDownload, FreeSpaceMustLeaveOneGiBBeyondWhatIsToCome) {
  // 800,000 bits a second for 3 seconds: 300,000 bytes to come.
  struct Case {
    std::int64_t free;
    bool ok;
  };
  // The boundary is inclusive: the spare space plus 300000 passes and one byte less is refused.
  // The estimate rests on the average bandwidth; the peak of 900000 would give 337500 bytes and
  // fail the first case.
  for (const Case c : {Case{kSpareSpace + 300000, true}, Case{kSpareSpace + 299999, false}}) {
    // Each case has to start from nothing. Files left by the first would count as already there,
    // and its finished record would make the plan itself refuse. The result of the removal is
    // ignored.
    VideoPeer::forgetVideos(proxy);
    (void)db->RemoveVideo(Context::Background(), 7);
    std::string asked;
    // This hook refers to locals of the current turn, so it has to be replaced before any download
    // that runs after the loop.
    VideoPeer::jobs(proxy).freeSpace = [&](const std::string& dir) -> Result<std::int64_t> {
      asked = dir;
      return c.free;
    };
    auto r = VideoPeer::download(proxy, 7);
    EXPECT_EQ(asked, VideoPeer::videoDir(proxy, 7));
    if (c.ok) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "Not enough space on this computer.");
      EXPECT_FALSE(record(7)) << "refused before the record is written";
    }
  }
  // A folder that cannot be measured lets the download go on.
  VideoPeer::forgetVideos(proxy);
  VideoPeer::jobs(proxy).freeSpace = [](const std::string&) -> Result<std::int64_t> {
    return Fail("no volume");
  };
  EXPECT_TRUE(VideoPeer::download(proxy, 7));
}

TEST_F(VideoDownload, ARestartCountsWhatIsAlreadyThere) {
  ASSERT_TRUE(VideoPeer::download(proxy, 7));
  const std::string dir = VideoPeer::videoDir(proxy, 7);
  // As an interrupted download leaves it: every file there, the record not done.
  auto v = record(7);
  ASSERT_TRUE(v);
  // A finished video is refused at planning, so the flag must be cleared before a second download
  // can get as far as the space check.
  v->Done = false;
  ASSERT_TRUE(db->PutVideo(Context::Background(), *v));
  fs::remove(dir + "/master.m3u8");
  const std::int64_t present = dirSize(dir);
  // What is present must exceed the 300000 bytes estimated, so that nothing remains to come. Were
  // these files not counted, the check would ask for 300000 bytes more than the hook reports and
  // refuse.
  ASSERT_GT(present, 300000);
  std::int64_t seen = -1;
  VideoPeer::jobs(proxy).freeSpace = [&](const std::string&) -> Result<std::int64_t> {
    seen = 1;
    return kSpareSpace;  // nothing more to come: exactly enough
  };
  nginx->Revoke("old");  // a refetched segment would fail
  auto again = VideoPeer::download(proxy, 7);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(seen, 1);
}

TEST_F(VideoDownload, ALocalFailureKeepsItsTextAndTheLine) {
  const std::string dir = VideoPeer::videoDir(proxy, 7);
  fs::create_directories(dir + "/seg1.ts.part");  // the part file cannot be made
  auto r = VideoPeer::download(proxy, 7);
  ASSERT_FALSE(r);
  // No connection failed here, so the error must keep its own text and leave the online state
  // alone.
  EXPECT_NE(r.error().Text(), "You're offline.");
  EXPECT_TRUE(online->Is());
}

TEST_F(VideoDownload, AnUnreachableFileHostIsNotALostLine) {
  auto closed = testsupport::Nginx::Start(hlsRoot);
  ASSERT_TRUE(closed);
  const std::string gone = (*closed)->URL("/v/{token}/main/master.m3u8");
  closed->reset();  // nothing listens there any more
  shelf.Put({.id = 11, .title = "gone", .seconds = 3, .hls = gone, .captions = {}});
  // Planning has to fetch the master playlist, so the dead address already fails here, without a
  // download.
  auto r = VideoPeer::planVideo(proxy, 11);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "You're offline.");
  EXPECT_TRUE(online->Is()) << "only the platform's own host takes the line down";

  // The same on the platform's host does.
  shelf.Put({.id = 12,
             .title = "here",
             .seconds = 3,
             .hls = platform.Base() + "/hls/x.m3u8",
             .captions = {}});
  platform.Script(
      "GET", "/hls/x.m3u8",
      [](const testsupport::Call&) {
        testsupport::Reply r;
        // Closing without an answer is a failure of the connection. An HTTP error status would
        // still show that the host is reachable.
        r.closeUnanswered = true;
        return r;
      },
      true);
  auto here = VideoPeer::planVideo(proxy, 12);
  ASSERT_FALSE(here);
  EXPECT_EQ(here.error().Text(), "You're offline.");
  EXPECT_FALSE(online->Is());
}

TEST_F(VideoDownload, AnUnreachableFileHostMidDownloadIsNotALostLine) {
  // Playlists that answer, and a first segment whose connection closes unanswered.
  auto script = [](testsupport::Platform& host) {
    host.Script(
        "GET", "/v/old/m/master.m3u8",
        [](const testsupport::Call&) {
          return testsupport::Reply::Text(200, "application/vnd.apple.mpegurl",
                                          "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nindex.m3u8\n");
        },
        true);
    host.Script(
        "GET", "/v/old/m/index.m3u8",
        [](const testsupport::Call&) {
          return testsupport::Reply::Text(200, "application/vnd.apple.mpegurl",
                                          "#EXTM3U\n#EXTINF:1,\na.ts\n#EXT-X-ENDLIST\n");
        },
        true);
    host.Script(
        "GET", "/v/old/m/a.ts",
        [](const testsupport::Call&) {
          testsupport::Reply r;
          r.closeUnanswered = true;
          return r;
        },
        true);
  };
  // A second platform object plays the separate file host; its address differs from the base
  // address of the proxy.
  testsupport::Platform cdn;
  script(cdn);
  shelf.Put({.id = 15,
             .title = "cdn",
             .seconds = 1,
             .hls = cdn.Base() + "/v/{token}/m/master.m3u8",
             .captions = {}});
  auto r = VideoPeer::download(proxy, 15);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "You're offline.");
  EXPECT_GE(cdn.Count("/v/old/m/a.ts"), 1u) << "it failed on the segment, after planning";
  EXPECT_TRUE(online->Is()) << "a file host of its own says nothing of the line";

  script(platform);
  shelf.Put({.id = 16,
             .title = "base",
             .seconds = 1,
             .hls = platform.Base() + "/v/{token}/m/master.m3u8",
             .captions = {}});
  auto here = VideoPeer::download(proxy, 16);
  ASSERT_FALSE(here);
  EXPECT_EQ(here.error().Text(), "You're offline.");
  EXPECT_FALSE(online->Is()) << "the platform's own host is the line";
}

TEST_F(VideoDownload, PlaylistsOver4MiBAreRefusedNotCut) {
  const std::string master = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nindex.m3u8\n";
  const std::string media = "#EXTM3U\n#EXTINF:1,\na.ts\n#EXT-X-ENDLIST\n";
  struct Case {
    std::string name;
    std::size_t masterSize, mediaSize;
    bool ok;
  };
  // The limit itself is allowed and one byte more is not, for each playlist in turn. The other one
  // keeps its natural size, for which `padded` adds nothing.
  const std::vector<Case> cases = {
      {"master of 4 MiB", kMaxPlaylist, media.size(), true},
      {"master of 4 MiB and a byte", kMaxPlaylist + 1, media.size(), false},
      {"media of 4 MiB", master.size(), kMaxPlaylist, true},
      {"media of 4 MiB and a byte", master.size(), kMaxPlaylist + 1, false},
  };
  shelf.Put({.id = 17,
             .title = "big",
             .seconds = 1,
             .hls = platform.Base() + "/v/{token}/big/master.m3u8",
             .captions = {}});
  for (const Case& c : cases) {
    // The segment reference comes last: a playlist cut at 4 MiB would lose it.
    const std::string m = padded("#EXTM3U\n", master.substr(8), c.masterSize);
    const std::string i = padded("#EXTM3U\n", media.substr(8), c.mediaSize);
    platform.Script(
        "GET", "/v/old/big/master.m3u8",
        [m](const testsupport::Call&) { return testsupport::Reply::Text(200, "text/plain", m); },
        true);
    platform.Script(
        "GET", "/v/old/big/index.m3u8",
        [i](const testsupport::Call&) { return testsupport::Reply::Text(200, "text/plain", i); },
        true);
    auto p = VideoPeer::planVideo(proxy, 17);
    if (c.ok) {
      ASSERT_TRUE(p) << c.name << ": " << p.error().Text();
      // The reference is the last thing before the end tag, so finding it shows that a playlist of
      // exactly the limit was read whole.
      EXPECT_EQ(p->media.refs, std::vector<std::string>{"a.ts"}) << c.name;
    } else {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error().Text(), "this video's playlist cannot be kept (too large)") << c.name;
    }
  }
}

TEST_F(VideoDownload, RefusedPlaylistsFailBeforeAnyFile) {
  struct Case {
    std::int64_t id;
    std::string text;
  };
  for (const Case& c : {Case{9, "this video's playlist cannot be kept (#EXT-X-KEY)"},
                        Case{10, "this video's playlist cannot be kept (#EXT-X-BYTERANGE)"}}) {
    auto r = VideoPeer::download(proxy, c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
    // The refusal comes from planning, before a record is written, so no unfinished video stays
    // behind in the store.
    EXPECT_FALSE(record(c.id));
  }
  for (const auto& line : nginx->Paths(4)) {
    EXPECT_EQ(line.find(".ts"), std::string::npos) << line;
    EXPECT_EQ(line.find(".key"), std::string::npos) << line;
  }
}

TEST_F(VideoDownload, AnFMP4SetKeepsItsMap) {
  ASSERT_TRUE(VideoPeer::download(proxy, 8));
  // The segments of a fragmented MP4 cannot be decoded without the initialization file that the
  // map tag names. It has to be kept as well, and the kept playlist must still point to it.
  EXPECT_EQ(keptFile(8, "init.mp4"), source("fmp4/v/init.mp4"));
  EXPECT_EQ(keptFile(8, "seg0.m4s"), source("fmp4/v/seg0.m4s"));
  EXPECT_NE(keptFile(8, "index.m3u8").find("#EXT-X-MAP:URI=\"init.mp4\""), std::string::npos);
}

TEST_F(VideoDownload, TheTokenStaysOutOfEveryText) {
  nginx->Revoke("old");
  // The shelf stays on the revoked token, so a new plan is refused too and the job ends as failed.
  // A fresh token would let it recover.
  shelf.Token("old");
  proxy.StartVideo(7);
  ASSERT_TRUE(VideoPeer::await(proxy, 7));
  auto jobs = VideoPeer::jobs(proxy).snapshot();
  ASSERT_EQ(jobs.count("7"), 1u);
  EXPECT_EQ(jobs["7"].State, "failed");
  EXPECT_EQ(jobs["7"].Error, "download " + nginx->URL("/v/-/main/360/seg0.ts") + ": 403 Forbidden");
  EXPECT_TRUE(sink->Has("video download"));
  // The log is checked as well as the job's error, since both receive text about an address that
  // holds the token.
  for (const auto& rec : sink->Records()) EXPECT_EQ(rec.find("/v/old/"), std::string::npos) << rec;

  // A refused playlist in the size route's answer.
  shelf.Put({.id = 14,
             .title = "refused",
             .seconds = 3,
             .hls = platform.Base() + "/v/{token}/refused/master.m3u8",
             .captions = {}});
  platform.Script(
      "GET", "/v/old/refused/master.m3u8",
      [](const testsupport::Call&) { return testsupport::Reply::Status(403); }, true);
  // The size route passes the text of a failed plan straight into its 409 answer, so the token
  // must already be gone from the error by then.
  auto size = route("GET", "/_desktop/videos/14/size");
  EXPECT_EQ(size.Code(), 409);
  EXPECT_NE(size.Body().find("download " + platform.Base() + "/v/-/refused/master.m3u8: 403"),
            std::string::npos)
      << size.Body();
  EXPECT_EQ(size.Body().find("/v/old/"), std::string::npos) << size.Body();
}

TEST_F(VideoDownload, StartingTwiceStartsOnce) {
  // The hold stops the first task inside its description request, so the second start is sure to
  // meet a running job. Without it the first could already have finished.
  auto gate = platform.Hold("/api/v1/videos/7");
  proxy.StartVideo(7);
  ASSERT_TRUE(gate->AwaitWaiting(1));
  proxy.StartVideo(7);
  auto jobs = VideoPeer::jobs(proxy).snapshot();
  EXPECT_EQ(jobs["7"].State, "working");
  gate->Open();
  ASSERT_TRUE(VideoPeer::await(proxy, 7));
  EXPECT_EQ(platform.Count("/api/v1/videos/7"), 1u);
}

// A video belongs to the sign-in that asked for it: one asked for while nobody
// was signed in does not start, and is not kept for the person who signs in
// next.
TEST_F(VideoDownload, AVideoAskedForByNobodyIsNotKeptForWhoSignsInNext) {
  ASSERT_TRUE(tokens->Clear());
  EXPECT_FALSE(proxy.StartVideo(7));
  signIn();
  // False here means that no task is registered for the video: signing in did not revive the
  // earlier ask.
  EXPECT_FALSE(VideoPeer::await(proxy, 7));
  EXPECT_TRUE(VideoPeer::jobs(proxy).snapshot().empty());
  EXPECT_EQ(platform.Count("/api/v1/videos/7"), 0u);
  EXPECT_FALSE(record(7));
  EXPECT_FALSE(fs::exists(VideoPeer::videoDir(proxy, 7)));
}

// The sign-in a video is started for is the one its ask was sent under: after
// a sign-out and another's sign-in, the first person's ask starts nothing for
// the second, and the second's own ask starts it.
TEST_F(VideoDownload, AVideoStartsOnlyForTheSignInThatAskedForIt) {
  const Context bg = Context::Background();
  // Takes the context while A is signed in. It goes on carrying that sign-in after the tokens are
  // cleared and replaced, as a slow request would.
  const Context askedByA = ProxyPeer::underSignInNow(proxy, bg);
  ASSERT_TRUE(tokens->Clear());
  EXPECT_FALSE(proxy.StartVideo(7, askedByA)) << "asked by nobody now";
  signIn();
  EXPECT_FALSE(proxy.StartVideo(7, askedByA)) << "asked by A, held by B";
  EXPECT_TRUE(VideoPeer::jobs(proxy).snapshot().empty());
  EXPECT_EQ(platform.Count("/api/v1/videos/7"), 0u);
  EXPECT_FALSE(record(7));

  // The same call with a context taken under the present sign-in is accepted, so the refusals
  // above came from the old context and not from the video.
  EXPECT_TRUE(proxy.StartVideo(7, ProxyPeer::underSignInNow(proxy, bg)));
  ASSERT_TRUE(VideoPeer::await(proxy, 7));
  ASSERT_TRUE(record(7));
  EXPECT_TRUE(record(7)->Done);
}

TEST_F(VideoDownload, ARemovedWaitingDownloadFetchesNothing) {
  auto& jobs = VideoPeer::jobs(proxy);
  // Occupies the single transfer slot by hand, which keeps the task for video 7 waiting until the
  // slot is released.
  ASSERT_TRUE(jobs.one.Take(Context::Background()));  // another video transfers
  proxy.StartVideo(7);
  EXPECT_EQ(jobs.snapshot()["7"].State, "waiting");
  ASSERT_TRUE(proxy.RemoveVideo(Context::Background(), 7));
  EXPECT_TRUE(jobs.snapshot().empty());
  // Released only after the removal. The slot is now free, so a task that had survived would go on
  // and show up in the request count.
  jobs.one.Release();
  EXPECT_FALSE(VideoPeer::await(proxy, 7));
  EXPECT_EQ(platform.Count("/api/v1/videos/7"), 0u);
  EXPECT_FALSE(fs::exists(VideoPeer::videoDir(proxy, 7)));
}

TEST_F(VideoDownload, WaitingDownloadsTakeTheirTurnInOrder) {
  auto& jobs = VideoPeer::jobs(proxy);
  ASSERT_TRUE(jobs.one.Take(Context::Background()));
  auto gate = platform.Hold("/api/v1/videos/8");
  proxy.StartVideo(8);
  // The turn is taken in the order asked: 8 is in the queue before 7 asks.
  ASSERT_TRUE(VideoPeer::awaitQueued(proxy, 1));
  proxy.StartVideo(7);
  ASSERT_TRUE(VideoPeer::awaitQueued(proxy, 2));
  jobs.one.Release();
  // Video 8 now has the turn and is stopped at its description request. That makes the zero count
  // for 7 a settled state and not a matter of timing.
  ASSERT_TRUE(gate->AwaitWaiting(1));
  EXPECT_EQ(platform.Count("/api/v1/videos/7"), 0u) << "7 waits while 8 transfers";
  EXPECT_EQ(jobs.snapshot()["7"].State, "waiting");
  gate->Open();
  ASSERT_TRUE(VideoPeer::await(proxy, 8));
  ASSERT_TRUE(VideoPeer::await(proxy, 7));
  EXPECT_TRUE(record(7)->Done);
  EXPECT_TRUE(record(8)->Done);
}

TEST_F(VideoDownload, ForgettingStopsEverythingAndDeletesTheFolder) {
  ASSERT_TRUE(VideoPeer::download(proxy, 7));
  auto gate = platform.Hold("/api/v1/videos/8");
  proxy.StartVideo(8);
  ASSERT_TRUE(gate->AwaitWaiting(1));
  // Called while the request for video 8 is still held, so it cannot rely on an answer to stop
  // that task. The gate opens only afterwards, and the late answer must not bring the job or the
  // folder back.
  VideoPeer::forgetVideos(proxy);
  gate->Open();
  EXPECT_TRUE(VideoPeer::jobs(proxy).snapshot().empty());
  EXPECT_FALSE(fs::exists(proxy.VideoDir));
}

TEST_F(VideoDownload, AVideoKeptAlreadyCannotBeDownloadedAgain) {
  ASSERT_TRUE(VideoPeer::download(proxy, 7));
  // Planning is where a finished record is refused, so the size route, which plans too, gives the
  // same answer as a download.
  auto r = VideoPeer::planVideo(proxy, 7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "This video can't be downloaded yet.");
}

}  // namespace
}  // namespace velkora::proxy::testing
