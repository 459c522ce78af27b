// files_test.cpp - the installer's names, current directory and scan, on
// real files in a private directory; times against the system's own stat.
#include "installer/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "testing/tempdir.h"

namespace {

namespace fs = std::filesystem;

// Checks the installer's file-name conversion, current directory and directory scan against real
// files. The name tests work on small buffers alone, while the scan tests share a fixture that
// fills a private directory before each test. Its Names helper gathers a whole scan into a set, so
// the order in which the system lists files does not matter. The time tests build on that fixture,
// fix the time zone and compare the scan's stamps with statx results converted by Packed.
TEST(InstFileNameTest, InAndOut) {
  struct Case { const char* name; uint32_t flags; const char* in; };
  const Case kCases[] = {
      {"plain/name.txt", 0, "plain/name.txt"},
      {"a\\b\\c.exe", 0, "a\\b\\c.exe"},              // bytes as they are
      {"\xA3pfel", 0, "\xA3pfel"},                    // no code-page conversion
      {"\xA3pfel", kSysFileNameProg, "\x84pfel"},     // program 'ä' -> OEM
      {"\xA3pfel", kSysFileTimeUtc, "\xA3pfel"},
      {"", kSysFileNameProg, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    char buf[64];
    ASSERT_EQ(buf, InstFileNameIn(c.name, buf, sizeof buf, c.flags));
    EXPECT_STREQ(c.in, buf);
    char back[64];
    EXPECT_EQ(std::strlen(c.name), InstFileNameOut(back, buf, c.flags, sizeof back));
    EXPECT_STREQ(c.name, back);   // out undoes in
  }
}

TEST(InstFileNameTest, InRefusesWhatDoesNotFitAndOutCuts) {
  // Filled beforehand so that the empty string after the refusal shows the buffer was cleared.
  // Five bytes hold four characters and the terminator: "abcd" just fits, "abcde" does not.
  char buf[5] = "xxxx";
  EXPECT_EQ(nullptr, InstFileNameIn("abcde", buf, sizeof buf, 0));
  EXPECT_STREQ("", buf);
  EXPECT_EQ(buf, InstFileNameIn("abcd", buf, sizeof buf, 0));
  EXPECT_EQ(nullptr, InstFileNameIn(nullptr, buf, sizeof buf, 0));

  char out[5];
  EXPECT_EQ(4u, InstFileNameOut(out, "\xA3\xA3\xA3\xA3\xA3\xA3", kSysFileNameProg, sizeof out));
  EXPECT_STREQ("\x84\x84\x84\x84", out);   // cut, then swapped
  EXPECT_EQ(0u, InstFileNameOut(out, "abc", 0, 0));
  EXPECT_EQ(0u, InstFileNameOut(out, nullptr, 0, sizeof out));
  EXPECT_STREQ("", out);
}

// Runs in a directory of the test's own and goes back afterwards.
class InDirectory {
 public:
  // old_ is initialised before the body changes the directory, so it holds the place to return to.
  explicit InDirectory(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
  ~InDirectory() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(InstFileNameTest, CurrentDirectoryIsNeverCut) {
  TestTempDir t;
  // Deeper than 256 characters.
  fs::path deep = t.path();
  while (deep.string().size() < 400) deep /= std::string(60, 'd');
  fs::create_directories(deep);
  // Declared after t and so destroyed before it: the process has left the directory by the time t
  // goes.
  InDirectory in(deep);
  char buf[4096];
  const int n = InstFileCurDir(buf, sizeof buf, 0);
  ASSERT_EQ(int(fs::current_path().string().size()), n);
  EXPECT_EQ(fs::current_path().string(), buf);
  // The preset "x" shows that a refusal empties the buffer and leaves no part of the path in it.
  char small[100] = "x";
  EXPECT_EQ(-122, InstFileCurDir(small, sizeof small, 0));
  EXPECT_STREQ("", small);
}

void Touch(const fs::path& p, size_t bytes = 0) {
  std::ofstream(p) << std::string(bytes, 'x');
}

class InstFindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = t_.path();
    Touch(dir_ / "a.txt", 5);
    Touch(dir_ / "b.log");
    Touch(dir_ / "noext");
    Touch(dir_ / ".hidden");
    Touch(dir_ / "ro.txt");
    // Leaves mode 0440. The missing write permission is what AttributesAndSize expects to see as
    // kPfAttrReadOnly.
    fs::permissions(dir_ / "ro.txt", fs::perms::owner_read | fs::perms::group_read);
    fs::create_directory(dir_ / "sub");
    Touch(dir_ / std::string(200, 'L'));
  }

  std::set<std::string> Names(const std::string& pattern, uint32_t mask) {
    std::set<std::string> out;
    InstFind* f = InstFindOpen(pattern.c_str(), mask, 0);
    // A non-fatal check with an explicit return, because gtest's ASSERT macros only work in
    // functions returning void.
    EXPECT_NE(nullptr, f);
    if (f == nullptr) return out;
    InstFindEntry e;
    while (InstFindNext(f, &e) == 1) out.insert(e.name);
    EXPECT_EQ(0, InstFindNext(f, &e));   // stays at the end
    InstFindClose(f);
    return out;
  }

  TestTempDir t_;
  fs::path dir_;
};

TEST_F(InstFindTest, MaskAndPatternTable) {
  // The entry returns only the first 127 of the file's 200 characters. Matching still uses the
  // full name, as the row with all 200 in its pattern shows.
  const std::string cut(127, 'L');
  using S = std::set<std::string>;
  struct Case { std::string pattern; uint32_t mask; S want; };
  const std::string d = dir_.string() + "/";
  // Mask 0 finds plain files, read-only ones included; 0x10 adds directories with "." and "..",
  // and 0x02 adds hidden files. The rows also pin that "*.*" matches a name without a dot, that
  // case is ignored and that '?' needs a character to match.
  const Case kCases[] = {
      {d + "*.*", 0, {"a.txt", "b.log", "noext", "ro.txt", cut}},
      {d + "*", 0, {"a.txt", "b.log", "noext", "ro.txt", cut}},
      {d + "*.*", 0x10, {".", "..", "a.txt", "b.log", "noext", "ro.txt", "sub", cut}},
      {d + "*.*", 0x02, {".hidden", "a.txt", "b.log", "noext", "ro.txt", cut}},
      {d + "*.txt", 0, {"a.txt", "ro.txt"}},
      {d + "?.TXT", 0, {"a.txt"}},
      {d + "*e*", 0, {"noext"}},
      {d + "noext", 0, {"noext"}},
      {d + ".hidden", 0, {}},
      {d + ".hidden", 0x02, {".hidden"}},
      {d + "sub", 0, {}},
      {d + "sub", 0x10, {"sub"}},
      {d + "missing", 0, {}},
      {d + "*.txt?", 0, {}},
      {d + std::string(200, 'L'), 0, {cut}},
      {dir_.string() + "\\a.txt", 0, {"a.txt"}},   // '\' separates too
      {d + "nodir/*.*", 0x16, {}},                  // a missing directory finds nothing
  };
  for (const Case& c : kCases) {
    // Shows the pattern without the directory. The size test is there because substr throws when
    // its start lies beyond the end of the string.
    SCOPED_TRACE(c.pattern.substr(d.size() > c.pattern.size() ? 0 : d.size()) + " mask " +
                 std::to_string(c.mask));
    EXPECT_EQ(c.want, Names(c.pattern, c.mask));
  }
}

TEST_F(InstFindTest, EmptyPatternScansTheCurrentDirectory) {
  InDirectory in(dir_);
  for (const char* p : {static_cast<const char*>(nullptr), ""}) {
    InstFind* f = InstFindOpen(p, 0, 0);
    ASSERT_NE(nullptr, f);
    EXPECT_STREQ("*.*", f->pattern);
    InstFindClose(f);
  }
  // The five are a.txt, b.log, noext, ro.txt and the long name; .hidden and sub stay out under
  // mask 0.
  EXPECT_EQ(5u, Names("", 0).size());
}

TEST_F(InstFindTest, LongPatternIsHeldWhole) {
  fs::path deep = dir_;
  while (deep.string().size() < 300) deep /= std::string(50, 'p');
  fs::create_directories(deep);
  Touch(deep / "t52_svc");
  const std::string pattern = (deep / "t52_svc").string();
  // Guards the test's own premise: with a short temporary path the loop must still have built a
  // pattern of more than 300 characters.
  ASSERT_GT(pattern.size(), 300u);
  InstFind* f = InstFindOpen(pattern.c_str(), 0, 0);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(pattern, f->pattern);
  InstFindEntry e;
  EXPECT_EQ(1, InstFindNext(f, &e));
  EXPECT_STREQ("t52_svc", e.name);
  InstFindClose(f);
}

TEST_F(InstFindTest, NameFlagsConvertBothWays) {
  Touch(dir_ / "\x84pfel");   // OEM 'ä' on disk
  // The pattern is given in the program's character set and the file has the OEM byte, so a match
  // proves that the pattern is converted before the comparison.
  InstFind* f = InstFindOpen((dir_.string() + "/\xA3*").c_str(), 0, kSysFileNameProg);
  ASSERT_NE(nullptr, f);
  InstFindEntry e;
  ASSERT_EQ(1, InstFindNext(f, &e));
  EXPECT_STREQ("\xA3pfel", e.name);   // back in the program's set
  InstFindClose(f);
  // Closing null must do nothing.
  InstFindClose(nullptr);
}

TEST_F(InstFindTest, AttributesAndSize) {
  fs::resize_file(dir_ / "b.log", (uint64_t(1) << 32) + 3);   // sparse
  struct Case { const char* name; uint32_t mask; uint32_t attrs; uint32_t size; };
  // attrs is compared as a whole, so a read-only, directory or hidden entry must not carry
  // kPfAttrNormal as well.
  const Case kCases[] = {
      {"a.txt", 0, kPfAttrNormal, 5},
      {"b.log", 0, kPfAttrNormal, 3},   // the low 32 bits
      {"ro.txt", 0, kPfAttrReadOnly, 0},
      {"sub", 0x10, kPfAttrDirectory, 0},
      {".hidden", 0x02, kPfAttrHidden, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    InstFind* f = InstFindOpen((dir_ / c.name).c_str(), c.mask, 0);
    ASSERT_NE(nullptr, f);
    InstFindEntry e;
    ASSERT_EQ(1, InstFindNext(f, &e));
    EXPECT_EQ(c.attrs, e.attrs);
    EXPECT_EQ(c.size, e.size);
    InstFindClose(f);
  }
}

// A zone two hours east of UTC, without daylight time, for one test.
class InstFindTimesTest : public InstFindTest {
 protected:
  void SetUp() override {
    InstFindTest::SetUp();
    const char* tz = std::getenv("TZ");
    had_ = tz != nullptr;
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    // had_ keeps an unset variable apart from an empty one, so TearDown can restore either.
    if (had_) old_ = tz;
    // POSIX zone strings count hours west of UTC as positive, so -2 means two hours ahead.
    setenv("TZ", "XET-2", 1);
  }
  void TearDown() override {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
  }
  bool had_ = false;
  std::string old_;
};

// The packed form of a Unix time shifted by offset seconds.
void Packed(int64_t unixSec, int offset, SysDate* d, SysClock* c) {
  // Adding the offset and converting with gmtime_r keeps the expected value independent of TZ.
  // tm_year counts from 1900, so 2021 gives 121, and tm_mon starts at 0, hence the + 1.
  time_t s = time_t(unixSec + offset);
  struct tm tm;
  gmtime_r(&s, &tm);
  *d = SysDate{uint8_t(tm.tm_year), uint8_t(tm.tm_mon + 1), uint8_t(tm.tm_mday), 0};
  *c = SysClock{uint8_t(tm.tm_hour), uint8_t(tm.tm_min), uint8_t(tm.tm_sec), 0};
}

// Compares all bytes, so the last field, which Packed sets to 0, must be 0 in the scan's entry
// too.
bool Same(SysDate a, SysDate b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool Same(SysClock a, SysClock b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST_F(InstFindTimesTest, StampsAgainstStatLocalAndUtc) {
  const fs::path p = dir_ / "a.txt";
  // Write 2021-06-15 12:34:56.789 UTC, access 2020-01-02 03:04:05.5 UTC.
  struct timespec ts[2] = {{1577934245, 500000000}, {1623760496, 789000000}};
  // utimensat takes the access time first and the write time second.
  ASSERT_EQ(0, utimensat(AT_FDCWD, p.c_str(), ts, 0));
  struct statx sx;
  ASSERT_EQ(0, statx(AT_FDCWD, p.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx));
  // Not every file system records a birth time; without one the scan is expected to give the write
  // time as the creation time.
  const int64_t birth = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec;

  for (uint32_t flags : {0u, kSysFileTimeUtc}) {
    SCOPED_TRACE(flags);
    // 7200 seconds are the two hours of the test's zone, so 12:34:56 UTC must read as 14:34:56
    // unless UTC is asked for.
    const int offset = flags ? 0 : 7200;
    InstFind* f = InstFindOpen(p.c_str(), 0, flags);
    ASSERT_NE(nullptr, f);
    InstFindEntry e;
    ASSERT_EQ(1, InstFindNext(f, &e));
    InstFindClose(f);
    SysDate d;
    SysClock c;
    Packed(sx.stx_mtime.tv_sec, offset, &d, &c);
    EXPECT_TRUE(Same(d, e.writeDate));
    EXPECT_TRUE(Same(c, e.writeTime));
    EXPECT_EQ(121, e.writeDate.year);
    EXPECT_EQ(flags ? 12 : 14, e.writeTime.hour);
    // The file's write time has a fraction of .789 s, so a 0 here means the scan drops fractions
    // of a second.
    EXPECT_EQ(0, e.writeTime.hundredths);
    Packed(sx.stx_atime.tv_sec, offset, &d, &c);
    EXPECT_TRUE(Same(d, e.accessDate));
    EXPECT_TRUE(Same(c, e.accessTime));
    Packed(birth, offset, &d, &c);
    EXPECT_TRUE(Same(d, e.createDate));
    EXPECT_TRUE(Same(c, e.createTime));
  }
}

}  // namespace
