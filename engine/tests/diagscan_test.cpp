// The scan of a diagnosis run on a real area, in process: the chains of
// type-250 block segments it reports (whole objects, a bad middle CRC, an
// index out of order, a next link that jumps, a segment without id, a chain
// cut by another segment), and a sibling link that loops back in a tree.
#include "engine/diagnosis.h"

#include <zlib.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine/binobj.h"
#include "engine/freespace.h"
#include "foundation/thread.h"
#include "testing/child.h"
#include "testing/faultfile.h"
#include "engine/tests/diagtest.h"
#include "engine/tests/filetest.h"

namespace {

using namespace filetest;
using namespace diagtest;

// A block segment: block n of object id, next link, its record's CRC
// (zlib: the independent reference), id and block number.
std::string Block(uint32_t n, uint32_t id, uint32_t next, bool badCrc = false) {
  std::string seg(kSegSize, '\0');
  auto put = [&seg](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) seg[at + size_t(i)] = char(uint8_t(v >> (8 * i)));
  };
  put(kBinObjOffBlock, n);
  put(kBinObjOffId, id);
  put(kBinObjOffNext, next);
  seg[16] = char(kBinObjBlockSize & 0xFF);
  seg[17] = char(kBinObjBlockSize >> 8);
  seg[18] = char(kSegTypeBlob);
  put(kSegHeaderSize + 4, id);
  put(kSegHeaderSize + 8, n);
  for (size_t i = kSegHeaderSize + 12; i < kSegHeaderSize + kBinObjBlockSize; ++i) seg[i] = char(i * 7);
  uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(seg.data()) + kSegHeaderSize + 4,
                                kBinObjBlockSize - 4));
  if (badCrc) crc ^= 1;
  put(kSegHeaderSize, crc);
  return seg;
}

using Chain = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;   // id, first, count, code

class DiagScan : public ::testing::Test {
 protected:
  void SetUp() override {
    AreaBuildSpec spec;
    spec.segments = 256;
    spec.stamp = 1;
    t.Build(spec);
  }
  void Write(uint32_t seg, const std::string& bytes, uint32_t at = 0) {
    std::fstream f(t.File1(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff((seg - 1) * kSegSize + at));
    f.write(bytes.data(), std::streamsize(bytes.size()));
  }
  // Opens the area and scans it: the run record.
  void Scan(DgnResult* r, uint8_t flags = 0) {
    ASSERT_EQ(kAreaOpenOk, t.Open());
    s = t.Session(0);
    s->con.area = t.a;
    r->flags = flags;
    int rc = -1;
    EXPECT_EQ(0u, TestRequest([&] { rc = DgnScan(t.a, s, r, 1, 1); }));
    EXPECT_EQ(0, rc);
  }
  static std::vector<Chain> Chains(const DgnResult& r) {
    std::vector<Chain> out;
    cSrvBinDiagTree* b = r.work->bin;
    for (cTreeElm* e = b->First(); e != nullptr; e = b->Next()) {
      auto* c = static_cast<cSrvBinDiagElm*>(e);
      out.emplace_back(c->id, c->first, c->count, c->code);
    }
    return out;
  }
  void TearDown() override {
    if (s != nullptr) SegUnLock(s, -1);
  }

  Parts parts;
  TestArea t;
  SrvSession* s = nullptr;
};

TEST_F(DiagScan, BlockChainsAreReportedWithTheirCodes) {
  // 100-102: object 7 whose middle block has a bad CRC.
  Write(100, Block(0, 7, 101));
  Write(101, Block(1, 7, 102, true));
  Write(102, Block(2, 7, 0));
  // 110-111: object 8, whole.
  Write(110, Block(0, 8, 111));
  Write(111, Block(1, 8, 0));
  // 120: a block without id.
  Write(120, Block(0, 0, 0));
  // 130-131: object 9 whose first block links past its neighbour.
  Write(130, Block(0, 9, 135));
  Write(131, Block(1, 9, 0));
  // 140-141: object 10 cut by a free segment at 141; 150-151 object 11
  // whose second block claims index 2.
  Write(140, Block(0, 10, 141));
  Write(150, Block(0, 11, 151));
  Write(151, Block(2, 11, 0));
  DgnResult r;
  Scan(&r);
  const std::vector<Chain> want = {
      {0, 120, 1, '-'}, {7, 100, 2, '.'}, {7, 102, 1, '*'}, {8, 110, 2, 0},
      {9, 130, 1, '+'}, {9, 131, 1, '*'}, {10, 140, 1, ','}, {11, 150, 2, '*'},
  };
  EXPECT_EQ(want, Chains(r));
  EXPECT_EQ(kBinDiagUnlisted, r.binResult) << "no directory lists them";
  EXPECT_TRUE(r.state & kDgnStBinary);
  EXPECT_TRUE(r.state & kDgnStFree) << "used segments that the stored map has free";
  DgnWorkFree(&r);
}

TEST_F(DiagScan, ASoundAreaHasNoErrorsAndItsEntries) {
  DgnResult r;
  Scan(&r);
  EXPECT_EQ(0, r.state);
  ASSERT_NE(nullptr, r.work);
  const std::vector<DgnEntry>& es = r.work->entries;
  ASSERT_FALSE(es.empty());
  EXPECT_EQ(kDgnKindTree, es[0].kind) << "the directory";
  EXPECT_EQ(0, es[0].flags);
  EXPECT_EQ(kDgnKindFreeSpace, es[r.work->freeIndex].kind);
  EXPECT_EQ(kDgnKindBinary, es[r.work->binIndex].kind);
  EXPECT_EQ(kDgnKindStatus, es.back().kind);
  for (uint32_t i = 1; i < r.work->firstSys; ++i) EXPECT_EQ(kDgnKindNone, es[i].kind) << i;
  DgnWorkFree(&r);
}

// Damages of the stored free table, each found by the scan of a recover
// run with its code and repaired: the map made anew from the segment
// types, valid, the header's free count right; after a close stores the
// table again, a new scan finds it sound.
TEST(DiagFreeTable, StoredTableDamagesAreFoundAndRepaired) {
  Parts parts;
  auto put = [](std::string& seg, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) seg[at + size_t(i)] = char(uint8_t(v >> (8 * i)));
  };
  auto reseal = [&](std::string& seg) {
    put(seg, 22, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(seg.data()) + 26, 2012)));
  };
  struct Case {
    const char* what;
    std::function<void(std::string& table, uint32_t self, SrvAreaHeader& h)> damage;
    uint8_t code;
  };
  const Case kCases[] = {
      {"no start segment", [](std::string&, uint32_t, SrvAreaHeader& h) { h.freeStart = 3; }, kDgnFreeNoStart},
      {"a linked segment of another type",
       [&](std::string& t, uint32_t self, SrvAreaHeader&) { put(t, 30, self + 1); reseal(t); }, kDgnFreeType},
      {"a CRC error", [](std::string& t, uint32_t, SrvAreaHeader&) { t[40] ^= 0x55; }, kDgnFreeCrc},
      {"a serial number", [&](std::string& t, uint32_t, SrvAreaHeader&) { put(t, 26, 9); reseal(t); }, kDgnFreeSerial},
      {"a link", [&](std::string& t, uint32_t self, SrvAreaHeader&) { put(t, 30, self + 7); reseal(t); }, kDgnFreeLink},
      {"a free count", [](std::string&, uint32_t, SrvAreaHeader& h) { h.freeCount -= 2; }, kDgnFreeCount},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    TestArea t;
    AreaBuildSpec spec;
    spec.segments = 256;
    spec.stamp = 1;
    t.Build(spec);
    {
      std::fstream f(t.File1(), std::ios::in | std::ios::out | std::ios::binary);
      std::string head(kAreaHeaderSize, '\0');
      f.read(head.data(), std::streamsize(head.size()));
      SrvAreaHeader h;
      AreaHeaderUnseal(reinterpret_cast<const uint8_t*>(head.data()), &h);
      const uint32_t self = h.freeStart;
      std::string table(kSegSize, '\0');
      f.seekg(std::streamoff((self - 1) * kSegSize));
      f.read(table.data(), std::streamsize(table.size()));
      k.damage(table, self, h);
      uint8_t out[kAreaHeaderSize];
      AreaHeaderSeal(&h, out);
      f.seekp(0);
      f.write(reinterpret_cast<const char*>(out), kAreaHeaderSize);
      f.seekp(std::streamoff((self - 1) * kSegSize));
      f.write(table.data(), std::streamsize(table.size()));
    }
    ASSERT_EQ(kAreaOpenOk, t.Open());
    SrvSession* s = t.Session(0);
    s->con.area = t.a;
    // A table the open cannot load is rebuilt in the background first.
    for (int i = 0; i < 1000 && !SegFreeMgrIdle(t.a->eng->freeMgr); ++i) SysSleep(10);
    DgnResult r;
    r.flags = kDgnRecover;
    int rc = -1, rebuilt = -1;
    ASSERT_EQ(0u, TestRequest([&] { rc = DgnScan(t.a, s, &r, 1, 1); }));
    ASSERT_EQ(0, rc);
    EXPECT_EQ(k.code, r.freeResult);
    EXPECT_TRUE(r.state & kDgnStFree);
    ASSERT_EQ(0u, TestRequest([&] { rc = DgnRepair(t.a, s, &r, &rebuilt); }));
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0, rebuilt);
    EXPECT_TRUE(SegFreeMgrValid(t.a->eng->freeMgr));
    uint32_t segments = 0, free = 0;
    SegFreeMgrGetCounts(t.a->eng->freeMgr, &segments, &free);
    EXPECT_EQ(256u, segments);
    EXPECT_EQ(256u - 3, free) << "every segment from 4 on, the old table's too";
    EXPECT_EQ(free, t.a->eng->hdr.freeCount);
    DgnWorkFree(&r);
    SegUnLock(s, -1);
    ScanReopened(t, [](const DgnResult& again) {
      EXPECT_EQ(0, again.freeResult);
      EXPECT_EQ(0, again.state);
    });
  }
}

// An area image whose file 50 holds n entries of Data(i) under an inner
// root, its first leaf's used length 5 bytes beyond its entries (code 9).
std::string DamagedArea(int n) {
  TestArea t;
  SrvSession* s = OpenNew(t, 256);
  EXPECT_EQ(0u, Cmd(s, 0x78, File(50)).abort);
  for (int i = 0; i < n; ++i) Put(s, 50, Key(i), Data(i));
  SegUnLock(s, -1);
  t.Close();
  t.Destroy();
  std::string disk = TestReadFile(t.File1());
  const std::string root = TestSegment(disk, DiskDirectory(disk)[50].root);
  EXPECT_EQ(kTreeTypeInnerRoot, Get16(root, 18));
  const size_t at = size_t(Get32(root, 12) - 1) * kSegSize + 16;
  const uint16_t used = uint16_t(uint8_t(disk[at]) | uint8_t(disk[at + 1]) << 8);
  disk[at] = char(uint8_t(used + 5));
  disk[at + 1] = char((used + 5) >> 8);
  return disk;
}

// The repair empties the cache only after a checkpoint wrote every
// committed image: commits of another file made after the last checkpoint
// survive it, and the damaged tree comes back whole (a leaf of code 9
// keeps its entries).
TEST(DiagRepair, ATreeRebuiltAndCommitsNotYetFlushedKept) {
  Parts parts;
  const std::string damaged = DamagedArea(300);
  TestArea t;
  std::ofstream(t.File1(), std::ios::binary) << damaged;
  ASSERT_EQ(kAreaOpenOk, t.Open());
  SrvSession* s = t.Session(0);
  s->con.area = t.a;
  ASSERT_EQ(0u, Cmd(s, 0x78, File(60)).abort);
  for (int i = 0; i < 40; ++i) Put(s, 60, Key(i), "fresh" + std::to_string(i));
  // The scan's backup window writes every committed image first; the
  // commits after it stay in the cache until the repair.
  ASSERT_EQ(0, SegUpdate(t.a, kSegFlushCheckpoint, 1));
  DgnResult r;
  r.flags = kDgnRecover;
  int rc = -1, rebuilt = 0;
  ASSERT_EQ(0u, TestRequest([&] { rc = DgnScan(t.a, s, &r, 1, 1); }));
  for (int i = 40; i < 80; ++i) Put(s, 60, Key(i), "fresh" + std::to_string(i));
  ASSERT_EQ(0, rc);
  EXPECT_EQ(kDgnErrLength, r.work->res[50].result);
  ASSERT_EQ(0u, TestRequest([&] { rc = DgnRepair(t.a, s, &r, &rebuilt); }));
  EXPECT_EQ(0, rc);
  EXPECT_EQ(1, rebuilt);
  DgnWorkFree(&r);
  for (int i = 0; i < 80; ++i) EXPECT_EQ("fresh" + std::to_string(i), Get(s, 60, Key(i))) << i;
  for (int i = 0; i < 300; ++i) EXPECT_EQ(Data(i), Get(s, 50, Key(i))) << i;
  SegUnLock(s, -1);
  ScanReopened(t, [](const DgnResult& again) {
    EXPECT_EQ(0, again.state);
    EXPECT_EQ(0, again.work->res[50].result);
    EXPECT_EQ(300u, again.work->res[50].records);
    EXPECT_EQ(80u, again.work->res[60].records);
  });
}

// Scan and repair of t's area as one recover run does them: 0 when both ran.
int ScanAndRepair(TestArea& t, SrvSession* s, int* rebuilt) {
  DgnResult r;
  r.flags = kDgnRecover;
  int rc = -1;
  if (TestRequest([&] { rc = DgnScan(t.a, s, &r, 1, 1); }) != 0 || rc != 0) return -1;
  if (r.state & kDgnStStructural) {
    if (TestRequest([&] { rc = DgnRepair(t.a, s, &r, rebuilt); }) != 0 || rc != 0) rc = -1;
  }
  DgnWorkFree(&r);
  SegUnLock(s, -1);
  return rc;
}

// A repair cut by a power loss at every write: the next open rolls back to
// a state with the old tree or the whole new one, a repair then mends what
// is left, and no entry is lost.
TEST(DiagRepair, PowerLossAtEveryWriteOfTheRepair) {
  Parts parts;
  const std::string damaged = DamagedArea(200);
  int crashes = 0;
  for (int n = 1; n < 3000; ++n) {
    SCOPED_TRACE("power loss at write " + std::to_string(n));
    TestArea t;
    std::ofstream(t.File1(), std::ios::binary) << damaged;
    const int rc = RunCutAtWrite(t, n, [&](SrvSession* s) {
      int rebuilt = 0;
      return ScanAndRepair(t, s, &rebuilt) != 0 || rebuilt != 1 ? 11 : 0;
    });
    ASSERT_TRUE(rc == 0 || rc == kTestFaultCrashExit) << rc;
    ASSERT_EQ(kAreaOpenOk, t.Open());
    SrvSession* s = t.Session(0);
    s->con.area = t.a;
    int rebuilt = 0;
    ASSERT_EQ(0, ScanAndRepair(t, s, &rebuilt));
    for (int i = 0; i < 200; ++i)
      ASSERT_EQ(Data(i), Get(s, 50, Key(i))) << i;
    SegUnLock(s, -1);
    ScanReopened(t, [](const DgnResult& again) {
      EXPECT_EQ(0, again.state & kDgnStStructural);
      EXPECT_EQ(200u, again.work->res[50].records);
    });
    if (rc == 0) break;
    ++crashes;
  }
  EXPECT_GT(crashes, 10);
}

}  // namespace
