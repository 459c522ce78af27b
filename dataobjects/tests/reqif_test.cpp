// The in-process request interface on the real server: wrappers (the
// record and condition-list ones too) run in a server job against the
// same requests of a TCP client, the status
// mapping and its error reports, the transaction count, the unpacked
// administration replies, the password field of 0x6D, a locked file waited
// out, the session's end during that wait, an abort inside a job's
// request, and the follow-up read's buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dataobjects/tests/reqtest.h"
#include "engine/recsel.h"
#include "engine/tests/structtest.h"
#include "foundation/errreport.h"
#include "server/admin.h"
#include "server/config.h"
#include "server/dispatch.h"
#include "srvcore/abort.h"
#include "srvcore/errlog.h"

namespace {

using namespace reqtest;
using namespace testdb;

TestMsg Msg(uint8_t command, uint16_t file = 0, uint32_t value = 0, uint8_t a = 0,
            uint16_t word = 0, const std::string& payload = "") {
  TestMsg m;
  m.command = command;
  m.file = file;
  m.value = value;
  m.a = a;
  m.word = word;
  m.payload = payload;
  return m;
}

// What a request left in the buffer: status, value, reply data.
struct Seen {
  int result = -9999;
  uint16_t status = 0;
  uint32_t value = 0;
  std::string data;
};
Seen Reply(SrvSession* s, int result) {
  const SrvReqHeader* h = SrvHdr(s->con.buf);
  Seen r;
  r.result = result;
  r.status = h->status;
  r.value = h->value;
  r.data.assign(reinterpret_cast<const char*>(ReqData(s)), h->length - kSrvHeaderSize);
  return r;
}

class ReqIf : public ReqServer {
 protected:
  // c made files kFile (entries b, d, f) and kEmptyFile.
  void Fill(TestDbClient& c) {
    ASSERT_EQ(kOk, c.CreateFile(kFile).status);
    ASSERT_EQ(kOk, c.CreateFile(kEmptyFile).status);
    for (const char* k : {"b", "d", "f"}) ASSERT_EQ(kOk, c.Insert(kFile, k, std::string("=") + k).status);
  }
};


constexpr int kWantValue = 1000000;   // the result is the reply's value (a position)

TEST_F(ReqIf, WrappersAgreeWithATcpClient) {
  TestDbClient& c = Client();
  Fill(c);
  struct Case {
    const char* what;
    std::function<int(SrvSession*)> call;
    TestMsg tcp;
    int want;
  };
  const std::vector<Case> cases = {
      {"read the exact key", [](SrvSession* s) { PutEntry(s, "d"); return ReqKeyRead(s, kFile, 4); },
       Msg(kRead, kFile, 0, 0, 4, TestKey("d")), 0},
      {"read a missing key", [](SrvSession* s) { PutEntry(s, "c"); return ReqKeyRead(s, kFile, 4); },
       Msg(kRead, kFile, 0, 0, 4, TestKey("c")), 3},
      {"read past the end", [](SrvSession* s) { PutEntry(s, "z"); return ReqKeyRead(s, kFile, 4); },
       Msg(kRead, kFile, 0, 0, 4, TestKey("z")), 4},
      {"read an empty file", [](SrvSession* s) { PutEntry(s, "a"); return ReqKeyRead(s, kEmptyFile, 4); },
       Msg(kRead, kEmptyFile, 0, 0, 4, TestKey("a")), 5},
      {"step forward", [](SrvSession* s) { PutEntry(s, "b"); return ReqKeyReadNext(s, kFile, 1, 4); },
       Msg(kReadNext, kFile, 1, 0, 4, TestKey("b")), 0},
      {"two steps back", [](SrvSession* s) { PutEntry(s, "f"); return ReqKeyReadNext(s, kFile, -2, 4); },
       Msg(kReadNext, kFile, uint32_t(-2), 0, 4, TestKey("f")), 0},
      {"step before the first", [](SrvSession* s) { PutEntry(s, "b"); return ReqKeyReadNext(s, kFile, -1, 4); },
       Msg(kReadNext, kFile, uint32_t(-1), 0, 4, TestKey("b")), 5},
      {"key position", [](SrvSession* s) { PutEntry(s, "d"); return ReqKeyPosition(s, kFile, 0, 300); },
       Msg(0x87, kFile, 300, 0, 0, TestKey("d")), kWantValue},
      {"counter query", [](SrvSession* s) { int32_t v = 0; return ReqFileCounter(s, kFile, 0, &v); },
       Msg(0x7E, kFile), 0},
      {"clear an empty file", [](SrvSession* s) { return ReqFileClear(s, kEmptyFile); }, Msg(0x7C, kEmptyFile), 0},
      {"backup window too long", [](SrvSession* s) { return ReqBackupStart(s, 721); },
       Msg(kBackupWindow, 0, 721), 2},
      {"command 188", [](SrvSession* s) { int32_t v = 5; return ReqCmd188(s, kFile, &v); },
       Msg(0xBC, kFile, 5), 0},
      {"size of area file 1",
       [](SrvSession* s) { uint32_t v = 0; char n[300]; return ReqAreaFileInfo(s, 1, 0, &v, n, sizeof n); },
       Msg(kFileInfo, 0, 1), 0},
      {"configured name of file 2",
       [](SrvSession* s) { uint32_t v = 0; char n[300]; return ReqAreaFileInfo(s, 2, 1, &v, n, sizeof n); },
       Msg(kFileInfo, 0, 2, 1), 0},
      {"no area file 5",
       [](SrvSession* s) { uint32_t v = 0; char n[300]; return ReqAreaFileInfo(s, 5, 0, &v, n, sizeof n); },
       Msg(kFileInfo, 0, 5), 2},
      {"no such user", [](SrvSession* s) { ReqUserRec u; return ReqUserInfo(s, 65000, 0, &u); },
       Msg(kUserInfo, 0, 65000), 5},
  };
  std::vector<Seen> seen(cases.size());
  Job(c, [&](SrvSession* s) {
    for (size_t i = 0; i < cases.size(); ++i) seen[i] = Reply(s, cases[i].call(s));
  });
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.what);
    TestDbReply r = c.Request(k.tcp);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.status, seen[i].status);
    EXPECT_EQ(r.value, seen[i].value);
    EXPECT_EQ(r.payload, seen[i].data);
    EXPECT_EQ(k.want == kWantValue ? int(r.value) : k.want, seen[i].result);
  }
}

// Statuses of a handler plugged in for the test, each through ReqExecute:
// the results, the lock holder, the one report per error, and the 10 of a
// request that the server unwound (a deadlock victim's).
std::atomic<int> gStatusCalls{0};
void StatusHandler(SrvInstance*, SrvSession* s, uint16_t) {
  ++gStatusCalls;
  s->word = 4711;
  if (s->value == -1) throw cSrvAbort{kSrvUnwindLockWait, 0, 0};
  s->status = uint16_t(s->value);
  s->value = 77;
}
// A listed code: its own handler (the filtered read) gives way to the
// test's for the scope of a Plugged.
constexpr uint8_t kStandIn = 0xA0;

TEST_F(ReqIf, StatusesMapToResultsAndErrorsAreReportedOnce) {
  TestDbClient& c = Client();
  const std::string report = dir_.File("report.err");
  ASSERT_EQ(1, SysErrSetFileName(report.c_str()));
  Plugged plug(kStandIn, StatusHandler);
  ASSERT_EQ(1, plug.set);
  ASSERT_NE(nullptr, plug.was) << "the code has its own handler";
  struct Case {
    int32_t status;   // -1: the request is unwound with 32
    int want;
    bool reported;
  } const kCases[] = {
      {0, 0, false},          {0x0100, 2, false},     {0x0300, 3, false},   {0x4100, 4, false},
      {0x0900, 5, false},     {0x8100, 5, false},     {0x4B00, 5, false},   {0x1000, 1, false},
      {0x1400, 1, false},     {0x0400, 6, false},     {0x2400, 6, false},   {0x2000, 7, false},
      {0x0800, 0, false},     {253, 0, false},        {10, -820, true},     {12, -822, true},
      {15, -825, true},       {60, -826, true},       {0x0110, -826, true}, {-1, 10, true},
  };
  struct Got {
    int result;
    uint16_t holder;
    int32_t depth;
  };
  std::vector<Got> got;
  Job(c, [&](SrvSession* s) {
    for (const Case& k : kCases) {
      s->lockHolderId = 0;
      s->transDepth = 3;
      SrvHdr(s->con.buf)->value = uint32_t(k.status);
      const int r = ReqExecute(s, kStandIn, kReqLenNone, 1, 0);
      got.push_back({r, s->lockHolderId, s->transDepth});
    }
    s->transDepth = 0;
  });
  SysErrSetFileName(nullptr);
  ASSERT_EQ(std::size(kCases), got.size());
  int reports = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const Case& k = kCases[i];
    SCOPED_TRACE(testing::Message() << "status " << k.status);
    EXPECT_EQ(k.want, got[i].result);
    EXPECT_EQ(k.want == 1 ? 4711 : 0, got[i].holder) << "the reply word, unchanged";
    EXPECT_EQ(k.status == -1 ? 0 : 3, got[i].depth);
    reports += k.reported;
  }
  EXPECT_EQ(int(std::size(kCases)), gStatusCalls.load()) << "each sent once";
  // One report entry per error: a heading, then the text indented.
  std::ifstream in(report, std::ios::binary);
  int entries = 0;
  for (std::string l; std::getline(in, l);) entries += l.rfind("    ", 0) == 0;
  EXPECT_EQ(reports, entries);
}

// The header as ReqExecute completes it: own user number and slot, the
// options, and the length by each length mode.
struct HeaderSeen {
  uint16_t user, slot, options;
  uint32_t length;
};
std::vector<HeaderSeen> gHeaders;
void HeaderHandler(SrvInstance*, SrvSession* s, uint16_t options) {
  const SrvReqHeader* h = SrvHdr(s->con.buf);
  gHeaders.push_back({h->user, h->slot, options, h->length});
}

TEST_F(ReqIf, TheHeaderIsCompleted) {
  TestDbClient& c = Client();
  Plugged plug(kStandIn, HeaderHandler);
  ASSERT_EQ(1, plug.set);
  gHeaders.clear();
  struct Case {
    uint32_t lenMode;
    uint32_t want;
  } const kCases[] = {
      {kReqLenNone, 32}, {kReqLenKey, 32 + 5 + 3}, {kReqLenEntry, 32 + 5 + 3 + 20},
      {7, 39},           {5000, 2080},            // cut to the buffer
  };
  uint16_t user = 0, slot = 0;
  Job(c, [&](SrvSession* s) {
    user = s->ownUserId;
    slot = s->ownSlot;
    uint16_t options = 0;
    for (const Case& k : kCases) {
      PutEntry(s, "key", std::string(20, 'd'));
      SrvHdr(s->con.buf)->user = 9999;   // whatever stands there is replaced
      EXPECT_EQ(0, ReqExecute(s, kStandIn, k.lenMode, 1, ++options));
    }
  });
  ASSERT_EQ(std::size(kCases), gHeaders.size());
  EXPECT_NE(0, user);
  for (size_t i = 0; i < gHeaders.size(); ++i) {
    SCOPED_TRACE(kCases[i].lenMode);
    EXPECT_EQ(user, gHeaders[i].user);
    EXPECT_EQ(slot, gHeaders[i].slot);
    EXPECT_EQ(i + 1, gHeaders[i].options);
    EXPECT_EQ(kCases[i].want, gHeaders[i].length);
  }
}

// A locked file (251) is sent again after 3 s, as first built: the
// handler here spoils the buffer each time and sees the request whole.
std::atomic<int> gLockedLeft{0};
std::vector<std::string> gLockedSeen;
void LockedHandler(SrvInstance*, SrvSession* s, uint16_t options) {
  const SrvReqHeader* h = SrvHdr(s->con.buf);
  gLockedSeen.push_back(std::to_string(s->value) + "/" + std::to_string(options) + "/" +
                        std::to_string(h->length) + "/" +
                        std::string(reinterpret_cast<const char*>(ReqData(s)), h->length - 32));
  std::memset(ReqData(s), '#', 64);
  s->replyLen = 64;
  s->value = 0;
  if (gLockedLeft-- > 0) s->status = kReqStFileLocked;
}

TEST_F(ReqIf, ALockedFileIsAskedAgainWithTheRequestAsBuilt) {
  TestDbClient& c = Client();
  Plugged plug(kStandIn, LockedHandler);
  ASSERT_EQ(1, plug.set);
  gLockedLeft = 2;
  gLockedSeen.clear();
  int result = -1;
  std::chrono::milliseconds took{};
  Job(c, [&](SrvSession* s) {
    PutEntry(s, "key", "data");
    SrvHdr(s->con.buf)->value = 99;
    const auto t0 = std::chrono::steady_clock::now();
    result = ReqExecute(s, kStandIn, kReqLenEntry, 1, 6);
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  });
  EXPECT_EQ(0, result);
  const std::string want = "99/6/44/" + TestEntry("key", "data");
  EXPECT_EQ(std::vector<std::string>(3, want), gLockedSeen);
  EXPECT_GE(took.count(), 5900) << "two waits of 3 s";
}

TEST_F(ReqIf, TransactionLevelsAreCounted) {
  TestDbClient& c = Client();
  ASSERT_EQ(kOk, c.CreateFile(kFile).status);
  std::vector<int> depth;
  std::vector<int> results;
  Job(c, [&](SrvSession* s) {
    auto step = [&](int r) {
      results.push_back(r);
      depth.push_back(s->transDepth);
    };
    step(ReqTransBegin(s));
    step(ReqTransBegin(s));
    step(InsertIn(s, kFile, "x", "1"));   // into the inner level
    step(ReqTransCommit(s));
    step(ReqTransRollback(s, 1));
    step(ReqTransCommit(s));   // at 0: sent, stays 0
    step(ReqTransBegin(s));
    step(ReqTransRollback(s, 0));
  });
  EXPECT_EQ(std::vector<int>(8, 0), results);
  EXPECT_EQ((std::vector<int>{1, 2, 2, 1, 0, 0, 1, 0}), depth);
  EXPECT_EQ(testdb::kEmpty, c.Read(kFile, "x").status) << "rolled back with all levels";
}

TEST_F(ReqIf, AdministrationRepliesAreUnpacked) {
  TestDbClient& c = Client();
  ASSERT_EQ(kOk, c.Identify(0, {"one", "two", "three", "four", "five", "six", "seven"}).status);
  ReqUserRec u{}, next{};
  int ru = -1, rn = -1, rj = -1, rt = -1, rf = -1;
  uint32_t jobUser = 0, fileKb = 0;
  char name[300] = {};
  SysDate date{};
  SysClock clock{};
  int64_t before = 0, after = 0;
  const uint32_t job = Job(c, [&](SrvSession* s) {
    ru = ReqUserInfo(s, c.user(), 0, &u);
    rn = ReqUserInfo(s, 0, 1, &next);
    // A call text shorter than 4 bytes still sends 4: the length field
    // says 4, so the new job's block holds all of them.
    uint8_t* d = ReqData(s);
    std::memcpy(d, "\x04\x00xy", 4);
    rj = ReqServerJob(s, 2, &jobUser);
    before = std::time(nullptr);
    rt = ReqServerTime(s, &date, &clock, 1, 0, 0);
    after = std::time(nullptr);
    rf = ReqAreaFileInfo(s, 1, 0, &fileKb, name, sizeof name);
  });
  ASSERT_EQ(0, ru);
  EXPECT_EQ(c.user(), u.userId);
  EXPECT_EQ(c.slot(), u.slotPlusOne);
  EXPECT_EQ(kSrvConTcp, u.kind);
  TestDbReply r = c.UserInfo(0, c.user());
  EXPECT_EQ(TestReplyU32(r, 36), u.loginTime);
  EXPECT_EQ(TestReplyU32(r, 44), u.lastRequest);
  EXPECT_LE(u.sinceLogin, TestReplyU32(r, 40));
  EXPECT_EQ(TestReplyTexts(r),
            (std::vector<std::string>{u.text1, u.text2, u.text3, u.text4, u.text5, u.text6, u.text7}));
  EXPECT_STREQ("three", u.text3);
  EXPECT_STREQ("seven", u.text7);
  ASSERT_EQ(0, rn) << "the next user above 0";
  EXPECT_TRUE(next.userId == c.user() || next.userId == job) << next.userId;

  EXPECT_EQ(0, rj);
  EXPECT_NE(0u, jobUser);
  for (int i = 0; i < 2000 && subJobs_.load() == 0; ++i) SysSleep(5);
  EXPECT_EQ(1, subJobs_.load());
  EXPECT_EQ(4u, subJobLen_.load());

  ASSERT_EQ(0, rt);
  const int64_t got = SysTimeDateClockToUnix(&date, &clock);
  EXPECT_GE(got, before - 1);
  EXPECT_LE(got, after + 1);

  ASSERT_EQ(0, rf);
  TestDbReply f = c.FileInfo(0, 1);
  EXPECT_EQ(f.value, fileKb);
  EXPECT_EQ(dir_.File("area") + ".ca1", name);
  EXPECT_EQ(f.payload.substr(2), name);
}

// Setting the machine's clock is refused before anything is sent.
TEST_F(ReqIf, TheServerTimeNeverSetsTheClock) {
  TestDbClient& c = Client();
  int r = 0;
  uint32_t sent = 0;
  Job(c, [&](SrvSession* s) {
    SysDate d{};
    SysClock k{};
    s->reqCountOn = 1;
    s->reqCount = 0;
    r = ReqServerTime(s, &d, &k, 1, 1, 1);
    sent = s->reqCount;
  });
  EXPECT_EQ(kReqErrClockRefused, r);
  EXPECT_EQ(0u, sent);
}

// The cells of the server information record come from the reply in the
// documented order; counters that move lie between two TCP replies.
TEST_F(ReqIf, ServerInformationCellsAreReordered) {
  TestDbClient& c = Client();
  Fill(c);
  for (int i = 0; i < 20; ++i) c.Read(kFile, "d");   // fixes outnumber misses
  auto cells = [](const TestDbReply& r) {
    std::vector<uint32_t> v(kReqServerInfoCells);
    for (int i = 0; i < kReqServerInfoCells; ++i) v[i] = TestReplyU32(r, 32 + 4 * i);
    return v;
  };
  const std::vector<uint32_t> r1 = cells(c.ServerInfo());
  ReqServerInfoRec rec{};
  int rr = -1;
  Job(c, [&](SrvSession* s) { rr = ReqServerInfo(s, &rec); });
  const std::vector<uint32_t> r2 = cells(c.ServerInfo());
  ASSERT_EQ(0, rr);
  auto u64 = [](uint32_t hi, uint32_t lo) { return uint64_t(hi) * 1000000000u + lo; };
  // Record pairs and the reply pairs they come from (64-bit counters).
  const int kPairs[][2] = {{7, 7},   {9, 9},   {11, 11}, {13, 13}, {16, 18},
                           {18, 16}, {20, 22}, {22, 20}};
  for (const auto& p : kPairs) {
    SCOPED_TRACE(p[0]);
    const uint64_t v = u64(rec.cell[p[0]], rec.cell[p[0] + 1]);
    EXPECT_LE(u64(r1[p[1]], r1[p[1] + 1]), v);
    EXPECT_GE(u64(r2[p[1]], r2[p[1] + 1]), v);
  }
  EXPECT_NE(u64(rec.cell[16], rec.cell[17]), u64(rec.cell[18], rec.cell[19]));
  for (int i : {0, 1, 2, 3, 15}) EXPECT_EQ(r1[i], rec.cell[i]) << i;
  EXPECT_EQ(r1[24], rec.cell[25]);
  const uint32_t bytes = SrvBe32(r1[25]);   // the 4 bytes as the reply carries them
  EXPECT_EQ(0, std::memcmp(&bytes, &rec.cell[24], 4));
}

// 0x6D through ReqUserKill: the password field is the one the server's
// password is compared with; the answer codes come back as results.
TEST_F(ReqIf, UserKillSendsThePasswordField) {
  TestDbClient& c = Client();
  TestDbClient& victim = Client();
  uint8_t field[kSrvPasswordSize];
  SrvCfgPasswordField("", field);
  EXPECT_EQ(std::string(kSrvPasswordSize, '\0'), std::string(reinterpret_cast<char*>(field), 24));
  SrvCfgPasswordField("geheim", field);
  const std::string plain = std::string("geheim") + std::string(14, ' ') + std::string(4, '\0');
  EXPECT_NE(plain, std::string(reinterpret_cast<char*>(field), 24)) << "mixed";
  EXPECT_EQ(std::string(4, '\0'), std::string(reinterpret_cast<char*>(field) + 20, 4));
  ASSERT_EQ(0, SrvCfgPasswordSet(field));
  struct Case {
    const char* what;
    uint32_t user;
    uint16_t slot;
    const char* password;
    int want;
  };
  const uint16_t slot = uint16_t(victim.slot() - 1);
  const std::vector<Case> cases = {
      {"wrong password", victim.user(), slot, "geheim2", kSrvAdmKillBadPassword},
      {"no password", victim.user(), slot, nullptr, kSrvAdmKillBadPassword},
      {"no such user", 65000, slot, "geheim", kSrvAdmKillNoUser},
      {"other slot", victim.user(), uint16_t(slot + 1), "geheim", kSrvAdmKillSlotDiffers},
      {"ended", victim.user(), slot, "geheim", 0},
  };
  std::vector<int> got;
  Job(c, [&](SrvSession* s) {
    for (const Case& k : cases) got.push_back(ReqUserKill(s, k.user, k.slot, k.password));
    got.push_back(ReqUserKill(s, s->userId, s->slot, "geheim"));
  });
  ASSERT_EQ(cases.size() + 1, got.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].want, got[i]) << cases[i].what;
  EXPECT_EQ(kSrvAdmKillSelf, got.back());
  EXPECT_FALSE(victim.Read(kFile, "a").ok()) << "the victim's connection is closed";
  // A TCP client sending the same field is answered the same.
  TestDbClient& other = Client();
  EXPECT_EQ(uint32_t(kSrvAdmKillNoUser),
            c.KillUser(65000, other.slot(), std::string(reinterpret_cast<char*>(field), 24)).value);
  SrvCfgPasswordField("geheim2", field);
  EXPECT_EQ(uint32_t(kSrvAdmKillBadPassword),
            c.KillUser(other.user(), other.slot(), std::string(reinterpret_cast<char*>(field), 24)).value);
}

// A file lock that a TCP client holds in its transaction: the job's insert
// answered 251 is sent again every 3 s until the lock is gone.
class ReqLock : public ReqIf {
 protected:
  // The data structure of two described files (structtest::Spec) with
  // their trees, made by c.
  void Describe(TestDbClient& c) {
    ASSERT_EQ(kOk, c.CreateFile(kStructFile).status);
    for (uint16_t t : {80, 81, 82, 84, 90, 91}) ASSERT_EQ(kOk, c.CreateFile(t).status) << t;
    ASSERT_EQ(kOk, c.Begin().status);
    for (const StructBuildEntry& e : StructBuildEntries(StructBuildParts(structtest::Spec())))
      ASSERT_EQ(kOk, c.Insert(kStructFile, e.key, e.data).status);
    ASSERT_EQ(kOk, c.Commit().status);
  }
  // holder begins a transaction and locks file 80.
  void Lock(TestDbClient& holder) {
    ASSERT_EQ(kOk, holder.Begin().status);
    TestDbReply r = holder.LockFile(80, 0, 1);
    ASSERT_EQ(kOk, r.status);
    ASSERT_EQ(0u, r.value);
  }
};

TEST_F(ReqLock, AFileLockIsWaitedOut) {
  TestDbClient& c = Client();
  TestDbClient& holder = Client();
  Describe(c);
  Lock(holder);
  EXPECT_EQ(kFileIsLocked, c.Insert(80, "k", "tcp").status) << "a client is answered at once";
  std::atomic<bool> sending{false};
  std::thread release([&] {
    while (!sending.load()) SysSleep(1);
    SysSleep(7000);
    EXPECT_EQ(kOk, holder.LockFile(0, 0, 0).status);
    EXPECT_EQ(kOk, holder.Commit().status);
  });
  int result = -1;
  uint32_t sends = 0;
  std::chrono::milliseconds took{};
  Job(c, [&](SrvSession* s) {
    s->reqCountOn = 1;
    s->reqCount = 0;
    const auto t0 = std::chrono::steady_clock::now();
    sending = true;
    result = InsertIn(s, 80, "k", "job");
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    sends = s->reqCount;
  });
  release.join();
  EXPECT_EQ(0, result);
  EXPECT_EQ(4u, sends);
  EXPECT_GE(took.count(), 8900);
  EXPECT_EQ("job", c.Read(80, "k").data);
}

// The session's end during that wait (0x6D ends it, the area closes, the
// server stops) ends the job at once, without another send.
TEST_F(ReqLock, TheSessionsEndEndsTheWait) {
  enum End { kKill, kCloseArea, kStopServer };
  struct Case {
    const char* what;
    End end;
  } const kCases[] = {{"ended by 0x6D", kKill}, {"the area closes", kCloseArea},
                      {"the server stops", kStopServer}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    TestDbClient& c = Client();
    TestDbClient& holder = Client();
    if (k.end == kKill) Describe(c);   // later rounds find it made
    Lock(holder);
    std::atomic<int> sent{0};
    std::atomic<bool> returned{false};
    const uint32_t attached = entry_->attached.load();
    const uint32_t job = Job(
        c,
        [&](SrvSession* s) {
          s->reqCountOn = 1;
          struct Count {
            SrvSession* s;
            std::atomic<int>* sent;
            ~Count() { *sent = int(s->reqCount); }
          } count{s, &sent};
          InsertIn(s, 80, "k", "job");
          returned = true;
        },
        false);
    ASSERT_NE(0u, job);
    ASSERT_TRUE(WaitAttached(attached + 1));
    SysSleep(500);   // inside its first wait
    const auto t0 = std::chrono::steady_clock::now();
    std::thread stop;
    if (k.end == kStopServer) {
      stop = std::thread([] { SrvStop(); });
      started_ = false;
    } else if (k.end == kCloseArea) {
      cSysMutexGuard t(gSrvAreaTable.mutex);
      entry_->stopRequest = 1;
      SysEventSet(entry_->wake);
    } else {
      uint8_t zero[kSrvPasswordSize] = {};
      ASSERT_EQ(0, SrvCfgPasswordSet(zero));
      // The slot of a job is not known to the client: ask the server.
      TestDbReply slot = c.UserSlot(job);
      TestDbReply r = c.KillUser(job, uint16_t(slot.value), std::string(24, '\0'));
      EXPECT_EQ(0u, r.value);
    }
    ASSERT_TRUE(WaitLeft(20000));
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(waited, std::chrono::milliseconds(2500)) << "not after the 3 s step";
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(1, sent.load());
    if (k.end == kStopServer) {
      stop.join();
      clients_.clear();
    } else if (k.end == kCloseArea) {
      for (int i = 0; i < 2000 && entry_->state.load() != kSrvAreaClosed; ++i) SysSleep(10);
      EXPECT_EQ(kSrvAreaClosed, entry_->state.load());
      clients_.clear();
    } else {
      EXPECT_TRUE(WaitAttached(attached));
      EXPECT_EQ(kOk, holder.LockFile(0, 0, 0).status);
      EXPECT_EQ(kOk, holder.Commit().status);
      clients_.clear();
      ASSERT_TRUE(WaitAttached(0));
    }
  }
}

// An aborting error inside a job's in-process request: the job ends, its
// levels are rolled back and its count cleared, and a client writes the
// same keys at once.
TEST_F(ReqIf, AnAbortInsideARequestLeavesNoLockAndNoLevel) {
  allowedLog_ = {kSrvMsgKeyLength};
  TestDbClient& c = Client();
  ASSERT_EQ(kOk, c.CreateFile(kFile).status);
  std::atomic<int> depthAtUnwind{-1};
  std::atomic<bool> returned{false};
  std::vector<int> results;
  Job(c, [&](SrvSession* s) {
    struct Probe {
      SrvSession* s;
      std::atomic<int>* depth;
      ~Probe() { *depth = s->transDepth; }
    } probe{s, &depthAtUnwind};
    results.push_back(ReqTransBegin(s));
    results.push_back(ReqTransBegin(s));
    for (const char* k : {"k1", "k2", "k3"}) results.push_back(InsertIn(s, kFile, k, "job"));
    InsertIn(s, kFile, "", "", 5);   // key length 0: the request aborts
    returned = true;
  });
  EXPECT_EQ(std::vector<int>(5, 0), results);
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(0, depthAtUnwind.load());
  for (const char* k : {"k1", "k2", "k3"}) {
    TestDbReply r = c.Insert(kFile, k, "tcp");
    EXPECT_EQ(kOk, r.status) << k;
    EXPECT_EQ(0, r.waiting) << "no wait behind the job's transaction";
  }
  EXPECT_EQ("tcp", c.Read(kFile, "k2").data);
}

// A record lock held by a TCP client: a read that meets it gives 1 with
// that client's user number in lockHolderId, exactly as the reply word
// carries it, and ReqUserInfo on it finds the holder.
TEST_F(ReqIf, ALockedRecordNamesItsHolder) {
  TestDbClient& c = Client();
  TestDbClient& holder = Client();
  Fill(c);
  ASSERT_EQ(kOk, holder.Read(kFile, "d", kLockExclusive).status);
  int read = -1, info = -1;
  uint16_t lockHolder = 0;
  ReqUserRec u{};
  Seen seen;
  Job(c, [&](SrvSession* s) {
    PutEntry(s, "d");
    read = ReqKeyRead(s, kFile, kLockExclusive);
    seen = Reply(s, read);
    lockHolder = s->lockHolderId;
    info = ReqUserInfo(s, s->lockHolderId, 0, &u);
  });
  EXPECT_EQ(kReqLocked, read);
  EXPECT_EQ(holder.user(), lockHolder);
  ASSERT_EQ(0, info);
  EXPECT_EQ(holder.user(), u.userId);
  TestDbReply r = c.Read(kFile, "d", kLockExclusive);
  EXPECT_EQ(kRecLocked, r.status);
  EXPECT_EQ(holder.user(), r.word);
  EXPECT_EQ(r.status, seen.status);
  EXPECT_EQ(r.payload, seen.data);
}

// Records of a described file through ReqRecInsert, ReqRecUpdate and
// ReqRecDelete, and the same by a TCP client: the same statuses, and the
// data tree holds what each wrote.
class ReqRecords : public ReqLock {
 protected:
  // A record of file 90 (structtest::Spec: ref int32, d double, t time,
  // w word), as one part: the leaf entry of part 0 of record id.
  static std::string Data(int32_t ref, uint16_t w) {
    std::string d;
    auto le = [&](uint64_t v, int n) {
      for (int i = 0; i < n; ++i) d += char(v >> (8 * i));
    };
    le(1, 2);
    le(4, 2);
    le(uint32_t(ref), 4);
    le(0, 8);
    le(0x05000C0C, 4);
    le(w, 2);
    return d;
  }
  static std::string Part(int32_t id, const std::string& data) {
    return TestEntry(TestRecordKey(id, 0), std::string(1, '\0') + data);
  }
};

TEST_F(ReqRecords, RecordWrappersAgreeWithATcpClient) {
  TestDbClient& c = Client();
  Describe(c);
  struct Got {
    int insert, lock, update, notOwn, insert2, remove;
    uint32_t id, id2;
    uint16_t notOwnStatus;
  } g{};
  Job(c, [&](SrvSession* s) {
    auto put = [&](const std::string& e) { std::memcpy(ReqData(s), e.data(), e.size()); };
    put(Part(0, Data(1, 10)));
    g.insert = ReqRecInsert(s, 90, &g.id, 0, 0);
    put(TestKey(TestRecordKey(int32_t(g.id), 0)));
    g.lock = ReqKeyRead(s, 90, kLockExclusive);
    put(Part(int32_t(g.id), Data(1, 11)));
    g.update = ReqRecUpdate(s, 90, g.id, 0, 0);   // 0: the lock goes at the end
    put(Part(int32_t(g.id), Data(1, 12)));
    g.notOwn = ReqRecUpdate(s, 90, g.id, 0, 0);
    g.notOwnStatus = SrvHdr(s->con.buf)->status;
    put(Part(0, Data(2, 20)));
    g.insert2 = ReqRecInsert(s, 90, &g.id2, 1, 0);   // the direct form
    put(Part(int32_t(g.id2), Data(2, 20)));
    g.remove = ReqRecDelete(s, 90, g.id2, 0);
  });
  EXPECT_EQ(0, g.insert);
  EXPECT_NE(0u, g.id);
  EXPECT_EQ(0, g.lock);
  EXPECT_EQ(0, g.update);
  EXPECT_EQ(kReqNotOwn, g.notOwn) << "the update released the lock";
  EXPECT_EQ(0, g.insert2);
  EXPECT_NE(g.id, g.id2);
  EXPECT_EQ(0, g.remove);
  // The TCP client's same steps.
  TestDbReply ins = c.InsertRecord(90, Data(3, 30));
  ASSERT_EQ(kOk, ins.status);
  ASSERT_EQ(kOk, c.LockRecord(90, int32_t(ins.value), kLockExclusive).status);
  EXPECT_EQ(kOk, c.UpdateRecord(90, int32_t(ins.value), Data(3, 31)).status);
  EXPECT_EQ(g.notOwnStatus, c.UpdateRecord(90, int32_t(ins.value), Data(3, 32)).status);
  TestDbReply ins2 = c.InsertRecord(90, Data(4, 40), kLockNone, true);
  ASSERT_EQ(kOk, ins2.status);
  EXPECT_EQ(kOk, c.DeleteRecord(90, int32_t(ins2.value)).status);
  // What each wrote.
  TestDbReply a = c.Read(90, TestRecordKey(int32_t(g.id), 0));
  EXPECT_EQ(kOk, a.status);
  EXPECT_EQ(std::string(1, '\0') + Data(1, 11), a.data);
  TestDbReply b = c.Read(90, TestRecordKey(int32_t(ins.value), 0));
  EXPECT_EQ(std::string(1, '\0') + Data(3, 31), b.data);
  for (uint32_t gone : {g.id2, ins2.value})
    EXPECT_NE(TestRecordKey(int32_t(gone), 0), c.Read(90, TestRecordKey(int32_t(gone), 0)).key);
}

// The condition-list wrappers on the real handlers, and the same requests
// of a TCP client on the same data: a list of chain C on kFile (keys b, d,
// f, h, j; d, f and h pass), filtered reads, a read of a result set with
// the follow-up 164 (it needs bit 0, the result-set flag, so it never
// comes with a list), a count and a skip, the free; afterwards the list id
// is unknown to both.
TEST_F(ReqRecords, ConditionWrappersAgreeWithATcpClient) {
  allowedLog_ = {kRecSelErrBadData};
  TestDbClient& c = Client();
  Fill(c);
  for (const char* k : {"h", "j"}) ASSERT_EQ(kOk, c.Insert(kFile, k, std::string("=") + k).status);
  Describe(c);
  std::vector<std::string> ids;
  for (int i = 1; i <= 2; ++i) {
    TestDbReply r = c.InsertRecord(90, Data(i, uint16_t(10 * i)));
    ASSERT_EQ(kOk, r.status);
    ids.push_back(TestRecordKey(int32_t(r.value), 0).substr(0, 4));
  }
  const uint32_t root = c.NewResultSet().value2;
  ASSERT_NE(0u, root);
  for (const std::string& id : ids) {
    TestMsg m = Msg(0x8E, kTempTree);
    m.value2 = root;
    m.payload = TestKey(id);
    ASSERT_EQ(kOk, c.Request(m).status);
  }
  const std::string lowest = std::min(ids[0], ids[1]);

  constexpr int32_t kList = 7;
  constexpr uint32_t kFollow = 1u << 16;
  constexpr int32_t kAnyValue = -1;
  auto pre = [](const char* t) { return reinterpret_cast<const uint8_t*>(t); };
  // What a wrapper gives beyond the reply: the match flag of a read, the
  // key entry of the follow-up, the count written back.
  struct Out {
    int matched = -1;
    std::string key;
    int32_t count = kAnyValue;
  };
  struct Case {
    const char* what;
    std::function<int(SrvSession*, Out*)> call;
    std::function<TestDbReply(TestDbClient&, Out*)> tcp;
    int want;
    int32_t wantValue;   // kAnyValue: only agreement
  };
  auto read = [](const char* key, int16_t steps, uint32_t flags, int32_t v2, uint16_t file,
                 uint16_t keyNo, const char* prefix) {
    return [=](SrvSession* s, Out* o) {
      PutEntry(s, key);
      uint8_t k[kReqKeyEntryMax] = {};
      const int r = ReqRecRead(s, file, keyNo, v2, steps, flags, 4,
                               reinterpret_cast<const uint8_t*>(prefix),
                               uint8_t(prefix ? std::strlen(prefix) : 0), k, &o->matched);
      if (k[0] != 0) o->key.assign(reinterpret_cast<char*>(k), 5u + k[0]);
      return r;
    };
  };
  auto tcpRead = [](const char* key, int32_t steps, uint8_t a, uint32_t v2, uint16_t file,
                    uint16_t keyNo, const char* prefix) {
    return [=](TestDbClient& t, Out*) {
      return t.SelRead(file, keyNo, key, steps, a, 0, v2, prefix != nullptr, prefix ? prefix : "");
    };
  };
  auto count = [](const char* from, const char* to, uint8_t mode, int32_t n) {
    return [=](SrvSession* s, Out* o) {
      PutEntry(s, from);
      o->count = n;
      return ReqRecCount(s, kFile, kList, &o->count, mode, reinterpret_cast<const uint8_t*>(to),
                         uint8_t(std::strlen(to)), 5);
    };
  };
  auto tcpCount = [](const char* from, const char* to, uint8_t mode, int32_t n) {
    return [=](TestDbClient& t, Out*) { return t.SelSkip(kFile, 0, from, to, mode, n, kList, 5); };
  };
  const uint8_t list = kRdListC, set = kRdSet | kRdLowest | kRdRecord;
  const std::vector<Case> cases = {
      {"create the list",
       [](SrvSession* s, Out*) {
         const uint8_t widths[32] = {kRecSelWidthText};
         return ReqFilterCreate(s, kFile, kList, 1, widths);
       },
       [](TestDbClient& t, Out*) { return t.SelCreate(kSelCreateC, kFile, {0}, kList); }, 0,
       kList},
      {"add field 1 >= c",
       [&](SrvSession* s, Out*) { return ReqFilterAdd(s, 1, kRecSelGe, kRecSelAnd, kList, pre("c"), 1); },
       [](TestDbClient& t, Out*) { return t.SelAdd(kSelAddC, 1, kRecSelGe, kRecSelAnd, "c", kList); },
       0, kAnyValue},
      {"add field 1 < j",
       [&](SrvSession* s, Out*) { return ReqFilterAdd(s, 1, kRecSelLt, kRecSelAnd, kList, pre("j"), 1); },
       [](TestDbClient& t, Out*) { return t.SelAdd(kSelAddC, 1, kRecSelLt, kRecSelAnd, "j", kList); },
       0, kAnyValue},
      {"the lowest that passes", read("", 0, list | kRdLowest, kList, kFile, kFile, nullptr),
       tcpRead("", 0, list | kRdLowest, kList, kFile, kFile, nullptr), 0, 1},
      {"two steps over f to h", read("d", 2, list, kList, kFile, kFile, nullptr),
       tcpRead("d", 2, list, kList, kFile, kFile, nullptr), 0, 1},
      {"no passing key after h", read("h", 1, list, kList, kFile, kFile, nullptr),
       tcpRead("h", 1, list, kList, kFile, kFile, nullptr), kReqNothing, 0},
      {"a later step ends (0x200 alone)", read("f", 3, list, kList, kFile, kFile, nullptr),
       tcpRead("f", 3, list, kList, kFile, kFile, nullptr), 0, 1},
      {"by key e, prefix f matches", read("e", 0, list | kRdPrefix, kList, kFile, kFile, "f"),
       tcpRead("e", 0, list | kRdPrefix, kList, kFile, kFile, "f"), kReqGroup200, 1},
      {"by key e, prefix g misses", read("e", 0, list | kRdPrefix, kList, kFile, kFile, "g"),
       tcpRead("e", 0, list | kRdPrefix, kList, kFile, kFile, "g"), kReqGroup200, 0},
      {"a result set's record with the follow-up",
       read("", 0, set | kFollow, int32_t(root), 90, 91, nullptr),
       [=](TestDbClient& t, Out* o) {
         TestDbReply r = t.SelRead(90, 91, "", 0, set, 0, root);
         o->key = t.SelKey().payload;
         return r;
       },
       0, 1},
      {"count from the start", count("", "z", kSkCount | kSkListC, 0),
       tcpCount("", "z", kSkCount | kSkListC, 0), 0, 3},
      {"count from e to h", count("e", "h", kSkCount | kSkListC, 0),
       tcpCount("e", "h", kSkCount | kSkListC, 0), 0, 2},
      {"skip to the second that passes", count("", "", kSkWanted | kSkListC, 2),
       tcpCount("", "", kSkWanted | kSkListC, 2), 0, 2},
      {"free the list", [](SrvSession* s, Out*) { return ReqFilterFree(s, kList); },
       [](TestDbClient& t, Out*) { return t.SelFree(kSelFreeC, kList); }, 0, kAnyValue},
  };
  std::vector<Seen> seen(cases.size());
  std::vector<Out> outs(cases.size());
  uint32_t listsLeft = 99;
  std::atomic<bool> returned{false};
  Job(c, [&](SrvSession* s) {
    for (size_t i = 0; i < cases.size(); ++i) seen[i] = Reply(s, cases[i].call(s, &outs[i]));
    listsLeft = RecSelListCount(s, 2);
    PutEntry(s, "");
    ReqRecRead(s, kFile, kFile, kList, 0, list | kRdLowest, 4, nullptr, 0, nullptr, nullptr);
    returned = true;   // not reached: the freed list is unknown, the request aborts
  });
  EXPECT_EQ(0u, listsLeft);
  EXPECT_FALSE(returned.load());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.what);
    Out tcp;
    TestDbReply r = k.tcp(c, &tcp);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.status, seen[i].status);
    EXPECT_EQ(r.value, seen[i].value);
    EXPECT_EQ(r.payload, seen[i].data);
    EXPECT_EQ(k.want, seen[i].result);
    if (k.wantValue != kAnyValue) {
      EXPECT_EQ(uint32_t(k.wantValue), r.value);
    }
    if (outs[i].matched != -1) {
      EXPECT_EQ(int32_t(r.value) > 0, outs[i].matched != 0) << "the match flag";
    }
    if (outs[i].count != kAnyValue) {
      EXPECT_EQ(int32_t(r.value), outs[i].count) << "the count written back";
    }
    EXPECT_EQ(tcp.key, outs[i].key) << "the key entry of 164";
  }
  // What the reads found, as the TCP client saw it too.
  auto index = [&](const char* what) {
    size_t i = 0;
    while (i < cases.size() && std::strcmp(cases[i].what, what) != 0) ++i;
    return i;
  };
  auto keyOf = [&](const char* what) { return seen.at(index(what)); };
  std::string key, data;
  ASSERT_TRUE(TestEntrySplit(keyOf("the lowest that passes").data, &key, &data));
  EXPECT_EQ("d", key);
  ASSERT_TRUE(TestEntrySplit(keyOf("two steps over f to h").data, &key, &data));
  EXPECT_EQ("h", key);
  const Seen later = keyOf("a later step ends (0x200 alone)");
  EXPECT_EQ(kLaterEnd, later.status);
  ASSERT_TRUE(TestEntrySplit(later.data, &key, &data));
  EXPECT_EQ("h", key) << "the last good entry";
  ASSERT_TRUE(TestEntrySplit(keyOf("skip to the second that passes").data, &key, &data));
  EXPECT_EQ("f", key);
  // The follow-up: the reply stays the record's part 0, the key entry is
  // the result set's id that led to it.
  const Seen follow = keyOf("a result set's record with the follow-up");
  ASSERT_TRUE(TestEntrySplit(follow.data, &key, &data));
  EXPECT_EQ(lowest + '\0', key);
  EXPECT_EQ(TestKey(lowest), outs.at(index("a result set's record with the follow-up")).key);
  EXPECT_EQ(kErrorAbort, c.SelRead(kFile, kFile, "", 0, list | kRdLowest, 0, kList).error)
      << "the freed list is unknown";
}

// The follow-up of the record read (169 then 164), with stand-ins in place
// of both handlers for replies of the test's own: the key goes to the
// caller, the buffer is the reply of 169 again, also when 164 unwinds.
void StandIn169(SrvInstance*, SrvSession* s, uint16_t) {
  s->status = 0x0300;
  s->value = 1;
  const std::string e = TestEntry("rec", "part0");
  std::memcpy(ReqData(s), e.data(), e.size());
  s->replyLen = uint32_t(e.size());
}
void StandIn164(SrvInstance*, SrvSession* s, uint16_t) {
  const std::string e = TestKey("thekey");
  std::memcpy(ReqData(s), e.data(), e.size());
  s->replyLen = uint32_t(e.size());
  s->value = -5;
}

TEST_F(ReqIf, TheFollowUpReadLeavesTheReplyOf169) {
  allowedLog_ = {kSrvMsgBadCommand};
  TestDbClient& c = Client();
  Plugged read(0xA9, StandIn169), key(0xA4, StandIn164);
  ASSERT_EQ(1, read.set);
  ASSERT_EQ(1, key.set);
  ASSERT_NE(nullptr, read.was);
  ASSERT_NE(nullptr, key.was);
  const uint32_t kFollow = 1 | 1u << 16;
  struct Case {
    const char* what;
    uint32_t flags;
    uint16_t keyNo;
    bool keyOut;
    bool fetched;
  } const kCases[] = {
      {"follow-up", kFollow, 2, true, true},
      {"no bit 16", 1, 2, true, false},
      {"key number 0", kFollow, 0, true, false},
      {"no buffer", kFollow, 2, false, false},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    int result = -1, matched = -1;
    uint8_t key[kReqKeyEntryMax] = {};
    Seen after;
    Job(c, [&](SrvSession* s) {
      PutEntry(s, "start");
      result = ReqRecRead(s, kFile, k.keyNo, 0, 1, k.flags, 4,
                          reinterpret_cast<const uint8_t*>("pre"), 3, k.keyOut ? key : nullptr,
                          &matched);
      after = Reply(s, result);
    });
    EXPECT_EQ(3, result);
    EXPECT_EQ(1, matched);
    EXPECT_EQ(0x0300, after.status);
    EXPECT_EQ(TestEntry("rec", "part0"), after.data);
    EXPECT_EQ(k.fetched ? TestKey("thekey") : std::string(11, '\0'),
              std::string(reinterpret_cast<char*>(key), 11));
  }
  // 164 unwinds (no handler for the moment: an aborting error): the
  // buffer is put back before the job's frame sees it.
  SrvDispatchSetHandler(0xA4, nullptr);
  Seen atUnwind;
  std::atomic<bool> returned{false};
  Job(c, [&](SrvSession* s) {
    struct Probe {
      SrvSession* s;
      Seen* seen;
      ~Probe() { *seen = Reply(s, 0); }
    } probe{s, &atUnwind};
    uint8_t key[kReqKeyEntryMax];
    PutEntry(s, "start");
    ReqRecRead(s, kFile, 2, 0, 1, kFollow, 4, nullptr, 0, key, nullptr);
    returned = true;
  });
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(0x0300, atUnwind.status);
  EXPECT_EQ(TestEntry("rec", "part0"), atUnwind.data);
}

}  // namespace
