// Error texts by code, the date form, and the lines of the error file.
#include "foundation/errreport.h"

#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>

#include "testing/tempdir.h"

namespace {

// Each table row runs with class 4 and checks all three outputs at once. Some codes share a text
// on purpose of the table: -13 and -14, like -830 and -831, must give the same words. The blank
// before "Datenfehler" is part of the expected text, so trimming it would fail here.
TEST(SysErrMessage, GermanTextsByCode) {
  struct Case { int code; const char* area; const char* error; };
  const Case kCases[] = {
      {-10, "Speicherverwaltung", "Initialisierung fehlgeschlagen"},
      {-12, "Speicherverwaltung", "Hauptspeicher nicht ausreichend"},
      {-13, "Speicherverwaltung", "Hauptspeicherverwaltung defekt"},
      {-14, "Speicherverwaltung", "Hauptspeicherverwaltung defekt"},
      {-802, "Kommunikation", "Verbindung abgebrochen"},
      {-815, "Kommunikation", "Datenpaket mit CRC-Fehler"},
      {-821, "Datenbankserver", "Anfragefehler"},
      {-822, "Datenbankserver", " Datenfehler"},
      {-823, "Datenbankserver", "I/O-Fehler"},
      {-824, "Datenbankserver", "Systemfehler"},
      {-825, "Datenbankserver", "Interner Fehler"},
      {-826, "Datenbankserver", "unbekannt"},
      {-830, "Datenbankserver", "Datensatzfehler"},
      {-831, "Datenbankserver", "Datensatzfehler"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    SysErrTexts t;
    ASSERT_EQ(0, SysErrMessage(4, c.code, &t));
    EXPECT_STREQ("TALVERO 52 - Systemfehler", t.title);
    // Area and error are joined by a lone \r, not \r\n. For -802 the whole text is
    // "Bereich:\tKommunikation\rFehler:\tVerbindung abgebrochen", while shortText holds just the
    // part after the last tab.
    EXPECT_EQ(std::string("Bereich:\t") + c.area + "\rFehler:\t" + c.error, t.text);
    EXPECT_STREQ(c.error, t.shortText);
  }
}

TEST(SysErrMessage, WarningClassAndCodesOutsideTheTable) {
  SysErrTexts t;
  SysErrMessage(1, -12, &t);   // the class is the low four bits only
  EXPECT_STREQ("TALVERO 52 - Systemwarnung", t.title);
  EXPECT_STREQ("Bereich:\tSpeicherverwaltung\rFehler:\tHauptspeicher nicht ausreichend", t.text);
  // 0x20011 & 15 is 1, so the bits above must not turn the warning title into the error title.
  // Class 0 below takes the error title.
  SysErrMessage(0x20011, -12, &t);
  EXPECT_STREQ("TALVERO 52 - Systemwarnung", t.title);
  SysErrMessage(0, -12, &t);
  EXPECT_STREQ("TALVERO 52 - Systemfehler", t.title);

  SysErrMessage(4, -820, &t);
  // rfind with position 0 can match only at the start, so this pins the area and leaves the error
  // words after it open.
  EXPECT_EQ(0, std::string(t.text).rfind("Bereich:\tAllgemein\rFehler:\t", 0)) << t.text;

  struct Case { int code; const char* shortText; };
  const Case kUnknown[] = {
      {-5, "unbekannt (5)"}, {17, "unbekannt (17)"}, {-827, "unbekannt (827)"},
      {INT_MIN, "unbekannt (2147483648)"},
  };
  // An unlisted code drops the area part and shows its magnitude without a sign: -5 gives 5 and 17
  // gives 17. INT_MIN has no positive int counterpart, so its magnitude must be formed in an
  // unsigned or wider type.
  for (const Case& c : kUnknown) {
    SCOPED_TRACE(c.code);
    SysErrMessage(4, c.code, &t);
    EXPECT_STREQ(c.shortText, t.shortText);
    EXPECT_EQ(std::string("Fehler:\t") + c.shortText, t.text);
  }
}

std::string ReadAll(const std::string& path) {
  // Binary mode hands back \r and \r\n exactly as stored. A file that cannot be opened reads as an
  // empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SysErrReport, AppendsTheHeadLineAndTheTextToTheErrorFile) {
  TestTempDir dir;
  const std::string file = dir.File("t52.err");
  ASSERT_EQ(1, SysErrSetFileName(file.c_str()));

  EXPECT_EQ(0, SysErrReport(1, -12, 7));
  EXPECT_EQ(0, SysErrReport(4, -823));
  EXPECT_EQ(0, SysErrReport(4 | kSysErrNoFile, -824));   // suppressed
  EXPECT_EQ(0, SysErrReport(4, -999));

  const std::string date =
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
      "[ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9] [0-9]{4}";
  // regex_match has to cover the whole file, so an entry for the suppressed -824 would fail the
  // test. The day is padded with a blank, as in " 5".
  const std::regex want(
      "TALVERO 52 - " + date + "\r\n    Bereich:\tSpeicherverwaltung\rFehler:\t"
      "Hauptspeicher nicht ausreichend\r\n\r\n"
      "TALVERO 52 - " + date + "\r\n    Bereich:\tDatenbankserver\rFehler:\tI/O-Fehler\r\n\r\n"
      "TALVERO 52 - " + date + "\r\n    Fehler:\tunbekannt \\(999\\)\r\n\r\n");
  const std::string got = ReadAll(file);
  EXPECT_TRUE(std::regex_match(got, want)) << got;

  // Without a name nothing is written.
  ASSERT_EQ(1, SysErrSetFileName(nullptr));
  EXPECT_EQ(0, SysErrReport(4, -12));
  EXPECT_EQ(got, ReadAll(file));
}

TEST(SysErrReport, FileErrorsAreReturnedAndNamesAreBounded) {
  TestTempDir dir;
  const std::string missingDir = dir.File("no/such/dir/t52.err");
  ASSERT_EQ(1, SysErrSetFileName(missingDir.c_str()));
  EXPECT_GT(0, SysErrReport(4, -12));
  EXPECT_EQ(0, SysErrReport(4 | kSysErrNoFile, -12));
  std::string tooLong(256, 'a');
  EXPECT_EQ(0, SysErrSetFileName(tooLong.c_str()));
  // The name is kept between calls, so it is cleared before the temp directory goes away.
  SysErrSetFileName(nullptr);
}

}  // namespace
