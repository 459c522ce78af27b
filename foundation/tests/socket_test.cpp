// socket_test.cpp - cSckBase, cSckConnect (direct), cSckStd and cSckBuf
// over real sockets: loopback TCP peers and socket pairs.
#include "foundation/socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testing/tcppeer.h"

namespace {

// INADDR_LOOPBACK is a host-order constant. The swap gives the network order that sockaddr_in
// needs and that ConnectAddr is given in the time-out test.
uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

// Connects to 127.0.0.1:port and wraps the socket.
std::unique_ptr<cSckStd> ConnectStd(uint16_t port, int kind = 0) {
  // The connector is only a local. Building the cSckStd from it takes the descriptor over, so the
  // connection outlives c when the function returns.
  cSckConnect c(kind, 0);
  if (c.Connect("127.0.0.1", port) != 0) return nullptr;
  return std::make_unique<cSckStd>(c);
}

// Two connected local sockets with split ownership: the object under test closes a, the Pair
// closes b. Declare the Pair before the socket object, so that the object goes first and b is
// still open while it is destroyed. If socketpair fails, both stay -1, which the tests that assert
// on a catch.
struct Pair {
  int a = -1, b = -1;
  explicit Pair(int type = SOCK_STREAM) {
    int fds[2];
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) == 0) {
      a = fds[0];
      b = fds[1];
    }
  }
  ~Pair() {
    if (b >= 0) ::close(b);
    // a belongs to the socket object under test
  }
};

// F_GETFD fails on a number that is not open. The kernel hands freed numbers out again, so the
// answer only means something if nothing has opened a descriptor since the close.
bool FdOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

TEST(SckBase, ParsePort) {
  struct Case { const char* text; int rc; uint16_t want; };
  // All-digit text is a number and must lie in 0..65535, so 65536 fails with the port-text code,
  // as does empty text. Text with a letter in it is looked up as a service name instead: "25x" is
  // not read as 25 but fails with the service code. The smtp and http rows need those entries in
  // the system's services database.
  const Case kCases[] = {
      {"25", 0, 25},          {"0", 0, 0},           {"65535", 0, 65535},
      {"65536", -kSysErrSckPortText, 0},             {"", -kSysErrSckPortText, 0},
      {"smtp", 0, 25},        {"http", 0, 80},       {"x1", -kSysErrSckService, 0},
      {"25x", -kSysErrSckService, 0},
  };
  cSckBase b(0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // No row expects 12345, so a call that returns 0 without storing a port fails the comparison
    // below.
    uint16_t port = 12345;
    EXPECT_EQ(c.rc, b.ParsePort(c.text, &port));
    if (c.rc == 0) {
      EXPECT_EQ(c.want, port);
    }
  }
}

TEST(SckBase, Resolve) {
  struct Case { const char* text; int rc; const char* want; };
  const Case kCases[] = {
      {"127.0.0.1", 0, "127.0.0.1"},     {"10.1.2.3", 0, "10.1.2.3"},
      {"localhost", 0, "127.0.0.1"},     {"255.255.255.255", 0, "255.255.255.255"},
      {"", -kSysErrSckBadHost, nullptr}, {"no-such-host.invalid", -kSysErrSckBadHost, nullptr},
  };
  cSckBase b(0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    uint32_t addr = 0;
    EXPECT_EQ(c.rc, b.Resolve(c.text, &addr));
    if (c.want) {
      // Room for the longest dotted address, 15 characters, and its terminator.
      char text[16];
      PfSckAddrText(addr, text, sizeof text);
      EXPECT_STREQ(c.want, text);
    }
  }
  uint32_t addr = 0;
  // A null host gets the same error as an empty one.
  EXPECT_EQ(-kSysErrSckBadHost, b.Resolve(nullptr, &addr));
}

TEST(SckBase, GetHostName) {
  cSckBase b(0);
  char name[256];
  ASSERT_EQ(0, b.GetHostName(name, sizeof name));
  EXPECT_GT(std::strlen(name), 0u);
  // Filled without a terminator, so if the call left it unterminated strnlen would return 4 and
  // the check below would fail.
  char small[4] = {'x', 'x', 'x', 'x'};
  ASSERT_EQ(0, b.GetHostName(small, sizeof small));
  EXPECT_LT(strnlen(small, sizeof small), sizeof small);   // bounded and terminated
  // Size 4 leaves three characters and the terminator: a host called "buildbox" comes back as
  // "bui". Truncation counts as success, and only the call with no buffer at all fails.
  EXPECT_EQ(std::string(name).substr(0, 3), std::string(small));
  EXPECT_EQ(-kSysErrSckHostName, b.GetHostName(nullptr, 0));
}

TEST(SckConnect, StarIsLoopbackAndEchoes) {
  TestTcpPeer peer(TestTcpPeer::Echo());
  cSckConnect c(kSckKindWait | kSckKindNoDelay, 0);
  // The host "*" needs no lookup by the caller; the peer address read back further down shows that
  // it led to 127.0.0.1.
  ASSERT_EQ(0, c.Connect("*", peer.port()));
  ASSERT_TRUE(c.Connected());
  cSckStd s(c);
  EXPECT_FALSE(c.Connected());   // the stream socket took it
  EXPECT_EQ(kSckKindWait | kSckKindNoDelay, s.Kind());
  char text[16];
  uint16_t port = 0;
  ASSERT_EQ(0, s.GetPeerAddr(text, sizeof text, &port));
  EXPECT_STREQ("127.0.0.1", text);
  EXPECT_EQ(peer.port(), port);
  ASSERT_EQ(0, s.GetLocalAddr(text, sizeof text, &port));
  EXPECT_STREQ("127.0.0.1", text);
  // The kernel picks the local port, so all that can be checked is that one was assigned.
  EXPECT_NE(0, port);

  const std::string msg = "hello, echo";
  ASSERT_EQ(0, s.Send(msg.data(), uint32_t(msg.size())));
  char back[32] = {};
  // TCP may deliver the echo in several parts. ReceiveAll collects all 11 bytes, where a single
  // Receive could return fewer.
  ASSERT_EQ(0, s.ReceiveAll(back, uint32_t(msg.size())));
  EXPECT_EQ(msg, std::string(back, msg.size()));
  EXPECT_EQ(msg.size(), s.BytesSent());
  EXPECT_EQ(msg.size(), s.BytesReceived());
}

TEST(SckConnect, ServiceTextAndErrors) {
  TestTcpPeer peer(TestTcpPeer::Echo());
  uint16_t closedPort = 0;
  // The returned descriptor keeps the port bound but not listening. Connects to it are refused,
  // and no other process can take the port while the rows run, so it is closed only after the
  // loop.
  int reserved = TestClosedPort(&closedPort);
  ASSERT_GE(reserved, 0);
  struct Case { const char* host; std::string port; uint32_t timeout; int rc; };
  // A refused connect must give the same code with and without a time-out. The other rows separate
  // the two texts: a bad host, an unknown service and an empty port each have their own error.
  const Case kCases[] = {
      {"127.0.0.1", std::to_string(peer.port()), 0, 0},
      {"localhost", std::to_string(peer.port()), 1000, 0},
      {"127.0.0.1", std::to_string(closedPort), 0, -kSysErrSckConnect},
      {"127.0.0.1", std::to_string(closedPort), 1000, -kSysErrSckConnect},
      {"no-such-host.invalid", "80", 0, -kSysErrSckBadHost},
      {"", "80", 0, -kSysErrSckBadHost},
      {"127.0.0.1", "no-such-service", 0, -kSysErrSckService},
      {"127.0.0.1", "", 0, -kSysErrSckPortText},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.host) + ":" + c.port + " timeout " + std::to_string(c.timeout));
    cSckConnect conn(0, c.timeout);
    EXPECT_EQ(c.rc, conn.ConnectService(c.host, c.port.c_str()));
    // Connected() has to agree with the return code: true after 0 and false after each of the
    // errors.
    EXPECT_EQ(c.rc == 0, conn.Connected());
  }
  ::close(reserved);
}

TEST(SckConnect, TimeoutOnSilentAddress) {
  // A listener whose accept queue is full drops further SYNs, so a connect
  // to it neither succeeds nor is refused.
  uint16_t port = 0;
  // The port comes back bound but not listening; the listen call below turns the same descriptor
  // into a listener with the smallest backlog.
  int lfd = TestClosedPort(&port);
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(0, ::listen(lfd, 0));
  std::vector<int> fillers;
  // Even with backlog 0 the kernel may admit a connection or so, hence several fillers. They are
  // non-blocking because those that find the queue full would otherwise hang right here.
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = Loopback();
    sa.sin_port = htons(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(fd);
  }
  // Gives the first handshakes time to finish and occupy the queue before the measured connect
  // starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cSckConnect c(0, 300);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(-kSysErrSckConnect, c.ConnectAddr(Loopback(), port));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0).count();
  // A refusal and a time-out share one error code, so the elapsed time is what tells them apart.
  // The bound is 50 ms below the 300 ms asked for, to allow for timer rounding.
  EXPECT_GE(ms, 250);   // it waited for the time-out, it was not refused
  EXPECT_FALSE(c.Connected());
  for (int fd : fillers) ::close(fd);
  ::close(lfd);
}

TEST(SckConnect, ReconnectClosesOldSocket) {
  TestTcpPeer peer(TestTcpPeer::Echo());
  cSckConnect c(0, 0);
  ASSERT_EQ(0, c.Connect("127.0.0.1", peer.port()));
  // Release hands the descriptor to the caller and leaves the connector empty. The next Connect on
  // c therefore opens a new socket, and the test has to close first itself.
  tSysSocket first = c.Release();
  ASSERT_NE(kSysNoSocket, first);
  EXPECT_FALSE(c.Connected());
  ASSERT_EQ(0, c.Connect("127.0.0.1", peer.port()));
  ::close(first);
  {
    cSckConnect d(0, 0);
    ASSERT_EQ(0, d.Connect("127.0.0.1", peer.port()));
  }   // never wrapped: the destructor closes it, the peer sees the end
}

TEST(SckStd, SendsInPiecesOf1024) {
  struct Case { uint32_t n; std::vector<size_t> pieces; };
  // Each list is the expected split: 3000 is 1024 + 1024 + 952, and 1025 leaves a last piece of
  // one byte. An exact multiple adds no empty piece, and a length of 0 sends nothing at all.
  const Case kCases[] = {
      {3000, {1024, 1024, 952}}, {1024, {1024}}, {1025, {1024, 1}}, {10, {10}}, {0, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.n);
    // A sequenced-packet pair keeps each send as one message.
    Pair p(SOCK_SEQPACKET);
    ASSERT_GE(p.a, 0);
    cSckStd s(0, p.a);
    std::vector<uint8_t> data(c.n);
    // Neighbouring bytes differ, so a piece that starts at the wrong offset shows up when the data
    // is compared.
    for (uint32_t i = 0; i < c.n; ++i) data[i] = uint8_t(i * 7);
    // Nobody reads until Send has returned, so the whole case has to fit into the kernel's buffer.
    // Keep the sizes small when adding rows.
    ASSERT_EQ(0, s.Send(data.data(), c.n));
    EXPECT_EQ(c.n, s.BytesSent());
    std::vector<uint8_t> got;
    for (size_t want : c.pieces) {
      // Twice the piece size, so a message longer than 1024 bytes would show its real length
      // instead of being cut to fit.
      uint8_t buf[2048];
      ssize_t r = ::recv(p.b, buf, sizeof buf, MSG_DONTWAIT);
      EXPECT_EQ(ssize_t(want), r);
      if (r > 0) got.insert(got.end(), buf, buf + r);
    }
    uint8_t extra;
    // s still holds the other end open, so -1 means an empty queue; a closed peer would give 0.
    // For the row of length 0 this is the only receive.
    EXPECT_EQ(-1, ::recv(p.b, &extra, 1, MSG_DONTWAIT));   // nothing more
    EXPECT_EQ(data, got);
  }
}

TEST(SckStd, PeerClosingMidSendDoesNotKillTheProcess) {
  // Default SIGPIPE action: a send without MSG_NOSIGNAL would end us here.
  struct sigaction old{}, dfl{};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);
  TestTcpPeer peer([](int fd) {
    // Taking the first 1000 bytes makes sure the sender is already in the middle of its data when
    // the connection is reset.
    TestRecvExact(fd, 1000);
    linger lg{1, 0};   // reset, so the sender sees the end at once
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  });
  auto s = ConnectStd(peer.port());
  ASSERT_TRUE(s);
  std::vector<uint8_t> big(1 << 20, 0x5a);
  int rc = 0;
  // The kernel can accept data before the reset arrives, so early sends may still return 0. The
  // loop goes on until one fails, and 64 rounds of 1 MiB keep it from running forever.
  for (int i = 0; i < 64 && rc == 0; ++i) rc = s->Send(big.data(), uint32_t(big.size()));
  EXPECT_EQ(-kSysErrSckSend, rc);
  char c;
  EXPECT_EQ(-kSysErrSckReceive, s->Receive(&c, 1));
  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(SckStd, ReceiveAfterPeerClosed) {
  Pair p;
  cSckStd s(0, p.a);
  ASSERT_TRUE(TestSendAll(p.b, "ab"));
  ::shutdown(p.b, SHUT_WR);
  char buf[8];
  // Receive returns what is there, 2 bytes, and does not wait to fill all 8.
  EXPECT_EQ(2, s.Receive(buf, sizeof buf));
  // The peer's orderly end is reported as an error, not as 0. That keeps 0 free for a request of
  // zero bytes, which succeeds below even though the stream has ended.
  EXPECT_EQ(-kSysErrSckReceive, s.Receive(buf, sizeof buf));
  EXPECT_EQ(-kSysErrSckReceive, s.ReceiveAll(buf, 4));
  EXPECT_EQ(0, s.Receive(buf, 0));
  // Only the two delivered bytes are counted; the failed calls add nothing.
  EXPECT_EQ(2u, s.BytesReceived());
}

TEST(SckStd, WaitsAndTimeouts) {
  Pair p;
  // With the wait kind the socket starts out with the default time-out. It is cut to 100 ms so
  // that the expected time-outs pass quickly.
  cSckStd s(kSckKindWait, p.a);
  EXPECT_EQ(cSckStd::kDefaultWaitMs, s.WaitTimeout());
  s.SetWaitTimeout(100);
  char buf[8];
  // -2 stands for a time-out and is distinct from the negated kSysErr codes, so a caller can try
  // again after -2 without mistaking it for a lost connection.
  EXPECT_EQ(-2, s.WaitReady(50, false));   // nothing to read
  EXPECT_EQ(0, s.WaitReady(50, true));     // room to write
  EXPECT_EQ(-2, s.Receive(buf, sizeof buf));
  EXPECT_EQ(-2, s.ReceiveAll(buf, sizeof buf));
  ASSERT_TRUE(TestSendAll(p.b, "x"));
  EXPECT_EQ(0, s.WaitReady(1000, false));
  EXPECT_EQ(1, s.Receive(buf, sizeof buf));
  // Writing into a full pipe waits out the time-out instead of blocking.
  std::vector<uint8_t> big(1 << 16, 1);
  int rc = 0;
  // p.b never reads, so the kernel buffer fills up and one Send has to give up with -2. The 256
  // rounds of 64 KiB, 16 MiB together, are only a limit for the loop.
  for (int i = 0; i < 256 && rc == 0; ++i) rc = s.Send(big.data(), uint32_t(big.size()));
  EXPECT_EQ(-2, rc);
}

TEST(SckStd, CloseFromAnotherThreadWakesTheOwner) {
  Pair p;
  auto* s = new cSckStd(0, p.a);   // no wait time-out: Receive blocks
  // 1 is no result the test expects, so it shows if the thread never stored one. The thread writes
  // rc and the test reads it only after join, which orders the two without a lock.
  int rc = 1;
  std::thread owner([&] {
    char buf[8];
    rc = s->Receive(buf, sizeof buf);
  });
  // Let the owner block in its receive; the close must work either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Called while the other thread is inside Receive on the same object. The object must stay alive
  // until that thread has left it, which is why the delete comes only after the join.
  s->Close();
  owner.join();
  EXPECT_EQ(-kSysErrSckReceive, rc);
  // Whichever of the two calls ends last closes the descriptor.
  EXPECT_FALSE(FdOpen(p.a));
  EXPECT_FALSE(s->HasSocket());
  // After Close the object can still be called, and each operation fails with its own code: send,
  // receive, wait, not connected.
  char c = 0;
  EXPECT_EQ(-kSysErrSckSend, s->Send(&c, 1));
  EXPECT_EQ(-kSysErrSckReceive, s->Receive(&c, 1));
  EXPECT_EQ(-kSysErrSckWait, s->WaitReady(10, false));
  EXPECT_EQ(-kSysErrSckNotConn, s->GetPeerAddr(nullptr, 0, nullptr));
  EXPECT_EQ("", TestRecvToEnd(p.b, 2000));   // the peer saw the end
  s->Close();                                 // a second close is harmless
  delete s;
}

TEST(SckStd, CloseWhileIdleClosesAtOnce) {
  Pair p;
  cSckStd s(0, p.a);
  // No other call is in progress here, so Close itself must release the descriptor before it
  // returns.
  s.Close();
  EXPECT_FALSE(FdOpen(p.a));
  EXPECT_FALSE(s.HasSocket());
}

TEST(SckStd, ConnectionNumbersGrow) {
  Pair p1, p2;
  // Declarators are initialised from left to right, so a gets its number before b. The numbers are
  // consecutive only as long as no other thread creates a cSckStd in between.
  cSckStd a(0, p1.a), b(0, p2.a);
  EXPECT_GT(a.ConnectionNo(), 0u);
  EXPECT_EQ(a.ConnectionNo() + 1, b.ConnectionNo());
}

namespace {

// Runs body against a cSckBuf over one end of a stream pair while the
// other end sends feed (then closes).
struct BufFixture {
  // p must stay ahead of buf: members are initialised in declaration order and buf needs p.a. On
  // the way out buf goes first, then p closes b. The feed is written before anything reads it, so
  // it has to fit into the socket's buffer.
  Pair p;
  cSckBuf buf;
  BufFixture(const std::string& feed, uint32_t readSize, uint32_t writeSize = 0)
      : buf(0, p.a, readSize, writeSize) {
    TestSendAll(p.b, feed);
    ::shutdown(p.b, SHUT_WR);
  }
};

}  // namespace

TEST(SckBuf, ReadLine) {
  struct Case { std::string feed; uint32_t bufSize; uint32_t size; int rc; std::string want; };
  // The result is the length without the line end. Only a carriage return directly before the
  // newline is dropped, so "abc\r\r\n" is the line "abc\r": 4 characters, too many for size 4,
  // which holds 3 and the terminator. On overflow or an early end the part read so far is still
  // stored and terminated.
  const Case kCases[] = {
      {"abc\r\n", 512, 64, 3, "abc"},
      {"abc\n", 512, 64, 3, "abc"},
      {"abc\r\n", 1, 64, 3, "abc"},       // refilled byte by byte
      {"\n", 512, 64, 0, ""},
      {"a\rb\n", 512, 64, 3, "a\rb"},    // a carriage return inside the line stays
      {"abc\r\n", 512, 4, 3, "abc"},     // exactly size - 1 characters fit
      {"abcd\n", 512, 4, -kSysErrSckBuffer, "abc"},
      {"abc\r\r\n", 512, 4, -kSysErrSckBuffer, "abc"},
      {"abc", 512, 64, -kSysErrSckReceive, "abc"},   // the peer ended first
      {"abc\n", 0, 64, -kSysErrSckBuffer, ""},       // no read buffer
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.feed + " buffer " + std::to_string(c.bufSize) + " size " +
                 std::to_string(c.size));
    BufFixture f(c.feed, c.bufSize);
    char line[64];
    // The fill has no terminator, so the comparison below also shows that ReadLine wrote one.
    std::memset(line, 'z', sizeof line);
    EXPECT_EQ(c.rc, f.buf.ReadLine(line, c.size));
    // Without a read buffer only the error code is checked. If the call left the line alone, it
    // would hold 64 times 'z' and no terminator, and could not be read as a string.
    if (c.bufSize > 0) {
      EXPECT_EQ(c.want, std::string(line));
    }
  }
}

TEST(SckBuf, ReadLinesInSequence) {
  // The 7-byte buffer cuts the line ends apart. The first fill is "HELO x\r", the second "\n250
  // ok", the third "\r\nlast\n", so a carriage return has to be remembered across a refill and
  // unread bytes have to carry over to the next call.
  BufFixture f("HELO x\r\n250 ok\r\nlast\n", 7);
  char line[32];
  EXPECT_EQ(6, f.buf.ReadLine(line, sizeof line));
  EXPECT_STREQ("HELO x", line);
  EXPECT_EQ(6, f.buf.ReadLine(line, sizeof line));
  EXPECT_STREQ("250 ok", line);
  EXPECT_EQ(4, f.buf.ReadLine(line, sizeof line));
  EXPECT_STREQ("last", line);
  uint8_t b;
  EXPECT_EQ(-kSysErrSckReceive, f.buf.ReadByte(&b));
}

TEST(SckBuf, ReadPartialAndWhole) {
  // The first fill takes 8 bytes, "line\nABC", and leaves "DEFGHIJ" in the socket. The reads below
  // depend on exactly that split. With true as the last argument Read may return less than asked
  // for; with false it must deliver the full count or fail.
  BufFixture f("line\nABCDEFGHIJ", 8);
  char line[16];
  ASSERT_EQ(4, f.buf.ReadLine(line, sizeof line));   // the buffer now holds "ABC"
  char out[16] = {};
  EXPECT_EQ(2, f.buf.Read(out, 2, true));            // from the buffer
  EXPECT_EQ("AB", std::string(out, 2));
  EXPECT_EQ(1, f.buf.Read(out, 10, true));           // what the buffer held, no wait
  EXPECT_EQ("C", std::string(out, 1));
  EXPECT_EQ(3, f.buf.Read(out, 3, false));           // straight from the socket
  EXPECT_EQ("DEF", std::string(out, 3));
  int n = f.buf.Read(out, 10, true);                 // one receive
  // One receive may return fewer than the four bytes left, so the check accepts a shorter
  // beginning of "GHIJ".
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string("GHIJ").substr(0, size_t(n)), std::string(out, size_t(n)));
  // At most "GHIJ" was left and the peer has ended its side, so ten bytes can never be reached and
  // the whole read fails.
  EXPECT_EQ(-kSysErrSckReceive, f.buf.Read(out, 10, false));
}

TEST(SckBuf, WriteSendsWholeBuffersAndFlushTheRest) {
  Pair p;
  {
    cSckBuf b(0, p.a, 0, 4);
    // Ten characters through a buffer of 4: "0123" and "4567" go out as they fill up, "89" stays
    // behind. BytesSent therefore says 8 although Write accepted all 10.
    ASSERT_EQ(0, b.Write("0123456789", 10));
    EXPECT_EQ("01234567", TestRecvExact(p.b, 8));
    EXPECT_EQ(8u, b.BytesSent());
    ASSERT_EQ(0, b.Flush());
    EXPECT_EQ("89", TestRecvExact(p.b, 2));
    EXPECT_EQ(0, b.Flush());   // nothing held
    // Two bytes do not fill the buffer, so they are lost when b goes out of scope. Callers have to
    // call Flush before they drop the object.
    ASSERT_EQ(0, b.Write("xy", 2));
  }   // the destructor does not flush
  EXPECT_EQ("", TestRecvToEnd(p.b, 2000));
}

TEST(SckBuf, NoWriteBuffer) {
  Pair p;
  cSckBuf b(0, p.a, 16, 0);
  // Write needs a buffer and reports a send error without one. Flush has nothing to send and still
  // succeeds.
  EXPECT_EQ(-kSysErrSckSend, b.Write("x", 1));
  EXPECT_EQ(0, b.Flush());
}
