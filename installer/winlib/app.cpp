// app.cpp - the application object, the common-controls object and the
// library's message box.
#include "installer/winlib/app.h"

#include <cstring>

#include "platform/pf_sysinfo.h"

namespace {
cGuiApp* gApp = nullptr;
const int kSysIndex[4] = {kPfColorBtnFace, kPfColorBtnHighlight, kPfColorBtnShadow,
                          kPfColor3dDkShadow};
}  // namespace

cGuiApp* GuiApp() { return gApp; }

// No "COMCTL32.DLL" here: the failed load leaves the handle 0. Built
// before the program's entry, as the run's heap ends before it does.
cCommCtrl gCommCtrl;
cCommCtrl& CommCtrl() { return gCommCtrl; }

cGuiApp::cGuiApp(void* inst) : instance(inst) {
  uint32_t major = 0, minor = 0;
  PfOsVersion(&major, &minor);
  version = int32_t(major * 100 + minor);
  build = 0;
  versionText.Format("Linux %u.%u (Build %d) %s", major, minor, build, "");
  Reload();
  halftone.SetHalftone();
  arrowCursor = PfCursorXid(kPfIdcArrow) != 0 ? kPfIdcArrow : 0;
  waitCursor = PfCursorXid(kPfIdcWait) != 0 ? kPfIdcWait : 0;
  // The icon-title font: asked of the system, else the fixed fallback.
  if (!PfSystemParametersInfo(kPfSpiGetIconTitleLogFont, sizeof iconTitleLogFont,
                              &iconTitleLogFont, 0)) {
    iconTitleLogFont = PfLogFont{};
    iconTitleLogFont.lfHeight = 18;
    iconTitleLogFont.lfWeight = 400;
    iconTitleLogFont.lfPitchAndFamily = 0x22;
    std::strcpy(iconTitleLogFont.lfFaceName, "MS Sans Serif");
  }
  iconTitleFont.Set(iconTitleLogFont);
  gApp = this;
}

cGuiApp::~cGuiApp() {
  if (gApp == this) gApp = nullptr;
}

void cGuiApp::Reload() {
  for (int i = 0; i < 4; ++i) {
    colors[i] = cColor::System(kSysIndex[i]);
    brushes[i].SetColor(colors[i]);
    pens[i].Set(colors[i], 1, kPfPsSolid);
  }
  iconWidth = PfGetSystemMetrics(kPfSmCxIcon);
  iconHeight = PfGetSystemMetrics(kPfSmCyIcon);
  cDesktopDC screen;
  logPixelsX = screen.DeviceCaps(kPfLogPixelsX);
  logPixelsY = screen.DeviceCaps(kPfLogPixelsY);
}

int GuiMessageBox(cWindow* owner, const cString& text, const cString& caption, uint32_t type) {
  cString t, c;
  t.FromOem(text);
  c.FromOem(caption);
  return PfMessageBox(owner != nullptr ? owner->Handle() : nullptr, t.Text(), c.Text(), type);
}

void GuiPumpMessages() {
  PfMsg m;
  while (PfGetMessage(&m, nullptr, 0, 0) > 0) {
    PfTranslateMessage(&m);
    PfDispatchMessage(&m);
  }
}
