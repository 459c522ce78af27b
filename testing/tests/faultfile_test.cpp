// The fault-injecting file layer on real files in child processes: each
// action at the n-th counted call, the groups that count, the directory
// filter, the trace, and what a crash keeps or drops.
#include "testing/faultfile.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "platform/pf_file.h"
#include "platform/pf_winerr.h"
#include "testing/child.h"
#include "testing/tempdir.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

tSysHandle Open(const std::string& path, PfCreate create, uint32_t options = 0) {
  PfFileOpenSpec spec;
  spec.access = kPfAccessRead | kPfAccessWrite;
  spec.create = create;
  spec.options = options;
  tSysHandle h = kSysNullHandle;
  return PfFileOpen(&h, path.c_str(), spec) == 0 ? h : kSysNullHandle;
}

// Writes "aaaa", "bbbb", "cccc", "dddd" at 0, 4, 8, 12, each its own call;
// returns the results, one letter each: 'o' ok, 's' short, 'f' failed.
std::string FourWrites(tSysHandle h) {
  std::string r;
  for (int i = 0; i < 4; ++i) {
    std::string d(4, char('a' + i));
    int rc = PfFileWriteAt(h, d.data(), 4, uint64_t(i) * 4);
    r += rc == 4 ? 'o' : rc > 0 ? 's' : 'f';
  }
  return r;
}

TEST(TestFault, ActionsAtTheNthWrite) {
  struct Case {
    const char* name;
    TestFaultAction action;
    int exit;              // child's exit: 0 finished, else the crash code
    std::string results;   // FourWrites' letters (finished runs only)
    std::string content;
  };
  const Case kCases[] = {
      {"none", TestFaultAction::kNone, 0, "oooo", "aaaabbbbccccdddd"},
      {"fail", TestFaultAction::kFail, 0, "ofoo", std::string("aaaa") + std::string(4, '\0') + "ccccdddd"},
      {"short", TestFaultAction::kShort, 0, "osoo", std::string("aaaabb") + std::string(2, '\0') + "ccccdddd"},
      {"crash", TestFaultAction::kCrash, kTestFaultCrashExit, "", "aaaa"},
      {"tear", TestFaultAction::kTear, kTestFaultCrashExit, "", "aaaabb"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestTempDir dir;
    const std::string file = dir.File("f");
    const std::string out = dir.File("results");
    int rc = TestRunInChild([&] {
      TestFaultPlan plan;
      plan.action = c.action;
      plan.counts = TestFaultCount::kWrites;
      plan.n = 2;
      plan.keepBytes = 2;
      plan.dir = dir.path();
      TestFaultStart(plan);
      tSysHandle h = Open(file, PfCreate::kCreateNew);
      if (!h) return 1;
      std::string r = FourWrites(h);
      TestFaultCounts n = TestFaultGetCounts();
      TestFaultStop();
      PfClose(h);
      std::ofstream(out) << r << ' ' << n.writes << ' ' << n.fired;
      return 0;
    });
    EXPECT_EQ(c.exit, rc);
    if (c.exit == 0) {
      const bool fires = c.action != TestFaultAction::kNone;
      EXPECT_EQ(c.results + " 4 " + (fires ? "1" : "0"), ReadFile(out));
    }
    EXPECT_EQ(c.content, ReadFile(file));
  }
}

TEST(TestFault, FailedCallsOfEachKindReturnThePlansError) {
  TestTempDir dir;
  const std::string file = dir.File("f");
  {
    std::ofstream(file) << "12345678";
  }
  // Counting every call: open (the truncate of kCreateAlways is not used
  // here), set end 1, sync 2, directory sync 3, delete 4.
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    int rc = TestRunInChild([&] {
      TestFaultPlan plan;
      plan.action = TestFaultAction::kFail;
      plan.n = n;
      plan.error = -kWinErrAccessDenied;
      plan.dir = dir.path();
      TestFaultStart(plan);
      tSysHandle h = Open(file, PfCreate::kOpenExisting);
      if (!h) return 10;
      int r[4] = {PfFileSetEnd(h, 4), PfFileFlush(h), PfFileSyncDir(file.c_str()), 0};
      PfClose(h);
      r[3] = PfFileDelete(file.c_str());
      for (int i = 0; i < 4; ++i) {
        int want = i + 1 == n ? -kWinErrAccessDenied : 0;
        if (r[i] != want) return 20 + i;
      }
      return 0;
    });
    EXPECT_EQ(0, rc);
    // Only a refused delete leaves the file (cut by the set end before it).
    if (n == 4) {
      EXPECT_EQ("1234", ReadFile(file));
    }
    std::ofstream(file) << "12345678";
  }
}

TEST(TestFault, CountsOnlyItsGroupAndDirectory) {
  TestTempDir dir, other;
  const std::string trace = other.File("trace");
  int rc = TestRunInChild([&] {
    TestFaultPlan plan;
    plan.action = TestFaultAction::kCrash;
    plan.counts = TestFaultCount::kSyncs;
    plan.n = 2;
    plan.dir = dir.path();
    plan.tracePath = trace;
    TestFaultStart(plan);
    tSysHandle elsewhere = Open(other.File("g"), PfCreate::kCreateNew);
    tSysHandle h = Open(dir.File("f"), PfCreate::kCreateNew);
    for (int i = 0; i < 3; ++i) {
      PfFileWriteAt(elsewhere, "x", 1, 0);
      PfFileFlush(elsewhere);   // other directory: never counted
      PfFileWriteAt(h, "BSTDxyz", 7, uint64_t(i) * 7);
      PfFileFlush(h);           // the second one ends the process
    }
    return 0;
  });
  EXPECT_EQ(kTestFaultCrashExit, rc);
  EXPECT_EQ(std::string("BSTDxyzBSTDxyz"), ReadFile(dir.File("f")));
  auto ops = TestFaultReadTrace(trace);
  ASSERT_EQ(2u, ops.size());   // only syncs are counted, and traced
  EXPECT_EQ(1, ops[0].seq);
  EXPECT_EQ('S', ops[0].kind);
  EXPECT_EQ("f", ops[0].name);
  EXPECT_EQ(2, ops[1].seq);
}

TEST(TestFault, TraceRecordsEveryCountedCall) {
  TestTempDir dir, other;
  const std::string trace = other.File("trace");
  int rc = TestRunInChild([&] {
    TestFaultPlan plan;
    plan.dir = dir.path();
    plan.tracePath = trace;
    TestFaultStart(plan);
    tSysHandle h = Open(dir.File("log.tl1"), PfCreate::kCreateAlways);
    PfFileWriteAt(h, "TERM....", 8, 65536);
    PfFileFlush(h);
    PfClose(h);
    PfFileSyncDir(dir.File("log.tl1").c_str());
    PfFileDelete(dir.File("log.tl1").c_str());
    return 0;
  });
  EXPECT_EQ(0, rc);
  auto ops = TestFaultReadTrace(trace);
  ASSERT_EQ(5u, ops.size());
  const char kKinds[] = {'E', 'W', 'S', 'D', 'X'};
  for (size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(int(i) + 1, ops[i].seq);
    EXPECT_EQ(kKinds[i], ops[i].kind);
    EXPECT_EQ("log.tl1", ops[i].name);
  }
  EXPECT_EQ(65536u, ops[1].off);
  EXPECT_EQ(8u, ops[1].n);
  EXPECT_EQ("TERM", ops[1].head);
}

// A crash with dropUnsynced keeps exactly what was synced or written
// through; without it every write stays.
TEST(TestFault, CrashDropsWhatWasNotDurable) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop);
    TestTempDir dir;
    {
      std::ofstream(dir.File("old")) << "old content";
    }
    int rc = TestRunInChild([&]() -> int {
      TestFaultPlan plan;
      plan.dropUnsynced = drop;
      plan.dir = dir.path();
      TestFaultStart(plan);
      tSysHandle a = Open(dir.File("a"), PfCreate::kCreateNew);
      PfFileWriteAt(a, "synced", 6, 0);
      PfFileFlush(a);
      PfFileWriteAt(a, "-lost", 5, 6);
      PfClose(a);
      tSysHandle b = Open(dir.File("b"), PfCreate::kCreateNew, kPfOptWriteThrough);
      PfFileWriteAt(b, "through", 7, 0);
      PfClose(b);
      tSysHandle old = Open(dir.File("old"), PfCreate::kCreateAlways);   // emptied, unsynced
      PfFileWriteAt(old, "new", 3, 0);
      PfClose(old);
      tSysHandle c = Open(dir.File("c"), PfCreate::kCreateNew);
      PfFileWriteAt(c, "never synced", 12, 0);
      PfClose(c);
      tSysHandle d = Open(dir.File("d"), PfCreate::kCreateNew);
      PfFileWriteAt(d, "gone", 4, 0);
      PfClose(d);
      PfFileDelete(dir.File("d").c_str());
      TestFaultCrashNow();
    });
    EXPECT_EQ(kTestFaultCrashExit, rc);
    EXPECT_EQ(drop ? "synced" : "synced-lost", ReadFile(dir.File("a")));
    EXPECT_EQ("through", ReadFile(dir.File("b")));
    EXPECT_EQ(drop ? "old content" : "new", ReadFile(dir.File("old")));
    EXPECT_EQ(drop ? "" : "never synced", ReadFile(dir.File("c")));
    EXPECT_FALSE(std::ifstream(dir.File("d")).good());
  }
}

// With a seed, each change that was not durable survives or not: every
// block is either its old or its new content, and over a few seeds both
// outcomes occur; the synced part is always kept.
TEST(TestFault, CrashKeepsASeededChoiceOfWhatWasNotDurable) {
  int kept = 0, dropped = 0;
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    TestTempDir dir;
    int rc = TestRunInChild([&]() -> int {
      TestFaultPlan plan;
      plan.dropUnsynced = true;
      plan.keepSomeSeed = seed;
      plan.dir = dir.path();
      TestFaultStart(plan);
      tSysHandle h = Open(dir.File("f"), PfCreate::kCreateNew);
      PfFileWriteAt(h, "SYNCED..", 8, 0);
      PfFileFlush(h);
      for (int i = 1; i <= 8; ++i) PfFileWriteAt(h, "newblock", 8, uint64_t(i) * 8);
      PfClose(h);
      TestFaultCrashNow();
    });
    EXPECT_EQ(kTestFaultCrashExit, rc);
    std::string got = ReadFile(dir.File("f"));
    ASSERT_GE(got.size(), 8u);
    EXPECT_EQ("SYNCED..", got.substr(0, 8));
    got.resize(72, '\0');
    for (int i = 1; i <= 8; ++i) {
      std::string block = got.substr(size_t(i) * 8, 8);
      if (block == "newblock") {
        ++kept;
      } else {
        EXPECT_EQ(std::string(8, '\0'), block) << i;
        ++dropped;
      }
    }
  }
  EXPECT_GT(kept, 0);
  EXPECT_GT(dropped, 0);
}

// Absorbed syncs succeed and still count as durability points of the model.
TEST(TestFault, AbsorbedSyncsStillMakeTheModelDurable) {
  TestTempDir dir;
  int rc = TestRunInChild([&]() -> int {
    TestFaultPlan plan;
    plan.dropUnsynced = true;
    plan.absorbSyncs = true;
    plan.dir = dir.path();
    TestFaultStart(plan);
    tSysHandle h = Open(dir.File("f"), PfCreate::kCreateNew);
    PfFileWriteAt(h, "kept", 4, 0);
    if (PfFileFlush(h) != 0 || PfFileSyncDir(dir.File("f").c_str()) != 0) return 1;
    PfFileWriteAt(h, "lost", 4, 4);
    if (TestFaultGetCounts().syncs != 2) return 2;
    TestFaultCrashNow();
  });
  EXPECT_EQ(kTestFaultCrashExit, rc);
  EXPECT_EQ("kept", ReadFile(dir.File("f")));
}

}  // namespace
