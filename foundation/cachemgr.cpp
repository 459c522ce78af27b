// cachemgr.cpp - tree index plus LRU list, one eviction per insertion.
#include "foundation/cachemgr.h"

// Keeps each element in two inherited structures at once, the tree for lookup and the list for
// order of use, so both must gain and lose it together. Find and Insert put an element at the
// head, and eviction searches from the tail.
cCacheMgr::cCacheMgr(uint64_t maxSize, uint32_t maxCount) : maxSize_(maxSize), maxCount_(maxCount) {}

cCacheMgr::~cCacheMgr() { DeleteAll(); }

cCacheElm* cCacheMgr::Find(const cTreeElm* key) {
  auto* e = static_cast<cCacheElm*>(cTreeBC::Find(key));
  if (e) Prepend(e);
  return e;
}

int cCacheMgr::Insert(cCacheElm* e) {
  if (!cTreeBC::Insert(e)) return 0;
  Prepend(e);
  total_ += e->size;
  // One eviction may not be enough: with a limit of 100, adding 50 to 90 and evicting 10 leaves
  // 130.
  if ((maxSize_ != 0 && total_ > maxSize_) || (maxCount_ != 0 && Count() > maxCount_)) EvictOne(e);
  return 1;
}

void cCacheMgr::EvictOne(const cCacheElm* keep) {
  for (cListElmDL* l = Tail(); l != nullptr; l = l->Pred()) {
    auto* e = static_cast<cCacheElm*>(l);
    if (e->lockCount != 0 || e == keep) continue;
    Delete(e);
    return;
  }
}

int cCacheMgr::Delete(cCacheElm* e) {
  // Only this very element counts, not another that compares equal.
  if (e == nullptr || cTreeBC::Find(e) != e) return 0;
  cTreeBC::Remove(e);
  cListDL::Remove(e);
  // Takes off what Insert added, so size must not change while the element is cached.
  total_ -= e->size;
  delete e;
  return 1;
}

void cCacheMgr::DeleteAll() {
  total_ = 0;
  cListDL::Reset();
  cTreeBC::DeleteAll();
}
