// The platform file layer (src/platform/files.h), part 3 of 3: the POSIX layer on Linux, the
// system call itself made to fail in ways that no file on disk provokes: a read or close that
// reports an I/O error, a close that was interrupted, a write that moves nothing, a file system
// that keeps no modes. A seccomp filter in a child process makes the call return what the test
// chooses, without running it; only Linux offers that, hence a file of its own. What every
// system's layer does alike is in platform_files_test.cpp, POSIX behaviour on real files in
// platform_files_posix_test.cpp.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "error_codes.h"
#include "platform/files.h"
#include "temp_dir.h"

namespace parprep {
namespace {

// Makes every later call of the system call `number` on descriptor `fd` in this process return
// -error without running, or 0 when error is 0.
bool MakeCallReturn(long number, int fd, int error) {
  // The descriptor is the low half of the call's first 64-bit argument.
  const unsigned lowHalf = std::endian::native == std::endian::big ? 4 : 0;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + lowHalf),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(fd), 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Runs `operation` on a descriptor open on /dev/null, in a child process in which the system call
// `number` on that descriptor returns as MakeCallReturn has it; gives the operation's error code,
// or nothing when the child did not get that far or never came back.
std::optional<ErrorCode> CodeWhenCallReturns(long number, int error,
                                             const std::function<ErrorCode(int fd)>& operation) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    alarm(60);  // a retry that never ends must not hold up the suite
    const int fd = open("/dev/null", O_WRONLY);
    if (fd < 0 || !MakeCallReturn(number, fd, error)) _exit(1);
    const ErrorCode code = operation(fd);
    _exit(write(pipeEnds[1], &code, sizeof code) == sizeof code ? 0 : 1);
  }
  close(pipeEnds[1]);
  ErrorCode code = 0;
  const bool got = read(pipeEnds[0], &code, sizeof code) == sizeof code;
  close(pipeEnds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return code;
}

ErrorCode CloseIt(int fd) { return platform::SystemFiles().Close(fd); }

ErrorCode WriteToIt(int fd) {
  const std::byte bytes[8]{};
  return platform::SystemFiles().Write(fd, bytes, sizeof bytes);
}

ErrorCode ReadFromIt(int fd) {
  std::byte bytes[8]{};
  return platform::SystemFiles().Read(fd, bytes, sizeof bytes).error;
}

// A system call that fails, and the code that the operation running it gives.
struct FailingCallCase {
  const char* name;
  long call;  // the system call's number
  int error;  // its errno; 0 makes it return 0
  ErrorCode (*operation)(int fd);
  ErrorCode code;

  friend void PrintTo(const FailingCallCase& c, std::ostream* os) { *os << c.name; }
};

class FailingCalls : public ::testing::TestWithParam<FailingCallCase> {};

TEST_P(FailingCalls, GiveTheCodeOfTheirMeaning) {
  const FailingCallCase& c = GetParam();
  EXPECT_EQ(CodeWhenCallReturns(c.call, c.error, c.operation), c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailingCalls,
    ::testing::Values(
        // As a damaged disk fails it.
        FailingCallCase{"read_io_error", SYS_read, EIO, ReadFromIt, kIoDeviceError},
        FailingCallCase{"close_io_error", SYS_close, EIO, CloseIt, kIoDeviceError},
        // Linux has released the descriptor even so: there is nothing to retry and nothing lost.
        FailingCallCase{"close_interrupted", SYS_close, EINTR, CloseIt, kNoError},
        FailingCallCase{"write_that_moves_nothing", SYS_write, 0, WriteToIt, kDiskFull},
        FailingCallCase{"write_no_space", SYS_write, ENOSPC, WriteToIt, kDiskFull},
        FailingCallCase{"write_io_error", SYS_write, EIO, WriteToIt, kIoDeviceError}),
    [](const auto& info) { return std::string(info.param.name); });

// Creates the work file in `folder` in place of the descriptor open on /dev/null, which it closes
// first, so that the work file gets that descriptor's number and with it the failing call. The
// input's permissions, 0644 under the umask, differ from the new file's 0600, so that they are set.
ErrorCode CreateWorkFileIn(const std::string& folder, int fd) {
  umask(022);
  const std::string inputName = folder + "/input";
  const int made = open(inputName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (made < 0 || close(made) != 0) return kInvalidHandle;
  const platform::OpenResult input = platform::SystemFiles().OpenForReading(inputName);
  if (input.error != kNoError) return input.error;
  close(fd);
  const platform::OpenResult opened =
      platform::SystemFiles().CreateForWriting(folder + "/work", input.file);
  if (opened.error != kNoError) return opened.error;
  if (opened.file != fd) return kInvalidHandle;  // the call under test was never made on it
  return platform::SystemFiles().Close(opened.file);
}

// A file system that keeps no Unix modes answers the change of a file's mode with one of these;
// the work file is then used as the mount gives it. Any other failure is one.
struct ModeChangeCase {
  const char* name;
  int error;
  ErrorCode code;

  friend void PrintTo(const ModeChangeCase& c, std::ostream* os) { *os << c.name; }
};

class FailingModeChanges : public ::testing::TestWithParam<ModeChangeCase> {};

TEST_P(FailingModeChanges, StopTheRunOnlyWhereTheFileSystemCouldKeepAMode) {
  const testing::TempDir dir;
  const std::string folder = dir.path().string();
  EXPECT_EQ(CodeWhenCallReturns(SYS_fchmod, GetParam().error,
                                [&folder](int fd) { return CreateWorkFileIn(folder, fd); }),
            GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailingModeChanges,
                         ::testing::Values(
                             // The vfat driver, SMB and 9p mounts, on a file of the run's own.
                             ModeChangeCase{"not_permitted", EPERM, kNoError},
                             // FUSE file systems without the call, such as fusefat.
                             ModeChangeCase{"not_implemented", ENOSYS, kNoError},
                             ModeChangeCase{"not_supported", EOPNOTSUPP, kNoError},
                             ModeChangeCase{"io_error", EIO, kIoDeviceError},
                             ModeChangeCase{"read_only_file_system", EROFS, kAccessDenied}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace parprep
