// stocontent_test.cpp - the item stream through export files: chunk sizes
// around multiples of 2004, headers straddling chunks, trees of items,
// typed values, the reading calls (find, push back, levels, rewind), the
// "XRTQ" and "RCTQ" formats read by an independent decoder (zlib's CRC,
// OpenSSL's IDEA, RIPEMD-128 of its own), wrong passwords and damaged
// files.
#include "dataobjects/stocontent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dataobjects/tests/stodecode.h"
#include "foundation/decimal.h"
#include "testing/tempdir.h"

namespace {

using stodecode::Item;

// Written into each export here and demanded again by each read; DamagedFilesAreRefused opens with
// 768 instead to provoke kStoErrVersion.
constexpr uint32_t kVersion = 546;
constexpr uint16_t kType = 0x4711;

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
void Spit(const std::string& path, const std::string& bytes) {
  // The unnamed stream is destroyed at the end of the statement, so the bytes are flushed and the
  // file closed before a test opens it. trunc matters because several cases reuse the name "bad"
  // with shorter contents.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The generator's sequence is fixed by the seed, so the same arguments give the same bytes on
// every run, and a failing size can be repeated.
std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

// Writes the items (pre-order with levels) through the object.
int WriteItems(cDbaStoObj& o, const std::vector<Item>& items) {
  int level = -1;
  for (const Item& it : items) {
    // An item no deeper than the previous one first closes that one, then one more for each level
    // it climbs. From level 2 to level 0 that is three ItemEnd calls. A deeper item closes
    // nothing, since it belongs inside the open one.
    if (level >= 0 && it.level <= level) {
      o.ItemEnd();   // the previous item
      for (int l = level; l > it.level; --l) o.ItemEnd();
    }
    if (o.ItemBegin(it.key, it.type) != 0) return -1;
    // ItemBegin nests one level at most, so a list that jumps from level 0 to level 2 ends here
    // with -2 rather than writing a different tree from the one expected.
    if (o.Level() != it.level) return -2;
    if (!it.data.empty() && o.ItemData(const_cast<char*>(it.data.data()), uint32_t(it.data.size())) !=
                                int(it.data.size()))
      return -3;
    level = it.level;
  }
  return 0;
}

int WriteFile(const std::string& path, const std::vector<Item>& items, const char* password) {
  cDbaStoObj o;
  int r = o.OpenFileWrite(kVersion, kType, path.c_str(), kSysNullHandle, password);
  if (r != 0) return r;
  r = WriteItems(o, items);
  // WriteItems leaves the last item and its parents open, and Close finishes them. It also runs
  // after a failed item, whose error is then reported in preference to that of Close.
  const int c = o.Close(false);
  return r != 0 ? r : c;
}

// Every item through ItemNext and ItemData.
std::vector<Item> ReadItems(cDbaStoObj& o, int* end) {
  std::vector<Item> out;
  for (;;) {
    // A new item each round: data is appended below, so a reused one would carry the previous
    // item's bytes.
    Item it{};
    *end = o.ItemNext(&it.key, &it.type, &it.level);
    if (*end != 0) break;
    // 777 does not divide the chunk size of 2004, so for long items the reads cross chunk borders
    // at changing offsets: the third read of a full chunk would have only 450 bytes left in it.
    char buf[777];
    int n;
    while ((n = o.ItemData(buf, sizeof buf)) > 0) it.data.append(buf, size_t(n));
    out.push_back(it);
  }
  return out;
}

std::vector<Item> Tree(uint32_t seed, int count, size_t maxData) {
  std::mt19937 rng(seed);
  std::vector<Item> items;
  int level = 0;
  for (int i = 0; i < count; ++i) {
    if (i > 0) {
      // Level 6 is the deepest; a child drawn there becomes a sibling, as does a step up drawn at
      // level 0. A step up from level 3 goes back one to three levels, so it lands on 2, 1 or 0.
      // The first item stays at level 0.
      const int step = int(rng() % 3);   // child, sibling, back up
      if (step == 0 && level < 6) ++level;
      else if (step == 2 && level > 0) level -= 1 + int(rng() % uint32_t(level));
    }
    // Braces evaluate their members from left to right, so the type is drawn before the data
    // length and a seed gives the same tree with any compiler. The keys are distinct, which lets a
    // mismatch be traced to one item.
    items.push_back({uint32_t(1000 + i), uint16_t(rng()), uint8_t(level),
                     Bytes(rng() % (maxData + 1), uint32_t(i))});
  }
  return items;
}

class StoContent : public ::testing::Test {
 protected:
  std::string Path(const char* name = "obj.exp") { return dir_.File(name); }
  // Writes, checks with the independent decoder, reads back.
  void RoundTrip(const std::vector<Item>& items, const char* password = nullptr) {
    // All round trips of a test write the same path, so each relies on the export replacing the
    // longer file that may be there.
    const std::string path = Path();
    ASSERT_EQ(0, WriteFile(path, items, password));
    // The independent decoder comes before the store's own reader: an error made alike in writing
    // and reading would cancel out in a plain write and read back.
    const stodecode::ExportFile f = stodecode::ParseExport(Slurp(path), password ? password : "");
    // ASSERT leaves only this helper, not the test that called it, so the remaining sizes and
    // shifts still run after a failure.
    ASSERT_EQ("", f.error);
    EXPECT_EQ(password != nullptr, f.enciphered);
    if (f.enciphered) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(kStoCheckBlock), 8), f.checkBlock);
    }
    const stodecode::Content c = stodecode::ParseChunks(f.chunks, kVersion);
    ASSERT_EQ("", c.error);
    EXPECT_EQ(kType, c.contentType);
    ASSERT_EQ(items.size(), c.items.size());
    for (size_t i = 0; i < items.size(); ++i) EXPECT_TRUE(items[i] == c.items[i]) << "item " << i;

    cDbaStoObj o;
    uint16_t type = 0;
    ASSERT_EQ(0, o.OpenFileRead(kVersion, &type, path.c_str(), kSysNullHandle, password));
    EXPECT_EQ(kType, type);
    int end = 0;
    const std::vector<Item> back = ReadItems(o, &end);
    // The normal end of the items has the same code as a stop at a damaged chunk. Close tells them
    // apart: 0 below means that the whole file was read without error.
    EXPECT_EQ(kStoErrItemRead, end);
    ASSERT_EQ(items.size(), back.size());
    for (size_t i = 0; i < items.size(); ++i) EXPECT_TRUE(items[i] == back[i]) << "item " << i;
    EXPECT_EQ(0, o.Close(false));
  }

  TestTempDir dir_;
};

TEST_F(StoContent, SizesAroundChunkMultiples) {
  // One item's data: its header and the chunk head take 19 bytes of the
  // first chunk, so 1985 fills it exactly.
  for (size_t n : {0, 1, 1984, 1985, 1986, 1994, 2004, 3988, 3989, 3990, 5000, 6014, 12000}) {
    SCOPED_TRACE(n);
    // The border comes again one chunk later: 3989 bytes and the 19 before them make 4008, exactly
    // two chunks, with 3988 and 3990 on either side.
    RoundTrip({{7, 1, 0, Bytes(n, uint32_t(n))}});
    RoundTrip({{7, 1, 0, Bytes(n, 1)}, {8, 2, 0, "tail"}});
  }
}

TEST_F(StoContent, HeadersStraddlingChunks) {
  // The second item's header begins `shift` bytes before the first chunk's
  // end: 0 (at the next chunk) to 10 (wholly inside the first).
  for (uint32_t shift = 0; shift <= 10; ++shift) {
    SCOPED_TRACE(shift);
    // The chunk head takes 10 bytes and the first item's header 9, so its data ends at 2004 -
    // shift. With shift 4 the next header has 4 bytes in the first chunk and 5 in the second; with
    // 9 it just fits.
    const size_t first = 2004 - 10 - 9 - shift;
    RoundTrip({{1, 1, 0, Bytes(first, shift)}, {2, 2, 0, Bytes(30, 2)}, {3, 3, 0, "x"}});
    RoundTrip({{1, 1, 0, Bytes(first, shift)}, {2, 2, 0, Bytes(2500, 3)}});
    // The empty second item puts two headers back to back, so the third one reaches the border
    // too: at shift 10 it begins at 2003, with one byte in the first chunk and eight in the
    // second.
    RoundTrip({{1, 1, 0, Bytes(first, shift)}, {2, 2, 1, ""}, {3, 3, 2, Bytes(4100, 4)}});
  }
}

TEST_F(StoContent, TreesAcrossLevels) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    RoundTrip(Tree(seed, 80, 3000));
  }
  RoundTrip(Tree(9, 300, 40));   // many small items, headers everywhere
}

TEST_F(StoContent, EncipheredFilesDecodeWithTheirPassword) {
  RoundTrip({{1, 1, 0, "short"}}, "secret");           // one chunk, not a multiple of 8
  RoundTrip(Tree(5, 60, 2500), "p");                   // key text repeated to 64
  RoundTrip({{1, 1, 0, Bytes(1994, 7)}}, "exactly-eight-blocks");   // 2004 bytes: a 4-byte tail

  ASSERT_EQ(0, WriteFile(Path(), {{1, 1, 0, "data"}}, "right"));
  cDbaStoObj o;
  uint16_t type;
  // One object serves all the attempts, so a refused open must also leave it ready for the next
  // one. No password and an empty password are answered like a wrong one.
  EXPECT_EQ(kStoErrPassword, o.OpenFileRead(kVersion, &type, Path().c_str(), kSysNullHandle, "wrong"));
  EXPECT_EQ(kStoErrPassword, o.OpenFileRead(kVersion, &type, Path().c_str(), kSysNullHandle, nullptr));
  EXPECT_EQ(kStoErrPassword, o.OpenFileRead(kVersion, &type, Path().c_str(), kSysNullHandle, ""));
  EXPECT_EQ(0, o.OpenFileRead(kVersion, &type, Path().c_str(), kSysNullHandle, "right"));
  EXPECT_EQ(0, o.Close(false));
  // A plain file opens with any password.
  ASSERT_EQ(0, WriteFile(Path("plain"), {{1, 1, 0, "data"}}, nullptr));
  EXPECT_EQ(0, o.OpenFileRead(kVersion, &type, Path("plain").c_str(), kSysNullHandle, "any"));
  EXPECT_EQ(0, o.Close(false));
}

TEST_F(StoContent, TheDecoderHashIsRipemd128) {
  struct Case { const char* text; const char* hash; };
  const Case kCases[] = {
      {"", "cdf26213a150dc3ecb610f18f6b38b46"},
      {"a", "86be7afa339d0fc7cfc785e72f578d33"},
      {"abc", "c14a12199c66e4ba84636b0f69144c77"},
      {"message digest", "9e327b3d6e523062afc1132d7df9d1b8"},
      {"abcdefghijklmnopqrstuvwxyz", "fd2aa607f71dc8f510714922b371834e"},
  };
  // The enciphered round trips rest on the decoder's own hash, so it is checked against known
  // digests, apart from the store.
  for (const Case& c : kCases) EXPECT_EQ(c.hash, stodecode::Rmd128::Hex(c.text)) << c.text;
}

TEST_F(StoContent, DamagedFilesAreRefused) {
  const std::vector<Item> items = {{1, 1, 0, Bytes(3000, 1)}, {2, 2, 0, "two"}};
  ASSERT_EQ(0, WriteFile(Path(), items, nullptr));
  const std::string good = Slurp(Path());
  // Takes the string by value, so good stays intact for the next case, and stores the low byte
  // first as the file does.
  auto put32 = [](std::string s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + size_t(i)] = char(v >> (8 * i));
    return s;
  };
  // Chunk 0's record: number at 4, length at 8, bytes from 12.
  struct Case { const char* what; std::string bytes; int open; };
  // The lengths lie just outside the accepted range: 9 is one less than the 10-byte chunk head,
  // 2005 one more than a full chunk. All these cases fail at the open already, because it reads
  // and checks chunk 0.
  const Case kCases[] = {
      {"length 0", put32(good, 8, 0), kStoErrFileRead},
      {"length 9", put32(good, 8, 9), kStoErrFileRead},
      {"length 2005", put32(good, 8, 2005), kStoErrFileRead},
      {"length 0xFFFFFFFF", put32(good, 8, 0xFFFFFFFFu), kStoErrFileRead},
      {"chunk number 1", put32(good, 4, 1), kStoErrFileRead},
      {"cut in chunk 0", good.substr(0, 1000), kStoErrFileRead},
      {"no chunk", good.substr(0, 4), kStoErrFileRead},
      {"CRC", [&] { std::string s = good; s[30] ^= 1; return s; }(), kStoErrChunkCrc},
      {"magic", put32(good, 0, 0x41424344), kStoErrPassword},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Spit(Path("bad"), c.bytes);
    cDbaStoObj o;
    uint16_t type;
    EXPECT_EQ(c.open, o.OpenFileRead(kVersion, &type, Path("bad").c_str(), kSysNullHandle, nullptr));
    // A refused open must leave no half-open content behind.
    EXPECT_EQ(0, o.ContentState());
  }
  // Another version.
  cDbaStoObj o;
  uint16_t type;
  EXPECT_EQ(kStoErrVersion, o.OpenFileRead(768, &type, Path().c_str(), kSysNullHandle, nullptr));
  // A damaged length in a later chunk: the items stop, Close names it.
  const size_t second = 12 + 2004;
  Spit(Path("bad"), put32(good, second + 4, 5000));
  ASSERT_EQ(0, o.OpenFileRead(kVersion, &type, Path("bad").c_str(), kSysNullHandle, nullptr));
  int end = 0;
  ReadItems(o, &end);
  EXPECT_EQ(kStoErrItemRead, end);
  EXPECT_EQ(kStoErrFileRead, o.Close(false));
}

TEST_F(StoContent, FindPushBackLevelsAndRewind) {
  const std::string big = Bytes(5000, 11);
  const std::vector<Item> items = {
      {10, 1, 0, "parent"}, {11, 2, 1, "child one"}, {12, 3, 1, big}, {20, 4, 0, "sibling"}};
  ASSERT_EQ(0, WriteFile(Path(), items, nullptr));
  cDbaStoObj o;
  uint16_t type = 0;
  ASSERT_EQ(0, o.OpenFileRead(kVersion, &type, Path().c_str(), kSysNullHandle, nullptr));
  char buf[8] = {};
  EXPECT_EQ(0, o.ItemFind(10, &type));
  EXPECT_EQ(1, type);
  // Only half of "parent" is read, so the next find has a rest to skip.
  EXPECT_EQ(3, o.ItemData(buf, 3));
  EXPECT_EQ(0, std::memcmp(buf, "par", 3));
  EXPECT_EQ(0, o.ItemFind(11, &type));   // the parent's rest is skipped, one level down
  EXPECT_EQ(1, o.Level());
  EXPECT_EQ(0, o.ItemPushBack());        // nothing of it read: kept
  EXPECT_EQ(0, o.ItemFind(11, &type));
  EXPECT_EQ(2, type);
  EXPECT_EQ(0, o.ItemEnd());   // closed: the next find is a sibling's
  // A find takes the next item whatever its key; type is filled in even on a mismatch and shows
  // which item was met.
  EXPECT_EQ(kStoErrKey, o.ItemFind(99, &type));   // the big child, skipped
  EXPECT_EQ(3, type);
  // Unlike a wrong key, a wrong level leaves the item in place: once ItemEnd has gone back to
  // level 0, the same find succeeds.
  EXPECT_EQ(kStoErrLevel, o.ItemFind(20, &type));   // the sibling is the parent's level
  EXPECT_EQ(0, o.ItemEnd());                        // back to level 0
  EXPECT_EQ(0, o.Level());
  EXPECT_EQ(0, o.ItemFind(20, &type));
  EXPECT_EQ(4, type);
  EXPECT_EQ(0, o.Close(false));

  // Rewind across chunks; past the end the buffer is zeroed.
  ASSERT_EQ(0, o.OpenFileRead(kVersion, &type, Path().c_str(), kSysNullHandle, nullptr));
  uint32_t key;
  uint8_t level;
  ASSERT_EQ(0, o.ItemNext(&key, &type, &level));
  ASSERT_EQ(0, o.ItemNext(&key, &type, &level));
  ASSERT_EQ(0, o.ItemNext(&key, &type, &level));
  ASSERT_EQ(12u, key);
  std::string all(5000, '\0');
  EXPECT_EQ(5000, o.ItemData(all.data(), 5000));
  EXPECT_EQ(big, all);
  // The data starts at stream offset 52: the head's 10 bytes, items of 15 and 18, and its own
  // header of 9. The reader stands at 5052 in the third chunk and must return to 2552 in the
  // second.
  EXPECT_EQ(0, o.ItemRewind(2500));
  std::string rest(2500, '\0');
  EXPECT_EQ(2500, o.ItemData(rest.data(), 2500));
  EXPECT_EQ(big.substr(2500), rest);
  // Filled with a visible byte first, so that the zeros checked below can only come from the call.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(0, o.ItemData(buf, sizeof buf));
  EXPECT_EQ(std::string(8, '\0'), std::string(buf, 8));
  uint32_t length = 0;
  EXPECT_EQ(0, o.ItemSkip(&key, &type, &level, &length));
  EXPECT_EQ(20u, key);
  EXPECT_EQ(7u, length);
  EXPECT_EQ(0, o.Close(false));
}

TEST_F(StoContent, TypedValuesBothWays) {
  cDbaStoObj w;
  ASSERT_EQ(0, w.OpenFileWrite(kVersion, 0, Path().c_str(), kSysNullHandle, nullptr));
  ASSERT_EQ(0, w.ItemBegin(1, 1));
  char text[] = "hello";
  uint8_t bytes[3] = {1, 0, 255};
  uint32_t blen = 3;
  uint64_t v8 = 0x0102030405060708ull;
  uint32_t v4 = 0xA1B2C3D4u;
  uint16_t v2 = 0xBEEF;
  cDecimal dec;
  ASSERT_EQ(1, dec.FromText("-123.45", kDecTextPlain));
  // Left null on purpose: it is stored as a single zero byte, the last byte of the expected form
  // below.
  cDecimal none;
  EXPECT_EQ(0, w.ItemText(text, 0));
  EXPECT_EQ(0, w.ItemBytes(bytes, &blen));
  EXPECT_EQ(0, w.ItemValue8(&v8));
  EXPECT_EQ(0, w.ItemValue4(&v4));
  EXPECT_EQ(0, w.ItemValue2(&v2));
  EXPECT_EQ(0, w.ItemDecimal(&dec));
  EXPECT_EQ(0, w.ItemDecimal(&none));
  ASSERT_EQ(0, w.Close(false));

  // The stored form: u16 length and bytes, values little-endian, the
  // decimal's record form.
  const stodecode::ExportFile f = stodecode::ParseExport(Slurp(Path()));
  const stodecode::Content c = stodecode::ParseChunks(f.chunks, kVersion);
  ASSERT_EQ(1u, c.items.size());
  uint8_t packed[kDecPackMax];
  const int plen = dec.Pack(packed, false);
  // The lengths are given because the literals contain zero bytes, at which a plain conversion
  // would stop. 12 is 2 + 5 for the text and 2 + 3 for the bytes; 14 is 8 + 4 + 2 for the values.
  const std::string want = std::string("\x05\x00hello\x03\x00\x01\x00\xFF", 12) +
                           std::string("\x08\x07\x06\x05\x04\x03\x02\x01\xD4\xC3\xB2\xA1\xEF\xBE", 14) +
                           std::string(reinterpret_cast<char*>(packed), size_t(plen)) +
                           std::string(1, '\0');
  EXPECT_EQ(want, c.items[0].data);

  cDbaStoObj r;
  uint16_t type;
  ASSERT_EQ(0, r.OpenFileRead(kVersion, &type, Path().c_str(), kSysNullHandle, nullptr));
  ASSERT_EQ(0, r.ItemFind(1, &type));
  // Both fields are smaller than what was stored. The reader must still pass over the cut rest,
  // "lo" and the byte 255, or every value after them would be read from the wrong offset.
  char t[4];
  uint8_t b[2];
  // On the call the room in the buffer, afterwards the number of bytes delivered.
  uint32_t room = 2;
  uint64_t r8 = 0;
  uint32_t r4 = 0;
  uint16_t r2 = 0;
  // rn starts as zero, not null, so finding kDecNull in it later proves that the read set it.
  cDecimal rd, rn(kDecMakeZero);
  EXPECT_EQ(0, r.ItemText(t, sizeof t));   // cut to the field
  EXPECT_STREQ("hel", t);
  EXPECT_EQ(0, r.ItemBytes(b, &room));
  EXPECT_EQ(2u, room);
  EXPECT_EQ(0, r.ItemValue8(&r8));
  EXPECT_EQ(0, r.ItemValue4(&r4));
  EXPECT_EQ(0, r.ItemValue2(&r2));
  EXPECT_EQ(0, r.ItemDecimal(&rd));
  EXPECT_EQ(0, r.ItemDecimal(&rn));
  EXPECT_EQ(v8, r8);
  EXPECT_EQ(v4, r4);
  EXPECT_EQ(v2, r2);
  EXPECT_EQ(0, std::memcmp(&rd, &dec, sizeof(DECIMAL)));
  EXPECT_EQ(kDecNull, rn.kind);
  EXPECT_EQ(0, r.Close(false));
}

TEST_F(StoContent, StatesAreChecked) {
  cDbaStoObj o;
  uint16_t type;
  EXPECT_EQ(kStoErrState, o.Close(false));
  EXPECT_EQ(kStoErrState, o.ItemBegin(1, 1));
  ASSERT_EQ(0, o.OpenFileWrite(kVersion, 0, Path().c_str(), kSysNullHandle, nullptr));
  // The refused second open must not disturb the first export, which is still closed with 0 below.
  EXPECT_EQ(kStoErrState, o.OpenFileWrite(kVersion, 0, Path("b").c_str(), kSysNullHandle, nullptr));
  EXPECT_EQ(kStoErrState, o.ItemFind(1, &type));
  char c = 'x';
  EXPECT_EQ(kStoErrState, o.ItemData(&c, 1));   // no item open
  EXPECT_EQ(0, o.Close(false));
  // An export replaces what the file held.
  ASSERT_EQ(0, WriteFile(Path(), {{1, 1, 0, Bytes(9000, 1)}}, nullptr));
  ASSERT_EQ(0, WriteFile(Path(), {{2, 2, 0, "small"}}, nullptr));
  // Magic, record head, chunk head, item header and "small" make 36 bytes; a larger size would
  // mean that part of the 9000-byte export survived.
  EXPECT_EQ(4u + 8u + 10u + 9u + 5u, Slurp(Path()).size());
}

}  // namespace
