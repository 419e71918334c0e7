// The platform file layer (src/platform/files.h), part 1 of 3: what every system's layer must do
// alike, built into the unit tests of every system. POSIX-only behaviour is in
// platform_files_posix_test.cpp, and system calls made to fail on purpose, which only Linux lets
// a test arrange, in platform_files_linux_failing_calls_test.cpp.
//
// Here: the layer's own error returns for the file operations of the conversion; the failure
// report reads what they give.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "error_codes.h"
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

}  // namespace
}  // namespace parprep
