// pf_clock.cpp - clocks and sleeping on POSIX.
#include "platform/pf_clock.h"

#include <cerrno>
#include <ctime>

namespace {
constexpr uint64_t k1601To1970 = 116444736000000000ull;
}

uint64_t PfNowUtc100ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return k1601To1970 + uint64_t(ts.tv_sec) * 10000000ull + uint64_t(ts.tv_nsec) / 100;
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
