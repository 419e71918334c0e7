// The base name that a run works on, scanned from its command line.
#pragma once

#include <string>
#include <string_view>

namespace parprep {

// The base name: the text after each space-hyphen up to the next full stop, all of it joined.
std::string ExtractBaseName(std::string_view commandLine);

}  // namespace parprep
