# shellcheck shell=bash disable=SC2154 # here: the sourcing bench's folder
# Sourced by the benches that run the app, after own_network.sh: their arguments, the
# window door (the app under Xvfb, driven through its inspector) and the medians.
# Usage: . "$here/lib.sh"

# PATH_TO_LUMAVESTA [RUNS] [window|serve|both] [SIZE...] into bin, runs, doors and sizes.
# Usage: bench_args SIZES_USAGE DEFAULT_RUNS DEFAULT_SIZES "$@"
bench_args() {
  local usage="usage: ${0##*/} PATH_TO_LUMAVESTA [RUNS] [window|serve|both] $1" default_runs=$2 default_sizes=$3
  shift 3
  bin=$(realpath "${1:?$usage}")
  # shellcheck disable=SC2034 # the caller's
  runs=${2:-$default_runs}
  # shellcheck disable=SC2034
  doors=${3:-both}
  shift $(( $# < 3 ? $# : 3 ))
  # shellcheck disable=SC2034
  sizes=${*:-$default_sizes}
}

print_load() { echo "load $(cut -d' ' -f1-3 /proc/loadavg)"; }

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# WebKit under Xvfb: no sandbox, software GL, no accessibility bus.
window_env() { export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1; }

# A home and a data directory of the window's own under WORK, the agreement accepted and
# the keys kept in memory; sets data (declare it local in the caller).
window_home() {
  export HOME="$1/home" XDG_DATA_HOME="$1/share" LUMAVESTA_CREDENTIALS=memory
  window_env
  unset LUMAVESTA_DATA_DIR
  data="$XDG_DATA_HOME/com.lumavesta.desktop"
  mkdir -p "$HOME" "$data"
  accept_agreement "$data"
}

# So that the app opens on its pages rather than on the agreement.
accept_agreement() {
  printf '{"version":1,"accepted":{"version":1,"acceptedAt":1700000000000,"source":"bundled"}}' > "$1/agreement.json"
}

# Runs this script again with --window-inside BIN ARGS... under Xvfb and a session bus of
# its own; its stderr (in LOG_DIR) is shown only when it fails.
# Usage: run_window_door LOG_DIR ARGS...
run_window_door() {
  local logs=$1
  shift
  xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- "$0" --window-inside "$bin" "$@" 2> "$logs/stderr" || { cat "$logs/stderr"; exit 1; }
}

# The doors $doors names, each printing its per-run lines: the window (in $work) and then
# node bench/SERVE_MJS BIN RUNS SIZE....
# Usage: both_doors SERVE_MJS
both_doors() {
  # shellcheck disable=SC2086
  if [ "$doors" != serve ]; then run_window_door "$work" "$work" "$runs" $sizes; fi
  # shellcheck disable=SC2086
  if [ "$doors" != window ]; then node "$here/$1" "$bin" "$runs" $sizes; fi
}

# The window door's side of run_window_door for the benches that time one size at a time:
# calls window_size WORK RUNS SIZE per size, then exits.
window_inside() {
  [ "${1:-}" = "--window-inside" ] || return 0
  bin=$2 work=$3 runs=$4
  shift 4
  local size
  for size in "$@"; do window_size "$work" "$runs" "$size"; done
  exit 0
}

# The app with its inspector on a free port; sets port and app (declare them local in the
# caller), logs into $work.
start_window() {
  port=$(free_port)
  WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$port" "$bin" > "$work/app.log" 2>&1 &
  app=$!
}
stop_window() {
  kill "$app"
  wait "$app" || true
}

# CPU ticks (USER_HZ) of a process.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# Waits until a process has been idle for 2 s (at most one tick in each half second), at
# most 15 s: what an engine still draws after a run is not the next run's. An overlay
# scrollbar starts fading out a second or so after the last scroll, so a shorter quiet
# ends before it.
quiet() {
  local t idle=0
  for _ in $(seq 1 30); do
    t=$(ticks "$1")
    sleep 0.5
    if [ $(( $(ticks "$1") - t )) -le 1 ]; then idle=$((idle + 1)); else idle=0; fi
    [ "$idle" -ge 4 ] && return 0
  done
}
# The WebKit web process under a process, once it is there (up to 10 s).
web_of() {
  local pid=""
  for _ in $(seq 1 100); do
    pid=$(pgrep -P "$1" -f WebKitWebProcess | awk 'NR == 1' || true)
    [ -n "$pid" ] && break
    sleep 0.1
  done
  [ -n "$pid" ] || { echo "window: no web process under $1" >&2; exit 1; }
  echo "$pid"
}

# Evaluates JS in the page behind an inspector port and prints its value.
# Usage: eval_at PORT JS [TIMEOUT_S]; eval_page JS [TIMEOUT_S] (the app's port)
eval_at() { node --experimental-websocket "$here/../tests/window/page_eval.mjs" "$1" "$2" "${3:-20}" 2>>"$work/eval.log"; }
eval_page() { eval_at "$port" "$@"; }
# Waits up to 2 minutes for JS to be true; gives up with the logs and the app ended.
# Usage: wait_at PORT JS; wait_for JS
wait_at() {
  for _ in $(seq 1 240); do
    [ "$(eval_at "$1" "$2" || true)" = true ] && return 0
    sleep 0.5
  done
  echo "window: waited in vain for $2"; cat "$work/app.log" "$work/eval.log"; kill "$app"; exit 1
}
wait_for() { wait_at "$port" "$1"; }
# From the page's frame to the generate page on its studio.
open_studio() {
  wait_for "!!document.querySelector('main[data-page]')"
  eval_page "(document.querySelector('[data-sidebar] [data-page=\"generate\"]').click(), true)" > /dev/null
  wait_for "!!document.querySelector('[data-generate-page][data-mode=\"studio\"]')"
}
# Later, so that the evaluation answers first.
reload_page() { eval_page "(setTimeout(() => location.reload(), 50), true)" > /dev/null || true; }

# An awk PROGRAM run over FILES with median.awk's functions.
# Usage: awk_medians PROGRAM FILE...
awk_medians() {
  local program=$1
  shift
  awk "$(cat "$here/median.awk")
$program" "$@"
}

# The median of column 3 per door and size beside the floor size's (beside_floor.awk).
# Usage: beside_floor FLOOR_SIZE RUN_LINES
beside_floor() { awk -v floor="$1" -f "$here/median.awk" -f "$here/beside_floor.awk" "$2"; }
