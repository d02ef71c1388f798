#!/usr/bin/env bash
# The app's idle cost, page by page, in both doors: each page of the frame is opened,
# left alone for 5 s, then the CPU time of the web engine's processes is read from
# /proc over SECONDS (default 60). Prints "door page web% other% web-MiB" per page:
# per cent of one core and the resident size at the end, in the window (under Xvfb)
# of the WebKit web process and the app's own process, in chromium (through
# `lumavesta serve`) of the renderer and the GPU process; each row ends with the
# floor measured the same way: in the window a bare web view (bare_webview.c) in
# the same X server, in chromium a blank page with one red square. A page at rest
# should sit at its floor: what its web% has above the floor's is the page's own work
# while nothing happens (other% is the app's own process, or chromium's GPU process).
# Run by hand under `flock /tmp/bench.lock`; never part of the tests.
# Usage: [PAGES="home chat"] bench/idle_cpu.sh PATH_TO_LUMAVESTA [SECONDS] [window|serve|both]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/own_network.sh"
. "$here/lib.sh"
pages=${PAGES:-"home generate chat templates history library brand nearby account"}

# GTK keeps an unmapped leader window under the same title, and focusing an
# unmapped window is X's BadMatch: only the one shown is taken.
focus_window() {
  local win
  win=$(xdotool search --sync --onlyvisible "$@" | awk 'NR == 1')
  xdotool windowfocus --sync "$win" mousemove 640 810
}

# The floor: a bare web view (bare_webview.c) in the same X server, measured the
# same way; prints "web% other% web-MiB".
floor_window() {
  local secs=$1 tools
  tools=$(mktemp -d)
  cc -O2 "$here/bare_webview.c" $(pkg-config --cflags --libs webkit2gtk-4.1) -o "$tools/bare_webview"
  "$tools/bare_webview" > /dev/null 2>&1 &
  local bare=$!
  focus_window --pid "$bare"
  local web
  web=$(web_of "$bare")
  sleep 5
  local w0 a0 w1 a1 rss
  w0=$(ticks "$web"); a0=$(ticks "$bare")
  sleep "$secs"
  w1=$(ticks "$web"); a1=$(ticks "$bare")
  rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$web/status")
  kill "$bare"
  wait "$bare" 2>/dev/null || true
  rm -rf "$tools"
  awk -v w=$((w1 - w0)) -v a=$((a1 - a0)) -v s="$secs" -v r="$rss" 'BEGIN { printf "%.1f %.1f %.0f", w / s, a / s, r / 1024 }'
}

window_door() {
  local work=$1 secs=$2
  local data
  window_home "$work"
  local floor
  floor=$(floor_window "$secs")
  local port app
  start_window
  trap 'kill $app 2>/dev/null || true' RETURN
  for _ in $(seq 1 240); do
    [ "$(eval_page "!!document.querySelector('main[data-page]')" || true)" = true ] && break
    sleep 0.5
  done
  focus_window --name '^Lumavesta$'
  local web
  web=$(pgrep -P "$app" -f WebKitWebProcess | awk 'NR == 1' || true)
  [ -n "$web" ] || { echo "window: no web process"; cat "$work/app.log"; exit 1; }
  # The frame's own button for a page, clicked once it is drawn (the frame is
  # held undrawn for a moment after it mounts): true when it was clicked.
  local go
  go="(id) => { const shown = (b) => !!b && b.offsetParent !== null;
    const button = id === 'home' ? [...document.querySelectorAll('.brand')].find(shown)
      : document.querySelector('[data-sidebar] [data-page=\"' + id + '\"]');
    if (!shown(button)) return false; button.click(); return true }"
  open_page() {
    local n
    for n in $(seq 1 60); do
      [ "$(eval_page "($go)('$1')" || true)" = true ] && break
      [ "$n" = 60 ] && return 1
      sleep 0.5
    done
    for n in $(seq 1 60); do
      [ "$(eval_page "document.querySelector('main')?.dataset.page" || true)" = "$1" ] && return 0
      sleep 0.5
    done
    return 1
  }
  for id in $pages; do
    open_page "$id" || { echo "window: $id did not open"; cat "$work/app.log" "$work/eval.log"; exit 1; }
    sleep 5
    local w0 a0 w1 a1
    w0=$(ticks "$web"); a0=$(ticks "$app")
    sleep "$secs"
    w1=$(ticks "$web"); a1=$(ticks "$app")
    local rss
    rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$web/status")
    awk -v id="$id" -v w=$((w1 - w0)) -v a=$((a1 - a0)) -v s="$secs" -v r="$rss" -v f="$floor" \
      'BEGIN { printf "window %s %.1f %.1f %.0f  floor %s\n", id, w / s, a / s, r / 1024, f }'
  done
}

if [ "${1:-}" = "--window-inside" ]; then
  bin=$2
  window_door "$3" "$4"
  exit 0
fi
bin=$(realpath "${1:?usage: idle_cpu.sh PATH_TO_LUMAVESTA [SECONDS] [window|serve|both]}")
secs=${2:-60}
doors=${3:-both}
if [ "$doors" != serve ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- "$0" --window-inside "$bin" "$work" "$secs"
fi
if [ "$doors" != window ]; then
  node "$here/idle_cpu_chromium.mjs" "$bin" "$secs" $pages | sed 's/^/serve /'
fi
