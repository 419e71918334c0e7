#include <windows.h>

#include <string>

#include "command_line.h"
#include "unicode_command_line.h"

namespace parprep::testing {

std::string UnicodeArgumentText(const platform::StartupArguments&) {
  const wchar_t* line = GetCommandLineW();
  const int size = WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, line, -1, text.data(), size, nullptr, nullptr);
  text.resize(static_cast<std::size_t>(size) - 1);
  return std::string(SkipProgramName(text));
}

}  // namespace parprep::testing
