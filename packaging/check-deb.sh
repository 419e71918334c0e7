#!/usr/bin/env bash
# Builds the Debian package in a fresh build folder with the README's commands, has lintian check
# it (any error or warning fails, and so does any missing hardening), installs it, runs the
# installed parprep on the bundled example with the stand-in builder on PATH, and removes the
# package again, whatever happened. Needs root or sudo; a parprep package installed before is
# replaced and then removed. Installs lintian when it is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/check-deb"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

source "$root/tools/need-packages.sh"
need_packages cmake g++ dpkg-dev lintian

fail() {
  echo "check-deb: $*" >&2
  exit 1
}

# No build type given, as in the README: the project's default must be an optimised build.
rm -rf "$build"
cmake -S "$root" -B "$build" -DBUILD_TESTING=OFF >/dev/null
grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt" ||
  fail "a build without a build type is not a Release build"
cmake --build "$build" -j "$(nproc)" --target parprep par_standin >/dev/null
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }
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

scratch=$(mktemp -d)
cleanup() {
  $sudo dpkg -r parprep >/dev/null 2>&1 || echo "check-deb: could not remove the parprep package" >&2
  rm -rf "$scratch"
}
trap cleanup EXIT
$sudo dpkg -i "$deb" >/dev/null

[ "$(dpkg-query -W -f='${Version}' parprep)" = "$version" ] || fail "installed version is not $version"
[ -x /usr/bin/parprep ] || fail "/usr/bin/parprep is missing"
[ -f /usr/share/man/man1/parprep.1.gz ] || fail "the manual page is missing"
[ -f /usr/share/doc/parprep/copyright ] || fail "the copyright file is missing"
if readelf -S /usr/bin/parprep | grep -Eq ' \.(symtab|debug_)'; then
  fail "/usr/bin/parprep is not stripped"
fi

cp "$root/examples/notes.txt" "$scratch/"
status=0
output=$(cd "$scratch" && PATH="$build/standin:$PATH" /usr/bin/parprep -notes.txt) || status=$?
# parprep ends its lines in CR LF; the stand-in builder's own line ends in LF.
expected=$'File notes.txt found. Processing...\r
File processed, WrkFile.tmp created\r
Creating notes.pdb with par.exe application...\r
par.exe (stand-in): wrote notes.pdb with 5 lines
Par.exe application ended\r
Deleting WrkFile.tmp...\r
File Deleted\r'
if [ "$output" != "$expected" ]; then
  printf 'check-deb: unexpected output from /usr/bin/parprep:\n%s\n' "$output" >&2
  exit 1
fi
[ "$status" -eq 0 ] || fail "/usr/bin/parprep exited with status $status"
[ -s "$scratch/notes.pdb" ] || fail "the stand-in builder made no notes.pdb"
[ ! -e "$scratch/WrkFile.tmp" ] || fail "WrkFile.tmp was left behind"
echo "check-deb: $(basename "$deb") installs, runs the example and is removed again"
