#!/usr/bin/env bash
# The store and the application library's core are built without windows: no object of theirs
# may read a Qt Widgets header, however it came in (an include of an include). The build's own
# dependency records say what each object read.
#   check_no_widgets.sh <build folder> <target>...
set -euo pipefail
build=$1
shift
failed=0
for target in "$@"; do
  objects=$(ninja -C "$build" -t deps | grep -E "^[^ ].*CMakeFiles/${target}\.dir/.*\.o: " || true)
  if [ -z "$objects" ]; then
    echo "no objects of $target recorded in $build (is it built?)" >&2
    failed=1
    continue
  fi
  offenders=$(ninja -C "$build" -t deps | awk -v t="CMakeFiles/${target}.dir/" '
    /^[^ ]/ { object = ($0 ~ t) ? $1 : ""; next }
    object != "" && /\/QtWidgets\/|\/QtPrintSupport\// { print object " reads " $1 }')
  if [ -n "$offenders" ]; then
    echo "$target reaches Qt Widgets:" >&2
    echo "$offenders" | sort -u >&2
    failed=1
  else
    echo "$target: $(echo "$objects" | wc -l) objects, none reads a Qt Widgets header"
  fi
done
exit $failed
