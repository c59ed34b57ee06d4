// Reading and writing a practical whose lab carries a full guide and graph
// paper settings, against nlohmann's parse and dump of the same text in the
// same run. The goal: the record's round trip takes at most 2.5 times as long
// (the "ratio" counter of BM_LabAgainstNlohmann).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "labs/induction.h"
#include "practical/practical.h"

namespace {

using namespace velkora::practical;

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

}  // namespace

BENCHMARK_MAIN();
