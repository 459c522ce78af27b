// The schema dictionary on job sessions of the real server: file 30 made
// by the structure builder and stored over TCP, the same numbers as the
// engine's dictionary, lookups by name, record packing for every field
// type and selected subrecords, keys against the entries the server
// stored, the record operations, and the ".dst" cache (written, taken with
// only the header read, rebuilt after a new serial or damage, many jobs
// loading at once).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "dataobjects/schemadict.h"
#include "dataobjects/sysrec.h"
#include "dataobjects/tests/reqtest.h"
#include "engine/record.h"
#include "engine/tests/structtest.h"
#include "foundation/decimal.h"
#include "server/dispatch.h"
#include "srvcore/abort.h"

namespace {

using namespace reqtest;
using namespace testdb;

// structtest::Spec with a type-10 field added to file 90, so every field
// type occurs, and file 2000's subrecord named as file 80's first one.
StructBuildSpec Spec(uint32_t serial) {
  StructBuildSpec s = structtest::Spec(serial);
  // The new field becomes field 5 of file 90's first subrecord, the one byte SetLine writes last.
  // It goes at the end so that fields 1 to 4 keep the numbers the tests use.
  s.files[1].subrecs[0].fields.push_back({"FLAGBYTE", 10, 1});
  // With the same name in two files, a plain HEAD lookup has to pick the first record, and this
  // one has to be reached as BEYOND.head. The name test below depends on both.
  s.files[2].subrecs[0].name = "Head";
  return s;
}

// A file that does not exist reads as an empty string, because the stream fails to open and the
// iterators meet at once. The tests use this to show that no cache was written.
std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The stream is a temporary, so it is flushed and closed at the end of the statement and a job
// started afterwards sees the whole file. An empty string leaves a file of length zero, which is
// not the same as no file.
void WriteFile(const std::string& name, const std::string& bytes) {
  std::ofstream(name, std::ios::binary | std::ios::trunc) << bytes;
}

// Describe stores a structure over TCP, and LoadIn then loads it on a job's session and reports
// what happened. Keeping the two apart lets a test change the stored structure or the cache file
// between loads.
class Dict : public ReqServer {
 protected:
  // File 30 holds Spec(serial); the trees of its files exist.
  void Describe(TestDbClient& c, uint32_t serial, bool create = true) {
    // A first call creates file 30 and the trees. With create false, file 30 must exist already
    // and 0x7C clears it, so no entry of the previous serial is left beside the new ones. Clearing
    // a file that is still empty works too.
    if (create) {
      ASSERT_EQ(kOk, c.CreateFile(kStructFile).status);
      // Keys live in trees of their own: 81 and 82 hold the first two keys of file 80, and 91
      // holds the first key of file 90. Record inserts need them; loading the dictionary does not.
      for (uint16_t t : {80, 81, 82, 84, 90, 91}) ASSERT_EQ(kOk, c.CreateFile(t).status) << t;
    } else {
      TestMsg m;
      m.command = 0x7C;
      m.file = kStructFile;
      ASSERT_EQ(kOk, c.Request(m).status);
    }
    // The entries go in as one transaction, so a structure is stored whole at the commit.
    ASSERT_EQ(kOk, c.Begin().status);
    for (const StructBuildEntry& e : StructBuildEntries(StructBuildParts(Spec(serial))))
      ASSERT_EQ(kOk, c.Insert(kStructFile, e.key, e.data).status);
    ASSERT_EQ(kOk, c.Commit().status);
  }
  std::string Base() { return dir_.File("area"); }
  std::string Cache() { return Base() + ".dst"; }

  // Loads in a job: whether it loaded, from the cache, with how many requests.
  struct Load {
    bool ok = false;
    // Stays -1 when nothing loaded, so a check for 0 (built from file 30) or 1 (taken from the
    // cache) also fails if the load itself failed.
    int fromCache = -1;
    uint32_t requests = 0;
    uint32_t serial = 0;
  };
  // Capturing l by reference works because Job waits by default until the function has been left,
  // so l outlives its use on the job's thread. With cached false a null base name is passed, which
  // turns the cache off for both reading and writing.
  Load LoadIn(TestDbClient& c, bool cached = true) {
    Load l;
    Job(c, [&](SrvSession* s) {
      // Counting is switched on and the counter set to zero right before DstLoad, and the count is
      // read right after it, so requests covers the load alone.
      s->reqCountOn = 1;
      s->reqCount = 0;
      DstDict* d = DstLoad(s, 0, cached ? Base().c_str() : nullptr);
      l.requests = s->reqCount;
      l.ok = d != nullptr;
      if (d) {
        l.fromCache = DstFromCache(d);
        l.serial = DstSerial(d);
      }
      DstFree(d);
    });
    return l;
  }
};

TEST_F(Dict, NumbersAgreeWithTheEnginesDictionary) {
  TestDbClient& c = Client();
  Describe(c, 1700000000);
  // An ASSERT inside the lambda returns from the lambda, not from the test. This flag, set once
  // both dictionaries are there, shows the test body that the comparison was really reached.
  bool loaded = false;
  Job(c, [&](SrvSession* s) {
    DstDict* d = DstLoad(s, 0, nullptr);
    ASSERT_NE(nullptr, d);
    // The engine's dictionary is held on the session while its tables are read through
    // s->structure. StructRelease at the end pairs with this hold, so the pointers taken from e
    // must not be used after it.
    ASSERT_EQ(1, StructHold(s, 0));
    const StructDict* e = s->structure;
    const StructDict& t = DstTables(d);
    loaded = true;
    EXPECT_EQ(e->serial, DstSerial(d));
    ASSERT_EQ(e->files.size(), t.files.size());
    ASSERT_EQ(e->fields.size(), t.fields.size());
    ASSERT_EQ(e->keyFields.size(), t.keyFields.size());
    // The list mixes numbers that have a file with numbers that do not. For the latter the engine
    // gives null and this dictionary gives 0, and the two must agree. 2000 is a special one: its
    // record sits at index 3, yet a lookup by number gives 0.
    for (uint32_t number : {80u, 90u, 2000u, 1u, 1002u}) {
      SCOPED_TRACE(number);
      const StructFileRec* ef = StructFileByNumber(e, number);
      const uint32_t fi = DstFile(d, number);
      ASSERT_EQ(ef == nullptr, fi == 0);
      if (!ef) continue;
      // The engine hands out pointers and this dictionary hands out indexes, so the distance from
      // the start of the engine's table is compared with the index. Index 0 means not found, which
      // is why real records are counted from 1.
      EXPECT_EQ(uint32_t(ef - e->files.data()), fi);
      // Each loop here runs one past the count. With 3 subrecords, n goes 1, 2, 3, 4, and at 4
      // both sides have to report nothing; an off-by-one at the end of a range would otherwise
      // reach into the next file's records.
      for (uint32_t n = 1; n <= uint32_t(ef->subCount) + 1; ++n) {
        const StructSubrecRec* es = StructSubrecOf(e, ef, n);
        const uint32_t si = DstSubrec(d, fi, n);
        ASSERT_EQ(es == nullptr, si == 0);
        if (!es) continue;
        EXPECT_EQ(uint32_t(es - e->subrecs.data()), si);
        for (uint32_t j = 1; j <= uint32_t(es->fieldCount) + 1; ++j) {
          const StructFieldRec* ed = StructFieldOf(e, es, j);
          const uint32_t di = DstField(d, fi, n, j);
          ASSERT_EQ(ed == nullptr, di == 0);
          if (ed) {
  EXPECT_EQ(uint32_t(ed - e->fields.data()), di);
}
          DstNumbers num;
          if (ed) {
            // The way back: from a table index to the numbers it was found by. The file, subrecord
            // and field that led to di must come out again.
            ASSERT_EQ(1, DstNumbersOf(d, kDstFieldKind, di, &num));
            EXPECT_EQ(number, num.file);
            EXPECT_EQ(n, num.subrec);
            EXPECT_EQ(j, num.field);
          }
        }
      }
      for (uint32_t k = 1; k <= uint32_t(ef->keyCount) + 1; ++k) {
        const StructKeyRec* ek = StructKeyOf(e, ef, k);
        const uint32_t ki = DstKey(d, fi, k);
        ASSERT_EQ(ek == nullptr, ki == 0);
        if (!ek) continue;
        EXPECT_EQ(uint32_t(ek - e->keys.data()), ki);
        // The widths are compared one past the last key field as well, so both sides must also
        // give the same answer for a field that does not exist.
        for (uint32_t j = 1; j <= uint32_t(ek->fieldCount) + 1; ++j)
          EXPECT_EQ(StructKeyWidth(e, ek, j), DstKeyFieldWidth(d, ki, j));
      }
      for (uint32_t l = 1; l <= uint32_t(ef->linkCount) + 1; ++l) {
        const StructLinkRec* el = StructLinkOf(e, ef, l);
        const uint32_t li = DstLink(d, fi, l);
        ASSERT_EQ(el == nullptr, li == 0);
        if (el) {
  EXPECT_EQ(uint32_t(el - e->links.data()), li);
}
      }
    }
    StructRelease(s);
    DstFree(d);
  });
  EXPECT_TRUE(loaded);
}

TEST_F(Dict, NamesAreFoundInAnyCaseAndWithinTheirFile) {
  TestDbClient& c = Client();
  Describe(c, 1700000000);
  Job(c, [&](SrvSession* s) {
    DstDict* d = DstLoad(s, 0, nullptr);
    ASSERT_NE(nullptr, d);
    const uint32_t orders = DstFile(d, 80), lines = DstFile(d, 90);
    // A want of 0 stands for a name that is not found, and index must then be 0. The expected
    // indexes come from the lookups by number, which the previous test checks against the engine,
    // so no table position is written out here.
    struct Case {
      const char* text;
      int flags;
      int want;
      uint32_t index;
      uint8_t type;
    } const kCases[] = {
        {"ORDERS", 0, kDstFileKind, orders, 0},
        {"orders", 0, kDstFileKind, orders, 0},
        {"Lines", 0, kDstFileKind, lines, 0},
        {"body", 0, kDstSubrecKind, DstSubrec(d, orders, 2), 0},
        {"K_name", 0, kDstKeyKind, DstKey(d, orders, 2), 0},
        {"to_order", 0, kDstLinkKind, DstLink(d, lines, 1), 0},
        {"amount", 0, 0, 0, 0},   // a field only with flag 1
        {"amount", kDstResolveFields, kDstFieldKind, DstField(d, orders, 2, 2), kStructDecimal},
        {"LINES.T", kDstResolveFields, kDstFieldKind, DstField(d, lines, 1, 3), kStructTime},
        {"lines.k_d", 0, kDstKeyKind, DstKey(d, lines, 1), 0},
        {"ORDERS.HEAD", 0, kDstSubrecKind, DstSubrec(d, orders, 1), 0},
        {"ORDERS.T", kDstResolveFields, 0, 0, 0},   // T is a field of LINES
        {"NOPE.NAME", kDstResolveFields, 0, 0, 0},
        {"NOWHERE", kDstResolveFields, 0, 0, 0},
        {"", kDstResolveFields, 0, 0, 0},
        {"ORDE", 0, 0, 0, 0},
    };
    for (const Case& k : kCases) {
      SCOPED_TRACE(k.text);
      // Both outputs start at 99, a value no case expects. A miss therefore has to write index 0
      // itself, and a hit on something other than a field has to write type 0. After a miss the
      // type is not checked.
      uint32_t index = 99;
      uint8_t type = 99;
      EXPECT_EQ(k.want, DstResolve(d, k.text, k.flags, &index, &type));
      EXPECT_EQ(k.index, index);
      if (k.want) {
  EXPECT_EQ(k.type, type);
}
    }
    EXPECT_EQ(orders, DstFileByName(d, "oRdErS"));
    EXPECT_EQ(0u, DstFileByName(d, "ORDERSX"));
    EXPECT_EQ(DstField(d, lines, 1, 4), DstFieldByName(d, "w"));
    EXPECT_EQ(DstSubrec(d, orders, 3), DstSubrecByName(d, "flag"));
    // A name twice: the first record keeps it; the other is found in its file.
    EXPECT_EQ(DstSubrec(d, orders, 1), DstSubrecByName(d, "HEAD"));
    uint32_t other = 0;
    // The type output may be null when the caller does not want it.
    EXPECT_EQ(kDstSubrecKind, DstResolve(d, "BEYOND.head", 0, &other, nullptr));
    // DstFile finds nothing for 2000, so the file record is taken straight from the table at index
    // 3. Its subrecord n sits at subFirst + n, hence the + 1 for the first.
    EXPECT_EQ(DstTables(d).files[3].subFirst + 1u, other);
    EXPECT_EQ("Head", DstName(d, kDstSubrecKind, other));
    EXPECT_EQ(DstKey(d, orders, 3), DstKeyByName(d, "K_NOTE"));
    EXPECT_EQ(DstLink(d, lines, 1), DstLinkByName(d, "TO_ORDER"));
    EXPECT_EQ("NOTE", DstName(d, kDstFieldKind, DstField(d, orders, 2, 1)));
    EXPECT_EQ("BEYOND", DstName(d, kDstFileKind, 3));
    EXPECT_EQ(0u, DstFile(d, 2000)) << "above the index";
    DstFree(d);
  });
}

// Field values of file 80 and 90 set in the record block.
void SetOrder(DstDict* d, int32_t id, const std::string& name, uint8_t code, const std::string& note,
              const char* amount, int64_t big) {
  // Subrecord 1 holds id, name and code, subrecord 2 note, amount and a three-byte value,
  // subrecord 3 the 64-bit number. The block is cleared first so that nothing of the record set or
  // read before it stays behind.
  const uint32_t f = DstFile(d, 80);
  DstRecClear(d, f);
  std::memcpy(DstFieldPtr(d, DstField(d, f, 1, 1)), &id, 4);
  DstSetText(d, DstField(d, f, 1, 2), name);
  *DstFieldPtr(d, DstField(d, f, 1, 3)) = code;
  DstSetText(d, DstField(d, f, 2, 1), note);
  cDecimal x;
  ASSERT_EQ(1, x.FromText(amount, kDecTextPlain));
  x.Pack(DstFieldPtr(d, DstField(d, f, 2, 2)), false);
  const uint8_t when[3] = {124, 12, 27};
  std::memcpy(DstFieldPtr(d, DstField(d, f, 2, 3)), when, 3);
  std::memcpy(DstFieldPtr(d, DstField(d, f, 3, 1)), &big, 8);
  // Subrecord 3 is marked present by its flag. Subrecord 2 has no such call here: whether it is
  // present follows from the code byte written above.
  DstSubrecSetFlag(d, DstSubrec(d, f, 3), 1);
}
void SetLine(DstDict* d, int32_t ref, double v, uint16_t w, uint8_t b) {
  const uint32_t f = DstFile(d, 90);
  DstRecClear(d, f);
  // Field pointers are byte pointers into the record block, so numbers are copied with memcpy and
  // no alignment is assumed.
  std::memcpy(DstFieldPtr(d, DstField(d, f, 1, 1)), &ref, 4);
  std::memcpy(DstFieldPtr(d, DstField(d, f, 1, 2)), &v, 8);
  const uint8_t t[4] = {13, 14, 15, 16};
  std::memcpy(DstFieldPtr(d, DstField(d, f, 1, 3)), t, 4);
  std::memcpy(DstFieldPtr(d, DstField(d, f, 1, 4)), &w, 2);
  *DstFieldPtr(d, DstField(d, f, 1, 5)) = b;
}

TEST_F(Dict, RecordsPackAndUnpackForEveryTypeAndSelector) {
  TestDbClient& c = Client();
  Describe(c, 1700000000);
  Job(c, [&](SrvSession* s) {
    // Two dictionaries on the same session have separate record blocks. One packs and the other
    // unpacks, so a matching value must have travelled through the packed bytes and cannot be left
    // over in the block.
    DstDict* d = DstLoad(s, 0, nullptr);
    DstDict* e = DstLoad(s, 0, nullptr);
    ASSERT_TRUE(d && e);
    const uint32_t f = DstFile(d, 80), g = DstFile(d, 90);
    const uint32_t body = DstSubrec(d, f, 2), flag = DstSubrec(d, f, 3);
    struct Case {
      uint8_t code;
      bool bodyPresent;
    } const kCases[] = {{0, false}, {1, true}, {3, true}, {5, true}, {6, false}, {255, false}};
    // The codes test both ends of the selector range: 1, 3 and 5 bring the body in, while 0, 6 and
    // 255 leave it out. 255 is also the largest value the byte can hold.
    for (const Case& k : kCases) {
      SCOPED_TRACE(int(k.code));
      SetOrder(d, -77, "Name", k.code, std::string(3000, 'n'), "-12.5", -(int64_t(1) << 40));
      EXPECT_EQ(k.bodyPresent, DstSubrecPresent(d, body) == 1);
      const int len = DstRecPack(d, f);
      ASSERT_GT(len, 0);
      // Each packed subrecord adds four bytes in front of its fields. Subrecords 1 and 3 are
      // packed in all cases, which makes 8 extra bytes without the body and 12 with it.
      const uint32_t want = DstRecSize(d, f) + 4 * (2 + (k.bodyPresent ? 1 : 0));
      EXPECT_EQ(want, uint32_t(len));
      const std::string packed(reinterpret_cast<const char*>(DstAssembly(d)), size_t(len));
      ASSERT_EQ(0, DstRecUnpack(e, f, reinterpret_cast<const uint8_t*>(packed.data()), uint32_t(len)));
      EXPECT_EQ(1, DstSubrecPresent(e, flag));
      EXPECT_EQ(k.bodyPresent, DstSubrecPresent(e, body) == 1);
      // Without the body the two blocks need not agree: d still holds the note and amount that
      // SetOrder wrote, but they were not packed and so did not reach e. The name, from subrecord
      // 1, is compared in both cases.
      if (k.bodyPresent) {
  EXPECT_EQ(1, DstRecEqual(d, f, e, f));
}
      EXPECT_EQ("Name", DstGetText(e, DstField(e, f, 1, 2)));
    }
    SetLine(d, 9, -2.25, 513, 7);
    const int len = DstRecPack(d, g);
    // One subrecord: its 4 leading bytes, then the long, the double, the time, the word and the
    // added byte, 23 in all.
    ASSERT_EQ(4 + 4 + 8 + 4 + 2 + 1, len);
    ASSERT_EQ(0, DstRecUnpack(e, g, DstAssembly(d), uint32_t(len)));
    EXPECT_EQ(1, DstRecEqual(d, g, e, g));
    // Copies: raw and field by field.
    DstRecClear(e, g);
    // This shows that the cleared block differs from d, so the equality after each copy below is
    // the work of that copy. The last argument of DstRecCopy picks the way: 0 copies raw, 1 goes
    // field by field.
    EXPECT_EQ(0, DstRecEqual(d, g, e, g));
    DstRecCopy(e, g, d, g, 0);
    EXPECT_EQ(1, DstRecEqual(d, g, e, g));
    DstRecClear(e, g);
    DstRecCopy(e, g, d, g, 1);
    EXPECT_EQ(1, DstRecEqual(d, g, e, g));
    // Faults: no subrecord present, malformed data, a text over its room.
    DstRecClear(d, f);
    *DstFieldPtr(d, DstField(d, f, 1, 3)) = 0;
    EXPECT_EQ(1, DstSubrecPresent(d, DstSubrec(d, f, 1))) << "a subrecord with fields";
    // Rows with four values are filled up with zeros, and sizeof b is 6 for each, so every row is
    // unpacked as six bytes.
    const uint8_t bad[][6] = {{9, 0, 0, 0}, {1, 0, 9, 0}, {1, 0, 3, 0, 4, 0}};
    for (const auto& b : bad) EXPECT_EQ(kDstErrRecord, DstRecUnpack(e, f, b, sizeof b));
    uint8_t* name = DstFieldPtr(d, DstField(d, f, 1, 2));
    // The first byte of a text is its length. Raising it alone is enough to make the text too
    // long, and the pack must then return an error instead of a length.
    name[0] = 31;   // 30 bytes fit a text of 32
    EXPECT_EQ(kDstErrRecord, DstRecPack(d, f));
    DstFree(d);
    DstFree(e);
  });
}

// Records written by the dictionary's operations: the key entries the
// server stored (read over TCP) are the ones built here, and decode back.
TEST_F(Dict, RecordOperationsAndKeysMatchTheServer) {
  TestDbClient& c = Client();
  Describe(c, 1700000000);
  // Results are collected here while the job runs and checked after Job has waited for its end, so
  // the checks on the test's own thread read settled values.
  struct Got {
    int insert[3], readFirst, readNext, readById, update, del, count, clear, link;
    int32_t records, afterClear, linked;
    uint32_t ids[3];
    std::string key81, key82, key91;
    int decoded;
    std::string decodedName;
    int32_t decodedId;
  } g{};
  Job(c, [&](SrvSession* s) {
    DstDict* d = DstLoad(s, 0, nullptr);
    ASSERT_NE(nullptr, d);
    const uint32_t f = DstFile(d, 80), l = DstFile(d, 90);
    const char* names[] = {"Mueller", "abc", "Zeta"};
    // The orders get ids 10, 11 and 12 and codes 1, 2 and 3, so the body is present in all of
    // them. The record id the insert gave is read back at once, before the next insert replaces
    // it.
    for (int i = 0; i < 3; ++i) {
      SetOrder(d, 10 + i, names[i], uint8_t(i + 1), "note", "3.75", i);
      g.insert[i] = DstRecInsert(d, f, 0, 0);
      g.ids[i] = DstRecId(d);
    }
    // The keys of the last record, as built here.
    uint8_t id[4];
    RecIdBytes(int32_t(g.ids[2]), id);
    // DstKeyBuild leaves the entry in the session's request buffer and returns its length. The
    // bytes have to be copied out before the next build or request uses that buffer. The build
    // runs first here, because an argument is evaluated before the lambda's body.
    auto entry = [&](size_t n) { return std::string(reinterpret_cast<const char*>(ReqData(s)), n); };
    g.key81 = entry(DstKeyBuild(d, DstKey(d, f, 1), 0, id));
    g.key82 = entry(DstKeyBuild(d, DstKey(d, f, 2), 0, id));
    // First by K_ID, then the next one.
    g.readFirst = DstRecRead(d, f, 1, kDstReadFirst, 0, 0);
    g.decodedId = 0;
    std::memcpy(&g.decodedId, DstFieldPtr(d, DstField(d, f, 1, 1)), 4);
    g.readNext = DstRecRead(d, f, 1, kDstReadNext, 0, 1);
    g.decodedName = DstGetText(d, DstField(d, f, 1, 2));
    // By record id, with an exclusive lock (bits 3-5 = 1), then update.
    DstSetRecId(d, g.ids[1]);
    // Key number 0 means the record is found by the id set just before. The lock option is 1 << 3,
    // which is 8, and DstLockType maps it to lock type 1.
    g.readById = DstRecRead(d, f, 0, kDstReadKey, 1 << 3, 0);
    DstSetText(d, DstField(d, f, 1, 2), "changed");
    g.update = DstRecUpdate(d, f, 0, 0);
    // A line linked to order 12, then the link read and counted.
    SetLine(d, 12, 1.5, 1, 2);
    DstRecInsert(d, l, 0, 0);
    uint8_t lid[4];
    RecIdBytes(int32_t(DstRecId(d)), lid);
    g.key91 = entry(DstKeyBuild(d, DstKey(d, l, 1), 0, lid));
    // Follows link 1 from the line in l's block. The order it finds lands in file 80's block, so
    // the id is read from f: the line was set with 12 and 12 must come back.
    g.link = DstRecReadLink(d, l, 1, 0);
    g.linked = 0;
    std::memcpy(&g.linked, DstFieldPtr(d, DstField(d, f, 1, 1)), 4);
    // A key decoded back into a cleared record.
    ReqData(s);
    DstRecClear(d, f);
    // Decoding reads from a copy, so the key bytes do not depend on the request buffer. As the
    // block was cleared, the name can come from the key alone, which is why it appears as ZETA and
    // not as Zeta.
    const std::string k82 = g.key82;
    g.decoded = DstKeyDecode(d, DstKey(d, f, 2), reinterpret_cast<const uint8_t*>(k82.data()));
    g.decodedName += "|" + DstGetText(d, DstField(d, f, 1, 2));
    DstSetRecId(d, g.ids[0]);
    // Both the record id and the block are set back to order 10 before the delete, since the
    // decode left other values there. Of three records two remain, and the clear then takes the
    // count to 0.
    SetOrder(d, 10, names[0], 1, "note", "3.75", 0);
    g.del = DstRecDelete(d, f, 0);
    g.count = DstFileRecCount(d, f, &g.records);
    g.clear = DstFileClear(d, f);
    DstFileRecCount(d, f, &g.afterClear);
    DstFree(d);
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0, g.insert[i]) << i;
  EXPECT_EQ(0, g.readFirst);
  EXPECT_EQ(10, g.decodedId);
  EXPECT_EQ(0, g.readNext);
  EXPECT_EQ(0, g.readById);
  EXPECT_EQ(0, g.update);
  EXPECT_EQ(0, g.link);
  EXPECT_EQ(12, g.linked);
  EXPECT_EQ(0, g.decoded);
  EXPECT_EQ("abc|ZETA", g.decodedName) << "next after id 10; the key's normalised text";
  EXPECT_EQ(0, g.del);
  EXPECT_EQ(0, g.count);
  EXPECT_EQ(2, g.records);
  EXPECT_EQ(0, g.clear);
  EXPECT_EQ(0, g.afterClear);
  // Before the clear the server held these entries; compare what the
  // trees of the line (still there) hold with the key built here.
  TestDbReply r = c.Read(91, std::string(1, '\0'));   // the first entry after the lowest key
  // No entry has the one-byte key asked for, so the status is kNotFound, but the reply still
  // carries the entry that follows. Tree 91 belongs to file 90 and was not touched by the clear of
  // file 80.
  ASSERT_EQ(kNotFound, r.status);
  EXPECT_EQ(g.key91, TestEntry(r.key, r.data));
  EXPECT_EQ(kEmpty, c.Read(82, std::string(1, '\0')).status) << "the clear emptied the key trees";
}

// The keys of every record inserted, read from the key trees over TCP.
TEST_F(Dict, KeysBuiltHereAreTheStoredOnes) {
  TestDbClient& c = Client();
  Describe(c, 1700000000);
  std::vector<std::string> built81, built82;
  Job(c, [&](SrvSession* s) {
    DstDict* d = DstLoad(s, 0, nullptr);
    ASSERT_NE(nullptr, d);
    const uint32_t f = DstFile(d, 80);
    const char* names[] = {"Strauss", "Oelmann", "philipp"};
    for (int i = 0; i < 3; ++i) {
      // The ids run -5, 0, 5, so the key is built and decoded for a negative number, zero and a
      // positive one.
      SetOrder(d, -5 + 5 * i, names[i], 2, "", "0", 0);
      ASSERT_EQ(0, DstRecInsert(d, f, 0, 0));
      uint8_t id[4];
      RecIdBytes(int32_t(DstRecId(d)), id);
      size_t n = DstKeyBuild(d, DstKey(d, f, 1), 0, id);
      built81.push_back(std::string(reinterpret_cast<const char*>(ReqData(s)), n));
      n = DstKeyBuild(d, DstKey(d, f, 2), 0, id);
      built82.push_back(std::string(reinterpret_cast<const char*>(ReqData(s)), n));
      // Decoding gives back the key fields.
      DstDict* e = DstLoad(s, 0, nullptr);
      // The key is decoded into a freshly loaded dictionary, whose block has not held this record.
      // Reading the id from d would prove nothing, because SetOrder put it there.
      ASSERT_EQ(0, DstKeyDecode(e, DstKey(e, f, 1), reinterpret_cast<const uint8_t*>(built81.back().data())));
      int32_t back = 0;
      std::memcpy(&back, DstFieldPtr(e, DstField(e, f, 1, 1)), 4);
      EXPECT_EQ(-5 + 5 * i, back);
      DstFree(e);
    }
    DstFree(d);
  });
  for (auto [tree, built] : {std::pair{uint16_t(81), &built81}, std::pair{uint16_t(82), &built82}}) {
    std::vector<std::string> stored;
    TestDbReply r = c.Read(tree, std::string(1, '\0'));
    // The first read reports kNotFound together with the entry after the key; the following ones
    // step on from the last key returned. Any other status ends the walk, and the limit of 10
    // stops it should Next keep returning entries.
    while ((r.status == kOk || r.status == kNotFound) && stored.size() < 10) {
      stored.push_back(TestEntry(r.key, r.data));
      r = c.Next(tree, r.key);
    }
    std::vector<std::string> want = *built;
    // In the tree's order: by key bytes.
    auto keyOf = [](const std::string& e) { return e.substr(5, uint8_t(e.at(0))); };
    // An entry starts with five bytes, the first of them the key length, and the key follows.
    // std::string compares as unsigned bytes, so 0x80 sorts above 0x7F; comparing signed values
    // would give a different order.
    std::sort(want.begin(), want.end(),
              [&](const std::string& a, const std::string& b) { return keyOf(a) < keyOf(b); });
    EXPECT_EQ(want, stored) << "tree " << tree;
  }
}

TEST_F(Dict, TheCacheIsWrittenThenTakenAndRebuiltForANewSerial) {
  TestDbClient& c = Client();
  Load none = LoadIn(c);
  EXPECT_FALSE(none.ok) << "no file 30";
  EXPECT_EQ(0u, none.requests) << "nothing is sent for a file without a tree";
  ASSERT_EQ(kOk, c.CreateFile(kStructFile).status);
  EXPECT_FALSE(LoadIn(c).ok) << "an empty file 30";
  // File 30 exists by now, so it is filled without creating anything. The trees of the described
  // files do not exist in this test, and the structure loads all the same.
  Describe(c, 1700000000, false);
  Load first = LoadIn(c);
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(0, first.fromCache);
  const std::string image = ReadFile(Cache());
  ASSERT_GT(image.size(), kDstFileHead);
  EXPECT_EQ("QLDS", image.substr(0, 4));
  Load second = LoadIn(c);
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(1, second.fromCache);
  EXPECT_EQ(1u, second.requests) << "only the header";
  EXPECT_LT(second.requests, first.requests);
  // A new compile: the cache of the old serial is replaced.
  Describe(c, 1700000001, false);
  // The header read from the server now has a serial that differs from the one in the cache. The
  // load therefore builds from file 30 again and replaces the cache, which the next load can take.
  Load third = LoadIn(c);
  ASSERT_TRUE(third.ok);
  EXPECT_EQ(0, third.fromCache);
  EXPECT_EQ(1700000001u, third.serial);
  EXPECT_EQ(1, LoadIn(c).fromCache);
  EXPECT_NE(image, ReadFile(Cache()));
  // No cache name, or serial 0: no cache.
  EXPECT_EQ(0, LoadIn(c, false).fromCache);
  Describe(c, 0, false);
  // The cache of the earlier serial is removed first, otherwise the last check would find that
  // file. The load runs twice because a cache wrongly written by the first run would show up as 1
  // in the second.
  std::remove(Cache().c_str());
  EXPECT_EQ(0, LoadIn(c).fromCache);
  EXPECT_EQ(0, LoadIn(c).fromCache);
  EXPECT_TRUE(ReadFile(Cache()).empty());
}

TEST_F(Dict, ADamagedCacheIsRebuilt) {
  TestDbClient& c = Client();
  Describe(c, 1700000000);
  ASSERT_EQ(0, LoadIn(c).fromCache);
  const std::string good = ReadFile(Cache());
  ASSERT_GT(good.size(), 100u);
  // Writes a number with its high byte first, as the cache stores it: 1700000001 goes out as 65 53
  // F1 01 in hex. The image is passed by value, so each case damages its own copy and good stays
  // whole.
  auto put32 = [](std::string b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (24 - 8 * i));
    return b;
  };
  auto get32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | uint8_t(good[at + i]);
    return v;
  };
  // As the cases below use it, the head has the magic at 0, the serial at 4, a count at 8 and the
  // position of the index at 12. An index entry begins with an offset, and its length follows four
  // bytes later.
  const uint32_t index = get32(12);
  struct Case {
    const char* what;
    std::string bytes;
  } const kCases[] = {
      {"bad magic", "QLDX" + good.substr(4)},
      {"index past the end", put32(good, 12, uint32_t(good.size()) + 12)},
      {"a count beyond the index", put32(good, 8, get32(8) + 1)},
      {"an entry length that does not match", put32(good, index + 4, get32(index + 4) + 1)},
      {"an entry offset inside the head", put32(good, index, 4)},
      {"cut short (half written)", good.substr(0, good.size() / 2)},
      {"only the head", good.substr(0, kDstFileHead)},
      {"empty", ""},
      {"another serial", put32(good, 4, 1700000001)},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    WriteFile(Cache(), k.bytes);
    Load l = LoadIn(c);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(0, l.fromCache);
    // The rebuilt file must equal the first one byte for byte, so the image depends on the
    // structure alone and must not contain anything that changes between runs, such as a time.
    EXPECT_EQ(good, ReadFile(Cache())) << "rebuilt whole";
    EXPECT_EQ(1, LoadIn(c).fromCache);
  }
}

// Many jobs load at once, with and without a cache there: each gets the
// whole structure; the cache is whole afterwards and no temporary is left.
TEST_F(Dict, ManyJobsLoadAtOnce) {
  TestDbClient& c = Client();
  Describe(c, 1700000000);
  constexpr int kJobs = 16;
  // Round 0 starts without a cache and round 1 with one. At the end of round 0 the cache is
  // removed and a single load writes it anew, so in round 1 all 16 jobs must take it. In round 0
  // the number is left open, because a late job may find the file an earlier one wrote.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> done{0}, good{0}, cached{0};
    const uint32_t attached = entry_->attached.load();
    // The jobs are started without waiting, so they overlap. Each start replaces the function the
    // hook copies, and a job may pick up the one set for a later job; that does no harm, as they
    // all run the same code on the same counters.
    for (int i = 0; i < kJobs; ++i)
      Job(c,
          [&](SrvSession* s) {
            DstDict* d = DstLoad(s, 0, Base().c_str());
            if (d && DstFile(d, 80) != 0 && DstFieldByName(d, "AMOUNT") != 0) ++good;
            if (d && DstFromCache(d)) ++cached;
            DstFree(d);
            ++done;
          },
          false);
    // Waits up to 60 seconds (6000 times 10 ms). The counters are locals of this round and
    // captured by reference, so the round must not end while a job still uses them; done is the
    // last one a job touches.
    for (int i = 0; i < 6000 && done.load() < kJobs; ++i) SysSleep(10);
    EXPECT_EQ(kJobs, done.load());
    EXPECT_EQ(kJobs, good.load());
    if (round == 1) {
  EXPECT_EQ(kJobs, cached.load());
}
    // Done is raised before a job's session detaches, so the count of attached sessions is awaited
    // too before the next load and the removal of the file.
    ASSERT_TRUE(WaitAttached(attached));
    EXPECT_EQ(1, LoadIn(c).fromCache);
    std::remove(Cache().c_str());
    if (round == 0) {
  ASSERT_EQ(0, LoadIn(c).fromCache);
}
  }
  int temps = 0;
  // The finished cache ends in .dst with nothing behind it, so the search for .dst. with a second
  // dot finds the temporaries and not the cache.
  for (const auto& n : std::filesystem::directory_iterator(dir_.path()))
    if (n.path().string().find(".dst.") != std::string::npos) ++temps;
  EXPECT_EQ(0, temps);
}

}  // namespace

namespace {

// The three per-file bytes from file 27 for a group, or all 0xFF.
TEST_F(Dict, PerFileValuesComeFromFile27) {
  TestDbClient& c = Client();
  Describe(c, 1700000000);
  // The layouts are built at service start by the service's own hooks.
  ASSERT_EQ(0, DstSysRecInit());
  // Frees the layouts when the test is left, including an early return by an ASSERT.
  struct Free {
    ~Free() { DstSysRecFree(); }
  } layouts;
  int withoutFile = -1;
  Job(c, [&](SrvSession* s) {
    DstDict* d = DstLoad(s, 0, nullptr);
    ASSERT_NE(nullptr, d);
    withoutFile = DstFileValues(d, 7, 0);
    DstFree(d);
  });
  EXPECT_EQ(0, withoutFile) << "no file 27: the values stay";
  ASSERT_EQ(kOk, c.CreateFile(27).status);
  // Layout 14: the 6-byte key (group, file number, 0 0) and 10 value bytes.
  auto key = [](uint16_t group, uint16_t file) {
    // Both numbers are stored high byte first: group 7, file 80 gives 00 07 00 50 00 00.
    return std::string{char(group >> 8), char(group), char(file >> 8), char(file), 0, 0};
  };
  ASSERT_EQ(kOk, c.Insert(27, key(7, 80), std::string("\x11\x22\x33", 3) + std::string(7, 'x')).status);
  ASSERT_EQ(kOk, c.Insert(27, key(8, 90), std::string("\x44\x55\x66", 3) + std::string(7, 'x')).status);
  std::string got80, got90, ff;
  int rc = -1;
  Job(c, [&](SrvSession* s) {
    DstDict* d = DstLoad(s, 0, nullptr);
    ASSERT_NE(nullptr, d);
    rc = DstFileValues(d, 7, 0);
    got80.assign(reinterpret_cast<const char*>(DstFileValueBytes(d, DstFile(d, 80))), 3);
    got90.assign(reinterpret_cast<const char*>(DstFileValueBytes(d, DstFile(d, 90))), 3);
    // With 1 as the last argument the values are not taken from the group's entries: file 90's
    // bytes go from zero to 0xFF.
    DstFileValues(d, 7, 1);
    ff.assign(reinterpret_cast<const char*>(DstFileValueBytes(d, DstFile(d, 90))), 3);
    DstFree(d);
  });
  EXPECT_EQ(0, rc);
  EXPECT_EQ(std::string("\x11\x22\x33", 3), got80);
  EXPECT_EQ(std::string(3, '\0'), got90) << "group 8 is another group";
  EXPECT_EQ(std::string(3, '\xFF'), ff);
}

TEST(DictLock, ModeBitsMapToLockTypes) {
  const uint16_t kWant[8] = {4, 1, 2, 3, 0, 7, 6, 0};
  for (uint32_t b = 0; b < 8; ++b) {
    EXPECT_EQ(kWant[b], DstLockType(b << 3)) << b;
    // Sets bits 0 to 2 and bit 6 around the mode. For b = 2 the argument is 16 + 7 + 64 = 87, and
    // the result must still be 2.
    EXPECT_EQ(kWant[b], DstLockType(b << 3 | 0x7 | 0x40)) << "other bits do not count";
  }
}

// A request the server aborts (10) is repeated outside a transaction, and
// not inside one.
std::atomic<int> gCounterCalls{0};
// A handler is a plain function pointer and cannot capture anything, so the real handler and the
// call counter have to be globals.
tSrvReqHandler gCounterReal = nullptr;
void AbortOnce(SrvInstance* a, SrvSession* s, uint16_t options) {
  // The counter goes up on each call and the abort is thrown when it was 0, so setting it back to
  // 0 arms the next abort. Later calls pass through to the real handler.
  if (gCounterCalls++ == 0) throw cSrvAbort{kSrvUnwindLockWait, 0, 0};
  gCounterReal(a, s, options);
}

TEST_F(Dict, AnAbortedRequestIsRepeatedOutsideATransaction) {
  TestDbClient& c = Client();
  Describe(c, 1700000000);
  gCounterReal = SrvDispatchGetHandler(0x7E);
  ASSERT_NE(nullptr, gCounterReal);
  ASSERT_EQ(1, SrvDispatchSetHandler(0x7E, AbortOnce));
  int outside = -1, inside = -1;
  int callsOutside = 0, callsInside = 0;
  Job(c, [&](SrvSession* s) {
    DstDict* d = DstLoad(s, 0, nullptr);
    ASSERT_NE(nullptr, d);
    int32_t n = -1;
    gCounterCalls = 0;
    outside = DstFileRecCount(d, DstFile(d, 80), &n);
    callsOutside = gCounterCalls;
    gCounterCalls = 0;
    // From here the same call runs inside a transaction. The abort then comes back to the caller
    // as 10 after one call, while outside the first call was aborted, the second succeeded and the
    // caller saw 0.
    ReqTransBegin(s);
    inside = DstFileRecCount(d, DstFile(d, 80), &n);
    callsInside = gCounterCalls;
    DstFree(d);
  });
  // The handler table belongs to the whole process, so the real handler goes back as soon as the
  // job has ended and before the checks.
  SrvDispatchSetHandler(0x7E, gCounterReal);
  EXPECT_EQ(0, outside);
  EXPECT_EQ(2, callsOutside);
  EXPECT_EQ(10, inside);
  EXPECT_EQ(1, callsInside);
}

}  // namespace

namespace {

// Condition lists for a key built from the record block, reads through
// them and by steps back, link counts, and a key built from its first
// fields only.
TEST_F(Dict, FiltersLinksAndStepsThroughTheRequests) {
  TestDbClient& c = Client();
  Describe(c, 1700000000);
  struct Got {
    int create, add, readList, prev, count, countNone;
    int32_t listId, linked, none;
    std::string listName, prevName, part, full;
  } g{};
  Job(c, [&](SrvSession* s) {
    DstDict* d = DstLoad(s, 0, nullptr);
    ASSERT_NE(nullptr, d);
    const uint32_t f = DstFile(d, 80), l = DstFile(d, 90);
    const char* names[] = {"Anna", "Bert", "Carl", "Dora"};
    for (int i = 0; i < 4; ++i) {
      SetOrder(d, 20 + i, names[i], 9, "", "1", 0);
      ASSERT_EQ(0, DstRecInsert(d, f, 0, 0));
    }
    for (int32_t ref : {21, 21, 21, 22}) {
      SetLine(d, ref, ref * 1.5, 0, 0);
      ASSERT_EQ(0, DstRecInsert(d, l, 0, 0));
    }
    // Chain C's list 5 on K_NAME: the name field equal to CARL.
    g.create = DstFilterCreate(d, f, 2, 5);
    SetOrder(d, 0, "carl", 9, "", "0", 0);
    // The value to compare with is taken from the record block, so SetOrder has to put the name
    // there first. It is given as carl and finds Carl, because the key holds the normalised text.
    // Clearing the block afterwards makes sure the name checked later comes from the read.
    g.add = DstFilterAdd(d, f, 2, 1, 6, 1, 5);
    DstRecClear(d, f);
    g.readList = DstRecRead(d, f, 2, kDstReadFirst, 0, 0, kDstReadList, 5);
    g.listName = DstGetText(d, DstField(d, f, 1, 2));
    // One step back from Dora by K_ID.
    SetOrder(d, 23, "Dora", 9, "", "1", 0);
    DstRecRead(d, f, 1, kDstReadKey, 0, 0);
    // The read before this one sets the position at id 23, and one step back gives 22, which is
    // Carl.
    g.prev = DstRecRead(d, f, 1, kDstReadPrev, 0, 1);
    g.prevName = DstGetText(d, DstField(d, f, 1, 2));
    // The order a line of order 21 reaches (K_ID is unique), and none.
    SetLine(d, 21, 0, 0, 0);
    // Three lines refer to order 21, but the count is 1: it counts the orders a line leads to, not
    // the lines that lead to an order. A line whose order does not exist gives status 0 and a
    // count of 0, not an error.
    g.count = DstLinkCount(d, l, 1, &g.linked);
    SetLine(d, 99, 0, 0, 0);
    g.countNone = DstLinkCount(d, l, 1, &g.none);
    // K_NAME's first field alone, and whole with an id.
    SetOrder(d, 1, "Emil", 9, "", "1", 0);
    // The pointer is taken from the request buffer and assign copies after both arguments are
    // evaluated, so it sees the finished key whichever is evaluated first.
    g.part.assign(reinterpret_cast<const char*>(ReqData(s)), DstKeyBuildPart(d, DstKey(d, f, 2), 1));
    const uint8_t id[4] = {1, 2, 3, 4};
    g.full.assign(reinterpret_cast<const char*>(ReqData(s)), DstKeyBuild(d, DstKey(d, f, 2), 0, id));
    DstFree(d);
  });
  EXPECT_EQ(0, g.create);
  EXPECT_EQ(0, g.add);
  EXPECT_EQ(0, g.readList);
  EXPECT_EQ("Carl", g.listName);
  EXPECT_EQ(0, g.prev);
  EXPECT_EQ("Carl", g.prevName);
  EXPECT_EQ(0, g.count);
  EXPECT_EQ(1, g.linked);
  EXPECT_EQ(0, g.countNone);
  EXPECT_EQ(0, g.none);
  ASSERT_GT(g.part.size(), 5u);
  // Behind the five leading bytes there is nothing but the key, so its length byte must equal the
  // size less 5. The whole key starts with the same bytes and ends with the four id bytes.
  EXPECT_EQ(uint8_t(g.part[0]), g.part.size() - 5) << "no id";
  EXPECT_EQ(g.part.substr(5), g.full.substr(5, g.part.size() - 5)) << "the first field leads the whole key";
  EXPECT_EQ(std::string("\x01\x02\x03\x04", 4), g.full.substr(g.full.size() - 4));
}

// A name that runs past its block, or a selector value beyond it: the
// structure does not load, and nothing is read outside the block.
TEST_F(Dict, NamesOutsideTheirBlockDoNotLoad) {
  TestDbClient& c = Client();
  ASSERT_EQ(kOk, c.CreateFile(kStructFile).status);
  using structtest::At;
  using structtest::Put16;
  structtest::Parts good = StructBuildParts(Spec(1700000000));
  // Offsets into the name block run from 0 to heap - 1. The cases use heap - 1, where a name
  // starts inside and runs out, heap, the first offset outside, and heap + 10, well beyond.
  const uint32_t heap = uint32_t(good[StructHeapPart(1)].size());
  struct Case {
    const char* what;
    uint16_t part;
    size_t at;
    uint16_t offset;
  } const kCases[] = {
      {"a file name past the block", kStructPartFiles, At(1, kStructFileSize, kStructFiName + 2), uint16_t(heap - 1)},
      {"a field name past the block", kStructPartFieldNames, At(3, kStructFieldNameSize, kStructFnName + 2),
       uint16_t(heap + 10)},
      {"a selector value past the block", kStructPartSubrecs, At(2, kStructSubrecSize, kStructSrLow + 2),
       uint16_t(heap)},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    // Each case starts from the good parts and changes one offset, so a refused load can be traced
    // to that offset alone.
    structtest::Parts bad = good;
    Put16(bad[k.part], k.at, k.offset);
    TestMsg clear;
    clear.command = 0x7C;
    clear.file = kStructFile;
    ASSERT_EQ(kOk, c.Request(clear).status);
    for (const StructBuildEntry& e : StructBuildEntries(bad))
      ASSERT_EQ(kOk, c.Insert(kStructFile, e.key, e.data).status);
    Load l = LoadIn(c);
    EXPECT_FALSE(l.ok);
    EXPECT_TRUE(ReadFile(Cache()).empty()) << "no cache of a structure that does not load";
  }
}

}  // namespace
