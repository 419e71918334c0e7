#!/usr/bin/env bash
# Mutation measurement of the native suite: each small change listed in tools/mutants.txt is made
# to a copy of the sources, built, and run against the unit tests and the end-to-end tests. A
# change is caught when a test fails that passes without it, or when a test program crashes or
# hangs. It takes a long time and is no part of CI or run-tests.sh.
#   tools/mutants.sh [REVISION]   the sources and tests of REVISION (default: the work tree)
#   MUTANTS_LIST=FILE tools/mutants.sh ...   the changes listed in FILE instead
# Writes one line a change, and the totals, to build/mutants/REVISION.txt.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
revision=${1:-}
list=${MUTANTS_LIST:-$root/tools/mutants.txt}
work="$root/build/mutants/${revision:-worktree}"
tree="$work/tree"
build="$work/build"
report="$root/build/mutants/${revision:-worktree}.txt"

rm -rf "$tree"
mkdir -p "$tree" "$build"
if [ -n "$revision" ]; then
  git -C "$root" archive "$revision" | tar -x -C "$tree"
else
  git -C "$root" ls-files -z | (cd "$root" && xargs -0 cp --parents -t "$tree")
fi

# No optimisation: the changes are to behaviour, and each one is built anew.
cmake -S "$tree" -B "$build" -DCMAKE_BUILD_TYPE=None -DBUILD_TESTING=ON -DPARPREP_WERROR=ON >/dev/null || exit 1
targets=(--target parprep test_builder parprep_with_faults unit_tests end_to_end_tests)

# Runs both test programs; prints the names of the failed tests, and "abnormal end of PROGRAM"
# when one crashed or ran out of time.
failures() {
  local program status log
  for program in unit_tests end_to_end_tests; do
    log="$work/$program.log"
    (cd "$build/tests" &&
      timeout --kill-after=10 600 "./$program" --gtest_brief=1 </dev/null >"$log" 2>&1)
    status=$?
    # "[  FAILED  ] Suite.Name (N ms)" or, for a case of a table, "[  FAILED  ] Suite.Name, where".
    sed -n 's/^\[  FAILED  \] \([A-Za-z][^ ,]*\)[ ,].*/\1/p' "$log" | sort -u
    [ $status -le 1 ] || echo "abnormal end of $program ($status)"
  done
}

if ! cmake --build "$build" -j 2 "${targets[@]}" >/dev/null; then
  echo "the unchanged tree does not build"
  exit 1
fi
baseline=$(failures | sort)

# Replaces the one place of OLD in FILE by NEW; "⏎" in either stands for a line break.
mutate() {
  local file=$1 old=${2//⏎/$'\n'} new=${3//⏎/$'\n'} text rest
  text=$(cat "$file"; echo x)
  text=${text%x}
  [[ $text == *"$old"* ]] || return 1
  rest=${text#*"$old"}
  [[ $rest == *"$old"* ]] && return 1
  printf '%s' "${text/"$old"/"$new"}" >"$file"
}

: >"$report"
total=0 caught=0 unbuilt=0
while IFS=$'\t' read -r -u 3 name file old new; do
  [[ -z $name || $name == \#* ]] && continue
  cp "$tree/$file" "$work/original"
  if ! mutate "$tree/$file" "$old" "$new"; then
    echo "$name: the text to change is not found once in $file" | tee -a "$report"
    continue
  fi
  if ! cmake --build "$build" -j 2 "${targets[@]}" >/dev/null 2>&1; then
    verdict="did not build"
    unbuilt=$((unbuilt + 1))
  else
    total=$((total + 1))
    new_failures=$(comm -13 <(echo "$baseline") <(failures | sort) | tr '\n' ' ')
    if [ -n "$new_failures" ]; then
      verdict="caught by: $new_failures"
      caught=$((caught + 1))
    else
      verdict="NOT CAUGHT"
    fi
  fi
  cp "$work/original" "$tree/$file"
  echo "$name: $verdict" | tee -a "$report"
done 3<"$list"
echo "caught $caught of $total changes that built ($unbuilt did not build)" | tee -a "$report"
