// The kept videos' roads of the proxy, and a fixture with real HLS behind a
// real nginx and the loopback platform describing the videos.
#pragma once

#include <filesystem>

#include "http/mux.h"
#include "proxy/proxy_testing.h"
#include "proxy/startup.h"
#include "seal/key.h"
#include "support/hls.h"
#include "support/nginx.h"
#include "support/videos.h"

namespace velkora::proxy {

class VideoPeer {
 public:
  static Result<plan> planVideo(Proxy& p, std::int64_t id) {
    return p.planVideo(Context::Background(), id);
  }
  static Result<void> download(Proxy& p, std::int64_t id,
                               const Context& ctx = Context::Background()) {
    return p.downloadVideo(ctx, id, nullptr);
  }
  static std::string withLocalVideos(Proxy& p, std::string_view path, std::string body) {
    return p.withLocalVideos(Context::Background(), path, std::move(body));
  }
  static void forgetVideos(Proxy& p) { p.forgetVideos(); }
  // The one-time sealing that the file route and the downloads wait for.
  static void sealing(Proxy& p, std::shared_ptr<Latch> latch) { p.sealing = std::move(latch); }
  static videoJobs& jobs(Proxy& p) { return p.videos; }
  static std::string videoDir(Proxy& p, std::int64_t id) { return p.videoDir(id); }
  // Until `n` tasks wait for their turn; false when that takes seconds.
  static bool awaitQueued(Proxy& p, std::size_t n) {
    for (int i = 0; i < 100000; ++i) {
      {
        std::scoped_lock lock(p.videos.one.mu_);
        if (p.videos.one.queue_.size() == n) return true;
      }
      std::this_thread::yield();
    }
    return false;
  }
  // Until the video's task has ended (true), or false when it has none.
  static bool await(Proxy& p, std::int64_t id) {
    std::shared_future<void> done;
    {
      std::scoped_lock lock(p.videos.mu_);
      auto it = p.videos.run_.find(id);
      if (it == p.videos.run_.end()) return false;
      done = it->second->done;
    }
    done.wait();
    return true;
  }
};

namespace testing {

class VideoTest : public ProxyTest {
 protected:
  testsupport::TempDir space;
  testsupport::VideoShelf shelf;
  std::unique_ptr<testsupport::Nginx> nginx;
  std::string hlsRoot;
  http::Mux routes;

  void SetUp() override {
    ProxyTest::SetUp();
    auto hls = testsupport::MakeHLS();
    ASSERT_TRUE(hls) << hls.error().Text();
    hlsRoot = hls->root;
    auto n = testsupport::Nginx::Start(hlsRoot);
    ASSERT_TRUE(n) << n.error().Text();
    nginx = std::move(*n);
    proxy.VideoDir = space / "videos";
    shelf.On(platform);
    // The main set: 240, 360 and 720 lines, an English caption and one
    // whose language is not a code the proxy keeps.
    shelf.Put({.id = 7,
               .title = "Waves",
               .seconds = 3,
               .hls = nginx->URL("/v/{token}/main/master.m3u8"),
               .captions = {{"en", nginx->URL("/v/{token}/main/captions/en.vtt")},
                            {"EN", nginx->URL("/v/{token}/main/captions/EN.vtt")}}});
    for (auto [id, set] : {std::pair{8, "fmp4"}, std::pair{9, "enc"}, std::pair{10, "br"}}) {
      shelf.Put({.id = id,
                 .title = set,
                 .seconds = 3,
                 .hls = nginx->URL(std::string("/v/{token}/") + set + "/master.m3u8"),
                 .captions = {}});
    }
    VideoPeer::jobs(proxy).freeSpace = [](const std::string&) -> Result<std::int64_t> {
      return std::int64_t{1} << 40;
    };
    proxy.VideoRoutes(routes);
    signIn();
  }

  // Tasks still running would outlive the shelf and nginx declared above.
  void TearDown() override { VideoPeer::jobs(proxy).stopAll(); }

  seal::Key key() {
    auto k = db->DataKey(Context::Background());
    EXPECT_TRUE(k) << k.error().Text();
    return *k;
  }
  // The plaintext of a kept file, "" when it does not open under its name.
  std::string keptFile(std::int64_t id, const std::string& file) {
    auto b = key().ReadFile(VideoPeer::videoDir(proxy, id) + "/" + file, videoName(id, file));
    return b ? std::string(b->begin(), b->end()) : "";
  }
  std::string source(const std::string& file) {
    return testsupport::ReadFile(hlsRoot + "/" + file);
  }
  std::optional<store::Video> record(std::int64_t id) {
    auto v = db->VideoByID(Context::Background(), id);
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }
  http::Recorder route(std::string_view method, std::string_view target,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = request(method, target, "", std::move(headers));
    http::Recorder rec;
    routes.ServeHTTP(rec, r);
    return rec;
  }
};

}  // namespace testing
}  // namespace velkora::proxy
