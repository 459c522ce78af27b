// Threads, waits, events and mutexes, on real threads.
// Waiters run with generous limits (every wait has a deadline), and the
// results are counted after their threads ended, so no assertion depends on
// how fast the machine is.
#include "foundation/thread.h"

#include <atomic>
#include <gtest/gtest.h>
#include <vector>

#include "platform/pf_thread.h"
#include "platform/pf_winerr.h"

namespace {

// Exercises the Sys thread, wait, event and mutex calls with real threads that report back through
// shared records. Most tests start waiters on one handle, change its state from the test thread,
// wait for the threads to end and then compare the stored results. WaitBody, StartWaiter and
// EndWaiter carry that sequence for the plain waits, while tests needing more pass their own
// routine and context to PfThreadStart. A record must stay alive and in place until its thread has
// ended.
constexpr uint32_t kLong = 30000;   // deadline of waits that must succeed

// A thread whose end the test can wait for.
struct Waiter {
  tSysHandle on = kSysNullHandle;   // what to wait for
  uint32_t ms = 0;
  // Starts at a value that is neither 0 nor 1, so a waiter that stored nothing counts neither as
  // woken nor as timed out.
  std::atomic<int> result{-100};
  tSysHandle thread = kSysNullHandle;
};

uint32_t WaitBody(void* p) {
  Waiter* w = static_cast<Waiter*>(p);
  w->result = SysWaitTimeout(w->on, w->ms);
  // A successful wait on a mutex leaves this thread as its owner, and only the owner can give it
  // back. Without this, the next waiter on the same mutex would not get it. Result 0 also implies
  // a non-null handle, so reading kind is fine.
  if (w->result == 0 && w->on->kind == PfObject::Kind::kMutex) SysMutexUnlock(w->on);
  return 0;
}

void StartWaiter(Waiter* w, tSysHandle on, uint32_t ms) {
  w->on = on;
  w->ms = ms;
  // The handle is requested through the last argument, so it stays open for EndWaiter. The fields
  // are filled in first because the new thread may read them at once.
  ASSERT_EQ(0, PfThreadStart(WaitBody, w, 0, false, nullptr, &w->thread));
}

void EndWaiter(Waiter* w) {
  ASSERT_EQ(0, SysWaitTimeout(w->thread, kLong)) << "waiter thread did not end";
  PfClose(w->thread);
  w->thread = kSysNullHandle;
}

TEST(SysWaitTimeout, UnsetEventTimesOutSetEventReturnsAtOnce) {
  tSysHandle ev = SysEventCreate(0, 0);
  ASSERT_NE(kSysNullHandle, ev);
  EXPECT_EQ(1, SysWaitTimeout(ev, 100));
  // A limit of 0 polls: it reports the state without blocking.
  EXPECT_EQ(1, SysWaitTimeout(ev, 0));
  ASSERT_EQ(0, SysEventSet(ev));
  EXPECT_EQ(0, SysWaitTimeout(ev, kLong));
  // Auto-reset: that wait consumed the signal.
  EXPECT_EQ(1, SysWaitTimeout(ev, 0));
  PfClose(ev);

  tSysHandle initial = SysEventCreate(1, 1);
  EXPECT_EQ(0, SysWaitTimeout(initial, 0));
  EXPECT_EQ(0, SysWait(initial));   // manual: still signalled
  ASSERT_EQ(0, SysEventReset(initial));
  EXPECT_EQ(1, SysWaitTimeout(initial, 10));
  PfClose(initial);
}

// Failures are negative, which keeps them apart from 0 (signalled) and 1 (time ran out).
TEST(SysWaitTimeout, BadHandlesFailInsteadOfLookingSignalled) {
  EXPECT_EQ(-kWinErrInvalidHandle, SysWaitTimeout(kSysNullHandle, 10));
  EXPECT_EQ(-kWinErrInvalidHandle, SysWait(kSysNullHandle));
  EXPECT_EQ(-kWinErrInvalidHandle, SysEventSet(kSysNullHandle));
  tSysHandle mu = SysMutexCreate();
  EXPECT_EQ(-kWinErrInvalidHandle, SysEventSet(mu));   // not an event
  tSysHandle ev = SysEventCreate(0, 0);
  // The event is a valid thing to wait on, so without the kind check in SysMutexLock this call
  // would block forever on an unset event.
  EXPECT_EQ(-kWinErrInvalidHandle, SysMutexLock(ev));  // not a mutex
  EXPECT_EQ(-kWinErrInvalidHandle, SysMutexUnlock(ev));
  PfClose(mu);
  PfClose(ev);
}

TEST(SysEvent, AutoResetSetReleasesExactlyOneWaiter) {
  constexpr int kWaiters = 4;
  tSysHandle ev = SysEventCreate(0, 0);
  // Sized once and never grown: each thread holds a pointer to its element, and the atomic member
  // makes Waiter impossible to move.
  std::vector<Waiter> w(kWaiters);
  // The limit must run out for all but one waiter, so it is short, yet well below the kLong that
  // EndWaiter allows.
  for (Waiter& x : w) StartWaiter(&x, ev, 1500);
  ASSERT_EQ(0, SysEventSet(ev));
  int woken = 0, timedOut = 0;
  for (Waiter& x : w) {
    EndWaiter(&x);
    if (x.result == 0) ++woken;
    if (x.result == 1) ++timedOut;
  }
  // Whenever each waiter began, the one signal is consumed exactly once.
  EXPECT_EQ(1, woken);
  EXPECT_EQ(kWaiters - 1, timedOut);
  EXPECT_EQ(1, SysWaitTimeout(ev, 0));
  PfClose(ev);
}

TEST(SysEvent, EachAutoResetSetReleasesOneMore) {
  constexpr int kWaiters = 3;
  tSysHandle ev = SysEventCreate(0, 0);
  tSysHandle back = SysEventCreate(0, 0);   // a waiter tells it got through
  struct Ctx { tSysHandle ev, back; std::atomic<int> through{0}; } ctx{ev, back};
  auto body = [](void* p) -> uint32_t {
    Ctx* c = static_cast<Ctx*>(p);
    if (SysWaitTimeout(c->ev, kLong) == 0) {
      // Counted before back is set, so the test thread sees the new value as soon as its wait
      // returns.
      ++c->through;
      SysEventSet(c->back);
    }
    return 0;
  };
  std::vector<tSysHandle> th(kWaiters);
  for (tSysHandle& t : th) ASSERT_EQ(0, PfThreadStart(body, &ctx, 0, false, nullptr, &t));
  for (int i = 1; i <= kWaiters; ++i) {
    ASSERT_EQ(0, SysEventSet(ev));
    // Waiting for the answer keeps the sets apart. An auto-reset event holds one signal at most,
    // so two sets in a row could merge into one and leave a waiter blocked.
    ASSERT_EQ(0, SysWaitTimeout(back, kLong));
    EXPECT_EQ(i, ctx.through.load());
  }
  for (tSysHandle t : th) {
    EXPECT_EQ(0, SysWaitTimeout(t, kLong));
    PfClose(t);
  }
  PfClose(ev);
  PfClose(back);
}

TEST(SysEvent, ManualResetSetReleasesEveryWaiter) {
  constexpr int kWaiters = 5;
  tSysHandle ev = SysEventCreate(1, 0);
  std::vector<Waiter> w(kWaiters);
  // Waiters that begin only after the set get through too, because the manual-reset event stays
  // signalled.
  for (Waiter& x : w) StartWaiter(&x, ev, kLong);
  ASSERT_EQ(0, SysEventSet(ev));
  for (Waiter& x : w) {
    EndWaiter(&x);
    EXPECT_EQ(0, x.result);
  }
  EXPECT_EQ(0, SysWaitTimeout(ev, 0));   // still signalled
  PfClose(ev);
}

TEST(SysMutex, OwnerReentersOthersWaitUntilTheLastUnlock) {
  tSysHandle mu = SysMutexCreate();
  ASSERT_NE(kSysNullHandle, mu);
  ASSERT_EQ(0, SysMutexLock(mu));
  ASSERT_EQ(0, SysMutexLock(mu));                  // re-entry
  // A wait by the owner counts as a take like SysMutexLock, so three unlocks are now due.
  EXPECT_EQ(0, SysWaitTimeout(mu, 0));             // a third take
  {
    Waiter other;
    StartWaiter(&other, mu, 100);
    EndWaiter(&other);
    EXPECT_EQ(1, other.result) << "another thread got a held mutex";
  }
  ASSERT_EQ(0, SysMutexUnlock(mu));
  // Three takes minus two unlocks leaves one, which must still keep other threads out.
  ASSERT_EQ(0, SysMutexUnlock(mu));
  {
    Waiter other;
    StartWaiter(&other, mu, 100);
    EndWaiter(&other);
    EXPECT_EQ(1, other.result) << "one take is still held";
  }
  ASSERT_EQ(0, SysMutexUnlock(mu));
  EXPECT_EQ(-kWinErrNotOwner, SysMutexUnlock(mu));  // nothing left to give back
  {
    Waiter other;   // free now: taken and given back by the waiter
    StartWaiter(&other, mu, kLong);
    EndWaiter(&other);
    EXPECT_EQ(0, other.result);
  }
  PfClose(mu);
}

TEST(SysMutex, TakesWithAndWithoutLimitGetItWhenTheOwnerGivesItBack) {
  // Covers both the limited wait and the value that SysWaitTimeout maps to the platform's
  // unlimited wait. EndWaiter has its own deadline, so a lost wakeup shows as a failure even in
  // the unlimited case.
  for (uint32_t ms : {kLong, kSysWaitForever}) {
    SCOPED_TRACE(ms);
    tSysHandle mu = SysMutexCreate();
    ASSERT_EQ(0, SysMutexLock(mu));
    std::vector<Waiter> w(3);
    for (Waiter& x : w) StartWaiter(&x, mu, ms);   // each takes it, then gives it back
    ASSERT_EQ(0, SysMutexUnlock(mu));
    for (Waiter& x : w) {
      EndWaiter(&x);
      EXPECT_EQ(0, x.result);
    }
    // This check takes the mutex itself, hence the unlock that follows.
    EXPECT_EQ(0, SysWaitTimeout(mu, 0));   // free again
    ASSERT_EQ(0, SysMutexUnlock(mu));
    PfClose(mu);
  }
}

TEST(SysMutex, OnlyTheOwnerMayUnlock) {
  tSysHandle mu = SysMutexCreate();
  ASSERT_EQ(0, SysMutexLock(mu));
  struct Ctx { tSysHandle mu; std::atomic<int> rc{1}; } ctx{mu};
  tSysHandle t;
  ASSERT_EQ(0, PfThreadStart([](void* p) -> uint32_t {
              Ctx* c = static_cast<Ctx*>(p);
              c->rc = SysMutexUnlock(c->mu);
              return 0;
            }, &ctx, 0, false, nullptr, &t));
  ASSERT_EQ(0, SysWaitTimeout(t, kLong));
  PfClose(t);
  EXPECT_EQ(-kWinErrNotOwner, ctx.rc.load());
  // The refused unlock must not have used up the owner's single take.
  EXPECT_EQ(0, SysMutexUnlock(mu));   // still ours
  PfClose(mu);
}

TEST(SysMutex, GuardKeepsIncrementsExclusive) {
  constexpr int kThreads = 6, kRounds = 20000;
  // The counters are deliberately plain integers: the mutex alone protects them, so a broken lock
  // can show as lost increments or as overlaps.
  struct Ctx { tSysHandle mu; int64_t count = 0; int inside = 0; int overlaps = 0; };
  Ctx ctx{SysMutexCreate()};
  auto body = [](void* p) -> uint32_t {
    Ctx* c = static_cast<Ctx*>(p);
    for (int i = 0; i < kRounds; ++i) {
      cSysMutexGuard outer(c->mu);
      // Its destructor runs first and gives back one take; outer still holds the mutex until the
      // end of the round.
      cSysMutexGuard inner(c->mu);   // recursive take inside the guard
      // Alone in the section, a thread raises inside from 0 to 1; a second thread in there would
      // make it 2.
      if (++c->inside != 1) ++c->overlaps;
      ++c->count;
      --c->inside;
    }
    return 0;
  };
  std::vector<tSysHandle> th(kThreads);
  for (tSysHandle& t : th) ASSERT_EQ(0, PfThreadStart(body, &ctx, 0, false, nullptr, &t));
  for (tSysHandle t : th) {
    EXPECT_EQ(0, SysWaitTimeout(t, 120000));
    PfClose(t);
  }
  // 6 threads times 20000 rounds gives 120000. Reading without the mutex is fine once the threads
  // have ended.
  EXPECT_EQ(int64_t(kThreads) * kRounds, ctx.count);
  EXPECT_EQ(0, ctx.overlaps);
  PfClose(ctx.mu);
}

TEST(SysThread, WaitOnAThreadHandleReturnsWhenItEnds) {
  tSysHandle go = SysEventCreate(1, 0);
  tSysHandle t;
  ASSERT_EQ(0, PfThreadStart([](void* p) -> uint32_t {
              SysWaitTimeout(static_cast<tSysHandle>(p), kLong);
              return 0;
            }, go, 0, false, nullptr, &t));
  EXPECT_EQ(1, SysWaitTimeout(t, 50));   // blocked on go
  SysEventSet(go);
  EXPECT_EQ(0, SysWaitTimeout(t, kLong));
  EXPECT_EQ(0, SysWait(t));              // stays signalled
  PfClose(t);
  PfClose(go);
}

TEST(SysThread, ExitEndsTheThreadAndRunsItsDestructors) {
  struct Ctx { std::atomic<int> cleaned{0}; std::atomic<int> after{0}; } ctx;
  tSysHandle t;
  ASSERT_EQ(0, PfThreadStart([](void* p) -> uint32_t {
              Ctx* c = static_cast<Ctx*>(p);
              // Lives in the frame that SysThreadExit leaves, so cleaned reaches 1 only if the
              // exit runs destructors.
              struct Cleanup { Ctx* c; ~Cleanup() { ++c->cleaned; } } guard{c};
              SysThreadExit();
              ++c->after;   // never reached
              return 0;
            }, &ctx, 0, false, nullptr, &t));
  EXPECT_EQ(0, SysWaitTimeout(t, kLong));
  PfClose(t);
  EXPECT_EQ(1, ctx.cleaned.load());
  EXPECT_EQ(0, ctx.after.load());
}

TEST(SysThread, StartGivesTheIdTheThreadSeesItself) {
  struct Ctx { std::atomic<uint32_t> seen{0}; std::atomic<uint32_t> stored{0}; tSysHandle done; };
  Ctx ctx{};
  ctx.done = SysEventCreate(1, 0);
  uint32_t id = 0;
  // Success is 1 here, unlike the 0 of PfThreadStart. No handle comes back, so the done event
  // stands in for waiting on the thread.
  ASSERT_EQ(1, SysThreadStart([](void* p) -> uint32_t {
              Ctx* c = static_cast<Ctx*>(p);
              uint32_t out = 0;
              c->seen = SysThreadId(&out);
              c->stored = out;
              // Set last, so both ids are stored before the test reads them.
              SysEventSet(c->done);
              return 0;
            }, 16 * 1024, &ctx, 1, &id));
  ASSERT_EQ(0, SysWaitTimeout(ctx.done, kLong));
  EXPECT_NE(0u, id);
  EXPECT_EQ(id, ctx.seen.load());
  EXPECT_EQ(id, ctx.stored.load());
  EXPECT_NE(id, SysThreadId());
  PfClose(ctx.done);
}

TEST(SysThread, ManyThreadsStartAndEndWithoutLeaks) {
  // Half with a handle that outlives the thread, half closed at once; ASan's
  // leak check at exit sees any record or event left behind.
  constexpr int kThreads = 300;
  struct Ctx { std::atomic<int> ran{0}; tSysHandle all; };
  Ctx ctx{};
  ctx.all = SysEventCreate(1, 0);
  auto body = [](void* p) -> uint32_t {
    Ctx* c = static_cast<Ctx*>(p);
    // fetch_add returns the previous count, so exactly one thread, the one that gets 299, sets the
    // event.
    if (c->ran.fetch_add(1) + 1 == kThreads) SysEventSet(c->all);
    return 0;
  };
  std::vector<tSysHandle> handles;
  for (int i = 0; i < kThreads; ++i) {
    if (i % 2 == 0) {
      tSysHandle t;
      ASSERT_EQ(0, PfThreadStart(body, &ctx, 8 * 1024, false, nullptr, &t));
      handles.push_back(t);
    } else {
      uint32_t id = 0;
      // Odd rounds keep no handle. Of these 150 threads, 75 (i = 1, 5, 9 and so on) ask for the id
      // and 75 pass null, covering both forms.
      ASSERT_EQ(1, SysThreadStart(body, 8 * 1024, &ctx, 0, i % 4 == 1 ? &id : nullptr));
    }
  }
  for (tSysHandle t : handles) {
    EXPECT_EQ(0, SysWaitTimeout(t, kLong));
    PfClose(t);
  }
  // Accounts for the threads without a handle, which the loop above cannot wait for.
  ASSERT_EQ(0, SysWaitTimeout(ctx.all, kLong));
  EXPECT_EQ(kThreads, ctx.ran.load());
  // Threads without a handle may still be in their last instructions; give
  // them a moment so the leak check at exit finds them gone.
  SysSleep(100);
  PfClose(ctx.all);
}

TEST(SysThread, SetNameReturnsItsArgument) {
  const char* name = "T52 Rebuild";
  // Compares pointers: the very argument comes back, not a copy. The name has 11 characters,
  // within the 15 that are kept, so it reads back whole below.
  EXPECT_EQ(name, SysThreadSetName(name));
  char got[32];
  ASSERT_EQ(0, PfThreadGetName(got, sizeof got));
  EXPECT_STREQ("T52 Rebuild", got);
}

}  // namespace
