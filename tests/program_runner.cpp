#include "program_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace parprep::testing {

namespace {

// In the child: takes the given output, stdin from /dev/null, the directory and environment, and
// becomes the program.
[[noreturn]] void BecomeProgram(const std::vector<std::string>& command,
                                const std::string& directory,
                                const std::map<std::string, std::string>& environment, int output) {
  dup2(output, STDOUT_FILENO);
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
  if (child == 0) BecomeProgram(command, directory, environment, open("/dev/null", O_WRONLY));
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
  const pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    BecomeProgram(command, directory, environment, pipeEnds[1]);
  }
  close(pipeEnds[1]);
  ProgramRun run;
  char buffer[4096];
  while (true) {
    const ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipeEnds[0]);
  run.exitStatus = WaitForProgram(child);
  return run;
}

}  // namespace parprep::testing
