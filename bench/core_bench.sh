#!/bin/sh
# Builds one benchmark of bench/ against the core library of a build directory,
# as that directory holds it (the directory is only read: build it first), into
# a temporary directory, then runs it with the remaining arguments.
# Usage: bench/core_bench.sh NAME BUILD_DIR [ARGS...]   (never run in CI)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
name=$1
build=$2
shift 2
lib="$build/liblumavesta_core.a"
if [ ! -f "$lib" ]; then
  echo "$lib not found: build the core there first (cmake --build $build --target lumavesta_core)" >&2
  exit 1
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
g++ -std=c++20 -O2 -DBOOST_ASIO_NO_DEPRECATED -I"$here/../src" "$here/$name.cpp" "$lib" \
  $(pkg-config --cflags --libs libcurl openssl libzip libsecret-1 icu-uc icu-i18n simdjson libnghttp2 libbrotlidec) -lmdnsd -pthread -o "$tmp/$name"
"$tmp/$name" "$@"
