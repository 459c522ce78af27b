// handles.h - the drawing objects and the process-wide handle cache.
// Owns: cHdlObject and its classes (cPen, cBrush, cFont, cBitmap, cRegion,
// cCursor, cPopupMenu), the cache slots and cHdlCache.
// An object holds a description; its handle comes from the cache, which
// shares one handle among equal descriptions and keeps at most 32 counted
// handles per type, recycling the least recently used slot that is neither
// fixed nor selected into a DC. Handles are X resources of the calling
// thread's connection (platform/window/pf_gdi.h). One thread, no locks.
#pragma once

#include <cstdint>

#include "installer/lists.h"
#include "installer/winlib/text.h"
#include "installer/winlib/values.h"
#include "platform/window/pf_gdi.h"

class cHdlCacheSlot;
class cDC;

class cHdlObject {
 public:
  enum : uint8_t { kPen = 1, kBrush = 2, kFont = 3, kBitmap = 4, kRegion = 6, kCursor = 7,
                   kMenu = 8 };
  static constexpr uint32_t kMadeForCache = 0x1, kNotCounted = 0x100, kFixedSlot = 0x200,
                            kSystem = 0x20000, kSelected = 0x40000;

  explicit cHdlObject(uint8_t type) : type_(type) {}
  cHdlObject(const cHdlObject&) = delete;
  cHdlObject& operator=(const cHdlObject&) = delete;
  virtual ~cHdlObject();
  // Gives the handle up (see the cache's rules); with all set, also the
  // flags kNotCounted, kFixedSlot, kSystem and kSelected.
  virtual void Release(int all);
  // A copy of the description marked kMadeForCache with a new handle
  // (null when none can be made); the base makes none.
  virtual cHdlObject* CreateHandle() { return nullptr; }
  virtual int Equals(const cHdlObject&) const { return 0; }

  // The handle to use: the cache slot's while the slot still carries the
  // remembered serial, else the object's own (null when none).
  void* Handle() const;
  tPfHgdiobj Gdi() const { return static_cast<tPfHgdiobj>(Handle()); }
  uint8_t Type() const { return type_; }
  const cFlags& Flags() const { return flags_; }
  cHdlCacheSlot* Slot() const { return slot_; }
  uint32_t Serial() const { return serial_; }

 protected:
  friend class cHdlCache;
  friend class cDC;
  // The cache's handle for this description (cHdlCache::Get).
  void* Fetch();
  // Marks a description copy made by CreateHandle.
  void TakeHandle(void* h) { handle_ = h; }
  void CountUp();

  uint8_t type_;
  cFlags flags_;
  cHdlCacheSlot* slot_ = nullptr;
  uint32_t serial_ = 0;
  void* handle_ = nullptr;
};

class cBrush : public cHdlObject {
 public:
  enum : uint8_t { kSolid = 1, kStock = 2, kHalftone = 3, kHatch = 4 };
  cBrush() : cHdlObject(kBrush) {}
  explicit cBrush(const cColor& c) : cBrush() { SetColor(c); }
  ~cBrush() override;
  void* SetColor(const cColor& c);   // kind solid; a system colour is a system handle
  void* SetStock(int index);
  void* SetHalftone();
  void* SetHatch();
  cHdlObject* CreateHandle() override;
  int Equals(const cHdlObject& o) const override;
  uint8_t Kind() const { return kind_; }
  const cColor& Color() const { return color_; }

 private:
  uint8_t kind_ = 0;
  cColor color_;
  int stock_ = 0;
};

class cPen : public cHdlObject {
 public:
  enum : uint8_t { kStyled = 1, kStock = 2 };
  cPen() : cHdlObject(kPen) {}
  cPen(const cColor& c, int width = 1, int style = kPfPsSolid) : cPen() { Set(c, width, style); }
  ~cPen() override;
  void* Set(const cColor& c, int width = 1, int style = kPfPsSolid);
  void* SetStock(int index);
  cHdlObject* CreateHandle() override;
  int Equals(const cHdlObject& o) const override;

 private:
  uint8_t kind_ = 0;
  cColor color_;
  int width_ = 1, style_ = 0, stock_ = 0;
};

class cFont : public cHdlObject {
 public:
  enum : uint8_t { kFromLogFont = 1, kFromFace = 2 };
  enum : uint32_t { kBold = 1, kItalic = 2, kUnderline = 4, kStrikeOut = 8 };
  cFont() : cHdlObject(kFont) {}
  ~cFont() override;
  // size in tenths of a point: height -MulDiv(size, LOGPIXELSY, 720), on
  // dc's mapping when given (else the screen's); size <= 0 is the height.
  void* Set(const cString& face, int32_t size, uint32_t flags, uint8_t charset = 0,
            cDC* dc = nullptr);
  void* Set(const PfLogFont& lf);
  cHdlObject* CreateHandle() override;
  int Equals(const cHdlObject& o) const override;
  const PfLogFont& LogFont() const { return lf_; }
  int32_t Height() const { return height_; }
  const cString& Face() const { return face_; }

 private:
  uint8_t kind_ = 0;
  cString face_;
  int32_t size_ = 0, height_ = 0;
  uint32_t flags_font_ = 0;
  uint8_t charset_ = 0;
  PfLogFont lf_{};
};

// A bitmap compatible with a DC; it holds a fixed slot of its own.
class cBitmap : public cHdlObject {
 public:
  cBitmap() : cHdlObject(kBitmap) {}
  ~cBitmap() override;
  void* CreateCompatible(cDC& dc, int32_t w, int32_t h);
  cHdlObject* CreateHandle() override;
  int32_t Width() const { return w_; }
  int32_t Height() const { return h_; }

 private:
  int32_t w_ = 0, h_ = 0;
};

class cRegion : public cHdlObject {
 public:
  cRegion() : cHdlObject(kRegion) {}
  // Wraps a handle it does not own.
  explicit cRegion(tPfHgdiobj h) : cHdlObject(kRegion) { handle_ = h, owned_ = false; }
  ~cRegion() override;
  bool CreateRect(const cRect& r);
  bool CreateEmpty() { return CreateRect(cRect()); }
  // This = a (mode) b; the region kind, or kPfRgnError.
  int Combine(const cRegion& a, const cRegion& b, int mode);
  void Release(int all) override;

 private:
  bool owned_ = true;
};

class cCursor : public cHdlObject {
 public:
  cCursor() : cHdlObject(kCursor) {}
  ~cCursor() override;
  // A system cursor (kPfIdcArrow, kPfIdcWait): a system handle.
  bool LoadSystem(uint32_t id);
  // A cursor resource of the application: there are none here.
  bool Load(uint32_t resourceId);
  uint32_t Id() const { return uint32_t(reinterpret_cast<uintptr_t>(handle_)); }
};

// A popup menu: the first submenu of a menu resource. Track shows it at a
// client point of wnd; the chosen command comes to wnd as WM_COMMAND.
// Calls on a menu without a handle do nothing.
class cPopupMenu : public cHdlObject {
 public:
  cPopupMenu() : cHdlObject(kMenu) {}
  ~cPopupMenu() override;
  bool Load(uint32_t resourceId);
  // 0 when the menu could not be shown.
  int Track(tPfHwnd wnd, const cPoint& clientPoint);
  // Checks or unchecks the item of command id item; whether it was checked.
  bool Check(uint32_t item, bool check);
  bool DeleteItem(uint32_t position);
};

// A slot of the cache: the description it owns and its handle.
class cHdlCacheSlot : public inst::cListElmDL {
 public:
  bool fixed = false;
  cHdlObject* desc = nullptr;   // owned: a copy marked kMadeForCache
  int32_t uses = 0;             // DCs that have it selected
  uint32_t serial = 0;
  bool orphan = false;          // fixed slot whose object let go while selected
};

class cHdlCache {
 public:
  static constexpr int kSlots = 256, kPerType = 32, kTypes = 5;
  cHdlCache() = default;
  cHdlCache(const cHdlCache&) = delete;
  cHdlCache& operator=(const cHdlCache&) = delete;

  // Makes the 256 slots once (the run's step "prepare the handle cache").
  bool Prepare();
  // The handle for obj's description (see handles.h's opening).
  void* Get(cHdlObject& obj);
  // A DC selected or deselected the slot.
  void Use(cHdlCacheSlot* s);
  void Unuse(cHdlCacheSlot* s);
  // Gives back a fixed slot whose object lets go.
  void GiveBackFixed(cHdlCacheSlot* s);
  // Releases every slot's description and frees the slots.
  void ReleaseAll();

  int Count(int type) const { return type >= 0 && type < kTypes ? count_[type] : 0; }
  int Peak(int type) const { return type >= 0 && type < kTypes ? peak_[type] : 0; }
  int Slots(int type) const { return type >= 0 && type < kTypes ? lists_[type].Count() : 0; }
  int FreeSlots() const { return free_.Count(); }
  uint32_t LastSerial() const { return serial_; }
  inst::cListDL& List(int type) { return lists_[type]; }

 private:
  friend class cHdlObject;
  void Empty(cHdlCacheSlot* s);   // releases its description
  inst::cListDL lists_[kTypes];
  inst::cListDL free_;
  uint32_t serial_ = 0;
  int count_[kTypes] = {}, peak_[kTypes] = {};
  bool prepared_ = false;
};

// The process-wide cache.
cHdlCache& HdlCache();
