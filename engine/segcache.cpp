// segcache.cpp - the segment cache of one open area.
// Owns: frames, entries, usage classes, the hash, the lists, overflow
// entries and their ".trs" slots, entry queues, the checkpoint flush.
// Not here: segment I/O and the header (areafile.cpp), the transaction
// calls and conflict handling (they use the copy primitives), the log and
// the free map (enghooks.h).
//
// Invariants
// 1. Every frame is linked in exactly one usage class, except a frame that
//    a call holds as its spare (taken by SegScanLRU, not yet used): unlinked,
//    empty, and given back by the Spare guard if the call unwinds.
// 2. An entry is in the hash exactly when it holds an image that lookups
//    may find; an entry marked 0x0800 is out of the hash and is dropped
//    when its I/O or its list membership ends.
// 3. The list field of an entry names the one list it is on; a list's
//    first entry has the list code as prev, its last one as next.
// 4. An entry with 0x0001 or 0x0002 is not moved, dropped or reused: the
//    thread doing its I/O owns it until it clears the bit (with the cache
//    mutex held) and wakes the entry's queue.
// 5. The cache mutex is never held across file I/O or a wait; code that
//    released it looks its segment up again.
// 6. A private copy never reaches the area files: frames that must keep an
//    image (private, committed, in a flush, or dirty in a read-only window)
//    go to ".trs" when their frame is needed; only images that a flush has
//    taken (0x0100/0x0400) are written to the area, and only after the
//    log of that flush is on disk.
#include "engine/segcache.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "engine/areafile.h"
#include "engine/engarea.h"
#include "engine/enghooks.h"
#include "engine/engcodes.h"
#include "engine/treenode.h"
#include "foundation/file.h"
#include "foundation/heap.h"
#include "foundation/systime.h"
#include "foundation/thread.h"
#include "platform/pf_sync.h"
#include "platform/pf_vm.h"
#include "srvcore/abort.h"
#include "srvcore/areaentry.h"
#include "srvcore/errlog.h"
#include "srvcore/instance.h"
#include "srvcore/session.h"

// The node index of one frame. state: a generation in the upper bits and
// in the low two bits 0 none, 1 being made, 2 valid. A drop starts a new
// generation, so a walk that began before it can never publish. Readers
// hold a fix, and a fixed frame's content does not change, so a valid
// index is never dropped while it is read.
struct SegNodeIx {
  std::atomic<uint32_t> state;
  uint16_t count, used;
  uint8_t leaf, pad;
  uint16_t off[kTreeStoredIndexMax];
};

namespace {

constexpr uint32_t kIxMaking = 1, kIxValid = 2, kIxBits = 3;

// The node indexes of all frames, in whole pages; zero bytes are "none".
size_t NodeIxBytes(const SegCache& c) { return size_t(c.frames) * sizeof(SegNodeIx); }

constexpr uint16_t kSurvive = kSegPrivate | kSegOnSlv | kSegCommitted | kSegInFlush;
constexpr uint16_t kBusy = kSegIo | kSegFlushing;
constexpr uint16_t kTempTree = 65400;

thread_local uint32_t tCacheTakes = 0;   // the calling thread's takes of cache mutexes

// The cache mutex for one call; Unlock/Lock around I/O and waits, and the
// destructor gives back a take that is still held (also when unwinding).
// A write conflict's restart unwinds with the take given back already
// (SegCheckConflict): the thread's takes then fall below this one's.
class CacheLock {
 public:
  explicit CacheLock(EngArea* e) : e_(e) { Lock(); }
  ~CacheLock() {
    if (Held()) EngCacheUnlock(e_);
  }
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;
  void Lock() {
    EngCacheLock(e_);
    held_ = true;
    depth_ = tCacheTakes;
  }
  void Unlock() {
    held_ = false;
    EngCacheUnlock(e_);
  }
  bool Held() const { return held_ && tCacheTakes >= depth_; }
  EngArea* area() const { return e_; }

 private:
  EngArea* e_;
  bool held_ = false;
  uint32_t depth_ = 0;
};

EngArea* Eng(SrvInstance* a) { return a->eng; }
SegCache& Cache(SrvInstance* a) { return a->eng->cache; }

EngSession* SessionOfSlot(SrvInstance* a, int slot) {
  if (slot < 0 || slot >= kSrvUserSlots) return nullptr;
  SrvSession* s = a->sessions[slot].load(std::memory_order_acquire);
  return s ? s->eng : nullptr;
}

bool IsFrame(const SegCache& c, int32_t e) { return e >= 0 && uint32_t(e) < c.frames; }

// ---- node indexes ----

void DropIx(SegCache& c, int32_t f) {
  if (!c.nodeIx || !IsFrame(c, f)) return;
  std::atomic<uint32_t>& st = c.nodeIx[f].state;
  uint32_t v = st.load(std::memory_order_relaxed);
  while (!st.compare_exchange_weak(v, (v | kIxBits) + 1, std::memory_order_acq_rel)) {
  }
}

// ---- usage classes ----

int ClassOf(uint8_t counter) {
  int k = 0;
  for (uint32_t v = counter; v > 1; v >>= 1) ++k;
  return k;
}

void ClassUnlink(SegCache& c, int32_t f) {
  SegUsage& u = c.usage[f];
  if (u.prev >= 0) {
    c.usage[u.prev].next = u.next;
  } else {
    for (int k = 0; k < kSegClasses; ++k)
      if (c.classHead[k] == f) c.classHead[k] = u.next;
  }
  if (u.next >= 0) {
    c.usage[u.next].prev = u.prev;
  } else {
    for (int k = 0; k < kSegClasses; ++k)
      if (c.classTail[k] == f) c.classTail[k] = u.prev;
  }
  u.next = u.prev = -1;
}

void ClassPushHead(SegCache& c, int k, int32_t f) {
  SegUsage& u = c.usage[f];
  u.prev = -1;
  u.next = c.classHead[k];
  if (u.next >= 0) c.usage[u.next].prev = f;
  else c.classTail[k] = f;
  c.classHead[k] = f;
}

void ClassPushTail(SegCache& c, int k, int32_t f) {
  SegUsage& u = c.usage[f];
  u.next = -1;
  u.prev = c.classTail[k];
  if (u.prev >= 0) c.usage[u.prev].next = f;
  else c.classHead[k] = f;
  c.classTail[k] = f;
}

// Class 0 goes behind the tail of class 1, every class moves down one.
void Age(SegCache& c) {
  int32_t h0 = c.classHead[0], t0 = c.classTail[0];
  int32_t h1 = c.classHead[1], t1 = c.classTail[1];
  if (h1 < 0) {
    h1 = h0;
    t1 = t0;
  } else if (h0 >= 0) {
    c.usage[t1].next = h0;
    c.usage[h0].prev = t1;
    t1 = t0;
  }
  c.classHead[0] = h1;
  c.classTail[0] = t1;
  for (int k = 1; k < kSegClasses - 1; ++k) {
    c.classHead[k] = c.classHead[k + 1];
    c.classTail[k] = c.classTail[k + 1];
  }
  c.classHead[kSegClasses - 1] = c.classTail[kSegClasses - 1] = -1;
  c.touches = 0;
  ++c.epoch;
}

void Touch(SegCache& c, int32_t f) {
  if (++c.touches >= c.frames * 32) Age(c);
  SegUsage& u = c.usage[f];
  uint16_t passed = uint16_t(c.epoch - u.epoch);
  if (passed) u.counter = passed >= 8 ? 0 : uint8_t(u.counter >> passed);
  u.epoch = c.epoch;
  if (u.written) {
    u.counter >>= 2;
    u.written = 0;
  } else if ((c.entries[f].flags & 0xFF) >= 0x40) {
    if (u.counter < 252) u.counter = uint8_t(u.counter + 4);
  } else if (u.counter < 255) {
    ++u.counter;
  }
  const int k = ClassOf(u.counter);
  if (c.classHead[k] == f) return;   // first of its class already: the move changes nothing
  ClassUnlink(c, f);
  ClassPushHead(c, k, f);
}

// A spare frame (unlinked) becomes used with the given counter, at the
// head of its class.
void LinkUsed(SegCache& c, int32_t f, uint8_t counter) {
  SegUsage& u = c.usage[f];
  u.counter = counter;
  u.epoch = c.epoch;
  u.written = 0;
  ClassPushHead(c, ClassOf(counter), f);
}

// An unused or dropped frame: counter 0 at the tail of class 0, taken first.
void LinkFree(SegCache& c, int32_t f, bool linked) {
  if (linked) ClassUnlink(c, f);
  SegUsage& u = c.usage[f];
  u.counter = 0;
  u.epoch = c.epoch;
  u.written = 0;
  ClassPushTail(c, 0, f);
}

// ---- hash ----

int32_t& Bucket(SegCache& c, uint32_t seg) { return c.buckets[seg & c.bucketMask]; }

void HashInsertHead(SegCache& c, int32_t e) {
  int32_t& b = Bucket(c, c.entries[e].seg);
  c.entries[e].hashNext = b;
  b = e;
}

void HashInsertAfter(SegCache& c, int32_t after, int32_t e) {
  c.entries[e].hashNext = c.entries[after].hashNext;
  c.entries[after].hashNext = e;
}

// Takes e out of its hash chain.
void SegUnLinkHash(SrvInstance* a, int32_t e) {
  SegCache& c = Cache(a);
  int32_t* p = &Bucket(c, c.entries[e].seg);
  while (*p >= 0 && *p != e) p = &c.entries[*p].hashNext;
  if (*p != e) SrvLogErrorArgs(a, kSegMsgUnLinkHash, -1, -1);
  *p = c.entries[e].hashNext;
  c.entries[e].hashNext = -1;
}

// ---- lists ----

struct ListRef {
  int32_t* head;
  int32_t* tail;
  int32_t code;
};

ListRef ListOf(SrvInstance* a, int32_t code, int16_t owner) {
  SegCache& c = Cache(a);
  switch (code) {
    case kSegListCommitted: return {&c.committed.head, &c.committed.tail, code};
    case kSegListUpd: return {&c.upd.head, &c.upd.tail, code};
    case kSegListAfi: return {&c.afi.head, &c.afi.tail, code};
    case kSegListSlv: return {&c.slv.head, &c.slv.tail, code};
    default: {
      EngSession* s = SessionOfSlot(a, owner);
      return {&s->privHead, &s->privTail, kSegListPrivate};
    }
  }
}

// The list code is kept in the entry's first spare byte.
int32_t ListCode(const SegEntry& en) { return int8_t(en.pad[0]); }
void SetListCode(SegEntry& en, int32_t code) { en.pad[0] = uint8_t(int8_t(code)); }

void ListAppend(SrvInstance* a, ListRef l, int32_t e) {
  SegCache& c = Cache(a);
  SegEntry& en = c.entries[e];
  en.next = l.code;
  en.prev = *l.tail >= 0 ? *l.tail : l.code;
  if (*l.tail >= 0) c.entries[*l.tail].next = e;
  else *l.head = e;
  *l.tail = e;
  SetListCode(en, l.code);
}

void ListPush(SrvInstance* a, ListRef l, int32_t e) {
  SegCache& c = Cache(a);
  SegEntry& en = c.entries[e];
  en.prev = l.code;
  en.next = *l.head >= 0 ? *l.head : l.code;
  if (*l.head >= 0) c.entries[*l.head].prev = e;
  else *l.tail = e;
  *l.head = e;
  SetListCode(en, l.code);
}

// Takes e off the list it is on (nothing when on none).
void ListUnlink(SrvInstance* a, int32_t e) {
  SegCache& c = Cache(a);
  SegEntry& en = c.entries[e];
  int32_t code = ListCode(en);
  if (code == 0 || code == kSegListNone) return;
  ListRef l = ListOf(a, code, en.owner);
  if (en.prev >= 0) c.entries[en.prev].next = en.next >= 0 ? en.next : l.code;
  else *l.head = en.next >= 0 ? en.next : -1;
  if (en.next >= 0) c.entries[en.next].prev = en.prev >= 0 ? en.prev : l.code;
  else *l.tail = en.prev >= 0 ? en.prev : -1;
  en.prev = en.next = kSegListNone;
  SetListCode(en, 0);
}

// Appends all of list from to the end of list to (flags unchanged).
void ListConcat(SrvInstance* a, ListRef to, ListRef from) {
  SegCache& c = Cache(a);
  for (int32_t e = *from.head; e >= 0; e = c.entries[e].next) SetListCode(c.entries[e], to.code);
  if (*from.head < 0) return;
  if (*to.tail >= 0) {
    c.entries[*to.tail].next = *from.head;
    c.entries[*from.head].prev = *to.tail;
  } else {
    *to.head = *from.head;
    c.entries[*from.head].prev = to.code;
  }
  *to.tail = *from.tail;
  c.entries[*to.tail].next = to.code;
  *from.head = *from.tail = -1;
}

// 0 when the list ends in its own code at both ends.
bool ListEndsOk(SrvInstance* a, ListRef l) {
  SegCache& c = Cache(a);
  if (*l.head < 0) return *l.tail < 0;
  return c.entries[*l.head].prev == l.code && c.entries[*l.tail].next == l.code;
}

// Merge sort of a list: frames by segment number first, then overflow
// entries by index; equal keys keep their order. Bottom-up with 24 run
// slots (a binary counter of runs).
bool SortBefore(const SegCache& c, int32_t x, int32_t y) {
  bool fx = IsFrame(c, x), fy = IsFrame(c, y);
  if (fx != fy) return fx;
  if (!fx) return x < y;
  return c.entries[x].seg < c.entries[y].seg;
}

int32_t MergeRuns(SegCache& c, int32_t x, int32_t y) {
  int32_t head = -1, *tail = &head;
  while (x >= 0 && y >= 0) {
    if (SortBefore(c, y, x)) {
      *tail = y;
      tail = &c.entries[y].next;
      y = c.entries[y].next;
    } else {
      *tail = x;
      tail = &c.entries[x].next;
      x = c.entries[x].next;
    }
  }
  *tail = x >= 0 ? x : y;
  return head;
}

void ListSort(SrvInstance* a, ListRef l) {
  SegCache& c = Cache(a);
  if (*l.head < 0) return;
  c.entries[*l.tail].next = -1;
  int32_t slots[24];
  std::fill(std::begin(slots), std::end(slots), -1);
  for (int32_t e = *l.head; e >= 0;) {
    int32_t run = e;
    e = c.entries[e].next;
    c.entries[run].next = -1;
    int k = 0;
    for (; k < 23 && slots[k] >= 0; ++k) {
      run = MergeRuns(c, slots[k], run);
      slots[k] = -1;
    }
    slots[k] = slots[k] >= 0 ? MergeRuns(c, slots[k], run) : run;
  }
  int32_t all = -1;
  for (int k = 0; k < 24; ++k)
    if (slots[k] >= 0) all = all >= 0 ? MergeRuns(c, slots[k], all) : slots[k];
  int32_t prev = l.code;
  *l.head = all;
  for (int32_t e = all; e >= 0; e = c.entries[e].next) {
    c.entries[e].prev = prev;
    prev = e;
    if (c.entries[e].next < 0) {
      c.entries[e].next = l.code;
      *l.tail = e;
      break;
    }
  }
}

// ---- entries ----

void ClearEntry(SegEntry& en) {
  en.seg = 0;
  en.hashNext = -1;
  en.prev = en.next = kSegListNone;
  en.owner = -1;
  en.waitHead = -1;
  en.flags = 0;
  en.slocks = 0;
  en.level = 0;
  en.pad[0] = en.pad[1] = en.pad[2] = 0;
}

// Puts overflow entry o back on the free chain of overflow entries.
void SegFreeTrcFile(SrvInstance* a, int32_t o) {
  SegCache& c = Cache(a);
  SegEntry& en = c.entries[o];
  if (en.flags & kSegOverflowFree) {
    SrvLogError(a, kSegMsgFreeTrcFile);
    return;
  }
  ClearEntry(en);
  en.flags = kSegOverflowFree;
  en.hashNext = c.freeOverflow;
  c.freeOverflow = o;
  --c.overflowUsed;
  uint32_t rel = uint32_t(o) - c.frames;
  if (rel + 1 == c.overflowHigh) {
    while (c.overflowHigh > 0 &&
           (c.entries[c.frames + c.overflowHigh - 1].flags & kSegOverflowFree))
      --c.overflowHigh;
  }
  // Shrink in steps of 1024 while the highest used entry lies 2048 below
  // the capacity; ".trs" is cut to match at the end of the next flush.
  uint32_t cap = c.entryCap - c.frames;
  if (cap > kSegOverflowStep && c.overflowHigh + 2 * kSegOverflowStep <= cap) {
    uint32_t newCap = cap - kSegOverflowStep;
    int32_t* p = &c.freeOverflow;
    while (*p >= 0) {
      if (uint32_t(*p) - c.frames >= newCap) *p = c.entries[*p].hashNext;
      else p = &c.entries[*p].hashNext;
    }
    c.entryCap = c.frames + newCap;
    SysMemBigResize(c.entries, size_t(c.entryCap) * sizeof(SegEntry));
    c.trsCutTo = newCap;
  }
}

// A free overflow entry, growing the table by 1024.
int32_t SegAllocTrcFile(SrvInstance* a) {
  SegCache& c = Cache(a);
  if (c.freeOverflow < 0) {
    uint32_t newCap = c.entryCap + kSegOverflowStep;
    if (newCap > c.entryMax ||
        !SysMemBigResize(c.entries, size_t(newCap) * sizeof(SegEntry)))
      SrvLogErrorArgs(a, kEngMsgOutOfMemoryFatal, kEngPlaceEntryTable, -1);
    for (uint32_t i = newCap; i-- > c.entryCap;) {
      ClearEntry(c.entries[i]);
      c.entries[i].flags = kSegOverflowFree;
      c.entries[i].hashNext = c.freeOverflow;
      c.freeOverflow = int32_t(i);
    }
    c.entryCap = newCap;
    c.trsCutTo = 0;
  }
  int32_t o = c.freeOverflow;
  SegEntry& en = c.entries[o];
  if (!(en.flags & kSegOverflowFree)) SrvLogErrorArgs(a, kSegMsgAllocTrcFile, -1, -1);
  c.freeOverflow = en.hashNext;
  ClearEntry(en);
  ++c.overflowUsed;
  c.overflowHigh = std::max(c.overflowHigh, uint32_t(o) - c.frames + 1);
  c.swapHigh = std::max(c.swapHigh, c.overflowUsed);
  return o;
}

uint64_t TrsOffset(const SegCache& c, int32_t o) { return uint64_t(uint32_t(o) - c.frames) * kSegSize; }

// Entry from's image state moves to entry to (empty), with
// its hash place, list place and wait queue; from is left empty.
void SegMoveEntry(SrvInstance* a, int32_t from, int32_t to) {
  SegCache& c = Cache(a);
  SegEntry& f = c.entries[from];
  SegEntry& t = c.entries[to];
  t = f;
  // hash
  if (!(f.flags & kSegDrop)) {
    int32_t* p = &Bucket(c, f.seg);
    while (*p >= 0 && *p != from) p = &c.entries[*p].hashNext;
    if (*p != from) SrvLogErrorArgs(a, kSegMsgMoveEntry, -1, -1);
    *p = to;
  }
  // list
  int32_t code = ListCode(f);
  if (code != 0 && code != kSegListNone) {
    ListRef l = ListOf(a, code, f.owner);
    if (f.prev >= 0) c.entries[f.prev].next = to;
    else *l.head = to;
    if (f.next >= 0) c.entries[f.next].prev = to;
    else *l.tail = to;
  }
  ClearEntry(f);
}

// Drops an entry that is out of the hash and off every list.
void Drop(SrvInstance* a, int32_t e) {
  SegCache& c = Cache(a);
  if (IsFrame(c, e)) {
    ClearEntry(c.entries[e]);
    LinkFree(c, e, true);
  } else {
    SegFreeTrcFile(a, e);
  }
}

// Ends the life of an entry marked 0x0800 once it is idle and off lists.
void DropIfDone(SrvInstance* a, int32_t e) {
  SegEntry& en = Cache(a).entries[e];
  if ((en.flags & kSegDrop) && !(en.flags & kBusy) && ListCode(en) == 0 && en.slocks == 0) Drop(a, e);
}

// A superseded image (0x0800) that waits on the update list for a later
// write (0x0100) that no running flush has taken (no 0x0400). It is never
// written: the image that replaced it reaches the area by its own flush,
// and this one, written after it, would put the older image back.
bool SupersededDirty(const SegEntry& en) {
  return (en.flags & kSegDrop) && (en.flags & kSegDirty) &&
         !(en.flags & (kSegOnUpd | kSegInFlush | kSegOnSlv));
}

// DropIfDone for an image that the publish of its successor superseded
// while it was busy (its frame or ".trs" slot moving): one still waiting on
// the update list leaves it first, as the publish takes an idle one off.
void DropSupersededIfDone(SrvInstance* a, int32_t e) {
  SegEntry& en = Cache(a).entries[e];
  if (SupersededDirty(en) && !(en.flags & kBusy)) {
    ListUnlink(a, e);
    en.flags &= uint16_t(~kSegDirty);
  }
  DropIfDone(a, e);
}

// The image of entry e (a frame, or its ".trs" slot) into buf. The entry
// carries 0x0002 or 0x0001, so it stays put while the mutex is released.
int ReadImage(SrvInstance* a, int32_t e, uint8_t* buf) {
  EngArea* g = Eng(a);
  SegCache& c = g->cache;
  if (IsFrame(c, e)) {
    std::memcpy(buf, c.frameMem + size_t(e) * kSegSize, kSegSize);
    return 0;
  }
  cSysMutexGuard sw(g->muSwap);
  int rc = SysFileReadAt64(g->trs, buf, kSegSize, TrsOffset(c, e));
  return rc == int(kSegSize) ? 0 : -1;
}

// ---- entry queues ----

void EndSession(EngSession* es) {
  if (gEngSession.abort) gEngSession.abort(es->session);
  throw cSrvAbort{kSrvUnwindAbort, 0, 0};
}

void RemoveFromQueue(SrvInstance* a, int32_t e, EngSession* es) {
  SegCache& c = Cache(a);
  int16_t slot = int16_t(es->session->slot);
  int16_t* p = &c.entries[e].waitHead;
  while (*p >= 0) {
    if (*p == slot) {
      *p = es->entryNext;
      es->entryNext = -1;
      return;
    }
    EngSession* n = SessionOfSlot(a, *p);
    if (!n) return;
    p = &n->entryNext;
  }
}

void WaitEntry(EngSession* es, int32_t e, uint8_t status, CacheLock& lk) {
  SrvInstance* a = es->area;
  SegCache& c = Cache(a);
  int16_t slot = int16_t(es->session->slot);
  es->entryNext = -1;
  int16_t* p = &c.entries[e].waitHead;
  while (*p >= 0) {
    EngSession* n = SessionOfSlot(a, *p);
    if (!n) break;
    p = &n->entryNext;
  }
  *p = slot;
  es->wakeStatus = status;
  while (es->wakeStatus == status) {
    lk.Unlock();
    SysWait(es->waitEvent);
    lk.Lock();
  }
  if (es->wakeStatus == kSegWakeClosing) {
    // Woken by the close: leave whatever queue still holds us.
    for (uint32_t i = 0; i < c.entryCap; ++i)
      if (c.entries[i].waitHead >= 0) RemoveFromQueue(a, int32_t(i), es);
    EndSession(es);
  }
}

// ---- fixes ----

bool InFixed(const EngSession* es, int32_t e) {
  for (int i = 0; i < es->fixedCount; ++i)
    if (es->fixed[i] == e) return true;
  return false;
}

// Raises before anything changed when the request holds 64 fixes.
void CheckFixRoom(EngSession* es, int32_t e) {
  if (es->fixedCount >= kSegMaxFixes && !InFixed(es, e))
    SrvLogErrorArgs(es->area, kSegMsgLockOverflow, -1, -1);
}

// A fix of e by es, counted once per request.
void SegSetUserLockInfo(EngSession* es, int32_t e) {
  if (InFixed(es, e)) return;
  CheckFixRoom(es, e);
  ++Cache(es->area).entries[e].slocks;
  es->fixed[es->fixedCount++] = e;
}

// The touches es's fast fixes left for e go with its fix.
void ForgetTouches(EngSession* es, int32_t e) {
  int n = 0;
  for (int i = 0; i < es->touchedCount; ++i)
    if (es->touched[i] != e) es->touched[n++] = es->touched[i];
  es->touchedCount = uint8_t(n);
}

void UnfixEntry(EngSession* es, int32_t e) {
  for (int i = 0; i < es->fixedCount; ++i)
    if (es->fixed[i] == e) {
      es->fixed[i] = es->fixed[--es->fixedCount];
      --Cache(es->area).entries[e].slocks;
      ForgetTouches(es, e);
      return;
    }
}

// The touches of es's fast fixes go into the usage classes (cache mutex
// held; each frame is still fixed by es).
void TouchEach(SegCache& c, const int32_t* frames, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) Touch(c, frames[i]);
}

void ApplyOwnTouches(EngSession* es) {
  TouchEach(Cache(es->area), es->touched, es->touchedCount);
  es->touchedCount = 0;
}

// Ends every fix of es but keep's; end(e) gives back the count on entry e.
template <class End>
void EndFixes(EngSession* es, int32_t keep, End end) {
  bool kept = false;
  for (int i = 0; i < es->fixedCount; ++i) {
    const int32_t e = es->fixed[i];
    if (e == keep) {
      kept = true;
      continue;
    }
    end(e);
  }
  es->fixedCount = 0;
  if (kept) es->fixed[es->fixedCount++] = keep;
}

// An entry that is dropped while fixed logs 0x560602 and loses its fixes.
void ReleaseFixes(SrvInstance* a, int32_t e) {
  SegEntry& en = Cache(a).entries[e];
  SrvLogError(a, kSegMsgKillFixed);
  for (int slot = 0; slot < kSrvUserSlots; ++slot)
    if (EngSession* s = SessionOfSlot(a, slot)) UnfixEntry(s, e);
  en.slocks = 0;
}

// es's fix of e passes to heir (-1: it ends), before e is dropped: a fix
// left in the list would later be released on whatever the frame holds
// then, taking another session's fix away.
void PassFix(EngSession* es, int32_t e, int32_t heir) {
  if (!InFixed(es, e)) return;
  UnfixEntry(es, e);
  if (heir >= 0 && !InFixed(es, heir)) {
    ++Cache(es->area).entries[heir].slocks;
    es->fixed[es->fixedCount++] = heir;
  }
}

// A frame held by a call as its spare; given back when not used.
class Spare {
 public:
  explicit Spare(CacheLock& lk) : lk_(lk) {}
  // Back to the free list under lk's mutex, taken for it when an unwind
  // gave it back already.
  ~Spare() {
    if (f_ < 0) return;
    const bool take = !lk_.Held();
    if (take) EngCacheLock(lk_.area());
    LinkFree(lk_.area()->cache, f_, false);
    if (take) EngCacheUnlock(lk_.area());
  }
  Spare(const Spare&) = delete;
  Spare& operator=(const Spare&) = delete;
  bool Have() const { return f_ >= 0; }
  void Set(int32_t f) { f_ = f; }
  int32_t Take() {
    int32_t f = f_;
    f_ = -1;
    return f;
  }

 private:
  CacheLock& lk_;
  int32_t f_ = -1;
};

int32_t ScanLRU(SrvInstance* a, uint8_t usage, CacheLock& lk);

// Frees a frame and returns it unlinked from the classes,
// with its usage counter set to usage and no node index (it gets a new
// image). May release the mutex for I/O; the caller looks its segment up
// again afterwards.
int32_t SegScanLRU(SrvInstance* a, uint8_t usage, CacheLock& lk) {
  int32_t f = ScanLRU(a, usage, lk);
  DropIx(Cache(a), f);
  return f;
}

int32_t ScanLRU(SrvInstance* a, uint8_t usage, CacheLock& lk) {
  EngArea* g = Eng(a);
  SegCache& c = g->cache;
  int32_t failed[8];
  int nFailed = 0;
  for (;;) {
    int32_t f = -1;
    for (int k = 0; k < kSegClasses && f < 0; ++k)
      for (int32_t x = c.classTail[k]; x >= 0; x = c.usage[x].prev) {
        const SegEntry& en = c.entries[x];
        if (en.slocks || (en.flags & kBusy)) continue;
        if (std::find(failed, failed + nFailed, x) != failed + nFailed) continue;
        f = x;
        break;
      }
    if (f < 0) SrvLogErrorArgs(a, kSegMsgScanLruEmpty, -1, -1);
    SegEntry& en = c.entries[f];
    c.usage[f].counter = usage;
    if (en.seg == 0) {
      ClassUnlink(c, f);
      return f;
    }
    const bool roAfterFlush = g->roNesting > 0 && g->roFlushDone;
    if ((en.flags & kSurvive) || ((en.flags & kSegDirty) && roAfterFlush)) {
      // The image must stay: to an overflow entry and its ".trs" slot.
      int32_t o = SegAllocTrcFile(a);
      SegMoveEntry(a, f, o);
      c.entries[o].flags |= kSegIo;
      c.entries[f].flags = kSegIo;   // the frame stays ours during the write
      lk.Unlock();
      int rc;
      {
        cSysMutexGuard sw(g->muSwap);
        rc = SysFileWriteAt64(g->trs, c.frameMem + size_t(f) * kSegSize, kSegSize,
                              TrsOffset(c, o));
      }
      lk.Lock();
      if (rc != int(kSegSize)) {
        c.entries[o].flags &= uint16_t(~kSegIo);
        c.entries[f].flags = 0;
        SegMoveEntry(a, o, f);
        SegFreeTrcFile(a, o);
        SegWakeEntry(a, f);
        SrvLogErrorArgs(a, kEngMsgTrsWriteFault, -1, -1);
      }
      c.entries[o].flags &= uint16_t(~kSegIo);
      SegWakeEntry(a, o);
      DropSupersededIfDone(a, o);
      c.entries[f].flags = 0;
      ClassUnlink(c, f);
      return f;
    }
    // A superseded image is never written (SupersededDirty): its frame is
    // taken as a clean one's.
    if ((en.flags & (kSegDirty | kSegOnUpd)) && !SupersededDirty(en)) {
      // Taken by a flush whose log is on disk: written to the area now.
      en.flags |= kSegIo;
      const uint32_t seg = en.seg;
      lk.Unlock();
      int rc = SegRWArea(a, f, seg, 1);
      lk.Lock();
      c.entries[f].flags &= uint16_t(~kSegIo);
      SegWakeEntry(a, f);
      if (rc != 0) {
        SrvLogErrorArgs(a, kEngMsgAreaWriteFault, int32_t(seg), -1);
        if (nFailed < 8) failed[nFailed++] = f;
        else SrvLogErrorArgs(a, kSegMsgScanLruEmpty, -1, -1);
        continue;   // the image stays dirty; look for another frame
      }
      SegEntry& w = c.entries[f];
      if (w.slocks) continue;   // fixed meanwhile: it stays, clean now
      ListUnlink(a, f);
      w.flags &= uint16_t(~(kSegDirty | kSegOnUpd));
      if (!(w.flags & kSegDrop)) SegUnLinkHash(a, f);
      ClearEntry(w);
      ClassUnlink(c, f);
      return f;
    }
    if (!(en.flags & kSegDrop)) SegUnLinkHash(a, f);
    ListUnlink(a, f);
    ClearEntry(en);
    ClassUnlink(c, f);
    return f;
  }
}

// Brings overflow entry o back into spare frame f (reading its ".trs" slot
// unless noRead); o is freed once the read is done.
void BringIn(SrvInstance* a, int32_t o, int32_t f, bool noRead, CacheLock& lk) {
  EngArea* g = Eng(a);
  SegCache& c = g->cache;
  DropIx(c, f);   // the frame gets o's image, or (noRead) the caller's
  SegMoveEntry(a, o, f);
  LinkUsed(c, f, 4);
  if (noRead) {
    SegFreeTrcFile(a, o);
    return;
  }
  c.entries[f].flags |= kSegIo;
  c.entries[o].flags = kSegIo;   // the slot stays ours during the read
  lk.Unlock();
  int rc;
  {
    cSysMutexGuard sw(g->muSwap);
    rc = SysFileReadAt64(g->trs, c.frameMem + size_t(f) * kSegSize, kSegSize, TrsOffset(c, o));
  }
  lk.Lock();
  DropIx(c, f);
  if (rc != int(kSegSize)) SrvLogError(a, kEngMsgTrsReadFault);   // ends the server
  c.entries[o].flags = 0;
  SegFreeTrcFile(a, o);
  c.entries[f].flags &= uint16_t(~kSegIo);
  SegWakeEntry(a, f);
  DropSupersededIfDone(a, f);
}

// A session that holds a fix a committer waits for (0x0008), or a fix on a
// copy being published, reads past a commit instead of waiting for it:
// the committer waits for that very fix.
bool OwnFixCommitting(const EngSession* es) {
  const SegCache& c = Cache(es->area);
  for (int i = 0; i < es->fixedCount; ++i)
    if (c.entries[es->fixed[i]].flags & (kSegCommitting | kSegDrainWait)) return true;
  return false;
}

bool FreedImage(const SegCache& c, int32_t f) {
  if (c.entries[f].flags & kSegFreed) return true;
  return SegHeaderGet(c.frameMem + size_t(f) * kSegSize).type == kSegTypeFree;
}

// The stripe of a gate that the calling thread's fast steps raise: given
// out in turn at the thread's first step, so threads spread over them all.
EngGateStripe& StripeOf(EngCacheGate& gate) {
  static std::atomic<uint32_t> next{0};
  thread_local const uint32_t mine = next.fetch_add(1, std::memory_order_relaxed) % kEngGateStripes;
  return gate.stripes[mine];
}

// Enters a fast step: true with the readers of the thread's stripe raised
// and the gate open (the step ends with GateLeave), false with readers as
// they were. A take of the mutex is short: it is waited out a little
// before the step gives up, or every fast step that meets one would queue
// on the mutex behind it.
bool GateEnter(EngCacheGate& gate) {
  EngGateStripe& st = StripeOf(gate);
  for (int tries = 0;; ++tries) {
    st.readers.fetch_add(1, std::memory_order_seq_cst);
    if (gate.excl.load(std::memory_order_seq_cst) == 0) return true;
    st.readers.fetch_sub(1, std::memory_order_release);
    if (tries == 3) return false;
    for (int i = 0; i < 32 && gate.excl.load(std::memory_order_relaxed) != 0; ++i) PfCpuRelax();
  }
}

// GateEnter that waits longer for the gate to reopen, for the fast steps:
// a step's own take of the mutex would close the gate for every other
// thread and queue it behind the holders, which costs far more than the
// holds it waits out. The yields let a preempted holder run. Bounded
// (kPatientLooks closed looks), then false: the caller takes the mutex
// like any other, so a stream of takes cannot starve it.
constexpr int kPatientLooks = 64;
bool GateEnterPatient(EngCacheGate& gate) {
  // A holder of the mutex closed the gate itself: no wait could reopen it.
  if (tCacheTakes != 0) return false;
  for (int look = 0; look < kPatientLooks; ++look) {
    if (GateEnter(gate)) return true;
    std::this_thread::yield();
  }
  return false;
}

void GateLeave(EngCacheGate& gate) { StripeOf(gate).readers.fetch_sub(1, std::memory_order_release); }

// The gate whose pass the calling thread holds for its span (null: none),
// and the fixes its span made: they go to the stripe's count once, when
// the span ends, which no holder of the mutex can see before.
thread_local EngCacheGate* tSpan = nullptr;
thread_local uint32_t tSpanFixes = 0;

// A fast step passes the gate unless the thread's span holds it already.
// A closed gate is waited out rather than queued behind on the mutex: with
// more runnable threads than CPUs, a holder is often preempted, and every
// step that gave up would take the mutex and close the gate for the next
// ones, so the reads would queue on the mutex behind one another for good.
// Holding another area's span, the thread does not wait (its holder's
// drain could wait for that span).
bool StepEnter(EngCacheGate& gate) {
  if (tSpan == &gate) return true;
  return tSpan == nullptr ? GateEnterPatient(gate) : GateEnter(gate);
}
void StepLeave(EngCacheGate& gate) {
  if (tSpan != &gate) GateLeave(gate);
}

// A hit on a frame that needs nothing else is fixed through the open gate
// (engarea.h): the fix is counted at once, its touch kept in the
// session's list. -1 where the mutex path must run: the gate is closed, or
// the hit needs a read, a wait (I/O, another session's commit), the
// freed-image answer, or room in a full list.
// Whether frame hint is what SegLookup would answer for seg and es (its
// shared image, no own copy, no other copy), read inside the gate, where
// no entry changes: a hashed entry keeps its segment until it leaves the
// hash, and one that left it carries 0x0800 (kSegDrop) until it is
// cleared; a segment has one shared entry; every private copy of a
// segment is on its owner's list and marks its shared image 0x0020.
bool HintHolds(const SegCache& c, const EngSession* es, uint32_t seg, int32_t hint) {
  if (!IsFrame(c, hint) || es->privHead >= 0) return false;
  const SegEntry& en = c.entries[hint];
  return en.seg == seg && !(en.flags & (kSegPrivate | kSegDrop | kSegWriteLocked));
}

#ifndef NDEBUG
// Debug builds look every hint taken up again: one the lookup would not
// answer ends the program here.
void CheckHint(SrvInstance* a, const EngSession* es, uint32_t seg, int32_t hint) {
  int32_t shared = -1, other = -1;
  const int32_t mine = SegLookup(a, seg, int16_t(es->session->slot), &shared, &other);
  if (mine >= 0 || other >= 0 || shared != hint) {
    std::fprintf(stderr, "segcache: hint %d for segment %u is not its frame\n", int(hint),
                 unsigned(seg));
    std::abort();
  }
}
#endif

int32_t FastFix(EngSession* es, uint32_t seg, bool wait, int32_t hint) {
  if (es->touchedCount >= kSegOwnTouchMax) return -1;
  EngArea* g = Eng(es->area);
  EngCacheGate& gate = g->gate;
  int32_t got = -1;
  if (StepEnter(gate)) {
    SegCache& c = g->cache;
    int32_t shared = -1, other = -1, mine = -1;
    if (HintHolds(c, es, seg, hint)) {
#ifndef NDEBUG
      CheckHint(es->area, es, seg, hint);
#endif
      shared = hint;
    } else {
      mine = SegLookup(es->area, seg, int16_t(es->session->slot), &shared, &other);
    }
    const int32_t x = mine >= 0 ? mine : shared;
    if (x >= 0 && IsFrame(c, x) && !(c.entries[x].flags & kSegIo) &&
        !(mine < 0 && other >= 0 && (c.entries[other].flags & kSegCommitting)) &&
        (wait || !FreedImage(c, x))) {
      if (InFixed(es, x)) {
        got = x;
      } else if (es->fixedCount < kSegMaxFixes) {
        std::atomic_ref<uint16_t>(c.entries[x].slocks).fetch_add(1, std::memory_order_relaxed);
        es->fixed[es->fixedCount++] = x;
        got = x;
      }
      if (got >= 0) {
        es->touched[es->touchedCount++] = x;
        if (tSpan == &gate) ++tSpanFixes;
        else StripeOf(gate).fixes.fetch_add(1, std::memory_order_relaxed);
      }
    }
    StepLeave(gate);
  }
  return got;
}

// Waits for what fast steps of other threads finish soon; yields once the
// wait is long, since such a step's thread may have been preempted.
template <class Done>
void SpinUntil(Done done) {
  for (uint32_t spins = 0; !done(); ++spins) {
    if (spins < 4096) PfCpuRelax();
    else std::this_thread::yield();
  }
}

// Applies a touch list no release writes into any more: waits for the
// releases that reserved room in it to have written their frames.
void ApplyTouchList(SegCache& c, SegTouchList& l) {
  const uint32_t n = l.reserved.load(std::memory_order_relaxed) & ~kSegTouchClosed;
  if (n == 0) return;
  SpinUntil([&] { return l.written.load(std::memory_order_acquire) == n; });
  TouchEach(c, l.at, n);
  l.written.store(0, std::memory_order_relaxed);
  l.reserved.store(0, std::memory_order_release);
}

// Puts n touches into the active touch list (inside a fast step). A full
// list is closed and the other one, empty, made active; *closed names the
// list the caller then applies (ApplyClosedTouches). False where neither
// has room: the mutex path applies both.
bool LeaveTouches(SegCache& c, const int32_t* t, uint32_t n, int* closed) {
  for (;;) {
    const uint32_t i = c.touchActive.load(std::memory_order_acquire);
    SegTouchList& l = c.touch[i];
    uint32_t at = l.reserved.load(std::memory_order_relaxed);
    while (!(at & kSegTouchClosed) && at + n <= kSegTouchMax) {
      // acquire: the reset of an applied list comes before the count written here
      if (l.reserved.compare_exchange_weak(at, at + n, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
        std::copy(t, t + n, l.at + at);
        l.written.fetch_add(n, std::memory_order_release);
        return true;
      }
    }
    // Another release is making the other list active, or it still waits
    // for its apply.
    if ((at & kSegTouchClosed) || *closed >= 0 ||
        c.touch[1 - i].reserved.load(std::memory_order_acquire) != 0)
      return false;
    if (!l.reserved.compare_exchange_strong(at, at | kSegTouchClosed, std::memory_order_relaxed))
      continue;
    c.touchActive.store(1 - i, std::memory_order_release);
    *closed = int(i);
  }
}

// Applies touch list i, closed by this thread's release, holding the mutex
// but leaving the gate open: applying touches changes only the usage
// classes, which no fast step reads, and no frame is reused while the
// mutex is held, so the fast steps of other threads go on meanwhile. A
// take of the mutex since the close applied the list already.
void ApplyClosedTouches(EngArea* g, int i) {
  SegGateSpanEnd();   // a take by another thread may wait for the span
  SysMutexLock(g->muCache);
  SegTouchList& l = g->cache.touch[i];
  if (l.reserved.load(std::memory_order_relaxed) & kSegTouchClosed) ApplyTouchList(g->cache, l);
  SysMutexUnlock(g->muCache);
}

// The release of es's fixes (but keep) through the open gate; false where
// the mutex path must run: the gate is closed, a committer waits for one
// of the fixes (0x0008), a count is already 0 (logged there), or neither
// of the area's touch lists has room for the session's touches. The
// touches go to a list before the fixes end, so none names a frame reused
// since.
bool FastUnLock(EngSession* es, int32_t keep) {
  EngArea* g = Eng(es->area);
  SegCache& c = g->cache;
  EngCacheGate& gate = g->gate;
  bool done = false;
  int closed = -1;
  if (StepEnter(gate)) {
    bool plain = true;
    for (int i = 0; i < es->fixedCount && plain; ++i) {
      const int32_t e = es->fixed[i];
      if (e == keep) continue;
      SegEntry& en = c.entries[e];
      plain = !(en.flags & kSegDrainWait) &&
              std::atomic_ref<uint16_t>(en.slocks).load(std::memory_order_relaxed) != 0;
    }
    const uint32_t n = es->touchedCount;
    if (plain && n) plain = LeaveTouches(c, es->touched, n, &closed);
    if (plain) {
      es->touchedCount = 0;
      EndFixes(es, keep, [&](int32_t e) {
        std::atomic_ref<uint16_t>(c.entries[e].slocks).fetch_sub(1, std::memory_order_relaxed);
      });
      done = true;
    }
    StepLeave(gate);
  }
  if (closed >= 0) ApplyClosedTouches(g, closed);
  return done;
}

int32_t Fix(SrvSession* s, uint32_t seg, bool wait, bool treeCheck, int32_t hint = -1) {
  EngSession* es = s->eng;
  SrvInstance* a = es->area;
  EngArea* g = Eng(a);
  SegCache& c = g->cache;
  if (seg < 2) {
    SegGateSpanEnd();
    SrvLogErrorArgs(a, kSegMsgSeg0, int32_t(seg), -1);
  }
  if (const int32_t f = FastFix(es, seg, wait, hint); f >= 0) return f;
  CacheLock lk(g);
  ApplyOwnTouches(es);
  Spare spare(lk);
  ++c.lockedFixes;
  for (;;) {
    int32_t shared = -1, other = -1;
    int32_t mine = SegLookup(a, seg, int16_t(s->slot), &shared, &other);
    int32_t x = mine >= 0 ? mine : shared;
    if (mine < 0 && other >= 0 && (c.entries[other].flags & kSegCommitting) &&
        !OwnFixCommitting(es)) {
      // Another session publishes its copy: its readers wait for the new image.
      if (!wait) return -1;
      WaitEntry(es, other, kSegWakeCommit, lk);
      continue;
    }
    if (x >= 0) {
      SegEntry& en = c.entries[x];
      if ((en.flags & kSegIo) || (!IsFrame(c, x) && (en.flags & kSegFlushing))) {
        WaitEntry(es, x, kSegWakeIo, lk);
        continue;
      }
      if (!IsFrame(c, x)) {
        CheckFixRoom(es, -1);
        if (!spare.Have()) {
          spare.Set(SegScanLRU(a, 4, lk));
          continue;
        }
        BringIn(a, x, spare.Take(), false, lk);
        continue;
      }
      if (!wait && FreedImage(c, x)) return -1;
      SegSetUserLockInfo(es, x);
      Touch(c, x);
      return x;
    }
    // A miss: read the segment into a frame.
    CheckFixRoom(es, -1);
    if (!spare.Have()) {
      spare.Set(SegScanLRU(a, 1, lk));
      continue;
    }
    int32_t f = spare.Take();
    SegEntry& en = c.entries[f];
    ClearEntry(en);
    en.seg = seg;
    en.flags = uint16_t(kSegIo | (other >= 0 ? kSegWriteLocked : 0));
    HashInsertHead(c, f);
    LinkUsed(c, f, 1);
    SegSetUserLockInfo(es, f);
    es->work += 5;
    ++c.misses;
    lk.Unlock();
    int rc = SegRWArea(a, f, seg, 0);
    lk.Lock();
    c.entries[f].flags &= uint16_t(~kSegIo);
    SegWakeEntry(a, f);
    if (rc != 0) {
      UnfixEntry(es, f);
      SegUnLinkHash(a, f);
      Drop(a, f);
      lk.Unlock();
      SrvLogErrorArgs(a, kEngMsgAreaReadFault, int32_t(seg), -1);
      return -1;   // not reached: the code aborts
    }
    if (treeCheck && es->expectedTree) {
      uint16_t tree = SegHeaderGet(c.frameMem + size_t(f) * kSegSize).tree;
      if (tree != es->expectedTree && !(tree >= kTempTree && es->expectedTree >= kTempTree))
        SrvLogErrorArgs(a, kSegMsgTreeSegment, tree, -2);
    }
    return f;
  }
}

// ---- private copies ----

// Puts image, its update count raised, into frame f; drops f's index.
void CopyImage(SegCache& c, int32_t f, void* image) {
  SegHeader h = SegHeaderGet(image);
  ++h.updateCount;
  SegHeaderPut(image, h);
  std::memcpy(c.frameMem + size_t(f) * kSegSize, image, kSegSize);
  DropIx(c, f);
}

void PutImage(SegCache& c, int32_t f, void* image) {
  ++c.cacheWrites;
  if (image) {
    CopyImage(c, f, image);
    c.entries[f].flags &= uint16_t(~kSegFreed);
  } else {
    SegMakeFree(c.frameMem + size_t(f) * kSegSize);
    c.entries[f].flags |= kSegFreed;
    DropIx(c, f);
  }
}

// A new private copy of seg for es at its level in spare frame f, chained
// after source (-1: at the bucket head), on the session's private list.
void NewCopy(EngSession* es, uint32_t seg, int32_t source, int32_t f, uint16_t extra) {
  SrvInstance* a = es->area;
  SegCache& c = Cache(a);
  SegEntry& en = c.entries[f];
  ClearEntry(en);
  en.seg = seg;
  en.flags = uint16_t(kSegCommitted | kSegPrivate | extra);
  en.owner = int16_t(es->session->slot);
  en.level = es->level;
  if (source >= 0) HashInsertAfter(c, source, f);
  else HashInsertHead(c, f);
  ListPush(a, ListOf(a, kSegListPrivate, en.owner), f);
  if (source >= 0 && !(c.entries[source].flags & kSegPrivate))
    c.entries[source].flags |= kSegWriteLocked;
  ++es->privCount;
  es->work += 10;
  ++c.copies;
}

uint8_t CopyUsage(const SegCache& c, int32_t source) {
  if (source < 0 || !IsFrame(c, source)) return 4;
  uint8_t old = c.usage[source].counter;
  return old >= 64 ? 255 : uint8_t(old * 4);
}

// The session's copy of seg at its level, made when missing (from the
// shared image or an outer copy), as a frame. Another owner's copy is
// resolved by the segment-lock hook or aborts. extra: flags of a new copy.
int32_t OwnCopy(EngSession* es, uint32_t seg, int32_t passed, uint16_t extra, CacheLock& lk,
                Spare& spare) {
  SrvInstance* a = es->area;
  SegCache& c = Cache(a);
  for (;;) {
    int32_t shared = -1, other = -1;
    int32_t mine = SegLookup(a, seg, int16_t(es->session->slot), &shared, &other);
    if (other >= 0) {
      if (passed == other) SrvLogErrorArgs(a, kSegMsgWriteUser, -1, -1);
      if (!gEngSegLock.checkConflict) SrvLogErrorArgs(a, kSegMsgWriteUser, -1, -1);
      gEngSegLock.checkConflict(es->session, shared, 0);
      continue;
    }
    if (mine >= 0 && c.entries[mine].level == es->level) {
      SegEntry& en = c.entries[mine];
      if (en.flags & kSegIo) {
        WaitEntry(es, mine, kSegWakeIo, lk);
        continue;
      }
      if (IsFrame(c, mine)) return mine;
      if (!spare.Have()) {
        spare.Set(SegScanLRU(a, 4, lk));
        continue;
      }
      int32_t f = spare.Take();
      BringIn(a, mine, f, true, lk);
      return f;
    }
    int32_t source = mine >= 0 ? mine : shared;
    if (!spare.Have()) {
      spare.Set(SegScanLRU(a, CopyUsage(c, source), lk));
      continue;
    }
    // A segment handed to a waiter is its own until it writes it.
    if (c.handedCount && gEngSegLock.checkHanded) gEngSegLock.checkHanded(es->session, seg);
    int32_t f = spare.Take();
    uint8_t usage = c.usage[f].counter;
    NewCopy(es, seg, source, f, extra);
    LinkUsed(c, f, usage);
    return f;
  }
}

EngFreeSpaceHooks& Fsm() { return gEngFreeSpace; }

// OwnCopy for a segment just taken from the free map: until the copy is
// made nothing else holds it, so a wait that unwinds (a restart, an
// error) gives it back, or the map would keep it used for good.
int32_t OwnCopyOfNew(EngSession* es, uint32_t seg, CacheLock& lk, Spare& spare) {
  try {
    return OwnCopy(es, seg, -1, kSegNewAlloc, lk, spare);
  } catch (...) {
    EngArea* g = Eng(es->area);
    if (g->freeMgr && Fsm().release) Fsm().release(g->freeMgr, seg, 1);
    throw;
  }
}

}  // namespace

// ---- the gate of the cache mutex ----

cSegGateSpan::cSegGateSpan(SrvInstance* a) {
  if (tSpan || !a || !a->eng) return;
  EngCacheGate& gate = a->eng->gate;
  if (!GateEnterPatient(gate)) return;
  tSpan = &gate;
  gate_ = &gate;
}

void cSegGateSpan::End() {
  if (gate_ && tSpan == gate_) SegGateSpanEnd();
  gate_ = nullptr;
}

void SegGateSpanEnd() {
  if (EngCacheGate* gate = tSpan) {
    tSpan = nullptr;
    if (tSpanFixes)
      StripeOf(*gate).fixes.fetch_add(std::exchange(tSpanFixes, 0), std::memory_order_relaxed);
    GateLeave(*gate);
  }
}

void EngCacheLock(EngArea* e) {
  // The take would wait for the thread's own span: it ends first.
  SegGateSpanEnd();
  SysMutexLock(e->muCache);
  ++tCacheTakes;
  EngCacheGate& gate = e->gate;
  // Only the owner raises excl: a nested take finds the gate closed already.
  if (gate.excl.fetch_add(1, std::memory_order_seq_cst) != 0) return;
  for (EngGateStripe& st : gate.stripes)
    SpinUntil([&] { return st.readers.load(std::memory_order_seq_cst) == 0; });
  for (SegTouchList& l : e->cache.touch) ApplyTouchList(e->cache, l);
}

namespace {

// Wakes that the thread gave holding a cache mutex, set once it releases
// it. Each counts on its session until set (SegSessionFree waits).
thread_local EngSession* tWakes[kSrvUserSlots];
thread_local int tWakeCount = 0;

void SetHeldWakes() {
  for (int i = 0; i < tWakeCount; ++i) {
    EngSession* w = tWakes[i];
    SysEventSet(w->waitEvent);
    w->heldWakes.fetch_sub(1, std::memory_order_release);
  }
  tWakeCount = 0;
}

}  // namespace

void SegWakeSession(EngSession* w) {
  if (tCacheTakes == 0 || tWakeCount == kSrvUserSlots) {
    SysEventSet(w->waitEvent);
    return;
  }
  w->heldWakes.fetch_add(1, std::memory_order_relaxed);
  tWakes[tWakeCount++] = w;
}

void EngCacheUnlock(EngArea* e) {
  --tCacheTakes;
  e->gate.excl.fetch_sub(1, std::memory_order_release);
  SysMutexUnlock(e->muCache);
  if (tCacheTakes == 0 && tWakeCount != 0) SetHeldWakes();
}

bool EngCacheStepBegin(EngArea* e) { return StepEnter(e->gate); }
void EngCacheStepEnd(EngArea* e) { StepLeave(e->gate); }

// ---- set-up ----

namespace {

// No frame has an index any more: their pages are given back (zero pages
// hold none), or, where that is refused, each index is dropped.
void ForgetAllIx(SegCache& c) {
  if (!c.nodeIx) return;
  if (PfVmDiscard(c.nodeIx, NodeIxBytes(c)) != 0)
    for (uint32_t f = 0; f < c.frames; ++f) DropIx(c, int32_t(f));
}

// SegCacheReset but for the node indexes, which a new cache has none of:
// their memory is touched only as frames get images.
void ResetEntries(SrvInstance* a) {
  SegCache& c = Cache(a);
  for (uint32_t i = 0; i <= c.bucketMask; ++i) c.buckets[i] = -1;
  for (int k = 0; k < kSegClasses; ++k) c.classHead[k] = c.classTail[k] = -1;
  for (uint32_t f = 0; f < c.frames; ++f) {
    ClearEntry(c.entries[f]);
    c.usage[f] = SegUsage{-1, -1, 0, 0, 0};
    ClassPushTail(c, 0, int32_t(f));
  }
  c.freeOverflow = -1;
  for (uint32_t i = c.entryCap; i-- > c.frames;) {
    ClearEntry(c.entries[i]);
    c.entries[i].flags = kSegOverflowFree;
    c.entries[i].hashNext = c.freeOverflow;
    c.freeOverflow = int32_t(i);
  }
  c.committed = c.upd = c.afi = c.slv = SegList{};
  for (SegTouchList& l : c.touch) {
    l.reserved.store(0, std::memory_order_relaxed);
    l.written.store(0, std::memory_order_relaxed);
  }
  c.touches = 0;
  c.epoch = 0;
  c.overflowUsed = c.overflowHigh = 0;
  c.committedDirty = 0;
  c.flushRequested = 0;
  c.threshold = c.frames * 80 / 100;
}

}  // namespace

int SegCacheCreate(SrvInstance* a, uint32_t cacheKb, uint32_t entryLimitMb) {
  SegCache& c = Cache(a);
  SegCacheFree(a);
  const uint32_t frames = std::max<uint32_t>(cacheKb, 512) / 2;
  uint32_t buckets = 128;
  while (buckets <= frames) buckets <<= 1;
  const uint64_t want = uint64_t(std::max<uint32_t>(entryLimitMb, 1)) << 20;
  uint32_t entryMax = uint32_t(std::min<uint64_t>(want / sizeof(SegEntry), 0x7FFFF000u));
  entryMax = std::max(entryMax, frames + kSegOverflowStep);
  c.frames = frames;
  c.prefaultFrom = frames;
  c.frameMem = static_cast<uint8_t*>(SysMemPageAlloc(size_t(frames) * kSegSize, 1));
  c.entryCap = frames + kSegOverflowStep;
  c.entryMax = entryMax;
  c.entries = static_cast<SegEntry*>(SysMemBigAlloc(size_t(c.entryCap) * sizeof(SegEntry),
                                                    size_t(entryMax) * sizeof(SegEntry) + 4096, 1));
  c.nodeIx = static_cast<SegNodeIx*>(SysMemPageAlloc(NodeIxBytes(c), 0));
  c.usage = new (std::nothrow) SegUsage[frames];
  c.buckets = new (std::nothrow) int32_t[buckets];
  c.bucketMask = buckets - 1;
  if (!c.frameMem || !c.entries || !c.nodeIx || !c.usage || !c.buckets) {
    SegCacheFree(a);
    SrvLogErrorArgs(a, kEngMsgOutOfMemory, kEngPlaceCacheCreate, -1);
    return -1;
  }
  ResetEntries(a);
  return 0;
}

void SegCacheReset(SrvInstance* a) {
  ResetEntries(a);
  ForgetAllIx(Cache(a));
}

void SegCacheFree(SrvInstance* a) {
  if (!a->eng) return;
  SegCache& c = Cache(a);
  if (c.frameMem) SysMemPageFree(c.frameMem, size_t(c.frames) * kSegSize, 1);
  if (c.entries) SysMemBigFree(c.entries);
  if (c.nodeIx) SysMemPageFree(c.nodeIx, NodeIxBytes(c), 0);
  delete[] c.usage;
  delete[] c.buckets;
  tSysHandle ev = c.flushEvent;
  c.~SegCache();   // made anew in place: its touch lists' atomics take no assignment
  new (&c) SegCache();
  c.flushEvent = ev;
  for (EngGateStripe& st : a->eng->gate.stripes) st.fixes.store(0, std::memory_order_relaxed);
}

int SegSessionInit(SrvInstance* a, SrvSession* s) {
  s->eng = nullptr;
  EngSession* es = new (std::nothrow) EngSession;
  if (!es) return -1;
  es->session = s;
  es->area = a;
  es->waitEvent = SysEventCreate(0, 0);
  if (es->waitEvent == kSysNullHandle) {
    delete es;
    return -1;
  }
  s->eng = es;
  return 0;
}

void SegSessionFree(SrvSession* s) {
  if (!s->eng) return;
  // A wake given to the session under the cache mutex may still be on its
  // way: once the mutex has been free, every such wake is counted.
  if (SrvInstance* a = s->eng->area; a && a->eng) {
    CacheLock lk(a->eng);
  }
  while (s->eng->heldWakes.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  SysFileClose(s->eng->waitEvent);
  delete s->eng;
  s->eng = nullptr;
}

// ---- fixes ----

int32_t SegReadCache(SrvSession* s, uint32_t seg) { return Fix(s, seg, true, true); }
int32_t SegReadCacheNoWait(SrvSession* s, uint32_t seg) { return Fix(s, seg, false, true); }
int32_t SegReadCacheAt(SrvSession* s, uint32_t seg, int32_t hint) {
  return Fix(s, seg, true, true, hint);
}
int32_t SegReadCacheNoWaitAt(SrvSession* s, uint32_t seg, int32_t hint) {
  return Fix(s, seg, false, true, hint);
}

void SegUnLock(SrvSession* s, int32_t keep) {
  EngSession* es = s ? s->eng : nullptr;
  // Only the session's own thread, and others holding the cache mutex while
  // it waits, change its fix list: one it sees empty needs no mutex.
  if (!es || !es->area || !es->area->eng || es->fixedCount == 0) return;
  if (FastUnLock(es, keep)) return;
  SrvInstance* a = es->area;
  SegCache& c = Cache(a);
  CacheLock lk(Eng(a));
  ApplyOwnTouches(es);
  EndFixes(es, keep, [&](int32_t e) {
    SegEntry& en = c.entries[e];
    if (en.slocks == 0) {
      SrvLogError(a, kSegMsgUnLockUnderflow);
      return;
    }
    if (--en.slocks == 0 && (en.flags & kSegDrainWait)) {
      en.flags &= uint16_t(~kSegDrainWait);
      if (EngSession* w = SessionOfSlot(a, en.owner)) {
        w->wakeStatus = kSegWakeNormal;
        SegWakeSession(w);
      }
      en.owner = -1;
    }
  });
}

uint8_t* SegFrame(SrvInstance* a, int32_t frame) {
  return Cache(a).frameMem + size_t(frame) * kSegSize;
}

namespace {

void UseIx(const SegNodeIx& n, cTreeNodeIndex* ix) {
  ix->count = n.count;
  ix->used = n.used;
  ix->leaf = n.leaf != 0;
  ix->off = n.off;
}

#ifndef NDEBUG
// Debug builds compare every index they use with a fresh walk: a write of
// a frame that forgot to drop its index ends the program here.
void CheckIx(const uint8_t* img, const cTreeNodeIndex& ix, int32_t frame) {
  cTreeNodeIndex fresh;
  const int n = TreeNodeWalk(img, kTreeMaxUsed, &fresh);
  bool same = n == int(ix.count) && fresh.used == ix.used && fresh.leaf == ix.leaf;
  for (uint32_t i = 0; same && i < ix.count; ++i) same = fresh.off[i] == ix.off[i];
  if (!same) {
    std::fprintf(stderr, "segcache: stale node index of frame %d\n", int(frame));
    std::abort();
  }
}
#endif

}  // namespace

int SegNodeWalk(SrvInstance* a, int32_t frame, cTreeNodeIndex* ix) {
  SegCache& c = Cache(a);
  const uint8_t* img = c.frameMem + size_t(frame) * kSegSize;
  SegNodeIx& n = c.nodeIx[frame];
  uint32_t st = n.state.load(std::memory_order_acquire);
  if ((st & kIxBits) == kIxValid) {
    UseIx(n, ix);
#ifndef NDEBUG
    CheckIx(img, *ix, frame);
#endif
    return int(ix->count);
  }
  const int count = TreeNodeWalk(img, kTreeMaxUsed, ix);
  if (count == kTreeNodeCorrupt || (st & kIxBits) != 0) return count;
  // Published only when no drop came in between: the walk saw this image.
  if (!n.state.compare_exchange_strong(st, st | kIxMaking, std::memory_order_acq_rel)) return count;
  n.count = uint16_t(ix->count);
  n.used = uint16_t(ix->used);
  n.leaf = ix->leaf ? 1 : 0;
  std::memcpy(n.off, ix->buf, size_t(ix->count) * sizeof(uint16_t));
  uint32_t making = st | kIxMaking;
  n.state.compare_exchange_strong(making, st | kIxValid, std::memory_order_acq_rel);
  return count;
}

void SegNodeIxDrop(SrvInstance* a, int32_t frame) { DropIx(Cache(a), frame); }

void SegPrefetch(SrvInstance* a, uint32_t seg) {
  const SegCache& c = Cache(a);
  if (c.buckets) __builtin_prefetch(&c.buckets[seg & c.bucketMask]);
}

void SegPrefetchImage(SrvInstance* a, uint32_t seg) {
  if (seg < 2 || !a->eng || tSpan != &a->eng->gate) return;
  const SegCache& c = Cache(a);
  if (!c.buckets) return;
  const int32_t head = c.buckets[seg & c.bucketMask];
  if (!IsFrame(c, head) || c.entries[head].seg != seg) return;
  __builtin_prefetch(&c.usage[head]);
  const uint8_t* img = c.frameMem + size_t(head) * kSegSize;
  for (uint32_t off = 0; off < kSegSize; off += 64) __builtin_prefetch(img + off);
  if (c.nodeIx) {
    const uint8_t* ix = reinterpret_cast<const uint8_t*>(&c.nodeIx[head]);
    for (uint32_t off = 0; off < sizeof(SegNodeIx); off += 64) __builtin_prefetch(ix + off);
  }
}

namespace {

// Gives frame f, just written by its owner (under the cache mutex or in a
// fast write), the index of its new image. Only the owner fixes a private copy, so no walk
// of it runs meanwhile; the generation protocol is SegNodeWalk's all the same.
void KeepIx(SegCache& c, int32_t f, const cTreeNodeIndex& ix) {
  if (!c.nodeIx || !IsFrame(c, f) || ix.count > kTreeStoredIndexMax) return;
#ifndef NDEBUG
  CheckIx(c.frameMem + size_t(f) * kSegSize, ix, f);
#endif
  SegNodeIx& n = c.nodeIx[f];
  uint32_t st = n.state.load(std::memory_order_acquire);
  if ((st & kIxBits) != 0) return;
  if (!n.state.compare_exchange_strong(st, st | kIxMaking, std::memory_order_acq_rel)) return;
  n.count = uint16_t(ix.count);
  n.used = uint16_t(ix.used);
  n.leaf = ix.leaf ? 1 : 0;
  std::memcpy(n.off, ix.off, size_t(ix.count) * sizeof(uint16_t));
  uint32_t making = st | kIxMaking;
  n.state.compare_exchange_strong(making, st | kIxValid, std::memory_order_acq_rel);
}

}  // namespace

// ---- private copies ----

namespace {

// The write of an image into the session's own copy at its level, in the
// frame it names (no I/O on it, not freed), through the open gate: only the
// owner fixes or reads a copy, and no holder of the mutex runs meanwhile,
// so the write is the mutex path's own. False where that path must run.
bool FastWrite(EngSession* es, int32_t frame, void* image, const cTreeNodeIndex* ix) {
  if (!image) return false;
  EngArea* g = Eng(es->area);
  SegCache& c = g->cache;
  EngCacheGate& gate = g->gate;
  if (!StepEnter(gate)) return false;
  const SegEntry& en = c.entries[frame];
  const bool own = (en.flags & kSegPrivate) && !(en.flags & (kSegIo | kSegFreed)) &&
                   en.owner == int16_t(es->session->slot) && en.level == es->level &&
                   en.seg >= 2 && IsFrame(c, frame);
  if (own) {
    CopyImage(c, frame, image);
    std::atomic_ref<uint64_t>(c.cacheWrites).fetch_add(1, std::memory_order_relaxed);
    if (ix) KeepIx(c, frame, *ix);
  }
  StepLeave(gate);
  return own;
}

int32_t WriteCopy(SrvSession* s, int32_t frame, void* image, const cTreeNodeIndex* ix) {
  EngSession* es = s->eng;
  SrvInstance* a = es->area;
  SegCache& c = Cache(a);
  if (frame < 0 || uint32_t(frame) >= c.frames) {
    SegGateSpanEnd();   // the log may write and wait
    SrvLogErrorArgs(a, kSegMsgRwSlot, frame, -1);
  }
  if (FastWrite(es, frame, image, ix)) return frame;
  CacheLock lk(Eng(a));
  Spare spare(lk);
  const uint32_t seg = c.entries[frame].seg;
  if (seg < 2) SrvLogErrorArgs(a, kSegMsgWriteSeg0, -1, -1);
  if ((c.entries[frame].flags & kSegPrivate) && c.entries[frame].owner != int16_t(s->slot))
    SrvLogErrorArgs(a, kSegMsgWriteUser, -1, -1);
  int32_t f = OwnCopy(es, seg, frame, 0, lk, spare);
  PutImage(c, f, image);
  if (ix) KeepIx(c, f, *ix);
  return f;
}

}  // namespace

int32_t SegWriteCache(SrvSession* s, int32_t frame, void* image) {
  return WriteCopy(s, frame, image, nullptr);
}

int32_t SegWriteCacheNode(SrvSession* s, int32_t frame, void* image, const cTreeNodeIndex& ix) {
  return WriteCopy(s, frame, image, &ix);
}

int32_t SegWriteCacheImage(SrvSession* s, uint32_t seg, const void* image) {
  EngSession* es = s->eng;
  SrvInstance* a = es->area;
  EngArea* g = Eng(a);
  SegCache& c = g->cache;
  if (seg < 2) SrvLogErrorArgs(a, kSegMsgWriteSeg0, -1, -1);
  const uint16_t type = SegHeaderGet(image).type;
  uint16_t extra = 0;
  if (g->freeMgr && Fsm().test) {
    const bool isFree = Fsm().test(g->freeMgr, seg, 0) == 1;
    if ((type == kSegTypeFreeTable || type == kSegTypeFree) && !isFree) {
      extra = kSegFreed;
    } else if (type != kSegTypeFreeTable && type != kSegTypeFree && isFree) {
      if (Fsm().markUsed) Fsm().markUsed(g->freeMgr, seg);
      extra = kSegNewAlloc;
    }
  }
  CacheLock lk(g);
  Spare spare(lk);
  int32_t f = extra == kSegNewAlloc ? OwnCopyOfNew(es, seg, lk, spare)
                                    : OwnCopy(es, seg, -1, extra, lk, spare);
  c.entries[f].flags |= extra;
  if (extra == kSegFreed) ++es->freedCount;   // SegNew may hand it out again
  std::memcpy(c.frameMem + size_t(f) * kSegSize, image, kSegSize);
  DropIx(c, f);
  ++c.cacheWrites;
  return f;
}

namespace {

// Fresh frames made resident at once (2 MB), and how close the
// frames a new segment takes may come to the last batch before the next.
constexpr uint32_t kPrefaultBatch = 1024;
constexpr uint32_t kPrefaultAhead = 256;

// Claims the next batch of fresh frames below frame f, which a new segment
// just took (cache mutex held): [*lo, *hi), empty when the frames below f
// are resident far enough ahead. Frames from f up are in use already.
void ClaimPrefault(SegCache& c, int32_t f, uint32_t* lo, uint32_t* hi) {
  *lo = *hi = 0;
  if (f < 0 || c.prefaultFrom == 0 || uint32_t(f) >= c.prefaultFrom + kPrefaultAhead) return;
  *hi = std::min(c.prefaultFrom, uint32_t(f));
  *lo = *hi == 0 ? 0 : (*hi - 1) / kPrefaultBatch * kPrefaultBatch;
  c.prefaultFrom = *lo;
}

// The first writes of fresh frames fault one page at a time, each under the
// cache mutex: a claimed batch takes its pages, and those of its frames'
// node indexes, in one call each, outside it. Only the page tables change,
// so frames that other sessions take meanwhile keep what they write.
void Prefault(SegCache& c, uint32_t lo, uint32_t hi) {
  if (lo >= hi) return;
  PfVmPrefault(c.frameMem + size_t(lo) * kSegSize, size_t(hi - lo) * kSegSize);
  if (c.nodeIx) PfVmPrefault(&c.nodeIx[lo], size_t(hi - lo) * sizeof(SegNodeIx));
}

// SegNew; [*lo, *hi) gets the fresh frames to make resident once the cache
// mutex is given back.
uint32_t NewSegment(SrvSession* s, int32_t* frame, uint32_t* lo, uint32_t* hi) {
  EngSession* es = s->eng;
  SrvInstance* a = es->area;
  EngArea* g = Eng(a);
  SegCache& c = g->cache;
  // The free map may grow the area, which writes and waits: no take of the
  // cache mutex may wait for this thread's span meanwhile.
  SegGateSpanEnd();
  if (es->freedCount) {
    // A segment freed earlier in this transaction, the latest first. The
    // count never falls short of the copies that can be reused (it may
    // count some a rollback dropped), so without it there is nothing to find.
    CacheLock lk(g);
    Spare spare(lk);
    for (int32_t e = es->privHead; e >= 0; e = c.entries[e].next) {
      SegEntry& en = c.entries[e];
      if (!(en.flags & kSegFreed) || (en.flags & kSegReused)) continue;
      const uint32_t seg = en.seg;
      if (en.level == es->level) {
        en.flags &= uint16_t(~kSegFreed);
      } else {
        en.flags |= kSegReused;
      }
      if (es->freedCount) --es->freedCount;
      int32_t f = OwnCopy(es, seg, -1, 0, lk, spare);
      c.entries[f].flags &= uint16_t(~kSegFreed);
      SegMakeFree(SegFrame(a, f));
      DropIx(c, f);
      *frame = f;
      return seg;
    }
    es->freedCount = 0;
  }
  uint32_t seg = 0;
  int where = kEngNewInFile;
  if (!g->freeMgr || !Fsm().allocate || Fsm().allocate(g->freeMgr, 1, &seg, &where) != 0 ||
      seg < 2)
    SrvLogErrorArgs(a, kEngMsgFreeSpaceExhausted, -1, -1);
  CacheLock lk(g);
  if (where != kEngNewBeyond) {
    // The free map must not hand out a segment in use. The cache knows the
    // current image when it holds it in a frame; else the area file has it,
    // and a segment this open's growth wrote free and the map has followed
    // since needs no read to know it.
    int32_t shared = -1, other = -1;
    const int32_t mine = SegLookup(a, seg, int16_t(s->slot), &shared, &other);
    int type = -1;
    bool read = true;
    if (mine < 0 && other < 0) {
      if (shared < 0 && where == kEngNewGrown) {
        read = false;
      } else if (shared >= 0 && IsFrame(c, shared) && !(c.entries[shared].flags & kSegIo)) {
        type = SegHeaderGet(SegFrame(a, shared)).type;
        read = false;
      }
    }
    if (read) {
      lk.Unlock();
      const uint16_t saved = es->expectedTree;
      es->expectedTree = 0;
      int32_t f = Fix(s, seg, true, false);
      es->expectedTree = saved;
      type = SegHeaderGet(SegFrame(a, f)).type;
      lk.Lock();
    }
    if (type >= 0 && type != kSegTypeFreeTable && type != kSegTypeFree) {
      lk.Unlock();   // no file I/O under the cache mutex
      SrvLogErrorArgs(a, kSegMsgNewInUse, int32_t(seg), -1);
      lk.Lock();
    }
  }
  Spare spare(lk);
  int32_t f = OwnCopyOfNew(es, seg, lk, spare);
  c.entries[f].flags |= kSegNewAlloc;
  SegMakeFree(SegFrame(a, f));
  DropIx(c, f);
  ClaimPrefault(c, f, lo, hi);
  *frame = f;
  return seg;
}

}  // namespace

uint32_t SegNew(SrvSession* s, int32_t* frame) {
  uint32_t lo = 0, hi = 0;
  const uint32_t seg = NewSegment(s, frame, &lo, &hi);
  Prefault(Cache(s->eng->area), lo, hi);
  return seg;
}

void SegFree(SrvSession* s, int32_t frame) {
  SegWriteCache(s, frame, nullptr);
  CacheLock lk(Eng(s->eng->area));
  ++s->eng->freedCount;
}

void SegFreeByNumber(SrvSession* s, uint32_t seg) { SegFree(s, SegReadCache(s, seg)); }

// ---- primitives of the transactions ----

int32_t SegLookup(SrvInstance* a, uint32_t seg, int16_t slot, int32_t* shared, int32_t* other) {
  SegCache& c = Cache(a);
  int32_t mine = -1;
  *shared = -1;
  if (other) *other = -1;
  const int32_t head = Bucket(c, seg);
  if (IsFrame(c, head)) {
    // Mostly the one entry of its segment: what a fix of it reads next
    // (its usage, its image, its node index) is asked for at once.
    __builtin_prefetch(&c.usage[head]);
    __builtin_prefetch(c.frameMem + size_t(head) * kSegSize);
    if (c.nodeIx) __builtin_prefetch(&c.nodeIx[head]);
  }
  for (int32_t e = head; e >= 0; e = c.entries[e].hashNext) {
    const SegEntry& en = c.entries[e];
    if (en.seg != seg) continue;
    if (!(en.flags & kSegPrivate)) {
      *shared = e;
    } else if (slot < 0 || en.owner == slot) {
      if (mine < 0 || en.level > c.entries[mine].level) mine = e;
    } else if (other) {
      *other = e;
    }
  }
  return mine;
}

int SegIsClean(SrvInstance* a, uint32_t seg) {
  EngArea* g = Eng(a);
  CacheLock lk(g);
  int32_t shared = -1;
  SegLookup(a, seg, -1, &shared, nullptr);
  if (shared < 0) return 1;
  const uint16_t differs = kSegIo | kSegFlushing | kSegOnSlv | kSegCommitted | kSegDirty |
                           kSegInFlush | kSegOnUpd;
  return (Cache(a).entries[shared].flags & differs) ? 0 : 1;
}

void SegPublishCopy(EngSession* es, int32_t e) {
  SrvInstance* a = es->area;
  EngArea* g = Eng(a);
  SegCache& c = g->cache;
  SegEntry& en = c.entries[e];
  int32_t shared = -1;
  SegLookup(a, en.seg, -1, &shared, nullptr);
  if (shared >= 0) {
    SegEntry& sh = c.entries[shared];
    SegUnLinkHash(a, shared);
    // A superseded image that no running flush has taken leaves the
    // committed list now, also while its frame or ".trs" slot is moving:
    // left there, the next flush would write it, and it could land after
    // the image that replaced it (frames sort before overflow entries).
    if (ListCode(sh) == kSegListCommitted) {
      if (c.committedDirty) --c.committedDirty;
      ListUnlink(a, shared);
    }
    if (sh.flags & (kSegOnSlv | kSegInFlush | kSegOnUpd | kBusy)) {
      sh.flags |= kSegDrop;   // dropped when its flush step or its I/O ends
    } else {
      ListUnlink(a, shared);
      Drop(a, shared);
    }
  }
  ListUnlink(a, e);
  const bool freed = en.flags & kSegFreed;
  en.owner = -1;
  en.level = 0;
  en.flags &= uint16_t(~(kSegCommitting | kSegPrivate | kSegNewAlloc | kSegFreed | kSegReused |
                         kSegWriteLocked));
  en.flags |= kSegCommitted;
  ListAppend(a, ListOf(a, kSegListCommitted, -1), e);
  ++c.committedDirty;
  if (es->privCount) --es->privCount;
  if (freed && g->freeMgr && Fsm().release) Fsm().release(g->freeMgr, en.seg, 1);
  SegWakeEntry(a, e);
}

void SegDropCopy(EngSession* es, int32_t e, int32_t heir) {
  SrvInstance* a = es->area;
  EngArea* g = Eng(a);
  SegCache& c = g->cache;
  SegEntry& en = c.entries[e];
  const uint32_t seg = en.seg;
  // Only the owner fixes its copy: its request may still hold that fix
  // (a tree command keeps its fixes until its level has ended).
  PassFix(es, e, heir);
  if (en.slocks) ReleaseFixes(a, e);
  if (!(en.flags & kSegDrop)) SegUnLinkHash(a, e);
  ListUnlink(a, e);
  if (es->privCount) --es->privCount;
  if ((en.flags & kSegNewAlloc) && g->freeMgr && Fsm().release) Fsm().release(g->freeMgr, seg, 1);
  if (en.flags & kBusy) {
    en.flags |= kSegDrop;   // its I/O ends first (invariant 4)
  } else {
    SegWakeEntry(a, e);
    Drop(a, e);
  }
  int32_t shared = -1;
  if (SegLookup(a, seg, -1, &shared, nullptr) < 0 && shared >= 0)
    c.entries[shared].flags &= uint16_t(~kSegWriteLocked);
}

void SegCheckDirty(SrvInstance* a) {
  EngArea* g = Eng(a);
  SegCache& c = g->cache;
  if (c.committedDirty >= c.threshold && !c.flushRequested && g->roNesting == 0) {
    c.flushRequested = 1;
    if (c.flushEvent != kSysNullHandle) SysEventSet(c.flushEvent);
  }
}

void SegKill(SrvInstance* a, int32_t e) {
  SegCache& c = Cache(a);
  SegEntry& en = c.entries[e];
  if (en.slocks) ReleaseFixes(a, e);
  if (!(en.flags & kSegDrop) && en.seg) SegUnLinkHash(a, e);
  ListUnlink(a, e);
  if (en.flags & kBusy) {
    en.flags |= kSegDrop;
    return;
  }
  SegWakeEntry(a, e);
  Drop(a, e);
}

void SegWaitEntry(EngSession* es, int32_t e, uint8_t status) {
  // The caller's take of the cache mutex is given back and taken again.
  EngArea* g = Eng(es->area);
  EngCacheUnlock(g);
  CacheLock lk(g);
  try {
    WaitEntry(es, e, status, lk);
  } catch (...) {
    EngCacheLock(g);   // the caller's guard still counts its take
    throw;
  }
  EngCacheLock(g);
}

void SegWakeEntry(SrvInstance* a, int32_t e) {
  SegCache& c = Cache(a);
  int16_t slot = c.entries[e].waitHead;
  c.entries[e].waitHead = -1;
  while (slot >= 0) {
    EngSession* s = SessionOfSlot(a, slot);
    if (!s) break;
    slot = s->entryNext;
    s->entryNext = -1;
    s->wakeStatus = kSegWakeNormal;
    SegWakeSession(s);
  }
}

// ---- flush ----

namespace {

int WriteHeaderIfWritable(SrvInstance* a, int state, int stamp) {
  EngArea* g = Eng(a);
  uint32_t access;
  {
    cSysMutexGuard io(g->muFileIo);
    access = g->access;
  }
  if (!(access & kSysFileWrite)) return 0;
  return SegWriteAreaHeader(a, state, stamp);
}

// The flush is no session and has no queue to wait in: an entry whose
// image another thread is moving (0x0001) is waited out by yielding.
// True when it waited (the caller looks at its list again).
bool WaitNotMoving(SegCache& c, int32_t e, CacheLock& lk) {
  if (!(c.entries[e].flags & kSegIo)) return false;
  lk.Unlock();
  SysSleep(1);
  lk.Lock();
  return true;
}

// Cuts ".trs" after the slots still in use (after the table shrank).
void CutSwapFile(SrvInstance* a) {
  EngArea* g = Eng(a);
  cSysMutexGuard sw(g->muSwap);
  uint32_t slots;
  {
    CacheLock lk(g);
    slots = g->cache.trsCutTo;
    if (!slots || slots < g->cache.entryCap - g->cache.frames) return;
    g->cache.trsCutTo = 0;
  }
  if (g->trs != kSysNullHandle) SysFileTruncate64(g->trs, uint64_t(slots) * kSegSize);
}

}  // namespace

namespace {

// A root image on its way to the log, the standby or the area carries the
// counters the flush took (its cached image may hold older ones).
void PatchCounters(SrvInstance* a, uint32_t seg, uint8_t* image) {
  if (gEngFileTable.patchImage) gEngFileTable.patchImage(a, seg, image);
}

}  // namespace

int SegUpdate(SrvInstance* a, int type, int lock) {
  EngArea* g = Eng(a);
  if (!g || !g->cache.frames) return 0;
  SegCache& c = g->cache;
  if (lock) SysMutexLock(g->muCheckpoint);
  struct Unlock {
    tSysHandle mu;
    ~Unlock() {
      if (mu) SysMutexUnlock(mu);
    }
  } checkpointGuard{lock ? g->muCheckpoint : kSysNullHandle};

  int nesting;
  {
    CacheLock lk(g);
    nesting = g->roNesting;
  }
  if (nesting < 0) return 0;   // read-only for good: nothing to flush
  const bool hsb = gEngHsb.streaming && gEngHsb.streaming(a);
  const bool log = g->logOn && gEngTxLog.start && gEngTxLog.add && gEngTxLog.end;
  // 2: inside a read-only window only the log (when it runs there) or the
  // hot standby are fed.
  if (nesting > 0) {
    if (log && g->logInReadOnly && type != kSegFlushStandby) type = kSegFlushLogOnly;
    else if (hsb) type = kSegFlushStandby;
    else return 0;
  }
  if (type == kSegFlushStandby && !hsb) return 0;   // no stream: nothing, not even the header
  const bool full = type == kSegFlushCheckpoint || type == kSegFlushReadOnly ||
                    type == kSegFlushClose;
  // 3: the record counters as of this flush: the root images it logs carry
  // them, and every full checkpoint stores them in all changed roots
  // through its own log, so a rollback restores counts that match the data
  // it restores.
  if ((hsb || full || type == kSegFlushLogOnly) && gEngFileTable.takeCounters)
    gEngFileTable.takeCounters(a);
  // 4 (the header is written with the cache mutex released)
  if (type == kSegFlushReadOnly) {
    CacheLock lk(g);
    ++g->roNesting;
    g->roFlushDone = 0;
  }
  if ((type == kSegFlushReadOnly || type == kSegFlushClose) && g->freeMgr && gEngFreeSpace.prepareSave)
    gEngFreeSpace.prepareSave(g->freeMgr);
  if (g->freeMgr && gEngFreeSpace.getCounts)
    gEngFreeSpace.getCounts(g->freeMgr, &g->ckptSegments, &g->ckptFree);
  bool failed = WriteHeaderIfWritable(a, kAreaStateOpen, 1) != 0;
  // The open mark is on disk before anything of this flush can reach the
  // area: else a crash could leave changed segments under a header that
  // still says closed, and the next open would not roll back.
  if (type != kSegFlushStandby && AreaSyncFiles(a) != 0) failed = true;
  if (gEngHsb.setHeader) gEngHsb.setHeader(a);

  CacheLock lk(g);
  const ListRef slv = ListOf(a, kSegListSlv, -1), afi = ListOf(a, kSegListAfi, -1),
                upd = ListOf(a, kSegListUpd, -1), committed = ListOf(a, kSegListCommitted, -1);
  // 5
  if (full) {
    g->flushInProgress = 1;
    if (g->entry) g->entry->flags |= kSrvEntryCheckpoint;
    for (int32_t e = c.upd.head, next; e >= 0; e = next) {
      next = c.entries[e].next;
      SegEntry& en = c.entries[e];
      if (SupersededDirty(en)) {
        // Never written: this flush takes the image that replaced it. One
        // still moving stays until its move ends, and step 11 waits for it
        // (an eviction may be writing it to the area) before the newer.
        DropSupersededIfDone(a, e);
      } else if (en.flags & kSegDirty) {
        en.flags = uint16_t((en.flags & ~kSegDirty) | kSegOnUpd);
      }
    }
  }
  if (type != kSegFlushStandby)
    for (int32_t e = c.afi.head; e >= 0; e = c.entries[e].next)
      c.entries[e].flags = uint16_t((c.entries[e].flags & ~kSegCommitted) | kSegInFlush);
  // 6
  if (c.slv.head >= 0) SrvLogError(a, kSegMsgSlvNotEmpty);
  if (!ListEndsOk(a, committed)) SrvLogErrorArgs(a, kSegMsgMarkList, kSegListCommitted, -1);
  ListConcat(a, slv, committed);
  for (int32_t e = c.slv.head; e >= 0; e = c.entries[e].next)
    if (c.entries[e].flags & kSegCommitted)
      c.entries[e].flags = uint16_t((c.entries[e].flags & ~kSegCommitted) | kSegOnSlv);
  if (type != kSegFlushStandby) c.committedDirty = 0;
  // 7
  static thread_local uint8_t image[kSegSize];
  if (hsb && gEngHsb.begin && gEngHsb.begin(a)) {
    if (gEngHsb.sendHeader) gEngHsb.sendHeader(a);
    while (c.slv.head >= 0) {
      int32_t e = c.slv.head;
      if (WaitNotMoving(c, e, lk)) continue;
      c.entries[e].flags |= kSegFlushing;
      const uint32_t seg = c.entries[e].seg;
      lk.Unlock();
      int rc = ReadImage(a, e, image);
      if (rc == 0) PatchCounters(a, seg, image);
      // An image that cannot be read still goes, as null: the update then
      // fails, so no copy that lacks a committed segment counts as current.
      if (gEngHsb.sendSegment) gEngHsb.sendSegment(a, seg, rc == 0 ? image : nullptr);
      lk.Lock();
      c.entries[e].flags &= uint16_t(~kSegFlushing);
      ListUnlink(a, e);
      ListAppend(a, afi, e);
      SegWakeEntry(a, e);
    }
    lk.Unlock();
    if (gEngFileTable.sendToStandby) gEngFileTable.sendToStandby(a);
    if (gEngHsb.end) gEngHsb.end(a);
    lk.Lock();
    g->lastHsbTick = SysTimeTicks();
  } else {
    ListConcat(a, afi, slv);
  }
  // 8
  if (type == kSegFlushStandby) {
    for (int32_t e = c.afi.head; e >= 0;) {
      int32_t next = c.entries[e].next;
      SegEntry& en = c.entries[e];
      if (en.flags & kSegDrop) {
        ListUnlink(a, e);
        DropIfDone(a, e);
      } else if (en.flags & kSegOnSlv) {
        en.flags = uint16_t((en.flags & ~kSegOnSlv) | kSegCommitted);
      }
      e = next;
    }
    return failed ? -1 : 0;
  }
  // 9
  for (int32_t e = c.afi.head; e >= 0; e = c.entries[e].next)
    c.entries[e].flags = uint16_t((c.entries[e].flags & ~(kSegOnSlv | kSegCommitted)) | kSegInFlush);
  if (log) {
    ListSort(a, afi);
    const bool keepMarker = type == kSegFlushLogOnly && g->roNesting > 0;
    lk.Unlock();
    gEngTxLog.start(a, keepMarker ? 1 : 0);
    lk.Lock();
    while (c.afi.head >= 0) {
      int32_t e = c.afi.head;
      if (WaitNotMoving(c, e, lk)) continue;
      c.entries[e].flags |= kSegFlushing;
      const uint32_t seg = c.entries[e].seg;
      lk.Unlock();
      if (ReadImage(a, e, image) == 0) {
        PatchCounters(a, seg, image);
        gEngTxLog.add(a, image, seg);
      }
      lk.Lock();
      c.entries[e].flags &= uint16_t(~kSegFlushing);
      ListUnlink(a, e);
      ListAppend(a, upd, e);
      SegWakeEntry(a, e);
    }
    lk.Unlock();
    if (full && gEngFileTable.logRoots) gEngFileTable.logRoots(a);
    gEngTxLog.end(a, type == kSegFlushLogOnly ? 0 : 1);
    lk.Lock();
    g->lastLogTick = SysTimeTicks();
  } else {
    ListConcat(a, upd, afi);
  }
  // 10
  for (int32_t e = c.upd.head; e >= 0;) {
    int32_t next = c.entries[e].next;
    SegEntry& en = c.entries[e];
    if (en.flags & kSegInFlush) {
      if ((en.flags & kSegDrop) && type == kSegFlushLogOnly) {
        ListUnlink(a, e);
        DropIfDone(a, e);
      } else {
        if (IsFrame(c, e)) c.usage[e].counter >>= 2;
        en.flags = uint16_t((en.flags & ~kSegInFlush) |
                            (type == kSegFlushLogOnly ? kSegDirty : kSegOnUpd));
      }
    }
    e = next;
  }
  c.flushRequested = 0;
  if (!full) {
    lk.Unlock();
    CutSwapFile(a);
    return failed ? -1 : 0;
  }
  // 11
  lk.Unlock();
  if (WriteHeaderIfWritable(a, kAreaStateOpen, 0) != 0) failed = true;
  lk.Lock();
  ListSort(a, upd);
  for (int32_t e = c.upd.head; e >= 0;) {
    SegEntry* en = &c.entries[e];
    if (!(en->flags & kSegOnUpd)) {
      // A superseded image left by step 5 is waited out while it moves, as
      // an eviction's write of it must end before the newer image's, and
      // then dropped unwritten.
      if (SupersededDirty(*en) && WaitNotMoving(c, e, lk)) {
        e = c.upd.head;
        continue;
      }
      const int32_t next = en->next;
      DropSupersededIfDone(a, e);
      e = next;
      continue;
    }
    if (WaitNotMoving(c, e, lk)) {   // it may have left the list meanwhile
      e = c.upd.head;
      continue;
    }
    en->flags |= kSegFlushing;
    const uint32_t seg = en->seg;
    lk.Unlock();
    int rc = ReadImage(a, e, image);
    if (rc == 0) PatchCounters(a, seg, image);
    if (rc == 0) rc = SegReadWriteSegment(a, seg, kSegIoWrite | kSegIoWhole, image);
    if (rc == 0) ++g->segWrites;
    lk.Lock();
    en = &c.entries[e];
    en->flags &= uint16_t(~(kSegFlushing | kSegOnUpd));
    const int32_t next = en->next;
    ListUnlink(a, e);
    if (rc != 0) {
      // Stays dirty: committed again, logged and written by the next
      // checkpoint; a superseded image is dropped.
      SrvLogErrorArgs(a, kEngMsgAreaWriteFault, int32_t(seg), -1);
      failed = true;
      if (!(en->flags & kSegDrop)) {
        en->flags |= kSegCommitted;
        ListAppend(a, committed, e);
        ++c.committedDirty;
      }
    } else if (IsFrame(c, e)) {
      c.usage[e].written = 1;
    } else if (!(en->flags & kSegDrop)) {
      // The area has it now: its ".trs" slot is not kept for a clean image.
      SegUnLinkHash(a, e);
      en->flags |= kSegDrop;
    }
    SegWakeEntry(a, e);
    if (en->flags & kSegDrop) DropIfDone(a, e);
    e = next < 0 ? -1 : next;
  }
  if (!ListEndsOk(a, upd)) SrvLogError(a, kSegMsgUpdList);
  lk.Unlock();
  // The roots whose counters changed and that this flush did not write.
  if (gEngFileTable.writeCounters) gEngFileTable.writeCounters(a);
  if (AreaSyncFiles(a) != 0) failed = true;
  g->flushInProgress = 0;
  if (g->entry) g->entry->flags &= ~kSrvEntryCheckpoint;
  g->lastFlushTick = SysTimeTicks();
  // 12
  if (type == kSegFlushReadOnly || type == kSegFlushClose) {
    {
      CacheLock l2(g);
      g->roFlushDone = 1;
    }
    if (g->freeMgr && gEngFreeSpace.save) gEngFreeSpace.save(g->freeMgr);
    if (AreaSyncFiles(a) != 0) failed = true;
    if (!failed) {
      if (WriteHeaderIfWritable(a, kAreaStateClosed, 0) != 0 || AreaSyncFiles(a) != 0)
        failed = true;
    }
  }
  CutSwapFile(a);
  return failed ? -1 : 0;
}

void SegCacheGetStats(SrvInstance* a, SegCacheStats* out) {
  EngArea* g = Eng(a);
  CacheLock lk(g);
  const SegCache& c = g->cache;
  out->frames = c.frames;
  out->overflowUsed = c.overflowUsed;
  out->overflowCap = c.entryCap - c.frames;
  out->committedDirty = c.committedDirty;
  out->threshold = c.threshold;
  out->swapHigh = c.swapHigh;
  out->fixes = SegCacheFixCount(a);
  out->misses = c.misses;
  out->copies = c.copies;
  out->cacheWrites = c.cacheWrites;
}

uint64_t SegCacheFixCount(SrvInstance* a) {
  EngArea* g = Eng(a);
  uint64_t n = g->cache.lockedFixes;
  for (const EngGateStripe& st : g->gate.stripes) n += st.fixes.load(std::memory_order_relaxed);
  return n;
}
