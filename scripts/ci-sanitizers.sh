#!/usr/bin/env bash
# The sanitizer runs of CI, each in a build tree of its own:
#   address  AddressSanitizer + UndefinedBehaviorSanitizer, the whole test
#            suite but the real-window and release checks (every program the
#            tests start is instrumented too), with package management on:
#            the plain build's run tests its refusals, this one the package
#            store, its commands and the real-Chromium package route
#   thread   ThreadSanitizer, the tests with threads of their own: the
#            host's (framing, delivery, official session), the layers below,
#            and the desktop program's: the shell, its runtime and the router
#            over HeadlessShell, the cloud commands, sign-in and device link,
#            the dispatch pass and worker, plug-in queries and the probe,
#            profiles, launch, the diagnostics export and the update
# Usage: scripts/ci-sanitizers.sh [RUN[:build|:test]]...   (RUN: address or
#   thread; default: both, each built and then tested; :build only builds,
#   :test only tests an already built tree, so that scripts/test.sh can run
#   a build beside other steps' tests; address:test-shared and
#   address:test-alone together are address:test, the stress test apart)
#   CMAKE_BUILD_PARALLEL_LEVEL        compile jobs (default: ninja's own)
#   ASAN_BUILD_DIR / TSAN_BUILD_DIR   build trees (build-asan / build-tsan)
#   TSAN_TEST_DIRS                    folders under tests/ for the thread run (such as app/cloud)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
# -O1: the speed sanitizers are meant to run at, and the level at which
# GCC's flow warnings stay clear of their instrumentation (the test
# programs' own code is built at -O0, see tests/CMakeLists.txt). The update
# package cap is the release default: instrumented programs are several
# times the size of plain ones, and a package of them (the installer tests
# install this build's programs) outgrows the test build's smaller cap.
configure() {
  local dir=$1 sanitizers=$2
  shift 2
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS=-O1 -DCMAKE_CXX_FLAGS=-O1 \
      -C cmake/test-settings.cmake "-DSHOPDESK_SANITIZE=$sanitizers" -DSHOPDESK_BENCH=OFF \
      -DZARN_UPDATE_PACKAGE_LIMIT=268435456 -DSHOPDESK_TEST_CODE_FLAGS=-O0 "$@" >/dev/null
  fi
}

# A report stops the program with a failing status and a stack; leaks count.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The thread run's suppressions name only third-party libraries we cannot
# instrument, each with its reason (scripts/tsan-suppressions.txt).
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan-suppressions.txt}

run_address() {
  local phase=$1 dir=${ASAN_BUILD_DIR:-build-asan}
  echo "== AddressSanitizer + UBSan: whole suite ($dir)"
  if [ "$phase" = all ] || [ "$phase" = build ]; then
    # Without tests/smoke, whose tests the run below leaves out.
    configure "$dir" "address;undefined" -DZARN_PACKAGE_MANAGEMENT=ON -DSHOPDESK_WINDOW_TESTS=OFF
    cmake --build "$dir"
  fi
  [ "$phase" != build ] || return 0
  # The real-window tests stay out (the tree does not even build them): they
  # are about the engine and the window system, whose own libraries are not
  # instrumented; the release check looks at the uninstrumented release
  # binary only; the page tests against a recording stub (page-only) run no
  # program of ours at all.
  local left_out='smoke|release|page-only' selected=()
  # The stress test runs alone (RUN_SERIAL) inside one ctest; test-shared and
  # test-alone let scripts/test.sh run it apart, once the other suites that
  # share the machine with this one have ended.
  case $phase in
    test-shared) left_out+='|stress' ;;
    test-alone) selected=(-L '^stress$') ;;
  esac
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900 -LE "^($left_out)\$" "${selected[@]}" \
    --resource-spec-file "$PWD/tests/resources.json"
}

# The folders whose tests drive the real host against real time windows (a
# port's life, a question's expiry); the others run the desktop program's
# code in the test process, over HeadlessShell and the fake cloud.
tsan_host_dirs=" platform desktop-core host-unit dispatch official app/queries "

run_thread() {
  local phase=$1 dir=${TSAN_BUILD_DIR:-build-tsan}
  # tests/bridge is left out: its one program is the test bridge for the page
  # in real Chromium; HeadlessShell itself is built and run by the folders
  # that use it. The real-window, page and real-Chromium folders start
  # programs ThreadSanitizer cannot see into (the browser, the window system).
  local wanted=${TSAN_TEST_DIRS:-"platform desktop-core host-unit dispatch official app/startup app/commands app/shell app/cloud app/automation app/dispatch app/queries app/profiles app/launch app/diagnostics app/update"}
  local dirs=() targets=() d
  for d in $wanted; do
    if [ -f "tests/$d/CMakeLists.txt" ]; then dirs+=("$d"); targets+=("tests/$d/all"); fi
    # Folders register cases of programs several folders share (those of
    # tests/CMakeLists.txt and tests/app), which none of them builds itself.
    case $d in
      app/queries) targets+=(blackbox_tests) ;;
      app/*) targets+=(app_tests app_command_tests) ;;
      *) targets+=(shopdesk_unit_tests blackbox_tests) ;;
    esac
  done
  echo "== ThreadSanitizer: tests/{${dirs[*]}} ($dir)"
  if [ "$phase" != test ]; then
    configure "$dir" "thread"
    # Only those folders' programs and what they start (the host, the driver).
    cmake --build "$dir" --target "${targets[@]}"
  fi
  [ "$phase" != build ] || return 0
  # Half the cores for the host's black-box tests: ThreadSanitizer slows
  # every process several times over, and a full machine would stretch them
  # past their windows. The desktop's folders wait only for states, so they
  # run on every core.
  local half=$(( jobs > 1 ? jobs / 2 : 1 )) test_jobs
  # Left out: the plug-in query's one real-time wait (30 s, the longest case
  # here). Its thread runs the same loop as the other query tests, only for
  # longer, and slowed down it can outlast the host's 15 s port life too.
  local skipped='^PluginQueryHostTest\.AnUnansweredQueryTimesOutAfterThirtySecondsAndIsDeleted$'
  for d in "${dirs[@]}"; do
    test_jobs=$jobs
    [[ $tsan_host_dirs == *" $d "* ]] && test_jobs=$half
    ctest --test-dir "$dir/tests/$d" --output-on-failure -j "$test_jobs" --timeout 900 -E "$skipped"
  done
}

runs=("$@")
[ ${#runs[@]} -gt 0 ] || runs=(address thread)
for run in "${runs[@]}"; do
  phase=all
  [[ $run != *:* ]] || phase=${run#*:}
  case ${run%%:*}:$phase in
    address:all | address:build | address:test | address:test-shared | address:test-alone) run_address "$phase" ;;
    thread:all | thread:build | thread:test) run_thread "$phase" ;;
    *) echo "usage: $0 [address|thread][:build|:test]... (also address:test-shared, address:test-alone)" >&2; exit 2 ;;
  esac
done
