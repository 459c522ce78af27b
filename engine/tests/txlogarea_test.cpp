// The transaction log as the area's log part: files through real
// checkpoints, the logs' removal at open whatever the TransactionLog
// setting, logs of an earlier open that reappear after a crash, and a crash
// inside a read-only window found by ".tlx" alone.
#include "engine/txlog.h"

#include <filesystem>
#include <gtest/gtest.h>

#include "engine/enghooks.h"
#include "engine/seglock.h"
#include "engine/segtrans.h"
#include "engine/tests/engtest.h"
#include "engine/tests/txtest.h"
#include "testing/child.h"

namespace {

namespace fs = std::filesystem;

// One committed transaction writing mark into seg.
void Commit(SrvSession* s, uint32_t seg, const std::string& mark) {
  SegBOT(s);
  TxWrite(s, seg, mark);
  SegEOT(s, 0);
}

// The data text of segment seg in the area file itself.
std::string OnDisk(const TestArea& t, uint32_t seg) {
  return TestSegment(TestReadFile(t.File1()), seg).substr(kSegHeaderSize, 4);
}

TEST(TxLogArea, CheckpointsRotateThroughTheThreeFiles) {
  TxLogInstall();
  TestArea t;
  t.Build();
  ASSERT_EQ(kAreaOpenOk, t.Open());
  SrvSession* s = t.Session(0);
  const std::vector<std::string> marks = {"one-", "two-", "thr-", "fou-"};
  for (size_t i = 0; i < marks.size(); ++i) {
    Commit(s, 20, marks[i]);
    ASSERT_EQ(0, SegUpdate(t.a, kSegFlushCheckpoint, 1));
  }
  // ".tl1" holds the fourth checkpoint now, ".tl2" and ".tl3" the second and third.
  auto image = [&](const char* ext) {
    std::string log = TestReadFile(t.Base() + ext);
    EXPECT_EQ(size_t(kTxLogBlockSize), log.size()) << ext;
    return log.substr(kTxLogBlockHeaderSize + kTxLogEntryHeaderSize + kSegHeaderSize, 4);
  };
  EXPECT_EQ("fou-", image(".tl1"));
  EXPECT_EQ("two-", image(".tl2"));
  EXPECT_EQ("thr-", image(".tl3"));
  EXPECT_EQ("fou-", OnDisk(t, 20));
  t.Close();
  EngSetTxLogHooks(nullptr);
}

TEST(TxLogArea, LogsGoAtOpenWhateverTheSetting) {
  TxLogInstall();
  for (bool crashed : {false, true}) {
    SCOPED_TRACE(crashed);
    TestArea t;
    t.Build();
    t.cfg.transactionLog = 0;
    for (const char* ext : {".tl1", ".tl2", ".tl3"}) std::ofstream(t.Base() + ext) << "left from before";
    if (crashed) {
      std::fstream f(t.File1(), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(14);
      f.put(char(kAreaBuildCharset + kAreaOpenOffset));   // left open
    }
    ASSERT_EQ(kAreaOpenOk, t.Open());
    EXPECT_EQ(crashed, bool(t.eng()->crashRecovered));
    EXPECT_FALSE(t.eng()->rollbackDone);   // the setting is off: no rollback
    EXPECT_FALSE(TestFileExists(t.Base() + ".rbl"));
    for (const char* ext : {".tl1", ".tl2", ".tl3"}) EXPECT_FALSE(TestFileExists(t.Base() + ext)) << ext;
  }
  EngSetTxLogHooks(nullptr);
}

// The logs of a clean close come back after the next open removed them (a
// lost removal); that open then crashes. Its rollback replays only its own
// log, never the older checkpoints.
TEST(TxLogArea, LogsOfAnEarlierOpenAreNotReplayed) {
  TxLogInstall();
  TestArea t;
  t.Build();
  TestTempDir aside;
  ASSERT_EQ(0, TestRunInChild([&] {
    if (t.Open() != kAreaOpenOk) return 1;
    SrvSession* s = t.Session(0);
    for (const char* mark : {"old1", "old2", "old3"}) {
      Commit(s, 20, mark);
      Commit(s, 21, mark);
      SegUpdate(t.a, kSegFlushCheckpoint, 1);
    }
    t.Close();
    return 0;
  }));
  for (const char* ext : {".tl1", ".tl2", ".tl3"}) fs::copy(t.Base() + ext, aside.File(ext));
  int rc = TestRunInChild([&] {
    if (t.Open() != kAreaOpenOk) return 1;
    SrvSession* s = t.Session(0);
    Commit(s, 20, "new-");
    SegUpdate(t.a, kSegFlushCheckpoint, 1);   // ".tl1" of this open
    ::_exit(77);                              // crash: the header says open
  });
  ASSERT_EQ(77, rc);
  // The earlier open's ".tl2" and ".tl3" reappear; ".tl1" is this open's.
  for (const char* ext : {".tl2", ".tl3"}) fs::copy(aside.File(ext), t.Base() + ext);
  ASSERT_EQ(kAreaOpenOk, t.Open());
  EXPECT_TRUE(t.eng()->rollbackDone);
  EXPECT_EQ("new-", OnDisk(t, 20));
  EXPECT_EQ("old3", OnDisk(t, 21));   // not the earlier open's older images
  const std::string report = TestReadFile(t.Base() + ".rbl");
  EXPECT_NE(std::string::npos, report.find("area.tl1\r\n"));
  EXPECT_EQ(std::string::npos, report.find("area.tl2")) << report;
  EXPECT_EQ(std::string::npos, report.find("area.tl3")) << report;
  EngSetTxLogHooks(nullptr);
}

// Inside a read-only window the header says closed and the files are read
// only; the window's changes are only in the log and ".tlx" says so.
TEST(TxLogArea, CrashInAReadOnlyWindowIsFoundByTheMarker) {
  TxLogInstall();
  TestArea t;
  t.Build();
  t.cfg.transactionLog = 3;   // log, also during read-only windows
  int rc = TestRunInChild([&] {
    if (t.Open() != kAreaOpenOk) return 1;
    SrvSession* s = t.Session(0);
    Commit(s, 20, "pre-");
    SegUpdate(t.a, kSegFlushReadOnly, 1);   // enters the window: all flushed, header closed
    if (AreaOpenFiles(t.a, 1, AreaAccessReadOnly()) != 0) return 2;
    Commit(s, 20, "win1");
    Commit(s, 21, "win2");
    SegUpdate(t.a, kSegFlushLogOnly, 1);    // "BEND", ".tlx"
    if (!TestFileExists(t.Base() + ".tlx")) return 3;
    ::_exit(77);
  });
  ASSERT_EQ(77, rc);
  EXPECT_EQ("pre-", OnDisk(t, 20));   // the area is as the window found it
  ASSERT_EQ(kAreaOpenOk, t.Open());
  EXPECT_EQ(0, t.eng()->leftOpen);
  EXPECT_EQ(1, t.eng()->markerFound);
  EXPECT_TRUE(t.eng()->rollbackDone);
  EXPECT_EQ("win1", OnDisk(t, 20));
  EXPECT_EQ("win2", OnDisk(t, 21));
  EXPECT_FALSE(TestFileExists(t.Base() + ".tlx"));
  EngSetTxLogHooks(nullptr);
}

}  // namespace
