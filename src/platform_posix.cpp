// The platform services on POSIX systems.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "command_line.h"
#include "file_identity_posix.h"
#include "folder_guard.h"
#include "platform.h"

// POSIX has the program declare environ; glibc declares it too, but only under _GNU_SOURCE.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace parprep::platform {
namespace {

// Windows error codes that the POSIX errors translate to.
constexpr ErrorCode kErrorFileNotFound = 2;
constexpr ErrorCode kErrorPathNotFound = 3;
constexpr ErrorCode kErrorTooManyOpenFiles = 4;
constexpr ErrorCode kErrorInvalidHandle = 6;
constexpr ErrorCode kErrorNotEnoughMemory = 8;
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

bool IsStandardOutputOrError(FileIdentity identity) {
  for (const int stream : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat status {};
    if (fstat(stream, &status) == 0 && IdentityOf(status) == identity) return true;
  }
  return false;
}

// The kernel's pseudo file systems show its state as files, some of them endless or changing as
// they are read, even those that call themselves regular files: none of them is a text.
#ifdef __linux__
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
    case 0x62656570:  // configfs
    case 0x65735543:  // fusectl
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
    bool created = false;
    const OpenResult opened = OpenWorkFile(name, created);
    if (opened.error != kNoError) return opened;
    const int fd = Descriptor(opened.file);
    const ErrorCode error = MakeReadyForWriting(fd, created);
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
  // A name removed between the two opens of OpenWorkFile by whatever else works in the folder
  // (another run is kept out by the folder's guard) is tried again; more than this is refused.
  static constexpr int kOpenAttempts = 3;

  struct Reader {
    int fd;
    FileIdentity identity;
    mode_t mode;
  };

  ErrorCode CheckInput(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0) return LastError();
    if (!S_ISREG(status.st_mode) || IsOnPseudoFileSystem(fd)) return kErrorAccessDenied;
    // Our own output going into the input would read back what the run writes.
    if (IsStandardOutputOrError(IdentityOf(status))) return kErrorSharingViolation;
    readers_.push_back({fd, IdentityOf(status), status.st_mode});
    return kNoError;
  }

  // Opens the work file without emptying it: nothing is emptied before it is known to be ours to
  // empty. A new file is made owner-only, so that nobody else opens it before its permissions are
  // set. O_NOFOLLOW: a link, dangling or not, is refused rather than followed to a file
  // elsewhere. O_NONBLOCK: a FIFO without a reader must not hold the run in open() for good.
  static OpenResult OpenWorkFile(const std::string& name, bool& created) {
    constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
      int fd = open(name.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
      created = fd >= 0;
      if (fd < 0 && errno == EEXIST) fd = open(name.c_str(), kFlags);
      if (fd < 0 && errno == ENOENT) continue;
      if (fd < 0) return {0, OpenFailure(errno)};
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
    return {0, kErrorFileNotFound};
  }

  static ErrorCode OpenFailure(int error) {
    switch (error) {
      case ELOOP:  // the name is a link
      case ENXIO:  // a FIFO, socket or device with nobody on the other side
        return kErrorAccessDenied;
      case EWOULDBLOCK:  // a lease that another program holds on a file left there
        return kErrorSharingViolation;
      default:
        return TranslateSystemError(error);
    }
  }

  // Checks the opened work file, gives it its permissions and empties it.
  ErrorCode MakeReadyForWriting(int fd, bool created) const {
    struct stat status {};
    if (fstat(fd, &status) != 0) return LastError();
    const FileIdentity identity = IdentityOf(status);
    if (IsOpenForReading(identity) || IsStandardOutputOrError(identity)) {
      return kErrorSharingViolation;
    }
    // Another account's file would take the text where that account can read it, whatever its
    // permissions say now; another name would take it into a file that is not only the work file.
    if (status.st_uid != geteuid() || status.st_nlink > 1) return kErrorAccessDenied;
    // A new file gets what the input allows, as a copy made by cp would; a file that was there is
    // narrowed to that, never widened.
    const mode_t allowed = PermissionsForNewFiles() & ~CurrentUmask();
    const mode_t permissions = status.st_mode & 07777;
    const mode_t wanted = created ? allowed : permissions & allowed;
    if (wanted != permissions && fchmod(fd, wanted) != 0) return LastError();
    if (ftruncate(fd, 0) != 0) return LastError();
    return kNoError;
  }

  // What the text may be read by is what the input may be read by: a file written from the files
  // open for reading gets no permission that one of them lacks.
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

// The requests to end the run: the first of them, and the builder's process id while it may still
// be told. Written by the signal handler.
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

// The folder's guard goes to the builder, and nothing else that is open here: it is the one
// descriptor left open across the start, and only while the builder is being started.
class GuardHandedOn {
 public:
  explicit GuardHandedOn(const FolderGuard& guard) : fd_(static_cast<int>(guard.Held())) {
    if (fd_ >= 0) fcntl(fd_, F_SETFD, 0);
  }
  GuardHandedOn(const GuardHandedOn&) = delete;
  GuardHandedOn& operator=(const GuardHandedOn&) = delete;
  ~GuardHandedOn() {
    if (fd_ >= 0) fcntl(fd_, F_SETFD, FD_CLOEXEC);
  }

 private:
  int fd_;
};

// Starts the builder with the requests to end the run held back until its process id is known,
// so that none comes in between and misses it; one that came before is acted on by not starting
// it at all.
ProgramOutcome StartBuilder(const std::string& program, std::vector<char*>& argv,
                            const FolderGuard& guard, pid_t& child) {
  const sigset_t interruptions = InterruptionSet();
  sigset_t callersMask;
  sigprocmask(SIG_BLOCK, &interruptions, &callersMask);
  ProgramOutcome outcome = ProgramOutcome::kInterruptedBeforeStart;
  if (interruption == 0) {
    const SpawnAttributes attributes(callersMask);
    const GuardHandedOn handedOn(guard);
    const bool started =
        posix_spawnp(&child, program.c_str(), nullptr, attributes.get(), argv.data(), environ) == 0;
    if (started) builderToTell = child;
    outcome = started ? ProgramOutcome::kEnded : ProgramOutcome::kNotStarted;
  }
  sigprocmask(SIG_SETMASK, &callersMask, nullptr);
  return outcome;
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
  return stat(name.c_str(), &status) == 0 && S_ISREG(status.st_mode) && !IsOnPseudoFileSystem(name);
}

bool EntryExists(const std::string& name) {
  struct stat status {};
  return lstat(name.c_str(), &status) == 0;
}

bool RemoveFile(const std::string& name) { return unlink(name.c_str()) == 0; }

namespace {

// Set when a message line was lost for another reason than a reader that has gone away.
bool messageLineLost = false;

// Writes all of the bytes, waiting for room in an output that another program set non-blocking as
// a blocking one would; false, with errno, when they cannot be written.
bool WriteAll(int fd, const char* data, std::size_t left) {
  while (left > 0) {
    const ssize_t put = write(fd, data, left);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd writable{fd, POLLOUT, 0};
      if (poll(&writable, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    if (put == 0) errno = ENOSPC;
    if (put <= 0) return false;
    data += put;
    left -= static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

// A failing standard output must not stop the run: the line is dropped, and the run says so at
// its end, unless nobody reads the output any more (the reader of a pipe has gone, as `| head`
// does), which is no fault of the run.
void WriteMessageLine(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  if (!WriteAll(STDOUT_FILENO, line.data(), line.size()) && errno != EPIPE) {
    messageLineLost = true;
  }
}

bool EveryMessageLineWritten() { return !messageLineLost; }

void WriteErrorLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  WriteAll(STDERR_FILENO, line.data(), line.size());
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

// While the run works, a request to end it does not end it at once: it stops at the next piece of
// the conversion, or waits for the builder as system(3) does, and ends by the request afterwards
// (EndIfInterrupted). A signal that the caller had ignored stays ignored, by us and by the
// builder; the others are caught, and so come back to their defaults in the builder.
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

bool InterruptionRequested() { return interruption != 0; }

ProgramOutcome RunProgramToEnd(const std::string& program, const std::string& argumentLine,
                               const FolderGuard& guard) {
  std::vector<std::string> arguments = SplitArguments(argumentLine);
  arguments.insert(arguments.begin(), program);
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t child = 0;
  const ProgramOutcome outcome = StartBuilder(program, argv, guard, child);
  if (outcome == ProgramOutcome::kEnded) AwaitBuilder(child);
  return outcome;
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
