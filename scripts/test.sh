#!/usr/bin/env bash
# Sets up and builds (scripts/setup.sh), then runs every test: the Linux
# suite (unit, black-box, real Chromium), then the Windows build under Wine.
# SHOPDESK_SKIP_WINDOWS=1 leaves the Windows step out of a local run.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}

scripts/setup.sh
echo "== Linux tests"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 600

if [ "${SHOPDESK_SKIP_WINDOWS:-0}" != 1 ]; then
  echo "== Windows build under Wine"
  scripts/windows-ci.sh
fi
