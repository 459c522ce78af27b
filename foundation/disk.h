// disk.h - free and total space of the disk, and the drive list.
// There are no drive letters here: the one drive, "C", is the file system
// that holds the current directory; a drive of 0 means that one too.
#pragma once

#include <cstdint>

// Selector bits of SysFileDiskFree.
inline constexpr int kSysDiskFree = 0;    // selector & 0x0F: 0 free bytes ...
inline constexpr int kSysDiskTotal = 1;   // ... 1 total bytes
inline constexpr int kSysDiskKB = 0x10;   // the value in KB (rounded down)

// Free (or total) space of the drive, as bytes or with 0x10 as KB. Free
// space is what an unprivileged caller may use. A value above 32 bits
// saturates at 0xFFFFFFFF, so large disks must be asked in KB. Returns 0
// for an unknown drive or a failed query.
uint32_t SysFileDiskFree(int drive, int selector);

// The current drive letter ('C'); *mask gets bit 2 (C:) set. mask may be null.
int SysFileDrives(uint32_t* mask);

