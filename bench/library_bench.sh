#!/bin/sh
# Builds and runs the library benchmark against a configured build directory.
# Usage: bench/library_bench.sh [BUILD_DIR] [ROUNDS]   (never run in CI)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rounds=${2:-9}
cmake --build "$build" --target lumavesta_core
out="$build/library_bench"
g++ -std=c++20 -O2 -DBOOST_ASIO_NO_DEPRECATED -I"$root/src" "$root/bench/library_bench.cpp" \
  "$build/liblumavesta_core.a" \
  $(pkg-config --cflags --libs libcurl openssl libzip libsecret-1 icu-uc) -lpthread -o "$out"
"$out" "$rounds"
