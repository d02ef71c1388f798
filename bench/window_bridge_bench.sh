#!/usr/bin/env bash
# Round trip of the command bridge in the window door (WebKitGTK under Xvfb),
# against the dispatcher alone. Run by hand, never in CI:
#
#   bench/window_bridge_bench.sh [BUILD_DIR] [CALLS] [RUNS]
#
# BUILD_DIR (default build-bench) is configured with -DLUMAVESTA_BUILD_BENCH=ON;
# lumavesta (with its window module), bridge_roundtrip and bare_bridge are built
# in it (with BENCH_NO_BUILD=1, BUILD_DIR is timed as it stands, e.g. a copy of
# an earlier build).
# Nothing in the application changes for this: the window is started as the
# smoke test starts it, with WebKit's remote inspector on a loopback port, and
# bench/window_bridge_loop.js is evaluated in the booted page. Each run
# (fresh data directory, fresh X server and session bus) prints the rows:
#   dispatch     Dispatcher::dispatch alone (the floor), C++ loop
#   session      bridge message text in, reply text out, no transport
#   window-*     the page's postMessage to its window.__lvReceive callback,
#                timed inside the page (see window_bridge_loop.js for the rows)
#   bare-async-* the floor: the same loop in a bare web view (bare_bridge.c)
#                answering through call_async_javascript_function,
#   bare-reply-* and through the answer to postMessage (a handler with a reply)
# CALLS (default 10000) sequential app_quit_cancel calls after 500 uncounted
# ones; RUNS defaults to 3. Figures in microseconds. Read the window rows beside
# the bare-* rows, the same loop in a web view that does nothing else: what they
# have above them is the app's bridge; dispatch and session are the core's part.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/own_network.sh"
root="$(dirname "$here")"
build="${1:-$root/build-bench}"
calls="${2:-10000}"
runs="${3:-3}"
warmup=500

# One window, inside xvfb-run and dbus-run-session: boot, loop, stop.
if [ "${4:-}" = "--inside" ]; then
  work="$5"
  export HOME="$work/home" XDG_DATA_HOME="$work/share" LUMAVESTA_DATA_DIR="$work/data"
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
  unset LUMAVESTA_TRACE_BRIDGE
  mkdir -p "$HOME" "$XDG_DATA_HOME" "$LUMAVESTA_DATA_DIR"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$port" "$build/lumavesta" >"$work/window.log" 2>&1 &
  app=$!
  trap 'kill "$app" 2>/dev/null || true; wait "$app" 2>/dev/null || true' EXIT
  eval_js() { node --experimental-websocket "$root/tests/window/page_eval.mjs" "$port" "$@" 2>>"$work/eval.log"; }
  ready=""
  for _ in $(seq 1 120); do
    kill -0 "$app" 2>/dev/null || { echo "the window exited early" >&2; cat "$work/window.log" >&2; exit 1; }
    ready=$(eval_js '!!(window.webkit?.messageHandlers?.lumavesta && window.__lvReceive)' || true)
    [ "$ready" = true ] && break
    sleep 0.5
  done
  [ "$ready" = true ] || { echo "the page never booted its bridge" >&2; cat "$work/window.log" "$work/eval.log" >&2; exit 1; }
  # Let the page's own start-up calls settle first.
  sleep 2
  eval_js "($(cat "$here/window_bridge_loop.js"))($calls, $warmup)" 600 ||
    { echo "the loop failed" >&2; cat "$work/eval.log" >&2; exit 1; }
  exit 0
fi

if [ "${BENCH_NO_BUILD:-}" != 1 ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMAVESTA_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j3 --target lumavesta bridge_roundtrip bare_bridge >/dev/null
fi

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
echo "bridge round trip, app_quit_cancel, $calls calls (microseconds); load: $(cut -d' ' -f1-3 /proc/loadavg)"
for run in $(seq 1 "$runs"); do
  results="$tmp/results$run"
  mkdir -p "$tmp/floor$run"
  LUMAVESTA_DATA_DIR="$tmp/floor$run" "$build/bench/bridge_roundtrip" floor "$calls" >"$results"
  mkdir -p "$tmp/run$run"
  xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- \
    "$0" "$build" "$calls" "$runs" --inside "$tmp/run$run" >"$tmp/window$run"
  grep '^window-' "$tmp/window$run" >>"$results"
  for mode in async reply; do
    timeout 900 xvfb-run -a -s "-screen 0 1400x900x24" \
      "$build/bench/bare_bridge" "$mode" "$here/window_bridge_loop.js" "$calls" "$warmup" 2>/dev/null |
      grep '^bare-' >>"$results"
  done
  step=$(awk '$1 == "timer" { print $2 }' "$tmp/window$run")
  echo "run $run (page timer step ${step} us)"
  awk 'BEGIN { printf "  %-20s %8s %10s %10s %10s %10s  %s\n", "door", "calls", "mean", "p50", "p99", "max", "p99<1ms" }
       { printf "  %-20s %8d %10.1f %10.1f %10.1f %10.1f  %s\n", $1, $2, $3, $4, $5, $6, ($5 < 1000 ? "yes" : "NO") }' "$results"
done
