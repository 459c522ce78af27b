// cfgpass_test.cpp - the administrator password: the one-way function
// against OpenSSL, the verifier, and the two file forms.
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "server/config.h"

namespace {

using Pw = uint8_t[kSrvPasswordSize];

void RandomPw(std::mt19937& rng, Pw pw) {
  for (size_t i = 0; i < kSrvPasswordSize; ++i) pw[i] = uint8_t(rng());
}

TEST(CfgPbkdf2, AgreesWithOpenSsl) {
  struct Case { size_t pwLen, saltLen; uint32_t iterations; };
  const Case kCases[] = {
      {24, 8, 1}, {24, 8, 2}, {24, 8, 1000}, {0, 8, 3},
      {64, 16, 5}, {65, 8, 5},   // a key longer than the block is hashed first
      {100, 0, 7},
  };
  std::mt19937 rng(3107);
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.pwLen << "/" << c.saltLen << "/" << c.iterations);
    std::string pw(c.pwLen, '\0'), salt(c.saltLen, '\0');
    for (char& ch : pw) ch = char(rng());
    for (char& ch : salt) ch = char(rng());
    uint8_t want[16], got[16];
    ASSERT_EQ(1, PKCS5_PBKDF2_HMAC(pw.data(), int(pw.size()),
                                   reinterpret_cast<const unsigned char*>(salt.data()),
                                   int(salt.size()), int(c.iterations), EVP_md5(), 16, want));
    SrvCfgPbkdf2Md5(pw.data(), pw.size(), reinterpret_cast<const uint8_t*>(salt.data()),
                    salt.size(), c.iterations, got);
    EXPECT_EQ(0, memcmp(want, got, 16));
  }
}

TEST(CfgPassword, VerifierMatchesOnlyItsOwnBytes) {
  std::mt19937 rng(24);
  Pw pw, other;
  RandomPw(rng, pw);
  SrvCfgPassword a, b;
  ASSERT_EQ(0, SrvCfgPasswordMake(&a, pw));
  ASSERT_EQ(0, SrvCfgPasswordMake(&b, pw));
  EXPECT_EQ(kSrvPasswordCost, a.cost);
  EXPECT_NE(0, memcmp(a.salt, b.salt, sizeof a.salt));   // a new salt each time
  EXPECT_NE(0, memcmp(a.hash, b.hash, sizeof a.hash));
  EXPECT_EQ(1, SrvCfgPasswordMatch(&a, pw));
  EXPECT_EQ(1, SrvCfgPasswordMatch(&b, pw));
  // Any single byte changed does not match.
  for (size_t i = 0; i < kSrvPasswordSize; i += 5) {
    memcpy(other, pw, sizeof pw);
    other[i] ^= 1;
    EXPECT_EQ(0, SrvCfgPasswordMatch(&a, other)) << i;
  }
}

TEST(CfgPassword, OneWayFormRoundTrips) {
  std::mt19937 rng(52);
  Pw pw;
  RandomPw(rng, pw);
  SrvCfgPassword v, back;
  ASSERT_EQ(0, SrvCfgPasswordMake(&v, pw));
  char text[53];
  SrvCfgPasswordFormat(&v, text);
  EXPECT_EQ(51u, strlen(text));
  EXPECT_EQ('p', text[0]);
  EXPECT_EQ(std::string::npos, std::string(text + 1).find_first_not_of("0123456789abcdef"));
  ASSERT_EQ(1, SrvCfgPasswordRead(text, &back));
  EXPECT_EQ(0, memcmp(&v, &back, sizeof v));
  EXPECT_EQ(1, SrvCfgPasswordMatch(&back, pw));
  // The text does not hold the password's bytes in any plain or mixed form.
  char mixed[53];
  SrvCfgPasswordMix(pw, mixed);
  EXPECT_EQ(std::string::npos, std::string(text).find(std::string(mixed, 48)));
}

TEST(CfgPassword, MixedFormOfOlderFilesReadsBack) {
  std::mt19937 rng(1113);
  for (int round = 0; round < 200; ++round) {
    Pw pw, back;
    RandomPw(rng, pw);
    if (round == 0) memset(pw, 0, sizeof pw);
    if (round == 1) memset(pw, 0xFF, sizeof pw);
    char text[53];
    SrvCfgPasswordMix(pw, text);
    ASSERT_EQ(52u, strlen(text));
    ASSERT_EQ(1, SrvCfgPasswordUnmix(text, back)) << text;
    ASSERT_EQ(0, memcmp(pw, back, sizeof pw));
    if (round < 4) {   // the reader turns it into a verifier of the same bytes
      SrvCfgPassword v;
      ASSERT_EQ(1, SrvCfgPasswordRead(text, &v));
      EXPECT_EQ(1, SrvCfgPasswordMatch(&v, pw));
    }
    // A changed mixed byte fails the check: the unmixed byte differs, and
    // so does the sum it gives.
    for (int i = 0; i < 48; i += 7) {
      std::string bad = text;
      bad[size_t(i)] = bad[size_t(i)] == '0' ? '1' : '0';
      uint8_t ignored[kSrvPasswordSize];
      EXPECT_EQ(0, SrvCfgPasswordUnmix(bad.c_str(), ignored)) << i;
    }
  }
}

TEST(CfgPassword, MalformedTextsAreRefused) {
  Pw pw = {};
  char mixed[53], oneWay[53];
  SrvCfgPasswordMix(pw, mixed);
  SrvCfgPassword v;
  ASSERT_EQ(0, SrvCfgPasswordMake(&v, pw));
  SrvCfgPasswordFormat(&v, oneWay);
  std::string checkOff = mixed;
  checkOff[51] = checkOff[51] == '1' ? '2' : '1';   // check value no longer a multiple
  std::string costHigh = oneWay;
  costHigh[1] = 'f';                                  // 2^0xfX iterations
  const std::string kBad[] = {
      std::string(mixed, 50),                  // short
      std::string(mixed) + "0",                // long
      "zz" + std::string(mixed + 2),           // not hex
      checkOff,
      std::string(oneWay, 50),
      "q" + std::string(oneWay + 1),
      "p" + std::string(oneWay + 1, 10) + "x" + std::string(oneWay + 12),
      costHigh,
  };
  for (const std::string& t : kBad) {
    SCOPED_TRACE(t);
    SrvCfgPassword out;
    EXPECT_EQ(0, SrvCfgPasswordRead(t.c_str(), &out));
  }
  // The empty text is the zero password.
  SrvCfgPassword zero;
  ASSERT_EQ(1, SrvCfgPasswordRead("", &zero));
  EXPECT_EQ(1, SrvCfgPasswordMatch(&zero, pw));
}

TEST(CfgPassword, TableCheckAndSet) {
  std::mt19937 rng(278);
  Pw a, b;
  RandomPw(rng, a);
  RandomPw(rng, b);
  ASSERT_EQ(0, SrvCfgPasswordSet(a));
  EXPECT_EQ(1, SrvCfgPasswordCheck(a));
  EXPECT_EQ(0, SrvCfgPasswordCheck(b));
  ASSERT_EQ(0, SrvCfgPasswordSet(b));
  EXPECT_EQ(0, SrvCfgPasswordCheck(a));
  EXPECT_EQ(1, SrvCfgPasswordCheck(b));
}

}  // namespace
