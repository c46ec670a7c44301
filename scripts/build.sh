#!/usr/bin/env bash
# Builds one kind of build into build/<kind>: normal (default), asan (Address + UB sanitizers)
# or tsan (ThreadSanitizer: only the thread tests). Repeated builds are incremental.
#   scripts/build.sh [normal|asan|tsan] [extra cmake --build arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-normal}
shift || true
case "$kind" in
  normal) sanitize=""; build_type=RelWithDebInfo ;;
  asan)   sanitize=address; build_type=Debug ;;
  tsan)   sanitize=thread; build_type=Debug ;;
  *) echo "unknown build kind: $kind (normal, asan or tsan)" >&2; exit 2 ;;
esac

dir=build/$kind
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=$build_type -DVOXTRAIL_SANITIZE=$sanitize
fi
if [ "$kind" = tsan ]; then
  cmake --build "$dir" --target voxtrail_threads_tests "$@"
else
  cmake --build "$dir" "$@"
fi
