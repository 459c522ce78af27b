// diagrepair.cpp - the repair phase of a diagnosis run: the free map made
// anew from the segment types the scan read, every damaged tree rebuilt
// from the entries of its leaves, and the binary objects set right against
// their directory.
// Works through the segment cache and the trees with the transaction log
// on: each tree is rebuilt in one transaction level, so a crash rolls back
// to a state with either the old tree or the whole new one; the phase ends
// with a checkpoint.
// Also here, for the cleanup too: the rebuild of one tree from a list of
// its segments, the maintenance hold and the checkpoint before a reset.
#include <cstring>
#include <vector>

#include "engine/areafile.h"
#include "engine/binobj.h"
#include "engine/btree.h"
#include "engine/diagintern.h"
#include "engine/diagnosis.h"
#include "engine/engarea.h"
#include "engine/filetab.h"
#include "engine/freespace.h"
#include "engine/segcache.h"
#include "engine/segtrans.h"
#include "engine/treenode.h"
#include "foundation/thread.h"
#include "srvcore/areaentry.h"
#include "srvcore/errlog.h"
#include "srvcore/instance.h"
#include "srvcore/reqheader.h"
#include "srvcore/session.h"

namespace {

constexpr SrvErrCode kMsgTreeRepaired = 0x120305;   // "Tree structure repaired %s"
constexpr uint32_t kRepairWindow = 31;               // segments read at once

uint8_t* Payload(SrvSession* s) { return s->con.buf + kSrvHeaderSize; }

// The offsets (from the data start) of a leaf image's entries, up to the
// first one an insert would refuse or that leaves the used bytes: what a
// damaged leaf still holds soundly.
std::vector<uint32_t> SoundEntries(const uint8_t* img) {
  std::vector<uint32_t> out;
  uint32_t used = TreeNodeUsed(img);
  if (used > kTreeMaxUsed) used = kTreeMaxUsed;
  const uint8_t* d = img + kTreeHeaderSize;
  for (uint32_t off = 0; off + kTreeEntryHead <= used;) {
    const uint32_t k = d[off];
    if (k == 0 || k > kTreeMaxKey) break;
    const uint32_t body = TreeGet16(d + off + 1);
    if (body < k || body > kTreeMaxBody || off + kTreeEntryHead + body > used) break;
    out.push_back(off);
    off += kTreeEntryHead + body;
  }
  return out;
}

constexpr uint8_t kCounterSetCount = 4;   // sub-codes of the file command's counters
constexpr uint8_t kCounterSetRunNo = 5;

void SetCounter(SrvSession* s, uint16_t file, uint8_t sub, int32_t value) {
  s->file = file;
  s->paramA = sub;
  s->value = value;
  FileCmdCounter(s);
  SegUnLock(s, -1);
}

}  // namespace

DgnMaintenance::DgnMaintenance(SrvInstance* a) : a_(a) {
  cEngCacheGuard c(a_->eng);
  ++a_->eng->maintenance;
}

DgnMaintenance::~DgnMaintenance() {
  cEngCacheGuard c(a_->eng);
  --a_->eng->maintenance;
}

int DgnCheckpointReset(SrvInstance* a, SrvSession* s, bool reset) {
  EngArea* g = a->eng;
  SegUnLock(s, -1);
  cSysMutexGuard ck(g->muCheckpoint);
  if (SegUpdate(a, kSegFlushCheckpoint, 0) != 0) return -1;
  if (reset) {
    cEngCacheGuard c(g);
    SegCacheReset(a);
  }
  return 0;
}

bool DgnRebuildTree(SrvInstance* a, SrvSession* s, DgnResult* r, uint16_t file,
                    const std::vector<uint32_t>& segs, const DgnRebuildCounters* counters) {
  FileTabEntry before;
  const uint8_t mode = FileEntry(s, file, &before) ? before.mode : 0;
  SegBOT(s);
  s->file = file;
  FileCmdRenew(s);
  SegUnLock(s, -1);
  if (s->status != kTreeOk) {
    SegRBT(s, 0, 0);
    return false;
  }
  uint32_t records = 0, lowest = 0;
  bool haveLowest = false;
  uint8_t img[kSegSize];
  for (uint32_t seg : segs) {
    DgnProgressStep(a, s, r, 1);
    const int32_t f = FileFixAny(s, seg);
    std::memcpy(img, SegFrame(a, f), kSegSize);
    SegFree(s, f);
    SegUnLock(s, -1);
    if (TreeTypeIsInner(TreeNodeType(img))) continue;
    for (uint32_t off : SoundEntries(img)) {
      const uint8_t* e = img + kTreeHeaderSize + off;
      std::memcpy(Payload(s), e, kTreeEntryHead + TreeGet16(e + 1));
      const bool stored = TreeStore(s, file, 0, kTreeModeInsert) == kTreeOk;   // a duplicate stays out
      SegUnLock(s, -1);
      if (!stored || !DgnFirstPart(e + kTreeEntryHead, e[0])) continue;
      ++records;
      uint32_t id;
      if (DgnRecordId(mode, e + kTreeEntryHead, e[0], &id) && (!haveLowest || id < lowest)) {
        lowest = id;
        haveLowest = true;
      }
    }
  }
  if (counters != nullptr) {
    // Inside the level: the counters commit with the tree they count.
    SetCounter(s, file, kCounterSetCount, int32_t(records));
    SetCounter(s, file, kCounterSetRunNo,
               counters->fromLowest && haveLowest ? int32_t(lowest) : counters->runNo);
  }
  SegEOT(s, 0);
  return true;
}

int DgnRepair(SrvInstance* a, SrvSession* s, DgnResult* r, int* treesRebuilt) {
  *treesRebuilt = 0;
  DgnWork* w = r->work;
  if (w == nullptr) return 0;
  EngArea* g = a->eng;
  DgnProgressPhase(a, s, r, 2);
  const DgnMaintenance held(a);
  if (DgnCheckpointReset(a, s, true) != 0) return kDgnErrors;
  const bool freeMap = (r->state & kDgnStFree) || !SegFreeMgrValid(g->freeMgr);
  // The free segments as the area files hold them after the checkpoint:
  // what the session itself committed since the scan counts as used.
  std::vector<uint8_t> isFree(size_t(r->size) + 2, 0);
  uint64_t total = 0;
  if (freeMap) {
    std::vector<uint8_t> buf(size_t(kRepairWindow) * kSegSize);
    AreaRunWindow win{buf.data(), kRepairWindow, 1, 0};
    for (uint32_t seg = 4; seg <= r->size; ++seg) {
      const uint8_t* p = AreaReadRun(a, &win, seg);
      const uint16_t t = p != nullptr ? TreeNodeType(p) : w->seg[seg].type;
      isFree[seg] = t == kSegTypeFreeTable || t == kSegTypeFree;
      if (isFree[seg]) total += 4;
    }
  }
  auto fileOf = [w](size_t index) {
    return index < w->files ? uint32_t(index) : kFileSysFirst + uint32_t(index - w->files);
  };
  std::vector<uint8_t> damaged(65536, 0);
  for (size_t i = 1; i < w->res.size(); ++i)
    if (w->res[i].result > 0) damaged[fileOf(i)] = 1;
  for (uint32_t seg = 2; seg <= r->size; ++seg)
    if (damaged[w->seg[seg].tree]) ++total;
  w->total = total;
  // The free map first: the trees' rebuild takes its new segments from it.
  if (freeMap) {
    SegFreeMgrRepair(g->freeMgr, isFree.data(), r->size);
    DgnProgressStep(a, s, r, total);
  }
  // The directory (file 0) has no directory entry of its own to renew.
  for (size_t i = 1; i < w->res.size(); ++i) {
    if (w->res[i].result <= 0) continue;
    const uint16_t file = uint16_t(fileOf(i));
    // Every node that carries the file's number, leaves in segment order.
    std::vector<uint32_t> segs;
    for (uint32_t seg = 2; seg <= r->size; ++seg)
      if (w->seg[seg].tree == file && w->seg[seg].type <= kTreeTypeInnerRoot) segs.push_back(seg);
    if (!DgnRebuildTree(a, s, r, file, segs, nullptr)) continue;
    *treesRebuilt = 1;
    SrvLogErrorArgs(a, kMsgTreeRepaired, file, -2);
  }
  if (r->state & kDgnStBinary) BinDiagTreeRepair(w->bin);
  if (SrvAreaEntry* e = a->entry != nullptr ? a->entry : g->entry) e->repairAfterOpen = 0;
  if (DgnCheckpointReset(a, s, false) != 0) return kDgnErrors;
  return 0;
}

void DgnPutKey(SrvSession* s, const uint8_t* key, uint32_t len) {
  uint8_t* p = Payload(s);
  p[0] = uint8_t(len);
  p[1] = uint8_t(len);
  p[2] = p[3] = p[4] = 0;
  std::memcpy(p + kTreeEntryHead, key, len);
}

void DgnCommitIfFull(SrvSession* s, uint32_t half) {
  constexpr uint32_t kCommitCopies = 8191;
  if (s->eng->privCount > kCommitCopies || s->eng->privCount >= half) {
    SegEOT(s, 0);
    SegBOT(s);
  }
}
