// System names and identity values: limits, derived numbers, buffer sizes.
#include "foundation/sysinfo.h"

#include <cstring>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// The 'Z' fill leaves no terminator, so text that was not written or not closed does not pass for
// an empty result. 300 bytes hold the longest text that can be set, 255 characters. The numeric
// result goes to num if the caller wants it.
std::string Get(int type, int64_t* num = nullptr) {
  char buf[300];
  std::memset(buf, 'Z', sizeof buf);
  int64_t n = SysInfoGet(buf, sizeof buf, type);
  if (num != nullptr) *num = n;
  return buf;
}

// Puts the start-up defaults back after a test changed them.
struct IdentityReset {
  // The values outlive a test, and others check the defaults. A destructor restores them even when
  // an ASSERT leaves the test early.
  ~IdentityReset() {
    SysInfoSet("<unknown>", 1);
    SysInfoSet("x.x.xx ", 3);
    SysInfoSet("x.x.xx", 4);
    SysInfoSet("", 7);
    SysInfoSet("", 18);
    SysInfoSet("", 19);
    // Types 8 and 9 take a pointer to a 32-bit number where the others take text.
    int32_t zero = 0;
    SysInfoSet(&zero, 8);
    SysInfoSet(&zero, 9);
  }
};

TEST(SysInfoOsTest, LinuxPassesEveryNtTestAndNoNineXOne) {
  struct Case { uint32_t flags; int want; };
  // One matching flag is enough, and each NT-family flag matches. The 95, 98 and Me flags together
  // do not, nor does an empty set.
  const Case kCases[] = {
      {0x7F, 1}, {kSysOsNt4, 1}, {kSysOsWin2000, 1}, {kSysOsWinXp, 1},
      {kSysOsServer2003, 1}, {kSysOsWin95 | kSysOsWin98 | kSysOsWinMe, 0}, {0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(c.want, SysInfoOsTest(c.flags));
  }
}

TEST(SysInfoOsName, NamesLinuxWithTheKernelVersion) {
  utsname u{};
  ASSERT_EQ(0, ::uname(&u));
  unsigned major = 0, minor = 0;
  // Only the first two numbers count: a release of "6.8.0-45" gives "Linux 6.8".
  ASSERT_EQ(2, std::sscanf(u.release, "%u.%u", &major, &minor));
  char buf[64];
  EXPECT_NE(0, SysInfoOsName(buf, sizeof buf));
  EXPECT_EQ("Linux " + std::to_string(major) + "." + std::to_string(minor), std::string(buf));
  EXPECT_EQ(std::string(buf), Get(kSysInfoOsName));

  // The array is larger than the size passed in, so the bytes behind it show any write past the
  // limit. Size 4 holds "Lin" and the terminator.
  char small[8];
  std::memset(small, 'Z', sizeof small);
  SysInfoOsName(small, 4);
  EXPECT_STREQ("Lin", small);
  EXPECT_EQ('Z', small[4]);   // nothing past the given size
}

TEST(SysInfoComputerName, IsTheShortHostNameCutToTheBuffer) {
  char host[256] = {};
  ASSERT_EQ(0, ::gethostname(host, sizeof host - 1));
  // Takes the part before the first dot, or the whole name if there is none: "web.example" gives
  // "web".
  std::string shortName(host, std::strcspn(host, "."));

  char buf[16 + 4];
  std::memset(buf, 'Z', sizeof buf);
  ASSERT_EQ(1, SysInfoComputerName(buf, 16));
  // Size 16 leaves 15 characters for the name; the four bytes behind it must keep their fill.
  EXPECT_EQ(shortName.substr(0, 15), std::string(buf));
  for (size_t i = 16; i < sizeof buf; ++i) EXPECT_EQ('Z', buf[i]);

  char tiny[4];
  std::memset(tiny, 'Z', sizeof tiny);
  ASSERT_EQ(1, SysInfoComputerName(tiny, 2));
  EXPECT_EQ(shortName.substr(0, 1), std::string(tiny));
  EXPECT_EQ('Z', tiny[2]);
  // Size 0 has no room even for a terminator and is the case that reports failure, while a cut
  // name still returns 1.
  EXPECT_EQ(0, SysInfoComputerName(tiny, 0));
}

TEST(SysInfo, UserNameAndProcessId) {
  char buf[128];
  ASSERT_EQ(1, SysInfoUserName(buf, sizeof buf));
  EXPECT_GT(std::strlen(buf), 0u);
  char cut[3];
  std::memset(cut, 'Z', sizeof cut);
  ASSERT_EQ(1, SysInfoUserName(cut, 2));
  EXPECT_EQ(std::string(buf).substr(0, 1), std::string(cut));
  EXPECT_EQ(uint32_t(::getpid()), SysInfoProcessId());
  // The call returns 0 and must leave the caller's value as it was.
  int32_t v = 7;
  EXPECT_EQ(0, SysInfoStubValue(0, &v));
  EXPECT_EQ(7, v);
}

TEST(SysInfoRemoteClient, ThereIsNoRemoteSession) {
  char name[32], addr[32];
  std::memset(name, 'Z', sizeof name);
  std::memset(addr, 'Z', sizeof addr);
  // A return of 0 still empties both texts, so callers never read leftovers. Null buffers of size
  // 0 are accepted as well.
  EXPECT_EQ(0, SysInfoRemoteClient(name, sizeof name, addr, sizeof addr));
  EXPECT_STREQ("", name);
  EXPECT_STREQ("", addr);
  EXPECT_EQ(0, SysInfoRemoteClient(nullptr, 0, nullptr, 0));
}

TEST(SysInfoSet, TextsUpToTheLimitAreTakenLongerOnesChangeNothing) {
  IdentityReset reset;
  EXPECT_EQ("<unknown>", Get(1));
  EXPECT_EQ("x.x.xx ", Get(3));
  EXPECT_EQ("x.x.xx", Get(4));
  struct Case { int type; size_t limit; const char* before; };
  // The limit is the longest text accepted, without its terminator. One character more is refused
  // and the old value stays, so text is never cut when it is set.
  const Case kCases[] = {
      {1, 23, "<unknown>"}, {3, 11, "x.x.xx "}, {4, 11, "x.x.xx"},
      {7, 7, ""}, {18, 127, ""}, {19, 255, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.type);
    std::string tooLong(c.limit + 1, 'a');
    EXPECT_EQ(0, SysInfoSet(tooLong.c_str(), c.type));
    EXPECT_EQ(c.before, Get(c.type));
    std::string fits(c.limit, 'b');
    EXPECT_NE(0, SysInfoSet(fits.c_str(), c.type));
    EXPECT_EQ(fits, Get(c.type));
  }
  // Types that are not settable, and a null value.
  for (int type : {0, 2, 10, 12, 17, 20, -1}) {
    SCOPED_TRACE(type);
    // Refused types include 10 and 12, whose values are derived from the text of type 3.
    EXPECT_EQ(0, SysInfoSet("x", type));
  }
  EXPECT_EQ(0, SysInfoSet(nullptr, 1));
}

TEST(SysInfoGet, NumbersDerivedFromTheVersionTexts) {
  IdentityReset reset;
  ASSERT_NE(0, SysInfoSet("5.1.23", 3));
  ASSERT_NE(0, SysInfoSet("1.8.12b", 4));
  ASSERT_NE(0, SysInfoSet("42abc", 7));
  int32_t a = -5, b = 123456;
  ASSERT_NE(0, SysInfoSet(&a, 8));
  ASSERT_NE(0, SysInfoSet(&b, 9));
  struct Case { int type; int64_t num; const char* text; };
  // The digits of a text are joined into one number: "5.1.23" gives 5123, "1.8.12b" gives 1812,
  // and "42abc" gives 42. Types 10 to 13 are parts of text 3, and 14 to 16 parts of text 4.
  // Unknown types give 0 and an empty text.
  const Case kCases[] = {
      {3, 5123, "5.1.23"}, {4, 1812, "1.8.12b"}, {7, 42, "42abc"},
      {8, -5, "-5"}, {9, 123456, "123456"},
      {10, 5, "5"}, {11, 1, "1"}, {12, 23, "23"}, {13, 0, ""},   // A has no position 6
      {14, 1, "1"}, {15, 8, "8"}, {16, 12, "12"},
      {17, 0, ""}, {2, 0, ""}, {99, 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.type);
    int64_t num = -1;
    EXPECT_EQ(c.text, Get(c.type, &num));
    EXPECT_EQ(c.num, num);
  }
  // Now text 3 has a character at index 6, counted from 0. Type 13 returns it as text and its
  // character code as the number.
  ASSERT_NE(0, SysInfoSet("1.8.12b", 3));
  int64_t ch = 0;
  EXPECT_EQ("b", Get(13, &ch));
  EXPECT_EQ(int64_t('b'), ch);
  // The defaults hold no digits.
  ASSERT_NE(0, SysInfoSet("x.x.xx ", 3));
  // With no buffer the call still returns the number, here 0.
  EXPECT_EQ(0, SysInfoGet(nullptr, 0, 3));
  EXPECT_EQ(0, SysInfoGet(nullptr, 0, 12));
}

TEST(SysInfoGet, TextIsCutToTheBuffer) {
  IdentityReset reset;
  ASSERT_NE(0, SysInfoSet("/var/lib/t52/tmp", 18));
  char buf[8];
  std::memset(buf, 'Z', sizeof buf);
  // Size 5 holds "/var" and the terminator; the byte after it must stay untouched.
  SysInfoGet(buf, 5, 18);
  EXPECT_STREQ("/var", buf);
  EXPECT_EQ('Z', buf[5]);
}

}  // namespace
