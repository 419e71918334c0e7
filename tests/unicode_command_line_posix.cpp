#include "unicode_command_line.h"

namespace parprep::testing {

// POSIX keeps the arguments as bytes, which stand for UTF-8 here.
std::string UnicodeArgumentText(const platform::StartupArguments& startup) {
  return platform::ArgumentText(startup);
}

}  // namespace parprep::testing
