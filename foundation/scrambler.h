// scrambler.h - the text scrambler: a short text to a Base64 text and back,
// with a CRC-32 that tells a wrong key or a damaged text.
// Scrambled block (little-endian): u32 CRC-32 of the rest, the text and its
// NUL, random filler from the kernel to whole 8-byte blocks; chained
// backwards byte by byte (SysScrMixByte), then enciphered block by block
// (cipher.h) under the key text, then Base64.
//
// The two built-in keys are obfuscation, not protection: they ship inside the
// program, so anyone with the program can read texts scrambled under them.
// They stay because stored configuration files and area headers rely on
// them. A caller that needs a real secret gets one from its configuration.
#pragma once

#include <cstddef>
#include <cstdint>

// Byte chaining, also used by other formats for their own chaining. With
// K = ror1(lo(c)) ^ rol1(hi(c)): mix = ror1(b ^ swap(a) ^ K), and
// SysScrUnmixByte(SysScrMixByte(a, b, c), b, c) == a for all a, b, c.
uint8_t SysScrMixByte(uint8_t a, uint8_t b, uint16_t c);
uint8_t SysScrUnmixByte(uint8_t x, uint8_t b, uint16_t c);

// Built-in keys for SysScrMakeKey.
inline constexpr int kSysScrKeyData = 1;   // SysScrEncodeData / SysScrDecodeData
inline constexpr int kSysScrKeyPass = 2;   // pass-text calls given no pass text

// Makes a 64-character key text (and terminator) in out from built-in key
// `which`, mixed with the caller's bytes when callerLen > 0. Returns 0, or
// -kSysErrGeneric for an unknown key number (out is then empty).
int SysScrMakeKey(char out[65], const void* caller, size_t callerLen, int which);

// Base64 characters (terminator not counted) that SysScrEncode makes of a
// text of textLen characters with the given minimum length.
size_t SysScrEncodedLen(size_t textLen, int minLen);

// Scrambles text under keyText into out (capacity outSize). The block holds
// at least minLen bytes of text, terminator and filler. A null text gives the
// empty output. Returns the Base64 length, or a negative code (out is then
// empty): -kSysErrGeneric when out is too small, -kSysErrNoMemory.
int SysScrEncode(char* out, size_t outSize, const char* text, int minLen, const char* keyText);

// Unscrambles b64 under keyText into out (capacity outSize). Returns 1 when
// the CRC-32 matches and the text fits, else 0 with the empty output.
int SysScrDecode(char* out, size_t outSize, const char* b64, const char* keyText);

// As above with the key made from built-in key 1 and the caller's bytes.
int SysScrEncodeData(char* out, size_t outSize, const char* text, int minLen,
                     const void* caller, size_t callerLen);
int SysScrDecodeData(char* out, size_t outSize, const char* b64, const void* caller,
                     size_t callerLen);

// As above with the key text made from a pass text (repeated to 64
// characters), or from built-in key 2 when the pass text is empty or null.
int SysScrEncodePass(char* out, size_t outSize, const char* text, int minLen, const char* pass);
int SysScrDecodePass(char* out, size_t outSize, const char* b64, const char* pass);
