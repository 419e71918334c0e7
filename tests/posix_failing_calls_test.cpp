// The POSIX layer's file operations when the system call itself fails in a way that no file on
// disk provokes: a close that reports an I/O error or an interruption, a write that moves nothing.
// A seccomp filter in a child process makes the call return what the test chooses, without
// running it.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <optional>

#include "platform/files.h"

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

// A read that fails as a damaged disk fails it.
TEST(PosixFileOperations, AReadThatFailsReportsWhy) {
  EXPECT_EQ(CodeWhenCallReturns(SYS_read, EIO, ReadFromIt), ErrorCode{1117});
}

TEST(PosixFileOperations, ACloseThatFailsReportsWhy) {
  EXPECT_EQ(CodeWhenCallReturns(SYS_close, EIO, CloseIt), ErrorCode{1117});
}

// Linux has released the descriptor even so: there is nothing to retry and nothing lost.
TEST(PosixFileOperations, AnInterruptedCloseIsNoFailure) {
  EXPECT_EQ(CodeWhenCallReturns(SYS_close, EINTR, CloseIt), kNoError);
}

TEST(PosixFileOperations, AWriteThatMovesNothingIsDiskFull) {
  EXPECT_EQ(CodeWhenCallReturns(SYS_write, 0, WriteToIt), ErrorCode{101});
}

TEST(PosixFileOperations, AWriteThatFailsReportsWhy) {
  EXPECT_EQ(CodeWhenCallReturns(SYS_write, ENOSPC, WriteToIt), ErrorCode{101});
  EXPECT_EQ(CodeWhenCallReturns(SYS_write, EIO, WriteToIt), ErrorCode{1117});
}

}  // namespace
}  // namespace parprep
