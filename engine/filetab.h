// filetab.h - the file table of an open area: the file directory (file 0,
// root segment 2) loaded into memory, the free-number bitmap of segment 3,
// each file's record count and running number, the record counters of a
// transaction (TrcRc), the file locks, and the file commands 0x76-0x81.
// Owns: FileTable (EngArea::fileTable), the session's counter and
// pending-change chains (heads in EngSession), the hooks the area open,
// the checkpoints and the transactions call (enghooks.h), the file-root
// hook of the trees (btree.h).
// Not here: the trees themselves (btree.h), the data structure that names
// a file's keys (reached through FileSetDataStructHook), record locks.
//
// Invariants
// 1. A change of the table made inside a transaction (create, delete, mode)
//    is a pending change of its session and level until level 0 commits:
//    the session sees it at once, every other session only after that
//    commit, and a rollback drops it. The directory, the bitmap and the
//    root segments change through the segment cache and so follow the same
//    transaction; a deleted file's root goes back to free space only with
//    the commit that publishes the delete.
// 2. The record counters of a transaction are per session, file and level
//    (each entry holds the change made at its level); committing a level
//    merges them into the level outside, committing level 0 applies them to
//    the table, a rollback drops them. A count changed outside any
//    transaction is applied at once.
// 3. The bitmap never offers a number that has a directory entry: a create
//    takes its number out of the bitmap, a delete of 40-16000 puts it back.
// 4. Counters reach the root segments (offsets 4 and 8) at every full
//    checkpoint, as they were when it began, through its log: a rollback
//    after a crash restores counts that match the data it restores. The
//    in-memory table is what the area uses while open.
//
// Lock order: the cache mutex may be held when the file-table mutex is
// taken (a deadlock victim's rollback), never the other way round: the
// file-table mutex is released around every segment fix.
#pragma once

#include <cstdint>

#include "srvcore/errcode.h"

struct SrvInstance;
struct SrvSession;
struct FileTable;
class RecLockIndex;

// ---- numbers and reserved segments ----

inline constexpr uint32_t kFileDirectoryRoot = 2;   // root of file 0, the directory
inline constexpr uint32_t kFileNumberBitmap = 3;    // the free-number bitmap
inline constexpr uint16_t kFileSysFirst = 65001;    // the system files 65001-65016
inline constexpr uint16_t kFileSysLast = 65016;
inline constexpr uint32_t kFileSysCount = 16;
inline constexpr uint32_t kFileTableStep = 128;     // table growth, entries
// Numbers that return to the bitmap when their file is deleted.
inline constexpr uint16_t kFileFirstReturned = 40;
inline constexpr uint16_t kFileLastReturned = 16000;
inline constexpr uint32_t kFileBitmapBytes = 2024;  // bytes 1-2024 of the data part

// Mode byte of a table entry.
inline constexpr uint8_t kFileModeFlag = 0x01;   // the directory's flag byte is not 0
inline constexpr uint8_t kFileMode1 = 0x02;
inline constexpr uint8_t kFileMode2 = 0x04;

// ---- results ----

inline constexpr uint16_t kFileNoNumber = 0x8000;   // 0x78: no free number (status)
inline constexpr uint16_t kFileLocked = 251;        // 0x81: a tree is locked (status)
// 0x81 results in reply value 1.
inline constexpr int32_t kFileLockDone = 0;
inline constexpr int32_t kFileNotDescribed = 5102;  // the file is not in the data structure
inline constexpr int32_t kFileNoKey = 5103;         // the key number does not exist
inline constexpr int32_t kFileBadTree = 5104;       // a tree lies beyond the table

// Codes.
inline constexpr SrvErrCode kFileErrNoTree = 0x10330221;     // "Invalid tree number received (%d)"
inline constexpr SrvErrCode kFileErrBadRoot = 0x10420323;    // "Invalid tree root %s"
inline constexpr SrvErrCode kFileErrTrcUser = 0x10560613;    // "TrcRc (UsrID)"
inline constexpr SrvErrCode kFileErrTrcClear = 0x10560614;   // "TrcRc (Clear)"
inline constexpr int kFilePlaceTrcGrow = 111;    // 0x80650503: the counter table
inline constexpr int kFilePlaceTableGrow = 112;  // 0x80650503: the file table
inline constexpr int kFilePlaceLoad = 104;       // 0x350501: the open

// ---- the table ----

// One file of the table (a plain record).
struct FileTabEntry {
  uint32_t root = 0;          // root segment; 0 = no tree
  int32_t runNo = 0;          // running number: counts down by 1 per number taken
  int32_t negCount = 0;       // the record count, negated
  uint8_t loaded = 0;         // the counters were read from the root segment
  uint8_t changed = 0;        // a counter or the entry changed since the last take
  uint8_t wbRun = 0;          // the stored running number awaits its write
  uint8_t wbCount = 0;        // the stored count awaits its write
  uint8_t mode = 0;           // kFileMode*
  uint8_t lockMode = 0;       // file lock: 0 = not locked
  uint16_t lockSlot = 0;      // the holder's session slot
  uint64_t lockSerial = 0;    // the holder's lock serial
  int32_t storedRunNo = 0;    // taken by the last flush
  int32_t storedNegCount = 0;
  RecLockIndex* recLocks = nullptr;   // the file's record locks (reclock.h), made on first use
};

// Builds the table at area open: 128 entries, the system part, the counter
// table; file 0 with root 2; every entry of the directory, read from the
// area files (not through the cache). 0, or -1 (the open fails with 42)
// after logging 0x350501 (104) or on a read fault of the directory.
int FileTableLoad(SrvInstance* a);
// Frees the table and the counter table (area close).
void FileTableFree(SrvInstance* a);

// Sets the entry of file at once (no transaction): root, mode byte from
// flag and mode (1 or 2), and with resetCounters both counters 0. Grows the
// table in steps of 128; a failure ends the server (0x80650503, 112).
void FileSetEntry(SrvInstance* a, uint16_t file, uint32_t root, uint8_t flag, uint8_t mode,
                  int resetCounters);
// Hot-standby apply, after the update's commit: the entry of file (a user
// or system file) becomes root, the two counters and the mode byte as the
// master's checkpoint had them, its counters loaded and changed (so the
// copy's checkpoints take them on). Grows the table like FileSetEntry.
void FileSetStandbyEntry(SrvInstance* a, uint16_t file, uint32_t root, int32_t runNo,
                         int32_t negCount, uint8_t modeByte);
// The mode byte of directory values flag and mode.
uint8_t FileModeByte(uint8_t flag, uint8_t mode);
// The entry of file as s sees it (its own pending changes included): 1 and
// *out filled, 0 when the file has no entry (a number beyond the table).
int FileEntry(SrvSession* s, uint16_t file, FileTabEntry* out);

// The committed table as every session sees it once no transaction is
// open (the diagnosis): its size N (files 0 .. N-1), and the entry of file
// (a number below N or a system file): 1 and *out, 0 without one.
uint32_t FileTableSize(SrvInstance* a);
int FileTableGet(SrvInstance* a, uint16_t file, FileTabEntry* out);
// Sets the running number and the negated record count of file at once
// (no transaction) and marks the entry changed, so that the next
// checkpoint stores them.
void FileTableSetCounters(SrvInstance* a, uint16_t file, int32_t runNo, int32_t negCount);
// The place of file's record-lock index (null until the first lock), or
// null when file has no tree as s sees it. The caller holds the file-table
// mutex; the place is valid while it is held.
RecLockIndex** FileRecLockSlot(SrvSession* s, uint16_t file);

// ---- record counters ----

inline constexpr int kTrcQuery = 0;        // the count as s sees it, negated
inline constexpr int kTrcMore = 1;         // one record more
inline constexpr int kTrcLess = 2;         // one record less
inline constexpr int kTrcReset = 3;        // the count is 0 from here on
inline constexpr int kTrcCommitLevel = 4;  // after the level was lowered: merge / apply at 0
inline constexpr int kTrcDropLevels = 5;   // drop the levels above the session's level
inline constexpr int kTrcCommitAll = 6;    // apply the levels above the session's level

// The record counter of s for its request's file (s->file; types 0-3), or
// a transaction step of s (types 4-6). Type 0 returns the negated count as
// s sees it; the others 0. lockTable: take the file-table mutex (set it
// unless the caller holds it). Aborts with 0x10560613 on an entry of
// another session in s's chain and 0x10560614 on entries left at level 0;
// a failed growth ends the server (0x80650503, 111).
int32_t TrcRc(SrvSession* s, int type, int lockTable);

// ---- flush hooks ----

// Flush start: every changed entry takes its counters to the stored pair
// and marks both for writing.
void FileTableTakeCounters(SrvInstance* a);
// Full checkpoint, after its area writes: the stored counters of every
// entry with a root and a write pending go into the root segment's
// offsets 4 (count) and 8 (running number).
void FileTableWriteCounters(SrvInstance* a);
// Sends every entry with stored counters pending, then those of the system
// files, to the hot-standby master.
void FileTableSendToStandby(SrvInstance* a);

// Fixes seg for s whatever tree it belongs to (s's expected tree number
// stays as it was); returns its frame. Aborts as SegReadCache does.
int32_t FileFixAny(SrvSession* s, uint32_t seg);

// ---- commands ----

// The dispatcher's entry for 0x76-0x81 (s->command), with the request
// fields of s (file, value, value2, paramA, paramB, key) and the results in
// status, value, value2, word and replyLen. 0x77-0x7D run in a transaction
// level of their own, begun and committed here; a write conflict unwinds
// with the restart value for the dispatcher to run the request again. The
// session's fixes are released when the command ends.
void FileCommand(SrvSession* s);

// The handlers, for in-process callers too; flags: kTreeFromClient
// (btree.h) applies the client's rules. They run in the caller's
// transaction level (the changing ones need one) and keep no fixes they
// do not need. Request fields as FileCommand's.
void FileCmdExists(SrvSession* s);
void FileCmdSetMode(SrvSession* s);
// 0x78 with the directory's mode and flag values (the dispatcher: 0, 0).
void FileCmdCreate(SrvSession* s, uint8_t mode, uint8_t flag, int flags);
void FileCmdNewRoot(SrvSession* s, int flags);
// Gives file s->file a new empty root without reading its old tree (a
// damaged one, whose segments the caller frees): the directory entry keeps
// its mode and flag, both counters start at 0. value2 := the new root;
// status kTreeNotFound when the directory has no entry of the file.
void FileCmdRenew(SrvSession* s);
void FileCmdDelete(SrvSession* s, int flags);
// Empties the tree (the file's, or the root in value2), keeping its root;
// releases the session's fixes as it goes.
void FileCmdClear(SrvSession* s, int flags);
void FileCmdFreeRoot(SrvSession* s, int flags);
void FileCmdCounter(SrvSession* s);
void FileCmdRootInfo(SrvSession* s);
void FileCmdIsEmpty(SrvSession* s);
void FileCmdLock(SrvSession* s);

// ---- sessions ----

// Releases every file lock of s (the detach; also 0x81 with A = 0).
void FileLocksRelease(SrvSession* s);
// The detach, after its rollback: the file locks of s and whatever is left
// of its counter and pending-change chains.
void FileSessionEnd(SrvSession* s);

// The trees a file lock covers, from the session's data structure:
// trees[0] = the file's data tree, trees[k] = the tree of key k; returns
// their number (at most cap), or 0 when the file is not described. Null
// (absent) = not described.
using tFileDataStructHook = int (*)(SrvSession* s, uint16_t file, uint16_t* trees, int cap);
void FileSetDataStructHook(tFileDataStructHook fn);

// Installs the file table into the area hooks (enghooks.h) and the trees'
// file-root hook. Called at start, before any area opens.
void FileTableInstall();
