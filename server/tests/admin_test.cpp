// admin_test.cpp - the administration requests on a real open area in this
// process, where the test can set what a client cannot reach: counters
// around 10^9 and 2^32, the statistics ring, a stand-in for the hot-standby
// master, the configured file names, server jobs that run in-process
// requests or wait for a lock when another session ends them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "server/admin.h"
#include "server/config.h"
#include "server/tests/sestest.h"
#include "testing/dbclient.h"

namespace {

// Gives each test an area with one attached client session, user, on which Call makes its
// requests. Tests that need more sessions take them from Client and attach them themselves.
class AdminArea : public SesArea {
 public:
  AdminArea() {
    // The request handlers are installed before the first session exists, so no request can arrive
    // without them.
    SrvAdmInstall();
    user = Client();
    EXPECT_EQ(0, Attach(user));
  }
  // The expectation covers only that the request was carried out; the handler's own result is in
  // the returned reply, and each test checks its status or value there.
  TestMsg Call(uint8_t command, uint32_t value = 0, uint8_t a = 0, const std::string& payload = "",
               uint16_t file = 0) {
    TestMsg m, r;
    m.command = command;
    m.value = value;
    m.a = a;
    m.file = file;
    m.payload = payload;
    EXPECT_EQ(0, Request(user, m, &r));
    return r;
  }
  SrvSession* user = nullptr;
};

TEST(Admin, ServerInfoSplitsCountersAroundTenToTheNineAndTwoToThe32) {
  AdminArea area;
  // The values sit on both sides of the two limits. 4294967297, for example, must come back as 4
  // at offset 60 and 294967297 at offset 64. For 0 the preset count v - 1 wraps to 2^64 - 1, and
  // counting the request brings it back to 0.
  const uint64_t kValues[] = {0,           1,           999999999,   1000000000,  1000000001,
                              4294967295,  4294967296,  4294967297,  12345678901, 999999999999};
  for (uint64_t v : kValues) {
    SCOPED_TRACE(v);
    // The request itself is counted before its handler reads the count.
    area.run->requests = v - 1;
    {
      // The inner block ends before the request is made, so the handler does not find the cache
      // guard still held by the test.
      cEngCacheGuard c(area.a->eng);
      SegCache& k = area.a->eng->cache;
      k.waits = v;
      k.longWaits = v / 2;
      k.deadlocks = v / 3;
      k.lockedFixes = v;
      k.misses = v / 4;
      k.cacheWrites = v / 5;
    }
    TestMsg r = area.Call(0x6E);
    ASSERT_EQ(kSrvAdmServerInfoLen, r.length);
    EXPECT_EQ(uint32_t(v / 1000000000), TestReplyU32(r, 60));
    EXPECT_EQ(uint32_t(v % 1000000000), TestReplyU32(r, 64));
    EXPECT_EQ(v, TestReplyU64(r, 68));
    EXPECT_EQ(v / 2, TestReplyU64(r, 76));
    EXPECT_EQ(v / 3, TestReplyU64(r, 84));
    // Fixes may have grown by the request's own work; reads of the area
    // did not.
    EXPECT_GE(TestReplyU64(r, 96), v * 2);
    // The counter is divided first and the reply doubles it: 4294967295 / 4 is 1073741823, so
    // 2147483646 is expected, one less than v / 2.
    EXPECT_EQ(v / 4 * 2, TestReplyU64(r, 104));
    EXPECT_EQ(v / 5 * 2, TestReplyU64(r, 112));
    // Offsets count from the start of the message, while payload begins after the 32-byte header.
    EXPECT_LE(r.payload[134 - 32], 100);
    EXPECT_LE(r.payload[135 - 32], 100);
  }
}

TEST(Admin, ServerInfoFieldsFromTheAreaTheRingAndTheHotStandbyMaster) {
  AdminArea area;
  SrvSession* other = area.Client();
  ASSERT_EQ(0, area.Attach(other));
  // The ring: samples one second apart; the newest minus its predecessor is
  // the last second, newest minus the oldest the minute.
  {
    // The samples are running totals, so a rate is the difference of two of them. They are filled
    // in under the ring's mutex.
    cSysMutexGuard g(area.run->muRing);
    for (int i = 0; i < kSrvStatRing; ++i) {
      SrvStatSample& s = area.run->ring[i];
      const uint64_t n = uint64_t(i);
      s.requests = n * 100;
      s.msgBytes = n * 10 * 1024;
      s.fileBytes = n * 20 * 1024;
      s.hsbBytes = n * 30 * 1024;
    }
    // The extra 7 requests set the newest step apart from the others: 107 for the last second, 59
    // x 100 + 7 = 5907 for the minute.
    area.run->ring[kSrvStatRing - 1].requests += 7;   // the last second: 107
    // The newest sample is in the last slot, so the oldest is found only by wrapping round to slot
    // 0.
    area.run->ringPos = kSrvStatRing - 1;
  }
  struct Master {
    uint32_t state;
  } master{6};
  // The pointer really leads to the local Master; the state hook casts it back before reading.
  area.run->hsbMaster = reinterpret_cast<SrvHsbMaster*>(&master);
  struct Case {
    const char* what;
    bool hooks;
    uint32_t state;
  };
  // The master pointer is set in both rounds. Without hooks the state must still read 0, so it can
  // come only through the hook.
  for (const Case& c : {Case{"no master's entry", false, 0}, Case{"streaming master", true, 6}}) {
    SCOPED_TRACE(c.what);
    SrvAreaHsbHooks h{};
    h.state = [](SrvHsbMaster* m) { return reinterpret_cast<Master*>(m)->state; };
    SrvAreaSetHsbHooks(c.hooks ? &h : nullptr);
    TestMsg r = area.Call(0x6E);
    ASSERT_EQ(kSrvAdmServerInfoLen, r.length);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(256u, TestReplyU32(r, 32)) << "area KB: 128 segments";
    EXPECT_LT(TestReplyU32(r, 36), TestReplyU32(r, 32)) << "free KB";
    EXPECT_EQ(2u, TestReplyU32(r, 56)) << "sessions";
    EXPECT_EQ(4096u, TestReplyU32(r, 92)) << "cache KB";
    EXPECT_GT(TestReplyU32(r, 48), 0u) << "heap KB";
    EXPECT_GE(TestReplyU32(r, 52), TestReplyU32(r, 48)) << "peak heap KB";
    EXPECT_EQ(0u, TestReplyU32(r, 136)) << "no backup window";
    EXPECT_EQ(107u, TestReplyU32(r, 140));
    EXPECT_EQ(10u, TestReplyU32(r, 144));
    EXPECT_EQ(20u, TestReplyU32(r, 148));
    // A minute of 59 steps: (5907 + 30) / 60, (59 x 10 KB + 30 bytes) / 60.
    EXPECT_EQ((5907u + 30) / 60, TestReplyU32(r, 152));
    // Rounded to whole bytes first, then cut to KB: 604190 / 60 is 10069 bytes a second, which
    // gives 9, not 10.
    EXPECT_EQ((59u * 10 * 1024 + 30) / 60 / 1024, TestReplyU32(r, 156));
    EXPECT_EQ((59u * 20 * 1024 + 30) / 60 / 1024, TestReplyU32(r, 160));
    EXPECT_EQ(0u, TestReplyU32(r, 164));
    EXPECT_EQ(c.state, TestReplyU32(r, 168));
    EXPECT_EQ(30u, TestReplyU32(r, 172));
    EXPECT_EQ((59u * 30 * 1024 + 30) / 60 / 1024, TestReplyU32(r, 176));
  }
  SrvAreaSetHsbHooks(nullptr);
  // master is declared after area and so is destroyed before it; the pointer must not outlive it.
  area.run->hsbMaster = nullptr;
  // A window that ends in 10 minutes: its seconds left.
  {
    cSysMutexGuard b(area.run->muBackup);
    area.run->windowEnd = SysTimeNowUnixUtc() + 600;
  }
  const uint32_t left = TestReplyU32(area.Call(0x6E), 136);
  EXPECT_LE(left, 600u);
  // The lower bound leaves ten seconds for a slow run between setting the window and reading it.
  EXPECT_GE(left, 590u);
}

TEST(Admin, FileNamesByTheSettings) {
  AdminArea area;
  AreaSettings& cfg = area.a->eng->cfg;
  // The settings count from 0, so ca[1] is the directory of the .ca2 file. ca[3] ends with a
  // slash, which must not be doubled in the name.
  std::strcpy(cfg.ca[1], "/data/second");
  std::strcpy(cfg.ca[3], "/data/fourth/");
  const std::string base = area.Base();
  struct Case {
    int index;
    int rc;
    std::string name;
  };
  // The result is 1 for a configured file, 0 for a name derived from the nearest configured one
  // before it, and -1 for an index outside 0-7. Index 7 thus takes the directory of ca[3].
  const Case kCases[] = {
      {0, 1, base + ".ca1"},
      {1, 1, "/data/second/area.ca2"},
      {2, 0, "/data/second/area.ca3"},   // no CA3: the name before, digit 3
      {3, 1, "/data/fourth/area.ca4"},
      {7, 0, "/data/fourth/area.ca8"},
      {-1, -1, ""},
      {8, -1, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.index);
    // The old content shows that a refused index still empties the buffer.
    char out[kAreaNameSize] = "junk";
    EXPECT_EQ(c.rc, AreaFileName(area.a, c.index, out, sizeof out));
    EXPECT_EQ(c.name, out);
  }
  // 0x6F with A set replies the same names; outside 1-8 an empty one.
  for (uint32_t n : {1u, 3u, 9u, 0u}) {
    SCOPED_TRACE(n);
    // The request counts files from 1: 3 asks for index 2, while 9 and 0 fall outside. The reply
    // is a 2-byte length, then the name.
    TestMsg r = area.Call(0x6F, n, 1);
    EXPECT_EQ(0u, r.value);
    const std::string want = n == 1 ? base + ".ca1" : n == 3 ? "/data/second/area.ca3" : "";
    EXPECT_EQ(want.size(), TestReplyU16(r, 32));
    EXPECT_EQ(want, r.payload.substr(2));
  }
}

TEST(Admin, IdentificationTextsEndWithinTheBytesAndTheirSizes) {
  AdminArea area;
  const std::string longName(40, 'n');
  struct Case {
    const char* what;
    std::string payload;
    std::vector<std::string> want;
  };
  // The count 27 includes the literal's own terminator. In the second case 40 and 70 characters
  // are cut to 23 and 63, and the last text ends with the payload instead of a NUL.
  const Case kCases[] = {
      {"seven texts", std::string("u\0c\0h\0four\0five\0six\0seven\0", 27),
       {"u", "c", "h", "four", "five", "six", "seven"}},
      {"cut to their sizes, the walk goes on after the NUL",
       longName + std::string(1, '\0') + std::string(70, 'c') + std::string(1, '\0') + "h",
       {std::string(23, 'n'), std::string(63, 'c'), "h", "", "", "", ""}},
      {"control characters blanked", std::string("a\r\nb\0\tc\x7f\0", 9),
       {"a  b", " c ", "", "", "", "", ""}},
      {"no payload", "", {"", "", "", "", "", "", ""}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TestMsg r = area.Call(0x6B, 0, 0, c.payload);
    EXPECT_EQ(0, r.status);
    // 0x6B stores the texts and 0x6C reads them back by user id, so the comparison covers both
    // requests.
    TestMsg info = area.Call(0x6C, area.user->userId, 0);
    EXPECT_EQ(0u, info.value);
    EXPECT_EQ(c.want, TestReplyTexts(info));
  }
  // The buffer still holds the long texts of the second case; a short
  // request must not pick them up.
  area.Call(0x6B, 0, 0, longName + std::string(1, '\0') + std::string(70, 'c'));
  area.Call(0x6B, 0, 0, "x");
  EXPECT_STREQ("x", area.user->userName);
  EXPECT_STREQ("", area.user->computerName);
}

TEST(Admin, IdentifyWithALoginStateWritesTheUserLog) {
  AdminArea area;
  struct Case {
    uint8_t a;
    uint8_t state;
    const char* line;   // null: none
  };
  // The value in a selects the outcome: 1 logs a login, 2 a failed one, and 3 leaves the state at
  // none without a log line.
  const Case kCases[] = {{1, kSrvLoginIn, "Login ann (pc1)"},
                         {2, kSrvLoginNone, "Login failed bob (pc2)"},
                         {3, kSrvLoginNone, nullptr}};
  const char* names[] = {"ann", "bob", "cid"};
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(int(c.a));
    const std::string before = area.UserLog();
    const std::string pc = "pc" + std::to_string(i + 1);
    area.Call(0x6B, 0, c.a, std::string(names[i]) + '\0' + pc + '\0');
    EXPECT_EQ(c.state, area.user->loginState);
    // Only what this request appended is searched, so a line from an earlier case cannot satisfy
    // the check.
    const std::string added = area.UserLog().substr(before.size());
    if (c.line != nullptr)
      EXPECT_NE(std::string::npos, added.find(c.line)) << added;
    else
      EXPECT_EQ("", added);
  }
}

// ---- ending a job's session ----

std::atomic<int> gJobState{0};   // 1 running, 2 its procedure returned
// Set by the test before a job starts and read on the job's thread.
std::atomic<uint32_t> gJobRoot{0};

// Builds the request in the session's own buffer and runs it on the calling thread. The length is
// stored in host order, as the TCP receive leaves it. The payload size is not checked against the
// buffer, and the reply is ignored.
void CallInProcess(SrvSession* s, uint8_t command, uint32_t value, uint32_t value2,
                   const std::string& payload) {
  SrvReqHeader* h = SrvHdr(s->con.buf);
  std::memset(h, 0, sizeof *h);
  h->command = command;
  h->value = value;
  h->value2 = value2;
  h->length = uint32_t(kSrvHeaderSize + payload.size());
  std::memcpy(s->con.buf + kSrvHeaderSize, payload.data(), payload.size());
  SrvReqCall(s);
}

// A procedure that keeps making requests.
void BusyJob(SrvSession* s, const char*, const uint8_t*, uint32_t) {
  gJobState = 1;
  // 60000 rounds of at least 1 ms last a minute or more, well beyond the 10 seconds the test's
  // polling loops wait, so the job cannot finish by itself in time.
  for (int i = 0; i < 60000; ++i) {
    CallInProcess(s, 0x51, 32, 0, "");
    SysSleep(1);
  }
  gJobState = 2;
}
// A procedure that writes into a leaf another transaction holds.
void WaitingJob(SrvSession* s, const char*, const uint8_t*, uint32_t) {
  gJobState = 1;
  CallInProcess(s, 0x8E, 0, gJobRoot.load(), SesEntry("j", "1"));
  gJobState = 2;
}

// The job session of area other than not, once it is attached.
SrvSession* JobSession(AdminArea& area, SrvSession* not1, SrvSession* not2) {
  // Polls for about 10 seconds, since the job attaches on its own thread; null when none appeared.
  for (int round = 0; round < 2000; ++round) {
    for (int i = 0; i < kSrvUserSlots; ++i) {
      SrvSession* o = area.a->sessions[i].load();
      if (o != nullptr && o != not1 && o != not2 && o->internal && o->attached) return o;
    }
    SysSleep(5);
  }
  return nullptr;
}

// Waits for exactly n attached sessions, for about 10 seconds at most.
bool WaitAttached(AdminArea& area, uint32_t n) {
  for (int i = 0; i < 2000; ++i) {
    if (area.entry.attached.load() == n) return true;
    SysSleep(5);
  }
  return false;
}

TEST(Admin, EndingAJobSessionLetsItsOwnThreadEndIt) {
  AdminArea area;
  const std::string password(kSrvPasswordSize, '\0');
  ASSERT_EQ(0, SrvCfgPasswordSet(reinterpret_cast<const uint8_t*>(password.data())));
  SrvSession* holder = area.Client();
  ASSERT_EQ(0, area.Attach(holder));
  gJobRoot = area.NewRoot(holder, 65404);
  struct Case {
    const char* what;
    tSrvJobRunHook job;
  };
  for (const Case& c : {Case{"between in-process requests", BusyJob},
                        Case{"inside a lock wait", WaitingJob}}) {
    SCOPED_TRACE(c.what);
    TestMsg m, r;
    // The holder opens a transaction with 0x96 and writes into the tree, so the job's write to the
    // same leaf has to wait until 0x97 commits.
    if (c.job == WaitingJob) {
      m.command = 0x96;
      ASSERT_EQ(0, area.Request(holder, m, &r));
      m.command = 0x8E;
      m.value2 = gJobRoot.load();
      m.payload = SesEntry("h", "1");
      ASSERT_EQ(0, area.Request(holder, m, &r));
      ASSERT_EQ(0, r.status);
    }
    gJobState = 0;
    SrvJobSetRunHook(c.job);
    // The length is given because the payload contains NUL bytes. The reply's value is the user id
    // of the job's session.
    r = area.Call(0xB3, 0, 0, std::string("\x07\x00proc\0", 7));
    ASSERT_NE(0u, r.value);
    SrvSession* job = JobSession(area, area.user, holder);
    ASSERT_NE(nullptr, job);
    ASSERT_EQ(r.value, job->userId);
    if (c.job == WaitingJob) {
      // Without this check the session could be ended before it reached the lock, and the case
      // would test nothing new.
      ASSERT_TRUE(SesWaitsForLock(area.a, job));
    }
    // The session is named twice, by user id and by slot counted from 1, and the payload is the
    // password set above.
    r = area.Call(0x6D, job->userId, 0, password, uint16_t(job->slot + 1));
    EXPECT_EQ(0u, r.value);
    // Its own thread unwound the procedure and detached it.
    EXPECT_TRUE(WaitAttached(area, 2));
    // Still 1: the procedure was left from inside a request and never reached its last line.
    EXPECT_EQ(1, gJobState.load());
    EXPECT_EQ(0u, area.entry.internal.load());
    if (c.job == WaitingJob) {
      // A fresh message, so the tree and entry of the earlier write do not go along with the
      // commit.
      m = TestMsg{};
      m.command = 0x97;
      ASSERT_EQ(0, area.Request(holder, m, &r));
      EXPECT_EQ(0, r.status) << "the holder still commits";
    }
  }
  SrvJobSetRunHook(nullptr);
  EXPECT_EQ("", area.ErrLog());
}

}  // namespace
