// binobj.h - binary objects: runs of consecutive type-250 block segments,
// one 2020-byte block each, listed in the directory of system file 65012;
// the per-session job behind the block command (0xC8), and the check of the
// objects a diagnosis scan found against that directory, with its repair.
// Owns: BinObjJob (SrvSession::binObj), the block-segment layout, the
// directory entries of 65012, cSrvBinDiagTree with its elements.
// Not here: segments, levels and trees (segcache.h, segtrans.h, btree.h),
// the free map (freespace.h), the diagnosis scan that finds the chains.
//
// Invariants
// 1. The blocks of an object lie in first .. first + count - 1, block n in
//    first + n, each linked to the next (0 in the last) and carrying the
//    object's id; the directory entry (id, first, count) names that run.
// 2. A run the job allocated is remembered until the change that holds it
//    is committed; every way the change ends otherwise (abort, a write
//    conflict's restart, a deadlock victim's rollback, the detach) gives
//    the run back to the free map once the level holding it is gone, so
//    no allocated run outlives its transaction.
// 3. Every refusal leaves the job and the stored data as they were.
//
// A job belongs to one session and runs on its request thread only. A
// create or resize keeps its transaction level open across requests until
// commit or abort; the blocks are written, and read, in order from 0.
#pragma once

#include <cstdint>

#include "foundation/rbtree.h"
#include "srvcore/errcode.h"

struct SrvInstance;
struct SrvSession;

// ---- stored forms ----

inline constexpr uint16_t kBinObjDirFile = 65012;   // the directory's system file
inline constexpr uint32_t kBinObjBlockSize = 2020;  // block record bytes after the header
inline constexpr uint32_t kBinObjKeyLen = 4;        // directory key: the id (u32 LE)
inline constexpr uint32_t kBinObjBodyLen = 12;      // key, first segment, count
inline constexpr uint32_t kBinObjEntrySize = 17;    // a directory leaf entry

// Block segment fields (the segment header put to this use).
inline constexpr uint32_t kBinObjOffBlock = 4;      // block number within the object
inline constexpr uint32_t kBinObjOffId = 8;         // object id
inline constexpr uint32_t kBinObjOffNext = 12;      // next segment, 0 in the last block
// In the record: bytes 0-3 the CRC-32 of bytes 4-2019, bytes 4-7 the id.
inline constexpr uint32_t kBinObjRecCrc = 0;
inline constexpr uint32_t kBinObjRecId = 4;

// ---- the job ----

inline constexpr uint8_t kBinObjIdle = 0;
inline constexpr uint8_t kBinObjReading = 1;
inline constexpr uint8_t kBinObjWriting = 2;

// Sub-commands (request parameter A).
inline constexpr uint8_t kBinObjOpen = 0;
inline constexpr uint8_t kBinObjCreate = 1;
inline constexpr uint8_t kBinObjResize = 2;
inline constexpr uint8_t kBinObjDelete = 3;
inline constexpr uint8_t kBinObjCopy = 4;
inline constexpr uint8_t kBinObjRead = 5;
inline constexpr uint8_t kBinObjWrite = 6;
inline constexpr uint8_t kBinObjAbort = 7;
inline constexpr uint8_t kBinObjCommit = 8;

// Results (reply value 1).
inline constexpr int32_t kBinObjDone = 0;
inline constexpr int32_t kBinObjBadCommand = 5501;   // sub-command above 8
inline constexpr int32_t kBinObjBadState = 5502;     // not in the state the sub-command needs
inline constexpr int32_t kBinObjBadId = 5503;        // id 0, source = destination, resize without entry
inline constexpr int32_t kBinObjBadBlock = 5504;     // out of order, another object, beyond the count
inline constexpr int32_t kBinObjBadCount = 5505;     // count 0, empty source, id 0 for resize, too many
inline constexpr int32_t kBinObjNoEntry = 5506;      // entry missing, or the directory write failed
inline constexpr int32_t kBinObjBadSegment = 5507;   // a segment without the expected type, id, block

struct BinObjJob {
  SrvInstance* area;
  SrvSession* session;
  uint8_t state;        // kBinObjIdle, kBinObjReading, kBinObjWriting
  uint32_t id;
  uint32_t first;
  uint32_t count;
  uint32_t next;        // the next block to read or write
  uint32_t runFirst;    // a run allocated by the current operation (0: none)
  uint32_t runCount;
  // The level an open create or resize holds, and the session's serial then:
  // a level ended by another command is noticed by the next sub-command.
  uint8_t level;
  uint64_t serial;
};

// A job for session s of area a (idle), or null without memory.
BinObjJob* BinObjJobCreate(SrvInstance* a, SrvSession* s);
// Runs the sub-command of the request in the job's session (parameter A;
// value 2 the id or source id, value 1 the count, block number or
// destination id; a block in the payload): the result in value 1, the
// count or id in value 2, status 0; a block read answers 2020 bytes. A
// null job gives 0. Aborts with "Data area: free space exhausted"
// (kEngMsgFreeSpaceExhausted) when no run can be had and with the
// data-length error (kTreeErrDataLen) for a write block that carried fewer
// than 2020 bytes; other aborting
// errors of the cache and the trees pass through. Releases the session's
// fixes before it returns.
int32_t BinObjRequest(BinObjJob* j);
// Deletes the job. A run of an open create or resize is given back to the
// free map unless its change was committed; the caller has rolled the
// session's levels back (the detach). Null does nothing.
void BinObjJobDestroy(BinObjJob* j);

// ---- the session's part (the sessions' part hooks, the dispatcher) ----

// At the attach: s->binObj := a new job; -1 without memory (the attach is
// then refused).
int BinObjSessionAttach(SrvSession* s);
// At the detach, after its rollback: the job goes.
void BinObjSessionRelease(SrvSession* s, int full);
// Command 0xC8 on s: BinObjRequest of its job, value 1 = -1 without one.
void BinObjCommand(SrvSession* s);

// ---- the check against the directory (diagnosis) ----

// Element states.
inline constexpr uint8_t kBinDiagScanned = 1;   // found by the scan only
inline constexpr uint8_t kBinDiagListed = 2;    // found by the scan and listed in the directory
inline constexpr uint8_t kBinDiagDirOnly = 3;   // listed in the directory only

// Check results; the highest of all elements wins.
inline constexpr int kBinDiagOk = 0;
inline constexpr int kBinDiagUnlisted = 50;     // an object the directory does not list
inline constexpr int kBinDiagNoObject = 51;     // a directory entry without its object
inline constexpr int kBinDiagBroken = 52;       // a listed object whose chain is broken

// One object chain.
class cSrvBinDiagElm : public cTreeElm {
 public:
  cSrvBinDiagElm(uint32_t id, uint32_t first, uint32_t count, uint32_t code, uint8_t state)
      : id(id), first(first), count(count), code(code), state(state) {}
  uint32_t id, first, count;
  uint32_t code;    // the scan's error code of the chain; 0 = a complete object
  uint8_t state;    // kBinDiag*
};

// The chains of one diagnosis run, ordered by id, then first segment.
// Used only by the run's thread.
class cSrvBinDiagTree : public cTreeBC {
 public:
  cSrvBinDiagTree(SrvInstance* a, SrvSession* s) : area(a), session(s) {}
  ~cSrvBinDiagTree() override { DeleteAll(); }
  int Compare(const cTreeElm* key, const cTreeElm* elm) override;

  SrvInstance* const area;
  SrvSession* const session;   // the run's session: the repair changes through it
};

// A tree for the run of session s on area a, or null without memory.
cSrvBinDiagTree* BinDiagTreeCreate(SrvInstance* a, SrvSession* s);
// Deletes every element and the tree; null does nothing.
void BinDiagTreeFree(cSrvBinDiagTree* t);
// A chain the scan found, in state 1 with its code; a chain with the id and
// first segment of one already present is ignored. 0, -1 without memory.
int BinDiagTreeAdd(cSrvBinDiagTree* t, uint32_t id, uint32_t first, uint32_t count, uint32_t code);
// Compares the chains with the directory whose root is dirRoot (0: no
// directory), read straight from the area files: listed chains go to state
// 2, entries without a chain join in state 3. The walk stays inside the
// area, follows at most as many links as the area has segments and reads
// each leaf's entries only up to its used length, so a damaged or cyclic
// directory ends the check. 0, 50, 51 or 52.
int BinDiagTreeCheck(cSrvBinDiagTree* t, uint32_t dirRoot);
// After a check with a result: each element in a level of its own (broken
// chains freed and unlisted, entries without object removed), then one
// level that lists every complete chain the directory lost. Runs on the
// tree's session, under its request frame; a write conflict repeats only
// the element's level.
void BinDiagTreeRepair(cSrvBinDiagTree* t);
