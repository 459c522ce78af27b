// syserr.h - the foundation's own error codes.
// Foundation calls return 0 or a positive value on success, and on failure
// minus one of these codes (or, for file calls, minus the Windows error of
// platform/pf_winerr.h). Write failures as `return -kSysErrNoMemory;`.
#pragma once

inline constexpr int kSysErrGeneric = 1;        // generic failure
inline constexpr int kSysErrTimeout = 2;        // socket wait timed out
inline constexpr int kSysErrNoMemory = 12;      // out of memory
inline constexpr int kSysErrThreadStart = 18;   // worker thread not started

// File error codes: SysFileErrCode turns minus a Windows error into these.
inline constexpr int kSysErrFileNotFound = 20;
inline constexpr int kSysErrPathNotFound = 21;
inline constexpr int kSysErrTooManyFiles = 22;
inline constexpr int kSysErrAccessDenied = 23;
inline constexpr int kSysErrBadHandle = 24;
inline constexpr int kSysErrBadDrive = 25;
inline constexpr int kSysErrCurrentDir = 26;
inline constexpr int kSysErrSharing = 27;
inline constexpr int kSysErrLocked = 28;
inline constexpr int kSysErrOpenFailed = 29;
inline constexpr int kSysErrFileOther = 39;

// Socket codes -701 to -727: kSysErrSck* of platform/pf_socket.h, where the
// socket layer produces them.

// Compression codes -1002 to -1009: kSysErrCompr* of foundation/compress.h.
