#!/usr/bin/env bash
# Runs one benchmark binary once, briefly, as a test of the suite: every case
# one repetition of a few milliseconds, and one run of those that fix their
# own number of runs (VELKORA_BENCH_ONCE, bench/once.h). Its times are not
# judged: in the sanitizer build they say nothing. The run fails when the
# binary crashes or ends with another status than 0, when a case reports an
# error (its work failed, or its input is not what it claims to be), or when
# no case ran at all.
# Usage: bench_once.sh BENCHMARK [more benchmark flags]
set -euo pipefail

bench="$1"
shift
report="$(mktemp "${TMPDIR:-/tmp}/velkora-bench.XXXXXX")"
trap 'rm -f "$report"' EXIT

# libbenchmark 1.7 reads the minimum time as a bare number of seconds.
VELKORA_BENCH_ONCE=1 "$bench" --benchmark_min_time=0.005 --benchmark_repetitions=1 \
  --benchmark_out="$report" --benchmark_out_format=json "$@"

if ! grep -q '"name": ' "$report"; then
  echo "bench_once: $bench ran no case" >&2
  exit 1
fi
if grep -q '"error_occurred": true' "$report"; then
  echo "bench_once: $bench: cases reported errors:" >&2
  grep -E '"(run_name|error_message)": ' "$report" | grep -B1 '"error_message": ' >&2
  exit 1
fi
