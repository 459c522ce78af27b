// hsbimage.cpp - the area image of a full copy and its worker thread.
// Read-ahead: buf[cur] holds the window the caller reads from; the worker
// fills buf[1 - cur] with the next window meanwhile, and the two swap when
// the caller moves on. Write-behind: buf[cur] collects a batch of
// consecutive segments of one file; a full or broken batch swaps to the
// worker, which writes it in one call while the next batch fills.
// Every job handed over (pending) is collected exactly once, by waiting
// for the done event, before the next one is handed over.
#include "server/hsbimage.h"

#include <algorithm>
#include <cstring>

#include "engine/areafile.h"
#include "foundation/file.h"
#include "foundation/heap.h"
#include "foundation/syserr.h"
#include "foundation/systime.h"
#include "foundation/thread.h"
#include "platform/pf_file.h"
#include "srvcore/areaentry.h"
#include "srvcore/instance.h"

namespace {

constexpr uint32_t kWorkerStack = 32 * 1024;
constexpr uint32_t kBufBytes = kHsbImageSegs * kSegSize;
constexpr uint32_t kStopPollMs = 50;

int Fail(HsbImage* s, int code) {
  if (s->error == 0) s->error = code;
  return code;
}

// Minus a Windows error of a file call -> the image's code.
int FileCode(int rc) { return SysFileErrCode(rc); }

bool IsOpen(const HsbImage* s) { return (s->mode & kHsbImageOpen) != 0; }
bool IsWrite(const HsbImage* s) { return (s->mode & kHsbImageWrite) != 0; }
bool HasWorker(const HsbImage* s) { return (s->mode & kHsbImageWorker) != 0; }

// Places the files' segments by the header's size and ends: 0, or -4 when
// the ends do not rise within the size (so no segment can be placed
// outside its file or before its start).
int Layout(const SrvAreaHeader& h, HsbImagePart* parts) {
  if (h.size == 0 || h.size >= kAreaLastFile) return -kHsbErrBadHeader;
  uint32_t prev = 0;
  bool lastSeen = false;
  for (int i = 0; i < kAreaMaxFiles; ++i) {
    HsbImagePart& p = parts[i];
    p.end = h.ends[i];
    if (lastSeen) {
      p.first = 1;
      p.last = 0;
      continue;
    }
    p.first = prev + 1;
    if (h.ends[i] >= kAreaLastFile || i == kAreaMaxFiles - 1) {
      if (h.size < prev) return -kHsbErrBadHeader;
      p.last = h.size;
      lastSeen = true;
    } else {
      if (h.ends[i] <= prev || h.ends[i] > h.size) return -kHsbErrBadHeader;
      p.last = h.ends[i];
      prev = h.ends[i];
    }
  }
  return 0;
}

int FileOf(const HsbImage* s, uint32_t seg) {
  for (int i = 0; i < kAreaMaxFiles; ++i)
    if (seg >= s->parts[i].first && seg <= s->parts[i].last) return i;
  return -1;
}

// The last part file (the header's layout must be known).
int LastFile(const HsbImage* s) {
  for (int i = 0; i < kAreaMaxFiles; ++i)
    if (s->parts[i].end >= kAreaLastFile) return i;
  return kAreaMaxFiles - 1;
}

uint64_t Offset(const HsbImage* s, int file, uint32_t seg) {
  return uint64_t(seg - s->parts[file].first) * kSegSize;
}

// Moves count segments of one file from / to buf: 0 or the image's code.
int Transfer(const HsbImage* s, bool write, int file, uint32_t first, uint32_t count, void* buf) {
  tSysHandle h = s->parts[file].handle;
  if (h == kSysNullHandle) return -kSysErrGeneric;
  const uint32_t n = count * kSegSize;
  const uint64_t off = Offset(s, file, first);
  int rc = write ? SysFileWriteAt64(h, buf, n, off) : SysFileReadAt64(h, buf, n, off);
  if (rc < 0) return FileCode(rc);
  if (uint32_t(rc) != n) return write ? -kHsbErrWrite : -kHsbErrRead;
  return 0;
}

// ---- the worker ----

uint32_t Worker(void* arg) {
  HsbImage* s = static_cast<HsbImage*>(arg);
  SysThreadSetName("T52 HsbImage");
  SysEventSet(s->done);   // running: the start may go on
  for (;;) {
    SysWait(s->work);
    SysMutexLock(s->mu);
    if (s->state.load() != kHsbWorkerRunning) {
      SysMutexUnlock(s->mu);
      break;
    }
    const HsbImageWindow w = s->jobWin;
    uint8_t* buf = s->buf[1 - s->cur];
    const bool write = IsWrite(s);
    SysMutexUnlock(s->mu);
    const int rc = Transfer(s, write, w.file, w.first, w.count, buf);
    SysMutexLock(s->mu);
    s->jobResult = rc;
    SysMutexUnlock(s->mu);
    SysEventSet(s->done);
  }
  s->state.store(kHsbWorkerEnded);   // last touch of s
  return 0;
}

void FreeWorker(HsbImage* s) {
  SysMemFree(s->buf[0]);
  SysMemFree(s->buf[1]);
  s->buf[0] = s->buf[1] = nullptr;
  for (tSysHandle* h : {&s->work, &s->done, &s->mu}) {
    SysFileClose(*h);
    *h = kSysNullHandle;
  }
  s->mode &= ~kHsbImageWorker;
}

// Starts the worker; a set that cannot have one works without.
void StartWorker(HsbImage* s) {
  s->buf[0] = static_cast<uint8_t*>(SysMemAlloc(kBufBytes));
  s->buf[1] = static_cast<uint8_t*>(SysMemAlloc(kBufBytes));
  s->work = SysEventCreate(0, 0);
  s->done = SysEventCreate(0, 0);
  s->mu = SysMutexCreate();
  s->cur = 0;
  s->curWin = HsbImageWindow{0, 0, 0};
  s->jobWin = s->curWin;
  s->jobResult = 0;
  s->pending = false;
  s->state.store(kHsbWorkerRunning);
  if (!s->buf[0] || !s->buf[1] || s->work == kSysNullHandle || s->done == kSysNullHandle ||
      s->mu == kSysNullHandle || !SysThreadStart(Worker, kWorkerStack, s, 0, nullptr)) {
    FreeWorker(s);
    return;
  }
  SysWait(s->done);
  s->mode |= kHsbImageWorker;
}

void StopWorker(HsbImage* s) {
  SysMutexLock(s->mu);
  s->state.store(kHsbWorkerStop);
  SysMutexUnlock(s->mu);
  SysEventSet(s->work);
  for (uint32_t waited = 0; s->state.load() != kHsbWorkerEnded;) {
    const uint32_t step = waited < kStopPollMs ? 1 : kStopPollMs;
    SysSleep(step);
    waited += step;
  }
  FreeWorker(s);
}

void HandOver(HsbImage* s, const HsbImageWindow& w, bool swap) {
  SysMutexLock(s->mu);
  s->jobWin = w;
  if (swap) s->cur = 1 - s->cur;   // write: the filled batch goes to the worker
  SysMutexUnlock(s->mu);
  s->pending = true;
  SysEventSet(s->work);
}

// Waits for the job handed over: 0 or its error (which sticks).
int Collect(HsbImage* s) {
  if (!s->pending) return 0;
  SysWait(s->done);
  s->pending = false;
  SysMutexLock(s->mu);
  const int rc = s->jobResult;
  SysMutexUnlock(s->mu);
  return rc ? Fail(s, rc) : 0;
}

// ---- read-ahead ----

bool InWindow(const HsbImageWindow& w, uint32_t seg) {
  return w.count > 0 && seg >= w.first && seg - w.first < w.count;
}

// Asks the worker for the window that starts at seg, within its file.
void Request(HsbImage* s, uint32_t seg) {
  if (seg == 0 || seg > s->header.size) return;
  const int f = FileOf(s, seg);
  if (f < 0) return;
  const uint32_t count = std::min(kHsbImageSegs, s->parts[f].last - seg + 1);
  HandOver(s, HsbImageWindow{seg, count, f}, false);
}

// Collects the window being read and makes it the current one.
int TakeWindow(HsbImage* s) {
  if (int rc = Collect(s)) return rc;
  SysMutexLock(s->mu);
  s->cur = 1 - s->cur;
  s->curWin = s->jobWin;
  SysMutexUnlock(s->mu);
  return 0;
}

// ---- write-behind ----

// Hands the batch being filled to the worker (after the one before it).
int HandOverBatch(HsbImage* s) {
  if (s->curWin.count == 0) return s->error;
  if (int rc = Collect(s)) return rc;
  const HsbImageWindow w = s->curWin;
  s->curWin = HsbImageWindow{0, 0, 0};
  HandOver(s, w, true);
  return 0;
}

// Every queued segment written: 0 or the first error.
int Drain(HsbImage* s) {
  if (!HasWorker(s) || !IsWrite(s)) return s->error;
  if (s->error == 0) HandOverBatch(s);
  Collect(s);
  return s->error;
}

}  // namespace

void HsbImageInit(HsbImage* s) {
  for (HsbImagePart& p : s->parts) {
    p.name[0] = 0;
    p.handle = kSysNullHandle;
    p.end = 0;
    p.first = 1;
    p.last = 0;
  }
  s->header = SrvAreaHeader{};
  s->mode = 0;
  s->error = 0;
  s->buf[0] = s->buf[1] = nullptr;
  s->work = s->done = s->mu = kSysNullHandle;
  s->state.store(kHsbWorkerEnded);
  s->cur = 0;
  s->curWin = s->jobWin = HsbImageWindow{0, 0, 0};
  s->jobResult = 0;
  s->pending = false;
}

int HsbImageOpenEntry(HsbImage* s, const SrvAreaEntry& entry, uint32_t flags,
                      const SrvAreaHeader* header) {
  AreaSettings cfg;
  AreaSettingsFromEntry(entry, &cfg);
  for (int n = 1; n <= kAreaMaxFiles; ++n) {
    HsbImagePart& p = s->parts[n - 1];
    if (AreaFileName(cfg, n, p.name, sizeof p.name)) p.name[0] = 0;
  }
  return HsbImageOpen(s, flags, header);
}

int HsbImageOpenArea(HsbImage* s, SrvInstance* a, uint32_t flags) {
  for (int n = 0; n < kAreaMaxFiles; ++n) {
    HsbImagePart& p = s->parts[n];
    std::memcpy(p.name, a->fileNames[n], sizeof p.name);
    p.name[sizeof p.name - 1] = 0;
  }
  return HsbImageOpen(s, flags, nullptr);
}

int HsbImageOpen(HsbImage* s, uint32_t flags, const SrvAreaHeader* header) {
  if (IsOpen(s)) HsbImageClose(s);
  s->error = 0;
  s->mode = flags & (kHsbImageAll | kHsbImageWrite);
  const bool write = IsWrite(s);
  const uint32_t access = write ? kSysFileRead | kSysFileWrite | kSysFileDenyRead |
                                      kSysFileDenyWrite | kSysFileCreate | kSysFileNameAnsi
                                : kSysFileRead | kSysFileDenyWrite | kSysFileNameAnsi;
  auto OpenPart = [&](int i) {
    HsbImagePart& p = s->parts[i];
    if (!p.name[0]) return -kSysErrGeneric;
    int rc = SysFileOpen(&p.handle, p.name, access);
    if (rc < 0) {
      p.handle = kSysNullHandle;
      return FileCode(rc);
    }
    return 0;
  };
  int rc = OpenPart(0);
  if (rc == 0) {
    s->mode |= kHsbImageOpen;
    if (write && header) {
      rc = Layout(*header, s->parts);
      if (rc == 0) s->header = *header;
    } else {
      rc = HsbImageReadHeader(s);
    }
  }
  if (rc == 0 && (flags & kHsbImageAll)) {
    for (int i = 1; i <= LastFile(s) && rc == 0; ++i) rc = OpenPart(i);
  }
  if (rc != 0) {
    HsbImageClose(s);
    s->error = rc;
    return rc;
  }
  if (flags & kHsbImageWorker) StartWorker(s);
  return 0;
}

int HsbImageReadHeader(HsbImage* s) {
  tSysHandle h = s->parts[0].handle;
  if (!IsOpen(s) || h == kSysNullHandle) return Fail(s, -kSysErrGeneric);
  uint8_t disk[kAreaHeaderSize];
  int rc = SysFileReadAt64(h, disk, sizeof disk, 0);
  if (rc < 0) return Fail(s, FileCode(rc));
  if (uint32_t(rc) != sizeof disk) return Fail(s, -kHsbErrRead);
  SrvAreaHeader hd;
  AreaHeaderUnseal(disk, &hd);
  if (hd.mark != kAreaMark || hd.format < 'D' || hd.format > 'F')
    return Fail(s, -kHsbErrBadHeader);
  AreaHeaderUpgradeD(&hd, SysTimeNow());
  // Plain form in memory; a field that does not decode has none.
  if (hd.format != 'F' || !AreaHeaderDescramble(&hd)) std::memset(hd.prot, 0, sizeof hd.prot);
  HsbImagePart parts[kAreaMaxFiles];
  std::memcpy(parts, s->parts, sizeof parts);
  if (Layout(hd, parts)) return Fail(s, -kHsbErrBadHeader);
  std::memcpy(s->parts, parts, sizeof parts);
  s->header = hd;
  return 0;
}

int HsbImageWriteHeader(HsbImage* s, const SrvAreaHeader* header) {
  if (!IsOpen(s) || !IsWrite(s)) return Fail(s, -kSysErrGeneric);
  if (header) {
    HsbImagePart parts[kAreaMaxFiles];
    std::memcpy(parts, s->parts, sizeof parts);
    if (Layout(*header, parts)) return Fail(s, -kHsbErrBadHeader);
    std::memcpy(s->parts, parts, sizeof parts);
    s->header = *header;
  }
  if (int rc = Drain(s)) return rc;
  SrvAreaHeader c = s->header;
  c.flags &= ~(kAreaFlagStamp | kAreaFlagMemory);   // memory-only bits
  AreaHeaderScramble(&c);
  uint8_t disk[kAreaHeaderSize];
  AreaHeaderSeal(&c, disk);
  int rc = SysFileWriteAt64(s->parts[0].handle, disk, sizeof disk, 0);
  if (rc < 0) return Fail(s, FileCode(rc));
  if (uint32_t(rc) != sizeof disk) return Fail(s, -kHsbErrWrite);
  return 0;
}

int HsbImageFixSizes(HsbImage* s) {
  if (!IsOpen(s) || !IsWrite(s)) return Fail(s, -kHsbErrWrite);
  if (HsbImageWriteHeader(s, nullptr)) return Fail(s, -kHsbErrWrite);
  for (int i = 0; i <= LastFile(s); ++i) {
    const HsbImagePart& p = s->parts[i];
    if (p.handle == kSysNullHandle) return Fail(s, -kHsbErrWrite);
    const uint64_t len = uint64_t(p.last - p.first + 1) * kSegSize;
    if (SysFileTruncate64(p.handle, len) != 0 || PfFileAllocate(p.handle, 0, len) != 0 ||
        SysFileSize64(p.handle) != len)
      return Fail(s, -kHsbErrWrite);
  }
  return 0;
}

int HsbImageSegment(HsbImage* s, uint32_t seg, void* buf) {
  if (s->error) return s->error;
  const int f = IsOpen(s) && seg > 0 && seg <= s->header.size ? FileOf(s, seg) : -1;
  if (f < 0) return Fail(s, -kSysErrGeneric);
  if (int rc = Transfer(s, IsWrite(s), f, seg, 1, buf)) return Fail(s, rc);
  return 0;
}

const uint8_t* HsbImageGetSegment(HsbImage* s, uint32_t seg) {
  if (s->error) return nullptr;
  if (!IsOpen(s) || IsWrite(s) || seg == 0 || seg > s->header.size) {
    Fail(s, -kSysErrGeneric);
    return nullptr;
  }
  if (!HasWorker(s)) return HsbImageSegment(s, seg, s->single) ? nullptr : s->single;
  if (!InWindow(s->curWin, seg)) {
    if (s->pending) {
      if (TakeWindow(s)) return nullptr;
    }
    if (!InWindow(s->curWin, seg)) {
      Request(s, seg);
      if (TakeWindow(s)) return nullptr;
    }
    Request(s, s->curWin.first + s->curWin.count);   // the next window, meanwhile
  }
  return s->buf[s->cur] + size_t(seg - s->curWin.first) * kSegSize;
}

int HsbImagePutSegment(HsbImage* s, uint32_t seg, const void* image) {
  if (s->error) return s->error;
  if (!IsOpen(s) || !IsWrite(s)) return Fail(s, -kSysErrGeneric);
  if (!image) return Drain(s);
  if (!HasWorker(s)) return HsbImageSegment(s, seg, const_cast<void*>(image));
  const int f = seg > 0 && seg <= s->header.size ? FileOf(s, seg) : -1;
  if (f < 0) return Fail(s, -kSysErrGeneric);
  HsbImageWindow& b = s->curWin;
  if (b.count > 0 && (f != b.file || seg != b.first + b.count || b.count == kHsbImageSegs)) {
    if (int rc = HandOverBatch(s)) return rc;
  }
  if (b.count == 0) b = HsbImageWindow{seg, 0, f};
  std::memcpy(s->buf[s->cur] + size_t(b.count) * kSegSize, image, kSegSize);
  ++b.count;
  return 0;
}

int HsbImageClose(HsbImage* s) {
  if (HasWorker(s)) {
    if (IsWrite(s)) {
      Drain(s);
    } else if (s->pending) {   // a window read ahead that nobody wants now
      SysWait(s->done);
      s->pending = false;
    }
    StopWorker(s);
  }
  for (HsbImagePart& p : s->parts) {
    SysFileClose(p.handle);
    p.handle = kSysNullHandle;
  }
  s->mode = 0;
  return s->error;
}
