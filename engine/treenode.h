// treenode.h - the node layer of the B-tree: one node image at a time.
// Owns: the byte layout of leaf and inner nodes and their entries, the key
// order, the walk and binary search within a node, insert and remove of one
// entry, the used-bytes limits, the split point with its shortest-prefix
// separator, and the merge and redistribution decisions.
// Not here: fixing, writing and allocating segments (btree.cpp over the
// segment cache), which node to pair with which (btree.cpp).
//
// Every function is pure: it reads and writes only the buffers it is given
// and may be called from any thread on buffers the caller owns.
//
// A node image is a segment: the 22-byte segment header, then the data
// part. A stored node is 2048 bytes and holds at most kTreeMaxUsed data
// bytes; a work image (kTreeWorkSize) has the same layout with room for
// the overfull nodes that exist between an insert and its split, or for two
// nodes joined for a merge or a redistribution.
//
// Node invariants (TreeNodeWalk refuses an image that breaks 1-3):
// 1. Entries lie back to back from the data start and end exactly at the
//    used length; the byte after them is 0 (no entry has key length 0).
// 2. Leaf entry: u8 key length k >= 1, u16 LE body length b >= k (key plus
//    data), 2 reserved bytes (0 when stored), key, data: b + 5 bytes.
//    Inner entry: u8 k >= 1, u32 LE child, key: k + 5 bytes.
// 3. Keys ascend strictly in the key order (the walk does not check this;
//    the tree test does).
// 4. A child of an inner entry holds the keys from its key (inclusive) to
//    the next entry's key; the header's first child the keys below the
//    first entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/areafmt.h"

// ---- sizes and limits ----

inline constexpr uint32_t kTreeSegSize = kSegSize;
inline constexpr uint32_t kTreeHeaderSize = kSegHeaderSize;
inline constexpr uint32_t kTreeMaxUsed = kSegDataMax;   // data bytes of a stored node
inline constexpr uint32_t kTreeEntryHead = 5;       // bytes before the key
// The largest key and body a tree stores: what the diagnosis accepts
// (a key length of 251 or more, or a body of 2021 or more, is damage).
// A body of kTreeMaxBody makes an entry of kTreeMaxUsed bytes: one leaf.
inline constexpr uint32_t kTreeMaxKey = 250;
inline constexpr uint32_t kTreeMaxBody = 2020;
// A body beyond this is refused when read (the node is damaged).
inline constexpr uint32_t kTreeMaxReadBody = 2025;
// Two nodes are redistributed only while together below this.
inline constexpr uint32_t kTreeBalanceLimit = 3870;
// After a delete, a node below this is merged or redistributed.
inline constexpr uint32_t kTreeUnderfull = 1226;
// Weight of one separator byte against one byte off the middle.
inline constexpr uint32_t kTreeSepWeight = 150;

// Work image: header + data of two full nodes + the terminator, rounded.
inline constexpr uint32_t kTreeWorkSize = kTreeHeaderSize + 4096 + 26;
// Entries a node index holds: enough for a work image of 6-byte entries.
inline constexpr uint32_t kTreeIndexMax = 700;

// The mark of a node whose walk failed.
inline constexpr int kTreeNodeCorrupt = -21846;   // 0xFFFFAAAA as int32

// Node types (segment header offset 18).
inline constexpr uint16_t kTreeTypeRootLeaf = kSegTypeRootLeaf;
inline constexpr uint16_t kTreeTypeLeaf = kSegTypeLeaf;
inline constexpr uint16_t kTreeTypeInner = kSegTypeInner;
inline constexpr uint16_t kTreeTypeInnerRoot = kSegTypeInnerRoot;

// The first temporary tree number: temporary trees match each other.
inline constexpr uint16_t kTreeFirstTemp = 65400;

// ---- little-endian fields ----

inline uint16_t TreeGet16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t TreeGet32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void TreePut16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void TreePut32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// ---- node header (the SegHeader fields a tree uses) ----
// Read in place: node images are caller bytes with no alignment.

inline constexpr size_t kTreeOffLeft = offsetof(SegHeader, left);
inline constexpr size_t kTreeOffRight = offsetof(SegHeader, right);
inline constexpr size_t kTreeOffFirstChild = offsetof(SegHeader, firstChild);
inline constexpr size_t kTreeOffUsed = offsetof(SegHeader, used);
inline constexpr size_t kTreeOffType = offsetof(SegHeader, type);
inline constexpr size_t kTreeOffTree = offsetof(SegHeader, tree);

inline uint32_t TreeNodeCounter(const uint8_t* n) {
  return TreeGet32(n + offsetof(SegHeader, updateCount));
}
inline uint32_t TreeNodeLeft(const uint8_t* n) { return TreeGet32(n + kTreeOffLeft); }
inline uint32_t TreeNodeRight(const uint8_t* n) { return TreeGet32(n + kTreeOffRight); }
inline uint32_t TreeNodeFirstChild(const uint8_t* n) { return TreeGet32(n + kTreeOffFirstChild); }
inline uint32_t TreeNodeUsed(const uint8_t* n) { return TreeGet16(n + kTreeOffUsed); }
inline uint16_t TreeNodeType(const uint8_t* n) { return TreeGet16(n + kTreeOffType); }
inline uint16_t TreeNodeTree(const uint8_t* n) { return TreeGet16(n + kTreeOffTree); }
inline uint8_t* TreeNodeData(uint8_t* n) { return n + kTreeHeaderSize; }
inline const uint8_t* TreeNodeData(const uint8_t* n) { return n + kTreeHeaderSize; }

inline void TreeNodeSetLeft(uint8_t* n, uint32_t s) { TreePut32(n + kTreeOffLeft, s); }
inline void TreeNodeSetRight(uint8_t* n, uint32_t s) { TreePut32(n + kTreeOffRight, s); }
inline void TreeNodeSetFirstChild(uint8_t* n, uint32_t s) { TreePut32(n + kTreeOffFirstChild, s); }
inline void TreeNodeSetUsed(uint8_t* n, uint32_t u) { TreePut16(n + kTreeOffUsed, u); }
inline void TreeNodeSetType(uint8_t* n, uint16_t t) { TreePut16(n + kTreeOffType, t); }
inline void TreeNodeSetTree(uint8_t* n, uint16_t t) { TreePut16(n + kTreeOffTree, t); }

inline bool TreeTypeIsLeaf(uint16_t t) { return t == kTreeTypeRootLeaf || t == kTreeTypeLeaf; }
inline bool TreeTypeIsInner(uint16_t t) { return t == kTreeTypeInner || t == kTreeTypeInnerRoot; }
inline bool TreeTypeIsRoot(uint16_t t) { return t == kTreeTypeRootLeaf || t == kTreeTypeInnerRoot; }
inline bool TreeNodeIsLeaf(const uint8_t* n) { return TreeTypeIsLeaf(TreeNodeType(n)); }

// Two tree numbers name the same tree: equal, or both temporary.
inline bool TreeNumbersMatch(uint16_t a, uint16_t b) {
  return a == b || (a >= kTreeFirstTemp && b >= kTreeFirstTemp);
}

// Makes n (size bytes, a stored or work image) an empty node: zeroes it,
// then sets type and tree number.
void TreeNodeInit(uint8_t* n, uint32_t size, uint16_t type, uint16_t tree);

// ---- entries (e points at the key length byte) ----

inline uint32_t TreeEntryKeyLen(const uint8_t* e) { return e[0]; }
inline const uint8_t* TreeEntryKey(const uint8_t* e) { return e + kTreeEntryHead; }
// Leaf entries: body (key and data) length, and the whole entry's size.
inline uint32_t TreeLeafBody(const uint8_t* e) { return TreeGet16(e + 1); }
inline uint32_t TreeLeafSize(const uint8_t* e) { return TreeLeafBody(e) + kTreeEntryHead; }
// Inner entries: the child segment, and the entry's size.
inline uint32_t TreeInnerChild(const uint8_t* e) { return TreeGet32(e + 1); }
inline uint32_t TreeInnerSize(const uint8_t* e) { return e[0] + kTreeEntryHead; }
inline void TreeInnerSetChild(uint8_t* e, uint32_t s) { TreePut32(e + 1, s); }

// Writes an inner entry (key, child) at out (room for klen + 5 bytes);
// returns its size.
uint32_t TreeMakeInner(uint8_t* out, const uint8_t* key, uint32_t klen, uint32_t child);

// Checks a leaf entry that a caller wants stored, at e with avail bytes
// readable: 0 when it may be stored; 1 when it is malformed (key length 0,
// a body shorter than the key, or more bytes than avail); 2 when its key or
// body exceeds kTreeMaxKey / kTreeMaxBody.
int TreeEntryCheck(const uint8_t* e, uint32_t avail);

// ---- key order ----

// Bytewise unsigned over the common length; a prefix orders first.
// Negative, 0 or positive as a orders before, equal to or after b.
int TreeKeyCompare(const uint8_t* a, uint32_t alen, const uint8_t* b, uint32_t blen);

// The length of the shortest prefix of hi that orders after lo (lo < hi
// required): their common prefix length + 1.
uint32_t TreeSeparatorLen(const uint8_t* lo, uint32_t lolen, const uint8_t* hi, uint32_t hilen);

// ---- the node index ----

// Entries a stored node can hold (each entry takes at least 6 bytes).
inline constexpr uint32_t kTreeStoredIndexMax = kTreeMaxUsed / 6 + 1;

// Entry offsets (from the data start) of one node, in order. off points at
// buf after a walk, or at the index the segment cache keeps with a fixed
// frame (valid as long as the frame stays fixed and unchanged), so an
// index is never copied.
struct cTreeNodeIndex {
  uint32_t count = 0;   // entries
  uint32_t used = 0;    // data bytes = end of the last entry
  bool leaf = false;
  const uint16_t* off = buf;
  uint16_t buf[kTreeIndexMax];

  cTreeNodeIndex() {}
  cTreeNodeIndex(const cTreeNodeIndex&) = delete;
  cTreeNodeIndex& operator=(const cTreeNodeIndex&) = delete;
};

inline const uint8_t* TreeIndexEntry(const uint8_t* n, const cTreeNodeIndex& ix, uint32_t i) {
  return TreeNodeData(n) + ix.off[i];
}
inline uint32_t TreeIndexSize(const cTreeNodeIndex& ix, uint32_t i) {
  return (i + 1 < ix.count ? ix.off[i + 1] : ix.used) - ix.off[i];
}

// The index of a node after one edit of the node that from describes, so
// a change that knows what it did need not walk the node again: to gets
// from's offsets with an entry of len bytes inserted as entry i
// (i <= from.count), or with entry i (i < from.count) replaced by one of len
// bytes. from and to must differ; from.count + 1 must fit kTreeIndexMax.
void TreeIndexInsert(const cTreeNodeIndex& from, uint32_t i, uint32_t len, cTreeNodeIndex* to);
void TreeIndexReplace(const cTreeNodeIndex& from, uint32_t i, uint32_t len, cTreeNodeIndex* to);

// Walks the entries of node n whose used length may be at most maxUsed
// (kTreeMaxUsed for a stored node) and records their offsets. Returns the
// count, or kTreeNodeCorrupt when the type is no tree node, the used length
// is beyond maxUsed, an entry has key length 0 or a leaf body below its key,
// or the entries pass the used length or end short of it.
int TreeNodeWalk(const uint8_t* n, uint32_t maxUsed, cTreeNodeIndex* ix);

// Asks for the used data bytes of node n at once: a node not read lately
// is not in the processor's cache, and a search or a scan would otherwise
// wait for its lines one after the other.
inline void TreeNodePrefetch(const uint8_t* n, uint32_t used) {
  const uint8_t* d = TreeNodeData(n);
  for (uint32_t off = 0; off < used; off += 64) __builtin_prefetch(d + off);
}

// Result of a search in one node.
struct cTreeFound {
  bool exact;   // entry le has the key
  int le;       // the last entry not greater than the key; -1 none
  int next;     // the entry after le (le + 1; may be count = end); -1 in an empty node
};

// Binary search of key in a walked node.
cTreeFound TreeNodeFind(const uint8_t* n, const cTreeNodeIndex& ix, const uint8_t* key,
                        uint32_t klen);

// The child of an inner node that holds key: the child of entry le, or the
// first child when le is -1.
uint32_t TreeNodeChildFor(const uint8_t* n, const cTreeNodeIndex& ix, const cTreeFound& f);

// ---- changing one node (size = the capacity of n: 2048 or kTreeWorkSize) ----

// Inserts the entry of len bytes at data offset off. The caller has checked
// that used + len fits the capacity (used + len + 1 <= size - 22).
// Keeps the used length and the 0 after the last entry.
void TreeNodeInsertAt(uint8_t* n, uint32_t size, uint32_t off, const uint8_t* e, uint32_t len);
// Removes len bytes of entries at data offset off; the freed tail is zeroed.
void TreeNodeRemoveAt(uint8_t* n, uint32_t off, uint32_t len);

// Replaces n's data part with entries [from, to) of src (indexed by ix);
// zeroes the rest of n's data part up to size. n's header is kept except the
// used length. n and src must not overlap.
void TreeNodeTake(uint8_t* n, uint32_t size, const uint8_t* src, const cTreeNodeIndex& ix,
                  uint32_t from, uint32_t to);

// Joins left and right (same kind) into out (a work image, kTreeWorkSize):
// out gets left's header; its data are left's entries, then for inner nodes
// the entry (sep, right's first child), then right's entries. Returns the
// used length. The caller has checked that it fits.
uint32_t TreeNodeJoin(uint8_t* out, const uint8_t* left, const uint8_t* right,
                      const uint8_t* sep, uint32_t sepLen);

// ---- limits and decisions ----

inline bool TreeOverfull(uint32_t used) { return used > kTreeMaxUsed; }
inline bool TreeUnderfull(uint32_t used) { return used < kTreeUnderfull; }
// Two neighbours may share their entries anew.
inline bool TreeCanBalance(uint32_t a, uint32_t b) { return a + b < kTreeBalanceLimit; }
// left and right fit into one node; sepEntry is the separator entry that an
// inner merge brings down (0 for leaves).
inline bool TreeCanMerge(uint32_t left, uint32_t right, uint32_t sepEntry) {
  return left + right + sepEntry <= kTreeMaxUsed;
}

// ---- split points ----

// One cut of a node: entries from index on go right. For a leaf the
// separator is the shortest prefix of that entry's key above the key
// before it; for an inner node the entry at index moves up (its key is the
// separator, its child the right node's first child).
struct cTreeSplit {
  uint32_t index;   // first entry of the right part (inner: the one moving up)
  uint32_t pos;     // its data offset
  uint32_t sepLen;
  uint8_t sep[256];
};

// The split point of a walked node with the least cost 150 x separator
// length + |used / 2 - pos| (the first on ties) among the boundaries where
// both parts fit a stored node. Leaves cut after their first entry at the
// earliest, inner nodes at their first entry. false when there is none.
bool TreeSplitPoint(const uint8_t* n, const cTreeNodeIndex& ix, cTreeSplit* out);

// Two cuts of a leaf that no single cut can split (a huge entry among
// others), into three parts that each fit: the pair of least cost
// 150 x (both separators) + |used / 3 - pos1| + |2 used / 3 - pos2|.
// false when there is none.
bool TreeSplitPoint3(const uint8_t* n, const cTreeNodeIndex& ix, cTreeSplit* first,
                     cTreeSplit* second);
