// Fixed and locale formatting of numbers, dates and times; the lenient
// readers with their quirks; double rounding; buffer capacities.
#include "foundation/format.h"

#include "foundation/chartab.h"
#include "foundation/locale.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace {

// The record is returned by value, so a test can copy kDe or kUs, change single fields of the copy
// and leave the shared ones as they are.
SysLocale Builtin(int lang, int sub) {
  SysLocale r;
  EXPECT_TRUE(SysLocaleFillBuiltin(&r, lang, sub));
  return r;
}

const SysLocale kDe = Builtin(kLangGerman, kSubLangGerman);
const SysLocale kUs = Builtin(kLangEnglish, kSubLangEnglishUs);

// The string is taken by value and converted in place within its own length, so one ANSI byte has
// to stay one byte. Expected texts outside ASCII pass through here to match the character set the
// formatters write.
std::string FromAnsi(std::string s) {
  SysStrFromAnsiN(s.data(), s.size());
  return s;
}

const std::string kEuro = FromAnsi("\x80");

// ---- locale numbers -------------------------------------------------------

struct NumCase {
  const SysLocale* loc;
  // Integer cases are held as double too and cast to int64_t in RunNumbers, so a value must be
  // exact as a double to be a useful integer case.
  double value;
  bool integer;   // SysFmtInt64Locale, else SysFmtDoubleLocale
  // For doubles, decimals of -1 takes the locale's count and -2 shows as many as the value needs:
  // 2.5 gives "2,5" and 1234.0 gives "1.234". Integer cases ignore the field. A width of 0 means
  // no padding and no limit.
  int flags, decimals, width;
  std::string want;
};

// Runs each row through the integer or the double formatter and checks both the text and the
// returned length, which excludes the terminator.
void RunNumbers(const NumCase* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const NumCase& c = cases[i];
    SCOPED_TRACE(std::to_string(i) + ": " + std::to_string(c.value) + " flags " + std::to_string(c.flags));
    char buf[128];
    int rc = c.integer ? SysFmtInt64Locale(buf, sizeof buf, int64_t(c.value), c.flags, c.loc, c.width)
                       : SysFmtDoubleLocale(buf, sizeof buf, c.value, c.flags, c.loc, c.decimals, c.width);
    EXPECT_EQ(c.want, std::string(buf));
    EXPECT_EQ(int(c.want.size()), rc);
  }
}

TEST(FmtLocale, GermanNumbers) {
  // A width that is too small gives asterisks instead of cut digits: "1.234.567" has 9 characters,
  // so width 5 yields "*****". Zero fill goes between sign and digits, so -42 in width 6 becomes
  // "-00042". kSysFmtPlain bypasses the locale and the requested decimals: -1234.5 with 3 decimals
  // stays "-1234.5". kSysFmtKeepPoint changes the decimal separator but not the grouping, hence
  // two dots in "1.234.5".
  const NumCase kCases[] = {
      {&kDe, 1234567, true, 0, 0, 0, "1.234.567"},
      {&kDe, 1234567, true, kSysFmtNoGroup, 0, 0, "1234567"},
      {&kDe, 0, true, kSysFmtZeroBlank, 0, 5, "     "},
      {&kDe, 0, true, kSysFmtZeroBlank, 0, 0, ""},
      {&kDe, -1234, true, 0, 0, 0, "-1.234"},
      {&kDe, -5, true, kSysFmtPlain, 0, 0, "-5"},
      {&kDe, 42, true, kSysFmtPlus, 0, 0, "+42"},
      {&kDe, -42, true, kSysFmtZeroFill, 0, 6, "-00042"},
      {&kDe, 42, true, 0, 0, 6, "    42"},
      {&kDe, 1234567, true, 0, 0, 5, "*****"},
      {&kDe, 255, true, kSysFmtHex, 0, 0, "ff"},
      {&kDe, 255, true, kSysFmtHex | kSysFmtZeroFill, 0, 6, "0000ff"},
      {&kDe, 0, true, kSysFmtHex | kSysFmtZeroBlank, 0, 0, "0"},   // hexadecimal zero is not blanked
      {&kDe, 1234567, true, kSysFmtSimple, 0, 0, "1.234.567"},
      {&kDe, 1234.5, false, 0, 2, 0, "1.234,50"},
      {&kDe, 1234.5, false, 0, -1, 0, "1.234,50"},   // the locale's two decimals
      {&kDe, 1234.5, false, kSysFmtKeepPoint, 1, 0, "1.234.5"},
      {&kDe, -1234.5, false, kSysFmtSimple | kSysFmtNoGroup, 1, 0, "-1234,5"},
      {&kDe, 2.5, false, 0, -2, 0, "2,5"},
      {&kDe, 1234.0, false, 0, -2, 0, "1.234"},
      {&kDe, -1234.5, false, kSysFmtPlain, 3, 0, "-1234.5"},
      {&kDe, 1234.5, false, kSysFmtCurrency, -1, 0, "1.234,50 " + kEuro},
      {&kDe, -1234.5, false, kSysFmtCurrency, -1, 0, "-1.234,50 " + kEuro},
      {&kDe, -7, false, kSysFmtIsoCurrency, -1, 0, "EUR -7,00"},
      {&kDe, 7, false, kSysFmtIsoCurrency, -1, 0, "EUR 7,00"},
      {&kDe, -0.001, false, 0, 2, 0, "0,00"},   // shown as zero: no sign
      {&kDe, 0.5, false, 0, 1, 0, "0,5"},
  };
  RunNumbers(kCases, std::size(kCases));
}

TEST(FmtLocale, UsEnglishNumbers) {
  // The lowest 64-bit value is written as a double expression: the literal rounds to 2^63 and
  // subtracting 1 is lost in rounding, which leaves exactly -2^63, still in range for the cast.
  // 0.1 + 0.2 is slightly above 0.3 in binary, and the -2 form must hide that.
  const NumCase kCases[] = {
      {&kUs, 1234567, true, 0, 0, 0, "1,234,567"},
      {&kUs, -1234567, true, 0, 0, 0, "-1,234,567"},
      {&kUs, 999, true, 0, 0, 0, "999"},
      {&kUs, 1000, true, 0, 0, 0, "1,000"},
      {&kUs, -9223372036854775807.0 - 1, true, 0, 0, 0, "-9,223,372,036,854,775,808"},
      {&kUs, 1234.567, false, 0, 2, 0, "1,234.57"},
      {&kUs, 1234.567, false, kSysFmtPlus, 1, 0, "+1,234.6"},
      {&kUs, 0.1 + 0.2, false, 0, -2, 0, "0.3"},
      {&kUs, 1e15, false, 0, -2, 0, "1,000,000,000,000,000"},
      {&kUs, 1234.5, false, kSysFmtCurrency, -1, 0, "$1,234.50"},
      {&kUs, -1234.5, false, kSysFmtCurrency, -1, 0, "-$1,234.50"},
      {&kUs, -1234.5, false, kSysFmtIsoCurrency, 0, 0, "USD -1,234"},   // fixed notation rounds half to even
      {&kUs, -12.5, false, kSysFmtZeroFill, 1, 8, "-00012.5"},
      {&kUs, 0, false, kSysFmtZeroBlank, 2, 3, "   "},
  };
  RunNumbers(kCases, std::size(kCases));
}

TEST(FmtLocale, NegativeNumberFormatsAndCurrencyPositions) {
  SysLocale r = kUs;
  // The index is the value of negNumberFormat, from brackets at 0 to a trailing minus with a space
  // at 4.
  const std::string kWant[] = {"(5)", "-5", "- 5", "5-", "5 -"};
  for (int f = 0; f < 5; ++f) {
    r.negNumberFormat = uint8_t(f);
    char buf[32];
    SysFmtIntLocale(buf, sizeof buf, -5, 0, &r, 0);
    EXPECT_EQ(kWant[f], buf) << "format " << f;
    // The plain form has to ignore negNumberFormat, so it gives "-5" for each of the five
    // settings.
    SysFmtIntLocale(buf, sizeof buf, -5, kSysFmtPlain, &r, 0);
    EXPECT_STREQ("-5", buf) << "format " << f;
  }
  // Sign positions of the currency form, symbol before and after.
  struct Case {
    int posn, precedes, sep;
    const char* want;
  };
  // As the rows show, position 0 puts brackets around number and symbol, 1 puts the sign before
  // both, 2 behind both, 3 directly before the digits and 4 directly behind them. precedes puts
  // the symbol in front, and sep sets a space between symbol and number.
  const Case kCases[] = {
      {0, 1, 0, "($5.00)"}, {1, 1, 0, "-$5.00"}, {2, 1, 0, "$5.00-"}, {3, 1, 0, "$-5.00"},
      {4, 1, 0, "$5.00-"},  {1, 1, 1, "-$ 5.00"}, {0, 0, 1, "(5.00 $)"}, {1, 0, 1, "-5.00 $"},
      {2, 0, 0, "5.00$-"},  {4, 0, 1, "5.00- $"},
  };
  for (const Case& c : kCases) {
    // negNumberFormat still holds 4 from the loop above. The currency form must take its sign from
    // these three fields instead, or "5 -" style output would appear here.
    r.negSignPosn = uint8_t(c.posn);
    r.negSymPrecedes = uint8_t(c.precedes);
    r.negSepBySpace = uint8_t(c.sep);
    char buf[32];
    SysFmtDoubleLocale(buf, sizeof buf, -5, kSysFmtCurrency, &r, -1, 0);
    EXPECT_STREQ(c.want, buf) << c.posn << c.precedes << c.sep;
  }
  // A zero value is formatted by the positive settings.
  r.posSignPosn = 0;
  char buf[32];
  // The negative fields still hold 4, 0 and 1 from the last case, which would place the symbol
  // behind the number. "$0.00" shows that they are not used, and that posSignPosn 0 adds no
  // brackets to a zero.
  SysFmtDoubleLocale(buf, sizeof buf, 0, kSysFmtCurrency, &r, -1, 0);
  EXPECT_STREQ("$0.00", buf);
}

TEST(FmtLocale, NumberBackEndWorksInPlace) {
  // The text carries the magnitude with '.' as decimal point, and the minus comes from the
  // argument -1. The buffer is input and output at once: 9 characters grow by two dots and a sign
  // to 12, so the formatter must not overwrite digits it has yet to read.
  char text[32] = "1234567.5";
  EXPECT_EQ(12, SysFmtNumberLocale(text, sizeof text, &kDe, 0, -1, 0));
  EXPECT_STREQ("-1.234.567,5", text);
  char small[8] = "1234567";
  EXPECT_EQ(-1, SysFmtNumberLocale(small, sizeof small, &kDe, 0, 1, 0));   // 9 characters do not fit
  // Since input and output share the buffer, a failed call also loses the number that was in it.
  EXPECT_STREQ("", small);
}

// ---- dates and times --------------------------------------------------------

SysDate Date(int y, int m, int d) { return SysDate{uint8_t(y - 1900), uint8_t(m), uint8_t(d), 0}; }

// Flag 0 gives the short date, 1 the long one with names, and 2 the short one with a four-digit
// year; with 3 the long form wins. The all-zero date means no date and yields an empty text, or
// "0" in the plain form. The weekday is worked out from the date, as SysDate has no field for it.
TEST(FmtLocale, DatePicturesWithNames) {
  struct Case {
    const SysLocale* loc;
    SysDate date;
    int flags;
    std::string want;
  };
  const Case kCases[] = {
      {&kDe, Date(2003, 1, 5), 1, "Sonntag, 5. Januar 2003"},
      {&kDe, Date(2003, 3, 3), 1, "Montag, 3. " + FromAnsi("M\xE4rz") + " 2003"},
      {&kDe, Date(2003, 1, 5), 0, "05.01.03"},
      {&kDe, Date(2003, 1, 5), 2, "05.01.2003"},
      {&kDe, Date(1999, 12, 31), 2, "31.12.1999"},
      {&kDe, Date(2003, 1, 5), kSysFmtPlain, "05.01.2003"},
      {&kDe, SysDate{0, 0, 0, 0}, 0, ""},
      {&kDe, SysDate{0, 0, 0, 0}, kSysFmtPlain, "0"},
      {&kUs, Date(2003, 1, 5), 1, "Sunday, January 5, 2003"},
      {&kUs, Date(2000, 2, 29), 1, "Tuesday, February 29, 2000"},
      {&kUs, Date(2003, 1, 5), 2, "01/05/2003"},
      {&kUs, Date(2003, 1, 5), 0, "01/05/03"},
      {&kUs, Date(2154, 12, 31), 3, "Tuesday, December 31, 2154"},
  };
  for (const Case& c : kCases) {
    char buf[96];
    int rc = SysFmtDateLocale(buf, sizeof buf, c.date, c.flags, c.loc);
    EXPECT_EQ(c.want, buf) << c.want;
    EXPECT_EQ(int(c.want.size()), rc);
  }
  // Every picture letter, in a picture of one's own.
  SysLocale r = kUs;
  // Flag 1 selects longDate, so the picture is put there. A run of one letter is one field: y
  // gives 5 for 2005 without padding, yyy gives the same four digits as yyyy, and characters that
  // are no picture letters are copied as they are.
  std::strcpy(r.longDate, "d|dd|ddd|dddd|M|MM|MMM|MMMM|y|yy|yyy|yyyy|x-");
  char buf[128];
  SysFmtDateLocale(buf, sizeof buf, Date(2005, 3, 7), 1, &r);
  EXPECT_STREQ("7|07|Mon|Monday|3|03|Mar|March|5|05|2005|2005|x-", buf);
}

// The rows show the flag bits: 1 adds seconds, 2 adds seconds and hundredths, 4 leaves the hour
// alone, 8 drops the hour, 0x10 drops the separators, 0x20 drops AM and PM, and 0x40 forces the
// 24-hour clock.
TEST(FmtLocale, TimesByFlags) {
  struct Case {
    const SysLocale* loc;
    SysClock clock;
    int flags;
    const char* want;
  };
  // Midnight and noon are the edges of the 12-hour clock: hour 0 must show as 12 AM and hour 12 as
  // 12 PM, where a plain remainder by 12 would give 0.
  const SysClock kAfternoon{13, 5, 9, 7}, kMidnight{0, 30, 0, 0}, kNoon{12, 0, 0, 0};
  const Case kCases[] = {
      {&kDe, kAfternoon, 0, "13:05"},
      {&kDe, kAfternoon, 1, "13:05:09"},
      {&kDe, kAfternoon, 2, "13:05:09,07"},
      {&kDe, kAfternoon, 0x10 | 1, "130509"},
      {&kDe, kAfternoon, 8 | 1, "05:09"},
      {&kDe, kAfternoon, 4, "13"},
      {&kDe, kAfternoon, kSysFmtPlain, "13.05.09"},
      {&kUs, kAfternoon, 0, "01:05 PM"},
      {&kUs, kAfternoon, 1, "01:05:09 PM"},
      {&kUs, kAfternoon, 0x20, "01:05"},
      {&kUs, kAfternoon, 0x40, "13:05"},
      {&kUs, kMidnight, 0, "12:30 AM"},
      {&kUs, kNoon, 0, "12:00 PM"},
      {&kUs, SysClock{11, 59, 0, 0}, 0, "11:59 AM"},
      {&kUs, kAfternoon, 2, "01:05:09.07 PM"},
  };
  for (const Case& c : kCases) {
    char buf[64];
    int rc = SysFmtTimeLocale(buf, sizeof buf, c.clock, c.flags, c.loc);
    EXPECT_STREQ(c.want, buf) << c.want;
    EXPECT_EQ(int(std::strlen(c.want)), rc);
  }
  SysLocale r = kUs;
  r.ampmBefore = 1;
  // The setting concerns the hour alone. The minutes keep two digits, so 13:05 becomes "PM 1:05".
  r.hourLeadingZero = 0;
  char buf[32];
  SysFmtTimeLocale(buf, sizeof buf, kAfternoon, 0, &r);
  EXPECT_STREQ("PM 1:05", buf);
}

TEST(FmtLocale, TextToDate) {
  struct Case {
    const char* text;
    int order;
    const SysLocale* loc;
    int rc;
    SysDate want;
  };
  // The zero date is a valid result that "0" and "0.0.0" return with rc 1. Failure has to be read
  // from the return code, not from the date.
  const SysDate kZero{0, 0, 0, 0};
  // Order 0 takes the sequence from the locale, 2 is day-month-year and 3 is year-month-day. Small
  // years are added to 1900, so 154 becomes 2054, while 255 is refused because the packed year
  // ends at 254.
  const Case kCases[] = {
      {"0", 0, &kDe, 1, kZero},
      {" 0 ", 0, &kDe, 1, kZero},
      {"0.0.0", 0, &kDe, 1, kZero},
      {"05.01.2003", 0, &kDe, 1, Date(2003, 1, 5)},    // the German order: day-month-year
      {"05.01.2003", 0, &kUs, 1, Date(2003, 5, 1)},    // the US order: month-day-year
      {"5/1/2003", 2, &kUs, 1, Date(2003, 1, 5)},
      {"2003-01-05", 3, &kUs, 1, Date(2003, 1, 5)},
      {"05 01 2003", 2, &kUs, 1, Date(2003, 1, 5)},    // any separators
      {"05.01.03", 2, &kDe, 1, Date(1903, 1, 5)},      // years below 255 count from 1900
      {"05.01.154", 2, &kDe, 1, Date(2054, 1, 5)},
      {"05.01.255", 2, &kDe, 0, kZero},
      {"31.02.2003", 2, &kDe, 0, kZero},
      {"29.02.1900", 2, &kDe, 1, Date(1900, 2, 29)},   // the packed calendar has it
      {"29.02.2100", 2, &kDe, 0, kZero},
      {"1.2.3.4", 2, &kDe, 0, kZero},                  // four numbers
      {"", 2, &kDe, 0, kZero},
      {"12345678.1.2003", 2, &kDe, 0, kZero},          // runs of at most 7 digits
      {"5.1.", 2, &kDe, 1, Date(1900, 1, 5)},           // a missing number is 0: year 1900
  };
  for (const Case& c : kCases) {
    // The 9s are a marker: a refused text must leave the caller's date alone, and year 9 is not
    // the result of any case.
    SysDate got{9, 9, 9, 0};
    int rc = SysFmtTextToDateLocale(c.text, &got, c.order, c.loc);
    EXPECT_EQ(c.rc, rc) << c.text;
    if (c.rc == 1) {
      EXPECT_EQ(0, std::memcmp(&c.want, &got, sizeof got)) << c.text;
    } else {
      EXPECT_EQ(9, got.year) << c.text;   // untouched
    }
  }
}

TEST(Fmt, TextToTime) {
  struct Case {
    const char* text;
    int rc;
    SysClock want;
  };
  // Parts left out count as 0, so "7" is seven o'clock. 24 is accepted as the end of the day with
  // all other parts 0, which is why "24:00" passes and "24:00:01" fails.
  const Case kCases[] = {
      {"12:30", 1, {12, 30, 0, 0}},       {"23:59:59.99", 1, {23, 59, 59, 99}},
      {"24:00:00.00", 1, {24, 0, 0, 0}},  {"24:00", 1, {24, 0, 0, 0}},
      {"24:00:01", 0, {}},                {"12:60", 0, {}},
      {"7", 1, {7, 0, 0, 0}},             {"12.30", 0, {}},   // the separator must match
      {"12:30:15:10", 0, {}},             {"", 0, {}},
  };
  for (const Case& c : kCases) {
    // 77 is no valid hour, so finding it afterwards proves that a refused text wrote nothing.
    SysClock got{77, 0, 0, 0};
    EXPECT_EQ(c.rc, SysFmtTextToTime(c.text, &got, ':', '.')) << c.text;
    if (c.rc) {
      EXPECT_EQ(0, std::memcmp(&c.want, &got, sizeof got)) << c.text;
    } else {
      EXPECT_EQ(77, got.hour) << c.text;
    }
  }
  SysClock t{};
  // Flag 8 says the text has no hour, so its first number is the minute. The separator string is
  // used in order: ':' after the minutes, then '.' before the hundredths.
  EXPECT_EQ(1, SysFmtTextToTimeLocale("5:30.25", &t, ":.", 8));   // minutes, seconds, hundredths
  EXPECT_EQ(0, t.hour);
  EXPECT_EQ(5, t.minute);
  EXPECT_EQ(30, t.second);
  EXPECT_EQ(25, t.hundredths);
  EXPECT_EQ(1, SysFmtTextToTimeLocale("59.5", &t, ".", 8 | 4));      // seconds, hundredths
  // t still held minute 5 from the previous call, so this shows that a part absent from the text
  // is reset to 0.
  EXPECT_EQ(0, t.minute);
  EXPECT_EQ(59, t.second);
  // The digits after the point are a count of hundredths and not a decimal fraction: ".5" gives 5,
  // not 50.
  EXPECT_EQ(5, t.hundredths);
  EXPECT_EQ(0, SysFmtTextToTimeLocale("75:00", &t, ":", 8));         // 75 minutes
}

// ---- fixed formatting -------------------------------------------------------

TEST(Fmt, FixedIntegersPadAndDoubles) {
  // The lambdas capture this one buffer by reference, so each case overwrites the text of the
  // last. The loop has to make the call before it reads b.
  char b[64];
  struct Case {
    std::function<int()> call;
    const char* want;
  };
  // For the number writers flag 1 groups, 2 blanks a zero, 4 adds a plus to positive values and 8
  // fills with zeros. INT32_MIN and INT64_MIN are included because their magnitude does not fit
  // the signed type, so a simple negation would overflow. Decimals of -1 give 32 significant
  // digits, which exposes the binary value of 0.1. Unlike the locale form, the fixed form keeps
  // the sign of a value rounded to zero: -0.5 gives "-0".
  const Case kCases[] = {
      {[&] { return SysFmtInt(b, sizeof b, 1234567, 1, '.'); }, "1.234.567"},
      {[&] { return SysFmtInt(b, sizeof b, -1234567, 1, ','); }, "-1,234,567"},
      {[&] { return SysFmtInt(b, sizeof b, -123, 1, ','); }, "-123"},   // never a separator after '-'
      {[&] { return SysFmtInt(b, sizeof b, 0, 2, ','); }, ""},
      {[&] { return SysFmtInt(b, sizeof b, 5, 4, ','); }, "+5"},
      {[&] { return SysFmtInt(b, sizeof b, 0, 4, ','); }, "0"},
      {[&] { return SysFmtInt(b, sizeof b, INT32_MIN, 0, ','); }, "-2147483648"},
      {[&] { return SysFmtInt64(b, sizeof b, 1, INT64_MIN, '.'); }, "-9.223.372.036.854.775.808"},
      {[&] { return SysFmtIntWidth(b, sizeof b, 123456, 0, 0, 4); }, "****"},
      {[&] { return SysFmtIntWidth(b, sizeof b, -12, 8, 0, 5); }, "-0012"},
      {[&] { return SysFmtIntWidth(b, sizeof b, 12, 8 | 4, 0, 5); }, "+0012"},
      {[&] { return SysFmtIntWidth(b, sizeof b, 12, 0, 0, 5); }, "   12"},
      {[&] { return SysFmtIntWidth(b, sizeof b, 12, 0, 0, 2); }, "12"},
      {[&] { return SysFmtPad(b, sizeof b, "abc", 0, 5); }, "  abc"},
      {[&] { return SysFmtPad(b, sizeof b, "abc", 8, 5); }, "00abc"},
      {[&] { return SysFmtPad(b, sizeof b, "abcdef", 0, 5); }, "*****"},
      {[&] { return SysFmtPad(b, sizeof b, "abc", 0, 0); }, "abc"},
      {[&] { return SysFmtDoubleWidth(b, sizeof b, 1234.5678, 2, 1, ',', '.', 0); }, "1.234,57"},
      {[&] { return SysFmtDoubleWidth(b, sizeof b, -0.5, 0, 0, '.', 0, 0); }, "-0"},   // round-half-even of printf
      {[&] { return SysFmtDoubleWidth(b, sizeof b, 2.5, 3, 4, ',', 0, 8); }, "  +2,500"},
      {[&] { return SysFmtDoubleWidth(b, sizeof b, 0.1, -1, 0, '.', 0, 0); }, "0.10000000000000000555111512312578"},
      {[&] { return SysFmtDoubleWidth(b, sizeof b, 1e300, -1, 0, '.', 0, 0); }, "1.0000000000000000525047602552044e+300"},
      {[&] { return SysFmtDoubleWidth(b, sizeof b, 0, 2, 2, '.', 0, 4); }, "    "},
      {[&] { return SysFmtDoubleWidth(b, sizeof b, -3.25, 1, 8, '.', 0, 7); }, "-0003.2"},
      {[&] { return SysFmtDoubleWidth(b, sizeof b, INFINITY, 2, 0, '.', 0, 0); }, "inf"},
      {[&] { return SysFmtDate(b, sizeof b, Date(2003, 1, 5), 1, '.'); }, "05.01.2003"},
      {[&] { return SysFmtDate(b, sizeof b, Date(2003, 1, 5), 0, '/'); }, "05/01/03"},
      {[&] { return SysFmtDate(b, sizeof b, Date(1900, 12, 1), 0, '-'); }, "01-12-00"},
      {[&] { return SysFmtDate(b, sizeof b, SysDate{0, 0, 0, 0}, 1, '.'); }, ""},
      {[&] { return SysFmtTime(b, sizeof b, SysClock{9, 5, 7, 3}, 0, ':', ','); }, "09:05"},
      {[&] { return SysFmtTime(b, sizeof b, SysClock{9, 5, 7, 3}, 1, ':', ','); }, "09:05:07"},
      {[&] { return SysFmtTime(b, sizeof b, SysClock{9, 5, 7, 3}, 3, ':', ','); }, "09:05:07,03"},
  };
  for (const Case& c : kCases) {
    int rc = c.call();
    EXPECT_STREQ(c.want, b);
    // The length is taken from want and not from b, so a wrong text cannot confirm a wrong return
    // code.
    EXPECT_EQ(int(std::strlen(c.want)), rc) << c.want;
  }
}

// Every writer honours the capacity: -1, an empty text, nothing written past.
TEST(Fmt, NeverWritesPastTheCapacity) {
  // Each result needs more than 8 bytes; even the date "05.01.2003" takes 10 plus the terminator.
  // The huge widths and decimal counts check that a writer compares sizes before it fills, and
  // does not rely on a fixed work buffer being large enough.
  const std::function<int(char*, size_t)> kWriters[] = {
      [](char* b, size_t n) { return SysFmtInt(b, n, -2147483647, 1, '.'); },
      [](char* b, size_t n) { return SysFmtInt64(b, n, 1, INT64_MIN, '.'); },
      [](char* b, size_t n) { return SysFmtIntWidth(b, n, 1, 0, 0, 1000000); },
      [](char* b, size_t n) { return SysFmtPad(b, n, "x", 0, 1000000); },
      [](char* b, size_t n) { return SysFmtDoubleWidth(b, n, 1e308, 2, 1, ',', '.', 0); },
      [](char* b, size_t n) { return SysFmtDoubleWidth(b, n, 1.5, 100000, 0, ',', '.', 0); },
      [](char* b, size_t n) { return SysFmtDate(b, n, Date(2003, 1, 5), 1, '.'); },
      [](char* b, size_t n) { return SysFmtTime(b, n, SysClock{1, 2, 3, 4}, 3, ':', '.'); },
      [](char* b, size_t n) { return SysFmtIntLocale(b, n, -1234567, 0, &kDe, 0); },
      [](char* b, size_t n) { return SysFmtIntLocale(b, n, 1, 0, &kDe, 1000000); },
      [](char* b, size_t n) { return SysFmtDoubleLocale(b, n, 1e308, kSysFmtCurrency, &kDe, 2, 0); },
      [](char* b, size_t n) { return SysFmtDoubleLocale(b, n, 1.5, 0, &kDe, 100000, 0); },
      [](char* b, size_t n) { return SysFmtDateLocale(b, n, Date(2003, 1, 5), 1, &kDe); },
      [](char* b, size_t n) { return SysFmtTimeLocale(b, n, SysClock{13, 2, 3, 4}, 2, &kUs); },
  };
  int i = 0;
  for (const auto& w : kWriters) {
    char buf[16];
    // The writer is told of 8 bytes while the buffer has 16, so the upper half acts as a guard
    // area in which a stray byte replaces a 'G'.
    std::memset(buf, 'G', sizeof buf);
    EXPECT_EQ(-1, w(buf, 8)) << "writer " << i;
    EXPECT_EQ('\0', buf[0]) << "writer " << i;
    for (size_t k = 8; k < sizeof buf; ++k) EXPECT_EQ('G', buf[k]) << "writer " << i;
    // With capacity 0 there is no room even for the terminator, so the return code is the one
    // thing left to check.
    EXPECT_EQ(-1, w(buf, 0)) << "writer " << i;
    ++i;
  }
}

// ---- lenient readers --------------------------------------------------------

TEST(Fmt, LenientIntegerReadersKeepTheirQuirks) {
  struct Case {
    const char* text;
    int rc;
    int32_t want;
  };
  // The reader collects digits and then converts them, so "12.5" becomes 125. A minus counts if no
  // digit has been kept before it: "a-5" is -5, but "1-2" is 12. A text without digits is a
  // successful 0, and leading zeros do not count towards overflow.
  const Case kCases[] = {
      {"123", 1, 123},
      {"12.5", 1, 125},        // everything but digits and a first '-' is ignored
      {"1 000", 1, 1000},
      {"a-5", 1, -5},          // '-' as the first kept character
      {"1-2", 1, 12},          // a later '-' is ignored
      {"--5", 1, -5},
      {"", 1, 0},
      {"-", 1, 0},
      {"2147483647", 1, 2147483647},
      {"-2147483648", 1, INT32_MIN},
      {"2147483648", 0, 0},
      {"0000000000000000000000000000000000000042", 1, 42},   // no cut after 31 characters
  };
  for (const Case& c : kCases) {
    // Overflow must store 0 over this 99, in contrast to the date and time readers, which leave
    // their target untouched.
    int32_t v = 99;
    EXPECT_EQ(c.rc, SysFmtTextToInt(c.text, &v)) << c.text;
    EXPECT_EQ(c.want, v) << c.text;
  }
  struct Case64 {
    const char* text;
    int flags, rc;
    int64_t want;
  };
  // The 64-bit reader treats the sign differently: "1-2" is -12 here and 12 in the 32-bit reader.
  // The two cannot be swapped without changing results. Both ends of the range must be read
  // exactly, and one step beyond the top gives rc 0 and value 0.
  const Case64 kCases64[] = {
      {"1-2", 0, 1, -12},   // a '-' anywhere makes it negative
      {"12-", 0, 1, -12},
      {"x9y9", 0, 1, 99},
      {"9223372036854775807", 0, 1, INT64_MAX},
      {"-9223372036854775808", 0, 1, INT64_MIN},
      {"9223372036854775808", 0, 0, 0},
      {"ff", kSysFmtHex, 1, 255},
      {"0x7fffffffffffffff", kSysFmtHex, 1, INT64_MAX},
  };
  for (const Case64& c : kCases64) {
    int64_t v = 99;
    EXPECT_EQ(c.rc, SysFmtTextToInt64Flags(c.text, &v, c.flags)) << c.text;
    EXPECT_EQ(c.want, v) << c.text;
  }
  int64_t v = 0;
  EXPECT_EQ(1, SysFmtTextToInt64("  -77", &v));
  EXPECT_EQ(-77, v);
  struct Hex {
    const char* text;
    int rc;
    uint32_t want;
  };
  // Unlike the decimal readers, this one skips leading blanks and stops at the first character
  // that is no hexadecimal digit, so "  ff zz" is 255. Without any digit it fails, but "0x"
  // succeeds with 0. Nine digits, as in "100000000", exceed 32 bits.
  const Hex kHex[] = {
      {"1F", 1, 31},       {"0x1f", 1, 31},       {"  ff zz", 1, 255}, {"ffffffff", 1, 0xFFFFFFFFu},
      {"100000000", 0, 0}, {"", 0, 0},            {"zz", 0, 0},        {"0x", 1, 0},
  };
  for (const Hex& h : kHex) {
    uint32_t u = 0;
    EXPECT_EQ(h.rc, SysFmtHexToU32(h.text, &u)) << h.text;
    if (h.rc) {
      EXPECT_EQ(h.want, u) << h.text;
    }
  }
  int64_t big = 0;
  // Sixteen digits fill the 64 bits as a pattern, so all ones read as -1. A seventeenth digit is
  // refused.
  EXPECT_EQ(1, SysFmtHexToInt64("ffffffffffffffff", &big));
  EXPECT_EQ(-1, big);
  EXPECT_EQ(0, SysFmtHexToInt64("10000000000000000", &big));
}

TEST(Fmt, LenientDoubleReadersKeepTheirQuirks) {
  struct Case {
    const char* text;
    char dec;
    int rc;
    double want;
  };
  // The digits are gathered first and the first decimal character is kept, so "1.2.3" becomes 1.23
  // and "1e5" becomes 15. With ',' as decimal character the dots drop out, which is how grouped
  // German text is read without knowing about groups.
  const Case kCases[] = {
      {"1,5", ',', 1, 1.5},
      {"1.2.3", '.', 1, 1.23},     // only the first decimal character counts
      {"1e5", '.', 1, 15},         // no exponents: the 'e' is ignored
      {"-1.5", '.', 1, -1.5},
      {"1-5", '.', 1, 15},         // '-' only in front
      {"1.234,5", ',', 1, 1234.5}, // grouping dots are ignored
      {"", '.', 1, 0},
      {"3.14159265358979323846264338327950288", '.', 1, 3.141592653589793},   // no cut at 31
      {"abc", '.', 1, 0},
  };
  for (const Case& c : kCases) {
    double v = 99;
    EXPECT_EQ(c.rc, SysFmtTextToDouble(c.text, &v, c.dec)) << c.text;
    EXPECT_DOUBLE_EQ(c.want, v) << c.text;
  }
  // 400 nines are close to 1e400, beyond the largest double of about 1.8e308. The reader must
  // report this and store 0 instead of infinity.
  std::string huge(400, '9');
  double v = 99;
  EXPECT_EQ(0, SysFmtTextToDouble(huge.c_str(), &v, '.'));   // overflow
  EXPECT_EQ(0, v);
  EXPECT_EQ(1, SysFmtTextToDoubleLocale("1.234,5", &v, 0, &kDe));
  EXPECT_EQ(1234.5, v);
  EXPECT_EQ(1, SysFmtTextToDoubleLocale("1,234.5", &v, 0, &kUs));
  EXPECT_EQ(1234.5, v);
  // With the German comma as decimal character the dot would be dropped and the result would be
  // 25. The flag makes '.' the decimal character.
  EXPECT_EQ(1, SysFmtTextToDoubleLocale("2.5", &v, kSysFmtKeepPoint, &kDe));
  EXPECT_EQ(2.5, v);
  SysLocale r = kDe;
  // The monetary separator is made different from the ordinary comma, so 7.25 can only result if
  // the currency flag selects monDecimalSep.
  std::strcpy(r.monDecimalSep, ";");
  EXPECT_EQ(1, SysFmtTextToDoubleLocale("7;25", &v, kSysFmtCurrency, &r));
  EXPECT_EQ(7.25, v);
}

TEST(Fmt, SplitNumbers) {
  struct Case {
    const char* text;
    const char* seps;
    int count;
    int32_t first, last;
  };
  // seps holds one separator for each gap between numbers, and "\x01" accepts the 'x' of "1x2". A
  // trailing separator is tolerated, so "12:" counts 1, but an unexpected character makes the
  // whole result 0, as in "1;2". A number may have 7 digits at most, and reading ends after four
  // numbers even if text remains.
  const Case kCases[] = {
      {"12:34:56", "::", 3, 12, 56}, {"1x2", "\x01", 2, 1, 2},       {"12:", ":", 1, 12, 12},
      {":5", ":", 0, 0, 0},          {"12345678", ":", 0, 0, 0},      {"1234567", ":", 1, 1234567, 1234567},
      {"1:2:3:4", ":::", 4, 1, 4},   {"1:2:3:4:5", "::::", 4, 1, 4},  {"1;2", ":", 0, 0, 0},
      {"1:2", "", 0, 0, 0},
  };
  for (const Case& c : kCases) {
    // Four elements match the most numbers the splitter returns, so "1:2:3:4:5" must not write a
    // fifth.
    int32_t n[4] = {0, 0, 0, 0};
    int count = SysFmtSplitNumbers(c.text, c.seps, n);
    EXPECT_EQ(c.count, count) << c.text;
    if (count > 0) {
      EXPECT_EQ(c.first, n[0]) << c.text;
      EXPECT_EQ(c.last, n[count - 1]) << c.text;
    }
  }
}

// ---- rounding ---------------------------------------------------------------

TEST(Fmt, RoundingAndConversions) {
  // The second argument picks the mode: 0 rounds to nearest with halves away from zero, 1 cuts
  // towards zero, and 2 returns the fraction with its sign, so -2.75 gives -0.75.
  EXPECT_EQ(-3, SysRound(-2.5, 0));
  EXPECT_EQ(3, SysRound(2.5, 0));
  EXPECT_EQ(2, SysRound(2.49, 0));
  EXPECT_EQ(-2, SysRound(-2.7, 1));
  EXPECT_DOUBLE_EQ(-0.75, SysRound(-2.75, 2));
  EXPECT_DOUBLE_EQ(1.01, SysRoundPlaces(1.005, 0, 2));    // the small shift rounds the binary 1.00499...
  EXPECT_DOUBLE_EQ(-1.01, SysRoundPlaces(-1.005, 0, 2));
  EXPECT_DOUBLE_EQ(1.99, SysRoundPlaces(1.999, 1, 2));
  EXPECT_DOUBLE_EQ(0.3, SysRoundPlaces(0.29999999, 1, 1));   // the shift lifts it to 0.3 before the cut
  // Mode 2 with two places returns what a cut at two places leaves over: 1.23456 less 1.23 is
  // 0.00456. The subtraction leaves a small binary error, hence the tolerance.
  EXPECT_NEAR(0.00456, SysRoundPlaces(1.23456, 2, 2), 1e-12);
  EXPECT_EQ(1.23456, SysRoundPlaces(1.23456, 0, 8));      // places beyond 7: unchanged
  EXPECT_EQ(1.23456, SysRoundPlaces(1.23456, 0, -1));
  struct Case {
    double v;
    int rc16, rc32, rc64;
  };
  // The value is rounded first and checked afterwards: 65535.4 fits 16 bits, 65535.5 becomes 65536
  // and does not, and -0.4 becomes 0 and passes as unsigned. The accepted ranges are narrower than
  // the types: -2147483648 is refused for 32 bits and 9.1e18 for 64 bits. NaN is refused by all
  // three.
  const Case kCases[] = {
      {2147483647.6, 0, 0, 1},  {2147483647.4, 0, 1, 1}, {-2147483647.4, 0, 1, 1}, {-2147483648.0, 0, 0, 1},
      {65535.4, 1, 1, 1},       {65535.5, 0, 1, 1},      {-0.4, 1, 1, 1},          {-0.6, 0, 1, 1},
      {9e18, 0, 0, 1},          {9.1e18, 0, 0, 0},       {-9e18, 0, 0, 1},         {std::nan(""), 0, 0, 0},
  };
  for (const Case& c : kCases) {
    uint16_t u = 7;
    int32_t i = 7;
    int64_t l = 7;
    EXPECT_EQ(c.rc16, SysDoubleToUInt16(c.v, &u)) << c.v;
    EXPECT_EQ(c.rc32, SysDoubleToInt32(c.v, &i)) << c.v;
    EXPECT_EQ(c.rc64, SysDoubleToInt64(c.v, &l)) << c.v;
    // On refusal the target must still hold the preset 7. On success std::round gives the expected
    // value, as it also takes halves away from zero.
    EXPECT_EQ(c.rc32 ? int32_t(std::round(c.v)) : 7, i) << c.v;
  }
  int32_t i = 0;
  EXPECT_EQ(1, SysDoubleToInt32(-2.5, &i));
  // Rounding half to even would give -2, so this case pins the direction.
  EXPECT_EQ(-3, i);
}

}  // namespace
