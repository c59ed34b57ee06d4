// Reading and writing a practical whose lab carries a full guide and graph
// paper settings, against nlohmann's parse and dump of the same text in the
// same run. The goal: the record's round trip takes at most 2.5 times as long
// (the "ratio" counter of BM_LabAgainstNlohmann).
//
// Validating the slowest valid calorimetry labs (50 trials of the method of
// mixtures, eight 15 g pieces of ice, 50 electrical readings at 20 minutes)
// against as many bare bench steps in the same run. The goal: validation
// takes at most 1.2 times as long as its steps alone (the "ratio" counter of
// BM_CalorimetryValidate), and the time per validate is the benchmark's own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "labs/induction.h"
#include "labs/calorimetry.h"
#include "labs/lab.h"
#include "practical/practical.h"

namespace {

using namespace velkora::practical;
using velkora::labs::CalBlock;
using velkora::labs::CalBlockStep;
using velkora::labs::CalCarried;
using velkora::labs::CalPot;
using velkora::labs::CalPotStep;

std::string fixture() {
  std::ifstream in(std::string(VELKORA_LABS_TESTDATA) + "/graph_paper.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The graph paper fixture with the largest guide a lab may carry.
std::string labText() {
  auto p = FromJSON<Practical>(fixture());
  if (!p || !p->Lab) return "";
  LabGuide g;
  for (int i = 0; i < 20; ++i) {
    g.Steps.push_back(
        GuideStep{.Text = "Set the length to $50$ cm and let the bob go " + std::to_string(i),
                  .Where = "bench",
                  .Done = "release",
                  .Focus = "bob"});
    g.Terms.push_back(GuideTerm{.Term = "term " + std::to_string(i),
                                .Means = "what the syllabus says it means, in a sentence",
                                .Picture = i == 0 ? "oscillation" : ""});
    g.Notes.push_back(GuideNote{.On = "event" + std::to_string(i),
                                .See = "the bob swings back and forth",
                                .Why = "gravity pulls it back toward the lowest point"});
  }
  for (int i = 0; i < 8; ++i) {
    g.Cards.push_back(GuideCard{.Icon = "clock",
                                .Title = "Timing many swings",
                                .Text = "Timing twenty swings makes the reaction time small"});
  }
  p->Lab->Guide = g;
  p->Lab->GraphPaper->Levels = {0.5, 1, 1.5, 2, 2.5, 3};
  return ToJSON(*p);
}

void BM_LabReadWrite(benchmark::State& state) {
  const std::string text = labText();
  for (auto _ : state) {
    auto p = FromJSON<Practical>(text);
    benchmark::DoNotOptimize(p ? ToJSON(*p) : std::string());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LabReadWrite);

void BM_NlohmannParseDump(benchmark::State& state) {
  const std::string text = labText();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text).dump());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseDump);

// Both in one run, so the ratio is measured on the same machine state.
void BM_LabAgainstNlohmann(benchmark::State& state) {
  const std::string text = labText();
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{}, theirs{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto p = FromJSON<Practical>(text);
    benchmark::DoNotOptimize(p ? ToJSON(*p) : std::string());
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text).dump());
    const auto t2 = Clock::now();
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  if (theirs.count() > 0) {
    state.counters["ratio"] =
        static_cast<double>(ours.count()) / static_cast<double>(theirs.count());
  }
}
BENCHMARK(BM_LabAgainstNlohmann);

// The slowest valid magnet and coil lab: 50 actions whose needle never turns
// within the 10 s the bench watches, so each takes all 20000 steps. Against a
// bare loop taking the same steps on the same drive in the same run; the
// goal: validate takes at most 1.3 times as long (the "ratio" counter).
MagnetCoilLab slowestMagnetCoil() {
  MagnetCoilLab lab{.Coils = {{600, 20}},
                    .CoilRadiusCm = 2,
                    .CoilLengthCm = 8,
                    .MagnetMoment = 1,
                    .MagnetLengthCm = 5,
                    .TravelCm = 15,
                    .SlowCmS = 1,  // a 15 s move
                    .QuickCmS = 20,
                    .GalvanometerOhms = 50,
                    .MicroampsPerDivision = 10,
                    .Divisions = 50,
                    .PeriodS = 3,
                    .Damping = 1.5,
                    .TestEMF = 1.5,
                    .TestOhms = 100000,
                    .ActionColumn = 0,
                    .DirectionColumn = 1,
                    .SizeColumn = 2,
                    .FaceColumn = 3};
  // Pushed in, N or S, one magnet or two: none of them turns within 10 s.
  for (int i = 0; i < 50; ++i) {
    lab.Actions.push_back(InductionAction{i % 2 == 0 ? "N" : "S", "in_slow", 600, 1 + i % 4 / 2});
  }
  return lab;
}

ObservationTable actionTable(std::size_t rows) {
  ObservationTable t;
  t.Columns = {Column{.Heading = "action", .Kind = "text"},
               Column{.Heading = "kick", .Kind = "text"}, Column{.Heading = "size"},
               Column{.Heading = "face", .Kind = "text"}};
  for (std::size_t i = 0; i < rows; ++i) t.Rows.push_back({"push or pull", "", "", ""});
  return t;
}

// The drive written out by hand: the magnet's path, the linkage's slope and
// the circuit, as the bench works them.
struct BareDrive {
  const MagnetCoilLab& lab;
  double sign;
  bool in;
  double magnets;
  double operator()(double t) const {
    const double d = lab.TravelCm / 100;
    const double whole = d / (lab.SlowCmS / 100);
    const double s = std::clamp(t / whole, 0.0, 1.0);
    const double theta = 6.283185307179586 * s;
    const double p = s - std::sin(theta) / 6.283185307179586;
    double v = t > 0 && t < whole ? (d / whole) * (1 - std::cos(theta)) : 0;
    const double x = in ? -d + p * d : -p * d;
    if (!in) v = -v;
    const double a = lab.CoilRadiusCm / 100;
    const double len = lab.CoilLengthCm / 100;
    const double h = 0.5 * len;
    const double k = 600.0 * magnets * (1.2566370614359173e-6 * lab.MagnetMoment) / (2 * len);
    const double slope = (a * a / std::pow((x + h) * (x + h) + a * a, 1.5) -
                          a * a / std::pow((x - h) * (x - h) + a * a, 1.5)) *
                         k;
    const double e = (lab.GalvanometerOhms + 20) * lab.MicroampsPerDivision * 1e-6;
    return slope * sign * v / e;
  }
};

double bareKicks(const MagnetCoilLab& lab) {
  double sum = 0;
  for (const InductionAction& action : lab.Actions) {
    const BareDrive drive{lab, action.Pole == "S" ? -1.0 : 1.0, action.Motion == "in_slow",
                          static_cast<double>(action.Magnets)};
    velkora::labs::Needle n;
    for (int i = 0; i < 20000; ++i) {
      const velkora::labs::Needle next = velkora::labs::NeedleStep(lab, drive, n, i * 0.0005);
      if (std::abs(n.At) > 0.01 && std::abs(n.At) > std::abs(next.At)) break;
      n = next;
    }
    sum += n.At;
  }
  return sum;
}

void BM_MagnetCoilAgainstBareLoop(benchmark::State& state) {
  const MagnetCoilLab lab = slowestMagnetCoil();
  const ObservationTable table = actionTable(lab.Actions.size());
  for (const InductionAction& a : lab.Actions) {
    if (velkora::labs::ActionKick(lab, a) != 0) {
      state.SkipWithError("an action's needle turns within 10 s");
      return;
    }
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{}, bare{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = velkora::labs::validate(lab, &table);
    benchmark::DoNotOptimize(r);
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(bareKicks(lab));
    const auto t2 = Clock::now();
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    ours += t1 - t0;
    bare += t2 - t1;
  }
  if (bare.count() > 0) {
    state.counters["ratio"] = static_cast<double>(ours.count()) / static_cast<double>(bare.count());
  }
}
BENCHMARK(BM_MagnetCoilAgainstBareLoop)->Unit(benchmark::kMillisecond);
// The slowest calorimetry labs that still validate, and how many bench steps
// each validation takes.
struct SlowLab {
  const char* name;
  Practical practical;
};

ObservationTable calTable(std::initializer_list<const char*> headings, std::size_t rows,
                          const std::string& given) {
  ObservationTable t;
  t.Columns = List<Column>::Empty();
  for (const char* h : headings) t.Columns.push_back(Column{.Heading = h, .Tolerance = 0.01});
  t.Rows = List<List<std::string>>::Empty();
  for (std::size_t r = 0; r < rows; ++r) {
    List<std::string> row = List<std::string>::Empty();
    row.push_back(given);
    for (std::size_t c = 1; c < t.Columns.size(); ++c) row.push_back("");
    t.Rows.push_back(std::move(row));
  }
  return t;
}

std::vector<SlowLab> slowLabs() {
  const CalorimetryLab base{.RoomC = 20, .WaterC = 4200, .CopperC = 390};
  std::vector<SlowLab> labs;

  CalorimetryLab mixtures = base;
  mixtures.Mode = "mixtures";
  mixtures.Mixtures = CalorimetryMixtures{.CalorimeterG = 120,
                                          .BlockG = 500,
                                          .BoilC = 100,
                                          .WaterColumn = 0,
                                          .Theta1Column = 1,
                                          .Theta2Column = 2};
  labs.push_back(
      {"mixtures", Practical{.Table = calTable({"water", "θ₁", "θ₂"}, 50, "200"),
                             .Lab = Lab{.Kind = "calorimetry", .Calorimetry = mixtures}}});

  CalorimetryLab ice = base;
  ice.Mode = "ice";
  ice.Ice = CalorimetryIce{.CalorimeterG = 30,
                           .WaterG = 200,
                           .WarmC = 50,
                           .PiecesG = {15, 15, 15, 15, 15, 15, 15, 15},
                           .WetG = 0.5,
                           .LatentJPerKg = 300000,
                           .ValueColumn = 1,
                           .EmptyRow = 0,
                           .WaterRow = 1,
                           .FinalRow = 2,
                           .Theta1Row = 3,
                           .Theta2Row = 4};
  ObservationTable iceTable = calTable({"reading", "value"}, 5, "");
  iceTable.Columns[0].Kind = "text";
  labs.push_back(
      {"ice", Practical{.Table = iceTable, .Lab = Lab{.Kind = "calorimetry", .Calorimetry = ice}}});

  CalorimetryLab electrical = base;
  electrical.Mode = "electrical";
  electrical.Electrical = CalorimetryElectrical{
      .BlockG = 2000, .BlockC = 1000, .Volts = 2, .Amps = 0.5, .TimeColumn = 0, .ThetaColumn = 1};
  labs.push_back(
      {"electrical", Practical{.Table = calTable({"time", "θ"}, 50, "20"),
                               .Lab = Lab{.Kind = "calorimetry", .Calorimetry = electrical}}});
  return labs;
}

// The steps the lab's searches take, counted the way the bench runs them.
std::int64_t potSteps(const CalorimetryLab& lab) {
  std::int64_t steps = 0;
  if (lab.Mixtures) {
    const CalorimetryMixtures& m = *lab.Mixtures;
    CalPot pot{.Water = 200, .T = 20, .R = 20, .B = CalCarried(m.BoilC, 20), .BlockIn = true};
    double peak = 20;
    for (std::int64_t n = 0; static_cast<double>(n) * 0.05 < 1800; ++n) {
      CalPotStep(pot, true, true, true, 20, m.CalorimeterG, 4.2, 0.39, m.BlockG * 0.39, 1);
      ++steps;
      if (pot.R > peak) {
        peak = pot.R;
      } else if (peak - pot.R > 0.01) {
        break;
      }
    }
    return steps * 50;
  }
  const CalorimetryIce& ice = *lab.Ice;
  CalPot pot{.Water = ice.WaterG, .T = ice.WarmC, .R = ice.WarmC};
  double lowest = ice.WarmC;
  std::size_t added = 0;
  for (std::int64_t n = 0; static_cast<double>(n) * 0.05 < 1800; ++n) {
    const double t = static_cast<double>(n) * 0.05;
    while (added < ice.PiecesG.size() && static_cast<double>(added) * 10 - 1e-9 <= t) {
      pot.Ice.push_back(ice.PiecesG[added++]);
    }
    CalPotStep(pot, true, true, true, 20, ice.CalorimeterG, 4.2, 0.39, 1, 300);
    ++steps;
    if (pot.R < lowest) {
      lowest = pot.R;
    } else if (added == ice.PiecesG.size() && pot.Ice.empty() && pot.R - lowest > 0.01) {
      break;
    }
  }
  return steps;
}

// The same number of bare steps, on a state like the bench's.
void bareSteps(const CalorimetryLab& lab, std::int64_t steps) {
  if (lab.Electrical) {
    CalBlock block{.H = 20, .B = 20, .R = 20};
    for (std::int64_t i = 0; i < steps; ++i) CalBlockStep(block, true, true, 20, 2000, 1);
    benchmark::DoNotOptimize(block.R);
    return;
  }
  CalPot pot{.Water = 200, .T = 50, .R = 50, .B = 98, .BlockIn = lab.Mixtures.has_value()};
  // The ice goes in a piece every 10 s, as on the bench.
  const std::size_t pieces = lab.Ice ? lab.Ice->PiecesG.size() : 0;
  std::size_t added = 0;
  for (std::int64_t i = 0; i < steps; ++i) {
    if (added < pieces && static_cast<double>(added) * 200 <= static_cast<double>(i)) {
      pot.Ice.push_back(lab.Ice->PiecesG[added++]);
    }
    CalPotStep(pot, true, true, true, 20, 30, 4.2, 0.39, 195, lab.Ice ? 300 : 1);
  }
  benchmark::DoNotOptimize(pot.R);
}

void BM_CalorimetryValidate(benchmark::State& state) {
  const SlowLab slow = slowLabs()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(slow.name);
  const Practical& p = slow.practical;
  if (auto r = velkora::labs::validate(p.Lab, p); !r) {
    state.SkipWithError(r.error().Text().c_str());
    return;
  }
  const CalorimetryLab& lab = *p.Lab->Calorimetry;
  const std::int64_t steps = lab.Electrical ? 50 * 24000 : potSteps(lab);
  using Clock = std::chrono::steady_clock;
  Clock::duration validating{}, stepping{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(velkora::labs::validate(p.Lab, p));
    const auto t1 = Clock::now();
    bareSteps(lab, steps);
    const auto t2 = Clock::now();
    validating += t1 - t0;
    stepping += t2 - t1;
  }
  state.counters["steps"] = static_cast<double>(steps);
  if (stepping.count() > 0) {
    state.counters["ratio"] =
        static_cast<double>(validating.count()) / static_cast<double>(stepping.count());
  }
  state.counters["validate_ms"] =
      benchmark::Counter(std::chrono::duration<double, std::milli>(validating).count(),
                         benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CalorimetryValidate)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
