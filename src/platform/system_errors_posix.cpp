// The POSIX error numbers as the Windows error codes of the same meaning.
#include <cerrno>

#include "platform/system_errors.h"
#include "platform/system_errors_posix.h"

namespace parprep::platform {

ErrorCode TranslateSystemError(int systemError) {
  switch (systemError) {
    case 0:
      return kNoError;
    case ENOENT:
      return kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kPathNotFound;
    case EMFILE:
    case ENFILE:
      return kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return kAccessDenied;
    case ENOSPC:
    case EDQUOT:
      return kDiskFull;
    case EBADF:
      return kInvalidHandle;
    case ENOMEM:
      return kNotEnoughMemory;
    case ETXTBSY:
      return kSharingViolation;
    case EOPNOTSUPP:
      return kNotSupported;
    case EEXIST:
      return kFileExists;
    case EINVAL:
      return kInvalidParameter;
    case EBUSY:
      return kBusy;
    case EFBIG:
      return kFileTooLarge;
    case EIO:
      return kIoDeviceError;
    default:
      return kUnmatchedSystemErrorBit | static_cast<ErrorCode>(systemError);
  }
}

ErrorCode LastSystemError() { return TranslateSystemError(errno); }

ErrorCode TranslateNonBlockingError(int systemError) {
  return systemError == EWOULDBLOCK ? kSharingViolation : TranslateSystemError(systemError);
}

ErrorCode UnfollowedOpenFailure(int systemError) {
  switch (systemError) {
    case ELOOP:  // a link under the name
    case ENXIO:  // a FIFO, socket or device with nobody on the other side
      return kAccessDenied;
    default:
      return TranslateNonBlockingError(systemError);
  }
}

}  // namespace parprep::platform
