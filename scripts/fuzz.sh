#!/usr/bin/env bash
# Builds the libFuzzer targets of the practical reader and of its normaliser
# with clang (-fsanitize=fuzzer,address) and runs each for a bounded time,
# seeded with the practical's JSON fixtures; then the worksheet formula
# engine's target, seeded with a few sheets of formulas.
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
  -I"$PWD/src" $(pkg-config --cflags re2 icu-uc fmt))

# A package's sources are every .cpp of its folder but its tests.
sources() { find "src/$1" -maxdepth 1 -name '*.cpp' ! -name '*_test.cpp' | sort; }
mapfile -t labs < <(sources labs)
practical=(
  src/base/error.cpp src/base/format.cpp src/base/utf8.cpp src/base/decimal.cpp
  src/json/json.cpp src/json/raw.cpp
  $(sources practical)
)

# The targets are written as a small ninja file: every source is compiled
# once into an object that the targets share, all side by side, and only what
# changed (headers included, through depfiles) is built again.
mapfile -t sheet < <(sources sheet)
answer=("${practical[@]}" "${labs[@]}" "${sheet[@]}" src/qbank/answer.cpp src/qbank/marking.cpp
  src/qbank/chart.cpp src/qbank/sheet_step.cpp src/qbank/sql.cpp src/qbank/compact_json.cpp
  src/qbank/practical_cell.cpp src/qbank/fuzz/answer_fuzz.cpp)
declare -A targets=(
  [practical_fuzz]="${practical[*]} src/practical/fuzz/practical_fuzz.cpp"
  [normalise_fuzz]="${practical[*]} ${labs[*]} src/qbank/practical_normalise.cpp src/qbank/fuzz/normalise_fuzz.cpp"
  [answer_fuzz]="${answer[*]}"
  [sheet_fuzz]="src/base/utf8.cpp src/base/decimal.cpp ${sheet[*]} src/sheet/fuzz/sheet_fuzz.cpp"
)
obj() { printf 'obj/%s.o' "${1%.cpp}"; }
{
  printf 'cxx = %s\n' "${cxx[*]}"
  printf 'libs = %s\n' "$(pkg-config --libs re2 icu-uc fmt) -lpthread"
  printf 'rule cc\n  command = $cxx -MMD -MF $out.d -c $in -o $out\n  depfile = $out.d\n  deps = gcc\n'
  printf 'rule link\n  command = $cxx $in -o $out $libs\n'
  declare -A seen=()
  for name in "${!targets[@]}"; do
    for src in ${targets[$name]}; do
      if [ -z "${seen[$src]:-}" ]; then
        seen[$src]=1
        printf 'build %s: cc %s\n' "$(obj "$src")" "$PWD/$src"
      fi
    done
    objs=()
    for src in ${targets[$name]}; do objs+=("$(obj "$src")"); done
    printf 'build %s: link %s\n' "$name" "${objs[*]}"
  done
} >"$out/build.ninja"
ninja -C "$out" --quiet

corpus="$(mktemp -d)"
trap 'rm -rf "$corpus"' EXIT
for name in practical_fuzz normalise_fuzz answer_fuzz; do
  rm -rf "$corpus/$name"
  mkdir "$corpus/$name"
  cp src/practical/testdata/*.json "$corpus/$name/"
  if [ "$name" = answer_fuzz ]; then cp src/qbank/testdata/answer_*.json "$corpus/$name/"; fi
  "$out/$name" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/$name-" "$corpus/$name"
done

# The worksheet: cells cut at line feeds, formulas among them.
mkdir "$corpus/sheet_fuzz"
printf '=1+2*3\n=A1&"x"\n=SUM(A1:B2)\n=IF(A1>1,B1,1/0)\n' >"$corpus/sheet_fuzz/1"
printf '=COUNTIF(A1:D4,"a*~?")\napple\n=VLOOKUP(1,A1:B4,2,FALSE)\n=B1\n=A2\n' >"$corpus/sheet_fuzz/2"
printf '=ROUND(MOD(-3,2)%%,-1)\n=RANK(1,A1:A4)\n=AVERAGEIF(A1:A4,">0",B1)\n' >"$corpus/sheet_fuzz/3"
"$out/sheet_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/sheet_fuzz-" "$corpus/sheet_fuzz"
