#!/usr/bin/env bash
# Installs the Debian packages that building and testing velkora desktop needs,
# only those that are missing. Runs as root, or through sudo elsewhere.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config clang libclang-rt-14-dev clang-16 libclang-rt-16-dev
  # libraries
  libsqlite3-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libre2-dev
  libzip-dev libfmt-dev libsecret-1-dev libicu-dev zlib1g-dev
  # the window and its web view
  libgtk-3-dev libwebkit2gtk-4.1-dev media-types
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  nginx-light curl dbus gnome-keyring libsecret-tools
  xvfb xauth xdotool ffmpeg zip unzip
)
# node and npm run the sheet engine's cross-check peer in tests; any node will do
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  echo "installing: ${missing[*]}"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The sheet cross-check peer's npm packages, exactly as its package-lock.json pins them.
peer="$(cd "$(dirname "$0")/.." && pwd)/tests/sheet_peer"
if [ ! -d "$peer/node_modules" ] || [ "$peer/package-lock.json" -nt "$peer/node_modules" ]; then
  (cd "$peer" && npm ci --no-audit --no-fund)
fi
