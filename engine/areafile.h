// areafile.h - the files of a data area: names, the segment-to-file map,
// checked segment I/O, reading and writing the area header, the open and
// close of an area with its companion files, and the growth commands 't'
// and 'u'.
// Owns: the area's file handles and names (EngArea), the lock that keeps a
// second opener off an open area, the header copy's reads and writes.
// Not here: the stored formats (areafmt.h), the cache (segcache.h).
//
// Lock order: growth mutex, checkpoint mutex, cache mutex; file-I/O mutex,
// then header mutex. No file I/O runs under the cache mutex.
//
// Companion files: ".trs" (swap file of the cache), ".tmp" (work file),
// ".tlx" and ".tl1"-".tl3" (transaction log) lie at the log base (TempPath
// + the name of CA1, or the base path); ".ca1" carries an exclusive lock
// while the area is open, so a second opener, in any process or through a
// second area entry, gets 53 before it changes anything.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/engarea.h"

struct SrvInstance;
struct SrvSession;
struct SrvAreaEntry;

// ---- the engine's part of an area ----

// The engine's settings of a configured area: CA1-CA8 and TempPath, Cache
// (at least 512 KB), ReadOnly and TransactionLog; DebugOptions and DcaLimit
// of the global settings; state 8 (open requested by hot-standby
// activation).
void AreaSettingsFromEntry(const SrvAreaEntry& entry, AreaSettings* out);
// AreaInit with the entry's settings; a->eng->entry is the entry, whose
// state and flags the open and the checkpoints then keep.
int AreaInitEntry(SrvInstance* a, SrvAreaEntry* entry);

// Makes a->eng with its mutexes and the names of every file (AreaFileNames)
// from cfg. 0, -1 when a name is longer than 127 characters, -2 when memory
// or a mutex is refused (a->eng is then null).
int AreaInit(SrvInstance* a, const AreaSettings& cfg);
// Frees a->eng (after AreaClose, or when the open failed).
void AreaFree(SrvInstance* a);

// The name of area file n (1-8) by the settings: CA1 + ".ca1"; for n >= 2
// the directory CAn + the name of CA1 + ".ca" + n, or, without CAn, the
// name of file n-1 with the digit n. 0, or -1 when it does not fit size.
int AreaFileName(const AreaSettings& cfg, int n, char* out, size_t size);
// Builds the eight file names (SrvInstance::fileNames), the base path, the
// log base and the companion names. 0 or -1 (a name too long).
int AreaFileNames(SrvInstance* a);

// Opens area file 1 with the access word: 0, or the positive system error
// (the run time's open result is then 20).
int AreaOpenFirstFile(SrvInstance* a, uint32_t access);
// Opens files 2, 3, ... while the previous file's end is below
// 0x7FFFFFFF; with reopen, first closes all and opens file 1 again. 0, or
// the positive system error of the failing open (all files are closed).
int AreaOpenFiles(SrvInstance* a, int reopen, uint32_t access);
void AreaCloseFiles(SrvInstance* a);

// ---- segment I/O ----

// Mode bits of SegReadWriteSegment.
inline constexpr int kSegIoWrite = 1;
inline constexpr int kSegIoWhole = 2;       // 2048 bytes (else the first 32)
inline constexpr int kSegIoPosition = 4;    // no bytes: a write cuts the file there
inline constexpr int kSegIoLocked = 8;      // the caller holds the file-I/O mutex

// The file (0-7) and byte offset of segment seg by the header's ends; -1
// when seg is 0.
int AreaSegmentPlace(const SrvAreaHeader& h, uint32_t seg, uint64_t* off);

// Reads or writes segment seg (mode bits above). A short transfer is an
// error. 0, or minus a Windows error (-38 for a read past the end of the
// file, -112 for a short write). Counts the bytes moved.
int SegReadWriteSegment(SrvInstance* a, uint32_t seg, int mode, void* buf);
// Reads or writes cache frame frame at segment seg's place; a frame beyond
// the cache's frames aborts the request (0x10560612). Writes also count in
// the write counter. 0 or minus a Windows error.
int SegRWArea(SrvInstance* a, int32_t frame, uint32_t seg, int write);
// Makes the area files' data durable (fdatasync of every open file). 0 or
// the first error.
int AreaSyncFiles(SrvInstance* a);
// Allocates disk space for segments [first, first + count) of the last
// area file and writes them as free segments (type 255); for the growth
// of the free-space manager. 0 or minus a Windows error.
int AreaAllocateSegments(SrvInstance* a, uint32_t first, uint32_t count);

// Read-ahead window for the diagnosis: AreaReadRun returns the 2048 bytes
// of seg, reading up to capacity segments from seg (never past the end of
// its file) when seg is outside the window; null on a read fault.
struct AreaRunWindow {
  uint8_t* buf;          // capacity x 2048 bytes, the caller's
  uint32_t capacity;
  uint32_t first, last;  // segments held, first > last when empty
};
const uint8_t* AreaReadRun(SrvInstance* a, AreaRunWindow* w, uint32_t seg);

// ---- the header ----

// Reads the header of file 1 into the copy: host order, 'D' upgraded,
// protected field descrambled; charset codes kept. 0, or minus a Windows
// error (-38 for a file shorter than the header).
int AreaReadHeader(SrvInstance* a);
// Writes the copy in state 0, '(' (closed) or '2' (open), stamping the
// time when stamp is set and the copy's flag 0x20 is on. 0 or minus a
// Windows error.
int SegWriteAreaHeader(SrvInstance* a, int state, int stamp);

// ---- open and close ----

// Open results.
inline constexpr int kAreaOpenOk = 0;
inline constexpr int kAreaOpenLocked = 31;
inline constexpr int kAreaOpenSetup = 42;
inline constexpr int kAreaOpenBadHeader = 51;
inline constexpr int kAreaOpenFiles = 52;
inline constexpr int kAreaOpenInUse = 53;

// Opens the area after AreaOpenFirstFile: header checks, extension files,
// the ".ca1" lock and ".trs", the crash path (rollback), the logs, ".tmp",
// cache, free space and file table, the repair after a crash. Returns an
// open result; on any result but 0 everything but area file 1 is closed
// again (the caller closes that).
int AreaOpen(SrvInstance* a, uint32_t access);
// Closes and deletes ".tmp" and ".trs", frees the cache, log, free space
// and file table, and gives up the ".ca1" lock. The final checkpoint runs
// before (SegUpdate type 4); area files are closed by AreaCloseFiles.
void AreaClose(SrvInstance* a);

// ---- the size commands ----

// Results in reply value 1.
inline constexpr int kAreaCmdDone = 0;
inline constexpr int kAreaCmdBusy = 5401;
inline constexpr int kAreaCmdBadFile = 5402;
inline constexpr int kAreaCmdGrowFailed = 5403;
inline constexpr int kAreaCmdNoName = 5411;
inline constexpr int kAreaCmdCreateFailed = 5412;

// 't': grows area file n (the last one) to wantedKb KB.
int AreaCmdGrowFile(SrvInstance* a, int32_t n, uint32_t wantedKb);
// 'u': adds area file n (2-8) behind the last one, with 512 free segments.
int AreaCmdAddFile(SrvInstance* a, int32_t n);

// The commands on the request of session s (its area's): request value 1
// (s->value) = n, for 't' the payload's u32 (big-endian) = wanted KB (0 when
// the request, s->reqLen bytes, does not carry it); the result goes to reply
// value 1 (s->value).
void AreaCmdGrowFile(SrvSession* s);
void AreaCmdAddFile(SrvSession* s);
