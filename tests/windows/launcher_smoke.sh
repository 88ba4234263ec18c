#!/usr/bin/env bash
# launcher_smoke.sh WINDOWS_BUILD SHOT_DIR: runs the cross-built launcher (WINDOWS_BUILD/bin/
# quenmark.exe) under wine on a virtual display of its own, with openbox as the window manager,
# and checks what a user would see:
#   1. the window appears, titled "Quenmark <version>", with the home page drawn (a screenshot
#      of it is kept in SHOT_DIR/launcher-wine-home.png);
#   2. minimised, a second quenmark.exe exits 0 without a window and the first comes back as
#      the active window;
#   3. the close button (the window manager's close, as a user's click sends it) reaches the
#      logic as a close request: the window stays and shows the close dialog, since a stand-in
#      for the service's /health on 127.0.0.1:8090 says that the service runs
#      (SHOT_DIR/launcher-wine-close.png);
#   4. choosing "仅退出壳" in that dialog destroys the window and the program exits with 0.
# Exits 77 (skipped) when the Windows build, wine, Xvfb or a launcher port is not available;
# what wine does differently from Windows is printed as "wine: ..." lines.
set -euo pipefail

build=$1
shots=$2
here=$(cd "$(dirname "$0")" && pwd)
wine=$here/../support/wine.sh
health_py=$here/../launcher_home/health_server.py
exe=$build/bin/quenmark.exe

skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
[[ -f $exe ]] || skip "$exe is not built (cmake --preset windows && cmake --build --preset windows)"
[[ -x /usr/lib/wine/wine64 ]] || command -v wine64 >/dev/null || skip "wine64 is not installed"
for tool in Xvfb openbox xdotool xprop import python3; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps installs it)"
done
# The launcher's single-instance port and the service's port are fixed.
for port in 39284 8090; do
  if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then
    skip "port $port is taken (another launcher or the service runs)"
  fi
done

work=$(mktemp -d /tmp/launcher-wine.XXXXXX)
pids=()
cleanup() {
  "$wine" stop "$work/prefix" || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A display nobody uses: the first free number from 60 on.
display=
for n in $(seq 60 159); do
  if [[ ! -e /tmp/.X$n-lock && ! -e /tmp/.X11-unix/X$n ]]; then
    display=:$n
    break
  fi
done
[[ -n $display ]] || skip "no free X display number"
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=$display
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done 2>/dev/null || true
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)

echo 200 >"$work/health.mode"
python3 "$health_py" "$work/health.mode" 8090 >"$work/health.out" 2>&1 &
pids+=($!)

"$wine" prefix "$work/prefix"

# Waits up to $1 seconds for the command after it to succeed.
within() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}
window_id() { xdotool search --onlyvisible --name '^Quenmark' 2>/dev/null | head -1; }
has_window() { [[ -n $(window_id) ]]; }
no_window() { [[ -z $(xdotool search --name '^Quenmark' 2>/dev/null | head -1) ]]; }
# A process that ended but is not yet waited for is a zombie: not running.
running() { [[ -e /proc/$1 && $(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) != Z ]]; }
stopped() { ! running "$1"; }

"$wine" run "$work/prefix" "$exe" >"$work/first.log" 2>&1 &
first=$!
pids+=("$first")
within 90 has_window || { cat "$work/first.log"; fail "no window titled Quenmark within 90 s"; }
win=$(window_id)
title=$(xprop -id "$win" _NET_WM_NAME | sed 's/.*= "\(.*\)"/\1/')
echo "window $win: \"$title\""
[[ $title =~ ^Quenmark\ [0-9] ]] || fail "the title \"$title\" is not \"Quenmark <version>\""
# The home page checks the service's health at once; give it a moment to draw the outcome.
sleep 3
mkdir -p "$shots"
import -window root "$work/root.png"
import -window "$win" "$shots/launcher-wine-home.png"
geometry=$(xdotool getwindowgeometry "$win" | sed -n 's/.*Geometry: //p')
echo "window size: $geometry"
[[ $geometry == 960x680 ]] || echo "note: the window's X size is $geometry (960x680 expected at 96 DPI)"
# A drawn page has many colours; a window that never painted has one or two.
colours=$(convert "$shots/launcher-wine-home.png" -format %k info:)
echo "colours in the window: $colours"
((colours > 50)) || fail "the window shows no drawn page ($colours colours)"

# 2. A second start while the first is minimised.
xdotool windowminimize --sync "$win" || true
sleep 1
start=$SECONDS
status=0
timeout 60 "$wine" run "$work/prefix" "$exe" >"$work/second.log" 2>&1 || status=$?
echo "second start: exit $status after $((SECONDS - start)) s"
((status == 0)) || { cat "$work/second.log"; fail "the second start exited with $status"; }
active_is_first() { [[ $(xdotool getactivewindow 2>/dev/null) == "$win" ]]; }
within 10 active_is_first || fail "the first window did not come back as the active window"
[[ $(xdotool search --onlyvisible --name '^Quenmark' | wc -l) == 1 ]] ||
  fail "more than one launcher window is visible"
echo "the first window is active again"

# 3. The close button: openbox's close (Alt+F4 sends WM_DELETE_WINDOW, as the title bar's close
# button does). The logic asks what to do, so the window stays.
xdotool windowactivate --sync "$win" key --clearmodifiers alt+F4
sleep 2
running "$first" || fail "the program ended on the close button instead of asking the logic"
has_window || fail "the window went on the close button instead of asking the logic"
import -window "$win" "$shots/launcher-wine-close.png"
# The dialog's scrim darkens the page's corner.
corner_home=$(convert "$shots/launcher-wine-home.png" -crop 1x1+20+600 -format '%[fx:int(255*mean)]' info:)
corner_close=$(convert "$shots/launcher-wine-close.png" -crop 1x1+20+600 -format '%[fx:int(255*mean)]' info:)
echo "page corner brightness: $corner_home before, $corner_close with the dialog"
((corner_close < corner_home)) || fail "no close dialog over the page"

# 4. "仅退出壳": the middle of the dialog's three buttons, at the right of its bottom row (the
# dialog is 420 x 200 in the middle of the 960 x 680 view; its buttons are 40 high, 24 from
# its edges, 8 apart).
xdotool mousemove --window "$win" 460 396 click 1
within 20 stopped "$first" || fail "the program still runs after \"仅退出壳\""
status=0
wait "$first" || status=$?
echo "first launcher: exit $status"
((status == 0)) || { cat "$work/first.log"; fail "the launcher exited with $status"; }
within 5 no_window || fail "a launcher window is left"
echo "the window was destroyed and the program exited with 0"
