#!/usr/bin/env bash
# Builds and runs the relay_stream benchmark against the core library of an
# existing build directory: bench/relay_stream_bench.sh [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
build="${1:-$root/build}"
core="$build/liblumavesta_core.a"
[ -f "$core" ] || { echo "no $core: build the project first (cmake --build $build)" >&2; exit 1; }
out="$build/relay_stream_bench"
g++ -std=c++20 -O2 -DBOOST_ASIO_NO_DEPRECATED -I"$root/src" "$here/relay_stream_bench.cpp" "$core" \
  $(pkg-config --cflags --libs libcurl openssl libzip libsecret-1 icu-uc) -pthread -o "$out"
"$out"
