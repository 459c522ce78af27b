// heap.h - the own heap and memory accounting.
// Owns: the process-wide heap (one reserved region, best-fit blocks indexed
// in a red-black tree), page blocks and big blocks straight from virtual
// memory, named shared memory, page locking, the memory counters, and the
// global operator new / delete, routed by the heap mode.
// Lock: one recursive mutex guards all heap and block state; it is held
// across commit and decommit and nothing else is waited for under it. The
// counters are atomics. operator delete keeps small blocks in a cache of its
// thread for the next operator new of the same size (SysMemAlloc and
// SysMemFree never use these caches).
// Layout and lock invariants: foundation/README.md.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/rbtree.h"
#include "platform/pf_handle.h"

// Heap block header (little-endian, inside the region); the caller's bytes
// follow at +16. Sizes count the header and are multiples of 16.
struct SysMemBlockHeader {
  uint32_t tag;    // kSysMemTagUsed, kSysMemTagFree or kSysMemTagCached
  uint32_t size;   // block size in bytes, header included
  uint32_t prev;   // distance back to the previous block; 0 for the first
  uint32_t reserved;
};
inline constexpr uint32_t kSysMemTagUsed = 0x514D4255;   // "UBMQ"
inline constexpr uint32_t kSysMemTagFree = 0x514D4241;   // "ABMQ"
// Freed by operator delete into its thread's cache: neither free nor in use.
inline constexpr uint32_t kSysMemTagCached = 0x514D4243;   // "CBMQ"
inline constexpr uint32_t kSysMemGranule = 16;
inline constexpr uint32_t kSysMemHeader = sizeof(SysMemBlockHeader);

// The free-block index element, written in place into a free block's first
// usable bytes: the tree links and the block size as key.
class cMemTreeElm : public cTreeElm {
 public:
  uint32_t key = 0;
};

// Smallest block: one that can hold its index element when freed (48).
inline constexpr uint32_t kSysMemMinBlock =
    (kSysMemHeader + uint32_t(sizeof(cMemTreeElm)) + kSysMemGranule - 1) & ~(kSysMemGranule - 1);

// The free-block index: ordered by size, then by address. A best-fit search
// records the last visited element at least as large as the wanted size.
class cMemTreeBC : public cTreeBC {
 public:
  int Compare(const cTreeElm* key, const cTreeElm* elm) override;
  // The smallest free block element of at least size bytes (lowest address
  // among equals), or null. Leaves the cursor cleared.
  cMemTreeElm* BestFit(uint32_t size);

 private:
  cMemTreeElm probe_;              // search key: sorts before its size's blocks
  cMemTreeElm* fit_ = nullptr;     // last element met with key >= probe's
};

// Reserves the region (rounded up to pages, at most 0xFFFF0000 bytes, so
// every block size fits its u32 field) and switches operator new to it.
// 1 ok; 0 when the reservation fails or the heap was set up before.
// Called once by process start-up, before any thread starts.
int SysMemInit(size_t reserveBytes);
// Switches to mode 1: releases are ignored, new allocations come from the
// platform heap; the region is decommitted and released.
void SysMemExit();

// A block of at least n usable bytes, 16-byte aligned; null when the heap
// cannot serve it (also for a size beyond the region). Before SysMemInit
// and after SysMemExit these use the platform heap. Any thread.
void* SysMemAlloc(size_t n);
void* SysMemAllocZero(size_t n);   // the same, zero-filled
// 1 freed (also for null); 0 refused: not a block start of the heap, freed
// already, or damaged neighbour headers. A refusal changes nothing.
int SysMemFree(void* p);
// A copy of text from operator new[] (free with delete[]); null gives null.
char* SysMemStrDup(const char* text);

// Counters under the mutex: 1 bytes in use, 2 peak, 3 reserved size minus
// bytes in use, 17 commit top (an address); other codes 0. With 0x80 added
// the value in KB rounded up. Bytes in use count heap blocks (headers
// included), page blocks, big blocks (committed size) and shared sections.
uint64_t SysMemQuery(int code);

// Bit 0 asks for locking all committed memory in RAM. Returns the lockable
// KB, or 0 when locking is not turned on (not asked, already on, or nothing
// lockable).
uint32_t SysMemLockEnable(int flags);

// Whole pages outside the region; locked when lock is set and locking is on.
// Free with the same size. Counted as size bytes in use.
void* SysMemPageAlloc(size_t size, int lock);
void SysMemPageFree(void* p, size_t size, int lock);

// A growable block with its own reservation of max bytes (header included):
// size + 16 bytes committed, behind a 16-byte header. Resize keeps the
// pointer; it returns null, leaving the block as it was, when the commit
// fails or the size would pass the reservation.
void* SysMemBigAlloc(size_t size, size_t max, int lock);
void* SysMemBigResize(void* p, size_t size);
void SysMemBigFree(void* p);

// A named section of size bytes (paging-file backed on Windows), mapped
// writable; null when the name exists (a live creator holds it) or on any
// failure. security is not used: the objects get mode 0660.
void* SysMemShmCreate(size_t size, const char* name, tSysHandle* handle, const void* security);
void SysMemShmClose(size_t size, void* view, tSysHandle handle);

// For tests and diagnosis: walks the region and the free index under the
// mutex. Returns 1 when the blocks tile [base, commit top) with valid tags,
// sizes and back distances, the last block is the one at the top, no two
// free blocks touch, and exactly the free blocks are indexed; else 0.
struct SysMemHeapInfo {
  uintptr_t base;          // region start (0 when there is no region)
  size_t reserved;         // region size
  uintptr_t top;           // commit top
  uint32_t usedBlocks, freeBlocks;
  uint64_t usedBytes, freeBytes;
  uint32_t largestFree;
  uint32_t cachedBlocks;   // held by threads' operator-new caches
  uint64_t cachedBytes;
};
int SysMemCheck(SysMemHeapInfo* info);
