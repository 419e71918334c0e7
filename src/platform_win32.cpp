// The platform services on Windows, through the Win32 API.
#include <windows.h>
// shellapi.h and objbase.h need windows.h first.
#include <objbase.h>
#include <shellapi.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "command_line.h"
#include "file_identity_win32.h"
#include "folder_guard.h"
#include "platform.h"

namespace parprep::platform {
namespace {

// The code that the failure report reads as "Disk full".
constexpr ErrorCode kDiskFull = 101;

static_assert(sizeof(void*) != 4 || sizeof(SHELLEXECUTEINFOA) == 60,
              "the 32-bit start request is 60 bytes");

HANDLE AsHandle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }
FileHandle FromHandle(HANDLE handle) { return reinterpret_cast<FileHandle>(handle); }

ErrorCode LastError() { return TranslateSystemError(static_cast<int>(GetLastError())); }

OpenResult OpenFile(const std::string& name, DWORD access, DWORD disposition) {
  const HANDLE handle = CreateFileA(name.c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {0, LastError()};
  return {FromHandle(handle), kNoError};
}

// The longest path Windows has, 32767 UTF-16 units, at up to three bytes each in UTF-8.
constexpr std::size_t kLongestPath = 32768 * 3;

// A character of the command line that the process's code page lacks becomes "?" instead of the
// look-alike of Windows' best-fit mapping, which may name another file that exists. Under the
// manifest's UTF-8 code page every character comes through as it is.
std::string CommandLineInProcessCodePage() {
  const wchar_t* wide = GetCommandLineW();
  const UINT codePage = GetACP();
  // UTF-8 takes no best-fit flag: the conversion would fail.
  const DWORD flags = codePage == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  const int size = WideCharToMultiByte(codePage, flags, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return GetCommandLineA();
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(codePage, flags, wide, -1, text.data(), size, nullptr, nullptr);
  text.resize(static_cast<std::size_t>(size) - 1);
  return text;
}

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != 0;
}

// A console shows characters, not bytes: the line reaches it in UTF-16, read from the process's
// code page, so that a name shows as it was typed whatever code page the console has.
bool WriteToConsole(HANDLE console, const std::string& line) {
  const int length =
      MultiByteToWideChar(CP_ACP, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
  if (length <= 0) return false;
  std::wstring text(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, line.data(), static_cast<int>(line.size()), text.data(), length);
  // Older consoles refuse a single large write; a piece never ends inside a surrogate pair.
  constexpr std::size_t kPiece = 4096;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t left = text.size() - start;
    std::size_t count = left < kPiece ? left : kPiece;
    if (start + count < text.size() && IS_HIGH_SURROGATE(text[start + count - 1])) --count;
    DWORD written = 0;
    if (!WriteConsoleW(console, text.data() + start, static_cast<DWORD>(count), &written,
                       nullptr) ||
        written == 0) {
      return false;
    }
    start += written;
  }
  return true;
}

// False when the line was lost for another reason than a reader that has gone away. A pipe whose
// reader has closed its end fails the first write with ERROR_BROKEN_PIPE and later ones with
// ERROR_NO_DATA; one whose other end is not connected (as Wine reports a closed Unix pipe) with
// ERROR_PIPE_NOT_CONNECTED. A write that takes less than the line has met a full disk.
bool WriteBytes(HANDLE output, const std::string& line) {
  DWORD written = 0;
  if (WriteFile(output, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) {
    return written == line.size();
  }
  const DWORD error = GetLastError();
  return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED;
}

// Set when a message line was lost for another reason than a reader that has gone away.
bool messageLineLost = false;

// The wide form of a name in the process's code page.
std::wstring Widened(const std::string& text) {
  const int length =
      MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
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
  const HANDLE folder = CreateFileA(folderName.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return LastError();
  std::wstring folderPath;
  const ErrorCode error = FinalPathOf(folder, folderPath);
  CloseHandle(folder);
  if (error != kNoError) return error;
  std::wstring filePath;
  if (FinalPathOf(file, filePath) != kNoError) return ERROR_ACCESS_DENIED;
  // A volume's root ends in a separator already.
  if (folderPath.empty() || folderPath.back() != L'\\') folderPath += L'\\';
  // The folder as it is spelt exactly; the file's own name in any case, as the system finds it.
  const std::wstring wideName = Widened(entryName);
  if (filePath.size() != folderPath.size() + wideName.size() ||
      filePath.compare(0, folderPath.size(), folderPath) != 0 ||
      CompareStringOrdinal(filePath.data() + folderPath.size(), static_cast<int>(wideName.size()),
                           wideName.data(), static_cast<int>(wideName.size()),
                           TRUE) != CSTR_EQUAL) {
    return ERROR_ACCESS_DENIED;
  }
  return kNoError;
}

// Opens the file of that name for writing, or creates it, and tells which. Never creates a file
// that a link under the name leads to: a name that is there but opens nothing (a link that leads
// nowhere) is access denied.
ErrorCode OpenOrCreate(const std::string& name, HANDLE& file, bool& existed) {
  constexpr DWORD kAccess = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
  constexpr DWORD kFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  // A file that comes or goes between the two tries is tried once more.
  for (int attempt = 0; attempt < 3; ++attempt) {
    file = CreateFileA(name.c_str(), kAccess, FILE_SHARE_READ, nullptr, OPEN_EXISTING, kFlags,
                       nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      existed = true;
      return kNoError;
    }
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return LastError();
    // Creating a new file only: a link that leads nowhere is not followed to make its target.
    file =
        CreateFileA(name.c_str(), kAccess, FILE_SHARE_READ, nullptr, CREATE_NEW, kFlags, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      existed = false;
      return kNoError;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return LastError();
  }
  return ERROR_ACCESS_DENIED;
}

// Empties the work file as creating it afresh would, once it is known to be a file on disk of one
// name, this folder's own, and no link.
ErrorCode MakeReadyForWriting(HANDLE file, const std::string& name, bool existed) {
  if (GetFileType(file) != FILE_TYPE_DISK) return ERROR_ACCESS_DENIED;
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file, &information)) return LastError();
  if (information.nNumberOfLinks > 1) return ERROR_ACCESS_DENIED;
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return ERROR_ACCESS_DENIED;
  }
  if (const ErrorCode error = CheckIsInItsFolder(file, name); error != kNoError) return error;
  if (!existed) return kNoError;
  // Creating anew over a hidden or system file with plain attributes is refused too.
  if ((information.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0) {
    return ERROR_ACCESS_DENIED;
  }
  return SetEndOfFile(file) ? kNoError : LastError();
}

class Win32Files final : public FileSystem {
 public:
  OpenResult OpenForReading(const std::string& name) override {
    return OpenFile(name, GENERIC_READ, OPEN_EXISTING);
  }

  OpenResult CreateForWriting(const std::string& name) override {
    // A symbolic link or junction planted under this name is refused rather than followed to a
    // file elsewhere; opening the reparse point itself keeps a link planted after this test from
    // being followed either.
    const DWORD attributes = GetFileAttributesA(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return {0, ERROR_ACCESS_DENIED};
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
      CloseHandle(file);
      return {0, error};
    }
    return {FromHandle(file), kNoError};
  }

  TransferResult Read(FileHandle file, std::byte* buffer, std::size_t size) override {
    DWORD got = 0;
    if (!ReadFile(AsHandle(file), buffer, static_cast<DWORD>(size), &got, nullptr)) {
      return {0, LastError()};
    }
    return {got, kNoError};
  }

  ErrorCode Write(FileHandle file, const std::byte* data, std::size_t size) override {
    DWORD written = 0;
    if (!WriteFile(AsHandle(file), data, static_cast<DWORD>(size), &written, nullptr)) {
      return LastError();
    }
    // A write cut short has run out of room.
    return written == size ? kNoError : kDiskFull;
  }

  ErrorCode Close(FileHandle file) override {
    return CloseHandle(AsHandle(file)) ? kNoError : LastError();
  }
};

// Set from the console's own thread when Ctrl-C or Ctrl-Break comes during the run.
std::atomic<bool> interrupted{false};

BOOL WINAPI NoteInterruption(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  interrupted.store(true);
  return TRUE;
}

// Shell extensions that ShellExecuteEx may hand the request to need COM, some of them in a
// single-threaded apartment.
class ComForTheShell {
 public:
  ComForTheShell()
      : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ComForTheShell(const ComForTheShell&) = delete;
  ComForTheShell& operator=(const ComForTheShell&) = delete;
  ~ComForTheShell() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }

 private:
  HRESULT result_;
};

// A job that this process and so the builder it starts belong to, and that ends every process in
// it when its last handle closes: a parprep ended from outside (TerminateProcess, taskkill /f)
// takes its builder along, so the builder never reads a work file that the folder's guard no
// longer protects. The builder is born into the job, so no moment passes in which it could
// outlive this process. Where the job cannot be joined (Windows 7 nests no jobs), the run goes
// on without it. A run that ends normally lets whatever the builder left running live on.
class BuilderJob {
 public:
  BuilderJob() : job_(CreateJobObjectW(nullptr, nullptr)) {
    if (job_ == nullptr) return;
    if (!SetKillOnClose(true) || !AssignProcessToJobObject(job_, GetCurrentProcess())) {
      CloseHandle(job_);
      job_ = nullptr;
    }
  }
  BuilderJob(const BuilderJob&) = delete;
  BuilderJob& operator=(const BuilderJob&) = delete;
  // Closing the job while it still kills on close would end this process too: a job that cannot
  // be told otherwise stays open until the process ends.
  ~BuilderJob() {
    if (job_ != nullptr && SetKillOnClose(false)) CloseHandle(job_);
  }

 private:
  bool SetKillOnClose(bool kill) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // A program that the builder starts with CREATE_BREAKAWAY_FROM_JOB leaves the job, and so
    // lives on without this process; the builder itself, and whatever else it starts, stay.
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_BREAKAWAY_OK | (kill ? JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE : 0);
    return SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits) != 0;
  }

  HANDLE job_;
};

// Starts the program. kEnded stands for started here, as RunProgramToEnd goes on to wait for its
// end; the process handle is then set, to nullptr when the shell gave none.
ProgramOutcome StartProgram(const std::string& program, const std::string& argumentLine,
                            HANDLE& process) {
  const ComForTheShell com;
  SHELLEXECUTEINFOA request{};
  request.cbSize = sizeof request;
  // No UI: a program that cannot be found must not leave an unattended run hanging on a dialog.
  // No console of its own: the builder shares ours and our standard handles, so that its output
  // follows our messages instead of vanishing with a window of its own. The class of programs:
  // whatever else bears the name (a folder, a document) is not opened with its own handler.
  request.fMask =
      SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NO_CONSOLE | SEE_MASK_CLASSNAME;
  request.lpClass = "exefile";
  request.lpFile = program.c_str();
  request.lpParameters = argumentLine.c_str();
  request.nShow = SW_SHOWNORMAL;
  // Checked as late as can be: an interruption that comes while the shell is made ready keeps the
  // builder from starting too.
  if (interrupted.load()) return ProgramOutcome::kInterruptedBeforeStart;
  if (!ShellExecuteExA(&request)) return ProgramOutcome::kNotStarted;
  process = request.hProcess;
  return ProgramOutcome::kEnded;
}

}  // namespace

ErrorCode FinalPathOf(HANDLE file, std::wstring& path) {
  for (const DWORD volumeName : {DWORD{VOLUME_NAME_NT}, DWORD{VOLUME_NAME_DOS}}) {
    std::wstring buffer(MAX_PATH, L'\0');
    DWORD length = 0;
    while (
        (length = GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()),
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

ErrorCode TranslateSystemError(int systemError) {
  const auto code = static_cast<ErrorCode>(systemError);
  if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) return kDiskFull;
  return code;
}

std::string ArgumentText(const StartupArguments&) {
  return std::string(SkipProgramName(CommandLineInProcessCodePage()));
}

std::string ProgramFileName(const StartupArguments&) {
  // A path that fills the buffer may have been cut short: ask again with a larger one.
  std::string path(MAX_PATH, '\0');
  while (true) {
    const DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size() || path.size() >= kLongestPath) {
      path.resize(length < path.size() ? length : path.size());
      break;
    }
    path.resize(path.size() * 2);
  }
  return path.substr(path.find_last_of("\\/") + 1);
}

bool IsExistingFile(const std::string& name) {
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
bool EntryExists(const std::string& name) {
  return GetFileAttributesA(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Removes the entry of that name in its folder, as DeleteFileA does: a link (a reparse
// point) itself, not what it leads to. A name that leads elsewhere without being a reparse point
// (Wine's view of a Unix symbolic link, whose removal would remove its target instead) is not
// removed. The file that was checked is the one removed: through the same handle.
bool RemoveFile(const std::string& name) {
  const HANDLE file = CreateFileA(name.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  const bool isReparsePoint =
      GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) &&
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  const bool removed =
      (isReparsePoint || CheckIsInItsFolder(file, name) == kNoError) &&
      SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
  CloseHandle(file);
  return removed;
}

void WriteMessageLine(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  // Straight to the handle: no buffer of ours holds the line back, whatever the output is. A file
  // or a pipe gets the bytes unchanged.
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return;
  const bool written = IsConsole(output) ? WriteToConsole(output, line) : WriteBytes(output, line);
  if (!written) messageLineLost = true;
}

bool EveryMessageLineWritten() { return !messageLineLost; }

void WriteErrorLine(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  const HANDLE output = GetStdHandle(STD_ERROR_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(output, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

// The builder, sharing the console, gets Ctrl-C and Ctrl-Break and decides for itself; this
// process stops its conversion, or waits for the builder, and lets the run end as the
// interruption asks afterwards.
void DeferInterruptions() { SetConsoleCtrlHandler(NoteInterruption, TRUE); }

bool InterruptionRequested() { return interrupted.load(); }

// The mutex of the folder's guard is not inherited: the builder, in this process's job, ends with
// it instead.
ProgramOutcome RunProgramToEnd(const std::string& program, const std::string& argumentLine,
                               const FolderGuard&) {
  const BuilderJob job;
  HANDLE process = nullptr;
  const ProgramOutcome started = StartProgram(program, argumentLine, process);
  // Without a process handle there is nothing to wait on.
  if (started != ProgramOutcome::kEnded || process == nullptr) return started;
  WaitForSingleObject(process, INFINITE);
  // The console runs each process's Ctrl-C handler on a thread of its own, so ours may not have
  // run yet when the builder, stopped by the same Ctrl-C, has ended: a builder ended that way
  // tells of the interruption too. Its status is used for nothing else.
  DWORD exitCode = 0;
  if (GetExitCodeProcess(process, &exitCode) &&
      exitCode == static_cast<DWORD>(STATUS_CONTROL_C_EXIT)) {
    interrupted.store(true);
  }
  CloseHandle(process);
  return ProgramOutcome::kEnded;
}

void EndIfInterrupted() {
  if (interrupted.load()) ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

// Windows reports every failed write as an error code already.
void ReportWriteFailuresAsErrors() {}

// A closed standard handle is no number that a file opened later could take.
void KeepStandardStreamsOpen() {}

FileSystem& SystemFiles() {
  static Win32Files files;
  return files;
}

}  // namespace parprep::platform
