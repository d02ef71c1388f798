#!/bin/sh
# Builds and runs the relay_stream benchmark against the core library of an
# existing build directory: bench/relay_stream_bench.sh [BUILD_DIR]
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/core_bench.sh" relay_stream_bench "${1:-$here/../build}"
