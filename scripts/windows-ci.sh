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
# The run starts and ends the prefix's lasting wineserver itself (the tests
# wine.server and wine.server-stop); a run cut short leaves it to this.
trap 'scripts/wine-run.sh "$root/build-win/wine-prefix" --stop' EXIT
status=0
ctest --preset windows-cross || status=$?
# CTest shows a passing test's output only in its log: print every second
# start of a program that died in Wine's start-up here, passed or not.
grep -hE 'wine-run.sh: .*(before any of its own code ran|once more)' build-win/Testing/Temporary/LastTest.log || true
exit "$status"
