// pf_locale.cpp - reads locale items through newlocale/nl_langinfo_l.
// A locale object made by newlocale is private to this call: it is never
// installed with uselocale or setlocale, so no thread's formatting changes.
#include "platform/pf_locale.h"

#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <locale.h>

namespace {

// Copies the text, since the pointer nl_langinfo_l returns belongs to loc and dies with
// freelocale. A null result becomes an empty string.
std::string Item(nl_item item, locale_t loc) {
  const char* s = nl_langinfo_l(item, loc);
  return s ? std::string(s) : std::string();
}

// Reads a one-byte numeric item. CHAR_MAX is 127 where char is signed and 255, read here as -1,
// where it is unsigned; both come out as -1.
int Byte(nl_item item, locale_t loc) {
  const char* s = nl_langinfo_l(item, loc);
  if (s == nullptr) return -1;
  int v = static_cast<signed char>(s[0]);
  return v == -1 || v == 127 ? -1 : v;   // CHAR_MAX: not given
}

bool IsUtf8(locale_t loc) {
  std::string cs = Item(CODESET, loc);
  return cs == "UTF-8" || cs == "utf8";
}

}  // namespace

bool PfLocaleRead(const std::string& name, PfLocaleInfo* out) {
  if (name.empty() || name == "C" || name == "POSIX") return false;
  locale_t loc = nullptr;
  // name must come without a codeset, because the suffix is simply appended: de_DE tries
  // de_DE.UTF-8, then de_DE.utf8.
  for (const char* suffix : {".UTF-8", ".utf8"}) {
    loc = newlocale(LC_ALL_MASK, (name + suffix).c_str(), nullptr);
    if (loc != nullptr && IsUtf8(loc)) break;
    if (loc != nullptr) freelocale(loc);
    // Without this reset a freed locale would pass the null test after the last round.
    loc = nullptr;
  }
  if (loc == nullptr) return false;
  PfLocaleInfo& o = *out;
  // Reached only with a locale in hand, so a false return leaves *out untouched.
  o = PfLocaleInfo();
  o.decimalPoint = Item(RADIXCHAR, loc);
  o.thousandsSep = Item(THOUSEP, loc);
  o.grouping = Item(GROUPING, loc);
  o.currencySymbol = Item(CURRENCY_SYMBOL, loc);
  o.intCurrSymbol = Item(INT_CURR_SYMBOL, loc);
  o.monDecimalPoint = Item(MON_DECIMAL_POINT, loc);
  o.monThousandsSep = Item(MON_THOUSANDS_SEP, loc);
  o.monGrouping = Item(MON_GROUPING, loc);
  o.positiveSign = Item(POSITIVE_SIGN, loc);
  o.negativeSign = Item(NEGATIVE_SIGN, loc);
  // Only a missing value takes the default; a given 0, as for a currency without decimals, is
  // kept.
  auto byteOr = [&](nl_item item, int dflt) {
    int v = Byte(item, loc);
    return v < 0 ? dflt : v;
  };
  o.fracDigits = byteOr(FRAC_DIGITS, 2);
  o.intFracDigits = byteOr(INT_FRAC_DIGITS, 2);
  o.pCsPrecedes = byteOr(P_CS_PRECEDES, 0);
  o.pSepBySpace = byteOr(P_SEP_BY_SPACE, 0);
  o.nCsPrecedes = byteOr(N_CS_PRECEDES, 0);
  o.nSepBySpace = byteOr(N_SEP_BY_SPACE, 0);
  o.pSignPosn = byteOr(P_SIGN_POSN, 1);
  o.nSignPosn = byteOr(N_SIGN_POSN, 1);
  o.dateFmt = Item(D_FMT, loc);
  o.timeFmt = Item(T_FMT, loc);
  o.timeFmtAmPm = Item(T_FMT_AMPM, loc);
  o.am = Item(AM_STR, loc);
  o.pm = Item(PM_STR, loc);
  // langinfo counts from Sunday as DAY_1, so it moves to the end and index 0 is Monday.
  const nl_item days[7] = {DAY_2, DAY_3, DAY_4, DAY_5, DAY_6, DAY_7, DAY_1};
  const nl_item abdays[7] = {ABDAY_2, ABDAY_3, ABDAY_4, ABDAY_5, ABDAY_6, ABDAY_7, ABDAY_1};
  for (int i = 0; i < 7; ++i) {
    o.day[i] = Item(days[i], loc);
    o.abday[i] = Item(abdays[i], loc);
  }
  for (int i = 0; i < 12; ++i) {
    o.mon[i] = Item(nl_item(MON_1 + i), loc);
    o.abmon[i] = Item(nl_item(ABMON_1 + i), loc);
  }
  freelocale(loc);
  return true;
}

std::string PfLocaleUserName() {
  const char* v = nullptr;
  for (const char* var : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
    v = std::getenv(var);
    if (v != nullptr && v[0] != '\0') break;
    v = nullptr;
  }
  if (v == nullptr) return std::string();
  std::string name(v);
  // With neither character present find_first_of gives npos and the whole name stays. Cutting
  // before the test below lets C.UTF-8 count as C.
  name = name.substr(0, name.find_first_of(".@"));
  if (name == "C" || name == "POSIX") return std::string();
  return name;
}
