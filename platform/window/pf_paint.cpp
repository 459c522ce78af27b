// pf_paint.cpp - device contexts, brushes, bitmaps and text.
// A window DC draws straight onto the X window (GC + XftDraw), clipped to
// the area being painted; a memory DC only holds a bitmap for PfBitBlt,
// which turns its pixels into an XImage of the window's visual.
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/window/pf_wintern.h"

namespace {

// Brushes that are never freed (WHITE_BRUSH .. BLACK_BRUSH).
PfGdiObj gStock[5] = {
    {PfGdiKind::kBrush, true, PfRgb(255, 255, 255), 0, 0, {}},
    {PfGdiKind::kBrush, true, PfRgb(192, 192, 192), 0, 0, {}},
    {PfGdiKind::kBrush, true, PfRgb(128, 128, 128), 0, 0, {}},
    {PfGdiKind::kBrush, true, PfRgb(64, 64, 64), 0, 0, {}},
    {PfGdiKind::kBrush, true, PfRgb(0, 0, 0), 0, 0, {}},
};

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
    return (bits >= 8 ? c << (bits - 8) : c >> (8 - bits)) << MaskShift(mask);
  };
  return part(r, v->red_mask) | part(g, v->green_mask) | part(b, v->blue_mask);
}

XRenderColor RenderColor(uint32_t colorref) {
  auto c16 = [](uint32_t c) { return uint16_t(c * 257); };
  return XRenderColor{c16(colorref & 0xFF), c16(colorref >> 8 & 0xFF),
                      c16(colorref >> 16 & 0xFF), 0xFFFF};
}

PfDc* WindowDc(PfWnd* w) {
  PfQueue* q = w->q;
  if (q->lost) return nullptr;
  auto* dc = new PfDc;
  dc->q = q;
  dc->wnd = w;
  dc->gc = XCreateGC(q->dpy, w->xid, 0, nullptr);
  tPfXftLock xft(PfWinXftMutex());
  dc->draw = XftDrawCreate(q->dpy, w->xid, DefaultVisual(q->dpy, q->screen),
                           DefaultColormap(q->dpy, q->screen));
  return dc;
}

void FreeDc(PfDc* dc) {
  if (dc->q != nullptr && !dc->q->lost) {
    tPfXftLock xft(PfWinXftMutex());
    if (dc->draw != nullptr) XftDrawDestroy(dc->draw);
    if (dc->gc != nullptr) XFreeGC(dc->q->dpy, dc->gc);
    XFlush(dc->q->dpy);
  }
  delete dc;
}

}  // namespace

unsigned long PfWinPixel(PfQueue* q, uint32_t colorref) {
  Visual* v = DefaultVisual(q->dpy, q->screen);
  const uint32_t r = colorref & 0xFF, g = colorref >> 8 & 0xFF, b = colorref >> 16 & 0xFF;
  if (v->c_class == TrueColor) return TruePixel(v, r, g, b);
  XColor c{};
  c.red = uint16_t(r * 257), c.green = uint16_t(g * 257), c.blue = uint16_t(b * 257);
  c.flags = DoRed | DoGreen | DoBlue;
  XAllocColor(q->dpy, DefaultColormap(q->dpy, q->screen), &c);
  return c.pixel;
}

std::recursive_mutex& PfWinXftMutex() {
  static auto* mu = new std::recursive_mutex;   // never destroyed (see pf_window.cpp)
  return *mu;
}

XftFont* PfWinFont(PfQueue* q) {
  tPfXftLock xft(PfWinXftMutex());
  if (q->font == nullptr && !q->lost) {
    // The system font: 10 pt of fontconfig's sans-serif (DejaVu Sans).
    q->font = XftFontOpen(q->dpy, q->screen, XFT_FAMILY, XftTypeString, "sans-serif",
                          XFT_SIZE, XftTypeDouble, 10.0, nullptr);
  }
  return q->font;
}

tPfHdc PfBeginPaint(tPfHwnd wnd, PfPaintStruct* ps) {
  if (wnd == nullptr || ps == nullptr) return nullptr;
  ps->hdc = nullptr;
  ps->erase = 0;
  ps->rcPaint = wnd->needsPaint ? wnd->invalid : PfRect{0, 0, 0, 0};
  wnd->needsPaint = false;   // validated
  PfDc* dc = WindowDc(wnd);
  if (dc == nullptr) return nullptr;
  XRectangle clip{short(ps->rcPaint.left), short(ps->rcPaint.top),
                  uint16_t(ps->rcPaint.right - ps->rcPaint.left),
                  uint16_t(ps->rcPaint.bottom - ps->rcPaint.top)};
  XSetClipRectangles(dc->q->dpy, dc->gc, 0, 0, &clip, 1, Unsorted);
  tPfXftLock xft(PfWinXftMutex());
  XftDrawSetClipRectangles(dc->draw, 0, 0, &clip, 1);
  ps->hdc = dc;
  return dc;
}

bool PfEndPaint(tPfHwnd, const PfPaintStruct* ps) {
  if (ps == nullptr || ps->hdc == nullptr) return false;
  FreeDc(ps->hdc);
  return true;
}

tPfHdc PfGetDC(tPfHwnd wnd) { return wnd ? WindowDc(wnd) : nullptr; }

int PfReleaseDC(tPfHwnd, tPfHdc dc) {
  if (dc == nullptr) return 0;
  FreeDc(dc);
  return 1;
}

tPfHdc PfCreateCompatibleDC(tPfHdc) { return new PfDc; }

bool PfDeleteDC(tPfHdc dc) {
  if (dc == nullptr) return false;
  FreeDc(dc);
  return true;
}

tPfHgdiobj PfSelectObject(tPfHdc dc, tPfHgdiobj obj) {
  if (dc == nullptr || obj == nullptr) return nullptr;
  PfGdiObj*& slot = obj->kind == PfGdiKind::kBitmap ? dc->bitmap : dc->brush;
  PfGdiObj* old = slot;
  slot = obj;
  return old;
}

bool PfDeleteObject(tPfHgdiobj obj) {
  if (obj == nullptr) return false;
  if (!obj->stock) delete obj;
  return true;
}

tPfHgdiobj PfGetStockObject(int which) {
  return which >= 0 && which <= kPfBlackBrush ? &gStock[which] : nullptr;
}

tPfHgdiobj PfCreateSolidBrush(uint32_t colorref) {
  return new PfGdiObj{PfGdiKind::kBrush, false, colorref & 0xFFFFFF, 0, 0, {}};
}

tPfHgdiobj PfCreateBitmapRgb(int32_t w, int32_t h, const uint32_t* pixels) {
  if (w <= 0 || h <= 0 || w > 4096 || h > 4096 || pixels == nullptr) return nullptr;
  auto* b = new PfGdiObj{PfGdiKind::kBitmap, false, 0, w, h, {}};
  b->pixels.assign(pixels, pixels + size_t(w) * size_t(h));
  return b;
}

int PfFillRect(tPfHdc dc, const PfRect* r, tPfHgdiobj brush) {
  if (dc == nullptr || dc->q == nullptr || r == nullptr || brush == nullptr ||
      brush->kind != PfGdiKind::kBrush || dc->q->lost)
    return 0;
  if (r->right <= r->left || r->bottom <= r->top) return 1;
  XSetForeground(dc->q->dpy, dc->gc, PfWinPixel(dc->q, brush->color));
  XFillRectangle(dc->q->dpy, dc->wnd->xid, dc->gc, r->left, r->top, unsigned(r->right - r->left),
                 unsigned(r->bottom - r->top));
  return 1;
}

bool PfBitBlt(tPfHdc dst, int32_t x, int32_t y, int32_t w, int32_t h, tPfHdc src, int32_t sx,
              int32_t sy, uint32_t rop) {
  if (dst == nullptr || dst->q == nullptr || src == nullptr || src->bitmap == nullptr ||
      rop != kPfSrcCopy || dst->q->lost)
    return false;
  const PfGdiObj* b = src->bitmap;
  w = std::min(w, b->w - sx);
  h = std::min(h, b->h - sy);
  if (w <= 0 || h <= 0 || sx < 0 || sy < 0) return false;
  PfQueue* q = dst->q;
  Visual* v = DefaultVisual(q->dpy, q->screen);
  const int depth = DefaultDepth(q->dpy, q->screen);
  auto* data = static_cast<char*>(std::calloc(size_t(w) * size_t(h), 4));
  if (data == nullptr) return false;
  XImage* img = XCreateImage(q->dpy, v, unsigned(depth), ZPixmap, 0, data, unsigned(w),
                             unsigned(h), 32, 0);
  if (img == nullptr) {
    std::free(data);
    return false;
  }
  for (int32_t j = 0; j < h; ++j) {
    for (int32_t i = 0; i < w; ++i) {
      const uint32_t p = b->pixels[size_t(sy + j) * size_t(b->w) + size_t(sx + i)];
      XPutPixel(img, i, j, PfWinPixel(q, PfRgb(uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p))));
    }
  }
  XPutImage(q->dpy, dst->wnd->xid, dst->gc, img, 0, 0, x, y, unsigned(w), unsigned(h));
  XDestroyImage(img);   // frees data
  return true;
}

bool PfGetTextMetrics(tPfHdc dc, PfTextMetric* out) {
  tPfXftLock xft(PfWinXftMutex());
  if (dc == nullptr || dc->q == nullptr || out == nullptr) return false;
  XftFont* f = PfWinFont(dc->q);
  if (f == nullptr) return false;
  out->tmAscent = f->ascent;
  out->tmDescent = f->descent;
  out->tmHeight = f->ascent + f->descent;
  out->tmMaxCharWidth = f->max_advance_width;
  XGlyphInfo gi;
  const char* x = "x";
  XftTextExtentsUtf8(dc->q->dpy, f, reinterpret_cast<const FcChar8*>(x), 1, &gi);
  out->tmAveCharWidth = gi.xOff;
  return true;
}

bool PfGetTextExtentPoint32(tPfHdc dc, const char* text, int32_t n, PfSize* out) {
  tPfXftLock xft(PfWinXftMutex());
  if (dc == nullptr || dc->q == nullptr || text == nullptr || n < 0 || out == nullptr)
    return false;
  XftFont* f = PfWinFont(dc->q);
  if (f == nullptr) return false;
  const std::string u = PfWinUtf8(std::string(text, size_t(n)));
  XGlyphInfo gi;
  XftTextExtentsUtf8(dc->q->dpy, f, reinterpret_cast<const FcChar8*>(u.data()), int(u.size()),
                     &gi);
  out->cx = gi.xOff;
  out->cy = f->ascent + f->descent;
  return true;
}

bool PfTextOut(tPfHdc dc, int32_t x, int32_t y, const char* text, int32_t n) {
  tPfXftLock xft(PfWinXftMutex());
  if (dc == nullptr || dc->q == nullptr || dc->draw == nullptr || text == nullptr || n < 0)
    return false;
  XftFont* f = PfWinFont(dc->q);
  if (f == nullptr) return false;
  const std::string u = PfWinUtf8(std::string(text, size_t(n)));
  XRenderColor rc = RenderColor(dc->textColor);
  XftColor col;
  Display* dpy = dc->q->dpy;
  if (!XftColorAllocValue(dpy, DefaultVisual(dpy, dc->q->screen),
                          DefaultColormap(dpy, dc->q->screen), &rc, &col))
    return false;
  // y is the top of the text cell, as on Windows; Xft wants the baseline.
  XftDrawStringUtf8(dc->draw, &col, f, x, y + f->ascent,
                    reinterpret_cast<const FcChar8*>(u.data()), int(u.size()));
  XftColorFree(dpy, DefaultVisual(dpy, dc->q->screen), DefaultColormap(dpy, dc->q->screen), &col);
  return true;
}

uint32_t PfSetTextColor(tPfHdc dc, uint32_t colorref) {
  if (dc == nullptr) return 0;
  const uint32_t old = dc->textColor;
  dc->textColor = colorref & 0xFFFFFF;
  return old;
}
