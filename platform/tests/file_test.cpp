// Pieces of the platform file layer that the foundation calls do not show.
#include "platform/pf_file.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <gtest/gtest.h>

#include "platform/pf_winerr.h"
#include "testing/tempdir.h"

namespace {

// Exercises syncing, opening, replacing and reserving space on real files in a temporary
// directory, then checks the outcome with stat or by reading the bytes back. Most tests run a
// table of cases under SCOPED_TRACE, so a failure names its row. The Open helper gives handles for
// reading and writing, and Slurp reads contents through a plain stream, independent of the layer
// under test. Handles are closed before contents or modes are checked.
TEST(PfFileSyncDir, SyncsTheDirectoryOfAName) {
  TestTempDir dir;
  std::ofstream(dir.File("log.tl1")) << "x";
  struct Case { std::string name; int rc; };
  const Case kCases[] = {
      {dir.File("log.tl1"), 0},
      {dir.File("deleted.tlx"), 0},   // the file itself need not exist any more
      {dir.File("missing/log.tl1"), -kWinErrPathNotFound},
      {"relative-name", 0},           // the current directory
      {"", -kWinErrPathNotFound},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rc, PfFileSyncDir(c.name.c_str()));
  }
}

TEST(PfFileFd, OnlyFileHandlesHaveOne) {
  TestTempDir dir;
  tSysHandle h;
  PfFileOpenSpec spec;
  spec.access = kPfAccessRead | kPfAccessWrite;
  spec.create = PfCreate::kCreateNew;
  ASSERT_EQ(0, PfFileOpen(&h, dir.File("f").c_str(), spec));
  EXPECT_GE(PfFileFd(h), 0);
  EXPECT_NE(0, PfFileFd(h));
  PfClose(h);
  EXPECT_EQ(-1, PfFileFd(kSysNullHandle));
  // This object is not null but of another kind, so the calls must look at the kind before using
  // it as a file. It lives on the stack and is not passed to PfClose.
  PfObject other(PfObject::Kind::kOther);
  EXPECT_EQ(-1, PfFileFd(&other));
  uint64_t size = 0;
  EXPECT_EQ(-kWinErrInvalidHandle, PfFileSize(&other, &size));   // not a file
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Fields of spec not set here keep their defaults, including whatever governs sharing, which the
// replace test depends on.
int Open(tSysHandle* h, const std::string& path, PfCreate create, uint32_t options = 0) {
  PfFileOpenSpec spec;
  spec.access = kPfAccessRead | kPfAccessWrite;
  spec.create = create;
  spec.options = options;
  return PfFileOpen(h, path.c_str(), spec);
}

TEST(PfFileOpen, OwnerOnlyCreatesMode0600AndKeepsExistingModes) {
  TestTempDir dir;
  struct Case { const char* name; uint32_t options; bool existing; mode_t want; };
  // The umask can only be read by setting it, so it is cleared here and put back at once. With a
  // umask of 022, the plain case expects 0666 & ~022 = 0644.
  const mode_t umaskNow = ::umask(0);
  ::umask(umaskNow);
  const Case kCases[] = {
      {"private", kPfOptOwnerOnly, false, 0600},
      {"plain", 0, false, mode_t(0666 & ~umaskNow)},
      {"kept", kPfOptOwnerOnly, true, 0644},   // an existing file keeps its mode
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.name);
    if (c.existing) {
      std::ofstream(path) << "x";
      ASSERT_EQ(0, ::chmod(path.c_str(), 0644));
    }
    tSysHandle h;
    // kOpenAlways creates the first two files and opens the third, so one call covers both new and
    // existing names.
    ASSERT_EQ(0, Open(&h, path, PfCreate::kOpenAlways, c.options));
    PfClose(h);
    struct stat st{};
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(c.want, st.st_mode & 0777);
  }
}

TEST(PfFileReplace, ReplacesInOneStepAndRefusesOpenNames) {
  TestTempDir dir;
  const std::string from = dir.File("new.tmp"), to = dir.File("cfg");
  std::ofstream(from) << "new";
  std::ofstream(to) << "old";

  // An open handle on either name refuses the replace and changes nothing.
  for (const std::string* held : {&from, &to}) {
    SCOPED_TRACE(*held);
    tSysHandle h;
    ASSERT_EQ(0, Open(&h, *held, PfCreate::kOpenExisting));
    // The handle belongs to this same process, so the refusal does not depend on another process
    // holding the file. Each round holds just one of the names, which shows that either is enough.
    EXPECT_EQ(-kWinErrSharingViolation, PfFileReplace(from.c_str(), to.c_str()));
    PfClose(h);
    EXPECT_EQ("new", Slurp(from));
    EXPECT_EQ("old", Slurp(to));
  }

  ASSERT_EQ(0, PfFileReplace(from.c_str(), to.c_str()));
  EXPECT_EQ("new", Slurp(to));
  struct stat st{};
  EXPECT_NE(0, ::stat(from.c_str(), &st));   // the source name is gone
  EXPECT_EQ(0, PfFileSyncDir(to.c_str()));

  // A missing target is simply created.
  std::ofstream(from) << "again";
  // The first replace used up the source name, so the file was written again before this call.
  ASSERT_EQ(0, PfFileReplace(from.c_str(), dir.File("fresh").c_str()));
  EXPECT_EQ("again", Slurp(dir.File("fresh")));
}

TEST(PfFileReplace, Errors) {
  TestTempDir dir;
  const std::string file = dir.File("f");
  std::ofstream(file) << "f";
  ASSERT_EQ(0, ::mkdir(dir.File("sub").c_str(), 0700));
  struct Case { std::string from, to; int rc; };
  // A missing source differs from a missing directory on either side. A directory as target is
  // refused as access denied, and an empty name on either side counts as a path not found.
  const Case kCases[] = {
      {dir.File("missing"), dir.File("x"), -kWinErrFileNotFound},
      {dir.File("nodir/missing"), dir.File("x"), -kWinErrPathNotFound},
      {file, dir.File("nodir/x"), -kWinErrPathNotFound},
      {file, dir.File("sub"), -kWinErrAccessDenied},
      {"", file, -kWinErrPathNotFound},
      {file, "", -kWinErrPathNotFound},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    EXPECT_EQ(c.rc, PfFileReplace(c.from.c_str(), c.to.c_str()));
    // The file is the source in some rows and the target in another; a failed replace must leave
    // it whole in both roles.
    EXPECT_EQ("f", Slurp(file));
  }
  // Null is tested outside the table because a std::string cannot be built from a null pointer.
  EXPECT_EQ(-kWinErrInvalidParameter, PfFileReplace(nullptr, file.c_str()));
}

TEST(PfFileAllocate, ReservesTheRangeAndKeepsTheData) {
  TestTempDir dir;
  tSysHandle h;
  PfFileOpenSpec spec;
  spec.access = kPfAccessRead | kPfAccessWrite;
  spec.create = PfCreate::kCreateNew;
  ASSERT_EQ(0, PfFileOpen(&h, dir.File("a").c_str(), spec));
  ASSERT_EQ(4, PfFileWriteAt(h, "abcd", 4, 0));
  // Only 4 bytes exist so far, so reserving 1 << 20 = 1048576 bytes from offset 0 also grows the
  // file to that size.
  EXPECT_EQ(0, PfFileAllocate(h, 0, 1 << 20));
  uint64_t size = 0;
  ASSERT_EQ(0, PfFileSize(h, &size));
  EXPECT_EQ(uint64_t(1) << 20, size);
  char buf[8] = {};
  EXPECT_EQ(8, PfFileReadAt(h, buf, 8, 0));
  // Bytes 4 to 7 were never written and must read as zero. The explicit lengths keep those zero
  // bytes in the comparison, where a plain C string would stop at the first one.
  EXPECT_EQ(std::string("abcd", 4) + std::string(4, '\0'), std::string(buf, 8));
  EXPECT_EQ(0, PfFileAllocate(h, 100, 0));    // nothing to do
  EXPECT_EQ(0, PfFileAllocate(h, 0, 4096));   // inside: the size stays
  ASSERT_EQ(0, PfFileSize(h, &size));
  EXPECT_EQ(uint64_t(1) << 20, size);
  PfClose(h);

  spec.access = kPfAccessRead;
  // The file exists by now, so kCreateNew from the first open must give way to kOpenExisting.
  spec.create = PfCreate::kOpenExisting;
  ASSERT_EQ(0, PfFileOpen(&h, dir.File("a").c_str(), spec));
  // The range lies inside the file and would not change its size, yet a handle without write
  // access is still refused.
  EXPECT_EQ(-kWinErrAccessDenied, PfFileAllocate(h, 0, 8192));
  PfClose(h);
  EXPECT_EQ(-kWinErrInvalidHandle, PfFileAllocate(kSysNullHandle, 0, 1));
}

}  // namespace
