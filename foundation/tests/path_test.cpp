// path_test.cpp - path splitting and the added separator.
#include "foundation/path.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "foundation/syserr.h"

namespace {

// Runs SysFilePathSplit and SysFilePathAddSlash over tables of paths and compares the resulting
// strings exactly. Each split is done twice, into a separate buffer and then in place, and both
// must agree. The remaining checks sit at the buffer limits, one byte too short and exactly
// enough, where both functions must count the terminator.
TEST(PathSplit, Parts) {
  struct Case { const char* path; int flags; const char* want; };
  // As the rows show, 4 gives the name, 5 the name without extension, 6 the extension alone, 3 the
  // directory with its separator, and 11, which is 3 plus 8, the directory without it.
  const Case kCases[] = {
      {"C:\\data\\base.ca1", 4, "base.ca1"},
      {"C:\\data\\base.ca1", 5, "base"},
      {"C:\\data\\base.ca1", 6, "ca1"},
      {"C:\\data\\base.ca1", 3, "C:\\data\\"},
      {"C:\\data\\base.ca1", 11, "C:\\data"},
      {"C:\\data\\base.ca1", 1, "C:\\data\\base"},
      {"/srv/t52/base.ca1", 4, "base.ca1"},
      {"/srv/t52/base.ca1", 3, "/srv/t52/"},
      {"/srv/t52/base.ca1", 11, "/srv/t52"},
      {"/srv\\mixed/x.y", 3, "/srv\\mixed/"},
      {"/base.ca1", 11, "/"},             // a root keeps its separator
      {"\\base.ca1", 11, "\\"},
      {"/base.ca1", 3, "/"},
      {"base.ca1", 3, ""},
      {"base.ca1", 11, ""},
      {"base", 6, ""},                    // no extension
      {"base", 5, "base"},
      {"/my.dir/base", 6, ""},            // a '.' of a directory is no extension
      {"/my.dir/base", 1, "/my.dir/base"},
      {"/my.dir/base", 5, "base"},
      {"a.b.c", 6, "c"},
      {"a.b.c", 5, "a.b"},
      {"/data/", 4, ""},
      {"/data/", 11, "/data"},
      {"", 4, ""},
      {"", 11, ""},
      {"x.y", 0, "x.y"},                  // no part chosen: unchanged
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " flags " + std::to_string(c.flags));
    char in[64], out[64];
    strcpy(in, c.path);
    EXPECT_STREQ(c.want, SysFilePathSplit(in, out, sizeof out, c.flags));
    EXPECT_STREQ(c.path, in);             // the source is left alone
    // A null output makes the split overwrite in, so this call has to follow the check that the
    // source was unchanged.
    char* r = SysFilePathSplit(in, nullptr, 0, c.flags);
    EXPECT_EQ(in, r);                     // in place
    EXPECT_STREQ(c.want, in);
  }
}

TEST(PathSplit, OutputTooSmall) {
  char in[] = "/data/base.ca1";
  char out[9] = "junk";
  EXPECT_EQ(nullptr, SysFilePathSplit(in, out, 8, 4));   // "base.ca1" needs 9
  // Failure empties the output, so the old "junk" must be gone.
  EXPECT_STREQ("", out);
  EXPECT_STREQ("base.ca1", SysFilePathSplit(in, out, 9, 4) ? out : "");
}

TEST(PathAddSlash, Cases) {
  struct Case { const char* path; const char* want; };
  // An empty path stays empty instead of turning into the root "/".
  const Case kCases[] = {
      {"", ""}, {"/data", "/data/"}, {"/data/", "/data/"}, {"C:\\data\\", "C:\\data\\"},
      {"rel", "rel/"}, {"x:", "x:/"},
  };
  for (const Case& c : kCases) {
    char p[32];
    strcpy(p, c.path);
    EXPECT_EQ(0, SysFilePathAddSlash(p, sizeof p));
    EXPECT_STREQ(c.want, p) << c.path;
  }
  char full[5] = "abcd";
  // Four characters, the separator and the terminator need 6 bytes; with 5 the path is refused and
  // kept whole.
  EXPECT_EQ(-kSysErrGeneric, SysFilePathAddSlash(full, sizeof full));
  EXPECT_STREQ("abcd", full);
  char fits[6] = "abcd";
  EXPECT_EQ(0, SysFilePathAddSlash(fits, sizeof fits));
  EXPECT_STREQ("abcd/", fits);
}

}  // namespace
