// The cache: eviction by count and size limits from the LRU end, skipping
// locked elements and the new one; Find refreshes; Delete only of members.
#include "foundation/cachemgr.h"

#include <gtest/gtest.h>
#include <set>
#include <vector>

namespace {
std::set<int> gAlive;

// Items made with new are tracked; probes and stack items are not.
struct Item : cCacheElm {
  explicit Item(int k, uint32_t sz = 1, int locks = 0, bool tracked = true) : k(k), tracked(tracked) {
    size = sz;
    lockCount = locks;
    if (tracked) gAlive.insert(k);
  }
  ~Item() override {
    if (tracked) gAlive.erase(k);
  }
  int k;
  bool tracked;
};

class Cache : public cCacheMgr {
 public:
  using cCacheMgr::cCacheMgr;
  int Compare(const cTreeElm* a, const cTreeElm* b) override {
    int x = static_cast<const Item*>(a)->k, y = static_cast<const Item*>(b)->k;
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  // Keys from the most to the least recently used.
  std::vector<int> ByUse() const {
    std::vector<int> out;
    for (cListElmDL* e = Head(); e; e = e->Succ()) out.push_back(static_cast<Item*>(e)->k);
    return out;
  }
};

cCacheElm* Find(Cache& c, int k) {
  Item key(k, 0, 0, false);
  return c.Find(&key);
}
}  // namespace

TEST(CacheMgr, CountLimitKeepsTheMostRecentlyUsed) {
  gAlive.clear();
  {
    Cache c(0, 2);
    EXPECT_EQ(1, c.Insert(new Item(1)));
    EXPECT_EQ(1, c.Insert(new Item(2)));
    EXPECT_EQ(1, c.Insert(new Item(3)));   // evicts 1
    EXPECT_EQ((std::vector<int>{3, 2}), c.ByUse());
    EXPECT_EQ(2u, c.Count());
    EXPECT_EQ(0u, gAlive.count(1));
    EXPECT_NE(nullptr, Find(c, 2));        // 2 becomes the most recent
    EXPECT_EQ(1, c.Insert(new Item(4)));   // evicts 3
    EXPECT_EQ((std::vector<int>{4, 2}), c.ByUse());
    EXPECT_EQ(nullptr, Find(c, 3));
  }
  EXPECT_TRUE(gAlive.empty()) << "destructor deletes the rest";
}

TEST(CacheMgr, LockedElementsAreSkippedByEviction) {
  gAlive.clear();
  Cache c(0, 2);
  c.Insert(new Item(1, 1, /*locks=*/1));
  c.Insert(new Item(2));
  c.Insert(new Item(3));   // 1 is locked: 2 goes instead
  EXPECT_EQ((std::vector<int>{3, 1}), c.ByUse());
  auto* one = static_cast<Item*>(Find(c, 1));
  auto* three = static_cast<Item*>(Find(c, 3));
  three->lockCount = 1;
  c.Insert(new Item(4));   // all others locked, the new one stays: over the limit
  EXPECT_EQ(3u, c.Count());
  one->lockCount = 0;
  three->lockCount = 0;
  c.Insert(new Item(5));   // one step only: the LRU (1) goes, still one over
  EXPECT_EQ((std::vector<int>{5, 4, 3}), c.ByUse());
  EXPECT_EQ(gAlive, (std::set<int>{3, 4, 5}));
}

TEST(CacheMgr, SizeLimitAndDuplicatesAndDelete) {
  gAlive.clear();
  Cache c(100, 0);
  c.Insert(new Item(1, 60));
  c.Insert(new Item(2, 30));
  EXPECT_EQ(90u, c.TotalSize());
  c.Insert(new Item(3, 20));   // 110 > 100: 1 goes
  EXPECT_EQ(50u, c.TotalSize());
  EXPECT_EQ((std::vector<int>{3, 2}), c.ByUse());

  Item dup(2, 5, 0, false);
  EXPECT_EQ(0, c.Insert(&dup));   // an equal element is there
  EXPECT_EQ(50u, c.TotalSize());
  EXPECT_EQ(0, c.Delete(&dup));   // equal key, but not this element
  Item loose(9, 1, 0, false);
  EXPECT_EQ(0, c.Delete(&loose));
  EXPECT_EQ(2u, c.Count());

  EXPECT_EQ(1, c.Delete(static_cast<Item*>(Find(c, 2))));
  EXPECT_EQ(20u, c.TotalSize());
  EXPECT_EQ((std::vector<int>{3}), c.ByUse());
  c.DeleteAll();
  EXPECT_EQ(0u, c.TotalSize());
  EXPECT_EQ(0u, c.Count());
  EXPECT_TRUE(c.ByUse().empty());
  EXPECT_TRUE(gAlive.empty());
}
