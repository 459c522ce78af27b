// pf_gdi.h - the drawing calls of the window layer beyond the basics of
// pf_window.h: pens, pattern brushes, fonts, bitmaps as pixmaps, regions,
// system colours and cursors, mapping modes, lines, frames, blits and text.
// Owns: nothing beyond pf_window.h's objects; every handle made here is a
// real X resource of the calling thread's connection: a brush or a pen is
// a GC (a pattern brush also an 8 x 8 stipple Pixmap of its own), a font an
// XftFont, a bitmap a Pixmap, a region an Xlib Region (client side), a
// cursor an X font cursor.
// Coordinates are logical: the DC's mapping (origins and extents, done
// here in software) turns them into pixels. Colours are COLORREFs.
// One thread: objects are made and used on the thread of their connection.
#pragma once

#include <cstdint>

#include "platform/window/pf_window.h"

struct PfPoint {
  int32_t x, y;
};

// The Windows LOGFONTA: 60 bytes, face in the ANSI code page.
struct PfLogFont {
  int32_t lfHeight, lfWidth, lfEscapement, lfOrientation, lfWeight;
  uint8_t lfItalic, lfUnderline, lfStrikeOut, lfCharSet, lfOutPrecision, lfClipPrecision,
      lfQuality, lfPitchAndFamily;
  char lfFaceName[32];
};
static_assert(sizeof(PfLogFont) == 60);

struct PfTextMetricFull {
  int32_t tmHeight, tmAscent, tmDescent, tmInternalLeading, tmExternalLeading,
      tmAveCharWidth, tmMaxCharWidth, tmWeight;
  uint8_t tmItalic, tmUnderlined, tmStruckOut;
};

// ---- numbers ----
inline constexpr int kPfNullBrush = 5, kPfWhitePen = 6, kPfBlackPen = 7, kPfNullPen = 8;
inline constexpr int kPfPsSolid = 0, kPfPsDash = 1, kPfPsDot = 2, kPfPsNull = 5;
inline constexpr int kPfMmText = 1, kPfMmIsotropic = 7, kPfMmAnisotropic = 8;
inline constexpr int kPfTransparent = 1, kPfOpaque = 2;
inline constexpr int kPfHorzRes = 8, kPfVertRes = 10, kPfBitsPixel = 12, kPfLogPixelsX = 88,
                     kPfLogPixelsY = 90;
inline constexpr uint32_t kPfPatCopy = 0x00F00021u, kPfPatInvert = 0x005A0049u,
                          kPfDstInvert = 0x00550009u, kPfBlackness = 0x00000042u,
                          kPfWhiteness = 0x00FF0062u, kPfSrcInvert = 0x00660046u;
inline constexpr int kPfRgnAnd = 1, kPfRgnOr = 2, kPfRgnXor = 3, kPfRgnDiff = 4,
                     kPfRgnCopy = 5;
inline constexpr int kPfNullRegion = 1, kPfSimpleRegion = 2, kPfComplexRegion = 3,
                     kPfRgnError = 0;
inline constexpr uint32_t kPfTaLeft = 0, kPfTaRight = 2, kPfTaCenter = 6, kPfTaTop = 0,
                          kPfTaBottom = 8, kPfTaBaseline = 24, kPfTaUpdateCp = 1;
inline constexpr uint32_t kPfEtoOpaque = 2, kPfEtoClipped = 4;
inline constexpr uint32_t kPfDtTop = 0, kPfDtLeft = 0, kPfDtCenter = 1, kPfDtRight = 2,
                          kPfDtVCenter = 4, kPfDtBottom = 8, kPfDtWordBreak = 0x10,
                          kPfDtSingleLine = 0x20, kPfDtCalcRect = 0x400,
                          kPfDtNoPrefix = 0x800;
inline constexpr uint32_t kPfBdrRaisedOuter = 1, kPfBdrSunkenOuter = 2, kPfBdrRaisedInner = 4,
                          kPfBdrSunkenInner = 8, kPfBfRect = 0xF;
inline constexpr uint32_t kPfIdcWait = 32514;
// System colour indexes (GetSysColor).
inline constexpr int kPfColorWindow = 5, kPfColorWindowText = 8, kPfColorBtnFace = 15,
                     kPfColorBtnShadow = 16, kPfColorGrayText = 17, kPfColorBtnText = 18,
                     kPfColorBtnHighlight = 20, kPfColor3dDkShadow = 21,
                     kPfColor3dLight = 22;

// ---- numbers and colours ----

// a * b / c in 64 bits, rounded half away from zero; -1 when c is 0.
int32_t PfMulDiv(int32_t a, int32_t b, int32_t c);
// The classic palette: 0x00BBGGRR of index 0..30, 0 for others.
uint32_t PfGetSysColor(int index);

// ---- objects (the calling thread's connection; null when there is none) ----

// A brush of the system colour index: made once per connection, never
// deleted (PfDeleteObject leaves it).
tPfHgdiobj PfGetSysColorBrush(int index);
// A brush that fills with an 8 x 8 monochrome bitmap (PfCreateBitmap): 0
// bits in the DC's text colour, 1 bits in its background colour. The brush
// keeps a copy of the pattern, so the bitmap may be deleted at once.
tPfHgdiobj PfCreatePatternBrush(tPfHgdiobj bitmap);
tPfHgdiobj PfCreatePen(int style, int width, uint32_t colorref);
// A monochrome (bpp 1) bitmap of w x h from rows of 16-bit words, the
// leftmost pixel in the high bit of each byte; other depths: null.
tPfHgdiobj PfCreateBitmap(int32_t w, int32_t h, uint32_t planes, uint32_t bpp,
                          const void* bits);
// A bitmap of the screen's depth for drawing into through a memory DC.
tPfHgdiobj PfCreateCompatibleBitmap(tPfHdc dc, int32_t w, int32_t h);
// A font of the face ("MS Sans Serif" and "Helv" are DejaVu Sans) and the
// height (negative: the character height in pixels; positive: the cell
// height; 0: 10 points), bold from weight 700 up, italic; underline and
// strike-out are drawn by the layer.
tPfHgdiobj PfCreateFontIndirect(const PfLogFont* lf);
// Copies the LOGFONT of a font (size 60) and returns the bytes copied;
// 0 for other objects or sizes.
int PfGetObject(tPfHgdiobj obj, int size, void* out);
tPfHgdiobj PfCreateRectRgn(int32_t left, int32_t top, int32_t right, int32_t bottom);
tPfHgdiobj PfCreateRectRgnIndirect(const PfRect* r);
// dst = a (mode) b; kPfRgnCopy copies a. The kind of dst, or kPfRgnError.
int PfCombineRgn(tPfHgdiobj dst, tPfHgdiobj a, tPfHgdiobj b, int mode);
int PfGetRgnBox(tPfHgdiobj rgn, PfRect* out);

// ---- device contexts ----

// The screen: a DC of the root window (PfReleaseDC(nullptr, dc) frees it).
tPfHdc PfGetScreenDC();
int PfGetDeviceCaps(tPfHdc dc, int index);
int PfSelectClipRgn(tPfHdc dc, tPfHgdiobj rgn);   // null: no clip of one's own
int PfGetClipBox(tPfHdc dc, PfRect* out);         // logical units
int PfExcludeClipRect(tPfHdc dc, int32_t l, int32_t t, int32_t r, int32_t b);

int PfSetMapMode(tPfHdc dc, int mode);
int PfGetMapMode(tPfHdc dc);
bool PfSetWindowExtEx(tPfHdc dc, int32_t x, int32_t y, PfSize* old);
bool PfSetViewportExtEx(tPfHdc dc, int32_t x, int32_t y, PfSize* old);
bool PfSetWindowOrgEx(tPfHdc dc, int32_t x, int32_t y, PfPoint* old);
bool PfSetViewportOrgEx(tPfHdc dc, int32_t x, int32_t y, PfPoint* old);
bool PfGetWindowExtEx(tPfHdc dc, PfSize* out);
bool PfGetViewportExtEx(tPfHdc dc, PfSize* out);
bool PfGetWindowOrgEx(tPfHdc dc, PfPoint* out);
bool PfGetViewportOrgEx(tPfHdc dc, PfPoint* out);
bool PfDPtoLP(tPfHdc dc, PfPoint* pts, int n);
bool PfLPtoDP(tPfHdc dc, PfPoint* pts, int n);

uint32_t PfGetTextColor(tPfHdc dc);
uint32_t PfSetBkColor(tPfHdc dc, uint32_t colorref);
uint32_t PfGetBkColor(tPfHdc dc);
int PfSetBkMode(tPfHdc dc, int mode);

// ---- drawing ----
bool PfMoveToEx(tPfHdc dc, int32_t x, int32_t y, PfPoint* old);
bool PfLineTo(tPfHdc dc, int32_t x, int32_t y);   // the end point is not drawn
// Outline with the pen, inside with the brush (right and bottom exclusive).
bool PfRectangle(tPfHdc dc, int32_t l, int32_t t, int32_t r, int32_t b);
bool PfPolygon(tPfHdc dc, const PfPoint* pts, int n);
int PfFrameRect(tPfHdc dc, const PfRect* r, tPfHgdiobj brush);
bool PfInvertRect(tPfHdc dc, const PfRect* r);
bool PfDrawEdge(tPfHdc dc, PfRect* r, uint32_t edge, uint32_t flags);
// With the selected brush: kPfPatCopy, kPfPatInvert (XOR), kPfDstInvert,
// kPfBlackness, kPfWhiteness.
bool PfPatBlt(tPfHdc dc, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t rop);
// Scales the bitmap selected into src onto dst (XRender); kPfSrcCopy.
bool PfStretchBlt(tPfHdc dst, int32_t x, int32_t y, int32_t w, int32_t h, tPfHdc src,
                  int32_t sx, int32_t sy, int32_t sw, int32_t sh, uint32_t rop);

// ---- text in the selected font (the system font when none) ----
bool PfGetTextMetricsFull(tPfHdc dc, PfTextMetricFull* out);
bool PfGetCharWidth(tPfHdc dc, uint32_t first, uint32_t last, int32_t* out);
int PfGetTextFace(tPfHdc dc, int size, char* out);
uint32_t PfSetTextAlign(tPfHdc dc, uint32_t align);
bool PfSetTextJustification(tPfHdc dc, int32_t extra, int32_t breaks);
bool PfExtTextOut(tPfHdc dc, int32_t x, int32_t y, uint32_t options, const PfRect* r,
                  const char* text, int32_t n, const int32_t* dx);
// Lines at '\n' (and words with kPfDtWordBreak); '&' marks the next
// character underlined unless kPfDtNoPrefix. Returns the height drawn.
int PfDrawText(tPfHdc dc, const char* text, int32_t n, PfRect* r, uint32_t format);

// ---- cursors ----
// The X font cursor of a system cursor id (kPfIdcArrow: left_ptr,
// kPfIdcWait: watch), made once per connection; 0 for unknown ids.
uint32_t PfCursorXid(uint32_t id);
