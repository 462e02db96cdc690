#!/usr/bin/env bash
# Sets up (scripts/setup.sh: packages, npm inputs, the test build's
# configuration) and runs every test:
#   1. the Linux suite: unit, black-box against the real programs, stress,
#      real Chromium, and the release check of the release programs, which
#      scripts/build-release.sh builds without the test settings
#      (build-release/), and of those of their objects whose sources name the
#      test settings, which scripts/build-release-unoptimised.sh compiles once
#      more at -O0;
#   2. the Windows build under Wine;
#   3. the whole suite under AddressSanitizer + UBSan, in a build with
#      package management on, and the threaded tests under ThreadSanitizer;
#   4. each fuzz target for a short time from its seed corpus.
# The steps run side by side, each as soon as what it needs is built. The
# test runs mostly wait (on browsers, Wine, real time windows), the builds
# keep the processor busy, so the builds fill the time the tests leave:
#   - the test build and the release build start at once, at the normal
#     priority, and the AddressSanitizer build when the release build is
#     done, a little behind the test build (nice 4): the Linux suite waits
#     for the first two, and after it comes the ThreadSanitizer run, the
#     longest line of steps;
#   - the ThreadSanitizer build, then the Windows and fuzzing builds side by
#     side, at a low priority (nice 10), taking only what the rest leaves;
#   - every test run starts at the normal priority once its build is done.
#     At most two suites share the machine: the Linux suite, then the
#     ThreadSanitizer run, beside the AddressSanitizer run; the latter's
#     stress test, which runs alone in its suite (its hosts' answers have
#     real time windows), waits for the Linux suite's browsers to end, and
#     the ThreadSanitizer run for the stress test. The Windows tests and the
#     fuzzers, neither slowed by a sanitizer nor bound to time windows of
#     ours, run whenever they are built.
# Each step's whole output goes to test-logs/<step>.log (TEST_LOGS); the
# console says when each step starts and how long it took, in seconds of
# wall time and of processor time (user + system, its processes together),
# and at the end prints the whole log of every step that failed. A failed
# step fails the command; the steps that need it do not run and fail too.
# SHOPDESK_QUICK=1 runs step 1 only (a local edit-test loop).
#   TEST_JOBS   jobs of each test run and of the first builds (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
logs=${TEST_LOGS:-$PWD/test-logs}
jobs=${TEST_JOBS:-$(nproc)}
# Compile jobs of the low-priority builds: every core, as the last of them
# run on an otherwise idle machine (with half the cores they left it half
# idle for a quarter of an hour); their priority keeps them behind the other
# builds. A machine short of memory for three builds of this width sets
# TEST_JOBS lower.
low_jobs=$jobs
low_nice=10
# The AddressSanitizer build runs beside the test build, a little behind it:
# the line of steps after that one (Linux suite, ThreadSanitizer run) is the
# longer one.
asan_nice=4
quick=0
[ "${SHOPDESK_QUICK:-0}" != 1 ] || quick=1
rm -rf "$logs"
mkdir -p "$logs"

# "1m2.500s" (the format of `times`) in whole seconds.
whole_seconds() {
  local minutes=${1%%m*} rest=${1#*m}
  rest=${rest%s}
  echo $((10#$minutes * 60 + 10#${rest%.*}))
}

# step NAME TITLE COMMAND...: runs COMMAND with its output in NAME.log and
# says how long it took. NAME.ok or NAME.failed then marks how it ended.
step() {
  local name=$1 title=$2 started=$SECONDS rc=0 user system
  shift 2
  echo "== $title"
  (
    rc=0
    "$@" >"$logs/$name.log" 2>&1 </dev/null || rc=$?
    # Its second line: the processor time of the processes it waited for.
    times >"$logs/$name.times"
    exit "$rc"
  ) || rc=$?
  read -r user system < <(sed -n 2p "$logs/$name.times")
  local took="$((SECONDS - started)) s, processor $(($(whole_seconds "$user") + $(whole_seconds "$system"))) s"
  if [ "$rc" -eq 0 ]; then
    echo "== $title: $took"
    touch "$logs/$name.ok"
  else
    echo "== $title: FAILED (status $rc) after $took"
    echo "$title" >"$logs/$name.failed"
  fi
  return "$rc"
}

# await NAME: waits until step NAME has ended; fails if it failed.
await() {
  after "$1"
  [ -e "$logs/$1.ok" ]
}

# after NAME: waits until step NAME has ended, whether it passed or not.
after() {
  while [ ! -e "$logs/$1.ok" ] && [ ! -e "$logs/$1.failed" ]; do sleep 1; done
}

build_jobs() { CMAKE_BUILD_PARALLEL_LEVEL=$1 "${@:2}"; }
low() { CMAKE_BUILD_PARALLEL_LEVEL=$low_jobs nice -n "$low_nice" "$@"; }

# skip NAME TITLE WHY: marks step NAME as failed without running it.
skip() {
  echo "not run: $3" >"$logs/$1.log"
  echo "$2" >"$logs/$1.failed"
  echo "== $2: not run ($3)"
}

# The Linux suite, then the ThreadSanitizer run: the two never share the
# machine, nor does the ThreadSanitizer run share it with the
# AddressSanitizer stress test.
linux_suite() {
  if ! step build "Test build ($BUILD_DIR)" build_jobs "$jobs" cmake --build "$BUILD_DIR"; then
    skip linux "Linux tests" "the test build failed"
  elif ! await release; then
    skip linux "Linux tests" "the release build failed"
  else
    step linux "Linux tests" ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$jobs" --timeout 600 \
      --resource-spec-file "$PWD/tests/resources.json" || true
  fi
  [ "$quick" = 0 ] || return 0
  if ! await tsan-build; then
    skip tsan "ThreadSanitizer tests" "the ThreadSanitizer build failed"
    return
  fi
  after asan-stress
  step tsan "ThreadSanitizer tests" scripts/ci-sanitizers.sh thread:test || true
}

sanitizer_suites() {
  # Not before the release build is done: three builds of every core's jobs
  # at once would ask more memory of the machine than it may have.
  after release
  if ! step asan-build "AddressSanitizer + UBSan build" build_jobs "$jobs" nice -n "$asan_nice" \
    scripts/ci-sanitizers.sh address:build; then
    skip asan "AddressSanitizer + UBSan tests" "their build failed"
    skip asan-stress "AddressSanitizer + UBSan stress test" "its build failed"
    return
  fi
  step asan "AddressSanitizer + UBSan tests" scripts/ci-sanitizers.sh address:test-shared || true
  # The stress test runs alone within its suite: its hosts' answers have real
  # time windows. The Linux suite's browsers must have ended too.
  after linux
  step asan-stress "AddressSanitizer + UBSan stress test" scripts/ci-sanitizers.sh address:test-alone || true
}

# The low-priority builds, each one's tests started as soon as it is done.
# The Windows and fuzzing builds run side by side after the ThreadSanitizer
# build. The fuzzing tree's SQLite, one file that compiles for minutes on
# one core, starts at once beside the ThreadSanitizer build, at the normal
# priority: left to the fuzzing build, it was the last compile of the whole
# run, and at the low priority, one job among all the others', it was not
# done when the ThreadSanitizer build was.
other_builds() {
  step fuzz-sqlite "Fuzzing build: SQLite" build_jobs 1 scripts/ci-fuzz.sh sqlite &
  step tsan-build "ThreadSanitizer build" low scripts/ci-sanitizers.sh thread:build || true
  windows_line &
  fuzz_line &
  wait
}
windows_line() {
  if step win-build "Windows build" low scripts/windows-ci.sh build; then
    step wine "Windows tests under Wine" scripts/windows-ci.sh test || true
  else
    skip wine "Windows tests under Wine" "the Windows build failed"
  fi
}
fuzz_line() {
  after fuzz-sqlite
  if step fuzz-build "Fuzzing build" low scripts/ci-fuzz.sh build; then
    step fuzz "Fuzzing" scripts/ci-fuzz.sh run || true
  else
    skip fuzz "Fuzzing" "the fuzzing build failed"
  fi
}

# The release programs, then those of their objects whose sources name the
# test settings once more without optimisation: the release check reads both.
release_build() { scripts/build-release.sh && scripts/build-release-unoptimised.sh; }

started=$SECONDS
step setup "Set-up" scripts/setup.sh --no-build || { cat "$logs/setup.log"; exit 1; }
step release "Release build" build_jobs "$jobs" release_build &
linux_suite &
expected=(setup release build linux)
if [ "$quick" = 0 ]; then
  sanitizer_suites &
  other_builds &
  expected+=(asan-build asan asan-stress tsan-build tsan win-build wine fuzz-sqlite fuzz-build fuzz)
fi
wait
# Every step left a mark of how it ended, also one that could not run; a
# step without a mark would be a fault of this script, and fails it too.
failed=0
for name in "${expected[@]}"; do
  if [ -e "$logs/$name.failed" ]; then
    failed=1
    echo
    echo "== Output of the failed step \"$(cat "$logs/$name.failed")\" ($logs/$name.log):"
    cat "$logs/$name.log"
  elif [ ! -e "$logs/$name.ok" ]; then
    failed=1
    echo "== Step $name did not run"
  fi
done
echo "== Every step: $((SECONDS - started)) s"
exit "$failed"
