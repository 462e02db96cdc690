#!/usr/bin/env bash
# Builds the libFuzzer targets (Clang, AddressSanitizer + UBSan) and runs
# each from its seed corpus in fuzz/corpus for a short time, all at once,
# with its own dictionary (fuzz/<target>.dict) where it has one.
# Any crash, sanitizer report or broken invariant fails the run; the input
# that caused it is kept as <build>/fuzz-findings/<target>-crash-*.
#   FUZZ_SECONDS    seconds per target (default 30)
#   FUZZ_BUILD_DIR  build tree (default build-fuzz)
#   FUZZ_TARGETS    space-separated subset (default: all)
# Usage: scripts/ci-fuzz.sh [build|run|sqlite]   (default: build, then run;
#   sqlite: only SQLite, ahead of the build)
set -euo pipefail
cd "$(dirname "$0")/.."
phase=${1:-all}
case $phase in
  all | build | run | sqlite) ;;
  *) echo "usage: $0 [build|run|sqlite]" >&2; exit 2 ;;
esac

seconds=${FUZZ_SECONDS:-30}
build=${FUZZ_BUILD_DIR:-build-fuzz}
all_targets="frame_reader json_reader dispatcher registration session_reader
  cloud_reply update_package extension_package plugin_reply bridge_commands browser_preferences registry"
targets=${FUZZ_TARGETS:-$all_targets}

# libstdc++ 12's <expected> needs Clang 16 or later.
find_clang() {
  local v
  for v in 19 18 17 16; do
    if command -v "clang++-$v" >/dev/null && [ -d "/usr/lib/llvm-$v/lib/clang" ] &&
       compgen -G "/usr/lib/llvm-$v/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
      echo "$v"; return 0
    fi
  done
  return 1
}
if [ "$phase" != run ]; then
  if ! version=$(find_clang); then
    echo "ci-fuzz: installing clang-19 and libclang-rt-19-dev"
    sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd=sudo
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends clang-19 libclang-rt-19-dev >/dev/null
    version=$(find_clang)
  fi

  # A finding's stack needs file and line only: full debug information of
  # the whole program would cost a good part of the build. -O1, the level
  # OSS-Fuzz builds its targets at: -O2 took longer to compile the
  # instrumented tree than its runs of 30 s a target gained from it.
  line_tables="-O1 -gline-tables-only -DNDEBUG"
  # The test settings: the extension ids of the test keys (the package target
  # unpacks packages of the managed extension), the update test key and the
  # run-time seams (the registry store file). Package management is on, as
  # the package import exists only then.
  if [ ! -f "$build/build.ninja" ]; then
    CC="clang-$version" CXX="clang++-$version" cmake -S . -B "$build" -G Ninja -C cmake/test-settings.cmake \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DSHOPDESK_BENCH=OFF -DSHOPDESK_FUZZ=ON \
      -DSHOPDESK_WERROR=ON -DZARN_PACKAGE_MANAGEMENT=ON \
      "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$line_tables" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$line_tables" >/dev/null
  fi
  # sqlite: SQLite's one file alone, the longest compile of the tree, which
  # scripts/test.sh starts long before the rest so that it is not the last.
  if [ "$phase" = sqlite ]; then
    cmake --build "$build" --target sqlite3
    exit 0
  fi
  # Only the programs that run: each links just the libraries it reads with.
  cmake --build "$build" --target $(printf 'fuzz-%s ' $targets)
fi
[ "$phase" != build ] || exit 0

findings="$build/fuzz-findings"
mkdir -p "$findings"
declare -A pids
for t in $targets; do
  work="$build/fuzz-work/$t"
  mkdir -p "$work"
  # New inputs go to the work folder; the seeds in the repository stay as they are.
  dict=fuzz/$t.dict
  [ -f "$dict" ] || dict=fuzz/json.dict
  # A reply reaches the nesting that once overran the stack only with room
  # for it: the cloud's replies get 64 KiB, the others 8 KiB.
  max_len=8192
  [ "$t" != cloud_reply ] || max_len=65536
  "$build/fuzz/fuzz-$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
    -dict="$dict" -artifact_prefix="$findings/$t-" -print_final_stats=1 \
    "$work" "fuzz/corpus/$t" >"$build/fuzz-$t.log" 2>&1 &
  pids[$t]=$!
done

failed=0
for t in $targets; do
  if wait "${pids[$t]}"; then
    echo "fuzz $t: no finding ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz-$t.log" | grep -o '[0-9]*$') runs)"
  else
    failed=1
    echo "fuzz $t: FINDING"
    tail -n 60 "$build/fuzz-$t.log"
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "ci-fuzz: findings kept in $findings"
  exit 1
fi
echo "ci-fuzz: $(wc -w <<<"$targets") targets, ${seconds}s each, no finding"
