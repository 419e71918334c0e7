// Permission bits on POSIX systems, for the platform files of this system only: some file systems
// keep none (FAT, SMB and 9p mounts, many FUSE file systems), and a run there goes on with what the
// mount gives every file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>

namespace parprep::platform {

// True when fchmod failed on a file of this process's own account only because its file system
// cannot keep the mode: EPERM, which on a file of one's own no other cause gives (the vfat driver
// refuses a mode that it cannot show so), ENOSYS (FUSE file systems without the call) and
// EOPNOTSUPP/ENOTSUP. The caller must know the file to be its own: on another account's file EPERM
// means what it says.
inline bool ModeCannotBeKept(int fchmodError) {
  switch (fchmodError) {
    case EPERM:
    case ENOSYS:
    case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
      return true;
    default:
      return false;
  }
}

// Gives a file of this process's own account the mode, where its file system keeps one. False,
// with errno set, on any other failure.
inline bool SetModeWhereKept(int fd, mode_t mode) {
  return fchmod(fd, mode) == 0 || ModeCannotBeKept(errno);
}

}  // namespace parprep::platform
