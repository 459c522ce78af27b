// byteorder.cpp - byte swaps and big-endian counters.
// memcpy keeps every access legal on unaligned fields of packed records.
#include "foundation/byteorder.h"

#include <cstring>

void SysByteSwap2(void* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  v = __builtin_bswap16(v);
  std::memcpy(p, &v, 2);
}

int SysByteSwap4(void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
  return 4;
}

int SysByteSwap8(void* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
  return 8;
}

int SysByteCopy8(void* dst, const void* src) {
  std::memmove(dst, src, 8);
  return 8;
}

void SysByteCopySwap8(void* dst, const void* src) {
  uint64_t v;
  std::memcpy(&v, src, 8);   // read whole first: dst may equal src
  v = __builtin_bswap64(v);
  std::memcpy(dst, &v, 8);
}

void SysByteIncCounter(void* p, size_t n) {
  uint8_t* b = static_cast<uint8_t*>(p);
  size_t i = n;
  while (i > 0 && b[i - 1] == 0xFF) --i;
  if (i == 0) return;   // empty or all 0xFF: saturated, leave it
  ++b[i - 1];
  for (size_t k = i; k < n; ++k) b[k] = 0;
}

uint32_t SysByteIncBE32(void* p) {
  uint32_t stored;
  std::memcpy(&stored, p, 4);
  uint32_t v = __builtin_bswap32(stored);
  if (v != 0xFFFFFFFFu) {
    stored = __builtin_bswap32(v + 1);
    std::memcpy(p, &stored, 4);
  }
  return stored;
}
