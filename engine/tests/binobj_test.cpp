// Binary objects in process on a real area: what the block command does
// where a client cannot reach (free space exhausted, damaged blocks, a
// level ended by another command, the job's end at the detach), and the
// check of the chains a diagnosis finds against the directory, with its
// repair: results 50, 51 and 52, the highest winning, a damaged or cyclic
// directory that ends the check.
#include "engine/binobj.h"

#include <zlib.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engcodes.h"
#include "engine/tests/filetest.h"
#include "srvcore/reqheader.h"

namespace {

using namespace filetest;

struct BinRes {
  SrvErrCode abort = 0;
  int32_t result = -1, value2 = 0;
  std::string block;
};

std::string Record(uint32_t id, char fill) {
  std::string r(kBinObjBlockSize, fill);
  for (int i = 0; i < 4; ++i) r[size_t(4 + i)] = char(uint8_t(id >> (8 * i)));
  const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(r.data()) + 4, 2016));
  for (int i = 0; i < 4; ++i) r[size_t(i)] = char(uint8_t(crc >> (8 * i)));
  return r;
}

class BinObj : public ::testing::Test {
 protected:
  void SetUp() override {
    AreaBuildSpec spec;
    spec.segments = 1024;
    spec.stamp = 1;
    t.Build(spec);
    ASSERT_EQ(kAreaOpenOk, t.Open());
    s = NewSession(0);
    ASSERT_EQ(0, Cmd(s, 0x78, File(kBinObjDirFile)).abort);
  }
  void TearDown() override {
    for (auto& x : t.sessions) {
      SegUnLock(x.get(), -1);
      if (x->eng && x->eng->level > 0) SegRBT(x.get(), 1, 0);
      BinObjSessionRelease(x.get(), 1);
    }
  }
  SrvSession* NewSession(int slot) {
    SrvSession* x = t.Session(slot);
    x->con.area = t.a;
    EXPECT_EQ(0, BinObjSessionAttach(x));
    return x;
  }
  // One block command on x, as the dispatcher runs it.
  BinRes Bin(SrvSession* x, uint8_t sub, uint32_t id, uint32_t value = 0,
             const std::string& data = "") {
    t.Bind(x);
    x->command = 0xC8;
    x->paramA = sub;
    x->value2 = int32_t(id);
    x->value = int32_t(value);
    x->reqLen = uint32_t(kSrvHeaderSize + data.size());
    std::memcpy(x->con.buf + kSrvHeaderSize, data.data(), data.size());
    BinRes r;
    r.abort = TestRequest([&] { BinObjCommand(x); });
    r.result = x->value;
    r.value2 = x->value2;
    if (x->replyLen) r.block.assign(reinterpret_cast<char*>(x->con.buf) + kSrvHeaderSize, x->replyLen);
    return r;
  }
  // A committed object of n blocks: its id.
  uint32_t Make(SrvSession* x, uint32_t n, char fill = 'a') {
    BinRes c = Bin(x, kBinObjCreate, 0, n);
    EXPECT_EQ(kBinObjDone, c.result);
    const uint32_t id = uint32_t(c.value2);
    for (uint32_t i = 0; i < n; ++i)
      EXPECT_EQ(kBinObjDone, Bin(x, kBinObjWrite, id, i, Record(id, char(fill + i))).result);
    EXPECT_EQ(kBinObjDone, Bin(x, kBinObjCommit, 0).result);
    return id;
  }
  // The first segment and count of id as the directory lists it.
  bool Where(uint32_t id, uint32_t* first, uint32_t* count) {
    BinRes o = Bin(s, kBinObjOpen, id);
    if (o.result != kBinObjDone) return false;
    *first = s->binObj->first;
    *count = s->binObj->count;
    Bin(s, kBinObjCommit, 0);
    return true;
  }
  uint32_t FreeCount() {
    uint32_t segments = 0, free = 0;
    SegFreeMgrGetCounts(t.eng()->freeMgr, &segments, &free);
    return free;
  }
  uint32_t DirRoot() {
    FileTabEntry e;
    return FileEntry(s, kBinObjDirFile, &e) ? e.root : 0;
  }
  void Flush() { ASSERT_EQ(0, SegUpdate(t.a, kSegFlushCheckpoint, 1)); }
  // Overwrites bytes of segment seg in the area file (not the cache).
  void Patch(uint32_t seg, uint32_t off, const std::string& bytes) {
    std::fstream f(t.File1(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(seg - 1) * kSegSize + off);
    f.write(bytes.data(), std::streamsize(bytes.size()));
  }
  // Replaces segment seg by a free segment in a committed level of x.
  void Overwrite(SrvSession* x, uint32_t seg) {
    t.Bind(x);
    ASSERT_EQ(0u, TestRequest([&] {
      SegBOT(x);
      SegFreeByNumber(x, seg);
      SegUnLock(x, -1);
      SegEOT(x, 0);
    }));
  }

  Parts parts;
  TestArea t;
  SrvSession* s = nullptr;
};

TEST_F(BinObj, ObjectsOfAnotherSessionReadBack) {
  SrvSession* b = NewSession(1);
  const uint32_t id = Make(b, 3);
  ASSERT_EQ(kBinObjDone, Bin(s, kBinObjOpen, id).result);
  for (uint32_t i = 0; i < 3; ++i) {
    BinRes r = Bin(s, kBinObjRead, id, i);
    ASSERT_EQ(kBinObjDone, r.result);
    EXPECT_EQ(Record(id, char('a' + i)), r.block);
  }
  EXPECT_EQ(kBinObjDone, Bin(s, kBinObjCommit, 0).result);
}

TEST_F(BinObj, NoRunRaisesFreeSpaceExhausted) {
  cSrvSegFreeMgr* m = t.eng()->freeMgr;
  t.eng()->freeMgr = nullptr;   // nothing to allocate from
  BinRes r = Bin(s, kBinObjCreate, 0, 2);
  t.eng()->freeMgr = m;
  EXPECT_EQ(kEngMsgFreeSpaceExhausted, r.abort);
  SegRBT(s, 1, 0);   // the request's end rolls the level back
  EXPECT_EQ(kBinObjIdle, s->binObj->state);
  EXPECT_EQ(0u, s->binObj->runCount);
}

TEST_F(BinObj, ShortWriteBlockWritesNothing) {
  BinRes c = Bin(s, kBinObjCreate, 0, 1);
  ASSERT_EQ(kBinObjDone, c.result);
  const uint32_t id = uint32_t(c.value2);
  // Bytes of an earlier request still lie in the buffer behind the short one.
  std::memset(s->con.buf + kSrvHeaderSize, 'z', kBinObjBlockSize);
  EXPECT_EQ(kTreeErrDataLen, Bin(s, kBinObjWrite, id, 0, std::string(10, 'x')).abort);
  EXPECT_EQ(0u, s->binObj->next) << "nothing written";
  EXPECT_EQ(kBinObjDone, Bin(s, kBinObjWrite, id, 0, Record(id, 'q')).result);
  EXPECT_EQ(kBinObjDone, Bin(s, kBinObjCommit, 0).result);
}

TEST_F(BinObj, DamagedBlocksGive5507AndChangeNothing) {
  const uint32_t id = Make(s, 3);
  uint32_t first = 0, count = 0;
  ASSERT_TRUE(Where(id, &first, &count));
  Overwrite(s, first + 2);
  const uint32_t before = FreeCount();
  EXPECT_EQ(kBinObjBadSegment, Bin(s, kBinObjDelete, id).result);
  EXPECT_EQ(kBinObjBadSegment, Bin(s, kBinObjResize, id, 1).result);
  EXPECT_EQ(kBinObjBadSegment, Bin(s, kBinObjResize, id, 6).result);
  EXPECT_EQ(kBinObjBadSegment, Bin(s, kBinObjCopy, id, 0).result);
  EXPECT_EQ(0, s->eng->level) << "every refusal rolled its level back";
  EXPECT_EQ(before, FreeCount()) << "and gave its run back";
  ASSERT_EQ(kBinObjDone, Bin(s, kBinObjOpen, id).result);
  EXPECT_EQ(kBinObjDone, Bin(s, kBinObjRead, id, 0).result);
  EXPECT_EQ(kBinObjDone, Bin(s, kBinObjRead, id, 1).result);
  EXPECT_EQ(kBinObjBadSegment, Bin(s, kBinObjRead, id, 2).result);
  EXPECT_EQ(kBinObjIdle, s->binObj->state) << "a failed read ends the read";
  ASSERT_TRUE(Where(id, &first, &count));
  EXPECT_EQ(3u, count) << "still listed";
}

// A level the job holds may be ended by another command of the session.
TEST_F(BinObj, ALevelEndedElsewhereIsNoticed) {
  const uint32_t before = FreeCount();
  BinRes c = Bin(s, kBinObjCreate, 0, 4);
  ASSERT_EQ(kBinObjDone, c.result);
  ASSERT_EQ(0, Cmd(s, 0x98, File(0, 1)).abort);   // the client rolls every level back
  EXPECT_EQ(kBinObjBadState, Bin(s, kBinObjCommit, 0).result);
  EXPECT_EQ(before, FreeCount()) << "the rolled-back run went back";

  c = Bin(s, kBinObjCreate, 0, 2);
  ASSERT_EQ(kBinObjDone, c.result);
  const uint32_t id = uint32_t(c.value2);
  ASSERT_EQ(kBinObjDone, Bin(s, kBinObjWrite, id, 0, Record(id, 'k')).result);
  ASSERT_EQ(0, Cmd(s, 0x97).abort);   // the client commits the job's level
  EXPECT_EQ(kBinObjBadState, Bin(s, kBinObjWrite, id, 1, Record(id, 'k')).result);
  uint32_t first = 0, count = 0;
  ASSERT_TRUE(Where(id, &first, &count)) << "committed, so kept";
  EXPECT_EQ(2u, count);
  EXPECT_EQ(before - 2, FreeCount());
}

// The detach rolls back, then the job goes: an open create's run returns.
TEST_F(BinObj, DestroyAfterTheDetachRollbackGivesTheRunBack) {
  const uint32_t before = FreeCount();
  SrvSession* b = NewSession(1);
  BinRes c = Bin(b, kBinObjCreate, 0, 3);
  ASSERT_EQ(kBinObjDone, c.result);
  ASSERT_EQ(kBinObjDone, Bin(b, kBinObjWrite, uint32_t(c.value2), 0, Record(c.value2, 'd')).result);
  SegUnLock(b, -1);
  SegRBT(b, 1, 0);
  BinObjSessionRelease(b, 1);
  EXPECT_EQ(nullptr, b->binObj);
  EXPECT_EQ(before, FreeCount());
  uint32_t first = 0, count = 0;
  EXPECT_FALSE(Where(uint32_t(c.value2), &first, &count));
}

// ---- the check against the directory ----

class BinCheck : public BinObj {
 protected:
  // n committed objects of 2 blocks, flushed: their ids, firsts in first_.
  std::vector<uint32_t> Objects(int n) {
    std::vector<uint32_t> ids;
    for (int i = 0; i < n; ++i) {
      ids.push_back(Make(s, 2, char('a' + i % 20)));
      uint32_t f = 0, c = 0;
      EXPECT_TRUE(Where(ids.back(), &f, &c));
      first_[ids.back()] = f;
    }
    Flush();
    return ids;
  }
  cSrvBinDiagTree* Tree(const std::vector<uint32_t>& ids, uint32_t brokenId = 0) {
    cSrvBinDiagTree* d = BinDiagTreeCreate(t.a, s);
    for (uint32_t id : ids) EXPECT_EQ(0, BinDiagTreeAdd(d, id, first_[id], 2, id == brokenId ? 7 : 0));
    return d;
  }
  int Check(cSrvBinDiagTree* d) {
    int rc = -1;
    t.Bind(s);
    EXPECT_EQ(0u, TestRequest([&] { rc = BinDiagTreeCheck(d, DirRoot()); }));
    return rc;
  }
  void Repair(cSrvBinDiagTree* d) {
    t.Bind(s);
    EXPECT_EQ(0u, TestRequest([&] { BinDiagTreeRepair(d); }));
    SegUnLock(s, -1);
  }
  std::map<uint32_t, uint32_t> first_;
};

TEST_F(BinCheck, ResultsAndRepairs) {
  const std::vector<uint32_t> ids = Objects(4);
  {
    cSrvBinDiagTree* d = Tree(ids);
    EXPECT_EQ(kBinDiagOk, Check(d)) << "every chain listed and whole";
    EXPECT_EQ(0, BinDiagTreeAdd(d, ids[0], first_[ids[0]], 2, 5));
    EXPECT_EQ(4u, d->Count()) << "a chain already present is ignored";
    BinDiagTreeFree(d);
  }
  EXPECT_EQ(kBinDiagOk, BinDiagTreeCheck(nullptr, DirRoot()));
  BinDiagTreeRepair(nullptr);
  {
    // With no directory every chain is one the directory does not list.
    cSrvBinDiagTree* d = Tree(ids);
    EXPECT_EQ(kBinDiagUnlisted, BinDiagTreeCheck(d, 0));
    BinDiagTreeFree(d);
  }

  // ids[0]: its blocks were overwritten (the scan found no chain): 51.
  // ids[1]: its entry was lost: 50. ids[2]: a broken chain: 52 wins.
  Overwrite(s, first_[ids[0]]);
  Overwrite(s, first_[ids[0]] + 1);
  t.Bind(s);
  ASSERT_EQ(0u, TestRequest([&] {
    SegBOT(s);
    uint8_t* p = s->con.buf + kSrvHeaderSize;
    p[0] = 4;
    p[1] = 4;
    p[2] = p[3] = p[4] = 0;
    std::memcpy(p + 5, &ids[1], 4);
    EXPECT_EQ(kTreeOk, TreeRemove(s, kBinObjDirFile, 0));
    SegUnLock(s, -1);
    SegEOT(s, 0);
  }));
  Flush();
  struct Case {
    const char* what;
    std::vector<uint32_t> scanned;
    uint32_t broken;
    int result;
  };
  const Case kCases[] = {
      {"an entry without object", {ids[1], ids[2], ids[3]}, 0, kBinDiagNoObject},
      {"only the lost entry", {ids[1]}, 0, kBinDiagNoObject},
      {"a broken listed chain wins", {ids[1], ids[2], ids[3]}, ids[2], kBinDiagBroken},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    cSrvBinDiagTree* d = Tree(k.scanned, k.broken);
    EXPECT_EQ(k.result, Check(d));
    BinDiagTreeFree(d);
  }

  cSrvBinDiagTree* d = Tree({ids[1], ids[2], ids[3]}, ids[2]);
  ASSERT_EQ(kBinDiagBroken, Check(d));
  const uint32_t before = FreeCount();
  Repair(d);
  BinDiagTreeFree(d);
  EXPECT_EQ(0, s->eng->level);
  uint32_t f = 0, c = 0;
  EXPECT_FALSE(Where(ids[0], &f, &c)) << "the entry without object is removed";
  EXPECT_FALSE(Where(ids[2], &f, &c)) << "the broken object is removed";
  EXPECT_EQ(before + 2, FreeCount()) << "and its chain freed";
  for (uint32_t id : {ids[1], ids[3]}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(Where(id, &f, &c)) << "listed (again)";
    EXPECT_EQ(first_[id], f);
    ASSERT_EQ(kBinObjDone, Bin(s, kBinObjOpen, id).result);
    for (uint32_t i = 0; i < 2; ++i) EXPECT_EQ(kBinObjDone, Bin(s, kBinObjRead, id, i).result);
    EXPECT_EQ(kBinObjDone, Bin(s, kBinObjCommit, 0).result);
  }
  Flush();
  d = Tree({ids[1], ids[3]});
  EXPECT_EQ(kBinDiagOk, Check(d)) << "repaired";
  BinDiagTreeFree(d);
}

// A directory of several leaves, then damaged on disk: the check ends.
TEST_F(BinCheck, DamagedDirectoryEndsTheCheck) {
  const std::vector<uint32_t> ids = Objects(200);   // > one leaf of 17-byte entries
  const uint32_t root = DirRoot();
  const std::string rootImg = TestSegment(TestReadFile(t.File1()), root);
  ASSERT_EQ(kSegTypeInnerRoot, Get16(rootImg, 18));
  const uint32_t leftmost = Get32(rootImg, 12);
  const std::string leaf = TestSegment(TestReadFile(t.File1()), leftmost);
  const uint32_t second = Get32(leaf, 8);
  ASSERT_NE(0u, second);
  std::string self(4, '\0'), beyond(4, '\0'), back(4, '\0');
  std::memcpy(self.data(), &second, 4);
  std::memcpy(back.data(), &leftmost, 4);
  const uint32_t far = 0x7FFFFFF0u;
  std::memcpy(beyond.data(), &far, 4);
  struct Case {
    const char* what;
    uint32_t seg, off;
    std::string bytes;
  };
  const Case kCases[] = {
      {"a leaf linked to itself", second, 8, self},
      {"two leaves linked to each other", second, 8, back},
      {"a right link beyond the area", leftmost, 8, beyond},
      {"a first child beyond the area", root, 12, beyond},
      {"a used length beyond a node", leftmost, 16, std::string("\xF0\x7F", 2)},
      {"a used length that cuts an entry", leftmost, 16, std::string("\x08\x00", 2)},
  };
  const std::string saved = TestReadFile(t.File1());
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    Patch(k.seg, k.off, k.bytes);
    cSrvBinDiagTree* d = Tree(ids);
    const int rc = Check(d);
    EXPECT_TRUE(rc == kBinDiagOk || rc == kBinDiagUnlisted) << rc;
    BinDiagTreeFree(d);
    std::ofstream(t.File1(), std::ios::binary | std::ios::in | std::ios::out) << saved;
  }
  cSrvBinDiagTree* d = Tree(ids);
  EXPECT_EQ(kBinDiagOk, Check(d)) << "the whole directory again";
  BinDiagTreeFree(d);
}

}  // namespace
