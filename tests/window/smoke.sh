#!/usr/bin/env bash
# Opens the real window under Xvfb: the page boots in WebKitGTK, a bridge
# round trip completes, a second launch hands over to the first and exits 0,
# and the page's own close button runs the close flow and ends the app with 0.
# The data directory of the app's earlier name is migrated before the page loads.
set -euo pipefail
bin=${1:?usage: smoke.sh PATH_TO_LUMAVESTA}

run_in_session() {
  export HOME="$work/home" XDG_DATA_HOME="$work/share" LUMAVESTA_TRACE_BRIDGE=1
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
  unset LUMAVESTA_DATA_DIR
  mkdir -p "$HOME" "$XDG_DATA_HOME/com.local.veltrano"
  printf '{"p": "%s/com.local.veltrano/outputs/a.png"}' "$XDG_DATA_HOME" > "$XDG_DATA_HOME/com.local.veltrano/studio.json"
  "$bin" > "$work/first.log" 2>&1 &
  first=$!
  for _ in $(seq 1 120); do
    grep -q "bridge: delivered to page$" "$work/first.log" 2>/dev/null && break
    kill -0 "$first" 2>/dev/null || { echo "window exited early"; cat "$work/first.log"; exit 1; }
    sleep 0.5
  done
  grep -q "bridge: delivered to page$" "$work/first.log" || { echo "no bridge round trip"; cat "$work/first.log"; exit 1; }
  echo "first window: page booted, bridge round trip done"
  data="$XDG_DATA_HOME/com.lumavesta.desktop"
  grep -q " \[info\] 已从老数据目录迁移 mode=rename$" "$data/logs/app.log" ||
    { echo "no migration logged"; cat "$data/logs/app.log" 2>/dev/null; exit 1; }
  grep -q "\"$data/outputs/a.png\"" "$data/studio.json" || { echo "paths not rewritten"; cat "$data/studio.json"; exit 1; }
  [ ! -e "$XDG_DATA_HOME/com.local.veltrano" ] || { echo "the old directory is still there"; exit 1; }
  echo "first window: the old data directory was migrated"

  set +e
  timeout 30 "$bin" > "$work/second.log" 2>&1
  second=$?
  set -e
  [ "$second" -eq 0 ] || { echo "second launch exited $second"; cat "$work/second.log"; exit 1; }
  kill -0 "$first" 2>/dev/null || { echo "first window died on second launch"; exit 1; }
  echo "second launch: handed over and exited 0"

  # No window manager runs here, so the 1280-pixel window sits at the top left
  # and its page-drawn close button near the title bar's right end.
  xdotool mousemove 1262 20 click 1
  for _ in $(seq 1 60); do kill -0 "$first" 2>/dev/null || break; sleep 0.25; done
  if kill -0 "$first" 2>/dev/null; then
    echo "the close button did not end the app"; cat "$work/first.log"; kill "$first"; exit 1
  fi
  set +e
  wait "$first"
  code=$?
  set -e
  [ "$code" -eq 0 ] || { echo "app exited $code after close"; cat "$work/first.log"; exit 1; }
  for step in "shell window_close" "invoke app_hide_to_tray" "shell window_destroy"; do
    grep -q "bridge: $step" "$work/first.log" || { echo "close flow missed: $step"; cat "$work/first.log"; exit 1; }
  done
  echo "close button: flushed, destroyed, exited 0"
}
if [ "${2:-}" = "--inside" ]; then
  work=$3
  run_in_session
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- "$0" "$bin" --inside "$work"

