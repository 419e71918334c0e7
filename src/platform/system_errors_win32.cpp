// Windows' system error codes are the run's own; only disk-full has a code of the report's.
#include <windows.h>

#include "platform/system_errors.h"

namespace parprep::platform {

ErrorCode TranslateSystemError(int systemError) {
  const auto code = static_cast<ErrorCode>(systemError);
  if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) return kDiskFull;
  return code;
}

ErrorCode LastSystemError() { return TranslateSystemError(static_cast<int>(GetLastError())); }

}  // namespace parprep::platform
