#!/usr/bin/env bash
# Opens the real window under Xvfb: a first launch with a file argument opens the
# window with its icon at six sizes (the 512 px one is over what X11 carries) and the
# desktop entry's class and application id, the page boots in WebKitGTK, a bridge round trip completes (a message
# with a lone surrogate escape is answered too), a picture of
# the asset scheme loaded in CORS mode draws on a canvas that can be exported (a
# plain load taints it), second launches with and without arguments hand over to
# the first, exit 0 and bring its hidden window back with the focus,
# a sheet's body reads the same over the page's text as over a blank page (no
# blur is drawn here), the image viewer's "复制" leaves a PNG on the X clipboard and "另存为" saves
# through the GTK file chooser (and a cancelled chooser writes nothing), real GTK
# drags move shelf cards between stacks with and without Shift and a Shift-held
# history thumbnail still drops on the shelf, with a pen stroke drawn with the pointer
# unsaved in the image editor a close from the title bar or the window manager asks the
# editor's discard question and the window stays past the core's wait for the page
# (while a second launch without a session bus finds the data directory's window lock,
# says so and exits 1, and invoke still answers), the editor then saves that stroke to
# the shelf, files dragged from another application
# (a stand-in file manager) land on the shelf and the studio's references with
# each target's refusals and the door's own for a folder, a FIFO and a dangling
# link, a right-click opens WebKit's editing menu in a text field and no menu
# elsewhere, two close clicks 10 ms apart flush a dirty grid row once and end the
# app with 0, launches with a thousand arguments, a non-UTF-8 one or a missing
# file open the window as usual and end at once when closed from the title bar, the
# window manager or by SIGTERM, a grid row typed within 400 ms is written before the
# window manager's close, SIGTERM, or SIGTERM, SIGINT (Ctrl+C in the terminal) or SIGHUP to
# the app's whole process group or SIGTERM and SIGHUP at once (a session's end) ends the app,
# which then leaves none of its processes (the page's, the network's) behind, nor when it is
# killed outright; it ends with 0 when its page's process dies while the close flow waits for
# it; a page's process that dies on its own has the window load the page again from what was
# saved, say so once, and hear no answer meant for the page that died (one killed at every
# start is loaded three times, then the app ends with 1); SIGTERM over an unsaved edit asks
# nothing and ends it through the close flow. The tooltip of the button that opened
# the image editor is not drawn over the editor. A serve tab opened beside the window takes
# the data directory once the window's page has written a row typed within 400 ms, and the page's
# continue button takes it back. On a 1024 × 640 screen without a window
# manager the window fits the screen, its close button on it. Under a window manager
# (metacity) the page's title bar moves the window by a drag and maximises it by a double
# click, a flick released before the move could begin leaves the window where it is, and
# with the image editor open its buttons maximise, minimise and close the window and its
# drag still moves it. The data directory of the app's earlier name,
# which holds the history, the shelf and an accepted user agreement (so no gate
# covers the page), is migrated before the page loads. The page's process gets the
# app's later start of the JS engine's optimising tier, or the user's own.
set -Eeuo pipefail
# A step that fails without a word of its own (a page_eval timed out inside x=$(...)) still
# says where it stopped and what the inspector said; not where errors are let through.
trap 'case $- in *e*) echo "smoke: stopped at line $LINENO: $BASH_COMMAND" >&2
  tail -n 5 "${work:-/nonexistent}/eval.log" >&2 2>/dev/null || true ;; esac' ERR
bin=${1:?usage: smoke.sh PATH_TO_LUMAVESTA}
# The stand-in file manager, built with the tests.
drag_source="$(cd "$(dirname "$bin")" && pwd)/tests/drag_source"
[ -x "$drag_source" ] || { echo "missing $drag_source (build the tests)"; exit 1; }

# Waits until a window's log ($3, the first window's by default) has a line
# matching $1 (an extended regex).
wait_for_log() {
  local log=${3:-$work/first.log}
  for _ in $(seq 1 ${2:-60}); do
    grep -qE "$1" "$log" 2>/dev/null && return 0
    sleep 0.25
  done
  echo "never saw: $1"; cat "$log"; exit 1
}

# A history entry with a 96 × 64 picture, for the viewer, in the data
# directory of the app's earlier name (paths name that directory).
seed_history() {
  local old="$XDG_DATA_HOME/com.local.veltrano"
  mkdir -p "$old/outputs"
  python3 - "$old/outputs/gen-1.png" <<'PY'
import struct, sys, zlib
w, h = 96, 64
rows = b''.join(b'\0' + b''.join(bytes((x * 2, y * 3, 160)) for x in range(w)) for y in range(h))
chunk = lambda t, d: struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))
png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0))
png += chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b'')
open(sys.argv[1], 'wb').write(png)
PY
  printf '[{"id":"s-1","kind":"image","title":"smoke","createdAt":1700000000000,"resultText":null,"resultPath":"%s","source":"studio"}]' \
    "$old/outputs/gen-1.png" > "$old/history.json"
  printf '{"version":1,"accepted":{"version":1,"acceptedAt":1700000000000,"source":"bundled"}}' > "$old/agreement.json"
}

# Three small pictures on the shelf: red and green in the first stack, blue in
# the second; in the old data directory, like the history.
seed_shelf() {
  mkdir -p "$XDG_DATA_HOME/com.local.veltrano/shelf"
  python3 - "$XDG_DATA_HOME/com.local.veltrano" <<'PY'
import json, struct, sys, zlib
d = sys.argv[1]
def png(name, rgb):
    rows = b''.join(b'\0' + bytes(rgb) * 90 for _ in range(120))
    chunk = lambda t, x: struct.pack('>I', len(x)) + t + x + struct.pack('>I', zlib.crc32(t + x))
    open(f'{d}/shelf/{name}', 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 90, 120, 8, 2, 0, 0, 0))
                                     + chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b''))
    return {'id': name.split('.')[0], 'kind': 'image', 'name': name, 'createdAt': 1, 'path': f'{d}/shelf/{name}', 'mimeType': 'image/png'}
slots = [[png('red.png', (220, 60, 60)), png('green.png', (60, 180, 90))], [png('blue.png', (60, 90, 220))], []]
json.dump({'version': 1, 'slots': [{'id': f'slot-{i + 1}', 'items': s} for i, s in enumerate(slots)]}, open(f'{d}/shelf.json', 'w'))
PY
}

# The stacks of shelf.json as "red,green|blue|" (names without extension).
shelf_stacks() {
  python3 -c 'import json,sys; print("|".join(",".join(i["name"].rsplit(".", 1)[0] for i in s["items"]) for s in json.load(open(sys.argv[1]))["slots"]))' \
    "$data/shelf.json"
}

wait_for_stacks() {
  for _ in $(seq 1 40); do [ "$(shelf_stacks)" = "$1" ] && return 0; sleep 0.25; done
  echo "shelf stacks: $(shelf_stacks), wanted $1"; cat "$work/first.log"; exit 1
}

# A GTK drag with the primary button from one point to another, Shift held when $5 is "shift".
drag() {
  [ "${5:-}" = shift ] && xdotool keydown shift
  xdotool mousemove "$1" "$2" sleep 0.3 mousedown 1
  for _ in 1 2 3 4 5 6; do xdotool mousemove_relative -- -3 3 sleep 0.05; done
  local steps=8
  for i in $(seq 1 $steps); do
    xdotool mousemove $(( $1 + ($3 - $1) * i / steps )) $(( $2 + ($4 - $2) * i / steps )) sleep 0.1
  done
  xdotool sleep 0.3 mouseup 1
  [ "${5:-}" = shift ] && xdotool keyup shift
  return 0
}

# The pointer at the window's right edge brings the shelf out.
shelf_out() {
  xdotool mousemove 1279 420 sleep 0.6 mousemove 1214 420 sleep 0.6
}

# Evaluates the expression $1 in the page and prints its value (waiting $2 seconds
# at most, 20 by default).
page_eval() {
  node --experimental-websocket "$here/page_eval.mjs" "$inspector" "$1" "${2:-20}" 2>>"$work/eval.log"
}

# The JS engine's tier-up thresholds in the environment of the WebKit web process
# under $first, as one line of NAME=VALUE (the names without "JSC_thresholdFor").
page_js_thresholds() {
  local pid
  pid=$(pgrep -P "$first" -x WebKitWebProces | head -1)
  [ -n "$pid" ] || { echo "no page process under $first"; exit 1; }
  tr '\0' '\n' < "/proc/$pid/environ" |
    sed -n "s/^JSC_thresholdFor\(\(FTL\)\{0,1\}Optimize\(AfterWarmUp\|AfterLongWarmUp\|Soon\)=\)/\1/p" | LC_ALL=C sort | xargs
}
# What the window gives the page's process when the user set none of them.
default_thresholds="FTLOptimizeAfterWarmUp=200000 OptimizeAfterLongWarmUp=5000 OptimizeAfterWarmUp=5000 OptimizeSoon=5000"

# The centre of the page element matching the CSS selector $1, as "x y" (the page
# lies at the screen's top left), through the remote inspector; waits a while for
# it to be there, to stand still (a page still laying out moves it) and to lie on top.
center_of() {
  local at
  at=$(page_eval "new Promise((ok) => {
    let tries = 0, last = ''
    const look = () => {
      const e = document.querySelector('$1'), r = e?.getBoundingClientRect()
      const x = r && Math.round(r.x + r.width / 2), y = r && Math.round(r.y + r.height / 2)
      const at = r ? x + ' ' + y : ''
      const ready = at !== '' && at === last && e.contains(document.elementFromPoint(x, y))
      last = at
      if (ready || ++tries > 150) ok(ready ? at : '')
      else setTimeout(look, 100)
    }
    look()
  })" 40) || at=""
  [ -n "$at" ] || { echo "no $1 on the page" >&2; cat "$work/eval.log" "$work/first.log" >&2; exit 1; }
  echo "$at"
}

# The screen point of the page's point ($1, $2) in the window $in_window, which a window
# manager places where it likes: the window's position, past the shadow GTK draws around
# it there (_GTK_FRAME_EXTENTS: left, right, top, bottom).
page_at() {
  local wx wy left top
  read -r wx wy _ _ < <(window_geometry)
  read -r left _ top _ < <(xprop -id "$in_window" _GTK_FRAME_EXTENTS | sed -n 's/.*= *//p' | tr -d ','; echo)
  echo $(( wx + ${left:-0} + $1 )) $(( wy + ${top:-0} + $2 ))
}

# Clicks at the middle of the page element matching $1: at that point of the screen, or
# in the window $in_window when it is set.
click_on() {
  local at
  at=$(center_of "$1")
  [ -n "${in_window:-}" ] && at=$(page_at $at)
  xdotool mousemove $at click 1
}

# Waits until the page matches the CSS selector $1.
wait_for_page() {
  for _ in $(seq 1 60); do
    [ "$(page_eval "!!document.querySelector('$1')")" = true ] && return 0
    sleep 0.25
  done
  echo "the page never matched $1"; cat "$work/first.log"; exit 1
}

# Files for launches and drops: a small picture, a text, a file of no kind the app
# takes, a picture over the shelf's 20 MiB, and what is no file to read.
make_files() {
  local d="$work/files"
  mkdir -p "$d/folder"
  python3 - "$d/pic.png" <<'PY'
import struct, sys, zlib
w, h = 40, 30
rows = b''.join(b'\0' + bytes((200, 60, 60)) * w for _ in range(h))
chunk = lambda t, x: struct.pack('>I', len(x)) + t + x + struct.pack('>I', zlib.crc32(t + x))
open(sys.argv[1], 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0))
                              + chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b''))
PY
  echo "a note from the desktop" > "$d/note.txt"
  head -c 64 /dev/urandom > "$d/data.bin"
  truncate -s 21M "$d/big.png"
  mkfifo "$d/pipe"
  ln -s "$d/gone.png" "$d/dangling"
}

# How many windows of the app are mapped (its popup menus included).
app_windows() {
  xdotool search --onlyvisible --classname '^com\.lumavesta\.desktop$' | wc -l
}

# Starts the stand-in file manager below the app's window with the files $@; it
# ends when a drag from it ends.
start_file_manager() {
  "$drag_source" 1290 830 "$@" > "$work/source.log" 2>&1 &
  source_pid=$!
  for _ in $(seq 1 40); do grep -qx ready "$work/source.log" && return 0; sleep 0.25; done
  echo "the drag source did not start"; cat "$work/source.log"; exit 1
}

# Drags the files $4… from the stand-in file manager and drops them at ($2, $3) on
# the page element matching $1, once the window has taken the drag in and that
# element lies under the pointer (the shelf slides out first).
drop_files() {
  local target=$1 x=$2 y=$3 entered dropped
  shift 3
  start_file_manager "$@"
  entered=$(grep -c '^bridge: file drag enter' "$work/first.log" || true)
  dropped=$(grep -c '^bridge: file drag drop' "$work/first.log" || true)
  xdotool mousemove 1340 860 sleep 0.3 mousedown 1
  for _ in 1 2 3 4 5 6; do xdotool mousemove_relative -- -3 3 sleep 0.05; done
  for i in $(seq 1 8); do
    xdotool mousemove $(( 1322 + (x - 1322) * i / 8 )) $(( 878 + (y - 878) * i / 8 )) sleep 0.1
  done
  # A busy file manager may begin its drag late: move on the spot until the window has it.
  for i in $(seq 1 40); do
    [ "$(grep -c '^bridge: file drag enter' "$work/first.log" || true)" -gt "$entered" ] &&
      [ "$(page_eval "!!document.elementFromPoint($x, $y)?.closest('$target')")" = true ] && break
    xdotool mousemove $(( x + i % 2 )) "$y" sleep 0.2
  done
  xdotool mousemove "$x" "$y" sleep 0.2 mouseup 1
  for _ in $(seq 1 40); do kill -0 "$source_pid" 2>/dev/null || break; sleep 0.25; done
  if kill -0 "$source_pid" 2>/dev/null; then
    echo "the drag from the file manager never ended"; exit 1
  fi
  wait "$source_pid" || true
  [ "$(grep -c '^bridge: file drag drop' "$work/first.log" || true)" -gt "$dropped" ] ||
    { echo "the window saw no drop"; cat "$work/first.log"; exit 1; }
}

# From now on the page keeps the text of every toast it shows (toasts go after a while).
record_toasts() {
  [ "$(page_eval "(() => {
    window.__lvToasts = []
    new MutationObserver(() => {
      for (const t of document.querySelectorAll('[data-sonner-toast]')) {
        if (!window.__lvToasts.includes(t.textContent)) window.__lvToasts.push(t.textContent)
      }
    }).observe(document.body, { childList: true, subtree: true, characterData: true })
    return 'recording'
  })()")" = recording ] || { echo "could not watch the toasts"; exit 1; }
}

# Waits until the page has shown toasts with each of the texts $@.
wait_for_toasts() {
  local want missing
  want=$(printf '%s\n' "$@" | python3 -c 'import json,sys; print(json.dumps(sys.stdin.read().splitlines()))')
  missing=$(page_eval "new Promise((ok) => {
    const want = $want
    let tries = 0
    const tick = () => {
      const missing = want.filter((w) => !window.__lvToasts.some((t) => t.includes(w)))
      if (missing.length === 0 || ++tries > 300) ok(missing.join(' / '))
      else setTimeout(tick, 100)
    }
    tick()
  })" 40)
  [ -z "$missing" ] || {
    echo "no toast: $missing (seen: $(page_eval "window.__lvToasts.join(' | ')"))"; grep -v "delivered" "$work/first.log"; exit 1
  }
}

# Composited without a GPU, WebKitGTK draws no backdrop blur, so only a sheet's own fill
# keeps the page's text out of it: in both themes, the agreement sheet's body over the
# account page's text is grabbed from the screen, then again with the page hidden, and
# no colour may differ by more than 2 levels (the page marked as painted in software
# makes the fill opaque).
sheet_over_page_text() {
  local theme at most
  for theme in light dark; do
    at=$(page_eval "(async () => {
      const root = document.documentElement
      root.classList.toggle('dark', '$theme' === 'dark')
      root.classList.toggle('light', '$theme' === 'light')
      const until = async (f) => { for (let i = 0; i < 100 && !f(); i++) await new Promise((ok) => setTimeout(ok, 100)); return f() }
      document.querySelector('[data-sidebar] [data-page=\"account\"]').click()
      await until(() => document.querySelector('[data-open-agreement]'))
      document.querySelector('[data-open-agreement]').click()
      await until(() => document.querySelector('[data-agreement-gate] .agreement-html p') && !document.querySelector('[class*=\"-enter-active\"]'))
      await new Promise((ok) => setTimeout(ok, 300))
      document.getAnimations().forEach((a) => a.pause())
      // Inside the body by more than the few pixels the window sits from the screen's corner.
      const r = document.querySelector('[data-agreement-body]').getBoundingClientRect()
      return [r.x + 16, r.y + 16, r.width - 32, r.height - 32].map(Math.round).join(' ')
    })()" 30) || { echo "the agreement sheet did not open: $at"; cat "$work/eval.log"; exit 1; }
    python3 "$here/screen.py" grab $at "$work/over-page.rgb"
    page_eval "new Promise((ok) => {
      document.querySelector('main').style.visibility = 'hidden'
      requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => ok('hidden'), 200)))
    })" > /dev/null
    python3 "$here/screen.py" grab $at "$work/over-blank.rgb"
    page_eval "(() => {
      document.querySelector('main').style.visibility = ''
      document.querySelector('[data-agreement-gate] [data-close]').click()
      document.getAnimations().forEach((a) => a.play())
      return 'closed'
    })()" > /dev/null
    most=$(python3 "$here/screen.py" diff "$work/over-page.rgb" "$work/over-blank.rgb")
    [ "${most%% *}" -le 2 ] || { echo "$theme theme: the page's text reads through the sheet ($most)"; exit 1; }
    echo "$theme theme: the page's text does not read through a sheet ($most)"
    sleep 0.5
  done
  page_eval "(() => { document.documentElement.classList.replace('dark', 'light'); return 'light' })()" > /dev/null
}

# Waits until the app's window is mapped and has the keyboard focus.
wait_for_focus() {
  for _ in $(seq 1 40); do
    [ "$(xdotool getwindowfocus 2>/dev/null)" = "$appwin" ] && [ "$(xdotool search --onlyvisible --name '^Lumavesta$')" = "$appwin" ] && return 0
    sleep 0.25
  done
  echo "$1: the window is not back with the focus (focus $(xdotool getwindowfocus), window $appwin)"; exit 1
}

# A second launch with the arguments $@ while another window ($other) has the focus
# and the app's window is unmapped (what minimised is without a window manager): it
# exits 0, and the first window is back, focused, and the only one.
second_launch() {
  xdotool windowfocus --sync "$other" windowunmap --sync "$appwin"
  set +e
  timeout 30 "$bin" "$@" > "$work/second.log" 2>&1
  local code=$?
  set -e
  [ "$code" -eq 0 ] || { echo "second launch ($*) exited $code"; cat "$work/second.log"; exit 1; }
  kill -0 "$first" 2>/dev/null || { echo "first window died on second launch"; exit 1; }
  wait_for_focus "second launch ($*)"
  [ "$(xdotool search --onlyvisible --name '^Lumavesta$' | wc -l)" -eq 1 ] || { echo "a second window opened"; exit 1; }
  echo "second launch${1:+ with arguments}: exited 0, the first window is back and focused"
}

# The id of the window titled $1 (a file chooser) once it is mapped; $2 names it, $3 is the log
# shown when it never is.
wait_for_chooser() {
  local id=""
  for _ in $(seq 1 40); do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1) && [ -n "$id" ] && break
    sleep 0.25
  done
  [ -n "$id" ] || { echo "$2 did not open" >&2; cat "$3" >&2; exit 1; }
  echo "$id"
}

# Waits until nothing on the page matches the CSS selector $1.
wait_for_no_page() {
  for _ in $(seq 1 60); do
    [ "$(page_eval "!document.querySelector('$1')")" = true ] && return 0
    sleep 0.25
  done
  echo "the page still matches $1"; cat "$work/first.log"; exit 1
}

# Asks the window to close in one of three ways: its title bar's close button
# ("title-bar"), the window manager's close ("wm": WM_DELETE_WINDOW, what Alt+F4, a dock
# or an overview sends; no window manager runs here, so the test sends it as one does)
# or a signal: "signal" SIGTERM to the app, "group-term", "group-int" and "group-hup" to the
# app's whole process group with its page's process (kill -- -PGID; a terminal's Ctrl+C, its hang-up),
# "session-end" SIGTERM and at once SIGHUP to it, as systemd ends a session's processes;
# "page-dies" SIGTERM to the app while its page's process is stopped, which is killed once
# the app has asked the page to close.
close_window() {
  local page
  case $1 in
    title-bar) click_on '[data-title-bar] .win-btn.is-close' ;;
    wm) python3 "$here/screen.py" delete "$appwin" ;;
    signal) kill -TERM "$first" ;;
    group-term) kill -TERM -- "-$first" ;;
    group-int) kill -INT -- "-$first" ;;
    group-hup) kill -HUP -- "-$first" ;;
    session-end) kill -TERM -- "-$first"; kill -HUP -- "-$first" ;;
    page-dies)
      page=$(pgrep -P "$first" -x WebKitWebProces | head -1)
      [ -n "$page" ] || { echo "no page process under $first"; exit 1; }
      kill -STOP "$page"
      kill -TERM "$first"
      wait_for_log "^bridge: close request asks nothing$" 40 "$work/launch.log"
      kill -KILL "$page" ;;
  esac
}

# Waits until no process of the app's group ($first's: its page's and network processes)
# is left; $1 says what ended the app.
wait_group_gone() {
  for _ in $(seq 1 40); do pgrep -g "$first" > /dev/null || return 0; sleep 0.25; done
  echo "$1: the app's processes outlived it: $(ps -o pid=,comm= -g "$first" | xargs)"; exit 1
}

# Waits until the window's process ($first, logging to $2) has ended with 0; $1 says what ended it.
wait_exit() {
  for _ in $(seq 1 60); do kill -0 "$first" 2>/dev/null || break; sleep 0.25; done
  kill -0 "$first" 2>/dev/null && { echo "$1: the app did not end"; cat "$2"; exit 1; }
  local code
  set +e
  wait "$first"
  code=$?
  set -e
  [ "$code" -eq 0 ] || { echo "$1: exited $code"; cat "$2"; exit 1; }
}

# Launches a window with the arguments $@ (its log in $work/launch.log, the environment
# $launch_env added) in a process group and session of its own, as from a terminal or a
# desktop session, and waits until its page has booted; $first (also the group's id) and
# $appwin name it. SIGINT is as a terminal leaves it, not ignored as for a job in the background.
launch_env=()
launch() {
  setsid env --default-signal=INT "${launch_env[@]}" WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$inspector" "$bin" "$@" > "$work/launch.log" 2>&1 &
  first=$!
  for _ in $(seq 1 120); do
    grep -q "bridge: delivered to page$" "$work/launch.log" && break
    kill -0 "$first" 2>/dev/null || { echo "launch ($*): exited early"; cat "$work/launch.log"; exit 1; }
    sleep 0.25
  done
  wait_for_log "bridge: delivered to page$" 1 "$work/launch.log"
  appwin=$(xdotool search --onlyvisible --name '^Lumavesta$')
  [ -n "$appwin" ] && [ "$(echo "$appwin" | wc -l)" -eq 1 ] || { echo "launch ($*): not one window: $appwin"; exit 1; }
  # The boot overlay takes clicks until it has faded.
  [ "$(page_eval "new Promise((ok) => {
    let tries = 0
    const look = () => (!document.getElementById('app-boot') || ++tries > 120 ? ok(!document.getElementById('app-boot')) : setTimeout(look, 250))
    look()
  })" 40)" = true ] || { echo "launch ($*): the page did not finish booting"; cat "$work/launch.log"; exit 1; }
}

# How many tooltips of the app's window are drawn.
tooltips_shown() {
  local w n=0
  for w in $(xdotool search --onlyvisible --classname '^com\.lumavesta\.desktop$'); do
    xprop -id "$w" _NET_WM_WINDOW_TYPE | grep -q _NET_WM_WINDOW_TYPE_TOOLTIP && n=$(( n + 1 ))
  done
  echo "$n"
}

# From the history page, the image editor on the history's picture with a pen stroke drawn
# with the real pointer across its middle: an edit nothing has saved. With $1 "tooltip": the
# 编辑 button, clicked as soon as the pointer is on it, leaves no tooltip over the editor
# past GTK's tooltip delay (half a second) under the still pointer.
edit_history_picture() {
  click_on '[data-sidebar] [data-page="history"]'
  click_on '[data-history-row]'
  wait_for_page '[data-detail-edit]'
  click_on '[data-detail-edit]'
  wait_for_page '[data-image-editor][data-ready="true"]'
  if [ "${1:-}" = tooltip ]; then
    sleep 1
    [ "$(tooltips_shown)" -eq 0 ] || { echo "a tooltip is drawn over the image editor"; exit 1; }
  fi
  click_on '[data-editor-tool="pen"]'
  click_on '[data-weight-level="粗"]'
  local sx sy sw sh
  read -r sx sy sw sh < <(page_eval "(() => {
    const r = document.querySelector('[data-editor-surface]').getBoundingClientRect()
    return [r.x, r.y, r.width, r.height].map(Math.round).join(' ')
  })()")
  xdotool mousemove $(( sx + sw / 5 )) $(( sy + sh / 2 )) sleep 0.2 mousedown 1
  for i in $(seq 1 12); do xdotool mousemove $(( sx + sw / 5 + sw * 3 / 5 * i / 12 )) $(( sy + sh / 2 )) sleep 0.05; done
  xdotool sleep 0.2 mouseup 1
  wait_for_page '[data-image-editor][data-dirty="true"]'
}

# The grid's first row renamed "$1-N" anew every 100 ms: its write, 400 ms after the last
# change, never comes before the close does, however slow this machine is.
keep_typing_row() {
  click_on '[data-sidebar] [data-page="generate"]'
  click_on '[data-value="grid"]'
  wait_for_page '[data-row-name]'
  [ "$(page_eval "(() => {
    const name = document.querySelector('[data-row-name]')
    let n = 0
    setInterval(() => {
      name.value = '$1-' + ++n
      name.dispatchEvent(new Event('input', { bubbles: true }))
    }, 100)
    return 'typing'
  })()")" = typing ] || { echo "could not type in the grid"; exit 1; }
  sleep 0.5
}

# The window's outer position and size on the screen, as "X Y W H".
window_geometry() {
  xdotool getwindowgeometry --shell "$appwin" | awk -F= '/^(X|Y|WIDTH|HEIGHT)=/ { printf "%s ", $2 } END { print "" }'
}

# Whether the window manager has the window maximised.
maximized() {
  xprop -id "$appwin" _NET_WM_STATE | grep -q '_NET_WM_STATE_MAXIMIZED_HORZ'
}

# Waits until `maximized` answers $1 ("yes" or "no"); $2 says what was done.
wait_maximized() {
  for _ in $(seq 1 40); do
    if maximized; then [ "$1" = yes ] && return 0; else [ "$1" = no ] && return 0; fi
    sleep 0.25
  done
  echo "$2: the window is not $( [ "$1" = yes ] && echo maximised || echo restored) ($(xprop -id "$appwin" _NET_WM_STATE))"; exit 1
}

# How many moves the page has asked the core for, in the log of the window under the
# window manager.
moves_asked() {
  grep -c '^bridge: shell window_start_drag$' "$work/launch.log" || true
}

# Whether the window now lies ($3, $4) away from ($1, $2), give or take a few pixels.
moved_by() {
  local ax ay
  read -r ax ay _ _ < <(window_geometry)
  [ $(( ax - $1 - $3 )) -ge -6 ] && [ $(( ax - $1 - $3 )) -le 6 ] && [ $(( ay - $2 - $4 )) -ge -6 ] && [ $(( ay - $2 - $4 )) -le 6 ]
}

# A press on the title bar's drag region, moved by ($1, $2) in small steps, then released:
# the window moves along by the same way, give or take a few pixels. The page asks for the
# move once the pointer has gone a few pixels, and the window manager takes the pointer a
# while after that, so the button is held until the window has come along.
drag_title_bar() {
  local x y bx by before asked
  read -r x y < <(page_at $(center_of '[data-title-bar] [data-drag-region]'))
  before=$(window_geometry)
  read -r bx by _ _ <<< "$before"
  asked=$(moves_asked)
  xdotool mousemove "$x" "$y" sleep 0.3 mousedown 1
  for _ in 1 2; do xdotool mousemove_relative -- $(( $1 / 10 )) $(( $2 / 10 )) sleep 0.05; done
  for _ in $(seq 1 40); do [ "$(moves_asked)" -gt "$asked" ] && break; sleep 0.25; done
  [ "$(moves_asked)" -gt "$asked" ] || { xdotool mouseup 1; echo "$3: the page asked for no move"; exit 1; }
  for _ in $(seq 3 10); do xdotool mousemove_relative -- $(( $1 / 10 )) $(( $2 / 10 )) sleep 0.05; done
  # The window manager places the window at the motions it sees: on the spot until it has.
  for i in $(seq 1 40); do
    moved_by "$bx" "$by" "$1" "$2" && break
    xdotool mousemove_relative -- $(( i % 2 * 2 - 1 )) 0 sleep 0.25
  done
  xdotool mouseup 1
  moved_by "$bx" "$by" "$1" "$2" ||
    { echo "$3: a drag of the title bar by $1,$2 moved the window from $before to $(window_geometry)"; exit 1; }
}

# On an X server of its own with a 1024 × 640 screen and no window manager, the window
# takes no more than the screen: its own title bar and close button are on it.
small_screen() {
  local small geometry w h x y
  Xvfb -displayfd 3 -screen 0 1024x640x24 -nolisten tcp 3> "$work/small.display" 2> "$work/small.log" &
  small_pid=$!
  for _ in $(seq 1 40); do [ -s "$work/small.display" ] && break; sleep 0.25; done
  small=":$(head -1 "$work/small.display")"
  [ "$small" != ":" ] || { echo "the small X server did not start"; cat "$work/small.log"; exit 1; }
  DISPLAY=$small launch
  geometry=$(DISPLAY=$small window_geometry)
  read -r _ _ w h <<< "$geometry"
  [ "$w" -le 1024 ] && [ "$h" -le 640 ] || { echo "on a 1024 × 640 screen the window is $geometry"; exit 1; }
  read -r x y < <(center_of '[data-title-bar] .win-btn.is-close')
  [ "$x" -lt 1024 ] && [ "$y" -lt 640 ] || { echo "on a 1024 × 640 screen the close button is at $x $y"; exit 1; }
  DISPLAY=$small xdotool mousemove "$x" "$y" click 1
  wait_exit "the close button on the small screen" "$work/launch.log"
  kill "$small_pid"; wait "$small_pid" 2>/dev/null || true
  small_pid=
  echo "small screen: the window fits 1024 × 640 ($geometry), its close button on the screen"
}

# Under a window manager: the title bar drawn by the page moves the window by a drag and
# maximises it by a double click (the first press must not start a move that swallows
# the second), and while the image editor covers the page its window buttons and its
# drag still work; its close button ends the app.
under_window_manager() {
  local x y asked
  metacity --replace --sm-disable > "$work/wm.log" 2>&1 &
  wm_pid=$!
  for _ in $(seq 1 40); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.25; done
  xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id' || { echo "the window manager did not start"; cat "$work/wm.log"; exit 1; }
  launch
  in_window=$appwin
  ! maximized || { echo "the window opened maximised"; exit 1; }
  drag_title_bar 120 80 "window manager"
  read -r x y < <(page_at $(center_of '[data-title-bar] [data-drag-region]'))
  xdotool mousemove "$x" "$y" click --repeat 2 --delay 80 1
  wait_maximized yes "a double click on the title bar"
  read -r x y < <(page_at $(center_of '[data-title-bar] [data-drag-region]'))
  xdotool mousemove "$x" "$y" click --repeat 2 --delay 80 1
  wait_maximized no "a second double click on the title bar"
  # A flick released before the page's ask for a move reaches the core, as on a busy
  # machine: no move begins, so the window does not follow the pointer after it and
  # the next click reaches the page.
  read -r x y < <(page_at $(center_of '[data-title-bar] [data-drag-region]'))
  asked=$(moves_asked)
  xdotool mousemove "$x" "$y" sleep 0.3 mousedown 1 mousemove_relative -- 12 8 mouseup 1
  for _ in $(seq 1 40); do [ "$(moves_asked)" -gt "$asked" ] && break; sleep 0.25; done
  [ "$(moves_asked)" -gt "$asked" ] || { echo "a flick of the title bar: the page asked for no move"; exit 1; }
  click_on '[data-title-bar] .win-btn[aria-label="最大化"]'
  wait_maximized yes "the maximise button after a flick of the title bar"
  click_on '[data-title-bar] .win-btn[aria-label="还原"]'
  wait_maximized no "the restore button after a flick of the title bar"
  echo "window manager: the title bar moves the window by a drag and maximises it by a double click; a flick released at once starts no move"

  click_on '[data-sidebar] [data-page="history"]'
  click_on '[data-history-row]'
  wait_for_page '[data-detail-edit]'
  click_on '[data-detail-edit]'
  wait_for_page '[data-image-editor][data-ready="true"]'
  click_on '[data-title-bar] .win-btn[aria-label="最大化"]'
  wait_maximized yes "the maximise button with the image editor open"
  click_on '[data-title-bar] .win-btn[aria-label="还原"]'
  wait_maximized no "the restore button with the image editor open"
  drag_title_bar -100 -60 "with the image editor open"
  click_on '[data-title-bar] .win-btn[aria-label="最小化"]'
  for _ in $(seq 1 40); do xprop -id "$appwin" WM_STATE | grep -q 'Iconic' && break; sleep 0.25; done
  xprop -id "$appwin" WM_STATE | grep -q 'Iconic' || { echo "the minimise button with the image editor open: $(xprop -id "$appwin" WM_STATE)"; exit 1; }
  xdotool windowactivate --sync "$appwin" 2>/dev/null
  wait_for_page '[data-image-editor][data-ready="true"]'
  click_on '[data-title-bar] .win-btn.is-close'
  wait_exit "the close button with the image editor open" "$work/launch.log"
  in_window=
  kill "$wm_pid"; wait "$wm_pid" 2>/dev/null || true
  wm_pid=
  echo "window manager: with the image editor open the title bar maximises, restores, minimises, moves and closes the window"
}

# A tab of `lumavesta serve` opened beside the window, on its data directory, takes it: the
# window's page writes what it holds (a grid row typed within the last 400 ms) before the
# tab's first call runs, and shows the sheet; its continue button takes the data directory
# back onto the page it showed, and the tab is told the window took it.
beside_serve() {
  local url=""
  launch
  keep_typing_row beside-row
  "$bin" serve --port 0 > "$work/serve.out" 2> "$work/serve.log" &
  serve_pid=$!
  for _ in $(seq 1 60); do
    url=$(grep -m1 -E '^http://127\.0\.0\.1:[0-9]+/\?token=[0-9a-f]+$' "$work/serve.out" || true)
    [ -n "$url" ] && break
    sleep 0.25
  done
  [ -n "$url" ] || { echo "beside serve: serve printed no URL"; cat "$work/serve.log"; exit 1; }
  python3 "$here/serve_tab.py" "$url" tasks.json > "$work/tab.log" 2>&1 &
  tab_pid=$!
  wait_for_page '[data-door-taken]'
  for _ in $(seq 1 40); do grep -q '"id":1' "$work/tab.log" && break; sleep 0.25; done
  grep '"id":1' "$work/tab.log" | grep -qE '"name":"beside-row-[0-9]+"' ||
    { echo "beside serve: the tab's first call did not read the row typed in the window: $(cat "$work/tab.log")"; exit 1; }
  echo "a serve tab beside the window: the window's page wrote its typed row before the tab's first call, and stopped"
  click_on '[data-door-reload]'
  set +e
  wait "$tab_pid"
  code=$?
  set -e
  tab_pid=
  [ "$code" -eq 0 ] && grep -qx '{"by":"window","t":"taken"}' "$work/tab.log" ||
    { echo "beside serve: the tab was not told the window took the data directory ($code): $(cat "$work/tab.log")"; exit 1; }
  wait_for_no_page '[data-door-taken]'
  # Back on the page it showed: the grid, with the row it wrote.
  wait_for_page '[data-row-name]'
  close_window title-bar
  wait_exit "the window after it took the data directory back" "$work/launch.log"
  kill "$serve_pid"; wait "$serve_pid" 2>/dev/null || true
  serve_pid=
  echo "the window's continue button: it took the data directory back, the tab was told by the window"
}

# Whether the log $1 shows a store write after the close flow began (it tries the tray first).
written_at_close() {
  awk '/^bridge: invoke app_hide_to_tray/ { closing = 1 } closing && /^bridge: invoke write_data_json/ { w = 1 } END { exit !w }' "$1"
}

# Whether the log $1 shows the page loaded again after its process ended, and an answer delivered to it.
page_back() {
  awk '/^bridge: page reopened/ { back = 1 } back && /^bridge: delivered to page$/ { ok = 1 } END { exit !ok }' "$1"
}

# A stream's pieces reach the page whole and in order, gathered into fewer calls than
# pieces (each call is a task of the page's): a loopback relay sends 60 pieces 5 ms
# apart. The key is kept in memory (this session has no keyring).
stream_pieces_gathered() {
  local sse_port got calls
  sse_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  node -e "
    require('http').createServer((req, res) => {
      req.resume()
      res.writeHead(200, { 'content-type': 'text/event-stream' })
      let i = 0
      const t = setInterval(() => {
        if (i < 60) res.write('data: ' + i++ + '\n\n')
        else { clearInterval(t); res.end() }
      }, 5)
    }).listen($sse_port, '127.0.0.1')" &
  sse_pid=$!
  sleep 0.5
  got=$(page_eval "new Promise((ok) => {
    const page = window.__lvReceive
    const post = (m) => window.webkit.messageHandlers.lumavesta.postMessage(JSON.stringify(m))
    const seen = []
    let calls = 0
    let inCall = false
    window.__lvReceive = (text) => {
      const m = JSON.parse(text)
      if (m.t === 'reply' && m.id === 990002) {
        if (!m.ok) return ok('save_channel: ' + m.error)
        return post({ t: 'invoke', id: 990003, cmd: 'relay_stream', args: { requestId: 'smoke-stream', method: 'POST',
          path: '/chat/completions', body: '{}', channel: null, onEvent: { __lvChannel: 990004 } } })
      }
      if (m.t === 'reply' && m.id === 990003) return m.ok ? undefined : ok('relay_stream: ' + m.error)
      if (m.t !== 'channel' || m.id !== 990004) return page(text)
      if (!inCall) {
        calls++
        inCall = true
        queueMicrotask(() => (inCall = false))
      }
      if (m.message.type === 'data') seen.push(Number(m.message.data))
      if (m.message.type === 'done' || m.message.type === 'error') {
        window.__lvReceive = page
        ok(m.message.type + ' ' + (seen.join(',') === Array.from({ length: 60 }, (_v, i) => i).join(',')) + ' ' + calls)
      }
    }
    post({ t: 'invoke', id: 990002, cmd: 'save_channel', args: { config: { id: 'custom-default', kind: 'custom', name: 'smoke',
      baseUrl: 'http://127.0.0.1:$sse_port/v1' }, apiKey: 'sk-smoke-stream', clearKey: false } })
  })" 30)
  kill "$sse_pid" 2>/dev/null || true
  sse_pid=
  calls=${got##* }
  [ "${got% *}" = "done true" ] && [ "$calls" -le 20 ] ||
    { echo "a stream of 60 pieces: $got (ended, whole and in order, and the number of calls into the page)"; exit 1; }
  echo "first window: a stream's 60 pieces reach the page whole and in order, in $calls calls"
}

run_in_session() {
  export HOME="$work/home" XDG_DATA_HOME="$work/share" LUMAVESTA_TRACE_BRIDGE=1
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
  unset LUMAVESTA_DATA_DIR
  mkdir -p "$HOME"
  seed_history
  seed_shelf
  make_files
  # WebKit's remote inspector, on a free loopback port, lets the test evaluate in the page.
  inspector=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  LUMAVESTA_CREDENTIALS=memory WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$inspector" "$bin" "$work/files/pic.png" > "$work/first.log" 2>&1 &
  first=$!
  for _ in $(seq 1 120); do
    grep -q "bridge: delivered to page$" "$work/first.log" 2>/dev/null && break
    kill -0 "$first" 2>/dev/null || { echo "window exited early"; cat "$work/first.log"; exit 1; }
    sleep 0.5
  done
  grep -q "bridge: delivered to page$" "$work/first.log" || { echo "no bridge round trip"; cat "$work/first.log"; exit 1; }
  echo "first window (launched with a file): page booted, bridge round trip done"
  appwin=$(xdotool search --onlyvisible --name '^Lumavesta$')
  [ -n "$appwin" ] && [ "$(echo "$appwin" | wc -l)" -eq 1 ] || { echo "not one window: $appwin"; exit 1; }
  xprop -len 1000000 -id "$appwin" _NET_WM_ICON > "$work/icon.txt"
  icons=$(grep -o "Icon ([0-9]* x [0-9]*)" "$work/icon.txt" | xargs)
  [ "$icons" = "Icon (256 x 256) Icon (128 x 128) Icon (64 x 64) Icon (48 x 48) Icon (32 x 32) Icon (16 x 16)" ] ||
    { echo "the window's icons: $icons $(head -c 100 "$work/icon.txt")"; exit 1; }
  echo "first window: the window system has its icon at six sizes"
  # Docks match a window to the desktop entry by its class (X11) or application id
  # (Wayland, and GTK's own property under X11): both are the entry's.
  entry="$here/../../data/com.lumavesta.desktop.desktop"
  names=$(xprop -id "$appwin" WM_CLASS _GTK_APPLICATION_ID)
  wmclass=$(sed -n 's/^StartupWMClass=//p' "$entry")
  [ "$names" = "WM_CLASS(STRING) = \"$wmclass\", \"$wmclass\"
_GTK_APPLICATION_ID(UTF8_STRING) = \"$(basename "$entry" .desktop)\"" ] ||
    { echo "the window's class and application id, not those of $entry: $names"; exit 1; }
  echo "first window: its class and application id are the desktop entry's"
  got=$(page_js_thresholds)
  [ "$got" = "$default_thresholds" ] || { echo "the page process's JS tier-up thresholds: $got"; exit 1; }
  data="$XDG_DATA_HOME/com.lumavesta.desktop"
  grep -q " \[info\] 已从老数据目录迁移 mode=rename$" "$data/logs/app.log" ||
    { echo "no migration logged"; cat "$data/logs/app.log" 2>/dev/null; exit 1; }
  grep -q "\"$data/outputs/gen-1.png\"" "$data/history.json" || { echo "paths not rewritten"; cat "$data/history.json"; exit 1; }
  [ ! -e "$XDG_DATA_HOME/com.local.veltrano" ] || { echo "the old directory is still there"; exit 1; }
  [ -s "$data/agreement.json" ] || { echo "the accepted agreement did not come along"; exit 1; }
  echo "first window: the old data directory was migrated"

  # A text cut inside an emoji: JSON.stringify writes a lone surrogate escape, and
  # the call is answered all the same, the half character read as U+FFFD.
  cut=$(page_eval "new Promise((ok) => {
    const page = window.__lvReceive
    window.__lvReceive = (text) => {
      const m = JSON.parse(text)
      if (m.id !== 990001) return page(text)
      window.__lvReceive = page
      ok(m.ok + ' ' + JSON.stringify(m.value))
    }
    window.webkit.messageHandlers.lumavesta.postMessage(JSON.stringify({ t: 'invoke', id: 990001,
      cmd: 'append_log', args: { level: 'info', message: 'cut \uD83D' } }))
  })")
  [ "$cut" = "true null" ] || { echo "a lone surrogate went unanswered: $cut"; exit 1; }
  grep -q " \[info\] cut �$" "$data/logs/app.log" || { echo "the cut text was not logged"; exit 1; }
  echo "first window: a message with a lone surrogate is answered"
  stream_pieces_gathered

  # The page draws local pictures loaded in CORS mode and exports the canvas (robot
  # images, the canvas engine): the asset scheme must answer CORS for the page's origin.
  drawn=$(page_eval "(async () => {
    const load = (cors) => new Promise((ok, no) => {
      const img = new Image()
      if (cors) img.crossOrigin = 'anonymous'
      img.onload = () => ok(img)
      img.onerror = () => no(new Error('the asset did not load' + (cors ? ' in CORS mode' : '')))
      img.src = 'lv-asset://localhost/' + encodeURIComponent('$data/outputs/gen-1.png')
    })
    const draw = (img) => {
      const c = document.createElement('canvas')
      c.width = img.naturalWidth
      c.height = img.naturalHeight
      c.getContext('2d').drawImage(img, 0, 0)
      return c
    }
    let plain = 'exportable'
    try { draw(await load(false)).toDataURL('image/png') } catch (e) { plain = e.name }
    const c = draw(await load(true))
    const p = c.getContext('2d').getImageData(10, 10, 1, 1).data
    return [plain, c.width + 'x' + c.height, c.toDataURL('image/jpeg', 0.9).slice(0, 23), p[0] + ',' + p[1] + ',' + p[2]].join(' ')
  })()") || { echo "canvas export failed: $drawn"; cat "$work/eval.log"; exit 1; }
  [ "$drawn" = "SecurityError 96x64 data:image/jpeg;base64, 20,30,160" ] ||
    { echo "unexpected canvas export: $drawn"; exit 1; }
  echo "asset scheme: a CORS-mode picture draws and exports; a plain one taints the canvas"
  # The editor refuses a WebP save when the web view encodes another type; say which it is.
  webp=$(page_eval "document.createElement('canvas').toDataURL('image/webp').split(';', 1)[0]")
  case "$webp" in
    data:image/webp) echo "canvas: the web view encodes WebP" ;;
    data:image/png) echo "canvas: the web view answers WebP with PNG (the editor refuses such a save)" ;;
    *) echo "canvas: unexpected answer to WebP: $webp"; exit 1 ;;
  esac

  sheet_over_page_text
  # Second launches, with and without arguments, while another window has the focus
  # and the app's window is unmapped (what minimised is without a window manager).
  start_file_manager "$work/files/pic.png"
  other=$(xdotool search --onlyvisible --name '^drag source$' | head -1)
  second_launch
  second_launch "$work/files/pic.png" --flag $'\xff\xfe.png'
  kill "$source_pid"; wait "$source_pid" 2>/dev/null || true

  # No window manager runs here, so the 1280 × 820 window sits at the top left
  # and the page lies where it does in a browser of that size: the sidebar's
  # "历史", the first row, the sheet's picture, then the viewer's toolbar.
  xdotool mousemove 60 228 click 1
  wait_for_log "bridge: invoke list_history"
  sleep 1
  xdotool mousemove 720 184 click 1
  sleep 1
  xdotool mousemove 640 330 click 1
  sleep 1.5
  xdotool mousemove 648 766 click 1
  wait_for_log "bridge: shell clipboard_write_png"
  for _ in $(seq 1 40); do
    xclip -selection clipboard -t TARGETS -o 2>/dev/null | grep -qx "image/png" && break
    sleep 0.25
  done
  xclip -selection clipboard -t TARGETS -o | grep -qx "image/png" || { echo "no image/png on the clipboard"; cat "$work/first.log"; exit 1; }
  xclip -selection clipboard -t image/png -o > "$work/clip.png"
  [ "$(head -c 8 "$work/clip.png" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ] || { echo "the clipboard's image/png is no PNG"; exit 1; }
  echo "copy: image/png on the X clipboard"

  mkdir -p "$work/saved"
  xdotool mousemove 727 766 click 1
  wait_for_log "bridge: shell dialog_save"
  chooser=$(wait_for_chooser "保存到本机" "the save chooser" "$work/first.log")
  xdotool windowfocus --sync "$chooser" key ctrl+a type --delay 20 "$work/saved/copy.png"
  xdotool key --window "$chooser" Return
  for _ in $(seq 1 40); do [ -s "$work/saved/copy.png" ] && break; sleep 0.25; done
  cmp -s "$work/saved/copy.png" "$data/outputs/gen-1.png" \
    || { echo "另存为 did not save the picture through the chooser"; ls -la "$work/saved"; cat "$work/first.log"; exit 1; }
  echo "save as: the GTK chooser saved the file"

  xdotool mousemove 727 766 click 1
  chooser=$(wait_for_chooser "保存到本机" "the save chooser, again," "$work/first.log")
  xdotool windowfocus --sync "$chooser" key Escape
  sleep 1
  [ "$(ls "$work/saved")" = "copy.png" ] || { echo "a cancelled chooser wrote something"; ls -la "$work/saved"; exit 1; }
  [ "$(grep -c "bridge: shell dialog_save" "$work/first.log")" -eq 2 ] || { echo "the second 另存为 asked no chooser"; exit 1; }
  [ "$(grep -c "bridge: invoke write_user_file" "$work/first.log")" -eq 1 ] || { echo "a cancelled chooser wrote a file"; exit 1; }
  echo "save as, cancelled: nothing written"

  # Escape closes the viewer, then the sheet.
  xdotool mousemove 640 40 key Escape
  sleep 0.5
  xdotool key Escape
  sleep 0.5

  # The shelf's stacks lie at the right edge, centred at y 280, 434 and 588 (without a
  # window manager the window sits a few pixels from the screen's corner).
  shelf_out
  drag 1214 280 1214 434
  wait_for_stacks "green|red,blue|"
  echo "shelf: a card dragged to another stack"
  shelf_out
  drag 1214 434 1214 588 shift
  wait_for_stacks "green|blue|red"
  [ -f "$data/shelf/red.png" ] || { echo "a move inside the shelf deleted the card's file"; exit 1; }
  echo "shelf: a Shift-held card dragged to another stack (the web view asks for a move)"
  # The history page's thumbnail, Shift held: the web view turns it into a move request.
  drag 365 189 1214 280 shift
  wait_for_stacks "smoke,green|blue|red"
  ls "$data/shelf" | grep -qE -- '-gen-1\.png$' || { echo "no copy of the history picture in shelf/"; ls "$data/shelf"; exit 1; }
  [ -f "$data/outputs/gen-1.png" ] || { echo "the history picture left its place"; exit 1; }
  echo "shelf: a Shift-held history thumbnail dropped and copied"

  # The image editor from the history sheet: a pen stroke with the real pointer across
  # the middle of the 96 × 64 picture, saved to the shelf as a PNG of the picture's size.
  xdotool mousemove 640 400 sleep 0.6
  edit_history_picture tooltip

  # With the stroke unsaved, a close from the title bar (the editor leaves it free) and one
  # from the window manager each ask the editor's own question, and the window stays, also
  # past the 10 s the core waits for a page that does not answer a close.
  click_on '[data-title-bar] .win-btn.is-close'
  wait_for_page '[data-discard-confirm]'
  [ "$(page_eval "document.querySelector('[data-discard-confirm] h3').textContent")" = "放弃这次编辑？" ] ||
    { echo "a title-bar close with an unsaved edit asked no discard question"; exit 1; }
  click_on '[data-keep-editing]'
  wait_for_no_page '[data-discard-confirm]'
  asked_at=$(date +%s)
  close_window wm
  wait_for_page '[data-discard-confirm]'
  echo "close with an unsaved edit: the title bar's and the window manager's ask \"放弃这次编辑？\""

  # Meanwhile: without a session bus, a second launch on this data directory finds the
  # window's lock and says so, before it shows a window (one that opened would not end
  # by itself); invoke still runs beside the window.
  set +e
  DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent timeout 30 "$bin" > "$work/nobus.log" 2>&1
  code=$?
  set -e
  [ "$code" -eq 1 ] && grep -q "这个数据目录已有 Lumavesta 窗口开着" "$work/nobus.log" ||
    { echo "a second launch without a session bus exited $code:"; cat "$work/nobus.log"; exit 1; }
  [ "$("$bin" invoke read_data_json '{"fileName":"agreement.json"}' | grep -c '"acceptedAt"')" -eq 1 ] ||
    { echo "invoke beside the window did not answer"; exit 1; }
  echo "second launch without a session bus: told a window is open on this data directory, exited 1; invoke still answers"

  while [ $(( $(date +%s) - asked_at )) -le 11 ]; do sleep 0.5; done
  kill -0 "$first" 2>/dev/null || { echo "the window went while its discard question stood"; cat "$work/first.log"; exit 1; }
  [ "$(page_eval "!!document.querySelector('[data-image-editor][data-dirty=\"true\"] [data-discard-confirm]')")" = true ] ||
    { echo "the discard question went by itself"; exit 1; }
  [ "$(grep -c "bridge: shell window_close_held" "$work/first.log")" -eq 2 ] || { echo "the page did not hold both closes"; exit 1; }
  ! grep -qE "bridge: (shell window_destroy|invoke app_hide_to_tray)" "$work/first.log" ||
    { echo "the close went on while the question stood"; exit 1; }
  click_on '[data-keep-editing]'
  wait_for_no_page '[data-discard-confirm]'
  echo "\"继续编辑\": the window stayed past the core's 10 s, the edit with it"
  click_on '[data-editor-save]'
  wait_for_page '[data-save="shelf"]'
  click_on '[data-save="shelf"]'
  wait_for_log "bridge: invoke save_local_file"
  for _ in $(seq 1 40); do shelf_stacks | grep -qE '^gen-1-编辑-[0-9]{8}-[0-9]{6},smoke,green\|blue\|red$' && break; sleep 0.25; done
  shelf_stacks | grep -qE '^gen-1-编辑-[0-9]{8}-[0-9]{6},smoke,green\|blue\|red$' || { echo "no edited picture on the shelf: $(shelf_stacks)"; exit 1; }
  edited=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["slots"][0]["items"][0]["path"])' "$data/shelf.json")
  [ "$(head -c 8 "$edited" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ] || { echo "the edited file is no PNG"; exit 1; }
  # Where the stroke went the saved pixels are red; the picture there is blue-grey.
  stroked=$(page_eval "new Promise((ok, no) => {
    const img = new Image()
    img.crossOrigin = 'anonymous'
    img.onload = () => {
      const c = document.createElement('canvas')
      c.width = img.naturalWidth
      c.height = img.naturalHeight
      const ctx = c.getContext('2d')
      ctx.drawImage(img, 0, 0)
      const reddest = Math.max(...[28, 29, 30, 31, 32, 33, 34, 35].map((y) => {
        const p = ctx.getImageData(48, y, 1, 1).data
        return p[0] - p[2]
      }))
      ok(c.width + 'x' + c.height + ' ' + (reddest > 100 ? 'red' : 'not red: ' + reddest))
    }
    img.onerror = () => no(new Error('the edited picture did not load'))
    img.src = 'lv-asset://localhost/' + encodeURIComponent('$edited')
  })") || { echo "reading the edited picture failed: $stroked"; cat "$work/eval.log"; exit 1; }
  [ "$stroked" = "96x64 red" ] || { echo "unexpected edited picture: $stroked"; exit 1; }
  # Saved, so "关闭" closes without asking; then Escape closes the sheet.
  click_on '[data-editor-close]'
  for _ in $(seq 1 40); do
    [ "$(page_eval "!document.querySelector('[data-image-editor]')")" = true ] && break
    sleep 0.25
  done
  [ "$(page_eval "!document.querySelector('[data-image-editor]')")" = true ] ||
    { echo "the editor did not close after its shelf save"; exit 1; }
  # The pointer back on 编辑 shows its tooltip again.
  xdotool mousemove $(center_of '[data-detail-edit]')
  for _ in $(seq 1 20); do [ "$(tooltips_shown)" -eq 1 ] && break; sleep 0.25; done
  [ "$(tooltips_shown)" -eq 1 ] || { echo "no tooltip on 编辑 once the pointer came back"; exit 1; }
  echo "tooltips: none over the image editor 编辑 opened; the pointer back on 编辑 shows it"
  xdotool key Escape
  sleep 0.5
  echo "editor: a pen stroke drawn with the pointer was saved to the shelf"

  # Files from another application onto the shelf's second stack: the picture and
  # the text are taken (the text lands on top), the unknown kind and the big
  # picture get the shelf's own refusals, the rest the door's; nothing blocks.
  d="$work/files"
  record_toasts
  drop_files '[data-shelf]' 1214 434 "$d/pic.png" "$d/data.bin" "$d/folder" "$d/pipe" "$d/big.png" "$d/dangling" "$d/note.txt"
  wait_for_toasts "不支持「data.bin」" "「big.png」超过 20MB" "「folder」是文件夹，请拖入其中的文件" \
    "「pipe」不是普通文件，不能拖入" "找不到「dangling」，它可能已被移走或是失效的链接"
  for _ in $(seq 1 40); do shelf_stacks | grep -qE '\|note,pic,blue\|red$' && break; sleep 0.25; done
  shelf_stacks | grep -qE '^gen-1-编辑-[0-9]{8}-[0-9]{6},smoke,green\|note,pic,blue\|red$' ||
    { echo "the dropped files are not on the shelf: $(shelf_stacks)"; cat "$work/first.log"; exit 1; }
  python3 - "$data/shelf.json" "$d/pic.png" <<'PY' || { echo "the dropped picture was not copied whole"; exit 1; }
import json, sys
items = json.load(open(sys.argv[1]))['slots'][1]['items']
note, pic = items[0], items[1]
assert note['kind'] == 'text' and note['text'] == 'a note from the desktop', note
assert pic['kind'] == 'image' and pic['width'] == 40 and pic['height'] == 30, pic
assert open(pic['path'], 'rb').read() == open(sys.argv[2], 'rb').read()
PY
  echo "files from the desktop: taken by the shelf, with its own refusals and the door's"

  # The studio's references take the picture and refuse the text with their own words.
  click_on '[data-sidebar] [data-page="generate"]'
  click_on '[data-value="reference"]'
  at=$(center_of '[data-studio-refs]')
  drop_files '[data-studio-refs]' $at "$d/note.txt" "$d/pic.png"
  wait_for_toasts "「note.txt」不是图片"
  wait_for_page '[data-studio-refs] .ref img'
  echo "files from the desktop: the studio's references took the picture"

  # A new grid row. A right-click on the page opens no menu; on the row's name field
  # WebKit's menu with its editing items only.
  click_on '[data-value="grid"]'
  click_on '[data-grid-add-row]'
  at=$(center_of '[data-row-name]')
  windows=$(app_windows)
  xdotool mousemove 700 600 click 3 sleep 0.5
  [ "$(app_windows)" -eq "$windows" ] || { echo "a right-click on the page opened a menu"; exit 1; }
  xdotool mousemove $at click 3
  for _ in $(seq 1 40); do [ "$(app_windows)" -gt "$windows" ] && break; sleep 0.25; done
  [ "$(app_windows)" -gt "$windows" ] || { echo "a right-click in a text field opened no menu"; exit 1; }
  menu=$(grep "^bridge: context menu " "$work/first.log")
  [ "$(echo "$menu" | wc -l)" -eq 1 ] || { echo "menus asked for: $menu"; exit 1; }
  echo "$menu" | grep -qE '^bridge: context menu cut copy paste( [a-z-]+)* select-all( [a-z-]+)*$' ||
    { echo "not the editing items: $menu"; exit 1; }
  xdotool key Escape
  for _ in $(seq 1 40); do [ "$(app_windows)" -eq "$windows" ] && break; sleep 0.25; done
  echo "right-click: no menu on the page; in a text field ${menu#bridge: context menu }"

  # The row renamed, and in the same turn of the page two clicks on its close button
  # 10 ms apart, while the grid's write still waits: the row is written, the window
  # goes once. (Typed keys could reach the page after a real click, and a slower
  # test could let the write happen before the close.)
  closes=$(grep -c "bridge: shell window_close$" "$work/first.log" || true)
  page_eval "(() => {
    const name = document.querySelector('[data-row-name]')
    name.value = 'smoke-row'
    name.dispatchEvent(new Event('input', { bubbles: true }))
    const close = document.querySelector('[data-title-bar] .win-btn.is-close')
    close.click()
    setTimeout(() => close.click(), 10)
    return 'closing'
  })()" > /dev/null || true
  for _ in $(seq 1 60); do kill -0 "$first" 2>/dev/null || break; sleep 0.25; done
  if kill -0 "$first" 2>/dev/null; then
    echo "the close button did not end the app"; cat "$work/first.log"; exit 1
  fi
  set +e
  wait "$first"
  code=$?
  set -e
  [ "$code" -eq 0 ] || { echo "app exited $code after close"; cat "$work/first.log"; exit 1; }
  [ "$(grep -c "bridge: shell window_close$" "$work/first.log")" -eq $(( closes + 2 )) ] || { echo "not two close requests"; cat "$work/first.log"; exit 1; }
  for step in "invoke app_hide_to_tray" "shell window_destroy"; do
    [ "$(grep -c "bridge: $step" "$work/first.log")" -eq 1 ] || { echo "close flow: not once $step"; cat "$work/first.log"; exit 1; }
  done
  grep -q '"name": "smoke-row"' "$data/tasks.json" || { echo "the dirty row was not flushed"; cat "$data/tasks.json"; exit 1; }
  echo "two close clicks: the grid row flushed, the window went once, exited 0"

  # Launches with bad input open the window as usual; with nothing unsaved, a close from
  # the title bar, from the window manager or by SIGTERM ends each at once.
  many=()
  for i in $(seq 1 1000); do many+=("--option-$i"); done
  for case in "a thousand arguments" "a non-UTF-8 argument" "a missing file"; do
    case $case in
      "a thousand arguments") args=("${many[@]}") how=title-bar ;;
      "a non-UTF-8 argument") args=($'\xff\xfe-\xc3(.png') how=wm ;;
      "a missing file") args=("$d/missing.png") how=signal ;;
    esac
    # One launch carries a JS engine setting of the user's own, which the app keeps.
    launch_env=()
    [ "$case" = "a missing file" ] && launch_env=(JSC_thresholdForOptimizeSoon=700)
    launch "${args[@]}"
    want=$default_thresholds
    [ ${#launch_env[@]} -eq 0 ] || want=${default_thresholds/OptimizeSoon=5000/OptimizeSoon=700}
    got=$(page_js_thresholds)
    [ "$got" = "$want" ] || { echo "launch with $case: the page process's JS tier-up thresholds: $got"; exit 1; }
    close_window "$how"
    wait_exit "launch with $case, closed by $how" "$work/launch.log"
    ! grep -q "bridge: shell window_close_held" "$work/launch.log" || { echo "launch with $case: a close with nothing unsaved was held"; exit 1; }
    echo "launch with $case: the window opened; closed by $how with nothing unsaved, it ended with 0"
  done
  launch_env=()

  # A grid row typed within the last 400 ms: the window manager's close and the signals write
  # it before the app ends with 0; to the whole group they reach the page's process too.
  for how in wm signal group-term group-int group-hup session-end; do
    launch
    keep_typing_row "$how-row"
    close_window "$how"
    wait_exit "a grid row typed, closed by $how" "$work/launch.log"
    written_at_close "$work/launch.log" || { echo "closed by $how: nothing was written after the close began"; cat "$work/launch.log"; exit 1; }
    grep -qE "\"name\": \"$how-row-[0-9]+\"" "$data/tasks.json" || { echo "closed by $how: the typed row was lost"; cat "$data/tasks.json"; exit 1; }
    # The page's process, which ignores these signals, went with the app.
    case $how in group-* | session-end) wait_group_gone "closed by $how" ;; esac
    echo "a grid row typed, closed by $how: the row was written and the app ended with 0"
  done

  # The page's process dies while the close flow waits for it: the app still ends with 0.
  launch
  close_window page-dies
  wait_exit "the page's process killed during the close flow" "$work/launch.log"
  grep -q "^bridge: page process ended crashed$" "$work/launch.log" ||
    { echo "the page's process was not seen to end during the close flow"; cat "$work/launch.log"; exit 1; }
  echo "the page's process killed during the close flow: the app ended with 0"

  # The page's process ends on its own (killed here, as by the kernel when memory runs out):
  # the window loads the page again, with the row as it was written and not as it was being
  # typed, says so once, and the answer to a call of the page that died (a chooser it
  # opened) goes to no later page, whose calls count from 1 again.
  launch
  click_on '[data-sidebar] [data-page="generate"]'
  click_on '[data-value="grid"]'
  wait_for_page '[data-row-name]'
  page_eval "(() => {
    const name = document.querySelector('[data-row-name]')
    name.value = 'kept-row'
    name.dispatchEvent(new Event('input', { bubbles: true }))
    return 'typed'
  })()" > /dev/null
  for _ in $(seq 1 40); do grep -q '"name": "kept-row"' "$data/tasks.json" && break; sleep 0.25; done
  grep -q '"name": "kept-row"' "$data/tasks.json" || { echo "the row was not written"; exit 1; }
  keep_typing_row lost-row
  page_eval "(() => {
    window.webkit.messageHandlers.lumavesta.postMessage(JSON.stringify({ t: 'shell', id: 990003,
      cmd: 'dialog_open', args: { title: 'smoke-dead-page' } }))
    return 'asked'
  })()" > /dev/null
  chooser=$(wait_for_chooser "smoke-dead-page" "the dead page's chooser" "$work/launch.log")
  page=$(pgrep -P "$first" -x WebKitWebProces | head -1)
  [ -n "$page" ] || { echo "no page process under $first"; exit 1; }
  kill -KILL "$page"
  # Back once the window has loaded the page again and that page has had an answer.
  for _ in $(seq 1 120); do page_back "$work/launch.log" && break; sleep 0.25; done
  page_back "$work/launch.log" || { echo "the window did not load its page again"; cat "$work/launch.log"; exit 1; }
  # The notice, watched from the new page's start until it has gone by.
  notices=$(page_eval "new Promise((ok) => {
    const seen = new Set()
    let tries = 0, since = 0
    const look = () => {
      for (const t of document.querySelectorAll('[data-sonner-toast]')) {
        if (t.textContent.includes('页面意外停止，已按保存的内容重新打开')) seen.add(t)
      }
      if (seen.size > 0 && !since) since = tries
      if ((since && tries - since > 60) || ++tries > 300) ok(seen.size + ' ' + JSON.stringify(location.search))
      else setTimeout(look, 50)
    }
    look()
  })" 40)
  [ "$notices" = '1 ""' ] || { echo "the page reopened said (notices, address): $notices"; cat "$work/launch.log"; exit 1; }
  page_eval "(() => {
    window.__lvDeadAnswers = []
    const page = window.__lvReceive
    window.__lvReceive = (text) => {
      if (JSON.parse(text).id === 990003) window.__lvDeadAnswers.push(text)
      return page(text)
    }
    return 'listening'
  })()" > /dev/null
  xdotool windowfocus --sync "$chooser" key Escape
  for _ in $(seq 1 40); do
    [ "$(page_eval "window.__lvDeadAnswers.length")" = 0 ] || { echo "the reopened page heard the dead page's answer"; exit 1; }
    grep -q "^bridge: not delivered to an earlier page$" "$work/launch.log" && break
    sleep 0.25
  done
  grep -q "^bridge: not delivered to an earlier page$" "$work/launch.log" ||
    { echo "the dead page's chooser was not answered"; cat "$work/launch.log"; exit 1; }
  click_on '[data-sidebar] [data-page="generate"]'
  click_on '[data-value="grid"]'
  wait_for_page '[data-row-name]'
  row=$(page_eval "document.querySelector('[data-row-name]').value")
  [ "$row" = kept-row ] || { echo "the reopened page shows the row as $row"; exit 1; }
  ! grep -q '"name": "lost-row' "$data/tasks.json" || { echo "the row typed in the dead page was written"; exit 1; }
  [ "$(grep -c "^bridge: page reopened" "$work/launch.log")" -eq 1 ] || { echo "the page was reopened more than once"; exit 1; }
  close_window title-bar
  wait_exit "the reopened page closed from its title bar" "$work/launch.log"
  echo "the page's process killed: the page came back with the row as written, said so once, heard no answer of the dead page; its close ended the app with 0"

  # A page whose process is killed each time it starts, before the page has said a word, is
  # loaded three times and no more: the window closes and the app ends with 1, saying why.
  # Each is killed 0.2 s after it is first seen: one that ends before it has told WebKit its
  # id takes the app down with it (WebKit's own abort).
  launch
  declare -A seen=()
  for _ in $(seq 1 400); do
    kill -0 "$first" 2>/dev/null || break
    for page in $(pgrep -P "$first" -x WebKitWebProces || true); do
      seen[$page]=$(( ${seen[$page]:-0} + 1 ))
      [ "${seen[$page]}" -ne 5 ] || kill -KILL "$page" 2> /dev/null || true
    done
    sleep 0.05
  done
  kill -0 "$first" 2>/dev/null && { echo "a page killed at every start: the app did not end"; cat "$work/launch.log"; exit 1; }
  set +e
  wait "$first"
  code=$?
  set -e
  # A load whose page spoke before its end counts anew: three loads in a row after the last word.
  silent=$(awk '/^bridge: (invoke|shell) / { n = 0 } /^bridge: page reopened/ { n++ } END { print n }' "$work/launch.log")
  [ "$code" -eq 1 ] && grep -q "^lumavesta: the page's process keeps ending before the page starts; the window closes$" "$work/launch.log" &&
    [ "$silent" -eq 3 ] ||
    { echo "a page killed at every start: exited $code after $silent silent loads"; cat "$work/launch.log"; exit 1; }
  wait_group_gone "a page killed at every start"
  echo "a page killed at every start: loaded three times, then the app ended with 1"

  # SIGTERM asks nobody: with an unsaved edit in the image editor the app ends with 0.
  launch
  edit_history_picture
  close_window signal
  wait_exit "an unsaved edit, SIGTERM" "$work/launch.log"
  ! grep -q "bridge: shell window_close_held" "$work/launch.log" || { echo "SIGTERM waited for a question"; exit 1; }
  grep -q "bridge: shell window_destroy" "$work/launch.log" || { echo "SIGTERM did not go through the close flow"; exit 1; }
  echo "an unsaved edit, SIGTERM: no question, the close flow ran and the app ended with 0"

  # Killed outright, the app leaves none of its processes behind: the page's process, which
  # outlives the session's signals, ends when its connection to the app closes.
  launch
  kill -KILL "$first"
  { wait "$first"; } 2> /dev/null || true
  wait_group_gone "killed outright"
  echo "killed outright: the page's and the network's processes ended with the app"

  beside_serve
  small_screen
  under_window_manager
}
# Nothing of the session outlives it when a step fails.
stop_leftovers() {
  local pid
  for pid in ${first:-} ${source_pid:-} ${small_pid:-} ${wm_pid:-} ${serve_pid:-} ${tab_pid:-} ${sse_pid:-}; do kill "$pid" 2>/dev/null || true; done
}
here=$(cd "$(dirname "$0")" && pwd)
if [ "${2:-}" = "--inside" ]; then
  work=$3
  [ "$(ip -o link show | wc -l)" = 1 ] || { echo "the window must run on a loopback-only network"; ip -o link show; exit 1; }
  trap stop_leftovers EXIT
  run_in_session
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The app starts its LAN service at launch: its announcements stay on a
# loopback-only network of the test's own, never the machine's.
own_net=(unshare --net)
"${own_net[@]}" true 2>/dev/null || own_net=(unshare --user --map-root-user --net)
"${own_net[@]}" true 2>/dev/null || { echo "missing: unshare --net (the window runs on a network of its own)"; exit 1; }
"${own_net[@]}" sh -c 'ip link set lo up && exec "$@"' sh \
  xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- "$0" "$bin" --inside "$work"

