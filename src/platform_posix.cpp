// The platform services on POSIX systems.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "command_line.h"
#include "platform.h"

// POSIX has the program declare environ; glibc declares it too, but only under _GNU_SOURCE.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace parprep::platform {
namespace {

// Windows error codes that the POSIX errors translate to.
constexpr ErrorCode kErrorFileNotFound = 2;
constexpr ErrorCode kErrorPathNotFound = 3;
constexpr ErrorCode kErrorTooManyOpenFiles = 4;
constexpr ErrorCode kErrorAccessDenied = 5;
constexpr ErrorCode kErrorInvalidHandle = 6;
constexpr ErrorCode kErrorNotEnoughMemory = 8;
constexpr ErrorCode kErrorSharingViolation = 32;
constexpr ErrorCode kErrorNotSupported = 50;
constexpr ErrorCode kErrorFileExists = 80;
constexpr ErrorCode kErrorInvalidParameter = 87;
constexpr ErrorCode kDiskFull = 101;  // the code that the failure report reads as "Disk full"
constexpr ErrorCode kErrorBusy = 170;
constexpr ErrorCode kErrorFileTooLarge = 223;
constexpr ErrorCode kErrorIoDevice = 1117;
// Errors without a Windows counterpart keep their number behind the bit that Windows leaves to
// applications, so that no code that the report reads otherwise can come out.
constexpr ErrorCode kApplicationErrorBit = 0x20000000;

ErrorCode LastError() { return TranslateSystemError(errno); }

int Descriptor(FileHandle file) { return static_cast<int>(file); }

struct FileIdentity {
  dev_t device;
  ino_t inode;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const struct stat& status) { return {status.st_dev, status.st_ino}; }

bool IsStandardOutputOrError(FileIdentity identity) {
  for (const int stream : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat status {};
    if (fstat(stream, &status) == 0 && IdentityOf(status) == identity) return true;
  }
  return false;
}

std::string FolderOf(const std::string& name) {
  const std::size_t slash = name.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

// An exclusive lock on a folder, held until the process ends; the system drops it then, however
// the process ends, so a killed run never shuts out later ones. The descriptor is closed on exec:
// the builder must not inherit the lock and keep it past the run.
ErrorCode LockFolder(const std::string& folder, int& lockedFolder) {
  if (lockedFolder >= 0) return kNoError;
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return LastError();
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const ErrorCode error = errno == EWOULDBLOCK ? kErrorSharingViolation : LastError();
    close(fd);
    return error;
  }
  lockedFolder = fd;
  return kNoError;
}

// Windows opens the input so that nobody may write it meanwhile, and a file held open by another
// program cannot be created anew; POSIX has neither rule, so the same outcomes are made here: a
// work file that is the input or this run's own output under another name is refused, and
// another parprep run in the same folder is kept out by a lock on the folder.
class PosixFiles final : public FileSystem {
 public:
  OpenResult OpenForReading(const std::string& name) override {
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {0, LastError()};
    struct stat status {};
    if (fstat(fd, &status) == 0) readers_.push_back({fd, IdentityOf(status), status.st_mode});
    return {fd, kNoError};
  }

  OpenResult CreateForWriting(const std::string& name) override {
    if (const ErrorCode error = LockFolder(FolderOf(name), lockedFolder_); error != kNoError) {
      return {0, error};
    }
    // No O_TRUNC: nothing is emptied before it is known to be ours to empty. O_NOFOLLOW: a link,
    // dangling or not, is refused rather than followed to a file elsewhere. O_NONBLOCK: a FIFO
    // without a reader must not hold the run in open() for good.
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        PermissionsForNewFiles());
    // ELOOP: the name is a link; ENXIO: a FIFO, socket or device with nobody on the other side.
    if (fd < 0) return {0, errno == ELOOP || errno == ENXIO ? kErrorAccessDenied : LastError()};
    const ErrorCode error = MakeReadyForWriting(fd);
    if (error != kNoError) {
      close(fd);
      return {0, error};
    }
    return {fd, kNoError};
  }

  TransferResult Read(FileHandle file, std::byte* buffer, std::size_t size) override {
    while (true) {
      const ssize_t got = read(Descriptor(file), buffer, size);
      if (got >= 0) return {static_cast<std::size_t>(got), kNoError};
      if (errno != EINTR) return {0, LastError()};
    }
  }

  ErrorCode Write(FileHandle file, const std::byte* data, std::size_t size) override {
    while (size > 0) {
      const ssize_t put = write(Descriptor(file), data, size);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return LastError();
      if (put == 0) return kDiskFull;
      data += put;
      size -= static_cast<std::size_t>(put);
    }
    return kNoError;
  }

  ErrorCode Close(FileHandle file) override {
    std::erase_if(readers_, [file](const Reader& r) { return r.fd == Descriptor(file); });
    // Linux releases the descriptor even when close is interrupted.
    if (close(Descriptor(file)) != 0 && errno != EINTR) return LastError();
    return kNoError;
  }

 private:
  struct Reader {
    int fd;
    FileIdentity identity;
    mode_t mode;
  };

  // Checks the freshly opened work file and empties it.
  ErrorCode MakeReadyForWriting(int fd) const {
    struct stat status {};
    if (fstat(fd, &status) != 0) return LastError();
    if (!S_ISREG(status.st_mode)) return kErrorAccessDenied;
    const FileIdentity identity = IdentityOf(status);
    if (IsOpenForReading(identity) || IsStandardOutputOrError(identity)) {
      return kErrorSharingViolation;
    }
    const mode_t permissions = status.st_mode & 07777;
    const mode_t narrowed = permissions & PermissionsForNewFiles();
    if (narrowed != permissions && fchmod(fd, narrowed) != 0) return LastError();
    if (ftruncate(fd, 0) != 0) return LastError();
    return kNoError;
  }

  // What the text may be read by is what the input may be read by: a file written from the files
  // open for reading gets no permission that one of them lacks, as a copy made by cp would.
  mode_t PermissionsForNewFiles() const {
    mode_t permissions = 0666;
    for (const Reader& reader : readers_) permissions &= reader.mode;
    return permissions;
  }

  bool IsOpenForReading(FileIdentity identity) const {
    return std::any_of(readers_.begin(), readers_.end(),
                       [identity](const Reader& r) { return r.identity == identity; });
  }

  std::vector<Reader> readers_;
  int lockedFolder_ = -1;
};

// The signals that this process stopped from ending it and that the builder gets back.
sigset_t& SignalsSetAside() {
  static sigset_t signals = [] {
    sigset_t empty;
    sigemptyset(&empty);
    return empty;
  }();
  return signals;
}

// The builder starts with the signal dispositions that parprep itself was started with.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    posix_spawnattr_setsigdefault(&attributes_, &SignalsSetAside());
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }

  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
};

}  // namespace

ErrorCode TranslateSystemError(int systemError) {
  switch (systemError) {
    case 0:
      return kNoError;
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kErrorPathNotFound;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return kErrorAccessDenied;
    case ENOSPC:
    case EDQUOT:
      return kDiskFull;
    case EBADF:
      return kErrorInvalidHandle;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case ETXTBSY:
      return kErrorSharingViolation;
    case EOPNOTSUPP:
      return kErrorNotSupported;
    case EEXIST:
      return kErrorFileExists;
    case EINVAL:
      return kErrorInvalidParameter;
    case EBUSY:
      return kErrorBusy;
    case EFBIG:
      return kErrorFileTooLarge;
    case EIO:
      return kErrorIoDevice;
    default:
      return kApplicationErrorBit | static_cast<ErrorCode>(systemError);
  }
}

std::string ArgumentText(const StartupArguments& startup) {
  // POSIX keeps no raw command line: each argument stands behind one space, as received.
  std::string text;
  for (int i = 1; i < startup.count; ++i) {
    text += ' ';
    text += startup.values[i];
  }
  return text;
}

std::string ProgramFileName(const StartupArguments& startup) {
  if (startup.count < 1 || startup.values[0] == nullptr || *startup.values[0] == '\0') {
    return "parprep";
  }
  const std::string path = startup.values[0];
  return path.substr(path.find_last_of('/') + 1);
}

bool IsExistingFile(const std::string& name) {
  struct stat status {};
  return stat(name.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

bool RemoveFile(const std::string& name) { return unlink(name.c_str()) == 0; }

void WriteMessageLine(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  const char* data = line.data();
  std::size_t left = line.size();
  // A closed or failing standard output must not stop the run, so errors end the line quietly.
  while (left > 0) {
    const ssize_t put = write(STDOUT_FILENO, data, left);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    data += put;
    left -= static_cast<std::size_t>(put);
  }
}

void ReportWriteFailuresAsErrors() {
  for (const int signal : {SIGPIPE, SIGXFSZ}) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    // A signal that the caller had ignored already stays ignored for the builder too (nohup).
    if (sigaction(signal, &ignore, &previous) == 0 && previous.sa_handler == SIG_DFL) {
      sigaddset(&SignalsSetAside(), signal);
    }
  }
}

ProgramOutcome RunProgramToEnd(const std::string& program, const std::string& argumentLine) {
  std::vector<std::string> arguments = SplitArguments(argumentLine);
  arguments.insert(arguments.begin(), program);
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t child = 0;
  const SpawnAttributes attributes;
  if (posix_spawnp(&child, program.c_str(), nullptr, attributes.get(), argv.data(), environ) != 0) {
    return ProgramOutcome::kNotStarted;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return ProgramOutcome::kEnded;
}

// Nothing stops an interruption from ending this process at once, so a run that gets here was
// not interrupted.
void EndIfInterrupted() {}

FileSystem& SystemFiles() {
  static PosixFiles files;
  return files;
}

}  // namespace parprep::platform
