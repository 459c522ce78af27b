// digest_test.cpp - MD5 (RFC 1321), HMAC-MD5 (RFC 2202) and the RIPEMD-128
// compression, against the published vectors and OpenSSL / Crypto++.
#include "foundation/digest.h"

#include <crypto++/ripemd.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Checks digest code in two ways: tables of fixed messages with known digests, and seeded random
// input run through a second library as reference. Helpers turn a whole message into lowercase hex
// so results compare as text. An MD5 context goes through init, any number of updates, then final.
// For RIPEMD-128 only the block function is under test, so padding, chaining and byte output are
// done here, and a wrong digest can come from either side.
std::string Hex(const uint8_t* p, size_t n) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // High nibble first: the byte 0xd4 becomes "d4".
    s += k[p[i] >> 4];
    s += k[p[i] & 15];
  }
  return s;
}

std::string Md5Hex(const std::string& m) {
  SysMd5Ctx c;
  SysMd5Init(&c);
  SysMd5Update(&c, m.data(), m.size());
  uint8_t d[16];
  SysMd5Final(&c, d);
  return Hex(d, 16);
}

// The full RIPEMD-128 hash, padded here by the test around our compression
// function (the product needs only the compression).
std::string Rmd128Hex(const std::string& m) {
  // The compression updates the state in place, so each message starts from its own copy of the
  // initial words.
  uint32_t st[4] = {kSysRmd128Init[0], kSysRmd128Init[1], kSysRmd128Init[2],
                    kSysRmd128Init[3]};
  std::string p = m;
  // The 0x80 byte goes in even when the length is already right, then zeros run up to 56 modulo
  // 64, leaving eight bytes for the length. A 3-byte message gets 52 zeros and fills one block; a
  // 56-byte one runs on to 120 and takes two.
  p += '\x80';
  while (p.size() % 64 != 56) p += '\0';
  // Taken from m, not p, because the padding must not count towards the length.
  uint64_t bits = uint64_t(m.size()) * 8;
  // Low byte first: "abc" is 24 bits, so the field is 0x18 followed by seven zero bytes.
  for (int i = 0; i < 8; ++i) p += char(bits >> (8 * i));
  for (size_t i = 0; i < p.size(); i += 64)
    SysRmd128Compress(st, reinterpret_cast<const uint8_t*>(p.data() + i));
  uint8_t d[16];
  // Each state word is written out little-endian; byte 5, for example, is bits 8 to 15 of st[1].
  for (int i = 0; i < 16; ++i) d[i] = uint8_t(st[i / 4] >> (8 * (i % 4)));
  return Hex(d, 16);
}

struct Vec { std::string msg; const char* hex; };

TEST(Md5, Rfc1321Vectors) {
  const Vec kVecs[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890"
       "1234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // Md5Hex returns a std::string, so this compares text and not pointers.
  for (const Vec& v : kVecs) EXPECT_EQ(v.hex, Md5Hex(v.msg)) << v.msg;
}

TEST(Md5, PiecewiseUpdatesMatchOpenSsl) {
  // A fixed seed gives the same data on each run, so a failure can be repeated.
  std::mt19937 rng(1321);
  // The lengths sit on both sides of the padding and block limits: 55 bytes still pad to one
  // block, 56 need a second, and 119 and 120 repeat that one block later.
  for (size_t len : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 4099u}) {
    std::vector<uint8_t> m(len);
    for (auto& b : m) b = uint8_t(rng());
    uint8_t want[16];
    unsigned wl = 0;
    ASSERT_EQ(1, EVP_Digest(m.data(), len, want, &wl, EVP_md5(), nullptr));
    // Feed in random pieces so every buffer boundary is crossed.
    SysMd5Ctx c;
    SysMd5Init(&c);
    for (size_t i = 0; i < len;) {
      // Pieces are 0 to 69 bytes long. A zero-length update leaves i where it is and must not
      // disturb the context, and a piece over 64 bytes can finish one block and spill into the
      // next.
      size_t k = std::min<size_t>(len - i, rng() % 70);
      SysMd5Update(&c, m.data() + i, k);
      i += k;
    }
    uint8_t got[16];
    SysMd5Final(&c, got);
    EXPECT_EQ(Hex(want, 16), Hex(got, 16)) << len;
  }
}

TEST(HmacMd5, Rfc2202Vectors) {
  struct Case { std::string key, data; const char* hex; };
  std::string k4;
  // The key is the 25 bytes 0x01 to 0x19.
  for (int i = 1; i <= 25; ++i) k4 += char(i);
  const Case kCases[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {k4, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
      {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.data);
    // Room for 32 hex digits and the terminator that EXPECT_STREQ relies on.
    char out[33];
    // The message comes before the key here, the reverse of OpenSSL's HMAC call in the next test.
    EXPECT_EQ(0, SysHmacMd5Hex(c.data.data(), c.data.size(), c.key.data(), c.key.size(), out));
    EXPECT_STREQ(c.hex, out);
  }
}

TEST(HmacMd5, MatchesOpenSslOnRandomKeysAndMessages) {
  std::mt19937 rng(2104);
  for (int round = 0; round < 200; ++round) {
    // Keys of 0 to 149 bytes fall on both sides of MD5's 64-byte block, above which HMAC hashes
    // the key first.
    std::vector<uint8_t> key(rng() % 150), msg(rng() % 300);
    for (auto& b : key) b = uint8_t(rng());
    for (auto& b : msg) b = uint8_t(rng());
    uint8_t want[EVP_MAX_MD_SIZE];
    unsigned wl = 0;
    // An empty vector may return a null data(), and OpenSSL's HMAC setup gives a null key a
    // meaning of its own, so an empty key is passed as a real address with length 0.
    static const uint8_t kNone = 0;
    ASSERT_NE(nullptr, HMAC(EVP_md5(), key.empty() ? &kNone : key.data(), int(key.size()),
                            msg.data(), msg.size(), want, &wl));
    char out[33];
    SysHmacMd5Hex(msg.data(), msg.size(), key.data(), key.size(), out);
    EXPECT_EQ(Hex(want, wl), out) << "key " << key.size() << " msg " << msg.size();
  }
}

TEST(Rmd128, PublishedVectors) {
  // The 56- and 62-byte messages leave no room for the length field and spill into a second block.
  // The million-byte message fills exactly 15625 blocks, so its padding forms a block of its own.
  const Vec kVecs[] = {
      {"", "cdf26213a150dc3ecb610f18f6b38b46"},
      {"a", "86be7afa339d0fc7cfc785e72f578d33"},
      {"abc", "c14a12199c66e4ba84636b0f69144c77"},
      {"message digest", "9e327b3d6e523062afc1132d7df9d1b8"},
      {"abcdefghijklmnopqrstuvwxyz", "fd2aa607f71dc8f510714922b371834e"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "a1aa0689d0fafa2ddc22e88b49133a06"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d1e959eb179c911faea4624c60c5c702"},
      {"1234567890123456789012345678901234567890"
       "1234567890123456789012345678901234567890",
       "3f45ef194732c2dbb2c4a2c769795fa3"},
      {std::string(1000000, 'a'), "4a7f5723f954eba1216c9d8f6320431f"},
  };
  // The label is cut to 64 characters so that a failure does not print the million-byte message.
  for (const Vec& v : kVecs) EXPECT_EQ(v.hex, Rmd128Hex(v.msg)) << v.msg.substr(0, 64);
}

TEST(Rmd128, CompressionMatchesCryptoPpOnRandomBlocks) {
  std::mt19937 rng(10118);
  for (int round = 0; round < 500; ++round) {
    uint32_t st[4], ref[4];
    // The chaining state is random as well, so the rounds are not tied to the standard initial
    // words.
    for (int i = 0; i < 4; ++i) st[i] = ref[i] = uint32_t(rng());
    alignas(4) uint8_t block[64];
    for (auto& b : block) b = uint8_t(rng());
    CryptoPP::word32 words[16];
    memcpy(words, block, 64);   // the host is little-endian, as the words are
    CryptoPP::RIPEMD128::Transform(ref, words);
    SysRmd128Compress(st, block);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(ref[i], st[i]) << round << " word " << i;
  }
}

}  // namespace
