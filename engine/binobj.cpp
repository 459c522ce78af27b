// binobj.cpp - binary objects: the block command's job and the check of
// the chains a diagnosis found against the directory of 65012.
// Owns: the sub-commands 0-8, the runs a job allocates until their change
// commits or is gone, the directory read straight from the area files.
// Not here: the cache, levels, trees and free map it calls.
//
// Every change runs in a level of the session: delete and copy begin and
// commit theirs within one request, create and resize keep theirs open
// until commit or abort. Segments of a run are fixed one at a time and
// released at once, so an object of any size stays within the fix limit.
#include "engine/binobj.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/areafile.h"
#include "engine/btree.h"
#include "engine/engarea.h"
#include "engine/engcodes.h"
#include "engine/filetab.h"
#include "engine/freespace.h"
#include "engine/segcache.h"
#include "engine/segtrans.h"
#include "engine/treenode.h"
#include "foundation/crc32.h"
#include "foundation/thread.h"
#include "srvcore/abort.h"
#include "srvcore/errlog.h"
#include "srvcore/instance.h"
#include "srvcore/reqheader.h"
#include "srvcore/session.h"

namespace {

uint8_t* Payload(SrvSession* s) { return s->con.buf + kSrvHeaderSize; }

uint32_t AreaSize(SrvInstance* a) { return EngAreaSize(a->eng); }

// Segments the area numbers: written ones and those of deferred growth.
uint32_t AreaSegments(SrvInstance* a) {
  uint32_t segments = 0, free = 0;
  if (a->eng->freeMgr) SegFreeMgrGetCounts(a->eng->freeMgr, &segments, &free);
  return std::max(segments, AreaSize(a));
}

bool InArea(SrvInstance* a, uint32_t first, uint32_t count) {
  return first >= 2 && uint64_t(first) + count - 1 <= AreaSegments(a);
}

// A run of count segments would take the area past the segments a u32
// numbers, growth step included: refused before anything grows.
bool TooMany(SrvInstance* a, uint32_t count) {
  return uint64_t(AreaSegments(a)) + count + kSegFreeGrowStep > 0xFFFFFFFFull;
}

// ---- the directory (system file 65012) ----

struct DirEntry {
  uint32_t first = 0, count = 0;
};

bool DirExists(SrvSession* s) {
  FileTabEntry e;
  return FileEntry(s, kBinObjDirFile, &e) && e.root != 0;
}

void PutHead(uint8_t* p, uint32_t body, uint32_t id) {
  p[0] = uint8_t(kBinObjKeyLen);
  TreePut16(p + 1, body);
  p[3] = p[4] = 0;
  TreePut32(p + kTreeEntryHead, id);
}

// The entry of id as s sees it; false when there is none (or no directory).
bool DirFind(SrvSession* s, uint32_t id, DirEntry* out) {
  if (!DirExists(s)) return false;
  uint8_t* p = Payload(s);
  PutHead(p, kBinObjKeyLen, id);
  if (TreeFind(s, kBinObjDirFile, 0, kTreeLockNone) != kTreeOk) return false;
  if (p[0] != kBinObjKeyLen || TreeLeafBody(p) != kBinObjBodyLen) return false;
  if (TreeGet32(p + kTreeEntryHead) != id) return false;
  out->first = TreeGet32(p + kTreeEntryHead + 4);
  out->count = TreeGet32(p + kTreeEntryHead + 8);
  return true;
}

bool DirStore(SrvSession* s, uint32_t id, uint32_t first, uint32_t count, int mode) {
  if (!DirExists(s)) return false;
  uint8_t* p = Payload(s);
  PutHead(p, kBinObjBodyLen, id);
  TreePut32(p + kTreeEntryHead + 4, first);
  TreePut32(p + kTreeEntryHead + 8, count);
  return TreeStore(s, kBinObjDirFile, 0, mode) == kTreeOk;
}

bool DirRemove(SrvSession* s, uint32_t id) {
  if (!DirExists(s)) return false;
  PutHead(Payload(s), kBinObjKeyLen, id);
  return TreeRemove(s, kBinObjDirFile, 0) == kTreeOk;
}

// ---- block segments ----

// Block segments carry tree number 0: a tree expected by an earlier tree
// call must not refuse them.
int32_t FixBlock(SrvSession* s, uint32_t seg) {
  s->eng->expectedTree = 0;
  return SegReadCache(s, seg);
}

bool IsBlockOf(const uint8_t* img, uint32_t id) {
  return SegHeaderGet(img).type == kSegTypeBlob && TreeGet32(img + kBinObjOffId) == id;
}
bool IsBlock(const uint8_t* img, uint32_t id, uint32_t n) {
  return IsBlockOf(img, id) && TreeGet32(img + kBinObjOffBlock) == n;
}

// Writes image as segment seg's new image in s's level, keeping the
// cache's update counter. A segment of deferred growth has nothing on
// disk to fix: its image is stored as it is.
void WriteImage(SrvSession* s, uint32_t seg, uint8_t* img) {
  SrvInstance* a = s->eng->area;
  if (seg > AreaSize(a)) {
    SegWriteCacheImage(s, seg, img);
    return;
  }
  const int32_t f = FixBlock(s, seg);
  TreePut32(img, SegHeaderGet(SegFrame(a, f)).updateCount);
  SegWriteCache(s, f, img);
  SegUnLock(s, -1);
}

// Frees count segments from first, each checked to be a block of id; true
// when all were, false at the first that is not (those before it stay
// freed in the level).
bool FreeRun(SrvSession* s, uint32_t id, uint32_t first, uint32_t count) {
  SrvInstance* a = s->eng->area;
  if (count == 0) return true;
  if (!InArea(a, first, count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t f = FixBlock(s, first + i);
    if (!IsBlockOf(SegFrame(a, f), id)) {
      SegUnLock(s, -1);
      return false;
    }
    SegFree(s, f);
    SegUnLock(s, -1);
  }
  return true;
}

// The record's CRC-32 over its bytes 4-2019, in its bytes 0-3.
void SealRecord(uint8_t* img) {
  uint8_t* rec = img + kSegHeaderSize;
  TreePut32(rec + kBinObjRecCrc, SysCrc32(rec + kBinObjRecId, kBinObjBlockSize - kBinObjRecId));
}

// ---- the job's level and run ----

EngSession* Es(BinObjJob* j) { return j->session->eng; }

uint32_t NewId(SrvSession* s) {
  const uint16_t file = s->file;
  const int32_t value = s->value;
  const uint8_t a = s->paramA;
  s->file = kBinObjDirFile;
  s->paramA = 9;   // the negated new running number, bytes reversed
  FileCmdCounter(s);
  const uint32_t id = uint32_t(s->value);
  s->file = file;
  s->value = value;
  s->paramA = a;
  return id;
}

void Begin(BinObjJob* j) {
  SegBOT(j->session);
  j->level = Es(j)->level;
  j->serial = Es(j)->serial;
}

// The level the job began is no longer the session's: another command
// committed or rolled it back, or a deadlock's rollback took it.
bool LevelGone(BinObjJob* j) {
  return Es(j)->level < j->level || Es(j)->serial != j->serial;
}

// Takes count consecutive segments for the job; none raises "Data area:
// free space exhausted".
uint32_t Allocate(BinObjJob* j, uint32_t count) {
  SrvInstance* a = j->area;
  uint32_t first = 0;
  int beyond = 0;
  cSrvSegFreeMgr* m = a->eng->freeMgr;
  if (m == nullptr || SegFreeMgrAllocate(m, count, &first, &beyond) != 0 || first < 2)
    SrvLogErrorArgs(a, kEngMsgFreeSpaceExhausted, -1, -1);
  j->runFirst = first;
  j->runCount = count;
  return first;
}

void ReleaseRun(BinObjJob* j) {
  if (j->runCount != 0 && j->area->eng->freeMgr != nullptr)
    SegFreeMgrRelease(j->area->eng->freeMgr, j->runFirst, j->runCount);
  j->runFirst = j->runCount = 0;
}

// A run whose change may have ended elsewhere: kept when the directory
// names it for the job's object (the change was committed), else given
// back.
void SettleRun(BinObjJob* j) {
  if (j->runCount == 0) return;
  DirEntry e;
  const bool listed = DirFind(j->session, j->id, &e) && e.first == j->runFirst;
  SegUnLock(j->session, -1);
  if (listed) j->runFirst = j->runCount = 0;
  else ReleaseRun(j);
}

// Rolls the job's level back (with any level begun inside it) and gives
// its run back.
void Undo(BinObjJob* j) {
  SrvSession* s = j->session;
  SegUnLock(s, -1);
  while (Es(j)->level > 0 && Es(j)->level >= j->level) SegRBT(s, 0, 0);
  ReleaseRun(j);
}

void CommitLevel(BinObjJob* j) {
  SrvSession* s = j->session;
  SegUnLock(s, -1);
  while (Es(j)->level > j->level) SegEOT(s, 0);
  SegEOT(s, 0);
  j->runFirst = j->runCount = 0;
}

// ---- sub-commands ----

struct Req {
  uint8_t sub;
  uint32_t v1, v2;
};

// The run of object id (listed as e) made fit for count blocks: more
// blocks free the old run (with the block check) and take a new one, so
// the old blocks are not carried over; as many or fewer keep the first
// segments and free those beyond. False (the level undone) when a segment
// failed the check.
bool Place(BinObjJob* j, uint32_t id, const DirEntry& e, uint32_t count, uint32_t* first) {
  SrvSession* s = j->session;
  *first = e.first;
  bool ok;
  if (count > e.count) {
    ok = FreeRun(s, id, e.first, e.count);
    if (ok) *first = Allocate(j, count);
  } else {
    ok = InArea(j->area, e.first, 1) && FreeRun(s, id, e.first + count, e.count - count);
  }
  if (!ok) Undo(j);
  return ok;
}

// Lists (id, first, count) in mode and leaves the job writing the blocks.
int32_t StartWriting(BinObjJob* j, uint32_t first, uint32_t count, int mode, int32_t* out2) {
  if (!DirStore(j->session, j->id, first, count, mode)) {
    Undo(j);
    return kBinObjNoEntry;
  }
  j->first = first;
  j->count = count;
  j->next = 0;
  j->state = kBinObjWriting;
  *out2 = int32_t(j->id);
  return kBinObjDone;
}

int32_t Open(BinObjJob* j, const Req& r, int32_t* out2) {
  SrvSession* s = j->session;
  if (r.v2 == 0) return kBinObjBadId;
  DirEntry e;
  if (!DirFind(s, r.v2, &e)) return kBinObjNoEntry;
  SegUnLock(s, -1);
  if (e.count > 0) {
    if (!InArea(j->area, e.first, 1)) return kBinObjBadSegment;
    FixBlock(s, e.first);
    SegUnLock(s, -1);
  }
  j->id = r.v2;
  j->first = e.first;
  j->count = e.count;
  j->next = 0;
  j->state = kBinObjReading;
  *out2 = int32_t(e.count);
  return kBinObjDone;
}

int32_t Create(BinObjJob* j, const Req& r, int32_t* out2) {
  SrvSession* s = j->session;
  const uint32_t count = r.v1;
  if (count == 0 || TooMany(j->area, count)) return kBinObjBadCount;
  if (!DirExists(s)) return kBinObjNoEntry;   // nowhere to list it
  Begin(j);
  j->id = NewId(s);
  if (j->id == 0) {
    Undo(j);
    return kBinObjBadId;
  }
  const uint32_t first = Allocate(j, count);
  return StartWriting(j, first, count, kTreeModeInsert, out2);
}

int32_t Resize(BinObjJob* j, const Req& r, int32_t* out2) {
  SrvSession* s = j->session;
  const uint32_t id = r.v2, count = r.v1;
  if (id == 0 || count == 0 || TooMany(j->area, count)) return kBinObjBadCount;
  DirEntry e;
  if (!DirFind(s, id, &e)) return kBinObjBadId;
  SegUnLock(s, -1);
  Begin(j);
  j->id = id;
  uint32_t first;
  if (!Place(j, id, e, count, &first)) return kBinObjBadSegment;
  return StartWriting(j, first, count, kTreeModeReplace, out2);
}

int32_t Delete(BinObjJob* j, const Req& r) {
  SrvSession* s = j->session;
  const uint32_t id = r.v2;
  if (id == 0) return kBinObjBadId;
  DirEntry e;
  if (!DirFind(s, id, &e)) return kBinObjNoEntry;
  SegUnLock(s, -1);
  Begin(j);
  if (!FreeRun(s, id, e.first, e.count)) {
    Undo(j);
    return kBinObjBadSegment;
  }
  if (!DirRemove(s, id)) {
    Undo(j);
    return kBinObjNoEntry;
  }
  CommitLevel(j);
  return kBinObjDone;
}

int32_t Copy(BinObjJob* j, const Req& r, int32_t* out2) {
  SrvSession* s = j->session;
  SrvInstance* a = j->area;
  const uint32_t src = r.v2;
  uint32_t dst = r.v1;
  if (src == 0 || src == dst) return kBinObjBadId;
  DirEntry se, de;
  if (!DirFind(s, src, &se)) return kBinObjNoEntry;
  if (se.count == 0) return kBinObjBadCount;
  if (dst != 0 && !DirFind(s, dst, &de)) return kBinObjNoEntry;
  SegUnLock(s, -1);
  const bool fresh = dst == 0;
  if (de.count < se.count && TooMany(a, se.count)) return kBinObjBadCount;
  if (!InArea(a, se.first, se.count)) return kBinObjBadSegment;
  Begin(j);
  if (fresh) {
    dst = NewId(s);
    if (dst == 0) {
      Undo(j);
      return kBinObjBadId;
    }
  }
  j->id = dst;
  uint32_t first;
  if (!Place(j, dst, de, se.count, &first)) return kBinObjBadSegment;
  if (!DirStore(s, dst, first, se.count, fresh ? kTreeModeInsert : kTreeModeReplace)) {
    Undo(j);
    return kBinObjNoEntry;
  }
  uint8_t img[kSegSize];
  for (uint32_t i = 0; i < se.count; ++i) {
    const int32_t f = FixBlock(s, se.first + i);
    std::memcpy(img, SegFrame(a, f), kSegSize);
    SegUnLock(s, -1);
    if (!IsBlock(img, src, i)) {
      Undo(j);
      return kBinObjBadSegment;
    }
    TreePut32(img + kBinObjOffNext, i + 1 < se.count ? first + i + 1 : 0);
    TreePut32(img + kBinObjOffId, dst);
    TreePut32(img + kSegHeaderSize + kBinObjRecId, dst);
    SealRecord(img);
    WriteImage(s, first + i, img);
  }
  CommitLevel(j);
  *out2 = int32_t(dst);
  return kBinObjDone;
}

void EndRead(BinObjJob* j) {
  SegUnLock(j->session, -1);
  j->state = kBinObjIdle;
}

int32_t ReadBlock(BinObjJob* j, const Req& r) {
  SrvSession* s = j->session;
  const uint32_t n = r.v1;
  // A failed read also ends the read: the client opens again.
  if (n != j->next || r.v2 != j->id || n >= j->count) {
    EndRead(j);
    return kBinObjBadBlock;
  }
  const uint32_t seg = j->first + n;
  if (!InArea(j->area, seg, 1)) {
    EndRead(j);
    return kBinObjBadSegment;
  }
  const uint8_t* img = SegFrame(j->area, FixBlock(s, seg));
  if (!IsBlock(img, j->id, n)) {
    EndRead(j);
    return kBinObjBadSegment;
  }
  std::memcpy(Payload(s), img + kSegHeaderSize, kBinObjBlockSize);
  SegUnLock(s, -1);
  ++j->next;
  return kBinObjDone;
}

int32_t WriteBlock(BinObjJob* j, const Req& r, uint32_t carried) {
  SrvSession* s = j->session;
  const uint32_t n = r.v1;
  if (n != j->next || r.v2 != j->id || n >= j->count) return kBinObjBadBlock;
  // Only the bytes the request carried are data; stale buffer bytes never.
  if (carried < kBinObjBlockSize) SrvLogErrorArgs(j->area, kTreeErrDataLen, int32_t(carried), -1);
  uint8_t img[kSegSize] = {};
  std::memcpy(img + kSegHeaderSize, Payload(s), kBinObjBlockSize);
  SegHeader h{};
  h.used = uint16_t(kBinObjBlockSize);
  h.type = kSegTypeBlob;
  h.tree = 0;
  SegHeaderPut(img, h);
  TreePut32(img + kBinObjOffBlock, n);
  TreePut32(img + kBinObjOffId, j->id);
  TreePut32(img + kBinObjOffNext, n + 1 < j->count ? j->first + n + 1 : 0);
  WriteImage(s, j->first + n, img);
  ++j->next;
  return kBinObjDone;
}

// Ends an open read or write: commit or roll back. A write whose level
// another command ended has its run settled and answers 5502.
int32_t End(BinObjJob* j, bool commit) {
  if (j->state == kBinObjReading) {
    EndRead(j);
    return kBinObjDone;
  }
  if (j->state != kBinObjWriting) return kBinObjBadState;
  j->state = kBinObjIdle;
  if (LevelGone(j)) {
    SettleRun(j);
    return kBinObjBadState;
  }
  if (commit) CommitLevel(j);
  else Undo(j);
  return kBinObjDone;
}

int32_t Run(BinObjJob* j, const Req& r, uint32_t carried, int32_t* out2) {
  if (r.sub > kBinObjCommit) return kBinObjBadCommand;
  if (r.sub == kBinObjAbort || r.sub == kBinObjCommit) return End(j, r.sub == kBinObjCommit);
  if (j->state == kBinObjWriting && LevelGone(j)) {
    j->state = kBinObjIdle;
    SettleRun(j);
    return kBinObjBadState;
  }
  static constexpr uint8_t kNeeds[] = {kBinObjIdle, kBinObjIdle,    kBinObjIdle,
                                       kBinObjIdle, kBinObjIdle,    kBinObjReading,
                                       kBinObjWriting};
  if (j->state != kNeeds[r.sub]) return kBinObjBadState;
  switch (r.sub) {
    case kBinObjOpen: return Open(j, r, out2);
    case kBinObjCreate: return Create(j, r, out2);
    case kBinObjResize: return Resize(j, r, out2);
    case kBinObjDelete: return Delete(j, r);
    case kBinObjCopy: return Copy(j, r, out2);
    case kBinObjRead: return ReadBlock(j, r);
    default: return WriteBlock(j, r, carried);
  }
}

}  // namespace

BinObjJob* BinObjJobCreate(SrvInstance* a, SrvSession* s) {
  BinObjJob* j = new (std::nothrow) BinObjJob{};
  if (j == nullptr) return nullptr;
  j->area = a;
  j->session = s;
  return j;
}

int32_t BinObjRequest(BinObjJob* j) {
  if (j == nullptr) return 0;
  SrvSession* s = j->session;
  const Req r{s->paramA, uint32_t(s->value), uint32_t(s->value2)};
  const uint32_t carried = s->reqLen > kSrvHeaderSize ? s->reqLen - kSrvHeaderSize : 0;
  // The directory calls are not the client's: its file, key field and
  // read position stay as they were.
  const uint16_t file = s->file, key = s->key;
  const uint8_t paramA = s->paramA;
  const SrvTreePos pos = s->treePos;
  auto restore = [&] {
    s->file = file;
    s->key = key;
    s->paramA = paramA;
    s->treePos = pos;
  };
  const uint8_t before = j->state;
  int32_t out2 = s->value2;
  int32_t rc;
  try {
    rc = Run(j, r, carried, &out2);
  } catch (const cSrvAbort& e) {
    restore();
    // A restart or a deadlock's rollback has taken the level of an
    // operation begun from idle (and, writing, the job's level when it is
    // gone): its run goes back. An aborting error leaves the run to the
    // detach, which rolls back first.
    const bool levelTaken =
        before == kBinObjIdle || (before == kBinObjWriting && LevelGone(j));
    if (e.value != kSrvUnwindAbort && levelTaken) {
      ReleaseRun(j);
      j->state = kBinObjIdle;
    }
    throw;
  }
  SegUnLock(s, -1);
  restore();
  s->replyLen = r.sub == kBinObjRead && rc == kBinObjDone ? kBinObjBlockSize : 0;
  s->value = rc;
  s->value2 = out2;
  s->status = 0;
  return rc;
}

void BinObjJobDestroy(BinObjJob* j) {
  if (j == nullptr) return;
  if (j->runCount != 0) {
    try {
      SettleRun(j);
    } catch (const cSrvAbort&) {
      // The directory could not be read: the run stays used, as a free-table
      // rebuild would find it.
    }
  }
  delete j;
}

int BinObjSessionAttach(SrvSession* s) {
  s->binObj = BinObjJobCreate(s->con.area, s);
  return s->binObj != nullptr ? 0 : -1;
}

void BinObjSessionRelease(SrvSession* s, int) {
  BinObjJob* j = s->binObj;
  s->binObj = nullptr;
  BinObjJobDestroy(j);
}

void BinObjCommand(SrvSession* s) {
  if (s->binObj == nullptr) {
    s->value = -1;
    return;
  }
  BinObjRequest(s->binObj);
}

// ---- the check against the directory ----

int cSrvBinDiagTree::Compare(const cTreeElm* key, const cTreeElm* elm) {
  const auto* k = static_cast<const cSrvBinDiagElm*>(key);
  const auto* e = static_cast<const cSrvBinDiagElm*>(elm);
  if (k->id != e->id) return k->id < e->id ? -1 : 1;
  if (k->first != e->first) return k->first < e->first ? -1 : 1;
  return 0;
}

cSrvBinDiagTree* BinDiagTreeCreate(SrvInstance* a, SrvSession* s) {
  return new (std::nothrow) cSrvBinDiagTree(a, s);
}

void BinDiagTreeFree(cSrvBinDiagTree* t) { delete t; }

int BinDiagTreeAdd(cSrvBinDiagTree* t, uint32_t id, uint32_t first, uint32_t count, uint32_t code) {
  if (t == nullptr) return 0;
  auto* e = new (std::nothrow) cSrvBinDiagElm(id, first, count, code, kBinDiagScanned);
  if (e == nullptr) return -1;
  if (!t->Insert(e)) delete e;
  return 0;
}

namespace {

// One directory entry met by the check.
int Listed(cSrvBinDiagTree* t, uint32_t id, uint32_t first, uint32_t count) {
  const cSrvBinDiagElm key(id, first, 0, 0, 0);
  if (auto* e = static_cast<cSrvBinDiagElm*>(t->Find(&key))) {
    // A leaf met twice (a cycle) leaves an entry without object as it is.
    if (e->state == kBinDiagScanned) e->state = kBinDiagListed;
    return 0;
  }
  auto* e = new (std::nothrow) cSrvBinDiagElm(id, first, count, 0, kBinDiagDirOnly);
  if (e == nullptr) return -1;
  t->Insert(e);
  return 0;
}

// The 17-byte entries of a directory leaf, up to its used length.
void ListLeaf(cSrvBinDiagTree* t, const uint8_t* img) {
  const uint32_t used = std::min<uint32_t>(TreeNodeUsed(img), kSegDataMax);
  const uint8_t* d = TreeNodeData(img);
  for (uint32_t off = 0; off + kBinObjEntrySize <= used; off += kBinObjEntrySize) {
    const uint8_t* e = d + off;
    if (e[0] == 0) break;
    if (e[0] != kBinObjKeyLen || TreeLeafBody(e) != kBinObjBodyLen) break;   // damaged
    const uint8_t* k = e + kTreeEntryHead;
    if (Listed(t, TreeGet32(k), TreeGet32(k + 4), TreeGet32(k + 8)) != 0) break;
  }
}

// Reads seg of the directory straight from the area: false when it lies
// outside the area, cannot be read or is no node of the directory.
bool ReadNode(SrvInstance* a, uint32_t seg, uint32_t size, uint8_t* img) {
  if (seg < 2 || seg > size) return false;
  if (SegReadWriteSegment(a, seg, kSegIoWhole, img) != 0) return false;
  return TreeNodeTree(img) == kBinObjDirFile;
}

void ReadDirectory(cSrvBinDiagTree* t, uint32_t root) {
  SrvInstance* a = t->area;
  const uint32_t size = AreaSize(a);
  uint8_t img[kSegSize];
  uint32_t seg = root, steps = 0;
  // Down the first children to the leftmost leaf, then along the right
  // links; every link counts, so a cycle ends after size steps.
  for (;;) {
    if (++steps > size || !ReadNode(a, seg, size, img)) return;
    const uint16_t type = TreeNodeType(img);
    if (TreeTypeIsLeaf(type)) break;
    if (!TreeTypeIsInner(type)) return;
    seg = TreeNodeFirstChild(img);
  }
  for (;;) {
    ListLeaf(t, img);
    // A root has no siblings: its words 4 and 8 hold the file's counters.
    if (TreeTypeIsRoot(TreeNodeType(img))) return;
    seg = TreeNodeRight(img);
    if (seg < 1) return;
    if (++steps > size || !ReadNode(a, seg, size, img) || !TreeNodeIsLeaf(img)) return;
  }
}

// Runs f in a level of its own on s and commits it; a write conflict rolls
// the level back and f runs again.
template <class F>
void InOwnLevel(SrvSession* s, F f) {
  for (;;) {
    SegBOT(s);
    try {
      f();
    } catch (const cSrvAbort& e) {
      if (e.value != kSrvUnwindRestart) throw;
      continue;
    }
    SegUnLock(s, -1);
    SegEOT(s, 0);
    return;
  }
}

// Frees the chain's segments up to the first that is not a block of its id.
void FreeChain(SrvSession* s, const cSrvBinDiagElm* e) {
  SrvInstance* a = s->eng->area;
  for (uint32_t i = 0; i < e->count && InArea(a, e->first + i, 1); ++i) {
    const int32_t f = FixBlock(s, e->first + i);
    const bool ours = IsBlockOf(SegFrame(a, f), e->id);
    if (ours) SegFree(s, f);
    SegUnLock(s, -1);
    if (!ours) return;
  }
}

}  // namespace

int BinDiagTreeCheck(cSrvBinDiagTree* t, uint32_t dirRoot) {
  if (t == nullptr) return kBinDiagOk;
  if (dirRoot > 0) ReadDirectory(t, dirRoot);
  int result = kBinDiagOk;
  for (auto* e = static_cast<cSrvBinDiagElm*>(t->First()); e != nullptr;
       e = static_cast<cSrvBinDiagElm*>(t->Next())) {
    int v = kBinDiagOk;
    if (e->state == kBinDiagScanned) v = kBinDiagUnlisted;
    else if (e->state == kBinDiagDirOnly) v = kBinDiagNoObject;
    else if (e->code != 0) v = kBinDiagBroken;
    result = std::max(result, v);
  }
  return result;
}

void BinDiagTreeRepair(cSrvBinDiagTree* t) {
  if (t == nullptr) return;
  SrvSession* s = t->session;
  bool lost = false;
  for (auto* e = static_cast<cSrvBinDiagElm*>(t->First()); e != nullptr;
       e = static_cast<cSrvBinDiagElm*>(t->Next())) {
    if (e->state == kBinDiagScanned && e->code == 0) {
      lost = true;
      continue;
    }
    if (e->state != kBinDiagDirOnly && e->code == 0) continue;
    InOwnLevel(s, [&] {
      if (e->state != kBinDiagScanned) DirRemove(s, e->id);
      if (e->state != kBinDiagDirOnly) FreeChain(s, e);
    });
  }
  if (!lost || !DirExists(s)) return;
  InOwnLevel(s, [&] {
    for (auto* e = static_cast<cSrvBinDiagElm*>(t->First()); e != nullptr;
         e = static_cast<cSrvBinDiagElm*>(t->Next()))
      if (e->state == kBinDiagScanned && e->code == 0)
        DirStore(s, e->id, e->first, e->count, kTreeModeInsert);
  });
}
