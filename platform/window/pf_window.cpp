// pf_window.cpp - classes, windows and the message queue on Xlib.
// Owns: the class registry, the window records, the thread queues, the
// turning of X events, posted messages and signals into messages.
// Not here: drawing (pf_paint.cpp), boxes and the bell (pf_msgbox.cpp).
//
// Message order, as on Windows: posted messages, then input and window
// events, then WM_QUIT once the queue is empty, then WM_PAINT for a window
// that needs painting. A window record lives from PfCreateWindowEx to
// PfDestroyWindow; gLive lists the live ones so that a post from another
// thread never reaches a freed record.
#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrender.h>
#include <X11/keysym.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <memory>
#include <set>

#include "platform/window/pf_dialog.h"
#include "platform/window/pf_wintern.h"
#include "platform/pf_winerr.h"

namespace {

// Fallbacks NewWindow uses for a position or size given as kPfCwUseDefault, and for a width or
// height of zero or less.
constexpr int32_t kDefaultX = 100, kDefaultY = 100, kDefaultW = 320, kDefaultH = 200;

std::once_flag gXInit;
// The registry and the live set are never destroyed: a program may shut
// its allocator down before exit (the server's own heap), and a static
// destructor would free into it afterwards.
std::mutex gClassMu;
// Holds pointers, not records, so the PfClassRec* that FindClass hands out stays valid when the
// vector grows. No class is ever removed from it.
auto& gClasses = *new std::vector<std::unique_ptr<PfClassRec>>;   // guarded by gClassMu
uint16_t gNextAtom = 0xC000;                                      // guarded by gClassMu
std::mutex gLiveMu;
auto& gLive = *new std::set<PfWnd*>;                              // guarded by gLiveMu
// Set once by the first thread queue, which alone gets the signalfd; see PfWinOpenQueue.
std::atomic<bool> gSignalQueueMade{false};

thread_local PfQueue* tQueue = nullptr;
// Stays true after a failed open and after the queue is closed, so a thread tries at most once to
// connect.
thread_local bool tQueueTried = false;
// While set, new windows of this thread go to this queue instead of tQueue.
thread_local PfQueue* tCreate = nullptr;
thread_local uint32_t tLastError = 0;

// Xlib calls this on a broken connection; returning (instead of exiting)
// leaves the display marked, and the queue turns it into WM_ENDSESSION.
void LostExit(Display*, void* q) { static_cast<PfQueue*>(q)->lost = true; }
// Once this returns, Xlib goes on to the display's exit handler, which is LostExit here. Xlib's
// default handler would end the process.
int QuietIoError(Display*) { return 0; }
int QuietError(Display*, XErrorEvent*) { return 0; }

// Looks up only the pointer value and never reads through it, so a stale handle can be tested. The
// answer holds after the lock is released only on the thread that destroys the window.
bool Live(PfWnd* w) {
  std::lock_guard<std::mutex> hold(gLiveMu);
  return w != nullptr && gLive.count(w) != 0;
}

PfClassRec* FindClass(const char* name) {
  std::lock_guard<std::mutex> hold(gClassMu);
  for (auto& c : gClasses)
    if (c->name == name) return c.get();
  return nullptr;
}

// Drops the mnemonic marks from a caption: "&Save && Exit" becomes "Save & Exit". A single '&' at
// the very end is dropped too.
std::string NoAmpersand(const std::string& t) {
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '&') {
      if (i + 1 < t.size() && t[i + 1] == '&') out += '&', ++i;
      continue;
    }
    out += t[i];
  }
  return out;
}

// Writes the caption as UTF-8 with the mnemonic marks taken out; w->text keeps them. A child gets
// WM_NAME only, because the other two properties are read by window managers, which deal with
// top-level windows.
void SetName(PfWnd* w) {
  PfQueue* q = w->q;
  const std::string u = PfWinUtf8(NoAmpersand(w->text));
  const auto* p = reinterpret_cast<const unsigned char*>(u.data());
  XChangeProperty(q->dpy, w->xid, XA_WM_NAME, q->aUtf8, 8, PropModeReplace, p, int(u.size()));
  if (!w->child) {
    XChangeProperty(q->dpy, w->xid, q->aNetName, q->aUtf8, 8, PropModeReplace, p, int(u.size()));
    XChangeProperty(q->dpy, w->xid, XA_WM_ICON_NAME, q->aUtf8, 8, PropModeReplace, p,
                    int(u.size()));
  }
}

// Equal minimum and maximum sizes tell the window manager that the user may not resize the window.
// The hints must be written again whenever the program changes the size, as PfMoveWindow does.
void SetFixedSize(PfWnd* w) {
  XSizeHints* sh = XAllocSizeHints();
  if (sh == nullptr) return;
  sh->flags = PPosition | PMinSize | PMaxSize;
  sh->x = w->x;
  sh->y = w->y;
  sh->min_width = sh->max_width = w->w;
  sh->min_height = sh->max_height = w->h;
  XSetWMNormalHints(w->q->dpy, w->xid, sh);
  XFree(sh);
}

void SetIcon(PfWnd* w, const PfIcon* icon) {
  if (icon == nullptr) return;
  std::vector<unsigned long> data;   // format 32 travels as longs
  // _NET_WM_ICON wants width, height and then the pixels, so a 16 by 16 icon makes 2 + 256 = 258
  // items.
  data.push_back(unsigned(icon->w));
  data.push_back(unsigned(icon->h));
  for (uint32_t p : icon->argb) data.push_back(p);
  XChangeProperty(w->q->dpy, w->xid, w->q->aNetIcon, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
}

// Adds a rectangle, or the whole client area for null, to the part to repaint. It is clipped to
// the window first, and the sum is kept as one bounding box: {0,0,10,10} and {50,50,60,60} give
// {0,0,60,60}. Nothing is painted here; needsPaint makes PfWinQueuePeek report WM_PAINT later.
void Invalidate(PfWnd* w, const PfRect* r) {
  PfRect a = r ? *r : PfRect{0, 0, w->w, w->h};
  a.left = std::max(a.left, 0);
  a.top = std::max(a.top, 0);
  a.right = std::min(a.right, w->w);
  a.bottom = std::min(a.bottom, w->h);
  // A rectangle that is empty or wholly outside must not set needsPaint, or a WM_PAINT with
  // nothing to draw would follow.
  if (a.left >= a.right || a.top >= a.bottom) return;
  // w->invalid counts only while needsPaint is set; otherwise it may hold an old box, so it is
  // replaced and not merged.
  if (!w->needsPaint) {
    w->invalid = a;
  } else {
    w->invalid.left = std::min(w->invalid.left, a.left);
    w->invalid.top = std::min(w->invalid.top, a.top);
    w->invalid.right = std::max(w->invalid.right, a.right);
    w->invalid.bottom = std::max(w->invalid.bottom, a.bottom);
  }
  w->needsPaint = true;
}

// Returns null for an xid without a record, which is normal: events for a window just destroyed
// may still be on their way.
PfWnd* ByXid(PfQueue* q, Window xid) {
  for (PfWnd* w : q->windows)
    if (w->xid == xid) return w;
  return nullptr;
}

// The virtual key of an X key event (only those the layer's users need).
uint32_t VirtualKey(KeySym k) {
  switch (k) {
    case XK_Return: case XK_KP_Enter: return kPfVkReturn;
    case XK_Escape: return kPfVkEscape;
    case XK_Tab: case XK_ISO_Left_Tab: return kPfVkTab;
    case XK_space: return kPfVkSpace;
    case XK_F4: return kPfVkF4;
    default: break;
  }
  // Letters map to their capitals, so XK_a gives 'A' (0x41). Digits need no change, as their
  // keysyms equal their character codes. Capital keysyms are not handled because the caller asks
  // for the unshifted one.
  if (k >= XK_a && k <= XK_z) return uint32_t('A' + (k - XK_a));
  if (k >= XK_0 && k <= XK_9) return uint32_t(k);
  return 0;
}

// q->pending has no lock, unlike q->posted, so only the thread that runs the queue may call this.
// Other threads go through PfPostMessage.
void Push(PfQueue* q, PfWnd* w, uint32_t m, tPfWparam wp, tPfLparam lp) {
  q->pending.push_back(PfMsg{w, m, wp, lp});
}

// Only top-level windows are told, each by its own message with wParam 1.
void EndSessionAll(PfQueue* q) {
  q->sessionEnded = true;
  for (PfWnd* w : q->windows)
    if (!w->child) Push(q, w, kPfWmEndSession, 1, 0);
}

// Input to a disabled window, or to a child of a disabled window, is lost.
bool Inert(const PfWnd* w) {
  // Climbs from a child to its parent and stops after the first top-level window. An owner is not
  // looked at: a disabled owner does not make its dialog inert.
  for (; w != nullptr; w = w->child ? w->parent : nullptr)
    if (!w->enabled) return true;
  return false;
}

// Turns one X event into changes of the window record and messages in q->pending. It calls no
// window procedure, so it can run in the middle of PfUpdateWindow without the program being
// re-entered.
void Translate(PfQueue* q, XEvent& e) {
  PfWnd* w = ByXid(q, e.xany.window);
  if (w == nullptr) return;
  switch (e.type) {
    case Expose: {
      PfRect r{e.xexpose.x, e.xexpose.y, e.xexpose.x + e.xexpose.width,
               e.xexpose.y + e.xexpose.height};
      Invalidate(w, &r);
      break;
    }
    case ConfigureNotify:
      // ConfigureNotify also comes for plain moves, so only a size that differs from the record
      // counts. PfMoveWindow stores the new size beforehand, and the echo of its own request
      // therefore gives no WM_SIZE.
      if (e.xconfigure.width != w->w || e.xconfigure.height != w->h) {
        w->w = e.xconfigure.width;
        w->h = e.xconfigure.height;
        if (w->cls.wc.style & (kPfCsHRedraw | kPfCsVRedraw)) Invalidate(w, nullptr);
        // Width goes in the low 16 bits and height in the high ones: 640 by 480 gives 0x01E00280.
        Push(q, w, kPfWmSize, 0, tPfLparam(uint32_t(w->w & 0xFFFF) | uint32_t(w->h) << 16));
      }
      break;
    case MapNotify: w->mapped = true; break;
    case UnmapNotify: w->mapped = false; break;
    case FocusIn:
    case FocusOut:
      if (!w->child) {
        w->focus = e.type == FocusIn;
        PfWinUpdateControl(w);
      }
      break;
    case ClientMessage:
      // The close button only asks. The request travels as WM_SYSCOMMAND and, through
      // PfDefWindowProc, becomes WM_CLOSE, so the window can refuse at either step. A disabled
      // window, such as one behind a modal box, ignores it.
      if (e.xclient.message_type == q->aProtocols && Atom(e.xclient.data.l[0]) == q->aDelete &&
          !Inert(w))
        Push(q, w, kPfWmSysCommand, kPfScClose, 0);
      break;
    case KeyPress: {
      // Stored before the test for a disabled window, so the modifier state is current even when
      // the key itself is dropped.
      q->keyState = e.xkey.state;
      if (Inert(w)) break;
      // Index 0 asks for the keysym without Shift, so 'a' and 'A' give the same virtual key.
      const uint32_t vk = VirtualKey(XLookupKeysym(&e.xkey, 0));
      if (vk == 0) break;
      const bool alt = (e.xkey.state & Mod1Mask) != 0;
      // Bit 29 of lParam: the Alt key was down.
      Push(q, w, alt ? kPfWmSysKeyDown : kPfWmKeyDown, vk, alt ? tPfLparam(1) << 29 : 0);
      break;
    }
    case EnterNotify:
    case MotionNotify: {
      // The cursor is asked for first, also over a disabled window (its
      // parent decides); motion that piles up comes as one.
      const tPfLparam ht = tPfLparam(kPfHtClient | uint32_t(kPfWmMouseMove) << 16);
      // A move that is still last in the queue is replaced, and the WM_SETCURSOR in front of it
      // stays. Three quick motions over an enabled window thus leave one WM_SETCURSOR and one
      // WM_MOUSEMOVE with the newest position.
      if (!q->pending.empty() && q->pending.back().hwnd == w &&
          q->pending.back().message == kPfWmMouseMove)
        q->pending.pop_back();
      else
        Push(q, w, kPfWmSetCursor, tPfWparam(w), ht);
      const int x = e.type == MotionNotify ? e.xmotion.x : e.xcrossing.x;
      const int y = e.type == MotionNotify ? e.xmotion.y : e.xcrossing.y;
      // The mask keeps the low 16 bits, so a negative coordinate, possible while a button is held
      // and the pointer leaves the window, travels as two's complement: -5 becomes 0xFFFB.
      if (!Inert(w))
        Push(q, w, kPfWmMouseMove, 0, tPfLparam(uint32_t(x & 0xFFFF) | uint32_t(y & 0xFFFF) << 16));
      break;
    }
    case ButtonPress:
    case ButtonRelease:
      if (Inert(w) || e.xbutton.button != Button1) break;
      Push(q, w, e.type == ButtonPress ? kPfWmLButtonDown : kPfWmLButtonUp, 1,
           tPfLparam(uint32_t(e.xbutton.x & 0xFFFF) | uint32_t(e.xbutton.y & 0xFFFF) << 16));
      break;
    default: break;
  }
}

// A null window accepts all windows and a 0, 0 range accepts all messages. Otherwise both ends of
// the range are included.
bool Match(const PfMsg& m, tPfHwnd wnd, uint32_t first, uint32_t last) {
  if (wnd != nullptr && m.hwnd != wnd) return false;
  if (first == 0 && last == 0) return true;
  return m.message >= first && m.message <= last;
}

// Builds the record, the X window and its properties, and only then enters the window in
// q->windows and gLive. It neither sends WM_CREATE nor maps the window; PfCreateWindowEx does
// both. Returns null for a child without a live parent or when no X window was made.
PfWnd* NewWindow(PfQueue* q, PfClassRec* c, const char* name, uint32_t style, int32_t x,
                 int32_t y, int32_t w, int32_t h, tPfHwnd parent, uintptr_t id) {
  const bool child = (style & kPfWsChild) != 0;
  if (child && !Live(parent)) return nullptr;
  auto* wnd = new PfWnd;
  wnd->q = q;
  // A copy of the class record, so the window procedure is reached without taking gClassMu.
  wnd->cls = *c;
  wnd->text = name ? name : "";
  wnd->style = style;
  wnd->id = child ? id : 0;
  wnd->parent = parent;
  wnd->child = child;
  wnd->enabled = (style & kPfWsDisabled) == 0;
  wnd->x = x == kPfCwUseDefault ? (child ? 0 : kDefaultX) : x;
  // As on Windows, a default x decides for y as well and the given y is ignored: a top-level
  // window asked for at (default, 50) lands at 100, 100. The default width rules the height in the
  // same way.
  wnd->y = x == kPfCwUseDefault ? (child ? 0 : kDefaultY) : y;
  // X refuses a window with a zero side, so such sizes fall back to the defaults too.
  wnd->w = w == kPfCwUseDefault || w <= 0 ? kDefaultW : w;
  wnd->h = w == kPfCwUseDefault || h <= 0 ? kDefaultH : h;

  XSetWindowAttributes a{};
  unsigned long mask = CWEventMask | CWBitGravity;
  // Keeps the old pixels at the top left when the size changes. With the X default the server
  // would discard them all and expose the whole window.
  a.bit_gravity = NorthWestGravity;
  // Keys and focus changes are selected on top-level windows only, so a key pressed over a child
  // is reported for the top-level window.
  a.event_mask = ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask |
                 PointerMotionMask | EnterWindowMask |
                 (child ? 0 : KeyPressMask | FocusChangeMask);
  if (c->wc.hbrBackground != nullptr) {
    a.background_pixel = PfWinPixel(q, c->wc.hbrBackground->color);
    mask |= CWBackPixel;
  } else {
    a.background_pixmap = None;   // the window paints all of itself
    mask |= CWBackPixmap;
  }
  if (c->wc.hCursor == kPfIdcArrow) {
    wnd->cursor = XCreateFontCursor(q->dpy, XC_left_ptr);
    XFixesSetCursorName(q->dpy, wnd->cursor, "left_ptr");
    a.cursor = wnd->cursor;
    mask |= CWCursor;
  }
  const Window parentXid = child ? parent->xid : RootWindow(q->dpy, q->screen);
  wnd->xid = XCreateWindow(q->dpy, parentXid, wnd->x, wnd->y, unsigned(wnd->w),
                           unsigned(wnd->h), 0, CopyFromParent, InputOutput, CopyFromParent,
                           mask, &a);
  if (wnd->xid == 0) {
    delete wnd;
    return nullptr;
  }
  if (!child) {
    XSetWMProtocols(q->dpy, wnd->xid, &q->aDelete, 1);
    XClassHint ch;
    // XClassHint takes writable char pointers, hence these local copies; they must live until
    // XSetClassHint has returned.
    std::string res = program_invocation_short_name;
    std::string cls = c->name;
    ch.res_name = res.data();
    ch.res_class = cls.data();
    XSetClassHint(q->dpy, wnd->xid, &ch);
    XWMHints* wh = XAllocWMHints();
    if (wh != nullptr) {
      wh->flags = InputHint | StateHint;
      wh->input = True;
      wh->initial_state = (style & kPfWsMinimize) ? IconicState : NormalState;
      XSetWMHints(q->dpy, wnd->xid, wh);
      XFree(wh);
    }
    // A long, not a pid_t: Xlib reads format 32 data as an array of longs, even where a long has
    // 64 bits.
    long pid = long(::getpid());
    XChangeProperty(q->dpy, wnd->xid, q->aNetPid, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    Atom type = c->name == "#32770" ? q->aTypeDialog : q->aTypeNormal;
    XChangeProperty(q->dpy, wnd->xid, q->aNetType, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&type), 1);
    // The owner is read only after Live has confirmed it, and the hint is set only if the owner
    // uses this same connection.
    if (parent != nullptr && Live(parent) && parent->q->dpy == q->dpy)
      XSetTransientForHint(q->dpy, wnd->xid, parent->xid);
    SetFixedSize(wnd);
    SetIcon(wnd, c->wc.hIcon);
  }
  SetName(wnd);
  // From here ByXid finds the window. Events the server sent earlier are not lost, since they wait
  // in Xlib until the queue is next read.
  q->windows.push_back(wnd);
  {
    std::lock_guard<std::mutex> hold(gLiveMu);
    gLive.insert(wnd);
  }
  PfWinUpdateControl(wnd);
  return wnd;
}

// Removes every trace of a window from its queue and then frees the record. Leaving gLive comes
// first: PfPostMessage holds gLiveMu from its check to its push, so a post from another thread
// either fails or is already in q->posted when that is swept below. The two mutexes are taken one
// after the other here, never nested.
void FreeWindow(PfWnd* w) {
  PfQueue* q = w->q;
  {
    std::lock_guard<std::mutex> hold(gLiveMu);
    gLive.erase(w);
  }
  q->windows.erase(std::remove(q->windows.begin(), q->windows.end(), w), q->windows.end());
  q->timers.erase(std::remove_if(q->timers.begin(), q->timers.end(),
                                 [w](const PfQueue::Timer& t) { return t.wnd == w; }),
                  q->timers.end());
  PfWinDialogGone(w);
  // Messages still queued for it go with it.
  auto gone = [w](const PfMsg& m) { return m.hwnd == w; };
  q->pending.erase(std::remove_if(q->pending.begin(), q->pending.end(), gone),
                   q->pending.end());
  {
    std::lock_guard<std::mutex> hold(q->mu);
    q->posted.erase(std::remove_if(q->posted.begin(), q->posted.end(), gone), q->posted.end());
  }
  // After a lost connection there is no server left to ask, and its side of the window went with
  // the connection.
  if (!q->lost) {
    XDestroyWindow(q->dpy, w->xid);
    if (w->cursor != 0) XFreeCursor(q->dpy, w->cursor);
    XFlush(q->dpy);
  }
  delete w;
}

}  // namespace

// ---- shared within the layer ----

void PfWinSetLastError(uint32_t e) { tLastError = e; }
uint32_t PfGetLastError() { return tLastError; }

// Three bytes is the longest a single character can become, and one more is for the terminator, so
// the text is never cut short here.
std::string PfWinUtf8(const std::string& ansi) {
  std::string out(ansi.size() * 3 + 1, '\0');
  out.resize(PfAnsiToUtf8(ansi.data(), ansi.size(), out.data(), out.size()));
  return out;
}

// Converts code page 1252 to UTF-8 and returns the byte count without the terminator. Output ends
// before the first character that does not fit whole, so no sequence is split. With outSize 0
// nothing is written and the result is 0.
size_t PfAnsiToUtf8(const char* text, size_t n, char* out, size_t outSize) {
  // 0x80-0x9F of code page 1252; 0 where it has no character.
  static const uint16_t k80[32] = {
      0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = uint8_t(text[i]);
    // Byte 0x80 becomes U+20AC and is written as E2 82 AC; the unassigned 0x81 becomes '?'. Bytes
    // from 0xA0 up equal their code points, so 0xE9 is written as C3 A9.
    if (c >= 0x80 && c < 0xA0) c = k80[c - 0x80] ? k80[c - 0x80] : '?';
    char b[3];
    size_t len;
    if (c < 0x80) {
      b[0] = char(c), len = 1;
    } else if (c < 0x800) {
      b[0] = char(0xC0 | c >> 6), b[1] = char(0x80 | (c & 0x3F)), len = 2;
    } else {
      b[0] = char(0xE0 | c >> 12), b[1] = char(0x80 | ((c >> 6) & 0x3F));
      b[2] = char(0x80 | (c & 0x3F)), len = 3;
    }
    // The extra 1 keeps room for the terminator.
    if (o + len + 1 > outSize) break;
    std::memcpy(out + o, b, len);
    o += len;
  }
  if (outSize > 0) out[o] = '\0';
  return o;
}

// Opens a connection of its own for each queue and returns null if there is no display. With
// threadQueue set, the queue also gets an eventfd, by which other threads wake it, and the first
// such queue in the process gets the signals.
PfQueue* PfWinOpenQueue(bool threadQueue) {
  // XInitThreads has to run before any other Xlib call, and the two handlers apply to the whole
  // process, so this is done once.
  std::call_once(gXInit, [] {
    XInitThreads();
    XSetIOErrorHandler(QuietIoError);
    XSetErrorHandler(QuietError);   // a request on a window that just went is no failure
  });
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return nullptr;
  // The render library's record of this connection is made first, so it is
  // the last to go when the connection closes: Xlib ends the libraries'
  // records newest first, and Xft's end frees glyph sets and pictures
  // through the render library. Made after Xft's, it would be gone by then,
  // be made anew and outlive the connection; the next connection opened at
  // the same address would then send requests with its freed codes (X
  // errors, or Xlib aborting on a reply left unread).
  int renderEvent = 0, renderError = 0;
  XRenderQueryExtension(dpy, &renderEvent, &renderError);
  auto* q = new PfQueue;
  q->dpy = dpy;
  q->screen = DefaultScreen(dpy);
  // Per display, with the queue as its argument, so that one lost connection marks only its own
  // queue.
  XSetIOErrorExitHandler(dpy, LostExit, q);
  q->aProtocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  q->aDelete = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  q->aUtf8 = XInternAtom(dpy, "UTF8_STRING", False);
  q->aNetName = XInternAtom(dpy, "_NET_WM_NAME", False);
  q->aControl = XInternAtom(dpy, "_T52_CONTROL", False);
  q->aNetIcon = XInternAtom(dpy, "_NET_WM_ICON", False);
  q->aNetPid = XInternAtom(dpy, "_NET_WM_PID", False);
  q->aNetType = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False);
  q->aTypeNormal = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_NORMAL", False);
  q->aTypeDialog = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  // A missing, non-numeric or absurd Xft.dpi leaves the value PfQueue starts with; atoi gives 0
  // for text that is no number, and the range test rejects that.
  if (const char* dpi = XGetDefault(dpy, "Xft", "dpi")) {
    const int v = std::atoi(dpi);
    if (v >= 24 && v <= 960) q->dpi = v;
  }
  if (threadQueue) {
    // Nonblocking, because PfWinQueuePeek reads until nothing is left and would otherwise hang
    // there.
    q->efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The first thread queue takes the signals that end the session.
    bool expected = false;
    // The exchange succeeds for exactly one thread, even when two open their queues at once.
    if (gSignalQueueMade.compare_exchange_strong(expected, true)) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGTERM);
      sigaddset(&set, SIGINT);
      sigaddset(&set, SIGHUP);
      // A signalfd receives only signals that are blocked; unblocked, they would still take their
      // normal action. The mask belongs to this thread and is inherited by threads it starts
      // afterwards.
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      q->sfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    }
  }
  return q;
}

// Frees the connection and what hangs on it, but no window records: those must be destroyed
// before, as CloseThreadQueue does. The font and the queue's objects go before XCloseDisplay
// because they need the display.
void PfWinCloseQueue(PfQueue* q) {
  if (q == nullptr) return;
  // Also after a lost connection: Xlib then sends nothing, and frees.
  {
    tPfXftLock xft(PfWinXftMutex());
    if (q->font != nullptr) XftFontClose(q->dpy, q->font);
    PfWinFreeQueueObjects(q);
    XCloseDisplay(q->dpy);
  }
  if (q->efd >= 0) ::close(q->efd);
  if (q->sfd >= 0) ::close(q->sfd);
  delete q;
}

namespace {

// A thread's queue goes with the thread, its windows with it.
void CloseThreadQueue() {
  if (tQueue == nullptr) return;
  // Walks a copy, since PfDestroyWindow erases from the list. Children are skipped because each
  // goes with its parent.
  for (PfWnd* w : std::vector<PfWnd*>(tQueue->windows))
    if (!w->child) PfDestroyWindow(w);
  PfWinCloseQueue(tQueue);
  tQueue = nullptr;
}

// Runs CloseThreadQueue at thread end. After PfWindowExit it finds tQueue null and does nothing.
struct QueueOwner {
  ~QueueOwner() { CloseThreadQueue(); }
};

}  // namespace

// Opens the queue on first use and returns the same one afterwards, or null if the display could
// not be opened.
PfQueue* PfWinThreadQueue() {
  if (tQueue == nullptr && !tQueueTried) {
    thread_local QueueOwner owner;   // made here, so it ends with this thread
    (void)owner;
    tQueueTried = true;
    tQueue = PfWinOpenQueue(true);
  }
  return tQueue;
}

// For callers that must not open a connection merely by asking.
PfQueue* PfWinThreadQueueIfMade() { return tQueue; }


// Closes the queue of the calling thread only. Fontconfig is shut down after that, because closing
// the queue still closes an Xft font.
void PfWindowExit() {
  CloseThreadQueue();
  tPfXftLock xft(PfWinXftMutex());
  FcFini();
}

PfQueue* PfWinCreateQueue() { return tCreate != nullptr ? tCreate : PfWinThreadQueue(); }
void PfWinSetCreateQueue(PfQueue* q) { tCreate = q; }

// Collects what PfGetMessage sleeps on, at most three descriptors. A lost connection is left out:
// its socket would report a hang-up each time and poll would never sleep.
int PfWinQueueFds(PfQueue* q, int* fds, int max) {
  int n = 0;
  if (!q->lost && n < max) fds[n++] = ConnectionNumber(q->dpy);
  if (q->efd >= 0 && n < max) fds[n++] = q->efd;
  if (q->sfd >= 0 && n < max) fds[n++] = q->sfd;
  return n;
}

// Finds the next message without waiting; false means there is none. With remove false the message
// stays and the next call finds it again, yet wakeups, signals and X events are still taken in. It
// must be called before each sleep, since Xlib may already hold events that poll cannot see on the
// socket.
bool PfWinQueuePeek(PfQueue* q, PfMsg* msg, bool remove) {
  if (q->efd >= 0) {
    uint64_t v;
    // Emptied before q->posted is looked at. A post arriving in between makes the eventfd readable
    // again; in the other order its wakeup could be swallowed.
    while (::read(q->efd, &v, sizeof v) > 0) {
    }
  }
  if (q->sfd >= 0) {
    signalfd_siginfo si;
    bool got = false;
    while (::read(q->sfd, &si, sizeof si) == ssize_t(sizeof si)) got = true;
    // Several signals read together end the session once.
    if (got) EndSessionAll(q);
  }
  {
    std::lock_guard<std::mutex> hold(q->mu);
    if (!q->posted.empty()) {
      *msg = q->posted.front();
      if (remove) q->posted.pop_front();
      return true;
    }
  }
  while (!q->lost && XPending(q->dpy) > 0) {
    XEvent e;
    XNextEvent(q->dpy, &e);
    Translate(q, e);
  }
  // Tested after the loop because XPending itself may discover the loss. lostReported keeps
  // WM_ENDSESSION from being queued again at each call.
  if (q->lost && !q->lostReported) {
    q->lostReported = true;
    EndSessionAll(q);
  }
  if (!q->pending.empty()) {
    *msg = q->pending.front();
    if (remove) q->pending.pop_front();
    return true;
  }
  {
    std::lock_guard<std::mutex> hold(q->mu);
    // Quit is a flag and not a queue entry, so messages already waiting are delivered before it.
    // Taking it clears the flag, and WM_QUIT comes once per PfPostQuitMessage.
    if (q->quit) {
      *msg = PfMsg{nullptr, kPfWmQuit, tPfWparam(q->quitCode), 0};
      if (remove) q->quit = false;
      return true;
    }
  }
  for (PfWnd* w : q->windows) {
    if (w->needsPaint && !q->lost) {
      *msg = PfMsg{w, kPfWmPaint, 0, 0};
      return true;   // stays until the window is validated
    }
  }
  return PfWinDueTimer(q, msg, remove);
}

// The monotonic clock does not jump when the system time is set, so timers keep their spacing.
int64_t PfWinNowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reports the first due timer in list order, after everything else PfWinQueuePeek looks at.
bool PfWinDueTimer(PfQueue* q, PfMsg* msg, bool remove) {
  const int64_t now = PfWinNowMs();
  for (PfQueue::Timer& t : q->timers) {
    if (t.due > now) continue;
    *msg = PfMsg{t.wnd, kPfWmTimer, t.id, 0};
    // Counted from now, not from the old due time: a 100 ms timer due at 1000 and seen at 1350 is
    // next due at 1450, with one message for the whole gap.
    if (remove) t.due = now + t.ms;   // missed ticks are not made up
    return true;
  }
  return false;
}

// Gives the timeout for poll: -1 without timers, meaning wait for a descriptor, 0 if one is
// overdue, otherwise the milliseconds to the nearest. The cap of one day keeps the value inside an
// int; waking early only sends PfGetMessage round its loop again.
int PfWinTimerWait(PfQueue* q) {
  if (q->timers.empty()) return -1;
  const int64_t now = PfWinNowMs();
  int64_t best = INT64_MAX;
  for (const PfQueue::Timer& t : q->timers) best = std::min(best, t.due - now);
  return int(std::clamp<int64_t>(best, 0, 24 * 3600 * 1000));
}

PfWnd* PfWinByXid(PfQueue* q, unsigned long xid) { return ByXid(q, Window(xid)); }

// Publishes the control's state as text on its X window, for example "id=1 class=Button enabled=1
// default=0 focus=0". Call it after changing any of these fields, or the property goes stale.
void PfWinUpdateControl(PfWnd* w) {
  PfQueue* q = w->q;
  if (q->lost) return;
  char buf[256];
  int n = std::snprintf(buf, sizeof buf, "id=%d class=%s enabled=%d default=%d focus=%d",
                        int(w->id), w->cls.name.c_str(), w->enabled ? 1 : 0,
                        w->isDefault ? 1 : 0, w->focus ? 1 : 0);
  if (n < 0) return;
  // snprintf returns the length it would have needed, which for a long class name can exceed the
  // buffer.
  n = std::min(n, int(sizeof buf) - 1);
  XChangeProperty(q->dpy, w->xid, q->aControl, q->aUtf8, 8, PropModeReplace,
                  reinterpret_cast<unsigned char*>(buf), n);
  XFlush(q->dpy);
}

// ---- classes and windows ----

uint16_t PfRegisterClass(const PfWndClass* wc) {
  if (wc == nullptr || wc->lpszClassName == nullptr || wc->lpfnWndProc == nullptr ||
      wc->lpszClassName[0] == '\0') {
    PfWinSetLastError(kWinErrInvalidParameter);
    return 0;
  }
  // A class is of no use without a display, so the failure shows here already. This also creates
  // the thread's queue on first use.
  if (PfWinThreadQueue() == nullptr) {
    PfWinSetLastError(kPfErrInvalidWindowHandle);
    return 0;
  }
  // Must stay ahead of the lock below: the layer's own classes are entered by
  // PfWinRegisterClassInternal, which takes gClassMu itself, and std::mutex is not recursive.
  PfWinRegisterBuiltins();
  std::lock_guard<std::mutex> hold(gClassMu);
  for (auto& c : gClasses) {
    if (c->name == wc->lpszClassName) {
      PfWinSetLastError(kPfErrClassAlreadyExists);
      return 0;
    }
  }
  auto rec = std::make_unique<PfClassRec>();
  rec->wc = *wc;
  rec->name = wc->lpszClassName;
  rec->wc.lpszClassName = nullptr;   // the record keeps its own copy of the name
  rec->atom = gNextAtom++;
  gClasses.push_back(std::move(rec));
  return gClasses.back()->atom;
}

bool PfGetClassInfo(const char* name) {
  PfWinRegisterBuiltins();
  return name != nullptr && FindClass(name) != nullptr;
}

// The layer's own classes go through here too (pf_msgbox.cpp).
uint16_t PfWinRegisterClassInternal(const PfWndClass* wc) {
  // Unlike PfRegisterClass, a name already present is no error and gives back its atom, so
  // registering again is harmless.
  std::lock_guard<std::mutex> hold(gClassMu);
  for (auto& c : gClasses)
    if (c->name == wc->lpszClassName) return c->atom;
  auto rec = std::make_unique<PfClassRec>();
  rec->wc = *wc;
  rec->name = wc->lpszClassName;
  rec->atom = gNextAtom++;
  gClasses.push_back(std::move(rec));
  return gClasses.back()->atom;
}

// Makes the window, sends WM_CREATE straight to its procedure and maps it only if that agreed. The
// first argument, the extended style, is ignored. On failure the result is null and the last error
// is set.
tPfHwnd PfCreateWindowEx(uint32_t, const char* cls, const char* name, uint32_t style,
                         int32_t x, int32_t y, int32_t w, int32_t h, tPfHwnd parent,
                         uintptr_t id, void* param) {
  PfQueue* q = PfWinCreateQueue();
  if (q == nullptr || q->lost) {
    PfWinSetLastError(kPfErrInvalidWindowHandle);
    return nullptr;
  }
  PfClassRec* c = cls ? FindClass(cls) : nullptr;
  if (c == nullptr) {
    PfWinSetLastError(kPfErrClassDoesNotExist);
    return nullptr;
  }
  PfWnd* wnd = NewWindow(q, c, name, style, x, y, w, h, parent, id);
  if (wnd == nullptr) {
    PfWinSetLastError(kPfErrInvalidWindowHandle);
    return nullptr;
  }
  wnd->user = param;
  if (c->wc.lpfnWndProc(wnd, kPfWmCreate, 0, tPfLparam(param)) == -1) {
    // A refused WM_CREATE still leads to WM_DESTROY, so the procedure must cope with a half-made
    // state. The error is set afterwards so that calls made during the destruction cannot
    // overwrite it.
    PfDestroyWindow(wnd);
    PfWinSetLastError(kPfErrInvalidWindowHandle);
    return nullptr;
  }
  if (style & kPfWsVisible) PfShowWindow(wnd, kPfSwShow);
  return wnd;
}

// Must run on the thread that owns the window, because q->windows, q->pending and q->timers have
// no lock. Children are destroyed first, so each gets its WM_DESTROY before its parent does.
bool PfDestroyWindow(tPfHwnd wnd) {
  if (!Live(wnd)) {
    PfWinSetLastError(kPfErrInvalidWindowHandle);
    return false;
  }
  PfQueue* q = wnd->q;
  // Children first, then owned top-level windows stay (as on Windows they
  // would go too, but only boxes are owned, and they end themselves).
  std::vector<PfWnd*> kids;
  // Collected beforehand because every destroyed child changes q->windows.
  for (PfWnd* c : q->windows)
    if (c->child && c->parent == wnd) kids.push_back(c);
  for (PfWnd* c : kids) PfDestroyWindow(c);
  // The record is still live during WM_DESTROY, so the procedure may use the handle; afterwards it
  // is gone.
  wnd->cls.wc.lpfnWndProc(wnd, kPfWmDestroy, 0, 0);
  FreeWindow(wnd);
  return true;
}

// Returns whether the window was visible before, not whether the call worked. Any command other
// than hiding or minimising shows the window and raises it.
bool PfShowWindow(tPfHwnd wnd, int cmd) {
  if (!Live(wnd)) return false;
  const bool was = wnd->mapped || (wnd->style & kPfWsVisible);
  PfQueue* q = wnd->q;
  if (q->lost) return was;
  switch (cmd) {
    case kPfSwHide:
      XUnmapWindow(q->dpy, wnd->xid);
      wnd->style &= ~kPfWsVisible;
      break;
    case kPfSwShowMinimized:
    case kPfSwMinimize:
    case kPfSwShowMinNoActive:
      // A minimised window stays unmapped: there is no task bar to show it in.
      wnd->style |= kPfWsMinimize;
      break;
    default:
      wnd->style = (wnd->style | kPfWsVisible) & ~kPfWsMinimize;
      XMapRaised(q->dpy, wnd->xid);
      if (wnd->child) Invalidate(wnd, nullptr);
      break;
  }
  XFlush(q->dpy);
  return was;
}

// Paints at once by calling the procedure directly, ahead of whatever is queued. Messages made
// from the events read here stay in q->pending for the normal loop.
bool PfUpdateWindow(tPfHwnd wnd) {
  if (!Live(wnd)) return false;
  PfQueue* q = wnd->q;
  if (!q->lost) {
    // Take in what the server has said (the first Expose) before painting.
    XSync(q->dpy, False);
    while (XPending(q->dpy) > 0) {
      XEvent e;
      XNextEvent(q->dpy, &e);
      Translate(q, e);
    }
  }
  if (wnd->needsPaint) wnd->cls.wc.lpfnWndProc(wnd, kPfWmPaint, 0, 0);
  return true;
}

// The record is updated even when the connection is lost, so later size queries stay consistent.
bool PfMoveWindow(tPfHwnd wnd, int32_t x, int32_t y, int32_t w, int32_t h, bool repaint) {
  if (!Live(wnd) || w <= 0 || h <= 0) return false;
  PfQueue* q = wnd->q;
  wnd->x = x;
  wnd->y = y;
  const bool resized = w != wnd->w || h != wnd->h;
  wnd->w = w;
  wnd->h = h;
  if (q->lost) return true;
  // Comes before the resize: the old hints pin the window to its old size, and the window manager
  // could hold it there.
  if (!wnd->child) SetFixedSize(wnd);
  XMoveResizeWindow(q->dpy, wnd->xid, x, y, unsigned(w), unsigned(h));
  XFlush(q->dpy);
  if (repaint || resized) Invalidate(wnd, nullptr);
  return true;
}

bool PfGetClientRect(tPfHwnd wnd, PfRect* out) {
  if (!Live(wnd) || out == nullptr) return false;
  *out = PfRect{0, 0, wnd->w, wnd->h};
  return true;
}

// Based on the position last asked for, without a window manager's frame, so the size equals that
// of the client rectangle.
bool PfGetWindowRect(tPfHwnd wnd, PfRect* out) {
  if (!Live(wnd) || out == nullptr) return false;
  *out = PfRect{wnd->x, wnd->y, wnd->x + wnd->w, wnd->y + wnd->h};
  return true;
}

bool PfInvalidateRect(tPfHwnd wnd, const PfRect* rect, bool) {
  if (!Live(wnd)) return false;
  Invalidate(wnd, rect);
  return true;
}

// Returns true if the window was disabled before, as on Windows. Enabling an enabled window
// changes nothing and causes no repaint.
bool PfEnableWindow(tPfHwnd wnd, bool enable) {
  if (!Live(wnd)) return false;
  const bool wasDisabled = !wnd->enabled;
  if (wnd->enabled != enable) {
    wnd->enabled = enable;
    if (!enable) PfWinDialogDisabled(wnd);
    PfWinUpdateControl(wnd);
    if (wnd->child) Invalidate(wnd, nullptr);
  }
  return wasDisabled;
}

bool PfIsWindowEnabled(tPfHwnd wnd) { return Live(wnd) && wnd->enabled; }
bool PfIsWindowVisible(tPfHwnd wnd) { return Live(wnd) && (wnd->style & kPfWsVisible) != 0; }

bool PfSetWindowText(tPfHwnd wnd, const char* text) {
  if (!Live(wnd)) return false;
  wnd->text = text ? text : "";
  if (!wnd->q->lost) SetName(wnd);
  Invalidate(wnd, nullptr);
  return true;
}

uint32_t PfWindowXid(tPfHwnd wnd) { return Live(wnd) ? uint32_t(wnd->xid) : 0; }

// ---- messages ----

bool PfPeekMessage(PfMsg* msg, tPfHwnd wnd, uint32_t first, uint32_t last, uint32_t flags) {
  PfQueue* q = tQueue;
  if (q == nullptr || msg == nullptr) return false;
  PfMsg m;
  // Looks without removing first, so a message that fails the filter stays queued. Only the one at
  // the head is tested.
  if (!PfWinQueuePeek(q, &m, false) || !Match(m, wnd, first, last)) return false;
  // Fills m again, so the caller receives the message that was really taken out.
  if (flags & kPfRemove) PfWinQueuePeek(q, &m, true);
  *msg = m;
  return true;
}

// Returns 1 for a message, 0 for WM_QUIT whatever the filter says, and -1 if the thread has no
// queue or waiting fails. The queue must exist already; this call does not open one.
int PfGetMessage(PfMsg* msg, tPfHwnd wnd, uint32_t first, uint32_t last) {
  PfQueue* q = tQueue;
  if (q == nullptr || msg == nullptr) return -1;
  for (;;) {
    if (PfWinQueuePeek(q, msg, true)) {
      if (Match(*msg, wnd, first, last) || msg->message == kPfWmQuit)
        return msg->message == kPfWmQuit ? 0 : 1;
      continue;   // filtered out: dropped, as nothing here filters
    }
    pollfd p[3];
    int fds[3];
    const int n = PfWinQueueFds(q, fds, 3);
    if (n <= 0 || n > 3) return -1;   // nothing can ever arrive
    for (int i = 0; i < n; ++i) p[i] = pollfd{fds[i], POLLIN, 0};
    // An interrupted poll is no failure. The revents were set to 0 above, so the check below sees
    // nothing and the loop looks at the queue again.
    if (::poll(p, nfds_t(n), PfWinTimerWait(q)) < 0 && errno != EINTR) return -1;
    for (int i = 0; i < n; ++i)
      if (fds[i] == ConnectionNumber(q->dpy) && !q->lost && (p[i].revents & (POLLHUP | POLLERR)))
        XPending(q->dpy);   // lets Xlib see the broken connection
  }
}

bool PfTranslateMessage(const PfMsg* msg) { return msg != nullptr; }

tPfLresult PfDispatchMessage(const PfMsg* msg) {
  // The window may have been destroyed between fetching and dispatching; its message is then
  // dropped with result 0. The null window of WM_QUIT ends here too.
  if (msg == nullptr || !Live(msg->hwnd)) return 0;
  return msg->hwnd->cls.wc.lpfnWndProc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

bool PfPostMessage(tPfHwnd wnd, uint32_t msg, tPfWparam w, tPfLparam l) {
  // Held until the push is done, so the owning thread cannot free the window in between. The order
  // is gLiveMu, then q->mu; code that needs both must keep to it.
  std::lock_guard<std::mutex> live(gLiveMu);
  if (wnd == nullptr || gLive.count(wnd) == 0) {
    PfWinSetLastError(kPfErrInvalidWindowHandle);
    return false;
  }
  PfQueue* q = wnd->q;
  {
    std::lock_guard<std::mutex> hold(q->mu);
    q->posted.push_back(PfMsg{wnd, msg, w, l});
  }
  // Written after the push, so the woken thread finds the message. A failed write does no harm: a
  // full counter is readable anyway.
  if (q->efd >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(q->efd, &one, sizeof one);
  }
  return true;
}

// A plain call on the caller's own thread, passing by the queue and returning the procedure's
// result.
tPfLresult PfSendMessage(tPfHwnd wnd, uint32_t msg, tPfWparam w, tPfLparam l) {
  if (!Live(wnd)) return 0;
  return wnd->cls.wc.lpfnWndProc(wnd, msg, w, l);
}

// Works on the calling thread's own queue, so no wakeup is needed: that thread is running and
// checks the flag before it sleeps again.
void PfPostQuitMessage(int code) {
  PfQueue* q = tQueue;
  if (q == nullptr) return;
  std::lock_guard<std::mutex> hold(q->mu);
  q->quit = true;
  q->quitCode = code;
}

// Default handling for what a procedure leaves over. Closing goes in steps, Alt+F4 to
// WM_SYSCOMMAND to WM_CLOSE to PfDestroyWindow, and each step goes through PfSendMessage so that
// the window's own procedure can step in.
tPfLresult PfDefWindowProc(tPfHwnd wnd, uint32_t msg, tPfWparam w, tPfLparam) {
  switch (msg) {
    case kPfWmClose: PfDestroyWindow(wnd); return 0;
    case kPfWmSysCommand:
      // The low four bits are masked off before comparing, as Windows keeps them for its own use
      // in this message.
      if ((w & 0xFFF0) == kPfScClose) PfSendMessage(wnd, kPfWmClose, 0, 0);
      return 0;
    case kPfWmSysKeyDown:
      if (w == kPfVkF4 && Live(wnd) && !wnd->child)
        PfSendMessage(wnd, kPfWmSysCommand, kPfScClose, 0);
      return 0;
    // Even without drawing the paint cycle has to be run, because PfWinQueuePeek reports WM_PAINT
    // for as long as needsPaint is set.
    case kPfWmPaint: {
      PfPaintStruct ps;
      PfBeginPaint(wnd, &ps);
      PfEndPaint(wnd, &ps);
      return 0;
    }
    case kPfWmQueryEndSession: return 1;
    case kPfWmSetCursor:
      if (!Live(wnd)) return 0;
      // The parent is asked first and a nonzero answer ends the matter. The window under the
      // pointer stays in wParam, so each ancestor knows which one is meant.
      if (wnd->child && wnd->parent != nullptr &&
          PfSendMessage(wnd->parent, kPfWmSetCursor, w, 0) != 0)
        return 1;
      // A top-level window applies its class cursor for its children as well; a child does so only
      // for itself.
      if (wnd->cls.wc.hCursor != 0 && (tPfHwnd(w) == wnd || !wnd->child)) {
        PfSetCursor(wnd->cls.wc.hCursor);
        return 1;
      }
      return 0;
    case kPfWmSetFont:
      if (Live(wnd)) {
        wnd->font = reinterpret_cast<PfGdiObj*>(w);
        Invalidate(wnd, nullptr);
      }
      return 0;
    case kPfWmGetFont: return Live(wnd) ? tPfLresult(wnd->font) : 0;
    default: return 0;
  }
}

// Swaps in one atomic step and returns the former mode, 0 at the first call.
uint32_t PfSetErrorMode(uint32_t mode) {
  static std::atomic<uint32_t> current{0};
  return current.exchange(mode);
}

// The id itself serves as the cursor handle, which is why NewWindow can compare hCursor with
// kPfIdcArrow.
uint32_t PfLoadCursor(uint32_t id) { return id; }

// Copies w * h pixels, so the caller may free its array. The icon belongs to the caller until
// PfDestroyIcon. A class keeps only the pointer, so the icon must last as long as windows are made
// from that class; existing windows have their own copy in the X property.
tPfHicon PfCreateIconArgb(int32_t w, int32_t h, const uint32_t* pixels) {
  if (w <= 0 || h <= 0 || w > 256 || h > 256 || pixels == nullptr) return nullptr;
  auto* icon = new PfIcon{w, h, {}};
  icon->argb.assign(pixels, pixels + size_t(w) * size_t(h));
  return icon;
}

// Null is accepted and gives false; the comparison looks only at the pointer's value, not at the
// freed icon.
bool PfDestroyIcon(tPfHicon icon) {
  delete icon;
  return icon != nullptr;
}
