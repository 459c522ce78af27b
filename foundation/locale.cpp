// locale.cpp - locale records: built-in tables, the system's data, and the
// process's default and current record.
// Owns: the built-in German and US English tables, the language table, the
// default record (a private copy, freed by SysLocaleExit) and the current
// pointer.
// Lock order: g_mu only; never held while calling out of this file.
#include "foundation/locale.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

namespace {

template <size_t N>
void Put(char (&dst)[N], const char* src) {
  size_t n = std::strlen(src);
  if (n > N - 1) n = N - 1;
  std::memcpy(dst, src, n);
  std::memset(dst + n, 0, N - n);
}

// Texts below are in the program's character set: 0xA3 is a-umlaut, 0x03
// the euro sign.
void FillGerman(SysLocale& r) {
  Put(r.positiveSign, "");
  Put(r.negativeSign, "-");
  Put(r.decimalSep, ",");
  Put(r.thousandSep, ".");
  Put(r.grouping, "3;0");
  r.fracDigits = 2;
  r.leadingZero = 1;
  r.negNumberFormat = 1;
  Put(r.currencySymbol, "\x03");
  Put(r.isoCurrency, "EUR");
  Put(r.monDecimalSep, ",");
  Put(r.monThousandSep, ".");
  Put(r.monGrouping, "3;0");
  r.currencyDigits = 2;
  r.isoCurrencyDigits = 2;
  r.posSignPosn = 1;
  r.posSymPrecedes = 0;
  r.posSepBySpace = 1;
  r.negSignPosn = 1;
  r.negSymPrecedes = 0;
  r.negSepBySpace = 1;
  Put(r.dateSep, ".");
  Put(r.shortDate, "dd.MM.yyyy");
  Put(r.longDate, "dddd, d. MMMM yyyy");
  r.shortDateOrder = 1;
  r.longDateOrder = 1;
  const char* days[7] = {"Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag", "Samstag", "Sonntag"};
  const char* dabbr[7] = {"Mo", "Di", "Mi", "Do", "Fr", "Sa", "So"};
  const char* months[12] = {"Januar", "Februar", "M\xA3rz",   "April",   "Mai",      "Juni",
                            "Juli",   "August",  "September", "Oktober", "November", "Dezember"};
  const char* mabbr[12] = {"Jan", "Feb", "M\xA3r", "Apr", "Mai", "Jun", "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"};
  for (int i = 0; i < 7; ++i) {
    Put(r.dayName[i], days[i]);
    Put(r.dayAbbr[i], dabbr[i]);
  }
  for (int i = 0; i < 12; ++i) {
    Put(r.monthName[i], months[i]);
    Put(r.monthAbbr[i], mabbr[i]);
  }
  Put(r.timeSep, ":");
  Put(r.timePicture, "HH:mm:ss");
  r.clock24 = 1;
  r.ampmBefore = 0;
  r.ampmMode = 0;
  r.hourLeadingZero = 1;
  Put(r.amText, "");
  Put(r.pmText, "");
}

void FillEnglishUs(SysLocale& r) {
  Put(r.positiveSign, "");
  Put(r.negativeSign, "-");
  Put(r.decimalSep, ".");
  Put(r.thousandSep, ",");
  Put(r.grouping, "3;0");
  r.fracDigits = 2;
  r.leadingZero = 1;
  r.negNumberFormat = 1;
  Put(r.currencySymbol, "$");
  Put(r.isoCurrency, "USD");
  Put(r.monDecimalSep, ".");
  Put(r.monThousandSep, ",");
  Put(r.monGrouping, "3;0");
  r.currencyDigits = 2;
  r.isoCurrencyDigits = 2;
  r.posSignPosn = 1;
  r.posSymPrecedes = 1;
  r.posSepBySpace = 0;
  r.negSignPosn = 1;
  r.negSymPrecedes = 1;
  r.negSepBySpace = 0;
  Put(r.dateSep, "/");
  Put(r.shortDate, "MM/dd/yyyy");
  Put(r.longDate, "dddd, MMMM d, yyyy");
  r.shortDateOrder = 0;
  r.longDateOrder = 0;
  const char* days[7] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  const char* dabbr[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  const char* months[12] = {"January", "February", "March",     "April",   "May",      "June",
                            "July",    "August",   "September", "October", "November", "December"};
  const char* mabbr[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 7; ++i) {
    Put(r.dayName[i], days[i]);
    Put(r.dayAbbr[i], dabbr[i]);
  }
  for (int i = 0; i < 12; ++i) {
    Put(r.monthName[i], months[i]);
    Put(r.monthAbbr[i], mabbr[i]);
  }
  Put(r.timeSep, ":");
  Put(r.timePicture, "hh:mm:ss tt");
  r.clock24 = 0;
  r.ampmBefore = 0;
  r.ampmMode = 0;
  r.hourLeadingZero = 1;
  Put(r.amText, "AM");
  Put(r.pmText, "PM");
}

std::mutex g_mu;
SysLocale* g_default = nullptr;                  // guarded by g_mu
std::atomic<const SysLocale*> g_current{nullptr};

}  // namespace

bool SysLocaleFillBuiltin(SysLocale* rec, int primaryLang, int subLang) {
  std::memset(rec, 0, sizeof *rec);
  rec->localeId = uint32_t(primaryLang) | uint32_t(subLang) << 10;
  if (primaryLang == kLangGerman && subLang == kSubLangGerman) {
    FillGerman(*rec);
    return true;
  }
  if (primaryLang == kLangEnglish && subLang == kSubLangEnglishUs) {
    FillEnglishUs(*rec);
    return true;
  }
  return false;
}

SysLocale* SysLocaleCreate(int primaryLang, int subLang) {
  SysLocale* rec = new (std::nothrow) SysLocale;
  if (rec == nullptr) return nullptr;
  if (!SysLocaleFillBuiltin(rec, primaryLang, subLang)) {
    if (primaryLang == kLangGerman)
      FillGerman(*rec);
    else
      FillEnglishUs(*rec);
  }
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_default == nullptr) {
    // The default is a copy of its own, so the caller's delete and
    // SysLocaleExit never free the same record.
    g_default = new (std::nothrow) SysLocale(*rec);
    if (g_default != nullptr) g_current.store(g_default);
  }
  return rec;
}

const SysLocale* SysLocaleGet() {
  const SysLocale* cur = g_current.load();
  if (cur != nullptr) return cur;
  SysLocaleInit();
  return g_current.load();
}

void SysLocaleSet(const SysLocale* rec) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_current.store(rec != nullptr ? rec : g_default);
}

void SysLocaleInit() {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_default != nullptr) return;
  }
  delete SysLocaleCreate(kLangNeutral, kSubLangDefault);
}

void SysLocaleExit() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_current.store(nullptr);
  delete g_default;
  g_default = nullptr;
}

const SysLocale* SysLocaleUse(const SysLocale* rec) {
  if (rec != nullptr) return rec;
  if (const SysLocale* cur = SysLocaleGet()) return cur;
  static const SysLocale* fallback = [] {
    static SysLocale r;
    SysLocaleFillBuiltin(&r, kLangEnglish, kSubLangEnglishUs);
    return &r;
  }();
  return fallback;
}
