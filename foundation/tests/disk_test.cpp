// disk_test.cpp - disk figures against statvfs of the same file system.
#include "foundation/disk.h"

#include <sys/statvfs.h>

#include <gtest/gtest.h>

namespace {

uint32_t Expect(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(v); }

TEST(Disk, FiguresMatchStatvfsAndSaturate) {
  struct statvfs v;
  ASSERT_EQ(0, statvfs(".", &v));
  uint64_t total = uint64_t(v.f_blocks) * v.f_frsize;
  uint64_t avail = uint64_t(v.f_bavail) * v.f_frsize;
  // Total space does not move while the test runs; free space may, a little.
  EXPECT_EQ(Expect(total), SysFileDiskFree('C', kSysDiskTotal));
  EXPECT_EQ(Expect(total / 1024), SysFileDiskFree('C', kSysDiskTotal | kSysDiskKB));
  EXPECT_EQ(Expect(total / 1024), SysFileDiskFree(0, kSysDiskTotal | kSysDiskKB));
  EXPECT_EQ(Expect(total / 1024), SysFileDiskFree('c', kSysDiskTotal | kSysDiskKB));
  uint32_t kb = SysFileDiskFree('C', kSysDiskFree | kSysDiskKB);
  EXPECT_NEAR(double(Expect(avail / 1024)), double(kb), 64.0 * 1024);   // within 64 MB
  uint32_t bytes = SysFileDiskFree('C', kSysDiskFree);
  if (avail > 0xFFFFFFFFull + 64ull * 1024 * 1024) {
    EXPECT_EQ(0xFFFFFFFFu, bytes);   // saturated, not wrapped
  } else if (avail < 0xFFFFFFFFull - 64ull * 1024 * 1024) {
    EXPECT_NEAR(double(avail), double(bytes), 64.0 * 1024 * 1024);
  }
  if (total > 0xFFFFFFFFull) {   // a disk above 4 GB: the byte figure saturates
    EXPECT_EQ(0xFFFFFFFFu, SysFileDiskFree('C', kSysDiskTotal));
  }
  EXPECT_LE(kb, SysFileDiskFree('C', kSysDiskTotal | kSysDiskKB));
}

TEST(Disk, UnknownDriveAndDriveList) {
  EXPECT_EQ(0u, SysFileDiskFree('D', kSysDiskTotal | kSysDiskKB));
  EXPECT_EQ(0u, SysFileDiskFree('Z', kSysDiskFree));
  uint32_t mask = 0;
  EXPECT_EQ('C', SysFileDrives(&mask));
  EXPECT_EQ(1u << 2, mask);
  EXPECT_EQ('C', SysFileDrives(nullptr));
}

}  // namespace
