// segcache.h - the segment cache of an open area: 2048-byte frames, one
// entry per cached image, the hash by segment number, eight aging usage
// classes, private copies per session and transaction level, the
// committed list and the three flush lists, images swapped to ".trs", and
// the checkpoint flush SegUpdate.
// Owns: SegCache (inside EngArea), EngSession (a session's cache and
// transaction state), the entry queues on which sessions wait for a
// frame's I/O or a commit.
// Not here: the transaction calls SegBOT/SegEOT/SegRBT and the conflict
// and deadlock handling (they build on the copy primitives below), the
// log, the free map (enghooks.h), segment I/O and the header (areafile.h).
//
// Lock order: checkpoint mutex, commit mutex, cache mutex; the swap-file
// and file-I/O mutexes are taken only with the cache mutex released.
// The cache mutex guards every field of SegCache and the cache fields of
// every EngSession; every take goes through its gate (engarea.h), past
// which fixes of cached images and releases of fixes run without it. It is never held during disk I/O or while a session
// waits: an entry whose frame is read or written carries 0x0001 (or 0x0002
// in a flush) and the mutex is released around the transfer; sessions
// that need that entry queue on it and wait on their own event.
//
// A frame index (0 .. frames-1) names a frame; an entry index from the
// frame count up names an overflow entry, whose image lies in ".trs" slot
// (entry - frames + 1). Calls that return a frame return -1 for none.
//
// Errors: the 0x1056/0x3056 codes abort the request (the error log
// releases the session's fixes and unwinds to its request frame); the
// 0x56 codes are only logged. A read fault of an area file aborts the
// request (0x10540419); a failed area write in a checkpoint is logged
// (0x54041A), the image stays dirty and the header is not written as closed.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/pf_handle.h"

struct SrvInstance;
struct SrvSession;
struct cTreeNodeIndex;
struct SegNodeIx;
struct EngCacheGate;

// Entry flags.
inline constexpr uint16_t kSegIo = 0x0001;          // frame I/O in progress; waiters queue
inline constexpr uint16_t kSegFlushing = 0x0002;    // being written by a flush
inline constexpr uint16_t kSegCommitting = 0x0004;  // private copy being published
inline constexpr uint16_t kSegDrainWait = 0x0008;   // a committer waits for the fixes (owner)
inline constexpr uint16_t kSegPrivate = 0x0010;     // private copy of a transaction
inline constexpr uint16_t kSegWriteLocked = 0x0020; // shared image with a private copy elsewhere
inline constexpr uint16_t kSegOnSlv = 0x0040;       // to be sent to the hot standby
inline constexpr uint16_t kSegCommitted = 0x0080;   // committed, not yet flushed
inline constexpr uint16_t kSegDirty = 0x0100;       // must reach the area before reuse
inline constexpr uint16_t kSegInFlush = 0x0200;     // taken into the running flush
inline constexpr uint16_t kSegOnUpd = 0x0400;       // to be written to the area now
inline constexpr uint16_t kSegDrop = 0x0800;        // drop when its I/O or list ends
inline constexpr uint16_t kSegNewAlloc = 0x1000;    // allocated in this transaction
inline constexpr uint16_t kSegFreed = 0x2000;       // the image is a freed segment
inline constexpr uint16_t kSegReused = 0x4000;      // outer-level freed copy handed out again
inline constexpr uint16_t kSegOverflowFree = 0x8000;   // overflow entry not in use

// List codes: the prev field of a list's first entry and the next field of
// its last entry hold the list's code.
inline constexpr int32_t kSegListNone = -1;
inline constexpr int32_t kSegListPrivate = -2;
inline constexpr int32_t kSegListCommitted = -3;
inline constexpr int32_t kSegListUpd = -4;
inline constexpr int32_t kSegListAfi = -5;
inline constexpr int32_t kSegListSlv = -6;

// Wake statuses (the first four set by the queue a session joins).
inline constexpr uint8_t kSegWakeNormal = 0;
inline constexpr uint8_t kSegWakeTx = 1;          // waits for another transaction
inline constexpr uint8_t kSegWakeIo = 2;          // waits for an entry's I/O
inline constexpr uint8_t kSegWakeCommit = 4;      // waits for a copy being committed
inline constexpr uint8_t kSegWakeDrain = 8;       // committer waits for fixes to drain
inline constexpr uint8_t kSegWakeVictim = 32;     // rolled back as deadlock victim
inline constexpr uint8_t kSegWakeClosing = 128;   // the area closes: the session ends

// Checkpoint types of SegUpdate.
inline constexpr int kSegFlushCheckpoint = 0;
inline constexpr int kSegFlushStandby = 1;
inline constexpr int kSegFlushLogOnly = 2;
inline constexpr int kSegFlushReadOnly = 3;
inline constexpr int kSegFlushClose = 4;

inline constexpr int kSegMaxFixes = 64;           // fixed entries of one request
inline constexpr uint32_t kSegOverflowStep = 1024;
inline constexpr int kSegClasses = 8;
inline constexpr uint32_t kSegHandedMax = 512;   // one per session slot
inline constexpr uint32_t kSegTouchMax = 256;    // touches left for the next take of the mutex
inline constexpr int kSegOwnTouchMax = 32;       // touches a session's fast fixes keep

// One cached image. The Part's entry is 24 bytes with an 8-bit fix count;
// 512 sessions can fix one root at once, so the count is 16 bits here.
struct SegEntry {
  uint32_t seg;        // 0 = empty
  int32_t hashNext;    // -1 = end; a free overflow entry: the next free one
  int32_t prev;        // list place, or the list code at the ends; -1 in no list
  int32_t next;
  int16_t owner;       // slot owning a private copy / committer waiting for fixes
  int16_t waitHead;    // first session waiting on this entry, -1 none
  uint16_t flags;      // kSeg*
  uint16_t slocks;     // fixes by sessions (a fast fix or release: atomically, gate open)
  uint8_t level;       // transaction level of a private copy
  uint8_t pad[3];
};
static_assert(sizeof(SegEntry) == 28);

// Usage record of a frame (12 bytes).
struct SegUsage {
  int32_t next;        // towards the tail of its class, -1 end
  int32_t prev;        // towards the head, -1 end
  uint16_t epoch;      // epoch of the last touch
  uint8_t counter;     // usage counter
  uint8_t written;     // 1: written since the last touch (the next touch cools it)
};
static_assert(sizeof(SegUsage) == 12);

struct SegList {
  int32_t head = -1, tail = -1;
};

// Touches that fast releases left for the usage classes. A release
// reserves room (reserved grows atomically while the gate is open), writes
// its frames and then counts them in written; kSegTouchClosed in reserved
// takes no more, and whoever applies it waits for written to reach the
// reserved count first. 0 in both: empty and open.
inline constexpr uint32_t kSegTouchClosed = 0x80000000u;
struct alignas(64) SegTouchList {
  std::atomic<uint32_t> reserved{0};
  std::atomic<uint32_t> written{0};
  int32_t at[kSegTouchMax];
};

// The cache of one area; inside EngArea, guarded by its cache mutex.
// What every lookup reads (up to bucketMask) has a cache line of its own,
// apart from the usage classes and counters that takes of the mutex write.
struct SegCache {
  alignas(64) uint32_t frames = 0;   // fixed after SegCacheCreate
  uint8_t* frameMem = nullptr; // frames x 2048
  SegEntry* entries = nullptr; // frames + overflow entries
  uint32_t entryCap = 0;       // entries in use by the table (frames + overflow part)
  uint32_t entryMax = 0;       // reservation, in entries
  SegUsage* usage = nullptr;   // per frame
  SegNodeIx* nodeIx = nullptr; // per frame: the tree node index of its image (SegNodeWalk)
  int32_t* buckets = nullptr;
  uint32_t bucketMask = 0;
  alignas(64) int32_t classHead[kSegClasses];
  int32_t classTail[kSegClasses];
  uint32_t touches = 0;
  uint16_t epoch = 0;
  SegList committed, upd, afi, slv;
  // Frames from here up may have been touched; those below never were
  // since the cache was made. Fresh frames are taken from the tail of
  // class 0, highest first, so SegNew makes the next ones resident in
  // batches before they are written (SegNew).
  uint32_t prefaultFrom = 0;
  int32_t freeOverflow = -1;   // free overflow entries, chained through hashNext
  uint32_t overflowUsed = 0;   // overflow entries in use
  uint32_t overflowHigh = 0;   // 1 + highest overflow entry in use (0: none), relative
  uint32_t trsCutTo = 0;       // slots ".trs" may be cut to (0: no cut pending)
  uint32_t threshold = 0;      // early-flush mark: 80% of the frames
  uint32_t committedDirty = 0;
  uint8_t flushRequested = 0;
  tSysHandle flushEvent = kSysNullHandle;   // the flush-timer thread's event (run time)
  // Touches of frames whose fixes a fast release ended (kept from their
  // sessions' lists), applied by the next take of the mutex: a frame is
  // reused only under the mutex, so none of them is reused before. Two
  // lists: fast releases fill the active one; the release that finds it
  // full closes it, makes the other (empty) one active and applies the
  // closed one holding the mutex with the gate left open (SegTouchList).
  SegTouchList touch[2];
  std::atomic<uint32_t> touchActive{0};
  // Counters (under the cache mutex; read without it for statistics).
  // lockedFixes counts the fixes made holding the mutex; the gate's
  // stripes count the fast ones (SegCacheFixCount sums them).
  uint64_t lockedFixes = 0, misses = 0, copies = 0, waits = 0, deadlocks = 0;
  uint64_t longWaits = 0;      // lock waits that outlasted their first step
  uint64_t cacheWrites = 0;    // segment images written into the cache
  uint64_t txSerial = 0;       // the last transaction serial handed out (segtrans.h)
  uint32_t swapHigh = 0;       // most overflow entries in use at once
  // Slots of the sessions holding a segment a hand-over gave them (seglock.h).
  int16_t handed[kSegHandedMax];
  uint32_t handedCount = 0;
};

// A session's cache and transaction state (Parts of SrvSession the cache,
// the transactions and the segment locks use). Guarded by the cache mutex,
// except where the session's own thread is the only user.
struct EngSession {
  SrvSession* session = nullptr;
  SrvInstance* area = nullptr;
  uint8_t level = 0;             // transaction level, 0 = none
  uint64_t serial = 0;           // transaction serial
  uint64_t keptSerial = 0;       // serial of a transaction a conflict ended, for its restart
  int32_t privHead = -1, privTail = -1;   // private list, newest first
  uint32_t privCount = 0;        // private copies
  uint32_t freedCount = 0;       // segments freed in the transaction, not reused
  uint32_t work = 0;             // 5 per miss, 10 per copy (deadlock victim: least)
  int32_t fixed[kSegMaxFixes];   // fixed entries of the request
  uint8_t fixedCount = 0;
  // Frames the session's fast fixes touched, not yet in the usage classes
  // (own thread; others under the mutex): each is fixed by the session.
  uint8_t touchedCount = 0;
  int32_t touched[kSegOwnTouchMax];
  tSysHandle waitEvent = kSysNullHandle;   // auto-reset
  std::atomic<uint16_t> heldWakes{0};       // wakes given under a cache mutex, not set yet
  uint8_t wakeStatus = 0;
  int16_t entryNext = -1;        // link in an entry queue
  int16_t waitsFor = -1;         // slot of the session waited for
  int16_t fileLockWaitsFor = -1; // a file lock waits for this slot's older transaction
  uint8_t waitLevel = 0;
  int16_t txWaitHead = -1;       // sessions waiting for this transaction
  int16_t txWaitNext = -1;       // link in another session's transaction queue
  // While queued (seglock.h): the segment a writer waits to write (0 for a
  // reader), whether it holds no private copy (its segment may be handed
  // to it), and whether a hand-over queued it behind the waiter that got
  // its segment. handedTo: a hand-over gave this session a segment or
  // queued waiters behind it (its own thread reads it at the end of its
  // request; it may stay set after both are gone).
  uint32_t waitSeg = 0;
  uint8_t waitFree = 0;
  uint8_t waitMoved = 0;
  std::atomic<uint8_t> handedTo{0};
  // A segment handed to this session by the end of a lock, kept for it
  // until it writes it or its level handedLevel ends (0: none).
  uint32_t handedSeg = 0;
  uint8_t handedLevel = 0;
  uint8_t inCommit = 0;
  uint8_t inRecLock = 0;
  uint16_t expectedTree = 0;     // tree number fixes check against, 0 = any
  // The file table's chains of the session (filetab.h), newest first, under
  // the file-table mutex: its record counters and its pending table changes.
  int32_t trcHead = -1;
  int32_t pendHead = -1;
};

// ---- set-up (area open and close) ----

// Allocates frames (cacheKb / 2, at least 256), entries (frames + 1024, with
// an address reservation of entryLimitMb megabytes for overflow growth),
// usage records and hash buckets, and resets. 0, or -1 after logging
// 0x350501 "Out of memory (102)" (nothing is left allocated).
int SegCacheCreate(SrvInstance* a, uint32_t cacheKb, uint32_t entryLimitMb);
// All entries empty, all frames in class 0, overflow entries chained free,
// lists empty, threshold computed. Only while no session uses the cache.
void SegCacheReset(SrvInstance* a);
void SegCacheFree(SrvInstance* a);

// A session's engine state: s->eng is made (with its wait event) for area
// a. 0, or -1 when memory or the event is refused. SegSessionFree releases
// it; the session must hold no fixes and no private copies then.
int SegSessionInit(SrvInstance* a, SrvSession* s);
void SegSessionFree(SrvSession* s);

// ---- fixes (shared locks) ----

// Fixes segment seg for s and returns its frame: the session's own private
// copy when it has one, else the shared image (read from the area on a
// miss, or back from ".trs"). Waits while the image's I/O runs or while
// another session publishes its copy. Aborts the request for seg < 2
// (0x10560611), for a segment of another tree read while s expects a tree
// (0x10420324), for more than 64 fixes (0x3056062D), a full cache
// (0x3056062B) or a read fault (0x10540419).
int32_t SegReadCache(SrvSession* s, uint32_t seg);
// The same without waiting: -1 where SegReadCache would wait for a commit,
// and -1 for an image of a freed segment.
int32_t SegReadCacheNoWait(SrvSession* s, uint32_t seg);
// Both with hint, the frame seg was fixed in last (any value; -1 none): a
// fast fix takes it without the hash lookup only where the lookup would
// find that frame, its shared image with no private copy of seg anywhere
// (s holds none at all, and the image carries no 0x0020); else as above.
int32_t SegReadCacheAt(SrvSession* s, uint32_t seg, int32_t hint);
int32_t SegReadCacheNoWaitAt(SrvSession* s, uint32_t seg, int32_t hint);
// Releases every fix of s except entry keep (-1: none). Wakes a committer
// waiting for the last fix of an entry. Safe for a session without fixes
// (and then takes no mutex).
void SegUnLock(SrvSession* s, int32_t keep);

// The 2048 bytes of a frame. Valid while the frame is fixed, or, for a
// frame just returned by a write, until the session's next cache call.
// Only the cache writes frames (and SegRWArea for it): every write drops
// the frame's node index.
uint8_t* SegFrame(SrvInstance* a, int32_t frame);

// TreeNodeWalk (kTreeMaxUsed) of the stored node in fixed frame, from the
// index kept with the frame: the first walk of an image makes it, and any
// change of the frame's content drops it. ix->off then points into the
// cache and stays valid while the frame stays fixed and unchanged. Needs
// no cache mutex. Returns the count, or kTreeNodeCorrupt.
int SegNodeWalk(SrvInstance* a, int32_t frame, cTreeNodeIndex* ix);
// Forgets the node index of frame; the frame's content is about to change
// or has changed (SegRWArea's reads, the cache's own writes).
void SegNodeIxDrop(SrvInstance* a, int32_t frame);

// Asks for the first thing a fix of seg looks up (its hash bucket), for a
// caller that will fix seg soon, such as a scan the next leaf. Reads only
// what stays as it is while the area is open; needs no cache mutex.
void SegPrefetch(SrvInstance* a, uint32_t seg);
// Asks for what a fix of seg reads after its bucket (the entry, the image
// and its node index) when the bucket's first entry holds seg, for a scan
// a leaf ahead: the bucket is looked at only while the calling thread's
// span holds the cache's gate, where the hash stays as it is; without a
// span it does nothing.
void SegPrefetchImage(SrvInstance* a, uint32_t seg);

// The fast fixes and releases of the calling thread inside one pass of the
// area's gate (engarea.h) instead of one pass each, for a step of a few
// fixes such as a tree's descent. While it lasts no take of the cache
// mutex completes (a taker waits), so a span holds only work without I/O,
// waits or other mutexes but those after the cache mutex. Any take of the
// cache mutex by the thread (a slow fix or release) ends it first, as do
// SegNew (the free map may grow the area) and SegGateSpanEnd; a span begun
// while the thread has one is none of its own, and a closed gate leaves the
// span empty (every fix passes the gate alone).
class cSegGateSpan {
 public:
  explicit cSegGateSpan(SrvInstance* a);
  ~cSegGateSpan() { End(); }
  cSegGateSpan(const cSegGateSpan&) = delete;
  cSegGateSpan& operator=(const cSegGateSpan&) = delete;
  void End();

 private:
  EngCacheGate* gate_ = nullptr;
};
// Ends the calling thread's span, if it has one (before an abort is logged).
void SegGateSpanEnd();

// ---- private copies ----

// Makes sure s owns a private copy of the segment of frame at its current
// level and copies image into it, incrementing the image's update counter
// first; a null image makes the copy a free segment (zeros, type 255,
// flag 0x2000). Returns the frame of the copy. A write lock of another
// session is resolved through the segment-lock hook; without it, and for a
// frame that is another session's copy, the request aborts (0x3056062F).
int32_t SegWriteCache(SrvSession* s, int32_t frame, void* image);
// SegWriteCache of a tree node whose index the writer knows: ix describes
// image as TreeNodeWalk (kTreeMaxUsed) finds it, and the copy's frame keeps
// it, so the node's next visit needs no walk.
int32_t SegWriteCacheNode(SrvSession* s, int32_t frame, void* image, const cTreeNodeIndex& ix);
// Hot-standby apply: stores image (segment seg) as s's private copy at its
// level without reading the old image; free-map marks as the Part says.
int32_t SegWriteCacheImage(SrvSession* s, uint32_t seg, const void* image);
// A new segment for s: a segment freed earlier in this transaction, or one
// from the free-space manager (none: aborts with 0x10540418). *frame gets
// the frame of its private copy.
uint32_t SegNew(SrvSession* s, int32_t* frame);
// Frees the segment of frame (a null image), counted for reuse by SegNew.
void SegFree(SrvSession* s, int32_t frame);
void SegFreeByNumber(SrvSession* s, uint32_t seg);

// ---- primitives of the transactions (cache mutex held by the caller) ----

// Looks seg up: *shared gets the shared image (-1 none); the result is the
// private copy with the highest level owned by slot (-1 none; slot -1:
// any owner). *other (may be null) gets a private copy of another owner.
int32_t SegLookup(SrvInstance* a, uint32_t seg, int16_t slot, int32_t* shared, int32_t* other);
// 1 when the area file holds seg's current committed image (it is not
// cached, or its shared image is clean and not in a flush), else 0. Takes
// the cache mutex.
int SegIsClean(SrvInstance* a, uint32_t seg);
// Publishes the private copy e of session es (commit step for one copy):
// the old shared image leaves the hash (marked 0x0800 while on a flush
// list, else dropped), e goes to the committed list with 0x0080, a freed
// segment is released in the free map, and e's waiters are woken. The
// caller has drained the fixes of the old image.
void SegPublishCopy(EngSession* es, int32_t e);
// Drops the private copy e of session es (rollback of one copy): a segment
// allocated in the transaction goes back to the free map, and the shared
// image loses its write lock when no other copy of the segment remains.
// es's fix of e (only the owner fixes a copy) passes to heir, the copy
// that replaces e at a hand-down (-1: the fix ends with e), so that no fix
// outlives the entry it counts on.
void SegDropCopy(EngSession* es, int32_t e, int32_t heir = -1);
// After a commit: requests the early flush when the committed images reach
// 80% of the frames (outside read-only windows).
void SegCheckDirty(SrvInstance* a);
// Drops entry e; an entry that is still fixed logs 0x560602 and loses its
// fixes.
void SegKill(SrvInstance* a, int32_t e);
// Entry queues: SegWaitEntry appends s to e's queue with wake status
// status, releases the cache mutex (the caller holds it exactly once),
// waits on s's event until woken and takes the mutex again; status 128
// ends the session. SegWakeEntry wakes every waiter of e with status 0.
void SegWaitEntry(EngSession* es, int32_t e, uint8_t status);
void SegWakeEntry(SrvInstance* a, int32_t e);
// Sets the wait event of w (whose wake status the caller set). A thread
// holding a cache mutex sets it after its release: the waiter's first step
// takes that mutex, and the system call would only lengthen the hold.
void SegWakeSession(EngSession* w);

// ---- flush ----

// The checkpoint flush of type kSegFlush* (lock: take the checkpoint
// mutex). 0, or -1 when an area write or sync failed (the images stay
// dirty for the next checkpoint and a closing flush leaves the header
// open). Nothing for an area opened read-only for good.
int SegUpdate(SrvInstance* a, int type, int lock);

// ---- statistics ----

struct SegCacheStats {
  uint32_t frames, overflowUsed, overflowCap, committedDirty, threshold, swapHigh;
  uint64_t fixes, misses, copies, cacheWrites;
};
void SegCacheGetStats(SrvInstance* a, SegCacheStats* out);
// Every fix counted so far, with and without the mutex; cache mutex held.
uint64_t SegCacheFixCount(SrvInstance* a);
