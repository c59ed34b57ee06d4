// Speed of the worksheet engine: 10,000 formulas from their texts to every
// value, beside HyperFormula (run by node from tests/sheet_peer, timing its
// own runs on the same cells, its values checked equal first), and the cost
// of one budget unit on the budget's worst sheets beside plain nodes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "sheet/sheet.h"

extern char** environ;

namespace {

using namespace velkora::sheet;
using nlohmann::json;

constexpr int kCols = 10, kRows = 1000;
constexpr std::int64_t kRaised = std::int64_t{1} << 40;

std::string cell(int col, int row) {
  return CellName(col, row - 1);
}

// Chains, 100-cell SUM and AVERAGE, COUNTIF, VLOOKUP and IF over 10 × 1,000.
CellMap workload() {
  CellMap m;
  for (int i = 1; i <= kRows; ++i) {
    const int r = (i - 1) % (kRows - 99) + 1;
    const std::string rs = std::to_string(r), re = std::to_string(r + 99), is = std::to_string(i);
    m[cell(0, i)] = i == 1 ? "=1" : "=" + cell(0, i - 1) + "+1";
    m[cell(1, i)] = "=" + cell(0, i) + "*2";
    m[cell(2, i)] = "=SUM(B" + rs + ":B" + re + ")";
    m[cell(3, i)] = "=AVERAGE(A" + rs + ":A" + re + ")";
    m[cell(4, i)] = "=COUNTIF(B" + rs + ":B" + re + ",\">" + is + "\")";
    m[cell(5, i)] = "=VLOOKUP(" + is + ".5,A1:B" + std::to_string(kRows) + ",2)";
    m[cell(6, i)] = "=IF(" + cell(0, i) + ">500," + cell(2, i) + "," + cell(3, i) + ")";
    m[cell(7, i)] = "=IF(" + cell(4, i) + "<50," + cell(5, i) + "," + cell(6, i) + "-1)";
    m[cell(8, i)] = "=SUM(C" + is + ":H" + is + ")";
    m[cell(9, i)] = i == 1 ? "=I1" : "=" + cell(8, i) + "/1000+" + cell(9, i - 1);
  }
  return m;
}

std::vector<SheetValue> ours(const CellMap& m) {
  const CellMap* layers[] = {&m};
  Sheet s = newSheetWithBudget(kCols, kRows, layers, kRaised);
  std::vector<SheetValue> out;
  out.reserve(kCols * kRows);
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 0; c < kCols; ++c) out.push_back(s.Value(cell(c, r)));
  }
  return out;
}

// The peer's values and the milliseconds of `repeat` runs, or an empty
// reply when node or its packages are missing.
json peer(const CellMap& m, int repeat) {
  json targets = json::array();
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 0; c < kCols; ++c) targets.push_back(cell(c, r));
  }
  const json req = {
      {"time", true},
      {"repeat", repeat},
      {"cases", {{{"cols", kCols}, {"rows", kRows}, {"cells", m}, {"targets", targets}}}}};
  const auto dir =
      std::filesystem::temp_directory_path() / ("sheet_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "in.json") << req.dump();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, (dir / "in.json").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (dir / "out.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  const std::string script = std::string(VELKORA_SHEET_PEER) + "/peer.js";
  char* argv[] = {const_cast<char*>("node"), const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = 0;
  json reply;
  if (posix_spawnp(&pid, "node", &fa, nullptr, argv, environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    std::stringstream ss;
    ss << std::ifstream(dir / "out.json").rdbuf();
    reply = json::parse(ss.str(), nullptr, false);
  }
  posix_spawn_file_actions_destroy(&fa);
  std::filesystem::remove_all(dir);
  return reply;
}

bool agree(const std::vector<SheetValue>& a, const json& values) {
  if (!values.is_array() || values.size() != a.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const json& v = values[i];
    const std::string kind = v.value("kind", "");
    if (a[i].Kind == SheetNumber) {
      if (kind != "number" || round15(a[i].Num) != round15(v["num"].get<double>())) return false;
    } else if (a[i].Kind == SheetError) {
      if (kind != "error" || v["code"] != a[i].Text) return false;
    } else if (a[i].Kind == SheetText) {
      if (kind != "text" || v["text"] != a[i].Text) return false;
    } else {
      return false;
    }
  }
  return true;
}

void BM_TenThousandFormulas(benchmark::State& state) {
  const CellMap m = workload();
  for (auto _ : state) benchmark::DoNotOptimize(ours(m));
  const int repeat = 5;
  const json reply = peer(m, repeat);
  if (!reply.is_object() || !reply.contains("values")) {
    state.SkipWithError("the peer did not answer: node or tests/sheet_peer's packages missing");
    return;
  }
  if (!agree(ours(m), reply["values"][0])) {
    state.SkipWithError("the peer's values differ from the engine's");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repeat; ++i) benchmark::DoNotOptimize(ours(m));
  const double oursMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
      repeat;
  const double peerMs = reply["ms"].get<double>() / repeat;
  state.counters["ours_ms"] = oursMs;
  state.counters["peer_ms"] = peerMs;
  state.counters["ratio"] = oursMs / peerMs;  // the goal: 0.5 or less
}
BENCHMARK(BM_TenThousandFormulas)->Unit(benchmark::kMillisecond)->Iterations(3);

// One run of a sheet to its budget: every cell asked, the units spent counted.
struct spent {
  double ns = 0;
  std::int64_t units = 0;
};
spent runToBudget(const CellMap& m, int cols, int rows, std::int64_t budget) {
  const CellMap* layers[] = {&m};
  const auto start = std::chrono::steady_clock::now();
  Sheet s = newSheetWithBudget(cols, rows, layers, budget);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) benchmark::DoNotOptimize(s.Value(CellName(c, r)));
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return {ns, budget - std::max<std::int64_t>(s.left(), 0)};
}

std::string spine(std::string head, std::size_t units) {
  std::string s = "=" + head;
  while (s.size() + 2 <= units + 1) s += "+1";
  return s;
}

CellMap plainNodes() {
  CellMap m;
  for (int i = 0; i < 240; ++i) m[CellName(i % 12, i / 12)] = spine("1", kMaxFormulaUnits);
  return m;
}
CellMap wholeGridReads() {
  CellMap m;
  for (int i = 0; i < 240; ++i) {
    m[CellName(i % 12, i / 12)] = i < 12 ? std::to_string(i) : "=COUNT($A$1:$L$20)+SUM($A$1:$L$1)";
  }
  return m;
}
CellMap joinsThenStars() {
  CellMap m;
  m["A1"] = "'" + std::string(16383, 'a');
  m["A2"] = "=A1&A1";  // 32,766 units
  m["A3"] = "'a" + std::string(30000, '*') + "b";
  for (int i = 3; i < 240; ++i) m[CellName(i % 12, i / 12)] = "=COUNTIF($A$2:$A$2,$A$3)";
  return m;
}
CellMap chainedSpines() {
  CellMap m;
  for (int i = 0; i < 240; ++i) {
    const std::string next = i + 1 < 240 ? CellName((i + 1) % 12, (i + 1) / 12) : "1";
    m[CellName(i % 12, i / 12)] = spine(next, kMaxFormulaUnits);
  }
  return m;
}

double plainNsPerUnit() {
  static const double v = [] {
    double best = 1e300;
    for (int i = 0; i < 5; ++i) {
      const spent s = runToBudget(plainNodes(), 12, 20, kSheetBudget);
      best = std::min(best, s.ns / static_cast<double>(s.units));
    }
    return best;
  }();
  return v;
}

void worst(benchmark::State& state, CellMap (*make)()) {
  const CellMap m = make();
  double perUnit = 1e300;
  for (auto _ : state) {
    const spent run = runToBudget(m, 12, 20, kSheetBudget);
    perUnit = std::min(perUnit, run.ns / static_cast<double>(run.units));
  }
  state.counters["ns_per_unit"] = perUnit;
  state.counters["vs_plain"] = perUnit / plainNsPerUnit();  // the goal: 4 or less
}
void BM_PlainNodes(benchmark::State& state) {
  worst(state, plainNodes);
}
void BM_WholeGridReads(benchmark::State& state) {
  worst(state, wholeGridReads);
}
void BM_JoinsThenStars(benchmark::State& state) {
  worst(state, joinsThenStars);
}
void BM_ChainedSpines(benchmark::State& state) {
  worst(state, chainedSpines);
}
BENCHMARK(BM_PlainNodes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeGridReads)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JoinsThenStars)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainedSpines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
