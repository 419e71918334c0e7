// Runs a program under test as a user would: in a directory of its own, with a chosen PATH and
// environment, its standard output captured and its exit status kept.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace parprep::testing {

struct ProgramRun {
  std::string output;
  std::string errors;    // what it wrote to standard error
  int exitStatus = -1;   // -1 when it did not exit normally
  int endingSignal = 0;  // the signal that ended it, if one did
};

// A program running in the background in a process group of its own, the group's id being its
// process id. Its standard output and error go into a pipe that reaches its end once the program
// and every program that inherited them have ended.
struct BackgroundRun {
  int processId = -1;
  int output = -1;  // the pipe's reading end
};

enum class OutputKind { kPipe, kSocket, kTerminal };

// `prepareOutput`, when given, gets the pipe's writing end before the program starts. With
// kSocket the output is a connected stream socket instead, as a log collector's is; with
// kTerminal a pseudo-terminal in raw mode, its master side the reading end.
BackgroundRun StartInGroupOfItsOwn(const std::vector<std::string>& command,
                                   const std::string& directory,
                                   const std::map<std::string, std::string>& environment,
                                   const std::function<void(int)>& prepareOutput = {},
                                   OutputKind kind = OutputKind::kPipe);

// Reads the background program's output to its end and waits for the program. When that takes
// more than two minutes, the whole process group is killed first and the run counts as hung.
ProgramRun FinishBackgroundRun(BackgroundRun& run, bool& hung);

// Starts a program in the background, its output discarded; gives its process id.
int StartProgram(const std::vector<std::string>& command, const std::string& directory,
                 const std::map<std::string, std::string>& environment);

// Waits for a program started in the background to end; gives its exit status or -1.
int WaitForProgram(int processId);

// True once a program started in the background has ended; it is still to be waited for.
bool HasEnded(int processId);

ProgramRun RunProgram(const std::vector<std::string>& command, const std::string& directory,
                      const std::map<std::string, std::string>& environment);

// Runs a program whose standard output is a pipe that nobody reads any more; gives its exit
// status, or -1 when it did not exit normally (a signal ended it).
int RunProgramIntoClosedPipe(const std::vector<std::string>& command, const std::string& directory,
                             const std::map<std::string, std::string>& environment);

}  // namespace parprep::testing
