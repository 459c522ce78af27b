// Record counters across a crash: an area left open by a killed process
// and opened again rolls back through its transaction log, and the counts
// it comes back with are those of the data it comes back with.
#include "engine/filetab.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "engine/tests/filetest.h"
#include "engine/tests/treetest.h"
#include "testing/child.h"

namespace {

using namespace filetest;

int32_t Count(SrvSession* s, uint16_t file) { return Cmd(s, 0x7E, File(file, 0)).value; }

// A file's count changed by n inside s's transaction level.
bool More(SrvSession* s, uint16_t file, int n) {
  for (int i = 0; i < n; ++i)
    if (Cmd(s, 0x7E, File(file, 1)).abort) return false;
  return true;
}

void Begin(SrvSession* s) { Cmd(s, 0x96); }
void Commit(SrvSession* s) { Cmd(s, 0x97); }
void Rollback(SrvSession* s) { Cmd(s, 0x98, File(0, 1)); }

// Puts the bytes of segment seg of image back into the area file.
void PutSegment(const std::string& path, uint32_t seg, const std::string& image) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(std::streamoff(seg - 1) * kSegSize);
  f.write(image.data(), std::streamsize(image.size()));
}

TEST(FileCrash, CountsComeBackWithTheirData) {
  Parts parts;
  TestArea t;
  AreaBuildSpec spec;
  spec.segments = 128;
  t.Build(spec);
  t.cfg.transactionLog = 1;

  // First run: counts through nested levels, one transaction rolled back,
  // a clean close.
  ASSERT_EQ(0, TestRunInChild([&] {
    if (t.Open() != kAreaOpenOk) return 1;
    SrvSession* s = t.Session(0);
    for (uint16_t f : {70, 71})
      if (Cmd(s, 0x78, File(f)).abort) return 2;
    Begin(s);
    if (!More(s, 70, 1)) return 3;
    Begin(s);
    if (!More(s, 70, 2)) return 3;
    Commit(s);
    Commit(s);
    Begin(s);
    if (!More(s, 70, 5)) return 4;
    Rollback(s);
    if (Count(s, 70) != 3) return 5;
    SegUnLock(s, -1);
    t.Close();
    return 0;
  }));
  const std::string closed = TestReadFile(t.File1());
  const auto dir = DiskDirectory(closed);
  ASSERT_TRUE(dir.count(70) && dir.count(71));
  const uint32_t root70 = dir.at(70).root, root71 = dir.at(71).root;
  EXPECT_EQ(-3, DiskNegCount(closed, root70));
  EXPECT_EQ(0, DiskNegCount(closed, root71));

  // Second run: committed counts and a record, a checkpoint, then more that
  // never reaches one, and a crash.
  ASSERT_EQ(77, TestRunInChild([&] {
    if (t.Open() != kAreaOpenOk) return 1;
    SrvSession* s = t.Session(0);
    Begin(s);
    More(s, 70, 1);
    Begin(s);
    More(s, 70, 1);
    Commit(s);
    Commit(s);
    Begin(s);   // 71: a record and its count; its root is in the checkpoint
    treetest::PutEntry(s, "rec1", "data");
    if (TreeStore(s, 71, 0, kTreeModeInsert) != 0) return 2;
    More(s, 71, 1);
    Commit(s);
    SegUnLock(s, -1);
    if (SegUpdate(t.a, kSegFlushCheckpoint, 1) != 0) return 3;
    Begin(s);
    More(s, 70, 10);
    Commit(s);   // committed, never checkpointed
    Begin(s);
    More(s, 70, 7);   // not even committed
    ::_exit(77);
  }));
  // As if the checkpoint's area writes had never reached the disk: the two
  // roots as the clean close left them. Only the log has the checkpoint.
  PutSegment(t.File1(), root70, TestSegment(closed, root70));
  PutSegment(t.File1(), root71, TestSegment(closed, root71));

  ASSERT_EQ(kAreaOpenOk, t.Open());
  EXPECT_TRUE(t.eng()->rollbackDone);
  SrvSession* s = t.Session(0);
  EXPECT_EQ(5, Count(s, 70)) << "the checkpointed counts, not the lost ones";
  EXPECT_EQ(1, Count(s, 71));
  treetest::PutKey(s, "rec1");
  EXPECT_EQ(0, TreeFind(s, 71, 0, kTreeLockNone)) << "the record that count stands for";
  SegUnLock(s, -1);
  const std::string recovered = TestReadFile(t.File1());
  EXPECT_EQ(-5, DiskNegCount(recovered, root70));
  EXPECT_EQ(-1, DiskNegCount(recovered, root71));
  EXPECT_EQ(-10, DiskRunNo(recovered, root70));   // numbers taken are never given back
  t.Close();
}

}  // namespace

namespace {

// A root changed inside a read-only window stays dirty in memory, logged
// only by the window's log-only flush. The first full checkpoint after the
// window must not log that root again as the disk still holds it: a
// rollback would write the old image over the window's.
TEST(FileCrash, ARootLoggedInAWindowIsNotLoggedStaleAfterIt) {
  Parts parts;
  TestArea t;
  AreaBuildSpec spec;
  spec.segments = 128;
  t.Build(spec);
  t.cfg.transactionLog = 3;   // also during read-only windows
  ASSERT_EQ(0, TestRunInChild([&] {
    if (t.Open() != kAreaOpenOk) return 1;
    SrvSession* s = t.Session(0);
    if (Cmd(s, 0x78, File(70)).abort) return 2;
    t.Close();
    return 0;
  }));
  const std::string closed = TestReadFile(t.File1());
  ASSERT_TRUE(DiskDirectory(closed).count(70));
  const uint32_t root = DiskDirectory(closed).at(70).root;

  ASSERT_EQ(77, TestRunInChild([&] {
    if (t.Open() != kAreaOpenOk) return 1;
    SrvSession* s = t.Session(0);
    SegUpdate(t.a, kSegFlushReadOnly, 1);   // the window begins
    Begin(s);
    treetest::PutEntry(s, "rec1", "data");
    if (TreeStore(s, 70, 0, kTreeModeInsert) != 0) return 2;
    More(s, 70, 1);
    Commit(s);
    SegUnLock(s, -1);
    SegUpdate(t.a, kSegFlushCheckpoint, 1);   // in the window: log only
    {
      cEngCacheGuard g(t.eng());
      t.eng()->roNesting = 0;                 // the window ends
    }
    More(s, 70, 1);   // a count alone: the root's image does not change
    if (SegUpdate(t.a, kSegFlushCheckpoint, 1) != 0) return 3;
    ::_exit(77);
  }));
  // The last checkpoint's area writes lost: the root as the close left it.
  PutSegment(t.File1(), root, TestSegment(closed, root));
  ASSERT_EQ(kAreaOpenOk, t.Open());
  EXPECT_TRUE(t.eng()->rollbackDone);
  SrvSession* s = t.Session(0);
  treetest::PutKey(s, "rec1");
  EXPECT_EQ(0, TreeFind(s, 70, 0, kTreeLockNone)) << "the window's record is back";
  SegUnLock(s, -1);
  EXPECT_EQ(1, Count(s, 70)) << "with the count its image was logged with";
  t.Close();
}

}  // namespace
