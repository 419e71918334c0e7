// The POSIX layer's translation of errno into the Windows codes that the failure report reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>

#include "failure_report.h"
#include "platform/system_errors.h"

namespace parprep {
namespace {

// One errno, its name as printed in test output and on failure, and the Windows code that its
// translation must equal.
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

// The expected codes are Windows error numbers. An errno with no Windows meaning must come out as
// bit 0x20000000 plus the errno itself, so the original number can still be read back from the
// code.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrnoTranslation,
    ::testing::Values(ErrnoCase{ENOENT, "ENOENT", 2}, ErrnoCase{ENOTDIR, "ENOTDIR", 3},
                      ErrnoCase{ENAMETOOLONG, "ENAMETOOLONG", 3}, ErrnoCase{ELOOP, "ELOOP", 3},
                      ErrnoCase{EMFILE, "EMFILE", 4}, ErrnoCase{ENFILE, "ENFILE", 4},
                      ErrnoCase{EACCES, "EACCES", 5}, ErrnoCase{EPERM, "EPERM", 5},
                      ErrnoCase{EROFS, "EROFS", 5}, ErrnoCase{EISDIR, "EISDIR", 5},
                      ErrnoCase{ENOSPC, "ENOSPC", 101}, ErrnoCase{EDQUOT, "EDQUOT", 101},
                      ErrnoCase{EIO, "EIO", 1117}, ErrnoCase{EBADF, "EBADF", 6},
                      ErrnoCase{ETXTBSY, "ETXTBSY", 32}, ErrnoCase{EINVAL, "EINVAL", 87},
                      ErrnoCase{ENOMEM, "ENOMEM", 8}, ErrnoCase{EOPNOTSUPP, "EOPNOTSUPP", 50},
                      ErrnoCase{EEXIST, "EEXIST", 80}, ErrnoCase{EBUSY, "EBUSY", 170},
                      ErrnoCase{EFBIG, "EFBIG", 223},
                      // No Windows meaning: the number behind the bit left to applications.
                      ErrnoCase{EOVERFLOW, "EOVERFLOW", 0x20000000u + EOVERFLOW},
                      ErrnoCase{EAGAIN, "EAGAIN", 0x20000000u + EAGAIN},
                      ErrnoCase{EXDEV, "EXDEV", 0x20000000u + EXDEV}));

// Whatever errno comes, it is never read as one of the table's texts unless it means that.
TEST(ErrnoTranslation, NoOtherErrnoLandsOnACodeTheReportNames) {
  // These twelve match the first twelve cases above. They are the only errnos allowed a text of
  // their own, so a new mapping to such a code must be added here too.
  const int meaningful[] = {ENOENT, ENOTDIR, ENAMETOOLONG, ELOOP,  EMFILE, ENFILE,
                            EACCES, EPERM,   EROFS,        EISDIR, ENOSPC, EDQUOT};
  // Covers every value from 1 to 199, including numbers that no errno uses on this system.
  for (int error = 1; error < 200; ++error) {
    if (std::find(std::begin(meaningful), std::end(meaningful), error) != std::end(meaningful)) {
      continue;
    }
    const std::string text = ErrorText(platform::TranslateSystemError(error));
    // rfind at position 0 is a prefix test: every other errno, EIO among them, must read as a
    // generic "I/O error " text.
    EXPECT_EQ(text.rfind("I/O error ", 0), 0u) << "errno " << error << " reads " << text;
  }
}

}  // namespace
}  // namespace parprep
