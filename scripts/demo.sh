#!/usr/bin/env bash
# Live demonstration: the desktop driver holds the desktop lock, a local task
# is created, and the fake extension has the real host claim and complete it,
# printing every frame. Everything lives in a temporary data folder.
#   SHOPDESK_BUILD_DIR  build tree to use (default: <repo>/build)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${SHOPDESK_BUILD_DIR:-$repo/build}

if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug
fi
cmake --build "$build" --target zarn-temu-native-host shopdesk-driver fake-extension-demo

host=$build/native-host/zarn-temu-native-host
driver=$build/tests/peers/shopdesk-driver
extension=$build/tests/peers/fake-extension-demo

scratch=$(mktemp -d)
driver_pid=
cleanup() {
  if [[ -n $driver_pid ]] && kill -0 "$driver_pid" 2>/dev/null; then kill "$driver_pid"; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

export HOME=$scratch/home XDG_DATA_HOME=$scratch/data XDG_CONFIG_HOME=$scratch/config
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
echo "data folder: $XDG_DATA_HOME/com.zarn.shopdesk"

# The driver holds the lock until its standard input (our coprocess pipe) closes.
coproc DESKTOP { exec "$driver" hold-lock; }
driver_pid=$DESKTOP_PID
read -r held <&"${DESKTOP[0]}"
echo "desktop driver: hold-lock -> $held"
[[ $held == '{"ok":true}' ]] || exit 1

echo "desktop driver: create-task A -> $("$driver" create-task A)"

status=0
"$extension" "$host" A || status=$?

echo "desktop driver: snapshot -> $("$driver" snapshot)"

desktop_in=${DESKTOP[1]}
exec {desktop_in}>&-
wait "$driver_pid" || true
driver_pid=
exit "$status"
