// cipher.cpp - IDEA block cipher with RIPEMD-128 key derivation.
// Owns: key schedule (encipher and inverted decipher subkeys), the round
// function. The 16-byte key is one RIPEMD-128 compression of the 64-byte,
// zero-padded key text, its four state words stored little-endian.
#include "foundation/cipher.h"

#include <cstring>
#include <new>

#include "foundation/digest.h"

namespace {

// Multiplication modulo 65537, 0 standing for 65536.
inline uint16_t Mul(uint16_t a, uint16_t b) {
  uint32_t x = a ? a : 0x10000u;
  uint32_t y = b ? b : 0x10000u;
  uint32_t p = uint32_t(uint64_t(x) * y % 0x10001u);
  return uint16_t(p);   // 65536 becomes 0
}

// Multiplicative inverse modulo 65537 (0 and 1 are their own inverses).
uint16_t MulInv(uint16_t a) {
  if (a <= 1) return a;
  // a^(65537 - 2) mod 65537 by Fermat.
  uint64_t r = 1, b = a, e = 0x10001u - 2;
  while (e) {
    if (e & 1) r = r * b % 0x10001u;
    b = b * b % 0x10001u;
    e >>= 1;
  }
  return uint16_t(r);
}

inline uint16_t AddInv(uint16_t a) { return uint16_t(0x10000u - a); }

void EnKey(const uint8_t key[16], uint16_t ek[52]) {
  uint16_t kw[8];
  for (int i = 0; i < 8; ++i) kw[i] = uint16_t(key[2 * i] | key[2 * i + 1] << 8);
  // The subkeys are successive 16-bit pieces of the 128-bit key, which is
  // rotated left by 25 bits after each eight.
  for (int i = 0; i < 52; ++i) {
    if (i < 8) {
      ek[i] = kw[i];
    } else {
      int base = (i & ~7) - 8;   // start of the previous group of eight
      int j = i & 7;
      uint16_t a = ek[base + ((j + 1) & 7)];
      uint16_t b = ek[base + ((j + 2) & 7)];
      ek[i] = uint16_t(a << 9 | b >> 7);
    }
  }
}

void DeKey(const uint16_t ek[52], uint16_t dk[52]) {
  // Round r of deciphering uses the subkeys of round 8 - r, inverted; the
  // additive keys of the inner rounds swap places.
  for (int r = 0; r <= 8; ++r) {
    const uint16_t* e = ek + 6 * (8 - r);
    uint16_t* d = dk + 6 * r;
    d[0] = MulInv(e[0]);
    if (r == 0 || r == 8) {
      d[1] = AddInv(e[1]);
      d[2] = AddInv(e[2]);
    } else {
      d[1] = AddInv(e[2]);
      d[2] = AddInv(e[1]);
    }
    d[3] = MulInv(e[3]);
    if (r < 8) {
      d[4] = ek[6 * (7 - r) + 4];
      d[5] = ek[6 * (7 - r) + 5];
    }
  }
}

void Crypt(const uint16_t k[52], uint8_t b[8]) {
  uint16_t x1 = uint16_t(b[0] | b[1] << 8), x2 = uint16_t(b[2] | b[3] << 8);
  uint16_t x3 = uint16_t(b[4] | b[5] << 8), x4 = uint16_t(b[6] | b[7] << 8);
  for (int r = 0; r < 8; ++r, k += 6) {
    x1 = Mul(x1, k[0]);
    x2 = uint16_t(x2 + k[1]);
    x3 = uint16_t(x3 + k[2]);
    x4 = Mul(x4, k[3]);
    uint16_t t0 = Mul(uint16_t(x1 ^ x3), k[4]);
    uint16_t t1 = Mul(uint16_t(t0 + (x2 ^ x4)), k[5]);
    t0 = uint16_t(t0 + t1);
    x1 ^= t1;
    x4 ^= t0;
    uint16_t t = uint16_t(x2 ^ t0);
    x2 = uint16_t(x3 ^ t1);
    x3 = t;
  }
  // Output transform: the middle words change places back.
  uint16_t y1 = Mul(x1, k[0]);
  uint16_t y2 = uint16_t(x3 + k[1]);
  uint16_t y3 = uint16_t(x2 + k[2]);
  uint16_t y4 = Mul(x4, k[3]);
  uint16_t y[4] = {y1, y2, y3, y4};
  for (int i = 0; i < 4; ++i) {
    b[2 * i] = uint8_t(y[i]);
    b[2 * i + 1] = uint8_t(y[i] >> 8);
  }
}

}  // namespace

SysCipher* SysCipherCreate(int mode, const char* keyText) {
  uint8_t text[64] = {};
  for (int i = 0; keyText && i < 64 && keyText[i]; ++i) text[i] = uint8_t(keyText[i]);
  uint32_t st[4] = {kSysRmd128Init[0], kSysRmd128Init[1], kSysRmd128Init[2],
                    kSysRmd128Init[3]};
  SysRmd128Compress(st, text);
  uint8_t key[16];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) key[4 * i + j] = uint8_t(st[i] >> (8 * j));
  return SysCipherCreateKey(mode, key);
}

SysCipher* SysCipherCreateKey(int mode, const uint8_t key[16]) {
  if (mode != kSysCipherEncipher && mode != kSysCipherDecipher) return nullptr;
  SysCipher* c = new (std::nothrow) SysCipher();
  if (!c) return nullptr;
  memcpy(c->key, key, 16);
  uint16_t ek[52];
  EnKey(c->key, ek);
  if (mode == kSysCipherEncipher)
    memcpy(c->subkeys, ek, sizeof ek);
  else
    DeKey(ek, c->subkeys);
  c->mode = mode;
  return c;
}

int SysCipherBlock(SysCipher* ctx, uint8_t block[8]) {
  if (!ctx) return 0;
  ctx->caller = block;
  memcpy(ctx->block, block, 8);
  Crypt(ctx->subkeys, ctx->block);
  memcpy(block, ctx->block, 8);
  ctx->caller = nullptr;
  return 1;
}

void SysCipherFree(SysCipher* ctx) { delete ctx; }

int SysCipherKeyText(char out[65], const char* pass) {
  size_t n = pass ? strlen(pass) : 0;
  if (n == 0) {
    out[0] = 0;
    return 0;
  }
  for (size_t i = 0; i < 64; ++i) out[i] = pass[i % n];
  out[64] = 0;
  return 0;
}
