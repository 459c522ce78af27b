// service.cpp - the service shell, the run loop and the ordered start and
// stop of the server.
// Lock: gMu guards the status record, the status handle, the stop event
// and the kept stop request; it is never held while logging or waiting.
#include "server/service.h"

#include <mutex>

#include "engine/enghooks.h"
#include "foundation/args.h"
#include "foundation/file.h"
#include "foundation/locale.h"
#include "foundation/thread.h"
#include "platform/pf_winerr.h"
#include "server/admin.h"
#include "server/diagcmd.h"
#include "server/alertmgr.h"
#include "server/arearun.h"
#include "srvcore/abort.h"
#include "server/config.h"
#include "server/connection.h"
#include "srvcore/errlog.h"
#include "server/dispatch.h"
#include "server/hsbmaster.h"
#include "server/hsbproto.h"
#include "server/hsbstandby.h"
#include "server/manager.h"
#include "server/startup.h"

namespace {

constexpr uint32_t kStartHintMs = 3000;
constexpr uint32_t kStopCtrlHintMs = 30000;
constexpr uint32_t kStopRunHintMs = 3000;
constexpr uint32_t kStopSettleMs = 500;

std::mutex gMu;
PfServiceStatus gStatus;                     // guarded by gMu
tPfServiceStatusHandle gHandle = nullptr;    // guarded by gMu
uint32_t gCheckpoint = 0;                    // guarded by gMu
tSysHandle gStopEvent = kSysNullHandle;      // guarded by gMu
bool gStopAsked = false;                     // guarded by gMu

std::atomic<int> gRunningAreas{0};
SrvSysRecHooks gSysRec{};   // set before SrvStart

// The server listener: from step 6 of the start to step 3 of the stop; only
// the service thread touches it.
SrvConListener* gListener = nullptr;

// Undoes steps 1 and 2 of the start (a later step failed).
void StartUndo() {
  tSysHandle ev;
  {
    std::lock_guard<std::mutex> hold(gMu);
    ev = gStopEvent;
    gStopEvent = kSysNullHandle;
  }
  SysFileClose(ev);
  SysLocaleExit();
}

struct MainCtx {
  SrvErrCode rc = 0;
};

uint32_t RunProc(void* p) {
  static_cast<MainCtx*>(p)->rc = SrvServiceRun();
  return 0;
}

// Removes the alert manager's hand-over, then stops and deletes it (also
// on the failure paths of a start that created it).
void StopAlerts() {
  cSrvAlertMgr* m = SrvAlertCurrent();
  SrvAlertInstall(nullptr);
  SrvAlertDestroy(m);
}

}  // namespace

int SrvServiceStatus(uint32_t state, int specific, uint32_t code, uint32_t waitHint) {
  std::lock_guard<std::mutex> hold(gMu);
  gStatus.serviceType = kPfServiceWin32OwnProcess;
  gStatus.currentState = state;
  gStatus.controlsAccepted =
      state == kPfServiceStartPending ? 0 : kPfServiceAcceptStop | kPfServiceAcceptShutdown;
  gStatus.checkPoint =
      state == kPfServiceRunning || state == kPfServiceStopped ? 0 : ++gCheckpoint;
  gStatus.win32ExitCode = specific ? uint32_t(kWinErrServiceSpecificError) : code;
  gStatus.serviceSpecificExitCode = specific ? code : 0;
  gStatus.waitHint = waitHint;
  if (gHandle == nullptr) return -kWinErrInvalidHandle;
  return PfServiceSetStatus(gHandle, gStatus);
}

PfServiceStatus SrvServiceCurrent() {
  std::lock_guard<std::mutex> hold(gMu);
  return gStatus;
}

void SrvServiceCtrl(uint32_t control) {
  switch (control) {
    case kPfServiceControlStop: SrvStopRequest(0); return;
    case kPfServiceControlShutdown: SrvStopRequest(1); return;
    default: break;
  }
  PfServiceStatus now = SrvServiceCurrent();
  const bool specific = now.win32ExitCode == uint32_t(kWinErrServiceSpecificError);
  SrvServiceStatus(now.currentState, specific ? 1 : 0,
                   specific ? now.serviceSpecificExitCode : now.win32ExitCode, now.waitHint);
}

void SrvStopRequest(int shutdown) {
  SrvServiceStatus(kPfServiceStopPending, 0, 0, kStopCtrlHintMs);
  SrvLogError(nullptr, shutdown ? kSrvMsgServiceShutdown : kSrvMsgServiceStop);
  SrvStopSignal();
}

void SrvStopSignal() {
  std::lock_guard<std::mutex> hold(gMu);
  gStopAsked = true;
  if (gStopEvent != kSysNullHandle) SysEventSet(gStopEvent);
}

void SrvServiceMain(uint32_t, char**) {
  tPfServiceStatusHandle h = nullptr;
  if (PfServiceRegisterCtrlHandler(kSrvServiceName, SrvServiceCtrl, &h) != 0) return;
  {
    std::lock_guard<std::mutex> hold(gMu);
    gHandle = h;
  }
  MainCtx ctx;
  if (SrvServiceStatus(kPfServiceStartPending, 0, 0, kStartHintMs) == 0) {
    // An aborting error on this thread ends the run here; the service then
    // stops with that code instead of staying RUNNING without its thread.
    SrvErrCode unwound = 0;
    SrvThreadTop(RunProc, &ctx, &unwound);
    if (unwound != 0) ctx.rc = unwound;
    if (ctx.rc != 0) SrvLogError(nullptr, ctx.rc);
  }
  SrvServiceStatus(kPfServiceStopped, ctx.rc != 0 ? 1 : 0, ctx.rc, 0);
}

SrvErrCode SrvServiceRun() {
  SrvLogError(nullptr, kSrvMsgServiceStart);
  if (SrvErrCode rc = SrvStart()) return rc;
  SrvServiceStatus(kPfServiceRunning, 0, 0, 0);
  SrvLogError(nullptr, kSrvMsgServiceRunning);
  SrvWaitLoop();
  SrvServiceStatus(kPfServiceStopPending, 0, 0, kStopRunHintMs);
  SrvStop();
  SrvLogError(nullptr, kSrvMsgServiceStopped);
  return 0;
}

int SrvWaitLoop() {
  tSysHandle ev;
  {
    std::lock_guard<std::mutex> hold(gMu);
    ev = gStopEvent;
  }
  for (;;) {
    int rc = SysWaitTimeout(ev, kSrvWaitTickMs);
    if (rc == 0) return 1;
    if (rc < 0) return 0;
    // The AutoDiag scheduler: opens a closed area whose AutoDiagStart
    // minute has come.
    SrvAreaSchedule();
  }
}

SrvErrCode SrvStart() {
  // 1. Number, date and time formats of the user's locale.
  SysLocaleInit();
  // 2. No area runs yet; the stop event (auto-reset, not signalled), and a
  // stop asked for before it existed.
  gRunningAreas = 0;
  {
    tSysHandle ev = SysEventCreate(0, 0);
    if (ev == kSysNullHandle) {
      SysLocaleExit();
      return kSrvMsgOutOfMemory;
    }
    std::lock_guard<std::mutex> hold(gMu);
    gStopEvent = ev;
    if (gStopAsked) SysEventSet(ev);
  }
  // 3. The identity text and the program's identity values.
  SrvIdentityInit();
  // 4. The alert manager, with its hand-over into the error log. Its
  //    failure stops nothing: reports are then dropped.
  SrvAlertInstall(SrvAlertCreate());
  // 5. The configuration file "t52_serv.ars", the area table and the
  //    area-table mutex; an AlertTest request logs 0x110141 and is cleared.
  //    A load code (0x210112, 0x210114, 0x210115, 0x210117) fails the start
  //    once the alert manager is gone.
  if (uint32_t rc = SrvAreaTableInit()) {
    StopAlerts();
    StartUndo();   // what steps 1 and 2 made goes too: a later start begins anew
    return rc;
  }
  // 6. The server listener with its connection table and the transports.
  //    Failure, also when another server runs, frees the area table,
  //    destroys the alert manager and fails the start with 0x210113.
  EngInstallParts();   // areas open with their log, locks and free space
  SrvMgrInstall();
  SrvDispatchInstall();   // the database path, the session end and the engine's session calls
  SrvAdmInstall();        // the administration requests
  SrvAreaRunInstall();
  HsbMasterInstall();     // areas open with their hot-standby master
  SrvDgnInstall();        // the diagnosis commands, AutoDiag and the repair after a crash
  gListener = SrvConListenerCreate(nullptr);
  if (gListener == nullptr) {
    SrvAreaTableFree();
    StopAlerts();
    StartUndo();
    return kSrvMsgConnService;
  }
  // 7. The system-record layouts.
  if (gSysRec.init != nullptr && gSysRec.init() != 0)
    SrvLogErrorArgs(nullptr, kSrvMsgNoMemoryArg, -1, -1);
  // 8. The hot-standby standby listener (TCP port 4727); a failure only
  //    logs kSrvMsgHsbStartFailed.
  if (!HsbListenStart()) SrvLogError(nullptr, kSrvMsgHsbStartFailed);
  return 0;
}

void SrvStop() {
  // 1. The hot-standby listener and its standby connections: the copies
  //    they held open lose their "<standby>" session and close as idle.
  HsbListenStop();
  // 2. Every running area stops; the stop waits until SrvRunningAreas() is
  //    0, re-reporting STOP_PENDING (hint 3000) every 100 ms.
  SrvAreaStopAll();
  // 3. The server listener: the transports close, every connection is
  //    closed, and the stop waits until the connection table is empty.
  SrvConListenerDestroy(gListener);
  gListener = nullptr;
  // 4. The area table and its mutex; the configuration file is not written.
  SrvAreaTableFree();
  // 5. The system-record layouts.
  if (gSysRec.free != nullptr) gSysRec.free();
  // 6. The locale record.
  SysLocaleExit();
  // 7. The alert manager: its hand-over leaves the error log first.
  StopAlerts();
  // 8. Not here: the start-up clean-up (SrvStartupExit) shuts the heap
  //    down, so the program runs it after the last log line of the stop.
  // 9. The stop event; a short settle for threads that just ended.
  tSysHandle ev;
  {
    std::lock_guard<std::mutex> hold(gMu);
    ev = gStopEvent;
    gStopEvent = kSysNullHandle;
    gStopAsked = false;
  }
  SysFileClose(ev);
  SysSleep(kStopSettleMs);
}

namespace {

// A port from the environment: its value 1-65535, else fallback.
uint16_t EnvPort(const char* name, uint16_t fallback) {
  char text[16];
  if (!SysArgEnv(name, text, sizeof text, 0) || text[0] == 0) return fallback;
  uint32_t v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9' || (v = v * 10 + uint32_t(*p - '0')) > 65535) return fallback;
  }
  return v != 0 ? uint16_t(v) : fallback;
}

}  // namespace

void SrvPortsFromEnvironment() {
  SrvTransportConfig t = SrvConTransportConfig();
  t.tcpPort = EnvPort(kSrvEnvTcpPort, kSrvTcpPortDefault);
  SrvConSetTransportConfig(t);
  HsbSetListenConfig(EnvPort(kSrvEnvHsbPort, kHsbPort), 0);
}

void SrvSetSysRecHooks(const SrvSysRecHooks* h) { gSysRec = h ? *h : SrvSysRecHooks{}; }

int SrvRunningAreas() { return gRunningAreas.load(); }
cSrvRunningArea::cSrvRunningArea() { ++gRunningAreas; }
cSrvRunningArea::~cSrvRunningArea() { --gRunningAreas; }
