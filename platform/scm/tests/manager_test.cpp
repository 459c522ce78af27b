// The service manager end to end: t52_scmd, the client calls and a fake
// service over real sockets and processes.
#include <filesystem>
#include <grp.h>

#include "platform/pf_winerr.h"
#include "platform/scm/tests/scm_fixture.h"

namespace fs = std::filesystem;

// One service goes through START_PENDING, RUNNING, STOP_PENDING and STOPPED, then round again. The
// same handle carries through, so it has to stay usable across a full stop and a second start.
TEST_F(ScmTest, StartQueryInterrogateStop) {
  StartManager();
  // With start_wait the fake service stays in START_PENDING until svc.go exists, so the pending
  // state can be examined without racing the service.
  ASSERT_EQ(0, Create("svc", Fake("svc", "start_wait=1\n")));
  ScmHandle h;
  ASSERT_EQ(0, Open("SVC", &h));   // names compare without case
  ASSERT_EQ(0, PfScmStartService(h.h));

  // START_PENDING as the service reported it: nothing accepted, checkpoint 1.
  PfServiceStatus st;
  uint32_t pid = 0;
  // The start call may return before the service has sent its own status, so the loop polls for
  // the hint of 3000, which marks that report. The sleep stands last in the condition, so a match
  // ends the loop without another delay. After 20 seconds it gives up and the expectations below
  // show what was seen.
  uint64_t end = ScmNowMs() + 20000;
  do {
    ASSERT_EQ(0, PfScmQueryServiceStatus(h.h, &st, &pid));
  } while (st.waitHint != 3000 && ScmNowMs() < end && ::usleep(2000) == 0);
  EXPECT_EQ(kPfServiceStartPending, st.currentState);
  EXPECT_EQ(0u, st.controlsAccepted);
  EXPECT_EQ(1u, st.checkPoint);
  EXPECT_EQ(3000u, st.waitHint);
  EXPECT_GT(pid, 0u);
  // A second start is refused while the first is still pending, with the same error a running
  // service would give. Both controls fail because controlsAccepted is still 0; even interrogate
  // has to wait for RUNNING.
  EXPECT_EQ(-kWinErrServiceAlreadyRunning, PfScmStartService(h.h));
  EXPECT_EQ(-kWinErrServiceCannotAcceptCtrl, PfScmControlService(h.h, kPfServiceControlStop, &st));
  EXPECT_EQ(-kWinErrServiceCannotAcceptCtrl, PfScmControlService(h.h, kPfServiceControlInterrogate, &st));

  ScmTouch(tmp_.File("svc.go"));
  ASSERT_TRUE(WaitState("svc", kPfServiceRunning, &st));
  EXPECT_EQ(kPfServiceAcceptStop | kPfServiceAcceptShutdown, st.controlsAccepted);
  EXPECT_EQ(0u, st.checkPoint);

  ASSERT_EQ(0, PfScmControlService(h.h, kPfServiceControlInterrogate, &st));
  EXPECT_EQ(kPfServiceRunning, st.currentState);
  EXPECT_EQ(0u, st.checkPoint);
  // ServiceMain on a thread of its own, the handler on the dispatcher's.
  EXPECT_NE(std::string::npos, Events("svc").find("main fake thread=other"));
  // 4 is the code of interrogate. The log is read right after the call with no wait, so the
  // handler must have run before PfScmControlService returned.
  EXPECT_NE(std::string::npos, Events("svc").find("control 4 thread=main"));

  ASSERT_EQ(0, PfScmControlService(h.h, kPfServiceControlStop, &st));
  // The control call hands back the status the handler left, STOP_PENDING with a 30 second hint,
  // and not the final one. STOPPED arrives later and has to be waited for.
  EXPECT_EQ(kPfServiceStopPending, st.currentState);
  EXPECT_EQ(30000u, st.waitHint);
  ASSERT_TRUE(WaitState("svc", kPfServiceStopped, &st));
  EXPECT_EQ(0u, st.win32ExitCode);
  EXPECT_EQ(0u, st.serviceSpecificExitCode);
  // STOPPED is shown once the process is gone.
  uint32_t after = 1;
  // The variable starts at 1 so that a 0 afterwards must have been written by the query: a stopped
  // service has no pid.
  ASSERT_EQ(0, PfScmQueryServiceStatus(h.h, &st, &after));
  EXPECT_EQ(0u, after);
  EXPECT_TRUE(ScmPidGone(pid_t(pid), 0));
  EXPECT_NE(std::string::npos, Events("svc").find("control 1 thread=main"));
  EXPECT_NE(std::string::npos, Events("svc").find("dispatcher returned"));
  // Once the process is gone the refusal changes from "cannot accept" to "not active", for
  // interrogate as well as for stop.
  EXPECT_EQ(-kWinErrServiceNotActive, PfScmControlService(h.h, kPfServiceControlStop, &st));
  EXPECT_EQ(-kWinErrServiceNotActive, PfScmControlService(h.h, kPfServiceControlInterrogate, &st));

  // It starts again (the go file is still there).
  ASSERT_EQ(0, PfScmStartService(h.h));
  ASSERT_TRUE(WaitState("svc", kPfServiceRunning));
  ASSERT_EQ(0, PfScmControlService(h.h, kPfServiceControlStop, &st));
  ASSERT_TRUE(WaitState("svc", kPfServiceStopped));
}

TEST_F(ScmTest, ManagerCallErrors) {
  StartManager();
  // The display name matters to the duplicate rows below: "the service" must collide with it in
  // spite of the case, and so must a new service whose name is "The Service".
  ASSERT_EQ(0, Create("svc", Fake("svc"), kPfServiceDemandStart, "The Service"));
  std::string script = tmp_.File("script");
  ScmTouch(script, "no interpreter line\n");
  ::chmod(script.c_str(), 0755);
  // Files that pass the program check at create and fail at start.
  std::string plain = tmp_.File("plain");
  ScmTouch(plain, "x");
  ::chmod(plain.c_str(), 0755);
  std::string gone = tmp_.File("gone");
  ScmTouch(gone, "x");
  ::chmod(gone.c_str(), 0755);
  // All three must be created before the files are changed. Then gone is deleted, plain loses its
  // execute bit, and script stays executable but has no interpreter line, which gives three
  // different start errors.
  ASSERT_EQ(0, Create("missing", gone));
  ASSERT_EQ(0, Create("plain", plain));
  ASSERT_EQ(0, Create("script", script));
  ::unlink(gone.c_str());
  ::chmod(plain.c_str(), 0644);
  ScmHandle m;
  ASSERT_EQ(0, PfScmOpenManager(dir_, kPfScManagerAllAccess, &m.h));
  // An unknown account is accepted at create and fails only at start, as a logon failure. The
  // handle is kept to read the settings back before and after the manager restarts.
  ScmHandle viaLogon;
  PfScmServiceConfig c;
  c.name = "logon";
  c.path = Fake("logon");
  c.account = "no-such-user-t52";
  ASSERT_EQ(0, PfScmCreateService(m.h, c, kPfServiceAllAccess, &viaLogon.h));

  // From here on the name Create means this row type and hides the fixture's helper, so services
  // needed by the test have to be registered through the helper above this line.
  struct Create { const char* what; const char* name; std::string path; const char* display; int rc; };
  // The rows about names use /x, which the test does not create. Expecting the name errors there
  // means the name is judged before the program is looked at.
  const Create kCreates[] = {
      {"same name", "svc", "/x", "", -kWinErrServiceExists},
      {"same name, other case", "SVC", "/x", "", -kWinErrServiceExists},
      {"bad name", "a/b", "/x", "", -kWinErrInvalidName},
      {"relative path", "rel", "t52_svc", "", -kWinErrAccessDenied},
      {"missing program", "nofile", tmp_.File("nothing-here"), "", -kWinErrFileNotFound},
      {"missing folder", "nodir", tmp_.File("no-dir/x"), "", -kWinErrPathNotFound},
      {"display name taken", "other", "/x", "the service", -kWinErrDuplicateServiceName},
      {"name is another's display name", "The Service", "/x", "", -kWinErrDuplicateServiceName},
  };
  for (const Create& k : kCreates) {
    SCOPED_TRACE(k.what);
    PfScmServiceConfig cfg;
    cfg.name = k.name;
    cfg.path = k.path;
    cfg.displayName = k.display;
    EXPECT_EQ(k.rc, PfScmCreateService(m.h, cfg, 0, nullptr));
  }

  struct Start { const char* name; int rc; };
  const Start kStarts[] = {
      {"missing", -kWinErrFileNotFound},
      {"plain", -kWinErrAccessDenied},
      {"script", -kWinErrBadExeFormat},
      {"logon", -kWinErrServiceLogonFailed},
  };
  for (const Start& k : kStarts) {
    SCOPED_TRACE(k.name);
    ScmHandle h;
    ASSERT_EQ(0, Open(k.name, &h));
    EXPECT_EQ(k.rc, PfScmStartService(h.h));
    // A failed start must fall back to STOPPED. If it stayed pending, later starts would be
    // refused as already running.
    EXPECT_EQ(kPfServiceStopped, Query(k.name).currentState);
  }

  ScmHandle h;
  EXPECT_EQ(-kWinErrServiceDoesNotExist, Open("nosuch", &h));
  ScmHandle ro;
  // This handle can query and nothing else. Start and delete must be refused for the missing
  // right, although the caller itself may do both through a fuller handle.
  ASSERT_EQ(0, Open("svc", &ro, kPfServiceQueryStatus));
  EXPECT_EQ(-kWinErrAccessDenied, PfScmStartService(ro.h));   // the handle lacks the right
  EXPECT_EQ(-kWinErrAccessDenied, PfScmDeleteService(ro.h));
  PfServiceStatus st;
  ASSERT_EQ(0, Open("svc", &h));
  // The service was not started in this test, yet the answer is "invalid parameter" and not "not
  // active": the control code is checked before the state. Shutdown is a real code, but clients
  // may not send it.
  EXPECT_EQ(-kWinErrInvalidParameter, PfScmControlService(h.h, kPfServiceControlShutdown, &st));
  EXPECT_EQ(-kWinErrInvalidParameter, PfScmControlService(h.h, 99, &st));
  // The handle is valid but of the wrong kind, so the call has to check the kind and not just
  // whether the handle exists.
  EXPECT_EQ(-kWinErrInvalidHandle, PfScmStartService(m.h));   // a manager handle
  EXPECT_EQ(-kWinErrInvalidHandle, PfScmCloseServiceHandle(kSysNullHandle));

  // Settings come back as created and survive a restart of the manager.
  PfScmServiceConfig got;
  // Display name and start type were left unset at create. They come back as the service name and
  // demand start, so these are the defaults.
  ASSERT_EQ(0, PfScmQueryServiceConfig(viaLogon.h, &got));
  EXPECT_EQ("logon", got.name);
  EXPECT_EQ("logon", got.displayName);
  EXPECT_EQ("no-such-user-t52", got.account);
  EXPECT_EQ(kPfServiceDemandStart, got.startType);
  EXPECT_EQ(0, StopManager());
  StartManager();
  ASSERT_EQ(0, PfScmQueryServiceConfig(viaLogon.h, &got));   // a handle outlives the manager
  EXPECT_EQ(tmp_.File("logon"), got.path);
}

// The program check: only a program that nobody but root and the manager's
// own user can replace is registered, and it is checked again at start.
TEST_F(ScmTest, ProgramCheckRefusesWhatOthersCouldReplace) {
  StartManager();
  // The mode is set with chmod after the copy because chmod is not subject to the umask; bits such
  // as group write would otherwise depend on the environment. The path is returned so that a table
  // row can create its own file.
  auto program = [&](const std::string& path, mode_t mode) {
    fs::copy_file(T52_FAKE_SERVICE_PATH, path);
    ::chmod(path.c_str(), mode);
    return path;
  };
  auto folder = [&](const std::string& path, mode_t mode) {
    fs::create_directory(path);
    ::chmod(path.c_str(), mode);
    return path;
  };
  // EXPECT is used because ASSERT returns without a value, which a lambda returning a string
  // cannot do.
  auto link = [&](const std::string& path, const std::string& target) {
    EXPECT_EQ(0, ::symlink(target.c_str(), path.c_str()));
    return path;
  };
  const std::string good = program(tmp_.File("good"), 0755);
  const std::string open = folder(tmp_.File("open"), 0777);
  const std::string sticky = folder(tmp_.File("sticky"), 01777);
  const std::string groupOpen = folder(tmp_.File("group-open"), 0775);
  folder(tmp_.File("sub"), 0755);
  const bool root = ::geteuid() == 0;

  struct Case { const char* name; std::string path; int rc; };
  // Building the table also creates the files, before the first service is registered. In a sticky
  // folder other users cannot rename or delete what they do not own, so a 0755 program passes
  // there and a 0777 one does not. A link counts as well as its target: l3 points to the good
  // program but lies in an open folder, where it could be swapped. The target of sub/l5 is
  // resolved from sub, so ../good is the good program one level up.
  std::vector<Case> cases = {
      {"relative", "good", -kWinErrAccessDenied},
      {"folder", folder(tmp_.File("adir"), 0755), -kWinErrAccessDenied},
      {"no-exec", program(tmp_.File("no-exec"), 0644), -kWinErrAccessDenied},
      {"world-writable", program(tmp_.File("world-writable"), 0757), -kWinErrAccessDenied},
      {"group-writable", program(tmp_.File("group-writable"), 0775), -kWinErrAccessDenied},
      {"in-open-folder", program(open + "/p", 0755), -kWinErrAccessDenied},
      {"in-group-open-folder", program(groupOpen + "/p", 0755), -kWinErrAccessDenied},
      {"below-open-folder", program(folder(open + "/d", 0755) + "/p", 0755), -kWinErrAccessDenied},
      {"in-sticky-folder", program(sticky + "/p", 0755), 0},
      {"writable-in-sticky-folder", program(sticky + "/w", 0777), -kWinErrAccessDenied},
      {"link-to-writable", link(tmp_.File("l1"), tmp_.File("world-writable")), -kWinErrAccessDenied},
      {"link-into-open-folder", link(tmp_.File("l2"), open + "/p"), -kWinErrAccessDenied},
      {"link-in-open-folder", link(open + "/l3", good), -kWinErrAccessDenied},
      {"link-to-good", link(tmp_.File("l4"), good), 0},
      {"relative-link-to-good", link(tmp_.File("sub/l5"), "../good"), 0},
      {"good", good, 0},
      {"dot-dot-to-good", tmp_.File("sub/../good"), 0},
  };
  // Changing owners needs root. The sticky bit does not stop a file's own owner from replacing it,
  // so files of another user are refused there too, even with mode 0755.
  if (root) {   // files and links of another user (nobody)
    const std::string other = program(tmp_.File("other"), 0755);
    EXPECT_EQ(0, ::chown(other.c_str(), 65534, 65534));
    const std::string otherInSticky = program(sticky + "/o", 0755);
    EXPECT_EQ(0, ::chown(otherInSticky.c_str(), 65534, 65534));
    const std::string otherLink = link(sticky + "/ol", good);
    // lchown changes the link itself. A plain chown would follow it and give the good program to
    // nobody, which would break the rows that expect that program to be accepted.
    EXPECT_EQ(0, ::lchown(otherLink.c_str(), 65534, 65534));
    cases.push_back({"owned-by-another", other, -kWinErrAccessDenied});
    cases.push_back({"another's-in-sticky-folder", otherInSticky, -kWinErrAccessDenied});
    cases.push_back({"another's-link-in-sticky-folder", otherLink, -kWinErrAccessDenied});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rc, Create(c.name, c.path));
    ScmHandle h;
    if (c.rc == 0) {
      EXPECT_EQ(0, Open(c.name, &h));
      continue;
    }
    // A refused create must leave nothing behind: no service to open and no registry file that the
    // next manager would load. The log has to name the service and the stage, since the client
    // sees just "access denied".
    EXPECT_EQ(-kWinErrServiceDoesNotExist, Open(c.name, &h));
    EXPECT_FALSE(fs::exists(dir_ + "/services/" + c.name + ".svc"));
    EXPECT_NE(std::string::npos, ScmSlurp(tmp_.File("scmd.log"))
                                     .find(std::string("refusing the program of service ") + c.name + " at create"));
  }

  // At start: a program that became writable since the create is refused,
  // and starts again once it is safe.
  ScmHandle h;
  // This service was registered by the "good" row of the table, so its program passed the check at
  // create. The mode change afterwards is what the check at start has to notice.
  ASSERT_EQ(0, Open("good", &h));
  ::chmod(good.c_str(), 0777);
  EXPECT_EQ(-kWinErrAccessDenied, PfScmStartService(h.h));
  EXPECT_EQ(kPfServiceStopped, Query("good").currentState);
  EXPECT_NE(std::string::npos,
            ScmSlurp(tmp_.File("scmd.log")).find("refusing the program of service good at start"));
  ::chmod(good.c_str(), 0755);
  ASSERT_EQ(0, PfScmStartService(h.h));
  ASSERT_TRUE(WaitState("good", kPfServiceRunning));
  PfServiceStatus st;
  ASSERT_EQ(0, PfScmControlService(h.h, kPfServiceControlStop, &st));
  ASSERT_TRUE(WaitState("good", kPfServiceStopped));
}

TEST_F(ScmTest, NoManagerAndSecondManager) {
  ScmHandle m;
  EXPECT_EQ(-kWinErrRpcServerUnavailable, PfScmOpenManager(dir_, kPfScManagerConnect, &m.h));
  StartManager();
  // The second manager uses the same directory and must give up with exit code 1, leaving the
  // socket of the first one alone.
  TestChild second = ScmExec(T52_SCMD_PATH, {"--dir", dir_}, "", tmp_.File("second.log"));
  EXPECT_EQ(1, second.Wait());
  EXPECT_NE(std::string::npos, ScmSlurp(tmp_.File("second.log")).find("another service manager runs"));
  EXPECT_TRUE(WaitManager(1000));   // the first one is untouched
  EXPECT_EQ(0, StopManager());
  // A clean stop removes the socket file, and opening then fails with the same error as before any
  // manager had run.
  EXPECT_FALSE(fs::exists(dir_ + "/scmd.sock"));
  EXPECT_EQ(-kWinErrRpcServerUnavailable, PfScmOpenManager(dir_, kPfScManagerConnect, &m.h));
}

TEST_F(ScmTest, FailedStartReportsServiceSpecificError) {
  StartManager();
  ASSERT_EQ(0, Create("svc", Fake("svc", "fail=0x210113\n")));
  ScmHandle h;
  ASSERT_EQ(0, Open("svc", &h));
  // The start call succeeds even though the service then fails: it covers the launch and the
  // connecting dispatcher, not the outcome of ServiceMain. The failure is found in the final
  // status, where the general code says that the specific field holds the service's own number,
  // here 0x210113.
  ASSERT_EQ(0, PfScmStartService(h.h));
  PfServiceStatus st;
  ASSERT_TRUE(WaitState("svc", kPfServiceStopped, &st));
  EXPECT_EQ(uint32_t(kWinErrServiceSpecificError), st.win32ExitCode);
  EXPECT_EQ(0x210113u, st.serviceSpecificExitCode);
  EXPECT_TRUE(WaitEvent("svc", "dispatcher returned"));
}

TEST_F(ScmTest, ServiceStartedFromConsoleFailsItsDispatcherWith1063) {
  std::string p = Fake("svc");
  // The program is run directly, with no manager to connect to. The dispatcher call must fail at
  // once with 1063 instead of waiting, and the process ends with code 3.
  TestChild c = ScmExec(p, {}, tmp_.File("out"));
  EXPECT_EQ(3, c.Wait());
  EXPECT_EQ("fake service: dispatcher failed: 1063\n", ScmSlurp(tmp_.File("out")));
}

TEST_F(ScmTest, CrashedServiceIsStoppedWith1067) {
  StartManager();
  ASSERT_EQ(0, Create("svc", Fake("svc")));
  ScmHandle h;
  ASSERT_EQ(0, Open("svc", &h));
  ASSERT_EQ(0, PfScmStartService(h.h));
  PfServiceStatus st;
  ASSERT_TRUE(WaitState("svc", kPfServiceRunning));
  // The pid has to be read while the service runs, because a query after the stop reports 0.
  uint32_t pid = 0;
  Query("svc", &pid);
  ScmTouch(tmp_.File("svc.crash"));
  ASSERT_TRUE(WaitState("svc", kPfServiceStopped, &st));
  EXPECT_EQ(uint32_t(kWinErrProcessAborted), st.win32ExitCode);
  EXPECT_EQ(0u, st.controlsAccepted);
  EXPECT_TRUE(ScmPidGone(pid_t(pid), 0));
  // The log has no "stopped" entry, so the service did not report its own end. The STOPPED state
  // and code 1067 come from the manager noticing that the process is gone.
  EXPECT_EQ(std::string::npos, Events("svc").find("stopped"));
}

TEST_F(ScmTest, ProcessEndingBeforeItsDispatcherConnectsIs1067) {
  StartManager();
  ASSERT_EQ(0, Create("svc", Fake("svc", "no_dispatcher=1\n")));
  ScmHandle h;
  ASSERT_EQ(0, Open("svc", &h));
  // Here the start call itself returns 1067, unlike a crash after RUNNING, where the start has
  // already succeeded. The call therefore waits for the dispatcher to connect or the process to
  // end.
  EXPECT_EQ(-kWinErrProcessAborted, PfScmStartService(h.h));
  PfServiceStatus st = Query("svc");
  EXPECT_EQ(kPfServiceStopped, st.currentState);
  EXPECT_EQ(uint32_t(kWinErrProcessAborted), st.win32ExitCode);
}

TEST_F(ScmTest, HandlerThatDoesNotReturnTimesOutAndLaterControlsWait) {
  // The limit is lowered to one second so that the hanging handler costs the test little time.
  StartManager({"--control-timeout-ms", "1000"});
  ASSERT_EQ(0, Create("svc", Fake("svc", "hang_interrogate=1\n")));
  ScmHandle h;
  ASSERT_EQ(0, Open("svc", &h));
  ASSERT_EQ(0, PfScmStartService(h.h));
  ASSERT_TRUE(WaitState("svc", kPfServiceRunning));
  PfServiceStatus st;
  EXPECT_EQ(-kWinErrServiceRequestTimeout, PfScmControlService(h.h, kPfServiceControlInterrogate, &st));
  // The status is filled in although the call timed out, and still says RUNNING: a slow handler
  // does not change the state of the service.
  EXPECT_EQ(kPfServiceRunning, st.currentState);
  // Handlers run on the dispatcher's thread, so while one hangs no later control can be handled.
  // The release has to come before the stop.
  ScmTouch(tmp_.File("svc.release"));
  // The stop waits until the handler is free, then goes through.
  EXPECT_EQ(0, PfScmControlService(h.h, kPfServiceControlStop, &st));
  EXPECT_TRUE(WaitState("svc", kPfServiceStopped));
}

TEST_F(ScmTest, DeleteMarksARunningServiceUntilItStopped) {
  StartManager();
  ASSERT_EQ(0, Create("svc", Fake("svc")));
  ScmHandle h;
  ASSERT_EQ(0, Open("svc", &h));
  ASSERT_EQ(0, PfScmStartService(h.h));
  ASSERT_TRUE(WaitState("svc", kPfServiceRunning));
  ASSERT_EQ(0, PfScmDeleteService(h.h));
  // The registry file goes at once, while the service still runs. A manager restarted now would no
  // longer know the service, whatever becomes of the process.
  EXPECT_FALSE(fs::exists(dir_ + "/services/svc.svc"));
  ScmHandle again;
  // Until the process ends the name stays taken: open, create, a second delete and a start all
  // give the same error. For the start it takes the place of "already running".
  EXPECT_EQ(-kWinErrServiceMarkedForDelete, Open("svc", &again));
  EXPECT_EQ(-kWinErrServiceMarkedForDelete, Create("svc", "/x"));
  EXPECT_EQ(-kWinErrServiceMarkedForDelete, PfScmDeleteService(h.h));
  EXPECT_EQ(-kWinErrServiceMarkedForDelete, PfScmStartService(h.h));
  PfServiceStatus st;
  ASSERT_EQ(0, PfScmControlService(h.h, kPfServiceControlStop, &st));   // still stoppable
  // The stop call returns before the process is gone, so the test polls until the error changes
  // from "marked for delete" to "does not exist".
  uint64_t end = ScmNowMs() + 20000;
  int rc;
  while ((rc = Open("svc", &again)) == -kWinErrServiceMarkedForDelete && ScmNowMs() < end) ::usleep(5000);
  EXPECT_EQ(-kWinErrServiceDoesNotExist, rc);
  // A stopped service goes at once.
  ASSERT_EQ(0, Create("svc", Fake("svc2")));
  ScmHandle fresh;
  ASSERT_EQ(0, Open("svc", &fresh));
  ASSERT_EQ(0, PfScmDeleteService(fresh.h));
  EXPECT_EQ(-kWinErrServiceDoesNotExist, Open("svc", &again));
}

TEST_F(ScmTest, KilledManagerLeavesNoOrphan) {
  StartManager();
  ASSERT_EQ(0, Create("svc", Fake("svc")));
  ScmHandle h;
  ASSERT_EQ(0, Open("svc", &h));
  ASSERT_EQ(0, PfScmStartService(h.h));
  ASSERT_TRUE(WaitState("svc", kPfServiceRunning));
  uint32_t pid = 0;
  Query("svc", &pid);
  // The test ends the manager itself and not through StopManager, so the fixture's flag is cleared
  // by hand.
  running_ = false;
  // A death by signal is reported as 128 plus the signal number, 137 for SIGKILL.
  EXPECT_EQ(128 + SIGKILL, mgr_.Kill());
  // The service sees its control socket close and stops through its own handler.
  EXPECT_TRUE(ScmPidGone(pid_t(pid)));
  std::string ev = Events("svc");
  // 5 is the shutdown code. The killed manager could not send it, so the service's own side must
  // have produced it when the socket closed.
  EXPECT_NE(std::string::npos, ev.find("control 5 thread=main")) << ev;
  EXPECT_NE(std::string::npos, ev.find("stopped")) << ev;
  // The next manager starts cleanly on the same directory.
  StartManager();
  EXPECT_EQ(kPfServiceStopped, Query("svc").currentState);
}

TEST_F(ScmTest, AutomaticServicesStartWithTheManager) {
  StartManager();
  ASSERT_EQ(0, Create("auto", Fake("auto"), kPfServiceAutoStart));
  ASSERT_EQ(0, Create("demand", Fake("demand"), kPfServiceDemandStart));
  // Start types take effect when a manager starts. The first manager registers both services and
  // runs neither; the second one has to start "auto" alone.
  EXPECT_EQ(kPfServiceStopped, Query("auto").currentState);   // creating starts nothing
  EXPECT_EQ(0, StopManager());
  StartManager();
  EXPECT_TRUE(WaitState("auto", kPfServiceRunning));
  EXPECT_EQ(kPfServiceStopped, Query("demand").currentState);
  // No event file means the program did not run at all. STOPPED alone would not prove that, since
  // a service that ran and ended shows it too.
  EXPECT_FALSE(fs::exists(tmp_.File("demand.events")));
}

TEST_F(ScmTest, SigtermSendsShutdownAndWaitsForServices) {
  StartManager();
  ASSERT_EQ(0, Create("a", Fake("a"), kPfServiceAutoStart));
  ASSERT_EQ(0, Create("b", Fake("b"), kPfServiceAutoStart));
  EXPECT_EQ(0, StopManager());
  StartManager();
  ASSERT_TRUE(WaitState("a", kPfServiceRunning));
  ASSERT_TRUE(WaitState("b", kPfServiceRunning));
  uint32_t pa = 0, pb = 0;
  // The pids are read first because there is no manager left to ask after the stop.
  Query("a", &pa);
  Query("b", &pb);
  EXPECT_EQ(0, StopManager());
  // Both were gone before the manager ended: nothing left to reap.
  EXPECT_TRUE(ScmPidGone(pid_t(pa), 0));
  EXPECT_TRUE(ScmPidGone(pid_t(pb), 0));
  for (const char* n : {"a", "b"}) {
    SCOPED_TRACE(n);
    EXPECT_NE(std::string::npos, Events(n).find("control 5"));
    // The "stopped" entry tells a service that ended through its own handler from one that was
    // killed, which leaves no such entry.
    EXPECT_NE(std::string::npos, Events(n).find("stopped"));
  }
}

TEST_F(ScmTest, ShutdownWaitIsBounded) {
  StartManager({"--shutdown-timeout-ms", "300"});
  ASSERT_EQ(0, Create("svc", Fake("svc", "ignore_shutdown=1\n"), kPfServiceAutoStart));
  ScmHandle h;
  ASSERT_EQ(0, Open("svc", &h));
  // The start is explicit although the type is automatic: the manager was already up when the
  // service was created.
  ASSERT_EQ(0, PfScmStartService(h.h));
  ASSERT_TRUE(WaitState("svc", kPfServiceRunning));
  uint32_t pid = 0;
  Query("svc", &pid);
  EXPECT_EQ(0, StopManager());
  // The service got the shutdown control and ignored it, so after 300 ms the manager has to end
  // the process itself. It still exits with 0, and the log notes the late service.
  EXPECT_TRUE(ScmPidGone(pid_t(pid), 0));
  EXPECT_NE(std::string::npos, Events("svc").find("control 5"));
  EXPECT_EQ(std::string::npos, Events("svc").find("stopped"));
  EXPECT_NE(std::string::npos, ScmSlurp(tmp_.File("scmd.log")).find("did not stop in time"));
}

TEST_F(ScmTest, RightsAreCheckedPerRequest) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr gid_t kGroup = 4242;
  constexpr uid_t kNobody = 65534;
  ::chmod(tmp_.path().c_str(), 0755);   // let the other user reach the socket
  StartManager({"--group", std::to_string(kGroup)});
  ASSERT_EQ(0, Create("svc", Fake("svc")));

  // As nobody, in no permitted group: query yes, everything else no.
  int rc = TestRunInChild([&] {
    // Steps in the child report through return codes, because a failed expectation in another
    // process would not reach this one. A different number per step shows which one went wrong.
    ScmHandle full;   // opened while still root
    if (Open("svc", &full) != 0) return 10;
    gid_t none[] = {kNobody};
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups.
    if (::setgroups(1, none) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 11;
    ScmHandle m, ro, h;
    if (PfScmOpenManager(dir_, kPfScManagerAllAccess, &m.h) != -kWinErrAccessDenied) return 12;
    if (PfScmOpenManager(dir_, kPfScManagerConnect, &m.h) != 0) return 13;
    if (PfScmOpenService(m.h, "svc", kPfServiceAllAccess, &h.h) != -kWinErrAccessDenied) return 14;
    if (PfScmOpenService(m.h, "svc", kPfServiceQueryStatus, &ro.h) != 0) return 15;
    PfServiceStatus st;
    if (PfScmQueryServiceStatus(ro.h, &st) != 0 || st.currentState != kPfServiceStopped) return 16;
    // The handle has the rights, the caller has not: the manager refuses.
    if (PfScmStartService(full.h) != -kWinErrAccessDenied) return 17;
    // The handle was opened by root, so its rights would allow the call. The refusal must come
    // from looking at who is calling now.
    if (PfScmControlService(full.h, kPfServiceControlInterrogate, &st) != -kWinErrAccessDenied) return 18;
    if (PfScmDeleteService(full.h) != -kWinErrAccessDenied) return 19;
    return 0;
  });
  EXPECT_EQ(0, rc);
  EXPECT_EQ(kPfServiceStopped, Query("svc").currentState);

  // As nobody with the configured group among its groups: permitted.
  rc = TestRunInChild([&] {
    // The permitted group is a supplementary one and the primary group stays nobody's, so the
    // manager has to look through the caller's whole group list.
    gid_t groups[] = {kNobody, kGroup};
    if (::setgroups(2, groups) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 11;
    ScmHandle h;
    if (Open("svc", &h) != 0) return 12;
    if (PfScmStartService(h.h) != 0) return 13;
    return 0;
  });
  EXPECT_EQ(0, rc);
  EXPECT_TRUE(WaitState("svc", kPfServiceRunning));
}

TEST_F(ScmTest, AccountRunsTheServiceAsThatUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a service as another user";
  ::chmod(tmp_.path().c_str(), 0755);   // the service reads its mode and writes its events here
  StartManager();
  std::string path = Fake("svc");
  // The event file is made beforehand and opened to others, because the service runs as nobody and
  // cannot create files in this directory.
  ScmTouch(path + ".events");
  ::chmod((path + ".events").c_str(), 0666);
  ScmHandle m, h;
  ASSERT_EQ(0, PfScmOpenManager(dir_, kPfScManagerAllAccess, &m.h));
  PfScmServiceConfig c;
  c.name = "svc";
  c.path = path;
  c.account = "nobody";
  ASSERT_EQ(0, PfScmCreateService(m.h, c, kPfServiceAllAccess, &h.h));
  ASSERT_EQ(0, PfScmStartService(h.h));
  ASSERT_TRUE(WaitState("svc", kPfServiceRunning));
  uint32_t pid = 0;
  Query("svc", &pid);
  std::string status = ScmSlurp("/proc/" + std::to_string(pid) + "/status");
  // The four numbers are the real, effective, saved and file system user ids. All must have
  // changed: a saved id of 0 would let the service become root again.
  EXPECT_NE(std::string::npos, status.find("\nUid:\t65534\t65534\t65534\t65534\n")) << status;
  PfServiceStatus st;
  ASSERT_EQ(0, PfScmControlService(h.h, kPfServiceControlStop, &st));
  EXPECT_TRUE(WaitState("svc", kPfServiceStopped, &st));
  EXPECT_EQ(0u, st.win32ExitCode);
}
