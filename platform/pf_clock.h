// pf_clock.h - clocks and sleeping.
// Owns: the system's wall clock, the monotonic counter, sleeps.
// The time-zone rules and every conversion live in foundation/ (systime).
#pragma once

#include <cstdint>

// Current UTC time in 100 ns units since 1601-01-01 (the Windows file time).
uint64_t PfNowUtc100ns();

// Monotonic nanoseconds since an arbitrary start; never goes back.
uint64_t PfMonotonicNs();

// Milliseconds of the monotonic clock, truncated to 32 bits (wraps like the
// Windows tick count).
uint32_t PfTicksMs();

// Sleeps at least ms milliseconds (restarted after signals).
void PfSleepMs(uint32_t ms);
