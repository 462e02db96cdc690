#!/usr/bin/env bash
# Installs what the Windows cross build needs on a Debian machine: the
# mingw-w64 compilers with POSIX threads (std::thread, std::mutex), zlib and
# libgcrypt built for mingw (the Deflate of the diagnostics archive; Ed25519
# and BLAKE2b of the update signature), and Wine to run the test programs.
# Safe to run again; does nothing when all is present.
set -euo pipefail

packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev
  libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev wine64 wine)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
