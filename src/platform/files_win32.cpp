// The file operations on Windows, through the Win32 API.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/attempts.h"
#include "platform/code_page_win32.h"
#include "platform/file_identity_win32.h"
#include "platform/files.h"
#include "platform/folder_guard.h"
#include "platform/system_errors.h"

namespace parprep::platform {
namespace {

HANDLE AsHandle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }
FileHandle FromHandle(HANDLE handle) { return reinterpret_cast<FileHandle>(handle); }

// The final path in one form: VOLUME_NAME_NT or VOLUME_NAME_DOS.
ErrorCode FinalPathIn(HANDLE file, DWORD form, std::wstring& path) {
  std::wstring buffer(MAX_PATH, L'\0');
  DWORD length = 0;
  while ((length = GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                             FILE_NAME_NORMALIZED | form)) >= buffer.size()) {
    buffer.resize(length);  // the size asked for, terminating NUL included
  }
  if (length == 0) return LastSystemError();
  buffer.resize(length);
  path = buffer;
  return kNoError;
}

// kNoError when the open file is the entry of that name in its folder itself, and not a file
// elsewhere that the name leads to: a link, also one that is no reparse point to the system
// (Wine shows a Unix symbolic link as the file it leads to). Access denied otherwise.
ErrorCode CheckIsInItsFolder(HANDLE file, const std::string& name) {
  const std::size_t separator = name.find_last_of("\\/");
  std::string folderName = ".";
  std::string entryName = name;
  if (separator != std::string::npos) {
    // The root's own separator stays: "C:" alone is the current folder of the drive.
    folderName =
        name.substr(0, separator == 0 || name[separator - 1] == ':' ? separator + 1 : separator);
    entryName = name.substr(separator + 1);
  } else if (name.size() > 2 && name[1] == ':') {
    folderName = name.substr(0, 2) + ".";
    entryName = name.substr(2);
  }
  const HANDLE folder = OpenFolderForIdentity(folderName);
  if (folder == INVALID_HANDLE_VALUE) return LastSystemError();
  // Both paths in one form: Wine gives some folders (one named like a device, "aux.d") no device
  // path, while a file in them has one.
  std::wstring folderPath;
  std::wstring filePath;
  ErrorCode error = kAccessDenied;
  for (const DWORD form : {DWORD{VOLUME_NAME_NT}, DWORD{VOLUME_NAME_DOS}}) {
    error = FinalPathIn(folder, form, folderPath);
    if (error == kNoError && FinalPathIn(file, form, filePath) == kNoError) break;
    if (error == kNoError) error = kAccessDenied;
  }
  CloseHandle(folder);
  if (error != kNoError) return error;
  // A volume's root ends in a separator already.
  if (folderPath.empty() || folderPath.back() != L'\\') folderPath += L'\\';
  // The folder as it is spelt exactly; the file's own name in any case, as the system finds it.
  const std::wstring wideName = Widened(entryName);
  if (filePath.size() != folderPath.size() + wideName.size() ||
      filePath.compare(0, folderPath.size(), folderPath) != 0 ||
      CompareStringOrdinal(filePath.data() + folderPath.size(), static_cast<int>(wideName.size()),
                           wideName.data(), static_cast<int>(wideName.size()),
                           TRUE) != CSTR_EQUAL) {
    return kAccessDenied;
  }
  return kNoError;
}

// Opens the file of that name for writing, or creates it, and tells which. Never creates a file
// that a link under the name leads to: a name that is there but opens nothing (a link that leads
// nowhere) is access denied.
ErrorCode OpenOrCreate(const std::string& name, HANDLE& file, bool& existed) {
  constexpr DWORD kAccess = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
  constexpr DWORD kFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  // A file that comes or goes between the open and the creation is tried again.
  return InThreeAttempts(kAccessDenied, [&]() -> std::optional<ErrorCode> {
    file = CreateFileA(name.c_str(), kAccess, FILE_SHARE_READ, nullptr, OPEN_EXISTING, kFlags,
                       nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      existed = true;
      return kNoError;
    }
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return LastSystemError();
    // Creating a new file only: a link that leads nowhere is not followed to make its target.
    file =
        CreateFileA(name.c_str(), kAccess, FILE_SHARE_READ, nullptr, CREATE_NEW, kFlags, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      existed = false;
      return kNoError;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return LastSystemError();
    return std::nullopt;
  });
}

// True when the open file is this process's standard output or error on disk. A shell outside
// Windows (Wine's Unix side) opens it with no share mode that would keep the run from opening it
// again, so the share modes alone do not refuse it. A pipe or console has no file ID to compare.
bool IsStandardOutputOrError(HANDLE file) {
  FileIdentity identity;
  if (!IdentityOf(file, identity)) return false;
  for (const DWORD stream : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE standard = GetStdHandle(stream);
    FileIdentity standardIdentity;
    if (standard != nullptr && standard != INVALID_HANDLE_VALUE &&
        GetFileType(standard) == FILE_TYPE_DISK && IdentityOf(standard, standardIdentity) &&
        standardIdentity == identity) {
      return true;
    }
  }
  return false;
}

// Empties the work file as creating it afresh would, once it is known to be a file on disk of one
// name, this folder's own, and no link.
ErrorCode MakeReadyForWriting(HANDLE file, const std::string& name, bool existed) {
  if (GetFileType(file) != FILE_TYPE_DISK) return kAccessDenied;
  // The messages would go into the work file and the converted text over them.
  if (IsStandardOutputOrError(file)) return kSharingViolation;
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file, &information)) return LastSystemError();
  if (information.nNumberOfLinks > 1) return kAccessDenied;
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return kAccessDenied;
  }
  if (const ErrorCode error = CheckIsInItsFolder(file, name); error != kNoError) return error;
  if (!existed) return kNoError;
  // Creating anew over a hidden or system file with plain attributes is refused too.
  if ((information.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0) {
    return kAccessDenied;
  }
  return SetEndOfFile(file) ? kNoError : LastSystemError();
}

// FileIdInfo and what it gives, of Windows 8 and later, which a build for Windows 7 does not
// declare: the class's number and the layout of FILE_ID_INFO.
constexpr auto kFileIdInfo = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);
struct FileIdInformation {
  ULONGLONG volumeSerialNumber;
  BYTE fileId[16];
};

// The file that this process last created for writing, under the name it was created by: what its
// removal may remove.
struct CreatedFile {
  std::string name;
  FileIdentity identity;
  bool known = false;
};
CreatedFile createdFile;

// The entry of that name itself, a link too, not what it leads to, opened so that it can be
// checked and then deleted through the same handle.
HANDLE OpenForDeletion(const std::string& name) {
  return CreateFileA(name.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Deletes the file once the handle is closed.
bool DeleteThrough(HANDLE file) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) !=
         FALSE;
}

// Deletes the entry of that name itself if it is still the file of that identity.
void DeleteIfStill(const std::string& name, const FileIdentity& identity) {
  const HANDLE file = OpenForDeletion(name);
  if (file == INVALID_HANDLE_VALUE) return;
  FileIdentity found;
  if (IdentityOf(file, found) && found == identity) DeleteThrough(file);
  CloseHandle(file);
}

class Win32Files final : public FileSystem {
 public:
  bool IsExistingFile(const std::string& name) override;

  ErrorCode ClaimFolder(FolderGuard& guard) override { return guard.Claim(); }
  void ReleaseFolder(FolderGuard& guard) override { guard.Release(); }

  OpenResult OpenForReading(const std::string& name) override {
    const HANDLE handle = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return {0, LastSystemError()};
    // Our own output going into the input would read back what the run writes.
    if (GetFileType(handle) == FILE_TYPE_DISK && IsStandardOutputOrError(handle)) {
      CloseHandle(handle);
      return {0, kSharingViolation};
    }
    return {FromHandle(handle), kNoError};
  }

  // The input needs no check here: it was opened sharing nothing but reading, so the system
  // refuses to open it for writing under any of its names.
  OpenResult CreateForWriting(const std::string& name, FileHandle /*input*/) override {
    // A symbolic link or junction planted under this name is refused rather than followed to a
    // file elsewhere; opening the reparse point itself keeps a link planted after this test from
    // being followed either.
    const DWORD attributes = GetFileAttributesA(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return {0, kAccessDenied};
    }
    // Opened as it is, not emptied: a file that has other names too would take the text
    // under all of them, and one that the name only leads to is another's, so either is refused
    // while it still holds what it held.
    HANDLE file = INVALID_HANDLE_VALUE;
    bool existed = false;
    if (const ErrorCode error = OpenOrCreate(name, file, existed); error != kNoError) {
      return {0, error};
    }
    if (const ErrorCode error = MakeReadyForWriting(file, name, existed); error != kNoError) {
      // A file of its own making goes again. (Asking for the right to delete it when creating it
      // would keep out every reader that does not share deleting.)
      FileIdentity created;
      const bool known = !existed && IdentityOf(file, created);
      CloseHandle(file);
      if (known) DeleteIfStill(name, created);
      return {0, error};
    }
    createdFile.name = name;
    createdFile.known = IdentityOf(file, createdFile.identity);
    return {FromHandle(file), kNoError};
  }

  TransferResult Read(FileHandle file, std::byte* buffer, std::size_t size) override {
    DWORD got = 0;
    if (!ReadFile(AsHandle(file), buffer, static_cast<DWORD>(size), &got, nullptr)) {
      return {0, LastSystemError()};
    }
    return {got, kNoError};
  }

  ErrorCode Write(FileHandle file, const std::byte* data, std::size_t size) override {
    DWORD written = 0;
    if (!WriteFile(AsHandle(file), data, static_cast<DWORD>(size), &written, nullptr)) {
      return LastSystemError();
    }
    // A write cut short has run out of room.
    return written == size ? kNoError : kDiskFull;
  }

  ErrorCode Close(FileHandle file) override {
    return CloseHandle(AsHandle(file)) ? kNoError : LastSystemError();
  }

  bool EntryExists(const std::string& name) override;
  Removal RemoveFile(const std::string& name) override;
};

}  // namespace

bool RunsUnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool IdentityOf(HANDLE file, FileIdentity& identity) {
  FileIdentity numbers;
  FileIdInformation ids{};
  // The 128-bit ID comes first (Windows 8 and later; ReFS needs it); Windows 7 has the 64-bit one
  // alone.
  if (GetFileInformationByHandleEx(file, kFileIdInfo, &ids, sizeof ids)) {
    numbers.serial = ids.volumeSerialNumber;
    for (int byte = 15; byte >= 8; --byte) numbers.high = numbers.high << 8 | ids.fileId[byte];
    for (int byte = 7; byte >= 0; --byte) numbers.low = numbers.low << 8 | ids.fileId[byte];
  } else {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file, &information)) return false;
    numbers.serial = information.dwVolumeSerialNumber;
    numbers.low = std::uint64_t{information.nFileIndexHigh} << 32 | information.nFileIndexLow;
  }
  return IdentityFromNumbers(numbers, RunsUnderWine(), identity);
}

bool IdentityFromNumbers(const FileIdentity& numbers, bool underWine, FileIdentity& identity) {
  identity = numbers;
  // Wine makes the serial number up from the drive letter that it shows the file under, and gives
  // 0 where a drive letter leads into the file system or it is another one than the drive's root
  // has: one file seen by two paths has two serial numbers there. Its file ID, the inode number,
  // stays. A serial number of 0 tells no volume apart on Windows either.
  if (underWine) identity.serial = 0;
  // An ID of 0 is no number of a file: every such file would be one.
  return identity.high != 0 || identity.low != 0;
}

ErrorCode FinalPathOf(HANDLE file, std::wstring& path) {
  ErrorCode error = kNoError;
  for (const DWORD form : {DWORD{VOLUME_NAME_NT}, DWORD{VOLUME_NAME_DOS}}) {
    if ((error = FinalPathIn(file, form, path)) == kNoError) break;
  }
  return error;
}

bool Win32Files::IsExistingFile(const std::string& name) {
  // Opened without any access right, a file is neither read nor kept from other programs, and a
  // directory does not open at all. Device names such as CON, AUX, NUL or COM1 open too, in any
  // folder and with any extension: only a file on disk counts. Unlike a directory search, this
  // takes "*" and "?" literally and ignores the file's dates.
  const HANDLE file =
      CreateFileA(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool onDisk = GetFileType(file) == FILE_TYPE_DISK;
  CloseHandle(file);
  return onDisk;
}

// The attributes of the name itself: a link is not followed. (Wine shows no Unix symbolic link
// that leads nowhere, not even in the folder's listing.)
bool Win32Files::EntryExists(const std::string& name) {
  return GetFileAttributesA(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Removes the entry of that name in its folder, as DeleteFileA does: a link (a reparse
// point) itself, not what it leads to. A name that leads elsewhere without being a reparse point
// (Wine's view of a Unix symbolic link, whose removal would remove its target instead) is not
// removed. The file that was checked is the one removed: through the same handle. Where this
// process created a file under the name, only that file is removed: the folder's path may lead
// to another folder by now, or another program may have put a file of its own in its place.
Removal Win32Files::RemoveFile(const std::string& name) {
  const HANDLE file = OpenForDeletion(name);
  if (file == INVALID_HANDLE_VALUE) return Removal::kNotRemoved;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  const bool isReparsePoint =
      GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) &&
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  Removal removal = Removal::kNotRemoved;
  if (isReparsePoint || CheckIsInItsFolder(file, name) == kNoError) {
    FileIdentity identity;
    if (createdFile.known && createdFile.name == name &&
        (!IdentityOf(file, identity) || identity != createdFile.identity)) {
      removal = Removal::kNotThisRunsOwn;
    } else if (DeleteThrough(file)) {
      removal = Removal::kRemoved;
    }
  }
  CloseHandle(file);
  return removal;
}

FileSystem& SystemFiles() {
  static Win32Files files;
  return files;
}

}  // namespace parprep::platform
