// Whatever the base name, the builder's argument line splits back by the Windows rules into
// exactly the fixed words and the name, and a plain name gives the classic line unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "builder.h"
#include "command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A base name never holds a full stop, and a command line never holds a NUL.
  std::string baseName;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c != '.' && c != '\0') baseName += c;
  }
  const std::string line = parprep::BuildArgumentLine(baseName);
  const std::vector<std::string> expected = {"c",      "-a",   "stream", baseName + ".pdb",
                                             baseName, "sQST", "appl",   "WrkFile.tmp"};
  if (parprep::SplitArguments(line) != expected) std::abort();
  const bool plain = !baseName.empty() && baseName.find_first_of(" \t\"") == std::string::npos;
  if (plain &&
      line != "c -a \"stream\" " + baseName + ".pdb " + baseName + " sQST appl WrkFile.tmp") {
    std::abort();
  }
  return 0;
}
