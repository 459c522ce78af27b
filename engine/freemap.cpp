// freemap.cpp - the in-memory map of the free-space manager: block
// statistics, the best-fit search across blocks, marking runs used and
// free with copy on write during a save, and the stored table segment.
// Not here: anything that reads or writes the area (freespace.cpp).
// Every function on the manager's map runs with its mutex held.
//
// A change of the map is checked whole before anything changes, and
// memory it needs (copies of queued blocks, bitmaps, new blocks) is had
// before the first bit moves, so a failed allocation or release leaves the
// map exactly as it was.
#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "engine/freespace.h"
#include "foundation/crc32.h"
#include "foundation/thread.h"
#include "srvcore/errlog.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

inline uint32_t BlockBase(uint32_t seg) { return seg & ~(kSegMapSpan - 1); }

// Stored fields are little-endian whatever the host.
inline void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t GetLE16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t GetLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Free runs of a bitmap, found a 64-bit word at a time: whole words of
// used or free segments cost one step, and each run two bit searches.
class cRunScan {
 public:
  // Bit i of byte k is bit 8k + i: the bytes read as little-endian words.
  explicit cRunScan(const uint8_t* map) {
    std::memcpy(words_, map, sizeof words_);
    if constexpr (std::endian::native == std::endian::big)
      for (uint64_t& w : words_) w = __builtin_bswap64(w);
  }
  // The next run at or after pos: true with its start and length.
  bool Next(uint32_t* pos, uint32_t* start, uint32_t* len) const {
    const uint32_t s = Find(*pos, false);
    if (s >= kSegMapSpan) return false;
    const uint32_t e = Find(s, true);
    *start = s;
    *len = e - s;
    *pos = e;
    return true;
  }

 private:
  static constexpr uint32_t kWords = kSegMapSpan / 64;
  // The first bit at or after pos that is free (clear = false) or used
  // (clear = true); kSegMapSpan when there is none (the terminator is used).
  uint32_t Find(uint32_t pos, bool clear) const {
    uint32_t w = pos >> 6;
    if (w >= kWords) return kSegMapSpan;
    uint64_t v = (clear ? ~words_[w] : words_[w]) & (~uint64_t(0) << (pos & 63));
    while (v == 0) {
      if (++w == kWords) return kSegMapSpan;
      v = clear ? ~words_[w] : words_[w];
    }
    return (w << 6) + uint32_t(__builtin_ctzll(v));
  }
  uint64_t words_[kWords];
};

// The run search of one block: the shortest run of at least n (the first
// on ties) with the carry c running into its first segment; a run that
// reaches the block's end is left out when cont says it goes on in the
// next block. Returns the run's length (0 none) and its first segment.
uint32_t SearchBlock(const cSrvSegMapTable* b, uint32_t n, uint32_t c, bool cont,
                     uint32_t* first) {
  if (b->bitmap == nullptr) {
    if (cont) return 0;
    *first = b->base - c;
    return c + kSegMapSpan;
  }
  uint32_t best = 0, bestFirst = 0;
  auto consider = [&](uint32_t from, uint32_t len, bool atEnd) {
    if (len >= n && !(atEnd && cont) && (best == 0 || len < best)) {
      best = len;
      bestFirst = from;
    }
    return best == n;   // an exact fit: nothing beats it
  };
  const cRunScan scan(b->bitmap);
  uint32_t pos = 0, start, len;
  bool more = scan.Next(&pos, &start, &len);
  if (c > 0 && !(more && start == 0)) {
    // The carried run ends right at this block's start.
    if (consider(b->base - c, c, false)) {
      *first = bestFirst;
      return best;
    }
  }
  for (; more; more = scan.Next(&pos, &start, &len)) {
    uint32_t from = b->base + start;
    if (start == 0 && c > 0) {
      from -= c;
      len += c;
    }
    if (consider(from, len, pos == kSegMapSpan)) break;   // pos: the run's end
  }
  if (best != 0) *first = bestFirst;
  return best;
}

// Sets (free) or clears (used) bits [lo, hi) of a bitmap.
void SetBits(uint8_t* map, uint32_t lo, uint32_t hi, int free) {
  while (lo < hi && (lo & 7) != 0) {
    if (free) map[lo >> 3] |= uint8_t(1u << (lo & 7));
    else map[lo >> 3] &= uint8_t(~(1u << (lo & 7)));
    ++lo;
  }
  if (hi - lo >= 8) {
    const uint32_t bytes = (hi - lo) >> 3;
    std::memset(map + (lo >> 3), free ? 0xFF : 0x00, bytes);
    lo += bytes << 3;
  }
  while (lo < hi) {
    if (free) map[lo >> 3] |= uint8_t(1u << (lo & 7));
    else map[lo >> 3] &= uint8_t(~(1u << (lo & 7)));
    ++lo;
  }
}

// 1 when every bit [lo, hi) of the block is free (want 1) or used (want 0).
int AllBits(const cSrvSegMapTable* b, uint32_t lo, uint32_t hi, int want) {
  if (b->bitmap == nullptr) return want;
  for (uint32_t s = lo; s < hi; ++s)
    if (b->IsFree(s) != want) return 0;
  return 1;
}

}  // namespace

// ---- cSrvSegMapTable ----

cSrvSegMapTable::~cSrvSegMapTable() { delete[] bitmap; }

void cSrvSegMapTable::ComputeStats() {
  if (bitmap == nullptr) {
    freeCount = leadRun = trailRun = longest = shortest = kSegMapSpan;
    longestBefore = shortestBefore = 0;
    return;
  }
  freeCount = leadRun = trailRun = longest = longestBefore = shortestBefore = 0;
  shortest = kSegMapSpan;
  uint32_t innerShortest = kSegMapSpan;
  const cRunScan scan(bitmap);
  uint32_t pos = 0, start, len;
  while (scan.Next(&pos, &start, &len)) {
    freeCount += len;
    longest = std::max(longest, len);
    shortest = std::min(shortest, len);
    if (start == 0) leadRun = len;
    if (pos == kSegMapSpan) {   // ended by the terminator: the trailing run
      trailRun = len;
    } else {
      longestBefore = std::max(longestBefore, len);
      innerShortest = std::min(innerShortest, len);
      shortestBefore = innerShortest;
    }
  }
}

int cSrvSegMapTable::MakeBitmap() {
  if (bitmap != nullptr) return 1;
  bitmap = new (std::nothrow) uint8_t[kSegMapBytes + 1];
  if (bitmap == nullptr) return 0;
  std::memset(bitmap, 0xFF, kSegMapBytes);
  bitmap[kSegMapBytes] = 0;
  return 1;
}

void cSrvSegMapTable::DropFullBitmap() {
  if (bitmap != nullptr && freeCount == kSegMapSpan) {
    delete[] bitmap;
    bitmap = nullptr;
  }
}

// ---- the manager's map ----

int cSrvSegFreeMgr::Compare(const cTreeElm* key, const cTreeElm* elm) {
  const uint32_t a = static_cast<const cSrvSegMapTable*>(key)->base;
  const uint32_t b = static_cast<const cSrvSegMapTable*>(elm)->base;
  return a < b ? -1 : a > b ? 1 : 0;
}

void cSrvSegFreeMgr::Lock() { SysMutexLock(mu_); }
void cSrvSegFreeMgr::Unlock() { SysMutexUnlock(mu_); }

void cSrvSegFreeMgr::Log(SrvErrCode code, int32_t arg1, int32_t arg2) {
  SrvLogErrorArgs(area_, code, arg1, arg2);
}

cSrvSegMapTable* cSrvSegFreeMgr::FindBlock(uint32_t base) {
  key_.base = base;
  return static_cast<cSrvSegMapTable*>(Find(&key_));
}

cSrvSegMapTable* cSrvSegFreeMgr::Writable(cSrvSegMapTable* b) {
  if (b->saveState != cSrvSegMapTable::kQueued) return b;
  // The save still has to write b as it is: a copy takes its place.
  auto* copy = new (std::nothrow) cSrvSegMapTable(b->base);
  if (copy != nullptr && b->bitmap != nullptr) {
    copy->bitmap = new (std::nothrow) uint8_t[kSegMapBytes + 1];
    if (copy->bitmap == nullptr) {
      delete copy;
      copy = nullptr;
    } else {
      std::memcpy(copy->bitmap, b->bitmap, kSegMapBytes + 1);
    }
  }
  if (copy == nullptr) {
    Log(kSegFreeMsgCopyFailed, int32_t(kSegFreeMsgCopyFailed));
    return nullptr;
  }
  copy->freeCount = b->freeCount;
  copy->leadRun = b->leadRun;
  copy->trailRun = b->trailRun;
  copy->longest = b->longest;
  copy->shortest = b->shortest;
  copy->longestBefore = b->longestBefore;
  copy->shortestBefore = b->shortestBefore;
  Remove(b);
  Insert(copy);
  b->saveState = cSrvSegMapTable::kReplaced;
  return copy;
}

void cSrvSegFreeMgr::DeleteBlock(cSrvSegMapTable* b) {
  Remove(b);
  saveQueue_.Remove(b);
  delete b;
}

void cSrvSegFreeMgr::Touch(uint32_t first, uint32_t n) {
  if (touched_ == nullptr) return;
  const uint64_t end = std::min<uint64_t>(uint64_t(first) + n, uint64_t(rebuildSize_) + 1);
  for (uint64_t s = first; s < end; ++s) touched_[s >> 3] |= uint8_t(1u << (s & 7));
}

int cSrvSegFreeMgr::IsTouched(uint32_t seg) const {
  return touched_ != nullptr && seg <= rebuildSize_ && ((touched_[seg >> 3] >> (seg & 7)) & 1);
}

int cSrvSegFreeMgr::ChangeRun(uint32_t first, uint32_t n, int used) {
  const uint64_t end = uint64_t(first) + n;
  const SrvErrCode failCode = used ? kSegFreeMsgAllocFailed : kSegFreeMsgReleaseFailed;
  if (n == 0 || first < 2 || end > 0xFFFFFFFFull) {
    Log(failCode, int32_t(first), int32_t(n));
    return -1;
  }
  // 1. Check: every segment is in the state the change expects.
  for (uint64_t s = first; s < end;) {
    const uint32_t base = BlockBase(uint32_t(s));
    const uint64_t hi = std::min<uint64_t>(end, uint64_t(base) + kSegMapSpan);
    cSrvSegMapTable* b = FindBlock(base);
    if (used) {
      if (b == nullptr) {
        Log(kSegFreeMsgMapNotFound, int32_t(base));
        return -1;
      }
      if (!AllBits(b, uint32_t(s - base), uint32_t(hi - base), 1)) {
        Log(kSegFreeMsgAllocFailed, int32_t(first), int32_t(n));
        return -1;
      }
    } else if (b != nullptr && !AllBits(b, uint32_t(s - base), uint32_t(hi - base), 0)) {
      Log(kSegFreeMsgReleaseFailed, int32_t(first), int32_t(n));
      return -1;
    }
    s = hi;
  }
  // 2. Prepare: writable copies with bitmaps, new blocks for a release.
  bool ok = true;
  for (uint64_t s = first; s < end && ok;) {
    const uint32_t base = BlockBase(uint32_t(s));
    cSrvSegMapTable* b = FindBlock(base);
    if (b == nullptr) {   // a release into a block with no free segment yet
      b = new (std::nothrow) cSrvSegMapTable(base);
      if (b != nullptr && !b->MakeBitmap()) {
        delete b;
        b = nullptr;
      }
      if (b == nullptr) {
        Log(kSegFreeMsgCopyFailed, int32_t(kSegFreeMsgCopyFailed));
        ok = false;
        break;
      }
      std::memset(b->bitmap, 0, kSegMapBytes + 1);
      b->ComputeStats();
      Insert(b);
    } else {
      b = Writable(b);
      if (b == nullptr) {
        ok = false;
      } else if (!b->MakeBitmap()) {
        Log(kSegFreeMsgCopyFailed, int32_t(kSegFreeMsgCopyFailed));
        ok = false;
      }
    }
    s = uint64_t(base) + kSegMapSpan;
  }
  if (!ok) {   // undo the preparation: new empty blocks go, bitmaps of full ones too
    for (uint64_t s = first; s < end;) {
      const uint32_t base = BlockBase(uint32_t(s));
      if (cSrvSegMapTable* b = FindBlock(base)) {
        if (b->freeCount == 0) DeleteBlock(b);
        else b->DropFullBitmap();
      }
      s = uint64_t(base) + kSegMapSpan;
    }
    return -1;
  }
  // 3. Change.
  for (uint64_t s = first; s < end;) {
    const uint32_t base = BlockBase(uint32_t(s));
    const uint64_t hi = std::min<uint64_t>(end, uint64_t(base) + kSegMapSpan);
    cSrvSegMapTable* b = FindBlock(base);
    SetBits(b->bitmap, uint32_t(s - base), uint32_t(hi - base), !used);
    b->ComputeStats();
    if (b->freeCount == 0) DeleteBlock(b);
    else b->DropFullBitmap();
    s = hi;
  }
  if (used) free_ -= n;
  else free_ += n;
  return 0;
}

int cSrvSegFreeMgr::prvAllocate(uint32_t n, uint32_t* first) {
  *first = 0;
  if (n == 0) return -1;
  uint32_t best = kNone, bestFirst = 0;
  uint32_t carry = 0;
  auto* b = static_cast<cSrvSegMapTable*>(First());
  while (b != nullptr) {
    auto* next = static_cast<cSrvSegMapTable*>(Next());
    const bool cont = next != nullptr && next->base == b->base + kSegMapSpan &&
                      b->trailRun > 0 && next->leadRun > 0;
    uint32_t largest, smallest;
    if (cont) {
      largest = b->longestBefore;
      if (largest > 0) largest = std::max(largest, b->leadRun + carry);
      smallest = b->shortestBefore;
    } else {
      largest = std::max(b->longest, b->leadRun + carry);
      smallest = b->shortest;
    }
    if (largest >= n && smallest <= best) {
      uint32_t f = 0;
      const uint32_t len = SearchBlock(b, n, carry, cont, &f);
      if (len != 0 && len < best) {
        best = len;
        bestFirst = f;
        if (len == n) break;
      }
    }
    carry = cont ? b->trailRun + (b->freeCount == kSegMapSpan ? carry : 0) : 0;
    b = next;
  }
  if (best == kNone) return 0;
  if (ChangeRun(bestFirst, n, 1) != 0) return -1;
  Touch(bestFirst, n);
  *first = bestFirst;
  return 0;
}

int cSrvSegFreeMgr::prvRelease(uint32_t first, uint32_t count) {
  if (ChangeRun(first, count, 0) != 0) return -1;
  Touch(first, count);
  return 0;
}

int cSrvSegFreeMgr::IsFree(uint32_t seg) {
  cSrvSegMapTable* b = FindBlock(BlockBase(seg));
  return b != nullptr && b->IsFree(seg & (kSegMapSpan - 1));
}

int cSrvSegFreeMgr::Test(uint32_t seg) {
  cSysMutexGuard g(mu_);
  // The caller acts on the answer (the hot-standby apply writes an image
  // into a used segment): from now on the rebuild must keep to it.
  Touch(seg, 1);
  return IsFree(seg);
}

void cSrvSegFreeMgr::MarkUsed(uint32_t seg) {
  cSysMutexGuard g(mu_);
  if (seg < 2 || !IsFree(seg)) return;
  if (ChangeRun(seg, 1, 1) == 0) Touch(seg, 1);
}

void cSrvSegFreeMgr::UnqueueAll() {
  while (cListElmDL* e = saveQueue_.RemoveFirst()) {
    auto* b = static_cast<cSrvSegMapTable*>(e);
    if (b->saveState == cSrvSegMapTable::kReplaced) delete b;
    else b->saveState = cSrvSegMapTable::kIdle;
  }
}

void cSrvSegFreeMgr::Clear() {
  UnqueueAll();
  DeleteAll();
  free_ = 0;
  valid_ = 0;
  tableHeld_ = 0;   // a reserved table run went with the map
}

// ---- the stored table segment ----

void SegFreeTableBuild(uint8_t* seg, uint32_t seq, uint32_t link, const uint8_t* data,
                       uint32_t len) {
  std::memset(seg, 0, 2048);
  PutLE16(seg + 16, kSegFreeTableUsed);
  PutLE16(seg + 18, 254);
  PutLE32(seg + 26, seq);
  PutLE32(seg + 30, link);
  PutLE32(seg + 34, len);
  std::memcpy(seg + 38, data, len);
  PutLE32(seg + 22, SysCrc32(seg + 26, 2012));
}

SrvErrCode SegFreeTableCheck(const uint8_t* seg, uint32_t self, uint32_t seq, uint32_t* link,
                             uint32_t* len) {
  if (GetLE16(seg + 18) != 254) return kSegFreeMsgBadType;
  if (GetLE32(seg + 22) != SysCrc32(seg + 26, 2012)) return kSegFreeMsgCrc;
  if (GetLE32(seg + 26) != seq) return kSegFreeMsgSerial;
  *link = GetLE32(seg + 30);
  *len = GetLE32(seg + 34);
  if (*link != 0 && *link != self + 1) return kSegFreeMsgLink;
  // The CRC matched, yet the length cannot be: not a segment we wrote.
  if (*len == 0 || *len > kSegFreeTableData) return kSegFreeMsgCrc;
  return 0;
}
