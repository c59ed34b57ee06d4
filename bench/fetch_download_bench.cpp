// Downloads from a loopback nginx: ToFile and ToSealedFile next to `curl -o`
// of the same file in the same run. Throughput is bytes per second of wall
// time; peak_rss_MiB is the peak resident memory of the process doing the
// download (this one for the Getter, the curl child for curl), which should
// stay flat as the file grows. ToFile and ToSealedFile sync the finished file
// to disk; "curl+fsync" does the same after curl so the two compare like for like.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "fetch/getter.h"
#include "once.h"
#include "seal/key.h"
#include "support/nginx.h"

extern char** environ;

namespace velkora::fetch {
namespace {

using testsupport::Nginx;
using testsupport::TempDir;

struct Peer {
  TempDir dir;
  std::unique_ptr<Nginx> nginx;
  std::map<int, std::string> files;  // size in MiB -> address

  Peer() {
    std::string www = dir / "www";
    ::mkdir(www.c_str(), 0755);
    for (int mib : {64, 256}) {
      std::string name = "/f" + std::to_string(mib);
      std::ofstream out(www + name, std::ios::binary);
      for (int i = 0; i < mib; ++i) {
        std::string block = testsupport::Pattern(1 << 20, static_cast<unsigned>(i + 1));
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
      files[mib] = name;
    }
    auto n = Nginx::Start(www);
    if (!n) {
      std::fprintf(stderr, "%s\n", n.error().Text().c_str());
      std::abort();
    }
    nginx = std::move(*n);
  }
};

Peer& peer() {
  static Peer p;
  return p;
}

// Resets this process's peak resident size, so each run reports its own.
void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

double peakMiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void syncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

void runCurl(benchmark::State& state, bool sync) {
  const int mib = static_cast<int>(state.range(0));
  std::string url = peer().nginx->URL(peer().files[mib]);
  std::string dest = peer().dir / "curl.out";
  double peak = 0;
  for (auto _ : state) {
    std::vector<std::string> args = {"curl", "-s", "-o", dest, url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("curl is not installed");
      return;
    }
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    if (sync) syncFile(dest);
    peak = std::max(peak, static_cast<double>(ru.ru_maxrss) / 1024.0);
    state.PauseTiming();
    std::remove(dest.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * (std::int64_t(mib) << 20));
  state.counters["peak_rss_MiB"] = peak;
}

void BM_Curl(benchmark::State& state) {
  runCurl(state, false);
}
void BM_CurlFsync(benchmark::State& state) {
  runCurl(state, true);
}

void runGetter(benchmark::State& state, bool sealed) {
  const int mib = static_cast<int>(state.range(0));
  std::string url = peer().nginx->URL(peer().files[mib]);
  std::string dest = peer().dir / (sealed ? "sealed.out" : "plain.out");
  Getter g;
  std::vector<std::uint8_t> raw(seal::kKeySize, 7);
  seal::Key key = seal::NewKey(raw).value();
  resetPeak();
  for (auto _ : state) {
    auto r = sealed ? g.ToSealedFile(Context::Background(), url, dest, key, "bench")
                    : g.ToFile(Context::Background(), url, dest);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    state.PauseTiming();
    std::remove(dest.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * (std::int64_t(mib) << 20));
  state.counters["peak_rss_MiB"] = peakMiB();
}

void BM_ToFile(benchmark::State& state) {
  runGetter(state, false);
}
void BM_ToSealedFile(benchmark::State& state) {
  runGetter(state, true);
}

BENCHMARK(BM_Curl)
    ->Arg(64)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(bench::Runs(3));
BENCHMARK(BM_CurlFsync)
    ->Arg(64)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(bench::Runs(3));
BENCHMARK(BM_ToFile)
    ->Arg(64)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(bench::Runs(3));
BENCHMARK(BM_ToSealedFile)
    ->Arg(64)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(bench::Runs(3));

}  // namespace
}  // namespace velkora::fetch

BENCHMARK_MAIN();
