// files.h - the installer's file names, current directory and directory scan.
// Owns: the file-name mode, the name conversions in and out, InstFind.
// Not here: the system calls (platform/pf_dir.h).
// Linux counts as the NT family: names reach the system as file-system
// bytes, with no code-page conversion. Two bits of the open flag word of
// foundation/file.h count here: kSysFileNameProg (0x800, the name is in the
// program's 8-bit set: swapped to OEM on the way in and back on the way out)
// and kSysFileTimeUtc (0x4000, entry times stay UTC).
// A scan follows the Windows wildcard rules ('*' any run, '?' one character,
// ASCII letters compared without case, "*.*" every name); '\' and '/' both
// separate the directory part from the name pattern. Hidden means a name
// that begins with '.'. One thread, no locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/file.h"
#include "foundation/systime.h"
#include "platform/pf_dir.h"

// Chooses the file-name mode; called once before anything else. On Linux
// the names always pass unchanged, so there is nothing to switch.
void InstFileApiMode();

// Copies name into buf (size bytes) and with kSysFileNameProg swaps it to
// OEM in place. Returns buf, or null (buf empty when size > 0) when name is
// null or does not fit whole: a cut name would name another file.
char* InstFileNameIn(const char* name, char* buf, size_t size, uint32_t flags);

// Copies at most size - 1 bytes of name and a terminator into buf (name and
// buf may be the same), and with kSysFileNameProg swaps them from OEM to the
// program's set. Returns the length copied; 0 when size is 0.
size_t InstFileNameOut(char* buf, const char* name, uint32_t flags, size_t size);

// The whole current directory (no trailing '/') into buf, converted as
// InstFileNameOut. Returns its length, or minus the Windows error
// (-122 when it does not fit whole; buf is then empty).
int InstFileCurDir(char* buf, size_t size, uint32_t flags);

// One directory entry; names longer than 127 characters are cut.
struct InstFindEntry {
  char name[128];        // terminated, converted back by the scan's name flags
  uint32_t attrs;        // the system's attribute bits (kPfAttr*)
  uint32_t size;         // low 32 bits of the file size
  SysDate writeDate;     // each stamp local unless kSysFileTimeUtc; a zero
  SysClock writeTime;    // file time gives zero date and time; hundredths 0
  SysDate createDate;
  SysClock createTime;
  SysDate accessDate;
  SysClock accessTime;
};

// A scan record: from InstFindOpen to InstFindClose.
struct InstFind {
  char* pattern;         // the whole converted pattern, never cut
  uint32_t mask;         // the hidden, system and directory bits allowed
  int first;             // 1 until the system scan has started
  uint32_t flags;        // name flags
  PfDir* scan;           // the system's scan, null before it starts
  char foundName[256];   // the system's find data: the raw name and status
  PfFileInfo found;
};

// A scan for pattern (a directory part and a name pattern; null or empty
// means "*.*"), converted by flags. Null without memory.
InstFind* InstFindOpen(const char* pattern, uint32_t mask, uint32_t flags);

// The next entry that matches and whose hidden, system and directory bits
// are all allowed by the mask (mask 0: plain files only) -> 1; 0 when there
// are no more or the scan cannot start (a later call tries again).
int InstFindNext(InstFind* f, InstFindEntry* e);

// Ends the system scan when one was started and frees the record; null does
// nothing.
void InstFindClose(InstFind* f);
