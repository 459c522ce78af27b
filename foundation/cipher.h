// cipher.h - the cipher context: IDEA on 8-byte blocks under a key derived
// from a key text by the RIPEMD-128 compression function.
// Key and block words are taken little-endian (byte 2k is the low half of
// word k); otherwise the cipher is the published IDEA (8 rounds and the
// output transform, multiplication modulo 65537 with 0 standing for 65536).
// A context belongs to one thread.
#pragma once

#include <cstdint>

// Modes of SysCipherCreate.
inline constexpr int kSysCipherEncipher = 0;   // IDEA encipher subkeys
inline constexpr int kSysCipherDecipher = 1;   // IDEA decipher subkeys

struct SysCipher {
  uint8_t key[16];        // RIPEMD-128 compression of the key text
  uint16_t subkeys[52];   // IDEA subkeys for the mode
  uint8_t block[8];       // block being worked on
  uint8_t* caller;        // the caller's block during SysCipherBlock
  int mode;
};

// Makes a context for mode 0 (encipher) or 1 (decipher). keyText is read up
// to its terminator or 64 characters, zero-padded to 64 bytes; null counts
// as the empty text. Returns null for any other mode (the stream mode has
// no callers and is not built) or when memory runs out.
SysCipher* SysCipherCreate(int mode, const char* keyText);

// SysCipherCreate after the key derivation: a context for mode 0 or 1 on the
// given 16-byte key (used by SysCipherCreate, and by tests to reach the
// cipher with a chosen key).
SysCipher* SysCipherCreateKey(int mode, const uint8_t key[16]);

// Enciphers or deciphers block in place by the context's mode.
// Returns 1, or 0 for a null context.
int SysCipherBlock(SysCipher* ctx, uint8_t block[8]);

// Frees a context; null does nothing.
void SysCipherFree(SysCipher* ctx);

// Fills out (65 bytes) with pass repeated and cut to exactly 64 characters
// and a terminator. An empty or null pass gives the empty text. Returns 0.
int SysCipherKeyText(char out[65], const char* pass);
