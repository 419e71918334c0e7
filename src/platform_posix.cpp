// The platform services on POSIX systems.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Windows opens the input so that nobody may write it meanwhile; POSIX has no such share mode, so
// a work file that is the input under another name (a link) is refused here in the same way.
class PosixFiles final : public FileSystem {
 public:
  OpenResult OpenForReading(const std::string& name) override {
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {0, LastError()};
    struct stat status {};
    if (fstat(fd, &status) == 0) readers_.push_back({fd, IdentityOf(status)});
    return {fd, kNoError};
  }

  OpenResult CreateForWriting(const std::string& name) override {
    // No O_TRUNC: the file is emptied only once it is known not to be open for reading.
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return {0, LastError()};
    struct stat status {};
    ErrorCode error = fstat(fd, &status) == 0 ? kNoError : LastError();
    if (error == kNoError && IsOpenForReading(IdentityOf(status))) error = kErrorSharingViolation;
    if (error == kNoError && S_ISREG(status.st_mode) && ftruncate(fd, 0) != 0) error = LastError();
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
  };

  bool IsOpenForReading(FileIdentity identity) const {
    return std::any_of(readers_.begin(), readers_.end(),
                       [identity](const Reader& r) { return r.identity == identity; });
  }

  std::vector<Reader> readers_;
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

ProgramOutcome RunProgramToEnd(const std::string& program, const std::string& argumentLine) {
  std::vector<std::string> arguments = SplitArguments(argumentLine);
  arguments.insert(arguments.begin(), program);
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t child = 0;
  if (posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return ProgramOutcome::kNotStarted;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return ProgramOutcome::kEnded;
}

FileSystem& SystemFiles() {
  static PosixFiles files;
  return files;
}

}  // namespace parprep::platform
