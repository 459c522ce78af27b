// crc32.cpp - table-driven CRC-32.
// The table is computed at compile time, so it is constant data of the
// program and no start-up step can be forgotten.
#include "foundation/crc32.h"

#include <array>

namespace {

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();
static_assert(kTable[1] == 0x77073096u && kTable[255] == 0x2D02EF8Du);

// Runs the register (not complemented) over n bytes.
uint32_t Run(uint32_t reg, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) reg = kTable[(reg ^ b[i]) & 0xFF] ^ (reg >> 8);
  return reg;
}

}  // namespace

uint32_t SysCrc32(const void* p, size_t n) {
  if (!p || n == 0) return 0;
  return ~Run(0xFFFFFFFFu, static_cast<const uint8_t*>(p), n);
}

void SysCrc32Update(uint32_t* crc, const void* p, size_t n) {
  if (!crc || !p) return;
  *crc = ~Run(~*crc, static_cast<const uint8_t*>(p), n);
}
