// The file operations of a run, behind one interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "error_codes.h"

namespace parprep::platform {

using FileHandle = std::intptr_t;

struct OpenResult {
  FileHandle file = 0;
  ErrorCode error = kNoError;
};

struct TransferResult {
  std::size_t bytes = 0;
  ErrorCode error = kNoError;
};

enum class Removal { kRemoved, kNotRemoved, kNotThisRunsOwn };

class FolderGuard;

// Every file operation of a run, in the order the run makes them: the input's existence test, the
// folder's guard, the conversion's opens, reads, writes and closes, and the work file's removal.
// They sit behind an interface so that a test build can put a failing or recording one in front of
// the system's own.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // True when the name, taken literally, is an existing file whose bytes can be read: a link to
  // one counts, a directory does not, nor a device, a FIFO or a socket.
  virtual bool IsExistingFile(const std::string& name) = 0;

  // The folder's guard (folder_guard.h): claimed before the work file is opened, and released once
  // the work file has been removed, so that no other run makes its work file meanwhile. Claiming
  // gives what FolderGuard::Claim gives.
  virtual ErrorCode ClaimFolder(FolderGuard& guard) = 0;
  virtual void ReleaseFolder(FolderGuard& guard) = 0;

  // Read-only; others may read but not write the file while it is open; the file must exist and be
  // a plain file that is not this process's own output.
  virtual OpenResult OpenForReading(const std::string& name) = 0;
  // Write-only; created, or emptied if it exists; others may read it while it is open. Only a
  // plain file with no other name is ever written, never one reached through a link, nor the
  // input, open for reading as `input`. On POSIX the file must also be of this process's own
  // account, and gets no permission that the input lacks; on Windows the file's access rights
  // alone decide whose file may be written. Keeping other runs out is the FolderGuard's, claimed
  // before.
  virtual OpenResult CreateForWriting(const std::string& name, FileHandle input) = 0;
  // Zero bytes without an error means the end of the file.
  virtual TransferResult Read(FileHandle file, std::byte* buffer, std::size_t size) = 0;
  // Writes all of the bytes or reports why not.
  virtual ErrorCode Write(FileHandle file, const std::byte* data, std::size_t size) = 0;
  virtual ErrorCode Close(FileHandle file) = 0;

  // True when anything at all stands under the name itself: a file, a directory, a link whatever
  // it leads to, even nothing. RemoveFile removes all of these but a directory (and, under Wine,
  // but a link, which Wine cannot remove without removing what it leads to).
  virtual bool EntryExists(const std::string& name) = 0;

  // Removes the entry of that name. kNotThisRunsOwn, and nothing removed, when a file that this
  // process created with CreateForWriting went from under the name and another stands there now:
  // a file of another run or program (on Windows, where a folder's path may lead to another
  // folder while a run works).
  virtual Removal RemoveFile(const std::string& name) = 0;
};

FileSystem& SystemFiles();

}  // namespace parprep::platform
