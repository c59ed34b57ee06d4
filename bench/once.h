// The suite's brief run of a benchmark (scripts/bench_once.sh sets
// VELKORA_BENCH_ONCE=1): it shows that the benchmark still does its work and
// that its input is what it claims, in the sanitizer build, where its times
// mean nothing. Cases that fix their own number of runs make one then, and
// the few whose one run takes minutes there take a smaller input.
#pragma once

#include <cstdlib>
#include <string_view>

namespace velkora::bench {

inline bool Once() {
  const char* v = std::getenv("VELKORA_BENCH_ONCE");
  return v != nullptr && std::string_view(v) == "1";
}

// `n` runs, or one in the brief run.
inline int Runs(int n) {
  return Once() ? 1 : n;
}

}  // namespace velkora::bench
