// lists.cpp - the installer's doubly linked list.
#include "installer/lists.h"

#include <cassert>

namespace inst {

// Links and unlinks caller-owned elements and keeps the neighbours of a running walk in step, so
// First and Next go on working after the element they returned is removed.
void cListDL::Append(cListElmDL* e) {
  e->prev_ = tail_;
  e->next_ = nullptr;
  if (tail_ != nullptr) tail_->next_ = e;
  else head_ = e;
  tail_ = e;
  ++count_;
}

void cListDL::Remove(cListElmDL* e) {
  assert(e->prev_ != nullptr ? e->prev_->next_ == e : head_ == e);
  // Keep a walk's memory valid when its neighbour leaves.
  if (succ_ == e) succ_ = e->next_;
  if (pred_ == e) pred_ = e->prev_;
  if (cur_ == e) cur_ = nullptr;
  if (e->prev_ != nullptr) e->prev_->next_ = e->next_;
  else head_ = e->next_;
  if (e->next_ != nullptr) e->next_->prev_ = e->prev_;
  else tail_ = e->prev_;
  e->next_ = e->prev_ = nullptr;
  --count_;
}

void cListDL::Step(cListElmDL* e) {
  cur_ = e;
  succ_ = e != nullptr ? e->next_ : nullptr;
  pred_ = e != nullptr ? e->prev_ : nullptr;
}

cListElmDL* cListDL::First() {
  Step(head_);
  return head_;
}

// Next depends on succ_ alone: once it is null, the walk stays ended, even if an element is
// appended after the tail was returned.
cListElmDL* cListDL::Next() {
  cListElmDL* e = succ_;
  Step(e);
  return e;
}

void cListDL::Reset() {
  head_ = tail_ = succ_ = pred_ = cur_ = nullptr;
  count_ = 0;
}

}  // namespace inst
