// freemap_test.cpp - the free-space map without an area: block statistics
// against hand-counted patterns, best fit against a model that knows only
// "the shortest free run of at least n, the lowest on ties", runs across
// block boundaries, failed changes that change nothing, copy on write
// during a save, and the stored table segment's layout with zlib's CRC.
#include "engine/freespace.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "srvcore/errlog.h"
#include "srvcore/tests/logtest.h"
#include "testing/tempdir.h"

namespace {

// A map of nseg segments (numbers 0 .. nseg - 1) and the same as a plain
// vector of flags.
struct Model {
  std::vector<bool> free;
  explicit Model(uint32_t nseg) : free(nseg, false) {}

  // The shortest run of at least n free segments, the lowest on ties; 0 none.
  uint32_t BestFit(uint32_t n) const {
    uint32_t best = 0, bestLen = 0;
    for (uint32_t s = 0; s < free.size();) {
      if (!free[s]) {
        ++s;
        continue;
      }
      uint32_t e = s;
      while (e < free.size() && free[e]) ++e;
      const uint32_t len = e - s;
      if (len >= n && (bestLen == 0 || len < bestLen)) {
        best = s;
        bestLen = len;
      }
      s = e;
    }
    return best;
  }
  uint32_t Count() const { return uint32_t(std::count(free.begin(), free.end(), true)); }
};

// Statistics of 4096 flags, counted the plain way.
struct Stats {
  uint32_t free, lead, trail, longest, shortest, longestBefore, shortestBefore;
};
Stats Count(const std::vector<bool>& bits) {
  Stats st{0, 0, 0, 0, kSegMapSpan, 0, 0};
  std::vector<std::pair<uint32_t, uint32_t>> runs;   // start, length
  for (uint32_t s = 0; s < kSegMapSpan;) {
    if (!bits[s]) {
      ++s;
      continue;
    }
    uint32_t e = s;
    while (e < kSegMapSpan && bits[e]) ++e;
    runs.emplace_back(s, e - s);
    s = e;
  }
  uint32_t shortestInner = kSegMapSpan;
  for (auto [start, len] : runs) {
    st.free += len;
    st.longest = std::max(st.longest, len);
    st.shortest = std::min(st.shortest, len);
    if (start == 0) st.lead = len;
    if (start + len == kSegMapSpan) {
      st.trail = len;
    } else {
      st.longestBefore = std::max(st.longestBefore, len);
      shortestInner = std::min(shortestInner, len);
      st.shortestBefore = shortestInner;
    }
  }
  return st;
}

class FreeMap : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(1, SrvSetServerDir(dir_.path().c_str()));
    ASSERT_TRUE(m_.Created());
  }
  // Checks the manager against the model segment by segment, and every
  // block's statistics and shape.
  void Check(const Model& model) {
    m_.Lock();
    for (uint32_t s = 0; s < model.free.size(); ++s)
      if (m_.IsFree(s) != int(model.free[s])) {
        m_.Unlock();
        FAIL() << "segment " << s << " free in map " << !model.free[s];
      }
    EXPECT_EQ(model.Count(), m_.FreeCount());
    for (cTreeElm* e = m_.First(); e != nullptr; e = m_.Next()) {
      auto* b = static_cast<cSrvSegMapTable*>(e);
      SCOPED_TRACE(b->base);
      EXPECT_EQ(0u, b->base % kSegMapSpan);
      EXPECT_GT(b->freeCount, 0u) << "an empty block stays in the tree";
      EXPECT_EQ(b->freeCount == kSegMapSpan, b->bitmap == nullptr);
      std::vector<bool> bits(kSegMapSpan);
      for (uint32_t i = 0; i < kSegMapSpan; ++i)
        bits[i] = b->base + i < model.free.size() && model.free[b->base + i];
      Stats st = Count(bits);
      EXPECT_EQ(st.free, b->freeCount);
      EXPECT_EQ(st.lead, b->leadRun);
      EXPECT_EQ(st.trail, b->trailRun);
      EXPECT_EQ(st.longest, b->longest);
      EXPECT_EQ(st.shortest, b->shortest);
      EXPECT_EQ(st.longestBefore, b->longestBefore);
      EXPECT_EQ(st.shortestBefore, b->shortestBefore);
      if (b->bitmap != nullptr) {
        EXPECT_EQ(0, b->bitmap[kSegMapBytes]);
      }
    }
    m_.Unlock();
  }
  int Release(Model& model, uint32_t first, uint32_t n) {
    m_.Lock();
    int rc = m_.prvRelease(first, n);
    m_.Unlock();
    if (rc == 0)
      for (uint32_t s = first; s < first + n; ++s) model.free[s] = true;
    return rc;
  }
  uint32_t Allocate(Model& model, uint32_t n) {
    uint32_t first = 0;
    m_.Lock();
    EXPECT_EQ(0, m_.prvAllocate(n, &first));
    m_.Unlock();
    for (uint32_t s = first; first != 0 && s < first + n; ++s) model.free[s] = false;
    return first;
  }
  std::string LastLogLine() const {
    auto lines = logtest::Lines(dir_.File("t52_serv.err"));
    return lines.empty() ? "" : lines.back();
  }
  // Lines of the manager's own messages in the server log.
  size_t LogLines() const {
    size_t n = 0;
    for (const std::string& l : logtest::Lines(dir_.File("t52_serv.err")))
      n += l.find("SegFreeMgr::") != std::string::npos;
    return n;
  }

  TestTempDir dir_;
  cSrvSegFreeMgr m_{nullptr};
};

TEST(FreeMapBlock, StatisticsOfPatterns) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> runs;   // free runs: start, length
    Stats want;
  };
  const Case kCases[] = {
      {"inner runs and a trailing run", {{0, 10}, {100, 5}, {4090, 6}}, {21, 10, 6, 10, 5, 10, 5}},
      {"only the last segment", {{4095, 1}}, {1, 0, 1, 1, 1, 0, 0}},
      {"only the first segment", {{0, 1}}, {1, 1, 0, 1, 1, 1, 1}},
      {"one whole byte", {{8, 8}}, {8, 0, 0, 8, 8, 8, 8}},
      {"bytes and bits mixed", {{3, 21}, {40, 2}, {1000, 3000}}, {3023, 0, 0, 3000, 2, 3000, 2}},
      {"all but the first", {{1, 4095}}, {4095, 0, 4095, 4095, 4095, 0, 0}},
      {"all but the last", {{0, 4095}}, {4095, 4095, 0, 4095, 4095, 4095, 4095}},
      {"trailing run the shortest", {{0, 100}, {4094, 2}}, {102, 100, 2, 100, 2, 100, 100}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    cSrvSegMapTable b(4096);
    ASSERT_EQ(1, b.MakeBitmap());
    std::memset(b.bitmap, 0, kSegMapBytes + 1);
    std::vector<bool> bits(kSegMapSpan);
    for (auto [s, n] : c.runs)
      for (uint32_t i = s; i < s + n; ++i) {
        b.bitmap[i >> 3] |= uint8_t(1u << (i & 7));
        bits[i] = true;
      }
    b.ComputeStats();
    const Stats counted = Count(bits);
    for (const Stats* st : {&c.want, &counted}) {
      EXPECT_EQ(st->free, b.freeCount);
      EXPECT_EQ(st->lead, b.leadRun);
      EXPECT_EQ(st->trail, b.trailRun);
      EXPECT_EQ(st->longest, b.longest);
      EXPECT_EQ(st->shortest, b.shortest);
      EXPECT_EQ(st->longestBefore, b.longestBefore);
      EXPECT_EQ(st->shortestBefore, b.shortestBefore);
    }
  }
  cSrvSegMapTable all(0);
  all.ComputeStats();   // no bitmap: all free
  EXPECT_EQ(4096u, all.freeCount);
  EXPECT_EQ(4096u, all.leadRun);
  EXPECT_EQ(4096u, all.trailRun);
  EXPECT_EQ(0u, all.longestBefore);
  EXPECT_EQ(0u, all.shortestBefore);
}

// Random runs released and allocated over five blocks (one of them
// partly beyond the model's end stays used): the map and every block's
// statistics follow the model after each step.
TEST_F(FreeMap, AllocateAndReleaseFollowTheModel) {
  const uint32_t kSegs = 4 * kSegMapSpan + 1000;
  Model model(kSegs);
  std::mt19937 rng(12345);
  std::vector<std::pair<uint32_t, uint32_t>> held;   // allocated runs
  ASSERT_EQ(0, Release(model, 2, kSegs - 2));
  Check(model);
  for (int step = 0; step < 1500; ++step) {
    SCOPED_TRACE(step);
    const bool alloc = held.empty() || rng() % 100 < 55;
    if (alloc) {
      // Small runs mostly, some as long as a block and more.
      uint32_t n = rng() % 10 < 8 ? 1 + rng() % 40 : 1 + rng() % 6000;
      const uint32_t want = model.BestFit(n);
      const uint32_t got = Allocate(model, n);
      ASSERT_EQ(want, got) << "n " << n;
      if (got != 0) held.emplace_back(got, n);
    } else {
      // Give back a whole run, or a piece of one.
      size_t i = rng() % held.size();
      auto [first, n] = held[i];
      uint32_t off = rng() % 3 == 0 ? rng() % n : 0;
      uint32_t len = off == 0 ? n : n - off;
      ASSERT_EQ(0, Release(model, first + off, len));
      if (off == 0) held.erase(held.begin() + long(i));
      else held[i].second = off;
    }
    if (step % 50 == 0) Check(model);
  }
  Check(model);
}

TEST_F(FreeMap, RunAcrossBlocksIsFoundAndMarkedInBoth) {
  Model model(3 * kSegMapSpan);
  // Short runs everywhere, and one run of 30: 10 at the end of block 0,
  // 20 at the start of block 1 (the blocks' own runs are shorter).
  for (uint32_t s = 100; s < 3 * kSegMapSpan - 100; s += 50)
    if (s < 4050 || s >= 4150) {
      ASSERT_EQ(0, Release(model, s, 5));
    }
  ASSERT_EQ(0, Release(model, 4086, 10));
  ASSERT_EQ(0, Release(model, 4096, 20));
  Check(model);
  EXPECT_EQ(4086u, Allocate(model, 25));
  Check(model);
  m_.Lock();
  EXPECT_FALSE(m_.IsFree(4095));
  EXPECT_FALSE(m_.IsFree(4096));
  EXPECT_FALSE(m_.IsFree(4110));
  EXPECT_TRUE(m_.IsFree(4111));
  m_.Unlock();
  // A run through a whole free block: 10 + 4096 + 20 segments.
  Model m2(4 * kSegMapSpan);
  cSrvSegFreeMgr other(nullptr);
  other.Lock();
  ASSERT_EQ(0, other.prvRelease(4086, 10 + 4096 + 20));
  ASSERT_EQ(0, other.prvRelease(20000, 3));
  uint32_t first = 0;
  ASSERT_EQ(0, other.prvAllocate(4126, &first));
  EXPECT_EQ(4086u, first);
  EXPECT_EQ(3u, other.FreeCount());
  other.Unlock();
}

TEST_F(FreeMap, ExactFitStopsTheWalk) {
  Model model(3 * kSegMapSpan);
  // A run of 7 early, an exact 6 in the middle, an exact 6 late: the first
  // exact fit wins over the later one of the same length.
  ASSERT_EQ(0, Release(model, 10, 7));
  ASSERT_EQ(0, Release(model, 5000, 6));
  ASSERT_EQ(0, Release(model, 9000, 6));
  EXPECT_EQ(5000u, Allocate(model, 6));
  EXPECT_EQ(9000u, Allocate(model, 6));
  EXPECT_EQ(10u, Allocate(model, 6));
  EXPECT_EQ(0u, Allocate(model, 2)) << "one segment is left";
  EXPECT_EQ(16u, Allocate(model, 1));
  Check(model);
}

TEST_F(FreeMap, FailedChangesChangeNothing) {
  Model model(2 * kSegMapSpan);
  ASSERT_EQ(0, Release(model, 100, 50));
  Check(model);
  struct Case {
    uint32_t first, n;
    const char* text;
  };
  const Case kCases[] = {
      {120, 1, "SegFreeMgr::prvRelease (map release failed 120 1)"},
      {90, 20, "SegFreeMgr::prvRelease (map release failed 90 20)"},
      {149, 3, "SegFreeMgr::prvRelease (map release failed 149 3)"},
      {1, 5, "SegFreeMgr::prvRelease (map release failed 1 5)"},
      {0xFFFFFFF0u, 0x20, "SegFreeMgr::prvRelease (map release failed -16 32)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const size_t before = LogLines();
    EXPECT_EQ(-1, Release(model, c.first, c.n));
    EXPECT_EQ(before + 1, LogLines());
    EXPECT_NE(std::string::npos, LastLogLine().find(c.text)) << LastLogLine();
    Check(model);
  }
}

TEST_F(FreeMap, QueuedBlocksKeepTheirSnapshot) {
  Model model(3 * kSegMapSpan);
  ASSERT_EQ(0, Release(model, 2, 3 * kSegMapSpan - 2));
  ASSERT_EQ(2u, Allocate(model, 1));
  // Queue every block as a save would, then change two of them.
  std::vector<cSrvSegMapTable*> queued;
  m_.Lock();
  for (cTreeElm* e = m_.First(); e != nullptr; e = m_.Next()) {
    auto* b = static_cast<cSrvSegMapTable*>(e);
    b->saveState = cSrvSegMapTable::kQueued;
    queued.push_back(b);
  }
  m_.Unlock();
  ASSERT_EQ(3u, queued.size());
  const uint32_t first = Allocate(model, 4200);   // through blocks 0 and 1
  ASSERT_NE(0u, first);
  Check(model);
  // The queued originals still show the map as it was; the tree has copies.
  EXPECT_EQ(cSrvSegMapTable::kReplaced, queued[0]->saveState);
  EXPECT_EQ(cSrvSegMapTable::kReplaced, queued[1]->saveState);
  EXPECT_EQ(cSrvSegMapTable::kQueued, queued[2]->saveState);
  EXPECT_EQ(4093u, queued[0]->freeCount);
  EXPECT_EQ(4096u, queued[1]->freeCount);
  EXPECT_TRUE(queued[0]->IsFree(first));
  m_.Lock();
  EXPECT_NE(static_cast<cTreeElm*>(queued[0]), m_.First()) << "the tree holds a copy";
  m_.Unlock();
  delete queued[0];
  delete queued[1];
  queued[2]->saveState = cSrvSegMapTable::kIdle;
}

// A spoiled segment with its CRC made right again.
void Reseal(uint8_t* p) {
  uint32_t c = uint32_t(crc32(0L, p + 26, 2012));
  for (int i = 0; i < 4; ++i) p[22 + i] = uint8_t(c >> (8 * i));
}

// The table's reservation: 517 bytes per block with a bitmap and 5 per
// block without, estimate / 2000 + 1 segments, held until the save.
TEST(FreeMapSave, ReservationFollowsTheEstimate) {
  struct Case {
    const char* what;
    uint32_t bitmapBlocks, fullBlocks, want;
  };
  const Case kCases[] = {
      {"10 blocks with bitmaps: 5170 / 2000 + 1", 10, 0, 3},
      {"3 with bitmaps, 2 all free: 1561 / 2000 + 1", 3, 2, 1},
      {"4 with bitmaps: 2068 / 2000 + 1", 4, 0, 2},
      {"one all free: 5 / 2000 + 1", 0, 1, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    cSrvSegFreeMgr m(nullptr);
    m.Lock();
    uint32_t base = kSegMapSpan;
    for (uint32_t i = 0; i < c.bitmapBlocks; ++i, base += kSegMapSpan)
      ASSERT_EQ(0, m.prvRelease(base + 1, 2000));   // a bitmap: not all free
    for (uint32_t i = 0; i < c.fullBlocks; ++i, base += kSegMapSpan)
      ASSERT_EQ(0, m.prvRelease(base, kSegMapSpan));
    m.SetSize(base);
    m.SetValid();
    const uint32_t before = m.FreeCount();
    m.Unlock();
    m.PrepareSave();
    m.Lock();
    EXPECT_EQ(before - c.want, m.FreeCount()) << "the reserved run is held";
    m.Unlock();
  }
}

TEST(FreeTableSegment, LayoutAndChecks) {
  std::vector<uint8_t> full(kSegFreeTableData);
  for (size_t i = 0; i < full.size(); ++i) full[i] = uint8_t(i * 7 + 3);
  const std::vector<uint8_t> data(full.begin(), full.begin() + 1234);
  uint8_t seg[2048];
  SegFreeTableBuild(seg, 5, 101, data.data(), uint32_t(data.size()));
  EXPECT_EQ(2016, seg[16] | seg[17] << 8);
  EXPECT_EQ(254, seg[18] | seg[19] << 8);
  for (int i : {0, 4, 8, 12, 20, 21}) EXPECT_EQ(0, seg[i]) << i;
  const uint32_t crc = uint32_t(crc32(0L, seg + 26, 2012));
  EXPECT_EQ(crc, uint32_t(seg[22] | seg[23] << 8 | seg[24] << 16 | uint32_t(seg[25]) << 24));
  EXPECT_EQ(5, seg[26]);
  EXPECT_EQ(101, seg[30]);
  EXPECT_EQ(1234 & 0xFF, seg[34]);
  EXPECT_EQ(1234 >> 8, seg[35]);
  EXPECT_EQ(0, std::memcmp(seg + 38, data.data(), data.size()));
  for (size_t i = 38 + data.size(); i < 2048; ++i) ASSERT_EQ(0, seg[i]) << i;

  uint32_t link = 0, len = 0;
  EXPECT_EQ(0u, SegFreeTableCheck(seg, 100, 5, &link, &len));
  EXPECT_EQ(101u, link);
  EXPECT_EQ(1234u, len);

  struct Case {
    const char* what;
    void (*spoil)(uint8_t*);
    uint32_t self, seq;
    SrvErrCode want;
  };
  const Case kCases[] = {
      {"type 255", [](uint8_t* p) { p[18] = 255; }, 100, 5, kSegFreeMsgBadType},
      {"one data bit", [](uint8_t* p) { p[500] ^= 1; }, 100, 5, kSegFreeMsgCrc},
      {"a byte in the zero tail", [](uint8_t* p) { p[2037] = 1; }, 100, 5, kSegFreeMsgCrc},
      {"wrong sequence", [](uint8_t*) {}, 100, 6, kSegFreeMsgSerial},
      {"link not the next segment", [](uint8_t*) {}, 99, 5, kSegFreeMsgLink},
      {"length 0", [](uint8_t* p) { p[34] = p[35] = 0; Reseal(p); }, 100, 5, kSegFreeMsgCrc},
      {"length 2001", [](uint8_t* p) { p[34] = 0xD1; p[35] = 0x07; Reseal(p); }, 100, 5,
       kSegFreeMsgCrc},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    uint8_t copy[2048];
    std::memcpy(copy, seg, sizeof copy);
    c.spoil(copy);
    EXPECT_EQ(c.want, SegFreeTableCheck(copy, c.self, c.seq, &link, &len));
  }
  // The last segment: link 0 is accepted whatever its number.
  SegFreeTableBuild(seg, 0, 0, full.data(), kSegFreeTableData);
  EXPECT_EQ(0u, SegFreeTableCheck(seg, 7, 0, &link, &len));
  EXPECT_EQ(0u, link);
  EXPECT_EQ(2000u, len);
}

}  // namespace
