// Durability end to end: what a client committed over TCP survives an
// ordered stop and start of the real server; after kill -9 once a
// checkpoint has written the committed entries, the next start rolls the
// area back to that checkpoint, and the closed area passes the engine's
// structural check.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/road_fixture.h"

namespace {

using namespace testdb;
using Entries = std::vector<std::pair<std::string, std::string>>;

// n entries of 100 bytes each (key and data), every data a text of its own
// that can be looked for in the area file.
Entries Workload(const char* tag, int n) {
  Entries out;
  for (int i = 0; i < n; ++i) {
    char key[32], head[64];
    std::snprintf(key, sizeof key, "%s%05d", tag, i);
    std::snprintf(head, sizeof head, "<%s payload %05d>", tag, i);
    std::string data = head;
    data.resize(100 - std::string(key).size(), '.');
    out.emplace_back(key, data);
  }
  return out;
}

// The area's header byte 14 and flag word: closed ('(' charset, no open
// flag) or left open.
bool HeaderClosed(const std::string& ca1) {
  const std::string h = ScmSlurp(ca1).substr(0, 132);
  if (h.size() != 132) return false;
  const uint32_t flags = uint32_t(uint8_t(h[24])) << 24 | uint32_t(uint8_t(h[25])) << 16 |
                         uint32_t(uint8_t(h[26])) << 8 | uint8_t(h[27]);
  return uint8_t(h[14]) == kAreaBuildCharset && (flags & 0x10) == 0;
}

TEST_F(RoadTest, CommittedEntriesSurviveStopAndStart) {
  StartServer();
  const Entries inTx = Workload("tx", 300);
  const Entries single = Workload("one", 20);
  {
    TestDbClient& c = Client();
    ASSERT_EQ(kOk, c.CreateFile(kRoadFile).status);
    ASSERT_EQ(kOk, c.Begin().status);
    for (const auto& [k, d] : inTx) ASSERT_EQ(kOk, c.Insert(kRoadFile, k, d).status) << k;
    ASSERT_EQ(kOk, c.Commit().status);
    for (const auto& [k, d] : single) ASSERT_EQ(kOk, c.Insert(kRoadFile, k, d).status) << k;
    ASSERT_EQ(kOk, c.Begin().status);   // left open: the stop rolls it back
    ASSERT_EQ(kOk, c.Insert(kRoadFile, "open", "never committed").status);
  }
  StopServer();
  EXPECT_TRUE(HeaderClosed(File(".ca1")));

  Entries want = single;
  want.insert(want.end(), inTx.begin(), inTx.end());
  std::sort(want.begin(), want.end());
  StartServer();
  {
    TestDbClient& c = Client();
    EXPECT_EQ(want, Scan(c, kRoadFile));
    EXPECT_EQ(kOk, c.Read(kRoadFile, "tx00150").status);
    EXPECT_EQ(inTx[150].second, c.Read(kRoadFile, "tx00150").data);
  }
  StopServer();
  RoadAreaCheck check = RoadCheckArea(base_);
  EXPECT_TRUE(check.ok);
  EXPECT_EQ(want, check.files[kRoadFile]);
}

TEST_F(RoadTest, KillAfterCheckpointRecoversThatCheckpoint) {
  StartServer();
  const Entries durable = Workload("dur", 200);
  {
    TestDbClient& c = Client();
    ASSERT_EQ(kOk, c.CreateFile(kRoadFile).status);
    ASSERT_EQ(kOk, c.Begin().status);
    for (const auto& [k, d] : durable) ASSERT_EQ(kOk, c.Insert(kRoadFile, k, d).status) << k;
    ASSERT_EQ(kOk, c.Commit().status);
    EXPECT_TRUE(c.Logout());
  }
  // With its last user gone the area takes a checkpoint and then stays
  // open (the close delay is long): wait until every committed entry is
  // in the area file.
  const std::string ca1 = File(".ca1");
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string img = ScmSlurp(ca1);
        for (const auto& e : durable)
          if (img.find(e.second) == std::string::npos) return false;
        return true;
      },
      60000))
      << "no checkpoint wrote the committed entries";
  EXPECT_FALSE(HeaderClosed(ca1)) << "the area is still open";
  KillServer();
  EXPECT_FALSE(HeaderClosed(ca1));

  StartServer();
  {
    TestDbClient& c = Client(TestProtoClient::kTcp);
    EXPECT_EQ(durable, Scan(c, kRoadFile));
  }
  // The open after the crash ran the rollback and reported it.
  const std::string rbl = ScmSlurp(File(".rbl"));
  EXPECT_NE(std::string::npos, rbl.find("Transaction Rollback started: ")) << rbl;
  EXPECT_NE(std::string::npos, rbl.find("BLOCKS RESTORED")) << rbl;
  StopServer();
  EXPECT_TRUE(HeaderClosed(ca1));

  RoadAreaCheck check = RoadCheckArea(base_);
  EXPECT_TRUE(check.ok);
  EXPECT_EQ(durable, check.files[kRoadFile]);
  EXPECT_EQ(1u, check.files.size()) << "the directory lists the one file";
}

}  // namespace
