// dir.h - directories and directory scans.
// Names go in and come back converted by the name flags of file.h; '\' and
// '/' both separate. A scan follows the Windows wildcard rules: '*' and '?'
// as in SysStrMatch, case folded, and "*.*" matches every name (also one
// without a dot). Hidden means a name that begins with '.'.
// A scan record belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/file.h"

struct PfDir;

// Attribute bits of entries and of the scan mask (Windows values).
inline constexpr uint32_t kSysFindReadOnly = 0x01;
inline constexpr uint32_t kSysFindHidden = 0x02;
inline constexpr uint32_t kSysFindSystem = 0x04;      // never set on Linux
inline constexpr uint32_t kSysFindDirectory = 0x10;
inline constexpr uint32_t kSysFindNormal = 0x80;      // none of the others

struct SysFileFindEntry {
  char name[256];        // terminated, converted by the scan's name flags
  uint32_t attrs;        // kSysFind* bits
  uint64_t size;
  uint64_t writeTime;    // 100 ns since 1601 UTC
  uint64_t createTime;
  uint64_t accessTime;
};

struct SysFileFind {
  uint32_t mask;         // hidden, system and directory bits allowed
  bool first;            // the directory is not opened yet
  uint32_t flags;        // name flags
  PfDir* scan;           // null before the first call and after the end
  char path[kSysFileNameMax + 1];   // the search path, as given
  char dir[kSysFileNameMax + 1];    // its directory part, converted
  char pattern[kSysFileNameMax + 1];   // its name part
};

// The temporary (with a trailing '/') or current directory (without), into
// buf (256 bytes), converted by flags. Return the length, or minus the
// Windows error.
int SysFileTempDir(char (&buf)[256], uint32_t flags);
int SysFileCurDir(char (&buf)[256], uint32_t flags);

// 0 or minus the Windows error (-183 exists, -145 not empty, -3 no path).
int SysFileMakeDir(const char* name, uint32_t flags);
int SysFileRemoveDir(const char* name, uint32_t flags);

// A scan of dir (null: the pattern carries its own directory part) for the
// names matching pattern ("*.*" when empty or null). The search path is dir,
// a separator and the pattern; null when it exceeds 255 characters or memory
// runs out. A missing directory shows as a scan that finds nothing.
SysFileFind* SysFileFindOpen(const char* dir, const char* pattern, uint32_t mask,
                             uint32_t flags);

// The next matching entry -> 1, or 0 when there are no more. An entry is
// skipped unless each of its hidden, system and directory bits is also set
// in the mask (mask 0: plain files only; 0x16: everything).
int SysFileFindNext(SysFileFind* f, SysFileFindEntry* e);

// Ends the scan and frees the record; null does nothing.
void SysFileFindClose(SysFileFind* f);
