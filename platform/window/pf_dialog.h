// pf_dialog.h - the dialog manager of the window layer and the window
// calls a dialog program needs beyond pf_window.h: properties, window
// longs, the window tree, positions, focus, timers, cursors, key state
// and metrics.
// Owns: dialog templates (constant data registered by the program, in
// dialog units), dialogs made from them with one X window per control
// ("Button": push, default push, group box; "Static": text, icon), the
// dialog keyboard (Tab and Shift+Tab over tab stops, Return for the
// default button, Escape and the close request as IDCANCEL, Alt+mnemonic
// and a mnemonic on a button, Space on the focused button) and the modal
// loop, which disables the owner and nests.
// Dialog units: x * cx / 4 and y * cy / 8 pixels, where cx is the average
// width of "A".."Z" and "a".."z" in the dialog's font over 52 (rounded) and
// cy the font's height. A template without a font uses the system font.
// One thread: a dialog is used on the thread that made it.
#pragma once

#include <cstdint>

#include "platform/window/pf_gdi.h"
#include "platform/window/pf_window.h"

// ---- messages and numbers ----
inline constexpr uint32_t kPfWmActivate = 0x0006, kPfWmSetFocus = 0x0007,
                          kPfWmKillFocus = 0x0008, kPfWmEnable = 0x000A,
                          kPfWmEraseBkgnd = 0x0014, kPfWmWinIniChange = 0x001A,
                          kPfWmActivateApp = 0x001C, kPfWmSetCursor = 0x0020,
                          kPfWmDrawItem = 0x002B, kPfWmSetFont = 0x0030, kPfWmGetFont = 0x0031,
                          kPfWmNotify = 0x004E, kPfWmNcCalcSize = 0x0083, kPfWmNcPaint = 0x0085,
                          kPfWmNcMouseMove = 0x00A0, kPfWmNcMButtonDblClk = 0x00A9,
                          kPfWmChar = 0x0102, kPfWmInitDialog = 0x0110, kPfWmTimer = 0x0113,
                          kPfWmHScroll = 0x0114, kPfWmVScroll = 0x0115, kPfWmMouseMove = 0x0200,
                          kPfWmMButtonDblClk = 0x0209, kPfDmGetDefId = 0x0400;
inline constexpr uint32_t kPfBsPushButton = 0x0, kPfBsDefPushButton = 0x1,
                          kPfBsGroupBox = 0x7, kPfBsTypeMask = 0xF;
inline constexpr uint32_t kPfSsLeft = 0x0, kPfSsCenter = 0x1, kPfSsIcon = 0x3,
                          kPfSsTypeMask = 0x1F, kPfSsNoPrefix = 0x80;
inline constexpr uint32_t kPfWsTabStop = 0x00010000u, kPfWsGroup = 0x00020000u,
                          kPfWsDlgFrame = 0x00400000u, kPfWsBorder = 0x00800000u;
inline constexpr uint32_t kPfDsModalFrame = 0x80, kPfDsSetFont = 0x40;
inline constexpr uint32_t kPfVkShift = 0x10, kPfVkMenu = 0x12;
inline constexpr uint32_t kPfHtClient = 1;
inline constexpr int kPfGwlpWndProc = -4, kPfGwlpHwndParent = -8, kPfGwlpId = -12,
                     kPfGwlStyle = -16, kPfGwlpUserData = -21;
inline constexpr uint32_t kPfGwHwndNext = 2, kPfGwOwner = 4, kPfGwChild = 5;
inline constexpr uint32_t kPfSwpNoSize = 0x1, kPfSwpNoMove = 0x2, kPfSwpNoZOrder = 0x4,
                          kPfSwpNoActivate = 0x10;
inline constexpr int kPfSmCxScreen = 0, kPfSmCyScreen = 1, kPfSmCxIcon = 11, kPfSmCyIcon = 12;
inline constexpr uint32_t kPfSpiGetIconTitleLogFont = 0x1F;

using tPfDlgProc = tPfLresult (*)(tPfHwnd dlg, uint32_t msg, tPfWparam w, tPfLparam l);

// ---- templates ----
struct PfDlgItemTemplate {
  const char* cls;     // "Button" or "Static"
  const char* text;    // CP1252, '&' before a mnemonic
  int32_t id;          // -1: none
  uint32_t style;      // kPfWs*, kPfBs*, kPfSs*
  int16_t x, y, cx, cy;   // dialog units
};
struct PfDlgTemplate {
  uint32_t style;      // kPfWs*, kPfDs*
  const char* caption;
  const char* face;    // null: no font of its own (the system font)
  int32_t pointSize;
  int16_t x, y, cx, cy;
  const PfDlgItemTemplate* items;
  int32_t count;
};

// Makes tpl the dialog resource id of this process (the program's
// resources are constant data). False when id is taken.
bool PfRegisterDialogTemplate(uint32_t id, const PfDlgTemplate* tpl);

// A modal dialog of resource id: owner (may be null) is disabled until it
// ends; WM_INITDIALOG (lParam = param) first, then the loop until
// PfEndDialog. Returns the end code, or -1 when the dialog cannot be made.
intptr_t PfDialogBoxParam(uint32_t id, tPfHwnd owner, tPfDlgProc proc, tPfLparam param);
// A modeless dialog: made, initialised and shown when its style has
// kPfWsVisible; null on failure. The program's loop must give its
// messages to PfIsDialogMessage.
tPfHwnd PfCreateDialogParam(uint32_t id, tPfHwnd owner, tPfDlgProc proc, tPfLparam param);
// Ends a modal dialog once the current message is done.
bool PfEndDialog(tPfHwnd dlg, intptr_t result);
// Handles msg when it belongs to dlg or one of its controls (the dialog
// keyboard, then dispatch); false otherwise.
bool PfIsDialogMessage(tPfHwnd dlg, const PfMsg* msg);
// The base units of dlg (cx, cy), and dialog units to pixels.
PfSize PfDialogBaseUnits(tPfHwnd dlg);
bool PfMapDialogRect(tPfHwnd dlg, PfRect* r);
tPfHwnd PfGetDlgItem(tPfHwnd dlg, int32_t id);
int32_t PfGetDlgCtrlID(tPfHwnd wnd);
// The default button's id in the high word 0x534B and its id in the low
// word, as DM_GETDEFID answers.
tPfLresult PfDefDlgProc(tPfHwnd dlg, uint32_t msg, tPfWparam w, tPfLparam l);

// ---- windows ----
// Whether a class of that name exists (the program's or the layer's own).
bool PfGetClassInfo(const char* name);
bool PfSetProp(tPfHwnd wnd, const char* name, void* value);
void* PfGetProp(tPfHwnd wnd, const char* name);
void* PfRemoveProp(tPfHwnd wnd, const char* name);
// kPfGwlpWndProc, kPfGwlpUserData, kPfGwlpId, kPfGwlStyle,
// kPfGwlpHwndParent (the owner of a top-level window, the parent of a
// child). Set returns the previous value.
intptr_t PfSetWindowLongPtr(tPfHwnd wnd, int index, intptr_t value);
intptr_t PfGetWindowLongPtr(tPfHwnd wnd, int index);
tPfLresult PfCallWindowProc(tPfWndProc proc, tPfHwnd wnd, uint32_t msg, tPfWparam w,
                            tPfLparam l);
tPfHwnd PfGetWindow(tPfHwnd wnd, uint32_t rel);
tPfHwnd PfGetParent(tPfHwnd wnd);
bool PfSetWindowPos(tPfHwnd wnd, tPfHwnd after, int32_t x, int32_t y, int32_t cx, int32_t cy,
                    uint32_t flags);
// The control of a dialog (or a top-level window) that has the keyboard;
// PfSetFocus sends WM_KILLFOCUS and WM_SETFOCUS and returns the previous.
tPfHwnd PfSetFocus(tPfHwnd wnd);
tPfHwnd PfGetFocus();
// Window timers: WM_TIMER (wParam id) when the queue is otherwise empty;
// ticks that were missed come as one.
uintptr_t PfSetTimer(tPfHwnd wnd, uintptr_t id, uint32_t ms);
bool PfKillTimer(tPfHwnd wnd, uintptr_t id);
// Blocks until a message is there (timers included).
bool PfWaitMessage();
// Shows the system cursor id (kPfIdcArrow, kPfIdcWait) over the windows of
// this thread; returns the previous one.
uint32_t PfSetCursor(uint32_t id);
// 0x8000 while the key (kPfVkShift, kPfVkMenu) was down at the last key.
int16_t PfGetKeyState(uint32_t vk);
int PfGetSystemMetrics(int index);
// SPI_GETICONTITLELOGFONT: there is no desktop to ask, so false.
bool PfSystemParametersInfo(uint32_t action, uint32_t param, void* out, uint32_t ini);
bool PfScreenToClient(tPfHwnd wnd, PfPoint* p);
bool PfClientToScreen(tPfHwnd wnd, PfPoint* p);
