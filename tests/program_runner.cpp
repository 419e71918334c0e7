#include "program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "child_process.h"

namespace parprep::testing {

namespace {

// In the child: takes the given output and error output, stdin from /dev/null, the directory and
// environment, and becomes the program, with the signal dispositions and umask that a shell
// started afresh would give it. Neither output may be the test runner's own: a helper that the
// program leaves running (Wine starts some) would hold it open long after.
[[noreturn]] void BecomeProgram(const PreparedCommand& command, const char* directory, int output,
                                int errors) {
  dup2(output, STDOUT_FILENO);
  dup2(errors, STDERR_FILENO);
  const int devNull = open("/dev/null", O_RDONLY);
  dup2(devNull, STDIN_FILENO);
  signal(SIGPIPE, SIG_DFL);
  signal(SIGXFSZ, SIG_DFL);
  umask(022);
  if (chdir(directory) != 0) _exit(126);
  command.Exec();
  _exit(127);
}

// A pseudo-terminal that passes bytes unchanged: ends[0] its master, ends[1] its slave.
int OpenRawTerminal(int ends[2]) {
  ends[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (ends[0] < 0 || grantpt(ends[0]) != 0 || unlockpt(ends[0]) != 0) return -1;
  const char* slave = ptsname(ends[0]);
  ends[1] = slave == nullptr ? -1 : open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios settings{};
  if (ends[1] < 0 || tcgetattr(ends[1], &settings) != 0) return -1;
  cfmakeraw(&settings);
  return tcsetattr(ends[1], TCSANOW, &settings);
}

}  // namespace

int StartProgram(const std::vector<std::string>& command, const std::string& directory,
                 const std::map<std::string, std::string>& environment) {
  const PreparedCommand prepared(command, environment);
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t child = fork();
  if (child == 0) BecomeProgram(prepared, directory.c_str(), devNull, devNull);
  close(devNull);
  return child;
}

BackgroundRun StartInGroupOfItsOwn(const std::vector<std::string>& command,
                                   const std::string& directory,
                                   const std::map<std::string, std::string>& environment,
                                   const std::function<void(int)>& prepareOutput, OutputKind kind) {
  const PreparedCommand prepared(command, environment);
  int pipeEnds[2];
  int made = -1;
  if (kind == OutputKind::kSocket) {
    made = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipeEnds);
  } else if (kind == OutputKind::kTerminal) {
    made = OpenRawTerminal(pipeEnds);
  } else {
    made = pipe2(pipeEnds, O_CLOEXEC);
  }
  if (made != 0) return {};
  if (prepareOutput) prepareOutput(pipeEnds[1]);
  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    BecomeProgram(prepared, directory.c_str(), pipeEnds[1], pipeEnds[1]);
  }
  // Set here as well, so that the group exists before anyone signals it.
  setpgid(child, child);
  close(pipeEnds[1]);
  return {child, pipeEnds[0]};
}

ProgramRun FinishBackgroundRun(BackgroundRun& background, bool& hung) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point limit = Clock::now() + std::chrono::minutes(2);
  ProgramRun run;
  hung = false;
  char buffer[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now());
    pollfd readable{background.output, POLLIN, 0};
    if (!hung && poll(&readable, 1, static_cast<int>(std::max<long long>(left.count(), 0))) == 0) {
      hung = true;
      kill(-background.processId, SIGKILL);
      continue;
    }
    const ssize_t got = read(background.output, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(got));
  }
  close(background.output);
  background.output = -1;
  int status = 0;
  while (waitpid(background.processId, &status, 0) < 0 && errno == EINTR) {
  }
  run.exitStatus = ExitStatusOf(status);
  run.endingSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return run;
}

int WaitForProgram(int processId) {
  int status = 0;
  while (waitpid(processId, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return ExitStatusOf(status);
}

bool HasEnded(int processId) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(processId), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == processId;
}

ProgramRun RunProgram(const std::vector<std::string>& command, const std::string& directory,
                      const std::map<std::string, std::string>& environment) {
  const PreparedCommand prepared(command, environment);
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return {};
  std::FILE* errorFile = std::tmpfile();
  if (errorFile == nullptr) return {};
  const pid_t child = fork();
  if (child == 0) BecomeProgram(prepared, directory.c_str(), pipeEnds[1], fileno(errorFile));
  close(pipeEnds[1]);
  // The program's end, not the pipe's, ends the run: a helper that the program leaves running
  // may hold the pipe open long after.
  fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK);
  ProgramRun run;
  char buffer[4096];
  int status = 0;
  bool ended = false;
  while (true) {
    pollfd readable{pipeEnds[0], POLLIN, 0};
    poll(&readable, 1, ended ? 0 : 20);
    const ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
    if (got > 0) {
      run.output.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0 || ended) break;  // end of the pipe, or all that the ended program wrote
    ended = waitpid(child, &status, WNOHANG) == child;
  }
  close(pipeEnds[0]);
  if (!ended) waitpid(child, &status, 0);
  run.exitStatus = ExitStatusOf(status);
  run.errors = ReadAndClose(errorFile);
  return run;
}

int RunProgramIntoClosedPipe(const std::vector<std::string>& command, const std::string& directory,
                             const std::map<std::string, std::string>& environment) {
  const PreparedCommand prepared(command, environment);
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
  close(pipeEnds[0]);  // nobody will ever read: every write to the pipe fails
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t child = fork();
  if (child == 0) BecomeProgram(prepared, directory.c_str(), pipeEnds[1], devNull);
  close(pipeEnds[1]);
  close(devNull);
  return WaitForProgram(child);
}

}  // namespace parprep::testing
