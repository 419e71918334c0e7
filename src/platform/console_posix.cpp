// The console on POSIX systems: the arguments as received, and the standard streams by their
// descriptors.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/console.h"

namespace parprep::platform {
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

// A failing standard output must not stop the run: the line is dropped, and the run says so at
// its end, unless nobody reads the output any more (the reader of a pipe has gone, as `| head`
// does), which is no fault of the run. A failed write comes back here as an error rather than as
// a signal (MakeFailedWritesReturnErrors).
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

}  // namespace parprep::platform
