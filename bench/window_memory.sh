#!/usr/bin/env bash
# The window's memory: PSS (MiB) of the app's process and its WebKit processes at rest,
# and again after every page (and every generate mode) was opened once and the window
# went back home, against a bare web view (bench/bare_webview.c) in the same X server,
# same size, measured the same way (the floor). Prints the figures and both ratios.
# Rest is 40 s by default: WebKit checks the page's memory every 30 s and the app has
# it give its caches back there, so a shorter rest measures the page before the first check.
# Run by hand under `flock /tmp/bench.lock`; never part of the tests.
# Usage: bench/window_memory.sh PATH_TO_LUMAVESTA [REST_SECONDS] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/own_network.sh"

# A process and all its descendants, as one line of pids.
tree_pids() {
  local pids=$1 all=$1 next
  while [ -n "$pids" ]; do
    next=$(for p in $pids; do cat "/proc/$p/task/"*/children 2>/dev/null; done | tr '\n' ' ')
    pids=$(echo "$next" | xargs)
    all="$all $pids"
  done
  echo "$all"
}
# PSS in KiB of a process and all its descendants.
pss_tree() {
  for p in $(tree_pids "$1"); do awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null; done | awk '{ s += $1 } END { print s + 0 }'
}
# One line per process of the tree: name and PSS, split into private (anon) and mapped
# files; shared-library PSS varies with what else runs, so compare variants by anon.
pss_each() {
  local all
  all=$(tree_pids "$1")
  for p in $all; do
    printf '    %-22s %s\n' "$(cat "/proc/$p/comm" 2>/dev/null)" \
      "$(awk '/^Pss(_Anon|_File|_Shmem)?:/ { v[$1] = $2 } END { printf "%6d KiB (anon %d, file %d, shmem %d)", v["Pss:"], v["Pss_Anon:"], v["Pss_File:"], v["Pss_Shmem:"] }' "/proc/$p/smaps_rollup" 2>/dev/null)"
  done
}

if [ "${1:-}" = "--inside" ]; then
  bin=$2 rest=$3 tools=$4 runs=$5
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1 LUMAVESTA_CREDENTIALS=memory
  unset LUMAVESTA_DATA_DIR
  for run in $(seq 1 "$runs"); do
    "$tools/bare_webview" > /dev/null 2>&1 &
    bare=$!
    sleep "$rest"
    floor=$(pss_tree $bare)
    echo "run $run floor $((floor / 1024)) MiB"
    pss_each $bare
    kill $bare; wait $bare 2>/dev/null || true

    home=$(mktemp -d)
    data="$home/share/com.lumavesta.desktop"
    mkdir -p "$data"
    printf '{"version":1,"accepted":{"version":1,"acceptedAt":1700000000000,"source":"bundled"}}' > "$data/agreement.json"
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    HOME=$home XDG_DATA_HOME=$home/share WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$port" "$bin" > "$home/app.log" 2>&1 &
    app=$!
    eval_page() { node --experimental-websocket "$here/../tests/window/page_eval.mjs" "$port" "$1" "${2:-20}" 2>>"$home/eval.log"; }
    for _ in $(seq 1 240); do
      [ "$(eval_page "!!document.querySelector('[data-home]')" || true)" = true ] && break
      sleep 0.5
    done
    sleep "$rest"
    atrest=$(pss_tree $app)
    echo "run $run rest  $((atrest / 1024)) MiB"
    pss_each $app
    # Every page, then every generate mode, each given two seconds; then home again.
    for p in generate chat templates history library brand nearby account; do
      eval_page "(document.querySelector('[data-sidebar] [data-page=\"$p\"]').click(), true)" > /dev/null || true
      sleep 2
    done
    for m in studio grid canvas; do
      eval_page "(document.querySelector('[data-sidebar] [data-page=\"generate\"]').click(), true)" > /dev/null || true
      sleep 1
      eval_page "(document.querySelector('[data-generate-tabs] [data-value=\"$m\"]')?.click(), true)" > /dev/null || true
      sleep 2
    done
    eval_page "(document.querySelector('[data-sidebar] .brand')?.click(), true)" > /dev/null || true
    sleep "$rest"
    pages=$(pss_tree $app)
    echo "run $run pages $((pages / 1024)) MiB"
    pss_each $app
    echo "$floor $atrest $pages" | awk -v r="$run" '{ printf "run %d rest/floor %.2f  pages/floor %.2f\n", r, $2 / $1, $3 / $1 }'
    kill $app; wait $app 2>/dev/null || true
    rm -rf "$home"
  done
  exit 0
fi
bin=$(realpath "${1:?usage: window_memory.sh PATH_TO_LUMAVESTA [REST_SECONDS] [RUNS]}")
rest=${2:-40}
runs=${3:-1}
tools=$(mktemp -d)
trap 'rm -rf "$tools"' EXIT
cc -O2 "$here/bare_webview.c" $(pkg-config --cflags --libs webkit2gtk-4.1) -o "$tools/bare_webview"
xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- "$0" --inside "$bin" "$rest" "$tools" "$runs"
