// Windows' system error codes as the run's codes (src/platform/system_errors_win32.cpp): every
// code comes through as it is, but both of Windows' disk-full errors are the report's "Disk full".
#include <windows.h>

#include <gtest/gtest.h>

#include "error_codes.h"
#include "platform/system_errors.h"

namespace parprep {
namespace {

struct SystemErrorCase {
  const char* name;
  DWORD systemError;
  ErrorCode code;
  friend void PrintTo(const SystemErrorCase& c, std::ostream* os) { *os << c.name; }
};

class Win32SystemErrors : public ::testing::TestWithParam<SystemErrorCase> {};

TEST_P(Win32SystemErrors, BecomeTheRunsCodes) {
  EXPECT_EQ(platform::TranslateSystemError(static_cast<int>(GetParam().systemError)),
            GetParam().code);
  SetLastError(GetParam().systemError);
  EXPECT_EQ(platform::LastSystemError(), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, Win32SystemErrors,
    ::testing::Values(SystemErrorCase{"disk_full", ERROR_DISK_FULL, kDiskFull},
                      SystemErrorCase{"handle_disk_full", ERROR_HANDLE_DISK_FULL, kDiskFull},
                      SystemErrorCase{"access_denied", ERROR_ACCESS_DENIED, kAccessDenied},
                      SystemErrorCase{"sharing_violation", ERROR_SHARING_VIOLATION,
                                      kSharingViolation},
                      SystemErrorCase{"file_too_large", ERROR_FILE_TOO_LARGE, kFileTooLarge},
                      SystemErrorCase{"io_device", ERROR_IO_DEVICE, kIoDeviceError}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace parprep
