// engarea.h - EngArea, the storage engine's part of an open area
// (SrvInstance::eng): its settings, file names and handles, header copy,
// segment cache, counters and the engine's mutexes.
// Made by AreaInit before the area's first file opens, freed by AreaFree
// after AreaClose. Fields name their guard; "fixed" fields are set while
// the area opens, before other threads use it.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/areafmt.h"
#include "engine/segcache.h"
#include "platform/pf_handle.h"

struct SrvInstance;
struct SrvAreaEntry;
struct SysRecFile;
class cSrvSegFreeMgr;
struct TxLog;
struct FileTable;
struct StructDict;
struct DgnResult;
struct SrvSession;

inline constexpr size_t kAreaNameSize = 128;   // 127 characters and the terminator

// The gate of the cache mutex. A fix of a cached shared image (and the
// release of a request's fixes) may run without the mutex while nobody
// holds it: such a fast step raises the reader count of its thread's
// stripe and then looks at excl; every take of the mutex raises excl and
// then waits for every stripe's count to reach 0. Both orders are
// sequentially consistent, so for each stripe either the fast step sees
// the take and backs off, or the taker waits for the step to end: no fast
// step overlaps a holder of the mutex. A fast step changes only atomic
// counts (an entry's fixes, its stripe's fix statistics, the touch lists'
// lengths) and its own session's fix list. The stripes keep the threads'
// steps off one shared cache line; excl is only read by them.
inline constexpr uint32_t kEngGateStripes = 16;

struct alignas(64) EngGateStripe {
  std::atomic<uint32_t> readers{0};   // fast steps in progress of the stripe's threads
  std::atomic<uint64_t> fixes{0};     // fast fixes, summed where read (SegCacheFixCount)
};

struct EngCacheGate {
  alignas(64) std::atomic<uint32_t> excl{0};   // takes of the mutex in force (its owner's)
  EngGateStripe stripes[kEngGateStripes];       // each thread raises one, given out in turn
};

// The area entry's values the engine reads (the configuration's Cache,
// TempPath, CA1-CA8, ReadOnly, TransactionLog; DebugOptions and DcaLimit
// of the global part). Paths may use '\' or '/'.
struct AreaSettings {
  char ca[kAreaMaxFiles][kAreaNameSize] = {};   // CA1: base path; CA2-8: directories
  char tempPath[kAreaNameSize] = {};
  uint32_t cacheKb = 512;
  uint8_t readOnly = 0;
  uint8_t transactionLog = 1;   // bit 0 log, bit 1 log during read-only windows
  uint32_t debugOptions = 0;
  uint32_t dcaLimitMb = 112;
  // The area entry is in state 8 (open requested by hot-standby activation).
  uint8_t hsbActivation = 0;
};

// File access words (SysFileOpen flags) of the area files.
uint32_t AreaAccessNormal();
uint32_t AreaAccessReadOnly();

struct EngArea {
  SrvInstance* inst = nullptr;
  AreaSettings cfg;                              // fixed
  // The configured area (srvcore/areaentry.h) whose run-time fields the
  // open and the checkpoints keep: state, crash flags, repair flag,
  // checkpoint flag. Null for an area opened without an entry (tests).
  SrvAreaEntry* entry = nullptr;

  // Names (fixed): base path, log base, companion files; the area-file
  // names are SrvInstance::fileNames.
  char logBase[kAreaNameSize] = {};
  char trsName[kAreaNameSize + 4] = {};
  char tmpName[kAreaNameSize + 4] = {};
  char tlxName[kAreaNameSize + 4] = {};
  char tlName[3][kAreaNameSize + 4] = {};

  // The engine's mutexes (Overview): made by AreaInit.
  tSysHandle muCache = kSysNullHandle;       // the cache, read-only nesting, running threads
  tSysHandle muCommit = kSysNullHandle;      // one outermost commit at a time
  tSysHandle muCheckpoint = kSysNullHandle;  // flushes never overlap
  tSysHandle muFileIo = kSysNullHandle;      // area-file handles and transfers
  tSysHandle muSwap = kSysNullHandle;        // ".trs"
  tSysHandle muHeader = kSysNullHandle;      // hdr, charset
  tSysHandle muFileTable = kSysNullHandle;
  tSysHandle muStruct = kSysNullHandle;
  tSysHandle muGrowth = kSysNullHandle;      // 't' and 'u'

  // Access words (fixed) and the one the files are open with (muFileIo).
  uint32_t accessNormal = 0, accessReadOnly = 0, access = 0;
  // Read-only nesting (changed under muCache; read without it where a
  // value of one moment is all the reader needs, as the free map's
  // allocations): -1 read-only for good, 0 read-write, n >= 1 inside n
  // read-only windows; the read-only flush done flag.
  std::atomic<int32_t> roNesting{0};
  uint8_t roFlushDone = 0;
  // Transaction-log switches (fixed): log on, log during read-only windows.
  uint8_t logOn = 0, logInReadOnly = 0;

  // Files (muFileIo): area files 1-8, the lock on ".ca1", ".trs" (muSwap),
  // the work file.
  tSysHandle files[kAreaMaxFiles] = {};
  tSysHandle lockFile = kSysNullHandle;
  tSysHandle trs = kSysNullHandle;
  SysRecFile* tmp = nullptr;

  // Header copy in host order (muHeader). prot holds the protected field's
  // text; protRaw the stored form when it could not be read (written back
  // unchanged then).
  SrvAreaHeader hdr{};
  // hdr.size for readers that take no header mutex (the checks of a root
  // against the area's end on every request); stored by every writer of
  // hdr.size right after it, under the header mutex.
  std::atomic<uint32_t> sizeNow{0};
  uint8_t protRaw[64] = {};
  uint8_t protKeepRaw = 0;
  uint8_t charset = 0, charsetOpen = 0;   // code and code + 50

  // Outcome of the open, for the run time and the manager.
  uint8_t leftOpen = 0;           // the header said left open
  uint8_t markerFound = 0;        // ".tlx" existed
  uint8_t crashRecovered = 0;     // the crash path of the open ran (entry flags)
  uint8_t rollbackDone = 0;
  uint8_t repairAfterOpen = 0;    // the repair diagnosis is still due
  uint8_t isOpen = 0;

  // Per-area objects of later parts.
  cSrvSegFreeMgr* freeMgr = nullptr;
  TxLog* txlog = nullptr;        // the transaction log (txlog.h; muCheckpoint)
  FileTable* fileTable = nullptr;   // the file table (filetab.h; muFileTable)
  StructDict* structCur = nullptr;  // the current data structure (structdict.h; muStruct)
  // Maintenance runs in progress (free-table rebuild, repair), muCache:
  // while nonzero the area takes no idle checkpoint and no backup window.
  uint32_t maintenance = 0;

  // The diagnosis run of the area (diagnosis.h), muCache: its record, the
  // session that owns it, the phase it is in. At most one run per area.
  DgnResult* dgn = nullptr;
  SrvSession* dgnOwner = nullptr;
  uint8_t dgnActive = 0;
  uint8_t dgnPhase = 0;

  // I/O counters (any thread).
  std::atomic<uint64_t> bytesRead{0}, bytesWritten{0}, segWrites{0};
  // Checkpoint bookkeeping (muCheckpoint): the counts the last checkpoint
  // took, tick of the last full and of the last log flush, the area entry's
  // flush-in-progress mark.
  uint32_t ckptSegments = 0, ckptFree = 0;
  uint32_t lastFlushTick = 0, lastLogTick = 0, lastHsbTick = 0;
  std::atomic<uint8_t> flushInProgress{0};

  SegCache cache;                 // muCache
  EngCacheGate gate;              // beside muCache: every take goes through it
};

// Every take of the cache mutex: EngCacheLock takes it and closes the gate
// (the first take of a holder waits for the fast steps in progress, then
// applies the touches they left); EngCacheUnlock gives one take back.
void EngCacheLock(EngArea* e);
void EngCacheUnlock(EngArea* e);

// A fast step of another component through the open gate (the rules
// above; inside the calling thread's gate span it rides on the span):
// EngCacheStepBegin is true with the step begun, and the step ends
// with EngCacheStepEnd; false when a holder of the mutex stays in the way
// past a bounded wait for the gate to reopen (the caller then takes the
// mutex). A holder of the mutex sees a step's changes whole or not at all.
bool EngCacheStepBegin(EngArea* e);
void EngCacheStepEnd(EngArea* e);

// The cache mutex for one scope.
class cEngCacheGuard {
 public:
  explicit cEngCacheGuard(EngArea* e) : e_(e) { EngCacheLock(e_); }
  ~cEngCacheGuard() { EngCacheUnlock(e_); }
  cEngCacheGuard(const cEngCacheGuard&) = delete;
  cEngCacheGuard& operator=(const cEngCacheGuard&) = delete;

 private:
  EngArea* const e_;
};

// hdr.size without the header mutex; EngAreaSizeChanged publishes it.
inline uint32_t EngAreaSize(const EngArea* e) { return e->sizeNow.load(std::memory_order_acquire); }
inline void EngAreaSizeChanged(EngArea* e) { e->sizeNow.store(e->hdr.size, std::memory_order_release); }
