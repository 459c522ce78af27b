// Byte swaps, copies and the saturating big-endian counters.
#include "foundation/byteorder.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(SysByteSwap, ReversesInPlaceAndReturnsWidth) {
  // The two-byte swap gives no result, so its rows carry the 0 that rc starts with. The others
  // return their width.
  struct Case { Bytes in, want; int rc; };
  const Case kCases[] = {
      {{0x12, 0x34}, {0x34, 0x12}, 0},
      {{0x00, 0xFF}, {0xFF, 0x00}, 0},
      {{0x12, 0x34, 0x56, 0x78}, {0x78, 0x56, 0x34, 0x12}, 4},
      {{0xFF, 0x00, 0x00, 0x01}, {0x01, 0x00, 0x00, 0xFF}, 4},
      {{1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1}, 8},
      {{0x80, 0, 0, 0, 0, 0, 0, 0x01}, {0x01, 0, 0, 0, 0, 0, 0, 0x80}, 8},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    // At an odd address, so unaligned fields of packed records are covered.
    uint8_t buf[16] = {};
    // The value lies between zero bytes at buf[0] and just behind it. Those must still be 0
    // afterwards, which shows that a swap touches no neighbours.
    std::memcpy(buf + 1, c.in.data(), c.in.size());
    int rc = 0;
    if (c.in.size() == 2) SysByteSwap2(buf + 1);
    if (c.in.size() == 4) rc = SysByteSwap4(buf + 1);
    if (c.in.size() == 8) rc = SysByteSwap8(buf + 1);
    EXPECT_EQ(c.rc, rc);
    EXPECT_EQ(c.want, Bytes(buf + 1, buf + 1 + c.in.size()));
    EXPECT_EQ(0, buf[0]);
    EXPECT_EQ(0, buf[1 + c.in.size()]);
  }
}

TEST(SysByteCopy, StraightAndReversed) {
  const uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t dst[8] = {};
  EXPECT_EQ(8, SysByteCopy8(dst, src));
  EXPECT_EQ(Bytes(src, src + 8), Bytes(dst, dst + 8));
  SysByteCopySwap8(dst, src);
  EXPECT_EQ((Bytes{8, 7, 6, 5, 4, 3, 2, 1}), Bytes(dst, dst + 8));
  // The second reversal restores the source order. A plain byte loop would overwrite dst[0] before
  // it had been moved to dst[7].
  SysByteCopySwap8(dst, dst);   // in place is a swap
  EXPECT_EQ(Bytes(src, src + 8), Bytes(dst, dst + 8));
}

TEST(SysByteIncCounter, CarriesAndSaturates) {
  struct Case { Bytes in, want; };
  // In 00 FF FF the last two bytes turn to 00 and pass the carry on, which makes the first 01.
  // With FF in every byte the counter stays as it is.
  const Case kCases[] = {
      {{0x00, 0xFF, 0xFF}, {0x01, 0x00, 0x00}},
      {{0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF}},   // saturated: no wrap to 0
      {{0x00, 0x00, 0x00}, {0x00, 0x00, 0x01}},
      {{0x12, 0xFE}, {0x12, 0xFF}},
      {{0xFE, 0xFF}, {0xFF, 0x00}},
      {{0x7F}, {0x80}},
      {{0xFF}, {0xFF}},
      {{}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    Bytes b = c.in;
    // The guard also gives the empty counter a valid address. With length 0 the call must leave
    // even this byte alone.
    b.push_back(0xAA);   // guard byte behind the counter
    SysByteIncCounter(b.data(), c.in.size());
    EXPECT_EQ(0xAA, b.back());
    b.pop_back();
    EXPECT_EQ(c.want, b);
  }
}

TEST(SysByteIncBE32, IncrementsBigEndianAndStopsAtMax) {
  struct Case { Bytes in, want; };
  const Case kCases[] = {
      {{0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x01}},
      {{0x00, 0x00, 0x00, 0xFF}, {0x00, 0x00, 0x01, 0x00}},
      {{0x00, 0xFF, 0xFF, 0xFF}, {0x01, 0x00, 0x00, 0x00}},
      {{0xFF, 0xFF, 0xFF, 0xFE}, {0xFF, 0xFF, 0xFF, 0xFF}},
      {{0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    Bytes b = c.in;
    uint32_t got = SysByteIncBE32(b.data());
    EXPECT_EQ(c.want, b);
    uint32_t stored;
    // The result is compared with the four bytes as the host reads them, so it is the stored word
    // and not the count. On a little-endian host 00 00 00 01 returns 0x01000000.
    std::memcpy(&stored, b.data(), 4);
    EXPECT_EQ(stored, got);
  }
}

}  // namespace
