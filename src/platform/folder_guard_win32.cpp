// The folder's guard on Windows: a named mutex of the session, named after the folder.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/file_identity_win32.h"
#include "platform/folder_guard.h"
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

// The folder's mutex lives in the session's namespace, which processes of other sessions (another
// user signed on, a service) do not share: none of them can block runs here by taking the name
// first. Runs from two sessions in one folder are not kept apart by it, as runs from two
// computers on one share never were by any mutex. It is named after what stays the same however
// the folder is reached (a bind mount, a drive letter added while a run works): its volume and
// its number there; where the volume cannot be told (see IdentityOf), the number alone, so that
// two folders of different file systems with the same number share a name and the second run is
// refused, never let in; where the system gives no number, the folder's final path.
ErrorCode FolderGuardName(const std::string& folder, std::string& name) {
  const HANDLE handle = CreateFileA(folder.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastSystemError();
  FileIdentity identity;
  std::wstring path;
  ErrorCode error = kNoError;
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
    name = text;
  } else if ((error = FinalPathOf(handle, path)) == kNoError) {
    std::snprintf(text, sizeof text, "Local\\parprep-folder-path-%016llX",
                  static_cast<unsigned long long>(DigestOf(path)));
    name = text;
  }
  CloseHandle(handle);
  return error;
}

namespace {

// Takes the folder's named mutex. Windows releases it when the process ends, however it ends, so
// a killed run never shuts out later ones, and the builder, in this process's job, ends with it.
// The handle is not inheritable, so the builder does not hold it past the run.
ErrorCode LockFolder(const std::string& folder, HANDLE& folderMutex) {
  std::string mutexName;
  if (const ErrorCode error = FolderGuardName(folder, mutexName); error != kNoError) return error;
  const HANDLE mutex = CreateMutexA(nullptr, FALSE, mutexName.c_str());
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
    folderMutex = mutex;
    return kNoError;
  }
  const ErrorCode error = waited == WAIT_TIMEOUT ? kSharingViolation : LastSystemError();
  CloseHandle(mutex);
  return error;
}

}  // namespace

ErrorCode FolderGuard::Claim() {
  if (held_ != kNone) return kNoError;
  HANDLE mutex = nullptr;
  if (const ErrorCode error = LockFolder(".", mutex); error != kNoError) return error;
  held_ = reinterpret_cast<std::intptr_t>(mutex);
  return kNoError;
}

void FolderGuard::Release() {
  if (held_ == kNone) return;
  auto* const mutex = reinterpret_cast<HANDLE>(held_);
  held_ = kNone;
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

}  // namespace parprep::platform
