// segtrans.cpp - transaction levels on the segment cache.
// Owns: the walk of a session's private list at commit and rollback, the
// wait for fixes to drain at the outermost commit, the serials.
// Lock order: commit mutex, then cache mutex; a waiting committer holds the
// commit mutex only. A commit with nothing to drain publishes in one hold
// of the cache mutex and takes no commit mutex.
#include "engine/segtrans.h"

#include <atomic>

#include "engine/engarea.h"
#include "engine/enghooks.h"
#include "engine/segcache.h"
#include "engine/seglock.h"
#include "foundation/thread.h"
#include "srvcore/abort.h"
#include "srvcore/errlog.h"
#include "srvcore/instance.h"
#include "srvcore/session.h"

namespace {

constexpr SrvErrCode kMsgEotWait = 0x30560626;   // "SegEOT (SOP-wait conflict) - user id %d"
constexpr SrvErrCode kMsgRbtLevel = 0x30560628;  // "SegRBT (Level)"
constexpr SrvErrCode kMsgRbtLock = 0x30560629;   // "SegRBT (Lock)"
constexpr SrvErrCode kMsgRbtUser = 0x3056062A;   // "SegRBT (User)"

// Record counters of the file table (TrcRc types).
constexpr int kTrcCommitLevel = 4;
constexpr int kTrcDropLevels = 5;
constexpr int kTrcCommitAll = 6;

void TrcRc(SrvSession* s, int type) {
  if (gEngFileTable.trcRc) gEngFileTable.trcRc(s, type);
}

// The cache mutex for one call, with Unlock/Lock around waits; a take that
// is still held is given back by the destructor (also when unwinding).
class Lock {
 public:
  explicit Lock(EngArea* e) : e_(e) { Take(); }
  ~Lock() {
    if (held_) EngCacheUnlock(e_);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void Take() {
    EngCacheLock(e_);
    held_ = true;
  }
  void Give() {
    held_ = false;
    EngCacheUnlock(e_);
  }

 private:
  EngArea* e_;
  bool held_ = false;
};

int16_t SlotOf(const EngSession* es) { return int16_t(es->session->slot); }

[[noreturn]] void EndSession(EngSession* es) {
  if (gEngSession.abort) gEngSession.abort(es->session);
  throw cSrvAbort{kSrvUnwindAbort, 0, 0};
}

// Calls fn(entry) for each shared image, still fixed, of the session's
// copies above level keep, while fn returns true (cache mutex held).
template <class Fn>
void ForFixedOldImages(EngSession* es, uint8_t keep, Fn fn) {
  SrvInstance* a = es->area;
  SegCache& c = a->eng->cache;
  for (int32_t e = es->privHead; e >= 0; e = c.entries[e].next) {
    if (c.entries[e].level <= keep) continue;
    int32_t shared = -1;
    SegLookup(a, c.entries[e].seg, -1, &shared, nullptr);
    if (shared >= 0 && c.entries[shared].slocks != 0 && !fn(c.entries[shared])) return;
  }
}

// Publishes the session's copies above level keep (the commit's steps 2 to
// 4). Cache mutex held through lk; the commit mutex too when it drains
// (UnderCommitMutex). When this unwinds (an inconsistent cache, or the
// area closing during the wait), the copies lose their commit mark again
// and the level is restored, so the detach's rollback still finds them.
void Publish(EngSession* es, uint8_t keep, uint8_t oldLevel, Lock& lk) {
  SrvInstance* a = es->area;
  SegCache& c = a->eng->cache;
  const int16_t me = SlotOf(es);
  try {
    for (int32_t e = es->privHead; e >= 0; e = c.entries[e].next)
      if (c.entries[e].level > keep) c.entries[e].flags |= kSegCommitting;
    for (;;) {
      // Every shared image that is still fixed gets the drain mark before
      // the wait, so a reader holding one of them reads past the commit
      // instead of waiting for it.
      bool fixed = false;
      ForFixedOldImages(es, keep, [&](SegEntry& sh) {
        if ((sh.flags & kSegDrainWait) && sh.owner != me)
          SrvLogErrorArgs(a, kMsgEotWait, es->session->userId, -1);
        sh.flags |= kSegDrainWait;
        sh.owner = me;
        fixed = true;
        return true;
      });
      if (!fixed) break;
      es->wakeStatus = kSegWakeDrain;
      while (es->wakeStatus == kSegWakeDrain) {
        lk.Give();
        SysWait(es->waitEvent);
        lk.Take();
      }
      if (es->wakeStatus == kSegWakeClosing) EndSession(es);
    }
    for (int32_t e = es->privHead, n; e >= 0; e = n) {
      n = c.entries[e].next;
      if (c.entries[e].level > keep) SegPublishCopy(es, e);
    }
  } catch (...) {
    for (int32_t e = es->privHead; e >= 0; e = c.entries[e].next)
      c.entries[e].flags &= uint16_t(~kSegCommitting);
    for (uint32_t i = 0; i < c.entryCap; ++i) {
      SegEntry& en = c.entries[i];
      if ((en.flags & kSegDrainWait) && en.owner == me) {
        en.flags &= uint16_t(~kSegDrainWait);
        en.owner = -1;
      }
    }
    es->level = oldLevel;
    es->inCommit = 0;
    throw;
  }
}

// Some shared image of a copy above level keep still has fixes: the
// publish must wait for them to drain (cache mutex held).
bool OldImagesFixed(EngSession* es, uint8_t keep) {
  bool fixed = false;
  ForFixedOldImages(es, keep, [&](SegEntry&) {
    fixed = true;
    return false;   // one is enough
  });
  return fixed;
}

// Runs publish(lk) holding the cache mutex (through lk). A commit with
// nothing to drain publishes in its first hold of it: the hold makes that
// publish whole and one at a time, and it never waits. Only a commit whose
// old images are still fixed takes the commit mutex (then the cache mutex)
// and may wait for the drain holding the commit mutex only. A drain lasts
// as long as the requests holding those fixes; were the others to wait for
// the commit mutex meanwhile, they would queue on it one wake-up at a time,
// their copies locked, long after the drain is over.
template <class PublishFn>
void UnderCommitMutex(EngSession* es, uint8_t keep, PublishFn publish) {
  EngArea* g = es->area->eng;
  {
    Lock lk(g);
    if (!OldImagesFixed(es, keep)) {
      publish(lk);
      return;
    }
  }
  cSysMutexGuard commit(g->muCommit);
  Lock lk(g);
  publish(lk);
}

// The session's copy of seg at exactly level, other than not; -1 none.
int32_t CopyAt(const EngSession* es, uint32_t seg, uint8_t level, int32_t not_) {
  const SegCache& c = es->area->eng->cache;
  for (int32_t e = c.buckets[seg & c.bucketMask]; e >= 0; e = c.entries[e].hashNext) {
    const SegEntry& en = c.entries[e];
    if (e != not_ && en.seg == seg && (en.flags & kSegPrivate) && en.owner == SlotOf(es) &&
        en.level == level)
      return e;
  }
  return -1;
}

// Hands the copies of the innermost level to the level outside (cache
// mutex held).
void HandDown(EngSession* es) {
  SegCache& c = es->area->eng->cache;
  const uint8_t to = uint8_t(es->level - 1);
  for (int32_t e = es->privHead, n; e >= 0; e = n) {
    n = c.entries[e].next;
    SegEntry& en = c.entries[e];
    if (en.level <= to) continue;
    int32_t older = CopyAt(es, en.seg, to, e);
    if (older >= 0) {
      SegEntry& old = c.entries[older];
      if (old.flags & kSegNewAlloc) en.flags |= kSegNewAlloc;   // the segment stays new to the transaction
      old.flags &= uint16_t(~kSegNewAlloc);
      if (n == older) n = old.next;
      SegDropCopy(es, older, e);   // a fix of the outer copy now counts on e
    }
    en.level = to;
  }
  es->level = to;
}

void ResetTransaction(EngSession* es) {
  es->privHead = es->privTail = -1;
  es->privCount = 0;
  es->freedCount = 0;
  es->serial = 0;
}

// The commit's end for both kinds (cache mutex held).
void AfterCommit(EngSession* es) {
  SegCheckDirty(es->area);
  es->inCommit = 0;
}

// The serial of a transaction that begins: one kept from its restarted
// request, else the area's next (the counter only grows, atomically, as
// beginnings run side by side through the gate).
void TakeSerial(EngSession* es, SegCache& c) {
  if (es->keptSerial) {
    es->serial = es->keptSerial;
    es->keptSerial = 0;
  } else {
    es->serial = std::atomic_ref<uint64_t>(c.txSerial).fetch_add(1, std::memory_order_relaxed) + 1;
  }
}

}  // namespace

void SegBOT(SrvSession* s) {
  EngSession* es = s->eng;
  EngArea* g = es->area->eng;
  if (es->level == 0) {
    // A fast step: whoever holds the cache mutex (the file locks look at
    // every session's serial) sees the serial taken or not, never between.
    if (EngCacheStepBegin(g)) {
      TakeSerial(es, g->cache);
      EngCacheStepEnd(g);
    } else {
      Lock lk(g);
      TakeSerial(es, g->cache);
    }
  }
  // The level is the session's own: others change it only while it waits.
  if (es->level < kSegMaxLevel) ++es->level;
}

int SegEOTDirect(SrvSession* s) {
  EngSession* es = s->eng;
  SrvInstance* a = es->area;
  EngArea* g = a->eng;
  SegCache& c = g->cache;
  if (es->level < 2) return 0;
  const uint8_t oldLevel = es->level, to = uint8_t(oldLevel - 1);
  {
    Lock lk(g);
    for (int32_t e = es->privHead; e >= 0; e = c.entries[e].next) {
      const SegEntry& en = c.entries[e];
      if (en.level <= to) continue;
      for (uint8_t l = 1; l <= to; ++l)
        if (CopyAt(es, en.seg, l, e) >= 0) return 0;
    }
    es->level = to;
    es->inCommit = 1;
  }
  SegUnLock(s, -1);
  UnderCommitMutex(es, to, [&](Lock& lk) {
    Publish(es, to, oldLevel, lk);
    // The copies left are those of the outer levels; the list keeps them.
    SegWakeTxWaiters(es, to);
    AfterCommit(es);
  });
  TrcRc(s, kTrcCommitAll);
  return 1;
}

void SegEOT(SrvSession* s, int direct) {
  EngSession* es = s->eng;
  SrvInstance* a = es->area;
  EngArea* g = a->eng;
  // The level is the session's own: others change it only while it waits.
  if (es->level == 0) return;
  if (es->level > 1) {
    if (direct && SegEOTDirect(s)) return;
    {
      Lock lk(g);
      es->inCommit = 1;
      HandDown(es);
      AfterCommit(es);
    }
    TrcRc(s, kTrcCommitLevel);
    return;
  }
  es->level = 0;
  es->inCommit = 1;
  // Its fixes go before it waits for the commit mutex, whose holder may
  // wait for them to drain.
  SegUnLock(s, -1);
  UnderCommitMutex(es, 0, [&](Lock& lk) {
    Publish(es, 0, 1, lk);
    ResetTransaction(es);
    SegWakeTxWaiters(es, 0);
    AfterCommit(es);
  });
  TrcRc(s, kTrcCommitLevel);
}

void SegRBT(SrvSession* s, int all, int mutexHeld) {
  EngSession* es = s->eng;
  SrvInstance* a = es->area;
  EngArea* g = a->eng;
  SegCache& c = g->cache;
  if (!mutexHeld) EngCacheLock(g);
  struct Release {
    EngArea* e;
    bool on;
    ~Release() {
      if (on) EngCacheUnlock(e);
    }
  } release{g, !mutexHeld};
  if (es->level == 0 && es->privHead < 0) {
    // Nothing to roll back; waiters a hand-over queued behind it go on.
    if (es->txWaitHead >= 0) SegWakeTxWaiters(es, 0);
    return;
  }
  const uint8_t to = all || es->level == 0 ? 0 : uint8_t(es->level - 1);
  es->level = to;
  const int16_t me = SlotOf(es);
  for (int32_t e = es->privHead, n; e >= 0; e = n) {
    SegEntry& en = c.entries[e];
    n = en.next;
    if (en.level <= to) continue;
    if (en.level == 0) SrvLogError(a, kMsgRbtLevel);
    if (en.owner != me) SrvLogError(a, kMsgRbtUser);
    if (!(en.flags & kSegPrivate)) SrvLogError(a, kMsgRbtLock);
    SegDropCopy(es, e);
  }
  SegWakeTxWaiters(es, to);
  if (to == 0) {
    ResetTransaction(es);
    if (!mutexHeld) es->work = 0;
  }
  release.on = false;
  if (!mutexHeld) EngCacheUnlock(g);
  TrcRc(s, kTrcDropLevels);
}

void SegCmdBegin(SrvSession* s) {
  SegBOT(s);
  s->status = 0;
}

void SegCmdCommit(SrvSession* s) {
  SegEOT(s, 0);
  s->status = 0;
}

void SegCmdRollback(SrvSession* s, uint8_t allLevels) {
  SegRBT(s, allLevels != 0, 0);
  s->status = 0;
}
