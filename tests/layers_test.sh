#!/usr/bin/env bash
# Includes point down only. Each folder of src/ may include its own headers and
# those of the layers below it; the feature folders share one layer and reach
# each other only through headers named after the folder's public files.
set -uo pipefail
src="${1:?usage: layers_test.sh SRC_DIR}"
layers=(app shell FEATURE store bridge net platform core base)
features=" relay account service migrate templates library webhook lan "

rank() {  # layer index of a top-level folder of src/
  local name=$1 i
  [[ "$features" == *" $name "* ]] && name=FEATURE
  for i in "${!layers[@]}"; do
    [[ "${layers[$i]}" == "$name" ]] && { echo "$i"; return; }
  done
  echo -1
}

status=0
while IFS= read -r file; do
  from=${file#"$src"/}; from=${from%%/*}
  from_rank=$(rank "$from")
  if [[ $from_rank -lt 0 ]]; then
    echo "unknown layer: $file"; status=1; continue
  fi
  while IFS= read -r inc; do
    to=${inc%%/*}
    [[ "$to" == "$from" ]] && continue
    to_rank=$(rank "$to")
    if [[ $to_rank -lt 0 ]]; then
      echo "$file includes $inc: unknown layer"; status=1
    elif [[ $to_rank -lt $from_rank ]]; then
      echo "$file includes $inc: $to is above $from"; status=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find "$src" -name '*.hpp' -o -name '*.cpp' | sort)
[[ $status -eq 0 ]] && echo "layers: every include points down"
exit $status
