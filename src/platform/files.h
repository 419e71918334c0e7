// The file operations of a run: the conversion's reads and writes behind an interface, and the
// tests of and changes to the folder's entries around it.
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

// True when the name, taken literally, is an existing file whose bytes can be read: a link to one
// counts, a directory does not, nor a device, a FIFO or a socket.
bool IsExistingFile(const std::string& name);

// True when anything at all stands under the name itself: a file, a directory, a link whatever it
// leads to, even nothing. RemoveFile removes all of these but a directory (and, under Wine, but a
// link, which Wine cannot remove without removing what it leads to).
bool EntryExists(const std::string& name);

enum class Removal { kRemoved, kNotRemoved, kNotThisRunsOwn };

// Removes the entry of that name. kNotThisRunsOwn, and nothing removed, when a file that this
// process created with CreateForWriting went from under the name and another stands there now:
// a file of another run or program (on Windows, where a folder's path may lead to another folder
// while a run works).
Removal RemoveFile(const std::string& name);

}  // namespace parprep::platform
