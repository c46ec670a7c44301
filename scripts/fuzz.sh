#!/usr/bin/env bash
# Builds the crash reporter's fuzz targets (fuzz/) with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer into build/fuzz, and runs each for a given time on a working copy of
# its corpus (seeds from fuzz/corpus/<target>). Findings (crash-*, leak-*, timeout-*, oom-*) stay in
# build/fuzz/<target>/; copy a fixed one into fuzz/corpus/<target>/ so the test suite replays it.
# Run by hand, not in CI.
#   scripts/fuzz.sh [seconds per target (300)] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-300}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(FuzzDisAsm FuzzDebugInfo FuzzFormStream FuzzBmp FuzzCrashUiFrames)

clang=$(command -v clang++ || command -v clang++-14 || true)
[ -n "$clang" ] || { echo "clang++ is missing: run scripts/install-deps.sh" >&2; exit 1; }
out=build/fuzz
mkdir -p "$out/obj"

# Sections per function, dropped when unused: the targets need the parsers, not the reporter's
# resources or hooks that the units also hold.
flags=(-std=c++20 -g -O1 -I. -fno-omit-frame-pointer -fsanitize=address,undefined
       -fno-sanitize-recover=undefined -ffunction-sections -fdata-sections)
libs=(-Wl,--gc-sections -lZydis -ldw -lelf -lz -lunwind-generic -lpci -lssl -lcrypto -lresolv -lpthread)

# Objects of other flags are made again.
if [ "$(cat "$out/obj/flags" 2>/dev/null)" != "${flags[*]}" ]; then
  rm -f "$out"/obj/*.o
  echo "${flags[*]}" >"$out/obj/flags"
fi

# The parsers' units (the reporter's support library and the crash-UI codec), built once with
# the sanitizers and libFuzzer's coverage, again only when their source is newer.
objects=()
# (vyxLinkDisAsm only installs the listing into the reporter, which is not linked here.)
for src in $(ls crashreport/support/*.cpp | grep -v vyxLinkDisAsm) crashreport/ui/vyxCrashUiFrames.cpp; do
  obj=$out/obj/$(echo "$src" | tr / _).o
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find crashreport -name '*.h' -newer "$obj" -print -quit)" ]; then
    "$clang" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj" &
    while [ "$(jobs -rp | wc -l)" -ge 3 ]; do wait -n; done
  fi
  objects+=("$obj")
done
wait

status=0
for target in "${targets[@]}"; do
  exe=$out/$target
  "$clang" "${flags[@]}" -fsanitize=fuzzer "fuzz/$target.cpp" fuzz/NoResources.cpp "${objects[@]}" "${libs[@]}" -o "$exe"
  work=$out/$target
  mkdir -p "$work.corpus" "$work.findings"
  cp -n fuzz/corpus/"$target"/* "$work.corpus/" 2>/dev/null || true
  echo "== $target: $seconds s"
  log=$out/$target.log
  # The reader of the debug information builds tables of any size it is told: keep the inputs
  # small enough that a run explores rather than allocates.
  if ! ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
       "$exe" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -timeout=20 \
              -print_final_stats=1 -artifact_prefix="$work.findings/" "$work.corpus" >"$log" 2>&1; then
    status=1
  fi
  grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb|cov: " "$log" | tail -3 || true
  ls "$work.findings" | sed "s|^|  finding: $work.findings/|" || true
done
exit $status
