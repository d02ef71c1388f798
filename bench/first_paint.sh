#!/usr/bin/env bash
# The window door's first frames, as a screen grabber under Xvfb sees them, against a
# bare GTK web view started the same way in the same X server (the floor). Per run,
# in ms after the exec: the first frame of the window and its colour, the first frame
# showing the page's background, the boot overlay (the bare view: its red square),
# and the app's frame; see first_frames.c for what each means.
# Each pair ends with the figures the goals are stated in: the overlay's first frame
# minus the floor's, and the app's frame divided by the floor's first frame.
# Run by hand under `flock /tmp/bench.lock`; never part of the tests.
# Usage: bench/first_paint.sh PATH_TO_LUMAVESTA [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/own_network.sh"

if [ "${1:-}" = "--inside" ]; then
  bin=$2 runs=$3 tools=$4
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1 LUMAVESTA_CREDENTIALS=memory
  unset LUMAVESTA_DATA_DIR
  for i in $(seq 1 "$runs"); do
    floor=$("$tools/first_frames" 30000 --no-app "$tools/bare_webview")
    echo "run $i floor $floor"
    home=$(mktemp -d)
    data="$home/share/com.lumavesta.desktop"
    mkdir -p "$data"
    printf '{"version":1,"accepted":{"version":1,"acceptedAt":1700000000000,"source":"bundled"}}' > "$data/agreement.json"
    app=$(HOME=$home XDG_DATA_HOME=$home/share "$tools/first_frames" 30000 "$bin")
    echo "run $i app   $app"
    echo "$floor $app" | awk -v i="$i" '{ printf "run %d overlay-floor %+d ms  app/floor %.2f\n", i, $18 - $8, $20 / $8 }'
    rm -rf "$home"
  done
  exit 0
fi
bin=$(realpath "${1:?usage: first_paint.sh PATH_TO_LUMAVESTA [RUNS]}")
runs=${2:-5}
tools=$(mktemp -d)
trap 'rm -rf "$tools"' EXIT
cc -O2 "$here/first_frames.c" -lX11 -o "$tools/first_frames"
cc -O2 "$here/bare_webview.c" $(pkg-config --cflags --libs webkit2gtk-4.1) -o "$tools/bare_webview"
# -br: a black root, so the window's first frame shows against nothing.
xvfb-run -a -s "-screen 0 1400x900x24 -br" dbus-run-session -- "$0" --inside "$bin" "$runs" "$tools"
