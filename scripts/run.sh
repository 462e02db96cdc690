#!/usr/bin/env bash
# Sets up and builds (scripts/setup.sh), then starts the desktop program
# zarn-shopdesk. On a desktop session (DISPLAY or WAYLAND_DISPLAY set) it
# runs there with the given arguments. Without one it runs on a virtual X
# display with its own D-Bus session, saves a screenshot of the window once
# the page is drawn, quits and prints the screenshot's path.
#   SHOPDESK_SCREENSHOT  where to write it (default: <build>/screenshots/zarn-shopdesk.png)
#   scripts/demo.sh      the earlier live demonstration of the native host
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
[[ ${1:-} == --headless-inner ]] || scripts/setup.sh
program=$PWD/$BUILD_DIR/app/zarn-shopdesk

if [[ ${1:-} != --headless-inner ]]; then
  if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
    exec "$program" "$@"
  fi
  shot=${SHOPDESK_SCREENSHOT:-$PWD/$BUILD_DIR/screenshots/zarn-shopdesk.png}
  mkdir -p "$(dirname "$shot")"
  exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
    env SHOPDESK_SCREENSHOT="$shot" BUILD_DIR="$BUILD_DIR" "$0" --headless-inner
fi

# Inside the virtual display. The tray's test folder gives a clean quit.
tray_dir=$(mktemp -d)
trap 'rm -rf "$tray_dir"' EXIT
ZARN_TRAY_TEST_DIR=$tray_dir "$program" &
pid=$!
window=
for _ in $(seq 600); do
  window=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -n1 || true)
  [[ -n $window ]] && break
  kill -0 "$pid" 2>/dev/null || { wait "$pid"; exit $?; }
  sleep 0.1
done
[[ -n $window ]] || { echo "run: the window never appeared" >&2; kill "$pid"; exit 1; }
# Wait until the page has drawn: the view is no longer one colour.
for _ in $(seq 600); do
  import -window "$window" "$SHOPDESK_SCREENSHOT"
  deviation=$(convert "$SHOPDESK_SCREENSHOT" -colorspace Gray -format '%[fx:standard_deviation]' info:)
  awk -v d="$deviation" 'BEGIN { exit !(d > 0.001) }' && break
  sleep 0.2
done
echo quit >"$tray_dir/tray.in"
wait "$pid" || true
echo "run: screenshot written to $SHOPDESK_SCREENSHOT"
