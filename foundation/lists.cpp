// lists.cpp - intrusive lists and stacks.
// Owns: cNameElm's name copy, cStack, cList, cListDL and the list ids.
// Not here: element storage (the owners allocate), sorting (declared only).
#include "foundation/lists.h"

#include <atomic>

#include "foundation/heap.h"

namespace {
// One counter for every cListDL of the process: ids never repeat, so a
// stale stamp can never match another list. -1 (in no list) is never issued.
std::atomic<int64_t> gNextListId{1};

int64_t NewListId() { return gNextListId.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

cNameElm::~cNameElm() {
  if (owned_) delete[] name_;
}

void cNameElm::SetName(const char* name, int copy) {
  // Copy before freeing: name may be our own old copy.
  const char* n = copy ? SysMemStrDup(name) : name;
  if (owned_) delete[] name_;
  name_ = n;
  owned_ = (copy && n != nullptr) ? 1 : 0;
}

void cStack::Push(cStackElm* e) {
  e->below_ = top_;
  e->word_ = nullptr;
  top_ = e;
}

cStackElm* cStack::Pop() {
  cStackElm* e = top_;
  if (e == nullptr) return nullptr;
  top_ = e->below_;
  e->below_ = nullptr;
  e->word_ = nullptr;
  return e;
}

void cStack::DeleteAll() {
  while (cStackElm* e = Pop()) delete e;
}

void cList::Append(cListElm* e) {
  e->next_ = nullptr;
  if (tail_) tail_->next_ = e;
  else head_ = e;
  tail_ = e;
  ++count_;
}

cListElm* cList::First() {
  cursor_ = head_ ? head_->next_ : nullptr;
  return head_;
}

cListElm* cList::Next() {
  cListElm* e = cursor_;
  if (e) cursor_ = e->next_;
  return e;
}

void cList::DeleteAll() {
  cListElm* e = head_;
  head_ = tail_ = cursor_ = nullptr;
  count_ = 0;
  while (e) {
    cListElm* next = e->next_;
    delete e;
    e = next;
  }
}

cListDL::cListDL() : id_(NewListId()) {}

void cListDL::Unlink(cListElmDL* e) {
  // Keep a walk's memory valid when its neighbour leaves.
  if (succ_ == e) succ_ = e->next_;
  if (pred_ == e) pred_ = e->prev_;
  if (cur_ == e) cur_ = nullptr;
  if (e->prev_) e->prev_->next_ = e->next_;
  else head_ = e->next_;
  if (e->next_) e->next_->prev_ = e->prev_;
  else tail_ = e->prev_;
  e->next_ = e->prev_ = nullptr;
  e->owner_ = -1;
  --count_;
}

void cListDL::LinkBetween(cListElmDL* e, cListElmDL* before, cListElmDL* after) {
  e->prev_ = before;
  e->next_ = after;
  if (before) before->next_ = e;
  else head_ = e;
  if (after) after->prev_ = e;
  else tail_ = e;
  e->owner_ = id_;
  ++count_;
}

void cListDL::Prepend(cListElmDL* e) {
  if (Contains(e)) Unlink(e);
  LinkBetween(e, nullptr, head_);
}

void cListDL::Append(cListElmDL* e) {
  if (Contains(e)) Unlink(e);
  LinkBetween(e, tail_, nullptr);
}

void cListDL::InsertBefore(cListElmDL* e, cListElmDL* ref) {
  if (!Contains(ref) || e == ref) return;
  if (Contains(e)) Unlink(e);
  LinkBetween(e, ref->prev_, ref);
}

void cListDL::InsertAfter(cListElmDL* e, cListElmDL* ref) {
  if (!Contains(ref) || e == ref) return;
  if (Contains(e)) Unlink(e);
  LinkBetween(e, ref, ref->next_);
}

void cListDL::Remove(cListElmDL* e) {
  if (Contains(e)) Unlink(e);
}

cListElmDL* cListDL::RemoveFirst() {
  cListElmDL* e = head_;
  if (e) Unlink(e);
  return e;
}

void cListDL::Step(cListElmDL* e) {
  cur_ = e;
  succ_ = e ? e->next_ : nullptr;
  pred_ = e ? e->prev_ : nullptr;
}

cListElmDL* cListDL::First() {
  Step(head_);
  return head_;
}

cListElmDL* cListDL::Last() {
  Step(tail_);
  return tail_;
}

cListElmDL* cListDL::Next() {
  cListElmDL* e = succ_;
  Step(e);
  return e;
}

cListElmDL* cListDL::Prev() {
  cListElmDL* e = pred_;
  Step(e);
  return e;
}

void cListDL::Reset() {
  head_ = tail_ = succ_ = pred_ = cur_ = nullptr;
  count_ = 0;
  id_ = NewListId();
}

void cListDL::DeleteAll() {
  while (cListElmDL* e = RemoveFirst()) delete e;
  Reset();
}
