// sysstr.h - the string routines of the whole system.
// Owns: compares, wildcard match, search, editing and trimming, bounded
// copies, counted strings (u16 length in host order, then the bytes, no
// terminator) and 256-bit character sets.
// Not here: the character tables and conversions (chartab.h).
//
// Texts are in the program's character set; case-insensitive means through
// kSysChUpper. A blank is ' '. Positions and lengths are byte counts.
// Every routine that writes into a caller's buffer is told its size (bytes,
// terminator included) and never writes past it: it refuses with
// -kSysErrGeneric (nothing changed) or cuts, as each call says.
// No routine keeps state; all are safe from any thread on distinct buffers.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- compares ----

// a - b, or the difference of their upper-case values with flag 1.
int SysStrCharCmp(unsigned char a, unsigned char b, int flags);

// Difference of the upper-case values at the first position where a and b
// differ or where b ends; 0 when equal.
int SysStrCmpFold(const char* a, const char* b);

// Bytes compared unsigned over the shorter length: the first difference gives
// -1 or 1; otherwise la - lb (held within int).
int SysStrCmpLen(const void* a, const void* b, size_t la, size_t lb);
// The same through the upper-case table; a difference gives the difference of
// the mapped bytes.
int SysStrCmpLenFold(const void* a, const void* b, size_t la, size_t lb);

// Flags of SysStrStartsWith.
enum : int {
  kSysStrNoCase = 1,       // compare upper-case values
  kSysStrStopAtT = 2,      // also succeed when t ends first
  kSysStrSkipLead = 4,     // skip leading blanks of s
  kSysStrIgnoreTrail = 8,  // trailing blanks of s do not count
};
// 1 when s (after the skips) is a prefix of t, or with kSysStrStopAtT also
// when t is a prefix of s; else 0.
int SysStrStartsWith(const char* s, const char* t, int flags);

// Wildcard match: '*' any run (also empty), '?' exactly one character, all
// else itself (upper-case values with noCase). An empty pattern matches only
// an empty text. A null text gives 0, a null pattern counts as empty.
int SysStrMatch(const char* text, const char* pattern, int noCase);
int SysStrMatchN(const char* text, const char* pattern, size_t textLen, size_t patternLen,
                 int noCase);

// ---- search ----

// Flags of SysStrFindWord: kSysStrNoCase, and
inline constexpr int kSysStrWholeWord = 2;   // no word character just before or after
// First occurrence of word in s, or null; null or empty arguments give null.
const char* SysStrFindWord(const char* s, const char* word, int flags);
inline char* SysStrFindWord(char* s, const char* word, int flags) {
  return const_cast<char*>(SysStrFindWord(static_cast<const char*>(s), word, flags));
}

// First occurrence of text lying wholly within the first n bytes of s (and
// before its terminator), or null; a null or empty text gives null.
const char* SysStrFindN(const char* s, const char* text, size_t n);

// ---- editing in place ----

// Removes count bytes at pos; nothing when count is 0 or pos + count exceeds
// the length. Returns the new length.
int SysStrDelete(char* s, size_t pos, size_t count);

// Inserts text at pos of s (a buffer of size bytes). Nothing when pos lies
// beyond the end or text is empty; 0 for a null text. Returns the new length,
// or -kSysErrGeneric (s unchanged) when the result would not fit.
int SysStrInsert(char* s, size_t size, size_t pos, const char* text);
// Inserts the character c (nothing for 0) as SysStrInsert.
int SysStrInsertChar(char* s, size_t size, size_t pos, char c);

// Blanks removed at the end, at the start, everywhere; return the new length.
int SysStrTrimRight(char* s);
int SysStrTrimLeft(char* s);
int SysStrRemoveBlanks(char* s);
// Removes blanks outside quoted parts, and the quote characters themselves.
int SysStrRemoveBlanksQuoted(char* s, char quote);

// Appends text and then sep (when nonzero) to s (a buffer of size bytes);
// an empty or null text appends nothing. Returns the new end of s, or null
// (s unchanged) when text and separator would not fit.
char* SysStrAppendSep(char* s, size_t size, const char* text, char sep);

// Appends c. Returns the new length, or -kSysErrGeneric when s is full.
int SysStrAddChar(char* s, size_t size, char c);

// width > 0: pads with blanks on the right or cuts to width. width < 0: pads
// with blanks in front, or keeps the rightmost -width characters. Returns the
// new length, or -kSysErrGeneric (s unchanged) when the padding would not fit.
int SysStrSetWidth(char* s, size_t size, int width);

// Turns "last, first" or "last, first, prefix" into "prefix first last",
// single blanks between the parts; blanks around each part are dropped.
// noFirst leaves the first name out; cutHyphen cuts the last name before its
// first '-'. A name without a comma stays unchanged. Returns the new length,
// or -kSysErrGeneric (name unchanged) when name has no terminator within size.
int SysStrNameReorder(char* name, size_t size, int noFirst, int cutHyphen);

// ---- bounded copies ----

// Copies at most size - 1 characters and the terminator. Returns the copied
// length + 1; 0 when size is 0 (nothing written). A null src copies as empty.
int SysStrCopyN(char* dst, const char* src, size_t size);

// Appends src so that the result fits size bytes. Returns the result's length
// + 1; 0 (nothing written) when dst has no terminator within size.
int SysStrCatN(char* dst, const char* src, size_t size);

// Copies src up to the delimiter (at most size - 1 characters) and terminates
// (nothing written when size is 0). Returns the delimiter's position in src,
// or null when src ends first.
const char* SysStrCopyUntil(char* dst, const char* src, char delim, size_t size);

// A copy of s in a new block of the own heap (SysMemAlloc; free it with
// SysMemFree); null for a null s or when the heap cannot serve.
char* SysStrDup(const char* s);

// ---- counted strings ----

// Stores text as a counted string in a buffer of total bytes (length word
// included): at most total - 2 bytes and never more than 65535. Returns the
// length; a null text stores length 0; -kSysErrGeneric when total < 2.
int SysStrSetCounted(void* counted, const char* text, size_t total);

// Copies a counted string as a terminated text into buf (size bytes): at most
// size - 1 bytes. Returns the copied length; a null counted string gives an
// empty text; -kSysErrGeneric when size is 0.
int SysStrGetCounted(char* buf, const void* counted, size_t size);

// -1, 0, 1: bytes compared unsigned over the shorter length, then the shorter
// string first.
int SysStrCmpCounted(const void* a, const void* b);

// Copies length word and bytes into dst (size bytes). Returns length + 2, or
// -kSysErrGeneric (nothing written) when they do not fit.
int SysStrCopyCounted(void* dst, size_t size, const void* counted);

// ---- character sets ----

// 256 bits: bit (c & 7) of byte c >> 3 stands for character c.
using tSysCharSet = uint8_t[32];
// Clears all 256 bits; the callers set and test them themselves.
void SysCharSetInit(tSysCharSet set);
