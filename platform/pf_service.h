// pf_service.h - the service side of the service manager (t52_scmd): the
// dispatcher, the control-handler registration and the status reports that a
// service program makes, as StartServiceCtrlDispatcher, RegisterServiceCtrlHandler
// and SetServiceStatus did on Windows.
// Owns: the Windows numbers of service states, controls, accepted controls,
// start types and the service manager's error numbers, which the manager and
// its client library (platform/scm/) use too.
// Not here: the manager and its calls (platform/scm/).
//
// Threads, as on Windows: the thread that calls PfServiceStartDispatcher is the
// dispatcher; it runs the control handler for every control the manager sends.
// ServiceMain runs on a thread of its own. Status reports may come from any
// thread. When the manager goes away (its end of the control socket closes),
// the dispatcher calls the handler with SHUTDOWN once, so a service whose
// manager was killed stops itself in order instead of living on unreachable.
#pragma once

#include <cstdint>

inline constexpr uint32_t kPfServiceWin32OwnProcess = 0x10;

// Current states.
inline constexpr uint32_t kPfServiceStopped = 1;
inline constexpr uint32_t kPfServiceStartPending = 2;
inline constexpr uint32_t kPfServiceStopPending = 3;
inline constexpr uint32_t kPfServiceRunning = 4;
inline constexpr uint32_t kPfServiceContinuePending = 5;
inline constexpr uint32_t kPfServicePausePending = 6;
inline constexpr uint32_t kPfServicePaused = 7;

// Controls.
inline constexpr uint32_t kPfServiceControlStop = 1;
inline constexpr uint32_t kPfServiceControlPause = 2;
inline constexpr uint32_t kPfServiceControlContinue = 3;
inline constexpr uint32_t kPfServiceControlInterrogate = 4;
inline constexpr uint32_t kPfServiceControlShutdown = 5;

// Controls accepted (bits).
inline constexpr uint32_t kPfServiceAcceptStop = 1;
inline constexpr uint32_t kPfServiceAcceptPauseContinue = 2;
inline constexpr uint32_t kPfServiceAcceptShutdown = 4;

// Start types.
inline constexpr uint32_t kPfServiceAutoStart = 2;
inline constexpr uint32_t kPfServiceDemandStart = 3;

// Error numbers of the service manager calls (Windows numbers).
inline constexpr int kWinErrInvalidServiceControl = 1052;
inline constexpr int kWinErrServiceRequestTimeout = 1053;
inline constexpr int kWinErrServiceAlreadyRunning = 1056;
inline constexpr int kWinErrServiceDoesNotExist = 1060;
inline constexpr int kWinErrServiceCannotAcceptCtrl = 1061;
inline constexpr int kWinErrServiceNotActive = 1062;
inline constexpr int kWinErrFailedServiceControllerConnect = 1063;
inline constexpr int kWinErrServiceSpecificError = 1066;
inline constexpr int kWinErrProcessAborted = 1067;
inline constexpr int kWinErrServiceLogonFailed = 1069;
inline constexpr int kWinErrServiceMarkedForDelete = 1072;
inline constexpr int kWinErrServiceExists = 1073;
inline constexpr int kWinErrDuplicateServiceName = 1078;
inline constexpr int kWinErrShutdownInProgress = 1115;
inline constexpr int kWinErrBadExeFormat = 193;
inline constexpr int kWinErrRpcServerUnavailable = 1722;   // no manager runs

// The status record (SERVICE_STATUS), field for field.
struct PfServiceStatus {
  uint32_t serviceType = kPfServiceWin32OwnProcess;
  uint32_t currentState = kPfServiceStopped;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
};

using PfServiceMainFn = void (*)(uint32_t argc, char** argv);
using PfServiceHandlerFn = void (*)(uint32_t control);

// One entry of the dispatch table; a table ends with a null name. Services
// run in their own process, so only the first entry is used.
struct PfServiceTableEntry {
  const char* name;
  PfServiceMainFn main;
};

struct PfServiceStatusRec;
using tPfServiceStatusHandle = PfServiceStatusRec*;

// Connects to the manager through the control socket this process inherited,
// runs the first entry's main on its own thread (argv[0] is its name) and
// dispatches controls on the calling thread until the service reported
// STOPPED or its main returned. Returns 0 then; -1063 when the process was not
// started by the manager (no control socket: run from a console), -1056 when
// a dispatcher already runs, -87 for an empty table.
int PfServiceStartDispatcher(const PfServiceTableEntry* table);

// Registers the control handler of the running service; *out receives the
// handle for status reports. -87 for a null handler or name, -1063 outside
// a running dispatcher.
int PfServiceRegisterCtrlHandler(const char* name, PfServiceHandlerFn handler,
                                 tPfServiceStatusHandle* out);

// Reports st to the manager. Returns 0; -6 for a handle that is not the
// registered one (or once the dispatcher returned); -87 for an unknown state.
// After the manager went away the report is kept here and 0 is returned, so
// the service's own stop path runs as usual.
int PfServiceSetStatus(tPfServiceStatusHandle h, const PfServiceStatus& st);
