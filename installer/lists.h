// lists.h - the installer's doubly linked list.
// Owns: inst::cListElmDL and inst::cListDL, the lists of child windows and
// handle-cache slots of the installer's window library.
// They live in namespace inst because the foundation's classes of the same
// names keep list ids and membership tests that these do without; a program
// that links both must not see two definitions of one name.
// An element is appended only while it is in no list and removed only from
// the list that holds it (the caller keeps to this; there is no membership
// test). The list never allocates, copies or deletes elements.
// One thread, no locks.
#pragma once

#include <cstdint>

#include "foundation/lists.h"   // cBaseElm, the root of every element

namespace inst {

class cListElmDL : public ::cBaseElm {
 public:
  cListElmDL* Succ() const { return next_; }
  cListElmDL* Pred() const { return prev_; }
  int32_t Owner() const { return owner_; }

 private:
  friend class cListDL;
  cListElmDL* next_ = nullptr;
  cListElmDL* prev_ = nullptr;
  int32_t owner_ = -1;   // set here and never changed
};

// Walks: First/Next remember the successor before returning an element, so
// the caller may remove (or delete) the element it got; removing the
// remembered successor moves the memory past it.
class cListDL {
 public:
  cListDL() = default;
  cListDL(const cListDL&) = delete;
  cListDL& operator=(const cListDL&) = delete;
  virtual ~cListDL() = default;   // deletes nothing

  void Append(cListElmDL* e);   // linked at the tail, count + 1
  void Remove(cListElmDL* e);   // unlinked, count - 1
  cListElmDL* First();          // the head, or null
  cListElmDL* Next();           // the remembered successor, null at the end
  void Reset();                 // forgets every element without touching it

  int Count() const { return count_; }
  cListElmDL* Head() const { return head_; }
  cListElmDL* Tail() const { return tail_; }

 private:
  void Step(cListElmDL* e);

  cListElmDL* head_ = nullptr;
  cListElmDL* tail_ = nullptr;
  cListElmDL* succ_ = nullptr;   // remembered successor of the walk
  cListElmDL* pred_ = nullptr;   // remembered predecessor of the walk
  cListElmDL* cur_ = nullptr;    // current element of the walk
  int count_ = 0;
};

}  // namespace inst
