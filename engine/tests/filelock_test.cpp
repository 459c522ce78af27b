// File locks (0x81) on a real area: the trees a lock covers by the data
// structure, its results, what it does to younger transactions of other
// sessions, the wait for older ones, and its release.
#include "engine/filetab.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "engine/tests/filetest.h"
#include "engine/tests/treetest.h"
#include "engine/tests/txtest.h"

namespace {

using namespace filetest;

// The data structure of the test: file -> its data tree and key trees.
std::map<uint16_t, std::vector<uint16_t>> gStruct;

int DataStruct(SrvSession*, uint16_t file, uint16_t* trees, int cap) {
  auto it = gStruct.find(file);
  if (it == gStruct.end()) return 0;
  int n = 0;
  for (uint16_t t : it->second)
    if (n < cap) trees[n++] = t;
  return n;
}

// Interim replies per session slot: [slot][0] "waits", [slot][1] "ended".
std::atomic<int> gReplies[4][2];

void WaitReply(SrvSession* s, int waiting) { ++gReplies[s->slot][waiting ? 0 : 1]; }

class FileLock : public ::testing::Test {
 protected:
  void SetUp() override {
    gStruct = {{80, {80, 81, 82}}, {90, {90, 5000}}};
    for (auto& r : gReplies) r[0] = r[1] = 0;
    FileSetDataStructHook(DataStruct);
    EngSessionHooks h{};
    h.waitReply = WaitReply;
    EngSetSessionHooks(&h);
    AreaBuildSpec spec;
    spec.segments = 128;
    t.Build(spec);
    t.cfg.transactionLog = 0;
    ASSERT_EQ(kAreaOpenOk, t.Open());
    b = t.Session(1);
    a = t.Session(0);
    for (uint16_t f : {80, 81, 82, 90}) ASSERT_EQ(0u, Cmd(a, 0x78, File(f)).abort);
  }
  void TearDown() override {
    for (auto& x : t.sessions) {
      SegUnLock(x.get(), -1);
      if (x->eng->level) SegRBT(x.get(), 1, 0);
    }
    EngSetSessionHooks(nullptr);
  }
  uint8_t LockMode(uint16_t file) {
    FileTabEntry e;
    return FileEntry(a, file, &e) ? e.lockMode : 0xFF;
  }
  Res Lock(SrvSession* s, uint16_t file, uint8_t mode, uint16_t key = 0) {
    Args x = File(file, mode);
    x.key = key;
    return Cmd(s, 0x81, x);
  }
  // One insert of s into file in a level of its own: the status.
  int Insert(SrvSession* s, uint16_t file, const std::string& key) {
    SegBOT(s);
    treetest::PutEntry(s, key, "x");
    int st = -1;
    SrvErrCode abort = TestRequest([&] { st = TreeStore(s, file, 0, kTreeModeEither); });
    SegEOT(s, 0);
    SegUnLock(s, -1);
    return abort ? -int(abort) : st;
  }

  Parts parts;
  TestArea t;
  SrvSession* a = nullptr;
  SrvSession* b = nullptr;
};

TEST_F(FileLock, ResultsAndWhatALockKeepsOff) {
  struct Case {
    const char* what;
    int who;   // 0 = a, 1 = b
    uint16_t file;
    uint8_t mode;
    uint16_t key;
    uint16_t status;
    int32_t value;
  };
  const Case cases[] = {
      {"a locks 80 and its keys", 0, 80, 1, 0, 0, kFileLockDone},
      {"b: already locked", 1, 80, 1, 0, kFileLocked, kFileLockDone},
      {"b: one key of it, still locked", 1, 80, 2, 1, kFileLocked, kFileLockDone},
      {"b: a key that does not exist", 1, 80, 1, 3, 0, kFileNoKey},
      {"b: a file not described", 1, 91, 1, 0, 0, kFileNotDescribed},
      {"b: a tree beyond the table", 1, 90, 1, 0, 0, kFileBadTree},
      {"a: again, its own lock too", 0, 80, 1, 0, kFileLocked, kFileLockDone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Res r = Lock(c.who ? b : a, c.file, c.mode, c.key);
    EXPECT_EQ(0u, r.abort);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.value, r.value);
  }
  for (uint16_t f : {80, 81, 82}) EXPECT_EQ(1, LockMode(f)) << f;
  EXPECT_EQ(0, LockMode(90)) << "5104 leaves nothing locked";
  EXPECT_NE(std::string::npos,
            TestReadFile(t.Base() + ".err").find("Invalid tree number received (5000)"));
  // A younger transaction of another session is kept off every locked
  // tree; the holder is not, nor is a file outside the lock.
  EXPECT_EQ(kTreeFileLocked, Insert(b, 81, "k1"));
  EXPECT_EQ(kTreeFileLocked, Insert(b, 80, "k1"));
  EXPECT_EQ(0, Insert(b, 90, "k1"));
  EXPECT_EQ(0, Insert(a, 81, "k1"));
  // Reads are not kept off.
  treetest::PutKey(b, "k1");
  EXPECT_EQ(0, TreeFind(b, 81, 0, kTreeLockNone));
  SegUnLock(b, -1);
  // Unlock all (A = 0): b may lock and write now.
  EXPECT_EQ(kFileLockDone, Lock(a, 80, 0).value);
  for (uint16_t f : {80, 81, 82}) EXPECT_EQ(0, LockMode(f)) << f;
  EXPECT_EQ(0, Lock(b, 80, 2, 2).status);
  EXPECT_EQ(2, LockMode(80));
  EXPECT_EQ(0, LockMode(81));
  EXPECT_EQ(2, LockMode(82));
  EXPECT_EQ(kTreeFileLocked, Insert(a, 82, "k2"));
  // The detach gives b's locks up.
  FileSessionEnd(b);
  EXPECT_EQ(0, LockMode(80));
  EXPECT_EQ(0, Insert(a, 82, "k2"));
}

TEST_F(FileLock, WaitsForOlderTransactionsToEnd) {
  // b's transaction began before the lock: the lock waits for its end,
  // telling the client that it waits, and b may still write meanwhile.
  Cmd(b, 0x96);
  TxThread locker(t, a, [&] {
    Res r = Lock(a, 80, 1);
    if (r.status != 0 || r.value != 0) throw cSrvAbort{99, 0, 0};
  });
  t.Bind(b);
  ASSERT_TRUE(TxWaitFor(t.a, [&] { return gReplies[0][0].load() == 1; }));
  EXPECT_FALSE(locker.Done());
  EXPECT_EQ(1, LockMode(80)) << "locked, waiting for the older transaction";
  treetest::PutEntry(b, "old", "x");
  int st = -1;
  EXPECT_EQ(0u, TestRequest([&] { st = TreeStore(b, 81, 0, kTreeModeInsert); }));
  EXPECT_EQ(0, st) << "the older transaction is not kept off";
  Cmd(b, 0x97);
  EXPECT_EQ(0, locker.Wait());
  EXPECT_EQ(1, gReplies[0][1].load()) << "the end of the wait is told too";
  t.Bind(a);
  EXPECT_EQ(kTreeFileLocked, Insert(b, 81, "new")) << "b's next transaction is younger";
}

TEST_F(FileLock, AnOlderTransactionWaitingForTheLockerGivesTheLockUp) {
  // b (older) waits for a's transaction; a's lock would wait for b: it
  // is refused at once instead of both waiting for ever.
  Cmd(b, 0x96);
  Cmd(a, 0x96);
  TxWrite(a, 100, "mine");
  TxThread writer(t, b, [&] { TxWrite(b, 100, "them"); });
  t.Bind(a);
  ASSERT_TRUE(TxWaitFor(t.a, [&] { return b->eng->waitsFor == int16_t(a->slot); }));
  t.Bind(a);
  Res r = Lock(a, 80, 1);
  EXPECT_EQ(kFileLocked, r.status);
  EXPECT_EQ(0, LockMode(80));
  Cmd(a, 0x98, File(0, 1));
  EXPECT_EQ(kSrvUnwindRestart, writer.Wait()) << "b runs its request again";
}

TEST_F(FileLock, TwoLockersInOlderTransactionsDoNotWaitForEachOther) {
  // Each holds a transaction older than the other's lock: one lock is
  // refused with 251 instead of both waiting for ever, the other waits
  // for that transaction and is granted once it ends.
  gStruct[90] = {90};
  Cmd(a, 0x96);
  Cmd(b, 0x96);
  TxThread first(t, a, [&] {
    Res r = Lock(a, 80, 1);
    if (r.status != 0 || r.value != 0) throw cSrvAbort{99, 0, 0};
  });
  t.Bind(b);
  ASSERT_TRUE(TxWaitFor(t.a, [&] { return gReplies[0][0].load() == 1; })) << "a waits for b";
  Res r = Lock(b, 90, 1);
  EXPECT_EQ(kFileLocked, r.status) << "b's lock would close the circle";
  EXPECT_EQ(0, LockMode(90));
  EXPECT_FALSE(first.Done());
  Cmd(b, 0x97);
  EXPECT_EQ(0, first.Wait()) << "a's lock is granted once b's transaction ended";
  EXPECT_EQ(1, LockMode(80));
}

}  // namespace
