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
inline constexpr ErrorCode kErrorAccessDenied = 5;
inline constexpr ErrorCode kErrorSharingViolation = 32;

class FolderGuard;

// What main() received; the systems that keep a raw command line of their own ignore it.
struct StartupArguments {
  int count = 0;
  char** values = nullptr;
};

// The command line after the program's own name, as raw as the system keeps it.
std::string ArgumentText(const StartupArguments& startup);

// The running program's file name without its directory.
std::string ProgramFileName(const StartupArguments& startup);

// Gives each standard stream that is closed a stand-in that reads nothing and takes every write,
// so that no file opened later is taken for one of them. Called before anything is opened.
void KeepStandardStreamsOpen();

// True when the name, taken literally, is an existing file whose bytes can be read: a link to one
// counts, a directory does not, nor a device, a FIFO or a socket.
bool IsExistingFile(const std::string& name);

// True when anything at all stands under the name itself: a file, a directory, a link whatever it
// leads to, even nothing. RemoveFile removes all of these but a directory (and, under Wine, but a
// link, which Wine cannot remove without removing what it leads to).
bool EntryExists(const std::string& name);

// False when the file could not be removed.
bool RemoveFile(const std::string& name);

// Writes the text and CR LF to standard output, and flushes it at once. A line that cannot be
// written is dropped, and noted unless its reader has gone away (a closed pipe).
void WriteMessageLine(std::string_view text);

// False once a message line was lost for another reason than a reader that has gone away: a full
// disk, a file-size limit.
bool EveryMessageLineWritten();

// Writes the text and a line break to standard error.
void WriteErrorLine(std::string_view text);

// Makes a failed write come back as an error code, as Windows always does, instead of ending the
// process: a closed output pipe or a file-size limit must not cut a run short.
void ReportWriteFailuresAsErrors();

// From here on, a request to interrupt or end the run (Ctrl-C, Ctrl-Break, a signal that ends
// programs) does not end this process at once: it is noted, the run stops at the next point where
// it can clean up, and EndIfInterrupted ends it as the request asked. Called once, at the start.
void DeferInterruptions();

// True once such a request has come.
bool InterruptionRequested();

// When the run was interrupted or asked to end, ends this process as that interruption ends a
// program, so that the caller sees an interrupted run; otherwise returns. Called once the run's
// own work is done.
void EndIfInterrupted();

enum class ProgramOutcome { kEnded, kNotStarted, kInterruptedBeforeStart };

// Starts the program, found by the system's usual program search, with a Windows-style argument
// line, and blocks until it has ended; it is not started when an interruption has come already.
// While it runs, a request to interrupt or end the run reaches the program and is noted here. The
// program keeps the folder's guard for as long as it runs, even when this process is killed.
ProgramOutcome RunProgramToEnd(const std::string& program, const std::string& argumentLine,
                               const FolderGuard& guard);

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
  // Read-only; others may read but not write the file while it is open; the file must exist and be
  // a plain file that is not this process's own output.
  virtual OpenResult OpenForReading(const std::string& name) = 0;
  // Write-only; created, or emptied if it exists; others may read it while it is open. Only a
  // plain file of this process's own account with no other name is ever written, never one
  // reached through a link. Keeping other runs out is the FolderGuard's, claimed before.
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
