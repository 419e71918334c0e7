#!/usr/bin/env bash
# Usage: packaging/check-deb.sh [BUILD]
# Builds the Debian package in a fresh build folder with the documented commands, has lintian check
# it (any error or warning fails, and so does any missing hardening), and runs the packaged parprep
# on the bundled example with the stand-in builder on PATH. Installs lintian when it is missing.
# Given BUILD, a build folder configured as HACKING.md's Packaging says (no build type) where
# cpack -G DEB has made the package, it checks that package instead of making one: run-tests.sh
# gives it a build of packaging/check-reproducible.sh. (README.md's release preset makes the same
# package, byte for byte.)
#
# It never removes or replaces a parprep package that the machine had before: where one is
# installed (in any state dpkg knows), the package is unpacked into a scratch root with dpkg-deb
# and checked there. Where none is installed, or under CI=true (a machine of its own), it is
# installed with dpkg (as root, or through sudo) and removed again, whatever happened.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

source "$root/tools/need-packages.sh"
need_package_sets build package lintian

fail() {
  echo "check-deb: $*" >&2
  exit 1
}

[ $# -le 1 ] || fail "usage: packaging/check-deb.sh [BUILD]"
if [ $# -eq 1 ]; then
  build=$(realpath "$1")
  [ -f "$build/CMakeCache.txt" ] || fail "$build is not a build folder"
  # The stand-in builder, beside the package made there.
  cmake --build "$build" -j "$(nproc)" --target par_standin >/dev/null
else
  # No build type given, as in HACKING.md's Packaging commands.
  build="$root/build/check-deb"
  rm -rf "$build"
  cmake -S "$root" -B "$build" -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target parprep par_standin >/dev/null
  (cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }
fi
# The project's default must be an optimised build.
grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt" ||
  fail "a build without a build type is not a Release build"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
debs=("$build"/parprep_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in $build"
deb=${debs[0]}

# lintian warns when it runs as root, which CI does; its findings go to stdout.
status=0
tags=$(lintian --display-info --fail-on error,warning "$deb" 2>/dev/null) || status=$?
echo "check-deb: lintian $(lintian --print-version) on $(basename "$deb"): ${tags:-no tags}"
[ "$status" -eq 0 ] || fail "lintian found errors or warnings (exit status $status)"
! grep -q 'hardening-' <<<"$tags" || fail "the program lacks hardening that lintian looks for"
changelog_version=$(dpkg-parsechangelog -l "$root/packaging/changelog" -S Version)
[ "$changelog_version" = "$version" ] ||
  fail "packaging/changelog starts with version $changelog_version, the project is $version"

# What dpkg knows of a parprep package: empty when it knows none.
known_parprep() {
  dpkg-query -W -f='${Version} ${Status}' parprep 2>/dev/null | grep -v ' not-installed$' || true
}
before=$(known_parprep)
scratch=$(mktemp -d)
if [ -z "$before" ] || [ "${CI:-}" = true ]; then
  mode=installed
  prefix=""
  cleanup() {
    $sudo dpkg -r parprep >/dev/null 2>&1 || echo "check-deb: could not remove the parprep package" >&2
    rm -rf "$scratch"
  }
  trap cleanup EXIT
  $sudo dpkg -i "$deb" >/dev/null
  [ "$(dpkg-query -W -f='${Version}' parprep)" = "$version" ] || fail "installed version is not $version"
else
  mode=unpacked
  prefix="$scratch/root"
  trap 'rm -rf "$scratch"' EXIT
  echo "check-deb: a parprep package is installed ($before): checking in a scratch root instead"
  dpkg-deb -x "$deb" "$prefix"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is not $version"
fi
program="$prefix/usr/bin/parprep"

[ -x "$program" ] || fail "$program is missing"
[ -f "$prefix/usr/share/man/man1/parprep.1.gz" ] || fail "the manual page is missing"
[ -f "$prefix/usr/share/doc/parprep/copyright" ] || fail "the copyright file is missing"
if readelf -S "$program" | grep -Eq ' \.(symtab|debug_)'; then
  fail "$program is not stripped"
fi

cp "$root/examples/notes.txt" "$scratch/"
status=0
output=$(cd "$scratch" && PATH="$build/standin:$PATH" "$program" -notes.txt) || status=$?
# parprep ends its lines in CR LF; the stand-in builder's own line ends in LF.
expected=$'File notes.txt found. Processing...\r
File processed, WrkFile.tmp created\r
Creating notes.pdb with par.exe application...\r
par.exe (stand-in): wrote notes.pdb with 5 lines
Par.exe application ended\r
Deleting WrkFile.tmp...\r
File Deleted\r'
if [ "$output" != "$expected" ]; then
  printf 'check-deb: unexpected output from %s:\n%s\n' "$program" "$output" >&2
  exit 1
fi
[ "$status" -eq 0 ] || fail "$program exited with status $status"
[ -s "$scratch/notes.pdb" ] || fail "the stand-in builder made no notes.pdb"
[ ! -e "$scratch/WrkFile.tmp" ] || fail "WrkFile.tmp was left behind"
if [ $mode = installed ]; then
  echo "check-deb: $(basename "$deb") installs, runs the example and is removed again"
else
  [ "$(known_parprep)" = "$before" ] || fail "the parprep package installed before has changed"
  echo "check-deb: $(basename "$deb") unpacked runs the example; the installed parprep is untouched"
fi
