// The whole road of a client through the real server, over TCP, the local
// stream channel and shared memory: the manager's 'c' into the area, the
// attach, a file created, entries inserted, read by key, stepped, replaced
// and deleted, transactions committed and rolled back, the logout; the
// statuses of the tree commands; invalid requests get the error reply, the
// connection closes and the area's error log says why.
#include <atomic>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/road_fixture.h"

namespace {

using namespace testdb;
using Kind = TestProtoClient::Kind;
using Entries = std::vector<std::pair<std::string, std::string>>;

class RoadKindTest : public RoadTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(RoadKindTest, AttachCreateInsertReadStepDeleteTransactLogout) {
  StartServer();
  TestDbClient& c = Client(GetParam());

  TestDbReply r = c.CreateFile(kRoadFile);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(0, r.error);
  ASSERT_EQ(0, r.status);
  EXPECT_EQ(kRoadFile, r.value);
  EXPECT_EQ(1u, c.FileExists(kRoadFile).value);
  EXPECT_EQ(0u, c.FileExists(kRoadFile + 1).value);

  for (const char* k : {"k3", "k1", "k5", "k2", "k4"}) {
    r = c.Insert(kRoadFile, k, std::string("data of ") + k);
    EXPECT_EQ(kOk, r.status) << k;
  }
  EXPECT_EQ(kExists, c.Insert(kRoadFile, "k3", "again").status);

  r = c.Read(kRoadFile, "k3");
  EXPECT_EQ(kOk, r.status);
  EXPECT_EQ("k3", r.key);
  EXPECT_EQ("data of k3", r.data);
  EXPECT_EQ(32u + 5 + 2 + 10, r.length);   // header + the entry

  r = c.Next(kRoadFile, "k3");
  EXPECT_EQ(kOk, r.status);
  EXPECT_EQ("k4", r.key);
  EXPECT_EQ("data of k4", r.data);
  r = c.Prev(kRoadFile, "k3");
  EXPECT_EQ(kOk, r.status);
  EXPECT_EQ("k2", r.key);

  r = c.Insert(kRoadFile, "k2", "replaced", kReplaceOnly);
  EXPECT_EQ(kOk, r.status);
  EXPECT_EQ("replaced", c.Read(kRoadFile, "k2").data);

  // A delete takes the key's exclusive lock first, as a client does.
  EXPECT_EQ(kOk, c.Read(kRoadFile, "k4", kLockExclusive).status);
  EXPECT_EQ(kOk, c.Delete(kRoadFile, "k4").status);
  r = c.Read(kRoadFile, "k4");
  EXPECT_EQ(kNotFound, r.status);
  EXPECT_EQ("k5", r.key);   // the next greater one

  // Committed: stays. Rolled back: both the insert and the delete undone.
  EXPECT_EQ(kOk, c.Begin().status);
  EXPECT_EQ(kOk, c.Insert(kRoadFile, "k6", "committed").status);
  EXPECT_EQ(kOk, c.Commit().status);
  EXPECT_EQ(kOk, c.Begin().status);
  EXPECT_EQ(kOk, c.Insert(kRoadFile, "k7", "rolled back").status);
  EXPECT_EQ(kOk, c.Read(kRoadFile, "k1", kLockExclusive).status);
  EXPECT_EQ(kOk, c.Delete(kRoadFile, "k1").status);
  EXPECT_EQ(kNotFound, c.Read(kRoadFile, "k1").status);   // its own change is seen
  EXPECT_EQ(kOk, c.Rollback().status);
  EXPECT_EQ(kOk, c.Read(kRoadFile, "k1").status);
  EXPECT_EQ(kNoGreater, c.Read(kRoadFile, "k7").status);

  EXPECT_TRUE(c.Logout());

  // A second client sees what the first one committed, in key order.
  TestDbClient& d = Client(GetParam());
  EXPECT_EQ((Entries{{"k1", "data of k1"},
                     {"k2", "replaced"},
                     {"k3", "data of k3"},
                     {"k5", "data of k5"},
                     {"k6", "committed"}}),
            Scan(d, kRoadFile));
  EXPECT_TRUE(d.Logout());
}

INSTANTIATE_TEST_SUITE_P(Transports, RoadKindTest,
                         ::testing::Values(TestProtoClient::kTcp, TestProtoClient::kPipe,
                                           TestProtoClient::kShm),
                         [](const ::testing::TestParamInfo<Kind>& p) {
                           return p.param == TestProtoClient::kTcp    ? std::string("Tcp")
                                  : p.param == TestProtoClient::kPipe ? std::string("Pipe")
                                                                      : std::string("Shm");
                         });

// Every status of the tree commands, one request each, on a file with the
// keys "b", "d" and "f" (and an empty second file).
TEST_F(RoadTest, TreeCommandStatuses) {
  StartServer();
  TestDbClient& c = Client();
  ASSERT_EQ(kOk, c.CreateFile(kRoadFile).status);
  ASSERT_EQ(kOk, c.CreateFile(kRoadFile + 1).status);
  for (const char* k : {"b", "d", "f"}) ASSERT_EQ(kOk, c.Insert(kRoadFile, k, k).status);

  enum Op { kOpRead, kOpNext, kOpPrev, kOpInsert, kOpReplace, kOpEither, kOpDelete };
  struct Case {
    const char* what;
    Op op;
    uint16_t file;
    const char* key;
    uint16_t status;
    const char* gotKey;   // the entry of the reply, or null
  };
  const Case kCases[] = {
      {"read: found", kOpRead, kRoadFile, "d", kOk, "d"},
      {"read: not found, the next greater", kOpRead, kRoadFile, "c", kNotFound, "d"},
      {"read: before the first", kOpRead, kRoadFile, "a", kNotFound, "b"},
      {"read: a prefix sorts first", kOpRead, kRoadFile, "dd", kNotFound, "f"},
      {"read: past the last", kOpRead, kRoadFile, "g", kNoGreater, nullptr},
      {"read: empty tree", kOpRead, kRoadFile + 1, "a", kEmpty, nullptr},
      {"next", kOpNext, kRoadFile, "b", kOk, "d"},
      {"next of a missing key", kOpNext, kRoadFile, "c", kOk, "d"},
      {"next at the end", kOpNext, kRoadFile, "f", kEnd, nullptr},
      {"previous", kOpPrev, kRoadFile, "f", kOk, "d"},
      {"previous at the start", kOpPrev, kRoadFile, "b", kEnd, nullptr},
      {"previous of a missing key", kOpPrev, kRoadFile, "e", kOk, "d"},
      {"insert: exists", kOpInsert, kRoadFile, "b", kExists, nullptr},
      {"insert: new", kOpInsert, kRoadFile, "c", kOk, nullptr},
      {"replace: missing", kOpReplace, kRoadFile, "e", kNotFound, nullptr},
      {"replace: exists", kOpReplace, kRoadFile, "c", kOk, nullptr},
      {"insert or replace: new", kOpEither, kRoadFile, "e", kOk, nullptr},
      {"insert or replace: exists", kOpEither, kRoadFile, "e", kOk, nullptr},
      {"delete: missing", kOpDelete, kRoadFile, "x", kNotFound, nullptr},
      {"delete: exists", kOpDelete, kRoadFile, "c", kOk, nullptr},
      {"read: deleted", kOpRead, kRoadFile, "c", kNotFound, "d"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    TestDbReply r;
    switch (k.op) {
      case kOpRead: r = c.Read(k.file, k.key); break;
      case kOpNext: r = c.Next(k.file, k.key); break;
      case kOpPrev: r = c.Prev(k.file, k.key); break;
      case kOpInsert: r = c.Insert(k.file, k.key, "v", kInsertOnly); break;
      case kOpReplace: r = c.Insert(k.file, k.key, "v", kReplaceOnly); break;
      case kOpEither: r = c.Insert(k.file, k.key, "v", kInsertOrReplace); break;
      case kOpDelete:
        c.Read(k.file, k.key, kLockExclusive);
        r = c.Delete(k.file, k.key);
        break;
    }
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(0, r.error);
    EXPECT_EQ(k.status, r.status);
    if (k.gotKey) {
      EXPECT_EQ(k.gotKey, r.key);
    } else if (k.op <= kOpPrev) {
      EXPECT_EQ(32u, r.length) << "no entry in the reply";
    }
  }
  // The largest entry a request may carry: a body of 2020 bytes.
  const std::string big(2020 - 3, 'x');
  EXPECT_EQ(kOk, c.Insert(kRoadFile, "big", big).status);
  TestDbReply r = c.Read(kRoadFile, "big");
  EXPECT_EQ(kOk, r.status);
  EXPECT_EQ(big, r.data);
  EXPECT_TRUE(c.Logout());
}

// An invalid request ends with the error reply (error 0xFF, the severity in
// value, the category as status), the connection closes, and the area's
// error log has the line with the session's user number and the command.
TEST_F(RoadTest, InvalidRequestsGetTheErrorReplyAndClose) {
  AllowLogCode(0x10330212);   // "Invalid command received (%d)"
  AllowLogCode(0x10330215);   // "Invalid data key length received (%d %d)"
  AllowLogCode(0x10330216);   // "Data block length overflow (%d)"
  StartServer();
  struct Case {
    const char* what;
    uint8_t command;
    std::string payload;
    const char* text;   // the error-log message
    uint32_t value;     // severity
  };
  const Case kCases[] = {
      {"a command without a table entry", 0x50, "", "Invalid command received (80)", 1},
      {"a command beyond the table", 0xC9, "", "Invalid command received (201)", 1},
      {"a key of length 0", kRead, TestEntry("", "x"), "Invalid data key length received", 1},
      {"a body beyond 2020 bytes", kInsert, TestEntry("k", std::string(2020, 'd')),
       "Data block length overflow (2021)", 1},
  };
  ASSERT_EQ(kOk, Client().CreateFile(kRoadFile).status);
  // All at once: each error reply comes after the error writer's pause.
  std::vector<TestDbClient*> cs;
  for (const Case& k : kCases) {
    cs.push_back(&Client());
    TestMsg m;
    m.command = k.command;
    m.file = kRoadFile;
    m.payload = k.payload;
    ASSERT_TRUE(cs.back()->Start(m));
  }
  for (size_t i = 0; i < cs.size(); ++i) {
    const Case& k = kCases[i];
    TestDbClient& c = *cs[i];
    SCOPED_TRACE(k.what);
    TestDbReply r = c.Finish();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(kErrorAbort, r.error);
    EXPECT_EQ(k.command, r.command);
    EXPECT_EQ(k.value, r.value);
    EXPECT_EQ(11, r.status);   // REQUEST
    EXPECT_TRUE(c.proto().WaitClosed());

    // "%5d  %3d   " user and command, class, category, text.
    std::ostringstream re;
    char session[32];
    std::snprintf(session, sizeof session, "%5d  %3d   ", c.user(), k.command);
    re << R"(\d\d\.\d\d\.\d{4}  \d\d\.\d\d\.\d\d  )" << session << "E1  REQUEST   "
       << std::regex_replace(k.text, std::regex(R"([()])"), R"(\$&)") << ".*\r";
    const std::regex line(re.str());
    bool found = false;
    std::istringstream in(ErrLog());
    for (std::string l; std::getline(in, l);) found = found || std::regex_match(l, line);
    EXPECT_TRUE(found) << re.str() << "\n" << ErrLog();
  }
  // The server goes on: a new client is served.
  TestDbClient& c = Client();
  EXPECT_EQ(kEmpty, c.Read(kRoadFile, "a").status);   // nothing of the refused insert
}

// After its last user left, the area takes its idle checkpoint and then
// waits out its close delay; a client that joins then ('c' answers 0) must
// keep the area open until it has attached and is served. The join's wake
// clears the join mark at once, so the area must not count only that.
TEST_F(RoadTest, JoinDuringTheCloseDelayIsServed) {
  StartServer();
  {
    TestDbClient& c = Client();
    ASSERT_EQ(kOk, c.CreateFile(kRoadFile).status);
    ASSERT_EQ(kOk, c.Insert(kRoadFile, "k", "<checkpointed entry>").status);
    EXPECT_TRUE(c.Logout());
  }
  // The idle checkpoint has run once the entry is in the area file.
  ASSERT_TRUE(WaitFor([&] { return ScmSlurp(File(".ca1")).find("<checkpointed entry>") !=
                                   std::string::npos; },
                      60000));
  TestDbClient& c = Client();
  TestDbReply r = c.Read(kRoadFile, "k");
  ASSERT_TRUE(r.ok()) << "the joined connection was closed";
  EXPECT_EQ("<checkpointed entry>", r.data);
}

// The first request of a database connection must be the attach: any other
// is refused with 19 and the connection closes.
TEST_F(RoadTest, FirstRequestThatIsNoAttachIsRefused) {
  StartServer();
  TestDbClient c;
  ASSERT_EQ(0, c.Connect(TestProtoClient::kTcp, tmp_.path(), kRoadPort));
  ASSERT_EQ(0, c.OpenArea(areaId_).status);
  TestDbReply r = c.Read(kRoadFile, "a");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(19, r.status);
  EXPECT_TRUE(c.proto().WaitClosed());
}

// A burst of connects fits into the accept queue: it is as long as the
// connection table, so 200 clients that connect at once all get the
// identity reply, and none of them had to send a segment twice (a SYN
// dropped by a full queue is only sent again after a second).
TEST_F(RoadTest, BurstOfConnectsIsAcceptedWithoutASecondTry) {
  StartServer();
  EXPECT_EQ(512, TestTcpListenBacklog(kRoadPort));

  constexpr int kClients = 200;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  struct Result {
    int connect = -9, call = -9, retransmits = -9;
    bool identity = false;
  };
  std::vector<Result> results(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      TestProtoClient c;
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      Result& r = results[size_t(i)];
      r.connect = c.Connect(TestProtoClient::kTcp, tmp_.path(), kRoadPort);
      if (r.connect != 0) return;
      TestMsg m, reply;
      m.command = 'F';
      r.call = c.Call(m, &reply, false, 20000);
      const std::string wire = TestMsgWire(reply, false);
      r.identity = r.call == 1 && wire.size() >= 39 && std::memcmp(wire.data() + 28, "TALVERO_52_", 11) == 0;
      r.retransmits = c.Retransmits();
    });
  }
  while (ready.load() < kClients) std::this_thread::yield();
  go.store(true);
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    const Result& r = results[size_t(i)];
    EXPECT_EQ(0, r.connect);
    EXPECT_EQ(1, r.call);
    EXPECT_TRUE(r.identity);
    EXPECT_EQ(0, r.retransmits);
  }
}

}  // namespace

namespace {

// A file whose tree is one root leaf keeps its counters in the root's
// words 4 and 8: reading on past its last entry (or before its first)
// ends the tree and never takes a counter for a sibling link.
TEST_F(RoadTest, ReadNextEndsAtARootLeafWithCounters) {
  StartServer();
  {
    TestDbClient& c = Client();
    ASSERT_EQ(testdb::kOk, c.CreateFile(kRoadFile).status);
    ASSERT_EQ(testdb::kOk, c.Insert(kRoadFile, "a", "1").status);
    ASSERT_EQ(testdb::kOk, c.Insert(kRoadFile, "b", "2").status);
    for (uint8_t sub : {1, 1, 1, 1}) {
      TestMsg m;
      m.command = 0x7E;   // the running number: taken four times
      m.file = kRoadFile;
      m.a = sub;
      ASSERT_EQ(0, c.Request(m).status);
    }
  }
  StopServer();   // the close writes the counters into the root
  StartServer();
  TestDbClient& c = Client();
  EXPECT_EQ(testdb::kEnd, c.Next(kRoadFile, "b").status);
  EXPECT_EQ(testdb::kEnd, c.Prev(kRoadFile, "a").status);
  EXPECT_EQ(testdb::kOk, c.Next(kRoadFile, "a").status);
  EXPECT_EQ(std::string::npos, ErrLog().find("read fault")) << ErrLog();
}

}  // namespace
