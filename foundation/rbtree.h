// rbtree.h - the intrusive red-black tree and its element classes.
// Owns: cTreeElm, cTreeElmName, cTreeBC, cTreeBCName.
// The order is a virtual Compare of the derived tree; the tree links
// elements and never allocates (the own heap's free index rests on it).
// A cursor inside the tree object serves ordered walks: Find, FindNear,
// First and Last set it, Next and Prev move it, Insert and Remove clear it.
// Not thread-safe: each tree is guarded by the mutex of its owner.
//
// Invariants (checked by the tests after every step):
// 1. In-order, Compare is strictly increasing (no two elements compare 0).
// 2. The root and the sentinel are black; no red node has a red child.
// 3. Every path from a node down to the sentinel has the same number of
//    black nodes, so the height stays within 2 log2(count + 1).
#pragma once

#include <cstdint>

#include "foundation/lists.h"

class cTreeElm {
 public:
  cTreeElm() = default;
  cTreeElm(const cTreeElm&) = delete;
  cTreeElm& operator=(const cTreeElm&) = delete;
  virtual ~cTreeElm() = default;

  // Owned by the tree that holds the element; null while in none.
  cTreeElm* left = nullptr;
  cTreeElm* right = nullptr;
  int colour = 0;   // 1 red, 0 black; set on insertion
};

// An element ordered by its name (borrowed or copied, see cNameElm).
class cTreeElmName : public cTreeElm, public cNameElm {
 public:
  cTreeElmName(const char* name, int copy) : cNameElm(name, copy) {}
};

class cTreeBC {
 public:
  // The cursor path holds this many nodes from the head down, so walks keep
  // a path up to height 47; deeper elements are reached by a search from
  // the root instead (never past the array).
  static constexpr int kPathMax = 48;

  cTreeBC();
  cTreeBC(const cTreeBC&) = delete;
  cTreeBC& operator=(const cTreeBC&) = delete;
  virtual ~cTreeBC() = default;   // deletes no elements

  // Negative, 0 or positive as key orders before, with or after elm.
  virtual int Compare(const cTreeElm* key, const cTreeElm* elm) = 0;
  // Destroys one element for DeleteAll (delete through the virtual destructor).
  virtual void DeleteElement(cTreeElm* e);
  // Dump hooks: each prefix text of a line, then its element. Empty here.
  virtual void PrintText(const char* text);
  virtual void PrintElement(cTreeElm* e);

  // The element equal to key, with the cursor on it; null clears the cursor.
  cTreeElm* Find(const cTreeElm* key);
  // relation -2: greatest < key, -1: greatest <= key, 0: equal,
  // 1: least >= key, 2: least > key. Null when none (or a bad relation);
  // the cursor stands on the result.
  cTreeElm* FindNear(const cTreeElm* key, int relation);
  // 1 inserted; 0 when an equal element is there (nothing changes).
  int Insert(cTreeElm* e);
  // 1 when the element equal to key was unlinked (not deleted); 0 absent.
  int Remove(const cTreeElm* key);

  cTreeElm* First();
  cTreeElm* Last();
  cTreeElm* Next();   // successor of the cursor element; null at the end or without cursor
  cTreeElm* Prev();

  void DeleteAll();   // DeleteElement in post-order, then Reset
  void Reset();       // empty without touching the elements
  void Dump();        // the tree sideways through PrintText / PrintElement

  uint32_t Count() const { return count_; }

 protected:
  // For derived classes that check the structure (tests, diagnosis).
  cTreeElm* Root() const { return head_.right; }
  const cTreeElm* Nil() const { return z_; }
  // Lowers the cursor path bound (at most kPathMax), so the path overflow
  // can be exercised on small trees.
  void SetPathLimit(int n) { pathLimit_ = (n < 2 || n > kPathMax) ? kPathMax : n; }

 private:
  static constexpr int kNoCursor = -1;
  static constexpr int kDeep = -2;   // cursor element deeper than the path

  cTreeElm*& Child(cTreeElm* n, int right) { return right ? n->right : n->left; }
  bool Less(const cTreeElm* v, const cTreeElm* n);
  cTreeElm* Rotate(const cTreeElm* v, cTreeElm* y);
  void Split(const cTreeElm* v);
  void ClearCursor() { depth_ = kNoCursor; deep_ = nullptr; }
  void SetDeep(cTreeElm* e);
  cTreeElm* Settle(cTreeElm* e);    // cursor on e by a search from the root
  cTreeElm* DeepStep(int forward);
  void PostOrderDelete(cTreeElm* n);
  void DumpNode(cTreeElm* n, int level, int* dirs, int* colours);

  cTreeElm head_;   // right link is the root; never compared
  cTreeElm zNode_;  // the sentinel: black, both links to itself
  cTreeElm* const z_;
  cTreeElm *x_, *p_, *g_, *gg_;   // work pointers of Insert
  cTreeElm* path_[kPathMax];      // path_[0] = &head_ ... path_[depth_] = cursor
  int depth_ = kNoCursor;
  cTreeElm* deep_ = nullptr;      // cursor element when depth_ == kDeep
  int pathLimit_ = kPathMax;
  uint32_t count_ = 0;
};

// A tree of cTreeElmName ordered by name: mode 1 without case (the program's
// fold table, SysStrCmpFold), any other mode byte-wise (unsigned). A null
// name orders as the empty one.
class cTreeBCName : public cTreeBC {
 public:
  explicit cTreeBCName(int mode) : mode_(mode) {}
  int Compare(const cTreeElm* key, const cTreeElm* elm) override;
  int Mode() const { return mode_; }

 private:
  int mode_;
};
