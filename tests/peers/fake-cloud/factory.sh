#!/usr/bin/env bash
# The factory of fake clouds for a Windows test run (fake_cloud.hpp):
#   factory.sh start PROGRAM STATE_DIR   start it; returns once its port is in STATE_DIR/port
#   factory.sh stop PROGRAM STATE_DIR    end the one started there
# It runs in a session of its own, its output in STATE_DIR/log, so that
# CTest waits on none of its streams.
set -u
[ $# -eq 3 ] || { echo "usage: $0 start|stop PROGRAM STATE_DIR" >&2; exit 2; }
action=$1 program=$2 state=$3
mkdir -p "$state"

# Ends the factory whose process id the state folder holds, if that process
# still is this program (an id from an earlier run may be another's now).
stop() {
  [ -f "$state/pid" ] || return 0
  local pid
  pid=$(cat "$state/pid")
  if [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$(realpath "$program")" ]; then
    kill "$pid"
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -f "$state/pid" "$state/port"
}

case $action in
  stop) stop ;;
  start)
    # One left by a run cut short.
    stop
    setsid "$program" --factory "$state/port" </dev/null >"$state/log" 2>&1 &
    pid=$!
    echo "$pid" >"$state/pid"
    for _ in $(seq 300); do
      [ -s "$state/port" ] && exit 0
      if ! kill -0 "$pid" 2>/dev/null; then
        echo "factory.sh: the factory ended at its start:" >&2
        cat "$state/log" >&2
        exit 1
      fi
      sleep 0.1
    done
    echo "factory.sh: the factory wrote no port in 30 s" >&2
    exit 1
    ;;
  *) echo "usage: $0 start|stop PROGRAM STATE_DIR" >&2; exit 2 ;;
esac
