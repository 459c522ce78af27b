// base64.h - Base64 with the RFC 4648 alphabet and '=' padding.
// Texts handed out are NUL-terminated. Every call that writes takes the
// capacity of its output and fails rather than write past it.
#pragma once

#include <cstddef>
#include <cstdint>

// Characters (without the terminator) that n bytes encode to.
constexpr size_t SysB64EncodedLen(size_t n) { return (n + 2) / 3 * 4; }

// Encodes count bytes (1 to 3) into exactly four characters (not terminated);
// a group of fewer than three bytes ends in '=' padding.
void SysB64EncodeGroup(char out[4], const uint8_t* bytes, int count);

// Encodes n bytes into out (capacity outSize, terminator included).
// Returns the text's length, or -kSysErrGeneric when it does not fit
// (out is then the empty text when outSize > 0).
int SysB64Encode(char* out, size_t outSize, const void* bytes, size_t n);

// Encodes the bytes of a NUL-terminated string, without its terminator.
int SysB64EncodeStr(char* out, size_t outSize, const char* str);

// Decodes text into out (capacity outSize) and sets *count to the bytes
// written. Returns 1, or 0 when the length of text is not a multiple of 4 or
// the bytes do not fit. Each group gives 3 bytes, 2 when its last character
// is '=', 1 when its third is '='. Characters outside the alphabet are not
// refused: they decode as 0 bits.
int SysB64Decode(uint8_t* out, size_t outSize, const char* text, size_t* count);

// Decodes text and terminates the result as a string (capacity outSize,
// terminator included). Returns 1 or 0 as SysB64Decode.
int SysB64DecodeStr(char* out, size_t outSize, const char* text);
