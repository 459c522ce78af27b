// format.h - numbers, dates and times to text and back.
// Owns: the fixed conversions with explicit separator characters (logs,
// configuration, protocol), the lenient text readers, double rounding, and
// the locale conversions driven by a SysLocale record (locale.h).
// Not here: locale records (locale.h), decimal text (decimal.h, which ends
// in SysFmtNumberLocale).
//
// Every call that writes text takes the buffer's capacity (terminator
// included) and never writes past it: a text that does not fit gives -1 and
// an empty buffer (when cap > 0); otherwise the length is returned. Texts
// are produced without the C library's locale: the decimal point is always
// '.' until a call replaces it. Locale calls with a null record use the
// current one (SysLocaleGet).
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/systime.h"

struct SysLocale;

// Longest digit text that the number formatting builds internally.
inline constexpr int kSysFmtMaxNumber = 512;

// Flags of the locale number formatting (SysFmt*Locale, cDecimal::ToText).
inline constexpr int kSysFmtNoGroup = 0x01;      // no digit grouping
inline constexpr int kSysFmtZeroBlank = 0x02;    // zero gives a blank field
inline constexpr int kSysFmtKeepPoint = 0x04;    // '.' instead of the locale's
inline constexpr int kSysFmtZeroFill = 0x08;     // zeros to the width, after the sign
inline constexpr int kSysFmtCurrency = 0x10;     // local currency form
inline constexpr int kSysFmtIsoCurrency = 0x20;  // ISO code, blank, sign, number
inline constexpr int kSysFmtPlus = 0x40;         // '+' before positive values
inline constexpr int kSysFmtPlain = 0x100;       // becomes 0x105, decimals as needed
inline constexpr int kSysFmtHex = 0x200;         // hexadecimal (integers only)
inline constexpr int kSysFmtSimple = 0x400;      // '-' or '+', groups of three

// ---- fixed formatting ---------------------------------------------------

// Decimal text of value. Flag 1 inserts thousands every three digits from
// the right, flag 2 gives the empty text for zero, flag 4 puts '+' before
// positive values.
int SysFmtInt(char* buf, size_t cap, int32_t value, int flags, char thousands);
int SysFmtInt64(char* buf, size_t cap, int flags, int64_t value, char thousands);
// SysFmtInt, then SysFmtPad to width.
int SysFmtIntWidth(char* buf, size_t cap, int32_t value, int flags, char thousands, int width);
// text right-aligned in exactly width characters (width <= 0: as it is); a
// longer text gives width '*'; flag 8 fills zeros behind a leading '-' or
// '+', else blanks in front.
int SysFmtPad(char* buf, size_t cap, const char* text, int flags, int width);
// Fixed notation with precision decimals, or 32 significant digits in
// general notation when precision < 0; '.' becomes decChar; SysFmtInt
// flags; then SysFmtPad.
int SysFmtDoubleWidth(char* buf, size_t cap, double value, int precision, int flags, char decChar,
                      char thousands, int width);
// dd.mm.yyyy (flag 1) or dd.mm.yy, the dots replaced by sep; the zero date
// gives the empty text.
int SysFmtDate(char* buf, size_t cap, SysDate date, int flags, char sep);
// hh.mm, flag 1 hh.mm.ss, flag 2 hh.mm.ss.hh; the first two dots become
// sep1, the third sep2.
int SysFmtTime(char* buf, size_t cap, SysClock clock, int flags, char sep1, char sep2);

// ---- text to values (lenient readers) -----------------------------------

// Reads up to four runs of at most 7 digits; after each run comes the next
// expected separator (0x01: any character) or the end. Returns the count of
// numbers read, 0 on failure.
int SysFmtSplitNumbers(const char* text, const char* separators, int32_t out[4]);
// Keeps the digits and a '-' that is the first kept character, ignores
// everything else, at most 31 kept. 1, or 0 on overflow (out = 0).
int SysFmtTextToInt(const char* text, int32_t* out);
// Digits accumulate, a '-' anywhere makes the value negative, anything else
// is ignored; with flag 0x200 the text is hexadecimal. 1, or 0 on overflow.
int SysFmtTextToInt64Flags(const char* text, int64_t* out, int flags);
int SysFmtTextToInt64(const char* text, int64_t* out);
// Blanks, an optional 0x, hexadecimal digits up to the first other
// character. 1 when a number was read (and fits).
int SysFmtHexToU32(const char* text, uint32_t* out);
int SysFmtHexToInt64(const char* text, int64_t* out);
// Keeps digits, a leading '-' and the first decChar (as '.'), at most 31
// kept. 1, or 0 on overflow (out = 0).
int SysFmtTextToDouble(const char* text, double* out, char decChar);
// The same with the locale's decimal separator (monetary with 0x10 or 0x20,
// '.' with 0x04), at most 61 kept.
int SysFmtTextToDoubleLocale(const char* text, double* out, int flags, const SysLocale* rec);
// hour sep1 minute sep1 second sep2 hundredths (missing parts 0). 1 when
// valid (hour < 24, minute and second < 60, hundredths < 100, or exactly
// 24:00:00.00), else 0 (out unchanged).
int SysFmtTextToTime(const char* text, SysClock* out, char sep1, char sep2);

// ---- rounding and conversions of doubles --------------------------------

// Mode 0 half away from zero, 1 integer part, 2 fractional part.
double SysRound(double value, int mode);
// places 0 to 7 (others: unchanged); modes as SysRound.
double SysRoundPlaces(double value, int mode, int places);
// Round half away from zero; 0 when outside 0..65535, -2147483647..2147483647
// or -9e18..9e18 (out unchanged).
int SysDoubleToUInt16(double value, uint16_t* out);
int SysDoubleToInt32(double value, int32_t* out);
int SysDoubleToInt64(double value, int64_t* out);

// ---- locale formatting --------------------------------------------------

// The common back end: text (capacity cap) holds digits and at most one
// '.', sign is -1, 0 or 1; the result replaces it.
int SysFmtNumberLocale(char* text, size_t cap, const SysLocale* rec, int flags, int sign, int width);
int SysFmtIntLocale(char* buf, size_t cap, int32_t value, int flags, const SysLocale* rec, int width);
int SysFmtInt64Locale(char* buf, size_t cap, int64_t value, int flags, const SysLocale* rec, int width);
// decimals -1: the locale's (currency, ISO or number digits by the flags);
// -2: as many as needed (14 minus the integer digits, trailing zeros cut).
int SysFmtDoubleLocale(char* buf, size_t cap, double value, int flags, const SysLocale* rec, int decimals,
                       int width);
// Short date picture (flag 1: long); without flag 2 the short picture shows
// four-digit years with two digits; flag 0x100 fixed dd.mm.yyyy (the zero
// date then gives "0"); else the zero date gives the empty text. Picture
// letters: d dd ddd dddd, M MM MMM MMMM, y yy (year % 100), yyy yyyy.
int SysFmtDateLocale(char* buf, size_t cap, SysDate date, int flags, const SysLocale* rec);
// "0" gives the zero date; else up to three numbers with any separators in
// order 1 month-day-year, 2 day-month-year, 3 year-month-day, 0 the
// locale's short date order. Years below 255 count from 1900 ("03" is
// 1903); all zeros give the zero date. 1, or 0 (out unchanged).
int SysFmtTextToDateLocale(const char* text, SysDate* out, int order, const SysLocale* rec);
// Flag 0x100 fixed hh.mm.ss; else hours unless 8 (12-hour clock unless 0x40
// or the locale's 24-hour setting), minutes unless 4, seconds with 1 or 2,
// hundredths with 2 (after the decimal separator); the time separator
// between the parts unless 0x10; with the 12-hour clock the AM or PM text
// unless 0x20.
int SysFmtTimeLocale(char* buf, size_t cap, SysClock clock, int flags, const SysLocale* rec);
// Numbers separated as separators says (SysFmtSplitNumbers): hour, minute,
// second, hundredths; flag 8 minutes, seconds, hundredths; flags 8 and 4
// seconds, hundredths. Valid as SysFmtTextToTime.
int SysFmtTextToTimeLocale(const char* text, SysClock* out, const char* separators, int flags);
