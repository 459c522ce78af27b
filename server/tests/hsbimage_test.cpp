// hsbimage_test.cpp - the area image of a full copy on real area files:
// write-behind batches (counted in the file layer's trace), read-ahead
// against direct reads over three files, header forms and refusals, file
// sizes on a full disk, and a worker stopped in the middle of a copy.
#include "server/hsbimage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/tests/engtest.h"
#include "engine/enghooks.h"
#include "foundation/file.h"
#include "foundation/syserr.h"
#include "foundation/systime.h"
#include "server/hsbproto.h"
#include "srvcore/areaentry.h"
#include "testing/faultfile.h"

namespace {

// An image with a body that names its segment: used 100 bytes.
std::vector<uint8_t> Marked(uint32_t seg) {
  std::vector<uint8_t> img(kSegSize, 0);
  SegHeader h{};
  h.type = kSegTypeLeaf;
  h.tree = 40;
  h.used = 100;
  SegHeaderPut(img.data(), h);
  for (uint32_t i = 0; i < 100; ++i) img[kSegHeaderSize + i] = uint8_t(seg * 7 + i);
  std::memcpy(img.data() + kSegHeaderSize, &seg, 4);
  return img;
}

void SetEntry(SrvAreaEntry* e, const std::string& base) {
  std::strncpy(e->name, "copy", sizeof e->name - 1);
  std::strncpy(e->ca[0], base.c_str(), sizeof e->ca[0] - 1);
}

SrvAreaHeader Header(uint32_t segs, uint8_t format = 'E') {
  AreaBuildSpec spec;
  spec.segments = segs;
  spec.format = format;
  return AreaBuildHeader(spec);
}

// Writes 132 bytes of a disk header at the start of a new file, padded.
void WriteDisk(const std::string& path, const uint8_t* disk, size_t n, size_t pad = 4096) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(disk), std::streamsize(n));
  std::string zeros(pad, '\0');
  f.write(zeros.data(), std::streamsize(zeros.size()));
}

class HsbImageTest : public ::testing::Test {
 protected:
  void SetUp() override { HsbImageInit(&img_); }
  void TearDown() override {
    HsbImageClose(&img_);
    TestFaultStop();
  }
  std::string Base() const { return dir_.File("copy"); }
  // Traces every write under the directory into the returned plan's file.
  TestFaultPlan StartTrace() {
    TestFaultPlan plan;
    plan.counts = TestFaultCount::kWrites;
    plan.dir = dir_.path();
    plan.tracePath = dir_.File("trace");
    TestFaultStart(plan);
    return plan;
  }
  std::string File1() const { return Base() + ".ca1"; }

  TestTempDir dir_;
  SrvAreaEntry entry_;
  HsbImage img_;
};

}  // namespace

TEST_F(HsbImageTest, WriteBehindOfSegments2To200MakesFourBatches) {
  SetEntry(&entry_, Base());
  const SrvAreaHeader h = Header(256);
  ASSERT_EQ(0, HsbImageOpenEntry(&img_, entry_, kHsbImageAll | kHsbImageWrite | kHsbImageWorker,
                                 &h));
  EXPECT_TRUE(img_.mode & kHsbImageWorker);
  ASSERT_EQ(0, HsbImageFixSizes(&img_));
  TestFaultPlan plan = StartTrace();
  for (uint32_t seg = 2; seg <= 200; ++seg) ASSERT_EQ(0, HsbImagePutSegment(&img_, seg, Marked(seg).data()));
  ASSERT_EQ(0, HsbImageClose(&img_));
  TestFaultStop();
  std::vector<uint32_t> batches;
  std::vector<uint64_t> offsets;
  for (const TestFaultTraceOp& op : TestFaultReadTrace(plan.tracePath)) {
    ASSERT_EQ('W', op.kind);
    ASSERT_EQ("copy.ca1", op.name);
    batches.push_back(op.n / kSegSize);
    offsets.push_back(op.off / kSegSize);
  }
  EXPECT_EQ((std::vector<uint32_t>{64, 64, 64, 7}), batches);
  EXPECT_EQ((std::vector<uint64_t>{1, 65, 129, 193}), offsets);   // segment 2 at 2048
  const std::string file = TestReadFile(File1());
  ASSERT_EQ(256u * kSegSize, file.size());
  for (uint32_t seg = 2; seg <= 200; ++seg)
    ASSERT_EQ(0, std::memcmp(Marked(seg).data(), file.data() + (seg - 1) * kSegSize, kSegSize))
        << seg;
}

TEST_F(HsbImageTest, ReadAheadEqualsDirectReadsOverThreeFiles) {
  EngInstallParts();
  TestArea t;
  AreaBuildSpec spec;
  spec.segments = 100;
  t.Build(spec);
  std::strcpy(t.cfg.ca[1], t.dir.path().c_str());
  std::strcpy(t.cfg.ca[2], t.dir.path().c_str());
  ASSERT_EQ(kAreaOpenOk, t.Open());
  ASSERT_EQ(kAreaCmdDone, AreaCmdAddFile(t.a, 2));
  ASSERT_EQ(kAreaCmdDone, AreaCmdAddFile(t.a, 3));
  const SrvAreaHeader h = t.eng()->hdr;
  ASSERT_EQ(100u, h.ends[0]);
  ASSERT_EQ(612u, h.ends[1]);
  ASSERT_EQ(kAreaLastFile, h.ends[2]);
  ASSERT_EQ(1124u, h.size);
  t.Close();
  // Every segment gets its own bytes, written around the image code.
  const char* names[] = {"area.ca1", "area.ca2", "area.ca3"};
  const uint32_t firsts[] = {1, 101, 613};
  for (uint32_t seg = 2; seg <= h.size; ++seg) {
    const int f = seg > 612 ? 2 : seg > 100 ? 1 : 0;
    std::fstream io(t.dir.File(names[f]), std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(std::streamoff(seg - firsts[f]) * kSegSize);
    io.write(reinterpret_cast<const char*>(Marked(seg).data()), kSegSize);
  }
  SrvAreaEntry e;
  std::strcpy(e.name, "area");
  std::strcpy(e.ca[0], t.Base().c_str());
  std::strcpy(e.ca[1], t.dir.path().c_str());
  std::strcpy(e.ca[2], t.dir.path().c_str());
  HsbImage direct;
  HsbImageInit(&direct);
  ASSERT_EQ(0, HsbImageOpenEntry(&img_, e, kHsbImageAll | kHsbImageWorker, nullptr));
  ASSERT_EQ(0, HsbImageOpenEntry(&direct, e, kHsbImageAll, nullptr));   // others may read
  EXPECT_TRUE(img_.mode & kHsbImageWorker);
  EXPECT_EQ(1124u, img_.header.size);
  uint8_t one[kSegSize];
  auto Same = [&](uint32_t seg) {
    const uint8_t* p = HsbImageGetSegment(&img_, seg);
    if (!p || HsbImageSegment(&direct, seg, one)) return false;
    return std::memcmp(p, one, kSegSize) == 0 && std::memcmp(p, Marked(seg).data(), kSegSize) == 0;
  };
  for (uint32_t seg = 2; seg <= h.size; ++seg) ASSERT_TRUE(Same(seg)) << seg;
  // Jumps: inside the window, into the window read ahead, elsewhere, back.
  for (uint32_t seg : {5u, 6u, 80u, 99u, 100u, 101u, 700u, 650u, 1124u, 613u, 612u, 2u, 1000u})
    ASSERT_TRUE(Same(seg)) << seg;
  EXPECT_EQ(nullptr, HsbImageGetSegment(&img_, 1125));   // beyond the area
  EXPECT_EQ(-kSysErrGeneric, img_.error);
  EXPECT_EQ(nullptr, HsbImageGetSegment(&img_, 5));      // the error sticks
  EXPECT_EQ(-kSysErrGeneric, HsbImageClose(&img_));
  HsbImageClose(&direct);
}

// A copy made through the image: 'E' and 'F' headers (with a protected
// text) round trip, the copy is in step with its master and opens.
TEST_F(HsbImageTest, CopiedAreaRoundTripsItsHeaderAndOpens) {
  for (uint8_t format : {uint8_t('E'), uint8_t('F')}) {
    SCOPED_TRACE(format);
    TestTempDir dir;
    TestArea src;
    AreaBuildSpec spec;
    spec.segments = 300;
    spec.format = format;
    src.Build(spec);
    ASSERT_EQ(kAreaOpenOk, src.Open());
    if (format == 'F') std::strcpy(reinterpret_cast<char*>(src.eng()->hdr.prot), "kept text");
    src.Close();
    src.Destroy();

    SrvAreaEntry me, copy;
    SetEntry(&me, src.Base());
    SetEntry(&copy, dir.File("copy"));
    HsbImage m;
    HsbImageInit(&m);
    ASSERT_EQ(0, HsbImageOpenEntry(&m, me, kHsbImageAll | kHsbImageWorker, nullptr));
    const SrvAreaHeader master = m.header;
    EXPECT_STREQ(format == 'F' ? "kept text" : "", reinterpret_cast<const char*>(master.prot));
    const SrvAreaHeader copying = HsbCopyingHeader(master);
    ASSERT_EQ(0, HsbImageOpenEntry(&img_, copy,
                                   kHsbImageAll | kHsbImageWrite | kHsbImageWorker, &copying));
    ASSERT_EQ(0, HsbImageFixSizes(&img_));
    for (uint32_t seg = 2; seg <= master.size; ++seg) {
      const uint8_t* p = HsbImageGetSegment(&m, seg);
      ASSERT_NE(nullptr, p) << seg;
      // As the wire carries it: the meaningful bytes, zeros behind.
      uint8_t wire[kSegSize] = {};
      const uint32_t len = HsbSegmentImageLen(seg, p);
      ASSERT_GT(len, 0u);
      std::memcpy(wire, p, len);
      ASSERT_EQ(0, HsbImagePutSegment(&img_, seg, wire));
    }
    EXPECT_EQ(0, HsbImageClose(&m));
    SrvAreaHeader done = copying;
    done.flags = HsbCopyFlags(copy);   // HsbAutoActivate and HsbAutoDiagRecover are 0
    EXPECT_EQ(kAreaFlagLocked | kAreaFlagNoRecover, done.flags);
    done.flags = 0;
    ASSERT_EQ(0, HsbImageWriteHeader(&img_, &done));
    ASSERT_EQ(0, HsbImageClose(&img_));

    HsbImage back;
    HsbImageInit(&back);
    ASSERT_EQ(0, HsbImageOpenEntry(&back, copy, 0, nullptr));
    EXPECT_EQ(0, std::memcmp(&done, &back.header, kAreaHeaderSize - 68));   // up to the CRC
    EXPECT_EQ(0, std::memcmp(done.prot, back.header.prot, sizeof done.prot));
    EXPECT_EQ(master.stamp - 1, back.header.stamp);
    EXPECT_EQ(1, HsbInStep(master, back.header));
    HsbImageClose(&back);
    const std::string from = TestReadFile(src.File1()), to = TestReadFile(dir.File("copy.ca1"));
    ASSERT_EQ(from.size(), to.size());
    for (uint32_t seg = 2; seg <= master.size; ++seg) {
      const char* p = from.data() + size_t(seg - 1) * kSegSize;
      const uint32_t len = HsbSegmentImageLen(seg, reinterpret_cast<const uint8_t*>(p));
      ASSERT_EQ(0, std::memcmp(p, to.data() + size_t(seg - 1) * kSegSize, len)) << seg;
    }

    TestArea opened;
    std::strcpy(opened.cfg.ca[0], dir.File("copy").c_str());
    ASSERT_EQ(kAreaOpenOk, opened.Open());
    EXPECT_STREQ(format == 'F' ? "kept text" : "",
                 reinterpret_cast<const char*>(opened.eng()->hdr.prot));
  }
}

// A copy that ended before its final header keeps kind 1: the area open
// refuses it (51) until a later copy succeeds.
TEST_F(HsbImageTest, AnUnfinishedCopyCannotBeOpened) {
  SetEntry(&entry_, Base());
  TestArea src;
  src.Build();
  SrvAreaEntry me;
  SetEntry(&me, src.Base());
  HsbImage m;
  HsbImageInit(&m);
  ASSERT_EQ(0, HsbImageOpenEntry(&m, me, 0, nullptr));
  const SrvAreaHeader copying = HsbCopyingHeader(m.header);
  HsbImageClose(&m);
  EXPECT_EQ(kAreaKindRefused, copying.flags);
  ASSERT_EQ(0, HsbImageOpenEntry(&img_, entry_, kHsbImageAll | kHsbImageWrite, &copying));
  ASSERT_EQ(0, HsbImageFixSizes(&img_));
  ASSERT_EQ(0, HsbImagePutSegment(&img_, 2, Marked(2).data()));
  ASSERT_EQ(0, HsbImageClose(&img_));
  TestArea copy;
  std::strcpy(copy.cfg.ca[0], Base().c_str());
  EXPECT_EQ(kAreaOpenBadHeader, copy.Open());
}

TEST_F(HsbImageTest, HeaderFormsAndRefusals) {
  SetEntry(&entry_, Base());
  auto Disk = [](SrvAreaHeader h) {
    std::vector<uint8_t> d(kAreaHeaderSize);
    AreaHeaderSeal(&h, d.data());
    return d;
  };
  SrvAreaHeader good = Header(64);
  SrvAreaHeader badMark = good, badFormat = good, falling = good, beyond = good, empty = good;
  badMark.mark = '6';
  badFormat.format = 'G';
  falling.ends[0] = 40;
  falling.ends[1] = 30;
  falling.ends[2] = kAreaLastFile;
  beyond.ends[0] = 65;
  beyond.ends[1] = kAreaLastFile;
  empty.size = 0;
  std::vector<uint8_t> cut = Disk(good);
  cut.resize(100);
  struct Case {
    const char* what;
    std::vector<uint8_t> disk;
    int rc;
    uint32_t login;
  };
  const Case kCases[] = {
      {"good", Disk(good), 0, kHsbLoginOk},
      {"short", cut, -kHsbErrRead, kHsbLoginBadHeader},
      {"mark", Disk(badMark), -kHsbErrBadHeader, kHsbLoginBadHeader},
      {"format", Disk(badFormat), -kHsbErrBadHeader, kHsbLoginBadHeader},
      {"ends falling", Disk(falling), -kHsbErrBadHeader, kHsbLoginBadHeader},
      {"end beyond the size", Disk(beyond), -kHsbErrBadHeader, kHsbLoginBadHeader},
      {"size 0", Disk(empty), -kHsbErrBadHeader, kHsbLoginBadHeader},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    WriteDisk(File1(), c.disk.data(), c.disk.size(), c.disk.size() < kAreaHeaderSize ? 0 : 4096);
    EXPECT_EQ(c.rc, HsbImageOpenEntry(&img_, entry_, kHsbImageAll, nullptr));
    EXPECT_EQ(c.rc == 0, (img_.mode & kHsbImageOpen) != 0);   // a failed open closes the set
    EXPECT_EQ(c.rc, HsbImageClose(&img_));
    SrvAreaHeader h;
    EXPECT_EQ(c.login, HsbReadHeader(entry_, &h));
    // A header from the partner that names its files wrongly is refused too.
    if (c.rc == -kHsbErrBadHeader && c.disk.size() == kAreaHeaderSize) {
      SrvAreaHeader from;
      AreaHeaderUnseal(c.disk.data(), &from);
      if (from.mark == kAreaMark && from.format == 'E') {
        EXPECT_EQ(-kHsbErrBadHeader, HsbImageOpenEntry(&img_, entry_, kHsbImageWrite, &from));
      }
      HsbImageClose(&img_);
    }
  }
  std::remove(File1().c_str());
  EXPECT_EQ(-kSysErrFileNotFound, HsbImageOpenEntry(&img_, entry_, 0, nullptr));
  SrvAreaHeader h;
  EXPECT_EQ(kHsbLoginNoFile, HsbReadHeader(entry_, &h));
  SrvAreaEntry nodir;
  SetEntry(&nodir, dir_.File("no/such/dir/area"));
  EXPECT_EQ(kHsbLoginNoFile, HsbReadHeader(nodir, &h));

  // Calls of the wrong mode.
  WriteDisk(File1(), Disk(good).data(), kAreaHeaderSize, 64 * kSegSize);
  ASSERT_EQ(0, HsbImageOpenEntry(&img_, entry_, 0, nullptr));
  EXPECT_EQ(-kSysErrGeneric, HsbImageWriteHeader(&img_, nullptr));
  EXPECT_EQ(-kHsbErrWrite, HsbImageFixSizes(&img_));
  EXPECT_EQ(-kSysErrGeneric, HsbImagePutSegment(&img_, 2, Marked(2).data()));
  HsbImageClose(&img_);
}

TEST_F(HsbImageTest, DHeaderComesBackAsE) {
  SetEntry(&entry_, Base());
  SrvAreaHeader d = Header(64);
  d.format = 'D';
  d.stamp = 12345;
  d.flags = kAreaFlagLocked | 0x3;
  d.reserved28 = 7;
  d.charset = uint8_t(kAreaBuildCharset + kAreaOpenOffset);   // left open
  std::memset(d.prot, 'x', sizeof d.prot);
  uint8_t disk[kAreaHeaderSize];
  AreaHeaderSeal(&d, disk);
  WriteDisk(File1(), disk, sizeof disk);
  const uint64_t before = SysTimeNow();
  ASSERT_EQ(0, HsbImageOpenEntry(&img_, entry_, 0, nullptr));
  const SrvAreaHeader& h = img_.header;
  EXPECT_EQ('E', h.format);
  EXPECT_EQ(kAreaFlagOpen, h.flags);
  EXPECT_EQ(0, h.reserved28);
  EXPECT_GE(h.stamp, before);
  const uint8_t zeros[64] = {};
  EXPECT_EQ(0, std::memcmp(zeros, h.prot, 64));
  EXPECT_EQ(64u, h.size);
}

// The sizes are set, reserved and checked before the copy: a full disk at
// any of those steps gives -32, and a copy's old, longer file is cut.
TEST_F(HsbImageTest, FixSizesOnAFullDisk) {
  SetEntry(&entry_, Base());
  const SrvAreaHeader h = Header(96);
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    std::remove(File1().c_str());
    {
      std::ofstream old(File1(), std::ios::binary);
      old << std::string(200 * kSegSize, 'o');
    }
    ASSERT_EQ(0, HsbImageOpenEntry(&img_, entry_, kHsbImageAll | kHsbImageWrite, &h));
    TestFaultPlan plan;
    plan.action = TestFaultAction::kFail;
    plan.counts = TestFaultCount::kWrites;
    plan.n = n;
    plan.error = -112;
    plan.dir = dir_.path();
    TestFaultStart(plan);
    const int rc = HsbImageFixSizes(&img_);
    const bool fired = TestFaultGetCounts().fired;
    TestFaultStop();
    HsbImageClose(&img_);
    if (!fired) {
      EXPECT_EQ(0, rc);
      EXPECT_EQ(96u * kSegSize, TestReadFile(File1()).size());
      EXPECT_GE(n, 3);   // header, end, reservation
      break;
    }
    EXPECT_EQ(-kHsbErrWrite, rc);
    ASSERT_LT(n, 10);
  }
}

// Three files: each gets exactly its segments, and a write-behind batch
// never spans two files.
TEST_F(HsbImageTest, FilesOfACopyAndBatchesWithinOneFile) {
  SetEntry(&entry_, Base());
  std::strncpy(entry_.ca[1], dir_.path().c_str(), sizeof entry_.ca[1] - 1);
  std::strncpy(entry_.ca[2], dir_.path().c_str(), sizeof entry_.ca[2] - 1);
  SrvAreaHeader h = Header(300);
  h.ends[0] = 40;
  h.ends[1] = 200;
  h.ends[2] = kAreaLastFile;
  ASSERT_EQ(0, HsbImageOpenEntry(&img_, entry_, kHsbImageAll | kHsbImageWrite | kHsbImageWorker,
                                 &h));
  ASSERT_EQ(0, HsbImageFixSizes(&img_));
  EXPECT_EQ(40u * kSegSize, TestReadFile(File1()).size());
  EXPECT_EQ(160u * kSegSize, TestReadFile(Base() + ".ca2").size());
  EXPECT_EQ(100u * kSegSize, TestReadFile(Base() + ".ca3").size());
  TestFaultPlan plan = StartTrace();
  for (uint32_t seg = 2; seg <= 230; ++seg) ASSERT_EQ(0, HsbImagePutSegment(&img_, seg, Marked(seg).data()));
  ASSERT_EQ(0, HsbImagePutSegment(&img_, 300, Marked(300).data()));   // not the next one
  ASSERT_EQ(0, HsbImagePutSegment(&img_, 0, nullptr));   // flushes, and waits
  std::vector<std::string> got;
  for (const TestFaultTraceOp& op : TestFaultReadTrace(plan.tracePath))
    got.push_back(op.name + "@" + std::to_string(op.off / kSegSize) + "x" +
                  std::to_string(op.n / kSegSize));
  const std::vector<std::string> want = {"copy.ca1@1x39",   "copy.ca2@0x64",  "copy.ca2@64x64",
                                         "copy.ca2@128x32", "copy.ca3@0x30", "copy.ca3@99x1"};
  EXPECT_EQ(want, got);
  ASSERT_EQ(0, HsbImageClose(&img_));
  TestFaultStop();
  const std::string f3 = TestReadFile(Base() + ".ca3");
  EXPECT_EQ(0, std::memcmp(Marked(300).data(), f3.data() + 99 * kSegSize, kSegSize));
  EXPECT_EQ(0, std::memcmp(Marked(201).data(), f3.data(), kSegSize));

  // A header write that comes back short.
  ASSERT_EQ(0, HsbImageOpenEntry(&img_, entry_, kHsbImageWrite, nullptr));
  plan = TestFaultPlan();
  plan.action = TestFaultAction::kShort;
  plan.counts = TestFaultCount::kWrites;
  plan.n = 1;
  plan.keepBytes = 100;
  plan.dir = dir_.path();
  TestFaultStart(plan);
  EXPECT_EQ(-kHsbErrWrite, HsbImageWriteHeader(&img_, nullptr));
  TestFaultStop();
}

// The master's image over its open area: refused while the area's files
// are open for writing, read once a backup window made them read-only.
TEST_F(HsbImageTest, OpenAreaInABackupWindow) {
  TestArea t;
  t.Build();
  ASSERT_EQ(kAreaOpenOk, t.Open());
  EXPECT_EQ(-kSysErrSharing, HsbImageOpenArea(&img_, t.a, kHsbImageAll | kHsbImageWorker));
  ASSERT_EQ(0, AreaOpenFiles(t.a, 1, AreaAccessReadOnly()));
  ASSERT_EQ(0, HsbImageOpenArea(&img_, t.a, kHsbImageAll | kHsbImageWorker));
  EXPECT_EQ(t.eng()->hdr.size, img_.header.size);
  const uint8_t* p = HsbImageGetSegment(&img_, 2);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(kSegTypeRootLeaf, SegHeaderGet(p).type);   // the directory root
  EXPECT_EQ(0, HsbImageClose(&img_));
  ASSERT_EQ(0, AreaOpenFiles(t.a, 1, AreaAccessNormal()));
}

// Closing in the middle of a copy writes every queued segment whole; a
// batch that failed is reported by the next call and by the close, and
// nothing is written after it.
TEST_F(HsbImageTest, WorkerStoppedMidCopyLeavesNothingHalfDone) {
  SetEntry(&entry_, Base());
  const SrvAreaHeader h = Header(400);
  ASSERT_EQ(0, HsbImageOpenEntry(&img_, entry_, kHsbImageAll | kHsbImageWrite | kHsbImageWorker,
                                 &h));
  ASSERT_EQ(0, HsbImageFixSizes(&img_));
  for (uint32_t seg = 2; seg <= 101; ++seg) ASSERT_EQ(0, HsbImagePutSegment(&img_, seg, Marked(seg).data()));
  ASSERT_EQ(0, HsbImageClose(&img_));
  std::string file = TestReadFile(File1());
  ASSERT_EQ(400u * kSegSize, file.size());
  for (uint32_t seg = 2; seg <= 101; ++seg)
    ASSERT_EQ(0, std::memcmp(Marked(seg).data(), file.data() + (seg - 1) * kSegSize, kSegSize));
  EXPECT_EQ(std::string(kSegSize, '\0'), file.substr(101 * kSegSize, kSegSize));

  // The second batch fails on a full disk.
  ASSERT_EQ(0, HsbImageOpenEntry(&img_, entry_, kHsbImageAll | kHsbImageWrite | kHsbImageWorker,
                                 nullptr));
  TestFaultPlan plan;
  plan.action = TestFaultAction::kFail;
  plan.counts = TestFaultCount::kWrites;
  plan.n = 2;
  plan.dir = dir_.path();
  plan.tracePath = dir_.File("trace");
  TestFaultStart(plan);
  int rc = 0;
  uint32_t seg = 2;
  for (; seg <= 399 && rc == 0; ++seg) rc = HsbImagePutSegment(&img_, seg, Marked(1000 + seg).data());
  EXPECT_EQ(SysFileErrCode(-112), rc);
  EXPECT_EQ(2u + 3 * 64 + 1, seg);   // seen when the third batch was to be handed over
  EXPECT_EQ(rc, HsbImagePutSegment(&img_, seg, Marked(seg).data()));
  EXPECT_EQ(rc, HsbImageWriteHeader(&img_, nullptr));   // no header over a broken copy
  EXPECT_EQ(rc, HsbImageClose(&img_));
  TestFaultStop();
  const auto trace = TestFaultReadTrace(plan.tracePath);
  ASSERT_EQ(2u, trace.size());   // the first batch and the failed one, nothing after
  EXPECT_EQ(64u * kSegSize, trace[0].n);

  // A read-ahead still running when the set closes.
  ASSERT_EQ(0, HsbImageOpenEntry(&img_, entry_, kHsbImageAll | kHsbImageWorker, nullptr));
  ASSERT_NE(nullptr, HsbImageGetSegment(&img_, 2));
  EXPECT_EQ(0, HsbImageClose(&img_));
}

// Many standby connections reading one closed copy's header at once all
// get it (read mode lets others read); while a copy is being written
// (exclusively) each gets 5 and nothing waits.
TEST_F(HsbImageTest, ConcurrentHeaderReads) {
  SetEntry(&entry_, Base());
  std::string err;
  AreaBuildSpec spec;
  ASSERT_EQ(0, AreaBuildFile(Base().c_str(), spec, &err)) << err;
  for (uint32_t want : {kHsbLoginOk, kHsbLoginBadHeader}) {
    SCOPED_TRACE(want);
    if (want == kHsbLoginBadHeader) {
      ASSERT_EQ(0, HsbImageOpenEntry(&img_, entry_, kHsbImageAll | kHsbImageWrite, nullptr));
    }
    std::atomic<int> right{0};
    std::vector<std::thread> readers;
    for (int k = 0; k < 16; ++k)
      readers.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          SrvAreaHeader h;
          if (HsbReadHeader(entry_, &h) == want && (want != kHsbLoginOk || h.size == spec.segments))
            ++right;
        }
      });
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(16 * 20, right.load());
    HsbImageClose(&img_);
  }
}
