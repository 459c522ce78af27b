// The tree commands as the dispatcher runs them and the in-process forms:
// aborting errors for damaged trees, bad roots and bad requests; what a
// client may name; record locks and file locks through their hooks; insert
// list, key position and the read by ratio.
#include "engine/btree.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <atomic>
#include <map>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "engine/tests/treecheck.h"
#include "engine/tests/treetest.h"

namespace {

using namespace treetest;

constexpr uint16_t kTemp = 65402;

// Files of the test: file number -> root segment, behind the file-table
// hook; a file in gLocked answers as locked by an older transaction.
std::map<uint16_t, uint32_t> gFiles;
std::set<uint16_t> gLocked;
std::atomic<int> gLockedFile{-1};   // one more, changed by another thread

uint32_t FileRoot(SrvSession*, uint16_t file, int testLock, int* locked) {
  *locked = testLock && (gLocked.count(file) || gLockedFile.load() == file) ? 1 : 0;
  if (file == 0) return 2;
  auto it = gFiles.find(file);
  return it == gFiles.end() ? 0 : it->second;
}

// Record-lock calls, and the answer the hook gives.
struct LockCall {
  uint16_t file;
  std::string key;
  int type;
};
std::vector<LockCall> gLockCalls;
uint16_t gLockAnswer = 0;

uint16_t RecLockHook(SrvSession*, uint16_t file, const uint8_t* key, uint32_t klen, int type,
                     uint16_t* holder) {
  gLockCalls.push_back({file, std::string(reinterpret_cast<const char*>(key), klen), type});
  if (gLockAnswer & kTreeRecLocked) *holder = 77;
  return gLockAnswer;
}

class TreeCmd : public ::testing::Test {
 public:
  void SetUp() override {
    gFiles.clear();
    gLocked.clear();
    gLockCalls.clear();
    gLockAnswer = 0;
    TreeSetFileRootHook(FileRoot);
    TreeSetRecLockHook(RecLockHook);
    s = area.s();
  }
  void TearDown() override {
    TreeSetFileRootHook(nullptr);
    TreeSetRecLockHook(nullptr);
  }

  // A new, committed empty root leaf of tree number tree.
  uint32_t NewRoot(uint16_t tree) {
    uint32_t seg = 0;
    EXPECT_EQ(0u, Request([&] { seg = treetest::CommitEmptyRoot(s, tree); }));
    return seg;
  }

  // Runs command cmd as the dispatcher would: the request frame, and the
  // restart after a write conflict. Returns the abort code (0: none).
  SrvErrCode Command(uint8_t cmd, uint16_t file, uint32_t root, uint16_t options = kTreeLockNone) {
    s->command = cmd;
    s->file = file;
    s->value2 = int32_t(root);
    s->status = 0;
    SrvErrCode code = Request([&] { TreeCommand(s, options); });
    SegUnLock(s, -1);
    return code;
  }

  // In-process store / find with the payload filled first.
  int Store(uint16_t tree, uint32_t root, const std::string& k, const std::string& d,
            int mode = kTreeModeInsert) {
    PutEntry(s, k, d);
    int st = -1;
    EXPECT_EQ(0u, Request([&] { st = TreeUpdateTx(s, tree, root, kTreeLockNone, mode); }));
    SegUnLock(s, -1);
    return st;
  }
  int Find(uint16_t tree, uint32_t root, const std::string& k, int lockType = kTreeLockNone) {
    PutKey(s, k);
    int st = -1;
    EXPECT_EQ(0u, Request([&] { st = TreeFind(s, tree, root, lockType); }));
    SegUnLock(s, -1);
    return st;
  }

  // Rolls back the levels an aborted request left open.
  void RollbackAll() {
    if (s->eng->level) {
      EXPECT_EQ(0u, Request([&] { SegRBT(s, 1, 0); }));
    }
  }

  // Overwrites segment seg with img in a committed level.
  void Poke(uint32_t seg, std::vector<uint8_t> img) {
    ASSERT_EQ(0u, Request([&] {
                SegBOT(s);
                SegWriteCache(s, SegReadCache(s, seg), img.data());
                SegEOT(s, 0);
              }));
  }

  Area area;
  SrvSession* s = nullptr;
};

std::string Key(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "%08d", i);
  return b;
}

TEST_F(TreeCmd, AbortsOnDamageBadRootsAndBadRequests) {
  const uint32_t root = NewRoot(kTemp);
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(kTreeOk, Store(kTemp, root, Key(i), std::string(200, 'd')));
  Image r = ReadSeg(s, root);
  ASSERT_EQ(kTreeTypeInnerRoot, TreeNodeType(r.data()));
  const uint32_t leaf = TreeNodeFirstChild(r.data());
  const uint32_t other = NewRoot(40);   // a root of another tree

  struct Case {
    const char* what;
    void (*spoil)(TreeCmd&, uint32_t root, uint32_t leaf, uint32_t other);
    SrvErrCode code;
  };
  const Case kCases[] = {
      {"leaf used length beyond its entries",
       [](TreeCmd& t, uint32_t, uint32_t leaf, uint32_t) {
         Image img = ReadSeg(t.s, leaf);
         TreePut16(img.data() + 16, uint16_t(TreeNodeUsed(img.data()) + 3));
         t.Poke(leaf, img);
       },
       kTreeErrDamaged},
      {"child of another tree",
       [](TreeCmd& t, uint32_t root, uint32_t, uint32_t other) {
         Image img = ReadSeg(t.s, other);
         TreeNodeSetType(img.data(), kTreeTypeLeaf);
         t.Poke(other, img);
         img = ReadSeg(t.s, root);
         TreeNodeSetFirstChild(img.data(), other);
         t.Poke(root, img);
       },
       kTreeErrForeign},
      {"child that is a root",
       [](TreeCmd& t, uint32_t root, uint32_t, uint32_t) {
         Image img = ReadSeg(t.s, root);
         uint32_t child = TreeNodeFirstChild(img.data());
         Image c = ReadSeg(t.s, child);
         TreeNodeSetType(c.data(), kTreeTypeRootLeaf);
         t.Poke(child, c);
       },
       kTreeErrDamaged},
  };
  const Image rootImg = ReadSeg(s, root), leafImg = ReadSeg(s, leaf), otherImg = ReadSeg(s, other);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    c.spoil(*this, root, leaf, other);
    PutKey(s, Key(0));
    EXPECT_EQ(c.code, Request([&] { TreeFind(s, kTemp, root, kTreeLockNone); }));
    SegUnLock(s, -1);
    // A change aborts before it writes anything.
    Image before = ReadSeg(s, root);
    PutEntry(s, Key(0) + "x", "new");
    EXPECT_EQ(c.code,
              Request([&] { TreeUpdateTx(s, kTemp, root, kTreeLockNone, kTreeModeInsert); }));
    SegUnLock(s, -1);
    RollbackAll();
    EXPECT_EQ(before, ReadSeg(s, root));
    Poke(root, rootImg);
    Poke(leaf, leafImg);
    Poke(other, otherImg);
  }
  ASSERT_TRUE(CheckTree(s, root, kTemp).ok);

  // Roots and requests.
  EXPECT_EQ(kTreeErrBadRoot, Request([&] { PutKey(s, "A"); TreeFind(s, kTemp, leaf, 4); }));
  EXPECT_EQ(kTreeErrBadRoot, Request([&] { PutKey(s, "A"); TreeFind(s, kTemp, 1, 4); }));
  EXPECT_EQ(kTreeErrBadRoot,
            Request([&] { PutKey(s, "A"); TreeFind(s, kTemp, area.Segments() + 1, 4); }));
  EXPECT_EQ(kTreeErrNoTree, Request([&] { PutKey(s, "A"); TreeFind(s, 7, 0, 4); }));
  EXPECT_EQ(kTreeErrKeyLen, Request([&] { PutKey(s, ""); TreeFind(s, kTemp, root, 4); }));
  std::vector<uint8_t> bad = Entry("ABC", "");
  TreePut16(bad.data() + 1, 2);   // body shorter than the key
  std::memcpy(Payload(s), bad.data(), bad.size());
  EXPECT_EQ(kTreeErrKeyLen, Request([&] { TreeStore(s, kTemp, root, kTreeModeInsert); }));
  SegUnLock(s, -1);
  // A body beyond the limit: a status in process, the request check's
  // abort from a client.
  PutEntry(s, "K", std::string(kTreeMaxBody, 'x'));
  EXPECT_EQ(kTreeTooLong, TreeStore(s, kTemp, root, kTreeModeInsert));
  PutEntry(s, "K", std::string(kTreeMaxBody, 'x'));
  EXPECT_EQ(kTreeErrDataLen, Command(0x8E, 0, root));
  PutEntry(s, std::string(251, 'k'), "x");
  EXPECT_EQ(0u, Command(0x8E, 0, root));
  EXPECT_EQ(kTreeTooLong, s->status);
  s->key = kTreeMaxUsed + 1;
  EXPECT_EQ(kTreeErrDataLen, Command(0x86, 0, root));
  EXPECT_EQ(0u, s->eng->fixedCount);
  RollbackAll();
}

TEST_F(TreeCmd, ClientsNameOnlyTemporaryTreesAndNeverChangeTheDirectory) {
  const uint32_t temp = NewRoot(kTemp);
  const uint32_t user = NewRoot(40);
  gFiles[40] = user;
  PutEntry(s, "A", "1");
  EXPECT_EQ(0u, Command(0x8E, 0, temp));
  EXPECT_EQ(kTreeOk, s->status);
  PutKey(s, "A");
  EXPECT_EQ(0u, Command(0x8C, 0, temp));
  EXPECT_EQ(kTreeOk, s->status);
  EXPECT_EQ("1", ReplyData(s));

  struct Case { uint8_t cmd; uint16_t file; uint32_t root; SrvErrCode code; };
  const Case kCases[] = {
      {0x8C, 0, 2, kTreeErrBadRoot},      {0x8E, 0, 2, kTreeErrBadRoot},
      {0x8F, 0, 2, kTreeErrBadRoot},      {0x8D, 0, 2, kTreeErrBadRoot},
      {0x8C, 0, user, kTreeErrBadRoot},   {0x8E, 0, user, kTreeErrBadRoot},
      {0x8F, 0, user, kTreeErrBadRoot},   {0x84, 40, user, kTreeErrBadRoot},
      {0x84, 0, 0, kTreeErrNoTree},       {0x85, 0, 0, kTreeErrNoTree},
      {0x86, 0, 0, kTreeErrNoTree},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.cmd) << " root " << c.root);
    PutEntry(s, "B", "2");
    s->key = 7;
    EXPECT_EQ(c.code, Command(c.cmd, c.file, c.root));
    RollbackAll();
  }
  // Nothing reached the directory or the user file.
  EXPECT_EQ(0u, TreeNodeUsed(ReadSeg(s, 2).data()));
  EXPECT_EQ(0u, TreeNodeUsed(ReadSeg(s, user).data()));
  // A client reads the directory and changes a file by its number; the
  // engine's own callers change the directory.
  PutKey(s, "B");
  EXPECT_EQ(0u, Command(0x82, 0, 0));
  EXPECT_EQ(kTreeEmpty, s->status);
  PutEntry(s, "B", "2");
  EXPECT_EQ(0u, Command(0x84, 40, 0));
  EXPECT_EQ(kTreeOk, s->status);
  EXPECT_EQ(kTreeOk, Store(0, 0, std::string("\x00\x28", 2), "dir entry"));
  EXPECT_EQ(kTreeOk, Find(0, 0, std::string("\x00\x28", 2)));
}

TEST_F(TreeCmd, ChangingCommandsRunInALevelOfTheirOwn) {
  const uint32_t temp = NewRoot(kTemp);
  SrvSession* other = area.Attach(1);
  area.test().Bind(s);
  // Inside a client transaction of two levels the command nests: its
  // change stays private until the client commits.
  ASSERT_EQ(0u, Request([&] {
              SegBOT(s);
              SegBOT(s);
            }));
  PutEntry(s, "A", "1");
  ASSERT_EQ(0u, Command(0x8E, 0, temp));
  EXPECT_EQ(2, s->eng->level);
  area.test().Bind(other);
  PutKey(other, "A");
  int st = -1;
  ASSERT_EQ(0u, Request([&] { st = TreeFind(other, kTemp, temp, kTreeLockNone); }));
  SegUnLock(other, -1);
  EXPECT_EQ(kTreeEmpty, st);
  area.test().Bind(s);
  ASSERT_EQ(0u, Request([&] {
              SegEOT(s, 0);
              SegEOT(s, 0);
            }));
  area.test().Bind(other);
  PutKey(other, "A");
  ASSERT_EQ(0u, Request([&] { st = TreeFind(other, kTemp, temp, kTreeLockNone); }));
  SegUnLock(other, -1);
  EXPECT_EQ(kTreeOk, st);
  area.test().Bind(s);
  // Without a client transaction the command commits by itself.
  PutEntry(s, "B", "2");
  ASSERT_EQ(0u, Command(0x8E, 0, temp));
  EXPECT_EQ(0, s->eng->level);
  EXPECT_EQ(0u, s->eng->privCount);
}

TEST_F(TreeCmd, RecordLocksAndFileLocks) {
  const uint32_t root = NewRoot(41);
  gFiles[41] = root;
  // Insert with a lock type: the lock first, then the insert.
  PutEntry(s, "K", "v");
  ASSERT_EQ(0u, Command(0x84, 41, 0, 1));
  EXPECT_EQ(kTreeOk, s->status);
  ASSERT_EQ(1u, gLockCalls.size());
  EXPECT_EQ(41, gLockCalls[0].file);
  EXPECT_EQ("K", gLockCalls[0].key);
  EXPECT_EQ(1, gLockCalls[0].type);
  // A failed insert gives the lock back.
  gLockCalls.clear();
  PutEntry(s, "K", "v");
  ASSERT_EQ(0u, Command(0x84, 41, 0, 1));
  EXPECT_EQ(kTreeExists, s->status);
  ASSERT_EQ(2u, gLockCalls.size());
  EXPECT_EQ(kTreeLockRelease, gLockCalls[1].type);
  // Replace without a lock type tests the session's own lock.
  gLockCalls.clear();
  PutEntry(s, "K", "w");
  s->paramA = kTreeModeReplace;
  ASSERT_EQ(0u, Command(0x84, 41, 0, kTreeLockRelease));
  ASSERT_GE(gLockCalls.size(), 1u);
  EXPECT_EQ(kTreeLockTest, gLockCalls[0].type);
  s->paramA = 0;
  // A conflict ends the command: nothing stored, the holder in the word.
  gLockAnswer = kTreeRecLocked;
  PutEntry(s, "L", "v");
  ASSERT_EQ(0u, Command(0x84, 41, 0, 1));
  EXPECT_EQ(kTreeRecLocked, s->status);
  EXPECT_EQ(77, s->word);
  gLockAnswer = 0;
  EXPECT_EQ(kTreeNoGreater, Find(41, 0, "L"));
  // A read that finds its entry locks it; a conflict leaves the entry in
  // the reply.
  gLockAnswer = kTreeRecLocked;
  PutKey(s, "K");
  ASSERT_EQ(0u, Command(0x82, 41, 0, 6));
  EXPECT_EQ(kTreeOk | kTreeRecLocked, s->status);
  EXPECT_EQ("w", ReplyData(s));
  gLockAnswer = 0;
  // Delete tests the own lock (type 3), then releases it.
  gLockCalls.clear();
  PutKey(s, "K");
  ASSERT_EQ(0u, Command(0x85, 41, 0));
  EXPECT_EQ(kTreeOk, s->status);
  ASSERT_EQ(2u, gLockCalls.size());
  EXPECT_EQ(kTreeLockTest, gLockCalls[0].type);
  EXPECT_EQ(kTreeLockRelease, gLockCalls[1].type);
  // Trees by explicit root never take record locks.
  gLockCalls.clear();
  EXPECT_EQ(kTreeOk, Store(41, root, "M", "m"));
  EXPECT_TRUE(gLockCalls.empty());
  // A file locked by an older transaction: status 251 for the command.
  gLocked.insert(41);
  PutEntry(s, "N", "n");
  ASSERT_EQ(0u, Command(0x84, 41, 0));
  EXPECT_EQ(kTreeFileLocked, s->status);
  gLocked.clear();
}

TEST_F(TreeCmd, InsertListKeyPositionAndReadByRatio) {
  const uint32_t root = NewRoot(kTemp);
  // A list: two new entries, a duplicate, one with a key too long.
  std::vector<uint8_t> list;
  for (auto e : {Entry("B", "b"), Entry("A", "a"), Entry("B", "x"),
                 Entry(std::string(251, 'z'), ""), Entry("C", "c")})
    list.insert(list.end(), e.begin(), e.end());
  std::memcpy(Payload(s), list.data(), list.size());
  s->key = uint16_t(list.size());
  ASSERT_EQ(0u, Command(0x86, 0, root));
  EXPECT_EQ(3, s->value);
  TreeShape sh = CheckTree(s, root, kTemp);
  ASSERT_TRUE(sh.ok);
  ASSERT_EQ(3u, sh.entries.size());
  EXPECT_EQ("b", sh.entries[1].second);
  // A list that ends inside an entry is malformed.
  std::memcpy(Payload(s), list.data(), list.size());
  s->key = 9;
  EXPECT_EQ(kTreeErrKeyLen, Command(0x86, 0, root));
  RollbackAll();

  const uint32_t big = NewRoot(kTemp);
  const int n = 3000;
  for (int i = 0; i < n; ++i) ASSERT_EQ(kTreeOk, Store(kTemp, big, Key(i), std::string(200, 'v')));
  ASSERT_GE(CheckTree(s, big, kTemp).height, 3);
  for (int i : {0, 1, 250, 1500, 2222, 2999}) {
    SCOPED_TRACE(i);
    PutKey(s, Key(i));
    s->value = n;
    ASSERT_EQ(0u, Command(0x87, 0, big));
    EXPECT_NEAR(i, s->value, n / 20);
    // The read by ratio lands near the same place.
    uint8_t* p = Payload(s);
    std::memset(p, 0, 16);
    p[0] = 8;
    TreePut16(p + 1, 8);
    const uint32_t be[2] = {__builtin_bswap32(uint32_t(i)), __builtin_bswap32(uint32_t(n))};
    std::memcpy(p + 5, be, 8);
    int st = -1;
    ASSERT_EQ(0u, Request([&] {
                s->file = kTemp;
                s->value2 = int32_t(big);
                TreeRead(s, kTreeLockNone, kTreeReadByRatio);
                st = s->status;
              }));
    SegUnLock(s, -1);
    EXPECT_EQ(kTreeOk, st);
    EXPECT_NEAR(i, std::stoi(ReplyKey(s)), n / 20);
  }
}

// The interim replies a waiting update sends.
std::vector<int> gReplies;
std::atomic<int> gWaiting{0};

TEST_F(TreeCmd, UpdateTxWaitsForALockedFile) {
  const uint32_t root = NewRoot(43);
  gFiles[43] = root;
  EngSessionHooks hooks{};
  hooks.waitReply = [](SrvSession*, int waiting) {
    gReplies.push_back(waiting);
    if (waiting) gWaiting = 1;
  };
  EngSetSessionHooks(&hooks);
  gReplies.clear();
  gWaiting = 0;
  gLockedFile = 43;
  // The lock goes once the update has told its client that it waits.
  std::thread unlock([] {
    for (int i = 0; i < 20000 && !gWaiting.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gLockedFile = -1;
  });
  PutEntry(s, "K", "v");
  int st = -1;
  SrvErrCode code = Request([&] { st = TreeUpdateTx(s, 43, 0, kTreeLockNone, kTreeModeInsert); });
  unlock.join();
  EngSetSessionHooks(nullptr);
  SegUnLock(s, -1);
  ASSERT_EQ(0u, code);
  EXPECT_EQ(kTreeOk, st);
  EXPECT_EQ((std::vector<int>{1, 0}), gReplies);
  EXPECT_EQ(0, s->eng->level);
  EXPECT_EQ(kTreeOk, Find(43, 0, "K"));
}

}  // namespace
