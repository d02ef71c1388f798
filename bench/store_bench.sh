#!/bin/sh
# Builds and runs the store benchmark (store_bench.cpp) against the core
# library of a built build directory, which it only reads. Per document size
# it prints medians in ms: write_data_json and read_data_json through the
# dispatcher ("write", "read") and as bridge messages ("w bridge", "r bridge"),
# each beside its floor from the same run ("w floor": copy the bytes, fsync,
# rename, fsync the folder; "r floor": read the bytes and parse them once with
# simdjson), and the bridge figure over its floor ("bridge/x"): 1 means the
# command costs what the disk and one parse cost; what is above 1 is its own.
# Usage: bench/store_bench.sh [BUILD_DIR] [ROUNDS]   (never run in CI)
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/core_bench.sh" store_bench "${1:-$here/../build}" "${2:-15}"
