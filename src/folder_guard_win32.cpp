// The folder's guard on Windows: a named mutex of the session, named after the folder.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "folder_guard.h"

namespace parprep::platform {
namespace {

ErrorCode LastError() { return TranslateSystemError(static_cast<int>(GetLastError())); }

// The folder's path as the system resolves it: the same however the folder was spelt (case, a
// drive letter standing for it, "\\?\", a trailing separator, a link), and different for any two
// folders. The device path comes first, as it covers volumes without a drive letter and shares
// reached through a drive letter; Wine has none for some mounts, and gives the drive path there.
ErrorCode FinalPathOf(HANDLE folder, std::wstring& path) {
  for (const DWORD volumeName : {DWORD{VOLUME_NAME_NT}, DWORD{VOLUME_NAME_DOS}}) {
    std::wstring buffer(MAX_PATH, L'\0');
    DWORD length = 0;
    while ((length =
                GetFinalPathNameByHandleW(folder, buffer.data(), static_cast<DWORD>(buffer.size()),
                                          FILE_NAME_NORMALIZED | volumeName)) >= buffer.size()) {
      buffer.resize(length);  // the size asked for, terminating NUL included
    }
    if (length > 0) {
      buffer.resize(length);
      path = buffer;
      return kNoError;
    }
  }
  return LastError();
}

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

// The folder's mutex lives in the session's namespace, which processes of other sessions (another
// user signed on, a service) do not share: none of them can block runs here by taking the name
// first. Runs from two sessions in one folder are not kept apart by it, as runs from two
// computers on one share never were by any mutex.
ErrorCode FolderMutexName(const std::string& folder, std::string& mutexName) {
  const HANDLE handle = CreateFileA(folder.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  std::wstring path;
  const ErrorCode error = FinalPathOf(handle, path);
  CloseHandle(handle);
  if (error != kNoError) return error;
  char name[64] = {};
  std::snprintf(name, sizeof name, "Local\\parprep-folder-%016llX",
                static_cast<unsigned long long>(DigestOf(path)));
  mutexName = name;
  return kNoError;
}

// Takes the folder's named mutex. Windows releases it when the process ends, however it ends, so
// a killed run never shuts out later ones, and the builder, in this process's job, ends with it.
// The handle is not inheritable, so the builder does not hold it past the run.
ErrorCode LockFolder(const std::string& folder, HANDLE& folderMutex) {
  std::string mutexName;
  if (const ErrorCode error = FolderMutexName(folder, mutexName); error != kNoError) return error;
  const HANDLE mutex = CreateMutexA(nullptr, FALSE, mutexName.c_str());
  // Access denied: a run of another account in this session holds it.
  if (mutex == nullptr) {
    return GetLastError() == ERROR_ACCESS_DENIED ? ErrorCode{ERROR_SHARING_VIOLATION} : LastError();
  }
  const DWORD waited = WaitForSingleObject(mutex, 0);
  // Abandoned: the run that held it has died, and the folder is free.
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
    folderMutex = mutex;
    return kNoError;
  }
  const ErrorCode error = waited == WAIT_TIMEOUT ? ErrorCode{ERROR_SHARING_VIOLATION} : LastError();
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
