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
. "$here/lib.sh"

# One app on a fresh data directory per size.
window_size() {
  local work=$1 runs=$2 n=$3
  export HOME="$work/home-$n" XDG_DATA_HOME="$work/share-$n" LUMAVESTA_CREDENTIALS=memory
  window_env
  unset LUMAVESTA_DATA_DIR
  local data="$XDG_DATA_HOME/com.lumavesta.desktop"
  mkdir -p "$HOME" "$data"
  accept_agreement "$data"
  node "$here/canvas_graphs.mjs" "$n" > "$work/graphs-$n.json"
  local port app
  cp "$work/graphs-$n.json" "$data/graphs.json"
  printf '{"generateMode":"studio"}' > "$data/appearance.json"
  start_window
  local timer
  timer=$(cat "$here/canvas_open_page.js")
  for i in $(seq 1 "$runs"); do
    if [ "$i" != 1 ]; then
      # The last run's drag moved the stored view; the page has written it (half a second
      # after the drag) and writes nothing more as it reloads.
      sleep 1.5
      cp "$work/graphs-$n.json" "$data/graphs.json"
      printf '{"generateMode":"studio"}' > "$data/appearance.json"
      reload_page
    fi
    sleep 1
    open_studio
    sleep 0.5
    echo "window $n $(eval_page "($timer)($n)" 600 || tail -3 "$work/eval.log")"
  done
  stop_window
}

window_inside "$@"
bench_args '[N...]' 5 "0 200" "$@"
print_load
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
runs_out=$work/runs
both_doors canvas_open_chromium.mjs | tee "$runs_out"
print_load
echo "medians, beside the floor's:"
beside_floor 0 "$runs_out"
# shellcheck disable=SC2016 # an awk program
awk_medians '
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
