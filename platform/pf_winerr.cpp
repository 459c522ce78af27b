// pf_winerr.cpp - the one place where errno becomes a Windows error number.
#include "platform/pf_winerr.h"

#include <cerrno>

// Several errno values share one result, so the mapping cannot be reversed: EACCES, EPERM and
// EISDIR give 5, and ENOSPC, EDQUOT and EFBIG give 112. A value without a case, such as EPIPE,
// becomes 31. The result is positive; callers negate it.
int PfWinError(int e) {
  switch (e) {
    case 0: return kWinErrSuccess;
    case ENOENT: return kWinErrFileNotFound;
    case ENOTDIR: return kWinErrPathNotFound;
    case EMFILE:
    case ENFILE: return kWinErrTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR: return kWinErrAccessDenied;
    case EROFS: return kWinErrWriteProtect;
    case EBADF: return kWinErrInvalidHandle;
    case ENOMEM: return kWinErrNotEnoughMemory;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return kWinErrDiskFull;
    case EEXIST: return kWinErrFileExists;
    case EINVAL: return kWinErrInvalidParameter;
    case ENAMETOOLONG: return kWinErrFilenameExcedRange;
    case ENOTEMPTY: return kWinErrDirNotEmpty;
    case EXDEV: return kWinErrNotSameDevice;
    case EBUSY: return kWinErrBusy;
    case EIO: return kWinErrIoDevice;
    case ETIMEDOUT: return kWinErrTimeout;
    case ENOTSUP: return kWinErrNotSupported;
    case ENXIO:
    case ENODEV: return kWinErrInvalidDrive;
    case ELOOP: return kWinErrInvalidName;
    default: return kWinErrGenFailure;
  }
}

// Reads errno at the moment of the call, so it must run before a close can overwrite the value.
int PfLastWinError() { return PfWinError(errno); }
