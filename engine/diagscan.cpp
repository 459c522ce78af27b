// diagscan.cpp - the scan of a diagnosis run: the segment pass through a
// 31-segment read window, the tree pass, the binary-object chains, the
// free-table check, the binary-object check and the entry table.
// Reads the area files directly, inside a backup window (its checkpoint
// wrote every committed image, and nothing writes the area until it ends).
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "engine/areafile.h"
#include "engine/binobj.h"
#include "engine/diagintern.h"
#include "engine/diagnosis.h"
#include "engine/engarea.h"
#include "engine/filetab.h"
#include "engine/freespace.h"
#include "engine/segcache.h"
#include "engine/structdict.h"
#include "engine/treenode.h"
#include "foundation/crc32.h"
#include "foundation/thread.h"
#include "srvcore/errlog.h"
#include "srvcore/instance.h"
#include "srvcore/session.h"

namespace {

// Finds the damage in an area and gathers it in the work record of the run. The segment pass goes
// first and keeps each segment's type, tree, links and first fault; the tree pass then follows the
// trees down from their roots and leans on those notes, so the two cannot change places. The
// free-table check uses the noted types too, and the directory tree must have proved sound before
// its root is handed to the binary-object check. Scan carries the shared tables, while the
// findings stay in the result's work until DgnWorkFree.
constexpr uint32_t kWindowSegs = 31;
constexpr uint32_t kMaxDepth = 64;      // far beyond any tree an area can hold
constexpr uint32_t kUsedLimit = 2026;   // a used length from here on is damage
constexpr uint32_t kEntriesEnd = 2025;
constexpr uint32_t kPartByte = 9;       // key offset of a record's part number
constexpr uint16_t kStructFile = 30;

// A backup window for the scan's duration, also when an abort unwinds it.
struct Window {
  SrvInstance* a;
  explicit Window(SrvInstance* x) : a(x) { DgnWindow(a, 1); }
  ~Window() { DgnWindow(a, 0); }
};

// The vectors seg, state and visited are indexed by segment number itself, table and the work's
// res by the value Index returns.
struct Scan {
  SrvInstance* a;
  SrvSession* s;
  DgnResult* r;
  DgnWork* w;
  uint32_t size;
  AreaRunWindow win;
  std::vector<FileTabEntry> table;   // files 0 .. N-1, then the system files
  std::vector<uint8_t> visited;

  // Segments 0 and 1 are refused as well, so a child number of 0 counts as out of range.
  bool InArea(uint32_t seg) const { return seg >= 2 && seg <= size; }
  const uint8_t* Read(uint32_t seg) { return AreaReadRun(a, &win, seg); }
  // Index of file in the per-file tables, or -1.
  int Index(uint32_t file) const {
    // Ordinary files come first and the system files follow directly: with 100 files,
    // kFileSysFirst has index 100. Numbers in the gap between them have no slot. FileOf is the
    // reverse.
    if (file < w->files) return int(file);
    if (file >= kFileSysFirst && file <= kFileSysLast) return int(w->files + file - kFileSysFirst);
    return -1;
  }
  uint32_t FileOf(int index) const {
    return uint32_t(index) < w->files ? uint32_t(index) : kFileSysFirst + uint32_t(index) - w->files;
  }
  // The first code stays, so the order of the checks decides which fault is reported for a segment
  // with several.
  void Mark(uint32_t seg, uint8_t code) {
    if (w->state[seg] == 0) w->state[seg] = code;
  }
};

// ---- segment pass ----

void WalkEntries(Scan& c, uint32_t seg, const uint8_t* p) {
  DgnSegRec& rec = c.w->seg[seg];
  const bool inner = TreeTypeIsInner(rec.type);
  const int fi = c.Index(rec.tree);
  // Mode 0 for a file without a slot keeps DgnRecordId from reading a number out of its keys.
  const uint8_t mode = fi >= 0 ? c.table[size_t(fi)].mode : 0;
  uint32_t off = 0, entries = 0, parts = 0;
  const uint8_t* prev = nullptr;
  uint32_t prevLen = 0;
  uint8_t code = 0;
  const uint32_t room = kTreeSegSize - kTreeHeaderSize;
  const uint8_t* d = p + kTreeHeaderSize;
  while (off < room) {
    const uint32_t k = d[off];
    // A key length of 0 ends the entries; the offset reached is compared with the used length
    // below.
    if (k == 0) break;
    if (k > kTreeMaxKey) {
      code = kDgnErrKeyLen;
      break;
    }
    uint32_t esize;
    // The head and the key must lie inside the segment before the child number, the body length or
    // the key is used.
    if (off + kTreeEntryHead + k > room) {
      code = kDgnErrBeyond;
      break;
    }
    if (inner) {
      const uint32_t child = TreeGet32(d + off + 1);
      if (!c.InArea(child)) {
        code = kDgnErrChild;
        break;
      }
      // An inner entry carries its child number in the head, so only the key follows it. A leaf's
      // body length includes the key, which is why a body shorter than the key is an error.
      esize = k + kTreeEntryHead;
    } else {
      const uint32_t body = TreeGet16(d + off + 1);
      if (body > kTreeMaxBody) {
        code = kDgnErrDataLen;
        break;
      }
      if (body < k) {
        code = kDgnErrDataShort;
        break;
      }
      ++entries;
      const uint8_t* key = d + off + kTreeEntryHead;
      // A record split over several entries counts once, by its first part.
      if (DgnFirstPart(key, k)) {
        ++parts;
        uint32_t id;
        if (fi >= 0 && DgnRecordId(mode, key, k, &id)) {
          DgnFileRes& fr = c.w->res[size_t(fi)];
          // The lowest number is gathered before the tree is proved; DgnScan uses it only when the
          // tree's result is 0.
          if (!fr.haveLowest || id < fr.lowestId) fr.lowestId = id;
          fr.haveLowest = 1;
        }
      }
      esize = body + kTreeEntryHead;
    }
    const uint8_t* key = d + off + kTreeEntryHead;
    // Equal neighbours are an error too. The walk goes on after an order error, so a length error
    // found later can replace it.
    if (code == 0 && prev != nullptr && TreeKeyCompare(prev, prevLen, key, k) >= 0)
      code = inner ? kDgnErrInnerOrder : kDgnErrLeafOrder;
    prev = key;
    prevLen = k;
    off += esize;
    if (off > room) break;
  }
  // Inner nodes leave both counts at 0, so CheckTree can add up the nodes it visits and still get
  // leaf entries only.
  rec.entries = uint16_t(entries);
  rec.firstParts = uint16_t(parts);
  // The order error is reported after the length checks.
  const bool order = code == kDgnErrInnerOrder || code == kDgnErrLeafOrder;
  if (code != 0 && !order) {
    c.Mark(seg, code);
    return;
  }
  const uint32_t used = TreeNodeUsed(p);
  // The walk must end exactly where the header says the used bytes end; a mismatch outranks an
  // order error.
  if (off != used) c.Mark(seg, kDgnErrLength);
  else if (off > kEntriesEnd) c.Mark(seg, kDgnErrBeyond);
  else if (order) c.Mark(seg, code);
}

// The binary-object chain the pass is in.
struct Chain {
  // expect is the block index the next segment must carry; count includes a segment that turns out
  // faulty.
  bool open = false;
  uint32_t id = 0, first = 0, count = 0, expect = 0;
};

void Report(Scan& c, uint32_t id, uint32_t first, uint32_t count, uint32_t code) {
  if (c.w->bin != nullptr) BinDiagTreeAdd(c.w->bin, id, first, count, code);
}

// Does nothing visible when no chain is open, so callers need not ask first.
void CloseChain(Scan& c, Chain& ch, uint32_t code) {
  if (ch.open) Report(c, ch.id, ch.first, ch.count, code);
  ch = Chain{};
}

// A sound object lies in consecutive segments: blocks 0, 1 and 2 in segments 10, 11 and 12 have
// the next numbers 11, 12 and 0, and are reported as first 10, count 3, code 0.
void ChainSegment(Scan& c, Chain& ch, uint32_t seg, const uint8_t* p) {
  const uint32_t idx = TreeGet32(p + kBinObjOffBlock);
  const uint32_t id = TreeGet32(p + kBinObjOffId);
  const uint32_t next = TreeGet32(p + kBinObjOffNext);
  const uint8_t* rec = p + kSegHeaderSize;
  // A segment without an object number belongs to no chain and is reported alone, after the open
  // chain has been closed as unfinished.
  if (id == 0) {
    CloseChain(c, ch, ',');
    Report(c, 0, seg, 1, '-');
    return;
  }
  // Block 0 or another number starts a new object, so the open chain broke off before its last
  // block.
  if (ch.open && (idx == 0 || id != ch.id)) CloseChain(c, ch, idx == 0 ? ',' : ')');
  // A chain also opens on a block other than 0, but since expect is 0 the index test below rejects
  // it at once.
  if (!ch.open) ch = Chain{true, id, seg, 0, 0};
  ch.count++;
  uint32_t code = 0;
  // The header's index and link are tested first, then the checksum, and only then the number and
  // index stored inside the checksummed record.
  if (idx != ch.expect) code = '*';
  else if (next != 0 && next != seg + 1) code = '+';
  else if (TreeGet32(rec + kBinObjRecCrc) !=
           SysCrc32(rec + kBinObjRecId, kBinObjBlockSize - kBinObjRecId))
    code = '.';
  else if (TreeGet32(rec + kBinObjRecId) != id) code = '/';
  else if (TreeGet32(rec + kBinObjRecId + 4) != idx) code = '0';
  // The faulty segment ends its chain, and the next one starts afresh with expect 0; the later
  // blocks of the same object are therefore reported too.
  if (code != 0) {
    CloseChain(c, ch, code);
    return;
  }
  if (next == 0) {
    CloseChain(c, ch, 0);
    return;
  }
  ch.expect++;
}

void SegmentPass(Scan& c) {
  Chain ch;
  for (uint32_t seg = 2; seg <= c.size; ++seg) {
    DgnProgressStep(c.a, c.s, c.r, 1);
    const uint8_t* p = c.Read(seg);
    DgnSegRec& rec = c.w->seg[seg];
    if (p == nullptr) {   // unreadable: no tree may claim it
      rec.type = 0xFFFF;
      rec.tree = 0xFFFF;
      // The blocks of an object must be adjacent, so a gap in reading ends the chain. The type
      // 0xFFFF also makes the free-table check treat the segment as used.
      CloseChain(c, ch, ',');
      continue;
    }
    rec.left = TreeNodeLeft(p);
    rec.right = TreeNodeRight(p);
    rec.type = TreeNodeType(p);
    rec.tree = TreeNodeTree(p);
    const uint32_t used = TreeNodeUsed(p);
    const bool node = rec.type <= kTreeTypeInnerRoot;
    if (rec.type == kSegTypeBlob) {
      ChainSegment(c, ch, seg, p);
    } else {
      CloseChain(c, ch, ',');
    }
    // A root has no siblings: its words at 4 and 8 hold the file's record
    // count and running number, which no link check may read as links.
    const bool linked = !TreeTypeIsRoot(rec.type);
    // A link that is 0 or negative as a signed number passes here; CheckTree later compares the
    // links of child nodes with their exact neighbours.
    auto badLink = [&](uint32_t link) { return linked && int32_t(link) > 0 && !c.InArea(link); };
    if (!node) {
      if (rec.type != kSegTypeBlob) {
        if (badLink(rec.left)) c.Mark(seg, kDgnErrLeft);
        else if (badLink(rec.right)) c.Mark(seg, kDgnErrRight);
      }
      continue;
    }
    // The used length comes first because the next test uses it as an offset into the segment.
    if (used >= kUsedLimit) {
      c.Mark(seg, kDgnErrUsed);
    } else if (p[kTreeHeaderSize + used] != 0) {
      c.Mark(seg, kDgnErrTail);
    } else if (TreeTypeIsInner(rec.type) && !c.InArea(TreeNodeFirstChild(p))) {
      c.Mark(seg, kDgnErrFirstChild);
    } else if (badLink(rec.left)) {
      c.Mark(seg, kDgnErrLeft);
    } else if (badLink(rec.right)) {
      c.Mark(seg, kDgnErrRight);
    }
    // The tree pass reports 4 steps for an inner node it reads, and for a leaf below the root only
    // in a deep run; the expected total grows here to cover that work.
    if (TreeTypeIsInner(rec.type) || c.r->flags & kDgnDeep) c.w->total += 4;
    // The entries are walked only when the header checks found nothing.
    if (c.w->state[seg] == 0) WalkEntries(c, seg, p);
  }
  // An object still open at the end of the area never reached its last block.
  CloseChain(c, ch, ',');
}

// ---- tree pass ----

// A node of one level and the key bounds its parent gives it.
struct Node {
  // Keys of the node must be at or above low and below high. A missing lower bound needs its own
  // flag, while an empty high already means none.
  uint32_t seg;
  std::string low, high;   // high empty: no upper bound
  bool hasLow;
};

// The key is copied because the entry points into the read window, whose buffer a later read may
// fill again.
std::string KeyOf(const uint8_t* e) {
  return std::string(reinterpret_cast<const char*>(TreeEntryKey(e)), TreeEntryKeyLen(e));
}

int CompareKey(const uint8_t* key, uint32_t klen, const std::string& b) {
  return TreeKeyCompare(key, klen, reinterpret_cast<const uint8_t*>(b.data()), uint32_t(b.size()));
}

// The keys of a read node within [low, high): 0 or 24.
uint8_t CheckBounds(const uint8_t* p, const Node& n) {
  cTreeNodeIndex ix;
  if (TreeNodeWalk(p, kTreeMaxUsed, &ix) == kTreeNodeCorrupt) return 0;   // its own code
  for (uint32_t i = 0; i < ix.count; ++i) {
    const uint8_t* e = TreeIndexEntry(p, ix, i);
    // A key equal to the lower bound belongs here, one equal to the upper bound belongs to the
    // next node: between the separators D and K, D is allowed and K is not.
    if (n.hasLow && CompareKey(TreeEntryKey(e), TreeEntryKeyLen(e), n.low) < 0) return kDgnErrBounds;
    if (!n.high.empty() && CompareKey(TreeEntryKey(e), TreeEntryKeyLen(e), n.high) >= 0)
      return kDgnErrBounds;
  }
  return 0;
}

// Returns -1 when there is no tree to judge, 0 when it is sound, and otherwise the first fault. A
// fault returns at once, so the sums in fr then cover only the nodes reached before it.
int32_t CheckTree(Scan& c, uint16_t file, uint32_t root, DgnFileRes& fr) {
  if (root == 0) return -1;
  if (!c.InArea(root)) return kDgnErrRoot;
  const DgnSegRec& rr = c.w->seg[root];
  // A file made after the window's checkpoint has its root in the cache
  // only: the area files do not hold that tree yet.
  const bool made = !SegIsClean(c.a, root);
  if (rr.type != kTreeTypeRootLeaf && rr.type != kTreeTypeInnerRoot) return made ? -1 : kDgnErrRootType;
  if (!TreeNumbersMatch(rr.tree, file)) return made ? -1 : kDgnErrOtherTree;
  // A fault the segment pass noted for the root becomes the result of the whole tree.
  if (c.w->state[root] != 0) return c.w->state[root];
  // The marks are kept across the files of a run, so a child already taken by an earlier tree is
  // refused as well.
  c.visited[root] = 1;
  if (rr.type == kTreeTypeRootLeaf) {
    fr.entries += rr.entries;
    fr.records += rr.firstParts;
    return 0;
  }
  const bool deep = c.r->flags & kDgnDeep;
  // The tree is taken level by level, because the neighbours of a node at the edge of its parent
  // hang under another parent.
  std::vector<Node> level{Node{root, std::string(), std::string(), false}};
  for (uint32_t depth = 0; !level.empty(); ++depth) {
    if (depth >= kMaxDepth) return kDgnErrNodeType;
    std::vector<Node> children;
    for (const Node& n : level) {
      const uint8_t* p = c.Read(n.seg);
      if (p == nullptr) return kDgnErrNodeType;
      DgnProgressStep(c.a, c.s, c.r, 4);
      cTreeNodeIndex ix;
      if (TreeNodeWalk(p, kTreeMaxUsed, &ix) == kTreeNodeCorrupt || ix.leaf) return kDgnErrNodeType;
      // Step -1 is the first child, left of entry 0. In a root with entries D and K the children
      // get the ranges below D, D up to K, and from K on; the outermost ones inherit the parent's
      // own bounds.
      for (int32_t i = -1; i < int32_t(ix.count); ++i) {
        Node ch;
        ch.seg = i < 0 ? TreeNodeFirstChild(p) : TreeInnerChild(TreeIndexEntry(p, ix, uint32_t(i)));
        ch.hasLow = i >= 0 || n.hasLow;
        ch.low = i >= 0 ? KeyOf(TreeIndexEntry(p, ix, uint32_t(i))) : n.low;
        ch.high = uint32_t(i + 1) < ix.count ? KeyOf(TreeIndexEntry(p, ix, uint32_t(i + 1))) : n.high;
        children.push_back(std::move(ch));
      }
    }
    // Every child of the level: one kind, this tree, linked to its
    // neighbours, seen once.
    const uint16_t kind = c.InArea(children[0].seg) ? c.w->seg[children[0].seg].type : 0xFFFF;
    if (kind != kTreeTypeLeaf && kind != kTreeTypeInner) return kDgnErrNodeType;
    for (size_t i = 0; i < children.size(); ++i) {
      const uint32_t seg = children[i].seg;
      if (!c.InArea(seg)) return kDgnErrChild;
      if (c.visited[seg]) return kDgnErrOtherTree;   // a cycle, or a node linked twice
      c.visited[seg] = 1;
      const DgnSegRec& sr = c.w->seg[seg];
      if (c.w->state[seg] != 0) return c.w->state[seg];
      if (sr.type != kind) return kDgnErrNodeType;
      if (!TreeNumbersMatch(sr.tree, file)) return kDgnErrOtherTree;
      // The two ends of a level must have link 0 on their outer side, even where the segment pass
      // let another value through.
      const uint32_t left = i > 0 ? children[i - 1].seg : 0;
      const uint32_t right = i + 1 < children.size() ? children[i + 1].seg : 0;
      if (sr.left != left) return kDgnErrLeft;
      if (sr.right != right) return kDgnErrRight;
      fr.entries += sr.entries;
      fr.records += sr.firstParts;
      if (deep || kind == kTreeTypeInner) {
        const uint8_t* p = c.Read(seg);
        if (p == nullptr) return kDgnErrNodeType;
        if (deep) {
          // Key bounds are compared in deep runs only, since that needs the contents of the leaves
          // as well.
          if (uint8_t b = CheckBounds(p, children[i]); b != 0) return b;
          if (kind == kTreeTypeLeaf) DgnProgressStep(c.a, c.s, c.r, 4);
        }
      }
    }
    // The leaves are the last level, and the common kind has already shown that none of them lies
    // at another depth.
    if (kind == kTreeTypeLeaf) break;
    level = std::move(children);
  }
  return 0;
}

void TreePass(Scan& c) {
  const uint32_t n = uint32_t(c.table.size());
  for (uint32_t i = 0; i < n; ++i) {
    DgnFileRes& fr = c.w->res[i];
    const uint16_t file = uint16_t(c.FileOf(int(i)));
    // A result of -1 leaves the state alone; only a positive code marks the trees as damaged.
    fr.result = CheckTree(c, file, c.table[i].root, fr);
    if (fr.result > 0) c.r->state |= kDgnStTree;
  }
}

// ---- free table ----

uint8_t FreeCode(int load) {
  // The load result is compared as unsigned to match the message numbers; a value not listed
  // becomes the general code.
  switch (uint32_t(load)) {
    case 0:
      return 0;
    case kSegFreeMsgNoStart:
      return kDgnFreeNoStart;
    case kSegFreeMsgBadType:
      return kDgnFreeType;
    case kSegFreeMsgCrc:
      return kDgnFreeCrc;
    case kSegFreeMsgSerial:
      return kDgnFreeSerial;
    case kSegFreeMsgLink:
      return kDgnFreeLink;
    default:
      return kDgnFreeOther;
  }
}

void FreeTableCheck(Scan& c) {
  cSrvSegFreeMgr* m = SegFreeMgrCreate(c.a);
  uint8_t code = m == nullptr ? kDgnFreeOther : FreeCode(SegFreeMgrLoad(m, 1));
  uint32_t free = 0;
  // The loop stops at the first mismatch, and a failed load skips it entirely, so the load's own
  // code is kept.
  for (uint32_t seg = 4; code == 0 && seg <= c.size; ++seg) {
    const uint16_t type = c.w->seg[seg].type;
    if (type == kSegTypeFreeTable || type == kSegTypeFree) {
      // A segment typed as free that fails this test is an error only in a recover run; in other
      // runs it is just left out of the count compared with the header.
      if (SegFreeMgrTest(m, seg, 0)) ++free;
      else if (c.r->flags & kDgnRecover) code = kDgnFreeFreeIsUsed;
    } else if (!SegFreeMgrTest(m, seg, 1)) {
      code = kDgnFreeUsedIsFree;
    }
  }
  if (code == 0) {
    // The header's free count is read under its mutex.
    cSysMutexGuard h(c.a->eng->muHeader);
    if (free != c.a->eng->hdr.freeCount) code = kDgnFreeCount;
  }
  SegFreeMgrDestroy(m);
  c.r->freeResult = code;
  if (code != 0) c.r->state |= kDgnStFree;
}

// ---- entries ----

DgnEntry Fill(uint8_t kind, int32_t current, int32_t before, uint16_t tree, uint32_t value) {
  DgnEntry e{};
  e.kind = kind;
  e.tree = tree;
  e.value = value;
  // A present fault outranks an earlier one. With code 24 before and 0 now, the entry becomes
  // repaired and keeps 24 as its code.
  if (current > 0) {
    e.flags = kDgnFlDefective;
    e.code = uint8_t(current);
  } else if (before > 0) {
    e.flags = kDgnFlRepaired;
    e.code = uint8_t(before);
  }
  return e;
}

void FillEntries(Scan& c) {
  DgnWork* w = c.w;
  const uint32_t n = w->files;
  std::vector<DgnEntry>& es = w->entries;
  // The first entries have the same index as the file results. A file without a tree to judge
  // keeps its blank entry, so the positions of the others do not shift.
  es.assign(n + kFileSysCount, DgnEntry{});
  for (uint32_t i = 0; i < n + kFileSysCount; ++i) {
    const DgnFileRes& fr = w->res[i];
    // The earlier results may be fewer than the files; a missing one counts as no fault.
    const int32_t before = i < c.r->treeBefore.size() ? c.r->treeBefore[i] : 0;
    if (fr.result >= 0)
      es[i] = Fill(kDgnKindTree, fr.result, before, uint16_t(c.FileOf(int(i))), fr.records);
  }
  // Later steps find their entries through these indexes, so each must be taken just before its
  // entry is appended.
  w->firstSys = n;
  w->freeIndex = uint32_t(es.size());
  es.push_back(Fill(kDgnKindFreeSpace, c.r->freeResult, c.r->freeBefore, 0, 0));
  w->binIndex = uint32_t(es.size());
  es.push_back(Fill(kDgnKindBinary, c.r->binResult, c.r->binBefore, 0, 0));
  w->counterIndex = uint32_t(es.size());
  es.resize(es.size() + 8);   // the counter check fills them
  w->assignIndex = uint32_t(es.size());
  es.push_back(DgnEntry{});
  w->structIndex = uint32_t(es.size());
  if (const StructDict* st = w->structure) {
    DgnEntry& assign = es[w->assignIndex];
    assign.kind = kDgnKindTreeAssign;
    std::vector<uint8_t> seen(65536);
    auto use = [&](uint16_t tree) {
      if (tree == 0) return;
      if (seen[tree]++) {
        assign.code = 1;
        c.r->state |= kDgnStTwice;
      }
    };
    auto records = [&](uint16_t tree) -> uint32_t {
      const int i = c.Index(tree);
      return i >= 0 && w->res[size_t(i)].result >= 0 ? w->res[size_t(i)].records : 0;
    };
    for (size_t f = 1; f < st->files.size(); ++f) {
      const StructFileRec& fr = st->files[f];
      use(fr.recordTree);
      DgnEntry e{};
      e.kind = kDgnKindFile;
      e.tree = fr.recordTree;
      e.structFile = fr.number;
      // A file shows its number of records, counted by first parts, while a key shows the number
      // of entries in its tree.
      e.value = records(fr.recordTree);
      es.push_back(e);
      for (uint32_t k = 1; k <= fr.keyCount; ++k) {
        const StructKeyRec* kr = StructKeyOf(st, &fr, k);
        if (kr == nullptr) continue;
        use(kr->tree);
        DgnEntry ke{};
        ke.kind = kDgnKindKey;
        ke.key = uint8_t(k);
        ke.tree = kr->tree;
        ke.structFile = fr.number;
        const int i = c.Index(kr->tree);
        ke.value = i >= 0 && w->res[size_t(i)].result >= 0 ? w->res[size_t(i)].entries : 0;
        es.push_back(ke);
      }
    }
  }
  w->statusIndex = uint32_t(es.size());
  DgnEntry status{};
  status.kind = kDgnKindStatus;
  es.push_back(status);
  // Blank entries take no record, and one with extra counts takes two.
  uint32_t records = 0;
  for (const DgnEntry& e : es)
    if (e.kind != kDgnKindNone) records += (e.flags & kDgnFlExtra) ? 2 : 1;
  c.r->entryCount = uint32_t(es.size());
  c.r->totalRecords = records;
  c.r->nextSend = 0;
}

// The structure of the area, when the tree of file 30 is sound.
void LoadStructure(Scan& c) {
  const int i = c.Index(kStructFile);
  // A tree that was not judged has result -1 and is turned away here as well, not just a damaged
  // one.
  if (i < 0 || c.w->res[size_t(i)].result != 0) return;
  StructDict* st = nullptr;
  // The work record now owns the structure, and DgnWorkFree deletes it.
  if (StructLoad(c.s, &st) == 0) c.w->structure = st;
}

}  // namespace

// A key of up to 9 bytes has no part number and counts as a first part. A longer one does so only
// if its byte at offset 9 is 0; with a 1 there it continues a record.
bool DgnFirstPart(const uint8_t* key, uint32_t klen) { return klen <= kPartByte || key[kPartByte] == 0; }

bool DgnRecordId(uint8_t mode, const uint8_t* key, uint32_t klen, uint32_t* id) {
  if (!(mode & kFileModeFlag) || klen < 4) return false;
  // When both mode bits are set, this form is the one used.
  if (mode & kFileMode2) {
    *id = TreeGet32(key);
    return true;
  }
  if (mode & kFileMode1) {
    // This form stores the number negated with the high byte first: the bytes FF FF FF FB give 5.
    const uint32_t be = uint32_t(key[0]) << 24 | uint32_t(key[1]) << 16 | uint32_t(key[2]) << 8 | key[3];
    *id = uint32_t(-int64_t(be));
    return true;
  }
  return false;
}

// Clears the pointer, so a second call does nothing.
void DgnWorkFree(DgnResult* r) {
  if (r == nullptr || r->work == nullptr) return;
  BinDiagTreeFree(r->work->bin);
  if (r->work->structure != nullptr) StructDelete(r->work->structure);
  delete r->work;
  r->work = nullptr;
}

// Returning 0 means the scan ran to its end, not that the area is sound; the findings are in the
// result's state and codes.
int DgnScan(SrvInstance* a, SrvSession* s, DgnResult* r, uint8_t phase, int withEntries) {
  EngArea* g = a->eng;
  Window window(a);
  uint32_t size;
  {
    // The tables are sized from this one reading of the area size, and the passes use the same
    // number as their limit.
    cSysMutexGuard h(g->muHeader);
    size = g->hdr.size;
  }
  DgnWorkFree(r);
  Scan c{a, s, r, nullptr, size, {}, {}, {}};
  std::unique_ptr<uint8_t[]> buf;
  try {
    // The record is attached to the result before its tables are filled, so the handler below can
    // release it half built.
    r->work = new DgnWork;
    c.w = r->work;
    c.w->files = FileTableSize(a);
    // Segment numbers run up to and including size, so the tables need more than size elements.
    c.w->seg.assign(size_t(size) + 2, DgnSegRec{});
    c.w->state.assign(size_t(size) + 2, 0);
    c.w->res.assign(c.w->files + kFileSysCount, DgnFileRes{});
    c.visited.assign(size_t(size) + 2, 0);
    c.table.assign(c.w->files + kFileSysCount, FileTabEntry{});
    buf.reset(new uint8_t[size_t(kWindowSegs) * kSegSize]);
  } catch (const std::bad_alloc&) {
    DgnWorkFree(r);
    SrvLogErrorArgs(a, kSrvMsgNoMemoryArg, kDgnPlaceWork, -1);
    return kDgnNoMemory;
  }
  c.win = AreaRunWindow{buf.get(), kWindowSegs, 1, 0};
  for (size_t i = 0; i < c.table.size(); ++i) {
    if (!FileTableGet(a, uint16_t(c.FileOf(int(i))), &c.table[i])) c.table[i] = FileTabEntry{};
  }
  // The directory's own root is a fixed number, set after the loop so that the lookup for file 0
  // cannot replace it.
  c.table[0].root = kFileDirectoryRoot;
  c.w->bin = BinDiagTreeCreate(a, s);
  r->size = size;
  // Only the bits this scan decides are cleared; the other state bits carry over from earlier
  // phases.
  r->state &= uint8_t(~(kDgnStTree | kDgnStFree | kDgnStTwice | kDgnStBinary));
  if (phase != 1) DgnProgressPhase(a, s, r, phase);
  // This base must be set before the segment pass, which adds the steps of the tree pass to it.
  c.w->total = uint64_t(size) + 1;

  SegmentPass(c);
  TreePass(c);
  // The counters of files that keep them, for runs that may set them.
  if (r->flags & (kDgnRecover | kDgnKeyAnalysis)) {
    for (size_t i = 0; i < c.table.size(); ++i) {
      const DgnFileRes& fr = c.w->res[i];
      // Counters are set from sound trees only, since a broken walk leaves a partial count.
      if (!(c.table[i].mode & kFileModeFlag) || fr.result != 0) continue;
      // Without a number read from the keys, the file keeps the running number it had.
      const int32_t runNo = fr.haveLowest ? int32_t(fr.lowestId) : c.table[i].runNo;
      // The record count is handed over negated: 120 records go in as -120.
      FileTableSetCounters(a, uint16_t(c.FileOf(int(i))), runNo, -int32_t(fr.records));
    }
  }
  FreeTableCheck(c);
  // The binary objects against their directory (none when its tree failed).
  if (c.w->bin != nullptr) {
    const int di = c.Index(kBinObjDirFile);
    const uint32_t root = di >= 0 && c.w->res[size_t(di)].result == 0 ? c.table[size_t(di)].root : 0;
    r->binResult = BinDiagTreeCheck(c.w->bin, root);
    if (r->binResult != 0) r->state |= kDgnStBinary;
  }
  // The read window has no buffer from here on; the entries are built from the noted results,
  // without reading through it again.
  buf.reset();
  if (withEntries) {
    try {
      LoadStructure(c);
      FillEntries(c);
    } catch (const std::bad_alloc&) {
      // Unlike the failure above, the work record stays attached here, with what the passes found,
      // until DgnWorkFree is called.
      SrvLogErrorArgs(a, kSrvMsgNoMemoryArg, kDgnPlaceEntries, -1);
      return kDgnNoMemory;
    }
  }
  return 0;
}
