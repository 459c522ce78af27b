// Trees under transactions of several sessions, each on its own thread: a
// change stays invisible until its commit; a writer that meets another
// transaction's node waits and repeats only its update; a locking reader
// waits for the writer; a command restarted by the dispatcher after a
// conflict; concurrent writers of one tree end with every entry; read steps
// whose fixes and release share one pass of the cache's gate beside
// commits, rollbacks and evictions; steps from a place whose remembered
// frames another image took since.
#include "engine/btree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/tests/treecheck.h"
#include "engine/tests/treetest.h"
#include "engine/tests/txtest.h"

namespace {

using namespace treetest;

constexpr uint16_t kTemp = 65403;
constexpr uint16_t kFile = 42;

uint32_t gFileRoot = 0;
uint32_t FileRootHook(SrvSession*, uint16_t file, int, int* locked) {
  *locked = 0;
  return file == kFile ? gFileRoot : file == 0 ? 2 : 0;
}

class TreeTx : public ::testing::Test {
 protected:
  void SetUp() override {
    a = area.s();
    b = area.Attach(1);
    area.test().Bind(a);
    root = NewRoot(a, kTemp);
    gFileRoot = NewRoot(a, kFile);
    TreeSetFileRootHook(FileRootHook);
  }
  void TearDown() override { TreeSetFileRootHook(nullptr); }

  uint32_t NewRoot(SrvSession* s, uint16_t tree) {
    uint32_t seg = 0;
    EXPECT_EQ(0u, Request([&] { seg = treetest::CommitEmptyRoot(s, tree); }));
    return seg;
  }

  // s stores (key, data) in a level of its own; the calling thread must run s.
  static int Update(SrvSession* s, uint16_t tree, uint32_t r, const std::string& k,
                    const std::string& d) {
    PutEntry(s, k, d);
    int st = TreeUpdateTx(s, tree, r, kTreeLockNone, kTreeModeEither);
    SegUnLock(s, -1);
    return st;
  }
  static int Find(SrvSession* s, uint16_t tree, uint32_t r, const std::string& k, int lock,
                  int flags = 0) {
    PutKey(s, k);
    s->file = tree;
    s->value2 = int32_t(r);
    TreeRead(s, lock, flags);
    return s->status;
  }

  bool Waits(SrvSession* s) {
    return TxWaitFor(area.inst(), [s] { return s->eng->waitsFor >= 0; });
  }

  Area area;
  SrvSession* a = nullptr;
  SrvSession* b = nullptr;
  uint32_t root = 0;
};

TEST_F(TreeTx, ChangeInvisibleUntilCommit) {
  ASSERT_EQ(0u, Request([&] { Update(a, kTemp, root, "K", "old"); }));
  ASSERT_EQ(0u, Request([&] {
              SegBOT(a);
              PutEntry(a, "K", "new");
              TreeStore(a, kTemp, root, kTreeModeReplace);
              PutEntry(a, "L", "added");
              TreeStore(a, kTemp, root, kTreeModeInsert);
              SegUnLock(a, -1);
            }));
  // b sees the committed tree while a's transaction is open.
  int st = -1;
  TxThread t1(area.test(), b, [&] { st = Find(b, kTemp, root, "K", kTreeLockNone); });
  ASSERT_EQ(0, t1.Wait());
  EXPECT_EQ(kTreeOk, st);
  EXPECT_EQ("old", ReplyData(b));
  TxThread t2(area.test(), b, [&] { st = Find(b, kTemp, root, "L", kTreeLockNone); });
  ASSERT_EQ(0, t2.Wait());
  EXPECT_EQ(kTreeNoGreater, st);
  // a sees its own.
  area.test().Bind(a);
  ASSERT_EQ(0u, Request([&] { st = Find(a, kTemp, root, "K", kTreeLockNone); }));
  EXPECT_EQ("new", ReplyData(a));
  // A rollback drops it, a commit publishes.
  ASSERT_EQ(0u, Request([&] { SegRBT(a, 1, 0); }));
  ASSERT_EQ(0u, Request([&] { st = Find(a, kTemp, root, "K", kTreeLockNone); }));
  EXPECT_EQ("old", ReplyData(a));
  ASSERT_EQ(0u, Request([&] {
              SegBOT(a);
              PutEntry(a, "K", "new");
              TreeStore(a, kTemp, root, kTreeModeReplace);
              SegEOT(a, 0);
            }));
  TxThread t3(area.test(), b, [&] { st = Find(b, kTemp, root, "K", kTreeLockNone); });
  ASSERT_EQ(0, t3.Wait());
  EXPECT_EQ("new", ReplyData(b));
}

TEST_F(TreeTx, WriterWaitsAndRepeatsOnlyItsUpdate) {
  // a holds the root leaf in an open transaction.
  ASSERT_EQ(0u, Request([&] {
              SegBOT(a);
              PutEntry(a, "A", "a");
              TreeStore(a, kTemp, root, kTreeModeInsert);
              SegUnLock(a, -1);
            }));
  // b, inside a client transaction of two levels, updates the same leaf:
  // it waits, and after a's commit its update runs again by itself.
  int st = -1, levelAfter = -1;
  TxThread t(area.test(), b, [&] {
    SegBOT(b);
    SegBOT(b);
    st = Update(b, kTemp, root, "B", "b");
    levelAfter = b->eng->level;
    SegEOT(b, 0);
    SegEOT(b, 0);
  });
  ASSERT_TRUE(Waits(b));
  EXPECT_FALSE(t.Done());
  area.test().Bind(a);
  ASSERT_EQ(0u, Request([&] { SegEOT(a, 0); }));
  ASSERT_EQ(0, t.Wait());
  EXPECT_EQ(kTreeOk, st);
  EXPECT_EQ(2, levelAfter);   // the client's levels were kept
  area.test().Bind(a);
  TreeShape sh = CheckTree(a, root, kTemp);
  ASSERT_TRUE(sh.ok);
  ASSERT_EQ(2u, sh.entries.size());
  EXPECT_EQ("A", sh.entries[0].first);
  EXPECT_EQ("B", sh.entries[1].first);
}

TEST_F(TreeTx, CommandRestartedByTheDispatcherAfterAConflict) {
  ASSERT_EQ(0u, Request([&] {
              SegBOT(a);
              PutEntry(a, "A", "a");
              TreeStore(a, kTemp, root, kTreeModeInsert);
              SegUnLock(a, -1);
            }));
  std::atomic<int> passes{0};
  int st = -1;
  TxThread t(area.test(), b, [&] {
    // The dispatcher's restart point: the same request again after 16.
    for (;;) {
      ++passes;
      b->command = 0x8E;
      b->value2 = int32_t(root);
      PutEntry(b, "B", "b");
      try {
        TreeCommand(b, kTreeLockNone);
      } catch (const cSrvAbort& e) {
        if (e.value == kSrvUnwindRestart) continue;
        throw;
      }
      break;
    }
    st = b->status;
  });
  ASSERT_TRUE(Waits(b));
  area.test().Bind(a);
  ASSERT_EQ(0u, Request([&] { SegEOT(a, 0); }));
  ASSERT_EQ(0, t.Wait());
  EXPECT_EQ(kTreeOk, st);
  EXPECT_EQ(2, passes.load());
  EXPECT_EQ(0, b->eng->level);
  area.test().Bind(a);
  EXPECT_EQ(2u, CheckTree(a, root, kTemp).entries.size());
}

TEST_F(TreeTx, LockingReaderWaitsForTheWriter) {
  ASSERT_EQ(0u, Request([&] { Update(a, kFile, 0, "K", "old"); }));
  for (int noWait = 0; noWait < 2; ++noWait) {
    SCOPED_TRACE(noWait);
    area.test().Bind(a);
    ASSERT_EQ(0u, Request([&] {
                SegBOT(a);
                PutEntry(a, "K", noWait ? "second" : "new");
                TreeStore(a, kFile, 0, kTreeModeReplace);
                SegUnLock(a, -1);
              }));
    // Without a lock b reads the committed entry at once.
    int st = -1;
    TxThread t0(area.test(), b, [&] { st = Find(b, kFile, 0, "K", kTreeLockNone); });
    ASSERT_EQ(0, t0.Wait());
    EXPECT_EQ(kTreeOk, st);
    // With a lock it waits for a's transaction.
    std::string data;
    TxThread t(area.test(), b, [&] {
      st = Find(b, kFile, 0, "K", 1, noWait ? kTreeReadNoWait : 0);
      data = ReplyData(b);
      SegUnLock(b, -1);
    });
    ASSERT_TRUE(Waits(b));
    area.test().Bind(a);
    ASSERT_EQ(0u, Request([&] { SegEOT(a, 0); }));
    ASSERT_EQ(0, t.Wait());
    if (noWait) {
      EXPECT_EQ(kTreeWouldWait, st);
    } else {
      EXPECT_EQ(kTreeOk, st);
      EXPECT_EQ("new", data);
    }
  }
}

TEST_F(TreeTx, ConcurrentWritersOfOneTree) {
  // Four sessions insert interleaved keys into one tree, each key in its
  // own level: conflicts wait and repeat, and every entry arrives.
  SrvSession* c = area.Attach(2);
  SrvSession* d = area.Attach(3);
  SrvSession* ss[4] = {a, b, c, d};
  const int per = 400;
  std::vector<std::unique_ptr<TxThread>> threads;
  std::atomic<int> failures{0}, victims{0};
  for (int w = 0; w < 4; ++w) {
    SrvSession* s = ss[w];
    threads.emplace_back(new TxThread(area.test(), s, [s, w, this, &failures, &victims] {
      for (int i = 0; i < per; ++i) {
        char k[16];
        std::snprintf(k, sizeof k, "%06d", i * 4 + w);
        // A deadlock victim's request ends (32); its client sends it again.
        for (;;) {
          try {
            if (Update(s, kTemp, root, k, std::string(100, char('a' + w))) != kTreeOk) ++failures;
          } catch (const cSrvAbort& e) {
            if (e.value != kSrvUnwindLockWait) throw;
            ++victims;
            continue;
          }
          break;
        }
      }
    }));
  }
  for (auto& t : threads) ASSERT_EQ(0, t->Wait(120000));
  EXPECT_EQ(0, failures.load());
  area.test().Bind(a);
  TreeShape sh = CheckTree(a, root, kTemp);
  ASSERT_TRUE(sh.ok);
  ASSERT_EQ(size_t(4 * per), sh.entries.size());
  for (int i = 0; i < 4 * per; ++i) {
    char k[16];
    std::snprintf(k, sizeof k, "%06d", i);
    ASSERT_EQ(k, sh.entries[size_t(i)].first);
    ASSERT_EQ(std::string(100, char('a' + i % 4)), sh.entries[size_t(i)].second);
  }
}

}  // namespace

namespace {

TEST_F(TreeTx, StaleReadPositionIsNoPosition) {
  area.test().Bind(a);
  // Two leaves; the read leaves its position in the right one.
  for (int i = 0; i < 12; ++i) {
    char k[8];
    std::snprintf(k, sizeof k, "%02d", i);
    ASSERT_EQ(0u, Request([&] { ASSERT_EQ(kTreeOk, Update(a, kTemp, root, k, std::string(300, 'x'))); }));
  }
  ASSERT_EQ(2, CheckTree(a, root, kTemp).height);
  int st = -1;
  ASSERT_EQ(0u, Request([&] { st = Find(a, kTemp, root, "11", kTreeLockNone); }));
  SegUnLock(a, -1);
  ASSERT_EQ(kTreeOk, st);
  const uint32_t leaf = a->treePos.leaf;
  ASSERT_NE(root, leaf);
  // Deletes merge the leaves back into the root; the leaf is freed, and a
  // new tree of another temporary number takes the segment again.
  for (int i = 0; i < 11; ++i) {
    char k[8];
    std::snprintf(k, sizeof k, "%02d", i);
    PutKey(a, k);
    ASSERT_EQ(0u, Request([&] { ASSERT_EQ(kTreeOk, TreeDeleteTx(a, kTemp, root, kTreeLockNone)); }));
    SegUnLock(a, -1);
  }
  ASSERT_EQ(1, CheckTree(a, root, kTemp).height);
  uint32_t other = 0;
  for (int i = 0; i < 200 && other != leaf; ++i) other = NewRoot(a, kTemp + 1);
  ASSERT_EQ(leaf, other);
  ASSERT_EQ(0u, Request([&] { ASSERT_EQ(kTreeOk, Update(a, kTemp + 1, other, "05", "y")); }));
  // Stepping on from the old position finds the key again in the right tree.
  PutKey(a, "11");
  ASSERT_EQ(0u, Request([&] { st = TreeFindNext(a, kTemp, root, kTreeLockNone, -1); }));
  SegUnLock(a, -1);
  EXPECT_EQ(kTreeEnd, st);
  PutKey(a, "10");
  ASSERT_EQ(0u, Request([&] { st = TreeFindNext(a, kTemp, root, kTreeLockNone, 1); }));
  SegUnLock(a, -1);
  EXPECT_EQ(kTreeOk, st);
  EXPECT_EQ("11", ReplyKey(a));
}

}  // namespace

namespace {

// The frames a read remembers for its root and leaf are only hints: a
// step after another session's commit replaced the leaf (its old frame
// still holds the old image), inside the reader's own level that copied
// the leaf, after that level rolled back, and once the leaf's frame holds
// another segment, finds what the tree holds then.
TEST_F(TreeTx, StepAfterItsLeafFrameWasReplacedOrReused) {
  auto key = [](int n) {
    char k[8];
    std::snprintf(k, sizeof k, "%02d", n);
    return std::string(k);
  };
  for (int n = 0; n <= 22; n += 2)
    ASSERT_EQ(0u, Request([&] { ASSERT_EQ(kTreeOk, Update(a, kTemp, root, key(n), std::string(300, 'x'))); }));
  ASSERT_EQ(2, CheckTree(a, root, kTemp).height);
  SrvInstance* inst = area.inst();
  const SegCache& c = area.test().eng()->cache;
  auto frameOf = [&](uint32_t seg) {   // the shared image's frame
    int32_t shared = -1;
    SegLookup(inst, seg, -1, &shared, nullptr);
    return shared;
  };
  int st = -1;
  // A step from the entry delivered last, where its place is remembered.
  auto step = [&](const std::string& from, int dir = 1) {
    PutKey(a, from);
    EXPECT_EQ(0u, Request([&] { st = TreeFindNext(a, kTemp, root, kTreeLockNone, dir); }));
    SegUnLock(a, -1);
    return st == kTreeOk ? ReplyKey(a) : std::string("end");
  };
  ASSERT_EQ(0u, Request([&] { st = Find(a, kTemp, root, "02", kTreeLockNone); }));
  SegUnLock(a, -1);
  ASSERT_EQ(kTreeOk, st);
  const uint32_t leaf = a->treePos.leaf;
  const int32_t old = a->treePos.leafFrame;
  ASSERT_NE(root, leaf);
  ASSERT_EQ(old, frameOf(leaf));

  // b's commit publishes its copy of the leaf in another frame.
  area.test().Bind(b);
  ASSERT_EQ(0u, Request([&] { ASSERT_EQ(kTreeOk, Update(b, kTemp, root, "03", "b")); }));
  ASSERT_NE(old, frameOf(leaf));
  area.test().Bind(a);
  EXPECT_EQ("03", step("02"));
  EXPECT_EQ("04", step("03"));
  EXPECT_EQ(frameOf(leaf), a->treePos.leafFrame);

  // a's own level copies the leaf: its steps see its copy, and after the
  // rollback the shared image again.
  ASSERT_EQ(0u, Request([&] {
              SegBOT(a);
              ASSERT_EQ(kTreeOk, Update(a, kTemp, root, "05", "a"));
            }));
  EXPECT_EQ("05", step("04"));
  EXPECT_EQ("06", step("05"));
  const int32_t copy = a->treePos.leafFrame;
  EXPECT_NE(copy, frameOf(leaf));
  ASSERT_EQ(0u, Request([&] { SegRBT(a, 0, 0); }));
  EXPECT_EQ("04", step("06", -1));

  // The copy's frame, free after the rollback, is taken for other images.
  for (int i = 0; i < 200 && (c.entries[copy].seg == 0 || c.entries[copy].seg == leaf); ++i)
    NewRoot(a, kTemp + 1);
  ASSERT_NE(0u, c.entries[copy].seg);
  ASSERT_NE(leaf, c.entries[copy].seg);
  PutKey(a, "04");
  ASSERT_EQ(0u, Request([&] { st = TreeFindNext(a, kTemp, root, kTreeLockNone, -1); }));
  SegUnLock(a, -1);
  EXPECT_EQ(kTreeOk, st);
  EXPECT_EQ("03", ReplyKey(a));
  a->treePos.leafFrame = copy;
  EXPECT_EQ("04", step("03"));
}

TEST_F(TreeTx, LockingStepWaitsAndStepsFromTheSameKeyAgain) {
  area.test().Bind(a);
  for (const char* k : {"K1", "K2", "K3"})
    ASSERT_EQ(0u, Request([&] { ASSERT_EQ(kTreeOk, Update(a, kFile, 0, k, "old")); }));
  ASSERT_EQ(0u, Request([&] {
              SegBOT(a);
              PutEntry(a, "K2", "new");
              TreeStore(a, kFile, 0, kTreeModeReplace);
              SegUnLock(a, -1);
            }));
  int st = -1;
  std::string key, data;
  TxThread t(area.test(), b, [&] {
    PutKey(b, "K1");
    b->file = kFile;
    b->value2 = 0;
    b->value = 1;
    TreeReadNext(b, 1, 0);
    st = b->status;
    key = ReplyKey(b);
    data = ReplyData(b);
  });
  ASSERT_TRUE(Waits(b));
  area.test().Bind(a);
  ASSERT_EQ(0u, Request([&] { SegEOT(a, 0); }));
  ASSERT_EQ(0, t.Wait());
  EXPECT_EQ(kTreeOk, st);
  EXPECT_EQ("K2", key);
  EXPECT_EQ("new", data);
}

}  // namespace

namespace {

// Readers step through a tree and read points in it, each step's fixes and
// their release in one pass of the cache's gate: the read's own span, or
// one the caller holds around the step and the release. Writers change the
// tree in levels that commit or roll back, in conflict with each other; the
// cache holds a part of the tree, so frames are taken for other images all
// the time, and checkpoints run. A checker takes the cache mutex over and
// over and compares every entry's fix count with the fixes in all the
// sessions' lists. A reader sees keys in order, whole entries, and no data
// of a level that rolled back; nothing waits for a span that never ends.
// Every fix count of the cache against the fix lists of the sessions ss
// (under the cache mutex); a count that differs fails watch.
void CheckFixCounts(TestArea& t, const std::vector<SrvSession*>& ss, TestWatch& watch) {
  cEngCacheGuard g(t.eng());
  const SegCache& c = t.eng()->cache;
  std::vector<uint32_t> counted(c.entryCap, 0);
  for (SrvSession* s : ss)
    for (int i = 0; i < s->eng->fixedCount; ++i) ++counted[size_t(s->eng->fixed[i])];
  for (uint32_t e = 0; e < c.entryCap; ++e)
    if (counted[e] != c.entries[e].slocks)
      watch.Fail("entry " + std::to_string(e) + " counts " + std::to_string(c.entries[e].slocks) +
                 " fixes, the lists hold " + std::to_string(counted[e]));
}

TEST(TreeSpanConcurrency, ReadStepsReleaseInTheirSpanBesideCommitsRollbacksAndEvictions) {
  Area area(64, 512);   // 256 frames for a tree of several hundred nodes
  TestArea& t = area.test();
  constexpr int kReaders = 12, kWriters = 6, kKeys = 16000, kContended = 300;
  const int kSteps = 3000, kChanges = 120;
  std::vector<SrvSession*> ss{area.s()};
  for (int i = 1; i <= kReaders + kWriters; ++i) ss.push_back(area.Attach(uint16_t(i)));
  auto key = [](uint32_t n) {
    char k[16];
    std::snprintf(k, sizeof k, "k%05u", n);
    return std::string(k);
  };
  auto data = [](char c, uint32_t n) { return std::string(60 + n % 80, c); };
  uint32_t root = 0;
  ASSERT_EQ(0u, Request([&] {
              root = CommitEmptyRoot(ss[0], kTemp);
              SegBOT(ss[0]);
              for (uint32_t n = 0; n < kKeys; n += 2) {
                PutEntry(ss[0], key(n), data('a', n));
                if (TreeStore(ss[0], kTemp, root, kTreeModeInsert) != kTreeOk) ADD_FAILURE();
                SegUnLock(ss[0], -1);
              }
              SegEOT(ss[0], 0);
            }));

  SegCacheStats before{};
  SegCacheGetStats(t.a, &before);
  TestWatch watch;
  std::atomic<int> countChecks{0}, steps{0};
  auto fail = [&](const std::string& what) { watch.Fail(what); };
  auto checkCounts = [&] {
    CheckFixCounts(t, ss, watch);
    ++countChecks;
  };
  // A delivered entry: one of this test's keys with data of a committed change.
  auto checkEntry = [&](SrvSession* s) {
    const std::string k = ReplyKey(s), d = ReplyData(s);
    const uint32_t n = k.size() == 6 ? uint32_t(std::strtoul(k.c_str() + 1, nullptr, 10)) : 0;
    if (k.size() != 6 || d.empty() || d.find_first_not_of(d[0]) != std::string::npos ||
        d[0] == 'X' || d != data(d[0], n))
      fail("entry " + k + " holds \"" + d.substr(0, 8) + "\"");
  };

  std::vector<std::unique_ptr<TxThread>> threads;
  for (int r = 0; r < kReaders; ++r) {
    SrvSession* s = ss[size_t(1 + r)];
    threads.emplace_back(new TxThread(t, s, [&, s, r] {
      SrvInstance* a = s->eng->area;
      std::mt19937 rng(uint32_t(r) + 1);
      const int mode = r % 3;   // 0: caller's spans, 1: the reads' own, 2: point reads
      for (int i = 0; i < kSteps && watch.failures() == 0;) {
        if (mode == 2) {
          PutKey(s, key(uint32_t(rng() % kKeys)));
          std::optional<cSegGateSpan> span;
          if (i % 2) span.emplace(a);
          int st;
          if (span) {
            st = TreeFind(s, kTemp, root, kTreeLockNone);
          } else {
            s->file = kTemp;
            s->value2 = int32_t(root);
            TreeRead(s, kTreeLockNone, 0);
            st = s->status;
          }
          if (st == kTreeOk) checkEntry(s);
          SegUnLock(s, -1);
          ++i;
          continue;
        }
        // One scan from the first key on.
        std::string last;
        PutKey(s, "k");
        for (bool first = true; i < kSteps && watch.failures() == 0; first = false, ++i) {
          std::optional<cSegGateSpan> span;
          if (mode == 0) span.emplace(a);
          int st;
          if (mode == 0) {
            st = first ? TreeFind(s, kTemp, root, kTreeLockNone)
                       : TreeFindNext(s, kTemp, root, kTreeLockNone, 1);
          } else {
            s->file = kTemp;
            s->value2 = int32_t(root);
            s->value = 1;
            if (first) TreeRead(s, kTreeLockNone, 0);
            else TreeReadNext(s, kTreeLockNone, 0);
            st = s->status;
          }
          SegUnLock(s, -1);
          span.reset();
          if (st != kTreeOk && st != kTreeNotFound) break;   // the end
          checkEntry(s);
          const std::string k = ReplyKey(s);
          if (!last.empty() && k <= last) fail("a scan went from " + last + " to " + k);
          last = k;
          ++steps;
        }
        if (i % 64 == 0) checkCounts();
      }
    }));
  }
  for (int w = 0; w < kWriters; ++w) {
    SrvSession* s = ss[size_t(1 + kReaders + w)];
    threads.emplace_back(new TxThread(t, s, [&, s, w] {
      std::mt19937 rng(uint32_t(w) + 100);
      for (int i = 0; i < kChanges && watch.failures() == 0;) {
        const bool rollback = rng() % 3 == 0;
        auto change = [&](uint32_t n, char c, bool remove) {
          PutEntry(s, key(n), data(c, n));
          const int st = remove ? TreeRemove(s, kTemp, root) : TreeStore(s, kTemp, root, kTreeModeEither);
          if (st != kTreeOk && st != kTreeNotFound) fail("a change answered " + std::to_string(st));
          SegUnLock(s, -1);
        };
        const int rc = TxWriterLevel(s, rollback, [&] {
          std::vector<uint32_t> keys;
          for (int k = 1 + int(rng() % 4); k > 0; --k) {
            keys.push_back(uint32_t(rng() % 2 ? rng() % kContended : rng() % kKeys));
            change(keys.back(), rollback ? 'X' : char('b' + w), rng() % 4 == 0);
          }
          if (!rollback && rng() % 2) {
            // An inner level writes over the nodes the outer one changed
            // and rolls back: none of it may stay.
            SegBOT(s);
            for (uint32_t n : keys) change(n, 'X', false);
            change(uint32_t(rng() % kKeys), 'X', false);
            SegRBT(s, 0, 0);
          }
        }, fail);
        if (rc == 0) ++i;
      }
    }));
  }
  watch.Start(t.a, checkCounts);
  for (auto& th : threads) EXPECT_EQ(0, th->Wait(240000));
  watch.Stop();
  checkCounts();
  EXPECT_EQ(0, watch.failures()) << watch.first();
  EXPECT_GT(countChecks.load(), 10);
  EXPECT_GT(steps.load(), kSteps);
  SegCacheStats after{};
  SegCacheGetStats(t.a, &after);
  EXPECT_GT(after.misses, before.misses + 100);   // frames were taken for other images

  // The tree is whole and holds no data of a level that rolled back.
  t.Bind(ss[0]);
  TreeShape sh = CheckTree(ss[0], root, kTemp);
  ASSERT_TRUE(sh.ok);
  for (const auto& [k, d] : sh.entries) EXPECT_NE('X', d[0]) << k;
}

}  // namespace

namespace {

// Changes whose span covers the descent, the edit and the writes, while
// the area grows under them: sixteen writers append to a tree of their own
// keys (every few appends take a new segment, and the free map grows the
// area) and change keys they all share (conflicts, restarts, victims), a
// quarter of their levels rolled back; beside them the file-growth command
// holds the growth mutex while it takes the cache mutex, and checkpoints
// and the fix-count check run. A change that kept its span into the growth
// would wait for the growth mutex while that holder waits for the span.
TEST(TreeSpanConcurrency, ChangesTakingNewSegmentsBesideGrowthCommitsAndRollbacks) {
  Area area(64, 4096);
  TestArea& t = area.test();
  constexpr int kWriters = 16, kLevels = 60, kShared = 40;
  std::vector<SrvSession*> ss{area.s()};
  for (int i = 1; i <= kWriters; ++i) ss.push_back(area.Attach(uint16_t(i)));
  uint32_t root = 0;
  ASSERT_EQ(0u, Request([&] { root = CommitEmptyRoot(ss[0], kTemp); }));
  auto own = [](int w, int n) {
    char k[16];
    std::snprintf(k, sizeof k, "w%02d-%05d", w, n);
    return std::string(k);
  };
  auto shared = [](uint32_t n) {
    char k[16];
    std::snprintf(k, sizeof k, "s%03u", n);
    return std::string(k);
  };
  TestWatch watch;
  auto fail = [&](const std::string& what) { watch.Fail(what); };
  auto checkCounts = [&] { CheckFixCounts(t, ss, watch); };
  std::vector<int> committed(kWriters, 0);   // own keys 0 .. committed[w] - 1 are in
  std::atomic<int> rollbacks{0}, restarts{0};
  std::vector<std::unique_ptr<TxThread>> threads;
  for (int w = 0; w < kWriters; ++w) {
    SrvSession* s = ss[size_t(1 + w)];
    threads.emplace_back(new TxThread(t, s, [&, s, w] {
      std::mt19937 rng(uint32_t(w) + 7);
      const std::string mine(400, char('a' + w));
      for (int level = 0; level < kLevels && watch.failures() == 0;) {
        const bool rollback = rng() % 4 == 0;
        const int appends = 4 + int(rng() % 12);
        // Each update in a level of its own inside the writer's level: a
        // conflict repeats only that update.
        const int rc = TxWriterLevel(s, rollback, [&] {
          for (int i = 0; i < appends; ++i) {
            PutEntry(s, own(w, committed[size_t(w)] + i), rollback ? std::string(400, 'X') : mine);
            if (TreeUpdateTx(s, kTemp, root, kTreeLockNone, kTreeModeEither) != kTreeOk)
              fail("an append failed");
            SegUnLock(s, -1);
            if (i % 4 == 0) {
              PutEntry(s, shared(rng() % kShared), rollback ? std::string(80, 'X') : mine);
              if (TreeUpdateTx(s, kTemp, root, kTreeLockNone, kTreeModeEither) != kTreeOk)
                fail("a change failed");
              SegUnLock(s, -1);
            }
          }
        }, fail);
        if (rc != 0) {
          ++restarts;
        } else {
          if (rollback) ++rollbacks;
          else committed[size_t(w)] += appends;
          ++level;
        }
      }
    }));
  }
  // The file-growth command: the growth mutex, and the cache mutex inside it.
  std::atomic<bool> writing{true};
  std::atomic<int> grown{0};
  std::thread grower([&] {
    // A few segments at a time, so that the writers' allocations grow the
    // area too.
    while (writing.load() && watch.failures() == 0) {
      if (area.FreeSegments() > 40) {
        std::this_thread::yield();   // a busy machine needs its CPUs for the writers
        continue;
      }
      if (AreaCmdGrowFile(t.a, 1, 2 * (area.Segments() + 12)) != kAreaCmdDone)
        fail("the growth command failed");
      ++grown;
    }
  });
  watch.Start(t.a, checkCounts);
  for (auto& th : threads) EXPECT_EQ(0, th->Wait(240000));
  writing.store(false);
  grower.join();
  watch.Stop();
  checkCounts();
  EXPECT_EQ(0, watch.failures()) << watch.first();
  EXPECT_GT(grown.load(), 0);
  EXPECT_GT(rollbacks.load(), 0);

  // Every committed append is there, and nothing of a rolled-back level.
  t.Bind(ss[0]);
  TreeShape sh = CheckTree(ss[0], root, kTemp);
  ASSERT_TRUE(sh.ok);
  std::map<std::string, std::string> got(sh.entries.begin(), sh.entries.end());
  size_t ownKeys = 0;
  for (int w = 0; w < kWriters; ++w)
    for (int n = 0; n < committed[size_t(w)]; ++n, ++ownKeys) {
      auto it = got.find(own(w, n));
      ASSERT_NE(got.end(), it) << own(w, n);
      EXPECT_EQ(std::string(400, char('a' + w)), it->second) << own(w, n);
    }
  for (const auto& [k, d] : sh.entries) {
    EXPECT_NE('X', d[0]) << k;
    if (k[0] == 'w') {
      EXPECT_LT(std::stoi(k.substr(4)), committed[size_t(std::stoi(k.substr(1, 2)))]) << k;
    }
  }
  EXPECT_GE(sh.entries.size(), ownKeys);
  std::printf("restarts %d, rollbacks %d, growth commands %d, %u nodes\n", restarts.load(),
              rollbacks.load(), grown.load(), sh.nodes);
}

}  // namespace

namespace {

// Scans that keep their place between steps (the leaf and its frame as
// hints) while writers split, merge and free the leaves under them, in
// levels that commit or roll back and conflict with each other, a second
// tree and checkpoints take the frames for other images, and the fix
// counts are checked. Every scan sees the keys nobody changes, each once
// and in order, and only committed data; a step that took a frame no
// longer its leaf's would skip or repeat entries, see rolled-back data or
// meet a segment of another tree.
TEST(TreeSpanConcurrency, ScansKeepTheirPlaceWhileLeavesSplitMergeAndFramesAreReused) {
  Area area(64, 512);   // 256 frames for two trees of several hundred nodes
  TestArea& t = area.test();
  constexpr int kScanners = 10, kWriters = 8, kKeys = 2400, kScans = 6, kChanges = 80;
  std::vector<SrvSession*> ss{area.s()};
  for (int i = 1; i <= kScanners + kWriters; ++i) ss.push_back(area.Attach(uint16_t(i)));
  auto key = [](uint32_t n) {
    char k[16];
    std::snprintf(k, sizeof k, "k%05u", n);
    return std::string(k);
  };
  // Every fourth key stays; the writers change the others. Leaves of a
  // few entries each split and merge often.
  auto stable = [](uint32_t n) { return n % 4 == 0; };
  auto data = [](char c, uint32_t n) { return std::string(150 + n % 120, c); };
  uint32_t root = 0, churn = 0;
  ASSERT_EQ(0u, Request([&] {
              root = CommitEmptyRoot(ss[0], kTemp);
              churn = CommitEmptyRoot(ss[0], kTemp + 1);
              SegBOT(ss[0]);
              for (uint32_t n = 0; n < kKeys; ++n) {
                PutEntry(ss[0], key(n), data('a', n));
                if (TreeStore(ss[0], kTemp, root, kTreeModeInsert) != kTreeOk) ADD_FAILURE();
                SegUnLock(ss[0], -1);
              }
              SegEOT(ss[0], 0);
            }));

  TestWatch watch;
  auto fail = [&](const std::string& what) { watch.Fail(what); };
  auto checkCounts = [&] { CheckFixCounts(t, ss, watch); };
  std::atomic<int> scans{0}, rollbacks{0};
  std::vector<std::unique_ptr<TxThread>> threads;
  for (int r = 0; r < kScanners; ++r) {
    SrvSession* s = ss[size_t(1 + r)];
    threads.emplace_back(new TxThread(t, s, [&, s, r] {
      SrvInstance* a = s->eng->area;
      std::mt19937 rng(uint32_t(r) + 1);
      for (int n = 0; n < kScans && watch.failures() == 0; ++n) {
        uint32_t nextStable = 0;   // the stable key the scan must meet next
        std::string last;
        PutKey(s, "k");
        for (bool first = true; watch.failures() == 0; first = false) {
          std::optional<cSegGateSpan> span;
          if (r % 2) span.emplace(a);   // the caller's span, or the step's own
          int st;
          if (first) {
            st = TreeFind(s, kTemp, root, kTreeLockNone);
          } else {
            s->file = kTemp;
            s->value2 = int32_t(root);
            s->value = 1;
            TreeReadNext(s, kTreeLockNone, 0);
            st = s->status;
          }
          SegUnLock(s, -1);
          span.reset();
          if (st != kTreeOk && st != kTreeNotFound) break;   // the end
          const std::string k = ReplyKey(s), d = ReplyData(s);
          const uint32_t v = k.size() == 6 ? uint32_t(std::strtoul(k.c_str() + 1, nullptr, 10)) : 0;
          if (k.size() != 6 || d.empty() || d[0] == 'X' || d != data(d[0], v))
            fail("entry " + k + " holds \"" + d.substr(0, 8) + "\"");
          if (!last.empty() && k <= last) fail("a scan went from " + last + " to " + k);
          if (v > nextStable) fail("a scan passed " + key(nextStable) + " to " + k);
          if (v == nextStable) nextStable += 4;
          last = k;
          if (rng() % 8 == 0) std::this_thread::yield();   // the place may go stale meanwhile
        }
        if (watch.failures() == 0 && nextStable != kKeys)
          fail("a scan ended before " + key(nextStable));
        ++scans;
      }
    }));
  }
  for (int w = 0; w < kWriters; ++w) {
    SrvSession* s = ss[size_t(1 + kScanners + w)];
    threads.emplace_back(new TxThread(t, s, [&, s, w] {
      std::mt19937 rng(uint32_t(w) + 100);
      for (int i = 0; i < kChanges && watch.failures() == 0;) {
        const bool rollback = rng() % 3 == 0;
        // A run of neighbouring keys goes or comes back: leaves empty and
        // are freed, or fill and split. Every other writer also fills the
        // second tree, whose nodes take frames from the first one's.
        const uint32_t from = uint32_t(rng() % kKeys), len = 4 + rng() % 24;
        const bool remove = rng() % 2;
        const int rc = TxWriterLevel(s, rollback, [&] {
          for (uint32_t n = from; n < from + len && n < kKeys; ++n) {
            if (stable(n)) continue;
            PutEntry(s, key(n), data(rollback ? 'X' : char('b' + w), n));
            const int st = remove ? TreeRemove(s, kTemp, root)
                                  : TreeStore(s, kTemp, root, kTreeModeEither);
            if (st != kTreeOk && st != kTreeNotFound) fail("a change answered " + std::to_string(st));
            SegUnLock(s, -1);
          }
          if (w % 2 == 0)
            for (int j = 0; j < 8; ++j) {
              PutEntry(s, key(uint32_t(rng() % 60000)), data('c', uint32_t(j)));
              if (TreeStore(s, kTemp + 1, churn, kTreeModeEither) != kTreeOk) fail("churn failed");
              SegUnLock(s, -1);
            }
        }, fail);
        if (rc == 0) {
          if (rollback) ++rollbacks;
          ++i;
        }
      }
    }));
  }
  watch.Start(t.a, checkCounts);
  for (auto& th : threads) EXPECT_EQ(0, th->Wait(240000));
  watch.Stop();
  checkCounts();
  EXPECT_EQ(0, watch.failures()) << watch.first();
  EXPECT_EQ(kScanners * kScans, scans.load());
  EXPECT_GT(rollbacks.load(), 0);

  t.Bind(ss[0]);
  TreeShape sh = CheckTree(ss[0], root, kTemp);
  ASSERT_TRUE(sh.ok);
  for (const auto& [k, d] : sh.entries) EXPECT_NE('X', d[0]) << k;
}

}  // namespace
