#!/usr/bin/env bash
# The app in a real X session: a private Xvfb with trayer as the tray host,
# driven through xdotool as a user would. The tray host starts after the app,
# as a panel that comes up late does; the icon must still dock. Then the tray
# menu's "Open" shows the window and "Quit" ends the app within the shutdown
# limit. Skipped (status 77) when Xvfb, trayer or xdotool is missing.
#   tray_xvfb_test.sh VELMORA-BINARY
set -uo pipefail
bin=$1
for tool in Xvfb trayer xdotool xwininfo; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/deps installs it)"
    exit 77
  fi
done

work=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; wait "${pids[i]}" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- app output"; cat "$work/app.out" 2>/dev/null
  echo "--- windows"; xwininfo -root -tree 2>/dev/null | grep -v 'has no name' | head -40
  exit 1
}
# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
  local n=$1; shift
  for ((i = 0; i < n; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp 5>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
wait_for 100 test -s "$work/display" || { cat "$work/xvfb.log"; fail "Xvfb did not start"; }
export DISPLAY=":$(tr -d '[:space:]' <"$work/display")"
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/run XDG_STATE_HOME=$work/state
export VELMORA_PROBE_ADDR=127.0.0.1:9 QT_QPA_PLATFORM=xcb
# A sanitizer build: D-Bus's buffers live until the process ends.
export LSAN_OPTIONS="suppressions=$(dirname "$0")/testing/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
mkdir -p "$HOME" "$XDG_CONFIG_HOME/Velmora" "$XDG_STATE_HOME"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
# One demo drive that is not mounted at start, as a network volume: the app starts in the tray, and
# neither an account check nor the Finder setup has anything to ask.
cat >"$XDG_CONFIG_HOME/Velmora/config.json" <<'JSON'
{
  "integration": "nfs",
  "profiles": [{"label": "Team Files", "backend": "demo", "icon": "drive", "colour": "Blue",
                "read_only": false, "auto_mount": false}]
}
JSON

start_trayer() {
  trayer --edge top --align right --widthtype request --height 32 --SetDockType true --transparent false \
    >"$work/trayer.out" 2>&1 &
  pids+=($!)
  wait_for 100 xdotool search --class '^trayer$' || fail "trayer did not start"
}
start_app() {
  : >"$work/app.out"
  "$bin" tray -v >"$work/app.out" 2>&1 &
  app=$!
  pids+=($app)
}
# The icon docks as a child window of the tray host.
icon_window() {
  local w
  for w in $(xdotool search --class '^trayer$'); do
    xwininfo -tree -id "$w" 2>/dev/null | awk '/0x[0-9a-f]+ .*"velmora"/ {print $1; exit}'
  done | head -1
}
icon_docked() { [ -n "$(icon_window)" ]; }
wait_docked() {
  wait_for 300 icon_docked || fail "the tray icon did not dock"
  icon=$(icon_window)
}
open_menu() {
  xdotool mousemove --window "$icon" 8 8 click 3
  sleep 1
}
# Opens the menu and presses `keys`, again (up to three times, a busy machine
# may open the menu late) until the command after them succeeds.
choose() {
  local keys=$1; shift
  for attempt in 1 2 3; do
    open_menu
    xdotool key $keys
    wait_for 100 "$@" && return 0
    xdotool key Escape
  done
  return 1
}
# The settings window (960 by 680) is shown; a message box has the same title.
window_shown() {
  local w
  for w in $(xdotool search --onlyvisible --name '^Velmora$' 2>/dev/null); do
    xdotool getwindowgeometry "$w" | grep -q 'Geometry: 960x680' && return 0
  done
  return 1
}
# Quit: the last entry of the menu; the app must end within the shutdown limit.
quit_from_menu() {
  local start=$(date +%s)
  choose "Up Return" grep -q 'shutting down' "$work/app.out" || fail "Quit did not start the shutdown"
  for ((i = 0; i < 200; i++)); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$app" 2>/dev/null && fail "Quit did not end the app within 20 s"
  wait "$app"
  local status=$?
  [ "$status" -eq 0 ] || fail "the app ended with status $status"
  grep -q 'shutting down' "$work/app.out" || fail "no orderly shutdown in the log"
  echo "Quit ended the app in $(($(date +%s) - start)) s"
}

# 1. A tray host that starts after the app still takes its icon.
start_app
wait_for 300 grep -q 'no system tray yet' "$work/app.out" || fail "the app did not start without a tray"
wait_for 100 window_shown || fail "without a tray the window is not shown"
start_trayer
wait_docked
echo "late tray host: icon docked ($icon)"
quit_from_menu

# 2. With the tray host running the app starts in the tray; Open shows the window.
start_app
wait_docked
echo "icon docked ($icon)"
sleep 1
window_shown && fail "with a drive and a tray the window should start hidden"
choose "Down Return" window_shown || fail "Open did not show the window"
echo "Open showed the window"
quit_from_menu
echo "PASS"
