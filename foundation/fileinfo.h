// fileinfo.h - file times and the attribute word of a named file.
// Times are kept by the system in UTC; the packed calls convert to and from
// local time unless told otherwise.
#pragma once

#include <cstdint>

#include "foundation/systime.h"
#include "platform/pf_handle.h"

// Time selectors.
inline constexpr int kSysFileTimeAccess = 0;
inline constexpr int kSysFileTimeWrite = 1;
inline constexpr int kSysFileTimeCreate = 2;   // birth time where kept, else write time
inline constexpr int kSysFileTimeNone = 3;     // SysFileSetTime: change nothing

// Bits of the attribute word of SysFileGetAttr.
inline constexpr uint32_t kSysAttrHidden = 0x02;      // name begins with '.'
inline constexpr uint32_t kSysAttrSystem = 0x04;      // never set on Linux
inline constexpr uint32_t kSysAttrDirectory = 0x10;
inline constexpr uint32_t kSysAttrArchive = 0x20;     // never set on Linux
inline constexpr uint32_t kSysAttrReadable = 0x100;
inline constexpr uint32_t kSysAttrWritable = 0x200;   // a read-only file lacks it

// Time type of the open file as local packed date and clock (hundredths 0).
// A zero time gives zero date and clock. Nonzero on success; 0 for a bad
// handle or selector, or a year outside 1900 to 2154.
int SysFileGetTime(tSysHandle file, SysDate* date, SysClock* clock, int type);
// The raw 64-bit UTC time (100 ns since 1601). Nonzero on success.
int SysFileGetTime64(tSysHandle file, uint64_t* t, int type);

// Sets the time chosen by flags & 3 from date and clock, taken as local time
// unless flags has kSysFileTimeUtc (0x4000). Nonzero on success (also for
// selector 3, which changes nothing); 0 on failure, which includes the
// creation time: Linux cannot set it.
int SysFileSetTime(tSysHandle file, const SysDate* date, const SysClock* clock, uint32_t flags);
// The same with a 64-bit UTC time; selector as flags & 3 above.
int SysFileSetTime64(tSysHandle file, int selector, uint64_t t);

// Attribute word of the named file or directory (name converted by flags).
// Returns 0, or minus the Windows error (-2 missing, -3 path missing).
int SysFileGetAttr(const char* name, uint32_t* attr, uint32_t flags);
