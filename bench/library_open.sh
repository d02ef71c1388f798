#!/usr/bin/env bash
# The library page's opening on a folder of N files (bench/library_files.mjs), in both
# doors: the window under Xvfb and chromium through `lumavesta serve`. Each run reloads
# the page and clicks "素材"; bench/library_open_page.js takes, in the page, the time to
# the first entry, then scrolls the folder to its end as a list and back as thumbnails,
# and reports for each the longest frame gap, the longest task and how many entries are
# mounted. The floor of the opening is N = 10 in the same run; the floor of the
# thumbnails' scrolling is the list's, in the same run, and its bound 50 ms.
# Prints "door N first-ms list-frame-ms list-task-ms list-mounted grid-frame-ms
# grid-task-ms grid-mounted" per run (serve adds the CPU time of the longest task of each
# scroll, from a trace), then per door and size the median time to the first
# entry beside the floor's median and their ratio (near 1: opening a large folder costs
# what a small one does), and the medians of the scrolling figures (a frame gap and a
# longest task under 50 ms, and a small mounted count: scrolling stays smooth and renders
# only what is in view).
# Run by hand under `flock /tmp/bench.lock`; never part of the tests.
# Usage: bench/library_open.sh PATH_TO_LUMAVESTA [RUNS] [window|serve|both] [N...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/own_network.sh"
. "$here/lib.sh"

# A data directory whose library root holds n files.
make_data() {
  local data=$1 root=$2 n=$3
  mkdir -p "$data"
  accept_agreement "$data"
  printf '{"version":1,"root":"%s","favorites":[]}' "$root" > "$data/library.json"
  node "$here/library_files.mjs" "$n" "$root"
}

window_size() {
  local work=$1 runs=$2 n=$3
  export HOME="$work/home-$n" XDG_DATA_HOME="$work/share-$n" LUMAVESTA_CREDENTIALS=memory
  window_env
  unset LUMAVESTA_DATA_DIR
  mkdir -p "$HOME"
  make_data "$XDG_DATA_HOME/com.lumavesta.desktop" "$work/root-$n" "$n"
  local port app
  start_window
  local timer
  timer=$(cat "$here/library_open_page.js")
  for i in $(seq 1 "$runs"); do
    [ "$i" = 1 ] || reload_page
    sleep 1
    wait_for "!!document.querySelector('main[data-page]') && !document.querySelector('[data-library-page]')"
    sleep 0.5
    echo "window $n $(eval_page "($timer)()" 600 || tail -3 "$work/eval.log")"
  done
  stop_window
}

window_inside "$@"
if [ "${1:-}" = "--make-data" ]; then
  make_data "$2" "$3" "$4"
  exit 0
fi
bench_args '[N...]' 3 "10 5000 50000" "$@"
print_load
runs_out=$(mktemp)
{
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  if [ "$doors" != serve ]; then
    # shellcheck disable=SC2086
    run_window_door "$work" "$work" "$runs" $sizes
  fi
  if [ "$doors" != window ]; then
    for n in $sizes; do
      "$0" --make-data "$work/serve-$n" "$work/serve-root-$n" "$n"
      node "$here/library_open_chromium.mjs" "$bin" "$runs" "$n" "$work/serve-$n"
    done
  fi
} | tee "$runs_out"
print_load
echo "medians, beside the floor's:"
beside_floor 10 "$runs_out"
# shellcheck disable=SC2016 # an awk program
awk_medians '
($1 == "window" || $1 == "serve") && $3 ~ /^[0-9]+$/ {
  key = $1 " " $2
  if (!(key in lf)) order[++keys] = key
  lf[key] = lf[key] " " $4; lt[key] = lt[key] " " $5; gf[key] = gf[key] " " $7; gt[key] = gt[key] " " $8
  if ($11 != "") { lc[key] = lc[key] " " $10; gc[key] = gc[key] " " $11 }
}
END {
  for (i = 1; i <= keys; i++) {
    k = order[i]
    printf "%s scrolling: thumbnails frame %s ms, task %s ms   floor (list) frame %s ms, task %s ms   bound 50 ms\n", k, median(gf[k]), median(gt[k]), median(lf[k]), median(lt[k])
    if (k in gc) printf "%s scrolling, longest task'"'"'s CPU: thumbnails %s ms   floor (list) %s ms   bound 50 ms\n", k, median(gc[k]), median(lc[k])
  }
}' "$runs_out"
rm -f "$runs_out"
