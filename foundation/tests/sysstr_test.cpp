// The string routines: wildcard match (against a plain reference matcher),
// compares, search, editing within the caller's size, bounded copies,
// counted strings.
#include "foundation/sysstr.h"

#include "foundation/chartab.h"
#include "foundation/heap.h"
#include "foundation/syserr.h"
#include "testing/child.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

// A caller's buffer of size bytes holding text, followed by guard bytes that
// no routine may touch.
class Buf {
 public:
  // The copy takes the terminator only if it fits, and the filler is not zero. "abcd" at size 4
  // therefore leaves no zero byte anywhere, which is how the tests build an unterminated buffer. A
  // null text leaves pure filler, so the routine under test has to write its own terminator.
  Buf(const char* text, size_t size) : size_(size), mem_(size + kGuard, kFill) {
    if (text != nullptr) std::memcpy(mem_.data(), text, std::min(std::strlen(text) + 1, size));
  }
  char* data() { return mem_.data(); }
  size_t size() const { return size_; }
  // Reads up to the first zero byte, so a terminator must be present. The unterminated cases
  // compare by length or check just the guard.
  std::string str() const { return std::string(mem_.data()); }
  bool GuardIntact() const {
    for (size_t i = size_; i < mem_.size(); ++i)
      if (mem_[i] != kFill) return false;
    return true;
  }

 private:
  static constexpr size_t kGuard = 16;
  static constexpr char kFill = 0x5A;
  size_t size_;
  std::vector<char> mem_;
};

// Reference wildcard matcher: plain recursion, no segments.
bool RefMatch(const char* t, size_t tl, const char* p, size_t pl, bool noCase) {
  if (pl == 0) return tl == 0;
  // A star either matches nothing, so the pattern moves on, or takes one text byte and stays in
  // place. This has to come before the test for an empty text, because "" must match "*". Each
  // call shortens the text or the pattern, so the recursion ends.
  if (*p == '*') return RefMatch(t, tl, p + 1, pl - 1, noCase) || (tl > 0 && RefMatch(t + 1, tl - 1, p, pl, noCase));
  if (tl == 0) return false;
  // The cast to uint8_t keeps bytes above 0x7F from becoming negative table indexes where char is
  // signed.
  auto key = [noCase](char c) { return noCase ? kSysChUpper[uint8_t(c)] : uint8_t(c); };
  if (*p != '?' && key(*p) != key(*t)) return false;
  return RefMatch(t + 1, tl - 1, p + 1, pl - 1, noCase);
}

}  // namespace

// ---- wildcard match ----

TEST(SysStrMatch, PatternTable) {
  struct Case { const char* text; const char* pattern; int noCase; int want; };
  // Several rows aim at how the parts between stars are placed. "abcbc" against "*bc" must end on
  // the last "bc", not the first. "abc" against "*bc*bc" fails because two parts may not share the
  // same bytes, while "abcabc" has room for both. A star in the text, as in "a*b", is an ordinary
  // byte.
  const Case kCases[] = {
      {"ABC.TXT", "*.txt", 1, 1}, {"ABC.TXT", "*.txt", 0, 0}, {"ABC.TXT", "A?C*", 0, 1},
      {"AB", "A?C", 0, 0},
      {"", "", 0, 1},             {"a", "", 0, 0},             {"", "*", 0, 1},
      {"anything", "***", 0, 1},  {"abc", "abc", 0, 1},        {"abc", "ab", 0, 0},
      {"ab", "abc", 0, 0},        {"abc", "*c", 0, 1},         {"abc", "a*", 0, 1},
      {"abc", "*b*", 0, 1},       {"abc", "a*b*c", 0, 1},      {"aXbXc", "a*b*c", 0, 1},
      {"abcbc", "*bc", 0, 1},     {"abc", "*bc*bc", 0, 0},     {"abcabc", "*bc*bc", 0, 1},
      {"ab", "a*b*b", 0, 0},      {"abb", "a*b*b", 0, 1},      {"a", "?", 0, 1},
      {"", "?", 0, 0},            {"ab", "??", 0, 1},          {"ab", "???", 0, 0},
      {"abc", "?*?", 0, 1},       {"a", "?*?", 0, 0},          {"mississippi", "*sip*", 0, 1},
      {"mississippi", "m*iss*ppi", 0, 1}, {"mississippi", "m*issip*ss", 0, 0},
      {"mississippi", "*ss*ss*", 0, 1},   {"mississippi", "*ss*ss*ss*", 0, 0},
      {"\xA3rger", "\x93R*", 1, 1},  // ärger against ÄR*, through the case table
      {"\xA3rger", "\x93R*", 0, 0},  {"a*b", "a?b", 0, 1},  {"x", "*?*", 0, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " ~ " + c.pattern);
    EXPECT_EQ(c.want, SysStrMatch(c.text, c.pattern, c.noCase));
    EXPECT_EQ(c.want, RefMatch(c.text, std::strlen(c.text), c.pattern, std::strlen(c.pattern),
                               c.noCase != 0) ? 1 : 0);   // the table itself is right
  }
  EXPECT_EQ(0, SysStrMatch(nullptr, "*", 0));
  EXPECT_EQ(1, SysStrMatch("", nullptr, 0));
  EXPECT_EQ(0, SysStrMatch("a", nullptr, 0));
  // The worker takes lengths: neither side needs a terminator there.
  EXPECT_EQ(1, SysStrMatchN("abcdef", "a*cX", 3, 3, 0));
  EXPECT_EQ(0, SysStrMatchN("abcdef", "a*c", 4, 3, 0));
  EXPECT_EQ(1, SysStrMatchN("a\0b", "a?b", 3, 3, 0));
}

// Random texts and patterns over a small alphabet against the reference.
TEST(SysStrMatch, AgreesWithAReferenceMatcher) {
  std::mt19937 rng(1111);
  const char kText[] = "abAB";
  // Three of the seven characters are stars, which makes patterns with several or adjacent stars
  // common. 'B' is missing, so a 'B' in the text is met by a wildcard or, with noCase, by 'b'.
  const char kPattern[] = "abA*?**";
  for (int i = 0; i < 40000; ++i) {
    std::string t, p;
    for (int n = int(rng() % 9); n > 0; --n) t += kText[rng() % 4];
    for (int n = int(rng() % 7); n > 0; --n) p += kPattern[rng() % 7];
    int noCase = int(rng() % 2);
    ASSERT_EQ(RefMatch(t.data(), t.size(), p.data(), p.size(), noCase != 0) ? 1 : 0,
              SysStrMatchN(t.data(), p.data(), t.size(), p.size(), noCase))
        << "'" << t << "' ~ '" << p << "' noCase " << noCase;
  }
}

// ---- compares ----

TEST(SysStrCompare, FoldLenAndCharTables) {
  // want is the exact difference of the first unequal bytes after folding to capitals, not merely
  // a sign. The terminator takes part: "abc" against "ab" gives 'C' - 0, and "ab" against "abc"
  // gives 0 - 'C'.
  struct Fold { const char* a; const char* b; int want; };
  const Fold kFold[] = {
      {"\xA3pfel", "\x93PFEL", 0},   // äpfel = ÄPFEL
      {"abc", "ABC", 0},  {"abc", "ABD", 'C' - 'D'}, {"abc", "ab", 'C'},
      {"ab", "abc", -'C'}, {"", "", 0},               {"b", "a", 1},
      {"\xEE", "\xE1", 0xEE - 0xE1},                   // ß has no capital
  };
  for (const Fold& c : kFold) EXPECT_EQ(c.want, SysStrCmpFold(c.a, c.b)) << c.a << "|" << c.b;

  // want belongs to SysStrCmpLen, which gives -1 or 1 for differing bytes, as with 0xFF against
  // 0x01. wantFold belongs to SysStrCmpLenFold, which gives the byte difference, there 0xFE. If
  // the shorter string is a prefix of the other, both give the difference in length: "ab" against
  // "abcd" is 2 - 4 = -2.
  struct Len { const char* a; const char* b; size_t la, lb; int want, wantFold; };
  const Len kLen[] = {
      {"abc", "abd", 3, 3, -1, 'C' - 'D'}, {"abd", "abc", 3, 3, 1, 'D' - 'C'},
      {"abc", "ab", 3, 2, 1, 1},           {"ab", "abcd", 2, 4, -2, -2},
      {"ABC", "abc", 3, 3, -1, 0},         {"\xFF", "\x01", 1, 1, 1, 0xFE},
      {"a\0b", "a\0c", 3, 3, -1, 'B' - 'C'}, {"", "", 0, 0, 0, 0},
  };
  for (const Len& c : kLen) {
    SCOPED_TRACE(std::string(c.a, c.la) + "|" + std::string(c.b, c.lb));
    EXPECT_EQ(c.want, SysStrCmpLen(c.a, c.b, c.la, c.lb));
    EXPECT_EQ(c.wantFold, SysStrCmpLenFold(c.a, c.b, c.la, c.lb));
  }

  EXPECT_EQ('a' - 'B', SysStrCharCmp('a', 'B', 0));
  EXPECT_EQ('A' - 'B', SysStrCharCmp('a', 'B', 1));
  EXPECT_EQ(0, SysStrCharCmp(0xA3, 0x93, 1));
  EXPECT_EQ(0xA3 - 0x93, SysStrCharCmp(0xA3, 0x93, 0));
  EXPECT_EQ(0xFF, SysStrCharCmp(0xFF, 0, 0));   // unsigned bytes

  uint8_t a[8], b[8], c[8];
  SysStrSetCounted(a, "abc", sizeof a);
  SysStrSetCounted(b, "abd", sizeof b);
  SysStrSetCounted(c, "ab", sizeof c);
  EXPECT_EQ(-1, SysStrCmpCounted(a, b));
  EXPECT_EQ(1, SysStrCmpCounted(b, a));
  EXPECT_EQ(1, SysStrCmpCounted(a, c));
  EXPECT_EQ(-1, SysStrCmpCounted(c, a));
  EXPECT_EQ(0, SysStrCmpCounted(a, a));
}

TEST(SysStrCompare, StartsWithFlags) {
  // s must be the beginning of t, so "ab" with "abc" gives 1 and the reverse gives 0. Flag 1
  // ignores case, flag 2 also accepts t as a beginning of s, flag 4 skips leading blanks of s and
  // flag 8 its trailing ones.
  struct Case { const char* s; const char* t; int flags; int want; };
  const Case kCases[] = {
      {"ab", "abc", 0, 1},             {"abc", "ab", 0, 0},          {"abc", "ab", 2, 1},
      {"", "abc", 0, 1},               {"ab", "aB", 0, 0},           {"ab", "aB", 1, 1},
      {"  ab", "abc", 0, 0},           {"  ab", "abc", 4, 1},        {"ab  ", "abc", 0, 0},
      {"ab  ", "abc", 8, 1},           {"  ab  ", "ABX", 1 | 4 | 8, 1},
      {"ax", "ab", 2, 0},              {"\xA3", "\x93" "x", 1, 1},   {"abc", "abc", 0, 1},
      {"a b", "a", 8, 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.want, SysStrStartsWith(c.s, c.t, c.flags))
        << "'" << c.s << "' '" << c.t << "' " << c.flags;
  }
}

// ---- search ----

TEST(SysStrSearch, FindWordAndFindN) {
  // at is the byte offset of the hit, or -1 for none. Flag 1 ignores case and flag 2 accepts whole
  // words only: in "concat cat" it moves the hit from 3 to 7.
  struct Case { const char* s; const char* word; int flags; int at; };
  // The literal "\xA3" "cat cat" is split because a hex escape takes as many hex digits as follow,
  // and 'c' and 'a' are hex digits.
  const Case kCases[] = {
      {"concat cat", "cat", 2, 7},     {"concat cat", "cat", 0, 3},
      {"Concat CAT", "cat", 3, 7},     {"Concat CAT", "cat", 2, -1},
      {"cat", "cat", 2, 0},            {"cats", "cat", 2, -1},
      {"\xA3" "cat cat", "cat", 2, 5}, // ä is a word character
      {"(cat)", "cat", 2, 1},          {"a_cat", "cat", 2, 2},   // '_' is none
      {"", "cat", 0, -1},              {"cat", "", 0, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.s) + " / " + c.word);
    const char* got = SysStrFindWord(c.s, c.word, c.flags);
    EXPECT_EQ(c.at, got == nullptr ? -1 : int(got - c.s));
  }
  EXPECT_EQ(nullptr, SysStrFindWord(static_cast<const char*>(nullptr), "a", 0));
  EXPECT_EQ(nullptr, SysStrFindWord("a", nullptr, 0));

  const char* s = "hello world";
  struct FindN { const char* text; size_t n; int at; };
  // n limits the bytes searched, and the whole hit must lie within it. "wor" occupies offsets 6 to
  // 8, so n = 9 finds it and n = 8 does not. With an n beyond the string the search ends at the
  // terminator.
  const FindN kFindN[] = {{"wor", 9, 6}, {"wor", 8, -1}, {"world", 100, 6}, {"hello", 5, 0},
                          {"hello", 4, -1}, {"", 5, -1}, {"x", 100, -1}};
  for (const FindN& c : kFindN) {
    const char* got = SysStrFindN(s, c.text, c.n);
    EXPECT_EQ(c.at, got == nullptr ? -1 : int(got - s)) << c.text << " " << c.n;
  }
}

// ---- editing within the caller's size ----

TEST(SysStrEdit, InsertDeleteAndAddWithinSize) {
  // rc is the length after the call, though a null text returns 0. A position past the end changes
  // nothing, and text that does not fit is an error that leaves the string as it was. "abc" plus
  // "xy" needs 3 + 2 + 1 = 6 bytes: size 6 works, size 5 fails.
  struct Ins { const char* s; size_t size; size_t pos; const char* text; int rc; const char* want; };
  const Ins kIns[] = {
      {"held", 8, 3, "l", 5, "hell" "d"}, {"ab", 8, 0, "xy", 4, "xyab"},
      {"ab", 8, 2, "xy", 4, "abxy"},       {"ab", 8, 3, "xy", 2, "ab"},    // beyond the end
      {"ab", 8, 1, "", 2, "ab"},           {"ab", 8, 1, nullptr, 0, "ab"},
      {"abc", 6, 1, "xy", 5, "axybc"},     {"abc", 5, 1, "xy", -kSysErrGeneric, "abc"},
  };
  for (const Ins& c : kIns) {
    SCOPED_TRACE(std::string(c.s) + " size " + std::to_string(c.size));
    Buf b(c.s, c.size);
    EXPECT_EQ(c.rc, SysStrInsert(b.data(), b.size(), c.pos, c.text));
    EXPECT_EQ(c.want, b.str());
    EXPECT_TRUE(b.GuardIntact());
  }
  // Inserting at 1 moves "bc" to the right within the very bytes that are also the source, so the
  // routine has to cope with the overlap. The result is "a" + "abc" + "bc".
  Buf self("abc", 16);   // text taken from the buffer itself
  EXPECT_EQ(6, SysStrInsert(self.data(), self.size(), 1, self.data()));
  EXPECT_EQ("aabcbc", self.str());
  Buf noTerm("abcd", 4);   // no terminator within the size: refused
  EXPECT_EQ(-kSysErrGeneric, SysStrInsert(noTerm.data(), noTerm.size(), 0, "x"));
  EXPECT_TRUE(noTerm.GuardIntact());

  Buf ch("ac", 4);
  EXPECT_EQ(3, SysStrInsertChar(ch.data(), ch.size(), 1, 'b'));
  EXPECT_EQ("abc", ch.str());
  EXPECT_EQ(-kSysErrGeneric, SysStrInsertChar(ch.data(), ch.size(), 0, 'x'));
  EXPECT_EQ(3, SysStrInsertChar(ch.data(), ch.size(), 0, 0));
  EXPECT_TRUE(ch.GuardIntact());

  Buf add("a", 3);
  EXPECT_EQ(2, SysStrAddChar(add.data(), add.size(), 'b'));
  EXPECT_EQ(-kSysErrGeneric, SysStrAddChar(add.data(), add.size(), 'c'));
  EXPECT_EQ("ab", add.str());
  EXPECT_TRUE(add.GuardIntact());

  // SysStrDelete gets no size because it can only shorten the string. A range reaching past the
  // end deletes nothing at all instead of being cut short: in "abcdef", 4 + 3 = 7 exceeds 6, so
  // the length stays 6.
  struct Del { const char* s; size_t pos, count; int rc; const char* want; };
  const Del kDel[] = {{"abcdef", 1, 2, 4, "adef"}, {"abcdef", 4, 2, 4, "abcd"},
                      {"abcdef", 4, 3, 6, "abcdef"}, {"abcdef", 2, 0, 6, "abcdef"},
                      {"abcdef", 7, 0, 6, "abcdef"}, {"abc", 0, 3, 0, ""}};
  for (const Del& c : kDel) {
    std::string s = c.s;
    EXPECT_EQ(c.rc, SysStrDelete(s.data(), c.pos, c.count)) << c.pos << "+" << c.count;
    // std::string does not notice the new terminator and keeps its old size, so the result is
    // compared as a C string.
    EXPECT_STREQ(c.want, s.c_str());
  }
}

TEST(SysStrEdit, AppendSepAndSetWidth) {
  Buf b("", 10);
  char* end = SysStrAppendSep(b.data(), b.size(), "ab", ',');
  EXPECT_EQ(b.data() + 3, end);
  end = SysStrAppendSep(b.data(), b.size(), "", ',');   // empty: nothing
  EXPECT_EQ(b.data() + 3, end);
  end = SysStrAppendSep(b.data(), b.size(), "cd", 0);
  EXPECT_EQ(b.data() + 5, end);
  EXPECT_EQ("ab,cd", b.str());
  EXPECT_EQ(nullptr, SysStrAppendSep(b.data(), b.size(), "efgh", ','));   // needs 11 bytes
  EXPECT_EQ("ab,cd", b.str());
  EXPECT_EQ(b.data() + 9, SysStrAppendSep(b.data(), b.size(), "efg", ','));
  EXPECT_EQ("ab,cdefg,", b.str());
  EXPECT_TRUE(b.GuardIntact());

  // The sign of width selects the side. Positive widths pad or cut on the right, so 2 keeps "ab";
  // negative ones do so on the left, so -2 keeps "bc". The size must cover the width and a
  // terminator: width 5 needs 6 bytes, and with fewer the string is left unchanged.
  struct Width { const char* s; size_t size; int width; int rc; const char* want; };
  const Width kWidths[] = {
      {"abc", 8, -5, 5, "  abc"}, {"abc", 8, 2, 2, "ab"},  {"abc", 8, -2, 2, "bc"},
      {"abc", 8, 5, 5, "abc  "},  {"abc", 8, 3, 3, "abc"}, {"abc", 8, -3, 3, "abc"},
      {"abc", 8, 0, 0, ""},       {"abc", 6, 5, 5, "abc  "},
      {"abc", 5, 5, -kSysErrGeneric, "abc"}, {"abc", 5, -5, -kSysErrGeneric, "abc"},
      {"abcdefgh", 9, -3, 3, "fgh"},
  };
  for (const Width& c : kWidths) {
    SCOPED_TRACE(std::string(c.s) + " width " + std::to_string(c.width));
    Buf w(c.s, c.size);
    EXPECT_EQ(c.rc, SysStrSetWidth(w.data(), w.size(), c.width));
    EXPECT_EQ(c.want, w.str());
    EXPECT_TRUE(w.GuardIntact());
  }
}

TEST(SysStrEdit, TrimAndBlanks) {
  struct Case { int (*fn)(char*); const char* s; const char* want; };
  const Case kCases[] = {
      {SysStrTrimRight, "  a b  ", "  a b"}, {SysStrTrimRight, "   ", ""},
      {SysStrTrimLeft, "  a b  ", "a b  "},  {SysStrTrimLeft, "   ", ""},
      {SysStrRemoveBlanks, " a b  c ", "abc"}, {SysStrTrimRight, "", ""},
  };
  for (const Case& c : kCases) {
    std::string s = c.s;
    EXPECT_EQ(int(std::strlen(c.want)), c.fn(s.data())) << "'" << c.s << "'";
    EXPECT_STREQ(c.want, s.c_str());
  }
  // Between quotes blanks stay, and the quotes themselves are dropped. A quote without a partner
  // is dropped too: "x 'y" becomes "xy".
  struct Quoted { const char* s; const char* want; };
  const Quoted kQuoted[] = {{"a b 'c d' e", "abc de"}, {"'  '", "  "}, {"x 'y", "xy"},
                            {"<Path> = 'C:/My Data'", "<Path>=C:/My Data"}};
  for (const Quoted& c : kQuoted) {
    std::string s = c.s;
    EXPECT_EQ(int(std::strlen(c.want)), SysStrRemoveBlanksQuoted(s.data(), '\''));
    EXPECT_STREQ(c.want, s.c_str());
  }
}

TEST(SysStrEdit, NameReorder) {
  // The name comes as last name, first name, title and leaves in the reverse order. noFirst drops
  // the first name and cut shortens the last name at its hyphen. Blanks around a part are trimmed,
  // and an empty part, as in "Miller,,Dr.", leaves no extra blank.
  struct Case { const char* name; int noFirst, cut; const char* want; };
  const Case kCases[] = {
      {"Miller, Anne, Dr.", 0, 0, "Dr. Anne Miller"},
      {"Miller, Anne, Dr.", 1, 0, "Dr. Miller"},
      {"Miller,Anne", 0, 0, "Anne Miller"},
      {"Miller-Smith, Anne", 0, 1, "Anne Miller"},
      {"Miller-Smith, Anne", 0, 0, "Anne Miller-Smith"},
      {"Miller-Smith, Anne, Prof. Dr.", 1, 1, "Prof. Dr. Miller"},
      {"Miller", 0, 1, "Miller"},          // no comma: unchanged, hyphen or not
      {"Anne Miller-Smith", 1, 1, "Anne Miller-Smith"},
      {" Miller ,  Anne ", 0, 0, "Anne Miller"},
      {"Miller,", 0, 0, "Miller"},
      {"Miller,,Dr.", 0, 0, "Dr. Miller"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Buf b(c.name, std::strlen(c.name) + 1);   // exactly the name's size
    EXPECT_EQ(int(std::strlen(c.want)), SysStrNameReorder(b.data(), b.size(), c.noFirst, c.cut));
    EXPECT_EQ(c.want, b.str());
    EXPECT_TRUE(b.GuardIntact());
  }
  Buf noTerm("Miller, Anne", 6);
  EXPECT_EQ(-kSysErrGeneric, SysStrNameReorder(noTerm.data(), noTerm.size(), 0, 0));
  EXPECT_TRUE(noTerm.GuardIntact());
}

// ---- bounded copies ----

TEST(SysStrCopy, CopyCatAndCopyUntil) {
  struct Copy { const char* src; size_t size; int rc; const char* want; };
  const Copy kCopies[] = {{"abc", 8, 4, "abc"}, {"abc", 4, 4, "abc"}, {"abc", 3, 3, "ab"},
                          {"abc", 1, 1, ""},    {nullptr, 4, 1, ""}};
  for (const Copy& c : kCopies) {
    Buf b(nullptr, c.size);
    EXPECT_EQ(c.rc, SysStrCopyN(b.data(), c.src, b.size()));
    EXPECT_EQ(c.want, b.str());
    EXPECT_TRUE(b.GuardIntact());
  }
  Buf zero(nullptr, 0);   // size 0: nothing written at all
  EXPECT_EQ(0, SysStrCopyN(zero.data(), "abc", 0));
  EXPECT_TRUE(zero.GuardIntact());

  // rc is the length of the joined string plus its terminator: "ab" and "cdef" in 5 bytes keep
  // "abcd" and give 5. If dst has no terminator within the size, the result is 0 and nothing is
  // appended.
  struct Cat { const char* dst; const char* src; size_t size; int rc; const char* want; };
  const Cat kCats[] = {{"ab", "cd", 8, 5, "abcd"}, {"ab", "cdef", 5, 5, "abcd"},
                       {"ab", "cd", 3, 3, "ab"},   {"", "cd", 2, 2, "c"},
                       {"abcd", "x", 4, 0, "abcd"}};   // no terminator within size
  for (const Cat& c : kCats) {
    SCOPED_TRACE(std::string(c.dst) + "+" + c.src);
    Buf b(c.dst, c.size);
    EXPECT_EQ(c.rc, SysStrCatN(b.data(), c.src, b.size()));
    // Compared by length because the "abcd" row has no terminator; the limit stays within the
    // caller's size.
    EXPECT_EQ(c.want, std::string(b.data(), std::min(std::strlen(c.want), c.size)));
    EXPECT_TRUE(b.GuardIntact());
  }

  const char* src = "key=value";
  // at is the offset of the delimiter in src, not in the copy, and truncation does not affect it:
  // '=' with size 3 copies "ke" and still returns offset 3. Without the delimiter the result is
  // null and the copy holds as much of src as fits.
  struct Until { char delim; size_t size; int at; const char* want; };
  const Until kUntil[] = {{'=', 16, 3, "key"}, {'=', 3, 3, "ke"}, {';', 16, -1, "key=value"},
                          {';', 4, -1, "key"}, {'k', 16, 0, ""}};
  for (const Until& c : kUntil) {
    Buf b(nullptr, c.size);
    const char* got = SysStrCopyUntil(b.data(), src, c.delim, b.size());
    EXPECT_EQ(c.at, got == nullptr ? -1 : int(got - src)) << c.delim << " " << c.size;
    EXPECT_EQ(c.want, b.str());
    EXPECT_TRUE(b.GuardIntact());
  }
  EXPECT_EQ(src + 3, SysStrCopyUntil(zero.data(), src, '=', 0));
  EXPECT_TRUE(zero.GuardIntact());
}

// The copy comes from the own heap: in a child with the heap set up, the
// bytes in use grow by the block and SysMemFree takes it back exactly once.
TEST(SysStrCopy, DupTakesABlockOfTheOwnHeap) {
  EXPECT_EQ(nullptr, SysStrDup(nullptr));
  int rc = TestRunInChild([] {
    if (SysMemInit(size_t(16) << 20) != 1) return 1;
    uint64_t before = SysMemQuery(1);
    const char* text = "Gr\xCC\xEE" "e";
    char* copy = SysStrDup(text);
    if (copy == nullptr || copy == text || std::strcmp(copy, text) != 0) return 2;
    // At least the text and its terminator must be added; the bound leaves room for what the heap
    // adds or rounds up. After the free the count has to be back at exactly before.
    if (SysMemQuery(1) < before + std::strlen(text) + 1) return 3;
    if (SysMemFree(copy) != 1) return 4;
    if (SysMemQuery(1) != before) return 5;
    if (SysMemFree(copy) != 0) return 6;   // a second free is refused
    char* empty = SysStrDup("");
    if (empty == nullptr || empty[0] != 0 || SysMemFree(empty) != 1) return 7;
    return 0;
  });
  EXPECT_EQ(0, rc);
}

// ---- counted strings ----

TEST(SysStrCounted, SetGetCopyWithinSizes) {
  uint8_t c[8];
  EXPECT_EQ(3, SysStrSetCounted(c, "abc", sizeof c));
  uint16_t len = 0;
  std::memcpy(&len, c, 2);   // u16 length in host order, then the bytes
  EXPECT_EQ(3, len);
  EXPECT_EQ(0, std::memcmp(c + 2, "abc", 3));
  // Eight bytes less the two of the length leave six, and the text is cut there with no terminator
  // stored.
  EXPECT_EQ(6, SysStrSetCounted(c, "abcdefgh", sizeof c));   // at most total - 2
  EXPECT_EQ(0, SysStrSetCounted(c, nullptr, sizeof c));
  EXPECT_EQ(-kSysErrGeneric, SysStrSetCounted(c, "a", 1));
  EXPECT_EQ(-kSysErrGeneric, SysStrSetCounted(c, "a", 0));

  // Both the text and the 70010 - 2 = 70008 bytes of room exceed what a 16-bit length can express,
  // so the count stops at 65535.
  std::string big(70000, 'x');
  std::vector<uint8_t> large(70010);
  EXPECT_EQ(65535, SysStrSetCounted(large.data(), big.c_str(), large.size()));

  SysStrSetCounted(c, "abcdef", sizeof c);
  struct Get { size_t size; int rc; const char* want; };
  const Get kGets[] = {{16, 6, "abcdef"}, {7, 6, "abcdef"}, {4, 3, "abc"}, {1, 0, ""}};
  for (const Get& g : kGets) {
    Buf b(nullptr, g.size);
    EXPECT_EQ(g.rc, SysStrGetCounted(b.data(), c, b.size())) << g.size;
    EXPECT_EQ(g.want, b.str());
    EXPECT_TRUE(b.GuardIntact());
  }
  Buf none(nullptr, 4);
  EXPECT_EQ(0, SysStrGetCounted(none.data(), nullptr, none.size()));
  EXPECT_EQ("", none.str());
  EXPECT_EQ(-kSysErrGeneric, SysStrGetCounted(none.data(), c, 0));

  Buf copy(nullptr, 8);
  // The result is the number of bytes copied, 2 + 6 = 8. With one byte less the copy is refused
  // instead of being shortened.
  EXPECT_EQ(8, SysStrCopyCounted(copy.data(), copy.size(), c));
  EXPECT_EQ(0, std::memcmp(copy.data(), c, 8));
  Buf small(nullptr, 7);
  EXPECT_EQ(-kSysErrGeneric, SysStrCopyCounted(small.data(), small.size(), c));
  EXPECT_TRUE(small.GuardIntact());
}

TEST(SysStrCharSet, InitClearsAllBits) {
  tSysCharSet set;
  // Starting from set bits shows that the call itself clears them.
  std::memset(set, 0xFF, sizeof set);
  SysCharSetInit(set);
  for (uint8_t byte : set) EXPECT_EQ(0, byte);
  EXPECT_EQ(32u, sizeof(tSysCharSet));
}
