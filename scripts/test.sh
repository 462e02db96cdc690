#!/usr/bin/env bash
# Sets up (scripts/setup.sh: packages, npm inputs, the test build's
# configuration) and runs every test:
#   1. the Linux suite: unit, black-box against the real programs, stress,
#      real Chromium, and the release check of the release programs, which
#      scripts/build-release.sh builds without the test settings
#      (build-release/);
#   2. the Windows build under Wine;
#   3. the whole suite under AddressSanitizer + UBSan, in a build with
#      package management on, and the threaded tests under ThreadSanitizer;
#   4. each fuzz target for a short time from its seed corpus.
# The steps run side by side, each as soon as what it needs is built. The
# test runs mostly wait (on browsers, Wine, real time windows), the builds
# keep the processor busy, so the builds fill the time the tests leave:
#   - the test build, the release build and the AddressSanitizer build start
#     at once, at the normal priority: the two longest test runs wait on them;
#   - the ThreadSanitizer, Windows and fuzzing builds follow one another at a
#     low priority (nice), taking only what the rest leaves over;
#   - every test run starts at the normal priority once its build is done;
#     the ThreadSanitizer run waits for the AddressSanitizer run to end as
#     well, so that the two slowed-down suites and their time windows never
#     share the machine, and the AddressSanitizer stress test, which runs
#     alone in its suite, waits for the Linux suite as well.
# Each step's whole output goes to test-logs/<step>.log (TEST_LOGS); the
# console says when each step starts and how long it took, in seconds of
# wall time and of processor time (user + system, its processes together),
# and at the end prints the whole log of every step that failed. A failed
# step fails the command; the steps that need it do not run.
# SHOPDESK_QUICK=1 runs step 1 only (a local edit-test loop).
#   TEST_JOBS   jobs of each test run and of the first builds (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
logs=${TEST_LOGS:-$PWD/test-logs}
jobs=${TEST_JOBS:-$(nproc)}
# Compile jobs of the low-priority builds: enough to take up idle cores, few
# enough that all builds at once stay well inside the machine's memory.
low_jobs=$(( jobs > 1 ? jobs / 2 : 1 ))
low_nice=10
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
  while [ ! -e "$logs/$1.ok" ] && [ ! -e "$logs/$1.failed" ]; do sleep 1; done
  [ -e "$logs/$1.ok" ]
}

# after NAME CHAIN: waits until step NAME has ended, however, or its chain
# has ended without running it.
after() {
  while [ ! -e "$logs/$1.ok" ] && [ ! -e "$logs/$1.failed" ] && [ ! -e "$logs/$2.done" ]; do sleep 1; done
}

# chain FUNCTION: runs one line of steps, and marks when it is over.
chain() {
  "$1" || true
  touch "$logs/$1.done"
}

build_jobs() { CMAKE_BUILD_PARALLEL_LEVEL=$1 "${@:2}"; }
low() { CMAKE_BUILD_PARALLEL_LEVEL=$low_jobs nice -n "$low_nice" "$@"; }

linux_suite() {
  step build "Test build ($BUILD_DIR)" build_jobs "$jobs" cmake --build "$BUILD_DIR" || return 1
  await release || return 1
  step linux "Linux tests" ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$jobs" --timeout 600 \
    --resource-spec-file "$PWD/tests/resources.json"
}

sanitizer_suites() {
  if step asan-build "AddressSanitizer + UBSan build" build_jobs "$jobs" scripts/ci-sanitizers.sh address:build; then
    step asan "AddressSanitizer + UBSan tests" scripts/ci-sanitizers.sh address:test-shared || true
    # The stress test runs alone within its suite: its hosts' answers have
    # real time windows. The Linux suite's browsers must have ended too.
    after linux linux_suite
    step asan-stress "AddressSanitizer + UBSan stress test" scripts/ci-sanitizers.sh address:test-alone || true
  fi
  if await tsan-build; then
    step tsan "ThreadSanitizer tests" scripts/ci-sanitizers.sh thread:test
  fi
}

# The low-priority builds, each one's tests started as soon as it is done.
other_builds() {
  local rc=0 wine=
  step tsan-build "ThreadSanitizer build" low scripts/ci-sanitizers.sh thread:build || rc=1
  if step win-build "Windows build" low scripts/windows-ci.sh build; then
    step wine "Windows tests under Wine" scripts/windows-ci.sh test &
    wine=$!
  else
    rc=1
  fi
  if step fuzz-build "Fuzzing build" low scripts/ci-fuzz.sh build; then
    step fuzz "Fuzzing" scripts/ci-fuzz.sh run || rc=1
  else
    rc=1
  fi
  [ -z "$wine" ] || wait "$wine" || rc=1
  return "$rc"
}

started=$SECONDS
step setup "Set-up" scripts/setup.sh --no-build || { cat "$logs/setup.log"; exit 1; }
step release "Release build" build_jobs "$jobs" scripts/build-release.sh &
chain linux_suite &
expected=(setup release build linux)
if [ "${SHOPDESK_QUICK:-0}" != 1 ]; then
  chain sanitizer_suites &
  chain other_builds &
  expected+=(asan-build asan asan-stress tsan-build tsan win-build wine fuzz-build fuzz)
fi
wait
# Every step left a mark of how it ended; one that never ran (what it needed
# failed) fails the command as well, after the failed steps' logs.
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
