#!/usr/bin/env bash
# The Windows target from scratch: toolchain and Wine, the cross build in
# build-win, and every Windows test program under Wine.
# Usage: scripts/windows-ci.sh [build|test]   (default: build, then test)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
phase=${1:-all}
case $phase in
  all | build | test) ;;
  *) echo "usage: $0 [build|test]" >&2; exit 2 ;;
esac
if [ "$phase" != test ]; then
  bash scripts/install-windows-toolchain.sh
  cmake --preset windows-cross -C cmake/test-settings.cmake
  cmake --build --preset windows-cross
fi
[ "$phase" != build ] || exit 0
prefix="$root/build-win/wine-prefix"
scripts/wine-run.sh "$prefix" --persist
trap 'scripts/wine-run.sh "$prefix" --stop' EXIT
ctest --preset windows-cross
