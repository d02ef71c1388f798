#!/bin/sh
# What the doors that open no window cost: `lumavesta invoke` start-to-exit
# time and `lumavesta serve` resident memory once idle, each beside its floor:
# starting a program that does nothing (/bin/true), and the resident size of a
# process that only waits (sleep). The difference is what the door itself
# costs. "toolkit mappings" counts GTK and WebKit libraries mapped into serve:
# 0, since the doors without a window never load them; the rows "with the
# toolkit preloaded" show what linking them into the executable would cost.
# Run by hand (never in CI), under `flock /tmp/bench.lock`.
# Usage: bench/doors_bench.sh [BIN] [ROUNDS]
set -eu
. "$(cd "$(dirname "$0")" && pwd)/own_network.sh"
bin=${1:-$(dirname "$0")/../build/lumavesta}
rounds=${2:-21}
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
export LUMAVESTA_DATA_DIR="$data"

# Median wall time in ms of running "$@" to its end, $rounds times.
median_ms() {
  i=0
  while [ $i -lt "$rounds" ]; do
    s=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    e=$(date +%s%N)
    echo $(((e - s) / 1000))
    i=$((i + 1))
  done | sort -n | awk '{a[NR]=$1} END {printf "%.1f", a[int((NR+1)/2)] / 1000}'
}

# Resident memory of "$@" serve, three seconds after it printed its address.
serve_rss() {
  out=$data/serve.out
  : >"$out"
  "$@" serve >"$out" 2>/dev/null &
  pid=$!
  for _ in $(seq 1 100); do [ -s "$out" ] && break; sleep 0.1; done
  sleep 3
  rss=$(awk '/^VmRSS/ {print $2}' /proc/$pid/status)
  libs=$(grep -c -E 'libgtk-3|libwebkit2gtk' /proc/$pid/maps || true)
  kill $pid
  wait $pid 2>/dev/null || true
  echo "$((rss / 1024)) MB RSS, toolkit mappings: $libs"
}

# Resident memory of a process that only waits, three seconds in.
idle_rss() {
  sleep 30 &
  pid=$!
  sleep 3
  rss=$(awk '/^VmRSS/ {print $2}' /proc/$pid/status)
  kill $pid
  wait $pid 2>/dev/null || true
  echo "$((rss / 1024)) MB RSS"
}

floor_rss=$(idle_rss)
echo "invoke app_quit: $(median_ms "$bin" invoke app_quit) ms   floor, /bin/true: $(median_ms /bin/true) ms"
echo "serve idle:      $(serve_rss "$bin")   floor, sleep: $floor_rss"
# The same executable with the toolkit loaded at start, as when it was linked in.
toolkit=$(ldconfig -p | awk '/libwebkit2gtk-4.1.so.0 |libgtk-3.so.0 / {print $NF}' | sort -u | tr '\n' ':')
echo "with the toolkit preloaded (as linked):"
echo "  invoke app_quit: $(median_ms env LD_PRELOAD="$toolkit" "$bin" invoke app_quit) ms   floor, env /bin/true: $(median_ms env /bin/true) ms"
echo "  serve idle:      $(serve_rss env LD_PRELOAD="$toolkit" "$bin")   floor, sleep: $floor_rss"
