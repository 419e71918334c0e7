#include "command_line.h"

#include <cstddef>

namespace parprep {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string_view SkipProgramName(std::string_view rawCommandLine) {
  bool inQuotes = false;
  for (std::size_t i = 0; i < rawCommandLine.size(); ++i) {
    const char c = rawCommandLine[i];
    if (c == '"') {
      inQuotes = !inQuotes;
    } else if (!inQuotes && IsBlank(c)) {
      return rawCommandLine.substr(i);
    }
  }
  return {};
}

std::string QuoteArgument(std::string_view text) {
  if (!text.empty() && text.find_first_of(" \t\"") == std::string_view::npos) {
    return std::string(text);
  }
  std::string quoted = "\"";
  std::size_t pendingBackslashes = 0;
  for (const char c : text) {
    if (c == '\\') {
      ++pendingBackslashes;
      continue;
    }
    // Backslashes count as escapes only in front of a quote: double them there.
    const std::size_t copies = c == '"' ? 2 * pendingBackslashes + 1 : pendingBackslashes;
    quoted.append(copies, '\\');
    quoted += c;
    pendingBackslashes = 0;
  }
  quoted.append(2 * pendingBackslashes, '\\');
  quoted += '"';
  return quoted;
}

std::vector<std::string> SplitArguments(std::string_view argumentLine) {
  std::vector<std::string> arguments;
  std::size_t i = 0;
  const std::size_t size = argumentLine.size();
  while (true) {
    while (i < size && IsBlank(argumentLine[i])) ++i;
    if (i == size) break;
    std::string argument;
    bool inQuotes = false;
    while (i < size && (inQuotes || !IsBlank(argumentLine[i]))) {
      std::size_t backslashes = 0;
      while (i < size && argumentLine[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < size && argumentLine[i] == '"') {
        argument.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          argument += '"';
        } else if (inQuotes && i + 1 < size && argumentLine[i + 1] == '"') {
          argument += '"';  // "" inside quotes stands for one quote
          ++i;
        } else {
          inQuotes = !inQuotes;
        }
        ++i;
      } else {
        argument.append(backslashes, '\\');
        if (i < size && (inQuotes || !IsBlank(argumentLine[i]))) argument += argumentLine[i++];
      }
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

}  // namespace parprep
