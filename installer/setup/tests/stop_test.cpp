// The installer's stop routine against a real manager and the fake
// service. The dialog never offers Stop while a start is pending, so the
// routine is called directly there: the manager refuses the stop (1061),
// which is a failure, and nothing is removed. Without a display the
// routine's box goes to stderr.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "installer/setup/setup.h"
#include "platform/scm/tests/scm_fixture.h"

namespace {

class InstStopTest : public ScmTest {};

TEST_F(InstStopTest, RefusedWhileStartPendingRemovesNothing) {
  StartManager();
  ::setenv("T52_SCM_DIR", dir_.c_str(), 1);
  ::unsetenv("DISPLAY");
  const std::string p = Fake(kInstServiceName, "start_wait=1\n");
  ASSERT_EQ(0, Create(kInstServiceName, p));
  {
    ScmHandle h;
    ASSERT_EQ(0, Open(kInstServiceName, &h));
    ASSERT_EQ(0, PfScmStartService(h.h));
  }
  ASSERT_TRUE(WaitState(kInstServiceName, kPfServiceStartPending));
  {
    // The manager's own answer in that state.
    ScmHandle h;
    ASSERT_EQ(0, Open(kInstServiceName, &h));
    PfServiceStatus st;
    EXPECT_EQ(-1061, PfScmControlService(h.h, kPfServiceControlStop, &st));
  }
  struct Case {
    bool remove;
    const char* text;
  };
  const Case kCases[] = {
      {false, "Fehler beim Anhalten des TALVERO 52 Server Dienstes."},
      {true, "Fehler beim Entfernen des TALVERO 52 Server Dienstes."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.remove);
    cMainDialog d;
    testing::internal::CaptureStderr();
    InstStopOrRemove(&d, c.remove);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(kInstRefused, d.outcome);
    EXPECT_EQ(1, d.idle) << "back to idle";
    EXPECT_NE(std::string::npos, err.find(c.text)) << err;
    ScmHandle h;
    EXPECT_EQ(0, Open(kInstServiceName, &h)) << "nothing removed";
    EXPECT_EQ(kPfServiceStartPending, Query(kInstServiceName).currentState);
  }
  ScmTouch(p + ".go");
  EXPECT_TRUE(WaitState(kInstServiceName, kPfServiceRunning));
}

}  // namespace
