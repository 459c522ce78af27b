// diagoptimise.cpp - the optimisation of a diagnosis run: every used
// segment moved to the front of the area, every reference to it rewritten,
// the file-table roots renumbered and the area file cut behind them.
// Reads and writes whole segments straight from the area files, with the
// cache empty: a checkpoint wrote every committed image first.
//
// Crash safety. The header stays as it is (open), and before a batch
// overwrites any segment the before-images of all its targets are in the
// transaction log, synced (one log-only block run per batch). Each place
// is overwritten once, so the rollback at the next open writes every
// overwritten place back to what it held: until the commit point the area
// opens as it was before the run. The commit point is the removal of that
// log, after every moved segment and the header are synced; only then is
// the tail freed and the file cut (SegFreeMgrResetTail).
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "engine/areafile.h"
#include "engine/binobj.h"
#include "engine/diagintern.h"
#include "engine/diagnosis.h"
#include "engine/engarea.h"
#include "engine/enghooks.h"
#include "engine/filetab.h"
#include "engine/freespace.h"
#include "engine/structdict.h"
#include "engine/treenode.h"
#include "engine/txlog.h"
#include "foundation/file.h"
#include "foundation/thread.h"
#include "srvcore/errlog.h"
#include "srvcore/instance.h"
#include "srvcore/session.h"

namespace {

constexpr uint32_t kReadWindow = 31;      // segments of one read of the header pass
constexpr uint16_t kFirstUserFile = 40;
constexpr uint32_t kFirstMoved = 4;       // 2 keeps 2, 3 stays reserved
constexpr uint32_t kBinDirFirstAt = kTreeEntryHead + kBinObjKeyLen;   // first segment of an entry
constexpr uint32_t kDirRootAt = kTreeEntryHead + 2;                    // root of a directory entry

// What the move needs of one segment as the area files hold it.
struct OptSeg {
  uint32_t right = 0, firstChild = 0;
  uint16_t type = 0, tree = 0;
};

// One step of the move: target receives the (rewritten) image of source;
// fromSpare: the source's image was saved when its place was overwritten
// at the start of its cycle (saveSpare).
struct OptOp {
  uint32_t target, source;
  uint8_t fromSpare, saveSpare;
};

struct Optimiser {
  Optimiser(SrvInstance* x, SrvSession* y, DgnResult* z) : a(x), s(y), r(z) {}
  SrvInstance* a;
  SrvSession* s;
  DgnResult* r;
  uint32_t size = 0;            // the area's segments
  std::vector<OptSeg> seg;      // 0 .. size
  std::vector<uint32_t> num;    // old -> new number, 0 none
  std::vector<uint32_t> src;    // new -> old, for 4 .. next - 1
  std::vector<OptOp> ops;
  uint32_t next = kFirstMoved;  // the next new number
  uint32_t batch = 0;           // steps per batch: the cache's frame count
  // Batch buffers: the originals read (targets and sources), the new images.
  std::vector<uint32_t> readPos;
  std::vector<uint8_t> orig, img, spare;
  std::vector<size_t> changed;  // steps of the batch whose place changes
  bool wrote = false;           // a segment of the area was overwritten

  // ---- the segments as they are ----

  // Reads the header fields of every segment. 0, or -1 on a read fault.
  int ReadHeaders() {
    std::vector<uint8_t> buf(size_t(kReadWindow) * kSegSize);
    AreaRunWindow win{buf.data(), kReadWindow, 1, 0};
    for (uint32_t n = 2; n <= size; ++n) {
      const uint8_t* p = AreaReadRun(a, &win, n);
      if (p == nullptr) return -1;
      OptSeg& o = seg[n];
      o.right = TreeNodeRight(p);
      o.firstChild = TreeNodeFirstChild(p);
      o.type = TreeNodeType(p);
      o.tree = TreeNodeTree(p);
    }
    return 0;
  }

  // ---- numbering ----

  bool IsNode(uint32_t n, uint16_t tree) const {
    return n >= 2 && n <= size && seg[n].type <= kTreeTypeInnerRoot && seg[n].tree == tree &&
           num[n] == 0;
  }
  void Give(uint32_t n) {
    num[n] = n == kFileDirectoryRoot ? n : next++;
    DgnProgressStep(a, s, r, 1);
  }

  // Numbers the tree of file from root level by level, each level from
  // its first node along the right links. A node already numbered or of
  // another tree ends its level: a sound area has none.
  void Tree(uint16_t file, uint32_t root) {
    if (!IsNode(root, file) || !TreeTypeIsRoot(seg[root].type)) return;
    Give(root);
    uint32_t level = TreeTypeIsInner(seg[root].type) ? seg[root].firstChild : 0;
    for (uint32_t depth = 0; level != 0 && depth < 64; ++depth) {
      uint32_t below = 0;
      for (uint32_t n = level; IsNode(n, file); n = seg[n].right) {
        if (below == 0 && TreeTypeIsInner(seg[n].type)) below = seg[n].firstChild;
        Give(n);
      }
      level = below;
    }
  }

  void File(uint16_t file) {
    FileTabEntry e;
    if (FileTableGet(a, file, &e) && e.root != 0) Tree(file, e.root);
  }

  // The order of the user files: the structure's files with their keys,
  // then every other user file by number. 14 when the structure names a
  // tree outside the file table.
  int UserOrder(uint32_t files, std::vector<uint16_t>* order) {
    std::vector<uint8_t> listed(files, 0);
    DgnWork* w = r->work;
    if (!(r->flags & kDgnSkipCounters) && w != nullptr && w->structure != nullptr) {
      const StructDict* st = w->structure;
      auto add = [&](uint16_t tree) {
        if (tree == 0) return true;
        if (tree >= files) return false;
        if (tree >= kFirstUserFile && !listed[tree]) {
          listed[tree] = 1;
          order->push_back(tree);
        }
        return true;
      };
      for (size_t i = 1; i < st->files.size(); ++i) {
        const StructFileRec& f = st->files[i];
        if (!add(f.recordTree)) return kDgnStructRange;
        for (uint32_t k = 1; k <= f.keyCount; ++k)
          if (const StructKeyRec* kr = StructKeyOf(st, &f, k); kr != nullptr && !add(kr->tree))
            return kDgnStructRange;
      }
    }
    // A file the structure does not name keeps its tree too.
    for (uint32_t f = kFirstUserFile; f < files; ++f)
      if (!listed[f]) order->push_back(uint16_t(f));
    return 0;
  }

  void Number(const std::vector<uint16_t>& userOrder) {
    num[3] = 3;
    Tree(0, kFileDirectoryRoot);
    for (uint16_t f = 1; f < kFirstUserFile; ++f) File(f);
    for (uint32_t f = kFileSysFirst; f <= kFileSysLast; ++f) File(uint16_t(f));
    for (uint16_t f : userOrder) File(f);
    for (uint32_t n = kFirstMoved; n <= size; ++n)
      if (seg[n].type == kSegTypeBlob && num[n] == 0) Give(n);
  }

  // ---- the order of the move ----

  // Chains first: a place whose old image goes nowhere takes its new image
  // first, which frees the place of that image's old segment, and so on.
  // What is left are cycles: the first place's old image waits in the
  // spare buffer for the cycle's last step. Segment 2 only gets its
  // references rewritten.
  void Plan() {
    src.assign(size_t(next), 0);
    for (uint32_t n = kFirstMoved; n <= size; ++n)
      if (num[n] >= kFirstMoved) src[num[n]] = n;
    std::vector<uint8_t> done(size_t(next), 0);
    auto isPlace = [&](uint32_t p) { return p >= kFirstMoved && p < next; };
    for (uint32_t h = kFirstMoved; h < next; ++h) {
      if (num[h] != 0) continue;   // its old image is needed: a chain or cycle reaches it
      for (uint32_t x = h; isPlace(x) && !done[x];) {
        ops.push_back({x, src[x], 0, 0});
        done[x] = 1;
        x = src[x];
      }
    }
    for (uint32_t c = kFirstMoved; c < next; ++c) {
      if (done[c]) continue;
      uint32_t x = c;
      bool first = true;
      while (!done[x]) {
        const bool last = src[x] == c;
        ops.push_back({x, src[x], uint8_t(last ? 1 : 0), uint8_t(first ? 1 : 0)});
        done[x] = 1;
        first = false;
        if (last) break;
        x = src[x];
      }
    }
    ops.push_back({kFileDirectoryRoot, kFileDirectoryRoot, 0, 0});
  }

  // ---- references ----

  uint32_t Map(uint32_t n) const { return n >= 2 && n <= size && num[n] != 0 ? num[n] : n; }
  void MapAt(uint8_t* p) const { TreePut32(p, Map(TreeGet32(p))); }

  void Rewrite(uint8_t* p) const {
    const uint16_t type = TreeNodeType(p);
    if (type == kSegTypeBlob) {
      MapAt(p + kBinObjOffNext);
      return;
    }
    if (type > kTreeTypeInnerRoot) return;
    // A root's words at 4 and 8 are its file's counters, not links.
    if (!TreeTypeIsRoot(type)) {
      MapAt(p + kTreeOffLeft);
      MapAt(p + kTreeOffRight);
    }
    uint32_t used = TreeNodeUsed(p);
    if (used > kTreeMaxUsed) used = kTreeMaxUsed;
    uint8_t* d = TreeNodeData(p);
    if (TreeTypeIsInner(type)) {
      MapAt(p + kTreeOffFirstChild);
      for (uint32_t off = 0; off + kTreeEntryHead <= used && d[off] != 0; off += d[off] + kTreeEntryHead)
        MapAt(d + off + 1);
      return;
    }
    const uint16_t tree = TreeNodeTree(p);
    if (tree != 0 && tree != kBinObjDirFile) return;
    for (uint32_t off = 0; off + kTreeEntryHead <= used && d[off] != 0;) {
      uint8_t* e = d + off;
      const uint32_t body = TreeLeafBody(e);
      if (off + kTreeEntryHead + body > used) break;
      if (tree == 0 && e[0] == 2 && body >= 8) MapAt(e + kDirRootAt);
      if (tree == kBinObjDirFile && e[0] == kBinObjKeyLen && body >= kBinObjBodyLen)
        MapAt(e + kBinDirFirstAt);
      off += kTreeEntryHead + body;
    }
  }

  // ---- the move ----

  uint8_t* Orig(uint32_t pos) {
    const auto it = std::lower_bound(readPos.begin(), readPos.end(), pos);
    return orig.data() + size_t(it - readPos.begin()) * kSegSize;
  }

  // One batch: read every place it touches, make the new images, log the
  // before-image of every place that changes (synced), then write. 0 or
  // -1 (nothing of this batch was written then).
  int Batch(size_t from, size_t to) {
    readPos.clear();
    for (size_t i = from; i < to; ++i) {
      readPos.push_back(ops[i].target);
      if (!ops[i].fromSpare) readPos.push_back(ops[i].source);
    }
    std::sort(readPos.begin(), readPos.end());
    readPos.erase(std::unique(readPos.begin(), readPos.end()), readPos.end());
    for (size_t k = 0; k < readPos.size(); ++k)
      if (SegReadWriteSegment(a, readPos[k], kSegIoWhole, orig.data() + k * kSegSize) != 0) return -1;
    changed.clear();
    for (size_t i = from; i < to; ++i) {
      const OptOp& o = ops[i];
      if (o.saveSpare) std::memcpy(spare.data(), Orig(o.target), kSegSize);
      uint8_t* p = img.data() + (i - from) * kSegSize;
      std::memcpy(p, o.fromSpare ? spare.data() : Orig(o.source), kSegSize);
      Rewrite(p);
      if (std::memcmp(p, Orig(o.target), kSegSize) != 0) changed.push_back(i);
    }
    std::sort(changed.begin(), changed.end(),
              [&](size_t x, size_t y) { return ops[x].target < ops[y].target; });
    if (!changed.empty()) {
      gEngTxLog.start(a, 0);
      for (size_t i : changed) gEngTxLog.add(a, Orig(ops[i].target), ops[i].target);
      if (gEngTxLog.end(a, 0) != 1) return -1;
    }
    for (size_t i : changed) {
      wrote = true;
      if (SegReadWriteSegment(a, ops[i].target, kSegIoWrite | kSegIoWhole,
                              img.data() + (i - from) * kSegSize) != 0)
        return -1;
    }
    DgnProgressStep(a, s, r, to - from);
    return 0;
  }

  // Closes the move's log with an end block of its own (a full flush).
  void CloseLog() {
    gEngTxLog.start(a, 0);
    gEngTxLog.end(a, 1);
  }

  // A failure in the move: every place written goes back to its old image
  // from the log, and the log goes.
  void Undo() {
    CloseLog();
    if (wrote) TxLogRollback(a);
    TxLogRemoveFiles(a->eng->logBase);
  }

  // 1 when one of the three logs is still there.
  bool LogLeft() const {
    for (int i = 0; i < 3; ++i) {
      char name[kTxLogNameSize];
      tSysHandle h = kSysNullHandle;
      if (TxLogFileName(name, a->eng->logBase, i) == 0 && SysFileOpen(&h, name, kSysFileRead) >= 0) {
        SysFileClose(h);
        return true;
      }
    }
    return false;
  }

  // After the commit point: the in-memory roots follow their trees.
  void Roots(uint32_t files) {
    auto one = [&](uint16_t file) {
      FileTabEntry e;
      if (!FileTableGet(a, file, &e) || e.root < 2 || e.root > size || num[e.root] == 0) return;
      FileSetEntry(a, file, num[e.root], e.mode & kFileModeFlag,
                   (e.mode & kFileMode1) ? 1 : (e.mode & kFileMode2) ? 2 : 0, 0);
    };
    for (uint32_t f = 1; f < files; ++f) one(uint16_t(f));
    for (uint32_t f = kFileSysFirst; f <= kFileSysLast; ++f) one(uint16_t(f));
  }

  int Run() {
    EngArea* g = a->eng;
    {
      cSysMutexGuard h(g->muHeader);
      size = g->hdr.size;
    }
    const uint32_t files = FileTableSize(a);
    std::vector<uint16_t> userOrder;
    if (int rc = UserOrder(files, &userOrder); rc != 0) return rc;
    batch = std::max<uint32_t>(g->cache.frames, 1);
    seg.assign(size_t(size) + 1, OptSeg{});
    num.assign(size_t(size) + 1, 0);
    orig.assign(size_t(batch) * 2 * kSegSize, 0);
    img.assign(size_t(batch) * kSegSize, 0);
    spare.assign(kSegSize, 0);
    readPos.reserve(size_t(batch) * 2);
    changed.reserve(batch);   // nothing allocates once the move has begun
    // Every committed image on disk, the cache empty, and no older log
    // that a rollback could replay over this run's.
    if (DgnCheckpointReset(a, s, true) != 0) return kDgnErrors;
    if (TxLogRemoveFiles(g->logBase) != 0) return kDgnErrors;
    if (ReadHeaders() != 0) return kDgnErrors;
    Number(userOrder);
    r->work->total = 2ull * (next - kFirstMoved + 1);
    Plan();
    for (size_t i = 0; i < ops.size(); i += batch) {
      if (Batch(i, std::min(ops.size(), i + batch)) != 0) {
        Undo();
        return kDgnErrors;
      }
    }
    // Everything moved is on disk; the stored free table is gone with the
    // segments that held it.
    {
      cSysMutexGuard h(g->muHeader);
      g->hdr.freeStart = 0;
    }
    if (AreaSyncFiles(a) != 0 || SegWriteAreaHeader(a, kAreaStateOpen, 0) != 0 ||
        AreaSyncFiles(a) != 0) {
      Undo();
      return kDgnErrors;
    }
    // The commit point: without the log nothing rolls the move back. A
    // removal that failed with the log still there undoes the move.
    CloseLog();
    if (TxLogRemoveFiles(g->logBase) != 0 && LogLeft()) {
      TxLogRollback(a);
      TxLogRemoveFiles(g->logBase);
      return kDgnErrors;
    }
    Roots(files);
    SegFreeMgrResetTail(g->freeMgr, next);
    if (DgnCheckpointReset(a, s, true) != 0) return kDgnErrors;
    return 0;
  }
};

}  // namespace

int DgnOptimise(SrvInstance* a, SrvSession* s, DgnResult* r) {
  EngArea* g = a->eng;
  if (r->work == nullptr) return 0;
  // Without the log a crash in the move would leave the area scrambled.
  if (!g->logOn || !gEngTxLog.start || !gEngTxLog.add || !gEngTxLog.end || g->freeMgr == nullptr)
    return kDgnNotExclusive;
  DgnProgressPhase(a, s, r, 7);
  const DgnMaintenance held(a);
  try {
    Optimiser o(a, s, r);
    return o.Run();
  } catch (const std::bad_alloc&) {
    SrvLogErrorArgs(a, kSrvMsgNoMemoryArg, kDgnPlaceOptimise, -1);
    return kDgnNoMemory;
  }
}
