#!/usr/bin/env bash
# The grid's opening time with N rows in tasks.json (bench/grid_tasks.mjs), in both
# doors: the window under Xvfb and chromium through `lumavesta serve`. Each run reloads
# the page, opens the generate page on the studio and clicks the grid tab; the time is
# taken in the page from the click to the frame after the last row is in (see
# bench/grid_open_page.js). The floor is N = 0 (the grid's empty state) in the same run.
# Prints "door N ms" per run (serve adds the renderer's CPU ms), then per door and size
# the median beside the floor's median and their ratio: what the ratio has above 1 is
# the rows' own cost.
# Run by hand under `flock /tmp/bench.lock`; never part of the tests.
# Usage: bench/grid_open.sh PATH_TO_LUMAVESTA [RUNS] [window|serve|both] [N...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/own_network.sh"

# One app on a fresh data directory per size, so that no save of the last size's page
# lands on the next one's tasks.json.
window_size() {
  local work=$1 runs=$2 n=$3
  export HOME="$work/home-$n" XDG_DATA_HOME="$work/share-$n" LUMAVESTA_CREDENTIALS=memory
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
  unset LUMAVESTA_DATA_DIR
  local data="$XDG_DATA_HOME/com.lumavesta.desktop"
  mkdir -p "$HOME" "$data"
  printf '{"version":1,"accepted":{"version":1,"acceptedAt":1700000000000,"source":"bundled"}}' > "$data/agreement.json"
  node "$here/grid_tasks.mjs" "$n" > "$data/tasks.json"
  local port
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$port" "$bin" > "$work/app.log" 2>&1 &
  local app=$!
  eval_page() { node --experimental-websocket "$here/../tests/window/page_eval.mjs" "$port" "$1" "${2:-20}" 2>>"$work/eval.log"; }
  wait_for() {
    for _ in $(seq 1 240); do
      [ "$(eval_page "$1" || true)" = true ] && return 0
      sleep 0.5
    done
    echo "window: waited in vain for $1"; cat "$work/app.log" "$work/eval.log"; kill $app; exit 1
  }
  local timer
  timer=$(cat "$here/grid_open_page.js")
  for i in $(seq 1 "$runs"); do
    printf '{"generateMode":"studio"}' > "$data/appearance.json"
    # A reload starts the page over (the grid stays alive in it once opened).
    [ "$i" = 1 ] || eval_page "(setTimeout(() => location.reload(), 50), true)" > /dev/null || true
    sleep 1
    wait_for "!!document.querySelector('main[data-page]')"
    eval_page "(document.querySelector('[data-sidebar] [data-page=\"generate\"]').click(), true)" > /dev/null
    wait_for "!!document.querySelector('[data-generate-page][data-mode=\"studio\"]')"
    sleep 0.5
    echo "window $n $(eval_page "($timer)($n)" 600 || tail -3 "$work/eval.log")"
  done
  kill $app
  wait $app || true
}

if [ "${1:-}" = "--window-inside" ]; then
  bin=$2 work=$3 runs=$4
  shift 4
  for n in "$@"; do window_size "$work" "$runs" "$n"; done
  exit 0
fi
bin=$(realpath "${1:?usage: grid_open.sh PATH_TO_LUMAVESTA [RUNS] [window|serve|both] [N...]}")
runs=${2:-3}
doors=${3:-both}
shift $(( $# < 3 ? $# : 3 ))
sizes=${*:-"0 5 50 100"}
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
runs_out=$(mktemp)
{
  if [ "$doors" != serve ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    # shellcheck disable=SC2086
    xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- "$0" --window-inside "$bin" "$work" "$runs" $sizes 2> "$work/stderr" || { cat "$work/stderr"; exit 1; }
  fi
  if [ "$doors" != window ]; then
    # shellcheck disable=SC2086
    node "$here/grid_open_chromium.mjs" "$bin" "$runs" $sizes
  fi
} | tee "$runs_out"
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "medians, beside the floor's:"
awk -v floor=0 -f "$here/beside_floor.awk" "$runs_out"
rm -f "$runs_out"
