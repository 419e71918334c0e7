#include "failure_report.h"

#include <array>
#include <cstdio>

namespace parprep {
namespace {

struct ErrorTextEntry {
  ErrorCode code;
  const char* text;
};

// The codes that the report reads as words; every other code is reported by its number.
constexpr std::array kErrorTexts = {
    ErrorTextEntry{kFileNotFound, "File not found"},
    ErrorTextEntry{kPathNotFound, "Invalid filename"},
    ErrorTextEntry{kTooManyOpenFiles, "Too many open files"},
    ErrorTextEntry{kAccessDenied, "File access denied"},
    ErrorTextEntry{kReadBeyondEndOfFile, "Read beyond end of file"},
    ErrorTextEntry{kDiskFull, "Disk full"},
    ErrorTextEntry{kInvalidNumericInput, "Invalid numeric input"},
};

}  // namespace

std::string ErrorText(ErrorCode code) {
  for (const ErrorTextEntry& entry : kErrorTexts) {
    if (entry.code == code) return entry.text;
  }
  return "I/O error " + std::to_string(code);
}

std::string FailureReport(const InOutError& error, std::string_view programFileName) {
  std::array<char, 9> address{};
  std::snprintf(address.data(), address.size(), "%08X", static_cast<unsigned>(error.site));
  std::string text = ErrorText(error.code);
  if (text.empty() || text.back() != '.') text += '.';
  return "Exception EInOutError in module " + std::string(programFileName) + " at " +
         address.data() + ".\n" + text;
}

}  // namespace parprep
