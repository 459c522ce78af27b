// dynarr.h - a sparse array over non-negative 32-bit indexes.
// Owns: cDynArrElm, cDynArr (a radix tree of 256-slot tables).
// With level shift n the array covers indexes 0 .. 2^(n+8) - 1; Put grows
// the root upwards as needed; tables are made only for ranges in use.
// The array owns what it stores: DeleteAll and the destructor delete the
// elements. Not thread-safe: guarded by the owner's mutex.
#pragma once

class cDynArrElm {
 public:
  cDynArrElm() = default;
  cDynArrElm(const cDynArrElm&) = delete;
  cDynArrElm& operator=(const cDynArrElm&) = delete;
  virtual ~cDynArrElm() = default;

  int index = -1;   // where the array holds it; -1 = not stored
};

class cDynArr {
 public:
  class cDynArrTab : public cDynArrElm {
   public:
    int inner = 0;                    // 1: the slots hold tables
    cDynArrElm* slot[256] = {};
  };

  cDynArr() = default;
  cDynArr(const cDynArr&) = delete;
  cDynArr& operator=(const cDynArr&) = delete;
  virtual ~cDynArr();   // deletes the tables and the elements

  // The element at index, or null (negative, beyond the levels, empty slot).
  cDynArrElm* Get(int index) const;
  // Stores e at index and returns what the slot held before (its index
  // becomes -1), or null. e == null empties the slot. An element already
  // stored at another index of this array moves. A negative index stores
  // nothing and returns null.
  cDynArrElm* Put(int index, cDynArrElm* e);
  // Deletes all tables and elements; level shift and count 0.
  void DeleteAll();

  int Count() const { return count_; }
  int LevelShift() const { return shift_; }

 private:
  static void FreeTab(cDynArrTab* t);

  cDynArrTab* root_ = nullptr;
  int shift_ = 0;   // 0, 8, 16 or 24
  int count_ = 0;
};
