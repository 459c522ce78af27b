// heap.cpp - the installer's first-fit heap and the global operator new /
// delete that route into it.
// Owns: the process-wide InstHeap, the range of a released region (so that
// late deletes into it are ignored), the routing.
// Every walk of the free list checks each block (inside the committed part,
// tagged, behind the end of its predecessor) before it trusts it, so a
// damaged list ends a call instead of sending it into foreign memory, and
// InstHeapFree checks the whole list before it changes anything.
#include "installer/heap.h"

#include <cstdlib>
#include <new>

#include "foundation/newdelete.h"
#include "platform/pf_vm.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr size_t kGranule = 16;

InstHeapBlock* At(const InstHeap* h, uint32_t off) {
  return reinterpret_cast<InstHeapBlock*>(h->base + off);
}

// A free-list entry at off may be read: a whole header below the top, on the
// granule, at or behind minOff (the end of its predecessor), with the tag,
// and its data inside the committed part.
bool ListBlockOk(const InstHeap* h, uint32_t off, uint64_t minOff) {
  if (off < minOff || off % kGranule != 0 || uint64_t(off) + kInstHeapHeader > h->top) return false;
  const InstHeapBlock* b = At(h, off);
  return b->tag == kInstHeapTag && uint64_t(off) + kInstHeapHeader + b->size <= h->top;
}

uint64_t EndOf(const InstHeap* h, uint32_t off) {
  return uint64_t(off) + kInstHeapHeader + At(h, off)->size;
}

}  // namespace

int InstHeapInit(InstHeap* h, size_t reserve) {
  if (h->active) return 1;
  if (reserve == 0 || reserve > kInstHeapMaxReserve) return 0;
  const size_t page = PfVmPageSize();
  const size_t size = (reserve + page - 1) & ~(page - 1);
  if (size > kInstHeapMaxReserve) return 0;
  void* p = PfVmReserve(size);
  if (p == nullptr) return 0;
  uint32_t shift = 0;
  for (size_t s = page; s > 1; s >>= 1) ++shift;
  h->base = static_cast<uint8_t*>(p);
  h->size = uint32_t(size);
  h->page = uint32_t(page);
  h->pageShift = shift;
  h->top = 0;
  h->firstFree = 0;   // the top: no free block
  h->active = 1;
  return 1;
}

void* InstHeapAlloc(InstHeap* h, size_t n) {
  if (!h->active || n > h->size) return nullptr;
  const uint32_t d = uint32_t((n + kGranule - 1) & ~(kGranule - 1));

  // First fit, remembering the last two blocks for the grow case.
  uint32_t chosen = kNone, chosenPrev = kNone;
  uint32_t prev = kNone, prevPrev = kNone;
  uint64_t minOff = 0;
  for (uint32_t cur = h->firstFree; cur < h->top;) {
    if (!ListBlockOk(h, cur, minOff)) return nullptr;
    InstHeapBlock* b = At(h, cur);
    if (b->size >= d) {
      chosen = cur;
      chosenPrev = prev;
      break;
    }
    prevPrev = prev;
    prev = cur;
    minOff = EndOf(h, cur);
    cur = b->next;
  }

  if (chosen == kNone) {
    // Commit at the top: grow the last free block when it ends there, else
    // make a new block behind it.
    const uint32_t last = prev;
    const bool grow = last != kNone && EndOf(h, last) == h->top;
    const uint64_t need = grow ? uint64_t(d) - At(h, last)->size : uint64_t(d) + kInstHeapHeader;
    uint64_t bytes = ((need >> h->pageShift) + 1) << h->pageShift;
    const uint64_t room = uint64_t(h->size) - h->top;
    if (bytes > room) bytes = room;   // the end of the reservation
    if (bytes < need || PfVmCommit(h->base + h->top, size_t(bytes)) != 0) return nullptr;
    if (grow) {
      At(h, last)->size += uint32_t(bytes);
      chosen = last;
      chosenPrev = prevPrev;
    } else {
      InstHeapBlock* nb = At(h, h->top);
      nb->tag = kInstHeapTag;
      nb->size = uint32_t(bytes) - kInstHeapHeader;
      nb->mark = 0;
      if (last != kNone) At(h, last)->next = h->top;
      else h->firstFree = h->top;
      chosen = h->top;
      chosenPrev = last;
    }
    h->top += uint32_t(bytes);
    At(h, chosen)->next = h->top;
  }

  InstHeapBlock* c = At(h, chosen);
  uint32_t succ = c->next;
  if (c->size - d > kInstHeapSplitMin) {
    const uint32_t rest = chosen + kInstHeapHeader + d;
    InstHeapBlock* r = At(h, rest);
    r->tag = kInstHeapTag;
    r->next = c->next;
    r->size = c->size - d - kInstHeapHeader;
    r->mark = 0;
    c->size = d;
    succ = rest;
  }
  if (chosenPrev == kNone) h->firstFree = succ;
  else At(h, chosenPrev)->next = succ;
  c->mark = kInstHeapUsed;
  return h->base + chosen + kInstHeapHeader;
}

int InstHeapFree(InstHeap* h, void* p) {
  if (p == nullptr) return 1;
  if (!h->active) return 0;
  // Range first: nothing in front of a foreign pointer is read.
  const auto u = reinterpret_cast<uintptr_t>(p);
  const auto b = reinterpret_cast<uintptr_t>(h->base);
  if (u < b + kInstHeapHeader || u >= b + h->top || (u - b) % kGranule != 0) return 0;
  const uint32_t off = uint32_t(u - b) - kInstHeapHeader;
  InstHeapBlock* blk = At(h, off);
  if (blk->tag != kInstHeapTag || blk->mark != kInstHeapUsed ||
      uint64_t(off) + kInstHeapHeader + blk->size > h->top)
    return 0;
  const uint64_t end = EndOf(h, off);

  // Check the whole list and find the insertion point before changing anything.
  uint32_t before = kNone;
  uint64_t minOff = 0;
  for (uint32_t cur = h->firstFree; cur < h->top;) {
    if (!ListBlockOk(h, cur, minOff)) return 0;
    if (cur < end && EndOf(h, cur) > off) return 0;   // overlaps the block: damaged
    if (cur < off) before = cur;
    minOff = EndOf(h, cur);
    cur = At(h, cur)->next;
  }

  blk->mark = 0;
  if (before == kNone) {
    blk->next = h->firstFree;
    h->firstFree = off;
  } else {
    blk->next = At(h, before)->next;
    At(h, before)->next = off;
  }

  // Merge pass; every block was checked above.
  uint32_t last = kNone;
  for (uint32_t cur = h->firstFree; cur < h->top;) {
    InstHeapBlock* c = At(h, cur);
    if (EndOf(h, cur) == c->next && c->next < h->top) {
      const InstHeapBlock* s = At(h, c->next);
      c->size += kInstHeapHeader + s->size;
      c->next = s->next;
      continue;
    }
    last = cur;
    cur = c->next;
  }

  // Give the whole pages of a large free top back.
  if (last != kNone && EndOf(h, last) == h->top) {
    InstHeapBlock* l = At(h, last);
    if (uint64_t(l->size) >= uint64_t(kInstHeapGiveBackPages) * h->page + kInstHeapGiveBackExtra) {
      const uint32_t amount = l->size & ~(h->page - 1);
      if (PfVmDecommit(h->base + h->top - amount, amount) != 0) return 0;
      h->top -= amount;
      l->size -= amount;
      l->next = h->top;
    }
  }
  return 1;
}

void InstHeapRelease(InstHeap* h) {
  if (!h->active) return;
  h->active = 0;
  PfVmDecommit(h->base, h->size);
  PfVmRelease(h->base, h->size);
  *h = InstHeap{};
}

// ---- the process-wide heap ----

namespace {

// Zero before the program entry runs: static initialisation only.
constinit InstHeap g{};
// The range of the last released region: deletes into it are ignored. Only
// compared, never read through.
constinit uintptr_t gGoneLo = 0, gGoneHi = 0;

bool InActive(uintptr_t u) {
  const auto b = reinterpret_cast<uintptr_t>(g.base);
  return g.active && u >= b && u < b + g.size;
}

void* Platform(size_t n) { return std::malloc(n ? n : 1); }

// Asks get until it gives memory, calling the new handler in between; without
// a handler the plain forms throw and the nothrow forms give null.
template <class Get>
void* WithHandler(Get get, bool nothrow) {
  for (;;) {
    void* p = get();
    if (p != nullptr) return p;
    std::new_handler nh = std::get_new_handler();
    if (nh == nullptr) {
      if (nothrow) return nullptr;
      throw std::bad_alloc();
    }
    if (!nothrow) {
      nh();
      continue;
    }
    try {
      nh();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
}

void* RouteNew(size_t n, bool nothrow) {
  return WithHandler([n] { return g.active ? InstHeapAlloc(&g, n) : Platform(n); }, nothrow);
}

// The heap aligns to 16; stricter alignments come from the platform heap.
void* RouteNewAligned(size_t n, std::align_val_t al, bool nothrow) {
  const size_t a = size_t(al);
  if (a <= kGranule) return RouteNew(n, nothrow);
  return WithHandler(
      [n, a]() -> void* {
        const size_t r = (n + a - 1) & ~(a - 1);
        return r >= n ? std::aligned_alloc(a, r ? r : a) : nullptr;
      },
      nothrow);
}

void RouteDelete(void* p) noexcept {
  if (p == nullptr) return;
  const auto u = reinterpret_cast<uintptr_t>(p);
  if (InActive(u)) {
    InstHeapFree(&g, p);
    return;
  }
  if (u >= gGoneLo && u < gGoneHi) return;
  std::free(p);
}

}  // namespace

int InstMemInit(size_t reserve) {
  if (g.active) return 1;
  if (!InstHeapInit(&g, reserve)) return 0;
#if defined(__SANITIZE_ADDRESS__)
  // Objects in the region hold pointers to platform-heap objects.
  __lsan_register_root_region(g.base, g.size);
#endif
  return 1;
}

void* InstMemAlloc(size_t n) { return InstHeapAlloc(&g, n); }

int InstMemFree(void* p) { return InstHeapFree(&g, p); }

void InstMemRelease() {
  if (!g.active) return;
  const auto lo = reinterpret_cast<uintptr_t>(g.base);
  const uintptr_t hi = lo + g.size;
#if defined(__SANITIZE_ADDRESS__)
  __lsan_unregister_root_region(g.base, g.size);
#endif
  InstHeapRelease(&g);
  gGoneLo = lo;
  gGoneHi = hi;
}

const InstHeap& InstMemState() { return g; }

// ---- global operator new / delete ----

T52_REPLACE_GLOBAL_NEW(RouteNew, RouteNewAligned, RouteDelete)
