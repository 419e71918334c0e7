// The platform services on POSIX systems.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

// What another process may have done to the name between two looks at it.
enum class Claim : std::uint8_t { kOurs, kGoneMeanwhile };

// Takes the lock that keeps other runs out of the work file, and checks that the name still
// leads to the file locked: a run that was just ending may have removed that file after it was
// opened here, and then the name is free for a new one.
ErrorCode ClaimOpenedFile(int fd, const std::string& name, Claim& claim) {
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? kErrorSharingViolation : LastError();
  }
  struct stat opened {};
  struct stat named {};
  if (fstat(fd, &opened) != 0) return LastError();
  const bool stillNamed = lstat(name.c_str(), &named) == 0 && opened.st_nlink > 0 &&
                          IdentityOf(named) == IdentityOf(opened);
  claim = stillNamed ? Claim::kOurs : Claim::kGoneMeanwhile;
  return kNoError;
}

// The umask, which can only be read by setting it; nothing else runs meanwhile.
mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// Windows opens the input so that nobody may write it meanwhile, and a file held open by another
// program cannot be created anew; POSIX has neither rule, so the same outcomes are made here: a
// work file that is the input or this run's own output under another name is refused, and
// another parprep run in the same folder is kept out by a lock on the work file itself, not on
// the folder, which anyone who may read the folder could lock to block every run in it.
class PosixFiles final : public FileSystem {
 public:
  OpenResult OpenForReading(const std::string& name) override {
    // O_NONBLOCK: a FIFO put there after the existence test must not hold the run in open() or
    // read() for good. A plain file reads the same with it.
    const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // ENXIO: a socket.
    if (fd < 0) return {0, errno == ENXIO ? kErrorAccessDenied : LastError()};
    const ErrorCode error = CheckInput(fd);
    if (error != kNoError) {
      close(fd);
      return {0, error};
    }
    return {fd, kNoError};
  }

  OpenResult CreateForWriting(const std::string& name) override {
    // A process keeps the guard of one work file: a new one ends that of the one before, which
    // would otherwise refuse this very process the same name again.
    ReleaseLock();
    // A file removed under the lock by a run that was ending is opened afresh: the name then
    // leads to a new file, or to one that another run has locked since.
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
      const OpenResult opened = OpenWorkFile(name);
      if (opened.error != kNoError) return opened;
      const int fd = Descriptor(opened.file);
      Claim claim = Claim::kOurs;
      ErrorCode error = ClaimOpenedFile(fd, name, claim);
      if (error == kNoError && claim == Claim::kGoneMeanwhile) {
        close(fd);
        continue;
      }
      if (error == kNoError) error = MakeReadyForWriting(fd);
      if (error == kNoError) error = KeepLockPastClose(fd);
      if (error != kNoError) {
        close(fd);
        return {0, error};
      }
      return {fd, kNoError};
    }
    return {0, kErrorSharingViolation};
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
  // Two removals by ending runs between this run's open and lock, one after the other, are
  // already far-fetched; more than this is taken for a folder that some run keeps busy.
  static constexpr int kClaimAttempts = 3;

  struct Reader {
    int fd;
    FileIdentity identity;
    mode_t mode;
  };

  ErrorCode CheckInput(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0) return LastError();
    if (!S_ISREG(status.st_mode)) return kErrorAccessDenied;
    // Our own output going into the input would read back what the run writes.
    if (IsStandardOutputOrError(IdentityOf(status))) return kErrorSharingViolation;
    readers_.push_back({fd, IdentityOf(status), status.st_mode});
    return kNoError;
  }

  OpenResult OpenWorkFile(const std::string& name) const {
    // No O_TRUNC: nothing is emptied before it is known to be ours to empty. O_NOFOLLOW: a link,
    // dangling or not, is refused rather than followed to a file elsewhere. O_NONBLOCK: a FIFO
    // without a reader must not hold the run in open() for good.
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        PermissionsForNewFiles());
    // ELOOP: the name is a link; ENXIO: a FIFO, socket or device with nobody on the other side.
    if (fd < 0) return {0, errno == ELOOP || errno == ENXIO ? kErrorAccessDenied : LastError()};
    struct stat status {};
    ErrorCode error = kNoError;
    if (fstat(fd, &status) != 0) {
      error = LastError();
    } else if (!S_ISREG(status.st_mode)) {
      error = kErrorAccessDenied;
    }
    if (error != kNoError) {
      close(fd);
      return {0, error};
    }
    return {fd, kNoError};
  }

  // Checks the locked work file and empties it.
  ErrorCode MakeReadyForWriting(int fd) const {
    struct stat status {};
    if (fstat(fd, &status) != 0) return LastError();
    const FileIdentity identity = IdentityOf(status);
    if (IsOpenForReading(identity) || IsStandardOutputOrError(identity)) {
      return kErrorSharingViolation;
    }
    // Another name would take the text into a file that is not only the work file.
    if (status.st_nlink > 1) return kErrorAccessDenied;
    const mode_t permissions = status.st_mode & 07777;
    const mode_t narrowed = permissions & PermissionsForNewFiles() & ~CurrentUmask();
    if (narrowed != permissions && fchmod(fd, narrowed) != 0) return LastError();
    if (ftruncate(fd, 0) != 0) return LastError();
    return kNoError;
  }

  // The lock belongs to the open file, so a second descriptor of it keeps the lock when the
  // conversion closes the first. This one is left open across exec on purpose: the builder is
  // the only program started, and it inherits the lock, which then lasts as long as the builder
  // runs, even when this process is killed. It is the only descriptor of ours that it inherits.
  void ReleaseLock() {
    if (lockKeeper_ >= 0) close(lockKeeper_);
    lockKeeper_ = -1;
  }

  ErrorCode KeepLockPastClose(int fd) {
    const int kept = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
    if (kept < 0) return LastError();
    lockKeeper_ = kept;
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
  int lockKeeper_ = -1;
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

// The requests to end the run that come while the builder works: the first of them, and the
// builder's process id while it may still be told. Written by the signal handler.
volatile std::sig_atomic_t interruption = 0;
volatile std::sig_atomic_t builderToTell = 0;

// Interrupt and quit reach the builder from the terminal as they reach us, since it is in our
// process group; terminate and hang-up are sent to us alone, and are passed on.
extern "C" void NoteInterruption(int signal) {
  const int savedErrno = errno;
  if (interruption == 0) interruption = signal;
  if ((signal == SIGTERM || signal == SIGHUP) && builderToTell != 0) kill(builderToTell, signal);
  errno = savedErrno;
}

constexpr std::array<int, 4> kInterruptions = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// While the builder works, the run is not ended by a request to end it: it waits for the builder
// as system(3) does, and ends by the request afterwards (EndIfInterrupted). A signal that the
// caller had ignored stays ignored, by us and by the builder; the others are caught, and so come
// back to their defaults in the builder.
void DeferInterruptions() {
  struct sigaction note {};
  note.sa_handler = NoteInterruption;
  note.sa_flags = SA_RESTART;
  sigfillset(&note.sa_mask);
  for (const int signal : kInterruptions) {
    struct sigaction previous {};
    if (sigaction(signal, &note, &previous) == 0 && previous.sa_handler == SIG_IGN) {
      sigaction(signal, &previous, nullptr);
    }
  }
}

sigset_t InterruptionSet() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : kInterruptions) sigaddset(&signals, signal);
  return signals;
}

// The builder starts with the signal dispositions and the signal mask that parprep itself was
// started with.
class SpawnAttributes {
 public:
  explicit SpawnAttributes(const sigset_t& mask) {
    posix_spawnattr_init(&attributes_);
    posix_spawnattr_setsigdefault(&attributes_, &SignalsSetAside());
    posix_spawnattr_setsigmask(&attributes_, &mask);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }

  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
};

// Starts the builder with the requests to end the run held back until its process id is known,
// so that none comes in between and misses it.
bool StartBuilder(const std::string& program, std::vector<char*>& argv, pid_t& child) {
  const sigset_t interruptions = InterruptionSet();
  sigset_t callersMask;
  sigprocmask(SIG_BLOCK, &interruptions, &callersMask);
  const SpawnAttributes attributes(callersMask);
  const bool started =
      posix_spawnp(&child, program.c_str(), nullptr, attributes.get(), argv.data(), environ) == 0;
  if (started) builderToTell = child;
  sigprocmask(SIG_SETMASK, &callersMask, nullptr);
  return started;
}

// Waits until the builder has ended. It is reaped only once nothing will be sent to it any more:
// until then its process id cannot pass to another process.
void AwaitBuilder(pid_t child) {
  siginfo_t ended{};
  while (waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  builderToTell = 0;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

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

void KeepStandardStreamsOpen() {
  for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(stream, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is the closed stream's own.
    const int standIn = open("/dev/null", stream == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (standIn >= 0 && standIn != stream) close(standIn);
  }
}

bool IsExistingFile(const std::string& name) {
  struct stat status {};
  return stat(name.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool IsRemovableEntry(const std::string& name) {
  struct stat status {};
  return lstat(name.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

bool RemoveFile(const std::string& name) { return unlink(name.c_str()) == 0; }

void WriteMessageLine(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  const char* data = line.data();
  std::size_t left = line.size();
  // A closed or failing standard output must not stop the run, so errors end the line quietly.
  // An output that another program set non-blocking is waited for, as a blocking one would be.
  while (left > 0) {
    const ssize_t put = write(STDOUT_FILENO, data, left);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd writable{STDOUT_FILENO, POLLOUT, 0};
      if (poll(&writable, 1, -1) < 0 && errno != EINTR) return;
      continue;
    }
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

  DeferInterruptions();
  pid_t child = 0;
  if (!StartBuilder(program, argv, child)) return ProgramOutcome::kNotStarted;
  AwaitBuilder(child);
  return ProgramOutcome::kEnded;
}

void EndIfInterrupted() {
  const int signal = interruption;
  if (signal == 0) return;
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigaction(signal, &byDefault, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
}

FileSystem& SystemFiles() {
  static PosixFiles files;
  return files;
}

}  // namespace parprep::platform
