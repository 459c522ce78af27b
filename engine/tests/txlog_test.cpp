// The transaction log on real files: image lengths, the block format and
// its limits, rotation and the marker, write failures, and the restore with
// its report (every line), including torn and foreign logs.
#include "engine/txlog.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "foundation/crc32.h"
#include "foundation/file.h"
#include "foundation/systime.h"
#include "srvcore/instance.h"
#include "srvcore/tests/logtest.h"
#include "testing/child.h"
#include "testing/faultfile.h"
#include "testing/tempdir.h"

namespace {

namespace fs = std::filesystem;
using logtest::Lines;
using logtest::ReadAll;
using Image = std::vector<uint8_t>;

uint32_t Get32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// A tree segment with used data bytes filled from seed.
Image TreeImage(uint16_t used, uint8_t seed, uint16_t type = 1) {
  Image img(kTxLogSegSize, 0);
  Put32(img.data(), 7u + seed);   // update counter
  Put16(img.data() + 16, used);
  Put16(img.data() + 18, type);
  Put16(img.data() + 20, 42);   // tree number
  for (uint32_t i = 0; i < used && 22 + i < kTxLogSegSize; ++i) img[22 + i] = uint8_t(seed + i * 7 + 1) | 1;
  return img;
}

Image FreeImage() {
  Image img(kTxLogSegSize, 0);
  Put16(img.data() + 18, 255);
  return img;
}

TEST(TxLogImageLength, KeepsEveryByteThatCarriesData) {
  Image bitmap = TreeImage(10, 3);   // segment 3: the free-number bitmap lies past the used bytes
  bitmap[1800] = 0x80;
  Image freeCounted = FreeImage();   // a free segment that still carries a byte is an image
  freeCounted[0] = 1;
  Image corrupt = TreeImage(0, 1);
  Put16(corrupt.data() + 16, 0xFFFF);
  struct Case { const char* name; Image img; uint32_t want; };
  const Case kCases[] = {
      {"free segment", FreeImage(), 0},
      {"free segment with a counter", freeCounted, 23},
      {"empty leaf", TreeImage(0, 1), 23},
      {"100 used bytes", TreeImage(100, 1), 123},
      {"full node", TreeImage(2025, 1), 2048},
      {"bitmap beyond used", bitmap, 1801},
      {"used length beyond the segment", corrupt, 2048},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, TxLogImageLength(c.img.data()));
  }
}

// One log file as blocks.
struct Block {
  TxLogBlockHeader h;
  uint64_t id;
  std::vector<uint8_t> data;
};
std::vector<Block> ReadBlocks(const std::string& path) {
  std::string all = ReadAll(path);
  std::vector<Block> out;
  for (size_t off = 0; off + kTxLogBlockSize <= all.size(); off += kTxLogBlockSize) {
    const auto* b = reinterpret_cast<const uint8_t*>(all.data() + off);
    Block blk;
    std::memcpy(&blk.h, b, sizeof blk.h);
    std::memcpy(&blk.id, b + kTxLogIdOffset, 8);
    blk.data.assign(b + kTxLogBlockHeaderSize, b + kTxLogBlockHeaderSize + std::min(blk.h.length, kTxLogDataMax));
    out.push_back(blk);
  }
  return out;
}

// The log of one area in a temporary directory.
struct LogFixture {
  TestTempDir dir;
  std::string base = dir.File("area");
  logtest::TestArea area{base};
  TxLog log{};
  LogFixture() { EXPECT_EQ(0, TxLogSetUp(&log, area.get(), base.c_str(), 1000)); }
  ~LogFixture() { TxLogFree(&log); }
  std::string Name(const char* ext) const { return base + ext; }
  // One flush of the images (segment = index + 2).
  int Flush(const std::vector<Image>& images, int final, int keepMarker = 0, uint32_t firstSeg = 2) {
    TxLogStart(&log, keepMarker);
    for (size_t i = 0; i < images.size(); ++i) TxLogAdd(&log, images[i].data(), firstSeg + uint32_t(i));
    return TxLogEnd(&log, final);
  }
};

TEST(TxLogWriter, BlockFormatOfOneFlush) {
  LogFixture f;
  const std::vector<Image> images = {TreeImage(100, 1), FreeImage(), TreeImage(2025, 2)};
  const uint32_t before = uint32_t(SysTimeToUnix(SysTimeNow()));
  EXPECT_EQ(1, f.Flush(images, 1));
  auto blocks = ReadBlocks(f.Name(".tl1"));
  ASSERT_EQ(1u, blocks.size());
  EXPECT_EQ(fs::file_size(f.Name(".tl1")), uint64_t(kTxLogBlockSize));
  const Block& b = blocks[0];
  EXPECT_EQ(kTxLogTagTERM, b.h.tag);
  EXPECT_EQ(1u, b.h.serial);
  EXPECT_GE(b.h.time, before);
  EXPECT_LE(b.h.time, before + 5);
  EXPECT_EQ(135u + 12u + 2060u, b.h.length);
  EXPECT_EQ(SysCrc32(b.data.data(), b.data.size()), b.h.crc);
  EXPECT_EQ(1000u, b.id);
  // Entries: SSTD with 123 bytes, SOLD, SSTD with the whole full node.
  const uint8_t* e = b.data.data();
  EXPECT_EQ(kTxLogTagSSTD, Get32(e));
  EXPECT_EQ(2u, Get32(e + 4));
  EXPECT_EQ(135u, Get32(e + 8));
  EXPECT_EQ(0, std::memcmp(e + 12, images[0].data(), 123));
  e += 135;
  EXPECT_EQ(kTxLogTagSOLD, Get32(e));
  EXPECT_EQ(3u, Get32(e + 4));
  EXPECT_EQ(12u, Get32(e + 8));
  e += 12;
  EXPECT_EQ(kTxLogTagSSTD, Get32(e));
  EXPECT_EQ(4u, Get32(e + 4));
  EXPECT_EQ(2060u, Get32(e + 8));
  EXPECT_EQ(0, std::memcmp(e + 12, images[2].data(), 2048));
  EXPECT_EQ(uint64_t(kTxLogBlockSize), f.log.bytesWritten);
  EXPECT_EQ(64u, f.log.kbWritten[0]);
  EXPECT_EQ(1, f.log.current);
  EXPECT_EQ(kSysNullHandle, f.log.file);
}

TEST(TxLogWriter, NoBlockHoldsMoreThanItsLimit) {
  LogFixture f;
  // 31 full images of 2060 bytes fill a block (63860); the 32nd would pass 65516.
  std::vector<Image> full(40, TreeImage(2025, 5));
  f.Flush(full, 1);
  auto blocks = ReadBlocks(f.Name(".tl1"));
  ASSERT_EQ(2u, blocks.size());
  EXPECT_EQ(kTxLogTagBSTD, blocks[0].h.tag);
  EXPECT_EQ(31u * 2060u, blocks[0].h.length);
  EXPECT_EQ(kTxLogTagTERM, blocks[1].h.tag);
  EXPECT_EQ(9u * 2060u, blocks[1].h.length);
  EXPECT_EQ(blocks[0].h.serial + 1, blocks[1].h.serial);
  // Mixed sizes: every block stays within the limit and below the log id.
  std::vector<Image> mixed;
  for (int i = 0; i < 300; ++i) mixed.push_back(i % 3 ? TreeImage(uint16_t(i * 37 % 2026), uint8_t(i)) : FreeImage());
  f.Flush(mixed, 1);
  uint32_t entries = 0;
  for (const Block& b : ReadBlocks(f.Name(".tl2"))) {
    EXPECT_LE(b.h.length, kTxLogDataWritten);
    EXPECT_LE(b.h.length, kTxLogDataMax);
    for (uint32_t pos = 0; pos < b.h.length; pos += Get32(b.data.data() + pos + 8)) ++entries;
  }
  EXPECT_EQ(300u, entries);
}

TEST(TxLogWriter, FourthFullFlushReusesTheFirstFile) {
  LogFixture f;
  std::vector<Image> big(40, TreeImage(2025, 9));   // two blocks
  std::vector<Image> small = {TreeImage(10, 1)};
  f.Flush(big, 1);
  f.Flush(small, 1);
  f.Flush(small, 1);
  EXPECT_EQ(2u, ReadBlocks(f.Name(".tl1")).size());
  EXPECT_EQ(0, f.log.current);
  f.Flush(small, 1);   // back to ".tl1", emptied first
  auto blocks = ReadBlocks(f.Name(".tl1"));
  ASSERT_EQ(1u, blocks.size());
  EXPECT_EQ(5u, blocks[0].h.serial);   // serials 1-2, 3, 4, then 5
  EXPECT_EQ(uint64_t(kTxLogBlockSize), fs::file_size(f.Name(".tl1")));
  EXPECT_EQ(4u, ReadBlocks(f.Name(".tl3"))[0].h.serial);
  EXPECT_EQ(1, f.log.current);
}

TEST(TxLogWriter, LogOnlyFlushesKeepTheFileAndTheMarker) {
  LogFixture f;
  std::vector<Image> one = {TreeImage(50, 1)};
  EXPECT_EQ(1, f.Flush(one, 0, 1));   // read-only window: "BEND", marker made
  EXPECT_TRUE(fs::exists(f.Name(".tlx")));
  EXPECT_NE(kSysNullHandle, f.log.file);
  EXPECT_EQ(1, f.Flush(one, 0, 1));
  EXPECT_EQ(1, f.Flush(one, 1, 0));   // the full flush after the window
  EXPECT_FALSE(fs::exists(f.Name(".tlx")));
  auto blocks = ReadBlocks(f.Name(".tl1"));
  ASSERT_EQ(3u, blocks.size());
  const uint32_t kTags[] = {kTxLogTagBEND, kTxLogTagBEND, kTxLogTagTERM};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(kTags[i], blocks[i].h.tag);
    EXPECT_EQ(uint32_t(i + 1), blocks[i].h.serial);
  }
  EXPECT_EQ(1, f.log.current);
}

TEST(TxLogWriter, FailuresAreLoggedAndTheFlushReportsThem) {
  struct Case {
    const char* name;
    TestFaultAction action;
    int n;   // counted write in the log file
    const char* text;
  };
  // Counted writes of the flush: emptying the file (1), block 1 (2), block 2 (3).
  const Case kCases[] = {
      {"open fails", TestFaultAction::kFail, 1, "Transaction log: open failed (code 112)"},
      {"block write fails", TestFaultAction::kFail, 2, "Transaction log: write fault"},
      {"block write short", TestFaultAction::kShort, 3, "Transaction log: write fault"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogFixture f;
    int rc = TestRunInChild([&] {
      TestFaultPlan plan;
      plan.action = c.action;
      plan.counts = TestFaultCount::kWrites;
      plan.n = c.n;
      plan.keepBytes = 100;
      plan.dir = f.dir.path();
      TestFaultStart(plan);
      std::vector<Image> big(40, TreeImage(2025, 9));
      return f.Flush(big, 1) == 0 ? 0 : 1;
    });
    EXPECT_EQ(0, rc);
    std::string err = ReadAll(f.base + ".err");
    EXPECT_NE(std::string::npos, err.find(c.text)) << err;
  }
}

TEST(TxLogWriter, MarkerFailuresAreLogged) {
  LogFixture f;
  fs::create_directory(f.Name(".tlx"));   // a directory in its place: neither made nor removed
  std::vector<Image> one = {TreeImage(5, 1)};
  EXPECT_EQ(1, f.Flush(one, 0, 1));
  EXPECT_EQ(0, f.log.marker);
  f.log.marker = 1;
  EXPECT_EQ(1, f.Flush(one, 1, 0));
  std::string err = ReadAll(f.base + ".err");
  EXPECT_NE(std::string::npos, err.find("Transaction status file: create failed (code 5)")) << err;
  EXPECT_NE(std::string::npos, err.find("Transaction status file: delete failed (code")) << err;
}

// ---- the restore ----

// A plain file as the area: segment n at (n - 1) x 2048.
struct TestAreaFile {
  std::string path;
  std::map<uint32_t, int> writes;   // segment -> times written
  static int Write(void* ctx, uint32_t seg, const uint8_t* image) {
    auto* a = static_cast<TestAreaFile*>(ctx);
    std::fstream out(a->path, std::ios::in | std::ios::out | std::ios::binary);
    if (!out) out.open(a->path, std::ios::out | std::ios::binary);
    out.seekp(std::streamoff(seg - 1) * 2048);
    out.write(reinterpret_cast<const char*>(image), 2048);
    ++a->writes[seg];
    return 0;
  }
  Image Segment(uint32_t seg) const {
    std::string all = ReadAll(path);
    Image img(2048, 0);
    if (all.size() >= size_t(seg) * 2048) std::memcpy(img.data(), all.data() + (seg - 1) * 2048, 2048);
    return img;
  }
};

// The report's lines with the times of the block lines and the start line
// replaced by "*", so the rest can be compared exactly.
std::vector<std::string> ReportShape(const std::string& path) {
  static const std::regex kStart(R"(^Transaction Rollback started: (Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9] 20[0-9][0-9]$)");
  static const std::regex kBlock(R"(^(  Block [0-9]{7} )\(([0-3][0-9])\.([01][0-9])\.(20[0-9][0-9]) ([0-2][0-9]):([0-5][0-9]):([0-5][0-9])\)(: .*)$)");
  std::vector<std::string> out;
  for (const std::string& l : Lines(path)) {
    std::smatch m;
    if (std::regex_match(l, kStart)) out.push_back("started *");
    else if (std::regex_match(l, m, kBlock)) out.push_back(m[1].str() + "(*)" + m[8].str());
    else out.push_back(l);
  }
  return out;
}

const char* const kDashes = "------------------------------------------------------";

struct RestoreFixture : LogFixture {
  TestAreaFile area{dir.File("area.ca1"), {}};
  std::string report = dir.File("area.rbl");
  int Restore() {
    TxLogFree(&log);   // as a crash would: a log file left open is closed
    return TxLogRestore(base.c_str(), report.c_str(), &TestAreaFile::Write, &area);
  }
};

TEST(TxLogRestore, ReplaysTheOlderThenTheNewestFlush) {
  RestoreFixture f;
  f.Flush({TreeImage(10, 1), TreeImage(20, 2)}, 1);      // .tl1: segments 2, 3 (superseded)
  f.Flush({TreeImage(30, 3), TreeImage(40, 4)}, 1);      // .tl2: older
  f.Flush({TreeImage(50, 5), FreeImage()}, 1, 0, 3);     // .tl3: newest, segments 3, 4
  EXPECT_EQ(2, f.Restore());
  EXPECT_EQ(TreeImage(30, 3), f.area.Segment(2));
  EXPECT_EQ(TreeImage(50, 5), f.area.Segment(3));
  EXPECT_EQ(FreeImage(), f.area.Segment(4));
  EXPECT_EQ(1, f.area.writes[2]);   // ".tl1" is not replayed
  const std::vector<std::string> want = {
      "started *", kDashes,
      f.Name(".tl2"), "  Block 0000001 (*): OK", "  1 BLOCKS RESTORED (complete)",
      f.Name(".tl3"), "  Block 0000001 (*): OK", "  1 BLOCKS RESTORED (complete)",
      kDashes, ""};
  EXPECT_EQ(want, ReportShape(f.report));
  std::string raw = ReadAll(f.report);
  EXPECT_EQ(std::string::npos, raw.find("\n\n"));   // every line ends in CR LF
  EXPECT_EQ(10u, std::count(raw.begin(), raw.end(), '\n'));
}

TEST(TxLogRestore, TornLogRestoresUpToTheLastFlushEnd) {
  RestoreFixture f;
  // A read-only window: a log-only flush ("BEND"), then a full flush that
  // the crash cut in its third block.
  f.Flush({TreeImage(100, 1)}, 0, 1);
  std::vector<Image> big(70, TreeImage(2025, 7));
  f.Flush(big, 1, 0, 10);
  fs::resize_file(f.Name(".tl1"), 3 * kTxLogBlockSize + 1000);
  EXPECT_EQ(1, f.Restore());
  EXPECT_EQ(TreeImage(100, 1), f.area.Segment(2));
  EXPECT_EQ(0u, f.area.writes.count(10));   // nothing of the cut flush
  const std::vector<std::string> want = {
      "started *", kDashes, f.Name(".tl1"),
      "  Block 0000001 (*): OK", "  Block 0000002 (*): OK", "  Block 0000003 (*): OK",
      "  Block 0000004 (00.00.0000 00:00:00): read error",
      "  1 BLOCKS RESTORED (maybe incomplete)",
      kDashes, ""};
  EXPECT_EQ(want, ReportShape(f.report));
}

TEST(TxLogRestore, FileEndingRightAfterALogOnlyFlushIsComplete) {
  RestoreFixture f;
  f.Flush({TreeImage(100, 1)}, 0, 1);
  f.Flush({TreeImage(100, 2)}, 0, 1);
  EXPECT_EQ(2, f.Restore());
  EXPECT_EQ(TreeImage(100, 2), f.area.Segment(2));
  const std::vector<std::string> want = {
      "started *", kDashes, f.Name(".tl1"),
      "  Block 0000001 (*): OK", "  Block 0000002 (*): OK",
      "  2 BLOCKS RESTORED (complete)", kDashes, ""};
  EXPECT_EQ(want, ReportShape(f.report));
}

// Damages block 2 of the newest file in each way the restore tells apart.
TEST(TxLogRestore, BadBlocksStopThePass) {
  struct Case {
    const char* name;
    uint32_t offset;   // in block 2
    uint32_t value;
    const char* line;
  };
  const Case kCases[] = {
      {"unknown tag", 0, 0x58585858, "  Block 0000002 (*): ID error"},
      {"serial", 4, 99, "  Block 0000002 (*): serial number error"},
      {"length", 12, kTxLogDataMax + 1, "  Block 0000002 (*): block size error"},
      {"data", 40, 0xDEADBEEF, "  Block 0000002 (*): CRC error"},
      {"log id", kTxLogIdOffset, 5, "  Block 0000002 (*): serial number error"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RestoreFixture f;
    f.Flush({TreeImage(10, 1)}, 0, 1);            // block 1: BEND
    f.Flush(std::vector<Image>(40, TreeImage(2025, 3)), 0, 1, 20);   // blocks 2, 3
    {
      std::fstream io(f.Name(".tl1"), std::ios::in | std::ios::out | std::ios::binary);
      io.seekp(kTxLogBlockSize + c.offset);
      io.write(reinterpret_cast<const char*>(&c.value), 4);
    }
    EXPECT_EQ(1, f.Restore());
    EXPECT_EQ(0u, f.area.writes.count(20));
    const std::vector<std::string> want = {
        "started *", kDashes, f.Name(".tl1"), "  Block 0000001 (*): OK", c.line,
        "  1 BLOCKS RESTORED (maybe incomplete)", kDashes, ""};
    EXPECT_EQ(want, ReportShape(f.report));
  }
}

TEST(TxLogRestore, BadEntryEndsItsBlock) {
  RestoreFixture f;
  f.Flush({TreeImage(10, 1), TreeImage(10, 2), TreeImage(10, 3)}, 1);
  {
    // Second entry names segment 1 (the area header); fix the CRC after.
    std::string all = ReadAll(f.Name(".tl1"));
    uint8_t* b = reinterpret_cast<uint8_t*>(all.data());
    Put32(b + kTxLogBlockHeaderSize + 45 + 4, 1);
    Put32(b + 16, SysCrc32(b + kTxLogBlockHeaderSize, Get32(b + 12)));
    std::ofstream(f.Name(".tl1"), std::ios::binary) << all;
  }
  EXPECT_EQ(1, f.Restore());
  EXPECT_EQ(1, f.area.writes[2]);
  EXPECT_EQ(0u, f.area.writes.count(1));
  EXPECT_EQ(0u, f.area.writes.count(4));   // the rest of the block is given up
  const std::vector<std::string> want = {
      "started *", kDashes, f.Name(".tl1"), "  Block 0000001 (*): OK", "    segment ID error",
      "  1 BLOCKS RESTORED (complete)", kDashes, ""};
  EXPECT_EQ(want, ReportShape(f.report));
}

TEST(TxLogRestore, OlderFileWithoutARestorableFlush) {
  RestoreFixture f;
  f.Flush(std::vector<Image>(40, TreeImage(2025, 3)), 1);   // .tl1: two blocks
  f.Flush({TreeImage(10, 4)}, 1, 0, 50);                    // .tl2: newest
  {
    std::fstream io(f.Name(".tl1"), std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(kTxLogBlockSize + 40);
    io.write("xxxx", 4);   // its end block is damaged
  }
  EXPECT_EQ(1, f.Restore());
  const std::vector<std::string> want = {
      "started *", kDashes,
      f.Name(".tl1"), "  Block 0000001 (*): OK", "  Block 0000002 (*): CRC error",
      "  NO BLOCKS RESTORED!", "  0 BLOCKS RESTORED (maybe incomplete)",
      f.Name(".tl2"), "  Block 0000001 (*): OK", "  1 BLOCKS RESTORED (complete)",
      kDashes, ""};
  EXPECT_EQ(want, ReportShape(f.report));
  EXPECT_EQ(0u, f.area.writes.count(2));
}

TEST(TxLogRestore, LogsOfAnEarlierOpenAreNeverReplayed) {
  RestoreFixture f;
  // An earlier open left three logs with high serials (their removal was lost).
  {
    TxLog old{};
    ASSERT_EQ(0, TxLogSetUp(&old, nullptr, f.base.c_str(), 500));
    old.serial = 900;
    for (int i = 0; i < 3; ++i) {
      TxLogStart(&old, 0);
      Image img = TreeImage(10, uint8_t(100 + i));
      TxLogAdd(&old, img.data(), 2);
      TxLogEnd(&old, 1);
    }
    TxLogFree(&old);
  }
  // This open (id 1000) wrote only one file before the crash.
  f.Flush({TreeImage(10, 1)}, 1, 0, 3);
  EXPECT_EQ(1, f.Restore());
  EXPECT_EQ(0u, f.area.writes.count(2));
  EXPECT_EQ(TreeImage(10, 1), f.area.Segment(3));
  const std::vector<std::string> want = {
      "started *", kDashes, f.Name(".tl1"), "  Block 0000001 (*): OK",
      "  1 BLOCKS RESTORED (complete)", kDashes, ""};
  EXPECT_EQ(want, ReportShape(f.report));
  // The next open's id is above every id found, and not below the clock.
  const uint64_t now = SysTimeNow();
  EXPECT_GE(TxLogNextId(f.base.c_str()), now);
  TxLog ahead{};
  ASSERT_EQ(0, TxLogSetUp(&ahead, nullptr, f.base.c_str(), now + 1000000000));
  ahead.current = 2;
  f.log.current = 0;
  TxLogStart(&ahead, 0);
  TxLogEnd(&ahead, 1);
  TxLogFree(&ahead);
  EXPECT_EQ(now + 1000000001, TxLogNextId(f.base.c_str()));
}

TEST(TxLogRestore, NoValidLogFiles) {
  RestoreFixture f;
  std::ofstream(f.Name(".tl2")) << "short";
  EXPECT_EQ(-1, f.Restore());
  EXPECT_EQ(-1, f.Restore());   // appended to the same report
  const std::vector<std::string> once = {"started *", kDashes, "NO VALID LOG FILES FOUND!", kDashes, ""};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(twice, ReportShape(f.report));
  EXPECT_TRUE(f.area.writes.empty());
}

TEST(TxLogFiles, RemoveAndMarker) {
  TestTempDir dir;
  const std::string base = dir.File("a");
  EXPECT_EQ(0, TxLogRemoveFiles(base.c_str()));   // nothing there
  for (const char* ext : {".tl1", ".tl2", ".tl3", ".tlx"}) std::ofstream(base + ext) << "x";
  EXPECT_EQ(1, TxLogMarkerExists(base.c_str()));
  EXPECT_EQ(0, TxLogRemoveFiles(base.c_str()));
  for (const char* ext : {".tl1", ".tl2", ".tl3", ".tlx"}) EXPECT_FALSE(fs::exists(base + ext)) << ext;
  EXPECT_EQ(0, TxLogMarkerExists(base.c_str()));
  char name[kTxLogNameSize];
  EXPECT_EQ(-1, TxLogFileName(name, std::string(200, 'x').c_str(), 0));
}

}  // namespace
