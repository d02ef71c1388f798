#!/usr/bin/env bash
# The canvas's opening and panning with N nodes in graphs.json (bench/canvas_graphs.mjs), in
# both doors: the window under Xvfb and chromium through `lumavesta serve`. Each run reloads
# the page, opens the generate page on the studio and clicks the canvas tab; the page
# (bench/canvas_open_page.js) takes the time until the nodes in view are drawn, then, once
# every node's box is placed, drags the pane and reports the longest frame gap and task. The floor is N = 0
# (the empty canvas) in the same run; the drag's bound is 50 ms.
# Prints "door N first-ms pan-frame-ms pan-task-ms drawn" per run (serve adds the renderer's
# CPU ms of the opening and the CPU ms of the drag's longest task, from a trace), then per
# door and size the median opening beside the floor's median and their ratio (at most 3),
# and the drag's medians.
# Run by hand under `flock /tmp/bench.lock`; never part of the tests.
# Usage: bench/canvas_open.sh PATH_TO_LUMAVESTA [RUNS] [window|serve|both] [N...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/own_network.sh"

# One app on a fresh data directory per size.
window_size() {
  local work=$1 runs=$2 n=$3
  export HOME="$work/home-$n" XDG_DATA_HOME="$work/share-$n" LUMAVESTA_CREDENTIALS=memory
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
  unset LUMAVESTA_DATA_DIR
  local data="$XDG_DATA_HOME/com.lumavesta.desktop"
  mkdir -p "$HOME" "$data"
  printf '{"version":1,"accepted":{"version":1,"acceptedAt":1700000000000,"source":"bundled"}}' > "$data/agreement.json"
  node "$here/canvas_graphs.mjs" "$n" > "$work/graphs-$n.json"
  local port
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cp "$work/graphs-$n.json" "$data/graphs.json"
  printf '{"generateMode":"studio"}' > "$data/appearance.json"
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
  timer=$(cat "$here/canvas_open_page.js")
  for i in $(seq 1 "$runs"); do
    if [ "$i" != 1 ]; then
      # The last run's drag moved the stored view; the page has written it (half a second
      # after the drag) and writes nothing more as it reloads.
      sleep 1.5
      cp "$work/graphs-$n.json" "$data/graphs.json"
      printf '{"generateMode":"studio"}' > "$data/appearance.json"
      eval_page "(setTimeout(() => location.reload(), 50), true)" > /dev/null || true
    fi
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
bin=$(realpath "${1:?usage: canvas_open.sh PATH_TO_LUMAVESTA [RUNS] [window|serve|both] [N...]}")
runs=${2:-5}
doors=${3:-both}
shift $(( $# < 3 ? $# : 3 ))
sizes=${*:-"0 200"}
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
    node "$here/canvas_open_chromium.mjs" "$bin" "$runs" $sizes
  fi
} | tee "$runs_out"
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "medians, beside the floor's:"
awk -v floor=0 -f "$here/beside_floor.awk" "$runs_out"
awk '
function median(list,    a, m, i, j, t) {
  m = split(list, a, " ")
  for (i = 1; i <= m; i++)
    for (j = i + 1; j <= m; j++)
      if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
  return m ? a[int((m + 1) / 2)] : ""
}
($1 == "window" || $1 == "serve") && $3 ~ /^[0-9]+$/ {
  key = $1 " " $2
  if (!(key in pf)) order[++keys] = key
  pf[key] = pf[key] " " $4; pt[key] = pt[key] " " $5
  if ($8 != "") { oc[key] = oc[key] " " $7; pc[key] = pc[key] " " $8 }
}
END {
  for (i = 1; i <= keys; i++) {
    k = order[i]
    printf "%s drag: frame %s ms, task %s ms", k, median(pf[k]), median(pt[k])
    if (k in pc) printf ", longest task'"'"'s CPU %s ms; opening'"'"'s CPU %s ms", median(pc[k]), median(oc[k])
    printf "   bound 50 ms\n"
  }
}' "$runs_out"
rm -f "$runs_out"
