// pf_dir.h - directories, file status and disk space.
// Owns: directory reading, status of named files, making and removing
// directories, the current and temporary directory, file-system space.
// Names are passed as the file system takes them (the foundation converts).
// Times are Windows file times: 100 ns units since 1601-01-01 UTC.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/pf_handle.h"

// The Windows attribute bits this layer can tell. Linux has no system or
// archive bit; hidden means a name that begins with '.'.
inline constexpr uint32_t kPfAttrReadOnly = 0x01;
inline constexpr uint32_t kPfAttrHidden = 0x02;
inline constexpr uint32_t kPfAttrDirectory = 0x10;
inline constexpr uint32_t kPfAttrNormal = 0x80;   // none of the others

struct PfFileInfo {
  uint32_t attrs;        // kPfAttr* bits
  uint64_t size;
  uint64_t writeTime;
  uint64_t createTime;   // birth time where the file system keeps one, else write time
  uint64_t accessTime;
  bool readable;         // it has a read bit and the caller may read it
  bool writable;         // it has a write bit and the caller may write it
};

// Status of the file or directory at path. Returns 0, or minus the Windows
// error (2 file not found, 3 when a directory on the way is missing).
int PfStatPath(const char* path, PfFileInfo* out);

// Times of an open file (handle of pf_file.h): write, creation and access
// time as in PfFileInfo. 0 or minus the Windows error.
int PfFileGetTimes(tSysHandle h, uint64_t* writeTime, uint64_t* createTime,
                   uint64_t* accessTime);
// Sets the last-access (which 0) or last-write (which 1) time of an open
// file. Linux cannot set a creation time: which 2 gives -kWinErrNotSupported.
int PfFileSetTime(tSysHandle h, int which, uint64_t t);

// Directory reading. An open scan belongs to one thread.
struct PfDir;
// Opens the directory; 0 or minus the Windows error (3 when it is missing).
int PfDirOpen(const char* path, PfDir** out);
// Next entry: its name into name (capacity nameSize) and its status into
// info. Returns 1, 0 at the end, or minus the Windows error. "." and ".."
// come back as directories like any other entry; a name that does not fit
// in nameSize is skipped. Entries that vanish while being read are skipped.
int PfDirNext(PfDir* d, char* name, size_t nameSize, PfFileInfo* info);
void PfDirClose(PfDir* d);   // null does nothing

// 0 or minus the Windows error (183 when the name exists).
int PfMakeDir(const char* path);
// 0 or minus the Windows error (145 when the directory is not empty).
int PfRemoveDir(const char* path);

// The current directory, without a trailing '/'. Returns its length, or
// minus the Windows error (122 when it does not fit in size).
int PfCurDir(char* buf, size_t size);
// The temporary directory ($TMPDIR when set and absolute, else /tmp) with a
// trailing '/'. Returns its length, or minus the Windows error.
int PfTempDir(char* buf, size_t size);

// Total and available bytes of the file system that holds path (available
// to an unprivileged caller). 0 or minus the Windows error.
int PfDiskSpace(const char* path, uint64_t* total, uint64_t* avail);

// Conversions between Windows file times and Unix seconds + nanoseconds.
uint64_t PfFileTimeFromUnix(int64_t sec, int64_t nsec);
void PfFileTimeToUnix(uint64_t t, int64_t* sec, int64_t* nsec);

// The Windows drive kinds of GetDriveType.
inline constexpr int kPfDriveUnknown = 0, kPfDriveNoRootDir = 1, kPfDriveRemovable = 2,
                     kPfDriveFixed = 3, kPfDriveRemote = 4, kPfDriveCdRom = 5,
                     kPfDriveRamDisk = 6;
// What kind of drive holds path (statfs): kPfDriveFixed for the local disk
// file systems (ext2-4, xfs, btrfs, f2fs, jfs, reiserfs, zfs, bcachefs,
// FAT, exFAT, NTFS, overlay over them) on a device that is not removable
// (kPfDriveRemovable when it is); kPfDriveRamDisk for tmpfs and ramfs;
// kPfDriveRemote for network file systems and FUSE;
// kPfDriveCdRom for iso9660 and udf; kPfDriveNoRootDir when path cannot be
// reached; kPfDriveUnknown for anything else (proc, sysfs, ...).
int PfDriveType(const char* path);
