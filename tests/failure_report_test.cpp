#include <gtest/gtest.h>

#include "failure_report.h"

namespace parprep {
namespace {

struct TextCase {
  ErrorCode code;
  const char* text;
  friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.code; }
};

class ErrorTextTable : public ::testing::TestWithParam<TextCase> {};

TEST_P(ErrorTextTable, GivesTheTextOfTheCode) {
  EXPECT_EQ(ErrorText(GetParam().code), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorTextTable,
    ::testing::Values(TextCase{2, "File not found"}, TextCase{3, "Invalid filename"},
                      TextCase{4, "Too many open files"}, TextCase{5, "File access denied"},
                      TextCase{100, "Read beyond end of file"}, TextCase{101, "Disk full"},
                      TextCase{106, "Invalid numeric input"}, TextCase{32, "I/O error 32"},
                      TextCase{1117, "I/O error 1117"}, TextCase{0, "I/O error 0"}));

TEST(FailureReport, NamesKindModuleSiteAndTextWithAFullStop) {
  EXPECT_EQ(FailureReport({5, FailureSite::kCreateWorkFile}, "parprep"),
            "Exception EInOutError in module parprep at 00000002.\nFile access denied.");
  EXPECT_EQ(FailureReport({0x2000004D, FailureSite::kCloseInput}, "parprep.exe"),
            "Exception EInOutError in module parprep.exe at 00000006.\nI/O error 536870989.");
}

}  // namespace
}  // namespace parprep
