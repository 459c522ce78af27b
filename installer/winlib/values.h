// values.h - the window library's small value classes: cFlags, cPoint,
// cRect, cColor. Plain values, no handles, copied freely.
#pragma once

#include <cstdint>

#include "platform/window/pf_gdi.h"

class cFlags {
 public:
  cFlags(uint32_t v = 0) : bits_(v) {}   // NOLINT
  uint32_t Bits() const { return bits_; }
  bool Test(uint32_t m) const { return (bits_ & m) != 0; }
  void Set(uint32_t m) { bits_ |= m; }
  void Clear(uint32_t m) { bits_ &= ~m; }
  // Clears m when any of its bits is set (returns 0), else sets m (1).
  int Toggle(uint32_t m);

 private:
  uint32_t bits_;
};

struct cPoint {
  int32_t x = 0, y = 0;
  cPoint() = default;
  cPoint(int32_t ax, int32_t ay) : x(ax), y(ay) {}
  cPoint operator+(const cPoint& o) const { return {x + o.x, y + o.y}; }
  cPoint operator-(const cPoint& o) const { return {x - o.x, y - o.y}; }
  cPoint Offset(int32_t dx, int32_t dy) const { return {x + dx, y + dy}; }
  bool operator==(const cPoint& o) const { return x == o.x && y == o.y; }
};

struct cRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  cRect() = default;
  cRect(int32_t l, int32_t t, int32_t r, int32_t b) : left(l), top(t), right(r), bottom(b) {}
  static cRect FromSize(int32_t x, int32_t y, int32_t w, int32_t h) { return {x, y, x + w, y + h}; }
  explicit cRect(const PfRect& r) : left(r.left), top(r.top), right(r.right), bottom(r.bottom) {}
  PfRect Pf() const { return PfRect{left, top, right, bottom}; }

  int32_t Width() const { return right - left; }
  int32_t Height() const { return bottom - top; }
  bool IsEmpty() const { return Width() == 0 && Height() == 0; }
  bool Equal(const cRect& o) const;
  bool PtIn(const cPoint& p) const;   // right and bottom exclusive
  void Inflate(int32_t dx, int32_t dy);
  void Inflate(int32_t n) { Inflate(n, n); }
  void Offset(int32_t dx, int32_t dy);
  // This = the intersection of a and b; false (and empty) when none.
  bool Intersect(const cRect& a, const cRect& b);
  cRect operator+(const cPoint& p) const { return {left + p.x, top + p.y, right + p.x, bottom + p.y}; }
  cRect operator-(const cPoint& p) const { return {left - p.x, top - p.y, right - p.x, bottom - p.y}; }
  // Edges added or taken away one by one.
  cRect operator+(const cRect& r) const {
    return {left + r.left, top + r.top, right + r.right, bottom + r.bottom};
  }
  cRect operator-(const cRect& r) const {
    return {left - r.left, top - r.top, right - r.right, bottom - r.bottom};
  }
};

// An RGB colour (top byte 0) or a system colour (top byte 0xFF, the index
// sign-extended into the low three bytes).
class cColor {
 public:
  cColor() = default;
  static cColor Rgb(uint8_t r, uint8_t g, uint8_t b) { return cColor(PfRgb(r, g, b)); }
  static cColor FromRef(uint32_t colorref) { return cColor(colorref & 0xFFFFFF); }
  static cColor System(int index) {
    return cColor(0xFF000000u | (uint32_t(int32_t(int8_t(index))) & 0xFFFFFF));
  }
  uint32_t Value() const { return v_; }
  bool IsRgb() const { return (v_ >> 24) == 0; }
  // The system index; 0xFF for an RGB colour.
  uint8_t SysIndex() const { return IsRgb() ? 0xFF : uint8_t(v_); }
  // The RGB value itself, or the system colour's.
  uint32_t ColorRef() const { return IsRgb() ? v_ : PfGetSysColor(SysIndex()); }
  bool operator==(const cColor& o) const { return v_ == o.v_; }

 private:
  explicit cColor(uint32_t v) : v_(v) {}
  uint32_t v_ = 0;
};
