// The user log on real files: the header of a new file, the line of every
// event, client names that cannot break a line, and the failures that go
// to the area's error log.
#include "srvcore/userlog.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include "foundation/systime.h"
#include "srvcore/errlog.h"
#include "srvcore/instance.h"
#include "srvcore/session.h"
#include "srvcore/tests/logtest.h"
#include "testing/tempdir.h"

namespace {

using logtest::AfterStamp;
using logtest::Lines;
using logtest::TestArea;

// Drives SrvUserLog against real files in a temporary directory and compares the text after each
// time stamp. A fresh fixture per test pairs one open area with one prepared session; a test
// changes the session's login state or names, logs an event and reads the file back. An event
// logged without the session shows dashes in the ID and # columns.
class UserLog : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);   // file time stamps below are shown in local time
    SrvSetServerDir(dir_.path().c_str());
    s_.userId = 42;
    // The # column shows the slot plus one: slot 6 appears as 7 in the expected lines.
    s_.slot = 6;
    // A session still marked as logged in when its logout is logged gets the "<connection lost>"
    // text, so the default state here decides the plain logout case below.
    s_.loginState = kSrvLoginIn;
    std::snprintf(s_.userName, sizeof s_.userName, "%s", "Maier");
    std::snprintf(s_.computerName, sizeof s_.computerName, "%s", "PC-01");
  }
  std::string Log() const { return dir_.File("area.log"); }
  // A log that does not exist reads as no lines, so this returns "<empty>" and the comparison
  // fails with readable text instead of calling back() on an empty vector.
  std::string Last() const {
    auto lines = Lines(Log());
    return lines.empty() ? "<empty>" : AfterStamp(lines.back());
  }
  // Must stay ahead of area_, whose initializer takes its base path from here. Destruction runs in
  // reverse, so the area is freed before the directory object goes.
  TestTempDir dir_;
  TestArea area_{dir_.File("area")};
  SrvSession s_{};
};

// 2021-03-04 05:06:07 UTC as a file time.
constexpr uint64_t kStamp = 1614834367ull * 10000000ull + 116444736000000000ull;

TEST_F(UserLog, HeaderAndTheLineOfEachEvent) {
  struct Case {
    bool session;
    int event;
    // The meaning of a position depends on the event. Backup start takes seconds first; a lock
    // wait takes ID, segment and tree; a long request takes operation and milliseconds. Runs use
    // the fourth for mode bits, the fifth for the result and the sixth for seconds; the last holds
    // the file time of an opened area.
    SrvUserLogArgs args;
    const char* want;   // after the stamp
  };
  // Mode bit 1 adds Recover and bit 2 adds Key analysis to Diagnosis; bit 4 selects Optimization
  // instead, and 8 with it makes it Extended. Durations print as hhh.mm.ss: 3725 seconds is 1
  // hour, 2 minutes and 5 seconds, so 001.02.05. Result 9 shows as FAILED, while an optimization's
  // end line leaves the result out, as the case with result 2 shows.
  const Case kCases[] = {
      {true, kSrvUlLogin, {}, "   42     7  Login Maier (PC-01)"},
      {true, kSrvUlLoginFailed, {}, "   42     7  Login failed Maier (PC-01)"},
      {true, kSrvUlLogout, {}, "   42     7  Logout <connection lost> Maier (PC-01)"},
      {false, kSrvUlBackupStart, {5400, 0, 0, 0, 0, 0, 0}, "    -     -  Backup-Event started (001.30.00)"},
      {false, kSrvUlBackupStart, {45000, 0, 0, 0, 0, 0, 0}, "    -     -  Backup-Event started (012.30.00)"},
      {false, kSrvUlBackupEnd, {}, "    -     -  Backup-Event completed"},
      {true, kSrvUlRunStart, {0, 0, 0, 0x3, 0, 0, 0},
       "   42     7  Diagnosis, Recover, Key analysis started by Maier (PC-01)"},
      {true, kSrvUlRunStart, {0, 0, 0, 0x0, 0, 0, 0}, "   42     7  Diagnosis started by Maier (PC-01)"},
      {true, kSrvUlRunStart, {0, 0, 0, 0x4, 0, 0, 0}, "   42     7  Optimization started by Maier (PC-01)"},
      {false, kSrvUlRunEnd, {0, 0, 0, 0x3, 2, 3725, 0},
       "    -     -  Diagnosis, Recover, Key analysis completed: REPAIRED (001.02.05)"},
      {false, kSrvUlRunEnd, {0, 0, 0, 0x0, 0, 59, 0}, "    -     -  Diagnosis completed: OK (000.00.59)"},
      {false, kSrvUlRunEnd, {0, 0, 0, 0x2, 1, 60, 0},
       "    -     -  Diagnosis, Key analysis completed: ERRORS (000.01.00)"},
      {false, kSrvUlRunEnd, {0, 0, 0, 0x1, 3, 0, 0}, "    -     -  Diagnosis, Recover completed: CORRECTED (000.00.00)"},
      {false, kSrvUlRunEnd, {0, 0, 0, 0x0, 9, 0, 0}, "    -     -  Diagnosis completed: FAILED (000.00.00)"},
      {false, kSrvUlRunEnd, {0, 0, 0, 0x4, 2, 10, 0}, "    -     -  Optimization completed (000.00.10)"},
      {false, kSrvUlRunEnd, {0, 0, 0, 0xC, 0, 7200, 0},
       "    -     -  Extended Optimization  completed (002.00.00)"},
      {false, kSrvUlOpened, {0, 0, 0, 0, 0, 0, kStamp},
       "    -     -  Data area opened (04.03.2021 05:06:07) [1.8.12]"},
      {false, kSrvUlOpenedReadOnly, {0, 0, 0, 0, 0, 0, kStamp},
       "    -     -  Data area opened read only (04.03.2021 05:06:07) [1.8.12]"},
      {false, kSrvUlClosed, {}, "    -     -  Data Area closed"},
      {true, kSrvUlLockWait, {5, 1234, 7, 0, 0, 0, 0}, "   42     7  User wait on ID 5 segment 1234 tree 7"},
      {true, kSrvUlLongRequest, {130, 3001, 0, 0, 0, 0, 0}, "   42     7  User long request OP 130 time 3001ms"},
      {false, kSrvUlReadOnly, {}, "    -     -  Data Area switched to read-only"},
      {false, kSrvUlReadWrite, {}, "    -     -  Data Area switched to read-write"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    SrvUserLog(area_.get(), c.session ? &s_ : nullptr, c.event, &c.args);
    EXPECT_EQ(c.want, Last());
  }
  auto lines = Lines(Log());
  // One header plus one line per case. Comparing only the last line would not notice an event that
  // wrote an extra line before it.
  ASSERT_EQ(1 + std::size(kCases), lines.size());
  EXPECT_EQ("Date        Time         ID     #  Event", lines[0]);
  // Checks the raw bytes, since Lines strips the CR LF and would not show whether the header
  // begins at offset 0 with its line end intact.
  EXPECT_EQ(0u, logtest::ReadAll(Log()).find("Date        Time         ID     #  Event\r\n"));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("area.err")));   // nothing went wrong
}

TEST_F(UserLog, LogoutTextFollowsTheLoginState) {
  struct Case {
    uint8_t state;
    const char* want;   // null: no line
  } const kCases[] = {
      {kSrvLoginIn, "   42     7  Logout <connection lost> Maier (PC-01)"},
      {kSrvLoginOut, "   42     7  Logout Maier (PC-01)"},
      {kSrvLoginError, "   42     7  Logout <error> Maier (PC-01)"},
      {kSrvLoginNone, nullptr},   // a server job: no logout line
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(int(c.state));
    // Counted before the call because a state without a logout line can only be recognized by an
    // unchanged count. The first pass starts from 0, as the log does not exist yet.
    size_t before = Lines(Log()).size();
    s_.loginState = c.state;
    SrvUserLog(area_.get(), &s_, kSrvUlLogout, nullptr);
    if (c.want == nullptr) {
      EXPECT_EQ(before, Lines(Log()).size());
    } else {
      // Neighbouring cases expect different texts, so a line left over from the previous pass
      // cannot satisfy this.
      EXPECT_EQ(c.want, Last());
    }
  }
  // No session, or an event number outside 1-14: no line either.
  size_t before = Lines(Log()).size();
  SrvUserLog(area_.get(), nullptr, kSrvUlLogout, nullptr);
  // 0 and 15 sit directly outside the valid range, with a usable session, so the event number
  // alone must suppress the line.
  SrvUserLog(area_.get(), &s_, 0, nullptr);
  SrvUserLog(area_.get(), &s_, 15, nullptr);
  EXPECT_EQ(before, Lines(Log()).size());
}

// Names come from the client: line breaks and other control characters
// become blanks; an empty computer name leaves the parentheses out.
TEST_F(UserLog, ClientNamesNeverBreakALine) {
  // Each control character becomes one blank and none are merged: CR LF turns into two blanks
  // after "Eve", and the DEL at the end of the computer name leaves a blank before the closing
  // parenthesis.
  std::snprintf(s_.userName, sizeof s_.userName, "%s", "Eve\r\n01.01.2000");
  std::snprintf(s_.computerName, sizeof s_.computerName, "%s", "PC\n\t2\x7f");
  SrvUserLog(area_.get(), &s_, kSrvUlLogin, nullptr);
  s_.computerName[0] = '\0';
  SrvUserLog(area_.get(), &s_, kSrvUlLoginFailed, nullptr);
  auto lines = Lines(Log());
  // Header and two entries. A CR LF let through from the user name would split an entry and raise
  // this count.
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("   42     7  Login Eve  01.01.2000 (PC  2 )", AfterStamp(lines[1]));
  EXPECT_EQ("   42     7  Login failed Eve  01.01.2000", AfterStamp(lines[2]));
}

// An open failure and a short write land in the area's error log.
TEST_F(UserLog, FailuresGoToTheAreaErrorLog) {
  std::filesystem::create_directory(dir_.File("dirlog.log"));   // cannot be opened as a file
  // A separate area with its own base name, so its error log starts out new and holds just the
  // header and this one failure.
  TestArea blocked(dir_.File("dirlog"));
  SrvUserLog(blocked.get(), nullptr, kSrvUlClosed, nullptr);
  auto err = Lines(dir_.File("dirlog.err"));
  ASSERT_EQ(2u, err.size());
  EXPECT_EQ("    -    -   w   I/O       User logfile: open failed (code 5)", AfterStamp(err[1]));

  // /dev/full can be opened but refuses writes as a full disk would, which gets past the open and
  // reaches the write failure that the directory case cannot.
  std::filesystem::create_symlink("/dev/full", dir_.File("full.log"));
  TestArea full(dir_.File("full"));
  SrvUserLog(full.get(), nullptr, kSrvUlClosed, nullptr);
  err = Lines(dir_.File("full.err"));
  ASSERT_EQ(2u, err.size());
  EXPECT_EQ("    -    -   w   I/O       User logfile: write fault (code 112)", AfterStamp(err[1]));
}

}  // namespace
