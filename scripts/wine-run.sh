#!/usr/bin/env bash
# Runs a Windows program under Wine for CTest:
#   wine-run.sh PREFIX PROGRAM.exe [ARGS...]   run one program
#   wine-run.sh PREFIX --init                  only make sure the prefix exists
#   wine-run.sh PREFIX --persist | --stop      start or end one wineserver for
#                                              a whole run of programs
# The prefix is created on first use. Wine runs without a display and without
# its debug channels. The program's output goes to files and is printed once
# it has ended: Wine's background processes (wineserver and its services)
# inherit the standard streams, and a pipe they hold open would keep CTest
# waiting long after the test itself is done.
set -u

if [ $# -lt 2 ]; then
  echo "usage: $0 PREFIX PROGRAM.exe [ARGS...] | $0 PREFIX --init" >&2
  exit 2
fi
prefix=$(realpath -m "$1")
shift

export WINEPREFIX=$prefix
export WINEDEBUG=-all
export WINEARCH=win64
# No Mono or Gecko installers, no menu entries, no desktop integration.
export WINEDLLOVERRIDES="mscoree=d;mshtml=d;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY

wine=""
for candidate in wine64 wine /usr/lib/wine/wine64; do
  if command -v "$candidate" >/dev/null 2>&1; then wine=$(command -v "$candidate"); break; fi
done
if [ -z "$wine" ]; then
  echo "wine-run.sh: Wine not found; run scripts/install-windows-toolchain.sh" >&2
  exit 2
fi
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)

# Tests start in parallel: one of them makes the prefix, the others wait.
# The prefix defines the known folder Local AppData as the variable
# SHOPDESK_TEST_LOCAL_APPDATA, expanded in each process: a test gives itself
# a private data folder by setting it, as the Linux tests do with HOME and
# XDG_DATA_HOME. Unset, it is the prefix's usual folder.
ready="$prefix/.shopdesk-ready"
mkdir -p "$(dirname "$prefix")"
(
  flock 9
  if [ ! -f "$ready" ]; then
    "$wine" wineboot --init >/dev/null 2>&1 </dev/null &&
    "$wine" reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders' \
      /v 'Local AppData' /t REG_EXPAND_SZ /d '%SHOPDESK_TEST_LOCAL_APPDATA%' /f >/dev/null 2>&1 </dev/null &&
    "$wineserver" -w >/dev/null 2>&1 </dev/null &&
    touch "$ready"
  fi
) 9>"$prefix.lock"
if [ ! -f "$ready" ]; then
  echo "wine-run.sh: could not create the Wine prefix $prefix" >&2
  exit 2
fi
case $1 in
  --init) exit 0 ;;
  # Without a lasting server each program starts its own, and one that starts
  # while the last program's server is shutting down can fail before any of
  # its own code runs.
  --persist) "$wineserver" -p </dev/null >/dev/null 2>&1; exit 0 ;;
  --stop) "$wineserver" -k </dev/null >/dev/null 2>&1; exit 0 ;;
esac
export SHOPDESK_TEST_LOCAL_APPDATA="${SHOPDESK_TEST_LOCAL_APPDATA:-C:\\users\\${USER:-$(id -un)}\\AppData\\Local}"

out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
"$wine" "$@" >"$out" 2>"$err"
status=$?
# The C runtime writes text-mode line ends; CTest and GoogleTest's test
# discovery expect plain line feeds.
sed 's/\r$//' "$out"
sed 's/\r$//' "$err" >&2
# Wine's own reports are off, and a program that dies loses its buffered
# output: the status is then all there is to go on.
[ "$status" -eq 0 ] || echo "wine-run.sh: $1 ended with status $status" >&2
exit $status
