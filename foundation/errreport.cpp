// errreport.cpp - texts by code and the error-file lines.
// Owns: the product name and error-file name (process-wide; set before
// threads run). Nothing in this server sets report hooks (file-name, message,
// notifier, final), so they would always be empty; their steps are left out.
#include "foundation/errreport.h"

#include <cstdio>
#include <cstring>

#include "foundation/file.h"
#include "foundation/systime.h"
#include "platform/pf_winerr.h"

namespace {

const char kProduct[] = "TALVERO 52";
char gErrFile[256] = "";

struct CodeText { int code; const char* area; const char* error; };
const CodeText kTexts[] = {
    {-10, "Speicherverwaltung", "Initialisierung fehlgeschlagen"},
    {-12, "Speicherverwaltung", "Hauptspeicher nicht ausreichend"},
    {-13, "Speicherverwaltung", "Hauptspeicherverwaltung defekt"},
    {-14, "Speicherverwaltung", "Hauptspeicherverwaltung defekt"},
    {-802, "Kommunikation", "Verbindung abgebrochen"},
    {-815, "Kommunikation", "Datenpaket mit CRC-Fehler"},
    {-820, "Allgemein", "Allgemeiner Fehler"},
    {-821, "Datenbankserver", "Anfragefehler"},
    {-822, "Datenbankserver", " Datenfehler"},
    {-823, "Datenbankserver", "I/O-Fehler"},
    {-824, "Datenbankserver", "Systemfehler"},
    {-825, "Datenbankserver", "Interner Fehler"},
    {-826, "Datenbankserver", "unbekannt"},
    {-830, "Datenbankserver", "Datensatzfehler"},
    {-831, "Datenbankserver", "Datensatzfehler"},
};

// Writes all n bytes at the end of the file; 0 or minus the Windows error.
int Append(tSysHandle h, const char* p, uint32_t n, uint64_t* at) {
  int rc = SysFileWriteAt64(h, p, n, *at);
  if (rc < 0) return rc;
  if (uint32_t(rc) != n) return -kWinErrDiskFull;
  *at += n;
  return 0;
}

}  // namespace

int SysErrMessage(uint32_t kind, int code, SysErrTexts* out) {
  const bool warning = (kind & kSysErrClassMask) == kSysErrClassWarning;
  std::snprintf(out->title, sizeof out->title, "%s - %s", kProduct,
                warning ? "Systemwarnung" : "Systemfehler");
  const CodeText* found = nullptr;
  for (const CodeText& t : kTexts)
    if (t.code == code) found = &t;
  if (found != nullptr) {
    std::snprintf(out->shortText, sizeof out->shortText, "%s", found->error);
    std::snprintf(out->text, sizeof out->text, "Bereich:\t%s\rFehler:\t%s", found->area,
                  found->error);
  } else {
    // The absolute value of INT_MIN does not fit an int; print it unsigned.
    unsigned mag = code < 0 ? 0u - unsigned(code) : unsigned(code);
    std::snprintf(out->shortText, sizeof out->shortText, "unbekannt (%u)", mag);
    std::snprintf(out->text, sizeof out->text, "Fehler:\t%s", out->shortText);
  }
  return 0;
}

int SysErrSetFileName(const char* name) {
  if (name == nullptr) name = "";
  size_t n = std::strlen(name);
  if (n >= sizeof gErrFile) return 0;
  std::memcpy(gErrFile, name, n + 1);
  return 1;
}

int SysErrReport(uint32_t kind, int code, int32_t, int32_t, int32_t, int32_t) {
  SysErrTexts texts;
  SysErrMessage(kind, code, &texts);
  if ((kind & kSysErrNoFile) != 0 || gErrFile[0] == '\0') return 0;
  const char* body = texts.text[0] != '\0' ? texts.text : texts.shortText;
  if (body[0] == '\0') return 0;

  tSysHandle h = kSysNullHandle;
  int rc = SysFileOpen(&h, gErrFile, kSysFileRead | kSysFileWrite | kSysFileCreate |
                                         kSysFileSequential);
  if (rc < 0) return rc;
  if (SysFileLock(h, 0, 1, 1) != 0) {
    SysFileClose(h);
    return -kWinErrLockViolation;
  }
  char date[25];
  SysTimeAscText(date, SysTimeNow());
  char head[128];
  int hn = std::snprintf(head, sizeof head, "%s - %s\r\n", kProduct, date);
  uint64_t at = SysFileSize64(h);
  rc = Append(h, head, uint32_t(hn), &at);
  if (rc == 0) rc = Append(h, "    ", 4, &at);
  if (rc == 0) rc = Append(h, body, uint32_t(std::strlen(body)), &at);
  if (rc == 0) rc = Append(h, "\r\n\r\n", 4, &at);
  SysFileLock(h, 0, 1, 0);
  SysFileClose(h);
  return rc;
}
