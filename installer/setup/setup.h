// setup.h - the service installer: its dialog and the service manager
// calls behind its buttons.
// Owns: cMainDialog (dialog 2001), InstRun and the Inst* steps, the
// service's identity. The installer talks to the server only through the
// service manager (platform/scm/scm_client.h). One thread: a wait for a
// state change pumps the thread's messages itself, so the 500 ms timer and
// repainting go on; commands meanwhile are ignored.
#pragma once

#include <cstdint>

#include "installer/winlib/app.h"
#include "installer/winlib/window.h"
#include "platform/pf_handle.h"
#include "platform/pf_service.h"

inline constexpr const char* kInstServiceName = "talvero52_server";
inline constexpr const char* kInstDisplayName = "TALVERO 52 Database Server";
inline constexpr const char* kInstProgram = "t52_svc";
inline constexpr const char* kInstCaption = "TALVERO 52 Server Dienst - Installation";
inline constexpr uint32_t kInstDialog = 2001;
inline constexpr int32_t kInstIdPath = 3001, kInstIdInstall = 3003, kInstIdStart = 3004,
                         kInstIdStop = 3005, kInstIdRemove = 3006, kInstIdQuit = 3007,
                         kInstIdIcon = 1001;
inline constexpr int kInstWaitTicks = 120;   // 500 ms each: 60 s

// Outcome codes of an operation.
enum : int {
  kInstOk = 0, kInstNoManager = 1, kInstNoService = 2, kInstRefused = 3, kInstFailed = 4,
  kInstQueryFailed = 10
};

class cMainDialog : public cDialogRes {
 public:
  cMainDialog();
  ~cMainDialog() override;
  tPfLresult OnSetCursor() override;
  tPfLresult OnCommand(uint32_t id, uint32_t code) override;
  tPfLresult OnTimer(uintptr_t id) override;
  int OnInitDialog(tPfHwnd focus) override;

  cString programPath;      // file-system bytes, as the manager gets them
  cCursor waitCursor, arrowCursor;
  int idle = 1;
  int waitTicks = 0;
  tSysHandle service = kSysNullHandle;   // held during a wait
  PfServiceStatus status{};
  int outcome = kInstOk;
};

// The installer's main routine: 0 after the dialog ran, 1 after a refusal.
int InstRun(cAppArgs* args);
// The program path (current directory + "/t52_svc"); whether the file is there.
bool InstCheckProgram(cMainDialog* d);
// Whether the program's directory lies on a local fixed disk.
bool InstCheckDrive(cMainDialog* d);
void InstBeginOperation(cMainDialog* d);
void InstInstall(cMainDialog* d);
void InstStart(cMainDialog* d);
void InstStopOrRemove(cMainDialog* d, bool remove);
void InstRefreshState(cMainDialog* d);
void InstReportOutcome(cMainDialog* d, int32_t id);
// Registers dialog 2001 (the program's resources); once per process.
void InstRegisterResources();
