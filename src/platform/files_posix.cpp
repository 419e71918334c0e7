// The file operations on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <optional>
#include <string>

#include "platform/attempts.h"
#include "platform/file_identity_posix.h"
#include "platform/file_modes_posix.h"
#include "platform/files.h"
#include "platform/folder_guard.h"
#include "platform/system_errors.h"
#include "platform/system_errors_posix.h"

namespace parprep::platform {
namespace {

int Descriptor(FileHandle file) { return static_cast<int>(file); }

// The kernel's pseudo file systems show its state as files, some of them endless or changing as
// they are read, even those that call themselves regular files: none of them is a text.
#ifdef __linux__
// Those whose numbers the kernel's headers do not give.
constexpr unsigned long kMqueueMagic = 0x19800202;
constexpr unsigned long kRpcPipefsMagic = 0x67596969;
constexpr unsigned long kNfsdMagic = 0x6e667364;
constexpr unsigned long kConfigfsMagic = 0x62656570;
constexpr unsigned long kFusectlMagic = 0x65735543;
constexpr unsigned long kPidfsMagic = 0x50494446;

bool IsPseudoFileSystem(const struct statfs& system) {
  switch (static_cast<unsigned long>(system.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case SELINUX_MAGIC:
    case SMACK_MAGIC:
    case BINFMTFS_MAGIC:
    case kConfigfsMagic:
    case kFusectlMagic:
    // The files of message queues, namespaces and processes, and of the kernel's file servers.
    case kMqueueMagic:
    case NSFS_MAGIC:
    case kPidfsMagic:
    case kRpcPipefsMagic:
    case kNfsdMagic:
    // What stands behind a descriptor of a pipe, a socket or the kernel's other anonymous
    // objects, as /proc/PID/fd shows it.
    case PIPEFS_MAGIC:
    case SOCKFS_MAGIC:
    case ANON_INODE_FS_MAGIC:
    case DMA_BUF_MAGIC:
    case SECRETMEM_MAGIC:
    // Interfaces to the kernel and its drivers.
    case AAFS_MAGIC:
    case RDTGROUP_SUPER_MAGIC:
    case BINDERFS_SUPER_MAGIC:
    case USBDEVICE_SUPER_MAGIC:
    case XENFS_SUPER_MAGIC:
    case OPENPROM_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

bool IsOnPseudoFileSystem(int fd) {
  struct statfs system {};
  return fstatfs(fd, &system) == 0 && IsPseudoFileSystem(system);
}

bool IsOnPseudoFileSystem(const std::string& name) {
  struct statfs system {};
  return statfs(name.c_str(), &system) == 0 && IsPseudoFileSystem(system);
}
#else
bool IsOnPseudoFileSystem(int) { return false; }
bool IsOnPseudoFileSystem(const std::string&) { return false; }
#endif

// The umask, which can only be read by setting it; nothing else runs meanwhile.
mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// Windows opens the input so that nobody may write it meanwhile; POSIX has no such rule, so the
// same outcome is made here: a work file that is the input or this run's own output under another
// name is refused.
class PosixFiles final : public FileSystem {
 public:
  bool IsExistingFile(const std::string& name) override {
    struct stat status {};
    return stat(name.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           !IsOnPseudoFileSystem(name);
  }

  ErrorCode ClaimFolder(FolderGuard& guard) override { return guard.Claim(); }
  void ReleaseFolder(FolderGuard& guard) override { guard.Release(); }

  OpenResult OpenForReading(const std::string& name) override {
    // O_NONBLOCK: a FIFO put there after the existence test must not hold the run in open() or
    // read() for good. A plain file reads the same with it.
    const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {0, InputOpenFailure(errno)};
    const ErrorCode error = CheckInput(fd);
    if (error != kNoError) {
      close(fd);
      return {0, error};
    }
    return {fd, kNoError};
  }

  OpenResult CreateForWriting(const std::string& name, FileHandle input) override {
    bool created = false;
    const OpenResult opened = OpenWorkFile(name, created);
    if (opened.error != kNoError) return opened;
    const int fd = Descriptor(opened.file);
    const ErrorCode error = MakeReadyForWriting(fd, created, Descriptor(input));
    if (error != kNoError) {
      close(fd);
      return {0, error};
    }
    return opened;
  }

  TransferResult Read(FileHandle file, std::byte* buffer, std::size_t size) override {
    while (true) {
      const ssize_t got = read(Descriptor(file), buffer, size);
      if (got >= 0) return {static_cast<std::size_t>(got), kNoError};
      if (errno != EINTR) return {0, LastSystemError()};
    }
  }

  ErrorCode Write(FileHandle file, const std::byte* data, std::size_t size) override {
    while (size > 0) {
      const ssize_t put = write(Descriptor(file), data, size);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return LastSystemError();
      if (put == 0) return kDiskFull;
      data += put;
      size -= static_cast<std::size_t>(put);
    }
    return kNoError;
  }

  ErrorCode Close(FileHandle file) override {
    // Linux releases the descriptor even when close is interrupted.
    if (close(Descriptor(file)) != 0 && errno != EINTR) return LastSystemError();
    return kNoError;
  }

  bool EntryExists(const std::string& name) override {
    struct stat status {};
    return lstat(name.c_str(), &status) == 0;
  }

  // The current folder is the folder itself, not a path: the name leads to this run's work file or
  // to what the builder left in its place.
  Removal RemoveFile(const std::string& name) override {
    return unlink(name.c_str()) == 0 ? Removal::kRemoved : Removal::kNotRemoved;
  }

 private:
  // The input is opened through links: too many of them in a row is a path that leads nowhere.
  static ErrorCode InputOpenFailure(int error) {
    return error == ELOOP ? TranslateSystemError(error) : UnfollowedOpenFailure(error);
  }

  static ErrorCode CheckInput(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0) return LastSystemError();
    if (!S_ISREG(status.st_mode) || IsOnPseudoFileSystem(fd)) return kAccessDenied;
    // Our own output going into the input would read back what the run writes.
    if (IsStandardOutputOrError(IdentityOf(status))) return kSharingViolation;
    return kNoError;
  }

  // Opens the work file without emptying it: nothing is emptied before it is known to be ours to
  // empty. A new file is made owner-only, so that nobody else opens it before its permissions are
  // set. O_NOFOLLOW: a link, dangling or not, is refused rather than followed to a file
  // elsewhere. O_NONBLOCK: a FIFO without a reader must not hold the run in open() for good.
  static OpenResult OpenWorkFile(const std::string& name, bool& created) {
    constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // A name removed between the two opens by whatever else works in the folder (another run is
    // kept out by the folder's guard) is tried again, and so is one freed of a left-over.
    return InThreeAttempts(OpenResult{0, kFileNotFound}, [&]() -> std::optional<OpenResult> {
      int fd = open(name.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
      created = fd >= 0;
      if (fd < 0 && errno == EEXIST) fd = open(name.c_str(), kFlags);
      if (fd < 0 && errno == ENOENT) return std::nullopt;
      if (fd < 0 && errno == EACCES && RemoveOwnLeftOver(name)) return std::nullopt;
      if (fd < 0) return OpenResult{0, UnfollowedOpenFailure(errno)};
      struct stat status {};
      ErrorCode error = kNoError;
      if (fstat(fd, &status) != 0) {
        error = LastSystemError();
      } else if (!S_ISREG(status.st_mode)) {
        error = kAccessDenied;
      }
      if (error != kNoError) {
        close(fd);
        return OpenResult{0, error};
      }
      return OpenResult{fd, kNoError};
    });
  }

  // A work file of this account's own that it may not write: left by a run of an older version,
  // which gave the work file the input's read-only permissions, or made read-only by the builder.
  // It is nobody else's, and the folder's guard keeps our other runs out, so it is removed and
  // made anew. Anything else under the name is kept, and the open's EACCES reported for it; so is
  // a file that has other names, whose text would stay under them.
  static bool RemoveOwnLeftOver(const std::string& name) {
    struct stat status {};
    const bool own = lstat(name.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
                     status.st_uid == geteuid() && status.st_nlink == 1;
    if (own && unlink(name.c_str()) == 0) return true;
    errno = EACCES;
    return false;
  }

  // Checks the opened work file against the input open as `input`, gives it its permissions and
  // empties it.
  static ErrorCode MakeReadyForWriting(int fd, bool created, int input) {
    struct stat status {};
    struct stat inputStatus {};
    if (fstat(fd, &status) != 0 || fstat(input, &inputStatus) != 0) return LastSystemError();
    const FileIdentity identity = IdentityOf(status);
    if (identity == IdentityOf(inputStatus) || IsStandardOutputOrError(identity)) {
      return kSharingViolation;
    }
    // Another account's file would take the text where that account can read it, whatever its
    // permissions say now; another name would take it into a file that is not only the work file.
    if (status.st_uid != geteuid() || status.st_nlink > 1) return kAccessDenied;
    // A new file gets what the input allows, as a copy made by cp would; a file that was there is
    // narrowed to that, never widened: what the text may be read by is what the input may be read
    // by. Its owner always may read and write it, whatever the input and the umask say: a work
    // file that its own run cannot write again, or its builder cannot read, would stop every run
    // of this account in the folder.
    constexpr mode_t kOwnerReadWrite = S_IRUSR | S_IWUSR;
    const mode_t allowed = inputStatus.st_mode & 0666 & ~CurrentUmask();
    const mode_t permissions = status.st_mode & 07777;
    const mode_t wanted = (created ? allowed : permissions & allowed) | kOwnerReadWrite;
    // Where the file system keeps no modes, the mount's options decide them for every file.
    if (wanted != permissions && !SetModeWhereKept(fd, wanted)) return LastSystemError();
    if (ftruncate(fd, 0) != 0) return LastSystemError();
    return kNoError;
  }
};

}  // namespace

FileSystem& SystemFiles() {
  static PosixFiles files;
  return files;
}

}  // namespace parprep::platform
