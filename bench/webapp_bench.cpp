// Serving a web-client tree: every file of a tree shaped like the real client
// (530 files, 26 MB, one 15 MB incompressible module) through the Handler into
// a Recorder. Goals, compared by bytes per second:
//   stored:   Handler/stored   >= 0.5 x Memcpy
//   deflated: Handler/deflated >= 0.8 x ZlibUncompress
//   threads:  HandlerDeflatedThreads/8 >= 1.6 x HandlerDeflatedThreads/1, on
//             two cores (taskset -c 0,1 webapp_bench)
#include <zlib.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "http/handler.h"
#include "http/request.h"
#include "webapp/handler.h"
#include "webapp/zip_testing.h"
#include "webapp/zip_tree.h"

namespace {

using velkora::webapp::testing::ZipEntry;

// The name has no leading slash: the zip entries take it as it is, and requests() puts the slash
// in front.
struct File {
  std::string name;
  std::string data;
};

using velkora::webapp::testing::Noise;

// Script-like text that deflates about as well as a minified bundle.
std::string script(std::size_t n, unsigned seed) {
  static const char* words[] = {"function", "return", "const",     "let",    "=>",
                                "this",     "props",  "state",     "await",  "import",
                                "export",   "null",   "undefined", "render", "if",
                                "else",     "for",    "{",         "}"};
  std::string s;
  s.reserve(n + 16);
  // The steps below would keep a state of zero at zero for ever; the 7 keeps seed 0 from starting
  // there.
  unsigned x = seed * 2246822519u + 7;
  while (s.size() < n) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s += words[x % std::size(words)];
    s += (x & 0x100) ? ' ' : ';';
    // Four bits must be zero, so about one word in 16 is followed by a number, which makes the
    // text less repetitive.
    if ((x & 0xF000) == 0) s += std::to_string(x);
  }
  // The last word may run past n; the cut makes the size exact, which totalBytes() counts on.
  s.resize(n);
  return s;
}

// Made once and then fixed, so every benchmark works on the same bytes in the same order.
const std::vector<File>& files() {
  static const std::vector<File> all = [] {
    std::vector<File> f;
    f.push_back({"index.html", script(2000, 1)});
    f.push_back({"assets/engine.wasm", Noise(15u << 20, 2)});
    // 528 more files sharing 11 MB.
    const std::size_t each = (11u << 20) / 528;
    // Each file gets 11,534,336 / 528 = 21,845 bytes, the remainder dropped. Seeds run from 10 to
    // 537, clear of the 1 and 2 used above.
    for (unsigned i = 0; i < 528; ++i)
      f.push_back({"assets/chunk-" + std::to_string(i) + ".js", script(each, i + 10)});
    return f;
  }();
  return all;
}

// The unpacked size, 27,264,800 bytes. Stored and deflated runs both count it, so their rates
// compare by bytes delivered and not by bytes read from the zip.
std::int64_t totalBytes() {
  std::int64_t n = 0;
  for (const File& f : files()) n += static_cast<std::int64_t>(f.data.size());
  return n;
}

std::shared_ptr<velkora::http::Handler> handlerFor(bool deflate) {
  std::vector<ZipEntry> entries;
  for (const File& f : files()) entries.push_back({f.name, f.data, deflate});
  auto tree = velkora::webapp::OpenZip(velkora::webapp::testing::MakeZip(entries));
  if (!tree) std::abort();
  return velkora::webapp::Handler(*tree);
}

// Made before the timed loops, so that building requests is not part of the rate.
std::vector<velkora::http::Request> requests() {
  std::vector<velkora::http::Request> all;
  for (const File& f : files()) all.push_back(*velkora::http::NewRequest("GET", "/" + f.name));
  return all;
}

void serveAll(benchmark::State& state, velkora::http::Handler& h) {
  auto reqs = requests();
  for (auto _ : state) {
    for (auto& r : reqs) {
      velkora::http::Recorder w;
      h.ServeHTTP(w, r);
      benchmark::DoNotOptimize(w.Body().data());
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes());
}

void BM_HandlerStored(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the zip is built only in the first.
  static auto h = handlerFor(false);
  serveAll(state, *h);
}
BENCHMARK(BM_HandlerStored)->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state) {
  for (auto _ : state) {
    for (const File& f : files()) {
      std::string copy;
      // A plain resize would zero the buffer before the copy, and the baseline would pay for
      // writing each byte twice.
      copy.resize_and_overwrite(f.data.size(), [&](char* p, std::size_t n) {
        std::memcpy(p, f.data.data(), n);
        return n;
      });
      benchmark::DoNotOptimize(copy.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes());
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

void BM_HandlerDeflated(benchmark::State& state) {
  static auto h = handlerFor(true);
  serveAll(state, *h);
}
BENCHMARK(BM_HandlerDeflated)->Unit(benchmark::kMillisecond);

// Every one of N request threads, started once as the web view's are, serves
// the whole tree at once through one handler; the rate is the bytes all of
// them served per second of wall time.
void BM_HandlerDeflatedThreads(benchmark::State& state) {
  static auto h = handlerFor(true);
  const int n = static_cast<int>(state.range(0));
  // ServeHTTP takes a request by mutable reference, so each thread has a set of its own; only the
  // handler is shared.
  std::vector<std::vector<velkora::http::Request>> reqs(n);
  for (auto& r : reqs) r = requests();
  // One place more than the threads, for the timing thread: with 8 threads each barrier waits for
  // 9.
  std::barrier start(n + 1), done(n + 1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      while (true) {
        start.arrive_and_wait();
        // Read only after the start barrier opens, so the last opening tells the threads to leave
        // instead of serving again.
        if (stop.load()) return;
        for (auto& r : reqs[t]) {
          velkora::http::Recorder w;
          h->ServeHTTP(w, r);
          benchmark::DoNotOptimize(w.Body().data());
        }
        done.arrive_and_wait();
      }
    });
  }
  // One iteration lasts from the common start until the slowest thread has served its whole tree.
  for (auto _ : state) {
    start.arrive_and_wait();
    done.arrive_and_wait();
  }
  // Set before the barrier opens; otherwise the threads would serve once more and then wait at
  // `done`, where nobody joins them, and the joins below would hang.
  stop.store(true);
  start.arrive_and_wait();
  for (auto& t : threads) t.join();
  state.SetBytesProcessed(state.iterations() * n * totalBytes());
}
// The timing thread mostly sleeps at the barriers, so its CPU time would miss the work; wall time
// counts it.
BENCHMARK(BM_HandlerDeflatedThreads)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ZlibUncompress(benchmark::State& state) {
  static const std::vector<std::string> packed = [] {
    std::vector<std::string> p;
    for (const File& f : files()) {
      // compress2 reads n as the room available, here the worst case, and sets it to the packed
      // length, to which the string is then cut.
      uLongf n = compressBound(f.data.size());
      std::string out(n, '\0');
      compress2(reinterpret_cast<Bytef*>(out.data()), &n,
                reinterpret_cast<const Bytef*>(f.data.data()), f.data.size(),
                Z_DEFAULT_COMPRESSION);
      out.resize(n);
      p.push_back(std::move(out));
    }
    return p;
  }();
  const auto& all = files();
  for (auto _ : state) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      std::string out;
      // The output size is known beforehand, so the buffer is neither grown nor zeroed, and the
      // baseline is the inflating itself. packed[i] belongs to all[i] because both follow the
      // order of files().
      out.resize_and_overwrite(all[i].data.size(), [&](char* p, std::size_t n) {
        uLongf got = n;
        uncompress(reinterpret_cast<Bytef*>(p), &got,
                   reinterpret_cast<const Bytef*>(packed[i].data()), packed[i].size());
        return static_cast<std::size_t>(got);
      });
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes());
}
BENCHMARK(BM_ZlibUncompress)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
