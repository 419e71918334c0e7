#!/usr/bin/env bash
# Fails on unformatted code, on any clang-tidy or cppcheck finding in src/, on a shell script
# that does not parse or asks for a package set that tools/need-packages.sh does not define, and
# on a row of a mutant list that no longer applies to the sources.
# clang-tidy reads the compile commands of build/default (the POSIX platform file) and of
# build/win32 (the Win32 ones); a tree that has none yet is configured here, not built.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# The lint tools, and what configuring build/default and build/win32 needs, as run-tests.sh
# configures them.
source tools/need-packages.sh
need_package_sets lint build tests windows

status=0

mapfile -t sources < <(find src tests examples fuzz bench -name '*.cpp' -o -name '*.h' | sort)
clang-format --dry-run -Werror "${sources[@]}" || status=1

[ -f build/default/compile_commands.json ] || cmake --preset default >/dev/null
[ -f build/win32/compile_commands.json ] || cmake --preset win32 >/dev/null

# clang-tidy counts the warnings it hid in system headers on stderr: keep the rest of stderr.
tidy() {
  local log rc=0
  log=$(mktemp)
  clang-tidy --quiet "$@" 2>"$log" || rc=$?
  grep -v '^[0-9]* warnings\? generated\.$' "$log" >&2 || true
  rm -f "$log"
  return $rc
}

posix_sources=()
for file in src/*.cpp src/platform/*.cpp; do
  [[ "$file" == *_win32.cpp ]] || posix_sources+=("$file")
done
tidy -p build/default "${posix_sources[@]}" || status=1

# clang finds no C++ library for a mingw-w64 target by itself: give it the cross compiler's own
# include folders, in the compiler's order.
mingw_tidy_args=(--extra-arg=--target=i686-w64-mingw32 --extra-arg=-nostdinc++)
while read -r folder; do
  mingw_tidy_args+=(--extra-arg=-isystem"$folder")
done < <(i686-w64-mingw32-g++-posix -E -x c++ -v - </dev/null 2>&1 |
  sed -n '/#include <...> search starts here:/,/End of search list./p' | sed '1d;$d;s/^ *//')
tidy -p build/win32 "${mingw_tidy_args[@]}" src/platform/*_win32.cpp || status=1

# useStlAlgorithm is taste: a plain loop that fills a vector reads better than std::transform.
cppcheck --enable=warning,style,performance,portability --error-exitcode=1 --inline-suppr \
  --std=c++20 --quiet --suppress=useStlAlgorithm -I src src || status=1

# The scripts, which CI does not all run (bench/run.sh never).
mapfile -t scripts < <(find . \( -path ./build -o -path ./.git \) -prune -o -type f -name '*.sh' -print |
  sort)
scripts+=(.ci/run)
for script in "${scripts[@]}"; do
  bash -n "$script" || status=1
  while read -r sets; do
    for set in $sets; do
      [ -n "${package_sets[$set]+set}" ] || {
        echo "$script: asks for a package set that tools/need-packages.sh lacks: $set" >&2
        status=1
      }
    done
  done < <(sed -n 's/^[[:space:]]*need_package_sets[[:space:]]\+\([^#;&|]*\).*/\1/p' "$script")
done

# Every change that the mutation measurement makes must still apply to the sources.
tools/check-mutant-lists.sh || status=1

if [ $status -eq 0 ]; then
  echo "lint: clang-format, clang-tidy, cppcheck, the scripts' and the mutant lists' checks found nothing"
else
  echo "lint: findings above" >&2
fi
exit $status
