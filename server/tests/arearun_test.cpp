// arearun_test.cpp - backup-window arithmetic and the AutoDiag scheduler's
// choice, in process (the area thread itself is tested over TCP in
// manager_test.cpp).
#include <gtest/gtest.h>

#include <cstring>

#include "server/arearun.h"
#include "server/config.h"
#include "srvcore/errlog.h"
#include "server/manager.h"
#include "testing/tempdir.h"

namespace {

// The rates of command 'n', with the edges where a plain division would
// go wrong (more reads than fixes, nothing counted yet).
TEST(AreaCacheRates, ReadAndWriteRatesFromTheirCounts) {
  struct Case { uint64_t a, b; uint8_t read, write; };
  const Case kCases[] = {
      {0, 0, 0, 100},      // nothing yet: no reads, every write stayed in the cache
      {100, 25, 75, 75},
      {100, 100, 0, 0},
      {10, 11, 0, 0},      // more reads or area writes than fixes or cache writes
      {3, 1, 66, 66},      // rounded down
      {1ull << 40, 0, 100, 100},
      {0, 5, 0, 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.read, SrvCacheReadRate(c.a, c.b)) << c.a << " " << c.b;
    EXPECT_EQ(c.write, SrvCacheWriteRate(c.a, c.b)) << c.a << " " << c.b;
  }
}

void Window(SrvAreaEntry* e, int hour, int minute, int minutes, uint8_t days) {
  e->backupStart[0] = SysClock{uint8_t(hour), uint8_t(minute), 0, 0};
  e->backupMinutes[0] = uint16_t(minutes);
  e->backupDays[0] = days;
}

TEST(AreaBackupWindow, ActiveWindowsAndMinutesLeft) {
  const int kMon = 0, kTue = 1, kSun = 6;
  struct Case {
    const char* what;
    int hour, minute, minutes;
    uint8_t days;
    int now, weekday, justEnded;
    uint32_t want;
  };
  const Case kCases[] = {
      {"inside", 10, 0, 60, 0x7F, 10 * 60 + 15, kMon, 0, 45},
      {"at its start", 10, 0, 60, 0x7F, 10 * 60, kMon, 0, 60},
      {"at its end", 10, 0, 60, 0x7F, 11 * 60, kMon, 0, 0},
      {"before", 10, 0, 60, 0x7F, 9 * 60 + 59, kMon, 0, 0},
      {"other weekday", 10, 0, 60, 0x01, 10 * 60 + 15, kTue, 0, 0},
      // 23:30 for 60 minutes on Monday: 00:10 on Tuesday is inside it ...
      {"past midnight, next day", 23, 30, 60, 0x01, 10, kTue, 0, 20},
      // ... and 00:10 on Monday is not (Sunday's window would be).
      {"past midnight, same day", 23, 30, 60, 0x01, 10, kMon, 0, 0},
      {"Sunday's window on Monday", 23, 30, 60, 0x40, 10, kMon, 0, 20},
      {"Sunday", 8, 0, 30, 0x40, 8 * 60 + 1, kSun, 0, 29},
      {"just ended, not its start", 10, 0, 60, 0x7F, 10 * 60 + 15, kMon, 1, 0},
      {"just ended, its start minute", 10, 0, 60, 0x7F, 10 * 60, kMon, 1, 60},
      {"unused slot", 10, 0, 0, 0x7F, 10 * 60 + 15, kMon, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SrvAreaEntry e;
    Window(&e, c.hour, c.minute, c.minutes, c.days);
    int just = c.justEnded;
    EXPECT_EQ(c.want, SrvAreaBackupWindowAt(&e, c.now, c.weekday, &just));
    if (c.want != 0) {
      EXPECT_EQ(0, just);
    }
  }
}

// The scheduler over a loaded table: which closed entries it tries, and
// that a failed start is not retried within 5 minutes. No area thread is
// installed, so every start fails with 42 and is noted.
TEST(AreaSchedule, PicksTheEntriesOfThisMinuteOnce) {
  TestTempDir dir;
  SrvSetServerDir(dir.path().c_str());
  ASSERT_EQ(0u, SrvAreaTableInit());
  SrvMgrSetAreaThread(nullptr);
  struct Row { uint32_t autoDiag, start; uint8_t state, lock; bool tried; };
  const Row kRows[] = {
      {1, 600 * 60, kSrvAreaClosed, 0, true},    // 10:00, due
      {0, 600 * 60, kSrvAreaClosed, 0, false},   // no AutoDiag
      {1, 601 * 60, kSrvAreaClosed, 0, false},   // another minute
      {1, 600 * 60, kSrvAreaOpen, 0, false},     // not closed
      {1, 600 * 60, kSrvAreaClosed, 1, false},   // locked for standby
  };
  for (const Row& r : kRows) {
    SrvAreaEntry* e = SrvCfgNewEntry();
    ASSERT_NE(nullptr, e);
    e->autoDiag = r.autoDiag;
    e->autoDiagStart = r.start;
    e->state = r.state;
    e->standbyLock = r.lock;
    gSrvAreaTable.entries[gSrvAreaTable.count++] = e;
  }
  const uint64_t t0 = 1000000000000ull;
  SrvAreaScheduleAt(600, t0);
  for (uint32_t i = 0; i < gSrvAreaTable.count; ++i) {
    SCOPED_TRACE(i);
    SrvAreaEntry* e = gSrvAreaTable.entries[i];
    EXPECT_EQ(kRows[i].tried ? t0 : 0, e->lastAutoDiag);
    EXPECT_EQ(kRows[i].tried ? kSrvOpenNoResources : kSrvOpenOk, e->openResult.load());
    EXPECT_EQ(kRows[i].state, e->state.load());
  }
  // Within 5 minutes the noted attempt holds it back; after them it retries.
  SrvAreaEntry* first = gSrvAreaTable.entries[0];
  first->openResult = 0;
  SrvAreaScheduleAt(600, t0 + kSrvAutoDiagRetry);
  EXPECT_EQ(kSrvOpenOk, first->openResult.load());
  SrvAreaScheduleAt(600, t0 + kSrvAutoDiagRetry + 1);
  EXPECT_EQ(kSrvOpenNoResources, first->openResult.load());
  EXPECT_EQ(t0 + kSrvAutoDiagRetry + 1, first->lastAutoDiag);
  SrvAreaTableFree();
}

// Wrong administrator passwords are counted (each later one waits longer);
// a right one resets the count. In process: the command needs no transport.
TEST(ManagerPassword, WrongOnesAreCountedAndARightOneResets) {
  TestTempDir dir;
  SrvSetServerDir(dir.path().c_str());
  ASSERT_EQ(0u, SrvAreaTableInit());
  auto* s = new SrvSession{};
  s->con.msg = s->con.buf;
  auto check = [&](uint8_t last) {
    std::memset(s->con.buf, 0, sizeof s->con.buf);
    SrvReqHeader* h = SrvHdr(s->con.msg);
    h->length = 56;
    h->command = '_';
    s->con.buf[55] = last;
    EXPECT_EQ(0, SrvMgrCommand(s));
    return SrvBe16(h->status);
  };
  EXPECT_EQ(0, check(0));
  EXPECT_EQ(0u, SrvMgrPasswordFailures());
  for (uint32_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(23, check(1));
    EXPECT_EQ(i, SrvMgrPasswordFailures());
  }
  EXPECT_EQ(0, check(0));
  EXPECT_EQ(0u, SrvMgrPasswordFailures());
  delete s;
  SrvAreaTableFree();
}

}  // namespace
