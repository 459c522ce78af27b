// rbtree.cpp - the intrusive red-black tree.
// Insert is Sedgewick's top-down single pass (split 4-nodes on the way
// down); Remove is the bottom-up fix-up along a recorded path. Neither
// allocates. Remove keeps its own path array, sized by the height bound
// 2 log2(n + 1) <= 128 for any n that fits in memory, plus the one level a
// red-sibling rotation adds.
#include "foundation/rbtree.h"

#include "foundation/sysstr.h"

namespace {
constexpr int kRed = 1;
constexpr int kBlack = 0;
constexpr int kRemovePath = 132;
}  // namespace

cTreeBC::cTreeBC() : z_(&zNode_), x_(nullptr), p_(nullptr), g_(nullptr), gg_(nullptr) {
  zNode_.left = zNode_.right = z_;
  zNode_.colour = kBlack;
  head_.left = head_.right = z_;
  head_.colour = kBlack;
}

void cTreeBC::DeleteElement(cTreeElm* e) { delete e; }
void cTreeBC::PrintText(const char*) {}
void cTreeBC::PrintElement(cTreeElm*) {}

// The head sorts before everything: the root is always its right child.
bool cTreeBC::Less(const cTreeElm* v, const cTreeElm* n) {
  return n != &head_ && Compare(v, n) < 0;
}

// Rotates the child of y on v's side with that child's child on v's side;
// returns the node that ends on top.
cTreeElm* cTreeBC::Rotate(const cTreeElm* v, cTreeElm* y) {
  bool yl = Less(v, y);
  cTreeElm* c = yl ? y->left : y->right;
  cTreeElm* gc;
  if (Less(v, c)) {
    gc = c->left;
    c->left = gc->right;
    gc->right = c;
  } else {
    gc = c->right;
    c->right = gc->left;
    gc->left = c;
  }
  if (yl) y->left = gc;
  else y->right = gc;
  return gc;
}

// x_ has two red children (or is new): make it red, its children black, and
// repair a red parent by one or two rotations. The work pointers may be
// stale for two levels after a rotation; no rotation can be needed there.
void cTreeBC::Split(const cTreeElm* v) {
  x_->colour = kRed;
  x_->left->colour = kBlack;
  x_->right->colour = kBlack;
  if (p_->colour == kRed) {
    g_->colour = kRed;
    if (Less(v, g_) != Less(v, p_)) p_ = Rotate(v, g_);
    x_ = Rotate(v, gg_);
    x_->colour = kBlack;
  }
  head_.right->colour = kBlack;
}

int cTreeBC::Insert(cTreeElm* e) {
  ClearCursor();
  x_ = p_ = g_ = gg_ = &head_;
  int c = 1;
  while (x_ != z_) {
    gg_ = g_;
    g_ = p_;
    p_ = x_;
    c = (x_ == &head_) ? 1 : Compare(e, x_);
    if (c == 0) return 0;
    x_ = c < 0 ? x_->left : x_->right;
    if (x_->left->colour == kRed && x_->right->colour == kRed) Split(e);
  }
  e->left = e->right = z_;
  x_ = e;
  if (c < 0) p_->left = e;
  else p_->right = e;
  Split(e);
  zNode_.colour = kBlack;
  ++count_;
  return 1;
}

int cTreeBC::Remove(const cTreeElm* key) {
  ClearCursor();
  cTreeElm* pth[kRemovePath];
  int dir[kRemovePath];   // dir[k]: side of pth[k] on which the path goes on
  int k = 0;
  pth[0] = &head_;
  dir[0] = 1;
  cTreeElm* t = head_.right;
  while (t != z_) {
    int c = Compare(key, t);
    if (c == 0) break;
    if (k + 3 >= kRemovePath) return 0;   // beyond the height bound: cannot be
    pth[++k] = t;
    dir[k] = c > 0;
    t = c < 0 ? t->left : t->right;
  }
  if (t == z_) return 0;

  const int tk = k + 1;   // t's place in the path
  cTreeElm* x;
  int gone;               // colour of the node that left its place
  if (t->left != z_) {
    // The in-order predecessor m takes t's place, links and colour.
    pth[++k] = t;
    dir[k] = 0;
    cTreeElm* m = t->left;
    while (m->right != z_) {
      if (k + 3 >= kRemovePath) return 0;
      pth[++k] = m;
      dir[k] = 1;
      m = m->right;
    }
    x = m->left;
    Child(pth[k], dir[k]) = x;   // m leaves its place (sets t->left when m is t's child)
    gone = m->colour;
    m->left = t->left;
    m->right = t->right;
    m->colour = t->colour;
    Child(pth[tk - 1], dir[tk - 1]) = m;
    pth[tk] = m;
  } else {
    x = t->right;
    Child(pth[k], dir[k]) = x;
    gone = t->colour;
  }

  if (gone == kBlack) {
    // x (child of pth[k] on side dir[k]) carries an extra black.
    while (k > 0 && x->colour == kBlack) {
      cTreeElm* p = pth[k];
      int d = dir[k];
      cTreeElm* s = Child(p, !d);
      if (s->colour == kRed) {   // rotate the red sibling up; p moves one level down
        s->colour = kBlack;
        p->colour = kRed;
        Child(p, !d) = Child(s, d);
        Child(s, d) = p;
        Child(pth[k - 1], dir[k - 1]) = s;
        pth[k] = s;
        dir[k] = d;
        pth[k + 1] = p;
        dir[k + 1] = d;
        ++k;
        s = Child(p, !d);
      }
      if (s->left->colour == kBlack && s->right->colour == kBlack) {
        s->colour = kRed;
        x = p;
        --k;
        continue;
      }
      if (Child(s, !d)->colour == kBlack) {   // near nephew red: turn it outward
        cTreeElm* n = Child(s, d);
        n->colour = kBlack;
        s->colour = kRed;
        Child(s, d) = Child(n, !d);
        Child(n, !d) = s;
        Child(p, !d) = n;
        s = n;
      }
      s->colour = p->colour;
      p->colour = kBlack;
      Child(s, !d)->colour = kBlack;
      Child(p, !d) = Child(s, d);
      Child(s, d) = p;
      Child(pth[k - 1], dir[k - 1]) = s;
      x = head_.right;
      break;
    }
    x->colour = kBlack;
  }
  zNode_.colour = kBlack;
  head_.right->colour = kBlack;
  t->left = t->right = nullptr;
  --count_;
  return 1;
}

void cTreeBC::SetDeep(cTreeElm* e) {
  depth_ = kDeep;
  deep_ = e;
}

// Puts the cursor on e (which is in the tree) by a search from the root.
cTreeElm* cTreeBC::Settle(cTreeElm* e) {
  if (e == nullptr) {
    ClearCursor();
    return nullptr;
  }
  int d = 0;
  path_[0] = &head_;
  for (cTreeElm* n = head_.right; n != z_;) {
    if (d + 1 >= pathLimit_) {
      SetDeep(e);
      return e;
    }
    path_[++d] = n;
    int c = Compare(e, n);
    if (c == 0) break;
    n = c < 0 ? n->left : n->right;
  }
  depth_ = d;
  deep_ = nullptr;
  return e;
}

// Next / Prev for a cursor below the path: the neighbour by a root search.
cTreeElm* cTreeBC::DeepStep(int forward) {
  cTreeElm* cur = deep_;
  cTreeElm* best = nullptr;
  for (cTreeElm* n = head_.right; n != z_;) {
    int c = Compare(cur, n);
    if (forward) {
      if (c < 0) {
        best = n;
        n = n->left;
      } else {
        n = n->right;
      }
    } else {
      if (c > 0) {
        best = n;
        n = n->right;
      } else {
        n = n->left;
      }
    }
  }
  return Settle(best);
}

cTreeElm* cTreeBC::Find(const cTreeElm* key) {
  int d = 0;
  bool deep = false;
  path_[0] = &head_;
  for (cTreeElm* n = head_.right; n != z_;) {
    if (d + 1 < pathLimit_) path_[++d] = n;
    else deep = true;
    int c = Compare(key, n);
    if (c == 0) {
      if (deep) SetDeep(n);
      else depth_ = d, deep_ = nullptr;
      return n;
    }
    n = c < 0 ? n->left : n->right;
  }
  ClearCursor();
  return nullptr;
}

cTreeElm* cTreeBC::FindNear(const cTreeElm* key, int relation) {
  if (relation < -2 || relation > 2) {
    ClearCursor();
    return nullptr;
  }
  cTreeElm* best = nullptr;
  int bestDepth = kDeep;
  int d = 0;
  path_[0] = &head_;
  for (cTreeElm* n = head_.right; n != z_;) {
    int nd = kDeep;
    if (d + 1 < pathLimit_) path_[nd = ++d] = n;
    else d = pathLimit_;   // stays deep from here on
    int c = Compare(key, n);
    if (c == 0 && relation >= -1 && relation <= 1) {
      best = n;
      bestDepth = nd;
      break;
    }
    if (c == 0) c = relation < 0 ? -1 : 1;   // strict: step past the equal one
    if (c > 0) {
      if (relation < 0) best = n, bestDepth = nd;
      n = n->right;
    } else {
      if (relation > 0) best = n, bestDepth = nd;
      n = n->left;
    }
  }
  if (best == nullptr) ClearCursor();
  else if (bestDepth == kDeep) SetDeep(best);
  else depth_ = bestDepth, deep_ = nullptr;
  return best;
}

cTreeElm* cTreeBC::First() {
  cTreeElm* n = head_.right;
  if (n == z_) {
    ClearCursor();
    return nullptr;
  }
  int d = 0;
  bool deep = false;
  path_[0] = &head_;
  for (;; n = n->left) {
    if (d + 1 < pathLimit_) path_[++d] = n;
    else deep = true;
    if (n->left == z_) break;
  }
  if (deep) SetDeep(n);
  else depth_ = d, deep_ = nullptr;
  return n;
}

cTreeElm* cTreeBC::Last() {
  cTreeElm* n = head_.right;
  if (n == z_) {
    ClearCursor();
    return nullptr;
  }
  int d = 0;
  bool deep = false;
  path_[0] = &head_;
  for (;; n = n->right) {
    if (d + 1 < pathLimit_) path_[++d] = n;
    else deep = true;
    if (n->right == z_) break;
  }
  if (deep) SetDeep(n);
  else depth_ = d, deep_ = nullptr;
  return n;
}

cTreeElm* cTreeBC::Next() {
  if (depth_ == kNoCursor) return nullptr;
  if (depth_ == kDeep) return DeepStep(1);
  int d = depth_;
  cTreeElm* n = path_[d];
  if (n->right != z_) {
    bool deep = false;
    for (n = n->right;; n = n->left) {
      if (d + 1 < pathLimit_) path_[++d] = n;
      else deep = true;
      if (n->left == z_) break;
    }
    if (deep) SetDeep(n);
    else depth_ = d;
    return n;
  }
  while (d > 0 && path_[d - 1]->right == path_[d]) --d;
  if (d == 0) {   // climbed to the head: n was the last element
    ClearCursor();
    return nullptr;
  }
  depth_ = d - 1;
  return path_[depth_];
}

cTreeElm* cTreeBC::Prev() {
  if (depth_ == kNoCursor) return nullptr;
  if (depth_ == kDeep) return DeepStep(0);
  int d = depth_;
  cTreeElm* n = path_[d];
  if (n->left != z_) {
    bool deep = false;
    for (n = n->left;; n = n->right) {
      if (d + 1 < pathLimit_) path_[++d] = n;
      else deep = true;
      if (n->right == z_) break;
    }
    if (deep) SetDeep(n);
    else depth_ = d;
    return n;
  }
  while (d > 1 && path_[d - 1]->left == path_[d]) --d;
  if (d <= 1) {   // climbed to the root along left links: n was the first
    ClearCursor();
    return nullptr;
  }
  depth_ = d - 1;
  return path_[depth_];
}

void cTreeBC::PostOrderDelete(cTreeElm* n) {
  if (n == z_) return;
  cTreeElm* l = n->left;
  cTreeElm* r = n->right;
  PostOrderDelete(l);
  PostOrderDelete(r);
  DeleteElement(n);
}

void cTreeBC::DeleteAll() {
  cTreeElm* root = head_.right;
  Reset();   // first: DeleteElement may look at the tree
  PostOrderDelete(root);
}

void cTreeBC::Reset() {
  head_.left = head_.right = z_;
  ClearCursor();
  count_ = 0;
}

// level 1 is the root; dirs[i] / colours[i]: side and colour of the node at
// level i on the way to the node being printed.
void cTreeBC::DumpNode(cTreeElm* n, int level, int* dirs, int* colours) {
  if (n == z_) return;
  colours[level + 1] = n->left->colour;
  dirs[level + 1] = 0;
  DumpNode(n->left, level + 1, dirs, colours);
  for (int i = 1; i < level; ++i) {
    // The link into level i passes this line when the path turns below it.
    if (dirs[i] != dirs[i + 1]) PrintText(colours[i] == kRed ? " \xBA " : " \xB3 ");
    else PrintText("   ");
  }
  if (dirs[level] == 0) PrintText(n->colour == kRed ? " \xC9\xCD" : " \xDA\xC4");
  else PrintText(n->colour == kRed ? " \xC8\xCD" : " \xC0\xC4");
  PrintElement(n);
  dirs[level + 1] = 1;
  colours[level + 1] = n->right->colour;
  DumpNode(n->right, level + 1, dirs, colours);
}

void cTreeBC::Dump() {
  int dirs[kRemovePath + 2];
  int colours[kRemovePath + 2];
  dirs[1] = 1;   // the root hangs on the head's right link
  colours[1] = head_.right->colour;
  DumpNode(head_.right, 1, dirs, colours);
}

int cTreeBCName::Compare(const cTreeElm* key, const cTreeElm* elm) {
  const char* a = static_cast<const cTreeElmName*>(key)->Name();
  const char* b = static_cast<const cTreeElmName*>(elm)->Name();
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  if (mode_ == 1) return SysStrCmpFold(a, b);
  for (size_t i = 0;; ++i) {
    int d = int(static_cast<unsigned char>(a[i])) - int(static_cast<unsigned char>(b[i]));
    if (d != 0 || b[i] == 0) return d;
  }
}
