// Kept video downloads: a video of 100 segments of 2 MiB served by nginx on
// loopback, kept through the proxy's download (StartVideo, so its job and
// progress updates run as they do for the web client), next to the same 100
// files fetched by fetch::Getter::ToSealedFile in a loop, in the same run. The
// download should keep at least 0.9 of the loop's speed, with memory flat:
// each reports the process's peak resident size when it ended (max_rss_mib)
// and how much that peak grew while it ran (rss_growth_mib); the loop runs
// first, so the download's growth is its own. The last runs the two in turn
// and gives their ratio.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "auth/tokens.h"
#include "fetch/getter.h"
#include "http/client.h"
#include "keychain/fake_backend.h"
#include "keychain/keychain.h"
#include "once.h"
#include "proxy/proxy.h"
#include "proxy/video.h"
#include "proxy/video_peer.h"
#include "proxy_wiring.h"
#include "seal/key.h"
#include "store/records.h"
#include "store/secrets.h"
#include "store/store.h"
#include "support/nginx.h"
#include "support/platform.h"
#include "support/videos.h"

namespace {

using namespace velkora;
namespace fs = std::filesystem;

constexpr int kSegments = 100;
constexpr std::size_t kSegment = 2u << 20;
constexpr std::int64_t kVideo = 1;

double maxRSSMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

std::string segment(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "seg%03d.ts", i);
  return name;
}

// The HLS files, nginx, the platform describing the video, a store and a proxy.
struct World {
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::Nginx> nginx;
  testsupport::Platform platform;
  testsupport::VideoShelf shelf;
  std::shared_ptr<keychain::Keychain> keys =
      keychain::Keychain::Open("velkora-bench", std::make_shared<keychain::FakeBackend>());
  std::unique_ptr<store::Store> db;
  std::shared_ptr<http::Client> client = std::make_shared<http::Client>();
  std::shared_ptr<auth::Tokens> tokens = std::make_shared<auth::Tokens>();
  proxy::Proxy p;
  std::string error;  // why the world could not be made

  World() {
    const std::string root = dir / "hls";
    fs::create_directories(root + "/b");
    std::string index = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n";
    for (int i = 0; i < kSegments; ++i) {
      testsupport::WriteFile(root + "/b/" + segment(i),
                             testsupport::Pattern(kSegment, static_cast<unsigned>(i + 1)));
      index += "#EXTINF:2.0,\n" + segment(i) + "\n";
    }
    index += "#EXT-X-ENDLIST\n";
    testsupport::WriteFile(root + "/b/index.m3u8", index);
    testsupport::WriteFile(root + "/b/master.m3u8",
                           "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=8388608,RESOLUTION=640x360\n"
                           "index.m3u8\n");
    auto n = testsupport::Nginx::Start(root);
    if (!n) {
      error = n.error().Text();
      return;
    }
    nginx = std::move(*n);

    shelf.On(platform);
    shelf.Put({.id = kVideo,
               .title = "Bench",
               .seconds = 2 * kSegments,
               .hls = nginx->URL("/v/{token}/b/master.m3u8"),
               .captions = {}});
    auto opened =
        store::Store::Open(dir / "velkora.db", store::SecretsFrom(keys, keychain::ErrNotFound));
    if (!opened) {
      error = opened.error().Text();
      return;
    }
    db = std::move(*opened);
    p.VideoDir = dir / "videos";
    // The volume's free space is not what is measured here.
    proxy::VideoPeer::jobs(p).freeSpace = [](const std::string&) -> Result<std::int64_t> {
      return std::int64_t{1} << 40;
    };
    (void)bench::WireToPlatform(platform, p, tokens, keys, client, db.get());
  }
};

World& world() {
  static World* w = new World();  // lives to the end of the process
  return *w;
}

// The 100 files through the getter alone, into the video's folder emptied first.
Result<void> loopOnce(World& w) {
  auto key = w.db->DataKey(Context::Background());
  if (!key) return Fail(key.error());
  const fetch::Getter getter{.Client = *w.client,
                             .OnRequest = nullptr,
                             .OnProgress = nullptr,
                             .Identity = [](const std::string& a) { return proxy::tokenless(a); }};
  const std::string folder = proxy::VideoPeer::videoDir(w.p, kVideo);
  for (int i = 0; i < kSegments; ++i) {
    const std::string file = segment(i);
    auto got = getter.ToSealedFile(Context::Background(), w.nginx->URL("/v/old/b/" + file),
                                   folder + "/" + file, *key, proxy::videoName(kVideo, file));
    if (!got) return Fail(got.error());
  }
  return Ok();
}

// The whole video through the proxy's download, as the web client starts it.
Result<void> downloadOnce(World& w) {
  w.p.StartVideo(kVideo);
  if (!proxy::VideoPeer::await(w.p, kVideo)) return Fail("the download did not start");
  auto kept = w.db->VideoByID(Context::Background(), kVideo);
  if (!kept) return Fail(kept.error());
  if (!*kept || !(*kept)->Done) {
    auto jobs = proxy::VideoPeer::jobs(w.p).snapshot();
    return Fail(jobs.contains("1") ? jobs["1"].Error : "the video was not kept");
  }
  return Ok();
}

// Nothing of the video kept, and its folder there and empty.
Result<void> fresh(World& w) {
  if (auto r = w.p.RemoveVideo(Context::Background(), kVideo); !r) return r;
  fs::create_directories(proxy::VideoPeer::videoDir(w.p, kVideo));
  return Ok();
}

void report(benchmark::State& state, double rssBefore) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSegments *
                          static_cast<std::int64_t>(kSegment));
  state.counters["max_rss_mib"] = maxRSSMiB();
  state.counters["rss_growth_mib"] = maxRSSMiB() - rssBefore;
}

// One of the two roads, timed alone.
void timed(benchmark::State& state, Result<void> (*road)(World&)) {
  World& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  const double rss = maxRSSMiB();
  for (auto _ : state) {
    state.PauseTiming();
    auto ready = fresh(w);
    state.ResumeTiming();
    auto done = ready ? road(w) : ready;
    if (!done) {
      state.SkipWithError(done.error().Text().c_str());
      break;
    }
  }
  report(state, rss);
  (void)fresh(w);
}

void ToSealedFileLoop(benchmark::State& state) {
  timed(state, loopOnce);
}
BENCHMARK(ToSealedFileLoop)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Runs(5))
    ->UseRealTime();

void DownloadVideo(benchmark::State& state) {
  timed(state, downloadOnce);
}
BENCHMARK(DownloadVideo)->Unit(benchmark::kMillisecond)->Iterations(bench::Runs(5))->UseRealTime();

// The two in turn, so that a busy disk weighs on both alike; the time is the
// download's, and `ratio` is the loop's time over the download's (the goal:
// at least 0.9).
void DownloadAgainstLoop(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  using clock = std::chrono::steady_clock;
  clock::duration loop{}, download{};
  const double rss = maxRSSMiB();
  for (auto _ : state) {
    Result<void> done = fresh(w);
    const auto a = clock::now();
    if (done) done = loopOnce(w);
    const auto b = clock::now();
    if (done) done = fresh(w);
    const auto c = clock::now();
    if (done) done = downloadOnce(w);
    const auto d = clock::now();
    if (!done) {
      state.SkipWithError(done.error().Text().c_str());
      break;
    }
    loop += b - a;
    download += d - c;
    state.SetIterationTime(std::chrono::duration<double>(d - c).count());
  }
  report(state, rss);
  state.counters["ratio"] = download.count() == 0
                                ? 0.0
                                : std::chrono::duration<double>(loop).count() /
                                      std::chrono::duration<double>(download).count();
  (void)fresh(w);
}
BENCHMARK(DownloadAgainstLoop)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Runs(5))
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
