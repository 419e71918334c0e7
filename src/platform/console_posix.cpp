// The console on POSIX systems: the arguments as received, and the standard streams by their
// descriptors.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>

#include "platform/console.h"
#include "platform/interruptions.h"
#include "platform/interruptions_posix.h"
#include "platform/standard_streams.h"

namespace parprep::platform {
namespace {

// An interruption must end every wait for room on an output that nobody reads (a pipe left by a
// pager, a stuck log collector). A blocking write cannot be ended safely: the handlers restart
// it, and a signal that comes between a check of the request and the write would leave the run
// waiting for good. So nothing here waits inside a write: the bytes go through a non-blocking
// way of our own, and the only wait is a ppoll that lets the interruptions in, atomically, while
// they are held back everywhere else in it. The shared description itself stays as it is, since
// other programs (the builder, the shell) write through it too.
enum class Way {
  // A pipe, FIFO or terminal, opened anew through /proc and non-blocking.
  kOwnDescription,
  // A socket, where each send can be non-blocking by itself.
  kSocket,
  // A file or device that never waits for a reader; also the last resort, when no descriptor is
  // left for another way. Written as it is.
  kAsItIs,
  // A pipe or terminal that cannot be opened anew (another account's pipe, no /proc): written
  // through a copy of its descriptor that an interruption turns onto the null device.
  kDivertible,
};

// The copies of kDivertible streams, and the null device that they are turned onto, as the
// signal handler finds them.
volatile std::sig_atomic_t divertibleCopy = -1;
volatile std::sig_atomic_t nullDevice = -1;

bool OutOfDescriptors() { return errno == EMFILE || errno == ENFILE; }

// How one line reaches a standard stream. Its descriptors are opened for the line and closed
// after it, so that a run short of descriptors finds as many free for its files as it would
// without them.
class LineTarget {
 public:
  explicit LineTarget(int fd) : target_(fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0) return;
    if (S_ISSOCK(status.st_mode)) {
      way_ = Way::kSocket;
      return;
    }
    if (!S_ISFIFO(status.st_mode) && !(S_ISCHR(status.st_mode) && isatty(fd) == 1)) return;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int own = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (own >= 0) {
      way_ = Way::kOwnDescription;
      target_ = own;
      return;
    }
    if (OutOfDescriptors()) return;
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int copy = null < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      if (null >= 0) close(null);
      return;
    }
    way_ = Way::kDivertible;
    target_ = copy;
    nullDevice = null;
    divertibleCopy = copy;
  }
  LineTarget(const LineTarget&) = delete;
  LineTarget& operator=(const LineTarget&) = delete;
  // The write's errno outlives the line's descriptors.
  ~LineTarget() {
    const int savedErrno = errno;
    if (way_ == Way::kDivertible) {
      divertibleCopy = -1;
      close(static_cast<int>(nullDevice));
      nullDevice = -1;
    }
    if (way_ == Way::kOwnDescription || way_ == Way::kDivertible) close(target_);
    errno = savedErrno;
  }

  Way way() const { return way_; }
  int target() const { return target_; }

 private:
  Way way_ = Way::kAsItIs;
  int target_;
};

enum class Outcome { kWritten, kGivenUp, kFailed };

// Waits until the output has room (kWritten) or an interruption comes (kGivenUp); kFailed, with
// errno, when the wait itself fails.
Outcome WaitForRoom(int fd) {
  const sigset_t interruptions = InterruptionSignals();
  sigset_t callersMask;
  sigprocmask(SIG_BLOCK, &interruptions, &callersMask);
  Outcome outcome = Outcome::kWritten;
  while (true) {
    if (InterruptionRequested()) {
      outcome = Outcome::kGivenUp;
      break;
    }
    // The caller's mask: an interruption that the caller blocked stays blocked, as everywhere.
    pollfd writable{fd, POLLOUT, 0};
    const int ready = ppoll(&writable, 1, nullptr, &callersMask);
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) {
      outcome = Outcome::kFailed;
      break;
    }
  }
  const int savedErrno = errno;
  sigprocmask(SIG_SETMASK, &callersMask, nullptr);
  errno = savedErrno;
  return outcome;
}

// Writes all of the bytes, waiting for room as a blocking output would, until an interruption
// comes; from then on, only what fits without waiting. kFailed comes with errno.
Outcome WriteAll(int fd, const char* data, std::size_t left) {
  const LineTarget line(fd);
  // A diverted copy may have taken the bytes or not: either way they are lost to the reader.
  const bool divertible = line.way() == Way::kDivertible;
  if (divertible && InterruptionRequested()) return Outcome::kGivenUp;
  while (left > 0) {
    const ssize_t put = line.way() == Way::kSocket
                            ? send(line.target(), data, left, MSG_DONTWAIT | MSG_NOSIGNAL)
                            : write(line.target(), data, left);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const Outcome waited = WaitForRoom(line.target());
      if (waited != Outcome::kWritten) return waited;
      continue;
    }
    if (put == 0) errno = ENOSPC;
    if (put <= 0) return Outcome::kFailed;
    data += put;
    left -= static_cast<std::size_t>(put);
  }
  if (divertible && InterruptionRequested()) return Outcome::kGivenUp;
  return Outcome::kWritten;
}

}  // namespace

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

void GiveClosedStandardStreamsStandIns() {
  for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(stream, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is the closed stream's own.
    const int standIn = open("/dev/null", stream == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (standIn >= 0 && standIn != stream) close(standIn);
  }
}

const std::string_view kSystemLineBreak = "\n";

// A closed pipe fails the write with EPIPE: its reader has gone away.
Delivery WriteToStandardStream(StandardStream stream, std::string_view bytes) {
  const int fd = stream == StandardStream::kOutput ? STDOUT_FILENO : STDERR_FILENO;
  const Outcome outcome = WriteAll(fd, bytes.data(), bytes.size());
  if (outcome == Outcome::kWritten) return Delivery::kWritten;
  if (outcome == Outcome::kFailed && errno == EPIPE) return Delivery::kNobodyReads;
  return Delivery::kLost;
}

void DivertBlockingOutputs() {
  if (divertibleCopy >= 0 && nullDevice >= 0) {
    dup2(static_cast<int>(nullDevice), static_cast<int>(divertibleCopy));
  }
}

}  // namespace parprep::platform
