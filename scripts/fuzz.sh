#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (-fsanitize=fuzzer,address) and runs
# each for a bounded time: the practical reader, seeded with the package's JSON
# fixtures, then the worksheet formula engine, seeded with a few formulas.
# Usage: scripts/fuzz.sh [seconds per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
out=build/fuzz
mkdir -p "$out"

# clang 16 has the conditionally trivial special members that libstdc++'s
# <expected> needs but does not yet announce them in __cpp_concepts.
cxx=(clang++-16 -std=c++2b -Wno-macro-redefined -D__cpp_concepts=202002L
  -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
  -Isrc $(pkg-config --cflags re2 icu-uc fmt))

sources=(
  src/base/error.cpp src/base/format.cpp src/base/utf8.cpp
  src/json/json.cpp
  src/qbank/json_binding.cpp src/qbank/numbers.cpp src/qbank/practical.cpp
  src/qbank/practical_json.cpp src/qbank/practical_lab.cpp
  src/qbank/practical_normalise.cpp src/qbank/tables.cpp
  src/qbank/fuzz/practical_fuzz.cpp
)
# Rebuilt only when a source or header it is made from is newer than it.
if [ ! -x "$out/practical_fuzz" ] ||
  [ -n "$(find src/base src/json src/qbank -newer "$out/practical_fuzz" \( -name '*.cpp' -o -name '*.h' \) -print -quit)" ]; then
  "${cxx[@]}" "${sources[@]}" -o "$out/practical_fuzz" \
    $(pkg-config --libs re2 icu-uc fmt) -lpthread
fi

corpus="$(mktemp -d)"
trap 'rm -rf "$corpus"' EXIT
cp src/qbank/testdata/*.json "$corpus/"
"$out/practical_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/" "$corpus"

# The worksheet formula engine.
sheet_sources=(
  src/base/utf8.cpp src/base/decimal.cpp
  src/sheet/value.cpp src/sheet/formula.cpp src/sheet/sheet.cpp
  src/sheet/functions.cpp src/sheet/criteria.cpp
  src/sheet/fuzz/sheet_fuzz.cpp
)
if [ ! -x "$out/sheet_fuzz" ] ||
  [ -n "$(find src/base src/sheet -newer "$out/sheet_fuzz" \( -name '*.cpp' -o -name '*.h' \) -print -quit)" ]; then
  "${cxx[@]}" "${sheet_sources[@]}" -o "$out/sheet_fuzz" $(pkg-config --libs icu-uc) -lpthread
fi

sheet_corpus="$(mktemp -d)"
trap 'rm -rf "$corpus" "$sheet_corpus"' EXIT
printf '=1+2*3\n=A1&"x"\n=SUM(A1:B2)\n=IF(A1>1,B1,1/0)\n' >"$sheet_corpus/1"
printf '=COUNTIF(A1:D4,"a*~?")\napple\n=VLOOKUP(1,A1:B4,2,FALSE)\n=B1\n=A2\n' >"$sheet_corpus/2"
printf '=ROUND(MOD(-3,2)%%,-1)\n=RANK(1,A1:A4)\n=AVERAGEIF(A1:A4,">0",B1)\n' >"$sheet_corpus/3"
"$out/sheet_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/sheet-" "$sheet_corpus"
