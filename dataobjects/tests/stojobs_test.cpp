// stojobs_test.cpp - sixteen server jobs at once creating, renaming and
// deleting directories and objects of overlapping names in one directory,
// meeting each other's locks and segments: every name ends up present
// exactly as often as it was created minus deleted, never as two kinds, and
// every directory with its back link.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "dataobjects/stocontent.h"
#include "dataobjects/tests/stotest.h"

namespace {

using namespace reqtest;
using namespace stotest;

constexpr int kJobs = 16;
constexpr int kRounds = 12;
constexpr int kNames = 6;

std::string Name(int i) {
  char n[16];
  std::snprintf(n, sizeof n, "n%d", i);
  return n;
}

TEST_F(ReqServer, SixteenJobsShareOneDirectory) {
  TestDbClient& c = Client();
  uint32_t sharedId = 0;
  Job(c, [&](SrvSession* s) {
    Store st(s, kStoFileObjects, kStoFileContent);
    cDbaStoDir d("shared");
    ASSERT_EQ(0, StoDirCreateDir(&st.root, &d, 0));
    sharedId = d.id;
  });
  std::mutex mu;
  std::map<std::string, int> balance;   // creates minus deletes that succeeded
  std::atomic<int> next{0}, ended{0}, odd{0};
  // kStoErrChanged: another job deleted or replaced the element between
  // its lookup and the locked read.
  const std::set<int> expected = {0, kReqLocked, kStoNone, kStoOtherKind, kReqExists, kReqAborted,
                                  kReqGroup200, kReqGroup4000, kStoErrChanged};
  JobFn fn = [&](SrvSession* s) {
    const int job = next++;
    Store st(s, kStoFileObjects, kStoFileContent);
    cDbaStoDir dir;
    st.Dir("\\shared", &dir);
    auto note = [&](int r, const std::string& name, int delta) {
      if (!expected.count(r)) ++odd;
      if (r == 0 && delta != 0) {
        std::lock_guard<std::mutex> hold(mu);
        balance[name] += delta;
      }
    };
    for (int round = 0; round < kRounds; ++round) {
      const std::string a = Name((job + round) % kNames), b = Name((job * 7 + round) % kNames);
      if ((job + round) % 2 == 0) {
        cDbaStoObj o(0, a.c_str());
        note(StoDirCreateObj(&dir, &o, 0), a, 1);
      } else {
        cDbaStoDir d(a.c_str());
        note(StoDirCreateDir(&dir, &d, 0), a, 1);
      }
      cDbaStoObj ro(0, a.c_str());
      const int rr = StoDirRenameObj(&dir, &ro, b.c_str());
      note(rr, a, rr == 0 ? -1 : 0);
      if (rr == 0) note(0, b, 1);
      if (round % 3 == 2) {
        cDbaStoObj del(0, b.c_str());
        note(StoDirDeleteObj(&dir, &del), b, -1);
        cDbaStoDir dd(b.c_str());
        note(StoDirDeleteDir(&dir, &dd, true), b, -1);
      }
    }
    ++ended;
  };
  const uint32_t before = entry_->attached.load();
  for (int j = 0; j < kJobs; ++j) Job(c, fn, false);
  for (int i = 0; i < 12000 && ended.load() < kJobs; ++i) SysSleep(10);
  ASSERT_EQ(kJobs, ended.load());
  ASSERT_TRUE(WaitAttached(before));
  EXPECT_EQ(0, odd.load());

  // The element file as a client reads it.
  std::map<std::string, int> present;
  std::set<uint32_t> dirIds, backLinks;
  for (const auto& [key, data] : Entries(c, kStoFileObjects)) {
    const uint32_t container = Be32(key, 0);
    const int kind = uint8_t(key[4]);
    const size_t z = data.find('\0');
    if (kind == 0) {
      backLinks.insert(container);
      continue;
    }
    if (kind == 1) dirIds.insert(Le32(data, z + 1));
    if (container == sharedId) ++present[data.substr(0, z)];
  }
  dirIds.erase(sharedId);
  backLinks.erase(sharedId);
  EXPECT_EQ(dirIds, backLinks);
  for (int i = 0; i < kNames; ++i) {
    SCOPED_TRACE(Name(i));
    EXPECT_LE(present[Name(i)], 1) << "one element per name, of one kind";
    EXPECT_EQ(present[Name(i)], balance[Name(i)]);
  }
}

}  // namespace
