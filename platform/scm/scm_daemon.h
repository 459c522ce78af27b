// scm_daemon.h - the service manager (t52_scmd, and `t52_scm run`).
// Owns: the registry in memory, the service processes and their control
// sockets, the status records, the listening socket and the rights check.
// One thread, one poll loop: every wait is a deadline in that loop.
#pragma once

#include <cstdint>
#include <string>

struct PfScmdOptions {
  std::string dir;                      // empty: PfScmResolveDir's default
  std::string group;                    // name or number of the group that may control
  uint32_t startTimeoutMs = 30000;      // StartService: dispatcher must connect by then
  uint32_t controlTimeoutMs = 30000;    // a control handler must return by then
  uint32_t shutdownTimeoutMs = 30000;   // on SIGTERM: services must have ended by then
  uint32_t stopGraceMs = 30000;         // after STOPPED: the process must have ended by then
  // Run mode: start just this service (whatever its start type), stop it with
  // STOP on SIGINT, SIGTERM or SIGHUP, and end when it ended. Empty: daemon
  // mode (automatic services start; SIGTERM and SIGINT send SHUTDOWN).
  std::string runOnly;
  const char* logName = "t52_scmd";     // prefix of the lines written to stderr
};

inline constexpr uint32_t kPfScmdMaxTimeoutMs = 100000;

// Runs the manager until it is told to stop (daemon mode) or its service
// ended (run mode). Returns the exit code: 0; in run mode 1 when the service
// failed to start or ended with a non-zero exit code; 1 when the directory is
// taken by another manager or cannot be set up; 2 for a bad option value.
// Call it from a process with one thread: it forks service processes.
int PfScmdRun(const PfScmdOptions& opt);
