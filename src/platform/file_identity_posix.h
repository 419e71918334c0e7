// What tells one file from another on POSIX systems, for the platform files of this system only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace parprep::platform {

struct FileIdentity {
  dev_t device;
  ino_t inode;
  bool operator==(const FileIdentity&) const = default;
};

inline FileIdentity IdentityOf(const struct stat& status) { return {status.st_dev, status.st_ino}; }

}  // namespace parprep::platform
