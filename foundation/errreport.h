// errreport.h - the central error report: German texts for a code, and an
// optional error file.
// Owns: the product name, the error-file name, the message texts by code.
// Not here: the server's error log (srvcore), which has its own texts.
// In this server nothing sets the error-file name, so a report only builds
// its texts; tests set a file to see the lines it writes.
#pragma once

#include <cstdint>

// Bits of SysErrReport's kind besides the class in its low four bits.
inline constexpr uint32_t kSysErrClassMask = 0x0F;
inline constexpr uint32_t kSysErrClassWarning = 1;   // any other class: error
inline constexpr uint32_t kSysErrNoFile = 0x20000;
inline constexpr uint32_t kSysErrNoNotify = 0x40000;

// The three texts of a report; each buffer is large enough for every text
// this library builds, and they are always terminated.
struct SysErrTexts {
  char title[64];        // product name, " - ", "Systemwarnung" or "Systemfehler"
  char text[192];        // "Bereich:\t<area>\rFehler:\t<error text>"
  char shortText[96];    // the error text
};

// The texts for code under class kind & kSysErrClassMask (1 warning, else
// error). Codes the table does not know give the error text
// "unbekannt (<|code|>)" and a text without the area line. Always 0.
int SysErrMessage(uint32_t kind, int code, SysErrTexts* out);

// Reports code: builds the texts and, unless kind has kSysErrNoFile or no
// error-file name is set, appends to the error file (opened read/write,
// created when missing; byte 0 locked with waiting while writing):
//   "<product> - Www Mmm dd hh:mm:ss yyyy\r\n" (local time, English names,
//   day padded with a blank), then "    <text>\r\n\r\n".
// The arguments are what the report's hooks would receive; nothing sets
// hooks in this server, so they go unused. Returns 0, or minus the Windows
// error of the file step.
// Any thread may call it; writers of one file serialise on its lock.
int SysErrReport(uint32_t kind, int code, int32_t arg1 = 0, int32_t arg2 = 0,
                 int32_t extra1 = 0, int32_t extra2 = 0);

// Sets the error-file name (null or "" = none); names longer than 255
// characters are refused with 0. 1 when set. For tests and tools: the
// server keeps the default, no file.
int SysErrSetFileName(const char* name);
