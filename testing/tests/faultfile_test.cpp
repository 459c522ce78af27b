// The fault-injecting file layer on real files in child processes: each
// planned fault at the n-th counted call, what is counted, the filters, the
// trace, and what a crash keeps or drops.
#include "testing/faultfile.h"

#include <fstream>
#include <functional>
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
// one letter per result: 'o' ok, 's' short, 'f' failed.
std::string FourWrites(tSysHandle h) {
  std::string r;
  for (int i = 0; i < 4; ++i) {
    std::string d(4, char('a' + i));
    int rc = PfFileWriteAt(h, d.data(), 4, uint64_t(i) * 4);
    r += rc == 4 ? 'o' : rc > 0 ? 's' : 'f';
  }
  return r;
}

TEST(TestFileFaults, PlansAtTheSecondWrite) {
  struct Case {
    const char* name;
    std::function<void(TestFileFaults&)> plan;
    int exit;              // 0 finished, else the crash code
    std::string results;   // FourWrites' letters and fired (finished runs)
    std::string content;
  };
  const std::string z2(2, '\0'), z4(4, '\0');
  const Case kCases[] = {
      {"none", [](TestFileFaults&) {}, 0, "oooo 0", "aaaabbbbccccdddd"},
      {"fail", [](TestFileFaults& f) { f.FailWrite(2, kWinErrDiskFull); }, 0, "ofoo 1",
       "aaaa" + z4 + "ccccdddd"},
      {"fail every", [](TestFileFaults& f) { f.FailWrite(2, kWinErrDiskFull, true); }, 0, "offf 1",
       "aaaa"},
      {"cut", [](TestFileFaults& f) { f.CutWrite(2, 2); }, 0, "osoo 1", "aaaabb" + z2 + "ccccdddd"},
      {"crash", [](TestFileFaults& f) { f.CrashAtWrite(2); }, kTestFaultCrashExit, "", "aaaa"},
      {"torn", [](TestFileFaults& f) { f.CrashAtWrite(2, 2); }, kTestFaultCrashExit, "", "aaaabb"},
      {"crash at call", [](TestFileFaults& f) { f.CrashAtCall(3); }, kTestFaultCrashExit, "",
       "aaaabbbb"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestTempDir dir;
    const std::string file = dir.File("f");
    const std::string out = dir.File("results");
    int rc = TestRunInChild([&] {
      tSysHandle h = Open(file, PfCreate::kCreateNew);
      if (!h) return 1;
      std::string r;
      bool fired;
      {
        TestFileFaults faults("/f");
        c.plan(faults);
        r = FourWrites(h);
        fired = faults.fired();
        if (faults.writes() != 4 || faults.calls() != 4) return 2;
      }
      PfClose(h);
      std::ofstream(out) << r << ' ' << fired;
      return 0;
    });
    EXPECT_EQ(c.exit, rc);
    if (c.exit == 0) {
      EXPECT_EQ(c.results, ReadFile(out));
    }
    EXPECT_EQ(c.content, ReadFile(file));
  }
}

TEST(TestFileFaults, EachKindOfCallCanFail) {
  TestTempDir dir;
  const std::string file = dir.File("f");
  struct Case {
    const char* name;
    std::function<void(TestFileFaults&)> plan;
    int failing;   // index of the call below that fails
  };
  const Case kCases[] = {
      {"flush", [](TestFileFaults& f) { f.FailFlush(1, kWinErrIoDevice); }, 1},
      {"allocation", [](TestFileFaults& f) { f.FailFlush(2, kWinErrIoDevice); }, 2},
      {"removal", [](TestFileFaults& f) { f.FailDelete(1, kWinErrIoDevice); }, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file) << "12345678";
    int rc = TestRunInChild([&] {
      TestFileFaults faults;
      faults.OnlyUnder(dir.path());
      c.plan(faults);
      tSysHandle h = Open(file, PfCreate::kOpenExisting);
      if (!h) return 10;
      int r[4] = {PfFileSetEnd(h, 4), PfFileFlush(h), PfFileAllocate(h, 0, 4096), 0};
      PfClose(h);
      r[3] = PfFileDelete(file.c_str());
      for (int i = 0; i < 4; ++i) {
        if (r[i] != (i == c.failing ? -kWinErrIoDevice : 0)) return 20 + i;
      }
      return faults.fired() ? 0 : 30;
    });
    EXPECT_EQ(0, rc);
  }
}

TEST(TestFileFaults, CountsOnlyMatchingFiles) {
  TestTempDir dir, other;
  const std::string trace = other.File("trace");
  int rc = TestRunInChild([&] {
    TestFileFaults faults(".tl1");
    faults.OnlyUnder(dir.path());
    faults.TraceTo(trace);
    faults.CrashAtFlush(2);
    tSysHandle elsewhere = Open(other.File("a.tl1"), PfCreate::kCreateNew);   // other directory
    tSysHandle wrongName = Open(dir.File("a.tl2"), PfCreate::kCreateNew);
    tSysHandle h = Open(dir.File("a.tl1"), PfCreate::kCreateNew);
    for (int i = 0; i < 3; ++i) {
      for (tSysHandle x : {elsewhere, wrongName}) {
        PfFileWriteAt(x, "x", 1, 0);
        PfFileFlush(x);
      }
      PfFileWriteAt(h, "BSTDxyz", 7, uint64_t(i) * 7);
      PfFileFlush(h);   // the second one ends the process
    }
    return 0;
  });
  EXPECT_EQ(kTestFaultCrashExit, rc);
  EXPECT_EQ("BSTDxyzBSTDxyz", ReadFile(dir.File("a.tl1")));
  auto ops = TestFaultReadTrace(trace);
  ASSERT_EQ(4u, ops.size());
  const char kKinds[] = {'W', 'F', 'W', 'F'};
  for (size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(int(i) + 1, ops[i].call);
    EXPECT_EQ(kKinds[i], ops[i].kind);
    EXPECT_EQ("a.tl1", ops[i].name);
  }
  EXPECT_EQ(7u, ops[2].off);
  EXPECT_EQ(7u, ops[2].n);
  EXPECT_EQ("BSTD", ops[2].head);
}

TEST(TestFileFaults, TraceNamesEveryKindOfCall) {
  TestTempDir dir, other;
  const std::string trace = other.File("trace");
  int rc = TestRunInChild([&] {
    TestFileFaults faults;
    faults.OnlyUnder(dir.path());
    faults.TraceTo(trace);
    tSysHandle h = Open(dir.File("log.tl1"), PfCreate::kCreateAlways);   // emptied: E
    PfFileWriteAt(h, "TERM....", 8, 65536);
    PfFileFlush(h);
    PfFileSetEnd(h, 3);
    PfClose(h);
    PfFileSyncDir(dir.File("log.tl1").c_str());
    PfFileDelete(dir.File("log.tl1").c_str());
    return 0;
  });
  EXPECT_EQ(0, rc);
  auto ops = TestFaultReadTrace(trace);
  ASSERT_EQ(6u, ops.size());
  const char kKinds[] = {'E', 'W', 'F', 'E', 'D', 'X'};
  for (size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kKinds[i], ops[i].kind);
    EXPECT_EQ("log.tl1", ops[i].name);
  }
  EXPECT_EQ(65536u, ops[1].off);
  EXPECT_EQ("TERM", ops[1].head);
  EXPECT_EQ(3u, ops[3].off);
}

// A crash with DropUnsynced keeps exactly what was flushed or written
// through; without it every write stays.
TEST(TestFileFaults, CrashDropsWhatWasNotDurable) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop);
    TestTempDir dir;
    std::ofstream(dir.File("old")) << "old content";
    int rc = TestRunInChild([&]() -> int {
      TestFileFaults faults;
      faults.OnlyUnder(dir.path());
      faults.DropUnsynced(drop);
      tSysHandle a = Open(dir.File("a"), PfCreate::kCreateNew);
      PfFileWriteAt(a, "synced", 6, 0);
      PfFileFlush(a);
      PfFileWriteAt(a, "-lost", 5, 6);
      PfClose(a);
      tSysHandle b = Open(dir.File("b"), PfCreate::kCreateNew, kPfOptWriteThrough);
      PfFileWriteAt(b, "through", 7, 0);
      PfClose(b);
      tSysHandle old = Open(dir.File("old"), PfCreate::kCreateAlways);   // emptied, not flushed
      PfFileWriteAt(old, "new", 3, 0);
      PfClose(old);
      tSysHandle c = Open(dir.File("c"), PfCreate::kCreateNew);
      PfFileAllocate(c, 0, 8192);
      PfFileWriteAt(c, "never flushed", 13, 0);
      PfClose(c);
      tSysHandle d = Open(dir.File("d"), PfCreate::kCreateNew);
      PfFileWriteAt(d, "gone", 4, 0);
      PfClose(d);
      PfFileDelete(dir.File("d").c_str());
      faults.CrashNow();
    });
    EXPECT_EQ(kTestFaultCrashExit, rc);
    EXPECT_EQ(drop ? "synced" : "synced-lost", ReadFile(dir.File("a")));
    EXPECT_EQ("through", ReadFile(dir.File("b")));
    EXPECT_EQ(drop ? "old content" : "new", ReadFile(dir.File("old")));
    EXPECT_EQ(drop ? 0u : 8192u, ReadFile(dir.File("c")).size());
    EXPECT_FALSE(std::ifstream(dir.File("d")).good());
  }
}

}  // namespace
