/*
 * Scans a command line for the base name that a run works on.
 */
#include "name_scan.h"

namespace parprep {

std::string ExtractBaseName(std::string_view commandLine) {
  std::string baseName;
  bool inNameTail = false;
  for (std::size_t i = 0; i < commandLine.size(); ++i) {
    const char c = commandLine[i];
    if (c == '.') inNameTail = false;
    if (inNameTail) baseName += c;
    // Set after the append, so the hyphen itself is never taken: " -ab.c -d" gives "abd".
    if (c == '-' && i > 0 && commandLine[i - 1] == ' ') inNameTail = true;
  }
  return baseName;
}

}  // namespace parprep
