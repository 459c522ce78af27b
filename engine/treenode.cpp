// treenode.cpp - the node layer of the B-tree (see treenode.h).
// Owns: node walk, search, entry insert and remove, split points.
// Not here: anything that fixes or writes segments (btree.cpp).
#include "engine/treenode.h"

#include <bit>
#include <cstdlib>

// The whole node is cleared before the type and tree are set, because both are stored inside those
// size bytes and a later clear would wipe them.
void TreeNodeInit(uint8_t* n, uint32_t size, uint16_t type, uint16_t tree) {
  std::memset(n, 0, size);
  TreeNodeSetType(n, type);
  TreeNodeSetTree(n, tree);
}

// The caller's buffer must hold klen + kTreeEntryHead bytes. Only the low byte of klen is stored,
// so it must lie in 1 to 255; 256 would be written as length 0.
uint32_t TreeMakeInner(uint8_t* out, const uint8_t* key, uint32_t klen, uint32_t child) {
  out[0] = uint8_t(klen);
  TreePut32(out + 1, child);
  std::memcpy(out + kTreeEntryHead, key, klen);
  return klen + kTreeEntryHead;
}

// Returns 1 for an entry that is malformed or cut short, 2 for one whose lengths agree but exceed
// the limits. The limits are tested before avail, so an oversized entry that also runs past the
// end yields 2.
int TreeEntryCheck(const uint8_t* e, uint32_t avail) {
  if (avail < kTreeEntryHead) return 1;
  uint32_t k = TreeEntryKeyLen(e), b = TreeLeafBody(e);
  if (k == 0 || b < k) return 1;
  if (k > kTreeMaxKey || b > kTreeMaxBody) return 2;
  if (b + kTreeEntryHead > avail) return 1;
  return 0;
}

namespace {

// Eight key bytes as a number that orders as the bytes do.
inline uint64_t KeyWord(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  // The first key byte must become the most significant one, else 01 00 would sort below 00 01 on
  // a little-endian machine.
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

}  // namespace

// Eight bytes at a time: keys are short and a call of memcmp per probe of
// a search costs more than the comparison itself.
int TreeKeyCompare(const uint8_t* a, uint32_t alen, const uint8_t* b, uint32_t blen) {
  const uint32_t n = alen < blen ? alen : blen;
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t x = KeyWord(a + i), y = KeyWord(b + i);
    if (x != y) return x < y ? -1 : 1;
  }
  for (; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  // All shared bytes are equal here, so the shorter key sorts first: "ab" comes before "abc".
  return alen < blen ? -1 : alen > blen ? 1 : 0;
}

// Length of the shortest prefix of hi that still sorts above lo: "apple" and "apricot" share two
// bytes, giving 3, "apr". The keys must be strictly ascending; equal ones would give a length past
// hi's end.
uint32_t TreeSeparatorLen(const uint8_t* lo, uint32_t lolen, const uint8_t* hi, uint32_t hilen) {
  uint32_t n = lolen < hilen ? lolen : hilen, c = 0;
  while (c < n && lo[c] == hi[c]) ++c;
  return c + 1;   // lo < hi: hi has a byte at c
}

// Checks the node and records where its entries start, returning their count, 0 for an empty node.
// The search and split functions read entries through this index without checking bounds again. On
// corruption buf may be partly overwritten while the other fields keep their old values.
int TreeNodeWalk(const uint8_t* n, uint32_t maxUsed, cTreeNodeIndex* ix) {
  uint16_t type = TreeNodeType(n);
  if (!TreeTypeIsLeaf(type) && !TreeTypeIsInner(type)) return kTreeNodeCorrupt;
  const bool leaf = TreeTypeIsLeaf(type);
  const uint32_t used = TreeNodeUsed(n);
  if (used > maxUsed) return kTreeNodeCorrupt;
  const uint8_t* d = TreeNodeData(n);
  uint32_t off = 0, count = 0;
  while (off < used) {
    // The head must lie inside the used bytes before it is read.
    if (used - off < kTreeEntryHead || count == kTreeIndexMax) return kTreeNodeCorrupt;
    const uint8_t* e = d + off;
    uint32_t k = TreeEntryKeyLen(e);
    if (k == 0) return kTreeNodeCorrupt;
    uint32_t size;
    if (leaf) {
      uint32_t b = TreeLeafBody(e);
      if (b < k) return kTreeNodeCorrupt;
      size = b + kTreeEntryHead;
    } else {
      size = k + kTreeEntryHead;
    }
    // Tested against the remaining bytes before the offset is recorded, so an indexed entry lies
    // wholly within used.
    if (size > used - off) return kTreeNodeCorrupt;
    ix->buf[count++] = uint16_t(off);
    off += size;
  }
  ix->off = ix->buf;
  ix->count = count;
  ix->used = used;
  ix->leaf = leaf;
  return int(count);
}

// Derives the index after an insert without walking the node again. Offsets 0, 10, 20 with used 30
// and 8 bytes inserted at i = 1 become 0, 10, 18, 28 with used 38. The two indexes must be
// distinct: in place, the last loop would read offsets it had just overwritten.
void TreeIndexInsert(const cTreeNodeIndex& from, uint32_t i, uint32_t len, cTreeNodeIndex* to) {
  const uint32_t at = i < from.count ? from.off[i] : from.used;
  for (uint32_t k = 0; k < i; ++k) to->buf[k] = from.off[k];
  to->buf[i] = uint16_t(at);
  for (uint32_t k = i; k < from.count; ++k) to->buf[k + 1] = uint16_t(from.off[k] + len);
  to->off = to->buf;
  to->count = from.count + 1;
  to->used = from.used + len;
  to->leaf = from.leaf;
}

// Entries after i shift by the size difference: with offsets 0, 10, 20 and used 30, growing entry
// 1 from 10 to 14 bytes gives 0, 10, 24 and used 34.
void TreeIndexReplace(const cTreeNodeIndex& from, uint32_t i, uint32_t len, cTreeNodeIndex* to) {
  const uint32_t old = TreeIndexSize(from, i);
  for (uint32_t k = 0; k <= i; ++k) to->buf[k] = from.off[k];
  for (uint32_t k = i + 1; k < from.count; ++k) to->buf[k] = uint16_t(from.off[k] + len - old);
  to->off = to->buf;
  to->count = from.count;
  to->used = from.used + len - old;
  to->leaf = from.leaf;
}

// Binary search giving the last entry <= key in le and the first entry > key in next. For keys b,
// d, f a search for e ends with le 1 and next 2. In a filled node next may equal count; in an
// empty one both stay -1.
cTreeFound TreeNodeFind(const uint8_t* n, const cTreeNodeIndex& ix, const uint8_t* key,
                        uint32_t klen) {
  cTreeFound f{false, -1, -1};
  if (ix.count == 0) return f;
  // Invariant: entries below lo are <= key, entries from hi on are > key.
  uint32_t lo = 0, hi = ix.count;
  if (hi >= 8) TreeNodePrefetch(n, ix.used);
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    const uint8_t* e = TreeIndexEntry(n, ix, mid);
    int c = TreeKeyCompare(TreeEntryKey(e), TreeEntryKeyLen(e), key, klen);
    if (c == 0) {
      f.exact = true;
      f.le = int(mid);
      f.next = int(mid) + 1;
      return f;
    }
    if (c < 0) lo = mid + 1; else hi = mid;
  }
  f.le = int(lo) - 1;
  f.next = int(lo);
  return f;
}

// An inner entry's child covers keys from that entry's key upward, so a key below all entries goes
// to the first child in the header.
uint32_t TreeNodeChildFor(const uint8_t* n, const cTreeNodeIndex& ix, const cTreeFound& f) {
  if (f.le < 0) return TreeNodeFirstChild(n);
  return TreeInnerChild(TreeIndexEntry(n, ix, uint32_t(f.le)));
}

// The caller ensures that len more bytes fit and that e lies outside the shifted data. An off
// equal to used appends. Indexes built before the call no longer match.
void TreeNodeInsertAt(uint8_t* n, uint32_t size, uint32_t off, const uint8_t* e, uint32_t len) {
  uint8_t* d = TreeNodeData(n);
  uint32_t used = TreeNodeUsed(n);
  std::memmove(d + off + len, d + off, used - off);
  std::memcpy(d + off, e, len);
  used += len;
  TreeNodeSetUsed(n, used);
  // The terminator is written only if a byte is left; a completely full node has none.
  if (kTreeHeaderSize + used < size) d[used] = 0;
}

void TreeNodeRemoveAt(uint8_t* n, uint32_t off, uint32_t len) {
  uint8_t* d = TreeNodeData(n);
  uint32_t used = TreeNodeUsed(n);
  std::memmove(d + off, d + off + len, used - off - len);
  std::memset(d + used - len, 0, len);   // the new terminator and a clean tail
  TreeNodeSetUsed(n, used - len);
}

// Replaces n's entries with src's entries from up to, not including, to. An index at or past count
// means the end of the data, and an empty range leaves n empty. Apart from the used length, n's
// header is kept. The nodes must not overlap.
void TreeNodeTake(uint8_t* n, uint32_t size, const uint8_t* src, const cTreeNodeIndex& ix,
                  uint32_t from, uint32_t to) {
  uint8_t* d = TreeNodeData(n);
  uint32_t a = from < ix.count ? ix.off[from] : ix.used;
  uint32_t b = to < ix.count ? ix.off[to] : ix.used;
  uint32_t len = b > a ? b - a : 0;
  std::memcpy(d, TreeNodeData(src) + a, len);
  std::memset(d + len, 0, size - kTreeHeaderSize - len);
  TreeNodeSetUsed(n, len);
}

// The out buffer needs kTreeWorkSize bytes and must be neither input, since it is cleared first.
// The result may exceed what one node holds.
uint32_t TreeNodeJoin(uint8_t* out, const uint8_t* left, const uint8_t* right,
                      const uint8_t* sep, uint32_t sepLen) {
  std::memset(out, 0, kTreeWorkSize);
  std::memcpy(out, left, kTreeHeaderSize);
  uint8_t* d = TreeNodeData(out);
  uint32_t lu = TreeNodeUsed(left), ru = TreeNodeUsed(right), used = 0;
  std::memcpy(d, TreeNodeData(left), lu);
  used = lu;
  // The first child of right sits in its header, which is not copied, so for inner nodes the
  // separator comes down as an entry carrying that child.
  if (!TreeNodeIsLeaf(left))
    used += TreeMakeInner(d + used, sep, sepLen, TreeNodeFirstChild(right));
  std::memcpy(d + used, TreeNodeData(right), ru);
  used += ru;
  TreeNodeSetUsed(out, used);
  return used;
}

namespace {

// The separator of a cut before entry i (i >= 1 for leaves).
void SeparatorAt(const uint8_t* n, const cTreeNodeIndex& ix, uint32_t i, cTreeSplit* s) {
  const uint8_t* e = TreeIndexEntry(n, ix, i);
  s->index = i;
  s->pos = ix.off[i];
  if (ix.leaf) {
    const uint8_t* p = TreeIndexEntry(n, ix, i - 1);
    s->sepLen = TreeSeparatorLen(TreeEntryKey(p), TreeEntryKeyLen(p), TreeEntryKey(e),
                                 TreeEntryKeyLen(e));
  } else {
    s->sepLen = TreeEntryKeyLen(e);
  }
  // A leaf separator is a prefix of entry i's key, so copying from that key serves both node
  // kinds.
  std::memcpy(s->sep, TreeEntryKey(e), s->sepLen);
}

// Bytes of the parts left and right of a cut at i over the data range
// [a, b): an inner node's entry i goes up and belongs to neither.
uint32_t LeftBytes(const cTreeNodeIndex& ix, uint32_t a, uint32_t i) { return ix.off[i] - a; }
// With b 100, entry i at 40 and 12 bytes long, a leaf keeps 60 bytes on the right, an inner node
// 48.
uint32_t RightBytes(const cTreeNodeIndex& ix, uint32_t i, uint32_t b) {
  return b - ix.off[i] - (ix.leaf ? 0 : TreeIndexSize(ix, i));
}

// Key bytes the parent would have to store for a cut at i.
uint32_t SepCost(const uint8_t* n, const cTreeNodeIndex& ix, uint32_t i) {
  const uint8_t* e = TreeIndexEntry(n, ix, i);
  if (!ix.leaf) return TreeEntryKeyLen(e);
  const uint8_t* p = TreeIndexEntry(n, ix, i - 1);
  return TreeSeparatorLen(TreeEntryKey(p), TreeEntryKeyLen(p), TreeEntryKey(e), TreeEntryKeyLen(e));
}

uint32_t Dist(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

}   // namespace

// Weighs a short separator against an even split and takes the cheapest cut; on a tie the earlier
// one stays. Returns false, with out untouched, when no cut fits.
bool TreeSplitPoint(const uint8_t* n, const cTreeNodeIndex& ix, cTreeSplit* out) {
  const uint32_t used = ix.used, half = used / 2;
  // A cut below this offset would leave too much on the right: with used 120 and a limit of 100,
  // cuts from 20 to 100 qualify.
  const uint32_t lowest = used > kTreeMaxUsed ? used - kTreeMaxUsed : 0;
  bool found = false;
  uint32_t best = 0, bestCost = 0;
  // A leaf cut needs an entry before it, both to fill the left part and to form the separator.
  for (uint32_t i = ix.leaf ? 1 : 0; i < ix.count; ++i) {
    uint32_t pos = ix.off[i];
    if (pos < lowest) continue;
    if (pos > kTreeMaxUsed) break;
    uint32_t cost = kTreeSepWeight * SepCost(n, ix, i) + Dist(half, pos);
    if (!found || cost < bestCost) {
      found = true;
      best = i;
      bestCost = cost;
    }
  }
  if (found) SeparatorAt(n, ix, best, out);
  return found;
}

bool TreeSplitPoint3(const uint8_t* n, const cTreeNodeIndex& ix, cTreeSplit* first,
                     cTreeSplit* second) {
  // The product is taken in 64 bits so that doubling used cannot overflow.
  const uint32_t used = ix.used, third = used / 3, twoThirds = uint32_t(uint64_t(used) * 2 / 3);
  bool found = false;
  uint32_t b1 = 0, b2 = 0, bestCost = 0;
  const uint32_t start = ix.leaf ? 1 : 0;
  for (uint32_t i = start; i < ix.count; ++i) {
    // The left part only grows with i, so no later i can fit either.
    if (LeftBytes(ix, 0, i) > kTreeMaxUsed) break;
    uint32_t c1 = kTreeSepWeight * SepCost(n, ix, i) + Dist(third, ix.off[i]);
    // The middle part starts at i (leaf) or after i (inner) and is not empty.
    uint32_t midStart = ix.leaf ? ix.off[i] : ix.off[i] + TreeIndexSize(ix, i);
    for (uint32_t j = i + 1; j < ix.count; ++j) {
      // The middle part grows with j, which ends the loop, while the right part shrinks, so a
      // right part still too big only skips to the next j.
      if (ix.off[j] - midStart > kTreeMaxUsed) break;
      if (RightBytes(ix, j, used) > kTreeMaxUsed) continue;
      uint32_t cost = c1 + kTreeSepWeight * SepCost(n, ix, j) + Dist(twoThirds, ix.off[j]);
      if (!found || cost < bestCost) {
        found = true;
        b1 = i;
        b2 = j;
        bestCost = cost;
      }
    }
  }
  if (!found) return false;
  SeparatorAt(n, ix, b1, first);
  // Both cuts count entries and offsets from the start of the undivided node, not from the first
  // cut.
  SeparatorAt(n, ix, b2, second);
  return true;
}
