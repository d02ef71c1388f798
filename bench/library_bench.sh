#!/bin/sh
# Builds and runs the library benchmark (library_search over 100,000 entries
# against find -iname, library_list of 10,000 files against ls -f).
# Usage: bench/library_bench.sh [BUILD_DIR] [ROUNDS]   (never run in CI)
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/core_bench.sh" library_bench "${1:-$here/../build}" "${2:-9}"
