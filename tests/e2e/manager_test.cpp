// t52_svc under the real service manager with a configured area, a test
// client over TCP: the manager lists the area, 'c' opens and joins it, a
// second 'c' joins the open area, the area closes by itself after its last
// user, and a stop with the area open leaves its header closed.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/e2e/svc_fixture.h"
#include "testing/areabuild/areabuild.h"
#include "testing/protoclient.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kName = kSvcName;
constexpr uint16_t kPort = 4722;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class MgrSvcTest : public SvcDirTest {
 protected:
  void SetUp() override {
    SvcDirTest::SetUp();
    MakeDemoArea(2048, 0);
  }
  int Connect(TestProtoClient* c) { return c->Connect(TestProtoClient::kTcp, tmp_.path(), kPort); }
  TestMsg Call(TestProtoClient* c, uint8_t cmd, uint32_t value, uint8_t a = 0) {
    TestMsg m, r;
    m.command = cmd;
    m.value = value;
    m.a = a;
    EXPECT_EQ(1, c->Call(m, &r));
    return r;
  }
  std::string UserLog() { return ScmSlurp(srv_ + "/demo.log"); }
  bool WaitUserLog(const std::string& what, size_t n, int ms = 60000) {
    uint64_t end = ScmNowMs() + uint64_t(ms);
    while (Count(UserLog(), what) < n) {
      if (ScmNowMs() >= end) return false;
      ::usleep(20000);
    }
    return true;
  }
};

TEST_F(MgrSvcTest, ListOpenJoinIdleCloseAndStopWithTheAreaOpen) {
  StartManager();
  ASSERT_EQ(0, Create(kName, exe_));
  ScmHandle h;
  ASSERT_EQ(0, Open(kName, &h));
  ASSERT_EQ(0, PfScmStartService(h.h));
  PfServiceStatus st;
  ASSERT_TRUE(WaitState(kName, kPfServiceRunning, &st)) << st.currentState;

  TestProtoClient first, second;
  ASSERT_EQ(0, Connect(&first));
  TestMsg u = Call(&first, 'U', 0);
  ASSERT_EQ(0, u.status);
  const uint32_t id = u.value;
  EXPECT_NE(std::string::npos, u.payload.find("demo"));
  EXPECT_EQ(20, Call(&first, 'U', 0, 1).status);   // one entry only

  EXPECT_EQ(0, Call(&first, 'c', id).status);
  EXPECT_EQ(1u, Count(UserLog(), "Data area opened ("));
  ASSERT_EQ(0, Connect(&second));
  EXPECT_EQ(0, Call(&second, 'c', id).status);   // joins: no second open
  EXPECT_EQ(1u, Count(UserLog(), "Data area opened ("));
  first.Close();
  second.Close();
  ASSERT_TRUE(WaitUserLog("Data Area closed", 1));

  // The close logs its line before the files are closed: until then 'c'
  // answers 41 (closing), the connection staying with the manager.
  TestProtoClient third;
  ASSERT_EQ(0, Connect(&third));
  uint16_t status = 41;
  for (int i = 0; i < 1000 && status == 41; ++i) {
    status = Call(&third, 'c', id).status;
    if (status == 41) ::usleep(10000);
  }
  EXPECT_EQ(0, status);
  EXPECT_EQ(2u, Count(UserLog(), "Data area opened ("));
  ASSERT_EQ(0, PfScmControlService(h.h, kPfServiceControlStop, &st));
  ASSERT_TRUE(WaitState(kName, kPfServiceStopped, &st, 60000)) << st.currentState;
  EXPECT_EQ(0u, st.win32ExitCode);
  EXPECT_EQ(2u, Count(UserLog(), "Data Area closed"));
  // Closed cleanly: the open flag is clear, the charset is the closed one.
  std::string hdr = ScmSlurp(srv_ + "/demo.ca1").substr(0, 132);
  ASSERT_EQ(132u, hdr.size());
  EXPECT_EQ(0, uint8_t(hdr[27]) & 0x10);
  EXPECT_EQ(kAreaBuildCharset, uint8_t(hdr[14]));
}

}  // namespace
