// pf_dialog.cpp - the dialog manager and the window extras of pf_dialog.h.
// A dialog is a "#32770" window whose procedure is the manager's: it asks
// the program's dialog procedure first and does the default when that
// returns 0. Its controls are windows of the layer's "Button" and "Static"
// classes (pf_msgbox.cpp). Keys reach the top-level window (X gives the
// keyboard to it), so PfIsDialogMessage sees them all.
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/window/pf_dialog.h"
#include "platform/window/pf_wintern.h"

// Builds dialogs from registered templates, runs the modal loop, moves focus and keys between
// controls, and supplies window helpers such as properties, timers and coordinates. MakeDialog
// attaches a PfDlgState to the window; from then on DialogWndProc finds the program's procedure in
// it, and PfWinDialogGone frees it. PfEndDialog marks a modal dialog as ended and leaves its
// destruction to the loop in PfDialogBoxParam, but destroys a modeless one itself. Public
// functions check handles with Alive, which knows only the calling thread's windows. Any message
// sent to the program may destroy a window, so pointers are checked again afterwards.
struct PfDlgState {
  tPfDlgProc proc = nullptr;
  intptr_t result = 0;
  bool ended = false;
  bool modal = false;
  PfGdiObj* font = nullptr;   // the template's font, owned; null: the system font
  int32_t cx = 0, cy = 0;     // base units
  int32_t defId = 0;          // the template's default push button
  PfWnd* focus = nullptr;     // the control with the keyboard
};

namespace {

// The program's templates: constant data, never allocated (the program's
// heap may end before the process).
constexpr int kMaxTemplates = 64;
struct TplEntry {
  uint32_t id;
  const PfDlgTemplate* tpl;
};
TplEntry gTemplates[kMaxTemplates];
int gTemplateCount = 0;
// Guards both the table and its count, as dialogs can be created on several threads.
std::mutex gTplMu;

thread_local uint32_t tCursor = kPfIdcArrow;

// The pointer is used after the lock is released. That holds because entries are never removed or
// replaced.
const PfDlgTemplate* FindTemplate(uint32_t id) {
  std::lock_guard<std::mutex> hold(gTplMu);
  for (int i = 0; i < gTemplateCount; ++i)
    if (gTemplates[i].id == id) return gTemplates[i].tpl;
  return nullptr;
}

// Looks the pointer up without dereferencing it, so a handle to a destroyed window can be passed.
// A window of another thread counts as not alive.
bool Alive(PfWnd* w) {
  if (w == nullptr) return false;
  PfQueue* q = PfWinThreadQueueIfMade();
  return q != nullptr && std::find(q->windows.begin(), q->windows.end(), w) != q->windows.end();
}

// Climbs through child windows only. A popup's parent is its owner, so the walk must stop at the
// popup.
PfWnd* TopOf(PfWnd* w) {
  while (w != nullptr && w->child) w = w->parent;
  return w;
}

// Button types above the default push button's value are not push buttons and do not take clicks
// here.
bool IsPush(const PfWnd* w) {
  return w->child && w->cls.name == "Button" && (w->style & kPfBsTypeMask) <= kPfBsDefPushButton;
}

// Children of dlg in creation order (the tab order).
std::vector<PfWnd*> Controls(PfWnd* dlg) {
  // A separate list, which NextStop can reverse without disturbing the queue's own order.
  std::vector<PfWnd*> out;
  for (PfWnd* c : dlg->q->windows)
    if (c->child && c->parent == dlg) out.push_back(c);
  return out;
}

bool Stop(const PfWnd* c) {
  return (c->style & kPfWsTabStop) && c->enabled && (c->style & kPfWsVisible);
}

// The mnemonic of a text: the character after a single '&', upper-cased.
int Mnemonic(const std::string& t) {
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    if (t[i] != '&') continue;
    // A doubled '&' is a literal ampersand, so both are skipped: "A&&B &Copy" gives 'C'. A single
    // '&' at the very end marks nothing.
    if (t[i + 1] == '&') {
      ++i;
      continue;
    }
    // The cast matters for bytes above 127, since toupper is undefined for negative values other
    // than EOF.
    return std::toupper(static_cast<unsigned char>(t[i + 1]));
  }
  return 0;
}

// Which push button shows as the default: the focused one, else the
// template's.
void UpdateDefault(PfWnd* dlg) {
  // PfSetFocus calls this for whatever top-level window it finds, which need not be a dialog.
  if (dlg->dlg == nullptr) return;
  PfWnd* f = dlg->dlg->focus;
  const bool focusPush = f != nullptr && IsPush(f);
  for (PfWnd* c : Controls(dlg)) {
    if (!IsPush(c)) continue;
    const bool d = focusPush ? c == f : int32_t(c->id) == dlg->dlg->defId;
    // Repaints just the buttons whose state changed, which avoids flicker on each focus move.
    if (c->isDefault != d) {
      c->isDefault = d;
      PfWinUpdateControl(c);
      PfInvalidateRect(c, nullptr, true);
    }
  }
}

void Click(PfWnd* dlg, PfWnd* c) {
  if (c == nullptr || !c->enabled || !IsPush(c)) return;
  // The low word carries the control's id. The high word stays 0, which is the Windows code for a
  // button click.
  PfSendMessage(dlg, kPfWmCommand, tPfWparam(c->id & 0xFFFF), tPfLparam(c));
}

// Walks the tab order in a circle and returns the next control that can take the keyboard, or
// null. With three stops and from as the last one, start is 3 and 3 % 3 leads back to the first. A
// null or unknown from starts at the beginning, and from itself is tried last.
PfWnd* NextStop(PfWnd* dlg, PfWnd* from, bool back) {
  std::vector<PfWnd*> cs = Controls(dlg);
  if (cs.empty()) return nullptr;
  if (back) std::reverse(cs.begin(), cs.end());
  size_t start = 0;
  auto it = std::find(cs.begin(), cs.end(), from);
  if (it != cs.end()) start = size_t(it - cs.begin()) + 1;
  for (size_t k = 0; k < cs.size(); ++k) {
    PfWnd* c = cs[(start + k) % cs.size()];
    if (Stop(c)) return c;
  }
  return nullptr;
}

tPfLresult DialogWndProc(tPfHwnd w, uint32_t msg, tPfWparam wp, tPfLparam lp) {
  PfDlgState* s = w->dlg;
  // The state is missing while the window is being created and after PfWinDialogGone, so early and
  // late messages go straight to the default.
  if (s != nullptr && s->proc != nullptr) {
    // The program may destroy the dialog in this call, so s is not touched afterwards;
    // PfDefDlgProc checks the window for itself.
    const tPfLresult r = s->proc(w, msg, wp, lp);
    if (r != 0) return r;
  }
  return PfDefDlgProc(w, msg, wp, lp);
}

// Turns dialog units into pixels: 4 units are one base width across, 8 are one base height down.
// With a base width of 7, 40 units across become 40 * 7 / 4 = 70 pixels.
int32_t Scale(int32_t v, int32_t units, int32_t div) { return PfMulDiv(v, units, div); }

tPfHwnd MakeDialog(uint32_t id, tPfHwnd owner, tPfDlgProc proc, tPfLparam param, bool modal) {
  const PfDlgTemplate* tpl = FindTemplate(id);
  if (tpl == nullptr) {
    PfWinSetLastError(1814);   // ERROR_RESOURCE_NAME_NOT_FOUND
    return nullptr;
  }
  PfQueue* q = PfWinThreadQueue();
  if (q == nullptr || q->lost) {
    PfWinSetLastError(kPfErrInvalidWindowHandle);
    return nullptr;
  }
  PfWinRegisterBuiltins();
  auto* s = new PfDlgState;
  s->proc = proc;
  s->modal = modal;
  if (tpl->face != nullptr) {
    PfLogFont lf{};
    // Points to pixels, negative because Windows then reads it as character height and not cell
    // height. 9 points at 96 dpi give -12.
    lf.lfHeight = -PfMulDiv(tpl->pointSize, q->dpi, 72);
    lf.lfWeight = 400;
    // lf starts zeroed and the copy leaves its last byte alone, so a long face name is cut but
    // still terminated.
    std::strncpy(lf.lfFaceName, tpl->face, sizeof lf.lfFaceName - 1);
    s->font = PfCreateFontIndirect(&lf);
  }
  {
    // Held just for measuring and released before any window is created.
    tPfXftLock xft(PfWinXftMutex());
    XftFont* f = s->font != nullptr && s->font->font != nullptr ? s->font->font : PfWinFont(q);
    if (f == nullptr) {
      delete s;
      return nullptr;
    }
    const char* az = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    XGlyphInfo gi;
    XftTextExtentsUtf8(q->dpy, f, reinterpret_cast<const FcChar8*>(az), 52, &gi);
    // Average width of the 52 letters, rounded to nearest: a total of 360 gives (360 + 26) / 52 =
    // 7, where plain division would give 6.
    s->cx = (gi.xOff + 26) / 52;
    s->cy = f->ascent + f->descent;
  }
  int32_t x = Scale(tpl->x, s->cx, 4), y = Scale(tpl->y, s->cy, 8);
  if (owner != nullptr) {
    // Template positions count from the owner's client origin, so that is added to get screen
    // coordinates.
    PfPoint o{0, 0};
    PfClientToScreen(owner, &o);
    x += o.x, y += o.y;
  }
  // Visibility is held back until the controls exist and the program has initialised them. The
  // popup style makes the dialog a top-level window, which TopOf and the key handling depend on.
  const uint32_t style = (tpl->style & ~(kPfWsVisible | kPfWsChild)) | kPfWsPopup;
  tPfHwnd dlg = PfCreateWindowEx(0, "#32770", tpl->caption, style, x, y, Scale(tpl->cx, s->cx, 4),
                                 Scale(tpl->cy, s->cy, 8), owner, 0, nullptr);
  // The state is not attached yet, so PfWinDialogGone cannot free it and it is released here.
  if (dlg == nullptr) {
    if (s->font) PfDeleteObject(s->font);
    delete s;
    return nullptr;
  }
  // Ownership of s passes to the window here. It must be set before the controls are made and
  // before DialogWndProc gets messages that need it.
  dlg->dlg = s;
  dlg->cls.wc.lpfnWndProc = DialogWndProc;
  for (int32_t i = 0; i < tpl->count; ++i) {
    const PfDlgItemTemplate& it = tpl->items[i];
    // Ids are cut to 16 bits, so -1 is stored as 65535; PfGetDlgItem compares the same 16 bits and
    // still finds it.
    tPfHwnd c = PfCreateWindowEx(0, it.cls, it.text, it.style | kPfWsChild, Scale(it.x, s->cx, 4),
                                 Scale(it.y, s->cy, 8), Scale(it.cx, s->cx, 4),
                                 Scale(it.cy, s->cy, 8), dlg, uintptr_t(uint16_t(it.id)), nullptr);
    // A control that cannot be made is left out and the dialog goes on without it.
    if (c == nullptr) continue;
    if (std::strcmp(it.cls, "Button") == 0 && (it.style & kPfBsTypeMask) == kPfBsDefPushButton)
      s->defId = it.id;
    if (s->font != nullptr) PfSendMessage(c, kPfWmSetFont, tPfWparam(s->font), 0);
  }
  UpdateDefault(dlg);
  PfWnd* first = NextStop(dlg, nullptr, false);
  // The program may destroy the dialog or this control while handling the message, hence the check
  // before focusing.
  if (DialogWndProc(dlg, kPfWmInitDialog, tPfWparam(first), param) != 0 && Alive(first))
    PfSetFocus(first);
  // A modal dialog is shown regardless of its template, as its loop would otherwise wait on an
  // invisible window.
  if (Alive(dlg) && (modal || (tpl->style & kPfWsVisible))) PfShowWindow(dlg, kPfSwShow);
  return Alive(dlg) ? dlg : nullptr;
}

}  // namespace

// Serves both roles of a dying window. A dialog gives up its state and font; a control is removed
// from its dialog's focus field, which would otherwise dangle.
void PfWinDialogGone(PfWnd* w) {
  if (w->dlg != nullptr) {
    if (w->dlg->font != nullptr) PfDeleteObject(w->dlg->font);
    delete w->dlg;
    w->dlg = nullptr;
  }
  if (w->child && w->parent != nullptr && w->parent->dlg != nullptr && w->parent->dlg->focus == w)
    w->parent->dlg->focus = nullptr;
}

// Takes the keyboard away from a control that is being disabled. With no focused push button left,
// UpdateDefault marks the template's default again.
void PfWinDialogDisabled(PfWnd* w) {
  if (!w->child || w->parent == nullptr || w->parent->dlg == nullptr || w->parent->dlg->focus != w)
    return;
  w->focus = false;
  w->parent->dlg->focus = nullptr;
  PfInvalidateRect(w, nullptr, true);
  UpdateDefault(w->parent);
}

// Repeating an id with the same template succeeds while there is room; the same id with another
// template is refused. The pointer is stored, not the contents, so the template must stay valid.
bool PfRegisterDialogTemplate(uint32_t id, const PfDlgTemplate* tpl) {
  std::lock_guard<std::mutex> hold(gTplMu);
  if (tpl == nullptr || gTemplateCount >= kMaxTemplates) return false;
  for (int i = 0; i < gTemplateCount; ++i)
    if (gTemplates[i].id == id) return gTemplates[i].tpl == tpl;
  gTemplates[gTemplateCount++] = TplEntry{id, tpl};
  return true;
}

tPfHwnd PfCreateDialogParam(uint32_t id, tPfHwnd owner, tPfDlgProc proc, tPfLparam param) {
  return MakeDialog(id, owner, proc, param, false);
}

intptr_t PfDialogBoxParam(uint32_t id, tPfHwnd owner, tPfDlgProc proc, tPfLparam param) {
  tPfHwnd dlg = MakeDialog(id, owner, proc, param, true);
  if (dlg == nullptr) return -1;
  PfQueue* q = dlg->q;
  // Remembers whether this call disabled the owner. One that was already disabled, for instance by
  // an outer dialog, must stay so afterwards.
  const bool disable = Alive(owner) && owner->enabled;
  if (disable) PfEnableWindow(owner, false);
  bool focused = false, quit = false;
  int quitCode = 0;
  // Alive comes first because a handled message may have destroyed the window, and its state with
  // it.
  while (Alive(dlg) && !dlg->dlg->ended) {
    PfMsg m;
    if (!PfPeekMessage(&m, nullptr, 0, 0, kPfRemove)) {
      // Done once, and not before the window is mapped, because X rejects focus on a window that
      // is not viewable.
      if (!focused && dlg->mapped && !q->lost) {
        // No window manager gives it the keyboard: it takes it.
        XRaiseWindow(q->dpy, dlg->xid);
        XSetInputFocus(q->dpy, dlg->xid, RevertToParent, CurrentTime);
        XFlush(q->dpy);
        focused = true;
        continue;
      }
      // No further input can end the dialog in these cases, so the loop stops with the result as
      // it stands.
      if (q->lost || q->sessionEnded) break;
      PfWaitMessage();
      continue;
    }
    // The quit is meant for the program's main loop. It is remembered here and posted again once
    // the dialog is gone.
    if (m.message == kPfWmQuit) {
      quit = true, quitCode = int(m.wParam);
      break;
    }
    // Messages for the thread's other windows are refused there and dispatched here, so those
    // windows keep working meanwhile.
    if (!PfIsDialogMessage(dlg, &m)) {
      PfTranslateMessage(&m);
      PfDispatchMessage(&m);
    }
  }
  intptr_t result = 0;
  if (Alive(dlg)) {
    // Read before the destroy, which frees the state holding it.
    result = dlg->dlg->result;
    PfDestroyWindow(dlg);
  }
  if (disable && Alive(owner)) PfEnableWindow(owner, true);
  if (quit) PfPostQuitMessage(quitCode);
  return result;
}

bool PfEndDialog(tPfHwnd dlg, intptr_t result) {
  if (!Alive(dlg) || dlg->dlg == nullptr) return false;
  dlg->dlg->result = result;
  dlg->dlg->ended = true;
  // A modal dialog stays until its loop has read the result. A modeless one is gone when this
  // returns, so the caller must not use dlg again.
  if (!dlg->dlg->modal) PfDestroyWindow(dlg);
  return true;
}

// True means the message is finished, including its dispatch, so the caller must not dispatch it
// again. False leaves it to the caller.
bool PfIsDialogMessage(tPfHwnd dlg, const PfMsg* m) {
  if (!Alive(dlg) || dlg->dlg == nullptr || m == nullptr || !Alive(m->hwnd) ||
      TopOf(m->hwnd) != dlg)
    return false;
  PfDlgState* s = dlg->dlg;
  if (m->message == kPfWmKeyDown || m->message == kPfWmSysKeyDown) {
    const uint32_t vk = uint32_t(m->wParam);
    const bool alt = m->message == kPfWmSysKeyDown;
    PfWnd* f = Alive(s->focus) ? s->focus : nullptr;
    if (vk == kPfVkTab && !alt) {
      if (PfWnd* n = NextStop(dlg, f, (PfGetKeyState(kPfVkShift) & 0x8000) != 0)) PfSetFocus(n);
      return true;
    }
    if (vk == kPfVkReturn && !alt) {
      // A focused push button wins over the template's default, matching what UpdateDefault shows.
      PfWnd* b = f != nullptr && IsPush(f) ? f : PfGetDlgItem(dlg, s->defId);
      if (b != nullptr && b->enabled)
        PfSendMessage(dlg, kPfWmCommand, tPfWparam(b->id & 0xFFFF), tPfLparam(b));
      return true;
    }
    if (vk == kPfVkEscape && !alt) {
      // Sent whether or not the dialog has a cancel button, so the program's procedure must handle
      // the id itself.
      PfSendMessage(dlg, kPfWmCommand, tPfWparam(kPfIdCancel), 0);
      return true;
    }
    if (vk == kPfVkSpace && !alt) {
      if (f != nullptr) Click(dlg, f);
      return true;
    }
    // Virtual key codes of letters and digits equal their upper-case ASCII codes, so they compare
    // directly with Mnemonic.
    const bool letter = (vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9');
    // Without Alt, a letter acts as a mnemonic only if a push button or nothing has the keyboard;
    // another control may want it as text.
    if (letter && (alt || (f != nullptr && IsPush(f)) || f == nullptr)) {
      std::vector<PfWnd*> cs = Controls(dlg);
      for (size_t i = 0; i < cs.size(); ++i) {
        PfWnd* c = cs[i];
        if (Mnemonic(c->text) != int(vk) || !(c->style & kPfWsVisible)) continue;
        if (c->cls.name == "Static" || (c->cls.name == "Button" && !IsPush(c))) {
          // A label: the keyboard goes to the next control that takes it.
          if (PfWnd* n = NextStop(dlg, c, false)) PfSetFocus(n);
        } else if (c->enabled) {
          PfSetFocus(c);
          Click(dlg, c);
        }
        return true;   // a disabled control's mnemonic does nothing
      }
      return alt || f != nullptr;
    }
  }
  // Everything else is delivered from here, other key presses included.
  PfTranslateMessage(m);
  PfDispatchMessage(m);
  return true;
}

tPfLresult PfDefDlgProc(tPfHwnd dlg, uint32_t msg, tPfWparam w, tPfLparam l) {
  PfDlgState* s = Alive(dlg) ? dlg->dlg : nullptr;
  switch (msg) {
    case kPfWmClose:
      // Closing is turned into the cancel command, so the program decides whether the dialog ends.
      PfSendMessage(dlg, kPfWmCommand, tPfWparam(kPfIdCancel), 0);
      return 0;
    case kPfWmGetFont: return s != nullptr ? tPfLresult(s->font) : 0;
    // Windows convention: the high word 0x534B says that a default exists, the low word is its id.
    // Id 0 counts as no default.
    case kPfDmGetDefId: return s != nullptr && s->defId ? tPfLresult(0x534B0000 | uint16_t(s->defId)) : 0;
    case kPfWmInitDialog: return 1;
    default: return PfDefWindowProc(dlg, msg, w, l);
  }
}

PfSize PfDialogBaseUnits(tPfHwnd dlg) {
  if (!Alive(dlg) || dlg->dlg == nullptr) return PfSize{0, 0};
  return PfSize{dlg->dlg->cx, dlg->dlg->cy};
}

bool PfMapDialogRect(tPfHwnd dlg, PfRect* r) {
  if (!Alive(dlg) || dlg->dlg == nullptr || r == nullptr) return false;
  const PfDlgState* s = dlg->dlg;
  *r = PfRect{Scale(r->left, s->cx, 4), Scale(r->top, s->cy, 8), Scale(r->right, s->cx, 4),
              Scale(r->bottom, s->cy, 8)};
  return true;
}

// Compares the low 16 bits and returns the first match in creation order. Works for any live
// parent window, not just dialogs.
tPfHwnd PfGetDlgItem(tPfHwnd dlg, int32_t id) {
  if (!Alive(dlg)) return nullptr;
  for (PfWnd* c : dlg->q->windows)
    if (c->child && c->parent == dlg && uint16_t(c->id) == uint16_t(id)) return c;
  return nullptr;
}

int32_t PfGetDlgCtrlID(tPfHwnd w) { return Alive(w) && w->child ? int32_t(w->id) : 0; }

// ---- windows ----

bool PfSetProp(tPfHwnd w, const char* name, void* value) {
  if (!Alive(w) || name == nullptr) return false;
  for (auto& p : w->props)
    if (p.first == name) {
      // The old value is overwritten, not freed; whoever stored it stays responsible for it.
      p.second = value;
      return true;
    }
  w->props.emplace_back(name, value);
  return true;
}

void* PfGetProp(tPfHwnd w, const char* name) {
  if (!Alive(w) || name == nullptr) return nullptr;
  for (auto& p : w->props)
    if (p.first == name) return p.second;
  return nullptr;
}

// Hands the stored value back, so the caller can release what it points to. Null also means there
// was no such property.
void* PfRemoveProp(tPfHwnd w, const char* name) {
  if (!Alive(w) || name == nullptr) return nullptr;
  for (auto it = w->props.begin(); it != w->props.end(); ++it)
    if (it->first == name) {
      void* v = it->second;
      w->props.erase(it);
      return v;
    }
  return nullptr;
}

// Returns the previous value. 0 is ambiguous: it can be that value, a dead window or an unknown
// index.
intptr_t PfSetWindowLongPtr(tPfHwnd w, int index, intptr_t value) {
  if (!Alive(w)) {
    PfWinSetLastError(kPfErrInvalidWindowHandle);
    return 0;
  }
  const intptr_t old = PfGetWindowLongPtr(w, index);
  switch (index) {
    case kPfGwlpWndProc: w->cls.wc.lpfnWndProc = reinterpret_cast<tPfWndProc>(value); break;
    case kPfGwlpUserData: w->userData = value; break;
    case kPfGwlpId:
      w->id = uintptr_t(value);
      PfWinUpdateControl(w);
      break;
    case kPfGwlStyle: w->style = uint32_t(value); break;
    case kPfGwlpHwndParent: w->parent = reinterpret_cast<PfWnd*>(value); break;
    default: return 0;
  }
  return old;
}

intptr_t PfGetWindowLongPtr(tPfHwnd w, int index) {
  if (!Alive(w)) return 0;
  switch (index) {
    case kPfGwlpWndProc: return reinterpret_cast<intptr_t>(w->cls.wc.lpfnWndProc);
    case kPfGwlpUserData: return w->userData;
    case kPfGwlpId: return intptr_t(w->id);
    case kPfGwlStyle: return intptr_t(w->style);
    case kPfGwlpHwndParent: return reinterpret_cast<intptr_t>(w->parent);
    default: return 0;
  }
}

// Lets a replacement procedure pass messages on to the one PfSetWindowLongPtr returned; a null
// procedure yields 0.
tPfLresult PfCallWindowProc(tPfWndProc proc, tPfHwnd w, uint32_t msg, tPfWparam wp, tPfLparam lp) {
  return proc != nullptr ? proc(w, msg, wp, lp) : 0;
}

tPfHwnd PfGetWindow(tPfHwnd w, uint32_t rel) {
  if (!Alive(w)) return nullptr;
  const std::vector<PfWnd*>& all = w->q->windows;
  switch (rel) {
    case kPfGwChild:
      for (PfWnd* c : all)
        if (c->child && c->parent == w) return c;
      return nullptr;
    case kPfGwHwndNext: {
      auto it = std::find(all.begin(), all.end(), w);
      // Starts after w. A child matches siblings of the same parent, a top-level window any later
      // top-level one.
      for (++it; it != all.end(); ++it)
        if ((*it)->child == w->child && (!w->child || (*it)->parent == w->parent)) return *it;
      return nullptr;
    }
    case kPfGwOwner: return w->child ? nullptr : w->parent;
    default: return nullptr;
  }
}

tPfHwnd PfGetParent(tPfHwnd w) { return Alive(w) ? w->parent : nullptr; }

// The window to insert after is ignored, so stacking does not change; missing position or size is
// filled from the current values.
bool PfSetWindowPos(tPfHwnd w, tPfHwnd, int32_t x, int32_t y, int32_t cx, int32_t cy,
                    uint32_t flags) {
  if (!Alive(w)) return false;
  if (flags & kPfSwpNoMove) x = w->x, y = w->y;
  if (flags & kPfSwpNoSize) cx = w->w, cy = w->h;
  return PfMoveWindow(w, x, y, cx, cy, true);
}

tPfHwnd PfSetFocus(tPfHwnd w) {
  if (!Alive(w)) return nullptr;
  PfWnd* top = TopOf(w);
  PfWnd* old = nullptr;
  if (top->dlg != nullptr) {
    old = Alive(top->dlg->focus) ? top->dlg->focus : nullptr;
    // Already focused: no messages and no repaint.
    if (old == w) return old;
    // Recorded before the old control is told, so its handler already finds the new state.
    // Focusing the dialog itself clears the field.
    top->dlg->focus = w->child ? w : nullptr;
  }
  if (old != nullptr) {
    old->focus = false;
    PfWinUpdateControl(old);
    PfInvalidateRect(old, nullptr, true);
    PfSendMessage(old, kPfWmKillFocus, tPfWparam(w), 0);
  }
  if (w->child) {
    w->focus = true;
    PfWinUpdateControl(w);
    PfInvalidateRect(w, nullptr, true);
  }
  UpdateDefault(top);
  PfSendMessage(w, kPfWmSetFocus, tPfWparam(old), 0);
  return old;
}

tPfHwnd PfGetFocus() {
  PfQueue* q = PfWinThreadQueueIfMade();
  if (q == nullptr) return nullptr;
  // A dialog and its control both carry the focus flag, so dialogs are searched first to return
  // the control and not the dialog.
  for (PfWnd* w : q->windows)
    if (!w->child && w->dlg != nullptr && w->focus && Alive(w->dlg->focus)) return w->dlg->focus;
  for (PfWnd* w : q->windows)
    if (w->focus) return w;
  return nullptr;
}

// Setting an existing window and id pair restarts that timer instead of adding one. Intervals
// below 10 ms are raised to 10, and id 0 is refused.
uintptr_t PfSetTimer(tPfHwnd w, uintptr_t id, uint32_t ms) {
  if (!Alive(w) || id == 0) return 0;
  PfQueue* q = w->q;
  ms = std::max<uint32_t>(ms, 10);
  for (PfQueue::Timer& t : q->timers)
    if (t.wnd == w && t.id == id) {
      t.ms = ms, t.due = PfWinNowMs() + ms;
      return id;
    }
  q->timers.push_back(PfQueue::Timer{w, id, ms, PfWinNowMs() + ms});
  return id;
}

bool PfKillTimer(tPfHwnd w, uintptr_t id) {
  if (!Alive(w)) return false;
  auto& ts = w->q->timers;
  const size_t n = ts.size();
  ts.erase(std::remove_if(ts.begin(), ts.end(),
                          [&](const PfQueue::Timer& t) { return t.wnd == w && t.id == id; }),
           ts.end());
  return ts.size() != n;
}

bool PfWaitMessage() {
  PfQueue* q = PfWinThreadQueueIfMade();
  if (q == nullptr) return false;
  for (;;) {
    PfMsg m;
    // Looked at without removal before sleeping: a message may already be queued, and poll would
    // not report it.
    if (PfWinQueuePeek(q, &m, false)) return true;
    pollfd p[3];
    int fds[3];
    const int n = PfWinQueueFds(q, fds, 3);
    if (n <= 0) return false;
    for (int i = 0; i < n; ++i) p[i] = pollfd{fds[i], POLLIN, 0};
    // The timeout comes from the timers, so a due one ends the wait. An interrupted poll just goes
    // round again.
    if (::poll(p, nfds_t(n), PfWinTimerWait(q)) < 0 && errno != EINTR) return false;
    // The first descriptor is treated as the X connection. On a hang-up, XPending makes Xlib read
    // from it and notice the loss; otherwise poll would keep returning at once.
    if (!q->lost && (p[0].revents & (POLLHUP | POLLERR))) XPending(q->dpy);
  }
}

uint32_t PfSetCursor(uint32_t id) {
  const uint32_t old = tCursor;
  PfQueue* q = PfWinThreadQueueIfMade();
  const uint32_t xc = PfCursorXid(id);
  // An unknown id or a lost connection leaves the cursor as it is and still returns the current
  // one.
  if (q == nullptr || q->lost || xc == 0) return old;
  tCursor = id;
  if (old != id) {
    for (PfWnd* w : q->windows) XDefineCursor(q->dpy, w->xid, Cursor(xc));
    XFlush(q->dpy);
  }
  return old;
}

int16_t PfGetKeyState(uint32_t vk) {
  PfQueue* q = PfWinThreadQueueIfMade();
  if (q == nullptr) return 0;
  // Shift and Alt are the two keys known here; others get mask 0 and read as up. A pressed key is
  // reported in the high bit, 0x8000.
  const unsigned mask = vk == kPfVkShift ? ShiftMask : vk == kPfVkMenu ? Mod1Mask : 0;
  return (q->keyState & mask) ? int16_t(0x8000) : 0;
}

int PfGetSystemMetrics(int index) {
  switch (index) {
    case kPfSmCxIcon:
    case kPfSmCyIcon: return 32;
    case kPfSmCxScreen:
    case kPfSmCyScreen: {
      PfQueue* q = PfWinThreadQueue();
      if (q == nullptr || q->lost) return 0;
      return index == kPfSmCxScreen ? DisplayWidth(q->dpy, q->screen)
                                    : DisplayHeight(q->dpy, q->screen);
    }
    default: return 0;
  }
}

// No action is supported: the call reports failure and leaves the caller's buffer untouched.
bool PfSystemParametersInfo(uint32_t, uint32_t, void*, uint32_t) { return false; }

bool PfClientToScreen(tPfHwnd w, PfPoint* p) {
  if (!Alive(w) || p == nullptr) return false;
  // Adds positions up to and including the top-level window, not its owner. Point (1, 1) in a
  // control at (10, 20) of a dialog at (300, 200) becomes (311, 221).
  for (PfWnd* c = w; c != nullptr; c = c->child ? c->parent : nullptr) p->x += c->x, p->y += c->y;
  return true;
}

bool PfScreenToClient(tPfHwnd w, PfPoint* p) {
  if (!Alive(w) || p == nullptr) return false;
  // Mapping (0, 0) gives the client origin on the screen; subtracting it reverses
  // PfClientToScreen.
  PfPoint o{0, 0};
  PfClientToScreen(w, &o);
  p->x -= o.x, p->y -= o.y;
  return true;
}
