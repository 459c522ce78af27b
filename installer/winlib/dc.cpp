// dc.cpp - the device contexts of the window library.
#include "installer/winlib/dc.h"

#include <cstdlib>

namespace {
// The frame of r with widths w: r minus r shrunk by w (clipped to r).
void FrameRegion(const cRect& r, const cPoint& w, cRegion* out) {
  // The frame is a ring: the region of r minus the region of r moved in by w on each side. For r =
  // (0,0,100,100) and w = (3,3) the inner rectangle is (3,3,97,97), which leaves a border 3 wide.
  cRegion outer, inner;
  outer.CreateRect(r);
  cRect in(r.left + w.x, r.top + w.y, r.right - w.x, r.bottom - w.y);
  cRect clipped;
  // When the widths use up the whole rectangle, Intersect reports nothing left; the inner region
  // is then empty and all of r counts as frame.
  if (!clipped.Intersect(in, r)) clipped = cRect();
  inner.CreateRect(clipped);
  out->CreateEmpty();
  out->Combine(outer, inner, kPfRgnDiff);
}
}  // namespace

// The derived destructors have already detached and set hdc_ to null, so this does work only for a
// plain cDC around a borrowed handle: its selections are put back and the handle itself is left
// alone.
cDC::~cDC() { Detach(); }

void cDC::Detach() {
  if (hdc_ != nullptr) Restore(5);
}

// A region goes to the clip instead of the selection arrays and pins no slot. For types 1 to 4 the
// handle is found first, then selected, and the slot is pinned so that the cache can't recycle it
// while the DC uses it.
bool cDC::Select(cHdlObject& obj) {
  const int t = obj.Type();
  if (t == cHdlObject::kRegion) return SetClip(static_cast<cRegion*>(&obj)) != kPfRgnError;
  if (t < 1 || t > 4 || hdc_ == nullptr) return false;
  void* h = obj.Handle();
  if (h == nullptr) h = obj.Fetch();
  if (h == nullptr) return false;
  tPfHgdiobj prev = PfSelectObject(hdc_, static_cast<tPfHgdiobj>(h));
  cHdlCache& c = HdlCache();
  // Only a slot that still carries the object's serial may be pinned; after recycling it belongs
  // to another description. An object with a handle of its own has no slot, and Use accepts the
  // null.
  cHdlCacheSlot* slot = obj.Slot() != nullptr && obj.Slot()->serial == obj.Serial() ? obj.Slot() : nullptr;
  // The new slot is counted up before the old one is counted down. Selecting the same object twice
  // therefore goes from 1 to 2 and back to 1, and never touches 0, where an orphaned fixed slot
  // would be freed.
  c.Use(slot);
  // Only the first displaced object is remembered, since it was there before this class selected
  // anything. Later selections displace objects of this class, which must not be put back at the
  // end.
  if (selected_[t - 1] == nullptr && displaced_[t - 1] == nullptr) displaced_[t - 1] = prev;
  if (slots_[t - 1] != nullptr) c.Unuse(slots_[t - 1]);
  slots_[t - 1] = slot;
  selected_[t - 1] = &obj;
  obj.flags_.Set(cHdlObject::kSelected);
  return true;
}

void cDC::Restore(int type) {
  for (int t = 1; t <= 4; ++t) {
    if (type != 5 && type != t) continue;
    // The displaced object goes in before Unuse, because Unuse can free the handle of an orphaned
    // bitmap, and that must no longer be selected then.
    if (displaced_[t - 1] != nullptr) PfSelectObject(hdc_, displaced_[t - 1]);
    displaced_[t - 1] = nullptr;
    HdlCache().Unuse(slots_[t - 1]);
    slots_[t - 1] = nullptr;
    selected_[t - 1] = nullptr;
  }
}

void cDC::MetricMapping() {
  // The mode comes before the extents, since in GDI the fixed mapping modes ignore calls that set
  // extents.
  PfSetMapMode(hdc_, kPfMmAnisotropic);
  int64_t wx = 1000000, wy = 1000000;
  // The viewport gets the pixels of 10 metres, so with a window extent of 1,000,000 one logical
  // unit is 0.01 mm. At 96 dpi that is 37795 pixels; six halvings turn 1000000 : 37795 into 15625
  // : 590.
  int64_t vx = PfMulDiv(DeviceCaps(kPfLogPixelsX), 100000, 254);
  int64_t vy = PfMulDiv(DeviceCaps(kPfLogPixelsY), 100000, 254);
  if (zoom_ != nullptr) {
    vx = int64_t(double(vx) * zoom_->percent / 100.0);
    vy = int64_t(double(vy) * zoom_->percent / 100.0);
  }
  while (wx > 0x4000 || std::llabs(vx) > 0x4000) wx /= 2, vx /= 2;
  while (wy > 0x4000 || std::llabs(vy) > 0x4000) wy /= 2, vy /= 2;
  PfSetWindowExtEx(hdc_, int32_t(wx), int32_t(wy), nullptr);
  // A small zoom or the halving can bring a viewport extent down to 0, which is no valid scale, so
  // 1 takes its place.
  PfSetViewportExtEx(hdc_, int32_t(vx == 0 ? 1 : vx), int32_t(vy == 0 ? 1 : vy), nullptr);
}

cPoint cDC::DPtoLP(const cPoint& p, bool useZoom) const {
  // Taking the origin off before the conversion and adding it again afterwards scales around that
  // point: the origin itself maps to itself as long as the DC's own origins are zero.
  const cPoint o = useZoom && zoom_ ? zoom_->origin : cPoint();
  PfPoint q{p.x - o.x, p.y - o.y};
  PfDPtoLP(hdc_, &q, 1);
  return cPoint(q.x + o.x, q.y + o.y);
}

cPoint cDC::LPtoDP(const cPoint& p, bool useZoom) const {
  const cPoint o = useZoom && zoom_ ? zoom_->origin : cPoint();
  PfPoint q{p.x - o.x, p.y - o.y};
  PfLPtoDP(hdc_, &q, 1);
  return cPoint(q.x + o.x, q.y + o.y);
}

cRect cDC::DPtoLP(const cRect& r, bool useZoom) const {
  const cPoint a = DPtoLP(cPoint(r.left, r.top), useZoom), b = DPtoLP(cPoint(r.right, r.bottom), useZoom);
  return cRect(a.x, a.y, b.x, b.y);
}

cRect cDC::LPtoDP(const cRect& r, bool useZoom) const {
  const cPoint a = LPtoDP(cPoint(r.left, r.top), useZoom), b = LPtoDP(cPoint(r.right, r.bottom), useZoom);
  return cRect(a.x, a.y, b.x, b.y);
}

void cDC::SaveMapping() {
  // There is one record per DC, so a second save overwrites the first.
  saved_.mode = PfGetMapMode(hdc_);
  PfGetWindowExtEx(hdc_, &saved_.wext);
  PfGetViewportExtEx(hdc_, &saved_.vext);
  PfGetWindowOrgEx(hdc_, &saved_.worg);
  PfGetViewportOrgEx(hdc_, &saved_.vorg);
}

void cDC::RestoreMapping() {
  // Mode 0 means that nothing was saved yet. The record is kept after a restore, so the same
  // mapping can be restored repeatedly.
  if (saved_.mode == 0) return;
  PfSetMapMode(hdc_, saved_.mode);
  PfSetWindowExtEx(hdc_, saved_.wext.cx, saved_.wext.cy, nullptr);
  PfSetViewportExtEx(hdc_, saved_.vext.cx, saved_.vext.cy, nullptr);
  PfSetWindowOrgEx(hdc_, saved_.worg.x, saved_.worg.y, nullptr);
  PfSetViewportOrgEx(hdc_, saved_.vorg.x, saved_.vorg.y, nullptr);
}

cRect cDC::ClipBox() const {
  PfRect r{};
  PfGetClipBox(hdc_, &r);
  return cRect(r);
}

// As in GDI, both setters return the colour that was in force before, which lets a caller put it
// back.
cColor cDC::SetTextColor(const cColor& c) { return cColor::FromRef(PfSetTextColor(hdc_, c.ColorRef())); }
cColor cDC::SetBkColor(const cColor& c) { return cColor::FromRef(PfSetBkColor(hdc_, c.ColorRef())); }

bool cDC::FillRect(const cRect& r, cBrush& b) {
  // The brush is handed over for this one call and not selected, so its slot needs no pin. Fetch
  // runs when the brush has no handle yet or its slot was recycled.
  void* h = b.Handle() ? b.Handle() : b.Fetch();
  const PfRect p = r.Pf();
  return h != nullptr && PfFillRect(hdc_, &p, static_cast<tPfHgdiobj>(h)) != 0;
}

bool cDC::FrameRect(const cRect& r, cBrush& b) {
  void* h = b.Handle() ? b.Handle() : b.Fetch();
  const PfRect p = r.Pf();
  return h != nullptr && PfFrameRect(hdc_, &p, static_cast<tPfHgdiobj>(h)) != 0;
}

void cDC::Frame3D(const cRect& r, cPen& tl, cPen& br) {
  void* a = tl.Handle() ? tl.Handle() : tl.Fetch();
  void* b = br.Handle() ? br.Handle() : br.Fetch();
  if (a == nullptr || b == nullptr) return;
  tPfHgdiobj old = PfSelectObject(hdc_, static_cast<tPfHgdiobj>(a));
  // GDI lines leave out their end point. For (0,0,10,10) the first pen stops short of (9,0), the
  // second starts there, and its last line runs to x = -1 so that pixel (0,9) is covered too. Both
  // shared corners thus end up in br.
  MoveTo(r.left, r.bottom - 1);
  LineTo(r.left, r.top);
  LineTo(r.right - 1, r.top);
  PfSelectObject(hdc_, static_cast<tPfHgdiobj>(b));
  LineTo(r.right - 1, r.bottom - 1);
  LineTo(r.left - 1, r.bottom - 1);
  if (old != nullptr) PfSelectObject(hdc_, old);
}

bool cDC::InvertRect(const cRect& r) {
  const PfRect p = r.Pf();
  return PfInvertRect(hdc_, &p);
}

bool cDC::DrawEdge(cRect& r, uint32_t edge, uint32_t flags) {
  PfRect p = r.Pf();
  const bool ok = PfDrawEdge(hdc_, &p, edge, flags);
  // The call may shrink the rectangle to the area inside the edge, so the result goes back to the
  // caller.
  r = cRect(p);
  return ok;
}

void cDC::DragFrame(const cRect& r, const cPoint& w, cBrush& brush, const cRect& old,
                    const cPoint& ow, cBrush& ob) {
  // Regions are in device units; the rectangles in logical ones.
  const cRect dr = LPtoDP(r), dold = LPtoDP(old);
  // Subtracting the converted zero point removes the origin offset and leaves a pure size. It can
  // be negative when an axis is flipped, hence the abs below.
  const cPoint dw = LPtoDP(w) - LPtoDP(cPoint());
  const cPoint dow = LPtoDP(ow) - LPtoDP(cPoint());
  auto paint = [this](const cRegion& rgn, cBrush& b) {
    void* h = b.Handle() ? b.Handle() : b.Fetch();
    if (h == nullptr) return;
    PfSelectClipRgn(hdc_, rgn.Gdi());
    tPfHgdiobj prev = PfSelectObject(hdc_, static_cast<tPfHgdiobj>(h));
    // The clip box comes back in logical units, which PatBlt expects, although the region was
    // given in device units.
    const cRect box = ClipBox();
    PatBlt(box, kPfPatInvert);
    if (prev != nullptr) PfSelectObject(hdc_, prev);
    PfSelectClipRgn(hdc_, nullptr);
  };
  cRegion fresh;
  FrameRegion(dr, cPoint(std::abs(dw.x), std::abs(dw.y)), &fresh);
  if (old.IsEmpty()) {
    paint(fresh, brush);
    return;
  }
  cRegion prior;
  FrameRegion(dold, cPoint(std::abs(dow.x), std::abs(dow.y)), &prior);
  // Inverting twice restores the pixels. With one brush, the pixels in both frames would be taken
  // out and put in again, so only the XOR of the frames is painted, which avoids flicker. Equal
  // descriptions share a cached handle, so comparing handles finds equal brushes too.
  if (&brush == &ob || brush.Handle() == ob.Handle()) {
    cRegion diff;
    diff.CreateEmpty();
    diff.Combine(fresh, prior, kPfRgnXor);
    paint(diff, brush);
  } else {
    paint(prior, ob);
    paint(fresh, brush);
  }
}

bool cDC::Polygon(const cPoint* pts, int n, const cColor& c) {
  cBrush b(c);
  cPen p(c);
  void* hb = b.Handle();
  void* hp = p.Handle();
  // The constructors have already asked the cache for handles; null means creation failed or every
  // place of the type is pinned.
  if (hb == nullptr || hp == nullptr || pts == nullptr || n < 2) return false;
  tPfHgdiobj ob = PfSelectObject(hdc_, static_cast<tPfHgdiobj>(hb));
  tPfHgdiobj op = PfSelectObject(hdc_, static_cast<tPfHgdiobj>(hp));
  std::vector<PfPoint> v;
  for (int i = 0; i < n; ++i) v.push_back(PfPoint{pts[i].x, pts[i].y});
  const bool ok = PfPolygon(hdc_, v.data(), n);
  if (ob != nullptr) PfSelectObject(hdc_, ob);
  if (op != nullptr) PfSelectObject(hdc_, op);
  return ok;
}

cString cDC::FaceName() const {
  char face[32];
  PfGetTextFace(hdc_, sizeof face, face);
  return cString(face);
}

cPoint cDC::TextExtent(const cString& s) const {
  PfSize sz{};
  PfGetTextExtentPoint32(hdc_, s.Text(), s.Length(), &sz);
  return cPoint(sz.cx, sz.cy);
}

bool cDC::ExtTextOut(int32_t x, int32_t y, uint32_t opt, const cRect* r, const cString& s,
                     const int32_t* dx) {
  PfRect p{};
  if (r != nullptr) p = r->Pf();
  return PfExtTextOut(hdc_, x, y, opt, r ? &p : nullptr, s.Text(), s.Length(), dx);
}

int cDC::DrawText(const cString& s, cRect& r, uint32_t format) {
  PfRect p = r.Pf();
  const int h = PfDrawText(hdc_, s.Text(), s.Length(), &p, format);
  // With a calculate-only format the call changes the rectangle instead of drawing, so it is
  // copied back.
  r = cRect(p);
  return h;
}

// ---- the derived contexts ----

cPaintDC::cPaintDC(tPfHwnd w) {
  wnd_ = w;
  hdc_ = PfBeginPaint(w, &ps_);
}

cPaintDC::~cPaintDC() {
  // Selections are put back while the handle is still valid; after EndPaint there would be no DC
  // to select into. The other destructors keep the same order.
  Detach();
  if (hdc_ != nullptr) PfEndPaint(wnd_, &ps_);
  hdc_ = nullptr;
}

cWindowDC::cWindowDC(tPfHwnd w) {
  wnd_ = w;
  // As in GDI, this DC covers the client area, not the window's border and title.
  hdc_ = PfGetDC(w);
}

cWindowDC::~cWindowDC() {
  Detach();
  if (hdc_ != nullptr) PfReleaseDC(wnd_, hdc_);
  hdc_ = nullptr;
}

cDesktopDC::cDesktopDC() { hdc_ = PfGetScreenDC(); }

cDesktopDC::~cDesktopDC() {
  Detach();
  if (hdc_ != nullptr) PfReleaseDC(nullptr, hdc_);
  hdc_ = nullptr;
}

cMemDC::cMemDC(const cDC* compatible) {
  hdc_ = PfCreateCompatibleDC(compatible ? compatible->Handle() : nullptr);
  deleteOnRelease_ = true;
}

cMemDC::~cMemDC() { Delete(); }

void cMemDC::Delete() {
  // Detaching first frees a selected bitmap from the DC, so the bitmap outlives it. With hdc_ set
  // to null below, a second call, such as the destructor's after an explicit Delete, does nothing.
  Detach();
  if (hdc_ != nullptr && deleteOnRelease_) PfDeleteDC(hdc_);
  hdc_ = nullptr;
}
