// Speed of the worksheet engine: 10,000 formulas from their texts to every
// value, beside HyperFormula (run by node from tests/sheet_peer, timing its
// own runs on the same cells, its values checked equal first), the cost of
// one budget unit on the budget's worst sheets beside plain nodes, and long
// accented texts compared beside plain ones.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "once.h"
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
  const int repeat = velkora::bench::Runs(5);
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
BENCHMARK(BM_TenThousandFormulas)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(velkora::bench::Runs(3));

// A sheet of 12 × 20 cells made to spend the budget in one way, and what a
// run of it must show for its figure to mean what it says: the units it
// spends and the value one cell shows while the budget lasts.
struct worstSheet {
  CellMap cells;
  std::int64_t units = kSheetBudget;  // spent by one run
  std::string cell;
  SheetValue shows;
};

// One run of a sheet: every cell asked, row by row, the units spent counted.
struct spent {
  double ns = 0;
  std::int64_t units = 0;
};
spent runToBudget(const CellMap& m, SheetValue* seen = nullptr, std::string_view cell = {}) {
  const CellMap* layers[] = {&m};
  const auto start = std::chrono::steady_clock::now();
  Sheet s = newSheetWithBudget(12, 20, layers, kSheetBudget);
  for (int r = 0; r < 20; ++r) {
    for (int c = 0; c < 12; ++c) {
      SheetValue v = s.Value(CellName(c, r));
      if (seen && CellName(c, r) == cell) *seen = v;
      benchmark::DoNotOptimize(v);
    }
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return {ns, kSheetBudget - std::max<std::int64_t>(s.left(), 0)};
}

// What is wrong with the sheet as a measure of what it claims, by a run of it
// and the value its cell showed there; empty when nothing is.
std::string broken(const worstSheet& w, const spent& run, const SheetValue& v) {
  if (run.units != w.units) {
    return "the sheet spends " + std::to_string(run.units) + " units, not the " +
           std::to_string(w.units) + " it claims";
  }
  if (v != w.shows) return w.cell + " shows " + v.String() + ", not " + w.shows.String();
  return "";
}
std::string broken(const worstSheet& w) {
  SheetValue v;
  const spent run = runToBudget(w.cells, &v, w.cell);
  return broken(w, run, v);
}

std::string spine(std::string head, std::size_t units) {
  std::string s = "=" + head;
  while (s.size() + 2 <= units + 1) s += "+1";
  return s;
}

// Each cell its own number (written in three digits) and 4,094 ones added
// up: 8,189 nodes and a read a cell, all 240 within the budget. No two cells
// hold one text, so that each is parsed as well as worked out.
worstSheet plainNodes() {
  worstSheet w{.cells = {}, .units = 240 * 8190, .cell = "L20", .shows = sheetNum(239 + 4094)};
  for (int i = 0; i < 240; ++i) {
    char head[8];
    std::snprintf(head, sizeof head, "%03d", i);
    w.cells[CellName(i % 12, i / 12)] = spine(head, kMaxFormulaUnits);
  }
  return w;
}
// Row 1 numbers, every other cell reading the whole grid and row 1. Asking
// A2 works out every formula in one chain, each reading the next while it
// waits; formula d of the 228 then finds itself and the d - 1 before it
// busy (read at no cost) and reads 12 numbers twice, the formulas after it
// once each, and 3 nodes, 1 unit more for its own read: 255 - d units.
worstSheet wholeGridReads() {
  // The last formula has none after it; then come the reads of row 1 and of
  // the other 227 formulas, memoised by then. A2 counts every cell but
  // itself.
  std::int64_t units = 1 + 12 + 227;
  for (int d = 1; d <= 228; ++d) units += 255 - d;
  worstSheet w{.cells = {}, .units = units, .cell = "A2", .shows = sheetNum(239 + 66)};
  for (int i = 0; i < 240; ++i) {
    w.cells[CellName(i % 12, i / 12)] =
        i < 12 ? std::to_string(i) : "=COUNT($A$1:$L$20)+SUM($A$1:$L$1)";
  }
  return w;
}
// A text of 32,766 units matched against a pattern of 30,000 stars between
// two letters, by every cell but the three that hold them: each match walks
// the text and the stars, so the budget runs out after some 30 cells.
worstSheet joinsThenStars() {
  worstSheet w{.cells = {}, .cell = "B1", .shows = sheetNum(0)};
  w.cells["A1"] = "'" + std::string(16383, 'a');
  w.cells["A2"] = "=A1&A1";  // 32,766 units
  w.cells["A3"] = "'a" + std::string(30000, '*') + "b";
  for (int i = 0; i < 240; ++i) {
    const int col = i % 12, row = i / 12;
    if (col == 0 && row < 3) continue;
    w.cells[CellName(col, row)] = "=COUNTIF($A$2:$A$2,$A$3)";
  }
  return w;
}
// A chain of 240 spines of 8,192 characters, every one ending in the next
// cell: rows 1 to 9 are named in two characters, so 107 spines hold 4,095
// "+1" and the 132 that name a later row 4,094; the last ends in 1. Each
// cell costs its nodes and its read, and the 239 asked after A1 a read more.
worstSheet chainedSpines() {
  worstSheet w{.cells = {},
               .units = 107 * 8192 + 132 * 8190 + 8192 + 239,
               .cell = "A1",
               .shows = sheetNum(107 * 4095 + 132 * 4094 + 4096)};
  for (int i = 0; i < 240; ++i) {
    const std::string next = i + 1 < 240 ? CellName((i + 1) % 12, (i + 1) / 12) : "1";
    w.cells[CellName(i % 12, i / 12)] = spine(next, kMaxFormulaUnits);
  }
  return w;
}

// Texts of 25,600 letters compared, in a sheet within every limit of a sheet
// step (cells of at most 200 characters): A1 holds 200 × `upper`, A2 to A8
// double it, B1 to B8 the same from `lower`, and every other cell asks
// whether A8 equals `other` 32 times. Each comparison reads two long texts
// (802 units), so the budget runs out after some 80 cells.
worstSheet longComparisons(std::string_view upper, std::string_view lower, std::string other) {
  worstSheet w{.cells = {}, .cell = "C1", .shows = sheetBool(true)};
  std::string a, b;
  for (int i = 0; i < 200; ++i) a += upper, b += lower;
  w.cells["A1"] = a;
  w.cells["B1"] = b;
  for (int r = 2; r <= 8; ++r) {
    const std::string up = std::to_string(r - 1), at = std::to_string(r);
    w.cells["A" + at] = "=A" + up + "&A" + up;
    w.cells["B" + at] = "=B" + up + "&B" + up;
  }
  std::string all = "=AND(";
  for (int k = 0; k < 32; ++k) all += (k ? ",A8=" : "A8=") + other;
  all += ")";
  for (int i = 0; i < 240; ++i) {
    const int col = i % 12, row = i / 12;
    if (col < 2 && row < 8) continue;
    w.cells[CellName(col, row)] = all;
  }
  return w;
}

// What the runs of two sheets spent, each sheet's summed.
struct inTurn {
  spent first, second;
};

// The brief run: each sheet run once in the whole process, timed and checked
// on that one run, since a run that spends the whole budget takes a quarter
// of a minute in the sanitizer build and the times are not read there. So
// the plain sheet, every worst sheet's yardstick, runs for the first case only.
std::optional<spent> runOnceChecked(benchmark::State& state, const worstSheet& w) {
  static std::vector<std::pair<CellMap, spent>> done;
  for (const auto& [cells, run] : done) {
    if (cells == w.cells) return run;
  }
  SheetValue v;
  const spent run = runToBudget(w.cells, &v, w.cell);
  if (const std::string why = broken(w, run, v); !why.empty()) {
    state.SkipWithError(why.c_str());
    return std::nullopt;
  }
  done.emplace_back(w.cells, run);
  return run;
}
std::optional<inTurn> checkedOnce(benchmark::State& state, const worstSheet& a,
                                  const worstSheet& b) {
  inTurn t;
  for (auto _ : state) {
    const std::optional<spent> ra = runOnceChecked(state, a);
    const std::optional<spent> rb = ra ? runOnceChecked(state, b) : std::nullopt;
    if (!rb) return std::nullopt;
    t.first.ns += ra->ns, t.first.units += ra->units;
    t.second.ns += rb->ns, t.second.units += rb->units;
  }
  return t;
}

// Two sheets run in turn, each once an iteration and the order swapped every
// iteration, so that a loaded machine slows both alike: the ratio of their
// costs is measured on the same machine state, one figure per repetition.
std::optional<inTurn> runInTurn(benchmark::State& state, const worstSheet& a, const worstSheet& b) {
  if (velkora::bench::Once()) return checkedOnce(state, a, b);
  for (const worstSheet* w : {&a, &b}) {
    if (const std::string why = broken(*w); !why.empty()) {
      state.SkipWithError(why.c_str());
      return std::nullopt;
    }
  }
  inTurn t;
  bool aFirst = true;
  for (auto _ : state) {
    const spent x = aFirst ? runToBudget(a.cells) : runToBudget(b.cells);
    const spent y = aFirst ? runToBudget(b.cells) : runToBudget(a.cells);
    const spent& ra = aFirst ? x : y;
    const spent& rb = aFirst ? y : x;
    t.first.ns += ra.ns, t.first.units += ra.units;
    t.second.ns += rb.ns, t.second.units += rb.units;
    aFirst = !aFirst;
  }
  return t;
}

double perUnit(const spent& s) {
  return s.ns / static_cast<double>(s.units);
}

// A worst sheet's cost of one unit beside plain nodes'.
void worst(benchmark::State& state, worstSheet (*make)()) {
  const auto t = runInTurn(state, make(), plainNodes());
  if (!t) return;
  state.counters["ns_per_unit"] = perUnit(t->first);
  state.counters["plain_ns_per_unit"] = perUnit(t->second);
  state.counters["vs_plain"] = perUnit(t->first) / perUnit(t->second);  // the goal: 4 or less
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

// The long comparisons on "É" beside the same sheet on "E": the budget bounds
// the time only if an accented text costs about what a plain one does. Both
// compare A8 with itself, or with B8 that holds the same text in lower case.
void accented(benchmark::State& state, const std::string& other) {
  const auto t = runInTurn(state, longComparisons("\u00c9", "\u00e9", other),
                           longComparisons("E", "e", other));
  if (!t) return;
  state.counters["ns_per_unit"] = perUnit(t->first);
  state.counters["ascii_ns_per_unit"] = perUnit(t->second);
  state.counters["ratio"] = t->first.ns / t->second.ns;  // the goal: 2 or less
}
void BM_AccentedComparisons(benchmark::State& state) {
  accented(state, "A8");
}
void BM_AccentedOtherCase(benchmark::State& state) {
  accented(state, "B8");
}
BENCHMARK(BM_AccentedComparisons)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AccentedOtherCase)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
