// pf_menu.cpp - menu resources, menu records and the tracking popup.
#include "platform/window/pf_menu.h"

#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/window/pf_dialog.h"
#include "platform/window/pf_wintern.h"

// Keeps menus as trees of records and runs a modal popup window over one of them. Templates
// registered by id are built into fresh records, and a menu handle is a pointer that counts only
// while gLive holds it, so the calls that take one test it under gMu first. Tracking copies the
// items under that lock, then runs its own event loop without it, while the thread's other
// messages are still dispatched. The choice comes back as the return value or as a command message
// posted to the owner.
struct PfMenu {
  struct Item {
    uint32_t flags = 0;
    uint32_t id = 0;
    std::string text;
    // Null for an ordinary item. The item owns the submenu: destroying the holding menu destroys
    // it too.
    PfMenu* popup = nullptr;
  };
  std::vector<Item> items;
};

namespace {

// The state, check and id queries answer this for a bad handle or an item that is not found.
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kErrResourceNotFound = 1814;
// Pixels. The text starts kPadX from the left, which leaves room for the check mark drawn at x 7
// to 15.
constexpr int kPadX = 22, kPadY = 3, kSepH = 7, kBorder = 2;

std::mutex gMu;                                  // guards gLive and gTemplates
// Never deleted, so no static destructor can end the set while a thread still uses menus during
// exit.
auto& gLive = *new std::set<PfMenu*>;
struct TplEntry {
  uint32_t id;
  const PfMenuTemplate* tpl;
};
constexpr int kMaxTemplates = 64;
TplEntry gTemplates[kMaxTemplates];   // constant data, kept without allocating
int gTemplateCount = 0;

// Needs gMu. It compares the pointer without reading through it, so the handle of a destroyed menu
// can be tested.
bool Valid(tPfHmenu m) { return m != nullptr && gLive.count(m) != 0; }

// Needs gMu. A null tpl gives an empty menu. Submenus are entered in gLive as well, so their
// handles work in every call by themselves.
PfMenu* Build(const PfMenuTemplate* tpl, int depth) {
  auto* m = new PfMenu;
  gLive.insert(m);
  for (int i = 0; tpl != nullptr && i < tpl->count; ++i) {
    const PfMenuItemTemplate& t = tpl->items[i];
    PfMenu::Item it{t.flags, t.id, t.text ? t.text : "", nullptr};
    // A resource is constant data, but a cycle in it must not recurse forever.
    if ((t.flags & kPfMfPopup) != 0) it.popup = depth < 16 ? Build(t.popup, depth + 1) : nullptr;
    // Drops a submenu item nested too deep: the root is depth 0 and depth 16 builds no further, so
    // a template that contains itself ends after 17 levels. Later items then move up one position.
    if ((t.flags & kPfMfPopup) != 0 && it.popup == nullptr) continue;
    m->items.push_back(std::move(it));
  }
  return m;
}

// Needs gMu. Frees the whole tree below m and ends the validity of each handle in it. An item of a
// parent that still points to m must be taken out by the caller.
void Destroy(PfMenu* m) {
  gLive.erase(m);
  for (PfMenu::Item& it : m->items)
    if (it.popup != nullptr) Destroy(it.popup);
  delete m;
}

// The index of item in m, by command (searching submenus, as Windows
// does, returning the menu that holds it) or by position.
int Find(PfMenu** m, uint32_t item, uint32_t flags) {
  // A position counts in the given menu alone; submenus are not searched and *m stays as it was.
  if ((flags & kPfMfByPosition) != 0) return item < (*m)->items.size() ? int(item) : -1;
  for (size_t i = 0; i < (*m)->items.size(); ++i) {
    PfMenu::Item& it = (*m)->items[i];
    // Submenu items and separators never match by command, so they can be reached only by
    // position. The whole level is tried before any submenu, so an id here wins over the same id
    // deeper down.
    if (it.popup == nullptr && (it.flags & kPfMfSeparator) == 0 && it.id == item) return int(i);
  }
  for (PfMenu::Item& it : (*m)->items) {
    if (it.popup == nullptr) continue;
    PfMenu* sub = it.popup;
    // The recursive call may move sub deeper still, so *m ends as the menu that directly holds the
    // item. The index is meaningful only together with it.
    const int at = Find(&sub, item, flags);
    if (at >= 0) {
      *m = sub;
      return at;
    }
  }
  return -1;
}

// The one test behind highlighting, arrow keys and choosing. Submenu items fail it, so the popup
// lists them but does not open them.
bool Chooseable(const PfMenu::Item& it) {
  return (it.flags & (kPfMfSeparator | kPfMfGrayed | kPfMfDisabled | kPfMfPopup)) == 0;
}

// Drops the mnemonic mark and keeps the character after it: "&Open" gives "Open", "A && B" gives
// "A & B", and a single '&' at the very end stays.
std::string WithoutAmpersands(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

// What the popup shows: a copy of the items, taken under the lock, so the
// menu itself may change meanwhile.
struct Popup {
  PfQueue* q = nullptr;
  Window win = 0;
  std::vector<PfMenu::Item> items;
  // Parallel to items, in window pixels; filled once before the window is made.
  std::vector<int> top, height;
  // hot is -1 for none. It follows the pointer, so it may also name a separator or a grayed item.
  int w = 0, h = 0, hot = -1;
  bool grabbed = false;   // input goes to the popup
};

// Returns -1 outside the window and also in the border rows above the first and below the last
// item, so a press there cancels the menu as well.
int ItemAt(const Popup& p, int x, int y) {
  if (x < 0 || y < 0 || x >= p.w || y >= p.h) return -1;
  for (size_t i = 0; i < p.items.size(); ++i)
    if (y >= p.top[i] && y < p.top[i] + p.height[i]) return int(i);
  return -1;
}

void Paint(Popup& p) {
  Display* d = p.q->dpy;
  GC gc = XCreateGC(d, p.win, 0, nullptr);
  XSetForeground(d, gc, PfWinPixel(p.q, PfGetSysColor(kPfColorBtnFace)));
  XFillRectangle(d, p.win, gc, 0, 0, unsigned(p.w), unsigned(p.h));
  XSetForeground(d, gc, PfWinPixel(p.q, PfGetSysColor(kPfColorBtnShadow)));
  XDrawRectangle(d, p.win, gc, 0, 0, unsigned(p.w - 1), unsigned(p.h - 1));
  // Held until the function returns, so that it covers each Xft call below, including the final
  // destroy.
  tPfXftLock xft(PfWinXftMutex());
  XftFont* f = PfWinFont(p.q);
  XftDraw* draw = XftDrawCreate(d, p.win, DefaultVisual(d, p.q->screen),
                                DefaultColormap(d, p.q->screen));
  for (size_t i = 0; i < p.items.size(); ++i) {
    const PfMenu::Item& it = p.items[i];
    const int y = p.top[i];
    if ((it.flags & kPfMfSeparator) != 0) {
      XSetForeground(d, gc, PfWinPixel(p.q, PfGetSysColor(kPfColorBtnShadow)));
      XDrawLine(d, p.win, gc, kBorder + 1, y + kSepH / 2, p.w - kBorder - 2, y + kSepH / 2);
      continue;
    }
    const bool hot = int(i) == p.hot && Chooseable(it);
    if (hot) {
      XSetForeground(d, gc, PfWinPixel(p.q, PfRgb(0, 84, 153)));
      XFillRectangle(d, p.win, gc, kBorder, y, unsigned(p.w - 2 * kBorder), unsigned(p.height[i]));
    }
    // A COLORREF, with red in the low byte and blue in the third.
    const uint32_t ink = (it.flags & (kPfMfGrayed | kPfMfDisabled)) != 0
                             ? PfGetSysColor(kPfColorGrayText)
                             : hot ? PfRgb(255, 255, 255) : PfRgb(0, 0, 0);
    XSetForeground(d, gc, PfWinPixel(p.q, ink));
    if ((it.flags & kPfMfChecked) != 0) {
      const int cy = y + p.height[i] / 2;
      XSetLineAttributes(d, gc, 2, LineSolid, CapButt, JoinMiter);
      XDrawLine(d, p.win, gc, 7, cy, 10, cy + 3);
      XDrawLine(d, p.win, gc, 10, cy + 3, 15, cy - 3);
      // Back to thin lines; otherwise a separator further down would be drawn two pixels wide.
      XSetLineAttributes(d, gc, 0, LineSolid, CapButt, JoinMiter);
    }
    // Without a font the background, highlight and check marks are still drawn.
    if (f == nullptr || draw == nullptr) continue;
    // Times 257 spreads 8 bits over 16, so 255 becomes 65535, full intensity.
    XRenderColor rc{uint16_t(((ink >> 0) & 0xFF) * 257), uint16_t(((ink >> 8) & 0xFF) * 257),
                    uint16_t(((ink >> 16) & 0xFF) * 257), 0xFFFF};
    XftColor col;
    if (!XftColorAllocValue(d, DefaultVisual(d, p.q->screen), DefaultColormap(d, p.q->screen), &rc,
                            &col))
      continue;
    const std::string u = PfWinUtf8(WithoutAmpersands(it.text));
    // Xft wants the baseline, hence the ascent added to the top of the text.
    XftDrawStringUtf8(draw, &col, f, kPadX, y + kPadY + f->ascent,
                      reinterpret_cast<const FcChar8*>(u.data()), int(u.size()));
    XftColorFree(d, DefaultVisual(d, p.q->screen), DefaultColormap(d, p.q->screen), &col);
  }
  if (draw != nullptr) XftDrawDestroy(draw);
  XFreeGC(d, gc);
}

// Writes the popup's state as text into a window property, where another X client can read it. One
// plain item with id 101 in a 16 pixel font reads "class=#32768 count=1 hot=-1 grabbed=0
// item0=101,2,22,0": id, top, height, flags.
void Publish(const Popup& p) {
  std::string s = "class=#32768 count=" + std::to_string(p.items.size()) +
                  " hot=" + std::to_string(p.hot) +
                  " grabbed=" + (p.grabbed ? "1" : "0");
  for (size_t i = 0; i < p.items.size(); ++i)
    s += " item" + std::to_string(i) + "=" + std::to_string(p.items[i].id) + "," +
         std::to_string(p.top[i]) + "," + std::to_string(p.height[i]) + "," +
         std::to_string(p.items[i].flags);
  XChangeProperty(p.q->dpy, p.win, p.q->aControl, p.q->aUtf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
  XFlush(p.q->dpy);
}

void SetHot(Popup& p, int i) {
  // Pointer motion within one item ends here, without a repaint.
  if (i == p.hot) return;
  p.hot = i;
  Paint(p);
  Publish(p);
}

// The next chooseable item from hot in direction dir, or hot.
int Step(const Popup& p, int dir) {
  const int n = int(p.items.size());
  for (int k = 1; k <= n; ++k) {
    // With no hot item the search starts just outside the list: for 3 items, down gives (-1 + 1 +
    // 6) % 3 = 0 and up gives (3 - 1 + 6) % 3 = 2. Adding n * 2 keeps the left side of % from
    // going negative when it wraps.
    const int i = ((p.hot < 0 ? (dir > 0 ? -1 : n) : p.hot) + dir * k % n + n * 2) % n;
    if (Chooseable(p.items[size_t(i)])) return i;
  }
  return p.hot;
}

// ms must stay below 1000, because nanosleep rejects a nanosecond part of a full second or more.
void SleepMs(int ms) {
  timespec ts{0, long(ms) * 1000000L};
  ::nanosleep(&ts, nullptr);
}

}  // namespace

// Keeps the pointer and not a copy, so tpl must outlive all later loads. Registering the same
// template again under its id succeeds; a different one fails.
bool PfRegisterMenuTemplate(uint32_t id, const PfMenuTemplate* tpl) {
  std::lock_guard<std::mutex> hold(gMu);
  if (tpl == nullptr || gTemplateCount >= kMaxTemplates) return false;
  for (int i = 0; i < gTemplateCount; ++i)
    if (gTemplates[i].id == id) return gTemplates[i].tpl == tpl;
  gTemplates[gTemplateCount++] = TplEntry{id, tpl};
  return true;
}

// Each load builds a new tree, so changing it touches neither the template nor earlier loads. The
// caller destroys it.
tPfHmenu PfLoadMenu(uint32_t id) {
  std::lock_guard<std::mutex> hold(gMu);
  for (int i = 0; i < gTemplateCount; ++i)
    if (gTemplates[i].id == id) return Build(gTemplates[i].tpl, 0);
  PfWinSetLastError(kErrResourceNotFound);
  return nullptr;
}

tPfHmenu PfCreatePopupMenu() {
  std::lock_guard<std::mutex> hold(gMu);
  return Build(nullptr, 0);
}

bool PfDestroyMenu(tPfHmenu menu) {
  std::lock_guard<std::mutex> hold(gMu);
  if (!Valid(menu)) {
    PfWinSetLastError(kPfErrInvalidMenuHandle);
    return false;
  }
  // A submenu still held by a parent goes out of it first.
  for (PfMenu* m : gLive)
    for (auto it = m->items.begin(); it != m->items.end(); ++it)
      if (it->popup == menu) {
        // Both loops must be left at once: erase invalidates the iterator, and Destroy removes
        // entries from the set being walked.
        m->items.erase(it);
        Destroy(menu);
        return true;
      }
  Destroy(menu);
  return true;
}

int PfGetMenuItemCount(tPfHmenu menu) {
  std::lock_guard<std::mutex> hold(gMu);
  return Valid(menu) ? int(menu->items.size()) : -1;
}

// The submenu still belongs to its parent. An ordinary item gives null, like a bad position.
tPfHmenu PfGetSubMenu(tPfHmenu menu, int pos) {
  std::lock_guard<std::mutex> hold(gMu);
  if (!Valid(menu) || pos < 0 || size_t(pos) >= menu->items.size()) return nullptr;
  return menu->items[size_t(pos)].popup;
}

uint32_t PfGetMenuItemID(tPfHmenu menu, int pos) {
  std::lock_guard<std::mutex> hold(gMu);
  if (!Valid(menu) || pos < 0 || size_t(pos) >= menu->items.size()) return kNone;
  const PfMenu::Item& it = menu->items[size_t(pos)];
  return it.popup != nullptr ? kNone : it.id;
}

uint32_t PfGetMenuState(tPfHmenu menu, uint32_t item, uint32_t flags) {
  std::lock_guard<std::mutex> hold(gMu);
  if (!Valid(menu)) return kNone;
  // Find may switch menu to a submenu, so the index is used with the changed pointer.
  const int at = Find(&menu, item, flags);
  return at < 0 ? kNone : menu->items[size_t(at)].flags;
}

bool PfAppendMenu(tPfHmenu menu, uint32_t flags, uintptr_t idOrPopup, const char* text) {
  std::lock_guard<std::mutex> hold(gMu);
  PfMenu* popup = (flags & kPfMfPopup) != 0 ? reinterpret_cast<PfMenu*>(idOrPopup) : nullptr;
  // A menu put directly into itself is refused, since Find and Destroy would recurse on it without
  // end.
  if (!Valid(menu) || ((flags & kPfMfPopup) != 0 && (!Valid(popup) || popup == menu))) {
    PfWinSetLastError(kPfErrInvalidMenuHandle);
    return false;
  }
  // From here on the parent owns the submenu. Its item stores id 0, as idOrPopup was a pointer.
  menu->items.push_back(
      PfMenu::Item{flags, popup ? 0u : uint32_t(idOrPopup), text ? text : "", popup});
  return true;
}

uint32_t PfCheckMenuItem(tPfHmenu menu, uint32_t item, uint32_t flags) {
  std::lock_guard<std::mutex> hold(gMu);
  if (!Valid(menu)) return kNone;
  const int at = Find(&menu, item, flags);
  if (at < 0) return kNone;
  uint32_t& f = menu->items[size_t(at)].flags;
  const uint32_t before = f & kPfMfChecked;
  // Takes only the check bit from flags, because the same argument also carries the by-position
  // bit, which must not reach the item.
  f = (f & ~kPfMfChecked) | (flags & kPfMfChecked);
  return before;
}

namespace {

// Takes the item out of its menu (gMu held); *popup is its submenu, which
// the caller keeps or destroys.
bool EraseItem(tPfHmenu menu, uint32_t item, uint32_t flags, PfMenu** popup) {
  if (!Valid(menu)) {
    PfWinSetLastError(kPfErrInvalidMenuHandle);
    return false;
  }
  const int at = Find(&menu, item, flags);
  if (at < 0) return false;
  *popup = menu->items[size_t(at)].popup;
  // Only the record goes; the submenu pointer was saved just before and its menu stays live.
  menu->items.erase(menu->items.begin() + at);
  return true;
}

}  // namespace

// A submenu of the removed item lives on, and whoever has its handle must destroy it or append it
// elsewhere.
bool PfRemoveMenu(tPfHmenu menu, uint32_t item, uint32_t flags) {
  std::lock_guard<std::mutex> hold(gMu);
  PfMenu* sub = nullptr;
  return EraseItem(menu, item, flags, &sub);
}

bool PfDeleteMenu(tPfHmenu menu, uint32_t item, uint32_t flags) {
  std::lock_guard<std::mutex> hold(gMu);
  PfMenu* sub = nullptr;
  if (!EraseItem(menu, item, flags, &sub)) return false;
  if (sub != nullptr) Destroy(sub);
  return true;
}

// Blocks until a choice, a cancel or a failure. The owner must be a window of the calling thread.
// With kPfTpmReturnCmd the result is the chosen id or 0; otherwise it is 1 when the popup got the
// input grabs, even if nothing was chosen.
intptr_t PfTrackPopupMenu(tPfHmenu menu, uint32_t flags, int32_t x, int32_t y, tPfHwnd owner) {
  PfQueue* tq = PfWinThreadQueueIfMade();
  if (owner == nullptr || tq == nullptr ||
      std::find(tq->windows.begin(), tq->windows.end(), owner) == tq->windows.end()) {
    PfWinSetLastError(kPfErrInvalidWindowHandle);
    return 0;
  }
  Popup p;
  {
    // Held for the copy only. Window procedures run by the loop below may call menu functions,
    // which would deadlock on gMu if it were still held.
    std::lock_guard<std::mutex> hold(gMu);
    if (!Valid(menu)) {
      PfWinSetLastError(kPfErrInvalidMenuHandle);
      return 0;
    }
    p.items = menu->items;
  }
  if (p.items.empty()) return 0;
  // A separate queue, so the loop can read the popup's events directly without mixing them with
  // the thread's own.
  p.q = PfWinOpenQueue(false);
  if (p.q == nullptr) return 0;
  Display* d = p.q->dpy;
  {
    tPfXftLock xft(PfWinXftMutex());
    XftFont* f = PfWinFont(p.q);
    const int lineH = f ? f->ascent + f->descent : 16;
    int textW = 0;
    for (const PfMenu::Item& it : p.items) {
      if (f == nullptr || (it.flags & kPfMfSeparator) != 0) continue;
      const std::string u = PfWinUtf8(WithoutAmpersands(it.text));
      XGlyphInfo gi;
      XftTextExtentsUtf8(d, f, reinterpret_cast<const FcChar8*>(u.data()), int(u.size()), &gi);
      textW = std::max(textW, int(gi.xOff));
    }
    // With a 16 pixel font an item is 22 high, so item, separator, item get tops 2, 24 and 31, and
    // the window is 53 + 2 = 55 high.
    int at = kBorder;
    for (const PfMenu::Item& it : p.items) {
      p.top.push_back(at);
      p.height.push_back((it.flags & kPfMfSeparator) != 0 ? kSepH : lineH + 2 * kPadY);
      at += p.height.back();
    }
    p.w = std::max(kPadX * 2 + textW, 60);
    p.h = at + kBorder;
  }
  // Kept on the screen, as a menu is.
  const int sw = DisplayWidth(d, p.q->screen), sh = DisplayHeight(d, p.q->screen);
  // The lower limit is applied last, so a popup larger than the screen starts at 0 and runs over
  // the far edge.
  x = std::max(0, std::min(x, sw - p.w));
  y = std::max(0, std::min(y, sh - p.h));
  XSetWindowAttributes a{};
  // The window manager leaves such a window alone and gives it no focus, so keys arrive only
  // through the keyboard grab.
  a.override_redirect = True;
  a.event_mask = ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask |
                 PointerMotionMask | KeyPressMask;
  p.win = XCreateWindow(d, RootWindow(d, p.q->screen), x, y, unsigned(p.w), unsigned(p.h), 0,
                        CopyFromParent, InputOutput, CopyFromParent,
                        CWOverrideRedirect | CWEventMask, &a);
  XStoreName(d, p.win, "#32768");
  Publish(p);
  XMapRaised(d, p.win);
  XFlush(d);

  // The grabs need the window viewable, and may fail while the button that
  // opened the menu is still held by the owner's implicit grab.
  bool mapped = false, grabbed = false, pressed = false, done = false;
  int chosen = -1;
  const int64_t grabDeadline = PfWinNowMs() + 2000;
  bool quit = false;
  int quitCode = 0;
  while (!done && !p.q->lost) {
    while (!done && XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      switch (e.type) {
        case MapNotify: mapped = true; break;
        case Expose:
          if (e.xexpose.count == 0) Paint(p);
          break;
        // Under the grab, positions outside are still reported relative to the popup, and they
        // clear the hot item.
        case MotionNotify: SetHot(p, ItemAt(p, e.xmotion.x, e.xmotion.y)); break;
        case ButtonPress:
          if (ItemAt(p, e.xbutton.x, e.xbutton.y) < 0) {
            done = true;   // a press outside cancels
          } else if (e.xbutton.button == Button1 ||
                     ((flags & kPfTpmRightButton) != 0 && e.xbutton.button == Button3)) {
            pressed = true;
            SetHot(p, ItemAt(p, e.xbutton.x, e.xbutton.y));
          }
          break;
        case ButtonRelease: {
          const int i = ItemAt(p, e.xbutton.x, e.xbutton.y);
          // Counts only after a press inside the popup, so letting go of the button that opened
          // the menu chooses nothing. The item under the release wins, not the one pressed.
          if (pressed && i >= 0 && Chooseable(p.items[size_t(i)])) chosen = i, done = true;
          pressed = false;
          break;
        }
        case KeyPress: {
          const KeySym k = XLookupKeysym(&e.xkey, 0);
          if (k == XK_Escape) done = true;
          else if (k == XK_Down) SetHot(p, Step(p, 1));
          else if (k == XK_Up) SetHot(p, Step(p, -1));
          else if ((k == XK_Return || k == XK_KP_Enter) && p.hot >= 0 &&
                   Chooseable(p.items[size_t(p.hot)]))
            chosen = p.hot, done = true;
          break;
        }
        default: break;
      }
    }
    if (done) break;
    if (mapped && !grabbed) {
      const unsigned mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
      // Both grabs are needed. If only the keyboard fails, the pointer is given back below before
      // the next try.
      grabbed = XGrabPointer(d, p.win, False, mask, GrabModeAsync, GrabModeAsync, None, None,
                             CurrentTime) == GrabSuccess &&
                XGrabKeyboard(d, p.win, False, GrabModeAsync, GrabModeAsync, CurrentTime) ==
                    GrabSuccess;
      if (!grabbed) {
        XUngrabPointer(d, CurrentTime);
        if (PfWinNowMs() > grabDeadline) break;   // someone else holds the input
        XFlush(d);
        SleepMs(10);
        continue;
      }
      p.grabbed = true;
      Publish(p);
    }
    // The thread's own messages go on meanwhile (timers, painting); a quit
    // is kept for after the menu.
    PfMsg m;
    while (PfWinQueuePeek(tq, &m, true)) {
      // A quit does not close the menu; it is noted here and posted again at the end, so the
      // program's own loop sees it.
      if (m.message == kPfWmQuit)
        quit = true, quitCode = int(m.wParam);
      else
        PfDispatchMessage(&m);
    }
    // A message just dispatched may have destroyed the owner, so it is looked up anew on each
    // round.
    if (tq->sessionEnded ||
        std::find(tq->windows.begin(), tq->windows.end(), owner) == tq->windows.end())
      break;
    // Events already read into memory do not wake poll, so both queues are checked before
    // sleeping.
    if (XPending(d) > 0 || PfWinQueuePeek(tq, &m, false)) continue;
    pollfd pf[4];
    int fds[4];
    fds[0] = ConnectionNumber(d);
    // One descriptor for the popup and at most three for the thread's queue fill the array of
    // four.
    int n = 1 + PfWinQueueFds(tq, fds + 1, 3);
    for (int i = 0; i < n; ++i) pf[i] = pollfd{fds[i], POLLIN, 0};
    const int wait = PfWinTimerWait(tq);
    if (::poll(pf, nfds_t(n), mapped && !grabbed ? 10 : wait) < 0 && errno != EINTR) break;
  }
  const bool shown = grabbed;
  // A lost connection takes no more requests; the server drops its windows and grabs by itself.
  if (!p.q->lost) {
    XUngrabKeyboard(d, CurrentTime);
    XUngrabPointer(d, CurrentTime);
    XDestroyWindow(d, p.win);
    XSync(d, False);
  }
  PfWinCloseQueue(p.q);
  if (quit) PfPostQuitMessage(quitCode);
  // Read from the copy, so it holds even if the menu was changed or destroyed meanwhile.
  const uint32_t cmd = chosen >= 0 ? p.items[size_t(chosen)].id : 0;
  if ((flags & kPfTpmReturnCmd) != 0) return intptr_t(cmd);
  // Posted, so the owner handles it after this call. Only the low 16 bits travel: id 0x12345
  // arrives as 0x2345.
  if (chosen >= 0) PfPostMessage(owner, kPfWmCommand, tPfWparam(cmd & 0xFFFF), 0);
  return shown ? 1 : 0;
}
