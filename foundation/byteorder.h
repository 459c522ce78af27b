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

// Big-endian fields at unaligned p: read into host order, written from it.
inline uint16_t SysGetBE16(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return uint16_t(b[0] << 8 | b[1]);
}
inline uint32_t SysGetBE32(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}
inline void SysPutBE32(void* p, uint32_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  b[0] = uint8_t(v >> 24);
  b[1] = uint8_t(v >> 16);
  b[2] = uint8_t(v >> 8);
  b[3] = uint8_t(v);
}
