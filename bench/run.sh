#!/usr/bin/env bash
# Builds the benchmark optimised (-O2, as the set-up builds) and prints every figure with its target and
# the ratio of the two, all measured in one run (bench/RESULTS.md keeps the
# last figures and what they mean).
#   BENCH_BUILD_DIR  build tree (default: <repo>/build-bench)
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$repo/build-bench}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -C "$repo/cmake/test-settings.cmake" >/dev/null
fi
cmake --build "$build" --target shopdesk-bench >/dev/null
exec "$build/bench/shopdesk-bench"
