// The platform file layer (src/platform/files.h), part 1 of 3: what every system's layer must do
// alike, built into the unit tests of every system. POSIX-only behaviour is in
// platform_files_posix_test.cpp, and system calls made to fail on purpose, which only Linux lets
// a test arrange, in platform_files_linux_failing_calls_test.cpp.
//
// Here: the layer's own error returns for the file operations of the conversion; the failure
// report reads what they give. And how often a step that a changing name spoils is taken again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include "error_codes.h"
#include "platform/attempts.h"
#include "platform/files.h"
#include "temp_dir.h"

namespace parprep {
namespace {

// A handle that was open once and is closed now, as a file closed twice meets it.
class ClosedHandle : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = (dir_.path() / "file.txt").string();
    std::ofstream(name) << "text";
    const platform::OpenResult opened = platform::SystemFiles().OpenForReading(name);
    ASSERT_EQ(opened.error, kNoError);
    handle_ = opened.file;
    ASSERT_EQ(platform::SystemFiles().Close(handle_), kNoError);
  }

  testing::TempDir dir_;
  platform::FileHandle handle_ = 0;
};

TEST_F(ClosedHandle, CannotBeClosedAgain) {
  EXPECT_EQ(platform::SystemFiles().Close(handle_), kInvalidHandle);
}

TEST_F(ClosedHandle, CannotBeReadOrWritten) {
  std::byte buffer[16]{};
  const platform::TransferResult read =
      platform::SystemFiles().Read(handle_, buffer, sizeof buffer);
  EXPECT_EQ(read.error, kInvalidHandle);
  EXPECT_EQ(read.bytes, 0u);
  EXPECT_EQ(platform::SystemFiles().Write(handle_, buffer, sizeof buffer), kInvalidHandle);
}

// How many attempts in a row find the name changed under them, and what the step then comes to.
struct AttemptsCase {
  int spoiled;
  int taken;
  ErrorCode outcome;
  friend void PrintTo(const AttemptsCase& c, std::ostream* os) { *os << c.spoiled << " spoiled"; }
};

class ThreeAttempts : public ::testing::TestWithParam<AttemptsCase> {};

TEST_P(ThreeAttempts, EndAtTheFirstOutcomeOrGiveUpAfterTheThird) {
  int taken = 0;
  const ErrorCode outcome =
      platform::InThreeAttempts(kSharingViolation, [&]() -> std::optional<ErrorCode> {
        ++taken;
        if (taken <= GetParam().spoiled) return std::nullopt;
        return kAccessDenied;
      });
  EXPECT_EQ(outcome, GetParam().outcome);
  EXPECT_EQ(taken, GetParam().taken);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreeAttempts,
                         ::testing::Values(AttemptsCase{0, 1, kAccessDenied},
                                           AttemptsCase{2, 3, kAccessDenied},
                                           AttemptsCase{3, 3, kSharingViolation},
                                           AttemptsCase{4, 3, kSharingViolation}));

}  // namespace
}  // namespace parprep
