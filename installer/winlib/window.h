// window.h - cWindow and cDialogRes: a window object bound to its window.
// Owns: the "qtn.Object" property that finds the object from its window,
// the library's window and dialog procedures that turn messages into the
// virtual operations, subclassing of foreign windows, child objects.
// A window object exists before and after its window: Create makes the
// window, WM_DESTROY (OnDestroy) detaches the object, the destructor
// destroys a window that still exists. One thread.
#pragma once

#include <cstdint>

#include "installer/lists.h"
#include "installer/winlib/dc.h"
#include "installer/winlib/handles.h"
#include "installer/winlib/text.h"
#include "installer/winlib/values.h"
#include "platform/window/pf_dialog.h"

class cWindow : public inst::cListElmDL {
 public:
  static constexpr uint32_t kForeignClass = 0x80000000u;   // a subclassed foreign window
  cWindow();
  cWindow(const cWindow&) = delete;
  cWindow& operator=(const cWindow&) = delete;

  // The virtual operations, in slot order.
  virtual ~cWindow();
  virtual int Create(void* instance = nullptr);
  virtual int RegisterClass();
  virtual void AddChild(cWindow* child);
  virtual void Destroy();
  virtual void Invalidate(const cRect* r = nullptr, bool erase = true);
  virtual void Update();
  virtual void Show(int cmd);
  virtual tPfLresult Send(uint32_t msg, tPfWparam w = 0, tPfLparam l = 0);
  virtual bool Post(uint32_t msg, tPfWparam w = 0, tPfLparam l = 0);
  virtual void SetParent(cWindow* parent);
  virtual void SetControlId(int32_t id);
  virtual int32_t ControlId() const;
  virtual void Center();
  virtual void Enable(bool on);
  virtual intptr_t SetLong(int index, intptr_t v);
  virtual intptr_t GetLong(int index) const;
  virtual bool SetProperty(const char* name, void* v);
  virtual void* RemoveProperty(const char* name);
  virtual void* GetProperty(const char* name) const;
  virtual bool Move(int32_t x, int32_t y, int32_t w, int32_t h, bool repaint = true);
  virtual bool Move(const cRect& r, bool repaint = true);
  virtual void CaptureMouse();
  virtual void ReleaseMouse();
  virtual bool HasCapture() const;
  virtual void SetCursor(const cCursor& c);
  virtual void SetFocus();
  virtual void SetScrollRange(int bar, int min, int max, bool redraw);
  virtual void SetScrollPos(int bar, int pos, bool redraw);
  virtual void SetScrollRanges(const cRect& r, bool redraw);
  virtual void SetScrollPositions(const cPoint& p, bool redraw);
  virtual tPfLresult DefaultMessage();
  virtual int OnCreate();
  virtual tPfLresult OnClose();
  virtual int OnDestroy();
  virtual tPfLresult OnSize(const cRect& size, uint32_t type);
  virtual tPfLresult OnEraseBackground(cDC& dc);
  virtual tPfLresult OnNcPaint();
  virtual tPfLresult OnPaint();
  virtual tPfLresult OnSetFocus(tPfHwnd previous);
  virtual tPfLresult OnSetCursor();
  virtual tPfLresult OnNcCalcSize(tPfWparam w, tPfLparam l);
  virtual tPfLresult OnUnreached();
  virtual tPfLresult OnCommand(uint32_t id, uint32_t code);
  virtual tPfLresult OnKeyDown(uint32_t key);
  virtual tPfLresult OnMouse(const cPoint& p, uint32_t keys);
  virtual tPfLresult OnScroll(int vertical, uint32_t code, uint32_t pos);
  virtual tPfLresult OnActivateApp(tPfWparam flag);
  virtual tPfLresult OnActivate(tPfWparam state);
  virtual tPfLresult OnDrawItem(tPfWparam w, tPfLparam l);
  virtual tPfLresult OnNotify(tPfWparam w, tPfLparam l);
  virtual tPfLresult OnTimer(uintptr_t id);
  virtual void Init();
  virtual void SetClassName(const cString& name);
  virtual void Attach();

  // Small operations.
  bool EnableItem(int32_t id, bool on);
  bool SetItemText(int32_t id, const cString& text);
  uintptr_t StartTimer(uintptr_t id, uint32_t ms);
  bool StopTimer(uintptr_t id);
  cRect ClientRect() const;
  cRect WindowRect() const;
  cPoint ScreenToClient(const cPoint& p) const;
  cPoint ClientToScreen(const cPoint& p) const;
  bool IsVisible() const;

  tPfHwnd Handle() const { return hwnd_; }
  void* Instance() const { return instance_; }
  cWindow* Parent() const { return parent_; }
  const cString& Text() const { return text_; }
  void SetText(const cString& t) { text_ = t; }
  const cString& ClassName() const { return className_; }
  cFlags& Flags() { return flags_; }
  cFont& Font() { return font_; }
  const PfMsg& Current() const { return msg_; }

  // The object of a window made or subclassed by the library, or null.
  static cWindow* FromHandle(tPfHwnd w);
  static tPfLresult WindowProc(tPfHwnd w, uint32_t msg, tPfWparam wp, tPfLparam lp);
  // The dispatch of messages 2-521 to the virtual operations.
  tPfLresult Dispatch(uint32_t msg, tPfWparam wp, tPfLparam lp);

 protected:
  cString text_;
  cRect rect_;
  cFont font_;
  cColor textColor_, backColor_;
  cFlags flags_;
  cString className_;
  tPfWndProc prevProc_ = nullptr;
  uint32_t style_ = 0, exStyle_ = 0, iconId_ = 0;
  int32_t controlId_ = 0;
  void* instance_ = nullptr;
  tPfHwnd hwnd_ = nullptr;
  PfMsg msg_{};
  cWindow* parent_ = nullptr;
  inst::cListDL children_;
};

class cDialogRes : public cWindow {
 public:
  cDialogRes(uint32_t resourceId, bool modal);
  ~cDialogRes() override;
  int Create(void* instance = nullptr) override;
  tPfLresult DefaultMessage() override;
  tPfLresult OnCommand(uint32_t id, uint32_t code) override;
  void Init() override;
  // Added behind cWindow's operations, in this order.
  virtual int OnInitDialog(tPfHwnd focus);
  virtual void SetDialogFont();

  static tPfLresult DialogProc(tPfHwnd w, uint32_t msg, tPfWparam wp, tPfLparam lp);
  intptr_t EndCode() const { return endCode_; }

 protected:
  uint32_t resourceId_;
  int modal_;
  intptr_t endCode_ = 0;
};

// The property names of the library's windows and dialogs.
const char* WinObjectProperty();
