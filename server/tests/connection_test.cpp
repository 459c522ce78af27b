// Connections with the server in this process: the CRC rule against an
// independent one, the table's index move, progress replies and the
// progress thread of a key rebuild, the long-request line of the database
// path, area listeners, and the transports' step in SrvStart and SrvStop.
#include "server/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "foundation/file.h"
#include "foundation/thread.h"
#include "srvcore/abort.h"
#include "srvcore/areaentry.h"
#include "srvcore/instance.h"
#include "server/service.h"
#include "server/tests/testserver.h"
#include "testing/logguard.h"
#include "testing/protoclient.h"
#include "testing/tempdir.h"

namespace {
using Kind = TestProtoClient::Kind;
// The order matters to the index test, which opens kKinds[i] as connection i.
constexpr Kind kKinds[] = {TestProtoClient::kTcp, TestProtoClient::kPipe, TestProtoClient::kShm};

// A file that cannot be opened reads as an empty string, so a search for absent text succeeds on a
// log that does not exist yet.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Each byte passes through uint8_t first, because a signed char of 0xA0 would widen to 0xFFFFFFA0
// and spoil the upper bits. The caller checks the size beforehand; off + 3 must lie inside the
// string.
uint32_t Be32At(const std::string& w, size_t off) {
  return uint32_t(uint8_t(w[off])) << 24 | uint32_t(uint8_t(w[off + 1])) << 16 |
         uint32_t(uint8_t(w[off + 2])) << 8 | uint8_t(w[off + 3]);
}

TestMsg Cmd(uint8_t command, uint32_t value = 0, uint8_t a = 0) {
  TestMsg m;
  m.command = command;
  m.value = value;
  m.a = a;
  return m;
}

TEST(ConnectionCrc, TheRuleMatchesAnIndependentOne) {
  struct Case { uint32_t len; size_t payload; uint32_t crcField; };
  // Each payload is len minus the 32 header bytes. The nonzero crc fields are needed for the
  // restore check: with 0 alone, a routine that cleared the field and left it so would pass.
  const Case kCases[] = {{32, 0, 0}, {33, 1, 0}, {100, 68, 0x12345678}, {2080, 2048, 0xFFFFFFFF}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.len);
    TestMsg m;
    m.command = 0x82;
    m.value = 0xA1B2C3D4;
    m.crc = c.crcField;
    for (size_t i = 0; i < c.payload; ++i) m.payload.push_back(char(i * 7));
    std::string wire = TestMsgWire(m, false);
    // The 16 spare bytes keep buf[c.len] inside the array; the alignment lets the header be read
    // in place.
    alignas(16) uint8_t buf[kSrvMsgBufSize + 16];
    std::memset(buf, 0xEE, sizeof buf);   // bytes past the message must not count
    std::memcpy(buf, wire.data(), wire.size());
    SrvHdr(buf)->length = c.len;          // as a receive leaves it: host order
    EXPECT_EQ(TestMsgCrc(wire, c.len), SrvConMsgCrc(buf, c.len));
    EXPECT_EQ(SrvBe32(c.crcField), SrvHdr(buf)->crc) << "the crc field is restored";
    // This turns the first byte after the message from 0xEE to 0x11. The result must stay the
    // same, which catches a length that runs one byte too far.
    buf[c.len] ^= 0xFF;
    EXPECT_EQ(TestMsgCrc(wire, c.len), SrvConMsgCrc(buf, c.len));
  }
}

// The fields after the length hold the bytes 01 to 1C in wire order, 28 in all, which with the 4
// length bytes make 32. A field that is shifted, swapped or of the wrong width therefore reads a
// different number.
TEST(ConnectionCrc, TheHeaderLayoutIsTheWireLayout) {
  TestMsg m;
  m.user = 0x0102;
  m.slot = 0x0304;
  m.command = 0x05;
  m.error = 0x06;
  m.a = 0x07;
  m.b = 0x08;
  m.value = 0x090A0B0C;
  m.value2 = 0x0D0E0F10;
  m.file = 0x1112;
  m.key = 0x1314;
  m.word = 0x1516;
  m.status = 0x1718;
  m.crc = 0x191A1B1C;
  std::string w = TestMsgWire(m, false);
  alignas(16) uint8_t buf[32];
  std::memcpy(buf, w.data(), 32);
  const SrvReqHeader* h = SrvHdr(buf);
  EXPECT_EQ(32u, SrvBe32(h->length));
  EXPECT_EQ(0x0102, SrvBe16(h->user));
  EXPECT_EQ(0x0304, SrvBe16(h->slot));
  EXPECT_EQ(0x05, h->command);
  EXPECT_EQ(0x06, h->error);
  EXPECT_EQ(0x07, h->a);
  EXPECT_EQ(0x08, h->b);
  EXPECT_EQ(0x090A0B0Cu, SrvBe32(h->value));
  EXPECT_EQ(0x0D0E0F10u, SrvBe32(h->value2));
  EXPECT_EQ(0x1112, SrvBe16(h->file));
  EXPECT_EQ(0x1314, SrvBe16(h->key));
  EXPECT_EQ(0x1516, SrvBe16(h->word));
  EXPECT_EQ(0x1718, SrvBe16(h->status));
  EXPECT_EQ(0x191A1B1Cu, SrvBe32(h->crc));
}

// ---- the server in this process ----

// Hooks of these tests on top of the common ones.
struct Shared {
  SrvInstance area{};                          // the area connections move into
  SrvConListener* areaListener = nullptr;
  // Atomic because the command handler stores it while the test's own thread loads it.
  std::atomic<SrvSession*> job{nullptr};       // the session of the running job
};
// The hooks are plain functions that get only the session, so they reach the fixture's state
// through this pointer. It is valid from SetUp until the listener is gone.
Shared* gShared = nullptr;

// The request's value is the time to sleep in milliseconds, so the client chooses how long the
// request takes. Value is in wire order and needs SrvBe32, whereas length is kept in host order.
int DatabaseHook(SrvSession* s) {
  SrvReqHeader* h = SrvHdr(s->con.msg);
  SysSleep(SrvBe32(h->value));
  h->length = 32;
  return 0;
}

uint32_t ProgressProc(void* arg) { return SrvConProgressThread(arg); }

// Commands not handled here, such as 'I' and 'P', fall through to the common hook.
int Hook(SrvSession* s) {
  SrvReqHeader* h = SrvHdr(s->con.msg);
  switch (h->command) {
    case 'D':   // into the test's area, as the manager's 'c' does
      // With a nonzero, the connection joins the area's listener and ends with it; that listener
      // must exist by then. With a zero, only the two fields are set, which is enough for later
      // requests to go to the database hook.
      if (h->a) {
        SrvConJoin(s, gShared->areaListener);
      } else {
        s->con.dbFlag = 1;
        s->con.area = &gShared->area;
      }
      h->length = 32;
      return 0;
    case 'R':   // one progress reply, then the reply
      s->con.progress[0] = 10;
      s->con.progress[1] = 20;
      s->con.progress[2] = 30;
      s->con.progress[3] = 0xA0B0C0D0;
      // The final reply still has to carry 'R', so sending progress must leave the request's
      // header usable.
      SrvConSendProgress(nullptr, s, 1);
      h->length = 32;
      return 0;
    case 'J': {   // a key rebuild: its progress thread runs until the job ends
      SrvConRec& c = s->con;
      // All job fields are filled before the thread starts, since it works on them through the
      // session.
      c.jobMutex = SysMutexCreate();
      c.jobEnded = SysEventCreate(1, 0);
      c.jobStatus = kSrvJobRunning;
      c.jobCancel = 0;
      // The counters are 0x01010101 to 0x04040404. They tell the four positions apart but read the
      // same in either byte order; the 'R' test covers byte order.
      for (int i = 0; i < 4; ++i) c.jobCount[i] = uint32_t(i + 1) * 0x01010101u;
      // Stored before the thread starts, so a client that has received a progress message finds
      // the session here.
      gShared->job.store(s);
      if (SrvThreadStart(ProgressProc, 16 * 1024, s, 1, nullptr) != 1) return 2;
      // The handler must stay here while the thread uses the session, and closes the mutex and
      // event only afterwards. The wait is limited to 60 seconds.
      SysWaitTimeout(c.jobEnded, 60000);
      gShared->job.store(nullptr);
      SysFileClose(c.jobMutex);
      SysFileClose(c.jobEnded);
      h = SrvHdr(s->con.msg);   // the record's buffer again
      // Returning the cancel byte lets the client see which of its answers was kept.
      h->value = SrvBe32(c.jobCancel);
      h->length = 32;
      return 0;
    }
    default:
      return TestManagerHook(s);
  }
}

class InProcess : public ::testing::Test {
 protected:
  // The shared state, the area and the hook are in place before the listener exists, so no
  // connection can arrive and find them missing.
  void SetUp() override {
    gShared = &shared_;
    ASSERT_EQ(0, SrvInstanceInit(&shared_.area, dir_.File("area").c_str()));
    TestServerSetup(dir_.path());
    SrvConSetManagerHook(Hook);
    listener_ = SrvConListenerCreate(nullptr);
    ASSERT_NE(nullptr, listener_);
    port_ = SrvConTcpPort();
    ASSERT_NE(0, port_);
  }
  // The listener goes first, because its sessions use the hooks, the area and gShared. The logs
  // are checked last, so that messages written during shutdown count too.
  void TearDown() override {
    SrvConListenerDestroy(listener_);
    EXPECT_EQ(0, SrvConCount());
    SrvConSetDatabaseHook(nullptr);
    gSrvSettings.debugOptions = 0;
    SrvInstanceFree(&shared_.area);
    gShared = nullptr;
    TestExpectCleanLogs(dir_.path(), allowedLog_);
  }
  std::set<uint32_t> allowedLog_;   // codes a test provokes on purpose
  // A failed connect is recorded but the client is still returned, because a fatal assertion
  // cannot be used in a function that returns a value.
  std::unique_ptr<TestProtoClient> Connect(Kind k) {
    auto c = std::make_unique<TestProtoClient>();
    EXPECT_EQ(0, c->Connect(k, dir_.path(), port_));
    return c;
  }
  // Polls because the server drops a closed connection on its own time. Returns false if the count
  // is not reached within 20 seconds.
  bool WaitCount(int want) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (SrvConCount() != want) {
      if (std::chrono::steady_clock::now() >= end) return false;
      SysSleep(2);
    }
    return true;
  }

  TestTempDir dir_;
  Shared shared_;
  SrvConListener* listener_ = nullptr;
  uint16_t port_ = 0;
};

TEST_F(InProcess, ClosingIndex0OfThreeMovesIndex2There) {
  std::vector<std::unique_ptr<TestProtoClient>> c;
  for (int i = 0; i < 3; ++i) {
    c.push_back(Connect(kKinds[i]));
    TestMsg r;
    // Waiting for each reply before the next connect fixes the order in which the indexes are
    // given out.
    ASSERT_EQ(1, c.back()->Call(Cmd('I'), &r));
    EXPECT_EQ(uint32_t(i), r.value);
    EXPECT_EQ(uint32_t(kKinds[i]), r.value2) << "the kind";
  }
  c[0]->Close();
  // Without this wait the next call could be answered while the table still has three entries, and
  // report index 2.
  ASSERT_TRUE(WaitCount(2));
  TestMsg r;
  ASSERT_EQ(1, c[2]->Call(Cmd('I'), &r));
  EXPECT_EQ(0u, r.value) << "the last entry took the freed index";
  // The middle entry must keep its index. Shifting the entries down instead of moving the last one
  // would make this 0.
  ASSERT_EQ(1, c[1]->Call(Cmd('I'), &r));
  EXPECT_EQ(1u, r.value);
}

TEST_F(InProcess, AProgressReplyCarriesTheFourCounters) {
  for (Kind k : kKinds) {
    SCOPED_TRACE(int(k));
    auto c = Connect(k);
    ASSERT_TRUE(c->Send(Cmd('R')));
    std::string w;
    bool interim = false;
    ASSERT_EQ(1, c->Receive(&w, 10000, &interim));
    // 44 is the 32-byte header plus three 4-byte counters; the first counter travels in the
    // header's value.
    ASSERT_EQ(44u, w.size());
    TestMsg r;
    TestMsgParse(w, &r);
    EXPECT_EQ(44u, r.length);
    EXPECT_EQ(253, r.status);
    EXPECT_EQ(10u, r.value);
    EXPECT_EQ(0, r.command) << "other header fields zero";
    EXPECT_EQ(20u, Be32At(w, 32));
    EXPECT_EQ(30u, Be32At(w, 36));
    EXPECT_EQ(0xA0B0C0D0u, Be32At(w, 40));
    if (k == TestProtoClient::kShm) {
      EXPECT_TRUE(interim);
    }
    ASSERT_EQ(1, c->Receive(&w));
    TestMsgParse(w, &r);
    EXPECT_EQ('R', r.command);
    EXPECT_EQ(0, r.status);
  }
}

// Client and progress thread take strict turns: each 48-byte state, a header plus four counters,
// is followed by one answer before the next arrives. An extra or missing send would put the test
// out of step.
TEST_F(InProcess, TheProgressThreadSendsTheJobAndEndsWhenItLeaves300) {
  for (Kind k : kKinds) {
    SCOPED_TRACE(int(k));
    auto c = Connect(k);
    ASSERT_TRUE(c->Send(Cmd('J')));
    TestMsg r;
    std::string w;
    // 1st: the job's state; answered with the cancel byte 5.
    ASSERT_EQ(1, c->Receive(&w));
    ASSERT_EQ(48u, w.size());
    TestMsgParse(w, &r);
    EXPECT_EQ(300u, r.value);
    EXPECT_EQ(0, r.status);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(uint32_t(i + 1) * 0x01010101u, Be32At(w, 32 + 4 * i));
    ASSERT_TRUE(c->Send(Cmd(0xC6, 0, 5)));
    // 2nd: after that answer; a wrong command is logged and the job goes on.
    ASSERT_EQ(1, c->Receive(&w));
    EXPECT_EQ(48u, w.size());
    // 0x50 is the decimal 80 looked for in the log below.
    ASSERT_TRUE(c->Send(Cmd(0x50)));
    ASSERT_EQ(1, c->Receive(&w));
    EXPECT_EQ(48u, w.size());
    // A later cancel byte does not replace the first one.
    ASSERT_TRUE(c->Send(Cmd(0xC6, 0, 9)));
    // The arrival of this message shows that the answer with 9 has been dealt with, so the check
    // of jobCancel below is not premature.
    ASSERT_EQ(1, c->Receive(&w));
    EXPECT_EQ(48u, w.size());
    SrvSession* s = gShared->job.load();
    ASSERT_NE(nullptr, s);
    {
      cSysMutexGuard hold(s->con.jobMutex);
      EXPECT_EQ(5, s->con.jobCancel) << "stored while the job runs";
      s->con.jobStatus = 7;   // the job ends
    }
    // Sent only after the status has become 7. Answering earlier could let the thread still see
    // 300 and send a fifth state.
    ASSERT_TRUE(c->Send(Cmd(0xC6)));
    // The final state is built but not sent: next comes the command's reply.
    ASSERT_EQ(1, c->Receive(&w));
    TestMsgParse(w, &r);
    EXPECT_EQ(32u, w.size());
    EXPECT_EQ('J', r.command);
    EXPECT_EQ(5u, r.value);
    ASSERT_EQ(1, c->Call(Cmd('P', 40, 1), &r)) << "the connection goes on as before";
    EXPECT_EQ(40u, r.length);
    EXPECT_EQ(1u, r.value);
  }
  // The log collects the lines of all three transports, and one match is enough here.
  std::string log = Slurp(dir_.File("t52_serv.err"));
  EXPECT_NE(std::string::npos, log.find("Invalid asynchronous command received (80)")) << log;
}

TEST_F(InProcess, ALongDatabaseRequestWritesItsUserLogLine) {
  SrvConSetDatabaseHook(DatabaseHook);
  gSrvSettings.debugOptions = 0x2;   // DebugOptions=2 of the configuration
  auto c = Connect(TestProtoClient::kTcp);
  TestMsg r;
  // Moves the connection to the database path; the requests after it reach DatabaseHook.
  ASSERT_EQ(1, c->Call(Cmd('D'), &r));
  ASSERT_EQ(1, c->Call(Cmd(0x42, 0), &r)) << "a quick one";
  EXPECT_EQ(std::string::npos, Slurp(dir_.File("area.log")).find("long request"));
  ASSERT_EQ(1, c->Call(Cmd(0x43, 3100), &r, false, 20000)) << "one over 3000 ms";
  // The line follows the reply.
  std::string log;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((log = Slurp(dir_.File("area.log"))).find("OP 67") == std::string::npos &&
         std::chrono::steady_clock::now() < end)
    SysSleep(5);
  // The log writes commands in decimal: 0x43 is 67 and 0x42 is 66. The text stops after the first
  // digit of the time, so the exact duration does not matter.
  EXPECT_NE(std::string::npos, log.find("User long request OP 67 time 3")) << log;
  // Checked again here because the line comes after the reply: once 67 is logged, a line for the
  // earlier 66 would be there as well.
  EXPECT_EQ(std::string::npos, log.find("OP 66")) << log;

  // Without a database path nothing can answer: the connection closes.
  SrvConSetDatabaseHook(nullptr);
  ASSERT_TRUE(c->Send(Cmd(0x44)));
  EXPECT_TRUE(c->WaitClosed());
}

TEST_F(InProcess, AnAreaListenerClosesOnlyItsConnections) {
  EXPECT_EQ(nullptr, SrvConListenerCreate(nullptr)) << "one server listener per process";
  shared_.areaListener = SrvConListenerCreate(&shared_.area);
  ASSERT_NE(nullptr, shared_.areaListener);
  EXPECT_EQ(&shared_.area, shared_.areaListener->area);
  EXPECT_FALSE(shared_.areaListener->server);

  std::vector<std::unique_ptr<TestProtoClient>> moved, stay;
  for (Kind k : kKinds) {
    TestMsg r;
    moved.push_back(Connect(k));
    // The reply shows that the join is complete, so the destroy below is certain to cover this
    // connection.
    ASSERT_EQ(1, moved.back()->Call(Cmd('D', 0, 1), &r));
    stay.push_back(Connect(k));
    ASSERT_EQ(1, stay.back()->Call(Cmd('P', 32), &r));
  }
  SrvConListenerDestroy(shared_.areaListener);   // returns once its connections ended
  shared_.areaListener = nullptr;
  // Needs no polling, since the destroy has already waited; the three left are those of the
  // server's listener.
  EXPECT_EQ(3, SrvConCount());
  for (auto& c : moved) EXPECT_TRUE(c->WaitClosed(1000));
  for (auto& c : stay) {
    TestMsg r;
    EXPECT_EQ(1, c->Call(Cmd('P', 32), &r));
  }
}

// Does without the fixture, because SrvStart has to create the server listener itself and a
// process can have only one.
TEST(ConnectionStart, SrvStartAndSrvStopBringTheTransportsUpAndDown) {
  TestTempDir dir;
  // Another server holds the status block: the start fails with 0x210113.
  TestServer other(dir.path());
  ASSERT_TRUE(other.Start());
  // Uses the same directory as the other server, which is what makes the two collide.
  TestServerSetup(dir.path());
  EXPECT_EQ(kSrvMsgConnService, SrvStart());
  EXPECT_EQ(0, other.Stop());

  // The second round shows that a stop gives back everything a new start needs; the first shows
  // the same for the failed start.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(0u, SrvStart());
    ASSERT_NE(0, SrvConTcpPort());
    std::vector<std::unique_ptr<TestProtoClient>> open;
    for (Kind k : kKinds) {
      auto c = std::make_unique<TestProtoClient>();
      ASSERT_EQ(0, c->Connect(k, dir.path(), SrvConTcpPort()));
      TestMsg r;
      ASSERT_EQ(1, c->Call(Cmd('P', 32, 2), &r));
      EXPECT_EQ(2u, r.value);
      // Keeps the clients open across SrvStop, so that the stop itself has to end their
      // connections.
      open.push_back(std::move(c));
    }
    SrvStop();
    EXPECT_EQ(0, SrvConCount());
    EXPECT_EQ(0, SrvConTcpPort());
    for (auto& c : open) EXPECT_TRUE(c->WaitClosed(1000));
  }
}

}  // namespace
