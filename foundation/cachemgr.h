// cachemgr.h - a cache: a tree index plus an LRU list with size and count limits.
// Owns: cCacheElm, cCacheMgr.
// The derived class supplies Compare (the tree order). The list holds the
// same elements by use, most recent at the head. An insertion that puts the
// cache over a limit evicts one element: the least recently used one whose
// lock count is 0 and that is not the new element; if all near the tail are
// locked the cache stays over its limits for now.
// The cache owns its elements: eviction, Delete and DeleteAll delete them.
// Not thread-safe: guarded by the owner's mutex.
#pragma once

#include <cstdint>

#include "foundation/lists.h"
#include "foundation/rbtree.h"

class cCacheElm : public cTreeElm, public cListElmDL {
 public:
  uint32_t size = 0;   // what the element counts against the size limit
  int lockCount = 0;   // nonzero: never evicted
};

class cCacheMgr : public cTreeBC, public cListDL {
 public:
  // 0 = no limit.
  cCacheMgr(uint64_t maxSize, uint32_t maxCount);
  ~cCacheMgr() override;   // DeleteAll

  // The element equal to key, moved to the head of the use list; or null.
  cCacheElm* Find(const cTreeElm* key);
  // 0 when an equal element is there; else indexes e, puts it at the head,
  // adds its size and evicts at most one element when over a limit; 1.
  int Insert(cCacheElm* e);
  // 0 when e is not in the cache; else unlinks, uncounts and deletes it; 1.
  int Delete(cCacheElm* e);
  // Deletes every element; total 0.
  void DeleteAll();

  uint64_t TotalSize() const { return total_; }
  uint32_t Count() const { return cTreeBC::Count(); }

 private:
  void EvictOne(const cCacheElm* keep);

  const uint64_t maxSize_;
  const uint32_t maxCount_;
  uint64_t total_ = 0;
};
