// sessions_test.cpp - attach and detach on a real open area in this
// process: the attach statuses, user numbers and slots, the exclusive
// reservation, internal sessions, server jobs, the key checks, and the end
// of a session that waits for a lock while the area closes.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/systime.h"
#include "srvcore/userlog.h"
#include "server/tests/sestest.h"

namespace {

void SetCharset(SrvInstance* a, uint8_t code) {
  cSysMutexGuard h(a->eng->muHeader);
  a->eng->charset = code;
}

TEST(Sessions, AttachStatuses) {
  SesArea area;
  struct Case {
    const char* what;
    uint8_t command, areaCode, a, b;
    uint16_t want;
  };
  const Case kCases[] = {
      {"first request not 'd'", 0x82, 1, 255, 0, 19},
      {"any character set", 'd', 12, 255, 0, 0},
      {"same code", 'd', 12, 12, 0, 0},
      {"other code, neither is 47", 'd', 12, 13, 0, 0},
      {"client 47, area 12", 'd', 12, 47, 0, 25},
      {"client 47, area 12, B 47", 'd', 12, 47, 47, 0},
      {"area 47, client 12", 'd', 47, 12, 0, 25},
      {"area 47, client 12, B 47", 'd', 47, 12, 47, 0},
      {"area 47, client 47", 'd', 47, 47, 0, 0},
  };
  uint32_t attached = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SetCharset(area.a, c.areaCode);
    SrvSession* s = area.Client();
    TestMsg m, r;
    m.command = c.command;
    m.a = c.a;
    m.b = c.b;
    // A refusal is the reply, then the connection closes (1).
    EXPECT_EQ(c.want == 0 ? 0 : 1, area.Request(s, m, &r));
    EXPECT_EQ(c.want, r.status);
    EXPECT_EQ(32u, r.length);
    if (c.want == 0) {
      ++attached;
      EXPECT_EQ(s->userId, r.user);
      EXPECT_EQ(s->slot + 1u, r.slot);
      EXPECT_EQ(1, s->attached);
    } else {
      EXPECT_EQ(0, s->slotHeld);
      EXPECT_EQ(0u, r.user);
    }
    EXPECT_EQ(attached, area.entry.attached.load());
  }
}

// 100 x (sessions + 1) against the cache in KB: with 512 KB the fifth
// session (500) is accepted and the sixth (600) refused.
TEST(Sessions, CacheLimitsTheSessions) {
  SesArea area(512);
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(i <= 5 ? 0 : 50, area.Attach(area.Client()));
  }
  EXPECT_EQ(5u, area.entry.attached.load());
}

TEST(Sessions, UserNumbersWrapSkipHeldOnesAndContinueAfterAReopen) {
  SesArea area;
  auto setLast = [&](uint16_t n) {
    cSysMutexGuard h(area.a->eng->muHeader);
    area.a->eng->hdr.lastUserId = n;
  };
  setLast(0xFFFE);
  SrvSession* s1 = area.Client();
  SrvSession* s2 = area.Client();
  ASSERT_EQ(0, area.Attach(s1));
  ASSERT_EQ(0, area.Attach(s2));
  EXPECT_EQ(0xFFFF, s1->userId);
  EXPECT_EQ(1, s2->userId);   // 65535 wraps to 1
  EXPECT_EQ(0, s1->slot);
  EXPECT_EQ(1, s2->slot);
  // The counter comes round to numbers still held: they are skipped.
  setLast(0xFFFE);
  SrvSession* s3 = area.Client();
  ASSERT_EQ(0, area.Attach(s3));
  EXPECT_EQ(2, s3->userId);
  // A slot given back is the first one taken again.
  ASSERT_TRUE(SesTop([&] { SrvSesDetach(s1, 1); }));
  SrvSession* s4 = area.Client();
  ASSERT_EQ(0, area.Attach(s4));
  EXPECT_EQ(0, s4->slot);
  EXPECT_EQ(3, s4->userId);
  EXPECT_EQ(3u, area.entry.attached.load());

  // The last number lives in the area header: after a close and a new
  // open the next session continues from it.
  for (SrvSession* s : {s2, s3, s4}) ASSERT_TRUE(SesTop([&] { SrvSesDetach(s, 1); }));
  area.Close();
  area.Open();
  SrvSession* s5 = area.Client();
  ASSERT_EQ(0, area.Attach(s5));
  EXPECT_EQ(4, s5->userId);
}

TEST(Sessions, ExclusiveReservation) {
  SesArea area;
  SrvSession* s1 = area.Client();
  SrvSession* s2 = area.Client();
  ASSERT_EQ(0, area.Attach(s1));
  ASSERT_EQ(0, area.Attach(s2));
  TestMsg m, r;
  m.command = 0x66;
  m.a = 1;
  ASSERT_EQ(0, area.Request(s1, m, &r));
  EXPECT_EQ(32768, r.status);   // not the only session
  ASSERT_TRUE(SesTop([&] { SrvSesDetach(s2, 1); }));
  ASSERT_EQ(0, area.Request(s1, m, &r));
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(area.entry.flags.load() & kSrvEntryExclusive);
  EXPECT_EQ(25, area.Attach(area.Client()));   // reserved, with a session attached
  m.a = 0;   // released
  ASSERT_EQ(0, area.Request(s1, m, &r));
  EXPECT_FALSE(area.entry.flags.load() & kSrvEntryExclusive);
  m.a = 1;
  ASSERT_EQ(0, area.Request(s1, m, &r));
  ASSERT_EQ(0, r.status);
  // The reservation goes with the session that made it.
  ASSERT_TRUE(SesTop([&] { SrvSesDetach(s1, 1); }));
  EXPECT_FALSE(area.entry.flags.load() & kSrvEntryExclusive);
  EXPECT_EQ(0, area.Attach(area.Client()));
  EXPECT_EQ(0, area.Attach(area.Client()));
}

TEST(Sessions, DetachGivesEverythingBackAndLogsTheLogout) {
  SesArea area;
  const uint32_t running = area.run->running.load();
  SrvSession* s = area.Client();
  ASSERT_EQ(0, area.Attach(s, 255, 0, 4711));
  EXPECT_EQ(4711u, s->clientNo);
  EXPECT_EQ(running + 1, area.run->running.load());
  EXPECT_EQ(s, area.a->sessions[s->slot].load());
  EXPECT_EQ(SysThreadId(), area.a->threadIds[s->slot].load());
  ASSERT_NE(nullptr, s->eng);
  ASSERT_NE(nullptr, s->work[0]);
  // Login: a 20-character user name with trailing blanks, a computer name.
  TestMsg m, r;
  m.command = 0x71;
  m.payload = std::string("operator            ", 20) + '\0' + "host-7   " + '\0';
  ASSERT_EQ(0, area.Request(s, m, &r));
  EXPECT_STREQ("operator", s->userName);
  EXPECT_STREQ("host-7", s->computerName);
  EXPECT_EQ(kSrvLoginIn, s->loginState);
  // A transaction left open is rolled back by the detach.
  const uint32_t root = area.NewRoot(s, 65401);
  m = TestMsg{};
  m.command = 0x96;
  ASSERT_EQ(0, area.Request(s, m, &r));
  m.command = 0x8E;
  m.value2 = root;
  m.payload = SesEntry("k", "v");
  ASSERT_EQ(0, area.Request(s, m, &r));
  ASSERT_EQ(0, r.status);
  EXPECT_EQ(1, s->eng->level);
  const int slot = s->slot;
  ASSERT_TRUE(SesTop([&] { SrvSesDetach(s, 1); }));
  EXPECT_EQ(0, s->attached);
  EXPECT_EQ(0, s->slotHeld);
  EXPECT_EQ(nullptr, s->eng);
  EXPECT_EQ(nullptr, s->work[0]);
  EXPECT_EQ(nullptr, area.a->sessions[slot].load());
  EXPECT_EQ(0u, area.a->threadIds[slot].load());
  EXPECT_EQ(0u, area.entry.attached.load());
  EXPECT_EQ(running, area.run->running.load());
  ASSERT_TRUE(SesTop([&] { SrvSesDetach(s, 1); }));   // twice: nothing more
  EXPECT_EQ(0u, area.entry.attached.load());
  const std::string log = area.UserLog();
  EXPECT_NE(std::string::npos, log.find("operator")) << log;
  EXPECT_NE(std::string::npos, log.find("Logout")) << log;

  // The rolled-back insert is not there for the next session.
  SrvSession* t = area.Client();
  ASSERT_EQ(0, area.Attach(t));
  m = TestMsg{};
  m.command = 0x8C;
  m.value2 = root;
  m.payload = SesKey("k");
  ASSERT_EQ(0, area.Request(t, m, &r));
  EXPECT_EQ(kTreeEmpty, r.status);
}

TEST(Sessions, InternalSessionsCountAgainstTheProcedureLimit) {
  SesArea area;
  area.entry.procedureLimit = 2;
  SrvSession* i1 = nullptr;
  SrvSession* i2 = nullptr;
  SrvSession* i3 = nullptr;
  ASSERT_TRUE(SesTop([&] {
    EXPECT_EQ(0, SrvSesOpenInternal(area.a, &i1));
    EXPECT_EQ(0, SrvSesOpenInternal(area.a, &i2));
    EXPECT_EQ(-1, SrvSesOpenInternal(area.a, &i3));
  }));
  ASSERT_NE(nullptr, i1);
  ASSERT_NE(nullptr, i2);
  EXPECT_EQ(nullptr, i3);
  EXPECT_STREQ("<internal>", i1->userName);
  EXPECT_EQ(1, i1->internal);
  EXPECT_EQ(2u, area.entry.internal.load());
  EXPECT_EQ(2u, area.entry.attached.load());
  // Client sessions are not held back by the limit.
  EXPECT_EQ(0, area.Attach(area.Client()));
  ASSERT_TRUE(SesTop([&] { SrvSesCloseInternal(i1); }));
  EXPECT_EQ(1u, area.entry.internal.load());
  ASSERT_TRUE(SesTop([&] {
    EXPECT_EQ(0, SrvSesOpenInternal(area.a, &i3));
    SrvSesCloseInternal(i2);
    SrvSesCloseInternal(i3);
  }));
  EXPECT_EQ(0u, area.entry.internal.load());
  EXPECT_EQ(1u, area.entry.attached.load());
}

// The key checks: which request aborts, with which code.
TEST(Sessions, KeyChecks) {
  SesArea area;
  area.allowedLog = {kSrvMsgKeyLength, kSrvMsgDataLength};
  SrvSession* s = area.Client();
  ASSERT_EQ(0, area.Attach(s));
  struct Case {
    const char* what;
    uint8_t klen;
    uint16_t dlen;
    uint32_t sent;   // payload bytes the request carried
    int withData;
    SrvErrCode want;
  };
  const Case kCases[] = {
      {"key", 3, 3, 8, 0, 0},
      {"key of length 0", 0, 0, 8, 0, kSrvMsgKeyLength},
      {"key past the bytes received", 10, 10, 8, 0, kSrvMsgKeyLength},
      {"entry", 3, 10, 15, 1, 0},
      {"entry, key 0", 0, 10, 15, 1, kSrvMsgKeyLength},
      {"entry, key above the data", 11, 10, 16, 1, kSrvMsgKeyLength},
      {"entry of 2020", 3, 2020, 2025, 1, 0},
      {"entry above 2020", 3, 2021, 2026, 1, kSrvMsgDataLength},
      {"entry past the bytes received", 3, 100, 50, 1, kSrvMsgDataLength},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    uint8_t* p = s->con.buf + kSrvHeaderSize;
    std::memset(p, 'x', kSrvMsgBufSize - kSrvHeaderSize);
    p[0] = c.klen;
    p[1] = uint8_t(c.dlen);
    p[2] = uint8_t(c.dlen >> 8);
    s->reqLen = kSrvHeaderSize + c.sent;
    SrvErrCode got = 0;
    SesTop([&] {
      try {
        SrvReqCheckKey(area.a, s, c.withData);
      } catch (const cSrvAbort& e) {
        got = e.code;
      }
    });
    EXPECT_EQ(c.want, got);
  }
}

std::mutex gJobMu;
std::string gJobText;
uint32_t gJobLen = 0;
std::atomic<int> gJobs{0};

void RecordJob(SrvSession*, const char* text, const uint8_t*, uint32_t len) {
  std::lock_guard<std::mutex> hold(gJobMu);
  gJobText = text;
  gJobLen = len;
  ++gJobs;
}

bool WaitAttached(SesArea& area, uint32_t n) {
  for (int i = 0; i < 1000; ++i) {
    if (area.entry.attached.load() == n) return true;
    SysSleep(10);
  }
  return false;
}

std::string Block(uint16_t field, const std::string& rest) {
  std::string b;
  b += char(field & 0xFF);
  b += char(field >> 8);
  return b + rest;
}

TEST(Sessions, ServerJobsRunTheirCallTextAndDetach) {
  SesArea area;
  SrvSession* s = area.Client();
  ASSERT_EQ(0, area.Attach(s));
  SrvJobSetRunHook(RecordJob);
  struct Case {
    const char* what;
    std::string payload;
    std::string text;
    uint32_t len;
  };
  const std::string longName(2046, 'p');   // a full message
  const Case kCases[] = {
      {"name and sub-function", Block(14, std::string("proc:sub\0arg", 12)), "proc:sub", 14},
      {"length field beyond the block", Block(3000, longName), std::string(2042, 'p'), 2044},
      {"text without its NUL", Block(9, "abcdefghij"), "abcdefg", 9},
      {"block shorter than its field", Block(40, "xyz"), "xyz", 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const int before = gJobs.load();
    TestMsg m, r;
    m.command = 0xB3;
    m.payload = c.payload;
    ASSERT_EQ(0, area.Request(s, m, &r));
    EXPECT_NE(0u, r.value);   // the job session's user number
    EXPECT_NE(s->userId, r.value);
    ASSERT_TRUE(WaitAttached(area, 1));   // the job ended and detached
    ASSERT_EQ(before + 1, gJobs.load());
    std::lock_guard<std::mutex> hold(gJobMu);
    EXPECT_EQ(c.text, gJobText);
    EXPECT_EQ(c.len, gJobLen);
  }
  // Without a procedure hook a job ends at once, detaching cleanly.
  SrvJobSetRunHook(nullptr);
  TestMsg m, r;
  m.command = 0xB3;
  m.payload = Block(7, "proc");
  ASSERT_EQ(0, area.Request(s, m, &r));
  EXPECT_NE(0u, r.value);
  EXPECT_TRUE(WaitAttached(area, 1));
  EXPECT_EQ(0u, area.entry.internal.load());
  // The procedure limit refuses the job: value 0.
  area.entry.procedureLimit = 0;
  ASSERT_EQ(0, area.Request(s, m, &r));
  EXPECT_EQ(0u, r.value);
  EXPECT_EQ(1u, area.entry.attached.load());
}

// A session that waits for another's transaction when the area closes is
// woken with 128: its thread ends, and its frame gives the slot back.
TEST(Sessions, TheAreaCloseEndsASessionWaitingForALock) {
  SesArea area;
  SrvSession* holder = area.Client();
  ASSERT_EQ(0, area.Attach(holder));
  const uint32_t root = area.NewRoot(holder, 65403);
  TestMsg m, r;
  m.command = 0x96;
  ASSERT_EQ(0, area.Request(holder, m, &r));
  m.command = 0x8E;
  m.value2 = root;
  m.payload = SesEntry("a", "1");
  ASSERT_EQ(0, area.Request(holder, m, &r));
  ASSERT_EQ(0, r.status);

  SrvSession* waiter = area.Client();
  area.Forget(waiter);   // its thread's frame detaches it
  std::atomic<int> result{-2};
  std::atomic<bool> attached{false};
  std::thread t([&] {
    SysThreadId();
    if (area.Attach(waiter) != 0) return;
    attached.store(true);
    TestMsg w, wr;
    w.command = 0x8E;
    w.value2 = root;
    w.payload = SesEntry("b", "2");
    const int rc = area.Request(waiter, w, &wr);   // waits for holder's transaction
    SesTop([&] { SrvSesEnd(waiter); });
    result = rc;
  });
  // Wait until it waits (it has given its fixes up and is queued).
  ASSERT_TRUE(area.WaitUntilWaiting(waiter, attached));
  SrvSesWakeForClose(area.a);
  t.join();
  EXPECT_EQ(-1, result.load());   // the thread was ended, not answered
  EXPECT_EQ(0, waiter->slotHeld);
  EXPECT_EQ(1u, area.entry.attached.load());
  EXPECT_EQ(0u, waiter->con.connected.load());   // its connection is closed
  delete waiter;
  // The holder still commits.
  m = TestMsg{};
  m.command = 0x97;
  ASSERT_EQ(0, area.Request(holder, m, &r));
  EXPECT_EQ(0, r.status);
}

}  // namespace
