#!/usr/bin/env bash
# Sets up and builds (scripts/setup.sh), then runs the program's main job.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
scripts/setup.sh
SHOPDESK_BUILD_DIR="$PWD/$BUILD_DIR" exec scripts/demo.sh
