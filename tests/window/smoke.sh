#!/usr/bin/env bash
# Opens the real window under Xvfb: the page boots in WebKitGTK, a bridge
# round trip completes, a picture of the asset scheme loaded in CORS mode
# draws on a canvas that can be exported (a plain load taints it), a second
# launch hands over to the first and exits 0,
# the image viewer's "复制" leaves a PNG on the X clipboard and "另存为" saves
# through the GTK file chooser (and a cancelled chooser writes nothing), real GTK
# drags move shelf cards between stacks with and without Shift and a Shift-held
# history thumbnail still drops on the shelf, the image editor saves a pen stroke
# drawn with the pointer to the shelf, and the page's own close button
# runs the close flow and ends the app with 0. The data directory of the app's
# earlier name, which holds the history, the shelf and an accepted user
# agreement (so no gate covers the page), is migrated before the page loads.
set -euo pipefail
bin=${1:?usage: smoke.sh PATH_TO_LUMAVESTA}

# Waits until the first window's log has a line matching $1 (an extended regex).
wait_for_log() {
  for _ in $(seq 1 ${2:-60}); do
    grep -qE "$1" "$work/first.log" 2>/dev/null && return 0
    sleep 0.25
  done
  echo "never saw: $1"; cat "$work/first.log"; exit 1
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

# The centre of the page element matching the CSS selector $1, as "x y" (the page
# lies at the screen's top left), through the remote inspector.
center_of() {
  local at
  at=$(node --experimental-websocket "$here/page_eval.mjs" "$inspector" "(() => {
    const r = document.querySelector('$1')?.getBoundingClientRect()
    return r ? Math.round(r.x + r.width / 2) + ' ' + Math.round(r.y + r.height / 2) : ''
  })()" 2>>"$work/eval.log")
  [ -n "$at" ] || { echo "no $1 on the page" >&2; cat "$work/first.log" >&2; exit 1; }
  echo "$at"
}

click_on() {
  local at
  at=$(center_of "$1")
  xdotool mousemove $at click 1
}

# Waits until the page matches the CSS selector $1.
wait_for_page() {
  for _ in $(seq 1 60); do
    [ "$(node --experimental-websocket "$here/page_eval.mjs" "$inspector" "!!document.querySelector('$1')" 2>>"$work/eval.log")" = true ] && return 0
    sleep 0.25
  done
  echo "the page never matched $1"; cat "$work/first.log"; exit 1
}

run_in_session() {
  export HOME="$work/home" XDG_DATA_HOME="$work/share" LUMAVESTA_TRACE_BRIDGE=1
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
  unset LUMAVESTA_DATA_DIR
  mkdir -p "$HOME"
  seed_history
  seed_shelf
  # WebKit's remote inspector, on a free loopback port, lets the test evaluate in the page.
  inspector=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$inspector" "$bin" > "$work/first.log" 2>&1 &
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
  grep -q "\"$data/outputs/gen-1.png\"" "$data/history.json" || { echo "paths not rewritten"; cat "$data/history.json"; exit 1; }
  [ ! -e "$XDG_DATA_HOME/com.local.veltrano" ] || { echo "the old directory is still there"; exit 1; }
  [ -s "$data/agreement.json" ] || { echo "the accepted agreement did not come along"; exit 1; }
  echo "first window: the old data directory was migrated"

  # The page draws local pictures loaded in CORS mode and exports the canvas (robot
  # images, the canvas engine): the asset scheme must answer CORS for the page's origin.
  drawn=$(node --experimental-websocket "$here/page_eval.mjs" "$inspector" "(async () => {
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
  })()" 2>"$work/eval.log") || { echo "canvas export failed: $drawn"; cat "$work/eval.log"; exit 1; }
  [ "$drawn" = "SecurityError 96x64 data:image/jpeg;base64, 20,30,160" ] ||
    { echo "unexpected canvas export: $drawn"; exit 1; }
  echo "asset scheme: a CORS-mode picture draws and exports; a plain one taints the canvas"
  # The editor refuses a WebP save when the web view encodes another type; say which it is.
  webp=$(node --experimental-websocket "$here/page_eval.mjs" "$inspector" \
    "document.createElement('canvas').toDataURL('image/webp').split(';', 1)[0]" 2>>"$work/eval.log")
  case "$webp" in
    data:image/webp) echo "canvas: the web view encodes WebP" ;;
    data:image/png) echo "canvas: the web view answers WebP with PNG (the editor refuses such a save)" ;;
    *) echo "canvas: unexpected answer to WebP: $webp"; exit 1 ;;
  esac

  set +e
  timeout 30 "$bin" > "$work/second.log" 2>&1
  second=$?
  set -e
  [ "$second" -eq 0 ] || { echo "second launch exited $second"; cat "$work/second.log"; exit 1; }
  kill -0 "$first" 2>/dev/null || { echo "first window died on second launch"; exit 1; }
  echo "second launch: handed over and exited 0"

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
  chooser=""
  for _ in $(seq 1 40); do
    chooser=$(xdotool search --onlyvisible --name "保存到本机" 2>/dev/null | head -1) && [ -n "$chooser" ] && break
    sleep 0.25
  done
  [ -n "$chooser" ] || { echo "the save chooser did not open"; cat "$work/first.log"; exit 1; }
  xdotool windowfocus --sync "$chooser" key ctrl+a type --delay 20 "$work/saved/copy.png"
  xdotool key --window "$chooser" Return
  for _ in $(seq 1 40); do [ -s "$work/saved/copy.png" ] && break; sleep 0.25; done
  cmp -s "$work/saved/copy.png" "$data/outputs/gen-1.png" \
    || { echo "另存为 did not save the picture through the chooser"; ls -la "$work/saved"; cat "$work/first.log"; exit 1; }
  echo "save as: the GTK chooser saved the file"

  xdotool mousemove 727 766 click 1
  for _ in $(seq 1 40); do
    chooser=$(xdotool search --onlyvisible --name "保存到本机" 2>/dev/null | head -1) && [ -n "$chooser" ] && break
    sleep 0.25
  done
  [ -n "$chooser" ] || { echo "the save chooser did not open again"; exit 1; }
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
  click_on '[data-history-row]'
  wait_for_page '[data-detail-edit]'
  click_on '[data-detail-edit]'
  wait_for_page '[data-image-editor][data-ready="true"]'
  click_on '[data-editor-tool="pen"]'
  click_on '[data-weight-level="粗"]'
  read -r sx sy sw sh < <(node --experimental-websocket "$here/page_eval.mjs" "$inspector" "(() => {
    const r = document.querySelector('[data-editor-surface]').getBoundingClientRect()
    return [r.x, r.y, r.width, r.height].map(Math.round).join(' ')
  })()")
  xdotool mousemove $(( sx + sw / 5 )) $(( sy + sh / 2 )) sleep 0.2 mousedown 1
  for i in $(seq 1 12); do xdotool mousemove $(( sx + sw / 5 + sw * 3 / 5 * i / 12 )) $(( sy + sh / 2 )) sleep 0.05; done
  xdotool sleep 0.2 mouseup 1
  wait_for_page '[data-image-editor][data-dirty="true"]'
  click_on '[data-editor-save]'
  wait_for_page '[data-save="shelf"]'
  click_on '[data-save="shelf"]'
  wait_for_log "bridge: invoke save_local_file"
  for _ in $(seq 1 40); do shelf_stacks | grep -qE '^gen-1-编辑-[0-9]{8}-[0-9]{6},smoke,green\|blue\|red$' && break; sleep 0.25; done
  shelf_stacks | grep -qE '^gen-1-编辑-[0-9]{8}-[0-9]{6},smoke,green\|blue\|red$' || { echo "no edited picture on the shelf: $(shelf_stacks)"; exit 1; }
  edited=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["slots"][0]["items"][0]["path"])' "$data/shelf.json")
  [ "$(head -c 8 "$edited" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ] || { echo "the edited file is no PNG"; exit 1; }
  # Where the stroke went the saved pixels are red; the picture there is blue-grey.
  stroked=$(node --experimental-websocket "$here/page_eval.mjs" "$inspector" "new Promise((ok, no) => {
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
  })" 2>>"$work/eval.log") || { echo "reading the edited picture failed: $stroked"; cat "$work/eval.log"; exit 1; }
  [ "$stroked" = "96x64 red" ] || { echo "unexpected edited picture: $stroked"; exit 1; }
  # Saved, so "关闭" closes without asking; then Escape closes the sheet.
  click_on '[data-editor-close]'
  for _ in $(seq 1 40); do
    [ "$(node --experimental-websocket "$here/page_eval.mjs" "$inspector" "!document.querySelector('[data-image-editor]')" 2>>"$work/eval.log")" = true ] && break
    sleep 0.25
  done
  [ "$(node --experimental-websocket "$here/page_eval.mjs" "$inspector" "!document.querySelector('[data-image-editor]')")" = true ] ||
    { echo "the editor did not close after its shelf save"; exit 1; }
  xdotool key Escape
  sleep 0.5
  echo "editor: a pen stroke drawn with the pointer was saved to the shelf"

  # The page-drawn close button near the title bar's right end.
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
here=$(cd "$(dirname "$0")" && pwd)
if [ "${2:-}" = "--inside" ]; then
  work=$3
  run_in_session
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- "$0" "$bin" --inside "$work"

