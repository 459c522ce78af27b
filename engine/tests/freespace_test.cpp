// freespace_test.cpp - the free-space manager on real areas: the table a
// new area carries, growth at the low mark and after a failed search,
// deferred growth in a read-only window, 't' and 'u', segments taken and
// given back through the cache, the table written at close (read back
// with zlib: CRC and inflate), loaded again, a damaged table that starts
// the rebuild with its log lines, the read-only case, and the rebuild
// racing with sessions that allocate and free through the cache.
#include "engine/freespace.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/areafile.h"
#include "engine/enghooks.h"
#include "engine/segcache.h"
#include "engine/tests/engtest.h"
#include "foundation/compress.h"
#include "foundation/thread.h"
#include "platform/pf_fault.h"
#include "srvcore/errlog.h"
#include "srvcore/tests/logtest.h"

namespace {

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Raw inflate by zlib, the independent reader of our stream.
std::vector<uint8_t> Inflate(const std::vector<uint8_t>& in, bool* ok) {
  z_stream z{};
  std::vector<uint8_t> out(1 << 20);
  *ok = inflateInit2(&z, -15) == Z_OK;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  int rc = inflate(&z, Z_FINISH);
  *ok = *ok && rc == Z_STREAM_END;
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// The stored table of an area file, read around the engine: each segment
// checked (type, used length, CRC by zlib, sequence, link), the data
// joined and inflated. *segments gets the table's segment count.
std::vector<uint8_t> ReadTable(const std::string& file, uint32_t start, uint32_t* segments) {
  std::vector<uint8_t> data;
  *segments = 0;
  for (uint32_t seg = start, seq = 0;; ++seg, ++seq) {
    std::string s = TestSegment(file, seg);
    EXPECT_EQ(kSegSize, s.size()) << seg;
    if (s.size() != kSegSize) return {};
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
    EXPECT_EQ(kSegTypeFreeTable, SegHeaderGet(p).type) << seg;
    EXPECT_EQ(2016, SegHeaderGet(p).used) << seg;
    EXPECT_EQ(uint32_t(crc32(0, p + 26, 2012)), Le32(p + 22)) << seg;
    EXPECT_EQ(seq, Le32(p + 26)) << seg;
    const uint32_t link = Le32(p + 30), len = Le32(p + 34);
    EXPECT_GE(len, 1u);
    EXPECT_LE(len, 2000u);
    for (uint32_t i = 38 + len; i < 2048; ++i) EXPECT_EQ(0, p[i]) << seg << " byte " << i;
    data.insert(data.end(), p + 38, p + 38 + std::min<uint32_t>(len, 2000));
    ++*segments;
    if (link == 0) break;
    EXPECT_EQ(seg + 1, link);
    if (link != seg + 1 || *segments > 1000) return {};
  }
  bool ok = false;
  std::vector<uint8_t> map = Inflate(data, &ok);
  EXPECT_TRUE(ok) << "zlib does not inflate the table";
  return map;
}

// The free flags of segments 0 .. size from a map stream; false in *ok
// when the stream is not well formed (ascending bases, end record last).
std::vector<bool> StreamMap(const std::vector<uint8_t>& map, uint32_t size, bool* ok) {
  std::vector<bool> free(size + 1, false);
  *ok = false;
  size_t p = 0;
  int64_t last = -1;
  while (p < map.size() && map[p] != 2) {
    if (p + 5 > map.size() || map[p] > 1) return free;
    const uint32_t base = Le32(&map[p + 1]);
    if (base % kSegMapSpan != 0 || int64_t(base) <= last) return free;
    last = base;
    if (map[p] == 0) {
      for (uint32_t i = 0; i < kSegMapSpan && base + i <= size; ++i) free[base + i] = true;
      p += 5;
    } else {
      if (p + 517 > map.size()) return free;
      for (uint32_t i = 0; i < kSegMapSpan; ++i)
        if (map[p + 5 + i / 8] & (1u << (i % 8))) {
          if (base + i > size) return free;
          free[base + i] = true;
        }
      p += 517;
    }
  }
  *ok = p + 1 == map.size();
  return free;
}

// The manager's map as flags 0 .. size.
std::vector<bool> MgrMap(cSrvSegFreeMgr* m, uint32_t size) {
  std::vector<bool> free(size + 1, false);
  m->Lock();
  for (uint32_t s = 0; s <= size; ++s) free[s] = m->IsFree(s);
  m->Unlock();
  return free;
}

uint32_t CountFree(const std::vector<bool>& v) { return uint32_t(std::count(v.begin(), v.end(), true)); }

std::vector<uint16_t> DiskTypes(const std::string& file) {
  std::vector<uint16_t> t(file.size() / kSegSize + 1, 0xFFFF);
  for (size_t n = 1; n * kSegSize <= file.size(); ++n)
    t[n] = SegHeaderGet(file.data() + (n - 1) * kSegSize).type;
  return t;
}

// Flips one byte of segment seg of file (the CRC is left as it was).
void Spoil(const std::string& file, uint32_t seg, uint32_t offset) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  const std::streamoff at = std::streamoff(seg - 1) * kSegSize + offset;
  f.seekg(at);
  char c = 0;
  f.read(&c, 1);
  c = char(c ^ 0x5A);
  f.seekp(at);
  f.write(&c, 1);
}

bool WaitIdle(cSrvSegFreeMgr* m) {
  for (int i = 0; i < 3000; ++i) {   // 30 s at most
    if (SegFreeMgrIdle(m)) return true;
    SysSleep(10);
  }
  return false;
}

// The texts after the stamps of the area's error log.
std::vector<std::string> AreaLog(const TestArea& t) {
  std::vector<std::string> out;
  for (const std::string& l : logtest::Lines(t.Base() + ".err")) out.push_back(l);
  return out;
}
size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  for (const std::string& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

class FreeSpace : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(1, SrvSetServerDir(t_.dir.path().c_str()));
    SegFreeMgrInstall();
  }
  void TearDown() override {
    t_.Destroy();
    SegFreeMgrSetRebuildStep(nullptr);
    EngSetFreeSpaceHooks(nullptr);
  }
  // Builds an area of size segments and opens it.
  void Open(uint32_t size) {
    AreaBuildSpec spec;
    spec.segments = size;
    t_.Build(spec);
    ASSERT_EQ(kAreaOpenOk, t_.Open());
    ASSERT_NE(nullptr, M());
  }
  cSrvSegFreeMgr* M() const { return t_.a && t_.a->eng ? t_.a->eng->freeMgr : nullptr; }
  uint32_t Alloc(uint32_t n, int* beyond = nullptr) {
    uint32_t first = 0;
    int b = 0;
    EXPECT_EQ(0, SegFreeMgrAllocate(M(), n, &first, &b)) << n;
    if (beyond) *beyond = b;
    return first;
  }
  // The header's size; the copy that readers without the header mutex use
  // must follow every growth, failed or not, and the reset.
  uint32_t HeaderSize() {
    cSysMutexGuard g(t_.eng()->muHeader);
    EXPECT_EQ(t_.eng()->hdr.size, EngAreaSize(t_.eng()));
    return t_.eng()->hdr.size;
  }
  void Counts(uint32_t* segs, uint32_t* free) { SegFreeMgrGetCounts(M(), segs, free); }
  // The diagnosis' check: a temporary manager loads the stored table.
  int CheckLoad() {
    cSrvSegFreeMgr* tmp = SegFreeMgrCreate(t_.a);
    const int rc = SegFreeMgrLoad(tmp, 1);
    SegFreeMgrDestroy(tmp);
    return rc;
  }

  TestArea t_;
};

TEST_F(FreeSpace, NewAreaTableLoads) {
  Open(9000);
  EXPECT_EQ(1, M()->Valid());
  std::vector<bool> want(9001, true);
  want[0] = want[1] = want[2] = want[3] = false;
  EXPECT_EQ(want, MgrMap(M(), 9000));
  uint32_t segs, free;
  Counts(&segs, &free);
  EXPECT_EQ(9000u, segs);
  EXPECT_EQ(8997u, free);
  EXPECT_EQ(0u, CountLines(AreaLog(t_), "Free table"));
  EXPECT_EQ(1, SegFreeMgrIdle(M()));
}

TEST_F(FreeSpace, LowMarkAndFailedSearchGrowTheArea) {
  Open(512);   // free: 4 .. 512
  EXPECT_EQ(4u, Alloc(477));   // 481 .. 512 left: 32, no growth
  EXPECT_EQ(512u, HeaderSize());
  EXPECT_EQ(481u, Alloc(1));   // 31 left: the area grows by 64
  EXPECT_EQ(576u, HeaderSize());
  uint32_t segs, free;
  Counts(&segs, &free);
  EXPECT_EQ(576u, segs);
  EXPECT_EQ(95u, free);
  // No run of 200 (the longest is 482 .. 576): growth by 200 + 64 first.
  EXPECT_EQ(482u, Alloc(200));
  EXPECT_EQ(840u, HeaderSize());
  Counts(&segs, &free);
  EXPECT_EQ(840u - 681u, free);
  // The file and the header on disk follow; new segments are free ones.
  const std::string file = TestReadFile(t_.File1());
  EXPECT_EQ(840u * kSegSize, file.size());
  for (uint32_t n = 513; n <= 840; ++n) ASSERT_EQ(kSegTypeFree, DiskTypes(file)[n]) << n;
  SrvAreaHeader disk;
  AreaHeaderUnseal(reinterpret_cast<const uint8_t*>(file.data()), &disk);
  EXPECT_EQ(840u, disk.size);
}

TEST_F(FreeSpace, ExactLastRunIsTakenAndOnlyTheLowMarkGrows) {
  Open(512);
  EXPECT_EQ(4u, Alloc(509));   // the whole run, found without growth
  // Free dropped to 0: the low mark adds 64, not 509 + 64.
  EXPECT_EQ(576u, HeaderSize());
  uint32_t segs, free;
  Counts(&segs, &free);
  EXPECT_EQ(64u, free);
}

TEST_F(FreeSpace, GrowthInAReadOnlyWindowIsDeferred) {
  Open(512);
  const size_t fileSize = TestReadFile(t_.File1()).size();
  {
    cEngCacheGuard g(t_.eng());
    t_.eng()->roNesting = 1;
  }
  int beyond = 0;
  EXPECT_EQ(4u, Alloc(500, &beyond));   // 9 left: 64 more, in the map only
  EXPECT_EQ(0, beyond);
  // No run of 100 (504 .. 576): 164 more; the run lies beyond the file.
  EXPECT_EQ(504u, Alloc(100, &beyond));
  EXPECT_EQ(1, beyond);
  uint32_t segs, free;
  Counts(&segs, &free);
  EXPECT_EQ(512u, HeaderSize());
  EXPECT_EQ(fileSize, TestReadFile(t_.File1()).size()) << "nothing is written in the window";
  EXPECT_EQ(512u + 64u + 164u, segs);
  EXPECT_EQ(0u, free) << "the deferred segments are not counted free yet";
  {
    cEngCacheGuard g(t_.eng());
    t_.eng()->roNesting = 0;
  }
  SegFreeMgrFlushGrowth(M());
  EXPECT_EQ(740u, HeaderSize());
  const std::string file = TestReadFile(t_.File1());
  EXPECT_EQ(740u * kSegSize, file.size());
  for (uint32_t n = 513; n <= 740; ++n) ASSERT_EQ(kSegTypeFree, DiskTypes(file)[n]) << n;
  Counts(&segs, &free);
  EXPECT_EQ(740u, segs);
  EXPECT_EQ(137u, free);
}


TEST_F(FreeSpace, GrowAndAddFileCommandsEnterTheSegments) {
  std::strcpy(t_.cfg.ca[1], t_.dir.path().c_str());   // CA2: file 2 beside file 1
  Open(100);
  EXPECT_EQ(kAreaCmdDone, AreaCmdGrowFile(t_.a, 1, 2 * 1300));   // 1200 more, 3 steps
  EXPECT_EQ(1300u, HeaderSize());
  uint32_t segs, free;
  Counts(&segs, &free);
  EXPECT_EQ(1300u, segs);
  EXPECT_EQ(1297u, free);
  EXPECT_EQ(1300u * kSegSize, TestReadFile(t_.File1()).size());
  EXPECT_EQ(kAreaCmdDone, AreaCmdAddFile(t_.a, 2));
  Counts(&segs, &free);
  EXPECT_EQ(1812u, segs);
  EXPECT_EQ(1809u, free);
  std::vector<bool> want(1813, true);
  want[0] = want[1] = want[2] = want[3] = false;
  EXPECT_EQ(want, MgrMap(M(), 1812));
  // A run that fits only in the new file lands there after the old space.
  EXPECT_EQ(4u, Alloc(1297));
  EXPECT_EQ(1301u, Alloc(100));
  t_.Close();
  t_.Destroy();
  ASSERT_EQ(kAreaOpenOk, t_.Open());
  want.assign(1813, false);
  for (uint32_t n = 1401; n <= 1812; ++n) want[n] = true;
  EXPECT_EQ(want, MgrMap(M(), 1812));
  EXPECT_EQ(1, M()->Valid());
}

TEST_F(FreeSpace, SegmentsComeFromTheMapAndGoBackAtCommitAndRollback) {
  Open(600);
  SrvSession* s = t_.Session(0);
  const std::vector<uint8_t> img = TestImage(40, "tree");
  uint32_t x = 0, y = 0;
  EXPECT_EQ(0u, TestRequest([&] {
    s->eng->level = 1;
    int32_t f = -1;
    x = SegNew(s, &f);
    SegWriteCache(s, f, const_cast<uint8_t*>(img.data()));
    TestCommit(s);
  }));
  EXPECT_EQ(4u, x);
  EXPECT_EQ(1, SegFreeMgrTest(M(), x, 1));
  EXPECT_EQ(0u, TestRequest([&] {
    s->eng->level = 1;
    int32_t f = -1;
    y = SegNew(s, &f);
    TestRollback(s, 0);
  }));
  EXPECT_EQ(5u, y);
  EXPECT_EQ(1, SegFreeMgrTest(M(), y, 0)) << "a rolled back new segment is free again";
  EXPECT_EQ(0u, TestRequest([&] {
    s->eng->level = 1;
    SegFreeByNumber(s, x);
    EXPECT_EQ(1, SegFreeMgrTest(M(), x, 1)) << "free only at commit";
    TestCommit(s);
  }));
  EXPECT_EQ(1, SegFreeMgrTest(M(), x, 0));
  uint32_t segs, free;
  Counts(&segs, &free);
  EXPECT_EQ(597u, free);
  EXPECT_EQ(0u, CountLines(AreaLog(t_), "SegFreeMgr"));
}

// A big fragmented area: its table takes several segments. One area serves
// the round trip, each kind of damage, and the read-only case.
class FreeSpaceTable : public FreeSpace {
 protected:
  static constexpr uint32_t kSize = 18500;   // four full blocks and a part

  // Every segment from 4 taken, then about half given back at random; the
  // ones kept get a tree image on disk, as a checkpoint would leave them.
  void Fragment() {
    Open(kSize);
    ASSERT_EQ(4u, Alloc(kSize - 3));   // and 64 more at the low mark
    const std::vector<uint8_t> img = TestImage(41, "used");
    std::mt19937 rng(7);
    for (uint32_t n = 4; n <= kSize; ++n) {
      if (rng() & 1) {
        ASSERT_EQ(0, SegFreeMgrRelease(M(), n, 1));
      } else {
        ASSERT_EQ(0, SegReadWriteSegment(t_.a, n, kSegIoWrite | kSegIoWhole,
                                         const_cast<uint8_t*>(img.data())));
      }
    }
    size_ = HeaderSize();
    ASSERT_EQ(kSize + 64, size_);
    model_ = MgrMap(M(), size_);
  }
  // The saved table's segments, read around the engine.
  void CheckSaved(uint32_t* start, uint32_t* segments) {
    const std::string file = TestReadFile(t_.File1());
    SrvAreaHeader h;
    AreaHeaderUnseal(reinterpret_cast<const uint8_t*>(file.data()), &h);
    ASSERT_NE(0u, h.freeStart);
    EXPECT_EQ(CountFree(model_), h.freeCount);
    EXPECT_EQ(size_, h.size);
    *start = h.freeStart;
    const std::vector<uint8_t> stream = ReadTable(file, h.freeStart, segments);
    bool ok = false;
    EXPECT_EQ(model_, StreamMap(stream, size_, &ok));
    EXPECT_TRUE(ok) << "the map stream is well formed";
    for (uint32_t n = h.freeStart; n < h.freeStart + *segments; ++n)
      EXPECT_TRUE(model_[n]) << "table segment " << n << " is free in the stored map";
  }

  uint32_t size_ = 0;
  std::vector<bool> model_;
};

TEST_F(FreeSpaceTable, WrittenAtCloseReadBackAndLoaded) {
  Fragment();
  t_.Close();
  uint32_t start = 0, segments = 0;
  CheckSaved(&start, &segments);
  EXPECT_GE(segments, 2u) << "a table of several segments";
  t_.Destroy();
  ASSERT_EQ(kAreaOpenOk, t_.Open());
  EXPECT_EQ(1, M()->Valid());
  EXPECT_EQ(model_, MgrMap(M(), size_));
  EXPECT_EQ(0, CheckLoad()) << "the check mode finds it sound";
  EXPECT_EQ(0u, CountLines(AreaLog(t_), "Free table"));
  EXPECT_EQ(0u, CountLines(AreaLog(t_), "SegFreeMgr"));
  // A second close writes it again, the same.
  t_.Close();
  CheckSaved(&start, &segments);
}

TEST_F(FreeSpaceTable, DamageStartsTheRebuildOrIsRefusedReadOnly) {
  Fragment();
  t_.Close();
  uint32_t start = 0, segments = 0;
  CheckSaved(&start, &segments);
  ASSERT_GE(segments, 2u);
  t_.Destroy();
  const std::string pristine = t_.dir.File("pristine.ca1");
  std::filesystem::copy_file(t_.File1(), pristine);

  // Changes a table segment and seals its CRC again.
  auto patch = [&](uint32_t seg, uint32_t off, uint32_t value) {
    std::string f = TestReadFile(t_.File1());
    uint8_t* p = reinterpret_cast<uint8_t*>(f.data()) + size_t(seg - 1) * kSegSize;
    for (int i = 0; i < 4; ++i) p[off + uint32_t(i)] = uint8_t(value >> (8 * i));
    const uint32_t c = uint32_t(crc32(0, p + 26, 2012));
    for (int i = 0; i < 4; ++i) p[22 + i] = uint8_t(c >> (8 * i));
    std::ofstream(t_.File1(), std::ios::binary | std::ios::trunc) << f;
  };
  struct Case {
    const char* what;
    std::function<void()> spoil;
    const char* text;
    SrvErrCode code;
    uint32_t retyped;   // a table segment that no longer reads as free (0 none)
  };
  const Case kCases[] = {
      {"second segment's CRC", [&] { Spoil(t_.File1(), start + 1, 700); }, "Free table: CRC error",
       kSegFreeMsgCrc, 0},
      {"second segment's type", [&] { Spoil(t_.File1(), start + 1, 18); },
       "Free table: invalid segment type", kSegFreeMsgBadType, start + 1},
      {"second segment's sequence", [&] { patch(start + 1, 26, 5); },
       "Free table: serial number mismatch", kSegFreeMsgSerial, 0},
      {"first segment's link", [&] { patch(start, 30, start + 7); },
       "Free table: invalid segment link", kSegFreeMsgLink, 0},
      {"start is no table segment", [&] { Spoil(t_.File1(), start, 18); },
       "Free table: no start segment", kSegFreeMsgNoStart, start},
      {"data decodes to no map", [&] { patch(start, 38, 0xFFFFFFFFu); },
       "SegFreeMgr::DataOut (table corrupted)", kSegFreeMsgTableCorrupt, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::filesystem::copy_file(pristine, t_.File1(), std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(t_.Base() + ".err");
    c.spoil();
    // Read-only: the error and the refusal, no rebuild, nothing allocated.
    t_.cfg.readOnly = 1;
    const std::string before = TestReadFile(t_.File1());
    ASSERT_EQ(kAreaOpenOk, t_.Open(AreaAccessReadOnly()));
    EXPECT_TRUE(before == TestReadFile(t_.File1())) << "a read-only area stays as it is";
    std::vector<std::string> log = AreaLog(t_);
    EXPECT_EQ(1u, CountLines(log, c.text));
    EXPECT_EQ(1u, CountLines(log, "Free table: rebuild failed - area is read-only"));
    EXPECT_EQ(0u, CountLines(log, "rebuild started"));
    EXPECT_EQ(0, M()->Valid());
    EXPECT_EQ(1, SegFreeMgrIdle(M()));
    uint32_t first = 0;
    int beyond = 0;
    EXPECT_EQ(-1, SegFreeMgrAllocate(M(), 1, &first, &beyond));
    EXPECT_EQ(int(c.code), CheckLoad()) << "the check mode names the error";
    t_.Destroy();
    t_.cfg.readOnly = 0;
    std::filesystem::remove(t_.Base() + ".err");
    // Read-write: the error, the header's free count 0, the rebuild, and a
    // map as the segments' types say.
    ASSERT_EQ(kAreaOpenOk, t_.Open());
    ASSERT_TRUE(WaitIdle(M()));
    log = AreaLog(t_);
    ASSERT_EQ(3u, log.size() >= 3 ? 3u : log.size()) << "error, started, finished";
    EXPECT_NE(std::string::npos, log[log.size() - 3].find(c.text));
    EXPECT_NE(std::string::npos, log[log.size() - 2].find("Free table: rebuild started"));
    EXPECT_NE(std::string::npos, log[log.size() - 1].find("Free table: rebuild finished"));
    EXPECT_EQ(1u, CountLines(log, c.text));
    EXPECT_EQ(0u, CountLines(log, "map release failed"));
    {
      cSysMutexGuard g(t_.eng()->muHeader);
      EXPECT_EQ(0u, t_.eng()->hdr.freeCount);
    }
    EXPECT_EQ(1, M()->Valid());
    std::vector<bool> want = model_;
    if (c.retyped) want[c.retyped] = false;   // the types are what the rebuild goes by
    EXPECT_EQ(want, MgrMap(M(), size_));
    {
      cEngCacheGuard g(t_.eng());
      EXPECT_EQ(0u, t_.eng()->maintenance);
    }
    t_.Destroy();
  }
}

// The rebuild is held at its first segment while a session frees a tree
// segment (checkpointed: the disk says free), takes it again, takes grown
// segments and rolls one new segment back, all through the cache. The
// rebuild then finds free types on disk for segments that are in use.
std::mutex gGateMu;
std::condition_variable gGateCv;
bool gGateOpen = false;
bool gGateReached = false;
void Gate(cSrvSegFreeMgr*, uint32_t seg) {
  if (seg != 2) return;
  std::unique_lock<std::mutex> l(gGateMu);
  gGateReached = true;
  gGateCv.notify_all();
  gGateCv.wait_for(l, std::chrono::seconds(30), [] { return gGateOpen; });
}

TEST_F(FreeSpace, RebuildNeverHandsOutWhatSessionsTookMeanwhile) {
  Open(600);
  SrvSession* s = t_.Session(0);
  const std::vector<uint8_t> img = TestImage(40, "tree");
  std::vector<uint32_t> trees;
  EXPECT_EQ(0u, TestRequest([&] {
    s->eng->level = 1;
    for (int i = 0; i < 20; ++i) {
      int32_t f = -1;
      trees.push_back(SegNew(s, &f));
      SegWriteCache(s, f, const_cast<uint8_t*>(img.data()));
    }
    TestCommit(s);
  }));
  t_.Close();
  uint32_t start;
  {
    SrvAreaHeader h;
    std::string file = TestReadFile(t_.File1());
    AreaHeaderUnseal(reinterpret_cast<const uint8_t*>(file.data()), &h);
    start = h.freeStart;
  }
  ASSERT_NE(0u, start);
  t_.Destroy();
  Spoil(t_.File1(), start, 40);   // the next open rebuilds

  gGateOpen = gGateReached = false;
  SegFreeMgrSetRebuildStep(Gate);
  ASSERT_EQ(kAreaOpenOk, t_.Open());
  {
    std::unique_lock<std::mutex> l(gGateMu);
    ASSERT_TRUE(gGateCv.wait_for(l, std::chrono::seconds(30), [] { return gGateReached; }));
  }
  // The rebuild runs in its own thread, named for it.
  bool named = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    named = named || comm == "T52 Rebuild";
  }
  EXPECT_TRUE(named) << "no thread \"T52 Rebuild\"";
  s = t_.Session(0);
  const uint32_t x = trees.back();
  std::vector<uint32_t> grown;
  uint32_t back = 0, again = 0;
  EXPECT_EQ(0u, TestRequest([&] {
    // x is freed and the free image checkpointed.
    s->eng->level = 1;
    SegFreeByNumber(s, x);
    TestCommit(s);
    EXPECT_EQ(0, SegUpdate(t_.a, kSegFlushCheckpoint, 1));
    // The map knows only x: it is taken again (and the area grows by 64).
    s->eng->level = 1;
    int32_t f = -1;
    again = SegNew(s, &f);
    SegWriteCache(s, f, const_cast<uint8_t*>(img.data()));
    for (int i = 0; i < 3; ++i) {
      grown.push_back(SegNew(s, &f));
      SegWriteCache(s, f, const_cast<uint8_t*>(img.data()));
    }
    TestCommit(s);
    // One more, rolled back: free again.
    s->eng->level = 1;
    back = SegNew(s, &f);
    TestRollback(s, 0);
  }));
  // The hot-standby apply asks before it writes: 500 (free on disk, not
  // yet seen by the rebuild) is used now, and must stay so.
  EXPECT_EQ(1, SegFreeMgrTest(M(), 500, 1));
  EXPECT_EQ(x, again);
  EXPECT_EQ(std::vector<uint32_t>({601, 602, 603}), grown);
  EXPECT_EQ(604u, back);
  // The disk: x and the grown ones still read as free segments.
  {
    const std::string file = TestReadFile(t_.File1());
    EXPECT_EQ(kSegTypeFree, DiskTypes(file)[x]);
    EXPECT_EQ(kSegTypeFree, DiskTypes(file)[601]);
  }
  {
    std::lock_guard<std::mutex> l(gGateMu);
    gGateOpen = true;
  }
  gGateCv.notify_all();
  ASSERT_TRUE(WaitIdle(M()));
  std::vector<bool> want(665, false);
  for (uint32_t n = 4; n <= 664; ++n) want[n] = true;
  for (uint32_t n : trees) want[n] = false;   // x among them: in use again
  for (uint32_t n : grown) want[n] = false;
  want[500] = false;
  EXPECT_EQ(want, MgrMap(M(), 664));
  uint32_t segs, free;
  Counts(&segs, &free);
  EXPECT_EQ(664u, segs);
  EXPECT_EQ(CountFree(want), free);
  const std::vector<std::string> log = AreaLog(t_);
  EXPECT_EQ(1u, CountLines(log, "Free table: rebuild finished"));
  EXPECT_EQ(0u, CountLines(log, "map release failed"));
}

// Closing the area while the rebuild runs ends the rebuild early: the map
// is not valid, so no table is stored and the next open rebuilds again.
TEST_F(FreeSpace, CloseDuringTheRebuildAbandonsIt) {
  Open(600);
  t_.Close();
  t_.Destroy();
  Spoil(t_.File1(), 4, 40);
  gGateOpen = gGateReached = false;
  SegFreeMgrSetRebuildStep([](cSrvSegFreeMgr* m, uint32_t seg) {
    if (seg != 2) return;
    {
      std::lock_guard<std::mutex> l(gGateMu);
      gGateReached = true;
    }
    gGateCv.notify_all();
    for (int i = 0; i < 3000 && !m->Abandoned(); ++i) SysSleep(10);
  });
  ASSERT_EQ(kAreaOpenOk, t_.Open());
  {
    std::unique_lock<std::mutex> l(gGateMu);
    ASSERT_TRUE(gGateCv.wait_for(l, std::chrono::seconds(30), [] { return gGateReached; }));
  }
  t_.Close();   // the destroy stops the rebuild
  std::vector<std::string> log = AreaLog(t_);
  EXPECT_EQ(1u, CountLines(log, "Free table: rebuild started"));
  EXPECT_EQ(0u, CountLines(log, "Free table: rebuild finished"));
  SrvAreaHeader h;
  std::string file = TestReadFile(t_.File1());
  AreaHeaderUnseal(reinterpret_cast<const uint8_t*>(file.data()), &h);
  EXPECT_EQ(0u, h.freeStart);
  EXPECT_EQ(0u, h.freeCount);
  t_.Destroy();
  SegFreeMgrSetRebuildStep(nullptr);
  std::filesystem::remove(t_.Base() + ".err");
  ASSERT_EQ(kAreaOpenOk, t_.Open());
  ASSERT_TRUE(WaitIdle(M()));
  log = AreaLog(t_);
  EXPECT_EQ(1u, CountLines(log, "Free table: no start segment"));
  EXPECT_EQ(1u, CountLines(log, "Free table: rebuild finished"));
  EXPECT_EQ(597u, CountFree(MgrMap(M(), 600)));
}


// Writes fail from a byte offset of the area file on: a disk that is full.
std::atomic<uint64_t> gFullFrom{0};
int DiskFull(const PfFileFaultOp& op) {
  if (op.kind == PfFileFaultOp::kWrite && gFullFrom.load() != 0 && op.off + op.n > gFullFrom.load())
    return -112;
  return 0;
}

TEST_F(FreeSpace, FailedGrowthStopsOrAbortsTheRequest) {
  Open(512);
  gFullFrom = uint64_t(530) * kSegSize;   // segments up to 530 can be written
  PfFileSetFaultHook(DiskFull);
  // 't' stops at the failure: what was written is in the area, the rest not.
  EXPECT_EQ(kAreaCmdGrowFailed, AreaCmdGrowFile(t_.a, 1, 2 * 600));
  EXPECT_EQ(530u, HeaderSize());
  uint32_t segs, free;
  Counts(&segs, &free);
  EXPECT_EQ(530u, segs);
  EXPECT_EQ(527u, free);
  // A session whose allocation needs growth: the request ends with
  // "Data area: expansion failed", and the manager is usable afterwards.
  SrvSession* s = t_.Session(0);
  // 31 left: the growth at the low mark fails, the allocation stands.
  EXPECT_EQ(4u, Alloc(496));
  EXPECT_EQ(0u, CountLines(AreaLog(t_), "Data area: expansion failed"));
  std::vector<uint32_t> got;
  EXPECT_EQ(kSegFreeMsgExpansionFailed, TestRequest([&] {
    s->eng->level = 1;
    int32_t f = -1;
    for (int i = 0; i < 40; ++i) got.push_back(SegNew(s, &f));
  }));
  EXPECT_EQ(31u, got.size()) << "the 32nd found no run, and growth failed";
  TestRollback(s, 0);
  PfFileSetFaultHook(nullptr);
  gFullFrom = 0;
  std::atomic<int> done{0};
  std::thread other([&] {
    uint32_t a, b;
    SegFreeMgrGetCounts(M(), &a, &b);   // the mutex was given back
    done = 1;
  });
  other.join();
  EXPECT_EQ(1, done.load());
  EXPECT_EQ(530u, HeaderSize());
  EXPECT_EQ(1u, CountLines(AreaLog(t_), "Data area: expansion failed"));
  Counts(&segs, &free);
  EXPECT_EQ(31u, free) << "the rolled back segments are free again";
  // With the disk back, growth works again.
  EXPECT_EQ(kAreaCmdDone, AreaCmdGrowFile(t_.a, 1, 2 * 600));
  EXPECT_EQ(600u, HeaderSize());
}

TEST_F(FreeSpace, ResetTailAfterCompaction) {
  Open(600);
  ASSERT_EQ(4u, Alloc(597));
  EXPECT_EQ(157u, SegFreeMgrResetTail(M(), 100));   // 192 + 64 segments, 100 .. 256 free
  EXPECT_EQ(256u, HeaderSize());
  std::vector<bool> want(257, false);
  for (uint32_t n = 100; n <= 256; ++n) want[n] = true;
  EXPECT_EQ(want, MgrMap(M(), 256));
  const std::string file = TestReadFile(t_.File1());
  EXPECT_EQ(256u * kSegSize, file.size());
  for (uint32_t n = 100; n <= 256; ++n) ASSERT_EQ(kSegTypeFree, DiskTypes(file)[n]) << n;
  SrvAreaHeader h;
  AreaHeaderUnseal(reinterpret_cast<const uint8_t*>(file.data()), &h);
  EXPECT_EQ(256u, h.size);
  EXPECT_EQ(157u, h.freeCount);
  EXPECT_EQ(0u, h.freeStart);
  EXPECT_EQ(1, M()->Valid());
}


// The map stream of the flags 0 .. size, as the manager writes it.
std::vector<uint8_t> StreamOf(const std::vector<bool>& free) {
  std::vector<uint8_t> out;
  for (uint32_t base = 0; base < free.size(); base += kSegMapSpan) {
    uint8_t bits[kSegMapBytes] = {};
    uint32_t n = 0;
    for (uint32_t i = 0; i < kSegMapSpan && base + i < free.size(); ++i)
      if (free[base + i]) {
        bits[i / 8] = uint8_t(bits[i / 8] | (1u << (i % 8)));
        ++n;
      }
    if (n == 0) continue;
    out.push_back(n == kSegMapSpan ? 0 : 1);
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(base >> (8 * i)));
    if (n != kSegMapSpan) out.insert(out.end(), bits, bits + kSegMapBytes);
  }
  out.push_back(2);
  return out;
}

size_t CompressedSize(const std::vector<uint8_t>& stream) {
  cSysComprBuffer z;
  z.plain.Write(stream.data(), uint32_t(stream.size()));
  return z.Compress(kSegFreeTableLevel) == 0 ? size_t(z.compressed.Size()) : 0;
}

TEST_F(FreeSpace, TableOfExactly2000BytesIsOneSegmentWithLink0) {
  constexpr uint32_t kSize = 16400;   // four blocks and a bit
  Open(kSize);
  ASSERT_EQ(4u, Alloc(kSize - 3));    // and 64 more at the low mark
  const uint32_t size = HeaderSize();
  const std::vector<bool> start = MgrMap(M(), size);
  // A map whose compressed stream is exactly 2000 bytes: three blocks at
  // random, then the fourth filled one segment at a time.
  std::vector<bool> want;
  for (uint32_t seed = 1; seed <= 40 && want.empty(); ++seed) {
    std::mt19937 rng(seed);
    std::vector<bool> cand = start;
    for (uint32_t n = 4; n < 3 * kSegMapSpan; ++n) cand[n] = rng() & 1;
    std::vector<uint32_t> order;
    for (uint32_t n = 3 * kSegMapSpan; n < 4 * kSegMapSpan; ++n) order.push_back(n);
    std::shuffle(order.begin(), order.end(), rng);
    for (uint32_t n : order) {
      cand[n] = true;
      const size_t z = CompressedSize(StreamOf(cand));
      if (z == kSegFreeTableData) {
        want = cand;
        break;
      }
      if (z > kSegFreeTableData + 40) break;   // this seed jumped over it
    }
  }
  ASSERT_FALSE(want.empty()) << "no map compresses to exactly 2000 bytes";
  for (uint32_t n = 4; n <= size; ++n)
    if (want[n] && !start[n]) {
      ASSERT_EQ(0, SegFreeMgrRelease(M(), n, 1));
    }
  ASSERT_EQ(want, MgrMap(M(), size));
  t_.Close();
  const std::string file = TestReadFile(t_.File1());
  SrvAreaHeader h;
  AreaHeaderUnseal(reinterpret_cast<const uint8_t*>(file.data()), &h);
  ASSERT_NE(0u, h.freeStart);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(file.data()) + size_t(h.freeStart - 1) * kSegSize;
  EXPECT_EQ(0u, Le32(p + 26)) << "sequence";
  EXPECT_EQ(0u, Le32(p + 30)) << "link: the only segment";
  EXPECT_EQ(2000u, Le32(p + 34)) << "data length";
  uint32_t segments = 0;
  bool ok = false;
  EXPECT_EQ(want, StreamMap(ReadTable(file, h.freeStart, &segments), size, &ok));
  EXPECT_TRUE(ok);
  EXPECT_EQ(1u, segments);
  t_.Destroy();
  ASSERT_EQ(kAreaOpenOk, t_.Open());
  EXPECT_EQ(1, M()->Valid());
  EXPECT_EQ(want, MgrMap(M(), size));
}

}  // namespace
