// The proxy's background threads: a task that throws is logged and ends its
// thread cleanly, giving up its job, its turn and its latch on the way.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "proxy/downloads.h"
#include "proxy/proxy_testing.h"
#include "proxy/video_testing.h"

namespace velkora::proxy::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStopped = "a background task stopped on an unexpected error";

// Until the job of `key` has ended; its last state.
Job endOf(proxy::jobs& jobs, const std::string& key) {
  for (int i = 0; i < 20000; ++i) {
    auto all = jobs.snapshot();
    if (auto it = all.find(key); it != all.end()) {
      if (it->second.State == "done" || it->second.State == "failed") return it->second;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << key << " never ended";
  return {};
}

TEST(ThreadEntry, ADownloadThatThrowsFailsItsJobAndGivesBackItsTurn) {
  auto sink = std::make_shared<MemorySink>();
  logging::Logger log({sink});
  proxy::jobs jobs;
  jobs.set("pack:1", [](Job& j) { j.State = "working"; });
  jobs.run("pack:1", std::nullopt, &log, [&jobs] {
    std::scoped_lock one(jobs.one);
    throw std::bad_alloc();
  });
  const Job failed = endOf(jobs, "pack:1");
  EXPECT_EQ(failed.State, "failed");
  EXPECT_EQ(failed.Error, "download: stopped on an unexpected error: std::bad_alloc");
  EXPECT_TRUE(sink->Has(kStopped));
  EXPECT_TRUE(sink->Has("task=download"));
  // The next download takes the turn and runs.
  jobs.set("pack:2", [](Job& j) { j.State = "working"; });
  jobs.run("pack:2", std::nullopt, &log, [&jobs] {
    std::scoped_lock one(jobs.one);
    jobs.set("pack:2", [](Job& j) { j.State = "done"; });
  });
  EXPECT_EQ(endOf(jobs, "pack:2").State, "done");
}

using ThreadEntryVideo = VideoTest;

TEST_F(ThreadEntryVideo, AVideoDownloadThatThrowsFailsItsJobAndGivesBackItsTurn) {
  auto& jobs = VideoPeer::jobs(proxy);
  jobs.freeSpace = [](const std::string&) -> Result<std::int64_t> {
    throw fs::filesystem_error("statvfs", std::make_error_code(std::errc::io_error));
  };
  proxy.StartVideo(7);
  ASSERT_TRUE(VideoPeer::await(proxy, 7));
  auto all = jobs.snapshot();
  ASSERT_TRUE(all.contains("7"));
  EXPECT_EQ(all["7"].State, "failed");
  EXPECT_TRUE(all["7"].Error.starts_with("video download: stopped on an unexpected error: "))
      << all["7"].Error;
  EXPECT_TRUE(sink->Has(kStopped));

  // The turn was given back and the job can start again.
  jobs.freeSpace = [](const std::string&) -> Result<std::int64_t> { return std::int64_t{1} << 40; };
  proxy.StartVideo(8);
  ASSERT_TRUE(VideoPeer::await(proxy, 8));
  proxy.StartVideo(7);
  ASSERT_TRUE(VideoPeer::await(proxy, 7));
  EXPECT_TRUE(record(7) && record(7)->Done);
  EXPECT_TRUE(record(8) && record(8)->Done);
}

// A sink that fails where the record holds `part`, as a full disk or
// exhausted memory would; every other record is kept.
class FailingSink final : public logging::Sink {
 public:
  explicit FailingSink(std::string part) : part_(std::move(part)) {}
  void Write(std::string_view record) override {
    if (record.find(part_) != std::string_view::npos) throw std::runtime_error("log full");
    kept.Write(record);
  }
  MemorySink kept;

 private:
  std::string part_;
};

using ThreadEntryProxy = ProxyTest;

TEST_F(ThreadEntryProxy, SealingThatThrowsStillLetsTheVideosBeServed) {
  auto failing = std::make_shared<FailingSink>("kept videos sealed");
  proxy.Log =
      std::make_shared<logging::Logger>(std::vector<std::shared_ptr<logging::Sink>>{failing});
  proxy.VideoDir = dir.File("videos");
  fs::create_directories(proxy.VideoDir + "/7");
  std::ofstream(proxy.VideoDir + "/7/seg0.ts") << "plain";

  proxy.Startup(Context::Background(), true);
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(30));
  EXPECT_TRUE(ProxyPeer::videosSealed(proxy, ctx)) << "the latch never closed";
  cancel();
  EXPECT_TRUE(failing->kept.Has(kStopped));
  EXPECT_TRUE(
      failing->kept.Has("sealing the kept videos: stopped on an unexpected error: log full"));
}

TEST_F(ThreadEntryProxy, ABackgroundTaskThatThrowsIsLoggedAndTheProxyGoesOn) {
  std::promise<void> ran;
  ProxyPeer::background(proxy, [&](const Context&) {
    ran.set_value();
    throw std::runtime_error("revocation broke");
  });
  ran.get_future().wait();
  for (int i = 0; i < 20000 && !sink->Has(kStopped); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(sink->Has("proxy task: stopped on an unexpected error: revocation broke"));
  // The process goes on, and so do the proxy's other tasks.
  std::promise<void> next;
  ProxyPeer::background(proxy, [&](const Context&) { next.set_value(); });
  next.get_future().wait();
}

}  // namespace
}  // namespace velkora::proxy::testing
