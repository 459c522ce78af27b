// pf_wintern.h - what the files of the window layer share: the queue (one X
// connection with its windows), the window record, the DC and GDI objects.
// Not a surface: only platform/window/*.cpp include it.
#pragma once

#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/window/pf_gdi.h"

// One X connection and the windows made on it. A thread's own queue also
// has the eventfd of posted messages and (the first one) the signalfd; a
// message box makes a private one for its own connection.
struct PfQueue {
  Display* dpy = nullptr;
  int screen = 0;
  int efd = -1;            // posted messages wake the poll
  int sfd = -1;            // SIGTERM, SIGINT, SIGHUP; -1 when not this queue's
  bool lost = false;       // the X connection broke (set by Xlib's exit handler)
  bool lostReported = false;
  bool sessionEnded = false;  // a signal or the lost connection ended the session
  XftFont* font = nullptr; // the system font, opened on first use
  int dpi = 96;            // Xft.dpi of the server's resources, else 96
  PfGdiObj* sysBrush[31] = {};   // system-colour brushes, made on first use
  Cursor arrow = 0, wait = 0;    // system cursors, made on first use
  Atom aProtocols = 0, aDelete = 0, aUtf8 = 0, aNetName = 0, aControl = 0, aNetIcon = 0,
       aNetPid = 0, aNetType = 0, aTypeNormal = 0, aTypeDialog = 0;
  std::mutex mu;                 // guards posted, quit, quitCode
  std::deque<PfMsg> posted;
  bool quit = false;
  int quitCode = 0;
  std::deque<PfMsg> pending;     // from X events and signals; this thread only
  std::vector<PfWnd*> windows;   // this thread only
  struct Timer {
    PfWnd* wnd;
    uintptr_t id;
    uint32_t ms;
    int64_t due;   // monotonic ms
  };
  std::vector<Timer> timers;     // this thread only
  unsigned keyState = 0;         // X modifier state of the last key event
};

struct PfClassRec {
  PfWndClass wc{};
  std::string name;
  uint16_t atom = 0;
};

struct PfWnd {
  PfQueue* q = nullptr;
  Window xid = 0;
  PfClassRec cls;
  std::string text;        // CP1252
  uint32_t style = 0;
  uintptr_t id = 0;
  PfWnd* parent = nullptr; // the parent of a child, the owner of a top-level window
  bool child = false;
  bool enabled = true, mapped = false, isDefault = false, focus = false;
  int32_t x = 0, y = 0, w = 0, h = 0;
  bool needsPaint = false;
  PfRect invalid{0, 0, 0, 0};
  Cursor cursor = 0;
  void* user = nullptr;    // the creating code's own pointer (create param)
  std::vector<std::pair<std::string, void*>> props;   // SetProp
  intptr_t userData = 0;   // GWLP_USERDATA
  PfGdiObj* font = nullptr;   // WM_SETFONT
  struct PfDlgState* dlg = nullptr;   // a dialog of the dialog manager
};

enum class PfGdiKind { kBrush, kBitmap, kPen, kFont, kRegion };
// A GDI object. Objects of one's own own their X resources (gc, pixmap,
// font) on the connection q; stock objects have none and are drawn from
// their description.
struct PfGdiObj {
  explicit PfGdiObj(PfGdiKind k, bool s = false, uint32_t c = 0, int32_t width_ = 0,
                    int32_t height_ = 0)
      : kind(k), stock(s), color(c), w(width_), h(height_) {}
  PfGdiKind kind;
  bool stock = false;
  uint32_t color = 0;              // brush, pen: 0x00BBGGRR
  int32_t w = 0, h = 0;            // bitmap
  std::vector<uint32_t> pixels;    // bitmap of PfCreateBitmapRgb: 0x00RRGGBB, rows top-down
  PfQueue* q = nullptr;            // the connection of gc, pixmap and font
  GC gc = nullptr;                 // brush, pen
  Pixmap pixmap = 0;               // bitmap; pattern brush: its stipple
  int depth = 0;                   // bitmap: 1 or the screen's
  int style = 0, width = 0;        // pen
  bool pattern = false;            // brush filled with the stipple
  bool hollow = false;             // NULL_BRUSH
  XftFont* font = nullptr;         // font
  PfLogFont lf{};                  // font
  Region rgn = nullptr;            // region
};
struct PfIcon {
  int32_t w, h;
  std::vector<uint32_t> argb;
};

struct PfDc {
  PfQueue* q = nullptr;     // null for a memory DC made without a display
  PfWnd* wnd = nullptr;     // null for the screen and memory DCs
  Drawable drawable = 0;    // the window, the root, or the selected bitmap
  int depth = 0;
  GC gc = nullptr;
  XftDraw* draw = nullptr;
  uint32_t textColor = 0, bkColor = 0xFFFFFF;
  int bkMode = 1;           // transparent unless set (the layer's texts have no background)
  PfGdiObj* bitmap = nullptr;   // memory DC: the selected bitmap
  PfGdiObj* brush = nullptr;
  PfGdiObj* pen = nullptr;
  PfGdiObj* font = nullptr;     // null: the system font
  Region base = nullptr;    // device clip of the paint (null: whole)
  Region clip = nullptr;    // the selected clip region, device units (null: none)
  int mapMode = 1;
  int32_t wox = 0, woy = 0, wex = 1, wey = 1, vox = 0, voy = 0, vex = 1, vey = 1;
  int32_t curX = 0, curY = 0;
  uint32_t align = 0;
  int32_t justExtra = 0, justBreaks = 0;
};
// The queue of the calling thread, made on first use (null: no display).
PfQueue* PfWinThreadQueue();
// The calling thread's queue when it has one; never makes it.
PfQueue* PfWinThreadQueueIfMade();
// The queue new windows of this thread go to: the thread's own, or a box's
// private one while the box makes its windows.
PfQueue* PfWinCreateQueue();
void PfWinSetCreateQueue(PfQueue* q);
// Opens a connection with its atoms; null when there is no display.
PfQueue* PfWinOpenQueue(bool threadQueue);
// Closes a private queue (its windows must be destroyed).
void PfWinCloseQueue(PfQueue* q);
// Takes the next message of q as PfPeekMessage does.
bool PfWinQueuePeek(PfQueue* q, PfMsg* msg, bool remove);
// The descriptors to poll for q (X connection, eventfd, signalfd).
int PfWinQueueFds(PfQueue* q, int* fds, int max);
// Registers a class of the layer itself (an existing one is kept).
uint16_t PfWinRegisterClassInternal(const PfWndClass* wc);
// Registers the layer's own classes ("Button", "Static", "#32770") once.
void PfWinRegisterBuiltins();
// Rewrites the _T52_CONTROL property of wnd.
void PfWinUpdateControl(PfWnd* wnd);
// Xft keeps one list of displays for the process, unguarded: every Xft
// call (and a close of a display Xft has seen) holds this lock, so boxes on
// other threads never race the window thread's painting.
std::recursive_mutex& PfWinXftMutex();
using tPfXftLock = std::lock_guard<std::recursive_mutex>;
// Monotonic milliseconds.
int64_t PfWinNowMs();
// The WM_TIMER of the first due timer of q (rescheduled, so ticks that
// were missed come as one), or false.
bool PfWinDueTimer(PfQueue* q, PfMsg* msg, bool remove);
// Milliseconds until q's next timer: -1 without timers.
int PfWinTimerWait(PfQueue* q);
// Window of q under the X window xid, or null.
PfWnd* PfWinByXid(PfQueue* q, unsigned long xid);
// A control of a dialog was disabled: it gives up the keyboard, and the
// default button is the dialog's own again (pf_dialog.cpp).
void PfWinDialogDisabled(PfWnd* w);
// The dialog manager's end of a window (pf_dialog.cpp).
void PfWinDialogGone(PfWnd* w);
// Frees what q made on first use (system brushes, cursors), before its
// connection closes.
void PfWinFreeQueueObjects(PfQueue* q);
// The system font of q.
XftFont* PfWinFont(PfQueue* q);
// The X pixel of a COLORREF on q's screen.
unsigned long PfWinPixel(PfQueue* q, uint32_t colorref);
// The UTF-8 form of a CP1252 text.
std::string PfWinUtf8(const std::string& ansi);
void PfWinSetLastError(uint32_t e);
