// The kept videos' roads of the proxy, and a fixture with real HLS behind a
// real nginx and the loopback platform describing the videos.
#pragma once

#include <filesystem>

#include "http/mux.h"
#include "proxy/proxy_testing.h"
#include "proxy/video_peer.h"
#include "seal/key.h"
#include "support/hls.h"
#include "support/nginx.h"
#include "support/videos.h"

namespace velkora::proxy::testing {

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

  // Tasks still running would outlive the shelf and nginx declared above, and
  // so would a platform answer still on its way (one a test held and let go):
  // the platform stops, waiting for its answers, before the shelf goes.
  void TearDown() override {
    VideoPeer::jobs(proxy).stopAll();
    platform.Stop();
  }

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

}  // namespace velkora::proxy::testing
