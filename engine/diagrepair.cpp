// diagrepair.cpp - the repair phase of a diagnosis run: the free map made
// anew from the segment types the scan read, every damaged tree rebuilt
// from the entries of its leaves, and the binary objects set right against
// their directory.
// Works through the segment cache and the trees with the transaction log
// on: each tree is rebuilt in one transaction level, so a crash rolls back
// to a state with either the old tree or the whole new one; the phase ends
// with a checkpoint.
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

struct Repair {
  SrvInstance* a;
  SrvSession* s;
  DgnResult* r;
  DgnWork* w;

  uint32_t FileOf(size_t index) const {
    return index < w->files ? uint32_t(index) : kFileSysFirst + uint32_t(index - w->files);
  }

  // Rebuilds the tree of file from the leaves that carry its number; false
  // when the file has no directory entry to renew.
  bool Tree(uint16_t file) {
    SegBOT(s);
    s->file = file;
    FileCmdRenew(s);
    SegUnLock(s, -1);
    if (s->status != kTreeOk) {
      SegRBT(s, 0, 0);
      return false;
    }
    uint8_t img[kSegSize];
    const uint32_t size = r->size;
    for (uint32_t seg = 2; seg <= size; ++seg) {
      const DgnSegRec& rec = w->seg[seg];
      if (rec.tree != file || rec.type > kTreeTypeInnerRoot) continue;
      DgnProgressStep(a, s, r, 1);
      const int32_t f = FileFixAny(s, seg);
      std::memcpy(img, SegFrame(a, f), kSegSize);
      SegFree(s, f);
      SegUnLock(s, -1);
      if (TreeTypeIsInner(rec.type)) continue;
      for (uint32_t off : SoundEntries(img)) {
        const uint8_t* e = img + kTreeHeaderSize + off;
        std::memcpy(Payload(s), e, kTreeEntryHead + TreeGet16(e + 1));
        TreeStore(s, file, 0, kTreeModeInsert);   // a duplicate stays out
        SegUnLock(s, -1);
      }
    }
    SegEOT(s, 0);
    return true;
  }
};

}  // namespace

int DgnCheckpointReset(SrvInstance* a, SrvSession* s, bool reset) {
  EngArea* g = a->eng;
  SegUnLock(s, -1);
  cSysMutexGuard ck(g->muCheckpoint);
  if (SegUpdate(a, kSegFlushCheckpoint, 0) != 0) return -1;
  if (reset) {
    cSysMutexGuard c(g->muCache);
    SegCacheReset(a);
  }
  return 0;
}

DgnMaintenance::DgnMaintenance(SrvInstance* x) : a(x) {
  cSysMutexGuard c(a->eng->muCache);
  ++a->eng->maintenance;
}

DgnMaintenance::~DgnMaintenance() {
  cSysMutexGuard c(a->eng->muCache);
  --a->eng->maintenance;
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
  Repair rp{a, s, r, w};
  std::vector<uint8_t> damaged(65536, 0);
  for (size_t i = 1; i < w->res.size(); ++i)
    if (w->res[i].result > 0) damaged[rp.FileOf(i)] = 1;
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
    const uint16_t file = uint16_t(rp.FileOf(i));
    if (!rp.Tree(file)) continue;
    *treesRebuilt = 1;
    SrvLogErrorArgs(a, kMsgTreeRepaired, file, -2);
  }
  if (r->state & kDgnStBinary) BinDiagTreeRepair(w->bin);
  if (SrvAreaEntry* e = a->entry != nullptr ? a->entry : g->entry) e->repairAfterOpen = 0;
  if (DgnCheckpointReset(a, s, false) != 0) return kDgnErrors;
  return 0;
}
