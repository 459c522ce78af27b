// segcache_test.cpp - the segment cache on real area files: fixes and
// their limits, read faults, the tree check, private copies per session
// and level, a small cache under a transaction of thousands of segments
// (images swapped to ".trs"), concurrent sessions, and the checkpoint
// flush: its order, durability, failed writes, the early flush, and the
// flush types that must leave the area files alone. The area files are
// read around the engine to see what reached them.
#include "engine/segcache.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <barrier>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/enghooks.h"
#include "engine/engcodes.h"
#include "engine/seglock.h"
#include "engine/segtrans.h"
#include "engine/tests/engtest.h"
#include "engine/tests/txtest.h"
#include "engine/treenode.h"
#include "foundation/file.h"
#include "foundation/thread.h"
#include "srvcore/abort.h"
#include "testing/child.h"
#include "testing/faultfile.h"

namespace {

size_t CountOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

std::string Body(SrvInstance* a, int32_t f) {
  return std::string(reinterpret_cast<char*>(SegFrame(a, f)) + kSegHeaderSize, 100);
}
std::string Body(const std::vector<uint8_t>& img) {
  return std::string(reinterpret_cast<const char*>(img.data()) + kSegHeaderSize, 100);
}
std::string DiskBody(const std::string& file, uint32_t seg) {
  std::string s = TestSegment(file, seg);
  return s.size() == kSegSize ? s.substr(kSegHeaderSize, 100) : std::string();
}

// Writes img as s's copy of seg at its current level.
void Put(SrvSession* s, uint32_t seg, const std::vector<uint8_t>& img) {
  std::vector<uint8_t> buf = img;
  SegWriteCache(s, SegReadCache(s, seg), buf.data());
  SegUnLock(s, -1);
}

std::string Get(SrvSession* s, uint32_t seg) {
  int32_t f = SegReadCache(s, seg);
  std::string b = Body(s->eng->area, f);
  SegUnLock(s, -1);
  return b;
}

class SegCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AreaBuildSpec spec;
    spec.segments = segments_;
    t.Build(spec);
    t.cfg.cacheKb = cacheKb_;
    ASSERT_EQ(kAreaOpenOk, t.Open());
    s = t.Session(0);
  }
  // The entry of seg's shared image (a frame, or past them a ".trs" slot).
  int32_t SharedOf(uint32_t seg) {
    cEngCacheGuard g(t.eng());
    int32_t shared = -1;
    SegLookup(t.a, seg, -1, &shared, nullptr);
    return shared;
  }
  uint32_t segments_ = 600;
  uint32_t cacheKb_ = 512;   // 256 frames
  TestArea t;
  SrvSession* s = nullptr;
};

// ---- fixes ----

TEST_F(SegCacheTest, FixReadsAndCountsOnce) {
  EXPECT_EQ(0u, TestRequest([&] {
    int32_t f = SegReadCache(s, 2);
    ASSERT_GE(f, 0);
    EXPECT_EQ(kSegTypeRootLeaf, SegHeaderGet(SegFrame(t.a, f)).type);
    EXPECT_EQ(f, SegReadCache(s, 2));   // the same image, counted once
    EXPECT_EQ(1u, t.eng()->cache.entries[f].slocks);
    EXPECT_EQ(1, s->eng->fixedCount);
    int32_t g = SegReadCache(s, 100);
    EXPECT_EQ(kSegTypeFree, SegHeaderGet(SegFrame(t.a, g)).type);
    SegUnLock(s, g);   // keeps 100 only
    EXPECT_EQ(0u, t.eng()->cache.entries[f].slocks);
    EXPECT_EQ(1u, t.eng()->cache.entries[g].slocks);
    SegUnLock(s, -1);
    EXPECT_EQ(0, s->eng->fixedCount);
  }));
  SegCacheStats st;
  SegCacheGetStats(t.a, &st);
  EXPECT_EQ(256u, st.frames);
  EXPECT_EQ(2u, st.misses);
  EXPECT_EQ(3u, st.fixes);
}

// A frame fixed over and over, with nothing else touched in between, is
// the first of its usage class each time: it must still climb the classes,
// so that a scan through more segments than the cache holds keeps it and
// drops one that was fixed once.
TEST_F(SegCacheTest, FixedOverAndOverOutlivesAScan) {
  auto misses = [&] {
    SegCacheStats st;
    SegCacheGetStats(t.a, &st);
    return st.misses;
  };
  EXPECT_EQ(0u, TestRequest([&] {
    SegReadCache(s, 3);
    SegUnLock(s, -1);
    for (int i = 0; i < 20; ++i) {
      SegReadCache(s, 2);
      SegUnLock(s, -1);
    }
    for (uint32_t seg = 100; seg < 400; ++seg) {   // 300 segments through 256 frames
      SegReadCache(s, seg);
      SegUnLock(s, -1);
    }
    const uint64_t before = misses();
    SegReadCache(s, 2);
    SegUnLock(s, -1);
    EXPECT_EQ(before, misses()) << "the often fixed segment was dropped";
    SegReadCache(s, 3);
    SegUnLock(s, -1);
    EXPECT_EQ(before + 1, misses()) << "the scan dropped nothing";
  }));
}

// Fast releases that fill the area's touch list hand it to the next one
// and apply it holding the mutex with the gate open: they never wait for
// another thread's gate span (the readers in flight), and every touch
// reaches the usage classes at the next take.
TEST_F(SegCacheTest, AFullTouchListIsAppliedWithoutClosingTheGate) {
  constexpr int kReleases = 3 * int(kSegTouchMax) + 7;
  auto touchesNow = [&] {
    cEngCacheGuard g(t.eng());
    return std::pair<uint32_t, uint16_t>(t.eng()->cache.touches, t.eng()->cache.epoch);
  };
  EXPECT_EQ(0u, TestRequest([&] {
    for (uint32_t seg = 2; seg < 10; ++seg) SegReadCache(s, seg);   // the misses take the mutex
    SegUnLock(s, -1);
  }));
  const auto before = touchesNow();
  std::atomic<bool> held{false}, released{false};
  std::atomic<int> doneWhileHeld{-1};
  std::thread other([&] {
    cSegGateSpan span(t.a);
    held = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (doneWhileHeld.load() < 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    released = true;
  });
  while (!held) std::this_thread::yield();
  EXPECT_EQ(0u, TestRequest([&] {
    for (int i = 0; i < kReleases; ++i) {
      SegReadCache(s, 2 + uint32_t(i % 8));
      SegUnLock(s, -1);
    }
  }));
  doneWhileHeld = released ? 0 : 1;
  other.join();
  EXPECT_EQ(1, doneWhileHeld.load()) << "a release waited for another thread's gate span";
  const auto after = touchesNow();
  ASSERT_EQ(before.second, after.second) << "aged in between: the count below says nothing";
  EXPECT_EQ(before.first + uint32_t(kReleases), after.first) << "touches lost or applied twice";
}

TEST_F(SegCacheTest, AbortsOfFixes) {
  struct Case { const char* what; std::function<void()> fn; SrvErrCode code; };
  const Case kCases[] = {
      {"segment 0", [&] { SegReadCache(s, 0); }, kSegMsgSeg0},
      {"segment 1", [&] { SegReadCache(s, 1); }, kSegMsgSeg0},
      {"65 fixes",
       [&] {
         for (uint32_t seg = 2; seg < 2 + 65; ++seg) SegReadCache(s, seg);
       },
       kSegMsgLockOverflow},
      {"beyond the file", [&] { SegReadCache(s, 601); }, kEngMsgAreaReadFault},
      {"write of segment 0 frame",
       [&] {
         uint8_t img[kSegSize] = {};
         SegWriteCache(s, 100000, img);
       },
       kSegMsgRwSlot},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.code, TestRequest(k.fn));
    EXPECT_EQ(0, s->eng->fixedCount);   // the abort released every fix
  }
  // The failed read left nothing behind: it fails again, it is not cached.
  EXPECT_EQ(kEngMsgAreaReadFault, TestRequest([&] { SegReadCache(s, 601); }));
  std::string log = TestReadFile(t.Base() + ".err");
  EXPECT_NE(std::string::npos, log.find("Data area: read fault (segment 601)"));
  EXPECT_NE(std::string::npos, log.find("SegSetUserLockInfo (Overflow)"));
}

TEST_F(SegCacheTest, AllFramesFixedIsSegScanLruEmpty) {
  std::vector<SrvSession*> ss = {s, t.Session(1), t.Session(2), t.Session(3)};
  for (size_t i = 0; i < ss.size(); ++i) {
    t.Bind(ss[i]);
    EXPECT_EQ(0u, TestRequest([&] {
      for (uint32_t k = 0; k < 64; ++k) SegReadCache(ss[i], uint32_t(2 + 64 * i + k));
    }));
  }
  SrvSession* fifth = t.Session(4);
  EXPECT_EQ(kSegMsgScanLruEmpty, TestRequest([&] { SegReadCache(fifth, 300); }));
  t.Bind(ss[0]);
  SegUnLock(ss[0], -1);
  t.Bind(fifth);
  EXPECT_EQ(0u, TestRequest([&] { SegReadCache(fifth, 300); }));
  for (SrvSession* x : ss) SegUnLock(x, -1);
  SegUnLock(fifth, -1);
}

TEST_F(SegCacheTest, TreeCheckOnAMiss) {
  std::vector<uint8_t> img = TestImage(7, "tree7");
  std::vector<uint8_t> tmp = TestImage(65400, "temp");
  EXPECT_EQ(0u, TestRequest([&] {
    s->eng->level = 1;
    Put(s, 50, img);
    Put(s, 51, tmp);
    TestCommit(s);
  }));
  ASSERT_EQ(0, SegUpdate(t.a, kSegFlushCheckpoint, 1));
  SegCacheReset(t.a);   // the next fixes read from the area
  s->eng->expectedTree = 8;
  EXPECT_EQ(kSegMsgTreeSegment, TestRequest([&] { SegReadCache(s, 50); }));
  s->eng->expectedTree = 65401;   // temporary numbers match each other
  EXPECT_EQ(0u, TestRequest([&] { SegReadCache(s, 51); }));
  SegUnLock(s, -1);
  s->eng->expectedTree = 7;
  EXPECT_EQ(0u, TestRequest([&] { SegReadCache(s, 50); }));
  SegUnLock(s, -1);
  s->eng->expectedTree = 0;
}

// ---- private copies ----

TEST_F(SegCacheTest, PrivateCopiesPerSessionAndLevel) {
  SrvSession* b = t.Session(1);
  const std::vector<uint8_t> v1 = TestImage(4, "level1"), v2 = TestImage(4, "level2");
  std::string shared;
  t.Bind(b);
  EXPECT_EQ(0u, TestRequest([&] { shared = Get(b, 60); }));
  t.Bind(s);
  EXPECT_EQ(0u, TestRequest([&] {
    s->eng->level = 1;
    Put(s, 60, v1);
    EXPECT_EQ(Body(v1), Get(s, 60));
    s->eng->level = 2;
    Put(s, 60, v2);
    EXPECT_EQ(Body(v2), Get(s, 60));   // the highest level is seen
  }));
  int32_t sh = -1, other = -1;
  {
    cEngCacheGuard g(t.eng());
    EXPECT_GE(SegLookup(t.a, 60, 0, &sh, &other), 0);
    ASSERT_GE(sh, 0);
    EXPECT_TRUE(t.eng()->cache.entries[sh].flags & kSegWriteLocked);
  }
  EXPECT_EQ(2u, s->eng->privCount);
  t.Bind(b);
  EXPECT_EQ(0u, TestRequest([&] { EXPECT_EQ(shared, Get(b, 60)); }));   // others: the old image
  t.Bind(s);
  TestRollback(s, 1);
  EXPECT_EQ(0u, TestRequest([&] { EXPECT_EQ(Body(v1), Get(s, 60)); }));
  TestRollback(s, 0);
  {
    cEngCacheGuard g(t.eng());
    EXPECT_EQ(-1, SegLookup(t.a, 60, 0, &sh, &other));
    EXPECT_FALSE(t.eng()->cache.entries[sh].flags & kSegWriteLocked);
  }
  EXPECT_EQ(0u, TestRequest([&] {
    EXPECT_EQ(shared, Get(s, 60));
    s->eng->level = 1;
    Put(s, 60, v2);
    TestCommit(s);
  }));
  t.Bind(b);
  EXPECT_EQ(0u, TestRequest([&] { EXPECT_EQ(Body(v2), Get(b, 60)); }));   // published
  // Another session's copy cannot be written over without the lock part.
  t.Bind(s);
  EXPECT_EQ(0u, TestRequest([&] {
    s->eng->level = 1;
    Put(s, 61, v1);
  }));
  t.Bind(b);
  EXPECT_EQ(kSegMsgWriteUser, TestRequest([&] {
    b->eng->level = 1;
    Put(b, 61, v2);
  }));
  t.Bind(s);
  TestRollback(s, 0);
}

// A wake given holding the cache mutex reaches the waiter's event once the
// mutex is free (the waiter's first step takes it), also from a nested
// take; without the mutex it is set at once.
TEST_F(SegCacheTest, AWakeGivenUnderTheMutexIsSetAfterItsRelease) {
  EngSession* w = t.Session(1)->eng;
  ASSERT_NE(nullptr, w);
  EngCacheLock(t.eng());
  EngCacheLock(t.eng());
  SegWakeSession(w);
  EXPECT_EQ(1u, w->heldWakes.load());
  EngCacheUnlock(t.eng());
  EXPECT_EQ(1, SysWaitTimeout(w->waitEvent, 0)) << "set while the mutex is held";
  EngCacheUnlock(t.eng());
  EXPECT_EQ(0u, w->heldWakes.load());
  EXPECT_EQ(0, SysWaitTimeout(w->waitEvent, 0)) << "not set after the release";
  SegWakeSession(w);
  EXPECT_EQ(0u, w->heldWakes.load());
  EXPECT_EQ(0, SysWaitTimeout(w->waitEvent, 0)) << "not set at once without the mutex";
}

TEST_F(SegCacheTest, UpdateCounterAndFreedSegments) {
  std::vector<uint8_t> img = TestImage(4, "count");
  EXPECT_EQ(0u, TestRequest([&] {
    s->eng->level = 1;
    int32_t f = SegReadCache(s, 70);
    int32_t c1 = SegWriteCache(s, f, img.data());
    EXPECT_EQ(1u, SegHeaderGet(SegFrame(t.a, c1)).updateCount);
    EXPECT_EQ(c1, SegWriteCache(s, c1, img.data()));   // same level: the same copy
    EXPECT_EQ(2u, SegHeaderGet(SegFrame(t.a, c1)).updateCount);
    SegFree(s, c1);
    EXPECT_EQ(kSegTypeFree, SegHeaderGet(SegFrame(t.a, c1)).type);
    EXPECT_TRUE(t.eng()->cache.entries[c1].flags & kSegFreed);
    EXPECT_EQ(1u, s->eng->freedCount);
    SegUnLock(s, -1);
    EXPECT_EQ(-1, SegReadCacheNoWait(s, 70));   // a freed image
    EXPECT_GE(SegReadCacheNoWait(s, 71), 0);
    SegUnLock(s, -1);
    // SegNew takes the freed segment back first.
    int32_t nf = -1;
    EXPECT_EQ(70u, SegNew(s, &nf));
    EXPECT_EQ(0u, s->eng->freedCount);
    EXPECT_FALSE(t.eng()->cache.entries[nf].flags & kSegFreed);
    SegUnLock(s, -1);
  }));
  TestRollback(s, 0);
  // Without a free-space manager there is no other new segment.
  EXPECT_EQ(kEngMsgFreeSpaceExhausted, TestRequest([&] {
    s->eng->level = 1;
    int32_t f;
    SegNew(s, &f);
  }));
  TestRollback(s, 0);
}

// A free-space double for SegNew: hands out the segments in a queue.
struct NewDouble {
  static inline std::vector<uint32_t> queue;
  static inline std::vector<uint32_t> released;
  static cSrvSegFreeMgr* Create(SrvInstance* a) { return reinterpret_cast<cSrvSegFreeMgr*>(a); }
  static inline int where = kEngNewInFile;   // what the double says of every run
  static int Allocate(cSrvSegFreeMgr*, uint32_t, uint32_t* first, int* beyond) {
    if (queue.empty()) return -1;
    *first = queue.front();
    queue.erase(queue.begin());
    *beyond = where;
    return 0;
  }
  static int Release(cSrvSegFreeMgr*, uint32_t first, uint32_t) {
    released.push_back(first);
    return 0;
  }
};

// An area whose free space is the double.
class SegNewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs.create = &NewDouble::Create;
    fs.allocate = &NewDouble::Allocate;
    fs.release = &NewDouble::Release;
    EngSetFreeSpaceHooks(&fs);
    t.Build();
    ASSERT_EQ(kAreaOpenOk, t.Open());
    s = t.Session(0);
  }
  void TearDown() override {
    t.Destroy();
    NewDouble::where = kEngNewInFile;
    EngSetFreeSpaceHooks(nullptr);
  }
  EngFreeSpaceHooks fs{};
  TestArea t;
  SrvSession* s = nullptr;
};

TEST_F(SegNewTest, AllocatesChecksAndGivesBack) {
  NewDouble::queue = {300, 2};   // 2 is the directory: "in use"
  NewDouble::released.clear();
  EXPECT_EQ(0u, TestRequest([&] {
    s->eng->level = 1;
    int32_t f = -1;
    EXPECT_EQ(300u, SegNew(s, &f));
    const SegEntry& en = t.eng()->cache.entries[f];
    EXPECT_EQ(kSegNewAlloc | kSegCommitted | kSegPrivate, en.flags & 0x10FF);
    EXPECT_EQ(kSegTypeFree, SegHeaderGet(SegFrame(t.a, f)).type);
    EXPECT_EQ(2u, SegNew(s, &f));
    SegUnLock(s, -1);
  }));
  EXPECT_NE(std::string::npos, TestReadFile(t.Base() + ".err").find("SegNew (segment in use 2)"));
  TestRollback(s, 0);   // both go back to the free map
  std::sort(NewDouble::released.begin(), NewDouble::released.end());
  EXPECT_EQ((std::vector<uint32_t>{2, 300}), NewDouble::released);
}

// The check that a new segment is free reads the area file only when the
// cache does not hold the image and the map cannot vouch for it (segment 3,
// the number bitmap, is in use: every case that checks it logs).
TEST_F(SegNewTest, ChecksTheOldTypeFromTheCacheAndReadsOnlyWhatItMust) {
  SegCache& c = t.eng()->cache;
  struct Case {
    const char* name;
    int where;
    bool cached;     // the image is in a frame before SegNew
    bool logs;       // "segment in use" is logged
    bool reads;      // the area file is read
  };
  const Case cases[] = {
      {"in the file, not cached: read back", kEngNewInFile, false, true, true},
      {"in the file, cached: the frame tells", kEngNewInFile, true, true, false},
      {"grown, not cached: the map vouches", kEngNewGrown, false, false, false},
      {"grown, cached: the frame still tells", kEngNewGrown, true, true, false},
      {"beyond the written area: nothing to check", kEngNewBeyond, true, false, false},
  };
  const std::string msg = "SegNew (segment in use 3)";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    NewDouble::queue = {3};
    NewDouble::where = k.where;
    EXPECT_EQ(0u, TestRequest([&] {
      // Out of the cache first, then in again where the case wants it.
      for (uint32_t i = 0; i < c.frames; ++i)
        if (c.entries[i].seg == 3 && c.entries[i].slocks == 0) SegKill(t.a, int32_t(i));
      if (k.cached) {
        SegReadCache(s, 3);
        SegUnLock(s, -1);
      }
      const size_t logged = CountOf(TestReadFile(t.Base() + ".err"), msg);
      const uint64_t misses = c.misses;
      s->eng->level = 1;
      int32_t f = -1;
      EXPECT_EQ(3u, SegNew(s, &f));
      EXPECT_EQ(kSegTypeFree, SegHeaderGet(SegFrame(t.a, f)).type);
      EXPECT_EQ(k.reads ? misses + 1 : misses, c.misses);
      EXPECT_EQ(logged + (k.logs ? 1 : 0), CountOf(TestReadFile(t.Base() + ".err"), msg));
      SegUnLock(s, -1);
    }));
    TestRollback(s, 0);
  }
}

// A segment taken from the map for a new copy goes back when the copy
// cannot be made (here every frame is fixed, and the request aborts):
// nothing else holds it yet, so the map would keep it used for good. The
// same for a standby image that takes a free segment.
TEST_F(SegNewTest, ANewSegmentWhoseCopyCannotBeMadeGoesBack) {
  SegCache& c = t.eng()->cache;
  std::vector<SrvSession*> fixers;
  uint32_t next = 2;
  for (int slot = 1; next < 2 + c.frames; ++slot) {
    SrvSession* x = t.Session(slot);
    fixers.push_back(x);
    EXPECT_EQ(0u, TestRequest([&] {
      for (int k = 0; k < kSegMaxFixes && next < 2 + c.frames; ++k) SegReadCache(x, next++);
    }));
  }
  t.Bind(s);
  fs.test = [](cSrvSegFreeMgr*, uint32_t, int flag) { return flag ? 0 : 1; };   // all free
  EngSetFreeSpaceHooks(&fs);
  NewDouble::where = kEngNewGrown;   // the map vouches: SegNew reads nothing first
  const std::vector<uint8_t> img = TestImage(40, "tree");
  NewDouble::queue = {400};
  NewDouble::released.clear();
  EXPECT_EQ(kSegMsgScanLruEmpty, TestRequest([&] {
    s->eng->level = 1;
    int32_t f = -1;
    SegNew(s, &f);
  }));
  EXPECT_EQ(std::vector<uint32_t>{400}, NewDouble::released) << "SegNew";
  TestRollback(s, 0);
  NewDouble::released.clear();
  EXPECT_EQ(kSegMsgScanLruEmpty, TestRequest([&] {
    s->eng->level = 1;
    SegWriteCacheImage(s, 401, img.data());
  }));
  EXPECT_EQ(std::vector<uint32_t>{401}, NewDouble::released) << "standby image";
  TestRollback(s, 0);
  // With frames to spare both copies are made; the rollback gives each
  // back once.
  for (SrvSession* x : fixers) {
    t.Bind(x);
    SegUnLock(x, -1);
  }
  t.Bind(s);
  NewDouble::queue = {400};
  NewDouble::released.clear();
  EXPECT_EQ(0u, TestRequest([&] {
    s->eng->level = 1;
    int32_t f = -1;
    EXPECT_EQ(400u, SegNew(s, &f));
    SegUnLock(s, -1);
    SegWriteCacheImage(s, 401, img.data());
  }));
  EXPECT_TRUE(NewDouble::released.empty());
  TestRollback(s, 0);
  std::sort(NewDouble::released.begin(), NewDouble::released.end());
  EXPECT_EQ((std::vector<uint32_t>{400, 401}), NewDouble::released);
}

// SegNew looks for freed copies only while some may exist, so every way a
// copy becomes a freed one must count it, and a rollback that dropped
// counted copies must not make it hand out a segment twice.
TEST_F(SegNewTest, FreedCopiesAreFoundAfterEveryWayOfFreeing) {
  fs.test = [](cSrvSegFreeMgr*, uint32_t, int flag) { return flag; };   // all in use
  EngSetFreeSpaceHooks(&fs);
  NewDouble::queue.clear();   // the map has nothing: only freed copies are new
  std::vector<uint8_t> freeImg(kSegSize, 0);
  SegMakeFree(freeImg.data());
  EXPECT_EQ(0u, TestRequest([&] {
    s->eng->level = 1;
    // A standby image that frees a segment in use.
    SegWriteCacheImage(s, 81, freeImg.data());
    int32_t f = -1;
    EXPECT_EQ(81u, SegNew(s, &f));
    SegUnLock(s, -1);
    // Freed at level 2 and rolled back there: counted, but gone.
    s->eng->level = 2;
    SegFree(s, SegReadCache(s, 82));
    SegUnLock(s, -1);
    TestRollback(s, 1);
  }));
  EXPECT_EQ(kEngMsgFreeSpaceExhausted, TestRequest([&] {
    int32_t f = -1;
    SegNew(s, &f);
  }));
  EXPECT_EQ(0u, s->eng->freedCount);
  TestRollback(s, 0);
}

// ---- a small cache under a big transaction ----

TEST(SegCacheBig, TransactionSwapsToTrsAndNeverReachesTheArea) {
  // 256 frames; one transaction changes 3000 segments.
  TestArea big;
  AreaBuildSpec spec;
  spec.segments = 4000;
  big.Build(spec);
  ASSERT_EQ(kAreaOpenOk, big.Open());
  SrvSession* a = big.Session(0);
  SrvSession* b = big.Session(1);
  const std::string mark = "UNCOMMITTED-";
  big.Bind(a);
  EXPECT_EQ(0u, TestRequest([&] {
    a->eng->level = 1;
    for (uint32_t seg = 10; seg < 3010; ++seg) Put(a, seg, TestImage(5, mark + std::to_string(seg % 10)));
  }));
  SegCacheStats st;
  SegCacheGetStats(big.a, &st);
  EXPECT_EQ(3000u, st.cacheWrites);    // every image written counts once
  EXPECT_GT(st.overflowUsed, 2500u);   // most copies live in ".trs"
  EXPECT_GE(st.overflowCap, st.overflowUsed);
  EXPECT_GT(TestReadFile(big.Base() + ".trs").size(), 2500u * kSegSize);
  // Meanwhile another session commits and the area is checkpointed.
  big.Bind(b);
  EXPECT_EQ(0u, TestRequest([&] {
    for (uint32_t seg = 3100; seg < 3400; ++seg) {
      b->eng->level = 1;
      Put(b, seg, TestImage(6, "committed"));
      TestCommit(b);
    }
  }));
  ASSERT_EQ(0, SegUpdate(big.a, kSegFlushCheckpoint, 1));
  std::string file = TestReadFile(big.File1());
  EXPECT_EQ(0u, CountOf(file, mark));
  for (uint32_t seg = 3100; seg < 3400; ++seg) ASSERT_EQ(Body(TestImage(6, "committed")), DiskBody(file, seg));
  // Every copy comes back intact, from a frame or from ".trs".
  big.Bind(a);
  EXPECT_EQ(0u, TestRequest([&] {
    for (uint32_t seg = 10; seg < 3010; ++seg)
      ASSERT_EQ(Body(TestImage(5, mark + std::to_string(seg % 10))), Get(a, seg)) << seg;
  }));
  // A closing checkpoint still writes nothing of it.
  ASSERT_EQ(0, SegUpdate(big.a, kSegFlushCheckpoint, 1));
  EXPECT_EQ(0u, CountOf(TestReadFile(big.File1()), mark));
  // Published, the next checkpoint writes every one of them.
  TestCommit(a);
  ASSERT_EQ(0, SegUpdate(big.a, kSegFlushClose, 1));
  file = TestReadFile(big.File1());
  for (uint32_t seg = 10; seg < 3010; ++seg)
    ASSERT_EQ(Body(TestImage(5, mark + std::to_string(seg % 10))), DiskBody(file, seg)) << seg;
  SegCacheGetStats(big.a, &st);
  EXPECT_EQ(0u, st.overflowUsed);
  EXPECT_LE(st.overflowCap, 2u * kSegOverflowStep);   // the table shrank again
  EXPECT_LE(TestReadFile(big.Base() + ".trs").size(), size_t(st.overflowCap) * kSegSize);
}

TEST_F(SegCacheTest, RolledBackTransactionNeverReachesTheArea) {
  const std::string mark = "ROLLEDBACK";
  EXPECT_EQ(0u, TestRequest([&] {
    s->eng->level = 1;
    for (uint32_t seg = 10; seg < 590; ++seg) Put(s, seg, TestImage(5, mark));
  }));
  ASSERT_EQ(0, SegUpdate(t.a, kSegFlushCheckpoint, 1));
  TestRollback(s, 0);
  ASSERT_EQ(0, SegUpdate(t.a, kSegFlushClose, 1));
  EXPECT_EQ(0u, CountOf(TestReadFile(t.File1()), mark));
  SegCacheStats st;
  SegCacheGetStats(t.a, &st);
  EXPECT_EQ(0u, st.overflowUsed);
}

// ---- node indexes ----

// A leaf of tree 9 whose entry sizes follow variant v: two variants never
// share their entry offsets, so an index left from another image shows.
std::vector<uint8_t> IndexLeaf(uint32_t v) {
  std::vector<uint8_t> img(kSegSize, 0);
  TreeNodeInit(img.data(), kSegSize, kTreeTypeLeaf, 9);
  uint8_t* d = TreeNodeData(img.data());
  uint32_t used = 0;
  for (uint32_t i = 0; used < 1500; ++i) {
    const uint32_t body = 2 + (v * 7 + i * 13) % 60;
    d[used] = 2;
    TreePut16(d + used + 1, body);
    d[used + 5] = uint8_t(i);
    d[used + 6] = uint8_t(v);
    used += body + kTreeEntryHead;
  }
  TreeNodeSetUsed(img.data(), used);
  return img;
}

// Fixes seg and checks that the index the cache gives for its frame is a
// fresh walk of the image, the second time from the cache itself.
void ExpectIndexOf(SrvSession* s, uint32_t seg, uint32_t variant) {
  SCOPED_TRACE("segment " + std::to_string(seg));
  SrvInstance* a = s->eng->area;
  const int32_t f = SegReadCache(s, seg);
  const uint8_t* img = SegFrame(a, f);
  ASSERT_EQ(0, std::memcmp(img + kSegHeaderSize, IndexLeaf(variant).data() + kSegHeaderSize,
                           kSegSize - kSegHeaderSize));
  cTreeNodeIndex fresh;
  const int n = TreeNodeWalk(img, kTreeMaxUsed, &fresh);
  ASSERT_GT(n, 0);
  for (int round = 0; round < 2; ++round) {
    cTreeNodeIndex ix;
    ASSERT_EQ(n, SegNodeWalk(a, f, &ix));
    EXPECT_EQ(fresh.used, ix.used);
    EXPECT_TRUE(ix.leaf);
    EXPECT_TRUE(std::equal(fresh.off, fresh.off + n, ix.off));
    if (round == 1) {
      EXPECT_NE(ix.buf, ix.off);   // kept with the frame
    }
  }
  SegUnLock(s, -1);
}

// Every way a frame gets another image drops the index it had: the
// second look at each segment after each step is served by the cache and
// must match the image the frame holds now.
TEST_F(SegCacheTest, NodeIndexFollowsEveryChangeOfAFrame) {
  SrvSession* b = t.Session(1);
  constexpr uint32_t kFirst = 20, kCount = 400;   // more segments than the 256 frames
  std::vector<uint32_t> seen(600, 0);   // the variant each segment shows s
  auto expectAll = [&](SrvSession* who) {
    for (uint32_t seg = kFirst; seg < kFirst + kCount; ++seg) ExpectIndexOf(who, seg, seen[seg]);
  };
  auto put = [&](uint32_t seg, uint32_t v) {
    Put(s, seg, IndexLeaf(v));
    seen[seg] = v;
  };
  struct Step {
    const char* what;
    std::function<void()> fn;
  };
  const Step kSteps[] = {
      {"a big transaction through .trs, then its commit",
       [&] {
         s->eng->level = 1;
         for (uint32_t seg = kFirst; seg < kFirst + kCount; ++seg) put(seg, seg);
         expectAll(s);   // own copies brought back from ".trs"
         TestCommit(s);
       }},
      {"checkpoint, then every segment read from the area into reused frames",
       [&] {
         ASSERT_EQ(0, SegUpdate(t.a, kSegFlushCheckpoint, 1));
         expectAll(b);
         expectAll(b);
       }},
      {"a copy, a second write of it, an inner level and its rollback",
       [&] {
         s->eng->level = 1;
         put(30, 1000);
         ExpectIndexOf(s, 30, 1000);
         put(30, 1001);
         ExpectIndexOf(s, 30, 1001);
         s->eng->level = 2;
         put(30, 1002);
         ExpectIndexOf(s, 30, 1002);
         TestRollback(s, 1);
         seen[30] = 1001;
         ExpectIndexOf(s, 30, 1001);
         ExpectIndexOf(b, 30, 30);   // the other session still sees the shared image
         TestCommit(s);
         ExpectIndexOf(b, 30, 1001);
       }},
      {"a copy written with the index its writer worked out, then a plain write",
       [&] {
         s->eng->level = 1;
         std::vector<uint8_t> img = IndexLeaf(5000);
         cTreeNodeIndex known;
         ASSERT_GT(TreeNodeWalk(img.data(), kTreeMaxUsed, &known), 0);
         const int32_t f = SegWriteCacheNode(s, SegReadCache(s, 33), img.data(), known);
         SegUnLock(s, -1);
         seen[33] = 5000;
         ASSERT_EQ(f, SegReadCache(s, 33));
         cTreeNodeIndex ix;
         ASSERT_EQ(int(known.count), SegNodeWalk(t.a, f, &ix));
         EXPECT_NE(ix.buf, ix.off);   // the first visit walks nothing
         SegUnLock(s, -1);
         ExpectIndexOf(s, 33, 5000);
         put(33, 5001);   // a write without an index drops the kept one
         ExpectIndexOf(s, 33, 5001);
         TestCommit(s);
         ExpectIndexOf(b, 33, 5001);
       }},
      {"standby images, a new copy and one over a copy, and their rollback",
       [&] {
         s->eng->level = 1;
         ExpectIndexOf(s, 31, 31);
         std::vector<uint8_t> img = IndexLeaf(2000);
         SegWriteCacheImage(s, 31, img.data());
         ExpectIndexOf(s, 31, 2000);
         img = IndexLeaf(2001);
         SegWriteCacheImage(s, 31, img.data());
         ExpectIndexOf(s, 31, 2001);
         TestRollback(s, 0);
         ExpectIndexOf(s, 31, 31);
       }},
      {"a freed segment taken again by SegNew",
       [&] {
         s->eng->level = 1;
         ExpectIndexOf(s, 32, 32);
         SegFree(s, SegReadCache(s, 32));
         int32_t f = -1;
         ASSERT_EQ(32u, SegNew(s, &f));
         cTreeNodeIndex ix;
         EXPECT_EQ(kTreeNodeCorrupt, SegNodeWalk(t.a, f, &ix));   // a free segment now
         SegUnLock(s, -1);
         put(32, 3000);
         ExpectIndexOf(s, 32, 3000);
         TestCommit(s);
         ExpectIndexOf(b, 32, 3000);
       }},
      {"a checkpoint and a cache reset, then every segment read from the area again",
       [&] {
         ASSERT_EQ(0, SegUpdate(t.a, kSegFlushCheckpoint, 1));
         SegCacheReset(t.a);
         expectAll(b);
         expectAll(s);
       }},
      {"a rolled-back big transaction, then everything again",
       [&] {
         s->eng->level = 1;
         std::vector<uint32_t> kept = seen;
         for (uint32_t seg = kFirst; seg < kFirst + kCount; ++seg) put(seg, seg + 4000);
         expectAll(s);
         TestRollback(s, 0);
         seen = kept;
         expectAll(s);
         expectAll(b);
       }},
  };
  for (const Step& k : kSteps) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(0u, TestRequest(k.fn));
    if (HasFailure()) return;
  }
}

#if defined(__SANITIZE_THREAD__)
constexpr uint64_t kImagesSlackKb = 48 * 1024;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr uint64_t kImagesSlackKb = 48 * 1024;
#else
constexpr uint64_t kImagesSlackKb = 16 * 1024;
#endif
#else
constexpr uint64_t kImagesSlackKb = 16 * 1024;
#endif

// A cache of 131072 frames has 90 MB of node indexes: an open touches none
// of it, and the frames that get images touch about their own share, also
// again after a reset gave it back.
TEST(SegCacheMemory, NodeIndexesTakeMemoryOnlyForFramesWithImages) {
  TestArea t;
  AreaBuildSpec spec;
  spec.segments = 3000;
  t.Build(spec);
  t.cfg.cacheKb = 256 * 1024;
  const uint64_t before = TestResidentKb();
  ASSERT_GT(before, 0u);
  ASSERT_EQ(kAreaOpenOk, t.Open());
  const uint64_t opened = TestResidentKb();
  EXPECT_LT(opened, before + 40 * 1024) << "KB resident after the open";
  SrvSession* s = t.Session(0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (uint32_t seg = 10; seg < 2010; ++seg) {
      const int32_t f = SegReadCache(s, seg);
      cTreeNodeIndex ix;
      SegNodeWalk(t.a, f, &ix);
      SegUnLock(s, -1);
    }
    // 2000 frames: 4 MB of images and 1.3 MB of indexes (and, under the
    // thread sanitizer, the shadow of the images read).
    EXPECT_LT(TestResidentKb(), opened + kImagesSlackKb) << "KB resident after 2000 fixes";
    SegCacheReset(t.a);
  }
}

// ---- concurrent sessions ----

TEST(SegCacheConcurrency, SessionsWithCopiesAtSeveralLevels) {
  TestArea t;
  AreaBuildSpec spec;
  spec.segments = 3000;
  t.Build(spec);
  t.cfg.cacheKb = 1024;   // 512 frames for 8 x 300 segments: swapping goes on
  ASSERT_EQ(kAreaOpenOk, t.Open());
  constexpr int kSessions = 8;
  constexpr int kRounds = 3;
  constexpr uint32_t kRange = 300;
  std::vector<SrvSession*> ss;
  for (int i = 0; i < kSessions; ++i) ss.push_back(t.Session(i));
  auto image = [](int i, int round, int level) {
    return TestImage(uint16_t(10 + i), "s" + std::to_string(i) + "r" + std::to_string(round) + "l" +
                                           std::to_string(level) + ".");
  };
  auto published = [&](int i, int round, uint32_t k) { return image(i, round, k % 2 == 0 ? 2 : 1); };
  std::atomic<int> failures{0};
  std::barrier sync(kSessions);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSessions; ++i)
    threads.emplace_back([&, i] {
      SrvSession* s = ss[size_t(i)];
      t.Bind(s);
      const uint32_t first = 10 + uint32_t(i) * kRange;
      const int nbi = (i + 1) % kSessions;
      const uint32_t nb = 10 + uint32_t(nbi) * kRange;
      for (int round = 0; round < kRounds; ++round) {
        // Copies at three levels; the session sees its highest one.
        if (TestRequest([&] {
              s->eng->level = 1;
              for (uint32_t k = 0; k < kRange; ++k) Put(s, first + k, image(i, round, 1));
              s->eng->level = 2;
              for (uint32_t k = 0; k < kRange; k += 2) Put(s, first + k, image(i, round, 2));
              s->eng->level = 3;
              for (uint32_t k = 0; k < kRange; k += 4) Put(s, first + k, image(i, round, 3));
              for (uint32_t k = 0; k < kRange; ++k) {
                int want = k % 4 == 0 ? 3 : k % 2 == 0 ? 2 : 1;
                if (Get(s, first + k) != Body(image(i, round, want))) ++failures;
              }
            }))
          ++failures;
        sync.arrive_and_wait();
        // The neighbour holds private copies: it reads the last published
        // images (the free segments before the first round).
        if (TestRequest([&] {
              for (uint32_t k = 0; k < 40; ++k) {
                std::string got = Get(s, nb + k);
                std::string want = round == 0 ? std::string(100, '\0') : Body(published(nbi, round - 1, k));
                if (got != want) ++failures;
              }
            }))
          ++failures;
        sync.arrive_and_wait();
        // Level 3 is rolled back, the rest is published.
        TestRollback(s, 2);
        if (TestRequest([&] {
              for (uint32_t k = 0; k < kRange; k += 4)
                if (Get(s, first + k) != Body(image(i, round, 2))) ++failures;
            }))
          ++failures;
        TestCommit(s);
      }
    });
  // Checkpoints run meanwhile, as the flush-timer thread would.
  std::atomic<bool> done{false};
  std::thread flusher([&] {
    while (!done) {
      if (SegUpdate(t.a, kSegFlushCheckpoint, 1) != 0) ++failures;
      SysSleep(2);
    }
  });
  for (auto& th : threads) th.join();
  done = true;
  flusher.join();
  EXPECT_EQ(0, failures.load());
  ASSERT_EQ(0, SegUpdate(t.a, kSegFlushClose, 1));
  std::string file = TestReadFile(t.File1());
  EXPECT_EQ(0u, CountOf(file, "l3."));   // rolled back everywhere
  for (int i = 0; i < kSessions; ++i)
    for (uint32_t k = 0; k < kRange; ++k)
      ASSERT_EQ(Body(published(i, kRounds - 1, k)), DiskBody(file, 10 + uint32_t(i) * kRange + k))
          << i << " " << k;
}

// Images that carry their segment number (word 0) and a counter every
// committed change raises by one (word 1): a fix of another segment's
// image or a lost commit shows in them.
std::vector<uint8_t> StampedImage(uint32_t seg, uint32_t n) {
  std::vector<uint8_t> img = TestImage(42, "x");
  std::memcpy(img.data() + kSegHeaderSize, &seg, 4);
  std::memcpy(img.data() + kSegHeaderSize + 4, &n, 4);
  return img;
}
uint32_t StampWord(SrvInstance* a, int32_t f, int at) {
  uint32_t v;
  std::memcpy(&v, SegFrame(a, f) + kSegHeaderSize + 4 * at, 4);
  return v;
}
// Commits stamped images with counter 0 for [first, first + count).
void StampSegments(SrvSession* s, uint32_t first, uint32_t count) {
  SegBOT(s);
  for (uint32_t k = 0; k < count; ++k) {
    std::vector<uint8_t> img = StampedImage(first + k, 0);
    SegWriteCache(s, SegReadCache(s, first + k), img.data());
    SegUnLock(s, -1);
  }
  SegEOT(s, 0);
}

// A 400-segment area with segment locks in a cache of 256 frames (what the
// readers fix stays cached), n sessions, and the segments [first, first +
// count) stamped through the last of them.
std::vector<SrvSession*> OpenStamped(TestArea& t, int n, uint32_t first, uint32_t count) {
  SegLockInstall();
  AreaBuildSpec spec;
  spec.segments = 400;
  t.Build(spec);
  t.cfg.cacheKb = 512;
  if (t.Open() != kAreaOpenOk) {
    ADD_FAILURE() << "the area did not open";
    return {};
  }
  std::vector<SrvSession*> ss;
  for (int i = 0; i < n; ++i) ss.push_back(t.Session(i));
  StampSegments(ss.back(), first, count);
  return ss;
}

// One transaction of a writer: n segments from pick() get their counters
// raised, then it commits or rolls back. 0, or the unwind code of a
// conflict or a deadlock; the segments changed go to *changed. The request
// ends as the dispatcher ends it.
template <class Pick, class Fail>
int StampChange(SrvSession* s, int n, bool rollback, Pick pick, Fail fail, std::vector<uint32_t>* changed) {
  SrvInstance* a = s->eng->area;
  return TxWriterLevel(s, rollback, [&] {
    for (int k = 0; k < n; ++k) {
      const uint32_t seg = pick();
      const int32_t f = SegReadCache(s, seg);
      if (StampWord(a, f, 0) != seg) fail("a writer fixed another segment's image");
      std::vector<uint8_t> img = StampedImage(seg, StampWord(a, f, 1) + 1);
      SegWriteCache(s, f, img.data());
      if (changed) changed->push_back(seg);
    }
  }, fail);
}

// Fixes of cached images skip the cache mutex while nobody holds it; they
// must still count exactly and always show the image of their own
// segment. Readers fix one hot segment and random ones; writers copy,
// commit (waiting for the readers' fixes of the old images) and roll back,
// in conflict with each other; the cache holds a fraction of the segments,
// so frames are taken for other images all the time, and checkpoints run.
// A checker takes the mutex over and over and compares every entry's fix
// count with the fixes in all the sessions' lists. Each image holds its
// segment number and a counter that every committed change raises by one.
// Every other reader makes its fixes and releases inside one gate span,
// in which misses, full touch lists and the checker's own takes of the
// mutex must end the span rather than wait for it.
TEST(SegCacheConcurrency, FixesWithoutTheMutexStayExactUnderCommitsRollbacksAndEvictions) {
  SegLockInstall();
  TestArea t;
  AreaBuildSpec spec;
  spec.segments = 1200;
  t.Build(spec);
  t.cfg.cacheKb = 512;   // 256 frames for 700 segments
  ASSERT_EQ(kAreaOpenOk, t.Open());
  constexpr int kReaders = 16, kWriters = 6;
  constexpr uint32_t kFirst = 10, kCount = 700, kHot = kFirst, kContended = 24;
  const int kReads = 4000, kChanges = 250;
  std::vector<SrvSession*> ss;
  for (int i = 0; i < kReaders + kWriters + 1; ++i) ss.push_back(t.Session(i));
  auto word = [&](int32_t f, int at) { return StampWord(t.a, f, at); };
  StampSegments(ss.back(), kFirst, kCount);

  TestWatch watch;
  std::atomic<int> countChecks{0};
  auto fail = [&](const std::string& what) { watch.Fail(what); };
  // Every fix counted on its entry, every count a fix in a list, every
  // kept touch naming a fix of its session, nothing left for the next take.
  auto checkCounts = [&] {
    cEngCacheGuard g(t.eng());
    const SegCache& c = t.eng()->cache;
    for (const SegTouchList& l : c.touch)
      if (l.reserved.load() != 0 || l.written.load() != 0) fail("touches left after a take");
    std::vector<uint32_t> counted(c.entryCap, 0);
    for (SrvSession* s : ss) {
      const EngSession* es = s->eng;
      for (int i = 0; i < es->fixedCount; ++i) ++counted[size_t(es->fixed[i])];
      for (int i = 0; i < es->touchedCount; ++i)
        if (std::find(es->fixed, es->fixed + es->fixedCount, es->touched[i]) ==
            es->fixed + es->fixedCount)
          fail("a kept touch of a frame its session does not fix");
    }
    for (uint32_t e = 0; e < c.entryCap; ++e)
      if (counted[e] != c.entries[e].slocks)
        fail("entry " + std::to_string(e) + " counts " + std::to_string(c.entries[e].slocks) +
             " fixes, the lists hold " + std::to_string(counted[e]));
    ++countChecks;
  };

  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&, r] {
      SrvSession* s = ss[size_t(r)];
      t.Bind(s);
      std::mt19937 rng(uint32_t(r) + 1);
      for (int i = 0; i < kReads && watch.failures() == 0; ++i) {
        const SrvErrCode rc = TestRequest([&] {
          std::optional<cSegGateSpan> span;
          if (r % 2) span.emplace(t.a);
          uint32_t segs[8], seen[8];
          const int n = 1 + int(rng() % 8);
          for (int k = 0; k < n; ++k) {
            segs[k] = k == 0 ? kHot : kFirst + rng() % kCount;
            const int32_t f = SegReadCache(s, segs[k]);
            if (word(f, 0) != segs[k]) fail("segment " + std::to_string(segs[k]) + " fixed on an image of " + std::to_string(word(f, 0)));
            seen[k] = word(f, 1);
          }
          // The fixed images stay as they were while commits go on.
          for (int k = 0; k < n; ++k) {
            const int32_t f = SegReadCache(s, segs[k]);
            if (word(f, 0) != segs[k] || word(f, 1) < seen[k]) fail("a fixed image changed");
          }
          if (i % 64 == 0) checkCounts();
          SegUnLock(s, -1);
        });
        if (rc != 0) fail("a read aborted: " + std::to_string(rc));
        SegUnLock(s, -1);
      }
    });
  std::vector<std::vector<uint32_t>> committed(kWriters, std::vector<uint32_t>(kCount, 0));
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      SrvSession* s = ss[size_t(kReaders + w)];
      t.Bind(s);
      std::mt19937 rng(uint32_t(w) + 100);
      for (int i = 0; i < kChanges && watch.failures() == 0;) {
        std::vector<uint32_t> mine;
        const bool rollback = rng() % 4 == 0;
        // Half of the changes go to a few segments: writers conflict.
        auto pick = [&] { return kFirst + uint32_t(rng() % 2 ? rng() % kContended : rng() % kCount); };
        const int rc = StampChange(s, 1 + int(rng() % 3), rollback, pick, fail, &mine);
        if (rc == 0 && !rollback)
          for (uint32_t seg : mine) ++committed[size_t(w)][seg - kFirst];
        if (rc == 0) ++i;
      }
    });
  watch.Start(t.a, checkCounts);
  for (auto& th : threads) th.join();
  watch.Stop();
  checkCounts();
  EXPECT_EQ(0, watch.failures()) << watch.first();
  EXPECT_GT(countChecks.load(), 10);

  // No committed change was lost, none rolled back stayed.
  SrvSession* s = ss.back();
  for (uint32_t k = 0; k < kCount; ++k) {
    uint32_t want = 0;
    for (int w = 0; w < kWriters; ++w) want += committed[size_t(w)][k];
    const int32_t f = SegReadCache(s, kFirst + k);
    ASSERT_EQ(kFirst + k, word(f, 0));
    ASSERT_EQ(want, word(f, 1)) << "segment " << kFirst + k;
    SegUnLock(s, -1);
  }
  for (SrvSession* x : ss) EXPECT_EQ(0, x->eng->fixedCount);
}

// While the cache mutex is held, no fast fix or release may run, from
// any thread: 24 reader threads, which spread over every stripe of the
// gate (and share some), fix and release cached images without the mutex,
// writers take it for commits and rollbacks in conflict, and a checker
// holds it for a while over and over and sees every entry's fix count and
// every session's fix and touch lists stay exactly as they were. The fix
// statistics count every fix once, from all the stripes.
TEST(SegCacheConcurrency, AHeldMutexStopsTheFastStepsOfEveryStripe) {
  constexpr int kReaders = 24, kWriters = 4;
  constexpr uint32_t kFirst = 10, kCount = 120, kContended = 16;
  const int kReads = 3000, kChanges = 200, kHolds = 12;
  static_assert(kReaders > int(kEngGateStripes));
  TestArea t;
  const std::vector<SrvSession*> ss = OpenStamped(t, kReaders + kWriters + 1, kFirst, kCount);
  ASSERT_FALSE(HasFailure());
  auto word = [&](int32_t f, int at) { return StampWord(t.a, f, at); };
  SegCacheStats before;
  SegCacheGetStats(t.a, &before);

  std::atomic<int> failures{0}, holds{0};
  std::atomic<uint64_t> fixCalls{0};
  std::atomic<bool> done{false};
  std::mutex noteMu;
  std::string firstNote;
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> l(noteMu);
    if (failures++ == 0) firstNote = what;
  };
  // What only a fast step or a holder of the mutex changes.
  auto snapshot = [&] {
    const SegCache& c = t.eng()->cache;
    std::vector<uint32_t> v;
    for (uint32_t e = 0; e < c.entryCap; ++e) v.push_back(c.entries[e].slocks);
    for (SrvSession* s : ss) {
      const EngSession* es = s->eng;
      v.push_back(es->fixedCount);
      v.insert(v.end(), es->fixed, es->fixed + es->fixedCount);
      v.push_back(es->touchedCount);
    }
    return v;
  };

  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&, r] {
      SrvSession* s = ss[size_t(r)];
      t.Bind(s);
      std::mt19937 rng(uint32_t(r) + 7);
      uint64_t calls = 0;
      // On a busy machine the reads can end before the checker held the
      // mutex often: they go on until it has.
      for (int i = 0; (i < kReads || holds < kHolds) && failures == 0; ++i) {
        const SrvErrCode rc = TestRequest([&] {
          // Every other reader counts its fixes in a span, which adds them once at its end.
          std::optional<cSegGateSpan> span;
          if (r % 2) span.emplace(t.a);
          const int n = 1 + int(rng() % 6);
          for (int k = 0; k < n; ++k) {
            const uint32_t seg = k == 0 ? kFirst : kFirst + rng() % kCount;
            const int32_t f = SegReadCache(s, seg);
            ++calls;
            if (word(f, 0) != seg) fail("segment " + std::to_string(seg) + " fixed on another image");
          }
          SegUnLock(s, -1);
        });
        if (rc != 0) fail("a read aborted: " + std::to_string(rc));
      }
      fixCalls += calls;
    });
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      SrvSession* s = ss[size_t(kReaders + w)];
      t.Bind(s);
      std::mt19937 rng(uint32_t(w) + 300);
      uint64_t calls = 0;
      for (int i = 0; i < kChanges && failures == 0;) {
        const bool rollback = rng() % 3 == 0;
        auto pick = [&] {
          ++calls;
          return kFirst + 1 + uint32_t(rng() % kContended);
        };
        const int rc = StampChange(s, 1 + int(rng() % 3), rollback, pick, fail, nullptr);
        if (rc == 0) ++i;
      }
      fixCalls += calls;
    });
  std::thread checker([&] {
    while (!done) {
      {
        cEngCacheGuard g(t.eng());
        const std::vector<uint32_t> first = snapshot();
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        if (snapshot() != first) fail("a fast step ran while the mutex was held");
        ++holds;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (auto& th : threads) th.join();
  done = true;
  checker.join();
  EXPECT_EQ(0, failures.load()) << firstNote;
  EXPECT_GE(holds.load(), kHolds);
  SegCacheStats after;
  SegCacheGetStats(t.a, &after);
  EXPECT_EQ(before.fixes + fixCalls.load(), after.fixes) << "fixes lost or counted twice";
  for (SrvSession* x : ss) EXPECT_EQ(0, x->eng->fixedCount);
}

// A take of the mutex that closes the gate for a moment is waited out by
// the fast fixes of other threads: they do not give up and take the mutex
// themselves, which would close the gate again for the next ones. In each
// round the test holds the mutex while 16 readers set out to fix a cached
// image, and gives it back 30 us after the last of them set out, longer
// than a step that gives up spins; 4 writers meanwhile take the mutex for
// commits and rollbacks in conflict on other segments, now and then. A fix made through
// the gate leaves its touch in the session's list; one made holding the
// mutex applies that list and leaves it empty, which is how a reader sees
// which way its fix went.
TEST(SegCacheConcurrency, FastFixesWaitOutAClosedGateInsteadOfTakingTheMutex) {
  constexpr int kReaders = 16, kWriters = 4, kRounds = 40;
  constexpr uint32_t kFirst = 10, kContended = 16, kRead = kFirst + kContended + 1, kCount = 64;
  TestArea t;
  const std::vector<SrvSession*> ss = OpenStamped(t, kReaders + kWriters + 1, kFirst, kRead + kCount - kFirst);
  ASSERT_FALSE(HasFailure());
  SegCacheStats before;
  SegCacheGetStats(t.a, &before);

  std::atomic<int> failures{0}, round{0}, setOut{0}, finished{0};
  std::atomic<uint64_t> fixCalls{0}, locked{0};
  std::atomic<bool> done{false};
  std::mutex noteMu;
  std::string firstNote;
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> l(noteMu);
    if (failures++ == 0) firstNote = what;
  };
  using Clock = std::chrono::steady_clock;
  // Waits for cond, at most 20 s.
  auto await = [&](auto cond) {
    for (const auto end = Clock::now() + std::chrono::seconds(20); !cond();) {
      if (Clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  };
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&, r] {
      SrvSession* s = ss[size_t(r)];
      t.Bind(s);
      for (int n = 1; n <= kRounds; ++n) {
        if (!await([&] { return round.load() >= n || failures > 0; }) || failures > 0) return;
        const uint32_t seg = kRead + uint32_t(r * kRounds + n) % kCount;
        ++setOut;
        const SrvErrCode rc = TestRequest([&] {
          // Every other reader fixes inside a gate span.
          std::optional<cSegGateSpan> span;
          if (r % 2) span.emplace(t.a);
          const int touched = s->eng->touchedCount;
          const int32_t f = SegReadCache(s, seg);
          if (s->eng->touchedCount != touched + 1) ++locked;
          if (StampWord(t.a, f, 0) != seg) fail("segment " + std::to_string(seg) + " fixed on another image");
          SegUnLock(s, -1);
        });
        if (rc != 0) fail("a read aborted: " + std::to_string(rc));
        ++fixCalls;
        ++finished;
      }
    });
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      SrvSession* s = ss[size_t(kReaders + w)];
      t.Bind(s);
      std::mt19937 rng(uint32_t(w) + 500);
      uint64_t calls = 0;
      for (int i = 0; !done && failures == 0; ++i) {
        const bool rollback = rng() % 3 == 0;
        auto pick = [&] {
          ++calls;
          return kFirst + uint32_t(rng() % kContended);
        };
        StampChange(s, 1 + int(rng() % 3), rollback, pick, fail, nullptr);
        // A pause between transactions: a steady stream of takes keeps the
        // gate closed past any wait, which is the mutex's turn again.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      fixCalls += calls;
    });
  for (int n = 1; n <= kRounds && failures == 0; ++n) {
    {
      cEngCacheGuard g(t.eng());
      round = n;
      if (!await([&] { return setOut.load() == n * kReaders; })) fail("readers did not set out");
      for (const auto end = Clock::now() + std::chrono::microseconds(30); Clock::now() < end;) {
      }
    }
    if (!await([&] { return finished.load() == n * kReaders; })) fail("readers did not finish");
  }
  done = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, failures.load()) << firstNote;
  // Readers that gave up would take the mutex nearly every time (629-639
  // of 640 seen); one that meets the writers' takes right after a round,
  // or a holder preempted past the readers' bound on a busy machine (340
  // seen under the sanitizers), still sends some there.
  EXPECT_LT(locked.load() * 8, uint64_t(kRounds * kReaders) * 7)
      << locked.load() << " of " << kRounds * kReaders << " fixes took the mutex";
  SegCacheStats after;
  SegCacheGetStats(t.a, &after);
  EXPECT_EQ(before.fixes + fixCalls.load(), after.fixes) << "fixes lost or counted twice";
  for (SrvSession* x : ss) EXPECT_EQ(0, x->eng->fixedCount);
}

// ---- the checkpoint flush ----

std::vector<TestFaultTraceOp> Trace(const std::string& path, const std::string& name) {
  std::vector<TestFaultTraceOp> out;
  for (const TestFaultTraceOp& op : TestFaultReadTrace(path))
    if (op.name == name) out.push_back(op);
  return out;
}

// A commit that replaces a committed image while that image is moving
// (its frame being written to ".trs", or read back) must still take it off
// the committed list: left there, the next checkpoint writes it too, and
// as an overflow entry it sorts after the frame of its successor, so the
// area would end up with the older image.
TEST_F(SegCacheTest, ImageReplacedWhileItMovesIsNeverFlushed) {
  s->eng->level = 1;
  EXPECT_EQ(0u, TestRequest([&] { Put(s, 20, TestImage(5, "old-")); }));
  TestCommit(s);
  // Other sessions fix every other frame: the next miss swaps the
  // committed image of 20 to ".trs".
  std::vector<SrvSession*> readers = {t.Session(1), t.Session(2), t.Session(3), t.Session(4),
                                     t.Session(5)};
  uint32_t next = 100;
  for (SrvSession* r : readers) {
    t.Bind(r);
    EXPECT_EQ(0u, TestRequest([&] {
      for (int k = 0; k < 64 && SharedOf(20) < int32_t(t.eng()->cache.frames); ++k)
        SegReadCache(r, next++);
    }));
  }
  const int32_t old = SharedOf(20);
  ASSERT_GE(old, int32_t(t.eng()->cache.frames)) << "the committed image went to \".trs\"";
  for (SrvSession* r : readers) SegUnLock(r, -1);
  t.Bind(s);
  s->eng->level = 1;
  std::vector<uint8_t> img = TestImage(5, "new-");
  EXPECT_EQ(0u, TestRequest([&] { SegWriteCacheImage(s, 20, img.data()); }));   // no fix: it stays out
  ASSERT_EQ(old, SharedOf(20));
  {
    // As while a frame moves (invariant 4: the thread doing the I/O owns it).
    cEngCacheGuard g(t.eng());
    t.eng()->cache.entries[old].flags |= kSegIo;
  }
  TestCommit(s);
  {
    cEngCacheGuard g(t.eng());
    SegCache& c = t.eng()->cache;
    EXPECT_TRUE(c.entries[old].flags & kSegDrop);
    uint32_t onList = 0;
    for (int32_t e = c.committed.head; e >= 0; e = c.entries[e].next) {
      EXPECT_NE(old, e) << "the superseded image is still committed";
      ++onList;
    }
    EXPECT_EQ(onList, c.committedDirty);
    c.entries[old].flags &= uint16_t(~kSegIo);
  }
  ASSERT_EQ(0, SegUpdate(t.a, kSegFlushCheckpoint, 1));
  EXPECT_EQ(Body(TestImage(5, "new-")), DiskBody(TestReadFile(t.File1()), 20));
  EXPECT_EQ(Body(TestImage(5, "new-")), Get(s, 20));
}

// An image whose log is on disk (0x0100 after a log-only flush) and that a
// commit replaces while its frame or ".trs" slot moves stays behind, out of
// the hash, once the move ends. It must never reach the area: written after
// the image that replaced it (by the next checkpoint, where frames sort
// before ".trs" slots, or by the eviction of its frame), it would put the
// older image back over the newer one.
TEST_F(SegCacheTest, ImageReplacedWhileItMovesAfterItsLogIsNeverWritten) {
  struct Case {
    const char* name;
    bool inTrs;   // the old image lies in ".trs", else in a frame
  };
  const Case kCases[] = {{"old image in .trs", true}, {"old image in a frame", false}};
  std::vector<SrvSession*> readers = {t.Session(1), t.Session(2), t.Session(3), t.Session(4),
                                     t.Session(5)};
  uint32_t seg = 20;
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    ++seg;
    uint32_t next = 100;
    const std::string before = DiskBody(TestReadFile(t.File1()), seg);
    t.Bind(s);
    s->eng->level = 1;
    EXPECT_EQ(0u, TestRequest([&] { Put(s, seg, TestImage(5, "old-")); }));
    TestCommit(s);
    if (k.inTrs) {
      // Other sessions fix every other frame: a miss swaps the committed
      // image to ".trs".
      for (SrvSession* r : readers) {
        t.Bind(r);
        EXPECT_EQ(0u, TestRequest([&] {
          for (int n = 0; n < 64 && SharedOf(seg) < int32_t(t.eng()->cache.frames); ++n)
            SegReadCache(r, next++);
        }));
      }
      for (SrvSession* r : readers) SegUnLock(r, -1);
      t.Bind(s);
    }
    ASSERT_EQ(0, SegUpdate(t.a, kSegFlushLogOnly, 1));
    const int32_t old = SharedOf(seg);
    ASSERT_GE(old, 0);
    ASSERT_EQ(k.inTrs, old >= int32_t(t.eng()->cache.frames));
    {
      cEngCacheGuard g(t.eng());
      SegCache& c = t.eng()->cache;
      ASSERT_EQ(kSegDirty, c.entries[old].flags & (kSegDirty | kSegOnUpd | kSegCommitted));
      // As while its image moves (invariant 4: the thread doing the I/O owns it).
      c.entries[old].flags |= kSegIo;
    }
    s->eng->level = 1;
    std::vector<uint8_t> img = TestImage(5, "new-");
    EXPECT_EQ(0u, TestRequest([&] { SegWriteCacheImage(s, seg, img.data()); }));
    TestCommit(s);
    {
      cEngCacheGuard g(t.eng());
      SegCache& c = t.eng()->cache;
      ASSERT_TRUE(c.entries[old].flags & kSegDrop);
      c.entries[old].flags &= uint16_t(~kSegIo);
    }
    if (!k.inTrs) {
      // Other sessions fix every other frame: a miss evicts the old one.
      for (SrvSession* r : readers) {
        t.Bind(r);
        EXPECT_EQ(0u, TestRequest([&] {
          for (int n = 0; n < 64 && t.eng()->cache.entries[old].seg == seg; ++n)
            SegReadCache(r, next++);
        }));
      }
      for (SrvSession* r : readers) SegUnLock(r, -1);
      t.Bind(s);
      EXPECT_NE(seg, t.eng()->cache.entries[old].seg) << "the old frame was reused";
      EXPECT_EQ(before, DiskBody(TestReadFile(t.File1()), seg)) << "the superseded image was written";
    }
    ASSERT_EQ(0, SegUpdate(t.a, kSegFlushCheckpoint, 1));
    EXPECT_EQ(Body(TestImage(5, "new-")), DiskBody(TestReadFile(t.File1()), seg));
    EXPECT_EQ(Body(TestImage(5, "new-")), Get(s, seg));
    ASSERT_EQ(0, SegUpdate(t.a, kSegFlushCheckpoint, 1));
    EXPECT_EQ(Body(TestImage(5, "new-")), DiskBody(TestReadFile(t.File1()), seg));
  }
}

// A full checkpoint that meets an image of the kind above still moving
// (its frame going to ".trs", or its ".trs" slot read back into a frame)
// waits for the move, but never writes it: the image that replaced it is
// this checkpoint's, and where it is written first (a frame sorts before a
// ".trs" slot, or an eviction wrote it) the older image would land over
// it. The image that replaced it may itself be replaced while the
// checkpoint runs: then that one is still written, and the old one still
// not.
TEST_F(SegCacheTest, ImageReplacedWhileItMovesIsNeverWrittenOverItsSuccessorByACheckpoint) {
  struct Case {
    const char* name;
    bool inTrs;           // the old image's entry is a ".trs" slot, else a frame
    bool replacedAgain;   // its successor is replaced while the checkpoint waits
  };
  const Case kCases[] = {
      {"old image moving to .trs", true, false},
      {"old image read back into a frame", false, false},
      {"old image moving to .trs, its successor replaced meanwhile", true, true},
  };
  auto await = [&](const std::function<bool()>& done) { return TxWaitFor(t.a, done); };
  auto flagsOf = [&](int32_t e) {
    cEngCacheGuard g(t.eng());
    return t.eng()->cache.entries[e].flags;
  };
  auto endMove = [&](int32_t e) {
    cEngCacheGuard g(t.eng());
    t.eng()->cache.entries[e].flags &= uint16_t(~kSegIo);
    SegWakeEntry(t.a, e);
  };
  auto commit = [&](uint32_t seg, const char* body) {
    s->eng->level = 1;
    std::vector<uint8_t> img = TestImage(5, body);
    EXPECT_EQ(0u, TestRequest([&] { SegWriteCacheImage(s, seg, img.data()); }));
    TestCommit(s);
  };
  std::vector<SrvSession*> readers = {t.Session(1), t.Session(2), t.Session(3), t.Session(4),
                                     t.Session(5)};
  // Other sessions fix every other frame until done() holds.
  auto crowd = [&](uint32_t& next, const std::function<bool()>& done) {
    for (SrvSession* r : readers) {
      t.Bind(r);
      EXPECT_EQ(0u, TestRequest([&] {
        for (int n = 0; n < 64 && !done(); ++n) SegReadCache(r, next++);
      }));
    }
    for (SrvSession* r : readers) SegUnLock(r, -1);
    t.Bind(s);
  };
  const int32_t frames = int32_t(t.eng()->cache.frames);
  uint32_t seg = 30;
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    ++seg;
    uint32_t next = 100;
    const std::string latest = Body(TestImage(5, "new-"));
    const std::string flushed = k.replacedAgain ? Body(TestImage(5, "mid-")) : latest;
    t.Bind(s);
    s->eng->level = 1;
    EXPECT_EQ(0u, TestRequest([&] { Put(s, seg, TestImage(5, "old-")); }));
    TestCommit(s);
    if (k.inTrs) crowd(next, [&] { return SharedOf(seg) >= frames; });
    ASSERT_EQ(0, SegUpdate(t.a, kSegFlushLogOnly, 1));
    const int32_t old = SharedOf(seg);
    ASSERT_GE(old, 0);
    ASSERT_EQ(k.inTrs, old >= frames);
    {
      cEngCacheGuard g(t.eng());
      SegCache& c = t.eng()->cache;
      ASSERT_EQ(kSegDirty, c.entries[old].flags & (kSegDirty | kSegOnUpd | kSegCommitted));
      // As while its image moves (invariant 4: the thread doing the I/O owns it).
      c.entries[old].flags |= kSegIo;
    }
    commit(seg, k.replacedAgain ? "mid-" : "new-");
    const int32_t successor = SharedOf(seg);
    ASSERT_GE(successor, 0);
    ASSERT_LT(successor, frames);
    ASSERT_TRUE(flagsOf(old) & kSegDrop);
    if (k.replacedAgain) {
      cEngCacheGuard g(t.eng());
      t.eng()->cache.entries[successor].flags |= kSegIo;   // holds the checkpoint on it
    }
    std::atomic<int> rc{-2};
    std::thread checkpoint([&] { rc = SegUpdate(t.a, kSegFlushCheckpoint, 1); });
    auto successorOnUpd = [&] { return (flagsOf(successor) & kSegOnUpd) != 0; };
    bool waited = true;
    if (k.replacedAgain) {
      // The checkpoint took the successor and waits for it; its own
      // successor is only committed.
      waited = await(successorOnUpd);
      commit(seg, "new-");
      EXPECT_TRUE(flagsOf(successor) & kSegDrop);
      endMove(successor);
    } else if (!k.inTrs) {
      // The checkpoint waits for the old frame, which sorts first; an
      // eviction writes the successor meanwhile.
      waited = await(successorOnUpd);
      if (waited) crowd(next, [&] { return SharedOf(seg) < 0; });
    }
    // The successor is on disk; the checkpoint still waits for the old image.
    waited = waited && await([&] { return DiskBody(TestReadFile(t.File1()), seg) == flushed; });
    EXPECT_TRUE(waited) << "the successor did not reach the area while the old image moved";
    EXPECT_EQ(-2, rc.load()) << "the checkpoint did not wait for the move";
    endMove(old);
    checkpoint.join();
    EXPECT_EQ(0, rc.load());
    EXPECT_EQ(flushed, DiskBody(TestReadFile(t.File1()), seg)) << "an older image was written";
    EXPECT_EQ(latest, Get(s, seg));
    ASSERT_EQ(0, SegUpdate(t.a, kSegFlushCheckpoint, 1));
    EXPECT_EQ(latest, DiskBody(TestReadFile(t.File1()), seg));
    EXPECT_EQ(latest, Get(s, seg));
  }
}

TEST_F(SegCacheTest, FlushWritesAscendAndSyncsBeforeTheClosedHeader) {
  std::vector<uint32_t> segs;
  for (uint32_t seg = 10; seg < 210; ++seg) segs.push_back(seg);
  std::shuffle(segs.begin(), segs.end(), std::mt19937(7));
  EXPECT_EQ(0u, TestRequest([&] {
    for (uint32_t seg : segs) {
      s->eng->level = 1;
      Put(s, seg, TestImage(3, "order"));
      TestCommit(s);
    }
  }));
  TestFaultPlan plan;
  plan.tracePath = t.dir.File("trace");
  plan.dir = t.dir.path();
  TestFaultStart(plan);
  ASSERT_EQ(0, SegUpdate(t.a, kSegFlushClose, 1));
  TestFaultStop();
  std::vector<TestFaultTraceOp> ops = Trace(plan.tracePath, "area.ca1");
  std::vector<uint64_t> segWrites;
  size_t lastSegWrite = 0, firstHeader = ops.size(), closedHeader = 0;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].kind == 'W' && ops[i].off == 0) {
      if (firstHeader == ops.size()) firstHeader = i;
      closedHeader = i;
    } else if (ops[i].kind == 'W') {
      segWrites.push_back(ops[i].off);
      lastSegWrite = i;
    }
  }
  ASSERT_EQ(200u, segWrites.size());
  EXPECT_TRUE(std::is_sorted(segWrites.begin(), segWrites.end()));
  EXPECT_LT(firstHeader, lastSegWrite);   // the header says "open" first
  EXPECT_GT(closedHeader, lastSegWrite);
  bool syncBetween = false, syncAfter = false;
  for (size_t i = lastSegWrite; i < closedHeader; ++i) syncBetween |= ops[i].kind == 'S';
  for (size_t i = closedHeader; i < ops.size(); ++i) syncAfter |= ops[i].kind == 'S';
  EXPECT_TRUE(syncBetween);   // the area is on disk before the header says closed
  EXPECT_TRUE(syncAfter);
  EXPECT_EQ(1, TestReadFile(t.File1())[14]);   // closed
}

TEST_F(SegCacheTest, FailedCheckpointWriteStaysDirtyAndLeavesTheHeaderOpen) {
  EXPECT_EQ(0u, TestRequest([&] {
    for (uint32_t seg = 10; seg < 20; ++seg) {
      s->eng->level = 1;
      Put(s, seg, TestImage(3, "retry"));
      TestCommit(s);
    }
  }));
  // Two header writes, then the segments: the third write fails.
  TestFaultPlan plan;
  plan.action = TestFaultAction::kFail;
  plan.counts = TestFaultCount::kWrites;
  plan.n = 3;
  plan.error = -112;
  plan.dir = t.dir.path();
  TestFaultStart(plan);
  EXPECT_EQ(-1, SegUpdate(t.a, kSegFlushClose, 1));
  EXPECT_TRUE(TestFaultGetCounts().fired);
  TestFaultStop();
  std::string file = TestReadFile(t.File1());
  EXPECT_EQ(51, file[14]);   // still open: the next open knows it crashed
  EXPECT_NE(Body(TestImage(3, "retry")), DiskBody(file, 10));
  EXPECT_EQ(Body(TestImage(3, "retry")), DiskBody(file, 11));
  SegCacheStats st;
  SegCacheGetStats(t.a, &st);
  EXPECT_EQ(1u, st.committedDirty);   // committed again for the next checkpoint
  EXPECT_NE(std::string::npos, TestReadFile(t.Base() + ".err").find("Data area: write fault (segment 10)"));
  // The next checkpoint writes it and closes the header.
  ASSERT_EQ(0, SegUpdate(t.a, kSegFlushClose, 1));
  file = TestReadFile(t.File1());
  EXPECT_EQ(Body(TestImage(3, "retry")), DiskBody(file, 10));
  EXPECT_EQ(1, file[14]);
  // A failed sync is a failed checkpoint too.
  EXPECT_EQ(0u, TestRequest([&] {
    s->eng->level = 1;
    Put(s, 30, TestImage(3, "sync"));
    TestCommit(s);
  }));
  plan.action = TestFaultAction::kFail;
  plan.counts = TestFaultCount::kSyncs;
  plan.n = 1;
  plan.error = -1117;
  TestFaultStart(plan);
  EXPECT_EQ(-1, SegUpdate(t.a, kSegFlushClose, 1));
  TestFaultStop();
  EXPECT_EQ(51, TestReadFile(t.File1())[14]);
}

TEST_F(SegCacheTest, EarlyFlushAtEightyPercent) {
  tSysHandle ev = SysEventCreate(0, 0);
  t.eng()->cache.flushEvent = ev;
  SegCacheStats st;
  SegCacheGetStats(t.a, &st);
  ASSERT_EQ(204u, st.threshold);   // 80% of 256 frames
  EXPECT_EQ(0u, TestRequest([&] {
    for (uint32_t seg = 10; seg < 10 + 203; ++seg) {
      s->eng->level = 1;
      Put(s, seg, TestImage(3, "dirty"));
      TestCommit(s);
    }
  }));
  EXPECT_EQ(1, SysWaitTimeout(ev, 0));   // 203: not yet
  EXPECT_EQ(0u, TestRequest([&] {
    s->eng->level = 1;
    Put(s, 400, TestImage(3, "dirty"));
    TestCommit(s);
  }));
  EXPECT_EQ(0, SysWaitTimeout(ev, 0));
  EXPECT_EQ(1, t.eng()->cache.flushRequested);
  ASSERT_EQ(0, SegUpdate(t.a, kSegFlushCheckpoint, 1));
  EXPECT_EQ(0, t.eng()->cache.flushRequested);
  SegCacheGetStats(t.a, &st);
  EXPECT_EQ(0u, st.committedDirty);
  t.eng()->cache.flushEvent = kSysNullHandle;
  SysFileClose(ev);
}

TEST_F(SegCacheTest, StandbyFlushWithoutAStreamChangesNothing) {
  EXPECT_EQ(0u, TestRequest([&] {
    s->eng->level = 1;
    Put(s, 40, TestImage(3, "standby"));
    TestCommit(s);
  }));
  const std::string before = TestReadFile(t.File1());
  ASSERT_EQ(0, SegUpdate(t.a, kSegFlushStandby, 1));
  EXPECT_EQ(before, TestReadFile(t.File1()));
  SegCacheStats st;
  SegCacheGetStats(t.a, &st);
  EXPECT_EQ(1u, st.committedDirty);
  ASSERT_EQ(0, SegUpdate(t.a, kSegFlushCheckpoint, 1));   // still flushed later
  EXPECT_EQ(Body(TestImage(3, "standby")), DiskBody(TestReadFile(t.File1()), 40));
}

// Hot-standby and log doubles: what a checkpoint hands them, in order.
struct FeedDouble {
  static inline std::vector<std::string> events;
  static int Streaming(SrvInstance*) { return 1; }
  static int Begin(SrvInstance*) {
    events.push_back("begin");
    return 1;
  }
  static void SendHeader(SrvInstance*) { events.push_back("header"); }
  static void SendSegment(SrvInstance*, uint32_t seg, const uint8_t*) {
    events.push_back("hsb " + std::to_string(seg));
  }
  static void End(SrvInstance*) { events.push_back("end"); }
  static void LogStart(SrvInstance*, int keep) { events.push_back("log start " + std::to_string(keep)); }
  static void LogAdd(SrvInstance*, const uint8_t* image, uint32_t seg) {
    events.push_back("log " + std::to_string(seg) + " " +
                     std::string(reinterpret_cast<const char*>(image) + kSegHeaderSize, 5));
  }
  static int LogEnd(SrvInstance*, int final) {
    events.push_back("log end " + std::to_string(final));
    return 1;
  }
};

TEST(SegCacheFeeds, StandbyThenLogThenAreaInSegmentOrder) {
  EngHsbHooks h{};
  h.streaming = &FeedDouble::Streaming;
  h.begin = &FeedDouble::Begin;
  h.sendHeader = &FeedDouble::SendHeader;
  h.sendSegment = &FeedDouble::SendSegment;
  h.end = &FeedDouble::End;
  EngSetHsbHooks(&h);
  EngTxLogHooks l{};
  l.start = &FeedDouble::LogStart;
  l.add = &FeedDouble::LogAdd;
  l.end = &FeedDouble::LogEnd;
  EngSetTxLogHooks(&l);
  TestArea t;
  t.Build();
  ASSERT_EQ(kAreaOpenOk, t.Open());
  SrvSession* s = t.Session(0);
  EXPECT_EQ(0u, TestRequest([&] {
    for (uint32_t seg : {30u, 12u, 20u}) {
      s->eng->level = 1;
      Put(s, seg, TestImage(3, "feed" + std::to_string(seg % 10)));
      TestCommit(s);
    }
    s->eng->level = 1;
    Put(s, 25, TestImage(3, "private"));   // not published: fed nowhere
  }));
  FeedDouble::events.clear();
  ASSERT_EQ(0, SegUpdate(t.a, kSegFlushCheckpoint, 1));
  const std::vector<std::string> want = {
      "begin", "header", "hsb 30", "hsb 12", "hsb 20", "end",   // commit order
      "log start 0", "log 12 feed2", "log 20 feed0", "log 30 feed0", "log end 1",
  };
  EXPECT_EQ(want, FeedDouble::events);
  EXPECT_EQ(0u, CountOf(TestReadFile(t.File1()), "private"));
  TestRollback(s, 0);
  // A standby-only flush feeds the stream and writes nothing.
  EXPECT_EQ(0u, TestRequest([&] {
    s->eng->level = 1;
    Put(s, 14, TestImage(3, "again"));
    TestCommit(s);
  }));
  FeedDouble::events.clear();
  const std::string before = TestReadFile(t.File1());
  ASSERT_EQ(0, SegUpdate(t.a, kSegFlushStandby, 1));
  EXPECT_EQ((std::vector<std::string>{"begin", "header", "hsb 14", "end"}), FeedDouble::events);
  EXPECT_EQ(before, TestReadFile(t.File1()));
  t.Destroy();
  EngSetHsbHooks(nullptr);
  EngSetTxLogHooks(nullptr);
}

TEST(SegCacheFeeds, LogOnlyFlushInAReadOnlyWindowLeavesTheAreaAlone) {
  EngTxLogHooks l{};
  l.start = &FeedDouble::LogStart;
  l.add = &FeedDouble::LogAdd;
  l.end = &FeedDouble::LogEnd;
  EngSetTxLogHooks(&l);
  TestArea t;
  AreaBuildSpec spec;
  spec.segments = 1200;
  t.Build(spec);
  t.cfg.transactionLog = 3;   // log, also during read-only windows
  ASSERT_EQ(kAreaOpenOk, t.Open());
  SrvSession* s = t.Session(0);
  // Entering the window: a full checkpoint, then the files go read-only.
  ASSERT_EQ(0, SegUpdate(t.a, kSegFlushReadOnly, 1));
  EXPECT_EQ(1, t.eng()->roNesting);
  EXPECT_EQ(1, t.eng()->roFlushDone);
  ASSERT_EQ(0, AreaOpenFiles(t.a, 1, AreaAccessReadOnly()));
  const std::string before = TestReadFile(t.File1());
  EXPECT_EQ(1, before[14]);   // closed while the window lasts
  // Changes go on; log-only flushes keep them in the log, memory and
  // ".trs" (1000 dirty images for 256 frames).
  EXPECT_EQ(0u, TestRequest([&] {
    for (uint32_t seg = 10; seg < 1010; ++seg) {
      s->eng->level = 1;
      Put(s, seg, TestImage(3, "window"));
      TestCommit(s);
      if (seg % 100 == 0) {
        ASSERT_EQ(0, SegUpdate(t.a, kSegFlushCheckpoint, 1));   // runs as type 2
      }
    }
  }));
  EXPECT_EQ(before, TestReadFile(t.File1()));
  bool keptMarker = std::find(FeedDouble::events.begin(), FeedDouble::events.end(), "log start 1") !=
                    FeedDouble::events.end();
  EXPECT_TRUE(keptMarker);
  EXPECT_EQ(0u, TestRequest([&] {
    for (uint32_t seg = 10; seg < 1010; ++seg) ASSERT_EQ(Body(TestImage(3, "window")), Get(s, seg));
  }));
  // Leaving the window: files writable, nesting 0, a regular checkpoint.
  ASSERT_EQ(0, AreaOpenFiles(t.a, 1, AreaAccessNormal()));
  {
    cEngCacheGuard g(t.eng());
    t.eng()->roNesting = 0;
  }
  ASSERT_EQ(0, SegUpdate(t.a, kSegFlushClose, 1));
  std::string file = TestReadFile(t.File1());
  for (uint32_t seg = 10; seg < 1010; ++seg) ASSERT_EQ(Body(TestImage(3, "window")), DiskBody(file, seg));
  t.Destroy();
  EngSetTxLogHooks(nullptr);
}

// A committed image the checkpoint cannot read still reaches the stream,
// as null, so that the master fails the update instead of leaving the
// segment out.
struct UnreadDouble {
  static inline int images = 0, unread = 0;
  static void SendSegment(SrvInstance*, uint32_t, const uint8_t* image) {
    ++images;
    if (image == nullptr) ++unread;
  }
};

TEST(SegCacheFeeds, UnreadableCommittedImageGoesToTheStreamAsNull) {
  EngHsbHooks h{};
  h.streaming = &FeedDouble::Streaming;
  h.begin = &FeedDouble::Begin;
  h.sendSegment = &UnreadDouble::SendSegment;
  EngSetHsbHooks(&h);
  TestArea t;
  AreaBuildSpec spec;
  spec.segments = 1200;
  t.Build(spec);
  ASSERT_EQ(kAreaOpenOk, t.Open());
  SrvSession* s = t.Session(0);
  // More committed images than frames: most wait in ".trs".
  EXPECT_EQ(0u, TestRequest([&] {
    for (uint32_t seg = 10; seg < 1010; ++seg) {
      s->eng->level = 1;
      Put(s, seg, TestImage(3, "lost"));
      TestCommit(s);
    }
  }));
  ASSERT_EQ(0, SysFileTruncate64(t.eng()->trs, 0));   // their images are gone
  UnreadDouble::images = UnreadDouble::unread = 0;
  SegUpdate(t.a, kSegFlushStandby, 1);
  EXPECT_EQ(1000, UnreadDouble::images) << "every committed segment is handed on";
  EXPECT_GT(UnreadDouble::unread, 0);
  EngSetHsbHooks(nullptr);
  t.Destroy();
}

TEST(SegCacheFeeds, WriteCacheImageForTheStandby) {
  TestArea t;
  t.Build();
  ASSERT_EQ(kAreaOpenOk, t.Open());
  SrvSession* s = t.Session(0);
  std::vector<uint8_t> img = TestImage(8, "received");
  EXPECT_EQ(0u, TestRequest([&] {
    s->eng->level = 1;
    int32_t f = SegWriteCacheImage(s, 90, img.data());
    EXPECT_EQ(0, std::memcmp(SegFrame(t.a, f), img.data(), kSegSize));   // as received
    EXPECT_EQ(Body(img), Get(s, 90));
    TestCommit(s);
  }));
  ASSERT_EQ(0, SegUpdate(t.a, kSegFlushClose, 1));
  EXPECT_EQ(Body(img), DiskBody(TestReadFile(t.File1()), 90));
}

}  // namespace
