// thread.cpp - the foundation's thread and wait calls.
// Thin: all state lives in the platform objects; these calls keep none.
#include "foundation/thread.h"

#include "platform/pf_clock.h"
#include "platform/pf_sync.h"
#include "platform/pf_thread.h"
#include "platform/pf_winerr.h"

// Translates the Sys calls into platform calls and their results into the foundation's
// conventions. Integer flags become bools, and a thread start turns the platform's 0 for success
// into 1, passing null for the handle it does not want. Waits reject a null handle before using
// the object's own Wait, and locking a mutex is such a wait after a kind check.
int SysThreadStart(tSysThreadProc proc, uint32_t stackBytes, void* arg, int highest,
                   uint32_t* outId) {
  return PfThreadStart(proc, arg, stackBytes, highest != 0, outId, nullptr) == 0 ? 1 : 0;
}

void SysThreadExit() { PfThreadExit(); }

uint32_t SysThreadId(uint32_t* out) {
  uint32_t id = PfThreadId();
  if (out != nullptr) *out = id;
  return id;
}

const char* SysThreadSetName(const char* name) {
  PfThreadSetName(name);
  return name;
}

int SysWait(tSysHandle h) {
  if (h == kSysNullHandle) return -kWinErrInvalidHandle;
  int rc = h->Wait(kPfWaitForever);
  return rc == 1 ? -kWinErrWaitTimeout : rc;   // 1 cannot happen without a limit
}

int SysWaitTimeout(tSysHandle h, uint32_t ms) {
  if (h == kSysNullHandle) return -kWinErrInvalidHandle;
  // The unlimited value is mapped explicitly; merely widened, 0xFFFFFFFF would be a limit of about
  // 49.7 days.
  return h->Wait(ms == kSysWaitForever ? kPfWaitForever : int64_t(ms));
}

void SysSleep(uint32_t ms) { PfSleepMs(ms); }

tSysHandle SysEventCreate(int manual, int initial) {
  return PfEventCreate(manual != 0, initial != 0);
}

int SysEventSet(tSysHandle ev) { return PfEventSet(ev); }
int SysEventReset(tSysHandle ev) { return PfEventReset(ev); }

tSysHandle SysMutexCreate() { return PfMutexCreate(); }

int SysMutexLock(tSysHandle mu) {
  // Null is tested first because kind is read through the handle.
  if (mu == kSysNullHandle || mu->kind != PfObject::Kind::kMutex) return -kWinErrInvalidHandle;
  return SysWait(mu);
}

int SysMutexUnlock(tSysHandle mu) { return PfMutexUnlock(mu); }
