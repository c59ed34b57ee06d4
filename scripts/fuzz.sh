#!/usr/bin/env bash
# Builds the libFuzzer target of the practical reader with clang
# (-fsanitize=fuzzer,address) and runs it for a bounded time, seeded with the
# package's JSON fixtures. Usage: scripts/fuzz.sh [seconds, default 30]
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
