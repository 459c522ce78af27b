// pf_clock.cpp - clocks and sleeping on POSIX.
#include "platform/pf_clock.h"

#include "platform/pf_winerr.h"

#include <cerrno>
#include <ctime>
#include <mutex>

namespace {
constexpr uint64_t k1601To1970 = 116444736000000000ull;
std::mutex gZoneMu;   // the C library's zone state (tzset)
}

uint64_t PfNowUtc100ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return k1601To1970 + uint64_t(ts.tv_sec) * 10000000ull + uint64_t(ts.tv_nsec) / 100;
}

int PfSetUtc100ns(uint64_t t) {
  if (t < k1601To1970) return -kWinErrInvalidParameter;   // before 1970: not settable
  uint64_t since = t - k1601To1970;
  timespec ts{time_t(since / 10000000ull), long(since % 10000000ull) * 100L};
  if (::clock_settime(CLOCK_REALTIME, &ts) != 0) return -PfLastWinError();
  return 0;
}

int PfLocalZone(int64_t unixSec, int32_t* offsetSec, bool* daylight) {
  *offsetSec = 0;
  *daylight = false;
  time_t when = time_t(unixSec);
  tm local{};
  {
    // localtime_r need not look at TZ again; tzset makes a changed TZ count.
    // tzset frees and rebuilds the C library's zone state: one thread at a
    // time, under a lock of ours that race checkers see too.
    std::lock_guard<std::mutex> one(gZoneMu);
    ::tzset();
    if (::localtime_r(&when, &local) == nullptr) return -kWinErrInvalidParameter;
  }
  *offsetSec = int32_t(local.tm_gmtoff);
  *daylight = local.tm_isdst > 0;
  return 0;
}

uint64_t PfMonotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

uint32_t PfTicksMs() { return uint32_t(PfMonotonicNs() / 1000000ull); }

void PfSleepMs(uint32_t ms) {
  timespec req{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  timespec rem{};
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &rem) == EINTR) req = rem;
}
