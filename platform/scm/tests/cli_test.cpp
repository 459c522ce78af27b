// t52_scm, the command-line client, end to end: its commands against a real
// t52_scmd, and `run`, which is a manager of its own in the foreground.
#include <filesystem>

#include "platform/scm/tests/scm_fixture.h"

namespace fs = std::filesystem;

// Runs the t52_scm program itself and compares its exit code and its two output streams, so the
// exact wording of messages is part of what is tested. The services are copies of fake_service,
// steered by mode text and by files beside them. Client commands need a manager from StartManager;
// the tests of run use one only to create services, then stop it, because run acts as the manager
// of the same folder and finds the services in its registry.
class ScmCliTest : public ScmTest {};

TEST_F(ScmCliTest, CreateStartQueryStopDelete) {
  StartManager();
  std::string path = Fake("svc");
  CliResult r = Cli({"create", "svc", path, "--display", "The Service", "--start", "auto"});
  ASSERT_EQ(0, r.rc) << r.err;
  EXPECT_EQ("service svc created\n", r.out);
  // The refused create must not touch the stored config: the query below still shows the first
  // display name and auto start.
  r = Cli({"create", "svc", path});
  EXPECT_EQ(1, r.rc);
  EXPECT_EQ("t52_scm: create svc: error 1073: the service exists already\n", r.err);

  r = Cli({"query", "svc"});
  ASSERT_EQ(0, r.rc) << r.err;
  // The whole output is compared, so adding, renaming or reordering a line in query breaks this
  // test.
  EXPECT_EQ("name: svc\ndisplay_name: The Service\npath: " + path +
                "\ntype: own_process\nstart: auto\naccount: \nstate: 1 STOPPED\ncontrols_accepted: 0\n"
                "win32_exit_code: 0\nservice_exit_code: 0 (0x0)\ncheckpoint: 0\nwait_hint: 0\n"
                "pid: 0\n",
            r.out);

  r = Cli({"start", "svc"});   // waits while START_PENDING
  ASSERT_EQ(0, r.rc) << r.err;
  // 5 is stop (1) plus shutdown (4), which the fake accepts by default once it is running.
  EXPECT_NE(std::string::npos, r.out.find("state: 4 RUNNING\ncontrols_accepted: 5\n")) << r.out;
  r = Cli({"start", "svc"});
  EXPECT_EQ(1, r.rc);
  EXPECT_EQ("t52_scm: start svc: error 1056: the service is already running\n", r.err);
  r = Cli({"interrogate", "svc"});
  EXPECT_EQ(0, r.rc) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("state: 4 RUNNING"));

  r = Cli({"stop", "svc"});   // waits while STOP_PENDING
  ASSERT_EQ(0, r.rc) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("state: 1 STOPPED\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("pid: 0\n"));
  r = Cli({"stop", "svc"});
  EXPECT_EQ(1, r.rc);
  EXPECT_EQ("t52_scm: stop svc: error 1062: the service is not running\n", r.err);

  r = Cli({"delete", "svc"});
  ASSERT_EQ(0, r.rc) << r.err;
  r = Cli({"query", "svc"});
  EXPECT_EQ(1, r.rc);
  EXPECT_EQ("t52_scm: query svc: error 1060: no such service\n", r.err);
}

TEST_F(ScmCliTest, StartReportsTheServiceSpecificCode) {
  StartManager();
  // The fake reads the number with base 0, so 0x210113 arrives as 2162963, and it reports STOPPED
  // with 1066 and that code instead of running.
  ASSERT_EQ(0, Cli({"create", "svc", Fake("svc", "fail=0x210113\n")}).rc);
  CliResult r = Cli({"start", "svc"});
  EXPECT_EQ(1, r.rc);
  // The final status goes to standard output even though the command fails; the explanation goes
  // to the error stream.
  EXPECT_NE(std::string::npos, r.out.find("state: 1 STOPPED\ncontrols_accepted: 0\nwin32_exit_code: 1066\n"
                                          "service_exit_code: 2162963 (0x210113)\n"))
      << r.out;
  EXPECT_EQ("t52_scm: start svc: the service stopped: error 1066: the service stopped with an error of "
            "its own, service-specific code 2162963 (0x210113)\n",
            r.err);
}

// No manager is started here, which the last case relies on for error 1722. Bad usage ends with 2,
// a failed request with 1.
TEST_F(ScmCliTest, UsageAndNoManager) {
  struct Case { std::vector<std::string> args; int rc; const char* err; };
  const Case kCases[] = {
      {{}, 2, "usage: t52_scm"},
      {{"start"}, 2, "usage: t52_scm"},
      {{"create", "x"}, 2, "usage: t52_scm"},
      {{"frobnicate", "x"}, 2, "usage: t52_scm"},
      {{"start", "x", "--timeout-ms"}, 2, "usage: t52_scm"},
      {{"query", "x"}, 1, "t52_scm: query x: error 1722: no service manager runs\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    CliResult r = Cli(c.args);
    EXPECT_EQ(c.rc, r.rc);
    // Position 0 means the error output must begin with the text; what follows it is free.
    EXPECT_EQ(0u, r.err.find(c.err)) << r.err;
  }
}

TEST_F(ScmCliTest, RunStopsTheServiceCleanlyOnSigtermAndCtrlC) {
  StartManager();
  // Set to start automatically, so that it would show up as running if run started more than the
  // service it was given.
  ASSERT_EQ(0, Cli({"create", "other", Fake("other"), "--start", "auto"}).rc);
  struct Case { const char* name; int sig; };
  const Case kCases[] = {{"term", SIGTERM}, {"int", SIGINT}};
  for (const Case& c : kCases)
    ASSERT_EQ(0, Cli({"create", c.name, Fake(c.name)}).rc);
  // The registry files outlive the manager, so run can find these services afterwards.
  EXPECT_EQ(0, StopManager());

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string err = tmp_.File(std::string(c.name) + ".err");
    TestChild run = ScmExec(T52_SCM_PATH, {"--dir", dir_, "run", c.name}, "", err);
    ASSERT_TRUE(WaitManager());
    // The signal is sent only once the service runs, so that a stop of a running service is what
    // gets tested.
    ASSERT_TRUE(WaitState(c.name, kPfServiceRunning));
    EXPECT_EQ(kPfServiceStopped, Query("other").currentState);   // run starts its service alone
    uint32_t pid = 0;
    // The pid has to be asked for now, since no manager is left to answer after run ends.
    Query(c.name, &pid);
    ::kill(run.pid(), c.sig);
    EXPECT_EQ(0, run.Wait()) << ScmSlurp(err);
    // The service process must already be gone when run exits, not be left behind to finish alone.
    EXPECT_TRUE(ScmPidGone(pid_t(pid), 0));
    EXPECT_NE(std::string::npos, Events(c.name).find("control 1 thread=main"));   // a stop, not a shutdown
    EXPECT_NE(std::string::npos, Events(c.name).find("stopped"));
    EXPECT_FALSE(fs::exists(dir_ + "/scmd.sock"));
    EXPECT_NE(std::string::npos, ScmSlurp(err).find("service " + std::string(c.name) +
                                                    " stopped (exit code 0, service-specific code 0)"));
  }
}

// When the service fails or dies by itself, run ends with 1 without any signal, unlike the 0 of a
// requested stop.
TEST_F(ScmCliTest, RunEndsWhenItsServiceEnds) {
  StartManager();
  ASSERT_EQ(0, Cli({"create", "bad", Fake("bad", "fail=7\n")}).rc);
  ASSERT_EQ(0, Cli({"create", "crash", Fake("crash")}).rc);
  EXPECT_EQ(0, StopManager());

  // fail=7 makes the fake report 1066 with code 7, and both numbers must reach the message.
  TestChild run = ScmExec(T52_SCM_PATH, {"--dir", dir_, "run", "bad"}, "", tmp_.File("bad.err"));
  EXPECT_EQ(1, run.Wait());
  EXPECT_NE(std::string::npos,
            ScmSlurp(tmp_.File("bad.err")).find("service bad stopped (exit code 1066, service-specific code 7)"));

  ScmTouch(tmp_.File("crash.crash"));   // dies as soon as it runs
  run = ScmExec(T52_SCM_PATH, {"--dir", dir_, "run", "crash"}, "", tmp_.File("crash.err"));
  EXPECT_EQ(1, run.Wait());
  // The fake kills itself with SIGKILL and so never reports STOPPED; the manager has to notice the
  // death and supply 1067.
  EXPECT_NE(std::string::npos, ScmSlurp(tmp_.File("crash.err")).find("ended unexpectedly (error 1067)"));

  // This name was never created, so run must fail on the lookup.
  run = ScmExec(T52_SCM_PATH, {"--dir", dir_, "run", "nosuch"}, "", tmp_.File("nosuch.err"));
  EXPECT_EQ(1, run.Wait());
  EXPECT_NE(std::string::npos, ScmSlurp(tmp_.File("nosuch.err")).find("error 1060: no such service"));
}
