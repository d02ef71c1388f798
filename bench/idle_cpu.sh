#!/usr/bin/env bash
# The app's idle cost, page by page, in both doors: each page of the frame is opened,
# left alone for 5 s, then the CPU time of the web engine's processes is read from
# /proc over SECONDS (default 60). Prints "door page web% other% web-MiB" per page:
# per cent of one core and the resident size at the end, in the window (under Xvfb)
# of the WebKit web process and the app's own process, in chromium (through
# `lumavesta serve`) of the renderer and the GPU process.
# Run by hand under `flock /tmp/bench.lock`; never part of the tests.
# Usage: [PAGES="home chat"] bench/idle_cpu.sh PATH_TO_LUMAVESTA [SECONDS] [window|serve|both]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
pages=${PAGES:-"home generate chat templates history library brand nearby account"}

window_door() {
  local work=$1 secs=$2
  export HOME="$work/home" XDG_DATA_HOME="$work/share" LUMAVESTA_CREDENTIALS=memory
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
  unset LUMAVESTA_DATA_DIR
  local data="$XDG_DATA_HOME/com.lumavesta.desktop"
  mkdir -p "$HOME" "$data"
  printf '{"version":1,"accepted":{"version":1,"acceptedAt":1700000000000,"source":"bundled"}}' > "$data/agreement.json"
  local port
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$port" "$bin" > "$work/app.log" 2>&1 &
  local app=$!
  trap 'kill $app 2>/dev/null || true' RETURN
  eval_page() { node --experimental-websocket "$here/../tests/window/page_eval.mjs" "$port" "$1" 2>>"$work/eval.log"; }
  for _ in $(seq 1 240); do
    [ "$(eval_page "!!document.querySelector('main[data-page]')" || true)" = true ] && break
    sleep 0.5
  done
  local win
  win=$(xdotool search --name '^Lumavesta$' | head -1)
  xdotool windowfocus --sync "$win" mousemove 640 810
  local web
  web=$(pgrep -P "$app" -f WebKitWebProcess | head -1)
  ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
  local go
  go="(id) => { const brand = [...document.querySelectorAll('.brand')].find((b) => b.offsetParent !== null);
    (id === 'home' ? brand : document.querySelector('[data-sidebar] [data-page=\"' + id + '\"]')).click() }"
  for id in $pages; do
    eval_page "($go)('$id')" > /dev/null
    sleep 5
    [ "$(eval_page "document.querySelector('main').dataset.page")" = "$id" ] || { echo "window: $id did not open"; cat "$work/app.log"; exit 1; }
    local w0 a0 w1 a1
    w0=$(ticks "$web"); a0=$(ticks "$app")
    sleep "$secs"
    w1=$(ticks "$web"); a1=$(ticks "$app")
    local rss
    rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$web/status")
    awk -v id="$id" -v w=$((w1 - w0)) -v a=$((a1 - a0)) -v s="$secs" -v r="$rss" \
      'BEGIN { printf "window %s %.1f %.1f %.0f\n", id, w / s, a / s, r / 1024 }'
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
