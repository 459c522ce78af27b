// pf_locale.h - the system's locale data, read without the C locale.
// Owns: opening a named locale object (newlocale) and reading its items
// (nl_langinfo_l); the user's locale name from the environment.
// Never calls setlocale: the process-wide C locale stays as it is.
// Turning the data into locale records is foundation/locale.cpp.
#pragma once

#include <string>

// The items of one locale, texts in UTF-8.
struct PfLocaleInfo {
  // numbers
  std::string decimalPoint, thousandsSep;
  std::string grouping;                  // group sizes as bytes, as the C library gives them
  // money
  std::string currencySymbol, intCurrSymbol, monDecimalPoint, monThousandsSep, monGrouping;
  std::string positiveSign, negativeSign;
  int fracDigits = 2, intFracDigits = 2;
  int pCsPrecedes = 0, pSepBySpace = 0, nCsPrecedes = 0, nSepBySpace = 0;
  int pSignPosn = 1, nSignPosn = 1;
  // dates and times: strftime formats
  std::string dateFmt, timeFmt, timeFmtAmPm, am, pm;
  std::string day[7], abday[7];          // Monday first
  std::string mon[12], abmon[12];
};

// Reads the locale "name" (such as "de_DE"), trying its UTF-8 forms first.
// False when the system has no such locale in UTF-8.
bool PfLocaleRead(const std::string& name, PfLocaleInfo* out);

// The user's locale name from LC_ALL, LC_NUMERIC or LANG (the first that is
// set and not empty), without codeset and modifier ("de_DE.UTF-8@euro" gives
// "de_DE"); empty for C, POSIX or none.
std::string PfLocaleUserName();
