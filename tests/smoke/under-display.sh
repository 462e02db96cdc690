#!/usr/bin/env bash
# Runs a command on its own virtual X display (xvfb-run: local sockets only,
# no TCP) with its own D-Bus session, both ended with it. When allowed, it
# also runs in a private network namespace with only its loopback device up:
# the program's single-instance names are abstract sockets, so this keeps
# the suite apart from a desktop client the user is running and from other
# suites, while test servers on 127.0.0.1 still work.
set -euo pipefail
inner=(xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$@")
if unshare --net true 2>/dev/null; then
  exec unshare --net -- sh -c 'ip link set lo up 2>/dev/null || true; exec "$@"' sh "${inner[@]}"
fi
exec "${inner[@]}"
