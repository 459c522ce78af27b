// lists.h - intrusive lists and stacks.
// Owns: the element classes cBaseElm, cNameElm, cStackElm, cStackElmName,
// cListElm, cListElmDL and the containers cStack, cList, cListDL, cSort,
// cListS, cListDLS.
// An object a container holds derives from the element class that carries
// the links; the container only links and unlinks. Containers never
// allocate, copy or own elements; only their DeleteAll deletes, through the
// element's virtual destructor. An element's destructor does not unlink it.
// Not thread-safe: each container is guarded by the mutex of its owner.
#pragma once

#include <cstdint>

class cBaseElm {
 public:
  cBaseElm() = default;
  cBaseElm(const cBaseElm&) = delete;
  cBaseElm& operator=(const cBaseElm&) = delete;
  virtual ~cBaseElm() = default;
};

// An element with a name: either a borrowed pointer or its own copy.
class cNameElm {
 public:
  cNameElm() = default;
  cNameElm(const char* name, int copy) { SetName(name, copy); }
  cNameElm(const cNameElm&) = delete;
  cNameElm& operator=(const cNameElm&) = delete;
  virtual ~cNameElm();   // frees an owned copy

  // Frees an owned old copy; copy != 0 keeps a copy of name (SysMemStrDup),
  // else the pointer itself. name may be the current name or null.
  void SetName(const char* name, int copy);
  const char* Name() const { return name_; }
  int Owned() const { return owned_; }

 private:
  const char* name_ = nullptr;
  int owned_ = 0;   // 1: name_ is our copy (from operator new[])
};

class cStackElm {
 public:
  cStackElm() = default;
  cStackElm(const cStackElm&) = delete;
  cStackElm& operator=(const cStackElm&) = delete;
  virtual ~cStackElm() = default;

 private:
  friend class cStack;
  cStackElm* below_ = nullptr;   // next element below on the stack
  void* word_ = nullptr;         // second word; Push and Pop clear it
};

class cStackElmName : public cStackElm, public cNameElm {};

class cListElm : public cBaseElm {
 public:
  cListElm* Succ() const { return next_; }

 private:
  friend class cList;
  cListElm* next_ = nullptr;
};

class cListElmDL : public cBaseElm {
 public:
  cListElmDL* Succ() const { return next_; }
  cListElmDL* Pred() const { return prev_; }

 private:
  friend class cListDL;
  cListElmDL* next_ = nullptr;
  cListElmDL* prev_ = nullptr;
  int64_t owner_ = -1;   // id of the cListDL that holds it; -1 = in no list
};

// LIFO of cStackElm. The destructor deletes nothing.
class cStack {
 public:
  cStack() = default;
  cStack(const cStack&) = delete;
  cStack& operator=(const cStack&) = delete;
  virtual ~cStack() = default;

  void Push(cStackElm* e);
  cStackElm* Pop();     // null when empty; the element's links are cleared
  void DeleteAll();     // pops and deletes every element
  cStackElm* Top() const { return top_; }

 private:
  cStackElm* top_ = nullptr;
};

// Singly linked list of cListElm. The destructor deletes nothing.
class cList {
 public:
  cList() = default;
  cList(const cList&) = delete;
  cList& operator=(const cList&) = delete;
  virtual ~cList() = default;

  void Append(cListElm* e);   // e must be in no list
  cListElm* First();          // head; the cursor moves to its successor
  cListElm* Next();           // the cursor element; the cursor moves on
  void DeleteAll();           // unlinks and deletes every element
  int Count() const { return count_; }

 private:
  cListElm* head_ = nullptr;
  cListElm* tail_ = nullptr;
  cListElm* cursor_ = nullptr;
  int count_ = 0;
};

// Doubly linked list of cListElmDL. An element is a member exactly when its
// owner id is this list's id. Ids come from one process-wide counter (a new
// one at construction and at each Reset), so an element left behind by a
// Reset, of this list or any other, never passes as a member.
// Walks: First/Next (or Last/Prev) remember the neighbour before returning
// an element, so the caller may remove or delete the element it got; a
// removal of the remembered neighbour moves the memory past it.
// The destructor deletes nothing.
class cListDL {
 public:
  cListDL();
  cListDL(const cListDL&) = delete;
  cListDL& operator=(const cListDL&) = delete;
  virtual ~cListDL() = default;

  // A member is unlinked first, so these also move an element to an end.
  void Prepend(cListElmDL* e);
  void Append(cListElmDL* e);
  // Nothing when ref is not a member (or is e itself).
  void InsertBefore(cListElmDL* e, cListElmDL* ref);
  void InsertAfter(cListElmDL* e, cListElmDL* ref);
  void Remove(cListElmDL* e);     // nothing when e is not a member
  cListElmDL* RemoveFirst();      // the unlinked head, or null

  cListElmDL* First();
  cListElmDL* Last();
  cListElmDL* Next();   // the remembered successor, null at the end
  cListElmDL* Prev();   // the remembered predecessor, null at the start

  void Reset();         // forgets all members without touching them
  void DeleteAll();     // removes and deletes every element, then Reset

  bool Contains(const cListElmDL* e) const { return e != nullptr && e->owner_ == id_; }
  int Count() const { return count_; }
  cListElmDL* Head() const { return head_; }
  cListElmDL* Tail() const { return tail_; }

 private:
  void Unlink(cListElmDL* e);
  void LinkBetween(cListElmDL* e, cListElmDL* before, cListElmDL* after);
  void Step(cListElmDL* e);

  cListElmDL* head_ = nullptr;
  cListElmDL* tail_ = nullptr;
  cListElmDL* succ_ = nullptr;   // remembered successor of the walk
  cListElmDL* pred_ = nullptr;   // remembered predecessor of the walk
  cListElmDL* cur_ = nullptr;    // current element of the walk
  int count_ = 0;
  int64_t id_;
};

// Sorting by an element array and a virtual Compare. Nothing sorts a list,
// so only the declarations stand.
class cSort {
 public:
  cSort() = default;
  cSort(const cSort&) = delete;
  cSort& operator=(const cSort&) = delete;
  virtual ~cSort() = default;
  virtual int Compare(cBaseElm* a, cBaseElm* b) = 0;

 protected:
  cBaseElm** array_ = nullptr;
  int arrayCount_ = 0;
};

class cListS : public cList, public cSort {};
class cListDLS : public cListDL, public cSort {};
