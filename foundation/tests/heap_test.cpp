// The own heap. Every scenario that sets the heap up runs in a child of its
// own (testing/child.h): the heap is process-wide, and SysMemInit may only
// run once per process.
#include "foundation/heap.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/pf_vm.h"
#include "testing/child.h"

namespace {
constexpr size_t kRegion = size_t(256) << 20;
constexpr size_t kMB = size_t(1) << 20;

size_t Page() { return PfVmPageSize(); }

// Runs body in a child whose heap was set up; fails when anything failed there.
void RunInOwnHeap(const std::function<void()>& body, int timeoutMs = 120000) {
  int rc = TestRunInChild(
      [&] {
        if (SysMemInit(kRegion) != 1) return 2;
        body();
        std::fflush(stdout);
        std::fflush(stderr);
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      timeoutMs);
  EXPECT_EQ(0, rc) << "the scenario failed in its child (messages above)";
}

// Out of line: the compiler must not reason about the bounds of the object at p.
[[gnu::noinline]] SysMemBlockHeader* Hdr(void* p) { return reinterpret_cast<SysMemBlockHeader*>(static_cast<char*>(p) - 16); }
SysMemBlockHeader* At(SysMemBlockHeader* h, uint32_t off) {
  return reinterpret_cast<SysMemBlockHeader*>(reinterpret_cast<char*>(h) + off);
}

// The block size a request of n bytes gets.
uint32_t BlockFor(size_t n) { return std::max<uint32_t>(48, uint32_t((n + 31) & ~size_t(15))); }

SysMemHeapInfo Info() {
  SysMemHeapInfo i{};
  EXPECT_EQ(1, SysMemCheck(&i)) << "heap structure broken";
  return i;
}
bool Same(const SysMemHeapInfo& a, const SysMemHeapInfo& b) {
  return a.base == b.base && a.top == b.top && a.usedBlocks == b.usedBlocks && a.freeBlocks == b.freeBlocks &&
         a.usedBytes == b.usedBytes && a.freeBytes == b.freeBytes && a.largestFree == b.largestFree;
}
uintptr_t U(const void* p) { return reinterpret_cast<uintptr_t>(p); }
bool InRegion(const void* p) {
  SysMemHeapInfo i{};
  SysMemCheck(&i);
  return i.base != 0 && U(p) >= i.base && U(p) < i.base + i.reserved;
}

// Whether writing at p kills a (grand)child process: an inaccessible page.
bool WriteFaults(void* p) {
  int rc = TestRunInChild([p] {
    std::signal(SIGSEGV, [](int) { _exit(77); });
    *static_cast<volatile char*>(p) = 1;
    return 0;
  });
  EXPECT_TRUE(rc == 0 || rc == 77) << "child ended with " << rc;
  return rc == 77;
}

void* volatile gSink;   // keeps new-expressions from being elided
}  // namespace

TEST(Heap, BlockSizesFollowTheSixteenByteLayout) {
  RunInOwnHeap([] {
    static_assert(kSysMemMinBlock == 48, "header 16 + index element 32");
    struct Case { size_t n; uint32_t block; };
    const Case kCases[] = {{0, 48},   {1, 48},   {17, 48},   {24, 48},    {32, 48},      {33, 64},
                           {48, 64},  {49, 80},  {100, 128}, {4096, 4112}, {65536, 65552}};
    for (const Case& c : kCases) {
      uint64_t before = SysMemQuery(1);
      void* p = SysMemAlloc(c.n);
      ASSERT_NE(nullptr, p) << "n=" << c.n;
      EXPECT_EQ(0u, U(p) % 16) << "n=" << c.n;
      EXPECT_EQ(kSysMemTagUsed, Hdr(p)->tag) << "n=" << c.n;
      EXPECT_EQ(c.block, Hdr(p)->size) << "n=" << c.n;
      EXPECT_EQ(before + c.block, SysMemQuery(1)) << "n=" << c.n;
      std::memset(p, 0xAB, c.n);
      EXPECT_EQ(1, SysMemFree(p));
      EXPECT_EQ(before, SysMemQuery(1));
      auto* z = static_cast<unsigned char*>(SysMemAllocZero(c.n));   // reuses the dirty block
      ASSERT_NE(nullptr, z);
      for (size_t i = 0; i < c.n; ++i) ASSERT_EQ(0, z[i]) << "n=" << c.n << " at " << i;
      SysMemFree(z);
    }
    Info();
  });
}

TEST(Heap, SplitLeavesNoRestBelowTheMinimumBlock) {
  RunInOwnHeap([] {
    // A free 272-byte hole between used blocks; best fit takes it.
    struct Case { size_t n; uint32_t got, rest; };
    const Case kCases[] = {{256, 272, 0}, {240, 272, 0}, {224, 272, 0}, {209, 272, 0},
                           {208, 224, 48}, {0, 48, 224}};
    for (const Case& c : kCases) {
      void* hole = SysMemAlloc(256);
      void* guard = SysMemAlloc(0);
      ASSERT_EQ(1, SysMemFree(hole));
      void* p = SysMemAlloc(c.n);
      EXPECT_EQ(hole, p) << "n=" << c.n;
      EXPECT_EQ(c.got, Hdr(p)->size) << "n=" << c.n;
      SysMemBlockHeader* after = At(Hdr(p), Hdr(p)->size);
      if (c.rest) {
        EXPECT_EQ(kSysMemTagFree, after->tag) << "n=" << c.n;
        EXPECT_EQ(c.rest, after->size) << "n=" << c.n;
        EXPECT_EQ(c.got, after->prev) << "n=" << c.n;
        EXPECT_EQ(c.rest, Hdr(guard)->prev) << "n=" << c.n;
      } else {
        EXPECT_EQ(Hdr(guard), after) << "n=" << c.n;
        EXPECT_EQ(c.got, Hdr(guard)->prev) << "n=" << c.n;
      }
      Info();
      SysMemFree(p);
      SysMemFree(guard);
    }
  });
}

TEST(Heap, BestFitTakesTheSmallestHoleThenTheLowestAddress) {
  RunInOwnHeap([] {
    // Holes of these block sizes, each followed by a used guard, freed in
    // several orders so the index has different shapes.
    const uint32_t kHoles[] = {272, 176, 400, 176, 224, 176};
    // Request -> index of the hole it must get; each leaves a rest below 48,
    // so holes are taken whole and the last request must come from the top.
    struct Ask { size_t n; int hole; };
    const Ask kAsks[] = {{150, 1}, {140, 3}, {160, 5}, {170, 4}, {250, 0}, {384, 2}, {1, -1}};
    const int kOrders[][6] = {{0, 1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0}, {2, 5, 0, 3, 1, 4}, {3, 1, 5, 4, 0, 2}};
    for (const auto& order : kOrders) {
      void* hole[6];
      void* guard[6];
      for (int k = 0; k < 6; ++k) {
        hole[k] = SysMemAlloc(kHoles[k] - 16);
        guard[k] = SysMemAlloc(0);
      }
      for (int k : order) ASSERT_EQ(1, SysMemFree(hole[k]));
      void* got[7];
      for (int k = 0; k < 7; ++k) {
        got[k] = SysMemAlloc(kAsks[k].n);
        if (kAsks[k].hole >= 0) EXPECT_EQ(hole[kAsks[k].hole], got[k]) << "ask " << kAsks[k].n << " order " << order[0];
        else EXPECT_GT(U(got[k]), U(guard[5])) << "no hole left: from the top";
      }
      Info();
      for (void* p : got) SysMemFree(p);
      for (void* p : guard) SysMemFree(p);
      EXPECT_EQ(0u, SysMemQuery(1));
    }
  });
}

TEST(Heap, FreeingNeighboursMergesInEitherOrder) {
  RunInOwnHeap([] {
    struct Case { const char* order; uint32_t merged; };
    const Case kCases[] = {{"ab", 128 + 224}, {"ba", 128 + 224}, {"acb", 128 + 224 + 320}, {"cab", 128 + 224 + 320}};
    for (const Case& c : kCases) {
      void* blk[3] = {SysMemAlloc(100), SysMemAlloc(200), SysMemAlloc(300)};   // 128, 224, 320
      void* guard = SysMemAlloc(0);
      SysMemHeapInfo before = Info();
      for (const char* o = c.order; *o; ++o) ASSERT_EQ(1, SysMemFree(blk[*o - 'a']));
      SysMemBlockHeader* a = Hdr(blk[0]);
      EXPECT_EQ(kSysMemTagFree, a->tag) << c.order;
      EXPECT_EQ(c.merged, a->size) << c.order;
      EXPECT_EQ(c.merged, At(a, c.merged)->prev) << c.order;
      SysMemHeapInfo after = Info();
      EXPECT_EQ(before.freeBlocks + 1, after.freeBlocks) << c.order;   // one block, not several
      EXPECT_EQ(before.usedBytes - c.merged, after.usedBytes) << c.order;
      if (c.merged == 128 + 224) SysMemFree(blk[2]);
      SysMemFree(guard);
      EXPECT_EQ(1u, Info().freeBlocks) << c.order;   // all one free top again
    }
  });
}

TEST(Heap, FreedTopIsGivenBackDownToThirtyTwoPages) {
  RunInOwnHeap([] {
    SysMemHeapInfo i = Info();
    EXPECT_EQ(i.base, i.top) << "nothing committed before the first block";
    void* p = SysMemAlloc(2 * kMB);
    i = Info();
    EXPECT_EQ(((2 * kMB + 16) / Page() + 32) * Page(), i.top - i.base) << "32 pages of slack";
    static_cast<char*>(p)[2 * kMB - 1] = 7;
    ASSERT_EQ(1, SysMemFree(p));
    i = Info();
    EXPECT_EQ(32 * Page(), i.top - i.base);
    EXPECT_EQ(0u, SysMemQuery(1));
    EXPECT_TRUE(WriteFaults(reinterpret_cast<void*>(i.top))) << "the given-back pages are decommitted";
    EXPECT_FALSE(WriteFaults(reinterpret_cast<void*>(i.top - 1)));

    // With a used block at the base the free top keeps the part of a page too.
    void* s = SysMemAlloc(0);
    p = SysMemAlloc(2 * kMB);
    auto* c = static_cast<unsigned char*>(p);
    EXPECT_EQ(0, c[2 * kMB - 1]) << "a recommitted page reads zero";
    ASSERT_EQ(1, SysMemFree(p));
    i = Info();
    EXPECT_EQ(33 * Page(), i.top - i.base);
    EXPECT_EQ(48u, i.usedBytes);
    SysMemFree(s);
    i = Info();
    EXPECT_EQ(33 * Page(), i.top - i.base) << "33 pages free: below the give-back size";
  });
}

TEST(Heap, QueryReportsCountersAndThePeak) {
  RunInOwnHeap([] {
    void* p = SysMemAlloc(kMB);
    ASSERT_NE(nullptr, p);
    SysMemFree(p);
    const uint64_t peak = kMB + 16;
    const uint64_t top = Info().top;
    struct Case { int code; uint64_t want; };
    const Case kCases[] = {{1, 0},         {2, peak},       {3, kRegion}, {17, top},
                           {129, 0},       {130, (peak + 1023) / 1024},   {131, kRegion / 1024},
                           {145, (top + 1023) / 1024},    {0, 0}, {5, 0}, {0x85, 0}, {-1, 0}, {0x181, 0}};
    for (const Case& c : kCases) EXPECT_EQ(c.want, SysMemQuery(c.code)) << "code " << c.code;
  });
}

TEST(Heap, DoubleFreeAndForeignPointersAreRefusedAndChangeNothing) {
  RunInOwnHeap([] {
    char* a = static_cast<char*>(SysMemAlloc(64));
    char* b = static_cast<char*>(SysMemAlloc(64));
    char* c = static_cast<char*>(SysMemAlloc(64));
    char* d = static_cast<char*>(SysMemAlloc(64));
    ASSERT_EQ(1, SysMemFree(b));   // free, between used blocks
    char* e = static_cast<char*>(SysMemAlloc(64));
    char* f = static_cast<char*>(SysMemAlloc(64));
    char* g = static_cast<char*>(SysMemAlloc(64));   // f's next neighbour stays used
    ASSERT_EQ(1, SysMemFree(e));
    ASSERT_EQ(1, SysMemFree(f));   // merged into e: f's header is inside e now
    SysMemHeapInfo i = Info();
    void* platform = std::malloc(64);
    char stack[64];
    struct Case { const char* what; void* p; };
    const Case kCases[] = {
        {"double free", b},
        {"double free of a merged block", f},
        {"inside a used block", a + 16},
        {"misaligned", a + 8},
        {"inside a free block", e + 32},
        {"region base", reinterpret_cast<void*>(i.base)},
        {"at the commit top", reinterpret_cast<void*>(i.top)},
        {"in the region beyond the top", reinterpret_cast<void*>(i.base + i.reserved - 64)},
        {"platform heap", platform},
        {"stack", stack + 16},
    };
    const uint64_t inUse = SysMemQuery(1);
    for (const Case& k : kCases) {
      EXPECT_EQ(0, SysMemFree(k.p)) << k.what;
      EXPECT_TRUE(Same(i, Info())) << k.what;
      EXPECT_EQ(inUse, SysMemQuery(1)) << k.what;
    }
    std::free(platform);

    // Damaged headers around a block: refused, nothing changes.
    struct Damage { const char* what; uint32_t* field; uint32_t bad; };
    const Damage kDamage[] = {
        {"next tag", &Hdr(d)->tag, 0x12345678},
        {"next back distance", &Hdr(d)->prev, 96},
        {"own back distance", &Hdr(c)->prev, 64},
        {"own size", &Hdr(c)->size, 96},
        {"previous tag", &Hdr(b)->tag, 0},
    };
    for (const Damage& k : kDamage) {
      uint32_t keep = *k.field;
      *k.field = k.bad;
      EXPECT_EQ(0, SysMemFree(c)) << k.what;
      *k.field = keep;
      EXPECT_TRUE(Same(i, Info())) << k.what;
      EXPECT_EQ(inUse, SysMemQuery(1)) << k.what;
    }
    EXPECT_EQ(1, SysMemFree(c));   // intact again: freed and merged with b
    EXPECT_EQ(1, SysMemFree(nullptr));
    SysMemFree(a);
    SysMemFree(d);
    SysMemFree(g);
    EXPECT_EQ(0u, SysMemQuery(1));
  });
}

TEST(Heap, RequestsTooLargeForTheRegionAreRefused) {
  RunInOwnHeap([] {
    SysMemHeapInfo i = Info();
    const size_t kSizes[] = {SIZE_MAX, SIZE_MAX - 15, SIZE_MAX - 31, UINT32_MAX, 0xFFFFFFF0u,
                             kRegion + 1, size_t(300) << 20};
    for (size_t n : kSizes) {
      EXPECT_EQ(nullptr, SysMemAlloc(n)) << "n=" << n;
      EXPECT_EQ(nullptr, SysMemAllocZero(n)) << "n=" << n;
      EXPECT_TRUE(Same(i, Info())) << "n=" << n;
      EXPECT_EQ(0u, SysMemQuery(1)) << "n=" << n;
    }
    volatile size_t huge = SIZE_MAX - 8, tera = size_t(1) << 40;
    EXPECT_THROW(gSink = ::operator new(tera), std::bad_alloc);
    EXPECT_THROW(gSink = ::operator new[](huge), std::bad_alloc);
    EXPECT_EQ(nullptr, ::operator new(tera, std::nothrow));
    EXPECT_EQ(nullptr, ::operator new[](huge, std::nothrow));

    // Near the end of the region the slack is cut so the block still fits.
    void* big = SysMemAlloc(kRegion - 64 * 1024);
    ASSERT_NE(nullptr, big);
    EXPECT_TRUE(InRegion(big));
    EXPECT_EQ(nullptr, SysMemAlloc(128 * 1024)) << "region full";
    EXPECT_THROW(gSink = new char[128 * 1024], std::bad_alloc);
    SysMemFree(big);
    void* again = SysMemAlloc(128 * 1024);
    EXPECT_NE(nullptr, again);
  });
}

TEST(Heap, BigAndPageBlocksAreCountedAndGrowInPlace) {
  RunInOwnHeap([] {
    const uint64_t base = SysMemQuery(1);
    EXPECT_EQ(nullptr, SysMemBigAlloc(Page(), Page(), 0)) << "header + size beyond the reservation";
    char* p = static_cast<char*>(SysMemBigAlloc(100, kMB, 0));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, U(p) % 16);
    EXPECT_EQ(base + 116, SysMemQuery(1));
    std::memset(p, 'x', 100);
    EXPECT_EQ(p, SysMemBigResize(p, 500000));
    EXPECT_EQ(base + 500016, SysMemQuery(1));
    EXPECT_EQ('x', p[99]);
    std::memset(p, 'y', 500000);
    EXPECT_EQ(nullptr, SysMemBigResize(p, kMB)) << "header + size beyond the reservation";
    EXPECT_EQ(base + 500016, SysMemQuery(1));
    EXPECT_EQ('y', p[499999]);
    EXPECT_EQ(p, SysMemBigResize(p, 10));
    EXPECT_EQ(base + 26, SysMemQuery(1));
    EXPECT_EQ('y', p[9]);
    EXPECT_TRUE(WriteFaults(p + Page())) << "pages beyond the new size are decommitted";
    EXPECT_FALSE(WriteFaults(p + Page() - 17));
    SysMemBigFree(p);
    EXPECT_EQ(base, SysMemQuery(1));
    SysMemBigFree(nullptr);

    char* q = static_cast<char*>(SysMemPageAlloc(10000, 0));
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(0u, U(q) % Page());
    EXPECT_FALSE(InRegion(q));
    EXPECT_EQ(base + 10000, SysMemQuery(1));
    q[((10000 + Page() - 1) / Page()) * Page() - 1] = 1;   // whole pages
    SysMemPageFree(q, 10000, 0);
    EXPECT_EQ(base, SysMemQuery(1));
    EXPECT_EQ(nullptr, SysMemPageAlloc(0, 0));
    SysMemPageFree(nullptr, 10, 0);
  });
}

TEST(Heap, LockingTurnsOnOnceAndTheTopIsStillGivenBack) {
  RunInOwnHeap([] {
    void* early = SysMemAlloc(1000);   // committed before locking: locked when it turns on
    EXPECT_EQ(0u, SysMemLockEnable(0));
    // What the working-set probe reads back: whole MB up to the limit, or the
    // limit itself when not even 1 MB may be locked.
    uint64_t lim = std::min<uint64_t>(PfVmLockLimit(), 0x70000000u);
    uint64_t want = lim >= kMB ? (std::min<uint64_t>(lim, 0x70000000u + kMB) / kMB) * kMB : lim;
    want = std::min<uint64_t>(want, 0x70000000u);
    uint32_t kb = SysMemLockEnable(1);
    EXPECT_EQ(want / 1024, kb);
    EXPECT_EQ(0u, SysMemLockEnable(1)) << "already on (or nothing lockable)";
    void* p = SysMemAlloc(2 * kMB);
    ASSERT_NE(nullptr, p);
    static_cast<char*>(p)[2 * kMB - 1] = 1;
    ASSERT_EQ(1, SysMemFree(p));
    SysMemHeapInfo i = Info();
    EXPECT_EQ(33 * Page(), i.top - i.base) << "locked pages are unlocked before decommit";
    void* big = SysMemBigAlloc(Page(), 16 * Page(), 1);
    ASSERT_NE(nullptr, big);
    EXPECT_EQ(big, SysMemBigResize(big, 8 * Page()));
    EXPECT_EQ(big, SysMemBigResize(big, 10));
    SysMemBigFree(big);
    void* pg = SysMemPageAlloc(3 * Page(), 1);
    ASSERT_NE(nullptr, pg);
    SysMemPageFree(pg, 3 * Page(), 1);
    SysMemFree(early);
    EXPECT_EQ(0u, SysMemQuery(1));
  });
}

TEST(Heap, SharedSectionIsCountedAndAnExistingNameRefused) {
  RunInOwnHeap([] {
    std::string name = "t52test_heapshm_" + std::to_string(getpid());
    tSysHandle h = kSysNullHandle, h2 = kSysNullHandle;
    const uint64_t base = SysMemQuery(1);
    char* v = static_cast<char*>(SysMemShmCreate(8192, name.c_str(), &h, nullptr));
    ASSERT_NE(nullptr, v);
    ASSERT_NE(kSysNullHandle, h);
    v[8191] = 1;
    const uint64_t counted = SysMemQuery(1);
    EXPECT_EQ(base + 8192 + Hdr(h)->size, counted) << "the section and its handle object";
    EXPECT_EQ(nullptr, SysMemShmCreate(8192, name.c_str(), &h2, nullptr));
    EXPECT_EQ(kSysNullHandle, h2);
    EXPECT_EQ(counted, SysMemQuery(1)) << "a refused create counts nothing";
    SysMemShmClose(8192, v, h);
    EXPECT_EQ(base, SysMemQuery(1));
    v = static_cast<char*>(SysMemShmCreate(4096, name.c_str(), &h, nullptr));   // the name is free again
    ASSERT_NE(nullptr, v);
    SysMemShmClose(4096, v, h);
  });
}

namespace {
// One block of the shadow model.
struct Slot {
  unsigned char* p = nullptr;
  size_t n = 0;
  size_t max = 0;       // big blocks: reservation
  uint32_t counted = 0; // what it adds to the bytes in use
  unsigned char fill = 0;
  bool big = false;
};
constexpr int kThreads = 4;
constexpr int kSlots = 192;
Slot gSlots[kThreads][kSlots];   // not on the heap: the model must not disturb it
std::atomic<int> gErrors{0};

void Fail(const char* what, int t, size_t n) {
  if (gErrors.fetch_add(1) < 10) std::fprintf(stderr, "thread %d: %s (n=%zu)\n", t, what, n);
}

bool Intact(const Slot& s) {
  for (size_t i = 0; i < s.n; ++i)
    if (s.p[i] != s.fill) return false;
  return true;
}

void Worker(int t, uint32_t seed, int ops) {
  std::mt19937 rng(seed);
  SysMemHeapInfo info{};
  SysMemCheck(&info);
  for (int i = 0; i < ops; ++i) {
    Slot& s = gSlots[t][rng() % kSlots];
    if (s.p == nullptr) {
      int r = int(rng() % 100);
      s.big = r < 3;
      if (s.big) {
        s.n = rng() % 100000;
        s.max = s.n + 16 + rng() % 200000;
        s.p = static_cast<unsigned char*>(SysMemBigAlloc(s.n, s.max, 0));
        s.counted = uint32_t(s.n + 16);
      } else {
        s.n = r < 70 ? rng() % 128 : r < 95 ? rng() % 4096 : rng() % (192 * 1024);
        s.p = static_cast<unsigned char*>(rng() % 2 ? SysMemAlloc(s.n) : SysMemAllocZero(s.n));
      }
      if (s.p == nullptr) {
        Fail("allocation failed", t, s.n);
        continue;
      }
      if (U(s.p) % 16) Fail("misaligned", t, s.n);
      bool inRegion = U(s.p) >= info.base && U(s.p) < info.base + info.reserved;
      if (inRegion == s.big) Fail("wrong place", t, s.n);
      if (!s.big) {
        // A hole whose rest would be below the minimum block is handed out whole.
        s.counted = Hdr(s.p)->size;
        if (s.counted < BlockFor(s.n) || s.counted >= BlockFor(s.n) + kSysMemMinBlock) Fail("block size", t, s.n);
      }
      s.fill = static_cast<unsigned char>(1 + rng() % 255);
      std::memset(s.p, s.fill, s.n);
    } else {
      if (!Intact(s)) Fail("contents changed (overlap)", t, s.n);
      if (s.big && rng() % 2) {   // resize in place
        size_t n = rng() % (s.max - 16);
        if (SysMemBigResize(s.p, n) != s.p) Fail("resize failed", t, n);
        size_t keep = std::min(n, s.n);
        for (size_t k = 0; k < keep; ++k)
          if (s.p[k] != s.fill) {
            Fail("resize lost contents", t, n);
            break;
          }
        s.n = n;
        s.counted = uint32_t(n + 16);
        std::memset(s.p, s.fill, s.n);
        continue;
      }
      if (s.big) SysMemBigFree(s.p);
      else if (SysMemFree(s.p) != 1) Fail("free refused", t, s.n);
      s = Slot{};
    }
  }
}

// Live heap blocks, sorted, for the overlap check (static: no heap use).
struct Range { uintptr_t from, to; };
Range gRanges[kThreads * kSlots];
}  // namespace

TEST(Heap, ThreadsAgainstAShadowModel) {
  RunInOwnHeap(
                   [] {
                     ASSERT_EQ(0u, SysMemQuery(1)) << "the scenario starts on an empty heap";
                     for (int round = 0; round < 4; ++round) {
                       std::thread th[kThreads];
                       for (int t = 0; t < kThreads; ++t) th[t] = std::thread(Worker, t, 1000u * round + t, 6000);
                       for (auto& x : th) x.join();
                       ASSERT_EQ(0, gErrors.load()) << "round " << round;
                       // Exact counter, structure and no overlap at the quiet point.
                       uint64_t want = 0;
                       uint32_t blocks = 0;
                       int n = 0;
                       for (auto& row : gSlots)
                         for (Slot& s : row) {
                           if (s.p == nullptr) continue;
                           want += s.counted;
                           if (s.big) continue;
                           ++blocks;
                           gRanges[n].from = U(s.p) - 16;
                           gRanges[n].to = U(s.p) - 16 + s.counted;
                           ++n;
                         }
                       EXPECT_EQ(want, SysMemQuery(1)) << "round " << round;
                       SysMemHeapInfo i = Info();
                       EXPECT_EQ(blocks, i.usedBlocks) << "round " << round;
                       std::sort(gRanges, gRanges + n, [](const Range& a, const Range& b) { return a.from < b.from; });
                       for (int k = 1; k < n; ++k) ASSERT_LE(gRanges[k - 1].to, gRanges[k].from) << "overlap";
                     }
                     uint64_t peak = SysMemQuery(2);
                     EXPECT_GE(peak, SysMemQuery(1));
                     for (auto& row : gSlots)
                       for (Slot& s : row) {
                         if (s.p == nullptr) continue;
                         if (!Intact(s)) ADD_FAILURE() << "contents changed";
                         if (s.big) SysMemBigFree(s.p);
                         else EXPECT_EQ(1, SysMemFree(s.p));
                         s = Slot{};
                       }
                     EXPECT_EQ(0u, SysMemQuery(1));
                     EXPECT_EQ(peak, SysMemQuery(2));
                     SysMemHeapInfo i = Info();
                     EXPECT_EQ(0u, i.usedBlocks);
                     EXPECT_EQ(1u, i.freeBlocks);
                     // All freed: one free block, given back to 32 pages once it
                     // reached the give-back size of 128 pages.
                     size_t top = i.top - i.base;
                     EXPECT_TRUE(top == 32 * Page() || top + kSysMemMinBlock < 128 * Page()) << top;
                     void* big = SysMemAlloc(130 * Page());
                     SysMemFree(big);
                     i = Info();
                     EXPECT_EQ(32 * Page(), i.top - i.base);
                   },
                   240000);
}

namespace {
void RoutingScenario() {
    // Mode 0: the platform heap.
    auto* before = new std::string(200, 'b');
    int* early = new int[4];
    SysMemHeapInfo none{};
    EXPECT_EQ(1, SysMemCheck(&none));
    EXPECT_EQ(0u, none.base) << "no region yet";

    EXPECT_EQ(1, SysMemInit(kRegion));
    EXPECT_EQ(0, SysMemInit(kRegion)) << "only once";
    EXPECT_FALSE(InRegion(before));
    EXPECT_EQ(0, SysMemFree(early)) << "not a block of the heap";
    delete[] early;   // goes back to the platform heap

    // Mode 2: every operator new form lands in the region, zeroed.
    uint64_t used = SysMemQuery(1);
    int* one = new int;
    gSink = one;
    EXPECT_TRUE(InRegion(one));
    EXPECT_EQ(kSysMemTagUsed, Hdr(one)->tag);
    EXPECT_EQ(used + 48, SysMemQuery(1));
    auto* arr = static_cast<unsigned char*>(::operator new[](300));
    EXPECT_TRUE(InRegion(arr));
    for (int i = 0; i < 300; ++i) ASSERT_EQ(0, arr[i]);
    void* nt = ::operator new(40, std::nothrow);
    EXPECT_TRUE(InRegion(nt));
    void* al16 = ::operator new(40, std::align_val_t(16));
    EXPECT_TRUE(InRegion(al16));
    struct alignas(64) Wide { char c[64]; };
    auto* wide = new Wide;
    gSink = wide;
    EXPECT_EQ(0u, U(wide) % 64);
    EXPECT_FALSE(InRegion(wide)) << "over-aligned objects come from the platform heap";
    auto* str = new std::string(500, 's');   // libstdc++ inside, through our operator
    EXPECT_TRUE(InRegion(str->data()));
    delete str;
    delete wide;
    ::operator delete(al16, std::align_val_t(16));
    ::operator delete(nt, std::nothrow);
    ::operator delete[](arr, 300);
    delete one;
    EXPECT_EQ(used, SysMemQuery(1));
    delete before;   // made before SysMemInit: back to the platform heap

    int* stays = new int(5);
    gSink = stays;
    ASSERT_TRUE(InRegion(stays));
    char* dup = SysMemStrDup("routed");
    EXPECT_TRUE(InRegion(dup));
    EXPECT_STREQ("routed", dup);
    EXPECT_EQ(nullptr, SysMemStrDup(nullptr));
    delete[] dup;

    // Mode 1: releases into the old region are ignored, new blocks come from
    // the platform heap again.
    SysMemExit();
    delete stays;   // the region is gone: touching it would fault
    int* after = new int(6);
    gSink = after;
    EXPECT_FALSE(InRegion(after));
    EXPECT_EQ(6, *after);
    delete after;
    void* m = SysMemAlloc(100);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(1, SysMemFree(m));
    EXPECT_EQ(0, SysMemInit(kRegion)) << "no second set-up";
}
}  // namespace

TEST(Heap, OperatorNewFollowsTheHeapMode) {
  int rc = TestRunInChild([] {
    RoutingScenario();
    std::fflush(stdout);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(0, rc);
}

// operator delete keeps small blocks for its thread: the next operator new
// of that size gets the block back zeroed, the counters never count a
// cached block, a free of a cached block is refused, and a thread's end or
// a full heap gives the cached blocks back.
TEST(Heap, ThreadCacheKeepsCountersAndStructureTrue) {
  RunInOwnHeap([] {
    uint64_t base = SysMemQuery(1);
    auto* a = static_cast<unsigned char*>(::operator new(100));
    std::memset(a, 0x5A, 100);
    EXPECT_EQ(base + BlockFor(100), SysMemQuery(1));
    ::operator delete(a);
    EXPECT_EQ(base, SysMemQuery(1)) << "a cached block is not in use";
    EXPECT_EQ(kSysMemTagCached, Hdr(a)->tag);
    EXPECT_EQ(0, SysMemFree(a)) << "a cached block is no block in use";
    SysMemHeapInfo i = Info();
    EXPECT_GE(i.cachedBlocks, 1u);
    auto* b = static_cast<unsigned char*>(::operator new(100));
    EXPECT_EQ(a, b) << "the same size comes back from the cache";
    for (int k = 0; k < 100; ++k) ASSERT_EQ(0, b[k]) << "operator new zeroes at " << k;
    EXPECT_EQ(kSysMemTagUsed, Hdr(b)->tag);
    EXPECT_EQ(base + BlockFor(100), SysMemQuery(1));
    ::operator delete(b);

    // A thread's cached blocks go back to the heap when it ends.
    uint32_t before = Info().cachedBlocks;
    std::thread([] {
      void* p[40];
      for (int k = 0; k < 40; ++k) p[k] = ::operator new(size_t(64 + 16 * (k % 5)));
      for (void* q : p) ::operator delete(q);
      EXPECT_GT(Info().cachedBlocks, 0u);
    }).join();
    EXPECT_EQ(before, Info().cachedBlocks) << "the ended thread gave its blocks back";

    // Blocks freed by other threads than their allocators, 16 at once.
    std::atomic<void*> box[16][64] = {};
    std::vector<std::thread> th;
    for (int t = 0; t < 16; ++t)
      th.emplace_back([t, &box] {
        std::mt19937 rng{unsigned(t)};
        for (int r = 0; r < 20000; ++r) {
          std::atomic<void*>& slot = box[rng() % 16][rng() % 64];
          void* fresh = ::operator new(size_t(1 + rng() % 5000));
          if (void* old = slot.exchange(fresh)) ::operator delete(old);
        }
      });
    for (auto& x : th) x.join();
    th.clear();
    th.shrink_to_fit();
    std::thread([&box] {
      for (auto& row : box)
        for (auto& slot : row) ::operator delete(slot.exchange(nullptr));
    }).join();
    EXPECT_EQ(base, SysMemQuery(1)) << "every byte came back";
    EXPECT_LE(Info().cachedBytes, 64u * 1024) << "only this thread's cache is left";
  });
}

TEST(Heap, ThreadCacheIsGivenBackWhenTheHeapRunsFull) {
  int rc = TestRunInChild([] {
    constexpr size_t kSmall = 4 * kMB;
    if (SysMemInit(kSmall) != 1) return 2;
    // Fill the region with 4 KB blocks, then free 16 of them by operator
    // delete, into the cache: only the cache can serve what follows.
    std::vector<void*> held;
    held.reserve(2048);
    for (;;) {
      void* p = SysMemAlloc(4000);
      if (p == nullptr) break;
      held.push_back(p);
    }
    size_t n = held.size();
    for (size_t k = n - 16; k < n; ++k) ::operator delete(held[k]);
    held.resize(n - 16);
    EXPECT_GT(Info().cachedBlocks, 0u);
    // The 16 neighbours merge into one block once they are given back.
    void* big = nullptr;
    try {
      big = ::operator new(30000);
    } catch (const std::bad_alloc&) {
    }
    EXPECT_NE(nullptr, big) << "the thread's cache was given back to serve it";
    ::operator delete(big);
    for (void* p : held) SysMemFree(p);
    std::fflush(stdout);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(0, rc);
}
