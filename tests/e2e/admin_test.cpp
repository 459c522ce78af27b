// The administration requests against the real server over TCP: the
// identification texts and the user log, the walk over the users while
// other clients come and go, the server and area information against what
// the clients did, the area files after 'u' and 't', and ending other
// sessions: each refusal, a connection closed with its logout line, and
// sixteen clients ended inside their lock waits while their transactions
// roll back.
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/road_fixture.h"

namespace {

using namespace testdb;
using Entries = std::vector<std::pair<std::string, std::string>>;

const std::string kRightPassword(24, '\0');   // a new table's password
const std::string kWrongPassword(24, 'x');

class AdminTest : public RoadTest {
 protected:
  void TearDown() override {
    // Nothing these tests do is an internal error of the area.
    if (up_) {
      EXPECT_EQ("", ErrLog());
    }
    RoadTest::TearDown();
  }

  std::string UserLog() const { return ScmSlurp(File(".log")); }

  // Every user number from a walk with A = 1 from 0, in reply order; false
  // when a reply was not the next higher number or the end was malformed.
  bool Walk(TestDbClient& c, std::vector<uint32_t>* users) {
    users->clear();
    uint32_t at = 0;
    for (int guard = 0; guard < 600; ++guard) {
      TestDbReply r = c.UserInfo(1, at);
      if (!r.ok() || r.status != 0) return false;
      if (r.value == 1) return r.length == 32;
      const uint32_t n = TestReplyU32(r, 32);
      if (r.value != 0 || n <= at) return false;
      users->push_back(n);
      at = n;
    }
    return false;
  }
};

TEST_F(AdminTest, IdentificationTextsAreStoredCleanedAndShownInTheUserLog) {
  StartServer();
  TestDbClient& a = Client();
  TestDbClient& b = Client();
  ASSERT_EQ(0, a.Identify(1, {"ann\r\nForged", "pc\n1", "host", "4", "5", "6", "7"}).status);
  ASSERT_EQ(0, b.Identify(2, {"bob", "pc2"}).status);
  const std::string log = UserLog();
  EXPECT_NE(std::string::npos, log.find("Login ann  Forged (pc 1)\r\n")) << log;
  EXPECT_NE(std::string::npos, log.find("Login failed bob (pc2)\r\n")) << log;
  EXPECT_EQ(std::string::npos, log.find("\nForged")) << log;

  TestDbReply r = b.UserInfo(0, a.user());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(0u, r.value);
  EXPECT_EQ(a.user(), TestReplyU32(r, 32));
  EXPECT_EQ(a.slot(), TestReplyU16(r, 52));
  EXPECT_EQ(2, uint8_t(r.payload[54 - 32])) << "TCP";
  EXPECT_EQ((std::vector<std::string>{"ann  Forged", "pc 1", "host", "4", "5", "6", "7"}),
            TestReplyTexts(r));
  // Attach and last request on the clock, seconds since 1970.
  const uint32_t now = uint32_t(std::time(nullptr));
  EXPECT_LE(TestReplyU32(r, 36), now + 2);
  EXPECT_GE(TestReplyU32(r, 36), now - 60);
  EXPECT_GE(TestReplyU32(r, 44), TestReplyU32(r, 36));
  EXPECT_LE(TestReplyU32(r, 40), 60u);
  // The logout of a logged-in client names it by its cleaned texts.
  a.Close();
  ASSERT_TRUE(WaitFor([&] { return UserLog().find("Logout <connection lost> ann  Forged (pc 1)") !=
                                   std::string::npos; }));
}

TEST_F(AdminTest, UserWalksSeeEveryUserInOrderWhileClientsAttachAndLeave) {
  StartServer();
  constexpr int kStaying = 16, kWalkers = 4, kChurners = 12, kRounds = 8;
  std::vector<TestDbClient*> staying;
  for (int i = 0; i < kStaying; ++i) staying.push_back(&Client());
  std::vector<TestDbClient*> walkers;
  for (int i = 0; i < kWalkers; ++i) walkers.push_back(&Client());
  std::set<uint32_t> fixed;
  for (TestDbClient* c : staying) fixed.insert(c->user());
  for (TestDbClient* c : walkers) fixed.insert(c->user());

  std::atomic<bool> churning{true};
  std::atomic<int> badWalks{0}, walks{0}, churnFailures{0}, churned{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kChurners; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        TestDbClient c;
        bool ok = c.Connect(TestProtoClient::kTcp, tmp_.path(), kRoadPort) == 0 &&
                  c.OpenArea(areaId_).status == 0 && c.Attach().status == 0;
        // Every other client leaves by logging out, the rest by closing.
        ok = ok && (round % 2 ? c.Logout() : (c.Close(), true));
        if (!ok) ++churnFailures;
        ++churned;
      }
    });
  }
  for (TestDbClient* w : walkers) {
    threads.emplace_back([&, w] {
      while (churning.load()) {
        std::vector<uint32_t> users;
        std::set<uint32_t> seen;
        if (!Walk(*w, &users)) {
          ++badWalks;
          continue;
        }
        seen.insert(users.begin(), users.end());
        for (uint32_t n : fixed)
          if (!seen.count(n)) ++badWalks;
        ++walks;
      }
    });
  }
  ASSERT_TRUE(WaitFor([&] { return churned.load() == kChurners * kRounds; }, 120000));
  churning = false;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, churnFailures.load());
  EXPECT_EQ(0, badWalks.load());
  EXPECT_GT(walks.load(), 0);

  // Once they have gone: exactly the clients that stayed, and each one's
  // slot by 0x70 as its attach gave it.
  TestDbClient& c = *walkers[0];
  ASSERT_TRUE(WaitFor([&] {
    std::vector<uint32_t> users;
    return Walk(c, &users) && std::set<uint32_t>(users.begin(), users.end()) == fixed;
  }));
  for (TestDbClient* s : staying) {
    TestDbReply r = c.UserSlot(s->user());
    EXPECT_EQ(s->slot(), r.value);
    TestDbReply i = c.UserInfo(0, s->user());
    EXPECT_EQ(0u, i.value);
    EXPECT_EQ(s->slot(), TestReplyU16(i, 52));
  }
  // After the highest number, and for a number nobody has: value 1.
  TestDbReply last = c.UserInfo(1, *fixed.rbegin());
  EXPECT_EQ(1u, last.value);
  EXPECT_EQ(32u, last.length);
  EXPECT_EQ(1u, c.UserInfo(0, *fixed.rbegin() + 1000).value);
  EXPECT_EQ(0u, c.UserSlot(*fixed.rbegin() + 1000).value);
}

TEST_F(AdminTest, ServerInfoAgreesWithWhatTheClientsDid) {
  StartServer();
  TestDbClient& c = Client();
  Client();
  Client();
  TestDbReply r1 = c.ServerInfo();
  ASSERT_TRUE(r1.ok());
  ASSERT_EQ(180u, r1.length);
  EXPECT_EQ(0, r1.status);
  EXPECT_EQ(3u, TestReplyU32(r1, 56)) << "sessions";
  EXPECT_EQ(8192u, TestReplyU32(r1, 92)) << "cache KB";
  EXPECT_EQ(4096u, TestReplyU32(r1, 32)) << "area KB";
  EXPECT_EQ(0u, TestReplyU32(r1, 168)) << "no hot-standby master";
  EXPECT_EQ(0u, TestReplyU32(r1, 136)) << "no backup window";

  // Ten requests between two: the count grows by eleven.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(0, c.Request([] {
    TestMsg m;
    m.command = kEcho;
    m.value = 32;
    return m;
  }()).status);
  TestDbReply r2 = c.ServerInfo();
  EXPECT_EQ(TestReplyU64(r1, 60) + 11, TestReplyU64(r2, 60));

  // Inserts take free space; the area keeps its size.
  ASSERT_EQ(kOk, c.CreateFile(kRoadFile).status);
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(kOk, c.Insert(kRoadFile, "k" + std::to_string(1000 + i), std::string(200, 'd')).status);
  TestDbReply r3 = c.ServerInfo();
  EXPECT_EQ(4096u, TestReplyU32(r3, 32));
  EXPECT_LE(TestReplyU32(r3, 36) + 2 * 10, TestReplyU32(r1, 36)) << "100 entries of 200 bytes";
  EXPECT_GE(TestReplyU64(r3, 96), TestReplyU64(r1, 96) + 100) << "fixes";
  EXPECT_GE(TestReplyU64(r3, 112), TestReplyU64(r1, 112) + 2 * 100) << "images into the cache";
  EXPECT_LE(uint8_t(r3.payload[134 - 32]), 100);
  EXPECT_LE(uint8_t(r3.payload[135 - 32]), 100);

  // The statistics ring: large echoes show in the last second's requests
  // and message KB, and in the minute's averages.
  TestDbReply busy;
  ASSERT_TRUE(WaitFor([&] {
    for (int i = 0; i < 40; ++i) {
      TestMsg m;
      m.command = kEcho;
      m.value = 2072;
      c.Request(m);
    }
    busy = c.ServerInfo();
    return TestReplyU32(busy, 140) > 0 && TestReplyU32(busy, 144) > 0;
  }));
  // The last second may still hold the clients' joins before r1.
  EXPECT_LE(TestReplyU32(busy, 140), TestReplyU64(busy, 60));
  EXPECT_GE(TestReplyU32(busy, 152), 1u);
  EXPECT_LE(TestReplyU32(busy, 152), TestReplyU32(busy, 140) + 400);

  // A backup window of 10 minutes asked by 0xBE: its seconds left and the
  // entry's window flag; ended again by 0xBE with 0.
  TestMsg bw;
  bw.command = kBackupWindow;
  bw.value = 10;
  ASSERT_EQ(0, c.Request(bw).status);
  TestDbReply in;
  ASSERT_TRUE(WaitFor([&] { return TestReplyU32(in = c.ServerInfo(), 136) > 0; }));
  EXPECT_LE(TestReplyU32(in, 136), 600u);
  EXPECT_GE(TestReplyU32(in, 136), 590u);
  EXPECT_NE(0u, TestReplyU32(in, 128) & 0x1000);
  bw.value = 0;
  ASSERT_EQ(0, c.Request(bw).status);
  ASSERT_TRUE(WaitFor([&] { return TestReplyU32(in = c.ServerInfo(), 136) == 0; }));
  EXPECT_EQ(0u, TestReplyU32(in, 128) & 0x1000) << "flag and seconds agree";
}

TEST_F(AdminTest, FileInformationAfterASecondFileWasAddedAndGrown) {
  const std::string more = srv_ + "/more";
  std::filesystem::create_directory(more);
  WriteConfig("<CA2='" + more + "'>\r\n");
  StartServer();
  TestDbClient& c = Client();
  struct File {
    uint32_t n;
    uint16_t status;
    uint32_t kb;
    std::string path;
  };
  auto check = [&](const std::vector<File>& files) {
    for (const File& f : files) {
      SCOPED_TRACE(f.n);
      TestDbReply r = c.FileInfo(0, f.n);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(f.status, r.status);
      if (f.status != 0) {
        EXPECT_EQ(32u, r.length);
        continue;
      }
      EXPECT_EQ(f.kb, r.value);
      EXPECT_EQ(f.path.size(), TestReplyU16(r, 32));
      EXPECT_EQ(f.path, r.payload.substr(2));
    }
  };
  check({{1, 0, 4096, base_ + ".ca1"}, {2, 256, 0, ""}, {0, 256, 0, ""}, {9, 256, 0, ""}});

  struct Cmd {
    bool add;
    uint32_t n, kb;
    uint32_t result;
  };
  const Cmd kCmds[] = {
      {true, 2, 0, 0},       // the second file, 512 free segments
      {true, 2, 0, 5402},    // file 1 is no longer the last
      {true, 3, 0, 5411},    // no CA3 configured
      {false, 1, 8000, 5402},
      {false, 2, 2048, 0},   // to 2 MB: 512 segments more
  };
  for (const Cmd& k : kCmds) {
    SCOPED_TRACE(std::string(k.add ? "u " : "t ") + std::to_string(k.n));
    TestDbReply r = k.add ? c.AddFile(k.n) : c.GrowFile(k.n, k.kb);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(0, r.error);
    EXPECT_EQ(k.result, r.value);
  }
  const std::string second = more + "/road.ca2";
  EXPECT_TRUE(std::filesystem::exists(second));
  check({{1, 0, 4096, base_ + ".ca1"}, {2, 0, 2048, second}, {3, 256, 0, ""}});
  EXPECT_EQ(4096u + 2048, TestReplyU32(c.ServerInfo(), 32));

  // With A set: the configured names, file 3 where 'u' would put it.
  const std::pair<uint32_t, std::string> kNames[] = {
      {1, base_ + ".ca1"}, {2, second}, {3, more + "/road.ca3"}, {9, ""}};
  for (const auto& [n, name] : kNames) {
    SCOPED_TRACE(n);
    TestDbReply r = c.FileInfo(1, n);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0u, r.value);
    EXPECT_EQ(name.size(), TestReplyU16(r, 32));
    EXPECT_EQ(name, r.payload.substr(2));
  }
}

TEST_F(AdminTest, EndingAnotherSessionRefusesOrClosesIt) {
  StartServer();
  TestDbClient& killer = Client();
  TestDbClient& victim = Client();
  TestDbClient& local = Client(TestProtoClient::kShm);
  ASSERT_EQ(0, victim.Identify(1, {"victim", "pcv"}).status);
  using Ms = std::chrono::milliseconds;
  struct Case {
    const char* what;
    uint32_t user;
    uint16_t slot;
    std::string password;
    uint32_t want;
    int minMs;   // the delay of a wrong password after earlier ones
  };
  const Case kCases[] = {
      {"own number", killer.user(), killer.slot(), kRightPassword, 311, 0},
      {"wrong password", victim.user(), victim.slot(), kWrongPassword, 310, 0},
      {"again wrong", victim.user(), victim.slot(), kWrongPassword, 310, 200},
      {"password cut short", victim.user(), victim.slot(), std::string(20, '\0'), 310, 400},
      {"unknown user", 65000, 1, kRightPassword, 314, 0},
      {"slot differs", victim.user(), uint16_t(victim.slot() + 1), kRightPassword, 313, 0},
      {"shared-memory client", local.user(), local.slot(), kRightPassword, 315, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const auto t0 = std::chrono::steady_clock::now();
    TestDbReply r = killer.KillUser(c.user, c.slot, c.password);
    const auto ms = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(c.want, r.value);
    EXPECT_GE(ms, c.minMs);
  }
  // The refused ones go on.
  for (TestDbClient* c : {&victim, &local}) EXPECT_EQ(c->slot(), killer.UserSlot(c->user()).value);
  TestMsg echo;
  echo.command = kEcho;
  echo.value = 40;
  EXPECT_EQ(40u, local.Request(echo).length);

  // The TCP victim: its connection closes, its slot goes, its logout line
  // is written.
  TestDbReply r = killer.KillUser(victim.user(), victim.slot(), kRightPassword);
  EXPECT_EQ(0u, r.value);
  EXPECT_TRUE(victim.proto().WaitClosed());
  ASSERT_TRUE(WaitFor([&] { return killer.UserSlot(victim.user()).value == 0; }));
  ASSERT_TRUE(WaitFor([&] {
    return UserLog().find("Logout <connection lost> victim (pcv)") != std::string::npos;
  }));
  EXPECT_EQ(2u, TestReplyU32(killer.ServerInfo(), 56));
}

TEST_F(AdminTest, SixteenClientsEndedInsideTheirLockWaitsRollBack) {
  StartServer();
  constexpr int kVictims = 16;
  TestDbClient& holder = Client();
  TestDbClient& killer = Client();
  for (int i = 0; i <= kVictims; ++i) ASSERT_EQ(kOk, holder.CreateFile(uint16_t(kRoadFile + i)).status);
  ASSERT_EQ(kOk, holder.Begin().status);
  ASSERT_EQ(kOk, holder.Insert(kRoadFile, "h", "holder").status);

  std::vector<TestDbClient*> victims;
  for (int i = 0; i < kVictims; ++i) {
    TestDbClient& v = Client();
    victims.push_back(&v);
    const std::string name = "v" + std::to_string(i);
    ASSERT_EQ(0, v.Identify(1, {name, "pc"}).status);
    // A change of its own, then a write into the holder's leaf.
    ASSERT_EQ(kOk, v.Begin().status);
    ASSERT_EQ(kOk, v.Insert(uint16_t(kRoadFile + 1 + i), "mine", name).status);
    TestMsg m;
    m.command = kInsert;
    m.file = kRoadFile;
    m.payload = TestEntry(name, "x");
    ASSERT_TRUE(v.Start(m));
  }
  for (TestDbClient* v : victims) ASSERT_EQ(2, v->Finish(20000, true).rc) << "waits";
  TestDbReply before = killer.ServerInfo();

  for (TestDbClient* v : victims)
    EXPECT_EQ(0u, killer.KillUser(v->user(), v->slot(), kRightPassword).value);
  for (TestDbClient* v : victims) EXPECT_EQ(0, v->Finish().rc) << "closed without a reply";
  ASSERT_TRUE(WaitFor([&] { return TestReplyU32(killer.ServerInfo(), 56) == 2; }));

  ASSERT_EQ(kOk, holder.Commit().status);
  EXPECT_EQ((Entries{{"h", "holder"}}), Scan(killer, kRoadFile));
  for (int i = 0; i < kVictims; ++i)
    EXPECT_EQ(Entries{}, Scan(killer, uint16_t(kRoadFile + 1 + i))) << "rolled back " << i;
  const std::string log = UserLog();
  for (int i = 0; i < kVictims; ++i)
    EXPECT_NE(std::string::npos,
              log.find("Logout <connection lost> v" + std::to_string(i) + " (pc)\r\n"))
        << i;
  TestDbReply after = killer.ServerInfo();
  EXPECT_GE(TestReplyU64(after, 68), uint64_t(kVictims)) << "lock waits";
  EXPECT_GE(TestReplyU64(after, 76), uint64_t(kVictims)) << "waits past their first step";
  EXPECT_EQ(TestReplyU64(before, 84), TestReplyU64(after, 84)) << "no deadlock";
}

}  // namespace
