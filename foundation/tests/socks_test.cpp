// socks_test.cpp - connections through SOCKS proxies: a real danted for
// SOCKS 4 and 5, and a scripted stub peer for SOCKS 4a and for replies that
// arrive in pieces or joined with the target's first bytes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "foundation/socket.h"
#include "testing/danteproxy.h"
#include "testing/tcppeer.h"
#include "testing/tempdir.h"

namespace {

// The user id the stub tests expect in a SOCKS 4 request: a fixed prefix and at most 63 characters
// of the login name, 69 in all. A user without a password entry gives the bare prefix. It has to
// follow the same rule as the client, or the byte comparisons fail.
std::string UserId() {
  passwd* pw = ::getpwuid(::geteuid());
  std::string name = pw && pw->pw_name ? pw->pw_name : "";
  return "WIN32:" + name.substr(0, 63);
}

// High byte first, as on the wire: 4722 is 0x1272 and gives 0x12, 0x72. The brace form keeps a
// zero byte, so port 25 is still two characters.
std::string Port(uint16_t p) { return std::string{char(p >> 8), char(p & 0xff)}; }

// Round trip through an established proxy connection.
void ExpectEcho(cSckConnect& c, const std::string& msg) {
  ASSERT_TRUE(c.Connected());
  // Takes the socket out of c, which is unconnected afterwards; the connection ends with s when
  // the helper returns. A connector can go through here only once.
  cSckStd s(c);
  // A proxy that stops forwarding makes the test fail after 5 seconds instead of hanging it.
  s.SetWaitTimeout(5000);
  ASSERT_EQ(0, s.Send(msg.data(), uint32_t(msg.size())));
  std::string back(msg.size(), '\0');
  ASSERT_EQ(0, s.ReceiveAll(back.data(), uint32_t(back.size())));
  EXPECT_EQ(msg, back);
}

// Each test gets its own proxy, working directory and echo peer. The directory is declared before
// the proxy that uses it, so it is removed only after the proxy object is gone.
class DanteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy_ = std::make_unique<TestDanteProxy>(dir_.path());
    // A fatal failure in SetUp keeps the test body from running, so the tests can use proxy_
    // without checking it.
    ASSERT_TRUE(proxy_->ok()) << proxy_->error();
  }
  TestTempDir dir_;
  std::unique_ptr<TestDanteProxy> proxy_;
  TestTcpPeer echo_{TestTcpPeer::Echo()};
};

// What the stub proxy saw and does: it records the client's request, sends
// the scripted reply pieces (a pause between them, no Nagle delay), then
// echoes like the target would.
struct StubScript {
  // Only request is written while the stub runs. The tests fill in the other fields before they
  // create the peer, and those are only read from then on, so they need no lock.
  std::mutex mu;
  std::string request;   // guarded by mu
  std::function<std::string(int fd)> readRequest;
  std::vector<std::string> reply;
  bool echoAfter = true;
};

// The handler keeps a reference to the script, so the script has to outlive the peer. The tests
// declare it first, which destroys it last.
TestTcpPeer::Handler StubProxy(StubScript& s) {
  return [&s](int fd) {
    // Without Nagle's delay each piece leaves at once. Together with the pause below this makes
    // the client see the pieces apart, which the split-reply tests rely on.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string req = s.readRequest(fd);
    {
      // The request is stored before any reply goes out, so a test that has completed its
      // handshake finds it there. The lock covers the copy only, not the read from the network.
      std::lock_guard<std::mutex> g(s.mu);
      s.request = req;
    }
    for (size_t i = 0; i < s.reply.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!TestSendAll(fd, s.reply[i])) return;
    }
    if (s.echoAfter) TestTcpPeer::Echo()(fd);
    else TestRecvToEnd(fd, 10000);   // silent until the client goes
  };
}

// Reads a SOCKS 4/4a request: 8 bytes, user id, and for 4a the host.
std::string ReadSocks4(int fd) {
  // Version, command, two bytes of port and four of address. The limits of 300 on the texts after
  // it stop a client that never sends the closing zero.
  std::string r = TestRecvExact(fd, 8);
  r += TestRecvUntilNul(fd, 300);
  if (r.size() >= 8 && r.compare(4, 4, std::string("\0\0\0\1", 4)) == 0)
    r += TestRecvUntilNul(fd, 300);
  return r;
}

// Reads a SOCKS 5 greeting and request (answering the greeting from the
// script's first reply piece is the stub's job, so the greeting is read
// here and the method reply sent before the request is read).
std::function<std::string(int)> ReadSocks5(std::string methodReply) {
  // The reply is captured by value because the handler runs long after this function has returned.
  // It is sent from here; StubScript::reply holds only what follows the request.
  return [methodReply](int fd) {
    // Version, a method count of one and the one method offered.
    std::string r = TestRecvExact(fd, 3);
    TestSendAll(fd, methodReply);
    std::string head = TestRecvExact(fd, 4);
    r += head;
    if (head.size() == 4) {
      // Address type 1 is IPv4: 4 address bytes and 2 of port.
      if (head[3] == 1) r += TestRecvExact(fd, 6);
      else if (head[3] == 3) {
        // Address type 3 is a name with a length byte in front. For "mail.example.invalid" that
        // byte is 20 and 22 more follow, the last two being the port. The cast keeps lengths above
        // 127 from turning negative, and the size test covers a client that has gone.
        std::string len = TestRecvExact(fd, 1);
        r += len;
        if (len.size() == 1) r += TestRecvExact(fd, uint8_t(len[0]) + 2u);
      }
    }
    return r;
  };
}

const std::string kOk5Ipv4 = std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x12\x34", 10);

}  // namespace

TEST_F(DanteTest, Socks4And5ToEchoPeer) {
  struct Case { const char* host; int type; int kind; };
  // Each proxy type runs once with a numeric target and once with a name, over different socket
  // kinds.
  const Case kCases[] = {
      {"127.0.0.1", kSckProxySocks4, 0},  {"localhost", kSckProxySocks4, kSckKindWait},
      {"127.0.0.1", kSckProxySocks4a, 0}, {"localhost", kSckProxySocks4a, kSckKindNoDelay},
      {"127.0.0.1", kSckProxySocks5, 0},  {"localhost", kSckProxySocks5, kSckKindWait},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.host) + " type " + std::to_string(c.type));
    cSckConnect conn(c.kind, 2000);
    ASSERT_EQ(0, conn.ConnectProxy(c.host, echo_.port(), "127.0.0.1", proxy_->port(), c.type));
    ExpectEcho(conn, "through the proxy " + std::to_string(c.type));
  }
  // The peer is shared by the six rows, so the count also shows a connect that was made twice.
  EXPECT_EQ(6, echo_.accepted());   // every connection reached the target
}

TEST_F(DanteTest, PortAsServiceText) {
  cSckConnect conn(0, 0);
  ASSERT_EQ(0, conn.ConnectProxyService("localhost", std::to_string(echo_.port()).c_str(),
                                        "localhost", proxy_->port(), kSckProxySocks5));
  ExpectEcho(conn, "service text");
  cSckConnect bad(0, 0);
  // The port text is neither a number nor a known service, so the call fails with the service code
  // and not with a proxy error.
  EXPECT_EQ(-kSysErrSckService,
            bad.ConnectProxyService("localhost", "x1", "localhost", proxy_->port(), 3));
}

TEST_F(DanteTest, RefusedAndFailedConnects) {
  uint16_t closed = 0;
  // Two ports are held closed, one as the target behind a working proxy and one in place of the
  // proxy. They separate a refusal by the proxy from a proxy that cannot be reached.
  int reserved = TestClosedPort(&closed);
  ASSERT_GE(reserved, 0);
  uint16_t noProxy = 0;
  int reserved2 = TestClosedPort(&noProxy);
  ASSERT_GE(reserved2, 0);
  struct Case { const char* what; const char* host; uint16_t port; const char* proxy;
                uint16_t proxyPort; int type; int rc; };
  // The code names the stage that failed. A bad proxy host or type gives the proxy-address error,
  // and an unreachable proxy a plain connect error. A refused target gives the error of its SOCKS
  // version. The same unknown target name differs by type: plain SOCKS 4 carries only an IPv4
  // address, so the client resolves it and reports a bad host, while 4a passes it on and the proxy
  // refuses.
  const Case kCases[] = {
      {"socks 4 target closed", "127.0.0.1", closed, "127.0.0.1", proxy_->port(),
       kSckProxySocks4, -kSysErrSckSocks4},
      {"socks 5 target closed", "127.0.0.1", closed, "127.0.0.1", proxy_->port(),
       kSckProxySocks5, -kSysErrSckSocks5},
      {"4a name the proxy does not take", "no-such-host.invalid", echo_.port(), "127.0.0.1",
       proxy_->port(), kSckProxySocks4a, -kSysErrSckSocks4},
      {"socks 4 unknown target", "no-such-host.invalid", echo_.port(), "127.0.0.1",
       proxy_->port(), kSckProxySocks4, -kSysErrSckBadHost},
      {"bad proxy host", "127.0.0.1", echo_.port(), "no-such-host.invalid", 1080,
       kSckProxySocks5, -kSysErrSckProxyAddr},
      {"empty proxy host", "127.0.0.1", echo_.port(), "", 1080, kSckProxySocks5,
       -kSysErrSckProxyAddr},
      {"unknown proxy type", "127.0.0.1", echo_.port(), "127.0.0.1", proxy_->port(), 4,
       -kSysErrSckProxyAddr},
      {"nothing at the proxy port", "127.0.0.1", echo_.port(), "127.0.0.1", noProxy,
       kSckProxySocks5, -kSysErrSckConnect},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    cSckConnect conn(0, 2000);
    EXPECT_EQ(c.rc, conn.ConnectProxy(c.host, c.port, c.proxy, c.proxyPort, c.type));
    EXPECT_FALSE(conn.Connected());   // a failed handshake closes the socket
  }
  ::close(reserved);
  ::close(reserved2);
}

TEST(SocksStub, Socks4aSendsNameAfterUserId) {
  StubScript s;
  s.readRequest = ReadSocks4;
  // Second byte 0x5a means granted. The reply is always 8 bytes long, and the port and address in
  // it are zero here.
  s.reply = {std::string("\x00\x5a\x00\x00\x00\x00\x00\x00", 8)};
  TestTcpPeer stub(StubProxy(s));
  cSckConnect conn(0, 0);
  // The name cannot be resolved, so success shows that the client passed it on without looking it
  // up.
  ASSERT_EQ(0, conn.ConnectProxy("no-such-host.invalid", 4722, "127.0.0.1", stub.port(),
                                 kSckProxySocks4a));
  ExpectEcho(conn, "4a data");
  std::lock_guard<std::mutex> g(s.mu);
  EXPECT_EQ(std::string("\x04\x01", 2) + Port(4722) + std::string("\0\0\0\1", 4) + UserId() +
                std::string(1, '\0') + "no-such-host.invalid" + std::string(1, '\0'),
            s.request);
}

TEST(SocksStub, Socks4RequestBytes) {
  StubScript s;
  s.readRequest = ReadSocks4;
  // The 8 bytes come as 2 + 2 + 4. The client has to gather them all before it hands the socket
  // over, or the rest of the reply would be taken for echoed data.
  s.reply = {std::string("\x00\x5a", 2), std::string("\x12\x34", 2),
             std::string("\x7f\x00\x00\x01", 4)};   // split reply
  TestTcpPeer stub(StubProxy(s));
  cSckConnect conn(0, 0);
  ASSERT_EQ(0, conn.ConnectProxy("10.1.2.3", 25, "127.0.0.1", stub.port(), kSckProxySocks4));
  ExpectEcho(conn, "after a split reply");
  std::lock_guard<std::mutex> g(s.mu);
  EXPECT_EQ(std::string("\x04\x01\x00\x19\x0a\x01\x02\x03", 8) + UserId() +
                std::string(1, '\0'),
            s.request);
}

TEST(SocksStub, Socks5DomainFormRequestBytes) {
  StubScript s;
  s.readRequest = ReadSocks5(std::string("\x05\x00", 2));
  s.reply = {kOk5Ipv4};
  TestTcpPeer stub(StubProxy(s));
  cSckConnect conn(0, 0);
  ASSERT_EQ(0, conn.ConnectProxy("mail.example.invalid", 25, "127.0.0.1", stub.port(),
                                 kSckProxySocks5));
  ExpectEcho(conn, "domain form");
  std::lock_guard<std::mutex> g(s.mu);
  // The greeting and the request are recorded back to back. The name is 20 characters long, which
  // is the length byte, and unlike in 4a no zero byte closes it; the port follows at once.
  EXPECT_EQ(std::string("\x05\x01\x00", 3) + std::string("\x05\x01\x00\x03", 4) +
                char(20) + "mail.example.invalid" + Port(25),
            s.request);
}

TEST(SocksStub, Socks5RepliesSplitOrJoined) {
  const std::string kHello = "HELLO from the target";
  struct Case {
    const char* what;
    std::vector<std::string> reply;   // after the method reply
  };
  const std::string v4 = kOk5Ipv4;
  // The length of the reply depends on its address type: 4 + 16 + 2 = 22 bytes here, against 10
  // for IPv4. The name form below has length byte 0x0b, 11 for "example.org", and comes to 5 + 11
  // + 2 = 18.
  const std::string v6 = std::string("\x05\x00\x00\x04", 4) + std::string(16, '\x01') + Port(80);
  const std::string dom = std::string("\x05\x00\x00\x03\x0b", 5) + "example.org" + Port(25);
  // Split rows check that the client keeps reading until the reply is complete, joined rows that
  // it stops exactly there. One byte read too many would be missing from the start of the target's
  // greeting.
  const Case kCases[] = {
      {"ipv4 byte by byte", {v4.substr(0, 1), v4.substr(1, 1), v4.substr(2, 3), v4.substr(5)}},
      {"ipv4 joined with data", {v4 + kHello}},
      {"ipv6 in two pieces", {v6.substr(0, 4), v6.substr(4)}},
      {"ipv6 joined with data", {v6 + kHello}},
      {"domain split inside the name", {dom.substr(0, 5), dom.substr(5, 4), dom.substr(9)}},
      {"domain joined with data", {dom + kHello}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    StubScript s;
    s.readRequest = ReadSocks5(std::string("\x05\x00", 2));
    s.reply = c.reply;
    // True if the last piece already ends with the greeting; otherwise it is sent as a piece of
    // its own. The size test has to come first, because the subtraction would wrap around for a
    // shorter piece such as the 5-byte end of the first row.
    bool joined = c.reply.back().size() > kHello.size() &&
                  c.reply.back().compare(c.reply.back().size() - kHello.size(), kHello.size(),
                                         kHello) == 0;
    if (!joined) s.reply.push_back(kHello);
    // The stub stays silent after its script, so what the client receives can only be the
    // greeting.
    s.echoAfter = false;
    TestTcpPeer stub(StubProxy(s));
    cSckConnect conn(0, 0);
    ASSERT_EQ(0, conn.ConnectProxy("127.0.0.1", 80, "127.0.0.1", stub.port(), kSckProxySocks5));
    cSckStd st(conn);
    st.SetWaitTimeout(5000);
    std::string got(kHello.size(), '\0');
    // The target's first bytes were not swallowed by the handshake.
    ASSERT_EQ(0, st.ReceiveAll(got.data(), uint32_t(got.size())));
    EXPECT_EQ(kHello, got);
  }
}

TEST(SocksStub, Socks5MethodReplySplit) {
  StubScript s;
  // The two-byte method reply arrives one byte at a time, so a client that takes a single receive
  // for the whole reply fails here. The request that follows is 10 bytes, as the target is an IPv4
  // address.
  s.readRequest = [](int fd) {
    std::string r = TestRecvExact(fd, 3);
    TestSendAll(fd, std::string("\x05", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    TestSendAll(fd, std::string("\x00", 1));
    return r + TestRecvExact(fd, 10);
  };
  s.reply = {kOk5Ipv4};
  TestTcpPeer stub(StubProxy(s));
  cSckConnect conn(0, 0);
  ASSERT_EQ(0, conn.ConnectProxy("127.0.0.1", 80, "127.0.0.1", stub.port(), kSckProxySocks5));
  ExpectEcho(conn, "method reply in two pieces");
}

TEST(SocksStub, RefusalsAndBrokenReplies) {
  struct Case {
    const char* what;
    int type;
    std::string methodReply;          // SOCKS 5 only
    std::vector<std::string> reply;
    bool closeEarly;                  // the stub closes instead of staying silent
    int rc;
  };
  // Two kinds of failure are kept apart. A reply that arrives but refuses or makes no sense gives
  // the error of its SOCKS version; a reply that is cut short or never comes gives the
  // proxy-receive error.
  const Case kCases[] = {
      {"socks 4 rejected", kSckProxySocks4, "", {std::string("\x00\x5b\0\0\0\0\0\0", 8)}, true,
       -kSysErrSckSocks4},
      {"socks 4 short reply", kSckProxySocks4, "", {std::string("\x00\x5a\0\0", 4)}, true,
       -kSysErrSckProxyRecv},
      {"socks 5 method refused", kSckProxySocks5, std::string("\x05\xff", 2), {}, true,
       -kSysErrSckSocks5},
      {"socks 5 wrong version", kSckProxySocks5, std::string("\x04\x00", 2), {}, true,
       -kSysErrSckSocks5},
      {"socks 5 connect refused", kSckProxySocks5, std::string("\x05\x00", 2),
       {std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10)}, true, -kSysErrSckSocks5},
      {"socks 5 bad address type", kSckProxySocks5, std::string("\x05\x00", 2),
       {std::string("\x05\x00\x00\x07\0\0\0\0\0\0", 10)}, true, -kSysErrSckSocks5},
      {"socks 5 reply cut short", kSckProxySocks5, std::string("\x05\x00", 2),
       {std::string("\x05\x00\x00\x01\x7f\x00", 6)}, true, -kSysErrSckProxyRecv},
      {"socks 4 proxy silent", kSckProxySocks4, "", {}, false, -kSysErrSckProxyRecv},
      {"socks 5 proxy silent after request", kSckProxySocks5, std::string("\x05\x00", 2), {},
       false, -kSysErrSckProxyRecv},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    StubScript s;
    if (c.type == kSckProxySocks5) {
      s.readRequest = [m = c.methodReply](int fd) {
        std::string r = TestRecvExact(fd, 3);
        TestSendAll(fd, m);
        // The client sends its request only after method 0 was accepted. In the rows that refuse
        // the method, waiting for those 10 bytes would hold the stub up for nothing.
        if (m == std::string("\x05\x00", 2)) r += TestRecvExact(fd, 10);
        return r;
      };
    } else {
      s.readRequest = ReadSocks4;
    }
    s.reply = c.reply;
    s.echoAfter = false;
    std::unique_ptr<TestTcpPeer> stub;
    if (c.closeEarly) {
      // Sends the pieces and ends only its own direction, so the client gets the short reply
      // followed by the end of the stream. Reading on until the client leaves avoids closing with
      // unread data, which could reset the connection and lose the reply.
      stub = std::make_unique<TestTcpPeer>([&s](int fd) {
        std::string req = s.readRequest(fd);
        for (const std::string& piece : s.reply) TestSendAll(fd, piece);
        ::shutdown(fd, SHUT_WR);
        TestRecvToEnd(fd, 10000);
      });
    } else {
      // With an empty reply list and echoAfter off, StubProxy reads the request and then keeps
      // quiet, so the client has to give up by itself.
      stub = std::make_unique<TestTcpPeer>(StubProxy(s));
    }
    cSckConnect conn(0, 0);   // kind 0: the handshake still has its time-out
    EXPECT_EQ(c.rc, conn.ConnectProxy("127.0.0.1", 80, "127.0.0.1", stub->port(), c.type));
    EXPECT_FALSE(conn.Connected());
  }
}
