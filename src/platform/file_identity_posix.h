// What tells one file from another on POSIX systems, for the platform files of this system only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <initializer_list>

namespace parprep::platform {

struct FileIdentity {
  dev_t device;
  ino_t inode;
  bool operator==(const FileIdentity&) const = default;
};

inline FileIdentity IdentityOf(const struct stat& status) { return {status.st_dev, status.st_ino}; }

// True when the file is where this process's messages go: a file that the run writes or removes
// must not be one of them.
inline bool IsStandardOutputOrError(FileIdentity identity) {
  for (const int stream : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat status {};
    if (fstat(stream, &status) == 0 && IdentityOf(status) == identity) return true;
  }
  return false;
}

}  // namespace parprep::platform
