// pf_random.h - unpredictable bytes from the kernel, for names and tokens
// that another local user must not guess.
#pragma once

#include <cstddef>

// Fills n bytes at p from the kernel's random source: 0, or minus a Windows
// error (the bytes are then unusable).
int PfRandomBytes(void* p, size_t n);
