// freespace.cpp - the free-space manager's work with its area: allocation
// with growth, growth of the last area file (deferred inside read-only
// windows), the stored table written at checkpoints and read at open, the
// rebuild thread, the reset after compaction, and the flat entry functions.
// Not here: the map itself (freemap.cpp).
//
// Lock order: growth mutex, manager mutex, header mutex. The cache mutex
// comes before the manager mutex (the checkpoint calls PrepareSave and
// GetCounts holding it), so the manager never takes the cache mutex while
// it holds its own: the read-only level is read before.
// No file is written under the manager mutex, except by the load at open
// and by ResetTail, which run while no session uses the area.
#include "engine/freespace.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/areafile.h"
#include "engine/areafmt.h"
#include "engine/engarea.h"
#include "engine/enghooks.h"
#include "foundation/syserr.h"
#include "foundation/systime.h"
#include "foundation/thread.h"
#include "srvcore/errlog.h"
#include "srvcore/instance.h"

namespace {

constexpr uint32_t kWindowBytes = 64 * 1024;   // holds the 31 segments of a read
constexpr uint32_t kGrowChunk = 64;            // segments per growth write

inline uint32_t GetLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t SegType(const uint8_t* seg) { return uint16_t(seg[18] | (seg[19] << 8)); }

std::atomic<tSegFreeMgrRebuildStep> gRebuildStep{nullptr};

// Holds a mutex unless the caller said it holds it already.
class cMaybeGuard {
 public:
  cMaybeGuard(tSysHandle mu, int held) : mu_(held ? kSysNullHandle : mu) {
    if (mu_ != kSysNullHandle) SysMutexLock(mu_);
  }
  ~cMaybeGuard() {
    if (mu_ != kSysNullHandle) SysMutexUnlock(mu_);
  }
  cMaybeGuard(const cMaybeGuard&) = delete;
  cMaybeGuard& operator=(const cMaybeGuard&) = delete;

 private:
  tSysHandle mu_;
};

}  // namespace

// ---- life ----

cSrvSegFreeMgr::cSrvSegFreeMgr(SrvInstance* area) : area_(area) {
  mu_ = SysMutexCreate();
  empty_ = new (std::nothrow) uint8_t[kSegSize];
  if (empty_ != nullptr) SegMakeFree(empty_);
}

cSrvSegFreeMgr::~cSrvSegFreeMgr() {
  abandon_.store(1);
  Stop();
  UnqueueAll();
  DeleteAll();
  delete[] empty_;
  delete[] segBuf_;
  delete[] window_;
  delete[] touched_;
  if (mu_ != kSysNullHandle) PfClose(mu_);
}

int cSrvSegFreeMgr::ReadOnlyLevel() {
  if (area_ == nullptr || area_->eng == nullptr) return 0;
  // The level of one moment, as a take of the cache mutex would give it:
  // every allocation asks, and none may queue on the mutex for it.
  return area_->eng->roNesting.load();
}

void cSrvSegFreeMgr::Maintenance(int delta) {
  EngArea* e = area_->eng;
  cEngCacheGuard g(e);
  e->maintenance = uint32_t(int64_t(e->maintenance) + delta);
}

// ---- allocation and growth ----

int cSrvSegFreeMgr::Allocate(uint32_t n, uint32_t* first, int* beyondEnd) {
  return AllocateIn(n, first, beyondEnd, 0, ReadOnlyLevel(), 0);
}

int cSrvSegFreeMgr::AllocateIn(uint32_t n, uint32_t* first, int* beyondEnd, int lockHeld,
                               int level, int noAbort) {
  *first = 0;
  *beyondEnd = 0;
  cMaybeGuard g(mu_, lockHeld);
  // Nothing is allocated in an area opened read-only for good.
  if (level < 0 || n == 0) return -1;
  if (prvAllocate(n, first) != 0) return -1;
  if (*first != 0) {
    // The run is taken already: a failure of this growth must not end the
    // request, or the run would be lost with it.
    if (free_ < kSegFreeLowMark) GrowLocked(kSegFreeGrowStep, level, 1);
  } else {
    GrowLocked(n + kSegFreeGrowStep, level, noAbort);
    if (prvAllocate(n, first) != 0 || *first == 0) {
      *first = 0;
      return -1;
    }
  }
  if (uint64_t(*first) + n - 1 > size_) *beyondEnd = kEngNewBeyond;
  else if (*first >= grownFrom_) *beyondEnd = kEngNewGrown;
  return 0;
}

int cSrvSegFreeMgr::GrowLocked(uint32_t count, int level, int noAbort) {
  if (level > 0) {
    // Inside a read-only window: the segments join the map now and the
    // file when the window ends (FlushGrowth).
    const uint64_t from = uint64_t(size_) + deferred_ + pending_ + 1;
    if (from + count - 1 > 0xFFFFFFFFull) return -1;
    if (ChangeRun(uint32_t(from), count, 0) != 0) return -1;
    deferred_ += count;
    return 0;
  }
  // The mutex is held exactly once here: give it up while the file grows.
  Unlock();
  int rc;
  try {
    rc = Grow(&count, noAbort, 0, 0);
  } catch (...) {
    Lock();   // the caller's guard gives it back on the unwind
    throw;
  }
  Lock();
  return rc;
}

int cSrvSegFreeMgr::Release(uint32_t first, uint32_t count) {
  cSysMutexGuard g(mu_);
  return prvRelease(first, count);
}

int cSrvSegFreeMgr::Grow(uint32_t* count, int stopOnFailure, int noRelease, int growthHeld) {
  if (area_ == nullptr || area_->eng == nullptr) return -1;
  EngArea* e = area_->eng;
  cMaybeGuard growth(e->muGrowth, growthHeld);
  uint32_t start, d;
  const uint32_t want = *count;
  {
    cSysMutexGuard g(mu_);
    start = size_ + 1;
    d = deferred_;
    if (uint64_t(start) + d + want - 1 > 0xFFFFFFFFull) {
      *count = 0;
      return -1;
    }
    pending_ += want;   // deferred growth meanwhile goes behind these
  }
  const uint32_t total = d + want;
  // Write the deferred segments first, then the new ones, in chunks; a
  // failed chunk is written again segment by segment, so the count of
  // segments written is exact.
  uint32_t written = 0;
  bool failed = false;
  while (written < total && !failed) {
    const uint32_t n = std::min(kGrowChunk, total - written);
    if (AreaAllocateSegments(area_, start + written, n) == 0) {
      written += n;
      continue;
    }
    for (uint32_t i = 0; i < n; ++i) {
      if (SegReadWriteSegment(area_, start + written, kSegIoWrite | kSegIoWhole, empty_) != 0) {
        failed = true;
        break;
      }
      ++written;
    }
  }
  uint32_t newSize;
  {
    cSysMutexGuard g(mu_);
    pending_ -= want;
    const uint32_t extra = deferred_ - d;   // deferred during the growth: behind our run
    const uint32_t doneNew = written > d ? written - d : 0;
    if (!noRelease && doneNew > 0) prvRelease(start + d, doneNew);
    uint32_t stillDeferred = d > written ? d - written : 0;
    if (failed && extra > 0) {
      // Segments already numbered behind ours: what we could not write
      // becomes deferred growth, so the numbering has no gap.
      const uint32_t from = std::max(written, d);
      if (total > from && (noRelease || ChangeRun(start + from, total - from, 0) == 0))
        stillDeferred += total - from;
    }
    size_ += written;
    deferred_ = stillDeferred + extra;
    newSize = size_;
  }
  {
    cSysMutexGuard h(e->muHeader);
    e->hdr.size = newSize;
    EngAreaSizeChanged(e);
  }
  SegWriteAreaHeader(area_, kAreaStateOpen, 0);
  if (!failed) return 0;
  *count = written > d ? written - d : 0;
  if (!stopOnFailure) Log(kSegFreeMsgExpansionFailed);   // aborts the caller's request
  return -1;
}

void cSrvSegFreeMgr::FlushGrowth() {
  {
    cSysMutexGuard g(mu_);
    if (deferred_ == 0) return;
  }
  uint32_t none = 0;
  Grow(&none, 1, 1, 0);
}

// ---- the stored table: save ----

void cSrvSegFreeMgr::ReleaseTableRun() {
  if (tableHeld_) {
    ChangeRun(tableFirst_, tableCount_, 0);
    tableHeld_ = 0;
  }
}

void cSrvSegFreeMgr::PrepareSave() {
  const int level = ReadOnlyLevel();   // before our mutex: see the lock order
  cSysMutexGuard g(mu_);
  ReleaseTableRun();   // an earlier prepare whose save never came
  UnqueueAll();
  tableFirst_ = tableCount_ = 0;
  if (!valid_) return;
  uint32_t estimate = 0;
  for (auto* b = static_cast<cSrvSegMapTable*>(First()); b != nullptr;
       b = static_cast<cSrvSegMapTable*>(Next()))
    estimate += b->bitmap != nullptr ? kSegFreeRecBitmap : kSegFreeRecAll;
  const uint32_t k = estimate / kSegFreeTableData + 1;
  uint32_t first = 0;
  int beyond = 0;
  // A full disk ends the save (no table), never the checkpoint's thread.
  if (AllocateIn(k, &first, &beyond, 1, level, 1) != 0 || first == 0) return;
  // The table lives in free segments: the stored map shows them free.
  if (prvRelease(first, k) != 0) return;
  for (auto* b = static_cast<cSrvSegMapTable*>(First()); b != nullptr;
       b = static_cast<cSrvSegMapTable*>(Next())) {
    b->saveState = cSrvSegMapTable::kQueued;
    saveQueue_.Append(b);
  }
  savedFree_ = free_;
  // Until the save has written them nobody else may have them (the queued
  // blocks keep the snapshot: this change copies them).
  if (ChangeRun(first, k, 1) != 0) {
    UnqueueAll();
    return;
  }
  tableFirst_ = first;
  tableCount_ = k;
  tableHeld_ = 1;
}

void cSrvSegFreeMgr::Save() {
  if (area_ == nullptr || area_->eng == nullptr) return;
  EngArea* e = area_->eng;
  uint32_t first;
  {
    cSysMutexGuard g(mu_);
    first = valid_ ? tableFirst_ : 0;
    if (first != 0 && segBuf_ == nullptr) segBuf_ = new (std::nothrow) uint8_t[kSegSize];
    if (segBuf_ == nullptr) first = 0;
    saveMode_ = 1;
    endOfInput_ = 0;
    recLen_ = recPos_ = 0;
    seq_ = 0;
    tableSeg_ = first;
    tableEnd_ = first + tableCount_;
  }
  int ok = 0;
  if (first != 0) ok = Compress(kSegFreeTableLevel) == 0;
  uint32_t saved;
  {
    cSysMutexGuard g(mu_);
    ok = ok && valid_;
    saved = savedFree_;
    UnqueueAll();
    ReleaseTableRun();
    tableFirst_ = tableCount_ = 0;
  }
  // A table that was not written whole is not named: the next open
  // rebuilds instead of reading a damaged one.
  cSysMutexGuard h(e->muHeader);
  e->hdr.freeCount = ok ? saved : 0;
  e->hdr.freeStart = ok ? first : 0;
}

int cSrvSegFreeMgr::ReadInput(uint8_t* buf, uint32_t max) {
  return saveMode_ ? DataIn(buf, max) : LoadIn(buf, max);
}

int cSrvSegFreeMgr::WriteOutput(const uint8_t* bytes, uint32_t count, int final) {
  return saveMode_ ? DataOut(bytes, count, final) : LoadOut(bytes, count, final);
}

// Save: the map stream, one record per queued block, then the end record.
// A record that does not fit the caller's room waits in recBuf_.
int cSrvSegFreeMgr::DataIn(uint8_t* buf, uint32_t max) {
  uint32_t put = 0;
  while (put < max) {
    if (recPos_ < recLen_) {
      const uint32_t n = std::min(max - put, recLen_ - recPos_);
      std::memcpy(buf + put, recBuf_ + recPos_, n);
      put += n;
      recPos_ += n;
      continue;
    }
    if (endOfInput_) break;
    recPos_ = recLen_ = 0;
    cSysMutexGuard g(mu_);
    auto* b = static_cast<cSrvSegMapTable*>(saveQueue_.RemoveFirst());
    if (b == nullptr) {
      recBuf_[recLen_++] = 2;
      endOfInput_ = 1;
      continue;
    }
    recBuf_[0] = b->bitmap != nullptr ? 1 : 0;
    PutLE32(recBuf_ + 1, b->base);
    recLen_ = kSegFreeRecAll;
    if (b->bitmap != nullptr) {
      std::memcpy(recBuf_ + kSegFreeRecAll, b->bitmap, kSegMapBytes);
      recLen_ = kSegFreeRecBitmap;
    }
    if (b->saveState == cSrvSegMapTable::kReplaced) delete b;
    else b->saveState = cSrvSegMapTable::kIdle;
  }
  return int(put);
}

int cSrvSegFreeMgr::WriteTableSegment(const uint8_t* data, uint32_t len, int last) {
  // Never past the reserved run: the save fails instead.
  if (tableSeg_ >= tableEnd_) return -kSysErrGeneric;
  SegFreeTableBuild(segBuf_, seq_, last ? 0 : tableSeg_ + 1, data, len);
  int rc = SegReadWriteSegment(area_, tableSeg_, kSegIoWrite | kSegIoWhole, segBuf_);
  if (rc != 0) return rc < 0 ? rc : -kSysErrGeneric;
  ++tableSeg_;
  ++seq_;
  return 0;
}

// Save: cuts the compressed bytes into 2000-byte pieces; the last piece
// waits for the final call, so the last segment carries link 0.
int cSrvSegFreeMgr::DataOut(const uint8_t* bytes, uint32_t count, int final) {
  uint32_t taken = 0;
  while (count - taken > kSegFreeTableData) {
    int rc = WriteTableSegment(bytes + taken, kSegFreeTableData, 0);
    if (rc != 0) return rc;
    taken += kSegFreeTableData;
  }
  if (final && count > taken) {
    int rc = WriteTableSegment(bytes + taken, count - taken, 1);
    if (rc != 0) return rc;
    taken = count;
  }
  return int(taken);
}

// ---- the stored table: load ----

// Load: the data of the table's segments, read 31 segments at a time.
int cSrvSegFreeMgr::LoadIn(uint8_t* buf, uint32_t max) {
  uint32_t put = 0;
  while (put < max) {
    if (recPos_ < recLen_) {   // data of the current segment not yet handed out
      const uint32_t n = std::min(max - put, recLen_ - recPos_);
      std::memcpy(buf + put, segBuf_ + 38 + recPos_, n);
      put += n;
      recPos_ += n;
      continue;
    }
    if (endOfInput_ || loadError_ != 0) break;
    if (tableSeg_ > size_) {
      loadError_ = kSegFreeMsgLink;   // the chain runs off the area
      break;
    }
    AreaRunWindow w{window_, kSegFreeWindowSegs, winFirst_, winLast_};
    const uint8_t* seg = AreaReadRun(area_, &w, tableSeg_);
    winFirst_ = w.first;
    winLast_ = w.last;
    if (seg == nullptr) {
      loadError_ = kSegFreeMsgBadType;
      break;
    }
    uint32_t link = 0, len = 0;
    loadError_ = SegFreeTableCheck(seg, tableSeg_, seq_, &link, &len);
    if (loadError_ != 0) break;
    std::memcpy(segBuf_, seg, kSegSize);
    recPos_ = 0;
    recLen_ = len;
    ++seq_;
    if (link == 0) endOfInput_ = 1;
    else ++tableSeg_;
  }
  if (put == 0 && loadError_ != 0) return -kSysErrGeneric;
  return int(put);
}

// One map record at p with avail bytes: bytes used, 0 when incomplete, -1
// when it cannot be a record of ours, -2 when memory ran out.
int cSrvSegFreeMgr::LoadRecord(const uint8_t* p, uint32_t avail) {
  if (avail == 0) return 0;
  const uint8_t kind = p[0];
  if (kind == 2) {
    mapEnded_ = 1;
    return 1;
  }
  if (kind > 2) return -1;
  const uint32_t need = kind == 0 ? kSegFreeRecAll : kSegFreeRecBitmap;
  if (avail < need) return 0;
  const uint32_t base = GetLE32(p + 1);
  if ((base & (kSegMapSpan - 1)) != 0 || (haveBlock_ && base <= prevBase_)) return -1;
  haveBlock_ = 1;
  prevBase_ = base;
  auto* b = new (std::nothrow) cSrvSegMapTable(base);
  if (b == nullptr) return -2;
  if (kind == 1) {
    if (!b->MakeBitmap()) {
      delete b;
      return -2;
    }
    std::memcpy(b->bitmap, p + kSegFreeRecAll, kSegMapBytes);
  }
  // Segments 0 and 1, and segments the area does not have, are never free.
  const uint64_t lastFree = uint64_t(size_);
  const bool hasLow = base == 0;
  const bool hasHigh = uint64_t(base) + kSegMapSpan - 1 > lastFree;
  if (hasLow || hasHigh) {
    if (!b->MakeBitmap()) {
      delete b;
      return -2;
    }
    if (hasLow) b->bitmap[0] &= 0xFC;
    for (uint64_t s = std::max<uint64_t>(lastFree + 1, base); s < uint64_t(base) + kSegMapSpan; ++s)
      b->bitmap[(s - base) >> 3] &= uint8_t(~(1u << ((s - base) & 7)));
  }
  b->ComputeStats();
  b->DropFullBitmap();
  if (b->freeCount == 0) {
    delete b;
    return int(need);
  }
  Insert(b);
  free_ += b->freeCount;
  return int(need);
}

int cSrvSegFreeMgr::LoadOut(const uint8_t* bytes, uint32_t count, int final) {
  uint32_t taken = 0;
  while (!mapEnded_ && (count - taken > kSegFreeRecBitmap - 1 || (final && taken < count))) {
    const int n = LoadRecord(bytes + taken, count - taken);
    if (n < 0) {
      // Not a record of ours, or no memory for the block: the map is not
      // whole either way.
      if (n == -2) Log(kSegFreeMsgCopyFailed, int32_t(kSegFreeMsgCopyFailed));
      else Log(kSegFreeMsgTableCorrupt);
      loadError_ = kSegFreeMsgTableCorrupt;
      mapEnded_ = 1;
      break;
    }
    if (n == 0) break;   // a piece of a record: the rest comes with the next call
    taken += uint32_t(n);
  }
  // Records after the end are ignored; so is the rest of a broken stream.
  if (mapEnded_ || final) return int(count);
  return int(taken);
}

int cSrvSegFreeMgr::Load(int mode) {
  if (area_ == nullptr || area_->eng == nullptr) return -1;
  EngArea* e = area_->eng;
  const int level = ReadOnlyLevel();
  int startRebuild = 0;
  SrvErrCode result = 0;
  {
    cSysMutexGuard g(mu_);
    Clear();
    uint32_t start, hdrFree;
    {
      cSysMutexGuard h(e->muHeader);
      size_ = e->hdr.size;
      grownFrom_ = size_ + 1;
      hdrFree = e->hdr.freeCount;
      start = e->hdr.freeStart;
    }
    deferred_ = 0;
    if (mode == 2) {
      free_ = hdrFree;
      return 0;
    }
    // An area opened read-only for good keeps its header as it is.
    if (mode == 0 && level >= 0) {
      if (!e->cfg.hsbActivation) {
        cSysMutexGuard h(e->muHeader);
        e->hdr.stamp = SysTimeNow();
      }
      SegWriteAreaHeader(area_, kAreaStateOpen, 0);
    }
    loadError_ = 0;
    uint8_t head[32];
    if (start < 2 || start > size_ ||
        SegReadWriteSegment(area_, start, 0, head) != 0 || SegType(head) != 254) {
      loadError_ = kSegFreeMsgNoStart;
    } else {
      if (window_ == nullptr) window_ = new (std::nothrow) uint8_t[kWindowBytes];
      if (segBuf_ == nullptr) segBuf_ = new (std::nothrow) uint8_t[kSegSize];
      if (window_ == nullptr || segBuf_ == nullptr) {
        loadError_ = kSegFreeMsgNoStart;
      } else {
        winFirst_ = 1;
        winLast_ = 0;
        tableSeg_ = start;
        seq_ = 0;
        saveMode_ = 0;
        endOfInput_ = mapEnded_ = haveBlock_ = 0;
        recLen_ = recPos_ = 0;
        const int rc = Decompress();
        if (loadError_ == 0 && (rc != 0 || !mapEnded_)) {
          // A stream that does not decode, or ends before its end record.
          Log(kSegFreeMsgTableCorrupt);
          loadError_ = kSegFreeMsgTableCorrupt;
        }
      }
      delete[] window_;
      window_ = nullptr;
    }
    if (mode == 1) return int(loadError_);
    if (loadError_ == 0) {
      valid_ = 1;
      return 0;
    }
    if (loadError_ != kSegFreeMsgTableCorrupt) Log(loadError_);   // that one is logged
    if (level < 0) {
      Log(kSegFreeMsgReadOnly);
      Clear();
      return int(kSegFreeMsgReadOnly);
    }
    PrepareRebuild();
    startRebuild = 1;
    result = 1;
  }
  if (startRebuild) BeginRebuild();
  return int(result);
}

void cSrvSegFreeMgr::PrepareRebuild() {
  EngArea* e = area_->eng;
  {
    cSysMutexGuard h(e->muHeader);
    e->hdr.freeCount = 0;
  }
  // What was read of a bad table is not trusted: the map starts empty,
  // and from here on the manager records every segment it hands out or
  // takes back, which the rebuild then leaves alone.
  Clear();
  rebuildSize_ = size_;
  delete[] touched_;
  touched_ = new (std::nothrow) uint8_t[size_ / 8 + 1]();
  abandon_.store(0);
}

int cSrvSegFreeMgr::StartRebuild() {
  if (area_ == nullptr || area_->eng == nullptr || Running()) return -1;
  if (ReadOnlyLevel() < 0) return -1;
  {
    cSysMutexGuard g(mu_);
    {
      cSysMutexGuard h(area_->eng->muHeader);
      size_ = area_->eng->hdr.size;
      grownFrom_ = size_ + 1;
    }
    deferred_ = 0;
    valid_ = 0;
    PrepareRebuild();
  }
  BeginRebuild();
  return 0;
}

void cSrvSegFreeMgr::BeginRebuild() {
  // Streaming pauses until the rebuild ends; the master takes the
  // checkpoint mutex, which comes before ours.
  if (gEngHsb.suspend != nullptr) gEngHsb.suspend(area_, 1);
  if (Start(0) != 0) Rebuild();   // no thread: rebuild here and now
}

// ---- the rebuild ----

int cSrvSegFreeMgr::Run() { return Rebuild(); }

void cSrvSegFreeMgr::EndRebuildTracking() {
  delete[] touched_;
  touched_ = nullptr;
  rebuildSize_ = 0;
}

int cSrvSegFreeMgr::Rebuild() {
  SysThreadSetName("T52 Rebuild");
  EngArea* e = area_->eng;
  Maintenance(1);
  Log(kSegFreeMsgRebuildStart);
  uint32_t limit;
  {
    cSysMutexGuard g(mu_);
    limit = rebuildSize_;
  }
  uint8_t* buf = new (std::nothrow) uint8_t[kWindowBytes];
  AreaRunWindow w{buf, kSegFreeWindowSegs, 1, 0};
  uint8_t head[32];
  for (uint32_t seg = 2; seg <= limit && !abandon_.load(); ++seg) {
    if (tSegFreeMgrRebuildStep step = gRebuildStep.load()) step(this, seg);
    const uint8_t* p = nullptr;
    if (buf != nullptr) p = AreaReadRun(area_, &w, seg);
    else if (SegReadWriteSegment(area_, seg, 0, head) == 0) p = head;
    if (p == nullptr) continue;   // unreadable: left used
    const uint16_t type = SegType(p);
    if (type != 254 && type != 255) continue;
    cSysMutexGuard g(mu_);
    // A segment the manager handed out or took back since the rebuild
    // began is known better than the disk shows it.
    if (!IsTouched(seg) && !IsFree(seg)) ChangeRun(seg, 1, 0);
  }
  delete[] buf;
  Maintenance(-1);
  if (gEngHsb.suspend != nullptr) gEngHsb.suspend(area_, 0);
  const bool done = !abandon_.load();
  if (done) Log(kSegFreeMsgRebuildEnd);
  cSysMutexGuard g(mu_);
  if (done) valid_ = 1;
  EndRebuildTracking();
  (void)e;
  return 1;   // one pass: the thread ends
}

// ---- a new area file ----

int cSrvSegFreeMgr::AddSegments(uint32_t first, uint32_t count) {
  cSysMutexGuard g(mu_);
  if (count == 0 || first != size_ + 1) return -1;
  // Deferred segments got their numbers already: they are the new file's
  // first ones, written free with it.
  const uint32_t d = std::min(deferred_, count);
  if (count > d && prvRelease(first + d, count - d) != 0) return -1;
  deferred_ -= d;
  size_ = first + count - 1;
  return 0;
}

// ---- reset after compaction ----

uint32_t cSrvSegFreeMgr::ResetTail(uint32_t s) {
  EngArea* e = area_->eng;
  cSysMutexGuard g(mu_);
  Clear();
  uint32_t lowest = s + kSegFreeGrowStep;
  {
    cSysMutexGuard h(e->muHeader);
    for (int i = 0; i < kAreaMaxFiles - 1 && e->hdr.ends[i] != kAreaLastFile; ++i)
      lowest = std::max(lowest, e->hdr.ends[i] + kSegFreeGrowStep);
  }
  const uint32_t size = ((lowest + kSegFreeGrowStep - 1) / kSegFreeGrowStep) * kSegFreeGrowStep +
                        kSegFreeGrowStep;
  for (uint32_t seg = s; seg <= size; ++seg)
    SegReadWriteSegment(area_, seg, kSegIoWrite | kSegIoWhole, empty_);
  {
    cSysMutexGuard h(e->muHeader);
    e->hdr.size = size;
    EngAreaSizeChanged(e);
    e->hdr.freeCount = size + 1 - s;
    e->hdr.freeStart = 0;
  }
  SegWriteAreaHeader(area_, kAreaStateOpen, 0);
  SegReadWriteSegment(area_, size + 1, kSegIoWrite | kSegIoPosition, nullptr);
  size_ = size;
  grownFrom_ = size + 1;
  deferred_ = 0;
  ChangeRun(s, size + 1 - s, 0);
  valid_ = 1;
  return free_;
}

// ---- flat entry functions ----

cSrvSegFreeMgr* SegFreeMgrCreate(SrvInstance* area) {
  auto* m = new (std::nothrow) cSrvSegFreeMgr(area);
  if (m != nullptr && !m->Created()) {
    delete m;
    m = nullptr;
  }
  return m;
}

int SegFreeMgrLoad(cSrvSegFreeMgr* m, int mode) { return m ? m->Load(mode) : -1; }

void SegFreeMgrSetValid(cSrvSegFreeMgr* m) {
  if (m) m->SetValid();
}

void SegFreeMgrClear(cSrvSegFreeMgr* m) {
  if (!m) return;
  m->Lock();
  m->Clear();
  m->Unlock();
}

int SegFreeMgrStartRebuild(cSrvSegFreeMgr* m) { return m ? m->StartRebuild() : -1; }

int SegFreeMgrIdle(cSrvSegFreeMgr* m) { return m == nullptr || !m->Rebuilding(); }

int SegFreeMgrGetCounts(cSrvSegFreeMgr* m, uint32_t* segments, uint32_t* free) {
  *segments = *free = 0;
  if (!m) return 0;
  m->Lock();
  *segments = m->Size() + m->Deferred();
  *free = m->FreeCount() > m->Deferred() ? m->FreeCount() - m->Deferred() : 0;
  m->Unlock();
  return 0;
}

void SegFreeMgrDestroy(cSrvSegFreeMgr* m) { delete m; }

int SegFreeMgrAllocate(cSrvSegFreeMgr* m, uint32_t count, uint32_t* first, int* beyondEnd) {
  *first = 0;
  *beyondEnd = 0;
  return m ? m->Allocate(count, first, beyondEnd) : -1;
}

int SegFreeMgrRelease(cSrvSegFreeMgr* m, uint32_t first, uint32_t count) {
  return m ? m->Release(first, count) : -1;
}

int SegFreeMgrTest(cSrvSegFreeMgr* m, uint32_t seg, int flag) {
  if (!m) return flag ? 1 : 0;
  const int free = m->Test(seg);
  return flag ? !free : free;
}

void SegFreeMgrMarkUsed(cSrvSegFreeMgr* m, uint32_t seg) {
  if (m) m->MarkUsed(seg);
}

void SegFreeMgrPrepareSave(cSrvSegFreeMgr* m) {
  if (m) m->PrepareSave();
}

void SegFreeMgrSave(cSrvSegFreeMgr* m) {
  if (m) m->Save();
}

void SegFreeMgrFlushGrowth(cSrvSegFreeMgr* m) {
  if (m) m->FlushGrowth();
}

int SegFreeMgrGrowArea(cSrvSegFreeMgr* m, uint32_t count, int stopOnFailure, int growthHeld) {
  if (!m) return 0;
  return m->Grow(&count, stopOnFailure, 0, growthHeld) == 0 ? 1 : 0;
}

int SegFreeMgrAddSegments(cSrvSegFreeMgr* m, uint32_t first, uint32_t count) {
  return m ? m->AddSegments(first, count) : -1;
}

uint32_t SegFreeMgrRepair(cSrvSegFreeMgr* m, const uint8_t* isFree, uint32_t last) {
  if (!m) return 0;
  uint32_t free;
  {
    m->Lock();
    struct Unlock {
      cSrvSegFreeMgr* m;
      ~Unlock() { m->Unlock(); }
    } unlock{m};
    m->Clear();
    last = std::min(last, m->Size());
    for (uint32_t seg = 4; seg <= last;) {
      if (!isFree[seg]) {
        ++seg;
        continue;
      }
      uint32_t end = seg;
      while (end + 1 <= last && isFree[end + 1]) ++end;
      m->prvRelease(seg, end - seg + 1);
      seg = end + 1;
    }
    m->SetValid();
    free = m->FreeCount();
  }
  EngArea* e = m->Area()->eng;
  {
    cSysMutexGuard h(e->muHeader);
    e->hdr.freeCount = free;
    e->hdr.freeStart = 0;
  }
  SegWriteAreaHeader(m->Area(), kAreaStateOpen, 0);
  return free;
}

int SegFreeMgrValid(cSrvSegFreeMgr* m) { return m != nullptr && m->Valid(); }

uint32_t SegFreeMgrResetTail(cSrvSegFreeMgr* m, uint32_t s) { return m ? m->ResetTail(s) : 0; }

namespace {

void HookGetCounts(cSrvSegFreeMgr* m, uint32_t* segments, uint32_t* free) {
  SegFreeMgrGetCounts(m, segments, free);
}

}  // namespace

void SegFreeMgrSetRebuildStep(tSegFreeMgrRebuildStep fn) { gRebuildStep.store(fn); }

void SegFreeMgrInstall() {
  EngFreeSpaceHooks h{};
  h.create = SegFreeMgrCreate;
  h.load = SegFreeMgrLoad;
  h.destroy = SegFreeMgrDestroy;
  h.allocate = SegFreeMgrAllocate;
  h.release = SegFreeMgrRelease;
  h.test = SegFreeMgrTest;
  h.markUsed = SegFreeMgrMarkUsed;
  h.prepareSave = SegFreeMgrPrepareSave;
  h.save = SegFreeMgrSave;
  h.getCounts = HookGetCounts;
  h.growArea = SegFreeMgrGrowArea;
  h.addSegments = SegFreeMgrAddSegments;
  h.flushGrowth = SegFreeMgrFlushGrowth;
  h.rebuild = SegFreeMgrStartRebuild;
  h.valid = SegFreeMgrValid;
  EngSetFreeSpaceHooks(&h);
}
