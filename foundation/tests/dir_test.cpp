// dir_test.cpp - directories and directory scans on a real directory tree.
#include "foundation/dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/pf_winerr.h"
#include "testing/tempdir.h"

namespace {

// Runs directory scans and directory calls against real files. A scan is opened, stepped while the
// step returns 1, then closed; the helper here wraps that and returns a set, since a file system
// promises no order. The fixture builds a fresh tree for each of its tests, and the expected names
// and attributes follow from that tree. The last test uses a temporary directory of its own and
// expects failures as negated Windows error codes.
std::set<std::string> Scan(const char* dir, const char* pattern, uint32_t mask) {
  std::set<std::string> names;
  SysFileFind* f = SysFileFindOpen(dir, pattern, mask, 0);
  EXPECT_NE(nullptr, f);
  // EXPECT_NE records the failure but does not leave the function, so a null handle must be turned
  // away before it is stepped.
  if (!f) return names;
  SysFileFindEntry e;
  while (SysFileFindNext(f, &e) == 1) names.insert(e.name);
  EXPECT_EQ(0, SysFileFindNext(f, &e));   // stays at the end
  SysFileFindClose(f);
  return names;
}

class DirScan : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each file holds its own name, which gives it a known size; the stream is a temporary, so it
    // is flushed and closed before the next file. "x.txt.bak" has ".txt" in the middle, to show
    // that "*.txt" must match up to the end of the name.
    for (const char* n : {"a.txt", "B.TXT", "readme", "c.ca1", "x.txt.bak", ".hidden",
                          ".cfg.txt"})
      std::ofstream(t_.File(n)) << n;
    mkdir(t_.File("sub").c_str(), 0755);
    mkdir(t_.File("sub.d").c_str(), 0755);
    mkdir(t_.File(".hdir").c_str(), 0755);
  }
  TestTempDir t_;
};

TEST_F(DirScan, PatternsAndMasks) {
  using S = std::set<std::string>;
  // These names come back with mask 0. A mask adds kinds of entry to them and does not filter them
  // out.
  const S kFiles = {"a.txt", "B.TXT", "readme", "c.ca1", "x.txt.bak"};
  struct Case { const char* pattern; uint32_t mask; S want; };
  // An entry needs all its special kinds in the mask: ".hdir" is both hidden and a directory, so
  // either mask alone leaves it out and only the 0x16 case expects it. "." and ".." count as
  // directories but not as hidden, despite the leading dot.
  const Case kCases[] = {
      {"*.*", 0, kFiles},                    // "*.*" takes names without a dot too
      {"", 0, kFiles},                       // empty means "*.*"
      {nullptr, 0, kFiles},
      {"*", 0, kFiles},
      {"*.txt", 0, {"a.txt", "B.TXT"}},      // case folded
      {"*.TXT", 0, {"a.txt", "B.TXT"}},
      {"?.txt", 0, {"a.txt", "B.TXT"}},
      {"*.ca?", 0, {"c.ca1"}},
      {"read*", 0, {"readme"}},
      {"nothing*", 0, {}},
      {"*.*", kSysFindDirectory, [&] { S s = kFiles; s.insert({".", "..", "sub", "sub.d"}); return s; }()},
      {"*.*", kSysFindHidden, [&] { S s = kFiles; s.insert({".hidden", ".cfg.txt"}); return s; }()},
      {"*.txt", kSysFindHidden, {"a.txt", "B.TXT", ".cfg.txt"}},
      {"*.*", 0x16, [&] { S s = kFiles; s.insert({".", "..", "sub", "sub.d", ".hidden", ".cfg.txt", ".hdir"}); return s; }()},
      {"sub*", kSysFindDirectory, {"sub", "sub.d"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern ? c.pattern : "(null)") + " mask " + std::to_string(c.mask));
    EXPECT_EQ(c.want, Scan(t_.path().c_str(), c.pattern, c.mask));
  }
}

TEST_F(DirScan, DirectoryInThePatternAndEitherSeparator) {
  std::set<std::string> want = {"a.txt", "B.TXT"};
  EXPECT_EQ(want, Scan(nullptr, (t_.path() + "/*.txt").c_str(), 0));
  EXPECT_EQ(want, Scan(nullptr, (t_.path() + "\\*.txt").c_str(), 0));
  EXPECT_EQ(want, Scan((t_.path() + "/").c_str(), "*.txt", 0));
  EXPECT_EQ(want, Scan("", (t_.path() + "/*.txt").c_str(), 0));
  // Relative to the current directory.
  char cwd[4096];
  // The current directory belongs to the whole process, so it is saved here and restored at the
  // end for later tests. The scans in between use only EXPECT checks, which do not return early
  // and skip the restore.
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  ASSERT_EQ(0, chdir(t_.path().c_str()));
  EXPECT_EQ(want, Scan(nullptr, "*.txt", 0));
  // "sub" exists but is empty, and mask 0 leaves out "." and "..", so the scan opens and ends at
  // once.
  EXPECT_EQ(std::set<std::string>{}, Scan("sub", "*.*", 0));
  ASSERT_EQ(0, chdir(cwd));
}

TEST_F(DirScan, EntryFields) {
  SysFileFind* f = SysFileFindOpen(t_.path().c_str(), "*.*", 0x16, 0);
  ASSERT_NE(nullptr, f);
  SysFileFindEntry e;
  int seen = 0;
  while (SysFileFindNext(f, &e) == 1) {
    struct stat st;
    // The entry holds a bare name, so it has to be joined to the directory before stat.
    ASSERT_EQ(0, stat(t_.File(e.name).c_str(), &st)) << e.name;
    std::string n = e.name;
    uint32_t want = S_ISDIR(st.st_mode) ? kSysFindDirectory : 0;
    if (n[0] == '.' && n != "." && n != "..") want |= kSysFindHidden;
    // The normal flag stands only when no other does: "a.txt" has it, while ".hdir" has the
    // directory and hidden flags together.
    if (want == 0) want = kSysFindNormal;
    EXPECT_EQ(want, e.attrs) << n;
    if (!S_ISDIR(st.st_mode)) {
      EXPECT_EQ(n.size(), e.size) << n;   // each file holds its name
    }
    // ".." is the shared temporary folder: other processes change its
    // time between the scan and the stat.
    if (n == "..") EXPECT_NE(0u, e.writeTime);
    else
      EXPECT_EQ(uint64_t(st.st_mtim.tv_sec) * 10000000 + uint64_t(st.st_mtim.tv_nsec) / 100 +
                    116444736000000000ull,
                e.writeTime) << n;
    EXPECT_NE(0u, e.accessTime);
    // Linux's struct stat has no creation time to compare with, so a nonzero value is all that is
    // asked.
    EXPECT_NE(0u, e.createTime);
    ++seen;
  }
  // The count also catches an entry returned twice, which the set in Scan would hide.
  EXPECT_EQ(12, seen);   // seven files, three directories, "." and ".."
  SysFileFindClose(f);
}

TEST_F(DirScan, MissingDirectoryAndLongPaths) {
  // A missing directory is not an open error: Scan still expects a handle, and the first step
  // reports the end.
  EXPECT_EQ(std::set<std::string>{}, Scan(t_.File("none").c_str(), "*.*", 0x16));
  // Each part is short enough alone; the joined path, at least 260 characters, is what gets
  // refused.
  EXPECT_EQ(nullptr, SysFileFindOpen(std::string(250, 'd').c_str(), "0123456789", 0, 0));
  EXPECT_EQ(nullptr, SysFileFindOpen(nullptr, std::string(256, 'p').c_str(), 0, 0));
  // 255 characters is the longest accepted pattern, one less than the refused one above.
  SysFileFind* ok = SysFileFindOpen(nullptr, std::string(255, 'p').c_str(), 0, 0);
  EXPECT_NE(nullptr, ok);
  SysFileFindClose(ok);
  SysFileFindClose(nullptr);
}

TEST(Dirs, MakeRemoveTempCurrent) {
  TestTempDir t;
  std::string d = t.File("new");
  EXPECT_EQ(0, SysFileMakeDir(d.c_str(), 0));
  EXPECT_EQ(-kWinErrAlreadyExists, SysFileMakeDir(d.c_str(), 0));
  // A missing parent gives path-not-found, while removing a directory that is itself missing,
  // further down, gives file-not-found.
  EXPECT_EQ(-kWinErrPathNotFound, SysFileMakeDir(t.File("a\\b").c_str(), 0));
  EXPECT_EQ(0, SysFileMakeDir((d + "\\inner").c_str(), 0));   // '\' separates too
  struct stat st;
  EXPECT_EQ(0, stat((d + "/inner").c_str(), &st));
  // Must come while "inner" still exists; once that is removed, the same call succeeds.
  EXPECT_EQ(-kWinErrDirNotEmpty, SysFileRemoveDir(d.c_str(), 0));
  EXPECT_EQ(0, SysFileRemoveDir((d + "/inner").c_str(), 0));
  EXPECT_EQ(0, SysFileRemoveDir(d.c_str(), 0));
  EXPECT_EQ(-kWinErrFileNotFound, SysFileRemoveDir(d.c_str(), 0));
  EXPECT_EQ(-kWinErrFilenameExcedRange, SysFileMakeDir(std::string(300, 'x').c_str(), 0));

  char buf[256], want[4096];
  ASSERT_NE(nullptr, getcwd(want, sizeof want));
  // The result is the length without the terminator, as strlen counts it.
  EXPECT_EQ(int(strlen(want)), SysFileCurDir(buf, 0));
  EXPECT_STREQ(want, buf);
  int n = SysFileTempDir(buf, 0);
  // Has to stop the test on failure, because buf[n - 1] would otherwise index before the buffer.
  ASSERT_GT(n, 0);
  EXPECT_EQ('/', buf[n - 1]);
  EXPECT_EQ(0, stat(buf, &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
