// The red-black tree against std::set: every operation, the five FindNear
// relations and the cursor walks, with the red-black invariants and the
// height bound checked after each step; also with a tiny cursor path bound,
// so the walks that leave the path are covered too.
#include "foundation/rbtree.h"

#include <cmath>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {
struct IntElm : cTreeElm {
  explicit IntElm(int v) : v(v) {}
  int v;
};

class IntTree : public cTreeBC {
 public:
  int Compare(const cTreeElm* key, const cTreeElm* elm) override {
    int a = static_cast<const IntElm*>(key)->v, b = static_cast<const IntElm*>(elm)->v;
    return a < b ? -1 : (a > b ? 1 : 0);
  }
  void DeleteElement(cTreeElm* e) override {
    deleted.push_back(static_cast<IntElm*>(e)->v);
    cTreeBC::DeleteElement(e);
  }
  void PrintText(const char* t) override { out += t; }
  void PrintElement(cTreeElm* e) override { out += std::to_string(static_cast<IntElm*>(e)->v) + "\n"; }
  using cTreeBC::Nil;
  using cTreeBC::Root;
  using cTreeBC::SetPathLimit;
  std::vector<int> deleted;
  std::string out;

  // Black height of the subtree, or -1 on a broken invariant; also the height.
  int Check(const cTreeElm* n, int lo, int hi, int* height) {
    if (n == Nil()) {
      *height = 0;
      return 1;
    }
    int v = static_cast<const IntElm*>(n)->v;
    if (v <= lo || v >= hi) return -1;   // order
    if (n->colour == 1 && (n->left->colour == 1 || n->right->colour == 1)) return -1;   // red-red
    int hl = 0, hr = 0;
    int bl = Check(n->left, lo, v, &hl), br = Check(n->right, v, hi, &hr);
    if (bl < 0 || br < 0 || bl != br) return -1;   // black heights
    *height = 1 + std::max(hl, hr);
    return bl + (n->colour == 0 ? 1 : 0);
  }
  // Empty string when the tree is a valid red-black tree of count n.
  std::string Invariants() {
    if (Nil()->colour != 0 || Nil()->left != Nil() || Nil()->right != Nil()) return "sentinel";
    if (Root()->colour != 0) return "red root";
    int h = 0;
    if (Check(Root(), INT32_MIN, INT32_MAX, &h) < 0) return "red-black or order";
    if (h > 2 * std::log2(double(Count()) + 1) + 1e-9) return "height " + std::to_string(h);
    return "";
  }
};

struct Pool {
  std::vector<std::unique_ptr<IntElm>> elm;
  explicit Pool(int n) {
    for (int i = 0; i < n; ++i) elm.push_back(std::make_unique<IntElm>(i));
  }
  IntElm* operator[](int i) { return elm[size_t(i)].get(); }
};

int V(cTreeElm* e) { return e ? static_cast<IntElm*>(e)->v : -1; }

// The model's answer for FindNear.
int Near(const std::set<int>& s, int k, int rel) {
  switch (rel) {
    case -2: { auto it = s.lower_bound(k); return it == s.begin() ? -1 : *std::prev(it); }
    case -1: { auto it = s.upper_bound(k); return it == s.begin() ? -1 : *std::prev(it); }
    case 0: return s.count(k) ? k : -1;
    case 1: { auto it = s.lower_bound(k); return it == s.end() ? -1 : *it; }
    default: { auto it = s.upper_bound(k); return it == s.end() ? -1 : *it; }
  }
}

// Walks from the cursor in one direction and compares with the model.
void ExpectWalk(IntTree& t, const std::set<int>& s, int from, bool forward, int steps) {
  auto it = s.find(from);
  ASSERT_NE(it, s.end());
  for (int i = 0; i < steps; ++i) {
    int want;
    if (forward) {
      ++it;
      want = it == s.end() ? -1 : *it;
    } else {
      want = it == s.begin() ? -1 : *std::prev(it);
      if (it != s.begin()) --it;
    }
    ASSERT_EQ(want, V(forward ? t.Next() : t.Prev())) << "step " << i << " from " << from;
    if (want < 0) return;
  }
}

void RunModel(uint32_t seed, int pathLimit) {
  SCOPED_TRACE("seed " + std::to_string(seed) + " path limit " + std::to_string(pathLimit));
  constexpr int kKeys = 600;
  Pool pool(kKeys);
  IntTree t;
  t.SetPathLimit(pathLimit);
  std::set<int> model;
  std::mt19937 rng(seed);
  for (int step = 0; step < 6000; ++step) {
    int k = int(rng() % kKeys);
    IntElm key(k);
    switch (rng() % 8) {
      case 0: case 1: case 2: {   // insert (biased, so the tree grows)
        int want = model.insert(k).second ? 1 : 0;
        ASSERT_EQ(want, t.Insert(pool[k]));
        break;
      }
      case 3: case 4:
        ASSERT_EQ(int(model.erase(k)), t.Remove(&key));
        break;
      case 5: {
        cTreeElm* e = t.Find(&key);
        ASSERT_EQ(model.count(k) ? k : -1, V(e));
        if (e) ExpectWalk(t, model, k, rng() & 1, 5);
        else ASSERT_EQ(nullptr, t.Next());   // a failed Find clears the cursor
        break;
      }
      case 6: {
        int rel = int(rng() % 5) - 2;
        cTreeElm* e = t.FindNear(&key, rel);
        int want = Near(model, k, rel);
        ASSERT_EQ(want, V(e)) << "key " << k << " relation " << rel;
        if (e) ExpectWalk(t, model, want, rng() & 1, 5);
        break;
      }
      default: {   // whole walks both ways
        std::vector<int> fwd, back;
        for (cTreeElm* e = t.First(); e; e = t.Next()) fwd.push_back(V(e));
        for (cTreeElm* e = t.Last(); e; e = t.Prev()) back.push_back(V(e));
        ASSERT_EQ(std::vector<int>(model.begin(), model.end()), fwd);
        ASSERT_EQ(std::vector<int>(model.rbegin(), model.rend()), back);
      }
    }
    ASSERT_EQ(model.size(), t.Count());
    ASSERT_EQ("", t.Invariants()) << "after step " << step;
  }
  t.Reset();   // the pool owns the elements
}
}  // namespace

TEST(TreeBC, AgreesWithSetUnderRandomOperations) {
  for (uint32_t seed : {1u, 2u, 3u}) RunModel(seed, cTreeBC::kPathMax);
}

TEST(TreeBC, WalksStayRightWhenTheCursorPathIsTooShort) {
  // Height exceeds these bounds, so cursors leave the path and must be
  // found again from the root (never written past the path array).
  for (int limit : {2, 3, 5}) RunModel(7u + uint32_t(limit), limit);
}

TEST(TreeBC, AscendingInsertsWalkInOrderWithinTheHeightBound) {
  constexpr int kN = 10000;
  Pool pool(kN + 1);
  IntTree t;
  for (int i = 1; i <= kN; ++i) ASSERT_EQ(1, t.Insert(pool[i]));
  EXPECT_EQ("", t.Invariants());
  int want = 1;
  for (cTreeElm* e = t.First(); e; e = t.Next()) ASSERT_EQ(want++, V(e));
  EXPECT_EQ(kN + 1, want);
  t.Reset();
}

TEST(TreeBC, EdgeCases) {
  Pool pool(40);
  IntTree t;
  for (int v : {10, 20, 30}) t.Insert(pool[v]);
  IntElm dup(20);
  EXPECT_EQ(0, t.Insert(&dup));   // equal element present
  EXPECT_EQ(3u, t.Count());

  struct Case { int key, rel, want; };
  const Case kCases[] = {
      {35, 1, -1}, {35, 2, -1}, {35, -1, 30}, {35, -2, 30}, {5, -1, -1}, {5, -2, -1},
      {5, 1, 10},  {20, -2, 10}, {20, -1, 20}, {20, 0, 20},  {20, 1, 20}, {20, 2, 30},
      {15, 0, -1}, {15, -1, 10}, {15, 2, 20},  {20, 3, -1},  {20, -3, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("key " + std::to_string(c.key) + " relation " + std::to_string(c.rel));
    IntElm k(c.key);
    EXPECT_EQ(c.want, V(t.FindNear(&k, c.rel)));
  }

  // No cursor: after Insert, and on an empty tree.
  t.First();
  IntElm k(25);
  t.Insert(pool[25]);
  EXPECT_EQ(nullptr, t.Next());
  t.Remove(&k);

  // Removing the root of a three-element tree.
  IntElm root(20);
  EXPECT_EQ(1, t.Remove(&root));
  EXPECT_EQ(0, t.Remove(&root));
  EXPECT_EQ("", t.Invariants());
  EXPECT_EQ(10, V(t.First()));
  EXPECT_EQ(30, V(t.Next()));
  EXPECT_EQ(nullptr, t.Next());
  t.Reset();
  EXPECT_EQ(nullptr, t.First());
  EXPECT_EQ(nullptr, t.Last());
  EXPECT_EQ(0u, t.Count());
}

TEST(TreeBC, DeleteAllDeletesEveryElementOnceInPostOrder) {
  IntTree t;
  std::mt19937 rng(5);
  std::set<int> model;
  while (model.size() < 300) {
    int v = int(rng() % 100000);
    if (model.insert(v).second) t.Insert(new IntElm(v));
  }
  // Expected post-order from the structure before deletion.
  std::vector<int> want;
  struct Walk {
    static void Post(const cTreeElm* n, const cTreeElm* z, std::vector<int>& out) {
      if (n == z) return;
      Post(n->left, z, out);
      Post(n->right, z, out);
      out.push_back(static_cast<const IntElm*>(n)->v);
    }
  };
  Walk::Post(t.Root(), t.Nil(), want);
  t.DeleteAll();   // ASan reports a double or missing delete
  EXPECT_EQ(want, t.deleted);
  EXPECT_EQ(0u, t.Count());
  EXPECT_EQ(nullptr, t.First());
}

TEST(TreeBC, DumpDrawsTheTreeSideways) {
  Pool pool(8);
  IntTree t;
  for (int v : {1, 2, 3}) t.Insert(pool[v]);   // 2 black, 1 and 3 red
  t.Dump();
  EXPECT_EQ(" \xB3  \xC9\xCD" "1\n"
            " \xC0\xC4" "2\n"
            "    \xC8\xCD" "3\n",
            t.out);
  t.Reset();
}

TEST(TreeBCName, ModeOneIgnoresCaseThroughTheFoldTable) {
  struct Case { int mode; const char* stored; const char* key; bool found; };
  const Case kCases[] = {
      {1, "abc", "ABC", true},   {1, "ABC", "abc", true},   {0, "abc", "ABC", false},
      {0, "abc", "abc", true},   {1, "\xA3x", "\x93X", true},   // ä against Ä
      {0, "\xA3x", "\x93x", false}, {1, "abc", "abcd", false}, {1, "", "", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.stored + " / " + c.key);
    cTreeBCName t(c.mode);
    cTreeElmName stored(c.stored, 1);
    ASSERT_EQ(1, t.Insert(&stored));
    cTreeElmName key(c.key, 0);
    EXPECT_EQ(c.found ? &stored : nullptr, t.Find(&key));
    t.Reset();
  }
}

TEST(TreeBCName, OrdersByteWiseOrFolded) {
  const char* kNames[] = {"beta", "Alpha", "\xA3" "ber", "alpha2", "Gamma", "zeta", "BETA2"};
  struct Case { int mode; std::vector<std::string> want; };
  const Case kCases[] = {
      {0, {"Alpha", "BETA2", "Gamma", "alpha2", "beta", "zeta", "\xA3" "ber"}},
      // Folded: upper-case values, and ä folds to Ä (0x93), above 'Z'.
      {1, {"Alpha", "alpha2", "beta", "BETA2", "Gamma", "zeta", "\xA3" "ber"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    cTreeBCName t(c.mode);
    for (const char* n : kNames) ASSERT_EQ(1, t.Insert(new cTreeElmName(n, 1)));
    cTreeElmName dup("ALPHA", 0);
    EXPECT_EQ(c.mode == 1 ? 0 : 1, t.Insert(&dup)) << "equal under folding";
    if (c.mode != 1) t.Remove(&dup);
    std::vector<std::string> got;
    for (cTreeElm* e = t.First(); e; e = t.Next()) got.push_back(static_cast<cTreeElmName*>(e)->Name());
    EXPECT_EQ(c.want, got);
    t.DeleteAll();
  }
}
