// The operating-system services that parprep needs, named after what the program does with them.
// Each system has one implementation file: platform_posix.cpp and platform_win32.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace parprep::platform {

// Error codes are Windows error codes on every system, so that the failure report reads the same.
using ErrorCode = std::uint32_t;
inline constexpr ErrorCode kNoError = 0;

// What main() received; the systems that keep a raw command line of their own ignore it.
struct StartupArguments {
  int count = 0;
  char** values = nullptr;
};

// The command line after the program's own name, as raw as the system keeps it.
std::string ArgumentText(const StartupArguments& startup);

// The running program's file name without its directory.
std::string ProgramFileName(const StartupArguments& startup);

// True when the name, taken literally, is an existing entry that is not a directory; on Windows
// only a file on disk counts, not a device.
bool IsExistingFile(const std::string& name);

// False when the file could not be removed.
bool RemoveFile(const std::string& name);

// Writes the text and CR LF to standard output, and flushes it at once.
void WriteMessageLine(std::string_view text);

// Makes a failed write come back as an error code, as Windows always does, instead of ending the
// process: a closed output pipe or a file-size limit must not cut a run short.
void ReportWriteFailuresAsErrors();

enum class ProgramOutcome { kEnded, kNotStarted };

// Starts the program, found by the system's usual program search, with a Windows-style argument
// line, and blocks until it has ended.
ProgramOutcome RunProgramToEnd(const std::string& program, const std::string& argumentLine);

// When the user interrupted the run while the builder ran (Ctrl-C, Ctrl-Break, a signal that ends
// programs), ends this process as that interruption ends a program, so that the caller sees an
// interrupted run; otherwise returns. Called once the run's own work is done.
void EndIfInterrupted();

using FileHandle = std::intptr_t;

struct OpenResult {
  FileHandle file = 0;
  ErrorCode error = kNoError;
};

struct TransferResult {
  std::size_t bytes = 0;
  ErrorCode error = kNoError;
};

// The file operations of the conversion. They sit behind an interface so that a test build can
// put a failing one in front of the system's own.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Read-only; others may read but not write the file while it is open; the file must exist.
  virtual OpenResult OpenForReading(const std::string& name) = 0;
  // Write-only; created, or emptied if it exists; others may read it while it is open. Only a
  // plain file is ever written, never one reached through a link. Until this process ends, no
  // other parprep may create a file of this name in the same folder: it gets a sharing violation.
  virtual OpenResult CreateForWriting(const std::string& name) = 0;
  // Zero bytes without an error means the end of the file.
  virtual TransferResult Read(FileHandle file, std::byte* buffer, std::size_t size) = 0;
  // Writes all of the bytes or reports why not.
  virtual ErrorCode Write(FileHandle file, const std::byte* data, std::size_t size) = 0;
  virtual ErrorCode Close(FileHandle file) = 0;
};

FileSystem& SystemFiles();

// The Windows error code of the same meaning as one of the system's own error numbers.
ErrorCode TranslateSystemError(int systemError);

}  // namespace parprep::platform
