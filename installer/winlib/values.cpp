// values.cpp - cFlags, cRect.
#include "installer/winlib/values.h"

#include <algorithm>

// Changes flags and rectangles in place, taking edges as plain numbers with no check that left
// lies before right.
int cFlags::Toggle(uint32_t m) {
  if (bits_ & m) {
    bits_ &= ~m;
    return 0;
  }
  bits_ |= m;
  return 1;
}

bool cRect::Equal(const cRect& o) const {
  return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
}

bool cRect::PtIn(const cPoint& p) const {
  return p.x >= left && p.x < right && p.y >= top && p.y < bottom;
}

void cRect::Inflate(int32_t dx, int32_t dy) {
  left -= dx, top -= dy, right += dx, bottom += dy;
}

void cRect::Offset(int32_t dx, int32_t dy) {
  left += dx, top += dy, right += dx, bottom += dy;
}

bool cRect::Intersect(const cRect& a, const cRect& b) {
  // r is built apart from *this, so a or b may be this same rectangle.
  const cRect r(std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                std::min(a.bottom, b.bottom));
  // Rectangles that merely touch share nothing: right 10 against left 10 gives false.
  if (r.left >= r.right || r.top >= r.bottom) {
    *this = cRect();
    return false;
  }
  *this = r;
  return true;
}
