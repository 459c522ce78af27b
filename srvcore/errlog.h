// errlog.h - the error log: the one writer through which every part of the
// server reports a coded error, and the hot-standby log beside it.
// Owns: the message tables, the line layout, the choice of the file (the
// area's ".err" or the server's "t52_serv.err"), the hand-over of warnings
// and errors to the alert manager, and the abort and fatal handling of
// aborting and fatal codes. Also the server directory, which names the
// server's own log files.
// Not here: the codes themselves (errcode.h), the unwinding (abort.h).
//
// Each entry opens its file, writes its line and closes it again. A file
// is opened for appending and every line is one write, so lines of
// concurrent writers, also of other processes, never overlap; writers of
// one file in this process take its lock (the area's error-log mutex, or a
// lock of the server log / the hot-standby logs), so a new file gets its
// header line exactly once. Texts that come from outside (names, paths)
// have their control characters replaced by blanks, so that one entry is
// always one line.
//
// Calls into parts above the server core go through hooks that those
// parts install at start; each is null until then, and a null hook is
// what "no such part" means (no segment locks, no dictionary, no alerts).
// Any thread may call every function here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "srvcore/errcode.h"

struct SrvInstance;
struct SrvSession;

// Header lines (without their CR LF).
inline constexpr const char* kSrvLogHeader =
    "Date        Time         ID  Ops   Cl  Type      Message";
inline constexpr const char* kSrvHsbHeader = "Date        Time      CID  Cl  Type    Message";

// How long an aborting code with a calling session delays its request.
inline constexpr uint32_t kSrvAbortPauseMs = 2000;

// ---- the server directory ----

// Sets the directory of the server's own files (with or without a trailing
// '/'; '\' counts as '/'). Start-up calls it once, before other threads
// run. 1, or 0 when dir is longer than 255 characters (nothing changes).
int SrvSetServerDir(const char* dir);
// The server directory with its trailing '/', or "" before it was set.
const char* SrvServerDir();

// ---- the writers ----

// Reports code without arguments (both -1) for area, or for the server
// when area is null.
void SrvLogError(SrvInstance* area, SrvErrCode code);
// Reports code with two integer arguments. With arg2 = -2, arg1 is a tree
// number and the text's "%s" becomes a file and key reference.
void SrvLogErrorArgs(SrvInstance* area, SrvErrCode code, int32_t arg1, int32_t arg2);

// The writer behind both:
// 1. finds the calling session: the slot of area whose thread id is the
//    caller's; none without an area or a match;
// 2. builds the text and writes the line (a file that cannot be opened
//    loses the line, and the rest still happens);
// 3. hands the log path and code to the alert manager unless the class is
//    "i" or "S" or the code is the alert manager's own failure;
// 4. with kSrvErrAbort and a calling session: releases the session's
//    shared segment locks, sets its reply value to the severity and its
//    status by category, and throws cSrvAbort (kSrvUnwindAbort, pause
//    kSrvAbortPauseMs) to its request frame; the raiser's own locks, the
//    cache mutex of kSrvErrCacheHeld among them, go with the unwind. The
//    CRC error (kSrvMsgCrcError) instead pauses here and returns.
//    Without a session: the CRC error returns, every other aborting code
//    ends the calling thread (SrvThreadEndUnwind);
// 5. with kSrvErrFatal: the process ends with exit code 1.
void SrvLogWrite(SrvInstance* area, SrvErrCode code, int32_t arg1, int32_t arg2);

// The message codes that an error-log line written by SrvLogWrite (its CR
// LF may be left off) can stand for: every code whose class, category and
// text match the line, the text's numbers and references taken as any
// value; a line of an unknown code ("unspecified error N") gives N. Up to
// max codes into codes; returns how many matched (0: not a line of ours).
// For tests and tools that read the logs back.
int SrvLogLineCodes(const char* line, uint32_t* codes, int max);

// Looks tree number *number up in area's data-structure dictionary: 1 when
// a file's own tree (*keyIndex 0) or its n-th key tree (*keyIndex n) has it,
// with the file number put into the low 16 bits of *number; 0 when not
// found or when there is no dictionary (no area, no hook installed).
int SrvLogTreeToFileKey(SrvInstance* area, uint32_t* number, int* keyIndex);

// The hot-standby log: the line of code (its category 7 says master, 8
// slave) for connection conn with arg1, arg2 and text (may be null) in
// basePath + ".hsb", or in the server's "t52_serv.hsb" when basePath is
// null. The message key is the code without its category bits.
void SrvLogHsb(const char* basePath, uint32_t conn, uint32_t code, int32_t arg1, int32_t arg2,
               const char* text);

// ---- hooks of the parts above ----

// The segment cache: releases all shared segment locks of s; cacheHeld
// tells that the caller holds the area's cache mutex (kSrvErrCacheHeld).
using tSrvHookSegUnLock = void (*)(SrvSession* s, int cacheHeld);
// The structure dictionary: the file and key index of a tree number; as
// SrvLogTreeToFileKey, giving the file number in *file.
using tSrvHookTreeToFileKey = int (*)(SrvInstance* area, uint32_t tree, uint16_t* file,
                                      int* keyIndex);
// The alert manager (SrvAlertAdd): a warning or error was written to the
// log file at logPath.
using tSrvHookAlertAdd = void (*)(const char* logPath, uint32_t code);
// The window build's start-up error box, shown for class "S" codes of
// category INIT before their line is written.
using tSrvHookInitErrorBox = void (*)(SrvInstance* area, SrvErrCode code);

// Installs (or, with null, removes) a hook. Upper layers call these at
// start, before the hooks can be needed.
void SrvLogSetSegUnLockHook(tSrvHookSegUnLock fn);
void SrvLogSetTreeHook(tSrvHookTreeToFileKey fn);
void SrvLogSetAlertHook(tSrvHookAlertAdd fn);
void SrvLogSetInitErrorBoxHook(tSrvHookInitErrorBox fn);
