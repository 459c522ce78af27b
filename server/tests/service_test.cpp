// The service shell without a manager: the status record's rules, the
// control handler, the run from start to stop with its log lines, a stop
// asked for before the stop event exists, and the running-area count
// across an aborting error.
#include "server/service.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/file.h"
#include "foundation/sysinfo.h"
#include "foundation/thread.h"
#include "platform/pf_winerr.h"
#include "server/alertmgr.h"
#include "server/config.h"
#include "server/connection.h"
#include "srvcore/abort.h"
#include "srvcore/errlog.h"
#include "srvcore/tests/logtest.h"
#include "server/startup.h"
#include "testing/logguard.h"
#include "testing/tempdir.h"

namespace {

using logtest::AfterStamp;
using logtest::Lines;

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    SrvSetServerDir(dir_.path().c_str());
    // Transports of this test's own: named objects in its directory, TCP on
    // a free loopback port, so servers of parallel tests never meet.
    SrvTransportConfig t;
    t.tcpPort = 0;
    t.tcpAddr = htonl(INADDR_LOOPBACK);
    t.objectDir = dir_.path().c_str();
    SrvConSetTransportConfig(t);
  }
  void TearDown() override { TestExpectCleanLogs(dir_.path(), allowedLog_); }
  std::set<uint32_t> allowedLog_;   // codes a test provokes on purpose
  std::vector<std::string> LogTexts() {
    std::vector<std::string> out;
    auto lines = Lines(dir_.File("t52_serv.err"));
    for (size_t i = 1; i < lines.size(); ++i) out.push_back(AfterStamp(lines[i]));
    return out;
  }
  TestTempDir dir_;
};

TEST_F(Service, StatusRecordRules) {
  struct Case {
    uint32_t state;
    int specific;
    uint32_t code, hint;
    uint32_t accepted, checkpoint, win32, svc;   // checkpoint: counted from the first report
  } const kCases[] = {
      {kPfServiceStartPending, 0, 0, 3000, 0, 1, 0, 0},
      {kPfServiceStartPending, 0, 0, 3000, 0, 2, 0, 0},
      {kPfServiceRunning, 0, 0, 0, 5, 0, 0, 0},
      {kPfServiceStopPending, 0, 0, 30000, 5, 3, 0, 0},
      {kPfServiceStopPending, 0, 0, 3000, 5, 4, 0, 0},
      {kPfServiceStopped, 0, 0, 0, 5, 0, 0, 0},
      {kPfServiceStopped, 1, 0x210113, 0, 5, 0, 1066, 0x210113},
      {kPfServiceStopped, 0, 1067, 0, 5, 0, 1067, 0},
  };
  uint32_t base = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.state << " " << c.hint);
    // No control handler is registered here: the record is kept.
    EXPECT_EQ(-kWinErrInvalidHandle, SrvServiceStatus(c.state, c.specific, c.code, c.hint));
    PfServiceStatus st = SrvServiceCurrent();
    if (&c == kCases) base = st.checkPoint - 1;   // the counter lives as long as the process
    EXPECT_EQ(kPfServiceWin32OwnProcess, st.serviceType);
    EXPECT_EQ(c.state, st.currentState);
    EXPECT_EQ(c.accepted, st.controlsAccepted);
    EXPECT_EQ(c.checkpoint == 0 ? 0 : base + c.checkpoint, st.checkPoint);
    EXPECT_EQ(c.win32, st.win32ExitCode);
    EXPECT_EQ(c.svc, st.serviceSpecificExitCode);
    EXPECT_EQ(c.hint, st.waitHint);
  }
}

// Interrogate re-reports the current state: RUNNING keeps checkpoint 0,
// a pending state counts on.
TEST_F(Service, InterrogateReReportsTheState) {
  SrvServiceStatus(kPfServiceRunning, 0, 0, 0);
  SrvServiceCtrl(kPfServiceControlInterrogate);
  PfServiceStatus st = SrvServiceCurrent();
  EXPECT_EQ(kPfServiceRunning, st.currentState);
  EXPECT_EQ(0u, st.checkPoint);
  SrvServiceStatus(kPfServiceStopPending, 0, 0, 3000);
  uint32_t before = SrvServiceCurrent().checkPoint;
  SrvServiceCtrl(kPfServiceControlInterrogate);
  st = SrvServiceCurrent();
  EXPECT_EQ(kPfServiceStopPending, st.currentState);
  EXPECT_EQ(before + 1, st.checkPoint);
  EXPECT_EQ(3000u, st.waitHint);
  EXPECT_TRUE(LogTexts().empty());   // interrogate logs nothing
}

// The whole run on this thread, stopped from another one, as the control
// handler would: the lines come in order, the last one after the stop.
TEST_F(Service, RunFromStartToStop) {
  struct Case {
    uint32_t control;
    const char* line;
  } const kCases[] = {
      {kPfServiceControlStop, "    -    -   i   INIT      Service stop requested"},
      {kPfServiceControlShutdown, "    -    -   i   INIT      Service shutdown requested"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    std::remove(dir_.File("t52_serv.err").c_str());
    std::thread ctrl([&] {
      // Wait for RUNNING and its line (RUNNING is reported first, so a stop
      // sent on the state alone may log before it), with a deadline by the
      // clock: a loaded machine sleeps longer than asked.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      auto running = [&] {
        if (SrvServiceCurrent().currentState != kPfServiceRunning) return false;
        std::vector<std::string> t = LogTexts();
        return t.size() >= 2 && t[1] == "    -    -   i   INIT      Service running";
      };
      while (!running() && std::chrono::steady_clock::now() < end) SysSleep(1);
      SrvServiceCtrl(c.control);
    });
    SrvServiceStatus(kPfServiceStartPending, 0, 0, 3000);
    EXPECT_EQ(0u, SrvServiceRun());
    ctrl.join();
    const std::vector<std::string> want = {
        "    -    -   i   INIT      Service start requested",
        "    -    -   i   INIT      Service running",
        c.line,
        "    -    -   i   INIT      Service stopped",
    };
    EXPECT_EQ(want, LogTexts());
    PfServiceStatus st = SrvServiceCurrent();
    EXPECT_EQ(kPfServiceStopPending, st.currentState);   // STOPPED is the service main's
    EXPECT_EQ(3000u, st.waitHint);
    EXPECT_STREQ("Server", [] {
      static char kind[32];
      SysInfoGet(kind, sizeof kind, kSysInfoKind);
      return kind;
    }());
    EXPECT_TRUE(std::regex_match(std::string(SrvIdentity()),
                                 std::regex(R"(TALVERO_52_1\.8\.12_LNX\d+_)")));
  }
}

// A stop that comes before the stop event exists (the manager went away
// while the service was starting) still ends the wait at once.
TEST_F(Service, StopBeforeTheEventExists) {
  SrvStopRequest(1);
  ASSERT_EQ(0u, SrvStart());
  EXPECT_EQ(1, SrvWaitLoop());
  SrvStop();
  // The request is used up: the next start waits again until told.
  ASSERT_EQ(0u, SrvStart());
  std::thread later([] {
    SysSleep(50);
    SrvStopRequest(0);
  });
  EXPECT_EQ(1, SrvWaitLoop());
  later.join();
  SrvStop();
  EXPECT_EQ(0, SrvWaitLoop());   // no stop event any more: no wait at all
}

// An area thread that an aborting error ends gives its count back.
TEST_F(Service, RunningAreaCountSurvivesAnAbort) {
  allowedLog_ = {kSrvCfgMsgBadItem};
  tSysHandle ended = SysEventCreate(1, 0);
  struct Ctx {
    tSysHandle ended;
    std::atomic<int> seen{-1};
  } ctx{ended};
  ASSERT_EQ(1, SrvThreadStart(
                   [](void* p) -> uint32_t {
                     Ctx* x = static_cast<Ctx*>(p);
                     struct Signal {
                       tSysHandle ev;
                       ~Signal() { SysEventSet(ev); }
                     } signal{x->ended};
                     cSrvRunningArea running;
                     x->seen = SrvRunningAreas();
                     SrvLogError(nullptr, 0x10330214);   // aborting, no session
                     x->seen = 99;                       // not reached
                     return 0;
                   },
                   0, &ctx, 0, nullptr));
  ASSERT_EQ(0, SysWaitTimeout(ended, 10000));
  SysFileClose(ended);
  EXPECT_EQ(1, ctx.seen.load());
  for (int i = 0; i < 1000 && SrvRunningAreas() != 0; ++i) SysSleep(1);
  EXPECT_EQ(0, SrvRunningAreas());
}

// The configuration is loaded at the start: its load codes end the start
// (before RUNNING), a test alert is logged once, and the stop frees the
// table without writing the file.
TEST_F(Service, StartLoadsTheConfiguration) {
  const std::string cfg = dir_.File("t52_serv.ars");
  struct Case {
    const char* text;
    uint32_t rc;
  } const kCases[] = {
      {"<Cache=600>\r\n[AreaTable]\r\n", 0x210115},        // wrong item order
      {"[AreaTable]\r\n[Area]\r\n<TimeSync=0>\r\n", 0x210115},   // a global key in an area
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::remove(dir_.File("t52_serv.err").c_str());
    std::ofstream(cfg, std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_EQ(c.rc, SrvServiceRun());
    EXPECT_EQ(std::vector<std::string>{"    -    -   i   INIT      Service start requested"},
              LogTexts());
    EXPECT_EQ(nullptr, SrvAlertCurrent());   // the alert manager is gone again
  }

  std::remove(dir_.File("t52_serv.err").c_str());
  const std::string good = "[AreaTable]\r\n<AlertTest=1>\r\n[Area]\r\n<CA1='/data/a'>\r\n";
  std::ofstream(cfg, std::ios::binary | std::ios::trunc) << good;
  ASSERT_EQ(0u, SrvStart());
  EXPECT_EQ(1u, gSrvAreaTable.count);
  EXPECT_STREQ("/data/a", gSrvAreaTable.entries[0]->ca[0]);
  EXPECT_EQ(0, gSrvAreaTable.alertTest);   // asked for once, then cleared
  SrvStop();
  EXPECT_EQ(0u, gSrvAreaTable.count);
  EXPECT_EQ(std::vector<std::string>{"    -    -   w   INIT      Alert mail test"}, LogTexts());
  std::ifstream in(cfg, std::ios::binary);
  EXPECT_EQ(good, std::string(std::istreambuf_iterator<char>(in), {}));   // not written
}

}  // namespace
