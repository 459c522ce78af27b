// txlog.h - the transaction log of an open area and the rollback after a
// crash.
// Owns: the three rotating log files (".tl1", ".tl2", ".tl3" beside the log
// base path) of 64 KB blocks, the marker ".tlx", the writer that the
// checkpoint flush calls (start a block, add images, end the flush), the
// restore of the logged images into the area with its report ".rbl", and
// the removal of the logs at open.
// Not here: which images a flush logs and when (the segment cache's flush),
// the area's segment and header I/O (areafile), when an open rolls back
// (the area open).
//
// Invariants
// 1. A flush is restorable only up to its end block ("TERM" for a full
//    flush, "BEND" for a log-only one) and only once that block is synced:
//    TxLogEnd writes it, syncs the file and (after a new file) its
//    directory before it returns, and the area is written only after.
// 2. Every logged image is complete: besides its used bytes it carries
//    every non-zero byte up to the end of the segment, so a restored
//    segment equals the flushed one byte for byte (the free-number bitmap
//    lies beyond the used length of its segment).
// 3. Each block carries the open's 64-bit log id in its last 8 bytes
//    (entries stay below them), and every open takes an id above all ids
//    in the files it finds. The rollback picks the newest file by id, then
//    serial, and replays an older file only when it has the same id, so
//    logs of an earlier open are never replayed.
// 4. A rollback makes the restored segments durable before it returns; the
//    caller removes the logs only after that.
//
// Thread contract: the writer runs only inside the checkpoint flush, under
// the area's checkpoint mutex; the rollback and the open-time calls run on
// the area thread while no session exists. Nothing here takes the cache
// mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/pf_handle.h"

struct SrvInstance;

// ---- stored format (little-endian) ----

inline constexpr uint32_t kTxLogBlockSize = 65536;
inline constexpr uint32_t kTxLogBlockHeaderSize = 20;
inline constexpr uint32_t kTxLogDataMax = 65516;   // entry bytes a block may hold
// The log id of the writing open in the block's last bytes; the writer
// keeps its entries below it.
inline constexpr uint32_t kTxLogIdOffset = kTxLogBlockSize - 8;
inline constexpr uint32_t kTxLogDataWritten = kTxLogIdOffset - kTxLogBlockHeaderSize;   // 65508
inline constexpr uint32_t kTxLogEntryHeaderSize = 12;

inline constexpr uint32_t kTxLogTagBSTD = 0x44545342;   // "BSTD": the flush goes on in the next block
inline constexpr uint32_t kTxLogTagBEND = 0x444E4542;   // "BEND": end of a log-only flush
inline constexpr uint32_t kTxLogTagTERM = 0x4D524554;   // "TERM": end of a full flush
inline constexpr uint32_t kTxLogTagSSTD = 0x44545353;   // "SSTD": an image follows
inline constexpr uint32_t kTxLogTagSOLD = 0x444C4F53;   // "SOLD": the segment is free

inline constexpr uint32_t kTxLogSegSize = 2048;

struct TxLogBlockHeader {
  uint32_t tag;
  uint32_t serial;   // consecutive within a file
  uint32_t time;     // seconds since 1970 UTC
  uint32_t length;   // entry bytes
  uint32_t crc;      // SysCrc32 of the entry bytes; 0 for none
};
static_assert(sizeof(TxLogBlockHeader) == kTxLogBlockHeaderSize);

struct TxLogEntryHeader {
  uint32_t tag;
  uint32_t segment;
  uint32_t length;   // 12 + data
};
static_assert(sizeof(TxLogEntryHeader) == kTxLogEntryHeaderSize);

// Bytes of an image the log keeps: 0 for a free segment that "SOLD" stands
// for (type 255, every other byte zero); otherwise used bytes + 23, at most
// 2048, and more when a non-zero byte lies beyond.
uint32_t TxLogImageLength(const uint8_t* image);

// ---- names ----

inline constexpr size_t kTxLogNameSize = 140;   // log base path (127) + extension

// logBase + ".tl1" / ".tl2" / ".tl3" (index 0-2) or ".tlx" (index 3) into
// out. 0, or -1 when it does not fit.
int TxLogFileName(char (&out)[kTxLogNameSize], const char* logBase, int index);

// ---- the writer ----

// The log state of one open area. Set up at open, freed at close; fields
// change only inside the flush (checkpoint mutex).
struct TxLog {
  SrvInstance* area;                 // where failures are logged (may be null)
  char names[4][kTxLogNameSize];     // the three logs and the marker
  int current;                       // index of the file the next flush uses (0-2)
  tSysHandle file;                   // open log file, null when closed
  int fileNew;                       // the file was opened in this flush: sync its directory
  int flushOk;                       // every write of this flush's log succeeded
  uint8_t* block;                    // kTxLogBlockSize bytes
  uint32_t serial;                   // serial of the block being filled
  uint32_t kbWritten[3];             // KB written to each file since it was opened
  int marker;                        // ".tlx" exists
  uint64_t bytesWritten;             // all blocks written
  uint64_t logId;                    // this open's id (invariant 3)
};

// Sets up log for an area whose log base path is logBase; logId comes from
// TxLogNextId. 0, -1 when a name does not fit, -kSysErrNoMemory.
int TxLogSetUp(TxLog* log, SrvInstance* area, const char* logBase, uint64_t logId);
// Closes an open file and frees the buffer.
void TxLogFree(TxLog* log);

// Starts the log of a flush: opens the current file when none is open
// (created or emptied, exclusive; failure logs 0x440413 and this flush
// writes no log), begins a "BSTD" block with the next serial, and creates
// (keepMarker set: the log-only flushes of a read-only window) or removes
// ".tlx" to match (failures log 0x440431 / 0x440432).
void TxLogStart(TxLog* log, int keepMarker);
// Adds the 2048-byte image of segment to the block, writing the block
// first when the entry does not fit.
void TxLogAdd(TxLog* log, const uint8_t* image, uint32_t segment);
// Ends the flush: the last block becomes "TERM" (final) or "BEND", is
// written, and the file synced; with final the file is closed and the
// next one is taken. Returns 1 when this flush's log is whole and
// durable, 0 when not (no file, or a write or sync failed; logged).
int TxLogEnd(TxLog* log, int final);

// ---- at open ----

// An id for this open's log above every id in the logs found at logBase,
// and not below the clock.
uint64_t TxLogNextId(const char* logBase);
// 1 when ".tlx" exists at logBase.
int TxLogMarkerExists(const char* logBase);
// Removes the three logs, the oldest first and the newest last, then the
// marker, syncing their directory after each removal. Missing files are
// fine. 0, or the first failure.
int TxLogRemoveFiles(const char* logBase);

// ---- the rollback ----

// How the restore reaches the area: writes one whole 2048-byte segment at
// its place. 0, or minus an error (the restore goes on).
using tTxLogWriteSegment = int (*)(void* ctx, uint32_t segment, const uint8_t* image);

// Steps of the rollback that need only the logs: opens the report
// (reportPath, appended to), writes its opening lines, restores the older
// and then the newest log of the last open through write, writes the
// closing lines. Returns the number of blocks restored, or -1 when no
// valid log was found. Logs nothing.
int TxLogRestore(const char* logBase, const char* reportPath, tTxLogWriteSegment write,
                 void* ctx);

// ---- on an open area ----

// The crash rollback of an opening area (TxLogRollback): logs 0x120301,
// restores the logs at the area's log base into its files with the report
// base path + ".rbl", makes the area files durable, reads the header
// again, clears its free-table reference (so the free table is rebuilt)
// and writes it in state '2' with stamping, durable too; logs 0x120302.
// 0 done; -1 when a segment or the header could not be written or synced
// (the logs must then stay for another try).
int TxLogRollback(SrvInstance* a);

// Installs the log as the segment cache's and the area open's log part
// (enghooks.h): set-up at open with a new log id, the writer for the
// flush, the rollback, the free at close. Called at start, before any area
// opens.
void TxLogInstall();
