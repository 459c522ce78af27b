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

}  // namespace
