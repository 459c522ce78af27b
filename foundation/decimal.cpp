// decimal.cpp - cDecimal: exact base-100 arithmetic on DECIMAL records.
// Owns: the working number (Num), the natural-number routines on base-100
// limbs, the series of Exp and Ln, the stored forms and the text forms.
// Not here: locale number formatting (format.cpp), locale records (locale.cpp).
//
// Every operation unpacks its operands into Num, a coefficient of base-100
// limbs with a decimal exponent (value = sign * C * 10^q), computes the exact
// result or its first digits, and truncates it to the precision asked for.
// Public results are truncated to 58 digits; Exp and Ln work at kWork digits
// so that their 55 or 58 digits are right. The exponent range is checked only
// when a result goes back into a DECIMAL.
#include "foundation/decimal.h"

#include "foundation/format.h"
#include "foundation/locale.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

constexpr int kCap = 256;    // limbs of a working number (512 digits)
constexpr int kWork = 72;    // digits carried by Exp and Ln
constexpr int kMaxParse = 128;   // digits of the stored constants

struct Num {
  int sign = 0;   // 0 zero, 1 positive, -1 negative
  int q = 0;      // value = sign * C * 10^q
  int n = 0;      // limbs of C in use, little-endian; d[n-1] != 0
  uint8_t d[kCap];
};

// ---- natural numbers in base 100 --------------------------------------

void Trim(Num& x) {
  while (x.n > 0 && x.d[x.n - 1] == 0) --x.n;
  if (x.n == 0) {
    x.sign = 0;
    x.q = 0;
  }
}

int Digits(const Num& x) {
  if (x.n == 0) return 0;
  return 2 * (x.n - 1) + (x.d[x.n - 1] >= 10 ? 2 : 1);
}

// Exclusive top position: the first digit stands at 10^(Top - 1).
int Top(const Num& x) { return x.q + Digits(x); }

void SetSmall(Num& x, int sign, uint32_t v, int q) {
  x.sign = sign;
  x.q = q;
  x.n = 0;
  while (v != 0) {
    x.d[x.n++] = uint8_t(v % 100);
    v /= 100;
  }
  Trim(x);
}

// C *= m (m < 2^20).
void MulSmall(Num& x, uint32_t m) {
  uint32_t carry = 0;
  for (int i = 0; i < x.n; ++i) {
    uint32_t v = x.d[i] * m + carry;
    x.d[i] = uint8_t(v % 100);
    carry = v / 100;
  }
  while (carry != 0) {
    assert(x.n < kCap);
    x.d[x.n++] = uint8_t(carry % 100);
    carry /= 100;
  }
  Trim(x);
}

// C = floor(C / m); returns the remainder.
uint32_t DivSmall(Num& x, uint32_t m) {
  uint32_t rem = 0;
  for (int i = x.n - 1; i >= 0; --i) {
    uint32_t v = rem * 100 + x.d[i];
    x.d[i] = uint8_t(v / m);
    rem = v % m;
  }
  int sign = x.sign;
  Trim(x);
  if (x.n != 0) x.sign = sign;
  return rem;
}

// C += 1.
void Increment(Num& x) {
  int i = 0;
  while (i < x.n && x.d[i] == 99) x.d[i++] = 0;
  if (i == x.n) {
    assert(x.n < kCap);
    x.d[x.n++] = 1;
  } else {
    ++x.d[i];
  }
}

// C *= 10^k, q -= k: the same value with k more low digits.
void ShiftUp(Num& x, int k) {
  if (k <= 0 || x.n == 0) return;
  int limbs = k / 2;
  assert(x.n + limbs + 1 <= kCap);
  std::memmove(x.d + limbs, x.d, size_t(x.n));
  std::memset(x.d, 0, size_t(limbs));
  x.n += limbs;
  x.q -= 2 * limbs;
  if (k & 1) {
    MulSmall(x, 10);
    x.q -= 1;
  }
}

// C = floor(C / 10^k), q += k. Returns true when a nonzero digit was cut.
bool DropDigits(Num& x, int k) {
  if (k <= 0 || x.n == 0) return false;
  int sign = x.sign;
  int q = x.q + k;
  bool lost = false;
  int limbs = k / 2;
  if (limbs >= x.n) {
    x.n = 0;
    Trim(x);
    return true;   // x was nonzero
  }
  for (int i = 0; i < limbs; ++i) lost |= x.d[i] != 0;
  std::memmove(x.d, x.d + limbs, size_t(x.n - limbs));
  x.n -= limbs;
  if (k & 1) lost |= DivSmall(x, 10) != 0;
  Trim(x);
  if (x.n != 0) {
    x.sign = sign;
    x.q = q;
  }
  return lost;
}

// Drops zero low limbs (the value is unchanged).
void StripLow(Num& x) {
  int k = 0;
  while (k < x.n && x.d[k] == 0) ++k;
  if (k == 0) return;
  std::memmove(x.d, x.d + k, size_t(x.n - k));
  x.n -= k;
  x.q += 2 * k;
  Trim(x);
}

// Drops every trailing zero digit (the value is unchanged).
void StripZeros(Num& x) {
  StripLow(x);
  if (x.n != 0 && x.d[0] % 10 == 0) {
    DivSmall(x, 10);
    x.q += 1;
  }
}

// Truncates towards zero to p significant digits.
bool Truncate(Num& x, int p) {
  int D = Digits(x);
  bool lost = false;
  if (D > p) lost = DropDigits(x, D - p);
  StripLow(x);
  return lost;
}

int CmpNat(const uint8_t* a, int an, const uint8_t* b, int bn) {
  if (an != bn) return an < bn ? -1 : 1;
  for (int i = an - 1; i >= 0; --i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// Magnitudes of a and b, both already at the same q.
int CmpMag(const Num& a, const Num& b) { return CmpNat(a.d, a.n, b.d, b.n); }

// Compares |a| and |b| at any exponents.
int CmpAbs(const Num& a, const Num& b) {
  if (a.n == 0 || b.n == 0) return (a.n != 0) - (b.n != 0);
  int ta = Top(a), tb = Top(b);
  if (ta != tb) return ta < tb ? -1 : 1;
  Num x = a, y = b;
  int q = std::min(x.q, y.q);
  ShiftUp(x, x.q - q);
  ShiftUp(y, y.q - q);
  return CmpMag(x, y);
}

// r = |a| + |b| (same q).
void AddMag(const Num& a, const Num& b, Num& r) {
  int n = std::max(a.n, b.n);
  assert(n + 1 <= kCap);
  int carry = 0;
  for (int i = 0; i < n; ++i) {
    int v = (i < a.n ? a.d[i] : 0) + (i < b.n ? b.d[i] : 0) + carry;
    carry = v >= 100;
    r.d[i] = uint8_t(carry ? v - 100 : v);
  }
  r.n = n;
  if (carry) r.d[r.n++] = 1;
}

// r = |a| - |b| (same q, |a| >= |b|).
void SubMag(const Num& a, const Num& b, Num& r) {
  int borrow = 0;
  for (int i = 0; i < a.n; ++i) {
    int v = a.d[i] - (i < b.n ? b.d[i] : 0) - borrow;
    borrow = v < 0;
    r.d[i] = uint8_t(borrow ? v + 100 : v);
  }
  r.n = a.n;
}

// Sum a + b, truncated to p digits.
Num AddNum(const Num& a, const Num& b, int p) {
  if (a.sign == 0 || b.sign == 0) {
    Num r = a.sign == 0 ? b : a;
    Truncate(r, p);
    return r;
  }
  const Num* big = &a;
  const Num* small = &b;
  if (Top(b) > Top(a)) std::swap(big, small);
  Num x = *big;
  Num y = *small;
  // An operand wholly below the result's digits and below the other's last
  // digit acts like any other value in that gap: a single unit there
  // truncates to the same result and keeps the buffers short.
  int gap = std::min(x.q, Top(x) - p - 2) - 1;
  if (Top(y) <= gap) SetSmall(y, y.sign, 1, gap - 1);
  int q = std::min(x.q, y.q);
  ShiftUp(x, x.q - q);
  ShiftUp(y, y.q - q);
  Num r;
  r.q = q;
  if (x.sign == y.sign) {
    AddMag(x, y, r);
    r.sign = x.sign;
  } else {
    int c = CmpMag(x, y);
    if (c == 0) return Num();
    if (c > 0) {
      SubMag(x, y, r);
      r.sign = x.sign;
    } else {
      SubMag(y, x, r);
      r.sign = y.sign;
    }
  }
  Trim(r);
  Truncate(r, p);
  return r;
}

Num NegNum(Num x) {
  x.sign = -x.sign;
  return x;
}

// Product, truncated to p digits.
Num MulNum(const Num& a, const Num& b, int p) {
  Num r;
  if (a.sign == 0 || b.sign == 0) return r;
  // Column sums stay below kCap * 99 * 99, far inside 32 bits.
  uint32_t acc[kCap];
  assert(a.n + b.n <= kCap);
  std::memset(acc, 0, sizeof(uint32_t) * size_t(a.n + b.n));
  for (int i = 0; i < a.n; ++i) {
    uint32_t ai = a.d[i];
    if (ai == 0) continue;
    for (int j = 0; j < b.n; ++j) acc[i + j] += ai * b.d[j];
  }
  uint32_t carry = 0;
  r.n = a.n + b.n;
  for (int k = 0; k < r.n; ++k) {
    uint32_t v = acc[k] + carry;
    r.d[k] = uint8_t(v % 100);
    carry = v / 100;
  }
  assert(carry == 0);
  r.q = a.q + b.q;
  r.sign = a.sign * b.sign;
  Trim(r);
  Truncate(r, p);
  return r;
}

// Long division of naturals in base 100 (Knuth's algorithm D): u / v gives
// quotient qo and remainder ro. v must not be zero. qo and ro may be null.
void DivNat(const Num& u, const Num& v, Num* qo, Num* ro) {
  Num qt, rt;
  qt.sign = rt.sign = 1;
  if (CmpNat(u.d, u.n, v.d, v.n) < 0) {
    qt.n = 0;
    rt = u;
    rt.q = 0;
    rt.sign = 1;
  } else if (v.n == 1) {
    qt = u;
    qt.q = 0;
    qt.sign = 1;
    uint32_t rem = DivSmall(qt, v.d[0]);
    SetSmall(rt, 1, rem, 0);
  } else {
    // Normalise so that the top limb of the divisor is at least 50.
    uint32_t f = 100 / (v.d[v.n - 1] + 1u);
    Num U = u, V = v;
    U.q = V.q = 0;
    U.sign = V.sign = 1;
    MulSmall(U, f);
    MulSmall(V, f);
    if (U.n == u.n) U.d[U.n] = 0;   // room for the top digit
    int n = V.n;
    int m = u.n - n;
    int v1 = V.d[n - 1], v2 = V.d[n - 2];
    qt.n = m + 1;
    for (int j = m; j >= 0; --j) {
      int num = U.d[j + n] * 100 + U.d[j + n - 1];
      int qhat = num / v1;
      int rhat = num % v1;
      while (qhat >= 100 || qhat * v2 > rhat * 100 + U.d[j + n - 2]) {
        --qhat;
        rhat += v1;
        if (rhat >= 100) break;
      }
      // U[j..j+n] -= qhat * V
      int borrow = 0, carry = 0;
      for (int i = 0; i < n; ++i) {
        int p = qhat * V.d[i] + carry;
        carry = p / 100;
        int t = U.d[i + j] - p % 100 - borrow;
        borrow = t < 0;
        U.d[i + j] = uint8_t(borrow ? t + 100 : t);
      }
      int t = U.d[j + n] - carry - borrow;
      borrow = t < 0;
      U.d[j + n] = uint8_t(borrow ? t + 100 : t);
      if (borrow) {   // qhat was one too large: add V back
        --qhat;
        int c = 0;
        for (int i = 0; i < n; ++i) {
          int s = U.d[i + j] + V.d[i] + c;
          c = s >= 100;
          U.d[i + j] = uint8_t(c ? s - 100 : s);
        }
        U.d[j + n] = uint8_t((U.d[j + n] + c) % 100);
      }
      qt.d[j] = uint8_t(qhat);
    }
    Trim(qt);
    rt = U;
    rt.n = n;
    Trim(rt);
    if (rt.n != 0) {
      rt.sign = 1;
      DivSmall(rt, f);
    }
  }
  if (qo) {
    Trim(qt);
    *qo = qt;
  }
  if (ro) {
    Trim(rt);
    *ro = rt;
  }
}

// Quotient a / b truncated to p digits; b must not be zero.
Num DivNum(const Num& a, const Num& b, int p) {
  assert(b.n != 0);
  if (a.sign == 0) return Num();
  int s = std::max(0, p + Digits(b) - Digits(a) + 1);
  Num u = a;
  ShiftUp(u, s);
  Num r;
  DivNat(u, b, &r, nullptr);
  if (r.n == 0) return Num();
  r.sign = a.sign * b.sign;
  r.q = a.q - s - b.q;
  Truncate(r, p);
  return r;
}

// Floor of the square root of a natural.
Num IsqrtNat(const Num& N) {
  Num x;
  if (N.n == 0) return x;
  // Start just above the root, from the leading digits.
  int D = Digits(N);
  int k = std::max(0, (D - 16) / 2);   // drop 2k digits
  uint64_t t = 0;
  for (int i = N.n - 1; i >= k; --i) t = t * 100 + N.d[i];
  // Integer root of t (t < 10^18), by bisection.
  uint64_t lo = 0, hi = 1000000000;
  while (lo < hi) {
    uint64_t mid = (lo + hi + 1) / 2;
    if (mid * mid <= t)
      lo = mid;
    else
      hi = mid - 1;
  }
  uint64_t g = lo + 1;   // g^2 > t, so g * 10^k exceeds the root of N
  x.sign = 1;
  x.q = 0;
  x.n = 0;
  while (g != 0) {
    x.d[x.n++] = uint8_t(g % 100);
    g /= 100;
  }
  if (k > 0) {
    std::memmove(x.d + k, x.d, size_t(x.n));
    std::memset(x.d, 0, size_t(k));
    x.n += k;
  }
  for (;;) {
    Num quo;
    DivNat(N, x, &quo, nullptr);
    Num y;
    y.q = 0;
    AddMag(x, quo, y);
    y.sign = 1;
    Trim(y);
    DivSmall(y, 2);
    if (CmpNat(y.d, y.n, x.d, x.n) >= 0) break;
    x = y;
  }
  return x;
}

// Square root of a >= 0, truncated to p digits.
Num SqrtNum(const Num& a, int p) {
  if (a.sign == 0) return Num();
  int D = Digits(a);
  int s = 2 * p + 2 - D;
  if (((a.q - s) % 2 + 2) % 2 != 0) ++s;
  Num N = a;
  if (s >= 0)
    ShiftUp(N, s);
  else
    DropDigits(N, -s);   // floor(sqrt(floor(x))) = floor(sqrt(x))
  Num r = IsqrtNat(N);
  r.sign = 1;
  r.q = (a.q - s) / 2;
  Truncate(r, p);
  return r;
}

// ---- constants and series ----------------------------------------------

bool ParsePlain(const char* s, int decChar, bool allowExp, int maxDigits, Num& out, bool& empty);

Num ConstNum(const char* text) {
  Num x;
  bool empty = false;
  ParsePlain(text, '.', false, kMaxParse, x, empty);
  return x;
}

const Num& Ln2() {
  static const Num v = ConstNum(
      "0.69314718055994530941723212145817656807550013436025525412068000949339362196969471560586332699641868");
  return v;
}

const Num& Ln10() {
  static const Num v = ConstNum(
      "2.30258509299404568401799145468436420760110148862877297603332790096757260967735248023599720508959829");
  return v;
}

Num One() {
  Num x;
  SetSmall(x, 1, 1, 0);
  return x;
}

// e^x at p digits; false when the result is far outside the range.
bool ExpNum(const Num& x0, int p, Num& out) {
  if (x0.sign == 0) {
    out = One();
    return true;
  }
  Num limit;
  SetSmall(limit, 1, 146, 0);
  if (CmpAbs(x0, limit) > 0) return false;
  if (x0.sign < 0) {
    // Summing the series of a negative argument cancels its large terms
    // away; the reciprocal of the positive one keeps every digit.
    Num e;
    if (!ExpNum(NegNum(x0), p, e)) return false;
    out = DivNum(One(), e, p);
    return true;
  }
  Num x = x0;
  Num one = One();
  int halvings = 0;
  while (CmpAbs(x, one) >= 0) {   // x / 2 is exact: C * 5 / 10
    MulSmall(x, 5);
    x.q -= 1;
    Truncate(x, p);
    ++halvings;
  }
  Num sum = one, term = one;
  for (uint32_t k = 1;; ++k) {
    term = MulNum(term, x, p);
    Num kk;
    SetSmall(kk, 1, k, 0);
    term = DivNum(term, kk, p);
    if (term.sign == 0) break;
    Num next = AddNum(sum, term, p);
    if (next.q == sum.q && next.n == sum.n && CmpMag(next, sum) == 0) break;
    sum = next;
  }
  for (int i = 0; i < halvings; ++i) sum = MulNum(sum, sum, p);
  out = sum;
  return true;
}

// ln x for x > 0 at p digits.
Num LnNum(const Num& x) {
  const int p = kWork;
  // x = m * 10^k * 2^j with m in [0.75, 1.5): the powers come from the
  // stored constants, so tiny or huge arguments cost no extra terms.
  Num m = x;
  int k = Top(m) - 1;
  m.q -= k;   // m in [1, 10)
  Num bound;
  SetSmall(bound, 1, 75, -1);   // 7.5
  if (CmpAbs(m, bound) >= 0) {
    m.q -= 1;
    ++k;
  }
  SetSmall(bound, 1, 15, -1);   // 1.5
  int j = 0;
  while (CmpAbs(m, bound) >= 0) {
    MulSmall(m, 5);
    m.q -= 1;
    ++j;
  }
  Truncate(m, p + 4);
  // ln m = 2 (z + z^3/3 + z^5/5 + ...), z = (m - 1) / (m + 1).
  Num one = One();
  Num z = DivNum(AddNum(m, NegNum(one), p + 4), AddNum(m, one, p + 4), p);
  Num z2 = MulNum(z, z, p);
  Num sum = z, power = z;
  for (uint32_t n = 3; z.sign != 0; n += 2) {
    power = MulNum(power, z2, p);
    Num nn;
    SetSmall(nn, 1, n, 0);
    Num t = DivNum(power, nn, p);
    if (t.sign == 0) break;
    Num next = AddNum(sum, t, p);
    if (next.q == sum.q && next.n == sum.n && CmpMag(next, sum) == 0) break;
    sum = next;
  }
  MulSmall(sum, 2);
  Truncate(sum, p);
  if (j != 0) {
    Num t = Ln2();
    MulSmall(t, uint32_t(j));
    sum = AddNum(sum, t, p);
  }
  if (k != 0) {
    Num t = Ln10();
    MulSmall(t, uint32_t(k < 0 ? -k : k));
    if (k < 0) t.sign = -t.sign;
    sum = AddNum(sum, t, p);
  }
  return sum;
}

// Keeps the digits at positions >= L; with round, a cut digit of 5 or more
// adds one unit at 10^L away from zero. Returns true when something nonzero
// was cut.
bool RoundAt(Num& x, int L, bool round) {
  if (x.sign == 0 || x.q >= L) return false;
  int sign = x.sign;
  bool lost = DropDigits(x, L - x.q - 1);   // the last digit now stands at L - 1
  int cut = x.n != 0 ? x.d[0] % 10 : 0;
  lost |= cut != 0;
  DropDigits(x, 1);
  if (round && cut >= 5) {
    if (x.n == 0)
      SetSmall(x, sign, 1, L);
    else
      Increment(x);
  }
  StripLow(x);
  return lost;
}

// Rounds half away from zero to p significant digits.
void RoundDigits(Num& x, int p) {
  if (x.sign == 0) return;
  RoundAt(x, Top(x) - p, true);
}

// ---- DECIMAL <-> Num ---------------------------------------------------

// False for null and error (and for records that hold no valid value).
bool ToNum(const DECIMAL& r, Num& x) {
  x.sign = x.q = x.n = 0;
  if (r.kind == kDecZero) return true;
  if (r.kind != kDecPositive && r.kind != kDecNegative) return false;
  if (r.count > kDecDigitBytes) return false;
  x.n = r.count;
  for (int i = 0; i < r.count; ++i) {
    if (r.digits[i] > 99) return false;
    x.d[r.count - 1 - i] = r.digits[i];
  }
  x.sign = r.kind == kDecPositive ? 1 : -1;
  x.q = r.exponent + 1 - 2 * r.count;
  Trim(x);
  return true;
}

void SetSpecial(DECIMAL& r, uint8_t kind) {
  r.count = 0;
  r.kind = kind;
  r.exponent = 0;
  std::memset(r.digits, 0, sizeof r.digits);
}

// Truncates x to 58 digits and stores it; outside the range: error.
void FromNum(Num x, DECIMAL& r) {
  Truncate(x, kDecMaxDigits);
  if (x.sign == 0) {
    SetSpecial(r, kDecZero);
    return;
  }
  int exp = Top(x) - 1;
  if (exp < kDecExpMin || exp > kDecExpMax) {
    SetSpecial(r, kDecError);
    return;
  }
  if (Digits(x) & 1) {   // the first digit byte must hold two digits
    MulSmall(x, 10);
    x.q -= 1;
  }
  StripLow(x);
  SetSpecial(r, x.sign > 0 ? kDecPositive : kDecNegative);
  r.count = uint8_t(x.n);
  r.exponent = int8_t(exp);
  for (int i = 0; i < x.n; ++i) r.digits[i] = x.d[x.n - 1 - i];
}

// Position of a kind in the order of Compare.
int Rank(uint8_t kind) {
  switch (kind) {
    case kDecError: return 0;
    case kDecNull: return 1;
    case kDecNegative: return 2;
    case kDecZero: return 3;
    default: return 4;
  }
}

// ---- text --------------------------------------------------------------

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Reads [blanks][sign]digits[sep digits][E[sign]digits][blanks]. decChar is
// the decimal separator. At most maxDigits significant digits.
bool ParsePlain(const char* s, int decChar, bool allowExp, int maxDigits, Num& out, bool& empty) {
  out = Num();
  empty = false;
  if (s == nullptr) s = "";
  while (IsBlank(*s)) ++s;
  if (*s == '\0') {
    empty = true;
    return true;
  }
  int sign = 1;
  if (*s == '-' || *s == '+') {
    if (*s == '-') sign = -1;
    ++s;
  }
  char dig[kMaxParse];
  int nd = 0;          // significant digits kept (leading zeros skipped)
  int pointPos = -1;   // digits seen before the separator
  int seen = 0;        // all digits seen
  int zerosAfter = 0;  // zeros not yet kept behind the last nonzero digit
  bool any = false;
  for (;; ++s) {
    char c = *s;
    if (c >= '0' && c <= '9') {
      any = true;
      ++seen;
      if (nd == 0 && c == '0') continue;   // leading zero
      if (c == '0') {
        ++zerosAfter;
        continue;
      }
      if (nd + zerosAfter + 1 > maxDigits) return false;
      while (zerosAfter > 0) {
        dig[nd++] = '0';
        --zerosAfter;
      }
      dig[nd++] = c;
    } else if (c == decChar && pointPos < 0 && c != '\0') {
      pointPos = seen;
    } else {
      break;
    }
  }
  if (!any) return false;
  long exp10 = 0;
  if (allowExp && (*s == 'E' || *s == 'e')) {
    ++s;
    int es = 1;
    if (*s == '-' || *s == '+') {
      if (*s == '-') es = -1;
      ++s;
    }
    if (*s < '0' || *s > '9') return false;
    while (*s >= '0' && *s <= '9') {
      if (exp10 < 100000) exp10 = exp10 * 10 + (*s - '0');
      ++s;
    }
    exp10 *= es;
  }
  while (IsBlank(*s)) ++s;
  if (*s != '\0') return false;
  if (nd == 0) return true;   // zero
  int fracDigits = pointPos < 0 ? 0 : seen - pointPos;
  // The last kept digit stands zerosAfter places above the last seen digit,
  // which stands at 10^-fracDigits.
  long q = exp10 - fracDigits + zerosAfter;
  if (q < -100000 || q > 100000) return false;
  out.sign = sign;
  out.q = int(q);
  out.n = (nd + 1) / 2;
  for (int i = 0; i < out.n; ++i) {
    int lo = nd - 1 - 2 * i;
    int v = dig[lo] - '0';
    if (lo - 1 >= 0) v += 10 * (dig[lo - 1] - '0');
    out.d[i] = uint8_t(v);
  }
  Trim(out);
  return true;
}

// The digits of x as "123.45" into buf (cap bytes): fixed decimals when
// places >= 0, else as many as needed. Returns the length, or -1.
int PlainText(const Num& x, int places, char* buf, size_t cap) {
  // positions: integer digits from Top-1 down to 0, fraction digits -1 down.
  int top = x.n ? Top(x) : 0;
  int low = x.n ? x.q : 0;
  int intDigits = top > 0 ? top : 1;
  int frac = places >= 0 ? places : (low < 0 ? -low : 0);
  size_t need = size_t(intDigits) + (frac > 0 ? 1 + size_t(frac) : 0) + 1;
  if (need > cap) return -1;
  auto digitAt = [&](int pos) -> int {
    if (x.n == 0 || pos < x.q || pos >= top) return 0;
    int i = pos - x.q;   // digit index from the low end
    int limb = x.d[i / 2];
    return (i & 1) ? limb / 10 : limb % 10;
  };
  size_t o = 0;
  for (int pos = intDigits - 1; pos >= 0; --pos) buf[o++] = char('0' + digitAt(pos));
  if (frac > 0) {
    buf[o++] = '.';
    for (int pos = -1; pos >= -frac; --pos) buf[o++] = char('0' + digitAt(pos));
  }
  buf[o] = '\0';
  return int(o);
}

}  // namespace

// ---- cDecimal ----------------------------------------------------------

cDecimal::cDecimal(int code) : DECIMAL() {
  switch (code) {
    case kDecMakeError: SetKind(kDecError); break;
    case kDecMakeZero: SetKind(kDecZero); break;
    case kDecMakeOne:
    case kDecMakeTwo:
      SetKind(kDecPositive);
      count = 1;
      digits[0] = code == kDecMakeOne ? 10 : 20;
      break;
    default: SetKind(kDecNull); break;
  }
}

cDecimal::cDecimal(const cDecimal& other) : DECIMAL(static_cast<const DECIMAL&>(other)) {}

cDecimal::cDecimal(const DECIMAL& record) : DECIMAL(record) {}

cDecimal::~cDecimal() = default;

void cDecimal::SetKind(uint8_t k) { SetSpecial(*this, k); }

cDecimal& cDecimal::Assign(const cDecimal& other) {
  static_cast<DECIMAL&>(*this) = static_cast<const DECIMAL&>(other);
  return *this;
}

cDecimal& cDecimal::FromRecord(const DECIMAL& record) {
  static_cast<DECIMAL&>(*this) = record;
  return *this;
}

void cDecimal::ToRecord(DECIMAL* out) const { *out = static_cast<const DECIMAL&>(*this); }

int cDecimal::Compare(const cDecimal& o) const {
  int ra = Rank(kind), rb = Rank(o.kind);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (kind != kDecPositive && kind != kDecNegative) return 0;
  int c = 0;
  if (exponent != o.exponent) {
    c = exponent < o.exponent ? -1 : 1;
  } else {
    int na = std::min<int>(count, kDecDigitBytes), nb = std::min<int>(o.count, kDecDigitBytes);
    for (int i = 0; i < std::max(na, nb) && c == 0; ++i) {
      int a = i < na ? digits[i] : 0;
      int b = i < nb ? o.digits[i] : 0;
      if (a != b) c = a < b ? -1 : 1;
    }
  }
  return kind == kDecNegative ? -c : c;
}

int cDecimal::Equals(const cDecimal& o) const { return Compare(o); }

int cDecimal::Sign() const {
  if (kind == kDecPositive) return 1;
  if (kind == kDecNegative) return -1;
  return 0;
}

cDecimal& cDecimal::Negate() {
  if (kind == kDecPositive)
    kind = kDecNegative;
  else if (kind == kDecNegative)
    kind = kDecPositive;
  return *this;
}

cDecimal& cDecimal::Abs() {
  if (kind == kDecNegative) kind = kDecPositive;
  return *this;
}

cDecimal& cDecimal::ScalePow10(int n) {
  if (kind != kDecPositive && kind != kDecNegative) return *this;
  long e = long(exponent) + n;
  if (e < kDecExpMin || e > kDecExpMax)
    SetKind(kDecError);
  else
    exponent = int8_t(e);
  return *this;
}

cDecimal& cDecimal::Frac(int n) {
  Num x;
  if (!ToNum(*this, x) || x.sign == 0) return *this;
  long keep = -long(n) - x.q;   // low digits that stay
  int D = Digits(x);
  if (keep <= 0) {
    SetKind(kDecZero);
    return *this;
  }
  if (keep >= D) return *this;
  int k = int(keep);
  x.n = (k + 1) / 2;
  if (k & 1) x.d[x.n - 1] %= 10;
  int sign = x.sign;
  Trim(x);
  if (x.n == 0) {
    SetKind(kDecZero);
    return *this;
  }
  x.sign = sign;
  FromNum(x, *this);
  return *this;
}

cDecimal& cDecimal::Round(int roundFlag, int n) {
  Num x;
  if (!ToNum(*this, x) || x.sign == 0) return *this;
  long L = n >= 0 ? -long(n) : long(Top(x) - 1) + n;
  if (L > 1000) L = 1000;
  if (L < -1000) L = -1000;
  RoundAt(x, int(L), roundFlag != 0);
  FromNum(x, *this);
  return *this;
}

cDecimal& cDecimal::Floor() {
  Num x;
  if (!ToNum(*this, x) || x.sign == 0) return *this;
  int sign = x.sign;
  if (RoundAt(x, 0, false) && sign < 0) {
    if (x.n == 0) SetSmall(x, -1, 1, 0);
    else Increment(x);
  }
  FromNum(x, *this);
  return *this;
}

cDecimal& cDecimal::Ceil() {
  Num x;
  if (!ToNum(*this, x) || x.sign == 0) return *this;
  int sign = x.sign;
  if (RoundAt(x, 0, false) && sign > 0) {
    if (x.n == 0) SetSmall(x, 1, 1, 0);
    else Increment(x);
  }
  FromNum(x, *this);
  return *this;
}

cDecimal& cDecimal::Add(const cDecimal& b) {
  Num x, y;
  if (!ToNum(*this, x) || !ToNum(b, y)) {
    SetKind(kDecNull);
    return *this;
  }
  FromNum(AddNum(x, y, kDecMaxDigits), *this);
  return *this;
}

cDecimal& cDecimal::Sub(const cDecimal& b) {
  Num x, y;
  if (!ToNum(*this, x) || !ToNum(b, y)) {
    SetKind(kDecNull);
    return *this;
  }
  FromNum(AddNum(x, NegNum(y), kDecMaxDigits), *this);
  return *this;
}

cDecimal& cDecimal::Mul(const cDecimal& b) {
  Num x, y;
  if (!ToNum(*this, x) || !ToNum(b, y)) {
    SetKind(kDecNull);
    return *this;
  }
  if (x.sign == 0 || y.sign == 0) {
    SetKind(kDecZero);
    return *this;
  }
  int e = exponent + b.exponent;
  if (e > kDecExpMax - 1 || e < kDecExpMin) {
    SetKind(kDecError);
    return *this;
  }
  FromNum(MulNum(x, y, kDecMaxDigits), *this);
  return *this;
}

cDecimal& cDecimal::Div(const cDecimal& d) { return DivMod(d, 0, 0); }

cDecimal& cDecimal::DivMod(const cDecimal& d, int keepRemainder, int integerQuotient) {
  Num a, b;
  if (!ToNum(*this, a) || !ToNum(d, b)) {
    SetKind(kDecNull);
    return *this;
  }
  if (b.sign == 0) {
    SetKind(kDecError);
    return *this;
  }
  if (a.sign == 0) {
    SetKind(kDecZero);
    return *this;
  }
  if (!keepRemainder && !integerQuotient) {
    FromNum(DivNum(a, b, kDecMaxDigits), *this);
    return *this;
  }
  // Integer quotient and remainder, both exact.
  if (Top(a) < Top(b)) {   // |a| < |b|: quotient 0, remainder a
    if (!keepRemainder) SetKind(kDecZero);
    return *this;
  }
  if (Top(a) - Top(b) + 1 > kDecMaxDigits + 1) {
    SetKind(kDecError);
    return *this;
  }
  int q = std::min(a.q, b.q);
  Num u = a, v = b;
  ShiftUp(u, u.q - q);
  ShiftUp(v, v.q - q);
  Num quo, rem;
  DivNat(u, v, &quo, &rem);
  if (keepRemainder) {
    if (rem.n != 0) {
      rem.sign = a.sign;
      rem.q = q;
    }
    FromNum(rem, *this);
  } else {
    if (Digits(quo) > kDecMaxDigits) {
      SetKind(kDecError);
      return *this;
    }
    if (quo.n != 0) {
      quo.sign = a.sign * b.sign;
      quo.q = 0;
    }
    FromNum(quo, *this);
  }
  return *this;
}

cDecimal& cDecimal::Sqrt() {
  Num x;
  if (!ToNum(*this, x)) return *this;
  if (x.sign < 0) {
    SetKind(kDecError);
    return *this;
  }
  FromNum(SqrtNum(x, kDecMaxDigits), *this);
  return *this;
}

cDecimal& cDecimal::Exp() {
  Num x, r;
  if (!ToNum(*this, x)) return *this;
  if (!ExpNum(x, kWork, r)) {
    SetKind(kDecError);
    return *this;
  }
  FromNum(r, *this);
  return *this;
}

namespace {

// ln of a DECIMAL divided by an optional constant, rounded to 55 digits.
void LnInto(cDecimal& d, const Num* base) {
  Num x;
  if (!ToNum(d, x)) return;
  if (x.sign <= 0) {
    SetSpecial(d, kDecError);
    return;
  }
  Num r = LnNum(x);
  if (base) r = DivNum(r, *base, kWork);
  Truncate(r, kDecMaxDigits + 4);
  RoundDigits(r, 55);
  FromNum(r, d);
}

}  // namespace

cDecimal& cDecimal::Ln() {
  LnInto(*this, nullptr);
  return *this;
}

cDecimal& cDecimal::Log2() {
  LnInto(*this, &Ln2());
  return *this;
}

cDecimal& cDecimal::Log10() {
  LnInto(*this, &Ln10());
  return *this;
}

cDecimal& cDecimal::Power(const cDecimal& yd) {
  Num x, y;
  if (!ToNum(*this, x) || !ToNum(yd, y)) {
    SetKind(kDecNull);
    return *this;
  }
  if (y.sign == 0) {   // x^0 = 1, also for x = 0
    FromNum(One(), *this);
    return *this;
  }
  if (x.sign == 0) {
    SetKind(y.sign > 0 ? kDecZero : kDecError);
    return *this;
  }
  int resultSign = 1;
  if (x.sign < 0) {
    // Only an integer exponent gives a real power; its parity the sign.
    Num yi = y;
    StripLow(yi);
    while (yi.n > 0 && yi.q < 0 && yi.d[0] % 10 == 0) {
      DivSmall(yi, 10);
      yi.q += 1;
    }
    if (yi.q < 0) {
      SetKind(kDecError);
      return *this;
    }
    bool odd = yi.q == 0 && (yi.d[0] & 1);
    resultSign = odd ? -1 : 1;
    x.sign = 1;
  }
  Num t = MulNum(y, LnNum(x), kWork);
  Num r;
  if (!ExpNum(t, kWork, r)) {
    SetKind(kDecError);
    return *this;
  }
  Truncate(r, kDecMaxDigits + 4);
  RoundDigits(r, 51);
  r.sign = r.sign * resultSign;
  FromNum(r, *this);
  return *this;
}

int cDecimal::ToText(char* out, size_t cap, int places, int flags, int width,
                     const SysLocale* loc) const {
  if (out == nullptr || cap == 0) return -1;
  out[0] = '\0';
  Num x;
  if (!ToNum(*this, x)) return 0;
  if (flags & 0x100) places = -1;
  if (places >= 0) RoundAt(x, -places, true);
  StripZeros(x);
  char buf[kSysFmtMaxNumber];
  if (PlainText(x, places, buf, sizeof buf) < 0) return -1;
  size_t len = std::strlen(buf);
  if (len + 1 > cap) return -1;
  std::memcpy(out, buf, len + 1);
  return SysFmtNumberLocale(out, cap, loc, flags, x.sign, width);
}

int cDecimal::FromText(const char* text, int flags, const SysLocale* loc) {
  int decChar = '.';
  if (!(flags & kDecTextPlain)) {
    if (loc == nullptr) loc = SysLocaleGet();
    if (loc != nullptr && loc->decimalSep[0] != '\0') decChar = (unsigned char)loc->decimalSep[0];
  }
  Num x;
  bool empty = false;
  if (!ParsePlain(text, decChar, (flags & kDecTextPlain) != 0, kDecMaxDigits, x, empty)) {
    SetKind(kDecError);
    return 0;
  }
  if (empty) {
    SetKind((flags & kDecTextEmptyIsNull) ? kDecNull : kDecZero);
    return 1;
  }
  if (x.sign != 0) {
    int e = Top(x) - 1;
    if (e < kDecExpMin || e > kDecExpMax) {
      SetKind(kDecError);
      return 0;
    }
  }
  FromNum(x, *this);
  return 1;
}

int cDecimal::ToInt64(int64_t* out) const {
  Num x;
  if (!ToNum(*this, x)) return 0;
  RoundAt(x, 0, true);
  if (x.sign == 0) {
    *out = 0;
    return 1;
  }
  if (Top(x) > 19) return 0;
  uint64_t v = 0;
  for (int i = x.n - 1; i >= 0; --i) v = v * 100 + x.d[i];
  for (int i = 0; i < x.q; ++i) v *= 10;   // Top <= 19 keeps this in range
  if (x.sign > 0) {
    if (v > uint64_t(INT64_MAX)) return 0;
    *out = int64_t(v);
  } else {
    if (v > uint64_t(INT64_MAX) + 1) return 0;
    *out = v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(v);
  }
  return 1;
}

int cDecimal::ToInt(int32_t* out) const {
  int64_t v = 0;
  if (!ToInt64(&v) || v < INT32_MIN || v > INT32_MAX) return 0;
  *out = int32_t(v);
  return 1;
}

cDecimal& cDecimal::FromInt64(int64_t v) {
  Num x;
  uint64_t m = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  x.sign = v < 0 ? -1 : 1;
  x.n = 0;
  while (m != 0) {
    x.d[x.n++] = uint8_t(m % 100);
    m /= 100;
  }
  Trim(x);
  FromNum(x, *this);
  return *this;
}

cDecimal& cDecimal::FromInt(int32_t v) { return FromInt64(v); }

int cDecimal::FromDouble(double v) {
  if (!std::isfinite(v)) {
    SetKind(kDecError);
    return 0;
  }
  if (v == 0) {
    SetKind(kDecZero);
    return 1;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf - 1, v, std::chars_format::scientific, 15);
  *res.ptr = '\0';
  return FromText(buf, kDecTextPlain);
}

int cDecimal::ToDouble(double* out) const {
  Num x;
  if (!ToNum(*this, x)) return 0;
  if (x.sign == 0) {
    *out = 0.0;
    return 1;
  }
  RoundDigits(x, 16);
  cDecimal r;
  FromNum(x, r);
  if (r.kind == kDecError) return 0;
  // "0." digits "e" exponent
  char buf[96];
  int o = 0;
  if (r.kind == kDecNegative) buf[o++] = '-';
  buf[o++] = '0';
  buf[o++] = '.';
  for (int i = 0; i < r.count; ++i) {
    buf[o++] = char('0' + r.digits[i] / 10);
    buf[o++] = char('0' + r.digits[i] % 10);
  }
  buf[o++] = 'e';
  int e = r.exponent + 1;
  buf[o++] = e < 0 ? '-' : '+';
  int ae = e < 0 ? -e : e;
  buf[o++] = char('0' + ae / 100);
  buf[o++] = char('0' + ae / 10 % 10);
  buf[o++] = char('0' + ae % 10);
  double v = 0;
  auto res = std::from_chars(buf, buf + o, v);
  if (res.ec != std::errc()) return 0;
  *out = v;
  return 1;
}

int cDecimal::Pack(uint8_t* out, bool keyForm) const {
  if (kind == kDecNull) {
    out[0] = 0;
    return 1;
  }
  if (kind == kDecError) {
    out[0] = 1;
    out[1] = keyForm ? 0 : 1;
    return 2;
  }
  if (kind == kDecZero) {
    if (keyForm) {
      out[0] = 0x80;
      out[1] = 0;
    } else {
      out[0] = 1;
      out[1] = 0x80;
    }
    return 2;
  }
  int n = std::min<int>(count, kDecDigitBytes);
  bool neg = kind == kDecNegative;
  uint8_t se = neg ? uint8_t(64 - exponent) : uint8_t((exponent + 64) | 0x80);
  if (!keyForm) {
    out[0] = uint8_t(n + 1);
    out[1] = se;
    std::memcpy(out + 2, digits, size_t(n));
    return n + 2;
  }
  out[0] = se;
  for (int i = 0; i < n; ++i) out[1 + i] = neg ? uint8_t(0xFE - digits[i]) : uint8_t(digits[i] + 1);
  out[1 + n] = neg ? 0xFF : 0x00;
  return n + 2;
}

int cDecimal::Unpack(const uint8_t* in, size_t avail, bool keyForm) {
  SetKind(kDecError);
  if (in == nullptr || avail == 0) return -1;
  uint8_t se;
  int n = 0;
  uint8_t dig[kDecDigitBytes];
  int used;
  if (!keyForm) {
    int cnt = in[0];
    if (cnt == 0) {
      SetKind(kDecNull);
      return 1;
    }
    if (size_t(cnt) + 1 > avail || cnt - 1 > kDecDigitBytes) return -1;
    se = in[1];
    n = cnt - 1;
    for (int i = 0; i < n; ++i) dig[i] = in[2 + i];
    used = cnt + 1;
    if (se == 0x01 && n == 0) return used;   // the error value
  } else {
    se = in[0];
    if (se == 0) {
      SetKind(kDecNull);
      return 1;
    }
    if (se == 0x01) {   // the error value, 01 00
      if (avail < 2 || in[1] != 0) return -1;
      return 2;
    }
    bool neg = se < 0x80;
    uint8_t end = neg ? 0xFF : 0x00;
    size_t i = 1;
    while (i < avail && in[i] != end) {
      if (n == kDecDigitBytes) return -1;
      int v = neg ? 0xFE - in[i] : in[i] - 1;
      if (v < 0 || v > 99) return -1;
      dig[n++] = uint8_t(v);
      ++i;
    }
    if (i >= avail) return -1;   // no end byte
    used = int(i) + 1;
  }
  if (se == 0x80) {
    if (n != 0) return -1;
    SetKind(kDecZero);
    return used;
  }
  bool neg = se < 0x80;
  int e = neg ? 64 - se : (se & 0x7F) - 64;
  if (n == 0 || e < kDecExpMin || e > kDecExpMax) return -1;
  for (int i = 0; i < n; ++i)
    if (dig[i] > 99) return -1;
  SetKind(neg ? kDecNegative : kDecPositive);
  count = uint8_t(n);
  exponent = int8_t(e);
  std::memcpy(digits, dig, size_t(n));
  return used;
}

// ---- flat calls --------------------------------------------------------

int SysDecFromDouble(double v, DECIMAL* out) {
  cDecimal d;
  int rc = d.FromDouble(v);
  d.ToRecord(out);
  return rc;
}

int SysDecToDouble(const DECIMAL* d, double* out) {
  cDecimal x(*d);
  x.ToDouble(out);
  return 1;
}

int SysDecCompare(const DECIMAL* a, const DECIMAL* b) { return cDecimal(*a).Compare(cDecimal(*b)); }

int SysDecPack(const DECIMAL* d, uint8_t* out, int keyForm) { return cDecimal(*d).Pack(out, keyForm != 0); }

int SysDecUnpack(DECIMAL* out, const uint8_t* in, size_t avail, int keyForm) {
  cDecimal d;
  int rc = d.Unpack(in, avail, keyForm != 0);
  if (out) d.ToRecord(out);
  return rc;
}

int SysDecUnpackField(DECIMAL* out, const uint8_t* in, size_t avail) {
  return SysDecUnpack(out, in, avail, 0);
}
