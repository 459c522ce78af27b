// protoclient_test.cpp - the protocol client's TCP receive against a raw
// peer: replies that arrive together, in pieces, late, and a close.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>

#include "testing/protoclient.h"
#include "testing/tcppeer.h"

namespace {

// A reply of len bytes whose byte 8 (the command) is tag.
std::string Reply(uint32_t len, char tag) {
  TestMsg m;
  m.command = uint8_t(tag);
  m.payload = std::string(len - 32, tag);
  return TestMsgWire(m, false);
}

TEST(ProtoClientTcp, RepliesKeepTheirFramingHoweverTheyArrive) {
  const std::string a = Reply(32, 'a'), b = Reply(40, 'b'), c = Reply(2000, 'c'), d = Reply(36, 'd');
  TestTcpPeer peer([&](int fd) {
    if (TestRecvExact(fd, 32).size() != 32) return;
    TestSendAll(fd, a + b + c.substr(0, 2));   // two whole ones and a length cut in half
    ::usleep(30000);
    TestSendAll(fd, c.substr(2, 1000));
    ::usleep(30000);
    TestSendAll(fd, c.substr(1002) + d);
    ::usleep(30000);
  });
  TestProtoClient cl;
  ASSERT_EQ(0, cl.Connect(TestProtoClient::kTcp, "", peer.port()));
  TestMsg req;
  req.command = 'P';
  ASSERT_TRUE(cl.Send(req));
  for (const std::string* want : {&a, &b, &c, &d}) {
    std::string got;
    ASSERT_EQ(1, cl.Receive(&got));
    EXPECT_EQ(*want, got);
  }
  std::string got;
  EXPECT_EQ(0, cl.Receive(&got)) << "the peer closed";
}

TEST(ProtoClientTcp, BufferedBytesAreNoCloseAndSilenceTimesOut) {
  const std::string a = Reply(32, 'a'), b = Reply(48, 'b');
  TestTcpPeer peer([&](int fd) {
    if (TestRecvExact(fd, 32).size() != 32) return;
    TestSendAll(fd, a + b);
    TestRecvToEnd(fd, 5000);   // until the client closes
  });
  TestProtoClient cl;
  ASSERT_EQ(0, cl.Connect(TestProtoClient::kTcp, "", peer.port()));
  TestMsg req;
  ASSERT_TRUE(cl.Send(req));
  std::string got;
  ASSERT_EQ(1, cl.Receive(&got));
  EXPECT_EQ(a, got);
  // The second reply came with the first: still there, so no close.
  EXPECT_FALSE(cl.WaitClosed(200));
  ASSERT_EQ(1, cl.Receive(&got, 200));
  EXPECT_EQ(b, got);
  EXPECT_EQ(-1, cl.Receive(&got, 100)) << "nothing more came";
  cl.Close();
}

// The receive waits in the socket itself: a wait of one length must not
// keep the bound of an earlier one, neither the short one (a late reply
// would be missed) nor the long one (a short wait would overrun).
TEST(ProtoClientTcp, EachReceiveWaitsForItsOwnTime) {
  const std::string a = Reply(32, 'a'), b = Reply(36, 'b'), c = Reply(40, 'c');
  TestTcpPeer peer([&](int fd) {
    if (TestRecvExact(fd, 32).size() != 32) return;
    ::usleep(400000);   // past the client's first, short wait
    TestSendAll(fd, a);
    if (TestRecvExact(fd, 32).size() != 32) return;
    TestSendAll(fd, b);
    if (TestRecvExact(fd, 32).size() != 32) return;
    TestRecvToEnd(fd, 10000);   // c is never sent: the client's wait runs out
  });
  TestProtoClient cl;
  ASSERT_EQ(0, cl.Connect(TestProtoClient::kTcp, "", peer.port()));
  TestMsg req;
  std::string got;
  ASSERT_TRUE(cl.Send(req));
  EXPECT_EQ(-1, cl.Receive(&got, 50)) << "nothing within 50 ms";
  EXPECT_EQ(-1, cl.Receive(&got, 0)) << "nothing there yet";
  ASSERT_EQ(1, cl.Receive(&got, 5000)) << "the late reply within the long wait";
  EXPECT_EQ(a, got);
  ASSERT_TRUE(cl.Send(req));
  ASSERT_EQ(1, cl.Receive(&got, 8000));
  EXPECT_EQ(b, got);
  ASSERT_TRUE(cl.Send(req));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, cl.Receive(&got, 100));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_LT(ms.count(), 4000) << "the short wait kept the long one's bound";
  EXPECT_NE(c, got);
  cl.Close();
}

}  // namespace
