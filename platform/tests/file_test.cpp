// Pieces of the platform file layer that the foundation calls do not show.
#include "platform/pf_file.h"

#include <fstream>
#include <gtest/gtest.h>

#include "platform/pf_winerr.h"
#include "testing/tempdir.h"

namespace {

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
  PfObject other(PfObject::Kind::kOther);
  EXPECT_EQ(-1, PfFileFd(&other));
  uint64_t size = 0;
  EXPECT_EQ(-kWinErrInvalidHandle, PfFileSize(&other, &size));   // not a file
}

TEST(PfFileAllocate, ReservesTheRangeAndKeepsTheData) {
  TestTempDir dir;
  tSysHandle h;
  PfFileOpenSpec spec;
  spec.access = kPfAccessRead | kPfAccessWrite;
  spec.create = PfCreate::kCreateNew;
  ASSERT_EQ(0, PfFileOpen(&h, dir.File("a").c_str(), spec));
  ASSERT_EQ(4, PfFileWriteAt(h, "abcd", 4, 0));
  EXPECT_EQ(0, PfFileAllocate(h, 0, 1 << 20));
  uint64_t size = 0;
  ASSERT_EQ(0, PfFileSize(h, &size));
  EXPECT_EQ(uint64_t(1) << 20, size);
  char buf[8] = {};
  EXPECT_EQ(8, PfFileReadAt(h, buf, 8, 0));
  EXPECT_EQ(std::string("abcd", 4) + std::string(4, '\0'), std::string(buf, 8));
  EXPECT_EQ(0, PfFileAllocate(h, 100, 0));    // nothing to do
  EXPECT_EQ(0, PfFileAllocate(h, 0, 4096));   // inside: the size stays
  ASSERT_EQ(0, PfFileSize(h, &size));
  EXPECT_EQ(uint64_t(1) << 20, size);
  PfClose(h);

  spec.access = kPfAccessRead;
  spec.create = PfCreate::kOpenExisting;
  ASSERT_EQ(0, PfFileOpen(&h, dir.File("a").c_str(), spec));
  EXPECT_EQ(-kWinErrAccessDenied, PfFileAllocate(h, 0, 8192));
  PfClose(h);
  EXPECT_EQ(-kWinErrInvalidHandle, PfFileAllocate(kSysNullHandle, 0, 1));
}

}  // namespace
