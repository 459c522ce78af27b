// The transports from a client in another process: requests and replies on
// TCP, the pipe and shared memory with and without CRC; the framing table;
// 512 connections and the 513th refused; closes by the client, the server
// and the stop; interim replies; the status block and the connection
// mapping as a client sees them; a second server refused and a restart
// after kill -9; and the client program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "platform/pf_shm.h"
#include "platform/pf_sync.h"
#include "server/tests/testserver.h"
#include "testing/logguard.h"
#include "testing/protoclient.h"
#include "testing/tempdir.h"

extern char** environ;

namespace {
using Kind = TestProtoClient::Kind;
constexpr Kind kKinds[] = {TestProtoClient::kTcp, TestProtoClient::kPipe, TestProtoClient::kShm};

const char* KindName(Kind k) {
  return k == TestProtoClient::kTcp ? "tcp" : k == TestProtoClient::kPipe ? "pipe" : "shm";
}

TestMsg Echo(uint32_t value, uint8_t a = 0, std::string payload = "") {
  TestMsg m;
  m.command = 'P';
  m.value = value;
  m.a = a;
  m.payload = std::move(payload);
  return m;
}

TestMsg Cmd(uint8_t command, uint8_t a = 0) {
  TestMsg m;
  m.command = command;
  m.a = a;
  return m;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class Transport : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()) << "exit " << server_.code(); }
  void TearDown() override {
    if (server_.code() == -2) server_.Stop();
    TestExpectCleanLogs(dir_.path(), allowedLog_);
  }
  std::set<uint32_t> allowedLog_;   // codes a test provokes on purpose

  std::unique_ptr<TestProtoClient> Connect(Kind k) {
    auto c = std::make_unique<TestProtoClient>();
    EXPECT_EQ(0, c->Connect(k, dir_.path(), server_.port())) << KindName(k);
    return c;
  }

  // The server's connection count, asked on a fresh TCP connection (which
  // counts itself), until it is want or the deadline passed.
  bool WaitCount(uint32_t want, int timeoutMs = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    TestProtoClient c;
    if (c.Connect(TestProtoClient::kTcp, dir_.path(), server_.port()) != 0) return false;
    for (;;) {
      TestMsg r;
      if (c.Call(Cmd('C'), &r) != 1) return false;
      if (r.value == want + 1) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      ::usleep(5000);
    }
  }

  TestTempDir dir_;
  TestServer server_{dir_.path()};
};

TEST_F(Transport, EachTransportAnswersWithAndWithoutCrc) {
  for (Kind k : kKinds) {
    for (uint8_t mode : {0, 1, 2}) {
      SCOPED_TRACE(testing::Message() << KindName(k) << " crc mode " << int(mode));
      auto c = Connect(k);
      std::string w;
      if (mode != 0) {
        ASSERT_TRUE(c->Send(Cmd('O', mode)));
        ASSERT_EQ(1, c->Receive(&w));
        EXPECT_TRUE(TestMsgCrcOk(w)) << "the reply of 'O' carries the new mode's CRC";
      }
      const bool crc = mode != 0;
      ASSERT_TRUE(c->Send(Echo(40, 7, std::string(8, 'p')), crc));
      ASSERT_EQ(1, c->Receive(&w));
      TestMsg r;
      ASSERT_TRUE(TestMsgParse(w, &r));
      EXPECT_EQ(40u, r.length);
      EXPECT_EQ(40u, w.size());
      EXPECT_EQ('P', r.command);
      EXPECT_EQ(mode == 2 ? 0u : 7u, r.value) << "mode 2 reports the match in A";
      EXPECT_EQ(0, r.error);
      EXPECT_EQ(0, r.status);
      EXPECT_EQ(std::string(8, 'p'), r.payload);
      if (crc) {
        EXPECT_TRUE(TestMsgCrcOk(w));
      } else {
        EXPECT_EQ(0u, r.crc) << "no CRC without a mode";
      }

      // The longest reply, and a command nobody knows.
      ASSERT_EQ(1, c->Call(Echo(5000, 1), &r, crc));
      EXPECT_EQ(2072u, r.length);
      ASSERT_EQ(1, c->Call(Cmd('q'), &r, crc));
      EXPECT_EQ(19, r.status);
      EXPECT_EQ(32u, r.length);
    }
  }
}

// Per transport: what the wire carries and whether a reply comes or the
// connection is closed without one.
struct FrameCase {
  const char* name;
  std::string wire;
  bool reply;          // else: closed without a reply
  uint32_t replyLen;
  bool halfClose;      // TCP: the client shuts its sending side afterwards
};

std::string Wire(uint32_t lengthField, size_t bytes, uint32_t echoValue = 0) {
  TestMsg m = Echo(echoValue);
  m.length = lengthField;
  std::string w = TestMsgWire(m, false);
  if (bytes < w.size()) w.resize(bytes);
  for (size_t i = w.size(); i < bytes; ++i) w.push_back(char('a' + i % 26));
  return w;
}

std::vector<FrameCase> FrameCases(Kind k) {
  std::vector<FrameCase> v;
  const uint32_t max = k == TestProtoClient::kPipe ? 2076 : 2080;
  // Length 4: TCP reads it whole with no second read, and it is too short.
  v.push_back({"length 4", Wire(4, 4), false, 0, false});
  v.push_back({"length 31", Wire(31, 31), false, 0, false});
  v.push_back({"length 32", Wire(32, 32, 32), true, 32, false});
  v.push_back({"the longest", Wire(max, max, max), true, std::min<uint32_t>(max, 2072), false});
  if (k == TestProtoClient::kTcp) {
    // The length alone: closed without reading (or waiting for) the rest.
    v.push_back({"length 2081", Wire(2081, 4), false, 0, false});
    v.push_back({"length 0xFFFFFFFF", Wire(0xFFFFFFFF, 4), false, 0, false});
    v.push_back({"fewer bytes than the length", Wire(40, 36, 40), false, 0, true});
  } else if (k == TestProtoClient::kPipe) {
    v.push_back({"length 2077", Wire(2077, 2077, 40), false, 0, false});
    v.push_back({"length 2080", Wire(2080, 2080, 40), false, 0, false});
    v.push_back({"field above the bytes", Wire(40, 36, 40), false, 0, false});
    v.push_back({"field below the bytes", Wire(36, 40, 40), false, 0, false});
  } else {
    v.push_back({"length 2081", Wire(2081, 2080, 40), false, 0, false});
    v.push_back({"length 0xFFFFFFFF", Wire(0xFFFFFFFF, 32, 40), false, 0, false});
  }
  return v;
}

TEST_F(Transport, FramingTable) {
  for (Kind k : kKinds) {
    for (const FrameCase& fc : FrameCases(k)) {
      SCOPED_TRACE(testing::Message() << KindName(k) << ": " << fc.name);
      auto c = Connect(k);
      ASSERT_TRUE(c->SendWire(fc.wire));
      if (fc.halfClose) {
        // Half-close: the server's read of the rest sees the end.
        ASSERT_TRUE(c->ShutdownSend());
      }
      std::string w;
      if (fc.reply) {
        ASSERT_EQ(1, c->Receive(&w));
        TestMsg r;
        TestMsgParse(w, &r);
        EXPECT_EQ(fc.replyLen, r.length);
        EXPECT_EQ(fc.replyLen, w.size());
        if (fc.wire.size() > 40) {
          EXPECT_EQ(fc.wire.substr(32, 8), r.payload.substr(0, 8)) << "the payload arrived";
        }
        ASSERT_EQ(1, c->Call(Echo(33), &r)) << "and the connection goes on";
        EXPECT_EQ(33u, r.length);
      } else {
        EXPECT_TRUE(c->WaitClosed()) << "closed";
      }
    }
  }
  EXPECT_TRUE(WaitCount(0)) << "every closed connection left the table";
}

// TCP takes what has arrived in one receive: requests cut into pieces and
// requests sent together (the next one early) keep their framing, and each
// gets its own reply in order.
TEST_F(Transport, TcpRequestsCutAndJoinedKeepTheirFraming) {
  auto wire = [](uint32_t v) { return TestMsgWire(Echo(v), false); };
  struct Case {
    const char* name;
    std::vector<std::string> sends;   // each one write of the client
    std::vector<uint32_t> replies;
  };
  const std::string a = wire(40), b = wire(50), c = wire(2072);
  const Case kCases[] = {
      {"two in one write", {a + b}, {40, 50}},
      {"three in one write, the last the longest", {a + b + c}, {40, 50, 2072}},
      {"one and a part of the next", {a + b.substr(0, 10), b.substr(10)}, {40, 50}},
      {"one and three bytes of the next length", {a + b.substr(0, 3), b.substr(3)}, {40, 50}},
      {"byte by byte", [&] {
         std::vector<std::string> v;
         for (char ch : a + b) v.push_back(std::string(1, ch));
         return v;
       }(), {40, 50}},
      {"cut in the length, then the rest with the next", {a.substr(0, 2), a.substr(2) + c}, {40, 2072}},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    auto cl = Connect(TestProtoClient::kTcp);
    for (const std::string& w : k.sends) {
      ASSERT_TRUE(cl->SendWire(w));
      ::usleep(1000);   // separate segments, so the server sees the cuts
    }
    for (uint32_t want : k.replies) {
      std::string w;
      ASSERT_EQ(1, cl->Receive(&w));
      TestMsg r;
      TestMsgParse(w, &r);
      EXPECT_EQ(std::min<uint32_t>(want, 2072), r.length);
    }
    TestMsg r;
    ASSERT_EQ(1, cl->Call(Echo(33), &r)) << "and the connection goes on";
    EXPECT_EQ(33u, r.length);
  }
}

TEST_F(Transport, BadCrcInEachMode) {
  allowedLog_ = {kSrvMsgCrcError};
  for (Kind k : kKinds) {
    SCOPED_TRACE(KindName(k));
    for (uint8_t mode : {1, 2}) {
      SCOPED_TRACE(int(mode));
      auto c = Connect(k);
      TestMsg r;
      ASSERT_EQ(1, c->Call(Cmd('O', mode), &r));
      std::string good = TestMsgWire(Echo(32, 9), true);
      std::string bad = good;
      bad[31] = char(bad[31] ^ 0x5A);
      if (mode == 2) {
        // A mismatch reaches the handler with A = 1, a match with A = 0.
        std::string w;
        ASSERT_TRUE(c->SendWire(bad));
        ASSERT_EQ(1, c->Receive(&w));
        TestMsgParse(w, &r);
        EXPECT_EQ(1u, r.value) << "A as the handler saw it";
        EXPECT_TRUE(TestMsgCrcOk(w));
        ASSERT_TRUE(c->SendWire(good));
        ASSERT_EQ(1, c->Receive(&w));
        TestMsgParse(w, &r);
        EXPECT_EQ(0u, r.value);
        EXPECT_TRUE(TestMsgCrcOk(w));
      } else {
        std::string w;
        ASSERT_TRUE(c->SendWire(good));
        ASSERT_EQ(1, c->Receive(&w)) << "a good CRC is answered";
        ASSERT_TRUE(c->SendWire(bad));
        EXPECT_TRUE(c->WaitClosed()) << "mode 1: a mismatch closes";
      }
    }
  }
  EXPECT_TRUE(WaitCount(0));
  std::string log = Slurp(dir_.File("t52_serv.err"));
  size_t n = 0;
  for (size_t p = log.find("CRC error"); p != std::string::npos; p = log.find("CRC error", p + 1)) ++n;
  EXPECT_EQ(3u, n) << "one line per mode-1 mismatch:\n" << log;
}

TEST_F(Transport, Connections512AndThe513thRefused) {
  std::vector<std::unique_ptr<TestProtoClient>> open;
  for (int i = 0; i < 512; ++i) {
    auto c = Connect(TestProtoClient::kTcp);
    TestMsg r;
    ASSERT_EQ(1, c->Call(Echo(32, uint8_t(i)), &r)) << "connection " << i;
    open.push_back(std::move(c));
  }
  TestMsg r;
  ASSERT_EQ(1, open[0]->Call(Cmd('C'), &r));
  EXPECT_EQ(512u, r.value);

  for (Kind k : kKinds) {
    SCOPED_TRACE(KindName(k));
    TestProtoClient extra;
    int rc = extra.Connect(k, dir_.path(), server_.port());
    if (k == TestProtoClient::kShm) {
      EXPECT_EQ(-2, rc) << "the answer is 0";
    } else {
      ASSERT_EQ(0, rc);
      EXPECT_TRUE(extra.WaitClosed()) << "accepted, then dropped";
    }
  }

  // One leaves: a new one, of another kind, gets its place.
  open[100]->Close();
  open.erase(open.begin() + 100);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    ASSERT_EQ(1, open[0]->Call(Cmd('C'), &r));
    if (r.value == 511 || std::chrono::steady_clock::now() >= end) break;
    ::usleep(5000);
  }
  EXPECT_EQ(511u, r.value);
  auto shm = Connect(TestProtoClient::kShm);
  ASSERT_EQ(1, shm->Call(Echo(32, 5), &r));
  EXPECT_EQ(5u, r.value);
}

TEST_F(Transport, ClosedByTheClientAndByTheServer) {
  allowedLog_ = {0x10330212};   // "Invalid command received": the hook's 'E'
  for (Kind k : kKinds) {
    SCOPED_TRACE(KindName(k));
    TestMsg r;
    {
      auto c = Connect(k);
      ASSERT_EQ(1, c->Call(Echo(32), &r));
      c->Close();
      EXPECT_TRUE(WaitCount(0)) << "by the client";
    }
    {
      auto c = Connect(k);
      ASSERT_EQ(1, c->Call(Cmd('F'), &r)) << "reply, then close";
      EXPECT_TRUE(c->WaitClosed());
      EXPECT_TRUE(WaitCount(0));
    }
    {
      auto c = Connect(k);
      ASSERT_TRUE(c->Send(Cmd('X')));
      EXPECT_TRUE(c->WaitClosed()) << "close without a reply";
      EXPECT_TRUE(WaitCount(0));
    }
    {
      // An aborting error where no session exists ends the request loop
      // with an error reply; the connection is still closed and freed.
      auto c = Connect(k);
      ASSERT_EQ(1, c->Call(Cmd('E'), &r, false, 30000));
      EXPECT_EQ(0xFF, r.error);
      EXPECT_EQ(11, r.status);   // a request error
      EXPECT_EQ(1u, r.value);    // of class E1
      EXPECT_TRUE(c->WaitClosed(30000));
      EXPECT_TRUE(WaitCount(0));
    }
  }
}

TEST_F(Transport, InterimRepliesComeBeforeTheReply) {
  for (Kind k : kKinds) {
    SCOPED_TRACE(KindName(k));
    for (bool crc : {false, true}) {
      auto c = Connect(k);
      TestMsg r;
      if (crc) {
        ASSERT_EQ(1, c->Call(Cmd('O', 2), &r));
      }
      ASSERT_TRUE(c->Send(Cmd('W'), crc));
      const uint16_t want[] = {254, 255, 0};
      for (int i = 0; i < 3; ++i) {
        std::string w;
        bool interim = false;
        ASSERT_EQ(1, c->Receive(&w, 10000, &interim)) << i;
        TestMsgParse(w, &r);
        EXPECT_EQ(32u, r.length);
        EXPECT_EQ(want[i], r.status) << i;
        EXPECT_EQ(i < 2 ? 0 : 'W', r.command) << "interim headers are zero but the status";
        if (k == TestProtoClient::kShm) {
          EXPECT_EQ(i < 2, interim) << "interim replies lie in the interim area";
        }
        if (crc) {
          EXPECT_TRUE(TestMsgCrcOk(w));
        }
      }
    }
  }
}

TEST_F(Transport, StopWithClientsConnectedEndsWithinABound) {
  std::vector<std::unique_ptr<TestProtoClient>> open;
  for (Kind k : kKinds) {
    for (int i = 0; i < 20; ++i) {
      auto c = Connect(k);
      TestMsg r;
      ASSERT_EQ(1, c->Call(Echo(32), &r));
      open.push_back(std::move(c));
    }
  }
  // One shared-memory client is half-way: its request is there, it has not
  // taken the reply, so the server waits in its send.
  auto waiting = Connect(TestProtoClient::kShm);
  ASSERT_TRUE(waiting->Send(Echo(32)));
  struct stat st {};
  ASSERT_EQ(0, ::stat(dir_.File("T52_SERV").c_str(), &st));
  ASSERT_EQ(0, ::stat(dir_.File("PIPE.T52_SERV").c_str(), &st));

  EXPECT_EQ(0, server_.Stop(30000)) << "the stop ended in time";
  for (auto& c : open) EXPECT_TRUE(c->WaitClosed(1000)) << KindName(c->kind());
  EXPECT_NE(0, ::stat(dir_.File("T52_SERV").c_str(), &st)) << "the status block is gone";
  EXPECT_NE(0, ::stat(dir_.File("PIPE.T52_SERV").c_str(), &st)) << "the pipe is gone";
  std::string status;
  EXPECT_FALSE(TestShmReadStatus(dir_.path(), &status));
}

TEST_F(Transport, TheStatusBlockAndTheConnectionMappingAsAClientSeesThem) {
  std::string b;
  ASSERT_TRUE(TestShmReadStatus(dir_.path(), &b));
  ASSERT_EQ(160u, b.size());
  auto u32 = [&](size_t off) {
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;   // host order
  };
  EXPECT_EQ(148u, u32(0));
  EXPECT_EQ(0, b.compare(24, 6, "Linux ")) << b.substr(24, 40);
  EXPECT_EQ(std::string("1.8.12", 6), b.substr(80, 6));
  EXPECT_EQ(0, b[86]);
  EXPECT_EQ('*', b[92]);
  EXPECT_EQ(0, b[93]);
  EXPECT_EQ(0u, u32(148)) << "the request word, cleared";
  for (size_t i : {size_t(4), size_t(64), size_t(87), size_t(100)}) EXPECT_EQ(0, b[i]) << i;

  // The heartbeat rises while nobody asks.
  const uint32_t beat = u32(156);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (u32(156) == beat && std::chrono::steady_clock::now() < end) {
    ::usleep(100000);
    ASSERT_TRUE(TestShmReadStatus(dir_.path(), &b));
  }
  EXPECT_NE(beat, u32(156));

  // Objects are for the group, not for everyone.
  for (const char* f : {"T52_SERV", "T52_SERV_PRT", "T52_SERV_REQ", "T52_SERV_REP", "PIPE.T52_SERV"}) {
    struct stat st {};
    ASSERT_EQ(0, ::lstat(dir_.File(f).c_str(), &st)) << f;
    EXPECT_EQ(0660u, st.st_mode & 0777) << f;
  }

  // A connection: its mapping and events exist under its name until its
  // first request, then nobody else can open them.
  TestProtoClient a, b2;
  ASSERT_EQ(0, a.Connect(TestProtoClient::kShm, dir_.path(), server_.port()));
  ASSERT_EQ(0, b2.Connect(TestProtoClient::kShm, dir_.path(), server_.port()));
  EXPECT_NE(a.shmName(), b2.shmName());
  char name[32];
  std::snprintf(name, sizeof name, "T52_SERV_%08x", a.shmName());
  struct stat st {};
  ASSERT_EQ(0, ::stat(dir_.File(name).c_str(), &st));
  EXPECT_EQ(0660u, st.st_mode & 0777);
  EXPECT_EQ(2160, st.st_size);
  const uint8_t* v = a.shmView();
  uint32_t connected;
  std::memcpy(&connected, v + 2156, 4);
  EXPECT_EQ(1u, connected);
  TestMsg r;
  ASSERT_EQ(1, a.Call(Echo(32), &r));
  tSysHandle h = kSysNullHandle;
  void* view = nullptr;
  EXPECT_EQ(-2, PfShmOpen(name, 2160, &h, &view)) << "the mapping's name is gone";
  EXPECT_EQ(-2, PfEventOpenNamed((std::string(name) + "_RCV").c_str(), &h));
  EXPECT_NE(0, ::stat(dir_.File(name).c_str(), &st));
  ASSERT_EQ(1, a.Call(Echo(32, 3), &r)) << "and the client goes on";
  EXPECT_EQ(3u, r.value);

  // A client that writes the end word does not end the accept thread.
  tSysHandle sec = kSysNullHandle, req = kSysNullHandle;
  void* sv = nullptr;
  ASSERT_EQ(0, PfShmOpen("T52_SERV", 160, &sec, &sv));
  ASSERT_EQ(0, PfEventOpenNamed("T52_SERV_REQ", &req));
  uint32_t end32 = 0xFF00;
  std::memcpy(static_cast<uint8_t*>(sv) + 148, &end32, 4);
  PfEventSet(req);
  ::usleep(50000);
  TestProtoClient c;
  EXPECT_EQ(0, c.Connect(TestProtoClient::kShm, dir_.path(), server_.port()));
  ASSERT_EQ(1, c.Call(Echo(32), &r));
  PfClose(req);
  PfShmUnmap(sv, 160);
  PfClose(sec);
}

TEST_F(Transport, ASecondServerIsRefusedAndAKilledOnesPlaceIsTaken) {
  TestServer second(dir_.path());
  EXPECT_FALSE(second.Start());
  EXPECT_EQ(kTestServerNoListener, second.code()) << "the status block exists";
  TestMsg r;
  auto c = Connect(TestProtoClient::kShm);
  ASSERT_EQ(1, c->Call(Echo(32), &r)) << "the first one serves on";

  EXPECT_EQ(128 + 9, server_.Kill());
  struct stat st {};
  EXPECT_EQ(0, ::stat(dir_.File("T52_SERV").c_str(), &st)) << "a killed server leaves its name";
  TestServer third(dir_.path());
  ASSERT_TRUE(third.Start()) << "exit " << third.code();
  for (Kind k : kKinds) {
    SCOPED_TRACE(KindName(k));
    TestProtoClient n;
    ASSERT_EQ(0, n.Connect(k, dir_.path(), third.port()));
    ASSERT_EQ(1, n.Call(Echo(32, 4), &r));
    EXPECT_EQ(4u, r.value);
  }
  EXPECT_EQ(0, third.Stop());
}

// The client program, one process per run.
TEST_F(Transport, TheClientProgramSpeaksEachTransport) {
  for (Kind k : kKinds) {
    for (const char* crc : {"0", "2"}) {
      SCOPED_TRACE(testing::Message() << KindName(k) << " crc " << crc);
      std::string port = std::to_string(server_.port());
      std::vector<std::string> args = {T52_TESTCLIENT, KindName(k), dir_.path(), port, crc,
                                       "P", "48", "6", "q", "0", "0"};
      int out[2];
      ASSERT_EQ(0, ::pipe(out));
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
      posix_spawn_file_actions_addclose(&fa, out[0]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      pid_t pid = -1;
      ASSERT_EQ(0, posix_spawn(&pid, T52_TESTCLIENT, &fa, nullptr, argv.data(), environ));
      posix_spawn_file_actions_destroy(&fa);
      ::close(out[1]);
      std::string text;
      char buf[512];
      for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
      ::close(out[0]);
      int st = 0;
      ASSERT_EQ(pid, ::waitpid(pid, &st, 0));
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << text;
      // Mode 2 reports a CRC match in A (0), so the echo's value is 0.
      const bool on = crc[0] != '0';
      const std::string tag = on ? "ok" : "none";
      std::string want = on ? "status=0 value=0 a=2 length=32 crc=ok\n" : "";
      want += std::string("status=0 value=") + (on ? "0 a=0" : "6 a=6") + " length=48 crc=" + tag + "\n";
      want += "status=19 value=0 a=0 length=32 crc=" + tag + "\n";
      EXPECT_EQ(want, text);
    }
  }
}

}  // namespace
