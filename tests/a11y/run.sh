#!/usr/bin/env bash
# The program as a screen reader meets it. A private X server (Xvfb), session bus and
# accessibility bus; a Maildir with unread messages, Cyrillic subjects and a sub-folder; then
# walk.py starts the program, reads it over the accessibility bus and drives it by keys.
#   run.sh [--window-manager] PROGRAM CORPUS_MAKER [WALKER]
# WALKER (walk.py by default) is the script that reads the program; it takes the same options.
# --window-manager runs openbox on the display first, as a desktop would (without it the program
# and its boxes must take the keyboard themselves).
# VOXTRAIL_A11Y_KEEP=DIR keeps a failed walk's folder (Orca's debug file, the logs) under DIR.
# VOXTRAIL_A11Y_DISPLAYS=FIRST-LAST takes the first free display of that range instead of any.
# Everything lives in a temporary HOME with its own XDG folders. The EXIT trap stops only the
# processes started here, by pid (the program copies walk.py starts are listed in $work/pids).
set -euo pipefail

window_manager=0
if [ "${1:-}" = --window-manager ]; then
  window_manager=1
  shift
fi
program=$(realpath "$1")
corpus=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
walker=${3:-$here/walk.py}

work=$(mktemp -d "${TMPDIR:-/tmp}/voxtrail-a11y-XXXXXX")
pids=()
bus_pid=""

stop_pid() {
  local pid=$1
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

cleanup() {
  local status=$?
  if [ -f "$work/pids" ]; then
    while read -r pid; do stop_pid "$pid"; done < "$work/pids"
  fi
  # The buses first, the X server last: what watches the display then ends with it.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pid "${pids[i]}"; done
  [ -n "$bus_pid" ] && stop_pid "$bus_pid"
  [ -n "${xvfb_pid:-}" ] && stop_pid "$xvfb_pid"
  wait 2>/dev/null || true
  if [ "$status" != 0 ] && [ -n "${VOXTRAIL_A11Y_KEEP:-}" ]; then
    mkdir -p "$VOXTRAIL_A11Y_KEEP" && cp -r "$work" "$VOXTRAIL_A11Y_KEEP/" 2>/dev/null || true
    echo "kept the walk's files (Orca's debug file among them) in $VOXTRAIL_A11Y_KEEP/$(basename "$work")" >&2
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT

mkdir -p "$work/home/.config" "$work/home/.cache" "$work/home/.local/share" "$work/runtime"
chmod 0700 "$work/runtime"
export HOME=$work/home
export XDG_CONFIG_HOME=$HOME/.config XDG_CACHE_HOME=$HOME/.cache XDG_DATA_HOME=$HOME/.local/share
export XDG_RUNTIME_DIR=$work/runtime
export MAILDIR=$HOME/Maildir
unset DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS QT_QPA_PLATFORM WAYLAND_DISPLAY SESSION_MANAGER
export PULSE_SERVER="unix:$work/runtime/no-sound-server"

# The mail: Inbox messages (about one in five unread, some with Cyrillic subjects; 20 unless
# VOXTRAIL_A11Y_INBOX says how many) and a sub-folder with more.
"$corpus" "$MAILDIR" "${VOXTRAIL_A11Y_INBOX:-20}" - 19 >/dev/null
"$corpus" "$MAILDIR" 6 Projects 12 >/dev/null

# The X server picks a free display itself and writes its number (or takes the first free one
# of the range asked for).
: >"$work/display"
if [ -n "${VOXTRAIL_A11Y_DISPLAYS:-}" ]; then
  for n in $(seq "${VOXTRAIL_A11Y_DISPLAYS%-*}" "${VOXTRAIL_A11Y_DISPLAYS#*-}"); do
    [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 600); do  # up to a minute on a loaded machine
      [ -S "/tmp/.X11-unix/X$n" ] && break
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$xvfb_pid" 2>/dev/null && [ -S "/tmp/.X11-unix/X$n" ]; then
      echo "$n" >"$work/display"
      break
    fi
    xvfb_pid=""
  done
else
  Xvfb -displayfd 9 -screen 0 1280x1024x24 -nolisten tcp -noreset 9>"$work/display" \
    >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 600); do  # up to a minute on a loaded machine
    grep -q '^[0-9]' "$work/display" && break
    kill -0 "$xvfb_pid" 2>/dev/null || { cat "$work/xvfb.log" >&2; exit 1; }
    sleep 0.1
  done
fi
grep -q '^[0-9]' "$work/display" || { echo "Xvfb gave no display" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"

# The session bus, without a watcher on the display (its daemon's pid is the one to stop).
eval "$(env -u DISPLAY dbus-launch --sh-syntax)"
bus_pid=$DBUS_SESSION_BUS_PID
export DBUS_SESSION_BUS_ADDRESS

# The accessibility bus; the registry daemon starts on it when first asked.
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$work/at-spi.log" 2>&1 &
pids+=($!)

# A window manager, when asked for; it has taken the display once it owns the screen's selection.
if [ "$window_manager" = 1 ]; then
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  pids+=($!)
  wm_ready=0
  for _ in $(seq 300); do
    if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
      wm_ready=1
      break
    fi
    sleep 0.1
  done
  [ "$wm_ready" = 1 ] || { echo "openbox did not take the display" >&2; cat "$work/openbox.log" >&2; exit 1; }
fi

# Qt 6.4 joins the bus only with both set (the first alone leaves it off).
export QT_ACCESSIBILITY=1 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1

/usr/bin/python3 "$walker" --program "$program" --work "$work" \
  --language "$here/../../resources/local/english.ini"
