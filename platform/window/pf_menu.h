// pf_menu.h - menus of the window layer: menu resources (constant data
// registered by the program, as dialog templates are), menus made from
// them, and the popup that tracks one.
// Owns: the menu records (items with their command ids, texts, states and
// submenus). A menu is plain memory until it is tracked: the popup is an
// override-redirect X window on a connection of its own, holding the
// pointer and keyboard while it is up. A click on an item (press and
// release over it) chooses it; Escape or a press outside cancels; Up, Down
// and Return choose by keyboard. The popup window carries _T52_CONTROL
// ("class=#32768 count=N hot=<i> grabbed=0|1
// item<i>=<id>,<top>,<height>,<state>"); input is taken once grabbed=1.
// Menus may be used from any thread; one popup at a time per thread.
#pragma once

#include <cstdint>

#include "platform/window/pf_window.h"

inline constexpr uint32_t kPfMfString = 0x0, kPfMfGrayed = 0x1, kPfMfDisabled = 0x2,
                          kPfMfUnchecked = 0x0, kPfMfChecked = 0x8, kPfMfPopup = 0x10,
                          kPfMfByCommand = 0x0, kPfMfByPosition = 0x400,
                          kPfMfSeparator = 0x800;
inline constexpr uint32_t kPfTpmLeftButton = 0x0, kPfTpmRightButton = 0x2,
                          kPfTpmReturnCmd = 0x100;
inline constexpr uint32_t kPfErrInvalidMenuHandle = 1401;

struct PfMenu;
using tPfHmenu = PfMenu*;

// ---- resources ----
struct PfMenuTemplate;
struct PfMenuItemTemplate {
  uint32_t flags;               // kPfMf*: kPfMfPopup with popup set
  uint32_t id;                  // the command (0 for popups and separators)
  const char* text;             // CP1252, '&' before a mnemonic
  const PfMenuTemplate* popup;  // the submenu of a kPfMfPopup item
};
struct PfMenuTemplate {
  const PfMenuItemTemplate* items;
  int32_t count;
};

// Makes tpl the menu resource id of this process. False when id is taken.
bool PfRegisterMenuTemplate(uint32_t id, const PfMenuTemplate* tpl);
// A new menu of resource id (null when there is none: 1814, resource not
// found). Destroy it with PfDestroyMenu.
tPfHmenu PfLoadMenu(uint32_t id);

// ---- menus ----
tPfHmenu PfCreatePopupMenu();
// Destroys menu and its submenus.
bool PfDestroyMenu(tPfHmenu menu);
int PfGetMenuItemCount(tPfHmenu menu);   // -1 for a bad handle
tPfHmenu PfGetSubMenu(tPfHmenu menu, int pos);
// The command of the item at pos; 0xFFFFFFFF for a popup or no item.
uint32_t PfGetMenuItemID(tPfHmenu menu, int pos);
// Its kPfMf* state; 0xFFFFFFFF when there is no such item.
uint32_t PfGetMenuState(tPfHmenu menu, uint32_t item, uint32_t flags);
bool PfAppendMenu(tPfHmenu menu, uint32_t flags, uintptr_t idOrPopup, const char* text);
// kPfMfChecked or kPfMfUnchecked in flags; returns the previous state
// (kPfMfChecked or kPfMfUnchecked), 0xFFFFFFFF when there is no such item.
uint32_t PfCheckMenuItem(tPfHmenu menu, uint32_t item, uint32_t flags);
// Takes the item out; RemoveMenu keeps its submenu alive, DeleteMenu
// destroys it.
bool PfRemoveMenu(tPfHmenu menu, uint32_t item, uint32_t flags);
bool PfDeleteMenu(tPfHmenu menu, uint32_t item, uint32_t flags);

// Shows menu at screen point x, y for owner and returns when it closes.
// The chosen command is posted to owner as WM_COMMAND; with
// kPfTpmReturnCmd it is returned instead (0: none chosen). Without it the
// result is true unless the popup could not be shown.
intptr_t PfTrackPopupMenu(tPfHmenu menu, uint32_t flags, int32_t x, int32_t y, tPfHwnd owner);
