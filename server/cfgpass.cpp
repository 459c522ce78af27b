// cfgpass.cpp - the administrator password: its verifier and its two
// forms in the configuration file.
// Owns: the one-way form the writer uses, the mixed form that older files
// carry (read only, and made by tests), and the table's check and change.
//
// The mixed form gives the password back to anyone who has the program, so
// the writer never uses it: a file written here holds a salted PBKDF2 of
// the 24 bytes. Every reader of the password only compares the 24 bytes a
// request carries with it, which the verifier answers as well.
#include <cstring>

#include "foundation/digest.h"
#include "foundation/scrambler.h"
#include "foundation/thread.h"
#include "platform/pf_random.h"
#include "server/config.h"

namespace {

// The mixed form: each byte mixed with the table byte at its position as
// neighbour and the sum as counter; the sum comes first, from the mixer's
// results with counters 0, kStep, 2 kStep, ...; the check value is
// kMultiple x sum. The sum is at most 24 x 255, so the check fits 16 bits,
// and a reader can tell a damaged text (check not a multiple, or a sum
// that the unmixed bytes do not give again).
constexpr uint8_t kMixTable[kSrvPasswordSize] = {
    0x5A, 0xC3, 0x17, 0x8E, 0x61, 0xF0, 0x2B, 0x94, 0x3D, 0xA6, 0x7C, 0x05,
    0xE9, 0x42, 0xB8, 0x1F, 0xD7, 0x70, 0x0C, 0x9B, 0x36, 0xCD, 0x58, 0xA1};
constexpr uint16_t kStep = 0x0107;
constexpr uint16_t kMultiple = 9;

constexpr uint8_t kMaxCost = 20;   // a hand-edited cost must not hang the start

uint16_t MixSum(const uint8_t pw[kSrvPasswordSize]) {
  uint16_t sum = 0;
  for (size_t i = 0; i < kSrvPasswordSize; ++i)
    sum = uint16_t(sum + SysScrMixByte(pw[i], kMixTable[i], uint16_t(i * kStep)));
  return sum;
}

constexpr size_t kFieldText = 20;   // the text's part of the request field

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// n bytes from 2n hex digits; false on any other character.
bool FromHex(const char* text, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return true;
}

char* ToHex(const uint8_t* p, size_t n, char* out) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    *out++ = kDigits[p[i] >> 4];
    *out++ = kDigits[p[i] & 15];
  }
  *out = 0;
  return out;
}

// HMAC-MD5 with the key's pads absorbed once: each use copies the states.
struct HmacMd5 {
  SysMd5Ctx inner, outer;
  HmacMd5(const void* key, size_t keyLen) {
    uint8_t k[64] = {};
    if (keyLen > 64) {
      SysMd5Ctx c;
      SysMd5Init(&c);
      SysMd5Update(&c, key, keyLen);
      SysMd5Final(&c, k);
    } else if (keyLen > 0) {
      memcpy(k, key, keyLen);
    }
    uint8_t pad[64];
    for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
    SysMd5Init(&inner);
    SysMd5Update(&inner, pad, 64);
    for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5C;
    SysMd5Init(&outer);
    SysMd5Update(&outer, pad, 64);
  }
  void Mac(const uint8_t* a, size_t na, const uint8_t* b, size_t nb, uint8_t out[16]) const {
    SysMd5Ctx c = inner;
    SysMd5Update(&c, a, na);
    if (nb) SysMd5Update(&c, b, nb);
    uint8_t d[16];
    SysMd5Final(&c, d);
    c = outer;
    SysMd5Update(&c, d, 16);
    SysMd5Final(&c, out);
  }
};

}  // namespace

void SrvCfgPbkdf2Md5(const void* pw, size_t pwLen, const uint8_t* salt, size_t saltLen,
                     uint32_t iterations, uint8_t out[16]) {
  HmacMd5 mac(pw, pwLen);
  static const uint8_t kBlock1[4] = {0, 0, 0, 1};
  uint8_t u[16];
  mac.Mac(salt, saltLen, kBlock1, 4, u);
  memcpy(out, u, 16);
  for (uint32_t i = 1; i < iterations; ++i) {
    mac.Mac(u, 16, nullptr, 0, u);
    for (int j = 0; j < 16; ++j) out[j] ^= u[j];
  }
}

int SrvCfgPasswordMake(SrvCfgPassword* v, const uint8_t pw[kSrvPasswordSize]) {
  SrvCfgPassword n;
  n.cost = kSrvPasswordCost;
  if (int rc = PfRandomBytes(n.salt, sizeof n.salt)) return rc;
  SrvCfgPbkdf2Md5(pw, kSrvPasswordSize, n.salt, sizeof n.salt, uint32_t(1) << n.cost, n.hash);
  *v = n;
  return 0;
}

int SrvCfgPasswordMatch(const SrvCfgPassword* v, const uint8_t given[kSrvPasswordSize]) {
  if (v->cost > kMaxCost) return 0;
  uint8_t h[16];
  SrvCfgPbkdf2Md5(given, kSrvPasswordSize, v->salt, sizeof v->salt, uint32_t(1) << v->cost, h);
  uint8_t diff = 0;
  for (int i = 0; i < 16; ++i) diff |= uint8_t(h[i] ^ v->hash[i]);
  return diff == 0;
}

void SrvCfgPasswordFormat(const SrvCfgPassword* v, char out[53]) {
  out[0] = 'p';
  char* p = ToHex(&v->cost, 1, out + 1);
  p = ToHex(v->salt, sizeof v->salt, p);
  ToHex(v->hash, sizeof v->hash, p);
}

void SrvCfgPasswordField(const char* text, uint8_t out[kSrvPasswordSize]) {
  std::memset(out, 0, kSrvPasswordSize);
  if (text == nullptr || text[0] == 0) return;
  std::memset(out, ' ', kFieldText);
  std::memcpy(out, text, strnlen(text, kFieldText));
  uint16_t counter = 0;
  for (size_t i = 0; i < kFieldText; ++i) counter = uint16_t(counter + out[i]);
  for (size_t i = 0; i < kFieldText; ++i, counter = uint16_t(counter + kStep))
    out[i] = SysScrMixByte(out[i], kMixTable[i], counter);
}

void SrvCfgPasswordMix(const uint8_t pw[kSrvPasswordSize], char out[53]) {
  const uint16_t sum = MixSum(pw);
  uint8_t mixed[kSrvPasswordSize + 2];
  for (size_t i = 0; i < kSrvPasswordSize; ++i) mixed[i] = SysScrMixByte(pw[i], kMixTable[i], sum);
  const uint16_t check = uint16_t(sum * kMultiple);
  mixed[kSrvPasswordSize] = uint8_t(check >> 8);
  mixed[kSrvPasswordSize + 1] = uint8_t(check);
  ToHex(mixed, sizeof mixed, out);
}

int SrvCfgPasswordUnmix(const char* text, uint8_t pw[kSrvPasswordSize]) {
  uint8_t mixed[kSrvPasswordSize + 2];
  if (strlen(text) != 2 * sizeof mixed || !FromHex(text, mixed, sizeof mixed)) return 0;
  const uint16_t check = uint16_t(mixed[kSrvPasswordSize] << 8 | mixed[kSrvPasswordSize + 1]);
  if (check % kMultiple != 0) return 0;
  const uint16_t sum = uint16_t(check / kMultiple);
  uint8_t out[kSrvPasswordSize];
  for (size_t i = kSrvPasswordSize; i-- > 0;) out[i] = SysScrUnmixByte(mixed[i], kMixTable[i], sum);
  if (MixSum(out) != sum) return 0;
  memcpy(pw, out, sizeof out);
  return 1;
}

int SrvCfgPasswordRead(const char* text, SrvCfgPassword* v) {
  const size_t n = strlen(text);
  if (n == 0) {
    static const uint8_t kZero[kSrvPasswordSize] = {};
    return SrvCfgPasswordMake(v, kZero) == 0;
  }
  if (text[0] == 'p' && n == 1 + 2 * (1 + sizeof v->salt + sizeof v->hash)) {
    SrvCfgPassword r;
    if (!FromHex(text + 1, &r.cost, 1) || !FromHex(text + 3, r.salt, sizeof r.salt) ||
        !FromHex(text + 3 + 2 * sizeof r.salt, r.hash, sizeof r.hash) || r.cost > kMaxCost)
      return 0;
    *v = r;
    return 1;
  }
  uint8_t pw[kSrvPasswordSize];
  return SrvCfgPasswordUnmix(text, pw) && SrvCfgPasswordMake(v, pw) == 0;
}

int SrvCfgPasswordCheck(const uint8_t given[kSrvPasswordSize]) {
  cSysMutexGuard lock(gSrvAreaTable.mutex);
  return SrvCfgPasswordMatch(&gSrvAreaTable.password, given);
}

int SrvCfgPasswordSet(const uint8_t pw[kSrvPasswordSize]) {
  SrvCfgPassword v;
  if (int rc = SrvCfgPasswordMake(&v, pw)) return rc;
  cSysMutexGuard lock(gSrvAreaTable.mutex);
  gSrvAreaTable.password = v;
  return 0;
}
