// The character tables: round trips over all 256 bytes, the German letters
// against iconv's code pages, case and class tables, folding.
#include "foundation/chartab.h"

#include <cstring>
#include <gtest/gtest.h>
#include <iconv.h>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> AllBytes() {
  std::vector<uint8_t> v(256);
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int i = 0; i < 256; ++i) v[i] = uint8_t(i);
  return v;
}

// One byte of a code page as UTF-8, by the C library's iconv.
std::string Decode(const char* codePage, uint8_t b) {
  iconv_t cd = ::iconv_open("UTF-8", codePage);
  // A code page that iconv does not know gives a text no letter can equal, so the comparison fails
  // and names the page.
  if (cd == iconv_t(-1)) return "<no " + std::string(codePage) + ">";
  char in[1] = {char(b)};
  char out[8] = {};
  char* ip = in;
  char* op = out;
  size_t il = 1, ol = sizeof out;
  size_t rc = ::iconv(cd, &ip, &il, &op, &ol);
  ::iconv_close(cd);
  if (rc == size_t(-1)) return "<invalid>";
  // iconv moves op behind what it wrote, so the distance from out is the length of the UTF-8
  // sequence.
  return std::string(out, size_t(op - out));
}

int Changed(const tSysChTable& t) {
  int n = 0;
  // Counts the entries that do not map to themselves. A swapped pair counts twice.
  for (int i = 0; i < 256; ++i) n += t[i] != i;
  return n;
}

}  // namespace

TEST(SysChTables, RoundTripsAreTheIdentityOnAllBytes) {
  std::vector<uint8_t> v = AllBytes();
  SysStrConvOemN(v.data(), v.size());
  // Without this check a table that changes nothing would pass the round trip too.
  EXPECT_NE(AllBytes(), v);
  // The OEM conversion is its own inverse, so the same call leads back. The ANSI conversion needs
  // two different tables, tried below in both orders.
  SysStrConvOemN(v.data(), v.size());
  EXPECT_EQ(AllBytes(), v);

  v = AllBytes();
  SysStrToAnsiN(v.data(), v.size());
  EXPECT_NE(AllBytes(), v);
  SysStrFromAnsiN(v.data(), v.size());
  EXPECT_EQ(AllBytes(), v);

  v = AllBytes();
  SysStrFromAnsiN(v.data(), v.size());
  SysStrToAnsiN(v.data(), v.size());
  EXPECT_EQ(AllBytes(), v);

  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(i, kSysChFromAnsi[kSysChToAnsi[i]]) << i;
    EXPECT_EQ(i, kSysChToAnsi[kSysChFromAnsi[i]]) << i;
    EXPECT_EQ(i, SysStrConvOemChar(SysStrConvOemChar(uint8_t(i)))) << i;
  }

  // The terminated forms stop at the terminator and convert the rest alike.
  std::string s;
  // Starts at 1 because a zero would end the string. The round trip also fails if a byte is turned
  // into 0, since the second call would stop there.
  for (int i = 1; i < 256; ++i) s += char(i);
  std::string t = s;
  SysStrConvOem(SysStrConvOem(t.data()));
  EXPECT_EQ(s, t);
  SysStrFromAnsi(SysStrToAnsi(t.data()));
  EXPECT_EQ(s, t);
  EXPECT_EQ(nullptr, SysStrConvOem(nullptr));
}

TEST(SysChTables, OemSwapsSevenPairsAndAsciiStaysAsciiButThree) {
  // Seven pairs change two entries each, hence 14.
  EXPECT_EQ(14, Changed(kSysChOemSwap));
  for (int i = 0; i < 0x80; ++i) {
    // These three bytes map into the upper half. As the mapping is one to one, ANSI 0x03, 0x14 and
    // 0x15 must in turn come from program bytes of 0x80 and above.
    if (i == 0x03 || i == 0x14 || i == 0x15) continue;
    EXPECT_EQ(i, kSysChToAnsi[i]) << i;
  }
  EXPECT_EQ(0x80, kSysChToAnsi[0x03]);
  EXPECT_EQ(0xB6, kSysChToAnsi[0x14]);
  EXPECT_EQ(0xA7, kSysChToAnsi[0x15]);
}

// The letters as the tables place them, and what iconv says those ANSI (1252)
// and OEM (850 and 437) bytes are.
TEST(SysChTables, GermanLettersMapAsTheTablesSay) {
  // The upper and lower columns are bytes of the program set, not ANSI. For ß both hold 0xEE, the
  // letter itself, as it has no partner.
  struct Case { const char* utf8; uint8_t program, ansi, oem, upper, lower; };
  const Case kCases[] = {
      {"ä", 0xA3, 0xE4, 0x84, 0x93, 0xA3}, {"ö", 0xCC, 0xF6, 0x94, 0xBC, 0xCC},
      {"ü", 0xE8, 0xFC, 0x81, 0xD8, 0xE8}, {"Ä", 0x93, 0xC4, 0x8E, 0x93, 0xA3},
      {"Ö", 0xBC, 0xD6, 0x99, 0xBC, 0xCC}, {"Ü", 0xD8, 0xDC, 0x9A, 0xD8, 0xE8},
      {"ß", 0xEE, 0xDF, 0xE1, 0xEE, 0xEE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(c.ansi, kSysChToAnsi[c.program]);
    EXPECT_EQ(c.program, kSysChFromAnsi[c.ansi]);
    EXPECT_EQ(c.oem, SysStrConvOemChar(c.program));
    EXPECT_EQ(c.program, SysStrConvOemChar(c.oem));
    EXPECT_EQ(c.upper, kSysChUpper[c.program]);
    EXPECT_EQ(c.lower, kSysChLower[c.program]);
    // The German letters count as word characters but not as alphanumeric, so code that picks one
    // of the two tests decides whether "Größe" is one word.
    EXPECT_TRUE(SysStrIsWordChar(c.program));
    EXPECT_FALSE(SysStrIsAlnum(c.program));
    EXPECT_EQ(c.utf8, Decode("CP1252", c.ansi));
    EXPECT_EQ(c.utf8, Decode("IBM850", c.oem));
    EXPECT_EQ(c.utf8, Decode("IBM437", c.oem));
  }

  // A word through both conversions: "Größe" in ANSI -> program set -> OEM.
  char word[] = "Gr\xF6\xDF" "e";
  SysStrFromAnsi(word);
  // The literal is split before the "e" because that is a hex digit, and the escape would
  // otherwise take it in.
  EXPECT_STREQ("Gr\xCC\xEE" "e", word);
  SysStrConvOem(word);
  EXPECT_STREQ("Gr\x94\xE1" "e", word);
}

TEST(SysChTables, CaseTablesPairExactlyTheLetters) {
  // The 26 ASCII letters and the three umlauts make 29; ß is not among them.
  EXPECT_EQ(29, Changed(kSysChUpper));
  EXPECT_EQ(29, Changed(kSysChLower));
  for (int i = 0; i < 256; ++i) {
    // Bytes that a table leaves alone are skipped. A changed one must lead back through the other
    // table, so no two letters can share a partner.
    if (kSysChUpper[i] != i) {
      EXPECT_EQ(i, kSysChLower[kSysChUpper[i]]) << i;
    }
    if (kSysChLower[i] != i) {
      EXPECT_EQ(i, kSysChUpper[kSysChLower[i]]) << i;
    }
  }
  char s[] = "abc XYZ \xA3\xCC\xE8\xEE 09!";
  SysStrUpper(s);
  EXPECT_STREQ("ABC XYZ \x93\xBC\xD8\xEE 09!", s);
  SysStrLower(s);
  EXPECT_STREQ("abc xyz \xA3\xCC\xE8\xEE 09!", s);
  char n[] = "ab\0cd";
  // The counted form goes by length and must convert "cd" behind the zero byte as well.
  SysStrUpperN(n, 5);
  EXPECT_EQ(0, std::memcmp("AB\0CD", n, 5));
}

TEST(SysChTables, ClassBits) {
  // The bits add up: 7 for a digit, 6 for an ASCII letter and 4 for a German letter, which is a
  // word character and nothing more.
  struct Case { uint8_t c; uint8_t bits; };
  const Case kCases[] = {
      {'0', 7}, {'9', 7}, {'A', 6}, {'Z', 6}, {'a', 6}, {'z', 6}, {0x93, 4}, {0xA3, 4},
      {0xBC, 4}, {0xCC, 4}, {0xD8, 4}, {0xE8, 4}, {0xEE, 4}, {' ', 0}, {'_', 0}, {'/', 0},
      {':', 0}, {'@', 0}, {'[', 0}, {'`', 0}, {'{', 0}, {0xE1, 0}, {0x84, 0}, {0, 0},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.bits, kSysChClass[c.c]) << int(c.c);
  // The samples above cannot show a stray bit elsewhere, so the whole table is counted: 10 digits,
  // 62 with the 52 ASCII letters, and 69 with the seven German ones.
  int digits = 0, alnum = 0, word = 0;
  for (int i = 0; i < 256; ++i) {
    digits += (kSysChClass[i] & kSysChDigit) != 0;
    alnum += SysStrIsAlnum(uint8_t(i));
    word += SysStrIsWordChar(uint8_t(i));
  }
  EXPECT_EQ(10, digits);
  EXPECT_EQ(62, alnum);
  EXPECT_EQ(69, word);
}

TEST(SysChTables, LettersOnlyFoldsAnsiText) {
  struct Case { const char* in; const char* want; };
  // The folding table gives 0 for a byte to be dropped, and what remains moves together. "Hello,
  // World!" loses the comma, the blank and the exclamation mark, so 13 characters become 10.
  const Case kCases[] = {
      {"", ""},
      {"Hello, World!", "HelloWorld"},
      {"\xC7" "a va tr\xE8s bien", "Cavatresbien"},   // Ça va très bien
      {"\xC4rger \xFC" "ber Stra\xDF" "e", "ArgeruberStraBe"},
      {"Ni\xF1o \xA2 \x80", "Ninoce"},
      {"a\x14" "b", "a b"},                       // 0x14 becomes a blank, which stays
      {"x\xB2 y\xB3 \xB9\xBA", "x2y310"},
      {"\xF7\xF8\xD7\xDE", "X"},                  // ÷ ø dropped, × to X, Þ dropped
      {"\x8A\x8C\x8E\x9A\x9C\x9E\x9F\xFF\xFD", "SOZsozYyy"},
  };
  for (const Case& c : kCases) {
    std::string s = c.in;
    // Works in place and returns the new length without the terminator. The text never grows,
    // because a byte gives one character or none.
    int n = SysStrLettersOnly(s.data());
    EXPECT_STREQ(c.want, s.c_str()) << c.in;
    EXPECT_EQ(int(std::strlen(c.want)), n);
  }
  EXPECT_EQ(0, SysStrLettersOnly(nullptr));
  int kept = 0;
  for (int i = 0; i < 256; ++i) kept += kSysChFold[i] != 0;
  EXPECT_EQ(62 + 1 + 76, kept);   // ASCII alnum, 0x14, the Latin letters of the upper half
}

TEST(SysChTables, CopiesStayWithinTheirSize) {
  // The result counts the bytes written with the terminator. Six characters into size 4 are cut to
  // three, so rc is 4, and an empty copy still gives 1.
  struct Case { const char* src; size_t size; const char* want; int rc; };
  const Case kCases[] = {
      {"\xE4" "bc", 8, "\xA3" "bc", 4}, {"\xE4" "bcdef", 4, "\xA3" "bc", 4},
      {"abc", 1, "", 1}, {nullptr, 4, "", 1},
  };
  for (const Case& c : kCases) {
    // The buffer has exactly the size passed on, so the cut copy has to place its terminator in
    // the last byte.
    std::vector<char> buf(c.size, 'x');
    EXPECT_EQ(c.rc, SysStrFromAnsiCopy(buf.data(), c.src, buf.size()));
    EXPECT_STREQ(c.want, buf.data());
  }
  std::vector<char> up(3, 'x');
  EXPECT_EQ(3, SysStrUpperCopy(up.data(), "\xA3q\xE8", up.size()));
  EXPECT_STREQ("\x93Q", up.data());
  char untouched = 'x';
  // With size 0 there is no room even for a terminator, so nothing is written and the result is 0.
  EXPECT_EQ(0, SysStrUpperCopy(&untouched, "abc", 0));
  EXPECT_EQ('x', untouched);
}
