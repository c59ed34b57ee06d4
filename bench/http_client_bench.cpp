// Keep-alive GETs of 1 KiB and 1 MiB from a loopback server, through the shared
// client and through one bare libcurl easy handle reused in a loop. The
// client's overhead is the ratio of the two times for the same size (the
// "ratio" counter of BM_Ratio).
//
// The whole benchmark, the server's threads with it, runs on one processor.
// Each way has its own keep-alive connection, and the server gives each
// connection a worker thread of its own for as long as it lasts; where the
// scheduler puts that worker against the benchmark's thread decides the time
// of a small answer far more than either client does. Left to spread over
// processors, one connection's 1 KiB answers took 50-70 us and the other's
// 120-340 us, the slow one now this side and now that from one repetition to
// the next (ratios from 0.34 to 3.1); on one processor every exchange makes
// the same hand-overs, and what is left is each client's own work.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "http/client.h"

namespace {

using velkora::Context;
using velkora::http::Client;
using velkora::http::ClientOptions;
using velkora::http::ProxySettings;

class Server {
 public:
  Server() {
    svr_.set_keep_alive_max_count(1 << 30);
    svr_.set_tcp_nodelay(true);
    svr_.Get("/1k", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(small_, "application/octet-stream");
    });
    svr_.Get("/1m", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(large_, "application/octet-stream");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    svr_.stop();
    thread_.join();
  }
  std::string URL(int64_t size) const {
    return "http://127.0.0.1:" + std::to_string(port_) + (size == 1024 ? "/1k" : "/1m");
  }

 private:
  std::string small_ = std::string(1024, 's');
  std::string large_ = std::string(1 << 20, 'l');
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

Server& server() {
  static Server s;
  return s;
}

// Whole: each answer's body ends up in a string of its own, as a caller that
// keeps it has it. Stream: the body passes through one reused buffer.
void BM_Client(benchmark::State& state, bool whole) {
  ClientOptions o;
  o.proxy = ProxySettings{};
  Client c(o);
  std::string url = server().URL(state.range(0));
  std::vector<char> buf(64 * 1024);
  for (auto _ : state) {
    auto r = c.Get(Context::Background(), url);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    size_t got = 0;
    if (whole) {
      auto body = r->ReadAll(2 << 20);
      got = body ? body->size() : 0;
      benchmark::DoNotOptimize(body);
    } else {
      while (true) {
        auto n = r->Read(buf);
        if (!n || *n == 0) break;
        got += *n;
      }
      benchmark::DoNotOptimize(buf.data());
    }
    if (static_cast<int64_t>(got) != state.range(0)) {
      state.SkipWithError("short body");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

struct sinkState {
  bool whole = false;
  std::string body;
  size_t count = 0;
};

size_t collect(char* data, size_t size, size_t n, void* out) {
  auto* s = static_cast<sinkState*>(out);
  if (s->whole) s->body.append(data, size * n);
  s->count += size * n;
  return size * n;
}

void BM_BareCurl(benchmark::State& state, bool whole) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* e = curl_easy_init();
  std::string url = server().URL(state.range(0));
  sinkState sink;
  sink.whole = whole;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  for (auto _ : state) {
    sink.body = std::string();
    sink.count = 0;
    CURLcode rc = curl_easy_perform(e);
    if (rc != CURLE_OK || static_cast<int64_t>(sink.count) != state.range(0)) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
    benchmark::DoNotOptimize(sink.body);
  }
  curl_easy_cleanup(e);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Both ways in turn, one request each per iteration, so that a busy machine
// slows them alike; the counters give each way's mean time and their ratio.
void BM_Ratio(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  ClientOptions o;
  o.proxy = ProxySettings{};
  Client c(o);
  std::string url = server().URL(state.range(0));
  CURL* e = curl_easy_init();
  sinkState sink;
  sink.whole = true;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  clock::duration client{}, bare{};
  bool clientFirst = true;
  auto viaClient = [&] {
    auto t0 = clock::now();
    auto r = c.Get(Context::Background(), url);
    auto body = r ? r->ReadAll(2 << 20) : velkora::Result<std::string>(std::string());
    client += clock::now() - t0;
    return r && body && static_cast<int64_t>(body->size()) == state.range(0);
  };
  auto viaBare = [&] {
    auto t0 = clock::now();
    sink.body = std::string();
    CURLcode rc = curl_easy_perform(e);
    bare += clock::now() - t0;
    return rc == CURLE_OK && static_cast<int64_t>(sink.body.size()) == state.range(0);
  };
  for (auto _ : state) {
    // Taking turns at going first keeps whatever the server still does after
    // an answer from always landing on the same side.
    bool ok = clientFirst ? (viaClient() && viaBare()) : (viaBare() && viaClient());
    clientFirst = !clientFirst;
    if (!ok) {
      state.SkipWithError("request failed");
      break;
    }
  }
  curl_easy_cleanup(e);
  double n = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["client_us"] = std::chrono::duration<double, std::micro>(client).count() / n;
  state.counters["bare_us"] = std::chrono::duration<double, std::micro>(bare).count() / n;
  state.counters["ratio"] =
      bare.count() > 0 ? static_cast<double>(client.count()) / static_cast<double>(bare.count())
                       : 0;
}

BENCHMARK(BM_Ratio)->Arg(1024)->Arg(1 << 20)->UseRealTime();
BENCHMARK_CAPTURE(BM_Client, whole, true)->Arg(1024)->Arg(1 << 20)->UseRealTime();
BENCHMARK_CAPTURE(BM_BareCurl, whole, true)->Arg(1024)->Arg(1 << 20)->UseRealTime();
BENCHMARK_CAPTURE(BM_Client, stream, false)->Arg(1024)->Arg(1 << 20)->UseRealTime();
BENCHMARK_CAPTURE(BM_BareCurl, stream, false)->Arg(1024)->Arg(1 << 20)->UseRealTime();

// Keeps this thread, and every thread started after it, on the processor it
// runs on now.
void stayOnThisProcessor() {
  const int cpu = sched_getcpu();
  if (cpu < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  sched_setaffinity(0, sizeof one, &one);
}

}  // namespace

int main(int argc, char** argv) {
  stayOnThisProcessor();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
