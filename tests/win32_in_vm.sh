#!/usr/bin/env bash
# Runs the shipped 32-bit Windows build under 32-bit Wine inside an emulated amd64 Debian machine,
# for machines whose kernel runs no 32-bit code: the win32 unit_tests.exe and a smoke set of the
# end-to-end cases against the Windows program. The machine is made from Debian's archive alone
# (debootstrap, then wine32:i386 installed in a chroot: apt and dpkg are amd64 programs), put into
# an ext4 image and booted by qemu without KVM; a PID-1 script of ours runs the job and hands the
# results back through a 9p share. The guest root is cached under build/vm32 and made again when
# this script's recipe for it changes.
#
# Usage: tests/win32_in_vm.sh   (as root; see HACKING.md)
# Environment: PARPREP_VM32_WIN32_TREE  a built win32 tree to take instead of building build/win32
#              PARPREP_VM32_TIME_LIMIT  seconds for the boot and the job (default 1800)
#              PARPREP_VM32_MIRROR      the Debian mirror (default: the one apt here uses)
#              PARPREP_VM32_DIR         where the machine is kept (default build/vm32)
# Prints the tests' output and ends with "N passed, N failed"; exits non-zero on any failure.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
cd "$source_dir"

vm_dir=${PARPREP_VM32_DIR:-$source_dir/build/vm32}
time_limit=${PARPREP_VM32_TIME_LIMIT:-1800}
jobs=$(nproc)
suite=bookworm

# The smoke set: the whole run with a builder, a failure report with its address, the builder not
# found, a name with a space, an input with Ctrl-Z, and a second run in a folder refused while the
# first one's builder works. Every name must match exactly one case.
smoke_cases=(
  EndToEnd.ConvertsRunsTheBuilderAndRemovesTheWorkFile
  EndToEnd.EveryMessageLineEndsInCrLfAndComesBeforeTheBuildersOutput
  Cases/PlantedWorkFiles.AreRefusedAndLeftAsTheyWere/directory
  Cases/UnstartableBuilders.AreReportedAndTheWorkFileRemoved/not_found
  Cases/BaseNames.ReachTheFileNamesAndTheBuilderIntact/space_in_name
  EndToEnd.AnInputEndsAtItsFirstCtrlZ
  OneRunPerFolder.ASecondRunIsRefusedAndChangesNothingOfTheFirst
)
# The Windows programs that the job takes from the win32 tree.
windows_programs=(parprep.exe tests/unit_tests.exe tests/test_builder.exe
  tests/parprep_with_faults.exe tests/hold_file.exe tests/start_with_command_line.exe
  tests/start_and_stop.exe)

# The script's own output, kept for the traps: a signal may come while a command's output is
# redirected into a log, and the traps run inside that redirection.
exec 3>&1 4>&2
say() { echo "win32-in-vm: $*"; }
die() {
  say "FAILED: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || die "must run as root (debootstrap, chroot and mounts)"

# --- Cleanup, however the script ends ------------------------------------------------------------

guest_root=$vm_dir/root
share=$vm_dir/share
console_log=$vm_dir/console.log
child=""

# Runs a long command in the background and waits for it: a signal then reaches the traps at once,
# not after the command, and the cleanup ends the command. Under timeout, which passes a signal on
# to the whole group of the command.
run_child() {
  "$@" &
  child=$!
  local status=0
  wait "$child" || status=$?
  child=""
  return $status
}

# The mount points at or under $1, deepest first.
mounts_under() {
  local dir
  dir=$(realpath -m "$1")
  # Field 5 of mountinfo is the mount point, with spaces and such as octal escapes.
  awk '{print $5}' /proc/self/mountinfo | while IFS= read -r point; do
    point=$(printf '%b' "$point")
    case "$point" in "$dir" | "$dir"/*) echo "$point" ;; esac
  done | sort -r
}

unmount_under() {
  local point
  while IFS= read -r point; do
    [ -n "$point" ] || continue
    umount "$point" 2>/dev/null || umount -l "$point" || true
  done < <(mounts_under "$1")
}

# Removes a directory tree, never while anything is mounted under it (it could reach the host's
# /dev), and never across into another file system.
remove_tree() {
  [ -e "$1" ] || return 0
  unmount_under "$1"
  if [ -n "$(mounts_under "$1")" ]; then
    die "still mounted under $1, not removing it: $(mounts_under "$1" | tr '\n' ' ')"
  fi
  rm -rf --one-file-system "$1"
}

# The job's output and the machine's console, for a run that fails.
show_guest() {
  local part
  for part in wine_prefix unit_tests end_to_end; do
    [ -f "$share/$part.log" ] || continue
    echo "----- $part (32-bit Wine in the emulated machine) -----"
    cat "$share/$part.log"
  done
  if [ -f "$console_log" ]; then
    echo "----- the guest's console -----"
    cat "$console_log"
  fi
  echo "-----"
}
booted=no
shown=no

cleanup() {
  local status=$?
  exec 1>&3 2>&4
  if [ -n "$child" ] && kill -0 "$child" 2>/dev/null; then
    kill "$child" 2>/dev/null || true
    for _ in $(seq 1 20); do
      kill -0 "$child" 2>/dev/null || break
      sleep 1
    done
    kill -9 "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  [ $status = 0 ] || [ $booted = no ] || [ $shown = yes ] || show_guest
  unmount_under "$guest_root"
  if [ -n "$(mounts_under "$guest_root")" ]; then
    say "still mounted under $guest_root: $(mounts_under "$guest_root" | tr '\n' ' ')" >&2
    status=1
  fi
  exit $status
}
trap cleanup EXIT
interrupted() {
  exec 1>&3 2>&4
  say "FAILED: interrupted by SIG$1" >&2
  exit "$2"
}
trap 'interrupted INT 130' INT
trap 'interrupted TERM 143' TERM
trap 'interrupted HUP 129' HUP

# --- Stages, timed --------------------------------------------------------------------------------

stage_names=()
stage_seconds=()
stage_started=0
stage_loads=()
begin_stage() {
  stage_started=$SECONDS
  stage_names+=("$1")
  say "stage: $1 (load $(cut -d' ' -f1-3 /proc/loadavg))"
}
end_stage() {
  stage_seconds+=($((SECONDS - stage_started)))
  stage_loads+=("$(cut -d' ' -f1 /proc/loadavg)")
}
stage_summary() {
  local i
  for i in "${!stage_seconds[@]}"; do
    printf 'win32-in-vm: %-15s %5d s (load %s)\n' "${stage_names[$i]}" "${stage_seconds[$i]}" \
      "${stage_loads[$i]}"
  done
}

# --- Host packages --------------------------------------------------------------------------------

begin_stage "host packages"
source tools/need-packages.sh
need_package_sets vm32 build tests windows
end_stage

# --- The builds -----------------------------------------------------------------------------------

begin_stage "win32 build"
if [ -n "${PARPREP_VM32_WIN32_TREE:-}" ]; then
  win32_tree=$(realpath "$PARPREP_VM32_WIN32_TREE")
  say "taking the win32 tree $win32_tree"
else
  win32_tree=$source_dir/build/win32
  cmake --preset win32 >/dev/null
  cmake --build --preset win32 -j "$jobs"
fi
for program in "${windows_programs[@]}"; do
  [ -f "$win32_tree/$program" ] || die "no $program in $win32_tree"
done
# The end-to-end test program is a native one: it runs in the amd64 guest and drives 32-bit Wine.
[ -f build/default/CMakeCache.txt ] || cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target end_to_end_tests
end_stage

# --- The guest root -------------------------------------------------------------------------------

# The mirror that apt on this machine uses for Debian itself.
debian_mirror() {
  local found
  found=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
    /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v '^[[:space:]]*#' |
    grep -oE '(https?|ftp)://[^ ]+/debian/?( |$)' | head -n1 | tr -d ' ' || true)
  echo "${found:-http://deb.debian.org/debian}"
}
mirror=${PARPREP_VM32_MIRROR:-$(debian_mirror)}

# PID 1 of the guest: mounts what the job needs, runs the job from the share, leaves its exit
# status there and powers off. Should it end by itself, the kernel panics, and qemu, with
# -no-reboot, ends.
read -r -d '' guest_init <<'EOF' || true
#!/bin/sh
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
mountpoint -q /proc || mount -t proc proc /proc
mountpoint -q /sys || mount -t sysfs sys /sys
mountpoint -q /dev || mount -t devtmpfs dev /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
mount -o remount,rw /
echo "parprep-vm: the guest is up: $(uname -r)"
modprobe 9pnet_virtio && modprobe 9p
mkdir -p /share
if mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 share /share; then
  /bin/sh /share/job.sh
  echo $? >/share/status.new && mv /share/status.new /share/status
  sync
  umount /share
else
  echo "parprep-vm: cannot mount the share"
fi
sync
echo o >/proc/sysrq-trigger
sleep 60
EOF

# Makes the guest root: Debian's minbase, a kernel with a small initramfs, and 32-bit Wine.
make_guest_root() {
  local root=$1
  run_child timeout 1800 debootstrap --variant=minbase --arch=amd64 "$suite" "$root" "$mirror" \
    >"$vm_dir/debootstrap.log" 2>&1 || {
    tail -n 30 "$vm_dir/debootstrap.log" >&2
    die "debootstrap failed"
  }
  # Faster, and smaller: no fsync per file, no documentation.
  echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/parprep-unsafe-io"
  printf '%s\n' 'path-exclude=/usr/share/doc/*' 'path-exclude=/usr/share/man/*' \
    'path-exclude=/usr/share/info/*' >"$root/etc/dpkg/dpkg.cfg.d/parprep-no-docs"
  # An initramfs with only what finds the root: a few MB instead of tens, built in seconds.
  mkdir -p "$root/etc/initramfs-tools/conf.d"
  echo MODULES=list >"$root/etc/initramfs-tools/conf.d/parprep"
  printf '%s\n' virtio_pci virtio_blk ext4 >"$root/etc/initramfs-tools/modules"
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod +x "$root/usr/sbin/policy-rc.d"
  cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
  mount -t proc proc "$root/proc"
  mount -t sysfs sys "$root/sys"
  # A maintainer script that would run 32-bit code fails here; what the guest needs is checked
  # after.
  run_child timeout 1800 chroot "$root" /bin/sh -ec '
    export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8
    dpkg --add-architecture i386
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends -o Dpkg::Options::=--force-confold \
      linux-image-amd64 kmod wine wine32:i386 || dpkg --configure -a || true
    apt-get clean
    rm -rf /var/lib/apt/lists/*
  ' >"$vm_dir/chroot.log" 2>&1 || {
    tail -n 30 "$vm_dir/chroot.log" >&2
    die "the installation in the guest root failed"
  }
  unmount_under "$root"
  local package
  for package in linux-image-amd64 kmod wine wine32:i386 libwine:i386; do
    chroot "$root" dpkg-query -W -f='${Status}' "$package" 2>/dev/null |
      grep -q 'install ok installed' ||
      die "$package is not installed in the guest root (see $vm_dir/chroot.log)"
  done
  [ -x "$root/usr/lib/wine/wine" ] || die "no 32-bit Wine loader in the guest root"
  printf '%s\n' "$guest_init" >"$root/sbin/parprep-vm-init"
  chmod +x "$root/sbin/parprep-vm-init"
}

# What the cached image is made from: when any of it changes, the image is made again.
recipe=$(printf '%s\n' "$suite" "$mirror" "$(declare -f make_guest_root)" "$guest_init" |
  sha256sum |
  cut -d' ' -f1)
image=$vm_dir/guest.img
if [ -f "$image" ] && [ -f "$vm_dir/vmlinuz" ] && [ -f "$vm_dir/initrd.img" ] &&
  [ "$(cat "$vm_dir/image.recipe" 2>/dev/null)" = "$recipe" ]; then
  say "the cached guest image is up to date"
else
  mkdir -p "$vm_dir"
  rm -f "$vm_dir/image.recipe" "$image"
  begin_stage "guest root"
  remove_tree "$guest_root"
  make_guest_root "$guest_root"
  end_stage

  begin_stage "image"
  # The kernel and initramfs that the root's own links name.
  cp "$guest_root/$(readlink "$guest_root/vmlinuz")" "$vm_dir/vmlinuz"
  cp "$guest_root/$(readlink "$guest_root/initrd.img")" "$vm_dir/initrd.img"
  used_mb=$(du -sm --one-file-system "$guest_root" | cut -f1)
  truncate -s $((used_mb * 3 / 2 + 1024))M "$image.new"
  mkfs.ext4 -q -F -L parprep-vm -d "$guest_root" "$image.new"
  mv "$image.new" "$image"
  echo "$recipe" >"$vm_dir/image.recipe"
  # The image holds it all: the root is not kept.
  remove_tree "$guest_root"
  end_stage
fi

# --- The job --------------------------------------------------------------------------------------

remove_tree "$share"
mkdir -p "$share/job/win32/tests"
for program in "${windows_programs[@]}"; do
  cp "$win32_tree/$program" "$share/job/win32/$program"
done
cp build/default/tests/end_to_end_tests "$share/job/"
# Windows refuses to start a program that imports a function its DLLs lack; Wine starts it with a
# stub in its place, and says so on this channel: what it says there fails the step.
load_debug=-all,err+module,warn+module
load_problems='No implementation for|err:module:import_dll'
# No Mono or Gecko to install, and no debugger for a program that crashes: it ends, and its test
# fails, instead of waiting for the debugger until the time limit.
dll_overrides='mscoree,mshtml=;winedbg.exe=d'
filter=$(
  IFS=:
  echo "${smoke_cases[*]}"
)
# The end-to-end target inside the guest: the 32-bit Wine loader and the copies of the programs.
cat >"$share/job/wine-target.txt" <<EOF
system=windows
launcher=/usr/lib/wine/wine
program=/job/win32/parprep.exe
builder=/job/win32/tests/test_builder.exe
faulty_program=/job/win32/tests/parprep_with_faults.exe
holder=/job/win32/tests/hold_file.exe
starter=/job/win32/tests/start_with_command_line.exe
stopper=/job/win32/tests/start_and_stop.exe
environment=WINEPREFIX=/root/wine-prefix
environment=WINEDEBUG=$load_debug
environment=WINEDLLOVERRIDES=$dll_overrides
environment=LC_ALL=C.UTF-8
EOF
# The job, run by the guest's PID 1 with the share at /share. Each step leaves its output and its
# exit status there; into files, not through a pipe, which the programs that Wine keeps running
# would hold open. The steps' own time limits (24 minutes in all) end a step that hangs with its
# output in the share, before the machine's time limit passes.
cat >"$share/job.sh" <<EOF
#!/bin/sh
export HOME=/root WINEARCH=win32 WINEPREFIX=/root/wine-prefix WINEDEBUG=-all \
  WINEDLLOVERRIDES='$dll_overrides' LC_ALL=C.UTF-8
wine=/usr/lib/wine/wine
wineserver=/usr/lib/wine/wineserver
step() {
  name=\$1
  shift
  echo "parprep-vm: \$name: started at \$(date +%T)"
  "\$@" >/share/\$name.log 2>&1 </dev/null
  status=\$?
  echo \$status >/share/\$name.status
  echo "parprep-vm: \$name: ended at \$(date +%T) with status \$status"
  [ \$status = 0 ]
}
cp -a /share/job /job
# The prefix, made explicitly: a first program that makes it itself may give up.
prefix() {
  timeout 480 \$wine wineboot -i && timeout 60 \$wineserver -w &&
    timeout 120 \$wine reg add 'HKCU\\Software\\Wine\\Drivers' /v Graphics /d null /f &&
    timeout 60 \$wineserver -w && test -f \$WINEPREFIX/system.reg
}
step wine_prefix prefix || exit 1
\$wineserver -p
mkdir -p /tmp/unit && cd /tmp/unit
step unit_tests timeout 240 env WINEDEBUG=$load_debug \$wine /job/win32/tests/unit_tests.exe
cd /tmp
step end_to_end timeout 480 env PARPREP_E2E_TARGET=/job/wine-target.txt \
  /job/end_to_end_tests '--gtest_filter=$filter'
\$wineserver -k
exit 0
EOF

begin_stage "boot and job"
: >"$console_log"
booted=yes
qemu_status=0
run_child timeout --kill-after=10 "$time_limit" qemu-system-x86_64 \
  -accel tcg,thread=multi -cpu max,-smap -smp 1 -m 4096 -nic none -display none -monitor none \
  -serial stdio -no-reboot \
  -kernel "$vm_dir/vmlinuz" -initrd "$vm_dir/initrd.img" \
  -append "root=/dev/vda rw console=ttyS0 panic=-1 mitigations=off init=/sbin/parprep-vm-init" \
  -drive "file=$image,format=raw,if=virtio,snapshot=on" \
  -virtfs "local,path=$share,mount_tag=share,security_model=none,id=share" \
  </dev/null >"$console_log" 2>&1 || qemu_status=$?
end_stage

# --- The verdict ----------------------------------------------------------------------------------

passed=0
failed=0
problems=()
# Adds up what gtest said in $1.log; a run that said nothing of its tests, or ended badly, counts
# as a failure of its own. $2 is how many tests must have passed, when that is known.
count_tests() {
  local log=$share/$1.log status expected=${2:-}
  local ran_passed ran_failed
  status=$(cat "$share/$1.status" 2>/dev/null || echo none)
  ran_passed=$(grep -oE '^\[  PASSED  \] [0-9]+' "$log" 2>/dev/null | grep -oE '[0-9]+$' || echo 0)
  ran_failed=$(grep -oE '^\[  FAILED  \] [0-9]+ tests?, listed below' "$log" 2>/dev/null |
    grep -oE '[0-9]+' || echo 0)
  passed=$((passed + ran_passed))
  failed=$((failed + ran_failed))
  [ "$status" != 124 ] || problems+=("$1: its time limit in the guest passed")
  # The cases that should have run and did not: at least one when the run ended badly.
  local missing=0
  [ -z "$expected" ] || missing=$((expected - ran_passed - ran_failed))
  if [ "$status" != 0 ] && [ "$ran_failed" -eq 0 ]; then
    [ "$missing" -gt 0 ] || missing=1
    problems+=("$1 ended with status $status")
  elif [ "$status" != 0 ]; then
    problems+=("$1: $ran_failed failed")
  fi
  [ "$missing" -le 0 ] || failed=$((failed + missing))
  if [ -n "$expected" ] && [ "$ran_passed" -ne "$expected" ]; then
    problems+=("$1: $ran_passed of the $expected cases passed")
  fi
}

if [ "$qemu_status" -eq 124 ] || [ "$qemu_status" -eq 137 ]; then
  problems+=("the time limit of $time_limit s passed")
elif [ "$qemu_status" -ne 0 ]; then
  problems+=("qemu ended with status $qemu_status")
fi
if [ ! -f "$share/status" ]; then
  problems+=("the guest's job did not finish")
elif [ "$(cat "$share/status")" != 0 ]; then
  problems+=("the guest's job ended with status $(cat "$share/status")")
fi
if [ -f "$share/wine_prefix.status" ] && [ "$(cat "$share/wine_prefix.status")" != 0 ]; then
  problems+=("Wine did not start in the guest")
  failed=$((failed + 1))
fi
for part in unit_tests end_to_end; do
  if grep -qE "$load_problems" "$share/$part.log" 2>/dev/null; then
    problems+=("$part: a Windows program could not load as Windows would load it")
    failed=$((failed + 1))
  fi
done
count_tests unit_tests
count_tests end_to_end "${#smoke_cases[@]}"
[ -f "$share/unit_tests.log" ] || problems+=("unit_tests.exe did not run")
[ -f "$share/end_to_end.log" ] || problems+=("the end-to-end cases did not run")

if [ ${#problems[@]} -gt 0 ]; then
  show_guest
  shown=yes
  stage_summary
  for problem in "${problems[@]}"; do say "FAILED: $problem"; done
  [ "$failed" -gt 0 ] || failed=1
  echo "$passed passed, $failed failed"
  exit 1
fi
for part in unit_tests end_to_end; do
  echo "----- $part (32-bit Wine in the emulated machine) -----"
  cat "$share/$part.log"
done
echo "-----"
stage_summary
echo "$passed passed, $failed failed"
