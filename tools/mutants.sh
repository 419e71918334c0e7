#!/usr/bin/env bash
# Mutation measurement: each small change listed in tools/mutants.txt is made to a copy of the
# sources, built, and run against the unit tests and the end-to-end tests. A change is caught when
# a test fails that passes without it, or when a test program crashes or hangs. It takes a long
# time and is no part of CI or run-tests.sh.
#   tools/mutants.sh [REVISION]   the sources and tests of REVISION (default: the work tree)
#   MUTANTS_LIST=FILE tools/mutants.sh ...   the changes listed in FILE instead
#   MUTANTS_SYSTEM=windows tools/mutants.sh ...   the Windows code: the changes of
#       tools/mutants-windows.txt, built for Windows (32-bit where this kernel runs 32-bit code,
#       else 64-bit, as run-tests.sh chooses) and run under Wine: its unit tests and the end-to-end
#       tests of a native tree against it, in a Wine prefix of the measurement's own
# Writes one line a change, and the totals, to build/mutants/[windows-]REVISION.txt.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
revision=${1:-}
system=${MUTANTS_SYSTEM:-native}
case $system in
  native) prefix="" default_list=$root/tools/mutants.txt ;;
  windows) prefix="windows-" default_list=$root/tools/mutants-windows.txt ;;
  *) echo "MUTANTS_SYSTEM is native or windows" >&2; exit 2 ;;
esac
list=${MUTANTS_LIST:-$default_list}
work="$root/build/mutants/$prefix${revision:-worktree}"
tree="$work/tree"
build="$work/build"
report="$root/build/mutants/$prefix${revision:-worktree}.txt"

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

if [ "$system" = windows ]; then
  # As run-tests.sh: the shipped 32-bit build where this kernel runs 32-bit code, else the 64-bit
  # build of the same code.
  source "$root/tools/runs-32bit-code.sh"
  if runs_32bit_code; then
    toolchain=mingw-w64-i686 loader=wine
  else
    toolchain=mingw-w64-x86_64 loader=wine64
  fi
  windows_build="$work/build-$toolchain"
  cmake -S "$tree" -B "$windows_build" -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/$toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=None -DBUILD_TESTING=ON -DPARPREP_WERROR=ON >/dev/null || exit 1
  wine=$(sed -n 's/^PARPREP_WINE:FILEPATH=//p' "$windows_build/CMakeCache.txt")
  [ -x "$wine" ] || { echo "configuring $windows_build found no Wine loader ($loader)" >&2; exit 1; }
  export WINEPREFIX="$work/wine-prefix" WINEDEBUG=-all
  mkdir -p "$WINEPREFIX"
  wineserver="$(dirname "$wine")/wineserver"
  "$wineserver" -p </dev/null >/dev/null 2>&1
  user_prefix="$WINEPREFIX-nobody"
  trap '"$tree/tests/end_wine_servers.sh" "$wine" "$WINEPREFIX" "$user_prefix" nobody' EXIT
  "$wine" wineboot -i </dev/null >/dev/null 2>&1
  "$tree/tests/prepare_wine_user_prefix.sh" "$wine" "$user_prefix" nobody || exit 1
  # The native tree gives the end-to-end tests, and the file that points them at the Windows tree.
  cmake -S "$tree" -B "$build" -DPARPREP_WINDOWS_BUILD_DIR="$windows_build" -DPARPREP_WINE="$wine" \
    -DPARPREP_WINE_PREFIX="$WINEPREFIX" >/dev/null || exit 1
  targets=(--target end_to_end_tests)
  windows_targets=(--target parprep test_builder parprep_with_faults unit_tests hold_file
    start_with_command_line start_and_stop break_away hold_guard_name)
fi

# Builds what the tests run; false when it does not build.
build_all() {
  cmake --build "$build" -j 2 "${targets[@]}" >/dev/null 2>&1 || return 1
  [ "$system" = native ] || cmake --build "$windows_build" -j 2 "${windows_targets[@]}" >/dev/null 2>&1
}

# Runs both test programs; prints the names of the failed tests, and "abnormal end of PROGRAM"
# when one crashed or ran out of time.
failures() {
  local program status log
  for program in unit_tests end_to_end_tests; do
    log="$work/$program.log"
    if [ "$system" = native ]; then
      (cd "$build/tests" &&
        timeout --kill-after=10 600 "./$program" --gtest_brief=1 </dev/null >"$log" 2>&1)
    elif [ $program = unit_tests ]; then
      (cd "$windows_build/tests" &&
        timeout --kill-after=10 600 "$wine" unit_tests.exe --gtest_brief=1 </dev/null >"$log" 2>&1)
    else
      (cd "$build/tests" && PARPREP_E2E_TARGET="$build/tests/wine-target.txt" \
        timeout --kill-after=10 1200 ./end_to_end_tests --gtest_brief=1 </dev/null >"$log" 2>&1)
    fi
    status=$?
    # "[  FAILED  ] Suite.Name (N ms)" or, for a case of a table, "[  FAILED  ] Suite.Name, where".
    sed -n 's/^\[  FAILED  \] \([A-Za-z][^ ,]*\)[ ,].*/\1/p' "$log" | sort -u
    [ $status -le 1 ] || echo "abnormal end of $program ($status)"
  done
}

if ! build_all; then
  echo "the unchanged tree does not build"
  exit 1
fi
baseline=$(failures | sort)

source "$root/tools/mutant-rows.sh"

: >"$report"
total=0 caught=0 unbuilt=0
while IFS=$'\t' read -r -u 3 name file old new; do
  [[ -z $name || $name == \#* ]] && continue
  cp "$tree/$file" "$work/original"
  if ! mutate "$tree/$file" "$old" "$new"; then
    echo "$name: the text to change is not found once in $file" | tee -a "$report"
    continue
  fi
  if ! build_all; then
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
