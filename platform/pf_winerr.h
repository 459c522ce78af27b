// pf_winerr.h - Windows error numbers and the one errno -> Windows mapping.
// Callers outside platform/ see only these numbers: a failed call returns
// minus the Windows error, exactly as the system did on Windows.
#pragma once

inline constexpr int kWinErrSuccess = 0;
inline constexpr int kWinErrInvalidFunction = 1;
inline constexpr int kWinErrFileNotFound = 2;
inline constexpr int kWinErrPathNotFound = 3;
inline constexpr int kWinErrTooManyOpenFiles = 4;
inline constexpr int kWinErrAccessDenied = 5;
inline constexpr int kWinErrInvalidHandle = 6;
inline constexpr int kWinErrNotEnoughMemory = 8;
inline constexpr int kWinErrOutOfMemory = 14;
inline constexpr int kWinErrInvalidDrive = 15;
inline constexpr int kWinErrCurrentDirectory = 16;
inline constexpr int kWinErrNotSameDevice = 17;
inline constexpr int kWinErrNoMoreFiles = 18;
inline constexpr int kWinErrWriteProtect = 19;
inline constexpr int kWinErrGenFailure = 31;
inline constexpr int kWinErrSharingViolation = 32;
inline constexpr int kWinErrLockViolation = 33;
inline constexpr int kWinErrHandleEof = 38;
inline constexpr int kWinErrHandleDiskFull = 39;
inline constexpr int kWinErrNotSupported = 50;
inline constexpr int kWinErrFileExists = 80;
inline constexpr int kWinErrInvalidParameter = 87;
inline constexpr int kWinErrOpenFailed = 110;
inline constexpr int kWinErrBufferOverflow = 111;
inline constexpr int kWinErrDiskFull = 112;
inline constexpr int kWinErrInsufficientBuffer = 122;
inline constexpr int kWinErrInvalidName = 123;
inline constexpr int kWinErrDirNotEmpty = 145;
inline constexpr int kWinErrBusy = 170;
inline constexpr int kWinErrAlreadyExists = 183;
inline constexpr int kWinErrFilenameExcedRange = 206;
inline constexpr int kWinErrNoData = 232;
inline constexpr int kWinErrWaitTimeout = 258;
inline constexpr int kWinErrNotOwner = 288;
inline constexpr int kWinErrIoDevice = 1117;
inline constexpr int kWinErrTimeout = 1460;

// Maps an errno value to its Windows error number (never 0 for errno != 0).
// ENOENT maps to 2 (file not found); callers that can tell a missing
// directory from a missing file turn it into 3 themselves.
int PfWinError(int errnoValue);

// PfWinError(errno) of the calling thread's last error.
int PfLastWinError();
