// The key rebuild (0xC5) over TCP: 10,000 records of a file whose key tree
// is rebuilt with the job's replies answered by 0xC6; a cancel at half
// leaves the key tree empty; unknown files and keys are refused.
#include <string>

#include "tests/e2e/road_fixture.h"
#include "testing/structbuild/structbuild.h"

namespace {

using namespace testdb;

constexpr uint16_t kFile = 60, kKeyTree = 61;
constexpr uint8_t kCmdKeyBuild = 0xC5, kCmdJobAnswer = 0xC6;
constexpr int kRecords = 10000;

StructBuildSpec Spec() {
  StructBuildSpec s;
  s.serial = 1700000001;
  StructBuildFile f;
  f.number = kFile;
  f.recordTree = kFile;
  f.name = "ITEMS";
  f.subrecs.push_back({"MAIN", {{"T", 1, 20}, {"I", 7, 4}}});
  f.keys.push_back({"K_T", kKeyTree, 0, {{1, 1}}});
  s.files = {f};
  return s;
}

std::string Le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += char(v >> (8 * i));
  return s;
}

uint32_t Be32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
         uint32_t(uint8_t(s[at + 2])) << 8 | uint8_t(s[at + 3]);
}

struct BuildResult {
  uint32_t value = 0;
  uint32_t counts[4] = {};
  int jobReplies = 0;
  uint32_t length = 0;
};

class KeyBuildTest : public RoadTest {
 protected:
  void SetUpArea(TestDbClient& c) {
    ASSERT_EQ(kOk, c.CreateFile(30).status);
    ASSERT_EQ(kOk, c.CreateFile(kFile).status);
    ASSERT_EQ(kOk, c.CreateFile(kKeyTree).status);
    ASSERT_EQ(kOk, c.Begin().status);
    for (const StructBuildEntry& e : StructBuildEntries(Spec()))
      ASSERT_EQ(kOk, c.Insert(30, e.key, e.data).status);
    ASSERT_EQ(kOk, c.Commit().status);
  }
  // 0xC5 for key of file; every job reply (value 300) is answered with
  // 0xC6, A = 1 once cancelAt records were read (0: never).
  BuildResult Build(TestDbClient& c, uint16_t file, uint16_t key, uint32_t cancelAt = 0) {
    BuildResult out;
    TestMsg m;
    m.command = kCmdKeyBuild;
    m.file = file;
    m.key = key;
    EXPECT_TRUE(c.Start(m));
    for (int guard = 0; guard < 1000000; ++guard) {
      std::string wire;
      bool interim = false;
      EXPECT_EQ(1, c.proto().Receive(&wire, 60000, &interim));
      TestMsg r;
      if (!TestMsgParse(wire, &r)) break;
      EXPECT_EQ(48u, r.length);
      out.length = r.length;
      out.value = r.value;
      for (int i = 0; i < 4 && r.payload.size() >= 16; ++i) out.counts[i] = Be32(r.payload, size_t(4 * i));
      if (r.value != kSrvJobRunning) break;
      ++out.jobReplies;
      TestMsg answer;
      answer.command = kCmdJobAnswer;
      answer.a = cancelAt != 0 && out.counts[1] >= cancelAt ? 1 : 0;
      answer.user = c.user();
      answer.slot = c.slot();
      EXPECT_TRUE(c.proto().Send(answer));
    }
    return out;
  }
};

TEST_F(KeyBuildTest, RebuildsAKeyOfTenThousandRecordsAndACancelLeavesItEmpty) {
  StartServer();
  TestDbClient& c = Client();
  SetUpArea(c);
  for (int i = 0; i < kRecords; ++i) {
    const std::string t = "item " + std::to_string(100000 + i);
    const std::string data = Le(1, 2) + Le(2, 2) + char(t.size()) + t + Le(uint32_t(i), 4);
    ASSERT_EQ(kOk, c.InsertRecord(kFile, data).status) << i;
  }
  // The key tree loses its entries behind the records' back.
  const auto keys = Scan(c, kKeyTree);
  ASSERT_EQ(size_t(kRecords), keys.size());
  for (size_t i = 0; i < keys.size(); i += 2) ASSERT_EQ(kOk, c.Delete(kKeyTree, keys[i].first).status);

  BuildResult r = Build(c, kFile, 1);
  EXPECT_EQ(302u, r.value);
  EXPECT_EQ(48u, r.length);
  EXPECT_GE(r.jobReplies, 1) << "progress replies while it ran";
  EXPECT_EQ(uint32_t(kRecords), r.counts[1]) << "records read";
  EXPECT_EQ(0u, r.counts[2]) << "records that failed";
  EXPECT_EQ(uint32_t(kRecords), r.counts[3]) << "key entries stored";
  EXPECT_EQ(keys, Scan(c, kKeyTree)) << "every key entry back, nothing else";
  // A cancel at half: rolled back, the key tree empty.
  BuildResult x = Build(c, kFile, 1, kRecords / 2);
  EXPECT_EQ(303u, x.value);
  EXPECT_GE(x.counts[1], uint32_t(kRecords / 2));
  EXPECT_LT(x.counts[1], uint32_t(kRecords));
  EXPECT_TRUE(Scan(c, kKeyTree).empty());

  // Refusals.
  EXPECT_EQ(5102u, Build(c, 77, 1).value);
  EXPECT_EQ(5103u, Build(c, kFile, 9).value);
  EXPECT_EQ(302u, Build(c, kFile, 1).value) << "and a rebuild after the cancel";
  EXPECT_EQ(size_t(kRecords), Scan(c, kKeyTree).size());
  // A diagnosis of the area now lists the structure's file and key, and
  // names their trees by the structure.
  TestMsg dgn;
  dgn.command = 0xBD;
  dgn.value = 0x20;
  EXPECT_EQ(0u, c.Request(dgn, 60000).value) << ScmSlurp(File(".dgn"));
  const std::string rep = ScmSlurp(File(".dgn"));
  EXPECT_NE(std::string::npos, rep.find("File   60")) << rep;
  EXPECT_NE(std::string::npos, rep.find("Key   1")) << rep;
  EXPECT_NE(std::string::npos, rep.find("Key   60 /   1")) << rep;
  EXPECT_NE(std::string::npos, rep.find("[     10000]")) << rep;
  EXPECT_NE(std::string::npos, rep.find("Tree assignment")) << rep;
  EXPECT_EQ(std::string::npos, ErrLog().find("nexpected")) << ErrLog();
}

TEST_F(KeyBuildTest, NoStructure) {
  StartServer();
  TestDbClient& c = Client();
  EXPECT_EQ(5101u, Build(c, kFile, 1).value);
}

}  // namespace
