// mkarea_test.cpp - the t52_mkarea program: its options and exit codes,
// and that what it writes opens cleanly and closes cleanly again.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "engine/enghooks.h"
#include "engine/freespace.h"
#include "engine/tests/engtest.h"

namespace {

struct ToolRun {
  int code;
  std::string out;
};

// Runs the tool through the shell and gathers what it prints. The arguments are not quoted, so the
// shell splits them at blanks: the case with base given twice relies on this, and a path with a
// blank in it would arrive as two. popen reads standard output only, hence the 2>&1 that brings
// error messages into out.
ToolRun Mkarea(const std::string& args) {
  std::string cmd = std::string(T52_MKAREA) + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ToolRun r{-1, ""};
  if (!p) return r;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  int st = pclose(p);
  // pclose gives a wait status, not an exit code. A run ended by a signal leaves -1, the same as a
  // failed popen, and no case expects that value.
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(Mkarea, OptionsAndExitCodes) {
  TestTempDir dir;
  const std::string base = dir.File("demo");
  struct Case { std::string args; int code; const char* text; };
  // The order matters from the ".ca1" case on: it creates the file that the next case must find
  // existing. That next case passes the bare base, so it also shows that PATH with and without
  // ".ca1" names the same file.
  const Case kCases[] = {
      {"--help", 0, "file numbers 40 to 16000 free"},
      {"", 2, "PATH is missing"},
      {base + " --size-kb 10", 2, "at least 16"},
      {base + " --size-kb x", 2, "--size-kb"},
      {base + " --charset 2", 2, "character-set code"},
      {base + " --format D", 2, "E or F"},
      {base + " --bogus", 2, "unknown option"},
      {base + " " + base, 2, "one PATH only"},
      {base + ".ca1 --size-kb 64 --charset 47", 0, "32 segments (64 KB), character set 47"},
      {base, 1, "the file exists"},
      {dir.File("missing/x"), 1, "cannot be created"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.args);
    ToolRun r = Mkarea(k.args);
    EXPECT_EQ(k.code, r.code) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(k.text)) << r.out;
  }
  // 64 KB in 32 segments makes 2 KB a segment.
  EXPECT_EQ(32u * kSegSize, TestReadFile(base + ".ca1").size());
}

TEST(Mkarea, OutputOpensCleanly) {
  for (const char* format : {"E", "F"}) {
    SCOPED_TRACE(format);
    TestArea t;
    ToolRun r = Mkarea(t.Base() + " --format " + format);
    ASSERT_EQ(0, r.code) << r.out;
    std::string file = TestReadFile(t.File1());
    // Without --size-kb the area gets 512 segments. These bytes are read before the open, so the
    // checksum test below judges what the tool itself wrote.
    ASSERT_EQ(512u * kSegSize, file.size());
    EXPECT_EQ(1, AreaHeaderCrcOk(reinterpret_cast<const uint8_t*>(file.data())));
    ASSERT_EQ(kAreaOpenOk, t.Open());
    EXPECT_EQ(0, t.eng()->leftOpen);
    EXPECT_EQ(0, t.eng()->markerFound);
    EXPECT_EQ(0, t.eng()->protKeepRaw);   // the F field decodes (an empty text)
    EXPECT_EQ(512u, t.eng()->hdr.size);
    // Segments 1 to 3 are in use, so 512 - 3 = 509 are free and the first free one is 4.
    EXPECT_EQ(509u, t.eng()->hdr.freeCount);
    EXPECT_EQ(4u, t.eng()->hdr.freeStart);
    SrvSession* s = t.Session(0);
    EXPECT_EQ(0u, TestRequest([&] {
      s->eng->expectedTree = 0;
      EXPECT_EQ(kSegTypeRootLeaf, SegHeaderGet(SegFrame(t.a, SegReadCache(s, 2))).type);
      EXPECT_EQ(kSegTypeFreeTable, SegHeaderGet(SegFrame(t.a, SegReadCache(s, 4))).type);
      EXPECT_EQ(kSegTypeFree, SegHeaderGet(SegFrame(t.a, SegReadCache(s, 512))).type);
      SegUnLock(s, -1);
    }));
    t.Close();
    // Read again, because the string still holds the bytes from before the open.
    file = TestReadFile(t.File1());
    EXPECT_EQ(1, file[14]);   // closed cleanly
    EXPECT_EQ(1, AreaHeaderCrcOk(reinterpret_cast<const uint8_t*>(file.data())));
  }
}

// The stored free table is what the free-space manager reads: its check
// load finds no error, and the counts agree with the header.
TEST(Mkarea, FreeTableLoadsCleanInTheManager) {
  // The hooks go in before the open, so that the engine has its free-space manager when line by
  // line checks begin below.
  SegFreeMgrInstall();
  TestArea t;
  ToolRun r = Mkarea(t.Base() + " --size-kb 20000");
  ASSERT_EQ(0, r.code) << r.out;
  ASSERT_EQ(kAreaOpenOk, t.Open());
  ASSERT_NE(nullptr, t.eng()->freeMgr);
  // A second manager, apart from the engine's own, does the check load.
  cSrvSegFreeMgr* check = SegFreeMgrCreate(t.a);
  ASSERT_NE(nullptr, check);
  EXPECT_EQ(0, SegFreeMgrLoad(check, 1));
  uint32_t segments = 0, free = 0;
  SegFreeMgrGetCounts(check, &segments, &free);
  // 20000 KB at 2 KB a segment is 10000, less the three in use is 9997.
  EXPECT_EQ(10000u, segments);
  EXPECT_EQ(9997u, free);
  // The last argument is the state asked about, 0 for free and 1 for used; the result is 1 when
  // the segment is in that state.
  EXPECT_EQ(1, SegFreeMgrTest(check, 4, 0));       // the table's own segment is free
  EXPECT_EQ(1, SegFreeMgrTest(check, 10000, 0));
  EXPECT_EQ(1, SegFreeMgrTest(check, 3, 1));       // the bitmap is used
  SegFreeMgrDestroy(check);
  t.Destroy();
  EngSetFreeSpaceHooks(nullptr);
  EXPECT_EQ(std::string::npos, TestReadFile(t.Base() + ".err").find("Free table"));
}

}  // namespace
