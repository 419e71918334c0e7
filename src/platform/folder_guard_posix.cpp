// The folder's guard on POSIX systems: an flock(2) lock on a file of parprep's own in the folder.
//
// The lock belongs to the open file description, so the builder, which inherits the descriptor,
// holds it too, and so does whatever the builder starts with the descriptor: the folder stays
// guarded for as long as any of them lives, even when parprep is killed. A record lock (fcntl)
// would end with parprep. The lock file is created owner-only, so no other account can open it,
// let alone lock it: only someone who may write the folder can keep runs out of it.
#include "platform/folder_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_identity_posix.h"
#include "platform/system_errors.h"

namespace parprep::platform {
namespace {

constexpr const char* kLockFileName = ".parprep.lock";

// A run that was just ending may remove the lock file between this run's open and its lock. Two
// of those in a row are already far-fetched; more is taken for a folder that some run keeps busy.
constexpr int kClaimAttempts = 3;

int Descriptor(std::intptr_t held) { return static_cast<int>(held); }

// Why the lock file could not be opened, as the run reports it.
ErrorCode OpenFailure(int error) {
  struct stat named {};
  switch (error) {
    case EACCES:
    case EPERM:
      // The lock file of another account's run, which this account may not open; or a folder
      // that this account may not write, where no work file can be made either.
      return lstat(kLockFileName, &named) == 0 ? kSharingViolation : kAccessDenied;
    case EWOULDBLOCK:  // a lease that another program holds on it
      return kSharingViolation;
    case ELOOP:  // a link under the name, which is never followed
    case ENXIO:
      return kAccessDenied;
    default:
      return TranslateSystemError(error);
  }
}

// True when the name still leads to the open file: a run that was ending may have removed the
// file it had locked after this run opened it, and then the name is free for a new one.
bool NameLeadsTo(int fd) {
  struct stat opened {};
  struct stat named {};
  return fstat(fd, &opened) == 0 && lstat(kLockFileName, &named) == 0 && opened.st_nlink > 0 &&
         IdentityOf(named) == IdentityOf(opened);
}

ErrorCode Lock(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return LastSystemError();
  if (!S_ISREG(status.st_mode)) return kAccessDenied;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? kSharingViolation : LastSystemError();
  }
  return kNoError;
}

// Opens the lock file, making it when it is not there, and takes its lock. `locked` stays -1
// when the file was removed meanwhile.
ErrorCode OpenAndLock(int& locked) {
  // Read-only: the lock needs no more. O_NOFOLLOW: a link planted under the name is refused
  // rather than followed; O_NONBLOCK: nor does a FIFO there hold the run in open().
  const int fd =
      open(kLockFileName, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return OpenFailure(errno);
  const ErrorCode error = Lock(fd);
  if (error == kNoError && NameLeadsTo(fd)) {
    locked = fd;
    return kNoError;
  }
  close(fd);
  return error;
}

}  // namespace

ErrorCode FolderGuard::Claim() {
  if (held_ != kNone) return kNoError;
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    int locked = -1;
    const ErrorCode error = OpenAndLock(locked);
    if (error != kNoError) return error;
    if (locked < 0) continue;
    held_ = locked;
    return kNoError;
  }
  return kSharingViolation;
}

// The lock file is removed only when no process holds the run's lock any more: a second open
// file description of it can be locked only then. Otherwise what the builder left running keeps
// the folder, and the run after it has ended takes the file over.
void FolderGuard::Release() {
  if (held_ == kNone) return;
  const int held = Descriptor(held_);
  held_ = kNone;
  struct stat heldStatus {};
  const bool known = fstat(held, &heldStatus) == 0;
  // Closed first: a run short of descriptors still has one for the probe. Whatever takes the
  // lock in between keeps the file, since the probe then cannot lock it.
  close(held);
  const int probe = open(kLockFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (probe < 0) return;
  struct stat probed {};
  if (known && flock(probe, LOCK_EX | LOCK_NB) == 0 && NameLeadsTo(probe) &&
      fstat(probe, &probed) == 0 && IdentityOf(probed) == IdentityOf(heldStatus)) {
    // Removed while locked: a run that opened the file meanwhile finds it gone once it gets the
    // lock, and opens the name afresh.
    unlink(kLockFileName);
  }
  close(probe);
}

}  // namespace parprep::platform
