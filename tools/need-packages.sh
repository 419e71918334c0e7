# Sourced by the project's scripts: every Debian package that they install, in named sets, and
# need_package_sets SET..., which installs what those sets hold and the machine lacks. apt-get
# update runs once per script, before the first installation (again after apt_updated=no).

# A package of another architecture (NAME:ARCH) adds that architecture to dpkg first.
declare -gA package_sets=(
  # The native program.
  [build]="cmake g++"
  # The native test suite besides: GoogleTest, groff (the manual page's check), unzip (the
  # Windows ZIP's), and a FAT file system mounted through FUSE (a file system without modes).
  [tests]="libgtest-dev groff-base unzip fusefat dosfstools"
  # The Windows program, cross-compiled. The shipped program takes the C++ runtime of the win32
  # thread model, the tests that of the posix one.
  [windows]="g++-mingw-w64-i686-posix g++-mingw-w64-i686-win32"
  [windows64]="g++-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-win32"
  # Wine for the 32-bit and for the 64-bit Windows build.
  [wine32]="wine wine32:i386"
  [wine64]="wine wine64"
  # The fuzz targets: clang and its libFuzzer and sanitizer runtimes.
  [fuzz]="clang libclang-rt-14-dev"
  # Making the packages: dpkg-shlibdeps for cpack's .deb, dpkg-parsechangelog, zipinfo.
  [package]="dpkg-dev unzip"
  # Checking the .deb.
  [lintian]="lintian"
  [lint]="clang-format clang-tidy cppcheck"
  [bench]="hyperfine valgrind dos2unix time strace"
  # The emulated machine of tests/win32_in_vm.sh.
  [vm32]="qemu-system-x86 debootstrap e2fsprogs"
)

apt_updated=no
need_package_sets() {
  local set package sudo=""
  local -a missing=()
  local -A seen=()
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  for set in "$@"; do
    if [ -z "${package_sets[$set]+set}" ]; then
      echo "need_package_sets: no package set called '$set'" >&2
      return 1
    fi
    for package in ${package_sets[$set]}; do
      [ -z "${seen[$package]+seen}" ] || continue
      seen[$package]=1
      dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
        missing+=("$package")
    done
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  for package in "${missing[@]}"; do
    [[ $package == *:* ]] || continue
    [ "${package#*:}" != "$(dpkg --print-architecture)" ] || continue
    dpkg --print-foreign-architectures | grep -qx "${package#*:}" && continue
    $sudo dpkg --add-architecture "${package#*:}"
    apt_updated=no
  done
  echo "Installing: ${missing[*]}" >&2
  if [ $apt_updated = no ]; then
    $sudo apt-get update -qq
    apt_updated=yes
  fi
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}
