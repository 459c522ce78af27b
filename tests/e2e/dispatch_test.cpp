// t52_svc under the real service manager with a configured area and test
// clients over TCP: the road of a database connection ('c' into the area,
// the attach, requests through the dispatcher, the detach), an invalid
// command that ends its connection with the error reply and the error-log
// line, and the statuses of a refused attach.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/svc_fixture.h"
#include "testing/areabuild/areabuild.h"
#include "testing/protoclient.h"

namespace {

constexpr uint16_t kPort = 4722;
constexpr uint16_t kTreeEmpty = 0x0B00;
constexpr uint16_t kTreeNotFound = 0x0300;
constexpr uint16_t kTreeExists = 0x0400;
constexpr uint16_t kTreeNoGreater = 0x4300;
constexpr uint16_t kTreeEnd = 0x8300;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// An entry as the tree commands take it: u8 key length, u16 LE body length
// (key and data), two reserved bytes, key, data. A key alone: no data.
std::string Entry(const std::string& k, const std::string& d) {
  const size_t body = k.size() + d.size();
  return std::string(1, char(k.size())) + char(body & 0xFF) + char(body >> 8) +
         std::string(2, '\0') + k + d;
}
std::string Key(const std::string& k) { return Entry(k, ""); }

class DispatchSvcTest : public SvcDirTest {
 protected:
  void SetUp() override {
    SvcDirTest::SetUp();
    MakeDemoArea(512, 600);
    StartManager();
    ASSERT_EQ(0, Create(kSvcName, exe_));
    ASSERT_EQ(0, Open(kSvcName, &h_));
    ASSERT_EQ(0, PfScmStartService(h_.h));
    PfServiceStatus st;
    ASSERT_TRUE(WaitState(kSvcName, kPfServiceRunning, &st)) << st.currentState;
    TestProtoClient c;
    ASSERT_EQ(0, Connect(&c));
    TestMsg u = Call(&c, 'U', 0);
    ASSERT_EQ(0, u.status);
    id_ = u.value;
  }
  void TearDown() override {
    PfServiceStatus st;
    if (h_.h != nullptr) {
      PfScmControlService(h_.h, kPfServiceControlStop, &st);
      EXPECT_TRUE(WaitState(kSvcName, kPfServiceStopped, &st, 60000)) << st.currentState;
    }
    SvcDirTest::TearDown();
  }
  int Connect(TestProtoClient* c) { return c->Connect(TestProtoClient::kTcp, tmp_.path(), kPort); }
  TestMsg Call(TestProtoClient* c, uint8_t cmd, uint32_t value, uint8_t a = 0,
               const std::string& payload = "", uint8_t b = 0) {
    TestMsg m, r;
    m.command = cmd;
    m.value = value;
    m.a = a;
    m.b = b;
    m.payload = payload;
    EXPECT_EQ(1, c->Call(m, &r)) << "command " << int(cmd);
    return r;
  }
  // A new connection moved into the area.
  std::unique_ptr<TestProtoClient> Join() {
    auto c = std::make_unique<TestProtoClient>();
    EXPECT_EQ(0, Connect(c.get()));
    EXPECT_EQ(0, Call(c.get(), 'c', id_).status);
    return c;
  }
  std::string ErrLog() { return ScmSlurp(srv_ + "/demo.err"); }
  std::string UserLog() { return ScmSlurp(srv_ + "/demo.log"); }
  bool WaitUserLog(const std::string& what, size_t n, int ms = 30000) {
    uint64_t end = ScmNowMs() + uint64_t(ms);
    while (Count(UserLog(), what) < n) {
      if (ScmNowMs() >= end) return false;
      ::usleep(20000);
    }
    return true;
  }

  // A request on file f with payload; value as given.
  TestMsg File(TestProtoClient* c, uint8_t cmd, uint16_t f, const std::string& payload = "",
               uint32_t value = 0) {
    TestMsg m, r;
    m.command = cmd;
    m.file = f;
    m.value = value;
    m.payload = payload;
    EXPECT_EQ(1, c->Call(m, &r)) << "command " << int(cmd);
    return r;
  }

  ScmHandle h_;
  uint32_t id_ = 0;
};

TEST_F(DispatchSvcTest, TheRoadOfAConnection) {
  AllowLogCode(0x10330212);   // "Invalid command received (%d)": the invalid command at the end
  auto c = Join();
  TestMsg r = Call(c.get(), 'd', 0, 255);
  ASSERT_EQ(0, r.status);
  EXPECT_NE(0, r.user);
  EXPECT_EQ(1, r.slot);   // the first slot, + 1
  const uint16_t user = r.user;
  // Login: the user log names the user, the detach logs the logout.
  r = Call(c.get(), 0x71, 0, 0, std::string("e2e-user            ", 20) + '\0' + "e2e-host" + '\0');
  EXPECT_EQ(0, r.status);
  // The file directory of the new area is empty.
  r = Call(c.get(), 0x82, 0, 0, Key("x"));
  EXPECT_EQ(kTreeEmpty, r.status);
  EXPECT_EQ(0, r.error);
  // A file, its entries by key, next and previous, delete.
  r = File(c.get(), 0x78, 40);
  ASSERT_EQ(0, r.status);
  EXPECT_EQ(40u, r.value);
  for (const char* k : {"b", "a", "c"})
    EXPECT_EQ(0, File(c.get(), 0x84, 40, Entry(k, std::string("data-") + k)).status) << k;
  EXPECT_EQ(kTreeExists, File(c.get(), 0x84, 40, Entry("a", "x")).status);
  r = File(c.get(), 0x82, 40, Key("b"));
  ASSERT_EQ(0, r.status);
  EXPECT_EQ(Entry("b", "data-b"), r.payload);
  r = File(c.get(), 0x83, 40, Key("a"), 1);
  ASSERT_EQ(0, r.status);
  EXPECT_EQ(Entry("b", "data-b"), r.payload);
  r = File(c.get(), 0x83, 40, Key("b"), uint32_t(-1));
  ASSERT_EQ(0, r.status);
  EXPECT_EQ(Entry("a", "data-a"), r.payload);
  EXPECT_EQ(kTreeEnd, File(c.get(), 0x83, 40, Key("c"), 1).status);
  EXPECT_EQ(0, File(c.get(), 0x85, 40, Key("b")).status);
  EXPECT_EQ(kTreeNotFound, File(c.get(), 0x82, 40, Key("b")).status);
  // Transactions: a rolled-back insert is gone, a committed one stays.
  EXPECT_EQ(0, Call(c.get(), 0x96, 0).status);
  EXPECT_EQ(0, File(c.get(), 0x84, 40, Entry("r", "rolled back")).status);
  EXPECT_EQ(0, Call(c.get(), 0x98, 0).status);
  EXPECT_EQ(kTreeNoGreater, File(c.get(), 0x82, 40, Key("r")).status);
  EXPECT_EQ(0, Call(c.get(), 0x96, 0).status);
  EXPECT_EQ(0, Call(c.get(), 0x96, 0).status);
  EXPECT_EQ(0, File(c.get(), 0x84, 40, Entry("s", "committed")).status);
  EXPECT_EQ(0, Call(c.get(), 0x97, 0).status);
  EXPECT_EQ(0, Call(c.get(), 0x97, 0).status);
  r = File(c.get(), 0x82, 40, Key("s"));
  ASSERT_EQ(0, r.status);
  EXPECT_EQ(Entry("s", "committed"), r.payload);
  r = Call(c.get(), 0x51, 300, 5);
  EXPECT_EQ(300u, r.length);
  EXPECT_EQ(5u, r.value);
  c->Close();
  ASSERT_TRUE(WaitUserLog("Logout", 1));
  const std::string log = UserLog();
  EXPECT_NE(std::string::npos, log.find("Login e2e-user (e2e-host)")) << log;

  // The slot is free again and the next user number is handed out.
  auto d = Join();
  r = Call(d.get(), 'd', 0, 255);
  ASSERT_EQ(0, r.status);
  EXPECT_EQ(1, r.slot);
  EXPECT_NE(user, r.user);

  // An invalid command: the error reply, the line, the close.
  r = Call(d.get(), 0x50, 0);
  EXPECT_EQ(0xFF, r.error);
  EXPECT_EQ(11, r.status);
  EXPECT_EQ(1u, r.value);
  EXPECT_TRUE(d->WaitClosed());
  EXPECT_NE(std::string::npos, ErrLog().find("Invalid command received (80)")) << ErrLog();
}

TEST_F(DispatchSvcTest, RefusedAttaches) {
  struct Case {
    const char* what;
    uint8_t cmd, a, b;
    uint16_t want;
  };
  // The area's character set is the area builder's (not 47).
  const Case kCases[] = {
      {"first request is not the attach", 0x82, 255, 0, 19},
      {"client character set 47", 'd', 47, 0, 25},
      {"client character set 47, B 47", 'd', 47, 47, 0},
  };
  std::vector<std::unique_ptr<TestProtoClient>> keep;
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    auto c = Join();
    TestMsg r = Call(c.get(), k.cmd, 0, k.a, Key("x"), k.b);
    EXPECT_EQ(k.want, r.status);
    if (k.want != 0) {
      EXPECT_TRUE(c->WaitClosed());
    }
    keep.push_back(std::move(c));
  }
  // 512 KB of cache: 100 x 5 fits, 100 x 6 does not. The joins come first,
  // so the manager's own check lets all six in.
  std::vector<std::unique_ptr<TestProtoClient>> more;
  for (int i = 0; i < 6; ++i) more.push_back(Join());
  int accepted = 1;   // the one above is still attached
  for (auto& c : more) {
    TestMsg r = Call(c.get(), 'd', 0, 255);
    if (r.status == 0) {
      ++accepted;
    } else {
      EXPECT_EQ(50, r.status);
      EXPECT_EQ(5, accepted);
      EXPECT_TRUE(c->WaitClosed());
    }
  }
  EXPECT_EQ(5, accepted);
}

}  // namespace
