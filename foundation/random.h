// random.h - the library's pseudo-random numbers.
// A multiplicative generator seeded from the time of day: good for filler
// bytes and jitter, worthless for secrets (it is predictable).
#pragma once

// A value from 0 to 1. The first call seeds the generator from the local
// time of day; each call then moves the state to (state * 23) modulo
// (10^12 + 1) and returns state / 10^12. Safe from any thread.
double SysRandom();
