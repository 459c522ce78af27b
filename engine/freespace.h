// freespace.h - the free-space manager of an open area: which segments are
// free, best-fit runs of consecutive free segments, growth of the last
// area file, the map stored compressed in type-254 segments at the
// checkpoints for a backup window and for close, its load at open, and its
// rebuild from the segments' types in the thread "T52 Rebuild".
// Owns: cSrvSegFreeMgr with its map blocks (cSrvSegMapTable), the stored
// table format and the flat entry functions SegFreeMgr* the engine calls
// through its free-space hooks.
// Not here: writing tree segments (the segment cache), the area header's
// other fields and the segment-to-file map (areafile.h).
//
// Map. A block covers the 4096 segments from its base (a multiple of
// 4096); bit i of byte k is segment base + 8k + i, 1 = free. A block with
// all 4096 free has no bitmap, a block without a free segment is not kept:
// a segment whose block is absent is used. Segments 0 and 1 are never free.
//
// Lock order: the area's growth mutex, then the manager's mutex, then the
// area's header mutex. The manager's mutex is never held while the area
// file grows; the flat functions take it themselves unless they say so.
//
// The rebuild. While it runs the area is in use: every segment allocated,
// released or marked through the manager after the rebuild began is
// "touched", and the rebuild never releases a touched segment (the
// manager's own record of it is newer than what the disk shows); it scans
// only the segments the area had when it began.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/appthread.h"
#include "foundation/compress.h"
#include "foundation/lists.h"
#include "foundation/rbtree.h"
#include "platform/pf_handle.h"
#include "srvcore/errcode.h"

struct SrvInstance;

inline constexpr uint32_t kSegMapSpan = 4096;            // segments per map block
inline constexpr uint32_t kSegMapBytes = kSegMapSpan / 8;   // bitmap bytes (+ one zero byte)

// The stored table: one table segment carries this much compressed data.
inline constexpr uint32_t kSegFreeTableData = 2000;
inline constexpr uint16_t kSegFreeTableUsed = 2016;     // used length in its segment header
inline constexpr int kSegFreeTableLevel = 3;            // compression level of the table
// Map stream records: all free (kind 0), bitmap (kind 1), end (kind 2).
inline constexpr uint32_t kSegFreeRecAll = 5;
inline constexpr uint32_t kSegFreeRecBitmap = 5 + kSegMapBytes;   // 517
inline constexpr uint32_t kSegFreeWindowSegs = 31;       // segments per read of load and rebuild

// Growth and reserve.
inline constexpr uint32_t kSegFreeLowMark = 32;   // below this after an allocation: grow
inline constexpr uint32_t kSegFreeGrowStep = 64;

// Messages of the manager.
inline constexpr SrvErrCode kSegFreeMsgNoStart = 0x110150;     // "Free table: no start segment"
inline constexpr SrvErrCode kSegFreeMsgBadType = 0x110151;     // "... invalid segment type"
inline constexpr SrvErrCode kSegFreeMsgCrc = 0x110152;         // "... CRC error"
inline constexpr SrvErrCode kSegFreeMsgSerial = 0x110153;      // "... serial number mismatch"
inline constexpr SrvErrCode kSegFreeMsgLink = 0x110154;        // "... invalid segment link"
inline constexpr SrvErrCode kSegFreeMsgReadOnly = 0x110155;    // "... rebuild failed - area is read-only"
inline constexpr SrvErrCode kSegFreeMsgRebuildStart = 0x120303;
inline constexpr SrvErrCode kSegFreeMsgRebuildEnd = 0x120304;
inline constexpr SrvErrCode kSegFreeMsgMapNotFound = 0x55060A;   // %d block base
inline constexpr SrvErrCode kSegFreeMsgAllocFailed = 0x55060B;   // %d %d first, count
inline constexpr SrvErrCode kSegFreeMsgReleaseFailed = 0x55060C; // %d %d first, count
inline constexpr SrvErrCode kSegFreeMsgTableCorrupt = 0x55060D;
inline constexpr SrvErrCode kSegFreeMsgCopyFailed = 0x55060E;    // "unspecified error %d"
inline constexpr SrvErrCode kSegFreeMsgExpansionFailed = 0x10540416; // aborts the request

// One map block: 4096 segments from base. In the manager's tree while it
// holds a free segment; in the save queue while a save still has to write it.
class cSrvSegMapTable : public cTreeElm, public cListElmDL {
 public:
  // Save states.
  static constexpr uint32_t kIdle = 0;
  static constexpr uint32_t kQueued = 1;     // the running save writes this block
  static constexpr uint32_t kReplaced = 2;   // a copy took its place in the tree

  explicit cSrvSegMapTable(uint32_t base) : base(base) {}
  ~cSrvSegMapTable() override;   // frees the bitmap

  // Recomputes the eight statistics from the bitmap (all free without one).
  void ComputeStats();
  // 1 when segment base + off is free.
  int IsFree(uint32_t off) const {
    return bitmap == nullptr || ((bitmap[off >> 3] >> (off & 7)) & 1);
  }
  // Gives the block a bitmap of all free (1 done, 0 no memory); nothing
  // when it has one.
  int MakeBitmap();
  // Drops the bitmap when all 4096 segments are free.
  void DropFullBitmap();

  uint32_t base;
  uint32_t freeCount = kSegMapSpan;
  uint32_t leadRun = kSegMapSpan;     // free run from the block's first segment
  uint32_t trailRun = kSegMapSpan;    // free run that ends at the block's last segment
  uint32_t longest = kSegMapSpan, shortest = kSegMapSpan;   // over all runs
  uint32_t longestBefore = 0, shortestBefore = 0;   // over runs ending before the last segment
  uint8_t* bitmap = nullptr;          // kSegMapBytes + 1 (the last byte 0), or null = all free
  uint32_t saveState = kIdle;
};

class cSrvSegFreeMgr : public cTreeBC, public cSysCompr, public cSysAppThread {
 public:
  // Use SegFreeMgrCreate / SegFreeMgrDestroy. area may be null only for a
  // manager that never touches an area (the map alone: tests, benches).
  explicit cSrvSegFreeMgr(SrvInstance* area);
  ~cSrvSegFreeMgr() override;   // the rebuild thread must be stopped
  // 1 when the mutex and the empty-segment image were made.
  int Created() const { return mu_ != kSysNullHandle && empty_ != nullptr; }

  // Map blocks by base segment.
  int Compare(const cTreeElm* key, const cTreeElm* elm) override;

  // ---- the map (the mutex must be held; see Lock) ----

  // Best fit: the shortest run of at least n free segments, the first one
  // on ties, found by walking the blocks in base order; an exact fit ends
  // the walk. The run is marked used. *first = 0 when there is none.
  // 0, or -1 after an inconsistency was logged (0x55060A, 0x55060B, or
  // 0x55060E when a block could not be copied during a save); the map is
  // unchanged then.
  int prvAllocate(uint32_t n, uint32_t* first);
  // Marks [first, first + count) free. 0, or -1 (logged 0x55060C, nothing
  // changed) when one of them is free already, lies below segment 2 or the
  // run wraps; -1 with 0x55060E when memory ran out.
  int prvRelease(uint32_t first, uint32_t count);
  // 1 when seg is free in the map.
  int IsFree(uint32_t seg);
  // IsFree under the mutex, for a caller that acts on the answer: during a
  // rebuild seg counts as touched.
  int Test(uint32_t seg);
  // Marks seg used when it is free (takes the mutex).
  void MarkUsed(uint32_t seg);
  // Empties the map: no segment free, not valid.
  void Clear();

  // Counts (the mutex held).
  uint32_t FreeCount() const { return free_; }
  uint32_t Size() const { return size_; }
  uint32_t Deferred() const { return deferred_; }
  int Valid() const { return valid_.load(); }
  void SetValid() { valid_.store(1); }   // no lock needed (SegFreeMgrSetValid)
  // Sets the size for a manager without an area (tests, benches).
  void SetSize(uint32_t size) {
    size_ = size;
    grownFrom_ = size + 1;
  }

  // ---- with the area ----

  // Allocation with growth: prvAllocate; when the free count drops below
  // 32 the area grows by 64, when no run was found by n + 64 and the
  // search runs again. Growth in a read-only window is deferred (entered
  // in the map only). *beyondEnd = kEngNewBeyond when the run ends beyond
  // the written area, kEngNewGrown when this manager's growth wrote it. Takes the mutex (not to be held: the read-only level is read
  // first, without the cache mutex). 0, or -1 when no run could be had
  // (read-only area, inconsistency). A failed growth after a failed search
  // aborts the caller's request (0x10540416).
  int Allocate(uint32_t n, uint32_t* first, int* beyondEnd);
  // prvRelease under the mutex.
  int Release(uint32_t first, uint32_t count);
  // Grows the area by count segments written as free segments (and the
  // deferred ones before them). stopOnFailure: a failed write ends the
  // growth (count becomes what was written, -1); else it is logged as
  // 0x10540416, which aborts the caller's request. noRelease: the segments
  // are free in the map already. growthHeld: the caller holds the area's
  // growth mutex. The manager's mutex must not be held. 0 or -1.
  int Grow(uint32_t* count, int stopOnFailure, int noRelease, int growthHeld);
  // Writes the segments deferred during a read-only window.
  void FlushGrowth();
  // The checkpoint's two steps: reserve and snapshot, then write the table.
  void PrepareSave();
  void Save();
  // mode 0 open, 1 check, 2 counts only. See SegFreeMgrLoad.
  int Load(int mode);
  // Enters the segments [first, first + count) of a new area file, which
  // the caller wrote as free segments and counted in the header; first
  // must follow the area's last segment. 0 or -1.
  int AddSegments(uint32_t first, uint32_t count);
  // Starts the rebuild from the segments' types as for a damaged table
  // (the map of a crashed area, loaded as counts only). 0, -1 when one
  // runs already or the area is read-only for good.
  int StartRebuild();
  // Reset after compaction; returns the free count.
  uint32_t ResetTail(uint32_t s);
  // 1 while the rebuild thread runs; Abandoned: the manager is being
  // destroyed, a running rebuild stops at its next segment.
  int Rebuilding() { return Running() ? 1 : 0; }
  int Abandoned() const { return abandon_.load(); }

  // Takes / gives back the manager's mutex (recursive).
  void Lock();
  void Unlock();
  SrvInstance* Area() const { return area_; }

 protected:
  int ReadInput(uint8_t* buf, uint32_t max) override;   // DataIn
  int WriteOutput(const uint8_t* bytes, uint32_t count, int final) override;   // DataOut
  int Run() override;   // Rebuild

 private:
  cSrvSegMapTable* FindBlock(uint32_t base);
  // The copy a change may write (copy on write for a queued block); null
  // after 0x55060E.
  cSrvSegMapTable* Writable(cSrvSegMapTable* b);
  // Marks [first, first + n) used (used = 1) or free, checked first so
  // that a failure changes nothing. 0 or -1 (logged).
  int ChangeRun(uint32_t first, uint32_t n, int used);
  void DeleteBlock(cSrvSegMapTable* b);   // out of the tree and the queue, freed
  void Touch(uint32_t first, uint32_t n);   // the rebuild's record (mutex held)
  int IsTouched(uint32_t seg) const;
  void UnqueueAll();
  void Log(SrvErrCode code, int32_t arg1 = -1, int32_t arg2 = -1);

  // Allocate with the read-only level read by the caller (before it took
  // the mutex); noAbort: a failed growth fails the allocation instead of
  // aborting the request.
  int AllocateIn(uint32_t n, uint32_t* first, int* beyondEnd, int lockHeld, int level,
                 int noAbort);
  // Growth from inside Allocate: the mutex is held exactly once.
  int GrowLocked(uint32_t count, int level, int noAbort);
  int ReadOnlyLevel();          // the read-only nesting of one moment; no mutex
  void Maintenance(int delta);  // the area's maintenance counter
  void ReleaseTableRun();
  int WriteTableSegment(const uint8_t* data, uint32_t len, int last);

  int DataIn(uint8_t* buf, uint32_t max);                      // save
  int DataOut(const uint8_t* bytes, uint32_t count, int final);  // save
  int LoadIn(uint8_t* buf, uint32_t max);
  int LoadOut(const uint8_t* bytes, uint32_t count, int final);
  int LoadRecord(const uint8_t* p, uint32_t avail);   // bytes used, 0 incomplete, -1 bad, -2 memory
  int Rebuild();
  void PrepareRebuild();   // the mutex is held
  void BeginRebuild();     // the mutex is not held
  void EndRebuildTracking();

  SrvInstance* const area_;
  uint8_t* empty_ = nullptr;   // 2048 bytes: a free segment
  tSysHandle mu_ = kSysNullHandle;

  // Guarded by mu_.
  std::atomic<int> valid_{0};   // written under mu_, or alone by SetValid
  uint32_t size_ = 0;       // segments written (the header's count)
  // Segments from grownFrom_ to size_ were written free by this manager's
  // Grow (or with a new area file) and changed only through its map since:
  // their stored type needs no check. A size taken from the header moves
  // it past that size.
  uint32_t grownFrom_ = 0xFFFFFFFFu;
  uint32_t deferred_ = 0;   // segments in the map beyond size_, not yet written
  uint32_t free_ = 0;       // free segments in the map, deferred ones included
  uint32_t pending_ = 0;    // segments a running Grow writes behind size_ + deferred_
  uint32_t savedFree_ = 0;
  cSrvSegMapTable key_{0};
  cListDL saveQueue_;
  // The table run a prepared save writes: first segment and length; it
  // stays marked used until the save wrote it (tableHeld_).
  uint32_t tableFirst_ = 0, tableCount_ = 0;
  int tableHeld_ = 0;

  // The run of one Compress or Decompress (its thread only).
  int saveMode_ = 0;   // 1 saving (compressing), 0 loading
  int endOfInput_ = 0;
  int mapEnded_ = 0;   // load: the end record was read
  uint32_t tableSeg_ = 0;   // next table segment to write or read
  uint32_t tableEnd_ = 0;   // save: first segment past the reserved run
  uint32_t seq_ = 0;
  uint32_t prevBase_ = 0;   // load: blocks must ascend
  int haveBlock_ = 0;
  SrvErrCode loadError_ = 0;
  uint8_t* segBuf_ = nullptr;   // 2048 bytes: the table segment written or read
  uint8_t recBuf_[kSegFreeRecBitmap];   // save: the record not yet handed out
  uint32_t recLen_ = 0, recPos_ = 0;    // of recBuf_ (save) or segBuf_'s data (load)
  uint8_t* window_ = nullptr;   // 64 KB: segments read for load and rebuild
  uint32_t winFirst_ = 1, winLast_ = 0;

  // The rebuild: segments it may scan, and those touched since it began
  // (guarded by mu_); abandon_ asks a running rebuild to stop.
  uint32_t rebuildSize_ = 0;
  uint8_t* touched_ = nullptr;
  std::atomic<int> abandon_{0};
};

// ---- the flat entry functions (the engine's free-space hooks) ----

// A manager for area (mutex, empty-segment image); null when either cannot
// be made.
cSrvSegFreeMgr* SegFreeMgrCreate(SrvInstance* area);
// mode 0 (open): loads the stored table; 0 loaded and valid, 1 the table
// was bad and the rebuild runs, 0x110155 bad on a read-only area (the map
// stays invalid). mode 1 (check, on a temporary manager of the area): 0 or
// the load error; nothing is written or logged but a corrupt record
// (0x55060D). mode 2: the counts only, 0. Every mode first empties the map.
int SegFreeMgrLoad(cSrvSegFreeMgr* m, int mode);
void SegFreeMgrSetValid(cSrvSegFreeMgr* m);
void SegFreeMgrClear(cSrvSegFreeMgr* m);
// cSrvSegFreeMgr::StartRebuild; -1 for a null manager.
int SegFreeMgrStartRebuild(cSrvSegFreeMgr* m);
// 1 when there is no manager or its rebuild does not run.
int SegFreeMgrIdle(cSrvSegFreeMgr* m);
// segments = size + deferred, free = free - deferred (0 when fewer); 0 and
// 0 for a null manager. Returns 0.
int SegFreeMgrGetCounts(cSrvSegFreeMgr* m, uint32_t* segments, uint32_t* free);
// Stops a running rebuild and frees the manager; null does nothing.
void SegFreeMgrDestroy(cSrvSegFreeMgr* m);
// count consecutive segments -> *first, *beyondEnd. 0 or -1.
int SegFreeMgrAllocate(cSrvSegFreeMgr* m, uint32_t count, uint32_t* first, int* beyondEnd);
int SegFreeMgrRelease(cSrvSegFreeMgr* m, uint32_t first, uint32_t count);
// flag 0: 1 when seg is free; flag 1: 1 when it is used.
int SegFreeMgrTest(cSrvSegFreeMgr* m, uint32_t seg, int flag);
// Marks one free segment used; nothing when it is not free.
void SegFreeMgrMarkUsed(cSrvSegFreeMgr* m, uint32_t seg);
void SegFreeMgrPrepareSave(cSrvSegFreeMgr* m);
void SegFreeMgrSave(cSrvSegFreeMgr* m);
void SegFreeMgrFlushGrowth(cSrvSegFreeMgr* m);
// Grows the area by count free segments: 1 when all were written.
int SegFreeMgrGrowArea(cSrvSegFreeMgr* m, uint32_t count, int stopOnFailure, int growthHeld);
// The segments of a new area file: see cSrvSegFreeMgr::AddSegments.
int SegFreeMgrAddSegments(cSrvSegFreeMgr* m, uint32_t first, uint32_t count);
// first free segment after compacted data -> the free count.
uint32_t SegFreeMgrResetTail(cSrvSegFreeMgr* m, uint32_t s);
// The diagnosis's repair of the stored table: the map made anew with
// exactly the segments 4 .. last free whose isFree[seg] is set (the types
// the scan read), valid; the header's free count becomes the map's and its
// table start 0 (the next save stores a new table), and the header is
// written. No rebuild may run. Returns the free count.
uint32_t SegFreeMgrRepair(cSrvSegFreeMgr* m, const uint8_t* isFree, uint32_t last);
// 1 when the map serves the area (loaded, rebuilt or repaired), 0 while it
// knows the counts only or a rebuild runs.
int SegFreeMgrValid(cSrvSegFreeMgr* m);

// For tests: fn is called by the rebuild thread before it reads segment
// seg (seg 2 comes first, after the rebuild took its limit), so a test can
// hold the rebuild at a chosen point while it works on the area. Products
// never install it; null removes it.
using tSegFreeMgrRebuildStep = void (*)(cSrvSegFreeMgr* m, uint32_t seg);
void SegFreeMgrSetRebuildStep(tSegFreeMgrRebuildStep fn);

// Installs the flat functions as the engine's free-space hooks
// (enghooks.h). Called once at start, before any area opens.
void SegFreeMgrInstall();

// ---- the stored table segment (pure, for the manager and its tests) ----

// Builds table segment seg (2048 bytes): type 254, sequence seq, link,
// len bytes of data (1 to 2000), the CRC over bytes 26-2037.
void SegFreeTableBuild(uint8_t* seg, uint32_t seq, uint32_t link, const uint8_t* data,
                       uint32_t len);
// Checks table segment image seg read as segment number self, expecting
// sequence seq: 0, or the load error (0x110151 type, 0x110152 CRC or a data
// length outside 1-2000, 0x110153 sequence, 0x110154 link neither 0 nor
// self + 1). *link and *len get the link and the data length.
SrvErrCode SegFreeTableCheck(const uint8_t* seg, uint32_t self, uint32_t seq, uint32_t* link,
                             uint32_t* len);
