// file.cpp - the flag-word open and the thin file calls over platform/.
// Owns: the meaning of the open flag word, name conversion, the retry loops
// of SysFileLock and SysFileTempCreate, the file error-code table.
// Not here: share modes, positions, descriptors (platform/pf_file.cpp).
#include "foundation/file.h"

#include <cstdio>
#include <cstring>

#include "foundation/chartab.h"
#include "foundation/path.h"
#include "foundation/sysinfo.h"
#include "foundation/syserr.h"
#include "foundation/systime.h"
#include "platform/pf_clock.h"
#include "platform/pf_dir.h"
#include "platform/pf_file.h"
#include "platform/pf_winerr.h"

namespace {

// Create-only takes precedence over truncate, and has no effect unless the create flag is set too.
PfCreate CreateMode(uint32_t flags) {
  if (flags & kSysFileCreate) {
    if (flags & kSysFileCreateOnly) return PfCreate::kCreateNew;
    return (flags & kSysFileTruncate) ? PfCreate::kCreateAlways : PfCreate::kOpenAlways;
  }
  return (flags & kSysFileTruncate) ? PfCreate::kTruncateExisting : PfCreate::kOpenExisting;
}

// Write of n = 0: cut the file at off.
int CutAt(tSysHandle h, uint64_t off) {
  int rc = PfFileSetEnd(h, off);
  // Any success becomes 0, matching a write of zero bytes.
  return rc < 0 ? rc : 0;
}

}  // namespace

// The OEM <-> ANSI step of the names has no counterpart here: the file
// system takes the bytes as they are, so kSysFileNameAnsi changes nothing.
int SysFileNameIn(char (&out)[kSysFileNameMax + 1], const char* name, uint32_t flags) {
  // Terminated first, so the caller has a valid empty string on failure as well. A name that is
  // too long is refused, not cut, since a shortened name could mean another file.
  out[0] = 0;
  if (!name) return -kWinErrInvalidParameter;
  const size_t n = std::strlen(name);
  if (n > kSysFileNameMax) return -kWinErrFilenameExcedRange;
  std::memcpy(out, name, n + 1);
  if (flags & kSysFileNameProg) SysStrConvOem(out);
  // After the swap: it never moves a byte below 0x80.
  for (size_t i = 0; i < n; ++i)
    if (out[i] == '\\') out[i] = '/';
  return 0;
}

// Unlike SysFileNameIn this cuts a long name to size - 1 bytes and returns the length after
// cutting. A null name gives an empty string.
size_t SysFileNameOut(char* out, size_t size, const char* name, uint32_t flags) {
  if (!out || size == 0) return 0;
  size_t n = name ? std::strlen(name) : 0;
  if (n > size - 1) n = size - 1;
  std::memcpy(out, name ? name : "", n);
  out[n] = 0;
  if (flags & kSysFileNameProg) SysStrConvOem(out);
  return n;
}

// Returns 0 or 1 for an open file and a negative error otherwise. The caller's handle stays null
// until every step has succeeded.
int SysFileOpen(tSysHandle* h, const char* name, uint32_t flags) {
  *h = kSysNullHandle;
  char path[kSysFileNameMax + 1];
  if (int rc = SysFileNameIn(path, name, flags)) return rc;

  PfFileOpenSpec spec;
  // The read and write flags are handed on as they are, so their bit values must agree with those
  // of the platform layer's access field.
  spec.access = flags & (kSysFileRead | kSysFileWrite);
  spec.deny = ((flags & kSysFileDenyRead) ? kPfDenyRead : 0) |
              ((flags & kSysFileDenyWrite) ? kPfDenyWrite : 0);
  spec.create = CreateMode(flags);
  if (flags & kSysFileWriteThrough) spec.options |= kPfOptWriteThrough;
  if (flags & kSysFileSequential) spec.options |= kPfOptSequential;
  if (flags & kSysFileRandom) spec.options |= kPfOptRandom;
  if (flags & kSysFileDeleteOnClose) spec.options |= kPfOptDeleteOnClose;
  if (flags & kSysFileAppend) spec.options |= kPfOptAppend;
  if (flags & kSysFileOwnerOnly) spec.options |= kPfOptOwnerOnly;

  tSysHandle f = kSysNullHandle;
  if (int rc = PfFileOpen(&f, path, spec)) return rc;
  uint64_t size = 0;
  // Without a size neither the seek to the end nor the result can be settled, so the file is
  // closed again and the error returned.
  if (int rc = PfFileSize(f, &size)) {
    PfClose(f);
    return rc;
  }
  if (flags & kSysFileSeekEnd) PfFileSeek(f, size);
  *h = f;
  // 1 means opened with the create flag and empty. An existing file of length 0 gives 1 too, so it
  // does not prove that the file is new.
  return (flags & kSysFileCreate) && size == 0 ? 1 : 0;
}

// Tries up to 64 names and returns 0 with the open handle and its name, or -1. nameBuf is required
// despite the null checks, because without it the first try gives up.
int SysFileTempCreate(tSysHandle* h, const char* dir, char* nameBuf, size_t nameSize,
                      uint32_t extraFlags) {
  *h = kSysNullHandle;
  if (nameBuf && nameSize > 0) nameBuf[0] = 0;
  char base[kSysFileNameMax + 1] = "";
  if (dir && *dir) {
    if (std::strlen(dir) > kSysFileNameMax) return -1;
    std::strcpy(base, dir);
  } else {
    // Without a dir argument the configured directory comes first, then the platform's. If both
    // are empty, the name has no directory part and is relative to the current one.
    SysInfoGet(base, sizeof base, kSysInfoTempDir);   // the configured one
    if (!base[0] && PfTempDir(base, sizeof base) < 0) base[0] = 0;
  }
  if (base[0] && SysFilePathAddSlash(base, sizeof base) != 0) return -1;

  const uint32_t flags = extraFlags | 0x113F801Fu;
  const uint32_t stamp = uint32_t(SysTimeNowUnix(0));
  for (uint32_t i = 0; i < 64; ++i) {
    char name[kSysFileNameMax + 2];
    // Each second has its own 64 numbers: stamp s covers s * 64 to s * 64 + 63, and the next
    // second begins right after. The product wraps at 32 bits, which keeps the name at eight hex
    // digits.
    const int len = std::snprintf(name, sizeof name, "%st52_%08x.tmp", base, stamp * 64 + i);
    // A name that cannot be held will not fit on the next try either.
    if (len < 0 || size_t(len) > kSysFileNameMax || !nameBuf || size_t(len) >= nameSize) return -1;
    tSysHandle f;
    int rc = SysFileOpen(&f, name, flags);
    // Only a result of 1 is accepted. On 0 the file was opened but does not count as new, so it is
    // closed and the next number tried; on an error f is null and there is nothing to close.
    if (rc == 1) {
      std::memcpy(nameBuf, name, size_t(len) + 1);
      *h = f;
      return 0;
    }
    if (rc >= 0) SysFileClose(f);
    PfSleepMs(20);
  }
  return -1;
}

int SysFileRead(tSysHandle h, void* buf, uint32_t n) { return PfFileRead(h, buf, n); }

// A write of no bytes is not a no-op: it cuts the file at the current position. Callers with a
// possibly empty buffer must check the length first.
int SysFileWrite(tSysHandle h, const void* buf, uint32_t n) {
  if (n == 0) {
    uint64_t pos = 0;
    if (int rc = PfFileTell(h, &pos)) return rc;
    return CutAt(h, pos);
  }
  return PfFileWrite(h, buf, n);
}

int SysFileReadAt(tSysHandle h, void* buf, uint32_t n, uint32_t off) {
  return PfFileReadAt(h, buf, n, off);
}

int SysFileReadAt64(tSysHandle h, void* buf, uint32_t n, uint64_t off) {
  return PfFileReadAt(h, buf, n, off);
}

int SysFileWriteAt(tSysHandle h, const void* buf, uint32_t n, uint32_t off) {
  return SysFileWriteAt64(h, buf, n, off);
}

int SysFileWriteAt64(tSysHandle h, const void* buf, uint32_t n, uint64_t off) {
  // The same rule at an explicit offset: n = 0 with off = 100 sets the end of the file to 100.
  if (n == 0) return CutAt(h, off);
  return PfFileWriteAt(h, buf, n, off);
}

// The 32-bit forms drop the high half. Failure still shows as 0xFFFFFFFF, but a position of 4 GB +
// 5 comes back as 5, so large files need the 64-bit calls.
uint32_t SysFileSeek(tSysHandle h, uint32_t off) { return uint32_t(SysFileSeek64(h, off)); }

// Returns the position read back after the move rather than off itself; UINT64_MAX means that
// either step failed.
uint64_t SysFileSeek64(tSysHandle h, uint64_t off) {
  if (PfFileSeek(h, off) != 0) return UINT64_MAX;
  return SysFileTell64(h);
}

uint32_t SysFileTell(tSysHandle h) { return uint32_t(SysFileTell64(h)); }

uint64_t SysFileTell64(tSysHandle h) {
  uint64_t pos = 0;
  return PfFileTell(h, &pos) == 0 ? pos : UINT64_MAX;
}

uint32_t SysFileSize(tSysHandle h) { return uint32_t(SysFileSize64(h)); }

// Failure is UINT64_MAX, not a negative code, so a caller must compare against that before using
// the value as an offset.
uint64_t SysFileSize64(tSysHandle h) {
  uint64_t size = 0;
  return PfFileSize(h, &size) == 0 ? size : UINT64_MAX;
}

int SysFileTruncate(tSysHandle h, uint32_t off) { return PfFileSetEnd(h, off); }

int SysFileTruncate64(tSysHandle h, uint64_t off) { return PfFileSetEnd(h, off); }

int SysFileFlush(tSysHandle h) { return PfFileFlush(h); }

void SysFileClose(tSysHandle h) { PfClose(h); }

int SysFileDelete(const char* name, uint32_t flags) {
  char path[kSysFileNameMax + 1];
  if (int rc = SysFileNameIn(path, name, flags)) return rc;
  return PfFileDelete(path);
}

// Both names are converted under the same flags before the file system is touched, so a bad new
// name leaves the old file where it was.
int SysFileMove(const char* oldName, const char* newName, uint32_t flags) {
  char from[kSysFileNameMax + 1], to[kSysFileNameMax + 1];
  if (int rc = SysFileNameIn(from, oldName, flags)) return rc;
  if (int rc = SysFileNameIn(to, newName, flags)) return rc;
  return PfFileMove(from, to);
}

int SysFileReplace(const char* oldName, const char* newName, uint32_t flags) {
  char from[kSysFileNameMax + 1], to[kSysFileNameMax + 1];
  if (int rc = SysFileNameIn(from, oldName, flags)) return rc;
  if (int rc = SysFileNameIn(to, newName, flags)) return rc;
  return PfFileReplace(from, to);
}

int SysFileIdentity(tSysHandle h, PfFileId* id) { return PfFileIdentity(h, id); }

int SysFileNameIdentity(const char* name, uint32_t flags, PfFileId* id) {
  char path[kSysFileNameMax + 1];
  if (int rc = SysFileNameIn(path, name, flags)) return rc;
  return PfFileIdentityOf(path, id);
}

int SysFileSyncDir(const char* name, uint32_t flags) {
  char path[kSysFileNameMax + 1];
  if (int rc = SysFileNameIn(path, name, flags)) return rc;
  return PfFileSyncDir(path);
}

// Mode 0 unlocks, 1 waits for the range, any other value tries once. The result is only 0 or -1;
// the Windows error is not passed on.
int SysFileLock(tSysHandle h, uint32_t off, uint32_t len, int mode) {
  if (mode == 0) return PfFileUnlockRange(h, off, len) == 0 ? 0 : -1;
  for (;;) {
    int rc = PfFileLockRange(h, off, len);
    if (rc == 0) return 0;
    // Only a lock held by someone else is worth waiting for.
    if (mode != 1 || rc != -kWinErrLockViolation) return -1;
    // Polls four times a second with no time limit, so a caller in mode 1 blocks for as long as
    // the other holder keeps the range.
    PfSleepMs(250);
  }
}

int SysFileErrCode(int negWinErr) {
  // Expects 0 or a negated Windows error down to -65535. Positive values, such as byte counts,
  // count as an unspecified error, and the lower bound keeps the negation below from overflowing.
  if (negWinErr > 0 || negWinErr < -0xFFFF) return -kSysErrFileOther;
  switch (-negWinErr) {
    case kWinErrSuccess: return 0;
    case kWinErrFileNotFound: return -kSysErrFileNotFound;
    case kWinErrPathNotFound: return -kSysErrPathNotFound;
    case kWinErrTooManyOpenFiles: return -kSysErrTooManyFiles;
    case kWinErrAccessDenied: return -kSysErrAccessDenied;
    case kWinErrInvalidHandle: return -kSysErrBadHandle;
    case kWinErrInvalidDrive: return -kSysErrBadDrive;
    case kWinErrCurrentDirectory: return -kSysErrCurrentDir;
    case kWinErrSharingViolation: return -kSysErrSharing;
    case kWinErrLockViolation: return -kSysErrLocked;
    case kWinErrOpenFailed: return -kSysErrOpenFailed;
    // Codes without a counterpart, a full disk for one, end up here and can no longer be told
    // apart.
    default: return -kSysErrFileOther;
  }
}
