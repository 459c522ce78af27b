// treecheck.h - reads a whole tree through the cache and checks what every
// change must keep: sorted keys across leaves, separators that bound their
// children, all leaves at one depth, one sibling chain per level, used
// lengths within a stored node, node types, the tree number, and the root
// in place. Returns the entries in order for comparison with a model.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/btree.h"
#include "engine/segcache.h"
#include "engine/tests/treetest.h"

namespace treetest {

using Image = std::vector<uint8_t>;

// The image of seg as the session sees it (own copies included); the fix
// is released at once, so any number of nodes can be read.
inline Image ReadSeg(SrvSession* s, uint32_t seg) {
  int32_t f = SegReadCache(s, seg);
  const uint8_t* p = SegFrame(s->eng->area, f);
  Image img(p, p + kSegSize);
  SegUnLock(s, -1);
  return img;
}

struct TreeShape {
  bool ok = true;
  int height = 0;                       // levels, the root's included
  uint32_t nodes = 0;                   // segments of the tree
  uint32_t leaves = 0;
  uint64_t leafBytes = 0;               // used bytes of all leaves
  std::vector<std::pair<std::string, std::string>> entries;   // by the leaf chain
};

inline std::string Str(const uint8_t* p, uint32_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

class TreeChecker {
 public:
  TreeChecker(SrvSession* s, uint32_t root, uint16_t tree) : s_(s), root_(root), tree_(tree) {}

  TreeShape Check() {
    TreeShape out;
    shape_ = &out;
    Image r = ReadSeg(s_, root_);
    Expect(TreeTypeIsRoot(TreeNodeType(r.data())), "root type");
    Expect(TreeNodeTree(r.data()) == tree_, "root tree number");
    levels_.clear();
    leafDepth_ = -1;
    Visit(root_, r, 0, nullptr, nullptr);
    out.height = int(levels_.size());
    // One chain per level, in the order the descent met the nodes.
    for (size_t l = 1; l < levels_.size(); ++l) {
      const std::vector<Link>& v = levels_[l];
      for (size_t i = 0; i < v.size(); ++i) {
        Expect(v[i].left == (i == 0 ? 0 : v[i - 1].seg), "left link");
        Expect(v[i].right == (i + 1 == v.size() ? 0 : v[i + 1].seg), "right link");
      }
    }
    // The leaf chain gives every entry in ascending order.
    for (size_t i = 1; i < out.entries.size(); ++i)
      Expect(out.entries[i - 1].first < out.entries[i].first, "keys ascend across leaves");
    return out;
  }

 private:
  struct Link {
    uint32_t seg, left, right;
  };

  void Expect(bool cond, const char* what) {
    if (!cond && shape_->ok) {
      shape_->ok = false;
      ADD_FAILURE() << "tree " << tree_ << ": " << what;
    }
  }

  // Keys are compared as std::string: bytewise unsigned, then by length,
  // as the tree orders them.
  static bool Less(const std::string& a, const std::string& b) {
    return TreeKeyCompare(reinterpret_cast<const uint8_t*>(a.data()), uint32_t(a.size()),
                          reinterpret_cast<const uint8_t*>(b.data()), uint32_t(b.size())) < 0;
  }

  void Visit(uint32_t seg, const Image& img, int depth, const std::string* lo,
             const std::string* hi) {
    ++shape_->nodes;
    const uint8_t* n = img.data();
    cTreeNodeIndex ix;
    int cnt = TreeNodeWalk(n, kTreeMaxUsed, &ix);
    Expect(cnt != kTreeNodeCorrupt, "node walk");
    if (cnt == kTreeNodeCorrupt) return;
    Expect(TreeNodeUsed(n) <= kTreeMaxUsed, "used length");
    Expect(n[kTreeHeaderSize + TreeNodeUsed(n)] == 0, "terminator");
    // Work images are reused: nothing of an earlier change may reach the
    // bytes past the used length.
    bool clean = true;
    for (uint32_t i = kTreeHeaderSize + TreeNodeUsed(n); clean && i < kSegSize; ++i)
      clean = n[i] == 0;
    Expect(clean, "zero tail");
    Expect(TreeNumbersMatch(TreeNodeTree(n), tree_), "tree number");
    if (depth > 0) {
      uint16_t t = TreeNodeType(n);
      Expect(t == kTreeTypeLeaf || t == kTreeTypeInner, "node type below the root");
      if (levels_.size() <= size_t(depth)) levels_.resize(size_t(depth) + 1);
      levels_[size_t(depth)].push_back({seg, TreeNodeLeft(n), TreeNodeRight(n)});
    } else if (levels_.empty()) {
      levels_.resize(1);
    }
    std::vector<std::string> keys;
    for (uint32_t i = 0; i < ix.count; ++i) {
      const uint8_t* e = TreeIndexEntry(n, ix, i);
      keys.push_back(Str(TreeEntryKey(e), TreeEntryKeyLen(e)));
      if (i > 0) Expect(Less(keys[i - 1], keys[i]), "keys ascend in a node");
      if (lo) Expect(!Less(keys[i], *lo), "key below its separator");
      if (hi) Expect(Less(keys[i], *hi), "key not below the next separator");
    }
    if (ix.leaf) {
      if (leafDepth_ < 0) leafDepth_ = depth;
      Expect(leafDepth_ == depth, "all leaves at one depth");
      Expect(depth == 0 || ix.count > 0, "no empty leaf below the root");
      ++shape_->leaves;
      shape_->leafBytes += TreeNodeUsed(n);
      for (uint32_t i = 0; i < ix.count; ++i) {
        const uint8_t* e = TreeIndexEntry(n, ix, i);
        Expect(e[3] == 0 && e[4] == 0, "reserved bytes");
        Expect(TreeEntryKeyLen(e) <= kTreeMaxKey && TreeLeafBody(e) <= kTreeMaxBody,
               "entry within the limits");
        shape_->entries.emplace_back(keys[i], Str(TreeEntryKey(e) + TreeEntryKeyLen(e),
                                                  TreeLeafBody(e) - TreeEntryKeyLen(e)));
      }
      return;
    }
    Expect(depth < 30, "depth");
    if (depth >= 30) return;
    for (int i = -1; i < int(ix.count); ++i) {
      uint32_t child = i < 0 ? TreeNodeFirstChild(n)
                             : TreeInnerChild(TreeIndexEntry(n, ix, uint32_t(i)));
      const std::string* clo = i < 0 ? lo : &keys[size_t(i)];
      const std::string* chi = i + 1 < int(ix.count) ? &keys[size_t(i + 1)] : hi;
      Expect(child >= 2, "child segment");
      if (child < 2) continue;
      Visit(child, ReadSeg(s_, child), depth + 1, clo, chi);
    }
  }

  SrvSession* s_;
  uint32_t root_;
  uint16_t tree_;
  TreeShape* shape_ = nullptr;
  std::vector<std::vector<Link>> levels_;
  int leafDepth_ = -1;
};

inline TreeShape CheckTree(SrvSession* s, uint32_t root, uint16_t tree) {
  return TreeChecker(s, root, tree).Check();
}

}  // namespace treetest
