// Locale records: the built-in tables, the default and current record, the
// system's data (real locales compiled with localedef into a temporary
// directory), and the process-wide C locale left alone.
#include "foundation/locale.h"

#include "foundation/chartab.h"
#include "foundation/format.h"
#include "testing/child.h"
#include "testing/tempdir.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

SysLocale Builtin(int lang, int sub) {
  SysLocale r;
  EXPECT_TRUE(SysLocaleFillBuiltin(&r, lang, sub));
  return r;
}

// A program-set text from an ANSI literal.
std::string FromAnsi(const char* ansi) {
  std::string s(ansi);
  SysStrFromAnsiN(s.data(), s.size());
  return s;
}

TEST(SysLocale, BuiltinGermanAndUsEnglish) {
  SysLocale de = Builtin(kLangGerman, kSubLangGerman);
  SysLocale us = Builtin(kLangEnglish, kSubLangEnglishUs);
  struct Case {
    const char* field;
    std::string got, want;
  };
  const Case kCases[] = {
      {"de decimal", de.decimalSep, ","},
      {"de thousands", de.thousandSep, "."},
      {"de grouping", de.grouping, "3;0"},
      {"de currency", de.currencySymbol, FromAnsi("\x80")},   // the euro sign
      {"de iso", de.isoCurrency, "EUR"},
      {"de short date", de.shortDate, "dd.MM.yyyy"},
      {"de long date", de.longDate, "dddd, d. MMMM yyyy"},
      {"de date sep", de.dateSep, "."},
      {"de monday", de.dayName[0], "Montag"},
      {"de sunday", de.dayName[6], "Sonntag"},
      {"de march", de.monthName[2], FromAnsi("M\xE4rz")},
      {"de mar", de.monthAbbr[2], FromAnsi("M\xE4r")},
      {"de time", de.timePicture, "HH:mm:ss"},
      {"us decimal", us.decimalSep, "."},
      {"us thousands", us.thousandSep, ","},
      {"us currency", us.currencySymbol, "$"},
      {"us short date", us.shortDate, "MM/dd/yyyy"},
      {"us long date", us.longDate, "dddd, MMMM d, yyyy"},
      {"us wednesday", us.dayName[2], "Wednesday"},
      {"us sep", us.monthAbbr[8], "Sep"},
      {"us time", us.timePicture, "hh:mm:ss tt"},
      {"us am", us.amText, "AM"},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.want, c.got) << c.field;
  EXPECT_EQ(0x0407u, de.localeId);
  EXPECT_EQ(0x0409u, us.localeId);
  EXPECT_EQ(1, de.shortDateOrder);
  EXPECT_EQ(0, us.shortDateOrder);
  EXPECT_EQ(1, de.clock24);
  EXPECT_EQ(0, us.clock24);
  EXPECT_EQ(0, de.posSymPrecedes);
  EXPECT_EQ(1, us.posSymPrecedes);
  SysLocale other;
  EXPECT_FALSE(SysLocaleFillBuiltin(&other, 0x0C, 1));   // French has no built-in tables
}

// Runs body in a child (the default and current record are process state).
void InChild(const std::function<int()>& body) { EXPECT_EQ(0, TestRunInChild(body)); }

TEST(SysLocale, DefaultCurrentAndExit) {
  InChild([] {
    setenv("LANG", "C.UTF-8", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_NUMERIC");
    // The first record made becomes default and current, as a copy of its
    // own: the caller may free its record.
    SysLocale* de = SysLocaleCreate(kLangGerman, kSubLangGerman);
    if (de == nullptr || std::strcmp(de->decimalSep, ",") != 0) return 1;
    delete de;
    const SysLocale* cur = SysLocaleGet();
    if (cur == nullptr || std::strcmp(cur->decimalSep, ",") != 0) return 2;
    SysLocale* us = SysLocaleCreate(kLangEnglish, kSubLangEnglishUs);
    if (SysLocaleGet() != cur) return 3;   // later records do not change it
    SysLocaleSet(us);
    if (SysLocaleGet() != us) return 4;
    char buf[32];
    if (SysFmtIntLocale(buf, sizeof buf, 1234567, 0, nullptr, 0) < 0 || std::strcmp(buf, "1,234,567") != 0) return 5;
    SysLocaleSet(nullptr);
    if (SysLocaleGet() != cur) return 6;
    SysLocaleExit();
    delete us;
    // After the exit the next use makes the user default: C gives US English.
    const SysLocale* again = SysLocaleGet();
    if (again == nullptr || std::strcmp(again->decimalSep, ".") != 0 || again->localeId != 0x0400) return 7;
    SysLocaleExit();
    return 0;
  });
}

TEST(SysLocale, NeverTouchesTheCLocale) {
  std::string before = std::setlocale(LC_ALL, nullptr);
  SysLocale* de = SysLocaleCreate(kLangGerman, kSubLangGerman);
  ASSERT_NE(nullptr, de);
  SysLocaleSet(de);
  char buf[32];
  EXPECT_EQ(5, SysFmtDoubleLocale(buf, sizeof buf, 12.5, 0, de, 2, 0));
  EXPECT_STREQ("12,50", buf);
  EXPECT_EQ(before, std::setlocale(LC_ALL, nullptr));
  EXPECT_STREQ(".", std::localeconv()->decimal_point);
  SysLocaleSet(nullptr);
  delete de;
}

// Compiles the locales into dir with localedef; false when the system has no
// locale sources.
bool CompileLocales(const std::string& dir, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    std::string cmd = "localedef -c -i " + std::string(n) + " -f UTF-8 " + dir + "/" + n +
                      ".UTF-8 >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    (void)rc;   // localedef warns with exit 1 on some sources; the files decide
    if (std::system(("test -f " + dir + "/" + n + ".UTF-8/LC_TIME").c_str()) != 0) return false;
  }
  return true;
}

TEST(SysLocale, SystemDataFillsTheRecord) {
  TestTempDir dir;
  if (!CompileLocales(dir.path(), {"de_DE", "en_US", "fr_FR"}))
    GTEST_SKIP() << "no locale sources (Debian package locales) to compile";
  std::string locpath = dir.path();
  InChild([locpath] {
    setenv("LOCPATH", locpath.c_str(), 1);
    // The system's German and US English agree with the built-in tables,
    // field by field.
    const struct {
      int lang, sub;
    } kBuiltin[] = {{kLangGerman, kSubLangGerman}, {kLangEnglish, kSubLangEnglishUs}};
    int code = 10;
    for (const auto& b : kBuiltin) {
      SysLocale* sys = SysLocaleCreate(b.lang, b.sub);
      SysLocale ref;
      SysLocaleFillBuiltin(&ref, b.lang, b.sub);
      if (sys == nullptr) return code;
      if (std::memcmp(sys, &ref, sizeof ref) != 0) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(sys);
        const unsigned char* q = reinterpret_cast<const unsigned char*>(&ref);
        size_t i = 0;
        while (p[i] == q[i]) ++i;
        std::fprintf(stderr, "record %d differs from the built-in one at byte %zu\n", code, i);
        return code + 1;
      }
      delete sys;
      code += 10;
    }
    // French has no built-in tables: everything the system has comes from
    // it, converted to the program's set.
    SysLocale* fr = SysLocaleCreate(0x0C, 1);
    if (fr == nullptr) return 40;
    std::string feb = "f\xE9vrier";
    SysStrFromAnsiN(feb.data(), feb.size());
    if (std::strcmp(fr->decimalSep, ",") != 0) return 41;
    if (fr->monthName[1] != feb) return 42;
    if (std::strcmp(fr->dayName[0], "lundi") != 0) return 43;
    if (std::strcmp(fr->shortDate, "dd/MM/yyyy") != 0) return 44;
    if (std::strcmp(fr->longDate, "dddd d MMMM yyyy") != 0) return 45;
    if (std::strcmp(fr->isoCurrency, "EUR") != 0) return 46;
    if ((unsigned char)fr->thousandSep[0] != kSysChFromAnsi[0xA0]) return 47;   // narrow no-break space
    if (fr->localeId != 0x040C) return 48;
    char buf[64];
    SysDate d{103, 2, 5, 0};
    if (SysFmtDateLocale(buf, sizeof buf, d, 1, fr) < 0 || std::string(buf) != "mercredi 5 " + feb + " 2003") return 49;
    delete fr;
    // The user's default follows LANG (after the exit, which drops the
    // default that the first record above became).
    SysLocaleExit();
    setenv("LANG", "de_DE.UTF-8", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_NUMERIC");
    const SysLocale* user = SysLocaleGet();
    if (user == nullptr || std::strcmp(user->decimalSep, ",") != 0 || user->localeId != 0x0400) return 50;
    SysLocaleExit();
    return 0;
  });
}

}  // namespace
