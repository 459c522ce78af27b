// scm_main.cpp - t52_scm, the command-line client of the service manager:
// create, start, stop, interrogate, query and delete services, and `run`,
// which runs one service under a manager of its own in the foreground.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/pf_clock.h"
#include "platform/scm/scm_client.h"
#include "platform/scm/scm_daemon.h"

namespace {

// Pause between two status queries in WaitWhile. A wait may overrun its deadline by about this
// much, because the time is checked before the sleep.
constexpr uint32_t kPollMs = 100;

void Usage() {
  std::fprintf(stderr,
      "usage: t52_scm [--dir DIR] COMMAND ...\n"
      "  create NAME PATH [--display TEXT] [--start auto|demand] [--account USER]\n"
      "  start NAME [--no-wait] [--timeout-ms N]   waits while the start is pending\n"
      "  stop NAME [--no-wait] [--timeout-ms N]    waits while the stop is pending\n"
      "  interrogate NAME\n"
      "  query NAME\n"
      "  delete NAME\n"
      "  run NAME [--group GROUP] [--shutdown-timeout-ms N]\n"
      "      runs NAME under a manager of its own in the foreground; Ctrl-C or\n"
      "      SIGTERM stops it; the exit code is 0 when it stopped without error\n"
      "  DIR defaults to $T52_SCM_DIR.\n");
}

// Takes rc as the client calls return it, a negated error number: -5 is printed as error 5. The
// result is the process exit code 1, so callers can write `return Fail(...)`.
int Fail(const char* what, const std::string& name, int rc) {
  int e = -rc;
  std::fprintf(stderr, "t52_scm: %s %s: error %d: %s\n", what, name.c_str(), e, PfScmErrorText(e));
  return 1;
}

void PrintStatus(const PfServiceStatus& st, uint32_t pid) {
  std::printf("state: %u %s\n", st.currentState, PfScmStateName(st.currentState));
  std::printf("controls_accepted: %u\n", st.controlsAccepted);
  std::printf("win32_exit_code: %u\n", st.win32ExitCode);
  std::printf("service_exit_code: %u (0x%x)\n", st.serviceSpecificExitCode, st.serviceSpecificExitCode);
  std::printf("checkpoint: %u\n", st.checkPoint);
  std::printf("wait_hint: %u\n", st.waitHint);
  std::printf("pid: %u\n", pid);
}

// Closes whatever was opened on every return path of main, the service before the manager it was
// opened through. A handle that was never opened stays null and is skipped. Pass it by pointer, as
// Open does: a copy would close the same handles a second time.
struct Handles {
  tSysHandle mgr = kSysNullHandle;
  tSysHandle svc = kSysNullHandle;
  ~Handles() {
    if (svc) PfScmCloseServiceHandle(svc);
    if (mgr) PfScmCloseServiceHandle(mgr);
  }
};

// Returns 0 or an exit code whose message is already printed, so callers just return a non-zero
// result. If the service cannot be opened, the manager handle stays in h and the caller's Handles
// closes it.
int Open(const std::string& dir, const std::string& name, uint32_t access, const char* what,
         Handles* h) {
  int rc = PfScmOpenManager(dir, kPfScManagerConnect, &h->mgr);
  if (rc < 0) return Fail(what, name, rc);
  rc = PfScmOpenService(h->mgr, name, access, &h->svc);
  if (rc < 0) return Fail(what, name, rc);
  return 0;
}

// Polls until the state is not `pending` or the time is up; false then.
bool WaitWhile(tSysHandle svc, uint32_t pending, uint32_t timeoutMs, PfServiceStatus* st,
               uint32_t* pid, int* rc) {
  // The sum is done in 64 bits, so even the largest 32-bit timeout cannot wrap.
  uint64_t deadline = PfMonotonicNs() / 1000000 + timeoutMs;
  for (;;) {
    *rc = PfScmQueryServiceStatus(svc, st, pid);
    // False has two meanings, told apart by *rc: negative is a failed query, otherwise the time
    // ran out. Callers therefore check rc before they use the result or the status.
    if (*rc < 0) return false;
    // A failed start shows STOP_PENDING until its process ended.
    bool still = st->currentState == pending ||
                 (pending == kPfServiceStartPending && st->currentState == kPfServiceStopPending);
    if (!still) return true;
    // Tested after the query, so a timeout of 0 still reads the status once, and on a timeout st
    // and pid hold the last values seen.
    if (PfMonotonicNs() / 1000000 >= deadline) return false;
    PfSleepMs(kPollMs);
  }
}

// Accepts a decimal number that fills the whole string: "250" gives 250, while "250ms" and "" are
// refused. On failure *out keeps its old value.
bool ParseU32(const char* s, uint32_t* out) {
  char* end = nullptr;
  unsigned long v = std::strtoul(s, &end, 10);
  if (!*s || *end || v > 0xFFFFFFFFul) return false;
  *out = uint32_t(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string dir;
  // --dir is recognised only in front of the command. Once it is removed, args[0] is the command
  // and args[1] the service name for all the code below.
  if (args.size() >= 2 && args[0] == "--dir") {
    dir = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() < 2) {
    Usage();
    return 2;
  }
  const std::string cmd = args[0];
  const std::string name = args[1];
  // Options after the positional arguments.
  size_t first = cmd == "create" ? 3 : 2;
  // create has a second positional argument, the path in args[2], so its options begin at index 3
  // instead of 2.
  if (cmd == "create" && args.size() < 3) {
    Usage();
    return 2;
  }
  std::string display, account, group;
  uint32_t start = kPfServiceDemandStart, timeoutMs = 60000, shutdownMs = 30000;
  bool wait = true;
  for (size_t i = first; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Null when the option is the last argument, which makes any option that needs a value a usage
    // error.
    const char* v = i + 1 < args.size() ? args[i + 1].c_str() : nullptr;
    bool ok = true;
    // The one option without a value; `continue` bypasses the extra increment at the end of the
    // loop, which would swallow the next option.
    if (a == "--no-wait") {
      wait = false;
      continue;
    }
    // An option must fit both the command and its value: `--start never` matches neither --start
    // branch and ends in the final else, as does --group with any command but run.
    if (!v) ok = false;
    else if (a == "--display" && cmd == "create") display = v;
    else if (a == "--account" && cmd == "create") account = v;
    else if (a == "--start" && cmd == "create" && std::strcmp(v, "auto") == 0) start = kPfServiceAutoStart;
    else if (a == "--start" && cmd == "create" && std::strcmp(v, "demand") == 0) start = kPfServiceDemandStart;
    else if (a == "--timeout-ms") ok = ParseU32(v, &timeoutMs);
    else if (a == "--group" && cmd == "run") group = v;
    else if (a == "--shutdown-timeout-ms" && cmd == "run")
      ok = ParseU32(v, &shutdownMs) && shutdownMs <= kPfScmdMaxTimeoutMs;
    else ok = false;
    if (!ok) {
      Usage();
      return 2;
    }
    // Steps over the value just used. In `create a /bin/a --start auto`, i is 3 at --start,
    // becomes 4 here and 5 through the loop.
    ++i;
  }

  // Uses no client handles: the manager runs inside this process, the call blocks until the
  // service ended, and its result becomes the exit code. Timeouts not set here keep the defaults
  // of PfScmdOptions.
  if (cmd == "run") {
    PfScmdOptions o;
    o.dir = dir;
    o.group = group;
    o.shutdownTimeoutMs = shutdownMs;
    o.runOnly = name;
    o.logName = "t52_scm";
    return PfScmdRun(o);
  }

  if (cmd == "create") {
    Handles h;
    // Open is no use here, since it asks only for the connect right and expects the service to
    // exist.
    int rc = PfScmOpenManager(dir, kPfScManagerConnect | kPfScManagerCreateService, &h.mgr);
    if (rc < 0) return Fail("create", name, rc);
    PfScmServiceConfig cfg;
    cfg.name = name;
    cfg.path = args[2];
    cfg.displayName = display;
    cfg.account = account;
    cfg.startType = start;
    rc = PfScmCreateService(h.mgr, cfg, kPfServiceQueryStatus, nullptr);
    if (rc < 0) return Fail("create", name, rc);
    std::printf("service %s created\n", name.c_str());
    return 0;
  }

  Handles h;
  PfServiceStatus st;
  uint32_t pid = 0;
  if (cmd == "query") {
    if (int rc = Open(dir, name, kPfServiceQueryStatus | kPfServiceQueryConfig, "query", &h)) return rc;
    PfScmServiceConfig cfg;
    int rc = PfScmQueryServiceConfig(h.svc, &cfg);
    // Runs only if the configuration was read, so one check covers both calls and nothing is
    // printed unless both succeed.
    if (rc == 0) rc = PfScmQueryServiceStatus(h.svc, &st, &pid);
    if (rc < 0) return Fail("query", name, rc);
    std::printf("name: %s\ndisplay_name: %s\npath: %s\ntype: %s\nstart: %s\naccount: %s\n",
                cfg.name.c_str(), cfg.displayName.c_str(), cfg.path.c_str(),
                cfg.serviceType == kPfServiceWin32OwnProcess ? "own_process" : "other",
                cfg.startType == kPfServiceAutoStart ? "auto" : "demand", cfg.account.c_str());
    PrintStatus(st, pid);
    return 0;
  }
  if (cmd == "start") {
    if (int rc = Open(dir, name, kPfServiceStart | kPfServiceQueryStatus, "start", &h)) return rc;
    int rc = PfScmStartService(h.svc);
    if (rc < 0) return Fail("start", name, rc);
    if (!wait) return 0;
    // A true result means the service left both pending states, which includes having stopped
    // again; the next test sorts that out.
    bool done = WaitWhile(h.svc, kPfServiceStartPending, timeoutMs, &st, &pid, &rc);
    if (rc < 0) return Fail("start", name, rc);
    PrintStatus(st, pid);
    // A service that ran and already stopped with exit code 0 counts as a successful start.
    if (done && st.currentState == kPfServiceStopped && st.win32ExitCode != 0) {
      std::fprintf(stderr, "t52_scm: start %s: the service stopped: error %u: %s", name.c_str(),
                   st.win32ExitCode, PfScmErrorText(int(st.win32ExitCode)));
      // This value only says that the service reported a code of its own; the real one is in
      // serviceSpecificExitCode.
      if (st.win32ExitCode == uint32_t(kWinErrServiceSpecificError))
        std::fprintf(stderr, ", service-specific code %u (0x%x)", st.serviceSpecificExitCode,
                     st.serviceSpecificExitCode);
      std::fprintf(stderr, "\n");
      return 1;
    }
    // A start that is still pending gets a message but exit code 0, unlike stop, which returns 1
    // in that case.
    if (!done) std::fprintf(stderr, "t52_scm: start %s: still pending\n", name.c_str());
    return 0;
  }
  if (cmd == "stop") {
    if (int rc = Open(dir, name, kPfServiceStop | kPfServiceQueryStatus, "stop", &h)) return rc;
    int rc = PfScmControlService(h.svc, kPfServiceControlStop, &st);
    if (rc < 0) return Fail("stop", name, rc);
    // Prints the status filled in by the control call itself; that call yields no pid, hence the
    // 0.
    if (!wait) {
      PrintStatus(st, 0);
      return 0;
    }
    bool done = WaitWhile(h.svc, kPfServiceStopPending, timeoutMs, &st, &pid, &rc);
    if (rc < 0) return Fail("stop", name, rc);
    PrintStatus(st, pid);
    if (!done) {
      std::fprintf(stderr, "t52_scm: stop %s: still pending after %u ms\n", name.c_str(), timeoutMs);
      return 1;
    }
    return 0;
  }
  if (cmd == "interrogate") {
    if (int rc = Open(dir, name, kPfServiceInterrogate | kPfServiceQueryStatus, "interrogate", &h))
      return rc;
    int rc = PfScmControlService(h.svc, kPfServiceControlInterrogate, &st);
    if (rc < 0) return Fail("interrogate", name, rc);
    // Queried again because the control call gives no pid; this also replaces the status it
    // returned.
    rc = PfScmQueryServiceStatus(h.svc, &st, &pid);
    if (rc < 0) return Fail("interrogate", name, rc);
    PrintStatus(st, pid);
    return 0;
  }
  if (cmd == "delete") {
    if (int rc = Open(dir, name, kPfServiceDelete, "delete", &h)) return rc;
    int rc = PfScmDeleteService(h.svc);
    if (rc < 0) return Fail("delete", name, rc);
    std::printf("service %s deleted\n", name.c_str());
    return 0;
  }
  // Reached by an unknown command, after its options were parsed but before any manager was
  // contacted.
  Usage();
  return 2;
}
