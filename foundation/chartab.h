// chartab.h - the program's 8-bit character set and its fixed tables.
// Owns: the 256-byte tables (OEM swap, ANSI permutation and its inverse,
// upper and lower case, class bits, ANSI folding) and the conversion, case
// and class calls over them.
// Not here: compares, search, editing (sysstr.h).
//
// The set agrees with ASCII in 0x00-0x7F except 0x03, 0x14 and 0x15, and
// keeps the national letters at positions of its own: ä 0xA3, ö 0xCC,
// ü 0xE8, Ä 0x93, Ö 0xBC, Ü 0xD8, ß 0xEE. On Linux the ANSI (code page
// 1252) and OEM conversions serve stored data and names only.
// The tables are constant; every call is safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

using tSysChTable = std::array<uint8_t, 256>;

// Program set <-> OEM: seven swapped pairs, so one table serves both ways.
extern const tSysChTable kSysChOemSwap;
// Program set -> ANSI, a permutation; kSysChFromAnsi is its exact inverse.
extern const tSysChTable kSysChToAnsi;
extern const tSysChTable kSysChFromAnsi;
// Case tables: a-z and the three umlauts; every other byte maps to itself.
// Case-insensitive always means "compare kSysChUpper values".
extern const tSysChTable kSysChUpper;
extern const tSysChTable kSysChLower;
// Class bits of each byte.
extern const tSysChTable kSysChClass;
inline constexpr uint8_t kSysChDigit = 1;   // 0-9
inline constexpr uint8_t kSysChAlnum = 2;   // ASCII letter or digit
inline constexpr uint8_t kSysChWord = 4;    // word character (also the national letters)
// ANSI text -> plain letters and digits; 0 means "drop".
extern const tSysChTable kSysChFold;

// Conversions in place; the N forms work on n bytes and ignore terminators.
// A null string is left alone and returned.
char* SysStrConvOem(char* s);             // program set <-> OEM
void SysStrConvOemN(void* p, size_t n);
uint8_t SysStrConvOemChar(uint8_t c);
char* SysStrToAnsi(char* s);              // program set -> ANSI
void SysStrToAnsiN(void* p, size_t n);
char* SysStrFromAnsi(char* s);            // ANSI -> program set
void SysStrFromAnsiN(void* p, size_t n);

// Copies src converted from ANSI into dst (size bytes, terminator included):
// at most size - 1 characters. Returns the copied length + 1; 0 when size is
// 0 (nothing written). A null src copies as empty.
int SysStrFromAnsiCopy(char* dst, const char* src, size_t size);

// Case, in place by the case tables.
char* SysStrUpper(char* s);
void SysStrUpperN(void* p, size_t n);
char* SysStrLower(char* s);
// Upper-cased copy, bounded as SysStrFromAnsiCopy.
int SysStrUpperCopy(char* dst, const char* src, size_t size);

// Replaces each byte of an ANSI text by its folding value and drops the
// zeros: accented letters become their base letter, blanks and punctuation
// go. Returns the new length (0 for null).
int SysStrLettersOnly(char* s);

// Class tests.
inline bool SysStrIsAlnum(unsigned char c) { return (kSysChClass[c] & kSysChAlnum) != 0; }
inline bool SysStrIsWordChar(unsigned char c) { return (kSysChClass[c] & kSysChWord) != 0; }
