// digest.cpp - MD5, HMAC-MD5 and the RIPEMD-128 compression function.
// Owns: the round constants and message schedules of both algorithms.
// Byte order is fixed little-endian by the algorithms, whatever the host.
#include "foundation/digest.h"

#include <cstring>

namespace {

// n must lie between 1 and 31, because a shift by 32 would be undefined. The tables below keep to
// that: MD5 rotates by 4 to 23, RIPEMD-128 by 5 to 15.
inline uint32_t Rol(uint32_t x, int n) { return x << n | x >> (32 - n); }

// Assembles the word byte by byte, so neither alignment nor host byte order matters: 01 02 03 04
// gives 0x04030201. Each byte is widened first, since p[3] << 24 on a plain int could reach the
// sign bit.
inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void StoreLe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// ---- MD5 ----

constexpr uint32_t kMd5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

constexpr int kMd5S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                           5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                           4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                           6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Mixes one 64-byte block into st. The caller supplies exactly 64 readable bytes; padding and
// length are the business of SysMd5Final.
void Md5Block(uint32_t st[4], const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLe32(block + 4 * i);
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    // i / 16 is the round. Each round has its own mixing function and its own walk through the 16
    // words: i = 16, 17 read words 1 and 6, i = 32 reads word 5, i = 48 reads word 0.
    switch (i / 16) {
      case 0: f = (b & c) | (~b & d); g = i; break;
      case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
      case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
      default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
    }
    // The four variables change roles each step. f is already computed, and a and b still hold
    // their old values when the new b is formed, so the order of these five lines matters.
    uint32_t t = d;
    d = c;
    c = b;
    b = b + Rol(a + f + kMd5K[i] + x[g], kMd5S[i]);
    a = t;
  }
  // The block's result is added to the old state rather than replacing it, which chains the blocks
  // together.
  st[0] += a;
  st[1] += b;
  st[2] += c;
  st[3] += d;
}

// ---- RIPEMD-128 ----

// Message word order and rotations of the left and right lines, rounds 1-4.
constexpr uint8_t kRmdRL[64] = {0, 1, 2,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13, 14, 15,
                                7, 4, 13, 1,  10, 6,  15, 3,  12, 0, 9,  5,  2,  14, 11, 8,
                                3, 10, 14, 4, 9,  15, 8,  1,  2,  7, 0,  6,  13, 11, 5,  12,
                                1, 9, 11, 10, 0,  8,  12, 4,  13, 3, 7,  15, 14, 5,  6,  2};
// The right line reads the same 16 words as the left, in its own order and with its own rotations.
// Each row is one round and names every word once.
constexpr uint8_t kRmdRR[64] = {5,  14, 7,  0, 9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12,
                                6,  11, 3,  7, 0, 13, 5,  10, 14, 15, 8,  12, 4,  9,  1,  2,
                                15, 5,  1,  3, 7, 14, 6,  9,  11, 8,  12, 2,  10, 0,  4,  13,
                                8,  6,  4,  1, 3, 11, 15, 0,  5,  12, 2,  13, 9,  7,  10, 14};
constexpr uint8_t kRmdSL[64] = {11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,
                                7,  6,  8,  13, 11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12,
                                11, 13, 6,  7,  14, 9,  13, 15, 14, 8,  13, 6,  5,  12, 7,  5,
                                11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,  8,  6,  5,  12};
constexpr uint8_t kRmdSR[64] = {8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,
                                9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11,
                                9,  7,  15, 11, 8,  6,  6,  14, 12, 13, 5,  14, 13, 13, 7,  5,
                                15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,  12, 5,  15, 8};
constexpr uint32_t kRmdKL[4] = {0x00000000u, 0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu};
constexpr uint32_t kRmdKR[4] = {0x50A28BE6u, 0x5C4DD124u, 0x6D703EF3u, 0x00000000u};

inline uint32_t RmdF(int j, uint32_t x, uint32_t y, uint32_t z) {
  switch (j) {
    case 0: return x ^ y ^ z;
    case 1: return (x & y) | (~x & z);
    case 2: return (x | ~y) ^ z;
    default: return (x & z) | (y & ~z);
  }
}

}  // namespace

// The buffer needs no clearing: bytes = 0 says that none of it is valid.
void SysMd5Init(SysMd5Ctx* ctx) {
  ctx->state[0] = 0x67452301u;
  ctx->state[1] = 0xefcdab89u;
  ctx->state[2] = 0x98badcfeu;
  ctx->state[3] = 0x10325476u;
  ctx->bytes = 0;
}

void SysMd5Update(SysMd5Ctx* ctx, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Taken before bytes grows, since it tells how much of the buffer earlier calls filled.
  size_t have = size_t(ctx->bytes % 64);
  ctx->bytes += n;
  if (have > 0) {
    // Fills up the waiting partial block first. With 60 bytes held and 10 arriving, take is 4, the
    // block is hashed and the other 6 bytes move on to the code below.
    size_t take = 64 - have < n ? 64 - have : n;
    memcpy(ctx->buffer + have, p, take);
    p += take;
    n -= take;
    if (have + take < 64) return;
    Md5Block(ctx->state, ctx->buffer);
  }
  // Whole blocks are hashed straight from the caller's memory. The buffer is empty by now, so the
  // remaining tail of under 64 bytes starts at offset 0.
  for (; n >= 64; p += 64, n -= 64) Md5Block(ctx->state, p);
  if (n > 0) memcpy(ctx->buffer, p, n);
}

void SysMd5Final(SysMd5Ctx* ctx, uint8_t digest[16]) {
  uint8_t pad[72] = {0x80};
  // The message length must be saved here, because the padding goes through SysMd5Update and
  // raises ctx->bytes.
  uint64_t bits = ctx->bytes * 8;
  size_t have = size_t(ctx->bytes % 64);
  // Pads to 56 bytes modulo 64, leaving 8 for the length, with at least the 0x80 byte. 55 held
  // bytes need 1 byte of padding; 56 leave no room and need 64, which is also the maximum.
  size_t padLen = have < 56 ? 56 - have : 120 - have;
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = uint8_t(bits >> (8 * i));
  SysMd5Update(ctx, pad, padLen);
  // These 8 bytes complete the last block, so this call hashes it and the state is final.
  SysMd5Update(ctx, len, 8);
  for (int i = 0; i < 4; ++i) StoreLe32(digest + 4 * i, ctx->state[i]);
}

int SysHmacMd5Hex(const void* msg, size_t msgLen, const void* key, size_t keyLen,
                  char out[33]) {
  // Zero-filled, so a short key is padded to the block size. A 64-byte key is used as it is; one
  // of 65 becomes a 16-byte digest followed by 48 zeros.
  uint8_t k[64] = {};
  if (keyLen > 64) {
    SysMd5Ctx c;
    SysMd5Init(&c);
    SysMd5Update(&c, key, keyLen);
    SysMd5Final(&c, k);
  } else if (keyLen > 0) {
    memcpy(k, key, keyLen);
  }
  uint8_t ipad[64], opad[64];
  for (int i = 0; i < 64; ++i) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  uint8_t inner[16], mac[16];
  SysMd5Ctx c;
  SysMd5Init(&c);
  SysMd5Update(&c, ipad, 64);
  SysMd5Update(&c, msg, msgLen);
  SysMd5Final(&c, inner);
  // The same context serves the outer hash, which covers the opad block and the inner digest. It
  // has to be initialised again after the inner final.
  SysMd5Init(&c);
  SysMd5Update(&c, opad, 64);
  SysMd5Update(&c, inner, 16);
  SysMd5Final(&c, mac);
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[mac[i] >> 4];
    out[2 * i + 1] = kHex[mac[i] & 15];
  }
  out[32] = 0;
  return 0;
}

// Runs two independent lines of 64 steps from the same starting state and block, then folds both
// into state.
void SysRmd128Compress(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLe32(block + 4 * i);
  uint32_t al = state[0], bl = state[1], cl = state[2], dl = state[3];
  uint32_t ar = al, br = bl, cr = cl, dr = dl;
  for (int i = 0; i < 64; ++i) {
    int j = i / 16;
    uint32_t t = Rol(al + RmdF(j, bl, cl, dl) + x[kRmdRL[i]] + kRmdKL[j], kRmdSL[i]);
    al = dl;
    dl = cl;
    cl = bl;
    bl = t;
    t = Rol(ar + RmdF(3 - j, br, cr, dr) + x[kRmdRR[i]] + kRmdKR[j], kRmdSR[i]);
    ar = dr;
    dr = cr;
    cr = br;
    br = t;
  }
  // The lines are combined crosswise, each sum using a different old state word. t holds the new
  // state[0] back because the old one is still needed for state[3].
  uint32_t t = state[1] + cl + dr;
  state[1] = state[2] + dl + ar;
  state[2] = state[3] + al + br;
  state[3] = state[0] + bl + cr;
  state[0] = t;
}
