#include "terminal_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "child_process.h"

namespace parprep::testing {

namespace {

// In the child: the terminal becomes its controlling terminal, standard input and output.
[[noreturn]] void BecomeProgramOnTerminal(const PreparedCommand& command, const char* directory,
                                          const char* terminalName, int errors) {
  setsid();
  const int terminal = open(terminalName, O_RDWR);
  if (terminal < 0) _exit(126);
  dup2(terminal, STDIN_FILENO);
  dup2(terminal, STDOUT_FILENO);
  dup2(errors, STDERR_FILENO);
  if (chdir(directory) != 0) _exit(126);
  command.Exec();
  _exit(127);
}

}  // namespace

ProgramRun RunProgramOnTerminal(const std::vector<std::string>& command,
                                const std::string& directory,
                                const std::map<std::string, std::string>& environment) {
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) return {};
  const std::string terminalName = ptsname(terminal);
  // Held here until the program has ended, so that the terminal cannot hang up before the
  // program has opened its side.
  const int heldSide = open(terminalName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  std::FILE* errorFile = std::tmpfile();
  if (heldSide < 0 || errorFile == nullptr) return {};
  const PreparedCommand prepared(command, environment);
  const pid_t child = fork();
  if (child == 0) {
    BecomeProgramOnTerminal(prepared, directory.c_str(), terminalName.c_str(), fileno(errorFile));
  }
  // The terminal's end comes when the last program that holds it has ended (EIO). A helper that
  // the program leaves running may hold it long after: once the program has ended, a terminal
  // that stays silent for seconds counts as ended too.
  ProgramRun run;
  char buffer[4096];
  int status = 0;
  bool ended = false;
  while (true) {
    pollfd readable{terminal, POLLIN, 0};
    if (poll(&readable, 1, ended ? 5000 : 20) == 0 && ended) break;
    const ssize_t got = read(terminal, buffer, sizeof buffer);
    if (got > 0) {
      run.output.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      break;
    }
    if (!ended && waitpid(child, &status, WNOHANG) == child) {
      ended = true;
      close(heldSide);
    }
  }
  close(terminal);
  if (!ended) {
    close(heldSide);
    waitpid(child, &status, 0);
  }
  run.exitStatus = ExitStatusOf(status);
  run.errors = ReadAndClose(errorFile);
  return run;
}

}  // namespace parprep::testing
