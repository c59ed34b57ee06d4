// How fast request bodies are compacted and records parsed and written: the
// proxy does both on every queued write and every kept answer.
#include <benchmark/benchmark.h>

#include <string>

#include "base/format.h"
#include "json/json.h"
#include "json/raw.h"

namespace {

// Builds valid JSON with loose whitespace between tokens, which compacting can drop, and a double
// space inside each answer string, which is data and has to survive.
std::string answersBody(int n) {
  std::string body = "{\n  \"answers\": [\n";
  for (int i = 0; i < n; ++i) {
    // The comma goes before every record but the first, so n = 2 gives one comma and n = 0 an
    // empty array, with none trailing.
    if (i) body += ",\n";
    body += velkora::Sprintf(
        "    { \"question_id\" : %d, \"answer\" : \"option %d with  two spaces\", \"time\" : "
        "1.25e3 }",
        i, i);
  }
  body += "\n  ]\n}\n";
  return body;
}

void BM_Compact(benchmark::State& state) {
  const std::string body = answersBody(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(velkora::json::raw::Compact(body));
  // Counts input bytes, so the rate is per byte read, not per byte of the result.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Compact)->Arg(10)->Arg(1000);

void BM_ParseWrite(benchmark::State& state) {
  const std::string body = answersBody(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Relies on answersBody giving well-formed JSON, since the result is dereferenced directly
    // below.
    auto v = velkora::json::Parse(body);
    benchmark::DoNotOptimize(velkora::json::Write(*v));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseWrite)->Arg(10)->Arg(1000);

void BM_Sprintf(benchmark::State& state) {
  // Built once outside the loop, so only the formatting and wrapping are timed.
  const velkora::Error cause("disk full");
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        velkora::Errorf("store %s: row %d of %v: %w", "/tmp/velkora.db", 42, 0.25, cause));
  }
}
BENCHMARK(BM_Sprintf);

}  // namespace

BENCHMARK_MAIN();
