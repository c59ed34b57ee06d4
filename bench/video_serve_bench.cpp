// Kept video serving: random 1 MiB ranges of a 256 MiB sealed file answered
// through the video file route, next to the same ranges read straight from a
// seal::File in the same run, so that their ratio shows what the route
// costs beyond the reading itself (the goal: at least 0.9 of the straight
// reads' speed). Each reports the records it opened per range, on average
// and at most (records_per_range, records_per_range_max): a 1 MiB range
// covers 16 records, or 17 when it starts inside one, and should open no more.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "auth/tokens.h"
#include "http/handler.h"
#include "http/mux.h"
#include "http/request.h"
#include "keychain/fake_backend.h"
#include "keychain/keychain.h"
#include "proxy/proxy.h"
#include "proxy/video_peer.h"
#include "seal/file.h"
#include "seal/key.h"
#include "store/records.h"
#include "store/store.h"
#include "support/nginx.h"

namespace {

using namespace velkora;

constexpr std::int64_t kFile = 256LL << 20;
constexpr std::int64_t kRange = 1LL << 20;

class memorySecrets final : public store::Secrets {
 public:
  Result<void> Delete(std::string_view name) override {
    values_.erase(std::string(name));
    return Ok();
  }
  Result<std::string> Get(std::string_view name) override {
    auto it = values_.find(std::string(name));
    if (it == values_.end()) return Fail(Error::Wrapping("not found", {store::ErrNotFound}));
    return it->second;
  }
  Result<void> Set(std::string_view name, std::string_view value) override {
    values_[std::string(name)] = std::string(value);
    return Ok();
  }

 private:
  std::map<std::string, std::string> values_;
};

// Counts what a reader would receive, keeping none of it.
class discard final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return h_; }
  void WriteHeader(int status) override { code = status; }
  Result<void> Write(std::string_view data) override {
    bytes += static_cast<std::int64_t>(data.size());
    return Ok();
  }
  int code = 0;
  std::int64_t bytes = 0;

 private:
  http::Headers h_;
};

struct world {
  testsupport::TempDir dir;
  std::unique_ptr<store::Store> db;
  proxy::Proxy p;
  http::Mux routes;
  seal::Key key = *seal::NewKey(std::vector<std::uint8_t>(32, 1));
  std::string path;
  std::vector<std::int64_t> starts;

  world() {
    db = std::move(*store::Store::Open(dir / "velkora.db", std::make_shared<memorySecrets>()));
    key = *db->DataKey(Context::Background());
    p.Store = db.get();
    // A kept video is served only to the sign-in it was kept for.
    auto tokens = std::make_shared<auth::Tokens>();
    tokens->Keys =
        keychain::Keychain::Open("velkora-bench", std::make_shared<keychain::FakeBackend>());
    tokens->Account = "signin";
    tokens->Base = [] { return std::string("http://127.0.0.1:9"); };
    (void)tokens->Set("access-bench", "refresh-bench");
    p.Tokens = tokens;
    p.VideoDir = dir / "videos";
    std::filesystem::create_directories(p.VideoDir + "/1");
    path = p.VideoDir + "/1/seg0.ts";
    auto w = key.Create(path, "1/seg0.ts");
    std::string block(1 << 20, 'v');
    for (std::int64_t n = 0; n < kFile; n += static_cast<std::int64_t>(block.size())) {
      (void)w->Write(block);
    }
    (void)w->Close();
    // The route serves only the files of a video that the store lists.
    (void)db->PutVideo(Context::Background(), store::Video{.ID = 1,
                                                           .Title = "bench",
                                                           .Height = 360,
                                                           .Bytes = kFile,
                                                           .Seconds = 600,
                                                           .Captions = {},
                                                           .Done = true,
                                                           .At = 0});
    p.VideoRoutes(routes);
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<std::int64_t> at(0, kFile - kRange);
    for (int i = 0; i < 1000; ++i) starts.push_back(at(rng));
  }
};

// The records that this thread opened for each range.
class records {
 public:
  void begin() { at_ = seal::RecordsOpened(); }
  void end() {
    const std::uint64_t n = seal::RecordsOpened() - at_;
    total_ += n;
    max_ = std::max(max_, n);
    ++ranges_;
  }
  void report(benchmark::State& state) const {
    state.counters["records_per_range"] =
        ranges_ == 0 ? 0.0 : static_cast<double>(total_) / static_cast<double>(ranges_);
    state.counters["records_per_range_max"] = static_cast<double>(max_);
  }

 private:
  std::uint64_t at_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t max_ = 0;
  std::uint64_t ranges_ = 0;
};

world& shared() {
  static world w;
  return w;
}

void BM_ServeVideoFileRanges(benchmark::State& state) {
  world& w = shared();
  std::size_t i = 0;
  records opened;
  for (auto _ : state) {
    const std::int64_t s = w.starts[i++ % w.starts.size()];
    auto r = http::NewRequest("GET", "/_desktop/video/1/seg0.ts");
    r->ctx = proxy::VideoPeer::asked(w.p);
    r->header.Set("Range", "bytes=" + std::to_string(s) + "-" + std::to_string(s + kRange - 1));
    discard out;
    opened.begin();
    w.routes.ServeHTTP(out, *r);
    opened.end();
    if (out.code != 206 || out.bytes != kRange) state.SkipWithError("not a whole range");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kRange);
  opened.report(state);
}
BENCHMARK(BM_ServeVideoFileRanges)->Unit(benchmark::kMillisecond);

void BM_SealFileRanges(benchmark::State& state) {
  world& w = shared();
  std::vector<std::uint8_t> buf(kRange);
  std::size_t i = 0;
  records opened;
  for (auto _ : state) {
    const std::int64_t s = w.starts[i++ % w.starts.size()];
    opened.begin();
    auto f = w.key.OpenFile(w.path, "1/seg0.ts");
    (void)f->Seek(s, seal::kSeekStart);
    std::size_t got = 0;
    while (got < buf.size()) {
      auto n = f->Read(std::span(buf).subspan(got));
      if (!n || *n == 0) break;
      got += *n;
    }
    (void)f->Close();
    opened.end();
    if (got != buf.size()) state.SkipWithError("not a whole range");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kRange);
  opened.report(state);
}
BENCHMARK(BM_SealFileRanges)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
