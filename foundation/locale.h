// locale.h - locale records: the number, currency, date and time settings
// of one language, as the locale formatting of format.h reads them.
// Owns: SysLocale, the built-in records, the process's default and current
// record.
// Not here: the formatting itself (format.h); reading the system's locale
// data (platform/pf_locale.h).
//
// A record never depends on the process-wide C locale and nothing here
// changes it. SysLocaleCreate takes the system's data for the language when
// the system has it, and the built-in tables (German, US English) for what
// the system lacks, so a machine with only the C locale still gets full
// records. Texts are in the program's 8-bit character set (chartab.h).
#pragma once

#include <cstdint>

struct SysLocale {
  uint32_t localeId;          // primary language | sublanguage << 10
  char positiveSign[6];
  char negativeSign[6];
  char decimalSep[5];
  char thousandSep[5];
  char grouping[10];          // first character = group size, '0' = none
  uint8_t fracDigits;
  uint8_t leadingZero;
  uint8_t negNumberFormat;    // 0 (1), 1 -1, 2 - 1, 3 1-, 4 1 -
  char currencySymbol[8];
  char isoCurrency[8];
  char monDecimalSep[5];
  char monThousandSep[5];
  char monGrouping[10];
  uint8_t currencyDigits;
  uint8_t isoCurrencyDigits;
  uint8_t posSignPosn;        // 0 parentheses, 1 sign first, 2 sign last,
  uint8_t posSymPrecedes;     // 3 sign before the number, 4 sign after it
  uint8_t posSepBySpace;
  uint8_t negSignPosn;
  uint8_t negSymPrecedes;
  uint8_t negSepBySpace;
  char dateSep[5];
  char shortDate[80];         // pictures: d dd ddd dddd M MM MMM MMMM y yy yyyy
  char longDate[80];
  uint8_t shortDateOrder;     // 0 month-day-year, 1 day-month-year, 2 year-month-day
  uint8_t longDateOrder;
  uint8_t flags[2];           // not used by this build
  char dayName[7][24];        // Monday first
  char dayAbbr[7][8];
  char monthName[12][24];
  char monthAbbr[12][8];
  char timeSep[5];
  char timePicture[80];       // h hh H HH m mm s ss t tt
  uint8_t clock24;            // 1 = 24 hours
  uint8_t ampmBefore;         // 1 = AM/PM before the time
  uint8_t ampmMode;           // always 0: only with the 12-hour clock
  uint8_t hourLeadingZero;
  char amText[10];
  char pmText[10];
};

// Language ids of the built-in records.
inline constexpr int kLangNeutral = 0x00;
inline constexpr int kLangGerman = 0x07;
inline constexpr int kLangEnglish = 0x09;
inline constexpr int kSubLangDefault = 0x01;   // with kLangNeutral: the user's default
inline constexpr int kSubLangGerman = 0x01;
inline constexpr int kSubLangEnglishUs = 0x01;

// A new record for the language (caller owns it, frees it with delete),
// null when out of memory. Language 0 with sublanguage 1 is the user's
// default, taken from the environment (LC_ALL, LC_NUMERIC, LANG). The
// first record made becomes default and current. A language without data
// in the system or the built-in tables gets the US English tables.
SysLocale* SysLocaleCreate(int primaryLang, int subLang);

// The current record; makes the user-default record on first use. Never
// null unless out of memory.
const SysLocale* SysLocaleGet();
// Makes rec current (null: the default record). The caller keeps rec alive
// while it is current.
void SysLocaleSet(const SysLocale* rec);
// Makes the user-default record (service start).
void SysLocaleInit();
// Frees the default record; default and current become null (service stop).
void SysLocaleExit();

// rec itself, or the current record when rec is null; never null (a
// built-in US English record stands in when no record can be made).
const SysLocale* SysLocaleUse(const SysLocale* rec);

// Fills rec from the built-in tables alone (the record a machine without
// locale data gets); false for a language without built-in tables.
bool SysLocaleFillBuiltin(SysLocale* rec, int primaryLang, int subLang);
