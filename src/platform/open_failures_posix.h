// How a failed open of a name in the folder reads in the run's report on POSIX systems, for the
// platform files of this system only.
#pragma once

#include <cerrno>

#include "error_codes.h"
#include "platform/system_errors.h"

namespace parprep::platform {

// For an open with O_NOFOLLOW and O_NONBLOCK, which neither follows a link nor waits for a FIFO's
// other end: what stands under the name is refused, and a lease is another program at work on it.
inline ErrorCode UnfollowedOpenFailure(int error) {
  switch (error) {
    case ELOOP:  // a link under the name
    case ENXIO:  // a FIFO, socket or device with nobody on the other side
      return kAccessDenied;
    case EWOULDBLOCK:  // a lease that another program holds on the file
      return kSharingViolation;
    default:
      return TranslateSystemError(error);
  }
}

}  // namespace parprep::platform
