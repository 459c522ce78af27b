// The place of named objects before a program chooses one: the directory
// the environment names (how a test gives a server it starts as a program
// named objects of its own). One test per process, since the environment
// is read once.
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/pf_shm.h"
#include "platform/pf_sync.h"
#include "testing/tempdir.h"

TEST(PfNamedDir, TheEnvironmentChoosesThePlaceUntilSetupIsCalled) {
  TestTempDir dir;
  ASSERT_EQ(0, ::setenv("T52_NAMED_DIR", (dir.path() + "/").c_str(), 1));
  EXPECT_EQ(dir.path(), PfNamedDir()) << "read at the first use, trailing '/' dropped";
  tSysHandle e = kSysNullHandle;
  ASSERT_EQ(0, PfEventCreateNamed("T52_ENV_TEST", false, false, &e));
  struct stat st {};
  EXPECT_EQ(0, ::stat(dir.File("T52_ENV_TEST").c_str(), &st));
  PfClose(e);
  ASSERT_EQ(0, PfNamedSetup(nullptr, -1));
  EXPECT_STREQ("/dev/shm", PfNamedDir()) << "a setup wins over the environment";
  ::unsetenv("T52_NAMED_DIR");
}
