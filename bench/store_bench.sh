#!/bin/sh
# Builds and runs the store benchmark against a configured build directory.
# Usage: bench/store_bench.sh [BUILD_DIR] [ROUNDS]   (never run in CI)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rounds=${2:-15}
cmake --build "$build" --target lumavesta_core
out="$build/store_bench"
g++ -std=c++20 -O2 -DBOOST_ASIO_NO_DEPRECATED -I"$root/src" "$root/bench/store_bench.cpp" \
  "$build/liblumavesta_core.a" \
  $(pkg-config --cflags --libs libcurl openssl libzip libsecret-1 icu-uc) -lpthread -o "$out"
"$out" "$rounds"
