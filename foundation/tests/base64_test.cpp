// base64_test.cpp - Base64 against RFC 4648 and OpenSSL's encoder.
#include "foundation/base64.h"

#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/syserr.h"

namespace {

struct Vec { const char* plain; const char* b64; };
// RFC 4648, section 10.
const Vec kRfc4648[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

// The encoder's return value counts the characters without the terminator, while both decoders
// return 1 for success.
TEST(Base64, Rfc4648Vectors) {
  for (const Vec& v : kRfc4648) {
    SCOPED_TRACE(v.plain);
    char out[32];
    EXPECT_EQ(int(strlen(v.b64)), SysB64EncodeStr(out, sizeof out, v.plain));
    EXPECT_STREQ(v.b64, out);
    char back[32];
    EXPECT_EQ(1, SysB64DecodeStr(back, sizeof back, v.b64));
    EXPECT_STREQ(v.plain, back);
    // Preset to a wrong count, so the check proves that decoding stores the size, even 0 for the
    // empty text.
    size_t n = 99;
    uint8_t raw[32];
    EXPECT_EQ(1, SysB64Decode(raw, sizeof raw, v.b64, &n));
    EXPECT_EQ(strlen(v.plain), n);
  }
}

TEST(Base64, Groups) {
  const uint8_t b[3] = {0xFF, 0xEE, 0x01};
  struct Case { int count; const char* want; };
  // The bits of FF EE 01 split into 63, 62, 56, 1, or "/+4B". With one byte the second sextet is
  // 110000 = 48, hence 'w' and two '='.
  const Case kCases[] = {{1, "/w=="}, {2, "/+4="}, {3, "/+4B"}};
  for (const Case& c : kCases) {
    char g[5] = {};
    SysB64EncodeGroup(g, b, c.count);
    EXPECT_STREQ(c.want, g) << c.count;
  }
}

TEST(Base64, BadLengthAndSmallBuffers) {
  size_t n = 7;
  uint8_t raw[16];
  // Lengths 5, 1, 3 and 9: none is a multiple of four, and a failed decode must reset the count
  // and empty the string.
  const char* kBad[] = {"Zm9vY", "Z", "Zm9", "Zm9vYmFy="};
  for (const char* t : kBad) {
    SCOPED_TRACE(t);
    EXPECT_EQ(0, SysB64Decode(raw, sizeof raw, t, &n));
    EXPECT_EQ(0u, n);
    char s[16] = "x";
    EXPECT_EQ(0, SysB64DecodeStr(s, sizeof s, t));
    EXPECT_STREQ("", s);
  }
  // Output capacity: one byte short fails, exact fits.
  char out[9];
  // Six bytes become eight characters plus the terminator, so 9 is the smallest size that works.
  EXPECT_EQ(-kSysErrGeneric, SysB64EncodeStr(out, 8, "foobar"));
  EXPECT_STREQ("", out);
  EXPECT_EQ(8, SysB64EncodeStr(out, 9, "foobar"));
  // Raw output needs six bytes and no terminator; the string form below needs a seventh.
  EXPECT_EQ(0, SysB64Decode(raw, 5, "Zm9vYmFy", &n));
  EXPECT_EQ(1, SysB64Decode(raw, 6, "Zm9vYmFy", &n));
  EXPECT_EQ(6u, n);
  char s[7];
  EXPECT_EQ(0, SysB64DecodeStr(s, 6, "Zm9vYmFy"));
  EXPECT_EQ(1, SysB64DecodeStr(s, 7, "Zm9vYmFy"));
  EXPECT_STREQ("foobar", s);
}

TEST(Base64, ForeignCharactersDecodeAsZeroBits) {
  size_t n = 0;
  uint8_t raw[3];
  ASSERT_EQ(1, SysB64Decode(raw, sizeof raw, "A*A!", &n));
  ASSERT_EQ(3u, n);
  // 'A' itself stands for 0, so the OR is zero only if '*' and '!' added no bits.
  EXPECT_EQ(0, raw[0] | raw[1] | raw[2]);
}

TEST(Base64, MatchesOpenSslOnRandomBytes) {
  // The fixed seed gives the same bytes each run, so a failing length can be reproduced.
  std::mt19937 rng(4648);
  for (size_t len = 0; len < 200; ++len) {
    std::vector<uint8_t> in(len);
    for (auto& b : in) b = uint8_t(rng());
    // EVP_EncodeBlock also writes a NUL that its result leaves out, hence the extra byte and the
    // later resize.
    std::string want(SysB64EncodedLen(len) + 1, '\0');
    int wn = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(want.data()), in.data(),
                             int(len));
    want.resize(size_t(wn));
    std::string got(SysB64EncodedLen(len) + 1, '\0');
    ASSERT_EQ(wn, SysB64Encode(got.data(), got.size(), in.data(), len));
    got.resize(size_t(wn));
    ASSERT_EQ(want, got) << len;
    // The spare byte keeps the buffer non-empty when len is 0.
    std::vector<uint8_t> back(len + 1);
    size_t n = 0;
    ASSERT_EQ(1, SysB64Decode(back.data(), back.size(), got.c_str(), &n));
    back.resize(n);
    ASSERT_EQ(in, back) << len;
  }
}

}  // namespace
