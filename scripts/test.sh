#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: in a normal build, in an Address +
# UndefinedBehavior sanitizer build, and the tests labelled "threads" in a ThreadSanitizer
# build. Any failure fails the whole run.
#   scripts/test.sh [normal] [asan] [tsan]     (default: all three)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(normal asan tsan)

jobs=$(nproc)
source scripts/test-env.sh

for kind in "${kinds[@]}"; do
  echo "=== $kind build"
  start=$(date +%s)
  bash scripts/build.sh "$kind"
  echo "=== $kind tests"
  wrap=()
  [ "$kind" = tsan ] && wrap=("${tsan_wrap[@]}")
  # shellcheck disable=SC2046
  "${wrap[@]}" ctest --test-dir "build/$kind" $(ctest_filter "$kind") --output-on-failure -j "$jobs" --timeout 600
  echo "=== $kind done in $(( $(date +%s) - start ))s"
done
