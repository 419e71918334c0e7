#!/usr/bin/env bash
# Builds the Debian package, the .tar.gz and the 32-bit Windows ZIP twice, each time from its own
# copy of the sources in a folder of its own, with the commands of HACKING.md and no
# SOURCE_DATE_EPOCH set, and fails on any byte of difference between the two. Checks too that every file in them is
# dated as the latest entry of packaging/changelog and owned by root, that the Windows program's
# header carries that date, and that a SOURCE_DATE_EPOCH set by the caller wins over it.
# The first build stays in build/check-reproducible/a: run-tests.sh has packaging/check-deb.sh
# check its .deb (build/check-reproducible/a/build/pkg) rather than build a third one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work="$root/build/check-reproducible"
jobs=$(nproc)

source "$root/tools/need-packages.sh"
need_package_sets build windows package

fail() {
  echo "check-reproducible: $*" >&2
  exit 1
}

# The sources without any build, copied to SOURCES; the packages built there as HACKING.md says,
# in the time zone TZ.
build_packages() {
  local sources=$1
  export TZ=$2
  mkdir -p "$sources"
  tar -C "$root" --exclude=./build --exclude=./.git -cf - . | tar -C "$sources" -xf -
  (
    cd "$sources"
    cmake -S . -B build/pkg -DBUILD_TESTING=OFF >/dev/null
    cmake --build build/pkg -j "$jobs" >/dev/null
    (cd build/pkg && cpack -G "TGZ;DEB" >cpack.log 2>&1) || { cat build/pkg/cpack.log >&2; exit 1; }
    cmake --preset win32 -DBUILD_TESTING=OFF >/dev/null
    cmake --build --preset win32 -j "$jobs" >/dev/null
    (cd build/win32 && cpack -G ZIP >cpack.log 2>&1) || { cat build/win32/cpack.log >&2; exit 1; }
  ) || fail "building the packages in $sources failed"
}

packages() {
  local sources=$1
  ls "$sources"/build/pkg/parprep_*.deb "$sources"/build/pkg/parprep-*.tar.gz \
    "$sources"/build/win32/parprep-*-win32.zip
}

rm -rf "$work"
unset SOURCE_DATE_EPOCH
# Folders whose paths differ in length, so that a path kept anywhere in a package shows, and
# two time zones, so that a local time kept anywhere shows.
first="$work/a"
second="$work/second-copy"
build_packages "$first" UTC0
build_packages "$second" JST-9

mapfile -t first_packages < <(packages "$first")
[ ${#first_packages[@]} -eq 3 ] || fail "expected a .deb, a .tar.gz and a .zip in $first"
for package in "${first_packages[@]}"; do
  other="$second/${package#"$first/"}"
  [ -f "$other" ] || fail "$other is missing"
  cmp "$package" "$other" >&2 || fail "$(basename "$package") differs between two builds"
  echo "check-reproducible: $(basename "$package") is the same twice:" \
    "$(sha256sum <"$package" | cut -c1-16)"
done

# Every member's date and owner, as tar lists them: DATE TIME root/root.
epoch=$(dpkg-parsechangelog -l "$root/packaging/changelog" -S Timestamp)
expected_date=$(TZ=UTC date -d "@$epoch" '+%Y-%m-%d %H:%M:%S')
check_tar_members() {
  local what=$1 listing
  listing=$(TZ=UTC tar -tv --full-time)
  [ -n "$listing" ] || fail "$what lists no files"
  ! awk -v date="$expected_date" '$2 != "root/root" || $4 " " $5 != date' <<<"$listing" |
    grep . >&2 || fail "$what holds files not dated $expected_date or not owned by root/root"
}
deb=$(ls "$first"/build/pkg/parprep_*.deb)
tarball=$(ls "$first"/build/pkg/parprep-*.tar.gz)
zip=$(ls "$first"/build/win32/parprep-*-win32.zip)
dpkg-deb --fsys-tarfile "$deb" | check_tar_members "the .deb's data"
dpkg-deb --ctrl-tarfile "$deb" | check_tar_members "the .deb's control files"
gzip -dc "$tarball" | check_tar_members "the .tar.gz"
# The ZIP's own times are in UTC (packaging/CPackOptions.cmake); zipinfo -T shows yyyymmdd.hhmmss
# from the time in its extra field.
zip_dates=$(TZ=UTC zipinfo -T "$zip" | awk '/^-/ { print $(NF - 1) }' | sort -u)
[ "$zip_dates" = "$(TZ=UTC date -d "@$epoch" '+%Y%m%d.%H%M%S')" ] ||
  fail "the ZIP's files are dated $zip_dates, not $expected_date"
# The time stamp in a Windows program's header, in seconds since 1970: a 32-bit number 8 bytes
# into the PE header, whose offset is at 0x3c.
header_epoch() {
  local header
  header=$(od -An -tu4 -j 60 -N 4 "$1" | tr -d ' ')
  od -An -tu4 -j $((header + 8)) -N 4 "$1" | tr -d ' '
}
program="$first/build/win32/parprep.exe"
[ "$(header_epoch "$program")" = "$epoch" ] ||
  fail "the Windows program's header is dated $(header_epoch "$program"), not $epoch"
# The documented install asks for stripping, which would write the header anew: the program,
# stripped when linked, must be installed as it is.
cmake --install "$first/build/win32" --prefix "$work/installed" --strip >/dev/null
installed="$work/installed/parprep.exe"
[ "$(header_epoch "$installed")" = "$epoch" ] ||
  fail "the installed Windows program's header is dated $(header_epoch "$installed"), not $epoch"

# A date set by the caller wins, when packing as when linking.
caller_epoch=1000000000
(cd "$first/build/pkg" && SOURCE_DATE_EPOCH=$caller_epoch cpack -G TGZ >cpack.log 2>&1) ||
  fail "cpack failed with SOURCE_DATE_EPOCH set"
expected_date=$(TZ=UTC date -d "@$caller_epoch" '+%Y-%m-%d %H:%M:%S')
gzip -dc "$tarball" | check_tar_members "the .tar.gz packed with SOURCE_DATE_EPOCH=$caller_epoch"
rm "$program"
SOURCE_DATE_EPOCH=$caller_epoch cmake --build "$first/build/win32" --target parprep >/dev/null
[ "$(header_epoch "$program")" = "$caller_epoch" ] ||
  fail "linked with SOURCE_DATE_EPOCH=$caller_epoch, the Windows program's header is dated" \
    "$(header_epoch "$program")"
echo "check-reproducible: the packages carry the change log's date," \
  "$(TZ=UTC date -d "@$epoch" '+%Y-%m-%d %H:%M:%S') UTC, or the caller's SOURCE_DATE_EPOCH"
