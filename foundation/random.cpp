// random.cpp - SysRandom: a multiplicative generator modulo 10^12 + 1.
// The state is a double; every product stays below 2^53, so the arithmetic
// is exact. Threads share one state, advanced by compare-and-swap.
#include "foundation/random.h"

#include <atomic>
#include <cmath>

#include "foundation/systime.h"

namespace {

constexpr double kModulus = 1e12 + 1;
std::atomic<double> gState{0};   // 0 = not seeded yet

double Seed() {
  SysDate d{};
  SysClock c{};
  SysTimeLocalDateClock(&d, &c, 1);
  double s = std::fmod(double(c.second) * 7919.0 + double(c.hundredths) * 104729.0 +
                           double(c.minute) * 1299709.0 + double(c.hour) * 15485863.0 + 1.0,
                       kModulus);
  return s == 0 ? 1 : s;   // a zero state would stay zero
}

}  // namespace

double SysRandom() {
  double cur = gState.load(std::memory_order_relaxed);
  for (;;) {
    double base = cur == 0 ? Seed() : cur;
    double next = std::fmod(base * 23.0, kModulus);
    if (gState.compare_exchange_weak(cur, next, std::memory_order_relaxed)) return next / 1e12;
  }
}
