// scrambler_test.cpp - the text scrambler against a reference built here from
// the published pieces: zlib's CRC-32, Crypto++'s RIPEMD-128 and IDEA, and
// OpenSSL's Base64. Only the byte chaining is written out again in the test.
#include "foundation/scrambler.h"

#include <crypto++/idea.h>
#include <crypto++/ripemd.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/cipher.h"
#include "foundation/random.h"
#include "foundation/syserr.h"

namespace {

// ---- the reference, from independent pieces ----

uint8_t RefMix(uint8_t a, uint8_t b, uint16_t c) {
  auto rol = [](uint8_t x) { return uint8_t((x << 1) | (x >> 7)); };
  auto ror = [](uint8_t x) { return uint8_t((x >> 1) | (x << 7)); };
  uint8_t k = uint8_t(ror(uint8_t(c & 0xFF)) ^ rol(uint8_t(c >> 8)));
  uint8_t sw = uint8_t(((a & 0x0F) << 4) | ((a & 0xF0) >> 4));
  return ror(uint8_t(b ^ sw ^ k));
}

void RefIdea(bool enc, const std::string& keyText, uint8_t* p, size_t n) {
  CryptoPP::word32 words[16] = {};
  memcpy(words, keyText.data(), std::min<size_t>(keyText.size(), 64));
  CryptoPP::word32 st[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
  CryptoPP::RIPEMD128::Transform(st, words);
  uint8_t key[16];
  memcpy(key, st, 16);
  for (int i = 0; i < 16; i += 2) std::swap(key[i], key[i + 1]);
  CryptoPP::IDEA::Encryption e(key, 16);
  CryptoPP::IDEA::Decryption d(key, 16);
  for (size_t off = 0; off + 8 <= n; off += 8) {
    uint8_t* b = p + off;
    for (int i = 0; i < 8; i += 2) std::swap(b[i], b[i + 1]);
    if (enc) e.ProcessBlock(b); else d.ProcessBlock(b);
    for (int i = 0; i < 8; i += 2) std::swap(b[i], b[i + 1]);
  }
}

std::string RefB64(const std::vector<uint8_t>& v) {
  std::string s(v.size() / 3 * 4 + 8, '\0');
  s.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(s.data()), v.data(),
                                  int(v.size()))));
  return s;
}

std::vector<uint8_t> RefUnB64(const std::string& s) {
  std::vector<uint8_t> v(s.size() / 4 * 3 + 3);
  int n = EVP_DecodeBlock(v.data(), reinterpret_cast<const unsigned char*>(s.data()),
                          int(s.size()));
  if (n < 0) return {};
  size_t pad = s.size() >= 2 && s[s.size() - 1] == '=' ? (s[s.size() - 2] == '=' ? 2 : 1) : 0;
  v.resize(size_t(n) - pad);
  return v;
}

uint32_t RefCrc(const uint8_t* p, size_t n) { return uint32_t(crc32(0, p, uInt(n))); }

// Scrambles text the way the format says, with the given filler byte.
std::string RefEncode(const std::string& text, int minLen, const std::string& keyText,
                      uint8_t filler) {
  size_t want = std::max<size_t>(text.size() + 1, size_t(std::max(minLen, 0)));
  size_t len = (want + 12) / 8 * 8;
  std::vector<uint8_t> b(len, filler);
  memcpy(b.data() + 4, text.c_str(), text.size() + 1);
  uint32_t crc = RefCrc(b.data() + 4, len - 4);
  memcpy(b.data(), &crc, 4);   // little-endian host
  for (size_t k = len - 1; k-- > 0;) b[k] = RefMix(b[k], b[k + 1], uint16_t(3 * (k + 1)));
  RefIdea(true, keyText, b.data(), len);
  return RefB64(b);
}

// Unscrambles by brute force over the chaining (the test knows only RefMix):
// returns the text, or "<bad>" when the CRC does not match.
std::string RefDecode(const std::string& b64, const std::string& keyText) {
  std::vector<uint8_t> b = RefUnB64(b64);
  if (b.size() < 8) return "<bad>";
  RefIdea(false, keyText, b.data(), b.size());
  for (size_t k = 0; k + 1 < b.size(); ++k) {
    int a = 0;
    while (RefMix(uint8_t(a), b[k + 1], uint16_t(3 * (k + 1))) != b[k]) ++a;
    b[k] = uint8_t(a);
  }
  uint32_t crc;
  memcpy(&crc, b.data(), 4);
  if (crc != RefCrc(b.data() + 4, b.size() - 4)) return "<bad>";
  return std::string(reinterpret_cast<const char*>(b.data() + 4));
}

std::string Encode(const std::string& text, int minLen, const char* key) {
  std::string out(SysScrEncodedLen(text.size(), minLen) + 1, '#');
  int n = SysScrEncode(out.data(), out.size(), text.c_str(), minLen, key);
  EXPECT_EQ(int(out.size()) - 1, n);
  out.resize(size_t(std::max(n, 0)));
  return out;
}

// ---- tests ----

TEST(ScrMix, UnmixInvertsMixEverywhere) {
  for (int c = 0; c < 65536; c += (c < 64 ? 1 : 1021))
    for (int b = 0; b < 256; ++b)
      for (int a = 0; a < 256; ++a) {
        uint8_t x = SysScrMixByte(uint8_t(a), uint8_t(b), uint16_t(c));
        ASSERT_EQ(RefMix(uint8_t(a), uint8_t(b), uint16_t(c)), x);
        ASSERT_EQ(a, SysScrUnmixByte(x, uint8_t(b), uint16_t(c))) << a << " " << b << " " << c;
      }
  for (int c : {65535, 0x8001, 0x00FF, 0xFF00}) {
    for (int a = 0; a < 256; ++a)
      ASSERT_EQ(a, SysScrUnmixByte(SysScrMixByte(uint8_t(a), 0x5A, uint16_t(c)), 0x5A,
                                   uint16_t(c)));
  }
}

TEST(ScrMix, KnownValues) {
  // swap(0x12) = 0x21; K(0x0102) = ror1(0x02) ^ rol1(0x01) = 0x01 ^ 0x02 = 0x03;
  // ror1(0x40 ^ 0x21 ^ 0x03) = ror1(0x62) = 0x31.
  EXPECT_EQ(0x31, SysScrMixByte(0x12, 0x40, 0x0102));
  EXPECT_EQ(0x12, SysScrUnmixByte(0x31, 0x40, 0x0102));
  // All zero but the counter: K(1) = ror1(1) = 0x80; ror1(0x80) = 0x40.
  EXPECT_EQ(0x40, SysScrMixByte(0, 0, 1));
}

TEST(Scrambler, LengthsForSizesAndMinimums) {
  struct Case { size_t textLen; int minLen; size_t bytes; };
  const Case kCases[] = {
      {0, 0, 8},   {1, 0, 8},   {3, 0, 16},  {2, 0, 8},  {20, 0, 32}, {19, 0, 32},
      {0, 40, 48}, {10, 40, 48}, {39, 40, 48}, {40, 40, 48}, {43, 40, 56},
      {0, 48, 56}, {47, 48, 56}, {60, 48, 72}, {5, -3, 16},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.textLen) + "/" + std::to_string(c.minLen));
    size_t b64 = (c.bytes + 2) / 3 * 4;
    EXPECT_EQ(b64, SysScrEncodedLen(c.textLen, c.minLen));
    std::string e = Encode(std::string(c.textLen, 'q'), c.minLen, "key");
    EXPECT_EQ(b64, e.size());
    EXPECT_EQ(c.bytes, RefUnB64(e).size());
  }
  // The format's own examples: an empty text with minimum 0 gives 12
  // characters, a text of 20 characters 32 bytes.
  char out[64];
  EXPECT_EQ(12, SysScrEncodePass(out, sizeof out, "", 0, "pw"));
  EXPECT_EQ(12u, strlen(out));
  EXPECT_EQ(44, SysScrEncodePass(out, sizeof out, "01234567890123456789", 0, "pw"));
}

TEST(Scrambler, RoundTripsAndMatchesTheReference) {
  std::mt19937 rng(113);
  struct Case { std::string text; int minLen; std::string key; };
  std::vector<Case> cases = {
      {"", 0, "k"}, {"secret", 0, "k"}, {"mail password", 48, "0123456789"},
      {std::string(100, 'x'), 40, std::string(64, 'Z')},
      {"\x01\xff\x80 high bytes", 40, "key\x7f\xee"},
      {"with key longer than 64", 0, std::string(80, 'L')},
  };
  for (int i = 0; i < 40; ++i) {
    std::string t(rng() % 90, ' ');
    for (char& ch : t) ch = char(1 + rng() % 255);
    std::string k(1 + rng() % 64, ' ');
    for (char& ch : k) ch = char(1 + rng() % 255);
    cases.push_back({t, int(rng() % 70), k});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string e = Encode(c.text, c.minLen, c.key.c_str());
    // Ours decodes ours, and the reference decodes ours.
    std::vector<char> back(c.text.size() + 1, '#');
    EXPECT_EQ(1, SysScrDecode(back.data(), back.size(), e.c_str(), c.key.c_str()));
    EXPECT_EQ(c.text, std::string(back.data()));
    EXPECT_EQ(c.text, RefDecode(e, c.key));
    // Ours decodes what the reference made.
    std::string r = RefEncode(c.text, c.minLen, c.key, uint8_t(rng()));
    EXPECT_EQ(1, SysScrDecode(back.data(), back.size(), r.c_str(), c.key.c_str()));
    EXPECT_EQ(c.text, std::string(back.data()));
  }
}

TEST(Scrambler, WrongKeyOrAlteredTextRejected) {
  const char* kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string e = Encode("the text", 40, "right key");
  char out[64] = "junk";
  EXPECT_EQ(0, SysScrDecode(out, sizeof out, e.c_str(), "wrong key"));
  EXPECT_STREQ("", out);
  EXPECT_EQ(0, SysScrDecode(out, sizeof out, e.c_str(), "right ke"));
  EXPECT_EQ(1, SysScrDecode(out, sizeof out, e.c_str(), "right key"));
  // Every character replaced by one 16 places on in the alphabet changes the
  // bytes it carries (the two spare bits of a padded group are not touched).
  for (size_t i = 0; i < e.size(); ++i) {
    if (e[i] == '=') continue;
    std::string bad = e;
    bad[i] = kAlphabet[(strchr(kAlphabet, e[i]) - kAlphabet + 16) % 64];
    strcpy(out, "junk");
    EXPECT_EQ(0, SysScrDecode(out, sizeof out, bad.c_str(), "right key")) << i;
    EXPECT_STREQ("", out);
  }
  // Damaged shapes: not a multiple of 4, too short, empty, null.
  const char* kBroken[] = {"abcde", "QUJD", "", nullptr};
  for (const char* b : kBroken) EXPECT_EQ(0, SysScrDecode(out, sizeof out, b, "right key"));
}

TEST(Scrambler, PassTexts) {
  char e[128], out[64];
  ASSERT_GT(SysScrEncodePass(e, sizeof e, "pin 4711", 0, "alpha"), 0);
  EXPECT_EQ(1, SysScrDecodePass(out, sizeof out, e, "alpha"));
  EXPECT_STREQ("pin 4711", out);
  // The pass text is repeated to 64 characters: the same as the key text.
  char key[65];
  SysCipherKeyText(key, "alpha");
  EXPECT_EQ(1, SysScrDecode(out, sizeof out, e, key));
  strcpy(out, "junk");
  EXPECT_EQ(0, SysScrDecodePass(out, sizeof out, e, "beta"));
  EXPECT_STREQ("", out);
  // An empty pass text means built-in key 2, not the empty key.
  ASSERT_GT(SysScrEncodePass(e, sizeof e, "default", 0, ""), 0);
  EXPECT_EQ(1, SysScrDecodePass(out, sizeof out, e, nullptr));
  EXPECT_STREQ("default", out);
  SysScrMakeKey(key, nullptr, 0, kSysScrKeyPass);
  EXPECT_EQ(1, SysScrDecode(out, sizeof out, e, key));
  EXPECT_EQ(0, SysScrDecode(out, sizeof out, e, ""));
}

TEST(Scrambler, DataKeysWithCallerBytes) {
  const uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t other[16];
  memcpy(other, salt, 16);
  other[15] ^= 1;
  char e[128], out[64];
  ASSERT_EQ(64, SysScrEncodeData(e, sizeof e, "area secret", 40, salt, 16));
  EXPECT_EQ(1, SysScrDecodeData(out, sizeof out, e, salt, 16));
  EXPECT_STREQ("area secret", out);
  EXPECT_EQ(0, SysScrDecodeData(out, sizeof out, e, other, 16));
  EXPECT_EQ(0, SysScrDecodeData(out, sizeof out, e, nullptr, 0));
  // No caller bytes, minimum 48 (as the configuration file uses it).
  ASSERT_EQ(76, SysScrEncodeData(e, sizeof e, "smtp pw", 48, nullptr, 0));
  EXPECT_EQ(1, SysScrDecodeData(out, sizeof out, e, nullptr, 0));
  EXPECT_STREQ("smtp pw", out);
}

TEST(Scrambler, MadeKeys) {
  char k1[65], k2[65], k1s[65], k1t[65], again[65];
  const uint8_t salt[3] = {9, 8, 7};
  ASSERT_EQ(0, SysScrMakeKey(k1, nullptr, 0, kSysScrKeyData));
  ASSERT_EQ(0, SysScrMakeKey(k2, nullptr, 0, kSysScrKeyPass));
  ASSERT_EQ(0, SysScrMakeKey(k1s, salt, 3, kSysScrKeyData));
  ASSERT_EQ(0, SysScrMakeKey(k1t, salt, 2, kSysScrKeyData));
  ASSERT_EQ(0, SysScrMakeKey(again, salt, 3, kSysScrKeyData));
  for (const char* k : {k1, k2, k1s, k1t}) EXPECT_EQ(64u, strlen(k));   // no zero byte
  EXPECT_NE(std::string(k1), std::string(k2));
  EXPECT_NE(std::string(k1), std::string(k1s));
  EXPECT_NE(std::string(k1s), std::string(k1t));
  EXPECT_EQ(std::string(k1s), std::string(again));
  // Mixing follows the rule: r = mix(byte, caller byte, sum), kept unless 0.
  uint16_t sum = 9 + 8 + 7;
  for (int p = 0; p < 64; ++p) {
    uint8_t r = SysScrMixByte(uint8_t(k1[p]), salt[p % 3], sum);
    EXPECT_EQ(r ? r : uint8_t(k1[p]), uint8_t(k1s[p])) << p;
  }
  char bad[65] = "junk";
  EXPECT_EQ(-kSysErrGeneric, SysScrMakeKey(bad, nullptr, 0, 3));
  EXPECT_STREQ("", bad);
}

TEST(Scrambler, BuffersAndNullText) {
  char out[16] = "junk";
  EXPECT_EQ(0, SysScrEncode(out, sizeof out, nullptr, 0, "k"));
  EXPECT_STREQ("", out);
  EXPECT_EQ(-kSysErrGeneric, SysScrEncode(out, 12, "", 0, "k"));   // needs 13
  EXPECT_STREQ("", out);
  EXPECT_EQ(12, SysScrEncode(out, 13, "", 0, "k"));
  std::string e = Encode("twelve chars", 0, "k");
  char small[12];
  EXPECT_EQ(0, SysScrDecode(small, sizeof small, e.c_str(), "k"));   // needs 13
  char fits[13];
  EXPECT_EQ(1, SysScrDecode(fits, sizeof fits, e.c_str(), "k"));
  EXPECT_STREQ("twelve chars", fits);
}

TEST(Scrambler, BlockWithoutTerminatorRejected) {
  // A block with a valid CRC but no NUL inside: the reference builds it by
  // hand; decoding must not read past the block.
  std::vector<uint8_t> b(16, 'A');
  uint32_t crc = RefCrc(b.data() + 4, 12);
  memcpy(b.data(), &crc, 4);
  for (size_t k = b.size() - 1; k-- > 0;) b[k] = RefMix(b[k], b[k + 1], uint16_t(3 * (k + 1)));
  RefIdea(true, "k", b.data(), b.size());
  std::string e = RefB64(b);
  char out[64] = "junk";
  EXPECT_EQ(0, SysScrDecode(out, sizeof out, e.c_str(), "k"));
  EXPECT_STREQ("", out);
}

TEST(Random, RangeAndRecurrence) {
  double prev = SysRandom();
  for (int i = 0; i < 10000; ++i) {
    double r = SysRandom();
    ASSERT_GE(r, 0.0);
    ASSERT_LE(r, 1.0 + 1e-12);
    // state' = state * 23 mod (10^12 + 1)
    double want = std::fmod(std::round(prev * 1e12) * 23.0, 1e12 + 1);
    ASSERT_EQ(want, std::round(r * 1e12)) << i;
    prev = r;
  }
}

}  // namespace
