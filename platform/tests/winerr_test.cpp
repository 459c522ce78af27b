// Errno values map to the Windows numbers that callers compare against.
#include "platform/pf_winerr.h"

#include <cerrno>
#include <gtest/gtest.h>

// Runs a table of errno values through PfWinError and compares each with the Windows number
// expected. EEXIST maps to the file-exists error, not to the already-exists error that the shared
// memory functions report.
TEST(PfWinError, MapsTheErrnoValuesCallersRelyOn) {
  struct Case { int err; int want; };
  const Case kCases[] = {
      {0, kWinErrSuccess},          {ENOENT, kWinErrFileNotFound},
      {ENOTDIR, kWinErrPathNotFound}, {EMFILE, kWinErrTooManyOpenFiles},
      {EACCES, kWinErrAccessDenied}, {EBADF, kWinErrInvalidHandle},
      {ENOSPC, kWinErrDiskFull},     {EEXIST, kWinErrFileExists},
      {ENOMEM, kWinErrNotEnoughMemory}, {EPROTO, kWinErrGenFailure},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(c.want, PfWinError(c.err));
  }
}
