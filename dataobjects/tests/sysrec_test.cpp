// Packing and unpacking of system records by layout.
#include "dataobjects/sysrec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks that DstSysRecPack turns a fixed-size record into an entry and that DstSysRecUnpack turns
// it back, both guided by the layout of the given number. An entry starts with five bytes, the key
// length, the body length low byte first and two zeros, followed by the key and the other stored
// fields. SetUp builds the layout table that both calls need and TearDown frees it. The tests fill
// records at fixed offsets, so those offsets must agree with the layouts.
class SysRecTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, DstSysRecInit()); }
  void TearDown() override { DstSysRecFree(); }

  // An unknown layout gives an empty record after a noted failure; ASSERT cannot be used in a
  // function that returns a value.
  static std::vector<uint8_t> Record(int layout) {
    const DstLayout* l = DstSysRecLayout(layout);
    EXPECT_NE(nullptr, l);
    return std::vector<uint8_t>(l ? l->recordSize : 0, 0);
  }
  // Writes no terminator: the text ends at the zeros Record left behind it.
  static void Text(std::vector<uint8_t>& r, size_t at, const std::string& t) {
    std::memcpy(r.data() + at, t.data(), t.size());
  }
  static uint32_t Body(const uint8_t* e) { return uint32_t(e[1] | e[2] << 8); }
};

TEST_F(SysRecTest, TableHasTheFourteenLayouts) {
  struct Case {
    int layout;
    uint16_t file;
    uint8_t key;
    uint32_t size;
  };
  // Columns are layout number, file, number of key fields and record size in bytes.
  const Case kCases[] = {{6, 8, 1, 28},      {7, 12, 2, 274},    {10, 24, 1, 186},
                         {12, 35, 1, 186},   {13, 26, 1, 188},   {14, 27, 1, 16},
                         {15, 25, 1, 76},    {16, 9, 1, 100},    {18, 10, 1, 1204},
                         {24, 15, 3, 1024},  {25, 16, 1, 386},   {26, 19, 1, 28},
                         {39, 39, 7, 68},    {40, 40, 1, 32}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.layout);
    const DstLayout* l = DstSysRecLayout(c.layout);
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(c.file, l->file);
    EXPECT_EQ(c.key, l->keyFields);
    EXPECT_EQ(c.size, l->recordSize);
  }
  for (int n : {0, 1, 8, 11, 41, -1}) EXPECT_EQ(nullptr, DstSysRecLayout(n)) << n;
  // TearDown frees once more after this, so freeing twice has to work.
  DstSysRecFree();
  EXPECT_EQ(nullptr, DstSysRecLayout(6));   // not built
  std::vector<uint8_t> r(64), e(kDstEntrySize);
  EXPECT_EQ(0, DstSysRecPack(6, r.data(), e.data(), 1));
}

TEST_F(SysRecTest, LimitsOfTextsAndArrays) {
  struct Case {
    const char* what;
    int layout;
    size_t at;       // where the text or the count goes
    int textLen;     // a text of this length, or -1
    int count;       // a count of this value, or -1
    int want;
  };
  // Offset 198 in layout 24 is the first count: two words, three names of 24 bytes and 122 data
  // bytes. Its array takes 514, a count and 16 elements of 32, and with 2 more bytes the second
  // count is at 714. In layout 25, 134 + 2 + 250 is 386, the record's end. A name of 21 would fit
  // its 24 bytes, so the refusal comes from the limit and not from lack of room.
  const Case kCases[] = {
      {"name of 20", 6, 4, 20, -1, 1},
      {"name of 21", 6, 4, 21, -1, 0},
      {"layout 7 text of 240", 7, 32, 240, -1, 1},
      {"layout 7 text of 241", 7, 32, 241, -1, 0},
      {"empty name", 26, 4, 0, -1, 1},
      {"16 elements in layout 24", 24, 2 + 2 + 3 * 24 + 122, -1, 16, 1},
      {"17 elements in layout 24", 24, 2 + 2 + 3 * 24 + 122, -1, 17, 0},
      {"second array of 16", 24, 2 + 2 + 3 * 24 + 122 + 514 + 2, -1, 16, 1},
      {"second array of 17", 24, 2 + 2 + 3 * 24 + 122 + 514 + 2, -1, 17, 0},
      {"250 bytes in layout 25", 25, 134, -1, 250, 1},
      {"251 bytes in layout 25", 25, 134, -1, 251, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> r = Record(c.layout);
    if (c.textLen >= 0) Text(r, c.at, std::string(size_t(c.textLen), 'x'));
    if (c.count >= 0) {
      const uint16_t n = uint16_t(c.count);
      std::memcpy(r.data() + c.at, &n, 2);
    }
    std::vector<uint8_t> e(kDstEntrySize);
    EXPECT_EQ(c.want, DstSysRecPack(c.layout, r.data(), e.data(), 1));
    // Only an accepted record leaves an entry worth unpacking.
    if (c.want == 1) {
      std::vector<uint8_t> back(r.size());
      EXPECT_EQ(1, DstSysRecUnpack(c.layout, back.data(), e.data()));
    }
  }
}

TEST_F(SysRecTest, RoundTripUpperCasesKeysAndZeroesSkippedFields) {
  // Layout 24: id, a skipped word, three names (the first the key), data,
  // two counted arrays, raw bytes.
  std::vector<uint8_t> r = Record(24);
  r[0] = 0x12;
  r[1] = 0x34;
  r[2] = r[3] = 0xEE;   // kind 0: not stored
  Text(r, 4, "selection a");
  Text(r, 28, "Second");
  Text(r, 52, "third");
  for (int i = 0; i < 122; ++i) r[76 + size_t(i)] = uint8_t(i);
  const uint16_t n1 = 3;
  std::memcpy(&r[198], &n1, 2);
  for (int i = 0; i < 3 * 32; ++i) r[200 + size_t(i)] = uint8_t(200 - i);
  // Filled with 0xAB so that the zeros expected behind the body must have been written by the
  // pack.
  std::vector<uint8_t> e(kDstEntrySize, 0xAB);
  ASSERT_EQ(1, DstSysRecPack(24, r.data(), e.data(), 1));
  // Two bytes of id, then 11 letters and their terminator: 14. The skipped word adds nothing to
  // the key.
  EXPECT_EQ(2u + 12, e[0]);   // the key: id, (skip), first name
  EXPECT_EQ(0, e[3]);
  EXPECT_EQ(0, e[4]);
  EXPECT_EQ(0, std::memcmp(&e[5 + 2], "SELECTION A", 12));

  std::vector<uint8_t> want = r;
  // Two things do not survive the round trip: the skipped word comes back as zero and the key name
  // in upper case. The other names keep their case.
  want[2] = want[3] = 0;
  std::memcpy(&want[4], "SELECTION A", 11);
  // The 0x55 filling shows up any byte the unpack leaves unset, such as the 13 unused elements of
  // the first array.
  std::vector<uint8_t> back(r.size(), 0x55);
  ASSERT_EQ(1, DstSysRecUnpack(24, back.data(), e.data()));
  EXPECT_EQ(want, back);
  // The rest of the entry buffer is zeroed behind the body.
  const uint32_t end = kDstEntryHead + Body(e.data());
  for (uint32_t i = end; i < kDstEntrySize; ++i) ASSERT_EQ(0, e[i]) << i;

  // Layouts 10 and 12 take the upper-cased name at 24 as their key.
  for (int layout : {10, 12}) {
    std::vector<uint8_t> t = Record(layout);
    // This text must not reach the entry: the key is made from the name at 24 and, on unpacking,
    // replaces what stood at 0.
    Text(t, 0, "old key");
    Text(t, 24, "Text doc");
    std::vector<uint8_t> te(kDstEntrySize);
    ASSERT_EQ(1, DstSysRecPack(layout, t.data(), te.data(), 1));
    // Eight letters and the terminator.
    EXPECT_EQ(9, te[0]);
    EXPECT_EQ(0, std::memcmp(&te[5], "TEXT DOC", 9));
    std::vector<uint8_t> tb(t.size());
    ASSERT_EQ(1, DstSysRecUnpack(layout, tb.data(), te.data()));
    // The upper-cased key lands at 0 while the name at 24 keeps its spelling, so the entry holds
    // both.
    EXPECT_EQ(0, std::memcmp(&tb[0], "TEXT DOC", 9));
    EXPECT_EQ(0, std::memcmp(&tb[24], "Text doc", 9));
  }
  // Layout 39: u16 and u32 fields travel big-endian.
  std::vector<uint8_t> c = Record(39);
  const uint32_t v32 = 0x01020304;
  const uint16_t v16 = 0x0506;
  std::memcpy(&c[0], &v32, 4);
  std::memcpy(&c[4], &v16, 2);
  std::vector<uint8_t> ce(kDstEntrySize);
  ASSERT_EQ(1, DstSysRecPack(39, c.data(), ce.data(), 1));
  // Big-endian keys sort by bytes as the numbers do. 0x01020304 becomes 01 02 03 04, and 0x0506
  // follows as 05 06 without padding.
  EXPECT_EQ(0, std::memcmp(&ce[5], "\x01\x02\x03\x04\x05\x06", 6));
  std::vector<uint8_t> cb(c.size());
  ASSERT_EQ(1, DstSysRecUnpack(39, cb.data(), ce.data()));
  EXPECT_EQ(c, cb);
}

TEST_F(SysRecTest, KeyOnlyPackStopsAfterTheKey) {
  std::vector<uint8_t> r = Record(7);
  std::memcpy(&r[0], "ABCDEFGH", 8);
  Text(r, 8, "remark");
  Text(r, 32, "long text behind the key");
  std::vector<uint8_t> e(kDstEntrySize);
  ASSERT_EQ(1, DstSysRecPack(7, r.data(), e.data(), 0));
  // Eight raw bytes without terminator plus "REMARK" with one: 15. The body has the same length,
  // so the long text was left out.
  EXPECT_EQ(8u + 7, e[0]);
  EXPECT_EQ(8u + 7, Body(e.data()));
  // The name starts at 13, behind the head of 5 and the 8 raw bytes.
  EXPECT_EQ(0, std::memcmp(&e[13], "REMARK", 7));
}

TEST_F(SysRecTest, CutAndOverlongEntriesAreRefused) {
  std::vector<uint8_t> r = Record(15);
  const uint16_t id = 7;
  std::memcpy(&r[0], &id, 2);
  Text(r, 4, "name");
  Text(r, 28, "description");
  std::vector<uint8_t> good(kDstEntrySize);
  ASSERT_EQ(1, DstSysRecPack(15, r.data(), good.data(), 1));
  const uint32_t body = Body(good.data());

  std::vector<uint8_t> out(r.size());
  for (uint32_t cut = 0; cut < body; ++cut) {
    // Every body shorter than the record's stored bytes is refused, even
    // when the bytes behind it would complete the record.
    std::vector<uint8_t> e = good;
    // Only the length field changes; the full data still lies behind it, so the unpack has to go
    // by the length.
    e[1] = uint8_t(cut);
    e[2] = uint8_t(cut >> 8);
    EXPECT_EQ(0, DstSysRecUnpack(15, out.data(), e.data())) << "body " << cut;
  }
  struct Case {
    const char* what;
    uint32_t at;
    uint8_t byte;
  };
  const Case kCases[] = {
      {"name of 21 characters", 0, 0},
      {"body length beyond the entry", 1, 0},
  };
  {
    SCOPED_TRACE(kCases[0].what);
    // A stored name of 21 characters (the layout allows 20).
    std::vector<uint8_t> e(kDstEntrySize, 0);
    const std::string name(21, 'n');
    uint32_t at = 5;
    e[at++] = 0;
    e[at++] = 7;
    e[at++] = 1;
    e[at++] = 2;
    std::memcpy(&e[at], name.c_str(), 22);
    at += 22;
    e[at++] = 'd';
    e[at++] = 0;
    at += 16;
    // 4 + 22 + 2 + 16 gives a body of 44, which fits the low byte; the high byte stays 0.
    e[1] = uint8_t(at - 5);
    EXPECT_EQ(0, DstSysRecUnpack(15, out.data(), e.data()));
  }
  {
    SCOPED_TRACE(kCases[1].what);
    std::vector<uint8_t> e = good;
    e[1] = 0xFF;
    e[2] = 0x07;   // 2047
    EXPECT_EQ(0, DstSysRecUnpack(15, out.data(), e.data()));
  }
  {
    // A count whose elements run past the body.
    std::vector<uint8_t> a = Record(25);
    const uint16_t n = 10;
    std::memcpy(&a[134], &n, 2);
    std::vector<uint8_t> e(kDstEntrySize);
    ASSERT_EQ(1, DstSysRecPack(25, a.data(), e.data(), 1));
    // One byte less than ten elements need, while the stored count still says 10.
    const uint32_t b = Body(e.data()) - 1;
    e[1] = uint8_t(b);
    e[2] = uint8_t(b >> 8);
    std::vector<uint8_t> back(a.size());
    EXPECT_EQ(0, DstSysRecUnpack(25, back.data(), e.data()));
  }
}

}  // namespace
