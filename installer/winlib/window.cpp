// window.cpp - cWindow and cDialogRes over the window layer.
#include "installer/winlib/window.h"

#include <algorithm>

#include "installer/winlib/app.h"

namespace {
// Both property names of the library ("qtn.Object"), one for windows and
// one for dialogs: built before the program's entry, so their buffers never
// come from the run's heap, which is gone when they are destroyed.
const cString gWindowProperty("qtn.Object");
const cString gDialogProperty("qtn.Object");
const cString& WindowProperty() { return gWindowProperty; }
const cString& DialogProperty() { return gDialogProperty; }
}  // namespace

const char* WinObjectProperty() { return WindowProperty().Text(); }

cWindow::cWindow() { Init(); }

cWindow::~cWindow() {
  if (hwnd_ != nullptr) PfDestroyWindow(hwnd_);
  for (auto* e = children_.First(); e != nullptr; e = children_.Next()) {
    children_.Remove(e);
    delete static_cast<cWindow*>(e);
  }
}

void cWindow::Init() {
  className_ = "qtn.Window";
  hwnd_ = nullptr;
  parent_ = nullptr;
  textColor_ = cColor::Rgb(0, 0, 0);
  backColor_ = cColor::Rgb(255, 255, 255);
  if (GuiApp() != nullptr)
    font_.Set(GuiApp()->iconTitleLogFont);
  else
    font_.Set(cString("MS Sans Serif"), 90, 0);
}

// The flags are cleared too, so kForeignClass has to be set after the name; set before, it is lost
// and Attach does not subclass the window.
void cWindow::SetClassName(const cString& name) {
  className_ = name;
  flags_ = cFlags();
  prevProc_ = nullptr;
}

cWindow* cWindow::FromHandle(tPfHwnd w) {
  return static_cast<cWindow*>(PfGetProp(w, WindowProperty().Text()));
}

int cWindow::RegisterClass() {
  if (PfGetClassInfo(className_.Text())) return 1;
  const PfWndClass wc{kPfCsDblClks | kPfCsHRedraw | kPfCsVRedraw, WindowProc, nullptr,
                      kPfIdcArrow, nullptr, nullptr, className_.Text()};
  return PfRegisterClass(&wc) != 0 ? 1 : 0;
}

int cWindow::Create(void* instance) {
  instance_ = instance != nullptr ? instance : parent_ != nullptr ? parent_->instance_ : nullptr;
  RegisterClass();
  hwnd_ = PfCreateWindowEx(exStyle_, className_.Text(), text_.Text(), style_, rect_.left,
                           rect_.top, rect_.Width(), rect_.Height(),
                           parent_ != nullptr ? parent_->hwnd_ : nullptr, uintptr_t(controlId_),
                           nullptr);
  if (hwnd_ != nullptr) {
    // The object is tied to the window only now, so messages sent during PfCreateWindowEx do not
    // reach its handlers. OnCreate is a direct call, not the answer to a message.
    Attach();
    OnCreate();
    // Children come last because each passes this window's hwnd_ on as its parent. Their results
    // are not looked at, so 1 speaks for this window alone.
    for (auto* e = children_.First(); e != nullptr; e = children_.Next())
      static_cast<cWindow*>(e)->Create(instance_);
  }
  return hwnd_ != nullptr ? 1 : 0;
}

// The property goes on first, as WindowProc finds the object through it. A window of the library's
// own class has WindowProc from RegisterClass; a foreign one has its procedure swapped here, and
// prevProc_ keeps the old one for DefaultMessage and OnDestroy.
void cWindow::Attach() {
  PfSetProp(hwnd_, WindowProperty().Text(), this);
  if (flags_.Test(kForeignClass))
    prevProc_ = reinterpret_cast<tPfWndProc>(
        PfSetWindowLongPtr(hwnd_, kPfGwlpWndProc, reinterpret_cast<intptr_t>(&WindowProc)));
}

// Takes ownership: the destructor deletes the listed children. This only links the objects, so a
// child added once this window exists needs its own Create call.
void cWindow::AddChild(cWindow* child) {
  children_.Append(child);
  child->SetParent(this);
}

// Takes the windows down from the leaves up but keeps the objects, so Create can be called again.
// hwnd_ is cleared here as well as in OnDestroy, since DialogProc does not call OnDestroy.
void cWindow::Destroy() {
  for (auto* e = children_.First(); e != nullptr; e = children_.Next())
    static_cast<cWindow*>(e)->Destroy();
  if (hwnd_ != nullptr) PfDestroyWindow(hwnd_);
  hwnd_ = nullptr;
}

void cWindow::Invalidate(const cRect* r, bool erase) {
  PfRect p{};
  if (r != nullptr) p = r->Pf();
  PfInvalidateRect(hwnd_, r ? &p : nullptr, erase);
}
void cWindow::Update() { PfUpdateWindow(hwnd_); }
void cWindow::Show(int cmd) { PfShowWindow(hwnd_, cmd); }
tPfLresult cWindow::Send(uint32_t msg, tPfWparam w, tPfLparam l) { return PfSendMessage(hwnd_, msg, w, l); }
bool cWindow::Post(uint32_t msg, tPfWparam w, tPfLparam l) { return PfPostMessage(hwnd_, msg, w, l); }
void cWindow::SetParent(cWindow* parent) { parent_ = parent; }
void cWindow::SetControlId(int32_t id) {
  controlId_ = id;
  if (hwnd_ != nullptr) PfSetWindowLongPtr(hwnd_, kPfGwlpId, id);
}
int32_t cWindow::ControlId() const { return controlId_; }

void cWindow::Center() {
  PfRect me{};
  if (!PfGetWindowRect(hwnd_, &me)) return;
  const int32_t w = me.right - me.left, h = me.bottom - me.top;
  cDesktopDC screen;
  const int32_t sw = screen.DeviceCaps(kPfHorzRes), sh = screen.DeviceCaps(kPfVertRes);
  PfRect over{0, 0, sw, sh};
  if (auto* owner = reinterpret_cast<tPfHwnd>(GetLong(kPfGwlpHwndParent))) PfGetWindowRect(owner, &over);
  // A window 400 wide over an owner from 800 to 1000 starts at 800 + (200 - 400) / 2 = 700; on a
  // screen 1024 wide the clamp then pulls it back to 1024 - 400 = 624.
  int32_t x = over.left + (over.right - over.left - w) / 2;
  int32_t y = over.top + (over.bottom - over.top - h) / 2;
  // On the screen: never past the right or bottom edge, never below 0.
  x = std::max(std::min(x, sw - w), 0);
  // The max is applied last, so a window taller than the screen starts at 0 and keeps its top edge
  // in view.
  y = std::max(std::min(y, sh - h), 0);
  PfSetWindowPos(hwnd_, nullptr, x, y, 0, 0, kPfSwpNoSize | kPfSwpNoZOrder | kPfSwpNoActivate);
}

void cWindow::Enable(bool on) { PfEnableWindow(hwnd_, on); }
intptr_t cWindow::SetLong(int index, intptr_t v) { return PfSetWindowLongPtr(hwnd_, index, v); }
intptr_t cWindow::GetLong(int index) const { return PfGetWindowLongPtr(hwnd_, index); }
bool cWindow::SetProperty(const char* name, void* v) { return PfSetProp(hwnd_, name, v); }
void* cWindow::RemoveProperty(const char* name) { return PfRemoveProp(hwnd_, name); }
void* cWindow::GetProperty(const char* name) const { return PfGetProp(hwnd_, name); }
bool cWindow::Move(int32_t x, int32_t y, int32_t w, int32_t h, bool repaint) {
  return PfMoveWindow(hwnd_, x, y, w, h, repaint);
}
bool cWindow::Move(const cRect& r, bool repaint) { return Move(r.left, r.top, r.Width(), r.Height(), repaint); }
// There is one pointer and no grab to take: capture is this window's own
// business, kept for the shape of the library.
void cWindow::CaptureMouse() {}
void cWindow::ReleaseMouse() {}
bool cWindow::HasCapture() const { return false; }
void cWindow::SetCursor(const cCursor& c) { PfSetCursor(c.Id()); }
void cWindow::SetFocus() { PfSetFocus(hwnd_); }
// No scroll bars in this layer.
void cWindow::SetScrollRange(int, int, int, bool) {}
void cWindow::SetScrollPos(int, int, bool) {}
void cWindow::SetScrollRanges(const cRect& r, bool redraw) {
  SetScrollRange(0, r.left, r.right, redraw);
  SetScrollRange(1, r.top, r.bottom, redraw);
}
void cWindow::SetScrollPositions(const cPoint& p, bool redraw) {
  SetScrollPos(0, p.x, redraw);
  SetScrollPos(1, p.y, redraw);
}

// Passes on the message as the window procedure stored it in msg_, not the arguments a handler was
// given, so changing those has no effect here. A subclassed window goes to its former procedure,
// which does the control's own work.
tPfLresult cWindow::DefaultMessage() {
  if (prevProc_ != nullptr)
    return PfCallWindowProc(prevProc_, msg_.hwnd, msg_.message, msg_.wParam, msg_.lParam);
  return PfDefWindowProc(msg_.hwnd, msg_.message, msg_.wParam, msg_.lParam);
}

int cWindow::OnCreate() { return 0; }
tPfLresult cWindow::OnClose() { return DefaultMessage(); }
// Undoes Attach and leaves the object without a window. hwnd_ is cleared last because the calls
// before it need the handle; once it is null, the destructor does not destroy the window again.
int cWindow::OnDestroy() {
  PfRemoveProp(hwnd_, WindowProperty().Text());
  if (prevProc_ != nullptr)
    PfSetWindowLongPtr(hwnd_, kPfGwlpWndProc, reinterpret_cast<intptr_t>(prevProc_));
  prevProc_ = nullptr;
  hwnd_ = nullptr;
  return 0;
}
tPfLresult cWindow::OnSize(const cRect&, uint32_t) { return DefaultMessage(); }
tPfLresult cWindow::OnEraseBackground(cDC&) { return 0; }
tPfLresult cWindow::OnNcPaint() { return DefaultMessage(); }
tPfLresult cWindow::OnPaint() {
  if (flags_.Test(kForeignClass)) return DefaultMessage();
  cPaintDC dc(hwnd_);
  cBrush back(backColor_);
  dc.FillRect(cRect(dc.Paint().rcPaint), back);
  return 1;
}
tPfLresult cWindow::OnSetFocus(tPfHwnd) { return DefaultMessage(); }
tPfLresult cWindow::OnSetCursor() { return DefaultMessage(); }
tPfLresult cWindow::OnNcCalcSize(tPfWparam, tPfLparam) { return DefaultMessage(); }
tPfLresult cWindow::OnUnreached() { return DefaultMessage(); }
tPfLresult cWindow::OnCommand(uint32_t, uint32_t) { return DefaultMessage(); }
tPfLresult cWindow::OnKeyDown(uint32_t) { return DefaultMessage(); }
tPfLresult cWindow::OnMouse(const cPoint&, uint32_t) { return DefaultMessage(); }
tPfLresult cWindow::OnScroll(int, uint32_t, uint32_t) { return DefaultMessage(); }
// Children are told by a direct call, not a message, so their msg_ keeps its older content. A
// child that does not override this tells its own children in the same way.
tPfLresult cWindow::OnActivateApp(tPfWparam flag) {
  for (auto* e = children_.First(); e != nullptr; e = children_.Next()) {
    auto* c = static_cast<cWindow*>(e);
    if (!c->flags_.Test(kForeignClass)) c->OnActivateApp(flag);
  }
  return 0;
}
tPfLresult cWindow::OnActivate(tPfWparam state) {
  for (auto* e = children_.First(); e != nullptr; e = children_.Next()) {
    auto* c = static_cast<cWindow*>(e);
    if (!c->flags_.Test(kForeignClass)) c->OnActivate(state);
  }
  return 0;
}
tPfLresult cWindow::OnDrawItem(tPfWparam, tPfLparam) { return DefaultMessage(); }
tPfLresult cWindow::OnNotify(tPfWparam, tPfLparam) { return DefaultMessage(); }
tPfLresult cWindow::OnTimer(uintptr_t) { return DefaultMessage(); }

tPfLresult cWindow::WindowProc(tPfHwnd w, uint32_t msg, tPfWparam wp, tPfLparam lp) {
  cWindow* obj = FromHandle(w);
  if (obj == nullptr) return PfDefWindowProc(w, msg, wp, lp);
  // Stored before Dispatch because DefaultMessage and Current read it; handlers without
  // parameters, such as OnSetCursor, can reach wParam and lParam through it.
  obj->msg_ = PfMsg{w, msg, wp, lp};
  return obj->Dispatch(msg, wp, lp);
}

tPfLresult cWindow::Dispatch(uint32_t msg, tPfWparam wp, tPfLparam lp) {
  // The halves are signed, as a point can lie left of or above the origin: lp 0xFFFB000A gives x
  // 10 and y -5.
  const auto point = [lp] { return cPoint(int16_t(lp & 0xFFFF), int16_t(lp >> 16 & 0xFFFF)); };
  // Both mouse ranges end in OnMouse without the message number; a handler that must tell a move
  // from a click, or frame from client area, reads msg_.message.
  if (msg >= kPfWmNcMouseMove && msg <= kPfWmNcMButtonDblClk) return OnMouse(point(), uint32_t(wp));
  if (msg >= kPfWmMouseMove && msg <= kPfWmMButtonDblClk) return OnMouse(point(), uint32_t(wp));
  switch (msg) {
    case kPfWmDestroy: return OnDestroy();
    case kPfWmSize:
      return OnSize(cRect(0, 0, int32_t(lp & 0xFFFF), int32_t(lp >> 16 & 0xFFFF)), uint32_t(wp));
    case kPfWmActivate: return OnActivate(wp);
    case kPfWmSetFocus: return OnSetFocus(reinterpret_cast<tPfHwnd>(wp));
    case kPfWmPaint: return OnPaint();
    case kPfWmClose: return OnClose();
    case kPfWmEraseBkgnd: {
      cDC dc(reinterpret_cast<tPfHdc>(wp));
      const tPfLresult r = OnEraseBackground(dc);
      return r;
    }
    case kPfWmWinIniChange:
      if (GuiApp() != nullptr) GuiApp()->Reload();
      return 0;
    case kPfWmActivateApp: return OnActivateApp(wp);
    case kPfWmSetCursor: return OnSetCursor();
    case kPfWmDrawItem: return OnDrawItem(wp, lp);
    case kPfWmNotify: return OnNotify(wp, lp);
    case kPfWmNcCalcSize: return OnNcCalcSize(wp, lp);
    case kPfWmNcPaint: return OnNcPaint();
    case kPfWmKeyDown: return OnKeyDown(uint32_t(wp));
    // The low half is the id and the high half the notification code: wp 0x00010002 gives id 2,
    // code 1.
    case kPfWmCommand: return OnCommand(uint32_t(wp & 0xFFFF), uint32_t(wp >> 16 & 0xFFFF));
    case kPfWmTimer: return OnTimer(wp);
    case kPfWmHScroll:
    case kPfWmVScroll:
      return OnScroll(msg == kPfWmVScroll ? 1 : 0, uint32_t(wp & 0xFFFF), uint32_t(wp >> 16 & 0xFFFF));
    default: return DefaultMessage();
  }
}

// False means that no item has this id; the result of the enabling itself is not reported.
bool cWindow::EnableItem(int32_t id, bool on) {
  tPfHwnd c = PfGetDlgItem(hwnd_, id);
  if (c == nullptr) return false;
  PfEnableWindow(c, on);
  return true;
}
bool cWindow::SetItemText(int32_t id, const cString& text) {
  tPfHwnd c = PfGetDlgItem(hwnd_, id);
  return c != nullptr && PfSetWindowText(c, text.Text());
}
uintptr_t cWindow::StartTimer(uintptr_t id, uint32_t ms) { return PfSetTimer(hwnd_, id, ms); }
bool cWindow::StopTimer(uintptr_t id) { return PfKillTimer(hwnd_, id); }
cRect cWindow::ClientRect() const {
  PfRect r{};
  PfGetClientRect(hwnd_, &r);
  return cRect(r);
}
cRect cWindow::WindowRect() const {
  PfRect r{};
  PfGetWindowRect(hwnd_, &r);
  return cRect(r);
}
cPoint cWindow::ScreenToClient(const cPoint& p) const {
  PfPoint q{p.x, p.y};
  PfScreenToClient(hwnd_, &q);
  return cPoint(q.x, q.y);
}
cPoint cWindow::ClientToScreen(const cPoint& p) const {
  PfPoint q{p.x, p.y};
  PfClientToScreen(hwnd_, &q);
  return cPoint(q.x, q.y);
}
bool cWindow::IsVisible() const { return PfIsWindowVisible(hwnd_); }

// ---- cDialogRes ----

cDialogRes::cDialogRes(uint32_t resourceId, bool modal) : resourceId_(resourceId), modal_(modal ? 1 : 0) {
  Init();
}

// hwnd_ is cleared so that cWindow's destructor, which runs next, does not destroy the window
// again. A modal dialog's window is left to the loop inside PfDialogBoxParam.
cDialogRes::~cDialogRes() {
  if (!modal_ && hwnd_ != nullptr) PfDestroyWindow(hwnd_);
  hwnd_ = nullptr;
}

void cDialogRes::Init() {
  cWindow::Init();
  className_ = "qtn.DialogRes";
  textColor_ = cColor::System(kPfColorBtnText);
  backColor_ = cColor::System(kPfColorBtnFace);
}

// A modal Create returns only when the dialog has ended, with the code given to PfEndDialog; a
// modeless one returns 1 or 0 at once. Either way DialogProc receives this object's address with
// WM_INITDIALOG, so the object must outlive the dialog.
int cDialogRes::Create(void* instance) {
  instance_ = instance != nullptr ? instance : parent_ != nullptr ? parent_->Instance() : nullptr;
  tPfHwnd owner = parent_ != nullptr ? parent_->Handle() : nullptr;
  if (modal_) {
    endCode_ = PfDialogBoxParam(resourceId_, owner, DialogProc, tPfLparam(this));
    hwnd_ = nullptr;   // the loop destroyed the dialog
    return int(endCode_);
  }
  hwnd_ = PfCreateDialogParam(resourceId_, owner, DialogProc, tPfLparam(this));
  return hwnd_ != nullptr ? 1 : 0;
}

// 0 tells the dialog manager that the message was not handled, so it does the default work itself.
// Being virtual, this also serves the handlers inherited from cWindow.
tPfLresult cDialogRes::DefaultMessage() { return 0; }

// Any command closes the dialog, whatever its notification code, and a modal one returns the id as
// its result. A dialog with controls that should leave it open needs an override.
tPfLresult cDialogRes::OnCommand(uint32_t id, uint32_t) {
  for (auto* e = children_.First(); e != nullptr; e = children_.Next())
    static_cast<cWindow*>(e)->Destroy();
  if (modal_) {
    PfEndDialog(hwnd_, intptr_t(id));
  } else {
    PfDestroyWindow(hwnd_);
    hwnd_ = nullptr;
  }
  return 1;
}

// The font is handed out before the child objects make their windows, so it reaches only the
// controls already there. Returning 1 lets the dialog manager set the first focus.
int cDialogRes::OnInitDialog(tPfHwnd) {
  SetDialogFont();
  Center();
  for (auto* e = children_.First(); e != nullptr; e = children_.Next())
    static_cast<cWindow*>(e)->Create(instance_);
  return 1;
}

void cDialogRes::SetDialogFont() {
  auto* h = reinterpret_cast<tPfHgdiobj>(Send(kPfWmGetFont));
  PfLogFont lf{};
  // The font description counts only if all of it came back; weight 400 then turns a bold dialog
  // font to normal.
  if (h != nullptr && PfGetObject(h, int(sizeof lf), &lf) == int(sizeof lf)) {
    lf.lfWeight = 400;
    font_.Set(lf);
  } else {
    font_.Set(cString("Helv"), 90, 0);
  }
  tPfHgdiobj f = font_.Gdi();
  if (f == nullptr) return;
  // The controls use this handle without owning it, so font_ must keep it alive as long as they
  // are on screen.
  for (tPfHwnd c = PfGetWindow(hwnd_, kPfGwChild); c != nullptr; c = PfGetWindow(c, kPfGwHwndNext))
    PfSendMessage(c, kPfWmSetFont, tPfWparam(f), 0);
}

// Only the messages named in the switch reach a handler of their own; overriding OnPaint or OnSize
// in a dialog has no effect through this procedure.
tPfLresult cDialogRes::DialogProc(tPfHwnd w, uint32_t msg, tPfWparam wp, tPfLparam lp) {
  cDialogRes* obj = nullptr;
  if (msg == kPfWmInitDialog) {
    obj = reinterpret_cast<cDialogRes*>(lp);
    // Set here because OnInitDialog runs before the create call in Create returns, and it already
    // needs the handle.
    obj->hwnd_ = w;
    PfSetProp(w, DialogProperty().Text(), obj);
  } else {
    obj = static_cast<cDialogRes*>(PfGetProp(w, DialogProperty().Text()));
    if (obj == nullptr) return 1;
  }
  obj->msg_ = PfMsg{w, msg, wp, lp};
  switch (msg) {
    case kPfWmSetCursor: return obj->OnSetCursor();
    case kPfWmInitDialog: return obj->OnInitDialog(reinterpret_cast<tPfHwnd>(wp));
    case kPfWmCommand: return obj->OnCommand(uint32_t(wp & 0xFFFF), uint32_t(wp >> 16 & 0xFFFF));
    case kPfWmTimer: return obj->OnTimer(wp);
    default: return obj->DefaultMessage();
  }
}
