// pf_clock.h - clocks and sleeping.
// Owns: the system's wall clock, the monotonic counter, sleeps, and what the
// system knows about the local zone (offset from UTC, daylight time).
// The time-zone rules and every conversion live in foundation/ (systime).
#pragma once

#include <cstdint>

// Current UTC time in 100 ns units since 1601-01-01 (the Windows file time).
uint64_t PfNowUtc100ns();

// Sets the system's wall clock to t (100 ns units since 1601-01-01 UTC).
// Returns 0, or minus a Windows error: -5 (access denied) without the
// privilege to set the clock, -87 for a time the system cannot represent.
int PfSetUtc100ns(uint64_t t);

// The local zone at the UTC instant unixSec (seconds since 1970): offset from
// UTC in seconds, east positive, and whether daylight time is in effect then.
// TZ is re-read on every call, so a changed TZ takes effect at once.
// Returns 0, or -87 when the system cannot tell (the outputs are then 0).
int PfLocalZone(int64_t unixSec, int32_t* offsetSec, bool* daylight);

// Monotonic nanoseconds since an arbitrary start; never goes back.
uint64_t PfMonotonicNs();

// Milliseconds of the monotonic clock, truncated to 32 bits (wraps like the
// Windows tick count).
uint32_t PfTicksMs();

// Sleeps at least ms milliseconds (restarted after signals).
void PfSleepMs(uint32_t ms);
