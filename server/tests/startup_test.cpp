// Process start-up: the identity tags, and SrvStartupInit in a copy of this
// program placed in a server directory of its own, with and without a
// character table beside it.
#include "server/startup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "foundation/sysinfo.h"
#include "srvcore/errlog.h"
#include "srvcore/tests/logtest.h"
#include "testing/child.h"
#include "testing/tempdir.h"

namespace {

// The tag tests call the formatters directly, while the start-up test runs a copy of this
// executable once per character-table case. In that copy the environment variable makes the
// initializer of kProbe write its report and exit before main, so no test runs there. The parent
// waits for the child to end, then looks for the expected lines in the report.
TEST(SrvOsTag, WindowsTable) {
  struct Case {
    bool win9x;
    uint32_t major, minor;
    const char* want;
  } const kCases[] = {
      {true, 4, 90, "_WME49_"},  {true, 4, 10, "_W9841_"},  {true, 4, 0, "_W9540_"},
      {false, 4, 0, "_WNT40_"},  {false, 3, 51, "_WNT35_"}, {false, 5, 0, "_W2K50_"},
      {false, 5, 1, "_WXP50_"},  {false, 5, 2, "_W2350_"},  {false, 6, 0, "_W2K60_"},
      {false, 6, 3, "_WIN60_"},
  };
  // The two digits are the major version and the tens of the minor: 3.51 gives 35, while 5.1 and
  // 5.2 both give 50 and differ only in their letters.
  for (const auto& c : kCases) {
    char buf[16];
    EXPECT_EQ(std::strlen(c.want), SrvOsTagWindows(buf, sizeof buf, c.win9x, c.major, c.minor));
    EXPECT_STREQ(c.want, buf);
  }
  // Four bytes hold three characters and the terminator; the result is the length stored, 3, not
  // the full 7.
  char small[4];
  EXPECT_EQ(3u, SrvOsTagWindows(small, sizeof small, true, 4, 90));
  EXPECT_STREQ("_WM", small);
}

TEST(SrvOsTag, Linux) {
  char buf[16];
  SrvOsTagLinux(buf, sizeof buf, 6, 1);
  EXPECT_STREQ("_LNX60_", buf);
  SrvOsTagLinux(buf, sizeof buf, 5, 15);
  EXPECT_STREQ("_LNX51_", buf);
}

// In the copy of this program (T52_STARTUP_PROBE names a report file) the
// probe runs before the tests would, writes what start-up found and ends
// the process: after the heap's clean-up nothing else may run on.
const int kProbe = [] {
  const char* out = std::getenv("T52_STARTUP_PROBE");
  if (out == nullptr) return 0;
  int ok = SrvStartupInit();
  char program[256] = "";
  SysInfoGet(program, sizeof program, kSysInfoProgramDir);
  const uint8_t* t = SrvCharTable();
  const SrvObjectAccess* acc = SrvObjectAccessRecord();
  FILE* f = std::fopen(out, "w");
  // A null pointer is reported as -1. The mode is printed in octal, so 0660 reads 660.
  std::fprintf(f, "ok=%d\ndir=%s\nprogram=%s\ntable=%d,%d,%d\naccess=%o,%d\n", ok, SrvServerDir(),
               program, t != nullptr, t ? t[0] : -1, t ? t[639] : -1, acc ? int(acc->mode) : -1,
               acc ? int(acc->inherit) : -1);
  // Must come before _Exit, which does not flush stdio buffers.
  std::fclose(f);
  if (ok) SrvStartupExit();
  std::_Exit(0);
}();

TEST(SrvStartupInit, ServerDirectoryAndCharacterTable) {
  TestTempDir dir;
  const std::string srv = dir.File("srv");
  std::filesystem::create_directory(srv);
  const std::string exe = srv + "/probe";
  std::filesystem::copy_file("/proc/self/exe", exe);
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add);
  struct Case {
    int lctSize;   // -1: no file
    const char* table;
  } const kCases[] = {
      {-1, "table=0,-1,-1"},
      {640, "table=1,7,9"},
      {639, "table=0,-1,-1"},
      {641, "table=0,-1,-1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.lctSize);
    std::filesystem::remove(srv + "/t52.lct");
    if (c.lctSize >= 0) {
      std::string data(size_t(c.lctSize), '\0');
      data[0] = 7;
      if (c.lctSize >= 640) data[639] = 9;
      std::ofstream(srv + "/t52.lct", std::ios::binary) << data;
    }
    const std::string report = dir.File("report");
    // Otherwise a child that wrote nothing could pass on the previous case's report.
    std::filesystem::remove(report);
    TestChild child = TestStartChild([&] {
      setenv("T52_STARTUP_PROBE", report.c_str(), 1);
      const char* argv[] = {exe.c_str(), nullptr};
      ::execv(exe.c_str(), const_cast<char* const*>(argv));
      // Reached only when execv fails; the non-zero exit code then stops the test at the wait.
      return 127;
    });
    ASSERT_EQ(0, child.Wait());
    std::string got = logtest::ReadAll(report);
    EXPECT_NE(std::string::npos, got.find("ok=1\n")) << got;
    EXPECT_NE(std::string::npos, got.find("dir=" + srv + "/\n")) << got;
    EXPECT_NE(std::string::npos, got.find("program=" + exe + "\n")) << got;
    EXPECT_NE(std::string::npos, got.find(std::string(c.table) + "\n")) << got;
    EXPECT_NE(std::string::npos, got.find("access=660,1\n")) << got;
  }
}

}  // namespace
