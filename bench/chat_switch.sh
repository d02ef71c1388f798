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

window_size() {
  local work=$1 runs=$2 size=$3
  local chats=${size%x*} messages=${size#*x}
  export HOME="$work/home-$size" LUMAVESTA_DATA_DIR="$work/data-$size" LUMAVESTA_CREDENTIALS=memory
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
  mkdir -p "$HOME" "$LUMAVESTA_DATA_DIR"
  node "$here/chat_data.mjs" "$LUMAVESTA_DATA_DIR" "$chats" "$messages"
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
  local timer last
  timer=$(cat "$here/chat_switch_page.js")
  last=$((chats - 1))
  id() { printf 'chat-bench-%04d' "$1"; }
  for i in $(seq 1 "$runs"); do
    [ "$i" = 1 ] || eval_page "(setTimeout(() => location.reload(), 50), true)" > /dev/null || true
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
  kill $app
  wait $app || true
}

if [ "${1:-}" = "--window-inside" ]; then
  bin=$2 work=$3 runs=$4
  shift 4
  for size in "$@"; do window_size "$work" "$runs" "$size"; done
  exit 0
fi
bin=$(realpath "${1:?usage: chat_switch.sh PATH_TO_LUMAVESTA [RUNS] [window|serve|both] [CHATSxMESSAGES...]}")
runs=${2:-3}
doors=${3:-both}
shift $(( $# < 3 ? $# : 3 ))
sizes=${*:-"200x2 200x200"}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
{
  if [ "$doors" != serve ]; then
    # shellcheck disable=SC2086
    xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- "$0" --window-inside "$bin" "$work" "$runs" $sizes 2> "$work/stderr" || { cat "$work/stderr"; exit 1; }
  fi
  if [ "$doors" != window ]; then
    # shellcheck disable=SC2086
    node "$here/chat_switch_chromium.mjs" "$bin" "$runs" $sizes
  fi
} | tee "$work/runs"
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "medians in ms, beside the floor's (the size with the fewest messages):"
awk '
  { ms[$1 " " $2 " " $3] = ms[$1 " " $2 " " $3] " " $4; split($2, s, "x"); if (!($1 in least) || s[2] + 0 < least[$1] + 0) { least[$1] = s[2]; floor[$1] = $2 }; keys[$1 " " $2 " " $3] = 1 }
  function median(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  END {
    for (k in keys) {
      split(k, p, " ")
      f = median(ms[p[1] " " floor[p[1]] " " p[3]])
      m = median(ms[k])
      printf "%s %s %s  %d ms  floor (%s) %d ms  ratio %.2f\n", p[1], p[2], p[3], m, floor[p[1]], f, (f > 0 ? m / f : 0)
    }
  }' <(grep -E '^(window|serve) ' "$work/runs") | sort
