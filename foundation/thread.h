// thread.h - threads, waits, events, mutexes and sleeping.
// Owns: the foundation's thread and wait calls over platform/pf_thread.h and
// platform/pf_sync.h.
// Threads are never joined: SysThreadStart closes the thread's handle, and
// stopping is done by flags, events and polling. Events and mutexes are
// closed like every other handle, by SysFileClose (or PfClose).
#pragma once

#include <cstdint>

#include "platform/pf_handle.h"

// Routine of a started thread; its result is ignored (exit code 0).
using tSysThreadProc = uint32_t (*)(void* arg);

// Milliseconds for SysWaitTimeout that mean "no limit".
inline constexpr uint32_t kSysWaitForever = 0xFFFFFFFFu;

// Stack size of threads that run procedures (server jobs); every other
// request is raised to the platform's floor of 256 KB.
inline constexpr uint32_t kSysThreadStackJob = 1024u * 1024u;

// Starts proc(arg) on a new thread with at least stackBytes of stack (raised
// to the platform's floor), at the highest priority the process may give
// when highest is nonzero (best effort). *outId (may be null) gets the new
// thread's id. The thread's handle is closed at once. Returns 1 started,
// 0 failed. Any thread may call it.
int SysThreadStart(tSysThreadProc proc, uint32_t stackBytes, void* arg, int highest,
                   uint32_t* outId);

// Ends the calling thread (exit code 0); destructors of its frames run.
// Thread routines end through it or by returning.
[[noreturn]] void SysThreadExit();

// Id of the calling thread, also stored through out when it is not null.
uint32_t SysThreadId(uint32_t* out = nullptr);

// Names the calling thread for debuggers (the first 15 characters) and
// returns name. Named threads call it first.
const char* SysThreadSetName(const char* name);

// Waits without limit for an event, mutex or thread handle (a mutex is then
// owned by the caller). 0 when signalled; minus a Windows error when the
// handle cannot be waited on (null, closed kind, file).
int SysWait(tSysHandle h);

// Waits at most ms milliseconds (kSysWaitForever: no limit). 1 when the time
// ran out, 0 when the handle was signalled (a mutex is then owned), and
// minus a Windows error when the wait failed, so that a caller that loops
// while the result is 1 never spins on a bad handle.
int SysWaitTimeout(tSysHandle h, uint32_t ms);

// Sleeps at least ms milliseconds.
void SysSleep(uint32_t ms);

// A new event: manual nonzero = manual-reset (stays signalled, wakes every
// waiter), else auto-reset (one wait consumes it, one set releases exactly
// one waiter); initial nonzero = created signalled. Null when resources are
// refused.
tSysHandle SysEventCreate(int manual, int initial);

// Signal / clear an event: 0, or minus a Windows error for a null handle or
// one that is not an event.
int SysEventSet(tSysHandle ev);
int SysEventReset(tSysHandle ev);

// A new recursive mutex, not owned; null when resources are refused.
tSysHandle SysMutexCreate();

// Takes the mutex, waiting without limit; the owner may take it again and
// gives each take back with SysMutexUnlock. 0, or minus a Windows error.
int SysMutexLock(tSysHandle mu);

// Gives back one take: 0; minus ERROR_NOT_OWNER when the calling thread does
// not own the mutex; minus a Windows error for a bad handle.
int SysMutexUnlock(tSysHandle mu);

// Holds a mutex handle for one scope; the handle must outlive the guard.
// A null handle is allowed and makes the guard do nothing.
class cSysMutexGuard {
 public:
  explicit cSysMutexGuard(tSysHandle mu) : mu_(mu) { SysMutexLock(mu_); }
  ~cSysMutexGuard() { SysMutexUnlock(mu_); }
  cSysMutexGuard(const cSysMutexGuard&) = delete;
  cSysMutexGuard& operator=(const cSysMutexGuard&) = delete;

 private:
  const tSysHandle mu_;
};
