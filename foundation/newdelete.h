// newdelete.h - every form of the global operator new and delete, over the
// three routing functions of the heap that replaces them.
// A replacement may not be inline, so this is a macro: expand it once, in
// the one source file of a program that owns the replacement (the
// foundation heap for the servers, the installer heap for the installer).
// The routes: New(size_t, bool nothrow), NewAligned(size_t,
// std::align_val_t, bool nothrow), Delete(void*) noexcept.
#pragma once

#include <cstddef>
#include <new>

#define T52_REPLACE_GLOBAL_NEW(New, NewAligned, Delete)                                          \
  void* operator new(size_t n) { return New(n, false); }                                         \
  void* operator new[](size_t n) { return New(n, false); }                                       \
  void* operator new(size_t n, const std::nothrow_t&) noexcept { return New(n, true); }          \
  void* operator new[](size_t n, const std::nothrow_t&) noexcept { return New(n, true); }        \
  void* operator new(size_t n, std::align_val_t a) { return NewAligned(n, a, false); }           \
  void* operator new[](size_t n, std::align_val_t a) { return NewAligned(n, a, false); }         \
  void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {             \
    return NewAligned(n, a, true);                                                               \
  }                                                                                              \
  void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {           \
    return NewAligned(n, a, true);                                                               \
  }                                                                                              \
  void operator delete(void* p) noexcept { Delete(p); }                                          \
  void operator delete[](void* p) noexcept { Delete(p); }                                        \
  void operator delete(void* p, size_t) noexcept { Delete(p); }                                  \
  void operator delete[](void* p, size_t) noexcept { Delete(p); }                                \
  void operator delete(void* p, const std::nothrow_t&) noexcept { Delete(p); }                   \
  void operator delete[](void* p, const std::nothrow_t&) noexcept { Delete(p); }                 \
  void operator delete(void* p, std::align_val_t) noexcept { Delete(p); }                        \
  void operator delete[](void* p, std::align_val_t) noexcept { Delete(p); }                      \
  void operator delete(void* p, size_t, std::align_val_t) noexcept { Delete(p); }                \
  void operator delete[](void* p, size_t, std::align_val_t) noexcept { Delete(p); }              \
  void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Delete(p); } \
  void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Delete(p); }
