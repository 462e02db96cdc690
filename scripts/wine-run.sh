#!/usr/bin/env bash
# Runs Windows programs under Wine for CTest:
#   wine-run.sh PREFIX PROGRAM.exe [ARGS...]   run one program
#   wine-run.sh PREFIX --marked PROGRAM.exe ... run a test program that
#                                              writes the start marker
#   wine-run.sh PREFIX --init                  only make sure the prefix exists
#   wine-run.sh PREFIX --persist               (re)start the prefix's lasting
#                                              wineserver and boot the prefix;
#                                              its reports go to
#                                              PREFIX.server.log
#   wine-run.sh PREFIX --stop                  end that server and every
#                                              program still on it
# The prefix is created on first use. Wine runs without a display and without
# its debug channels (SHOPDESK_WINEDEBUG sets them, e.g. err+all,warn+seh,
# to see why a program died). The program's output goes to files and is
# printed once it has ended: a Wine process a program starts may outlive it
# with the program's standard streams, and a pipe it held open would keep
# CTest waiting long after the test itself is done.
set -u

if [ $# -lt 2 ]; then
  echo "usage: $0 PREFIX [--marked] PROGRAM.exe [ARGS...] | $0 PREFIX --init | --persist | --stop" >&2
  exit 2
fi
prefix=$(realpath -m "$1")
shift

export WINEPREFIX=$prefix
export WINEDEBUG=${SHOPDESK_WINEDEBUG:--all}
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
# Every Wine process starts with address-space randomization off (setarch
# -R; what a process starts inherits it). Debian's Wine runs without its
# preloader, so the addresses Windows fixes for every process, such as the
# shared user data page at 0x7ffe0000, are reserved only once the Linux
# loader has placed the program. The kernel puts the C heap anywhere within
# 1 GB after the wine64 loader at 0x7d000000, and about one start in a
# thousand it covered that page: Wine then ended the process with status 1
# ("failed to map the shared user data", an error its channels off hide)
# before any of the program's code ran. Unrandomized, the heap starts where
# the loader ends, 47 MB below it.
no_aslr=(setarch "$(uname -m)" -R)
# A sandbox may refuse the personality change (a container's default
# seccomp profile does); the programs then start randomized, and the retry
# below stands in for a start that died this way.
if ! "${no_aslr[@]}" true 2>/dev/null; then
  echo "wine-run.sh: setarch -R is not permitted here; Wine starts with address-space randomization" >&2
  no_aslr=()
fi
run_wine() { "${no_aslr[@]}" "$wine" "$@"; }
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
# The server program itself, without Debian's wrapper, which adds -p0 (end
# as soon as no program runs) before any argument it is given.
server_binary=/usr/lib/wine/wineserver64
[ -x "$server_binary" ] || server_binary=$wineserver
# Longest wait for booting the prefix on a new server on a loaded machine:
# wineboot, the services it starts, and an update of the prefix after a Wine
# upgrade.
boot_timeout_seconds=300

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
    run_wine wineboot --init >/dev/null 2>&1 </dev/null &&
    run_wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders' \
      /v 'Local AppData' /t REG_EXPAND_SZ /d '%SHOPDESK_TEST_LOCAL_APPDATA%' /f >/dev/null 2>&1 </dev/null &&
    "$wineserver" -w >/dev/null 2>&1 </dev/null &&
    touch "$ready"
  fi
) 9>"$prefix.lock"
if [ ! -f "$ready" ]; then
  echo "wine-run.sh: could not create the Wine prefix $prefix" >&2
  exit 2
fi

# The lasting server's own reports go here: the standard error it starts
# with is the only place it tells why it ended a client (a protocol error on
# a client's socket ends that process with exit code 1, and no output of the
# process says so). A program that fails is shown the lines written while it
# ran.
server_log="$prefix.server.log"

# Ends the prefix's server, whichever it is, and waits until it is gone: its
# registry is then written out, and the next server starts on a free prefix.
stop_server() {
  "$wineserver" -k </dev/null >/dev/null 2>&1 9>&-
  "$wineserver" -w </dev/null >/dev/null 2>&1 9>&-
}

# One wineserver for a whole run, started and booted before the first test.
# A server Wine starts itself (Debian's wineserver wrapper passes -p0) shuts
# down the moment no program runs: it tells the prefix's services to exit
# and, when no program has come two seconds later, ends the processes still
# on it with exit code 1.
# Each gap between two programs then meant a new server and a new boot, and
# a program starting in the gap met a server in shutdown. A lasting server
# (-p) never shuts down during the run. Any server still up is ended first:
# a new server exits with status 2 and changes nothing while one runs, and
# right after a build's last Wine program one often is still going away.
start_lasting_server() {
  stop_server
  : >"$server_log"
  # In the foreground (-f) the server is the process started here for its
  # whole life, so this script knows it by its PID. A server is not found by
  # its working folder: it changes to the prefix while it reads or writes
  # the registry, a second or more on a loaded machine.
  setsid "$server_binary" -f -p </dev/null >/dev/null 2>>"$server_log" 9>&- &
  local pid=$! waited=0
  # `wineserver -k0` sends no signal; it answers 0 once a server holds the
  # prefix's lock. Only this one can: every other was ended above, under
  # the same lock of ours, and one started after it would find the lock held.
  until "$wineserver" -k0 </dev/null >/dev/null 2>&1 9>&-; do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      echo "wine-run.sh: the wineserver for $prefix ended at its start with status $?:" >&2
      sed 's/^/  /' "$server_log" >&2
      return 1
    fi
    if ((waited++ >= boot_timeout_seconds * 10)); then
      echo "wine-run.sh: the wineserver for $prefix took no lock in ${boot_timeout_seconds} s" >&2
      kill "$pid" 2>/dev/null
      return 1
    fi
    sleep 0.1
  done
  # The first program on a new server boots the prefix: wineboot updates it
  # if Wine changed, starts services.exe and the services it starts, and
  # only then lets the program run. A program of its own does that here,
  # with no test's streams or environment for the services to inherit.
  local log
  log=$(mktemp)
  if ! (unset SHOPDESK_TEST_LOCAL_APPDATA && timeout "$boot_timeout_seconds" "${no_aslr[@]}" "$wine" cmd.exe /c exit 0) \
      </dev/null >"$log" 2>&1 9>&-; then
    echo "wine-run.sh: booting the prefix $prefix failed:" >&2
    sed 's/\r$//' "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "wine-run.sh: the wineserver for $prefix ended while the prefix booted:" >&2
    sed 's/^/  /' "$server_log" >&2
    return 1
  fi
}

case $1 in
  --init) exit 0 ;;
  --persist)
    (flock 9 && start_lasting_server) 9>"$prefix.lock"
    exit
    ;;
  --stop)
    (flock 9 && stop_server) 9>"$prefix.lock"
    exit 0
    ;;
esac
export SHOPDESK_TEST_LOCAL_APPDATA="${SHOPDESK_TEST_LOCAL_APPDATA:-C:\\users\\${USER:-$(id -un)}\\AppData\\Local}"

# --marked PROGRAM.exe: the program writes the start marker first thing
# (tests/support/wine_start_marker.cpp). One that failed without writing it
# died inside Wine's start-up before any of its own code ran; only such a
# program is started once more, and the second start is printed.
marked=false
if [ "$1" = --marked ]; then
  marked=true
  shift
fi

out=$(mktemp) err=$(mktemp) marker=$(mktemp -u)
trap 'rm -f "$out" "$err" "$marker"' EXIT
# Wine maps the Unix root to drive Z:.
export SHOPDESK_WINE_START_MARKER="Z:${marker//\//\\}"
log_start=$(stat -c %s "$server_log" 2>/dev/null || echo 0)
for attempt in 1 2; do
  rm -f "$marker"
  run_wine "$@" >"$out" 2>"$err"
  status=$?
  [ "$status" -ne 0 ] && $marked && [ ! -e "$marker" ] && [ "$attempt" = 1 ] || break
  echo "wine-run.sh: $1 ended with status $status before any of its own code ran (no start marker); Wine's output:" >&2
  sed 's/\r$//' "$out" "$err" >&2
  echo "wine-run.sh: starting $1 once more" >&2
done
# The C runtime writes text-mode line ends; CTest expects plain line feeds.
sed 's/\r$//' "$out"
sed 's/\r$//' "$err" >&2
# Wine's own reports are off, and a program that dies loses its buffered
# output: the status is then all there is to go on. It is the low byte of
# the Windows exit code (0xC0000001, for one, shows as 1).
if [ "$status" -ne 0 ]; then
  echo "wine-run.sh: $1 ended with status $status" >&2
  if [ ! -s "$out" ]; then
    echo "wine-run.sh: it printed nothing; SHOPDESK_WINEDEBUG=err+all,warn+seh shows Wine's reports" >&2
  fi
  if [ -f "$server_log" ] && [ "$(stat -c %s "$server_log")" -gt "$log_start" ]; then
    echo "wine-run.sh: the wineserver reported while it ran:" >&2
    tail -c +"$((log_start + 1))" "$server_log" | sed 's/^/  /' >&2
  fi
fi
exit $status
