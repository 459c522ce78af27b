// handles.cpp - drawing objects and the handle cache.
// Each object's description decides its handle; the cache keeps a list of
// slots per type (pen 1 .. bitmap 4) in LRU order, head oldest, and a free
// list. A slot owns a copy of the description (marked kMadeForCache) that
// holds the handle; owners find it through the slot and its serial, so a
// recycled slot is never mistaken for their own.
#include "installer/winlib/handles.h"

#include <cstring>

#include "installer/winlib/dc.h"
#include "platform/window/pf_dialog.h"
#include "platform/window/pf_menu.h"

// The cache is built on first use and shared by all objects and DCs. It isn't locked, so they must
// stay on one thread.
cHdlCache& HdlCache() {
  static cHdlCache cache;
  return cache;
}

// ---- cHdlObject ----

cHdlObject::~cHdlObject() = default;

void* cHdlObject::Handle() const {
  // The serial is compared on each call because the slot may have been emptied or refilled since.
  // On a mismatch the object's own handle_ is returned, which is null for pens, brushes and fonts,
  // and that tells callers to Fetch again.
  if (slot_ != nullptr && slot_->serial == serial_ && slot_->desc != nullptr)
    return slot_->desc->handle_;
  return handle_;
}

void* cHdlObject::Fetch() { return HdlCache().Get(*this); }

void cHdlObject::CountUp() {
  // Called on the copy made by CreateHandle, after its flags are set. Uncounted copies and types
  // outside the cache leave the numbers alone; Release takes off just what was added here.
  if (flags_.Test(kNotCounted) || type_ >= cHdlCache::kTypes) return;
  cHdlCache& c = HdlCache();
  if (++c.count_[type_] > c.peak_[type_]) c.peak_[type_] = c.count_[type_];
}

// For an object with a shared slot this only drops the link: the slot keeps its handle for the
// next equal description. A fixed slot is given back, and a handle held directly is destroyed. The
// derived destructors call it, since the base destructor does not.
void cHdlObject::Release(int all) {
  cHdlCache& c = HdlCache();
  if (slot_ != nullptr && slot_->serial == serial_ && slot_->fixed) c.GiveBackFixed(slot_);
  if (handle_ != nullptr) {
    // The count is of handles held by cache copies, so an object that merely refers to a slot must
    // not lower it.
    if (flags_.Test(kMadeForCache) && !flags_.Test(kNotCounted) && type_ < cHdlCache::kTypes)
      --c.count_[type_];
    // Menus need their own destroy call. System handles are shared and not ours to delete, and a
    // cursor's handle_ is only an id.
    if (type_ == kMenu)
      PfDestroyMenu(static_cast<tPfHmenu>(handle_));
    else if (!flags_.Test(kSystem) && type_ != kCursor)
      PfDeleteObject(static_cast<tPfHgdiobj>(handle_));
  }
  slot_ = nullptr;
  serial_ = 0;
  handle_ = nullptr;
  if (all) flags_.Clear(kNotCounted | kFixedSlot | kSystem | kSelected);
}

// ---- cBrush ----

cBrush::~cBrush() { Release(1); }

void* cBrush::SetColor(const cColor& c) {
  // Release comes first in each setter: it drops the old link and clears the flags of the former
  // kind, which would otherwise mark a new solid brush as a system handle.
  Release(1);
  kind_ = kSolid;
  color_ = c;
  // A system colour's brush belongs to the system, so it takes none of the counted places and is
  // not deleted.
  if (!c.IsRgb()) flags_.Set(kNotCounted | kSystem);
  return Fetch();
}

void* cBrush::SetStock(int index) {
  Release(1);
  kind_ = kStock;
  stock_ = index;
  flags_.Set(kNotCounted | kSystem);
  return Fetch();
}

void* cBrush::SetHalftone() {
  Release(1);
  kind_ = kHalftone;
  return Fetch();
}

void* cBrush::SetHatch() {
  Release(1);
  kind_ = kHatch;
  return Fetch();
}

namespace {
tPfHgdiobj PatternBrush(const uint16_t rows[8]) {
  // Each row is one 16-bit word, as bitmap rows are word-aligned, though only 8 pixels of it are
  // used.
  tPfHgdiobj bmp = PfCreateBitmap(8, 8, 1, 1, rows);
  if (bmp == nullptr) return nullptr;
  tPfHgdiobj br = PfCreatePatternBrush(bmp);
  // The pattern brush keeps its own copy of the bits, so the bitmap can go at once, even if making
  // the brush failed.
  PfDeleteObject(bmp);
  return br;
}
}  // namespace

cHdlObject* cBrush::CreateHandle() {
  tPfHgdiobj h = nullptr;
  switch (kind_) {
    case kSolid:
      h = color_.IsRgb() ? PfCreateSolidBrush(color_.ColorRef()) : PfGetSysColorBrush(color_.SysIndex());
      break;
    case kStock: h = PfGetStockObject(stock_); break;
    case kHalftone: {
      uint16_t rows[8];
      // Even and odd rows are bit complements of each other, which gives a one-pixel checkerboard.
      for (int i = 0; i < 8; ++i) rows[i] = (i & 1) ? 0xAAAA : 0x5555;
      h = PatternBrush(rows);
      break;
    }
    case kHatch: {
      const uint16_t rows[8] = {0x11, 0x22, 0x44, 0x88, 0x11, 0x22, 0x44, 0x88};
      h = PatternBrush(rows);
      break;
    }
    default: break;
  }
  // A brush without a kind ends here too, so a default-constructed brush has no handle.
  if (h == nullptr) return nullptr;
  auto* c = new cBrush;
  c->kind_ = kind_;
  c->color_ = color_;
  c->stock_ = stock_;
  // The copy inherits kSystem and kNotCounted, which later tell its Release not to delete or count
  // the handle. kSelected describes the asking object, so it is dropped.
  c->flags_ = cFlags((flags_.Bits() & ~kSelected) | kMadeForCache);
  c->handle_ = h;
  c->CountUp();
  return c;
}

int cBrush::Equals(const cHdlObject& o) const {
  if (o.Type() != kBrush) return 0;
  const auto& b = static_cast<const cBrush&>(o);
  if (b.kind_ != kind_) return 0;
  switch (kind_) {
    case kSolid: return b.color_.ColorRef() == color_.ColorRef();
    case kStock: return b.stock_ == stock_;
    // Halftone and hatch brushes have no parameters, so the same kind is enough and one slot
    // serves them all.
    default: return 1;
  }
}

// ---- cPen ----

cPen::~cPen() { Release(1); }

void* cPen::Set(const cColor& c, int width, int style) {
  Release(1);
  kind_ = kStyled;
  color_ = c;
  width_ = width;
  style_ = style;
  return Fetch();
}

void* cPen::SetStock(int index) {
  Release(1);
  kind_ = kStock;
  stock_ = index;
  flags_.Set(kNotCounted | kSystem);
  return Fetch();
}

cHdlObject* cPen::CreateHandle() {
  // A styled pen is created by us even for a system colour, so unlike a brush it is counted and
  // deleted. A pen with no kind gets no handle.
  tPfHgdiobj h = kind_ == kStyled  ? PfCreatePen(style_, width_, color_.ColorRef())
                 : kind_ == kStock ? PfGetStockObject(stock_)
                                   : nullptr;
  if (h == nullptr) return nullptr;
  auto* c = new cPen;
  c->kind_ = kind_;
  c->color_ = color_;
  c->width_ = width_;
  c->style_ = style_;
  c->stock_ = stock_;
  c->flags_ = cFlags((flags_.Bits() & ~kSelected) | kMadeForCache);
  c->handle_ = h;
  c->CountUp();
  return c;
}

int cPen::Equals(const cHdlObject& o) const {
  if (o.Type() != kPen) return 0;
  const auto& p = static_cast<const cPen&>(o);
  if (p.kind_ != kind_) return 0;
  // Stock pens differ only by index; colour, width and style are not looked at for them.
  if (kind_ == kStock) return p.stock_ == stock_;
  return p.style_ == style_ && p.width_ == width_ && p.color_.ColorRef() == color_.ColorRef();
}

// ---- cFont ----

cFont::~cFont() { Release(1); }

void* cFont::Set(const cString& face, int32_t size, uint32_t flags, uint8_t charset, cDC* dc) {
  Release(1);
  kind_ = kFromFace;
  face_ = face;
  size_ = size;
  flags_font_ = flags;
  charset_ = charset;
  // Zero and negative sizes are taken as the finished height, without any conversion.
  if (size <= 0) {
    height_ = size;
  } else if (dc != nullptr) {
    // Size is in tenths of a point and an inch has 720 of those: 90 (9 points) at 96 dpi gives 90
    // * 96 / 720 = 12 pixels.
    const int32_t px = PfMulDiv(size, dc->DeviceCaps(kPfLogPixelsY), 720);
    // Converting two points and taking the difference cancels the mapping's origin. The height is
    // then made negative whatever the axis direction, because GDI reads a negative height as
    // character height without internal leading.
    const cPoint a = dc->DPtoLP(cPoint(0, 0)), b = dc->DPtoLP(cPoint(0, px));
    height_ = -(b.y - a.y >= 0 ? b.y - a.y : a.y - b.y);
  } else {
    cDesktopDC screen;
    height_ = -PfMulDiv(size, screen.DeviceCaps(kPfLogPixelsY), 720);
  }
  return Fetch();
}

void* cFont::Set(const PfLogFont& lf) {
  Release(1);
  kind_ = kFromLogFont;
  lf_ = lf;
  // The caller's name may fill all 32 characters, so the last is forced to zero before it is read
  // as a string.
  lf_.lfFaceName[31] = '\0';
  face_ = lf_.lfFaceName;
  height_ = lf.lfHeight;
  // These fields mirror the record for the accessors; the font itself is created from lf_, so a
  // weight of 600 is kept although it sets no bold flag.
  flags_font_ = (lf.lfWeight >= 700 ? uint32_t(kBold) : 0u) | (lf.lfItalic ? uint32_t(kItalic) : 0u) |
                (lf.lfUnderline ? uint32_t(kUnderline) : 0u) |
                (lf.lfStrikeOut ? uint32_t(kStrikeOut) : 0u);
  charset_ = lf.lfCharSet;
  return Fetch();
}

cHdlObject* cFont::CreateHandle() {
  PfLogFont lf = lf_;
  if (kind_ == kFromFace) {
    lf = PfLogFont{};
    lf.lfHeight = height_;
    lf.lfOutPrecision = 4;   // OUT_TT_PRECIS
    lf.lfClipPrecision = 0;  // CLIP_DEFAULT_PRECIS
    lf.lfQuality = 2;        // PROOF_QUALITY
    lf.lfPitchAndFamily = 0; // DEFAULT_PITCH
    lf.lfWeight = (flags_font_ & kBold) != 0 ? 700 : 400;
    lf.lfItalic = (flags_font_ & kItalic) ? 1 : 0;
    lf.lfUnderline = (flags_font_ & kUnderline) ? 1 : 0;
    lf.lfStrikeOut = (flags_font_ & kStrikeOut) ? 1 : 0;
    lf.lfCharSet = charset_;
    // The record was zeroed above and the copy stops one character short, so a name longer than 31
    // characters is cut but still terminated.
    std::strncpy(lf.lfFaceName, face_.Text(), sizeof lf.lfFaceName - 1);
  } else if (kind_ != kFromLogFont) {
    return nullptr;
  }
  tPfHgdiobj h = PfCreateFontIndirect(&lf);
  if (h == nullptr) return nullptr;
  auto* c = new cFont;
  c->kind_ = kind_;
  c->face_ = face_;
  c->size_ = size_;
  c->height_ = height_;
  c->flags_font_ = flags_font_;
  c->charset_ = charset_;
  c->lf_ = lf;
  c->flags_ = cFlags((flags_.Bits() & ~kSelected) | kMadeForCache);
  c->handle_ = h;
  c->CountUp();
  return c;
}

int cFont::Equals(const cHdlObject& o) const {
  if (o.Type() != kFont) return 0;
  const auto& f = static_cast<const cFont&>(o);
  if (f.kind_ != kind_) return 0;
  // The comparison is bytewise and includes what follows the name's terminator. Leftover bytes
  // there can make equal fonts look different, which costs a second handle but never yields a
  // wrong font.
  if (kind_ == kFromLogFont) return std::memcmp(&f.lf_, &lf_, sizeof lf_) == 0;
  return f.height_ == height_ && f.flags_font_ == flags_font_ && f.face_ == face_;
}

// ---- cBitmap ----

cBitmap::~cBitmap() { Release(1); }

void* cBitmap::CreateCompatible(cDC& dc, int32_t w, int32_t h) {
  Release(1);
  // The bitmap sits in this object only until Fetch, where CreateHandle moves it into the slot's
  // copy. If the cache has no place, null is returned and handle_ stays here, to be deleted by the
  // next Release.
  handle_ = PfCreateCompatibleBitmap(dc.Handle(), w, h);
  if (handle_ == nullptr) return nullptr;
  w_ = w, h_ = h;
  // Fixed means neither shared nor recycled: the pixels are this object's content and could not be
  // made again from the description.
  flags_.Set(kFixedSlot);
  return Fetch();
}

cHdlObject* cBitmap::CreateHandle() {
  // This works once per bitmap, because the handle moves instead of being created; afterwards
  // there is nothing left to give.
  if (handle_ == nullptr) return nullptr;
  auto* c = new cBitmap;
  c->w_ = w_, c->h_ = h_;
  c->flags_ = cFlags((flags_.Bits() & ~kSelected) | kMadeForCache);
  c->handle_ = handle_;   // the copy takes the bitmap over
  handle_ = nullptr;
  c->CountUp();
  return c;
}

// ---- cRegion ----

cRegion::~cRegion() { Release(1); }

void cRegion::Release(int all) {
  // Forgetting a wrapped handle before the base Release keeps it from being deleted. Any region
  // created afterwards is owned, hence the reset of owned_.
  if (!owned_) handle_ = nullptr;   // a wrapped handle stays its owner's
  owned_ = true;
  cHdlObject::Release(all);
}

bool cRegion::CreateRect(const cRect& r) {
  Release(1);
  handle_ = PfCreateRectRgn(r.left, r.top, r.right, r.bottom);
  return handle_ != nullptr;
}

int cRegion::Combine(const cRegion& a, const cRegion& b, int mode) {
  // The combine call needs an existing region as its target, so an empty one is made when there is
  // none.
  if (handle_ == nullptr && !CreateEmpty()) return kPfRgnError;
  return PfCombineRgn(Gdi(), a.Gdi(), b.Gdi(), mode);
}

// ---- cCursor, cPopupMenu ----

cCursor::~cCursor() { Release(1); }

bool cCursor::LoadSystem(uint32_t id) {
  Release(1);
  // The id is checked for a real cursor first, then stored in handle_ itself; kSystem and the type
  // both keep Release from deleting it.
  if (PfCursorXid(id) == 0) return false;
  handle_ = reinterpret_cast<void*>(uintptr_t(id));
  flags_.Set(kSystem);
  return true;
}

bool cCursor::Load(uint32_t) {
  Release(1);
  return false;
}

cPopupMenu::~cPopupMenu() { Release(1); }

// The resource's first submenu is taken out of it and kept; the rest of the
// resource goes at once.
bool cPopupMenu::Load(uint32_t resourceId) {
  Release(1);
  tPfHmenu top = PfLoadMenu(resourceId);
  if (top == nullptr) return false;
  tPfHmenu sub = PfGetSubMenu(top, 0);
  // Destroying a menu also destroys its submenus, so the one to keep must be detached before top
  // goes.
  if (sub != nullptr) PfRemoveMenu(top, 0, kPfMfByPosition);
  PfDestroyMenu(top);
  handle_ = sub;
  return sub != nullptr;
}

int cPopupMenu::Track(tPfHwnd wnd, const cPoint& clientPoint) {
  if (handle_ == nullptr) return 0;
  PfPoint pt{clientPoint.x, clientPoint.y};
  // The menu is placed in screen coordinates, so the client point is converted, and a failure
  // there shows no menu.
  if (!PfClientToScreen(wnd, &pt)) return 0;
  return int(PfTrackPopupMenu(static_cast<tPfHmenu>(handle_), kPfTpmLeftButton, pt.x, pt.y, wnd));
}

bool cPopupMenu::Check(uint32_t item, bool check) {
  if (handle_ == nullptr) return false;
  // The call returns the item's earlier state, so an unknown item gives false just like an
  // unchecked one.
  return PfCheckMenuItem(static_cast<tPfHmenu>(handle_), item,
                         kPfMfByCommand | (check ? kPfMfChecked : kPfMfUnchecked)) ==
         kPfMfChecked;
}

bool cPopupMenu::DeleteItem(uint32_t position) {
  if (handle_ == nullptr) return false;
  return PfDeleteMenu(static_cast<tPfHmenu>(handle_), position, kPfMfByPosition);
}

// ---- cHdlCache ----

bool cHdlCache::Prepare() {
  if (prepared_) return true;
  // Four types with 32 counted places need 128 slots; the rest serve uncounted handles, and Get
  // allocates more when the free list runs dry.
  for (int i = 0; i < kSlots; ++i) free_.Append(new cHdlCacheSlot);
  prepared_ = true;
  return true;
}

void cHdlCache::Empty(cHdlCacheSlot* s) {
  // Deleting the copy also lowers the type's count, which is how recycling makes room for one new
  // handle.
  delete s->desc;   // its destructor releases the handle
  s->desc = nullptr;
  // Live serials start at 1, so 0 cuts off every object that still remembers this slot.
  s->serial = 0;
  s->fixed = false;
  s->orphan = false;
  s->uses = 0;
}

void* cHdlCache::Get(cHdlObject& obj) {
  const int t = obj.Type();
  // Regions, cursors and menus are not cached and simply get back the handle they hold.
  if (t < 1 || t >= kTypes) return obj.handle_;
  Prepare();
  inst::cListDL& list = lists_[t];
  const bool fixed = obj.Flags().Test(cHdlObject::kFixedSlot);
  cHdlCacheSlot* s = nullptr;
  if (!fixed) {
    for (auto* e = list.First(); e != nullptr; e = list.Next()) {
      auto* c = static_cast<cHdlCacheSlot*>(e);
      // Fixed slots are passed over, so nobody is given another object's bitmap.
      if (!c->fixed && c->desc != nullptr && c->desc->Equals(obj)) {
        list.Remove(c);   // most recently used: to the tail
        list.Append(c);
        obj.slot_ = c;
        obj.serial_ = c->serial;
        return obj.Handle();
      }
    }
  }
  // Uncounted objects (system brushes, stock objects) never take one of
  // the type's 32 places, nor give one up.
  if (obj.Flags().Test(cHdlObject::kNotCounted) || count_[t] < kPerType) {
    if (auto* e = free_.First()) {
      s = static_cast<cHdlCacheSlot*>(e);
      free_.Remove(s);
    } else {
      s = new cHdlCacheSlot;
    }
  } else {
    for (auto* e = list.First(); e != nullptr; e = list.Next()) {
      auto* c = static_cast<cHdlCacheSlot*>(e);
      // The search starts at the oldest slot. Pinned and fixed ones must keep their handles, and
      // emptying an uncounted one would not lower the count.
      if (c->fixed || c->uses > 0 || c->desc == nullptr ||
          c->desc->Flags().Test(cHdlObject::kNotCounted))
        continue;
      list.Remove(c);
      // The old handle goes before the new one is made, so the count runs 32, 31, 32 and never
      // exceeds the limit.
      Empty(c);
      s = c;
      break;
    }
    if (s == nullptr) return nullptr;   // every handle is pinned
  }
  cHdlObject* d = obj.CreateHandle();
  if (d == nullptr) {
    // The slot is empty here, whether it was free or just recycled, so it can go straight to the
    // free list.
    free_.Append(s);
    return nullptr;
  }
  s->desc = d;
  s->fixed = fixed;
  s->uses = 0;
  s->orphan = false;
  // A fresh serial for each filling lets earlier owners of the same slot see that it is no longer
  // theirs.
  s->serial = ++serial_;
  list.Append(s);
  obj.slot_ = s;
  obj.serial_ = s->serial;
  return obj.Handle();
}

void cHdlCache::Use(cHdlCacheSlot* s) {
  if (s != nullptr) ++s->uses;
}

void cHdlCache::Unuse(cHdlCacheSlot* s) {
  // The guard keeps the count from going below zero, and null stands for a selection without a
  // slot.
  if (s == nullptr || s->uses <= 0) return;
  if (--s->uses == 0 && s->fixed && s->orphan) GiveBackFixed(s);
}

void cHdlCache::GiveBackFixed(cHdlCacheSlot* s) {
  if (s->uses > 0) {
    // GDI does not delete a bitmap that is selected into a DC, so the slot is only marked, and
    // Unuse calls back here when the count reaches 0.
    s->orphan = true;   // goes back when the last DC lets go
    return;
  }
  // The type is read before Empty deletes the description, as it tells which list holds the slot.
  const int t = s->desc != nullptr ? s->desc->Type() : 0;
  if (t >= 1 && t < kTypes) lists_[t].Remove(s);
  Empty(s);
  free_.Append(s);
}

void cHdlCache::ReleaseAll() {
  for (inst::cListDL& list : lists_) {
    for (auto* e = list.First(); e != nullptr; e = list.Next()) {
      auto* s = static_cast<cHdlCacheSlot*>(e);
      list.Remove(s);
      Empty(s);
      delete s;
    }
  }
  for (auto* e = free_.First(); e != nullptr; e = free_.Next()) {
    free_.Remove(e);
    delete static_cast<cHdlCacheSlot*>(e);
  }
  // A later Get can then build the slots anew. Objects read their slot through a plain pointer,
  // even in Release, so those still linked must be released before this method runs.
  prepared_ = false;
}
