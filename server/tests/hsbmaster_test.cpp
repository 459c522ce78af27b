// hsbmaster_test.cpp - the master's own parts in this process: the pair
// status bytes of the local side, and the hello refusals against the
// scripted standby over a real loopback connection, with their ".hsb"
// lines. The master against the real server is tests/e2e/hsbmaster_test.
#include "server/hsbmaster.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/hsbproto.h"
#include "server/manager.h"
#include "srvcore/tests/logtest.h"
#include "testing/hsbpeer.h"
#include "testing/tempdir.h"

namespace {

// Checks the master side of hot standby without a real server behind it. The first tests build
// area headers here and pass them to the status computation, so flags, stamps and mode decide the
// result. The other tests run a master against a scripted peer on loopback, or a port with no
// listener expected, and then read back the area's log. The peer works at its own pace, so those
// tests wait for it to finish and lock it before reading what it recorded.
SrvAreaHeader Header(uint32_t flags, uint64_t stamp = 1000) {
  SrvAreaHeader h{};
  h.mark = '7';
  h.format = 'E';
  h.flags = flags;
  h.stamp = stamp;
  return h;
}

TEST(HsbPairStatus, LocalSideWithoutPartner) {
  struct Case {
    const char* what;
    uint32_t flags;
    bool locked;   // the entry's standby lock
    uint8_t s0, s1, s2;
    uint32_t localKind;
  };
  // With no partner header the fourth status byte and the remote kind stay 0 in every row. The
  // standby lock turns the first byte from 0x01 into 0x02, while an area left open without
  // recovery adds 0x40 to it and gives 0x41.
  const Case kCases[] = {
      {"closed normally", 0, false, 0x01, 0x00, 0x01, 2},
      {"standby lock", 0, true, 0x02, 0x00, 0x01, 2},
      {"left open", kAreaFlagOpen, false, 0x01, 0x00, 0x01, 6},
      {"left open, no recovery", kAreaFlagOpen | kAreaFlagNoRecover, false, 0x41, 0x00, 0x00, 6},
      {"locked copy", kAreaFlagLocked, false, 0x01, 0x01, 0x00, 2},
      {"no sync", kAreaFlagSyncOff, false, 0x01, 0x02, 0x01, 2},
      {"open here", kAreaFlagStamp, false, 0x05, 0x00, 0x01, 3},
      {"open as copy", kAreaFlagMemory, false, 0x01, 0x00, 0x00, 4},
      {"being written", 1, false, 0x01, 0x00, 0x00, 5},
      {"unreadable", kHsbKindUnreadable, false, 0x01, 0x00, 0x00, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SrvAreaEntry e;
    e.standbyLock = c.locked ? 1 : 0;
    SrvHsbPair p;
    HsbPairCompute(e, Header(c.flags), nullptr, &p);
    EXPECT_EQ(c.s0, p.status[0]);
    EXPECT_EQ(c.s1, p.status[1]);
    EXPECT_EQ(c.s2, p.status[2]);
    EXPECT_EQ(0, p.status[3]);
    EXPECT_EQ(c.localKind, p.localKind);
    EXPECT_EQ(0u, p.remoteKind);
    // A header with kind bits set reports stamp 0; the other rows keep their 1000.
    EXPECT_EQ((c.flags & kAreaKindMask) ? 0u : 1000u, p.localStamp);
  }
}

TEST(HsbPairStatus, ModeDecidesEqualStampsAndInStep) {
  SrvAreaEntry e;
  std::strcpy(e.hsbAddress, "partner");
  SrvHsbPair p;
  e.hsbMode = 1;
  const SrvAreaHeader same = Header(0, 500);
  HsbPairCompute(e, Header(0, 500), &same, &p);
  EXPECT_EQ(0, p.status[2]) << "equal stamps: the side with mode 0 holds the copy";
  EXPECT_EQ(0x40u | 0x10 | 2, p.localKind);
  EXPECT_EQ(0x20u | 2, p.remoteKind);
  // A partner one below the local 500 is in step, so the same entry may now open. p is reused, so
  // this call must also replace the values of the tie above.
  const SrvAreaHeader older = Header(0, 499);
  HsbPairCompute(e, Header(0, 500), &older, &p);
  EXPECT_EQ(kSrvHsbMayOpen, p.status[2]);
  EXPECT_EQ(0x10 | 0x01, p.status[0]) << "in step, mode 1 holds the master copy";
  EXPECT_EQ(0x10 | 0x04, p.status[1]);
}

class HsbPeerTest : public ::testing::Test {
 protected:
  // A master of entry "area" against a peer with script s; one cycle.
  std::vector<std::string> CycleAgainst(TestHsbPeer::Script s) {
    TestHsbPeer peer(std::move(s));
    EXPECT_TRUE(peer.Start());
    SrvAreaEntry e;
    Name(&e, peer);
    SrvHsbMaster* m = HsbMasterCreate(&e);
    // The cycle returns 1 even when the hello is refused, so the refusal shows only in the
    // connected state and the log.
    EXPECT_EQ(1, HsbMasterCycle(m, 1));
    EXPECT_EQ(0, HsbMasterConnected(m));
    HsbMasterDestroy(m);
    // The peer ends its side in its own time. Without this wait, logins could be empty just
    // because the peer was not done yet.
    EXPECT_TRUE(peer.WaitFor([&] { return peer.ended == 1; }));
    auto g = peer.Lock();
    EXPECT_TRUE(peer.logins.empty()) << "no login after a refused hello";
    std::vector<std::string> out;
    for (const std::string& l : logtest::Lines(base_ + ".hsb")) out.push_back(logtest::AfterStamp(l));
    return out;
  }
  // Entry "area" with peer as its partner and its log in the test's folder.
  void Name(SrvAreaEntry* e, const TestHsbPeer& peer) {
    std::strcpy(e->name, "area");
    std::snprintf(e->hsbAddress, sizeof e->hsbAddress, "%s", peer.Address().c_str());
    std::snprintf(e->ca[0], sizeof e->ca[0], "%s", base_.c_str());
    e->hsbConnectionTimeout = 3;
    e->hsbMessageTimeout = 1;
  }
  // Must stay in front of base_, which is built from it, because members are initialised in the
  // order of their declaration.
  TestTempDir dir_;
  std::string base_ = dir_.File("area");
};

TEST_F(HsbPeerTest, OwnInstanceIdIsALoopback) {
  TestHsbPeer::Script s;
  // The peer answers with this process's own id, which is how the master notices that it has
  // reached itself.
  s.instanceId = HsbInstanceId();
  const auto lines = CycleAgainst(s);
  ASSERT_EQ(4u, lines.size());
  EXPECT_NE(std::string::npos, lines[1].find("i   master  Connect to 127.0.0.1:"));
  EXPECT_NE(std::string::npos, lines[2].find("w   master  Loopback connect refused"));
  EXPECT_NE(std::string::npos, lines[3].find("i   master  Disconnect from 127.0.0.1:"));
}

TEST_F(HsbPeerTest, OtherReleaseIsRefused) {
  TestHsbPeer::Script s;
  // A different id gets past the loopback check, so the release is what stops this hello.
  s.instanceId = HsbInstanceId() + 1;
  s.release = 1811;
  const auto lines = CycleAgainst(s);
  ASSERT_EQ(4u, lines.size());
  EXPECT_NE(std::string::npos, lines[2].find("w   master  Release mismatch (1812 / 1811)"));
}

TEST_F(HsbPeerTest, UnreadSegmentFailsTheWholeUpdate) {
  TestHsbPeer peer;
  ASSERT_TRUE(peer.Start());
  SrvAreaEntry e;
  Name(&e, peer);
  cSrvMaster m(&e);
  m.header = Header(0);
  m.header.size = 100;
  m.Connect();
  m.Hello();
  ASSERT_EQ(kHsbStateHello, m.state.load());
  m.state = kHsbStateStreaming;   // as after an activation
  std::vector<uint8_t> image(kSegSize, 0);
  ASSERT_EQ(1, m.Begin());
  m.SendHeader();
  m.SendSegment(5, image.data());
  m.SendSegment(6, nullptr);   // the checkpoint could not read it
  // The null image for segment 6 has already failed the update, so segment 7 must not arrive
  // although its image is good.
  m.SendSegment(7, image.data());
  m.End();
  // By the time End returns, the connection is gone and no closing list was sent, so the peer
  // cannot take half an update for a complete one.
  EXPECT_EQ(kHsbStateDisconnected, m.state.load());
  ASSERT_TRUE(peer.WaitFor([&] { return peer.updates.size() == 1 && peer.ended == 1; }));
  {
    auto g = peer.Lock();
    EXPECT_FALSE(peer.updates[0].closed) << "an update without its closing list";
    EXPECT_EQ(1u, peer.updates[0].segs.count(5));
    EXPECT_EQ(0u, peer.updates[0].segs.count(7));
  }
  std::string log;
  for (const std::string& l : logtest::Lines(base_ + ".hsb")) log += logtest::AfterStamp(l) + "\n";
  EXPECT_NE(std::string::npos, log.find("E1  master  Data area update failure (2)")) << log;
  EXPECT_NE(std::string::npos, log.find("i   master  Data area closed")) << log;
}

TEST(HsbConnect, UnreachablePartnerIsLoggedWithItsError) {
  TestTempDir dir;
  const std::string base = dir.File("area");
  SrvAreaEntry e;
  std::strcpy(e.name, "area");
  std::strcpy(e.hsbAddress, "127.0.0.1:1");
  std::snprintf(e.ca[0], sizeof e.ca[0], "%s", base.c_str());
  e.hsbConnectionTimeout = 3;
  e.hsbMessageTimeout = 1;
  SrvHsbMaster* m = HsbMasterCreate(&e);
  EXPECT_EQ(1, HsbMasterCycle(m, 1));
  EXPECT_EQ(0, HsbMasterState(m));
  HsbMasterDestroy(m);
  const auto lines = logtest::Lines(base + ".hsb");
  // The heading and the failure only: a connection that never came up gets no disconnect line.
  ASSERT_EQ(2u, lines.size());
  // Just the start of the error code is compared, so the exact connect error may differ.
  EXPECT_NE(std::string::npos,
            logtest::AfterStamp(lines[1]).find("w   master  Connect to 127.0.0.1:1 failed (-7"));
  // A null master does nothing.
  EXPECT_EQ(1, HsbMasterCycle(nullptr, 0));
  EXPECT_EQ(0, HsbMasterStreaming(nullptr));
  EXPECT_EQ(0u, HsbMasterBytes(nullptr));
}

}  // namespace
