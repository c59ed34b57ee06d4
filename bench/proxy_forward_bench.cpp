// The proxy's road against the client alone, on one machine and one disk:
//  - kept GETs (2 KiB and 1 MiB of JSON) through ServeHTTP, against the
//    client's GET followed by PutCache: the proxy should cost at most 1.25
//    times as much;
//  - a streamed answer of 256 MiB through ServeHTTP, against the client
//    reading it: at least 0.8 of the client's speed, with memory flat (the
//    peak resident size is reported as max_rss_mib, the client's first).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <mutex>

#include "auth/tokens.h"
#include "http/client.h"
#include "http/handler.h"
#include "http/request.h"
#include "keychain/fake_backend.h"
#include "keychain/keychain.h"
#include "once.h"
#include "proxy/proxy.h"
#include "proxy_wiring.h"
#include "store/records.h"
#include "store/store.h"
#include "store/testutil.h"
#include "support/platform.h"

namespace {

using namespace velkora;
using testsupport::Reply;

constexpr std::size_t kStreamed = 256u << 20;

// Counts what it is given and keeps nothing.
class Discard final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return header_; }
  void WriteHeader(int status) override { status_ = status; }
  Result<void> Write(std::string_view data) override {
    bytes_ += data.size();
    return Ok();
  }
  std::size_t Bytes() const { return bytes_; }
  int Status() const { return status_; }

 private:
  http::Headers header_;
  int status_ = 200;
  std::size_t bytes_ = 0;
};

double maxRSSMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// One platform, store and proxy for the whole run.
struct World {
  testsupport::Platform platform;
  store::testing::TempDir dir;
  std::shared_ptr<keychain::Keychain> keys =
      keychain::Keychain::Open("velkora-bench", std::make_shared<keychain::FakeBackend>());
  std::unique_ptr<store::Store> db;
  std::shared_ptr<http::Client> client = std::make_shared<http::Client>();
  std::shared_ptr<auth::Tokens> tokens = std::make_shared<auth::Tokens>();
  proxy::Proxy p;
  std::string access;

  World() {
    db = std::move(*store::Store::Open(dir.File("velkora.db"),
                                       store::SecretsFrom(keys, keychain::ErrNotFound)));
    access = bench::WireToPlatform(platform, p, tokens, keys, client, db.get());
    for (std::size_t size : {std::size_t{2} << 10, std::size_t{1} << 20}) {
      std::string body = "{\"pad\":\"" + std::string(size - 10, 'x') + "\"}";
      platform.Script("GET", "/api/v1/json/" + std::to_string(size),
                      [body](const testsupport::Call&) { return Reply::JSON(200, body); });
    }
    platform.Script("GET", "/api/v1/big", [](const testsupport::Call&) {
      Reply r = Reply::JSON(200, std::string(1u << 20, 'b'));
      r.repeat = kStreamed >> 20;
      return r;
    });
  }
};

World& world() {
  static World* w = new World();  // lives to the end of the process
  return *w;
}

void ProxyKeptGet(benchmark::State& state) {
  World& w = world();
  const std::string target = "/api/v1/json/" + std::to_string(state.range(0));
  for (auto _ : state) {
    auto r = http::NewRequest("GET", target);
    r->host = "app.velkora";
    http::Recorder rec;
    w.p.ServeHTTP(rec, *r);
    if (rec.Code() != 200) state.SkipWithError("the proxy did not answer 200");
    benchmark::DoNotOptimize(rec.Body().data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void ClientGetAndKeep(benchmark::State& state) {
  World& w = world();
  const std::string path = "/api/v1/json/" + std::to_string(state.range(0));
  for (auto _ : state) {
    http::OutgoingRequest req;
    req.url = w.platform.Base() + path;
    req.header.Set("Authorization", "Bearer " + w.access);
    auto resp = w.client->Do(Context::Background(), std::move(req));
    if (!resp) {
      state.SkipWithError("the client got no answer");
      break;
    }
    auto body = resp->ReadAll(12u << 20);
    store::Cached kept{.Status = resp->Status(),
                       .ContentType = resp->Header().Get("Content-Type"),
                       .ETag = "",
                       .Body = store::Bytes(body->begin(), body->end()),
                       .At = 0};
    (void)w.db->PutCache(Context::Background(), path, kept);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void ProxyStreamed(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto r = http::NewRequest("GET", "/api/v1/big");
    r->host = "app.velkora";
    Discard out;
    w.p.ServeHTTP(out, *r);
    if (out.Bytes() != kStreamed) state.SkipWithError("the stream was cut short");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kStreamed));
  state.counters["max_rss_mib"] = maxRSSMiB();
}

void ClientStreamed(benchmark::State& state) {
  World& w = world();
  std::vector<char> buf(16u << 10);
  for (auto _ : state) {
    http::OutgoingRequest req;
    req.url = w.platform.Base() + "/api/v1/big";
    req.header.Set("Authorization", "Bearer " + w.access);
    auto resp = w.client->Do(Context::Background(), std::move(req));
    if (!resp) {
      state.SkipWithError("the client got no answer");
      break;
    }
    std::size_t total = 0;
    for (;;) {
      auto n = resp->Read(buf);
      if (!n || *n == 0) break;
      total += *n;
    }
    if (total != kStreamed) state.SkipWithError("the stream was cut short");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kStreamed));
  state.counters["max_rss_mib"] = maxRSSMiB();
}

// The streamed runs come first, so that the peak resident size each reports
// is its own and not that of the held answers below.
BENCHMARK(ClientStreamed)->Iterations(bench::Runs(3))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ProxyStreamed)->Iterations(bench::Runs(3))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ProxyKeptGet)->Arg(2 << 10)->Arg(1 << 20)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(ClientGetAndKeep)->Arg(2 << 10)->Arg(1 << 20)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
