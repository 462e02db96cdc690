#!/usr/bin/env bash
# Everything a fresh Debian 12 machine needs to build and test ShopDesk:
# Debian packages (installed only when missing), the npm inputs, then a
# configured and built tree in ./build (override with BUILD_DIR).
# Usage: scripts/setup.sh [--no-build | --deps-only]   (--no-build: configure
# only; scripts/test.sh builds the tree as a step of its own; --deps-only:
# packages and npm inputs only, as scripts/package.sh needs them)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates mold
  nlohmann-json3-dev libfmt-dev libssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  sqlite3 nodejs npm chromium xvfb xauth
  clang-19 libclang-rt-19-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libasio-dev libcpp-httplib-dev libcurl4-openssl-dev libzip-dev libbrotli-dev
  xdotool imagemagick dbus dbus-x11 x11-utils libglib2.0-bin procps minisign fonts-noto-cjk
  librsvg2-bin desktop-file-utils
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# A machine that already has a newer Node.js and npm keeps them.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
read -r -a missing <<<"${missing[*]}"
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd=sudo
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm inputs from committed lock files; no install scripts run.
npm_ci() {
  local dir=$1
  if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules" ]; then
    npm ci --ignore-scripts --no-audit --no-fund --prefix "$dir" >/dev/null
    touch "$dir/node_modules"
  fi
}
npm_ci deps
npm_ci tests/browser
npm_ci ui
npm_ci tests/ui-e2e
[ "${1:-}" != --deps-only ] || exit 0

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -C cmake/test-settings.cmake >/dev/null
[ "${1:-}" = --no-build ] || cmake --build "$BUILD_DIR"
