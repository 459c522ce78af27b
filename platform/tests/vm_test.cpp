// Virtual memory: a reservation faults until committed, a commit is
// writable, a decommit faults again and drops the contents, a discard drops
// them and stays writable, a prefault makes pages resident and keeps what
// they hold; locking and the working-set stand-in follow
// RLIMIT_MEMLOCK.
#include "platform/pf_vm.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "platform/pf_winerr.h"
#include "testing/child.h"

namespace {
// Whether writing at p kills a child: an inaccessible page.
bool WriteFaults(void* p) {
  // The write is tried in a child because a fault would end the test program itself.
  int rc = TestRunInChild([p] {
    // Turns the fault into exit code 77, which cannot be confused with the 0 of a write that
    // worked. Any other ending fails the check below.
    std::signal(SIGSEGV, [](int) { _exit(77); });
    *static_cast<volatile char*>(p) = 1;
    return 0;
  });
  EXPECT_TRUE(rc == 0 || rc == 77) << "child ended with " << rc;
  return rc == 77;
}
}  // namespace

TEST(PfVm, ReserveCommitDecommitRelease) {
  const size_t page = PfVmPageSize();
  // A power of two has a single bit set, so it shares none with its predecessor: 4096 & 4095 is 0.
  ASSERT_EQ(0u, page & (page - 1));
  EXPECT_EQ(nullptr, PfVmReserve(0));
  auto* p = static_cast<char*>(PfVmReserve(4 * page + 1));   // rounds up to 5 pages
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % page);
  EXPECT_TRUE(WriteFaults(p)) << "reserved only";
  ASSERT_EQ(0, PfVmCommit(p, 2 * page));
  std::memset(p, 0x5A, 2 * page);
  // The last committed byte, followed by the first byte after it, pins the commit's end exactly.
  EXPECT_FALSE(WriteFaults(p + 2 * page - 1));
  EXPECT_TRUE(WriteFaults(p + 2 * page)) << "beyond the commit";
  ASSERT_EQ(0, PfVmDecommit(p + page, page));
  EXPECT_TRUE(WriteFaults(p + page));
  EXPECT_EQ(0x5A, p[page - 1]) << "the first page stays";
  ASSERT_EQ(0, PfVmCommit(p + page, page));
  EXPECT_EQ(0, p[page]) << "a decommitted page comes back as zeros";
  EXPECT_EQ(0, PfVmCommit(p + 4 * page, page)) << "the rounded-up fifth page";
  // Release is given the size as requested, not the rounded one, and must still cover the fifth
  // page.
  EXPECT_EQ(0, PfVmRelease(p, 4 * page + 1));
  EXPECT_TRUE(WriteFaults(p));
  EXPECT_EQ(-kWinErrInvalidParameter, PfVmRelease(nullptr, page));
}

TEST(PfVm, DiscardZeroesPagesThatStayWritable) {
  const size_t page = PfVmPageSize();
  auto* p = static_cast<char*>(PfVmReserve(3 * page));
  ASSERT_NE(nullptr, p);
  ASSERT_EQ(0, PfVmCommit(p, 3 * page));
  std::memset(p, 0x5A, 3 * page);
  ASSERT_EQ(0, PfVmDiscard(p + page, 2 * page));
  EXPECT_EQ(0x5A, p[page - 1]) << "before the range";
  EXPECT_EQ(0, p[page]);
  // The last byte of the range, so the discard is checked at both ends.
  EXPECT_EQ(0, p[3 * page - 1]);
  EXPECT_FALSE(WriteFaults(p + page)) << "still committed";
  p[page] = 7;
  EXPECT_EQ(7, p[page]);
  // An empty range succeeds and does nothing, while a misaligned start is refused.
  EXPECT_EQ(0, PfVmDiscard(p, 0));
  EXPECT_NE(0, PfVmDiscard(p + 1, page)) << "not page-aligned";
  EXPECT_EQ(0, PfVmRelease(p, 3 * page));
}

// The pages of [p, p + n) that are resident.
size_t Resident(char* p, size_t n) {
  const size_t page = PfVmPageSize();
  // mincore writes one byte per page, so a partial last page needs an entry too.
  std::vector<unsigned char> v((n + page - 1) / page);
  EXPECT_EQ(0, ::mincore(p, n, v.data()));
  size_t k = 0;
  // Bit 0 of each entry is the resident flag; the other bits are not defined for use.
  for (unsigned char c : v) k += c & 1;
  return k;
}

TEST(PfVm, PrefaultMakesPagesResidentAndKeepsWhatTheyHold) {
  const size_t page = PfVmPageSize();
  const size_t size = size_t(8) << 20;
  auto* p = static_cast<char*>(PfVmReserve(size));
  ASSERT_NE(nullptr, p);
  ASSERT_EQ(0, PfVmCommit(p, size));
  EXPECT_EQ(0u, Resident(p, size)) << "a fresh commit takes no memory";
  p[3 * page + 5] = 0x5A;   // written before, and written by another thread meanwhile
  std::atomic<bool> stop{false}, started{false};
  std::thread writer([&] {
    // v | 1 is never zero, so a zero found in this page at the end would mean that the prefault
    // had overwritten the store.
    for (uint8_t v = 0; !stop.load(); ++v) {
      // Atomic because the prefault may touch the same byte while this loop runs.
      std::atomic_ref<char>(p[7 * page]).store(char(v | 1));
      started.store(true);
    }
  });
  while (!started.load()) std::this_thread::yield();
  // Unaligned at both ends: every page the range touches.
  ASSERT_EQ(0, PfVmPrefault(p + page + 100, size / 2));
  stop.store(true);
  writer.join();
  // Page 0 is not touched, hence the final - 1. With 4096-byte pages, (4096 + 100 + 4194304 +
  // 4095) / 4096 is 1026, so 1025 pages are expected: 1024 for the 4 MiB and one for the
  // misalignment.
  const size_t want = (page + 100 + size / 2 + page - 1) / page - 1;
  EXPECT_EQ(want, Resident(p + page, want * page));
  EXPECT_EQ(0x5A, p[3 * page + 5]) << "what a page held stays";
  EXPECT_NE(0, p[7 * page]) << "a concurrent write stays";
  EXPECT_EQ(0, p[9 * page]) << "an untouched page reads zero";
  // The range ends near the middle of the 8 MiB, so the last two pages must still be absent.
  EXPECT_EQ(0u, Resident(p + size - 2 * page, 2 * page)) << "beyond the range";
  EXPECT_EQ(0, PfVmPrefault(p, 0));
  EXPECT_EQ(0, PfVmRelease(p, size));

  void* q = PfVmReserve(page);   // reserved only: nothing to fault in
  ASSERT_NE(nullptr, q);
  EXPECT_NE(0, PfVmPrefault(q, page));
  EXPECT_EQ(0, PfVmRelease(q, page));
}

TEST(PfVm, LockingAndTheWorkingSetFollowTheLockLimit) {
  const size_t page = PfVmPageSize();
  const uint64_t limit = PfVmLockLimit();
  uint64_t mn = 0, mx = 0;
  PfVmGetWorkingSet(&mn, &mx);
  // The default is the lock limit capped at 0x70000000, which also covers an unlimited limit.
  EXPECT_EQ(std::min<uint64_t>(limit, 0x70000000u), mn) << "before any set: what the limit allows";
  EXPECT_EQ(mn, mx);

  // A minimum above the maximum is refused.
  EXPECT_EQ(-kWinErrInvalidParameter, PfVmSetWorkingSet(2 * page, page));
  // With no limit, limit + 1 would wrap to 0 and test nothing.
  if (limit != UINT64_MAX) {
    EXPECT_EQ(-kWinErrWorkingSetQuota, PfVmSetWorkingSet(limit + 1, limit + 2));
  }
  PfVmGetWorkingSet(&mn, &mx);
  EXPECT_EQ(std::min<uint64_t>(limit, 0x70000000u), mn) << "a refused pair changes nothing";
  ASSERT_EQ(0, PfVmSetWorkingSet(0, 3 * page));
  PfVmGetWorkingSet(&mn, &mx);
  EXPECT_EQ(0u, mn);
  EXPECT_EQ(3 * page, mx);

  void* p = PfVmReserve(page);
  ASSERT_NE(nullptr, p);
  ASSERT_EQ(0, PfVmCommit(p, page));
  int rc = PfVmLock(p, page);
  // Root is normally exempt from RLIMIT_MEMLOCK, so locking must work there even with a limit
  // below one page.
  if (limit >= page || getuid() == 0) {
    EXPECT_EQ(0, rc);
  } else {
    EXPECT_NE(0, rc);
  }
  if (rc == 0) {
    EXPECT_EQ(0, PfVmUnlock(p, page));
  }
  EXPECT_EQ(0, PfVmDecommit(p, page)) << "unlocked pages can be decommitted";
  EXPECT_EQ(0, PfVmRelease(p, page));
}
