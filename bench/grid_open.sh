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
. "$here/lib.sh"

# One app on a fresh data directory per size, so that no save of the last size's page
# lands on the next one's tasks.json.
window_size() {
  local work=$1 runs=$2 n=$3
  export HOME="$work/home-$n" XDG_DATA_HOME="$work/share-$n" LUMAVESTA_CREDENTIALS=memory
  window_env
  unset LUMAVESTA_DATA_DIR
  local data="$XDG_DATA_HOME/com.lumavesta.desktop"
  mkdir -p "$HOME" "$data"
  accept_agreement "$data"
  node "$here/grid_tasks.mjs" "$n" > "$data/tasks.json"
  local port app
  start_window
  local timer
  timer=$(cat "$here/grid_open_page.js")
  for i in $(seq 1 "$runs"); do
    printf '{"generateMode":"studio"}' > "$data/appearance.json"
    # A reload starts the page over (the grid stays alive in it once opened).
    [ "$i" = 1 ] || reload_page
    sleep 1
    open_studio
    sleep 0.5
    echo "window $n $(eval_page "($timer)($n)" 600 || tail -3 "$work/eval.log")"
  done
  stop_window
}

window_inside "$@"
bench_args '[N...]' 3 "0 5 50 100" "$@"
print_load
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
runs_out=$work/runs
both_doors grid_open_chromium.mjs | tee "$runs_out"
print_load
echo "medians, beside the floor's:"
beside_floor 0 "$runs_out"
