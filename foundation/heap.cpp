// heap.cpp - the own heap, page and big blocks, shared sections, counters,
// and the global operator new / delete.
// Owns: the region (reserved once, committed upwards from its base without
// gaps), the best-fit free index, the counters, page locking.
// Not here: page calls (platform/pf_vm), named sections (platform/pf_shm).
// Lock: one recursive mutex (Mu) guards everything below; commit and
// decommit run under it, nothing else is waited for. The counters are
// atomics so that the per-thread caches of operator new move bytes in and
// out of use without the mutex.
// Routing: mode 0 platform heap, 2 own heap (SysMemInit), 1 shut down
// (SysMemExit). operator delete of a pointer outside the region goes to
// the platform heap in every mode (it came from there: before SysMemInit,
// after SysMemExit, or over-aligned); inside the region it is freed in
// mode 2 and ignored in mode 1, because the region is gone.
#include "foundation/heap.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "foundation/newdelete.h"
#include "foundation/sysinfo.h"
#include "platform/pf_shm.h"
#include "platform/pf_vm.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {
using Blk = SysMemBlockHeader;

constexpr int kModePlatform = 0;
constexpr int kModeShutDown = 1;
constexpr int kModeOwn = 2;

constexpr size_t kMaxRegion = 0xFFFF0000u;   // block sizes and distances are u32
constexpr size_t kSlackPages = 32;           // committed beyond need, kept when giving back
constexpr size_t kGiveBackPages = 128;       // a free top this large is given back
constexpr uint64_t kMB = 1u << 20;
constexpr uint64_t kWsProbeMax = 0x70000000u;
constexpr uint32_t kBigHeader = 16;

static_assert(sizeof(Blk) == 16 && kSysMemMinBlock == 48 && alignof(std::max_align_t) <= kSysMemGranule);

struct HeapState {
  std::atomic<int> mode{kModePlatform};
  // Region: set by SysMemInit and kept after SysMemExit for routing deletes.
  uint8_t* base = nullptr;
  size_t size = 0;
  uint8_t* top = nullptr;      // commit top
  Blk* last = nullptr;         // block that ends at the top
  uint32_t pageShift = 12;
  size_t page = 4096;
  // Counters: what callers hold (a block in a thread cache is not in use).
  std::atomic<uint64_t> inUse{0}, peak{0};
  uint64_t reserved = 0;
  // Page locking.
  bool lockOn = false;
  uint64_t locked = 0;         // bytes we keep locked
  uint64_t wsMark = 0;         // working-set mark
};
constinit HeapState g;

// Neither the mutex nor the index may be destroyed: operator delete and the
// counters run until the very end of the process.
std::recursive_mutex& Mu() {
  alignas(std::recursive_mutex) static unsigned char store[sizeof(std::recursive_mutex)];
  static std::recursive_mutex* m = new (store) std::recursive_mutex;
  return *m;
}

alignas(cMemTreeBC) unsigned char gTreeStore[sizeof(cMemTreeBC)];
cMemTreeBC* gTree = nullptr;   // placed by SysMemInit

using Guard = std::lock_guard<std::recursive_mutex>;

size_t RoundPage(size_t n) { return (n + g.page - 1) & ~(g.page - 1); }
size_t PagesOf(size_t bytes) { return ((bytes - 1) >> g.pageShift) + 1; }   // bytes > 0

void CountAdd(uint64_t n) {
  uint64_t now = g.inUse.fetch_add(n, std::memory_order_relaxed) + n;
  uint64_t p = g.peak.load(std::memory_order_relaxed);
  while (now > p && !g.peak.compare_exchange_weak(p, now, std::memory_order_relaxed)) {
  }
}
void CountSub(uint64_t n) {
  uint64_t v = g.inUse.load(std::memory_order_relaxed);
  while (!g.inUse.compare_exchange_weak(v, v > n ? v - n : 0, std::memory_order_relaxed)) {
  }
}

// Locked memory grew by a or shrank by r bytes: keep the working set a
// little above it, moving it only when the mark leaves [L, L + 2 MB].
void WorkingSetAdjust(uint64_t a, uint64_t r) {
  g.locked = (g.locked > r ? g.locked - r : 0) + a;
  uint64_t L = g.locked;
  if (g.wsMark >= L && g.wsMark <= L + 2 * kMB) return;
  uint64_t f = L & ~(kMB - 1);
  g.wsMark = f + kMB;
  PfVmSetWorkingSet(f + 2 * kMB, f + 5 * kMB);
}

// Locking is best effort: a page that cannot be locked is still committed
// and usable, so a refusal (RLIMIT_MEMLOCK) is not an allocation failure.
void LockRange(void* p, size_t n) {
  WorkingSetAdjust(n, 0);
  PfVmLock(p, n);
}
void UnlockRange(void* p, size_t n) {
  PfVmUnlock(p, n);
  WorkingSetAdjust(0, n);
}

Blk* HdrOf(cMemTreeElm* e) { return reinterpret_cast<Blk*>(reinterpret_cast<uint8_t*>(e) - kSysMemHeader); }
cMemTreeElm* ElmOf(Blk* b) { return std::launder(reinterpret_cast<cMemTreeElm*>(b + 1)); }
uint8_t* Bytes(Blk* b) { return reinterpret_cast<uint8_t*>(b); }
// A block's tag is read across threads: a free looks at its neighbours'
// tags under the heap lock while their owner threads move them between used
// and cached without it (both mean "not free", so either reading serves).
// Hence relaxed atomic accesses, plain moves on the machine.
uint32_t TagOf(const Blk* b) {
  return std::atomic_ref<uint32_t>(const_cast<Blk*>(b)->tag).load(std::memory_order_relaxed);
}
void SetTag(Blk* b, uint32_t tag) { std::atomic_ref<uint32_t>(b->tag).store(tag, std::memory_order_relaxed); }
bool TagOk(const Blk* b) {
  const uint32_t t = TagOf(b);
  return t == kSysMemTagUsed || t == kSysMemTagFree || t == kSysMemTagCached;
}

void IndexFree(Blk* b) {
  auto* e = new (b + 1) cMemTreeElm;
  e->key = b->size;
  gTree->Insert(e);
}
void UnindexFree(Blk* b) { gTree->Remove(ElmOf(b)); }

// Commits at least n more bytes at the top: (n >> shift) + 32 pages, or only
// what n needs when the slack would pass the end of the region. Returns the
// committed bytes, 0 when the region is full or the commit fails.
size_t CommitTop(size_t n) {
  size_t room = size_t(g.base + g.size - g.top);
  size_t want = ((n >> g.pageShift) + kSlackPages) << g.pageShift;
  if (want > room) want = RoundPage(n);
  if (want > room || want == 0) return 0;
  if (PfVmCommit(g.top, want) != 0) return 0;
  if (g.lockOn) LockRange(g.top, want);
  g.top += want;
  return want;
}

// A free last block of 128 pages or more gives all but 32 pages (and the
// part of a page) back.
void GiveBackTop() {
  Blk* l = g.last;
  if (l == nullptr || TagOf(l) != kSysMemTagFree) return;
  if (uint64_t(l->size) + kSysMemMinBlock < (uint64_t(kGiveBackPages) << g.pageShift)) return;
  size_t dec = ((size_t(l->size) >> g.pageShift) - kSlackPages) << g.pageShift;
  uint8_t* from = g.top - dec;
  if (g.lockOn) UnlockRange(from, dec);
  if (PfVmDecommit(from, dec) != 0) return;   // stays committed and free: still sound
  UnindexFree(l);
  l->size -= uint32_t(dec);
  IndexFree(l);
  g.top = from;
}

void* HeapAlloc(size_t n) {
  // Beyond the region nothing can serve it; this also keeps the rounding
  // below from wrapping and every size within its u32 field.
  if (n > g.size) return nullptr;
  uint32_t b = uint32_t((n + kSysMemHeader + kSysMemGranule - 1) & ~size_t(kSysMemGranule - 1));
  if (b < kSysMemMinBlock) b = kSysMemMinBlock;

  Guard lk(Mu());
  if (g.mode.load(std::memory_order_relaxed) != kModeOwn) return nullptr;
  Blk* blk;
  if (cMemTreeElm* fit = gTree->BestFit(b)) {
    blk = HdrOf(fit);
    UnindexFree(blk);
  } else if (g.last != nullptr && TagOf(g.last) == kSysMemTagFree) {
    size_t c = CommitTop(b - g.last->size);
    if (c == 0) return nullptr;
    blk = g.last;
    UnindexFree(blk);
    blk->size += uint32_t(c);
  } else {
    uint8_t* old = g.top;
    size_t c = CommitTop(b);
    if (c == 0) return nullptr;
    blk = reinterpret_cast<Blk*>(old);
    SetTag(blk, kSysMemTagFree);
    blk->size = uint32_t(c);
    blk->prev = g.last ? uint32_t(old - Bytes(g.last)) : 0;
    g.last = blk;
  }
  uint32_t rest = blk->size - b;
  if (rest >= kSysMemMinBlock) {
    Blk* r = reinterpret_cast<Blk*>(Bytes(blk) + b);
    SetTag(r, kSysMemTagFree);
    r->size = rest;
    r->prev = b;
    blk->size = b;
    IndexFree(r);
    uint8_t* after = Bytes(r) + rest;
    if (after < g.top) reinterpret_cast<Blk*>(after)->prev = rest;
    else g.last = r;
  }
  SetTag(blk, kSysMemTagUsed);
  CountAdd(blk->size);
  return blk + 1;
}

int HeapFree(void* p) {
  Guard lk(Mu());
  if (g.mode.load(std::memory_order_relaxed) != kModeOwn) return 0;
  uint8_t* u = static_cast<uint8_t*>(p);
  // Check the address before reading anything at it.
  if (u < g.base + kSysMemHeader || u >= g.top || (reinterpret_cast<uintptr_t>(u) & (kSysMemGranule - 1)))
    return 0;
  Blk* blk = reinterpret_cast<Blk*>(u - kSysMemHeader);
  if (TagOf(blk) != kSysMemTagUsed) return 0;
  uint32_t size = blk->size;
  if (size < kSysMemMinBlock || (size & (kSysMemGranule - 1)) || size > size_t(g.top - Bytes(blk))) return 0;
  Blk* next = Bytes(blk) + size < g.top ? reinterpret_cast<Blk*>(Bytes(blk) + size) : nullptr;
  if (next == nullptr && blk != g.last) return 0;
  if (next != nullptr && (!TagOk(next) || next->prev != size)) return 0;
  Blk* prev = nullptr;
  if (blk->prev != 0) {
    if ((blk->prev & (kSysMemGranule - 1)) || blk->prev > size_t(Bytes(blk) - g.base)) return 0;
    prev = reinterpret_cast<Blk*>(Bytes(blk) - blk->prev);
    if (!TagOk(prev) || prev->size != blk->prev) return 0;
  } else if (Bytes(blk) != g.base) {
    return 0;
  }

  CountSub(size);
  Blk* res = blk;
  // An absorbed header loses its tag, so a second free of it is refused.
  if (prev != nullptr && TagOf(prev) == kSysMemTagFree) {
    UnindexFree(prev);
    prev->size += blk->size;
    SetTag(blk, 0);
    res = prev;
  }
  if (next != nullptr && TagOf(next) == kSysMemTagFree) {
    UnindexFree(next);
    res->size += next->size;
    SetTag(next, 0);
  }
  SetTag(res, kSysMemTagFree);
  uint8_t* after = Bytes(res) + res->size;
  if (after < g.top) reinterpret_cast<Blk*>(after)->prev = res->size;
  else g.last = res;
  IndexFree(res);
  GiveBackTop();
  return 1;
}

bool InRegion(const void* p) {
  auto u = static_cast<const uint8_t*>(p);
  return g.base != nullptr && u >= g.base && u < g.base + g.size;
}

void* PlatformAlloc(size_t n) { return std::malloc(n ? n : 1); }

// ---- per-thread caches of operator new ----
// Small blocks that operator delete frees wait in the freeing thread's
// cache, by exact block size, for the next operator new of that size, so
// the objects and work images of a request cost no take of the mutex. A
// cached block keeps its place in the tiling with the tag "CBMQ": neither
// free nor in use, so it is not merged, not counted in use, and a second
// delete of it is refused like any double free. Only operator new and
// delete go through the caches; SysMemAlloc and SysMemFree stay exact.

constexpr uint32_t kCacheMaxBlock = 4352;     // the tree's work images fit
constexpr uint32_t kCacheClasses = kCacheMaxBlock / kSysMemGranule + 1;
constexpr uint32_t kCacheMaxPerClass = 16;
constexpr uint32_t kCacheMaxBytes = 64 * 1024;

struct ThreadCache {
  void* head[kCacheClasses];   // linked through the first bytes of each block
  uint8_t count[kCacheClasses];
  uint32_t bytes;
  bool closed;                 // the thread is ending: no more caching
};
constinit thread_local ThreadCache tCache{};

uint32_t BlockSizeFor(size_t n) {
  uint32_t b = uint32_t((n + kSysMemHeader + kSysMemGranule - 1) & ~size_t(kSysMemGranule - 1));
  return b < kSysMemMinBlock ? kSysMemMinBlock : b;
}

void* CacheTake(size_t n) {
  if (n > kCacheMaxBlock) return nullptr;
  uint32_t b = BlockSizeFor(n);
  if (b > kCacheMaxBlock) return nullptr;
  uint32_t c = b / kSysMemGranule;
  ThreadCache& t = tCache;
  void* p = t.head[c];
  if (p == nullptr) return nullptr;
  Blk* blk = static_cast<Blk*>(p) - 1;
  std::memcpy(&t.head[c], p, sizeof(void*));
  --t.count[c];
  t.bytes -= blk->size;
  SetTag(blk, kSysMemTagUsed);
  CountAdd(blk->size);
  return p;
}

// Puts a block that operator delete frees into the cache: true when taken.
// Anything that does not look like a block in use of a cacheable size goes
// to HeapFree, which checks it in full.
bool CachePut(void* p) {
  ThreadCache& t = tCache;
  if (t.closed || (reinterpret_cast<uintptr_t>(p) & (kSysMemGranule - 1))) return false;
  Blk* blk = static_cast<Blk*>(p) - 1;
  if (TagOf(blk) != kSysMemTagUsed) return false;
  uint32_t size = blk->size;
  if (size < kSysMemMinBlock || size > kCacheMaxBlock || (size & (kSysMemGranule - 1))) return false;
  uint32_t c = size / kSysMemGranule;
  if (t.count[c] >= kCacheMaxPerClass || t.bytes + size > kCacheMaxBytes) return false;
  SetTag(blk, kSysMemTagCached);
  std::memcpy(p, &t.head[c], sizeof(void*));
  t.head[c] = p;
  ++t.count[c];
  t.bytes += size;
  CountSub(size);
  return true;
}

int HeapFree(void* p);

// Gives every block of the calling thread's cache back to the heap.
void CacheDrain() {
  ThreadCache& t = tCache;
  if (t.bytes == 0) return;
  if (g.mode.load(std::memory_order_acquire) != kModeOwn) {   // the region is gone: touch nothing
    std::memset(&t, 0, offsetof(ThreadCache, closed));
    return;
  }
  for (uint32_t c = 0; c < kCacheClasses; ++c) {
    while (void* p = t.head[c]) {
      std::memcpy(&t.head[c], p, sizeof(void*));
      Blk* blk = static_cast<Blk*>(p) - 1;
      SetTag(blk, kSysMemTagUsed);
      CountAdd(blk->size);
      HeapFree(p);
    }
    t.count[c] = 0;
  }
  t.bytes = 0;
}

// Drains the cache when its thread ends. The cache itself is trivially
// destructible, so deletes that run after this (later thread-local
// destructors) still find it, closed.
struct CacheCloser {
  bool armed = false;
  ~CacheCloser() {
    tCache.closed = true;
    CacheDrain();
  }
};
thread_local CacheCloser tCloser;

void* CacheNew(size_t n) {
  void* p = CacheTake(n);
  if (p == nullptr) return nullptr;
  std::memset(p, 0, n);
  return p;
}

void* RouteNew(size_t n, bool nothrow) {
  if (nothrow) {
    try {
      return RouteNew(n, false);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  for (;;) {
    void* p;
    if (g.mode.load(std::memory_order_acquire) == kModeOwn) {
      p = CacheNew(n);
      if (p == nullptr) p = SysMemAllocZero(n);
      if (p == nullptr && tCache.bytes != 0) {   // what this thread keeps may serve it
        CacheDrain();
        p = SysMemAllocZero(n);
      }
    } else {
      p = PlatformAlloc(n);
    }
    if (p != nullptr) return p;
    std::new_handler h = std::get_new_handler();
    if (h == nullptr) throw std::bad_alloc();
    h();
  }
}

// The own heap aligns to 16; stricter alignments come from the platform heap.
void* RouteNewAligned(size_t n, std::align_val_t al, bool nothrow) {
  size_t a = size_t(al);
  if (a <= kSysMemGranule) return RouteNew(n, nothrow);
  if (nothrow) {
    try {
      return RouteNewAligned(n, al, false);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  for (;;) {
    size_t r = (n + a - 1) & ~(a - 1);
    void* p = r >= n ? std::aligned_alloc(a, r ? r : a) : nullptr;
    if (p != nullptr) return p;
    std::new_handler h = std::get_new_handler();
    if (h == nullptr) throw std::bad_alloc();
    h();
  }
}

void RouteDelete(void* p) noexcept {
  if (p == nullptr) return;
  if (InRegion(p)) {
    if (g.mode.load(std::memory_order_acquire) != kModeOwn) return;
    if (!tCloser.armed) tCloser.armed = true;   // registers the drain at thread end
    if (!CachePut(p)) HeapFree(p);
    return;
  }
  std::free(p);
}
}  // namespace

// ---- free index ----

int cMemTreeBC::Compare(const cTreeElm* key, const cTreeElm* elm) {
  auto* a = static_cast<const cMemTreeElm*>(key);
  auto* b = static_cast<const cMemTreeElm*>(elm);
  bool probe = a == &probe_;
  if (probe && b->key >= a->key) fit_ = const_cast<cMemTreeElm*>(b);
  if (a->key != b->key) return a->key < b->key ? -1 : 1;
  if (probe) return -1;
  auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

cMemTreeElm* cMemTreeBC::BestFit(uint32_t size) {
  probe_.key = size;
  fit_ = nullptr;
  Find(&probe_);   // never equal: the probe sorts before every block of its size
  return (fit_ != nullptr && fit_->key >= size) ? fit_ : nullptr;
}

// ---- set-up ----

int SysMemInit(size_t reserveBytes) {
  Guard lk(Mu());
  if (g.mode.load() != kModePlatform || reserveBytes == 0 || reserveBytes > kMaxRegion) return 0;
  size_t page = PfVmPageSize();
  uint32_t shift = 0;
  for (size_t p = page; p > 1; p >>= 1) ++shift;
  g.page = page;
  g.pageShift = shift;
  size_t size = (reserveBytes + page - 1) & ~(page - 1);
  if (size > kMaxRegion) size = kMaxRegion & ~(page - 1);
  // Time-zone step: TZ had to be set only on systems without zone handling
  // (SysTimeNeedTz is 0 on Linux), and the platform re-reads the zone at
  // every conversion, so nothing is left to do before the reservation.
  void* base = PfVmReserve(size);
  if (base == nullptr) return 0;
  g.inUse.store(0);
  g.peak.store(0);
  g.reserved = reserveBytes;
  g.base = g.top = static_cast<uint8_t*>(base);
  g.size = size;
  g.last = nullptr;
  gTree = new (gTreeStore) cMemTreeBC;
#if defined(__SANITIZE_ADDRESS__)
  // Objects in the region hold pointers to platform-heap objects.
  __lsan_register_root_region(base, size);
#endif
  g.mode.store(kModeOwn, std::memory_order_release);
  return 1;
}

void SysMemExit() {
  Guard lk(Mu());
  if (g.mode.load() != kModeOwn) return;
  g.mode.store(kModeShutDown, std::memory_order_release);
  gTree->Reset();   // the elements lie in the region: not touched
  size_t committed = size_t(g.top - g.base);
  if (g.lockOn && committed) UnlockRange(g.base, committed);
  PfVmDecommit(g.base, committed);
  PfVmRelease(g.base, g.size);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_unregister_root_region(g.base, g.size);
#endif
  g.top = g.base;   // base and size stay: deletes into the old region are ignored
  g.last = nullptr;
}

// ---- blocks ----

void* SysMemAlloc(size_t n) {
  if (g.mode.load(std::memory_order_acquire) != kModeOwn) return PlatformAlloc(n);
  return HeapAlloc(n);
}

void* SysMemAllocZero(size_t n) {
  if (g.mode.load(std::memory_order_acquire) != kModeOwn) return std::calloc(n ? n : 1, 1);
  void* p = HeapAlloc(n);
  if (p != nullptr) std::memset(p, 0, n);
  return p;
}

int SysMemFree(void* p) {
  if (p == nullptr) return 1;
  switch (g.mode.load(std::memory_order_acquire)) {
    case kModeOwn:
      return HeapFree(p);
    case kModeShutDown:
      if (InRegion(p)) return 1;   // the region is gone
      [[fallthrough]];
    default:
      std::free(p);
      return 1;
  }
}

char* SysMemStrDup(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text) + 1;
  char* c = new char[n];
  std::memcpy(c, text, n);
  return c;
}

uint64_t SysMemQuery(int code) {
  if (code < 0 || code > 0xFF) return 0;
  Guard lk(Mu());
  uint64_t v;
  switch (code & 0x7F) {
    case 1: v = g.inUse.load(); break;
    case 2: v = g.peak.load(); break;
    case 3: v = g.reserved > g.inUse.load() ? g.reserved - g.inUse.load() : 0; break;
    case 17: v = reinterpret_cast<uintptr_t>(g.top); break;
    default: return 0;
  }
  return (code & 0x80) ? (v + 1023) / 1024 : v;
}

uint32_t SysMemLockEnable(int flags) {
  if (!(flags & 1) || !SysInfoOsTest(kSysOsNtFamily)) return 0;   // Linux passes
  Guard lk(Mu());
  if (g.lockOn) return 0;
  uint64_t mn = kMB, mx = 4 * kMB;
  while (mn <= kWsProbeMax && PfVmSetWorkingSet(mn, mx) == 0) {
    mn += kMB;
    mx += kMB;
  }
  PfVmGetWorkingSet(&mn, &mx);
  if (mn == 0) return 0;   // nothing may be locked: leave locking off
  g.lockOn = true;
  size_t committed = size_t(g.top - g.base);
  g.locked = 0;
  g.wsMark = 0;
  WorkingSetAdjust(committed, 0);
  if (committed) PfVmLock(g.base, committed);
  uint64_t kb = mn / 1024;
  return kb > UINT32_MAX ? UINT32_MAX : uint32_t(kb);
}

void* SysMemPageAlloc(size_t size, int lock) {
  if (size == 0 || size > SIZE_MAX / 2) return nullptr;
  Guard lk(Mu());
  size_t bytes = RoundPage(size);
  void* p = PfVmReserve(bytes);
  if (p == nullptr) return nullptr;
  if (PfVmCommit(p, bytes) != 0) {
    PfVmRelease(p, bytes);
    return nullptr;
  }
  if (lock && g.lockOn) LockRange(p, bytes);
  CountAdd(size);
  return p;
}

void SysMemPageFree(void* p, size_t size, int lock) {
  if (p == nullptr || size == 0) return;
  Guard lk(Mu());
  size_t bytes = RoundPage(size);
  if (lock && g.lockOn) UnlockRange(p, bytes);
  PfVmDecommit(p, bytes);
  PfVmRelease(p, bytes);
  CountSub(size);
}

namespace {
// Big block header: committed size (header included), locked flag, and the
// reservation size, which Linux needs to release it.
struct BigHdr {
  uint32_t committed;
  uint32_t locked;
  uint64_t reserve;
};
static_assert(sizeof(BigHdr) == kBigHeader);
BigHdr* BigOf(void* p) { return reinterpret_cast<BigHdr*>(static_cast<uint8_t*>(p) - kBigHeader); }
}  // namespace

void* SysMemBigAlloc(size_t size, size_t max, int lock) {
  if (size > UINT32_MAX - kBigHeader || max > SIZE_MAX / 2) return nullptr;
  Guard lk(Mu());
  size_t committed = size + kBigHeader;
  size_t reserve = RoundPage(max);
  if (committed > reserve) return nullptr;   // the commit would pass the reservation
  void* base = PfVmReserve(reserve);
  if (base == nullptr) return nullptr;
  size_t bytes = PagesOf(committed) << g.pageShift;
  if (PfVmCommit(base, bytes) != 0) {
    PfVmRelease(base, reserve);
    return nullptr;
  }
  auto* h = static_cast<BigHdr*>(base);
  h->committed = uint32_t(committed);
  h->locked = (lock && g.lockOn) ? 1 : 0;
  h->reserve = reserve;
  if (h->locked) LockRange(base, bytes);
  CountAdd(committed);
  return static_cast<uint8_t*>(base) + kBigHeader;
}

void* SysMemBigResize(void* p, size_t size) {
  if (p == nullptr || size > UINT32_MAX - kBigHeader) return nullptr;
  Guard lk(Mu());
  BigHdr* h = BigOf(p);
  size_t committed = size + kBigHeader;
  if (committed > h->reserve) return nullptr;
  size_t oldPages = PagesOf(h->committed), newPages = PagesOf(committed);
  uint8_t* base = reinterpret_cast<uint8_t*>(h);
  if (newPages > oldPages) {
    uint8_t* from = base + (oldPages << g.pageShift);
    size_t n = (newPages - oldPages) << g.pageShift;
    if (PfVmCommit(from, n) != 0) return nullptr;
    if (h->locked) LockRange(from, n);
  } else if (newPages < oldPages) {
    uint8_t* from = base + (newPages << g.pageShift);
    size_t n = (oldPages - newPages) << g.pageShift;
    if (h->locked) UnlockRange(from, n);
    if (PfVmDecommit(from, n) != 0) return nullptr;
  }
  CountSub(h->committed);
  CountAdd(committed);
  h->committed = uint32_t(committed);
  return p;
}

void SysMemBigFree(void* p) {
  if (p == nullptr) return;
  Guard lk(Mu());
  BigHdr* h = BigOf(p);
  size_t bytes = PagesOf(h->committed) << g.pageShift;
  size_t reserve = size_t(h->reserve);
  if (h->locked) UnlockRange(h, bytes);
  CountSub(h->committed);
  PfVmDecommit(h, bytes);
  PfVmRelease(h, reserve);
}

// ---- shared sections ----

void* SysMemShmCreate(size_t size, const char* name, tSysHandle* handle, const void* /*security*/) {
  tSysHandle h = kSysNullHandle;
  void* view = nullptr;
  if (handle) *handle = kSysNullHandle;
  if (handle == nullptr || PfShmCreate(name, size, &h, &view) != 0) return nullptr;
  *handle = h;
  Guard lk(Mu());
  CountAdd(size);
  return view;
}

void SysMemShmClose(size_t size, void* view, tSysHandle handle) {
  if (view != nullptr) PfShmUnmap(view, size);
  PfClose(handle);
  if (view == nullptr) return;
  Guard lk(Mu());
  CountSub(size);
}

// ---- check ----

int SysMemCheck(SysMemHeapInfo* info) {
  Guard lk(Mu());
  SysMemHeapInfo s{};
  int ok = 1;
  if (g.mode.load() == kModeOwn) {
    s.base = reinterpret_cast<uintptr_t>(g.base);
    s.reserved = g.size;
    s.top = reinterpret_cast<uintptr_t>(g.top);
    uint32_t prevSize = 0;
    bool prevFree = false;
    Blk* seen = nullptr;
    for (uint8_t* q = g.base; q < g.top;) {
      Blk* b = reinterpret_cast<Blk*>(q);
      if (!TagOk(b) || b->size < kSysMemMinBlock || (b->size & (kSysMemGranule - 1)) ||
          b->size > size_t(g.top - q) || b->prev != prevSize) {
        ok = 0;
        break;
      }
      bool isFree = TagOf(b) == kSysMemTagFree;
      if (isFree) {
        cMemTreeElm* e = ElmOf(b);
        if (prevFree || e->key != b->size || gTree->Find(e) != e) ok = 0;
        ++s.freeBlocks;
        s.freeBytes += b->size;
        if (b->size > s.largestFree) s.largestFree = b->size;
      } else if (TagOf(b) == kSysMemTagCached) {
        ++s.cachedBlocks;
        s.cachedBytes += b->size;
      } else {
        ++s.usedBlocks;
        s.usedBytes += b->size;
      }
      prevSize = b->size;
      prevFree = isFree;
      seen = b;
      q += b->size;
    }
    if (ok && (seen != g.last || gTree->Count() != s.freeBlocks)) ok = 0;
  }
  if (info) *info = s;
  return ok;
}

// ---- global operator new / delete ----

T52_REPLACE_GLOBAL_NEW(RouteNew, RouteNewAligned, RouteDelete)
