// errcode.h - the 32-bit message code every subsystem reports errors with.
// Owns: SrvErrCode, its fields and flags, and the codes the server core
// raises by name. The texts and the writer are in errlog.h.
//
//   bits  0-15  message number
//   bits 16-19  category (kSrvCat*)
//   bits 20-23  class (kSrvClass*)
//   bit  28     abort: the request of the calling session ends
//   bit  29     with bit 28: the raiser holds the area's segment-cache mutex
//   bit  31     fatal: the process ends with exit code 1 after the entry
// The message table is keyed by the whole code, so the same number in
// another category or class is another message.
#pragma once

#include <cstdint>

using SrvErrCode = uint32_t;

inline constexpr SrvErrCode kSrvErrAbort = 0x10000000u;
inline constexpr SrvErrCode kSrvErrCacheHeld = 0x20000000u;
inline constexpr SrvErrCode kSrvErrFatal = 0x80000000u;

// Categories (bits 16-19); 7 and 8 only in the hot-standby log.
inline constexpr uint32_t kSrvCatNone = 0;
inline constexpr uint32_t kSrvCatInit = 1;
inline constexpr uint32_t kSrvCatData = 2;
inline constexpr uint32_t kSrvCatRequest = 3;
inline constexpr uint32_t kSrvCatIo = 4;
inline constexpr uint32_t kSrvCatSystem = 5;
inline constexpr uint32_t kSrvCatInternal = 6;
inline constexpr uint32_t kSrvCatMaster = 7;
inline constexpr uint32_t kSrvCatSlave = 8;

// Classes (bits 20-23): information, warning, system notice, errors of
// rising severity E1 to E4.
inline constexpr uint32_t kSrvClassInfo = 0;
inline constexpr uint32_t kSrvClassWarning = 1;
inline constexpr uint32_t kSrvClassSystem = 2;
inline constexpr uint32_t kSrvClassE1 = 3;
inline constexpr uint32_t kSrvClassE2 = 4;
inline constexpr uint32_t kSrvClassE3 = 5;
inline constexpr uint32_t kSrvClassE4 = 6;

inline constexpr uint32_t SrvErrNumber(SrvErrCode c) { return c & 0xFFFFu; }
inline constexpr uint32_t SrvErrCategory(SrvErrCode c) { return (c >> 16) & 0xFu; }
inline constexpr uint32_t SrvErrClass(SrvErrCode c) { return (c >> 20) & 0xFu; }
inline constexpr bool SrvErrIsAbort(SrvErrCode c) { return (c & kSrvErrAbort) != 0; }
inline constexpr bool SrvErrIsFatal(SrvErrCode c) { return (c & kSrvErrFatal) != 0; }

// Severity an aborted request replies in its value: E1 1 to E4 4, else 0.
inline constexpr int32_t SrvErrSeverity(SrvErrCode c) {
  uint32_t k = SrvErrClass(c);
  return k >= kSrvClassE1 && k <= kSrvClassE4 ? int32_t(k - kSrvClassE1 + 1) : 0;
}

// Reply status of an aborted request by category (REQUEST 11, DATA 12,
// I/O 13, SYSTEM 14, INTERNAL 15); -1 leaves the status as it was.
inline constexpr int SrvErrReplyStatus(SrvErrCode c) {
  switch (SrvErrCategory(c)) {
    case kSrvCatRequest: return 11;
    case kSrvCatData: return 12;
    case kSrvCatIo: return 13;
    case kSrvCatSystem: return 14;
    case kSrvCatInternal: return 15;
    default: return -1;
  }
}

// Codes the server core raises by name.
inline constexpr SrvErrCode kSrvMsgServiceStart = 0x10102;      // "Service start requested"
inline constexpr SrvErrCode kSrvMsgServiceRunning = 0x10103;    // "Service running"
inline constexpr SrvErrCode kSrvMsgServiceStop = 0x10104;       // "Service stop requested"
inline constexpr SrvErrCode kSrvMsgServiceStopped = 0x10105;    // "Service stopped"
inline constexpr SrvErrCode kSrvMsgServiceShutdown = 0x10106;   // "Service shutdown requested"
inline constexpr SrvErrCode kSrvMsgHsbStartFailed = 0x110130;   // hot-standby listener
inline constexpr SrvErrCode kSrvMsgAlertTest = 0x110141;
inline constexpr SrvErrCode kSrvMsgAreaCreated = 0x120306;      // "%s" = path of area file n
inline constexpr SrvErrCode kSrvMsgUserLogOpen = 0x140401;
inline constexpr SrvErrCode kSrvMsgUserLogWrite = 0x140402;
inline constexpr SrvErrCode kSrvMsgAlertMailFailed = 0x150510;  // never handed to the alerts
inline constexpr SrvErrCode kSrvMsgOutOfMemory = 0x210112;
inline constexpr SrvErrCode kSrvMsgConnService = 0x210113;      // listener / transports
inline constexpr SrvErrCode kSrvMsgCrcError = 0x10330213;       // aborting, yet returns
inline constexpr SrvErrCode kSrvMsgBadAsyncCmd = 0x330211;      // "%d": a job answer's command
inline constexpr SrvErrCode kSrvMsgNoMemoryArg = 0x350501;      // "Out of memory (%d)"
