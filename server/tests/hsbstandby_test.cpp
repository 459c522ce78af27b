// hsbstandby_test.cpp - the standby side in a real server of this process
// (SrvStart: area table, area threads, transports, the standby listener on
// a free loopback port), driven by a scripted master over real sockets:
// the login's address check, prepare, full copy, activation, updates as
// one transaction, the table of bad updates, a master that dies, and many
// masters at once. Records go in and are read back by a real client.
#include "server/hsbstandby.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/tests/engtest.h"
#include "engine/treenode.h"
#include "foundation/systime.h"
#include "foundation/thread.h"
#include "server/config.h"
#include "server/connection.h"
#include "server/hsbproto.h"
#include "server/service.h"
#include "srvcore/areaentry.h"
#include "srvcore/errlog.h"
#include "srvcore/tests/logtest.h"
#include "server/tests/testserver.h"
#include "testing/dbclient.h"
#include "testing/hsbmasterpeer.h"
#include "testing/logguard.h"

namespace {

constexpr uint16_t kFile = 40;
constexpr uint32_t kMarkSeg = 500;   // a segment the new areas leave free

std::atomic<int> gClockCalls{0};
std::atomic<uint64_t> gClockTime{0};
// The machine's clock is never touched: the setter refuses as a process
// without CAP_SYS_TIME is refused.
int RefuseClock(uint64_t t) {
  ++gClockCalls;
  gClockTime = t;
  return -5;
}

std::string Key(int group, int i) {
  char k[16];
  std::snprintf(k, sizeof k, "g%02dk%03d", group, i);
  return k;
}

class Standby : public ::testing::Test {
 protected:
  void SetUp() override {
    SrvSetServerDir(dir_.path().c_str());
    TestServerOwnPorts(dir_.path());
    HsbStandbySetWaitStep(20);
    HsbStandbySetClock(RefuseClock);
    gClockCalls = 0;
    Build("src");
    std::ofstream(dir_.File("t52_serv.ars"))
        << "[AreaTable]\r\n<TimeSync=0>\r\n"
        << "[Area]\r\n<Name='src'>\r\n<CA1='" << Base("src") << "'>\r\n<CloseDelay=0>\r\n"
        << "[Area]\r\n<Name='copy'>\r\n<CA1='" << Base("copy") << "'>\r\n<CloseDelay=0>\r\n"
        << "<HsbAddress='127.0.0.1:4727'>\r\n<HsbMode=1>\r\n<HsbAutoActivate=1>\r\n"
        << "<HsbAutoDiagRecover=1>\r\n";
    ASSERT_EQ(0u, SrvStart());
    port_ = HsbListenPort();
    ASSERT_NE(0, port_);
  }
  void TearDown() override {
    SrvStop();
    HsbStandbySetClock(nullptr);
    TestExpectCleanLogs(dir_.path(), {});
  }

  std::string Base(const char* name) { return dir_.File(name); }
  std::string File1(const char* name) { return Base(name) + ".ca1"; }
  void Build(const char* name) {
    std::string err;
    ASSERT_EQ(0, AreaBuildFile(Base(name).c_str(), AreaBuildSpec{}, &err)) << err;
  }
  SrvAreaEntry* Entry(const char* name) {
    cSysMutexGuard t(gSrvAreaTable.mutex);
    return HsbFindArea(name);
  }
  bool WaitState(const char* name, uint8_t state, int ms = 20000) {
    SrvAreaEntry* e = Entry(name);
    for (int i = 0; i < ms / 10; ++i) {
      if (e->state.load() == state) return true;
      SysSleep(10);
    }
    return e->state.load() == state;
  }
  // The stop of command 'b': its final checkpoint puts everything on disk.
  void StopArea(const char* name) {
    SrvAreaEntry* e = Entry(name);
    {
      cSysMutexGuard t(gSrvAreaTable.mutex);
      if (e->state.load() != kSrvAreaOpen) return;
      e->stopRequest = 1;
      SysEventSet(e->wake);
    }
    ASSERT_TRUE(WaitState(name, kSrvAreaClosed));
  }
  // A client of area name (opened by 'c' when closed), attached.
  void Open(TestDbClient* c, const char* name) {
    ASSERT_EQ(0, c->Connect(TestProtoClient::kTcp, dir_.path(), SrvConTcpPort()));
    ASSERT_EQ(0, c->OpenArea(Entry(name)->id).status);
    ASSERT_EQ(0, c->Attach().status);
  }
  // Records of group into file kFile of name (the file made when asked).
  void Insert(const char* name, int group, int n, bool create) {
    TestDbClient c;
    Open(&c, name);
    if (create) {
      ASSERT_EQ(0, c.CreateFile(kFile).status);
    }
    for (int i = 0; i < n; ++i) ASSERT_EQ(0, c.Insert(kFile, Key(group, i), "data").status);
    c.Logout();
  }
  // Records of group found in name: -1 when the area cannot be opened.
  int Found(const char* name, int group, int n) {
    TestDbClient c;
    if (c.Connect(TestProtoClient::kTcp, dir_.path(), SrvConTcpPort()) != 0) return -1;
    if (c.OpenArea(Entry(name)->id).status != 0 || c.Attach().status != 0) return -1;
    int found = 0;
    for (int i = 0; i < n; ++i) {
      TestDbReply r = c.Read(kFile, Key(group, i));
      if (r.status == 0 && r.key == Key(group, i)) ++found;
    }
    c.Logout();
    return found;
  }
  // The master logged in to "copy" (status wanted).
  void Login(TestHsbMaster* m, uint32_t want, const char* from = nullptr) {
    ASSERT_EQ(0, m->Connect(port_, from));
    uint16_t rel = 0;
    uint32_t id = 0, status = 99;
    ASSERT_EQ(0, m->Hello(&rel, &id));
    EXPECT_EQ(kHsbRelease, rel);
    ASSERT_EQ(0, m->Login("copy", 0, &status));
    ASSERT_EQ(want, status);
  }
  // Logged in and the copy activated.
  void Activated(TestHsbMaster* m) {
    Login(m, kHsbLoginOk);
    uint32_t status = 99;
    ASSERT_EQ(0, m->Activate(SysTimeNow(), &status));
    ASSERT_EQ(kHsbActivateOk, status);
    ASSERT_EQ(kSrvAreaCopyOpen, Entry("copy")->state.load());
  }
  // A full copy of src into copy by a master (src closed).
  void FullCopy(TestHsbMaster* m) {
    SrvAreaHeader h{};
    ASSERT_EQ(0, TestHsbMaster::ReadHeader(Base("src"), &h));
    uint32_t status = 99;
    ASSERT_EQ(0, m->Prepare(h, &status));
    ASSERT_EQ(kHsbPrepareOk, status);
    ASSERT_EQ(0, m->CopyArea(Base("src"), kHsbResultOk, &status));
    ASSERT_EQ(kHsbCopyOk, status);
  }
  SrvAreaHeader Header(const char* name) {
    SrvAreaHeader h{};
    EXPECT_EQ(0, TestHsbMaster::ReadHeader(Base(name), &h));
    return h;
  }
  void WaitNoConnections() {
    for (int i = 0; i < 2000 && HsbStandbyCount() != 0; ++i) SysSleep(10);
    ASSERT_EQ(0, HsbStandbyCount());
  }
  std::string HsbLog() { return logtest::ReadAll(Base("copy") + ".hsb"); }

  TestTempDir dir_;
  uint16_t port_ = 0;
};

// The same bytes a master sends of segment s: all of segment 3, else the
// used part and one more byte.
std::string Travelling(const std::string& file, uint32_t s) {
  std::string seg = TestSegment(file, s);
  if (seg.size() != kSegSize) return seg;
  const uint32_t n = HsbSegmentImageLen(s, reinterpret_cast<const uint8_t*>(seg.data()));
  return seg.substr(0, n);
}

// The root of file in the directory leaf (segment 2) of an area file.
uint32_t RootOf(const std::string& file, uint16_t f) {
  const std::string seg = TestSegment(file, 2);
  const auto* img = reinterpret_cast<const uint8_t*>(seg.data());
  cTreeNodeIndex ix;
  if (TreeNodeWalk(img, kTreeMaxUsed, &ix) == kTreeNodeCorrupt) return 0;
  for (uint32_t i = 0; i < ix.count; ++i) {
    const uint8_t* e = TreeIndexEntry(img, ix, i);
    const uint8_t* k = TreeEntryKey(e);
    if (TreeEntryKeyLen(e) == 2 && uint16_t(k[0] << 8 | k[1]) == f) return TreeGet32(k + 2);
  }
  return 0;
}

// The lists of an update that carries the changes of area file `now`
// against `before` (their header, every segment that differs).
void DiffLists(cMsgExcSend& s, const std::string& before, const std::string& now,
               const SrvAreaHeader& h) {
  HsbPutCounts(s, h.size, 0);
  HsbPutHeader(s, h);
  for (uint32_t seg = 2; seg <= h.size; ++seg) {
    const std::string a = TestSegment(before, seg), b = TestSegment(now, seg);
    if (a != b && b.size() == kSegSize)
      HsbPutSegment(s, seg, reinterpret_cast<const uint8_t*>(b.data()));
  }
}

}  // namespace

// A full copy lands block for block, the copy then streams real records as
// one update per checkpoint, and a stop leaves the copy closed with the
// master's stamp - 1, readable by a client with both groups of records.
TEST_F(Standby, CopyActivateUpdateAndStop) {
  Insert("src", 1, 40, true);
  StopArea("src");
  TestHsbMaster m;
  Login(&m, kHsbLoginNoFile);   // no copy yet
  FullCopy(&m);

  const std::string src = TestReadFile(File1("src")), copy = TestReadFile(File1("copy"));
  ASSERT_EQ(src.size(), copy.size());
  EXPECT_EQ(src.substr(0, 12), copy.substr(0, 12)) << "words 0, 4 and 8";
  EXPECT_EQ(src.substr(32, 32), copy.substr(32, 32)) << "file ends";
  const SrvAreaHeader sh = Header("src"), ch = Header("copy");
  EXPECT_EQ(sh.stamp - 1, ch.stamp);
  EXPECT_EQ(0u, ch.flags) << "kind 0, no lock bits by the standby's settings";
  EXPECT_EQ(TestSegment(src, 3), TestSegment(copy, 3)) << "segment 3 whole";
  for (uint32_t s = 2; s <= sh.size; ++s)
    ASSERT_EQ(Travelling(File1("src"), s), Travelling(File1("copy"), s)) << "segment " << s;
  const std::string hsb = HsbLog();
  EXPECT_NE(std::string::npos, hsb.find("Connect from 127.0.0.1"));
  EXPECT_NE(std::string::npos, hsb.find("Synchronization started"));
  EXPECT_NE(std::string::npos, hsb.find("Synchronization completed ("));

  uint32_t status = 99;
  gSrvSettings.timeSync = 1;
  const uint64_t now = SysTimeNow();
  ASSERT_EQ(0, m.Activate(now, &status));
  EXPECT_EQ(kHsbActivateOk, status) << "a refused clock change goes on";
  gSrvSettings.timeSync = 0;
  EXPECT_EQ(1, gClockCalls.load());
  EXPECT_EQ(now, gClockTime.load());
  EXPECT_NE(std::string::npos, HsbLog().find("System time not set (difference"));
  EXPECT_NE(std::string::npos, HsbLog().find("Data area opened"));
  ASSERT_EQ(kSrvAreaCopyOpen, Entry("copy")->state.load());
  // A copy open for the standby is not for clients.
  EXPECT_EQ(-1, Found("copy", 1, 1));

  // The next checkpoint of the master: group 2, sent as the changes.
  Insert("src", 2, 30, false);
  StopArea("src");
  const std::string src2 = TestReadFile(File1("src"));
  const SrvAreaHeader sh2 = Header("src");
  ASSERT_NE(sh.stamp, sh2.stamp);
  ASSERT_EQ(0, m.Update([&](cMsgExcSend& s) {
    DiffLists(s, src, src2, sh2);
    HsbPutResult(s, 0);
  }, &status));
  EXPECT_EQ(kHsbUpdateOk, status);

  ASSERT_EQ(0, m.Stop(&status));
  EXPECT_EQ(0u, status);
  m.Close();
  ASSERT_TRUE(WaitState("copy", kSrvAreaClosed));
  EXPECT_EQ(sh2.stamp - 1, Header("copy").stamp) << "closed with the master's stamp - 1";
  EXPECT_NE(std::string::npos, HsbLog().find("Data area closed"));
  EXPECT_EQ(std::string::npos, HsbLog().find("Connection lost")) << "a stopped copy";
  EXPECT_EQ(40, Found("copy", 1, 40));
  EXPECT_EQ(30, Found("copy", 2, 30));
}

// The file-table entries of an update reach the copy's table after the
// commit: the copy's close writes their counters into the root segment.
TEST_F(Standby, FileEntriesOfAnUpdateReachTheRoots) {
  Insert("src", 1, 5, true);
  StopArea("src");
  TestHsbMaster m;
  Login(&m, kHsbLoginNoFile);
  FullCopy(&m);
  uint32_t status = 99;
  ASSERT_EQ(0, m.Activate(SysTimeNow(), &status));
  const uint32_t root = RootOf(TestReadFile(File1("copy")), kFile);
  ASSERT_GE(root, 4u);
  const SrvAreaHeader h = Header("src");
  ASSERT_EQ(0, m.Update([&](cMsgExcSend& s) {
    HsbPutCounts(s, h.size, 0);
    HsbPutHeader(s, h);
    HsbPutFileEntry(s, HsbFileEntry{kFile, root, uint32_t(-77), uint32_t(-12), 0});
    HsbPutResult(s, 0);
  }, &status));
  ASSERT_EQ(kHsbUpdateOk, status);
  ASSERT_EQ(0, m.Stop(&status));
  m.Close();
  ASSERT_TRUE(WaitState("copy", kSrvAreaClosed));
  const std::string seg = TestSegment(TestReadFile(File1("copy")), root);
  const auto* p = reinterpret_cast<const uint8_t*>(seg.data());
  EXPECT_EQ(uint32_t(-12), TreeGet32(p + 4)) << "the negated count";
  EXPECT_EQ(uint32_t(-77), TreeGet32(p + 8)) << "the running number";
}

// An update with a segment count above the copy's grows the copy before
// its images are stored; a master that goes away while streaming leaves
// "Connection lost" and the copy closes.
TEST_F(Standby, GrowthAndAMasterThatDies) {
  Build("copy");
  SrvAreaHeader h = Header("copy");   // read while closed: the open copy holds its files
  TestHsbMaster m;
  Activated(&m);
  const uint32_t grown = h.size + 100;
  h.stamp += 10;
  uint32_t status = 99;
  const auto mark = TestHsbImage(kSegTypeLeaf, 77, 300, "grown");
  ASSERT_EQ(0, m.Update([&](cMsgExcSend& s) {
    HsbPutCounts(s, grown, 0);
    HsbPutHeader(s, h);
    HsbPutSegment(s, grown, mark.data());
    HsbPutResult(s, 0);
  }, &status));
  ASSERT_EQ(kHsbUpdateOk, status);
  m.Close();   // kill: no stop
  ASSERT_TRUE(WaitState("copy", kSrvAreaClosed));
  EXPECT_NE(std::string::npos, HsbLog().find("Connection lost (127.0.0.1:4727)"));
  const std::string copy = TestReadFile(File1("copy"));
  EXPECT_EQ(size_t(grown) * kSegSize, copy.size());
  EXPECT_EQ(grown, Header("copy").size);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mark.data()), 323),
            TestSegment(copy, grown).substr(0, 323));
}

// Every bad update is rolled back whole: the good image before the bad
// item never reaches the copy, the stamp stays, the reply is 2 or the
// connection ends. The good update of the same shape applies.
TEST_F(Standby, BadUpdatesAreRolledBackWhole) {
  Build("copy");
  const auto mark = TestHsbImage(kSegTypeLeaf, 91, 200, "marker");
  struct Case {
    const char* what;
    std::function<void(cMsgExcSend&, const SrvAreaHeader&)> bad;
    bool header, end, applied;
  };
  const uint32_t size = Header("copy").size;
  auto seg = [](cMsgExcSend& s, uint32_t n, uint32_t len) {
    std::vector<uint8_t> img = TestHsbImage(kSegTypeLeaf, 5, uint16_t(len > 23 ? len - 23 : 0), "x");
    img.resize(std::max<size_t>(len, kSegSize));
    s.BeginList(kHsbListSegment);
    s.PutU32(n);
    s.PutBytes(img.data(), len);
  };
  const Case kCases[] = {
      {"good", [](cMsgExcSend&, const SrvAreaHeader&) {}, true, true, true},
      {"segment 0", [&](cMsgExcSend& s, const SrvAreaHeader&) { seg(s, 0, 123); }, true, true, false},
      {"segment 1", [&](cMsgExcSend& s, const SrvAreaHeader&) { seg(s, 1, 123); }, true, true, false},
      {"beyond the size",
       [&](cMsgExcSend& s, const SrvAreaHeader&) { HsbPutSegment(s, size + 1, mark.data()); }, true,
       true, false},
      {"length 2049", [&](cMsgExcSend& s, const SrvAreaHeader&) { seg(s, 20, 2049); }, true, true,
       false},
      {"length 21", [&](cMsgExcSend& s, const SrvAreaHeader&) { seg(s, 20, 21); }, true, true, false},
      {"file 70000",
       [](cMsgExcSend& s, const SrvAreaHeader&) {
         HsbPutFileEntry(s, HsbFileEntry{70000, 0, 0, 0, 0});
       },
       true, true, false},
      {"root beyond the size",
       [&](cMsgExcSend& s, const SrvAreaHeader&) {
         HsbPutFileEntry(s, HsbFileEntry{41, size + 5, 0, 0, 0});
       },
       true, true, false},
      {"huge growth",
       [](cMsgExcSend& s, const SrvAreaHeader& h) {
         HsbPutCounts(s, 0xFFFFFFF0u, 0);
         HsbPutHeader(s, h);
       },
       true, true, false},
      {"header of 131 bytes",
       [](cMsgExcSend& s, const SrvAreaHeader& h) {
         s.BeginList(kHsbListHeader);
         s.PutBytes(&h, kAreaHeaderSize - 1);
       },
       false, true, false},
      {"no header", [](cMsgExcSend&, const SrvAreaHeader&) {}, false, true, false},
      {"no list 1", [](cMsgExcSend&, const SrvAreaHeader&) {}, true, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WaitState("copy", kSrvAreaClosed));
    const SrvAreaHeader before = Header("copy");
    SrvAreaHeader h = before;
    h.stamp += 1000;
    TestHsbMaster m;
    Activated(&m);
    uint32_t status = 99;
    const int rc = m.Update([&](cMsgExcSend& s) {
      if (c.header) {
        HsbPutCounts(s, before.size, 0);
        HsbPutHeader(s, h);
      }
      HsbPutSegment(s, kMarkSeg, mark.data());
      c.bad(s, h);
      if (c.end) HsbPutResult(s, 0);
    }, &status);
    if (c.applied) {
      ASSERT_EQ(0, rc);
      EXPECT_EQ(kHsbUpdateOk, status);
      ASSERT_EQ(0, m.Stop(&status));
    } else {
      EXPECT_TRUE(rc != 0 || status == kHsbUpdateRolledBack) << rc << " " << status;
    }
    m.Close();
    ASSERT_TRUE(WaitState("copy", kSrvAreaClosed));
    const SrvAreaHeader after = Header("copy");
    const std::string img = TestSegment(TestReadFile(File1("copy")), kMarkSeg).substr(0, 223);
    const bool marked = img == std::string(reinterpret_cast<const char*>(mark.data()), 223);
    EXPECT_EQ(c.applied, marked);
    EXPECT_EQ(c.applied ? h.stamp - 1 : before.stamp, after.stamp);
    EXPECT_EQ(before.size, after.size);
    if (!c.applied) {
      // The standby's side of it: rolled back (or a format error) and ended.
      const std::string log = HsbLog();
      EXPECT_TRUE(log.find("Data area update failure") != std::string::npos ||
                  log.find("Message format error") != std::string::npos);
    }
    // Put the segment back free for the next case.
    if (marked) {
      std::fstream f(File1("copy"), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(std::streamoff(kMarkSeg - 1) * kSegSize);
      const auto free = TestHsbImage(kSegTypeFree, 0, 0, "");
      f.write(reinterpret_cast<const char*>(free.data()), kSegSize);
    }
  }
}

// Only the partner the entry names is served: another peer gets 7 and a
// warning with its address, and nothing it sends touches the copy.
TEST_F(Standby, LoginOnlyFromThePartnerAddress) {
  struct Case {
    const char* address;
    const char* from;
    uint32_t status;
    bool warned;
  };
  const Case kCases[] = {
      {"127.0.0.1:4727", "127.0.0.2", kHsbLoginNoAddress, true},
      {"127.0.0.2", "127.0.0.1", kHsbLoginNoAddress, true},
      {"", "127.0.0.1", kHsbLoginNoAddress, false},
      {"localhost:9", "127.0.0.1", kHsbLoginNoFile, false},
      {"127.0.0.1", "127.0.0.1", kHsbLoginNoFile, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.address) + " from " + c.from);
    {
      cSysMutexGuard t(gSrvAreaTable.mutex);
      std::strcpy(HsbFindArea("copy")->hsbAddress, c.address);
    }
    std::remove((Base("copy") + ".hsb").c_str());
    TestHsbMaster m;
    Login(&m, c.status, c.from);
    const std::string log = HsbLog();
    EXPECT_EQ(c.warned, log.find(std::string("Connect from ") + c.from + " refused") !=
                            std::string::npos);
    if (c.status != kHsbLoginNoAddress) continue;
    if (c.warned) {
      EXPECT_EQ(std::string::npos, log.find(std::string("Connect from ") + c.from + "\r"));
    }
    // Refused: no prepare, no copy, no activation.
    uint32_t status = 99;
    ASSERT_EQ(0, m.Prepare(Header("src"), &status));
    EXPECT_EQ(kHsbPrepareCreate, status);
    ASSERT_EQ(0, m.CopyArea(Base("src"), kHsbResultOk, &status));
    EXPECT_EQ(kHsbCopyFailed, status);
    ASSERT_EQ(0, m.Activate(SysTimeNow(), &status));
    EXPECT_EQ(kHsbActivateFailed, status);
    EXPECT_FALSE(TestFileExists(File1("copy"))) << "nothing of the copy is written";
  }
}

// Prepare: a copy carrying 0x400 is left alone (8); a copy that stays
// open is waited for 31 times, then refused (10); a closed one is created
// with kind 1 and its final length.
TEST_F(Standby, PrepareCopy) {
  Build("copy");
  const SrvAreaHeader sh = Header("src");
  uint32_t status = 99;
  {
    TestHsbMaster a;
    Activated(&a);   // the copy is open for another master
    TestHsbMaster b;
    Login(&b, kHsbLoginOk);
    ASSERT_EQ(0, b.Prepare(sh, &status));
    EXPECT_EQ(kHsbPrepareStillOpen, status);
    ASSERT_EQ(0, a.Stop(&status));
  }
  ASSERT_TRUE(WaitState("copy", kSrvAreaClosed));
  EXPECT_EQ(0u, Header("copy").flags & kAreaKindMask) << "the open copy was left alone";
  {
    // The partner's own master set 0x400 here once: left alone.
    HsbImage img;
    HsbImageInit(&img);
    SrvAreaEntry e;
    std::strcpy(e.ca[0], Base("copy").c_str());
    ASSERT_EQ(0, HsbImageOpenEntry(&img, e, kHsbImageWrite, nullptr));
    img.header.flags |= kAreaFlagSyncOff;
    ASSERT_EQ(0, HsbImageWriteHeader(&img, nullptr));
    ASSERT_EQ(0, HsbImageClose(&img));
  }
  const std::string kept = TestReadFile(File1("copy"));
  {
    TestHsbMaster m;
    Login(&m, kHsbLoginOk);
    ASSERT_EQ(0, m.Prepare(sh, &status));
    EXPECT_EQ(kHsbPrepareSyncOff, status);
  }
  EXPECT_EQ(kept, TestReadFile(File1("copy")));
  std::remove(File1("copy").c_str());
  {
    TestHsbMaster m;
    Login(&m, kHsbLoginNoFile);
    ASSERT_EQ(0, m.Prepare(sh, &status));
    EXPECT_EQ(kHsbPrepareOk, status);
    EXPECT_EQ(size_t(sh.size) * kSegSize, TestReadFile(File1("copy")).size());
  }
  WaitNoConnections();   // the prepared set held the files: they close with it
  const SrvAreaHeader h = Header("copy");
  EXPECT_EQ(kAreaKindRefused, h.flags) << "being written";
  EXPECT_EQ(sh.stamp - 1, h.stamp);
}

// A copy that fails keeps kind 1: a master's error (12), and a master that
// dies mid-copy; activating it then fails, and a full copy heals it.
TEST_F(Standby, FailedCopiesKeepKind1) {
  Insert("src", 1, 10, true);
  StopArea("src");
  const SrvAreaHeader sh = Header("src");
  {
    TestHsbMaster m;
    Login(&m, kHsbLoginNoFile);
    uint32_t status = 99;
    ASSERT_EQ(0, m.Prepare(sh, &status));
    ASSERT_EQ(kHsbPrepareOk, status);
    EXPECT_EQ(TestReadFile(File1("src")).size(), TestReadFile(File1("copy")).size());
    ASSERT_EQ(0, m.CopyArea(Base("src"), kHsbResultReadFault, &status));
    EXPECT_EQ(kHsbCopyFailed, status);
    EXPECT_EQ(kAreaKindRefused, Header("copy").flags & kAreaKindMask);
    EXPECT_NE(std::string::npos, HsbLog().find("Synchronization failure (2)"));
  }
  {
    TestHsbMaster m;
    Login(&m, kHsbLoginOk);
    uint32_t status = 99;
    ASSERT_EQ(0, m.Prepare(sh, &status));
    ASSERT_EQ(kHsbPrepareOk, status);
    EXPECT_EQ(1, m.CopyArea(Base("src"), kHsbResultOk, &status, 3));   // dies after 3
  }
  WaitNoConnections();
  EXPECT_EQ(kAreaKindRefused, Header("copy").flags & kAreaKindMask);
  {
    TestHsbMaster m;
    Login(&m, kHsbLoginOk);
    uint32_t status = 99;
    ASSERT_EQ(0, m.Activate(SysTimeNow(), &status));
    EXPECT_EQ(kHsbActivateFailed, status);
    EXPECT_NE(std::string::npos, HsbLog().find("Data area open failure (51)"));
    EXPECT_EQ(kSrvAreaClosed, Entry("copy")->state.load());
    FullCopy(&m);
    ASSERT_EQ(0, m.Activate(SysTimeNow(), &status));
    EXPECT_EQ(kHsbActivateOk, status);
    ASSERT_EQ(0, m.Stop(&status));
  }
  ASSERT_TRUE(WaitState("copy", kSrvAreaClosed));
  EXPECT_EQ(10, Found("copy", 1, 10));
}

// Sixteen masters at once log in and ask for the copy: exactly one opens
// it, the others are refused; the one streams, and every later update of
// the others (not in state 6) is skipped without a reply or a change.
TEST_F(Standby, ManyMastersAtOnce) {
  Build("copy");
  constexpr int kMasters = 16;
  std::vector<std::unique_ptr<TestHsbMaster>> ms;
  for (int i = 0; i < kMasters; ++i) {
    ms.push_back(std::make_unique<TestHsbMaster>());
    Login(ms.back().get(), kHsbLoginOk);
  }
  std::vector<uint32_t> status(kMasters, 99);
  std::vector<int> rc(kMasters, 99);
  std::vector<std::thread> ts;
  std::atomic<bool> go{false};
  for (int i = 0; i < kMasters; ++i)
    ts.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      rc[i] = ms[i]->Activate(SysTimeNow(), &status[i]);
    });
  go = true;
  for (auto& t : ts) t.join();
  int opened = 0, winner = -1;
  for (int i = 0; i < kMasters; ++i) {
    ASSERT_EQ(0, rc[i]);
    if (status[i] == kHsbActivateOk) {
      ++opened;
      winner = i;
    } else {
      EXPECT_EQ(kHsbActivateFailed, status[i]);
    }
  }
  ASSERT_EQ(1, opened);
  EXPECT_EQ(1u, Entry("copy")->attached.load()) << "one <standby> session";
  // The others' updates are skipped: each then still answers a hello.
  const auto mark = TestHsbImage(kSegTypeLeaf, 3, 100, "loser");
  for (int i = 0; i < kMasters; ++i) {
    if (i == winner) continue;
    ms[i]->Out().BeginMsg(kHsbMsgUpdate);
    HsbPutSegment(ms[i]->Out(), kMarkSeg, mark.data());
    HsbPutResult(ms[i]->Out(), 0);
    ASSERT_EQ(0, ms[i]->Out().EndMsg());
    uint16_t rel = 0;
    uint32_t id = 0;
    EXPECT_EQ(0, ms[i]->Hello(&rel, &id)) << "the skipped update left the connection usable";
    ms[i]->Close();
  }
  uint32_t st = 99;
  ASSERT_EQ(0, ms[winner]->Stop(&st));
  ms[winner]->Close();
  ASSERT_TRUE(WaitState("copy", kSrvAreaClosed));
  EXPECT_NE(std::string(reinterpret_cast<const char*>(mark.data()), 123),
            TestSegment(TestReadFile(File1("copy")), kMarkSeg).substr(0, 123));
}
