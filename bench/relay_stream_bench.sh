#!/bin/sh
# Builds and runs the relay_stream benchmark (relay_stream_bench.cpp) against
# the core library of an existing build directory. Beside each figure of
# relay_stream it prints its floor, a plain curl client reading the same
# loopback SSE stream: for a flood of events the events per second and their
# ratio relay/curl (1: as fast as curl), for paced events the median and p99
# time from the server's write to the consumer, and the median added per event.
# Usage: bench/relay_stream_bench.sh [BUILD_DIR]   (never run in CI)
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/core_bench.sh" relay_stream_bench "${1:-$here/../build}"
