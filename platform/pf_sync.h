// pf_sync.h - events and recursive mutexes as waitable handles.
// Owns: PfEventCreate/Set/Reset, PfMutexCreate/Unlock; waiting and taking
// go through PfObject::Wait (0 signalled or taken, 1 timed out, negative
// Windows error), closing through PfClose.
// Not here: threads (pf_thread.h), named shared memory (the heap).
//
// The objects are in-process for now. Their whole state sits in one plain
// record (mutex, condition variable, flags, owner) that refers to nothing
// outside itself, so a process-shared named variant can place the same
// record in a shared mapping with process-shared attributes.
#pragma once

#include <cstdint>

#include "platform/pf_handle.h"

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
