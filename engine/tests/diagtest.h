// diagtest.h - what the diagnosis tests share: entries stored and read
// back through the trees in process, a scan of an area opened again, and
// a run of work in a child that a power loss cuts at its n-th write.
#pragma once

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "engine/diagnosis.h"
#include "engine/tests/filetest.h"
#include "engine/tests/treetest.h"
#include "testing/child.h"
#include "testing/faultfile.h"

namespace diagtest {

// Stores key -> data in file for s in a transaction of its own (committed).
inline void Put(SrvSession* s, uint16_t file, const std::string& key, const std::string& data) {
  treetest::PutEntry(s, key, data);
  int st = -1;
  ASSERT_EQ(0u, TestRequest([&] { st = TreeUpdateTx(s, file, 0, kTreeLockNone, kTreeModeInsert); }));
  ASSERT_EQ(0, st) << key;
  SegUnLock(s, -1);
}

// The data of key in file, or "<missing>".
inline std::string Get(SrvSession* s, uint16_t file, const std::string& key) {
  treetest::PutKey(s, key);
  int st = -1;
  EXPECT_EQ(0u, TestRequest([&] { st = TreeFind(s, file, 0, kTreeLockNone); }));
  const std::string out = st == 0 ? treetest::ReplyData(s) : "<missing>";
  SegUnLock(s, -1);
  return out;
}

// 100 bytes of a letter by i.
inline std::string Data(int i) { return std::string(100, char('a' + i % 26)); }

// Builds a new area of segments in t and opens it: session 0 on it.
inline SrvSession* OpenNew(TestArea& t, uint32_t segments) {
  AreaBuildSpec spec;
  spec.segments = segments;
  spec.stamp = 1;
  t.Build(spec);
  EXPECT_EQ(kAreaOpenOk, t.Open());
  SrvSession* s = t.Session(0);
  s->con.area = t.a;
  return s;
}

inline std::string Key(int i) {
  char k[16];
  std::snprintf(k, sizeof k, "key%05d", i);
  return k;
}

// Closes t's area, opens it again and scans it as a run of flags does;
// check sees the result.
inline void ScanReopened(TestArea& t, const std::function<void(const DgnResult&)>& check,
                         uint8_t flags = kDgnRecover) {
  t.Close();
  t.Destroy();
  ASSERT_EQ(kAreaOpenOk, t.Open());
  SrvSession* s = t.Session(0);
  s->con.area = t.a;
  DgnResult r;
  r.flags = flags;
  int rc = -1;
  ASSERT_EQ(0u, TestRequest([&] { rc = DgnScan(t.a, s, &r, 1, 1); }));
  ASSERT_EQ(0, rc);
  check(r);
  DgnWorkFree(&r);
  SegUnLock(s, -1);
}

// Opens t's area in a child and runs work on it with a power loss at its
// n-th write (unsynced writes lost); work's 0 closes the area. The
// child's exit: 0 when work ran through, kTestFaultCrashExit when the
// power went, 10 when the area did not open, else work's code.
inline int RunCutAtWrite(TestArea& t, int n, const std::function<int(SrvSession*)>& work) {
  return TestRunInChild([&] {
    if (t.Open() != kAreaOpenOk) return 10;
    SrvSession* s = t.Session(0);
    s->con.area = t.a;
    TestFaultPlan plan;
    plan.action = TestFaultAction::kCrash;
    plan.counts = TestFaultCount::kWrites;
    plan.n = n;
    plan.dir = t.dir.path();
    plan.dropUnsynced = true;
    plan.absorbSyncs = true;
    TestFaultStart(plan);
    if (const int rc = work(s); rc != 0) return rc;
    t.Close();
    return 0;
  });
}

}  // namespace diagtest
