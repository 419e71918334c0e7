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
                                int errors) {
  dup2(output, STDOUT_FILENO);
  dup2(errors, STDERR_FILENO);
  const int devNull = open("/dev/null", O_RDONLY);
  dup2(devNull, STDIN_FILENO);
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

}  // namespace parprep::testing
