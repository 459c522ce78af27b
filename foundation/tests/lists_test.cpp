// Intrusive lists and stacks: cListDL against std::list on several lists
// sharing one pool of elements (with resets, walks that remove), the edge
// cases, and the stale-id case that the process-wide id counter fixes.
#include "foundation/lists.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {
int gDestroyed = 0;

struct DLElm : cListElmDL {
  explicit DLElm(int v = 0) : v(v) {}
  ~DLElm() override { ++gDestroyed; }
  int v;
};
struct SElm : cListElm {
  explicit SElm(int v = 0) : v(v) {}
  ~SElm() override { ++gDestroyed; }
  int v;
};
struct StElm : cStackElm {
  explicit StElm(int v = 0) : v(v) {}
  ~StElm() override { ++gDestroyed; }
  int v;
};

std::vector<int> Forward(cListDL& l) {
  std::vector<int> out;
  for (cListElmDL* e = l.First(); e; e = l.Next()) out.push_back(static_cast<DLElm*>(e)->v);
  return out;
}
std::vector<int> Backward(cListDL& l) {
  std::vector<int> out;
  for (cListElmDL* e = l.Last(); e; e = l.Prev()) out.push_back(static_cast<DLElm*>(e)->v);
  return out;
}
}  // namespace

TEST(ListDL, AgreesWithStdListOnSeveralListsSharingElements) {
  constexpr int kElms = 40, kLists = 3;
  std::vector<std::unique_ptr<DLElm>> pool;
  for (int i = 0; i < kElms; ++i) pool.push_back(std::make_unique<DLElm>(i));
  std::array<cListDL, kLists> lists;
  std::array<std::list<int>, kLists> model;
  std::vector<int> owner(kElms, -1);   // model: which list holds the element
  std::mt19937 rng(11);
  auto remove = [&](int l, int v) {
    model[size_t(l)].remove(v);
    owner[size_t(v)] = -1;
  };
  for (int step = 0; step < 20000; ++step) {
    int l = int(rng() % kLists), v = int(rng() % kElms), r = int(rng() % kElms);
    cListDL& L = lists[size_t(l)];
    auto& M = model[size_t(l)];
    DLElm* e = pool[size_t(v)].get();
    DLElm* ref = pool[size_t(r)].get();
    // An element may be given to the list that holds it or to any list
    // while it is in none; Remove and references may be anything.
    bool mayLink = owner[size_t(v)] == -1 || owner[size_t(v)] == l;
    switch (rng() % 9) {
      case 0:
        if (!mayLink) break;
        if (owner[size_t(v)] == l) remove(l, v);
        L.Append(e), M.push_back(v), owner[size_t(v)] = l;
        break;
      case 1:
        if (!mayLink) break;
        if (owner[size_t(v)] == l) remove(l, v);
        L.Prepend(e), M.push_front(v), owner[size_t(v)] = l;
        break;
      case 2: case 3: {
        if (!mayLink) break;
        bool before = rng() & 1;
        if (owner[size_t(r)] == l && r != v) {
          if (owner[size_t(v)] == l) remove(l, v);
          auto it = std::find(M.begin(), M.end(), r);
          M.insert(before ? it : std::next(it), v);
          owner[size_t(v)] = l;
        }
        if (before) L.InsertBefore(e, ref);
        else L.InsertAfter(e, ref);
        break;
      }
      case 4: case 5:
        if (owner[size_t(v)] == l) remove(l, v);
        L.Remove(e);   // a non-member (in another list or none) is left alone
        break;
      case 6: {
        cListElmDL* h = L.RemoveFirst();
        ASSERT_EQ(M.empty() ? -1 : M.front(), h ? static_cast<DLElm*>(h)->v : -1);
        if (!M.empty()) remove(l, M.front());
        break;
      }
      case 7: {   // a walk that removes every third element it meets
        int i = 0;
        for (cListElmDL* x = L.First(); x; x = L.Next(), ++i)
          if (i % 3 == 0) {
            remove(l, static_cast<DLElm*>(x)->v);
            L.Remove(x);
          }
        break;
      }
      default:
        if (rng() % 8) break;   // reset rarely: the elements keep a stale id
        L.Reset();
        for (int x : M) owner[size_t(x)] = -1;
        M.clear();
    }
    ASSERT_EQ(int(M.size()), L.Count()) << "step " << step;
    if (step % 16 == 0 || L.Count() < 3) {
      ASSERT_EQ(std::vector<int>(M.begin(), M.end()), Forward(L)) << "step " << step;
      ASSERT_EQ(std::vector<int>(M.rbegin(), M.rend()), Backward(L)) << "step " << step;
    }
    for (int x = 0; x < kElms; ++x)
      for (int k = 0; k < kLists; ++k)
        ASSERT_EQ(owner[size_t(x)] == k, lists[size_t(k)].Contains(pool[size_t(x)].get()))
            << "element " << x << " list " << k << " step " << step;
  }
  for (auto& L : lists) L.Reset();
}

TEST(ListDL, EdgeCases) {
  DLElm a(1), b(2), c(3);
  cListDL l;

  // Append of the head moves it to the tail; the count stays.
  l.Append(&a), l.Append(&b), l.Append(&c);
  l.Append(&a);
  EXPECT_EQ((std::vector<int>{2, 3, 1}), Forward(l));
  EXPECT_EQ(3, l.Count());

  // Remove of an element in no list changes nothing.
  DLElm loose(9);
  l.Remove(&loose);
  EXPECT_EQ(3, l.Count());
  l.InsertBefore(&loose, &loose);   // reference not a member: nothing
  EXPECT_EQ(3, l.Count());
  EXPECT_FALSE(l.Contains(&loose));

  // Inserting next to itself does nothing.
  l.InsertAfter(&b, &b);
  EXPECT_EQ((std::vector<int>{2, 3, 1}), Forward(l));

  // Removing the current element during a walk visits each remaining once.
  std::vector<int> seen;
  for (cListElmDL* e = l.First(); e; e = l.Next()) {
    seen.push_back(static_cast<DLElm*>(e)->v);
    l.Remove(e);
  }
  EXPECT_EQ((std::vector<int>{2, 3, 1}), seen);
  EXPECT_EQ(0, l.Count());

  // Removing the element the walk would visit next moves the walk past it.
  l.Append(&a), l.Append(&b), l.Append(&c);
  seen.clear();
  for (cListElmDL* e = l.First(); e; e = l.Next()) {
    seen.push_back(static_cast<DLElm*>(e)->v);
    if (e == &a) l.Remove(&b);
  }
  EXPECT_EQ((std::vector<int>{1, 3}), seen);

  // After Reset a former member can be appended and counts 1.
  l.Reset();
  EXPECT_EQ(0, l.Count());
  EXPECT_FALSE(l.Contains(&a));
  l.Append(&c);
  EXPECT_EQ(1, l.Count());
  EXPECT_EQ((std::vector<int>{3}), Forward(l));
  EXPECT_EQ(&c, l.RemoveFirst());
  EXPECT_EQ(nullptr, l.RemoveFirst());
  EXPECT_EQ(nullptr, l.First());
  EXPECT_EQ(nullptr, l.Next());
}

TEST(ListDL, AnElementLeftByAnotherListsResetIsNoMember) {
  // With ids counted per list from -2 downwards, a list made after another
  // list's Reset had the id the stale elements still carry.
  auto x = std::make_unique<DLElm>(1), y = std::make_unique<DLElm>(2);
  auto first = std::make_unique<cListDL>();
  first->Append(x.get());
  first->Append(y.get());
  first->Reset();   // x and y keep their old stamp, their links point at each other
  cListDL second;
  second.Remove(x.get());           // would unlink a stranger
  EXPECT_EQ(0, second.Count());
  DLElm z(3);
  second.InsertAfter(&z, y.get());  // y is no reference into this list
  EXPECT_EQ(0, second.Count());
  second.Append(x.get());
  EXPECT_EQ(1, second.Count());
  EXPECT_EQ((std::vector<int>{1}), Forward(second));
  EXPECT_EQ((std::vector<int>{1}), Backward(second));
  first->Append(y.get());           // the reset list itself does not see its old members
  EXPECT_EQ(1, first->Count());
  EXPECT_FALSE(first->Contains(x.get()));
  second.Reset();
  first->Reset();
}

TEST(ListDL, DeleteAllDeletesEveryElement) {
  cListDL l;
  for (int i = 0; i < 5; ++i) l.Append(new DLElm(i));
  gDestroyed = 0;
  l.DeleteAll();
  EXPECT_EQ(5, gDestroyed);
  EXPECT_EQ(0, l.Count());
  EXPECT_EQ(nullptr, l.First());
}

TEST(List, AppendWalkAndDeleteAll) {
  cList l;
  EXPECT_EQ(nullptr, l.First());
  for (int i = 0; i < 4; ++i) l.Append(new SElm(i));
  std::vector<int> seen;
  for (cListElm* e = l.First(); e; e = l.Next()) seen.push_back(static_cast<SElm*>(e)->v);
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), seen);
  EXPECT_EQ(4, l.Count());
  gDestroyed = 0;
  l.DeleteAll();
  EXPECT_EQ(4, gDestroyed);
  auto* one = new SElm(7);
  l.Append(one);
  EXPECT_EQ(1, l.Count());
  EXPECT_EQ(one, l.First());
  EXPECT_EQ(nullptr, l.Next());
  l.DeleteAll();
}

TEST(Stack, PushPopAndDeleteAll) {
  cStack s;
  EXPECT_EQ(nullptr, s.Pop());
  StElm a(1), b(2);
  s.Push(&a);
  s.Push(&b);
  EXPECT_EQ(&b, s.Pop());
  EXPECT_EQ(&a, s.Pop());
  EXPECT_EQ(nullptr, s.Pop());
  for (int i = 0; i < 3; ++i) s.Push(new StElm(i));
  gDestroyed = 0;
  s.DeleteAll();
  EXPECT_EQ(3, gDestroyed);
  EXPECT_EQ(nullptr, s.Top());
}

TEST(NameElm, SetNameCopiesOrBorrows) {
  char text[] = "alpha";
  cNameElm n(text, 0);
  EXPECT_EQ(text, n.Name());   // borrowed
  EXPECT_EQ(0, n.Owned());
  n.SetName(text, 1);
  EXPECT_NE(text, n.Name());   // own copy
  EXPECT_STREQ("alpha", n.Name());
  std::strcpy(text, "beta!");
  EXPECT_STREQ("alpha", n.Name());
  n.SetName(n.Name(), 1);      // its own copy as the new name
  EXPECT_STREQ("alpha", n.Name());
  n.SetName(nullptr, 1);
  EXPECT_EQ(nullptr, n.Name());
  EXPECT_EQ(0, n.Owned());
  n.SetName("gamma", 1);       // freed by the destructor (ASan checks)
  cStackElmName sn;
  sn.SetName("delta", 1);
  EXPECT_STREQ("delta", sn.Name());
}
