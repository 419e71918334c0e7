// Runs a program under test as a user at a console would: with a terminal for standard input and
// output.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "program_runner.h"

namespace parprep::testing {

// The output is what the terminal was sent, control sequences and all.
ProgramRun RunProgramOnTerminal(const std::vector<std::string>& command,
                                const std::string& directory,
                                const std::map<std::string, std::string>& environment);

}  // namespace parprep::testing
