// dc.h - device contexts: cDC and cPaintDC, cWindowDC, cDesktopDC, cMemDC.
// Owns: the DC handle, which objects a selection displaced (to put back),
// which are selected (their slots' use counts), the mapping record and the
// metric mapping, the 3D frame and the drag frame.
// A handle object stays selected (its slot pinned in the cache) until it
// is replaced or put back; a DC puts everything back when it goes.
#pragma once

#include <cstdint>
#include <vector>

#include "installer/lists.h"
#include "installer/winlib/handles.h"
#include "installer/winlib/text.h"
#include "installer/winlib/values.h"
#include "platform/window/pf_gdi.h"

// A zoom in percent, applied to the metric mapping, and the logical point
// that stays in place.
struct cZoom {
  double percent = 100.0;
  cPoint origin;
};

class cDC : public inst::cListElmDL {
 public:
  cDC() = default;
  // Wraps a handle it does not own (a WM_ERASEBKGND's DC).
  explicit cDC(tPfHdc h) : hdc_(h) {}
  cDC(const cDC&) = delete;
  cDC& operator=(const cDC&) = delete;
  virtual ~cDC();

  tPfHdc Handle() const { return hdc_; }
  tPfHwnd Window() const { return wnd_; }
  void SetZoom(const cZoom* z) { zoom_ = z; }

  // Selects obj (its handle from the cache when it has none); the first
  // object displaced of its type is kept. False without a handle.
  bool Select(cHdlObject& obj);
  // Puts back the displaced object of type (1-4), or of all types (5).
  void Restore(int type);
  tPfHgdiobj SelectRaw(tPfHgdiobj h) { return PfSelectObject(hdc_, h); }

  // MM_ANISOTROPIC with window extents 1,000,000 and viewport extents
  // MulDiv(LOGPIXELS, 100000, 254) (times the zoom's percent / 100), the
  // extents of each axis halved together until both are at most 0x4000.
  void MetricMapping();
  void SetWindowOrg(const cPoint& p) { PfSetWindowOrgEx(hdc_, p.x, p.y, nullptr); }
  void SetViewportOrg(const cPoint& p) { PfSetViewportOrgEx(hdc_, p.x, p.y, nullptr); }
  // Conversions; useZoom applies the zoom's origin around them.
  cPoint DPtoLP(const cPoint& p, bool useZoom = false) const;
  cPoint LPtoDP(const cPoint& p, bool useZoom = false) const;
  cRect DPtoLP(const cRect& r, bool useZoom = false) const;
  cRect LPtoDP(const cRect& r, bool useZoom = false) const;
  void SaveMapping();
  void RestoreMapping();

  int SetClip(const cRegion* rgn) { return PfSelectClipRgn(hdc_, rgn ? rgn->Gdi() : nullptr); }
  cRect ClipBox() const;
  int ExcludeClip(const cRect& r) { return PfExcludeClipRect(hdc_, r.left, r.top, r.right, r.bottom); }

  cColor SetTextColor(const cColor& c);
  cColor TextColor() const { return cColor::FromRef(PfGetTextColor(hdc_)); }
  cColor SetBkColor(const cColor& c);
  cColor BkColor() const { return cColor::FromRef(PfGetBkColor(hdc_)); }
  int SetBkMode(int mode) { return PfSetBkMode(hdc_, mode); }

  bool MoveTo(int32_t x, int32_t y) { return PfMoveToEx(hdc_, x, y, nullptr); }
  bool MoveTo(const cPoint& p) { return MoveTo(p.x, p.y); }
  bool LineTo(int32_t x, int32_t y) { return PfLineTo(hdc_, x, y); }
  bool LineTo(const cPoint& p) { return LineTo(p.x, p.y); }
  bool Rectangle(const cRect& r) { return PfRectangle(hdc_, r.left, r.top, r.right, r.bottom); }
  bool FillRect(const cRect& r, cBrush& b);
  bool FrameRect(const cRect& r, cBrush& b);
  // Top and left lines with tl, bottom and right with br; the right and
  // bottom lines one pixel longer.
  void Frame3D(const cRect& r, cPen& tl, cPen& br);
  bool InvertRect(const cRect& r);
  bool DrawEdge(cRect& r, uint32_t edge, uint32_t flags);
  // XORs the frame of r (widths w) in with brush, taking the frame of old
  // (widths ow, its brush ob) away; with equal brushes only the difference
  // of both frames is painted. An empty old draws the new frame only.
  void DragFrame(const cRect& r, const cPoint& w, cBrush& brush, const cRect& old,
                 const cPoint& ow, cBrush& ob);
  bool Polygon(const cPoint* pts, int n, const cColor& c);

  cString FaceName() const;
  bool TextMetrics(PfTextMetricFull* out) const { return PfGetTextMetricsFull(hdc_, out); }
  bool CharWidth(uint32_t first, uint32_t last, int32_t* out) const {
    return PfGetCharWidth(hdc_, first, last, out);
  }
  cPoint TextExtent(const cString& s) const;
  uint32_t SetTextAlign(uint32_t a) { return PfSetTextAlign(hdc_, a); }
  bool SetTextJustification(int32_t extra, int32_t breaks) {
    return PfSetTextJustification(hdc_, extra, breaks);
  }
  bool ExtTextOut(int32_t x, int32_t y, uint32_t opt, const cRect* r, const cString& s,
                  const int32_t* dx = nullptr);
  int DrawText(const cString& s, cRect& r, uint32_t format);
  int DeviceCaps(int index) const { return PfGetDeviceCaps(hdc_, index); }

  bool PatBlt(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t rop) {
    return PfPatBlt(hdc_, x, y, w, h, rop);
  }
  bool PatBlt(const cRect& r, uint32_t rop) { return PatBlt(r.left, r.top, r.Width(), r.Height(), rop); }
  bool BitBlt(int32_t x, int32_t y, int32_t w, int32_t h, cDC& src, int32_t sx, int32_t sy,
              uint32_t rop) {
    return PfBitBlt(hdc_, x, y, w, h, src.hdc_, sx, sy, rop);
  }
  bool StretchBlt(int32_t x, int32_t y, int32_t w, int32_t h, cDC& src, int32_t sx, int32_t sy,
                  int32_t sw, int32_t sh, uint32_t rop) {
    return PfStretchBlt(hdc_, x, y, w, h, src.hdc_, sx, sy, sw, sh, rop);
  }

  cHdlObject* Selected(int type) const { return type >= 1 && type <= 4 ? selected_[type - 1] : nullptr; }

 protected:
  // Called by the derived destructors before they free the handle.
  void Detach();

  tPfHdc hdc_ = nullptr;
  tPfHwnd wnd_ = nullptr;
  bool deleteOnRelease_ = false;
  const cZoom* zoom_ = nullptr;
  tPfHgdiobj displaced_[4] = {};
  cHdlObject* selected_[4] = {};
  cHdlCacheSlot* slots_[4] = {};   // the slots pinned by the selections
  PfPaintStruct ps_{};
  struct Mapping {
    int mode = 0;
    PfSize wext{}, vext{};
    PfPoint worg{}, vorg{};
  } saved_;
};

class cPaintDC : public cDC {
 public:
  explicit cPaintDC(tPfHwnd w);
  ~cPaintDC() override;
  const PfPaintStruct& Paint() const { return ps_; }
};

class cWindowDC : public cDC {
 public:
  explicit cWindowDC(tPfHwnd w);
  ~cWindowDC() override;
};

class cDesktopDC : public cDC {
 public:
  cDesktopDC();
  ~cDesktopDC() override;
};

class cMemDC : public cDC {
 public:
  explicit cMemDC(const cDC* compatible = nullptr);
  ~cMemDC() override;
  // The deleting release: puts everything back and deletes the DC.
  void Delete();
};
