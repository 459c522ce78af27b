// heap_test.cpp - the installer heap: its arithmetic with 4096-byte pages,
// a random run against a model, refused frees, and the routing of
// operator new (in child processes, so that the test framework's own
// allocations never land in a region that a test releases).
#include "installer/heap.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <set>
#include <vector>

#include "platform/pf_vm.h"
#include "testing/child.h"

namespace {

constexpr uint32_t kPage = 4096;
constexpr uint32_t kMB16 = 16u << 20;

uint32_t Round16(size_t n) { return uint32_t((n + 15) & ~size_t(15)); }

struct FreeBlock {
  uint32_t off, size;
  bool operator==(const FreeBlock&) const = default;
};

class InstHeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PfVmPageSize() != kPage) GTEST_SKIP() << "the figures assume 4096-byte pages";
    ASSERT_EQ(1, InstHeapInit(&h_, kMB16));
  }
  void TearDown() override { InstHeapRelease(&h_); }

  void Restart(size_t reserve = kMB16) {
    InstHeapRelease(&h_);
    ASSERT_EQ(1, InstHeapInit(&h_, reserve));
  }
  InstHeapBlock* Blk(uint32_t off) { return reinterpret_cast<InstHeapBlock*>(h_.base + off); }
  uint32_t Off(const void* p) {
    return uint32_t(static_cast<const uint8_t*>(p) - h_.base) - kInstHeapHeader;
  }
  void* Alloc(size_t n) { return InstHeapAlloc(&h_, n); }
  int Free(void* p) { return InstHeapFree(&h_, p); }

  // The free list as the heap keeps it, read straight from the headers.
  std::vector<FreeBlock> FreeList() {
    std::vector<FreeBlock> out;
    for (uint32_t off = h_.firstFree; off < h_.top && out.size() < 100000; off = Blk(off)->next)
      out.push_back({off, Blk(off)->size});
    return out;
  }

  InstHeap h_{};
};

TEST_F(InstHeapTest, FirstAllocCommitsOnePageAndCarvesTheRest) {
  void* p = Alloc(100);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(h_.base + kInstHeapHeader, p);
  EXPECT_EQ(kPage, h_.top);
  EXPECT_EQ(kInstHeapTag, Blk(0)->tag);
  EXPECT_EQ(kInstHeapUsed, Blk(0)->mark);
  EXPECT_EQ(112u, Blk(0)->size);
  EXPECT_EQ(128u, h_.firstFree);
  EXPECT_EQ((std::vector<FreeBlock>{{128, 3952}}), FreeList());
  EXPECT_EQ(kPage, Blk(128)->next);   // the last free block points at the top
  EXPECT_EQ(0u, Blk(128)->mark);
  EXPECT_EQ(0, std::memcmp(h_.base + 128, "BCMQ", 4));
}

TEST_F(InstHeapTest, DataSizesRoundToSixteen) {
  struct Case { size_t n; uint32_t data; };
  const Case kCases[] = {{0, 0}, {1, 16}, {8, 16}, {15, 16}, {16, 16}, {17, 32}, {100, 112}, {1000, 1008}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.n);
    void* p = Alloc(c.n);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 16);
    EXPECT_EQ(c.data, Blk(Off(p))->size);
  }
}

TEST_F(InstHeapTest, SplitsOnlyWhenMoreThan64BytesRemain) {
  // After the first Alloc(100) the free block at 128 holds 3952 bytes.
  struct Case { size_t n; uint32_t data; std::vector<FreeBlock> rest; };
  const Case kCases[] = {
      {3952, 3952, {}},                          // exact
      {3888, 3952, {}},                          // 64 would remain: whole
      {3873, 3952, {}},                          // 3888 after rounding: whole
      {3872, 3872, {{4016, 64}}},                // 80 remain: split, rest 64
      {16, 16, {{160, 3920}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.n);
    Restart();
    ASSERT_NE(nullptr, Alloc(100));
    void* p = Alloc(c.n);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(128u, Off(p));
    EXPECT_EQ(c.data, Blk(128)->size);
    EXPECT_EQ(c.rest, FreeList());
    EXPECT_EQ(c.rest.empty() ? h_.top : c.rest[0].off, h_.firstFree);
    EXPECT_EQ(kPage, h_.top);
  }
}

TEST_F(InstHeapTest, GrowsTheFreeTopOrMakesANewBlock) {
  // The free top (3952 at 128) grows by whole pages for a larger request.
  void* a = Alloc(100);
  void* b = Alloc(10000);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(128u, Off(b));
  // need 10000 - 3952 = 6048 -> (6048 >> 12) + 1 = 2 pages.
  EXPECT_EQ(3 * kPage, h_.top);
  EXPECT_EQ((std::vector<FreeBlock>{{128 + 16 + 10000, 3 * kPage - 10144 - 16}}), FreeList());

  // With the top used, a new block is made at the top: need = d + 16.
  Restart();
  a = Alloc(4080 - 16);   // 4064 leaves 0 free bytes in the page: whole
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(4080u, Blk(0)->size);
  EXPECT_EQ(h_.top, h_.firstFree);   // no free block
  b = Alloc(100);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(kPage, Off(b));
  EXPECT_EQ(2 * kPage, h_.top);
  EXPECT_EQ((std::vector<FreeBlock>{{kPage + 128, 3952}}), FreeList());
}

TEST_F(InstHeapTest, AdjacentFreesMergeInEitherOrder) {
  for (bool aFirst : {true, false}) {
    SCOPED_TRACE(aFirst ? "A then B" : "B then A");
    Restart();
    void* a = Alloc(100);   // 0..128
    void* b = Alloc(200);   // 128..352
    void* c = Alloc(300);   // keeps B away from the free top
    ASSERT_NE(nullptr, c);
    const uint32_t restOff = Off(c) + 16 + 304;
    const uint32_t restSize = kPage - restOff - 16;
    EXPECT_EQ(1, Free(aFirst ? a : b));
    EXPECT_EQ(1, Free(aFirst ? b : a));
    EXPECT_EQ((std::vector<FreeBlock>{{0, 112 + 16 + 208}, {restOff, restSize}}), FreeList());
    EXPECT_EQ(0u, h_.firstFree);
  }
}

TEST_F(InstHeapTest, GivesTheFreeTopBackAtSixteenPagesAnd64Bytes) {
  struct Case { size_t b; uint32_t topBefore, topAfter, lastSize; };
  const Case kCases[] = {
      // 4000 at 0 leaves 64 free at 4016; 65536 grows it by 16 pages to
      // 65600 bytes, handed out whole. Freed: the threshold exactly.
      {65536, 69632, 4096, 64},
      // One page less: a free top of 61504 stays committed.
      {61440, 65536, 65536, 61504},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.b);
    Restart();
    ASSERT_NE(nullptr, Alloc(4000));
    void* b = Alloc(c.b);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(4016u, Off(b));
    EXPECT_EQ(c.topBefore, h_.top);
    EXPECT_EQ(1, Free(b));
    EXPECT_EQ(c.topAfter, h_.top);
    EXPECT_EQ((std::vector<FreeBlock>{{4016, c.lastSize}}), FreeList());
    EXPECT_EQ(h_.top, Blk(4016)->next);
  }
}

TEST_F(InstHeapTest, DecommittedTopPageFaults) {
  ASSERT_NE(nullptr, Alloc(4000));
  void* b = Alloc(65536);
  ASSERT_EQ(1, Free(b));
  ASSERT_EQ(kPage, h_.top);
  volatile uint8_t* kept = h_.base + kPage - 1;
  volatile uint8_t* gone = h_.base + kPage;
  EXPECT_EQ(0, TestRunInChild([&] {
    *kept = 1;
    return 0;
  }));
  const int rc = TestRunInChild([&] {
    std::signal(SIGSEGV, SIG_DFL);   // die by the signal, not a sanitizer report
    *gone = 1;
    return 77;
  });
  EXPECT_EQ(128 + SIGSEGV, rc);
}

TEST_F(InstHeapTest, RefusesWhatItDidNotHandOut) {
  void* a = Alloc(100);
  void* b = Alloc(200);
  ASSERT_NE(nullptr, b);
  const std::vector<FreeBlock> list = FreeList();
  const uint32_t top = h_.top, first = h_.firstFree;

  alignas(16) char onStack[64] = {};
  void* fromPlatform = std::malloc(64);
  void* const kFrees[] = {
      onStack + 16,                           // nothing in front of it is read
      fromPlatform,
      static_cast<char*>(a) + 16,             // inside a block's data
      static_cast<char*>(a) + 1,              // not on the granule
      h_.base,                                // the region's first header
      h_.base + h_.top + 16,                  // reserved, not committed
      h_.base + h_.size - 16,
  };
  for (void* p : kFrees) {
    SCOPED_TRACE(p);
    EXPECT_EQ(0, Free(p));
  }
  std::free(fromPlatform);
  EXPECT_EQ(1, Free(nullptr));
  EXPECT_EQ(list, FreeList());
  EXPECT_EQ(top, h_.top);
  EXPECT_EQ(first, h_.firstFree);
  EXPECT_EQ(kInstHeapUsed, Blk(Off(a))->mark);
  EXPECT_EQ(kInstHeapUsed, Blk(Off(b))->mark);
}

TEST_F(InstHeapTest, DoubleFreeIsRefused) {
  void* a = Alloc(100);
  void* b = Alloc(200);
  void* c = Alloc(300);
  ASSERT_NE(nullptr, c);
  ASSERT_EQ(1, Free(b));
  std::vector<FreeBlock> list = FreeList();
  EXPECT_EQ(0, Free(b));   // free, still tagged
  EXPECT_EQ(list, FreeList());
  EXPECT_EQ(kInstHeapTag, Blk(Off(b))->tag);

  ASSERT_EQ(1, Free(a));   // absorbs b: b's header lies inside a's block now
  list = FreeList();
  EXPECT_EQ(0, Free(b));
  EXPECT_EQ(0, Free(a));
  EXPECT_EQ(list, FreeList());

  // The merged block handed out whole again: b's old header, still tagged,
  // lies inside its data now and is no block of its own.
  void* ab = Alloc(112 + 16 + 208);
  ASSERT_EQ(a, ab);
  EXPECT_EQ(kInstHeapTag, Blk(Off(b))->tag);
  EXPECT_EQ(0, Free(b));
  EXPECT_EQ(kInstHeapUsed, Blk(Off(ab))->mark);
  EXPECT_EQ(1, Free(ab));
  EXPECT_EQ(1, Free(c));
}

TEST_F(InstHeapTest, DamagedTagsEndTheCall) {
  void* a = Alloc(100);
  void* b = Alloc(200);
  void* c = Alloc(300);
  void* d = Alloc(400);
  ASSERT_NE(nullptr, d);
  ASSERT_EQ(1, Free(b));
  const std::vector<FreeBlock> list = FreeList();
  const uint32_t top = h_.top;

  // A free block without its tag: allocation and free both stop.
  Blk(Off(b))->tag = 0x12345678;
  EXPECT_EQ(nullptr, Alloc(5000));
  EXPECT_EQ(0, Free(c));
  EXPECT_EQ(kInstHeapUsed, Blk(Off(c))->mark);
  Blk(Off(b))->tag = kInstHeapTag;
  EXPECT_EQ(list, FreeList());
  EXPECT_EQ(top, h_.top);

  // A free block pointing back into the list (a loop) is damage too.
  const uint32_t saved = Blk(Off(b))->next;
  Blk(Off(b))->next = Off(b);
  EXPECT_EQ(nullptr, Alloc(5000));
  EXPECT_EQ(0, Free(c));
  Blk(Off(b))->next = saved;

  // A free block grown over its used neighbour.
  Blk(Off(b))->size += 16 + 304;
  EXPECT_EQ(0, Free(c));
  EXPECT_EQ(kInstHeapUsed, Blk(Off(c))->mark);
  Blk(Off(b))->size -= 16 + 304;

  // A used block without its tag is not freed.
  Blk(Off(c))->tag = 0;
  EXPECT_EQ(0, Free(c));
  Blk(Off(c))->tag = kInstHeapTag;
  EXPECT_EQ(list, FreeList());

  EXPECT_EQ(1, Free(c));   // b and c merge
  EXPECT_EQ(1, Free(a));
  EXPECT_EQ(1, Free(d));
  EXPECT_EQ(1u, FreeList().size());
}

TEST_F(InstHeapTest, InactiveOrOutOfRoom) {
  InstHeap off{};
  EXPECT_EQ(nullptr, InstHeapAlloc(&off, 16));
  EXPECT_EQ(0, InstHeapFree(&off, &off));
  EXPECT_EQ(1, InstHeapFree(&off, nullptr));
  EXPECT_EQ(0, InstHeapInit(&off, 0));
  EXPECT_EQ(0, InstHeapInit(&off, kInstHeapMaxReserve + 1));
  EXPECT_EQ(0, off.active);

  // A 64 KB region: the last commit stops at its end, and what does not fit
  // changes nothing.
  Restart(16 * kPage);
  EXPECT_EQ(nullptr, Alloc(16 * kPage));
  EXPECT_EQ(0u, h_.top);
  void* p = Alloc(16 * kPage - 16);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(16 * kPage, h_.top);
  EXPECT_EQ(nullptr, Alloc(1));
  EXPECT_EQ(1, Free(p));
}

// ---- model ----

struct Live {
  uint8_t* p;
  size_t n;
  uint8_t fill;
};

bool Intact(const Live& l) {
  for (size_t i = 0; i < l.n; ++i)
    if (l.p[i] != l.fill) return false;
  return true;
}

class InstHeapModelTest : public InstHeapTest {
 protected:
  // Every block tiles [0, top) exactly; used blocks are the model's, aligned,
  // intact and never more than 64 bytes above their request; the free list
  // is ascending, tagged, merged, ends at the top and holds every free block.
  ::testing::AssertionResult Check(const std::vector<Live>& live) {
    std::map<uint32_t, const Live*> want;
    for (const Live& l : live) {
      if (reinterpret_cast<uintptr_t>(l.p) % 16 != 0) return ::testing::AssertionFailure() << "unaligned";
      if (!Intact(l)) return ::testing::AssertionFailure() << "damaged data at " << Off(l.p);
      want[Off(l.p)] = &l;
    }
    std::set<uint32_t> freeByTiling;
    bool prevFree = false;
    uint32_t off = 0;
    while (off < h_.top) {
      const InstHeapBlock* b = Blk(off);
      if (b->tag != kInstHeapTag) return ::testing::AssertionFailure() << "no tag at " << off;
      if (b->size % 16 != 0 || uint64_t(off) + 16 + b->size > h_.top)
        return ::testing::AssertionFailure() << "bad size at " << off;
      if (b->mark == kInstHeapUsed) {
        auto it = want.find(off);
        if (it == want.end()) return ::testing::AssertionFailure() << "stray used block " << off;
        const uint32_t d = Round16(it->second->n);
        if (b->size < d || b->size - d > 64) return ::testing::AssertionFailure() << "size " << b->size;
        want.erase(it);
        prevFree = false;
      } else {
        if (b->mark != 0) return ::testing::AssertionFailure() << "bad mark at " << off;
        if (prevFree) return ::testing::AssertionFailure() << "unmerged free blocks at " << off;
        freeByTiling.insert(off);
        prevFree = true;
      }
      off += 16 + b->size;
    }
    if (off != h_.top) return ::testing::AssertionFailure() << "tiling overshoots the top";
    if (!want.empty()) return ::testing::AssertionFailure() << "lost block " << want.begin()->first;

    std::set<uint32_t> freeByList;
    uint32_t prevEnd = 0;
    uint32_t last = UINT32_MAX;
    for (uint32_t f = h_.firstFree; f < h_.top; f = Blk(f)->next) {
      if (f < prevEnd || (last != UINT32_MAX && f == prevEnd))
        return ::testing::AssertionFailure() << "list not ascending or unmerged at " << f;
      if (!freeByTiling.count(f)) return ::testing::AssertionFailure() << "list holds " << f;
      freeByList.insert(f);
      prevEnd = f + 16 + Blk(f)->size;
      last = f;
    }
    if (freeByList != freeByTiling) return ::testing::AssertionFailure() << "free block missing from the list";
    if (last == UINT32_MAX) {
      if (h_.firstFree != h_.top) return ::testing::AssertionFailure() << "empty list not at the top";
    } else {
      if (Blk(last)->next != h_.top) return ::testing::AssertionFailure() << "list does not end at the top";
      if (prevEnd == h_.top && Blk(last)->size >= 16 * kPage + 64)
        return ::testing::AssertionFailure() << "large free top kept";
    }
    return ::testing::AssertionSuccess();
  }
};

TEST_F(InstHeapModelTest, RandomAllocsAndFreesKeepEveryInvariant) {
  std::mt19937 rng(52);
  std::vector<Live> live;
  size_t liveBytes = 0, peakTop = 0;
  for (int batch = 0; batch < 300; ++batch) {
    for (int i = 0; i < 1000; ++i) {
      const bool alloc = live.empty() || (rng() % 100 < 52 && liveBytes < (4u << 20));
      if (alloc) {
        const uint32_t kind = rng() % 100;
        const size_t n = kind < 85 ? rng() % 257 : kind < 98 ? rng() % 8193 : rng() % (256u << 10);
        auto* p = static_cast<uint8_t*>(Alloc(n));
        ASSERT_NE(nullptr, p) << "alloc " << n << " with " << liveBytes << " live";
        const auto fill = uint8_t(rng());
        std::memset(p, fill, n);
        live.push_back({p, n, fill});
        liveBytes += n;
      } else {
        const size_t k = rng() % live.size();
        ASSERT_TRUE(Intact(live[k]));
        ASSERT_EQ(1, Free(live[k].p));
        ASSERT_EQ(0, Free(live[k].p));   // a second free changes nothing
        liveBytes -= live[k].n;
        live[k] = live.back();
        live.pop_back();
      }
      if (h_.top > peakTop) peakTop = h_.top;
    }
    ASSERT_TRUE(Check(live)) << "after batch " << batch;
  }
  while (!live.empty()) {
    ASSERT_EQ(1, Free(live.back().p));
    live.pop_back();
  }
  ASSERT_TRUE(Check(live));
  EXPECT_EQ(1u, FreeList().size());
  EXPECT_LT(h_.top, 17 * kPage);   // all but the last pages were given back
  EXPECT_GT(peakTop, 64 * kPage);  // the run did grow the heap
}

// ---- the process-wide heap and operator new (in children) ----

bool InRegion(const void* p) {
  const InstHeap& h = InstMemState();
  auto u = static_cast<const uint8_t*>(p);
  return h.active && u >= h.base && u < h.base + h.top;
}

struct alignas(64) Wide {
  char bytes[64];
};

TEST(InstMemTest, OperatorNewIsServedByTheActiveHeap) {
  const int rc = TestRunInChild([] {
    int* before = new int(1);   // the platform heap
    if (InRegion(before)) return 1;
    if (InstMemInit(kInstHeapDefaultReserve) != 1 || InstMemInit(1) != 1) return 2;
    int* one = new int(2);
    int* arr = new int[10];
    void* nt = ::operator new(24, std::nothrow);
    if (!InRegion(one) || !InRegion(arr) || !InRegion(nt)) return 3;
    if (reinterpret_cast<uintptr_t>(one) % 16 || reinterpret_cast<uintptr_t>(arr) % 16) return 4;
    Wide* wide = new Wide;   // over-aligned: the platform heap
    if (InRegion(wide) || reinterpret_cast<uintptr_t>(wide) % 64) return 5;
    delete wide;
    delete before;   // outside the region: back to the platform heap

    const InstHeap& h = InstMemState();
    // The header read through the state, not through the deleted pointer.
    const size_t hdrOff = size_t(reinterpret_cast<uint8_t*>(one) - h.base) - 16;
    ::operator delete(one, sizeof(int));   // sized form
    if (reinterpret_cast<const InstHeapBlock*>(h.base + hdrOff)->mark != 0) return 6;
    delete[] arr;
    ::operator delete(nt, std::nothrow);

    bool threw = false;
    try {
      void* big = ::operator new(size_t(h.size) + 1);
      ::operator delete(big);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    if (!threw) return 7;
    threw = false;
    try {
      void* big = ::operator new[](size_t(h.size));
      ::operator delete[](big);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    if (!threw) return 8;
    if (::operator new(size_t(h.size) + 1, std::nothrow) != nullptr) return 9;
    if (::operator new[](size_t(h.size) + 1, std::nothrow) != nullptr) return 10;

    int* last = new int(3);
    InstMemRelease();
    if (InstMemState().active || InstMemState().base != nullptr) return 11;
    delete last;   // the region is gone: ignored, never touched
    int* again = new int(4);
    if (InRegion(again)) return 12;
    delete again;
    return 0;
  });
  EXPECT_EQ(0, rc);
}

TEST(InstMemTest, FailedReservationStillServesNew) {
  const int rc = TestRunInChild([] {
    if (InstMemInit(0) != 0) return 1;
    if (InstMemInit(kInstHeapMaxReserve + 1) != 0) return 2;
    if (InstMemState().active != 0) return 3;
    if (InstMemAlloc(16) != nullptr) return 4;
    auto* v = new std::vector<int>(1000, 7);
    if ((*v)[999] != 7) return 5;
    delete v;   // back to the platform heap
    return 0;
  });
  EXPECT_EQ(0, rc);
}

}  // namespace
