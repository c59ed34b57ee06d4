#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset asan >/dev/null
cmake --build --preset asan
# A short bounded fuzzing run of each fuzz target; the test suite's own
# summary comes last.
bash scripts/fuzz.sh 15
bash scripts/with-services.sh ctest --preset asan -j "$(nproc)"
