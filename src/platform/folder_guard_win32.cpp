// The folder's guard on Windows: a named mutex of the session, named after the folder.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/file_identity_win32.h"
#include "platform/folder_guard.h"
#include "platform/folder_guard_names_win32.h"
#include "platform/system_errors.h"

namespace parprep::platform {
namespace {

// 64-bit FNV-1a: a mutex name has room for a digest of a path, not for the path itself.
std::uint64_t DigestOf(const std::wstring& text) {
  std::uint64_t digest = 0xcbf29ce484222325ULL;
  for (const wchar_t unit : text) {
    for (const unsigned byte : {unit & 0xffU, (unit >> 8) & 0xffU}) {
      digest = (digest ^ byte) * 0x100000001b3ULL;
    }
  }
  return digest;
}

}  // namespace

// The folder's mutexes live in the session's namespace, which processes of other sessions (another
// user signed on, a service) do not share: none of them can block runs here by taking a name
// first. Runs from two sessions in one folder are not kept apart by them, as runs from two
// computers on one share never were by any mutex.
//
// The first is named after what stays the same however the folder is reached (a bind mount, a
// drive letter added while a run works): its volume and its number there; where the volume cannot
// be told (see IdentityOf), the number alone, so that two folders of different file systems with
// the same number share a name and the second run is refused, never let in. The second is named
// after the folder's final path: a builder finds the work file by its folder's path, so no other
// run may come into a folder that has taken the path meanwhile (the first one renamed away from
// outside, which Windows forbids and Wine does not, and a new one made under its name). Where the
// system gives no number, the path's name alone guards the folder.
ErrorCode FolderGuardNamesOf(const std::string& folder, FolderGuardNames& names) {
  const HANDLE handle = OpenFolderForIdentity(folder);
  if (handle == INVALID_HANDLE_VALUE) return LastSystemError();
  names = {};
  FileIdentity identity;
  char text[96] = {};
  if (IdentityOf(handle, identity)) {
    if (identity.serial != 0) {
      std::snprintf(text, sizeof text, "Local\\parprep-folder-%016llX-%016llX%016llX",
                    static_cast<unsigned long long>(identity.serial),
                    static_cast<unsigned long long>(identity.high),
                    static_cast<unsigned long long>(identity.low));
    } else {
      std::snprintf(text, sizeof text, "Local\\parprep-folder-id-%016llX%016llX",
                    static_cast<unsigned long long>(identity.high),
                    static_cast<unsigned long long>(identity.low));
    }
    names.byIdentity = text;
  }
  std::wstring path;
  const ErrorCode error = FinalPathOf(handle, path);
  CloseHandle(handle);
  if (error == kNoError) {
    std::snprintf(text, sizeof text, "Local\\parprep-folder-path-%016llX",
                  static_cast<unsigned long long>(DigestOf(path)));
    names.byPath = text;
  }
  // A folder that the system names in neither way cannot be guarded.
  return names.byIdentity.empty() && names.byPath.empty() ? error : kNoError;
}

namespace {

// Takes a named mutex of the folder. Windows releases it when the process ends, however it ends,
// so a killed run never shuts out later ones, and the builder, in this process's job, ends with
// it. The handle is not inheritable, so the builder does not hold it past the run.
ErrorCode TakeMutex(const std::string& name, HANDLE& taken) {
  const HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
  // Access denied: a run of another account in this session holds it. An invalid handle: an
  // object of another kind (an event, a semaphore, a job...) bears the name, which another
  // program of the session holds; the folder counts as in use.
  if (mutex == nullptr) {
    const DWORD error = GetLastError();
    return error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_HANDLE
               ? kSharingViolation
               : TranslateSystemError(static_cast<int>(error));
  }
  const DWORD waited = WaitForSingleObject(mutex, 0);
  // Abandoned: the run that held it has died, and the folder is free.
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
    taken = mutex;
    return kNoError;
  }
  const ErrorCode error = waited == WAIT_TIMEOUT ? kSharingViolation : LastSystemError();
  CloseHandle(mutex);
  return error;
}

void GiveBack(std::intptr_t& held) {
  if (held == FolderGuard::kNone) return;
  auto* const mutex = reinterpret_cast<HANDLE>(held);
  held = FolderGuard::kNone;
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

}  // namespace

// Both names are taken, each of them refusing the run when another holds it.
ErrorCode FolderGuard::Claim() {
  if (held_ != kNone) return kNoError;
  FolderGuardNames names;
  if (const ErrorCode error = FolderGuardNamesOf(".", names); error != kNoError) return error;
  HANDLE first = nullptr;
  const std::string& firstName = names.byIdentity.empty() ? names.byPath : names.byIdentity;
  if (const ErrorCode error = TakeMutex(firstName, first); error != kNoError) return error;
  held_ = reinterpret_cast<std::intptr_t>(first);
  if (names.byIdentity.empty() || names.byPath.empty()) return kNoError;
  HANDLE second = nullptr;
  if (const ErrorCode error = TakeMutex(names.byPath, second); error != kNoError) {
    Release();
    return error;
  }
  heldByPath_ = reinterpret_cast<std::intptr_t>(second);
  return kNoError;
}

void FolderGuard::Release() {
  GiveBack(heldByPath_);
  GiveBack(held_);
}

}  // namespace parprep::platform
