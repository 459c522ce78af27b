// service.h - the service shell of t52_svc and the ordered start, run loop
// and stop of the server, which the window build shares.
// Owns: the service status record and its reports, the control handler,
// the stop event, the running-area counter, SrvStart and SrvStop.
//
// Threads: the service main thread runs SrvServiceMain, SrvServiceRun and
// the wait loop; the dispatcher thread runs SrvServiceCtrl. They share the
// status record and the stop event only, both under one lock.
//
// The life of the service: START_PENDING (hint 3000) -> RUNNING ->
// STOP_PENDING (hint 30000 from the control handler, then 3000 from the run)
// -> STOPPED, reported once, as the service main's last act: after it the
// manager may end the process. A failed start goes from START_PENDING to
// STOPPED with 1066 and the server's code. The start-up clean-up
// (SrvStartupExit) runs after the service main returned, so every log line
// of the stop is written before it.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/pf_service.h"
#include "srvcore/errcode.h"

inline constexpr const char* kSrvServiceName = "talvero52_server";
inline constexpr uint32_t kSrvWaitTickMs = 15000;   // AutoDiag tick of the wait loop

// The service main: registers SrvServiceCtrl, reports START_PENDING, runs
// SrvServiceRun, logs a failed start's code in the server log and reports
// STOPPED (1066 with the code when the start failed).
void SrvServiceMain(uint32_t argc, char** argv);

// The control handler: STOP and SHUTDOWN ask the server to stop; any other
// control re-reports the current state.
void SrvServiceCtrl(uint32_t control);

// Reports state with waitHint. Controls accepted: none while START_PENDING,
// STOP and SHUTDOWN otherwise. Checkpoint: 0 for RUNNING and STOPPED, else
// one more than the last report's counter. With specific nonzero the exit
// code is 1066 and code the service-specific code, else code is the Windows
// exit code. Returns what the report to the manager returned; before the
// control handler is registered (window build, tests) the record is kept
// and -6 returned.
int SrvServiceStatus(uint32_t state, int specific, uint32_t code, uint32_t waitHint);
// The status record as last reported.
PfServiceStatus SrvServiceCurrent();

// Start, run until stopped, stop: 0, or the code of a failed start.
SrvErrCode SrvServiceRun();

// Reports STOP_PENDING (hint 30000), logs the stop (0) or shutdown (1)
// request, signals the stop event. A request before the stop event exists
// is kept and signals it when it is made.
void SrvStopRequest(int shutdown);

// Signals the stop event (or keeps the request until it exists), without
// the service build's status report and log line: the window build's
// stop. Any thread.
void SrvStopSignal();

// Waits on the stop event, running the AutoDiag scheduler every 15 s.
// 1 when the stop event was signalled; 0 when it cannot be waited on.
int SrvWaitLoop();

// Starts the server's parts in order: 0, or the code of the failure (the
// parts started before it are stopped again).
SrvErrCode SrvStart();

// The ports the service listens on, from the environment that the service
// manager passes on, so that two servers can share a machine: T52_TCP_PORT
// for clients (default 4722) and T52_HSB_PORT for the standby listener
// (default 4727). A value that is not a port 1-65535 keeps the default.
// The program, before the dispatcher starts.
inline constexpr const char* kSrvEnvTcpPort = "T52_TCP_PORT";
inline constexpr const char* kSrvEnvHsbPort = "T52_HSB_PORT";
void SrvPortsFromEnvironment();
// Stops them in reverse order, waiting for areas and connections to end.
void SrvStop();

// The system-record layouts of the data-structure part, which lies above
// the server core: SrvStart builds them (init) and SrvStop frees them. The
// program installs the table before SrvStart; null: no layouts.
struct SrvSysRecHooks {
  int (*init)();   // 0, or -1 without memory (the start goes on without them)
  void (*free)();
};
void SrvSetSysRecHooks(const SrvSysRecHooks* h);

// Area threads alive; an area thread holds a cSrvRunningArea for its whole
// life (also when an error unwinds it), and the stop waits for 0.
int SrvRunningAreas();
class cSrvRunningArea {
 public:
  cSrvRunningArea();
  ~cSrvRunningArea();
  cSrvRunningArea(const cSrvRunningArea&) = delete;
  cSrvRunningArea& operator=(const cSrvRunningArea&) = delete;
};
