// setup.cpp - the installer's dialog, its checks and its operations.
// Texts are German in the OEM code page; GuiMessageBox shows them in ANSI.
#include "installer/setup/setup.h"

#include <cstring>
#include <string>

#include "installer/files.h"
#include "platform/pf_dir.h"
#include "platform/scm/scm_client.h"

namespace {

// Runs the service installer's dialog. InstRun refuses with a message box unless the platform, the
// program file and its drive fit, then shows a dialog whose buttons install, start, stop and
// remove the service. An operation goes from InstBeginOperation through the service manager calls
// to InstReportOutcome and leaves its result in the dialog's outcome. Start and stop also wait in
// Wait, which pumps messages so that the dialog's timer can call InstRefreshState. That function
// polls the held service while an operation runs and sets the buttons while the dialog is idle.
constexpr uint32_t kMbIconInformation = 0x40;
constexpr uint32_t kPush = kPfWsChild | kPfWsVisible | kPfWsTabStop;
constexpr uint32_t kText = kPfWsChild | kPfWsVisible | kPfSsLeft;

const PfDlgItemTemplate kItems[] = {
    {"Button", "&Beenden", kInstIdQuit, kPush | kPfBsDefPushButton, 177, 79, 49, 14},
    {"Button", "", -1, kPfWsChild | kPfWsVisible | kPfBsGroupBox, 7, 8, 220, 24},
    // The path is shown as it is: an '&' in it is no mnemonic.
    {"Static", "", kInstIdPath, kText | kPfSsNoPrefix, 11, 18, 211, 12},
    {"Button", "&Installieren", kInstIdInstall, kPush, 7, 42, 49, 14},
    {"Button", "&Starten", kInstIdStart, kPush, 63, 42, 49, 14},
    {"Button", "&Anhalten", kInstIdStop, kPush, 120, 42, 49, 14},
    {"Button", "&Entfernen", kInstIdRemove, kPush, 177, 42, 49, 14},
    {"Static", "", kInstIdIcon, kPfWsChild | kPfWsVisible | kPfSsIcon, 8, 66, 20, 18},
    {"Static", "-", -1, kText, 37, 70, 123, 13},
    {"Static", "Der Dienst startet mit dem System;", -1, kText, 45, 70, 123, 13},
    {"Static", "sein Errorlog liegt beim Programm.", -1, kText, 45, 83, 123, 13},
};
const PfDlgTemplate kDialog{kPfWsPopup | kPfWsVisible | kPfWsCaption | kPfWsSysMenu |
                                kPfDsModalFrame | kPfDsSetFont,
                            kInstCaption, "MS Sans Serif", 8, 17, 46, 233, 101, kItems,
                            int32_t(sizeof kItems / sizeof kItems[0])};

const char kNotNt[] = "Der TALVERO 52 Server kann nur unter Windows NT als Dienst betrieben werden.";
// A \x escape takes in every hex digit that follows it. Here the 'r' ends \x81; a text with a
// digit or a letter from a to f after the escape must be split into two literals.
const char kNoProgram[] =
    "Die Programmdatei des TALVERO 52 Server Dienstes f\x81r Windows NT\n(T52_SVC.EXE) befindet "
    "sich nicht im aktuellen Verzeichnis.";
const char kNotFixed[] =
    "Der TALVERO 52 Server Dienst mu\xe1 auf einem lokalen Festplatten-Laufwerk installiert "
    "werden.\n";

int Refuse(const char* text) {
  GuiMessageBox(nullptr, cString(text), cString(kInstCaption),
                kPfMbIconExclamation | kPfMbSetForeground);
  return 1;
}

// The path's display: UTF-8 of the file system in the dialog's code page
// (1252); what it cannot show becomes '?'. The path itself stays as it is.
std::string DisplayPath(const char* utf8) {
  // Entry i is the code point that byte 0x80 + i shows, and 0 marks a byte without one. U+20AC
  // sits at index 0 and so becomes 0x80.
  static const uint16_t k80[32] = {0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                   0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
                                   0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                   0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};
  std::string out;
  const auto* p = reinterpret_cast<const uint8_t*>(utf8);
  while (*p) {
    // n counts the continuation bytes and c keeps the lead byte's payload. For C3 A4, c is 3 and n
    // is 1, then 3 << 6 | 0x24 gives 0xE4, which goes out as one byte.
    uint32_t c = *p, n = 0;
    if (c < 0x80) n = 0;
    else if ((c & 0xE0) == 0xC0) c &= 0x1F, n = 1;
    else if ((c & 0xF0) == 0xE0) c &= 0x0F, n = 2;
    else if ((c & 0xF8) == 0xF0) c &= 0x07, n = 3;
    else c = 0xFFFD;
    ++p;
    for (uint32_t i = 0; i < n; ++i, ++p) {
      // The offending byte is not consumed, so the outer loop decodes it afresh. The terminating
      // zero fails this test too, which keeps a sequence cut short from reading past the end.
      if ((*p & 0xC0) != 0x80) {
        c = 0xFFFD;
        break;
      }
      c = c << 6 | (*p & 0x3F);
    }
    // These code points have the same value as their byte. 0x80 to 0x9F do not, so they go on to
    // the table and end as '?'.
    if (c < 0x80 || (c >= 0xA0 && c < 0x100)) {
      out += char(c);
      continue;
    }
    char ch = '?';
    for (int i = 0; i < 32; ++i)
      if (k80[i] == c && c != 0) ch = char(0x80 + i);
    out += ch;
  }
  return out;
}

// Resetting the handle makes a second call do nothing, so the destructor can call this after an
// operation has already closed the service.
void CloseHandle(tSysHandle* h) {
  if (*h != kSysNullHandle) PfScmCloseServiceHandle(*h);
  *h = kSysNullHandle;
}

// Pumps the thread's messages until the state leaves pending, the ticks
// run out or a query fails. Blocks between messages: no spinning.
void Wait(cMainDialog* d, uint32_t pending) {
  d->waitTicks = kInstWaitTicks;
  // The loop body changes none of these values itself. A dispatched timer message reaches
  // InstRefreshState, which updates status and outcome and takes one tick off. This needs idle to
  // be 0; with 120 ticks of 500 ms the wait lasts about 60 s.
  while (d->status.currentState == pending && d->waitTicks > 0 && d->outcome == kInstOk) {
    PfMsg m;
    if (!PfPeekMessage(&m, nullptr, 0, 0, kPfRemove)) {
      if (!PfWaitMessage()) break;
      continue;
    }
    if (m.message == kPfWmQuit) {
      // The peek has removed the quit message, so it is posted again for the message loop outside;
      // otherwise the program would not end.
      PfPostQuitMessage(int(m.wParam));
      break;
    }
    if (!PfIsDialogMessage(d->Handle(), &m)) {
      PfTranslateMessage(&m);
      PfDispatchMessage(&m);
    }
  }
  // With no ticks left, later timer messages stop querying the service handle, which the caller is
  // about to close.
  d->waitTicks = 0;
}

}  // namespace

void InstRegisterResources() { PfRegisterDialogTemplate(kInstDialog, &kDialog); }

cMainDialog::cMainDialog() : cDialogRes(kInstDialog, true) {
  waitCursor.LoadSystem(kPfIdcWait);
  arrowCursor.LoadSystem(kPfIdcArrow);
}

cMainDialog::~cMainDialog() { CloseHandle(&service); }

tPfLresult cMainDialog::OnSetCursor() {
  SetCursor(idle ? arrowCursor : waitCursor);
  return 1;
}

tPfLresult cMainDialog::OnCommand(uint32_t id, uint32_t code) {
  // Wait dispatches commands while an operation is still on the stack. Dropping them, Quit and
  // Cancel included, keeps a second operation from overwriting service and status and the dialog
  // from closing under the first.
  if (!idle) return 1;
  switch (id) {
    case kInstIdInstall: InstInstall(this); break;
    case kInstIdStart: InstStart(this); break;
    case kInstIdStop: InstStopOrRemove(this, false); break;
    case kInstIdRemove: InstStopOrRemove(this, true); break;
    case kInstIdQuit:
    case kPfIdCancel: return cDialogRes::OnCommand(id, code);
    default: break;
  }
  return 1;
}

tPfLresult cMainDialog::OnTimer(uintptr_t id) {
  if (id == 1) InstRefreshState(this);
  return 1;
}

int cMainDialog::OnInitDialog(tPfHwnd focus) {
  const int r = cDialogRes::OnInitDialog(focus);
  SetItemText(kInstIdPath, cString(DisplayPath(programPath.Text()).c_str()));
  // Must come before the refresh: with idle at 0, InstRefreshState would only poll and leave the
  // buttons as they are. The direct call sets them without waiting 500 ms for the first tick.
  idle = 1;
  waitTicks = 0;
  InstRefreshState(this);
  StartTimer(1, 500);
  return r;
}

// The order of the checks matters: InstCheckProgram fills programPath, which InstCheckDrive and
// later the dialog read.
int InstRun(cAppArgs*) {
  if (GuiApp() == nullptr || GuiApp()->platform != cGuiApp::kPlatformNt) return Refuse(kNotNt);
  InstRegisterResources();
  auto* d = new cMainDialog;
  int rc = 0;
  if (!InstCheckProgram(d))
    rc = Refuse(kNoProgram);
  else if (!InstCheckDrive(d))
    rc = Refuse(kNotFixed);
  else
    d->Create(GuiApp()->instance);
  delete d;
  return rc;
}

bool InstCheckProgram(cMainDialog* d) {
  // The whole directory, however long: a cut path would name another file.
  char cwd[4096];
  if (InstFileCurDir(cwd, sizeof cwd, 0) <= 0) return false;
  d->programPath.Format("%s/%s", cwd, kInstProgram);
  PfSetErrorMode(0x0001 | kPfSemNoOpenFileErrorBox);
  // Plain files only (mask 0): no directory, no hidden entry.
  InstFind* f = InstFindOpen(d->programPath.Text(), 0, 0);
  if (f == nullptr) return false;
  InstFindEntry e;
  // The scan matches without regard to case, so the name is compared again and only the exact
  // spelling counts.
  bool found = false;
  while (!found && InstFindNext(f, &e) == 1) found = std::strcmp(e.name, kInstProgram) == 0;
  InstFindClose(f);
  return found;
}

bool InstCheckDrive(cMainDialog* d) {
  std::string dir = d->programPath.Text();
  const size_t slash = dir.rfind('/');
  if (slash == std::string::npos || dir[0] != '/') return false;
  // Cuts the file name off: "/opt/t52/t52_svc" becomes "/opt/t52". With the slash at index 0 one
  // character is kept, so the root stays "/" and does not become empty.
  dir.resize(slash == 0 ? 1 : slash);
  return PfDriveType(dir.c_str()) == kPfDriveFixed;
}

void InstBeginOperation(cMainDialog* d) {
  // An error left from the operation before would end Wait at once and be reported again.
  d->outcome = kInstOk;
  d->waitTicks = 0;
  d->idle = 0;
  // Relies on the button ids being consecutive, 3003 to 3007. A button numbered outside this range
  // would stay enabled during an operation.
  for (int32_t id = kInstIdInstall; id <= kInstIdQuit; ++id) d->EnableItem(id, false);
}

// Has two modes. During an operation it only polls d->service, and only while Wait has ticks left;
// a failed query sets outcome and so ends the wait. When idle it opens handles of its own and
// derives the four operation buttons from what it finds.
void InstRefreshState(cMainDialog* d) {
  if (!d->idle) {
    if (d->waitTicks > 0) {
      d->outcome = PfScmQueryServiceStatus(d->service, &d->status) == 0 ? kInstOk : kInstQueryFailed;
      --d->waitTicks;
    }
    return;
  }
  tSysHandle mgr = kSysNullHandle, svc = kSysNullHandle;
  PfServiceStatus st;
  bool install = false, start = false, stop = false, remove = false;
  if (PfScmOpenManager("", kPfScManagerAllAccess, &mgr) == 0) {
    if (PfScmOpenService(mgr, kInstServiceName, kPfServiceAllAccess, &svc) != 0) {
      install = true;
    } else if (PfScmQueryServiceStatus(svc, &st) == 0) {
      // In a pending state start, stop and remove all stay false, so the buttons are off until a
      // later tick finds the service settled. The same holds when the manager cannot be opened or
      // the query fails.
      const uint32_t s = st.currentState;
      start = s == kPfServiceStopped || s == kPfServicePaused;
      stop = s == kPfServiceRunning;
      remove = start || stop;
    }
  }
  CloseHandle(&svc);
  CloseHandle(&mgr);
  d->EnableItem(kInstIdInstall, install);
  d->EnableItem(kInstIdStart, start);
  d->EnableItem(kInstIdStop, stop);
  d->EnableItem(kInstIdRemove, remove);
}

void InstInstall(cMainDialog* d) {
  InstBeginOperation(d);
  tSysHandle mgr = kSysNullHandle, svc = kSysNullHandle;
  if (PfScmOpenManager("", kPfScManagerAllAccess, &mgr) != 0) {
    d->outcome = kInstNoManager;
  } else {
    PfScmServiceConfig c;
    c.name = kInstServiceName;
    c.displayName = kInstDisplayName;
    c.path = d->programPath.Text();   // file-system bytes, one argument
    c.account = "";                   // the manager's own account
    c.serviceType = kPfServiceWin32OwnProcess;
    c.startType = kPfServiceAutoStart;
    // Creation does not start the service, so there is nothing to wait for. The refresh in
    // InstReportOutcome then offers what the new service's state allows.
    if (PfScmCreateService(mgr, c, kPfServiceAllAccess, &svc) != 0) d->outcome = kInstNoService;
  }
  CloseHandle(&svc);
  CloseHandle(&mgr);
  InstReportOutcome(d, kInstIdInstall);
}

void InstStart(cMainDialog* d) {
  InstBeginOperation(d);
  tSysHandle mgr = kSysNullHandle;
  if (PfScmOpenManager("", kPfScManagerAllAccess, &mgr) != 0) {
    d->outcome = kInstNoManager;
  } else if (PfScmOpenService(mgr, kInstServiceName, kPfServiceAllAccess, &d->service) != 0) {
    d->outcome = kInstNoService;
  } else if (PfScmStartService(d->service) != 0) {
    d->outcome = kInstRefused;
  } else {
    // Set by hand because status still holds the result of an earlier operation. An old
    // kPfServiceRunning would end the wait before the first query and pass for a successful start.
    d->status.currentState = kPfServiceStartPending;
    Wait(d, kPfServiceStartPending);
    // Running, or still pending at the wait's end, is a start; a service
    // that stopped is none: its own error (1066) is 4, any other end 3.
    if (d->outcome == kInstOk && d->status.currentState != kPfServiceRunning &&
        d->status.currentState != kPfServiceStartPending)
      d->outcome = d->status.win32ExitCode == uint32_t(kWinErrServiceSpecificError) ? kInstFailed
                                                                                      : kInstRefused;
  }
  // Closed before the report, because its message box blocks until the user answers and the
  // handles would stay open that long.
  CloseHandle(&d->service);
  CloseHandle(&mgr);
  InstReportOutcome(d, kInstIdStart);
}

void InstStopOrRemove(cMainDialog* d, bool remove) {
  InstBeginOperation(d);
  tSysHandle mgr = kSysNullHandle;
  if (PfScmOpenManager("", kPfScManagerAllAccess, &mgr) != 0) {
    d->outcome = kInstNoManager;
  } else if (PfScmOpenService(mgr, kInstServiceName, kPfServiceAllAccess, &d->service) != 0) {
    d->outcome = kInstNoService;
  } else {
    const int rc = PfScmControlService(d->service, kPfServiceControlStop, &d->status);
    if (rc == 0) {
      // Unlike a start, a stop still pending when the wait ends is a failure (kInstRefused), so a
      // remove does not go on to delete a service that has not stopped.
      Wait(d, kPfServiceStopPending);
      if (d->outcome == kInstOk && d->status.currentState != kPfServiceStopped)
        d->outcome = kInstRefused;
    } else if (rc != -kWinErrServiceNotActive) {
      // Only a service that is not running counts as stopped.
      d->outcome = kInstRefused;
    }
    // Also reached when the manager answered that the service is not active: outcome is still
    // kInstOk then, so a stopped service can be removed.
    if (remove && d->outcome == kInstOk && PfScmDeleteService(d->service) != 0)
      d->outcome = kInstFailed;
  }
  CloseHandle(&d->service);
  CloseHandle(&mgr);
  InstReportOutcome(d, remove ? kInstIdRemove : kInstIdStop);
}

void InstReportOutcome(cMainDialog* d, int32_t id) {
  // Must precede InstRefreshState, which would otherwise take its polling branch and leave all the
  // operation buttons disabled.
  d->idle = 1;
  struct Verbs {
    int32_t id;
    const char *fail, *done;
  };
  static const Verbs kVerbs[] = {{kInstIdInstall, "Installieren", "installiert"},
                                 {kInstIdStart, "Starten", "gestartet"},
                                 {kInstIdStop, "Anhalten", "angehalten"},
                                 {kInstIdRemove, "Entfernen", "entfernt"}};
  const Verbs* v = &kVerbs[0];
  for (const Verbs& k : kVerbs)
    if (k.id == id) v = &k;
  const bool ok = d->outcome == kInstOk;
  cString text;
  if (ok)
    text.Format("TALVERO 52 Server Dienst erfolgreich %s.", v->done);
  else if (id == kInstIdStart)
    text.Format("Fehler beim %s des TALVERO 52 Server Dienstes.\nN\x84here Informationen stehen "
                "im Errorlog des Servers.",
                v->fail);
  else
    text.Format("Fehler beim %s des TALVERO 52 Server Dienstes.", v->fail);
  // InstRefreshState does not touch Quit, so it has to be enabled here after InstBeginOperation
  // disabled it.
  d->EnableItem(kInstIdQuit, true);
  // Done before the box opens, so the buttons behind it already match the service's new state.
  InstRefreshState(d);
  GuiMessageBox(d, text, cString(kInstCaption),
                (ok ? kMbIconInformation : kPfMbIconExclamation) | kPfMbSetForeground);
}
