// road_fixture.h - the real server (t52_svc under the real service manager)
// with one configured area "road", and clients that open it, join it and
// attach over any transport. Start, stop and kill -9 of the server; the
// area's files; an engine-side structural check of the closed area.
#pragma once

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/tests/treecheck.h"
#include "tests/e2e/svc_fixture.h"
#include "testing/areabuild/areabuild.h"
#include "testing/dbclient.h"

inline constexpr uint16_t kRoadPort = 4722;
inline constexpr uint16_t kRoadFile = 50;   // a user file number of the free range

// Counts the occurrences of what in text.
inline size_t RoadCount(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class RoadTest : public SvcDirTest {
 protected:
  void SetUp() override {
    SvcDirTest::SetUp();
    base_ = srv_ + "/road";
    std::string error;
    AreaBuildSpec spec;
    spec.segments = 2048;   // 4 MB: room for the suites without growth
    ASSERT_EQ(0, AreaBuildFile(base_.c_str(), spec, &error)) << error;
    WriteConfig();
  }

  void TearDown() override {
    clients_.clear();
    if (up_) StopServer();
    SvcDirTest::TearDown();
  }

  // The configuration: one area, a cache for many sessions, and a close
  // delay long enough that the area stays open between requests.
  void WriteConfig(const std::string& extra = "") {
    std::ofstream(srv_ + "/t52_serv.ars", std::ios::binary)
        << "[AreaTable]\r\n[Area]\r\n<Name='road'>\r\n<CA1='" << base_ << "'>\r\n"
        << "<Cache=8192>\r\n<CloseDelay=43200>\r\n<TransactionLog=1>\r\n"
        << extra;
  }

  // Starts the server (the manager and the service entry the first time)
  // and waits until it runs; the area's id from the manager's 'U'.
  void StartServer() {
    if (!managed_) {
      StartManager();
      ASSERT_EQ(0, Create(kSvcName, exe_));
      managed_ = true;
    }
    ScmHandle h;
    ASSERT_EQ(0, Open(kSvcName, &h));
    ASSERT_EQ(0, PfScmStartService(h.h));
    PfServiceStatus st;
    ASSERT_TRUE(WaitState(kSvcName, kPfServiceRunning, &st)) << st.currentState;
    ASSERT_EQ(0, PfScmQueryServiceStatus(h.h, &st, &pid_));
    up_ = true;
    TestProtoClient c;
    ASSERT_EQ(0, c.Connect(TestProtoClient::kTcp, tmp_.path(), kRoadPort));
    TestMsg u, r;
    u.command = 'U';
    ASSERT_EQ(1, c.Call(u, &r));
    ASSERT_EQ(0, r.status);
    areaId_ = r.value;
  }

  // The ordered stop (the area's final checkpoint and close).
  void StopServer() {
    clients_.clear();
    ScmHandle h;
    ASSERT_EQ(0, Open(kSvcName, &h));
    PfServiceStatus st;
    up_ = false;
    ASSERT_EQ(0, PfScmControlService(h.h, kPfServiceControlStop, &st));
    ASSERT_TRUE(WaitState(kSvcName, kPfServiceStopped, &st, 60000)) << st.currentState;
    EXPECT_EQ(0u, st.win32ExitCode);
    EXPECT_TRUE(ScmPidGone(pid_t(pid_)));
  }

  // kill -9: nothing of the server's own stop runs.
  void KillServer() {
    clients_.clear();
    up_ = false;
    ASSERT_EQ(0, ::kill(pid_t(pid_), SIGKILL));
    ASSERT_TRUE(ScmPidGone(pid_t(pid_)));
    PfServiceStatus st;
    ASSERT_TRUE(WaitState(kSvcName, kPfServiceStopped, &st));
  }

  // A client of kind that opened the area, joined it and attached; owned
  // by the fixture. Fails the test (and returns it unattached) otherwise;
  // also the first open after a crash must answer 0 (the repair diagnosis
  // after the crash ran).
  TestDbClient& Client(TestProtoClient::Kind kind = TestProtoClient::kTcp) {
    clients_.push_back(std::make_unique<TestDbClient>());
    TestDbClient& c = *clients_.back();
    EXPECT_EQ(0, c.Connect(kind, tmp_.path(), kRoadPort));
    TestDbReply o = c.OpenArea(areaId_);
    EXPECT_TRUE(o.ok());
    EXPECT_EQ(0, o.status) << "open and join";
    TestDbReply a = c.Attach();
    EXPECT_TRUE(a.ok());
    EXPECT_EQ(0, a.status) << "attach";
    EXPECT_NE(0, a.user);
    EXPECT_NE(0, a.slot);
    return c;
  }

  std::string File(const std::string& ext) const { return base_ + ext; }
  std::string ErrLog() const { return ScmSlurp(File(".err")); }
  bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 20000) {
    uint64_t end = ScmNowMs() + uint64_t(timeoutMs);
    for (;;) {
      if (cond()) return true;
      if (ScmNowMs() >= end) return false;
      ::usleep(10000);
    }
  }

  // Reads every entry of file from the first on with read by key and read
  // next, as a client walks a file.
  std::vector<std::pair<std::string, std::string>> Scan(TestDbClient& c, uint16_t file) {
    std::vector<std::pair<std::string, std::string>> out;
    TestDbReply r = c.Read(file, std::string(1, '\0'));
    if (!r.ok() || (r.status != testdb::kOk && r.status != testdb::kNotFound)) return out;
    for (int guard = 0; guard < 100000; ++guard) {
      out.emplace_back(r.key, r.data);
      r = c.Next(file, r.key);
      if (!r.ok() || r.status != testdb::kOk) break;
    }
    return out;
  }

  std::string base_;
  uint32_t areaId_ = 0;
  uint32_t pid_ = 0;
  bool managed_ = false, up_ = false;
  std::vector<std::unique_ptr<TestDbClient>> clients_;
};

// The structural check of a closed area, read only through the engine in
// this process: the area opens read-only; the file directory (file 0, root
// segment 2) and the tree of every file it lists pass the tree checker
// (order within and across leaves, separators, one depth, sibling chains,
// node types, tree numbers, used lengths). Returns the entries of every
// file by number; ok is false when the area did not open or a tree failed.
struct RoadAreaCheck {
  bool ok = false;
  std::map<uint16_t, std::vector<std::pair<std::string, std::string>>> files;
  std::map<uint16_t, uint32_t> leaves;   // leaves of each file's tree
};

inline RoadAreaCheck RoadCheckArea(const std::string& base) {
  RoadAreaCheck out;
  EngInstallParts();
  TestArea t;
  std::strncpy(t.cfg.ca[0], base.c_str(), sizeof t.cfg.ca[0] - 1);
  t.cfg.readOnly = 1;
  t.cfg.cacheKb = 4096;
  const int rc = t.Open(AreaAccessReadOnly());
  EXPECT_EQ(kAreaOpenOk, rc) << "read-only open of " << base;
  if (rc != kAreaOpenOk) return out;
  SrvSession* s = t.Session(0);
  bool ok = true;
  treetest::TreeShape dir = treetest::CheckTree(s, 2, 0);
  ok = ok && dir.ok;
  for (const auto& [key, data] : dir.entries) {
    // A directory entry: the file number (u16 big-endian) as key, then the
    // root segment (u32 little-endian), mode and flag bytes.
    EXPECT_EQ(2u, key.size());
    EXPECT_EQ(6u, data.size());
    if (key.size() != 2 || data.size() < 4) {
      ok = false;
      continue;
    }
    const uint16_t file = uint16_t(uint8_t(key[0]) << 8 | uint8_t(key[1]));
    uint32_t root = 0;
    for (int i = 3; i >= 0; --i) root = root << 8 | uint8_t(data[size_t(i)]);
    treetest::TreeShape f = treetest::CheckTree(s, root, file);
    ok = ok && f.ok;
    out.files[file] = f.entries;
    out.leaves[file] = f.leaves;
  }
  SegUnLock(s, -1);
  t.Close(false);
  out.ok = ok;
  return out;
}
