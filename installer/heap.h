// heap.h - the installer's own heap and the global operator new / delete.
// Owns: one reserved region, committed from its base upwards without gaps,
// carved first fit from a free list kept in address order.
// Not here: page calls (platform/pf_vm.h). The installer never links the
// foundation heap (foundation/heap.cpp): this file is its only replacement
// of operator new, and tests/link_check.cmake pins that.
// One thread: nothing here locks, so no installer code may start a thread.
//
// Blocks tile [base, base + top): a 16-byte header (InstHeapBlock) and the
// data. Sizes are multiples of 16, so every pointer handed out is 16-byte
// aligned. Free blocks form one list in ascending address order whose last
// block's next field is the commit top; no two free blocks touch.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kInstHeapTag = 0x514D4342;    // "BCMQ", used and free alike
inline constexpr uint32_t kInstHeapUsed = 0x44455355;   // "USED" in the mark of a used block
inline constexpr uint32_t kInstHeapHeader = 16;
// A split leaves a rest only when more than this many data bytes remain.
inline constexpr uint32_t kInstHeapSplitMin = 64;
// A free top block is given back once it holds 16 pages and this much more.
inline constexpr uint32_t kInstHeapGiveBackPages = 16;
inline constexpr uint32_t kInstHeapGiveBackExtra = 64;
// Offsets are u32: the largest region the heap takes.
inline constexpr size_t kInstHeapMaxReserve = 0xFFFF0000u;
// What the installer reserves.
inline constexpr size_t kInstHeapDefaultReserve = 0x1000000;

// The header in front of each block; offsets count from the region base.
struct InstHeapBlock {
  uint32_t tag;    // kInstHeapTag
  uint32_t next;   // free blocks: offset of the next free block, or the commit top
  uint32_t size;   // data bytes behind the header, a multiple of 16
  uint32_t mark;   // kInstHeapUsed while handed out, 0 while free
};
static_assert(sizeof(InstHeapBlock) == kInstHeapHeader);

// Heap state. Zero-initialised means inactive; the installer has one
// process-wide instance (the InstMem calls), tests may make their own.
struct InstHeap {
  int active;           // 1 between a successful init and the release
  uint8_t* base;        // region base, page-aligned; null while inactive
  uint32_t size;        // reserved bytes, whole pages
  uint32_t page;        // page size
  uint32_t pageShift;   // log2 of page
  uint32_t top;         // commit top: [base, base + top) is committed
  uint32_t firstFree;   // offset of the lowest free block; top when none
};

// The algorithms on an explicit state (the InstMem calls use the process's).
// Init: 1 ready (also when already active), 0 when the region cannot be
// reserved (reserve 0 or above kInstHeapMaxReserve among them).
int InstHeapInit(InstHeap* h, size_t reserve);
// Data rounded up to 16 bytes (0 stays 0); null when inactive, when the free
// list is damaged or when the reservation or a commit runs out (nothing
// changes then). The bytes are not zeroed.
void* InstHeapAlloc(InstHeap* h, size_t n);
// 1 freed (also for null); 0 and nothing changes for a pointer the heap did
// not hand out or already took back, or when the free list is damaged. A
// pointer outside the committed region is refused without reading memory.
// 0 also when giving back the free top fails (the block stays free).
int InstHeapFree(InstHeap* h, void* p);
// Clears the state and gives the whole region back; nothing when inactive.
void InstHeapRelease(InstHeap* h);

// The process-wide heap. While it is active every form of operator new takes
// its blocks from here (over-aligned forms excepted: the platform heap), and
// throws std::bad_alloc when it is exhausted (nothrow forms: null); otherwise
// the platform heap serves. operator delete frees a pointer of the active
// region, ignores one of a released region (its memory is gone) and hands
// every other pointer back to the platform heap.
int InstMemInit(size_t reserve);
void* InstMemAlloc(size_t n);
int InstMemFree(void* p);
void InstMemRelease();
// The process-wide state, for checks (read only).
const InstHeap& InstMemState();
