#!/usr/bin/env bash
# Installs the built program into an empty prefix and checks what a packager and a user get:
# the files of the tree, a valid desktop entry, --help and --version without a display, no path
# of the build machine to find data by, and a start from the prefix that finds its language
# file and seeds its samples.
#   check_install.sh <build dir> <source dir>
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

for f in bin/voxtrail share/voxtrail/local/english.ini share/voxtrail/spellcheck/english.txt \
         share/voxtrail/atcdict.txt share/applications/voxtrail.desktop \
         share/icons/hicolor/scalable/apps/voxtrail.svg; do
  [ -s "$prefix/$f" ] || fail "$f is missing from the installed tree"
done
desktop-file-validate "$prefix/share/applications/voxtrail.desktop" || fail "the desktop entry is not valid"
grep -qx 'Exec=voxtrail' "$prefix/share/applications/voxtrail.desktop" || fail "the desktop entry does not start voxtrail"
python3 -c "import sys, xml.dom.minidom as m; m.parse(sys.argv[1])" "$prefix/share/icons/hicolor/scalable/apps/voxtrail.svg" \
  || fail "the icon is not well-formed SVG"

# The installed program must not find its data through the tree it was built in.
for dir in "$source/resources" "$build/share/voxtrail"; do
  if grep -aqF "$dir" "$prefix/bin/voxtrail"; then fail "the program carries the build path $dir"; fi
done

# --help and --version print one text each and end with 0, with no display at all.
help=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$prefix/bin/voxtrail" --help) || fail "--help did not end with 0"
grep -q '^Usage: voxtrail' <<<"$help" || fail "--help printed: $help"
version=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$prefix/bin/voxtrail" --version) || fail "--version did not end with 0"
[ "$(wc -l <<<"$version")" -eq 1 ] && grep -q '^Voxtrail [0-9]' <<<"$version" || fail "--version printed: $version"

# A start from the prefix with the build tree out of reach: the program comes up without asking
# for a language file, and the samples are seeded from the installed ones.
mkdir -p "$work"/{home,config,cache,data,runtime}
chmod 700 "$work/runtime"
log=$work/log.txt
env HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
    XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime" MAILDIR="$work/home/Maildir" \
    QT_QPA_PLATFORM=offscreen VOXTRAIL_TEST_LOG="$log" DBUS_SESSION_BUS_ADDRESS= \
    "$prefix/bin/voxtrail" >"$work/out.txt" 2>&1 &
pid=$!
deadline=$(( $(date +%s) + 120 ))
until grep -q '^windows' "$log" 2>/dev/null; do
  kill -0 "$pid" 2>/dev/null || fail "the installed program ended before a window opened: $(cat "$work/out.txt" "$log" 2>/dev/null)"
  [ "$(date +%s)" -lt "$deadline" ] || fail "no window within 120 s"
  sleep 0.1
done
if grep -q '^language' "$log"; then fail "the installed program did not find its language file"; fi
if grep -q '^box' "$log"; then fail "the start showed a box: $(grep '^box' "$log")"; fi
cmp -s "$prefix/share/voxtrail/atcdict.txt" "$work/data/voxtrail/atcdict.txt" || fail "the samples were not seeded from the installed ones"
echo "install check passed"
