// Two clients on one area of the real server: a write that meets the other
// client's uncommitted change waits and then runs again by itself (both
// commits land); a cycle of waits ends the request of the client with less
// work (the other one commits); a reader that asks for a lock waits for an
// uncommitted change and then reads what was committed or rolled back,
// while a reader without a lock sees the committed value at once.
// A waiting request shows itself by its interim reply "waiting" (254); the
// tests act on that, never on time.
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "tests/e2e/road_fixture.h"

namespace {

using namespace testdb;
using Entries = std::vector<std::pair<std::string, std::string>>;

TestMsg InsertMsg(uint16_t file, const std::string& key, const std::string& data) {
  TestMsg m;
  m.command = kInsert;
  m.file = file;
  m.a = kInsertOnly;
  m.payload = TestEntry(key, data);
  return m;
}

TEST_F(RoadTest, WriteConflictRunsTheRequestAgainAndBothCommitsLand) {
  StartServer();
  TestDbClient& a = Client();
  TestDbClient& b = Client();
  ASSERT_EQ(kOk, a.CreateFile(kRoadFile).status);
  ASSERT_EQ(kOk, a.CreateFile(kRoadFile + 1).status);

  ASSERT_EQ(kOk, a.Begin().status);
  ASSERT_EQ(kOk, a.Insert(kRoadFile, "a1", "from a").status);
  // b's transaction holds a change of its own in the other file; its write
  // into a's leaf must roll back only the write's own level.
  ASSERT_EQ(kOk, b.Begin().status);
  ASSERT_EQ(kOk, b.Insert(kRoadFile + 1, "b0", "kept").status);
  ASSERT_TRUE(b.Start(InsertMsg(kRoadFile, "b1", "from b")));
  TestDbReply w = b.Finish(20000, true);
  ASSERT_EQ(2, w.rc) << "b's insert waits";

  ASSERT_EQ(kOk, a.Insert(kRoadFile, "a2", "from a").status);
  ASSERT_EQ(kOk, a.Commit().status);
  TestDbReply r = b.Finish();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(0, r.error);
  EXPECT_EQ(kOk, r.status);
  EXPECT_EQ(1, r.waiting);
  EXPECT_EQ(1, r.waitEnded);
  EXPECT_EQ(kOk, b.Commit().status);

  TestDbClient& c = Client();
  EXPECT_EQ((Entries{{"a1", "from a"}, {"a2", "from a"}, {"b1", "from b"}}), Scan(c, kRoadFile));
  EXPECT_EQ((Entries{{"b0", "kept"}}), Scan(c, kRoadFile + 1));
}

TEST_F(RoadTest, DeadlockEndsTheRequestOfTheClientWithLessWork) {
  StartServer();
  TestDbClient& a = Client();
  TestDbClient& b = Client();
  const uint16_t f1 = kRoadFile, f2 = kRoadFile + 1;
  ASSERT_EQ(kOk, a.CreateFile(f1).status);
  ASSERT_EQ(kOk, a.CreateFile(f2).status);

  // a does much more work: enough entries to split f1's leaf several times
  // (every private copy counts); b changes one leaf of f2.
  ASSERT_EQ(kOk, a.Begin().status);
  Entries f1Want;
  for (int i = 0; i < 40; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "a%02d", i);
    const std::string data(200, char('A' + i % 26));
    ASSERT_EQ(kOk, a.Insert(f1, key, data).status) << key;
    f1Want.emplace_back(key, data);
  }
  ASSERT_EQ(kOk, b.Begin().status);
  ASSERT_EQ(kOk, b.Insert(f2, "b1", "from b").status);

  // a waits for b ...
  ASSERT_TRUE(a.Start(InsertMsg(f2, "a-in-f2", "from a")));
  ASSERT_EQ(2, a.Finish(20000, true).rc) << "a's insert into f2 waits";
  // ... and b for a: the cycle. b has done less: its request ends, its
  // whole transaction is rolled back, a goes on.
  TestDbReply vb = b.Request(InsertMsg(f1, "b-in-f1", "from b"));
  ASSERT_TRUE(vb.ok());
  EXPECT_EQ(kErrorUnwound, vb.error) << "the victim's request ends by the deadlock";
  TestDbReply ra = a.Finish();
  ASSERT_TRUE(ra.ok());
  EXPECT_EQ(0, ra.error);
  EXPECT_EQ(kOk, ra.status);
  EXPECT_EQ(kOk, a.Commit().status);

  // The victim's connection goes on; nothing of its transaction is left.
  EXPECT_EQ(kNoGreater, b.Read(f2, "b1").status);
  ASSERT_EQ(kOk, b.Begin().status);
  ASSERT_EQ(kOk, b.Insert(f2, "b2", "after").status);
  ASSERT_EQ(kOk, b.Commit().status);

  TestDbClient& c = Client();
  EXPECT_EQ(f1Want, Scan(c, f1));
  EXPECT_EQ((Entries{{"a-in-f2", "from a"}, {"b2", "after"}}), Scan(c, f2));
}

TEST_F(RoadTest, LockingReaderWaitsForAnUncommittedChange) {
  StartServer();
  TestDbClient& c = Client();
  struct Case {
    const char* what;
    bool commit;
    const char* want;
  };
  const Case kCases[] = {{"committed", true, "new"}, {"rolled back", false, "old"}};
  // Each case on a file of its own with a writer and a reader of its own,
  // so that both readers wait at once.
  std::vector<TestDbClient*> writers, readers;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].what);
    const uint16_t file = uint16_t(kRoadFile + i);
    TestDbClient& a = Client();
    writers.push_back(&a);
    readers.push_back(&Client());
    ASSERT_EQ(kOk, a.CreateFile(file).status);
    ASSERT_EQ(kOk, a.Insert(file, "k", "old").status);
    ASSERT_EQ(kOk, a.Begin().status);
    ASSERT_EQ(kOk, a.Insert(file, "k", "new", kReplaceOnly).status);

    // Without a lock the committed value comes at once.
    TestDbReply nolock = c.Read(file, "k", kLockNone);
    EXPECT_EQ(kOk, nolock.status);
    EXPECT_EQ("old", nolock.data);
    EXPECT_EQ(0, nolock.waiting);

    TestMsg read;
    read.command = kRead;
    read.file = file;
    read.word = kLockShared;
    read.payload = TestKey("k");
    ASSERT_TRUE(readers.back()->Start(read));
  }
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].what);
    ASSERT_EQ(2, readers[i]->Finish(20000, true).rc) << "the locking read waits";
  }
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& k = kCases[i];
    SCOPED_TRACE(k.what);
    ASSERT_EQ(kOk, k.commit ? writers[i]->Commit().status : writers[i]->Rollback().status);
    TestDbReply r = readers[i]->Finish();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(kOk, r.status);
    EXPECT_EQ("k", r.key);
    EXPECT_EQ(k.want, r.data);
    EXPECT_EQ(1, r.waiting);
    EXPECT_EQ(1, r.waitEnded);
  }
}

}  // namespace
