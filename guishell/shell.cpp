// shell.cpp - the window build's entry, start window, worker and boxes.
// The end runs once (gEnded): stop event, the window goes, the worker is
// waited for, SrvStop, the start-up clean-up, exit 0. The window thread
// is the only one that touches the window and gEnded.
#include "guishell/shell.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/args.h"
#include "foundation/file.h"
#include "foundation/thread.h"
#include "platform/pf_thread.h"
#include "server/service.h"
#include "server/startup.h"
#include "srvcore/abort.h"
#include "srvcore/areaentry.h"
#include "srvcore/errlog.h"
#include "srvcore/instance.h"

namespace {

tPfHwnd gWnd = nullptr;
tPfHgdiobj gLogo = nullptr;
tPfHicon gIcon = nullptr;
tSysHandle gWorker = kSysNullHandle;   // signalled when the worker has ended
bool gEnded = false;

uint32_t WorkerBody(void*) {
  SrvWaitLoop();
  return 0;
}

// The normal end, from the message loop or the end of the session.
[[noreturn]] void WindowEnd() {
  if (!gEnded) {
    gEnded = true;
    SrvStopSignal();
    // The window goes first: nothing on screen is left unanswered while
    // the areas take their final checkpoints.
    if (gWnd != nullptr) PfDestroyWindow(gWnd);
    // SrvStop frees what the worker's scheduler walks: it runs only once
    // the worker has ended.
    if (gWorker != kSysNullHandle) {
      SysWait(gWorker);
      SysFileClose(gWorker);
      gWorker = kSysNullHandle;
    }
    SrvStop();
    SrvLogSetInitErrorBoxHook(nullptr);
    PfWindowExit();   // what it frees came from the heap that goes next
    SrvStartupExit();
  }
  std::fflush(nullptr);
  std::exit(0);
}

void Paint(tPfHwnd wnd) {
  PfPaintStruct ps;
  tPfHdc dc = PfBeginPaint(wnd, &ps);
  if (dc == nullptr) return;
  PfFillRect(dc, &ps.rcPaint, PfGetStockObject(kPfWhiteBrush));
  PfTextMetric tm{};
  PfSize sz{};
  const char* line = SrvWinVersionLine();
  const int32_t n = int32_t(std::strlen(line));
  if (PfGetTextMetrics(dc, &tm) && PfGetTextExtentPoint32(dc, line, n, &sz)) {
    const SrvWinLayout l = SrvWinLayoutFor(tm.tmHeight, sz.cx);
    if (gLogo != nullptr) {
      tPfHdc mem = PfCreateCompatibleDC(dc);
      PfSelectObject(mem, gLogo);
      PfBitBlt(dc, l.logoX, l.logoY, kSrvLogoSize, kSrvLogoSize, mem, 0, 0, kPfSrcCopy);
      PfDeleteDC(mem);
    }
    PfSetTextColor(dc, PfRgb(0, 0, 0));
    PfTextOut(dc, l.textX, l.textY, line, n);
  }
  PfEndPaint(wnd, &ps);
}

// Sizes the window by its layout, keeping its place.
void Layout(tPfHwnd wnd) {
  tPfHdc dc = PfGetDC(wnd);
  PfTextMetric tm{};
  PfSize sz{};
  const char* line = SrvWinVersionLine();
  if (dc != nullptr && PfGetTextMetrics(dc, &tm) &&
      PfGetTextExtentPoint32(dc, line, int32_t(std::strlen(line)), &sz)) {
    const SrvWinLayout l = SrvWinLayoutFor(tm.tmHeight, sz.cx);
    PfRect r{};
    PfGetWindowRect(wnd, &r);
    PfMoveWindow(wnd, r.left, r.top, l.width, l.height, true);
  }
  if (dc != nullptr) PfReleaseDC(wnd, dc);
}

}  // namespace

uint32_t SrvWindowWorker(void* arg) { return SrvThreadTop(WorkerBody, arg); }

int SrvConfirmExit() {
  if (SrvRunningAreas() == 0) return 1;
  PfBeep(kSrvBeepHz, kSrvBeepMs);
  const int b = PfMessageBox(gWnd, SrvWinString(111), kSrvWinTitle,
                             kPfMbOkCancel | kPfMbIconExclamation | kPfMbDefButton2 |
                                 kPfMbSetForeground);
  return b == kPfIdOk ? 1 : 2;   // a box that could not be shown keeps the server
}

void SrvInitErrorBox(SrvInstance* area, SrvErrCode code) {
  std::string text;
  if (area != nullptr && area->entry != nullptr) text = std::string(area->entry->name) + "\n";
  text += SrvWinString(256);
  if (const char* s = SrvWinString(code & 0x7FFF)) text += s;
  PfBeep(kSrvBeepHz, kSrvBeepMs);
  PfMessageBox(nullptr, text.c_str(), kSrvWinTitle, kPfMbOk | kPfMbIconHand | kPfMbSetForeground);
}

tPfLresult SrvWindowProc(tPfHwnd wnd, uint32_t msg, tPfWparam w, tPfLparam l) {
  switch (msg) {
    case kPfWmCreate: return 0;
    case kPfWmPaint: Paint(wnd); return 0;
    case kPfWmClose:
      if (SrvConfirmExit() == 1) {
        SrvStopSignal();
        PfDestroyWindow(wnd);
      }
      return 0;
    case kPfWmQueryEndSession: return SrvConfirmExit() == 1 ? 1 : 0;
    case kPfWmEndSession:
      if (w != 0) WindowEnd();
      return 0;
    case kPfWmDestroy:
      if (wnd == gWnd) {
        gWnd = nullptr;
        PfDeleteObject(gLogo);
        gLogo = nullptr;
        PfPostQuitMessage(0);
      }
      return 0;
    default: return PfDefWindowProc(wnd, msg, w, l);
  }
}

SrvErrCode SrvWindowMain(bool minimised, void* instance, int showMode) {
  PfSetErrorMode(kPfSemNoOpenFileErrorBox);

  static uint32_t logo[kSrvLogoSize * kSrvLogoSize];
  static uint32_t icon[32 * 32];
  SrvWinLogoPixels(logo);
  SrvWinIconPixels(32, icon);
  if (gIcon == nullptr) gIcon = PfCreateIconArgb(32, 32, icon);
  const PfWndClass wc{kPfCsHRedraw | kPfCsVRedraw | kPfCsDblClks, SrvWindowProc, gIcon,
                      PfLoadCursor(kPfIdcArrow), nullptr, nullptr, kSrvWinClass};
  if (PfRegisterClass(&wc) == 0) return kSrvMsgWindowInit;
  gLogo = PfCreateBitmapRgb(kSrvLogoSize, kSrvLogoSize, logo);
  gWnd = PfCreateWindowEx(0, kSrvWinClass, kSrvWinTitle,
                          kPfWsCaption | kPfWsSysMenu | kPfWsMinimizeBox |
                              (minimised ? kPfWsMinimize : 0),
                          kPfCwUseDefault, kPfCwUseDefault, kPfCwUseDefault, kPfCwUseDefault,
                          nullptr, 0, instance);
  if (gWnd == nullptr) {
    PfDeleteObject(gLogo);
    gLogo = nullptr;
    return kSrvMsgWindowInit;
  }

  if (SrvErrCode rc = SrvStart()) {
    PfDestroyWindow(gWnd);
    return rc;
  }
  if (PfThreadStart(SrvWindowWorker, nullptr, kSrvWorkerStack, false, nullptr, &gWorker) != 0) {
    gWorker = kSysNullHandle;
    SrvStop();
    PfDestroyWindow(gWnd);
    return kSrvMsgWindowThread;
  }

  Layout(gWnd);
  if (!minimised) {
    PfShowWindow(gWnd, showMode);
    PfUpdateWindow(gWnd);
  }

  PfMsg m;
  while (PfGetMessage(&m, nullptr, 0, 0) > 0) {
    PfTranslateMessage(&m);
    PfDispatchMessage(&m);
  }
  WindowEnd();
}

int SrvWinMain(void* instance, void*, const char*, int showMode) {
  // The window build's named objects keep the process's default access:
  // the owner's alone.
  if (!SrvStartupInit(false)) return 1;
  SrvLogSetInitErrorBoxHook(SrvInitErrorBox);
  const bool minimised = SysArgOption(nullptr, "MIN", nullptr, 0) == 1;
  const SrvErrCode rc = SrvWindowMain(minimised, instance, showMode);
  SrvLogError(nullptr, rc);   // the box first, for INIT codes
  SrvLogSetInitErrorBoxHook(nullptr);
  PfWindowExit();
  SrvStartupExit();
  return int(rc & 0xFF);
}
