#!/usr/bin/env bash
# A large bridge reply as the page reads it: read_data_json of a stored file of
# MB megabytes (default 10), sent over the serve door's WebSocket from inside
# Debian's chromium, timed from the send to the parsed reply. The floor is what
# the page cannot skip: JSON.parse of the same reply text, already in the page.
# Prints "reply-<MB>MB median-ms  floor median-ms  reply/floor" with the runs.
# (A fetch of the same bytes is no floor here: under Playwright it is slower.)
# Run by hand under `flock /tmp/bench.lock`; never part of the tests.
# Usage: bench/large_reply.sh PATH_TO_LUMAVESTA [RUNS] [MB]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/own_network.sh"
bin=$(realpath "${1:?usage: large_reply.sh PATH_TO_LUMAVESTA [RUNS] [MB]}")
runs=${2:-20}
mb=${3:-10}
work=$(mktemp -d)
serve_pid=""
cleanup() {
  if [ -n "$serve_pid" ]; then kill "$serve_pid" 2>/dev/null || true; wait "$serve_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
data="$work/data"
mkdir -p "$data"
printf '{"version":1,"accepted":{"version":1,"acceptedAt":1700000000000,"source":"bundled"}}' > "$data/agreement.json"
# Rows of text and numbers in the stored form (keys in byte order, as the store
# writes them), which read_data_json sends as it is.
python3 - "$data/big.json" "$mb" <<'PY'
import json, sys
path, mb = sys.argv[1], int(sys.argv[2])
rows, size, i = [], 0, 0
while size < mb * 1024 * 1024:
    row = {"id": f"row-{i}", "title": f"生成结果 {i} with some latin text", "score": i * 0.37, "prompt": "p" * 64}
    size += len(json.dumps(row, ensure_ascii=False).encode()) + 1
    rows.append(row)
    i += 1
with open(path, "w", encoding="utf-8") as f:
    json.dump({"rows": rows}, f, ensure_ascii=False, sort_keys=True, indent=2)
PY
LUMAVESTA_DATA_DIR="$data" LUMAVESTA_CREDENTIALS=memory "$bin" serve > "$work/url" 2> "$work/serve.log" &
serve_pid=$!
for _ in $(seq 1 100); do [ -s "$work/url" ] && break; sleep 0.1; done
node --experimental-websocket "$here/large_reply_chromium.mjs" "$(head -1 "$work/url")" "$runs" "$mb"
