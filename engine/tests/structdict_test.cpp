// The structure dictionary on real areas: file 30 written by the
// structure builder is loaded into tables in host order with the engine's
// key-field layout; damaged parts are refused with the check they fail;
// sessions share one structure, a reload replaces it while holders keep the
// old one until their next request, and the last holder frees it; many
// sessions at once through repeated reloads.
#include "engine/structdict.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "engine/engarea.h"
#include "engine/tests/structtest.h"
#include "foundation/thread.h"
#include "srvcore/errlog.h"

namespace {

using namespace structtest;

// Runs the structure loader against a real area. A test writes parts into file 30, holds the
// structure from one or more sessions, then checks tables, lookups and reference counts, or the
// code the load aborted with. Sessions share one structure through the area's current pointer, and
// each session's own pointer counts as a reference. A release between requests keeps a current
// structure but drops an outdated one, so the tests depend on the order of hold, reload and
// release. The area must be gone before the count of live structures is compared, since it keeps
// the current one even with no references.
class StructDictTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AreaBuildSpec spec;
    spec.segments = 512;
    t.Build(spec);
    // Set between Build and Open, so that the area is opened with this setting.
    t.cfg.transactionLog = 0;
    ASSERT_EQ(kAreaOpenOk, t.Open());
    s = t.Session(0);
  }
  void TearDown() override {
    // Sessions give up their structures and fixes while the area still exists, because both belong
    // to it.
    for (auto& x : t.sessions) {
      StructUnref(x.get(), 1);
      SegUnLock(x.get(), -1);
    }
    t.Destroy();
    SrvLogSetTreeHook(nullptr);
    // Compared only after Destroy. Before it, a current structure with zero references still
    // counts as live.
    EXPECT_EQ(live0, StructLiveCount()) << "a structure outlived its area";
  }
  // The structure a hold of who gives, or the code it aborted with.
  SrvErrCode Hold(SrvSession* who, int quiet = 0, int* rc = nullptr) {
    // Rebinds the calling thread, since one test thread acts for several sessions in turn. When
    // the hold aborts, rc is not written, so a caller that reads it presets a value the hold would
    // not return.
    t.Bind(who);
    return TestRequest([&] {
      const int r = StructHold(who, quiet);
      if (rc) *rc = r;
    });
  }
  // The mutex covers only the read of the pointer. No reference is taken, so the result stays
  // valid only while a session holds it or no reload runs.
  StructDict* Current() {
    cSysMutexGuard lk(t.eng()->muStruct);
    return t.eng()->structCur;
  }
  std::string ErrLog() const { return TestReadFile(t.Base() + ".err"); }

  // Declared before t, so it is constructed first and destroyed last, and the parts outlast the
  // area that uses them.
  filetest::Parts engineParts;   // EngInstallParts for the area
  TestArea t;
  SrvSession* s = nullptr;
  // Taken when the fixture is constructed, before SetUp opens the area. Tests compare against it,
  // so structures already alive elsewhere in the process do not disturb the counts.
  const uint32_t live0 = StructLiveCount();
};

TEST_F(StructDictTest, LoadsTablesInHostOrderWithTheKeyFieldLayout) {
  Store(s, StructBuildParts(Spec()));
  ASSERT_EQ(0u, Hold(s));
  const StructDict* st = s->structure;
  ASSERT_NE(nullptr, st);
  EXPECT_EQ(1700000000u, st->serial);
  // Slot 0 empty; fields 1-2, keys 1-4 and key fields 1-52 reserved.
  EXPECT_EQ(4u, st->files.size());
  // Slots 1-3 are the subrecords of file 80, slot 4 that of file 90 and slot 5 that of the
  // remaining file. With slot 0 this makes six.
  EXPECT_EQ(6u, st->subrecs.size());
  EXPECT_EQ(15u, st->fields.size());
  EXPECT_EQ(9u, st->keys.size());
  EXPECT_EQ(60u, st->keyFields.size());
  EXPECT_EQ(2u, st->links.size());
  EXPECT_EQ(4185u, st->recordSize);

  const StructFileRec* a = StructFileByNumber(st, 80);
  const StructFileRec* b = StructFileByNumber(st, 90);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(nullptr, StructFileByNumber(st, 2000)) << "above the index";
  EXPECT_EQ(nullptr, StructFileByNumber(st, 81));
  EXPECT_EQ(3, a->subCount);
  EXPECT_EQ(0, a->subFirst);
  // The first-values are bases, one below the first slot: item n sits at base + n. Keys 1-4 are
  // reserved, so key 1 of file 80 is in slot 4 + 1 = 5. Its subrecords have base 0 and start in
  // slot 1.
  EXPECT_EQ(4, a->keyFirst);

  // Fields of a file by subrecord and number; the compile's offsets as stored.
  struct FieldCase {
    uint16_t file, sub, field;
    uint8_t type, length;
    uint32_t offset, place;
  };
  // Place is where a key field sits in the layout, which starts at 8; 0 marks a field that no key
  // uses. Worked through: 80/1/1 takes 8-11, 80/1/2 takes 12-43, 80/2/3 takes 44-46. The long text
  // starts at 48 and counts 4098, so it ends before 4146. The 8-byte field 90/1/2 then starts at
  // the next multiple of 8, 4152, and 90/1/1 at 4160.
  const FieldCase fields[] = {
      {80, 1, 1, 7, 4, 0, 8},        {80, 1, 2, 1, 32, 4, 12},     {80, 1, 3, 3, 1, 36, 0},
      {80, 2, 1, 6, 0, 38, 48},      {80, 2, 2, 5, 10, 4136, 0},   {80, 2, 3, 2, 3, 4146, 44},
      {80, 3, 1, 8, 8, 4152, 0},     {90, 1, 1, 7, 4, 4160, 4160}, {90, 1, 2, 9, 8, 4168, 4152},
      {90, 1, 3, 11, 4, 4176, 0},    {90, 1, 4, 4, 2, 4180, 0},
  };
  for (const FieldCase& c : fields) {
    SCOPED_TRACE(testing::Message() << c.file << "/" << c.sub << "/" << c.field);
    const StructFieldRec* f =
        StructFieldOf(st, StructSubrecOf(st, StructFileByNumber(st, c.file), c.sub), c.field);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(c.type, f->type);
    EXPECT_EQ(c.length, f->length);
    EXPECT_EQ(c.offset, StructGet32(f->raw + kStructFdOffset));
    EXPECT_EQ(c.place, f->place);
  }
  EXPECT_EQ(nullptr, StructFieldOf(st, StructSubrecOf(st, a, 1), 4));
  EXPECT_EQ(nullptr, StructSubrecOf(st, a, 4));
  // The last key field, 90/1/1, starts at 4160 and is 4 bytes long, which gives 4164.
  EXPECT_EQ(4164u, st->layoutSize);
  EXPECT_EQ(4156u, st->assemblySize) << "the long text counts 4098";

  // Presence by flag: only a subrecord without a selector keeps the mark.
  EXPECT_EQ(1, StructSubrecOf(st, a, 1)->byFlag);
  EXPECT_EQ(0, StructSubrecOf(st, a, 2)->byFlag);
  // A slot in the whole field table, not a number within the subrecord. Fields 1-2 are reserved,
  // so slots 3-5 are the fields of 80/1 and slot 5 is its third.
  EXPECT_EQ(5, StructSubrecOf(st, a, 2)->refField);
  EXPECT_EQ(0, StructSubrecOf(st, a, 3)->byFlag);
  EXPECT_EQ(kStructRefSubFlag, StructSubrecOf(st, a, 3)->refSub);

  // Keys, their widths, links.
  EXPECT_EQ(81, StructKeyOf(st, a, 1)->tree);
  EXPECT_EQ(kStructKeyUnique, StructKeyOf(st, a, 1)->flags);
  // Slot 4 + 4 = 8 exists but holds the key of file 90, so the lookup has to stop at the file's
  // own key count, not at the table's end.
  EXPECT_EQ(nullptr, StructKeyOf(st, a, 4));
  struct WidthCase {
    const StructKeyRec* key;
    uint32_t n;
    int width;
  };
  // A width is asked for by the field's position in the key, counted from 1. The key of file 90
  // has two fields, so position 3 gives -1, while 0 is a valid answer for the long text in key 3
  // of file 80.
  const WidthCase widths[] = {
      {StructKeyOf(st, a, 1), 1, 4}, {StructKeyOf(st, a, 2), 1, 255}, {StructKeyOf(st, a, 2), 2, 3},
      {StructKeyOf(st, a, 3), 1, 0}, {StructKeyOf(st, b, 1), 1, 8},   {StructKeyOf(st, b, 1), 2, 4},
      {StructKeyOf(st, b, 1), 3, -1},
  };
  for (const WidthCase& c : widths) EXPECT_EQ(c.width, StructKeyWidth(st, c.key, c.n)) << c.n;
  const StructLinkRec* l = StructLinkOf(st, b, 1);
  ASSERT_NE(nullptr, l);
  EXPECT_EQ(1, l->target);
  EXPECT_EQ(1, l->targetKey);
  // Slot 10 of the field table: 3-9 are the seven fields of file 80, so 10 is field 1 of file 90.
  // The same field is in that file's key, which is why position 4163 below reports both a key and
  // a link.
  EXPECT_EQ(10, StructLinkFieldOf(st, l, 1)->field);

  // What covers a layout position; trees by owner.
  StructCover cv;
  // Position 12 is the first byte of 80/1/2, just after 80/1/1 ends at 11. The cases below take
  // the last byte of the layout, 4163, and position 5, which lies before the first place and is
  // covered by nothing.
  ASSERT_EQ(1, StructCoverAt(st, 12, &cv));
  EXPECT_EQ(80, cv.file);
  EXPECT_EQ(1, cv.subrec);
  EXPECT_EQ(2, cv.field);
  EXPECT_EQ(2, cv.key);
  ASSERT_EQ(1, StructCoverAt(st, 4163, &cv));
  EXPECT_EQ(90, cv.file);
  EXPECT_EQ(1, cv.field);
  EXPECT_EQ(1, cv.key);
  EXPECT_EQ(1, cv.link);
  EXPECT_EQ(0, StructCoverAt(st, 5, &cv));
  uint16_t file = 0;
  int key = -1;
  ASSERT_EQ(1, StructTreeOwner(st, 82, &file, &key));
  EXPECT_EQ(80, file);
  EXPECT_EQ(2, key);
  ASSERT_EQ(1, StructTreeOwner(st, 90, &file, &key));
  // Key 0 stands for the file's data tree, so the caller must tell it from "no owner" by the
  // return value.
  EXPECT_EQ(0, key);
  EXPECT_EQ(0, StructTreeOwner(st, 99, &file, &key));
  uint16_t trees[8];
  ASSERT_EQ(4, StructFileTrees(st, 80, trees, 8));
  // The data tree comes first, then the key trees in key order. Tree numbers may have gaps: key 3
  // uses 84, so they cannot be computed from the file number.
  EXPECT_EQ((std::vector<uint16_t>{80, 81, 82, 84}), std::vector<uint16_t>(trees, trees + 4));
  EXPECT_EQ(0, StructFileTrees(st, 95, trees, 8));

  // Buffers sized from it; the load left the request as it was.
  EXPECT_NE(nullptr, s->recBuf);
  EXPECT_NE(nullptr, s->asmBuf);
  EXPECT_EQ(0, s->eng->fixedCount);
}

TEST_F(StructDictTest, PartsInPiecesAndCutHeapsLoad) {
  StructBuildSpec spec = Spec(77);
  // 300 fields with long names: part 3 in two pieces, the names in two heaps.
  StructBuildSubrec wide{"WIDE", {}};
  // The names alone take 300 * 110 = 33000 bytes.
  for (int i = 0; i < 300; ++i) wide.fields.push_back({std::string(110, char('A' + i % 26)), 4, 2});
  spec.files[1].subrecs.push_back(wide);
  const Parts parts = StructBuildParts(spec);
  // Both checks make sure the input really is split. If the limits grew, the load would pass
  // without joining anything.
  ASSERT_GT(parts.at(kStructPartFields).size(), kStructPieceMax);
  ASSERT_TRUE(parts.count(StructHeapPart(2)));
  Store(s, parts);
  ASSERT_EQ(0u, Hold(s));
  EXPECT_EQ(2, s->structure->heapCount);
  // The 15 slots of the plain structure plus 300. The last field of the new subrecord is checked
  // too, as it lies beyond the first piece.
  EXPECT_EQ(315u, s->structure->fields.size());
  const StructFileRec* b = StructFileByNumber(s->structure, 90);
  EXPECT_EQ(4, StructFieldOf(s->structure, StructSubrecOf(s->structure, b, 2), 300)->type);
}

TEST_F(StructDictTest, HeaderOfTwentyBytesCarriesNoSerial) {
  StructBuildSpec spec = Spec(123);
  spec.headerSize = 20;
  Store(s, StructBuildParts(spec));
  ASSERT_EQ(0u, Hold(s));
  EXPECT_EQ(0u, s->structure->serial);
  EXPECT_EQ(4185u, s->structure->recordSize);
}

// Each damage is refused with the code of its check, logged, and leaves no
// structure; quiet holds just fail; a good file 30 then loads.
TEST_F(StructDictTest, DamagedStructuresAreRefusedByTheirCheck) {
  using Mutate = std::function<void(Parts&)>;
  struct Case {
    const char* what;
    int code;
    Mutate mutate;
  };
  const uint32_t F = kStructFileSize, S = kStructSubrecSize, D = kStructFieldSize,
                 K = kStructKeyRecSize, L = kStructLinkSize, KF = kStructKeyFieldSize;
  // The last valid slots of the good structure are file 3, subrecord 5, field 14, key 8, key field
  // 59 and link 1, and many cases go just one past them. File 80 with subrecord base 0 and count 6
  // reaches slot 6. Field slot 13 is 2 bytes long, so offset 4184 ends at 4186, beyond the record
  // size 4185. The long text starts at 38 and counts 4098, so it needs 4136 and a record size of
  // 4135 is one short.
  const Case cases[] = {
      {"no header", kStructNoHeader, [](Parts& p) { p.erase(kStructPartHeader); }},
      {"short header", kStructBadHeader, [](Parts& p) { p[kStructPartHeader].resize(12); }},
      {"files part not whole", kStructBadPartSize,
       [](Parts& p) { p[kStructPartFiles].pop_back(); }},
      {"key fields part not whole", kStructBadPartSize,
       [](Parts& p) { p[kStructPartKeyFields] += "xy"; }},
      {"file's subrecords past the table", kStructBadFileRange,
       [&](Parts& p) { Put16(p[kStructPartFiles], At(1, F, kStructFiSubCount), 6); }},
      {"file's keys past the table", kStructBadFileRange,
       [&](Parts& p) { Put16(p[kStructPartFiles], At(2, F, kStructFiKeyFirst), 8); }},
      {"file's links past the table", kStructBadFileRange,
       [&](Parts& p) { Put16(p[kStructPartFiles], At(1, F, kStructFiLinkCount), 2); }},
      {"subrecord's fields past the table", kStructBadFieldRange,
       [&](Parts& p) { Put16(p[kStructPartSubrecs], At(5, S, kStructSrFieldCount), 2); }},
      {"key's fields past part 12", kStructBadKeyFieldRange,
       [&](Parts& p) { p[kStructPartKeys][At(8, K, kStructKyFieldCount)] = 4; }},
      {"link's fields past part 12", kStructBadKeyFieldRange,
       [&](Parts& p) { Put16(p[kStructPartLinks], At(1, L, kStructLkFieldFirst), 59); }},
      {"key field beyond the fields", kStructBadFieldRef,
       [&](Parts& p) { Put16(p[kStructPartKeyFields], At(56, KF, kStructKfField), 15); }},
      {"key field 0", kStructBadFieldRef,
       [&](Parts& p) { Put16(p[kStructPartKeyFields], At(53, KF, kStructKfField), 0); }},
      {"selector field beyond the fields", kStructBadFieldRef,
       [&](Parts& p) { Put16(p[kStructPartSubrecs], At(2, S, kStructSrRefField), 40); }},
      {"link to no file", kStructBadFileRef,
       [&](Parts& p) { Put16(p[kStructPartLinks], At(1, L, kStructLkTarget), 4); }},
      {"base file that is none", kStructBadFileRef,
       [&](Parts& p) { Put16(p[kStructPartFiles], At(1, F, kStructFiBaseFile), 9); }},
      {"link to a key the target lacks", kStructBadKeyRef,
       [&](Parts& p) { Put16(p[kStructPartLinks], At(1, L, kStructLkTargetKey), 4); }},
      {"selector subrecord beyond the table", kStructBadSubrecRef,
       [&](Parts& p) { Put16(p[kStructPartSubrecs], At(2, S, kStructSrRefSub), 6); }},
      {"name in a heap that is none", kStructBadHeapRef,
       [&](Parts& p) { Put16(p[kStructPartFiles], At(2, F, kStructFiName), 2); }},
      {"value beyond a heap's end", kStructBadHeapRef,
       [&](Parts& p) { Put16(p[kStructPartSubrecs], At(2, S, kStructSrLow + 2), 32759); }},
      {"field beyond the record size", kStructBadFieldOffset,
       [&](Parts& p) { Put32(p[kStructPartFields], At(13, D, kStructFdOffset), 4184); }},
      {"long text beyond the record size", kStructBadFieldOffset,
       [&](Parts& p) { Put32(p[kStructPartHeader], kStructHdrRecordSize, 4135); }},
  };
  const Parts good = StructBuildParts(Spec());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case damages a fresh copy, so just one check can be the reason for the refusal.
    Parts p = good;
    c.mutate(p);
    Store(s, p);
    EXPECT_EQ(kStructErrDamaged, Hold(s));
    EXPECT_EQ(nullptr, s->structure);
    EXPECT_EQ(nullptr, Current());
    // Preset to a value a quiet hold does not give here, so the 0 below proves that the hold
    // returned instead of aborting.
    int rc = -1;
    EXPECT_EQ(0u, Hold(s, 1, &rc));
    EXPECT_EQ(0, rc);
    const std::string want = "Data structure damaged (code " + std::to_string(c.code) + ")";
    EXPECT_NE(std::string::npos, ErrLog().find(want)) << want;
  }
  // Pieces that do not add up.
  std::vector<StructBuildEntry> entries = StructBuildEntries(good);
  entries.back().data[3] = char(entries.back().data[3] + 1);   // a total one byte longer
  Store(s, entries);
  EXPECT_EQ(kStructErrDamaged, Hold(s));
  StructBuildSpec big = Spec();
  for (int i = 0; i < 300; ++i) big.files[0].subrecs[0].fields.push_back({"F", 4, 2});
  entries = StructBuildEntries(StructBuildParts(big));
  // The length 8 is needed because the key contains zero bytes, at which a plain C string would
  // end. With this entry gone, the fields part is shorter than its total says.
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].key == std::string("\0\0\0\0\0\x03\0\x02", 8)) entries.erase(entries.begin() + long(i));
  Store(s, entries);
  EXPECT_EQ(kStructErrDamaged, Hold(s));
  EXPECT_NE(std::string::npos, ErrLog().find("Data structure damaged (code 2)"));
  // A file lock meets the damage too.
  ASSERT_EQ(0u, filetest::Cmd(s, 0x78, filetest::File(80)).abort);
  EXPECT_EQ(kStructErrDamaged, filetest::Cmd(s, 0x81, filetest::File(80, 1)).abort);
  // No file 30 at all: no header; a file lock finds nothing described.
  ASSERT_EQ(0u, filetest::Cmd(s, 0x7A, filetest::File(kStructFile)).abort);
  EXPECT_EQ(kStructErrDamaged, Hold(s));
  const filetest::Res lock = filetest::Cmd(s, 0x81, filetest::File(80, 1));
  EXPECT_EQ(0u, lock.abort);
  // Unlike the hold just above, the lock does not abort when file 30 is absent; it reports the
  // missing description as its value.
  EXPECT_EQ(kFileNotDescribed, lock.value);
  // Repaired: the next hold loads it.
  Store(s, good);
  EXPECT_EQ(0u, Hold(s));
  EXPECT_NE(nullptr, s->structure);
}

TEST_F(StructDictTest, ReloadKeepsTheOldForItsHoldersUntilTheirNextRequest) {
  SrvSession* b = t.Session(1);
  Store(s, StructBuildParts(Spec(1)));
  ASSERT_EQ(0u, Hold(s));
  ASSERT_EQ(0u, Hold(b));
  StructDict* old = s->structure;
  EXPECT_EQ(old, b->structure);
  EXPECT_EQ(2u, old->refs);
  EXPECT_EQ(live0 + 1, StructLiveCount());

  // s is inside a request and b between two when the structure changes.
  StructRelease(b);
  // Release ends the request but leaves the reference, so b still counts in refs when the reload
  // comes.
  EXPECT_EQ(old, b->structure) << "a current structure stays with its session";
  StructBuildSpec changed = Spec(2);
  changed.files[0].keys.pop_back();
  Store(b, StructBuildParts(changed));
  t.Bind(b);
  ASSERT_EQ(0u, TestRequest([&] { StructReload(b); }));
  StructDict* fresh = Current();
  ASSERT_NE(old, fresh);
  EXPECT_EQ(2u, fresh->serial);
  EXPECT_EQ(live0 + 2, StructLiveCount()) << "the old one lives while held";

  ASSERT_EQ(0u, Hold(s));
  // The hold from the start of the test was not released, so this one is a nested hold and must
  // not switch to the new structure.
  EXPECT_EQ(old, s->structure) << "within a request the structure stays";
  StructRelease(s);
  EXPECT_EQ(nullptr, s->structure) << "an outdated structure goes at the request's end";
  // The reference left is b's. It keeps the old structure alive until b's next hold swaps it for
  // the current one.
  EXPECT_EQ(1u, old->refs);
  ASSERT_EQ(0u, Hold(b));
  EXPECT_EQ(fresh, b->structure) << "the next request moves to the current one";
  EXPECT_EQ(live0 + 1, StructLiveCount()) << "the last holder freed the old one";
  ASSERT_EQ(0u, Hold(s));
  EXPECT_EQ(fresh, s->structure);
  EXPECT_EQ(2u, fresh->refs);

  // The same serial again (or none) is a new structure all the same.
  Store(s, StructBuildParts(changed));
  // Both structures carry serial 2, so sessions have to notice the change by the structure itself,
  // not by comparing serials.
  ASSERT_EQ(0u, TestRequest([&] { StructReload(b); }));
  StructRelease(s);
  ASSERT_EQ(0u, Hold(s));
  EXPECT_EQ(Current(), s->structure);
  EXPECT_EQ(live0 + 2, StructLiveCount()) << "b still holds the one before";
  // Drops b's reference at once. It was the last one on a replaced structure, so the live count
  // falls by one.
  StructUnref(b, 1);
  EXPECT_EQ(live0 + 1, StructLiveCount());

  // A failed reload leaves none; the session's next hold tries again.
  Store(s, std::vector<StructBuildEntry>{});
  t.Bind(b);
  EXPECT_EQ(kStructErrDamaged, TestRequest([&] { StructReload(b); }));
  EXPECT_EQ(nullptr, Current());
  Store(s, StructBuildParts(Spec(3)));
  // Needed before the hold: without it s would count as inside its request and keep the structure
  // it has. As the area has no current one now, the release drops the last reference.
  StructRelease(s);
  ASSERT_EQ(0u, Hold(s));
  EXPECT_EQ(3u, s->structure->serial);
  EXPECT_EQ(live0 + 1, StructLiveCount());
}

TEST_F(StructDictTest, ErrorLogAndFileLocksUseTheCurrentStructure) {
  Store(s, StructBuildParts(Spec()));
  uint32_t number = 82;
  int key = 0;
  // The call must leave number at 82 when it finds nothing, since the same variable is passed
  // again after the load. There it goes in as a tree and comes out as file 80.
  EXPECT_EQ(0, SrvLogTreeToFileKey(t.a, &number, &key)) << "nothing loaded yet";
  for (uint16_t f : {80, 81, 82, 84, 90})
    ASSERT_EQ(0u, filetest::Cmd(s, 0x78, filetest::File(f)).abort);
  // The lock loads the structure: file 80 locks its data and key trees.
  filetest::Args x = filetest::File(80, 1);
  filetest::Res r = filetest::Cmd(s, 0x81, x);
  ASSERT_EQ(0u, r.abort);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(kFileLockDone, r.value);
  EXPECT_EQ(80, s->file) << "the request's fields are as they were";
  x = filetest::File(95, 1);
  EXPECT_EQ(kFileNotDescribed, filetest::Cmd(s, 0x81, x).value);
  x = filetest::File(80, 1);
  // File 80 has three keys, so 4 is the first number without one.
  x.key = 4;
  EXPECT_EQ(kFileNoKey, filetest::Cmd(s, 0x81, x).value);
  ASSERT_EQ(1, SrvLogTreeToFileKey(t.a, &number, &key));
  EXPECT_EQ(80u, number);
  EXPECT_EQ(2, key);
  // The log turns tree 84 into file and key through the loaded structure; 84 is the tree of key 3.
  EXPECT_EQ(kTreeErrDamaged, TestRequest([&] { SrvLogErrorArgs(t.a, kTreeErrDamaged, 84, -2); }));
  EXPECT_NE(std::string::npos, ErrLog().find("Segment structure damaged (file 80, key 3)"));
}

// Sixteen sessions on their own threads hold, read and release the
// structure in a loop while another rewrites file 30 and reloads it: each
// sees one structure from its hold to its release, and every replaced one
// is freed by its last holder.
TEST_F(StructDictTest, SixteenSessionsThroughRepeatedReloads) {
  constexpr int kSessions = 16, kReloads = 40;
  // The structure of serial n describes file 80 with n % 3 + 1 keys.
  auto spec = [](uint32_t n) {
    StructBuildSpec sp = Spec(n);
    // Serial 1000 gives 2 keys, 1001 gives 3, 1002 gives 1. Neighbouring serials differ in key
    // count, so a session that saw the serial of one structure with the tables of the next would
    // notice.
    sp.files[0].keys.resize(n % 3 + 1);
    return sp;
  };
  Store(s, StructBuildParts(spec(1000)));
  ASSERT_EQ(0u, Hold(s));
  // The main session keeps no reference, otherwise the count of 0 at the end could not be reached.
  StructUnref(s, 1);
  std::vector<SrvSession*> ss;
  for (int i = 1; i <= kSessions; ++i) ss.push_back(t.Session(i));
  t.Bind(s);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, holds{0};
  std::vector<std::thread> th;
  for (SrvSession* x : ss)
    th.emplace_back([&, x] {
      // Each worker enters its own thread id for its session, as the sessions were created on the
      // main thread.
      t.a->threadIds[x->slot].store(SysThreadId());
      while (!stop.load()) {
        const SrvErrCode rc = TestRequest([&] { StructHold(x, 0); });
        if (rc != 0 || x->structure == nullptr) {
          ++bad;
          break;
        }
        const StructDict* st = x->structure;
        const uint32_t serial = st->serial;
        const StructFileRec* f = StructFileByNumber(st, 80);
        if (!f || f->keyCount != serial % 3 + 1 || st->layoutSize < 8) ++bad;
        // The second hold returns 1 for a structure already held and must keep the same pointer,
        // even if a reload came in between.
        if (StructHold(x, 0) != 1 || x->structure != st) ++bad;
        // Touches the last byte of the layout, so the session's buffer must fit the structure it
        // holds now, not an earlier one.
        x->recBuf[st->layoutSize - 1] = 1;
        StructRelease(x);
        ++holds;
      }
      // Release leaves a current structure with its session, so the reference has to be dropped
      // explicitly before the thread ends.
      StructUnref(x, 1);
    });
  for (int n = 1; n <= kReloads; ++n) {
    Store(s, StructBuildParts(spec(uint32_t(1000 + n))));
    ASSERT_EQ(0u, TestRequest([&] { StructReload(s); }));
    // Waits for sixteen more holds in total, not one from each session, so that sessions run
    // between two reloads. A worker that fails leaves its loop and raises bad, which also ends
    // this wait.
    const int until = holds.load() + kSessions;
    while (holds.load() < until && bad.load() == 0) std::this_thread::yield();
  }
  stop = true;
  for (auto& x : th) x.join();
  EXPECT_EQ(0, bad.load());
  EXPECT_EQ(live0 + 1, StructLiveCount()) << "only the current one is left";
  // The area alone keeps the current structure now, and Destroy in TearDown must free it.
  EXPECT_EQ(0u, Current()->refs);
}

}  // namespace
