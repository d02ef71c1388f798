#!/usr/bin/env bash
# Includes point down only. Each folder of src/ may include its own headers and
# those of the layers below it; the feature folders share one layer and reach
# each other only through their headers.
set -uo pipefail
src="${1:?usage: layers_test.sh SRC_DIR}"
cd "$src" || exit 2
find . -name '*.hpp' -o -name '*.cpp' | sort | xargs awk '
  BEGIN {
    n = split("app shell FEATURE store bridge net platform core base", order, " ")
    for (i = 1; i <= n; i++) rank[order[i]] = i
    split("relay account service migrate templates library webhook lan", f, " ")
    for (i in f) feature[f[i]] = 1
    status = 0
  }
  function layer(name) { return (name in feature) ? rank["FEATURE"] : ((name in rank) ? rank[name] : 0) }
  FNR == 1 {
    from = FILENAME; sub(/^\.\//, "", from); sub(/\/.*/, "", from)
    if (!layer(from)) { print "unknown layer: " FILENAME; status = 1 }
  }
  /^[ \t]*#[ \t]*include[ \t]*"/ {
    inc = $0; sub(/^[^"]*"/, "", inc); sub(/".*/, "", inc)
    to = inc; sub(/\/.*/, "", to)
    if (to == from || !layer(from)) next
    if (!layer(to)) { print FILENAME " includes " inc ": unknown layer"; status = 1 }
    else if (layer(to) < layer(from)) { print FILENAME " includes " inc ": " to " is above " from; status = 1 }
  }
  END { if (status == 0) print "layers: every include points down"; exit status }'
