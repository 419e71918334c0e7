// What the test's program runners share: the command made before fork, and what is read back
// after the program has ended.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace parprep::testing {

// A program's words and environment, made before fork: between fork and exec the child may call
// only what is safe there, since another thread of the test may hold the allocator's lock.
class PreparedCommand {
 public:
  // The environment is the test's own with the given variables set.
  PreparedCommand(const std::vector<std::string>& command,
                  const std::map<std::string, std::string>& environment)
      : words_(command) {
    for (char** variable = environ; *variable != nullptr; ++variable) {
      const std::string entry = *variable;
      if (environment.count(entry.substr(0, entry.find('='))) == 0) variables_.push_back(entry);
    }
    for (const auto& [name, value] : environment) variables_.push_back(name + "=" + value);
    for (std::string& word : words_) argv_.push_back(word.data());
    argv_.push_back(nullptr);
    for (std::string& variable : variables_) envp_.push_back(variable.data());
    envp_.push_back(nullptr);
  }
  PreparedCommand(const PreparedCommand&) = delete;
  PreparedCommand& operator=(const PreparedCommand&) = delete;

  // Becomes the program; returns only when it cannot be started.
  void Exec() const { execvpe(argv_[0], argv_.data(), envp_.data()); }

 private:
  std::vector<std::string> words_;
  std::vector<std::string> variables_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// The exit status that waitpid reported, or -1 when the program did not exit normally.
inline int ExitStatusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// All that a file holds from its start; the file is closed.
inline std::string ReadAndClose(std::FILE* file) {
  std::string text;
  std::rewind(file);
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
    text.append(buffer, got);
  }
  std::fclose(file);
  return text;
}

}  // namespace parprep::testing
