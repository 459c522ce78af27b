// Tree operations on a real open area: statuses, reads and steps, splits
// that grow the tree to several levels and deletes that shrink it back to
// an empty root leaf at the same segment, with every other node freed.
#include "engine/btree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/tests/treecheck.h"
#include "engine/tests/treetest.h"

namespace {

using namespace treetest;

constexpr uint16_t kTemp = 65401;

// A new empty root leaf of tree number tree; returns its segment.
uint32_t NewRoot(SrvSession* s, uint16_t tree = kTemp) {
  uint32_t seg = 0;
  EXPECT_EQ(0u, Request([&] {
              int32_t f = -1;
              seg = SegNew(s, &f);
              uint8_t img[kSegSize];
              TreeNodeInit(img, kSegSize, kTreeTypeRootLeaf, tree);
              SegWriteCache(s, f, img);
              SegUnLock(s, -1);
            }));
  return seg;
}

// One tree of one session, by explicit root.
struct Tree {
  SrvSession* s;
  uint32_t root;
  uint16_t tree = kTemp;

  int Store(const std::string& k, const std::string& d, int mode = kTreeModeInsert) {
    PutEntry(s, k, d);
    int st = -1;
    EXPECT_EQ(0u, Request([&] { st = TreeStore(s, tree, root, mode); }));
    SegUnLock(s, -1);
    return st;
  }
  int Remove(const std::string& k) {
    PutKey(s, k);
    int st = -1;
    EXPECT_EQ(0u, Request([&] { st = TreeRemove(s, tree, root); }));
    SegUnLock(s, -1);
    return st;
  }
  int Find(const std::string& k) {
    PutKey(s, k);
    int st = -1;
    EXPECT_EQ(0u, Request([&] { st = TreeFind(s, tree, root, kTreeLockNone); }));
    SegUnLock(s, -1);
    return st;
  }
  int Step(const std::string& k, int step) {
    PutKey(s, k);
    int st = -1;
    EXPECT_EQ(0u, Request([&] { st = TreeFindNext(s, tree, root, kTreeLockNone, step); }));
    SegUnLock(s, -1);
    return st;
  }
  TreeShape Shape() { return CheckTree(s, root, tree); }
};

std::string Key(int i, int width = 8) {
  char b[32];
  std::snprintf(b, sizeof b, "%0*d", width, i);
  return b;
}

TEST(TreeStatusClass, ClassesOfTheStatuses) {
  struct Case { uint32_t st; int cls; };
  const Case kCases[] = {
      {0, 0},          {kTreeNotFound, 3}, {kTreeExists, 6},   {kTreeEmpty, 5},
      {kTreeNoGreater, 4}, {kTreeEnd, 5},  {kTreeRecLocked, 1}, {kTreeRecNotOwn, 7},
      {kTreeWouldWait, 0}, {kTreeFileLocked, 0}, {0x0100, 2}, {0x1300, 3},
      {kTreeTooLong, 6},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.st);
    EXPECT_EQ(c.cls, TreeStatusClass(c.st));
  }
}

TEST(TreeStatus, TableOfCases) {
  Area area;
  Tree t{area.s(), NewRoot(area.s())};
  SrvSession* s = area.s();
  // Empty tree.
  EXPECT_EQ(kTreeEmpty, t.Find("A"));
  EXPECT_EQ(0u, s->replyLen);
  EXPECT_EQ(kTreeEnd, t.Step("A", 1));
  EXPECT_EQ(kTreeNotFound, t.Store("A", "x", kTreeModeReplace));
  EXPECT_EQ(kTreeNotFound, t.Remove("A"));
  for (const char* k : {"B", "D", "F"}) ASSERT_EQ(kTreeOk, t.Store(k, std::string("v") + k));

  struct Case { const char* what; int (*op)(Tree&); int st; const char* key; const char* data; };
  const Case kCases[] = {
      {"exact read", [](Tree& t) { return t.Find("D"); }, kTreeOk, "D", "vD"},
      {"missing key gives the next", [](Tree& t) { return t.Find("C"); }, kTreeNotFound, "D", "vD"},
      {"below all keys", [](Tree& t) { return t.Find("A"); }, kTreeNotFound, "B", "vB"},
      {"past the end", [](Tree& t) { return t.Find("G"); }, kTreeNoGreater, nullptr, nullptr},
      {"duplicate insert", [](Tree& t) { return t.Store("D", "new"); }, kTreeExists, nullptr,
       nullptr},
      {"replace of a missing key", [](Tree& t) { return t.Store("E", "x", kTreeModeReplace); },
       kTreeNotFound, nullptr, nullptr},
      {"delete of a missing key", [](Tree& t) { return t.Remove("E"); }, kTreeNotFound, nullptr,
       nullptr},
      {"next", [](Tree& t) { return t.Step("B", 1); }, kTreeOk, "D", "vD"},
      {"previous", [](Tree& t) { return t.Step("F", -1); }, kTreeOk, "D", "vD"},
      {"previous of the first", [](Tree& t) { return t.Step("B", -1); }, kTreeEnd, nullptr,
       nullptr},
      {"next of the last", [](Tree& t) { return t.Step("F", 1); }, kTreeEnd, nullptr, nullptr},
      {"next of a gone key", [](Tree& t) { return t.Step("C", 1); }, kTreeOk, "D", "vD"},
      {"previous of a gone key", [](Tree& t) { return t.Step("E", -1); }, kTreeOk, "D", "vD"},
      {"key too long", [](Tree& t) { return t.Store(std::string(251, 'k'), "x"); }, kTreeTooLong,
       nullptr, nullptr},
      {"body too long", [](Tree& t) { return t.Store("K", std::string(2020, 'x')); }, kTreeTooLong,
       nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    s->replyLen = 0;
    EXPECT_EQ(c.st, c.op(t));
    if (c.key) {
      EXPECT_EQ(c.key, ReplyKey(s));
      EXPECT_EQ(c.data, ReplyData(s));
      EXPECT_EQ(uint32_t(kTreeEntryHead + std::strlen(c.key) + std::strlen(c.data)), s->replyLen);
    } else {
      EXPECT_EQ(0u, s->replyLen);
    }
  }
  // Nothing of the refused or failed changes reached the tree.
  TreeShape sh = t.Shape();
  ASSERT_TRUE(sh.ok);
  ASSERT_EQ(3u, sh.entries.size());
  EXPECT_EQ("vD", sh.entries[1].second);
  // Replace and either-mode store.
  EXPECT_EQ(kTreeOk, t.Store("D", "changed", kTreeModeReplace));
  EXPECT_EQ(kTreeOk, t.Store("D", "again", kTreeModeEither));
  EXPECT_EQ(kTreeOk, t.Store("E", "e", kTreeModeEither));
  EXPECT_EQ(kTreeOk, t.Find("D"));
  EXPECT_EQ("again", ReplyData(s));
  // The largest entry that may be stored fills a leaf alone.
  EXPECT_EQ(kTreeOk, t.Store(std::string(250, 'z'), std::string(kTreeMaxBody - 250, 'y')));
  sh = t.Shape();
  ASSERT_TRUE(sh.ok);
  EXPECT_EQ(5u, sh.entries.size());
}

TEST(TreeGrowth, RootStaysAndTheTreeGrowsAndShrinksBothWays) {
  Area area(64);
  SrvSession* s = area.s();
  Tree t{s, NewRoot(s)};
  std::map<std::string, std::string> model;
  // 200-byte bodies: 9 per leaf, so 6000 entries make three levels and more.
  const int n = 6000;
  int heightSeen = 1;
  for (int i = 0; i < n; ++i) {
    int k = (i * 7919) % n;   // a fixed permutation
    std::string d(190, char('a' + k % 26));
    ASSERT_EQ(kTreeOk, t.Store(Key(k), d)) << k;
    model[Key(k)] = d;
    if (i % 500 == 499) {
      TreeShape sh = t.Shape();
      ASSERT_TRUE(sh.ok) << i;
      heightSeen = std::max(heightSeen, sh.height);
    }
  }
  TreeShape full = t.Shape();
  ASSERT_TRUE(full.ok);
  EXPECT_GE(full.height, 3);
  EXPECT_EQ(model.size(), full.entries.size());
  EXPECT_TRUE(std::equal(model.begin(), model.end(), full.entries.begin(),
                         [](const auto& a, const auto& b) {
                           return a.first == b.first && a.second == b.second;
                         }));
  Image r = ReadSeg(s, t.root);
  EXPECT_EQ(kTreeTypeInnerRoot, TreeNodeType(r.data()));
  // Delete everything in another order.
  for (int i = 0; i < n; ++i) {
    int k = (i * 104729) % n;
    ASSERT_EQ(kTreeOk, t.Remove(Key(k))) << k;
    if (i % 500 == 499) {
      ASSERT_TRUE(t.Shape().ok) << i;
    }
  }
  TreeShape empty = t.Shape();
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(1, empty.height);
  EXPECT_EQ(1u, empty.nodes);
  r = ReadSeg(s, t.root);
  EXPECT_EQ(kTreeTypeRootLeaf, TreeNodeType(r.data()));
  EXPECT_EQ(0u, TreeNodeUsed(r.data()));
  EXPECT_EQ(0u, TreeNodeFirstChild(r.data()));
  // Every node but the root is free again (in the free space, or freed in
  // the session's copies until its transaction ends).
  for (uint32_t seg = 4; seg <= area.Segments(); ++seg) {
    if (seg == t.root || area.IsFree(seg)) continue;
    ASSERT_EQ(kSegTypeFree, TreeNodeType(ReadSeg(s, seg).data())) << seg;
  }
  EXPECT_EQ(kTreeEmpty, t.Find("0"));
}

// Ascending keys fill their leaves: an entry past the end of the rightmost
// leaf starts a new leaf, and a key inserted between them later still lands
// in the right place.
TEST(TreeGrowth, AscendingInsertsFillTheirLeaves) {
  Area area(64);
  SrvSession* s = area.s();
  Tree t{s, NewRoot(s)};
  std::map<std::string, std::string> model;
  for (int k = 0; k < 4000; k += 2) {
    std::string d(90, char('a' + k % 26));
    ASSERT_EQ(kTreeOk, t.Store(Key(k), d)) << k;
    model[Key(k)] = d;
  }
  TreeShape sh = t.Shape();
  ASSERT_TRUE(sh.ok);
  ASSERT_GE(sh.height, 2);
  double fill = double(sh.leafBytes) / (double(sh.leaves) * kTreeMaxUsed);
  RecordProperty("leaf_fill", std::to_string(fill));
  EXPECT_GT(fill, 0.95) << "every leaf but the last is full";
  // Keys between the loaded ones split full leaves in the usual way.
  for (int k = 1; k < 4000; k += 40) {
    ASSERT_EQ(kTreeOk, t.Store(Key(k), "between")) << k;
    model[Key(k)] = "between";
  }
  sh = t.Shape();
  ASSERT_TRUE(sh.ok);
  EXPECT_EQ(model.size(), sh.entries.size());
  EXPECT_TRUE(std::equal(model.begin(), model.end(), sh.entries.begin(),
                         [](const auto& a, const auto& b) {
                           return a.first == b.first && a.second == b.second;
                         }));
}

TEST(TreeGrowth, RootSplitKeepsTheSegmentAndItsCounterWords) {
  Area area;
  SrvSession* s = area.s();
  Tree t{s, NewRoot(s)};
  // The root's words 4 and 8 hold a file's counters: a new level and a lost
  // level leave them as they are.
  {
    Image r = ReadSeg(s, t.root);
    TreePut32(r.data() + 4, 0xFFFFFFF6u);
    TreePut32(r.data() + 8, 0xFFFFFF00u);
    ASSERT_EQ(0u, Request([&] {
                SegWriteCache(s, SegReadCache(s, t.root), r.data());
                SegUnLock(s, -1);
              }));
  }
  int i = 0;
  while (TreeNodeType(ReadSeg(s, t.root).data()) == kTreeTypeRootLeaf)
    ASSERT_EQ(kTreeOk, t.Store(Key(i++), std::string(300, 'd')));
  EXPECT_EQ(7, i);   // six 313-byte entries fit, the seventh splits
  Image r = ReadSeg(s, t.root);
  EXPECT_EQ(0xFFFFFFF6u, TreeNodeLeft(r.data()));
  EXPECT_EQ(0xFFFFFF00u, TreeNodeRight(r.data()));
  cTreeNodeIndex ix;
  ASSERT_EQ(1, TreeNodeWalk(r.data(), kTreeMaxUsed, &ix));
  TreeShape sh = t.Shape();
  ASSERT_TRUE(sh.ok);
  EXPECT_EQ(2, sh.height);
  for (int k = 0; k < i; ++k) ASSERT_EQ(kTreeOk, t.Remove(Key(k)));
  r = ReadSeg(s, t.root);
  EXPECT_EQ(kTreeTypeRootLeaf, TreeNodeType(r.data()));
  EXPECT_EQ(0xFFFFFFF6u, TreeNodeLeft(r.data()));
  EXPECT_EQ(0xFFFFFF00u, TreeNodeRight(r.data()));
}

TEST(TreeGrowth, HugeEntryBetweenOthersCutsThreeWays) {
  Area area;
  SrvSession* s = area.s();
  Tree t{s, NewRoot(s)};
  ASSERT_EQ(kTreeOk, t.Store("A", std::string(994, 'a')));
  ASSERT_EQ(kTreeOk, t.Store("C", std::string(994, 'c')));
  ASSERT_EQ(kTreeOk, t.Store("B", std::string(kTreeMaxBody - 1, 'b')));
  TreeShape sh = t.Shape();
  ASSERT_TRUE(sh.ok);
  EXPECT_EQ(2, sh.height);
  EXPECT_EQ(3u, sh.leaves);
  ASSERT_EQ(3u, sh.entries.size());
  EXPECT_EQ("B", sh.entries[1].first);
}

// Fixes node seg and checks that its frame's index is the walk of its
// image, and whether the first walk found it kept (not made anew).
void ExpectFrameIndex(Area& area, SrvSession* s, uint32_t seg, bool kept, bool leaf) {
  int32_t f = -1;
  ASSERT_EQ(0u, Request([&] { f = SegReadCache(s, seg); }));
  const uint8_t* img = SegFrame(area.inst(), f);
  cTreeNodeIndex fresh, ix;
  const int n = TreeNodeWalk(img, kTreeMaxUsed, &fresh);
  ASSERT_GT(n, 0);
  ASSERT_EQ(n, SegNodeWalk(area.inst(), f, &ix));
  EXPECT_EQ(kept, ix.off != ix.buf) << "the first walk found the index kept";
  EXPECT_EQ(leaf, ix.leaf);
  EXPECT_EQ(fresh.used, ix.used);
  EXPECT_TRUE(std::equal(fresh.off, fresh.off + n, ix.off));
  SegUnLock(s, -1);
}

// A change of one leaf leaves the leaf's frame with the index of its new
// image, so its next visit needs no walk. Each case loads a root leaf, or
// two levels whose rightmost leaf has room, with 100-byte entries k000,
// k002, ... and makes one change; straight after it the leaf's first walk
// must find the index kept (and equal to a walk of the image), and every
// key must read back as stored. A change that splits the leaf leaves no
// index behind.
TEST(TreeIndexKept, OneLeafChangesLeaveTheIndexOfTheNewImage) {
  struct Case {
    const char* what;
    int preload;          // entries before the change
    std::string key;
    size_t data;
    int mode;
    bool kept;
  };
  const Case kCases[] = {
      {"into an empty root leaf", 0, "k500", 10, kTreeModeInsert, true},
      {"before the first entry", 6, "a", 10, kTreeModeInsert, true},
      {"between two entries", 6, "k003", 40, kTreeModeInsert, true},
      {"past the last entry", 6, "k999", 40, kTreeModeInsert, true},
      {"a 250-byte key past the last", 6, std::string(kTreeMaxKey, 'k'), 300, kTreeModeInsert,
       true},
      {"a 250-byte key first", 6, std::string(kTreeMaxKey, 'a'), 10, kTreeModeInsert, true},
      {"replace with a longer body", 6, "k002", 400, kTreeModeReplace, true},
      {"replace with a shorter body", 6, "k004", 3, kTreeModeReplace, true},
      {"replace the last with the same length", 6, "k010", 91, kTreeModeReplace, true},
      // 21 entries split the root leaf 10 + 11, and the right leaf then
      // fills up to 20 entries, 2000 bytes, before an append splits it.
      {"past the last of two levels", 25, "k999", 50, kTreeModeInsert, true},
      {"between in the rightmost of two levels", 25, "k047", 50, kTreeModeInsert, true},
      // An entry of 25 bytes fills 2000 bytes to the last byte.
      {"filling a root leaf to its last byte", 20, "k999", 16, kTreeModeInsert, true},
      {"filling a leaf to its last byte", 30, "k999", 16, kTreeModeInsert, true},
      {"one byte past a full leaf", 30, "k999", 17, kTreeModeInsert, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Area area;
    SrvSession* s = area.s();
    Tree t{s, NewRoot(s)};
    std::map<std::string, std::string> model;
    for (int i = 0; i < c.preload; ++i) {
      const std::string k = "k" + Key(2 * i, 3);
      model[k] = std::string(91, char('a' + i % 26));
      ASSERT_EQ(kTreeOk, t.Store(k, model[k]));
    }
    // The leaf the change goes to: the root leaf, or the rightmost leaf.
    uint32_t leaf = t.root;
    if (c.preload > 0) {
      ASSERT_EQ(kTreeOk, t.Find("k" + Key(2 * (c.preload - 1), 3)));
      leaf = s->treePos.leaf;
    }
    const std::string d(c.data, 'x');
    ASSERT_EQ(kTreeOk, t.Store(c.key, d, c.mode));
    model[c.key] = d;
    ASSERT_NO_FATAL_FAILURE(ExpectFrameIndex(area, s, leaf, c.kept, true));
    for (const auto& [k, v] : model) {
      ASSERT_EQ(kTreeOk, t.Find(k)) << k;
      EXPECT_EQ(v, ReplyData(s)) << k;
    }
    TreeShape sh = t.Shape();
    ASSERT_TRUE(sh.ok);
    EXPECT_EQ(model.size(), sh.entries.size());
  }
}

// A split or a redistribution hands the parent a separator; the parent's
// frame then keeps the index of its new image as well. Each case loads
// ascending 100-byte entries until the rightmost leaf is full (and the tree
// has the levels asked for), then either appends (the rightmost leaf
// splits) or inserts into the leaf before it (shared with its neighbour or
// split).
TEST(TreeIndexKept, ASplitLeavesTheParentWithTheIndexOfItsNewImage) {
  struct Case {
    const char* what;
    int height;
    bool append;
  };
  const Case kCases[] = {
      {"an append past a full rightmost leaf, two levels", 2, true},
      {"an insert into the leaf before it, two levels", 2, false},
      {"an append past a full rightmost leaf, three levels", 3, true},
      {"an insert into the leaf before it, three levels", 3, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Area area(64, 16384);
    SrvSession* s = area.s();
    Tree t{s, NewRoot(s)};
    std::map<std::string, std::string> model;
    auto add = [&](int i) {
      const std::string k = "k" + Key(2 * i, 6);
      model[k] = std::string(100 - 5 - k.size(), char('a' + i % 26));
      return t.Store(k, model[k]);
    };
    auto full = [](const Image& img) { return TreeNodeUsed(img.data()) + 100 > kTreeMaxUsed; };
    int n = 0;
    bool high = false;
    std::string key;   // in the rightmost leaf's left neighbour (for an insert)
    for (;;) {
      ASSERT_EQ(kTreeOk, add(n++));
      ASSERT_LT(n, 100000);
      if (!high) high = n % 64 == 0 && t.Shape().height >= c.height;
      if (!high) continue;
      ASSERT_EQ(kTreeOk, t.Find(model.rbegin()->first));
      const Image right = ReadSeg(s, s->treePos.leaf);
      if (!full(right) || !TreeNodeLeft(right.data())) continue;
      const Image left = ReadSeg(s, TreeNodeLeft(right.data()));
      cTreeNodeIndex lix;
      ASSERT_GT(TreeNodeWalk(left.data(), kTreeMaxUsed, &lix), 0);
      const uint8_t* e = TreeIndexEntry(left.data(), lix, 0);
      key = Str(TreeEntryKey(e), TreeEntryKeyLen(e)) + "+";
      if (c.append || full(left)) break;
    }
    if (c.append) key = "k999999";
    // The parent the descent to the key passes last.
    uint32_t parent = 0;
    ASSERT_EQ(0u, Request([&] {
                uint32_t seg = t.root;
                for (;;) {
                  const uint8_t* img = SegFrame(area.inst(), SegReadCache(s, seg));
                  if (TreeNodeIsLeaf(img)) break;
                  cTreeNodeIndex ix;
                  ASSERT_GT(TreeNodeWalk(img, kTreeMaxUsed, &ix), 0);
                  const cTreeFound fd = TreeNodeFind(
                      img, ix, reinterpret_cast<const uint8_t*>(key.data()), uint32_t(key.size()));
                  parent = seg;
                  seg = TreeNodeChildFor(img, ix, fd);
                }
                SegUnLock(s, -1);
              }));
    ASSERT_NE(0u, parent);
    const uint32_t counter = TreeNodeCounter(ReadSeg(s, parent).data());
    const std::string d(100 - 5 - key.size(), 'x');
    ASSERT_EQ(kTreeOk, t.Store(key, d));
    model[key] = d;
    ASSERT_NE(counter, TreeNodeCounter(ReadSeg(s, parent).data()))
        << "the parent took a separator";
    ASSERT_NO_FATAL_FAILURE(ExpectFrameIndex(area, s, parent, true, false));
    for (const auto& [k, v] : model) {
      ASSERT_EQ(kTreeOk, t.Find(k)) << k;
      ASSERT_EQ(v, ReplyData(s)) << k;
    }
    TreeShape sh = t.Shape();
    ASSERT_TRUE(sh.ok);
    EXPECT_EQ(model.size(), sh.entries.size());
  }
}

// Read next and previous from each delivered entry over many leaves: each
// entry comes once, in order, also at the leaf boundaries, and also when the
// tree changes between two steps near the position (an entry added right
// after it or right before it, the position itself or the entry before it
// deleted, a replace with another length).
// A read and a step deliver exactly the stored entry, whatever its length
// against the pieces the copy moves, and nothing past it.
TEST(TreeScan, ReadsAndStepsDeliverEntriesOfEveryLengthWhole) {
  Area area(64);
  SrvSession* s = area.s();
  Tree t{s, NewRoot(s)};
  // Entry sizes (head, key, data) around the copy's pieces of 16 and 8.
  const uint32_t kSizes[] = {6, 7, 8, 9, 12, 15, 16, 17, 23, 24, 31, 32, 33, 47, 48, 49,
                             255, 256, 257, 1000, kTreeEntryHead + kTreeMaxBody};
  std::vector<std::pair<std::string, std::string>> entries;
  for (uint32_t n : kSizes) {
    const uint32_t body = n - kTreeEntryHead;
    const uint32_t klen = std::min<uint32_t>(body, 6);
    std::string k = Key(int(n), int(klen)).substr(0, klen), d;
    for (uint32_t i = klen; i < body; ++i) d.push_back(char('a' + (n + i) % 26));
    entries.emplace_back(k, d);
  }
  // The largest fills a leaf of its own; the others share leaves.
  for (const auto& [k, d] : entries) ASSERT_EQ(kTreeOk, t.Store(k, d)) << k;
  std::sort(entries.begin(), entries.end());
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& [k, d] = entries[i];
    SCOPED_TRACE(k);
    const size_t size = kTreeEntryHead + k.size() + d.size();
    for (int how = 0; how < 2; ++how) {
      // Bytes past the request's key that the reply must leave as they are.
      const std::string from = how == 0 ? k : entries[i ? i - 1 : 0].first;
      if (how == 1 && i == 0) continue;
      PutKey(s, from);
      const size_t req = kTreeEntryHead + from.size();
      std::memset(Payload(s) + req, 0xEE, size + 64 - req);
      const int st = how == 0 ? t.Find(from) : t.Step(from, 1);
      ASSERT_EQ(kTreeOk, st);
      EXPECT_EQ(size, s->replyLen);
      EXPECT_EQ(k, ReplyKey(s));
      EXPECT_EQ(d, ReplyData(s));
      for (size_t j = size; j < size + 64; ++j)
        if (j >= req) {
          ASSERT_EQ(0xEE, Payload(s)[j]) << "byte " << j;
        }
    }
  }
}

TEST(TreeScan, StepsAcrossLeavesOnceEachAlsoWithChangesBetween) {
  struct Change {
    const char* what;
    // What to do before step i from key k (nothing when it returns "").
    std::function<void(Tree&, std::map<std::string, std::string>&, int, const std::string&)> fn;
  };
  auto put = [](Tree& t, std::map<std::string, std::string>& m, const std::string& k,
                const std::string& d) {
    ASSERT_EQ(kTreeOk, t.Store(k, d, kTreeModeEither));
    m[k] = d;
  };
  const Change kChanges[] = {
      {"none", [](Tree&, auto&, int, const std::string&) {}},
      {"an entry added right after the position",
       [&](Tree& t, auto& m, int i, const std::string& k) {
         if (i % 7 == 3) put(t, m, k + "+", "after");
       }},
      {"an entry added right before the position",
       [&](Tree& t, auto& m, int i, const std::string& k) {
         if (i % 5 == 1) put(t, m, k.substr(0, k.size() - 1) + "!", "before");
       }},
      {"the position deleted",
       [](Tree& t, auto& m, int i, const std::string& k) {
         if (i % 4 == 2) {
           ASSERT_EQ(kTreeOk, t.Remove(k));
           m.erase(k);
         }
       }},
      {"the entry before the position deleted",
       [](Tree& t, auto& m, int i, const std::string& k) {
         auto it = m.find(k);
         if (i % 3 == 0 && it != m.begin()) {
           std::string prev = std::prev(it)->first;
           ASSERT_EQ(kTreeOk, t.Remove(prev));
           m.erase(prev);
         }
       }},
      {"the position replaced with another length",
       [&](Tree& t, auto& m, int i, const std::string& k) {
         if (i % 6 == 5) put(t, m, k, std::string(size_t(20 + i % 150), 'r'));
       }},
  };
  for (const Change& c : kChanges) {
    for (int dir : {1, -1}) {
      SCOPED_TRACE(std::string(c.what) + (dir > 0 ? ", forward" : ", backward"));
      Area area(64);
      SrvSession* s = area.s();
      Tree t{s, NewRoot(s)};
      std::map<std::string, std::string> model;
      for (int i = 0; i < 400; ++i) {
        const int k = (i * 37) % 400;   // not in order: leaves of all fills
        model[Key(k * 10)] = std::string(size_t(60 + k % 50), char('a' + k % 26));
        ASSERT_EQ(kTreeOk, t.Store(Key(k * 10), model[Key(k * 10)]));
      }
      ASSERT_GE(t.Shape().leaves, 15u);
      std::string k = dir > 0 ? model.begin()->first : model.rbegin()->first;
      ASSERT_EQ(kTreeOk, t.Find(k));
      size_t steps = 0;
      for (int i = 0;; ++i) {
        c.fn(t, model, i, k);
        if (HasFatalFailure()) return;
        // The model's answer for a step from k, which may be gone by now.
        auto it = dir > 0 ? model.upper_bound(k) : model.lower_bound(k);
        const bool end = dir > 0 ? it == model.end() : it == model.begin();
        if (!end && dir < 0) --it;
        const int st = t.Step(k, dir);
        if (end) {
          ASSERT_EQ(kTreeEnd, st) << "after " << k;
          break;
        }
        ASSERT_EQ(kTreeOk, st) << "after " << k;
        ASSERT_EQ(it->first, ReplyKey(s)) << "after " << k;
        ASSERT_EQ(it->second, ReplyData(s)) << it->first;
        k = it->first;
        ++steps;
      }
      EXPECT_GE(steps, 250u);
      ASSERT_TRUE(t.Shape().ok);
    }
  }
}

}  // namespace
