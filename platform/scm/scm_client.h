// scm_client.h - the service manager calls: open the manager, create, open,
// start, control, query and delete a service, close a handle. They talk to
// t52_scmd over its socket, one connection per call, and return 0 or minus the
// Windows error number of the service manager (pf_service.h, pf_winerr.h):
// 1056 already running, 1060 no such service, 1061 cannot accept the control
// now, 1062 not active, 1066 service-specific error, 1067 process ended,
// 1072 marked for delete, 1073 exists, 5 access denied, 1722 no manager runs.
// Rights: the manager checks every request against the caller (SO_PEERCRED):
// root, its own user or its configured group may change and control; anyone
// may query. A handle also carries the access it was opened with, and a call
// the handle was not opened for fails with 5 before it reaches the manager.
// Any thread may call; a handle belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "platform/pf_handle.h"
#include "platform/pf_service.h"

// Access rights of a manager handle.
inline constexpr uint32_t kPfScManagerConnect = 0x0001;
inline constexpr uint32_t kPfScManagerCreateService = 0x0002;
inline constexpr uint32_t kPfScManagerEnumerateService = 0x0004;
inline constexpr uint32_t kPfScManagerAllAccess = 0xF003F;
// Access rights of a service handle.
inline constexpr uint32_t kPfServiceQueryConfig = 0x0001;
inline constexpr uint32_t kPfServiceChangeConfig = 0x0002;
inline constexpr uint32_t kPfServiceQueryStatus = 0x0004;
inline constexpr uint32_t kPfServiceStart = 0x0010;
inline constexpr uint32_t kPfServiceStop = 0x0020;
inline constexpr uint32_t kPfServicePauseContinue = 0x0040;
inline constexpr uint32_t kPfServiceInterrogate = 0x0080;
inline constexpr uint32_t kPfServiceDelete = 0x10000;
inline constexpr uint32_t kPfServiceAllAccess = 0xF01FF;

// Rights that anyone may hold; every other bit needs a permitted caller.
inline constexpr uint32_t kPfScManagerReadAccess = kPfScManagerConnect | kPfScManagerEnumerateService;
inline constexpr uint32_t kPfServiceReadAccess = kPfServiceQueryConfig | kPfServiceQueryStatus;

// One registered service. Names are compared without case (ASCII), as on
// Windows; the registry keeps the name as created.
struct PfScmServiceConfig {
  std::string name;          // 1-240 bytes, no '/', '\', control characters, no leading '.'
  std::string displayName;   // empty: the name
  std::string path;          // absolute path of the program, started without arguments
  std::string account;       // empty: the manager's own user; else a user name (manager as root)
  uint32_t serviceType = kPfServiceWin32OwnProcess;
  uint32_t startType = kPfServiceDemandStart;   // kPfServiceAutoStart or kPfServiceDemandStart
};

// Opens the manager of directory dir (empty: PfScmResolveDir's default).
// -1722 when no manager runs there, -5 when access asks for more than the
// read rights and the caller is not permitted.
int PfScmOpenManager(const std::string& dir, uint32_t access, tSysHandle* out);

// Registers a service; *out (may be null) receives a handle with access.
// -1073 the name exists, -1072 it is marked for delete, -1078 the display
// name is another service's, -123 bad name, -87 bad path, type or start type.
int PfScmCreateService(tSysHandle mgr, const PfScmServiceConfig& cfg, uint32_t access,
                       tSysHandle* out);

// -1060 no such service, -1072 marked for delete, -5 rights.
int PfScmOpenService(tSysHandle mgr, const std::string& name, uint32_t access, tSysHandle* out);

// Starts the service's program and returns once its dispatcher connected
// (the service is then START_PENDING or further). -1056 already running,
// -1072 marked for delete, -1053 the dispatcher did not connect in time,
// -1067 the process ended before it connected, -2 / -5 / -193 the program
// could not be run, -1069 the account is unknown or not allowed.
int PfScmStartService(tSysHandle svc);

// Delivers STOP, PAUSE, CONTINUE or INTERROGATE and returns after the
// service's handler returned; *status (may be null) gets the status after it.
// -1062 not running, -1061 start or stop pending, -1052 the service does not
// accept this control, -1053 the handler did not return in time,
// -87 another code (SHUTDOWN is the manager's own).
int PfScmControlService(tSysHandle svc, uint32_t control, PfServiceStatus* status);

// The last status the service reported (pid: its process, 0 when none).
// A service that reported STOPPED shows STOP_PENDING until its process ended.
int PfScmQueryServiceStatus(tSysHandle svc, PfServiceStatus* status, uint32_t* pid = nullptr);
int PfScmQueryServiceConfig(tSysHandle svc, PfScmServiceConfig* cfg);

// Removes the service from the registry; a running one stays marked for
// delete until it stopped. -1072 when it is already marked.
int PfScmDeleteService(tSysHandle svc);

// Closes a manager or service handle; -6 for null or another kind of handle.
int PfScmCloseServiceHandle(tSysHandle h);

// A short text for a service manager error number ("the service is already
// running"); a generic text for numbers it does not know.
const char* PfScmErrorText(int winErr);
// The name of a state number ("RUNNING"), "UNKNOWN" for others.
const char* PfScmStateName(uint32_t state);
