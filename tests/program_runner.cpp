#include "program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace parprep::testing {

namespace {

// In the child: takes the given output and error output, stdin from /dev/null, the directory and
// environment, and becomes the program. Neither output may be the test runner's own: a helper
// that the program leaves running (Wine starts some) would hold it open long after.
[[noreturn]] void BecomeProgram(const std::vector<std::string>& command,
                                const std::string& directory,
                                const std::map<std::string, std::string>& environment, int output,
                                int errors, bool inputFromNull = true) {
  dup2(output, STDOUT_FILENO);
  dup2(errors, STDERR_FILENO);
  if (inputFromNull) {
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, STDIN_FILENO);
  }
  if (chdir(directory.c_str()) != 0) _exit(126);
  for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

}  // namespace

int StartProgram(const std::vector<std::string>& command, const std::string& directory,
                 const std::map<std::string, std::string>& environment) {
  const pid_t child = fork();
  if (child == 0) {
    const int devNull = open("/dev/null", O_WRONLY);
    BecomeProgram(command, directory, environment, devNull, devNull);
  }
  return child;
}

int WaitForProgram(int processId) {
  int status = 0;
  while (waitpid(processId, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ProgramRun RunProgram(const std::vector<std::string>& command, const std::string& directory,
                      const std::map<std::string, std::string>& environment) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return {};
  std::FILE* errorFile = std::tmpfile();
  if (errorFile == nullptr) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    BecomeProgram(command, directory, environment, pipeEnds[1], fileno(errorFile));
  }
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
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::rewind(errorFile);
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, errorFile)) > 0;) {
    run.errors.append(buffer, got);
  }
  std::fclose(errorFile);
  return run;
}

ProgramRun RunProgramOnTerminal(const std::vector<std::string>& command,
                                const std::string& directory,
                                const std::map<std::string, std::string>& environment) {
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) return {};
  const std::string side = ptsname(terminal);
  // Held here until the program has ended, so that the terminal cannot hang up before the
  // program has opened its side.
  const int heldSide = open(side.c_str(), O_RDWR | O_NOCTTY);
  std::FILE* errorFile = std::tmpfile();
  if (heldSide < 0 || errorFile == nullptr) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(terminal);
    close(heldSide);
    setsid();  // the terminal becomes the program's controlling terminal
    const int userSide = open(side.c_str(), O_RDWR);
    if (userSide < 0) _exit(126);
    dup2(userSide, STDIN_FILENO);
    BecomeProgram(command, directory, environment, userSide, fileno(errorFile), false);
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
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::rewind(errorFile);
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, errorFile)) > 0;) {
    run.errors.append(buffer, got);
  }
  std::fclose(errorFile);
  return run;
}

}  // namespace parprep::testing
