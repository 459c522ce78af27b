// base64.cpp - Base64 encoding and decoding (RFC 4648, padded).
// Owns: the alphabet and its reverse table. Nothing here allocates.
#include "foundation/base64.h"

#include <cstring>

#include "foundation/syserr.h"

namespace {

// Turns bytes into text three at a time and text back four characters at a time. Both directions
// rest on kAlphabet: encoding indexes it with 6-bit values, and kReverse is filled from it at
// compile time, so the two cannot drift apart. The string variants wrap the byte routines and add
// the length lookup or the terminator.
constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse table: characters outside the alphabet (and '=') give 0.
struct tReverse {
  uint8_t v[256] = {};
  constexpr tReverse() {
    for (int i = 0; i < 64; ++i) v[uint8_t(kAlphabet[i])] = uint8_t(i);
  }
};
constexpr tReverse kReverse;

}  // namespace

void SysB64EncodeGroup(char out[4], const uint8_t* bytes, int count) {
  uint32_t b0 = bytes[0];
  // Missing bytes are not read and count as 0: the single byte 0x4D gives the values 19 and 16,
  // then two pads, so "TQ==".
  uint32_t b1 = count > 1 ? bytes[1] : 0;
  uint32_t b2 = count > 2 ? bytes[2] : 0;
  uint32_t w = b0 << 16 | b1 << 8 | b2;
  out[0] = kAlphabet[w >> 18 & 63];
  out[1] = kAlphabet[w >> 12 & 63];
  out[2] = count > 1 ? kAlphabet[w >> 6 & 63] : '=';
  out[3] = count > 2 ? kAlphabet[w & 63] : '=';
}

int SysB64Encode(char* out, size_t outSize, const void* bytes, size_t n) {
  size_t len = SysB64EncodedLen(n);
  if (len + 1 > outSize || len > size_t(INT32_MAX)) {
    if (outSize > 0) out[0] = 0;
    return -kSysErrGeneric;
  }
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  char* o = out;
  for (size_t i = 0; i < n; i += 3, o += 4)
    SysB64EncodeGroup(o, p + i, n - i >= 3 ? 3 : int(n - i));
  *o = 0;
  return int(len);
}

int SysB64EncodeStr(char* out, size_t outSize, const char* str) {
  return SysB64Encode(out, outSize, str, str ? strlen(str) : 0);
}

int SysB64Decode(uint8_t* out, size_t outSize, const char* text, size_t* count) {
  *count = 0;
  size_t len = text ? strlen(text) : 0;
  if (len % 4 != 0) return 0;
  size_t n = 0;
  for (size_t i = 0; i < len; i += 4) {
    const uint8_t* g = reinterpret_cast<const uint8_t*>(text + i);
    uint32_t w = uint32_t(kReverse.v[g[0]]) << 18 | uint32_t(kReverse.v[g[1]]) << 12 |
                 uint32_t(kReverse.v[g[2]]) << 6 | kReverse.v[g[3]];
    // Padding alone sets the byte count: for "TQ==" w >> 16 is 0x4D and k is 1, so one byte is
    // written.
    int k = g[2] == '=' ? 1 : g[3] == '=' ? 2 : 3;
    // Earlier groups are already in out when this fails, but *count is still 0.
    if (n + k > outSize) return 0;
    out[n++] = uint8_t(w >> 16);
    if (k > 1) out[n++] = uint8_t(w >> 8);
    if (k > 2) out[n++] = uint8_t(w);
  }
  *count = n;
  return 1;
}

int SysB64DecodeStr(char* out, size_t outSize, const char* text) {
  if (outSize == 0) return 0;
  size_t n = 0;
  // One byte is held back for the terminator; after a failure the result is cut to the empty text.
  int ok = SysB64Decode(reinterpret_cast<uint8_t*>(out), outSize - 1, text, &n);
  out[ok ? n : 0] = 0;
  return ok;
}
