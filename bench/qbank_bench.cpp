// Speed of the practical's readers: a typed number, a typed text's key,
// and a whole practical read and written; and of a learner's answer read and
// marked, beside the plain JSON parse of the same text; and a full sheet
// step marked, beside working the same worksheet out by hand.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "json/json.h"
#include "practical/numbers.h"
#include "practical/practical.h"
#include "qbank/answer.h"
#include "qbank/marking.h"
#include "qbank/sheet_step.h"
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

}  // namespace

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

BENCHMARK_MAIN();
