// Speed of the practical's readers: a typed number, a typed text's key,
// and a whole practical read and written; and of a learner's answer read and
// marked, beside the plain JSON parse of the same text; and a full sheet
// step marked, beside working the same worksheet out by hand; and a
// learner's SQL rows compared, beside SQLite running the query that gives them.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <numeric>
#include <random>

#include <fstream>
#include <sstream>
#include <string>

#include "json/json.h"
#include "practical/numbers.h"
#include "practical/practical.h"
#include "qbank/answer.h"
#include "qbank/marking.h"
#include "qbank/sheet_step.h"
#include "qbank/sql.h"
#include "sheet/sheet.h"

namespace {

using namespace velkora::practical;

std::string practicalText() {
  std::ifstream in(std::string(VELKORA_PRACTICAL_TESTDATA) + "/practical_full.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void BM_ParseNumber(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(ParseNumber("  \u22121 234.567e\u22122 m s\u22121 ", "m s\u22121"));
  }
}
BENCHMARK(BM_ParseNumber);

void BM_TextKey(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        textKey("  Sodium   Hydroxide\u00a0Solution ", "ignore_case", "collapse"));
  }
}
BENCHMARK(BM_TextKey);

void BM_ReadPractical(benchmark::State& state) {
  const std::string text = practicalText();
  for (auto _ : state) benchmark::DoNotOptimize(FromJSON<Practical>(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadPractical);

void BM_WritePractical(benchmark::State& state) {
  const auto p = FromJSON<Practical>(practicalText());
  if (!p) {
    state.SkipWithError("the practical does not read");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(ToJSON(*p));
}
BENCHMARK(BM_WritePractical);

// A practical with a table of 50 rows × 3 columns, an x–y graph of 100
// points and 30 steps, and an answer to all of it just under 20000 characters.
struct Marked {
  Practical practical;
  std::string answer;
};

const Marked& marked() {
  static const Marked m = [] {
    Marked out;
    Practical& p = out.practical;
    p.Table = ObservationTable{.Columns = {{.Heading = "l", .Unit = "cm", .Tolerance = 0.5},
                                           {.Heading = "t", .Tolerance = 0.1},
                                           {.Heading = "ok", .Kind = "bit"}},
                               .Marks = 10};
    std::string table = "[";
    for (int r = 0; r < 50; ++r) {
      p.Table->Rows.push_back({std::to_string(r), "", ""});
      p.Table->Expected.push_back({std::nullopt, Expect{.Number = r * 1.5}, Expect{.Number = 1}});
      table += (r ? "," : "") + std::string("[\"") + std::to_string(r) + "\",\"" +
               std::to_string(r * 1.5) + " \",\"1\"]";
    }
    table += "]";
    p.Graph = GraphTask{.Prompt = "p", .ToleranceX = 0.1, .ToleranceY = 0.1, .Marks = 5};
    std::string points = "[";
    for (int i = 0; i < 100; ++i) {
      p.Graph->Points.push_back({i * 0.1, i * 0.2});
      points += (i ? "," : "") + std::string("{\"x\":") + std::to_string(i * 0.1 + 0.01) +
                ",\"y\":" + std::to_string(i * 0.2) + "}";
    }
    points += "]";
    for (int i = 0; i < 30; ++i) {
      Step s{.Prompt = "step", .Kind = i % 2 ? "text" : "number", .Marks = 1};
      if (i % 2) {
        s.Accept = {"sodium hydroxide", "naoh"};
        s.Match = "ignore_case";
        s.Spaces = "collapse";
      } else {
        s.Answer = i;
      }
      p.Steps.push_back(s);
    }
    // Each step's answer carries trailing spaces, so that the whole text
    // comes near its limit without any one member passing its own.
    auto text = [&](std::size_t pad) {
      std::string steps = "[";
      for (int i = 0; i < 30; ++i) {
        steps += (i ? "," : "") + std::string("\"");
        steps += i % 2 ? "  Sodium   Hydroxide" : std::to_string(i);
        steps += std::string(pad, ' ') + "\"";
      }
      steps += "]";
      return "{\"table\":" + table + ",\"graph\":{\"points\":" + points + "},\"steps\":" + steps +
             ",\"precautions\":\"" + std::string(5000, 'a') + "\"}";
    };
    out.answer = text((20000 - text(0).size()) / 30);
    return out;
  }();
  return m;
}

void BM_ParseAnswer(benchmark::State& state) {
  const Marked& m = marked();
  for (auto _ : state) {
    auto r = velkora::qbank::ParseAnswer(m.practical, m.answer);
    if (r.Problem) {
      state.SkipWithError(r.Problem->Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.answer.size()));
}
BENCHMARK(BM_ParseAnswer);

// The baseline of the answer's reading: the JSON parse alone. Reading the
// answer should take at most twice as long.
void BM_ParseAnswerJSON(benchmark::State& state) {
  const Marked& m = marked();
  for (auto _ : state) benchmark::DoNotOptimize(velkora::json::Parse(m.answer));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.answer.size()));
}
BENCHMARK(BM_ParseAnswerJSON);

// Marking the read answer should take no longer than reading it.
void BM_CheckAnswer(benchmark::State& state) {
  const Marked& m = marked();
  const auto read = velkora::qbank::ParseAnswer(m.practical, m.answer);
  for (auto _ : state) benchmark::DoNotOptimize(velkora::qbank::Check(m.practical, read.Answer));
}
BENCHMARK(BM_CheckAnswer);

// ---- Sheet steps ----

// A full 12 × 20 sheet: column A given, 60 targets in columns B to D, each
// filled by the learner with a formula over its row's given cell.
struct FullSheet {
  SheetTask task;
  CellMap learner;
};

FullSheet fullSheet() {
  FullSheet f;
  f.task.Columns = 12;
  f.task.Rows = 20;
  f.task.Cells = CellMap{};
  for (int r = 0; r < 20; ++r)
    (*f.task.Cells)[velkora::sheet::CellName(0, r)] = std::to_string(r + 1);
  for (int c = 1; c <= 3; ++c) {
    for (int r = 0; r < 20; ++r) {
      const std::string cell = velkora::sheet::CellName(c, r);
      f.task.Targets.push_back(
          SheetTarget{.Cell = cell, .Formula = true, .Value = Any::Number((r + 1) * (c + 1))});
      f.learner[cell] = "=SUM(A" + std::to_string(r + 1) + ")*" + std::to_string(c + 1);
    }
  }
  return f;
}

void BM_CheckSheetFull(benchmark::State& state) {
  const FullSheet f = fullSheet();
  for (auto _ : state) benchmark::DoNotOptimize(velkora::qbank::CheckSheet(f.task, &f.learner));
}
BENCHMARK(BM_CheckSheetFull);

// The floor for the one above: the same worksheet and the same values, asked
// of the engine directly. CheckSheet should stay within 1.2 times this.
void BM_CheckSheetByHand(benchmark::State& state) {
  const FullSheet f = fullSheet();
  for (auto _ : state) {
    velkora::sheet::Sheet ws = velkora::sheet::NewSheet(12, 20, f.learner, *f.task.Cells);
    for (const SheetTarget& t : f.task.Targets) benchmark::DoNotOptimize(ws.Value(t.Cell));
  }
}
BENCHMARK(BM_CheckSheetByHand);

// Both of the above in turn, the order swapped every iteration, so that the
// ratio (the goal: 1.2 or less) is one figure per repetition on one machine
// state. Every target of the sheet must be marked right, or it would not
// measure a full marking.
void BM_CheckSheetAgainstByHand(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const FullSheet f = fullSheet();
  const auto verdicts = velkora::qbank::CheckSheet(f.task, &f.learner);
  if (std::count(verdicts.begin(), verdicts.end(), true) !=
      static_cast<std::ptrdiff_t>(f.task.Targets.size())) {
    state.SkipWithError("the learner's sheet is not marked right throughout");
    return;
  }
  const auto check = [&] {
    benchmark::DoNotOptimize(velkora::qbank::CheckSheet(f.task, &f.learner));
  };
  const auto byHand = [&] {
    velkora::sheet::Sheet ws = velkora::sheet::NewSheet(12, 20, f.learner, *f.task.Cells);
    for (const SheetTarget& t : f.task.Targets) benchmark::DoNotOptimize(ws.Value(t.Cell));
  };
  Clock::duration checking{}, working{};
  bool checkFirst = true;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const auto t0 = Clock::now();
      (k == 0) == checkFirst ? check() : byHand();
      ((k == 0) == checkFirst ? checking : working) += Clock::now() - t0;
    }
    checkFirst = !checkFirst;
  }
  if (working.count() > 0) {
    state.counters["ratio"] =
        static_cast<double>(checking.count()) / static_cast<double>(working.count());
  }
}
BENCHMARK(BM_CheckSheetAgainstByHand);

// ---- SQL rows ----

Any cell(std::size_t row, std::size_t column) {
  switch (column) {
    case 0:
      return Any::Number(static_cast<double>(row + 1));
    case 1:
      return Any::Text("pupil " + std::to_string(row));
    case 2:
      return Any::Number(12.0 + static_cast<double>(row % 6));
    case 3:
      return Any::Number(40.0 + static_cast<double>(row) * 1.75);
    default:
      return row % 4 ? Any::Text(row % 2 ? "north" : "south") : Any::Null();
  }
}

SQLRows rowsOf(std::size_t columns, std::size_t rows,
               const std::function<Any(std::size_t, std::size_t)>& at) {
  SQLRows out;
  for (std::size_t c = 0; c < columns; ++c) out.Columns.push_back("c" + std::to_string(c));
  out.Rows.SetPresent();
  for (std::size_t r = 0; r < rows; ++r) {
    List<Any> row;
    for (std::size_t c = 0; c < columns; ++c) row.push_back(at(r, c));
    out.Rows.push_back(std::move(row));
  }
  return out;
}

// 30 rows of 5 columns, and the same with rows and columns shuffled.
struct Realistic {
  SQLRows expected = rowsOf(5, 30, cell);
  SQLRows got;
  Realistic() {
    std::mt19937 rng(7);
    std::vector<std::size_t> rowOrder(30), colOrder(5);
    std::iota(rowOrder.begin(), rowOrder.end(), 0);
    std::iota(colOrder.begin(), colOrder.end(), 0);
    std::shuffle(rowOrder.begin(), rowOrder.end(), rng);
    std::shuffle(colOrder.begin(), colOrder.end(), rng);
    got =
        rowsOf(5, 30, [&](std::size_t r, std::size_t c) { return cell(rowOrder[r], colOrder[c]); });
  }
};

void BM_SameRowsRealistic(benchmark::State& state) {
  const Realistic r;
  if (!velkora::qbank::SameRows(r.expected, "any", 0, r.got, "any")) {
    state.SkipWithError("the shuffled rows are not found the same");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(velkora::qbank::SameRows(r.expected, "any", 0, r.got, "any"));
  }
}
BENCHMARK(BM_SameRowsRealistic);

// The realistic rows as a learner's client gets them: SQLite runs a query,
// prepared once, over the expected rows in a table, and each row is read into
// the row set as the client hands it over.
class RealisticQuery {
 public:
  RealisticQuery() {
    sqlite3_open(":memory:", &db_);
    sqlite3_exec(db_,
                 "CREATE TABLE p (id INTEGER PRIMARY KEY, name TEXT, age INTEGER, score REAL, "
                 "house TEXT) STRICT",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* put = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO p VALUES (?, ?, ?, ?, ?)", -1, &put, nullptr);
    const SQLRows rows = rowsOf(5, 30, cell);
    for (const auto& row : rows.Rows) {
      sqlite3_bind_int64(put, 1, static_cast<sqlite3_int64>(row[0].number));
      sqlite3_bind_text(put, 2, row[1].text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(put, 3, static_cast<sqlite3_int64>(row[2].number));
      sqlite3_bind_double(put, 4, row[3].number);
      if (row[4].kind == Any::Kind::Null) {
        sqlite3_bind_null(put, 5);
      } else {
        sqlite3_bind_text(put, 5, row[4].text.c_str(), -1, SQLITE_TRANSIENT);
      }
      sqlite3_step(put);
      sqlite3_reset(put);
    }
    sqlite3_finalize(put);
    sqlite3_prepare_v2(db_, "SELECT house, score, id, age, name FROM p ORDER BY score DESC", -1,
                       &query_, nullptr);
  }
  ~RealisticQuery() {
    sqlite3_finalize(query_);
    sqlite3_close(db_);
  }
  RealisticQuery(const RealisticQuery&) = delete;
  RealisticQuery& operator=(const RealisticQuery&) = delete;

  SQLRows Run() {
    SQLRows out;
    while (sqlite3_step(query_) == SQLITE_ROW) {
      List<Any> row;
      for (int c = 0; c < 5; ++c) {
        switch (sqlite3_column_type(query_, c)) {
          case SQLITE_NULL:
            row.push_back(Any::Null());
            break;
          case SQLITE_TEXT:
            row.push_back(Any::Text(reinterpret_cast<const char*>(sqlite3_column_text(query_, c))));
            break;
          default:
            row.push_back(Any::Number(sqlite3_column_double(query_, c)));
        }
      }
      out.Rows.push_back(std::move(row));
    }
    sqlite3_reset(query_);
    return out;
  }

  // Whether the query gives the rows the comparison benchmarks compare.
  bool GivesTheRealisticRows() {
    const Realistic r;
    SQLRows got = Run();
    for (const auto& c : {"house", "score", "id", "age", "name"}) got.Columns.push_back(c);
    return got.Rows.size() == 30 && velkora::qbank::SameRows(r.expected, "any", 0, got, "any") &&
           velkora::qbank::SameRows(r.expected, "any", 0, r.got, "any");
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* query_ = nullptr;
};

void BM_SQLiteRealisticQuery(benchmark::State& state) {
  RealisticQuery q;
  if (!q.GivesTheRealisticRows()) {
    state.SkipWithError("the query does not give the realistic rows");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(q.Run());
}
BENCHMARK(BM_SQLiteRealisticQuery);

// The goal: comparing the realistic rows takes at most as long as SQLite
// running the query that gives them (the "ratio" counter). Both in turn in
// one run, so that a busy machine slows them alike.
void BM_SameRowsAgainstSQLite(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const Realistic r;
  RealisticQuery q;
  if (!q.GivesTheRealisticRows()) {
    state.SkipWithError("the query does not give the realistic rows");
    return;
  }
  Clock::duration comparing{}, querying{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(velkora::qbank::SameRows(r.expected, "any", 0, r.got, "any"));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(q.Run());
    const auto t2 = Clock::now();
    comparing += t1 - t0;
    querying += t2 - t1;
  }
  if (querying.count() > 0) {
    state.counters["ratio"] =
        static_cast<double>(comparing.count()) / static_cast<double>(querying.count());
  }
}
BENCHMARK(BM_SameRowsAgainstSQLite);

// 12 columns × 50 rows, every column holding the values 0 to 49: each
// expected row one value throughout, each learner row twelve different ones.
// Every learner column is a candidate for every expected one and no
// assignment makes a row agree, so the cap's 5001 are all checked.
struct CapRows {
  SQLRows expected = rowsOf(
      12, 50, [](std::size_t r, std::size_t) { return Any::Number(static_cast<double>(r)); });
  SQLRows got = rowsOf(12, 50, [](std::size_t r, std::size_t c) {
    return Any::Number(static_cast<double>((r + c) % 50));
  });
};

void BM_SameRowsCapWorstCase(benchmark::State& state) {
  const CapRows rows;
  const SQLRows &e = rows.expected, &g = rows.got;
  velkora::qbank::SameRowsCount count;
  if (velkora::qbank::SameRows(e, "any", 0, g, "any", count) || count.assignments != 5001) {
    state.SkipWithError("the rows do not make the cap's 5001 checks");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(velkora::qbank::SameRows(e, "any", 0, g, "any"));
  }
}
BENCHMARK(BM_SameRowsCapWorstCase);

void BM_IdentityChecks5001(benchmark::State& state) {
  const CapRows rows;
  const SQLRows &e = rows.expected, &g = rows.got;
  std::vector<std::size_t> identity(12);
  std::iota(identity.begin(), identity.end(), 0);
  for (auto _ : state) {
    for (int i = 0; i < 5001; ++i) {
      benchmark::DoNotOptimize(velkora::qbank::sameRowsAs(e, g, identity, 0, "any"));
    }
  }
}
BENCHMARK(BM_IdentityChecks5001);

// 12 expected columns sharing one bag of values against 11 learner columns
// holding it and one that does not: dead ends cut early.
void BM_SameRowsDeadEnds(benchmark::State& state) {
  const SQLRows e = rowsOf(12, 3, [](std::size_t r, std::size_t) { return Any::Number(r); });
  const SQLRows g = rowsOf(12, 3, [](std::size_t r, std::size_t c) {
    return Any::Number(c == 11 ? 99.0 : static_cast<double>(r));
  });
  velkora::qbank::SameRowsCount count;
  if (velkora::qbank::SameRows(e, "any", 0, g, "any", count) || count.nodes > 1) {
    state.SkipWithError("the dead ends are not cut at once");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(velkora::qbank::SameRows(e, "any", 0, g, "any"));
  }
}
BENCHMARK(BM_SameRowsDeadEnds);

}  // namespace

BENCHMARK_MAIN();
