// The system's own error numbers as the codes that a run reports (error_codes.h).
#pragma once

#include "error_codes.h"

namespace parprep::platform {

// The code of the same meaning as one of the system's own error numbers: errno on POSIX, a
// system error code on Windows.
ErrorCode TranslateSystemError(int systemError);

// The code of the error that the last failed system call left behind.
ErrorCode LastSystemError();

}  // namespace parprep::platform
