// pf_msgbox.cpp - message boxes, their controls and the bell.
// A box is windows of the layer's own classes ("#32770" for the box,
// "Static" for its text, "Button" for its buttons) on an X connection of
// its own, so it works from any thread; its modal loop also dispatches the
// calling thread's queue, as a Windows modal loop does, so the owner keeps
// painting and the end of the session still arrives.
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/window/pf_dialog.h"
#include "platform/window/pf_wintern.h"

namespace {

constexpr int kMargin = 12, kIconSize = 32, kButtonW = 88, kButtonH = 26, kButtonGap = 8;
constexpr uint32_t kFace = PfRgb(240, 240, 240), kButtonFace = PfRgb(225, 225, 225);
// Fields of the type word: the button set, the icon and the default button are compared after
// masking, so other flags in the word don't disturb the choice.
constexpr uint32_t kMaskButtons = 0xF, kMaskIcon = 0xF0, kMaskDefault = 0xF00;

// One box's state. It lives on the stack of PfMessageBox and is handed to the box and its children
// as their user pointer, so those windows must be destroyed before that function returns.
struct BoxState {
  uint32_t type = 0;
  // 0 means still unanswered; the modal loop runs until a button id or a close puts something else
  // here.
  int result = 0;
  std::vector<PfWnd*> buttons;
  size_t focus = 0;
  std::vector<std::string> lines;
};

BoxState* State(tPfHwnd w) { return static_cast<BoxState*>(w->user); }
bool HasCancel(const BoxState* s) { return (s->type & kMaskButtons) == kPfMbOkCancel; }

// Gives button i the focus mark and takes it from the others. X keyboard focus stays on the box
// window itself, so these flags are for drawing, while BoxProc uses s->focus to decide what Return
// or Space presses.
void FocusButton(BoxState* s, size_t i) {
  s->focus = i;
  for (size_t k = 0; k < s->buttons.size(); ++k) {
    PfWnd* b = s->buttons[k];
    b->focus = b->isDefault = k == i;   // the default button follows the focus
    PfWinUpdateControl(b);
    PfInvalidateRect(b, nullptr, true);
  }
}

void DrawIcon(PfDc* dc, uint32_t icon, int x, int y) {
  Display* d = dc->q->dpy;
  const Window win = dc->wnd->xid;
  if (icon == kPfMbIconExclamation) {
    XPoint tri[3] = {{short(x + kIconSize / 2), short(y)},
                     {short(x + kIconSize), short(y + kIconSize - 2)},
                     {short(x), short(y + kIconSize - 2)}};
    XSetForeground(d, dc->gc, PfWinPixel(dc->q, PfRgb(255, 204, 0)));
    XFillPolygon(d, win, dc->gc, tri, 3, Convex, CoordModeOrigin);
    XSetForeground(d, dc->gc, PfWinPixel(dc->q, PfRgb(0, 0, 0)));
    XFillRectangle(d, win, dc->gc, x + 14, y + 9, 4, 12);
    XFillRectangle(d, win, dc->gc, x + 14, y + 23, 4, 4);
  } else if (icon == kPfMbIconHand) {
    XSetForeground(d, dc->gc, PfWinPixel(dc->q, PfRgb(204, 0, 0)));
    // X counts angles in 64ths of a degree, so 360 * 64 is the full disc.
    XFillArc(d, win, dc->gc, x, y, kIconSize, kIconSize, 0, 360 * 64);
    XSetForeground(d, dc->gc, PfWinPixel(dc->q, PfRgb(255, 255, 255)));
    XSetLineAttributes(d, dc->gc, 4, LineSolid, CapRound, JoinRound);
    XDrawLine(d, win, dc->gc, x + 10, y + 10, x + 22, y + 22);
    XDrawLine(d, win, dc->gc, x + 22, y + 10, x + 10, y + 22);
  }
}

// Window procedure of the box. It never closes anything itself: an answer is stored in s->result
// and the loop in PfMessageBox ends on it. Keys, the close request and the buttons' WM_COMMAND all
// arrive here.
tPfLresult BoxProc(tPfHwnd w, uint32_t msg, tPfWparam wp, tPfLparam lp) {
  BoxState* s = State(w);
  switch (msg) {
    case kPfWmPaint: {
      PfPaintStruct ps;
      if (PfDc* dc = PfBeginPaint(w, &ps)) DrawIcon(dc, s->type & kMaskIcon, kMargin, kMargin);
      // Called even when PfBeginPaint returned null; it had then set ps.hdc to null, which
      // PfEndPaint turns away.
      PfEndPaint(w, &ps);
      return 0;
    }
    case kPfWmKeyDown:
      if (wp == kPfVkReturn || wp == kPfVkSpace) {
        // Goes through the same WM_COMMAND path as a click, so both give the same result.
        PfSendMessage(w, kPfWmCommand, tPfWparam(s->buttons[s->focus]->id), 0);
      } else if (wp == kPfVkEscape) {
        if (HasCancel(s)) s->result = kPfIdCancel;
      } else if (wp == kPfVkTab) {
        // Wraps round: with two buttons 0 goes to 1 and 1 back to 0; with one it stays at 0. The
        // list must not be empty, which PfMessageBox ensures before it shows the box.
        FocusButton(s, (s->focus + 1) % s->buttons.size());
      }
      return 0;
    // Escape does nothing without a Cancel button, but closing the window must still end the box,
    // so it then counts as OK.
    case kPfWmClose: s->result = HasCancel(s) ? kPfIdCancel : kPfIdOk; return 0;
    case kPfWmCommand: s->result = int(wp & 0xFFFF); return 0;
    default: return PfDefWindowProc(w, msg, wp, lp);
  }
}

// The control's text in its font (WM_SETFONT; else the system font),
// '&' marking the mnemonic unless noPrefix, grey while disabled.
void ControlText(PfDc* dc, PfWnd* w, PfRect r, uint32_t format, bool noPrefix) {
  if (w->font != nullptr) PfSelectObject(dc, w->font);
  PfSetTextColor(dc, w->enabled ? PfRgb(0, 0, 0) : PfRgb(128, 128, 128));
  PfDrawText(dc, w->text.c_str(), int32_t(w->text.size()), &r,
             format | (noPrefix ? kPfDtNoPrefix : 0u));
}

void FillArea(PfDc* dc, int x, int y, int w, int h, uint32_t color) {
  // The X call takes unsigned sizes; a negative one would turn into a huge rectangle.
  if (w <= 0 || h <= 0) return;
  XSetForeground(dc->q->dpy, dc->gc, PfWinPixel(dc->q, color));
  XFillRectangle(dc->q->dpy, dc->drawable, dc->gc, x, y, unsigned(w), unsigned(h));
}

// The caption sits on the frame's top line: the frame starts half a text height down, is drawn
// whole, and then a strip behind the caption is cleared to the face colour. The font is selected
// before measuring so that the metrics are those of the caption.
void PaintGroupBox(PfDc* dc, PfWnd* w) {
  Display* d = dc->q->dpy;
  FillArea(dc, 0, 0, w->w, w->h, kFace);
  PfTextMetric tm{};
  if (w->font != nullptr) PfSelectObject(dc, w->font);
  PfGetTextMetrics(dc, &tm);
  const int top = w->text.empty() ? 0 : tm.tmHeight / 2;
  // An etched frame: shadow, then highlight one pixel in.
  XSetForeground(d, dc->gc, PfWinPixel(dc->q, PfGetSysColor(kPfColorBtnShadow)));
  XDrawRectangle(d, dc->drawable, dc->gc, 0, top, unsigned(w->w - 2), unsigned(w->h - top - 2));
  XSetForeground(d, dc->gc, PfWinPixel(dc->q, PfGetSysColor(kPfColorBtnHighlight)));
  XDrawRectangle(d, dc->drawable, dc->gc, 1, top + 1, unsigned(w->w - 2), unsigned(w->h - top - 2));
  if (!w->text.empty()) {
    PfSize sz{};
    PfGetTextExtentPoint32(dc, w->text.c_str(), int32_t(w->text.size()), &sz);
    // The gap starts at 6 and the text at 8, so the extra 4 leaves 2 pixels clear on either side
    // of the caption.
    FillArea(dc, 6, 0, sz.cx + 4, tm.tmHeight, kFace);
    ControlText(dc, w, PfRect{8, 0, w->w - 8, tm.tmHeight}, kPfDtSingleLine, false);
  }
}

tPfLresult ButtonProc(tPfHwnd w, uint32_t msg, tPfWparam wp, tPfLparam lp) {
  const bool group = (w->style & kPfBsTypeMask) == kPfBsGroupBox;
  switch (msg) {
    case kPfWmPaint: {
      PfPaintStruct ps;
      if (PfDc* dc = PfBeginPaint(w, &ps)) {
        if (group) {
          PaintGroupBox(dc, w);
          PfEndPaint(w, &ps);
          return 0;
        }
        Display* d = dc->q->dpy;
        FillArea(dc, 0, 0, w->w, w->h, kButtonFace);
        XSetForeground(d, dc->gc, PfWinPixel(dc->q, w->isDefault ? PfRgb(0, 84, 153)
                                                                 : PfRgb(173, 173, 173)));
        const unsigned line = w->isDefault ? 2 : 1;
        XSetLineAttributes(d, dc->gc, line, LineSolid, CapButt, JoinMiter);
        // X centres a line on its path, so the rectangle is inset by half the line. For a default
        // button 88 wide the path runs from 1 to 87 with width 2 and covers 0 to 88; without the
        // inset half of it would be cut off.
        XDrawRectangle(d, w->xid, dc->gc, int(line / 2), int(line / 2), unsigned(w->w) - line,
                       unsigned(w->h) - line);
        if (w->focus) {
          XSetForeground(d, dc->gc, PfWinPixel(dc->q, PfRgb(0, 0, 0)));
          XSetLineAttributes(d, dc->gc, 1, LineOnOffDash, CapButt, JoinMiter);
          XDrawRectangle(d, w->xid, dc->gc, 3, 3, unsigned(w->w) - 7, unsigned(w->h) - 7);
        }
        XSetLineAttributes(d, dc->gc, 0, LineSolid, CapButt, JoinMiter);
        // A non-null user pointer marks a button made by PfMessageBox, whose text shows '&' as it
        // is; other buttons treat it as the mnemonic mark.
        ControlText(dc, w, PfRect{0, 0, w->w, w->h},
                    kPfDtCenter | kPfDtVCenter | kPfDtSingleLine, w->user != nullptr);
      }
      PfEndPaint(w, &ps);
      return 0;
    }
    case kPfWmLButtonDown:
      // The buttons of a message box are created without the tab-stop style, so a click on them
      // leaves the keyboard with the box.
      if (!group && (w->style & kPfWsTabStop)) PfSetFocus(w);
      return 0;
    case kPfWmLButtonUp:
      // The parent gets the id in wParam and the button itself in lParam. Group boxes are only a
      // frame and send nothing.
      if (!group && w->parent != nullptr)
        PfSendMessage(w->parent, kPfWmCommand, tPfWparam(w->id & 0xFFFF), tPfLparam(w));
      return 0;
    default: return PfDefWindowProc(w, msg, wp, lp);
  }
}

// The application icon of a dialog: drawn, as there are no icon resources.
void PaintAppIcon(PfDc* dc, int x, int y) {
  // Three nested squares with sides of 28, 20 and 12 pixels, each inset 4 further than the last.
  FillArea(dc, x + 2, y + 2, kIconSize - 4, kIconSize - 4, PfRgb(0, 64, 128));
  FillArea(dc, x + 6, y + 6, kIconSize - 12, kIconSize - 12, PfRgb(255, 255, 255));
  FillArea(dc, x + 10, y + 10, kIconSize - 20, kIconSize - 20, PfRgb(0, 128, 192));
}

tPfLresult StaticProc(tPfHwnd w, uint32_t msg, tPfWparam wp, tPfLparam lp) {
  if (msg != kPfWmPaint) return PfDefWindowProc(w, msg, wp, lp);
  PfPaintStruct ps;
  if (PfDc* dc = PfBeginPaint(w, &ps)) {
    const uint32_t type = w->style & kPfSsTypeMask;
    if (type == kPfSsIcon) {
      PaintAppIcon(dc, 0, 0);
    } else {
      // As with buttons, a user pointer means the text belongs to a message box and '&' is shown
      // literally. Text may wrap, so the control must be at least as wide as its longest line to
      // keep it whole.
      ControlText(dc, w, PfRect{0, 0, w->w, w->h},
                  (type == kPfSsCenter ? kPfDtCenter : 0u) | kPfDtWordBreak,
                  (w->style & kPfSsNoPrefix) != 0 || w->user != nullptr);
    }
  }
  PfEndPaint(w, &ps);
  return 0;
}

// Width in pixels of one line in the system font, as its total advance. 0 when no font could be
// opened, in which case the box falls back to its minimum sizes.
int32_t TextWidth(PfQueue* q, const std::string& ansi) {
  tPfXftLock xft(PfWinXftMutex());
  XftFont* f = PfWinFont(q);
  if (f == nullptr) return 0;
  const std::string u = PfWinUtf8(ansi);
  XGlyphInfo gi;
  XftTextExtentsUtf8(q->dpy, f, reinterpret_cast<const FcChar8*>(u.data()), int(u.size()), &gi);
  return gi.xOff;
}

}  // namespace

// May be called repeatedly and from several threads; the once flag lets one call register the
// classes. The face brush is static because the class records refer to it after this function
// ends. Button has no background brush, as ButtonProc fills its whole area.
void PfWinRegisterBuiltins() {
  static std::once_flag once;
  std::call_once(once, [] {
    static PfGdiObj face(PfGdiKind::kBrush, true, kFace);
    PfWndClass box{0, BoxProc, nullptr, kPfIdcArrow, &face, nullptr, "#32770"};
    PfWndClass button{0, ButtonProc, nullptr, kPfIdcArrow, nullptr, nullptr, "Button"};
    PfWndClass stat{0, StaticProc, nullptr, kPfIdcArrow, &face, nullptr, "Static"};
    PfWinRegisterClassInternal(&box);
    PfWinRegisterClassInternal(&button);
    PfWinRegisterClassInternal(&stat);
  });
}

// Runs a box to its end and returns the id of the chosen button. 0 means no answer: no display, a
// window that could not be made, a lost connection, a failed wait or the end of the session.
int PfMessageBox(tPfHwnd owner, const char* text, const char* caption, uint32_t type) {
  const std::string body = text ? text : "";
  const std::string title = caption ? caption : "";
  PfQueue* q = PfWinOpenQueue(false);
  if (q == nullptr) {
    // No display: the text still reaches whoever started the program.
    std::fprintf(stderr, "%s: %s\n", PfWinUtf8(title).c_str(), PfWinUtf8(body).c_str());
    std::fflush(stderr);
    return 0;
  }
  PfWinRegisterBuiltins();
  BoxState s;
  s.type = type;

  // The size: icon, text lines, a row of buttons.
  XftFont* f = PfWinFont(q);
  const int32_t lineH = f ? f->ascent + f->descent : 16;
  int32_t textW = 0, lines = 0;
  for (size_t from = 0;;) {
    size_t to = body.find('\n', from);
    // A trailing newline gives one more, empty line, so "a\n" counts as 2 lines.
    textW = std::max(textW, TextWidth(q, body.substr(from, to == std::string::npos ? to : to - from)));
    ++lines;
    if (to == std::string::npos) break;
    from = to + 1;
  }
  const int32_t textH = lines * lineH;
  const bool icon = (type & kMaskIcon) != 0;
  const int32_t textX = icon ? kMargin * 2 + kIconSize : kMargin;
  const int nButtons = HasCancel(&s) ? 2 : 1;
  const int32_t rowW = nButtons * kButtonW + (nButtons - 1) * kButtonGap;
  // For example, an icon and 100 pixels of text need 56 + 100 + 24 = 180, one button 88 + 24 =
  // 112, so the minimum of 200 wins; two buttons need 184 + 24 = 208.
  const int32_t w = std::max({textX + textW + kMargin * 2, rowW + kMargin * 2, 200});
  const int32_t top = std::max(icon ? kIconSize : 0, textH);
  // With an icon and one 16 pixel line, top is 32 and h is 12 + 32 + 24 + 26 + 12 = 106. The
  // buttons then start at 106 - 12 - 26 = 68, 24 below the icon.
  const int32_t h = kMargin + top + kMargin * 2 + kButtonH + kMargin;
  const int32_t x = (DisplayWidth(q->dpy, q->screen) - w) / 2;
  const int32_t y = (DisplayHeight(q->dpy, q->screen) - h) / 2;

  PfQueue* tq = PfWinThreadQueueIfMade();   // a box never makes one
  // Windows made from here on belong to the box's own connection, not the thread's. It must be
  // reset once they are made, or later windows of the thread would land on a queue that is about
  // to close.
  PfWinSetCreateQueue(q);
  PfWnd* box = PfCreateWindowEx(0, "#32770", title.c_str(), kPfWsPopup | kPfWsCaption, x, y, w, h,
                                owner, 0, &s);
  if (box != nullptr) {
    // The text is centred vertically beside the icon. Two spare pixels of width keep the word wrap
    // in StaticProc from breaking the longest line.
    PfCreateWindowEx(0, "Static", body.c_str(), kPfWsChild | kPfWsVisible, textX,
                     kMargin + (top - textH) / 2, textW + 2, textH, box, 0xFFFF, &s);
    const int32_t bx = (w - rowW) / 2, by = h - kMargin - kButtonH;
    s.buttons.push_back(PfCreateWindowEx(0, "Button", "OK", kPfWsChild | kPfWsVisible, bx, by,
                                         kButtonW, kButtonH, box, kPfIdOk, &s));
    if (nButtons == 2)
      s.buttons.push_back(PfCreateWindowEx(0, "Button", "Cancel", kPfWsChild | kPfWsVisible,
                                           bx + kButtonW + kButtonGap, by, kButtonW, kButtonH,
                                           box, kPfIdCancel, &s));
  }
  PfWinSetCreateQueue(nullptr);
  // Destroying the box before its queue is closed matters here as at the normal end, since the
  // windows live on that connection.
  if (box == nullptr || std::find(s.buttons.begin(), s.buttons.end(), nullptr) != s.buttons.end()) {
    if (box != nullptr) PfDestroyWindow(box);
    PfWinCloseQueue(q);
    return 0;
  }
  FocusButton(&s, (type & kMaskDefault) == kPfMbDefButton2 && nButtons == 2 ? 1 : 0);

  // An owner on another queue, or one already disabled, is left alone. The flag is remembered so
  // that only a disabling done here is undone later.
  const bool disableOwner = owner != nullptr && tq != nullptr && owner->q == tq &&
                            PfIsWindowEnabled(owner);
  if (disableOwner) PfEnableWindow(owner, false);
  PfShowWindow(box, kPfSwShow);

  bool focused = false, quit = false;
  int quitCode = 0;
  while (s.result == 0 && !q->lost) {
    PfMsg m;
    while (s.result == 0 && PfWinQueuePeek(q, &m, true)) PfDispatchMessage(&m);
    if (s.result != 0) break;
    // Setting the focus to a window that isn't viewable is an X error, so this waits for the map
    // to be seen and is then done once.
    if (!focused && box->mapped && !q->lost) {
      // In front and focused, so the keyboard reaches the box.
      XRaiseWindow(q->dpy, box->xid);
      XSetInputFocus(q->dpy, box->xid, RevertToParent, CurrentTime);
      XFlush(q->dpy);
      focused = true;
    }
    // A quit is kept for after the box, as a Windows modal loop does.
    while (tq != nullptr && PfWinQueuePeek(tq, &m, true)) {
      if (m.message == kPfWmQuit)
        quit = true, quitCode = int(m.wParam);
      else
        PfDispatchMessage(&m);
    }
    // The session ended and nothing of the thread took it: the box goes
    // unanswered, so a start-up error box never outlives a SIGTERM.
    if (tq != nullptr && tq->sessionEnded) break;
    // Dispatching the thread's messages may have put work on the box's queue. Input already read
    // no longer wakes poll, so go round again instead of sleeping on it.
    if (PfWinQueuePeek(q, &m, false)) continue;
    pollfd p[6];
    int fds[6];
    int n = PfWinQueueFds(q, fds, 3);
    if (tq != nullptr) n += PfWinQueueFds(tq, fds + n, 3);
    // Each queue may give up to 3 descriptors, 6 in all. With none there would be nothing to wake
    // the loop.
    if (n <= 0 || n > 6) break;
    for (int i = 0; i < n; ++i) p[i] = pollfd{fds[i], POLLIN, 0};
    // The caller's timers go on ticking meanwhile.
    if (::poll(p, nfds_t(n), tq != nullptr ? PfWinTimerWait(tq) : -1) < 0 && errno != EINTR) break;
  }
  if (disableOwner) PfEnableWindow(owner, true);
  PfDestroyWindow(box);   // also after a lost connection: the records go
  PfWinCloseQueue(q);
  // The keyboard goes back to the owner (no window manager does it).
  if (disableOwner && owner->mapped && !owner->q->lost) {
    XSetInputFocus(owner->q->dpy, owner->xid, RevertToParent, CurrentTime);
    XFlush(owner->q->dpy);
  }
  // Posted after the modal loop, so that the caller's own message loop meets the quit instead of
  // this one swallowing it.
  if (quit) PfPostQuitMessage(quitCode);
  return s.result;
}

// Rings the keyboard bell at freq Hz for ms milliseconds without waiting for the sound to end.
// False when no connection can be opened.
bool PfBeep(uint32_t freq, uint32_t ms) {
  PfQueue* own = PfWinOpenQueue(false);
  if (own == nullptr) return false;
  Display* d = own->dpy;
  XKeyboardState old{};
  // Pitch and duration are settings of the whole X server, shared with other programs, so the old
  // values are read first and put back after the bell.
  XGetKeyboardControl(d, &old);
  XKeyboardControl kc{};
  kc.bell_pitch = int(freq);
  kc.bell_duration = int(ms);
  XChangeKeyboardControl(d, KBBellPitch | KBBellDuration, &kc);
  XBell(d, 100);
  kc.bell_pitch = int(old.bell_pitch);
  kc.bell_duration = int(old.bell_duration);
  XChangeKeyboardControl(d, KBBellPitch | KBBellDuration, &kc);
  // Waits until the server has taken the change, the bell and the restore, in that order, before
  // the connection closes.
  XSync(d, False);
  PfWinCloseQueue(own);
  return true;
}
