// pf_window.h - the window layer: the user-interface calls of a Windows
// program on X11 (Xlib for windows and input, Xft for text).
// Owns: window classes, top-level and child windows, the per-thread message
// queue, painting (device contexts, brushes, bitmaps, text), message boxes,
// the bell and the end of the session.
// Not here: anything of the server; only window programs link this library.
//
// Calls keep the Windows arguments, messages and numbers. Texts are in the
// Windows ANSI code page (1252) everywhere; they become UTF-8 only where
// they reach X (window names, drawn text).
//
// Threads: a window belongs to the thread that created it and is used only
// there, except PfPostMessage (any thread) and PfMessageBox (any thread).
// Each thread that creates a window gets a queue: its own X connection, an
// eventfd for posted messages and, for the first such thread of the
// process, a signalfd; it closes, with the thread's windows, when the
// thread ends. That first thread blocks SIGTERM, SIGINT and SIGHUP
// (threads it starts later inherit the mask), so it must create its window
// before other threads start. Those signals and a lost X connection reach
// every top-level window of that queue as WM_ENDSESSION (TRUE).
//
// No window manager is needed: a close request of one (WM_DELETE_WINDOW)
// and Alt+F4 both arrive as WM_CLOSE; a top-level window keeps the size it
// is given (fixed size hints).
//
// Test hook: every window keeps its text (without '&') as WM_NAME and the
// property _T52_CONTROL = "id=%d class=%s enabled=%d default=%d focus=%d"
// current, so a test reads the state of each control from the X server.
#pragma once

#include <cstddef>
#include <cstdint>

using tPfWparam = uintptr_t;
using tPfLparam = intptr_t;
using tPfLresult = intptr_t;

struct PfWnd;
using tPfHwnd = PfWnd*;
struct PfDc;
using tPfHdc = PfDc*;
struct PfGdiObj;   // brushes and bitmaps
using tPfHgdiobj = PfGdiObj*;
struct PfIcon;
using tPfHicon = PfIcon*;

using tPfWndProc = tPfLresult (*)(tPfHwnd wnd, uint32_t msg, tPfWparam w, tPfLparam l);

struct PfRect {
  int32_t left, top, right, bottom;
};
struct PfSize {
  int32_t cx, cy;
};
struct PfMsg {
  tPfHwnd hwnd;
  uint32_t message;
  tPfWparam wParam;
  tPfLparam lParam;
};
struct PfPaintStruct {
  tPfHdc hdc;
  int erase;
  PfRect rcPaint;   // the area to repaint, in client coordinates
};
struct PfTextMetric {
  int32_t tmHeight, tmAscent, tmDescent, tmAveCharWidth, tmMaxCharWidth;
};
struct PfWndClass {
  uint32_t style;           // kPfCs*
  tPfWndProc lpfnWndProc;
  tPfHicon hIcon;           // may be null
  uint32_t hCursor;         // kPfIdcArrow or 0
  tPfHgdiobj hbrBackground; // null: the window paints its background itself
  const char* lpszMenuName; // unused (no menus)
  const char* lpszClassName;
};

// ---- numbers ----
inline constexpr uint32_t kPfWmCreate = 0x0001, kPfWmDestroy = 0x0002, kPfWmSize = 0x0005,
                          kPfWmPaint = 0x000F, kPfWmClose = 0x0010,
                          kPfWmQueryEndSession = 0x0011, kPfWmQuit = 0x0012,
                          kPfWmEndSession = 0x0016, kPfWmKeyDown = 0x0100,
                          kPfWmSysKeyDown = 0x0104, kPfWmCommand = 0x0111,
                          kPfWmSysCommand = 0x0112, kPfWmLButtonDown = 0x0201,
                          kPfWmLButtonUp = 0x0202, kPfWmUser = 0x0400;
inline constexpr uint32_t kPfScClose = 0xF060;
inline constexpr uint32_t kPfVkReturn = 0x0D, kPfVkEscape = 0x1B, kPfVkTab = 0x09,
                          kPfVkSpace = 0x20, kPfVkF4 = 0x73;
inline constexpr uint32_t kPfCsVRedraw = 0x0001, kPfCsHRedraw = 0x0002, kPfCsDblClks = 0x0008;
inline constexpr uint32_t kPfWsPopup = 0x80000000u, kPfWsChild = 0x40000000u,
                          kPfWsMinimize = 0x20000000u, kPfWsVisible = 0x10000000u,
                          kPfWsDisabled = 0x08000000u, kPfWsCaption = 0x00C00000u,
                          kPfWsSysMenu = 0x00080000u, kPfWsMinimizeBox = 0x00020000u;
inline constexpr int32_t kPfCwUseDefault = int32_t(0x80000000u);
inline constexpr int kPfSwHide = 0, kPfSwShowNormal = 1, kPfSwShowMinimized = 2,
                     kPfSwShow = 5, kPfSwMinimize = 6, kPfSwShowMinNoActive = 7;
inline constexpr uint32_t kPfIdcArrow = 32512;
inline constexpr int kPfWhiteBrush = 0, kPfBlackBrush = 4;
inline constexpr uint32_t kPfSrcCopy = 0x00CC0020u;
inline constexpr uint32_t kPfMbOk = 0x0, kPfMbOkCancel = 0x1, kPfMbIconHand = 0x10,
                          kPfMbIconExclamation = 0x30, kPfMbDefButton2 = 0x100,
                          kPfMbSetForeground = 0x10000;
inline constexpr int kPfIdOk = 1, kPfIdCancel = 2;
inline constexpr uint32_t kPfSemNoOpenFileErrorBox = 0x8000;
inline constexpr uint32_t kPfRemove = 1;   // PfPeekMessage: take the message

// 0x00BBGGRR, as a Windows COLORREF.
inline constexpr uint32_t PfRgb(uint8_t r, uint8_t g, uint8_t b) {
  return uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16;
}

// ---- classes and windows (the creating thread only) ----

// Registers a class of this process: its atom (non-zero), or 0 when the
// class exists (1410), the arguments are bad (87) or the display cannot be
// opened (1400, as no window can be made then); PfGetLastError tells.
uint16_t PfRegisterClass(const PfWndClass* wc);
// Creates a window of class cls: a top-level one without kPfWsChild (parent
// is then its owner and may be null), else a child of parent with id. The
// window proc gets WM_CREATE before the call returns; -1 from it fails the
// call. kPfCwUseDefault places a top-level window and gives a default size.
// With kPfWsVisible it is shown at once; kPfWsMinimize makes a top-level
// window that is never mapped until shown otherwise. Null on failure.
tPfHwnd PfCreateWindowEx(uint32_t exStyle, const char* cls, const char* name, uint32_t style,
                         int32_t x, int32_t y, int32_t w, int32_t h, tPfHwnd parent,
                         uintptr_t id, void* param);
// WM_DESTROY to the window (children first), then it is gone. False for a
// null or foreign handle.
bool PfDestroyWindow(tPfHwnd wnd);
// Shows or hides: kPfSwShow* maps the window (minimised kinds: not), Hide
// unmaps. Returns whether it was visible before.
bool PfShowWindow(tPfHwnd wnd, int cmd);
// Paints the window now when it needs painting (WM_PAINT sent, not queued).
bool PfUpdateWindow(tPfHwnd wnd);
// Moves and sizes the window; a top-level window keeps that size fixed.
bool PfMoveWindow(tPfHwnd wnd, int32_t x, int32_t y, int32_t w, int32_t h, bool repaint);
bool PfGetClientRect(tPfHwnd wnd, PfRect* out);
// Screen position and size of the window (its client area: no frame).
bool PfGetWindowRect(tPfHwnd wnd, PfRect* out);
// Adds rect (null: the whole client area) to the area to repaint.
bool PfInvalidateRect(tPfHwnd wnd, const PfRect* rect, bool erase);
// A disabled window gets no input and no close request. Returns whether
// it was disabled before.
bool PfEnableWindow(tPfHwnd wnd, bool enable);
bool PfIsWindowEnabled(tPfHwnd wnd);
bool PfIsWindowVisible(tPfHwnd wnd);
bool PfSetWindowText(tPfHwnd wnd, const char* text);
// The X window id behind wnd (test support and diagnostics).
uint32_t PfWindowXid(tPfHwnd wnd);

// ---- messages ----

// Waits for the next message of this thread (posted ones first, then input
// and window events, then WM_PAINT for windows that need painting): 1, or 0
// for WM_QUIT (msg holds its exit code in wParam), -1 when the thread has
// no queue. Blocks in poll on the X connection, the eventfd and the
// signalfd; never spins.
int PfGetMessage(PfMsg* msg, tPfHwnd wnd, uint32_t first, uint32_t last);
// As PfGetMessage without waiting: true with a message (taken when flags has
// kPfRemove), false when none is there.
bool PfPeekMessage(PfMsg* msg, tPfHwnd wnd, uint32_t first, uint32_t last, uint32_t flags);
bool PfTranslateMessage(const PfMsg* msg);
tPfLresult PfDispatchMessage(const PfMsg* msg);
// Queues a message for the window's thread; any thread. False when the
// window is gone.
bool PfPostMessage(tPfHwnd wnd, uint32_t msg, tPfWparam w, tPfLparam l);
// Calls the window proc at once (the window's own thread).
tPfLresult PfSendMessage(tPfHwnd wnd, uint32_t msg, tPfWparam w, tPfLparam l);
// Queues WM_QUIT with code for this thread.
void PfPostQuitMessage(int code);
// What a window does by default: WM_CLOSE destroys it, WM_SYSCOMMAND
// SC_CLOSE sends WM_CLOSE, WM_PAINT validates, WM_QUERYENDSESSION allows,
// Alt+F4 (WM_SYSKEYDOWN) closes; 0 for the rest.
tPfLresult PfDefWindowProc(tPfHwnd wnd, uint32_t msg, tPfWparam w, tPfLparam l);

// ---- painting ----

// Inside WM_PAINT: a DC clipped to the area to repaint (the whole client
// area when the window's class redraws on size changes and it just grew),
// which the call validates. PfEndPaint releases it.
tPfHdc PfBeginPaint(tPfHwnd wnd, PfPaintStruct* ps);
bool PfEndPaint(tPfHwnd wnd, const PfPaintStruct* ps);
// A DC for the whole client area, outside WM_PAINT; PfReleaseDC frees it.
tPfHdc PfGetDC(tPfHwnd wnd);
int PfReleaseDC(tPfHwnd wnd, tPfHdc dc);
// A memory DC to select a bitmap into, as the source of PfBitBlt.
tPfHdc PfCreateCompatibleDC(tPfHdc dc);
bool PfDeleteDC(tPfHdc dc);
// Selects a brush, pen, font or bitmap (a memory DC then draws into a
// bitmap of pf_gdi.h); returns what was selected before (a new DC has the
// black pen, the white brush and the system font: null). A region becomes
// the clip region (PfSelectClipRgn) and is returned.
tPfHgdiobj PfSelectObject(tPfHdc dc, tPfHgdiobj obj);
// Frees a brush or bitmap of one's own; stock objects stay.
bool PfDeleteObject(tPfHgdiobj obj);
tPfHgdiobj PfGetStockObject(int which);
tPfHgdiobj PfCreateSolidBrush(uint32_t colorref);
// A bitmap of w x h pixels, rows top-down, each 0x00RRGGBB (in place of a
// bitmap resource). Null for bad sizes.
tPfHgdiobj PfCreateBitmapRgb(int32_t w, int32_t h, const uint32_t* pixels);
int PfFillRect(tPfHdc dc, const PfRect* rect, tPfHgdiobj brush);
// Copies w x h pixels from the bitmap selected into src at (sx, sy) to
// (x, y) of dst; only kPfSrcCopy.
bool PfBitBlt(tPfHdc dst, int32_t x, int32_t y, int32_t w, int32_t h, tPfHdc src, int32_t sx,
              int32_t sy, uint32_t rop);
// Text in the DC's font (the system font: DejaVu Sans 10 pt, through
// fontconfig's "sans-serif"), colour 0x00BBGGRR, drawn without background.
bool PfGetTextMetrics(tPfHdc dc, PfTextMetric* out);
bool PfGetTextExtentPoint32(tPfHdc dc, const char* text, int32_t n, PfSize* out);
bool PfTextOut(tPfHdc dc, int32_t x, int32_t y, const char* text, int32_t n);
uint32_t PfSetTextColor(tPfHdc dc, uint32_t colorref);

// ---- icons, cursors, boxes, bell ----

// An icon of w x h pixels, rows top-down, 0xAARRGGBB (in place of an icon
// resource); given to a class, it becomes the window's _NET_WM_ICON.
tPfHicon PfCreateIconArgb(int32_t w, int32_t h, const uint32_t* pixels);
bool PfDestroyIcon(tPfHicon icon);
// The cursor of a class: the id itself (only kPfIdcArrow is known).
uint32_t PfLoadCursor(uint32_t id);

// A modal box with text and caption: type kPfMbOk or kPfMbOkCancel, an
// icon (kPfMbIconHand, kPfMbIconExclamation), kPfMbDefButton2, and
// kPfMbSetForeground (raised and focused). Any thread: the box has an X
// connection of its own; on a thread with a queue that queue's messages go
// on being dispatched meanwhile and owner (may be null) is disabled.
// Return or Space presses the focused button, Escape, Alt+F4 and the close
// request are Cancel (OK in a box without Cancel), Tab moves the focus;
// the default button follows the focus. Returns the button (kPfIdOk,
// kPfIdCancel); 0 when the session of the calling thread's queue ended
// while the box was up; without a display the caption and text go to
// stderr and the call returns 0 at once.
int PfMessageBox(tPfHwnd owner, const char* text, const char* caption, uint32_t type);
// The bell at freq Hz for ms milliseconds (the X bell with that pitch and
// duration; the keyboard's own bell settings are restored). False without
// a display.
bool PfBeep(uint32_t freq, uint32_t ms);
// Kept for the Windows shape: returns the previous mode; there are no
// system error boxes to suppress here.
uint32_t PfSetErrorMode(uint32_t mode);

// Windows errors of the window calls.
inline constexpr uint32_t kPfErrInvalidWindowHandle = 1400, kPfErrClassAlreadyExists = 1410,
                          kPfErrClassDoesNotExist = 1411;
// The end of the layer in this process, before it exits (after the
// windows are gone, from the thread that made them; no box may be up on
// another thread): this thread's X connection closes and the font library
// frees its caches. No window call may follow.
void PfWindowExit();

// The Windows error of the last failed call of this thread.
uint32_t PfGetLastError();

// The CP1252 text in UTF-8 (test support and the X boundary).
size_t PfAnsiToUtf8(const char* text, size_t n, char* out, size_t outSize);
