// chartab.cpp - the fixed tables of the program's character set.
// The tables are built at compile time; the static_asserts below keep the
// promises the header makes (permutation, inverse, swap, case pairs).
#include "foundation/chartab.h"

namespace {

// Recodes and classifies text one byte at a time by indexing 256-entry tables with the byte's
// value. Builder functions fill the derived tables during compilation, some starting from the
// identity and changing a few entries, while kFromAnsi comes from inverting kToAnsi. The exported
// string functions for conversion and case pick a table and hand it to Map, MapN or MapCopy, which
// stop at the terminator, at a byte count or at a capacity. SysStrLettersOnly works differently:
// it can shorten the text in place.
constexpr tSysChTable Identity() {
  tSysChTable t{};
  for (int i = 0; i < 256; ++i) t[i] = uint8_t(i);
  return t;
}

// The seven letters that sit elsewhere in the OEM code page.
struct Pair { uint8_t a, b; };
// No value may occur in two pairs, or a later pair would overwrite half of an earlier one and the
// swap would no longer undo itself.
constexpr Pair kOemPairs[] = {{0x81, 0xE8}, {0x84, 0xA3}, {0x8E, 0x93}, {0x94, 0xCC},
                              {0x99, 0xBC}, {0x9A, 0xD8}, {0xE1, 0xEE}};

constexpr tSysChTable BuildOemSwap() {
  tSysChTable t = Identity();
  for (const Pair& p : kOemPairs) {
    // Both directions are stored: 0x81 becomes 0xE8 and 0xE8 becomes 0x81, so applying the table
    // twice restores the text.
    t[p.a] = p.b;
    t[p.b] = p.a;
  }
  return t;
}

// Indexed by the program's byte; the comment after each row is the index of its first entry, so
// 0xA3 is the fourth entry of row 0xA0 and gives 0xE4. Entry 0 must stay 0 and be the only 0,
// because Map and MapCopy work on terminated strings.
constexpr tSysChTable kToAnsi = {
    0x00, 0x01, 0x02, 0x80, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,   // 0x00
    0x10, 0x11, 0x12, 0x13, 0xB6, 0xA7, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,   // 0x10
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,   // 0x20
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,   // 0x30
    0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,   // 0x40
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F,   // 0x50
    0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,   // 0x60
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F,   // 0x70
    0xC7, 0xC0, 0xE9, 0xE2, 0xFA, 0xE0, 0xE5, 0xE7, 0xEA, 0xEB, 0xE8, 0xEF, 0xEE, 0xEC, 0xF4, 0xC5,   // 0x80
    0xC9, 0xE6, 0xC6, 0xC4, 0x99, 0xF2, 0xFB, 0xF9, 0xFF, 0x9C, 0xC1, 0xA2, 0xA3, 0xA5, 0xC2, 0x9F,   // 0x90
    0xE1, 0xED, 0xF3, 0xE4, 0xF1, 0xD1, 0xAA, 0xBA, 0xA8, 0xA9, 0xAC, 0xBD, 0xBC, 0xAD, 0xAB, 0xBB,   // 0xA0
    0x03, 0x81, 0x82, 0x83, 0x84, 0x14, 0x15, 0x8E, 0x8F, 0x94, 0x93, 0x95, 0xD6, 0xC8, 0xBE, 0x85,   // 0xB0
    0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0xA1, 0xA4, 0x96, 0x9D, 0x97, 0x98, 0xF6, 0x9A, 0x9B, 0xA6,   // 0xC0
    0xAE, 0xAF, 0xD2, 0xD3, 0xD4, 0xD5, 0xB8, 0xD7, 0xDC, 0x8C, 0x8D, 0x92, 0x91, 0xB4, 0xCA, 0x90,   // 0xD0
    0xB9, 0xBF, 0xCB, 0xE3, 0xCC, 0xCD, 0xB5, 0xCE, 0xFC, 0xCF, 0xD0, 0xD8, 0xD9, 0xF8, 0xDF, 0xDA,   // 0xE0
    0xF0, 0xB1, 0xDB, 0xDD, 0xDE, 0xF5, 0xF7, 0xB3, 0xB0, 0xC3, 0xB7, 0xFD, 0xFE, 0xB2, 0x9E, 0xA0,   // 0xF0
};

constexpr tSysChTable Inverse(const tSysChTable& t) {
  tSysChTable r{};
  // Index and value change places: kToAnsi[0x03] is 0x80, so the result has 0x03 at 0x80. With a
  // duplicate value in t the later index would win and some other slot would stay 0.
  for (int i = 0; i < 256; ++i) r[t[i]] = uint8_t(i);
  return r;
}

constexpr bool IsPermutation(const tSysChTable& t) {
  bool seen[256] = {};
  for (int i = 0; i < 256; ++i) {
    // 256 entries without a repeat must use each of the 256 byte values, so looking for duplicates
    // is enough.
    if (seen[t[i]]) return false;
    seen[t[i]] = true;
  }
  return true;
}

// Lower-case letters of the set and their capitals: a-z and ä ö ü.
constexpr Pair kNationalCase[] = {{0xA3, 0x93}, {0xCC, 0xBC}, {0xE8, 0xD8}};

constexpr tSysChTable BuildUpper() {
  tSysChTable t = Identity();
  for (int c = 'a'; c <= 'z'; ++c) t[c] = uint8_t(c - 'a' + 'A');
  // In kNationalCase a is the small letter and b its capital, so BuildLower reads the same pairs
  // the other way round. 0xEE is in no pair and stays unchanged in both tables.
  for (const Pair& p : kNationalCase) t[p.a] = p.b;
  return t;
}

constexpr tSysChTable BuildLower() {
  tSysChTable t = Identity();
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = uint8_t(c - 'A' + 'a');
  for (const Pair& p : kNationalCase) t[p.b] = p.a;
  return t;
}

constexpr tSysChTable BuildClass() {
  tSysChTable t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = kSysChDigit | kSysChAlnum | kSysChWord;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kSysChAlnum | kSysChWord;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kSysChAlnum | kSysChWord;
  // These national letters count as word characters but not as alphanumeric; bytes named in none
  // of the loops keep class 0.
  for (uint8_t c : {0x93, 0xA3, 0xBC, 0xCC, 0xD8, 0xE8, 0xEE}) t[c] = kSysChWord;
  return t;
}

// ANSI letters of the upper half and the base letter each folds to.
struct FoldRange { uint8_t from, to; char base; };
// Both ends of a range are included, so 0xC0 to 0xC6 all become 'A'. The index is an ANSI code,
// not one of the program's set.
constexpr FoldRange kFold[] = {
    {0x80, 0x80, 'e'}, {0x8A, 0x8A, 'S'}, {0x8C, 0x8C, 'O'}, {0x8E, 0x8E, 'Z'},
    {0x9A, 0x9A, 's'}, {0x9C, 0x9C, 'o'}, {0x9E, 0x9E, 'z'}, {0x9F, 0x9F, 'Y'},
    {0xA1, 0xA1, 'i'}, {0xA2, 0xA2, 'c'}, {0xAA, 0xAA, 'a'}, {0xB2, 0xB2, '2'},
    {0xB3, 0xB3, '3'}, {0xB5, 0xB5, 'u'}, {0xB9, 0xB9, '1'}, {0xBA, 0xBA, '0'},
    {0xC0, 0xC6, 'A'}, {0xC7, 0xC7, 'C'}, {0xC8, 0xCB, 'E'}, {0xCC, 0xCF, 'I'},
    {0xD0, 0xD0, 'D'}, {0xD1, 0xD1, 'N'}, {0xD2, 0xD6, 'O'}, {0xD7, 0xD7, 'X'},
    {0xD8, 0xD8, 'O'}, {0xD9, 0xDC, 'U'}, {0xDD, 0xDD, 'Y'}, {0xDF, 0xDF, 'B'},
    {0xE0, 0xE6, 'a'}, {0xE7, 0xE7, 'c'}, {0xE8, 0xEB, 'e'}, {0xEC, 0xEF, 'i'},
    {0xF0, 0xF0, 'o'}, {0xF1, 0xF1, 'n'}, {0xF2, 0xF6, 'o'}, {0xF9, 0xFC, 'u'},
    {0xFD, 0xFD, 'y'}, {0xFF, 0xFF, 'y'},
};

constexpr tSysChTable BuildFold() {
  // Starts from zeros rather than the identity, because 0 marks a character that SysStrLettersOnly
  // drops.
  tSysChTable t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = uint8_t(c);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = uint8_t(c);
  for (int c = 'a'; c <= 'z'; ++c) t[c] = uint8_t(c);
  // The only entry that yields a blank; 0x20 itself has none and folds to 0.
  t[0x14] = ' ';
  for (const FoldRange& r : kFold)
    for (int c = r.from; c <= r.to; ++c) t[c] = uint8_t(r.base);
  return t;
}

constexpr tSysChTable kOemSwap = BuildOemSwap();
constexpr tSysChTable kFromAnsi = Inverse(kToAnsi);
constexpr tSysChTable kUpper = BuildUpper();
constexpr tSysChTable kLower = BuildLower();

static_assert(IsPermutation(kToAnsi), "program set -> ANSI must be a permutation");
static_assert(Inverse(kOemSwap) == kOemSwap, "the OEM swap is its own inverse");
// Spot checks that tie the table to real letters: two swapped entries would still form a
// permutation and pass the first assertion.
static_assert(kToAnsi[0xA3] == 0xE4 && kToAnsi[0x93] == 0xC4 && kToAnsi[0xEE] == 0xDF);

// Maps n bytes in place through t.
void MapN(const tSysChTable& t, void* p, size_t n) {
  // Works by count, so zero bytes inside the data do not end it.
  auto* b = static_cast<unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) b[i] = t[b[i]];
}

char* Map(const tSysChTable& t, char* s) {
  if (s == nullptr) return s;
  // Plain char may be signed; without the cast a byte such as 0xE4 could become a negative index.
  for (char* q = s; *q != 0; ++q) *q = char(t[static_cast<unsigned char>(*q)]);
  return s;
}

// Returns the bytes written with the terminator, or 0 when size is 0; a null src gives the empty
// text and 1. With size 4 both "abc" and "abcde" return 4, so the result does not reveal a cut.
int MapCopy(const tSysChTable& t, char* dst, const char* src, size_t size) {
  if (size == 0) return 0;
  size_t n = 0;
  if (src != nullptr)
    for (; n + 1 < size && src[n] != 0; ++n) dst[n] = char(t[static_cast<unsigned char>(src[n])]);
  dst[n] = 0;
  return int(n) + 1;
}

}  // namespace

// constinit guarantees that these exported tables are filled before any dynamic initialisation
// runs, so static constructors elsewhere can use them.
constinit const tSysChTable kSysChOemSwap = kOemSwap;
constinit const tSysChTable kSysChToAnsi = kToAnsi;
constinit const tSysChTable kSysChFromAnsi = kFromAnsi;
constinit const tSysChTable kSysChUpper = kUpper;
constinit const tSysChTable kSysChLower = kLower;
constinit const tSysChTable kSysChClass = BuildClass();
constinit const tSysChTable kSysChFold = BuildFold();

char* SysStrConvOem(char* s) { return Map(kOemSwap, s); }
void SysStrConvOemN(void* p, size_t n) { MapN(kOemSwap, p, n); }
uint8_t SysStrConvOemChar(uint8_t c) { return kOemSwap[c]; }
char* SysStrToAnsi(char* s) { return Map(kToAnsi, s); }
void SysStrToAnsiN(void* p, size_t n) { MapN(kToAnsi, p, n); }
char* SysStrFromAnsi(char* s) { return Map(kFromAnsi, s); }
void SysStrFromAnsiN(void* p, size_t n) { MapN(kFromAnsi, p, n); }
int SysStrFromAnsiCopy(char* dst, const char* src, size_t size) {
  return MapCopy(kFromAnsi, dst, src, size);
}

char* SysStrUpper(char* s) { return Map(kUpper, s); }
void SysStrUpperN(void* p, size_t n) { MapN(kUpper, p, n); }
char* SysStrLower(char* s) { return Map(kLower, s); }
int SysStrUpperCopy(char* dst, const char* src, size_t size) {
  return MapCopy(kUpper, dst, src, size);
}

int SysStrLettersOnly(char* s) {
  if (s == nullptr) return 0;
  size_t w = 0;
  for (size_t r = 0; s[r] != 0; ++r) {
    // Read through the ANSI-indexed fold table, so text in the program's own set has to go through
    // SysStrToAnsi first.
    uint8_t f = kSysChFold[static_cast<unsigned char>(s[r])];
    // Each input byte yields at most one output byte, so w never passes r and nothing unread is
    // overwritten. The bytes 0xC4, '-', 'b' become "Ab" with result 2.
    if (f != 0) s[w++] = char(f);
  }
  s[w] = 0;
  return int(w);
}
