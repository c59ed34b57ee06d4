#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it. Without a display
# (neither DISPLAY nor WAYLAND_DISPLAY set) the window opens on a virtual screen.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target velkora
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" build/release/velkora "$@"
fi
exec build/release/velkora "$@"
