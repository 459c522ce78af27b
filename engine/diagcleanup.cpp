// diagcleanup.cpp - the extended cleanup of a diagnosis run (flags 0x04
// with 0x08): the trees of inactive keys emptied, the user files no entry
// of the data structure uses deleted, and every tree of more than one
// level rebuilt along its leaf chain, so that its leaves come out full.
// Works through the segment cache and the trees with the transaction log
// on: each clear, delete and rebuild is one transaction level, so a crash
// rolls back to a state with each tree old or whole new; the phase begins
// and ends with a checkpoint. Runs after a scan that found no structural
// error; the run scans again after it.
#include <vector>

#include "engine/diagintern.h"
#include "engine/diagnosis.h"
#include "engine/engarea.h"
#include "engine/filetab.h"
#include "engine/segcache.h"
#include "engine/segtrans.h"
#include "engine/structdict.h"
#include "engine/treenode.h"
#include "srvcore/instance.h"
#include "srvcore/session.h"

namespace {

constexpr uint16_t kFirstUserFile = 40;   // below: the database's own files
// From here on the numbers are the system's (65001-65016) and the
// temporary trees': the cleanup deletes none of them.
constexpr uint16_t kUserFilesEnd = 65000;
constexpr uint16_t kNotesFile = 5;
constexpr uint8_t kCounterRunNo = 6;   // the file command's sub-code: read the running number

bool HasTree(SrvSession* s, uint16_t file, FileTabEntry* e) { return FileEntry(s, file, e) && e->root != 0; }

// The trees of every file and key the structure names, in the table the
// scan laid out (DgnFileRes::used); the trees of inactive keys into
// *inactive. 0, or 14 when one lies outside the file table.
int MarkUsed(SrvInstance* a, DgnWork* w, const StructDict* st, std::vector<uint16_t>* inactive) {
  auto index = [w](uint16_t tree) -> int {
    if (tree < w->files) return int(tree);
    if (tree >= kFileSysFirst && tree <= kFileSysLast) return int(w->files + tree - kFileSysFirst);
    return -1;
  };
  auto use = [&](uint16_t tree) {
    FileTabEntry e;
    const int i = index(tree);
    if (i < 0 || !FileTableGet(a, tree, &e)) return false;
    w->res[size_t(i)].used = 1;
    return true;
  };
  for (size_t f = 1; f < st->files.size(); ++f) {
    const StructFileRec& fr = st->files[f];
    if (!use(fr.recordTree)) return kDgnStructRange;
    for (uint32_t k = 1; k <= fr.keyCount; ++k) {
      const StructKeyRec* kr = StructKeyOf(st, &fr, k);
      if (kr == nullptr) continue;
      if (!use(kr->tree)) return kDgnStructRange;
      // Tree 0 is the directory, never a key's.
      if (kr->fieldCount == 0 && kr->tree != 0) inactive->push_back(kr->tree);
    }
  }
  return 0;
}

// The nodes of the tree of file under root, level by level from the first
// node along the right links: inner nodes first, then the leaves in key
// order. Empty when a node does not belong or the walk would repeat one
// (the scan before found the tree sound; nothing is rebuilt then).
std::vector<uint32_t> TreeNodes(SrvInstance* a, SrvSession* s, uint16_t file, uint32_t root) {
  const uint32_t size = EngAreaSize(a->eng);
  std::vector<uint8_t> seen(size_t(size) + 1, 0);
  std::vector<uint32_t> inner, leaves;
  for (uint32_t first = root; first != 0;) {
    uint32_t next = 0;
    for (uint32_t seg = first; seg != 0;) {
      if (seg < 2 || seg > size || seen[seg]) return {};
      seen[seg] = 1;
      const uint8_t* p = SegFrame(a, FileFixAny(s, seg));
      const uint16_t type = TreeNodeType(p);
      const bool ok = TreeNumbersMatch(TreeNodeTree(p), file) && type <= kTreeTypeInnerRoot &&
                      TreeTypeIsRoot(type) == (seg == root);
      const bool isInner = TreeTypeIsInner(type);
      const uint32_t child = isInner ? TreeNodeFirstChild(p) : 0;
      // A root has no siblings: its words at 4 and 8 are the counters.
      const uint32_t right = seg == root ? 0 : TreeNodeRight(p);
      SegUnLock(s, -1);
      if (!ok) return {};
      (isInner ? inner : leaves).push_back(seg);
      if (seg == first) next = child;
      seg = right;
    }
    first = next;
  }
  inner.insert(inner.end(), leaves.begin(), leaves.end());
  return inner;
}

// One transaction level around fn, for a change of one file.
template <class Fn>
void InLevel(SrvSession* s, uint16_t file, Fn fn) {
  SegBOT(s);
  s->file = file;
  s->value2 = 0;
  fn();
  SegUnLock(s, -1);
  SegEOT(s, 0);
}

int32_t RunningNumber(SrvSession* s, uint16_t file) {
  s->file = file;
  s->paramA = kCounterRunNo;
  FileCmdCounter(s);
  SegUnLock(s, -1);
  return s->value;
}

// Files whose running number follows their records after a rebuild; every
// other file keeps its own.
bool RecountsRunNo(uint16_t file) { return file == kNotesFile || (file > kFirstUserFile && file < kUserFilesEnd); }

}  // namespace

int DgnCleanup(SrvInstance* a, SrvSession* s, DgnResult* r) {
  DgnWork* w = r->work;
  if (w == nullptr) return 0;
  // Without the structure (0x40) nothing tells which files are in use:
  // then nothing is cleared or deleted, the trees are only rebuilt.
  const bool structure = !(r->flags & kDgnSkipCounters);
  std::vector<uint16_t> inactive;
  if (structure) {
    if (w->structure == nullptr) return kDgnNoStructure;
    if (int rc = MarkUsed(a, w, w->structure, &inactive); rc != 0) return rc;
  }
  DgnProgressPhase(a, s, r, 6);
  const DgnMaintenance held(a);
  if (DgnCheckpointReset(a, s, true) != 0) return kDgnErrors;
  const uint32_t files = FileTableSize(a);
  std::vector<uint16_t> unused;
  if (structure) {
    FileTabEntry e;
    for (uint32_t f = kFirstUserFile; f < files && f < kUserFilesEnd; ++f)
      if ((f >= w->files || !w->res[f].used) && HasTree(s, uint16_t(f), &e)) unused.push_back(uint16_t(f));
  }
  w->total = inactive.size() + unused.size();
  for (uint32_t seg = 2; seg <= r->size && seg < w->seg.size(); ++seg)
    if (w->seg[seg].type <= kTreeTypeInnerRoot) ++w->total;

  FileTabEntry e;
  for (uint16_t tree : inactive) {
    if (HasTree(s, tree, &e)) InLevel(s, tree, [&] { FileCmdClear(s, 0); });
    DgnProgressStep(a, s, r, 1);
  }
  for (uint16_t file : unused) {
    InLevel(s, file, [&] { FileCmdDelete(s, 0); });
    DgnProgressStep(a, s, r, 1);
  }
  // The directory (file 0) keeps its root segment: it is not rebuilt.
  std::vector<uint16_t> trees;
  for (uint32_t f = 1; f < files; ++f)
    if (f < kFileSysFirst || f > kFileSysLast) trees.push_back(uint16_t(f));
  for (uint32_t f = kFileSysFirst; f <= kFileSysLast; ++f) trees.push_back(uint16_t(f));
  for (uint16_t file : trees) {
    if (!HasTree(s, file, &e)) continue;
    const uint8_t* p = SegFrame(a, FileFixAny(s, e.root));
    const bool inner = TreeNodeType(p) == kTreeTypeInnerRoot;
    SegUnLock(s, -1);
    if (!inner) continue;
    const std::vector<uint32_t> nodes = TreeNodes(a, s, file, e.root);
    if (nodes.empty()) continue;
    DgnRebuildCounters counters;
    counters.runNo = RunningNumber(s, file);
    counters.fromLowest = RecountsRunNo(file);
    DgnRebuildTree(a, s, r, file, nodes, &counters);
  }
  if (DgnCheckpointReset(a, s, false) != 0) return kDgnErrors;
  return 0;
}
