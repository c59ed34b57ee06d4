// Kept video downloads: a video of 100 segments of 2 MiB served by nginx on
// loopback, kept through the proxy's download (StartVideo, so its job and
// progress updates run as they do for the web client), next to the same 100
// files fetched by fetch::Getter::ToSealedFile in a loop, in the same run. The
// download should keep at least 0.9 of the loop's speed, with memory flat:
// each reports the process's peak resident size when it ended (max_rss_mib)
// and how much that peak grew while it ran (rss_growth_mib); the loop runs
// first, so the download's growth is its own.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <string>

#include "auth/tokens.h"
#include "fetch/getter.h"
#include "http/client.h"
#include "keychain/fake_backend.h"
#include "keychain/keychain.h"
#include "proxy/proxy.h"
#include "proxy/video.h"
#include "proxy/video_peer.h"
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
    auto base = [b = platform.Base()] { return b; };
    tokens->Keys = keys;
    tokens->Account = "signin";
    tokens->Client = client;
    tokens->Base = base;
    p.Base = base;
    p.Client = client;
    p.Tokens = tokens;
    p.Store = db.get();
    p.Online = proxy::NewOnline();
    p.VideoDir = dir / "videos";
    // The volume's free space is not what is measured here.
    proxy::VideoPeer::jobs(p).freeSpace = [](const std::string&) -> Result<std::int64_t> {
      return std::int64_t{1} << 40;
    };
    const auto pair = platform.SignIn();
    (void)tokens->Set(pair.access, pair.refresh);
  }

  // Nothing kept: the folder and the record gone.
  bool clear() { return static_cast<bool>(p.RemoveVideo(Context::Background(), kVideo)); }
};

World& world() {
  static World* w = new World();  // lives to the end of the process
  return *w;
}

void ToSealedFileLoop(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  auto key = w.db->DataKey(Context::Background());
  if (!key) {
    state.SkipWithError("no data key");
    return;
  }
  const fetch::Getter getter{.Client = *w.client,
                             .OnRequest = nullptr,
                             .OnProgress = nullptr,
                             .Identity = [](const std::string& a) { return proxy::tokenless(a); }};
  const std::string folder = proxy::VideoPeer::videoDir(w.p, kVideo);
  const double rss = maxRSSMiB();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(folder);
    fs::create_directories(folder);
    state.ResumeTiming();
    for (int i = 0; i < kSegments; ++i) {
      const std::string file = segment(i);
      auto got = getter.ToSealedFile(Context::Background(), w.nginx->URL("/v/old/b/" + file),
                                     folder + "/" + file, *key, proxy::videoName(kVideo, file));
      if (!got) {
        state.SkipWithError(got.error().Text().c_str());
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSegments *
                          static_cast<std::int64_t>(kSegment));
  state.counters["max_rss_mib"] = maxRSSMiB();
  state.counters["rss_growth_mib"] = maxRSSMiB() - rss;
  fs::remove_all(folder);
}
BENCHMARK(ToSealedFileLoop)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void DownloadVideo(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  const double rss = maxRSSMiB();
  for (auto _ : state) {
    state.PauseTiming();
    if (!w.clear()) {
      state.SkipWithError("the kept video could not be removed");
      return;
    }
    state.ResumeTiming();
    w.p.StartVideo(kVideo);
    if (!proxy::VideoPeer::await(w.p, kVideo)) {
      state.SkipWithError("the download did not start");
      return;
    }
    state.PauseTiming();
    auto kept = w.db->VideoByID(Context::Background(), kVideo);
    if (!kept || !*kept || !(*kept)->Done) {
      auto jobs = proxy::VideoPeer::jobs(w.p).snapshot();
      const std::string why = jobs.contains("1") ? jobs["1"].Error : "the video was not kept";
      state.SkipWithError(why.c_str());
      return;
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSegments *
                          static_cast<std::int64_t>(kSegment));
  state.counters["max_rss_mib"] = maxRSSMiB();
  state.counters["rss_growth_mib"] = maxRSSMiB() - rss;
  (void)w.clear();
}
BENCHMARK(DownloadVideo)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
