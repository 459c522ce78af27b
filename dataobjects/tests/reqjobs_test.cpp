// Sixteen server jobs at once, each writing its own keys into one file
// through the in-process interface in transactions that commit or roll
// back, meeting each other's segments on the way (conflicts, deadlock
// victims): the file ends up holding exactly the committed keys, and every
// job's level count is 0 at its end.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "dataobjects/tests/reqtest.h"

namespace {

using namespace reqtest;
using namespace testdb;

constexpr int kJobs = 16;
constexpr int kRounds = 12;
constexpr int kKeysPerRound = 4;

std::string Key(int job, int round, int i) {
  char k[32];
  std::snprintf(k, sizeof k, "r%02d-j%02d-%d", round, job, i);   // rounds interleave the jobs
  return k;
}

TEST_F(ReqServer, SixteenJobsCommitAndRollBackInOneFile) {
  TestDbClient& c = Client();
  ASSERT_EQ(kOk, c.CreateFile(kFile).status);
  std::atomic<int> next{0}, ended{0}, badResult{0}, badDepth{0}, victims{0};
  std::mutex mu;
  std::set<std::string> committed;
  const uint32_t before = entry_->attached.load();
  JobFn fn = [&](SrvSession* s) {
    const int job = next++;
    for (int round = 0; round < kRounds; ++round) {
      int r = ReqTransBegin(s);
      for (int i = 0; r == 0 && i < kKeysPerRound; ++i)
        r = InsertIn(s, kFile, Key(job, round, i), std::string(200, char('a' + job)));
      const bool commit = (round + job) % 3 != 0;
      if (r == 0) r = commit ? ReqTransCommit(s) : ReqTransRollback(s, 0);
      if (r == kReqAborted) {
        ++victims;   // every level of the job is gone
      } else if (r != 0) {
        ++badResult;
      } else if (commit) {
        std::lock_guard<std::mutex> hold(mu);
        for (int i = 0; i < kKeysPerRound; ++i) committed.insert(Key(job, round, i));
      }
      if (s->transDepth != 0) ++badDepth;
    }
    ++ended;
  };
  for (int j = 0; j < kJobs; ++j) Job(c, fn, false);
  for (int i = 0; i < 12000 && ended.load() < kJobs; ++i) SysSleep(10);
  ASSERT_EQ(kJobs, ended.load());
  ASSERT_TRUE(WaitAttached(before));
  EXPECT_EQ(0, badResult.load());
  EXPECT_EQ(0, badDepth.load());
  std::set<std::string> found;
  TestDbReply r = c.Read(kFile, std::string(1, '\0'));
  while (r.status == kOk || r.status == kNotFound) {
    found.insert(r.key);
    r = c.Next(kFile, r.key);
  }
  EXPECT_EQ(kEnd, r.status);
  EXPECT_EQ(committed, found) << victims.load() << " victims";
}

}  // namespace
