// The error-log writer on real files: every class and category in the line
// layout, argument forms, the area log and the server log, the header of a
// new file, the alert and error-box hooks, whole lines under concurrent
// writers, and the hot-standby log.
#include "srvcore/errlog.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/thread.h"
#include "srvcore/instance.h"
#include "srvcore/tests/logtest.h"
#include "srvcore/session.h"
#include "testing/child.h"
#include "testing/tempdir.h"

namespace {

using logtest::AfterStamp;
using logtest::Lines;
using logtest::TestArea;

// The hooks record what reached them.
std::mutex gHookMu;
std::vector<std::pair<std::string, uint32_t>> gAlerts;
std::vector<uint32_t> gBoxes;
std::vector<size_t> gBoxFileSize;   // size of the server log when the box came
std::string gBoxLog;

void RecordAlert(const char* path, uint32_t code) {
  std::lock_guard<std::mutex> l(gHookMu);
  gAlerts.emplace_back(path, code);
}

void RecordBox(SrvInstance*, SrvErrCode code) {
  std::lock_guard<std::mutex> l(gHookMu);
  gBoxes.push_back(code);
  std::error_code ec;
  auto n = std::filesystem::file_size(gBoxLog, ec);
  gBoxFileSize.push_back(ec ? 0 : size_t(n));
}

// Trees of the dictionary stand-in: 100 is file 12's own tree, 200 its
// second key tree, 0x30065 file 0x22's own tree (high bits kept).
int LookupTree(SrvInstance*, uint32_t tree, uint16_t* file, int* key) {
  switch (tree) {
    case 100: *file = 12; *key = 0; return 1;
    case 200: *file = 12; *key = 2; return 1;
    case 0x30065: *file = 0x22; *key = 0; return 1;
    default: return 0;
  }
}

class ErrLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(1, SrvSetServerDir(dir_.path().c_str()));
    gAlerts.clear();
    gBoxes.clear();
    gBoxFileSize.clear();
  }
  void TearDown() override {
    SrvLogSetAlertHook(nullptr);
    SrvLogSetTreeHook(nullptr);
    SrvLogSetInitErrorBoxHook(nullptr);
  }
  std::string ServerLog() const { return dir_.File("t52_serv.err"); }
  // The text after the stamp of the last line of the server log.
  std::string LastServerLine() const {
    auto lines = Lines(ServerLog());
    return lines.empty() ? "<empty>" : AfterStamp(lines.back());
  }
  TestTempDir dir_;
};

// One line of each class and each category, and every argument form.
TEST_F(ErrLog, LinesOfEachClassAndCategory) {
  struct Case {
    uint32_t code;
    int32_t a1, a2;
    const char* want;   // after the stamp
  };
  const Case kCases[] = {
      {0x10102, -1, -1, "    -    -   i   INIT      Service start requested"},
      {0x30201, -1, -1, "    -    -   i   REQUEST   Client communication: CRC enabled"},
      {0x110130, -1, -1, "    -    -   w   INIT      Hot-Standby service start failed"},
      {0x120301, -1, -1, "    -    -   w   DATA      Transaction Rollback started"},
      {0x140401, 5, -1, "    -    -   w   I/O       User logfile: open failed (code 5)"},
      {0x150510, -3, -1, "    -    -   w   SYSTEM    Failed to send alert mail (-3)"},
      {0x210113, -1, -1, "    -    -   S   INIT      Connection service initialization failed"},
      {0x330211, 99, -1, "    -    -   E1  REQUEST   Invalid asynchronous command received (99)"},
      {0x350501, 121, -1, "    -    -   E1  SYSTEM    Out of memory (121)"},
      {0x440413, 32, -1, "    -    -   E2  I/O       Transaction log: open failed (code 32)"},
      {0x520309, -7, -1, "    -    -   E3  DATA      Automatic Diagnosis & Recover failed (-7)"},
      {0x55060B, 17, 4, "    -    -   E3  SYSTEM    SegFreeMgr::prvAllocate (map allocate failed 17 4)"},
      {0x560600, 7, -9, "    -    -   E3  INTERNAL  generic 7 -9"},
      {0x560603, -1, -1, "    -    -   E3  INTERNAL  SegUnLock (underflow)"},
      // A reference without -2 leaves "%s" empty.
      {0x120305, 3, 4, "    -    -   w   DATA      Tree structure repaired "},
      // Unknown codes: the code itself; classes above 6 and categories 0 and
      // 7 and above show nothing.
      {0x123456, 1, 2, "    -    -   w   DATA      unspecified error 1193046"},
      {0x00700001, -1, -1, "    -    -       unspecified error 7340033"},
      {0x00070005, -1, -1, "    -    -   i     unspecified error 458757"},
      {0x00F00000, -1, -1, "    -    -       unspecified error 15728640"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code);
    SrvLogErrorArgs(nullptr, c.code, c.a1, c.a2);
    EXPECT_EQ(c.want, LastServerLine());
  }
  SrvLogError(nullptr, 0x10105);
  EXPECT_EQ("    -    -   i   INIT      Service stopped", LastServerLine());
  EXPECT_EQ(1u + std::size(kCases) + 1, Lines(ServerLog()).size());
}

// A line read back names the code it was written for: written lines of
// every form, lines of aborting codes as a session would have them, and
// what is no line of ours.
TEST_F(ErrLog, LinesReadBackToTheirCodes) {
  struct Written { uint32_t code; int32_t a1, a2; };
  const Written kWritten[] = {
      {0x10102, -1, -1}, {0x140401, 5, -1}, {0x150510, -3, -1}, {0x350501, 121, -1},
      {0x55060B, 17, -4}, {0x560603, -1, -1}, {0x120305, 100, -2}, {0x123456, 1, 2},
  };
  for (const Written& w : kWritten) {
    SCOPED_TRACE(testing::Message() << std::hex << w.code);
    SrvLogErrorArgs(nullptr, w.code, w.a1, w.a2);
    uint32_t codes[4] = {};
    const std::string line = Lines(ServerLog()).back();
    const int n = SrvLogLineCodes(line.c_str(), codes, 4);
    EXPECT_NE(std::end(codes), std::find(codes, codes + n, w.code)) << line;
  }
  struct Read { const char* line; std::vector<uint32_t> want; };
  const Read kRead[] = {
      {"27.12.2026  01.02.03      7  132   E1  REQUEST   Invalid command received (132)\r\n", {0x10330212}},
      {"27.12.2026  01.02.03      7  132   E2  DATA      Segment structure damaged (file 100)", {0x10420321}},
      {"27.12.2026  01.02.03      7  132   E2  DATA      Unexpected record write error (file 9 result 00fa)",
       {0x10420313}},
      // The same text in another class or category is another message.
      {"27.12.2026  01.02.03      7  132   E1  DATA      Segment structure damaged (file 100)", {}},
      {"27.12.2026  01.02.03      -    -   E3  INTERNAL  SegUnLock (underflow) extra", {}},
      {"27.12.2026  01.02.03      -    -   E3  INTERNAL  SegUnLock (underflow)", {0x560603}},
      {"Date        Time         ID  Ops   Cl  Type      Message", {}},
      {"", {}},
  };
  for (const Read& r : kRead) {
    SCOPED_TRACE(r.line);
    uint32_t codes[4] = {};
    const int n = SrvLogLineCodes(r.line, codes, 4);
    EXPECT_EQ(r.want, std::vector<uint32_t>(codes, codes + n));
  }
}

TEST_F(ErrLog, TreeReferenceForms) {
  TestArea area(dir_.File("area"));
  const std::string log = dir_.File("area.err");
  SrvLogErrorArgs(area.get(), 0x120305, 100, -2);   // no dictionary yet
  EXPECT_EQ("    -    -   w   DATA      Tree structure repaired (tree 100)",
            AfterStamp(Lines(log).back()));
  SrvLogSetTreeHook(LookupTree);
  struct Case {
    int32_t tree;
    const char* want;
  } const kCases[] = {
      {100, "    -    -   w   DATA      Tree structure repaired (file 12)"},
      {200, "    -    -   w   DATA      Tree structure repaired (file 12, key 2)"},
      {0x30065, "    -    -   w   DATA      Tree structure repaired (file 196642)"},
      {999, "    -    -   w   DATA      Tree structure repaired (tree 999)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tree);
    SrvLogErrorArgs(area.get(), 0x120305, c.tree, -2);
    EXPECT_EQ(c.want, AfterStamp(Lines(log).back()));
  }
  // Without an area there is no dictionary to ask.
  SrvLogErrorArgs(nullptr, 0x120305, 100, -2);
  EXPECT_EQ("    -    -   w   DATA      Tree structure repaired (tree 100)", LastServerLine());

  uint32_t number = 200;
  int key = -1;
  EXPECT_EQ(1, SrvLogTreeToFileKey(area.get(), &number, &key));
  EXPECT_EQ(12u, number);
  EXPECT_EQ(2, key);
  EXPECT_EQ(0, SrvLogTreeToFileKey(nullptr, &number, &key));
}

TEST_F(ErrLog, NewAreaNamesItsFile) {
  TestArea area(dir_.File("area"));
  std::snprintf(area->fileNames[0], kSrvAreaNameSize, "%s", "/data/area.ca1");
  std::snprintf(area->fileNames[2], kSrvAreaNameSize, "%s", "/data/x/area.ca3");
  const std::string log = dir_.File("area.err");
  struct Case {
    int32_t n;
    const char* want;
  } const kCases[] = {
      {1, "New data area created (/data/area.ca1)"},
      {3, "New data area created (/data/x/area.ca3)"},
      {2, "New data area created ()"},
      {0, "New data area created ()"},
      {9, "New data area created ()"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.n);
    SrvLogErrorArgs(area.get(), kSrvMsgAreaCreated, c.n, -1);
    EXPECT_EQ(std::string("    -    -   w   DATA      ") + c.want, AfterStamp(Lines(log).back()));
  }
}

// The session column shows the session whose slot the calling thread runs.
TEST_F(ErrLog, SessionColumnOfTheCallingThread) {
  TestArea area(dir_.File("area"));
  SrvSession s{};
  s.userId = 17;
  s.command = 0x82;
  area->sessions[5] = &s;
  area->threadIds[5] = SysThreadId();
  const std::string log = dir_.File("area.err");
  SrvLogErrorArgs(area.get(), 0x440413, 2, -1);
  EXPECT_EQ("   17  130   E2  I/O       Transaction log: open failed (code 2)",
            AfterStamp(Lines(log).back()));
  // Another thread of the same area has no session.
  std::thread([&] { SrvLogErrorArgs(area.get(), 0x440413, 3, -1); }).join();
  EXPECT_EQ("    -    -   E2  I/O       Transaction log: open failed (code 3)",
            AfterStamp(Lines(log).back()));
  // Nor does the server log, whatever the thread.
  SrvLogErrorArgs(nullptr, 0x440413, 4, -1);
  EXPECT_EQ("    -    -   E2  I/O       Transaction log: open failed (code 4)", LastServerLine());
}

TEST_F(ErrLog, AreaLogAndServerLog) {
  TestArea area(dir_.File("area"));
  SrvLogError(area.get(), 0x120307);
  SrvLogError(nullptr, 0x10103);
  SrvLogError(area.get(), 0x120308);
  auto areaLines = Lines(dir_.File("area.err"));
  auto serverLines = Lines(ServerLog());
  ASSERT_EQ(3u, areaLines.size());
  ASSERT_EQ(2u, serverLines.size());
  EXPECT_EQ(kSrvLogHeader, areaLines[0]);
  EXPECT_EQ("    -    -   w   DATA      Automatic Diagnosis & Recover started",
            AfterStamp(areaLines[1]));
  EXPECT_EQ("    -    -   w   DATA      Automatic Diagnosis & Recover finished",
            AfterStamp(areaLines[2]));
  EXPECT_EQ(kSrvLogHeader, serverLines[0]);
  EXPECT_EQ("    -    -   i   INIT      Service running", AfterStamp(serverLines[1]));
}

TEST_F(ErrLog, HeaderOnANewFileOnly) {
  // Missing file: header, CR LF, the entry.
  SrvLogError(nullptr, 0x10102);
  std::string all = logtest::ReadAll(ServerLog());
  EXPECT_EQ(0u, all.find("Date        Time         ID  Ops   Cl  Type      Message\r\n"));
  ASSERT_EQ(2u, Lines(ServerLog()).size());
  // Existing file: no header.
  SrvLogError(nullptr, 0x10103);
  auto lines = Lines(ServerLog());
  ASSERT_EQ(3u, lines.size());
  EXPECT_NE(kSrvLogHeader, lines[2]);
  EXPECT_EQ("\r\n", all.substr(all.size() - 2));
  // An existing empty file counts as new.
  const std::string base = dir_.File("empty");
  std::ofstream(base + ".err").close();
  TestArea area(base);
  SrvLogError(area.get(), 0x120301);
  lines = Lines(base + ".err");
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(kSrvLogHeader, lines[0]);
}

TEST_F(ErrLog, UnopenableFileLosesTheLineOnly) {
  SrvLogSetAlertHook(RecordAlert);
  TestArea area(dir_.File("missing/area"));   // directory does not exist
  SrvLogError(area.get(), 0x110150);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("missing")));
  ASSERT_EQ(1u, gAlerts.size());   // the alert still goes out
  EXPECT_EQ(dir_.File("missing/area.err"), gAlerts[0].first);
}

TEST_F(ErrLog, WarningsAndErrorsReachTheAlertManager) {
  SrvLogSetAlertHook(RecordAlert);
  TestArea area(dir_.File("area"));
  struct Case {
    bool area;
    uint32_t code;
    bool alert;
  } const kCases[] = {
      {false, 0x10102, false},    // i
      {false, 0x210113, false},   // S
      {false, 0x150510, false},   // the alert manager's own failure
      {false, 0x110130, true},    // w
      {true, 0x440413, true},     // E2, area log
      {true, 0x560600, true},     // E3
      {true, 0x00700001, true},   // class 7: neither i nor S
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code);
    gAlerts.clear();
    SrvLogErrorArgs(c.area ? area.get() : nullptr, c.code, 1, 2);
    if (!c.alert) {
      EXPECT_TRUE(gAlerts.empty());
      continue;
    }
    ASSERT_EQ(1u, gAlerts.size());
    EXPECT_EQ(c.area ? dir_.File("area.err") : ServerLog(), gAlerts[0].first);
    EXPECT_EQ(c.code, gAlerts[0].second);
  }
}

TEST_F(ErrLog, InitErrorBoxBeforeTheLine) {
  gBoxLog = ServerLog();
  SrvLogSetInitErrorBoxHook(RecordBox);
  SrvLogError(nullptr, 0x10102);    // i INIT: no box
  SrvLogError(nullptr, 0x210113);   // S INIT: box
  SrvLogError(nullptr, 0x350501);   // E1 SYSTEM: no box
  SrvLogError(nullptr, 0x21011A);   // S INIT: box
  ASSERT_EQ(2u, gBoxes.size());
  EXPECT_EQ(0x210113u, gBoxes[0]);
  EXPECT_EQ(0x21011Au, gBoxes[1]);
  // The box came while the file held only the lines before it.
  auto lines = Lines(ServerLog());
  ASSERT_EQ(5u, lines.size());
  size_t before = lines[0].size() + lines[1].size() + 4;
  EXPECT_EQ(before, gBoxFileSize[0]);
}

TEST_F(ErrLog, ServerDirectory) {
  EXPECT_EQ(dir_.path() + "/", SrvServerDir());
  EXPECT_EQ(1, SrvSetServerDir("C:\\srv\\"));
  EXPECT_STREQ("C:/srv/", SrvServerDir());
  EXPECT_EQ(0, SrvSetServerDir(std::string(256, 'x').c_str()));
  EXPECT_STREQ("C:/srv/", SrvServerDir());
}

// Threads of this process and another process write the server log at
// once: every line is whole and the header is there once.
TEST_F(ErrLog, ConcurrentWritersNeverInterleave) {
  constexpr int kThreads = 6, kPerThread = 150, kChildLines = 300;
  TestChild child = TestStartChild([&] {
    if (!TestChildWaitGo()) return 2;
    for (int i = 0; i < kChildLines; ++i) SrvLogErrorArgs(nullptr, 0x560600, 999, i);
    return 0;
  });
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) SrvLogErrorArgs(nullptr, 0x560600, t, i);
    });
  }
  child.Go();
  go = true;
  for (auto& th : threads) th.join();
  ASSERT_EQ(0, child.Wait());

  auto lines = Lines(ServerLog());
  ASSERT_EQ(size_t(1 + kThreads * kPerThread + kChildLines), lines.size());
  EXPECT_EQ(kSrvLogHeader, lines[0]);
  std::vector<int> seen(kThreads + 1, 0);
  const std::regex kLine(R"(    -    -   E3  INTERNAL  generic (\d+) (\d+))");
  for (size_t i = 1; i < lines.size(); ++i) {
    std::smatch m;
    std::string text = AfterStamp(lines[i]);
    ASSERT_TRUE(std::regex_match(text, m, kLine)) << "line " << i << ": " << lines[i];
    int who = std::stoi(m[1]);
    ++seen[who == 999 ? kThreads : who];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kPerThread, seen[t]);
  EXPECT_EQ(kChildLines, seen[kThreads]);
}

TEST_F(ErrLog, HotStandbyLog) {
  SrvLogSetAlertHook(RecordAlert);
  const std::string base = dir_.File("area");
  struct Case {
    uint32_t conn, code;
    int32_t a1, a2;
    const char* text;
    const char* want;
  } const kCases[] = {
      {0x1F, 0x70703, 0, 0, "10.0.0.5", "01f  i   master  Connect to 10.0.0.5"},
      {2, 0x80704, 0, 0, "host\r\nforged line", "002  i   slave   Connect from host  forged line"},
      {3, 0x70708, 42, 0, nullptr, "003  i   master  Synchronization completed (42 seconds)"},
      {0xABC, 0x188711, 10061, 0, "standby", "abc  w   slave   Connect to standby failed (10061)"},
      {4, 0x178715, 7, 8, nullptr, "004  w   master  Release mismatch (7 / 8)"},
      {5, 0x380724, 0, 0, "reset", "005  E1  slave   Connection lost (reset)"},
      {6, 0x300740, 0, 0, nullptr, "006  E1  Out of memory"},
      {7, 0x70999, 0, 0, nullptr, "007  i   master  unspecified error 2457"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    gAlerts.clear();
    SrvLogHsb(base.c_str(), c.conn, c.code, c.a1, c.a2, c.text);
    auto lines = Lines(base + ".hsb");
    EXPECT_EQ(kSrvHsbHeader, lines[0]);
    EXPECT_EQ(c.want, AfterStamp(lines.back()));
    uint32_t cls = SrvErrClass(c.code);
    if (cls == 0 || cls == 2) {
      EXPECT_TRUE(gAlerts.empty());
    } else {
      ASSERT_EQ(1u, gAlerts.size());
      EXPECT_EQ(base + ".hsb", gAlerts[0].first);
      EXPECT_EQ(c.code & ~0xF0000u, gAlerts[0].second);
    }
  }
  EXPECT_EQ(1 + std::size(kCases), Lines(base + ".hsb").size());
  // Without an area: the server's own file.
  SrvLogHsb(nullptr, 1, 0x7070A, 0, 0, nullptr);
  auto lines = Lines(dir_.File("t52_serv.hsb"));
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("Date        Time      CID  Cl  Type    Message", lines[0]);
  EXPECT_EQ("001  i   master  Data area closed", AfterStamp(lines[1]));
}

}  // namespace
