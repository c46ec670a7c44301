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
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$PWD/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1}

# ThreadSanitizer cannot map its shadow memory with the large address-space randomisation of
# newer kernels; run it without randomisation where setarch allows that.
tsan_wrap=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  tsan_wrap=(setarch "$(uname -m)" -R)
fi

for kind in "${kinds[@]}"; do
  echo "=== $kind build"
  start=$(date +%s)
  bash scripts/build.sh "$kind"
  echo "=== $kind tests"
  if [ "$kind" = tsan ]; then
    "${tsan_wrap[@]}" ctest --test-dir "build/$kind" -L threads --output-on-failure -j "$jobs" --timeout 600
  else
    ctest --test-dir "build/$kind" --output-on-failure -j "$jobs" --timeout 600
  fi
  echo "=== $kind done in $(( $(date +%s) - start ))s"
done
