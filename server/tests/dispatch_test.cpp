// dispatch_test.cpp - the request dispatcher on a real open area in this
// process: the small commands, invalid commands and the error reply, the
// tree and transaction commands, the restart and request frames, a real
// write conflict between two sessions, and the in-process entries.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/systime.h"
#include "srvcore/areaentry.h"
#include "server/admin.h"
#include "server/tests/sestest.h"

namespace {

constexpr uint16_t kTemp = 65404;

struct Fixture : ::testing::Test {
  void SetUp() override {
    s = area.Client();
    ASSERT_EQ(0, area.Attach(s));
  }
  // cmd through the database path of s: the hook's result.
  int Run(uint8_t cmd, TestMsg* r, uint32_t value = 0, uint8_t a = 0, const std::string& payload = "",
          uint32_t value2 = 0, SrvSession* on = nullptr) {
    TestMsg m;
    m.command = cmd;
    m.value = value;
    m.value2 = value2;
    m.a = a;
    m.payload = payload;
    return area.Request(on ? on : s, m, r);
  }
  SesArea area;
  SrvSession* s = nullptr;
};

using Dispatch = Fixture;

TEST_F(Dispatch, SmallCommands) {
  gSrvSettings.protocolCrc = 1;
  struct Case {
    const char* what;
    uint8_t cmd;
    uint32_t value;
    uint8_t a;
    uint32_t wantLength, wantValue;
    uint16_t wantStatus;
  };
  const Case kCases[] = {
      {"ProtocolCRC", 0x4E, 0, 0, 32, 1, 0},
      {"echo of 10 bytes is 32", 0x51, 10, 7, 32, 7, 0},
      {"echo of 100", 0x51, 100, 9, 100, 9, 0},
      {"echo of 5000 is 2072", 0x51, 5000, 1, 2072, 1, 0},
      {"0x68 is accepted", 0x68, 5, 1, 32, 5, 0},
      {"0xB4", 0xB4, 0, 0, 32, 0, 1024},
      {"0xBC", 0xBC, 3, 0, 32, 0xFFFFFFFF, 0},
      {"backup window above 720 minutes", 0xBE, 721, 0, 32, 721, 256},
      {"client count", 0x72, 99, 0, 32, 1, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TestMsg r;
    ASSERT_EQ(0, Run(c.cmd, &r, c.value, c.a));
    EXPECT_EQ(c.wantLength, r.length);
    EXPECT_EQ(c.wantValue, r.value);
    EXPECT_EQ(c.wantStatus, r.status);
    EXPECT_EQ(0, r.error);
  }
  gSrvSettings.protocolCrc = 0;
  // A second session with the same client number is counted too.
  SrvSession* t = area.Client();
  ASSERT_EQ(0, area.Attach(t));
  TestMsg r;
  ASSERT_EQ(0, Run(0x72, &r, 99, 0, "", 0, t));
  EXPECT_EQ(2u, r.value);
  // 0x67 sets the character-set code and its open form.
  ASSERT_EQ(0, Run(0x67, &r, 0, 12));
  EXPECT_EQ(12, area.a->eng->charset);
  EXPECT_EQ(62, area.a->eng->charsetOpen);
  // 0x4F switches the connection's CRC mode (not beyond 2).
  ASSERT_EQ(0, Run(0x4F, &r, 0, 2));
  EXPECT_EQ(2, s->con.crcMode);
  ASSERT_EQ(0, Run(0x4F, &r, 0, 3));
  EXPECT_EQ(2, s->con.crcMode);
  // The requests and both directions' bytes are counted.
  EXPECT_GE(area.run->requests.load(), 14u);
  EXPECT_GT(area.run->msgBytes.load(), 14u * 64);
}

TEST_F(Dispatch, BackupRequestIsRefusedWhilePending) {
  TestMsg r;
  ASSERT_EQ(0, Run(0xBE, &r, 10));
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(1, area.run->backupRequest.load());
  EXPECT_EQ(10u, area.run->backupRequestMinutes.load());
  ASSERT_EQ(0, Run(0xBE, &r, 5));   // no backup thread takes the first one here
  EXPECT_EQ(256, r.status);
}

TEST_F(Dispatch, ServerTime) {
  TestMsg r;
  const int64_t before = SysTimeNowUnixUtc();
  ASSERT_EQ(0, Run(0xC1, &r));
  const int64_t after = SysTimeNowUnixUtc();
  EXPECT_EQ(38u, r.length);
  EXPECT_GE(int64_t(r.value), before);
  EXPECT_LE(int64_t(r.value), after);
  SysDate d{};
  SysClock c{};
  SysTimeUnixSplit(int64_t(r.value), &d, &c, 0);
  ASSERT_EQ(6u, r.payload.size());
  EXPECT_EQ(d.year, uint8_t(r.payload[0]));
  EXPECT_EQ(d.month, uint8_t(r.payload[1]));
  EXPECT_EQ(d.day, uint8_t(r.payload[2]));
  EXPECT_EQ(c.hour, uint8_t(r.payload[3]));
  // Local time with A set.
  ASSERT_EQ(0, Run(0xC1, &r, 0, 1));
  EXPECT_LE(std::abs(int64_t(r.value) - SysTimeNowUnix(0)), 2);
}

TEST_F(Dispatch, LogoutEndsTheConnectionWithoutAReply) {
  s->loginState = kSrvLoginIn;
  TestMsg r;
  EXPECT_EQ(2, Run(0x65, &r));
  EXPECT_EQ(kSrvLoginOut, s->loginState);
  // Not logged in: the state stays.
  SrvSession* t = area.Client();
  ASSERT_EQ(0, area.Attach(t));
  EXPECT_EQ(2, Run(0x65, &r, 0, 0, "", 0, t));
  EXPECT_EQ(kSrvLoginNone, t->loginState);
}

// Commands without a handler: outside the table, not listed, or listed for
// a later part. Each logs 0x10330212 with its code and ends the request and
// the connection with the error reply.
TEST_F(Dispatch, InvalidCommandsGetTheErrorReply) {
  area.allowedLog = {kSrvMsgBadCommand};
  s->loginState = kSrvLoginIn;
  for (uint8_t cmd : {uint8_t(0x50), uint8_t(0xBD), uint8_t(0xC9)}) {
    SCOPED_TRACE(int(cmd));
    TestMsg r;
    EXPECT_EQ(1, Run(cmd, &r, 77));
    EXPECT_EQ(0xFF, r.error);
    EXPECT_EQ(1u, r.value);     // severity of an E1 error
    EXPECT_EQ(11, r.status);    // category REQUEST
    EXPECT_EQ(32u, r.length);
    EXPECT_NE(std::string::npos,
              area.ErrLog().find("Invalid command received (" + std::to_string(cmd) + ")"));
  }
  EXPECT_EQ(kSrvLoginError, s->loginState);
}

TEST_F(Dispatch, TreeAndTransactionCommands) {
  area.allowedLog = {kSrvMsgKeyLength};
  const uint32_t root = area.NewRoot(s, kTemp);
  TestMsg r;
  auto call = [&](uint8_t cmd, const std::string& payload, uint32_t value = 0, uint8_t a = 0) {
    EXPECT_EQ(0, Run(cmd, &r, value, a, payload, root));
    return r.status;
  };
  EXPECT_EQ(kTreeEmpty, call(0x8C, SesKey("b")));
  for (const char* k : {"b", "a", "c"}) EXPECT_EQ(0, call(0x8E, SesEntry(k, std::string("v") + k)));
  EXPECT_EQ(kTreeExists, call(0x8E, SesEntry("a", "again")));
  EXPECT_EQ(0, call(0x8E, SesEntry("a", "new"), 0, 1));   // A = 1: replace
  ASSERT_EQ(0, call(0x8C, SesKey("a")));
  EXPECT_EQ(SesEntry("a", "new"), r.payload);
  ASSERT_EQ(0, call(0x8D, SesKey("a"), 1));   // next
  EXPECT_EQ(SesEntry("b", "vb"), r.payload);
  ASSERT_EQ(0, call(0x8D, SesKey("c"), uint32_t(-1)));   // previous
  EXPECT_EQ(SesEntry("b", "vb"), r.payload);
  EXPECT_EQ(kTreeEnd, call(0x8D, SesKey("c"), 1));
  EXPECT_EQ(0, call(0x8F, SesKey("b")));
  EXPECT_EQ(kTreeNotFound, call(0x8F, SesKey("b")));
  // Begin, insert, roll back: gone. Begin, insert, commit: there.
  EXPECT_EQ(0, call(0x96, ""));
  EXPECT_EQ(1, s->eng->level);
  EXPECT_EQ(0, call(0x8E, SesEntry("x", "1")));
  EXPECT_EQ(0, call(0x98, ""));
  EXPECT_EQ(0, s->eng->level);
  EXPECT_EQ(kTreeNoGreater, call(0x8C, SesKey("x")));   // nothing after "c"
  EXPECT_EQ(0, call(0x96, ""));
  EXPECT_EQ(0, call(0x96, ""));
  EXPECT_EQ(0, call(0x8E, SesEntry("y", "2")));
  EXPECT_EQ(0, call(0x98, "", 0, 1));   // A set: every level
  EXPECT_EQ(0, s->eng->level);
  EXPECT_EQ(0, call(0x96, ""));
  EXPECT_EQ(0, call(0x8E, SesEntry("z", "3")));
  EXPECT_EQ(0, call(0x97, ""));
  ASSERT_EQ(0, call(0x8C, SesKey("z")));
  EXPECT_EQ(SesEntry("z", "3"), r.payload);
  // A key that says more than the request carries ends the request.
  std::string cut = SesKey("abcdef");
  cut.resize(7);
  EXPECT_EQ(1, Run(0x8C, &r, 0, 0, cut, root));
  EXPECT_EQ(0xFF, r.error);
  EXPECT_NE(std::string::npos, area.ErrLog().find("Invalid data key length received (6 6)"));
}

// The file commands through the table: a file is created, its entries go
// in by file number, a rolled-back create leaves no file behind.
TEST_F(Dispatch, FileCommandsAndTreeCommandsByFile) {
  area.allowedLog = {kTreeErrNoTree};
  TestMsg r;
  auto file = [&](uint8_t cmd, uint16_t f, const std::string& payload = "", uint32_t value = 0,
                  uint8_t a = 0) {
    TestMsg m;
    m.command = cmd;
    m.file = f;
    m.value = value;
    m.a = a;
    m.payload = payload;
    EXPECT_EQ(0, area.Request(s, m, &r));
    return r.status;
  };
  EXPECT_EQ(0, file(0x76, 40));
  EXPECT_EQ(0u, r.value);   // no such file
  EXPECT_EQ(0, file(0x78, 40));
  EXPECT_EQ(40u, r.value);
  EXPECT_EQ(0, file(0x76, 40));
  EXPECT_EQ(1u, r.value);
  EXPECT_EQ(0, file(0x84, 40, SesEntry("k1", "d1")));
  EXPECT_EQ(0, file(0x84, 40, SesEntry("k2", "d2")));
  ASSERT_EQ(0, file(0x82, 40, SesKey("k2")));
  EXPECT_EQ(SesEntry("k2", "d2"), r.payload);
  ASSERT_EQ(0, file(0x83, 40, SesKey("k1"), 1));
  EXPECT_EQ(SesEntry("k2", "d2"), r.payload);
  EXPECT_EQ(0, file(0x85, 40, SesKey("k1")));
  EXPECT_EQ(kTreeNotFound, file(0x82, 40, SesKey("k1")));
  // A create inside a transaction that is rolled back: no file 41.
  EXPECT_EQ(0, file(0x96, 0));
  EXPECT_EQ(0, file(0x78, 41));
  EXPECT_EQ(0, file(0x98, 0));
  EXPECT_EQ(0, file(0x76, 41));
  EXPECT_EQ(0u, r.value);
  // A file that does not exist ends the request.
  TestMsg m;
  m.command = 0x82;
  m.file = 41;
  m.payload = SesKey("k1");
  EXPECT_EQ(1, area.Request(s, m, &r));
  EXPECT_EQ(0xFF, r.error);
}

// A test's handler plugged in on a listed code of a later part.
std::atomic<int> gPasses{0};
int32_t gSeenValue = 0, gSeenValue2 = 0;
int gUnwindWith = 16;

void Conflicting(SrvInstance*, SrvSession* s, uint16_t) {
  if (gPasses++ == 0) {
    s->value = 1111;   // what a first pass leaves ...
    s->value2 = 2222;
    s->replyLen = 100;
    throw cSrvAbort{gUnwindWith, 0, 0};
  }
  gSeenValue = s->value;   // ... the next pass never sees
  gSeenValue2 = s->value2;
  s->value += 1;
}

TEST_F(Dispatch, RestartRunsTheRequestAgainAsReceived) {
  EXPECT_EQ(0, SrvDispatchSetHandler(0x50, Conflicting));   // not a command of the table
  EXPECT_EQ(nullptr, SrvDispatchGetHandler(0x50));
  const tSrvReqHandler was = SrvDispatchGetHandler(0xBD);
  ASSERT_EQ(1, SrvDispatchSetHandler(0xBD, Conflicting));
  EXPECT_EQ(Conflicting, SrvDispatchGetHandler(0xBD));
  gPasses = 0;
  gUnwindWith = 16;
  TestMsg r;
  ASSERT_EQ(0, Run(0xBD, &r, 5, 0, "", 6));
  EXPECT_EQ(2, gPasses.load());
  EXPECT_EQ(5, gSeenValue);
  EXPECT_EQ(6, gSeenValue2);
  EXPECT_EQ(6u, r.value);
  EXPECT_EQ(32u, r.length);
  EXPECT_EQ(0, r.error);

  // A deadlock victim's request ends with its code; the connection stays.
  gPasses = 0;
  gUnwindWith = 32;
  ASSERT_EQ(0, Run(0xBD, &r, 5));
  EXPECT_EQ(1, gPasses.load());
  EXPECT_EQ(1, r.error);
  EXPECT_EQ(32, r.status);
  EXPECT_EQ(32u, r.length);
  ASSERT_EQ(1, SrvDispatchSetHandler(0xBD, was));   // what was plugged in before
  EXPECT_EQ(was, SrvDispatchGetHandler(0xBD));
}

// Two sessions insert into one tree: the second meets the first's
// uncommitted copy, waits, and runs again once the first commits; both
// entries land.
TEST_F(Dispatch, AWriteConflictRestartsTheRequest) {
  const uint32_t root = area.NewRoot(s, kTemp);
  TestMsg r;
  ASSERT_EQ(0, Run(0x96, &r));
  ASSERT_EQ(0, Run(0x8E, &r, 0, 0, SesEntry("a", "1"), root));
  ASSERT_EQ(0, r.status);
  SrvSession* t = area.Client();
  std::atomic<int> status{-1};
  std::atomic<bool> attached{false};
  std::thread other([&] {
    if (area.Attach(t) != 0) return;
    attached.store(true);
    TestMsg m, rr;
    m.command = 0x8E;
    m.value2 = root;
    m.payload = SesEntry("b", "2");
    if (area.Request(t, m, &rr) == 0) status = rr.status;
  });
  ASSERT_TRUE(area.WaitUntilWaiting(t, attached));
  ASSERT_EQ(0, Run(0x97, &r));
  other.join();
  EXPECT_EQ(0, status.load());
  for (const char* k : {"a", "b"}) {
    ASSERT_EQ(0, Run(0x8C, &r, 0, 0, SesKey(k), root));
    EXPECT_EQ(0, r.status) << k;
  }
}

// Sixteen sessions at once: the area's request and byte counters stay
// exact without a mutex around them, and another session reading the
// users' last request times (0x6C) meanwhile races with no writer.
TEST_F(Dispatch, CountersStayExactUnderManySessions) {
  constexpr int kSessions = 16, kRequests = 300;
  constexpr uint32_t kEcho = 64;   // the reply's length
  std::vector<SrvSession*> ss;
  for (int i = 0; i < kSessions; ++i) {
    ss.push_back(area.Client());
    ASSERT_EQ(0, area.Attach(ss.back()));
  }
  const uint64_t requests = area.run->requests.load(), bytes = area.run->msgBytes.load();
  std::atomic<int> bad{0}, running{kSessions}, asked{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kSessions; ++i)
    ts.emplace_back([&, i] {
      for (int n = 0; n < kRequests; ++n) {
        // Half way, the reader has read at least once: on a busy machine
        // the sessions could end before it began.
        while (n == kRequests / 2 && asked.load() == 0) std::this_thread::yield();
        TestMsg m, r;
        m.command = 0x51;
        m.value = kEcho;
        m.a = uint8_t(i);
        if (area.Request(ss[size_t(i)], m, &r) != 0 || r.length != kEcho || r.value != uint32_t(i))
          bad.fetch_add(1);   // a reply of another session would carry its A
      }
      running.fetch_sub(1);
    });
  while (running.load() > 0) {
    s->paramA = 1;   // the user after the one in value
    s->value = 0;
    ASSERT_TRUE(SesTop([&] { SrvAdmUserInfo(area.a, s); }));
    ++asked;
  }
  for (std::thread& t : ts) t.join();
  EXPECT_EQ(0, bad.load());
  EXPECT_GT(asked.load(), 0);
  EXPECT_EQ(requests + uint64_t(kSessions) * kRequests, area.run->requests.load());
  EXPECT_EQ(bytes + uint64_t(kSessions) * kRequests * (kSrvHeaderSize + kEcho), area.run->msgBytes.load());
}

TEST_F(Dispatch, InProcessRequests) {
  area.allowedLog = {kSrvMsgBadCommand};
  // Host order: the header as it is, the results written back the same way.
  SrvReqHeader* h = SrvHdr(s->con.buf);
  *h = SrvReqHeader{};
  h->length = 32;
  h->command = 0x51;
  h->a = 4;
  h->value = 40;
  ASSERT_TRUE(SesTop([&] { SrvReqCall(s); }));
  EXPECT_EQ(40u, h->length);
  EXPECT_EQ(4u, h->value);
  EXPECT_EQ(0, h->error);
  // Network order: every field swapped, the status and length included.
  *h = SrvReqHeader{};
  h->length = SrvBe32(32);
  h->command = 0xB4;
  ASSERT_TRUE(SesTop([&] { SrvReqCallNet(s); }));
  EXPECT_EQ(32u, SrvBe32(h->length));
  EXPECT_EQ(1024, SrvBe16(h->status));
  // An aborting error goes on to the caller's request frame.
  *h = SrvReqHeader{};
  h->length = 32;
  h->command = 0x50;
  int value = 0;
  ASSERT_TRUE(SesTop([&] {
    try {
      SrvReqCall(s);
    } catch (const cSrvAbort& e) {
      value = e.value;
    }
  }));
  EXPECT_EQ(kSrvUnwindAbort, value);
}

}  // namespace
