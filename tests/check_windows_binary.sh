#!/usr/bin/env bash
# check_windows_binary.sh OBJDUMP EXE: EXE must be a 32-bit Windows console program that needs
# no DLL beyond Windows' own.
set -euo pipefail
objdump=$1
exe=$2
headers=$("$objdump" -p "$exe")
fail() { echo "$exe: $*" >&2; exit 1; }
grep -q 'file format pei-i386' <<<"$headers" || fail "not a 32-bit Windows program"
grep -Eq 'Magic[[:space:]]+010b' <<<"$headers" || fail "not PE32"
grep -Eq 'Subsystem[[:space:]]+00000003' <<<"$headers" || fail "not a console program"
dlls=$(sed -n 's/.*DLL Name: //p' <<<"$headers")
for dll in $dlls; do
  case "${dll,,}" in
    advapi32.dll | kernel32.dll | msvcrt.dll | shell32.dll) ;;
    *) fail "needs $dll" ;;
  esac
done
echo "$exe: 32-bit console program; imports:" $dlls
