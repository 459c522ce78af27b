// engcodes.h - the error-log codes the area files and the segment cache
// raise (texts in the server core's message table, srvcore/errlog.cpp).
// 0x10.../0x30...: abort the request; 0x80...: end the server; else logged.
#pragma once

#include "srvcore/errcode.h"

// Area open and run.
inline constexpr SrvErrCode kEngMsgRepairStarted = 0x120307;   // "Automatic Diagnosis & Recover started"
inline constexpr SrvErrCode kEngMsgRepairFinished = 0x120308;
inline constexpr SrvErrCode kEngMsgRepairFailed = 0x520309;    // (%d)
inline constexpr SrvErrCode kEngMsgOutOfMemory = 0x350501;     // "Out of memory (%d)"
inline constexpr SrvErrCode kEngMsgOutOfMemoryFatal = 0x80650503;   // "OUT OF MEMORY (%d)"
inline constexpr SrvErrCode kEngMsgFreeSpaceMemory = 0x210112;  // "Out of memory"
inline constexpr SrvErrCode kEngMsgTrsReadFault = 0x80640421;  // "TRANSACTION FILE: READ FAULT"
inline constexpr SrvErrCode kEngMsgTrsWriteFault = 0x30440415; // "Transaction file: write fault"
inline constexpr SrvErrCode kEngMsgFreeSpaceExhausted = 0x10540418;
// Checked segment I/O (mended: the Part leaves segment I/O unchecked).
inline constexpr SrvErrCode kEngMsgAreaReadFault = 0x10540419;   // "Data area: read fault (segment %d)"
inline constexpr SrvErrCode kEngMsgAreaWriteFault = 0x54041A;    // "Data area: write fault (segment %d)"

// Segment cache.
inline constexpr SrvErrCode kSegMsgFreeTrcFile = 0x560601;
inline constexpr SrvErrCode kSegMsgKillFixed = 0x560602;
inline constexpr SrvErrCode kSegMsgUnLockUnderflow = 0x560603;
inline constexpr SrvErrCode kSegMsgSlvNotEmpty = 0x560604;
inline constexpr SrvErrCode kSegMsgMarkList = 0x560605;   // (%d) the list code
inline constexpr SrvErrCode kSegMsgUpdList = 0x560607;
inline constexpr SrvErrCode kSegMsgNewInUse = 0x560609;   // (%d) the segment
inline constexpr SrvErrCode kSegMsgSeg0 = 0x10560611;     // (%d)
inline constexpr SrvErrCode kSegMsgRwSlot = 0x10560612;   // (%d)
inline constexpr SrvErrCode kSegMsgTreeSegment = 0x10420324;   // "Invalid tree segment %s"
inline constexpr SrvErrCode kSegMsgAllocTrcFile = 0x30560621;
inline constexpr SrvErrCode kSegMsgMoveEntry = 0x30560627;
inline constexpr SrvErrCode kSegMsgScanLruEmpty = 0x3056062B;
inline constexpr SrvErrCode kSegMsgUnLinkHash = 0x3056062C;
inline constexpr SrvErrCode kSegMsgLockOverflow = 0x3056062D;
inline constexpr SrvErrCode kSegMsgWriteSeg0 = 0x3056062E;
inline constexpr SrvErrCode kSegMsgWriteUser = 0x3056062F;

// Places of the out-of-memory codes.
inline constexpr int kEngPlaceCacheCreate = 102;
inline constexpr int kEngPlaceEntryTable = 141;
