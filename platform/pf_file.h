// pf_file.h - files with the Windows rules for sharing, locks and errors.
// Owns: the file object behind a tSysHandle, positional I/O, share modes,
// byte-range locks, delete-on-close, delete and rename of names, directory
// sync. The open flag word and name conversion live in foundation/file.h.
//
// Share modes are emulated with open-file-description locks on reserved
// bytes far beyond any real offset, so they hold between handles of one
// process and between processes, and a crash releases them. An open
// succeeds only if its access is allowed by the sharing of every existing
// handle and the access of every existing handle is allowed by its sharing;
// otherwise it fails with -kWinErrSharingViolation before it changes the
// file (a refused truncating open never empties it).
//
// Every call returns 0 or a count on success and minus a Windows error
// number on failure. A handle that is null or not a file gives
// -kWinErrInvalidHandle. A handle may be used by several threads as long
// as they do not interleave a positioning call and the transfer that
// depends on it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/pf_handle.h"

// Access asked for (a bit set), and what the open denies to others.
inline constexpr uint32_t kPfAccessRead = 0x1;
inline constexpr uint32_t kPfAccessWrite = 0x2;
inline constexpr uint32_t kPfDenyRead = 0x1;
inline constexpr uint32_t kPfDenyWrite = 0x2;

enum class PfCreate : uint8_t {
  kOpenExisting,       // missing: error 2 (or 3 when the directory is missing)
  kOpenAlways,         // create when missing
  kCreateNew,          // fail with 80 when it exists
  kCreateAlways,       // create, or empty an existing file
  kTruncateExisting,   // empty an existing file; missing is an error
};

// Options of an open.
inline constexpr uint32_t kPfOptWriteThrough = 0x1;   // O_DSYNC
inline constexpr uint32_t kPfOptSequential = 0x2;     // read-ahead hint
inline constexpr uint32_t kPfOptRandom = 0x4;         // no read-ahead
inline constexpr uint32_t kPfOptDeleteOnClose = 0x8;  // unlink when this handle closes
// Every write goes to the end of the file as one piece (O_APPEND), whatever
// the position; afterwards the position is the end. For log files that
// several handles write at once.
inline constexpr uint32_t kPfOptAppend = 0x10;
// A file this open creates is readable and writable by its owner only
// (0600), not by everyone the umask allows; an existing file keeps its mode.
inline constexpr uint32_t kPfOptOwnerOnly = 0x20;

struct PfFileOpenSpec {
  uint32_t access = 0;   // kPfAccess*
  uint32_t deny = 0;     // kPfDeny*
  PfCreate create = PfCreate::kOpenExisting;
  uint32_t options = 0;  // kPfOpt*
};

// Opens path; on success *out is the new handle (position 0), else null.
// Directories cannot be opened (-kWinErrAccessDenied).
int PfFileOpen(tSysHandle* out, const char* path, const PfFileOpenSpec& spec);

// Transfers at the handle's position and move it by the count. A read at or
// past the end returns 0. Counts above 0x7FFFF000 are cut to that (one
// call never moves more). A short write returns the count written.
int PfFileRead(tSysHandle h, void* buf, uint32_t n);
int PfFileWrite(tSysHandle h, const void* buf, uint32_t n);
// The same at offset off; the position ends behind the bytes moved.
int PfFileReadAt(tSysHandle h, void* buf, uint32_t n, uint64_t off);
int PfFileWriteAt(tSysHandle h, const void* buf, uint32_t n, uint64_t off);

// Sets the position (beyond the end is allowed) / reads it.
int PfFileSeek(tSysHandle h, uint64_t off);
int PfFileTell(tSysHandle h, uint64_t* pos);
int PfFileSize(tSysHandle h, uint64_t* size);
// The identity of a file (device and inode): two names or handles of one
// file (hard links) have the same. Of an open handle / of a name.
struct PfFileId {
  uint64_t dev = 0, ino = 0;
  bool operator==(const PfFileId& o) const { return dev == o.dev && ino == o.ino; }
};
int PfFileIdentity(tSysHandle h, PfFileId* id);
int PfFileIdentityOf(const char* path, PfFileId* id);
// Positions at off and sets the end of the file there (cuts or extends).
int PfFileSetEnd(tSysHandle h, uint64_t off);
// Data to disk (fdatasync).
int PfFileFlush(tSysHandle h);
// Allocates disk space for bytes [off, off + len) (posix_fallocate), so the
// file reaches at least off + len and a full disk shows now, not at a later
// write. A file system that cannot allocate gets zeros written instead.
int PfFileAllocate(tSysHandle h, uint64_t off, uint64_t len);

// Byte-range lock of one handle, exclusive against every other handle in
// any process; never waits. A refused lock is -kWinErrLockViolation.
// Unlocking a range that is not locked succeeds. len = 0 does nothing.
int PfFileLockRange(tSysHandle h, uint64_t off, uint64_t len);
int PfFileUnlockRange(tSysHandle h, uint64_t off, uint64_t len);

// Removes / renames a name. A file that some handle holds open is refused
// with -kWinErrSharingViolation, as on Windows; a rename never replaces an
// existing target (-kWinErrAlreadyExists).
int PfFileDelete(const char* path);
int PfFileMove(const char* from, const char* to);
// Renames from to to, replacing an existing to in one step (MoveFileEx with
// MOVEFILE_REPLACE_EXISTING): a reader sees the old file or the new one,
// never neither. Either name held open by some handle is refused with
// -kWinErrSharingViolation; a directory as to is refused with
// -kWinErrAccessDenied. To make the change durable, PfFileSyncDir(to).
int PfFileReplace(const char* from, const char* to);

// Makes the directory that holds fileName durable (fsync of the directory),
// after a file in it was created, renamed or removed.
int PfFileSyncDir(const char* fileName);

// The descriptor of a file handle, or -1. For platform code only (mapping a
// file, fault injection); callers must not close it.
int PfFileFd(tSysHandle h);
