// Segment locks between sessions on a real area's cache, each waiting
// session on a thread of its own: the write conflict that restarts with 16
// (and keeps its serial), the deadlock victim with the least work (32), a
// reader that waits for a commit or rollback, the long wait's interim
// replies and user-log line, the area's close, and inconsistent calls.
#include "engine/seglock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/enghooks.h"
#include "engine/freespace.h"
#include "engine/segtrans.h"
#include "engine/tests/engtest.h"
#include "engine/tests/txtest.h"

namespace {

struct LockFixture {
  TestArea t;
  SrvSession* s[3] = {};
  explicit LockFixture(uint32_t debugOptions = 0) {
    SegLockInstall();
    t.Build();
    t.cfg.debugOptions = debugOptions;
    EXPECT_EQ(kAreaOpenOk, t.Open());
    for (int i = 0; i < 3; ++i) s[i] = t.Session(i);
  }
  EngSession* e(int i) { return s[i]->eng; }
  // True once session i is queued behind the session in slot holder.
  bool WaitsFor(int i, int holder) {
    return TxWaitFor(t.a, [&] { return e(i)->waitsFor == holder && e(i)->wakeStatus == kSegWakeTx; });
  }
  void SetWork(int i, uint32_t work) {
    cEngCacheGuard g(t.eng());
    e(i)->work = work;
  }
  int Copies(int i) {
    cEngCacheGuard g(t.eng());
    int n = 0;
    for (int32_t x = e(i)->privHead; x >= 0; x = t.eng()->cache.entries[x].next) ++n;
    return n;
  }
};

// A read that respects other transactions' locks: waits while the shared
// image is write-locked, then reads what is committed.
std::string LockedRead(SrvSession* s, uint32_t seg) {
  SrvInstance* a = s->eng->area;
  for (;;) {
    int32_t f = SegReadCache(s, seg);
    EngCacheLock(a->eng);
    if (!(a->eng->cache.entries[f].flags & kSegWriteLocked)) {
      EngCacheUnlock(a->eng);
      std::string text(reinterpret_cast<const char*>(SegFrame(a, f)) + kSegHeaderSize, 4);
      SegUnLock(s, -1);
      return text;
    }
    int waited;
    try {
      waited = SegCheckConflict(s, f, 1);
    } catch (...) {
      EngCacheUnlock(a->eng);   // an unwind leaves the caller's take held
      throw;
    }
    if (waited == 0) EngCacheUnlock(a->eng);
  }
}

TEST(SegLock, WriteConflictRestartsWith16AndKeepsItsSerial) {
  LockFixture f;
  SegBOT(f.s[0]);
  TxWrite(f.s[0], 20, "s0--");
  SegBOT(f.s[1]);
  const uint64_t serial1 = f.e(1)->serial;
  TxWrite(f.s[1], 21, "s1--");
  TxThread writer(f.t, f.s[1], [&] { TxWrite(f.s[1], 20, "s1--"); });
  ASSERT_TRUE(f.WaitsFor(1, 0));
  // Its level was rolled back before the wait; its fixes are gone.
  EXPECT_EQ(0, f.e(1)->level);
  EXPECT_EQ(0, f.Copies(1));
  EXPECT_EQ(0, f.e(1)->fixedCount);
  EXPECT_EQ(serial1, f.e(1)->keptSerial);
  // Meanwhile another session begins: a new serial, never one handed out.
  SegBOT(f.s[2]);
  EXPECT_EQ(serial1 + 1, f.e(2)->serial);
  SegEOT(f.s[0], 0);
  EXPECT_EQ(kSrvUnwindRestart, writer.Wait());
  EXPECT_EQ(1u, f.t.eng()->cache.waits);
  // The request runs again: same serial, and this time no conflict.
  EXPECT_EQ(0, TxRequest([&] {
    SegBOT(f.s[1]);
    TxWrite(f.s[1], 21, "s1--");
    TxWrite(f.s[1], 20, "s1--");
    SegEOT(f.s[1], 0);
  }));
  EXPECT_EQ(0u, f.e(1)->serial);
  EXPECT_EQ("s1--", TxRead(f.s[2], 20));
  SegBOT(f.s[0]);
  EXPECT_EQ(serial1 + 2, f.e(0)->serial);   // the counter never went back
}

TEST(SegLock, RestartedSerialIsTakenOnceAndUnique) {
  LockFixture f;
  SegBOT(f.s[0]);
  TxWrite(f.s[0], 20, "s0--");
  SegBOT(f.s[1]);
  const uint64_t kept = f.e(1)->serial;
  TxThread writer(f.t, f.s[1], [&] { TxWrite(f.s[1], 20, "s1--"); });
  ASSERT_TRUE(f.WaitsFor(1, 0));
  SegRBT(f.s[0], 1, 0);   // the holder rolls back: the waiter is woken too
  EXPECT_EQ(kSrvUnwindRestart, writer.Wait());
  SegBOT(f.s[1]);
  EXPECT_EQ(kept, f.e(1)->serial);
  SegRBT(f.s[1], 1, 0);
  SegBOT(f.s[1]);
  EXPECT_EQ(kept + 1, f.e(1)->serial);   // used once only
}

TEST(SegLock, ConflictInsideThreeLevelsRollsBackOnlyTheInnermost) {
  LockFixture f;
  SegBOT(f.s[0]);
  TxWrite(f.s[0], 20, "s0--");
  for (uint32_t seg : {30u, 31u, 32u}) {
    SegBOT(f.s[1]);
    TxWrite(f.s[1], seg, "lvl-");
  }
  TxThread writer(f.t, f.s[1], [&] { TxWrite(f.s[1], 20, "s1--"); });
  ASSERT_TRUE(f.WaitsFor(1, 0));
  EXPECT_EQ(2, f.e(1)->level);
  EXPECT_EQ(0u, f.e(1)->keptSerial);   // the transaction goes on
  SegEOT(f.s[0], 0);
  EXPECT_EQ(kSrvUnwindRestart, writer.Wait());
  EXPECT_EQ(2, f.Copies(1));
  EXPECT_EQ("lvl-", TxRead(f.s[1], 30));
  EXPECT_EQ("lvl-", TxRead(f.s[1], 31));
  EXPECT_EQ(std::string(4, '\0'), TxRead(f.s[1], 32));
}

// s0 holds 20 at level 1 and waits (level 2) for 21; s1 holds 21 and
// writes 20: a cycle. The one with less work is rolled back entirely.
TEST(SegLock, DeadlockVictimIsTheSessionWithLessWork) {
  struct Case {
    const char* name;
    uint32_t work0, work1;
    int want0, want1;   // unwind values of the two requests
  };
  const Case kCases[] = {
      {"the requester has less work", 1000, 10, kSrvUnwindRestart, kSrvUnwindLockWait},
      {"the waiter has less work", 10, 1000, kSrvUnwindLockWait, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LockFixture f;
    SegBOT(f.s[0]);
    TxWrite(f.s[0], 20, "s0--");
    SegBOT(f.s[0]);
    SegBOT(f.s[1]);
    TxWrite(f.s[1], 21, "s1--");
    f.SetWork(0, c.work0);
    f.SetWork(1, c.work1);
    TxThread waiter(f.t, f.s[0], [&] { TxWrite(f.s[0], 21, "s0--"); });
    ASSERT_TRUE(f.WaitsFor(0, 1));
    EXPECT_EQ(1, f.e(0)->level);   // its level 2 was rolled back, level 1 holds 20
    const int got1 = TxRequest([&] { TxWrite(f.s[1], 20, "s1--"); });
    EXPECT_EQ(c.want1, got1);
    EXPECT_EQ(c.want0, waiter.Wait());
    EXPECT_EQ(1u, f.t.eng()->cache.deadlocks);
    const int victim = got1 == kSrvUnwindLockWait ? 1 : 0;
    EXPECT_EQ(0, f.e(victim)->level);
    EXPECT_EQ(0, f.Copies(victim));
    EXPECT_EQ(-1, f.e(victim)->waitsFor);
    if (victim == 0) {
      // The survivor wrote over the victim's segment and goes on.
      EXPECT_EQ("s1--", TxRead(f.s[1], 20));
      EXPECT_EQ(2, f.Copies(1));
      SegEOT(f.s[1], 0);
      EXPECT_EQ("s1--", TxRead(f.s[2], 20));
    } else {
      EXPECT_EQ(1, f.e(0)->level);   // keeps its outer level and restarts
      EXPECT_EQ("s0--", TxRead(f.s[0], 20));
    }
  }
}

TEST(SegLock, ReaderWaitsForTheChangeToEnd) {
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit);
    LockFixture f;
    SegBOT(f.s[0]);
    TxWrite(f.s[0], 20, "old-");
    SegEOT(f.s[0], 0);
    SegBOT(f.s[0]);
    TxWrite(f.s[0], 20, "new-");
    std::string seen;
    TxThread reader(f.t, f.s[1], [&] { seen = LockedRead(f.s[1], 20); });
    ASSERT_TRUE(f.WaitsFor(1, 0));
    EXPECT_FALSE(reader.Done());
    if (commit) {
      SegEOT(f.s[0], 0);
    } else {
      SegRBT(f.s[0], 1, 0);
    }
    EXPECT_EQ(0, reader.Wait());
    EXPECT_EQ(commit ? "new-" : "old-", seen);
    EXPECT_EQ(-1, f.e(0)->txWaitHead);
  }
}

// Several writers queued behind one transaction: how it ends decides who
// is woken. Every woken writer restarts (16) and has left the queue; one
// whose lock outlives a partial rollback stays queued until the commit.
TEST(SegLock, EndOfTheHolderWakesEveryWriterItsLockStopped) {
  enum End { kCommit, kRollbackAll, kRollbackInner };
  struct Case {
    const char* name;
    End end;
    bool wokenFirst[3];   // writers on 20, 20 and 21 woken by the end itself
  };
  const Case kCases[] = {
      {"outermost commit", kCommit, {true, true, true}},
      {"rollback of all levels", kRollbackAll, {true, true, true}},
      {"rollback of the inner level", kRollbackInner, {false, false, true}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LockFixture f;
    SrvSession* w[3] = {f.s[1], f.s[2], f.t.Session(3)};
    const uint32_t seg[3] = {20, 20, 21};
    SegBOT(f.s[0]);
    TxWrite(f.s[0], 20, "s0--");   // locked until level 1 ends
    SegBOT(f.s[0]);
    TxWrite(f.s[0], 21, "s0--");   // locked until level 2 ends
    std::vector<std::unique_ptr<TxThread>> th;
    for (int i = 0; i < 3; ++i) {
      th.push_back(std::make_unique<TxThread>(f.t, w[i], [&, i] {
        SegBOT(w[i]);
        TxWrite(w[i], seg[i], "w---");
      }));
      ASSERT_TRUE(TxWaitFor(f.t.a, [&] { return w[i]->eng->waitsFor == 0; }));
    }
    if (c.end == kCommit) {
      SegEOT(f.s[0], 0);   // the inner level: handed down, every lock stays
      {
        cEngCacheGuard g(f.t.eng());
        for (int i = 0; i < 3; ++i) EXPECT_EQ(0, w[i]->eng->waitsFor) << "writer " << i;
      }
      SegEOT(f.s[0], 0);
    } else {
      SegRBT(f.s[0], c.end == kRollbackAll, 0);
    }
    for (int i = 0; i < 3; ++i) {
      if (!c.wokenFirst[i]) continue;
      EXPECT_EQ(kSrvUnwindRestart, th[i]->Wait()) << "writer " << i;
      EXPECT_EQ(-1, w[i]->eng->waitsFor);
    }
    if (c.end == kRollbackInner) {
      // Level 1 still holds 20: its writers wait on, in order.
      {
        cEngCacheGuard g(f.t.eng());
        EXPECT_EQ(0, w[0]->eng->waitsFor);
        EXPECT_EQ(0, w[1]->eng->waitsFor);
        EXPECT_EQ(int16_t(w[0]->slot), f.e(0)->txWaitHead);
        EXPECT_EQ(int16_t(w[1]->slot), w[0]->eng->txWaitNext);
        EXPECT_EQ(-1, w[1]->eng->txWaitNext);
      }
      SegEOT(f.s[0], 0);
      for (int i = 0; i < 2; ++i) EXPECT_EQ(kSrvUnwindRestart, th[i]->Wait()) << "writer " << i;
    }
    EXPECT_EQ(-1, f.e(0)->txWaitHead);
    EXPECT_EQ(3u, f.t.eng()->cache.waits);
    EXPECT_EQ(c.end != kRollbackAll, TxRead(w[0], 20) == "s0--");
  }
}

// A request as the dispatcher runs it: a write conflict (16) runs it
// again from the start; returns how often it ran again.
int Rerun(const std::function<void()>& fn) {
  for (int reruns = 0;; ++reruns) {
    try {
      fn();
      return reruns;
    } catch (const cSrvAbort& e) {
      if (e.value != kSrvUnwindRestart) throw;
    }
  }
}

// Writers that hold nothing and wait for one segment get it one after the
// other, oldest first: the end of the lock wakes only the oldest, the
// others queue behind it in order and wait once each. A reader and the
// writer of another segment are woken at once.
TEST(SegLock, EndOfALockHandsTheSegmentToTheOldestWriter) {
  LockFixture f;
  constexpr int kWriters = 4;
  std::vector<SrvSession*> w;
  for (int i = 0; i < kWriters; ++i) w.push_back(f.t.Session(3 + i));
  SrvSession* other = f.s[2];   // writes segment 21
  SegBOT(f.s[0]);
  TxWrite(f.s[0], 20, "s0--");
  TxWrite(f.s[0], 21, "s0--");
  std::atomic<int> order{0};
  int served[kWriters] = {}, reruns[kWriters] = {};
  std::vector<std::unique_ptr<TxThread>> th;
  for (int i = 0; i < kWriters; ++i) {
    th.push_back(std::make_unique<TxThread>(f.t, w[i], [&, i] {
      reruns[i] = Rerun([&] {
        SegBOT(w[i]);
        TxWrite(w[i], 20, "w" + std::to_string(i) + "--");
        served[i] = ++order;
        SegEOT(w[i], 0);
      });
    }));
    ASSERT_TRUE(TxWaitFor(f.t.a, [&] { return w[i]->eng->waitsFor == 0; }));
  }
  std::string seen;
  TxThread reader(f.t, f.s[1], [&] { seen = LockedRead(f.s[1], 20); });
  ASSERT_TRUE(f.WaitsFor(1, 0));
  TxThread writer21(f.t, other, [&] {
    Rerun([&] {
      SegBOT(other);
      TxWrite(other, 21, "o---");
      SegEOT(other, 0);
    });
  });
  ASSERT_TRUE(f.WaitsFor(2, 0));
  // Until the holder ends, every waiter waits for it, in arrival order.
  {
    cEngCacheGuard g(f.t.eng());
    int16_t at = f.e(0)->txWaitHead;
    for (int i = 0; i < kWriters; ++i) {
      EXPECT_EQ(int16_t(w[i]->slot), at) << "writer " << i;
      at = w[i]->eng->txWaitNext;
    }
  }
  SegEOT(f.s[0], 0);
  // The reader reads what was committed when it got to it (it may meet
  // and wait for a writer of the queue once more).
  EXPECT_EQ(0, reader.Wait());
  EXPECT_TRUE(seen == "s0--" || (seen.size() == 4 && seen[0] == 'w')) << seen;
  EXPECT_EQ(0, writer21.Wait());
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(0, th[i]->Wait()) << "writer " << i;
    EXPECT_EQ(i + 1, served[i]) << "writer " << i;
    EXPECT_EQ(1, reruns[i]) << "writer " << i;
  }
  // Each writer waited once (it ran again once): none was woken only to
  // conflict again.
  EXPECT_EQ("w3--", TxRead(f.s[0], 20));
  EXPECT_EQ("o---", TxRead(f.s[0], 21));
  EXPECT_EQ(-1, f.e(0)->txWaitHead);
}

// The writer a segment was handed to may never write it: its request ends
// otherwise (an abort, an error before its change) or its thread goes
// away without ending the request. The writers queued behind it go on:
// at the end of its request, or after a wait step at the latest.
TEST(SegLock, WritersQueuedBehindAWokenWriterGoOnWhenItsRequestEndsOtherwise) {
  enum End { kAborts, kEndsWithoutChange, kNeverEnds };
  struct Case {
    const char* name;
    End end;
  };
  const Case kCases[] = {
      {"its request aborts", kAborts},
      {"its request ends without a change", kEndsWithoutChange},
      {"its request never ends", kNeverEnds},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LockFixture f;
    SrvSession* first = f.s[1];
    SrvSession* next[2] = {f.s[2], f.t.Session(3)};
    SegBOT(f.s[0]);
    TxWrite(f.s[0], 20, "s0--");
    std::atomic<bool> woken{false};
    auto firstRequest = [&] {
      int runs = 0;
      Rerun([&] {
        if (runs++ > 0) {
          woken = true;
          if (c.end == kAborts) throw cSrvAbort{kSrvUnwindAbort, 0, 0};
          return;   // ends without writing (or goes away)
        }
        SegBOT(first);
        TxWrite(first, 20, "f---");
      });
    };
    std::unique_ptr<TxThread> th;
    std::thread raw;   // a thread that never ends its request
    if (c.end == kNeverEnds) {
      raw = std::thread([&] {
        f.t.Bind(first);
        TxRequest(firstRequest);
      });
    } else {
      th = std::make_unique<TxThread>(f.t, first, firstRequest);
    }
    ASSERT_TRUE(f.WaitsFor(1, 0));
    std::vector<std::unique_ptr<TxThread>> nt;
    for (int i = 0; i < 2; ++i) {
      nt.push_back(std::make_unique<TxThread>(f.t, next[i], [&, i] {
        Rerun([&] {
          SegBOT(next[i]);
          TxWrite(next[i], 20, "n---");
          SegEOT(next[i], 0);
        });
      }));
      ASSERT_TRUE(TxWaitFor(f.t.a, [&] { return next[i]->eng->waitsFor == 0; }));
    }
    SegEOT(f.s[0], 0);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(0, nt[i]->Wait()) << "writer " << i;
    EXPECT_TRUE(woken.load());
    if (th) {
      EXPECT_EQ(c.end == kAborts ? kSrvUnwindAbort : 0, th->Wait());
    }
    if (raw.joinable()) raw.join();
    EXPECT_EQ("n---", TxRead(f.s[0], 20));
    cEngCacheGuard g(f.t.eng());
    for (SrvSession* s : {first, next[0], next[1]}) {
      EXPECT_EQ(-1, s->eng->waitsFor);
      EXPECT_EQ(-1, s->eng->txWaitHead);
    }
  }
}

// Many sessions increment one counter segment, each also writing a segment
// of its own first, and roll back every fifth change: every change is
// served in turn, the counter holds exactly the commits, and no session
// waits on after all have finished.
TEST(SegLock, ManyWritersOfOneSegmentAreAllServed) {
  LockFixture f;
  constexpr int kSessions = 24, kChanges = 60;
  std::vector<SrvSession*> w;
  for (int i = 0; i < kSessions; ++i) w.push_back(f.t.Session(3 + i));
  auto counter = [&](SrvSession* s) {
    int32_t fr = SegReadCache(s, 20);
    uint32_t v = 0;
    std::memcpy(&v, SegFrame(f.t.a, fr) + kSegHeaderSize + 4, 4);
    return std::pair<int32_t, uint32_t>(fr, v);
  };
  std::atomic<int> commits{0};
  std::vector<int> done(kSessions, 0), maxReruns(kSessions, 0);
  std::vector<std::unique_ptr<TxThread>> th;
  for (int i = 0; i < kSessions; ++i) {
    th.push_back(std::make_unique<TxThread>(f.t, w[i], [&, i] {
      SrvSession* s = w[i];
      for (int n = 0; n < kChanges; ++n) {
        const bool rollback = (n + i) % 5 == 4;
        int r = Rerun([&] {
          SegBOT(s);
          TxWrite(s, 100 + uint32_t(i), "own-");
          auto [fr, v] = counter(s);
          std::vector<uint8_t> img = TestImage(42, "cnt-");
          ++v;
          std::memcpy(img.data() + kSegHeaderSize + 4, &v, 4);
          SegWriteCache(s, fr, img.data());
          SegUnLock(s, -1);
          // Held a while, so that the others queue up behind it.
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          if (rollback) {
            SegRBT(s, 1, 0);
          } else {
            SegEOT(s, 0);
            ++commits;
          }
        });
        maxReruns[i] = std::max(maxReruns[i], r);
        ++done[i];
      }
    }));
  }
  for (int i = 0; i < kSessions; ++i) {
    EXPECT_EQ(0, th[i]->Wait(120000)) << "session " << i;
    EXPECT_EQ(kChanges, done[i]) << "session " << i;
  }
  SrvSession* probe = f.s[0];
  auto [fr, v] = counter(probe);
  SegUnLock(probe, -1);
  (void)fr;
  EXPECT_EQ(uint32_t(commits.load()), v);
  EXPECT_EQ(kSessions * kChanges * 4 / 5, commits.load());
  EXPECT_EQ(0u, f.t.eng()->cache.deadlocks);
  cEngCacheGuard g(f.t.eng());
  for (int i = 0; i < kSessions; ++i) {
    EXPECT_EQ(-1, w[i]->eng->waitsFor) << "session " << i;
    EXPECT_EQ(-1, w[i]->eng->txWaitHead) << "session " << i;
  }
  // A change waits once, and the segment is then its own: it is neither
  // woken only to conflict again nor overtaken by the committer's next
  // change (waking all of them let single changes run 60 times).
  const int worst = *std::max_element(maxReruns.begin(), maxReruns.end());
  EXPECT_LE(worst, 3);
  EXPECT_LE(f.t.eng()->cache.waits, uint64_t(kSessions * kChanges));
}

// A segment handed to a waiter whose holder's commit freed it is nobody's
// now: whoever takes it anew from the free map (a new node, a binary
// object's run) writes it at once, neither queued behind the waiter nor
// restarted, and the segment goes back to the map with its rollback. A
// new node that unwound after it took its segment kept it used for good
// (the stored free count one short).
TEST(SegLock, ASegmentFreedBeforeItsWaiterWroteItIsTakenAnewWithoutWaiting) {
  enum Taker { kNewNode, kRun };
  struct Case {
    const char* name;
    Taker taker;
  };
  const Case kCases[] = {{"a new node", kNewNode}, {"a run written block by block", kRun}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    struct FreeMap {
      FreeMap() { SegFreeMgrInstall(); }
      ~FreeMap() { EngSetFreeSpaceHooks(nullptr); }
    } freeMap;   // before the area opens, gone after it closed
    LockFixture f;
    cSrvSegFreeMgr* m = f.t.eng()->freeMgr;
    ASSERT_NE(nullptr, m);
    auto freeCount = [&] {
      uint32_t segs = 0, free = 0;
      SegFreeMgrGetCounts(m, &segs, &free);
      return free;
    };
    // A node in use, then freed by s0's transaction.
    uint32_t x = 0;
    ASSERT_EQ(0, TxRequest([&] {
      SegBOT(f.s[0]);
      int32_t fr = -1;
      x = SegNew(f.s[0], &fr);
      std::vector<uint8_t> img = TestImage(42, "node");
      SegWriteCache(f.s[0], fr, img.data());
      SegUnLock(f.s[0], -1);
      SegEOT(f.s[0], 0);
    }));
    const uint32_t freeBefore = freeCount();
    SegBOT(f.s[0]);
    SegFreeByNumber(f.s[0], x);
    SegUnLock(f.s[0], -1);
    // s1 waits to write it, holding nothing; run again, it goes elsewhere
    // and stays in its request until let go.
    std::atomic<bool> woken{false}, letGo{false};
    TxThread waiter(f.t, f.s[1], [&] {
      int runs = 0;
      Rerun([&] {
        if (runs++ > 0) {
          woken = true;
          while (!letGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return;
        }
        SegBOT(f.s[1]);
        TxWrite(f.s[1], x, "w---");
      });
    });
    ASSERT_TRUE(f.WaitsFor(1, 0));
    SegEOT(f.s[0], 0);   // x is free; the waiter was handed it
    ASSERT_TRUE(TxWaitFor(f.t.a, [&] { return woken.load() && f.e(1)->handedSeg == x; }));
    EXPECT_EQ(freeBefore + 1, freeCount());
    uint32_t got = 0;
    TxThread taker(f.t, f.s[2], [&] {
      SegBOT(f.s[2]);
      if (k.taker == kNewNode) {
        int32_t fr = -1;
        got = SegNew(f.s[2], &fr);
        SegUnLock(f.s[2], -1);
      } else {
        int beyond = 0;
        ASSERT_EQ(0, SegFreeMgrAllocate(m, 1, &got, &beyond));
        TxWrite(f.s[2], got, "blk-");
      }
    });
    // It ends, or it queues behind the waiter (and would restart).
    bool queued = false;
    ASSERT_TRUE(TxWaitFor(f.t.a, [&] {
      queued = f.e(2)->waitsFor >= 0;
      return queued || taker.Done();
    }));
    EXPECT_FALSE(queued) << "queued behind the waiter";
    if (queued) letGo = true;
    EXPECT_EQ(0, taker.Wait()) << "restarted";
    EXPECT_EQ(x, got);
    letGo = true;
    EXPECT_EQ(0, waiter.Wait());
    EXPECT_EQ(0u, f.e(1)->handedSeg);
    EXPECT_EQ(freeBefore, freeCount());
    f.t.Bind(f.s[2]);
    SegRBT(f.s[2], 1, 0);
    if (k.taker == kRun && got != 0) {
      EXPECT_EQ(0, SegFreeMgrRelease(m, got, 1));
    }
    EXPECT_EQ(1, SegFreeMgrTest(m, x, 0)) << "free again";
    EXPECT_EQ(freeBefore + 1, freeCount());
    EXPECT_EQ(0u, f.t.eng()->cache.handedCount);
  }
}

TEST(SegLock, LongWaitSendsInterimRepliesAndOneUserLogLine) {
  LockFixture f(1);   // DebugOptions bit 0
  // Replies in order: 1 waits, 0 ends; sent on the reader's thread.
  static std::atomic<int> count;
  static std::atomic<int> replies[4];
  count = 0;
  EngSessionHooks hooks{};
  hooks.waitReply = [](SrvSession*, int waiting) {
    int i = count.fetch_add(1);
    if (i < 4) replies[i] = waiting;
  };
  EngSetSessionHooks(&hooks);
  SegBOT(f.s[0]);
  TxWrite(f.s[0], 20, "old-");
  SegEOT(f.s[0], 0);
  SegBOT(f.s[0]);
  TxWrite(f.s[0], 20, "new-");
  std::string seen;
  TxThread reader(f.t, f.s[1], [&] { seen = LockedRead(f.s[1], 20); });
  // The first step of the wait runs out: the client is told it waits.
  ASSERT_TRUE(TxWaitFor(f.t.a, [&] { return count.load() > 0; }, 30000));
  SegEOT(f.s[0], 0);
  EXPECT_EQ(0, reader.Wait());
  EngSetSessionHooks(nullptr);
  EXPECT_EQ("new-", seen);
  ASSERT_EQ(2, count.load());
  EXPECT_EQ(1, replies[0].load());
  EXPECT_EQ(0, replies[1].load());
  const std::string log = TestReadFile(f.t.Base() + ".log");
  size_t at = log.find("User wait on ID 1 segment 20 tree 42");
  EXPECT_NE(std::string::npos, at) << log;
  EXPECT_EQ(std::string::npos, log.find("User wait", at + 1));
}

TEST(SegLock, ClosingAreaWakesTheWaiterWhichLeavesTheQueue) {
  LockFixture f;
  static int aborted;
  aborted = 0;
  EngSessionHooks hooks{};
  hooks.abort = [](SrvSession*) { ++aborted; };
  EngSetSessionHooks(&hooks);
  SegBOT(f.s[0]);
  TxWrite(f.s[0], 20, "s0--");
  TxThread reader(f.t, f.s[1], [&] { LockedRead(f.s[1], 20); });
  TxThread writer(f.t, f.s[2], [&] {
    SegBOT(f.s[2]);
    TxWrite(f.s[2], 20, "s2--");
  });
  ASSERT_TRUE(f.WaitsFor(1, 0));
  ASSERT_TRUE(f.WaitsFor(2, 0));
  {
    cEngCacheGuard g(f.t.eng());
    for (int i : {1, 2}) {
      f.e(i)->wakeStatus = kSegWakeClosing;
      SysEventSet(f.e(i)->waitEvent);
    }
  }
  EXPECT_EQ(kSrvUnwindAbort, reader.Wait());
  EXPECT_EQ(kSrvUnwindAbort, writer.Wait());
  EngSetSessionHooks(nullptr);
  EXPECT_EQ(2, aborted);
  EXPECT_EQ(-1, f.e(0)->txWaitHead);
  EXPECT_EQ(-1, f.e(1)->waitsFor);
  EXPECT_EQ(-1, f.e(2)->waitsFor);
}

TEST(SegLock, InconsistentCallsAbort) {
  LockFixture f;
  int32_t frame = SegReadCache(f.s[0], 20);   // no other transaction holds a copy
  SrvErrCode code = TestRequest([&] {
    cEngCacheGuard g(f.t.eng());
    SegCheckConflict(f.s[0], frame, 0);
  });
  EXPECT_EQ(0x30560624u, code);   // "SegCheckConflict (X)"
  SegBOT(f.s[1]);
  TxWrite(f.s[1], 20, "s1--");
  int32_t copy = -1;
  {
    cEngCacheGuard g(f.t.eng());
    int32_t shared = -1;
    copy = SegLookup(f.t.a, 20, 1, &shared, nullptr);
  }
  code = TestRequest([&] {
    cEngCacheGuard g(f.t.eng());
    SegCheckConflict(f.s[0], copy, 0);   // not the shared image
  });
  EXPECT_EQ(0x30560622u, code);   // "SegCheckConflict (S)"
  const std::string err = TestReadFile(f.t.Base() + ".err");
  EXPECT_NE(std::string::npos, err.find("SegCheckConflict (X)")) << err;
}

}  // namespace
