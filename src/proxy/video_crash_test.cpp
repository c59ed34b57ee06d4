// A download killed mid-segment resumes in the next run: a second process of
// this test binary downloads from a rate-limited nginx and is killed.
#include <signal.h>
#include <sys/prctl.h>

#include <cstdlib>
#include <filesystem>

#include "proxy/video_testing.h"
#include "seal/file.h"
#include "support/crash_child.h"

namespace velkora::proxy::testing {
namespace {

namespace fs = std::filesystem;

// This variable switches the child test on and carries its arguments. Unset, the child test skips
// itself. Set, it holds four fields joined by tabs, in the order the rig takes them: data folder,
// platform address, access token, refresh token.
constexpr const char* kChildEnv = "VELKORA_VIDEO_CRASH_CHILD";

// A proxy over the store and videos folder in `dir`, signed in with `access`.
struct rig {
  // The rig owns the store and the proxy only borrows it through a raw pointer. Members are
  // destroyed in reverse order, so `db` must stay declared above `proxy` to outlive it.
  std::unique_ptr<store::Store> db;
  std::shared_ptr<http::Client> client = std::make_shared<http::Client>();
  std::shared_ptr<keychain::Keychain> keys =
      keychain::Keychain::Open("velkora-crash-test", std::make_shared<keychain::FakeBackend>());
  std::shared_ptr<auth::Tokens> tokens = std::make_shared<auth::Tokens>();
  Proxy proxy;

  rig(const std::string& dir, const std::string& base, const std::string& access,
      const std::string& refresh) {
    auto opened =
        store::Store::Open(dir + "/velkora.db", std::make_shared<testsupport::FileSecrets>(dir));
    // A constructor cannot use a fatal assertion, so a failed open is only recorded and `db` stays
    // null.
    EXPECT_TRUE(opened) << opened.error().Text();
    if (opened) db = std::move(*opened);
    tokens->Keys = keys;
    tokens->Account = "signin";
    tokens->Client = client;
    tokens->Base = [base] { return base; };
    EXPECT_TRUE(tokens->Set(access, refresh));
    proxy.Base = [base] { return base; };
    proxy.Client = client;
    proxy.Tokens = tokens;
    proxy.Store = db.get();
    proxy.Online = NewOnline();
    proxy.VideoDir = dir + "/videos";
    // Always reports 1 TiB free, so the space check before a download does not depend on the disk
    // of the machine.
    VideoPeer::jobs(proxy).freeSpace = [](const std::string&) -> Result<std::int64_t> {
      return std::int64_t{1} << 40;
    };
  }
};

// The child's side: downloads video 7 until it is killed.
TEST(VideoCrash, Child) {
  const char* env = std::getenv(kChildEnv);
  if (env == nullptr) GTEST_SKIP() << "runs only as the second process of ResumesAfterAKill";
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
  std::vector<std::string> parts;
  // Cuts one field per turn. On the last one `find` gives npos, `substr` then takes the rest and
  // the loop ends. An empty field still yields an entry, so the count below stays four.
  for (std::string_view s = env;;) {
    const auto tab = s.find('\t');
    parts.emplace_back(s.substr(0, tab));
    if (tab == std::string_view::npos) break;
    s.remove_prefix(tab + 1);
  }
  ASSERT_EQ(parts.size(), 4u);
  rig r(parts[0], parts[1], parts[2], parts[3]);
  auto done = VideoPeer::download(r.proxy, 7);
  // Reaching this line is a failure whichever way the download ended, because the kill has to land
  // inside the call above.
  ADD_FAILURE() << "the download should have been killed: "
                << (done ? "done" : done.error().Text());
}

TEST(VideoCrash, ResumesAfterAKill) {
  auto hls = testsupport::MakeHLS();
  ASSERT_TRUE(hls) << hls.error().Text();
  auto nginx = testsupport::Nginx::Start(hls->root);
  ASSERT_TRUE(nginx) << nginx.error().Text();
  testsupport::Platform platform;
  testsupport::VideoShelf shelf;
  shelf.On(platform);
  shelf.Put({.id = 7,
             .title = "Waves",
             .seconds = 3,
             .hls = (*nginx)->URL("/slowv/{token}/main/master.m3u8"),
             .captions = {{"en", (*nginx)->URL("/slowv/{token}/main/captions/en.vtt")}}});
  // Both runs are built over this one folder, which is how the second finds the database and the
  // part file the first left behind.
  testsupport::TempDir dir;
  const auto pair = platform.SignIn();

  // The child runs this binary again, on its own test only.
  const std::string self = fs::read_symlink("/proc/self/exe");
  // The filter is essential: without it the second process would also run ResumesAfterAKill and
  // start children of its own.
  testsupport::CrashChild child({self, "--gtest_filter=VideoCrash.Child"},
                                {std::string(kChildEnv) + "=" + dir.Path() + "\t" +
                                 platform.Base() + "\t" + pair.access + "\t" + pair.refresh});
  ASSERT_TRUE(child.Started()) << child.StartError();

  // Kill it once the second segment is partly there, whole records of it kept.
  const std::string videos = dir.Path() + "/videos/7";
  bool midway = false;
  // Waits at most 6000 turns of 10 ms, about a minute. Until the part file exists `file_size` sets
  // `ec`, which counts as not there yet.
  for (int i = 0; i < 6000 && !midway; ++i) {
    std::error_code ec;
    const auto size = fs::file_size(videos + "/seg1.ts.part", ec);
    midway = !ec && size >= seal::kRecordSize + seal::kHeaderSize;
    if (!midway)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a bound, not a timing
  }
  // The kill comes before the check of `midway`, so the child is stopped in either case and the
  // message can say how it ended.
  const testsupport::Ended ended = child.Kill();
  ASSERT_TRUE(midway) << "the child never got half-way into the second segment: "
                      << ended.Describe();
  // A child that finished or failed by itself would not have died of SIGKILL, and there would be
  // no interruption to resume from.
  ASSERT_TRUE(ended.Killed(SIGKILL)) << ended.Describe();
  ASSERT_TRUE(fs::exists(videos + "/seg0.ts")) << "the first segment was finished";

  // The next run.
  rig next(dir.Path(), platform.Base(), pair.access, pair.refresh);
  auto done = VideoPeer::download(next.proxy, 7);
  ASSERT_TRUE(done) << done.error().Text();
  auto key = next.db->DataKey(Context::Background());
  ASSERT_TRUE(key);
  for (const char* seg : {"seg0.ts", "seg1.ts", "seg2.ts"}) {
    auto kept = key->ReadFile(videos + "/" + seg, videoName(7, seg));
    ASSERT_TRUE(kept) << seg;
    // Comparing the whole plaintext also covers the joint in seg1.ts, where bytes from the killed
    // run meet those of the next.
    EXPECT_EQ(std::string(kept->begin(), kept->end()),
              testsupport::ReadFile(hls->root + "/main/360/" + seg))
        << seg;
  }
  int seg0 = 0;
  std::vector<std::string> seg1;
  for (const auto& line : (*nginx)->Ranges(6)) {
    if (line.find("/main/360/seg0.ts ") != std::string::npos) ++seg0;
    if (line.find("/main/360/seg1.ts ") != std::string::npos) seg1.push_back(line);
  }
  EXPECT_EQ(seg0, 1) << "a finished file is not fetched again";
  ASSERT_EQ(seg1.size(), 2u);
  // The first request for seg1.ts was the child's. The second must be answered 206 from byte
  // 65536, so bytes 0 to 65535 come from the part file and not from the network again.
  EXPECT_NE(seg1[1].find(" 206 \"bytes=65536-\""), std::string::npos) << seg1[1];
}

}  // namespace
}  // namespace velkora::proxy::testing
