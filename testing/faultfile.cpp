// faultfile.cpp - the plan behind TestFileFaults, consulted by the platform
// layer's fault switch before each write and flush.
#include "testing/faultfile.h"

#include <climits>
#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>

#include "platform/pf_file.h"
#include "platform/pf_winerr.h"

namespace {

struct Plan {
  std::mutex mu;
  std::string suffix;
  int writes = 0, flushes = 0;
  int failWriteAt = 0, failWriteErr = 0;
  bool failEvery = false;
  int cutWriteAt = 0;
  uint32_t cutKeep = 0;
  int failFlushAt = 0, failFlushErr = 0;
  bool fired = false;
};

Plan gPlan;

bool Matches(tSysHandle h, const std::string& suffix) {
  if (suffix.empty()) return true;
  int fd = PfFileFd(h);
  if (fd < 0) return false;
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  std::string p(path, size_t(n));
  return p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int Switch(tSysHandle h, int kind, uint32_t n, uint64_t) {
  std::lock_guard<std::mutex> g(gPlan.mu);
  if (!Matches(h, gPlan.suffix)) return 0;
  if (kind == 1) {
    ++gPlan.flushes;
    if (gPlan.failFlushAt && gPlan.flushes == gPlan.failFlushAt) {
      gPlan.fired = true;
      return -gPlan.failFlushErr;
    }
    return 0;
  }
  ++gPlan.writes;
  if (gPlan.failWriteAt &&
      (gPlan.writes == gPlan.failWriteAt || (gPlan.failEvery && gPlan.writes > gPlan.failWriteAt))) {
    gPlan.fired = true;
    return -gPlan.failWriteErr;
  }
  if (gPlan.cutWriteAt && gPlan.writes == gPlan.cutWriteAt && gPlan.cutKeep < n) {
    gPlan.fired = true;
    return gPlan.cutKeep == 0 ? -kWinErrDiskFull : int(gPlan.cutKeep);   // nothing kept: failed
  }
  return 0;
}

}  // namespace

TestFileFaults::TestFileFaults(std::string suffix) {
  {
    std::lock_guard<std::mutex> g(gPlan.mu);
    gPlan.suffix = std::move(suffix);
    gPlan.writes = gPlan.flushes = 0;
    gPlan.failWriteAt = gPlan.cutWriteAt = gPlan.failFlushAt = 0;
    gPlan.failEvery = false;
    gPlan.fired = false;
  }
  PfFaultSetFile(&Switch);
}

TestFileFaults::~TestFileFaults() { PfFaultSetFile(nullptr); }

void TestFileFaults::FailWrite(int n, int winErr, bool every) {
  std::lock_guard<std::mutex> g(gPlan.mu);
  gPlan.failWriteAt = gPlan.writes + n;
  gPlan.failWriteErr = winErr;
  gPlan.failEvery = every;
}

void TestFileFaults::CutWrite(int n, uint32_t keep) {
  std::lock_guard<std::mutex> g(gPlan.mu);
  gPlan.cutWriteAt = gPlan.writes + n;
  gPlan.cutKeep = keep;
}

void TestFileFaults::FailFlush(int n, int winErr) {
  std::lock_guard<std::mutex> g(gPlan.mu);
  gPlan.failFlushAt = gPlan.flushes + n;
  gPlan.failFlushErr = winErr;
}

void TestFileFaults::Clear() {
  std::lock_guard<std::mutex> g(gPlan.mu);
  gPlan.failWriteAt = gPlan.cutWriteAt = gPlan.failFlushAt = 0;
  gPlan.failEvery = false;
}

int TestFileFaults::writes() const {
  std::lock_guard<std::mutex> g(gPlan.mu);
  return gPlan.writes;
}

int TestFileFaults::flushes() const {
  std::lock_guard<std::mutex> g(gPlan.mu);
  return gPlan.flushes;
}

bool TestFileFaults::fired() const {
  std::lock_guard<std::mutex> g(gPlan.mu);
  return gPlan.fired;
}
