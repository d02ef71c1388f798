#!/bin/sh
# Builds and runs the library benchmark (library_bench.cpp): medians in ms of
# library_search over 100,000 entries and library_list of 10,000 files through
# the dispatcher ("core ms"), each beside its floor over the same folder
# ("tool ms": find -iname, ls -f, output to /dev/null), and their ratio: 1 is
# the file system's own cost; what is above 1 is the command's.
# Usage: bench/library_bench.sh [BUILD_DIR] [ROUNDS]   (never run in CI)
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/core_bench.sh" library_bench "${1:-$here/../build}" "${2:-9}"
