// crc32.cpp - table-driven CRC-32, eight bytes a step.
// The tables are computed at compile time, so they are constant data of
// the program and no start-up step can be forgotten. Messages and log
// blocks pass through here on every request and flush: one table look-up
// per byte was a tenth of the server's CPU under load.
#include "foundation/crc32.h"

#include <array>

namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

// kTables[0] is the one-byte table; kTables[k][i] is the register after
// byte i followed by k zero bytes, so eight look-ups advance eight bytes.
constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (size_t k = 1; k < 8; ++k)
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}

constexpr Tables kTables = MakeTables();
static_assert(kTables[0][1] == 0x77073096u && kTables[0][255] == 0x2D02EF8Du);

inline uint32_t Le32(const uint8_t* b) {
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Runs the register (not complemented) over n bytes.
uint32_t Run(uint32_t reg, const uint8_t* b, size_t n) {
  const auto& t = kTables;
  for (; n >= 8; b += 8, n -= 8) {
    const uint32_t lo = Le32(b) ^ reg, hi = Le32(b + 4);
    reg = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
  }
  for (; n > 0; ++b, --n) reg = t[0][(reg ^ *b) & 0xFF] ^ (reg >> 8);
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
