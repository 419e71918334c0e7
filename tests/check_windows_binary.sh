#!/usr/bin/env bash
# check_windows_binary.sh OBJDUMP EXE VERSION EPOCH: EXE must be what parprep ships for Windows: a
# 32-bit (PE32, i386) console program that declares Windows 7 as the oldest system it runs on,
# marked for ASLR, DEP and terminal servers, dated EPOCH in its header (or SOURCE_DATE_EPOCH, when
# the environment sets one, as it then did for the link), that
# imports nothing beyond what that system has (the functions below, all of Windows Vista or older)
# from no DLL beyond Windows' own, carries its manifest and the version information of VERSION,
# and holds no symbols or debug data.
set -euo pipefail
objdump=$1
exe=$2
version=$3
epoch=${SOURCE_DATE_EPOCH:-$4}
headers=$("$objdump" -p "$exe")
fail() { echo "$exe: $*" >&2; exit 1; }
field() { sed -n "s/^$1[[:space:]]\+\([0-9a-fA-F]\+\).*/\1/p" <<<"$headers"; }

grep -q 'file format pei-i386' <<<"$headers" || fail "not a 32-bit Windows program"
[ "$(field Magic)" = 010b ] || fail "not PE32"
[ "$(field Subsystem)" = 00000003 ] || fail "not a console program"
for part in OSystem Subsystem; do
  declared="$(field "Major${part}Version").$(field "Minor${part}Version")"
  [ "$declared" = 6.1 ] || fail "declares $part version $declared, not 6.1 (Windows 7)"
done

# The marks that an administrator's tools look for.
characteristics=$((0x$(field DllCharacteristics)))
for mark in 0x40:DYNAMIC_BASE 0x100:NX_COMPAT 0x8000:TERMINAL_SERVICE_AWARE; do
  (((characteristics & ${mark%%:*}) != 0)) || fail "not marked ${mark#*:}"
done
# The header's time stamp, a 32-bit number 8 bytes into the PE header, whose offset is at 0x3c.
u32_at() { od -An -tu4 -j "$1" -N 4 "$exe" | tr -d ' '; }
stamp=$(u32_at $(($(u32_at 60) + 8)))
[ "$stamp" = "$epoch" ] || fail "its header is dated $stamp, not $epoch: the time of the link?"

# Every import, as DLL:function. Each one here is documented for Windows XP or older, but for
# CancelSynchronousIo, CompareStringOrdinal, GetFileInformationByHandleEx,
# GetFinalPathNameByHandleW and SetFileInformationByHandle, of Windows Vista.
allowed="
kernel32.dll: AssignProcessToJobObject CancelSynchronousIo CloseHandle CompareStringOrdinal
  CreateFileA CreateJobObjectW
  CreateMutexA
  CreateSemaphoreW DeleteCriticalSection DeleteFileA EnterCriticalSection ExitProcess FreeLibrary
  GetACP GetCommandLineA GetCommandLineW GetConsoleMode GetCurrentProcess GetCurrentThreadId
  GetExitCodeProcess GetFileAttributesA GetFileInformationByHandle GetFileInformationByHandleEx
  GetFileType
  GetFinalPathNameByHandleW GetLastError GetModuleFileNameA GetModuleHandleA GetModuleHandleW
  GetProcAddress GetStartupInfoA GetStdHandle InitializeCriticalSection IsDBCSLeadByteEx
  LeaveCriticalSection LoadLibraryA LoadLibraryW MultiByteToWideChar OpenThread ReadFile
  ReleaseMutex
  ReleaseSemaphore SetConsoleCtrlHandler SetEndOfFile SetFileInformationByHandle
  SetInformationJobObject SetLastError
  SetUnhandledExceptionFilter Sleep TlsAlloc TlsFree TlsGetValue TlsSetValue VirtualProtect
  VirtualQuery WaitForSingleObject WideCharToMultiByte WriteConsoleW WriteFile
shell32.dll: ShellExecuteExA
ole32.dll: CoInitializeEx CoUninitialize
advapi32.dll: CryptAcquireContextA CryptGenRandom CryptReleaseContext
msvcrt.dll: __getmainargs __initenv __mb_cur_max __p__acmdln __p__commode __p__fmode
  __set_app_type __setusermatherr _amsg_exit _cexit _close _errno _exit _initterm _iob _onexit
  _open _read _write
  abort atoi calloc exit fprintf fputc fputs free fwrite localeconv malloc memchr memcmp memcpy
  memmove memset realloc setlocale signal strchr strcmp strerror strlen strncmp vfprintf wcslen
"
allowed_imports=$(awk '/:/ { dll = $1; sub(":", "", dll); $1 = "" }
                       { for (i = 1; i <= NF; i++) print dll ":" $i }' <<<"$allowed")
imports=$(awk '/DLL Name:/ { dll = tolower($3); next }
               /^[[:space:]]*$/ { dll = "" }
               dll != "" && /^\t[0-9a-f]+\t +[0-9]+ +[^ ]+$/ { print dll ":" $3 }' <<<"$headers")
[ -n "$imports" ] || fail "no imports found: objdump's output was not understood"
unexpected=$(comm -23 <(sort -u <<<"$imports") <(sort -u <<<"$allowed_imports"))
[ -z "$unexpected" ] || fail "imports beyond the allowed ones:" $unexpected

# The resource directory: type 16 is the version information, type 24 the manifest (id 1).
resources=$(sed -n '/The .rsrc Resource Directory section:/,/Resources start at/p' <<<"$headers")
grep -q '^[0-9a-f]*   Entry: ID: 0x000010,' <<<"$resources" || fail "no version information"
grep -q '^[0-9a-f]*   Entry: ID: 0x000018,' <<<"$resources" || fail "no manifest"
for setting in 'level="asInvoker"' '>UTF-8</activeCodePage>' '>true</longPathAware>' \
  '{35138b9a-5d96-4fbd-8e2d-a2440225f93a}' '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}'; do
  grep -qaF "$setting" "$exe" || fail "the manifest lacks $setting"
done
texts=$(strings -a -el "$exe")
for pair in "OriginalFilename parprep.exe" "FileVersion $version" "ProductVersion $version" \
  "ProductName parprep"; do
  grep -qxF "${pair%% *}" <<<"$texts" || fail "the version information lacks ${pair%% *}"
  grep -A1 -xF "${pair%% *}" <<<"$texts" | grep -qxF "${pair#* }" ||
    fail "the version information lacks ${pair%% *} ${pair#* }"
done
for name in FileDescription CompanyName LegalCopyright; do
  grep -qxF "$name" <<<"$texts" || fail "the version information lacks $name"
done

grep -q 'symbols stripped' <<<"$headers" || fail "not stripped"
! "$objdump" -h "$exe" | grep -q '\.debug' || fail "carries debug data"

echo "$exe: PE32 console program for Windows 7 and later, version $version, dated $epoch," \
  "manifest, stripped; imports:" $(sed 's/:.*//' <<<"$imports" | sort | uniq -c | awk '{print $2 " (" $1 ")"}')
