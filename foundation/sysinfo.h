// sysinfo.h - the running system and the program's identity values.
// Owns: the operating-system test and name, computer and user name, the
// process id, the identity values read by SysInfoGet and set by SysInfoSet
// (program kind, version texts, temporary and program directory), and the
// remote-session query.
// The identity values are process-wide and set at start-up, before other
// threads run; later they are only read.
// Every call that writes a caller's buffer takes its size and never writes
// past it; a text that does not fit is cut to size - 1 characters.
#pragma once

#include <cstdint>

// Operating-system bits of SysInfoOsTest.
inline constexpr uint32_t kSysOsWin95 = 0x01;
inline constexpr uint32_t kSysOsWin98 = 0x02;
inline constexpr uint32_t kSysOsWinMe = 0x04;
inline constexpr uint32_t kSysOsNt4 = 0x08;
inline constexpr uint32_t kSysOsWin2000 = 0x10;
inline constexpr uint32_t kSysOsWinXp = 0x20;
inline constexpr uint32_t kSysOsServer2003 = 0x40;
// The NT family: the set Linux belongs to.
inline constexpr uint32_t kSysOsNtFamily = 0x78;

// Identity value types of SysInfoGet / SysInfoSet.
inline constexpr int kSysInfoOsName = 0;        // get only
inline constexpr int kSysInfoKind = 1;          // program kind, <= 23 characters
inline constexpr int kSysInfoVersionA = 3;      // <= 11 characters
inline constexpr int kSysInfoVersionB = 4;      // <= 11 characters
inline constexpr int kSysInfoShort = 7;         // <= 7 characters
inline constexpr int kSysInfoInt1 = 8;          // integers
inline constexpr int kSysInfoInt2 = 9;
inline constexpr int kSysInfoTempDir = 18;      // <= 127 characters
inline constexpr int kSysInfoProgramDir = 19;   // <= 255 characters

// 1 when the running system is in flags. Linux counts as the NT family: it
// passes when any of kSysOsNtFamily is asked for (so start-up's 0x7F test
// passes), and fails a test for the 95/98/ME line only.
int SysInfoOsTest(uint32_t flags);

// Name of the running system, "Linux %u.%u" with the kernel's major and
// minor number ("Linux" alone when the kernel cannot be asked). Nonzero.
int SysInfoOsName(char* buf, uint32_t size);

// Computer name (the short host name) into buf; callers pass 16 bytes, and a
// longer name is cut to size - 1 characters. 1, or 0 (buf empty) when the
// name cannot be read.
int SysInfoComputerName(char* buf, uint32_t size);

// Name of the user the process runs as; 1, or 0 (buf empty).
int SysInfoUserName(char* buf, uint32_t size);

uint32_t SysInfoProcessId();

// Reading (mode 0) or setting an integer system setting this build does
// not support: always 0; *value is left alone.
int SysInfoStubValue(int mode, int32_t* value);

// Identity value of type. The text goes into buf when it is not null (cut
// to size - 1); the result is the number:
//   0 the system's name; 1 the program kind (default "<unknown>");
//   3, 4 version texts A and B (defaults "x.x.xx " and "x.x.xx"), as a
//     number the digits of the text read as one decimal number ("1.8.12"
//     gives 1812); 7 the short text, as a number its leading decimal number;
//   8, 9 the two integers (text: decimal);
//   10, 11, 12, 13 from version text A: the digit at position 0, the digit
//     at position 2, the two-digit number at positions 4 and 5, the
//     character at position 6 (its code); 14, 15, 16 the same first three of
//     version text B (text: those characters; a position that is no digit
//     counts 0);
//   18 the temporary directory; 19 the program directory;
//   17 and every other type: empty text and 0.
int64_t SysInfoGet(char* buf, uint32_t size, int type);

// Sets a text type (1, 3, 4, 7, 18, 19) from the terminated text value, or
// an integer type (8, 9) from *(const int32_t*)value. Nonzero; 0 when value
// is null, the text is longer than the type's limit, or the type cannot be
// set (then nothing changes). Start-up only.
int SysInfoSet(const void* value, int type);

// Client name and address of a remote-desktop session. There are no remote
// sessions on this platform: 0, and both buffers (those not null) empty.
int SysInfoRemoteClient(char* name, uint32_t nameSize, char* addr, uint32_t addrSize);
