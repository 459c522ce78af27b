// The extended cleanup of a diagnosis run on a real area, in process: an
// unused user file deleted, an inactive key's tree emptied, a tree of
// half-full leaves rebuilt full, commits the last checkpoint did not write
// kept across its cache reset, and a power loss at every write of it.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/tests/diagtest.h"
#include "engine/tests/treecheck.h"
#include "engine/tests/filetest.h"
#include "engine/tests/structtest.h"

namespace {

using namespace filetest;
using namespace diagtest;

constexpr uint16_t kUsed = 60;       // a structure file's record tree
constexpr uint16_t kInactive = 62;   // the tree of its key without fields
constexpr uint16_t kUnused = 70;     // a user file no structure entry names
constexpr uint16_t kOwn = 20;        // one of the database's own files
constexpr int kStored = 900;    // keys stored in file 60 ...
constexpr int kEntries = 600;   // ... of which every third was deleted again
constexpr uint8_t kCleanup = kDgnOptimise | kDgnExtended | kDgnDeep;

StructBuildSpec Spec() {
  StructBuildSpec s;
  s.serial = 1700000009;
  StructBuildFile f;
  f.number = kUsed;
  f.recordTree = kUsed;
  f.name = "ITEMS";
  f.subrecs.push_back({"MAIN", {{"T", 1, 20}}});
  f.keys.push_back({"K_OFF", kInactive, 0, {}});
  s.files = {f};
  return s;
}

// The shape of file's tree, checked.
treetest::TreeShape Shape(SrvSession* s, uint16_t file) {
  FileTabEntry e;
  EXPECT_TRUE(FileEntry(s, file, &e));
  const treetest::TreeShape shape = treetest::CheckTree(s, e.root, file);
  SegUnLock(s, -1);
  EXPECT_TRUE(shape.ok) << file;
  return shape;
}

// The closed area's image: the structure, file 60 with its leaves two
// thirds full (stored in order, every third deleted), 20 entries in the
// inactive key's tree, 50 in the unused file, 10 in file 20.
std::string Area() {
  TestArea t;
  SrvSession* s = OpenNew(t, 512);
  structtest::Store(s, StructBuildEntries(Spec()));
  for (uint16_t f : {kUsed, kInactive, kUnused, kOwn}) EXPECT_EQ(0u, Cmd(s, 0x78, File(f)).abort);
  for (int i = 0; i < kStored; ++i) Put(s, kUsed, Key(i), Data(i));
  for (int i = 2; i < kStored; i += 3) {
    treetest::PutKey(s, Key(i));
    int st = -1;
    EXPECT_EQ(0u, TestRequest([&] { st = TreeDeleteTx(s, kUsed, 0, kTreeLockNone); }));
    EXPECT_EQ(kTreeOk, st);
    SegUnLock(s, -1);
  }
  for (int i = 0; i < 20; ++i) Put(s, kInactive, Key(i), "k");
  for (int i = 0; i < 50; ++i) Put(s, kUnused, Key(i), Data(i));
  for (int i = 0; i < 10; ++i) Put(s, kOwn, Key(i), "own");
  SegUnLock(s, -1);
  t.Close();
  t.Destroy();
  return TestReadFile(t.File1());
}

// A scan and the cleanup as one run with flags 0x0C does them: 0 when the
// cleanup ran through.
int ScanAndClean(TestArea& t, SrvSession* s) {
  DgnResult r;
  r.flags = kCleanup;
  int rc = -1;
  if (TestRequest([&] { rc = DgnScan(t.a, s, &r, 1, 1); }) != 0 || rc != 0) return -1;
  if (r.state & kDgnStStructural) rc = -2;
  else if (TestRequest([&] { rc = DgnCleanup(t.a, s, &r); }) != 0) rc = -3;
  DgnWorkFree(&r);
  SegUnLock(s, -1);
  return rc;
}

// What the open after a crash does: a recover run mends what is left (the
// free table a crash leaves stale), and a close stores it.
void RepairAfterCrash(TestArea& t) {
  SrvSession* s = t.Session(0);
  s->con.area = t.a;
  DgnResult r;
  r.flags = kDgnRecover;
  int rc = -1, rebuilt = 0;
  ASSERT_EQ(0u, TestRequest([&] { rc = DgnScan(t.a, s, &r, 1, 1); }));
  ASSERT_EQ(0, rc);
  if (r.state & kDgnStStructural) {
    ASSERT_EQ(0u, TestRequest([&] { rc = DgnRepair(t.a, s, &r, &rebuilt); }));
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0, rebuilt) << "no tree was damaged";
  }
  DgnWorkFree(&r);
  SegUnLock(s, -1);
  t.Close();
  t.Destroy();
  ASSERT_EQ(kAreaOpenOk, t.Open());
}

bool HasTree(SrvSession* s, uint16_t file) {
  FileTabEntry e;
  return FileEntry(s, file, &e) && e.root != 0;
}

// How many of the first n keys file holds with data.
int Present(SrvSession* s, uint16_t file, int n, const std::function<std::string(int)>& data) {
  int found = 0;
  for (int i = 0; i < n; ++i) found += Get(s, file, Key(i)) == data(i);
  return found;
}

// How many entries of file 60 are there as stored, and none deleted.
int Kept(SrvSession* s) {
  int found = 0;
  for (int i = 0; i < kStored; ++i) {
    const std::string got = Get(s, kUsed, Key(i));
    if (i % 3 != 2) found += got == Data(i);
    else if (got != "<missing>") return -1;
  }
  return found;
}

TEST(DiagCleanup, UnusedFilesGoTreesComeBackFullAndUnflushedCommitsStay) {
  Parts parts;
  const std::string image = Area();
  TestArea t;
  std::ofstream(t.File1(), std::ios::binary) << image;
  ASSERT_EQ(kAreaOpenOk, t.Open());
  SrvSession* s = t.Session(0);
  s->con.area = t.a;
  ASSERT_EQ(0, Cmd(s, 0x7E, File(kUsed, 5, -123)).status);
  ASSERT_EQ(0, Cmd(s, 0x7E, File(kOwn, 5, -7)).status);
  const treetest::TreeShape before = Shape(s, kUsed);
  DgnResult r;
  r.flags = kCleanup;
  int rc = -1;
  ASSERT_EQ(0u, TestRequest([&] { rc = DgnScan(t.a, s, &r, 1, 1); }));
  ASSERT_EQ(0, rc);
  ASSERT_EQ(0, r.state & kDgnStStructural);
  // Commits after the scan's window stay in the cache until the cleanup.
  for (int i = 10; i < 50; ++i) Put(s, kOwn, Key(i), "own");
  ASSERT_EQ(0u, TestRequest([&] { rc = DgnCleanup(t.a, s, &r); }));
  EXPECT_EQ(0, rc);
  DgnWorkFree(&r);
  EXPECT_FALSE(HasTree(s, kUnused));
  EXPECT_TRUE(HasTree(s, kInactive));
  EXPECT_EQ(0, Present(s, kInactive, 20, [](int) { return std::string("k"); }));
  EXPECT_EQ(kEntries, Kept(s));
  EXPECT_EQ(50, Present(s, kOwn, 50, [](int) { return std::string("own"); }));
  EXPECT_EQ(kEntries, Cmd(s, 0x7E, File(kUsed, 0)).value) << "the record count counted again";
  EXPECT_EQ(-123, Cmd(s, 0x7E, File(kUsed, 6)).value) << "no record ids to follow: kept";
  EXPECT_EQ(-7, Cmd(s, 0x7E, File(kOwn, 6)).value);
  const treetest::TreeShape after = Shape(s, kUsed);
  EXPECT_EQ(before.entries, after.entries);
  // Full leaves: fewer of them, each but the first and the last above 90%.
  EXPECT_LT(after.leaves * 10, before.leaves * 8) << before.leaves << " leaves before";
  EXPECT_GT(after.leafBytes, uint64_t(after.leaves - 2) * kTreeMaxUsed * 9 / 10);
  EXPECT_LE(after.height, before.height);
  SegUnLock(s, -1);
  ScanReopened(t, [](const DgnResult& again) {
    EXPECT_EQ(0, again.state & kDgnStStructural);
    EXPECT_EQ(uint32_t(kEntries), again.work->res[kUsed].records);
    EXPECT_EQ(50u, again.work->res[kOwn].records);
    EXPECT_EQ(-1, again.work->res[kUnused].result) << "no tree";
  }, kCleanup);
  const std::map<uint16_t, DirEntry> dir = DiskDirectory(TestReadFile(t.File1()));
  EXPECT_EQ(0u, dir.count(kUnused));
  EXPECT_EQ(1u, dir.count(kInactive));
  EXPECT_TRUE(DiskFree(TestReadFile(t.File1()), kUnused)) << "its number offered again";
}

// The cleanup cut by a power loss at every write: the next open rolls
// back to a state where each change is whole or absent, no entry of a
// kept file is lost, and a cleanup then finishes the work.
TEST(DiagCleanup, PowerLossAtEveryWriteOfTheCleanup) {
  Parts parts;
  const std::string image = Area();
  int crashes = 0;
  for (int n = 1; n < 3000; ++n) {
    SCOPED_TRACE("power loss at write " + std::to_string(n));
    TestArea t;
    std::ofstream(t.File1(), std::ios::binary) << image;
    const int rc = RunCutAtWrite(t, n, [&](SrvSession* s) { return ScanAndClean(t, s) != 0 ? 11 : 0; });
    ASSERT_TRUE(rc == 0 || rc == kTestFaultCrashExit) << rc;
    ASSERT_EQ(kAreaOpenOk, t.Open());
    SrvSession* s = t.Session(0);
    s->con.area = t.a;
    ASSERT_EQ(kEntries, Kept(s));
    ASSERT_EQ(10, Present(s, kOwn, 10, [](int) { return std::string("own"); }));
    const int keys = Present(s, kInactive, 20, [](int) { return std::string("k"); });
    EXPECT_TRUE(keys == 0 || keys == 20) << keys;
    if (HasTree(s, kUnused)) {
      EXPECT_EQ(50, Present(s, kUnused, 50, Data));
    }
    RepairAfterCrash(t);
    s = t.Session(0);
    s->con.area = t.a;
    ASSERT_EQ(0, ScanAndClean(t, s));
    EXPECT_FALSE(HasTree(s, kUnused));
    EXPECT_EQ(0, Present(s, kInactive, 20, [](int) { return std::string("k"); }));
    EXPECT_EQ(kEntries, Kept(s));
    SegUnLock(s, -1);
    ScanReopened(t, [](const DgnResult& again) {
      EXPECT_EQ(0, again.state & kDgnStStructural);
      EXPECT_EQ(uint32_t(kEntries), again.work->res[kUsed].records);
    }, kCleanup);
    if (rc == 0) break;
    ++crashes;
  }
  EXPECT_GT(crashes, 10);
}

}  // namespace
