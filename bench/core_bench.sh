#!/bin/sh
# Builds one benchmark of bench/ against the core library of a configured
# build directory, then runs it with the remaining arguments.
# Usage: bench/core_bench.sh NAME BUILD_DIR [ARGS...]   (never run in CI)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
name=$1
build=$2
shift 2
cmake --build "$build" --target lumavesta_core
out="$build/$name"
g++ -std=c++20 -O2 -DBOOST_ASIO_NO_DEPRECATED -I"$here/../src" "$here/$name.cpp" "$build/liblumavesta_core.a" \
  $(pkg-config --cflags --libs libcurl openssl libzip libsecret-1 icu-uc simdjson) -lmdnsd -pthread -o "$out"
"$out" "$@"
