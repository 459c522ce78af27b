// Transaction levels on a real area's cache: nesting, hand-down and direct
// commits of inner levels, the outermost commit (which waits for readers'
// fixes to drain), rollbacks, serials, and the commands 0x96-0x98.
#include "engine/segtrans.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/enghooks.h"
#include "engine/seglock.h"
#include "engine/tests/engtest.h"
#include "engine/tests/txtest.h"
#include "platform/pf_sync.h"

namespace {

// An open area with two sessions on the calling thread.
struct TxFixture {
  TestArea t;
  SrvSession* s1 = nullptr;
  SrvSession* s2 = nullptr;
  TxFixture() {
    SegLockInstall();
    t.Build();
    EXPECT_EQ(kAreaOpenOk, t.Open());
    s1 = t.Session(0);
    s2 = t.Session(1);
  }
  SegCache& cache() { return t.eng()->cache; }
  // Private copies of s on its list: (segment, level) in list order.
  std::vector<std::pair<uint32_t, int>> Copies(SrvSession* s) {
    std::vector<std::pair<uint32_t, int>> out;
    cEngCacheGuard g(t.eng());
    for (int32_t e = s->eng->privHead; e >= 0; e = cache().entries[e].next)
      out.emplace_back(cache().entries[e].seg, cache().entries[e].level);
    return out;
  }
};

const std::string kFree(4, '\0');   // the data part of a free segment

TEST(SegTrans, InnerCommitKeepsTheChangePrivateAndRollbackOfLevelOneDropsIt) {
  TxFixture f;
  SegBOT(f.s1);
  SegBOT(f.s1);
  TxWrite(f.s1, 20, "inner");
  SegEOT(f.s1, 0);
  EXPECT_EQ(1, f.s1->eng->level);
  EXPECT_EQ("inne", TxRead(f.s1, 20));   // its own copy, now at level 1
  EXPECT_EQ(kFree, TxRead(f.s2, 20));    // nobody else sees it
  EXPECT_EQ((std::vector<std::pair<uint32_t, int>>{{20, 1}}), f.Copies(f.s1));
  SegRBT(f.s1, 0, 0);
  EXPECT_EQ(0, f.s1->eng->level);
  EXPECT_EQ(kFree, TxRead(f.s1, 20));
  EXPECT_TRUE(f.Copies(f.s1).empty());
  EXPECT_EQ(0u, f.s1->eng->privCount);
  EXPECT_EQ(0u, f.s1->eng->serial);
  EXPECT_EQ(0u, f.s1->eng->work);   // reset by a full rollback of its own
}

TEST(SegTrans, LevelsStopAt255) {
  TxFixture f;
  for (int i = 0; i < 256; ++i) SegBOT(f.s1);
  EXPECT_EQ(255, f.s1->eng->level);
  SegEOT(f.s1, 0);
  EXPECT_EQ(254, f.s1->eng->level);
  SegRBT(f.s1, 1, 0);
  EXPECT_EQ(0, f.s1->eng->level);
  SegEOT(f.s1, 0);   // nothing at level 0
  SegRBT(f.s1, 0, 0);
  EXPECT_EQ(0, f.s1->eng->level);
}

TEST(SegTrans, SerialsAreTakenAtTheOutermostBegin) {
  TxFixture f;
  SegBOT(f.s1);
  const uint64_t first = f.s1->eng->serial;
  EXPECT_NE(0u, first);
  SegBOT(f.s1);
  EXPECT_EQ(first, f.s1->eng->serial);   // nesting keeps it
  SegBOT(f.s2);
  EXPECT_EQ(first + 1, f.s2->eng->serial);
  SegRBT(f.s1, 1, 0);
  EXPECT_EQ(0u, f.s1->eng->serial);
  SegBOT(f.s1);
  EXPECT_EQ(first + 2, f.s1->eng->serial);
  EXPECT_EQ(first + 2, f.cache().txSerial);
}

TEST(SegTrans, HandDownReplacesTheOuterCopyAndPublishesAtTheOutermost) {
  TxFixture f;
  SegBOT(f.s1);
  TxWrite(f.s1, 20, "one-");
  TxWrite(f.s1, 21, "keep");
  SegBOT(f.s1);
  TxWrite(f.s1, 20, "two-");
  TxWrite(f.s1, 22, "new-");
  EXPECT_EQ(4u, f.s1->eng->privCount);
  SegEOT(f.s1, 0);
  // Level 2's copy of 20 replaced level 1's; 22 moved down; 21 stayed.
  auto copies = f.Copies(f.s1);
  std::sort(copies.begin(), copies.end());
  EXPECT_EQ((std::vector<std::pair<uint32_t, int>>{{20, 1}, {21, 1}, {22, 1}}), copies);
  EXPECT_EQ(3u, f.s1->eng->privCount);
  EXPECT_EQ("two-", TxRead(f.s1, 20));
  EXPECT_EQ(kFree, TxRead(f.s2, 20));
  SegEOT(f.s1, 0);
  EXPECT_EQ(0, f.s1->eng->level);
  EXPECT_EQ(0u, f.s1->eng->serial);
  EXPECT_TRUE(f.Copies(f.s1).empty());
  for (auto [seg, text] : {std::pair<uint32_t, const char*>{20, "two-"}, {21, "keep"}, {22, "new-"}}) {
    SCOPED_TRACE(seg);
    EXPECT_EQ(text, TxRead(f.s2, seg));
    cEngCacheGuard g(f.t.eng());
    int32_t shared = -1;
    EXPECT_LT(SegLookup(f.t.a, seg, -1, &shared, nullptr), 0);
    ASSERT_GE(shared, 0);
    EXPECT_TRUE(f.cache().entries[shared].flags & kSegCommitted);
    EXPECT_FALSE(f.cache().entries[shared].flags & kSegWriteLocked);
  }
  EXPECT_EQ(3u, f.cache().committedDirty);
}

// A tree command keeps the fixes of every node it passed until its own
// level has ended. A copy that the end of that level drops (the outer copy
// a hand-down replaces, the inner copy a rollback discards) must not leave
// its fix behind in the session's list: its frame is reused at once, and
// releasing the stale fix would take another session's fix away.
TEST(SegTrans, ALevelEndThatDropsAFixedCopyKeepsEveryFixCount) {
  struct Case {
    const char* what;
    bool fixInner;   // the request also fixed its new inner copy
    std::function<void(SrvSession*)> end;
    const char* seen;   // what the session reads afterwards
  };
  const Case kCases[] = {
      {"inner commit hands down", false, [](SrvSession* s) { SegEOT(s, 0); }, "two-"},
      {"inner commit, inner copy fixed", true, [](SrvSession* s) { SegEOT(s, 0); }, "two-"},
      {"inner rollback", true, [](SrvSession* s) { SegRBT(s, 0, 0); }, "one-"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    TxFixture f;
    SegBOT(f.s1);
    TxWrite(f.s1, 20, "one-");
    SegBOT(f.s1);
    int32_t outer = SegReadCache(f.s1, 20);   // the level-1 copy, fixed
    std::vector<uint8_t> img = TestImage(42, "two-");
    SegWriteCache(f.s1, outer, img.data());
    if (k.fixInner) {
      EXPECT_NE(outer, SegReadCache(f.s1, 20));
    }
    k.end(f.s1);
    EXPECT_EQ(1, f.s1->eng->level);
    // Another session's miss takes the frame that was freed first.
    int32_t other = SegReadCache(f.s2, 40);
    {
      cEngCacheGuard g(f.t.eng());
      EXPECT_EQ(1, f.cache().entries[other].slocks);
      for (int i = 0; i < f.s1->eng->fixedCount; ++i) {
        const SegEntry& en = f.cache().entries[f.s1->eng->fixed[i]];
        EXPECT_EQ(20u, en.seg);   // s1 holds fixes on images of 20 only
        EXPECT_GE(en.slocks, 1);
      }
    }
    SegUnLock(f.s1, -1);
    {
      cEngCacheGuard g(f.t.eng());
      EXPECT_EQ(1, f.cache().entries[other].slocks);   // s2's fix is still there
      for (uint32_t e = 0; e < f.cache().entryCap; ++e) {
        if (int32_t(e) != other) {
          EXPECT_EQ(0, f.cache().entries[e].slocks) << e;
        }
      }
    }
    SegUnLock(f.s2, -1);
    EXPECT_EQ(0, f.cache().entries[other].slocks);
    EXPECT_EQ(k.seen, TxRead(f.s1, 20));
    SegEOT(f.s1, 0);
    EXPECT_EQ(k.seen, TxRead(f.s2, 20));
    EXPECT_EQ(std::string::npos, TestReadFile(f.t.Base() + ".err").find("SegUnLock (underflow)"));
  }
}

TEST(SegTrans, RollbackOfAnInnerLevelKeepsTheOuterCopies) {
  TxFixture f;
  SegBOT(f.s1);
  TxWrite(f.s1, 20, "one-");
  SegBOT(f.s1);
  TxWrite(f.s1, 20, "two-");
  TxWrite(f.s1, 23, "gone");
  SegRBT(f.s1, 0, 0);
  EXPECT_EQ(1, f.s1->eng->level);
  EXPECT_EQ("one-", TxRead(f.s1, 20));
  EXPECT_EQ(kFree, TxRead(f.s1, 23));
  EXPECT_EQ((std::vector<std::pair<uint32_t, int>>{{20, 1}}), f.Copies(f.s1));
  {
    // 23 lost its write lock with its only copy; 20 keeps it.
    cEngCacheGuard g(f.t.eng());
    int32_t s20 = -1, s23 = -1;
    SegLookup(f.t.a, 20, -1, &s20, nullptr);
    SegLookup(f.t.a, 23, -1, &s23, nullptr);
    EXPECT_TRUE(f.cache().entries[s20].flags & kSegWriteLocked);
    EXPECT_FALSE(f.cache().entries[s23].flags & kSegWriteLocked);
  }
  SegEOT(f.s1, 0);
  EXPECT_EQ("one-", TxRead(f.s2, 20));
}

TEST(SegTrans, DirectCommitPublishesAnInnerLevelWhenNoOuterLevelHoldsItsSegments) {
  TxFixture f;
  SegBOT(f.s1);
  TxWrite(f.s1, 20, "out-");
  SegBOT(f.s1);
  TxWrite(f.s1, 21, "dir-");
  SegEOT(f.s1, 1);   // 21 is not held outside: published now
  EXPECT_EQ(1, f.s1->eng->level);
  EXPECT_EQ("dir-", TxRead(f.s2, 21));
  EXPECT_EQ(kFree, TxRead(f.s2, 20));
  EXPECT_EQ((std::vector<std::pair<uint32_t, int>>{{20, 1}}), f.Copies(f.s1));
  // With the outer level holding the segment, the commit hands down.
  SegBOT(f.s1);
  TxWrite(f.s1, 20, "in--");
  EXPECT_EQ(0, SegEOTDirect(f.s1));
  EXPECT_EQ(2, f.s1->eng->level);
  SegEOT(f.s1, 1);
  EXPECT_EQ(1, f.s1->eng->level);
  EXPECT_EQ(kFree, TxRead(f.s2, 20));
  EXPECT_EQ("in--", TxRead(f.s1, 20));
  SegEOT(f.s1, 0);
  EXPECT_EQ("in--", TxRead(f.s2, 20));
}

TEST(SegTrans, OutermostCommitWaitsForReadersToLetGo) {
  TxFixture f;
  SegBOT(f.s1);
  TxWrite(f.s1, 20, "new-");
  // s2 holds a fix on the shared image of 20.
  int32_t frame = SegReadCache(f.s2, 20);
  EXPECT_EQ(kFree, std::string(reinterpret_cast<const char*>(SegFrame(f.t.a, frame)) + kSegHeaderSize, 4));
  TxThread commit(f.t, f.s1, [&] { SegEOT(f.s1, 0); });
  ASSERT_TRUE(TxWaitFor(f.t.a, [&] { return f.s1->eng->wakeStatus == kSegWakeDrain; }));
  {
    cEngCacheGuard g(f.t.eng());
    EXPECT_TRUE(f.cache().entries[frame].flags & kSegDrainWait);
    EXPECT_EQ(1, f.s1->eng->inCommit);
    EXPECT_GE(f.s1->eng->privHead, 0);   // nothing published yet
  }
  EXPECT_FALSE(commit.Done());
  SegUnLock(f.s2, -1);
  EXPECT_EQ(0, commit.Wait());
  EXPECT_EQ(0, f.s1->eng->inCommit);
  EXPECT_EQ("new-", TxRead(f.s2, 20));
}

TEST(SegTrans, CommitWokenByTheCloseEndsTheSessionAndKeepsItsCopies) {
  TxFixture f;
  static int aborted;
  aborted = 0;
  EngSessionHooks hooks{};
  hooks.abort = [](SrvSession*) { ++aborted; };
  EngSetSessionHooks(&hooks);
  SegBOT(f.s1);
  TxWrite(f.s1, 20, "new-");
  SegReadCache(f.s2, 20);
  TxThread commit(f.t, f.s1, [&] { SegEOT(f.s1, 0); });
  ASSERT_TRUE(TxWaitFor(f.t.a, [&] { return f.s1->eng->wakeStatus == kSegWakeDrain; }));
  {
    cEngCacheGuard g(f.t.eng());
    f.s1->eng->wakeStatus = kSegWakeClosing;
    SysEventSet(f.s1->eng->waitEvent);
  }
  EXPECT_EQ(kSrvUnwindAbort, commit.Wait());
  EXPECT_EQ(1, aborted);
  EngSetSessionHooks(nullptr);
  // The copy is still the session's, unmarked, so the detach's rollback drops it.
  EXPECT_EQ(1, f.s1->eng->level);
  EXPECT_EQ((std::vector<std::pair<uint32_t, int>>{{20, 1}}), f.Copies(f.s1));
  {
    cEngCacheGuard g(f.t.eng());
    EXPECT_FALSE(f.cache().entries[f.s1->eng->privHead].flags & kSegCommitting);
  }
  SegUnLock(f.s2, -1);
  SegRBT(f.s1, 1, 0);
  EXPECT_EQ(kFree, TxRead(f.s2, 20));
}

TEST(SegTrans, CommandsBeginCommitAndRollBack) {
  TxFixture f;
  struct Step {
    int command;       // 0x96, 0x97, 0x98
    uint8_t a;         // parameter A of 0x98
    int level;         // level after the step
  };
  const Step kSteps[] = {
      {0x96, 0, 1}, {0x96, 0, 2}, {0x96, 0, 3}, {0x97, 0, 2}, {0x98, 0, 1},
      {0x96, 0, 2}, {0x96, 0, 3}, {0x98, 1, 0}, {0x97, 0, 0}, {0x98, 0, 0},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.command);
    f.s1->status = 0xFFFF;
    if (s.command == 0x96) SegCmdBegin(f.s1);
    if (s.command == 0x97) SegCmdCommit(f.s1);
    if (s.command == 0x98) SegCmdRollback(f.s1, s.a);
    EXPECT_EQ(0, f.s1->status);
    EXPECT_EQ(s.level, f.s1->eng->level);
  }
}

TEST(SegTrans, RecordCountersFollowEveryLevel) {
  TxFixture f;
  static std::vector<int> types;
  types.clear();
  EngFileTableHooks ft{};
  ft.trcRc = [](SrvSession*, int type) { types.push_back(type); };
  EngSetFileTableHooks(&ft);
  SegBOT(f.s1);
  SegBOT(f.s1);
  SegBOT(f.s1);
  TxWrite(f.s1, 30, "dir-");
  SegEOT(f.s1, 1);   // direct: 6
  SegEOT(f.s1, 0);   // hand-down: 4
  SegRBT(f.s1, 0, 0);   // 5
  SegBOT(f.s1);
  SegEOT(f.s1, 0);   // outermost: 4
  EngSetFileTableHooks(nullptr);
  EXPECT_EQ((std::vector<int>{6, 4, 5, 4}), types);
}

// Opens t with segment locks and n sessions of its own.
std::vector<SrvSession*> OpenWithSessions(TestArea& t, int n) {
  SegLockInstall();
  t.Build();
  EXPECT_EQ(kAreaOpenOk, t.Open());
  std::vector<SrvSession*> ss;
  for (int i = 0; i < n; ++i) ss.push_back(t.Session(i));
  return ss;
}

// Counter images: a count in the word after the header.
uint32_t CounterOf(TestArea& t, int32_t f) {
  uint32_t v;
  std::memcpy(&v, SegFrame(t.a, f) + kSegHeaderSize + 4, 4);
  return v;
}
std::vector<uint8_t> CounterImage(uint32_t v) {
  std::vector<uint8_t> img = TestImage(42, "cnt-");
  std::memcpy(img.data() + kSegHeaderSize + 4, &v, 4);
  return img;
}

// Counters first .. first + n - 1, committed as 0 by s.
void ZeroCounters(TestArea& t, SrvSession* s, uint32_t first, uint32_t n) {
  t.Bind(s);
  SegBOT(s);
  for (uint32_t c = 0; c < n; ++c) {
    std::vector<uint8_t> img = CounterImage(0);
    SegWriteCache(s, SegReadCache(s, first + c), img.data());
    SegUnLock(s, -1);
  }
  SegEOT(s, 0);
}

// One or two of the n counters from first raised by one in s's level,
// each raise counted in into[counter]; the copies are held a while.
void RaiseCounters(TestArea& t, SrvSession* s, std::mt19937& rng, uint32_t first, uint32_t n,
                   uint32_t* into) {
  for (int k = 1 + int(rng() % 2); k > 0; --k) {
    const uint32_t c = rng() % n;
    const int32_t f = SegReadCache(s, first + c);
    std::vector<uint8_t> img = CounterImage(CounterOf(t, f) + 1);
    SegWriteCache(s, f, img.data());
    SegUnLock(s, -1);
    ++into[c];
    std::this_thread::yield();
  }
}

// Every committed transaction (serials per thread) had a serial of its own,
// none 0, and the area's counter is past them all.
void ExpectOwnSerials(TestArea& t, const std::vector<std::vector<uint64_t>>& serials) {
  std::vector<uint64_t> all;
  for (const std::vector<uint64_t>& v : serials) all.insert(all.end(), v.begin(), v.end());
  ASSERT_FALSE(all.empty());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all.end(), std::adjacent_find(all.begin(), all.end())) << "a serial taken twice";
  EXPECT_EQ(0u, std::count(all.begin(), all.end(), 0u));
  cEngCacheGuard g(t.eng());
  EXPECT_GE(t.eng()->cache.txSerial, all.back());
}

// Twenty writers add to a few counters in transactions of one or two
// levels, in random order (write conflicts, deadlock victims), and roll
// back some levels, while readers hold fixes on the counters across the
// commits (the committers' drain waits): the counters hold every committed
// change and no rolled-back one, and every committed transaction had a
// serial of its own.
TEST(SegTransConcurrency, ManySessionsCommitAndRollBackWithoutLosingAChange) {
  constexpr int kWriters = 20, kReaders = 4, kChanges = 150;
  constexpr uint32_t kFirst = 20, kCounters = 6;
  TestArea t;
  std::vector<SrvSession*> ss = OpenWithSessions(t, kWriters + kReaders);
  ASSERT_FALSE(HasFailure());
  auto value = [&](int32_t f) { return CounterOf(t, f); };
  ZeroCounters(t, ss[0], kFirst, kCounters);

  std::atomic<int> failures{0};
  std::mutex noteMu;
  std::string firstNote;
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> l(noteMu);
    if (failures++ == 0) firstNote = what;
  };
  std::vector<std::vector<uint32_t>> added(kWriters, std::vector<uint32_t>(kCounters, 0));
  std::vector<std::vector<uint64_t>> serials(kWriters);
  std::atomic<int> writersLeft{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      SrvSession* s = ss[size_t(w)];
      t.Bind(s);
      std::mt19937 rng(uint32_t(w) + 1);
      for (int n = 0; n < kChanges && failures == 0;) {
        // 0: level 1 rolled back; 1: an inner level rolled back; 2: an
        // inner level committed into level 1; else one level.
        const int kind = int(rng() % 8);
        uint32_t outer[kCounters], inner[kCounters];
        uint64_t serial = 0;
        auto change = [&](uint32_t* into) { RaiseCounters(t, s, rng, kFirst, kCounters, into); };
        const int rc = TxRequest([&] {
          std::fill(outer, outer + kCounters, 0u);
          std::fill(inner, inner + kCounters, 0u);
          SegBOT(s);
          serial = s->eng->serial;
          change(outer);
          if (kind == 1 || kind == 2) {
            SegBOT(s);
            change(inner);
            if (kind == 1) SegRBT(s, 0, 0);
            else SegEOT(s, 0);
          }
          if (kind == 0) SegRBT(s, 0, 0);
          else SegEOT(s, 0);
        });
        SegUnLock(s, -1);   // the request's end, as the dispatcher makes it
        SegHandOn(s);
        if (rc == kSrvUnwindRestart || rc == kSrvUnwindLockWait) {
          if (s->eng->level) SegRBT(s, 1, 0);   // the whole transaction runs again
          continue;
        }
        if (rc != 0) {
          fail("a transaction aborted with " + std::to_string(rc));
          break;
        }
        if (s->eng->level != 0) fail("a level was left open");
        if (kind != 0) {
          for (uint32_t c = 0; c < kCounters; ++c)
            added[size_t(w)][c] += outer[c] + (kind == 2 ? inner[c] : 0);
          serials[size_t(w)].push_back(serial);
        }
        ++n;
      }
      --writersLeft;
    });
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&, r] {
      SrvSession* s = ss[size_t(kWriters + r)];
      t.Bind(s);
      std::mt19937 rng(uint32_t(r) + 100);
      while (writersLeft > 0 && failures == 0) {
        const SrvErrCode rc = TestRequest([&] {
          const uint32_t a = kFirst + rng() % kCounters, b = kFirst + rng() % kCounters;
          const int32_t fa = SegReadCache(s, a), fb = SegReadCache(s, b);
          const uint32_t va = value(fa), vb = value(fb);
          // Held across the commits of the writers, which wait for it.
          std::this_thread::sleep_for(std::chrono::microseconds(50));
          if (value(SegReadCache(s, a)) != va || value(SegReadCache(s, b)) != vb)
            fail("a fixed image changed");
        });
        if (rc != 0) fail("a read aborted");
        SegUnLock(s, -1);
      }
    });
  for (std::thread& th : threads) th.join();
  ASSERT_EQ(0, failures.load()) << firstNote;

  SrvSession* probe = ss[0];
  t.Bind(probe);
  for (uint32_t c = 0; c < kCounters; ++c) {
    uint32_t want = 0;
    for (int w = 0; w < kWriters; ++w) want += added[size_t(w)][c];
    EXPECT_EQ(want, value(SegReadCache(probe, kFirst + c))) << "counter " << c;
    SegUnLock(probe, -1);
  }
  ExpectOwnSerials(t, serials);
  EXPECT_GT(t.eng()->cache.waits, 0u);
  cEngCacheGuard g(t.eng());
  for (SrvSession* s : ss) {
    EXPECT_EQ(0, s->eng->fixedCount);
    EXPECT_EQ(0, s->eng->level);
    EXPECT_EQ(-1, s->eng->waitsFor);
    EXPECT_EQ(-1, s->eng->txWaitHead);
    EXPECT_EQ(0u, s->eng->privCount);
  }
}

// While one commit waits for a reader's fixes to drain, sixteen writers
// commit, conflict and roll back on other segments: their commits with
// nothing to drain go on meanwhile (the drain does not hold them up). A
// second commit that must drain waits for the first (drains run one at a
// time), and both publish once the reader lets go.
TEST(SegTransConcurrency, CommitsGoOnWhileAnotherWaitsForItsDrain) {
  constexpr int kWriters = 16, kRounds = 60;
  constexpr uint32_t kDrained = 20, kDrained2 = 21, kFirst = 22, kCounters = 12;
  TestArea t;
  std::vector<SrvSession*> ss = OpenWithSessions(t, kWriters + 3);
  ASSERT_FALSE(HasFailure());
  SrvSession* d1 = ss[kWriters];
  SrvSession* d2 = ss[kWriters + 1];
  SrvSession* reader = ss[kWriters + 2];
  ZeroCounters(t, ss[0], kFirst, kCounters);
  t.Bind(d1);
  SegBOT(d1);
  TxWrite(d1, kDrained, "one-");
  t.Bind(d2);
  SegBOT(d2);
  TxWrite(d2, kDrained2, "two-");
  t.Bind(reader);
  SegReadCache(reader, kDrained);
  const int32_t shared2 = SegReadCache(reader, kDrained2);
  TxThread commit1(t, d1, [&] { SegEOT(d1, 0); });
  ASSERT_TRUE(TxWaitFor(t.a, [&] { return d1->eng->wakeStatus == kSegWakeDrain; }));
  // The second commit finds its old image fixed too: it waits for the
  // first drain to end before it marks anything.
  TxThread commit2(t, d2, [&] { SegEOT(d2, 0); });

  std::atomic<int> failures{0}, writersLeft{kWriters}, commits{0};
  std::vector<std::vector<uint32_t>> added(kWriters, std::vector<uint32_t>(kCounters, 0));
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      SrvSession* s = ss[size_t(w)];
      t.Bind(s);
      std::mt19937 rng(uint32_t(w) + 31);
      for (int n = 0; n < kRounds && failures == 0;) {
        const bool rollBack = rng() % 4 == 0;
        uint32_t mine[kCounters] = {};
        const int rc = TxWriterLevel(
            s, rollBack,
            [&] {
              std::fill(mine, mine + kCounters, 0u);
              RaiseCounters(t, s, rng, kFirst, kCounters, mine);
            },
            [&](const char*) { ++failures; });
        if (rc != 0) continue;
        if (!rollBack) {
          for (uint32_t c = 0; c < kCounters; ++c) added[size_t(w)][c] += mine[c];
          ++commits;
        }
        ++n;
      }
      --writersLeft;
    });
  // A writer's commit that finds a shared image fixed (another writer's,
  // on its way to a conflict) must wait for the first drain too, and the
  // writers after it for its copies: the drain lasts until they all end,
  // or none moves for a while.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int seen = -1;
  while (writersLeft > 0 && std::chrono::steady_clock::now() < end) {
    const int now = commits;
    if (now == seen) break;
    seen = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  int during;
  {
    cEngCacheGuard g(t.eng());
    during = commits;
    EXPECT_EQ(kSegWakeDrain, d1->eng->wakeStatus) << "the first drain ended early";
    EXPECT_FALSE(t.eng()->cache.entries[shared2].flags & kSegDrainWait) << "two drains at once";
  }
  EXPECT_GE(during, 1) << "no commit ended while another waited for its drain";
  EXPECT_FALSE(commit1.Done());
  EXPECT_FALSE(commit2.Done());
  SegUnLock(reader, -1);   // both drains can end
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(0, commit1.Wait());
  EXPECT_EQ(0, commit2.Wait());
  ASSERT_EQ(0, failures.load());

  EXPECT_EQ("one-", TxRead(reader, kDrained));
  EXPECT_EQ("two-", TxRead(reader, kDrained2));
  for (uint32_t c = 0; c < kCounters; ++c) {
    uint32_t want = 0;
    for (int w = 0; w < kWriters; ++w) want += added[size_t(w)][c];
    EXPECT_EQ(want, CounterOf(t, SegReadCache(reader, kFirst + c))) << "counter " << c;
    SegUnLock(reader, -1);
  }
  EXPECT_GT(t.eng()->cache.waits, 0u);
  cEngCacheGuard g(t.eng());
  for (SrvSession* s : ss) {
    EXPECT_EQ(0, s->eng->fixedCount);
    EXPECT_EQ(0, s->eng->level);
    EXPECT_EQ(0, s->eng->inCommit);
    EXPECT_EQ(-1, s->eng->txWaitHead);
    EXPECT_EQ(0u, s->eng->privCount);
  }
}

// Beginnings take their serials through the gate while other threads take
// the cache mutex over and over, for a few instructions or for long (past
// what a beginning waits out before it queues on the mutex): no serial is
// taken while the mutex is held, and every serial stays unique.
TEST(SegTransConcurrency, BeginningsTakeNoSerialWhileTheCacheMutexIsHeld) {
  constexpr int kSessions = 16, kHolders = 2, kRounds = 300;
  constexpr uint32_t kFirst = 20, kSegs = 3;
  TestArea t;
  std::vector<SrvSession*> ss = OpenWithSessions(t, kSessions);
  ASSERT_FALSE(HasFailure());
  std::atomic<int> failures{0}, sessionsLeft{kSessions};
  std::atomic<uint64_t> longHolds{0};
  // The sessions set out during the first holder's first hold, a long one:
  // on a busy machine they could otherwise end before any long hold.
  std::atomic<bool> go{false};
  std::vector<std::vector<uint64_t>> serials(kSessions);
  std::vector<std::thread> threads;
  for (int w = 0; w < kSessions; ++w)
    threads.emplace_back([&, w] {
      SrvSession* s = ss[size_t(w)];
      t.Bind(s);
      std::mt19937 rng(uint32_t(w) + 7);
      while (!go) std::this_thread::yield();
      for (int n = 0; n < kRounds && failures == 0;) {
        const bool rollBack = rng() % 4 == 0;
        uint64_t serial = 0;
        const int rc = TxRequest([&] {
          SegBOT(s);
          serial = s->eng->serial;
          TxWrite(s, kFirst + rng() % kSegs, "s" + std::to_string(w % 10) + "..");
          if (rollBack) SegRBT(s, 1, 0);
          else SegEOT(s, 0);
        });
        SegUnLock(s, -1);
        SegHandOn(s);
        if (rc == kSrvUnwindRestart || rc == kSrvUnwindLockWait) {
          if (s->eng->level) SegRBT(s, 1, 0);
          continue;
        }
        if (rc != 0 || s->eng->level != 0) ++failures;
        if (!rollBack) serials[size_t(w)].push_back(serial);
        ++n;
      }
      --sessionsLeft;
    });
  for (int h = 0; h < kHolders; ++h)
    threads.emplace_back([&, h] {
      std::mt19937 rng(uint32_t(h) + 99);
      std::vector<uint64_t> seen(kSessions);
      bool first = h == 0;
      while ((first || sessionsLeft > 0) && failures == 0) {
        const bool longHold = first || rng() % 16 == 0;
        cEngCacheGuard g(t.eng());
        if (std::exchange(first, false)) go = true;
        const uint64_t counter = t.eng()->cache.txSerial;
        for (int i = 0; i < kSessions; ++i) seen[size_t(i)] = ss[size_t(i)]->eng->serial;
        if (longHold) {
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
          ++longHolds;
        } else {
          for (uint32_t i = rng() % 400; i > 0; --i) PfCpuRelax();
        }
        if (t.eng()->cache.txSerial != counter) ++failures;
        for (int i = 0; i < kSessions; ++i)
          if (ss[size_t(i)]->eng->serial != seen[size_t(i)]) ++failures;
      }
    });
  for (std::thread& th : threads) th.join();
  ASSERT_EQ(0, failures.load());
  EXPECT_GT(longHolds.load(), 0u);
  ExpectOwnSerials(t, serials);
  cEngCacheGuard g(t.eng());
  for (SrvSession* s : ss) {
    EXPECT_EQ(0, s->eng->fixedCount);
    EXPECT_EQ(0u, s->eng->privCount);
  }
}

}  // namespace
