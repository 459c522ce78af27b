// sckflat_test.cpp - the flat socket calls against a line-speaking peer,
// directly and through danted.
#include "foundation/sckflat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

#include "testing/danteproxy.h"
#include "testing/tcppeer.h"
#include "testing/tempdir.h"

namespace {

// Greets, then answers each line "X" with "250 X" until "QUIT".
void LinePeer(int fd) {
  // The loop below ends in three ways: the greeting or an answer cannot be sent, the client stops
  // sending, or QUIT has been answered.
  if (!TestSendAll(fd, "220 ready\r\n")) return;
  std::string line;
  for (;;) {
    // Reading a single byte at a time keeps the loop simple: an empty result means no more input,
    // and a half-built line is then dropped unanswered.
    std::string c = TestRecvExact(fd, 1);
    if (c.empty()) return;
    if (c[0] != '\n') {
      if (c[0] != '\r') line += c;
      continue;
    }
    if (line == "QUIT") {
      TestSendAll(fd, "221 bye\r\n");
      return;
    }
    if (!TestSendAll(fd, "250 " + line + "\r\n")) return;
    // Without this the next command would be appended to the previous one, and neither the echoed
    // text nor the QUIT comparison would match.
    line.clear();
  }
}

// A failed ASSERT returns from this function only, so the calling test still goes on to close the
// connection.
void Dialogue(cSckBuf* c) {
  char line[128];
  ASSERT_EQ(0, SysSckReadLine(c, line, sizeof line));
  EXPECT_STREQ("220 ready", line);
  ASSERT_EQ(0, SysSckSend(c, "HELO me\r\n", 9));
  ASSERT_EQ(0, SysSckReadLine(c, line, sizeof line));
  EXPECT_STREQ("250 HELO me", line);
  ASSERT_EQ(0, SysSckWrite(c, "MAIL FROM:<a@b>\r\n", 17));
  // The peer answers only after it has seen the newline, so the written line must be out before
  // the next read waits for its answer.
  ASSERT_EQ(0, SysSckFlush(c));
  ASSERT_EQ(0, SysSckReadLine(c, line, sizeof line));
  EXPECT_STREQ("250 MAIL FROM:<a@b>", line);
  // 11 + 13 + 21 received, 9 + 17 sent
  EXPECT_EQ(uint32_t(11 + 13 + 21 + 9 + 17), SysSckGetByteCount(c));
  ASSERT_EQ(0, SysSckSend(c, "QUIT\r\n", 6));
  ASSERT_EQ(0, SysSckReadLine(c, line, sizeof line));
  EXPECT_STREQ("221 bye", line);
  // The peer has returned after its farewell, so a further read has to report an error, not an
  // empty line.
  EXPECT_EQ(-kSysErrSckReceive, SysSckReadLine(c, line, sizeof line));
}

}  // namespace

TEST(SckFlat, DirectDialogue) {
  TestTcpPeer peer(LinePeer);
  cSckBuf* c = nullptr;
  ASSERT_EQ(0, SysSckOpen(&c, "127.0.0.1", std::to_string(peer.port()).c_str(), 5000));
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(5000u, c->WaitTimeout());
  EXPECT_EQ(kSckKindWait | kSckKindLinger, c->Kind());
  Dialogue(c);
  EXPECT_EQ(0, SysSckClose(c));
}

TEST(SckFlat, ThroughDante) {
  TestTempDir dir;
  TestDanteProxy proxy(dir.path());
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  TestTcpPeer peer(LinePeer);
  // Both protocol versions run the whole dialogue through the same proxy and peer, each on a fresh
  // connection.
  for (int type : {kSckProxySocks4, kSckProxySocks5}) {
    SCOPED_TRACE(type);
    cSckBuf* c = nullptr;
    ASSERT_EQ(0, SysSckOpenProxy(&c, "localhost", std::to_string(peer.port()).c_str(),
                                 "127.0.0.1", proxy.port(), type, 5000));
    Dialogue(c);
    SysSckClose(c);
  }
}

TEST(SckFlat, Failures) {
  uint16_t closed = 0;
  int reserved = TestClosedPort(&closed);
  ASSERT_GE(reserved, 0);
  // A non-null start value lets the check after the failed open prove that the call itself reset
  // the pointer.
  cSckBuf* c = reinterpret_cast<cSckBuf*>(1);
  EXPECT_EQ(-kSysErrSckConnect, SysSckOpen(&c, "127.0.0.1", std::to_string(closed).c_str(), 100));
  EXPECT_EQ(nullptr, c);
  EXPECT_EQ(-kSysErrSckService, SysSckOpen(&c, "127.0.0.1", "x1", 100));
  EXPECT_EQ(-kSysErrSckProxyAddr,
            SysSckOpenProxy(&c, "127.0.0.1", "25", "", 1080, kSckProxySocks5, 100));
  EXPECT_EQ(nullptr, c);
  char line[8];
  // With a null handle the transfer calls report "not connected", while the byte count is 0 and
  // closing counts as success.
  EXPECT_EQ(-kSysErrSckNotConn, SysSckReadLine(nullptr, line, sizeof line));
  EXPECT_EQ(-kSysErrSckNotConn, SysSckSend(nullptr, "x", 1));
  EXPECT_EQ(-kSysErrSckNotConn, SysSckWrite(nullptr, "x", 1));
  EXPECT_EQ(-kSysErrSckNotConn, SysSckFlush(nullptr));
  EXPECT_EQ(0u, SysSckGetByteCount(nullptr));
  EXPECT_EQ(0, SysSckClose(nullptr));
  char name[256];
  EXPECT_EQ(0, SysSckGetHostName(name, sizeof name));
  EXPECT_GT(std::strlen(name), 0u);
  ::close(reserved);
}
