// appthread_test.cpp - cSysAppThread: start, rounds, wake, stop, restart,
// and the life rule (stop before destroy).
#include "foundation/appthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "foundation/thread.h"

namespace {

// Runs body on a thread of its own and fails the whole program when it
// does not finish within seconds: a hang must not pass as slowness.
void WithDeadline(int seconds, const std::function<void()>& body) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    body();
    done.store(true);
  });
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done.load()) {
    if (std::chrono::steady_clock::now() >= end) {
      std::fprintf(stderr, "hang: not done within %d s\n", seconds);
      std::_Exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  t.join();
}

bool WaitFor(const std::function<bool()>& cond, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Counts rounds; Run returns result_ (0 = go on).
class Counter : public cSysAppThread {
 public:
  ~Counter() override { Stop(); }   // the most derived destructor stops
  std::atomic<int> rounds{0};
  std::atomic<int> result{0};
  std::atomic<int> inside{0}, maxInside{0};
  std::mutex mu;
  std::set<uint32_t> threads;   // guarded by mu
  std::function<void(Counter&)> hook;

 protected:
  int Run() override {
    int now = ++inside;
    int seen = maxInside.load();
    while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {}
    {
      std::lock_guard<std::mutex> g(mu);
      threads.insert(SysThreadId());
    }
    ++rounds;
    if (hook) hook(*this);
    --inside;
    return result.load();
  }
};

}  // namespace

TEST(SysAppThread, StartRunsAtOnceAndTwiceStartsOneThread) {
  Counter w;
  ASSERT_EQ(0, w.Start(60000));
  ASSERT_TRUE(WaitFor([&] { return w.rounds.load() >= 1; }));   // no wait before the first Run
  EXPECT_TRUE(w.Running());
  EXPECT_EQ(0, w.Start(5));     // already running: nothing happens
  EXPECT_EQ(60000u, w.Interval());
  w.Wake();
  ASSERT_TRUE(WaitFor([&] { return w.rounds.load() >= 2; }));   // woken long before 60 s
  w.Stop();
  EXPECT_FALSE(w.Running());
  EXPECT_EQ(1, w.maxInside.load());
  std::lock_guard<std::mutex> g(w.mu);
  EXPECT_EQ(1u, w.threads.size());
}

TEST(SysAppThread, RunReturningNonzeroEndsTheThread) {
  Counter w;
  w.result = 1;
  ASSERT_EQ(0, w.Start(0));
  ASSERT_TRUE(WaitFor([&] { return !w.Running(); }));
  EXPECT_EQ(1, w.rounds.load());
  WithDeadline(10, [&] { w.Stop(); });   // returns at once: nothing runs
  // It can be started again.
  w.result = 0;
  ASSERT_EQ(0, w.Start(1));
  ASSERT_TRUE(WaitFor([&] { return w.rounds.load() >= 5; }));
  w.Stop();
  EXPECT_FALSE(w.Running());
}

TEST(SysAppThread, StopWakesALongWait) {
  Counter w;
  ASSERT_EQ(0, w.Start(60000));
  ASSERT_TRUE(WaitFor([&] { return w.rounds.load() == 1; }));
  WithDeadline(10, [&] { w.Stop(); });   // far less than the 60 s interval
  EXPECT_FALSE(w.Running());
  EXPECT_EQ(1, w.rounds.load());
}

TEST(SysAppThread, ThousandsOfStartStopRoundsNeverHang) {
  struct Quick : cSysAppThread {
    ~Quick() override { Stop(); }
    std::atomic<int> calls{0};
    int Run() override {
      ++calls;
      return 1;   // ends at once: races Start's own bookkeeping
    }
  };
  // Stop polls in 50 ms steps, so the rounds run on many workers at once.
  constexpr int kWorkers = 16, kRounds = 200;
  std::atomic<int> calls{0}, failures{0};
  WithDeadline(120, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kWorkers; ++t)
      threads.emplace_back([&, t] {
        Quick q;
        Counter slow;   // one that keeps running until stopped
        for (int i = 0; i < kRounds; ++i) {
          if (q.Start(0) != 0) ++failures;
          if ((i + t) % 2) q.Stop();
          else if (!WaitFor([&] { return !q.Running(); })) ++failures;
          if (q.Running()) ++failures;
          if (i % 8 == 0) {
            if (slow.Start(0) != 0) ++failures;
            slow.Stop();
            if (slow.Running()) ++failures;
          }
        }
        calls += q.calls.load();
      });
    for (auto& th : threads) th.join();
  });
  EXPECT_EQ(0, failures.load());
  // Every round whose Stop did not come first ran Run exactly once.
  EXPECT_GE(calls.load(), kWorkers * kRounds / 2);
  EXPECT_LE(calls.load(), kWorkers * kRounds);
}

TEST(SysAppThread, IntervalChangedFromInsideRun) {
  Counter w;
  w.hook = [](Counter& c) {
    if (c.rounds.load() == 1) c.SetInterval(1);
  };
  ASSERT_EQ(0, w.Start(60000));
  // Only the shorter interval lets more rounds come within the deadline.
  ASSERT_TRUE(WaitFor([&] { return w.rounds.load() >= 10; }));
  EXPECT_EQ(1u, w.Interval());
  w.Stop();
}

TEST(SysAppThread, StopFromInsideRunDoesNotHang) {
  Counter w;
  w.hook = [](Counter& c) { c.Stop(); };
  WithDeadline(10, [&] {
    ASSERT_EQ(0, w.Start(0));
    ASSERT_TRUE(WaitFor([&] { return !w.Running(); }));
  });
  EXPECT_EQ(1, w.rounds.load());
}

TEST(SysAppThreadDeathTest, DestroyingARunningWorkerIsCaught) {
  struct NoStop : cSysAppThread {
    int Run() override { return 0; }
  };
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(
      {
        auto* w = new NoStop;
        w->Start(10);
        delete w;   // the owner forgot Stop
      },
      "stop it first");
  NoStop stopped;   // stopped (never started) workers are destroyed quietly
}
