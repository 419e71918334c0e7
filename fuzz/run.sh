#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each one, seeded from fuzz/corpus.
#   fuzz/run.sh            each target for 20 seconds (what CI runs)
#   fuzz/run.sh 600        each target for 600 seconds
#   fuzz/run.sh runs 10000000   each target for ten million executions
# New inputs that the fuzzer finds go to build/fuzz/corpus, never into the seed folders; a
# failing input is saved as build/fuzz/crash-*.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

limit="-max_total_time=${1:-20}"
[ "${1:-}" = runs ] && limit="-runs=${2:?how many runs}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" >/dev/null

for target in convert name_scan argument_line; do
  found="build/fuzz/corpus/$target"
  mkdir -p "$found"
  echo "fuzzing $target ($limit)"
  log="build/fuzz/$target.log"
  status=0
  "build/fuzz/fuzz/${target}_fuzz" "$limit" -print_final_stats=1 -artifact_prefix=build/fuzz/ \
    "$found" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  # libFuzzer's progress lines stay in the log; the totals and any failure are shown.
  grep -E '^(Done|stat::number_of_executed_units|==[0-9]+==|SUMMARY|artifact_prefix)' "$log" || true
  if [ $status -ne 0 ]; then
    tail -n 40 "$log" >&2
    echo "fuzzing $target found a failure (exit status $status)" >&2
    exit 1
  fi
done
