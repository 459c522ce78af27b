// fileinfo.cpp - file times and attributes over platform/pf_dir.h.
#include "foundation/fileinfo.h"

#include "foundation/file.h"
#include "platform/pf_dir.h"

int SysFileGetTime64(tSysHandle file, uint64_t* t, int type) {
  uint64_t w = 0, c = 0, a = 0;
  if (PfFileGetTimes(file, &w, &c, &a) != 0) return 0;
  switch (type) {
    case kSysFileTimeAccess: *t = a; return 1;
    case kSysFileTimeWrite: *t = w; return 1;
    case kSysFileTimeCreate: *t = c; return 1;
    default: return 0;
  }
}

int SysFileGetTime(tSysHandle file, SysDate* date, SysClock* clock, int type) {
  uint64_t t = 0;
  if (!SysFileGetTime64(file, &t, type)) return 0;
  // A raw 0 is the start of 1601, outside the years the conversion takes, so it is answered here
  // as success instead of reaching SysTimeToDateClock and failing.
  if (t == 0) {
    *date = SysDate{};
    *clock = SysClock{};
    return 1;
  }
  // The conversion fills locals first, so a failure leaves the caller's date and clock untouched.
  SysDate d{};
  SysClock c{};
  if (!SysTimeToDateClock(&d, &c, t, 1, 1)) return 0;
  c.hundredths = 0;
  *date = d;
  *clock = c;
  return 1;
}

int SysFileSetTime64(tSysHandle file, int selector, uint64_t t) {
  // Only the low two bits count, so 7 acts like 3 and returns success without touching the handle.
  selector &= 3;
  if (selector == kSysFileTimeNone) return 1;
  return PfFileSetTime(file, selector, t) == 0 ? 1 : 0;
}

int SysFileSetTime(tSysHandle file, const SysDate* date, const SysClock* clock, uint32_t flags) {
  uint64_t t = 0;
  // The conversion runs before the selector is looked at, so a date it refuses fails the call even
  // with selector 3.
  if (!SysTimeFromDateClock(&t, date, clock, (flags & kSysFileTimeUtc) ? 0 : 1)) return 0;
  return SysFileSetTime64(file, int(flags & 3), t);
}

int SysFileGetAttr(const char* name, uint32_t* attr, uint32_t flags) {
  char path[kSysFileNameMax + 1];
  if (int rc = SysFileNameIn(path, name, flags)) return rc;
  PfFileInfo i{};
  if (int rc = PfStatPath(path, &i)) return rc;
  uint32_t a = 0;
  if (i.attrs & kPfAttrHidden) a |= kSysAttrHidden;
  if (i.attrs & kPfAttrDirectory) a |= kSysAttrDirectory;
  if (i.readable) a |= kSysAttrReadable;
  if (i.writable) a |= kSysAttrWritable;
  *attr = a;
  return 0;
}
