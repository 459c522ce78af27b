// Backup windows end to end: a window opened by a client's request
// switches the area read-only; its files do not change while inserts go on,
// a copy taken in the window opens with every change committed before it,
// and the window's end writes what came meanwhile, growth included.
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/e2e/road_fixture.h"

namespace {

using namespace testdb;

constexpr uint8_t kBackupNow = 0xBE;
constexpr uint16_t kBackupRefused = 256;

std::string Key(const char* tag, int i) {
  char key[32];
  std::snprintf(key, sizeof key, "%s%04d", tag, i);
  return key;
}

TestDbReply BackupNow(TestDbClient& c, uint32_t minutes) {
  TestMsg m;
  m.command = kBackupNow;
  m.value = minutes;
  return c.Request(m);
}

class BackupTest : public RoadTest {
 protected:
  std::string UserLog() const { return ScmSlurp(File(".log")); }
  bool WaitLog(const std::string& what, size_t n) {
    return WaitFor([&] { return RoadCount(UserLog(), what) >= n; }, 60000);
  }
};

TEST_F(BackupTest, WindowByRequestKeepsTheFilesStillWhileInsertsGoOn) {
  // A small area, so that the inserts in the window need more room than it
  // has: its growth waits for the window's end.
  std::string error;
  AreaBuildSpec spec;
  spec.segments = 64;
  std::filesystem::remove(base_ + ".ca1");
  ASSERT_EQ(0, AreaBuildFile(base_.c_str(), spec, &error)) << error;
  StartServer();
  TestDbClient& c = Client();
  ASSERT_EQ(kOk, c.CreateFile(kRoadFile).status);
  const int kBefore = 20, kInWindow = 150;
  for (int i = 0; i < kBefore; ++i)
    ASSERT_EQ(kOk, c.Insert(kRoadFile, Key("pre", i), "<before the window>").status);

  // Refused: more than 12 hours.
  EXPECT_EQ(kBackupRefused, BackupNow(c, 721).status);
  TestDbReply r = BackupNow(c, 10);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(kOk, r.status);
  ASSERT_TRUE(WaitLog("Backup-Event started (000.10.00)", 1)) << UserLog();

  const std::string ca1 = File(".ca1");
  const std::string before = ScmSlurp(ca1);
  const std::string big(900, 'w');
  for (int i = 0; i < kInWindow; ++i)
    ASSERT_EQ(kOk, c.Insert(kRoadFile, Key("win", i), big).status) << i;
  EXPECT_EQ(kOk, c.Read(kRoadFile, Key("win", kInWindow - 1)).status);
  // Let the flush timer and the backup tick run a few rounds.
  ::usleep(2500 * 1000);
  const std::string during = ScmSlurp(ca1);
  EXPECT_TRUE(during == before) << "the area file changed in the window";
  const std::string copy = srv_ + "/copy";
  std::filesystem::copy_file(ca1, copy + ".ca1");

  // The window ends on request: what came meanwhile reaches the file, which
  // grows by the room the inserts took.
  EXPECT_EQ(kOk, BackupNow(c, 0).status);
  ASSERT_TRUE(WaitLog("Backup-Event completed", 1)) << UserLog();
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::file_size(ca1) > before.size(); }));
  EXPECT_EQ(kOk, c.Insert(kRoadFile, "after", "<after the window>").status);
  StopServer();

  RoadAreaCheck area = RoadCheckArea(base_);
  ASSERT_TRUE(area.ok);
  EXPECT_EQ(size_t(kBefore + kInWindow + 1), area.files[kRoadFile].size());
  // The copy is a complete area with every change committed before the
  // window, and nothing of the window.
  RoadAreaCheck taken = RoadCheckArea(copy);
  ASSERT_TRUE(taken.ok);
  const auto& entries = taken.files[kRoadFile];
  ASSERT_EQ(size_t(kBefore), entries.size());
  for (int i = 0; i < kBefore; ++i) EXPECT_EQ(Key("pre", i), entries[size_t(i)].first);
}

}  // namespace
