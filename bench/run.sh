#!/usr/bin/env bash
# Builds the benchmarks optimised (-O2, as the set-up builds) and prints every figure with its target and
# the ratio of the two, all measured in one run (bench/RESULTS.md keeps the
# last figures and what they mean).
#   BENCH_BUILD_DIR  build tree (default: <repo>/build-bench)
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$repo/build-bench}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -C "$repo/cmake/test-settings.cmake" >/dev/null
fi
cmake --build "$build" --target shopdesk-bench shopdesk-dispatch-bench shopdesk-desktop-bench >/dev/null
"$build/bench/shopdesk-bench"
"$build/bench/shopdesk-dispatch-bench"
# The desktop program needs a display: a virtual one with its own D-Bus session.
"$repo/tests/smoke/under-display.sh" "$build/bench/shopdesk-desktop-bench"
