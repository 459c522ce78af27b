// The optimisation of a diagnosis run on a real area, in process: an area
// whose files lost entries here and there is compacted (smaller, the size
// rule, every entry kept, the trees sound), and a power loss at every
// write of the optimisation opens to an area that holds every committed
// entry, compacted or as it was.
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "engine/diagnosis.h"
#include "engine/freespace.h"
#include "foundation/thread.h"
#include "testing/child.h"
#include "testing/faultfile.h"
#include "engine/tests/diagtest.h"
#include "engine/tests/filetest.h"

namespace {

using namespace filetest;
using namespace diagtest;

using Model = std::map<std::pair<uint16_t, std::string>, std::string>;

std::string Data(uint16_t file, int i) {
  const size_t len = file == 50 ? 900 : file == 51 ? 300 : 40;
  return std::string(len, char('a' + (i + file) % 26)) + std::to_string(i);
}

// Three files of n entries each filled in turns, so that their segments
// interleave; with holes, then entries deleted from the middle and from
// every few places. The closed image and what it holds.
std::pair<std::string, Model> FilledArea(int n, bool holes) {
  TestArea t;
  SrvSession* s = OpenNew(t, 256);
  Model m;
  for (uint16_t f : {50, 51, 52}) EXPECT_EQ(0u, Cmd(s, 0x78, File(f)).abort);
  for (int i = 0; i < n; ++i)
    for (uint16_t f : {50, 51, 52}) {
      Put(s, f, Key(i), Data(f, i));
      m[{f, Key(i)}] = Data(f, i);
    }
  for (int i = 0; i < n && holes; ++i) {
    const bool drop50 = i % 4 != 0, drop51 = i >= 100 && i < 300, drop52 = i % 3 == 0;
    for (auto [f, drop] : {std::pair<uint16_t, bool>{50, drop50}, {51, drop51}, {52, drop52}})
      if (drop) {
        Drop(s, f, Key(i));
        m.erase({f, Key(i)});
      }
  }
  SegUnLock(s, -1);
  t.Close();
  t.Destroy();
  return {TestReadFile(t.File1()), m};
}

// The scan and the optimisation as a run with flag 0x04 (no structure,
// no counters) does them: the optimisation's result, -1 when the scan
// failed or found damage.
int ScanAndOptimise(TestArea& t, SrvSession* s) {
  DgnResult r;
  r.flags = kDgnOptimise | kDgnSkipCounters;
  int rc = -1;
  if (TestRequest([&] { rc = DgnScan(t.a, s, &r, 1, 1); }) != 0 || rc != 0) return -1;
  if (r.state & kDgnStStructural) {
    rc = -1;
  } else if (TestRequest([&] { rc = DgnOptimise(t.a, s, &r); }) != 0) {
    rc = -1;
  }
  DgnWorkFree(&r);
  SegUnLock(s, -1);
  return rc;
}

// Every entry of the model reads back, and no entry deleted before.
void ExpectModel(SrvSession* s, const Model& m) {
  for (const auto& [key, data] : m) {
    ASSERT_EQ(data, Get(s, key.first, key.second)) << key.first << " " << key.second;
  }
  for (int i = 0; i < 400; i += 7) {
    for (uint16_t f : {50, 51, 52}) {
      if (!m.count({f, Key(i)})) {
        ASSERT_EQ("<missing>", Get(s, f, Key(i))) << f << " " << i;
      }
    }
  }
}

// Waits out a rebuild of t's free map.
void WaitFreeMap(TestArea& t) {
  for (int i = 0; i < 1000 && !SegFreeMgrIdle(t.a->eng->freeMgr); ++i) SysSleep(10);
}

// Closes t's area, opens it again and scans it as a recover run: no
// structural error, the records as the model has them.

void ExpectSoundReopened(TestArea& t, const Model& m) {
  WaitFreeMap(t);   // a map of counts only is stored by the close once rebuilt
  t.Close();
  t.Destroy();
  ASSERT_EQ(kAreaOpenOk, t.Open());
  SrvSession* s = t.Session(0);
  s->con.area = t.a;
  WaitFreeMap(t);
  DgnResult r;
  r.flags = kDgnRecover | kDgnDeep;
  int rc = -1;
  ASSERT_EQ(0u, TestRequest([&] { rc = DgnScan(t.a, s, &r, 1, 1); }));
  ASSERT_EQ(0, rc);
  EXPECT_EQ(0, r.state & kDgnStStructural) << int(r.freeResult);
  std::map<uint16_t, uint32_t> want;
  for (const auto& [key, data] : m) ++want[key.first];
  for (const auto& [file, n] : want) EXPECT_EQ(n, r.work->res[file].records) << file;
  DgnWorkFree(&r);
  SegUnLock(s, -1);
}

TEST(DiagOptimise, CompactsTheAreaAndKeepsEveryEntry) {
  Parts parts;
  const auto [image, model] = FilledArea(800, true);
  TestArea t;
  std::ofstream(t.File1(), std::ios::binary) << image;
  ASSERT_EQ(kAreaOpenOk, t.Open());
  SrvSession* s = t.Session(0);
  s->con.area = t.a;
  const uint32_t before = t.a->eng->hdr.size;
  ASSERT_EQ(0, ScanAndOptimise(t, s));
  const uint32_t size = t.a->eng->hdr.size;
  EXPECT_LT(size, before);
  EXPECT_EQ(0u, size % 64) << size;
  // The last used segment lies at least 64 below the end; all behind it
  // are free, and the file ends with the area.
  uint32_t lastUsed = 0;
  const std::string disk = TestReadFile(t.File1());
  EXPECT_EQ(size_t(size) * kSegSize, disk.size());
  for (uint32_t n = 4; n <= size; ++n) {
    const uint16_t type = Get16(TestSegment(disk, n), 18);
    if (type != kSegTypeFree && type != kSegTypeFreeTable) lastUsed = n;
  }
  EXPECT_GE(size, lastUsed + 64);
  uint32_t segments = 0, free = 0;
  SegFreeMgrGetCounts(t.a->eng->freeMgr, &segments, &free);
  EXPECT_EQ(size, segments);
  EXPECT_EQ(size - lastUsed, free);
  ExpectModel(s, model);
  // New entries take the free segments behind the moved ones.
  Put(s, 52, "new", "after");
  EXPECT_EQ("after", Get(s, 52, "new"));
  Model more = model;
  more[{52, "new"}] = "after";
  ExpectSoundReopened(t, more);
  ExpectModel(t.sessions.back().get(), more);
}

// A power loss at every write of the optimisation: the next open rolls the
// move back to the area as it was, or finds it compacted whole; either way
// every committed entry reads back and the trees are sound. With holes the
// move runs mostly in chains; without, every segment is in a cycle, and the
// cycles cross batch ends (more segments than the cache has frames).
void OptimiseSweep(int entries, bool holes) {
  Parts parts;
  const auto [image, model] = FilledArea(entries, holes);
  const int crashes = PowerLossSweep(
      image, [](TestArea& t, SrvSession* s) { return ScanAndOptimise(t, s); },
      [&model](TestArea& t, SrvSession* s) {
        ExpectModel(s, model);
        SegUnLock(s, -1);
        ExpectSoundReopened(t, model);
      });
  EXPECT_GT(crashes, 100);
}

TEST(DiagOptimise, PowerLossAtEveryWriteOfTheMoveInChains) { OptimiseSweep(400, true); }
TEST(DiagOptimise, PowerLossAtEveryWriteOfTheMoveInCyclesAcrossBatches) { OptimiseSweep(400, false); }

// Without the transaction log the move could not be undone after a
// crash: the optimisation refuses and leaves the area as it was.
TEST(DiagOptimise, RefusedWithoutTheTransactionLog) {
  Parts parts;
  const auto [image, model] = FilledArea(400, true);
  TestArea t;
  t.cfg.transactionLog = 0;
  std::ofstream(t.File1(), std::ios::binary) << image;
  ASSERT_EQ(kAreaOpenOk, t.Open());
  SrvSession* s = t.Session(0);
  s->con.area = t.a;
  EXPECT_EQ(kDgnNotExclusive, ScanAndOptimise(t, s));
  EXPECT_EQ(image.size(), size_t(t.a->eng->hdr.size) * kSegSize);
  ExpectModel(s, model);
}

}  // namespace
