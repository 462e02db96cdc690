#!/usr/bin/env bash
# Sets up and builds (scripts/setup.sh), then starts the desktop program
# zarn-shopdesk. On a desktop session (DISPLAY or WAYLAND_DISPLAY set) it
# runs there with the given arguments. Without one it runs on a virtual X
# display with its own D-Bus session and a data folder of its own: it waits
# until the page has drawn its first view (the sign-in screen of a new user),
# saves a screenshot of the window, quits through the tray menu's "退出" and
# prints the screenshot's path. It fails, writing no picture, when the page
# never gets that far.
#   SHOPDESK_SCREENSHOT  where to write it (default: <build>/screenshots/zarn-shopdesk.png)
#   scripts/demo.sh      the earlier live demonstration of the native host
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
[[ ${1:-} == --headless-inner ]] || scripts/setup.sh
program=$(grep '/zarn-shopdesk$' "$BUILD_DIR/programs.txt")

if [[ ${1:-} != --headless-inner ]]; then
  if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
    exec "$program" "$@"
  fi
  shot=${SHOPDESK_SCREENSHOT:-$PWD/$BUILD_DIR/screenshots/zarn-shopdesk.png}
  mkdir -p "$(dirname "$shot")"
  exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
    env SHOPDESK_SCREENSHOT="$shot" BUILD_DIR="$BUILD_DIR" "$0" --headless-inner
fi

# Inside the virtual display. A failed run leaves no picture, not even an
# older one.
rm -f "$SHOPDESK_SCREENSHOT"
# Generous: on a loaded machine the web engine alone can take a minute to
# start.
readonly first_view_seconds=180
readonly quit_seconds=60
# After its session read the page asks two more questions, then renders,
# and the engine paints some time later (on a loaded machine, seconds).
readonly paint_interval=0.5
readonly paint_captures=120

# A data folder of its own: the run shows what a new user sees and leaves
# nothing in the user's own folders.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -m 700 "$root/runtime"
export HOME=$root/home XDG_DATA_HOME=$root/data XDG_CONFIG_HOME=$root/config XDG_CACHE_HOME=$root/cache \
  XDG_STATE_HOME=$root/state XDG_RUNTIME_DIR=$root/runtime
mkdir -p "$HOME"
task_log() { cat "$XDG_DATA_HOME"/com.zarn.shopdesk/logs/task-diagnostics-*.log 2>/dev/null || true; }

"$program" &
pid=$!
fail() {
  echo "run: $*" >&2
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  exit 1
}
# Polls a test (a shell function) until it holds, the program ends or the
# time is up.
await() {
  local seconds=$1 what=$2 deadline=$((SECONDS + $1))
  shift 2
  until "$@"; do
    kill -0 "$pid" 2>/dev/null || fail "the program ended before $what"
    ((SECONDS < deadline)) || fail "no $what within $seconds s"
    sleep 0.2
  done
}

window=
capture=$root/window.png
# Captures the window; prints the picture's pixel hash, or nothing while
# the window is missing or one colour (not drawn yet).
snap() {
  local deviation
  [[ -n $window ]] || window=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -n1 || true)
  [[ -n $window ]] && import -window "$window" "$capture" 2>/dev/null || return 0
  deviation=$(convert "$capture" -colorspace Gray -format '%[fx:standard_deviation]' info:)
  awk -v d="$deviation" 'BEGIN { exit !(d > 0.001) }' || return 0
  identify -format '%#' "$capture"
}

# The page's first call after boot is its session read; with the answer it
# leaves "正在加载客户端…" for its first real view. What the window showed
# before the program logged that read is not that view: it is kept out.
declare -A before_first_view
first_view() {
  local shown
  shown=$(snap)
  task_log | grep -q 'event=desktop_webview_session_read' && return 0
  [[ -n $shown ]] && before_first_view[$shown]=1
  return 1
}
await "$first_view_seconds" "first view of the page (its session read)" first_view
# Then the picture: a drawn window, other than any before that read, and
# the same in two captures in a row.
previous= current=
for _ in $(seq "$paint_captures"); do
  sleep "$paint_interval"
  current=$(snap)
  [[ -n $current && -z ${before_first_view[$current]:-} ]] || { previous=; continue; }
  [[ $current == "$previous" ]] && break
  previous=$current
done
[[ -n $current && $current == "$previous" ]] ||
  fail "the page's first view was not drawn within $paint_captures captures of its session read"
cp "$capture" "$SHOPDESK_SCREENSHOT"

# Quit as a user would: the tray's "退出", clicked through the menu the tray
# icon exports on the session bus (com.canonical.dbusmenu), which a panel
# would show. The icon needs no panel to export it.
bus_names() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.ListNames | grep -oE "':[0-9.]+'" | tr -d "'"
}
menu_name= menu_path=
find_tray_menu() {
  local name owner path
  for name in $(bus_names); do
    owner=$(gdbus call --session --timeout 2 --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.GetConnectionUnixProcessID "$name" 2>/dev/null |
      sed -n 's/.*uint32 \([0-9]*\).*/\1/p' || true)
    [[ $owner == "$pid" ]] || continue
    # Not every connection of the program answers; each gets a few seconds.
    path=$(timeout 5 gdbus introspect --session --dest "$name" --object-path / --recurse 2>/dev/null |
      awk '$1 == "node" { node = $2 } $1 == "interface" && $2 == "com.canonical.dbusmenu" { print node; exit }' || true)
    if [[ -n $path ]]; then
      menu_name=$name menu_path=$path
      return 0
    fi
  done
  return 1
}
await "$quit_seconds" "tray menu on the session bus" find_tray_menu
layout=$(gdbus call --session --timeout 5 --dest "$menu_name" --object-path "$menu_path" \
  --method com.canonical.dbusmenu.GetLayout -- 0 -1 '["label"]') || fail "cannot read the tray menu"
quit_id=$(grep -oE "\(([0-9]+), \{'label': <'退出'>" <<<"$layout" | grep -oE '[0-9]+' | head -n1 || true)
[[ -n $quit_id ]] || fail "the tray menu has no 退出: $layout"
gdbus call --session --timeout 5 --dest "$menu_name" --object-path "$menu_path" \
  --method com.canonical.dbusmenu.Event -- "$quit_id" clicked '<0>' 0 >/dev/null || fail "cannot click 退出"

# The engine's processes may outlive the program for a moment; the data
# folder goes once they have ended too. They are the program's children and
# theirs: a sandboxed web process runs under bubblewrap, a level further down,
# and still writes its shader cache into the data folder while it ends.
descendants() {
  local child
  for child in $(pgrep -P "$1" || true); do
    echo "$child"
    descendants "$child"
  done
}
engine=$(descendants "$pid")
deadline=$((SECONDS + quit_seconds))
while kill -0 "$pid" 2>/dev/null; do
  ((SECONDS < deadline)) || fail "the program did not end within $quit_seconds s of 退出"
  sleep 0.2
done
status=0
wait "$pid" || status=$?
for child in $engine; do
  while kill -0 "$child" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.2; done
done
task_log | grep -q "event=desktop_exit_requested pid=$pid reason=tray_menu" ||
  { echo "run: the program ended without its tray exit (status $status)" >&2; exit 1; }
((status == 0)) || { echo "run: the program ended with status $status" >&2; exit 1; }
echo "run: screenshot written to $SHOPDESK_SCREENSHOT"
