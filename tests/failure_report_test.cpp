/*
 * Checks the table that turns an error code into its message, and the two-line failure report
 * built on it. The table cases run under two instantiations: by named constants and by bare
 * numbers, so the constants must equal those numbers. The report tests fix the whole format:
 * exception kind, module name as given, site as eight hex digits, then the text with a full stop
 * added.
 */
#include <gtest/gtest.h>

#include "error_codes.h"
#include "failure_report.h"

namespace parprep {
namespace {

struct TextCase {
  ErrorCode code;
  const char* text;
  // Prints the code alone, so a failing case is named by its number.
  friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.code; }
};

class ErrorTextTable : public ::testing::TestWithParam<TextCase> {};

TEST_P(ErrorTextTable, GivesTheTextOfTheCode) {
  // Codes without a text of their own, kNoError among them, come out as "I/O error" and the
  // number.
  EXPECT_EQ(ErrorText(GetParam().code), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, ErrorTextTable,
                         ::testing::Values(TextCase{kFileNotFound, "File not found"},
                                           TextCase{kPathNotFound, "Invalid filename"},
                                           TextCase{kTooManyOpenFiles, "Too many open files"},
                                           TextCase{kAccessDenied, "File access denied"},
                                           TextCase{kReadBeyondEndOfFile,
                                                    "Read beyond end of file"},
                                           TextCase{kDiskFull, "Disk full"},
                                           TextCase{kInvalidNumericInput, "Invalid numeric input"},
                                           TextCase{kSharingViolation, "I/O error 32"},
                                           TextCase{kIoDeviceError, "I/O error 1117"},
                                           TextCase{kNoError, "I/O error 0"}));

// The numbers behind the texts are what every system reports them by: Windows' own, and the
// runtime's for 100, 101 and 106.
INSTANTIATE_TEST_SUITE_P(
    ByNumber, ErrorTextTable,
    ::testing::Values(TextCase{2, "File not found"}, TextCase{3, "Invalid filename"},
                      TextCase{4, "Too many open files"}, TextCase{5, "File access denied"},
                      TextCase{100, "Read beyond end of file"}, TextCase{101, "Disk full"},
                      TextCase{106, "Invalid numeric input"}));

TEST(FailureReport, NamesKindModuleSiteAndTextWithAFullStop) {
  // Site kCreateWorkFile shows as 00000002, and the module name is used as given, with or without
  // ".exe".
  EXPECT_EQ(FailureReport({kAccessDenied, FailureSite::kCreateWorkFile}, "parprep"),
            "Exception EInOutError in module parprep at 00000002.\nFile access denied.");
  // The unmatched-system-error bit stays in the printed number: 0x4D plus the bit prints in
  // decimal as 536870989.
  EXPECT_EQ(
      FailureReport({kUnmatchedSystemErrorBit + 0x4D, FailureSite::kCloseInput}, "parprep.exe"),
      "Exception EInOutError in module parprep.exe at 00000006.\nI/O error 536870989.");
}

}  // namespace
}  // namespace parprep
