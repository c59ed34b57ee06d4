// Speed of the practical's readers: a typed number, a typed text's key,
// and a whole practical read and written.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "practical/numbers.h"
#include "practical/practical.h"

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

}  // namespace

BENCHMARK_MAIN();
