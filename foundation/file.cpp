// file.cpp - the flag-word open and the thin file calls over platform/.
// Owns: the meaning of the open flag word, name conversion, the retry loops
// of SysFileLock and SysFileTempCreate, the file error-code table.
// Not here: share modes, positions, descriptors (platform/pf_file.cpp).
#include "foundation/file.h"

#include <cstring>

#include "foundation/syserr.h"
#include "platform/pf_clock.h"
#include "platform/pf_file.h"
#include "platform/pf_winerr.h"

namespace {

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
  return rc < 0 ? rc : 0;
}

}  // namespace

int SysFileNameIn(char (&out)[kSysFileNameMax + 1], const char* name, uint32_t flags) {
  (void)flags;
  out[0] = 0;
  if (!name) return -kWinErrInvalidParameter;
  const size_t n = std::strlen(name);
  if (n > kSysFileNameMax) return -kWinErrFilenameExcedRange;
  for (size_t i = 0; i <= n; ++i) out[i] = name[i] == '\\' ? '/' : name[i];
  return 0;
}

size_t SysFileNameOut(char* out, size_t size, const char* name, uint32_t flags) {
  (void)flags;
  if (!out || size == 0) return 0;
  size_t n = name ? std::strlen(name) : 0;
  if (n > size - 1) n = size - 1;
  std::memcpy(out, name ? name : "", n);
  out[n] = 0;
  return n;
}

int SysFileOpen(tSysHandle* h, const char* name, uint32_t flags) {
  *h = kSysNullHandle;
  char path[kSysFileNameMax + 1];
  if (int rc = SysFileNameIn(path, name, flags)) return rc;

  PfFileOpenSpec spec;
  spec.access = flags & (kSysFileRead | kSysFileWrite);
  spec.deny = ((flags & kSysFileDenyRead) ? kPfDenyRead : 0) |
              ((flags & kSysFileDenyWrite) ? kPfDenyWrite : 0);
  spec.create = CreateMode(flags);
  if (flags & kSysFileWriteThrough) spec.options |= kPfOptWriteThrough;
  if (flags & kSysFileSequential) spec.options |= kPfOptSequential;
  if (flags & kSysFileRandom) spec.options |= kPfOptRandom;
  if (flags & kSysFileDeleteOnClose) spec.options |= kPfOptDeleteOnClose;

  tSysHandle f = kSysNullHandle;
  if (int rc = PfFileOpen(&f, path, spec)) return rc;
  uint64_t size = 0;
  if (int rc = PfFileSize(f, &size)) {
    PfClose(f);
    return rc;
  }
  if (flags & kSysFileSeekEnd) PfFileSeek(f, size);
  *h = f;
  return (flags & kSysFileCreate) && size == 0 ? 1 : 0;
}

int SysFileRead(tSysHandle h, void* buf, uint32_t n) { return PfFileRead(h, buf, n); }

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
  if (n == 0) return CutAt(h, off);
  return PfFileWriteAt(h, buf, n, off);
}

uint32_t SysFileSeek(tSysHandle h, uint32_t off) { return uint32_t(SysFileSeek64(h, off)); }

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

int SysFileMove(const char* oldName, const char* newName, uint32_t flags) {
  char from[kSysFileNameMax + 1], to[kSysFileNameMax + 1];
  if (int rc = SysFileNameIn(from, oldName, flags)) return rc;
  if (int rc = SysFileNameIn(to, newName, flags)) return rc;
  return PfFileMove(from, to);
}

int SysFileLock(tSysHandle h, uint32_t off, uint32_t len, int mode) {
  if (mode == 0) return PfFileUnlockRange(h, off, len) == 0 ? 0 : -1;
  for (;;) {
    int rc = PfFileLockRange(h, off, len);
    if (rc == 0) return 0;
    // Only a lock held by someone else is worth waiting for.
    if (mode != 1 || rc != -kWinErrLockViolation) return -1;
    PfSleepMs(250);
  }
}

int SysFileErrCode(int negWinErr) {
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
    default: return -kSysErrFileOther;
  }
}
