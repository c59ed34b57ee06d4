// Reading and writing a practical whose lab carries a full guide and graph
// paper settings, against nlohmann's parse and dump of the same text in the
// same run. The goal: the record's round trip takes at most 2.5 times as long
// (the "ratio" counter of BM_LabAgainstNlohmann).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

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

}  // namespace

BENCHMARK_MAIN();
