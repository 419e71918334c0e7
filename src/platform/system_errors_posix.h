// The POSIX error numbers of the calls that meet another program's hold on a file, as the codes
// that a run reports, for the platform files of this system only.
#pragma once

#include "error_codes.h"

namespace parprep::platform {

// For a call told not to wait for another program (an open with O_NONBLOCK, flock with LOCK_NB):
// EWOULDBLOCK is that program's hold on the file, a lease or a lock, which Windows reports as a
// sharing violation. Any other number reads as TranslateSystemError reads it.
ErrorCode TranslateNonBlockingError(int systemError);

// For an open of a name in the folder with O_NOFOLLOW and O_NONBLOCK, which neither follows a link
// nor waits for a FIFO's other end: what stands under the name is refused, and a lease is another
// program at work on it.
ErrorCode UnfollowedOpenFailure(int systemError);

}  // namespace parprep::platform
