// enghooks.h - the calls the area files and the segment cache make into
// parts that are built after them: the transaction log and crash rollback,
// segment locks, the free-space manager, the file table, the repair after a
// crash, and the hot-standby master of the server core.
// Owns: one table of named function pointers per part, installed by that
// part at start (before any area opens) and read without a lock.
//
// A null pointer means that part is absent, and each caller says what it
// does then; nothing here pretends to do the part's work:
// - no transaction log: checkpoints write the area without a log, and an
//   area left open by a crash is opened without rollback, keeping ".tlx"
//   and the three logs for a later open that can roll back;
// - no segment locks: a write into another transaction's segment aborts
//   the request ("SegWriteCache (User)") instead of waiting;
// - no free-space manager: SegNew finds no free segment ("Data area: free
//   space exhausted"), growth ('t') fails with 5403, and checkpoints store
//   no free table (the header's reference is cleared);
// - no file table: record counters are neither taken over nor written;
// - no diagnosis: the repair after a crash does not run and the area keeps
//   its repair-after-open flag;
// - no hot standby: checkpoints feed no stream;
// - no session layer: a session woken because the area closes has its
//   request unwound as aborted.
#pragma once

#include <cstdint>

struct SrvInstance;
struct SrvSession;
class cSrvSegFreeMgr;

// Transaction log and rollback.
struct EngTxLogHooks {
  // Sets up the log of an opening area (after the crash path, before the
  // cache): 0, or nonzero and the open fails with 42.
  int (*setUp)(SrvInstance* a);
  // Starts a log block of a flush; keepMarker is set for the log-only
  // flushes of a read-only window (".tlx" then exists).
  void (*start)(SrvInstance* a, int keepMarker);
  // Adds the image of segment seg (2048 bytes) to the log.
  void (*add)(SrvInstance* a, const uint8_t* image, uint32_t seg);
  // Ends the flush's log: final = close the file ("TERM"), else keep it
  // open ("BEND"). 1 when the flush's log is whole and on disk, 0 when not
  // (already logged; the flush still writes the area).
  int (*end)(SrvInstance* a, int final);
  // The crash rollback of an open: 0 done (the header was rewritten).
  int (*rollback)(SrvInstance* a);
  // Frees the log's buffers at close.
  void (*free)(SrvInstance* a);
};

// Segment locks: a write or read meets another transaction's private copy
// of the shared image at frame (called with the cache mutex held; returns
// with it released after a wait). 0: the lock is gone; 1: waited (read).
struct EngSegLockHooks {
  int (*checkConflict)(SrvSession* s, int32_t frame, int isRead);
  // Before s makes a new copy of seg while a hand-over has given segments
  // to waiters (SegCache::handedCount): 0 go on; or it waits for the one
  // seg was given to and unwinds with 16 (cache mutex released, as after
  // checkConflict's wait for a write).
  int (*checkHanded)(SrvSession* s, uint32_t seg);
};

// Where an allocated run lies (the allocate hook's *beyondEnd).
inline constexpr int kEngNewInFile = 0;   // in the area file: its old type is to be checked
inline constexpr int kEngNewBeyond = 1;   // beyond the written area: nothing stored yet
inline constexpr int kEngNewGrown = 2;    // written free by this open's growth, tracked since

// The free-space manager of an area (flat entry functions of cSrvSegFreeMgr).
struct EngFreeSpaceHooks {
  cSrvSegFreeMgr* (*create)(SrvInstance* a);
  // mode 0 open, 1 check, 2 counts only; the result as the manager gives it.
  int (*load)(cSrvSegFreeMgr* m, int mode);
  void (*destroy)(cSrvSegFreeMgr* m);
  // count segments -> *first; *beyondEnd = kEngNewBeyond when they lie
  // beyond the written area (deferred growth), kEngNewGrown when this
  // manager's own growth wrote them free and its map followed them since,
  // else kEngNewInFile. 0 done, -1 none.
  int (*allocate)(cSrvSegFreeMgr* m, uint32_t count, uint32_t* first, int* beyondEnd);
  int (*release)(cSrvSegFreeMgr* m, uint32_t first, uint32_t count);
  // flag 0: 1 when seg is free; flag 1: 1 when it is used.
  int (*test)(cSrvSegFreeMgr* m, uint32_t seg, int flag);
  void (*markUsed)(cSrvSegFreeMgr* m, uint32_t seg);
  void (*prepareSave)(cSrvSegFreeMgr* m);
  void (*save)(cSrvSegFreeMgr* m);
  void (*getCounts)(cSrvSegFreeMgr* m, uint32_t* segments, uint32_t* free);
  // Grows the last area file by count segments; 1 when all were written.
  int (*growArea)(cSrvSegFreeMgr* m, uint32_t count, int stopOnFailure, int fileSetMutexHeld);
  // Enters the segments [first, first + count) of a new area file.
  int (*addSegments)(cSrvSegFreeMgr* m, uint32_t first, uint32_t count);
  // Writes the growth deferred during a read-only window (at its end).
  void (*flushGrowth)(cSrvSegFreeMgr* m);
  // Starts the rebuild of the map from the segments' types: 0 or -1.
  int (*rebuild)(cSrvSegFreeMgr* m);
  // 1 when the map serves the area (not counts only, no rebuild running).
  int (*valid)(cSrvSegFreeMgr* m);
};

// The file table of an area.
struct EngFileTableHooks {
  int (*load)(SrvInstance* a);              // 0, or nonzero: the open fails (42)
  void (*free)(SrvInstance* a);
  void (*takeCounters)(SrvInstance* a);     // FileTableTakeCounters
  // In a flush that took the counters, the image of seg (2048 bytes, about
  // to be logged, sent or written) gets them when it is a file's root. A
  // full checkpoint also calls logRoots (log running, cache mutex released:
  // adds the changed roots the flush does not carry) and writeCounters
  // (after the area writes, before their sync: those roots' words).
  void (*patchImage)(SrvInstance* a, uint32_t seg, uint8_t* image);
  void (*logRoots)(SrvInstance* a);
  void (*writeCounters)(SrvInstance* a);    // FileTableWriteCounters
  void (*sendToStandby)(SrvInstance* a);    // FileTableSendToStandby
  // The transaction record counters of s (TrcRc): type 4 commit one level,
  // 5 drop the levels above the session's level, 6 commit all of them.
  void (*trcRc)(SrvSession* s, int type);
};

// The repair diagnosis after a crash (DgnRepairAfterOpen): 0 or a result code.
struct EngDiagnosisHooks {
  int (*repairAfterOpen)(SrvInstance* a);
};

// The hot-standby master of the area (server core).
struct EngHsbHooks {
  void (*setHeader)(SrvInstance* a);           // HsbMasterSetHeader
  void (*suspend)(SrvInstance* a, int on);     // HsbMasterSuspend
  int (*streaming)(SrvInstance* a);            // HsbMasterStreaming: 1 = a stream to feed
  int (*begin)(SrvInstance* a);                // HsbMasterBegin: 1 = an update was begun
  void (*sendHeader)(SrvInstance* a);          // HsbMasterSendHeader
  // Each committed segment of the update; image null when the checkpoint
  // could not read it (the update must then fail as a whole).
  void (*sendSegment)(SrvInstance* a, uint32_t seg, const uint8_t* image);
  // HsbMasterSendFileEntry: one file-table entry with its stored counters.
  void (*sendFileEntry)(SrvInstance* a, uint16_t file, uint32_t root, int32_t runNo,
                        int32_t negCount, uint8_t mode);
  void (*end)(SrvInstance* a);                 // HsbMasterEnd
};

// Sessions (server core): ends the calling session from inside a request
// (SrvSesAbort), for a wait that ended with wake status 128 (area closing).
// Never returns. Without it the request is unwound as aborted.
struct EngSessionHooks {
  void (*abort)(SrvSession* s);
  // The interim replies of a lock wait (connections): waiting 1 when the
  // first 2000 ms ran out, 0 when the long wait ended.
  void (*waitReply)(SrvSession* s, int waiting);
  // A long operation of s wants progress replies every second (on 1) or
  // no longer (on 0); s->con.progress holds its counters, written under
  // the area's progress mutex.
  void (*progress)(SrvSession* s, int on);
};

// The system-record layouts (dataobjects/sysrec.h), for the diagnosis's
// counter check: the engine may not include the layer above it. Same
// contracts as DstSysRecPack and DstSysRecUnpack; entries are 2024 bytes.
struct EngSysRecHooks {
  int (*pack)(int layout, void* record, uint8_t* entry, int whole);
  int (*unpack)(int layout, void* record, uint8_t* entry);
};

// Installs a part's table (copied); null removes it. Called at start,
// before any area opens, and by tests between their areas.
void EngSetTxLogHooks(const EngTxLogHooks* h);
void EngSetSegLockHooks(const EngSegLockHooks* h);
void EngSetFreeSpaceHooks(const EngFreeSpaceHooks* h);
void EngSetFileTableHooks(const EngFileTableHooks* h);
void EngSetDiagnosisHooks(const EngDiagnosisHooks* h);
void EngSetHsbHooks(const EngHsbHooks* h);
void EngSetSessionHooks(const EngSessionHooks* h);
void EngSetSysRecHooks(const EngSysRecHooks* h);

// Installs the parts of the engine that exist (transaction log and crash
// rollback, segment locks, free-space manager, file table, structure
// dictionary) into the tables above, the trees' file-root hook and the
// hooks of the file locks and the error log. The server calls it once at start,
// before any area opens.
void EngInstallParts();

// The installed tables; every pointer of a removed table is null.
extern EngTxLogHooks gEngTxLog;
extern EngSegLockHooks gEngSegLock;
extern EngFreeSpaceHooks gEngFreeSpace;
extern EngFileTableHooks gEngFileTable;
extern EngDiagnosisHooks gEngDiagnosis;
extern EngHsbHooks gEngHsb;
extern EngSessionHooks gEngSession;
extern EngSysRecHooks gEngSysRec;
