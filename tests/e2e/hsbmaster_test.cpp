// The hot-standby master end to end: the real server opens "road" and
// keeps a scripted standby (testing/hsbpeer.h) on a free port current:
// hello, login, prepare, the full copy, activation, one update per
// checkpoint with the committed segments only; the answers of a standby
// that refuses, lags, fails an update or goes silent; and the
// administration's pair status, hand-over and throughput test over TCP.
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "engine/areafmt.h"
#include "server/hsbproto.h"
#include "srvcore/areaentry.h"
#include "testing/hsbpeer.h"
#include "tests/e2e/road_fixture.h"

namespace {

using namespace testdb;

const std::string kNoPassword(24, '\0');

uint32_t Be32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | uint8_t(s[at + i]);
  return v;
}
uint64_t Be64(const std::string& s, size_t at) {
  return uint64_t(Be32(s, at)) << 32 | Be32(s, at + 4);
}

class HsbMasterTest : public RoadTest {
 protected:
  void TearDown() override {
    // The peer goes first: a master blocked on it lets go, so the stop
    // never waits for a message time-out.
    if (peer_) peer_->Shut();
    RoadTest::TearDown();
  }

  // A new peer with script s, and the configuration that names it.
  void Pair(TestHsbPeer::Script s, uint32_t messageMinutes = 1) {
    if (peer_) peer_->Shut();
    peer_ = std::make_unique<TestHsbPeer>(std::move(s));
    ASSERT_TRUE(peer_->Start());
    WriteConfig("<UpdateTime=300>\r\n<HsbAddress='" + peer_->Address() +
                "'>\r\n<HsbMode=0>\r\n<HsbAutoActivate=1>\r\n<HsbAutoSync=1>\r\n"
                "<HsbAutoDiagRecover=1>\r\n<HsbUpdateTime=1>\r\n<HsbConnectionTimeout=3>\r\n"
                "<HsbMessageTimeout=" + std::to_string(messageMinutes) +
                ">\r\n<HsbConnectionRetry=1>\r\n");
  }

  std::string HsbLog() const { return ScmSlurp(File(".hsb")); }
  bool WaitHsb(const std::string& what, size_t n = 1, int ms = 60000) {
    return WaitFor([&] { return RoadCount(HsbLog(), what) >= n; }, ms);
  }

  // No internal error line in the area's or the server's error log.
  void ExpectNoInternalErrors() {
    const std::string area = ErrLog();
    EXPECT_EQ(0u, RoadCount(area, "INTERNAL")) << area;
    const std::string server = ScmSlurp(srv_ + "/t52_serv.err");
    EXPECT_EQ(0u, RoadCount(server, "INTERNAL")) << server;
  }

  // A manager request with the (empty) administrator password.
  TestMsg Admin(uint8_t cmd, uint32_t sub = 0, bool withSub = false) {
    TestProtoClient c;
    EXPECT_EQ(0, c.Connect(TestProtoClient::kTcp, tmp_.path(), kRoadPort));
    TestMsg m, r;
    m.command = cmd;
    m.value = areaId_;
    m.payload = kNoPassword;
    if (withSub) {
      for (int i = 3; i >= 0; --i) m.payload.push_back(char(sub >> (8 * i)));
    }
    EXPECT_EQ(1, c.Call(m, &r, false, 60000));
    return r;
  }

  // The area's header as it lies on disk (big-endian).
  uint64_t DiskStamp() const { return Be64(ScmSlurp(File(".ca1")), 16); }

  std::unique_ptr<TestHsbPeer> peer_;
};

// The copy: every segment 2 .. size once, with the used bytes + 23 of its
// image in the file (segment 3 whole).
void ExpectCopyOfFile(const TestHsbPeer::Copy& c, const std::string& file) {
  ASSERT_GT(c.header.size, 3u);
  EXPECT_EQ(0u, c.result);
  EXPECT_EQ(size_t(c.header.size - 1), c.segs.size());
  for (uint32_t seg = 2; seg <= c.header.size; ++seg) {
    SCOPED_TRACE(seg);
    auto it = c.segs.find(seg);
    ASSERT_NE(c.segs.end(), it);
    const std::string disk = file.substr(size_t(seg - 1) * kSegSize, kSegSize);
    const size_t want = seg == 3 ? kSegSize : SegHeaderGet(disk.data()).used + 23u;
    EXPECT_EQ(want, it->second.size());
    EXPECT_EQ(disk.substr(0, want), it->second);
  }
}

TEST_F(HsbMasterTest, CopiesInFullThenStreamsOnlyCommittedSegments) {
  Pair(TestHsbPeer::Script());
  StartServer();
  TestDbClient& first = Client();
  ASSERT_TRUE(WaitHsb("Data area opened")) << HsbLog();
  {
    auto g = peer_->Lock();
    // The pair status of the open, then the master's own connection.
    ASSERT_GE(peer_->logins.size(), 2u);
    EXPECT_EQ("road", peer_->logins.back());
    EXPECT_EQ(0, peer_->modes.back());
    ASSERT_EQ(1u, peer_->copies.size());
    EXPECT_EQ(1, peer_->activations);
    ExpectCopyOfFile(peer_->copies[0], ScmSlurp(File(".ca1")));
    const std::vector<uint32_t> want = {kHsbMsgHello, kHsbMsgLogin, kHsbMsgPrepareCopy,
                                        kHsbMsgCopy, kHsbMsgActivate};
    ASSERT_GE(peer_->ids.size(), 2 + want.size());
    EXPECT_EQ(want, std::vector<uint32_t>(peer_->ids.begin() + 2, peer_->ids.begin() + 7));
  }
  const std::string addr = peer_->Address();
  const std::string log = HsbLog();
  EXPECT_GE(RoadCount(log, "Connect to " + addr), 2u) << log;
  EXPECT_EQ(1u, RoadCount(log, "Synchronization started")) << log;
  EXPECT_EQ(1u, RoadCount(log, "Synchronization completed (")) << log;

  // 16 clients commit while one more keeps its transaction open, in a
  // file of its own so that nobody waits for it.
  constexpr uint16_t kOpenFile = kRoadFile + 1;
  ASSERT_EQ(kOk, first.CreateFile(kRoadFile).status);
  ASSERT_EQ(kOk, first.CreateFile(kOpenFile).status);
  TestDbClient& open = Client();
  ASSERT_EQ(kOk, open.Begin().status);
  for (int i = 0; i < 5; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "UNCOMMITTED-%03d", i);
    ASSERT_EQ(kOk, open.Insert(kOpenFile, key, "<never committed>").status);
  }
  constexpr int kClients = 16, kEach = 15;
  std::vector<TestDbClient*> cs;
  for (int i = 0; i < kClients; ++i) cs.push_back(&Client());
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  std::set<std::string> keys;
  for (int c = 0; c < kClients; ++c) {
    for (int i = 0; i < kEach; ++i) {
      char key[32];
      std::snprintf(key, sizeof key, "c%02d-%03d", c, i);
      keys.insert(key);
    }
    ts.emplace_back([&, c] {
      TestDbClient& db = *cs[size_t(c)];
      for (int round = 0; round < 3; ++round) {
        if (db.Begin().status != kOk) ++failures;
        for (int i = round * 5; i < round * 5 + 5; ++i) {
          char key[32];
          std::snprintf(key, sizeof key, "c%02d-%03d", c, i);
          TestDbReply r = db.Insert(kRoadFile, key, "<committed " + std::string(key) + ">");
          if (r.status != kOk) ++failures;
        }
        // Every third round of every other client is rolled back first,
        // and its keys go in again.
        if (c % 2 == 1 && round == 1) {
          if (db.Rollback().status != kOk) ++failures;
          if (db.Begin().status != kOk) ++failures;
          for (int i = round * 5; i < round * 5 + 5; ++i) {
            char key[32];
            std::snprintf(key, sizeof key, "c%02d-%03d", c, i);
            if (db.Insert(kRoadFile, key, "<committed " + std::string(key) + ">").status != kOk)
              ++failures;
          }
        }
        if (db.Commit().status != kOk) ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(0, failures.load());

  // The latest image of every segment, as the updates bring them.
  auto merged = [&] {
    std::map<uint32_t, std::string> latest;
    for (const auto& u : peer_->updates)
      for (const auto& [seg, bytes] : u.segs) latest[seg] = bytes;
    return latest;
  };
  auto hasAll = [&] {
    std::map<uint32_t, std::string> latest = merged();
    for (const std::string& k : keys) {
      bool found = false;
      for (const auto& [seg, bytes] : latest)
        if (bytes.find(k) != std::string::npos) found = true;
      if (!found) return false;
    }
    return true;
  };
  ASSERT_TRUE(peer_->WaitFor(hasAll)) << "the committed keys did not all arrive";
  {
    auto g = peer_->Lock();
    ASSERT_FALSE(peer_->updates.empty());
    EXPECT_NE(0u, peer_->updates[0].time) << "the first update carries the time";
    for (size_t i = 0; i < peer_->updates.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& u = peer_->updates[i];
      EXPECT_TRUE(u.closed);
      EXPECT_GE(u.segments, 2u);
      EXPECT_EQ('7', u.header.mark);
      if (i > 0) {
        EXPECT_EQ(0u, u.time) << "the time at most once an hour";
      }
      for (const auto& [seg, bytes] : u.segs) {
        EXPECT_GE(seg, 2u);
        EXPECT_EQ(std::string::npos, bytes.find("UNCOMMITTED")) << "segment " << seg;
      }
    }
    bool fileEntry = false;
    for (const auto& u : peer_->updates)
      for (const auto& f : u.files) fileEntry = fileEntry || f.file == kRoadFile;
    EXPECT_TRUE(fileEntry) << "the new file's table entry was streamed";
  }
  ASSERT_EQ(kOk, open.Rollback().status);

  StopServer();
  {
    auto g = peer_->Lock();
    EXPECT_EQ(1, peer_->stops);
    EXPECT_EQ(1u, peer_->copies.size()) << "no second full copy";
    for (const auto& u : peer_->updates)
      for (const auto& [seg, bytes] : u.segs)
        EXPECT_EQ(std::string::npos, bytes.find("UNCOMMITTED")) << "segment " << seg;
  }
  const std::string after = HsbLog();
  EXPECT_EQ(1u, RoadCount(after, "Data area closed")) << after;
  EXPECT_GE(RoadCount(after, "Disconnect from " + addr), 2u) << after;
  EXPECT_EQ(0u, RoadCount(after, "Connection lost")) << after;
  ExpectNoInternalErrors();
}

TEST_F(HsbMasterTest, LoginAnswersDecideTheCopy) {
  struct Case {
    uint32_t login;
    uint32_t flags;       // of the partner copy's header, with login 0
    const char* text;     // the master's line
    bool copy;
  };
  const Case kCases[] = {
      {kHsbLoginUnknownArea, 0, "Data area is unknown", false},
      {kHsbLoginSameMode, 0, "Server mode mismatch", false},
      {kHsbLoginNoAddress, 0, "Server address not specified", false},
      {kHsbLoginReadOnly, 0, "Data area is read-only", false},
      {kHsbLoginNoFile, 0, "Data area opened", true},
      {kHsbLoginBadHeader, 0, "Data area opened", true},
      {kHsbLoginOk, kAreaFlagSyncOff, "Disconnect from", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.login);
    TestHsbPeer::Script s;
    s.loginStatus = [st = c.login](int) { return st; };
    s.copyHeader.mark = '7';
    s.copyHeader.format = 'E';
    s.copyHeader.flags = c.flags;
    s.copyHeader.stamp = 1;
    Pair(s);
    std::filesystem::remove(File(".hsb"));
    StartServer();
    Client();
    // The master's own login is the second one (the open's pair status
    // logs in first).
    ASSERT_TRUE(peer_->WaitFor([&] { return peer_->logins.size() >= 2; }));
    ASSERT_TRUE(WaitHsb(c.text, c.login == kHsbLoginOk ? 2 : 1)) << HsbLog();
    {
      auto g = peer_->Lock();
      EXPECT_EQ(c.copy ? 1 : 0, peer_->Count(kHsbMsgCopy));
      EXPECT_EQ(c.copy ? 1 : 0, peer_->activations);
    }
    StopServer();
    ExpectNoInternalErrors();
  }
}

TEST_F(HsbMasterTest, FailedUpdateStopsThePartnerAndTheNextCycleCopiesInFull) {
  TestHsbPeer::Script s;
  s.updateStatus = [](int n) { return n == 0 ? kHsbUpdateRolledBack : kHsbUpdateOk; };
  Pair(s);
  StartServer();
  TestDbClient& c = Client();
  ASSERT_TRUE(WaitHsb("Data area opened")) << HsbLog();
  ASSERT_EQ(kOk, c.CreateFile(kRoadFile).status);
  ASSERT_EQ(kOk, c.Insert(kRoadFile, "k", "v").status);
  ASSERT_TRUE(WaitHsb("Data area update failure (2)")) << HsbLog();
  ASSERT_TRUE(peer_->WaitFor([&] { return peer_->stops >= 1; }));
  EXPECT_TRUE(WaitHsb("Data area closed")) << HsbLog();
  // The retry a minute later makes a full copy and streams again.
  ASSERT_TRUE(peer_->WaitFor([&] { return peer_->copies.size() >= 2 && peer_->activations >= 2; },
                             150000));
  ASSERT_EQ(kOk, c.Insert(kRoadFile, "k2", "after the retry").status);
  ASSERT_TRUE(peer_->WaitFor([&] {
    for (const auto& u : peer_->updates)
      for (const auto& [seg, bytes] : u.segs)
        if (bytes.find("after the retry") != std::string::npos) return true;
    return false;
  }));
  StopServer();
  EXPECT_EQ(2u, RoadCount(HsbLog(), "Synchronization completed (")) << HsbLog();
  ExpectNoInternalErrors();
}

TEST_F(HsbMasterTest, PartnerCopyOpenAtOpenIsAskedThirtyTimesMoreThenCopied) {
  TestHsbPeer::Script s;
  s.loginStatus = [](int) { return kHsbLoginOk; };
  s.copyHeader.mark = '7';
  s.copyHeader.format = 'E';
  s.copyHeader.stamp = 1;
  s.entryState = [](int) { return uint32_t(kSrvAreaCopyOpen); };
  Pair(s);
  StartServer();
  Client();
  ASSERT_TRUE(peer_->WaitFor([&] { return peer_->activations >= 1; }, 120000)) << HsbLog();
  auto g = peer_->Lock();
  // One login of the open's pair status, then 1 + 30 of the master.
  EXPECT_EQ(32u, peer_->logins.size());
  EXPECT_EQ(1u, peer_->copies.size());
}

TEST_F(HsbMasterTest, SilentPartnerReleasesTheOpenWithinTheConnectionTimeout) {
  TestHsbPeer::Script s;
  s.silent = true;
  // An hour for each message: only the pair status's bound lets 'c' go.
  Pair(s, 60);
  StartServer();
  TestDbClient c;
  ASSERT_EQ(0, c.Connect(TestProtoClient::kTcp, tmp_.path(), kRoadPort));
  TestDbReply o = c.OpenArea(areaId_);
  ASSERT_TRUE(o.ok()) << "the open waited for the silent partner";
  EXPECT_EQ(kOk, o.status);
  c.Close();
  peer_->Shut();
}

TEST_F(HsbMasterTest, PairStatusHandOverAndThroughputOverTcp) {
  TestHsbPeer::Script s;
  s.loginStatus = [](int) { return kHsbLoginOk; };
  s.copyHeader.mark = '7';
  s.copyHeader.format = 'E';
  Pair(s);
  StartServer();   // the area stays closed: no client opens it
  const uint64_t t = DiskStamp();
  ASSERT_GT(t, 10u);

  struct Case {
    const char* what;
    uint64_t remoteStamp;
    uint32_t remoteFlags;
    uint8_t s0, s1, s2;
    uint32_t localKind, remoteKind;
  };
  const Case kCases[] = {
      // in step: this side (mode 0) holds the master copy
      {"in step", t - 1, 0, 0x21, 0x14, 0x01, 0x20 | 2, 0x40 | 0x10 | 2},
      {"partner older", t - 5, 0, 0x01, 0x10, 0x01, 0x20 | 2, 0x40 | 0x10 | 2},
      {"partner newer", t + 5, 0, 0x01, 0x10, 0x00, 0x20 | 0x10 | 2, 0x40 | 2},
      {"equal, mode 0 wins", t, 0, 0x01, 0x10, 0x01, 0x20 | 2, 0x40 | 0x10 | 2},
      {"partner open", t - 1, kAreaFlagStamp, 0x01, 0x10, 0x00, 0x20 | 0x10 | 2, 0x40 | 3},
      {"partner being written", t + 5, 1, 0x01, 0x10, 0x01, 0x20 | 2, 0x40 | 0x10 | 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    {
      auto g = peer_->Lock();
      peer_->SetCopyHeaderLocked([&](SrvAreaHeader* h) {
        h->stamp = c.remoteStamp;
        h->flags = c.remoteFlags;
      });
    }
    TestMsg r = Admin('H');
    ASSERT_EQ(0, r.status);
    ASSERT_EQ(28u, r.payload.size());
    EXPECT_EQ(c.s0, uint8_t(r.payload[0]));
    EXPECT_EQ(c.s1, uint8_t(r.payload[1]));
    EXPECT_EQ(c.s2, uint8_t(r.payload[2]));
    EXPECT_EQ(0, uint8_t(r.payload[3]));
    EXPECT_EQ(c.localKind, Be32(r.payload, 4));
    EXPECT_EQ(c.remoteKind, Be32(r.payload, 8));
    EXPECT_EQ(t, Be64(r.payload, 12));
    EXPECT_EQ((c.remoteFlags & kAreaKindMask) ? 0 : c.remoteStamp, Be64(r.payload, 20));
  }

  // Hand-over: refused out of step, done in step (the stamp on disk - 2).
  EXPECT_EQ(uint32_t(-1), Admin('I', 16, true).value);
  EXPECT_EQ(t, DiskStamp());
  {
    auto g = peer_->Lock();
    peer_->SetCopyHeaderLocked([&](SrvAreaHeader* h) {
      h->stamp = t - 1;
      h->flags = 0;
    });
  }
  EXPECT_EQ(0u, Admin('I', 32, true).value);
  EXPECT_EQ(t - 2, DiskStamp());
  // Now the partner holds the current copy: this server may not open it.
  TestMsg h = Admin('H');
  EXPECT_EQ(0, uint8_t(h.payload[2]) & 0x01);
  TestDbClient c;
  ASSERT_EQ(0, c.Connect(TestProtoClient::kTcp, tmp_.path(), kRoadPort));
  TestDbReply o = c.OpenArea(areaId_);
  EXPECT_EQ(30, o.status);

  // The throughput test: 10 s of lists, reported in KB/s.
  TestMsg tp = Admin('I', 4096, true);
  EXPECT_EQ(0u, tp.value);
  ASSERT_EQ(4u, tp.payload.size());
  const uint32_t kbs = Be32(tp.payload, 0);
  ASSERT_TRUE(peer_->WaitFor([&] { return peer_->throughputTests == 1; }));
  auto g = peer_->Lock();
  EXPECT_GE(peer_->throughputBytes, 100u * kHsbThroughputBytes);
  EXPECT_GT(kbs, 0u);
  // What the peer took in over the 10 s, within a second of slack.
  EXPECT_LE(uint64_t(kbs) * 1024 * 9, peer_->throughputBytes + 64 * 1024);
  EXPECT_GE(uint64_t(kbs) * 1024 * 11, peer_->throughputBytes);
}

}  // namespace
