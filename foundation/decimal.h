// decimal.h - exact decimal numbers of up to 58 significant digits.
// Owns: the record DECIMAL, the class cDecimal over it, the stored forms
// (record form and key form, DecimalPacked) and the flat SysDec* calls.
// Not here: the locale number formatting that ToText ends with (format.h).
//
// A value is d1.d2d3... x 10^exponent, kept as base-100 digit bytes (two
// decimal digits each, the first the more significant). A normalised value
// has a first digit d1 that is not 0 and no trailing zero digit bytes; zero,
// null and error have no digit bytes and exponent 0. The exponent of the
// first digit lies within -62..62; a result outside becomes error.
//
// Arithmetic is exact and then truncated (towards zero) to 58 significant
// digits; Round is the only operation that rounds half away from zero.
// Ln, Log2 and Log10 are rounded to 55 digits, Power to 51.
//
// Every operation works on its own object only: a cDecimal may be used by
// one thread at a time; distinct objects need no locking.
#pragma once

#include <cstddef>
#include <cstdint>

struct SysLocale;

inline constexpr int kDecDigitBytes = 29;   // 58 decimal digits
inline constexpr int kDecMaxDigits = 58;
inline constexpr int kDecExpMin = -62;
inline constexpr int kDecExpMax = 62;
inline constexpr int kDecPackMax = 31;      // longest stored form in bytes

// Kinds of a DECIMAL.
inline constexpr uint8_t kDecZero = 0;
inline constexpr uint8_t kDecPositive = 5;
inline constexpr uint8_t kDecNegative = 6;
inline constexpr uint8_t kDecNull = 20;
inline constexpr uint8_t kDecError = 21;

// Construction codes of cDecimal(code).
inline constexpr int kDecMakeNull = 0;
inline constexpr int kDecMakeError = 1;
inline constexpr int kDecMakeZero = 2;
inline constexpr int kDecMakeOne = 3;
inline constexpr int kDecMakeTwo = 4;

// FromText flags.
inline constexpr int kDecTextEmptyIsNull = 0x800;   // "" gives null, not zero
inline constexpr int kDecTextPlain = 0x1000;        // '.' and an exponent after E

// The 32-byte record kept in memory by fields and interpreter values.
struct DECIMAL {
  uint8_t count;      // digit bytes in use, 0 to 29
  uint8_t kind;       // kDecZero, kDecPositive, kDecNegative, kDecNull, kDecError
  int8_t exponent;    // power of ten of the first decimal digit
  uint8_t digits[kDecDigitBytes];   // each 0 to 99
};
static_assert(sizeof(DECIMAL) == 32, "DECIMAL is a 32-byte record");

// DecimalPacked, the stored forms (Pack/Unpack):
//   sign and exponent byte: zero 0x80; positive (exponent + 64) | 0x80;
//   negative 64 - exponent.
//   record form: count of the bytes that follow, the sign and exponent byte,
//   the digit bytes. Null 00, zero 01 80, error 01 01.
//   key form (memcmp order equals numeric order): the sign and exponent
//   byte, then for positive values each digit byte + 1 and a 00 byte; for
//   negative values each digit byte + 1 complemented (0xFE - digit) and an
//   0xFF byte, so that larger magnitudes and longer digit strings sort
//   first. Null 00, zero 80 00, error 01 00.

class cDecimal : public DECIMAL {
 public:
  explicit cDecimal(int code = kDecMakeNull);
  cDecimal(const cDecimal& other);
  explicit cDecimal(const DECIMAL& record);
  virtual ~cDecimal();
  cDecimal& operator=(const cDecimal& other) { return Assign(other); }

  cDecimal& Assign(const cDecimal& other);
  cDecimal& FromRecord(const DECIMAL& record);
  void ToRecord(DECIMAL* out) const;

  bool IsNull() const { return kind == kDecNull; }
  bool IsError() const { return kind == kDecError; }

  // -1, 0, 1 in the order error < null < negative < zero < positive.
  int Compare(const cDecimal& other) const;
  // 0 when equal (error equals only error, null only null), else Compare's
  // answer.
  int Equals(const cDecimal& other) const;
  // 1 positive, -1 negative, 0 for zero, null and error.
  int Sign() const;

  cDecimal& Negate();
  cDecimal& Abs();
  // Exponent + n; outside -62..62 the value becomes error.
  cDecimal& ScalePow10(int n);
  // Keeps the part below the 10^-n place (n = 0: the fractional part).
  cDecimal& Frac(int n);
  // n >= 0: to n decimal places; n < 0: to 1 - n significant digits. With
  // roundFlag a cut digit of 5 or more adds one unit away from zero, else
  // the value is truncated.
  cDecimal& Round(int roundFlag, int n);
  cDecimal& Floor();
  cDecimal& Ceil();

  // A null or error operand gives null; a quotient by zero gives error.
  cDecimal& Add(const cDecimal& b);
  cDecimal& Sub(const cDecimal& b);
  cDecimal& Mul(const cDecimal& b);
  cDecimal& Div(const cDecimal& d);
  // keepRemainder: the result is this - d * trunc(this / d), with the sign
  // of this; integerQuotient: trunc(this / d); neither: this / d. An
  // integer quotient beyond 58 digits gives error.
  cDecimal& DivMod(const cDecimal& d, int keepRemainder, int integerQuotient);

  // Negative arguments, and Ln/Log of zero, give error; null stays null.
  cDecimal& Sqrt();
  cDecimal& Exp();
  cDecimal& Ln();
  cDecimal& Log2();
  cDecimal& Log10();
  // this ^ y: for a positive base Exp(y Ln this); 0 ^ y is 0 for y > 0,
  // 1 for y = 0, error for y < 0; a negative base needs an integer y and
  // takes the sign by its parity; any other negative base gives error.
  cDecimal& Power(const cDecimal& y);

  // Text of the value into out (capacity cap, terminator included); places
  // >= 0 rounds half away from zero to that many decimals and shows them
  // all, places < 0 shows as many as the value has. Then the locale number
  // formatting (format.h) with flags and width, after loc or the current
  // locale. Null and error give the empty text. Returns the length, or -1
  // when the text does not fit (out is then empty when cap > 0).
  int ToText(char* out, size_t cap, int places, int flags = 0, int width = 0,
             const SysLocale* loc = nullptr) const;
  // Reads blanks, an optional sign, digits with at most one decimal
  // separator (the first character of the locale's, or '.' with
  // kDecTextPlain, which also allows an exponent after E or e), blanks.
  // At most 58 significant digits and an exponent within -62..62. Returns
  // 1, or 0 on failure (the value is then error). An empty text gives zero,
  // or null with kDecTextEmptyIsNull.
  int FromText(const char* text, int flags, const SysLocale* loc = nullptr);

  // Round to 0 places first; 0 for null, error or out of range (out unchanged).
  int ToInt(int32_t* out) const;
  int ToInt64(int64_t* out) const;
  cDecimal& FromInt(int32_t v);
  cDecimal& FromInt64(int64_t v);
  // Through the text "%1.15e" (16 significant digits). 0 (and error) for a
  // NaN, an infinity or a value out of range.
  int FromDouble(double v);
  // 0 for null and error (out unchanged); else rounded at the 16th digit.
  int ToDouble(double* out) const;

  // Writes the record or key form into out (at least kDecPackMax bytes);
  // returns the byte count.
  int Pack(uint8_t* out, bool keyForm) const;
  // Reads a stored form from in (avail bytes readable); returns the bytes
  // consumed, or -1 for a form that is cut short or malformed (the value is
  // then error).
  int Unpack(const uint8_t* in, size_t avail, bool keyForm);

 private:
  void SetKind(uint8_t k);
};

// Flat calls over DECIMAL records, each through a temporary cDecimal.
int SysDecFromDouble(double v, DECIMAL* out);            // 1 or 0
int SysDecToDouble(const DECIMAL* d, double* out);       // 1; out unchanged for null/error
int SysDecCompare(const DECIMAL* a, const DECIMAL* b);   // -1, 0, 1
int SysDecPack(const DECIMAL* d, uint8_t* out, int keyForm);   // byte count
// Bytes consumed, or -1 for a malformed form; out may be null (skip).
int SysDecUnpack(DECIMAL* out, const uint8_t* in, size_t avail, int keyForm);
// Record form of a stored field (01 01 is the error value).
int SysDecUnpackField(DECIMAL* out, const uint8_t* in, size_t avail);
