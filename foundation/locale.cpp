// locale.cpp - locale records: built-in tables, the system's data, and the
// process's default and current record.
// Owns: the built-in German and US English tables, the language table, the
// default record (a private copy, freed by SysLocaleExit) and the current
// pointer.
// Lock order: g_mu only; never held while calling out of this file.
#include "foundation/locale.h"

#include "foundation/chartab.h"
#include "platform/pf_locale.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace {

// Builds locale records in layers and keeps one of them current for the process. SysLocaleCreate
// turns a language into a system name and an id, fills the record from a built-in table and lays
// the system's data over it. System texts go from UTF-8 through the Windows code page to the
// program's set, and strftime formats become pictures. The first record made is copied to
// g_default and becomes g_current, which SysLocaleGet reads without a lock. Texts reach their
// slots through Put, which cuts them to N - 1 characters and fills the rest with zeros.
template <size_t N>
void Put(char (&dst)[N], const char* src) {
  size_t n = std::strlen(src);
  if (n > N - 1) n = N - 1;
  std::memcpy(dst, src, n);
  std::memset(dst + n, 0, N - n);
}

// One built-in record as data. Texts are in the program's character set:
// 0xA3 is a-umlaut, 0x03 the euro sign.
struct BuiltIn {
  // Both tables below fill this by position, so a field added or moved here must be added or moved
  // in each of them and copied in Fill.
  const char *positiveSign, *negativeSign, *decimalSep, *thousandSep, *grouping;
  int fracDigits, leadingZero, negNumberFormat;
  const char *currencySymbol, *isoCurrency, *monDecimalSep, *monThousandSep, *monGrouping;
  int currencyDigits, isoCurrencyDigits;
  int posSignPosn, posSymPrecedes, posSepBySpace, negSignPosn, negSymPrecedes, negSepBySpace;
  const char *dateSep, *shortDate, *longDate;
  int shortDateOrder, longDateOrder;
  const char* days[7];
  const char* dayAbbr[7];
  const char* months[12];
  const char* monthAbbr[12];
  const char *timeSep, *timePicture;
  int clock24, ampmBefore, ampmMode, hourLeadingZero;
  const char *amText, *pmText;
};

// A hex escape swallows all hex digits after it. In "M\xA3rz" the r ends it; a text with a digit
// or a letter a to f in that place would need its literal split in two.
const BuiltIn kGerman = {
    "", "-", ",", ".", "3;0", 2, 1, 1,
    "\x03", "EUR", ",", ".", "3;0", 2, 2,
    1, 0, 1, 1, 0, 1,
    ".", "dd.MM.yyyy", "dddd, d. MMMM yyyy", 1, 1,
    {"Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag", "Samstag", "Sonntag"},
    {"Mo", "Di", "Mi", "Do", "Fr", "Sa", "So"},
    {"Januar", "Februar", "M\xA3rz", "April", "Mai", "Juni", "Juli", "August", "September",
     "Oktober", "November", "Dezember"},
    {"Jan", "Feb", "M\xA3r", "Apr", "Mai", "Jun", "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"},
    ":", "HH:mm:ss", 1, 0, 0, 1, "", "",
};

// Also the base for languages other than German, and the source of the last-resort record in
// SysLocaleUse. What the system does not supply for French, say, therefore stays English.
const BuiltIn kEnglishUs = {
    "", "-", ".", ",", "3;0", 2, 1, 1,
    "$", "USD", ".", ",", "3;0", 2, 2,
    1, 1, 0, 1, 1, 0,
    "/", "MM/dd/yyyy", "dddd, MMMM d, yyyy", 0, 0,
    {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"},
    {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"},
    {"January", "February", "March", "April", "May", "June", "July", "August", "September",
     "October", "November", "December"},
    {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"},
    ":", "hh:mm:ss tt", 0, 0, 0, 1, "AM", "PM",
};

// Sets every field but localeId and flags, which keep what SysLocaleFillBuiltin gave them.
void Fill(SysLocale& r, const BuiltIn& b) {
  Put(r.positiveSign, b.positiveSign);
  Put(r.negativeSign, b.negativeSign);
  Put(r.decimalSep, b.decimalSep);
  Put(r.thousandSep, b.thousandSep);
  Put(r.grouping, b.grouping);
  r.fracDigits = b.fracDigits;
  r.leadingZero = b.leadingZero;
  r.negNumberFormat = b.negNumberFormat;
  Put(r.currencySymbol, b.currencySymbol);
  Put(r.isoCurrency, b.isoCurrency);
  Put(r.monDecimalSep, b.monDecimalSep);
  Put(r.monThousandSep, b.monThousandSep);
  Put(r.monGrouping, b.monGrouping);
  r.currencyDigits = b.currencyDigits;
  r.isoCurrencyDigits = b.isoCurrencyDigits;
  r.posSignPosn = b.posSignPosn;
  r.posSymPrecedes = b.posSymPrecedes;
  r.posSepBySpace = b.posSepBySpace;
  r.negSignPosn = b.negSignPosn;
  r.negSymPrecedes = b.negSymPrecedes;
  r.negSepBySpace = b.negSepBySpace;
  Put(r.dateSep, b.dateSep);
  Put(r.shortDate, b.shortDate);
  Put(r.longDate, b.longDate);
  r.shortDateOrder = b.shortDateOrder;
  r.longDateOrder = b.longDateOrder;
  for (int i = 0; i < 7; ++i) {
    Put(r.dayName[i], b.days[i]);
    Put(r.dayAbbr[i], b.dayAbbr[i]);
  }
  for (int i = 0; i < 12; ++i) {
    Put(r.monthName[i], b.months[i]);
    Put(r.monthAbbr[i], b.monthAbbr[i]);
  }
  Put(r.timeSep, b.timeSep);
  Put(r.timePicture, b.timePicture);
  r.clock24 = b.clock24;
  r.ampmBefore = b.ampmBefore;
  r.ampmMode = b.ampmMode;
  r.hourLeadingZero = b.hourLeadingZero;
  Put(r.amText, b.amText);
  Put(r.pmText, b.pmText);
}

// ---- the system's data ---------------------------------------------------

// UTF-8 -> Windows ANSI (code page 1252); what that page lacks becomes '?',
// the narrow and thin spaces of some thousands separators a no-break space.
std::string Utf8ToAnsi(const std::string& u) {
  static const struct {
    uint16_t cp;
    uint8_t ansi;
  } kHigh[] = {{0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85},
               {0x2020, 0x86}, {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A},
               {0x2039, 0x8B}, {0x0152, 0x8C}, {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92},
               {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95}, {0x2013, 0x96}, {0x2014, 0x97},
               {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B}, {0x0153, 0x9C},
               {0x017E, 0x9E}, {0x0178, 0x9F}, {0x202F, 0xA0}, {0x2009, 0xA0}, {0x2212, '-'}};
  std::string out;
  for (size_t i = 0; i < u.size();) {
    unsigned char c = (unsigned char)u[i];
    uint32_t cp;
    int len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      out += '?';
      ++i;
      continue;
    }
    // The length test comes first and stops the loop below from reading past the end. The euro
    // sign E2 82 AC starts with cp 2, then gives 0x82 and 0x20AC, which the table maps to 0x80.
    bool ok = i + size_t(len) <= u.size();
    for (int k = 1; ok && k < len; ++k) {
      unsigned char cc = (unsigned char)u[i + size_t(k)];
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = cp << 6 | (cc & 0x3F);
    }
    // Only the lead byte is skipped, so decoding resumes at the very next byte and a valid
    // character after a broken one survives. A cut-off E2 82 gives two question marks.
    if (!ok) {
      out += '?';
      ++i;
      continue;
    }
    i += size_t(len);
    char a = '?';
    // These ranges have the same numbers in both sets. 0x80 to 0x9F is left out because code page
    // 1252 puts other characters there.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      a = char(cp);
    } else {
      for (const auto& h : kHigh)
        if (h.cp == cp) a = char(h.ansi);
    }
    out += a;
  }
  return out;
}

// A system text in the program's set, cut to its slot.
template <size_t N>
void PutSys(char (&dst)[N], const std::string& utf8) {
  // Converting before cutting means one byte is one character, so the cut cannot split a
  // multi-byte sequence.
  std::string a = Utf8ToAnsi(utf8);
  if (a.size() > N - 1) a.resize(N - 1);
  SysStrFromAnsiN(a.data(), a.size());
  Put(dst, a.c_str());
}

// Group sizes of the C library ("\3\3") as a picture ("3;0"): only the
// first size counts; none (0 or CHAR_MAX) is "0".
std::string GroupingText(const std::string& g) {
  // CHAR_MAX is above 9 and so falls under "0" too; the upper limit also keeps the size to one
  // digit.
  if (g.empty() || g[0] <= 0 || g[0] > 9) return "0";
  return std::string(1, char('0' + g[0])) + ";0";
}

// A strftime date or time format as a picture; fields this build cannot show
// are left out.
std::string Picture(const std::string& fmt, const std::string& ampmFmt, bool nested = false) {
  std::string out;
  for (size_t i = 0; i < fmt.size(); ++i) {
    // A lone '%' at the end of the format is copied as plain text.
    if (fmt[i] != '%' || i + 1 >= fmt.size()) {
      out += fmt[i];
      continue;
    }
    char c = fmt[++i];
    bool noPad = false;
    // Skips the flags between '%' and the letter; only '-' has an effect. "%-m/%-d/%Y" becomes
    // "M/d/yyyy", while "%m/%d/%Y" becomes "MM/dd/yyyy".
    while ((c == '-' || c == '_' || c == '0' || c == '^' || c == '#' || c == 'E' || c == 'O') &&
           i + 1 < fmt.size()) {
      noPad = noPad || c == '-';
      c = fmt[++i];
    }
    switch (c) {
      case 'd': out += noPad ? "d" : "dd"; break;
      case 'e': out += "d"; break;
      case 'm': out += noPad ? "M" : "MM"; break;
      case 'y': out += "yy"; break;
      case 'Y': out += "yyyy"; break;
      case 'b':
      case 'h': out += "MMM"; break;
      case 'B': out += "MMMM"; break;
      case 'a': out += "ddd"; break;
      case 'A': out += "dddd"; break;
      case 'F': out += "yyyy-MM-dd"; break;
      case 'D': out += "MM/dd/yy"; break;
      case 'H': out += noPad ? "H" : "HH"; break;
      case 'k': out += "H"; break;
      case 'I': out += noPad ? "h" : "hh"; break;
      case 'l': out += "h"; break;
      case 'M': out += "mm"; break;
      case 'S': out += "ss"; break;
      case 'p':
      case 'P': out += "tt"; break;
      case 'T': out += "HH:mm:ss"; break;
      case 'R': out += "HH:mm"; break;
      // The nested call gets an empty ampmFmt and nested = true, so a 12-hour format that itself
      // contains %r ends in the fixed picture instead of recursing without end.
      case 'r': out += nested || ampmFmt.empty() ? "hh:mm:ss tt" : Picture(ampmFmt, "", true); break;
      case '%': out += '%'; break;
      default: break;
    }
  }
  return out;
}

// The first character of a picture that is no picture letter nor blank.
std::string Separator(const std::string& pic, const char* letters) {
  // Blanks and commas are passed over, so "d. M. yyyy" gives "." and a picture with nothing but
  // letters and blanks gives an empty text.
  for (char c : pic)
    if (!std::strchr(letters, c) && c != ' ' && c != ',') return std::string(1, c);
  return std::string();
}

// 0 month-day-year, 1 day-month-year, 2 year-month-day, by the order of the
// first d, M and y.
uint8_t DateOrder(const std::string& pic) {
  // A missing letter yields npos, the largest value, and so counts as last. "dd.MM.yyyy" has d at
  // 0, M at 3 and y at 6, which gives 1; "yyyy-MM-dd" has y at 0, which gives 2.
  size_t d = pic.find('d'), m = pic.find('M'), y = pic.find('y');
  if (y < m && y < d) return 2;
  if (d < m) return 1;
  return 0;
}

// Derives a long date from the short one's order and separator: "dd/MM/yy" leads to "dddd d MMMM
// yyyy", and only a "." separator puts the dot after the day.
std::string LongDateFor(uint8_t order, const std::string& sep) {
  if (order == 1) return sep == "." ? "dddd, d. MMMM yyyy" : "dddd d MMMM yyyy";
  if (order == 2) return "yyyy MMMM d, dddd";
  return "dddd, MMMM d, yyyy";
}

// Overlays what the system knows of the locale onto rec.
void FillFromSystem(SysLocale& r, const PfLocaleInfo& i, bool keepLongDate) {
  // Signs, separators and currency texts replace the base even when empty, as an empty one can be
  // the locale's real setting; only the negative sign falls back to "-". fracDigits, leadingZero
  // and negNumberFormat are not touched and keep the base's values.
  PutSys(r.positiveSign, i.positiveSign);
  PutSys(r.negativeSign, i.negativeSign.empty() ? std::string("-") : i.negativeSign);
  PutSys(r.decimalSep, i.decimalPoint);
  PutSys(r.thousandSep, i.thousandsSep);
  Put(r.grouping, GroupingText(i.grouping).c_str());
  PutSys(r.currencySymbol, i.currencySymbol);
  // Drops trailing blanks: "EUR " has its last non-blank at 2, so three characters stay. For an
  // empty or blank text npos + 1 wraps to 0 and the result is empty.
  std::string iso = i.intCurrSymbol.substr(0, i.intCurrSymbol.find_last_not_of(' ') + 1);
  PutSys(r.isoCurrency, iso);
  PutSys(r.monDecimalSep, i.monDecimalPoint);
  PutSys(r.monThousandSep, i.monThousandsSep);
  Put(r.monGrouping, GroupingText(i.monGrouping).c_str());
  r.currencyDigits = uint8_t(i.fracDigits);
  r.isoCurrencyDigits = uint8_t(i.intFracDigits);
  r.posSignPosn = uint8_t(i.pSignPosn);
  r.posSymPrecedes = uint8_t(i.pCsPrecedes);
  r.posSepBySpace = uint8_t(i.pSepBySpace);
  r.negSignPosn = uint8_t(i.nSignPosn);
  r.negSymPrecedes = uint8_t(i.nCsPrecedes);
  r.negSepBySpace = uint8_t(i.nSepBySpace);
  if (!i.dateFmt.empty()) {
    std::string pic = Picture(i.dateFmt, i.timeFmtAmPm);
    PutSys(r.shortDate, pic);
    PutSys(r.dateSep, Separator(pic, "dMy"));
    r.shortDateOrder = DateOrder(pic);
    // An exact built-in record keeps its own long date. Otherwise the base's long date belongs to
    // another locale and is rebuilt to match the short date.
    if (!keepLongDate) {
      PutSys(r.longDate, LongDateFor(r.shortDateOrder, r.dateSep));
      r.longDateOrder = r.shortDateOrder;
    }
  }
  if (!i.timeFmt.empty()) {
    std::string pic = Picture(i.timeFmt, i.timeFmtAmPm);
    PutSys(r.timePicture, pic);
    PutSys(r.timeSep, Separator(pic, "hHmst"));
    r.clock24 = pic.find('H') != std::string::npos;
    // In "tt hh:mm" t is at 0 and h at 3, so the marker comes first; in "hh:mm:ss tt" t is at 9
    // and h at 0, so it does not.
    size_t h = pic.find_first_of("hH"), t = pic.find('t');
    r.ampmBefore = t != std::string::npos && t < h;
    r.hourLeadingZero = pic.find("hh") != std::string::npos || pic.find("HH") != std::string::npos;
  }
  PutSys(r.amText, i.am);
  PutSys(r.pmText, i.pm);
  for (int k = 0; k < 7; ++k) {
    // Names are replaced one by one, so a name the system leaves empty keeps the base's text.
    if (!i.day[k].empty()) PutSys(r.dayName[k], i.day[k]);
    if (!i.abday[k].empty()) PutSys(r.dayAbbr[k], i.abday[k]);
  }
  for (int k = 0; k < 12; ++k) {
    if (!i.mon[k].empty()) PutSys(r.monthName[k], i.mon[k]);
    if (!i.abmon[k].empty()) PutSys(r.monthAbbr[k], i.abmon[k]);
  }
}

// Language ids and the system's names for them; the first entry of a
// primary language is its default.
const struct {
  uint16_t id;
  const char* name;
} kLanguages[] = {
    {0x0407, "de_DE"}, {0x0807, "de_CH"}, {0x0C07, "de_AT"}, {0x1007, "de_LU"}, {0x1407, "de_LI"},
    {0x0409, "en_US"}, {0x0809, "en_GB"}, {0x0C09, "en_AU"}, {0x1009, "en_CA"}, {0x1409, "en_NZ"},
    {0x1809, "en_IE"}, {0x040C, "fr_FR"}, {0x080C, "fr_BE"}, {0x0C0C, "fr_CA"}, {0x100C, "fr_CH"},
    {0x0410, "it_IT"}, {0x0810, "it_CH"}, {0x0C0A, "es_ES"}, {0x0413, "nl_NL"}, {0x0813, "nl_BE"},
    {0x0816, "pt_PT"}, {0x0416, "pt_BR"}, {0x041D, "sv_SE"}, {0x0406, "da_DK"}, {0x0414, "nb_NO"},
    {0x040B, "fi_FI"}, {0x0415, "pl_PL"}, {0x0405, "cs_CZ"}, {0x040E, "hu_HU"},
};

// The system's name of a language id; empty when unknown.
std::string NameOf(int primary, int sub) {
  // The low ten bits hold the primary language and the sublanguage sits above them: 7 and 2 give
  // 0x0807, "de_CH". An unlisted sublanguage takes the first entry with the same low bits.
  uint16_t id = uint16_t(primary | sub << 10);
  for (const auto& l : kLanguages)
    if (l.id == id) return l.name;
  for (const auto& l : kLanguages)
    if ((l.id & 0x3FF) == primary) return l.name;
  return std::string();
}

// The language id of a system name ("de_CH" -> 0x0807, "de_BE" -> German's
// default 0x0407); 0 when unknown.
int IdOf(const std::string& name) {
  for (const auto& l : kLanguages)
    if (name == l.name) return l.id;
  for (const auto& l : kLanguages)
    if (name.size() >= 3 && name.compare(0, 3, l.name, 3) == 0) return l.id;
  return 0;
}

std::mutex g_mu;
SysLocale* g_default = nullptr;                  // guarded by g_mu
// Written only under g_mu but read without it, so reading the current record takes no lock.
std::atomic<const SysLocale*> g_current{nullptr};

}  // namespace

bool SysLocaleFillBuiltin(SysLocale* rec, int primaryLang, int subLang) {
  // Clearing by bytes needs SysLocale to stay a plain struct without constructors or owning
  // members. When the result is false, the record is left with empty texts and zeros apart from
  // localeId.
  std::memset(rec, 0, sizeof *rec);
  rec->localeId = uint32_t(primaryLang) | uint32_t(subLang) << 10;
  if (primaryLang == kLangGerman && subLang == kSubLangGerman) {
    Fill(*rec, kGerman);
    return true;
  }
  if (primaryLang == kLangEnglish && subLang == kSubLangEnglishUs) {
    Fill(*rec, kEnglishUs);
    return true;
  }
  return false;
}

SysLocale* SysLocaleCreate(int primaryLang, int subLang) {
  SysLocale* rec = new (std::nothrow) SysLocale;
  if (rec == nullptr) return nullptr;
  std::string name = primaryLang == kLangNeutral ? PfLocaleUserName() : NameOf(primaryLang, subLang);
  // For the user's default the id comes from the name and serves only to pick the base table; an
  // unknown name gives 0 and thus the US English base.
  int id = primaryLang == kLangNeutral ? IdOf(name) : primaryLang | subLang << 10;
  // The built-in tables of the language (US English for any other) are the
  // base; the system's data, where it has the locale, goes on top.
  bool exact = SysLocaleFillBuiltin(rec, id & 0x3FF, id >> 10);
  if (!exact) SysLocaleFillBuiltin(rec, (id & 0x3FF) == kLangGerman ? kLangGerman : kLangEnglish, 1);
  // Puts back the requested id, which the fill calls may have overwritten with the base's. A
  // request for 7 and 2 ends as 0x0807, although its German base wrote 0x0407.
  rec->localeId = uint32_t(primaryLang) | uint32_t(subLang) << 10;
  PfLocaleInfo info;
  if (!name.empty() && PfLocaleRead(name, &info)) FillFromSystem(*rec, info, exact);
  // Taken only now, after the system has been read, so the lock is not held during those calls.
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_default == nullptr) {
    // The default is a copy of its own, so the caller's delete and
    // SysLocaleExit never free the same record.
    g_default = new (std::nothrow) SysLocale(*rec);
    // If the copy cannot be allocated, both pointers stay as they were and the next
    // SysLocaleCreate tries again.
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
  // With null and no default yet, the current pointer becomes null, and the next SysLocaleGet
  // makes the default.
  g_current.store(rec != nullptr ? rec : g_default);
}

void SysLocaleInit() {
  {
    // The inner block releases the lock before SysLocaleCreate, which takes the same non-recursive
    // mutex and would otherwise deadlock.
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_default != nullptr) return;
  }
  // The default is a separate copy, so the returned record is surplus. If two threads both get
  // this far, the second finds the default set and its record is simply deleted.
  delete SysLocaleCreate(kLangNeutral, kSubLangDefault);
}

void SysLocaleExit() {
  std::lock_guard<std::mutex> lock(g_mu);
  // Cleared before the delete, so a later SysLocaleGet cannot pick up the freed record. Pointers
  // to the default obtained earlier must no longer be used after this call.
  g_current.store(nullptr);
  delete g_default;
  g_default = nullptr;
}

const SysLocale* SysLocaleUse(const SysLocale* rec) {
  if (rec != nullptr) return rec;
  if (const SysLocale* cur = SysLocaleGet()) return cur;
  // Static storage needs no heap, so this works even when allocation has failed. The initializer
  // runs once, on the first call that gets here, even with several threads.
  static const SysLocale* fallback = [] {
    static SysLocale r;
    SysLocaleFillBuiltin(&r, kLangEnglish, kSubLangEnglishUs);
    return &r;
  }();
  return fallback;
}
