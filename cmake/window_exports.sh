#!/bin/sh
# Lists the symbols the window module leaves undefined that the core or the
# asset table define: a dynamic list (the executable exports only these) and
# a linker script whose EXTERN pulls them in from the archives.
# Usage: window_exports.sh MODULE LIST_OUT EXTERN_OUT ARCHIVE...
set -eu
module=$1 list=$2 externs=$3
shift 3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
nm -D --undefined-only "$module" | awk '{print $NF}' | sort -u >"$tmp/wanted"
nm -g --defined-only "$@" 2>/dev/null | awk 'NF == 3 && $2 != "U" {print $3}' | sort -u >"$tmp/defined"
comm -12 "$tmp/wanted" "$tmp/defined" >"$tmp/both"
{ echo '{'; sed 's/.*/  &;/' "$tmp/both"; echo '};'; } >"$list.new"
{ printf 'EXTERN('; tr '\n' ' ' <"$tmp/both"; echo ')'; } >"$externs.new"
mv "$list.new" "$list"
mv "$externs.new" "$externs"
