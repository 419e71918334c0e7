#!/usr/bin/env bash
# Installs what the tests need when it is missing, builds the native program and the Windows
# program, and runs every test: natively, under the sanitizers, the fuzz targets for a bounded
# time, and the Windows build under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
cd "$root"
jobs=$(nproc)

source tools/need-packages.sh

# runs_32bit_code: true when this kernel runs 32-bit x86 programs.
source tools/runs-32bit-code.sh

# What every step below needs, and packaging/check-deb.sh and check-reproducible.sh too.
need_package_sets build tests windows fuzz package lintian

# The Windows build is 32-bit. Wine runs it where the kernel runs 32-bit code; elsewhere the same
# code, built for 64-bit Windows, runs under 64-bit Wine.
if runs_32bit_code; then
  need_package_sets wine32
  wine_tree=win32
else
  echo "This kernel runs no 32-bit code: the Windows code is tested as a 64-bit build under Wine."
  need_package_sets wine64 windows64
  wine_tree=win64
fi

cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$jobs"
if [ $wine_tree != win32 ]; then
  cmake --preset $wine_tree >/dev/null
  cmake --build --preset $wine_tree -j "$jobs"
fi

# The Wine loader that configuring the Windows tree found (cmake/mingw-w64-common.cmake).
wine=$(sed -n 's/^PARPREP_WINE:FILEPATH=//p' "build/$wine_tree/CMakeCache.txt")
[ -x "$wine" ] || { echo "run-tests: configuring build/$wine_tree found no Wine loader" >&2; exit 1; }

# The project's one Wine prefix, as the presets name it, and one wineserver kept up for the run.
export WINEPREFIX="$root/build/wine-prefix" WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
wineserver="$(dirname "$wine")/wineserver"
"$wineserver" -k 2>/dev/null || true
"$wineserver" -p
trap '"$wineserver" -k 2>/dev/null || true' EXIT
"$wine" wineboot -i >/dev/null 2>&1

cmake --preset default -DPARPREP_WIN32_BUILD_DIR="$root/build/win32" \
  -DPARPREP_WINDOWS_BUILD_DIR="$root/build/$wine_tree" -DPARPREP_WINE="$wine" \
  -DPARPREP_WINE_PREFIX="$WINEPREFIX" >/dev/null
cmake --build --preset default -j "$jobs"
# The fuzz targets for a bounded time, and the native suite under the sanitizers.
fuzz/run.sh "${PARPREP_FUZZ_SECONDS:-20}"
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$jobs"

# The packages built twice, which must give the same bytes; then the first build's Debian package,
# installed and removed again, or checked unpacked where a parprep package is installed already.
# Before ctest, whose summary ends the run.
packaging/check-reproducible.sh
packaging/check-deb.sh build/check-reproducible/a/build/pkg
# Asked for with PARPREP_VM32=1 (CI asks), where this kernel runs no 32-bit code: the shipped 32-bit
# build under 32-bit Wine in an emulated machine, 4 to 13 minutes (HACKING.md).
if [ "${PARPREP_VM32:-0}" = 1 ] && ! runs_32bit_code; then
  tests/win32_in_vm.sh
fi
ctest --preset default -j "$jobs"
