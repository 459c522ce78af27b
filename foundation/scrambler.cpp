// scrambler.cpp - the text scrambler and its built-in keys.
// Owns: byte mixing, key making, the scrambled block (see scrambler.h).
// The built-in keys are obfuscation only; see the header.
#include "foundation/scrambler.h"

#include <cstring>
#include <new>
#include <vector>

#include "foundation/base64.h"
#include "foundation/cipher.h"
#include "foundation/crc32.h"
#include "foundation/random.h"
#include "foundation/syserr.h"
#include "platform/pf_random.h"

namespace {

// The two built-in keys, 64 bytes each, in chained form and Base64.
// Changing them makes every text scrambled under them unreadable.
constexpr const char* kBuiltinKeys[2] = {
    "6GCJWSbC86/v4lEori6NkLZX72XeteMFr6jcNhjYxzPu8uxPfzsReeUB1vsacUgVGwYZYbQrPWArv2SF8QQbYA==",
    "Uss2ktBd75qicId7UiEPwuXS5Ln7y9Y7+33n15dCEK17BvfyXeydim3iaGhKh9Y2qIuA+hZ1mkJJ8IpPg1gzKg==",
};

inline uint8_t Swap(uint8_t x) { return uint8_t(x << 4 | x >> 4); }
inline uint8_t Rol1(uint8_t x) { return uint8_t(x << 1 | x >> 7); }
inline uint8_t Ror1(uint8_t x) { return uint8_t(x >> 1 | x << 7); }
inline uint8_t MixK(uint16_t c) { return uint8_t(Ror1(uint8_t(c)) ^ Rol1(uint8_t(c >> 8))); }

// Whole length of the block for a text of n characters.
size_t BlockLen(size_t n, int minLen) {
  size_t want = n + 1;
  if (minLen > 0 && size_t(minLen) > want) want = size_t(minLen);
  return (want + 12) & ~size_t(7);
}

// Enciphers (mode 0) or deciphers (mode 1) every whole 8-byte block.
bool CipherBlocks(int mode, const char* keyText, uint8_t* p, size_t n) {
  SysCipher* c = SysCipherCreate(mode, keyText);
  if (!c) return false;
  for (size_t i = 0; i + 8 <= n; i += 8) SysCipherBlock(c, p + i);
  SysCipherFree(c);
  return true;
}

int Fail(char* out, size_t outSize, int rc) {
  if (outSize > 0) out[0] = 0;
  return rc;
}

}  // namespace

uint8_t SysScrMixByte(uint8_t a, uint8_t b, uint16_t c) {
  return Ror1(uint8_t(b ^ Swap(a) ^ MixK(c)));
}

uint8_t SysScrUnmixByte(uint8_t x, uint8_t b, uint16_t c) {
  return Swap(uint8_t(b ^ MixK(c) ^ Rol1(x)));
}

int SysScrMakeKey(char out[65], const void* caller, size_t callerLen, int which) {
  out[0] = 0;
  if (which != kSysScrKeyData && which != kSysScrKeyPass) return -kSysErrGeneric;
  uint8_t k[66];
  size_t n = 0;
  if (!SysB64Decode(k, sizeof k, kBuiltinKeys[which - 1], &n) || n != 64)
    return -kSysErrGeneric;
  for (int p = 0; p < 63; ++p) k[p] = SysScrUnmixByte(k[p], k[p + 1], uint16_t(p + 1));
  if (caller && callerLen > 0) {
    const uint8_t* cb = static_cast<const uint8_t*>(caller);
    uint16_t s = 0;
    for (size_t i = 0; i < callerLen; ++i) s = uint16_t(s + cb[i]);
    for (size_t p = 0; p < 64; ++p) {
      uint8_t r = SysScrMixByte(k[p], cb[p % callerLen], s);
      if (r != 0) k[p] = r;
    }
  }
  memcpy(out, k, 64);
  out[64] = 0;
  return 0;
}

size_t SysScrEncodedLen(size_t textLen, int minLen) {
  return SysB64EncodedLen(BlockLen(textLen, minLen));
}

int SysScrEncode(char* out, size_t outSize, const char* text, int minLen, const char* keyText) {
  if (!text) return Fail(out, outSize, 0);
  size_t n = strlen(text);
  size_t len = BlockLen(n, minLen);
  if (SysB64EncodedLen(len) + 1 > outSize) return Fail(out, outSize, -kSysErrGeneric);
  std::vector<uint8_t> b;
  try {
    b.resize(len);
  } catch (const std::bad_alloc&) {
    return Fail(out, outSize, -kSysErrNoMemory);
  }
  memcpy(b.data() + 4, text, n + 1);
  // Filler from the kernel: the time-seeded generator would let the filler
  // of one scramble predict the next. Should the kernel refuse, the filler
  // still comes from somewhere, as it carries no meaning.
  if (len > 5 + n && PfRandomBytes(b.data() + 5 + n, len - 5 - n) != 0) {
    for (size_t i = 5 + n; i < len; ++i) {
      int r = int(SysRandom() * 256);
      b[i] = uint8_t(r > 255 ? 255 : r);
    }
  }
  uint32_t crc = SysCrc32(b.data() + 4, len - 4);
  for (int i = 0; i < 4; ++i) b[i] = uint8_t(crc >> (8 * i));
  for (size_t k = len - 1; k-- > 0;)
    b[k] = SysScrMixByte(b[k], b[k + 1], uint16_t(3 * (k + 1)));
  if (!CipherBlocks(kSysCipherEncipher, keyText, b.data(), len))
    return Fail(out, outSize, -kSysErrNoMemory);
  return SysB64Encode(out, outSize, b.data(), len);
}

int SysScrDecode(char* out, size_t outSize, const char* b64, const char* keyText) {
  if (outSize > 0) out[0] = 0;
  if (!b64) return 0;
  size_t cap = strlen(b64) / 4 * 3;
  std::vector<uint8_t> b;
  try {
    b.resize(cap + 1);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  size_t len = 0;
  if (!SysB64Decode(b.data(), cap, b64, &len) || len < 8) return 0;
  if (!CipherBlocks(kSysCipherDecipher, keyText, b.data(), len)) return 0;
  for (size_t k = 0; k + 1 < len; ++k)
    b[k] = SysScrUnmixByte(b[k], b[k + 1], uint16_t(3 * (k + 1)));
  uint32_t stored = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                    uint32_t(b[3]) << 24;
  if (stored != SysCrc32(b.data() + 4, len - 4)) return 0;
  // The text must end inside the block and fit the caller's buffer.
  const void* nul = memchr(b.data() + 4, 0, len - 4);
  if (!nul) return 0;
  size_t n = size_t(static_cast<const uint8_t*>(nul) - (b.data() + 4));
  if (n + 1 > outSize) return 0;
  memcpy(out, b.data() + 4, n + 1);
  return 1;
}

int SysScrEncodeData(char* out, size_t outSize, const char* text, int minLen,
                     const void* caller, size_t callerLen) {
  char key[65];
  SysScrMakeKey(key, caller, callerLen, kSysScrKeyData);
  return SysScrEncode(out, outSize, text, minLen, key);
}

int SysScrDecodeData(char* out, size_t outSize, const char* b64, const void* caller,
                     size_t callerLen) {
  char key[65];
  SysScrMakeKey(key, caller, callerLen, kSysScrKeyData);
  return SysScrDecode(out, outSize, b64, key);
}

namespace {

void PassKey(char key[65], const char* pass) {
  if (pass && *pass)
    SysCipherKeyText(key, pass);
  else
    SysScrMakeKey(key, nullptr, 0, kSysScrKeyPass);
}

}  // namespace

int SysScrEncodePass(char* out, size_t outSize, const char* text, int minLen, const char* pass) {
  char key[65];
  PassKey(key, pass);
  return SysScrEncode(out, outSize, text, minLen, key);
}

int SysScrDecodePass(char* out, size_t outSize, const char* b64, const char* pass) {
  char key[65];
  PassKey(key, pass);
  return SysScrDecode(out, outSize, b64, key);
}
