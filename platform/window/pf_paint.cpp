// pf_paint.cpp - device contexts, GDI objects, drawing and text.
// A DC draws straight onto its drawable (a window, the root, or the pixmap
// of the bitmap selected into a memory DC) through a GC of its own and an
// XftDraw, clipped to the paint area and its clip region. Brushes and pens
// of one's own are GCs whose state is copied into the DC's GC for each
// call; stock ones are drawn from their description. Logical coordinates
// become pixels through the DC's mapping, computed here.
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrender.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/window/pf_wintern.h"

namespace {

// Stock objects, never freed: WHITE_BRUSH .. BLACK_BRUSH, NULL_BRUSH,
// WHITE_PEN, BLACK_PEN, NULL_PEN.
PfGdiObj* Stock(int which) {
  static PfGdiObj* objs = [] {
    // From malloc: a program's own operator new may have a heap whose life
    // ends before the process's (the installer's).
    auto* o = static_cast<PfGdiObj*>(std::malloc(sizeof(PfGdiObj) * 9));
    const uint32_t brushes[5] = {PfRgb(255, 255, 255), PfRgb(192, 192, 192),
                                 PfRgb(128, 128, 128), PfRgb(64, 64, 64), PfRgb(0, 0, 0)};
    for (int i = 0; i < 5; ++i) new (&o[i]) PfGdiObj(PfGdiKind::kBrush, true, brushes[i]);
    new (&o[kPfNullBrush]) PfGdiObj(PfGdiKind::kBrush, true, 0);
    new (&o[kPfWhitePen]) PfGdiObj(PfGdiKind::kPen, true, PfRgb(255, 255, 255));
    new (&o[kPfBlackPen]) PfGdiObj(PfGdiKind::kPen, true, 0);
    new (&o[kPfNullPen]) PfGdiObj(PfGdiKind::kPen, true, 0);
    // The two null objects are recognised by these marks: UseBrush and UsePen return false on
    // them, and the caller leaves out the fill or the outline.
    o[kPfNullBrush].hollow = true;
    o[kPfNullPen].style = kPfPsNull;
    return o;
  }();
  // The nine objects are one array indexed by the stock number, with kPfNullPen as the last. The
  // pointers lie inside one block, so they must never reach FreeObj; the stock flag makes
  // PfDeleteObject pass them by.
  return which >= 0 && which <= kPfNullPen ? &objs[which] : nullptr;
}

// The classic Windows palette of GetSysColor.
constexpr uint32_t kSysColors[31] = {
    PfRgb(192, 192, 192), PfRgb(0, 128, 128),   PfRgb(0, 0, 128),     PfRgb(128, 128, 128),
    PfRgb(192, 192, 192), PfRgb(255, 255, 255), PfRgb(0, 0, 0),       PfRgb(0, 0, 0),
    PfRgb(0, 0, 0),       PfRgb(255, 255, 255), PfRgb(192, 192, 192), PfRgb(192, 192, 192),
    PfRgb(128, 128, 128), PfRgb(0, 0, 128),     PfRgb(255, 255, 255), PfRgb(192, 192, 192),
    PfRgb(128, 128, 128), PfRgb(128, 128, 128), PfRgb(0, 0, 0),       PfRgb(192, 192, 192),
    PfRgb(255, 255, 255), PfRgb(0, 0, 0),       PfRgb(223, 223, 223), PfRgb(0, 0, 0),
    PfRgb(255, 255, 225), PfRgb(192, 192, 192), PfRgb(0, 0, 255),     PfRgb(16, 132, 208),
    PfRgb(128, 128, 128), PfRgb(0, 0, 128),     PfRgb(192, 192, 192)};

// Position of the lowest set bit, 0 for an empty mask. For a 16-bit visual with red mask 0xF800 it
// is 11, and MaskBits gives 5.
int MaskShift(unsigned long m) {
  int s = 0;
  while (m != 0 && (m & 1) == 0) m >>= 1, ++s;
  return s;
}
int MaskBits(unsigned long m) {
  int n = 0;
  for (; m != 0; m >>= 1) n += int(m & 1);
  return n;
}

// Red, green and blue (0-255) as a pixel of the true-colour visual v.
unsigned long TruePixel(const Visual* v, uint32_t r, uint32_t g, uint32_t b) {
  auto part = [](uint32_t c, unsigned long mask) {
    const int bits = MaskBits(mask);
    // Scales an 8-bit channel to the mask's width and moves it into place. With mask 0xF800, 255
    // becomes 255 >> 3 = 31, then 31 << 11 = 0xF800; a 10-bit channel gets 255 << 2 = 1020.
    return (bits >= 8 ? c << (bits - 8) : c >> (8 - bits)) << MaskShift(mask);
  };
  return part(r, v->red_mask) | part(g, v->green_mask) | part(b, v->blue_mask);
}

XRenderColor RenderColor(uint32_t colorref) {
  // XRender channels have 16 bits. Multiplying by 257 repeats the byte, so 0xFF becomes 0xFFFF and
  // 0x80 becomes 0x8080, and full white stays full white.
  auto c16 = [](uint32_t c) { return uint16_t(c * 257); };
  return XRenderColor{c16(colorref & 0xFF), c16(colorref >> 8 & 0xFF),
                      c16(colorref >> 16 & 0xFF), 0xFFFF};
}

// The test drawing calls make first. It fails for a null DC, a lost connection and a memory DC
// into which no bitmap with a pixmap has been selected, since such a DC has neither GC nor
// drawable.
bool Usable(const PfDc* dc) {
  return dc != nullptr && dc->q != nullptr && !dc->q->lost && dc->gc != nullptr &&
         dc->drawable != 0;
}

// A pixel of colorref for the DC's depth (1: white is 1).
unsigned long DcPixel(const PfDc* dc, uint32_t colorref) {
  // A one-bit drawable has no colours: anything but pure black is set, so dark grey counts as 1
  // too.
  if (dc->depth == 1) return (colorref & 0xFFFFFF) != 0 ? 1 : 0;
  return PfWinPixel(dc->q, colorref);
}

// Makes the Xft side of a DC for its current drawable and depth. A one-bit pixmap has no visual,
// hence the separate call. Run it again whenever the drawable changes, after FreeSurface has
// released the old one.
void MakeDraw(PfDc* dc) {
  tPfXftLock xft(PfWinXftMutex());
  Display* d = dc->q->dpy;
  if (dc->depth == 1)
    dc->draw = XftDrawCreateBitmap(d, dc->drawable);
  else
    dc->draw = XftDrawCreate(d, dc->drawable, DefaultVisual(d, dc->q->screen),
                             DefaultColormap(d, dc->q->screen));
}

// Releases the GC and XftDraw but keeps the DC and what is selected into it, so PfSelectObject can
// point a memory DC at another bitmap. On a lost connection no X call is made.
void FreeSurface(PfDc* dc) {
  if (dc->q == nullptr || dc->q->lost) return;
  tPfXftLock xft(PfWinXftMutex());
  if (dc->draw != nullptr) XftDrawDestroy(dc->draw);
  if (dc->gc != nullptr) XFreeGC(dc->q->dpy, dc->gc);
  dc->draw = nullptr;
  dc->gc = nullptr;
}

PfDc* NewDc(PfQueue* q, PfWnd* w, Drawable d, int depth) {
  auto* dc = new PfDc;
  dc->q = q;
  dc->wnd = w;
  dc->pen = Stock(kPfBlackPen);
  dc->brush = Stock(kPfWhiteBrush);
  // The DC is still returned, with its default pen and brush but nothing to draw on.
  // PfCreateCompatibleDC relies on this and fills in the queue itself; Usable rejects such a DC
  // until a bitmap is selected.
  if (q == nullptr || q->lost || d == 0) return dc;
  dc->drawable = d;
  dc->depth = depth;
  dc->gc = XCreateGC(q->dpy, d, 0, nullptr);
  MakeDraw(dc);
  return dc;
}

PfDc* WindowDc(PfWnd* w) {
  PfQueue* q = w->q;
  if (q->lost) return nullptr;
  return NewDc(q, w, w->xid, DefaultDepth(q->dpy, q->screen));
}

void FreeDc(PfDc* dc) {
  FreeSurface(dc);
  // Drawing is buffered by Xlib; this sends it to the server when the painter is done.
  if (dc->q != nullptr && !dc->q->lost) XFlush(dc->q->dpy);
  // Xlib regions are plain client memory, so they are freed whether or not the connection still
  // exists.
  if (dc->base != nullptr) XDestroyRegion(dc->base);
  if (dc->clip != nullptr) XDestroyRegion(dc->clip);
  delete dc;
}

// Applies the paint area and the clip region to the GC and the XftDraw.
void ApplyClip(PfDc* dc) {
  if (!Usable(dc)) return;
  // A null region means no clipping at all, while an empty one clips everything away; the two must
  // not be mixed up. Both targets take a copy, so eff is destroyed once it is set.
  Region eff = nullptr;
  if (dc->base != nullptr || dc->clip != nullptr) {
    eff = XCreateRegion();
    if (dc->base != nullptr && dc->clip != nullptr)
      XIntersectRegion(dc->base, dc->clip, eff);
    else
      XUnionRegion(dc->base ? dc->base : dc->clip, eff, eff);
  }
  tPfXftLock xft(PfWinXftMutex());
  if (eff != nullptr) {
    XSetRegion(dc->q->dpy, dc->gc, eff);
    if (dc->draw) XftDrawSetClip(dc->draw, eff);
    XDestroyRegion(eff);
  } else {
    XSetClipMask(dc->q->dpy, dc->gc, None);
    if (dc->draw) XftDrawSetClip(dc->draw, nullptr);
  }
}

// v * num / den in 64 bits, rounded to nearest with halves away from zero: 7 * 1 / 2 gives 4 and
// -7 * 1 / 2 gives -4. Plain division would pull negative coordinates towards zero and shift them
// against positive ones. A zero den returns v unscaled.
int64_t Scale(int64_t v, int64_t num, int64_t den) {
  if (den == 0) return v;
  const int64_t p = v * num;
  return p >= 0 ? (p + std::abs(den) / 2) / den : (p - std::abs(den) / 2) / den;
}

int32_t Dx(const PfDc* dc, int32_t x) {
  // Logical to device: subtract the window origin, scale by viewport over window extent, add the
  // viewport origin. With extents 100 and 200 and both origins 0, x = 10 becomes 20. Lx is the
  // inverse with the extents exchanged and brings 20 back to 10, apart from rounding.
  return int32_t(Scale(int64_t(x) - dc->wox, dc->vex, dc->wex) + dc->vox);
}
int32_t Dy(const PfDc* dc, int32_t y) {
  return int32_t(Scale(int64_t(y) - dc->woy, dc->vey, dc->wey) + dc->voy);
}
int32_t Lx(const PfDc* dc, int32_t x) {
  return int32_t(Scale(int64_t(x) - dc->vox, dc->wex, dc->vex) + dc->wox);
}
int32_t Ly(const PfDc* dc, int32_t y) {
  return int32_t(Scale(int64_t(y) - dc->voy, dc->wey, dc->vey) + dc->woy);
}

// X coordinates are 16-bit.
int32_t Clamp16(int32_t v) { return std::clamp(v, -32768, 32767); }

// A logical rectangle in pixels, normalised (left <= right).
PfRect DevRect(const PfDc* dc, int32_t l, int32_t t, int32_t r, int32_t b) {
  // Clamping keeps a far-off coordinate at the edge instead of letting it wrap round to the other
  // side when it is later cast to short. The swaps are needed because a negative extent mirrors an
  // axis.
  PfRect o{Clamp16(Dx(dc, l)), Clamp16(Dy(dc, t)), Clamp16(Dx(dc, r)), Clamp16(Dy(dc, b))};
  if (o.left > o.right) std::swap(o.left, o.right);
  if (o.top > o.bottom) std::swap(o.top, o.bottom);
  return o;
}

// Sets the DC's GC up to fill with brush (function: the raster op).
bool UseBrush(PfDc* dc, const PfGdiObj* br, int function) {
  // False means there is nothing to fill with, not an error; callers then skip the fill and go on.
  if (br == nullptr || br->kind != PfGdiKind::kBrush || br->hollow) return false;
  Display* d = dc->q->dpy;
  const unsigned long copy = GCForeground | GCBackground | GCFillStyle | GCStipple;
  // X allows a GC to be copied only between the same screen and depth, and the GC must belong to
  // this connection. A one-bit DC or a brush made without a queue takes one of the other paths and
  // is set up from its description.
  if (br->gc != nullptr && br->q == dc->q && dc->depth == DefaultDepth(d, dc->q->screen)) {
    XCopyGC(d, br->gc, br->pattern ? copy : GCForeground | GCFillStyle, dc->gc);
  } else if (br->pattern && br->pixmap != 0 && br->q == dc->q) {
    XSetStipple(d, dc->gc, br->pixmap);
    XSetFillStyle(d, dc->gc, FillOpaqueStippled);
  } else {
    XSetFillStyle(d, dc->gc, FillSolid);
  }
  if (br->pattern) {
    // The pattern's 1 bits take the background colour, its 0 bits the text colour.
    XSetForeground(d, dc->gc, DcPixel(dc, dc->bkColor));
    XSetBackground(d, dc->gc, DcPixel(dc, dc->textColor));
    // Anchors the pattern to the drawable's corner, so neighbouring fills with the same brush join
    // without a seam.
    XSetTSOrigin(d, dc->gc, 0, 0);
  } else {
    // Set again even after a GC copy, so that the pixel always suits the DC's own depth.
    XSetForeground(d, dc->gc, DcPixel(dc, br->color));
  }
  XSetFunction(d, dc->gc, function);
  return true;
}

// Sets the GC up for outlines from the selected pen; false for a null pen, after which the caller
// draws no line. UseBrush and UsePen write to the same GC, so a shape fills first and then calls
// this for its outline.
bool UsePen(PfDc* dc) {
  const PfGdiObj* p = dc->pen;
  if (p == nullptr || p->style == kPfPsNull) return false;
  Display* d = dc->q->dpy;
  if (p->gc != nullptr && p->q == dc->q && dc->depth == DefaultDepth(d, dc->q->screen)) {
    XCopyGC(d, p->gc, GCForeground | GCLineWidth | GCLineStyle | GCCapStyle | GCJoinStyle, dc->gc);
  } else {
    XSetForeground(d, dc->gc, DcPixel(dc, p->color));
    // Width 0 asks X for its thin one-pixel line, used for pens of width 1 or less.
    XSetLineAttributes(d, dc->gc, unsigned(p->width > 1 ? p->width : 0),
                       p->style == kPfPsSolid ? LineSolid : LineOnOffDash, CapButt, JoinMiter);
  }
  XSetFillStyle(d, dc->gc, FillSolid);
  XSetFunction(d, dc->gc, GXcopy);
  return true;
}

XftFont* DcFont(const PfDc* dc) {
  // An Xft font belongs to the connection that opened it. One from another queue, or one that was
  // made without a queue, is replaced by the system font, which can itself be null if it didn't
  // open.
  if (dc->font != nullptr && dc->font->font != nullptr && dc->font->q == dc->q)
    return dc->font->font;
  return PfWinFont(dc->q);
}

// The queue on which new objects are made, or null when there is none or its connection is gone.
// Callers handle null, often by making an object that holds its description alone.
PfQueue* ObjQueue() {
  PfQueue* q = PfWinCreateQueue();
  return q != nullptr && !q->lost ? q : nullptr;
}

GC RootGc(PfQueue* q) {
  // A GC made on the root can be used with or copied to drawables of the root's depth, which is
  // why UseBrush and UsePen compare depths.
  return XCreateGC(q->dpy, RootWindow(q->dpy, q->screen), 0, nullptr);
}

// Without a queue the brush has just its colour, which is enough: UseBrush then sets the
// foreground from it. The stock flag keeps PfDeleteObject from freeing the brush.
PfGdiObj* NewBrush(uint32_t colorref, bool stock) {
  auto* b = new PfGdiObj(PfGdiKind::kBrush, stock, colorref & 0xFFFFFF);
  if (PfQueue* q = ObjQueue()) {
    b->q = q;
    b->gc = RootGc(q);
    XSetForeground(q->dpy, b->gc, PfWinPixel(q, b->color));
  }
  return b;
}

void FreeObj(PfGdiObj* o) {
  // On a lost connection the server has already dropped these resources, so just the client-side
  // memory is released below.
  if (o->q != nullptr && !o->q->lost) {
    Display* d = o->q->dpy;
    if (o->gc != nullptr) XFreeGC(d, o->gc);
    if (o->pixmap != 0) XFreePixmap(d, o->pixmap);
    if (o->font != nullptr) {
      tPfXftLock xft(PfWinXftMutex());
      XftFontClose(d, o->font);
    }
    XFlush(d);
  }
  if (o->rgn != nullptr) XDestroyRegion(o->rgn);
  delete o;
}

std::string Utf8(const char* text, int32_t n) { return PfWinUtf8(std::string(text, size_t(n))); }

int32_t TextWidth(PfDc* dc, XftFont* f, const std::string& u) {
  XGlyphInfo gi;
  XftTextExtentsUtf8(dc->q->dpy, f, reinterpret_cast<const FcChar8*>(u.data()), int(u.size()),
                     &gi);
  return gi.xOff;
}

// Tells an empty region, a single rectangle and anything else apart. The bounding box is made into
// a region of its own; if that equals r, r is one rectangle.
int RegionKind(Region r) {
  if (XEmptyRegion(r)) return kPfNullRegion;
  XRectangle box;
  XClipBox(r, &box);
  Region b = XCreateRegion();
  XUnionRectWithRegion(&box, b, b);
  const bool simple = XEqualRegion(b, r);
  XDestroyRegion(b);
  return simple ? kPfSimpleRegion : kPfComplexRegion;
}

void AddRect(Region r, int32_t l, int32_t t, int32_t rr, int32_t b) {
  // An empty or reversed rectangle adds nothing. Without the test its size would wrap to a large
  // unsigned 16-bit number.
  if (rr <= l || b <= t) return;
  XRectangle x{short(l), short(t), uint16_t(rr - l), uint16_t(b - t)};
  XUnionRectWithRegion(&x, r, r);
}

}  // namespace

unsigned long PfWinPixel(PfQueue* q, uint32_t colorref) {
  Visual* v = DefaultVisual(q->dpy, q->screen);
  const uint32_t r = colorref & 0xFF, g = colorref >> 8 & 0xFF, b = colorref >> 16 & 0xFF;
  // On a true-colour visual the pixel is computed here with no request to the server, which
  // matters as PfBitBlt asks for one per pixel. Other visuals need a colour from the colormap.
  if (v->c_class == TrueColor) return TruePixel(v, r, g, b);
  XColor c{};
  c.red = uint16_t(r * 257), c.green = uint16_t(g * 257), c.blue = uint16_t(b * 257);
  c.flags = DoRed | DoGreen | DoBlue;
  XAllocColor(q->dpy, DefaultColormap(q->dpy, q->screen), &c);
  return c.pixel;
}

std::recursive_mutex& PfWinXftMutex() {
  // Recursive because text calls nest: PfDrawText holds it while it calls PfGetTextExtentPoint32
  // and PfExtTextOut, which lock it again. A plain mutex would block there for good.
  static auto* mu = new std::recursive_mutex;   // never destroyed (see pf_window.cpp)
  return *mu;
}

// Opened on first use and then kept in the queue. Returns null when the font can't be opened, or
// when the connection was lost before the first use.
XftFont* PfWinFont(PfQueue* q) {
  tPfXftLock xft(PfWinXftMutex());
  if (q->font == nullptr && !q->lost) {
    // The system font: 10 pt of fontconfig's sans-serif (DejaVu Sans).
    q->font = XftFontOpen(q->dpy, q->screen, XFT_FAMILY, XftTypeString, "sans-serif",
                          XFT_SIZE, XftTypeDouble, 10.0, nullptr);
  }
  return q->font;
}

// Frees what the queue caches for itself. The system brushes are marked stock, so PfDeleteObject
// would skip them; here they go straight to FreeObj. The fields are cleared, so a second call
// finds nothing to free.
void PfWinFreeQueueObjects(PfQueue* q) {
  for (PfGdiObj*& b : q->sysBrush) {
    if (b != nullptr) FreeObj(b);
    b = nullptr;
  }
  if (!q->lost) {
    if (q->arrow != 0) XFreeCursor(q->dpy, q->arrow);
    if (q->wait != 0) XFreeCursor(q->dpy, q->wait);
  }
  q->arrow = q->wait = 0;
}

// ---- numbers and colours ----

int32_t PfMulDiv(int32_t a, int32_t b, int32_t c) {
  if (c == 0) return -1;
  const int64_t p = int64_t(a) * b;
  const int64_t half = std::abs(int64_t(c)) / 2;
  const int64_t r = (p >= 0) == (c > 0) ? (std::abs(p) + half) / std::abs(int64_t(c))
                                        : -((std::abs(p) + half) / std::abs(int64_t(c)));
  if (r > INT32_MAX || r < INT32_MIN) return -1;
  return int32_t(r);
}

uint32_t PfGetSysColor(int index) { return index >= 0 && index < 31 ? kSysColors[index] : 0; }

// ---- objects ----

tPfHgdiobj PfGetStockObject(int which) { return Stock(which); }

tPfHgdiobj PfCreateSolidBrush(uint32_t colorref) { return NewBrush(colorref, false); }

// Brushes are made on first request and cached per queue, so the caller must not free them; they
// go with the queue. Null for an index outside 0 to 30 or without a live queue.
tPfHgdiobj PfGetSysColorBrush(int index) {
  if (index < 0 || index >= 31) return nullptr;
  PfQueue* q = ObjQueue();
  if (q == nullptr) return nullptr;
  if (q->sysBrush[index] == nullptr) {
    // NewBrush finds its queue through ObjQueue; naming q here makes sure that the cached brush
    // belongs to the queue that caches it.
    PfWinSetCreateQueue(q);
    q->sysBrush[index] = NewBrush(kSysColors[index], true);
    PfWinSetCreateQueue(nullptr);
  }
  return q->sysBrush[index];
}

// Makes a one-bit bitmap from Windows-format rows. Null bits give an all-zero bitmap. Without a
// queue the object has its size but no pixmap, and selecting it doesn't make a memory DC drawable.
tPfHgdiobj PfCreateBitmap(int32_t w, int32_t h, uint32_t planes, uint32_t bpp,
                          const void* bits) {
  if (w <= 0 || h <= 0 || w > 4096 || h > 4096 || planes != 1 || bpp != 1) return nullptr;
  auto* b = new PfGdiObj(PfGdiKind::kBitmap, false, 0, w, h);
  b->depth = 1;
  PfQueue* q = ObjQueue();
  if (q == nullptr) return b;
  // Windows rows are padded to 16 bits with the leftmost pixel in the
  // high bit; X bitmaps here take bytes with the leftmost pixel low.
  const int32_t stride = (w + 15) / 16 * 2, xstride = (w + 7) / 8;
  std::vector<char> xb(size_t(xstride) * size_t(h), 0);
  const auto* src = static_cast<const uint8_t*>(bits);
  for (int32_t y = 0; y < h && src != nullptr; ++y)
    for (int32_t i = 0; i < xstride; ++i) {
      uint8_t v = src[size_t(y) * size_t(stride) + size_t(i)], r = 0;
      // Reverses the bits of one byte: 0x80, the leftmost pixel on Windows, becomes 0x01, the
      // leftmost one here.
      for (int k = 0; k < 8; ++k) r = uint8_t(r | ((v >> k & 1) << (7 - k)));
      xb[size_t(y) * size_t(xstride) + size_t(i)] = char(r);
    }
  b->q = q;
  b->pixmap = XCreateBitmapFromData(q->dpy, RootWindow(q->dpy, q->screen), xb.data(),
                                    unsigned(w), unsigned(h));
  return b;
}

tPfHgdiobj PfCreateCompatibleBitmap(tPfHdc dc, int32_t w, int32_t h) {
  if (w <= 0 || h <= 0 || w > 8192 || h > 8192) return nullptr;
  // Uses the DC's connection if it has one, since a bitmap can be drawn into just on the
  // connection it was made on (see PfSelectObject).
  PfQueue* q = dc != nullptr && dc->q != nullptr ? dc->q : ObjQueue();
  if (q == nullptr || q->lost) return nullptr;
  auto* b = new PfGdiObj(PfGdiKind::kBitmap, false, 0, w, h);
  b->q = q;
  b->depth = DefaultDepth(q->dpy, q->screen);
  b->pixmap = XCreatePixmap(q->dpy, RootWindow(q->dpy, q->screen), unsigned(w), unsigned(h),
                            unsigned(b->depth));
  return b;
}

// Makes a brush from the top left 8 by 8 pixels of a one-bit bitmap. They are copied into a pixmap
// of the brush's own, so the bitmap may be deleted afterwards. The colours are not fixed here;
// UseBrush takes them from the DC at each fill.
tPfHgdiobj PfCreatePatternBrush(tPfHgdiobj bitmap) {
  if (bitmap == nullptr || bitmap->kind != PfGdiKind::kBitmap || bitmap->pixmap == 0 ||
      bitmap->depth != 1 || bitmap->q == nullptr || bitmap->q->lost)
    return nullptr;
  PfQueue* q = bitmap->q;
  auto* b = new PfGdiObj(PfGdiKind::kBrush, false, 0);
  b->q = q;
  b->pattern = true;
  b->pixmap = XCreatePixmap(q->dpy, RootWindow(q->dpy, q->screen), 8, 8, 1);
  GC g = XCreateGC(q->dpy, b->pixmap, 0, nullptr);
  XSetForeground(q->dpy, g, 0);
  // A new pixmap has undefined contents; clearing it gives a bitmap smaller than 8 by 8 zeros in
  // the rest of the pattern.
  XFillRectangle(q->dpy, b->pixmap, g, 0, 0, 8, 8);
  XCopyArea(q->dpy, bitmap->pixmap, b->pixmap, g, 0, 0, unsigned(std::min(bitmap->w, 8)),
            unsigned(std::min(bitmap->h, 8)), 0, 0);
  XFreeGC(q->dpy, g);
  b->gc = RootGc(q);
  XSetStipple(q->dpy, b->gc, b->pixmap);
  XSetFillStyle(q->dpy, b->gc, FillOpaqueStippled);
  return b;
}

tPfHgdiobj PfCreatePen(int style, int width, uint32_t colorref) {
  auto* p = new PfGdiObj(PfGdiKind::kPen, false, colorref & 0xFFFFFF);
  p->style = style;
  p->width = std::max(width, 1);
  // A null pen draws nothing and needs no GC.
  if (style == kPfPsNull) return p;
  if (PfQueue* q = ObjQueue()) {
    p->q = q;
    p->gc = RootGc(q);
    XSetForeground(q->dpy, p->gc, PfWinPixel(q, p->color));
    XSetLineAttributes(q->dpy, p->gc, unsigned(p->width > 1 ? p->width : 0),
                       style == kPfPsSolid ? LineSolid : LineOnOffDash, CapButt, JoinMiter);
    if (style == kPfPsDot) {
      const char dots[2] = {1, 1};
      XSetDashes(q->dpy, p->gc, 0, dots, 2);
    }
  }
  return p;
}

tPfHgdiobj PfCreateFontIndirect(const PfLogFont* lf) {
  if (lf == nullptr) return nullptr;
  auto* f = new PfGdiObj(PfGdiKind::kFont, false, 0);
  f->lf = *lf;
  // The copied name may fill its field; the ending zero lets later code read it as a C string.
  f->lf.lfFaceName[31] = '\0';
  PfQueue* q = ObjQueue();
  // The description is kept all the same, so PfGetObject and PfGetTextFace still answer from it;
  // drawing falls back to the system font.
  if (q == nullptr) return f;
  std::string face = f->lf.lfFaceName;
  if (face.empty() || face == "MS Sans Serif" || face == "Helv" || face == "MS Shell Dlg")
    face = "DejaVu Sans";
  // DejaVu Sans: ascent + descent = 2384 / 2048 of the em.
  double px;
  // A negative height is the em size in pixels and is used as it is. A positive one is the full
  // line height, so 16 gives 16 * 2048 / 2384, about 13.7 pixels. Zero asks for 10 points: at 96
  // dpi, 10 * 96 / 72, about 13.3.
  if (lf->lfHeight < 0)
    px = -double(lf->lfHeight);
  else if (lf->lfHeight > 0)
    px = double(lf->lfHeight) * 2048.0 / 2384.0;
  else
    px = 10.0 * q->dpi / 72.0;
  const std::string u = PfWinUtf8(face);
  tPfXftLock xft(PfWinXftMutex());
  f->font = XftFontOpen(q->dpy, q->screen, XFT_FAMILY, XftTypeString, u.c_str(),
                        XFT_PIXEL_SIZE, XftTypeDouble, px, XFT_WEIGHT, XftTypeInteger,
                        lf->lfWeight >= 600 ? XFT_WEIGHT_BOLD : XFT_WEIGHT_MEDIUM, XFT_SLANT,
                        XftTypeInteger, lf->lfItalic ? XFT_SLANT_ITALIC : XFT_SLANT_ROMAN,
                        nullptr);
  if (f->font == nullptr) {
    delete f;
    return nullptr;
  }
  f->q = q;
  return f;
}

// Fonts only, and size must be exactly that of PfLogFont; anything else returns 0 and leaves out
// untouched.
int PfGetObject(tPfHgdiobj obj, int size, void* out) {
  if (obj == nullptr || obj->kind != PfGdiKind::kFont || size != int(sizeof(PfLogFont)) ||
      out == nullptr)
    return 0;
  std::memcpy(out, &obj->lf, sizeof(PfLogFont));
  return int(sizeof(PfLogFont));
}

// Corners may come in any order; equal edges give an empty region. No connection is needed, as
// Xlib keeps regions in client memory.
tPfHgdiobj PfCreateRectRgn(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  auto* r = new PfGdiObj(PfGdiKind::kRegion, false, 0);
  r->rgn = XCreateRegion();
  AddRect(r->rgn, std::min(left, right), std::min(top, bottom), std::max(left, right),
          std::max(top, bottom));
  return r;
}

tPfHgdiobj PfCreateRectRgnIndirect(const PfRect* r) {
  return r ? PfCreateRectRgn(r->left, r->top, r->right, r->bottom) : nullptr;
}

int PfCombineRgn(tPfHgdiobj dst, tPfHgdiobj a, tPfHgdiobj b, int mode) {
  auto isRgn = [](tPfHgdiobj o) { return o != nullptr && o->kind == PfGdiKind::kRegion; };
  if (!isRgn(dst) || !isRgn(a) || (mode != kPfRgnCopy && !isRgn(b))) return kPfRgnError;
  // The result is built apart and exchanged at the end, so dst may also be a or b, and an unknown
  // mode leaves dst as it was.
  Region out = XCreateRegion();
  switch (mode) {
    case kPfRgnAnd: XIntersectRegion(a->rgn, b->rgn, out); break;
    case kPfRgnOr: XUnionRegion(a->rgn, b->rgn, out); break;
    case kPfRgnXor: XXorRegion(a->rgn, b->rgn, out); break;
    case kPfRgnDiff: XSubtractRegion(a->rgn, b->rgn, out); break;
    case kPfRgnCopy: XUnionRegion(a->rgn, out, out); break;
    default: XDestroyRegion(out); return kPfRgnError;
  }
  XDestroyRegion(dst->rgn);
  dst->rgn = out;
  return RegionKind(out);
}

int PfGetRgnBox(tPfHgdiobj rgn, PfRect* out) {
  if (rgn == nullptr || rgn->kind != PfGdiKind::kRegion || out == nullptr) return kPfRgnError;
  XRectangle b;
  XClipBox(rgn->rgn, &b);
  *out = XEmptyRegion(rgn->rgn) ? PfRect{0, 0, 0, 0}
                                : PfRect{b.x, b.y, b.x + b.width, b.y + b.height};
  return RegionKind(rgn->rgn);
}

// Drawing contexts keep bare pointers to what is selected, so select something else before
// deleting an object. Stock objects report success and stay.
bool PfDeleteObject(tPfHgdiobj obj) {
  if (obj == nullptr) return false;
  if (!obj->stock) FreeObj(obj);
  return true;
}

tPfHgdiobj PfCreateBitmapRgb(int32_t w, int32_t h, const uint32_t* pixels) {
  if (w <= 0 || h <= 0 || w > 4096 || h > 4096 || pixels == nullptr) return nullptr;
  auto* b = new PfGdiObj(PfGdiKind::kBitmap, false, 0, w, h);
  // The pixels are copied and stay in memory, with no pixmap. Such a bitmap can be a source for
  // PfBitBlt, which converts it, but a memory DC can't draw into it.
  b->pixels.assign(pixels, pixels + size_t(w) * size_t(h));
  return b;
}

uint32_t PfCursorXid(uint32_t id) {
  PfQueue* q = ObjQueue();
  if (q == nullptr) return 0;
  // Each queue holds one cursor of either kind, made on the first request; other ids give 0. The
  // caller must not free the result, as PfWinFreeQueueObjects does.
  Cursor* c = id == kPfIdcArrow ? &q->arrow : id == kPfIdcWait ? &q->wait : nullptr;
  if (c == nullptr) return 0;
  if (*c == 0) {
    const char* name = id == kPfIdcArrow ? "left_ptr" : "watch";
    *c = XCreateFontCursor(q->dpy, id == kPfIdcArrow ? XC_left_ptr : XC_watch);
    XFixesSetCursorName(q->dpy, *c, name);
  }
  return uint32_t(*c);
}

// ---- device contexts ----

tPfHdc PfBeginPaint(tPfHwnd wnd, PfPaintStruct* ps) {
  if (wnd == nullptr || ps == nullptr) return nullptr;
  ps->hdc = nullptr;
  ps->erase = 0;
  ps->rcPaint = wnd->needsPaint ? wnd->invalid : PfRect{0, 0, 0, 0};
  // Cleared before the painting starts, so an invalidation that comes during it asks for another
  // paint instead of being lost.
  wnd->needsPaint = false;   // validated
  PfDc* dc = WindowDc(wnd);
  if (dc == nullptr) return nullptr;
  dc->base = XCreateRegion();
  // Without a pending paint the rectangle is empty and so is the base region, which clips all
  // drawing away.
  AddRect(dc->base, ps->rcPaint.left, ps->rcPaint.top, ps->rcPaint.right, ps->rcPaint.bottom);
  ApplyClip(dc);
  ps->hdc = dc;
  return dc;
}

bool PfEndPaint(tPfHwnd, const PfPaintStruct* ps) {
  if (ps == nullptr || ps->hdc == nullptr) return false;
  // Frees the DC, so call it once for each PfBeginPaint and don't use the DC afterwards.
  FreeDc(ps->hdc);
  return true;
}

tPfHdc PfGetDC(tPfHwnd wnd) { return wnd ? WindowDc(wnd) : PfGetScreenDC(); }

tPfHdc PfGetScreenDC() {
  PfQueue* q = ObjQueue();
  if (q == nullptr) return nullptr;
  return NewDc(q, nullptr, RootWindow(q->dpy, q->screen), DefaultDepth(q->dpy, q->screen));
}

int PfReleaseDC(tPfHwnd, tPfHdc dc) {
  if (dc == nullptr) return 0;
  FreeDc(dc);
  return 1;
}

tPfHdc PfCreateCompatibleDC(tPfHdc dc) {
  PfDc* m = NewDc(nullptr, nullptr, 0, 0);
  m->q = dc != nullptr && dc->q != nullptr ? dc->q : ObjQueue();
  return m;
}

bool PfDeleteDC(tPfHdc dc) {
  if (dc == nullptr) return false;
  FreeDc(dc);
  return true;
}

int PfGetDeviceCaps(tPfHdc dc, int index) {
  if (dc == nullptr || dc->q == nullptr || dc->q->lost) return 0;
  PfQueue* q = dc->q;
  switch (index) {
    case kPfHorzRes: return DisplayWidth(q->dpy, q->screen);
    case kPfVertRes: return DisplayHeight(q->dpy, q->screen);
    // A memory DC has depth 0 until a bitmap is selected; it then reports the screen's depth.
    case kPfBitsPixel: return dc->depth != 0 ? dc->depth : DefaultDepth(q->dpy, q->screen);
    case kPfLogPixelsX:
    case kPfLogPixelsY: return q->dpi;
    default: return 0;
  }
}

// Puts obj into the DC and returns what it replaces, so the caller can select that back. The DC
// stores the pointer and doesn't own the object, which must outlive its selection. Regions are the
// exception: they are copied as the clip and returned themselves.
tPfHgdiobj PfSelectObject(tPfHdc dc, tPfHgdiobj obj) {
  if (dc == nullptr || obj == nullptr) return nullptr;
  PfGdiObj* old = nullptr;
  switch (obj->kind) {
    case PfGdiKind::kRegion: PfSelectClipRgn(dc, obj); return obj;
    case PfGdiKind::kBrush: old = dc->brush, dc->brush = obj; break;
    case PfGdiKind::kPen: old = dc->pen, dc->pen = obj; break;
    case PfGdiKind::kFont: old = dc->font, dc->font = obj; break;
    case PfGdiKind::kBitmap:
      old = dc->bitmap;
      dc->bitmap = obj;
      // A window DC keeps its window as the target, and a bitmap of another connection or without
      // a pixmap is merely remembered as a source.
      if (dc->wnd == nullptr && obj->pixmap != 0 && dc->q != nullptr && obj->q == dc->q &&
          !dc->q->lost) {
        // A memory DC draws into the selected bitmap.
        FreeSurface(dc);
        dc->drawable = obj->pixmap;
        dc->depth = obj->depth;
        dc->gc = XCreateGC(dc->q->dpy, obj->pixmap, 0, nullptr);
        MakeDraw(dc);
        ApplyClip(dc);
      }
      break;
  }
  return old;
}

int PfSelectClipRgn(tPfHdc dc, tPfHgdiobj rgn) {
  if (dc == nullptr) return kPfRgnError;
  if (dc->clip != nullptr) XDestroyRegion(dc->clip);
  dc->clip = nullptr;
  int kind = kPfSimpleRegion;
  if (rgn != nullptr && rgn->kind == PfGdiKind::kRegion) {
    dc->clip = XCreateRegion();
    // Takes a copy, so the caller may change or delete rgn afterwards. A null rgn removes the
    // clip, but the paint area of PfBeginPaint goes on limiting the DC.
    XUnionRegion(rgn->rgn, dc->clip, dc->clip);
    kind = RegionKind(dc->clip);
  }
  ApplyClip(dc);
  return kind;
}

// Bounding box, in logical units, of what can be drawn on. With neither paint area nor clip it is
// the whole window, selected bitmap or screen, in that order of preference.
int PfGetClipBox(tPfHdc dc, PfRect* out) {
  if (dc == nullptr || out == nullptr) return kPfRgnError;
  Region r = XCreateRegion();
  if (dc->base == nullptr && dc->clip == nullptr) {
    int32_t w = 0, h = 0;
    if (dc->wnd != nullptr)
      w = dc->wnd->w, h = dc->wnd->h;
    else if (dc->bitmap != nullptr)
      w = dc->bitmap->w, h = dc->bitmap->h;
    else if (dc->q != nullptr && !dc->q->lost)
      w = DisplayWidth(dc->q->dpy, dc->q->screen), h = DisplayHeight(dc->q->dpy, dc->q->screen);
    AddRect(r, 0, 0, w, h);
  } else if (dc->base != nullptr && dc->clip != nullptr) {
    XIntersectRegion(dc->base, dc->clip, r);
  } else {
    XUnionRegion(dc->base ? dc->base : dc->clip, r, r);
  }
  const int kind = RegionKind(r);
  XRectangle b;
  XClipBox(r, &b);
  XDestroyRegion(r);
  if (kind == kPfNullRegion) {
    *out = PfRect{0, 0, 0, 0};
  } else {
    *out = PfRect{Lx(dc, b.x), Ly(dc, b.y), Lx(dc, b.x + b.width), Ly(dc, b.y + b.height)};
    // The mapping back may mirror an axis, so the edges are put in order again.
    if (out->left > out->right) std::swap(out->left, out->right);
    if (out->top > out->bottom) std::swap(out->top, out->bottom);
  }
  return kind;
}

int PfExcludeClipRect(tPfHdc dc, int32_t l, int32_t t, int32_t r, int32_t b) {
  if (dc == nullptr) return kPfRgnError;
  PfRect box;
  if (dc->clip == nullptr) {
    // A region is needed to subtract from, so with no clip set the current clip box becomes the
    // first one. PfGetClipBox answers in logical units, hence the conversion back to pixels.
    PfGetClipBox(dc, &box);
    dc->clip = XCreateRegion();
    const PfRect d = DevRect(dc, box.left, box.top, box.right, box.bottom);
    AddRect(dc->clip, d.left, d.top, d.right, d.bottom);
  }
  const PfRect d = DevRect(dc, l, t, r, b);
  Region x = XCreateRegion();
  AddRect(x, d.left, d.top, d.right, d.bottom);
  XSubtractRegion(dc->clip, x, dc->clip);
  XDestroyRegion(x);
  ApplyClip(dc);
  return RegionKind(dc->clip);
}

int PfSetMapMode(tPfHdc dc, int mode) {
  if (dc == nullptr || (mode != kPfMmText && mode != kPfMmIsotropic && mode != kPfMmAnisotropic))
    return 0;
  const int old = dc->mapMode;
  dc->mapMode = mode;
  // Text mode is one unit per pixel. The origins are left as they are, so an offset set earlier
  // still applies.
  if (mode == kPfMmText) dc->wex = dc->wey = dc->vex = dc->vey = 1;
  return old;
}

int PfGetMapMode(tPfHdc dc) { return dc ? dc->mapMode : 0; }

namespace {
// Isotropic: the viewport extents shrink so both axes keep one scale.
void Isotropic(PfDc* dc) {
  if (dc->mapMode != kPfMmIsotropic || dc->wex == 0 || dc->wey == 0) return;
  // Compares the scales of the two axes and shrinks the viewport extent of the larger one, keeping
  // its sign. Window 100 by 100 and viewport 300 by 200 give 3 and 2, so vex becomes 200. The
  // original extent isn't kept, so set the window extents before the viewport's.
  const double sx = std::abs(double(dc->vex) / dc->wex), sy = std::abs(double(dc->vey) / dc->wey);
  if (sx > sy)
    dc->vex = int32_t(std::copysign(std::lround(sy * std::abs(dc->wex)), double(dc->vex)));
  else if (sy > sx)
    dc->vey = int32_t(std::copysign(std::lround(sx * std::abs(dc->wey)), double(dc->vey)));
}

// Shared setter for origins and extents. old is written as two 32-bit integers, x first, so PfSize
// and PfPoint must keep that layout; it is filled even when the new values are then refused.
bool SetPair(PfDc* dc, int32_t* a, int32_t* b, int32_t x, int32_t y, bool extent, void* old) {
  if (dc == nullptr) return false;
  if (old != nullptr) {
    auto* o = static_cast<int32_t*>(old);
    o[0] = *a, o[1] = *b;
  }
  if (extent) {
    // A zero extent would leave the mapping without a scale. In text mode the call succeeds but
    // changes nothing, since extents are fixed there.
    if (x == 0 || y == 0) return false;
    if (dc->mapMode != kPfMmIsotropic && dc->mapMode != kPfMmAnisotropic) return true;
  }
  *a = x, *b = y;
  if (extent) Isotropic(dc);
  return true;
}
}  // namespace

bool PfSetWindowExtEx(tPfHdc dc, int32_t x, int32_t y, PfSize* old) {
  return dc && SetPair(dc, &dc->wex, &dc->wey, x, y, true, old);
}
bool PfSetViewportExtEx(tPfHdc dc, int32_t x, int32_t y, PfSize* old) {
  return dc && SetPair(dc, &dc->vex, &dc->vey, x, y, true, old);
}
bool PfSetWindowOrgEx(tPfHdc dc, int32_t x, int32_t y, PfPoint* old) {
  return dc && SetPair(dc, &dc->wox, &dc->woy, x, y, false, old);
}
bool PfSetViewportOrgEx(tPfHdc dc, int32_t x, int32_t y, PfPoint* old) {
  return dc && SetPair(dc, &dc->vox, &dc->voy, x, y, false, old);
}
bool PfGetWindowExtEx(tPfHdc dc, PfSize* out) {
  if (dc == nullptr || out == nullptr) return false;
  *out = PfSize{dc->wex, dc->wey};
  return true;
}
bool PfGetViewportExtEx(tPfHdc dc, PfSize* out) {
  if (dc == nullptr || out == nullptr) return false;
  *out = PfSize{dc->vex, dc->vey};
  return true;
}
bool PfGetWindowOrgEx(tPfHdc dc, PfPoint* out) {
  if (dc == nullptr || out == nullptr) return false;
  *out = PfPoint{dc->wox, dc->woy};
  return true;
}
bool PfGetViewportOrgEx(tPfHdc dc, PfPoint* out) {
  if (dc == nullptr || out == nullptr) return false;
  *out = PfPoint{dc->vox, dc->voy};
  return true;
}

bool PfDPtoLP(tPfHdc dc, PfPoint* pts, int n) {
  if (dc == nullptr || pts == nullptr || n < 0) return false;
  for (int i = 0; i < n; ++i) pts[i] = PfPoint{Lx(dc, pts[i].x), Ly(dc, pts[i].y)};
  return true;
}

bool PfLPtoDP(tPfHdc dc, PfPoint* pts, int n) {
  if (dc == nullptr || pts == nullptr || n < 0) return false;
  for (int i = 0; i < n; ++i) pts[i] = PfPoint{Dx(dc, pts[i].x), Dy(dc, pts[i].y)};
  return true;
}

uint32_t PfSetTextColor(tPfHdc dc, uint32_t colorref) {
  if (dc == nullptr) return 0;
  const uint32_t old = dc->textColor;
  // Colours are kept to 24 bits; the high byte of a colorref is dropped.
  dc->textColor = colorref & 0xFFFFFF;
  return old;
}
uint32_t PfGetTextColor(tPfHdc dc) { return dc ? dc->textColor : 0; }
uint32_t PfSetBkColor(tPfHdc dc, uint32_t colorref) {
  if (dc == nullptr) return 0;
  const uint32_t old = dc->bkColor;
  dc->bkColor = colorref & 0xFFFFFF;
  return old;
}
uint32_t PfGetBkColor(tPfHdc dc) { return dc ? dc->bkColor : 0; }
int PfSetBkMode(tPfHdc dc, int mode) {
  if (dc == nullptr || (mode != kPfTransparent && mode != kPfOpaque)) return 0;
  const int old = dc->bkMode;
  dc->bkMode = mode;
  return old;
}

// ---- drawing ----

int PfFillRect(tPfHdc dc, const PfRect* r, tPfHgdiobj brush) {
  if (!Usable(dc) || r == nullptr || brush == nullptr || brush->kind != PfGdiKind::kBrush)
    return 0;
  const PfRect d = DevRect(dc, r->left, r->top, r->right, r->bottom);
  if (d.right <= d.left || d.bottom <= d.top) return 1;
  if (!UseBrush(dc, brush, GXcopy)) return 1;
  XFillRectangle(dc->q->dpy, dc->drawable, dc->gc, d.left, d.top, unsigned(d.right - d.left),
                 unsigned(d.bottom - d.top));
  return 1;
}

int PfFrameRect(tPfHdc dc, const PfRect* r, tPfHgdiobj brush) {
  if (!Usable(dc) || r == nullptr || brush == nullptr) return 0;
  const PfRect d = DevRect(dc, r->left, r->top, r->right, r->bottom);
  if (d.right <= d.left || d.bottom <= d.top || !UseBrush(dc, brush, GXcopy)) return 1;
  const unsigned w = unsigned(d.right - d.left), h = unsigned(d.bottom - d.top);
  // The frame is four filled strips one pixel thick, lying inside the rectangle. They overlap at
  // the corners, which does no harm with a plain copy.
  XRectangle s[4] = {{short(d.left), short(d.top), uint16_t(w), 1},
                     {short(d.left), short(d.bottom - 1), uint16_t(w), 1},
                     {short(d.left), short(d.top), 1, uint16_t(h)},
                     {short(d.right - 1), short(d.top), 1, uint16_t(h)}};
  XFillRectangles(dc->q->dpy, dc->drawable, dc->gc, s, 4);
  return 1;
}

bool PfInvertRect(tPfHdc dc, const PfRect* r) {
  if (!Usable(dc) || r == nullptr) return false;
  const PfRect d = DevRect(dc, r->left, r->top, r->right, r->bottom);
  if (d.right <= d.left || d.bottom <= d.top) return true;
  Display* x = dc->q->dpy;
  XSetFillStyle(x, dc->gc, FillSolid);
  XSetFunction(x, dc->gc, GXinvert);
  // Limits the inversion to the bits the depth has, 0xFFFFFF for depth 24. The mask and the raster
  // operation must be put back afterwards, because the same GC serves the next drawing call.
  XSetPlaneMask(x, dc->gc, dc->depth == 1 ? 1 : (1ul << dc->depth) - 1);
  XFillRectangle(x, dc->drawable, dc->gc, d.left, d.top, unsigned(d.right - d.left),
                 unsigned(d.bottom - d.top));
  XSetPlaneMask(x, dc->gc, AllPlanes);
  XSetFunction(x, dc->gc, GXcopy);
  return true;
}

bool PfPatBlt(tPfHdc dc, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t rop) {
  if (!Usable(dc)) return false;
  const PfRect d = DevRect(dc, x, y, x + w, y + h);
  if (d.right <= d.left || d.bottom <= d.top) return true;
  Display* xd = dc->q->dpy;
  switch (rop) {
    case kPfPatCopy:
      if (!UseBrush(dc, dc->brush, GXcopy)) return true;
      break;
    case kPfPatInvert:
      // With exclusive-or, the same call a second time restores the old picture.
      if (!UseBrush(dc, dc->brush, GXxor)) return true;
      break;
    case kPfDstInvert: {
      const PfRect l{x, y, x + w, y + h};
      // Passes the logical rectangle on, not d, because PfInvertRect does its own conversion.
      return PfInvertRect(dc, &l);
    }
    case kPfBlackness:
    case kPfWhiteness:
      XSetFillStyle(xd, dc->gc, FillSolid);
      XSetFunction(xd, dc->gc, GXcopy);
      XSetForeground(xd, dc->gc, DcPixel(dc, rop == kPfWhiteness ? 0xFFFFFF : 0));
      break;
    default: return false;
  }
  XFillRectangle(xd, dc->drawable, dc->gc, d.left, d.top, unsigned(d.right - d.left),
                 unsigned(d.bottom - d.top));
  // Other calls, such as the copies in PfBitBlt and the lines, expect the GC to be back at plain
  // copy.
  XSetFunction(xd, dc->gc, GXcopy);
  return true;
}

bool PfMoveToEx(tPfHdc dc, int32_t x, int32_t y, PfPoint* old) {
  if (dc == nullptr) return false;
  if (old != nullptr) *old = PfPoint{dc->curX, dc->curY};
  dc->curX = x, dc->curY = y;
  return true;
}

bool PfLineTo(tPfHdc dc, int32_t x, int32_t y) {
  if (dc == nullptr) return false;
  if (Usable(dc) && UsePen(dc)) {
    const int32_t x0 = Dx(dc, dc->curX), y0 = Dy(dc, dc->curY), x1 = Dx(dc, x), y1 = Dy(dc, y);
    // A thin line leaves out its end point, as on Windows.
    if (x0 != x1 || y0 != y1) {
      XPoint pts[2] = {{short(x0), short(y0)}, {short(x1), short(y1)}};
      // X would draw the end pixel too, so a thin line is cut one step short along its longer
      // axis. From (0,0) to (10,3) there are 10 steps: 10 * 9 / 10 = 9 and 3 * 9 / 10 rounds to 3,
      // so it ends at (9,3). A line of one step shrinks to its starting pixel.
      if (dc->pen->width <= 1) {
        const int32_t dx = x1 - x0, dy = y1 - y0;
        const int32_t steps = std::max(std::abs(dx), std::abs(dy));
        pts[1] = XPoint{short(x0 + int32_t(Scale(dx, steps - 1, steps))),
                        short(y0 + int32_t(Scale(dy, steps - 1, steps)))};
      }
      XDrawLines(dc->q->dpy, dc->drawable, dc->gc, pts, 2, CoordModeOrigin);
    }
  }
  // The position moves even when nothing could be drawn, so a chain of calls stays in step.
  dc->curX = x, dc->curY = y;
  return true;
}

bool PfRectangle(tPfHdc dc, int32_t l, int32_t t, int32_t r, int32_t b) {
  if (!Usable(dc)) return false;
  const PfRect d = DevRect(dc, l, t, r, b);
  // Anything less than 2 pixels wide or high has no room for an outline and is left out.
  if (d.right - d.left < 2 || d.bottom - d.top < 2) return true;
  if (UseBrush(dc, dc->brush, GXcopy))
    XFillRectangle(dc->q->dpy, dc->drawable, dc->gc, d.left, d.top, unsigned(d.right - d.left),
                   unsigned(d.bottom - d.top));
  // XDrawRectangle covers one pixel more than the size given, hence the minus 1: from 0 to 10 the
  // outline lies on columns 0 and 9, inside the filled area.
  if (UsePen(dc))
    XDrawRectangle(dc->q->dpy, dc->drawable, dc->gc, d.left, d.top,
                   unsigned(d.right - d.left - 1), unsigned(d.bottom - d.top - 1));
  return true;
}

bool PfPolygon(tPfHdc dc, const PfPoint* pts, int n) {
  if (!Usable(dc) || pts == nullptr || n < 2) return false;
  std::vector<XPoint> xp;
  for (int i = 0; i < n; ++i) xp.push_back(XPoint{short(Dx(dc, pts[i].x)), short(Dy(dc, pts[i].y))});
  if (UseBrush(dc, dc->brush, GXcopy))
    XFillPolygon(dc->q->dpy, dc->drawable, dc->gc, xp.data(), n, Complex, CoordModeOrigin);
  if (UsePen(dc)) {
    // The outline must return to its first point, which the caller doesn't repeat; the fill closes
    // by itself.
    xp.push_back(xp.front());
    XDrawLines(dc->q->dpy, dc->drawable, dc->gc, xp.data(), n + 1, CoordModeOrigin);
  }
  return true;
}

// Draws up to two nested one-pixel rings in system colours. The caller's rectangle is not changed.
bool PfDrawEdge(tPfHdc dc, PfRect* r, uint32_t edge, uint32_t flags) {
  if (!Usable(dc) || r == nullptr) return false;
  // Outer ring, then inner ring: top-left and bottom-right colours.
  struct Ring {
    uint32_t raised, sunken;
    int tlRaised, brRaised, tlSunken, brSunken;
  };
  const Ring rings[2] = {
      {kPfBdrRaisedOuter, kPfBdrSunkenOuter, kPfColor3dLight, kPfColor3dDkShadow,
       kPfColorBtnShadow, kPfColorBtnHighlight},
      {kPfBdrRaisedInner, kPfBdrSunkenInner, kPfColorBtnHighlight, kPfColorBtnShadow,
       kPfColor3dDkShadow, kPfColor3dLight}};
  PfRect a = *r;
  Display* d = dc->q->dpy;
  for (const Ring& g : rings) {
    int tl = -1, br = -1;
    if (edge & g.raised) tl = g.tlRaised, br = g.brRaised;
    if (edge & g.sunken) tl = g.tlSunken, br = g.brSunken;
    // A ring that isn't asked for takes no room: a is not shrunk, so an inner ring alone is drawn
    // at the outer edge. If both raised and sunken are given for a ring, sunken wins.
    if (tl < 0) continue;
    const PfRect p = DevRect(dc, a.left, a.top, a.right, a.bottom);
    if (p.right - p.left < 2 || p.bottom - p.top < 2) break;
    XSetFillStyle(d, dc->gc, FillSolid);
    XSetFunction(d, dc->gc, GXcopy);
    XSetForeground(d, dc->gc, DcPixel(dc, PfGetSysColor(tl)));
    if (flags & 8) XFillRectangle(d, dc->drawable, dc->gc, p.left, p.top, unsigned(p.right - p.left - 1), 1);
    if (flags & 1) XFillRectangle(d, dc->drawable, dc->gc, p.left, p.top, 1, unsigned(p.bottom - p.top - 1));
    XSetForeground(d, dc->gc, DcPixel(dc, PfGetSysColor(br)));
    if (flags & 2) XFillRectangle(d, dc->drawable, dc->gc, p.left, p.bottom - 1, unsigned(p.right - p.left), 1);
    if (flags & 4) XFillRectangle(d, dc->drawable, dc->gc, p.right - 1, p.top, 1, unsigned(p.bottom - p.top));
    a = PfRect{a.left + 1, a.top + 1, a.right - 1, a.bottom - 1};
  }
  return true;
}

bool PfBitBlt(tPfHdc dst, int32_t x, int32_t y, int32_t w, int32_t h, tPfHdc src, int32_t sx,
              int32_t sy, uint32_t rop) {
  if (!Usable(dst) || src == nullptr || src->bitmap == nullptr ||
      (rop != kPfSrcCopy && rop != kPfSrcInvert))
    return false;
  const PfGdiObj* b = src->bitmap;
  // Trims the copy to what the bitmap holds: from a bitmap 32 wide with sx = 20, a width of 20
  // becomes 12. A negative source origin is refused, not trimmed.
  w = std::min(w, b->w - sx);
  h = std::min(h, b->h - sy);
  if (w <= 0 || h <= 0 || sx < 0 || sy < 0) return false;
  PfQueue* q = dst->q;
  Display* d = q->dpy;
  const int32_t dx = Dx(dst, x), dy = Dy(dst, y);
  XSetFunction(d, dst->gc, rop == kPfSrcInvert ? GXxor : GXcopy);
  // A pixmap on the same connection is copied inside the server. Bitmaps with pixels in memory
  // take the longer way below.
  if (b->pixmap != 0 && b->q == q) {
    if (b->depth == dst->depth) {
      XCopyArea(d, b->pixmap, dst->drawable, dst->gc, sx, sy, unsigned(w), unsigned(h), dx, dy);
    } else if (b->depth == 1) {
      // 1 bits in the background colour, 0 bits in the text colour.
      XSetForeground(d, dst->gc, DcPixel(dst, dst->bkColor));
      XSetBackground(d, dst->gc, DcPixel(dst, dst->textColor));
      XCopyPlane(d, b->pixmap, dst->drawable, dst->gc, sx, sy, unsigned(w), unsigned(h), dx, dy, 1);
    }
    XSetFunction(d, dst->gc, GXcopy);
    return true;
  }
  if (b->pixels.empty() || dst->depth != DefaultDepth(d, q->screen)) return false;
  Visual* v = DefaultVisual(d, q->screen);
  // Four bytes per pixel, matching the 32-bit row padding passed to XCreateImage. It comes from
  // calloc because XDestroyImage releases it with free; until an image exists it must be freed by
  // hand.
  auto* data = static_cast<char*>(std::calloc(size_t(w) * size_t(h), 4));
  if (data == nullptr) return false;
  XImage* img = XCreateImage(d, v, unsigned(dst->depth), ZPixmap, 0, data, unsigned(w),
                             unsigned(h), 32, 0);
  if (img == nullptr) {
    std::free(data);
    return false;
  }
  for (int32_t j = 0; j < h; ++j) {
    for (int32_t i = 0; i < w; ++i) {
      const uint32_t p = b->pixels[size_t(sy + j) * size_t(b->w) + size_t(sx + i)];
      // Stored pixels have red in the high byte, a colorref has it in the low one, so the channels
      // are taken apart and put together again.
      XPutPixel(img, i, j, PfWinPixel(q, PfRgb(uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p))));
    }
  }
  XPutImage(d, dst->drawable, dst->gc, img, 0, 0, dx, dy, unsigned(w), unsigned(h));
  XDestroyImage(img);   // frees data
  XSetFunction(d, dst->gc, GXcopy);
  return true;
}

bool PfStretchBlt(tPfHdc dst, int32_t x, int32_t y, int32_t w, int32_t h, tPfHdc src,
                  int32_t sx, int32_t sy, int32_t sw, int32_t sh, uint32_t rop) {
  if (!Usable(dst) || src == nullptr || src->bitmap == nullptr || rop != kPfSrcCopy) return false;
  const PfGdiObj* b = src->bitmap;
  if (b->pixmap == 0 || b->q != dst->q || b->depth != dst->depth || sw <= 0 || sh <= 0)
    return false;
  // The destination goes through the mapping and is normalised, so a negative width or height
  // gives the same upright picture as a positive one.
  const PfRect d = DevRect(dst, x, y, x + w, y + h);
  const int32_t dw = d.right - d.left, dh = d.bottom - d.top;
  if (dw <= 0 || dh <= 0) return true;
  Display* xd = dst->q->dpy;
  XRenderPictFormat* fmt = XRenderFindVisualFormat(xd, DefaultVisual(xd, dst->q->screen));
  if (fmt == nullptr) return false;
  Picture ps = XRenderCreatePicture(xd, b->pixmap, fmt, 0, nullptr);
  Picture pd = XRenderCreatePicture(xd, dst->drawable, fmt, 0, nullptr);
  XTransform t{};
  // The transform leads from destination to source, so it holds the inverse of the enlargement: 10
  // source pixels on 20 give 0.5. The origin passed to the composite is in destination scale, so
  // sx = 5 becomes 5 * 20 / 10 = 10, which the transform takes back to 5.
  t.matrix[0][0] = XDoubleToFixed(double(sw) / dw);
  t.matrix[1][1] = XDoubleToFixed(double(sh) / dh);
  t.matrix[2][2] = XDoubleToFixed(1.0);
  XRenderSetPictureTransform(xd, ps, &t);
  XRenderSetPictureFilter(xd, ps, FilterNearest, nullptr, 0);
  // The source origin in the scaled space: sx, sy of the bitmap.
  XRenderComposite(xd, PictOpSrc, ps, None, pd, int(int64_t(sx) * dw / sw),
                   int(int64_t(sy) * dh / sh), 0, 0, d.left, d.top, unsigned(dw), unsigned(dh));
  XRenderFreePicture(xd, ps);
  XRenderFreePicture(xd, pd);
  return true;
}

// ---- text ----

bool PfGetTextMetrics(tPfHdc dc, PfTextMetric* out) {
  PfTextMetricFull f{};
  if (out == nullptr || !PfGetTextMetricsFull(dc, &f)) return false;
  *out = PfTextMetric{f.tmHeight, f.tmAscent, f.tmDescent, f.tmAveCharWidth, f.tmMaxCharWidth};
  return true;
}

// Fills in the metrics of the DC's font; PfGetTextMetrics passes on a part of them. Sizes come
// from the Xft font in pixels, with the width of "x" as the average. The style fields come from
// the font description, and a weight of 0 is reported as 400.
bool PfGetTextMetricsFull(tPfHdc dc, PfTextMetricFull* out) {
  tPfXftLock xft(PfWinXftMutex());
  if (dc == nullptr || dc->q == nullptr || dc->q->lost || out == nullptr) return false;
  XftFont* f = DcFont(dc);
  if (f == nullptr) return false;
  *out = PfTextMetricFull{};
  out->tmAscent = f->ascent;
  out->tmDescent = f->descent;
  out->tmHeight = f->ascent + f->descent;
  out->tmMaxCharWidth = f->max_advance_width;
  out->tmAveCharWidth = TextWidth(dc, f, "x");
  const PfLogFont* lf = dc->font ? &dc->font->lf : nullptr;
  out->tmWeight = lf && lf->lfWeight ? lf->lfWeight : 400;
  out->tmItalic = lf ? lf->lfItalic : 0;
  out->tmUnderlined = lf ? lf->lfUnderline : 0;
  out->tmStruckOut = lf ? lf->lfStrikeOut : 0;
  return true;
}

bool PfGetCharWidth(tPfHdc dc, uint32_t first, uint32_t last, int32_t* out) {
  tPfXftLock xft(PfWinXftMutex());
  if (dc == nullptr || dc->q == nullptr || dc->q->lost || out == nullptr || last < first ||
      last > 255)
    return false;
  XftFont* f = DcFont(dc);
  if (f == nullptr) return false;
  // Each code is measured alone as a one-byte string. out must have room for last - first + 1
  // values.
  for (uint32_t c = first; c <= last; ++c) {
    const char ch = char(c);
    out[c - first] = TextWidth(dc, f, Utf8(&ch, 1));
  }
  return true;
}

int PfGetTextFace(tPfHdc dc, int size, char* out) {
  if (dc == nullptr || out == nullptr || size <= 0) return 0;
  const char* face = dc->font ? dc->font->lf.lfFaceName : "System";
  // Cuts the name to fit, always leaving room for the ending zero. The count returned leaves that
  // zero out.
  const int n = std::min(int(std::strlen(face)), size - 1);
  std::memcpy(out, face, size_t(n));
  out[n] = '\0';
  return n;
}

bool PfGetTextExtentPoint32(tPfHdc dc, const char* text, int32_t n, PfSize* out) {
  tPfXftLock xft(PfWinXftMutex());
  if (dc == nullptr || dc->q == nullptr || dc->q->lost || text == nullptr || n < 0 ||
      out == nullptr)
    return false;
  XftFont* f = DcFont(dc);
  if (f == nullptr) return false;
  int32_t w = TextWidth(dc, f, Utf8(text, n));
  if (dc->justBreaks > 0) w += dc->justExtra;
  // Pixels back into logical units.
  out->cx = int32_t(Scale(w, dc->wex, dc->vex));
  out->cy = int32_t(Scale(f->ascent + f->descent, dc->wey, dc->vey));
  // A mirrored axis makes the scaled size negative, but an extent is a length.
  out->cx = std::abs(out->cx);
  out->cy = std::abs(out->cy);
  return true;
}

uint32_t PfSetTextAlign(tPfHdc dc, uint32_t align) {
  if (dc == nullptr) return 0xFFFFFFFFu;
  const uint32_t old = dc->align;
  dc->align = align;
  return old;
}

bool PfSetTextJustification(tPfHdc dc, int32_t extra, int32_t breaks) {
  if (dc == nullptr) return false;
  // Without breaks the extra is dropped too, so a call with 0 breaks turns justification off.
  dc->justExtra = breaks > 0 ? extra : 0;
  dc->justBreaks = breaks > 0 ? breaks : 0;
  return true;
}

bool PfExtTextOut(tPfHdc dc, int32_t x, int32_t y, uint32_t options, const PfRect* r,
                  const char* text, int32_t n, const int32_t* dx) {
  tPfXftLock xft(PfWinXftMutex());
  if (!Usable(dc) || dc->draw == nullptr || n < 0 || (text == nullptr && n > 0)) return false;
  XftFont* f = DcFont(dc);
  if (f == nullptr) return false;
  Display* d = dc->q->dpy;
  // With this alignment flag the text goes to the current position and the x and y passed in are
  // ignored.
  if (dc->align & kPfTaUpdateCp) x = dc->curX, y = dc->curY;
  if (r != nullptr && (options & kPfEtoOpaque)) {
    const PfRect o = DevRect(dc, r->left, r->top, r->right, r->bottom);
    XSetFillStyle(d, dc->gc, FillSolid);
    XSetFunction(d, dc->gc, GXcopy);
    XSetForeground(d, dc->gc, DcPixel(dc, dc->bkColor));
    if (o.right > o.left && o.bottom > o.top)
      XFillRectangle(d, dc->drawable, dc->gc, o.left, o.top, unsigned(o.right - o.left),
                     unsigned(o.bottom - o.top));
  }
  // Glyph positions in pixels: Xft's advances, or the caller's dx.
  std::vector<int32_t> adv(static_cast<size_t>(n));
  int32_t total = 0;
  // Advances are worked out before drawing, because centring and right alignment need the total
  // first. With justification, an extra of 12 over 3 breaks adds 4 to each space; widths given by
  // the caller are taken as they are.
  for (int32_t i = 0; i < n; ++i) {
    adv[size_t(i)] = dx ? std::abs(int32_t(Scale(dx[i], dc->vex, dc->wex)))
                        : TextWidth(dc, f, Utf8(text + i, 1));
    if (!dx && dc->justBreaks > 0 && text[i] == ' ')
      adv[size_t(i)] += dc->justExtra / dc->justBreaks;
    total += adv[size_t(i)];
  }
  int32_t px = Dx(dc, x), py = Dy(dc, y);
  // Horizontal and vertical alignment are two separate fields, so each is masked and compared as a
  // whole. A centred text 40 wide at px = 100 starts at 80. From here on px is the left edge and
  // top the upper edge of the text.
  const uint32_t h = dc->align & 6, v = dc->align & 24;
  if (h == kPfTaCenter) px -= total / 2;
  else if (h == kPfTaRight) px -= total;
  int32_t top = py;
  if (v == kPfTaBaseline) top = py - f->ascent;
  else if (v == kPfTaBottom) top = py - f->ascent - f->descent;
  if (dc->align & kPfTaUpdateCp) dc->curX = Lx(dc, px + total);
  // Opaque mode paints behind the text itself, unless the opaque rectangle above has already done
  // so.
  if (dc->bkMode == kPfOpaque && n > 0 && !(options & kPfEtoOpaque)) {
    XSetFillStyle(d, dc->gc, FillSolid);
    XSetFunction(d, dc->gc, GXcopy);
    XSetForeground(d, dc->gc, DcPixel(dc, dc->bkColor));
    XFillRectangle(d, dc->drawable, dc->gc, px, top, unsigned(total),
                   unsigned(f->ascent + f->descent));
  }
  if (r != nullptr && (options & kPfEtoClipped)) {
    const PfRect o = DevRect(dc, r->left, r->top, r->right, r->bottom);
    XRectangle c{short(o.left), short(o.top), uint16_t(std::max(0, o.right - o.left)),
                 uint16_t(std::max(0, o.bottom - o.top))};
    // Replaces the clip of the XftDraw for the glyphs; ApplyClip puts the DC's own clip back after
    // they are drawn.
    XftDrawSetClipRectangles(dc->draw, 0, 0, &c, 1);
  }
  XRenderColor rc = RenderColor(dc->textColor);
  XftColor col;
  Visual* vis = DefaultVisual(d, dc->q->screen);
  Colormap cm = DefaultColormap(d, dc->q->screen);
  if (!XftColorAllocValue(d, vis, cm, &rc, &col)) return false;
  int32_t gx = px;
  // Characters are drawn one by one so that each lands where adv puts it; one call for the whole
  // string would follow Xft's own spacing. Xft wants the baseline, hence the ascent added to top.
  for (int32_t i = 0; i < n; ++i) {
    const std::string u = Utf8(text + i, 1);
    XftDrawStringUtf8(dc->draw, &col, f, gx, top + f->ascent,
                      reinterpret_cast<const FcChar8*>(u.data()), int(u.size()));
    gx += adv[size_t(i)];
  }
  XftColorFree(d, vis, cm, &col);
  if (r != nullptr && (options & kPfEtoClipped)) ApplyClip(dc);
  const PfLogFont* lf = dc->font ? &dc->font->lf : nullptr;
  if (lf != nullptr && (lf->lfUnderline || lf->lfStrikeOut) && total > 0) {
    XSetFillStyle(d, dc->gc, FillSolid);
    XSetFunction(d, dc->gc, GXcopy);
    XSetForeground(d, dc->gc, DcPixel(dc, dc->textColor));
    // Line thickness grows with the font: an ascent of 24 gives 2 pixels, and small fonts get at
    // least 1.
    const unsigned thick = unsigned(std::max(1, f->ascent / 12));
    if (lf->lfUnderline)
      XFillRectangle(d, dc->drawable, dc->gc, px, top + f->ascent + 1, unsigned(total), thick);
    if (lf->lfStrikeOut)
      XFillRectangle(d, dc->drawable, dc->gc, px, top + f->ascent * 2 / 3, unsigned(total), thick);
  }
  return true;
}

bool PfTextOut(tPfHdc dc, int32_t x, int32_t y, const char* text, int32_t n) {
  return PfExtTextOut(dc, x, y, 0, nullptr, text, n, nullptr);
}

// Splits text into lines, wraps them if asked, then measures or draws them. A negative n means the
// text ends at its zero. Returns the height of all lines, 0 on bad arguments; the rectangle is
// changed only with kPfDtCalcRect.
int PfDrawText(tPfHdc dc, const char* text, int32_t n, PfRect* r, uint32_t format) {
  tPfXftLock xft(PfWinXftMutex());
  if (dc == nullptr || dc->q == nullptr || dc->q->lost || r == nullptr || text == nullptr)
    return 0;
  if (n < 0) n = int32_t(std::strlen(text));
  XftFont* f = DcFont(dc);
  if (f == nullptr) return 0;
  // Lines of (text without prefixes, the position of the underlined character or -1).
  struct Line {
    std::string s;
    int ul;
  };
  // Starts with one empty line, so even empty text has the height of a line.
  std::vector<Line> lines(1, Line{"", -1});
  const bool prefix = !(format & kPfDtNoPrefix);
  for (int32_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '\n' && !(format & kPfDtSingleLine)) {
      lines.push_back(Line{"", -1});
      continue;
    }
    if (c == '\r') continue;
    // "Save && E&xit" becomes "Save & Exit" with the mark at 8, the place of the x. A doubled '&'
    // gives one to show, a single one is removed, and one at the very end is dropped.
    if (prefix && c == '&') {
      if (i + 1 < n && text[i + 1] == '&') {
        lines.back().s += '&';
        ++i;
      } else if (i + 1 < n) {
        lines.back().ul = int(lines.back().s.size());
      }
      continue;
    }
    lines.back().s += c;
  }
  PfSize one{};
  PfGetTextExtentPoint32(dc, "X", 1, &one);
  const int32_t lineH = one.cy;
  const int32_t width = r->right - r->left;
  if (format & kPfDtWordBreak) {
    std::vector<Line> wrapped;
    for (const Line& l : lines) {
      Line cur{"", -1};
      size_t from = 0;
      // Adds words while the line still fits. A word wider than the rectangle gets a line of its
      // own and isn't broken. The test includes the end of the string, so an empty line passes
      // once and stays as a blank line.
      while (from <= l.s.size()) {
        size_t to = l.s.find(' ', from);
        const std::string word = l.s.substr(from, to == std::string::npos ? to : to - from);
        const std::string trial = cur.s.empty() ? word : cur.s + " " + word;
        PfSize sz{};
        PfGetTextExtentPoint32(dc, trial.c_str(), int32_t(trial.size()), &sz);
        if (!cur.s.empty() && sz.cx > width) {
          wrapped.push_back(cur);
          cur = Line{word, -1};
        } else {
          cur.s = trial;
        }
        if (to == std::string::npos) break;
        from = to + 1;
      }
      wrapped.push_back(cur);
    }
    lines = wrapped;
  }
  const int32_t height = lineH * int32_t(lines.size());
  // Measures only: the left and top edges stay, the right and bottom ones are moved to fit the
  // text.
  if (format & kPfDtCalcRect) {
    int32_t maxW = 0;
    for (const Line& l : lines) {
      PfSize sz{};
      PfGetTextExtentPoint32(dc, l.s.c_str(), int32_t(l.s.size()), &sz);
      maxW = std::max(maxW, sz.cx);
    }
    r->right = r->left + maxW;
    r->bottom = r->top + height;
    return height;
  }
  int32_t y = r->top;
  if (format & kPfDtSingleLine) {
    if (format & kPfDtVCenter) y = r->top + (r->bottom - r->top - lineH) / 2;
    else if (format & kPfDtBottom) y = r->bottom - lineH;
  }
  const uint32_t align = dc->align;
  // x and y are worked out here as the top left of each line, so the caller's alignment would
  // shift the text twice or send it to the current position. It is put back after the last line.
  dc->align = 0;
  for (const Line& l : lines) {
    PfSize sz{};
    PfGetTextExtentPoint32(dc, l.s.c_str(), int32_t(l.s.size()), &sz);
    int32_t x = r->left;
    if (format & kPfDtCenter) x = r->left + (width - sz.cx) / 2;
    else if (format & kPfDtRight) x = r->right - sz.cx;
    PfExtTextOut(dc, x, y, 0, nullptr, l.s.data(), int32_t(l.s.size()), nullptr);
    if (l.ul >= 0 && Usable(dc)) {
      PfSize pre{}, ch{};
      // The mark's place is found by measuring the text before it, and its length by measuring the
      // character itself; the line is at least 1 pixel long.
      PfGetTextExtentPoint32(dc, l.s.data(), l.ul, &pre);
      PfGetTextExtentPoint32(dc, l.s.data() + l.ul, 1, &ch);
      Display* d = dc->q->dpy;
      XSetFillStyle(d, dc->gc, FillSolid);
      XSetFunction(d, dc->gc, GXcopy);
      XSetForeground(d, dc->gc, DcPixel(dc, dc->textColor));
      XFillRectangle(d, dc->drawable, dc->gc, Dx(dc, x + pre.cx), Dy(dc, y) + f->ascent + 1,
                     unsigned(std::max(1, Dx(dc, x + pre.cx + ch.cx) - Dx(dc, x + pre.cx))), 1);
    }
    y += lineH;
  }
  dc->align = align;
  return height;
}
