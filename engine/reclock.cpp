// reclock.cpp - the record-lock indexes and the lock types (see reclock.h).
// One operation on an index (Apply) takes mode bits: 1 test, 2 create when
// absent, 4 remove own, 8 take over another's exclusive lock, 0x10 make
// shared, 0x20 own lock is a conflict, 0x40 the test accepts shared. Each
// lock type is one or a few of them.
#include "engine/reclock.h"

#include <cstring>
#include <new>
#include <vector>

#include "engine/btree.h"
#include "engine/engarea.h"
#include "engine/filetab.h"
#include "engine/segcache.h"
#include "foundation/rbtree.h"
#include "foundation/thread.h"
#include "srvcore/abort.h"
#include "srvcore/errlog.h"
#include "srvcore/instance.h"
#include "srvcore/session.h"

struct RecLockNode : cTreeElm {
  RecLockNode* prev = nullptr;   // the owner's list
  RecLockNode* next = nullptr;
  RecLockIndex* index = nullptr;
  SrvSession* session = nullptr; // the owner, whose list holds the node
  int32_t owner = 0;             // its user id
  uint16_t file = 0;
  uint8_t shared = 0;
  uint8_t klen = 0;
  const uint8_t* key = nullptr;  // the bytes after the node, or a probe's key
};

class RecLockIndex : public cTreeBC {
 public:
  int Compare(const cTreeElm* a, const cTreeElm* b) override {
    const auto* x = static_cast<const RecLockNode*>(a);
    const auto* y = static_cast<const RecLockNode*>(b);
    const uint32_t n = x->klen < y->klen ? x->klen : y->klen;
    if (int c = std::memcmp(x->key, y->key, n)) return c;
    if (x->klen != y->klen) return x->klen < y->klen ? -1 : 1;
    return x->owner < y->owner ? -1 : x->owner > y->owner ? 1 : 0;
  }
};

namespace {

constexpr uint16_t kLocked = kTreeRecLocked;
constexpr uint16_t kNotOwn = kTreeRecNotOwn;
constexpr int kTest = 1, kCreate = 2, kRemove = 4, kTakeOver = 8, kShared = 0x10,
              kOwnConflicts = 0x20, kTestShared = 0x40;

// Nodes carry their key behind them.
RecLockNode* NewNode(uint32_t klen) {
  void* mem = ::operator new(sizeof(RecLockNode) + klen, std::nothrow);
  if (mem == nullptr) return nullptr;
  auto* n = new (mem) RecLockNode;
  n->key = reinterpret_cast<const uint8_t*>(n + 1);
  return n;
}

void FreeNode(RecLockNode* n) {
  if (n == nullptr) return;
  n->~RecLockNode();
  ::operator delete(n);
}

void ListAppend(SrvSession* s, RecLockNode* n) {
  n->next = nullptr;
  n->prev = s->lockTail;
  if (s->lockTail) s->lockTail->next = n;
  else s->lockHead = n;
  s->lockTail = n;
}

void ListRemove(SrvSession* s, RecLockNode* n) {
  if (n->prev) n->prev->next = n->next;
  else s->lockHead = n->next;
  if (n->next) n->next->prev = n->prev;
  else s->lockTail = n->prev;
  n->prev = n->next = nullptr;
}

// One call of the lock code: the key, the session and the spare node that
// a creation takes (allocated before the mutex; a removed node becomes the
// spare again).
struct Op {
  SrvSession* s;
  RecLockIndex* index;
  uint16_t file;
  const uint8_t* key;
  uint8_t klen;
  uint16_t status = 0;
  uint16_t holder = 0;
  RecLockNode* spare = nullptr;
};

void Probe(const Op& op, int32_t owner, RecLockNode* p) {
  p->key = op.key;
  p->klen = op.klen;
  p->owner = owner;
}

// The first node of the key held by another session; with onlyExclusive
// an exclusive one only (a search for a shared lock or a removal passes
// by other owners' shared nodes).
RecLockNode* Other(Op& op, bool onlyExclusive) {
  RecLockNode probe;
  Probe(op, -1, &probe);
  for (auto* n = static_cast<RecLockNode*>(op.index->FindNear(&probe, 1)); n != nullptr;
       n = static_cast<RecLockNode*>(op.index->Next())) {
    if (n->klen != op.klen || std::memcmp(n->key, op.key, op.klen) != 0) return nullptr;
    if (n->owner == op.s->userId) continue;
    if (!onlyExclusive || !n->shared) return n;
  }
  return nullptr;
}

void Conflict(Op& op, int32_t owner) {
  op.status = uint16_t((op.status | kLocked) & ~kNotOwn);
  op.holder = uint16_t(owner);
}

// One operation; 1 when it found the session's own shared node and was
// neither asked to make it shared nor to test (the caller decides), else 0.
int Apply(Op& op, int mode) {
  SrvSession* s = op.s;
  RecLockNode probe;
  Probe(op, s->userId, &probe);
  auto* own = static_cast<RecLockNode*>(op.index->Find(&probe));
  if (own != nullptr) {
    if (mode & kTest) {
      if (!own->shared || (mode & kTestShared)) op.status &= uint16_t(~kNotOwn);
      return 0;
    }
    if (mode & kRemove) {
      op.index->Remove(own);
      ListRemove(s, own);
      if (op.spare == nullptr) op.spare = own;
      else FreeNode(own);
      return 0;
    }
    if (!(mode & kOwnConflicts)) {
      if (mode & kShared) own->shared = 1;
      else if (own->shared) return 1;
      return 0;
    }
    Conflict(op, own->owner);
    return 0;
  }
  if (RecLockNode* other = Other(op, (mode & (kShared | kRemove)) != 0)) {
    if ((mode & kTakeOver) && !other->shared) {
      // The other session's list is guarded by the same mutex.
      op.index->Remove(other);
      ListRemove(other->session, other);
      other->session = s;
      other->owner = s->userId;
      op.index->Insert(other);
      ListAppend(s, other);
      return 0;
    }
    Conflict(op, other->owner);
    return 0;
  }
  if ((mode & kCreate) && op.spare != nullptr) {
    RecLockNode* n = op.spare;
    op.spare = nullptr;
    std::memcpy(const_cast<uint8_t*>(n->key), op.key, op.klen);
    n->klen = op.klen;
    n->owner = s->userId;
    n->session = s;
    n->file = op.file;
    n->shared = (mode & kShared) ? 1 : 0;
    n->index = op.index;
    op.index->Insert(n);
    ListAppend(s, n);
  }
  return 0;
}

// The lock type as mode bits.
void ApplyType(Op& op, int type) {
  switch (type) {
    case kRecLockRelease:
      if (op.index->Count() != 0) Apply(op, kRemove);
      break;
    case kRecLockExclusive:
      if (Apply(op, kCreate) == 1) {
        Apply(op, kRemove);
        Apply(op, kCreate);
        if (op.status & kLocked) Apply(op, kCreate | kShared);   // the shared lock comes back
      }
      break;
    case kRecLockTakeOver:
      Apply(op, kCreate | kTakeOver);
      break;
    case kRecLockTestOwn:
      op.status |= kNotOwn;
      Apply(op, kTest);
      break;
    case kRecLockTestOthers:
      Apply(op, kTest);
      break;
    case kRecLockShared:
      Apply(op, kCreate | kShared);
      break;
    case kRecLockSole:
      Apply(op, kCreate | kOwnConflicts);
      break;
    case kRecLockTestAny:
      op.status |= kNotOwn;
      Apply(op, kTest | kTestShared);
      break;
    default:
      break;
  }
}

bool MayCreate(int type) {
  return type == kRecLockExclusive || type == kRecLockTakeOver || type == kRecLockShared ||
         type == kRecLockSole;
}

uint16_t Hook(SrvSession* s, uint16_t file, const uint8_t* key, uint32_t klen, int type,
              uint16_t* holder) {
  return RecLock(s, file, key, klen, type, holder);
}

}  // namespace

uint16_t RecLock(SrvSession* s, uint16_t file, const uint8_t* key, uint32_t klen, int type,
                 uint16_t* holder) {
  if (type == kRecLockNone || klen == 0 || klen > 255 || s->eng == nullptr) return 0;
  EngArea* g = s->eng->area->eng;
  Op op{s, nullptr, file, key, uint8_t(klen)};
  if (MayCreate(type)) {
    op.spare = NewNode(klen);
    if (op.spare == nullptr) {
      SrvLogErrorArgs(s->eng->area, kRecLockErrMemory, kRecLockPlaceNode, -1);
      SrvThreadEndUnwind(kRecLockErrMemory);
    }
  }
  bool noMemory = false;
  {
    cSysMutexGuard lk(g->muFileTable);
    s->eng->inRecLock = 1;
    if (RecLockIndex** slot = FileRecLockSlot(s, file)) {
      if (*slot == nullptr) {
        // The first lock of the file makes its index; a failure is
        // reported once the mutex is given back.
        *slot = new (std::nothrow) RecLockIndex;
        noMemory = *slot == nullptr;
      }
      if (*slot != nullptr) {
        op.index = *slot;
        ApplyType(op, type);
      }
    }
    s->eng->inRecLock = 0;
  }
  FreeNode(op.spare);
  if (noMemory) {
    SrvLogErrorArgs(s->eng->area, kRecLockErrMemory, kRecLockPlaceNode, -1);
    SrvThreadEndUnwind(kRecLockErrMemory);
  }
  if (holder != nullptr) *holder = op.holder;
  return op.status;
}

void RecLockReleaseAll(SrvSession* s) {
  if (s->eng == nullptr || s->lockHead == nullptr) return;
  EngArea* g = s->eng->area->eng;
  RecLockNode* list;
  {
    cSysMutexGuard lk(g->muFileTable);
    s->eng->inRecLock = 1;
    list = s->lockHead;
    for (RecLockNode* n = list; n != nullptr; n = n->next) n->index->Remove(n);
    s->lockHead = s->lockTail = nullptr;
    s->eng->inRecLock = 0;
  }
  while (list != nullptr) {
    RecLockNode* next = list->next;
    FreeNode(list);
    list = next;
  }
}

uint32_t RecLockCount(SrvSession* s) {
  EngArea* g = s->eng->area->eng;
  cSysMutexGuard lk(g->muFileTable);
  uint32_t n = 0;
  for (RecLockNode* p = s->lockHead; p != nullptr; p = p->next) ++n;
  return n;
}

uint32_t RecLockFileCount(SrvSession* s, uint16_t file) {
  EngArea* g = s->eng->area->eng;
  cSysMutexGuard lk(g->muFileTable);
  RecLockIndex** slot = FileRecLockSlot(s, file);
  return slot != nullptr && *slot != nullptr ? (*slot)->Count() : 0;
}

void RecLockIndexFree(RecLockIndex* index) {
  if (index == nullptr) return;
  // Post-order: no node is compared while the tree is taken apart.
  std::vector<RecLockNode*> nodes;
  for (auto* n = static_cast<RecLockNode*>(index->First()); n != nullptr;
       n = static_cast<RecLockNode*>(index->Next()))
    nodes.push_back(n);
  index->Reset();
  for (RecLockNode* n : nodes) FreeNode(n);
  delete index;
}

void RecLockInstall() { TreeSetRecLockHook(Hook); }
