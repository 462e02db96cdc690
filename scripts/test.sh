#!/usr/bin/env bash
# Sets up and builds (scripts/setup.sh), then runs every test:
#   1. the Linux suite: unit, black-box against the real programs, stress,
#      real Chromium; then the package tests in a build with package
#      management on;
#   2. the Windows build under Wine;
#   3. the whole suite under AddressSanitizer + UBSan, and the threaded
#      tests under ThreadSanitizer;
#   4. each fuzz target for a short time from its seed corpus.
# SHOPDESK_QUICK=1 runs step 1 only (a local edit-test loop).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}

# Each step says how long it took: CI has a time budget to keep.
step() {
  local title=$1 started=$SECONDS
  shift
  echo "== $title"
  "$@"
  echo "== $title: $((SECONDS - started)) s"
}

step "Set-up and build" scripts/setup.sh
step "Linux tests" ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 600 \
  --resource-spec-file "$PWD/tests/resources.json"
[ "${SHOPDESK_QUICK:-0}" = 1 ] && exit 0

# Package management (UAT builds) is off in the build above, whose tests
# check the refusals; a second configuration with it on builds only the
# package tests and what the real-Chromium package route runs.
package_management_tests() {
  local dir="$BUILD_DIR-package"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -C cmake/test-settings.cmake \
    -DZARN_PACKAGE_MANAGEMENT=ON >/dev/null
  cmake --build "$dir" --target package_tests package_command_tests shopdesk-test-bridge fake-cloud-server \
    zarn-temu-native-host
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" -L package
  ctest --test-dir "$dir" --output-on-failure -R '^browser\.package$'
}
step "Package management tests" package_management_tests

step "Windows build under Wine" scripts/windows-ci.sh
step "Sanitizers" scripts/ci-sanitizers.sh
step "Fuzzing" scripts/ci-fuzz.sh
