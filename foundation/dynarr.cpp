// dynarr.cpp - the sparse array: radix tree of 256-slot tables.
#include "foundation/dynarr.h"

#include <cstdint>

// Elements still stored die with the array; one that must outlive it has to be taken out with
// Put(index, nullptr) first.
cDynArr::~cDynArr() { DeleteAll(); }

cDynArrElm* cDynArr::Get(int index) const {
  if (index < 0 || root_ == nullptr) return nullptr;
  uint32_t i = uint32_t(index);
  // Indexes beyond the root's reach would otherwise alias a lower slot. At shift 24 the root
  // covers all 32 bits, and a shift by 32 would be undefined.
  if (shift_ < 24 && (i >> (shift_ + 8)) != 0) return nullptr;
  cDynArrElm* e = root_;
  for (int s = shift_;; s -= 8) {
    e = static_cast<cDynArrTab*>(e)->slot[(i >> s) & 255];
    if (e == nullptr || s == 0) return e;
  }
}

cDynArrElm* cDynArr::Put(int index, cDynArrElm* e) {
  if (index < 0) return nullptr;
  uint32_t i = uint32_t(index);
  // An element lives in one slot only: a second slot would delete it twice.
  if (e != nullptr && e->index >= 0 && e->index != index && Get(e->index) == e) Put(e->index, nullptr);
  if (e == nullptr && Get(index) == nullptr) return nullptr;   // nothing to empty: build nothing
  if (root_ == nullptr) root_ = new cDynArrTab;
  // Adds levels on top until the index fits. For index 300 at shift 0, the old table becomes slot
  // 0 of a new root; the element then goes to slot 1 there and slot 44 below.
  while (shift_ < 24 && (i >> (shift_ + 8)) != 0) {
    auto* t = new cDynArrTab;
    t->inner = 1;
    t->slot[0] = root_;
    root_ = t;
    shift_ += 8;
  }
  cDynArrTab* t = root_;
  for (int s = shift_; s > 0; s -= 8) {
    cDynArrElm*& next = t->slot[(i >> s) & 255];
    if (next == nullptr) {
      auto* n = new cDynArrTab;
      n->inner = s > 8;
      next = n;
    }
    t = static_cast<cDynArrTab*>(next);
  }
  cDynArrElm*& slot = t->slot[i & 255];
  cDynArrElm* old = slot;
  if (old == e) return nullptr;
  slot = e;
  if (old) old->index = -1;
  if (e) e->index = index;
  // Replacing one element by another leaves the count alone.
  if (old == nullptr) ++count_;
  if (e == nullptr) --count_;
  return old;
}

void cDynArr::FreeTab(cDynArrTab* t) {
  for (cDynArrElm* e : t->slot) {
    if (e == nullptr) continue;
    // inner tells tables from elements, so it must be right on each table.
    if (t->inner) FreeTab(static_cast<cDynArrTab*>(e));
    else delete e;
  }
  delete t;
}

void cDynArr::DeleteAll() {
  if (root_) FreeTab(root_);
  root_ = nullptr;
  shift_ = 0;
  count_ = 0;
}
