// fileinfo_test.cpp - file times and the attribute word on real files.
#include "foundation/fileinfo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "foundation/file.h"
#include "platform/pf_winerr.h"
#include "testing/tempdir.h"

namespace {

// File times count units of 100 ns, so a second is 10,000,000 of them and an hour is 3600 * kSec.
constexpr uint64_t kSec = 10000000ull;

// A failed open is reported without stopping the test. The caller closes the handle with
// SysFileClose.
tSysHandle Open(const std::string& path) {
  tSysHandle h = kSysNullHandle;
  EXPECT_GE(SysFileOpen(&h, path.c_str(), kSysFileRead | kSysFileWrite | kSysFileCreate), 0);
  return h;
}

uint64_t Unix100ns(const timespec& ts) {
  // The cast comes first to keep the product in 64 unsigned bits. Nanoseconds are cut to whole
  // units, so 700 ms become 7,000,000, and the constant moves the Unix origin to that of the
  // SysFile times.
  return uint64_t(ts.tv_sec) * kSec + uint64_t(ts.tv_nsec) / 100 + 116444736000000000ull;
}

TEST(FileTime, SetAndGet64) {
  TestTempDir t;
  tSysHandle h = Open(t.File("f"));
  // 2001-02-03 04:05:06.7 UTC
  uint64_t tw = 0;
  SysTimeParts parts{2001, 2, 3, 4, 5, 6, 700, 0, 0, 0, 0, 0};
  ASSERT_EQ(1, SysTimeFromParts(&tw, &parts));
  // The two times lie an hour apart, so a mix-up of the write and access selectors shows.
  uint64_t ta = tw + 3600 * kSec;
  EXPECT_NE(0, SysFileSetTime64(h, kSysFileTimeWrite, tw));
  EXPECT_NE(0, SysFileSetTime64(h, kSysFileTimeAccess, ta));
  uint64_t got = 0;
  EXPECT_NE(0, SysFileGetTime64(h, &got, kSysFileTimeWrite));
  EXPECT_EQ(tw, got);
  EXPECT_NE(0, SysFileGetTime64(h, &got, kSysFileTimeAccess));
  EXPECT_EQ(ta, got);
  struct stat st;
  // stat reads the times without the library's getter, so matching errors in setter and getter are
  // still found.
  ASSERT_EQ(0, stat(t.File("f").c_str(), &st));
  EXPECT_EQ(tw, Unix100ns(st.st_mtim));
  EXPECT_EQ(ta, Unix100ns(st.st_atim));
  EXPECT_NE(0, SysFileGetTime64(h, &got, kSysFileTimeCreate));
  EXPECT_NE(0u, got);
  // Linux cannot set a creation time; selector 3 changes nothing.
  EXPECT_EQ(0, SysFileSetTime64(h, kSysFileTimeCreate, tw));
  // The call succeeds, yet its 0 must not replace the write time, which is read again below.
  EXPECT_NE(0, SysFileSetTime64(h, kSysFileTimeNone, 0));
  EXPECT_NE(0, SysFileGetTime64(h, &got, kSysFileTimeWrite));
  EXPECT_EQ(tw, got);
  EXPECT_EQ(0, SysFileGetTime64(h, &got, 7));
  EXPECT_EQ(0, SysFileGetTime64(kSysNullHandle, &got, kSysFileTimeWrite));
  SysFileClose(h);
}

// A zone one hour east of UTC for the length of a test.
class EastZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // An unset TZ differs from an empty one, so the flag is kept apart from the text. The text is
    // copied because setenv may invalidate the pointer from getenv.
    had_ = tz != nullptr;
    if (had_) old_ = tz;
    // POSIX counts this offset westwards, so -1 puts local time one hour ahead of UTC, with no
    // daylight rule.
    setenv("TZ", "XET-1", 1);
  }
  void TearDown() override {
    if (had_) setenv("TZ", old_.c_str(), 1); else unsetenv("TZ");
  }
  bool had_ = false;
  std::string old_;
};

TEST_F(EastZone, PackedLocalAndUtc) {
  TestTempDir t;
  tSysHandle h = Open(t.File("f"));
  SysDate d{};
  SysClock c{};
  ASSERT_EQ(1, SysTimeMakeDate(2004, 7, 9, &d));
  ASSERT_EQ(1, SysTimeMakeClock(13, 14, 15, 77, &c));
  struct Case { uint32_t flags; int local; };
  const Case kCases[] = {{kSysFileTimeWrite, 1}, {kSysFileTimeWrite | kSysFileTimeUtc, 0},
                         {kSysFileTimeAccess, 1}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.flags);
    ASSERT_NE(0, SysFileSetTime(h, &d, &c, k.flags));
    uint64_t want = 0, got = 0;
    ASSERT_EQ(1, SysTimeFromDateClock(&want, &d, &c, k.local));
    // The mask drops the Utc flag and leaves the selector.
    ASSERT_NE(0, SysFileGetTime64(h, &got, int(k.flags & 3)));
    EXPECT_EQ(want, got);
    // Read back as local packed values: hundredths are 0.
    SysDate gd{};
    SysClock gc{};
    ASSERT_NE(0, SysFileGetTime(h, &gd, &gc, int(k.flags & 3)));
    SysDate wd{};
    SysClock wc{};
    // The expected values are converted back from want, so the Utc case reads as 14:14:15 in this
    // zone.
    ASSERT_EQ(1, SysTimeToDateClock(&wd, &wc, want, 1, 1));
    EXPECT_EQ(0, memcmp(&wd, &gd, 4));
    EXPECT_EQ(wc.hour, gc.hour);
    EXPECT_EQ(wc.minute, gc.minute);
    EXPECT_EQ(wc.second, gc.second);
    EXPECT_EQ(0, gc.hundredths);
  }
  // The same packed values as local time lie one hour before as UTC.
  uint64_t asLocal = 0, asUtc = 0;
  ASSERT_NE(0, SysFileSetTime(h, &d, &c, kSysFileTimeWrite));
  ASSERT_NE(0, SysFileGetTime64(h, &asLocal, kSysFileTimeWrite));
  ASSERT_NE(0, SysFileSetTime(h, &d, &c, kSysFileTimeWrite | kSysFileTimeUtc));
  ASSERT_NE(0, SysFileGetTime64(h, &asUtc, kSysFileTimeWrite));
  EXPECT_EQ(asUtc - 3600 * kSec, asLocal);
  EXPECT_EQ(0, SysFileSetTime(h, &d, &c, kSysFileTimeCreate));
  SysFileClose(h);
}

TEST(FileAttr, Words) {
  TestTempDir t;
  std::ofstream(t.File("plain")) << "x";
  std::ofstream(t.File("ro")) << "x";
  ASSERT_EQ(0, chmod(t.File("ro").c_str(), 0444));
  std::ofstream(t.File(".hidden")) << "x";
  ASSERT_EQ(0, mkdir(t.File("sub").c_str(), 0755));
  struct Case { std::string name; int rc; uint32_t attr; };
  // Against the plain file's 0x300, the read-only file loses 0x200, a leading dot adds 0x2 and a
  // directory adds 0x10. Failures come back as negated error codes, and a missing directory is
  // told apart from a missing file.
  const Case kCases[] = {
      {t.File("plain"), 0, 0x300},
      {t.File("ro"), 0, 0x100},   // a read-only file gives 0x100 only
      {t.File(".hidden"), 0, 0x302},
      {t.File("sub"), 0, 0x310},
      {t.path() + "\\plain", 0, 0x300},   // either separator
      {t.File("missing"), -kWinErrFileNotFound, 0},
      {t.File("nodir/x"), -kWinErrPathNotFound, 0},
      {std::string(300, 'a'), -kWinErrFilenameExcedRange, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The preset makes a success that leaves the word unwritten fail the comparison.
    uint32_t a = 0xDEAD;
    EXPECT_EQ(c.rc, SysFileGetAttr(c.name.c_str(), &a, 0));
    if (c.rc == 0) {
      EXPECT_EQ(c.attr, a);
    }
  }
}

}  // namespace
