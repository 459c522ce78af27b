// manager_test.cpp - the database manager over a real TCP connection: a
// server listener with the area table of its own directory in a child
// process, the manager installed, a protocol client here.
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <set>
#include <string>

#include "server/config.h"
#include "srvcore/abort.h"
#include "server/arearun.h"
#include "server/manager.h"
#include "server/startup.h"
#include "server/tests/testserver.h"
#include "engine/areafmt.h"
#include "foundation/systime.h"
#include "testing/logguard.h"
#include "testing/areabuild/areabuild.h"
#include "testing/protoclient.h"
#include "testing/tempdir.h"

namespace {

const std::string kZeroPassword(24, '\0');

// One setting-list item: u8 length, u16 big-endian key, value.
std::string Text(uint16_t key, const std::string& text) {
  std::string v = text + '\0';
  return std::string(1, char(v.size())) + char(key >> 8) + char(key & 0xFF) + v;
}
std::string Number(uint16_t key, uint32_t n) {
  std::string s(1, char(4));
  s += char(key >> 8);
  s += char(key & 0xFF);
  for (int i = 3; i >= 0; --i) s += char((n >> (8 * i)) & 0xFF);
  return s;
}
// Password at payload 0, the list at payload 24 with its end byte.
std::string List(const std::string& password, const std::string& items) {
  return password + items + std::string(1, '\0');
}

class ManagerServer {
 public:
  explicit ManagerServer(const std::string& dir, bool areas = false) : dir_(dir), areas_(areas) {}
  bool Start() {
    std::remove(PortFile().c_str());
    child_ = TestStartChild([this] {
      TestServerSetup(dir_);
      SrvIdentityInit();
      if (SrvAreaTableInit() != 0) return 11;
      SrvMgrInstall();
      if (areas_) SrvAreaRunInstall();
      SrvConListener* l = SrvConListenerCreate(nullptr);
      if (l == nullptr) return kTestServerNoListener;
      {
        std::ofstream f(PortFile() + ".new");
        f << SrvConTcpPort() << "\n";
      }
      std::rename((PortFile() + ".new").c_str(), PortFile().c_str());
      TestChildReady();
      TestChildWaitGo(600000);
      SrvAreaStopAll();
      SrvConListenerDestroy(l);
      SrvAreaTableFree();
      return 0;
    });
    if (!child_.WaitReady(20000)) return false;
    std::ifstream f(PortFile());
    f >> port_;
    return port_ != 0;
  }
  int Stop() {
    child_.Go();
    return child_.Wait(60000);
  }
  int Kill() { return child_.Kill(); }
  uint16_t port() const { return port_; }

 private:
  std::string PortFile() const { return dir_ + "/port"; }
  std::string dir_;
  bool areas_;
  TestChild child_;
  uint16_t port_ = 0;
};

class ManagerTest : public ::testing::Test {
 protected:
  explicit ManagerTest(bool areas = false) : server_(dir_.path(), areas) {}
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    ASSERT_EQ(0, Connect(&client_));
  }
  void TearDown() override {
    client_.Close();
    EXPECT_EQ(0, server_.Stop());
    TestExpectCleanLogs(dir_.path(), allowedLog_);
  }
  std::set<uint32_t> allowedLog_;   // codes a test provokes on purpose
  int Connect(TestProtoClient* c) {
    return c->Connect(TestProtoClient::kTcp, dir_.path(), server_.port());
  }
  TestMsg Call(uint8_t cmd, uint32_t value, const std::string& payload = "", uint8_t a = 0,
               TestProtoClient* c = nullptr) {
    TestMsg m, r;
    m.command = cmd;
    m.value = value;
    m.a = a;
    m.payload = payload;
    EXPECT_EQ(1, (c ? c : &client_)->Call(m, &r));
    return r;
  }
  // Adds an area named name with area file path dir/name: its id.
  uint32_t Add(const std::string& name, const std::string& more = "") {
    TestMsg r = Call('V', 0,
                     List(kZeroPassword, Text(2201, name) + Text(2001, dir_.File(name)) +
                                             Number(2010, 2048) + more));
    EXPECT_EQ(0, r.status) << name;
    return r.value;
  }
  std::string ConfigFile() {
    std::ifstream in(dir_.File("t52_serv.ars"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TestTempDir dir_;
  ManagerServer server_;
  TestProtoClient client_;
};

TEST_F(ManagerTest, BadInputAnswersWithItsStatusAndTheNextCommandWorks) {
  const uint32_t id = Add("alpha");
  std::string wrong = kZeroPassword;
  wrong[23] = 1;   // 23 right bytes are still wrong
  struct Case {
    const char* what;
    uint8_t cmd, a;
    uint32_t value;
    std::string payload;
    uint16_t status;
  };
  const Case kCases[] = {
      {"U beyond the entries", 'U', 1, 0, "", 20},
      {"U by value 1024", 'U', 255, 1024, "", 20},
      {"U by value past the count", 'U', 255, 3, "", 20},
      {"Z", 'Z', 0, 0, "", 20},
      {"unknown letter", 'q', 0, 0, "", 19},
      {"[", '[', 0, 0, "", 24},
      {"W missing id", 'W', 0, 999, List(kZeroPassword, Text(2201, "x")), 21},
      {"] missing id", ']', 0, 999, kZeroPassword, 21},
      {"a missing id", 'a', 0, 999, kZeroPassword, 21},
      {"a on a closed area", 'a', 0, id, kZeroPassword, 26},
      {"b on a closed area", 'b', 0, id, kZeroPassword, 26},
      {"c missing id", 'c', 0, 999, "", 21},
      {"V wrong password", 'V', 0, 0, List(wrong, Text(2201, "beta")), 23},
      {"_ wrong password", '_', 0, 0, wrong, 23},
      {"_ no password at all", '_', 0, 0, "", 23},
      {"J wrong password", 'J', 0, 0, wrong, 23},
      {"V same name", 'V', 0, 0,
       List(kZeroPassword, Text(2201, "ALPHA") + Text(2001, dir_.File("other"))), 24},
      {"V same first file", 'V', 0, 0,
       List(kZeroPassword, Text(2201, "gamma") + Text(2001, dir_.File("alpha"))), 24},
      {"V text the file cannot keep", 'V', 0, 0, List(kZeroPassword, Text(2201, "it's")), 29},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TestMsg r = Call(c.cmd, c.value, c.payload, c.a);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(0, r.error);
    // The table is unchanged and the manager still answers.
    TestMsg u = Call('U', 0, "", 0);
    EXPECT_EQ(0, u.status);
    EXPECT_EQ(id, u.value);
    EXPECT_EQ(0, Call('_', 0, kZeroPassword).status);
    EXPECT_EQ(20, Call('U', 0, "", 1).status);   // still one entry
  }
  EXPECT_EQ(std::string::npos, ConfigFile().find("beta"));
  EXPECT_EQ(std::string::npos, ConfigFile().find("gamma"));
}

TEST_F(ManagerTest, UnknownKeyInAListEndsTheConnectionWithItsErrorAndFreesTheTable) {
  allowedLog_ = {kSrvMsgBadAreaInfo};
  Add("alpha");
  TestMsg r = Call('V', 0, List(kZeroPassword, Text(2201, "beta") + Number(4321, 1)));
  EXPECT_EQ(0xFF, r.error);
  EXPECT_EQ(11, r.status);   // a request error
  EXPECT_EQ(1u, r.value);    // severity E1
  EXPECT_TRUE(client_.WaitClosed());
  // The area-table mutex was released: another connection gets answers.
  TestProtoClient other;
  ASSERT_EQ(0, Connect(&other));
  EXPECT_EQ(0, Call('U', 0, "", 0, &other).status);
  EXPECT_EQ(20, Call('U', 0, "", 1, &other).status);   // beta was not added
  TestMsg k = Call('K', 0, List(kZeroPassword, Number(999, 1)), 0, &other);
  EXPECT_EQ(0xFF, k.error);
  EXPECT_TRUE(other.WaitClosed());
  TestProtoClient third;
  ASSERT_EQ(0, Connect(&third));
  EXPECT_EQ(0, Call('_', 0, kZeroPassword, 0, &third).status);
  std::string log;
  {
    std::ifstream in(dir_.File("t52_serv.err"));
    std::stringstream s;
    s << in.rdbuf();
    log = s.str();
  }
  EXPECT_NE(std::string::npos, log.find("Invalid area info received")) << log;
}

TEST_F(ManagerTest, AddChangeRemoveAndPassword) {
  const uint32_t a = Add("a1"), b = Add("b1"), c = Add("c1");
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // 'W' gives the entry a new id: the old one is gone.
  TestMsg w = Call('W', b, List(kZeroPassword, Text(2201, "b2") + Text(2001, dir_.File("b2"))));
  EXPECT_EQ(0, w.status);
  const uint32_t b2 = w.value;
  EXPECT_GT(b2, c);
  EXPECT_EQ(21, Call('W', b, List(kZeroPassword, Text(2201, "b3"))).status);
  EXPECT_EQ(b2, Call('U', 0, "", 1).value);
  // Removing the middle entry moves the last one into its index.
  EXPECT_EQ(0, Call(']', b2, kZeroPassword).status);
  EXPECT_EQ(c, Call('U', 0, "", 1).value);
  EXPECT_EQ(20, Call('U', 0, "", 2).status);
  EXPECT_NE(std::string::npos, ConfigFile().find("'c1'"));
  EXPECT_EQ(std::string::npos, ConfigFile().find("'b2'"));

  // A new administrator password: the old one fails, the new one works.
  std::string pw = "new-password-of-24-bytes";
  ASSERT_EQ(24u, pw.size());
  EXPECT_EQ(0, Call('^', 0, kZeroPassword + pw).status);
  EXPECT_EQ(23, Call('_', 0, kZeroPassword).status);
  EXPECT_EQ(0, Call('_', 0, pw).status);
  EXPECT_EQ(23, Call(']', a, kZeroPassword).status);
  EXPECT_EQ(a, Call('U', 0, "", 0).value);
  // Global list: reply and apply.
  TestMsg j = Call('J', 0, pw);
  EXPECT_EQ(0, j.status);
  EXPECT_GT(j.length, 33u);
  EXPECT_EQ(0, Call('K', 0, List(pw, Number(2101, 1))).status);   // ProtocolCRC
  EXPECT_EQ(1u, Call('N', 0).value);
}

TEST_F(ManagerTest, IdentityEchoAndClosingCommands) {
  TestMsg p = Call('P', 100, "", 7);
  EXPECT_EQ(100u, p.length);
  EXPECT_EQ(7u, p.value);
  EXPECT_EQ(32u, Call('P', 3).length);
  EXPECT_EQ(2072u, Call('P', 5000).length);
  EXPECT_EQ(0, Call('T', 0).status);
  EXPECT_EQ(0, Call(0x60, 0).status);

  TestMsg m, r;
  m.command = 'F';
  ASSERT_EQ(1, client_.Call(m, &r));
  // The text starts at byte 28, inside the header's last field.
  std::string wire = TestMsgWire(r, false);
  ASSERT_GE(r.length, 29u);
  EXPECT_EQ(0, std::memcmp(wire.data() + 28, "TALVERO_52_", 11));
  EXPECT_TRUE(client_.WaitClosed());

  TestProtoClient g;
  ASSERT_EQ(0, Connect(&g));
  m.command = 'G';
  ASSERT_EQ(1, g.Call(m, &r));
  EXPECT_EQ(33u, r.length);
  EXPECT_TRUE(g.WaitClosed());
}

// Under a CRC mode bytes 28-31 carry the reply's CRC: the identity text
// starts after the header there, and the CRC checks.
TEST_F(ManagerTest, IdentityUnderCrcLeavesTheCrcField) {
  for (uint8_t mode : {uint8_t(1), uint8_t(2)}) {
    SCOPED_TRACE(int(mode));
    TestProtoClient c;
    ASSERT_EQ(0, Connect(&c));
    TestMsg m, r;
    m.command = 'O';
    m.a = mode;
    ASSERT_EQ(1, c.Call(m, &r));
    m = TestMsg{};
    m.command = 'F';
    std::string wire;
    ASSERT_TRUE(c.Send(m, true));
    ASSERT_EQ(1, c.Receive(&wire));
    EXPECT_TRUE(TestMsgCrcOk(wire));
    ASSERT_TRUE(TestMsgParse(wire, &r));
    ASSERT_GE(r.length, 33u);
    EXPECT_EQ(0, std::memcmp(wire.data() + 32, "TALVERO_52_", 11));
    EXPECT_EQ('\0', wire[r.length - 1]);
    EXPECT_TRUE(c.WaitClosed());
  }
}

// No area thread is installed in this server: 'c' on a closed area says so
// and leaves the entry closed.
TEST_F(ManagerTest, OpenWithoutAnAreaThreadAnswersNoThread) {
  const uint32_t id = Add("alpha");
  EXPECT_EQ(42, Call('c', id).status);
  EXPECT_EQ(42, Call('c', id).status);
  EXPECT_EQ(26, Call('a', id, kZeroPassword).status);
}

}  // namespace

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}
uint32_t Be32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
         uint32_t(uint8_t(s[at + 2])) << 8 | uint32_t(uint8_t(s[at + 3]));
}

// The same server with the area run time installed, and areas made by the
// area builder.
class AreaRunTest : public ManagerTest {
 protected:
  AreaRunTest() : ManagerTest(true) {}
  void Build(const std::string& name) {
    std::string error;
    ASSERT_EQ(0, AreaBuildFile(dir_.File(name).c_str(), AreaBuildSpec{}, &error)) << error;
  }
  std::string UserLog(const std::string& name) { return Slurp(dir_.File(name + ".log")); }
  // Waits until the user log of name holds what n times: true in time.
  bool WaitLog(const std::string& name, const std::string& what, size_t n, int ms = 60000) {
    for (int waited = 0; waited < ms; waited += 50) {
      if (Count(UserLog(name), what) >= n) return true;
      usleep(50 * 1000);
    }
    return false;
  }
  // The header of area file 1 says closed: open bit clear, closed charset.
  void ExpectClosedHeader(const std::string& name) {
    std::string h = Slurp(dir_.File(name + ".ca1")).substr(0, 132);
    ASSERT_EQ(132u, h.size());
    EXPECT_EQ(0u, Be32(h, 24) & 0x10) << "open flag";
    EXPECT_EQ(kAreaBuildCharset, uint8_t(h[14])) << "charset of a closed area";
  }
};

TEST_F(AreaRunTest, OpenJoinIdleCloseAndStopWithAnOpenArea) {
  Build("demo");
  const uint32_t id = Add("demo", Number(2016, 0));   // CloseDelay 0
  EXPECT_EQ(0, Call('c', id).status);
  EXPECT_EQ(1u, Count(UserLog("demo"), "Data area opened ("));
  // A second connection joins the open area.
  TestProtoClient second;
  ASSERT_EQ(0, Connect(&second));
  EXPECT_EQ(0, Call('c', id, "", 0, &second).status);
  EXPECT_EQ(1u, Count(UserLog("demo"), "Data area opened ("));
  // Moved into the area: without a dispatcher their next request ends them.
  TestMsg m, r;
  m.command = 'N';
  EXPECT_EQ(0, client_.Call(m, &r));
  EXPECT_EQ(0, second.Call(m, &r));
  // No user is left: the area closes by itself (about 7 s + CloseDelay).
  ASSERT_TRUE(WaitLog("demo", "Data Area closed", 1));
  ExpectClosedHeader("demo");

  // Open once more and stop the server with it open: the final
  // checkpoint leaves the header closed.
  TestProtoClient third;
  ASSERT_EQ(0, Connect(&third));
  // Until the closed area is back in state 0 'c' answers 41 (closing).
  uint16_t status = 41;
  for (int i = 0; i < 1000 && status == 41; ++i) {
    status = Call('c', id, "", 0, &third).status;
    if (status == 41) usleep(10000);
  }
  EXPECT_EQ(0, status);
  EXPECT_EQ(2u, Count(UserLog("demo"), "Data area opened ("));
  third.Close();
  client_.Close();
  EXPECT_EQ(0, server_.Stop());
  EXPECT_EQ(2u, Count(UserLog("demo"), "Data Area closed"));
  ExpectClosedHeader("demo");
  ASSERT_TRUE(server_.Start());   // for TearDown
  ASSERT_EQ(0, Connect(&client_));
}

TEST_F(AreaRunTest, MissingFileStopAndStatuses) {
  const uint32_t missing = Add("nofile");
  EXPECT_EQ(20, Call('c', missing).status);   // area file 1 does not open
  EXPECT_EQ(26, Call('a', missing, kZeroPassword).status);
  EXPECT_EQ(20, Call('c', missing).status);   // still closed, same answer

  Build("demo");
  const uint32_t id = Add("demo", Number(2016, 600));   // no idle close in this test
  TestProtoClient user;
  ASSERT_EQ(0, Connect(&user));
  EXPECT_EQ(0, Call('c', id, "", 0, &user).status);
  EXPECT_EQ(25, Call(']', id, kZeroPassword).status);   // not closed: no removal
  EXPECT_EQ(0, Call('a', id, kZeroPassword).status);    // no session attached: stops
  ASSERT_TRUE(WaitLog("demo", "Data Area closed", 1));
  EXPECT_EQ(26, Call('b', id, kZeroPassword).status);
  ExpectClosedHeader("demo");
  for (int i = 0; i < 500 && Call(']', id, kZeroPassword).status == 25; ++i) usleep(20000);
  EXPECT_EQ(20, Call('U', 0, "", 1).status);   // removed: only "nofile" is left
}

// A configured window that is active now: the area opens read-only in it,
// its files do not change while it is open, and a copy taken meanwhile
// opens as a complete area.
TEST_F(AreaRunTest, BackupWindowKeepsTheFilesStillAndACopyOpens) {
  Build("demo");
  SysTimeParts p{};
  SysTimeToParts(&p, 1, SysTimeNow());
  int start = (p.hour * 60 + p.minute + 1440 - 1) % 1440;
  std::string window;
  window += char(7);
  window += char(2017 >> 8);
  window += char(2017 & 0xFF);
  window += char(start / 60);
  window += char(start % 60);
  window += char(0);
  window += char(0);
  window += char(0);
  window += char(120);   // 120 minutes
  window += char(0x7F);  // every day
  const uint32_t id = Add("demo", Number(2016, 600) + window);
  TestProtoClient user;   // moves into the area
  ASSERT_EQ(0, Connect(&user));
  EXPECT_EQ(0, Call('c', id, "", 0, &user).status);
  const std::string log = UserLog("demo");
  EXPECT_EQ(1u, Count(log, "Data area opened read only")) << log;
  EXPECT_EQ(1u, Count(log, "Backup-Event started")) << log;
  const std::string before = Slurp(dir_.File("demo.ca1"));
  // The flush timer and backup ticks run meanwhile.
  usleep(3 * 1000 * 1000);
  EXPECT_EQ(before, Slurp(dir_.File("demo.ca1")));
  EXPECT_EQ(27, Call('a', id, kZeroPassword).status);   // in a backup window

  // The copy opens as an area of its own.
  {
    std::ofstream(dir_.File("copy.ca1"), std::ios::binary) << Slurp(dir_.File("demo.ca1"));
  }
  TestProtoClient other;
  ASSERT_EQ(0, Connect(&other));
  const uint32_t copy = Add("copy", Number(2016, 600));
  EXPECT_EQ(0, Call('c', copy, "", 0, &other).status);
  EXPECT_EQ(1u, Count(UserLog("copy"), "Data area opened ("));
}

// An area left open by a crash: the next 'c' waits while it is recovered
// and joins it; without the repair diagnosis the area keeps its repair flag,
// so the answer is 43 (opened, but not repaired), never a plain success
// without a join.
TEST_F(AreaRunTest, OpenAfterACrashWaitsForTheRecoveryAndJoins) {
  Build("demo");
  // The header as a crash leaves it: open state (charset + 50, open flag).
  {
    std::fstream f(dir_.File("demo.ca1"), std::ios::in | std::ios::out | std::ios::binary);
    uint8_t img[kAreaHeaderSize];
    ASSERT_TRUE(f.read(reinterpret_cast<char*>(img), sizeof img));
    SegSwapAreaHeader(img);
    SrvAreaHeader h;
    std::memcpy(&h, img, sizeof h);
    h.charset = uint8_t(h.charset + kAreaOpenOffset);
    h.flags |= kAreaFlagOpen;
    AreaHeaderSeal(&h, img);
    f.seekp(0);
    ASSERT_TRUE(f.write(reinterpret_cast<const char*>(img), sizeof img));
  }
  const uint32_t id = Add("demo", Number(2016, 600));
  TestProtoClient again;
  ASSERT_EQ(0, Connect(&again));
  TestMsg r = Call('c', id, "", 0, &again);
  EXPECT_EQ(43, r.status);   // joined, the repair still due
  EXPECT_EQ(1u, Count(UserLog("demo"), "Data area opened ("));
  // Joined: its next request goes to the (absent) dispatcher and ends it.
  TestMsg m, reply;
  m.command = 'N';
  EXPECT_EQ(0, again.Call(m, &reply));
}

}  // namespace
