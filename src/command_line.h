// Windows command-line conventions, kept portable so that every system hands the builder the
// same arguments and so that they can be tested anywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace parprep {

// The part of a raw Windows command line that follows the program's own name: the name runs to
// its closing quote when the line starts with one, else to the first blank.
std::string_view SkipProgramName(std::string_view rawCommandLine);

// The text as one argument: unchanged when it is not empty and holds no blank or double quote,
// else quoted so that the Windows argument rules give it back exactly.
std::string QuoteArgument(std::string_view text);

// Splits an argument line (no program name in front) by the Windows argument rules.
std::vector<std::string> SplitArguments(std::string_view argumentLine);

}  // namespace parprep
