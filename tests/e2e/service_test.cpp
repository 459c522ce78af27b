// t52_svc under the real service manager: start, query, interrogate and
// stop with the server's own log lines, a stop by the manager's shutdown
// and by its death, and a start from a console.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/pf_winerr.h"
#include "tests/e2e/svc_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kName = kSvcName;

class SvcTest : public SvcDirTest {
 protected:

  void StartAndWaitRunning(ScmHandle* h, uint32_t* pid) {
    StartManager();
    ASSERT_EQ(0, Create(kName, exe_));
    ASSERT_EQ(0, Open(kName, h));
    ASSERT_EQ(0, PfScmStartService(h->h));
    PfServiceStatus st;
    ASSERT_TRUE(WaitState(kName, kPfServiceRunning, &st)) << st.currentState;
    ASSERT_EQ(0, PfScmQueryServiceStatus(h->h, &st, pid));
    ASSERT_TRUE(WaitLog({"Service start requested", "Service running"}));
  }

  std::vector<std::string> Log() { return ServerLog(srv_); }

  bool WaitLog(const std::vector<std::string>& want, int timeoutMs = 20000) {
    uint64_t end = ScmNowMs() + uint64_t(timeoutMs);
    for (;;) {
      if (Log() == want) return true;
      if (ScmNowMs() >= end) return false;
      ::usleep(5000);
    }
  }

};

TEST_F(SvcTest, StartQueryInterrogateStop) {
  StartManager();
  ASSERT_EQ(0, Create(kName, exe_));
  ScmHandle h;
  ASSERT_EQ(0, Open(kName, &h));
  ASSERT_EQ(0, PfScmStartService(h.h));

  // The states seen while starting: START_PENDING (the manager's, then the
  // service's own with its hint of 3000 ms and nothing accepted), then
  // RUNNING, never back.
  std::vector<PfServiceStatus> seen;
  uint32_t pid = 0;
  uint64_t end = ScmNowMs() + 20000;
  for (;;) {
    PfServiceStatus st;
    ASSERT_EQ(0, PfScmQueryServiceStatus(h.h, &st, &pid));
    if (seen.empty() || seen.back().currentState != st.currentState ||
        seen.back().checkPoint != st.checkPoint)
      seen.push_back(st);
    if (st.currentState == kPfServiceRunning || ScmNowMs() >= end) break;
    ::usleep(500);
  }
  ASSERT_EQ(kPfServiceRunning, seen.back().currentState);
  for (size_t i = 0; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(kPfServiceStartPending, seen[i].currentState);
    EXPECT_EQ(0u, seen[i].controlsAccepted);
    // The service's own report (the manager's has checkpoint 0).
    if (seen[i].checkPoint != 0) {
      EXPECT_EQ(3000u, seen[i].waitHint);
    }
  }
  // The run begins only after its START_PENDING report went through.
  ASSERT_TRUE(WaitLog({"Service start requested", "Service running"}));

  PfServiceStatus st;
  ASSERT_EQ(0, PfScmQueryServiceStatus(h.h, &st, &pid));
  EXPECT_EQ(kPfServiceRunning, st.currentState);
  EXPECT_EQ(kPfServiceAcceptStop | kPfServiceAcceptShutdown, st.controlsAccepted);
  EXPECT_EQ(0u, st.checkPoint);
  EXPECT_EQ(0u, st.waitHint);
  EXPECT_EQ(0u, st.win32ExitCode);
  EXPECT_GT(pid, 0u);
  EXPECT_EQ(-kWinErrServiceAlreadyRunning, PfScmStartService(h.h));

  ASSERT_EQ(0, PfScmControlService(h.h, kPfServiceControlInterrogate, &st));
  EXPECT_EQ(kPfServiceRunning, st.currentState);
  EXPECT_EQ(0u, st.checkPoint);

  // The handler reports STOP_PENDING before it returns; the run re-reports
  // it with 3000 ms while it stops.
  ASSERT_EQ(0, PfScmControlService(h.h, kPfServiceControlStop, &st));
  EXPECT_EQ(kPfServiceStopPending, st.currentState);
  EXPECT_TRUE(st.waitHint == 30000u || st.waitHint == 3000u) << st.waitHint;
  EXPECT_EQ(kPfServiceAcceptStop | kPfServiceAcceptShutdown, st.controlsAccepted);
  EXPECT_GT(st.checkPoint, 0u);
  ASSERT_TRUE(WaitState(kName, kPfServiceStopped, &st));
  EXPECT_EQ(0u, st.win32ExitCode);
  EXPECT_EQ(0u, st.serviceSpecificExitCode);
  EXPECT_TRUE(ScmPidGone(pid_t(pid)));
  EXPECT_EQ((std::vector<std::string>{"Service start requested", "Service running",
                                      "Service stop requested", "Service stopped"}),
            Log());

  // It starts again after a stop.
  ASSERT_EQ(0, PfScmStartService(h.h));
  ASSERT_TRUE(WaitState(kName, kPfServiceRunning, &st));
  ASSERT_EQ(0, PfScmControlService(h.h, kPfServiceControlStop, &st));
  ASSERT_TRUE(WaitState(kName, kPfServiceStopped, &st));
  EXPECT_EQ(8u, Log().size());
}

// The manager's own end sends SHUTDOWN: the server stops in order.
TEST_F(SvcTest, ManagerShutdownStopsTheServer) {
  ScmHandle h;
  uint32_t pid = 0;
  StartAndWaitRunning(&h, &pid);
  EXPECT_EQ(0, StopManager());
  EXPECT_TRUE(ScmPidGone(pid_t(pid)));
  EXPECT_EQ((std::vector<std::string>{"Service start requested", "Service running",
                                      "Service shutdown requested", "Service stopped"}),
            Log());
}

// A killed manager leaves no server that nobody can stop: the server sees
// its control socket close and stops itself in order.
TEST_F(SvcTest, KilledManagerLeavesNoOrphan) {
  ScmHandle h;
  uint32_t pid = 0;
  StartAndWaitRunning(&h, &pid);
  ASSERT_EQ(0, ::kill(mgr_.pid(), SIGKILL));
  EXPECT_EQ(128 + SIGKILL, mgr_.Wait());
  running_ = false;
  EXPECT_TRUE(ScmPidGone(pid_t(pid)));
  EXPECT_EQ((std::vector<std::string>{"Service start requested", "Service running",
                                      "Service shutdown requested", "Service stopped"}),
            Log());
}

// A configuration that cannot load fails the start: the manager records
// 1066 with the server's code, and the server log says why; it never ran.
TEST_F(SvcTest, ConfigurationThatCannotLoadFailsTheStartWith1066) {
  {
    std::ofstream cfg(srv_ + "/t52_serv.ars", std::ios::binary);
    cfg << "<Cache=600>\r\n[AreaTable]\r\n";   // an area key before the table
  }
  StartManager();
  ASSERT_EQ(0, Create(kName, exe_));
  ScmHandle h;
  ASSERT_EQ(0, Open(kName, &h));
  PfScmStartService(h.h);   // the start may already report the failure
  PfServiceStatus st;
  ASSERT_TRUE(WaitState(kName, kPfServiceStopped, &st));
  EXPECT_EQ(1066u, st.win32ExitCode);
  EXPECT_EQ(0x210115u, st.serviceSpecificExitCode);
  const std::vector<std::string> log = Log();
  ASSERT_EQ(2u, log.size());
  EXPECT_EQ("Service start requested", log[0]);
  EXPECT_NE(std::string::npos, log[1].find("S   INIT      Area table read error")) << log[1];
}

// From a console the dispatcher cannot start: banner, failure line, 3.
TEST_F(SvcTest, ConsoleStartPrintsBannerAndFails) {
  const std::string out = tmp_.File("console.out");
  TestChild c = ScmExec(exe_, {}, out);
  EXPECT_EQ(3, c.Wait());
  EXPECT_EQ(
      "\n  TALVERO 52 Server \n"
      "  Version 1.8.12 - Linux 64-Bit\n\n"
      "  Initializing... (Please wait)\n\n"
      "  Start of service failed!\n\n",
      ScmSlurp(out));
  EXPECT_FALSE(fs::exists(srv_ + "/t52_serv.err"));   // nothing to log before the service runs
}

}  // namespace
