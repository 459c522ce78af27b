// lists_test.cpp - the installer's list: order, count, the walk that allows
// removal, Reset.
#include "installer/lists.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The link part is a base class, so the list chains the caller's own objects and a static_cast
// from an element pointer gets back to value.
struct Item : inst::cListElmDL {
  explicit Item(int v) : value(v) {}
  int value;
};

// First() and Next() keep the position in the list itself, so calling this in the middle of
// another walk over the same list would disturb that walk.
std::vector<int> Walk(inst::cListDL& l) {
  std::vector<int> out;
  for (auto* e = l.First(); e != nullptr; e = l.Next()) out.push_back(static_cast<Item*>(e)->value);
  return out;
}

TEST(InstListTest, AppendAndRemoveKeepOrderAndCount) {
  inst::cListDL l;
  EXPECT_EQ(nullptr, l.First());
  EXPECT_EQ(0, l.Count());
  Item a(1), b(2), c(3);
  EXPECT_EQ(-1, a.Owner());
  l.Append(&a);
  l.Append(&b);
  l.Append(&c);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), Walk(l));
  EXPECT_EQ(3, l.Count());
  EXPECT_EQ(&a, l.Head());
  EXPECT_EQ(&c, l.Tail());
  EXPECT_EQ(-1, b.Owner());   // the mark never changes

  l.Remove(&b);   // middle
  EXPECT_EQ((std::vector<int>{1, 3}), Walk(l));
  EXPECT_EQ(&c, a.Succ());
  EXPECT_EQ(&a, c.Pred());
  EXPECT_EQ(nullptr, b.Succ());
  l.Remove(&a);   // head
  l.Remove(&c);   // last
  EXPECT_EQ(0, l.Count());
  EXPECT_EQ(nullptr, l.Head());
  EXPECT_EQ(nullptr, l.Tail());
  l.Append(&b);   // reusable after removal
  EXPECT_EQ((std::vector<int>{2}), Walk(l));
}

// Each case walks 1 to 4 and removes at removeAt. In the second case the walk stands on 2, removes
// 3 and then 2, and must go on to 4: seen is {1, 2, 4} and {1, 4} stays.
TEST(InstListTest, WalkSurvivesRemovalOfCurrentAndSuccessor) {
  struct Case { const char* what; int removeAt; bool alsoSuccessor; std::vector<int> seen, left; };
  const Case kCases[] = {
      {"current", 2, false, {1, 2, 3, 4}, {1, 3, 4}},
      {"current and successor", 2, true, {1, 2, 4}, {1, 4}},
      {"head", 1, false, {1, 2, 3, 4}, {2, 3, 4}},
      {"last", 4, false, {1, 2, 3, 4}, {1, 2, 3}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    inst::cListDL l;
    std::vector<Item*> items;
    for (int i = 1; i <= 4; ++i) {
      items.push_back(new Item(i));
      l.Append(items.back());
    }
    std::vector<int> seen;
    for (auto* e = l.First(); e != nullptr; e = l.Next()) {
      auto* it = static_cast<Item*>(e);
      seen.push_back(it->value);
      if (it->value != c.removeAt) continue;
      // The successor has to go first: removing an element clears its Succ(), so after Remove(it)
      // there would be no way to reach it.
      if (c.alsoSuccessor) l.Remove(it->Succ());
      l.Remove(it);
    }
    EXPECT_EQ(c.seen, seen);
    EXPECT_EQ(c.left, Walk(l));
    EXPECT_EQ(int(c.left.size()), l.Count());
    // The vector still holds the removed items too, so each is deleted once, and only after the
    // last walk through their links.
    for (Item* it : items) delete it;
  }
}

TEST(InstListTest, ResetForgetsWithoutTouching) {
  inst::cListDL l;
  Item a(1), b(2);
  l.Append(&a);
  l.Append(&b);
  // Starts a walk, so that Reset has a position to forget as well as elements.
  l.First();
  l.Reset();
  EXPECT_EQ(0, l.Count());
  EXPECT_EQ(nullptr, l.First());
  EXPECT_EQ(nullptr, l.Next());
  EXPECT_EQ(&b, a.Succ());   // the elements keep their links
  inst::cListDL other;
  // Both elements arrive with old links. Append must overwrite them, or a's link to b would turn
  // the new order 2, 1 into a loop.
  other.Append(&b);
  other.Append(&a);
  EXPECT_EQ((std::vector<int>{2, 1}), Walk(other));
}

}  // namespace
