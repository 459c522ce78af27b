// areafile_test.cpp - the area files: names, the segment-to-file map,
// checked segment I/O, every open result from a crafted file, two openers
// of one area (another process, another area entry), the crash path and
// its files, the 'D' upgrade, a new area from the builder, 't' and 'u'.
#include "engine/areafile.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/enghooks.h"
#include "engine/tests/engtest.h"
#include "foundation/file.h"
#include "foundation/systime.h"
#include "platform/pf_winerr.h"
#include "srvcore/areaentry.h"
#include "testing/child.h"
#include "testing/faultfile.h"

namespace {

// Reads, changes and writes back the header of file1 (CRC recomputed).
void PatchHeader(const std::string& file1, const std::function<void(SrvAreaHeader&)>& fn) {
  // Opening for both reading and writing, without truncation, keeps everything behind the header
  // as it was.
  std::fstream f(file1, std::ios::in | std::ios::out | std::ios::binary);
  uint8_t disk[kAreaHeaderSize];
  f.read(reinterpret_cast<char*>(disk), sizeof disk);
  SrvAreaHeader h;
  AreaHeaderUnseal(disk, &h);
  fn(h);
  // Sealing after the change gives the patched header a matching checksum, so an open gets to
  // judge the changed field itself.
  AreaHeaderSeal(&h, disk);
  // The stream has one position for reading and writing, and the read left it behind the header.
  // Without the seek the new header would land after the old one.
  f.seekp(0);
  f.write(reinterpret_cast<const char*>(disk), sizeof disk);
}

// A file shorter than a header gives an all-zero header instead of reading beyond the string.
SrvAreaHeader DiskHeader(const std::string& file1) {
  std::string s = TestReadFile(file1);
  SrvAreaHeader h{};
  if (s.size() >= kAreaHeaderSize) AreaHeaderUnseal(reinterpret_cast<const uint8_t*>(s.data()), &h);
  return h;
}

// Replaces what an existing file held. The temporary stream closes at the end of the statement, so
// the text is in the file when the function returns.
void Touch(const std::string& path, const std::string& text = "x") { std::ofstream(path) << text; }

// ---- names and the map ----

TEST(AreaNames, FilesAndCompanions) {
  AreaSettings c;
  // The last part of the first entry, "shop", becomes the name of every file, and its directory
  // serves the files up to the next configured one. Backslashes come out as slashes.
  std::strcpy(c.ca[0], "\\data\\shop");
  std::strcpy(c.ca[2], "/ext");     // CA3: a directory
  std::strcpy(c.ca[4], "/more/");   // CA5 ends in its separator
  struct Case { int n; const char* want; };
  // A file without a directory of its own takes the nearest one configured before it: file 2 uses
  // that of CA1, file 4 that of CA3, file 8 that of CA5.
  const Case kCases[] = {
      {1, "/data/shop.ca1"}, {2, "/data/shop.ca2"}, {3, "/ext/shop.ca3"},
      {4, "/ext/shop.ca4"},  {5, "/more/shop.ca5"}, {8, "/more/shop.ca8"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.n);
    char out[kAreaNameSize];
    ASSERT_EQ(0, AreaFileName(c, k.n, out, sizeof out));
    EXPECT_STREQ(k.want, out);
  }
  // "/data/shop.ca1" needs 15 bytes with its terminator. In 10 the call has to fail, not hand out
  // a shortened name.
  char small[10];
  EXPECT_EQ(-1, AreaFileName(c, 1, small, sizeof small));
  char out[kAreaNameSize];
  // File numbers run from 1 to 8, so 0 and 9 are the nearest wrong ones on either side.
  EXPECT_EQ(-1, AreaFileName(c, 0, out, sizeof out));
  EXPECT_EQ(-1, AreaFileName(c, 9, out, sizeof out));

  SrvInstance* a = new SrvInstance{};
  std::strcpy(c.tempPath, "\\tmp\\logs");
  // AreaInit builds the names of the companions along with those of the area files; those in the
  // engine's part follow tempPath, with the base name "shop" added.
  ASSERT_EQ(0, AreaInit(a, c));
  EXPECT_STREQ("/data/shop", a->basePath);
  EXPECT_STREQ("/ext/shop.ca3", a->fileNames[2]);
  EXPECT_STREQ("/tmp/logs/shop", a->eng->logBase);
  EXPECT_STREQ("/tmp/logs/shop.trs", a->eng->trsName);
  EXPECT_STREQ("/tmp/logs/shop.tmp", a->eng->tmpName);
  EXPECT_STREQ("/tmp/logs/shop.tlx", a->eng->tlxName);
  EXPECT_STREQ("/tmp/logs/shop.tl3", a->eng->tlName[2]);
  AreaFree(a);

  // The same instance is set up a second time after AreaFree, now with no temporary path.
  c.tempPath[0] = 0;
  ASSERT_EQ(0, AreaInit(a, c));
  EXPECT_STREQ("/data/shop.trs", a->eng->trsName);   // beside area file 1
  AreaFree(a);

  std::memset(c.ca[0], 'x', 125);   // 125 + ".ca1" does not fit 127
  c.ca[0][125] = 0;
  EXPECT_EQ(-1, AreaInit(a, c));
  // AreaFree follows the failed AreaInit as well, so it must cope with an instance that was not
  // fully set up.
  AreaFree(a);
  delete a;
}

TEST(AreaMap, SegmentToFileAndOffset) {
  // ends[i] is the last segment, inclusive, of file i counted from 0; kAreaLastFile leaves the
  // last file open-ended. Here file 0 holds segments 1 to 10, file 1 holds 11 to 20, file 2 the
  // rest.
  SrvAreaHeader h{};
  h.ends[0] = 10;
  h.ends[1] = 20;
  h.ends[2] = kAreaLastFile;
  struct Case { uint32_t seg; int file; uint64_t off; };
  // Offsets count from the start of the segment's own file in steps of 2048. Segment 20 is the
  // tenth of file 1, so it lies at 9 * 2048 = 18432. The pairs 10/11 and 20/21 test both sides of
  // each border.
  const Case kCases[] = {
      {1, 0, 0},  {2, 0, 2048}, {10, 0, 9 * 2048}, {11, 1, 0},
      {20, 1, 9 * 2048}, {21, 2, 0}, {5000, 2, (5000 - 21) * 2048ull},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.seg);
    uint64_t off = 0;
    EXPECT_EQ(k.file, AreaSegmentPlace(h, k.seg, &off));
    EXPECT_EQ(k.off, off);
  }
  uint64_t off;
  // Segments are numbered from 1, so 0 has no place in any file.
  EXPECT_EQ(-1, AreaSegmentPlace(h, 0, &off));
}

// ---- open results ----

struct OpenCase {
  const char* what;
  // Runs after the area was built and before it is opened; it may change the file on disk or the
  // settings in t.cfg.
  std::function<void(TestArea&)> prepare;
  int want;
};

TEST(AreaOpen, ResultOfEveryCraftedFile) {
  const OpenCase kCases[] = {
      {"a new area", [](TestArea&) {}, kAreaOpenOk},
      {"mark not 7", [](TestArea& t) { PatchHeader(t.File1(), [](SrvAreaHeader& h) { h.mark = '8'; }); },
       kAreaOpenBadHeader},
      {"format G", [](TestArea& t) { PatchHeader(t.File1(), [](SrvAreaHeader& h) { h.format = 'G'; }); },
       kAreaOpenBadHeader},
      {"charset 2", [](TestArea& t) { PatchHeader(t.File1(), [](SrvAreaHeader& h) { h.charset = 2; }); },
       kAreaOpenBadHeader},
      {"kind 1", [](TestArea& t) { PatchHeader(t.File1(), [](SrvAreaHeader& h) { h.flags |= 1; }); },
       kAreaOpenBadHeader},
      {"kind 2 is fine", [](TestArea& t) { PatchHeader(t.File1(), [](SrvAreaHeader& h) { h.flags |= 2; }); },
       kAreaOpenOk},
      {"file shorter than a header",
       [](TestArea& t) {
         tSysHandle f;
         ASSERT_EQ(0, SysFileOpen(&f, t.File1().c_str(), kSysFileRead | kSysFileWrite));
         // Cutting the file leaves too little for a header, so the open has to notice the short
         // read before it looks at any field.
         SysFileTruncate64(f, 100);
         SysFileClose(f);
       },
       kAreaOpenBadHeader},
      {"locked", [](TestArea& t) { PatchHeader(t.File1(), [](SrvAreaHeader& h) { h.flags |= 0x100; }); },
       kAreaOpenLocked},
      {"locked, opened for hot-standby activation",
       [](TestArea& t) {
         // The same flag as in the case before; the setting alone turns the refusal into a
         // successful open.
         PatchHeader(t.File1(), [](SrvAreaHeader& h) { h.flags |= 0x100; });
         t.cfg.hsbActivation = 1;
       },
       kAreaOpenOk},
      {"left open and not recoverable",
       [](TestArea& t) {
         // Both marks are needed for the refusal: the next two cases set 0x200 alone and charset
         // 51 alone, and each of those opens.
         PatchHeader(t.File1(), [](SrvAreaHeader& h) {
           h.charset = 51;
           h.flags |= 0x200;
         });
       },
       kAreaOpenLocked},
      {"not recoverable but closed", [](TestArea& t) {
         PatchHeader(t.File1(), [](SrvAreaHeader& h) { h.flags |= 0x200; }); },
       kAreaOpenOk},
      {"left open", [](TestArea& t) { PatchHeader(t.File1(), [](SrvAreaHeader& h) { h.charset = 51; }); },
       kAreaOpenOk},
      {"file 2 missing", [](TestArea& t) { PatchHeader(t.File1(), [](SrvAreaHeader& h) { h.ends[0] = 100; }); },
       kAreaOpenFiles},
      {"swap file cannot be made",
       [](TestArea& t) { std::strcpy(t.cfg.tempPath, t.dir.File("no-such-dir").c_str()); },
       kAreaOpenInUse},
  };
  for (const OpenCase& k : kCases) {
    SCOPED_TRACE(k.what);
    // Each case gets an area of its own, so neither a patched header nor a changed setting reaches
    // the next one.
    TestArea t;
    t.Build();
    k.prepare(t);
    EXPECT_EQ(k.want, t.Open());
    if (k.want != kAreaOpenOk) {
      EXPECT_FALSE(TestFileExists(t.Base() + ".trs"));   // nothing left behind
      EXPECT_FALSE(TestFileExists(t.Base() + ".tmp"));
    }
  }
}

// Result 42: a part set up late fails; everything is given back, so the
// area opens at the next try.
TEST(AreaOpen, SetupFailureGives42AndCleansUp) {
  // Static, because the hook is a plain function pointer and its lambda can capture nothing. The
  // count makes the first load fail and later ones succeed.
  static int calls = 0;
  EngFileTableHooks ft{};
  ft.load = [](SrvInstance*) { return ++calls == 1 ? 1 : 0; };
  EngSetFileTableHooks(&ft);
  TestArea t;
  t.Build();
  EXPECT_EQ(kAreaOpenSetup, t.Open());
  EXPECT_FALSE(TestFileExists(t.Base() + ".trs"));
  EXPECT_FALSE(TestFileExists(t.Base() + ".tmp"));
  // Calls AreaOpen directly on the instance that has just failed, which shows that the failed open
  // gave back its locks and files.
  EXPECT_EQ(kAreaOpenOk, AreaOpen(t.a, AreaAccessNormal()));
  EXPECT_TRUE(TestFileExists(t.Base() + ".trs"));
  EXPECT_TRUE(TestFileExists(t.Base() + ".tmp"));
  t.Close();
  EXPECT_FALSE(TestFileExists(t.Base() + ".trs"));
  EXPECT_FALSE(TestFileExists(t.Base() + ".tmp"));
  // The hooks are set for the whole process. Left in place, this test's load hook would also run
  // in the tests that follow.
  EngSetFileTableHooks(nullptr);
}

// ---- two openers ----

TEST(AreaOpen, SecondAreaEntryOnTheSameFilesGets53) {
  TestArea one;
  one.Build();
  ASSERT_EQ(kAreaOpenOk, one.Open());
  SrvSession* s = one.Session(0);
  // A second entry with another TempPath: another ".trs", so only the lock
  // on ".ca1" keeps it off.
  TestArea two;
  // The second area is never built: its first path points at the files of the first, while its
  // companions go to its own directory.
  std::strcpy(two.cfg.ca[0], one.Base().c_str());
  std::strcpy(two.cfg.tempPath, two.dir.path().c_str());
  EXPECT_EQ(kAreaOpenInUse, two.Open());
  EXPECT_FALSE(TestFileExists(two.dir.File("area.trs")));
  // Torn down while the first area is still open, so the checks below would show if this took
  // anything away from it.
  two.Destroy();
  // The first one is unharmed: it changes, flushes and closes as before.
  std::vector<uint8_t> img = TestImage(7, "first");
  // TestRequest gives 0 when the request ended without an error. Inside it, a segment is read into
  // a cache frame, the frame gets the new image, and the commit completes the change.
  EXPECT_EQ(0u, TestRequest([&] {
    s->eng->level = 1;
    int32_t f = SegReadCache(s, 10);
    SegWriteCache(s, f, img.data());
    TestCommit(s);
  }));
  EXPECT_TRUE(TestFileExists(one.Base() + ".trs"));
  one.Close();
  // Read after Close, when the final flush has brought the changed frame to the file. The
  // comparison starts behind the segment header and so covers content alone.
  std::string seg = TestSegment(TestReadFile(one.File1()), 10);
  EXPECT_EQ(0, std::memcmp(seg.data() + kSegHeaderSize, img.data() + kSegHeaderSize, 100));
  EXPECT_EQ(1, DiskHeader(one.File1()).charset);   // closed
}

TEST(AreaOpen, SecondProcessGets53AndTheFirstIsUnharmed) {
  TestArea one;
  one.Build();
  ASSERT_EQ(kAreaOpenOk, one.Open());
  // Taken before the second opener tries, so that a ".trs" emptied or rewritten by it shows up as
  // a difference later.
  const std::string trsBefore = TestReadFile(one.Base() + ".trs");
  const std::string base = one.Base();
  // The open result travels back as the child's return value. The second area is destroyed in the
  // child, so its cleanup is part of what the first area must survive.
  int child = TestRunInChild([&] {
    TestArea two;
    std::strcpy(two.cfg.ca[0], base.c_str());
    int rc = two.Open();
    two.Destroy();
    return rc;
  });
  EXPECT_EQ(kAreaOpenInUse, child);
  // Its ".trs" was never emptied or removed, and the area keeps working.
  EXPECT_TRUE(TestFileExists(one.Base() + ".trs"));
  EXPECT_EQ(trsBefore, TestReadFile(one.Base() + ".trs"));
  SrvSession* s = one.Session(0);
  std::vector<uint8_t> img = TestImage(9, "still");
  EXPECT_EQ(0u, TestRequest([&] {
    s->eng->level = 1;
    SegWriteCache(s, SegReadCache(s, 20), img.data());
    TestCommit(s);
  }));
  // This flush puts the change on disk while the area is still open, so the file can be read back
  // before Close.
  EXPECT_EQ(0, SegUpdate(one.a, kSegFlushClose, 1));
  std::string seg = TestSegment(TestReadFile(one.File1()), 20);
  EXPECT_EQ(0, std::memcmp(seg.data() + kSegHeaderSize, img.data() + kSegHeaderSize, 100));
  one.Close(false);
  // Closed: another opener gets in.
  EXPECT_EQ(kAreaOpenOk, TestRunInChild([&] {
    // The same attempt as before, from a new process; it succeeds now because the first area has
    // given up its lock.
    TestArea two;
    std::strcpy(two.cfg.ca[0], base.c_str());
    int rc = two.Open();
    two.Destroy();
    return rc;
  }));
}

// Companion files are made durable in their directory: a sync of the
// directory follows the creation and the removal of ".trs" and ".tmp".
TEST(AreaOpen, DirectorySyncedAfterCompanionFilesComeAndGo) {
  TestArea t;
  t.Build();
  TestFaultPlan plan;
  plan.tracePath = t.dir.File("trace");
  // Tracing spans both Open and Close, since the companion files are created in the one and
  // removed in the other.
  TestFaultStart(plan);
  ASSERT_EQ(kAreaOpenOk, t.Open());
  t.Close();
  TestFaultStop();
  int trs = 0, tmp = 0;
  for (const TestFaultTraceOp& op : TestFaultReadTrace(plan.tracePath)) {
    if (op.kind != 'D') continue;
    // Each comparison adds 1 for a directory sync that names this file. The counts are lower
    // bounds, so further syncs do no harm.
    trs += op.name == "area.trs";
    tmp += op.name == "area.tmp";
  }
  EXPECT_GE(trs, 2);   // created, removed
  EXPECT_GE(tmp, 2);
}

// ---- the crash path ----

TEST(AreaOpen, ReadOnlyOpenOfACrashedAreaKeepsItsLogsAndHeader) {
  TestArea t;
  t.Build();
  // Charset 51 in the header says the area was left open. Together with the marker and the two
  // logs this looks like a crashed area.
  PatchHeader(t.File1(), [](SrvAreaHeader& h) { h.charset = 51; });
  Touch(t.Base() + ".tlx");
  Touch(t.Base() + ".tl1", "images");
  Touch(t.Base() + ".tl2", "older");
  // Taken after the patch, so the comparison at the end covers the open mark too.
  const std::string before = TestReadFile(t.File1());
  t.cfg.readOnly = 1;
  ASSERT_EQ(kAreaOpenOk, t.Open(AreaAccessReadOnly()));
  EXPECT_EQ(-1, t.eng()->roNesting);
  // The crash is noticed but not acted on: leftOpen is set while crashRecovered stays 0.
  EXPECT_EQ(1, t.eng()->leftOpen);
  EXPECT_EQ(0, t.eng()->crashRecovered);   // no rollback in read-only
  t.Close();                               // the final flush writes nothing
  EXPECT_TRUE(TestFileExists(t.Base() + ".tlx"));
  EXPECT_EQ("images", TestReadFile(t.Base() + ".tl1"));
  EXPECT_EQ("older", TestReadFile(t.Base() + ".tl2"));
  // The whole file is compared. As the open mark is still there, a later normal open can still
  // find the crash and use the logs kept above.
  EXPECT_EQ(before, TestReadFile(t.File1()));
}

TEST(AreaOpen, CrashPathDropsTheLogsOnlyAfterARollback) {
  for (bool withRollback : {false, true}) {
    SCOPED_TRACE(withRollback);
    static int rollbacks;
    // Set back on each pass, because a static in the loop body keeps its value from the pass
    // before.
    rollbacks = 0;
    EngTxLogHooks tx{};
    tx.rollback = [](SrvInstance*) {
      ++rollbacks;
      return 0;
    };
    EngSetTxLogHooks(withRollback ? &tx : nullptr);
    TestArea t;
    t.Build();
    // The header is left as built, so the ".tlx" marker alone has to start the crash path.
    Touch(t.Base() + ".tlx");
    Touch(t.Base() + ".tl1", "images");
    ASSERT_EQ(kAreaOpenOk, t.Open());
    EXPECT_EQ(1, t.eng()->markerFound);
    EXPECT_EQ(1, t.eng()->crashRecovered);
    EXPECT_EQ(1, t.eng()->repairAfterOpen);   // no diagnosis part yet
    EXPECT_EQ(withRollback ? 1 : 0, rollbacks);
    // Without a rollback hook the old images were not applied, so marker and log must survive;
    // after a rollback they are used up and go.
    EXPECT_EQ(!withRollback, TestFileExists(t.Base() + ".tlx"));
    EXPECT_EQ(!withRollback, TestFileExists(t.Base() + ".tl1"));
    t.Destroy();
  }
  EngSetTxLogHooks(nullptr);
}

TEST(AreaOpen, CleanOpenRemovesOldLogs) {
  TestArea t;
  t.Build();
  // Logs without a marker, beside a header that says closed, are leftovers and no sign of a crash.
  Touch(t.Base() + ".tl1");
  Touch(t.Base() + ".tl3");
  ASSERT_EQ(kAreaOpenOk, t.Open());
  EXPECT_FALSE(TestFileExists(t.Base() + ".tl1"));
  EXPECT_FALSE(TestFileExists(t.Base() + ".tl3"));
  EXPECT_EQ(0, t.eng()->crashRecovered);
}

TEST(AreaOpen, RepairAfterCrashRunsThroughTheDiagnosisHook) {
  struct Case { int result; uint8_t stillDue; };
  // Result 0 clears the pending repair; result 1 leaves it due and shows up as the number in the
  // "failed (1)" line.
  for (const Case& k : {Case{0, 0}, Case{1, 1}}) {
    static int repairResult;
    repairResult = k.result;
    EngDiagnosisHooks d{};
    d.repairAfterOpen = [](SrvInstance*) { return repairResult; };
    EngSetDiagnosisHooks(&d);
    TestArea t;
    t.Build();
    PatchHeader(t.File1(), [](SrvAreaHeader& h) { h.charset = 51; });
    ASSERT_EQ(kAreaOpenOk, t.Open());
    EXPECT_EQ(k.stillDue, t.eng()->repairAfterOpen);
    t.Close();
    std::string log = TestReadFile(t.Base() + ".err");
    // The start line is expected in both cases; of the two lines that can follow, exactly one must
    // appear, depending on the hook's result.
    EXPECT_NE(std::string::npos, log.find("Automatic Diagnosis & Recover started"));
    EXPECT_EQ(k.result == 0, log.find("Automatic Diagnosis & Recover finished") != std::string::npos);
    EXPECT_EQ(k.result != 0, log.find("Automatic Diagnosis & Recover failed (1)") != std::string::npos);
  }
  EngSetDiagnosisHooks(nullptr);
}

// ---- the configured area ----

TEST(AreaEntry, SettingsFromTheEntry) {
  struct Case { uint32_t cache; uint8_t state; uint32_t wantCache; uint8_t activation; };
  // Cache sizes of 0 and 100 are raised to 512 KB, while 4096 is kept. Of the states tried,
  // kSrvAreaCopyRequested alone turns hot-standby activation on.
  const Case kCases[] = {
      {0, kSrvAreaClosed, 512, 0}, {100, kSrvAreaOpening, 512, 0},
      {4096, kSrvAreaClosed, 4096, 0}, {512, kSrvAreaCopyRequested, 512, 1},
  };
  gSrvSettings.dcaLimit = 64;
  gSrvSettings.debugOptions = 3;
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.cache);
    SrvAreaEntry en;
    en.cache = k.cache;
    en.readOnly = 1;
    en.transactionLog = 3;
    en.state = k.state;
    std::strcpy(en.ca[0], "/d/shop");
    std::strcpy(en.ca[7], "/x8");
    std::strcpy(en.tempPath, "/t");
    AreaSettings c;
    AreaSettingsFromEntry(en, &c);
    EXPECT_EQ(k.wantCache, c.cacheKb);
    EXPECT_EQ(k.activation, c.hsbActivation);
    EXPECT_EQ(1, c.readOnly);
    EXPECT_EQ(3, c.transactionLog);
    EXPECT_EQ(64u, c.dcaLimitMb);
    EXPECT_EQ(3u, c.debugOptions);
    EXPECT_STREQ("/d/shop", c.ca[0]);
    EXPECT_STREQ("/x8", c.ca[7]);
    EXPECT_STREQ("/t", c.tempPath);
  }
  // Puts the process-wide settings back, because other tests in this program read the same object.
  gSrvSettings.dcaLimit = 112;
  gSrvSettings.debugOptions = 0;
}

TEST(AreaEntry, CrashPathAndCheckpointKeepTheEntry) {
  // The hooks have no argument for the entry, so they reach it through this pointer, which must be
  // set before the area opens.
  static SrvAreaEntry* seen;
  static uint8_t stateInRollback;
  static uint32_t flagsInRollback, flagsInFlush;
  EngTxLogHooks tx{};
  // Copies the state and flags while the rollback runs. After the open they have changed again, so
  // they cannot be checked from outside.
  tx.rollback = [](SrvInstance*) {
    stateInRollback = seen->state;
    flagsInRollback = seen->flags;
    return 0;
  };
  tx.start = [](SrvInstance*, int) { flagsInFlush = seen->flags; };
  tx.add = [](SrvInstance*, const uint8_t*, uint32_t) {};
  tx.end = [](SrvInstance*, int) { return 1; };
  EngSetTxLogHooks(&tx);
  TestArea t;
  t.Build();
  PatchHeader(t.File1(), [](SrvAreaHeader& h) { h.charset = 51; });
  SrvAreaEntry en;
  en.cache = 1024;
  en.transactionLog = 1;
  en.state = kSrvAreaOpening;
  std::strcpy(en.ca[0], t.Base().c_str());
  seen = &en;
  // Goes through the steps by hand, with the entry in place of t.cfg: instance, settings from the
  // entry, first file, then the full open. Each step builds on the one before.
  t.a = new SrvInstance{};
  ASSERT_EQ(0, SrvInstanceInit(t.a, en.ca[0]));
  ASSERT_EQ(0, AreaInitEntry(t.a, &en));
  EXPECT_EQ(1024u, t.eng()->cfg.cacheKb);
  ASSERT_EQ(0, AreaOpenFirstFile(t.a, AreaAccessNormal()));
  ASSERT_EQ(kAreaOpenOk, AreaOpen(t.a, AreaAccessNormal()));
  // One frame holds one segment of 2 KB, so 1024 KB give 512 frames.
  EXPECT_EQ(512u, t.eng()->cache.frames);   // 1024 KB
  EXPECT_EQ(kSrvAreaRecovering, stateInRollback);
  EXPECT_EQ(kSrvEntryExclusive | kSrvEntryRecovered, flagsInRollback);
  EXPECT_EQ(kSrvAreaOpening, en.state.load());   // back to "opening" after the crash path
  // The exclusive flag seen during the rollback is gone once the area is open; the recovered flag
  // stays.
  EXPECT_EQ(uint32_t(kSrvEntryRecovered), en.flags.load());
  EXPECT_EQ(1, en.repairAfterOpen.load());        // no diagnosis part: still due
  // A checkpoint flush runs the start hook above, which records the entry's flags in the middle of
  // it.
  ASSERT_EQ(0, SegUpdate(t.a, kSegFlushCheckpoint, 1));
  EXPECT_TRUE(flagsInFlush & kSrvEntryCheckpoint);   // set while the flush runs
  EXPECT_FALSE(en.flags.load() & kSrvEntryCheckpoint);
  t.Destroy();
  EngSetTxLogHooks(nullptr);
}

// ---- header writes ----

TEST(AreaHeaderWrite, FormatDOpensAsEAndIsStoredAsE) {
  TestArea t;
  t.Build();
  // Puts leftovers into fields that the upgrade has to reset, so that the zeros expected below
  // cannot simply be the values the builder wrote.
  PatchHeader(t.File1(), [](SrvAreaHeader& h) {
    h.format = 'D';
    h.reserved28 = 0x1234;
    h.flags = 0x00FF0000;   // a 'D' header's flag word means nothing
    h.stamp = 0;
  });
  // A lower bound for the stamp: the patch set it to 0, so a value from this moment on must have
  // been written by the upgrade.
  const uint64_t before = SysTimeNow();
  ASSERT_EQ(kAreaOpenOk, t.Open());
  // The header in memory is already 'E' after the open; the checks further down look at what
  // reached the disk.
  EXPECT_EQ('E', t.eng()->hdr.format);
  t.Close();
  std::string file = TestReadFile(t.File1());
  EXPECT_EQ(1, AreaHeaderCrcOk(reinterpret_cast<const uint8_t*>(file.data())));
  SrvAreaHeader h = DiskHeader(t.File1());
  EXPECT_EQ('E', h.format);
  EXPECT_EQ(0, h.reserved28);
  EXPECT_EQ(0u, h.flags);
  EXPECT_GE(h.stamp, before);
  EXPECT_EQ(kAreaBuildCharset, h.charset);   // closed
}

TEST(AreaHeaderWrite, StatesAndMemoryFlags) {
  TestArea t;
  t.Build();
  ASSERT_EQ(kAreaOpenOk, t.Open());
  // Both flags are set in memory alone. They must be masked out of each write to disk and still be
  // there at the end.
  t.eng()->hdr.flags |= kAreaFlagStamp | kAreaFlagMemory;
  // A small value that no real time gives, so a kept stamp (5) and a new one (greater than 5) can
  // be told apart.
  t.eng()->hdr.stamp = 5;
  struct Case { int state; int stamp; uint8_t charset; uint32_t openFlag; bool stamped; };
  const Case kCases[] = {
      {kAreaStateOpen, 0, 51, kAreaFlagOpen, false},
      {kAreaStateClosed, 0, 1, 0, false},
      {kAreaStateOpen, 1, 51, kAreaFlagOpen, true},
      {0, 0, 0, kAreaFlagOpen, false},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.state);
    ASSERT_EQ(0, SegWriteAreaHeader(t.a, k.state, k.stamp));
    SrvAreaHeader h = DiskHeader(t.File1());
    EXPECT_EQ(k.charset, h.charset);
    EXPECT_EQ(k.openFlag, h.flags);   // 0x20 and 0x40 never reach the disk
    // A write that asks for a stamp must renew it. For an open state without that request the 5
    // must come back; in the other two cases the stamp is not checked.
    if (k.stamped) {
      EXPECT_GT(h.stamp, 5u);
    } else if (k.state == kAreaStateOpen) {
      EXPECT_EQ(5u, h.stamp);
    }
  }
  // The header in memory keeps the two flags through all four writes. The open flag comes from the
  // last case, whose state 0 also sets it.
  EXPECT_EQ(kAreaFlagStamp | kAreaFlagMemory | kAreaFlagOpen, t.eng()->hdr.flags);
}

TEST(AreaHeaderWrite, ProtectedFieldOfFormatFSurvivesReadAndWrite) {
  TestArea t;
  AreaBuildSpec spec;
  spec.format = 'F';
  t.Build(spec);
  ASSERT_EQ(kAreaOpenOk, t.Open());
  EXPECT_STREQ("", reinterpret_cast<char*>(t.eng()->hdr.prot));
  std::strcpy(reinterpret_cast<char*>(t.eng()->hdr.prot), "keep me");
  t.eng()->hdr.flags |= kAreaFlagStamp;
  t.Close();
  t.Destroy();
  SrvAreaHeader disk = DiskHeader(t.File1());
  // All 64 bytes of the stored field are in use, without a terminator, whereas the form in memory
  // is an ordinary C string.
  EXPECT_EQ(nullptr, std::memchr(disk.prot, 0, 64));   // stored as Base64
  ASSERT_EQ(kAreaOpenOk, t.Open());
  EXPECT_STREQ("keep me", reinterpret_cast<char*>(t.eng()->hdr.prot));
  t.Destroy();
  // A stored form that does not decode is written back unchanged.
  PatchHeader(t.File1(), [](SrvAreaHeader& h) { std::memset(h.prot, 'A', 64); });
  ASSERT_EQ(kAreaOpenOk, t.Open());
  t.Close();
  SrvAreaHeader after = DiskHeader(t.File1());
  // Built with an explicit length, because the 64 stored characters have no terminating zero.
  EXPECT_EQ(std::string(64, 'A'), std::string(reinterpret_cast<char*>(after.prot), 64));
}

// ---- segment I/O ----

TEST(AreaSegmentIo, ShortReadsAndWritesAreErrors) {
  TestArea t;
  AreaBuildSpec spec;
  spec.segments = 16;
  t.Build(spec);
  ASSERT_EQ(kAreaOpenOk, t.Open());
  uint8_t buf[kSegSize];
  EXPECT_EQ(0, SegReadWriteSegment(t.a, 16, kSegIoWhole, buf));
  // Segment 17 is the first one past the end of a 16-segment file. A read that gets nothing there
  // must be reported as an error, not as an empty segment.
  EXPECT_EQ(-kWinErrHandleEof, SegReadWriteSegment(t.a, 17, kSegIoWhole, buf));
  EXPECT_EQ(-kWinErrHandleEof, SegReadWriteSegment(t.a, 100, 0, buf));   // the first 32 bytes
  EXPECT_EQ(-kWinErrInvalidParameter, SegReadWriteSegment(t.a, 0, kSegIoWhole, buf));
  uint64_t before = t.eng()->bytesRead;
  // Without kSegIoWhole just the 32-byte segment header is read, and the byte counter must grow by
  // that much and not by a full segment.
  EXPECT_EQ(0, SegReadWriteSegment(t.a, 2, 0, buf));
  EXPECT_EQ(before + 32, t.eng()->bytesRead);
  // A write the disk cuts short is an error too.
  TestFaultPlan plan;
  // The first write after the start is cut to 100 of its 2048 bytes. The segment write must report
  // this as a full disk.
  plan.action = TestFaultAction::kShort;
  plan.counts = TestFaultCount::kWrites;
  plan.n = 1;
  plan.keepBytes = 100;
  TestFaultStart(plan);
  EXPECT_EQ(-kWinErrDiskFull, SegReadWriteSegment(t.a, 5, kSegIoWrite | kSegIoWhole, buf));
  TestFaultStop();
  // A position write cuts the file there (ftruncate).
  EXPECT_EQ(0, SegReadWriteSegment(t.a, 9, kSegIoWrite | kSegIoPosition, nullptr));
  // Segment 9 begins at 8 * 2048 = 16384, so that is the file's new length and segments 1 to 8
  // remain.
  EXPECT_EQ(8u * kSegSize, TestReadFile(t.File1()).size());
}

TEST(AreaSegmentIo, ReadRunWindowStopsAtTheFileEnd) {
  TestArea t;
  AreaBuildSpec spec;
  spec.segments = 40;
  t.Build(spec);
  ASSERT_EQ(kAreaOpenOk, t.Open());
  std::vector<uint8_t> buf(31 * kSegSize);
  // The buffer has room for 31 segments and the window starts empty, so the first call has to
  // read.
  AreaRunWindow w{buf.data(), 31, 1, 0};
  const uint8_t* p = AreaReadRun(t.a, &w, 2);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(2u, w.first);
  // A full window: 31 segments from 2 on end at 32.
  EXPECT_EQ(32u, w.last);
  EXPECT_EQ(p + 5 * kSegSize, AreaReadRun(t.a, &w, 7));   // inside: no read
  // 35 lies outside 2 to 32, so the buffer is filled again from there. That makes pointers from
  // the earlier calls stale, which is why p is taken anew.
  p = AreaReadRun(t.a, &w, 35);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(35u, w.first);
  EXPECT_EQ(40u, w.last);   // the file ends there
  // Five segments after 35 is segment 40, the last of the file, so the end of the short window
  // holds real data.
  EXPECT_EQ(kSegTypeFree, SegHeaderGet(p + 5 * kSegSize).type);
  EXPECT_EQ(nullptr, AreaReadRun(t.a, &w, 41));
}

// ---- a new area ----

// Inflates a raw Deflate stream with zlib (the independent reference).
std::vector<uint8_t> Inflate(const std::vector<uint8_t>& in) {
  z_stream z{};
  // Negative window bits tell zlib to expect a raw stream, with no zlib header or trailer.
  EXPECT_EQ(Z_OK, inflateInit2(&z, -15));
  std::vector<uint8_t> out(1 << 20);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size());
  z.next_out = out.data();
  // The whole output has to fit in this one buffer, because Z_FINISH reports Z_STREAM_END in a
  // single call only then.
  z.avail_out = uInt(out.size());
  EXPECT_EQ(Z_STREAM_END, inflate(&z, Z_FINISH));
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

TEST(AreaBuild, NewAreaIsCleanAndOpens) {
  // 8 is the smallest size tried, and RefusesBadSpecsAndExistingFiles shows 7 refused. 4100 and
  // 9000 go beyond the 4096 segments that one map record covers.
  for (uint32_t size : {8u, 512u, 4100u, 9000u}) {
    SCOPED_TRACE(size);
    TestArea t;
    AreaBuildSpec spec;
    spec.segments = size;
    t.Build(spec);
    std::string file = TestReadFile(t.File1());
    ASSERT_EQ(size_t(size) * kSegSize, file.size());
    const uint8_t* disk = reinterpret_cast<const uint8_t*>(file.data());
    EXPECT_EQ(1, AreaHeaderCrcOk(disk));
    SrvAreaHeader h = DiskHeader(t.File1());
    EXPECT_EQ(size, h.size);
    // Segments 1 to 3 are in use, so 8 segments leave 5 free ones. The segments that hold the free
    // table count as free themselves.
    EXPECT_EQ(size - 3, h.freeCount);
    EXPECT_EQ(4u, h.freeStart);
    EXPECT_EQ('7', h.mark);
    EXPECT_EQ('E', h.format);
    EXPECT_EQ(1, h.charset);
    EXPECT_EQ(kAreaLastFile, h.ends[0]);
    EXPECT_EQ(0u, h.ends[1]);
    // Segment 2: the empty directory root; segment 3: numbers 40-16000.
    SegHeader d = SegHeaderGet(disk + kSegSize);
    EXPECT_EQ(kSegTypeRootLeaf, d.type);
    EXPECT_EQ(0, d.tree);
    EXPECT_EQ(0, d.used);
    // Number n is in byte n / 8 with the highest bit first: 16000 / 8 = 2000 with remainder 0
    // gives bit 0x80 of byte 2000.
    const uint8_t* bm = disk + 2 * kSegSize + kSegHeaderSize;
    EXPECT_EQ(0, bm[0]);
    EXPECT_EQ(0, bm[4]);       // 32-39 are system data
    EXPECT_EQ(0xFF, bm[5]);    // 40-47
    EXPECT_EQ(0x80, bm[2000]); // 16000 only
    EXPECT_EQ(0, bm[2001]);
    // The free table: consecutive type-254 segments from 4, with CRC,
    // sequence and links; their data inflates (zlib) to the map records.
    std::vector<uint8_t> stream;
    uint32_t seg = 4;
    for (uint32_t seq = 0;; ++seq, ++seg) {
      const uint8_t* s = disk + size_t(seg - 1) * kSegSize;
      ASSERT_EQ(kSegTypeFreeTable, SegHeaderGet(s).type);
      ASSERT_EQ(2016, SegHeaderGet(s).used);
      uint32_t crc, sq, link, len;
      // The fields lie at unaligned offsets, so they are copied out and not read through a
      // pointer.
      std::memcpy(&crc, s + 22, 4);
      std::memcpy(&sq, s + 26, 4);
      std::memcpy(&link, s + 30, 4);
      std::memcpy(&len, s + 34, 4);
      // The checksum begins after its own field and covers sequence, link, length and the full
      // 2000 bytes of data room: 4 + 4 + 4 + 2000 = 2012. Room behind a shorter piece is included.
      EXPECT_EQ(uint32_t(crc32(0, s + 26, 2012)), crc);
      EXPECT_EQ(seq, sq);
      ASSERT_GE(len, 1u);
      ASSERT_LE(len, 2000u);
      stream.insert(stream.end(), s + 38, s + 38 + len);
      // Leaves the loop before seg is raised, so seg stays at the last segment of the table; the
      // check of the free segments below starts from there.
      if (link == 0) break;
      ASSERT_EQ(seg + 1, link);
    }
    std::vector<uint8_t> map = Inflate(stream);
    uint32_t free = 0;
    size_t p = 0;
    // A record starts with a kind byte and a 4-byte base. Kind 0 ends there and means 4096 free
    // segments; kind 1 adds a bitmap of 4096 bits, so 5 + 512 = 517 bytes; kind 2 ends the map.
    while (p < map.size() && map[p] != 2) {
      uint32_t base;
      std::memcpy(&base, &map[p + 1], 4);
      if (map[p] == 0) {
        free += 4096;
        p += 5;
      } else {
        ASSERT_EQ(1, map[p]);
        // Here the lowest bit of a byte comes first, the other way round from the number bitmap in
        // segment 3.
        for (int i = 0; i < 4096; ++i)
          if (map[p + 5 + size_t(i) / 8] & (1 << (i % 8))) {
            uint32_t n = base + uint32_t(i);
            EXPECT_GE(n, 4u);
            EXPECT_LE(n, size);
            ++free;
          }
        p += 517;
      }
    }
    // The walk must have stopped at the end mark and not by running out of data; the mark is then
    // the last byte.
    ASSERT_LT(p, map.size());
    EXPECT_EQ(p + 1, map.size());
    EXPECT_EQ(size - 3, free);
    // Every other segment is a free one.
    for (uint32_t n = seg + 1; n <= size; ++n) {
      SegHeader f = SegHeaderGet(disk + size_t(n - 1) * kSegSize);
      ASSERT_EQ(kSegTypeFree, f.type) << n;
      ASSERT_EQ(0, f.used) << n;
    }
    // It opens, and closes cleanly again.
    ASSERT_EQ(kAreaOpenOk, t.Open());
    EXPECT_EQ(0, t.eng()->leftOpen);
    t.Close();
    EXPECT_EQ(1, DiskHeader(t.File1()).charset);
  }
}

TEST(AreaBuild, RefusesBadSpecsAndExistingFiles) {
  TestTempDir dir;
  const std::string base = dir.File("x");
  std::string err;
  AreaBuildSpec spec;
  spec.segments = 7;
  EXPECT_EQ(-1, AreaBuildFile(base.c_str(), spec, &err));
  // The spec is made afresh each time, so each refusal comes from the one field that was changed.
  spec = AreaBuildSpec();
  spec.charset = 2;
  EXPECT_EQ(-1, AreaBuildFile(base.c_str(), spec, &err));
  spec = AreaBuildSpec();
  spec.format = 'D';
  EXPECT_EQ(-1, AreaBuildFile(base.c_str(), spec, &err));
  EXPECT_FALSE(TestFileExists(base + ".ca1"));
  spec = AreaBuildSpec();
  ASSERT_EQ(0, AreaBuildFile(base.c_str(), spec, &err));
  const std::string first = TestReadFile(base + ".ca1");
  // The same spec that has just worked is refused now, so the existing file must be the reason;
  // its content must not change.
  EXPECT_EQ(-1, AreaBuildFile(base.c_str(), spec, &err));
  EXPECT_NE(std::string::npos, err.find("exists"));
  EXPECT_EQ(first, TestReadFile(base + ".ca1"));
}

// ---- 't' and 'u' ----

// A free-space double for the growth commands: grows the last file by
// writing free segments and raising the header's size, as the manager does.
struct GrowDouble {
  // The hooks are plain functions without a context of their own, so the double keeps its state in
  // static members.
  static inline SrvInstance* area = nullptr;
  static inline int calls = 0;
  static inline std::vector<std::pair<uint32_t, uint32_t>> added;
  static cSrvSegFreeMgr* Create(SrvInstance* a) {
    area = a;
    // The handle is just the instance pointer under another type. The functions below ignore it
    // and use the static area, so it is never followed as a manager.
    return reinterpret_cast<cSrvSegFreeMgr*>(a);
  }
  static int Grow(cSrvSegFreeMgr*, uint32_t count, int, int) {
    ++calls;
    // New segments begin right after the current last one, and the size is raised only once they
    // have been written.
    uint32_t first = area->eng->hdr.size + 1;
    if (AreaAllocateSegments(area, first, count) != 0) return 0;
    area->eng->hdr.size += count;
    // Must follow the change of hdr.size, so that the engine's separately read size (EngAreaSize)
    // agrees with the header.
    EngAreaSizeChanged(area->eng);
    return 1;
  }
  static int Add(cSrvSegFreeMgr*, uint32_t first, uint32_t count) {
    // Records the range without touching the area. Unlike Grow, which returns 1 for success, this
    // hook reports it with 0.
    added.push_back({first, count});
    return 0;
  }
};

TEST(AreaCommands, GrowTheLastFile) {
  EngFreeSpaceHooks fs{};
  fs.create = &GrowDouble::Create;
  fs.growArea = &GrowDouble::Grow;
  EngSetFreeSpaceHooks(&fs);
  TestArea t;
  AreaBuildSpec spec;
  spec.segments = 100;
  t.Build(spec);
  ASSERT_EQ(kAreaOpenOk, t.Open());
  GrowDouble::calls = 0;
  struct Case { int32_t n; uint32_t kb; int want; uint32_t size; int calls; };
  // The cases run on one area, so size and call count carry over. A segment is 2 KB: 216 KB are
  // 108 segments, 218 KB are 109. From 109 to 1300 there are 1191 missing, made in three calls of
  // 512, 512 and 167, which brings the count to 4.
  const Case kCases[] = {
      {0, 4000, kAreaCmdBadFile, 100, 0},
      {2, 4000, kAreaCmdBadFile, 100, 0},    // file 2 is not the last
      {9, 4000, kAreaCmdBadFile, 100, 0},
      {1, 216, kAreaCmdDone, 100, 0},        // 8 segments missing: nothing
      {1, 100, kAreaCmdDone, 100, 0},        // smaller: nothing
      {1, 218, kAreaCmdDone, 109, 1},        // 9 missing: grown
      {1, 2 * 1300, kAreaCmdDone, 1300, 4},  // 1191 in steps of at most 512
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.kb);
    EXPECT_EQ(k.want, AreaCmdGrowFile(t.a, k.n, k.kb));
    EXPECT_EQ(k.size, t.eng()->hdr.size);
    EXPECT_EQ(k.calls, GrowDouble::calls);
  }
  EXPECT_EQ(1300u * kSegSize, TestReadFile(t.File1()).size());
  EXPECT_EQ(kSegTypeFree, SegHeaderGet(TestSegment(TestReadFile(t.File1()), 1300).data()).type);
  {
    // roNesting is changed under the cache guard, and the guard ends with the block, before the
    // command below runs.
    cEngCacheGuard g(t.eng());
    t.eng()->roNesting = 1;
  }
  // 4000 KB are 2000 segments, more than the 1300 present, so the command has work to do and is
  // turned away by the read-only state alone.
  EXPECT_EQ(kAreaCmdBusy, AreaCmdGrowFile(t.a, 1, 4000));
  {
    cEngCacheGuard g(t.eng());
    t.eng()->roNesting = 0;
  }
  t.Destroy();
  EngSetFreeSpaceHooks(nullptr);
  // Without a free-space manager the growth fails.
  TestArea u;
  u.Build(spec);
  ASSERT_EQ(kAreaOpenOk, u.Open());
  EXPECT_EQ(kAreaCmdGrowFailed, AreaCmdGrowFile(u.a, 1, 4000));
  // 200 KB are the 100 segments the area already has, so this succeeds even without a manager.
  EXPECT_EQ(kAreaCmdDone, AreaCmdGrowFile(u.a, 1, 200));
}

TEST(AreaCommands, AddAFile) {
  EngFreeSpaceHooks fs{};
  fs.create = &GrowDouble::Create;
  fs.addSegments = &GrowDouble::Add;
  EngSetFreeSpaceHooks(&fs);
  GrowDouble::added.clear();
  TestArea t;
  AreaBuildSpec spec;
  spec.segments = 64;
  t.Build(spec);
  const std::string ext = t.dir.File("ext");
  ASSERT_EQ(0, ::mkdir(ext.c_str(), 0755));
  // The directory for file 2 is set before the open, which still finds a single file, as the
  // header names no second one.
  std::strcpy(t.cfg.ca[1], ext.c_str());   // CA2
  ASSERT_EQ(kAreaOpenOk, t.Open());
  EXPECT_EQ(kAreaCmdBadFile, AreaCmdAddFile(t.a, 1));
  EXPECT_EQ(kAreaCmdBadFile, AreaCmdAddFile(t.a, 9));
  EXPECT_EQ(kAreaCmdBadFile, AreaCmdAddFile(t.a, 3));   // file 2 is not the last
  EXPECT_EQ(kAreaCmdDone, AreaCmdAddFile(t.a, 2));
  // The first file now ends at its 64 segments and the second is the open-ended one, with 512
  // segments added to the size.
  EXPECT_EQ(64u, t.eng()->hdr.ends[0]);
  EXPECT_EQ(kAreaLastFile, t.eng()->hdr.ends[1]);
  EXPECT_EQ(64u + 512u, t.eng()->hdr.size);
  EXPECT_EQ(64u + 512u, EngAreaSize(t.eng()));   // what root checks read
  ASSERT_EQ(1u, GrowDouble::added.size());
  // The new segments go to the free-space manager as one range, 65 to 576.
  EXPECT_EQ(65u, GrowDouble::added[0].first);
  EXPECT_EQ(512u, GrowDouble::added[0].second);
  const std::string file2 = ext + "/area.ca2";
  std::string f2 = TestReadFile(file2);
  // 512 segments of 2048 bytes are exactly 1 MiB, so the new file has no header of its own.
  ASSERT_EQ(1u << 20, f2.size());
  for (uint32_t n = 1; n <= 512; ++n)
    ASSERT_EQ(kSegTypeFree, SegHeaderGet(f2.data() + size_t(n - 1) * kSegSize).type) << n;
  EXPECT_EQ(kAreaCmdBadFile, AreaCmdAddFile(t.a, 2));   // file 2 is the last one now
  EXPECT_EQ(kAreaCmdNoName, AreaCmdAddFile(t.a, 3));    // no CA3
  // A change in the new file lands there, and the area opens with it again.
  SrvSession* s = t.Session(0);
  std::vector<uint8_t> img = TestImage(3, "second");
  EXPECT_EQ(0u, TestRequest([&] {
    s->eng->level = 1;
    SegWriteCache(s, SegReadCache(s, 70), img.data());
    TestCommit(s);
  }));
  t.Close();
  t.Destroy();
  f2 = TestReadFile(file2);
  // Segment 70 is the sixth of file 2, which begins with 65, so it lies 5 segments into the file.
  EXPECT_EQ(0, std::memcmp(f2.data() + 5 * kSegSize + kSegHeaderSize, img.data() + kSegHeaderSize, 100));
  // The border between the files is kept in the header of file 1, which the reopen below needs in
  // order to find segment 70.
  EXPECT_EQ(64u, DiskHeader(t.File1()).ends[0]);
  ASSERT_EQ(kAreaOpenOk, t.Open());
  SrvSession* r = t.Session(0);
  EXPECT_EQ(0u, TestRequest([&] {
    int32_t f = SegReadCache(r, 70);
    EXPECT_EQ(0, std::memcmp(SegFrame(t.a, f) + kSegHeaderSize, img.data() + kSegHeaderSize, 100));
  }));
  t.Destroy();
  // An existing file of that name is never overwritten: 5412.
  TestArea u;
  u.Build(spec);
  // With CA2 set to the area's own directory, the name for file 2 is that of the file made on the
  // next line.
  std::strcpy(u.cfg.ca[1], u.dir.path().c_str());
  Touch(u.dir.File("area.ca2"), "precious");
  ASSERT_EQ(kAreaOpenOk, u.Open());
  EXPECT_EQ(kAreaCmdCreateFailed, AreaCmdAddFile(u.a, 2));
  EXPECT_EQ("precious", TestReadFile(u.dir.File("area.ca2")));
  // The failed command must leave the map as it was, with file 1 still the open-ended one.
  EXPECT_EQ(kAreaLastFile, u.eng()->hdr.ends[0]);
  u.Destroy();
  EngSetFreeSpaceHooks(nullptr);
}

// The command forms read the request of the session and answer in value 1.
TEST(AreaCommands, RequestForms) {
  TestArea t;
  AreaBuildSpec spec;
  spec.segments = 64;
  t.Build(spec);
  ASSERT_EQ(kAreaOpenOk, t.Open());
  SrvSession* s = t.Session(0);
  s->con.msg = s->con.buf;
  const uint8_t kb[4] = {0x00, 0x00, 0x10, 0x00};   // 4096 KB
  // The size follows the first 32 bytes of the request, highest byte first. It stays in the buffer
  // for all cases; the request length alone decides whether it counts.
  std::memcpy(s->con.buf + 32, kb, 4);
  struct Case { int32_t n; bool grow; int32_t want; uint32_t len; };
  const Case kCases[] = {
      {3, true, kAreaCmdBadFile, 36}, {1, true, kAreaCmdGrowFailed, 36},   // no free-space manager
      {1, true, kAreaCmdDone, 32},   // no size sent: the buffer's old bytes are not read
      {1, false, kAreaCmdBadFile, 32}, {2, false, kAreaCmdNoName, 32},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.n);
    // The value carries the file number in and the result out, so it has to be set again before
    // each command.
    s->value = k.n;
    s->reqLen = k.len;
    if (k.grow) AreaCmdGrowFile(s);
    else AreaCmdAddFile(s);
    EXPECT_EQ(k.want, s->value);
  }
}

}  // namespace
