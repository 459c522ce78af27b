// seglock.cpp - conflicts between transactions, the deadlock check and the
// transaction queues.
// Owns: the transaction queue of every session (head in the holder, links
// in the waiters) and the waits on it.
// Lock order: the cache mutex around every queue change; never held while
// a session waits.
#include "engine/seglock.h"

#include "engine/areafmt.h"
#include "engine/engarea.h"
#include "engine/enghooks.h"
#include "engine/segcache.h"
#include "engine/segtrans.h"
#include "foundation/thread.h"
#include "srvcore/abort.h"
#include "srvcore/errlog.h"
#include "srvcore/instance.h"
#include "srvcore/session.h"
#include "srvcore/userlog.h"

namespace {

constexpr SrvErrCode kMsgConflictS = 0x30560622;       // "SegCheckConflict (S)"
constexpr SrvErrCode kMsgConflictUser = 0x30560623;    // "SegCheckConflict (User)"
constexpr SrvErrCode kMsgConflictX = 0x30560624;       // "SegCheckConflict (X)"
constexpr SrvErrCode kMsgDqWaitQ = 0x30560625;         // "SegCheckDQ (WaitQ)"
constexpr SrvErrCode kMsgConflictNull = 0x30560630;    // "SegCheckConflict (User NULL %d)"

EngSession* SessionOfSlot(SrvInstance* a, int slot) {
  if (slot < 0 || slot >= kSrvUserSlots) return nullptr;
  SrvSession* s = a->sessions[slot].load(std::memory_order_acquire);
  return s ? s->eng : nullptr;
}

int16_t SlotOf(const EngSession* es) { return int16_t(es->session->slot); }

// Takes w out of holder's transaction queue; false when it is not there.
bool Unqueue(EngSession* holder, EngSession* w) {
  SrvInstance* a = holder->area;
  const int16_t slot = SlotOf(w);
  int16_t* p = &holder->txWaitHead;
  for (int steps = 0; *p >= 0 && steps < kSrvUserSlots; ++steps) {
    if (*p == slot) {
      *p = w->txWaitNext;
      w->txWaitNext = -1;
      return true;
    }
    EngSession* n = SessionOfSlot(a, *p);
    if (!n) return false;
    p = &n->txWaitNext;
  }
  return false;
}

void Enqueue(EngSession* holder, EngSession* w) {
  SrvInstance* a = holder->area;
  w->txWaitNext = -1;
  int16_t* p = &holder->txWaitHead;
  for (int steps = 0; *p >= 0 && steps < kSrvUserSlots; ++steps) {
    EngSession* n = SessionOfSlot(a, *p);
    if (!n) break;
    p = &n->txWaitNext;
  }
  *p = SlotOf(w);
}

// The lowest level among the private copies of seg that owner holds: the
// lock lasts until that level ends.
uint8_t LockLevel(SrvInstance* a, uint32_t seg, int16_t owner) {
  SegCache& c = a->eng->cache;
  uint8_t level = 255;
  for (int32_t e = c.buckets[seg & c.bucketMask]; e >= 0; e = c.entries[e].hashNext) {
    const SegEntry& en = c.entries[e];
    if (en.seg == seg && (en.flags & kSegPrivate) && en.owner == owner && en.level > 0 &&
        en.level < level)
      level = en.level;
  }
  return level;
}

[[noreturn]] void EndSession(EngSession* es) {
  if (gEngSession.abort) gEngSession.abort(es->session);
  throw cSrvAbort{kSrvUnwindAbort, 0, 0};
}

// Waiters taken out of a queue, in queue order.
struct Taken {
  EngSession* w[kSrvUserSlots];
  int n = 0;
};

// Takes every waiter of holder's queue that want accepts out of it, in
// order; the others stay queued in order.
template <class Want>
void TakeOut(EngSession* holder, Want want, Taken* out) {
  SrvInstance* a = holder->area;
  int16_t* p = &holder->txWaitHead;
  for (int steps = 0; *p >= 0 && steps < kSrvUserSlots; ++steps) {
    EngSession* w = SessionOfSlot(a, *p);
    if (!w) {
      *p = -1;   // a slot that left: the rest of the chain is unreachable
      break;
    }
    if (want(w) && out->n < kSrvUserSlots) {
      *p = w->txWaitNext;
      w->txWaitNext = -1;
      out->w[out->n++] = w;
    } else {
      p = &w->txWaitNext;
    }
  }
}

void Wake(EngSession* w) {
  w->waitsFor = -1;
  w->waitMoved = 0;
  w->wakeStatus = kSegWakeNormal;
  SegWakeSession(w);
}

SegCache& CacheOf(EngSession* es) { return es->area->eng->cache; }

// The level a hand-over gives es's segment for: its next transaction.
uint8_t HandLevel(const EngSession* es) {
  return es->level < kSegMaxLevel ? uint8_t(es->level + 1) : es->level;
}

// es holds the segment a hand-over gave it until it writes it or the
// level it was given for ends.
void Hand(EngSession* es, uint32_t seg) {
  SegCache& c = CacheOf(es);
  if (es->handedSeg || c.handedCount >= kSegHandedMax) return;
  es->handedSeg = seg;
  es->handedLevel = HandLevel(es);
  c.handed[c.handedCount++] = SlotOf(es);
  es->handedTo.store(1, std::memory_order_relaxed);
}

void DropHanded(EngSession* es) {
  if (!es->handedSeg) return;
  SegCache& c = CacheOf(es);
  es->handedSeg = 0;
  for (uint32_t i = 0; i < c.handedCount; ++i)
    if (c.handed[i] == SlotOf(es)) {
      c.handed[i] = c.handed[--c.handedCount];
      break;
    }
}

// The end of a lock for the waiters it let go. A writer that holds no
// private copy gets its segment when it is the oldest of them to want it:
// it is woken, and the younger ones that want the same segment queue
// behind it, in order, until its next transaction or its request ends.
// Waking them all would only let all but one conflict again. Every other
// waiter (a reader, a writer that still holds copies of outer levels) is
// woken. The queued-behind hold nothing, so no cycle of waiters can pass
// through them and the deadlock check sees what it saw before.
void HandOut(Taken& t) {
  struct Head {
    EngSession* h;
    int16_t* tail;   // the last link of h's queue
  };
  Head heads[kSrvUserSlots];
  int nHeads = 0;
  for (int i = 0; i < t.n; ++i) {
    EngSession* w = t.w[i];
    if (!w->waitFree || w->waitSeg == 0) {
      Wake(w);
      continue;
    }
    Head* head = nullptr;
    for (int j = 0; j < nHeads && !head; ++j)
      if (heads[j].h->waitSeg == w->waitSeg) head = &heads[j];
    if (!head) {
      int16_t* tail = &w->txWaitHead;
      for (int steps = 0; *tail >= 0 && steps < kSrvUserSlots; ++steps) {
        EngSession* n = SessionOfSlot(w->area, *tail);
        if (!n) break;
        tail = &n->txWaitNext;
      }
      heads[nHeads++] = Head{w, tail};
      Wake(w);
      Hand(w, w->waitSeg);
      continue;
    }
    EngSession* h = head->h;
    *head->tail = SlotOf(w);
    head->tail = &w->txWaitNext;
    w->waitsFor = SlotOf(h);
    w->waitLevel = h->handedSeg ? h->handedLevel : HandLevel(h);
    w->waitMoved = 1;
    h->handedTo.store(1, std::memory_order_relaxed);
  }
}

// Hands on the waiters a hand-over queued behind es (cache mutex held).
void HandOnLocked(EngSession* es) {
  DropHanded(es);
  Taken t;
  TakeOut(es, [](const EngSession* w) { return w->waitMoved != 0; }, &t);
  es->handedTo.store(0, std::memory_order_relaxed);
  HandOut(t);
}

}  // namespace

void SegWakeTxWaiters(EngSession* holder, uint8_t level) {
  if (holder->handedSeg && level < holder->handedLevel) DropHanded(holder);
  Taken t;
  TakeOut(holder, [level](const EngSession* w) { return w->waitLevel > level; }, &t);
  HandOut(t);
}

void SegHandOn(SrvSession* s) {
  EngSession* es = s->eng;
  if (!es || !es->handedTo.load(std::memory_order_relaxed)) return;
  cEngCacheGuard g(es->area->eng);
  HandOnLocked(es);
}

int SegCheckDQ(SrvSession* requester, EngSession* holder) {
  EngSession* rq = requester->eng;
  SrvInstance* a = rq->area;
  SegCache& c = a->eng->cache;
  EngSession* victim = rq;
  bool cycle = false;
  EngSession* x = holder;
  for (int steps = 0; x && x->waitsFor >= 0 && steps < kSrvUserSlots; ++steps) {
    if (x->work < victim->work) victim = x;
    if (x->waitsFor == SlotOf(rq)) {
      cycle = true;
      break;
    }
    x = SessionOfSlot(a, x->waitsFor);
  }
  if (!cycle) return 0;

  if (victim != rq) {
    EngSession* waitedFor = SessionOfSlot(a, victim->waitsFor);
    if (!waitedFor || !Unqueue(waitedFor, victim)) SrvLogError(a, kMsgDqWaitQ);
  }
  victim->waitsFor = -1;
  victim->txWaitNext = -1;
  SegUnLock(victim->session, -1);
  SegRBT(victim->session, 1, 1);   // wakes every session that waited for the victim
  ++c.deadlocks;
  SegWakeTxWaiters(victim, 0);
  victim->wakeStatus = kSegWakeVictim;
  if (victim != rq) {
    SegWakeSession(victim);
    return 1;
  }
  throw cSrvAbort{kSrvUnwindLockWait, 0, 0};
}

namespace {

// Queues s behind holder for seg (a read when isRead), gives up its fixes,
// rolls back its innermost level for a write, and waits (cache mutex held
// once on entry). moved: it waits for a segment handed to holder, not for
// a copy of holder's. Returns 1 after a read's wait, mutex released; else
// unwinds as SegCheckConflict.
int QueueAndWait(SrvSession* s, EngSession* holder, uint32_t seg, uint8_t waitLevel, uint16_t tree,
                 int isRead, bool moved) {
  EngSession* es = s->eng;
  SrvInstance* a = es->area;
  EngArea* g = a->eng;
  SegCache& c = g->cache;
  const int16_t owner = SlotOf(holder);
  Enqueue(holder, es);
  es->waitsFor = owner;
  es->waitLevel = waitLevel;
  es->wakeStatus = kSegWakeTx;
  es->waitSeg = isRead ? 0 : seg;
  es->waitMoved = moved ? 1 : 0;
  DropHanded(es);
  // Waiters a hand-over queued behind this session: its rollback below
  // would hand them on; they come along instead when it holds nothing.
  Taken behind;
  if (es->handedTo.load(std::memory_order_relaxed))
    TakeOut(es, [](const EngSession* w) { return w->waitMoved != 0; }, &behind);

  SegUnLock(s, -1);
  if (!isRead) {
    // The restarted request runs again from the transaction state this
    // leaves; when it ends the transaction, its serial is kept for the
    // next begin (the instance's counter never goes back).
    const uint64_t serial = es->serial;
    SegRBT(s, 0, 1);
    if (es->level == 0 && serial) es->keptSerial = serial;
  }
  es->waitFree = !isRead && es->privHead < 0;
  if (behind.n > 0 && es->waitFree) {
    // They keep their order, right behind it (it is the queue's last).
    int16_t* tail = &es->txWaitNext;
    for (int i = 0; i < behind.n; ++i) {
      EngSession* w = behind.w[i];
      *tail = SlotOf(w);
      tail = &w->txWaitNext;
      w->waitsFor = owner;
      w->waitLevel = es->waitLevel;
    }
    holder->handedTo.store(1, std::memory_order_relaxed);
  } else if (behind.n > 0) {
    HandOut(behind);
  }
  ++c.waits;

  EngCacheUnlock(g);
  bool long_wait = false;
  for (;;) {
    // The wait has no limit but goes in steps: the first one tells the
    // client, and at each a waiter queued by a hand-over looks whether the
    // one it was queued behind still goes for the segment.
    int r = SysWaitTimeout(es->waitEvent, kSegWaitStepMs);
    EngCacheLock(g);
    if (r == 1) {
      if (!long_wait && s->closing.load()) {
        // Ended from another thread before it began to wait: no holder
        // may ever wake it, so it ends as in the area's close.
        es->wakeStatus = kSegWakeClosing;
        break;
      }
      uint16_t holderId = 0;
      if (es->wakeStatus == kSegWakeTx && es->waitsFor >= 0) {
        EngSession* h = SessionOfSlot(a, es->waitsFor);
        if (h) holderId = h->session->userId;
        // The one it was queued behind took no copy in a whole step and
        // waits for nobody: its request went elsewhere, so its queue goes on.
        if (es->waitMoved && (!h || (h->privHead < 0 && h->waitsFor < 0))) {
          if (h) HandOnLocked(h);
          else Wake(es);
        }
      }
      EngCacheUnlock(g);
      if (!long_wait) {
        long_wait = true;
        if (gEngSession.waitReply) gEngSession.waitReply(s, 1);
        if (g->cfg.debugOptions & 1) {
          SrvUserLogArgs args{};
          args.n1 = holderId;
          args.n2 = int32_t(seg);
          args.n3 = tree;
          SrvUserLog(a, s, kSrvUlLockWait, &args);
        }
      }
      continue;
    }
    // A signal that is not the end of this wait (left over from an earlier
    // one) is waited past: the session is still queued.
    if (r == 0 && es->wakeStatus == kSegWakeTx && es->waitsFor >= 0) {
      EngCacheUnlock(g);
      continue;
    }
    break;
  }
  const uint8_t status = es->wakeStatus;
  if (long_wait) ++c.longWaits;
  if (es->waitsFor >= 0) {
    // Not woken by the holder (the area closes, or the wait failed): leave
    // its queue.
    if (EngSession* h = SessionOfSlot(a, es->waitsFor)) Unqueue(h, es);
    es->waitsFor = -1;
  }
  EngCacheUnlock(g);
  if (long_wait && gEngSession.waitReply) gEngSession.waitReply(s, 0);

  if (status == kSegWakeClosing) {
    EngCacheLock(g);
    EndSession(es);
  }
  if (status == kSegWakeVictim) {
    EngCacheLock(g);
    throw cSrvAbort{kSrvUnwindLockWait, 0, 0};
  }
  // A write's restart unwinds without the mutex: the unwind is long, and
  // every other thread would wait for it (the cache's locks know).
  if (!isRead) throw cSrvAbort{kSrvUnwindRestart, 0, 0};
  return 1;
}

}  // namespace

int SegCheckConflict(SrvSession* s, int32_t frame, int isRead) {
  EngSession* es = s->eng;
  SrvInstance* a = es->area;
  EngArea* g = a->eng;
  SegCache& c = g->cache;
  const uint32_t seg = c.entries[frame].seg;
  int32_t shared = -1, other = -1;
  SegLookup(a, seg, SlotOf(es), &shared, &other);
  if (shared != frame) SrvLogError(a, kMsgConflictS);
  if (other < 0) SrvLogError(a, kMsgConflictX);
  const int16_t owner = c.entries[other].owner;
  if (owner < 0) SrvLogError(a, kMsgConflictUser);
  EngSession* holder = SessionOfSlot(a, owner);

  if (holder && SegCheckDQ(s, holder) == 1 && !(c.entries[frame].flags & kSegWriteLocked)) return 0;
  if (!holder) SrvLogErrorArgs(a, kMsgConflictNull, owner, -1);

  const uint16_t tree = uint32_t(frame) < c.frames ? SegHeaderGet(SegFrame(a, frame)).tree : 0;
  return QueueAndWait(s, holder, seg, LockLevel(a, seg, owner), tree, isRead, false);
}

int SegCheckHanded(SrvSession* s, uint32_t seg) {
  EngSession* es = s->eng;
  SrvInstance* a = es->area;
  SegCache& c = a->eng->cache;
  if (es->handedSeg == seg) {
    DropHanded(es);   // its copy is the lock from now on
    return 0;
  }
  EngSession* holder = nullptr;
  for (uint32_t i = 0; i < c.handedCount && !holder; ++i) {
    EngSession* h = SessionOfSlot(a, c.handed[i]);
    if (h && h->handedSeg == seg) holder = h;
  }
  if (!holder) return 0;
  int32_t shared = -1;
  SegLookup(a, seg, -1, &shared, nullptr);
  const bool inFrame = shared >= 0 && uint32_t(shared) < c.frames;
  if (inFrame && !(c.entries[shared].flags & kSegIo)) {
    // A free image: the segment was freed since it was handed, and whoever
    // copies it now took it anew from the free map (a new node, a run).
    // The waiter can only get it that way too: the hand is over.
    const uint16_t type = SegHeaderGet(SegFrame(a, shared)).type;
    if (type == kSegTypeFree || type == kSegTypeFreeTable) {
      DropHanded(holder);
      return 0;
    }
  }
  // Only a writer that holds nothing outside its innermost level waits: it
  // then waits holding nothing, so no new cycle of waiters can arise.
  for (int32_t e = es->privHead; e >= 0; e = c.entries[e].next)
    if (c.entries[e].level < es->level) return 0;
  const uint16_t tree = inFrame ? SegHeaderGet(SegFrame(a, shared)).tree : 0;
  return QueueAndWait(s, holder, seg, holder->handedLevel, tree, 0, true);
}

void SegLockInstall() {
  EngSegLockHooks h{};
  h.checkConflict = &SegCheckConflict;
  h.checkHanded = &SegCheckHanded;
  EngSetSegLockHooks(&h);
}
