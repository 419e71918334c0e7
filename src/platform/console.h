// What the program has of its console: the command line it was started with, its own file name,
// and the standard streams that its messages go to.
#pragma once

#include <string>
#include <string_view>

namespace parprep::platform {

// What main() received; the systems that keep a raw command line of their own ignore it.
struct StartupArguments {
  int count = 0;
  char** values = nullptr;
};

// The command line after the program's own name, as raw as the system keeps it.
std::string ArgumentText(const StartupArguments& startup);

// The running program's file name without its directory.
std::string ProgramFileName(const StartupArguments& startup);

// Opens each standard stream that is closed on the null device, a stand-in that reads nothing and
// takes every write, so that no file opened later is taken for one of them. Called before
// anything is opened.
void GiveClosedStandardStreamsStandIns();

// Writes the text and CR LF to standard output, and flushes it at once. A line that cannot be
// written is dropped, and noted unless its reader has gone away (a closed pipe).
void WriteMessageLine(std::string_view text);

// False once a message line was lost for another reason than a reader that has gone away: a full
// disk, a file-size limit.
bool EveryMessageLineWritten();

// Writes the text and a line break to standard error.
void WriteErrorLine(std::string_view text);

}  // namespace parprep::platform
