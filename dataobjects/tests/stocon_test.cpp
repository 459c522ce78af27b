// The local read-only store on area files the real server made and
// closed: reads by key, next and previous agree with the server's answers
// for every key, missing keys and the ends; damaged nodes (a table) and
// random damage answer "no entry" without crash or hang; a live area is
// refused until its server stopped; an area of two files; the LRU of the
// 4096 frames; the manager's default store, its reopen, and named stores
// shared by every name of one file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dataobjects/reqnet.h"
#include "dataobjects/stocon.h"
#include "dataobjects/tests/reqtest.h"
#include "engine/treenode.h"
#include "foundation/file.h"

namespace {

using namespace reqtest;
using namespace testdb;
namespace fs = std::filesystem;

constexpr uint16_t kData = 50, kNone = 51;

// A request and the server's answer to it.
struct Query {
  std::string key;
  int32_t step;   // 0: read by key
  uint16_t status = 0;
  std::string payload;
};

std::string Key(int i) {
  char k[16];
  std::snprintf(k, sizeof k, "k%05d", i);
  return k;
}

// What the local store answers: status and delivered entry.
struct Answer {
  uint16_t status;
  std::string data;
};
Answer Ask(DbaReqBlock* b, uint16_t file, const std::string& key, int32_t step) {
  const std::string e = TestKey(key);
  std::memcpy(ReqNetData(b), e.data(), e.size());
  if (step == 0) ReqNetKeyRead(b, file, kLockNone);
  else ReqNetKeyReadNext(b, file, step, kLockNone);
  const uint32_t len = SrvBe32(ReqNetHdr(b)->length);
  Answer a{ReqNetStatus(b), ""};
  if (len > kSrvHeaderSize && len <= kSrvMsgBufSize)
    a.data.assign(reinterpret_cast<const char*>(ReqNetData(b)), len - kSrvHeaderSize);
  return a;
}

class StoLocal : public ReqServer {
 protected:
  std::string AreaPath() { return dir_.File("area") + ".ca1"; }

  // Fills kData with count keys (every second number, data of varied
  // length) and makes kNone empty; with bigData every entry fills a leaf.
  void Fill(TestDbClient& c, int count, bool bigData = false) {
    ASSERT_EQ(kOk, c.CreateFile(kData).status);
    ASSERT_EQ(kOk, c.CreateFile(kNone).status);
    for (int i = 0; i < count; ++i) {
      const std::string data =
          bigData ? std::string(1900, char('a' + i % 26)) : std::string(size_t(i * 37 % 300), char('0' + i % 10));
      ASSERT_EQ(kOk, c.Insert(kData, Key(2 * i + 1), data).status) << i;
    }
    keys_ = count;
  }
  // The server's answers: every key, the missing ones around them, the
  // ends; read, next and previous.
  void Collect(TestDbClient& c, bool all = true) {
    queries_.clear();
    std::vector<std::string> keys{"a", "zzz"};
    for (int i = 0; i <= 2 * keys_; ++i)
      if (all || i % 2 == 1) keys.push_back(Key(i));
    for (const std::string& k : keys)
      for (int32_t step : {0, 1, -1}) {
        if (!all && step != 0) continue;
        TestDbReply r = step == 0 ? c.Read(kData, k) : c.Step(kData, k, step);
        ASSERT_TRUE(r.ok());
        queries_.push_back({k, step, r.status, r.payload});
      }
    for (int32_t step : {0, 1, -1}) {
      TestDbReply r = step == 0 ? c.Read(kNone, "a") : c.Step(kNone, "a", step);
      empty_.push_back({"a", step, r.status, r.payload});
    }
  }
  // Stops the server: the area is closed, its files final.
  void Stop() {
    clients_.clear();
    if (started_) SrvStop();
    started_ = false;
  }
  void ExpectAgree(cDbaStoConBase* con) {
    DbaReqBlock b;
    ReqNetInit(&b, con);
    for (const Query& q : queries_) {
      SCOPED_TRACE(q.key + " step " + std::to_string(q.step));
      const Answer a = Ask(&b, kData, q.key, q.step);
      EXPECT_EQ(q.status, a.status);
      EXPECT_EQ(q.payload, a.data);
    }
    for (const Query& q : empty_) {
      const Answer a = Ask(&b, kNone, q.key, q.step);
      EXPECT_EQ(q.status, a.status) << "empty file, step " << q.step;
    }
  }

  int keys_ = 0;
  std::vector<Query> queries_, empty_;
};

TEST_F(StoLocal, ReadsAgreeWithTheServer) {
  TestDbClient& c = Client();
  Fill(c, 400);
  Collect(c);
  Stop();
  cDbaStoConLocal con(2, AreaPath().c_str());
  ASSERT_EQ(0, con.OpenResult());
  ExpectAgree(&con);

  DbaReqBlock b;
  ReqNetInit(&b, &con);
  EXPECT_EQ(1, b.userId);
  EXPECT_EQ(1, b.slot);
  EXPECT_EQ(1, ReqNetFileExists(&b, kData));
  EXPECT_EQ(1, ReqNetFileExists(&b, kNone));
  EXPECT_EQ(0, ReqNetFileExists(&b, 999));
  EXPECT_EQ(kStoStEmpty, Ask(&b, 999, "a", 0).status) << "no tree";
  // Walk the whole file from the first key with the kept position, and
  // back from the last.
  Answer a = Ask(&b, kData, "a", 0);
  ASSERT_EQ(kStoStNotFound, a.status);
  std::vector<std::string> walked;
  std::string key, data;
  for (int i = 0; i < 2 * keys_ && TestEntrySplit(a.data, &key, &data) && a.status != kStoStEnd; ++i) {
    walked.push_back(key);
    a = Ask(&b, kData, key, 1);
  }
  EXPECT_EQ(kStoStEnd, a.status);
  ASSERT_EQ(size_t(keys_), walked.size());
  for (int i = 0; i < keys_; ++i) ASSERT_EQ(Key(2 * i + 1), walked[i]);
  a = Ask(&b, kData, Key(2 * keys_ - 1), 0);
  for (int i = keys_ - 1; i >= 0; --i) {
    ASSERT_TRUE(TestEntrySplit(a.data, &key, &data));
    ASSERT_EQ(Key(2 * i + 1), key);
    a = Ask(&b, kData, key, -5);   // one step, whatever its size
  }
  EXPECT_EQ(kStoStEnd, a.status);
  // Any other command: status 11, a refusal.
  EXPECT_EQ(ReqNetErrorCode(kStoStBadCommand), ReqNetTransBegin(&b));
  EXPECT_EQ(kStoStBadCommand, ReqNetStatus(&b));
  // Mode 2: nothing to take.
  EXPECT_EQ(kStoConErrNoReply, ReqNetExecute(&b, 0x82, kReqLenKey, kReqNetNext, 0));
}

// ---- damage ----

// The raw file: segment images by number (file 1 only).
struct RawArea {
  explicit RawArea(std::string p) : path(std::move(p)) {}
  std::string path;
  std::vector<uint8_t> bytes;
  uint8_t* Seg(uint32_t n) { return bytes.data() + size_t(n - 1) * kSegSize; }
  void Load() {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  void Save(size_t cut = SIZE_MAX) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(std::min(cut, bytes.size())));
  }
  // The root of file from the directory (segment 2, a leaf here).
  uint32_t Root(uint16_t file) {
    cTreeNodeIndex ix;
    const uint8_t* n = Seg(2);
    if (TreeNodeWalk(n, kTreeMaxUsed, &ix) < 0) return 0;
    for (uint32_t i = 0; i < ix.count; ++i) {
      const uint8_t* e = TreeIndexEntry(n, ix, i);
      const uint8_t* k = TreeEntryKey(e);
      if (TreeEntryKeyLen(e) == 2 && (k[0] << 8 | k[1]) == file) return TreeGet32(k + 2);
    }
    return 0;
  }
  // The leftmost leaf under root.
  uint32_t FirstLeaf(uint32_t root) {
    uint32_t s = root;
    while (TreeTypeIsInner(TreeNodeType(Seg(s)))) s = TreeNodeFirstChild(Seg(s));
    return s;
  }
};

TEST_F(StoLocal, DamagedNodesAnswerNoEntry) {
  TestDbClient& c = Client();
  Fill(c, 400);
  Collect(c);
  Stop();
  RawArea good{AreaPath()};
  good.Load();
  const uint32_t root = good.Root(kData);
  ASSERT_GE(root, 4u);
  ASSERT_TRUE(TreeTypeIsInner(TreeNodeType(good.Seg(root)))) << "a tree of more than one level";
  const uint32_t first = good.FirstLeaf(root);
  const uint32_t second = TreeNodeRight(good.Seg(first));
  ASSERT_NE(0u, second);
  // The last key of the first leaf.
  cTreeNodeIndex ix;
  ASSERT_GT(TreeNodeWalk(good.Seg(first), kTreeMaxUsed, &ix), 0);
  const uint8_t* lastEntry = TreeIndexEntry(good.Seg(first), ix, ix.count - 1);
  const std::string firstLeafLast(reinterpret_cast<const char*>(TreeEntryKey(lastEntry)), TreeEntryKeyLen(lastEntry));
  cTreeNodeIndex ix2;
  ASSERT_GT(TreeNodeWalk(good.Seg(second), kTreeMaxUsed, &ix2), 0);
  const uint8_t* e2 = TreeIndexEntry(good.Seg(second), ix2, ix2.count - 1);
  const std::string secondLeafLast(reinterpret_cast<const char*>(TreeEntryKey(e2)), TreeEntryKeyLen(e2));

  struct Case {
    const char* what;
    std::function<size_t(RawArea&)> damage;   // the length to keep
    // key that must answer "no entry" (step 0 read, else the step).
    std::string key;
    int32_t step;
  };
  const std::vector<Case> cases = {
      {"truncated inside the tree's root",
       [&](RawArea&) { return size_t(root - 1) * kSegSize + 1000; }, Key(1), 0},
      {"used 2040",
       [&](RawArea& r) { TreeNodeSetUsed(r.Seg(first), 2040); return SIZE_MAX; }, Key(1), 0},
      {"an entry past the used bytes",
       [&](RawArea& r) {
         uint8_t* e = TreeNodeData(r.Seg(first)) + ix.off[ix.count - 1];
         TreePut16(e + 1, TreeLeafBody(e) + 40);
         return SIZE_MAX;
       }, Key(1), 0},
      {"key length 0",
       [&](RawArea& r) { TreeNodeData(r.Seg(first))[0] = 0; return SIZE_MAX; }, Key(1), 0},
      {"a leaf body shorter than its key",
       [&](RawArea& r) { TreePut16(TreeNodeData(r.Seg(first)) + 1, 1); return SIZE_MAX; }, Key(1), 0},
      {"cyclic sibling links",
       [&](RawArea& r) { TreeNodeSetRight(r.Seg(second), first); return SIZE_MAX; }, secondLeafLast, 1},
      {"a sibling that links elsewhere",
       [&](RawArea& r) { TreeNodeSetLeft(r.Seg(second), second); return SIZE_MAX; }, firstLeafLast, 1},
      {"a root pointing at itself",
       [&](RawArea& r) {
         uint8_t* n = r.Seg(root);
         TreeNodeSetFirstChild(n, root);
         cTreeNodeIndex rix;
         TreeNodeWalk(n, kTreeMaxUsed, &rix);
         for (uint32_t i = 0; i < rix.count; ++i) TreeInnerSetChild(TreeNodeData(n) + rix.off[i], root);
         return SIZE_MAX;
       }, Key(1), 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    RawArea bad = good;
    const size_t keep = k.damage(bad);
    bad.Save(keep);
    cDbaStoConLocal con(2, AreaPath().c_str());
    ASSERT_EQ(0, con.OpenResult());
    DbaReqBlock b;
    ReqNetInit(&b, &con);
    const auto t0 = std::chrono::steady_clock::now();
    const Answer hit = Ask(&b, kData, k.key, k.step);
    EXPECT_EQ(kStoStEmpty, hit.status);
    EXPECT_EQ("", hit.data);
    // Every other question ends too, with an answer of the store's.
    for (const Query& q : queries_) {
      const Answer a = Ask(&b, kData, q.key, q.step);
      EXPECT_TRUE(a.status == 0 || a.status == kStoStNotFound || a.status == kStoStEmpty ||
                  a.status == kStoStNoGreater || a.status == kStoStEnd)
          << a.status;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  }
  good.Save();
}

// Random damage to the tree segments: every answer is one of the store's
// statuses and every delivered entry is whole.
TEST_F(StoLocal, RandomDamageNeverReadsOutsideANode) {
  TestDbClient& c = Client();
  Fill(c, 300);
  Collect(c, false);
  Stop();
  RawArea good{AreaPath()};
  good.Load();
  const uint32_t segs = uint32_t(good.bytes.size() / kSegSize);
  std::mt19937 rng(31);
  for (int round = 0; round < 60; ++round) {
    RawArea bad = good;
    for (int n = 0; n < 40; ++n) {
      const uint32_t seg = 2 + rng() % (segs - 1);
      const uint32_t at = rng() % 64 < 8 ? rng() % kTreeHeaderSize : rng() % kSegSize;
      bad.Seg(seg)[at] = uint8_t(rng());
    }
    bad.Save();
    cDbaStoConLocal con(2, AreaPath().c_str());
    ASSERT_EQ(0, con.OpenResult());
    DbaReqBlock b;
    ReqNetInit(&b, &con);
    for (const Query& q : queries_)
      for (int32_t step : {0, 1, -1}) {
        const Answer a = Ask(&b, kData, q.key, step);
        ASSERT_TRUE(a.status == 0 || a.status == kStoStNotFound || a.status == kStoStEmpty ||
                    a.status == kStoStNoGreater || a.status == kStoStEnd)
            << a.status;
        if (!a.data.empty()) {
          const uint8_t* e = reinterpret_cast<const uint8_t*>(a.data.data());
          ASSERT_GE(e[0], 1) << "round " << round;
          ASSERT_GE(TreeLeafBody(e), e[0]);
          ASSERT_EQ(a.data.size(), TreeLeafSize(e));
          ASSERT_LE(a.data.size(), kTreeMaxUsed);
        }
      }
  }
}

// ---- opens ----

TEST_F(StoLocal, ALiveAreaIsRefusedUntilItsServerStopped) {
  TestDbClient& c = Client();
  Fill(c, 20);
  Collect(c);
  {
    cDbaStoConLocal live(2, AreaPath().c_str());
    EXPECT_EQ(-32, live.OpenResult()) << "the server has it open for writing";
    EXPECT_FALSE(live.IsOpen());
  }
  ASSERT_EQ(0, StoLocalMgrCreate(dir_.File("none").c_str()));
  EXPECT_EQ(nullptr, StoLocalMgrGetNamed(AreaPath().c_str()));
  EXPECT_EQ(nullptr, StoLocalMgrGetDefault()) << "no library file";
  Stop();
  cDbaStoConLocal* named = StoLocalMgrGetNamed(AreaPath().c_str());
  ASSERT_NE(nullptr, named);
  EXPECT_EQ(2, named->Number());
  ExpectAgree(named);
  StoLocalMgrRelease(named);
  StoLocalMgrDestroy();

  // Opens the store refuses.
  cDbaStoConLocal con(3);
  EXPECT_EQ(kStoConErrOpen, con.Open(nullptr));
  EXPECT_EQ(-2, con.Open(dir_.File("missing.ca1").c_str()));
  ASSERT_EQ(0, con.Open(AreaPath().c_str()));
  EXPECT_EQ(kStoConErrOpen, con.Open(AreaPath().c_str())) << "already open";
  con.Close();
  for (char format : {'D', 'F', 'X'}) {
    RawArea r{dir_.File("fmt.ca1")};
    RawArea area{AreaPath()};
    area.Load();
    r.bytes = area.bytes;
    r.bytes[13] = uint8_t(format);
    r.Save();
    EXPECT_EQ(kStoConErrFormat, con.Open(r.path.c_str())) << format;
  }
  RawArea shortFile{dir_.File("short.ca1")};
  shortFile.bytes.assign(100, '7');
  shortFile.Save();
  EXPECT_EQ(kStoConErrFormat, con.Open(shortFile.path.c_str()));
}

TEST_F(StoLocal, OneFileUnderTwoNamesSharesOneConnection) {
  TestDbClient& c = Client();
  Fill(c, 20);
  Collect(c);
  Stop();
  const std::string link = dir_.File("other name.ca1");
  fs::create_hard_link(AreaPath(), link);
  const std::string copy = dir_.File("copy.ca1");
  fs::copy_file(AreaPath(), copy);
  ASSERT_EQ(0, StoLocalMgrCreate(nullptr));
  EXPECT_EQ(-1, StoLocalMgrCreate(nullptr)) << "one manager";
  cDbaStoConLocal* a = StoLocalMgrGetNamed(AreaPath().c_str());
  cDbaStoConLocal* b = StoLocalMgrGetNamed(link.c_str());
  cDbaStoConLocal* other = StoLocalMgrGetNamed(copy.c_str());
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(a, b);
  EXPECT_EQ(2, a->Number());
  ASSERT_NE(nullptr, other);
  EXPECT_NE(a, other);
  EXPECT_EQ(3, other->Number());
  // Held: nobody may write the file.
  tSysHandle h = kSysNullHandle;
  EXPECT_EQ(-32, SysFileOpen(&h, link.c_str(), kSysFileRead | kSysFileWrite));
  StoLocalMgrRelease(a);
  ExpectAgree(b);
  EXPECT_EQ(-32, SysFileOpen(&h, AreaPath().c_str(), kSysFileRead | kSysFileWrite));
  StoLocalMgrRelease(b);
  // The last release closed it.
  ASSERT_EQ(0, SysFileOpen(&h, AreaPath().c_str(), kSysFileRead | kSysFileWrite));
  SysFileClose(h);
  StoLocalMgrRelease(other);

  // The default store: the server directory's "t52_serv", shared, opened
  // again after the file was replaced.
  EXPECT_EQ(nullptr, StoLocalMgrGetDefault());
  fs::copy_file(AreaPath(), dir_.File("t52_serv"));
  cDbaStoConLocal* lib = StoLocalMgrGetDefault();
  ASSERT_NE(nullptr, lib) << "tried again";
  EXPECT_EQ(1, lib->Number());
  EXPECT_EQ(lib, StoLocalMgrGetDefault());
  DbaReqBlock blk;
  ReqNetInit(&blk, lib);
  EXPECT_EQ(0, Ask(&blk, kData, Key(1), 0).status);
  // A new library: the same area without its first key, made by the
  // server.
  RawArea next{dir_.File("t52_serv.new")};
  ASSERT_EQ(0u, SrvStart());
  started_ = true;
  entry_ = gSrvAreaTable.entries[0];
  TestDbClient& d = Client();
  ASSERT_EQ(kOk, d.Delete(kData, Key(1)).status);
  Stop();
  fs::copy_file(AreaPath(), next.path);
  fs::rename(next.path, dir_.File("t52_serv"));
  EXPECT_EQ(0, Ask(&blk, kData, Key(1), 0).status) << "still the old file";
  EXPECT_EQ(0, StoLocalMgrReopen());
  EXPECT_EQ(kStoStNotFound, Ask(&blk, kData, Key(1), 0).status);
  StoLocalMgrReleaseDefault();
  StoLocalMgrReleaseDefault();
  EXPECT_EQ(-1, StoLocalMgrReopen()) << "no default connection";
  StoLocalMgrDestroy();
}

// An area of two files, read by its end table; the frames' LRU.
TEST_F(StoLocal, TwoFilesAndTheLeastRecentlyUsedFrame) {
  // File 2 beside file 1: the area's configuration names its directory.
  Stop();
  std::ofstream(dir_.File("t52_serv.ars"), std::ios::binary | std::ios::trunc)
      << "[AreaTable]\r\n[Area]\r\n<Name='area'>\r\n<CA1='" << dir_.File("area") << "'>\r\n<CA2='"
      << dir_.path() << "'>\r\n<Cache=8192>\r\n<CloseDelay=43200>\r\n";
  ASSERT_EQ(0u, SrvStart());
  started_ = true;
  entry_ = gSrvAreaTable.entries[0];
  TestDbClient& c = Client();
  ASSERT_EQ(0u, c.AddFile(2).value);
  constexpr int kCount = 4300;   // one leaf each: more segments than frames
  Fill(c, kCount, true);
  Collect(c, false);
  Stop();
  ASSERT_TRUE(fs::exists(dir_.File("area") + ".ca2"));
  cDbaStoConLocal con(2, AreaPath().c_str());
  ASSERT_EQ(0, con.OpenResult());
  ExpectAgree(&con);
  con.Close();

  // Under a name without the digit of ".ca1" the second file is unknown.
  const std::string plain = dir_.File("plain");
  fs::create_hard_link(AreaPath(), plain);
  EXPECT_EQ(kStoConErrFormat, con.Open(plain.c_str()));

  // LRU: the directory root is read first at the open and never again;
  // every key is in a leaf of its own. The 4097th segment read takes its
  // frame and nothing else.
  ASSERT_EQ(0, con.Open(AreaPath().c_str()));
  const uint64_t atOpen = con.Reads();
  ASSERT_TRUE(con.Cached(2));
  DbaReqBlock b;
  ReqNetInit(&b, &con);
  int i = 0;
  bool crossed = false;
  for (; i < kCount && !crossed; ++i) {
    const uint64_t before = con.Reads();
    ASSERT_EQ(0, Ask(&b, kData, Key(2 * i + 1), 0).status);
    if (con.Reads() <= cDbaStoConLocal::kFrames) {
      EXPECT_TRUE(con.Cached(2)) << "no frame taken yet";
    } else {
      crossed = before <= cDbaStoConLocal::kFrames;
    }
  }
  ASSERT_TRUE(crossed);
  EXPECT_GE(atOpen, 1u);
  EXPECT_FALSE(con.Cached(2)) << "the least recently used frame was taken";
  // The segments just read are still there: reading the last key again
  // reads nothing.
  const uint64_t now = con.Reads();
  EXPECT_EQ(0, Ask(&b, kData, Key(2 * (i - 1) + 1), 0).status);
  EXPECT_EQ(now, con.Reads());
}

}  // namespace
