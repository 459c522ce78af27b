// byteorder.h - byte swaps and big-endian counters.
// The request header, the area header and stored records are big-endian;
// the host is little-endian. Every routine works on unaligned memory and is
// safe from any thread on memory the caller owns.
#pragma once

#include <cstddef>
#include <cstdint>

// Reverse the bytes of a 2-, 4- or 8-byte value in place. The last two
// return the number of bytes handled, so pack loops can advance by it.
void SysByteSwap2(void* p);
int SysByteSwap4(void* p);
int SysByteSwap8(void* p);

// Copies 8 bytes unchanged; returns 8.
int SysByteCopy8(void* dst, const void* src);
// Copies 8 bytes in reverse order (host <-> big-endian 64-bit field).
void SysByteCopySwap8(void* dst, const void* src);

// Adds 1 with carry to the n bytes at p read as one big-endian unsigned
// number. A counter of all 0xFF bytes stays as it is (it never wraps to 0);
// n = 0 does nothing.
void SysByteIncCounter(void* p, size_t n);

// Adds 1 to the big-endian u32 at p unless it is 0xFFFFFFFF. Returns the
// word as stored afterwards (its four bytes read in host order, so still
// big-endian).
uint32_t SysByteIncBE32(void* p);
