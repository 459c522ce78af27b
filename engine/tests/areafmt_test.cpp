// areafmt_test.cpp - the area header byte for byte against a hand-laid
// big-endian image, its CRC against zlib, the 'D' upgrade, the form checks
// and the protected field; the segment header layout.
#include "engine/areafmt.h"

#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/scrambler.h"

namespace {

void PutBE(std::vector<uint8_t>& v, size_t off, uint64_t x, int n) {
  for (int i = 0; i < n; ++i) v[off + size_t(i)] = uint8_t(x >> (8 * (n - 1 - i)));
}

SrvAreaHeader Sample() {
  SrvAreaHeader h{};
  h.size = 0x01020304;
  h.freeCount = 0x11121314;
  h.freeStart = 0x21222324;
  h.mark = '7';
  h.format = 'E';
  h.charset = 13;
  h.reserved15 = 0x5A;
  h.stamp = 0x0102030405060708ull;
  h.flags = 0x31323334;
  h.reserved28 = 0;
  h.lastUserId = 0x4142;
  for (int i = 0; i < kAreaMaxFiles; ++i) h.ends[i] = 0x50000000u + uint32_t(i);
  for (int i = 0; i < 64; ++i) h.prot[i] = uint8_t(0x80 + i);
  return h;
}

TEST(AreaHeader, SealIsBigEndianByteForByte) {
  SrvAreaHeader h = Sample();
  uint8_t disk[kAreaHeaderSize];
  AreaHeaderSeal(&h, disk);

  // The CRC: zlib over the host-order image with the CRC field zero.
  SrvAreaHeader z = Sample();
  z.crc = 0;
  const uint32_t want =
      uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(&z), uInt(sizeof z)));
  EXPECT_EQ(want, h.crc);

  std::vector<uint8_t> v(kAreaHeaderSize, 0);
  PutBE(v, 0, 0x01020304, 4);
  PutBE(v, 4, 0x11121314, 4);
  PutBE(v, 8, 0x21222324, 4);
  v[12] = '7';
  v[13] = 'E';
  v[14] = 13;
  v[15] = 0x5A;
  PutBE(v, 16, 0x0102030405060708ull, 8);
  PutBE(v, 24, 0x31323334, 4);
  PutBE(v, 30, 0x4142, 2);
  for (int i = 0; i < 8; ++i) PutBE(v, 32 + 4 * size_t(i), 0x50000000u + uint32_t(i), 4);
  PutBE(v, 64, want, 4);
  for (int i = 0; i < 64; ++i) v[68 + size_t(i)] = uint8_t(0x80 + i);
  EXPECT_EQ(0, std::memcmp(v.data(), disk, kAreaHeaderSize));

  SrvAreaHeader back;
  AreaHeaderUnseal(disk, &back);
  EXPECT_EQ(0, std::memcmp(&back, &h, sizeof h));
  EXPECT_EQ(1, AreaHeaderCrcOk(disk));
}

TEST(AreaHeader, CrcCheckSeesEveryChangedByte) {
  SrvAreaHeader h = Sample();
  uint8_t disk[kAreaHeaderSize];
  AreaHeaderSeal(&h, disk);
  for (size_t i = 0; i < kAreaHeaderSize; ++i) {
    SCOPED_TRACE(i);
    uint8_t d[kAreaHeaderSize];
    std::memcpy(d, disk, sizeof d);
    d[i] ^= 0x01;
    EXPECT_EQ(0, AreaHeaderCrcOk(d));
  }
}

TEST(AreaHeader, SwapIsItsOwnInverse) {
  uint8_t b[kAreaHeaderSize];
  for (size_t i = 0; i < sizeof b; ++i) b[i] = uint8_t(i * 7 + 1);
  uint8_t c[kAreaHeaderSize];
  std::memcpy(c, b, sizeof c);
  SegSwapAreaHeader(c);
  EXPECT_EQ(b[3], c[0]);      // u32 at 0 reversed
  EXPECT_EQ(b[23], c[16]);    // u64 at 16 reversed as one value
  EXPECT_EQ(b[31], c[30]);    // u16 at 30
  EXPECT_EQ(b[28], c[28]);    // the reserved u16 at 28 is not touched
  EXPECT_EQ(b[12], c[12]);    // bytes 12-15 are single bytes
  EXPECT_EQ(b[68], c[68]);    // the protected field is bytes
  SegSwapAreaHeader(c);
  EXPECT_EQ(0, std::memcmp(b, c, sizeof b));
}

TEST(AreaHeader, FormChecks) {
  struct Case {
    uint8_t mark, format, charset;
    int want;
  };
  const Case kCases[] = {
      {'7', 'E', 1, 0},    {'7', 'F', 49, 0},  {'7', 'D', 42, 0},  {'7', 'E', 51, 0},
      {'7', 'E', 99, 0},   {'8', 'E', 1, 51},  {'7', 'G', 1, 51},  {'7', 'C', 1, 51},
      {'7', 'E', 0, 51},   {'7', 'E', 2, 51},  {'7', 'E', 41, 51}, {'7', 'E', 50, 51},
      {'7', 'E', 100, 51}, {'7', 'E', 91, 51}, {'7', 'E', 61, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(1, char(c.mark)) + char(c.format) + " " + std::to_string(c.charset));
    SrvAreaHeader h{};
    h.mark = c.mark;
    h.format = c.format;
    h.charset = c.charset;
    EXPECT_EQ(c.want, AreaHeaderCheckForm(h));
  }
  int accepted = 0;
  for (uint32_t code = 0; code < 256; ++code) accepted += AreaCharsetAccepted(code);
  EXPECT_EQ(11 + 8, accepted);
}

TEST(AreaHeader, LeftOpenAndCharset) {
  SrvAreaHeader h{};
  h.charset = 13;
  EXPECT_EQ(0, AreaHeaderLeftOpen(h));
  EXPECT_EQ(13, AreaHeaderCharset(h));
  h.charset = 63;
  EXPECT_EQ(1, AreaHeaderLeftOpen(h));
  EXPECT_EQ(13, AreaHeaderCharset(h));
  h.charset = 50;   // '2' itself is not "left open"
  EXPECT_EQ(0, AreaHeaderLeftOpen(h));
}

TEST(AreaHeader, UpgradeOfFormatD) {
  SrvAreaHeader h = Sample();
  h.format = 'D';
  h.charset = 61;   // left open
  h.reserved28 = 7;
  h.crc = 99;
  AreaHeaderUpgradeD(&h, 0x1234);
  EXPECT_EQ('E', h.format);
  EXPECT_EQ(0x1234u, h.stamp);
  EXPECT_EQ(kAreaFlagOpen, h.flags);
  EXPECT_EQ(0, h.reserved28);
  EXPECT_EQ(0u, h.crc);
  for (uint8_t b : h.prot) EXPECT_EQ(0, b);
  EXPECT_EQ(0x01020304u, h.size);   // the rest stays

  SrvAreaHeader closed = Sample();
  closed.format = 'D';
  closed.charset = 11;
  AreaHeaderUpgradeD(&closed, 5);
  EXPECT_EQ(0u, closed.flags);

  SrvAreaHeader e = Sample();
  AreaHeaderUpgradeD(&e, 5);
  SrvAreaHeader s = Sample();
  EXPECT_EQ(0, std::memcmp(&e, &s, sizeof e));   // 'E' is not touched
}

TEST(AreaHeader, ProtectedFieldOfFormatF) {
  SrvAreaHeader h = Sample();
  h.format = 'F';
  std::memset(h.prot, 0, sizeof h.prot);
  std::strcpy(reinterpret_cast<char*>(h.prot), "licence 4711");
  ASSERT_EQ(1, AreaHeaderScramble(&h));
  // The stored form: 64 Base64 characters under the key of words 4, 0 and
  // the stamp, readable with the scrambler alone.
  std::string stored(reinterpret_cast<char*>(h.prot), 64);
  EXPECT_EQ(std::string::npos, stored.find('\0'));
  uint8_t key[16];
  std::memcpy(key, &h.freeCount, 4);
  std::memcpy(key + 4, &h.size, 4);
  std::memcpy(key + 8, &h.stamp, 8);
  char text[64] = {};
  ASSERT_EQ(1, SysScrDecodeData(text, sizeof text, stored.c_str(), key, sizeof key));
  EXPECT_STREQ("licence 4711", text);

  SrvAreaHeader r = h;
  ASSERT_EQ(1, AreaHeaderDescramble(&r));
  EXPECT_STREQ("licence 4711", reinterpret_cast<char*>(r.prot));

  // Another stamp is another key: the stored form no longer decodes and is
  // left as it was.
  SrvAreaHeader w = h;
  w.stamp += 1;
  EXPECT_EQ(0, AreaHeaderDescramble(&w));
  EXPECT_EQ(0, std::memcmp(w.prot, h.prot, 64));

  // The longest text that fits: 42 characters; longer ones do not.
  SrvAreaHeader big = Sample();
  big.format = 'F';
  std::memset(big.prot, 'x', 42);
  std::memset(big.prot + 42, 0, 22);
  EXPECT_EQ(1, AreaHeaderScramble(&big));
  EXPECT_EQ(1, AreaHeaderDescramble(&big));
  EXPECT_EQ(42u, std::strlen(reinterpret_cast<char*>(big.prot)));
  std::memset(big.prot, 'x', 43);
  EXPECT_EQ(0, AreaHeaderScramble(&big));
  for (uint8_t b : big.prot) EXPECT_EQ(0, b);

  // Formats 'D' and 'E' keep zeros.
  SrvAreaHeader e = Sample();
  EXPECT_EQ(1, AreaHeaderScramble(&e));
  for (uint8_t b : e.prot) EXPECT_EQ(0, b);
}

TEST(SegHeaderLayout, FieldsAtTheirOffsets) {
  uint8_t seg[kSegSize] = {};
  SegHeader h{};
  h.updateCount = 0x04030201;
  h.left = 0x08070605;
  h.right = 0x0C0B0A09;
  h.firstChild = 0x100F0E0D;
  h.used = 0x1211;
  h.type = 0x1413;
  h.tree = 0x1615;
  SegHeaderPut(seg, h);
  for (int i = 0; i < 22; ++i) EXPECT_EQ(i + 1, seg[i]) << i;
  EXPECT_EQ(0, seg[22]);
  SegHeader g = SegHeaderGet(seg);
  EXPECT_EQ(0x1413, g.type);

  SegMakeFree(seg);
  EXPECT_EQ(kSegTypeFree, SegHeaderGet(seg).type);
  EXPECT_EQ(0xFF, seg[18]);
  EXPECT_EQ(0x00, seg[19]);
  for (uint32_t i = 0; i < kSegSize; ++i)
    if (i != 18) {
      EXPECT_EQ(0, seg[i]) << i;
    }
}

}  // namespace
