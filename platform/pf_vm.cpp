// pf_vm.cpp - reserve/commit/decommit/release and page locking on mmap.
#include "platform/pf_vm.h"

#include <mutex>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/pf_winerr.h"

namespace {
// The stand-in working set: only the last accepted pair, no kernel state.
std::mutex gWsMu;
bool gWsSet = false;     // guarded by gWsMu
uint64_t gWsMin = 0;     // guarded by gWsMu
uint64_t gWsMax = 0;     // guarded by gWsMu

// The working-set probe of the heap counts up to 0x70000000, so an unlimited
// limit reads as that much.
constexpr uint64_t kWsCap = 0x70000000ull;

size_t RoundUp(size_t n, size_t page) { return (n + page - 1) & ~(page - 1); }
}  // namespace

size_t PfVmPageSize() {
  static const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  return page;
}

void* PfVmReserve(size_t n) {
  size_t page = PfVmPageSize();
  if (n == 0 || n > SIZE_MAX - page) return nullptr;
  void* p = ::mmap(nullptr, RoundUp(n, page), PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

int PfVmCommit(void* p, size_t n) {
  if (n == 0) return 0;
  return ::mprotect(p, n, PROT_READ | PROT_WRITE) == 0 ? 0 : -PfLastWinError();
}

int PfVmDecommit(void* p, size_t n) {
  if (n == 0) return 0;
  // DONTNEED drops the pages (zero-fill on the next touch); PROT_NONE makes a
  // stray access fault as it would on a decommitted Windows page.
  if (::madvise(p, n, MADV_DONTNEED) != 0) return -PfLastWinError();
  return ::mprotect(p, n, PROT_NONE) == 0 ? 0 : -PfLastWinError();
}

int PfVmDiscard(void* p, size_t n) {
  if (n == 0) return 0;
  // Private anonymous pages: DONTNEED gives them back, the next touch is zero-filled.
  return ::madvise(p, n, MADV_DONTNEED) == 0 ? 0 : -PfLastWinError();
}

int PfVmPrefault(void* p, size_t n) {
  if (n == 0) return 0;
  const size_t page = PfVmPageSize();
  const uintptr_t from = reinterpret_cast<uintptr_t>(p) & ~uintptr_t(page - 1);
  const uintptr_t to = RoundUp(reinterpret_cast<uintptr_t>(p) + n, page);
  // Faults the pages in writable without writing to them.
  return ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) == 0
             ? 0
             : -PfLastWinError();
}

int PfVmRelease(void* p, size_t n) {
  if (p == nullptr || n == 0) return -kWinErrInvalidParameter;
  return ::munmap(p, RoundUp(n, PfVmPageSize())) == 0 ? 0 : -PfLastWinError();
}

int PfVmLock(void* p, size_t n) {
  if (n == 0) return 0;
  return ::mlock(p, n) == 0 ? 0 : -PfLastWinError();
}

int PfVmUnlock(void* p, size_t n) {
  if (n == 0) return 0;
  return ::munlock(p, n) == 0 ? 0 : -PfLastWinError();
}

uint64_t PfVmLockLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_MEMLOCK, &r) != 0) return 0;
  return r.rlim_cur == RLIM_INFINITY ? UINT64_MAX : uint64_t(r.rlim_cur);
}

int PfVmSetWorkingSet(uint64_t minBytes, uint64_t maxBytes) {
  if (minBytes > maxBytes) return -kWinErrInvalidParameter;
  if (minBytes > PfVmLockLimit()) return -kWinErrWorkingSetQuota;
  std::lock_guard<std::mutex> g(gWsMu);
  gWsSet = true;
  gWsMin = minBytes;
  gWsMax = maxBytes;
  return 0;
}

void PfVmGetWorkingSet(uint64_t* minBytes, uint64_t* maxBytes) {
  std::lock_guard<std::mutex> g(gWsMu);
  uint64_t mn = gWsMin, mx = gWsMax;
  if (!gWsSet) {
    uint64_t lim = PfVmLockLimit();
    mn = mx = lim < kWsCap ? lim : kWsCap;
  }
  if (minBytes) *minBytes = mn;
  if (maxBytes) *maxBytes = mx;
}
