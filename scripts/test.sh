#!/usr/bin/env bash
# Sets up and builds (scripts/setup.sh) and builds the release programs
# without the test settings (scripts/build-release.sh, build-release/),
# then runs every test:
#   1. the Linux suite: unit, black-box against the real programs, stress,
#      real Chromium, and the release check of the release programs;
#   2. the Windows build under Wine;
#   3. the whole suite under AddressSanitizer + UBSan, in a build with
#      package management on, and the threaded tests under ThreadSanitizer;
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
step "Release build" scripts/build-release.sh
step "Linux tests" ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 600 \
  --resource-spec-file "$PWD/tests/resources.json"
[ "${SHOPDESK_QUICK:-0}" = 1 ] && exit 0

step "Windows build under Wine" scripts/windows-ci.sh
step "Sanitizers" scripts/ci-sanitizers.sh
step "Fuzzing" scripts/ci-fuzz.sh
