// digest.h - MD5 (RFC 1321), HMAC-MD5 (RFC 2104) and the RIPEMD-128
// compression function (ISO/IEC 10118-3).
// MD5 and HMAC-MD5 serve the mail client's CRAM-MD5 login; the RIPEMD-128
// compression derives cipher keys from key texts (cipher.h).
#pragma once

#include <cstddef>
#include <cstdint>

// Running MD5 digest. Init, any number of updates, then final.
struct SysMd5Ctx {
  uint32_t state[4];
  uint64_t bytes;        // bytes hashed so far
  uint8_t buffer[64];    // partial block, bytes % 64 of them valid
};

void SysMd5Init(SysMd5Ctx* ctx);
void SysMd5Update(SysMd5Ctx* ctx, const void* data, size_t n);
// Writes the 16-byte digest; ctx must be initialised again before reuse.
void SysMd5Final(SysMd5Ctx* ctx, uint8_t digest[16]);

// HMAC-MD5 of msg under key, written as 32 lower-case hex digits and a
// terminator into out (33 bytes). A key longer than 64 bytes is replaced by
// its MD5 digest. Returns 0.
int SysHmacMd5Hex(const void* msg, size_t msgLen, const void* key, size_t keyLen,
                  char out[33]);

// The RIPEMD-128 initial chaining values.
inline constexpr uint32_t kSysRmd128Init[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu,
                                               0x10325476u};

// One application of the RIPEMD-128 compression function: updates state with
// one 64-byte block (16 little-endian words). No padding, no length block.
void SysRmd128Compress(uint32_t state[4], const uint8_t block[64]);
