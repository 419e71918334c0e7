// The POSIX layer's translation of errno into the Windows codes that the failure report reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>

#include "error_codes.h"
#include "failure_report.h"
#include "platform/system_errors.h"

namespace parprep {
namespace {

struct ErrnoCase {
  int error;
  const char* name;
  ErrorCode code;
  friend void PrintTo(const ErrnoCase& c, std::ostream* os) { *os << c.name; }
};

class ErrnoTranslation : public ::testing::TestWithParam<ErrnoCase> {};

TEST_P(ErrnoTranslation, LandsOnTheCodeOfTheSameMeaning) {
  EXPECT_EQ(platform::TranslateSystemError(GetParam().error), GetParam().code) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrnoTranslation,
    ::testing::Values(
        ErrnoCase{ENOENT, "ENOENT", kFileNotFound}, ErrnoCase{ENOTDIR, "ENOTDIR", kPathNotFound},
        ErrnoCase{ENAMETOOLONG, "ENAMETOOLONG", kPathNotFound},
        ErrnoCase{ELOOP, "ELOOP", kPathNotFound}, ErrnoCase{EMFILE, "EMFILE", kTooManyOpenFiles},
        ErrnoCase{ENFILE, "ENFILE", kTooManyOpenFiles}, ErrnoCase{EACCES, "EACCES", kAccessDenied},
        ErrnoCase{EPERM, "EPERM", kAccessDenied}, ErrnoCase{EROFS, "EROFS", kAccessDenied},
        ErrnoCase{EISDIR, "EISDIR", kAccessDenied}, ErrnoCase{ENOSPC, "ENOSPC", kDiskFull},
        ErrnoCase{EDQUOT, "EDQUOT", kDiskFull}, ErrnoCase{EIO, "EIO", kIoDeviceError},
        ErrnoCase{EBADF, "EBADF", kInvalidHandle}, ErrnoCase{ETXTBSY, "ETXTBSY", kSharingViolation},
        ErrnoCase{EINVAL, "EINVAL", kInvalidParameter},
        ErrnoCase{ENOMEM, "ENOMEM", kNotEnoughMemory},
        ErrnoCase{EOPNOTSUPP, "EOPNOTSUPP", kNotSupported},
        ErrnoCase{EEXIST, "EEXIST", kFileExists}, ErrnoCase{EBUSY, "EBUSY", kBusy},
        ErrnoCase{EFBIG, "EFBIG", kFileTooLarge},
        // No Windows meaning: the number behind the bit left to applications.
        ErrnoCase{EOVERFLOW, "EOVERFLOW", kUnmatchedSystemErrorBit + EOVERFLOW},
        ErrnoCase{EAGAIN, "EAGAIN", kUnmatchedSystemErrorBit + EAGAIN},
        ErrnoCase{EXDEV, "EXDEV", kUnmatchedSystemErrorBit + EXDEV}));

// The report gives a code without a text of its own by Windows' number for it: the numbers are
// part of what the report says, on every system alike.
struct ReportedNumberCase {
  int error;
  const char* name;
  std::string text;
  friend void PrintTo(const ReportedNumberCase& c, std::ostream* os) { *os << c.name; }
};

class ReportedNumbers : public ::testing::TestWithParam<ReportedNumberCase> {};

TEST_P(ReportedNumbers, AreWindowsOwn) {
  EXPECT_EQ(ErrorText(platform::TranslateSystemError(GetParam().error)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportedNumbers,
    ::testing::Values(ReportedNumberCase{EBADF, "EBADF", "I/O error 6"},
                      ReportedNumberCase{ENOMEM, "ENOMEM", "I/O error 8"},
                      ReportedNumberCase{ETXTBSY, "ETXTBSY", "I/O error 32"},
                      ReportedNumberCase{EOPNOTSUPP, "EOPNOTSUPP", "I/O error 50"},
                      ReportedNumberCase{EEXIST, "EEXIST", "I/O error 80"},
                      ReportedNumberCase{EINVAL, "EINVAL", "I/O error 87"},
                      ReportedNumberCase{EBUSY, "EBUSY", "I/O error 170"},
                      ReportedNumberCase{EFBIG, "EFBIG", "I/O error 223"},
                      ReportedNumberCase{EIO, "EIO", "I/O error 1117"},
                      ReportedNumberCase{EXDEV, "EXDEV",
                                         "I/O error " + std::to_string(0x20000000 + EXDEV)}));

// Whatever errno comes, it is never read as one of the table's texts unless it means that.
TEST(ErrnoTranslation, NoOtherErrnoLandsOnACodeTheReportNames) {
  const int meaningful[] = {ENOENT, ENOTDIR, ENAMETOOLONG, ELOOP,  EMFILE, ENFILE,
                            EACCES, EPERM,   EROFS,        EISDIR, ENOSPC, EDQUOT};
  for (int error = 1; error < 200; ++error) {
    if (std::find(std::begin(meaningful), std::end(meaningful), error) != std::end(meaningful)) {
      continue;
    }
    const std::string text = ErrorText(platform::TranslateSystemError(error));
    EXPECT_EQ(text.rfind("I/O error ", 0), 0u) << "errno " << error << " reads " << text;
  }
}

}  // namespace
}  // namespace parprep
