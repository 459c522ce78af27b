// cipher_test.cpp - the cipher context against the IDEA reference vectors and
// Crypto++. Crypto++'s IDEA reads big-endian words and ours little-endian, so
// the test swaps the two bytes of every word on its way to the oracle.
#include "foundation/cipher.h"

#include <crypto++/idea.h>
#include <crypto++/ripemd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

struct Free { void operator()(SysCipher* c) const { SysCipherFree(c); } };
using tCipher = std::unique_ptr<SysCipher, Free>;

void SwapWords(uint8_t* p, size_t n) {
  for (size_t i = 0; i + 1 < n; i += 2) std::swap(p[i], p[i + 1]);
}

// Words to bytes the way the context reads them (low byte first).
void Words(const uint16_t* w, int n, uint8_t* out) {
  for (int i = 0; i < n; ++i) {
    out[2 * i] = uint8_t(w[i]);
    out[2 * i + 1] = uint8_t(w[i] >> 8);
  }
}

// The key of a key text by Crypto++'s RIPEMD-128 compression.
void RefKey(const char* keyText, uint8_t key[16]) {
  CryptoPP::word32 words[16] = {};
  memcpy(words, keyText, std::min<size_t>(strlen(keyText), 64));
  CryptoPP::word32 st[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
  CryptoPP::RIPEMD128::Transform(st, words);
  memcpy(key, st, 16);   // little-endian host: the words' bytes in order
}

void RefCrypt(bool enc, const uint8_t key[16], uint8_t block[8]) {
  uint8_t k[16];
  memcpy(k, key, 16);
  SwapWords(k, 16);
  SwapWords(block, 8);
  if (enc)
    CryptoPP::IDEA::Encryption(k, 16).ProcessBlock(block);
  else
    CryptoPP::IDEA::Decryption(k, 16).ProcessBlock(block);
  SwapWords(block, 8);
}

TEST(Cipher, ReferenceVectors) {
  struct Case { uint16_t key[8]; uint16_t plain[4]; uint16_t cipher[4]; };
  const Case kCases[] = {
      // Lai and Massey's published example.
      {{1, 2, 3, 4, 5, 6, 7, 8}, {0, 1, 2, 3}, {0x11FB, 0xED2B, 0x0198, 0x6DE5}},
      // Its ciphertext enciphered again under the same key.
      {{1, 2, 3, 4, 5, 6, 7, 8}, {0x11FB, 0xED2B, 0x0198, 0x6DE5}, {0, 0, 0, 0}},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(i);
    uint8_t key[16], plain[8], want[8];
    Words(c.key, 8, key);
    Words(c.plain, 4, plain);
    if (i == 1) {   // the second row's result comes from the oracle
      memcpy(want, plain, 8);
      RefCrypt(true, key, want);
    } else {
      Words(c.cipher, 4, want);
    }
    tCipher enc(SysCipherCreateKey(kSysCipherEncipher, key));
    tCipher dec(SysCipherCreateKey(kSysCipherDecipher, key));
    ASSERT_TRUE(enc && dec);
    uint8_t b[8];
    memcpy(b, plain, 8);
    EXPECT_EQ(1, SysCipherBlock(enc.get(), b));
    EXPECT_EQ(0, memcmp(want, b, 8));
    EXPECT_EQ(1, SysCipherBlock(dec.get(), b));
    EXPECT_EQ(0, memcmp(plain, b, 8));
  }
}

TEST(Cipher, KeyDerivedFromKeyText) {
  struct Case { const char* text; };
  const Case kCases[] = {{""}, {"a"}, {"secret"},
                         {"0123456789012345678901234567890123456789012345678901234567890123"},
                         {"0123456789012345678901234567890123456789012345678901234567890123xyz"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    uint8_t want[16];
    RefKey(c.text, want);
    tCipher ctx(SysCipherCreate(kSysCipherEncipher, c.text));
    ASSERT_TRUE(ctx);
    EXPECT_EQ(0, memcmp(want, ctx->key, 16));
  }
  // Only the first 64 characters count.
  tCipher a(SysCipherCreate(0, std::string(64, 'k').c_str()));
  tCipher b(SysCipherCreate(0, (std::string(64, 'k') + "tail").c_str()));
  EXPECT_EQ(0, memcmp(a->key, b->key, 16));
}

TEST(Cipher, MatchesCryptoPpOnRandomKeysAndBlocks) {
  std::mt19937 rng(1991);
  for (int round = 0; round < 2000; ++round) {
    uint8_t key[16], plain[8];
    for (auto& b : key) b = uint8_t(rng());
    for (auto& b : plain) b = uint8_t(rng());
    if (round % 7 == 0) memset(key, 0, 8);   // zero words: the 65536 case
    if (round % 11 == 0) memset(plain, 0, 4);
    uint8_t want[8], got[8];
    memcpy(want, plain, 8);
    RefCrypt(true, key, want);
    tCipher enc(SysCipherCreateKey(kSysCipherEncipher, key));
    memcpy(got, plain, 8);
    SysCipherBlock(enc.get(), got);
    ASSERT_EQ(0, memcmp(want, got, 8)) << "encipher, round " << round;
    tCipher dec(SysCipherCreateKey(kSysCipherDecipher, key));
    RefCrypt(false, key, want);
    SysCipherBlock(dec.get(), got);
    ASSERT_EQ(0, memcmp(want, got, 8)) << "decipher, round " << round;
    ASSERT_EQ(0, memcmp(plain, got, 8)) << "round trip, round " << round;
  }
}

TEST(Cipher, ModesAndNullContext) {
  EXPECT_EQ(nullptr, SysCipherCreate(2, "key"));   // stream mode not built
  EXPECT_EQ(nullptr, SysCipherCreate(-1, "key"));
  uint8_t b[8] = {};
  EXPECT_EQ(0, SysCipherBlock(nullptr, b));
  SysCipherFree(nullptr);
  tCipher ctx(SysCipherCreate(kSysCipherDecipher, nullptr));
  EXPECT_TRUE(ctx);
}

TEST(Cipher, KeyText) {
  struct Case { const char* pass; std::string want; };
  const Case kCases[] = {
      {"abc", [] { std::string s; while (s.size() < 64) s += "abc"; return s.substr(0, 64); }()},
      {"x", std::string(64, 'x')},
      {"0123456789012345678901234567890123456789012345678901234567890123456789",
       "0123456789012345678901234567890123456789012345678901234567890123"},
      {"", ""},
      {nullptr, ""},
  };
  for (const Case& c : kCases) {
    char out[65];
    memset(out, '#', sizeof out);
    EXPECT_EQ(0, SysCipherKeyText(out, c.pass));
    EXPECT_EQ(c.want, out);
  }
}

}  // namespace
