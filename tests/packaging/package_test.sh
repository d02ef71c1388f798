#!/usr/bin/env bash
# The app as a Linux desktop takes it. `cmake --install --strip` into a prefix with
# spaces lays out exactly the files below, which the desktop's validators pass and
# which name one another (the entry its icon, the metadata its entry); `cpack -G DEB`
# packs exactly those files, owned by root, depending on the package of every library
# the executable and the window module link. Unpacked into a scratch root, the
# package runs a command from there, and its menu entry's Exec opens the window with
# the module from the package. The icon maker refuses a missing or wrong source.
set -euo pipefail
usage="usage: package_test.sh BUILD_DIR VERSION MAKE_ICONS"
build=$(cd "${1:?$usage}" && pwd)
version=${2:?$usage}
make_icons=${3:?$usage}
id=com.lumavesta.desktop

# Inside the display, the session bus and the network of its own that the test made:
# the menu entry's command, run as a launcher would with the package's bin first on
# PATH, maps the window, and the process has the package's window module loaded.
if [ "${4:-}" = --window ]; then
  root=$5 work=$6
  export PATH="$root/usr/bin:$PATH" HOME="$work/home" XDG_DATA_HOME="$work/home/share"
  export LUMAVESTA_DATA_DIR="$work/window-data" NO_AT_BRIDGE=1 LIBGL_ALWAYS_SOFTWARE=1
  mkdir -p "$HOME"
  read -ra command < <(sed -n 's/^Exec=//p' "$root/usr/share/applications/$id.desktop")
  "${command[@]}" > "$work/window.log" 2>&1 &
  app=$!
  trap 'kill $app 2>/dev/null || true' EXIT
  window=""
  for _ in $(seq 1 100); do
    window=$(xdotool search --onlyvisible --name '^Lumavesta$' 2>/dev/null) && break
    kill -0 $app 2>/dev/null || { echo "the window exited early"; cat "$work/window.log"; exit 1; }
    sleep 0.1
  done
  [ -n "$window" ] || { echo "no window from Exec=${command[*]}"; cat "$work/window.log"; exit 1; }
  [ "$(readlink "/proc/$app/exe")" = "$root/usr/bin/lumavesta" ] || { echo "not the package's executable"; exit 1; }
  grep -qF " $root/usr/lib/lumavesta/lumavesta-window.so" "/proc/$app/maps" ||
    { echo "the package's window module is not loaded"; grep window "/proc/$app/maps"; exit 1; }
  echo "the menu entry's Exec opened the window with the package's module"
  exit 0
fi

missing=()
for tool in desktop-file-validate appstreamcli dpkg-shlibdeps file cpack xvfb-run xdotool dbus-run-session; do
  command -v "$tool" > /dev/null || missing+=("$tool")
done
if ((${#missing[@]})); then
  echo "missing: ${missing[*]} (scripts/install-deps installs them)"
  [ "${LUMAVESTA_TEST_STRICT:-}" = 1 ] && exit 1
  exit 77
fi
# The app's processes run on a loopback-only network of the test's own.
own_net=(unshare --net)
"${own_net[@]}" true 2> /dev/null || own_net=(unshare --user --map-root-user --net)
"${own_net[@]}" true 2> /dev/null || { echo "missing: unshare --net"; exit 1; }
on_own_net() { "${own_net[@]}" sh -c 'ip link set lo up && exec "$@"' sh "$@"; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sizes="16 24 32 48 64 128 256 512"
expected=$(
  echo "-rwxr-xr-x bin/lumavesta"
  echo "-rw-r--r-- lib/lumavesta/lumavesta-window.so"
  echo "-rw-r--r-- share/applications/$id.desktop"
  for n in $sizes; do echo "-rw-r--r-- share/icons/hicolor/${n}x$n/apps/$id.png"; done
  echo "-rw-r--r-- share/metainfo/$id.metainfo.xml"
)
expected=$(LC_ALL=C sort <<< "$expected")
same_files() {
  [ "$2" = "$expected" ] || { echo "$1, wanted - got +:"; diff <(echo "$expected") <(echo "$2") || true; exit 1; }
}

# ---- the install ----------------------------------------------------------------
prefix="$work/an install/usr"
cmake --install "$build" --strip --prefix "$prefix" > "$work/install.log" || { cat "$work/install.log"; exit 1; }
same_files "the installed files" "$(cd "$prefix" && find . ! -type d -printf '%M %P\n' | LC_ALL=C sort)"
for n in $sizes; do
  icon="$prefix/share/icons/hicolor/${n}x$n/apps/$id.png"
  file -b "$icon" | grep -q "^PNG image data, $n x $n, 8-bit/color RGBA" || { echo "$icon: $(file -b "$icon")"; exit 1; }
done
entry="$prefix/share/applications/$id.desktop"
metainfo="$prefix/share/metainfo/$id.metainfo.xml"
key() { sed -n "s/^$1=//p" "$entry"; }
[ "$(key Icon)" = "$id" ] || { echo "the entry's icon $(key Icon) is not the installed $id"; exit 1; }
[ "$(key StartupWMClass)" = "$id" ] || { echo "the entry's window class $(key StartupWMClass) is not its id $id"; exit 1; }
grep -qF "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
  { echo "the metadata launches no $id.desktop"; exit 1; }
release=$(grep -o '<release version="[^"]*"' "$metainfo" | head -1)
[ "$release" = "<release version=\"$version\"" ] || { echo "the metadata's newest release: $release, not $version"; exit 1; }
# Debian 12's validator predates the SingleMainWindow key; it checks the rest of the entry.
[ "$(key SingleMainWindow)" = true ] || { echo "the entry lacks SingleMainWindow=true"; exit 1; }
grep -v '^SingleMainWindow=true$' "$entry" > "$work/$id.desktop"
desktop-file-validate "$work/$id.desktop"
appstreamcli validate --no-net "$metainfo"
appstreamcli validate-tree --no-net "$work/an install"
echo "installed under a prefix with spaces: exactly the expected files, valid entry and metadata"

# ---- the package ----------------------------------------------------------------
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package") > "$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
deb="$work/package/lumavesta_${version}_amd64.deb"
[ -f "$deb" ] || { echo "no $deb:"; ls "$work/package"; cat "$work/cpack.log"; exit 1; }
listing=$(dpkg-deb -c "$deb")
awk '$2 != "root/root" { print "not owned by root:", $0; bad = 1 } END { exit bad }' <<< "$listing"
same_files "the package's files" "$(awk '$1 !~ /^d/ { sub("^\\./usr/", "", $NF); print $1, $NF }' <<< "$listing" | LC_ALL=C sort)"
[ "$(dpkg-deb -f "$deb" Package Version Architecture)" = "Package: lumavesta
Version: $version
Architecture: amd64" ] || { dpkg-deb -f "$deb"; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
depended=$(sed 's/ ([^)]*)//g; s/, /\n/g; s/ | /\n/g' <<< "$depends")
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
root="$work/a root"
dpkg -x "$deb" "$root"
# The package of each library as the loader finds it (not the 32-bit one of the same name).
needed=$(objdump -p "$root/usr/bin/lumavesta" "$root/usr/lib/lumavesta/lumavesta-window.so" |
  awk '$1 == "NEEDED" { print $2 }' | LC_ALL=C sort -u)
mapfile -t patterns < <(sed "s|^|*/$multiarch/|" <<< "$needed")
owners=$(dpkg -S "${patterns[@]}" | sed -n 's|^\([^:, ]*\)\(:amd64\)\{0,1\}: .*/\([^/]*\)$|\1 \3|p')
for soname in $needed; do
  package=$(awk -v so="$soname" '$2 == so { print $1 }' <<< "$owners" | sort -u)
  [ -n "$package" ] || { echo "no package has $soname"; exit 1; }
  grep -qxF "$package" <<< "$depended" || { echo "the package does not depend on $package for $soname: $depends"; exit 1; }
done
echo "package: exactly the installed files, owned by root, depending on every linked library's package"

# ---- the package unpacked: a command and the window --------------------------------
data="$work/data"
wrote=$(on_own_net env LUMAVESTA_DATA_DIR="$data" HOME="$work/home" "$root/usr/bin/lumavesta" invoke write_data_json \
  '{"fileName":"probe.json","value":{"from":"the package"}}')
read=$(on_own_net env LUMAVESTA_DATA_DIR="$data" HOME="$work/home" "$root/usr/bin/lumavesta" invoke read_data_json \
  '{"fileName":"probe.json"}')
[ "$wrote" = null ] && [ "$read" = '{"from":"the package"}' ] || { echo "invoke from the package: $wrote / $read"; exit 1; }
echo "the unpacked package's invoke wrote and read its data directory"
on_own_net xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- "$0" "$build" "$version" "$make_icons" \
  --window "$root" "$work" 2> "$work/session.log" || { cat "$work/session.log"; exit 1; }

# ---- the icon maker refuses a source it cannot make the icons from --------------------
refuses() {
  local source=$1 want=$2
  if "$make_icons" "$source" "$work/icons" "$id" $sizes 2> "$work/refusal"; then
    echo "the icon maker took $source"; exit 1
  fi
  grep -qF "$want" "$work/refusal" || { echo "the icon maker said: $(cat "$work/refusal")"; exit 1; }
  [ -z "$(find "$work/icons" -type f 2> /dev/null)" ] || { echo "icons were made from $source"; exit 1; }
}
refuses "$work/none.png" "cannot read the icon source $work/none.png"
"$make_icons" "$prefix/share/icons/hicolor/512x512/apps/$id.png" "$work/small" "$id" 64
refuses "$work/small/64x64/apps/$id.png" "is 64 x 64; it must be a 512 x 512 image"
echo "the icon maker refuses a missing source and one of the wrong size"
