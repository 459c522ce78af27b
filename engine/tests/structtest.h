// structtest.h - a data structure for the dictionary's tests, written by
// the structure builder, and file 30 of a test area filled with it.
#pragma once

#include <map>
#include <string>

#include "engine/btree.h"
#include "engine/filetab.h"
#include "engine/structfmt.h"
#include "engine/tests/filetest.h"
#include "engine/tests/treetest.h"
#include "testing/structbuild/structbuild.h"

namespace structtest {

using Parts = std::map<uint16_t, std::string>;

// Two described files (80 and 90) and one numbered above the index (2000):
//   80: subrecords HEAD (id int32, name text 32, code byte), BODY selected
//       by HEAD.code in 1..5 (note long text, amount decimal 10, when
//       date), FLAG present by flag (big int64); keys 81 unique (id), 82
//       (name descending at level 2, when), 84 (note);
//   90: subrecord (ref int32, d double, t time, w word); key 91 (d, ref);
//       link to file 80 by key 1 through ref.
inline StructBuildSpec Spec(uint32_t serial = 1700000000) {
  StructBuildSpec s;
  s.serial = serial;
  StructBuildFile a;
  a.number = 80;
  a.recordTree = 80;
  a.name = "ORDERS";
  a.subrecs.push_back({"HEAD", {{"ID", 7, 4}, {"NAME", 1, 32}, {"CODE", 3, 1}}});
  StructBuildSubrec body{"BODY", {{"NOTE", 6, 0}, {"AMOUNT", 5, 10}, {"WHEN", 2, 3}}};
  body.selSub = 1;
  body.selField = 3;
  body.low = "\x01";
  body.high = "\x05";
  a.subrecs.push_back(body);
  StructBuildSubrec flag{"FLAG", {{"BIG", 8, 8}}};
  flag.selSub = 0xFFFF;
  a.subrecs.push_back(flag);
  a.keys.push_back({"K_ID", 81, 1, {{1, 1}}});
  a.keys.push_back({"K_NAME", 82, 0, {{1, 2, 0, 0x40 | 0x04}, {2, 3}}});
  a.keys.push_back({"K_NOTE", 84, 0, {{2, 1}}});
  StructBuildFile b;
  b.number = 90;
  b.recordTree = 90;
  b.name = "LINES";
  b.subrecs.push_back({"LINE", {{"REF", 7, 4}, {"D", 9, 8}, {"T", 11, 4}, {"W", 4, 2}}});
  b.keys.push_back({"K_D", 91, 0, {{1, 2}, {1, 1}}});
  b.links.push_back({"TO_ORDER", 1, 1, 0, {{1, 1}}});
  StructBuildFile c;
  c.number = 2000;
  c.recordTree = 2000;
  c.name = "BEYOND";
  c.subrecs.push_back({"ONE", {{"X", 3, 1}}});
  s.files = {a, b, c};
  return s;
}

// Offset of field at of record index (from 1) of a table of size.
inline size_t At(uint32_t index, uint32_t size, uint32_t at) { return size_t(index - 1) * size + at; }
inline void Put16(std::string& part, size_t off, uint32_t v) {
  part[off] = char(v >> 8);
  part[off + 1] = char(v);
}
inline void Put32(std::string& part, size_t off, uint32_t v) {
  Put16(part, off, v >> 16);
  Put16(part, off + 2, v & 0xFFFF);
}

// File 30 of s's area holds exactly entries: created when missing,
// emptied, then every entry inserted (each in a level of its own).
inline void Store(SrvSession* s, const std::vector<StructBuildEntry>& entries) {
  using namespace filetest;
  FileTabEntry e;
  if (!FileEntry(s, kStructFile, &e) || e.root == 0) {
    ASSERT_EQ(0u, Cmd(s, 0x78, File(kStructFile)).abort);
  } else {
    ASSERT_EQ(0u, Cmd(s, 0x7C, File(kStructFile)).abort);
  }
  for (const StructBuildEntry& x : entries) {
    treetest::PutEntry(s, x.key, x.data);
    int st = -1;
    ASSERT_EQ(0u, TestRequest([&] { st = TreeUpdateTx(s, kStructFile, 0, kTreeLockNone, kTreeModeEither); }));
    SegUnLock(s, -1);
    ASSERT_EQ(kTreeOk, st);
  }
}
inline void Store(SrvSession* s, const Parts& parts) { Store(s, StructBuildEntries(parts)); }

}  // namespace structtest
