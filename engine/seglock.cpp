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

}  // namespace

void SegWakeTxWaiters(EngSession* holder, uint8_t level) {
  SrvInstance* a = holder->area;
  int16_t* p = &holder->txWaitHead;
  for (int steps = 0; *p >= 0 && steps < kSrvUserSlots; ++steps) {
    EngSession* w = SessionOfSlot(a, *p);
    if (!w) {
      *p = -1;   // a slot that left: the rest of the chain is unreachable
      break;
    }
    if (w->waitLevel > level) {
      *p = w->txWaitNext;
      w->txWaitNext = -1;
      w->waitsFor = -1;
      w->wakeStatus = kSegWakeNormal;
      SysEventSet(w->waitEvent);
    } else {
      p = &w->txWaitNext;
    }
  }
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
    SysEventSet(victim->waitEvent);
    return 1;
  }
  throw cSrvAbort{kSrvUnwindLockWait, 0, 0};
}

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

  Enqueue(holder, es);
  es->waitsFor = owner;
  es->waitLevel = LockLevel(a, seg, owner);
  es->wakeStatus = kSegWakeTx;

  SegUnLock(s, -1);
  if (!isRead) {
    // The restarted request runs again from the transaction state this
    // leaves; when it ends the transaction, its serial is kept for the
    // next begin (the instance's counter never goes back).
    const uint64_t serial = es->serial;
    SegRBT(s, 0, 1);
    if (es->level == 0 && serial) es->keptSerial = serial;
  }
  ++c.waits;
  const uint16_t holderId = holder->session->userId;
  const uint16_t tree = uint32_t(frame) < c.frames ? SegHeaderGet(SegFrame(a, frame)).tree : 0;

  SysMutexUnlock(g->muCache);
  bool long_wait = false;
  for (;;) {
    int r = SysWaitTimeout(es->waitEvent, long_wait ? kSysWaitForever : kSegWaitStepMs);
    if (r == 1 && !long_wait) {
      if (s->closing.load()) {
        // Ended from another thread before it began to wait: no holder
        // may ever wake it, so it ends as in the area's close.
        SysMutexLock(g->muCache);
        es->wakeStatus = kSegWakeClosing;
        break;
      }
      long_wait = true;
      if (gEngSession.waitReply) gEngSession.waitReply(s, 1);
      if (g->cfg.debugOptions & 1) {
        SrvUserLogArgs args{};
        args.n1 = holderId;
        args.n2 = int32_t(seg);
        args.n3 = tree;
        SrvUserLog(a, s, kSrvUlLockWait, &args);
      }
      continue;
    }
    SysMutexLock(g->muCache);
    // A signal that is not the end of this wait (left over from an earlier
    // one) is waited past: the session is still queued.
    if (r == 0 && es->wakeStatus == kSegWakeTx && es->waitsFor >= 0) {
      SysMutexUnlock(g->muCache);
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
  SysMutexUnlock(g->muCache);
  if (long_wait && gEngSession.waitReply) gEngSession.waitReply(s, 0);

  if (status == kSegWakeClosing) {
    SysMutexLock(g->muCache);
    EndSession(es);
  }
  if (status == kSegWakeVictim) {
    SysMutexLock(g->muCache);
    throw cSrvAbort{kSrvUnwindLockWait, 0, 0};
  }
  if (!isRead) {
    SysMutexLock(g->muCache);
    throw cSrvAbort{kSrvUnwindRestart, 0, 0};
  }
  return 1;
}

void SegLockInstall() {
  EngSegLockHooks h{};
  h.checkConflict = &SegCheckConflict;
  EngSetSegLockHooks(&h);
}
