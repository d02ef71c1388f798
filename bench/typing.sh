#!/usr/bin/env bash
# Typing in the window beside a plain input: the app's window under Xvfb, keys sent by
# xdotool (N keys, DELAY ms from one to the next) into a field the page has focused,
# first a plain <input> added to the page (the floor), then the page's own field: on the
# studio its prompt, on the grid the first row's name. The page notes the time of each
# `input` event on the system clock; "lag" is how much later than the last key the last
# one came (xdotool returns DELAY ms after sending its last key). The window draws each key's result before it
# reads the next, so what a field costs to draw shows as lag.
# Prints "window PAGE FIELD lag-ms inputs" per run, then per page the median lag of each
# field beside the plain input's and their ratio (bound 1.5).
# Run by hand under `flock /tmp/bench.lock`; never part of the tests.
# Usage: bench/typing.sh PATH_TO_LUMAVESTA [RUNS] [KEYS] [DELAY_MS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/own_network.sh"
. "$here/lib.sh"

# In the page: focuses FIELD (a selector, or "plain" for an input of its own on top of the
# page), empties it and notes each input event's time.
FOCUS_JS='(field) => {
  let el
  if (field === "plain") {
    el = document.getElementById("bench-plain") ?? document.body.appendChild(document.createElement("input"))
    el.id = "bench-plain"
    el.style.cssText = "position: fixed; top: 8px; left: 50%; z-index: 10000; width: 240px"
  } else {
    document.getElementById("bench-plain")?.remove()
    el = document.querySelector(field)
  }
  el.focus()
  el.value = ""
  el.dispatchEvent(new Event("input", { bubbles: true }))
  window.__typed = []
  // Once per field: a second listener would count each key twice.
  window.__noted ??= new WeakSet()
  if (!window.__noted.has(el)) el.addEventListener("input", (e) => e.isTrusted && window.__typed.push(performance.timeOrigin + performance.now()))
  window.__noted.add(el)
  return document.activeElement === el
}'
# The lag after SENT (ms since the epoch) and the count of the input events noted, once
# KEYS have come or 10 s have passed.
LAG_JS='async (keys, sent) => {
  const t0 = performance.now()
  while (window.__typed.length < keys && performance.now() - t0 < 10000) await new Promise((r) => setTimeout(r, 50))
  const t = window.__typed
  return t.length === 0 ? "- 0" : Math.round(t[t.length - 1] - sent) + " " + t.length
}'

window_door() {
  local work=$1 runs=$2 keys=$3 delay=$4
  local data
  window_home "$work"
  node "$here/grid_tasks.mjs" 1 > "$data/tasks.json"
  printf '{"generateMode":"studio"}' > "$data/appearance.json"
  local port app win text
  start_window
  open_studio
  win=$(xdotool search --sync --onlyvisible --name '^Lumavesta$' | head -1)
  xdotool windowfocus --sync "$win"
  text=$(head -c "$keys" < <(yes abcdefghij | tr -d '\n'))
  type_into() {
    local page=$1 name=$2 field=$3
    [ "$(eval_page "($FOCUS_JS)('$field')")" = true ] || { echo "window: $field took no focus" >&2; return 1; }
    sleep 0.5
    xdotool type --delay "$delay" "$text"
    local sent
    sent=$(( $(date +%s%3N) - delay ))
    echo "window $page $name $(eval_page "($LAG_JS)($keys, $sent)" 30)"
    sleep 1
  }
  for _ in $(seq 1 "$runs"); do
    type_into studio plain plain
    type_into studio prompt '[data-studio-prompt]'
  done
  eval_page "(document.querySelector('[data-generate-tabs] [data-value=\"grid\"]').click(), true)" > /dev/null
  wait_for "!!document.querySelector('[data-grid][data-loaded] [data-row-name]')"
  for _ in $(seq 1 "$runs"); do
    type_into grid plain plain
    type_into grid name '[data-row-name]'
  done
  stop_window
}

if [ "${1:-}" = "--window-inside" ]; then
  bin=$2
  shift 2
  window_door "$@"
  exit 0
fi
bin=$(realpath "${1:?usage: bench/typing.sh PATH_TO_LUMAVESTA [RUNS] [KEYS] [DELAY_MS]}")
runs=${2:-5} keys=${3:-40} delay=${4:-30}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
print_load
run_window_door "$work" "$work" "$runs" "$keys" "$delay" | tee "$work/runs"
print_load
echo "median lag ms of the last input event, beside the plain input's on the same page:"
# shellcheck disable=SC2016 # an awk program
awk_medians '
  { lag[$2 " " $3] = lag[$2 " " $3] " " $4; pages[$2] = 1 }
  END {
    for (p in pages) for (f in lag) {
      split(f, k, " ")
      if (k[1] != p || k[2] == "plain") continue
      field = median_mean(lag[f]); floor = median_mean(lag[p " plain"])
      printf "%s  %s %d  plain %d  ratio %.2f\n", p, k[2], field, floor, field / (floor > 0 ? floor : 1)
    }
  }' <(grep '^window ' "$work/runs")
