#!/usr/bin/env bash
# What one streamed chat answer costs the web engine, in both doors, beside a floor page
# that streams the same text in the same typeface into a plain element. The relay is a
# loopback server (bench/chat_stream_server.mjs) answering "short" with 600 characters in
# 100 pieces and "long" with 6,000 in 1,000, one piece every 21 ms; the floor page is
# served by it too. Each run asks once per size with the ambient orbs shown ("app") and
# once with them taken off the page ("no-orbs"), then streams the floor page. A first
# answer, not counted, loads the markdown renderer.
#   window: the app's window under Xvfb, the CPU time of its WebKit web process; the
#           floor in a bare web view (bare_webview.c) in the same X server.
#   serve:  chromium through `lumavesta serve`, the CPU time of the renderers; the floor
#           in a browser of its own.
# Each run starts once the engine's process is idle, so that what the last answer still
# draws (the overlay scrollbar fading out, a few seconds of frames) is not counted in the
# next one; it is counted after each answer, until the process is idle again, as "after".
# Prints "door size label wall-ms cpu-ms after-ms" per run, then per door and size the
# median CPU of each beside the floor's and "ratio N.NN" (app / floor; no-orbs / floor
# beside it), and the same with what follows each answer: what the ratio has above 1 is
# the chat's own cost of drawing an answer.
# Run by hand under `flock /tmp/bench.lock`; never part of the tests.
# Usage: bench/chat_stream.sh PATH_TO_LUMAVESTA [RUNS] [window|serve|both] [SIZE...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/own_network.sh"
. "$here/lib.sh"

# The window door, inside xvfb-run and dbus-run-session.
window_door() {
  local work=$1 runs=$2 relay=$3
  shift 3
  export HOME="$work/home" LUMAVESTA_DATA_DIR="$work/data" LUMAVESTA_CREDENTIALS=file
  window_env
  mkdir -p "$HOME" "$LUMAVESTA_DATA_DIR"
  node "$here/chat_data.mjs" "$LUMAVESTA_DATA_DIR"
  "$bin" invoke save_channel "{\"config\":{\"id\":\"custom-default\",\"kind\":\"custom\",\"name\":\"基准\",\"baseUrl\":\"http://127.0.0.1:$relay/v1\"},\"apiKey\":\"sk-bench\",\"clearKey\":false}" > /dev/null
  local port app floor_port
  start_window
  floor_port=$(free_port)
  cc -O2 "$here/bare_webview.c" $(pkg-config --cflags --libs webkit2gtk-4.1) -o "$work/bare_webview"
  WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$floor_port" "$work/bare_webview" "http://127.0.0.1:$relay/floor.html" > /dev/null 2>&1 &
  local bare=$!
  trap 'kill $app $bare 2>/dev/null || true' RETURN
  wait_for "!!document.querySelector('[data-sidebar] [data-page=\"chat\"]')"
  eval_page "(document.querySelector('[data-sidebar] [data-page=\"chat\"]').click(), true)" > /dev/null
  wait_for "!!document.querySelector('[data-chat-page][data-loaded]')"
  local web floor_web timer
  web=$(web_of "$app")
  floor_web=$(web_of "$bare")
  timer=$(cat "$here/chat_stream_page.js")
  # One answer first, not counted: the first one loads and compiles the markdown renderer.
  eval_page "($timer)('short', false)" 300 > /dev/null
  for _ in $(seq 1 "$runs"); do
    for size in "$@"; do
      for label in app no-orbs; do
        local hide=false t0 t1 ms
        [ "$label" = no-orbs ] && hide=true
        quiet "$web"
        t0=$(ticks "$web")
        ms=$(eval_page "($timer)('$size', $hide)" 300)
        t1=$(ticks "$web")
        quiet "$web"
        echo "window $size $label $ms $(( (t1 - t0) * 10 )) $(( ($(ticks "$web") - t1) * 10 ))"
      done
      # Navigated a moment later, so that the evaluation answers first.
      eval_at "$floor_port" "(setTimeout(() => (location.href = 'http://127.0.0.1:$relay/floor.html?size=$size'), 50), true)" > /dev/null
      sleep 1
      wait_at "$floor_port" "document.readyState === 'complete' && !!window.__ready"
      eval_at "$floor_port" "window.__ready" > /dev/null
      quiet "$floor_web"
      t0=$(ticks "$floor_web")
      ms=$(eval_at "$floor_port" "window.__start()" 300)
      t1=$(ticks "$floor_web")
      quiet "$floor_web"
      echo "window $size floor $ms $(( (t1 - t0) * 10 )) $(( ($(ticks "$floor_web") - t1) * 10 ))"
    done
  done
}

if [ "${1:-}" = "--window-inside" ]; then
  bin=$2
  shift 2
  window_door "$@"
  exit 0
fi
bench_args '[SIZE...]' 3 "short long" "$@"
work=$(mktemp -d)
node "$here/chat_stream_server.mjs" "$work/port" &
relay_pid=$!
trap 'kill $relay_pid 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 1 50); do [ -s "$work/port" ] && break; sleep 0.1; done
relay=$(cat "$work/port")
print_load
{
  if [ "$doors" != serve ]; then
    mkdir -p "$work/window"
    # shellcheck disable=SC2086
    run_window_door "$work" "$work/window" "$runs" "$relay" $sizes
  fi
  if [ "$doors" != window ]; then
    # shellcheck disable=SC2086
    node "$here/chat_stream_chromium.mjs" "$bin" "$relay" "$runs" $sizes
  fi
} | tee "$work/runs"
print_load
echo "median CPU ms per answer, beside the floor page's:"
# shellcheck disable=SC2016 # an awk program
awk_medians '
  { k = $1 " " $2 " " $3; cpu[k] = cpu[k] " " $5; all[k] = all[k] " " ($5 + $6); keys[$1 " " $2] = 1 }
  END {
    for (k in keys) {
      app = median_mean(cpu[k " app"]); bare = median_mean(cpu[k " no-orbs"]); floor = median_mean(cpu[k " floor"])
      printf "%s  app %d  no-orbs %d  floor %d  ratio %.2f  (no orbs: ratio %.2f)\n", k, app, bare, floor, app / floor, bare / floor
      app = median_mean(all[k " app"]); bare = median_mean(all[k " no-orbs"]); floor = median_mean(all[k " floor"])
      printf "%s  with what follows: app %d  no-orbs %d  floor %d  ratio %.2f  (no orbs: ratio %.2f)\n", k, app, bare, floor, app / floor, bare / floor
    }
  }' <(grep -E '^(window|serve) ' "$work/runs") | sort
