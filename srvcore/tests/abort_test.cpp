// Aborting and fatal codes through the exception path: a session's request
// unwinds with its reply fields set and its segment locks released; a
// thread without a session ends with every lock and count it held given
// back; the CRC error returns; a fatal code ends the process with 1.
#include "srvcore/abort.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "foundation/file.h"
#include "foundation/thread.h"
#include "srvcore/errlog.h"
#include "srvcore/instance.h"
#include "srvcore/tests/logtest.h"
#include "srvcore/session.h"
#include "testing/child.h"
#include "testing/tempdir.h"

namespace {

using logtest::AfterStamp;
using logtest::Lines;
using logtest::TestArea;

std::atomic<int> gUnlockCalls{0};
std::atomic<int> gUnlockCacheHeld{-1};
SrvSession* gUnlockSession = nullptr;

void RecordUnlock(SrvSession* s, int cacheHeld) {
  gUnlockSession = s;
  gUnlockCacheHeld = cacheHeld;
  ++gUnlockCalls;
}

// A running count held the way server threads hold theirs.
struct CountGuard {
  std::atomic<int>& n;
  explicit CountGuard(std::atomic<int>& c) : n(c) { ++n; }
  ~CountGuard() { --n; }
};

// Sets an event when its scope ends, also by an unwind.
struct EndSignal {
  tSysHandle ev;
  ~EndSignal() { SysEventSet(ev); }
};

// True when another thread can take mu within the deadline.
bool FreeForOthers(tSysHandle mu) {
  bool took = false;
  std::thread([&] {
    if (SysWaitTimeout(mu, 10000) == 0) {
      took = true;
      SysMutexUnlock(mu);
    }
  }).join();
  return took;
}

class Abort : public ::testing::Test {
 protected:
  void SetUp() override {
    SrvSetServerDir(dir_.path().c_str());
    SrvLogSetSegUnLockHook(RecordUnlock);
    gUnlockCalls = 0;
    gUnlockCacheHeld = -1;
    gUnlockSession = nullptr;
    mu_ = SysMutexCreate();
    cache_ = SysMutexCreate();
    ended_ = SysEventCreate(1, 0);
  }
  void TearDown() override {
    SrvLogSetSegUnLockHook(nullptr);
    SysFileClose(mu_);
    SysFileClose(cache_);
    SysFileClose(ended_);
  }
  // Makes s the session of the calling thread in area.
  static void Bind(TestArea& area, SrvSession* s, int slot) {
    s->slot = uint16_t(slot);
    area->sessions[slot] = s;
    area->threadIds[slot] = SysThreadId();
  }
  TestTempDir dir_;
  tSysHandle mu_ = kSysNullHandle;
  tSysHandle cache_ = kSysNullHandle;
  tSysHandle ended_ = kSysNullHandle;
};

// With a session: the request unwinds to its frame with 64, the reply
// fields carry severity and category, and the locks the raiser held (its
// own mutex, the cache mutex for bit 29) are free once it is caught.
TEST_F(Abort, SessionRequestUnwindsWithReplyFields) {
  struct Case {
    uint32_t code;
    int32_t value;
    uint16_t status;   // 77: left as it was
    int cacheHeld;
    const char* want;
  } const kCases[] = {
      {0x10330212, 1, 11, 0, "    9  130   E1  REQUEST   Invalid command received (80)"},
      {0x10420321, 2, 12, 0, "    9  130   E2  DATA      Segment structure damaged (tree 80)"},
      {0x10540416, 3, 13, 0, "    9  130   E3  I/O       Data area: expansion failed"},
      {0x10350502, 1, 14, 0, "    9  130   E1  SYSTEM    Out of memory (80)"},
      {0x10560611, 3, 15, 0, "    9  130   E3  INTERNAL  SegReadCache (Seg0) - segment 80"},
      {0x30560622, 3, 15, 1, "    9  130   E3  INTERNAL  SegCheckConflict (S)"},
      {0x30440415, 2, 13, 1, "    9  130   E2  I/O       Transaction file: write fault"},
      {0x10010001, 0, 77, 0, "    9  130   i   INIT      unspecified error 268500993"},
  };
  TestArea area(dir_.File("area"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code);
    SrvSession s{};
    s.userId = 9;
    s.command = 0x82;
    s.status = 77;
    Bind(area, &s, 3);
    gUnlockCalls = 0;
    bool returned = false;
    try {
      cSysMutexGuard own(mu_);
      if (c.cacheHeld) {
        cSysMutexGuard cache(cache_);
        SrvLogErrorArgs(area.get(), c.code, 80, c.code == 0x10420321 ? -2 : -1);
      } else {
        SrvLogErrorArgs(area.get(), c.code, 80, c.code == 0x10420321 ? -2 : -1);
      }
      returned = true;
    } catch (const cSrvAbort& e) {
      EXPECT_EQ(kSrvUnwindAbort, e.value);
      EXPECT_EQ(c.code, e.code);
      EXPECT_EQ(kSrvAbortPauseMs, e.pauseMs);
    }
    EXPECT_FALSE(returned);
    EXPECT_EQ(c.value, s.value);
    EXPECT_EQ(c.status, s.status);
    EXPECT_EQ(1, gUnlockCalls.load());
    EXPECT_EQ(&s, gUnlockSession);
    EXPECT_EQ(c.cacheHeld, gUnlockCacheHeld.load());
    EXPECT_TRUE(FreeForOthers(mu_));
    EXPECT_TRUE(FreeForOthers(cache_));
    EXPECT_EQ(c.want, AfterStamp(Lines(dir_.File("area.err")).back()));
  }
}

// The CRC error with a session sets the reply fields, pauses and returns.
TEST_F(Abort, CrcErrorReturnsToItsCaller) {
  TestArea area(dir_.File("area"));
  SrvSession s{};
  s.userId = 4;
  s.command = 0x51;
  Bind(area, &s, 0);
  SrvLogError(area.get(), kSrvMsgCrcError);
  EXPECT_EQ(1, s.value);
  EXPECT_EQ(11, s.status);
  EXPECT_EQ(1, gUnlockCalls.load());
  EXPECT_EQ("    4   81   E1  REQUEST   CRC error", AfterStamp(Lines(dir_.File("area.err")).back()));
  // Without a session it returns at once: the receive ends the connection.
  area->threadIds[0] = 0;
  gUnlockCalls = 0;
  SrvLogError(area.get(), kSrvMsgCrcError);
  EXPECT_EQ(0, gUnlockCalls.load());
  EXPECT_EQ("    -    -   E1  REQUEST   CRC error", AfterStamp(Lines(dir_.File("area.err")).back()));
}

// A thread without a session ends at its top frame; its mutex and its
// running count are given back, and nothing after the call runs.
TEST_F(Abort, ThreadWithoutSessionEndsWithLocksReleased) {
  TestArea area(dir_.File("area"));
  struct Case {
    bool topFrame;      // started by SrvThreadStart, or bare SysThreadStart
    bool withArea;      // the area is given but the thread has no slot
    uint32_t code;
  } const kCases[] = {
      {true, false, 0x10330214},
      {true, true, 0x10330222},
      {true, true, 0x30560625},
      {false, false, 0x10330214},   // ends through the thread exit's unwind
      {false, true, 0x30560627},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code << (c.topFrame ? " top" : " bare"));
    struct Ctx {
      SrvInstance* area;
      uint32_t code;
      tSysHandle mu, ended;
      std::atomic<int>* running;
      std::atomic<bool> after{false};
      std::atomic<bool> hadTop{false};
    };
    std::atomic<int> running{0};
    Ctx ctx{c.withArea ? area.get() : nullptr, c.code, mu_, ended_, &running};
    SysEventReset(ended_);
    auto body = [](void* p) -> uint32_t {
      Ctx* x = static_cast<Ctx*>(p);
      EndSignal end{x->ended};
      x->hadTop = SrvThreadHasTop() != 0;
      CountGuard count(*x->running);
      cSysMutexGuard hold(x->mu);
      SrvLogError(x->area, x->code);
      x->after = true;
      return 0;
    };
    int started = c.topFrame ? SrvThreadStart(body, 0, &ctx, 0, nullptr)
                             : SysThreadStart(body, 0, &ctx, 0, nullptr);
    ASSERT_EQ(1, started);
    ASSERT_EQ(0, SysWaitTimeout(ended_, 10000));
    // The signal comes from the unwind; let the thread finish leaving.
    EXPECT_TRUE(FreeForOthers(mu_));
    EXPECT_EQ(0, running.load());
    EXPECT_FALSE(ctx.after.load());
    EXPECT_EQ(c.topFrame, ctx.hadTop.load());
    EXPECT_EQ(0, gUnlockCalls.load());   // no session: no segment locks
    const std::string log = c.withArea ? dir_.File("area.err") : dir_.File("t52_serv.err");
    EXPECT_EQ(0u, AfterStamp(Lines(log).back()).find("    -    -   "));
  }
}

// A session abort that no request frame caught ends the thread at its top.
TEST_F(Abort, UncaughtRequestAbortEndsTheThreadAtItsTop) {
  TestArea area(dir_.File("area"));
  struct Ctx {
    TestArea* area;
    tSysHandle mu, ended;
    SrvSession s{};
    std::atomic<bool> after{false};
  } ctx{&area, mu_, ended_};
  ASSERT_EQ(1, SrvThreadStart(
                   [](void* p) -> uint32_t {
                     Ctx* x = static_cast<Ctx*>(p);
                     EndSignal end{x->ended};
                     Bind(*x->area, &x->s, 7);
                     cSysMutexGuard hold(x->mu);
                     SrvLogError(x->area->get(), 0x10330214);
                     x->after = true;
                     return 0;
                   },
                   0, &ctx, 0, nullptr));
  ASSERT_EQ(0, SysWaitTimeout(ended_, 10000));
  EXPECT_TRUE(FreeForOthers(mu_));
  EXPECT_FALSE(ctx.after.load());
  EXPECT_EQ(1, gUnlockCalls.load());
  EXPECT_EQ(1, ctx.s.value);
}

TEST_F(Abort, TopFrameReturnsTheResultWithoutUnwind) {
  EXPECT_EQ(0, SrvThreadHasTop());
  SrvErrCode outer = 1;
  uint32_t got = SrvThreadTop(
      [](void*) -> uint32_t {
        // Nested: the inner frame catches, the outer one goes on.
        SrvErrCode inner = 0;
        uint32_t r = SrvThreadTop(
            [](void*) -> uint32_t {
              SrvLogError(nullptr, 0x10330214);
              return 5;
            },
            nullptr, &inner);
        return r == 0 && inner == 0x10330214 && SrvThreadHasTop() ? 42 : 1;
      },
      nullptr, &outer);
  EXPECT_EQ(42u, got);
  EXPECT_EQ(0u, outer);
  EXPECT_EQ(0, SrvThreadHasTop());
}

// Fatal codes end the process with exit code 1 after the line is written.
TEST_F(Abort, FatalEndsTheProcessWithOne) {
  struct Case {
    uint32_t code;
    int32_t a1;
    const char* want;
  } const kCases[] = {
      {0x80640421, -1, "    -    -   E4  I/O       TRANSACTION FILE: READ FAULT"},
      {0x80640422, 5, "    -    -   E4  I/O       DATA AREA UNAVAILABLE (code 5)"},
      {0x80650503, 12, "    -    -   E4  SYSTEM    OUT OF MEMORY (12)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    const std::string dir = dir_.path();
    int rc = TestRunInChild([&] {
      SrvSetServerDir(dir.c_str());
      tSysHandle mu = SysMutexCreate();
      cSysMutexGuard hold(mu);
      SrvLogErrorArgs(nullptr, c.code, c.a1, -1);
      return 7;   // not reached
    });
    EXPECT_EQ(1, rc);
    EXPECT_EQ(c.want, AfterStamp(Lines(dir_.File("t52_serv.err")).back()));
  }
}

}  // namespace
