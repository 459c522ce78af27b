// CRC-32 against the standard check value and against zlib's crc32.
#include "foundation/crc32.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>
#include <zlib.h>

namespace {

constexpr char kDigits[] = "123456789";
constexpr uint32_t kCheck = 0xCBF43926u;

TEST(SysCrc32, CheckValueWholeAndSplit) {
  EXPECT_EQ(kCheck, SysCrc32(kDigits, 9));
  // Every split point, including the empty first or second piece.
  for (size_t cut = 0; cut <= 9; ++cut) {
    SCOPED_TRACE(cut);
    uint32_t crc = 0;
    SysCrc32Update(&crc, kDigits, cut);
    SysCrc32Update(&crc, kDigits + cut, 9 - cut);
    EXPECT_EQ(kCheck, crc);
  }
  // One byte at a time.
  uint32_t crc = 0;
  for (size_t i = 0; i < 9; ++i) SysCrc32Update(&crc, kDigits + i, 1);
  EXPECT_EQ(kCheck, crc);
}

TEST(SysCrc32, NullAndEmpty) {
  EXPECT_EQ(0u, SysCrc32(nullptr, 9));
  EXPECT_EQ(0u, SysCrc32(kDigits, 0));
  uint32_t crc = 0;
  SysCrc32Update(&crc, kDigits, 4);
  const uint32_t after4 = crc;
  SysCrc32Update(&crc, nullptr, 5);   // null buffer: unchanged
  EXPECT_EQ(after4, crc);
  SysCrc32Update(&crc, kDigits + 4, 0);
  EXPECT_EQ(after4, crc);
  SysCrc32Update(&crc, kDigits + 4, 5);
  EXPECT_EQ(kCheck, crc);
}

TEST(SysCrc32, AgreesWithZlibOnRandomBuffers) {
  std::mt19937 rng(0x5EED);
  std::vector<uint8_t> buf(70000);
  for (auto& b : buf) b = uint8_t(rng());
  // Lengths around the small sizes, the byte-at-a-time tail and large runs.
  std::vector<size_t> lengths;
  for (size_t n = 1; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {1023u, 1024u, 1025u, 2048u, 4095u, 65535u, 65536u, 70000u}) lengths.push_back(n);
  for (int i = 0; i < 200; ++i) lengths.push_back(1 + rng() % buf.size());
  for (size_t n : lengths) {
    const size_t start = rng() % (buf.size() - n + 1);   // also unaligned starts
    const uint8_t* p = buf.data() + start;
    const uint32_t want = uint32_t(crc32(0L, p, uInt(n)));
    SCOPED_TRACE(testing::Message() << "n=" << n << " start=" << start);
    ASSERT_EQ(want, SysCrc32(p, n));
    // The same bytes fed in three random pieces.
    size_t a = rng() % (n + 1), b = a + rng() % (n - a + 1);
    uint32_t crc = 0;
    SysCrc32Update(&crc, p, a);
    SysCrc32Update(&crc, p + a, b - a);
    SysCrc32Update(&crc, p + b, n - b);
    ASSERT_EQ(want, crc);
  }
}

}  // namespace
