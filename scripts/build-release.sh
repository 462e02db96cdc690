#!/usr/bin/env bash
# Configures and builds the release programs, zarn-shopdesk,
# zarn-temu-native-host and the installer zarn-shopdesk-install, in a tree
# of their own: the product's own settings
# (no test settings, so no test seams), optimised, no tests. The tree's
# programs.txt lists the programs' paths, one a line. Needs the packages and
# npm inputs that scripts/setup.sh installs.
# Usage: scripts/build-release.sh [TREE]   (default: build-release)
set -euo pipefail
cd "$(dirname "$0")/.."
tree=${1:-build-release}
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$tree" --target zarn-shopdesk zarn-temu-native-host zarn-shopdesk-install shopdesk-package-icons
