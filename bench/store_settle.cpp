// The first settling of an older version's database: every plain cell of a
// large cache table sealed in one pass, then the file compacted. Reports the
// time and the peak memory of the pass, which must stay far below the table's
// size (the walk holds only row ids).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fstream>
#include <string>

#include "base/context.h"
#include "once.h"
#include "store/store.h"
#include "store/testutil.h"

namespace velkora::store {
namespace {

// The peak resident size of the process in KiB (VmHWM).
long peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Lets the next VmHWM reading start from the current size.
void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

void fillOlder(const std::string& path, int rows, int cellBytes) {
  {
    auto s = Store::Open(path, nullptr);
    if (!s) std::abort();
  }
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF; BEGIN", nullptr, nullptr,
               nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO cache (key, ctype, body, at) "
                     "VALUES ('/api/v1/item/' || ?1, 'application/json', randomblob(?2), 1)",
                     -1, &st, nullptr);
  for (int i = 0; i < rows; ++i) {
    sqlite3_bind_int(st, 1, i);
    sqlite3_bind_int(st, 2, cellBytes);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

void BM_FirstSettling(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const int cellBytes = 4096;
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir dir;
    std::string path = dir.File("velkora.db");
    fillOlder(path, rows, cellBytes);
    auto s = Store::Open(path, std::make_shared<testing::FakeSecrets>());
    if (!s) std::abort();
    resetPeak();
    long before = peakKiB();
    state.ResumeTiming();

    auto key = (*s)->DataKey(Context::Background());

    state.PauseTiming();
    if (!key) state.SkipWithError(key.error().Text().c_str());
    state.counters["peak_MiB"] = static_cast<double>(peakKiB()) / 1024.0;
    state.counters["peak_growth_MiB"] = static_cast<double>(peakKiB() - before) / 1024.0;
    state.counters["table_MiB"] = static_cast<double>(rows) * cellBytes / (1024.0 * 1024.0);
    state.counters["sqlite_highwater_MiB"] =
        static_cast<double>(sqlite3_memory_highwater(1)) / (1024.0 * 1024.0);
    (void)(*s)->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

// A table of 400 MiB takes half a minute to settle in the sanitizer build.
BENCHMARK(BM_FirstSettling)
    ->Arg(bench::Once() ? 10'000 : 100'000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace velkora::store

BENCHMARK_MAIN();
