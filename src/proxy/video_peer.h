// What the video tests and benchmarks reach of the proxy's kept-video roads:
// its private steps, its jobs and the waits on them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "proxy/proxy.h"
#include "proxy/startup.h"
#include "proxy/video.h"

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
  // A request's context under the sign-in held now.
  static Context asked(Proxy& p) {
    return Context::Background().WithValue(Proxy::sentUnder{p.Tokens->SignIn()});
  }
  static std::string withLocalVideos(Proxy& p, std::string_view path, std::string body) {
    return p.withLocalVideos(asked(p), path, std::move(body));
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

}  // namespace velkora::proxy
