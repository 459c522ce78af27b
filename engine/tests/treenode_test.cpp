// The node layer: byte layout, walk, search, insert and remove, split
// points with their separators, and the merge and balance limits.
#include "engine/treenode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes LeafEntry(const std::string& key, uint32_t dataLen, uint8_t fill = 0xD0) {
  Bytes e(kTreeEntryHead + key.size() + dataLen, fill);
  uint32_t body = uint32_t(key.size()) + dataLen;
  e[0] = uint8_t(key.size());
  e[1] = uint8_t(body);
  e[2] = uint8_t(body >> 8);
  e[3] = e[4] = 0;
  std::memcpy(e.data() + kTreeEntryHead, key.data(), key.size());
  return e;
}

Bytes InnerEntry(const std::string& key, uint32_t child) {
  Bytes e(kTreeEntryHead + key.size());
  TreeMakeInner(e.data(), reinterpret_cast<const uint8_t*>(key.data()), uint32_t(key.size()),
                child);
  return e;
}

struct Item { std::string key; uint32_t dataOrChild; };

// A node image of size bytes with the entries appended in order.
Bytes Node(uint16_t type, const std::vector<Item>& items, uint32_t size = kTreeSegSize,
           uint32_t firstChild = 0) {
  Bytes n(size);
  TreeNodeInit(n.data(), size, type, 7);
  TreeNodeSetFirstChild(n.data(), firstChild);
  for (const Item& it : items) {
    Bytes e = TreeTypeIsLeaf(type) ? LeafEntry(it.key, it.dataOrChild)
                                   : InnerEntry(it.key, it.dataOrChild);
    TreeNodeInsertAt(n.data(), size, TreeNodeUsed(n.data()), e.data(), uint32_t(e.size()));
  }
  return n;
}

std::string KeyAt(const Bytes& n, const cTreeNodeIndex& ix, uint32_t i) {
  const uint8_t* e = TreeIndexEntry(n.data(), ix, i);
  return std::string(reinterpret_cast<const char*>(TreeEntryKey(e)), TreeEntryKeyLen(e));
}

const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(TreeNodeLayout, LeafAndInnerEntriesByteForByte) {
  Bytes n = Node(kTreeTypeLeaf, {{"AB", 3}});
  const uint8_t* d = TreeNodeData(n.data());
  // u8 key length, u16 LE body (key + data), two reserved 0, key, data.
  const Bytes want = {2, 5, 0, 0, 0, 'A', 'B', 0xD0, 0xD0, 0xD0, 0};
  EXPECT_EQ(want, Bytes(d, d + want.size()));
  EXPECT_EQ(10u, TreeNodeUsed(n.data()));
  EXPECT_EQ(kTreeTypeLeaf, TreeGet16(n.data() + 18));
  EXPECT_EQ(7, TreeGet16(n.data() + 20));

  Bytes m = Node(kTreeTypeInner, {{"XYZ", 0x01020304}}, kTreeSegSize, 99);
  const uint8_t* md = TreeNodeData(m.data());
  const Bytes wantInner = {3, 0x04, 0x03, 0x02, 0x01, 'X', 'Y', 'Z', 0};
  EXPECT_EQ(wantInner, Bytes(md, md + wantInner.size()));
  EXPECT_EQ(99u, TreeGet32(m.data() + 12));
  EXPECT_EQ(8u, TreeNodeUsed(m.data()));
}

TEST(TreeNodeLayout, BodyOf2020FillsOneLeafExactly) {
  Bytes e = LeafEntry("K", kTreeMaxBody - 1);
  ASSERT_EQ(kTreeMaxUsed, e.size());
  Bytes n = Node(kTreeTypeRootLeaf, {{"K", kTreeMaxBody - 1}});
  EXPECT_EQ(kTreeMaxUsed, TreeNodeUsed(n.data()));
  EXPECT_EQ(0, n[kTreeSegSize - 1]);   // the terminator is the last byte
  cTreeNodeIndex ix;
  EXPECT_EQ(1, TreeNodeWalk(n.data(), kTreeMaxUsed, &ix));
}

TEST(TreeKeyCompare, BytewiseThenLength) {
  struct Case { std::string a, b; int sign; };
  const Case kCases[] = {
      {"A", "B", -1}, {"B", "A", 1}, {"AB", "AB", 0}, {"AB", "ABC", -1}, {"ABC", "AB", 1},
      {"\x7f", "\x80", -1},   // unsigned bytes
      {"\xff", "\x01\x01", 1}, {"", "A", -1}, {"", "", 0}, {"ABD", "ABCZ", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    int r = TreeKeyCompare(U(c.a), uint32_t(c.a.size()), U(c.b), uint32_t(c.b.size()));
    EXPECT_EQ(c.sign, (r > 0) - (r < 0));
  }
}

// The comparison goes eight bytes at a time: a difference in any byte of a
// word (the first, the last, one with the high bit) must order as the bytes
// do, and keys equal over whole words must fall back to their lengths.
TEST(TreeKeyCompare, WordsOrderAsTheirBytes) {
  auto key = [](uint32_t len, uint32_t at, uint8_t v) {
    Bytes k(len, 0x41);
    if (at < len) k[at] = v;
    return k;
  };
  struct Case { Bytes a, b; int sign; };
  const Case kCases[] = {
      {key(8, 0, 0x42), key(8, 7, 0x42), 1},        // first byte of a word outweighs the last
      {key(8, 7, 0x40), key(8, 0, 0x40), 1},
      {key(9, 8, 0x42), key(9, 999, 0), 1},          // the tail after a whole word
      {key(16, 15, 0x80), key(16, 15, 0x7f), 1},    // unsigned in the second word
      {key(16, 3, 0xff), key(16, 4, 0xff), 1},
      {key(250, 249, 0x40), key(250, 999, 0), -1},   // the last byte of the longest key
      {key(250, 0, 0x40), key(250, 249, 0xff), -1}, // its first byte
      {key(250, 999, 0), key(249, 999, 0), 1},        // equal prefix: the longer after
      {key(16, 999, 0), key(24, 999, 0), -1},
      {key(8, 999, 0), key(8, 999, 0), 0},
      {key(250, 999, 0), key(250, 999, 0), 0},
      {key(7, 999, 0), key(8, 999, 0), -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.a.size() << " vs " << c.b.size());
    int r = TreeKeyCompare(c.a.data(), uint32_t(c.a.size()), c.b.data(), uint32_t(c.b.size()));
    EXPECT_EQ(c.sign, (r > 0) - (r < 0));
    r = TreeKeyCompare(c.b.data(), uint32_t(c.b.size()), c.a.data(), uint32_t(c.a.size()));
    EXPECT_EQ(-c.sign, (r > 0) - (r < 0));
  }
  // Random keys of two bytes values, so long equal prefixes are common,
  // against the plain bytewise order.
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> len(0, 250), pick(0, 1);
  for (int i = 0; i < 20000; ++i) {
    Bytes a(size_t(len(rng))), b;
    for (uint8_t& x : a) x = pick(rng) ? 0x80 : 0x01;
    b = a;
    b.resize(size_t(len(rng)), 0x01);
    if (!b.empty() && pick(rng)) b[size_t(rng() % b.size())] ^= 0x81;
    const int want = a < b ? -1 : b < a ? 1 : 0;
    const int r = TreeKeyCompare(a.data(), uint32_t(a.size()), b.data(), uint32_t(b.size()));
    ASSERT_EQ(want, (r > 0) - (r < 0)) << a.size() << " vs " << b.size();
  }
}

TEST(TreeSeparator, ShortestPrefixAboveTheLowerKey) {
  struct Case { std::string lo, hi; uint32_t len; };
  const Case kCases[] = {
      {"ABCD", "ABX", 3},   // "ABX"
      {"AB", "ABC", 3},     // "ABC"
      {"A", "B", 1}, {"AZZZZ", "B", 1}, {"ABC", "ABD", 3}, {"ABC", "ABCD", 4},
      {"A", "AAAAAAAA", 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.lo + " < " + c.hi);
    uint32_t n = TreeSeparatorLen(U(c.lo), uint32_t(c.lo.size()), U(c.hi), uint32_t(c.hi.size()));
    EXPECT_EQ(c.len, n);
    // The prefix orders after lo and not after hi.
    EXPECT_GT(TreeKeyCompare(U(c.hi), n, U(c.lo), uint32_t(c.lo.size())), 0);
    EXPECT_LE(TreeKeyCompare(U(c.hi), n, U(c.hi), uint32_t(c.hi.size())), 0);
  }
}

TEST(TreeEntryCheck, LimitsOfKeyAndBody) {
  struct Case { uint32_t k, body, avail; int rc; };
  const Case kCases[] = {
      {1, 1, 6, 0},          {250, 250, 255, 0},   {251, 251, 256, 2},
      {255, 300, 305, 2},    {1, 2020, 2025, 0},   {1, 2021, 2026, 2},
      {0, 5, 10, 1},         {5, 4, 9, 1},         {3, 10, 14, 1},   // short of its body
      {3, 10, 4, 1},         // not even a head
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.k << "/" << c.body << "/" << c.avail);
    Bytes e(c.avail < 8 ? 8 : c.avail + 8, 'x');
    e[0] = uint8_t(c.k);
    TreePut16(e.data() + 1, c.body);
    EXPECT_EQ(c.rc, TreeEntryCheck(e.data(), c.avail));
  }
}

TEST(TreeNodeWalk, AcceptsWellFormedNodesOnly) {
  cTreeNodeIndex ix;
  Bytes leaf = Node(kTreeTypeLeaf, {{"A", 1}, {"B", 10}, {"C", 0}});
  ASSERT_EQ(3, TreeNodeWalk(leaf.data(), kTreeMaxUsed, &ix));
  EXPECT_TRUE(ix.leaf);
  EXPECT_EQ(0, ix.off[0]);
  EXPECT_EQ(7, ix.off[1]);
  EXPECT_EQ(23, ix.off[2]);
  EXPECT_EQ(29u, ix.used);
  Bytes inner = Node(kTreeTypeInnerRoot, {{"A", 5}, {"BB", 6}}, kTreeSegSize, 4);
  ASSERT_EQ(2, TreeNodeWalk(inner.data(), kTreeMaxUsed, &ix));
  EXPECT_FALSE(ix.leaf);
  EXPECT_EQ(6, ix.off[1]);
  Bytes empty = Node(kTreeTypeRootLeaf, {});
  EXPECT_EQ(0, TreeNodeWalk(empty.data(), kTreeMaxUsed, &ix));

  struct Case { const char* what; void (*spoil)(Bytes&); };
  const Case kCases[] = {
      {"used says more than the entries", [](Bytes& n) { TreePut16(n.data() + 16, 31); }},
      {"used cuts the last entry", [](Bytes& n) { TreePut16(n.data() + 16, 27); }},
      {"key length 0 inside", [](Bytes& n) { n[kTreeHeaderSize + 7] = 0; }},
      {"body below key", [](Bytes& n) { TreePut16(n.data() + kTreeHeaderSize + 8, 0); }},
      {"body passes used", [](Bytes& n) { TreePut16(n.data() + kTreeHeaderSize + 1, 900); }},
      {"free segment", [](Bytes& n) { TreeNodeSetType(n.data(), 255); }},
      {"used beyond a stored node", [](Bytes& n) { TreePut16(n.data() + 16, 2026); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Bytes n = leaf;
    c.spoil(n);
    EXPECT_EQ(kTreeNodeCorrupt, TreeNodeWalk(n.data(), kTreeMaxUsed, &ix));
  }
  EXPECT_EQ(int32_t(0xFFFFAAAA), kTreeNodeCorrupt);
}

TEST(TreeNodeFind, ExactLastNotGreaterAndNext) {
  Bytes n = Node(kTreeTypeLeaf, {{"B", 1}, {"D", 1}, {"DA", 1}, {"F", 1}});
  cTreeNodeIndex ix;
  ASSERT_EQ(4, TreeNodeWalk(n.data(), kTreeMaxUsed, &ix));
  struct Case { std::string key; bool exact; int le, next; };
  const Case kCases[] = {
      {"A", false, -1, 0}, {"B", true, 0, 1},  {"C", false, 0, 1}, {"D", true, 1, 2},
      {"D\x01", false, 1, 2}, {"DA", true, 2, 3}, {"E", false, 2, 3}, {"F", true, 3, 4},
      {"G", false, 3, 4},  // next is the end of the node
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    cTreeFound f = TreeNodeFind(n.data(), ix, U(c.key), uint32_t(c.key.size()));
    EXPECT_EQ(c.exact, f.exact);
    EXPECT_EQ(c.le, f.le);
    EXPECT_EQ(c.next, f.next);
  }
  Bytes empty = Node(kTreeTypeLeaf, {});
  ASSERT_EQ(0, TreeNodeWalk(empty.data(), kTreeMaxUsed, &ix));
  cTreeFound f = TreeNodeFind(empty.data(), ix, U("A"), 1);
  EXPECT_FALSE(f.exact);
  EXPECT_EQ(-1, f.le);
  EXPECT_EQ(-1, f.next);
}

// Keys of up to 250 bytes that share all but their last bytes, in a node
// big enough for the search to ask for its lines first: every probe,
// the first and the last entry included, lands where the byte order says.
TEST(TreeNodeFind, LongKeysWithEqualPrefixes) {
  const std::string p(240, 'k');
  std::vector<std::string> keys = {
      p, p + '\x00', p + '\x01', p + std::string(9, '\x7f'), p + '\x80',
      p + "\x80\x00", p + std::string(5, '\xfe'), p + std::string(10, '\xff'),
  };
  keys.insert(keys.begin(), std::string(239, 'k'));
  keys.insert(keys.begin(), "A");
  std::vector<Item> items;
  for (const std::string& k : keys) items.push_back({k, 3});
  Bytes n = Node(kTreeTypeLeaf, items, kTreeWorkSize);
  cTreeNodeIndex ix;
  ASSERT_EQ(int(keys.size()), TreeNodeWalk(n.data(), kTreeWorkSize, &ix));
  std::vector<std::string> probes = keys;
  for (const std::string& k : keys) {
    probes.push_back(k.substr(0, k.size() - 1));   // one byte short
    probes.push_back(k + '\x00');                   // one byte more
  }
  probes.push_back("");
  probes.push_back("\x01");
  probes.push_back(p + std::string(10, '\xff') + 'x');
  probes.push_back(std::string(250, '\xff'));
  for (const std::string& k : probes) {
    if (k.empty() || k.size() > kTreeMaxKey) continue;
    SCOPED_TRACE(testing::Message() << "probe of " << k.size() << " bytes");
    const auto it = std::upper_bound(keys.begin(), keys.end(), k);
    const int le = int(it - keys.begin()) - 1;
    cTreeFound f = TreeNodeFind(n.data(), ix, U(k), uint32_t(k.size()));
    EXPECT_EQ(le, f.le);
    EXPECT_EQ(le + 1, f.next);
    EXPECT_EQ(le >= 0 && keys[size_t(le)] == k, f.exact);
  }
}

TEST(TreeNodeFind, InnerChildOfLastNotGreater) {
  Bytes n = Node(kTreeTypeInner, {{"M", 20}, {"T", 30}}, kTreeSegSize, 10);
  cTreeNodeIndex ix;
  ASSERT_EQ(2, TreeNodeWalk(n.data(), kTreeMaxUsed, &ix));
  struct Case { std::string key; uint32_t child; };
  const Case kCases[] = {{"A", 10}, {"L\xff", 10}, {"M", 20}, {"MA", 20}, {"T", 30}, {"Z", 30}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    cTreeFound f = TreeNodeFind(n.data(), ix, U(c.key), uint32_t(c.key.size()));
    EXPECT_EQ(c.child, TreeNodeChildFor(n.data(), ix, f));
  }
}

TEST(TreeNodeEdit, InsertAndRemoveKeepUsedAndTerminator) {
  Bytes n = Node(kTreeTypeLeaf, {{"A", 2}, {"C", 2}});
  Bytes b = LeafEntry("B", 4);
  TreeNodeInsertAt(n.data(), kTreeSegSize, 8, b.data(), uint32_t(b.size()));
  cTreeNodeIndex ix;
  ASSERT_EQ(3, TreeNodeWalk(n.data(), kTreeMaxUsed, &ix));
  EXPECT_EQ("A", KeyAt(n, ix, 0));
  EXPECT_EQ("B", KeyAt(n, ix, 1));
  EXPECT_EQ("C", KeyAt(n, ix, 2));
  EXPECT_EQ(26u, TreeNodeUsed(n.data()));
  EXPECT_EQ(0, n[kTreeHeaderSize + 26]);
  TreeNodeRemoveAt(n.data(), 0, 8);
  ASSERT_EQ(2, TreeNodeWalk(n.data(), kTreeMaxUsed, &ix));
  EXPECT_EQ("B", KeyAt(n, ix, 0));
  EXPECT_EQ(18u, TreeNodeUsed(n.data()));
  // Everything after the entries is zero again.
  for (uint32_t i = kTreeHeaderSize + 18; i < kTreeSegSize; ++i) ASSERT_EQ(0, n[i]) << i;
}

// The index worked out for one insert or replace is the index a walk of
// the edited node finds: at the front, between, past the end, into an
// empty node, with longer, shorter and equal replacements.
TEST(TreeNodeEdit, IndexAfterAnEditIsTheWalkOfTheEditedNode) {
  struct Case {
    const char* what;
    std::vector<Item> items;
    bool replace;
    uint32_t index;
    uint32_t dataLen;   // of the new entry
  };
  const std::vector<Item> three = {{"B", 3}, {"D", 40}, {"F", 7}};
  const Case kCases[] = {
      {"into an empty node", {}, false, 0, 5},
      {"at the front", three, false, 0, 9},
      {"between", three, false, 2, 1},
      {"past the end", three, false, 3, 200},
      {"replace the first, longer", three, true, 0, 90},
      {"replace between, shorter", three, true, 1, 2},
      {"replace the last, same length", three, true, 2, 7},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Bytes n = Node(kTreeTypeLeaf, c.items);
    cTreeNodeIndex before, after, fresh;
    ASSERT_EQ(int(c.items.size()), TreeNodeWalk(n.data(), kTreeMaxUsed, &before));
    const std::string key = c.replace ? c.items[c.index].key : std::string(1, char('A' + 2 * c.index));
    Bytes e = LeafEntry(key, c.dataLen);
    const uint32_t off = c.index < before.count ? before.off[c.index] : before.used;
    if (c.replace) {
      TreeIndexReplace(before, c.index, uint32_t(e.size()), &after);
      TreeNodeRemoveAt(n.data(), off, TreeIndexSize(before, c.index));
    } else {
      TreeIndexInsert(before, c.index, uint32_t(e.size()), &after);
    }
    TreeNodeInsertAt(n.data(), kTreeSegSize, off, e.data(), uint32_t(e.size()));
    const int count = TreeNodeWalk(n.data(), kTreeMaxUsed, &fresh);
    ASSERT_EQ(count, int(after.count));
    EXPECT_EQ(fresh.used, after.used);
    EXPECT_EQ(fresh.leaf, after.leaf);
    EXPECT_EQ(after.buf, after.off);
    EXPECT_TRUE(std::equal(fresh.off, fresh.off + count, after.off));
    EXPECT_EQ(key, KeyAt(n, after, c.index));
  }
}

TEST(TreeNodeEdit, TakeAndJoin) {
  Bytes n = Node(kTreeTypeLeaf, {{"A", 1}, {"B", 1}, {"C", 1}, {"D", 1}});
  cTreeNodeIndex ix;
  ASSERT_EQ(4, TreeNodeWalk(n.data(), kTreeMaxUsed, &ix));
  Bytes left(kTreeSegSize, 0xEE), right(kTreeSegSize, 0xEE);
  std::memcpy(left.data(), n.data(), kTreeHeaderSize);
  std::memcpy(right.data(), n.data(), kTreeHeaderSize);
  TreeNodeTake(left.data(), kTreeSegSize, n.data(), ix, 0, 1);
  TreeNodeTake(right.data(), kTreeSegSize, n.data(), ix, 1, 4);
  EXPECT_EQ(7u, TreeNodeUsed(left.data()));
  EXPECT_EQ(21u, TreeNodeUsed(right.data()));
  EXPECT_EQ(0, left[kTreeSegSize - 1]);
  Bytes joined(kTreeWorkSize);
  EXPECT_EQ(28u, TreeNodeJoin(joined.data(), left.data(), right.data(), nullptr, 0));
  EXPECT_EQ(Bytes(n.data() + kTreeHeaderSize, n.data() + kTreeHeaderSize + 29),
            Bytes(joined.data() + kTreeHeaderSize, joined.data() + kTreeHeaderSize + 29));

  // Inner: the separator comes down with the right node's first child.
  Bytes l = Node(kTreeTypeInner, {{"B", 2}}, kTreeSegSize, 1);
  Bytes r = Node(kTreeTypeInner, {{"F", 4}}, kTreeSegSize, 3);
  ASSERT_EQ(18u, TreeNodeJoin(joined.data(), l.data(), r.data(), U("D"), 1));
  ASSERT_EQ(3, TreeNodeWalk(joined.data(), kTreeWorkSize, &ix));
  EXPECT_EQ(1u, TreeNodeFirstChild(joined.data()));
  EXPECT_EQ("D", KeyAt(joined, ix, 1));
  EXPECT_EQ(3u, TreeInnerChild(TreeIndexEntry(joined.data(), ix, 1)));
  EXPECT_EQ(4u, TreeInnerChild(TreeIndexEntry(joined.data(), ix, 2)));
}

TEST(TreeLimits, Thresholds) {
  EXPECT_FALSE(TreeOverfull(2025));
  EXPECT_TRUE(TreeOverfull(2026));
  EXPECT_TRUE(TreeUnderfull(1225));
  EXPECT_FALSE(TreeUnderfull(1226));
  EXPECT_TRUE(TreeCanBalance(1935, 1934));
  EXPECT_FALSE(TreeCanBalance(1935, 1935));
  EXPECT_TRUE(TreeCanMerge(1000, 1000, 25));
  EXPECT_FALSE(TreeCanMerge(1000, 1000, 26));
  EXPECT_TRUE(TreeCanMerge(2025, 0, 0));
}

// n leaf entries of the given keys, each entry size bytes.
Bytes EvenLeaf(const std::vector<std::string>& keys, uint32_t size, uint32_t cap = kTreeWorkSize) {
  std::vector<Item> items;
  for (const std::string& k : keys)
    items.push_back({k, uint32_t(size - kTreeEntryHead - k.size())});
  return Node(kTreeTypeLeaf, items, cap);
}

TEST(TreeSplitPoint, MiddleWhenSeparatorsAreEqual) {
  // 30 entries of 100 bytes with keys that differ in their first byte.
  std::vector<std::string> keys;
  for (int i = 0; i < 30; ++i) keys.push_back(std::string(1, char('A' + i)) + "xxxx");
  Bytes n = EvenLeaf(keys, 100);
  cTreeNodeIndex ix;
  ASSERT_EQ(30, TreeNodeWalk(n.data(), kTreeWorkSize, &ix));
  cTreeSplit s;
  ASSERT_TRUE(TreeSplitPoint(n.data(), ix, &s));
  EXPECT_EQ(15u, s.index);
  EXPECT_EQ(1500u, s.pos);
  EXPECT_EQ(1u, s.sepLen);
  EXPECT_EQ('A' + 15, s.sep[0]);
}

TEST(TreeSplitPoint, ShortSeparatorOutweighsDistance) {
  // Keys share a long prefix except at one boundary 300 bytes off the
  // middle: there the separator is 1 byte, elsewhere 9, so 150 x 8 = 1200
  // beats 300 bytes of imbalance.
  std::vector<std::string> keys;
  for (int i = 0; i < 12; ++i) keys.push_back("AAAAAAAA" + std::string(1, char('a' + i)));
  for (int i = 0; i < 18; ++i) keys.push_back("BAAAAAAA" + std::string(1, char('a' + i)));
  Bytes n = EvenLeaf(keys, 100);
  cTreeNodeIndex ix;
  ASSERT_EQ(30, TreeNodeWalk(n.data(), kTreeWorkSize, &ix));
  cTreeSplit s;
  ASSERT_TRUE(TreeSplitPoint(n.data(), ix, &s));
  EXPECT_EQ(12u, s.index);
  EXPECT_EQ(1u, s.sepLen);
  EXPECT_EQ('B', s.sep[0]);
}

TEST(TreeSplitPoint, FirstOnTiesAndBothPartsFit) {
  // Four entries of 1000: middle 2000 is the only boundary with both parts
  // at most 2025 (1000 and 3000 leave 3000 on one side).
  Bytes n = EvenLeaf({"A", "B", "C", "D"}, 1000);
  cTreeNodeIndex ix;
  ASSERT_EQ(4, TreeNodeWalk(n.data(), kTreeWorkSize, &ix));
  cTreeSplit s;
  ASSERT_TRUE(TreeSplitPoint(n.data(), ix, &s));
  EXPECT_EQ(2u, s.index);
  // Odd count of equal entries: two boundaries equally far from the middle.
  Bytes m = EvenLeaf({"A", "B", "C"}, 700);
  ASSERT_EQ(3, TreeNodeWalk(m.data(), kTreeWorkSize, &ix));
  ASSERT_TRUE(TreeSplitPoint(m.data(), ix, &s));
  EXPECT_EQ(1u, s.index);   // 700 and 1400 cost the same: the first wins
}

TEST(TreeSplitPoint, HugeEntryNeedsThreeParts) {
  // 1000 + 2025 + 1000: no single cut leaves both sides within 2025.
  Bytes n = Node(kTreeTypeLeaf, {{"A", 994}, {"B", 2019}, {"C", 994}}, kTreeWorkSize);
  cTreeNodeIndex ix;
  ASSERT_EQ(3, TreeNodeWalk(n.data(), kTreeWorkSize, &ix));
  ASSERT_EQ(4025u, ix.used);
  cTreeSplit s, s2;
  EXPECT_FALSE(TreeSplitPoint(n.data(), ix, &s));
  ASSERT_TRUE(TreeSplitPoint3(n.data(), ix, &s, &s2));
  EXPECT_EQ(1u, s.index);
  EXPECT_EQ(2u, s2.index);
  EXPECT_EQ('B', s.sep[0]);
  EXPECT_EQ('C', s2.sep[0]);
  // A leaf of one entry has no cut at all.
  Bytes one = Node(kTreeTypeLeaf, {{"A", 10}});
  ASSERT_EQ(1, TreeNodeWalk(one.data(), kTreeMaxUsed, &ix));
  EXPECT_FALSE(TreeSplitPoint(one.data(), ix, &s));
  EXPECT_FALSE(TreeSplitPoint3(one.data(), ix, &s, &s2));
}

TEST(TreeSplitPoint, InnerEntryMovesUp) {
  std::vector<Item> items;
  for (int i = 0; i < 10; ++i)
    items.push_back({std::string(245, char('A' + i)), uint32_t(100 + i)});
  Bytes n = Node(kTreeTypeInner, items, kTreeWorkSize, 99);
  cTreeNodeIndex ix;
  ASSERT_EQ(10, TreeNodeWalk(n.data(), kTreeWorkSize, &ix));
  ASSERT_EQ(2500u, ix.used);
  cTreeSplit s;
  ASSERT_TRUE(TreeSplitPoint(n.data(), ix, &s));
  EXPECT_EQ(5u, s.index);       // pos 1250 = used / 2
  EXPECT_EQ(245u, s.sepLen);    // the whole key goes up
  EXPECT_EQ('A' + 5, s.sep[0]);
}

// Random leaves against a direct reading of the rules on plain strings:
// the search against std::set, the split point against the cost formula.
TEST(TreeNodeRandom, SearchAndSplitAgainstTheRules) {
  std::mt19937 rng(4711);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    std::set<std::string> keySet;
    std::uniform_int_distribution<int> klen(1, round % 3 == 0 ? 40 : 6), byte(0, 3);
    while (keySet.size() < 60) {
      std::string k(size_t(klen(rng)), 'a');
      for (char& c : k) c = char('a' + byte(rng));
      keySet.insert(k);
    }
    std::vector<std::string> keys(keySet.begin(), keySet.end());
    // Entries until the node is overfull, as after an insert.
    std::vector<Item> items;
    std::vector<uint32_t> sizes;
    uint32_t used = 0;
    std::uniform_int_distribution<uint32_t> data(0, round % 2 ? 300 : 60);
    for (const std::string& k : keys) {
      uint32_t d = data(rng);
      items.push_back({k, d});
      sizes.push_back(uint32_t(kTreeEntryHead + k.size() + d));
      used += sizes.back();
      if (used > 2400) break;
    }
    Bytes n = Node(kTreeTypeLeaf, items, kTreeWorkSize);
    cTreeNodeIndex ix;
    ASSERT_EQ(int(items.size()), TreeNodeWalk(n.data(), kTreeWorkSize, &ix));
    ASSERT_EQ(used, ix.used);

    for (int probe = 0; probe < 20; ++probe) {
      std::string k(size_t(klen(rng)), 'a');
      for (char& c : k) c = char('a' + byte(rng));
      cTreeFound f = TreeNodeFind(n.data(), ix, U(k), uint32_t(k.size()));
      auto it = std::upper_bound(items.begin(), items.end(), k,
                                 [](const std::string& a, const Item& b) { return a < b.key; });
      int le = int(it - items.begin()) - 1;
      EXPECT_EQ(le, f.le) << k;
      EXPECT_EQ(le >= 0 && items[size_t(le)].key == k, f.exact) << k;
    }

    // Expected split: least 150 x separator + |used/2 - pos|, first on ties.
    int want = -1;
    uint32_t wantCost = 0, wantSep = 0, pos = sizes[0];
    for (size_t i = 1; i < items.size(); pos += sizes[i], ++i) {
      if (pos + kTreeMaxUsed < used || pos > kTreeMaxUsed) continue;
      const std::string &lo = items[i - 1].key, &hi = items[i].key;
      uint32_t c = 0;
      while (c < lo.size() && c < hi.size() && lo[c] == hi[c]) ++c;
      uint32_t sep = c + 1;
      uint32_t dist = used / 2 > pos ? used / 2 - pos : pos - used / 2;
      uint32_t cost = 150 * sep + dist;
      if (want < 0 || cost < wantCost) { want = int(i); wantCost = cost; wantSep = sep; }
    }
    cTreeSplit s;
    ASSERT_EQ(want >= 0, TreeSplitPoint(n.data(), ix, &s));
    if (want < 0) continue;
    EXPECT_EQ(uint32_t(want), s.index);
    EXPECT_EQ(wantSep, s.sepLen);
    EXPECT_EQ(items[size_t(want)].key.substr(0, wantSep),
              std::string(reinterpret_cast<const char*>(s.sep), s.sepLen));
    EXPECT_LE(s.pos, kTreeMaxUsed);
    EXPECT_LE(used - s.pos, kTreeMaxUsed);
  }
}

}   // namespace
