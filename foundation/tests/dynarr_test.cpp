// The sparse array: levels grow by 8 bits at the root, Get stops at empty
// slots, Put replaces and counts, DeleteAll deletes every element; and a
// random run against std::map.
#include "foundation/dynarr.h"

#include <climits>
#include <gtest/gtest.h>
#include <map>
#include <random>

namespace {
int gLive = 0;
struct Elm : cDynArrElm {
  Elm() { ++gLive; }
  ~Elm() override { --gLive; }
};
}  // namespace

TEST(DynArr, LevelsGrowWithTheIndex) {
  struct Case { int index, shift; };
  const Case kCases[] = {{0, 0}, {255, 0}, {256, 8}, {65535, 8}, {65536, 16},
                         {70000, 16}, {16777216, 24}, {INT_MAX, 24}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.index);
    cDynArr a;
    auto* e = new Elm;
    EXPECT_EQ(nullptr, a.Put(c.index, e));
    EXPECT_EQ(c.shift, a.LevelShift());
    EXPECT_EQ(e, a.Get(c.index));
    EXPECT_EQ(c.index, e->index);
    EXPECT_EQ(nullptr, a.Get(c.index == 0 ? 1 : c.index - 1));
    EXPECT_EQ(1, a.Count());
  }
  EXPECT_EQ(0, gLive) << "the destructor deletes the elements";
}

TEST(DynArr, EdgeCases) {
  cDynArr a;
  EXPECT_EQ(nullptr, a.Get(0));
  EXPECT_EQ(nullptr, a.Get(-1));
  auto* e = new Elm;
  EXPECT_EQ(nullptr, a.Put(70000, e));   // two levels on an empty array
  EXPECT_EQ(16, a.LevelShift());
  EXPECT_EQ(nullptr, a.Get(69999));
  EXPECT_EQ(nullptr, a.Get(1 << 24));     // beyond the levels
  {
    Elm neg;
    EXPECT_EQ(nullptr, a.Put(-5, &neg));  // stores nothing
    EXPECT_EQ(-1, neg.index);
    EXPECT_EQ(1, a.Count());
  }

  auto* f = new Elm;
  EXPECT_EQ(e, a.Put(70000, f));          // replaced: the old one comes back
  EXPECT_EQ(-1, e->index);
  EXPECT_EQ(1, a.Count());
  delete e;
  EXPECT_EQ(nullptr, a.Put(12, f));       // moves: never in two slots
  EXPECT_EQ(nullptr, a.Get(70000));
  EXPECT_EQ(f, a.Get(12));
  EXPECT_EQ(1, a.Count());
  EXPECT_EQ(f, a.Put(12, nullptr));       // null empties the slot
  EXPECT_EQ(0, a.Count());
  delete f;
  a.Put(3, new Elm);
  a.Put(300000, new Elm);
  a.DeleteAll();
  EXPECT_EQ(0, gLive);
  EXPECT_EQ(0, a.LevelShift());
  EXPECT_EQ(0, a.Count());
  EXPECT_EQ(nullptr, a.Get(3));
}

TEST(DynArr, AgreesWithMapUnderRandomPuts) {
  cDynArr a;
  std::map<int, Elm*> model;
  std::mt19937 rng(3);
  for (int i = 0; i < 5000; ++i) {
    int idx = int(rng() % 4 == 0 ? rng() % 0x7FFFFFFF : rng() % 3000);
    if (rng() % 4 == 0) {
      auto it = model.find(idx);
      cDynArrElm* old = a.Put(idx, nullptr);
      ASSERT_EQ(it == model.end() ? nullptr : it->second, old);
      if (old) delete old, model.erase(it);
    } else {
      auto* e = new Elm;
      cDynArrElm* old = a.Put(idx, e);
      auto it = model.find(idx);
      ASSERT_EQ(it == model.end() ? nullptr : it->second, old);
      delete old;
      model[idx] = e;
    }
    ASSERT_EQ(int(model.size()), a.Count());
    int probe = int(rng() % 3000);
    auto it = model.find(probe);
    ASSERT_EQ(it == model.end() ? nullptr : it->second, a.Get(probe));
  }
  for (auto& [idx, e] : model) ASSERT_EQ(e, a.Get(idx));
  a.DeleteAll();
  EXPECT_EQ(0, gLive);
}
