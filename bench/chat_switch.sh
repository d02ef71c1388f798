#!/usr/bin/env bash
# Opening the chat page and switching chats, in both doors: the window under Xvfb and
# chromium through `lumavesta serve`, on data directories of CHATSxMESSAGES (default
# 200x200 and its floor 200x2: as many chats with next to nothing in them). Each run
# loads the page afresh, opens the chat page from the home page ("open": until the list
# holds every chat and the chat last open shows its last message), switches to the
# oldest chat ("switch", one not read yet) and back ("back", one the page has drawn
# before), each timed in the page from the click to the frame that shows it
# (bench/chat_switch_page.js). Prints "door size what ms" per run, then per door and size
# the medians beside the floor's and their ratio.
# Run by hand under `flock /tmp/bench.lock`; never part of the tests.
# Usage: bench/chat_switch.sh PATH_TO_LUMAVESTA [RUNS] [window|serve|both] [CHATSxMESSAGES...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/own_network.sh"
. "$here/lib.sh"

window_size() {
  local work=$1 runs=$2 size=$3
  local chats=${size%x*} messages=${size#*x}
  export HOME="$work/home-$size" LUMAVESTA_DATA_DIR="$work/data-$size" LUMAVESTA_CREDENTIALS=memory
  window_env
  mkdir -p "$HOME" "$LUMAVESTA_DATA_DIR"
  node "$here/chat_data.mjs" "$LUMAVESTA_DATA_DIR" "$chats" "$messages"
  local port app
  start_window
  local timer last
  timer=$(cat "$here/chat_switch_page.js")
  last=$((chats - 1))
  id() { printf 'chat-bench-%04d' "$1"; }
  for i in $(seq 1 "$runs"); do
    [ "$i" = 1 ] || reload_page
    sleep 1
    wait_for "!!document.querySelector('[data-sidebar] [data-page=\"chat\"]')"
    sleep 0.8
    echo "window $size open $(eval_page "($timer)('open', '', $last, $chats)" 120)"
    sleep 0.5
    echo "window $size switch $(eval_page "($timer)('switch', '$(id 0)', 0, $chats)" 120)"
    sleep 0.5
    echo "window $size back $(eval_page "($timer)('switch', '$(id "$last")', $last, $chats)" 120)"
    # The chat last open is written 800 ms after the switch; the window flushes nothing at a reload.
    sleep 1.5
  done
  stop_window
}

window_inside "$@"
bench_args '[CHATSxMESSAGES...]' 3 "200x2 200x200" "$@"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
print_load
both_doors chat_switch_chromium.mjs | tee "$work/runs"
print_load
echo "medians in ms, beside the floor's (the size with the fewest messages):"
# shellcheck disable=SC2016 # an awk program
awk_medians '
  { ms[$1 " " $2 " " $3] = ms[$1 " " $2 " " $3] " " $4; split($2, s, "x"); if (!($1 in least) || s[2] + 0 < least[$1] + 0) { least[$1] = s[2]; floor[$1] = $2 }; keys[$1 " " $2 " " $3] = 1 }
  END {
    for (k in keys) {
      split(k, p, " ")
      f = median_mean(ms[p[1] " " floor[p[1]] " " p[3]])
      m = median_mean(ms[k])
      printf "%s %s %s  %d ms  floor (%s) %d ms  ratio %.2f\n", p[1], p[2], p[3], m, floor[p[1]], f, (f > 0 ? m / f : 0)
    }
  }' <(grep -E '^(window|serve) ' "$work/runs") | sort
