// seglock.h - segment locks between transactions: a session that meets
// another transaction's private copy, the deadlock check, the queues of
// sessions waiting for a transaction, and how waiters are woken.
// Owns: SegCheckConflict, SegCheckDQ, SegWakeTxWaiters, the 2000 ms wait
// step with its interim replies and user-log line.
// Not here: fixes and the entry queues (segcache.h), the rollback of
// levels (segtrans.h).
//
// A fix is a shared lock counted on a cache entry; a private copy is an
// exclusive lock on the segment's shared image (0x0020). A session that
// must write over (or read through) another transaction's copy waits in
// that transaction's queue until it ends. A writer first rolls back its own
// innermost level and gives up its fixes, so no waiter holds what another
// needs; a cycle of waiters is broken by rolling back the one with the
// least work. The end of a lock hands each segment that writers holding
// nothing wait for to the oldest of them; the younger ones queue behind it
// in order (seglock.cpp, HandOut), until its transaction or its request
// ends. Both restarts unwind by cSrvAbort (srvcore/abort.h):
// kSrvUnwindRestart (16) runs the same request again, kSrvUnwindLockWait
// (32) ends it.
//
// Lock order: the cache mutex guards every queue and wake status; a session
// waits only on its own event, with the cache mutex released.
#pragma once

#include <cstdint>

struct SrvInstance;
struct SrvSession;
struct EngSession;

// The first, bounded wait of a conflict; after it the client is told that
// the request waits, and the wait goes on without limit.
inline constexpr uint32_t kSegWaitStepMs = 2000;

// Called with the cache mutex held once, when the shared image at frame is
// write-locked by another transaction. 0: no wait was needed (a deadlock
// was resolved in the caller's favour and the lock is gone), mutex still
// held. 1: waited for a read (the caller reads again), mutex released.
// After a wait for a write it does not return: it unwinds with 16, the
// mutex released (the unwind is long, and every other thread would wait
// for it; the cache's guards see that their take is gone). Chosen as
// deadlock victim, it unwinds with 32 holding the mutex once again, so the
// caller's guard gives it back. A wait that ends with
// status 128 (area closing) ends the session. Aborts on an inconsistent
// cache (0x30560622, 0x30560623, 0x30560624, 0x30560630).
int SegCheckConflict(SrvSession* s, int32_t frame, int isRead);

// Deadlock check under the cache mutex, before requester queues behind
// holder: 0 no cycle; 1 another session of the cycle (the one with the
// least work) was rolled back and woken with 32. When the requester itself
// has the least work it is rolled back and unwinds with 32 (mutex held, as
// above).
int SegCheckDQ(SrvSession* requester, EngSession* holder);

// Lets go the sessions in holder's transaction queue whose wait level is
// above level (0: all) with status 0; the others stay queued in order.
// Writers that hold nothing and wait for the same segment: the oldest is
// woken, the others queue behind it. Cache mutex held.
void SegWakeTxWaiters(EngSession* holder, uint8_t level);

// The end of s's request (the dispatcher) or of its session (the detach):
// waiters still queued behind s by a hand-over are handed on. Takes the
// cache mutex only when there are such waiters; not held by the caller.
void SegHandOn(SrvSession* s);

// Before s makes a new copy of seg (cache mutex held once): a segment that
// the end of a lock handed to another waiter is that one's until it writes
// it; a writer that holds nothing outside its innermost level queues
// behind it and unwinds with 16 as in a write conflict. 0: go on (also
// for the session seg was handed to, which now holds it by its copy, and
// for a segment whose cached image is free: freed since it was handed, it
// is taken anew from the free map, and its hand ends).
int SegCheckHanded(SrvSession* s, uint32_t seg);

// Installs SegCheckConflict and SegCheckHanded as the segment cache's lock
// hooks (enghooks.h).
// Called at start, before any area opens.
void SegLockInstall();
