// The crash matrix: a workload of committed (and rolled-back) transactions
// with checkpoints runs in a child process under a fault plan that ends it
// at the 1st, 2nd, ... write or sync, until a run finishes; after each
// crash the area is opened again and must open, report its rollback in the
// ".rbl" with the expected lines, and hold exactly the state of the last
// complete checkpoint (a model computed by the test), never a mix.
// Plans: a process crash (what was written stays), a power loss (every
// change not synced is lost), a power loss that keeps a seeded subset of
// those changes (a disk that reorders), and a write torn in the middle.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/areafile.h"
#include "engine/seglock.h"
#include "engine/segtrans.h"
#include "engine/tests/engtest.h"
#include "engine/txlog.h"
#include "testing/child.h"
#include "testing/faultfile.h"
#include "testing/tempdir.h"

namespace {

using Image = std::vector<uint8_t>;

constexpr int kCheckpoints = 4;
constexpr uint32_t kBitmapSeg = 3;   // the free-number bitmap lies beyond its used length

// A leaf image of seg with used data bytes; its update counter is 0, so
// the cache stores it with 1.
Image Leaf(uint32_t seg, int k, int t, uint16_t used) {
  Image img(kSegSize, 0);
  SegHeader h{};
  h.type = kSegTypeLeaf;
  h.tree = 42;
  h.used = used;
  SegHeaderPut(img.data(), h);
  for (uint32_t i = 0; i < used; ++i) img[kSegHeaderSize + i] = uint8_t(seg * 7 + k * 13 + t * 29 + i) | 1;
  return img;
}

// What the workload does, played on the cache or on the model.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Begin() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
  virtual void Write(uint32_t seg, Image img) = 0;
  virtual void Free(uint32_t seg) = 0;
  virtual void FlipBitmap(uint32_t byte) = 0;   // a byte of segment 3's data part
  virtual void Checkpoint(int k) = 0;
};

void Workload(Sink& s) {
  for (int k = 1; k <= kCheckpoints; ++k) {
    s.Begin();
    s.Write(10 + k, Leaf(10 + k, k, 0, 100));
    s.Write(20 + k % 3, Leaf(20 + k % 3, k, 0, 300));
    s.Commit();
    s.Begin();
    s.Begin();
    s.Write(30 + 2 * k, Leaf(30 + 2 * k, k, 1, 2025));
    s.Commit();
    s.FlipBitmap(200 + 37 * k);
    s.Commit();
    s.Begin();
    s.Write(40 + k, Leaf(40 + k, k, 2, 50));   // rolled back: never seen
    s.Write(11, Leaf(11, k, 2, 60));
    s.Rollback();
    if (k >= 2) {
      s.Begin();
      s.Free(10 + k - 1);
      s.Commit();
    }
    if (k == 2) {   // a checkpoint whose log takes two blocks
      s.Begin();
      for (uint32_t i = 0; i < 40; ++i) s.Write(100 + i, Leaf(100 + i, k, 3, 2025));
      s.Commit();
    }
    s.Checkpoint(k);
  }
}

// The workload on the cache of an open area.
class CacheSink : public Sink {
 public:
  CacheSink(SrvInstance* a, SrvSession* s) : a_(a), s_(s) {}
  void Begin() override { SegBOT(s_); }
  void Commit() override { SegEOT(s_, 0); }
  void Rollback() override { SegRBT(s_, 0, 0); }
  void Write(uint32_t seg, Image img) override {
    SegWriteCache(s_, SegReadCache(s_, seg), img.data());
    SegUnLock(s_, -1);
  }
  void Free(uint32_t seg) override {
    SegWriteCache(s_, SegReadCache(s_, seg), nullptr);
    SegUnLock(s_, -1);
  }
  void FlipBitmap(uint32_t byte) override {
    int32_t f = SegReadCache(s_, kBitmapSeg);
    Image img(SegFrame(a_, f), SegFrame(a_, f) + kSegSize);
    img[kSegHeaderSize + byte] ^= 0xFF;
    SegWriteCache(s_, f, img.data());
    SegUnLock(s_, -1);
  }
  void Checkpoint(int) override { SegUpdate(a_, kSegFlushCheckpoint, 1); }

 private:
  SrvInstance* a_;
  SrvSession* s_;
};

// The same on a model: the committed state after each checkpoint.
class ModelSink : public Sink {
 public:
  explicit ModelSink(const std::string& file1) : initial_(file1) { states_.emplace_back(); }
  void Begin() override { levels_.emplace_back(); }
  void Commit() override {
    auto top = std::move(levels_.back());
    levels_.pop_back();
    auto& into = levels_.empty() ? current_ : levels_.back();
    for (auto& [seg, img] : top) into[seg] = img;
  }
  void Rollback() override { levels_.pop_back(); }
  void Write(uint32_t seg, Image img) override {
    SegHeader h = SegHeaderGet(img.data());
    ++h.updateCount;
    SegHeaderPut(img.data(), h);
    levels_.back()[seg] = img;
  }
  void Free(uint32_t seg) override {
    Image img(kSegSize, 0);
    SegMakeFree(img.data());
    levels_.back()[seg] = img;
  }
  void FlipBitmap(uint32_t byte) override {
    Image img = Visible(kBitmapSeg);
    img[kSegHeaderSize + byte] ^= 0xFF;
    Write(kBitmapSeg, img);
  }
  void Checkpoint(int) override { states_.push_back(current_); }

  // The area file as it must be after checkpoint k (0: as built).
  std::string AreaAfter(int k) const {
    std::string file = initial_;
    for (const auto& [seg, img] : states_[size_t(k)])
      file.replace(size_t(seg - 1) * kSegSize, kSegSize, reinterpret_cast<const char*>(img.data()), kSegSize);
    return file;
  }

 private:
  Image Visible(uint32_t seg) const {
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it)
      if (it->count(seg)) return it->at(seg);
    if (current_.count(seg)) return current_.at(seg);
    Image img(kSegSize, 0);
    std::memcpy(img.data(), initial_.data() + size_t(seg - 1) * kSegSize, kSegSize);
    return img;
  }

  std::string initial_;
  std::map<uint32_t, Image> current_;
  std::vector<std::map<uint32_t, Image>> levels_;
  std::vector<std::map<uint32_t, Image>> states_;
};

enum class Mode { kProcessCrash, kPowerLoss, kPowerLossSome, kTornWrite };

TestFaultPlan PlanFor(Mode m, int n, const std::string& dir, const std::string& trace, uint32_t seed) {
  TestFaultPlan p;
  p.n = n;
  p.dir = dir;
  p.tracePath = trace;
  p.action = m == Mode::kTornWrite ? TestFaultAction::kTear : TestFaultAction::kCrash;
  p.counts = m == Mode::kTornWrite ? TestFaultCount::kWrites : TestFaultCount::kAll;
  p.keepBytes = 1000;
  p.dropUnsynced = m == Mode::kPowerLoss || m == Mode::kPowerLossSome;
  p.keepSomeSeed = m == Mode::kPowerLossSome ? seed : 0;
  p.absorbSyncs = true;   // the plan decides what survives; the disk is spared
  return p;
}

bool IsLog(const std::string& name) {
  return std::regex_match(name, std::regex(R"(.*\.tl[123])"));
}

// Checkpoints whose log end reached the disk before call n: lossy says
// whether changes that were not synced may be lost. Without loss the
// "TERM" block's write decides (the kernel keeps it); with loss only the
// log's sync after it does.
int Completed(const std::vector<TestFaultTraceOp>& ops, int n, bool lossy) {
  int done = 0;
  for (const TestFaultTraceOp& op : ops) {
    if (op.seq >= n || !IsLog(op.name)) continue;
    if (lossy ? op.kind == 'S' : (op.kind == 'W' && op.head == "TERM")) ++done;
  }
  return std::min(done, kCheckpoints);
}

// The report of one rollback: its lines in the order the Part gives them.
void CheckReport(const std::vector<std::string>& lines) {
  static const std::regex kStart(R"(Transaction Rollback started: (Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9] [0-9]{4})");
  static const std::regex kFile(R"(.*/area\.tl[123])");
  static const std::regex kBlock(R"(  Block [0-9]{7} \([0-3][0-9]\.[01][0-9]\.[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-5][0-9]\): (OK|read error|CRC error|serial number error|block size error|ID error))");
  static const std::regex kDone(R"(  [0-9]+ BLOCKS RESTORED \((complete|maybe incomplete)\))");
  const std::string dashes(54, '-');
  ASSERT_GE(lines.size(), 5u);
  EXPECT_TRUE(std::regex_match(lines[0], kStart)) << lines[0];
  EXPECT_EQ(dashes, lines[1]);
  size_t i = 2;
  int files = 0;
  if (lines[i] == "NO VALID LOG FILES FOUND!") {
    ++i;
  } else {
    while (i < lines.size() && std::regex_match(lines[i], kFile)) {
      ++files;
      ++i;
      while (i < lines.size() && std::regex_match(lines[i], kBlock)) ++i;
      if (i < lines.size() && lines[i] == "  NO BLOCKS RESTORED!") ++i;
      ASSERT_LT(i, lines.size());
      EXPECT_TRUE(std::regex_match(lines[i], kDone)) << lines[i];
      ++i;
    }
    EXPECT_GE(files, 1);
    EXPECT_LE(files, 2);
  }
  ASSERT_EQ(i + 2, lines.size());
  EXPECT_EQ(dashes, lines[i]);
  EXPECT_EQ("", lines[i + 1]);
}

std::vector<std::string> ReportLines(const std::string& path) {
  std::string all = TestReadFile(path);
  std::vector<std::string> out;
  for (size_t pos = 0; pos < all.size();) {
    size_t end = all.find("\r\n", pos);
    if (end == std::string::npos) {
      out.push_back(all.substr(pos) + "<no CR LF>");
      break;
    }
    out.push_back(all.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

void Sweep(Mode mode, uint32_t seed = 0) {
  TxLogInstall();
  SegLockInstall();
  int crashes = 0, rollbacks = 0;
  for (int n = 1; n < 2000; ++n) {
    SCOPED_TRACE("crash at call " + std::to_string(n));
    TestArea t;
    t.Build();
    TestTempDir side;
    const std::string trace = side.File("trace");
    ModelSink model(TestReadFile(t.File1()));
    Workload(model);

    int rc = TestRunInChild([&] {
      if (t.Open() != kAreaOpenOk) return 10;
      SrvSession* s = t.Session(0);
      TestFaultStart(PlanFor(mode, n, t.dir.path(), trace, seed));
      CacheSink sink(t.a, s);
      if (TestRequest([&] { Workload(sink); }) != 0) return 11;
      t.Close();   // the final checkpoint
      return 0;
    });
    ASSERT_TRUE(rc == 0 || rc == kTestFaultCrashExit) << rc;
    // The checkpoints the area may show: after a crash that kept a random
    // part of what was not synced, the interrupted checkpoint's log may or
    // may not have survived whole; the area must then be one state or the
    // other, never a mix.
    int lo = kCheckpoints, hi = kCheckpoints;
    if (rc != 0) {
      const auto ops = TestFaultReadTrace(trace);
      const bool lossy = mode == Mode::kPowerLoss || mode == Mode::kPowerLossSome;
      lo = Completed(ops, n, lossy);
      hi = mode == Mode::kPowerLossSome ? Completed(ops, n, false) : lo;
    }

    ASSERT_EQ(kAreaOpenOk, t.Open());
    const bool recovered = t.eng()->crashRecovered;
    EXPECT_EQ(rc != 0 && recovered, t.eng()->rollbackDone);
    if (recovered) {
      ++rollbacks;
      CheckReport(ReportLines(t.Base() + ".rbl"));
    } else {
      EXPECT_FALSE(TestFileExists(t.Base() + ".rbl"));
    }
    for (const char* ext : {".tl1", ".tl2", ".tl3", ".tlx"})
      EXPECT_FALSE(TestFileExists(t.Base() + ext)) << ext;
    const std::string got = TestReadFile(t.File1());
    std::string mismatch;
    for (int expected = lo; expected <= hi; ++expected) {
      const std::string want = model.AreaAfter(expected);
      mismatch.clear();
      if (want.size() != got.size()) mismatch = "the area's size changed";
      for (uint32_t seg = 2; mismatch.empty() && seg <= want.size() / kSegSize; ++seg) {
        const std::string w = TestSegment(want, seg), g = TestSegment(got, seg);
        if (w == g) continue;
        size_t at = 0;
        while (w[at] == g[at]) ++at;
        mismatch = "segment " + std::to_string(seg) + " is not as after checkpoint " +
                   std::to_string(expected) + " (byte " + std::to_string(at) + ")";
      }
      if (mismatch.empty()) break;
    }
    ASSERT_EQ("", mismatch);
    if (rc == 0) break;   // every call of the workload has been a crash point
    ++crashes;
  }
  EXPECT_GT(crashes, 40);
  EXPECT_GT(rollbacks, 20);
}

TEST(CrashMatrix, ProcessCrashAtEveryCall) { Sweep(Mode::kProcessCrash); }
TEST(CrashMatrix, PowerLossAtEveryCall) { Sweep(Mode::kPowerLoss); }
TEST(CrashMatrix, PowerLossKeepingSomeUnsyncedWritesSeed7) { Sweep(Mode::kPowerLossSome, 7); }
TEST(CrashMatrix, PowerLossKeepingSomeUnsyncedWritesSeed1234) { Sweep(Mode::kPowerLossSome, 1234); }
TEST(CrashMatrix, TornWriteAtEveryWrite) { Sweep(Mode::kTornWrite); }

// A crash in the area writes of checkpoint 3 leaves an area that needs its
// rollback; that rollback is itself cut by a power loss at each of its
// calls in turn. Whatever it had written before, the next open still
// restores checkpoint 3: the logs go only after the restored segments are
// on disk.
TEST(CrashMatrix, PowerLossDuringTheRollback) {
  namespace fs = std::filesystem;
  TxLogInstall();
  SegLockInstall();
  TestArea t;
  t.Build();
  ModelSink model(TestReadFile(t.File1()));
  Workload(model);
  TestTempDir side;
  const std::string trace = side.File("trace");
  auto workload = [&](int n) {
    return TestRunInChild([&] {
      if (t.Open() != kAreaOpenOk) return 10;
      SrvSession* s = t.Session(0);
      TestFaultStart(PlanFor(Mode::kProcessCrash, n, t.dir.path(), trace, 0));
      CacheSink sink(t.a, s);
      return TestRequest([&] { Workload(sink); }) == 0 ? 0 : 11;
    });
  };
  // A dry run finds the call three area writes after the third log's sync.
  const std::string pristine = TestReadFile(t.File1());
  ASSERT_EQ(0, workload(0));
  int syncs = 0, crashAt = 0;
  for (const TestFaultTraceOp& op : TestFaultReadTrace(trace)) {
    if (IsLog(op.name) && op.kind == 'S') ++syncs;
    if (syncs == 3 && op.kind == 'W' && op.name == "area.ca1" && op.off > 2 * kSegSize) {
      crashAt = op.seq + 2;
      break;
    }
  }
  ASSERT_GT(crashAt, 0);
  for (const auto& e : fs::directory_iterator(t.dir.path())) fs::remove(e.path());
  std::ofstream(t.File1(), std::ios::binary) << pristine;
  fs::remove(trace);
  ASSERT_EQ(kTestFaultCrashExit, workload(crashAt));
  const std::string crashed = side.File("crashed");
  fs::create_directory(crashed);
  for (const auto& e : fs::directory_iterator(t.dir.path())) fs::copy(e.path(), crashed);

  const std::string want = model.AreaAfter(3);
  int points = 0;
  for (int m = 1; m < 500; ++m) {
    SCOPED_TRACE("rollback cut at call " + std::to_string(m));
    for (const auto& e : fs::directory_iterator(t.dir.path())) fs::remove(e.path());
    for (const auto& e : fs::directory_iterator(crashed)) fs::copy(e.path(), t.dir.path());
    int rc = TestRunInChild([&] {
      TestFaultStart(PlanFor(Mode::kPowerLoss, m, t.dir.path(), "", 0));
      return t.Open() == kAreaOpenOk ? 0 : 10;
    });
    ASSERT_TRUE(rc == 0 || rc == kTestFaultCrashExit) << rc;
    ASSERT_EQ(kAreaOpenOk, t.Open());
    const std::string got = TestReadFile(t.File1());
    for (uint32_t seg = 2; seg <= want.size() / kSegSize; ++seg)
      ASSERT_TRUE(TestSegment(want, seg) == TestSegment(got, seg)) << "segment " << seg;
    t.Destroy();
    if (rc == 0) break;
    ++points;
  }
  EXPECT_GT(points, 5);
}

}  // namespace
