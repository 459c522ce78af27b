// areafile.cpp - names, handles and segment I/O of the area files, the
// header copy's reads and writes, the open and close of an area, 't', 'u'.
// Lock order: growth, checkpoint, cache (never across I/O); file I/O, then
// header. The header copy is taken and written under the file-I/O mutex,
// so writes of the header reach the disk in the order their copies were
// taken (an older copy never overwrites a newer one).
#include "engine/areafile.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/enghooks.h"
#include "engine/engcodes.h"
#include "engine/structdict.h"
#include "engine/txlog.h"
#include "foundation/file.h"
#include "foundation/recfile.h"
#include "foundation/systime.h"
#include "foundation/thread.h"
#include "platform/pf_file.h"
#include "platform/pf_winerr.h"
#include "srvcore/areaentry.h"
#include "srvcore/errlog.h"
#include "srvcore/instance.h"
#include "srvcore/reqheader.h"
#include "srvcore/session.h"

namespace {

// The byte that ".ca1" keeps locked while the area is open: far beyond any
// segment (8 files of at most 2^31 segments), below the share-mode bytes.
constexpr uint64_t kAreaLockByte = uint64_t(1) << 60;

constexpr uint32_t kTrsFlags = kSysFileRead | kSysFileWrite | kSysFileDenyRead |
                               kSysFileDenyWrite | kSysFileCreate | kSysFileTruncate |
                               kSysFileRandom | kSysFileNameAnsi;

EngArea* Eng(SrvInstance* a) { return a->eng; }

void Normalize(char* s) {
  for (; *s; ++s)
    if (*s == '\\') *s = '/';
}

// Copies src into out (size bytes) with '\' turned into '/'; -1 when it
// does not fit.
int CopyName(char* out, size_t size, const char* src) {
  size_t n = std::strlen(src);
  if (n >= size) return -1;
  std::memcpy(out, src, n + 1);
  Normalize(out);
  return 0;
}

int Append(char* out, size_t size, const char* tail) {
  size_t n = std::strlen(out), m = std::strlen(tail);
  if (n + m >= size) return -1;
  std::memcpy(out + n, tail, m + 1);
  return 0;
}

// The name after the last separator.
const char* NamePart(const char* path) {
  const char* p = path;
  for (const char* s = path; *s; ++s)
    if (*s == '/' || *s == '\\') p = s + 1;
  return p;
}

// Directory text with its separator: '/' added unless it ends in one.
int DirWithSlash(char* out, size_t size, const char* dir) {
  if (CopyName(out, size, dir)) return -1;
  size_t n = std::strlen(out);
  if (n > 0 && out[n - 1] != '/') return Append(out, size, "/");
  return 0;
}

// Deletes name when it exists; the directory is synced after a removal.
void DeleteIfThere(const char* name) {
  if (SysFileDelete(name, kSysFileNameAnsi) == 0) PfFileSyncDir(name);
}

void CloseHandle(tSysHandle* h) {
  SysFileClose(*h);
  *h = kSysNullHandle;
}

// Closes every companion file AreaOpen made and gives up the lock.
void CloseCompanions(EngArea* e) {
  if (e->tmp) {
    SysRecFileClose(e->tmp);   // delete-on-close
    e->tmp = nullptr;
    PfFileSyncDir(e->tmpName);
  }
  if (e->trs != kSysNullHandle) {
    CloseHandle(&e->trs);
    DeleteIfThere(e->trsName);
  }
  CloseHandle(&e->lockFile);
}

}  // namespace

uint32_t AreaAccessNormal() {
  return kSysFileRead | kSysFileWrite | kSysFileRandom | kSysFileNameAnsi;
}
uint32_t AreaAccessReadOnly() { return kSysFileRead | kSysFileRandom | kSysFileNameAnsi; }

// ---- the engine's part ----

int AreaInit(SrvInstance* a, const AreaSettings& cfg) {
  a->eng = nullptr;
  EngArea* e = new (std::nothrow) EngArea;
  if (!e) return -2;
  e->inst = a;
  e->cfg = cfg;
  e->accessNormal = AreaAccessNormal();
  e->accessReadOnly = AreaAccessReadOnly();
  tSysHandle* mus[] = {&e->muCache,  &e->muCommit,    &e->muCheckpoint,
                       &e->muFileIo, &e->muSwap,      &e->muHeader,
                       &e->muFileTable, &e->muStruct, &e->muGrowth};
  bool ok = true;
  for (tSysHandle* m : mus) {
    *m = SysMutexCreate();
    ok = ok && *m != kSysNullHandle;
  }
  a->eng = e;
  if (!ok) {
    AreaFree(a);
    return -2;
  }
  // An aborting error releases the raiser's fixes through this hook.
  SrvLogSetSegUnLockHook([](SrvSession* s, int) { SegUnLock(s, -1); });
  return AreaFileNames(a);
}

void AreaFree(SrvInstance* a) {
  EngArea* e = a->eng;
  if (!e) return;
  AreaCloseFiles(a);
  CloseCompanions(e);
  StructFree(a);
  SegCacheFree(a);
  for (tSysHandle m : {e->muCache, e->muCommit, e->muCheckpoint, e->muFileIo, e->muSwap,
                       e->muHeader, e->muFileTable, e->muStruct, e->muGrowth})
    SysFileClose(m);
  delete e;
  a->eng = nullptr;
}

void AreaSettingsFromEntry(const SrvAreaEntry& entry, AreaSettings* out) {
  *out = AreaSettings{};
  for (int i = 0; i < kAreaMaxFiles; ++i) std::memcpy(out->ca[i], entry.ca[i], kAreaNameSize - 1);
  std::memcpy(out->tempPath, entry.tempPath, kAreaNameSize - 1);
  out->cacheKb = std::max<uint32_t>(entry.cache, 512);
  out->readOnly = entry.readOnly;
  out->transactionLog = entry.transactionLog;
  out->debugOptions = gSrvSettings.debugOptions.load();
  out->dcaLimitMb = gSrvSettings.dcaLimit.load();
  out->hsbActivation = entry.state.load() == kSrvAreaCopyRequested ? 1 : 0;
}

int AreaInitEntry(SrvInstance* a, SrvAreaEntry* entry) {
  AreaSettings cfg;
  AreaSettingsFromEntry(*entry, &cfg);
  int rc = AreaInit(a, cfg);
  if (a->eng) a->eng->entry = entry;
  return rc;
}

int AreaFileName(const AreaSettings& cfg, int n, char* out, size_t size) {
  if (n < 1 || n > kAreaMaxFiles || size == 0) return -1;
  out[0] = 0;
  if (n == 1) {
    if (CopyName(out, size, cfg.ca[0])) return -1;
    return Append(out, size, ".ca1");
  }
  if (cfg.ca[n - 1][0]) {
    if (DirWithSlash(out, size, cfg.ca[n - 1])) return -1;
    char tail[16] = ".ca0";
    tail[3] = char('0' + n);
    if (Append(out, size, NamePart(cfg.ca[0]))) return -1;
    return Append(out, size, tail);
  }
  if (AreaFileName(cfg, n - 1, out, size)) return -1;
  size_t len = std::strlen(out);
  out[len - 1] = char('0' + n);   // the digit of file n-1 becomes n
  return 0;
}

int AreaFileNames(SrvInstance* a) {
  EngArea* e = Eng(a);
  const AreaSettings& c = e->cfg;
  int rc = 0;
  if (CopyName(a->basePath, sizeof a->basePath, c.ca[0])) {
    a->basePath[0] = 0;
    rc = -1;
  }
  for (int n = 1; n <= kAreaMaxFiles; ++n)
    if (AreaFileName(c, n, a->fileNames[n - 1], sizeof a->fileNames[n - 1])) {
      a->fileNames[n - 1][0] = 0;
      rc = -1;
    }
  e->logBase[0] = 0;
  if (c.tempPath[0]) {
    if (DirWithSlash(e->logBase, sizeof e->logBase, c.tempPath) ||
        Append(e->logBase, sizeof e->logBase, NamePart(a->basePath)))
      rc = -1;
  } else {
    std::strcpy(e->logBase, a->basePath);
  }
  struct Companion {
    char* name;
    const char* ext;
  };
  const Companion kNames[] = {{e->trsName, ".trs"}, {e->tmpName, ".tmp"}, {e->tlxName, ".tlx"},
                              {e->tlName[0], ".tl1"}, {e->tlName[1], ".tl2"},
                              {e->tlName[2], ".tl3"}};
  for (const Companion& k : kNames) {
    std::strcpy(k.name, e->logBase);
    if (Append(k.name, kAreaNameSize, k.ext)) {
      k.name[0] = 0;
      rc = -1;
    }
  }
  return rc;
}

// ---- handles ----

int AreaOpenFirstFile(SrvInstance* a, uint32_t access) {
  EngArea* e = Eng(a);
  cSysMutexGuard io(e->muFileIo);
  CloseHandle(&e->files[0]);
  if (!a->fileNames[0][0]) return kWinErrInvalidName;
  int rc = SysFileOpen(&e->files[0], a->fileNames[0], access);
  if (rc < 0) return -rc;
  e->access = access;
  return 0;
}

int AreaOpenFiles(SrvInstance* a, int reopen, uint32_t access) {
  EngArea* e = Eng(a);
  cSysMutexGuard io(e->muFileIo);
  uint32_t ends[kAreaMaxFiles];
  {
    cSysMutexGuard hg(e->muHeader);
    std::memcpy(ends, e->hdr.ends, sizeof ends);
  }
  if (reopen) {
    AreaCloseFiles(a);
    if (int rc = AreaOpenFirstFile(a, access)) return rc;
  }
  for (int i = 1; i < kAreaMaxFiles && ends[i - 1] < kAreaLastFile; ++i) {
    if (e->files[i] != kSysNullHandle) continue;
    int rc = a->fileNames[i][0] ? SysFileOpen(&e->files[i], a->fileNames[i], access)
                                : -kWinErrInvalidName;
    if (rc < 0) {
      AreaCloseFiles(a);
      return -rc;
    }
  }
  e->access = access;
  return 0;
}

void AreaCloseFiles(SrvInstance* a) {
  EngArea* e = Eng(a);
  if (!e) return;
  cSysMutexGuard io(e->muFileIo);
  for (tSysHandle& h : e->files) CloseHandle(&h);
}

// ---- segment I/O ----

int AreaSegmentPlace(const SrvAreaHeader& h, uint32_t seg, uint64_t* off) {
  if (seg == 0) return -1;
  uint32_t prevEnd = 0;
  for (int i = 0; i < kAreaMaxFiles; ++i) {
    if (seg <= h.ends[i] || h.ends[i] >= kAreaLastFile || i == kAreaMaxFiles - 1) {
      *off = uint64_t(seg - 1 - prevEnd) * kSegSize;
      return i;
    }
    prevEnd = h.ends[i];
  }
  return -1;
}

int SegReadWriteSegment(SrvInstance* a, uint32_t seg, int mode, void* buf) {
  EngArea* e = Eng(a);
  uint64_t off = 0;
  int file;
  {
    cSysMutexGuard hg(e->muHeader);
    file = AreaSegmentPlace(e->hdr, seg, &off);
  }
  if (file < 0) return -kWinErrInvalidParameter;
  const bool write = mode & kSegIoWrite;
  const uint32_t n = (mode & kSegIoPosition) ? 0 : (mode & kSegIoWhole) ? kSegSize : 32;
  if (!(mode & kSegIoLocked)) SysMutexLock(e->muFileIo);
  tSysHandle h = e->files[file];
  int rc;
  if (h == kSysNullHandle) {
    rc = -kWinErrInvalidHandle;
  } else if (n == 0) {
    rc = write ? SysFileTruncate64(h, off) : 0;
  } else if (write) {
    rc = SysFileWriteAt64(h, buf, n, off);
    if (rc > 0) e->bytesWritten += uint64_t(rc);
    if (rc >= 0 && uint32_t(rc) < n) rc = -kWinErrDiskFull;
  } else {
    rc = SysFileReadAt64(h, buf, n, off);
    if (rc > 0) e->bytesRead += uint64_t(rc);
    if (rc >= 0 && uint32_t(rc) < n) rc = -kWinErrHandleEof;
  }
  if (!(mode & kSegIoLocked)) SysMutexUnlock(e->muFileIo);
  return rc < 0 ? rc : 0;
}

int SegRWArea(SrvInstance* a, int32_t frame, uint32_t seg, int write) {
  EngArea* e = Eng(a);
  if (frame < 0 || uint32_t(frame) >= e->cache.frames) SrvLogErrorArgs(a, kSegMsgRwSlot, frame, -1);
  int rc = SegReadWriteSegment(a, seg, (write ? kSegIoWrite : 0) | kSegIoWhole,
                               e->cache.frameMem + size_t(frame) * kSegSize);
  if (write && rc == 0) ++e->segWrites;
  if (!write) SegNodeIxDrop(a, frame);
  return rc;
}

int AreaSyncFiles(SrvInstance* a) {
  EngArea* e = Eng(a);
  cSysMutexGuard io(e->muFileIo);
  int first = 0;
  for (tSysHandle h : e->files)
    if (h != kSysNullHandle && (e->access & kSysFileWrite)) {
      int rc = SysFileFlush(h);
      if (rc < 0 && first == 0) first = rc;
    }
  return first;
}

namespace {

// Free segment images for the writes of new segments, made once: as many
// as one growth step of the free-space manager takes (64), so a step is
// one write.
constexpr uint32_t kFreeChunk = 64;

const uint8_t* FreeChunk() {
  static uint8_t chunk[kFreeChunk * kSegSize];
  static const bool made = [] {
    for (uint32_t i = 0; i < kFreeChunk; ++i) SegMakeFree(chunk + size_t(i) * kSegSize);
    return true;
  }();
  (void)made;
  return chunk;
}

}  // namespace

int AreaAllocateSegments(SrvInstance* a, uint32_t first, uint32_t count) {
  EngArea* e = Eng(a);
  if (count == 0) return 0;
  uint64_t off = 0;
  int file;
  {
    cSysMutexGuard hg(e->muHeader);
    file = AreaSegmentPlace(e->hdr, first, &off);
  }
  if (file < 0) return -kWinErrInvalidParameter;
  const uint8_t* chunk = FreeChunk();
  cSysMutexGuard io(e->muFileIo);
  tSysHandle h = e->files[file];
  if (h == kSysNullHandle) return -kWinErrInvalidHandle;
  if (int rc = PfFileAllocate(h, off, uint64_t(count) * kSegSize)) return rc;
  for (uint32_t done = 0; done < count;) {
    uint32_t k = std::min<uint32_t>(kFreeChunk, count - done);
    int rc = SysFileWriteAt64(h, chunk, k * kSegSize, off + uint64_t(done) * kSegSize);
    if (rc < 0) return rc;
    e->bytesWritten += uint64_t(rc);
    if (uint32_t(rc) < k * kSegSize) return -kWinErrDiskFull;
    done += k;
  }
  return 0;
}

const uint8_t* AreaReadRun(SrvInstance* a, AreaRunWindow* w, uint32_t seg) {
  if (w->first <= seg && seg <= w->last)
    return w->buf + size_t(seg - w->first) * kSegSize;
  EngArea* e = Eng(a);
  uint64_t off = 0;
  int file;
  uint32_t fileEnd;
  {
    cSysMutexGuard hg(e->muHeader);
    file = AreaSegmentPlace(e->hdr, seg, &off);
    if (file < 0) return nullptr;
    fileEnd = e->hdr.ends[file] >= kAreaLastFile ? e->hdr.size : e->hdr.ends[file];
  }
  if (seg > fileEnd) return nullptr;
  uint32_t want = std::min<uint32_t>(w->capacity, fileEnd - seg + 1);
  int rc;
  {
    cSysMutexGuard io(e->muFileIo);
    tSysHandle h = e->files[file];
    rc = h == kSysNullHandle ? -kWinErrInvalidHandle
                             : SysFileReadAt64(h, w->buf, want * kSegSize, off);
  }
  w->first = 1;
  w->last = 0;
  if (rc > 0) e->bytesRead += uint64_t(rc);
  if (rc < int(kSegSize)) return nullptr;   // not even seg itself
  w->first = seg;
  w->last = seg + uint32_t(rc) / kSegSize - 1;   // a short read keeps what was read whole
  return w->buf;
}

// ---- the header ----

int AreaReadHeader(SrvInstance* a) {
  EngArea* e = Eng(a);
  cSysMutexGuard io(e->muFileIo);
  cSysMutexGuard hg(e->muHeader);
  uint8_t disk[kAreaHeaderSize];
  int rc = e->files[0] == kSysNullHandle ? -kWinErrInvalidHandle
                                         : SysFileReadAt64(e->files[0], disk, sizeof disk, 0);
  if (rc > 0) e->bytesRead += uint64_t(rc);
  if (rc < 0) return rc;
  if (uint32_t(rc) < sizeof disk) return -kWinErrHandleEof;
  SrvAreaHeader h;
  AreaHeaderUnseal(disk, &h);
  AreaHeaderUpgradeD(&h, SysTimeNow());
  e->protKeepRaw = 0;
  if (h.format == 'F') {
    std::memcpy(e->protRaw, h.prot, sizeof e->protRaw);
    if (!AreaHeaderDescramble(&h)) {
      e->protKeepRaw = 1;   // unreadable: written back as it was
      std::memset(h.prot, 0, sizeof h.prot);
    }
  } else {
    std::memset(h.prot, 0, sizeof h.prot);
  }
  e->hdr = h;
  EngAreaSizeChanged(e);
  e->charset = AreaHeaderCharset(h);
  e->charsetOpen = uint8_t(e->charset + kAreaOpenOffset);
  return 0;
}

int SegWriteAreaHeader(SrvInstance* a, int state, int stamp) {
  EngArea* e = Eng(a);
  cSysMutexGuard io(e->muFileIo);
  SrvAreaHeader c;
  uint8_t code, codeOpen;
  {
    cSysMutexGuard hg(e->muHeader);
    if (stamp && (e->hdr.flags & kAreaFlagStamp)) e->hdr.stamp = SysTimeNow();
    if (state == kAreaStateClosed) e->hdr.flags &= ~kAreaFlagOpen;
    else e->hdr.flags |= kAreaFlagOpen;
    c = e->hdr;
    code = e->charset;
    codeOpen = e->charsetOpen;
  }
  c.flags &= ~(kAreaFlagStamp | kAreaFlagMemory);
  c.charset = state == 0 ? 0 : state == kAreaStateClosed ? code : codeOpen;
  if (c.format == 'F' && e->protKeepRaw) std::memcpy(c.prot, e->protRaw, sizeof c.prot);
  else AreaHeaderScramble(&c);
  uint8_t disk[kAreaHeaderSize];
  AreaHeaderSeal(&c, disk);
  if (e->files[0] == kSysNullHandle) return -kWinErrInvalidHandle;
  int rc = SysFileWriteAt64(e->files[0], disk, sizeof disk, 0);
  if (rc > 0) e->bytesWritten += uint64_t(rc);
  if (rc < 0) return rc;
  return uint32_t(rc) < sizeof disk ? -kWinErrDiskFull : 0;
}

// ---- open and close ----

namespace {

// Undoes the set-up steps of AreaOpen that ran (cache, free space, file
// table, companions, extension files); area file 1 stays open.
void UndoOpen(SrvInstance* a, bool fileTable) {
  EngArea* e = Eng(a);
  if (fileTable && gEngFileTable.free) gEngFileTable.free(a);
  if (gEngTxLog.free) gEngTxLog.free(a);
  if (e->freeMgr && gEngFreeSpace.destroy) gEngFreeSpace.destroy(e->freeMgr);
  e->freeMgr = nullptr;
  SegCacheFree(a);
  CloseCompanions(e);
  cSysMutexGuard io(e->muFileIo);
  for (int i = 1; i < kAreaMaxFiles; ++i) CloseHandle(&e->files[i]);
}

}  // namespace

int AreaOpen(SrvInstance* a, uint32_t access) {
  EngArea* e = Eng(a);
  const AreaSettings& c = e->cfg;
  e->isOpen = 0;
  e->leftOpen = e->markerFound = e->crashRecovered = e->rollbackDone = 0;
  e->repairAfterOpen = 0;
  if (c.readOnly) e->roNesting = -1;
  e->logOn = (c.transactionLog & 1) && !c.readOnly;
  e->logInReadOnly = e->logOn && (c.transactionLog & 2);

  // 1-5: the header and what it refuses.
  if (AreaReadHeader(a) != 0) return kAreaOpenBadHeader;
  SrvAreaHeader h;
  {
    cSysMutexGuard hg(e->muHeader);
    h = e->hdr;
  }
  if ((h.flags & kAreaKindMask) == kAreaKindRefused) return kAreaOpenBadHeader;
  e->leftOpen = uint8_t(AreaHeaderLeftOpen(h));
  const bool activation =
      c.hsbActivation || (e->entry && e->entry->state.load() == kSrvAreaCopyRequested);
  if (!activation &&
      ((h.flags & kAreaFlagLocked) || (e->leftOpen && (h.flags & kAreaFlagNoRecover))))
    return kAreaOpenLocked;
  if (gEngHsb.setHeader) gEngHsb.setHeader(a);
  if (AreaHeaderCheckForm(h)) return kAreaOpenBadHeader;

  // 6: the extension files.
  if (AreaOpenFiles(a, 0, access)) return kAreaOpenFiles;

  // 7: the lock on ".ca1", then ".trs": a second opener stops here before
  // it has changed anything.
  tSysHandle lock = kSysNullHandle;
  if (SysFileOpen(&lock, a->fileNames[0], kSysFileRead | kSysFileNameAnsi) < 0 ||
      PfFileLockRange(lock, kAreaLockByte, 1) != 0) {
    SysFileClose(lock);
    UndoOpen(a, false);
    return kAreaOpenInUse;
  }
  e->lockFile = lock;
  if (!e->trsName[0] || SysFileOpen(&e->trs, e->trsName, kTrsFlags) < 0) {
    e->trs = kSysNullHandle;
    UndoOpen(a, false);
    return kAreaOpenInUse;
  }
  PfFileSyncDir(e->trsName);

  // 8-10: the crash path. ".tlx" and the logs go only once a rollback no
  // longer needs them: never on a read-only open, and not when no log
  // part is there to roll back.
  e->markerFound = uint8_t(TxLogMarkerExists(e->logBase));
  bool mayDropLogs = e->roNesting >= 0;
  if ((e->leftOpen || e->markerFound) && e->roNesting >= 0) {
    if (e->roNesting > 0) {   // opened inside a backup window
      if (AreaOpenFiles(a, 1, e->accessNormal)) {
        UndoOpen(a, false);
        return kAreaOpenFiles;
      }
      cEngCacheGuard cg(e);
      e->roNesting = 0;
      if (e->entry) e->entry->flags &= ~kSrvEntryBackupWindow;
    }
    e->crashRecovered = 1;
    e->repairAfterOpen = 1;
    if (SrvAreaEntry* en = e->entry) {
      en->flags |= kSrvEntryExclusive | kSrvEntryRecovered;
      en->state = kSrvAreaRecovering;
      en->repairAfterOpen = 1;
    }
    if (c.transactionLog) {
      if (gEngTxLog.rollback) {
        e->rollbackDone = gEngTxLog.rollback(a) == 0;
        mayDropLogs = e->rollbackDone;
      } else {
        mayDropLogs = false;
      }
    }
    if (e->entry) e->entry->flags &= ~kSrvEntryExclusive;
  }
  // Whatever the log setting: logs left from an earlier open must never be
  // replayed by a later crash.
  if (mayDropLogs) TxLogRemoveFiles(e->logBase);   // ".tl3" first, ".tlx" too

  // 11: the work file.
  e->tmp = e->tmpName[0] ? SysRecFileOpen(e->tmpName, 4096, 1) : nullptr;
  if (!e->tmp) {
    UndoOpen(a, false);
    return kAreaOpenSetup;
  }
  PfFileSyncDir(e->tmpName);

  // 12: the log, cache, free space, file table.
  if (gEngTxLog.setUp && gEngTxLog.setUp(a) != 0) {
    UndoOpen(a, false);
    return kAreaOpenSetup;
  }
  if (SegCacheCreate(a, c.cacheKb, c.dcaLimitMb) != 0) {
    UndoOpen(a, false);
    return kAreaOpenSetup;
  }
  bool countsOnly = false;   // the map knows the counts only, no free segment
  if (gEngFreeSpace.create) {
    e->freeMgr = gEngFreeSpace.create(a);
    if (!e->freeMgr) {
      SrvLogError(a, kEngMsgFreeSpaceMemory);
      UndoOpen(a, false);
      return kAreaOpenSetup;
    }
    countsOnly = e->repairAfterOpen != 0;
    if (gEngFreeSpace.load) gEngFreeSpace.load(e->freeMgr, countsOnly ? 2 : 0);
  }
  if (gEngFileTable.load && gEngFileTable.load(a) != 0) {
    UndoOpen(a, false);
    return kAreaOpenSetup;
  }

  // 13: the repair after a crash.
  if (e->repairAfterOpen && gEngDiagnosis.repairAfterOpen) {
    SrvLogError(a, kEngMsgRepairStarted);
    int r = gEngDiagnosis.repairAfterOpen(a);
    if (r != 0) {
      SrvLogErrorArgs(a, kEngMsgRepairFailed, r, -1);
    } else {
      e->repairAfterOpen = 0;
      SrvLogError(a, kEngMsgRepairFinished);
    }
  }
  // A map of counts only never serves the area: unless the repair made it
  // anew, it is rebuilt from the segments' types as a damaged table is.
  if (countsOnly && e->freeMgr && gEngFreeSpace.rebuild &&
      !(gEngFreeSpace.valid && gEngFreeSpace.valid(e->freeMgr)))
    gEngFreeSpace.rebuild(e->freeMgr);
  if (e->entry && e->crashRecovered) {
    e->entry->repairAfterOpen = e->repairAfterOpen;
    e->entry->state = kSrvAreaOpening;
  }
  e->isOpen = 1;
  return kAreaOpenOk;
}

void AreaClose(SrvInstance* a) {
  EngArea* e = Eng(a);
  if (!e) return;
  if (gEngTxLog.free) gEngTxLog.free(a);
  if (e->freeMgr && gEngFreeSpace.destroy) gEngFreeSpace.destroy(e->freeMgr);
  e->freeMgr = nullptr;
  if (gEngFileTable.free && e->isOpen) gEngFileTable.free(a);
  SegCacheFree(a);
  CloseCompanions(e);
  e->isOpen = 0;
}

// ---- 't' and 'u' ----

namespace {

int ReadOnlyLevel(EngArea* e) {
  cEngCacheGuard cg(e);
  return e->roNesting;
}

struct Suspend {
  SrvInstance* a;
  explicit Suspend(SrvInstance* x) : a(x) {
    if (gEngHsb.suspend) gEngHsb.suspend(a, 1);
  }
  ~Suspend() {
    if (gEngHsb.suspend) gEngHsb.suspend(a, 0);
  }
};

}  // namespace

int AreaCmdGrowFile(SrvInstance* a, int32_t n, uint32_t wantedKb) {
  EngArea* e = Eng(a);
  {
    cSysMutexGuard hg(e->muHeader);
    if (n < 1 || n > kAreaMaxFiles || e->hdr.ends[n - 1] != kAreaLastFile) return kAreaCmdBadFile;
  }
  if (ReadOnlyLevel(e) != 0) return kAreaCmdBusy;
  cSysMutexGuard growth(e->muGrowth);
  Suspend hsb(a);
  uint32_t firstOfLast, size;
  {
    cSysMutexGuard hg(e->muHeader);
    firstOfLast = n > 1 ? e->hdr.ends[n - 2] : 0;
    size = e->hdr.size;
  }
  int64_t missing = int64_t(wantedKb / 2) - (int64_t(size) - int64_t(firstOfLast));
  if (missing < 9) return kAreaCmdDone;
  if (!gEngFreeSpace.growArea || !e->freeMgr) return kAreaCmdGrowFailed;
  while (missing > 0) {
    uint32_t step = uint32_t(std::min<int64_t>(missing, 512));
    if (gEngFreeSpace.growArea(e->freeMgr, step, 1, 0) != 1) return kAreaCmdGrowFailed;
    missing -= step;
    SysSleep(0);
    if (ReadOnlyLevel(e) != 0) return kAreaCmdGrowFailed;
  }
  return kAreaCmdDone;
}

int AreaCmdAddFile(SrvInstance* a, int32_t n) {
  EngArea* e = Eng(a);
  {
    cSysMutexGuard hg(e->muHeader);
    if (n < 2 || n > kAreaMaxFiles || e->hdr.ends[n - 2] != kAreaLastFile) return kAreaCmdBadFile;
  }
  if (!e->cfg.ca[n - 1][0] || !a->fileNames[n - 1][0]) return kAreaCmdNoName;
  if (ReadOnlyLevel(e) != 0) return kAreaCmdBusy;
  cSysMutexGuard growth(e->muGrowth);
  Suspend hsb(a);
  const char* name = a->fileNames[n - 1];
  constexpr uint32_t kNewSegs = 512;
  tSysHandle h = kSysNullHandle;
  // A new file only: an existing file of that name is never overwritten.
  if (SysFileOpen(&h, name, e->accessNormal | kSysFileCreate | kSysFileCreateOnly) < 0)
    return kAreaCmdCreateFailed;
  // The whole megabyte is allocated and written as free segments, so a
  // full disk shows now and the new segments read as free, not as trees.
  bool ok = PfFileAllocate(h, 0, uint64_t(kNewSegs) * kSegSize) == 0;
  const uint8_t* chunk = FreeChunk();
  static_assert(kNewSegs % kFreeChunk == 0);
  for (uint32_t i = 0; ok && i < kNewSegs; i += kFreeChunk)
    ok = SysFileWriteAt64(h, chunk, kFreeChunk * kSegSize, uint64_t(i) * kSegSize) ==
         int(kFreeChunk * kSegSize);
  ok = ok && SysFileFlush(h) == 0;
  if (!ok) {
    SysFileClose(h);
    SysFileDelete(name, kSysFileNameAnsi);
    PfFileSyncDir(name);
    return kAreaCmdCreateFailed;
  }
  e->bytesWritten += uint64_t(kNewSegs) * kSegSize;
  PfFileSyncDir(name);
  uint32_t first;
  {
    cSysMutexGuard io(e->muFileIo);
    cSysMutexGuard hg(e->muHeader);
    first = e->hdr.size + 1;
    e->hdr.ends[n - 2] = e->hdr.size;
    e->hdr.ends[n - 1] = kAreaLastFile;
    e->hdr.size += kNewSegs;
    EngAreaSizeChanged(e);
    e->files[n - 1] = h;
  }
  SegWriteAreaHeader(a, kAreaStateOpen, 0);
  AreaSyncFiles(a);
  if (gEngFreeSpace.addSegments && e->freeMgr)
    gEngFreeSpace.addSegments(e->freeMgr, first, kNewSegs);
  return kAreaCmdDone;
}

void AreaCmdGrowFile(SrvSession* s) {
  // Only a size the request carried: without one nothing is asked for, and
  // what an earlier request left in the buffer is never read.
  const uint8_t* p = s->con.msg + kSrvHeaderSize;
  const uint32_t kb = s->reqLen >= kSrvHeaderSize + 4 ? uint32_t(p[0]) << 24 |
                                                            uint32_t(p[1]) << 16 |
                                                            uint32_t(p[2]) << 8 | p[3]
                                                      : 0;
  s->value = AreaCmdGrowFile(s->eng->area, s->value, kb);
}

void AreaCmdAddFile(SrvSession* s) { s->value = AreaCmdAddFile(s->eng->area, s->value); }
