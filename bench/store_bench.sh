#!/bin/sh
# Builds and runs the store benchmark against the core library of a built
# build directory, which it only reads.
# Usage: bench/store_bench.sh [BUILD_DIR] [ROUNDS]   (never run in CI)
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/core_bench.sh" store_bench "${1:-$here/../build}" "${2:-15}"
