// format.cpp - fixed and locale conversions of numbers, dates and times.
// Owns: the number back end (SysFmtNumberLocale) and everything built on it,
// the lenient readers and the double rounding.
// Not here: locale records (locale.cpp).
//
// Texts are built in std::string and copied out only when they fit the
// caller's capacity. Doubles go through std::to_chars and std::from_chars,
// which ignore the C library's locale.
#include "foundation/format.h"

#include "foundation/locale.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// A text that cannot be built: empty buffer, -1.
int Fail(char* buf, size_t cap) {
  if (buf != nullptr && cap > 0) buf[0] = '\0';
  return -1;
}

// Copies s with its terminator and returns the length without it. A text is never cut: with cap 4,
// "123" fits, while "1234" leaves an empty buffer and gives -1.
int Emit(char* buf, size_t cap, const std::string& s) {
  if (buf == nullptr || cap == 0 || s.size() + 1 > cap) return Fail(buf, cap);
  std::memcpy(buf, s.c_str(), s.size() + 1);
  return int(s.size());
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The terminator gives -1 like any other non-digit, so loops that run while the result is >= 0
// stop at the end of the text.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Inserts sep between the digits of s every g digits from the right.
std::string Group(const std::string& digits, int g, const std::string& sep) {
  // A group size of 0 or less must leave here, before it is used as a divisor below.
  if (g <= 0 || sep.empty() || digits.size() <= size_t(g)) return digits;
  std::string out;
  size_t first = digits.size() % size_t(g);
  // When the digits divide evenly, the first group is a full one; otherwise "123456" would start
  // with a separator. "1234567" has first = 1 and becomes "1,234,567".
  if (first == 0) first = size_t(g);
  out.append(digits, 0, first);
  for (size_t i = first; i < digits.size(); i += size_t(g)) {
    out += sep;
    out.append(digits, i, size_t(g));
  }
  return out;
}

// Groups the run of digits at the start of s (after an optional sign).
std::string GroupLeading(const std::string& s, char sep) {
  if (sep == '\0') return s;
  // Only the first run of digits is grouped, so decimals stay whole: "-1234567.8912" becomes
  // "-1,234,567.8912".
  size_t start = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  size_t end = start;
  while (end < s.size() && IsDigit(s[end])) ++end;
  return s.substr(0, start) + Group(s.substr(start, end - start), 3, std::string(1, sep)) + s.substr(end);
}

// Brings t to exactly width bytes, aligned right; a width of 0 or less means no padding. A text
// that is too long becomes all asterisks, so a shortened number can't be mistaken for a real one.
// Zeros go behind a leading sign: "-42" at width 6 gives "-00042".
std::string Pad(const std::string& t, int flags, int width) {
  if (width <= 0) return t;
  size_t w = size_t(width);
  if (t.size() > w) return std::string(w, '*');
  if (t.size() == w) return t;
  size_t fill = w - t.size();
  if (flags & kSysFmtZeroFill) {
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) return t.substr(0, 1) + std::string(fill, '0') + t.substr(1);
    return std::string(fill, '0') + t;
  }
  return std::string(fill, ' ') + t;
}

std::string Text(const char* s) { return s ? std::string(s) : std::string(); }

std::string IntText(int64_t value, int flags, char thousands) {
  // The empty text still passes through Pad in the width variants, so a suppressed zero fills its
  // column.
  if ((flags & 2) && value == 0) return std::string();
  // Negating in unsigned arithmetic gives INT64_MIN its magnitude 9223372036854775808, where a
  // signed negation would overflow.
  uint64_t m = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
  std::string digits = std::to_string(m);
  if ((flags & 1) && thousands != '\0') digits = Group(digits, 3, std::string(1, thousands));
  if (value < 0) return "-" + digits;
  if ((flags & 4) && value > 0) return "+" + digits;
  return digits;
}

// Fixed notation of v with the given decimals; false when it does not fit.
bool FixedText(double v, int decimals, std::string& out) {
  char buf[kSysFmtMaxNumber];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (r.ec != std::errc()) return false;
  // std::to_chars writes no terminator, so the end must come from r.ptr.
  out.assign(buf, r.ptr);
  return true;
}

std::string NonFinite(double v) {
  if (std::isnan(v)) return "nan";
  return v < 0 ? "-inf" : "inf";
}

// The number back end on strings (see SysFmtNumberLocale).
std::string NumberLocale(const std::string& text, const SysLocale& R, int flags, int sign, int width) {
  if (flags & kSysFmtPlain) flags |= 0x105;
  // Returns before the width step, so a suppressed zero is made of spaces even when zero fill is
  // set.
  if ((flags & kSysFmtZeroBlank) && sign == 0) return std::string(width > 0 ? size_t(width) : 0, ' ');
  size_t dot = text.find('.');
  std::string intPart = text.substr(0, dot);
  bool hasPoint = dot != std::string::npos;
  std::string frac = hasPoint ? text.substr(dot + 1) : std::string();
  std::string out;
  // The simple style takes only the two separators from the locale: groups are always of three,
  // and the sign is a plain '-' or '+' in front.
  if (flags & kSysFmtSimple) {
    char dec = R.decimalSep[0] ? R.decimalSep[0] : '.';
    if (!(flags & kSysFmtNoGroup) && R.thousandSep[0]) intPart = Group(intPart, 3, std::string(1, R.thousandSep[0]));
    out = intPart;
    if (hasPoint) out += dec + frac;
    if (sign < 0)
      out = "-" + out;
    else if (sign > 0 && (flags & kSysFmtPlus))
      out = "+" + out;
  } else {
    // Either currency flag switches the decimal separator, thousands separator and grouping
    // together to the monetary fields.
    bool mon = (flags & (kSysFmtCurrency | kSysFmtIsoCurrency)) != 0;
    const char* decSep = mon ? R.monDecimalSep : R.decimalSep;
    const char* thou = mon ? R.monThousandSep : R.thousandSep;
    const char* grp = mon ? R.monGrouping : R.grouping;
    char point = (flags & kSysFmtKeepPoint) || decSep[0] == '\0' ? '.' : decSep[0];
    // Only the first character of the grouping text counts, and it sets one size for all groups.
    // Anything but '1' to '9', including an empty text, turns grouping off.
    int g = (grp[0] >= '1' && grp[0] <= '9') ? grp[0] - '0' : 0;
    if (!(flags & kSysFmtNoGroup) && g > 0) intPart = Group(intPart, g, thou);
    std::string num = intPart;
    if (hasPoint) num += point + frac;
    if (flags & kSysFmtIsoCurrency) {
      // The sign stands between code and number, as in "EUR -12.50"; a positive sign is not shown
      // in this style.
      out = Text(R.isoCurrency) + " " + (sign < 0 ? Text(R.negativeSign) : std::string()) + num;
    } else if (flags & kSysFmtCurrency) {
      // Zero counts as not negative here and takes the positive sign text, position and spacing.
      bool neg = sign < 0;
      std::string signText = neg ? R.negativeSign : R.positiveSign;
      // Position 1 puts the sign before everything and 2 behind everything. Position 0 wraps a
      // negative amount in parentheses; with 0 a positive amount gets no mark at all.
      int p = neg ? R.negSignPosn : R.posSignPosn;
      bool precedes = neg ? R.negSymPrecedes : R.posSymPrecedes;
      bool sep = neg ? R.negSepBySpace : R.posSepBySpace;
      if (p == 1)
        out += signText;
      else if (p == 0 && neg)
        out += "(";
      if (precedes) {
        out += R.currencySymbol;
        if (sep) out += " ";
      }
      if (p == 3) out += signText;
      out += num;
      if (p == 4) out += signText;
      if (!precedes) {
        if (sep) out += " ";
        out += R.currencySymbol;
      }
      if (p == 2)
        out += signText;
      else if (p == 0 && neg)
        out += ")";
    } else {
      out = num;
      if (sign > 0 && (flags & kSysFmtPlus)) out = "+" + out;
      if (sign < 0) {
        // The plain style keeps an ASCII '-' in front, whatever sign text and layout the locale
        // has.
        if (flags & kSysFmtPlain) {
          out = "-" + out;
        } else {
          std::string ns = R.negativeSign;
          // For 1.5 and the sign text "-", the formats 0, 2, 3 and 4 give "(1.5)", "- 1.5", "1.5-"
          // and "1.5 -"; every other value gives "-1.5".
          switch (R.negNumberFormat) {
            case 0: out = "(" + out + ")"; break;
            case 2: out = ns + " " + out; break;
            case 3: out = out + ns; break;
            case 4: out = out + " " + ns; break;
            default: out = ns + out; break;
          }
        }
      }
    }
  }
  if (width > 0) {
    size_t w = size_t(width);
    if (out.size() > w) {
      out.assign(w, '*');
    } else if (out.size() < w) {
      size_t fill = w - out.size();
      if (flags & kSysFmtZeroFill) {
        // Zeros go in before the first digit, behind any sign, parenthesis or symbol: "(5)" at
        // width 5 becomes "(005)". In hexadecimal the letters count as digits too; otherwise "ff"
        // at width 4 would become "ff00".
        size_t i = 0;
        while (i < out.size() && !IsDigit(out[i]) && !((flags & kSysFmtHex) && HexValue(out[i]) >= 0)) ++i;
        out.insert(i, fill, '0');
      } else {
        out.insert(0, fill, ' ');
      }
    }
  }
  return out;
}

}  // namespace

// ---- fixed formatting ---------------------------------------------------

int SysFmtInt(char* buf, size_t cap, int32_t value, int flags, char thousands) {
  return Emit(buf, cap, IntText(value, flags, thousands));
}

int SysFmtInt64(char* buf, size_t cap, int flags, int64_t value, char thousands) {
  return Emit(buf, cap, IntText(value, flags, thousands));
}

int SysFmtIntWidth(char* buf, size_t cap, int32_t value, int flags, char thousands, int width) {
  return Emit(buf, cap, Pad(IntText(value, flags, thousands), flags, width));
}

int SysFmtPad(char* buf, size_t cap, const char* text, int flags, int width) {
  return Emit(buf, cap, Pad(Text(text), flags, width));
}

int SysFmtDoubleWidth(char* buf, size_t cap, double value, int precision, int flags, char decChar,
                      char thousands, int width) {
  std::string t;
  // The comparison also holds for -0.0, so both zeros are suppressed by flag 2.
  if ((flags & 2) && value == 0) {
    t.clear();
  } else if (!std::isfinite(value)) {
    t = NonFinite(value);
  } else {
    char tmp[kSysFmtMaxNumber];
    std::to_chars_result r;
    // A negative precision asks for up to 32 significant digits instead of fixed decimals; this
    // form turns to an exponent for very large or very small values.
    if (precision >= 0)
      r = std::to_chars(tmp, tmp + sizeof tmp, value, std::chars_format::fixed, precision);
    else
      r = std::to_chars(tmp, tmp + sizeof tmp, value, std::chars_format::general, 32);
    if (r.ec != std::errc()) return Fail(buf, cap);
    t.assign(tmp, r.ptr);
    // The point is replaced before grouping. With decChar ',' and thousands '.', 1234.5 becomes
    // "1234,5" and then "1.234,5"; in the reverse order the new thousands dot would be turned into
    // a comma as well.
    if (decChar != '\0')
      for (char& c : t)
        if (c == '.') c = decChar;
    if (flags & 1) t = GroupLeading(t, thousands);
    if ((flags & 4) && value > 0) t = "+" + t;
  }
  return Emit(buf, cap, Pad(t, flags, width));
}

// ---- text to values -----------------------------------------------------

int SysFmtSplitNumbers(const char* text, const char* separators, int32_t out[4]) {
  if (text == nullptr) return 0;
  const char* s = text;
  size_t nsep = separators ? std::strlen(separators) : 0;
  int count = 0;
  while (count < 4) {
    int32_t v = 0;
    int digits = 0;
    // Seven digits at most keep v within 9999999, so the 32-bit sum can't overflow.
    while (IsDigit(*s) && digits < 7) {
      v = v * 10 + (*s - '0');
      ++digits;
      ++s;
    }
    if (digits == 0) return 0;
    out[count++] = v;
    if (*s == '\0') return count;
    // separators[i] must follow number i, and '\x01' there accepts any character. Behind the end
    // of the list '\0' is expected, which no remaining character equals, so surplus text fails:
    // "1:2:3" with ":" returns 0.
    char expected = size_t(count - 1) < nsep ? separators[count - 1] : '\0';
    if (expected != '\x01' && *s != expected) return 0;
    ++s;
    if (*s == '\0') return count;   // a separator may end the text
  }
  return count;
}

// Skips whatever is not a digit, so "1,234" reads as 1234. A '-' counts only before the first
// digit, and a text without digits gives 0 with success.
int SysFmtTextToInt(const char* text, int32_t* out) {
  int64_t v = 0;
  bool neg = false, kept = false;
  for (const char* s = text ? text : ""; *s; ++s) {
    if (*s == '-' && !kept) {
      neg = true;
      kept = true;
    } else if (IsDigit(*s)) {
      kept = true;
      v = v * 10 + (*s - '0');
      // Testing after each digit keeps v far from the 64-bit limit however long the text is. The
      // bound lets 2147483648 pass because it is valid with a minus; the positive case is refused
      // after the loop.
      if (v > int64_t(INT32_MAX) + 1) {
        *out = 0;
        return 0;
      }
    }
  }
  if (neg) v = -v;
  if (v > INT32_MAX) {
    *out = 0;
    return 0;
  }
  *out = int32_t(v);
  return 1;
}

int SysFmtHexToInt64(const char* text, int64_t* out) {
  const char* s = text ? text : "";
  while (*s == ' ' || *s == '\t') ++s;
  // The prefix is skipped only when a hex digit follows. A bare "0x" therefore reads its '0' and
  // succeeds with the value 0.
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && HexValue(s[2]) >= 0) s += 2;
  uint64_t v = 0;
  int digits = 0;
  for (; HexValue(*s) >= 0; ++s) {
    // Leading zeros don't count towards the limit, since v stays 0 for them. Sixteen digits fill
    // all the bits, so "FFFFFFFFFFFFFFFF" gives -1.
    if (v >> 60) return 0;   // a 17th significant digit
    v = v << 4 | uint64_t(HexValue(*s));
    ++digits;
  }
  // Reading ends at the first character that is no hex digit and ignores the rest; only a text
  // that starts with none fails, leaving *out unchanged.
  if (digits == 0) return 0;
  *out = int64_t(v);
  return 1;
}

int SysFmtHexToU32(const char* text, uint32_t* out) {
  int64_t v = 0;
  // A 64-bit result with the top bit set turns into a huge unsigned value here, so it is refused
  // like any other above FFFFFFFF.
  if (!SysFmtHexToInt64(text, &v) || uint64_t(v) > UINT32_MAX) return 0;
  *out = uint32_t(v);
  return 1;
}

int SysFmtTextToInt64Flags(const char* text, int64_t* out, int flags) {
  // On failure the hexadecimal reader leaves *out as it was, while the decimal path below sets it
  // to 0.
  if (flags & kSysFmtHex) return SysFmtHexToInt64(text, out);
  uint64_t m = 0;
  bool neg = false;
  for (const char* s = text ? text : ""; *s; ++s) {
    // Unlike in SysFmtTextToInt, a '-' counts wherever it stands: "12-" reads as -12.
    if (*s == '-') {
      neg = true;
    } else if (IsDigit(*s)) {
      uint64_t d = uint64_t(*s - '0');
      // The limit is checked before multiplying, so that m * 10 + d never exceeds 2^63. With m =
      // 922337203685477580, the digit 8 still passes and 9 is refused.
      if (m > (uint64_t(INT64_MAX) + 1 - d) / 10) {
        *out = 0;
        return 0;
      }
      m = m * 10 + d;
    }
  }
  // A magnitude of exactly 2^63 is valid only with a minus. It is then stored as INT64_MIN
  // directly, since negating it as int64_t would overflow.
  if (!neg && m > uint64_t(INT64_MAX)) {
    *out = 0;
    return 0;
  }
  *out = neg ? (m == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(m)) : int64_t(m);
  return 1;
}

int SysFmtTextToInt64(const char* text, int64_t* out) { return SysFmtTextToInt64Flags(text, out, 0); }

namespace {

// Rebuilds the text with only digits, a leading '-' and the first decChar, written as '.', which
// is the form std::from_chars needs. With ',' as decChar, "1.234,50" becomes "1234.50". An
// exponent letter is dropped like any other character, so "1e5" reads as 15.
int TextToDouble(const char* text, double* out, char decChar) {
  std::string kept;
  bool point = false;
  for (const char* s = text ? text : ""; *s; ++s) {
    if (IsDigit(*s)) {
      kept += *s;
    } else if (*s == '-' && kept.empty()) {
      kept += '-';
    } else if (*s == decChar && !point) {
      point = true;
      kept += '.';
    }
  }
  double v = 0;
  // Without a digit std::from_chars would report an error, but an empty field is meant to read as
  // 0 with success.
  if (kept.find_first_of("0123456789") == std::string::npos) {
    *out = 0;
    return 1;
  }
  auto r = std::from_chars(kept.data(), kept.data() + kept.size(), v, std::chars_format::fixed);
  if (r.ec != std::errc() || !std::isfinite(v)) {
    *out = 0;
    return 0;
  }
  *out = v;
  return 1;
}

}  // namespace

int SysFmtTextToDouble(const char* text, double* out, char decChar) { return TextToDouble(text, out, decChar); }

int SysFmtTextToDoubleLocale(const char* text, double* out, int flags, const SysLocale* rec) {
  const SysLocale& R = *SysLocaleUse(rec);
  char dec = (flags & (kSysFmtCurrency | kSysFmtIsoCurrency)) ? R.monDecimalSep[0] : R.decimalSep[0];
  if ((flags & kSysFmtKeepPoint) || dec == '\0') dec = '.';
  return TextToDouble(text, out, dec);
}

// ---- rounding -------------------------------------------------------------

double SysRound(double value, int mode) {
  switch (mode) {
    // Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
    case 0: return std::round(value);
    case 1: return std::trunc(value);
    // The fraction keeps the sign of the value: -2.75 gives -0.75.
    case 2: return value - std::trunc(value);
    default: return value;
  }
}

double SysRoundPlaces(double value, int mode, int places) {
  if (places < 0 || places > 7) return value;
  double scale = std::pow(10.0, places);
  // Only the fraction is scaled, so a large integer part is not multiplied and loses no digits
  // that way.
  double ip = std::trunc(value);
  double f = (value - ip) * scale;
  switch (mode) {
    // The small nudge away from zero makes up for decimals that binary stores slightly too low.
    // For 1.005 at 2 places, f is about 0.49999999999999; with the nudge it rounds to 1 and gives
    // 1.01, without it 1.00.
    case 0: return ip + std::round(f + std::copysign(0.00001, value)) / scale;
    case 1: return ip + std::trunc(f + std::copysign(0.00001, value)) / scale;
    // Gives what lies beyond the kept places: 1.2345 at 2 places has f = 23.45 and leaves about
    // 0.0045.
    case 2: return (f - std::trunc(f)) / scale;
    default: return value;
  }
}

int SysDoubleToUInt16(double value, uint16_t* out) {
  double r = std::round(value);
  // Written as a negated range test so that NaN, which fails every comparison, is refused too. The
  // test sees the rounded value: 65535.4 passes and 65535.5 does not.
  if (!(r >= 0 && r <= 65535)) return 0;
  *out = uint16_t(r);
  return 1;
}

int SysDoubleToInt32(double value, int32_t* out) {
  double r = std::round(value);
  // The range is symmetric, so -2147483648 is refused although int32_t could hold it.
  if (!(r >= -2147483647.0 && r <= 2147483647.0)) return 0;
  *out = int32_t(r);
  return 1;
}

int SysDoubleToInt64(double value, int64_t* out) {
  double r = std::round(value);
  // The bounds stay below 2^63, about 9.22e18, because INT64_MAX has no exact double and
  // converting a value of 2^63 would be undefined.
  if (!(r >= -9e18 && r <= 9e18)) return 0;
  *out = int64_t(r);
  return 1;
}

// ---- locale formatting ----------------------------------------------------

int SysFmtNumberLocale(char* text, size_t cap, const SysLocale* rec, int flags, int sign, int width) {
  if (text == nullptr || cap == 0) return -1;
  // Works on a copy, since Emit writes the result over the same buffer. The length is bounded by
  // cap in case no terminator is found.
  std::string in(text, strnlen(text, cap));
  return Emit(text, cap, NumberLocale(in, *SysLocaleUse(rec), flags, sign, width));
}

int SysFmtInt64Locale(char* buf, size_t cap, int64_t value, int flags, const SysLocale* rec, int width) {
  flags &= ~(kSysFmtCurrency | kSysFmtIsoCurrency);
  std::string digits;
  int sign;
  if (flags & kSysFmtHex) {
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, uint64_t(value), 16);
    digits.assign(tmp, r.ptr);
    // Hex digits are shown as a bit pattern, without grouping or a plus. kSysFmtZeroBlank must go
    // because sign is set to 0 for every hex value, and all of them would come out blank.
    flags = (flags | kSysFmtNoGroup | kSysFmtKeepPoint) & ~(kSysFmtZeroBlank | kSysFmtPlus | kSysFmtSimple);
    sign = 0;
  } else {
    uint64_t m = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
    digits = std::to_string(m);
    sign = value < 0 ? -1 : value > 0 ? 1 : 0;
  }
  return Emit(buf, cap, NumberLocale(digits, *SysLocaleUse(rec), flags, sign, width));
}

int SysFmtIntLocale(char* buf, size_t cap, int32_t value, int flags, const SysLocale* rec, int width) {
  // Hexadecimal shows the 32-bit pattern.
  int64_t v = (flags & kSysFmtHex) ? int64_t(uint32_t(value)) : int64_t(value);
  return SysFmtInt64Locale(buf, cap, v, flags, rec, width);
}

int SysFmtDoubleLocale(char* buf, size_t cap, double value, int flags, const SysLocale* rec, int decimals,
                       int width) {
  const SysLocale& R = *SysLocaleUse(rec);
  if (flags & kSysFmtPlain) {
    flags |= 0x105;
    decimals = -2;
  }
  // Passing 0 as flags pads with spaces even under zero fill, so no "00inf" can appear.
  if (!std::isfinite(value)) return Emit(buf, cap, Pad(NonFinite(value), 0, width));
  double mag = std::fabs(value);
  if (decimals == -1)
    decimals = (flags & kSysFmtCurrency) ? R.currencyDigits : (flags & kSysFmtIsoCurrency) ? R.isoCurrencyDigits
                                                                                          : R.fracDigits;
  std::string t;
  if (decimals < 0) {
    std::string whole;
    if (!FixedText(mag, 0, whole)) return Fail(buf, cap);
    // Fourteen digits are shared between both sides of the point. 1234.5678 has 4 whole digits, so
    // it is written with 10 decimals and then trimmed back to "1234.5678".
    int d = 14 - int(whole.size());
    if (!FixedText(mag, d > 0 ? d : 0, t)) return Fail(buf, cap);
    // Zeros are trimmed only behind a point; without this test a whole number such as "1200" would
    // shrink to "12".
    if (t.find('.') != std::string::npos) {
      while (t.back() == '0') t.pop_back();
      if (t.back() == '.') t.pop_back();
    }
  } else if (!FixedText(mag, decimals, t)) {
    return Fail(buf, cap);
  }
  // A value shown as all zeros is zero: no sign, blank with flag 2.
  int sign = t.find_first_of("123456789") == std::string::npos ? 0 : value < 0 ? -1 : 1;
  return Emit(buf, cap, NumberLocale(t, R, flags, sign, width));
}

// ---- dates and times ------------------------------------------------------

namespace {

bool IsZeroDate(SysDate d) { return d.year == 0 && d.month == 0 && d.day == 0; }

std::string Two(int v) {
  char b[16];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

// Replaces each '.' by sep (a NUL separator keeps the dot).
std::string Separate(std::string s, char sep1, char sep2 = '\0', int secondFrom = 2) {
  int dots = 0;
  for (char& c : s) {
    if (c != '.') continue;
    char sep = dots++ < secondFrom ? sep1 : sep2;
    if (sep != '\0') c = sep;
  }
  return s;
}

bool ValidClock(int h, int m, int s, int hh) {
  // Exactly 24:00:00.00 is accepted as the end of a day; 24:00:01 is not.
  if (h == 24 && m == 0 && s == 0 && hh == 0) return true;
  return h >= 0 && h < 24 && m >= 0 && m < 60 && s >= 0 && s < 60 && hh >= 0 && hh < 100;
}

int StoreClock(SysClock* out, int h, int m, int s, int hh) {
  // The check must come before narrowing to uint8_t, where 256 would turn into a valid-looking 0.
  if (!ValidClock(h, m, s, hh)) return 0;
  *out = SysClock{uint8_t(h), uint8_t(m), uint8_t(s), uint8_t(hh)};
  return 1;
}

std::string FixedDate(SysDate d) {
  return Two(d.day) + "." + Two(d.month) + "." + std::to_string(d.year + 1900);
}

}  // namespace

int SysFmtDate(char* buf, size_t cap, SysDate date, int flags, char sep) {
  if (IsZeroDate(date)) return Emit(buf, cap, std::string());
  int year = date.year + 1900;
  std::string t = Two(date.day) + "." + Two(date.month) + "." + ((flags & 1) ? std::to_string(year) : Two(year % 100));
  return Emit(buf, cap, Separate(t, sep, sep));
}

int SysFmtTime(char* buf, size_t cap, SysClock clock, int flags, char sep1, char sep2) {
  std::string t = Two(clock.hour) + "." + Two(clock.minute);
  if (flags & 3) t += "." + Two(clock.second);
  if (flags & 2) t += "." + Two(clock.hundredths);
  return Emit(buf, cap, Separate(t, sep1, sep2));
}

int SysFmtTextToTime(const char* text, SysClock* out, char sep1, char sep2) {
  const char seps[4] = {sep1, sep1, sep2, '\0'};
  int32_t n[4] = {0, 0, 0, 0};
  if (SysFmtSplitNumbers(text, seps, n) == 0) return 0;
  return StoreClock(out, n[0], n[1], n[2], n[3]);
}

int SysFmtDateLocale(char* buf, size_t cap, SysDate date, int flags, const SysLocale* rec) {
  // The "0" written for a zero date is read back as a zero date by SysFmtTextToDateLocale.
  if (flags & kSysFmtPlain) return Emit(buf, cap, IsZeroDate(date) ? std::string("0") : FixedDate(date));
  if (IsZeroDate(date)) return Emit(buf, cap, std::string());
  const SysLocale& R = *SysLocaleUse(rec);
  bool isLong = (flags & 1) != 0;
  const char* pic = isLong ? R.longDate : R.shortDate;
  size_t picLen = strnlen(pic, sizeof R.shortDate);
  int year = date.year + 1900;
  // Guards the name tables: a month outside 1 to 12 adds no name, while the numeric forms still
  // print it.
  bool monthOk = date.month >= 1 && date.month <= 12;
  std::string out;
  // Walks the picture in runs of one letter, whose length picks the form. "dd.MM.yyyy" in the long
  // form gives "05.03.2004" for 5 March 2004, and "d" alone gives "5".
  for (size_t i = 0; i < picLen;) {
    char c = pic[i];
    size_t n = 1;
    while (i + n < picLen && pic[i + n] == c) ++n;
    if (c == 'd') {
      if (n == 1)
        out += std::to_string(date.day);
      else if (n == 2)
        out += Two(date.day);
      else
        out += n == 3 ? R.dayAbbr[SysTimeWeekday(date)] : R.dayName[SysTimeWeekday(date)];
    } else if (c == 'M') {
      if (n == 1)
        out += std::to_string(date.month);
      else if (n == 2)
        out += Two(date.month);
      else if (monthOk)
        out += n == 3 ? R.monthAbbr[date.month - 1] : R.monthName[date.month - 1];
    } else if (c == 'y') {
      // A short date shows four year digits only with flag 2; without it even "yyyy" gives "04"
      // for 2004.
      if (n >= 3 && (isLong || (flags & 2)))
        out += std::to_string(year);
      else if (n == 1)
        out += std::to_string(year % 100);
      else
        out += Two(year % 100);
    } else {
      out.append(n, c);
    }
    i += n;
  }
  return Emit(buf, cap, out);
}

int SysFmtTextToDateLocale(const char* text, SysDate* out, int order, const SysLocale* rec) {
  std::string t = Text(text);
  size_t a = t.find_first_not_of(" \t"), b = t.find_last_not_of(" \t");
  t = a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
  if (t == "0") {
    *out = SysDate{0, 0, 0, 0};
    return 1;
  }
  int32_t n[4] = {0, 0, 0, 0};
  // Two wildcards accept any single character between the numbers, so "5/3/2004" and "5-3-2004"
  // both split. Nothing may follow the third number.
  int count = SysFmtSplitNumbers(t.c_str(), "\x01\x01", n);
  if (count == 0) return 0;
  if (n[0] == 0 && n[1] == 0 && n[2] == 0) {
    *out = SysDate{0, 0, 0, 0};
    return 1;
  }
  // Order 0 takes the locale's own order, shifted by one to match the cases below: 1 is month
  // first, 3 is year first, and the rest are day first.
  if (order == 0) order = SysLocaleUse(rec)->shortDateOrder + 1;
  int y, m, d;
  switch (order) {
    case 1: m = n[0], d = n[1], y = n[2]; break;
    case 3: y = n[0], m = n[1], d = n[2]; break;
    default: d = n[0], m = n[1], y = n[2]; break;
  }
  return SysTimeMakeDate(y, m, d, out);
}

int SysFmtTimeLocale(char* buf, size_t cap, SysClock clock, int flags, const SysLocale* rec) {
  if (flags & kSysFmtPlain)
    return Emit(buf, cap, Two(clock.hour) + "." + Two(clock.minute) + "." + Two(clock.second));
  const SysLocale& R = *SysLocaleUse(rec);
  bool h12 = !(flags & 0x40) && !R.clock24;
  std::string sep = (flags & 0x10) ? std::string() : std::string(R.timeSep);
  std::string out;
  auto add = [&](const std::string& part) {
    if (!out.empty()) out += sep;
    out += part;
  };
  bool hours = !(flags & 8);
  if (hours) {
    int h = clock.hour;
    // On the 12-hour clock 0 and 12 both show as 12, and 13 shows as 1.
    if (h12) h = h % 12 == 0 ? 12 : h % 12;
    add(R.hourLeadingZero ? Two(h) : std::to_string(h));
  }
  if (!(flags & 4)) add(Two(clock.minute));
  if (flags & 3) {
    std::string s = Two(clock.second);
    if (flags & 2) s += std::string(1, R.decimalSep[0] ? R.decimalSep[0] : '.') + Two(clock.hundredths);
    add(s);
  }
  // The marker needs the hour on display; flag 0x20 drops it while the hour stays in 12-hour form.
  if (hours && h12 && !(flags & 0x20)) {
    std::string ap = clock.hour <= 11 ? R.amText : R.pmText;
    if (!ap.empty()) out = R.ampmBefore ? ap + " " + out : out + " " + ap;
  }
  return Emit(buf, cap, out);
}

int SysFmtTextToTimeLocale(const char* text, SysClock* out, const char* separators, int flags) {
  int32_t n[4] = {0, 0, 0, 0};
  if (SysFmtSplitNumbers(text, separators, n) == 0) return 0;
  // The numbers are assigned from the first part that is present: with flags 8 and 4, "45.67" is
  // seconds and hundredths; with 8 alone, "30:45" is minutes and seconds. Parts left out are 0.
  if ((flags & 8) && (flags & 4)) return StoreClock(out, 0, 0, n[0], n[1]);
  if (flags & 8) return StoreClock(out, 0, n[0], n[1], n[2]);
  return StoreClock(out, n[0], n[1], n[2], n[3]);
}
