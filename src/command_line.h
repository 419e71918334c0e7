// Windows command-line conventions, kept portable so that every system hands the builder the
// same arguments and so that they can be tested anywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace parprep {

// The part of a raw Windows command line that follows the program's own name, from the blank that
// ends the name on. The name ends at the first blank outside double quotes; quotes may open and
// close anywhere inside it and a backslash escapes nothing there, as in the C runtime's reading of
// the program name. A name whose quote is never closed takes the whole line.
std::string_view SkipProgramName(std::string_view rawCommandLine);

// The text as one argument: unchanged when it is not empty and holds no blank or double quote,
// else quoted so that the Windows argument rules give it back exactly.
std::string QuoteArgument(std::string_view text);

// Splits an argument line (no program name in front) by the Windows argument rules.
std::vector<std::string> SplitArguments(std::string_view argumentLine);

}  // namespace parprep
