// Record locks in process: files without a tree, the release at the
// detach, and sixteen sessions on threads locking a few keys with every
// type at once; afterwards each key is held either exclusively by one
// session or shared by distinct ones, and the index holds exactly the
// nodes of the sessions' lists.
#include "engine/reclock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/tests/filetest.h"

namespace {

using filetest::Cmd;
using filetest::File;

constexpr uint16_t kFile = 50;

class RecLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.Build();
    ASSERT_EQ(kAreaOpenOk, t.Open());
    // Session 0 prepares the file and does the counting; sessions 1 to 16 are for the threads.
    for (int i = 0; i < 17; ++i) s.push_back(t.Session(i));
    // This has to succeed before the tests lock anything: in a file that does not exist a lock
    // returns 0 and records nothing, so a failure here could pass for success.
    ASSERT_EQ(0u, Cmd(s[0], 0x78, File(kFile)).abort);
  }
  // Returns 0 when the lock or test succeeds, otherwise status bits. The key is passed by length,
  // without a closing zero.
  uint16_t Lock(SrvSession* x, const std::string& key, int type, uint16_t* holder = nullptr) {
    return RecLock(x, kFile, reinterpret_cast<const uint8_t*>(key.data()), uint32_t(key.size()),
                   type, holder);
  }

  filetest::Parts parts;
  TestArea t;
  std::vector<SrvSession*> s;
};

TEST_F(RecLockTest, FilesWithoutATreeAndEmptyKeysLockNothing) {
  const uint8_t k[] = {1, 2, 3};
  EXPECT_EQ(0, RecLock(s[0], 51, k, 3, kRecLockExclusive, nullptr)) << "no such file";
  EXPECT_EQ(0, RecLock(s[0], kFile, k, 0, kRecLockExclusive, nullptr)) << "no key";
  // Both calls above returned 0, so only the count shows that no lock was taken.
  EXPECT_EQ(0u, RecLockCount(s[0]));
  EXPECT_EQ(kTreeRecNotOwn, Lock(s[0], "k", kRecLockTestOwn)) << "a test on a fresh file fails";
  EXPECT_EQ(0u, RecLockFileCount(s[0], kFile));
}

TEST_F(RecLockTest, ReleaseAllFreesEveryLockOfTheSessionOnly) {
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(0, Lock(s[1], "key" + std::to_string(i), kRecLockExclusive));
  EXPECT_EQ(kTreeRecLocked, Lock(s[2], "key0", kRecLockTestOthers));
  ASSERT_EQ(0, Lock(s[2], "other", kRecLockShared));
  ASSERT_EQ(0, Lock(s[3], "other", kRecLockShared));
  EXPECT_EQ(1000u, RecLockCount(s[1]));
  // The file count covers all sessions: 1000 exclusive locks and two shared ones. A key shared by
  // two sessions counts twice.
  EXPECT_EQ(1002u, RecLockFileCount(s[1], kFile));
  uint16_t holder = 0;
  EXPECT_EQ(kTreeRecLocked, Lock(s[2], "key999", kRecLockExclusive, &holder));
  EXPECT_EQ(s[1]->userId, holder);
  RecLockReleaseAll(s[1]);
  EXPECT_EQ(0u, RecLockCount(s[1]));
  EXPECT_EQ(2u, RecLockFileCount(s[1], kFile));
  EXPECT_EQ(0, Lock(s[2], "key999", kRecLockExclusive));
  // Session 4 holds nothing itself; the shared locks of sessions 2 and 3 are enough to refuse a
  // sole lock.
  EXPECT_EQ(kTreeRecLocked, Lock(s[4], "other", kRecLockSole));
}

TEST_F(RecLockTest, SixteenSessionsLockFewKeysAtOnce) {
  // 64000 calls on six keys make the sessions collide constantly.
  constexpr int kThreads = 16, kOps = 4000, kKeys = 6;
  const int types[] = {0, 1, 2, 3, 5, 6, 7, 8};
  std::atomic<int> bad{0};
  std::vector<std::thread> th;
  for (int i = 0; i < kThreads; ++i) {
    th.emplace_back([&, i] {
      SrvSession* me = s[size_t(i) + 1];
      // Each thread binds its own session before its first lock, and the main thread binds session
      // 0 again after the join.
      t.Bind(me);
      // A fixed seed for each thread repeats its sequence of keys and types in every run; only the
      // interleaving varies.
      std::mt19937 rng(uint32_t(i) * 7919u + 1);
      for (int n = 0; n < kOps; ++n) {
        const std::string key = "k" + std::to_string(rng() % kKeys);
        uint16_t holder = 0;
        const uint16_t st = Lock(me, key, types[rng() % 8], &holder);
        // Being refused is normal here, so only status bits other than these two count as errors.
        if (st & ~(kTreeRecLocked | kTreeRecNotOwn)) ++bad;
        // The holder starts at 0, so a refusal that leaves it there has not named who is in the
        // way.
        if ((st & kTreeRecLocked) && holder == 0) ++bad;
      }
    });
  }
  for (std::thread& x : th) x.join();
  EXPECT_EQ(0, bad.load());
  t.Bind(s[0]);
  // Counting starts after all threads have ended. A node left in the index but in no session's
  // list, or the reverse, makes the two sums differ.
  uint32_t listed = 0;
  for (int i = 1; i <= kThreads; ++i) listed += RecLockCount(s[size_t(i)]);
  EXPECT_EQ(listed, RecLockFileCount(s[0], kFile)) << "index and lists agree";
  for (int k = 0; k < kKeys; ++k) {
    const std::string key = "k" + std::to_string(k);
    int holders = 0, exclusive = 0;
    for (int i = 1; i <= kThreads; ++i) {
      SrvSession* x = s[size_t(i)];
      // These types only test, so the tally does not alter what it counts. An exclusive holder
      // passes both tests and appears in both counts; with shared locks alone, holders may be
      // anything up to 16.
      if (Lock(x, key, kRecLockTestAny) == 0) ++holders;
      if (Lock(x, key, kRecLockTestOwn) == 0) ++exclusive;
    }
    SCOPED_TRACE(key);
    EXPECT_LE(exclusive, 1);
    if (exclusive == 1) {
      EXPECT_EQ(1, holders) << "an exclusive lock is alone on its key";
    }
  }
  // Releasing through the sessions' lists must leave the index empty.
  for (int i = 1; i <= kThreads; ++i) RecLockReleaseAll(s[size_t(i)]);
  EXPECT_EQ(0u, RecLockFileCount(s[0], kFile));
}

}  // namespace
