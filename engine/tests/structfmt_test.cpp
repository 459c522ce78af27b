// The stored form of file 30 as the structure builder writes it, read back
// by an independent decoder (testing/structbuild/structdecode.py, written
// from the stored form alone): a golden structure byte for byte, and the
// layout rules (pieces, heap cuts and tails, alignment, record offsets) on
// a structure large enough to cut its parts and heaps.
#include "engine/structfmt.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

#include "testing/structbuild/structbuild.h"
#include "testing/tempdir.h"

namespace {

// The entries in their leaf-entry form, decoded by the script.
std::string Decode(const std::vector<StructBuildEntry>& entries, const char* flags = "") {
  // The file lives in a directory owned by this object, so the decoder has to finish before the
  // function returns.
  TestTempDir dir;
  const std::string path = dir.File("file30.bin");
  {
    // The inner braces end the stream's life here, which flushes and closes the file before the
    // decoder opens it.
    std::ofstream f(path, std::ios::binary);
    for (const StructBuildEntry& e : entries) {
      // The body length counts key and data together and is stored low byte first. A 3-byte key
      // with 300 data bytes gives body 303 (0x012F), so the head is 03 2F 01 00 00.
      const size_t body = e.key.size() + e.data.size();
      const char head[5] = {char(e.key.size()), char(body & 0xFF), char(body >> 8), 0, 0};
      f.write(head, 5);
      f << e.key << e.data;
    }
  }
  // Error output joins standard output, so a script error shows up in the returned text and breaks
  // the caller's comparison.
  const std::string cmd = std::string("/usr/bin/python3 ") + T52_STRUCT_DECODER + " " + flags +
                          " " + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(nullptr, p);
  // ASSERT_NE would need a void function, hence the plain check and return.
  if (!p) return "";
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // The pipe is read to its end before closing, so the decoder can't stall or fail on unread
  // output. A nonzero exit status fails the test with that output attached.
  EXPECT_EQ(0, ::pclose(p)) << out;
  return out;
}

StructBuildSpec Golden() {
  StructBuildSpec s;
  s.serial = 1234567890;
  StructBuildFile f;
  f.number = 80;
  f.recordTree = 80;
  f.options = kStructFileScrambled;
  f.name = "ORDERS";
  f.subrecs.push_back({"HEAD", {{"ID", kStructInt32, 4}, {"NAME", kStructText, 12}}});
  // BIG needs 8-byte alignment: AMOUNT ends at 22, so BIG moves to 24 and the record comes to 32
  // bytes.
  StructBuildSubrec tail{"TAIL", {{"AMOUNT", kStructDecimal, 6}, {"BIG", kStructInt64, 8}}};
  // Both numbers count from 1, the field within its subrecord, so 1/1 is ID. The decoder shows it
  // as selfield=3 because two blank field records precede it in the table.
  tail.selSub = 1;
  tail.selField = 1;
  tail.low = "\x01";
  tail.high = "\x09";
  f.subrecs.push_back(tail);
  f.keys.push_back({"K_ID", 81, kStructKeyUnique, {{1, 1}}});
  // The link points back to file 1 through its key 1. Its one key field is NAME (subrecord 1,
  // field 2), limited to 8 bytes and flagged 0x80, decoded as field=4 maxlen=8 flags=128.
  f.links.push_back({"SELF", 1, 1, 2, {{1, 2, 8, 0x80}}});
  s.files = {f};
  return s;
}

// In the heap, a name takes its length plus two, rounded up to even: "BIG" fills 50 to 56. The
// selection bounds start on multiples of eight, so low skips from 30 to 32 and high lands on 40.
TEST(StructFmt, GoldenStructureDecodesByteForByte) {
  // Heap 1: "ORDERS"@0, "HEAD"@8, "ID"@14, "NAME"@18, "TAIL"@24, low@32,
  // high@40, "AMOUNT"@42, "BIG"@50, "K_ID"@56, "SELF"@62; used 68 + 30.
  // Record buffer: ID 0-4, NAME 4-16, AMOUNT 16-22, BIG 24-32.
  const std::string want =
      "header len=24 memneed=1 listneed=1 heaps=1 lists=0 recsize=32 serial=1234567890\n"
      "part 1 len=48 pieces=1\n"
      "part 2 len=56 pieces=1\n"
      "part 3 len=48 pieces=1\n"
      "part 4 len=48 pieces=1\n"
      "part 7 len=0 pieces=1\n"
      "part 10 len=80 pieces=1\n"
      "part 11 len=16 pieces=1\n"
      "part 12 len=216 pieces=1\n"
      "part 13 len=48 pieces=1\n"
      "part 16 len=98 pieces=1\n"
      "part 65535 len=24 pieces=1\n"
      "file 1 number=80 tree=80 subs=2@0 forms=2@0 keys=1@4 links=1@0 options=1 own=1 base=0 "
      "name=\"ORDERS\"@1.0\n"
      "sub 1 fields=2@2 selfield=0 selsub=0 low=- high=- name=\"HEAD\"@1.8 mark=1\n"
      "sub 2 fields=2@4 selfield=3 selsub=1 low=01@1.32 high=09@1.40 name=\"TAIL\"@1.24 mark=1\n"
      "field 1 len=0 type=0 offset=0 name=-\n"
      "field 2 len=0 type=0 offset=0 name=-\n"
      "field 3 len=4 type=7 offset=0 name=\"ID\"@1.14\n"
      "field 4 len=12 type=1 offset=4 name=\"NAME\"@1.18\n"
      "field 5 len=6 type=5 offset=16 name=\"AMOUNT\"@1.42\n"
      "field 6 len=8 type=8 offset=24 name=\"BIG\"@1.50\n"
      "key 1 tree=0 fields=0@0 flags=0 name=-\n"
      "key 2 tree=0 fields=0@0 flags=0 name=-\n"
      "key 3 tree=0 fields=0@0 flags=0 name=-\n"
      "key 4 tree=0 fields=0@0 flags=0 name=-\n"
      "key 5 tree=81 fields=1@52 flags=1 name=\"K_ID\"@1.56\n"
      "link 1 target=1 key=1 fields=1@53 option=2 name=\"SELF\"@1.62\n"
      "keyfield 53 field=3 maxlen=0 flags=0\n"
      "keyfield 54 field=4 maxlen=8 flags=128\n"
      "subform 1 000000000000000063000000000000000000000000000000\n"
      "subform 2 000000000000000063000000000000000000000000000000\n";
  EXPECT_EQ(want, Decode(StructBuildEntries(Golden())));
}

TEST(StructFmt, LargePartsAndHeapsFollowTheLayoutRules) {
  StructBuildSpec s = Golden();
  // 400 fields of every type with 120-character names: the field tables
  // take several pieces, the names several heaps.
  StructBuildSubrec wide{"WIDE", {}};
  const uint8_t types[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // Eleven types and nine lengths share no factor, so the first 99 fields already pair every type
  // with every length from 1 to 9.
  for (int i = 0; i < 400; ++i)
    wide.fields.push_back({std::string(120, char('a' + i % 26)), types[i % 11], uint8_t(1 + i % 9)});
  s.files[0].subrecs.push_back(wide);
  // Copied after WIDE was added, so both files carry the 400 fields. Being a copy, it can drop its
  // links without touching the first file's.
  StructBuildFile second = s.files[0];
  second.number = 81;
  second.links.clear();
  s.files.push_back(second);
  const auto parts = StructBuildParts(s);
  // These two guards prove the structure really is cut, with a third heap and at least four field
  // pieces; without them the check below could pass on a small one.
  ASSERT_GE(parts.count(StructHeapPart(3)), 1u);
  ASSERT_GT(parts.at(kStructPartFields).size(), 3 * kStructPieceMax);
  EXPECT_EQ("check ok\n", Decode(StructBuildEntries(parts), "--check"));
  // A short header: twenty bytes, no serial.
  s.headerSize = 20;
  // The parts built above still have the old header, so they are built again from the changed
  // spec.
  const std::string out = Decode(StructBuildEntries(StructBuildParts(s)));
  EXPECT_EQ(0u, out.find("header len=20 ")) << out;
  EXPECT_NE(std::string::npos, out.find(" serial=0\n"));
}

TEST(StructFmt, KeyFieldWidthsAndAlignment) {
  struct Case {
    uint8_t type;
    uint32_t width, descWidth, align;
  };
  // Text, decimal and long text have no fixed width: 0 ascending, 255 descending. Other types keep
  // one width both ways. Alignment doesn't follow width: a 4-byte time aligns to 2, a 4-byte int32
  // to 4.
  const Case cases[] = {
      {kStructText, 0, 255, 2},   {kStructDate, 3, 3, 2},     {kStructByte, 1, 1, 1},
      {kStructWord, 2, 2, 2},     {kStructDecimal, 0, 255, 4}, {kStructLongText, 0, 255, 2},
      {kStructInt32, 4, 4, 4},    {kStructInt64, 8, 8, 8},    {kStructDouble, 8, 8, 8},
      {kStructByte2, 1, 1, 1},    {kStructTime, 4, 4, 2},
  };
  for (const Case& c : cases) {
    // The cast makes the trace print a number; a uint8_t would print as a character.
    SCOPED_TRACE(int(c.type));
    EXPECT_EQ(c.width, StructKeyFieldWidth(c.type, 0));
    EXPECT_EQ(c.descWidth, StructKeyFieldWidth(c.type, kStructKfDescending));
    EXPECT_EQ(c.align, StructFieldAlign(c.type));
  }
  // Long text takes a fixed size in the record whatever length is passed, while text takes the
  // length itself.
  EXPECT_EQ(kStructLongTextSize, StructFieldBytes(kStructLongText, 10));
  EXPECT_EQ(10u, StructFieldBytes(kStructText, 10));
}

}  // namespace
