// btree.cpp - the tree operations over the segment cache (see btree.h).
// Owns: descent, read and step, insert/replace and delete with their
// fix-up (redistribution, split, merge, new root level, lost root level),
// insert list, key position, the request handlers and TreeUpdateTx.
// Not here: node bytes (treenode.cpp), caching, private copies and
// transaction levels (the segment cache), file table and record locks
// (hooks).
//
// How a change is made. The descent fixes every node it passes; an
// operation keeps one record per segment it touched (Op, Node): fixed once,
// changed in a work image of its own (room for an overfull node), and
// written once, or freed, when the whole change has been computed. Every
// step that can abort (a damaged node, a segment of another tree, free
// space exhausted in SegNew) comes before the first write, so an aborted
// change writes nothing; a write conflict in SegWriteCache rolls back the
// session's innermost level, which holds only this change.
//
// Rules kept by every change:
// 1. Nodes written have at most kTreeMaxUsed data bytes.
// 2. The root segment never moves; its header words at offsets 4 and 8
//    (the file's counters, kept in the root) are never touched here.
// 3. Every level is one chain of left/right links, across parents.
// 4. A separator bounds its child from below; the first child takes what
//    lies below the first separator.
#include "engine/btree.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "engine/engarea.h"
#include "engine/enghooks.h"
#include "engine/segcache.h"
#include "engine/segtrans.h"
#include "foundation/thread.h"
#include "srvcore/abort.h"
#include "srvcore/errlog.h"
#include "srvcore/instance.h"
#include "srvcore/session.h"

namespace {

tTreeFileRootHook gFileRoot = nullptr;
tTreeRecLockHook gRecLock = nullptr;

}  // namespace

void TreeSetFileRootHook(tTreeFileRootHook fn) { gFileRoot = fn; }
void TreeSetRecLockHook(tTreeRecLockHook fn) { gRecLock = fn; }

int TreeStatusClass(uint32_t st) {
  if (st == 0) return 0;
  if (st & 0x0100) {
    if (st & (0x0800 | 0x8000)) return 5;
    if (st & 0x4000) return 4;
    if (st & 0x0200) return 3;
    return 2;
  }
  if (st & 0x1000) return 1;
  if (st & 0x0400) return 6;
  if (st & 0x2000) return 7;
  return 0;
}

namespace {

constexpr int kPathMax = 32;   // levels; deeper means a cycle in a damaged tree

SrvInstance* AreaOf(SrvSession* s) { return s->eng->area; }
// The request payload and the reply are in the request buffer (never the
// progress thread's message, which a key rebuild's own stores must not touch).
uint8_t* Payload(SrvSession* s) { return s->con.buf + kSrvHeaderSize; }
constexpr uint32_t kPayloadMax = kSrvMsgBufSize - kSrvHeaderSize;

// Reports an aborting code; the error log unwinds to the request frame.
[[noreturn]] void Abort(SrvSession* s, SrvErrCode code, int32_t arg1, int32_t arg2) {
  SegGateSpanEnd();   // the log may write and wait: no take of the cache mutex may wait for it
  SrvLogErrorArgs(AreaOf(s), code, arg1, arg2);
  SrvThreadEndUnwind(code);   // not reached for a session with a request frame
}

uint32_t AreaSize(SrvInstance* a) { return EngAreaSize(a->eng); }

// ---- one change: the segments it touched ----

// Work images kept by each thread (a session's requests run on its own
// thread) for its next changes, so that a change takes no heap block for
// them. A taken image holds whatever it held before: every user writes it
// whole first. A thread keeps at most kKeptImages.
constexpr int kKeptImages = 8;

struct ImageStock {
  uint8_t* kept[kKeptImages] = {};
  int count = 0;
  ~ImageStock() {
    while (count > 0) delete[] kept[--count];
  }
  uint8_t* Take() { return count > 0 ? kept[--count] : new uint8_t[kTreeWorkSize]; }
  void Give(uint8_t* p) {
    if (!p) return;
    if (count < kKeptImages) kept[count++] = p;
    else delete[] p;
  }
};

thread_local ImageStock tImages;

// A work image for one call, given back when it ends (also when it unwinds).
class WorkImage {
 public:
  WorkImage() : p_(tImages.Take()) {}
  ~WorkImage() { tImages.Give(p_); }
  WorkImage(const WorkImage&) = delete;
  WorkImage& operator=(const WorkImage&) = delete;
  uint8_t* get() const { return p_; }

 private:
  uint8_t* p_;
};

struct Node {
  uint32_t seg = 0;
  int32_t frame = -1;                 // fixed frame; -1 for a new segment
  const uint8_t* view = nullptr;      // the fixed image until the first change
  uint8_t* work = nullptr;            // kTreeWorkSize bytes once changed (the thread's stock)
  bool dirty = false;
  bool freed = false;
  bool known = false;                 // the operation knows the work image's index (Op::Known)

  const uint8_t* R() const { return work ? work : view; }
  // Every change of the work image goes through here, so a change that
  // keeps the index up to date marks it known again afterwards.
  uint8_t* W() {
    known = false;
    if (!work) {
      work = tImages.Take();
      std::memcpy(work, view, kTreeSegSize);
      std::memset(work + kTreeSegSize, 0, kTreeWorkSize - kTreeSegSize);
    }
    dirty = true;
    return work;
  }
};

class Op {
 public:
  Op(SrvSession* s, uint16_t tree) : s_(s), a_(AreaOf(s)), tree_(tree) {}
  ~Op() {
    for (uint32_t i = 0; i < count_; ++i) tImages.Give(At(i)->work);
  }
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;

  uint16_t tree() const { return tree_; }
  SrvInstance* area() const { return a_; }
  [[noreturn]] void Damaged() { Abort(s_, kTreeErrDamaged, tree_, -2); }

  // Walks a node image; a stored image may hold kTreeMaxUsed bytes, a work
  // image what fits its buffer. Damage aborts.
  void Walk(const uint8_t* img, cTreeNodeIndex* ix, bool work) {
    if (TreeNodeWalk(img, work ? kTreeWorkSize - kTreeHeaderSize - 1 : kTreeMaxUsed, ix) ==
        kTreeNodeCorrupt)
      Damaged();
  }
  // A node not changed yet is walked by the cache's index of its frame.
  void Walk(const Node* n, cTreeNodeIndex* ix) {
    if (n->work || n->frame < 0) return Walk(n->R(), ix, n->work != nullptr);
    if (SegNodeWalk(a_, n->frame, ix) == kTreeNodeCorrupt) Damaged();
  }

  // The root, fixed by TreeGetRoot at frame.
  Node* Root(uint32_t seg, int32_t frame) {
    Node* n = Add(seg);
    n->frame = frame;
    n->view = SegFrame(a_, frame);
    return n;
  }

  // A node below the root: a leaf or inner node of this tree (leaf: 1 a
  // leaf is wanted, 0 an inner node, -1 either). Fixed once per change.
  Node* Child(uint32_t seg, int leaf) {
    // A link to the root, or to a node this change freed, is a cycle.
    if (seg < 2 || (count_ > 0 && At(0)->seg == seg)) Damaged();
    for (uint32_t i = 0; i < count_; ++i) {
      Node* n = At(i);
      if (n->seg == seg) {
        if (n->freed) Damaged();
        return n;
      }
    }
    int32_t f = SegReadCache(s_, seg);
    const uint8_t* img = SegFrame(a_, f);
    if (!TreeNumbersMatch(TreeNodeTree(img), tree_)) Abort(s_, kTreeErrForeign, tree_, -2);
    uint16_t type = TreeNodeType(img);
    if (type != kTreeTypeLeaf && type != kTreeTypeInner) Damaged();
    if (leaf >= 0 && (type == kTreeTypeLeaf) != (leaf == 1)) Damaged();
    Node* n = Add(seg);
    n->frame = f;
    n->view = img;
    return n;
  }

  // A new node of type (leaf or inner), empty, in this tree.
  Node* New(uint16_t type) {
    int32_t f = -1;
    uint32_t seg = SegNew(s_, &f);
    Node* n = Add(seg);
    n->work = tImages.Take();
    TreeNodeInit(n->work, kTreeWorkSize, type, tree_);
    n->dirty = true;
    return n;
  }

  void Free(Node* n) { n->freed = true; }

  // The index of n's work image, when the change worked it out (the edits
  // that know what they did: an entry inserted into a leaf, a separator
  // into a parent); null otherwise. One node at a time is known.
  const cTreeNodeIndex* Known(const Node* n) const {
    return n->known && known_ == n ? &ix_[cur_] : nullptr;
  }
  // Room for the next known index (never the current one); Keep(n) makes
  // it n's, after n's last W() of the edit.
  cTreeNodeIndex* Spare() { return &ix_[cur_ ^ 1]; }
  void Keep(Node* n) {
    cur_ ^= 1;
    known_ = n;
    n->known = true;
  }

  // Writes every changed node and frees the freed ones. Nothing before
  // this wrote to the cache but SegNew's fresh copies. A node whose index
  // is known hands it to the cache with its image.
  void Flush() {
    for (uint32_t i = 0; i < count_; ++i) {
      const Node* n = At(i);
      if (!n->freed && n->dirty && TreeNodeUsed(n->R()) > kTreeMaxUsed) Damaged();
    }
    for (uint32_t i = 0; i < count_; ++i) {
      Node* n = At(i);
      if (!n->freed && !n->dirty) continue;
      // A new segment's copy is not fixed and may have moved: fix it now.
      int32_t f = n->frame >= 0 ? n->frame : SegReadCache(s_, n->seg);
      if (n->freed) {
        SegFree(s_, f);
      } else {
        uint8_t* w = n->work;
        w[kTreeHeaderSize + TreeNodeUsed(w)] = 0;
        const cTreeNodeIndex* k = Known(n);
        if (k && k->used == TreeNodeUsed(w)) SegWriteCacheNode(s_, f, w, *k);
        else SegWriteCache(s_, f, w);
      }
    }
  }

 private:
  // Most changes touch a few nodes: their records live in the operation
  // itself, and only a longer one takes heap records for the rest.
  static constexpr uint32_t kInlineNodes = 16;

  Node* At(uint32_t i) { return i < kInlineNodes ? &inline_[i] : extra_[i - kInlineNodes].get(); }
  Node* Add(uint32_t seg) {
    Node* n;
    if (count_ < kInlineNodes) {
      n = &inline_[count_];
    } else {
      extra_.push_back(std::make_unique<Node>());
      n = extra_.back().get();
    }
    ++count_;
    n->seg = seg;
    return n;
  }

  SrvSession* s_;
  SrvInstance* a_;
  uint16_t tree_;
  const Node* known_ = nullptr;
  cTreeNodeIndex ix_[2];
  int cur_ = 0;
  Node inline_[kInlineNodes];
  uint32_t count_ = 0;
  std::vector<std::unique_ptr<Node>> extra_;
};

uint32_t Used(const Node* n) { return TreeNodeUsed(n->R()); }
bool IsLeaf(const Node* n) { return TreeNodeIsLeaf(n->R()); }

// The child i of an inner node (-1: the first child).
uint32_t ChildSeg(const uint8_t* p, const cTreeNodeIndex& ix, int i) {
  return i < 0 ? TreeNodeFirstChild(p) : TreeInnerChild(TreeIndexEntry(p, ix, uint32_t(i)));
}

// Inserts the inner entry (sep, child) as entry idx of node p. The index
// p had (known, the cache's while p is unchanged, or a walk) gives the
// place and, with the entry, p's new index.
void InsertSeparator(Op& op, Node* p, int idx, const uint8_t* sep, uint32_t len, uint32_t child) {
  cTreeNodeIndex walked;
  const cTreeNodeIndex* ix = op.Known(p);
  if (!ix) {
    op.Walk(p, &walked);
    ix = &walked;
  }
  if (uint32_t(idx) > ix->count || ix->count >= kTreeIndexMax) op.Damaged();
  uint32_t off = uint32_t(idx) < ix->count ? ix->off[idx] : ix->used;
  uint8_t e[kTreeEntryHead + 256];
  uint32_t n = TreeMakeInner(e, sep, len, child);
  TreeIndexInsert(*ix, uint32_t(idx), n, op.Spare());
  TreeNodeInsertAt(p->W(), kTreeWorkSize, off, e, n);
  op.Keep(p);
}

void RemoveEntry(Op& op, Node* p, int idx) {
  uint8_t* w = p->W();
  cTreeNodeIndex ix;
  op.Walk(w, &ix, true);
  TreeNodeRemoveAt(w, ix.off[idx], TreeIndexSize(ix, uint32_t(idx)));
}

// The key of entry idx of p becomes sep; its child stays.
void ReplaceSeparator(Op& op, Node* p, int idx, const uint8_t* sep, uint32_t len) {
  uint8_t* w = p->W();
  cTreeNodeIndex ix;
  op.Walk(w, &ix, true);
  uint32_t child = TreeInnerChild(TreeIndexEntry(w, ix, uint32_t(idx)));
  RemoveEntry(op, p, idx);
  InsertSeparator(op, p, idx, sep, len, child);
}

// Cuts node n after pos data bytes.
void Truncate(Node* n, uint32_t pos) {
  uint8_t* w = n->W();
  uint32_t used = TreeNodeUsed(w);
  std::memset(TreeNodeData(w) + pos, 0, used - pos);
  TreeNodeSetUsed(w, pos);
}

// Puts m right of n in their level's chain.
void Link(Op& op, Node* n, Node* m) {
  uint32_t right = TreeNodeRight(n->R());
  uint8_t* mw = m->W();
  TreeNodeSetLeft(mw, n->seg);
  TreeNodeSetRight(mw, right);
  if (right) {
    Node* r = op.Child(right, IsLeaf(n) ? 1 : 0);
    if (TreeNodeLeft(r->R()) != n->seg) op.Damaged();
    TreeNodeSetLeft(r->W(), m->seg);
  }
  TreeNodeSetRight(n->W(), m->seg);
}

// Takes b out of its level's chain (a is its left neighbour).
void Unlink(Op& op, Node* a, Node* b) {
  uint32_t right = TreeNodeRight(b->R());
  TreeNodeSetRight(a->W(), right);
  if (right) {
    Node* r = op.Child(right, IsLeaf(b) ? 1 : 0);
    if (TreeNodeLeft(r->R()) != b->seg) op.Damaged();
    TreeNodeSetLeft(r->W(), a->seg);
  }
}

// Fills m with entries [from, to) of src; for inner nodes the child of the
// entry before from (the one that moved up) becomes m's first child.
void FillFrom(Node* m, const uint8_t* src, const cTreeNodeIndex& ix, uint32_t from, uint32_t to,
              bool leaf) {
  uint8_t* w = m->W();
  if (!leaf) {
    TreeNodeSetFirstChild(w, TreeInnerChild(TreeIndexEntry(src, ix, from)));
    ++from;
  }
  TreeNodeTake(w, kTreeWorkSize, src, ix, from, to);
}

// Splits the overfull child n of p (child index ci) into two nodes, or
// three when one huge entry leaves no single cut; the separators go into p.
void Split(Op& op, Node* p, int ci, Node* n) {
  const bool leaf = IsLeaf(n);
  const uint16_t type = leaf ? kTreeTypeLeaf : kTreeTypeInner;
  // n changes while the parts are cut: keep the whole image aside.
  WorkImage src;
  std::memcpy(src.get(), n->W(), kTreeWorkSize);
  cTreeNodeIndex ix;
  op.Walk(src.get(), &ix, true);
  cTreeSplit s1, s2;
  if (TreeSplitPoint(src.get(), ix, &s1)) {
    Node* m = op.New(type);
    FillFrom(m, src.get(), ix, s1.index, ix.count, leaf);
    Link(op, n, m);
    Truncate(n, s1.pos);
    InsertSeparator(op, p, ci + 1, s1.sep, s1.sepLen, m->seg);
  } else if (TreeSplitPoint3(src.get(), ix, &s1, &s2)) {
    Node* m1 = op.New(type);
    Node* m2 = op.New(type);
    FillFrom(m1, src.get(), ix, s1.index, s2.index, leaf);
    FillFrom(m2, src.get(), ix, s2.index, ix.count, leaf);
    Link(op, n, m1);
    Link(op, m1, m2);
    Truncate(n, s1.pos);
    InsertSeparator(op, p, ci + 1, s1.sep, s1.sepLen, m1->seg);
    InsertSeparator(op, p, ci + 2, s2.sep, s2.sepLen, m2->seg);
  } else {
    op.Damaged();   // no entry is larger than a node: never for a sound node
  }
}

// Shares the entries of neighbours a and b (entry sepIdx of p points at b)
// anew at the best split point of their joined contents. false when the
// joined contents have no split point.
bool Redistribute(Op& op, Node* p, int sepIdx, Node* a, Node* b) {
  cTreeNodeIndex pix;
  op.Walk(p, &pix);
  const uint8_t* se = TreeIndexEntry(p->R(), pix, uint32_t(sepIdx));
  WorkImage j;
  TreeNodeJoin(j.get(), a->R(), b->R(), TreeEntryKey(se), TreeEntryKeyLen(se));
  cTreeNodeIndex jix;
  op.Walk(j.get(), &jix, true);
  cTreeSplit s;
  if (!TreeSplitPoint(j.get(), jix, &s)) return false;
  const bool leaf = jix.leaf;
  TreeNodeTake(a->W(), kTreeWorkSize, j.get(), jix, 0, s.index);
  FillFrom(b, j.get(), jix, s.index, jix.count, leaf);
  ReplaceSeparator(op, p, sepIdx, s.sep, s.sepLen);
  return true;
}

// Redistribution of child n of p with its left, then its right neighbour
// under the same parent, while the two hold less than kTreeBalanceLimit.
bool Balance(Op& op, Node* p, int ci, Node* n) {
  cTreeNodeIndex pix;
  op.Walk(p, &pix);
  const int leaf = IsLeaf(n) ? 1 : 0;
  if (ci >= 0) {
    Node* l = op.Child(ChildSeg(p->R(), pix, ci - 1), leaf);
    if (TreeNodeRight(l->R()) != n->seg) op.Damaged();
    if (TreeCanBalance(Used(l), Used(n)) && Redistribute(op, p, ci, l, n)) return true;
    op.Walk(p, &pix);
  }
  if (ci + 1 < int(pix.count)) {
    Node* r = op.Child(ChildSeg(p->R(), pix, ci + 1), leaf);
    if (TreeNodeLeft(r->R()) != n->seg) op.Damaged();
    if (TreeCanBalance(Used(n), Used(r)) && Redistribute(op, p, ci + 1, n, r)) return true;
  }
  return false;
}

// a absorbs its right neighbour b (entry sepIdx of p points at b); b is
// freed and its separator leaves p.
void Merge(Op& op, Node* p, int sepIdx, Node* a, Node* b) {
  cTreeNodeIndex pix;
  op.Walk(p, &pix);
  const uint8_t* se = TreeIndexEntry(p->R(), pix, uint32_t(sepIdx));
  WorkImage j;
  uint32_t used = TreeNodeJoin(j.get(), a->R(), b->R(), TreeEntryKey(se), TreeEntryKeyLen(se));
  uint8_t* w = a->W();
  std::memcpy(TreeNodeData(w), TreeNodeData(j.get()), kTreeWorkSize - kTreeHeaderSize);
  TreeNodeSetUsed(w, used);
  Unlink(op, a, b);
  op.Free(b);
  RemoveEntry(op, p, sepIdx);
}

void Overflow(Op& op, Node* p, int ci, Node* n) {
  if (!Balance(op, p, ci, n)) Split(op, p, ci, n);
}

// An entry appended past the end of the rightmost leaf n (child ci of p)
// made it overfull: the old entries stay as they were and the new one
// starts the next leaf, so ascending loads fill their leaves instead of
// sharing them anew with the left neighbour over and over.
void AppendSplit(Op& op, Node* p, int ci, Node* n) {
  cTreeNodeIndex ix;
  op.Walk(n->W(), &ix, true);
  if (ix.count < 2) return Overflow(op, p, ci, n);
  const uint32_t last = ix.count - 1;
  const uint8_t* prev = TreeIndexEntry(n->R(), ix, last - 1);
  const uint8_t* e = TreeIndexEntry(n->R(), ix, last);
  const uint32_t sepLen =
      TreeSeparatorLen(TreeEntryKey(prev), TreeEntryKeyLen(prev), TreeEntryKey(e), TreeEntryKeyLen(e));
  uint8_t sep[256];
  std::memcpy(sep, TreeEntryKey(e), sepLen);
  const uint32_t pos = ix.off[last];
  Node* m = op.New(kTreeTypeLeaf);
  FillFrom(m, n->R(), ix, last, ix.count, true);
  Link(op, n, m);
  Truncate(n, pos);
  InsertSeparator(op, p, ci + 1, sep, sepLen, m->seg);
}

// A child below kTreeUnderfull after a delete: merged with its left, else
// its right neighbour when both fit one node, else redistributed.
void Underflow(Op& op, Node* p, int ci, Node* n) {
  cTreeNodeIndex pix;
  op.Walk(p, &pix);
  const bool leaf = IsLeaf(n);
  if (ci >= 0) {
    Node* l = op.Child(ChildSeg(p->R(), pix, ci - 1), leaf ? 1 : 0);
    if (TreeNodeRight(l->R()) != n->seg) op.Damaged();
    uint32_t sep = leaf ? 0 : TreeIndexSize(pix, uint32_t(ci));
    if (TreeCanMerge(Used(l), Used(n), sep)) return Merge(op, p, ci, l, n);
  }
  if (ci + 1 < int(pix.count)) {
    Node* r = op.Child(ChildSeg(p->R(), pix, ci + 1), leaf ? 1 : 0);
    if (TreeNodeLeft(r->R()) != n->seg) op.Damaged();
    uint32_t sep = leaf ? 0 : TreeIndexSize(pix, uint32_t(ci + 1));
    if (TreeCanMerge(Used(n), Used(r), sep)) return Merge(op, p, ci + 1, n, r);
  }
  Balance(op, p, ci, n);
}

// The root holds too much: its content moves into a new node below it,
// which is then split into the root. The root keeps its segment, its tree
// number and its header words 4 and 8 (the file's counters).
void NewRoot(Op& op, Node* r) {
  const bool leaf = IsLeaf(r);
  Node* m = op.New(leaf ? kTreeTypeLeaf : kTreeTypeInner);
  uint8_t* mw = m->W();
  uint8_t* rw = r->W();
  std::memcpy(TreeNodeData(mw), TreeNodeData(rw), kTreeWorkSize - kTreeHeaderSize);
  TreeNodeSetUsed(mw, TreeNodeUsed(rw));
  TreeNodeSetFirstChild(mw, TreeNodeFirstChild(rw));
  std::memset(TreeNodeData(rw), 0, kTreeWorkSize - kTreeHeaderSize);
  TreeNodeSetUsed(rw, 0);
  TreeNodeSetType(rw, kTreeTypeInnerRoot);
  TreeNodeSetFirstChild(rw, m->seg);
  Split(op, r, -1, m);
}

// An inner root without entries takes over its only child: the tree loses
// a level. As in NewRoot the root's own header words stay.
void Collapse(Op& op, Node* r) {
  while (TreeNodeType(r->R()) == kTreeTypeInnerRoot && Used(r) == 0) {
    Node* c = op.Child(TreeNodeFirstChild(r->R()), -1);
    if (TreeNodeLeft(c->R()) || TreeNodeRight(c->R())) op.Damaged();
    const uint8_t* ci = c->R();
    uint8_t* rw = r->W();
    std::memcpy(TreeNodeData(rw), TreeNodeData(ci), kTreeSegSize - kTreeHeaderSize);
    std::memset(rw + kTreeSegSize, 0, kTreeWorkSize - kTreeSegSize);
    TreeNodeSetUsed(rw, TreeNodeUsed(ci));
    TreeNodeSetFirstChild(rw, TreeNodeIsLeaf(ci) ? 0 : TreeNodeFirstChild(ci));
    TreeNodeSetType(rw, TreeNodeIsLeaf(ci) ? kTreeTypeRootLeaf : kTreeTypeInnerRoot);
    op.Free(c);
  }
}

// One level of a change's path: the node and the child taken in it.
struct Level {
  Node* n;
  int ci;
};

// TreeNodeFind for a change: a key above the last entry is found with one
// comparison, as every key of an ascending load is at every level.
cTreeFound FindForChange(const uint8_t* n, const cTreeNodeIndex& ix, const uint8_t* key,
                         uint32_t klen) {
  if (ix.count > 0) {
    const uint8_t* last = TreeIndexEntry(n, ix, ix.count - 1);
    if (TreeKeyCompare(TreeEntryKey(last), TreeEntryKeyLen(last), key, klen) < 0)
      return cTreeFound{false, int(ix.count) - 1, int(ix.count)};
  }
  return TreeNodeFind(n, ix, key, klen);
}

// Descends from the root to the leaf for key; path[0..depth] gets the
// nodes, *ix and *f the leaf's index and search result. Returns depth.
// The thread's span ends with the descent: the path is fixed, so the edit
// reads its frames without the gate, and every take of the cache mutex
// meanwhile (another writer's copy or commit) would wait for the span.
int Descend(Op& op, Node* root, const uint8_t* key, uint32_t klen, Level* path,
            cTreeNodeIndex* ix, cTreeFound* f) {
  int d = 0;
  path[0] = {root, -1};
  Node* cur = root;
  for (;;) {
    op.Walk(cur, ix);
    *f = FindForChange(cur->R(), *ix, key, klen);
    if (ix->leaf) {
      SegGateSpanEnd();
      return d;
    }
    path[d].ci = f->le;
    uint32_t child = ChildSeg(cur->R(), *ix, f->le);
    if (++d >= kPathMax) op.Damaged();
    cur = op.Child(child, -1);
    path[d] = {cur, -1};
  }
}

// The fixes of one change's descent inside one pass of the cache's gate
// (the caller's, when it began one for the root's fix). The span ends with
// the descent (Descend); the fixes and own-copy writes after it pass the
// gate one by one. The thread's span ends with the change at the latest,
// whoever began it.
class ChangeSpan {
 public:
  explicit ChangeSpan(SrvInstance* a) : span_(a) {}
  ~ChangeSpan() { SegGateSpanEnd(); }
  ChangeSpan(const ChangeSpan&) = delete;
  ChangeSpan& operator=(const ChangeSpan&) = delete;

 private:
  cSegGateSpan span_;
};

// The span for a change's root fix and the change: a tree named by its root
// segment is fixed with nothing else between; a file's root lookup tests
// its file lock and passes the gate alone.
SrvInstance* ChangeSpanArea(SrvSession* s) { return s->value2 != 0 ? AreaOf(s) : nullptr; }

// After the leaf changed: overfull nodes are redistributed or split and,
// after a delete, underfull ones merged or redistributed, level by level
// up to the root, which may gain or lose a level.
void FixUp(Op& op, Level* path, int depth, bool del, bool append = false) {
  for (int l = depth; l >= 1; --l) {
    Node* n = path[l].n;
    if (n->freed || !n->dirty) continue;
    if (TreeOverfull(Used(n)) && append && l == depth) AppendSplit(op, path[l - 1].n, path[l - 1].ci, n);
    else if (TreeOverfull(Used(n))) Overflow(op, path[l - 1].n, path[l - 1].ci, n);
    else if (del && TreeUnderfull(Used(n))) Underflow(op, path[l - 1].n, path[l - 1].ci, n);
  }
  Node* r = path[0].n;
  if (TreeOverfull(Used(r))) NewRoot(op, r);
  if (del) Collapse(op, r);
}

}  // namespace

namespace {

// The tree a request works on, with its root fixed.
struct Ref {
  uint16_t tree = 0;     // tree number
  uint32_t root = 0;     // root segment
  int32_t frame = -1;    // the root's fixed frame
  bool file = false;     // named by file number (record locks apply)
  uint16_t fileNo = 0;
};

// Where the root was fixed for the session's last read of its tree.
int32_t RootHint(const SrvSession* s, uint32_t root) {
  return s->treePos.root == root ? s->treePos.rootFrame : -1;
}

// TreeGetRoot for (file, rootSeg): true with r filled and the root fixed;
// false with no tree, a bad root or a locked file (status 251 then).
bool GetRoot(SrvSession* s, uint16_t file, uint32_t rootSeg, int flags, Ref* r) {
  SrvInstance* a = AreaOf(s);
  *r = Ref{};
  r->file = rootSeg == 0;
  r->fileNo = file;
  uint16_t tree = 0;
  bool bad = false;
  int32_t frame = -1;
  if (rootSeg != 0) {
    bad = rootSeg < 2 || rootSeg > AreaSize(a) || ((flags & kTreeFromClient) && rootSeg == 2);
    if (!bad) {
      s->eng->expectedTree = 0;
      frame = SegReadCacheAt(s, rootSeg, RootHint(s, rootSeg));
      const uint8_t* img = SegFrame(a, frame);
      tree = TreeNodeTree(img);
      bad = !TreeTypeIsRoot(TreeNodeType(img)) ||
            ((flags & kTreeFromClient) && tree < kTreeFirstTemp);
    }
    r->root = rootSeg;
  } else {
    int locked = 0;
    uint32_t root = gFileRoot ? gFileRoot(s, file, flags & kTreeRootFileLock, &locked)
                              : (file == 0 ? 2u : 0u);
    if (locked) {
      s->status = kTreeFileLocked;
      return false;
    }
    if (root == 0 || ((flags & kTreeFromClient) && (flags & kTreeRootChange) && file == 0)) {
      if (flags & kTreeRootAbort) Abort(s, kTreeErrNoTree, file, -1);
      return false;
    }
    tree = file;
    bad = root < 2 || root > AreaSize(a);
    if (!bad) {
      s->eng->expectedTree = 0;
      frame = SegReadCacheAt(s, root, RootHint(s, root));
      const uint8_t* img = SegFrame(a, frame);
      bad = !TreeTypeIsRoot(TreeNodeType(img)) || TreeNodeTree(img) != file;
    }
    r->root = root;
  }
  if (bad) {
    if (flags & kTreeRootAbort) Abort(s, kTreeErrBadRoot, tree, -2);
    return false;
  }
  r->tree = tree;
  r->frame = frame;
  s->eng->expectedTree = tree;
  return true;
}

[[noreturn]] void DamagedTree(SrvSession* s, uint16_t tree) { Abort(s, kTreeErrDamaged, tree, -2); }

// The stored node in fixed frame, by the cache's index of the frame.
void WalkStored(SrvSession* s, uint16_t tree, int32_t frame, cTreeNodeIndex* ix) {
  if (SegNodeWalk(AreaOf(s), frame, ix) == kTreeNodeCorrupt) DamagedTree(s, tree);
}

// Fixes seg as a node of tree below the root (leaf: 1 a leaf, 0 an inner
// node, -1 either).
const uint8_t* FixNode(SrvSession* s, uint16_t tree, uint32_t seg, int leaf, int32_t* frame) {
  if (seg < 2) DamagedTree(s, tree);
  *frame = SegReadCache(s, seg);
  const uint8_t* img = SegFrame(AreaOf(s), *frame);
  if (!TreeNumbersMatch(TreeNodeTree(img), tree)) Abort(s, kTreeErrForeign, tree, -2);
  uint16_t type = TreeNodeType(img);
  if (type != kTreeTypeLeaf && type != kTreeTypeInner) DamagedTree(s, tree);
  if (leaf >= 0 && (type == kTreeTypeLeaf) != (leaf == 1)) DamagedTree(s, tree);
  return img;
}

// A leaf position a read arrived at.
struct Hit {
  uint32_t leaf = 0;
  int32_t frame = -1;
  const uint8_t* img = nullptr;
  int idx = 0;
  cTreeNodeIndex ix;
};

// Moves h onto the leaf seg (a sibling of the current one).
void MoveTo(SrvSession* s, uint16_t tree, uint32_t seg, Hit* h) {
  h->img = FixNode(s, tree, seg, 1, &h->frame);
  h->leaf = seg;
  // A scan reads it entry by entry next.
  TreeNodePrefetch(h->img, std::min(TreeNodeUsed(h->img), kTreeMaxUsed));
  WalkStored(s, tree, h->frame, &h->ix);
}

// Settles h->idx on an entry, going right past the end of a leaf (and over
// empty leaves) or left before its start. false when the tree ends there.
bool Settle(SrvSession* s, uint16_t tree, Hit* h) {
  // A root leaf has no siblings: its words at 4 and 8 are the file's
  // record count and running number, never links.
  if (TreeTypeIsRoot(TreeNodeType(h->img))) return h->idx >= 0 && h->idx < int(h->ix.count);
  // A scan that moves on to a leaf moves on past it next: the cache is
  // asked for the leaf after it already.
  while (h->idx >= int(h->ix.count)) {
    uint32_t right = TreeNodeRight(h->img);
    if (right == 0) return false;
    MoveTo(s, tree, right, h);
    SegPrefetch(AreaOf(s), TreeNodeRight(h->img));
    h->idx = 0;
  }
  while (h->idx < 0) {
    uint32_t left = TreeNodeLeft(h->img);
    if (left == 0) return false;
    MoveTo(s, tree, left, h);
    SegPrefetch(AreaOf(s), TreeNodeLeft(h->img));
    h->idx = int(h->ix.count) - 1;
  }
  return true;
}

// The entries a child of inner node n (i: 0 the first child) holds, plus
// one, so that an empty child still weighs.
double ChildWeight(SrvSession* s, uint16_t tree, const uint8_t* n, const cTreeNodeIndex& ix,
                   uint32_t i) {
  int32_t frame;
  FixNode(s, tree, ChildSeg(n, ix, int(i) - 1), -1, &frame);
  cTreeNodeIndex cix;
  WalkStored(s, tree, frame, &cix);
  return double(cix.count) + 1;
}

// Weights of the children of an inner node for the estimates by position:
// the leftmost and rightmost child are read, those between are taken to
// weigh mid each.
struct Weights {
  uint32_t kids;
  double first, last, mid;
  double Of(uint32_t i) const { return i == 0 ? first : i + 1 == kids ? last : mid; }
  double Sum() const { return kids == 1 ? first : first + last + mid * double(kids - 2); }
  double Before(uint32_t i) const {
    return i == 0 ? 0 : first + mid * double(i - 1 < kids - 2 ? i - 1 : kids - 2);
  }
};

Weights EndWeights(SrvSession* s, uint16_t tree, const uint8_t* n, const cTreeNodeIndex& ix) {
  Weights w{ix.count + 1, 1, 1, 1};
  w.first = ChildWeight(s, tree, n, ix, 0);
  w.last = w.kids > 1 ? ChildWeight(s, tree, n, ix, w.kids - 1) : w.first;
  w.mid = (w.first + w.last) / 2;
  return w;
}

// The child at the share *ratio of inner node n; *ratio becomes the share
// within that child.
int PickChild(SrvSession* s, uint16_t tree, const uint8_t* n, const cTreeNodeIndex& ix,
              double* ratio) {
  Weights w = EndWeights(s, tree, n, ix);
  auto pick = [&] {
    const double x = *ratio * w.Sum();
    uint32_t i = 0;
    while (i + 1 < w.kids && w.Before(i + 1) <= x) ++i;
    return i;
  };
  uint32_t i = pick();
  if (i > 0 && i + 1 < w.kids) {   // a child between the ends: weigh by it
    w.mid = ChildWeight(s, tree, n, ix, i);
    i = pick();
  }
  double within = (*ratio * w.Sum() - w.Before(i)) / w.Of(i);
  *ratio = within < 0 ? 0 : within >= 1 ? 0.999999 : within;
  return int(i);
}

// The entry at the share *ratio of a leaf.
int PickEntry(const cTreeNodeIndex& ix, double* ratio) {
  if (ix.count == 0) return 0;
  double x = *ratio * double(ix.count);
  uint32_t i = x <= 0 ? 0 : x >= double(ix.count) ? ix.count - 1 : uint32_t(x);
  return int(i);
}

// Descends by key (or, with ratio, by the fraction *ratio of the entries)
// to the leaf: h gets the leaf, its index and the search result.
void DescendRead(SrvSession* s, const Ref& r, const uint8_t* key, uint32_t klen, double* ratio,
                 Hit* h, cTreeFound* f) {
  h->leaf = r.root;
  h->frame = r.frame;
  h->img = SegFrame(AreaOf(s), r.frame);
  for (int depth = 0;; ++depth) {
    WalkStored(s, r.tree, h->frame, &h->ix);
    if (ratio) {
      int c = h->ix.leaf ? PickEntry(h->ix, ratio) : PickChild(s, r.tree, h->img, h->ix, ratio);
      f->exact = h->ix.leaf && h->ix.count > 0;
      f->le = h->ix.leaf ? c : c - 1;
      f->next = f->le + 1;
    } else {
      *f = TreeNodeFind(h->img, h->ix, key, klen);
    }
    if (h->ix.leaf) return;
    if (depth + 1 >= kPathMax) DamagedTree(s, r.tree);
    uint32_t child = ChildSeg(h->img, h->ix, f->le);
    h->img = FixNode(s, r.tree, child, -1, &h->frame);
    h->leaf = child;
  }
}

// Copies n bytes of an entry. Most entries are short: the compiler's own
// copy of a length it knows to be bounded is the string instruction,
// whose start costs more than such an entry's copy in 16-byte pieces (the
// last one overlapping the one before, and so down to 8).
void CopyEntry(uint8_t* to, const uint8_t* from, uint32_t n) {
  if (n >= 16) {
    for (uint32_t i = 0; i + 16 < n; i += 16) std::memcpy(to + i, from + i, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else {
    for (uint32_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

// Copies the entry at h into the reply and remembers the position.
void Deliver(SrvSession* s, const Ref& r, const Hit& h) {
  const uint8_t* e = TreeIndexEntry(h.img, h.ix, uint32_t(h.idx));
  if (TreeLeafBody(e) > kTreeMaxReadBody) Abort(s, kTreeErrTooLarge, r.tree, -2);
  uint32_t size = TreeLeafSize(e);
  CopyEntry(Payload(s), e, size);
  s->replyLen = size;
  s->treePos = SrvTreePos{r.tree,          r.root,   h.leaf, TreeNodeCounter(h.img),
                          h.ix.off[h.idx], uint16_t(h.idx), r.frame, h.frame};
}

bool WantsLock(int lockType) {
  return lockType == 1 || lockType == 2 || lockType == 6 || lockType == 7;
}

// Before a record lock is taken on an entry of leaf frame: a write lock of
// another transaction on the leaf is waited out. Returns 0 go on, 1 read
// again (after a wait), kTreeWouldWait (waited, and asked not to repeat).
int WaitForWriter(SrvSession* s, int32_t frame, bool noWait) {
  if (!gEngSegLock.checkConflict) return 0;   // no segment locks: nothing to wait for
  // The conflict call returns without the mutex after a wait, and unwinds
  // holding it once (victim, area closing): the guard gives back what is held.
  struct Hold {
    EngArea* e;
    bool held = true;
    explicit Hold(EngArea* g) : e(g) { EngCacheLock(e); }
    ~Hold() {
      if (held) EngCacheUnlock(e);
    }
  } hold(AreaOf(s)->eng);
  const SegEntry& en = AreaOf(s)->eng->cache.entries[frame];
  if ((en.flags & kSegPrivate) || !(en.flags & kSegWriteLocked)) return 0;
  if (gEngSegLock.checkConflict(s, frame, 1) == 0) return 0;
  hold.held = false;
  return noWait ? kTreeWouldWait : 1;
}

uint16_t RecLock(SrvSession* s, const Ref& r, const uint8_t* key, uint32_t klen, int type) {
  if (!gRecLock || !r.file) return 0;
  uint16_t holder = 0;
  uint16_t st = gRecLock(s, r.fileNo, key, klen, type, &holder);
  if (st & kTreeRecLocked) s->word = holder;
  return st;
}

// The key of the request payload (a leaf entry head and the key), copied
// aside: the reply overwrites the payload.
struct Key {
  uint8_t len = 0;
  uint8_t bytes[256];
};

// The record lock of a read of key k that delivered entry h with status st.
// Returns the status to report, or -1 to read again.
int ReadLock(SrvSession* s, const Ref& r, const Hit& h, const Key& k, int lockType, bool noWait,
             int st) {
  if (!r.file || lockType == kTreeLockNone) return st;
  if (st != kTreeOk) {
    if (lockType == kTreeLockRelease && k.len) RecLock(s, r, k.bytes, k.len, kTreeLockRelease);
    return st;
  }
  const uint8_t* e = Payload(s);   // the entry just delivered
  if (WantsLock(lockType)) {
    int w = WaitForWriter(s, h.frame, noWait);
    if (w == 1) return -1;
    if (w != 0) return w;
  }
  return st | RecLock(s, r, TreeEntryKey(e), TreeEntryKeyLen(e), lockType);
}

// A record lock may wait, and its error log may write: the thread's span,
// also one its caller began, ends before one is taken. A read that takes
// none keeps the span for the release of its fixes.
void EndSpanForLock(const Ref& r, int lockType) {
  if (r.file && lockType != kTreeLockNone) SegGateSpanEnd();
}

Key RequestKey(SrvSession* s) {
  const uint8_t* p = Payload(s);
  Key k;
  k.len = p[0];
  if (k.len == 0) Abort(s, kTreeErrKeyLen, 0, TreeLeafBody(p));
  std::memcpy(k.bytes, p + kTreeEntryHead, k.len);
  return k;
}

}  // namespace

int32_t TreeGetRoot(SrvSession* s, int flags) {
  Ref r;
  if (!GetRoot(s, s->file, uint32_t(s->value2), flags, &r)) return -1;
  return r.frame;
}

void TreeRead(SrvSession* s, int lockType, int flags) {
  s->replyLen = 0;
  // The request is taken once: the reply overwrites the payload, and a read
  // that waited for a writer starts again from the same request.
  const uint8_t* p = Payload(s);
  Key k;
  double share = 0;
  if (flags & kTreeReadByRatio) {
    uint32_t pos = uint32_t(p[5]) << 24 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 8 | p[8];
    uint32_t total = uint32_t(p[9]) << 24 | uint32_t(p[10]) << 16 | uint32_t(p[11]) << 8 | p[12];
    share = total == 0 ? 0 : double(pos) / double(total);
    if (share >= 1) share = 0.999999;
  } else {
    k = RequestKey(s);
  }
  for (;;) {
    // The fixes of the descent and their release pass the cache's gate once.
    cSegGateSpan span(AreaOf(s));
    Ref r;
    if (!GetRoot(s, s->file, uint32_t(s->value2), kTreeRootAbort | (flags & kTreeFromClient), &r))
      return;
    double ratio = share;
    double* pr = (flags & kTreeReadByRatio) ? &ratio : nullptr;
    Hit h;
    cTreeFound f;
    DescendRead(s, r, k.bytes, k.len, pr, &h, &f);
    int st;
    if (h.ix.count == 0) {
      st = kTreeEmpty;
    } else if (f.exact) {
      h.idx = f.le;
      st = kTreeOk;
    } else {
      h.idx = f.next;
      st = Settle(s, r.tree, &h) ? kTreeNotFound : kTreeNoGreater;
    }
    if (st == kTreeOk || st == kTreeNotFound) Deliver(s, r, h);
    EndSpanForLock(r, lockType);
    st = ReadLock(s, r, h, k, lockType, flags & kTreeReadNoWait, st);
    if (st < 0) continue;   // waited for a writer: read again
    s->status = uint16_t(st);
    if (!(flags & kTreeReadKeepFix)) SegUnLock(s, -1);   // still inside the span
    break;
  }
}

namespace {

// Read next/previous from key: the remembered position when it still holds
// the key, else a new search. A key that is gone is no position to step
// from: its next greater entry is the next one, the one below it the
// previous one.
int StepFrom(SrvSession* s, const Ref& r, const Key& k, int dir, Hit* h) {
  const SrvTreePos& pos = s->treePos;
  bool at = false;
  if (pos.root == r.root && pos.tree == r.tree && pos.leaf >= 2) {
    // The remembered leaf may have been freed and taken by another tree
    // since: that is no error here, only no position.
    EngSession* es = s->eng;
    const uint16_t expected = es->expectedTree;
    es->expectedTree = 0;
    int32_t f = SegReadCacheNoWaitAt(s, pos.leaf, pos.leafFrame);
    es->expectedTree = expected;
    if (f >= 0) {
      const uint8_t* img = SegFrame(AreaOf(s), f);
      const uint16_t type = TreeNodeType(img);
      if (TreeNumbersMatch(TreeNodeTree(img), r.tree) &&
          type == (pos.leaf == r.root ? kTreeTypeRootLeaf : kTreeTypeLeaf) &&
          TreeNodeCounter(img) == pos.counter &&
          SegNodeWalk(AreaOf(s), f, &h->ix) != kTreeNodeCorrupt) {
        // The entry is where it was unless the leaf changed; else the
        // offsets ascend and the remembered one is found by halving.
        const uint16_t* end = h->ix.off + h->ix.count;
        const uint16_t* p = h->ix.off + pos.index;
        if (pos.index >= h->ix.count || *p != pos.offset)
          p = std::lower_bound(h->ix.off, end, pos.offset);
        if (p != end && *p == pos.offset) {
          const uint32_t i = uint32_t(p - h->ix.off);
          const uint8_t* e = TreeIndexEntry(img, h->ix, i);
          if (TreeKeyCompare(TreeEntryKey(e), TreeEntryKeyLen(e), k.bytes, k.len) == 0) {
            at = true;
            h->leaf = pos.leaf;
            h->frame = f;
            h->img = img;
            h->idx = int(i) + dir;
            // Half way through a leaf, a scan asks for the next one: it is
            // in the processor's cache by the time the scan moves on.
            if (type == kTreeTypeLeaf && h->idx == int(h->ix.count) / 2)
              SegPrefetchImage(AreaOf(s), dir > 0 ? TreeNodeRight(img) : TreeNodeLeft(img));
          }
        }
      }
    }
  }
  if (!at) {
    cTreeFound f;
    DescendRead(s, r, k.bytes, k.len, nullptr, h, &f);
    if (f.exact) h->idx = f.le + dir;
    else h->idx = dir > 0 ? f.le + 1 : f.le;
  }
  return Settle(s, r.tree, h) ? kTreeOk : kTreeEnd;
}

}  // namespace

void TreeReadNext(SrvSession* s, int lockType, int flags) {
  s->replyLen = 0;
  const int dir = s->value < 0 ? -1 : 1;
  const Key k = RequestKey(s);   // once: the reply overwrites the payload
  for (;;) {
    // The root's and the leaf's fix and their release pass the gate once.
    cSegGateSpan span(AreaOf(s));
    Ref r;
    if (!GetRoot(s, s->file, uint32_t(s->value2), kTreeRootAbort | (flags & kTreeFromClient), &r))
      return;
    Hit h;
    int st = StepFrom(s, r, k, dir, &h);
    if (st == kTreeOk) Deliver(s, r, h);
    EndSpanForLock(r, lockType);
    st = ReadLock(s, r, h, k, lockType, flags & kTreeReadNoWait, st);
    if (st < 0) continue;
    s->status = uint16_t(st);
    if (!(flags & kTreeReadKeepFix)) SegUnLock(s, -1);   // still inside the span
    break;
  }
}

namespace {

uint16_t InsertCore(SrvSession* s, const Ref& r, const uint8_t* e, int mode) {
  ChangeSpan span(AreaOf(s));
  Op op(s, r.tree);
  Node* root = op.Root(r.root, r.frame);
  Level path[kPathMax];
  cTreeNodeIndex ix;
  cTreeFound f;
  const int d = Descend(op, root, TreeEntryKey(e), TreeEntryKeyLen(e), path, &ix, &f);
  Node* leaf = path[d].n;
  uint32_t off;
  bool append = false;
  const uint32_t size = TreeLeafSize(e);
  // The leaf's new index follows from the one the descent used (which may
  // live in the frame about to be written): most inserts change the leaf
  // alone, and its next visit then walks nothing.
  if (f.exact) {
    if (mode == kTreeModeInsert) return kTreeExists;
    off = ix.off[f.le];
    TreeIndexReplace(ix, uint32_t(f.le), size, op.Spare());
    TreeNodeRemoveAt(leaf->W(), off, TreeIndexSize(ix, uint32_t(f.le)));
  } else {
    if (mode == kTreeModeReplace) return kTreeNotFound;
    const uint32_t at = f.next >= 0 ? uint32_t(f.next) : 0;
    off = at < ix.count ? ix.off[at] : ix.used;
    append = d >= 1 && off == ix.used && ix.count > 0 && TreeNodeRight(leaf->R()) == 0;
    TreeIndexInsert(ix, at, size, op.Spare());
  }
  uint8_t ent[kTreeSegSize];
  std::memcpy(ent, e, size);
  ent[3] = ent[4] = 0;   // reserved: 0 when stored
  TreeNodeInsertAt(leaf->W(), kTreeWorkSize, off, ent, size);
  op.Keep(leaf);
  FixUp(op, path, d, false, append);
  op.Flush();
  return kTreeOk;
}

uint16_t DeleteCore(SrvSession* s, const Ref& r, const Key& k) {
  ChangeSpan span(AreaOf(s));
  Op op(s, r.tree);
  Node* root = op.Root(r.root, r.frame);
  Level path[kPathMax];
  cTreeNodeIndex ix;
  cTreeFound f;
  const int d = Descend(op, root, k.bytes, k.len, path, &ix, &f);
  if (!f.exact) return kTreeNotFound;
  Node* leaf = path[d].n;
  TreeNodeRemoveAt(leaf->W(), ix.off[f.le], TreeIndexSize(ix, uint32_t(f.le)));
  FixUp(op, path, d, true);
  op.Flush();
  return kTreeOk;
}

// Checks the request entry for an insert: aborts on a malformed one (and,
// from a client, on a body beyond kTreeMaxBody as the request check does);
// false when it is too long to store (status kTreeTooLong set).
bool CheckEntry(SrvSession* s, const uint8_t* e, uint32_t avail, bool client) {
  switch (TreeEntryCheck(e, avail)) {
    case 0:
      return true;
    case 2:
      if (client && TreeLeafBody(e) > kTreeMaxBody)
        Abort(s, kTreeErrDataLen, int32_t(TreeLeafBody(e)), -1);
      s->status = kTreeTooLong;
      return false;
    default:
      if (TreeEntryKeyLen(e) != 0 && TreeLeafBody(e) >= TreeEntryKeyLen(e) &&
          TreeLeafBody(e) > kTreeMaxBody)
        Abort(s, kTreeErrDataLen, int32_t(TreeLeafBody(e)), -1);
      Abort(s, kTreeErrKeyLen, TreeEntryKeyLen(e), int32_t(TreeLeafBody(e)));
  }
}

}  // namespace

void TreeInsert(SrvSession* s, int lockType, int flags) {
  s->replyLen = 0;
  int mode = s->paramA >= kTreeModeEither ? kTreeModeEither : s->paramA;
  const uint8_t* e = Payload(s);
  if (!CheckEntry(s, e, kPayloadMax, flags & kTreeFromClient)) return;
  cSegGateSpan span(ChangeSpanArea(s));
  Ref r;
  if (!GetRoot(s, s->file, uint32_t(s->value2),
               kTreeRootFileLock | kTreeRootAbort | kTreeRootChange | (flags & kTreeFromClient),
               &r))
    return;
  const uint8_t* key = TreeEntryKey(e);
  const uint32_t klen = TreeEntryKeyLen(e);
  bool locked = false;
  if (r.file && lockType != kTreeLockNone) {
    uint16_t ls = 0;
    if (lockType != kTreeLockRelease) {
      ls = RecLock(s, r, key, klen, lockType);
      locked = WantsLock(lockType);
    } else if (mode == kTreeModeReplace) {
      ls = RecLock(s, r, key, klen, kTreeLockTest);
    }
    // Only another session's lock ends it: a key nobody locks may change.
    if (ls & kTreeRecLocked) {
      s->status = ls;
      return;
    }
  }
  uint16_t st = InsertCore(s, r, e, mode);
  if (r.file && (lockType == kTreeLockRelease || (locked && st != kTreeOk)))
    RecLock(s, r, key, klen, kTreeLockRelease);
  s->status = st;
}

void TreeDelete(SrvSession* s, int flags) {
  s->replyLen = 0;
  Key k = RequestKey(s);
  cSegGateSpan span(ChangeSpanArea(s));
  Ref r;
  if (!GetRoot(s, s->file, uint32_t(s->value2),
               kTreeRootFileLock | kTreeRootAbort | kTreeRootChange | (flags & kTreeFromClient),
               &r))
    return;
  if (r.file) {
    uint16_t ls = RecLock(s, r, k.bytes, k.len, kTreeLockTest);
    if (ls & kTreeRecLocked) {
      s->status = ls;
      return;
    }
  }
  uint16_t st = DeleteCore(s, r, k);
  if (r.file) RecLock(s, r, k.bytes, k.len, kTreeLockRelease);
  s->status = st;
}

void TreeInsertList(SrvSession* s, int flags) {
  s->replyLen = 0;
  const uint32_t total = s->key;
  if (total > kTreeMaxUsed) Abort(s, kTreeErrDataLen, int32_t(total), -1);
  WorkImage list;   // kTreeWorkSize holds kTreeMaxUsed
  std::memcpy(list.get(), Payload(s), total);
  int32_t count = 0;
  uint16_t st = kTreeOk;
  for (uint32_t off = 0; off < total;) {
    const uint8_t* e = list.get() + off;
    const uint32_t avail = total - off;
    int rc = TreeEntryCheck(e, avail);
    if (rc == 1) Abort(s, kTreeErrKeyLen, e[0], avail >= 3 ? int32_t(TreeLeafBody(e)) : 0);
    off += TreeLeafSize(e);
    if (rc == 2) continue;   // too long to store: not counted
    Ref r;
    if (!GetRoot(s, s->file, uint32_t(s->value2),
                 kTreeRootFileLock | kTreeRootAbort | kTreeRootChange | (flags & kTreeFromClient),
                 &r)) {
      st = s->status;
      break;
    }
    if (InsertCore(s, r, e, kTreeModeInsert) == kTreeOk) ++count;
    SegUnLock(s, -1);   // one entry's fixes at a time
  }
  s->value = count;
  s->status = st;
}

void TreeKeyPosition(SrvSession* s, int flags) {
  s->replyLen = 0;
  const int32_t total = s->value;
  Ref r;
  if (!GetRoot(s, s->file, uint32_t(s->value2), kTreeRootAbort | (flags & kTreeFromClient), &r))
    return;
  Key k = RequestKey(s);
  // Each level narrows the share [lo, lo + width) to the child taken, the
  // children weighed by their entry counts (Weights: the ends are read,
  // those between weigh like the child taken). At the leaf the entry's
  // index among the entries is added.
  SrvInstance* a = AreaOf(s);
  const uint8_t* img = SegFrame(a, r.frame);
  int32_t frame = r.frame;
  double lo = 0, width = 1;
  cTreeNodeIndex ix;
  for (int depth = 0;; ++depth) {
    WalkStored(s, r.tree, frame, &ix);
    cTreeFound f = TreeNodeFind(img, ix, k.bytes, k.len);
    if (ix.leaf) {
      if (ix.count > 0) lo += width * double(f.exact ? f.le : f.le + 1) / double(ix.count);
      break;
    }
    if (depth + 1 >= kPathMax) DamagedTree(s, r.tree);
    const uint32_t taken = uint32_t(f.le + 1);
    if (ix.count > 0) {
      Weights w = EndWeights(s, r.tree, img, ix);
      if (taken > 0 && taken < ix.count) w.mid = ChildWeight(s, r.tree, img, ix, taken);
      lo += width * w.Before(taken) / w.Sum();
      width *= w.Of(taken) / w.Sum();
    }
    const uint8_t* next = FixNode(s, r.tree, ChildSeg(img, ix, f.le), -1, &frame);
    img = next;
  }
  double v = std::floor(lo * double(total));
  s->value = int32_t(v);
  s->status = kTreeOk;
}

// ---- in-process forms ----

namespace {

void SetRequest(SrvSession* s, uint16_t tree, uint32_t root) {
  s->file = tree;
  s->value2 = int32_t(root);
  s->status = 0;
}

}  // namespace

int TreeFind(SrvSession* s, uint16_t tree, uint32_t root, int lockType) {
  SetRequest(s, tree, root);
  TreeRead(s, lockType, kTreeReadKeepFix);
  return s->status;
}

int TreeFindNext(SrvSession* s, uint16_t tree, uint32_t root, int lockType, int step) {
  SetRequest(s, tree, root);
  s->value = step;
  TreeReadNext(s, lockType, kTreeReadKeepFix);
  return s->status;
}

int TreeStore(SrvSession* s, uint16_t tree, uint32_t root, int mode) {
  SetRequest(s, tree, root);
  s->paramA = uint8_t(mode);
  TreeInsert(s, kTreeLockNone, 0);
  return s->status;
}

int TreeRemove(SrvSession* s, uint16_t tree, uint32_t root) {
  SetRequest(s, tree, root);
  TreeDelete(s, 0);
  return s->status;
}

void TreeCommand(SrvSession* s, uint16_t options) {
  const int lockType = options;
  switch (s->command) {
    case 0x82:
    case 0x8C:
      TreeRead(s, lockType, kTreeFromClient);
      break;
    case 0x83:
    case 0x8D:
      TreeReadNext(s, lockType, kTreeFromClient);
      break;
    case 0x84:
    case 0x8E: {
      cSegOwnLevel level(s);
      TreeInsert(s, lockType, kTreeFromClient);
      level.Commit();
      break;
    }
    case 0x85:
    case 0x8F: {
      cSegOwnLevel level(s);
      TreeDelete(s, kTreeFromClient);
      level.Commit();
      break;
    }
    case 0x86: {
      cSegOwnLevel level(s);
      TreeInsertList(s, kTreeFromClient);
      level.Commit();
      break;
    }
    case 0x87:
      TreeKeyPosition(s, kTreeFromClient);
      break;
    default:
      return;
  }
  SegUnLock(s, -1);
}

int TreeUpdateTx(SrvSession* s, uint16_t tree, uint32_t root, int lockType, int mode) {
  bool waited = false;
  for (;;) {
    SetRequest(s, tree, root);
    SegBOT(s);
    try {
      if (mode == kTreeModeDelete) {
        TreeDelete(s, 0);
      } else {
        s->paramA = uint8_t(mode);
        TreeInsert(s, lockType, 0);
      }
    } catch (const cSrvAbort& e) {
      // A write conflict rolled this level back and waited: only this
      // update runs again. Everything else goes on to the outer frame.
      if (e.value != kSrvUnwindRestart) throw;
      continue;
    }
    const int st = s->status;
    SegEOT(s, 0);
    if (st != kTreeFileLocked) {
      if (waited && gEngSession.waitReply) gEngSession.waitReply(s, 0);
      return st;
    }
    // The file is locked by an older transaction: look again every 2000 ms.
    SegUnLock(s, -1);
    if (!waited && gEngSession.waitReply) gEngSession.waitReply(s, 1);
    waited = true;
    EngSession* es = s->eng;
    SysWaitTimeout(es->waitEvent, kTreeFileLockWaitMs);
    EngCacheLock(AreaOf(s)->eng);
    const bool closing = es->wakeStatus == kSegWakeClosing;
    EngCacheUnlock(AreaOf(s)->eng);
    if (closing) {
      if (gEngSession.abort) gEngSession.abort(s);
      throw cSrvAbort{kSrvUnwindAbort, 0, 0};
    }
  }
}

int TreeDeleteTx(SrvSession* s, uint16_t tree, uint32_t root, int lockType) {
  return TreeUpdateTx(s, tree, root, lockType, kTreeModeDelete);
}
