// diagnosis.h - the diagnosis run of an area: its frame, the run record
// with its result entries, the commands that start it (0xBD), fetch its
// entries (0xB5) and end it (0xB7), the progress it reports, the
// automatic runs in the pseudo session "<system>" (daily, and the repair
// after a crash), the ".dgn" report, and the scan that checks every
// segment, every tree, the stored free table and the binary objects.
// Owns: DgnResult (EngArea::dgn, one per area while a run exists) with its
// work area, the entry table, the report format.
// Not here: the check of binary objects against their directory
// (binobj.h), the trees' own operations (btree.h), the free map
// (freespace.h), the server's backup windows, progress list and sessions
// (reached through DgnServerHooks).
//
// Invariants
// 1. At most one run per area: EngArea::dgnActive is taken under the cache
//    mutex before anything else and given back by DgnEnd (or at once when
//    the run is refused), so a second run sees 10.
// 2. The scan reads the area files only inside a backup window: the
//    window's checkpoint wrote every committed image first, and nothing
//    writes the area until it ends, so the scan sees one consistent state.
// 3. The scan never trusts a link: every segment number is checked against
//    2..size before it is read, the tree pass visits each segment at most
//    once and its depth is bounded, so a damaged or cyclic area ends the
//    scan with an error code, never a loop or a read past the area.
// 4. Progress never goes back within a phase; a new phase starts at 0.
//
// A client run executes in its connection thread, an automatic run in the
// area thread; the area's progress thread reads the session's progress
// counters under the instance's progress mutex.
#pragma once

#include <cstdint>
#include <vector>

#include "srvcore/errcode.h"

struct SrvInstance;
struct SrvSession;
struct StructDict;
class cSrvBinDiagTree;

// ---- run flags (request value of 0xBD) ----
inline constexpr uint32_t kDgnRecover = 0x01;
inline constexpr uint32_t kDgnKeyAnalysis = 0x02;
inline constexpr uint32_t kDgnOptimise = 0x04;
inline constexpr uint32_t kDgnExtended = 0x08;   // implies kDgnDeep
inline constexpr uint32_t kDgnDeep = 0x10;
inline constexpr uint32_t kDgnSystem = 0x20;     // no progress; report, then ended at once
inline constexpr uint32_t kDgnSkipCounters = 0x40;

// ---- results ----
inline constexpr int kDgnOk = 0;
inline constexpr int kDgnErrors = 1;
inline constexpr int kDgnRepaired = 2;
inline constexpr int kDgnCorrected = 3;
inline constexpr int kDgnBusy = 10;          // a run is active, or the free table is rebuilt
inline constexpr int kDgnNoMemory = 11;
inline constexpr int kDgnNotExclusive = 12;  // a repairing run needs the area reserved, writable
inline constexpr int kDgnNoStructure = 13;
inline constexpr int kDgnStructRange = 14;
inline constexpr int kDgnAborted = 16;       // an automatic run ended by an aborting error

// ---- state flags of the run ----
inline constexpr uint8_t kDgnStTree = 0x01;
inline constexpr uint8_t kDgnStFree = 0x02;
inline constexpr uint8_t kDgnStTwice = 0x04;      // a tree used twice by the structure
inline constexpr uint8_t kDgnStKeyCounts = 0x08;
inline constexpr uint8_t kDgnStRepaired = 0x10;
inline constexpr uint8_t kDgnStCollisions = 0x20;
inline constexpr uint8_t kDgnStDeviations = 0x40;
inline constexpr uint8_t kDgnStBinary = 0x80;
inline constexpr uint8_t kDgnStStructural = kDgnStTree | kDgnStFree | kDgnStBinary;

// ---- result entries ----
inline constexpr uint8_t kDgnKindNone = 0;
inline constexpr uint8_t kDgnKindTreeAssign = 1;
inline constexpr uint8_t kDgnKindFreeSpace = 2;
inline constexpr uint8_t kDgnKindTree = 3;
inline constexpr uint8_t kDgnKindCounter = 4;
inline constexpr uint8_t kDgnKindFile = 5;
inline constexpr uint8_t kDgnKindKey = 6;
inline constexpr uint8_t kDgnKindStatus = 7;
inline constexpr uint8_t kDgnKindBinary = 8;

inline constexpr uint8_t kDgnFlDefective = 0x01;
inline constexpr uint8_t kDgnFlRepaired = 0x02;
inline constexpr uint8_t kDgnFlCollisions = 0x04;
inline constexpr uint8_t kDgnFlDeviating = 0x08;
inline constexpr uint8_t kDgnFlCorrected = 0x10;
inline constexpr uint8_t kDgnFlMissing = 0x20;   // counters: a reference names nothing
inline constexpr uint8_t kDgnFlExtra = 0x80;   // three extra counters follow

// One entry, host order (u16 and u32 travel big-endian in 0xB5 replies).
struct DgnEntry {
  uint8_t kind;
  uint8_t flags;
  uint8_t code;         // the check's error code, 0 none
  uint8_t key;          // key number (kind 6)
  uint16_t tree;        // tree (kinds 3, 4) or file number (kinds 5, 6)
  uint16_t structFile;  // the file's number in the data structure (kinds 5, 6)
  uint32_t value;       // records (3, 5, 6), counter value (4), seconds (7)
};
static_assert(sizeof(DgnEntry) == 12);
inline constexpr uint32_t kDgnEntrySize = 12;

// ---- segment and tree error codes ----
inline constexpr uint8_t kDgnErrOtherTree = 1;
inline constexpr uint8_t kDgnErrNodeType = 2;
inline constexpr uint8_t kDgnErrRight = 3;
inline constexpr uint8_t kDgnErrLeft = 4;
inline constexpr uint8_t kDgnErrUsed = 5;
inline constexpr uint8_t kDgnErrTail = 6;
inline constexpr uint8_t kDgnErrFirstChild = 7;
inline constexpr uint8_t kDgnErrBeyond = 8;
inline constexpr uint8_t kDgnErrLength = 9;
inline constexpr uint8_t kDgnErrRoot = 22;
inline constexpr uint8_t kDgnErrRootType = 23;
inline constexpr uint8_t kDgnErrBounds = 24;
inline constexpr uint8_t kDgnErrKeyLen = 32;
inline constexpr uint8_t kDgnErrChild = 33;
inline constexpr uint8_t kDgnErrDataLen = 34;
inline constexpr uint8_t kDgnErrDataShort = 35;
inline constexpr uint8_t kDgnErrInnerOrder = 36;
inline constexpr uint8_t kDgnErrLeafOrder = 37;
// Free-table check codes.
inline constexpr uint8_t kDgnFreeNoStart = 11;
inline constexpr uint8_t kDgnFreeType = 12;
inline constexpr uint8_t kDgnFreeCrc = 13;
inline constexpr uint8_t kDgnFreeSerial = 14;
inline constexpr uint8_t kDgnFreeLink = 15;
inline constexpr uint8_t kDgnFreeUsedIsFree = 16;
inline constexpr uint8_t kDgnFreeFreeIsUsed = 17;
inline constexpr uint8_t kDgnFreeCount = 18;
inline constexpr uint8_t kDgnFreeOther = 19;

// Memory places of "Out of memory (%d)" (0x350501).
inline constexpr int kDgnPlaceRecord = 151;
inline constexpr int kDgnPlaceWork = 152;
inline constexpr int kDgnPlaceEntries = 156;
inline constexpr int kDgnPlaceSession = 121;

// ---- the work area ----

// One segment as the segment pass found it.
struct DgnSegRec {
  uint32_t left, right;
  uint16_t type, tree;
  uint16_t entries, firstParts;
};
static_assert(sizeof(DgnSegRec) == 16);

// One file's (or system file's) result: nine u32.
struct DgnFileRes {
  uint32_t lastChild;
  int32_t result;        // -1 no tree, 0 ok, else an error code
  uint32_t entries;
  uint32_t records;      // first parts
  uint32_t lowestId;     // lowest record id seen (files with flag bit 0)
  uint32_t used;         // used by the structure
  uint32_t next;         // next file in structure order (optimisation)
  uint32_t haveLowest;
  uint32_t spare;
};

struct DgnWork {
  uint64_t total = 0, done = 0;   // work units of the phase
  uint8_t phase = 0;
  uint32_t files = 0;             // N, the file table's size at the scan
  std::vector<DgnSegRec> seg;     // 0 .. size + 1
  std::vector<uint8_t> state;     // first error code per segment
  std::vector<DgnFileRes> res;    // files 0 .. N-1, then the 16 system files
  cSrvBinDiagTree* bin = nullptr;
  StructDict* structure = nullptr;   // loaded when the tree of file 30 is sound
  std::vector<DgnEntry> entries;
  std::vector<uint32_t> extra;       // three per entry with kDgnFlExtra, in order
  uint32_t firstSys = 0, freeIndex = 0, binIndex = 0, counterIndex = 0, assignIndex = 0,
           structIndex = 0, statusIndex = 0;
};

// ---- the run record ----
struct DgnResult {
  uint8_t flags = 0;        // run flags (0x08 adds 0x10)
  uint32_t size = 0;        // area size in segments at the last scan
  uint8_t state = 0;        // kDgnSt*
  int32_t result = 0;
  int32_t corrected = 0;
  int32_t binResult = 0, binBefore = 0;
  int32_t freeResult = 0, freeBefore = 0;
  DgnWork* work = nullptr;
  uint64_t start = 0;       // file time
  uint32_t duration = 0;    // seconds
  uint32_t entryCount = 0, nextSend = 0, totalRecords = 0;
  uint8_t mayRepair = 0;    // the run held the area exclusively and writable
  // The tree results before the repair (as DgnWork::res), for "Repaired".
  std::vector<int32_t> treeBefore;
};

// ---- the server's services (installed by the server core) ----
struct DgnServerHooks {
  void (*readOnlyBegin)(SrvInstance* a);   // a backup window (nested)
  void (*readOnlyEnd)(SrvInstance* a);
  void (*progressAdd)(SrvInstance* a, SrvSession* s);
  void (*progressRemove)(SrvInstance* a, SrvSession* s);
  void (*sendProgress)(SrvInstance* a, SrvSession* s);   // one progress reply now
  // The pseudo session "<system>" attached to the first free slot and
  // bound to the calling thread; null when none could be had.
  SrvSession* (*openSystem)(SrvInstance* a);
  void (*closeSystem)(SrvSession* s);   // full detach, then freed
  void (*alertAdd)(const char* path, uint32_t code);
};
// Installs the table (copied; null removes it). At start, before any area
// opens. Without it the scan runs without a backup window, no progress is
// sent, no automatic run happens and no report reaches the alerts.
void DgnSetServerHooks(const DgnServerHooks* h);

// ---- runs ----

// Command 0xBD on session s of area a (s->value = run flags): the result
// code (also the reply value).
int DgnRun(SrvInstance* a, SrvSession* s);
// Command 0xB5: the next block of s's run's entries into s's reply.
void DgnResultGet(SrvInstance* a, SrvSession* s);
// Command 0xB7 and the detach: ends the run of s (nothing when a has none
// of s's).
void DgnEnd(SrvInstance* a, SrvSession* s);
// The daily automatic run (flags 0x20): 0 or a result code of 10 or more.
int DgnRunAuto(SrvInstance* a);
// The repair after a crash, while a opens (flags 0x21): 0 or a result code
// of 10 or more.
int DgnRepairAfterOpen(SrvInstance* a);
// Writes the ".dgn" report of the run r of a; a result other than 0 goes
// to the alerts.
void DgnWriteReport(SrvInstance* a, const DgnResult* r);

// The report's lines for r (72 characters + CR LF each), without writing.
std::vector<char> DgnReportText(SrvInstance* a, const DgnResult* r);

// ---- phases and progress ----
void DgnProgressPhase(SrvInstance* a, SrvSession* s, DgnResult* r, uint8_t phase);
void DgnProgressStep(SrvInstance* a, SrvSession* s, DgnResult* r, uint64_t units);

// ---- the scan ----

// Checks the area into r's work area (made here), inside a backup window;
// with entries fills the entry table. 0, or 11 without memory.
int DgnScan(SrvInstance* a, SrvSession* s, DgnResult* r, uint8_t phase, int withEntries);
// Frees r's work area.
void DgnWorkFree(DgnResult* r);

// ---- the changing phases (need the area reserved and writable) ----

// Repairs what r's scan found: the free map made anew from the segment
// types (also whenever the map knows the counts only), each damaged tree
// rebuilt from the sound entries of its leaves, the binary objects against
// their directory; clears the repair-after-open flag; ends with a
// checkpoint. *treesRebuilt = 1 when a tree was rebuilt. 0, or 1 when a
// checkpoint failed.
int DgnRepair(SrvInstance* a, SrvSession* s, DgnResult* r, int* treesRebuilt);

// The counter check (phase 4): the numbers of the numbered system
// objects against their running numbers; fills the eight counter
// entries, lists duplicates (type 1) and missing references (type 2) in
// file 39, sets each running number to the lowest number in use. 0.
int DgnCounterCheck(SrvInstance* a, SrvSession* s, DgnResult* r);

// The key analysis (phase 5, needs the structure: else 13): every active
// key tree made to agree with its file's records both ways; the file and
// key entries get their counts and three extra counters each. 0 or 13.
int DgnKeyAnalysis(SrvInstance* a, SrvSession* s, DgnResult* r);

// The extended cleanup (phase 6, flags 0x04 with 0x08), after a scan
// without structural errors: unless 0x40, the structure must be loaded
// (else 13) and name only trees inside the file table (else 14); then the
// trees of its inactive keys are emptied and every file from 40 to 64999
// it does not use is deleted; with 0x40 neither. Every tree but the
// directory whose root is an inner node is rebuilt along its leaf chain:
// its record count counted again, its running number kept (file 5 and
// files 41-64999 whose mode keeps record ids: the lowest id stored). Each
// change in a transaction level of its own, checkpoints before and after.
// 0, 13, 14, or 1 when a checkpoint failed.
int DgnCleanup(SrvInstance* a, SrvSession* s, DgnResult* r);

// ---- the key rebuild (0xC5) ----

inline constexpr uint32_t kRecBuildNoStructure = 5101;
inline constexpr uint32_t kRecBuildNoFile = 5102;
inline constexpr uint32_t kRecBuildNoKey = 5103;
inline constexpr uint32_t kRecBuildNoThread = 5301;
// Rebuilds key s->key of structure file s->file from the file's records:
// the key's tree is emptied, then every readable record's key entry
// stored, committing every 8191 private copies or half the cache; the
// file's record count and running number follow the records read. While
// it runs, startProgress(s) (1 started) runs the connection's progress
// thread, whose client may cancel (303: rolled back, the tree empty).
// Reply value = 302 done, 303 cancelled, 301 ended by an error, 5101 no
// structure, 5102 no such file, 5103 no such key, 5301 no progress
// thread; payload the four job counters (first id bytes, records read,
// records that failed, key entries stored new). An aborting error still
// ends the request after the progress thread ended.
void RecKeyBuild(SrvSession* s, int (*startProgress)(SrvSession*));

// Installs the repair after open into the engine's diagnosis hooks.
void DgnInstall();
