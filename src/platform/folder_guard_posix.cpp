// The folder's guard on POSIX systems: an flock(2) lock on a file of parprep's own in the folder.
//
// The lock belongs to the open file description, so the builder, which inherits the descriptor,
// holds it too, and so does whatever the builder starts with the descriptor: the folder stays
// guarded for as long as any of them lives, even when parprep is killed. A record lock (fcntl)
// would end with parprep.
//
// Whoever may open the lock file may lock it, and so keep runs out: only the accounts that may
// write the folder anyway get to read it. They need to, since a left-over lock file that nobody
// holds any more is taken over by the next run of any of them, of whatever account it was made by.
#include "platform/folder_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <optional>

#include "platform/attempts.h"
#include "platform/file_identity_posix.h"
#include "platform/file_modes_posix.h"
#include "platform/system_errors.h"
#include "platform/system_errors_posix.h"

namespace parprep::platform {
namespace {

constexpr const char* kLockFileName = ".parprep.lock";

// O_NOFOLLOW: a link planted under the name is refused rather than followed (and its target
// made); O_NONBLOCK: nor does a FIFO there hold the run in open().
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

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
    default:
      return UnfollowedOpenFailure(error);
  }
}

bool IsOwnPlainFile(const char* name) {
  struct stat named {};
  return lstat(name, &named) == 0 && S_ISREG(named.st_mode) && named.st_uid == geteuid();
}

// Opens an existing lock file for reading and writing where the account may, else for reading:
// a local lock needs no more than reading, but NFS grants an exclusive one only on a file open
// for writing.
int OpenExistingLockFile() {
  const int fd = open(kLockFileName, O_RDWR | kOpenFlags);
  if (fd >= 0) return fd;
  switch (errno) {
    case EACCES:  // another account's, which it lets this one read
    case EPERM:
    case EROFS:
    case EISDIR:  // refused once opened, as anything but a plain file is
    case ETXTBSY:
      return open(kLockFileName, O_RDONLY | kOpenFlags);
    default:
      return fd;
  }
}

// Opens the lock file, making it when it is not there.
int OpenLockFile() {
  int fd = open(kLockFileName, O_RDWR | O_CREAT | O_EXCL | kOpenFlags, 0600);
  if (fd >= 0 || errno != EEXIST) return fd;
  fd = OpenExistingLockFile();
  if (fd >= 0 || errno != EACCES) return fd;
  // A lock file of this account's whose read permission a umask took, left by an earlier
  // version: reached through its write permission, and mended once locked.
  if (!IsOwnPlainFile(kLockFileName)) {
    errno = EACCES;
    return -1;
  }
  return open(kLockFileName, O_WRONLY | kOpenFlags);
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
  // Another name of the same file would make the changes to its permissions and owner below
  // changes to a file elsewhere, one that someone who may write the folder linked here.
  if (!S_ISREG(status.st_mode) || status.st_nlink > 1) return kAccessDenied;
  // The run's own output sent into the lock file: it must neither be locked as the guard nor
  // removed with it at the end, as a work file that is the output is refused.
  if (IsStandardOutputOrError(IdentityOf(status))) return kSharingViolation;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return TranslateNonBlockingError(errno);
  }
  return kNoError;
}

// An ACL can let accounts write the folder that its mode bits do not show, and its group bits are
// then the ACL's mask, not what the folder's group may do.
bool HasAccessControlList(const char* name) {
#ifdef __linux__
  return getxattr(name, "system.posix_acl_access", nullptr, 0) > 0;
#else
  (void)name;
  return false;
#endif
}

// Read permission for the classes of the lock file whose every member may write the folder: its
// group when that is the folder's group and the group may write the folder; everyone when
// everyone may. The owner may always read and write it, whatever the umask.
mode_t PermissionsFor(const struct stat& file, const struct stat& folder, bool folderHasAcl) {
  mode_t permissions = S_IRUSR | S_IWUSR;
  if (folderHasAcl) return permissions;
  const bool everyoneWrites = (folder.st_mode & 0222) == 0222;
  if (everyoneWrites || (file.st_gid == folder.st_gid && (folder.st_mode & S_IWGRP) != 0)) {
    permissions |= S_IRGRP;
  }
  if (everyoneWrites) permissions |= S_IROTH;
  return permissions;
}

// Only root may give a file away, and only a member of the folder's group may give it that group:
// whatever is refused stays as it was.
void GiveToTheFolder(int fd, const struct stat& file, const struct stat& folder) {
  if (file.st_uid == folder.st_uid && file.st_gid == folder.st_gid) return;
  if (fchown(fd, folder.st_uid, folder.st_gid) == 0 || file.st_gid == folder.st_gid) return;
  const int groupOnly = fchown(fd, static_cast<uid_t>(-1), folder.st_gid);
  (void)groupOnly;
}

// Makes a lock file of this account's, new or left over, one that the next run of every account
// that may write the folder can open to see whether anything still holds it. Where the account
// may, the file goes to the folder's owner and group, so that a run of root in someone's folder
// leaves nothing there that its owner cannot take over.
ErrorCode ShareWithTheFolderWriters(int fd) {
  struct stat file {};
  struct stat folder {};
  if (fstat(fd, &file) != 0 || stat(".", &folder) != 0) return LastSystemError();
  if (file.st_uid != geteuid()) return kNoError;  // another account's, its owner's to set
  GiveToTheFolder(fd, file, folder);
  if (fstat(fd, &file) != 0) return LastSystemError();
  const mode_t wanted = PermissionsFor(file, folder, HasAccessControlList("."));
  if ((file.st_mode & 07777) == wanted || SetModeWhereKept(fd, wanted)) return kNoError;
  return LastSystemError();
}

// Opens the lock file, making it when it is not there, and takes its lock. `locked` stays -1
// when the file was removed meanwhile.
ErrorCode OpenAndLock(int& locked) {
  const int fd = OpenLockFile();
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
  // A run that was just ending may remove the lock file between this run's open and its lock; a
  // folder where that keeps happening is one that some run keeps busy.
  return InThreeAttempts(kSharingViolation, [this]() -> std::optional<ErrorCode> {
    int locked = -1;
    const ErrorCode error = OpenAndLock(locked);
    if (error != kNoError) return error;
    if (locked < 0) return std::nullopt;
    held_ = locked;
    const ErrorCode shared = ShareWithTheFolderWriters(locked);
    if (shared != kNoError) Release();
    return shared;
  });
}

// The lock file is removed only when no process holds the run's lock any more: a second open
// file description of it can be locked only then. Otherwise what the builder left running keeps
// the folder, and the run after it has ended takes the file over. Where the account may not
// remove it (another account's file in a sticky folder), it stays for the next run to take over.
void FolderGuard::Release() {
  if (held_ == kNone) return;
  const int held = Descriptor(held_);
  held_ = kNone;
  struct stat heldStatus {};
  const bool known = fstat(held, &heldStatus) == 0;
  // Closed first: a run short of descriptors still has one for the probe. Whatever takes the
  // lock in between keeps the file, since the probe then cannot lock it.
  close(held);
  const int probe = OpenExistingLockFile();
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
