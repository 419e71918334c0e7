// What tells one file or folder from another on Windows, for the platform files of this system
// only (and for the test of what a file's numbers stand for).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "error_codes.h"

namespace parprep::platform {

// The path of the open file or folder as the system resolves it: the same however it was spelt
// (case, a drive letter standing for it, "\\?\", a trailing separator, a link), and different
// for any two. The device path comes first, as it covers volumes without a drive letter and
// shares reached through a drive letter; Wine has none for some mounts, and gives the drive path
// there.
ErrorCode FinalPathOf(HANDLE file, std::wstring& path);

// Opens the folder of that name for reading its identity and final path and nothing else, keeping
// nobody out of it. A folder opens only with backup semantics.
inline HANDLE OpenFolderForIdentity(const std::string& name) {
  return CreateFileA(name.c_str(), FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// What tells one file from another through every path to it: the file's number on its volume,
// and the volume's serial number where it can be trusted to stay the same (0 otherwise).
struct FileIdentity {
  std::uint64_t serial = 0;
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  bool operator==(const FileIdentity&) const = default;
};

// True when this process runs under Wine, as ntdll's own export tells.
bool RunsUnderWine();

// The identity of the open file or folder; false when the system gives it no number.
bool IdentityOf(HANDLE file, FileIdentity& identity);

// The identity that the numbers the system gives for a file (its volume's serial number, its
// 128-bit file ID) stand for, under Wine or not; false when they stand for none.
bool IdentityFromNumbers(const FileIdentity& numbers, bool underWine, FileIdentity& identity);

}  // namespace parprep::platform
