// userlog.h - the user log of an area: logins and logouts, backup windows,
// diagnosis runs, opening, closing and read-only switches, and on request
// lock waits and long requests, one line each in the area's ".log".
// Writers of one area are serialised by its user-log mutex; the file is
// opened and closed for every event. Failures are logged in the area's
// error log (0x140401 open, 0x140402 short write) and the caller goes on.
#pragma once

#include <cstdint>

struct SrvInstance;
struct SrvSession;

inline constexpr const char* kSrvUserLogHeader = "Date        Time         ID     #  Event";

// Events.
inline constexpr int kSrvUlLogin = 1;
inline constexpr int kSrvUlLoginFailed = 2;
inline constexpr int kSrvUlLogout = 3;           // text by the login state; none for state 0
inline constexpr int kSrvUlBackupStart = 4;
inline constexpr int kSrvUlBackupEnd = 5;
inline constexpr int kSrvUlRunStart = 6;
inline constexpr int kSrvUlRunEnd = 7;
inline constexpr int kSrvUlOpened = 8;
inline constexpr int kSrvUlOpenedReadOnly = 9;
inline constexpr int kSrvUlClosed = 10;
inline constexpr int kSrvUlLockWait = 11;
inline constexpr int kSrvUlLongRequest = 12;
inline constexpr int kSrvUlReadOnly = 13;
inline constexpr int kSrvUlReadWrite = 14;

// Flags of a diagnosis or optimisation run (events 6 and 7).
inline constexpr uint32_t kSrvRunRecover = 0x1;
inline constexpr uint32_t kSrvRunKeyAnalysis = 0x2;
inline constexpr uint32_t kSrvRunOptimize = 0x4;
inline constexpr uint32_t kSrvRunExtended = 0x8;   // with kSrvRunOptimize

// Arguments of the events that take any; what each event reads.
struct SrvUserLogArgs {
  int32_t n1, n2, n3;     // 4: window seconds; 11: user waited for, segment,
                          // tree; 12: command byte, milliseconds
  uint32_t runFlags;      // 6, 7: kSrvRun*
  int32_t runResult;      // 7, diagnosis only: 0 OK, 1 ERRORS, 2 REPAIRED,
                          // 3 CORRECTED, other FAILED
  uint32_t runSeconds;    // 7: duration, shown as hours, minutes, seconds
  uint64_t fileTime;      // 8, 9: time stamp of area file 1 (100 ns since
                          // 1601, UTC), shown in local time
};

// Writes event for area; s (may be null) is the session it concerns, args
// (may be null for events without arguments: zeros) its arguments.
// Nothing is written for event 3 of a session whose login state is 0, nor
// for an event number outside 1-14.
void SrvUserLog(SrvInstance* area, const SrvSession* s, int event, const SrvUserLogArgs* args);
