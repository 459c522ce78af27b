// Process facts: program file, argument vector, environment.
#include "platform/pf_sysinfo.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "platform/pf_winerr.h"

namespace {

// Checks the process facts the platform layer reports: the program's own path, its arguments,
// environment variables and the kernel version. EndsWith compares only the tail of a path, since
// the build directory in front of it varies.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(PfModuleFileName, IsTheFullPathOfThisProgram) {
  char buf[4096];
  int n = PfModuleFileName(buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(size_t(n), std::strlen(buf));
  EXPECT_EQ('/', buf[0]);
  EXPECT_TRUE(EndsWith(buf, "/platform_sysinfo_test")) << buf;

  // A path that does not fit is refused, not cut into another file's name.
  char small[8];
  // The filler reveals a write past the stated size: the call is told 6 bytes, so small[6] must
  // still be 'Z'.
  std::memset(small, 'Z', sizeof small);
  EXPECT_EQ(-kWinErrInsufficientBuffer, PfModuleFileName(small, 6));
  EXPECT_STREQ("", small);
  EXPECT_EQ('Z', small[6]);
}

TEST(PfProcessArgs, GivesTheArgumentVector) {
  std::vector<std::string> args;
  ASSERT_EQ(0, PfProcessArgs(&args));
  ASSERT_FALSE(args.empty());
  EXPECT_TRUE(EndsWith(args[0], "platform_sysinfo_test")) << args[0];
  // A zero byte inside an argument would mean that two arguments had run together.
  for (const std::string& a : args) EXPECT_EQ(std::string::npos, a.find('\0'));
}

TEST(PfEnvGet, FindsSetVariablesOnly) {
  ASSERT_EQ(0, ::setenv("T52_PF_ENV_TEST", "a value", 1));
  ASSERT_NE(nullptr, PfEnvGet("T52_PF_ENV_TEST"));
  EXPECT_STREQ("a value", PfEnvGet("T52_PF_ENV_TEST"));
  ::unsetenv("T52_PF_ENV_TEST");
  EXPECT_EQ(nullptr, PfEnvGet("T52_PF_ENV_TEST"));
  EXPECT_EQ(nullptr, PfEnvGet(""));
  EXPECT_EQ(nullptr, PfEnvGet(nullptr));
}

TEST(PfOsVersion, ReadsTheKernelNumbers) {
  // Start values that fail the checks below, so both outputs must really be written.
  uint32_t major = 0, minor = 99999;
  ASSERT_EQ(0, PfOsVersion(&major, &minor));
  EXPECT_GE(major, 2u);
  EXPECT_LT(minor, 1000u);
}

}  // namespace
