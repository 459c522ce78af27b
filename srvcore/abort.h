// abort.h - unwinding of the server: the abort of a request and the end of
// a thread, as C++ exceptions.
// Owns: cSrvAbort (unwinds to the session's request frame with a value),
// cSrvThreadEnd (unwinds to the thread's top frame), the top frame itself
// and the thread start that puts every server thread under one.
//
// Rules
// 1. Every lock and every count a thread holds is held by a guard object,
//    so an unwind releases it on the way (a mutex, the cache mutex of a
//    raiser with kSrvErrCacheHeld, a running-thread count).
// 2. Nothing throws across a thread boundary or a C callback: the top frame
//    catches both types; a request frame (the dispatcher) catches cSrvAbort
//    only, never cSrvThreadEnd.
// 3. Nothing that can unwind is called from a destructor.
#pragma once

#include <cstdint>

#include "foundation/thread.h"
#include "srvcore/errcode.h"

// Unwind values of a request frame.
inline constexpr int kSrvUnwindRestart = 16;    // write conflict: the same request runs again
inline constexpr int kSrvUnwindLockWait = 32;   // a lock wait gave the request up
inline constexpr int kSrvUnwindAbort = 64;      // an aborting error was logged

// Unwinds to the request frame of the calling session. The frame that
// catches it sleeps pauseMs after the unwind released the raiser's locks
// (an aborting error slows a client that keeps provoking it).
struct cSrvAbort {
  int value;           // kSrvUnwind*
  SrvErrCode code;     // the logged code (0 for restart and lock wait)
  uint32_t pauseMs;
};

// Unwinds to the top frame of the calling thread, which then ends: an
// aborting error raised where no session was found.
struct cSrvThreadEnd {
  SrvErrCode code;
};

// Runs proc(arg) as the top frame of a thread: a cSrvThreadEnd, or a
// cSrvAbort that no request frame caught, ends there. Returns proc's
// result, or 0 after an unwind; *unwound (may be null) gets the code that
// unwound, 0 when proc returned. Frames may nest (an inner one catches).
uint32_t SrvThreadTop(tSysThreadProc proc, void* arg, SrvErrCode* unwound = nullptr);

// 1 when the calling thread runs under a top frame, else 0.
int SrvThreadHasTop();

// Ends the calling thread for code: unwinds to its top frame, or, on a
// thread without one, ends it through SysThreadExit (whose unwind runs
// destructors as well). Never returns.
[[noreturn]] void SrvThreadEndUnwind(SrvErrCode code);

// SysThreadStart with proc running under SrvThreadTop. 1 started, 0 failed.
int SrvThreadStart(tSysThreadProc proc, uint32_t stackBytes, void* arg, int highest,
                   uint32_t* outId);
