// hsbpair_test.cpp - two real t52_svc as hot-standby partners, each under
// its own t52_scmd with its own directory, named objects and ports (the
// manager passes T52_NAMED_DIR, T52_TCP_PORT and T52_HSB_PORT on): each
// area's HsbAddress names the partner's standby port, HsbMode 0 and 1,
// TimeSync 0; clients commit key groups over TCP to the master.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/scm/tests/scm_fixture.h"
#include "testing/areabuild/areabuild.h"
#include "testing/dbclient.h"
#include "testing/hsbmasterpeer.h"
#include "platform/pf_socket.h"
#include "testing/logguard.h"
#include "testing/tcppeer.h"
#include "tests/e2e/road_fixture.h"

namespace {

constexpr const char* kSvc = "talvero52_server";
constexpr uint16_t kFile = 40;

std::string GroupKey(int g, int i) {
  char k[16];
  std::snprintf(k, sizeof k, "g%02dk%03d", g, i);
  return k;
}

// One server of the pair: its manager, its server directory, its ports.
struct Side {
  std::string root, scm, srv;
  uint16_t tcp = 0, hsb = 0;
  TestChild mgr;

  void Make(const std::string& dir, int mode, uint16_t partnerHsb, int autoActivate) {
    root = dir;
    scm = root + "/scm";
    srv = root + "/srv";
    std::filesystem::create_directories(srv);
    std::filesystem::copy_file(T52_SVC_PATH, srv + "/t52_svc");
    std::filesystem::permissions(srv + "/t52_svc", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
    Configure(mode, partnerHsb, autoActivate);
  }
  // The area table: "demo" with its partner; read at the service's start.
  void Configure(int mode, uint16_t partnerHsb, int autoActivate) {
    std::ofstream(srv + "/t52_serv.ars")
        << "[AreaTable]\r\n<TimeSync=0>\r\n[Area]\r\n<Name='demo'>\r\n<CA1='" << srv
        << "/demo'>\r\n<CloseDelay=0>\r\n<HsbAddress='127.0.0.1:" << partnerHsb << "'>\r\n"
        << "<HsbMode=" << mode << ">\r\n<HsbAutoActivate=" << autoActivate << ">\r\n"
        << "<HsbAutoDiagRecover=1>\r\n<HsbUpdateTime=1>\r\n<HsbConnectionRetry=1>\r\n";
  }
  // The manager with this side's environment, then the service.
  void Start() {
    ::setenv("T52_NAMED_DIR", root.c_str(), 1);
    ::setenv("T52_TCP_PORT", std::to_string(tcp).c_str(), 1);
    ::setenv("T52_HSB_PORT", std::to_string(hsb).c_str(), 1);
    if (mgr.pid() <= 0) {
      mgr = ScmExec(T52_SCMD_PATH, {"--dir", scm}, "", root + "/scmd.log");
      for (int i = 0; i < 2000; ++i) {
        ScmHandle m;
        if (PfScmOpenManager(scm, kPfScManagerConnect, &m.h) == 0) break;
        ::usleep(5000);
      }
      ScmHandle m;
      ASSERT_EQ(0, PfScmOpenManager(scm, kPfScManagerAllAccess, &m.h));
      PfScmServiceConfig c;
      c.name = kSvc;
      c.path = srv + "/t52_svc";
      c.startType = kPfServiceDemandStart;
      ASSERT_EQ(0, PfScmCreateService(m.h, c, kPfServiceAllAccess, nullptr));
    }
    ScmHandle h;
    ASSERT_EQ(0, OpenSvc(&h));
    ASSERT_EQ(0, PfScmStartService(h.h));
    ASSERT_TRUE(WaitSvc(kPfServiceRunning));
  }
  int OpenSvc(ScmHandle* h) {
    ScmHandle m;
    if (int rc = PfScmOpenManager(scm, kPfScManagerConnect, &m.h)) return rc;
    return PfScmOpenService(m.h, kSvc, kPfServiceAllAccess, &h->h);
  }
  PfServiceStatus Status(uint32_t* pid = nullptr) {
    ScmHandle h;
    PfServiceStatus st;
    if (OpenSvc(&h) == 0) PfScmQueryServiceStatus(h.h, &st, pid);
    return st;
  }
  bool WaitSvc(uint32_t state, int ms = 60000) {
    for (int i = 0; i < ms / 10; ++i) {
      if (Status().currentState == state) return true;
      ::usleep(10000);
    }
    return false;
  }
  void Stop() {
    ScmHandle h;
    PfServiceStatus st;
    ASSERT_EQ(0, OpenSvc(&h));
    PfScmControlService(h.h, kPfServiceControlStop, &st);
    ASSERT_TRUE(WaitSvc(kPfServiceStopped));
  }
  void Kill9() {
    uint32_t pid = 0;
    Status(&pid);
    ASSERT_NE(0u, pid);
    ::kill(pid_t(pid), SIGKILL);
    ASSERT_TRUE(WaitSvc(kPfServiceStopped));
  }
  void EndManager() {
    if (mgr.pid() <= 0) return;
    ::kill(mgr.pid(), SIGTERM);
    if (mgr.Wait(30000) == -1) mgr.Kill();
  }
  std::string Hsb() { return ScmSlurp(srv + "/demo.hsb"); }
  // Until the ".hsb" log holds text n times.
  bool WaitHsb(const std::string& text, int ms = 60000, size_t n = 1) {
    for (int i = 0; i < ms / 20; ++i) {
      if (RoadCount(Hsb(), text) >= n) return true;
      ::usleep(20000);
    }
    return false;
  }
  // A client in demo (id 1), attached.
  void Client(TestDbClient* c) {
    ASSERT_EQ(0, c->Connect(TestProtoClient::kTcp, root, tcp));
    ASSERT_EQ(0, c->OpenArea(1).status);
    ASSERT_EQ(0, c->Attach().status);
  }
  // The status of 'c' for demo once the entry is neither a copy nor
  // closing (a copy whose master went closes by itself).
  uint16_t OpenWhenClosed(TestDbClient* c) {
    uint16_t st = 0;
    for (int i = 0; i < 3000; ++i) {
      st = c->OpenArea(1).status;
      if (st != kCopyOpen && st != kClosing) break;
      ::usleep(20000);
    }
    return st;
  }
  // A manager request for demo with the (empty) administrator password.
  TestMsg Admin(uint8_t cmd, uint32_t sub = 0, bool withSub = false) {
    TestProtoClient c;
    EXPECT_EQ(0, c.Connect(TestProtoClient::kTcp, root, tcp));
    TestMsg m, r;
    m.command = cmd;
    m.value = 1;
    m.payload = std::string(24, '\0');
    if (withSub)
      for (int i = 3; i >= 0; --i) m.payload.push_back(char(sub >> (8 * i)));
    EXPECT_EQ(1, c.Call(m, &r, false, 60000));
    return r;
  }
  // 'H': the state code of this side's copy (the local kind's low bits).
  uint32_t LocalStateCode() {
    const TestMsg r = Admin('H');
    if (r.status != 0 || r.payload.size() < 8) return 0;
    return uint8_t(r.payload[7]) & 0x0Fu;
  }

  static constexpr uint16_t kClosing = 41, kCopyOpen = 45;
};

class HsbPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    for (Side* s : {&a_, &b_}) {
      s->tcp = TestFreePort();
      s->hsb = TestFreePort();
    }
    a_.Make(tmp_.File("a"), 0, b_.hsb, 1);
    b_.Make(tmp_.File("b"), 1, a_.hsb, 1);
    std::string err;
    ASSERT_EQ(0, AreaBuildFile((a_.srv + "/demo").c_str(), AreaBuildSpec{}, &err)) << err;
  }
  void TearDown() override {
    // What both sides logged tells which one ended the exchange.
    if (HasFailure())
      for (Side* s : {&a_, &b_})
        ADD_FAILURE() << s->root << ":\n"
                      << s->Hsb() << ScmSlurp(s->srv + "/demo.err") << ScmSlurp(s->root + "/scmd.log");
    for (Side* s : {&a_, &b_}) {
      if (s->Status().currentState == kPfServiceRunning) s->Stop();
      s->EndManager();
    }
    TestExpectCleanLogs(tmp_.path(), {}, {a_.root + "/scmd.log", b_.root + "/scmd.log"});
  }
  // Groups g0 .. g1-1 of n keys each, one commit each, on the master.
  void Commit(int g0, int g1, int n) {
    TestDbClient c;
    a_.Client(&c);
    if (g0 == 0) {
      ASSERT_EQ(0, c.CreateFile(kFile).status);
    }
    for (int g = g0; g < g1; ++g) {
      ASSERT_EQ(0, c.Begin().status);
      for (int i = 0; i < n; ++i) ASSERT_EQ(0, c.Insert(kFile, GroupKey(g, i), "v").status);
      ASSERT_EQ(0, c.Commit().status);
    }
    c.Logout();
  }

  TestTempDir tmp_;
  Side a_, b_;
};

std::string Seg(const std::string& f, uint32_t n) {
  return f.size() >= size_t(n) * 2048 ? f.substr(size_t(n - 1) * 2048, 2048) : std::string();
}

}  // namespace

// The two servers share the machine through the ports their managers pass
// on: each serves its clients on its own client port and listens for its
// partner's master on its own standby port.
TEST_F(HsbPair, TwoServersShareAMachineByTheirPorts) {
  b_.Start();
  a_.Start();
  for (Side* s : {&a_, &b_}) {
    TestDbClient c;
    ASSERT_EQ(0, c.Connect(TestProtoClient::kTcp, s->root, s->tcp)) << s->root;
    uint32_t target = 0;
    ASSERT_EQ(0, PfSckParseDotted("127.0.0.1", &target));
    const int fd = PfSckOpenStream();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, PfSckConnect(fd, target, s->hsb, 5000)) << "the standby listener";
    PfSckClose(fd);
  }
  TestDbClient c;
  a_.Client(&c);
  ASSERT_EQ(0, c.CreateFile(kFile).status);
  EXPECT_EQ(0, c.Insert(kFile, "k", "v").status);
  c.Logout();
}

TEST_F(HsbPair, CopyStreamThenStopInOrder) {
  b_.Start();
  a_.Start();
  Commit(0, 5, 20);
  ASSERT_TRUE(b_.WaitHsb("Data area opened"));
  Commit(5, 10, 20);
  // Quiesce: the master's area closes (last user gone), then the service.
  ASSERT_TRUE(b_.WaitHsb("Data area closed", 120000));
  a_.Stop();
  const std::string m = ScmSlurp(a_.srv + "/demo.ca1"), c = ScmSlurp(b_.srv + "/demo.ca1");
  ASSERT_EQ(m.size(), c.size());
  EXPECT_EQ(m.substr(0, 12), c.substr(0, 12));
  EXPECT_EQ(m.substr(32, 32), c.substr(32, 32));
  // The stamp rule (big-endian at 16): the copy's is one below the master's.
  const auto stamp = [](const std::string& f) {
    uint64_t v = 0;
    for (size_t i = 16; i < 24; ++i) v = v << 8 | uint8_t(f[i]);
    return v;
  };
  EXPECT_EQ(stamp(m) - 1, stamp(c));
  EXPECT_EQ(Seg(m, 3), Seg(c, 3));
  for (uint32_t s = 2; s <= m.size() / 2048; ++s) {
    const std::string x = Seg(m, s), y = Seg(c, s);
    const uint32_t used = uint8_t(x[16]) | uint32_t(uint8_t(x[17])) << 8;
    const size_t n = s == 3 ? 2048 : std::min<size_t>(2048, used + 23);
    ASSERT_EQ(x.substr(0, n), y.substr(0, n)) << "segment " << s;
  }
  // The area opens with its first client; the copies are in step.
  a_.Start();
  TestDbClient again;
  a_.Client(&again);
  EXPECT_TRUE(a_.WaitHsb("Synchronous data area"));
  EXPECT_TRUE(b_.WaitHsb("Data area opened", 60000, 2));
  const std::string log = a_.Hsb();
  EXPECT_EQ(log.find("Synchronization started"), log.rfind("Synchronization started"))
      << "no second full copy\n" << log;
  again.Logout();
}

TEST_F(HsbPair, KillOfTheMasterMidStream) {
  // The standby locks its copies (0x100) until 'I' 256 frees one.
  b_.Configure(1, a_.hsb, 0);
  b_.Start();
  a_.Start();
  Commit(0, 3, 20);
  ASSERT_TRUE(b_.WaitHsb("Data area opened"));
  // Groups for a few seconds, so that the kill finds the stream running
  // and the first groups long sent.
  TestDbClient w;
  a_.Client(&w);
  int groups = 3;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
       groups < 40 || std::chrono::steady_clock::now() < end; ++groups) {
    ASSERT_EQ(0, w.Begin().status);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(0, w.Insert(kFile, GroupKey(groups, i), "v").status);
    ASSERT_EQ(0, w.Commit().status);
  }
  a_.Kill9();
  ASSERT_TRUE(b_.WaitHsb("Connection lost"));

  TestDbClient r;
  ASSERT_EQ(0, r.Connect(TestProtoClient::kTcp, b_.root, b_.tcp));
  EXPECT_EQ(31, b_.OpenWhenClosed(&r)) << "the copy is locked";
  EXPECT_EQ(0u, b_.Admin('I', 256, true).value);
  ASSERT_EQ(0, b_.OpenWhenClosed(&r)) << "'c' opens the copy as working area";
  ASSERT_EQ(0, r.Attach().status);
  int prefix = 0;
  bool gap = false;
  for (int g = 0; g < groups; ++g) {
    int found = 0;
    const int n = g < 3 ? 20 : 10;
    for (int i = 0; i < n; ++i) found += r.Read(kFile, GroupKey(g, i)).key == GroupKey(g, i);
    EXPECT_TRUE(found == 0 || found == n) << "group " << g << " whole or absent: " << found;
    if (found == 0) gap = true;
    EXPECT_FALSE(gap && found != 0) << "groups a prefix of the commit order: " << g;
    if (!gap) prefix = g + 1;
  }
  EXPECT_GE(prefix, 3) << "the groups sent before the stream ran";
  r.Logout();
  b_.Stop();
  RoadAreaCheck check = RoadCheckArea(b_.srv + "/demo");
  EXPECT_TRUE(check.ok);
  EXPECT_EQ(size_t(60 + (prefix - 3) * 10), check.files[kFile].size());
}

TEST_F(HsbPair, KillOfTheMasterMidCopy) {
  // A large master area makes the copy take long enough to be cut.
  std::filesystem::remove(a_.srv + "/demo.ca1");
  AreaBuildSpec big;
  big.segments = 200000;
  std::string err;
  ASSERT_EQ(0, AreaBuildFile((a_.srv + "/demo").c_str(), big, &err)) << err;
  b_.Start();
  a_.Start();
  // The area opens with its first client; its cycle then copies in full.
  TestDbClient opener;
  a_.Client(&opener);
  ASSERT_TRUE(b_.WaitHsb("Synchronization started"));
  a_.Kill9();
  // The pair status of the open was the first connection.
  ASSERT_TRUE(b_.WaitHsb("Disconnect from", 60000, 2)) << b_.Hsb();
  EXPECT_EQ(std::string::npos, b_.Hsb().find("Synchronization completed"));
  const std::string c = ScmSlurp(b_.srv + "/demo.ca1");
  ASSERT_GE(c.size(), 28u);
  EXPECT_EQ(1u, uint8_t(c[27]) & 0x0Fu) << "kind 1: being written";
  EXPECT_EQ(5u, b_.LocalStateCode()) << "'H': the copy is being written";
  TestDbClient r;
  ASSERT_EQ(0, r.Connect(TestProtoClient::kTcp, b_.root, b_.tcp));
  EXPECT_NE(0, r.OpenArea(1).status) << "'c' refuses a copy being written";
  a_.Start();
  TestDbClient again;
  a_.Client(&again);
  EXPECT_TRUE(a_.WaitHsb("Synchronization completed", 300000)) << "the restart copies in full";
  EXPECT_TRUE(b_.WaitHsb("Data area opened"));
}

// A second master for the open copy: one from another address is refused
// at its login and gets nothing; one from the partner's address is kept
// waiting 31 times a second apart for the copy to close, then answered 10.
// The copy stays open and keeps taking the real master's updates.
TEST_F(HsbPair, ForeignPeerAndPrepareOfAnOpenCopy) {
  b_.Start();
  a_.Start();
  TestDbClient w;
  a_.Client(&w);
  ASSERT_EQ(0, w.CreateFile(kFile).status);
  ASSERT_TRUE(b_.WaitHsb("Data area opened"));
  SrvAreaHeader copy{};
  {
    TestHsbMaster impostor;
    ASSERT_EQ(0, impostor.Connect(b_.hsb, "127.0.0.2"));
    uint32_t st = 99;
    ASSERT_EQ(0, impostor.Login("demo", 0, &st));
    EXPECT_EQ(kHsbLoginNoAddress, st);
    ASSERT_EQ(0, impostor.Prepare(copy, &st));
    EXPECT_EQ(kHsbPrepareCreate, st) << "no copy for a peer that is not the partner";
  }
  EXPECT_TRUE(b_.WaitHsb("Connect from 127.0.0.2 refused"));
  {
    TestHsbMaster second;
    ASSERT_EQ(0, second.Connect(b_.hsb, nullptr, 120000));
    uint32_t st = 99, entryState = 0;
    ASSERT_EQ(0, second.Login("demo", 0, &st, &copy, &entryState));
    ASSERT_EQ(kHsbLoginOk, st);
    EXPECT_NE(0u, entryState) << "the copy is open";
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(0, second.Prepare(copy, &st));
    EXPECT_EQ(kHsbPrepareStillOpen, st);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  }
  ASSERT_EQ(0, w.Begin().status);
  ASSERT_EQ(0, w.Insert(kFile, "after", "v").status);
  ASSERT_EQ(0, w.Commit().status);
  w.Logout();
  a_.Stop();
  ASSERT_TRUE(b_.WaitHsb("Data area closed"));
  const std::string log = b_.Hsb();
  EXPECT_EQ(1u, RoadCount(log, "Synchronization started")) << log;
  EXPECT_EQ(0u, RoadCount(log, "Connection lost")) << log;
  b_.Stop();
  RoadAreaCheck check = RoadCheckArea(b_.srv + "/demo");
  EXPECT_TRUE(check.ok);
  EXPECT_EQ(1u, check.files[kFile].size()) << "the update after the wait reached the copy";
}
