#!/usr/bin/env bash
# Builds the Debian package in a fresh build folder, installs it, runs the installed parprep on
# the bundled example with the stand-in builder on PATH, and removes the package again, whatever
# happened. Needs root or sudo; a parprep package installed before is replaced and then removed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/check-deb"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

rm -rf "$build"
cmake -S "$root" -B "$build" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target parprep par_standin >/dev/null
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
debs=("$build"/parprep_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "check-deb: expected one .deb in $build" >&2; exit 1; }
deb=${debs[0]}

scratch=$(mktemp -d)
cleanup() {
  $sudo dpkg -r parprep >/dev/null 2>&1 || echo "check-deb: could not remove the parprep package" >&2
  rm -rf "$scratch"
}
trap cleanup EXIT
$sudo dpkg -i "$deb" >/dev/null

fail() {
  echo "check-deb: $*" >&2
  exit 1
}
[ "$(dpkg-query -W -f='${Version}' parprep)" = "$version" ] || fail "installed version is not $version"
[ -x /usr/bin/parprep ] || fail "/usr/bin/parprep is missing"
[ -f /usr/share/man/man1/parprep.1.gz ] || fail "the manual page is missing"
[ -f /usr/share/doc/parprep/LICENSE ] || fail "the licence is missing"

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
