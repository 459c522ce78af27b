// app.h - the application object of a window program, the common-controls
// object, message boxes and the run of the program.
// Owns: cGuiApp (one per run, reachable through GuiApp() while it lasts):
// platform, version, the system colours with their brushes and pens, the
// halftone brush, metrics, the icon-title font, the system cursors.
// GuiRunApplication sets up the system layer's heap, the handle cache, the
// application and argument objects, calls the program's main routine
// (InstRun, defined by the program) and tears all down in reverse.
#pragma once

#include <cstdint>

#include "foundation/args.h"
#include "installer/winlib/handles.h"
#include "installer/winlib/text.h"
#include "installer/winlib/values.h"
#include "installer/winlib/window.h"

class cGuiApp {
 public:
  static constexpr int kPlatformWin32s = 0, kPlatform95 = 1, kPlatformNt = 2;
  explicit cGuiApp(void* instance);
  cGuiApp(const cGuiApp&) = delete;
  cGuiApp& operator=(const cGuiApp&) = delete;
  ~cGuiApp();
  // The system colours, brushes, pens and metrics again (WM_WININICHANGE).
  void Reload();

  void* instance;
  int platform = kPlatformNt;   // Linux counts as the NT family
  cString versionText;
  int32_t version = 0, build = 0;
  cColor colors[4];   // COLOR_BTNFACE, COLOR_BTNHIGHLIGHT, COLOR_BTNSHADOW, 3D dark shadow
  cBrush brushes[4];
  cPen pens[4];
  cBrush halftone;
  int32_t iconWidth = 0, iconHeight = 0, logPixelsX = 96, logPixelsY = 96;
  PfLogFont iconTitleLogFont{};
  cFont iconTitleFont;
  uint32_t arrowCursor = 0, waitCursor = 0;
};

// The application object of the run, or null outside it.
cGuiApp* GuiApp();

// "COMCTL32.DLL" is not a library of this system: the handle stays 0, as
// when its load fails. One static object, built before the program's entry.
struct cCommCtrl {
  void* module = nullptr;
  cString versionText;
  int32_t version = 0;
  bool Loaded() const { return module != nullptr; }
};
cCommCtrl& CommCtrl();

// What the program's main routine gets.
struct cAppArgs {
  void* instance;
  SysArgList* args;
};

// The program's main routine (the installer's InstRun; tests bring their own).
int InstRun(cAppArgs* args);

// Converts text and caption from OEM to ANSI (0x03 becoming 0x80), then
// shows the box owned by owner (may be null); the box's answer.
int GuiMessageBox(cWindow* owner, const cString& text, const cString& caption, uint32_t type);
// The run of the program: its exit code. 1 when the application or the
// argument object cannot be made.
int GuiRunApplication(void* instance, const char* cmdLine, int show);
// GetMessage, TranslateMessage and DispatchMessage until WM_QUIT.
void GuiPumpMessages();
// A test hook: each step of the run's set-up and tear-down, in order.
using tGuiTrace = void (*)(const char* step);
void GuiSetTrace(tGuiTrace trace);
