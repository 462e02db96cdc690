#!/usr/bin/env bash
# Runs a command on its own virtual X display (xvfb-run: local sockets only,
# no TCP) with its own D-Bus session, both ended with it. When allowed, it
# also runs in a private network
# namespace: the program's single-instance names are abstract sockets, so
# this keeps the suite apart from a desktop client the user is running (and
# from other suites), and leaves only a loopback device that is down.
set -euo pipefail
inner=(xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$@")
if unshare --net true 2>/dev/null; then
  exec unshare --net -- "${inner[@]}"
fi
exec "${inner[@]}"
