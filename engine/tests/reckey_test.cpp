// Key order: each field type's encoding sorts as its values (ascending and
// descending), and the text normalisation of each level, with the built-in
// expansion and with a character table "t52.lct".
#include "engine/reckey.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/decimal.h"

namespace {

// The buffer holds kRecKeyTextMax bytes, which is also where the normalised text is cut: 300 times
// x comes back as just that many.
std::string Norm(const std::string& text, int level) {
  uint8_t out[kRecKeyTextMax];
  const size_t n = RecKeyText(reinterpret_cast<const uint8_t*>(text.data()), text.size(), level, out);
  return std::string(reinterpret_cast<char*>(out), n);
}

// The encoding of a slot holding bytes (a field of type and length).
std::string Enc(uint8_t type, uint8_t length, const std::string& slot, uint8_t kf = 0,
                uint8_t maxLen = 0) {
  // The slot is padded with zeros to at least length + 8 bytes, so a short value looks like a
  // zero-filled field and the encoder has room to read. "a" in a text field of 10 becomes 18
  // bytes; a slot already longer stays whole.
  std::string buf = slot;
  buf.resize(std::max<size_t>(buf.size(), size_t(length) + 8), '\0');
  uint8_t out[kRecKeyFieldRoom];
  // RecKeyEncode takes the maximum length before the key flags, while Enc takes them the other way
  // round so that most calls can leave the maximum out.
  const size_t n = RecKeyEncode(type, length, maxLen, kf,
                                reinterpret_cast<const uint8_t*>(buf.data()), 0, out);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Copies the value as it lies in memory, so the slots are right only on a little-endian host.
template <class T>
std::string Slot(T v) {
  std::string s(sizeof v, '\0');
  std::memcpy(s.data(), &v, sizeof v);   // little-endian, as records store them
  return s;
}

// The packed form varies in length, so the string takes the size that Pack returns. The check is
// an EXPECT because an ASSERT cannot be used in a function that returns a value.
std::string Dec(const char* text) {
  cDecimal d;
  EXPECT_EQ(1, d.FromText(text, kDecTextPlain)) << text;
  uint8_t b[kDecPackMax];
  return std::string(reinterpret_cast<char*>(b), size_t(d.Pack(b, false)));
}

// Each list is in ascending order of value; the encodings must be strictly
// ascending, and strictly descending with the descending flag.
void ExpectOrder(uint8_t type, uint8_t length, const std::vector<std::string>& slots) {
  // Comparing neighbours is enough, since a strict order carries over from pair to pair.
  // std::string compares its bytes as unsigned, so 0x80 sorts above 0x7F, and puts a prefix first.
  // That is why descending text needs its 0xFF end byte: "a" gives 9E FF and "ab" gives 9E 9D FF,
  // which puts "ab" first; without the end byte "a" would still lead.
  for (size_t i = 1; i < slots.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(Enc(type, length, slots[i - 1]), Enc(type, length, slots[i]));
    EXPECT_GT(Enc(type, length, slots[i - 1], kStructKfDescending),
              Enc(type, length, slots[i], kStructKfDescending));
  }
}

class RecKey : public ::testing::Test {
 protected:
  // The character table is global to the process, so it is cleared after each test, even one that
  // stopped at a failure.
  void TearDown() override { RecSetCharTable(nullptr); }
};

TEST_F(RecKey, EveryTypeSortsAsItsValues) {
  {
    SCOPED_TRACE("int32");
    std::vector<std::string> v;
    for (int32_t x : {INT_MIN, -70000, -5, -1, 0, 1, 5, 70000, INT_MAX}) v.push_back(Slot(x));
    ExpectOrder(kStructInt32, 4, v);
  }
  {
    SCOPED_TRACE("int64");
    std::vector<std::string> v;
    // The vector type is spelled out because the values have different integer types, from which a
    // bare list could not deduce one.
    for (int64_t x : std::vector<int64_t>{LLONG_MIN, -(int64_t(1) << 40), -1, 0, 3,
                                          int64_t(1) << 40, LLONG_MAX})
      v.push_back(Slot(x));
    ExpectOrder(kStructInt64, 8, v);
  }
  {
    SCOPED_TRACE("double");
    std::vector<std::string> v;
    // Negative values must have all bits inverted, or a larger magnitude would sort higher: -2.5
    // has to come before -1.0.
    for (double x : {-1e300, -2.5, -1.0, -1e-300, 0.0, 1e-300, 1.0, 2.5, 1e300}) v.push_back(Slot(x));
    ExpectOrder(kStructDouble, 8, v);
  }
  {
    SCOPED_TRACE("word");
    std::vector<std::string> v;
    // 255 and 256 catch a missing byte swap. Stored low byte first they are FF 00 and 00 01, the
    // wrong way round; high byte first they are 00 FF and 01 00.
    for (uint16_t x : {0, 1, 255, 256, 65535}) v.push_back(Slot(x));
    ExpectOrder(kStructWord, 2, v);
  }
  {
    SCOPED_TRACE("decimal, both signs");
    std::vector<std::string> v;
    // The pairs 9.99 and 10, and -10.5 and -10, differ in order from their plain text, and the
    // negative side must run opposite to the magnitudes.
    for (const char* x : {"-1000", "-10.5", "-10", "-1", "-0.01", "0", "0.01", "1", "9.99", "10",
                          "10.5", "1000"})
      v.push_back(Dec(x));
    ExpectOrder(kStructDecimal, 32, v);
  }
  {
    SCOPED_TRACE("text, date, time, byte");
    ExpectOrder(kStructText, 10, {std::string(), "a", "ab", "b", "ba"});
    // Lengths are given because a zero byte would end a plain literal. The first byte outranks the
    // rest: 63 0C 1F sorts before 64 01 01.
    ExpectOrder(kStructDate, 3, {std::string("\0\1\1", 3), std::string("\x63\x0C\x1F", 3),
                                 std::string("\x64\x01\x01", 3)});
    ExpectOrder(kStructTime, 4, {std::string("\0\0\0\0", 4), std::string("\x01\x3B\x3B\x63", 4),
                                 std::string("\x17\0\0\0", 4)});
    ExpectOrder(kStructByte, 1, {"\x01", "\x7F", "\x80", "\xFF"});
    ExpectOrder(kStructByte2, 1, {"\x01", "\xFF"});
  }
}

TEST_F(RecKey, EncodingsByteForByte) {
  struct Case {
    const char* what;
    std::string got, want;
  };
  // For int32 the bytes are turned high byte first and the top bit is flipped: -5 is FF FF FF FB
  // and becomes 7F FF FF FB, below 80 00 00 05 for 5. Flag 0x40 then inverts the result, so 5
  // gives 7F FF FF FA. Text gets an end byte that does not count towards the maximum: "abcdef" cut
  // to 3 is still followed by 0. Flag value 0x02 selects text level 1.
  const Case cases[] = {
      {"int32 5", Enc(kStructInt32, 4, Slot(int32_t(5))), std::string("\x80\0\0\x05", 4)},
      {"int32 -5", Enc(kStructInt32, 4, Slot(int32_t(-5))), std::string("\x7F\xFF\xFF\xFB", 4)},
      {"descending 5", Enc(kStructInt32, 4, Slot(int32_t(5)), 0x40), std::string("\x7F\xFF\xFF\xFA", 4)},
      {"word", Enc(kStructWord, 2, Slot(uint16_t(0x1234))), "\x12\x34"},
      {"double -1 inverts all", Enc(kStructDouble, 8, Slot(-1.0)),
       std::string("\x40\x0F\xFF\xFF\xFF\xFF\xFF\xFF", 8)},
      {"double 1 flips the sign", Enc(kStructDouble, 8, Slot(1.0)),
       std::string("\xBF\xF0\0\0\0\0\0\0", 8)},
      {"text level 0", Enc(kStructText, 10, "abc"), std::string("abc\0", 4)},
      {"text cut to the maximum", Enc(kStructText, 10, "abcdef", 0, 3), std::string("abc\0", 4)},
      {"text level 1", Enc(kStructText, 10, "abc", 0x02), std::string("ABC\0", 4)},
      {"descending text", Enc(kStructText, 10, "a", 0x40), "\x9E\xFF"},
      {"long text: nothing", Enc(kStructLongText, 0, "\x03\0abc"), ""},
      {"null decimal", Enc(kStructDecimal, 12, std::string(1, '\0')), std::string(1, '\0')},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, c.got) << c.what;
  // A descending type-7 key puts 5 before -5.
  EXPECT_LT(Enc(kStructInt32, 4, Slot(int32_t(5)), 0x40), Enc(kStructInt32, 4, Slot(int32_t(-5)), 0x40));
}

TEST_F(RecKey, NormalisationLevels) {
  struct Case {
    std::string text;
    int level;
    std::string want;
  };
  // Levels are thresholds, not bits, so 3 works as 2, while the wildcard flag is or-ed on top and
  // keeps * and ? where level 4 would drop them. The literal after \xEE is split because the
  // following e would be read as another hex digit.
  const Case cases[] = {
      {"abc", 1, "ABC"},
      {"A-B c", 1, "A-B C"},
      {"A-B c", 4, "ABC"},
      {"PHILIPP", 4, "PHILIPP"},
      {"PHILIPP", 8, "FILIP"},
      {"m\xA3ller", 1, "M\x93LLER"},            // the program set's umlaut
      {"m\xA3ller", 2, "MAELLER"},
      {"\xBC\xD8 stra\xEE" "e", 4, "OEUESTRASSE"},
      {"a*b?", 4, "AB"},
      {"a*b?", 4 | kRecLevelWildcards, "A*B?"},
      {"MAIER", 8, "MEIER"},
      {"MEYER", 8, "MEIR"},
      {"BACKE", 8, "BAKE"},
      {"HAEUSER", 8, "HEUSER"},
      {"THOMAS", 8, "TOMAS"},
      {"FUCHS", 8, "FUX"},
      {"SCHMIDT", 8, "SCHMIDT"},
      {"SCHMIDT", 16, "SMITT"},
      {"BODEGA", 16, "POTEKA"},
      {"VZ CHOR", 16, "FSKOR"},
      {"abc", 3, "ABC"},                       // between thresholds: as level 2
      {std::string(300, 'x'), 0, std::string(kRecKeyTextMax, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, Norm(c.text, c.level)) << c.text << " " << c.level;
}

TEST_F(RecKey, ACharacterTableReplacesTheBuiltInExpansion) {
  uint8_t t[kRecCharTableSize] = {};
  // The table starts with one code for each of 252 characters, followed by records of 4 bytes. A
  // code of 0 means no rule. Here codes 1 to 3 are replacements, a length and then the bytes, and
  // 81 to 83 are rules: the next character to match, the replacement code, and the rule to try if
  // it does not match.
  auto rec = [&](int code) { return t + 252 + 4 * code; };
  t['Q'] = 1;                          // Q -> KW
  rec(1)[0] = 2, rec(1)[1] = 'K', rec(1)[2] = 'W';
  rec(2)[0] = 1, rec(2)[1] = 'Z';      // replacement 2: Z
  t['X'] = 81;                         // X then Y -> Z; X then A -> rule 82
  rec(81)[0] = 'Y', rec(81)[1] = 2, rec(81)[2] = 82;
  rec(82)[0] = 'A', rec(82)[1] = 3, rec(82)[2] = 0;
  rec(3)[0] = 0;                       // replacement 3: nothing
  // Rule 83 names itself as its successor, so following the chain without a bound would never end.
  t['C'] = 83;                         // a rule chain that loops: C stays
  rec(83)[0] = '#', rec(83)[2] = 83;
  RecSetCharTable(t);
  // Q gives KW. X before Y meets rule 81 and gives Z. X before A fails rule 81, meets rule 82 and
  // gives nothing. X before B runs through both rules and stays, and so does B.
  EXPECT_EQ("KWZXB", Norm("QXYXAXB", 2)) << "XA is dropped by rule 82";
  // Lower case gives the same result, so the text is put in upper case before the table is
  // consulted.
  EXPECT_EQ("KWZXB", Norm("qxyxaxb", 2));
  EXPECT_EQ("C", Norm("C", 2));
  EXPECT_EQ("\x93", Norm("\x93", 2)) << "no built-in AE with a table";
  EXPECT_EQ("\xFC" "A", Norm("\xFC-\x93" "A", 4)) << "252 and up kept, other bytes dropped";
  // With the table gone the built-in expansion is back, and byte 0xFC, kept a moment ago, is
  // dropped at level 4.
  RecSetCharTable(nullptr);
  EXPECT_EQ("AE", Norm("\x93", 2));
  EXPECT_EQ("A", Norm("\xFC-A", 4));
}

}  // namespace
