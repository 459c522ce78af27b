// The file table on real areas: numbers, bitmap and directory kept in step,
// the result codes of the commands, the session's pending changes and the
// record counters through nested levels, file locks, the load at open.
#include "engine/filetab.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/tests/filetest.h"
#include "engine/tests/treetest.h"
#include "engine/tests/txtest.h"

namespace {

using namespace filetest;

class FileTab : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& x : t.sessions) SegUnLock(x.get(), -1);
  }

  void Open(uint32_t segments = 256) {
    AreaBuildSpec spec;
    spec.segments = segments;
    spec.stamp = 1;
    t.Build(spec);
    Reopen();
  }
  void Reopen() {
    ASSERT_EQ(kAreaOpenOk, t.Open());
    s = t.Session(0);
  }
  // Clean close (the final checkpoint), then the record goes.
  void CloseArea() {
    for (auto& x : t.sessions) SegUnLock(x.get(), -1);
    t.Close();
    t.Destroy();
  }
  // The area file after a checkpoint.
  std::string Disk() {
    EXPECT_EQ(0, SegUpdate(t.a, kSegFlushCheckpoint, 1));
    return TestReadFile(t.File1());
  }
  uint32_t RootOf(uint16_t file, SrvSession* who = nullptr) {
    FileTabEntry e;
    return FileEntry(who ? who : s, file, &e) ? e.root : 0;
  }
  bool SegIsFree(uint32_t seg) { return SegFreeMgrTest(t.eng()->freeMgr, seg, 0) == 1; }

  Parts parts;
  TestArea t;
  SrvSession* s = nullptr;
};

// Every number 8-16199: offered by the bitmap exactly when it has no
// directory entry and is neither reserved nor below 40; the table of s
// agrees with the directory.
void ExpectAgree(const std::string& disk, SrvSession* s, const std::set<uint16_t>& reserved) {
  const auto dir = DiskDirectory(disk);
  int wrong = 0;
  for (uint32_t n = 8; n < 8 * (kFileBitmapBytes + 1); ++n) {
    const bool free = DiskFree(disk, n);
    const bool want = !dir.count(uint16_t(n)) && !reserved.count(uint16_t(n)) &&
                      n >= kFileFirstReturned && n <= kFileLastReturned;
    if (free != want && ++wrong < 5) ADD_FAILURE() << "number " << n << " free " << free;
  }
  for (const auto& [file, e] : dir) {
    FileTabEntry te;
    ASSERT_TRUE(FileEntry(s, file, &te)) << file;
    EXPECT_EQ(e.root, te.root) << file;
    const std::string root = TestSegment(disk, e.root);
    EXPECT_EQ(kSegTypeRootLeaf, Get16(root, 18)) << file;
    EXPECT_EQ(file, Get16(root, 20)) << file;
  }
  for (uint32_t n = 1; n < 1000; ++n) {
    FileTabEntry te;
    if (FileEntry(s, uint16_t(n), &te) && te.root != 0) {
      EXPECT_TRUE(dir.count(uint16_t(n))) << n;
    }
  }
}

TEST_F(FileTab, NumbersBitmapAndDirectoryStayInStep) {
  Open();
  std::set<uint16_t> reserved;
  auto reserve = [&](int32_t want) {
    Res r = Cmd(s, 0x78, File(0, 1));
    EXPECT_EQ(0u, r.abort);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(want, r.value);
    reserved.insert(uint16_t(r.value));
  };
  auto create = [&](uint16_t f) {
    Res r = Cmd(s, 0x78, File(f));
    EXPECT_EQ(0u, r.abort);
    EXPECT_EQ(f, r.value);
    reserved.erase(f);
  };
  auto del = [&](uint16_t f) {
    const uint32_t root = RootOf(f);
    Res r = Cmd(s, 0x7A, File(f));
    EXPECT_EQ(0u, r.abort);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0u, RootOf(f));
    EXPECT_TRUE(SegIsFree(root)) << "the root goes back to free space";
  };
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  const Step steps[] = {
      {"reserve 40", [&] { reserve(40); }},
      {"reserve 41", [&] { reserve(41); }},
      {"create the reserved 40", [&] { create(40); }},
      {"create 100 unreserved", [&] { create(100); }},
      {"create 40 again", [&] {
         const uint32_t root = RootOf(40);
         create(40);
         EXPECT_EQ(root, RootOf(40));
       }},
      {"delete 40", [&] { del(40); }},
      {"the deleted 40 is handed out first", [&] { reserve(40); }},
      {"reserve 42", [&] { reserve(42); }},
      {"create 30 below the bitmap's range", [&] { create(30); }},
      {"delete 30: it never returns", [&] { del(30); }},
      {"delete 100", [&] { del(100); }},
      {"create 65001, a system file", [&] { create(65001); }},
      {"delete 65001", [&] { del(65001); }},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    st.run();
    ExpectAgree(Disk(), s, reserved);
  }
  // And after a close the directory loads back into the table.
  CloseArea();
  Reopen();
  ExpectAgree(TestReadFile(t.File1()), s, reserved);
}

TEST_F(FileTab, CommandResults) {
  Open();
  ASSERT_EQ(0u, Cmd(s, 0x78, File(50)).abort);
  const uint32_t root50 = RootOf(50);
  Args temp = File(65402);
  const Res nr = Cmd(s, 0x79, temp);
  ASSERT_EQ(0u, nr.abort);
  const uint32_t tempRoot = uint32_t(nr.value2);
  ASSERT_GE(tempRoot, 4u);
  auto by = [](uint16_t file, int32_t value2, uint8_t a = 0) {
    Args x;
    x.file = file;
    x.value2 = value2;
    x.a = a;
    return x;
  };
  struct Case {
    const char* what;
    uint8_t cmd;
    Args args;
    SrvErrCode abort;
    uint16_t status;
    int32_t value;
  };
  const Case cases[] = {
      {"exists", 0x76, File(50), 0, 0, 1},
      {"does not exist", 0x76, File(51), 0, 0, 0},
      {"beyond the table", 0x76, File(5000), 0, 0, 0},
      {"the directory exists", 0x76, File(0), 0, 0, 1},
      {"empty file", 0x80, File(50), 0, 0, 1},
      {"no tree is empty", 0x80, File(51), 0, 0, 1},
      {"root info of a file", 0x7F, File(50), 0, 0, 1},
      {"root info of a temporary root", 0x7F, by(0, int32_t(tempRoot)), 0, 0, 1},
      {"root info of no tree", 0x7F, File(51), 0, 0, 0},
      {"root info of the bitmap", 0x7F, by(0, 3), 0, 0, 1},
      {"create file 0", 0x78, File(0), kFileErrNoTree, 0, 0},
      {"create a temporary number", 0x78, File(65400), kFileErrNoTree, 0, 0},
      {"delete the directory", 0x7A, File(0), kFileErrNoTree, 0, 0},
      {"delete what does not exist", 0x7A, File(51), 0, 0, 0},
      {"clear the directory", 0x7C, File(0), kFileErrNoTree, 0, 0},
      {"clear segment 2 by root", 0x7D, by(0, 2), kFileErrBadRoot, 0, 0},
      {"clear no tree", 0x7C, File(51), kFileErrNoTree, 0, 51},
      {"clear a file's root by root", 0x7C, by(50, int32_t(root50)), kFileErrBadRoot, 0, 0},
      {"counter of a file without tree", 0x7E, File(51), kFileErrNoTree, 0, 51},
      {"counter beyond the table", 0x7E, File(5000), kFileErrNoTree, 0, 5000},
      {"free a file's tree by number", 0x7B, File(50), kFileErrBadRoot, 0, 50},
      {"free a file's root", 0x7B, by(50, int32_t(root50)), kFileErrBadRoot, 0, 0},
      {"free a file's root as any tree", 0x7B, by(0xFFFF, int32_t(root50)), kFileErrBadRoot, 0, 0},
      {"free the directory", 0x7B, by(0xFFFF, 2), kFileErrBadRoot, 0, 0},
      {"free a temporary root as another tree", 0x7B, by(65403, int32_t(tempRoot)), kFileErrBadRoot, 0, 0},
      {"free a temporary root", 0x7B, by(65402, int32_t(tempRoot)), 0, 0, 0},
      {"lock a file not described", 0x81, File(50, 1), 0, 0, kFileNotDescribed},
      {"unlock all", 0x81, File(50, 0), 0, 0, kFileLockDone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Res r = Cmd(s, c.cmd, c.args);
    EXPECT_EQ(c.abort, r.abort);
    if (c.abort == 0) {
      EXPECT_EQ(c.status, r.status);
      EXPECT_EQ(c.value, r.value);
    }
    SegUnLock(s, -1);
    // An abort leaves the command's own level to the request's end (the
    // connection closes, the detach rolls back): as that end does.
    if (c.abort == 0) {
      EXPECT_EQ(0, s->eng->level);
    }
    SegRBT(s, 1, 0);
  }
  // Freed once, the root is gone.
  EXPECT_TRUE(SegIsFree(tempRoot));
  EXPECT_EQ(kFileErrBadRoot, Cmd(s, 0x7B, by(65402, int32_t(tempRoot))).abort);
  EXPECT_EQ(root50, RootOf(50));
  EXPECT_FALSE(SegIsFree(root50));
}

TEST_F(FileTab, NoNumberLeftIs0x8000) {
  AreaBuildSpec spec;
  spec.segments = 64;
  t.Build(spec);
  {
    // An area whose bitmap offers only 16199, the last number it can hold.
    std::fstream f(t.File1(), std::ios::in | std::ios::out | std::ios::binary);
    std::vector<char> zeros(kSegSize - kSegHeaderSize, 0);
    f.seekp((kFileNumberBitmap - 1) * kSegSize + kSegHeaderSize);
    f.write(zeros.data(), std::streamsize(zeros.size()));
    f.seekp((kFileNumberBitmap - 1) * kSegSize + kSegHeaderSize + kFileBitmapBytes);
    f.put(char(0x80u >> 7));
  }
  Reopen();
  EXPECT_EQ(16199, Cmd(s, 0x78, File(0, 1)).value);
  Res r = Cmd(s, 0x78, File(0, 1));
  EXPECT_EQ(0u, r.abort);
  EXPECT_EQ(kFileNoNumber, r.status);
}

TEST_F(FileTab, CounterSubCodes) {
  Open();
  ASSERT_EQ(0u, Cmd(s, 0x78, File(60)).abort);
  const uint32_t root = RootOf(60);
  struct Step {
    uint8_t sub;
    int32_t in;
    bool check;
    int32_t out;
  };
  const Step steps[] = {
      {8, 0, true, -1},            // a new file's first running number
      {9, 0, true, 0x02000000},    // -2, negated and its bytes reversed
      {1, 0, true, -3},            // one record more, and a number
      {2, 0, true, 0x04000000},
      {0, 0, true, 2},
      {3, 0, false, 0},            // one record less
      {0, 0, true, 1},
      {6, 0, true, -4},
      {5, 7, false, 0},
      {6, 0, true, 7},
      {4, 10, false, 0},
      {0, 0, true, 10},
      {7, 0, true, int32_t(root)},
      {8, 0, true, 6},
      {5, 1, false, 0},
      {2, 0, true, 0},            // the new running number 0 has no reversed form
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(int(st.sub));
    Res r = Cmd(s, 0x7E, File(60, st.sub, st.in));
    ASSERT_EQ(0u, r.abort);
    if (st.check) {
      EXPECT_EQ(st.out, r.value);
    }
  }
  // Stored by the closing checkpoint: offset 4 the negated count, 8 the number.
  CloseArea();
  const std::string disk = TestReadFile(t.File1());
  EXPECT_EQ(-11, DiskNegCount(disk, root));
  EXPECT_EQ(0, DiskRunNo(disk, root));
  Reopen();
  EXPECT_EQ(11, Cmd(s, 0x7E, File(60, 0)).value);
  EXPECT_EQ(0, Cmd(s, 0x7E, File(60, 6)).value);
}

// The count as session x sees it.
int32_t Count(SrvSession* x, uint16_t file) { return Cmd(x, 0x7E, File(file, 0)).value; }

TEST_F(FileTab, RecordCountsFollowNestedLevels) {
  Open();
  SrvSession* other = t.Session(1);
  t.Bind(s);
  ASSERT_EQ(0u, Cmd(s, 0x78, File(70)).abort);
  auto more = [&] { ASSERT_EQ(0u, Cmd(s, 0x7E, File(70, 1)).abort); };
  auto less = [&] { ASSERT_EQ(0u, Cmd(s, 0x7E, File(70, 3)).abort); };
  auto begin = [&] { Cmd(s, 0x96); };
  auto commit = [&] { Cmd(s, 0x97); };
  auto rollback = [&](uint8_t all) { Cmd(s, 0x98, File(0, all)); };
  struct Case {
    const char* what;
    std::function<void()> run;
    int32_t mine, theirs;   // counts after it
  };
  const Case cases[] = {
      {"two at level 2 committed into level 1, which is rolled back", [&] {
         begin(); more(); begin(); more(); more(); commit();
         EXPECT_EQ(3, Count(s, 70));
         EXPECT_EQ(0, Count(other, 70));
         rollback(1);
       }, 0, 0},
      {"the inner level rolled back, the outer committed", [&] {
         begin(); more(); begin(); more(); more(); rollback(0);
         EXPECT_EQ(1, Count(s, 70));
         commit();
       }, 1, 1},
      {"outside a transaction: at once", [&] { more(); }, 2, 2},
      {"a clear, then one more, committed", [&] {
         begin();
         EXPECT_EQ(0u, Cmd(s, 0x7C, File(70)).abort);
         EXPECT_EQ(0, Count(s, 70));
         more();
         EXPECT_EQ(2, Count(other, 70));
         commit();
       }, 1, 1},
      {"a clear rolled back", [&] {
         begin(); more(); Cmd(s, 0x7C, File(70)); less(); rollback(1);
       }, 1, 1},
      {"three levels, each committed", [&] {
         begin(); more(); begin(); more(); begin(); less(); less(); less();
         EXPECT_EQ(0, Count(s, 70));
         commit(); commit();
         EXPECT_EQ(0, Count(s, 70));
         EXPECT_EQ(1, Count(other, 70));
         commit();
       }, 0, 0},
      {"a reset at level 2 over changes of level 1", [&] {
         begin(); more(); more(); begin(); Cmd(s, 0x7C, File(70)); more(); commit();
         EXPECT_EQ(1, Count(s, 70));
         commit();
       }, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.run();
    EXPECT_EQ(0, s->eng->level);
    EXPECT_EQ(c.mine, Count(s, 70));
    EXPECT_EQ(c.theirs, Count(other, 70));
    EXPECT_EQ(-1, s->eng->trcHead) << "no counter entry outlives its transaction";
  }
  const uint32_t root = RootOf(70);
  CloseArea();
  EXPECT_EQ(-1, DiskNegCount(TestReadFile(t.File1()), root));
}

// Levels that changed no record count and no file (a tree's inserts) end
// without the table: a commit, an inner commit, a direct one and a
// rollback all finish while another thread holds the table's mutex.
TEST_F(FileTab, LevelsWithoutCountersOrFileChangesEndWithoutTheTable) {
  Open();
  t.Bind(s);
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, done = false, timedOut = false;
  std::thread holder([&] {
    cSysMutexGuard g(t.eng()->muFileTable);
    std::unique_lock<std::mutex> l(mu);
    held = true;
    cv.notify_all();
    timedOut = !cv.wait_for(l, std::chrono::seconds(20), [&] { return done; });
  });
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return held; });
  }
  SegBOT(s);
  TxWrite(s, 150, "one-");
  SegEOT(s, 0);
  SegBOT(s);
  TxWrite(s, 151, "two-");
  SegBOT(s);
  TxWrite(s, 152, "thr-");
  SegEOT(s, 0);   // into level 1
  SegBOT(s);
  TxWrite(s, 153, "fou-");
  SegEOT(s, 1);   // published at once
  SegRBT(s, 0, 0);
  {
    std::lock_guard<std::mutex> l(mu);
    done = true;
  }
  cv.notify_all();
  holder.join();
  EXPECT_FALSE(timedOut) << "a level's end waited for the table";
  EXPECT_EQ(0, s->eng->level);
  EXPECT_EQ("one-", TxRead(s, 150));
  EXPECT_EQ("fou-", TxRead(s, 153));
  EXPECT_NE("two-", TxRead(s, 151));
  EXPECT_NE("thr-", TxRead(s, 152));
}

// The area file without the bytes the header's writes change anyway.
std::string AreaImage(const std::string& path) {
  std::string f = TestReadFile(path);
  for (size_t i = 16; i < 24; ++i) f[i] = 0;   // time stamp
  for (size_t i = 64; i < 68; ++i) f[i] = 0;   // CRC
  return f;
}

TEST_F(FileTab, RolledBackCreateAndDeleteLeaveTheAreaAsItWas) {
  Open(128);
  ASSERT_EQ(0u, Cmd(s, 0x78, File(45)).abort);   // a file to delete later
  CloseArea();
  Reopen();
  CloseArea();
  const std::string before = AreaImage(t.File1());

  Reopen();
  SrvSession* other = t.Session(1);
  t.Bind(s);
  Cmd(s, 0x96);
  const Res res = Cmd(s, 0x78, File(0, 1));
  EXPECT_EQ(40, res.value);
  EXPECT_EQ(0u, Cmd(s, 0x78, File(40)).abort);
  EXPECT_EQ(0u, Cmd(s, 0x78, File(41)).abort);
  EXPECT_EQ(0u, Cmd(s, 0x7E, File(40, 1)).abort);
  const uint32_t newRoot = RootOf(40);
  EXPECT_EQ(1, Cmd(s, 0x76, File(40)).value) << "the creator sees its file";
  EXPECT_EQ(0, Cmd(other, 0x76, File(40)).value) << "nobody else does yet";
  EXPECT_EQ(1, Count(s, 40));
  Cmd(s, 0x98, File(0, 1));
  EXPECT_EQ(0, Cmd(s, 0x76, File(40)).value);
  EXPECT_EQ(0, Cmd(s, 0x76, File(41)).value);
  EXPECT_EQ(0u, RootOf(40));
  EXPECT_TRUE(SegIsFree(newRoot)) << "the new root went back with the rollback";

  const uint32_t root45 = RootOf(45);
  Cmd(s, 0x96);
  EXPECT_EQ(0u, Cmd(s, 0x7A, File(45)).abort);
  EXPECT_EQ(0, Cmd(s, 0x76, File(45)).value);
  EXPECT_EQ(1, Cmd(other, 0x76, File(45)).value) << "the file is not hidden from others";
  EXPECT_EQ(root45, RootOf(45, other));
  Cmd(s, 0x98, File(0, 1));
  EXPECT_EQ(1, Cmd(s, 0x76, File(45)).value);
  EXPECT_EQ(root45, RootOf(45));
  EXPECT_FALSE(SegIsFree(root45)) << "a root is not handed back while its file exists";
  CloseArea();
  EXPECT_EQ(before, AreaImage(t.File1()));
  // Nothing of it was committed: the same number is handed out again.
  Reopen();
  EXPECT_EQ(40, Cmd(s, 0x78, File(0, 1)).value);
}

TEST_F(FileTab, CommittedChangesReachOthersAtTheOutermostCommit) {
  Open();
  SrvSession* other = t.Session(1);
  t.Bind(s);
  Cmd(s, 0x96);
  Cmd(s, 0x96);
  ASSERT_EQ(0u, Cmd(s, 0x78, File(55)).abort);
  Cmd(s, 0x97);
  EXPECT_EQ(0, Cmd(other, 0x76, File(55)).value) << "level 1 still open";
  ASSERT_EQ(0u, Cmd(s, 0x77, [] {
              Args x = File(55, 2);
              x.b = 1;
              return x;
            }()).abort);
  FileTabEntry e;
  ASSERT_TRUE(FileEntry(s, 55, &e));
  EXPECT_EQ(kFileModeFlag | kFileMode2, e.mode);
  ASSERT_TRUE(FileEntry(other, 55, &e));
  EXPECT_EQ(0u, e.root);
  Cmd(s, 0x97);
  EXPECT_EQ(1, Cmd(other, 0x76, File(55)).value);
  ASSERT_TRUE(FileEntry(other, 55, &e));
  EXPECT_EQ(kFileModeFlag | kFileMode2, e.mode);
  const auto dir = DiskDirectory(Disk());
  ASSERT_TRUE(dir.count(55));
  EXPECT_EQ(2, dir.at(55).mode);
  EXPECT_EQ(1, dir.at(55).flag);
  // A mode change rolled back leaves table and directory as they were.
  Cmd(s, 0x96);
  Cmd(s, 0x77, File(55, 1));
  ASSERT_TRUE(FileEntry(s, 55, &e));
  EXPECT_EQ(kFileMode1, e.mode);
  Cmd(s, 0x98, File(0, 1));
  ASSERT_TRUE(FileEntry(s, 55, &e));
  EXPECT_EQ(kFileModeFlag | kFileMode2, e.mode);
  EXPECT_EQ(2, DiskDirectory(Disk()).at(55).mode);
  // The modes survive a close.
  CloseArea();
  Reopen();
  ASSERT_TRUE(FileEntry(s, 55, &e));
  EXPECT_EQ(kFileModeFlag | kFileMode2, e.mode);
}

// Root lookups keep the last view a thread took while the table has not
// changed since; every change by another session on another thread, and
// the session's own pending ones, must reach the next lookup.
TEST_F(FileTab, RootLookupsFollowEveryChangeOfTheTable) {
  Open();
  SrvSession* other = t.Session(1);
  auto look = [&](SrvSession* who, uint16_t file) {
    who->file = file;
    who->value2 = 0;
    int32_t f = -1;
    EXPECT_EQ(0u, TestRequest([&] { f = TreeGetRoot(who, 0); }));
    const uint32_t root = f >= 0 ? t.eng()->cache.entries[f].seg : 0;
    SegUnLock(who, -1);
    return root;
  };
  // other's commands run on a thread of their own, so this thread's view
  // of s is the one kept.
  auto elsewhere = [&](std::vector<std::pair<uint8_t, Args>> cmds) {
    std::thread th([&] {
      for (const auto& [cmd, x] : cmds) EXPECT_EQ(0u, Cmd(other, cmd, x).abort);
    });
    th.join();
  };
  EXPECT_EQ(0u, look(s, 55));
  EXPECT_EQ(0u, look(s, 55));   // the kept view
  elsewhere({{0x96, Args()}, {0x78, File(55)}});
  EXPECT_EQ(0u, look(s, 55)) << "not committed yet";
  elsewhere({{0x97, Args()}});
  const uint32_t root = look(s, 55);
  EXPECT_NE(0u, root);
  EXPECT_EQ(RootOf(55), root);
  EXPECT_EQ(root, look(s, 55));
  // s's own pending delete, seen by s at once and rolled back.
  Cmd(s, 0x96);
  ASSERT_EQ(0u, Cmd(s, 0x7A, File(55)).abort);
  EXPECT_EQ(0u, look(s, 55));
  Cmd(s, 0x98, File(0, 1));
  EXPECT_EQ(root, look(s, 55));
  // A delete by other, committed.
  elsewhere({{0x7A, File(55)}});
  EXPECT_EQ(0u, look(s, 55));
  EXPECT_EQ(0u, look(other, 55));
}

TEST_F(FileTab, ClearAndFreeFreeEveryNodeOfTheTree) {
  Open(512);
  ASSERT_EQ(0u, Cmd(s, 0x78, File(90)).abort);
  const uint32_t root90 = RootOf(90);
  const Res nr = Cmd(s, 0x79, File(65410));
  const uint32_t temp = uint32_t(nr.value2);
  const uint32_t freeBefore = [&] {
    uint32_t a = 0, b = 0;
    SegFreeMgrGetCounts(t.eng()->freeMgr, &a, &b);
    return b;
  }();
  // Enough entries for three levels in both trees.
  const std::string data(180, 'd');
  for (int i = 0; i < 600; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%05d", i);
    for (auto [tree, root] : {std::pair<uint16_t, uint32_t>{90, 0}, {65410, temp}}) {
      SegBOT(s);
      treetest::PutEntry(s, key, data);
      ASSERT_EQ(0, TreeStore(s, tree, root, kTreeModeInsert));
      SegEOT(s, 0);
      SegUnLock(s, -1);
    }
    Cmd(s, 0x7E, File(90, 1));
  }
  EXPECT_EQ(600, Count(s, 90));
  const std::string disk = Disk();
  EXPECT_EQ(kSegTypeInnerRoot, Get16(TestSegment(disk, root90), 18));
  uint32_t segs = 0, freeFull = 0;
  SegFreeMgrGetCounts(t.eng()->freeMgr, &segs, &freeFull);
  ASSERT_LT(freeFull + 100, freeBefore + (segs - 512));

  EXPECT_EQ(0u, Cmd(s, 0x7C, File(90)).abort);
  Args x;
  x.file = 65410;
  x.value2 = int32_t(temp);
  EXPECT_EQ(0u, Cmd(s, 0x7B, x).abort);
  EXPECT_EQ(0, Count(s, 90));
  EXPECT_EQ(1, Cmd(s, 0x80, File(90)).value);
  EXPECT_TRUE(SegIsFree(temp));
  EXPECT_FALSE(SegIsFree(root90));
  uint32_t freeAfter = 0;
  SegFreeMgrGetCounts(t.eng()->freeMgr, &segs, &freeAfter);
  // Every node but the file's root is free again (the area may have grown).
  EXPECT_EQ(freeBefore + 1 + (segs - 512), freeAfter) << segs;
  const std::string after = Disk();
  EXPECT_EQ(kSegTypeRootLeaf, Get16(TestSegment(after, root90), 18));
  EXPECT_EQ(0, Get16(TestSegment(after, root90), 16));
}

}  // namespace
