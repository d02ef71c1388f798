#!/usr/bin/env bash
# What the ambient orbs cost while text streams above them, in chromium through
# `lumavesta serve` (bench/atmosphere_raster_chromium.mjs): the raster time, the
# renderer's CPU time and all of chromium's, of a 2.1 s stream on the chat page, with the
# orbs and, as the floor, without them, in the same run. Prints
# "serve orbs|floor raster-ms renderer-ms chromium-ms" per run, then the medians beside the floor's and their ratio (near 1: the orbs stay off the
# repaint path).
# Run by hand under `flock /tmp/bench.lock`; never part of the tests.
# Usage: bench/atmosphere_raster.sh PATH_TO_LUMAVESTA [RUNS] [WIDTHxHEIGHT]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/own_network.sh"
. "$here/lib.sh"
bin=$(realpath "${1:?usage: atmosphere_raster.sh PATH_TO_LUMAVESTA [RUNS] [WIDTHxHEIGHT]}")
runs=${2:-5}
size=${3:-1280x820}
print_load
out=$(mktemp)
trap 'rm -f "$out"' EXIT
node "$here/atmosphere_raster_chromium.mjs" "$bin" "$runs" "$size" | tee "$out"
print_load
# shellcheck disable=SC2016 # an awk program
awk_medians '
$1 == "serve" { raster[$2] = raster[$2] " " $3; cpu[$2] = cpu[$2] " " $4; all[$2] = all[$2] " " $5 }
END {
  r = median(raster["orbs"]); rf = median(raster["floor"]); c = median(cpu["orbs"]); cf = median(cpu["floor"])
  printf "raster median %s ms   floor (no orbs) %s ms   ratio %.2f\n", r, rf, rf ? r / rf : 0
  printf "renderer CPU median %s ms   floor (no orbs) %s ms   ratio %.2f\n", c, cf, cf ? c / cf : 0
  a = median(all["orbs"]); af = median(all["floor"])
  printf "chromium CPU median %s ms   floor (no orbs) %s ms   ratio %.2f\n", a, af, af ? a / af : 0
}' "$out"
