// disk.cpp - disk space figures, saturated to 32 bits.
#include "foundation/disk.h"

#include "platform/pf_dir.h"

namespace {

constexpr int kDriveLetter = 'C';

uint32_t Saturate(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(v); }

uint32_t DiskFreeAt(const char* path, int selector) {
  uint64_t total = 0, avail = 0;
  if (PfDiskSpace(path, &total, &avail) < 0) return 0;
  uint64_t v = (selector & 0x0F) == kSysDiskTotal ? total : avail;
  // Scaling comes before saturation: 8 GB is beyond 32 bits in bytes but fits as 8388608 KB.
  if (selector & kSysDiskKB) v /= 1024;
  return Saturate(v);
}

}  // namespace

uint32_t SysFileDiskFree(int drive, int selector) {
  // Accepts 0, 'C' and 'c'; other drives report 0, the same value as a failed query.
  if (drive != 0 && drive != kDriveLetter && drive != kDriveLetter + ('a' - 'A')) return 0;
  return DiskFreeAt(".", selector);
}

int SysFileDrives(uint32_t* mask) {
  if (mask) *mask = 1u << (kDriveLetter - 'A');
  return kDriveLetter;
}
