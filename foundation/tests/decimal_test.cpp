// cDecimal against Python's decimal module (a generated fixture), plus the
// special values, rounding, the stored forms and the text forms.
#include "foundation/decimal.h"

#include "foundation/format.h"
#include "foundation/locale.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The plain form accepts exponents and a point whatever the locale. A text that does not parse is
// reported here but does not stop the test, so the caller goes on with an unusable value.
cDecimal D(const char* text) {
  cDecimal d;
  EXPECT_EQ(1, d.FromText(text, kDecTextPlain)) << text;
  return d;
}

cDecimal Special(int code) { return cDecimal(code); }

// Plain text for messages and expectations: "-12.5", "error", "null".
std::string T(const cDecimal& d) {
  // Null and error have no digits to print, so they are named before ToText is reached. The buffer
  // is ample: 58 digits with a leading exponent of -62 need at most 119 decimals, plus "0." and a
  // sign.
  if (d.IsNull()) return "null";
  if (d.IsError()) return "error";
  char buf[256];
  EXPECT_GE(d.ToText(buf, sizeof buf, -1, kSysFmtPlain), 0);
  return buf;
}

// Compares the whole record byte by byte, including digit positions the value does not use. This
// is stricter than Compare, and two equal numbers pass only if their records were filled in the
// same way.
bool SameRecord(const DECIMAL& a, const DECIMAL& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The four bytes of b just hold a space, two hex digits and the terminator.
std::string Hex(const uint8_t* p, int n) {
  std::string s;
  char b[4];
  for (int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    s += b;
  }
  return s;
}

// ---- the Python fixture ---------------------------------------------------

struct FixtureCase {
  // Line in the fixture file, counting comments and blank lines, so a failure message leads
  // straight to its case.
  int line;
  std::string op, a, b, want;
};

std::vector<FixtureCase> LoadFixture() {
  std::vector<FixtureCase> cases;
  // The path comes from a macro that has to be defined when this file is compiled. An unreadable
  // file is reported here and yields an empty list, which then fails the size check in the test.
  std::ifstream in(T52_DECIMAL_CASES);
  EXPECT_TRUE(in.good()) << "cannot read " << T52_DECIMAL_CASES;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    FixtureCase c;
    c.line = n;
    // Fields are separated by white space and none may be empty, so operations with one operand
    // carry "-" in the place of the second.
    ls >> c.op >> c.a >> c.b >> c.want;
    cases.push_back(c);
  }
  return cases;
}

cDecimal Apply(const FixtureCase& c) {
  cDecimal a = D(c.a.c_str());
  // The null made for "-" is only a filler; the operations with one operand do not look at it.
  cDecimal b = c.b == "-" ? cDecimal(kDecMakeNull) : D(c.b.c_str());
  if (c.op == "add") return a.Add(b);
  if (c.op == "sub") return a.Sub(b);
  if (c.op == "mul") return a.Mul(b);
  if (c.op == "div") return a.Div(b);
  // The last two arguments of DivMod select the result: 0, 1 gives the quotient and 1, 0 the
  // remainder.
  if (c.op == "idiv") return a.DivMod(b, 0, 1);
  if (c.op == "mod") return a.DivMod(b, 1, 0);
  if (c.op == "sqrt") return a.Sqrt();
  if (c.op == "exp") return a.Exp();
  if (c.op == "ln") return a.Ln();
  if (c.op == "log10") return a.Log10();
  if (c.op == "pow") return a.Power(b);
  ADD_FAILURE() << "unknown op " << c.op;
  return cDecimal();
}

// Significant digits that must agree with the 60-digit reference; 0 = the
// record must be exactly the truncated 58-digit result.
int AgreeDigits(const std::string& op) {
  if (op == "exp") return 56;
  if (op == "ln" || op == "log10") return 54;   // rounded to 55
  if (op == "pow") return 50;                   // rounded to 51
  return 0;
}

TEST(DecimalFixture, MatchesPythonDecimal) {
  std::vector<FixtureCase> cases = LoadFixture();
  // Guards against a missing or cut fixture, with which the loop below would pass after checking
  // little or nothing.
  ASSERT_GT(cases.size(), 3000u);
  int failures = 0;
  for (const FixtureCase& c : cases) {
    cDecimal got = Apply(c);
    std::string why;
    if (c.want == "error") {
      if (!got.IsError()) why = "want error";
    } else {
      cDecimal want = D(c.want.c_str());
      int agree = AgreeDigits(c.op);
      if (agree == 0) {
        // The four basic operations, idiv, mod and sqrt must match to the last digit and byte, so
        // no tolerance applies to them.
        if (!SameRecord(got, want)) why = "want " + T(want);
      } else if (got.IsError() || got.IsNull()) {
        why = "want " + T(want);
      } else {
        // |got - want| < 10^(exponent of want - agree + 1), compared with
        // want scaled to exponent 0 so that the difference stays in range
        // (a difference that still underflows is below 10^-62).
        cDecimal g(got), w(want), diff;
        // Both values are shifted by the same power of ten, so their relative difference is
        // unchanged. For want = 3.2E-40 the shift is +40 and w becomes 3.2.
        g.ScalePow10(-want.exponent);
        w.ScalePow10(-want.exponent);
        diff = g;
        diff.Sub(w);
        // For agree = 56 the exponent of the difference may be -56 at most, which puts it below
        // 10^-55. A difference of zero passes, and so does an error in diff, since it stands for
        // underflow. An error in g itself is a failure.
        if (g.IsError() || (!diff.IsError() && diff.Sign() != 0 && diff.exponent > -agree))
          why = "want " + T(want) + " diff " + T(diff);
      }
    }
    if (!why.empty()) {
      // Only the first 20 mismatches are printed, but all are counted, so the final check still
      // fails with the full number.
      if (++failures <= 20)
        ADD_FAILURE() << "line " << c.line << ": " << c.op << " " << c.a << " " << c.b << " gave " << T(got)
                      << ", " << why;
    }
  }
  EXPECT_EQ(0, failures);
}

// ---- special values and the Part's edge cases -----------------------------

TEST(Decimal, SpecialOperandsInTables) {
  // The table stores construction codes rather than values, because null and error cannot be
  // written as plain text for D.
  const int kNull = kDecMakeNull, kErr = kDecMakeError, kZero = kDecMakeZero;
  struct Case {
    char op;
    int a, b;   // construction codes
    const char* want;
  };
  // An operand that is null or error gives null, and this is decided before the divisor is
  // examined: null / 0 is null, while 2 / 0 and 0 / 0 are errors. An error therefore does not
  // survive a further operation as an error.
  const Case kCases[] = {
      {'+', kNull, kDecMakeOne, "null"}, {'+', kErr, kDecMakeOne, "null"},  {'+', kDecMakeOne, kErr, "null"},
      {'+', kZero, kZero, "0"},          {'+', kZero, kDecMakeTwo, "2"},    {'-', kZero, kDecMakeTwo, "-2"},
      {'-', kDecMakeTwo, kZero, "2"},    {'-', kDecMakeTwo, kDecMakeTwo, "0"}, {'*', kNull, kZero, "null"},
      {'*', kZero, kDecMakeTwo, "0"},    {'*', kErr, kZero, "null"},        {'/', kDecMakeTwo, kZero, "error"},
      {'/', kZero, kZero, "error"},      {'/', kZero, kDecMakeTwo, "0"},    {'/', kNull, kZero, "null"},
      {'/', kDecMakeOne, kNull, "null"}, {'/', kErr, kDecMakeTwo, "null"},
  };
  for (const Case& c : kCases) {
    cDecimal a(c.a), b(c.b);
    SCOPED_TRACE(std::string(1, c.op) + " " + T(a) + " " + T(b));
    switch (c.op) {
      case '+': a.Add(b); break;
      case '-': a.Sub(b); break;
      case '*': a.Mul(b); break;
      default: a.Div(b); break;
    }
    EXPECT_EQ(c.want, T(a));
  }
}

TEST(Decimal, ExponentLimits) {
  struct Case {
    const char *a, *b;
    char op;
    const char* want;
  };
  // A result must have a leading exponent from -62 to 62. Leaving the range at either end gives an
  // error; a tiny result such as 1.0000000001E-62 - 1E-62 = 1E-72 is not turned into zero.
  const Case kCases[] = {
      {"1E+31", "1E+30", '*', "1E+61"},   // exponent sum 61
      {"1E+31", "1E+31", '*', "error"},   // sum 62: error, as the Part has it
      {"5E+30", "3E+31", '*', "1.5E+62"}, // sum 61 with a carry into 62
      {"1E-31", "1E-31", '*', "1E-62"},
      {"1E-31", "1E-32", '*', "error"},
      {"9.9E+62", "1E+61", '+', "error"},   // carry out of the top
      {"5E+62", "5E+62", '+', "error"},
      {"1.0000000001E-62", "1E-62", '-', "error"},   // underflow
      {"1E+62", "1E-1", '/', "error"},
      {"1E-62", "1E+1", '/', "error"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.op + " " + c.b);
    cDecimal a = D(c.a), b = D(c.b);
    if (c.op == '*') a.Mul(b);
    if (c.op == '+') a.Add(b);
    if (c.op == '-') a.Sub(b);
    if (c.op == '/') a.Div(b);
    if (std::string(c.want) == "error")
      EXPECT_TRUE(a.IsError()) << T(a);
    else
      EXPECT_EQ(0, a.Compare(D(c.want))) << T(a);
  }
  // ScalePow10 changes s itself, so the second call starts from exponent 62 and the step to 63 is
  // what fails.
  cDecimal s = D("1.5E+60");
  EXPECT_EQ(62, s.ScalePow10(2).exponent);
  EXPECT_TRUE(s.ScalePow10(1).IsError());
  EXPECT_TRUE(D("1E-60").ScalePow10(-3).IsError());
}

TEST(Decimal, RoundFracFloorCeil) {
  struct Case {
    const char* x;
    char op;   // r round, f frac, F floor, C ceil
    int flag, n;
    const char* want;
  };
  // Round with flag 1 takes a half away from zero, so -2.5 gives -3, and flag 0 cuts: 2.345
  // becomes 2.34. At n = -1 the table expects hundreds, decided by the tens digit: 2345 gives 2300
  // and 2355 gives 2400. Frac drops the digits down to place n, so 1.2345 at 2 leaves 0.0045. The
  // flag matters to Round only.
  const Case kCases[] = {
      {"2.345", 'r', 1, 2, "2.35"},  {"2.345", 'r', 0, 2, "2.34"},   {"2345", 'r', 1, -1, "2300"},
      {"2355", 'r', 1, -1, "2400"},  {"-2.345", 'r', 1, 2, "-2.35"}, {"9.995", 'r', 1, 2, "10"},
      {"0.004", 'r', 1, 2, "0"},     {"0.005", 'r', 1, 2, "0.01"},   {"-0.005", 'r', 1, 2, "-0.01"},
      {"0.0049", 'r', 1, 2, "0"},    {"123", 'r', 1, 2, "123"},      {"2.5", 'r', 1, 0, "3"},
      {"-2.5", 'r', 1, 0, "-3"},     {"2.4999", 'r', 1, 0, "2"},     {"9.99E+62", 'r', 1, -1, "error"},
      {"1.2345", 'f', 0, 0, "0.2345"}, {"-1.25", 'f', 0, 0, "-0.25"}, {"1.2345", 'f', 0, 2, "0.0045"},
      {"0.0012", 'f', 0, 2, "0.0012"}, {"12", 'f', 0, 0, "0"},        {"123.4", 'f', 0, -1, "3.4"},
      {"2.5", 'F', 0, 0, "2"},       {"-2.5", 'F', 0, 0, "-3"},      {"-0.1", 'F', 0, 0, "-1"},
      {"-3", 'F', 0, 0, "-3"},       {"2.5", 'C', 0, 0, "3"},        {"-2.5", 'C', 0, 0, "-2"},
      {"0.1", 'C', 0, 0, "1"},       {"99.5", 'C', 0, 0, "100"},     {"-0.1", 'C', 0, 0, "0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.x) + " " + c.op + " " + std::to_string(c.n));
    cDecimal x = D(c.x);
    if (c.op == 'r') x.Round(c.flag, c.n);
    if (c.op == 'f') x.Frac(c.n);
    if (c.op == 'F') x.Floor();
    if (c.op == 'C') x.Ceil();
    EXPECT_EQ(c.want, T(x));
  }
}

TEST(Decimal, CompareSignNegateAbs) {
  // error < null < negative < zero < positive
  std::vector<cDecimal> order = {Special(kDecMakeError), Special(kDecMakeNull), D("-1E+5"), D("-1.5"),
                                 D("-1.2"), D("-1E-62"), Special(kDecMakeZero), D("1E-62"), D("1.2"),
                                 D("1.25"), D("9.9E+62")};
  for (size_t i = 0; i < order.size(); ++i)
    for (size_t j = 0; j < order.size(); ++j) {
      // The list is in ascending order without duplicates, so the indexes alone give the expected
      // result for each pair, in both directions.
      int want = i < j ? -1 : i > j ? 1 : 0;
      EXPECT_EQ(want, order[i].Compare(order[j])) << i << " " << j;
      // Equals returns the same three-way result as Compare, so 0 means equal. Using it as a truth
      // value would read the other way round.
      EXPECT_EQ(want, order[i].Equals(order[j])) << i << " " << j;
      EXPECT_EQ(want, SysDecCompare(&order[i], &order[j]));
    }
  EXPECT_EQ(1, D("3").Sign());
  EXPECT_EQ(-1, D("-3").Sign());
  EXPECT_EQ(0, Special(kDecMakeZero).Sign());
  // Sign is 0 for null and error as well as for zero, so a caller who needs to tell them apart has
  // to ask IsNull and IsError too.
  EXPECT_EQ(0, Special(kDecMakeNull).Sign());
  EXPECT_EQ(0, Special(kDecMakeError).Sign());
  EXPECT_EQ("-3", T(D("3").Negate()));
  EXPECT_EQ("3", T(D("-3").Abs()));
  EXPECT_EQ("null", T(Special(kDecMakeNull).Negate()));
  EXPECT_EQ("1", T(Special(kDecMakeOne)));
  EXPECT_EQ("2", T(Special(kDecMakeTwo)));
  // A construction code that is not known gives null, not an error.
  EXPECT_EQ("null", T(cDecimal(99)));
}

TEST(Decimal, FunctionsOnSpecialAndEdgeArguments) {
  struct Case {
    const char* x;   // "null" and "error" are the special values
    const char* fn;
    const char* y;
    const char* want;
  };
  // Results outside the range are errors in both directions: e^200 is near 10^87, and e^-200 is
  // not rounded to 0. For a negative base the exponent must be whole by value, so 3.0 counts as 3
  // and its odd parity keeps the sign, while 0.5 is refused.
  const Case kCases[] = {
      {"-4", "sqrt", "", "error"},       {"0", "sqrt", "", "0"},           {"null", "sqrt", "", "null"},
      {"0", "ln", "", "error"},          {"-1", "ln", "", "error"},        {"null", "ln", "", "null"},
      {"1", "ln", "", "0"},              {"0", "exp", "", "1"},            {"200", "exp", "", "error"},
      {"-200", "exp", "", "error"},      {"1000", "log10", "", "3"},       {"1E-62", "log10", "", "-62"},
      {"1024", "log2", "", "10"},        {"0.125", "log2", "", "-3"},      {"0", "log2", "", "error"},
      // Power: zero base, negative base by parity, other negative cases
      {"0", "pow", "2", "0"},            {"0", "pow", "0", "1"},           {"0", "pow", "-1", "error"},
      {"-2", "pow", "3", "-8"},          {"-2", "pow", "2", "4"},          {"-2", "pow", "-1", "-0.5"},
      {"-2", "pow", "0", "1"},           {"-2", "pow", "0.5", "error"},    {"-8", "pow", "3.0", "-512"},
      {"2", "pow", "10", "1024"},        {"10", "pow", "-3", "0.001"},     {"null", "pow", "2", "null"},
      {"2", "pow", "null", "null"},      {"error", "pow", "2", "null"},    {"1E+10", "pow", "10", "error"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.fn) + "(" + c.x + ", " + c.y + ")");
    std::string xs = c.x;
    cDecimal x = xs == "null" ? Special(kDecMakeNull) : xs == "error" ? Special(kDecMakeError) : D(c.x);
    std::string ys = c.y;
    // An empty text becomes zero for the functions of one argument, which never use y.
    cDecimal y = ys == "null" ? Special(kDecMakeNull) : ys.empty() ? Special(kDecMakeZero) : D(c.y);
    std::string fn = c.fn;
    if (fn == "sqrt") x.Sqrt();
    if (fn == "ln") x.Ln();
    if (fn == "exp") x.Exp();
    if (fn == "log10") x.Log10();
    if (fn == "log2") x.Log2();
    if (fn == "pow") x.Power(y);
    EXPECT_EQ(c.want, T(x));
  }
}

TEST(Decimal, ExpOfNegativeAndLnOfTinyKeepTheirDigits) {
  // Summed directly, e^-140 cancels terms of 10^58 away and e^-140 * e^140
  // would not come back to 1; reduced, both keep 56 digits.
  cDecimal a = D("-140"), b = D("140");
  a.Exp();
  // e^140 is about 6.3E+60, close to the upper limit of 10^62, so both factors and their product
  // stay within range.
  b.Exp();
  EXPECT_FALSE(a.IsError());
  cDecimal prod(a);
  // The operations change prod and return it, so the chain computes |a * b - 1| in place. Copying
  // a first keeps the original value.
  prod.Mul(b).Sub(Special(kDecMakeOne)).Abs();
  EXPECT_LT(prod.Compare(D("1E-55")), 0) << T(prod);
  // ln(10^-62) = -62 ln 10, reached by reducing with powers of ten.
  cDecimal t = D("1E-62");
  t.Ln();
  // -142.76027576563083240911547019043058087126829229498392451406633 to 55 digits
  EXPECT_EQ("-142.7602757656308324091154701904305808712682922949839245", T(t));
  cDecimal u = D("1.0000000000000000000000000000000000000001");   // ln(1 + 1e-40)
  u.Ln();
  // The series ln(1 + x) = x - x^2/2 gives 1E-40 - 5E-81 here, which is the value expected. The
  // next term lies far beyond 58 digits, so the result must match exactly.
  EXPECT_EQ(0, u.Compare(D("9.9999999999999999999999999999999999999995E-41"))) << T(u);
}

// ---- stored forms -----------------------------------------------------------

TEST(DecimalPacked, RecordAndKeyFormsByteForByte) {
  struct Row {
    const char* x;
    std::vector<uint8_t> record, key;
  };
  // A record holds a count of the bytes that follow, a sign and exponent byte, and two digits per
  // byte. The second byte is 0xC0 plus the exponent for positive and 0x40 minus it for negative
  // values: 12.345 gives C1 and 12, 34, 50. A key has no count, adds 1 to each pair and ends in
  // 00. Negative keys complement pairs and end: 15 becomes 16, then EF, then FF.
  const Row kRows[] = {
      {"-1.5", {0x02, 0x40, 0x0F}, {0x40, 0xEF, 0xFF}},
      {"1.5", {0x02, 0xC0, 0x0F}, {0xC0, 0x10, 0x00}},
      {"0", {0x01, 0x80}, {0x80, 0x00}},
      {"null", {0x00}, {0x00}},
      {"error", {0x01, 0x01}, {0x01, 0x00}},
      {"2", {0x02, 0xC0, 0x14}, {0xC0, 0x15, 0x00}},
      {"-1.2", {0x02, 0x40, 0x0C}, {0x40, 0xF2, 0xFF}},
      {"12.345", {0x04, 0xC1, 0x0C, 0x22, 0x32}, {0xC1, 0x0D, 0x23, 0x33, 0x00}},
      {"1E-62", {0x02, 0x82, 0x0A}, {0x82, 0x0B, 0x00}},
      {"-9.9E+62", {0x02, 0x02, 0x63}, {0x02, 0x9B, 0xFF}},
      {"-0.05", {0x02, 0x42, 0x32}, {0x42, 0xCC, 0xFF}},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.x);
    std::string xs = r.x;
    cDecimal x = xs == "null" ? Special(kDecMakeNull) : xs == "error" ? Special(kDecMakeError) : D(r.x);
    // The spare bytes lie beyond the longest packed form, which is kDecPackMax bytes.
    uint8_t buf[kDecPackMax + 4];
    int n = x.Pack(buf, false);
    EXPECT_EQ(Hex(r.record.data(), int(r.record.size())), Hex(buf, n));
    cDecimal back;
    // Unpack returns the number of bytes it used, which must equal what Pack wrote.
    EXPECT_EQ(n, back.Unpack(buf, size_t(n), false));
    EXPECT_TRUE(SameRecord(x, back)) << T(back);
    n = x.Pack(buf, true);
    EXPECT_EQ(Hex(r.key.data(), int(r.key.size())), Hex(buf, n));
    EXPECT_EQ(n, back.Unpack(buf, size_t(n), true));
    EXPECT_TRUE(SameRecord(x, back)) << T(back);
    EXPECT_EQ(n, SysDecPack(&x, buf, 1));
    // A null record is accepted: the call then only returns the length of the packed value, which
    // lets a caller step over it.
    EXPECT_EQ(n, SysDecUnpack(nullptr, buf, size_t(n), 1));
  }
  // 58 digits use all 29 digit bytes: 31 bytes in either form.
  cDecimal full = D("-1.234567890123456789012345678901234567890123456789012345678E+10");
  uint8_t buf[kDecPackMax];
  // The record form spends one byte on its count and the key form one on its end mark, so with the
  // exponent byte and 29 digit bytes both come to 31.
  EXPECT_EQ(kDecPackMax, full.Pack(buf, false));
  EXPECT_EQ(kDecPackMax, full.Pack(buf, true));
  cDecimal back;
  EXPECT_EQ(kDecPackMax, back.Unpack(buf, sizeof buf, true));
  EXPECT_TRUE(SameRecord(full, back));
}

TEST(DecimalPacked, MalformedFormsAreRefused) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool key;
  };
  const Case kCases[] = {
      {{}, false},                           // nothing to read
      {{0x03, 0xC0, 0x10}, false},           // count beyond the bytes given
      {{0x1F, 0xC0}, false},                 // more than 29 digit bytes
      {{0x02, 0xC0, 0x64}, false},           // digit byte 100
      {{0x02, 0x80, 0x10}, false},           // zero with digits
      {{0x01, 0xC0}, false},                 // positive without digits
      {{0x02, 0x01, 0x10}, false},           // exponent 63
      {{0xC0, 0x10}, true},                  // no end byte
      {{0xC0, 0x66, 0x00}, true},            // key digit 101
      {{0x40, 0x10, 0xFF}, true},            // negative key digit out of range
      {{0x01, 0x05}, true},                  // error form with a stray byte
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Hex(c.bytes.data(), int(c.bytes.size())));
    // Starting from a valid number shows that a refused input overwrites the value with an error
    // and does not leave the old one standing.
    cDecimal d(kDecMakeOne);
    EXPECT_EQ(-1, d.Unpack(c.bytes.data(), c.bytes.size(), c.key));
    EXPECT_TRUE(d.IsError());
  }
  DECIMAL rec;
  const uint8_t err[] = {0x01, 0x01};
  EXPECT_EQ(2, SysDecUnpackField(&rec, err, sizeof err));
  EXPECT_EQ(kDecError, rec.kind);
  const uint8_t zero[] = {0x01, 0x80, 0x55};
  // The field ends where its count byte says, after 2 bytes, and the 0x55 behind it belongs to
  // whatever follows.
  EXPECT_EQ(2, SysDecUnpackField(&rec, zero, sizeof zero));
  EXPECT_EQ(kDecZero, rec.kind);
}

TEST(DecimalPacked, KeyOrderIsNumericOrder) {
  std::mt19937 rng(12345);
  // Values whose digits begin alike test the end byte. The key of -1.55 is 40 EF CC FF and that of
  // -1.5 is 40 EF FF, so the FF sorts the shorter negative number higher. For positive numbers the
  // 00 sorts it lower.
  std::vector<cDecimal> values = {D("-1.2"), D("-1.5"), D("-1.55"), D("-1.5000001"), D("-15"), D("-0.15"),
                                  D("1.2"),  D("1.5"),  D("1.55"),  D("15"),        D("0.15"), Special(kDecMakeZero),
                                  Special(kDecMakeNull)};
  for (int i = 0; i < 3000; ++i) {
    int nd = 1 + int(rng() % 58);
    std::string s = (rng() & 1) ? "-" : "";
    // The first digit is never zero, so the exponent written below is the real one of the number.
    s += char('1' + rng() % 9);
    s += '.';
    for (int k = 1; k < nd; ++k) s += char('0' + rng() % 10);
    // Few exponents, so many values share one and their digits decide.
    int e = int(rng() % 7) - 3;
    // Every tenth value draws from the full range of -62 to 62 instead of -3 to 3.
    if (i % 10 == 0) e = int(rng() % 125) - 62;
    s += "E" + std::to_string(e);
    values.push_back(D(s.c_str()));
  }
  struct Keyed {
    std::vector<uint8_t> key;
    const cDecimal* d;
  };
  std::vector<Keyed> keyed;
  for (const cDecimal& v : values) {
    uint8_t buf[kDecPackMax];
    int n = v.Pack(buf, true);
    // The pointers refer to elements of values, so nothing may be added to that vector from here
    // on.
    keyed.push_back({std::vector<uint8_t>(buf, buf + n), &v});
  }
  // Vectors of bytes compare lexicographically as unsigned values, with a prefix first, the order
  // a plain byte-wise index would use.
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  for (size_t i = 1; i < keyed.size(); ++i) {
    const Keyed& a = keyed[i - 1];
    const Keyed& b = keyed[i];
    // Equal neighbours are allowed, since the random draws may repeat a number.
    ASSERT_LE(a.d->Compare(*b.d), 0) << T(*a.d) << " sorts before " << T(*b.d);
    // A key is never a prefix of another, so a following key part cannot
    // change the order.
    if (a.d->Compare(*b.d) < 0) {
      std::vector<uint8_t> ax = a.key, bx = b.key;
      // The smaller key gets the largest possible next byte and the larger key the smallest. If
      // one were a prefix of the other, this pair could change places.
      ax.push_back(0xFF);
      bx.push_back(0x00);
      ASSERT_LT(ax, bx) << T(*a.d) << " / " << T(*b.d);
    }
  }
}

// ---- text and conversions -----------------------------------------------

const std::string k1E62 = "1" + std::string(62, '0');

TEST(DecimalText, FromTextInTables) {
  SysLocale de, us;
  ASSERT_TRUE(SysLocaleFillBuiltin(&de, kLangGerman, kSubLangGerman));
  ASSERT_TRUE(SysLocaleFillBuiltin(&us, kLangEnglish, kSubLangEnglishUs));
  struct Case {
    const char* text;
    int flags;
    const SysLocale* loc;
    int rc;
    const char* want;
  };
  // Without the plain flag the locale's separator is the only one accepted, and with it the point
  // is used even for German. Empty or blank text is zero unless kDecTextEmptyIsNull is set.
  // Leading zeros do not count towards the 58 digits, and a zero may carry any exponent, as in
  // 0E99999.
  const Case kCases[] = {
      {"1,5", 0, &de, 1, "1.5"},
      {"-1,25", 0, &de, 1, "-1.25"},
      {"  +7 ", 0, &de, 1, "7"},
      {"1.5", 0, &de, 0, "error"},     // the point is no German decimal separator
      {"1.5", 0, &us, 1, "1.5"},
      {"1,5", 0, &us, 0, "error"},
      {",5", 0, &de, 1, "0.5"},
      {"12,", 0, &de, 1, "12"},
      {"", 0, &de, 1, "0"},
      {"   ", 0, &de, 1, "0"},
      {"", kDecTextEmptyIsNull, &de, 1, "null"},
      {"1,2,3", 0, &de, 0, "error"},
      {"1E5", 0, &us, 0, "error"},      // exponents only in the plain form
      {"1.5E3", kDecTextPlain, &de, 1, "1500"},
      {"-2.5e-3", kDecTextPlain, &de, 1, "-0.0025"},
      {"1E", kDecTextPlain, nullptr, 0, "error"},
      {"abc", 0, &us, 0, "error"},
      {"-", 0, &us, 0, "error"},
      {"0000000000000000000000000000000000000000000000000000000000000000001", 0, &us, 1, "1"},
      {"1234567890123456789012345678901234567890123456789012345678", 0, &us, 1,
       "1234567890123456789012345678901234567890123456789012345678"},
      {"12345678901234567890123456789012345678901234567890123456789", 0, &us, 0, "error"},   // 59 digits
      {"1000000000000000000000000000000000000000000000000000000000000000", 0, &us, 0, "error"},   // 10^63
      {"1E62", kDecTextPlain, &us, 1, k1E62.c_str()},
      {"1E-62", kDecTextPlain, &us, 1, "0.00000000000000000000000000000000000000000000000000000000000001"},
      {"1E-63", kDecTextPlain, &us, 0, "error"},
      {"0E99999", kDecTextPlain, &us, 1, "0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // A refused text must replace the old value with an error, which the comparison below would
    // miss if d started out as an error.
    cDecimal d(kDecMakeOne);
    EXPECT_EQ(c.rc, d.FromText(c.text, c.flags, c.loc));
    EXPECT_EQ(c.want, T(d));
  }
}

// Three digits and twenty groups of three make 63 digits, a 1 followed by 62 zeros.
std::string Grouped1E62() {
  std::string s = "100";
  for (int i = 0; i < 20; ++i) s += ",000";
  return s;
}
// Kept at file scope because the test table stores a pointer to its characters.
const std::string kGrouped1E62 = Grouped1E62();

TEST(DecimalText, ToTextWithLocaleAndCapacity) {
  SysLocale de, us;
  ASSERT_TRUE(SysLocaleFillBuiltin(&de, kLangGerman, kSubLangGerman));
  ASSERT_TRUE(SysLocaleFillBuiltin(&us, kLangEnglish, kSubLangEnglishUs));
  struct Case {
    const char* x;
    int places, flags, width;
    const SysLocale* loc;
    const char* want;
  };
  // Rounding comes before the sign, so -0.004 at two places loses its minus. Zero fill goes
  // between sign and digits. A number too long for its width turns into stars and is not cut. Null
  // gives an empty text even with a width, while a blanked zero still fills it.
  const Case kCases[] = {
      {"1234567.891", 2, 0, 0, &de, "1.234.567,89"},
      {"1234567.891", 2, 0, 0, &us, "1,234,567.89"},
      {"-1234.5", -1, 0, 0, &de, "-1.234,5"},
      {"-1234.5", 3, kSysFmtNoGroup, 0, &de, "-1234,500"},
      {"0.005", 2, 0, 0, &us, "0.01"},
      {"-0.004", 2, 0, 0, &us, "0.00"},   // rounds to zero: no sign
      {"12.5", 0, 0, 6, &us, "    13"},
      {"-12.5", 1, kSysFmtZeroFill, 8, &us, "-00012.5"},
      {"1234.5", 2, kSysFmtCurrency, 0, &de, "1.234,50 \x03"},
      {"-1234.5", 2, kSysFmtCurrency, 0, &us, "-$1,234.50"},
      {"-7", 2, kSysFmtIsoCurrency, 0, &de, "EUR -7,00"},
      {"-1234.5", -1, kSysFmtPlain, 0, &de, "-1234.5"},
      {"1E+62", -1, 0, 0, &us, kGrouped1E62.c_str()},
      {"null", 2, 0, 5, &us, ""},
      {"0", 2, kSysFmtZeroBlank, 4, &us, "    "},
      {"123456", 0, 0, 4, &us, "****"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.x);
    std::string xs = c.x;
    cDecimal x = xs == "null" ? Special(kDecMakeNull) : D(c.x);
    char buf[256];
    int n = x.ToText(buf, sizeof buf, c.places, c.flags, c.width, c.loc);
    EXPECT_EQ(c.want, std::string(buf));
    // The result is the length without the terminator.
    EXPECT_EQ(int(std::strlen(c.want)), n);
  }
  // A small buffer is never overrun: -1 and an empty text.
  char guard[16];
  // The pattern makes any write beyond the stated capacity of 8 visible.
  std::memset(guard, 'G', sizeof guard);
  cDecimal big = D("1.234567890123456789E+40");
  EXPECT_EQ(-1, big.ToText(guard, 8, 2, 0, 0, &us));
  EXPECT_EQ('\0', guard[0]);
  for (size_t i = 8; i < sizeof guard; ++i) EXPECT_EQ('G', guard[i]);
  // A huge precision fails instead of writing zeros past the buffer.
  char small[64];
  EXPECT_EQ(-1, D("1.5").ToText(small, sizeof small, 100000, 0, 0, &us));
  EXPECT_EQ(-1, D("1.5").ToText(small, sizeof small, 2, 0, 100000, &us));
  // "1.50" needs four characters and a terminator, so a capacity of 5 is just enough and 4 is
  // refused.
  EXPECT_EQ(4, D("1.5").ToText(small, 5, 2, 0, 0, &us));   // exactly fits
  EXPECT_EQ(-1, D("1.5").ToText(small, 4, 2, 0, 0, &us));
}

TEST(DecimalConvert, Integers) {
  struct Case {
    const char* x;
    int rc64;
    int64_t want64;
    int rc32;
  };
  // The value is rounded first, halves away from zero, and checked against the range afterwards.
  // So 2147483647.5 becomes 2147483648, which fits 64 bits but not 32, and 9223372036854775807.5
  // fits neither.
  const Case kCases[] = {
      {"2.5", 1, 3, 1},
      {"-2.5", 1, -3, 1},
      {"2.49", 1, 2, 1},
      {"0", 1, 0, 1},
      {"2147483647", 1, 2147483647, 1},
      {"2147483647.5", 1, 2147483648LL, 0},
      {"-2147483648", 1, -2147483648LL, 1},
      {"-2147483648.5", 1, -2147483649LL, 0},
      {"9223372036854775807", 1, INT64_MAX, 0},
      {"9223372036854775807.5", 0, 0, 0},
      {"-9223372036854775808", 1, INT64_MIN, 0},
      {"-9223372036854775809", 0, 0, 0},
      {"1E+40", 0, 0, 0},
      {"1E-40", 1, 0, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.x);
    cDecimal x = D(c.x);
    int64_t v = 77;
    EXPECT_EQ(c.rc64, x.ToInt64(&v));
    if (c.rc64) {
      EXPECT_EQ(c.want64, v);
    }
    int32_t w = 77;
    EXPECT_EQ(c.rc32, x.ToInt(&w));
    // On failure the target must keep its old content, here 77.
    EXPECT_EQ(c.rc32 ? c.want64 : 77, w);
  }
  int64_t v = 5;
  EXPECT_EQ(0, Special(kDecMakeNull).ToInt64(&v));
  EXPECT_EQ(0, Special(kDecMakeError).ToInt64(&v));
  EXPECT_EQ(5, v);
  const int64_t kInts[] = {0, 1, -1, 99, 100, -100, 1234567, INT64_MAX, INT64_MIN, 1000000000000000000LL};
  for (int64_t i : kInts) {
    cDecimal d;
    d.FromInt64(i);
    int64_t back = 0;
    EXPECT_EQ(1, d.ToInt64(&back));
    EXPECT_EQ(i, back);
  }
  cDecimal d;
  EXPECT_EQ("-2147483648", T(d.FromInt(INT32_MIN)));
  // The magnitude of the smallest integer does not fit its own signed type, so a conversion that
  // simply negated the input would overflow.
  EXPECT_EQ("-9223372036854775808", T(d.FromInt64(INT64_MIN)));
}

TEST(DecimalConvert, Doubles) {
  struct Case {
    double v;
    int rc;
    const char* want;
  };
  // A double is converted through 16 significant digits, which hides its binary tail: 0.1 stays
  // 0.1 and one third ends after 16 threes. Too large, too small, NaN and infinity all give an
  // error; 1e-70 does not become zero.
  const Case kCases[] = {
      {0.1, 1, "0.1"},
      {-2.5, 1, "-2.5"},
      {1.0 / 3.0, 1, "0.3333333333333333"},
      {0.0, 1, "0"},
      {123456789012345678.0, 1, "123456789012345700"},   // 16 digits
      {1e62, 1, k1E62.c_str()},
      {1e63, 0, "error"},
      {1e-70, 0, "error"},
      {std::nan(""), 0, "error"},
      {INFINITY, 0, "error"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.v);
    cDecimal d;
    EXPECT_EQ(c.rc, d.FromDouble(c.v));
    EXPECT_EQ(c.want, T(d));
    DECIMAL rec;
    EXPECT_EQ(c.rc, SysDecFromDouble(c.v, &rec));
    // The plain function has to produce the same bytes as the class, for refused values as well.
    EXPECT_TRUE(SameRecord(d, rec));
  }
  struct Back {
    const char* x;
    double want;
  };
  const Back kBack[] = {
      {"0.1", 0.1},
      {"-2.5", -2.5},
      {"1.23456789012345678901234567890123456789", 1.234567890123457},   // rounded at the 16th digit
      {"9.9999999999999999E+10", 1e11},
      {"1E-62", 1e-62},
      {"0", 0.0},
  };
  for (const Back& b : kBack) {
    SCOPED_TRACE(b.x);
    double v = -1;
    EXPECT_EQ(1, D(b.x).ToDouble(&v));
    // The comparison is exact, so the text must lead to the very double that the compiler makes of
    // the literal.
    EXPECT_EQ(b.want, v);
  }
  double v = 42;
  EXPECT_EQ(0, Special(kDecMakeNull).ToDouble(&v));
  cDecimal err(kDecMakeError);
  // For an error record this function returns 1 although nothing is stored. The 42 in v outlives
  // both calls, so a caller cannot take that 1 as a sign of a valid number.
  EXPECT_EQ(1, SysDecToDouble(&err, &v));
  EXPECT_EQ(42, v);
}

}  // namespace
