#!/usr/bin/env bash
# The app as a Linux desktop and Debian take it. `cmake --install --strip` into a prefix
# with spaces lays out exactly the files below, which Debian 12's validators pass as
# they stand and which name one another (the entry its icon, the metadata its entry);
# `cpack -G DEB` packs exactly those files, owned by root, depending on the package of
# every library the executable and its modules link, with no maintainer scripts,
# and lintian finds nothing beyond the allow-list below. Its ELF files are hardened as
# Debian builds network programs, carry no debug info and no .comment, and the -dbgsym
# package holds the debug info of each by its build id, not executable, with a link to the
# package's documentation, and lintian finds nothing in it either. Two packings of the build give
# the same bytes, every archive time the last commit's. Unpacked into a scratch root, the
# package answers --help (the doors and every variable the executable reads, as the man
# page and the README give them) and --version, says in one line what to do without a
# display, runs a command from there, and its menu entry's Exec opens the window with
# the module from the package (and the page's process with the package's extension),
# WebKit's files going into the data directory's webkit/
# and nothing of the default one. The icon maker refuses a missing or wrong source.
set -euo pipefail
usage="usage: package_test.sh BUILD_DIR VERSION MAKE_ICONS"
build=$(cd "${1:?$usage}" && pwd)
version=${2:?$usage}
make_icons=${3:?$usage}
id=com.lumavesta.desktop
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# A private module: below the multiarch folder, off the linker's path; the page's
# process loads the extension from a folder of its own beside it.
module=lib/$multiarch/lumavesta/lumavesta-window.so
extension=lib/$multiarch/lumavesta/web-extensions/lumavesta-web-process.so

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
  grep -qF " $root/usr/$module" "/proc/$app/maps" ||
    { echo "the package's window module is not loaded"; grep window "/proc/$app/maps"; exit 1; }
  # The page's process loads it as it starts.
  page=""
  for _ in $(seq 1 100); do
    page=$(pgrep -P $app -x WebKitWebProces) && grep -qF " $root/usr/$extension" "/proc/$page/maps" && break
    sleep 0.1
  done
  [ -n "$page" ] && grep -qF " $root/usr/$extension" "/proc/$page/maps" ||
    { echo "the page's process (${page:-none}) has not loaded the package's extension"; exit 1; }
  echo "the menu entry's Exec opened the window with the package's module, its page's process with the extension"
  # WebKit's own files (the page's storage, HSTS, its cache) follow the data directory.
  for _ in $(seq 1 100); do
    [ -n "$(find "$LUMAVESTA_DATA_DIR/webkit" -type f 2> /dev/null | head -1)" ] && break
    sleep 0.1
  done
  [ -n "$(find "$LUMAVESTA_DATA_DIR/webkit" -type f 2> /dev/null | head -1)" ] ||
    { echo "WebKit wrote nothing into $LUMAVESTA_DATA_DIR/webkit; under HOME:"; find "$HOME" -name "$id*"; exit 1; }
  strays=$(find "$HOME" -name "$id*")
  [ -z "$strays" ] || { echo "with LUMAVESTA_DATA_DIR elsewhere the window still wrote:"; echo "$strays"; exit 1; }
  echo "WebKit's files went into the data directory's webkit/, none into the default one"
  exit 0
fi

missing=()
for tool in desktop-file-validate appstreamcli appstream-util lintian man dpkg-shlibdeps file cpack readelf git \
  xvfb-run xdotool dbus-run-session; do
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
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
sizes="16 24 32 48 64 128 256 512"
expected=$(
  echo "-rwxr-xr-x bin/lumavesta"
  echo "-rw-r--r-- $module"
  echo "-rw-r--r-- $extension"
  echo "-rw-r--r-- share/applications/$id.desktop"
  echo "-rw-r--r-- share/doc/lumavesta/changelog.gz"
  echo "-rw-r--r-- share/doc/lumavesta/copyright"
  for n in $sizes; do echo "-rw-r--r-- share/icons/hicolor/${n}x$n/apps/$id.png"; done
  echo "-rw-r--r-- share/man/man1/lumavesta.1.gz"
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
# One window: Debian 12's desktops read GNOME's key (its validator refuses SingleMainWindow).
[ "$(key X-GNOME-SingleWindow)" = true ] || { echo "the entry lacks X-GNOME-SingleWindow=true"; exit 1; }
said=$(desktop-file-validate "$entry" 2>&1) && [ -z "$said" ] ||
  { echo "desktop-file-validate on the installed entry:"; echo "$said"; exit 1; }
# What the metadata must give a software centre beyond what the validators require.
for element in '<name xml:lang="zh_CN">' '<summary xml:lang="zh_CN">' '<content_rating type="oars-1.1">' \
  '<developer id=' '<control>pointing</control>' '<control>keyboard</control>'; do
  grep -qF "$element" "$metainfo" || { echo "the metadata lacks $element"; exit 1; }
done
sed -n '/<release /,/<\/release>/p' "$metainfo" | grep -q '<description>' ||
  { echo "the metadata's release has no description"; exit 1; }
# What Debian 12's two metadata validators may still say, each with why; nothing else.
allowed_metainfo=(
  # AppStream 0.16 predates AppStream 1.0's <developer>; developer_name stands beside it.
  "unknown-tag developer"
  # The repository names no project page (the product service's address is a build setting).
  "tag-missing : <url> is not present"
)
allowed() { printf '%s\n' "${@:2}" | grep -qxF "$1"; }
said=$(appstreamcli validate --pedantic --no-net "$metainfo" 2>&1) || { echo "$said"; exit 1; }
while IFS= read -r line; do
  issue=$(sed -n 's/^[EWIP]: [^:]*:[0-9~]*: //p' <<< "$line")
  [ -n "$issue" ] || continue
  allowed "$issue" "${allowed_metainfo[@]}" || { echo "appstreamcli: $line"; exit 1; }
done <<< "$said"
# appstream-util fails on any issue, those of the allow-list too: every line it says is read.
said=$({ appstream-util validate "$metainfo" 2>&1 || true; } | tr -s ' ' | sed 's/Validation of files failed$//')
while IFS= read -r line; do
  case $line in "" | "$metainfo: OK" | "$metainfo: FAILED:") continue ;; esac
  allowed "${line#• }" "${allowed_metainfo[@]}" || { echo "appstream-util: $line"; exit 1; }
done <<< "$said"
appstreamcli validate-tree --no-net "$work/an install"
echo "installed under a prefix with spaces: exactly the expected files, valid entry and metadata"

# ---- the package ----------------------------------------------------------------
# Packed twice from the one build: the same bytes, archive times from the last commit.
epoch=$(git -C "$source_dir" log -1 --format=%ct)
packings=()
for packing in package repacked; do
  mkdir "$work/$packing"
  (cd "$work/$packing" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/$packing") \
    > "$work/$packing.log" 2>&1 &
  packings+=($!)
done
for packing in package repacked; do
  wait "${packings[0]}" || { cat "$work/$packing.log"; exit 1; }
  packings=("${packings[@]:1}")
done
deb="$work/package/lumavesta_${version}_amd64.deb"
dbgsym="$work/package/lumavesta-dbgsym_${version}_amd64.ddeb"
[ -f "$deb" ] && [ -f "$dbgsym" ] || { echo "no $deb and $dbgsym:"; ls "$work/package"; cat "$work/package.log"; exit 1; }
# Debian's own check of both packages, while the rest goes on.
lintian --tag-display-limit 0 "$deb" > "$work/lintian.log" 2>&1 &
lintian_pid=$!
lintian --tag-display-limit 0 "$dbgsym" > "$work/lintian-dbgsym.log" 2>&1 &
lintian_dbgsym_pid=$!
for made in "$deb" "$dbgsym"; do
  cmp "$made" "$work/repacked/${made##*/}" || { echo "two packings of one build differ: ${made##*/}"; exit 1; }
  for part in control.tar.gz data.tar.gz; do
    times=$(ar p "$made" "$part" | tar -tvz --full-time | awk '{ print $4 "T" $5 }' | sort -u)
    [ "$times" = "$(date -u -d "@$epoch" +%FT%T)" ] ||
      { echo "${made##*/} $part: times other than the last commit's ($(date -u -d "@$epoch" +%FT%T)): $times"; exit 1; }
  done
done
listing=$(dpkg-deb -c "$deb")
awk '$2 != "root/root" { print "not owned by root:", $0; bad = 1 } END { exit bad }' <<< "$listing"
same_files "the package's files" "$(awk '$1 !~ /^d/ { sub("^\\./usr/", "", $NF); print $1, $NF }' <<< "$listing" | LC_ALL=C sort)"
[ "$(dpkg-deb -f "$deb" Package Version Architecture)" = "Package: lumavesta
Version: $version
Architecture: amd64" ] || { dpkg-deb -f "$deb"; exit 1; }
# A private module needs no ldconfig: the package has no maintainer scripts at all.
scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -vxE '|control|md5sums' || true)
[ -z "$scripts" ] || { echo "the package has control files beyond control and md5sums: $scripts"; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
depended=$(sed 's/ ([^)]*)//g; s/, /\n/g; s/ | /\n/g' <<< "$depends")
root="$work/a root"
dpkg -x "$deb" "$root"
elves=("$root/usr/bin/lumavesta" "$root/usr/$module" "$root/usr/$extension")
# The package of each library as the loader finds it (not the 32-bit one of the same name).
needed=$(objdump -p "${elves[@]}" | awk '$1 == "NEEDED" { print $2 }' | LC_ALL=C sort -u)
mapfile -t patterns < <(sed "s|^|*/$multiarch/|" <<< "$needed")
owners=$(dpkg -S "${patterns[@]}" | sed -n 's|^\([^:, ]*\)\(:amd64\)\{0,1\}: .*/\([^/]*\)$|\1 \3|p')
for soname in $needed; do
  package=$(awk -v so="$soname" '$2 == so { print $1 }' <<< "$owners" | sort -u)
  [ -n "$package" ] || { echo "no package has $soname"; exit 1; }
  grep -qxF "$package" <<< "$depended" || { echo "the package does not depend on $package for $soname: $depends"; exit 1; }
done
echo "package: exactly the installed files, owned by root, depending on every linked library's package, no scripts;" \
  "packed twice to the same bytes at the last commit's time"

# ---- the package's ELF files: hardened, stripped, their debug info in -dbgsym ----------
dbgroot="$work/a dbgsym root"
dpkg -x "$dbgsym" "$dbgroot"
# As Debian's own -dbgsym packages: its documentation is the main package's, by a link to
# that package's doc folder, and the debug files, one per build id, are data.
dbg_listing=$(dpkg-deb -c "$dbgsym")
awk '$2 != "root/root" { print "lumavesta-dbgsym: not owned by root:", $0; bad = 1 } END { exit bad }' <<< "$dbg_listing"
dbg_files=$(awk '$1 !~ /^d/ { sub("^\\./usr/", "", $6); line = $1 " " $6; if ($7 == "->") line = line " -> " $8; print line }' \
  <<< "$dbg_listing" | LC_ALL=C sort)
dbg_expected=$(
  echo "lrwxrwxrwx share/doc/lumavesta-dbgsym -> lumavesta"
  for id in $(dpkg-deb -f "$dbgsym" Build-Ids); do echo "-rw-r--r-- lib/debug/.build-id/${id:0:2}/${id:2}.debug"; done
)
dbg_expected=$(LC_ALL=C sort <<< "$dbg_expected")
[ "$dbg_files" = "$dbg_expected" ] ||
  { echo "lumavesta-dbgsym's files, wanted - got +:"; diff <(echo "$dbg_expected") <(echo "$dbg_files") || true; exit 1; }
[ "$(dpkg-deb -f "$dbgsym" Depends)" = "lumavesta (= $version)" ] ||
  { echo "lumavesta-dbgsym depends on: $(dpkg-deb -f "$dbgsym" Depends)"; exit 1; }
# The C library's functions that _FORTIFY_SOURCE replaces by checked ones.
fortifiable=$(readelf -W --dyn-syms "/lib/$multiarch/libc.so.6" | sed -nE 's/.* __([a-z0-9_]+)_chk@.*/\1/p' | sort -u)
[ -n "$fortifiable" ] || { echo "no checked functions read from the C library"; exit 1; }
for elf in "${elves[@]}"; do
  name=${elf#"$root"}
  headers=$(readelf -W --file-header --program-headers --dynamic --sections "$elf")
  symbols=$(readelf -W --dyn-syms "$elf")
  # What dpkg-buildflags' hardening=+all leaves to see in an ELF file: position-independent
  # code, RELRO bound at start, the stack protector and fortified calls.
  for mark in "Type: +DYN" "GNU_RELRO" "\(FLAGS\).*BIND_NOW" "\(FLAGS_1\).*NOW"; do
    grep -qE "$mark" <<< "$headers" || { echo "$name: not hardened, no $mark"; exit 1; }
  done
  [ "$name" != /usr/bin/lumavesta ] || grep -qE "\(FLAGS_1\).*PIE" <<< "$headers" || { echo "$name: no PIE"; exit 1; }
  grep -qE " __stack_chk_fail(@|$)" <<< "$symbols" || { echo "$name: no stack protector"; exit 1; }
  # Fortified calls, where it makes any the C library checks (the extension makes none).
  if ! grep -qE " __[a-z]+_chk(@|$)" <<< "$symbols"; then
    unchecked=$(comm -12 <(awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }' <<< "$symbols" | sort -u) <(echo "$fortifiable"))
    [ -z "$unchecked" ] || { echo "$name: no fortified calls, but calls" $unchecked; exit 1; }
  fi
  sections=$(sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\) .*/\1/p' <<< "$headers")
  grep -q '^\.text$' <<< "$sections" || { echo "$name: no sections read"; exit 1; }
  for section in .comment .note .debug_info .symtab; do
    ! grep -qxF "$section" <<< "$sections" || { echo "$name keeps its $section section"; exit 1; }
  done
  build_id=$(readelf -n "$elf" | sed -n 's/^ *Build ID: //p')
  debug="$dbgroot/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug"
  [ -f "$debug" ] || { echo "$name: lumavesta-dbgsym has no $debug"; exit 1; }
  # Each unit's compiler options, as GCC records them in the debug info.
  producers=$(readelf -W -p .debug_str "$debug" 2> /dev/null | grep -oE 'GNU C(\+\+)?[0-9]* [^ ]+ .*' | sort -u)
  [ -n "$producers" ] || { echo "$name: $debug holds no debug info"; exit 1; }
  for option in -fstack-protector-strong -fstack-clash-protection "-O[12sg]" "-fPI[CE]"; do
    unhardened=$(grep -vE -- " $option( |$)" <<< "$producers" || true)
    [ -z "$unhardened" ] || { echo "$name: compiled without $option:"; echo "$unhardened" | head -3; exit 1; }
  done
done
echo "the package's ELF files: PIE, RELRO, BIND_NOW, stack protector and clash protection, fortified where a call can be;" \
  "no debug info, symbol table or .comment; lumavesta-dbgsym holds the debug info of each"

# lintian, on Debian 12, on both packages: nothing beyond this list, each with why.
# Nothing needs one today; an entry is the whole line lintian prints, under its reason.
allowed_lintian=()
for checked in "$lintian_pid lintian.log" "$lintian_dbgsym_pid lintian-dbgsym.log"; do
  read -r pid log <<< "$checked"
  lintian_status=0
  wait "$pid" || lintian_status=$?
  # 2: it found errors, which the lines below name; anything else but 0: it could not check.
  [ "$lintian_status" = 0 ] || [ "$lintian_status" = 2 ] ||
    { echo "lintian failed ($lintian_status):"; cat "$work/$log"; exit 1; }
  while IFS= read -r line; do
    allowed "$line" "${allowed_lintian[@]}" || { echo "lintian:"; cat "$work/$log"; exit 1; }
  done < <(grep -E '^[EW]: ' "$work/$log")
done
echo "lintian: nothing beyond the allow-list, on the package and on lumavesta-dbgsym"

# ---- the package unpacked: --help, --version and no display ----------------------------
help=$(on_own_net "$root/usr/bin/lumavesta" --help)
[ "$(on_own_net "$root/usr/bin/lumavesta" --version)" = "lumavesta $version" ] ||
  { echo "--version: $(on_own_net "$root/usr/bin/lumavesta" --version)"; exit 1; }
man=$(MANWIDTH=1000 man -l "$root/usr/share/man/man1/lumavesta.1.gz" 2> "$work/man.err" | col -b)
[ ! -s "$work/man.err" ] || { echo "man on the man page:"; cat "$work/man.err"; exit 1; }
readme=$(cat "$source_dir/README.md")
# Every variable the executable reads, the doors and the options: in --help, the man page
# made from it, and the README.
variables=$(strings "$root/usr/bin/lumavesta" | grep -xE 'LUMAVESTA_[A-Z_]+' | sort -u)
[ -n "$variables" ] || { echo "no LUMAVESTA_ variable in the executable's strings"; exit 1; }
for word in "lumavesta serve" "lumavesta invoke" --port --open --help --version $variables; do
  grep -qF -- "$word" <<< "$help" || { echo "--help does not name $word:"; echo "$help"; exit 1; }
  grep -qF -- "$word" <<< "$man" || { echo "the man page does not name $word"; exit 1; }
done
for word in $variables; do
  grep -qF "$word" <<< "$readme" || { echo "the README does not name $word"; exit 1; }
done
status=0
on_own_net env -u DISPLAY -u WAYLAND_DISPLAY LUMAVESTA_DATA_DIR="$work/data" HOME="$work/home" \
  "$root/usr/bin/lumavesta" > "$work/no-display.out" 2> "$work/no-display.err" || status=$?
[ "$status" = 1 ] && [ ! -s "$work/no-display.out" ] && [ "$(wc -l < "$work/no-display.err")" = 1 ] &&
  grep -qF "lumavesta serve" "$work/no-display.err" ||
  { echo "without a display (status $status):"; cat "$work/no-display.out" "$work/no-display.err"; exit 1; }
echo "the unpacked package answers --help, --version, and without a display points to lumavesta serve"

# ---- the package unpacked: a command and the window ---------------------------------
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
