#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
if [ ! -x build/release/velkora ]; then
  echo "velkora desktop: the window is not built yet; only the libraries and their tests exist so far."
  exit 0
fi
exec build/release/velkora "$@"
