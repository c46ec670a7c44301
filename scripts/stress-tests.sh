#!/usr/bin/env bash
# Runs a build's tests again and again on a loaded machine, to find tests that depend on timing.
# Busy processes keep every core loaded while ctest runs more tests at once than there are cores;
# at the end the failures are listed with how many rounds each failed in. Run by hand, not in CI.
#   scripts/stress-tests.sh [-r rounds] [-j ctest jobs] [-l busy processes] [-R regex] [kind...]
# kinds: normal (default), asan, tsan. Exit status 1 when any test failed in any round.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=5 jobs=16 load=8 regex=""
while getopts "r:j:l:R:" opt; do
  case "$opt" in
    r) rounds=$OPTARG ;;
    j) jobs=$OPTARG ;;
    l) load=$OPTARG ;;
    R) regex=$OPTARG ;;
    *) sed -n '2,6p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(normal)

source scripts/test-env.sh

busy=()
stop_load() { [ ${#busy[@]} -gt 0 ] && kill "${busy[@]}" 2>/dev/null; busy=(); }
trap stop_load EXIT
start_load() {
  for _ in $(seq "$load"); do
    ( while :; do :; done ) &
    busy+=($!)
  done
}

failed_any=0
for kind in "${kinds[@]}"; do
  bash scripts/build.sh "$kind" >/dev/null
  wrap=()
  [ "$kind" = tsan ] && wrap=("${tsan_wrap[@]}")
  args=(--test-dir "build/$kind" -j "$jobs" --timeout 900)
  # shellcheck disable=SC2207
  args+=($(ctest_filter "$kind"))
  [ -n "$regex" ] && args+=(-R "$regex")
  failures=$(mktemp)
  logs=build/$kind/stress
  mkdir -p "$logs"
  start_load
  for round in $(seq "$rounds"); do
    log=$logs/round$round.log
    list=build/$kind/Testing/Temporary/LastTestsFailed.log
    rm -f "$list"
    start=$(date +%s)
    "${wrap[@]}" ctest "${args[@]}" --output-on-failure >"$log" 2>&1 || true
    count=0
    if [ -f "$list" ]; then
      cut -d: -f2- "$list" | tee -a "$failures" >/dev/null
      count=$(wc -l <"$list")
    fi
    echo "$kind round $round: $count failed in $(( $(date +%s) - start ))s (log: $log)"
  done
  stop_load
  if [ -s "$failures" ]; then
    failed_any=1
    echo "$kind failures (rounds failed in, test):"
    sort "$failures" | uniq -c | sort -rn
  else
    echo "$kind: no failures in $rounds rounds"
  fi
  rm -f "$failures"
done
exit $failed_any
