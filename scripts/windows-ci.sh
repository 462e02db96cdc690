#!/usr/bin/env bash
# The Windows target from scratch: toolchain and Wine, the cross build in
# build-win, and every Windows test program under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-windows-toolchain.sh
cmake --preset windows-cross -C cmake/test-settings.cmake
cmake --build --preset windows-cross
prefix="$root/build-win/wine-prefix"
scripts/wine-run.sh "$prefix" --persist
trap 'scripts/wine-run.sh "$prefix" --stop' EXIT
ctest --preset windows-cross
