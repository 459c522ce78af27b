// dir_test.cpp - directory reading, status, directories and disk space.
#include "platform/pf_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/pf_winerr.h"
#include "testing/tempdir.h"

namespace {

// Compares the directory calls with what mkdir, symlink, stat and getcwd make or report. Failures
// are expected as negated Windows error codes; success is 0, or a length for the calls that fill a
// text buffer. Tests that create files build their own temporary directory, so no test depends on
// another's files or on the order they run in.
void Touch(const std::string& p, const std::string& data = "") {
  std::ofstream(p) << data;
}

TEST(PfDir, StatErrorsAndAttributes) {
  TestTempDir t;
  Touch(t.File("plain"), "12345");
  Touch(t.File(".hidden"));
  ASSERT_EQ(0, mkdir(t.File("sub").c_str(), 0755));
  PfFileInfo i{};
  ASSERT_EQ(0, PfStatPath(t.File("plain").c_str(), &i));
  EXPECT_EQ(kPfAttrNormal, i.attrs);
  EXPECT_EQ(5u, i.size);
  EXPECT_TRUE(i.readable && i.writable);
  ASSERT_EQ(0, PfStatPath(t.File(".hidden").c_str(), &i));
  EXPECT_EQ(kPfAttrHidden, i.attrs);
  ASSERT_EQ(0, PfStatPath(t.File("sub").c_str(), &i));
  EXPECT_EQ(kPfAttrDirectory, i.attrs);
  EXPECT_EQ(-kWinErrFileNotFound, PfStatPath(t.File("missing").c_str(), &i));
  // A missing last name and a missing parent give different codes. An empty path counts as a path
  // not found.
  EXPECT_EQ(-kWinErrPathNotFound, PfStatPath(t.File("nodir/x").c_str(), &i));
  EXPECT_EQ(-kWinErrPathNotFound, PfStatPath("", &i));
  // Times: a file written now has a write time close to the clock's.
  struct stat st;
  ASSERT_EQ(0, stat(t.File("plain").c_str(), &st));
  ASSERT_EQ(0, PfStatPath(t.File("plain").c_str(), &i));
  // The expected value passes the kernel's own mtime through the same conversion, so the match is
  // exact and needs no tolerance.
  EXPECT_EQ(PfFileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), i.writeTime);
  EXPECT_NE(0u, i.createTime);
}

TEST(PfDir, ReadsEveryEntry) {
  TestTempDir t;
  Touch(t.File("a.txt"), "x");
  Touch(t.File(".dot"));
  ASSERT_EQ(0, mkdir(t.File("d").c_str(), 0755));
  ASSERT_EQ(0, symlink("nowhere", t.File("dangling").c_str()));
  PfDir* d = nullptr;
  ASSERT_EQ(0, PfDirOpen(t.path().c_str(), &d));
  std::map<std::string, uint32_t> seen;
  char name[256];
  PfFileInfo i;
  // PfDirNext returns 1 for an entry and 0 at the end. An error also ends the loop, and the check
  // after it tells the two apart.
  int rc;
  while ((rc = PfDirNext(d, name, sizeof name, &i)) == 1) seen[name] = i.attrs;
  EXPECT_EQ(0, rc);
  PfDirClose(d);
  // A map is compared because directory order is not fixed. The dangling link must be listed
  // although its target does not exist.
  std::map<std::string, uint32_t> want = {{".", kPfAttrDirectory}, {"..", kPfAttrDirectory},
                                          {"a.txt", kPfAttrNormal}, {".dot", kPfAttrHidden},
                                          {"d", kPfAttrDirectory}, {"dangling", kPfAttrNormal}};
  EXPECT_EQ(want, seen);
  EXPECT_EQ(-kWinErrPathNotFound, PfDirOpen(t.File("none").c_str(), &d));
  // d still held the closed directory's pointer before this call, so null here shows that a failed
  // open overwrites it.
  EXPECT_EQ(nullptr, d);
  PfDirClose(nullptr);
}

TEST(PfDir, MakeAndRemove) {
  TestTempDir t;
  std::string d = t.File("new");
  EXPECT_EQ(0, PfMakeDir(d.c_str()));
  EXPECT_EQ(-kWinErrAlreadyExists, PfMakeDir(d.c_str()));
  EXPECT_EQ(-kWinErrPathNotFound, PfMakeDir(t.File("no/such").c_str()));
  Touch(d + "/f");
  EXPECT_EQ(-kWinErrDirNotEmpty, PfRemoveDir(d.c_str()));
  ASSERT_EQ(0, unlink((d + "/f").c_str()));
  EXPECT_EQ(0, PfRemoveDir(d.c_str()));
  // The parent still exists, so a second removal reports a missing file, not a missing path.
  EXPECT_EQ(-kWinErrFileNotFound, PfRemoveDir(d.c_str()));
}

TEST(PfDir, CurrentAndTemporaryDirectory) {
  char buf[4096], want[4096];
  ASSERT_NE(nullptr, getcwd(want, sizeof want));
  EXPECT_EQ(int(strlen(want)), PfCurDir(buf, sizeof buf));
  EXPECT_STREQ(want, buf);
  EXPECT_EQ(-kWinErrInsufficientBuffer, PfCurDir(buf, 2));
  int n = PfTempDir(buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ('/', buf[0]);
  // The result ends in '/', counted in n, so a file name can be appended directly.
  EXPECT_EQ('/', buf[n - 1]);
  EXPECT_EQ(-kWinErrInsufficientBuffer, PfTempDir(buf, 2));
}

TEST(PfDir, DiskSpaceAndTimes) {
  uint64_t total = 0, avail = 0;
  ASSERT_EQ(0, PfDiskSpace(".", &total, &avail));
  EXPECT_GT(total, 0u);
  EXPECT_LE(avail, total);
  EXPECT_EQ(-kWinErrPathNotFound, PfDiskSpace("/no/such/dir", &total, &avail));
  struct Case { int64_t sec, nsec; uint64_t t; };
  // File times count 100 ns steps from 1601, which is 11644473600 s before the Unix epoch. One
  // second and 500 ns therefore add 10000000 + 5 to the first row's value, and the last row lands
  // on 0.
  const Case kCases[] = {{0, 0, 116444736000000000ull},
                         {1, 500, 116444736010000005ull},
                         {-11644473600, 0, 0}};
  for (const Case& c : kCases) {
    EXPECT_EQ(c.t, PfFileTimeFromUnix(c.sec, c.nsec));
    int64_t s, ns;
    PfFileTimeToUnix(c.t, &s, &ns);
    EXPECT_EQ(c.sec, s);
    // The way back is exact only to 100 ns, so the expected nanoseconds are rounded down to a
    // multiple of 100.
    EXPECT_EQ(c.nsec / 100 * 100, ns);
  }
}

}  // namespace
