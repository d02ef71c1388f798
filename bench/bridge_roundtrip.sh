#!/usr/bin/env bash
# Round trip of the command bridge (app_quit_cancel, 10,000 sequential calls
# after 500 uncounted ones) in every door it can reach, printed as a table.
# Run by hand, never in CI:
#
#   bench/bridge_roundtrip.sh [BUILD_DIR] [CALLS]
#
# BUILD_DIR (default build-bench) is configured with -DLUMAVESTA_BUILD_BENCH=ON
# and the lumavesta and bridge_roundtrip targets are built in it. Rows:
#   dispatch           Dispatcher::dispatch alone (the floor)
#   session            bridge message text in, reply text out, no transport
#   ws-native          serve door, C++ WebSocket client (bridge_roundtrip.cpp)
#   chromium-page      serve door, loop inside the application's page in
#                      /usr/bin/chromium (performance.now() at 100 us steps)
#   chromium-isolated  same, on a cross-origin isolated blank page (5 us steps)
# Each row gives "calls mean p50 p99 max" in microseconds; read a door's row
# beside the dispatch row, the floor: session minus dispatch is the message
# handling, a door's row minus session its transport and the page's own loop.
# The window door (WebKitGTK) is measured by window_bridge_bench.sh, inside the
# real page through WebKit's remote inspector.
# Each serve run gets a fresh LUMAVESTA_DATA_DIR under a temp directory.
# With BRIDGE_BENCH_FIFO=1 every measured process runs under `chrt -f 50`
# (root needed): on a busy machine this separates the bridge's own latency
# from the time its threads wait for a CPU.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/own_network.sh"
root="$(dirname "$here")"
build="${1:-$root/build-bench}"
calls="${2:-10000}"

cmake -S "$root" -B "$build" -G Ninja -DLUMAVESTA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j4 --target lumavesta bridge_roundtrip >/dev/null

tmp="$(mktemp -d)"
serve_pid=""
cleanup() {
  if [ -n "$serve_pid" ]; then kill "$serve_pid" 2>/dev/null || true; wait "$serve_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# Starts a fresh serve door (the token works once) and sets $url.
start_serve() {
  local n="$1"
  mkdir -p "$tmp/data$n"
  LUMAVESTA_DATA_DIR="$tmp/data$n" "${rt[@]}" "$build/lumavesta" serve >"$tmp/serve$n.out" 2>"$tmp/serve$n.err" &
  serve_pid=$!
  url=""
  for _ in $(seq 100); do
    url="$(head -n1 "$tmp/serve$n.out" 2>/dev/null || true)"
    [ -n "$url" ] && break
    sleep 0.05
  done
  [ -n "$url" ] || { echo "serve printed no URL" >&2; cat "$tmp/serve$n.err" >&2; exit 1; }
}
stop_serve() {
  kill "$serve_pid"
  wait "$serve_pid" 2>/dev/null || true
  serve_pid=""
}

rt=()
[ "${BRIDGE_BENCH_FIFO:-0}" = 1 ] && rt=(chrt -f 50)

results="$tmp/results"
mkdir -p "$tmp/data0"
LUMAVESTA_DATA_DIR="$tmp/data0" "${rt[@]}" "$build/bench/bridge_roundtrip" floor "$calls" >>"$results"

start_serve 1
"${rt[@]}" "$build/bench/bridge_roundtrip" ws "$url" "$calls" >>"$results"
stop_serve

start_serve 2
"${rt[@]}" node "$here/bridge_roundtrip_chromium.mjs" "$url" "$calls" >>"$results"
stop_serve

echo "bridge round trip, app_quit_cancel, $calls calls (microseconds)${rt[*]:+, under ${rt[*]}}; load: $(cut -d' ' -f1-3 /proc/loadavg)"
awk 'BEGIN { printf "%-18s %8s %10s %10s %10s %10s  %s\n", "door", "calls", "mean", "p50", "p99", "max", "p99<1ms" }
     { printf "%-18s %8d %10.1f %10.1f %10.1f %10.1f  %s\n", $1, $2, $3, $4, $5, $6, ($5 < 1000 ? "yes" : "NO") }' "$results"
