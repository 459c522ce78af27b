// pf_vm.h - virtual memory: reserve, commit, decommit, release, page locking.
// Owns: the page-level calls the own heap and its page and big blocks sit on,
// and the stand-in for the Windows working-set size.
// Linux overcommits, so "commit" is only the change of access (mprotect);
// what is committed is counted by the callers (the heap's counters), never
// asked of the kernel. Locking is mlock within RLIMIT_MEMLOCK.
// Every call is safe from any thread; none allocates from the C++ heap.
#pragma once

#include <cstddef>
#include <cstdint>

// Windows ERROR_WORKING_SET_QUOTA: the working-set stand-in refused a size.
inline constexpr int kWinErrWorkingSetQuota = 1453;

// The system page size in bytes (a power of two).
size_t PfVmPageSize();

// Reserves n bytes (rounded up to whole pages) without access rights.
// Returns the page-aligned base, or null when n is 0 or the space is not there.
void* PfVmReserve(size_t n);

// Makes [p, p + n) of a reservation readable and writable. p page-aligned.
// Returns 0 or minus a Windows error.
int PfVmCommit(void* p, size_t n);

// Gives the pages of [p, p + n) back (their contents are lost: a later commit
// reads zeros) and removes access. Locked pages must be unlocked first.
int PfVmDecommit(void* p, size_t n);

// Drops the contents of committed pages [p, p + n), which stay committed:
// the next touch reads zeros, and only pages touched again take memory.
// p page-aligned. Returns 0 or minus a Windows error.
int PfVmDiscard(void* p, size_t n);

// Makes the committed pages of [p, p + n) resident now, as first writes
// would, without changing what they hold (other threads may use them
// meanwhile), so that their first touches later take no page faults. The
// range need not be page-aligned: every page it touches is meant. 0, or
// minus a Windows error (the pages then fault in as they are touched).
int PfVmPrefault(void* p, size_t n);

// Releases a whole reservation made by PfVmReserve(n).
int PfVmRelease(void* p, size_t n);

// Locks / unlocks committed pages in RAM (mlock / munlock).
int PfVmLock(void* p, size_t n);
int PfVmUnlock(void* p, size_t n);

// The bytes this process may lock (RLIMIT_MEMLOCK, soft limit);
// UINT64_MAX when unlimited.
uint64_t PfVmLockLimit();

// Working-set stand-in: a pair is accepted when minBytes <= maxBytes and
// minBytes lies within what the process may lock; returns 0, or
// -kWinErrWorkingSetQuota / -kWinErrInvalidParameter and keeps the old pair.
int PfVmSetWorkingSet(uint64_t minBytes, uint64_t maxBytes);

// The last accepted pair; before any, both are what RLIMIT_MEMLOCK allows.
void PfVmGetWorkingSet(uint64_t* minBytes, uint64_t* maxBytes);
