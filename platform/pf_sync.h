// pf_sync.h - events and recursive mutexes as waitable handles.
// Owns: PfEventCreate/Set/Reset, PfMutexCreate/Unlock and their named,
// process-shared variants; waiting and taking go through PfObject::Wait
// (0 signalled or taken, 1 timed out, negative Windows error), closing
// through PfClose.
// Not here: threads (pf_thread.h), the named sections themselves (pf_shm.h).
//
// In-process objects keep their whole state in one plain record (mutex,
// condition variable, flags, owner). Named objects live in small named
// sections (pf_shm.h: the named-object mode, the group, stale names of dead
// creators reclaimed): a named event is a futex word, so a waiter that is
// killed never holds up the process that sets it (a process-shared
// condition variable can block its signaller for ever once a waiter died);
// a named mutex is a robust, recursive, process-shared pthread mutex, taken
// over by the next waiter when its owner dies (Windows reports that as an
// abandoned mutex, which the waiter owns as well).
#pragma once

#include <cstdint>

#include "platform/pf_handle.h"

// One pause of a spin-wait: lets the sibling hardware thread run and
// eases the memory traffic of the loop.
inline void PfCpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Timeout value that means "wait without limit" for PfObject::Wait.
inline constexpr int64_t kPfWaitForever = -1;

// A new event. manualReset: stays signalled until PfEventReset and wakes
// every waiter; otherwise each successful wait consumes the signal and one
// Set releases exactly one waiter. Null when the system refuses the
// resources.
tSysHandle PfEventCreate(bool manualReset, bool initialState);

// Signal / clear an event: 0, or -kWinErrInvalidHandle for a null handle or
// one that is not an event. Safe from any thread while the handle is open.
int PfEventSet(tSysHandle ev);
int PfEventReset(tSysHandle ev);

// A new recursive mutex, not owned. Null when resources are refused.
// Wait takes it (again, for the owner: each take needs one unlock).
tSysHandle PfMutexCreate();

// Gives back one take: 0; -kWinErrNotOwner when the calling thread does not
// own it; -kWinErrInvalidHandle for null or a handle of another kind.
int PfMutexUnlock(tSysHandle mu);

// ---- named objects, shared between processes ----

// Creates the named event / mutex (events: manual or auto-reset, initial
// state as given; mutexes not owned). 0 with *out set, or minus a Windows
// error: 183 when a live creator holds the name, 123 for a bad name, 87 for
// a null out. Closing the creator's handle removes the name.
int PfEventCreateNamed(const char* name, bool manualReset, bool initialState, tSysHandle* out);
int PfMutexCreateNamed(const char* name, tSysHandle* out);

// Opens the named event / mutex a live creator made. 0 with *out set, or
// minus a Windows error: 2 when there is none (or its creator died), 6 when
// the name belongs to an object of another kind.
int PfEventOpenNamed(const char* name, tSysHandle* out);
int PfMutexOpenNamed(const char* name, tSysHandle* out);

// Removes the name of a named event, mutex or section that this process
// created: no one can open it by name any more, every handle already open
// keeps working. 0, or -kWinErrInvalidHandle for any other handle.
int PfNamedRemove(tSysHandle h);
