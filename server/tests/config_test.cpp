// config_test.cpp - the configuration file on real files: what small files
// load to, the legacy binary form and its conversion, the writer's fixed
// order, round trips of every key, and rewrites that fail.
#include "server/config.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engarea.h"
#include "foundation/file.h"
#include "foundation/thread.h"
#include "foundation/scrambler.h"
#include "server/alertmgr.h"
#include "srvcore/errlog.h"
#include "srvcore/instance.h"
#include "server/tests/cfgtest.h"
#include "testing/child.h"
#include "testing/tempdir.h"

namespace {

namespace fs = std::filesystem;

// Binary mode keeps "\r\n" and single '\n' bytes as the test wrote them. The stream is a
// temporary, so it is flushed and closed when the statement ends, before a load opens the same
// path.
void Put(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Reads in binary, so comparisons against the result are byte for byte. A file that cannot be
// opened gives an empty string, just like an empty file; tests that care about the difference ask
// fs::exists instead.
std::string Get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Shorthand for entry i of the global table, without a bounds check: i must be below
// gSrvAreaTable.count. A load builds the table anew, so the tests call E() again after one instead
// of keeping the reference.
SrvAreaEntry& E(uint32_t i) { return *gSrvAreaTable.entries[i]; }

// Ties the shared fixture to the configuration file in the test's own directory. The results of a
// load land in the globals gSrvAreaTable and gSrvSettings, which is where the tests look for them.
class Cfg : public CfgTestBase {
 protected:
  // The base class must run first because it sets the server directory from which SrvCfgPath() is
  // answered. The assertion makes sure that the file the tests write is the very one that
  // SrvCfgLoad and SrvCfgSave use.
  void SetUp() override {
    CfgTestBase::SetUp();
    ASSERT_EQ(path(), SrvCfgPath());
  }
  // The entries hang on a global table that outlives the fixture, so they are freed here;
  // otherwise they would be carried into the next test.
  void TearDown() override {
    CfgTestBase::TearDown();
    SrvCfgFreeEntries();
  }
  std::string path() const { return dir_.File(kSrvCfgFileName); }
  // Replaces the whole file, then returns the load's code: 0 on success, one of the kSrvCfgErr
  // values otherwise.
  uint32_t Load(const std::string& text) {
    Put(path(), text);
    return SrvCfgLoad();
  }
};

// ---- what small files load to ----

struct LoadCase {
  // Given to SCOPED_TRACE, so a failure tells which row of the table it came from.
  const char* name;
  std::string text;
  uint32_t rc;
  std::function<void()> check;   // when rc is 0
};

// The rows run one after another against the same globals, with no reset by the test. Rows that
// expect a default therefore also show that a load clears what the previous one left:
// "smtp.example" from the global settings row must be gone when a later row expects an empty mail
// server.
TEST_F(Cfg, SmallFilesLoadToTheirValues) {
  const std::string head = "[AreaTable]\r\n";
  const std::string area = head + "[Area]\r\n  <CA1='/data/a'>\r\n";
  const LoadCase kCases[] = {
      {"only the section", head, 0,
       [] {
         EXPECT_EQ(0u, gSrvAreaTable.count);
         EXPECT_EQ(1u, gSrvAreaTable.nextId);
       }},
      {"quoted name keeps its blanks", head + "[Area]\r\n  <Name = 'My  Area '>\r\n", 0,
       [] { EXPECT_STREQ("My  Area ", E(0).name); }},
      {"unquoted name loses them", head + "[Area]\n\t<Name = My  Area >\n", 0,
       [] { EXPECT_STREQ("MyArea", E(0).name); }},
      {"Area in brackets, angles and any case", head + "[Area]\n<Area>\n[aREA]\n<AREA=>\n", 0,
       [] {
         // Four spellings of the same section give four entries. Ids count from 1 in file order,
         // so index i has id i + 1 and the next free id is 5.
         ASSERT_EQ(4u, gSrvAreaTable.count);
         for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(i + 1, E(i).id);
         EXPECT_EQ(5u, gSrvAreaTable.nextId);
       }},
      {"values of a new entry when absent", area, 0,
       [] {
         // The area part holds just CA1, so everything else here is what a new entry starts with.
         // These values differ from the defaults used for a bad value in some keys, which the next
         // row shows.
         const SrvAreaEntry& e = E(0);
         EXPECT_EQ(512u, e.cache);
         EXPECT_EQ(1, e.transactionLog);
         EXPECT_EQ(180u, e.updateTime);
         EXPECT_EQ(2u, e.closeDelay);
         EXPECT_EQ(16u, e.procedureLimit);
         EXPECT_EQ(3u, e.hsbUpdateTime);
         EXPECT_EQ(3u, e.hsbConnectionTimeout);
         EXPECT_EQ(5u, e.hsbMessageTimeout);
         EXPECT_EQ(5u, e.hsbConnectionRetry);
         EXPECT_EQ(0, e.readOnly);
         EXPECT_STREQ("/data/a", e.ca[0]);
       }},
      {"out of range gives the key's default", area +
           "<Cache=100>\n<UpdateTime=59>\n<CloseDelay=43201>\n<TransactionLog=4>\n"
           "<HsbUpdateTime=0>\n<HsbMessageTimeout=61>\n<ProcedureLimit=-1>\n"
           "<AutoDiagStart=86400>\n<HsbConnectionRetry=16>\n",
       0,
       [] {
         // Several values sit one step outside what the following row accepts: 59 against 60 for
         // UpdateTime, 43201 against 43200 for CloseDelay, 4 against 3 for TransactionLog, 86400
         // against 86399 for AutoDiagStart. A value out of range is replaced and does not fail the
         // load.
         const SrvAreaEntry& e = E(0);
         EXPECT_EQ(512u, e.cache);
         EXPECT_EQ(180u, e.updateTime);
         EXPECT_EQ(2u, e.closeDelay);
         EXPECT_EQ(1, e.transactionLog);
         EXPECT_EQ(1u, e.hsbUpdateTime);       // the key's default, not the new entry's 3
         EXPECT_EQ(15u, e.hsbMessageTimeout);  // ... nor its 5
         EXPECT_EQ(16u, e.procedureLimit);
         EXPECT_EQ(0u, e.autoDiagStart);
         EXPECT_EQ(5u, e.hsbConnectionRetry);
       }},
      {"in range and the bounds themselves", area +
           "<Cache=1048576>\n<UpdateTime=60>\n<CloseDelay=43200>\n<TransactionLog=3>\n"
           "<AutoDiagStart=86399>\n<AutoDiag=1>\n<ReadOnly=1>\n<Protected=1>\n",
       0,
       [] {
         const SrvAreaEntry& e = E(0);
         EXPECT_EQ(1048576u, e.cache);
         EXPECT_EQ(60u, e.updateTime);
         EXPECT_EQ(43200u, e.closeDelay);
         EXPECT_EQ(3, e.transactionLog);
         EXPECT_EQ(86399u, e.autoDiagStart);
         EXPECT_EQ(1u, e.autoDiag);
         EXPECT_EQ(1, e.readOnly);
         EXPECT_EQ(1, e.isProtected);
       }},
      {"a key without '=' is 0 without the range check", area + "<Cache>\n<Name>\n", 0,
       [] {
         EXPECT_EQ(0u, E(0).cache);
         EXPECT_STREQ("", E(0).name);
       }},
      {"numbers as atoi reads them; overflow is out of range",
       area + "<Cache=2048KB>\n<UpdateTime=99999999999>\n<CloseDelay=+7>\n", 0,
       [] {
         // Reading stops at the first character that is no digit, so "2048KB" is 2048, and a
         // leading '+' is accepted. 99999999999 does not fit 32 bits; it must end as the default
         // 180 and not as some wrapped number.
         EXPECT_EQ(2048u, E(0).cache);
         EXPECT_EQ(180u, E(0).updateTime);
         EXPECT_EQ(7u, E(0).closeDelay);
       }},
      {"global settings", head +
           "<ProtocolCRC=1>\n<DebugOptions=1f>\n<TimeSync=0>\n<DcaLimit=64>\n"
           "<WinPosX=-20>\n<WinPosY=30>\n<AlertLines=12>\n<AlertMailServer='smtp.example'>\n"
           "<AlertTest=1>\n",
       0,
       [] {
         // DebugOptions is read as hexadecimal, so "1f" is 31, while "64" for DcaLimit is decimal.
         // The window position keeps its sign.
         EXPECT_EQ(1u, gSrvSettings.protocolCrc);
         EXPECT_EQ(0x1Fu, gSrvSettings.debugOptions);
         EXPECT_EQ(0u, gSrvSettings.timeSync);
         EXPECT_EQ(64u, gSrvSettings.dcaLimit);
         EXPECT_EQ(-20, gSrvSettings.winPosX);
         EXPECT_EQ(30, gSrvSettings.winPosY);
         EXPECT_EQ(12u, gSrvAreaTable.alert.lines);
         EXPECT_STREQ("smtp.example", gSrvAreaTable.alert.mailServer);
         EXPECT_EQ(1, gSrvAreaTable.alertTest);
         // The alert manager has them too.
         EXPECT_EQ(12u, SrvAlertGetLines(SrvAlertCurrent()));
         EXPECT_EQ("smtp.example", AlertText(SrvAlertGetMailServer));
       }},
      {"global limits", head + "<DcaLimit=15>\n<DebugOptions=80000000>\n<AlertDelay=61>\n", 0,
       [] {
         // Each value is just past a limit and falls back to its default. 80000000 is hexadecimal,
         // that is 2^31, which has the sign bit set in 32 bits and so counts as below zero.
         EXPECT_EQ(112u, gSrvSettings.dcaLimit);
         EXPECT_EQ(0u, gSrvSettings.debugOptions);   // negative as a signed number
         EXPECT_EQ(1u, gSrvAreaTable.alert.delay);
       }},
      {"ProtocolCRC also in an area part", area + "<ProtocolCRC=1>\n", 0,
       [] { EXPECT_EQ(1u, gSrvSettings.protocolCrc); }},
      {"backslashes become slashes", head +
           "[Area]\n<CA1='C:\\data\\a'>\n<CA2='\\\\srv\\share'>\n<TempPath='/tmp\\t'>\n", 0,
       [] {
         // The doubled backslashes are C++ escapes: the file holds C:\data\a and \\srv\share. The
         // last path holds a backslash followed by the letter t, not a tab, so it turns into
         // "/tmp/t".
         EXPECT_STREQ("C:/data/a", E(0).ca[0]);
         EXPECT_STREQ("//srv/share", E(0).ca[1]);
         EXPECT_STREQ("/tmp/t", E(0).tempPath);
       }},
      {"texts cut to the key's length", head + "[Area]\n<Name='" + std::string(200, 'n') +
           "'>\n<HsbAddress='" + std::string(60, 'h') + "'>\n",
       0,
       [] {
         // The cut is silent: the load still returns 0, with 127 of the 200 characters kept for
         // the name and 47 of the 60 for the address.
         EXPECT_EQ(std::string(127, 'n'), E(0).name);
         EXPECT_EQ(std::string(47, 'h'), E(0).hsbAddress);
       }},
      {"no items, empty items, unknown keys and reply items are skipped",
       "; a comment\n\n<>\n[]\n<Unknown=1>\n<?=3>\n" + head +
           "AreaTable\n<Nonsense>\n[Area\n<Cache=600\n<?=5>\n",
       0, [] { EXPECT_EQ(0u, gSrvAreaTable.count); }},
      {"backup windows", head + "[Area]\n<BackupEvent='22.30;90;135'>\n"
           "<BackupEvent='7.05;720;7x9'>\n<BackupEvent='8.00;721;1'>\n"
           "<BackupEvent='8.00;0;1'>\n<BackupEvent='24.00;10;1'>\n<BackupEvent='8.60;10;1'>\n"
           "<BackupEvent='8;10;1'>\n<BackupEvent='8.00'>\n<BackupEvent='9.00;15'>\n",
       0,
       [] {
         // A window is written as start, length in minutes and day digits, separated by ';'.
         // Accepted windows fill the slots in file order and malformed ones take none, so the slot
         // numbers below also prove which lines were refused.
         const SrvAreaEntry& e = E(0);
         EXPECT_EQ(22, e.backupStart[0].hour);
         EXPECT_EQ(30, e.backupStart[0].minute);
         EXPECT_EQ(90, e.backupMinutes[0]);
         // Day digit d sets bit d - 1. The digits 1, 3 and 5 give 1 + 4 + 16 = 0x15, and the 7 in
         // the next window gives 0x40.
         EXPECT_EQ(0x15, e.backupDays[0]);   // days 1, 3 and 5
         EXPECT_EQ(7, e.backupStart[1].hour);
         EXPECT_EQ(5, e.backupStart[1].minute);
         EXPECT_EQ(720, e.backupMinutes[1]);
         EXPECT_EQ(0x40, e.backupDays[1]);   // '9' and 'x' ignored
         // 721, 0, 24.00 and 8.60 are malformed; "8" is 8.00; no ';' at all is not.
         EXPECT_EQ(8, e.backupStart[2].hour);
         EXPECT_EQ(10, e.backupMinutes[2]);
         // The line '8.00' has no length, so no used slot comes of it: 9.00 follows directly after
         // the 8 o'clock window. 9.00 itself has a length but no days, which leaves its day mask
         // 0.
         EXPECT_EQ(9, e.backupStart[3].hour);
         EXPECT_EQ(15, e.backupMinutes[3]);
         EXPECT_EQ(0, e.backupDays[3]);
         EXPECT_EQ(0, e.backupMinutes[4]);
       }},
      {"a sixteenth window is dropped", [&] {
         // Sixteen windows starting at hours 0 to 15. The reader fills slots 0 to 14, so the one
         // for 15.00 is lost, yet the load succeeds; too many areas, by contrast, fail it.
         std::string t = head + "[Area]\n";
         for (int i = 0; i < 16; ++i) t += "<BackupEvent='" + std::to_string(i) + ".00;30;1'>\n";
         return t;
       }(),
       0,
       [] {
         for (int i = 0; i < 15; ++i) EXPECT_EQ(i, E(0).backupStart[i].hour);
         EXPECT_EQ(0, E(0).backupMinutes[15]);
       }},
      {"lines up to the reader's limit; longer ones skipped whole", head +
           "<AlertMailTo='" + std::string(255, 't') + "'>\n<AlertMailFrom='" +
           std::string(2000, 'x') + "<AlertMailServer=trap>'>\n<AlertMailProxy='p'>\n",
       0,
       [] {
         // The mailFrom line is over 2000 characters long and hides a complete item near its end.
         // A reader that dropped just the first part and went on with the rest would take "trap"
         // as the mail server. The proxy on the next line shows that reading resumes at the right
         // place.
         EXPECT_EQ(std::string(255, 't'), gSrvAreaTable.alert.mailTo);
         EXPECT_STREQ("", gSrvAreaTable.alert.mailFrom);
         EXPECT_STREQ("", gSrvAreaTable.alert.mailServer);   // the tail was no line
         EXPECT_STREQ("p", gSrvAreaTable.alert.mailProxy);
       }},
      // Errors.
      {"first item not AreaTable", "<Cache=600>\n" + head, kSrvCfgErrItem, nullptr},
      {"Area before AreaTable", "[Area]\n" + head, kSrvCfgErrItem, nullptr},
      {"AreaTable twice", head + head, kSrvCfgErrItem, nullptr},
      {"AreaTable in an area part", area + head, kSrvCfgErrItem, nullptr},
      {"an area key in the global part", head + "<Cache=600>\n", kSrvCfgErrItem, nullptr},
      {"a global key after an area section", area + "<DebugOptions=1>\n", kSrvCfgErrItem,
       nullptr},
      {"an alert key after an area section", area + "<AlertLines=3>\n", kSrvCfgErrItem, nullptr},
      {"NetwareLongNames", head + "<NetwareLongNames=0>\n", kSrvCfgErrItem, nullptr},
      {"a password that is neither form", head + "<Password='0123'>\n", kSrvCfgErrItem,
       nullptr},
      {"a 1025th entry", [&] {
         // One entry more than the table holds. The load fails as a whole, and the loop below then
         // expects an empty table and not the first 1024 entries.
         std::string t = head;
         for (int i = 0; i < 1025; ++i) t += "[Area]\n";
         return t;
       }(),
       kSrvCfgErrItem, nullptr},
  };
  for (const LoadCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // EXPECT and not ASSERT, so one failing row does not keep the later ones from running.
    EXPECT_EQ(c.rc, Load(c.text));
    if (c.rc == 0 && c.check) c.check();
    if (c.rc != 0) {
      EXPECT_EQ(0u, gSrvAreaTable.count);   // nothing stays of a failed load
    }
    // Holds for the failing rows as well: a file that was refused stays on disk exactly as it was.
    EXPECT_EQ(c.text, Get(path()));                       // a text file is never rewritten at load
  }
}

// A read that fails part-way must not pass for the end of the file: the
// table would be saved short at the next change.
TEST_F(Cfg, ReadErrorFailsTheLoad) {
  Put(path(), "[AreaTable]\n[Area]\n<CA1='/a'>\n");
  tSysHandle h = kSysNullHandle;
  // SrvCfgRead is called directly because it takes a handle, and a handle opened for writing makes
  // the read itself fail while the contents are good. The second half reads the same file through
  // a readable handle and gets its one area, so the contents cannot be what caused the error.
  ASSERT_EQ(0, SysFileOpen(&h, path().c_str(), kSysFileWrite));   // no read access
  EXPECT_EQ(kSrvCfgErrItem, SrvCfgRead(h));
  SysFileClose(h);
  ASSERT_EQ(0, SysFileOpen(&h, path().c_str(), kSysFileRead));
  EXPECT_EQ(0u, SrvCfgRead(h));
  EXPECT_EQ(1u, gSrvAreaTable.count);
  SysFileClose(h);
}

TEST_F(Cfg, LoadLogsAndTheTableLife) {
  // Two notes are made by this load: the CRC setting is logged at once, while the alert test is
  // kept as a flag for SrvAreaTableInit.
  ASSERT_EQ(0u, Load("[AreaTable]\n<ProtocolCRC=1>\n<AlertTest=1>\n"));
  EXPECT_EQ(std::vector<std::string>{"    -    -   i   INIT      Client communication: CRC enabled"},
            Log());
  EXPECT_EQ(1, gSrvAreaTable.alertTest);   // the load only notes it
  // Init reads the file again, creates the table's mutex, and then acts on the flag: it logs the
  // test mail and sets alertTest back to 0, so that one request leads to one test.
  ASSERT_EQ(0u, SrvAreaTableInit());
  EXPECT_NE(kSysNullHandle, gSrvAreaTable.mutex);
  EXPECT_EQ(0, gSrvAreaTable.alertTest);
  EXPECT_EQ("    -    -   w   INIT      Alert mail test", Log().back());
  SrvAreaTableFree();
  EXPECT_EQ(kSysNullHandle, gSrvAreaTable.mutex);
  // A failed load leaves no mutex behind.
  Put(path(), "[Area]\n");
  // Init passes on the code of the load that it runs. The mutex handle must be null afterwards,
  // since the caller gets an error and has no table to free.
  EXPECT_EQ(kSrvCfgErrItem, SrvAreaTableInit());
  EXPECT_EQ(kSysNullHandle, gSrvAreaTable.mutex);
}

TEST_F(Cfg, ExactlyTheMostEntries) {
  std::string t = "[AreaTable]\n";
  // The upper bound seen from the accepted side: 1024 entries load, the last at index 1023 with id
  // 1024, which leaves 1025 as the next id. The paths are numbered so that the last entry can be
  // told from the others.
  for (int i = 0; i < kSrvAreaMax; ++i) t += "[Area]\n<CA1='/a/" + std::to_string(i) + "'>\n";
  ASSERT_EQ(0u, Load(t));
  EXPECT_EQ(uint32_t(kSrvAreaMax), gSrvAreaTable.count);
  EXPECT_STREQ("/a/1023", E(1023).ca[0]);
  EXPECT_EQ(1025u, gSrvAreaTable.nextId);
}

TEST_F(Cfg, MailPasswordForms) {
  char scrambled[256], longScrambled[256];
  // Both forms of the mail password stand under the same key, so the reader has to tell them apart
  // by the value. A short password scrambles to 76 characters and the long one must give more, or
  // the second case would not try another length. plain76 has the length of the short form, so
  // length alone cannot decide.
  ASSERT_EQ(76, SysScrEncodeData(scrambled, sizeof scrambled, "secret", 48, nullptr, 0));
  const std::string longPw(100, 'L');
  ASSERT_GT(SysScrEncodeData(longScrambled, sizeof longScrambled, longPw.c_str(), 48, nullptr, 0),
            76);
  const std::string plain76(76, 'A');   // Base64 letters, but no scrambled text
  struct Case { std::string value; std::string want; };
  const Case kCases[] = {
      {scrambled, "secret"},
      {longScrambled, longPw},           // longer than 76: still recognised
      {"plain text", "plaintext"},       // blanks outside quotes go
      {"'plain text'", "plain text"},
      {plain76, std::string(76, 'A')},   // its CRC fails: taken as plain text
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    // The value goes in without quotes of its own, so each case decides about them. That is why
    // the same words come back as "plaintext" in one case and "plain text" in the other.
    ASSERT_EQ(0u, Load("[AreaTable]\n<AlertMailPassword=" + c.value + ">\n"));
    EXPECT_EQ(c.want, gSrvAreaTable.alert.mailPassword);
  }
}

TEST_F(Cfg, NewFileIsWrittenAsTextForItsOwnerOnly) {
  ASSERT_FALSE(fs::exists(path()));
  // A missing file is no error: the load starts an empty table and writes it out.
  ASSERT_EQ(0u, SrvCfgLoad());
  EXPECT_EQ(0u, gSrvAreaTable.count);
  EXPECT_EQ(1u, gSrvAreaTable.nextId);
  const std::string text = Get(path());
  // A find() result of 0 demands that the file begins with this text, not merely contains it. The
  // 'p' after the quote marks the one-way form, so even the zero password of a new file is stored
  // as a verifier.
  EXPECT_EQ(0u, text.find("\r\n[AreaTable]\r\n  <Password='p"));
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(path()).permissions());
  static const uint8_t kZero[kSrvPasswordSize] = {};
  EXPECT_EQ(1, SrvCfgPasswordCheck(kZero));
  // An existing but empty file counts as new.
  Put(path(), "");
  ASSERT_EQ(0u, SrvCfgLoad());
  EXPECT_EQ(0u, Get(path()).find("\r\n[AreaTable]\r\n"));
  // The load reads what it wrote.
  ASSERT_EQ(0u, SrvCfgLoad());
  EXPECT_EQ(1u, gSrvAreaTable.nextId);
}

TEST_F(Cfg, FileHeldByAnotherProcessCannotBeOpened) {
  Put(path(), "[AreaTable]\n");
  // The holder is a second process, and the two sides run in step. The child reports ready once it
  // has the file open with reading and writing denied to others, then waits for Go before it
  // closes the handle.
  TestChild child = TestStartChild([&]() -> int {
    tSysHandle h = kSysNullHandle;
    if (SysFileOpen(&h, path().c_str(), kSysFileRead | kSysFileDenyRead | kSysFileDenyWrite) != 0)
      return 1;
    TestChildReady();
    TestChildWaitGo();
    SysFileClose(h);
    return 0;
  });
  // Without this wait the load could run before the child has the file, and succeed.
  ASSERT_TRUE(child.WaitReady());
  EXPECT_EQ(kSrvCfgErrOpen, SrvCfgLoad());
  EXPECT_EQ(kSrvCfgSaveOpen, SrvCfgSave(0));
  // The child must have ended before the last load, or that load would race with the closing of
  // the handle. The contents are compared as well, since a save that could not open the file must
  // not have changed it.
  child.Go();
  EXPECT_EQ(0, child.Wait());
  EXPECT_EQ("[AreaTable]\n", Get(path()));
  EXPECT_EQ(0u, SrvCfgLoad());
}

// ---- the legacy binary form ----

struct LegacyWindow { uint8_t hour, minute, minutes, days; };
// The parts of a binary record that the tests vary; LegacyFile lays them out. A window's length is
// a single byte in this form, so 255 minutes is the most it can say, where the text form takes
// 720.
struct LegacyRecord {
  uint32_t id, cache;
  uint8_t readOnly, transactionLog, isProtected;
  uint32_t updateTime, closeDelay;
  std::vector<LegacyWindow> windows;
  std::string ca1, tempPath;
  uint32_t winX, winY;
};

// Writes v at offset at, lowest byte first, whatever the byte order of the machine. 77 becomes 4D
// 00 00 00. The string must already reach to at + 4, as nothing is appended.
void Le32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + size_t(i)] = char(v >> (8 * i));
}

// Builds a header of 44 bytes followed by 416 bytes for each record, so two records make 876
// bytes. count is written as given and not taken from recs, which lets a test announce more
// records than the file holds.
std::string LegacyFile(uint32_t count, uint32_t nextId, const uint8_t pw[24],
                       const std::vector<LegacyRecord>& recs) {
  // Five 32-bit numbers fill offsets 0 to 19, and the password takes the 24 bytes from 20 to the
  // end of the header.
  std::string f(44, '\0');
  Le32(f, 0, kSrvCfgLegacyMagic);
  Le32(f, 4, count);
  Le32(f, 8, nextId);
  Le32(f, 12, 0xFFFFFFF6u);   // -10
  Le32(f, 16, 77);
  memcpy(&f[20], pw, 24);
  for (const LegacyRecord& r : recs) {
    std::string b(416, '\x55');   // unused bytes are not read
    Le32(b, 0, r.id);
    Le32(b, 4, r.cache);
    b[8] = char(r.readOnly);
    b[9] = char(r.transactionLog);
    b[13] = char(r.isProtected);
    Le32(b, 16, r.updateTime);
    Le32(b, 20, r.closeDelay);
    // The windows lie in three arrays: starts of four bytes each from 24, lengths from 88, days
    // from 104. Window 2 thus uses 32 to 35, 90 and 106. Slots without a window are zeroed here;
    // the filler would otherwise leave 0x55 in them, a length of 85 minutes.
    for (size_t s = 0; s < 16; ++s) {
      LegacyWindow w = s < r.windows.size() ? r.windows[s] : LegacyWindow{0, 0, 0, 0};
      b[24 + 4 * s] = char(w.hour);
      b[25 + 4 * s] = char(w.minute);
      b[26 + 4 * s] = 0;
      b[27 + 4 * s] = 0;
      b[88 + s] = char(w.minutes);
      b[104 + s] = char(w.days);
    }
    std::string ca1 = r.ca1, temp = r.tempPath;
    // resize both pads with zeros and cuts. A text of exactly the field's size fills it with no
    // terminator, which the conversion test relies on. The fields join up: 120 + 84 = 204 and 204
    // + 168 = 372.
    ca1.resize(84, '\0');
    temp.resize(168, '\0');
    memcpy(&b[120], ca1.data(), 84);
    memcpy(&b[204], temp.data(), 168);
    Le32(b, 372, r.winX);
    Le32(b, 376, r.winY);
    f += b;
  }
  return f;
}

TEST_F(Cfg, LegacyFileIsConvertedToText) {
  uint8_t pw[24];
  for (int i = 0; i < 24; ++i) pw[i] = uint8_t(0xA0 + i);
  // The first record has ordinary values and one window that cannot be right; the second goes to
  // the limits, with both texts filling their fields and all sixteen windows used. The ids 7 and 9
  // and the next id 12 differ from what counting from 1 would give.
  std::vector<LegacyRecord> recs = {
      {7, 4096, 1, 3, 1, 600, 30,
       {{22, 0, 60, 0x1F}, {25, 0, 30, 1}, {6, 15, 255, 0x60}},
       "D:\\areas\\main.ca1", "E:\\tmp", 5, 6},
      {9, 100, 0, 0, 0, 180, 2, {}, std::string(84, 'c'), std::string(168, 't'), 0, 0},
  };
  for (int i = 0; i < 16; ++i) recs[1].windows.push_back({uint8_t(i), 0, 10, 1});
  const std::string legacy = LegacyFile(2, 12, pw, recs);
  // One call does it all: it recognises the binary form, fills the table and rewrites the file as
  // text. The checks up to the next blank line look at the table as taken from the binary form.
  ASSERT_EQ(0u, Load(legacy));
  ASSERT_EQ(2u, gSrvAreaTable.count);
  EXPECT_EQ(12u, gSrvAreaTable.nextId);
  EXPECT_EQ(-10, gSrvSettings.winPosX);
  EXPECT_EQ(77, gSrvSettings.winPosY);
  EXPECT_EQ(1, SrvCfgPasswordCheck(pw));
  const SrvAreaEntry& a = E(0);
  EXPECT_EQ(7u, a.id);
  EXPECT_EQ(4096u, a.cache);
  EXPECT_EQ(1, a.readOnly);
  EXPECT_EQ(3, a.transactionLog);
  EXPECT_EQ(1, a.isProtected);
  EXPECT_EQ(600u, a.updateTime);
  EXPECT_EQ(30u, a.closeDelay);
  EXPECT_STREQ("D:/areas/main", a.ca[0]);   // extension dropped, slashes turned
  EXPECT_STREQ("E:/tmp", a.tempPath);
  EXPECT_EQ(5u, a.areaWinPosX);
  EXPECT_EQ(6u, a.areaWinPosY);
  EXPECT_EQ(16u, a.procedureLimit);   // not in the legacy form: a new entry's value
  EXPECT_EQ(3u, a.hsbUpdateTime);
  // 25.00 cannot be a start; the others keep their order.
  EXPECT_EQ(22, a.backupStart[0].hour);
  EXPECT_EQ(60, a.backupMinutes[0]);
  EXPECT_EQ(0x1F, a.backupDays[0]);
  EXPECT_EQ(6, a.backupStart[1].hour);
  EXPECT_EQ(15, a.backupStart[1].minute);
  EXPECT_EQ(255, a.backupMinutes[1]);
  EXPECT_EQ(0, a.backupMinutes[2]);
  const SrvAreaEntry& b = E(1);
  // 100 is a value that the text reader replaces by 512, so the conversion does not pass this
  // field through the text reader's range check.
  EXPECT_EQ(100u, b.cache);                     // copied as it is
  EXPECT_EQ(std::string(84, 'c'), b.ca[0]);     // a field without a terminator
  // The legacy field holds 168 characters, more than the 127 that the entry keeps, so the path is
  // cut.
  EXPECT_EQ(std::string(127, 't'), b.tempPath);
  // Sixteen windows go in and fifteen come out. The binary form is held to the same number of
  // slots as the text reader, so nothing is in the table that the next load would drop.
  EXPECT_EQ(14, b.backupStart[14].hour);        // 15 windows: the reader's slots
  EXPECT_EQ(0, b.backupMinutes[15]);

  // The file is text now, and reads back to the same table.
  const std::string text = Get(path());
  EXPECT_EQ(0u, text.find("\r\n[AreaTable]\r\n"));
  EXPECT_NE(std::string::npos, text.find("  <CA1='D:/areas/main'>\r\n"));
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(path()).permissions());
  // The second load goes through the text reader, which proves that the conversion wrote something
  // it can read, password and 255-minute window included.
  ASSERT_EQ(0u, SrvCfgLoad());
  ASSERT_EQ(2u, gSrvAreaTable.count);
  EXPECT_EQ(1, SrvCfgPasswordCheck(pw));
  EXPECT_STREQ("D:/areas/main", E(0).ca[0]);
  EXPECT_EQ(255, E(0).backupMinutes[1]);
  EXPECT_EQ(14, E(1).backupStart[14].hour);
  // Ids are numbered anew by the text reader.
  EXPECT_EQ(1u, E(0).id);
}

TEST_F(Cfg, LegacyErrorsLeaveTheFile) {
  const uint8_t pw[24] = {};
  std::vector<LegacyRecord> one = {{1, 512, 0, 1, 0, 180, 2, {}, "/a.ca1", "", 0, 0}};
  struct Case { const char* name; std::string file; uint32_t rc; };
  // Two records less one byte: the first record is complete and the second cannot be read to its
  // end. The table must be empty all the same, not left with the one good record.
  std::string cut = LegacyFile(2, 3, pw, {one[0], one[0]});
  cut.resize(cut.size() - 1);
  const Case kCases[] = {
      {"1025 entries", LegacyFile(1025, 3, pw, one), kSrvCfgErrLegacy},
      {"cut short", cut, kSrvCfgErrItem},                  // a read error
      {"no header", LegacyFile(0, 1, pw, {}).substr(0, 20), kSrvCfgErrItem},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // With 1025 announced and one record present, the code for a bad legacy file is expected and
    // not the one for a read error, so the count is judged before the records are read.
    EXPECT_EQ(c.rc, Load(c.file));
    EXPECT_EQ(0u, gSrvAreaTable.count);
    EXPECT_EQ(c.file, Get(path()));
  }
  // A legacy file without entries is fine.
  EXPECT_EQ(0u, Load(LegacyFile(0, 5, pw, {})));
  EXPECT_EQ(5u, gSrvAreaTable.nextId);
}

// ---- the writer ----

// A table with every written key away from its default.
void FillTable() {
  // Fills the globals directly, without a file, and replaces whatever table was there. It returns
  // void because the ASSERT inside needs that; such a failure ends this function but not the test
  // that called it.
  SrvCfgFreeEntries();
  gSrvAreaTable.nextId = 40;
  gSrvSettings.protocolCrc = 1;
  gSrvSettings.debugOptions = 0x3A;
  gSrvSettings.dcaLimit = 32;
  // Stays at 0 because loading a file with 1 turns page locking on. The round-trip test tries 1
  // separately, in a child process.
  gSrvSettings.memoryLock = 0;
  gSrvSettings.timeSync = 0;
  SrvCfgAlert& a = gSrvAreaTable.alert;
  strcpy(a.mailServer, "mail.example");
  strcpy(a.mailProxy, "socksv5:proxy:1080");
  strcpy(a.mailUser, "alert user");
  strcpy(a.mailPassword, "p'w\"d \t with all");   // any text: it is written scrambled
  strcpy(a.mailFrom, "t52@example");
  strcpy(a.mailTo, "a@example;b@example");
  strcpy(a.mailToSms, "sms@example");
  a.lines = 50;
  a.timeframe = 3;
  a.interval = 60;
  a.delay = 10;
  for (int i = 0; i < 2; ++i) {
    SrvAreaEntry* e = SrvCfgNewEntry();
    ASSERT_TRUE(e);
    // From here the table owns the entry, and SrvCfgFreeEntries releases it.
    gSrvAreaTable.entries[gSrvAreaTable.count++] = e;
    e->id = uint32_t(30 + i);
    // The blanks at both ends are there on purpose: they come back only if the writer puts the
    // name in quotes.
    snprintf(e->name, sizeof e->name, " Area %d ", i);
    for (int f = 0; f < 8; ++f) snprintf(e->ca[f], sizeof e->ca[f], "/data/%d/file %d", i, f);
    strcpy(e->tempPath, "/var/tmp/t52");
    e->cache = 8192;
    e->transactionLog = 3;
    e->readOnly = 1;
    e->isProtected = 1;
    e->updateTime = 300;
    e->closeDelay = 9;
    e->procedureLimit = 200;
    e->autoDiag = 1;
    e->autoDiagStart = 7200;
    e->backupStart[0] = SysClock{23, 30, 0, 0};
    e->backupMinutes[0] = 60;
    // 0x41 has bits 0 and 6 set, which are days 1 and 7, so the writer shows "17". A mask of 0, as
    // in slot 2, is written as nothing after the last ';'.
    e->backupDays[0] = 0x41;
    e->backupStart[2] = SysClock{0, 5, 0, 0};   // slot 1 free: only used slots count
    e->backupMinutes[2] = 720;
    e->backupDays[2] = 0;
    strcpy(e->hsbAddress, "standby.example:4727");
    e->hsbMode = 1;
    e->hsbAutoActivate = 1;
    e->hsbAutoSync = 1;
    e->hsbAutoDiagRecover = 1;
    e->hsbUpdateTime = 120;
    e->hsbConnectionTimeout = 30;
    e->hsbMessageTimeout = 20;
    e->hsbConnectionRetry = 10;
  }
}

TEST_F(Cfg, WriterKeepsItsFixedOrder) {
  ASSERT_EQ(0u, Load("[AreaTable]\n"));
  FillTable();
  uint8_t pw[24];
  for (int i = 0; i < 24; ++i) pw[i] = uint8_t(i * 11);
  ASSERT_EQ(0, SrvCfgPasswordSet(pw));
  E(1).name[0] = 0;          // unset texts and zero flags are left out
  E(1).tempPath[0] = 0;
  E(1).ca[3][0] = 0;
  E(1).readOnly = 0;
  E(1).isProtected = 0;
  E(1).autoDiag = 0;
  E(1).autoDiagStart = 0;
  E(1).hsbAddress[0] = 0;    // no address: no hot-standby keys
  ASSERT_EQ(0, SrvCfgSave(0));

  std::string text = Get(path());
  std::smatch m;
  // The scrambled text is not compared as such. It is taken out of the file and decoded, which
  // must give the password with its quotes, tab and blanks unchanged.
  ASSERT_TRUE(std::regex_search(text, m, std::regex("  <AlertMailPassword='([^']*)'>")));
  char plain[128];
  EXPECT_EQ(1, SysScrDecodeData(plain, sizeof plain, m[1].str().c_str(), nullptr, 0));
  EXPECT_STREQ(gSrvAreaTable.alert.mailPassword, plain);
  // A new salt goes into each verifier, so the password line differs from run to run and is
  // masked. The pattern still checks its shape: a line without 'p' and 50 hexadecimal digits is
  // not replaced and makes the comparison below fail.
  text = std::regex_replace(text, std::regex("<Password='p[0-9a-f]{50}'>"), "<Password=*>");
  text = std::regex_replace(text, std::regex("<AlertMailPassword='[^']*'>"), "<AlertMailPassword=*>");
  // The whole file is compared as one string, so an additional line, a missing one or a change of
  // order fails. Entry 0 shows each key an area can write; entry 1 shows which of them disappear
  // when unset.
  std::string want =
      "\r\n[AreaTable]\r\n"
      "  <Password=*>\r\n"
      "  <ProtocolCRC=1>\r\n"
      "  <DebugOptions=3a>\r\n"
      "  <DcaLimit=32>\r\n"
      "  <MemoryLock=0>\r\n"
      "  <TimeSync=0>\r\n"
      "  <AlertMailServer='mail.example'>\r\n"
      "  <AlertMailProxy='socksv5:proxy:1080'>\r\n"
      "  <AlertMailUser='alert user'>\r\n"
      "  <AlertMailPassword=*>\r\n"
      "  <AlertMailFrom='t52@example'>\r\n"
      "  <AlertMailTo='a@example;b@example'>\r\n"
      "  <AlertMailToSMS='sms@example'>\r\n"
      "  <AlertLines=50>\r\n"
      "  <AlertTimeframe=3>\r\n"
      "  <AlertInterval=60>\r\n"
      "  <AlertDelay=10>\r\n"
      "\r\n[Area]\r\n"
      "  <Name=' Area 0 '>\r\n";
  for (int f = 0; f < 8; ++f)
    want += "  <CA" + std::to_string(f + 1) + "='/data/0/file " + std::to_string(f) + "'>\r\n";
  want +=
      "  <TempPath='/var/tmp/t52'>\r\n"
      "  <Cache=8192>\r\n"
      "  <TransactionLog=3>\r\n"
      "  <ReadOnly=1>\r\n"
      "  <Protected=1>\r\n"
      "  <UpdateTime=300>\r\n"
      "  <CloseDelay=9>\r\n"
      "  <ProcedureLimit=200>\r\n"
      "  <AutoDiag=1>\r\n"
      "  <AutoDiagStart=7200>\r\n"
      "  <BackupEvent='23.30;60;17'>\r\n"
      "  <BackupEvent='0.05;720;'>\r\n"
      "  <HsbAddress='standby.example:4727'>\r\n"
      "  <HsbMode=1>\r\n"
      "  <HsbAutoActivate=1>\r\n"
      "  <HsbAutoSync=1>\r\n"
      "  <HsbAutoDiagRecover=1>\r\n"
      "  <HsbUpdateTime=120>\r\n"
      "  <HsbConnectionTimeout=30>\r\n"
      "  <HsbMessageTimeout=20>\r\n"
      "  <HsbConnectionRetry=10>\r\n"
      "\r\n[Area]\r\n";
  // File 3 was cleared above, so CA4 is missing and the others keep their own numbers instead of
  // moving up.
  for (int f = 0; f < 8; ++f)
    if (f != 3)
      want += "  <CA" + std::to_string(f + 1) + "='/data/1/file " + std::to_string(f) + "'>\r\n";
  // FillTable gave this entry hot-standby values too, but with an empty address none of them is
  // written. Cache, times and limits are written regardless.
  want +=
      "  <Cache=8192>\r\n"
      "  <TransactionLog=3>\r\n"
      "  <UpdateTime=300>\r\n"
      "  <CloseDelay=9>\r\n"
      "  <ProcedureLimit=200>\r\n"
      "  <BackupEvent='23.30;60;17'>\r\n"
      "  <BackupEvent='0.05;720;'>\r\n";
  EXPECT_EQ(want, text);

  // Defaults: DcaLimit 112 and an empty mail password are not written; the
  // other global texts are, empty.
  ASSERT_EQ(0u, Load("[AreaTable]\n"));
  ASSERT_EQ(0, SrvCfgSave(0));
  text = std::regex_replace(Get(path()), std::regex("<Password='p[0-9a-f]{50}'>"), "<Password=*>");
  EXPECT_EQ(
      "\r\n[AreaTable]\r\n  <Password=*>\r\n  <ProtocolCRC=0>\r\n  <DebugOptions=0>\r\n"
      "  <MemoryLock=0>\r\n  <TimeSync=1>\r\n  <AlertMailServer=''>\r\n  <AlertMailProxy=''>\r\n"
      "  <AlertMailUser=''>\r\n  <AlertMailFrom=''>\r\n  <AlertMailTo=''>\r\n"
      "  <AlertMailToSMS=''>\r\n  <AlertLines=0>\r\n  <AlertTimeframe=7>\r\n"
      "  <AlertInterval=5>\r\n  <AlertDelay=1>\r\n",
      text);
}

// Compares what the file keeps of an entry. The id is left out because the text reader numbers
// entries anew. EXPECT lets one call report several differing fields at once.
void ExpectEntriesEqual(const SrvAreaEntry& a, const SrvAreaEntry& b) {
  EXPECT_STREQ(a.name, b.name);
  for (int f = 0; f < 8; ++f) EXPECT_STREQ(a.ca[f], b.ca[f]) << f;
  EXPECT_STREQ(a.tempPath, b.tempPath);
  EXPECT_EQ(a.cache, b.cache);
  EXPECT_EQ(a.transactionLog, b.transactionLog);
  EXPECT_EQ(a.readOnly, b.readOnly);
  EXPECT_EQ(a.isProtected, b.isProtected);
  EXPECT_EQ(a.updateTime, b.updateTime);
  EXPECT_EQ(a.closeDelay, b.closeDelay);
  EXPECT_EQ(a.procedureLimit, b.procedureLimit);
  EXPECT_EQ(a.autoDiag, b.autoDiag);
  EXPECT_EQ(a.autoDiagStart, b.autoDiagStart);
  EXPECT_STREQ(a.hsbAddress, b.hsbAddress);
  EXPECT_EQ(a.hsbMode, b.hsbMode);
  EXPECT_EQ(a.hsbAutoActivate, b.hsbAutoActivate);
  EXPECT_EQ(a.hsbAutoSync, b.hsbAutoSync);
  EXPECT_EQ(a.hsbAutoDiagRecover, b.hsbAutoDiagRecover);
  EXPECT_EQ(a.hsbUpdateTime, b.hsbUpdateTime);
  EXPECT_EQ(a.hsbConnectionTimeout, b.hsbConnectionTimeout);
  EXPECT_EQ(a.hsbMessageTimeout, b.hsbMessageTimeout);
  EXPECT_EQ(a.hsbConnectionRetry, b.hsbConnectionRetry);
  // Windows compare as the set of used ones, in slot order.
  std::vector<std::string> wa, wb;
  // Comparing slot by slot would fail: FillTable uses slots 0 and 2, and the reader packs the two
  // windows into slots 0 and 1. A window becomes a text such as "23:30/60/65", so a mismatch
  // prints readable values.
  for (int s = 0; s < kSrvBackupSlots; ++s) {
    auto w = [](const SrvAreaEntry& e, int s) {
      return std::to_string(e.backupStart[s].hour) + ":" + std::to_string(e.backupStart[s].minute) +
             "/" + std::to_string(e.backupMinutes[s]) + "/" + std::to_string(e.backupDays[s]);
    };
    if (a.backupMinutes[s]) wa.push_back(w(a, s));
    if (b.backupMinutes[s]) wb.push_back(w(b, s));
  }
  EXPECT_EQ(wa, wb);
}

TEST_F(Cfg, EveryWrittenKeySurvivesARoundTrip) {
  ASSERT_EQ(0u, Load("[AreaTable]\n"));
  FillTable();
  strcpy(gSrvAreaTable.alert.mailTo, std::string(255, 'm').c_str());   // the longest line
  strcpy(gSrvAreaTable.alert.mailPassword, std::string(100, '#').c_str());
  for (int s = 0; s < 15; ++s) {   // every slot the reader fills
    // Each slot gets its own values, so two swapped slots would show. Slot 14 is 14.45 for 701
    // minutes with day mask 126; lengths run from 1 to 701, below the limit of 720, and the mask
    // stays within seven bits.
    E(1).backupStart[s] = SysClock{uint8_t(s), uint8_t(59 - s), 0, 0};
    E(1).backupMinutes[s] = uint16_t(1 + s * 50);
    E(1).backupDays[s] = uint8_t(s * 9 & 0x7F);
  }
  strcpy(E(1).name, std::string(127, '\xE4').c_str());   // characters above '~' keep too
  uint8_t pw[24];
  for (int i = 0; i < 24; ++i) pw[i] = uint8_t(255 - i);
  ASSERT_EQ(0, SrvCfgPasswordSet(pw));

  // Keep a copy of what was written.
  std::vector<SrvAreaEntry*> before;
  // The load replaces the table's entries, so keeping the old pointers would not do. Each copy is
  // a new entry of its own that takes over the settings from the file's keys; its id and area
  // pointer stay those of a new entry.
  for (uint32_t i = 0; i < gSrvAreaTable.count; ++i) {
    SrvAreaEntry* c = SrvCfgNewEntry();
    memcpy(c->name, E(i).name, sizeof c->name);
    memcpy(c->ca, E(i).ca, sizeof c->ca);
    memcpy(c->tempPath, E(i).tempPath, sizeof c->tempPath);
    memcpy(c->hsbAddress, E(i).hsbAddress, sizeof c->hsbAddress);
    memcpy(c->backupStart, E(i).backupStart, sizeof c->backupStart);
    memcpy(c->backupMinutes, E(i).backupMinutes, sizeof c->backupMinutes);
    memcpy(c->backupDays, E(i).backupDays, sizeof c->backupDays);
    c->cache = E(i).cache;
    c->transactionLog = E(i).transactionLog;
    c->readOnly = E(i).readOnly;
    c->isProtected = E(i).isProtected;
    c->updateTime = E(i).updateTime;
    c->closeDelay = E(i).closeDelay;
    c->procedureLimit = E(i).procedureLimit;
    c->autoDiag = E(i).autoDiag;
    c->autoDiagStart = E(i).autoDiagStart;
    c->hsbMode = E(i).hsbMode;
    c->hsbAutoActivate = E(i).hsbAutoActivate;
    c->hsbAutoSync = E(i).hsbAutoSync;
    c->hsbAutoDiagRecover = E(i).hsbAutoDiagRecover;
    c->hsbUpdateTime = E(i).hsbUpdateTime;
    c->hsbConnectionTimeout = E(i).hsbConnectionTimeout;
    c->hsbMessageTimeout = E(i).hsbMessageTimeout;
    c->hsbConnectionRetry = E(i).hsbConnectionRetry;
    before.push_back(c);
  }
  // A copy by value, since the load overwrites the global it is taken from.
  const SrvCfgAlert alert = gSrvAreaTable.alert;

  ASSERT_EQ(0, SrvCfgSave(0));
  EXPECT_FALSE(fs::exists(path() + ".tmp"));
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(path()).permissions());
  ASSERT_EQ(0u, SrvCfgLoad());

  EXPECT_EQ(1u, gSrvSettings.protocolCrc);
  EXPECT_EQ(0x3Au, gSrvSettings.debugOptions);
  EXPECT_EQ(32u, gSrvSettings.dcaLimit);
  EXPECT_EQ(0u, gSrvSettings.timeSync);
  EXPECT_EQ(1, SrvCfgPasswordCheck(pw));
  const SrvCfgAlert& a = gSrvAreaTable.alert;
  EXPECT_STREQ(alert.mailServer, a.mailServer);
  EXPECT_STREQ(alert.mailProxy, a.mailProxy);
  EXPECT_STREQ(alert.mailUser, a.mailUser);
  EXPECT_STREQ(alert.mailPassword, a.mailPassword);
  EXPECT_STREQ(alert.mailFrom, a.mailFrom);
  EXPECT_STREQ(alert.mailTo, a.mailTo);
  EXPECT_STREQ(alert.mailToSms, a.mailToSms);
  EXPECT_EQ(alert.lines, a.lines);
  EXPECT_EQ(alert.timeframe, a.timeframe);
  EXPECT_EQ(alert.interval, a.interval);
  EXPECT_EQ(alert.delay, a.delay);
  // ASSERT, because the loop below uses the table's count to index before.
  ASSERT_EQ(before.size(), gSrvAreaTable.count);
  for (uint32_t i = 0; i < gSrvAreaTable.count; ++i) {
    SCOPED_TRACE(i);
    ExpectEntriesEqual(*before[i], E(i));
    // The copies were never put into the table, so the fixture's cleanup does not reach them.
    SrvCfgFreeEntry(before[i]);
  }
  // The alert manager has the mail password as plain text.
  EXPECT_EQ(std::string(100, '#'), AlertText(SrvAlertGetMailPassword));
  EXPECT_EQ(std::string(255, 'm'), AlertText(SrvAlertGetMailTo));

  // MemoryLock survives as well (its own load, since it turns page locking on).
  gSrvSettings.memoryLock = 1;
  ASSERT_EQ(0, SrvCfgSave(0));
  // The child's globals are lost when it ends, so the result comes back as its exit code. The page
  // locking stays with the child too.
  ASSERT_EQ(0, TestRunInChild([] { return SrvCfgLoad() == 0 && gSrvSettings.memoryLock == 1 ? 0 : 1; }));
}

// ---- rewrites that fail ----

TEST_F(Cfg, TextsThatWouldNotReadBackAreRefused) {
  ASSERT_EQ(0u, Load("[AreaTable]\n[Area]\n<Name='kept'>\n"));
  const std::string old = Get(path());
  // A single quote would end the value early, and CR or LF would end the line; tab and bell stand
  // for other control characters. The writer has to notice before it replaces the file, so the old
  // contents must still be there after each attempt.
  const char* kBad[] = {"O'Brien", "line\rbreak", "line\nbreak", "tab\there", "bell\a"};
  for (const char* bad : kBad) {
    SCOPED_TRACE(bad);
    strcpy(E(0).name, bad);
    EXPECT_EQ(kSrvCfgSaveWrite, SrvCfgSave(0));
    EXPECT_EQ(old, Get(path()));
    EXPECT_FALSE(fs::exists(path() + ".tmp"));
  }
  // Between single quotes neither the double quote nor '>' ends the value, so this name must pass
  // and come back unchanged.
  strcpy(E(0).name, "quote \" and > are fine");
  EXPECT_EQ(0, SrvCfgSave(0));
  ASSERT_EQ(0u, SrvCfgLoad());
  EXPECT_STREQ("quote \" and > are fine", E(0).name);
}

// The file-size limit of a child stands in for a disk that fills up: every
// cut point of the write, up to the whole file, leaves the old file as it was.
TEST_F(Cfg, FailedWriteLeavesTheOldFileWhole) {
  ASSERT_EQ(0u, Load("[AreaTable]\n"));
  FillTable();
  ASSERT_EQ(0, SrvCfgSave(0));
  const std::string old = Get(path());
  ASSERT_GT(old.size(), 1000u);
  // The new text is longer than the old, so every limit here cuts it.
  std::vector<rlim_t> limits = {0, 1, 100, old.size() / 2, old.size()};
  for (rlim_t limit : limits) {
    SCOPED_TRACE(limit);
    // Each attempt runs in its own process: the lowered limit must not reach the test itself, and
    // the added entry vanishes with the child, so each round starts from the same table.
    int rc = TestRunInChild([&]() -> int {
      // By default this signal ends the process when the limit is passed. Ignored, it lets the
      // write call fail with an error, which is the path the save has to handle.
      signal(SIGXFSZ, SIG_IGN);
      SrvAreaEntry* e = SrvCfgNewEntry();
      strcpy(e->name, "one more");
      strcpy(e->ca[0], "/data/more");
      gSrvAreaTable.entries[gSrvAreaTable.count++] = e;
      struct rlimit lim = {limit, limit};
      // 100 tells a failed setup apart from an answer of SrvCfgSave; the parent's comparison then
      // reports it.
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 100;
      return SrvCfgSave(0);
    });
    EXPECT_EQ(kSrvCfgSaveWrite, rc);
    EXPECT_EQ(old, Get(path()));
    EXPECT_FALSE(fs::exists(path() + ".tmp"));
  }
  // Without a limit the same save goes through.
  int rc = TestRunInChild([&]() -> int {
    SrvAreaEntry* e = SrvCfgNewEntry();
    strcpy(e->ca[0], "/data/more");
    gSrvAreaTable.entries[gSrvAreaTable.count++] = e;
    return SrvCfgSave(0);
  });
  EXPECT_EQ(0, rc);
  EXPECT_NE(old, Get(path()));
  EXPECT_NE(std::string::npos, Get(path()).find("<CA1='/data/more'>"));
}

// A directory where no new file can be made: the temporary file cannot be
// created, so nothing changes. Root may write anywhere, so the child gives
// up root first.
TEST_F(Cfg, ReadOnlyDirectoryLeavesTheOldFileWhole) {
  ASSERT_EQ(0u, Load("[AreaTable]\n"));
  FillTable();
  ASSERT_EQ(0, SrvCfgSave(0));
  const std::string old = Get(path());
  const uid_t nobody = 65534;
  if (geteuid() == 0) {
    // The saved file is readable for its owner only. Without the change of owner, the child could
    // not open it after giving up root, and the save would fail for a different reason than the
    // one tested.
    ASSERT_EQ(0, chown(path().c_str(), nobody, nobody));
  }
  // The directory can still be searched and its files opened, but no name can be added or replaced
  // in it.
  ASSERT_EQ(0, chmod(dir_.path().c_str(), 0555));
  int rc = TestRunInChild([&]() -> int {
    // The group goes first: once the user is no longer root, the process may not change its group.
    if (geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0)) return 100;
    strcpy(E(0).name, "changed");
    return SrvCfgSave(0);
  });
  // Write access comes back before the checks, so that the temporary directory can be cleared
  // whatever they find.
  chmod(dir_.path().c_str(), 0700);
  EXPECT_EQ(kSrvCfgSaveWrite, rc);
  EXPECT_EQ(old, Get(path()));
  EXPECT_FALSE(fs::exists(path() + ".tmp"));
}

TEST_F(Cfg, SaveReplacesAnOpenableFileAndKeepsItPrivate) {
  Put(path(), "[AreaTable]\n[Area]\n<CA1='/a'>\n");
  // Wider rights than the save gives. The owner-only rights checked below must therefore come from
  // the new file and not be copied from the old one.
  ASSERT_EQ(0, chmod(path().c_str(), 0644));
  ASSERT_EQ(0u, SrvCfgLoad());
  strcpy(E(0).name, "renamed");
  // A temporary file from an earlier, interrupted save must neither block this one nor leave its
  // text in the result.
  Put(path() + ".tmp", "leftover of a crash");
  ASSERT_EQ(0, SrvCfgSave(0));
  EXPECT_FALSE(fs::exists(path() + ".tmp"));
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(path()).permissions());
  ASSERT_EQ(0u, SrvCfgLoad());
  EXPECT_STREQ("renamed", E(0).name);
  // A missing file is made by the save.
  fs::remove(path());
  EXPECT_EQ(0, SrvCfgSave(0));
  EXPECT_EQ(0u, SrvCfgLoad());
  EXPECT_EQ(1u, gSrvAreaTable.count);
}

TEST_F(Cfg, OlderPasswordFormIsReadAndReplacedOnSave) {
  uint8_t pw[24];
  for (int i = 0; i < 24; ++i) pw[i] = uint8_t('A' + i);
  char mixed[53];
  SrvCfgPasswordMix(pw, mixed);
  ASSERT_EQ(0u, Load(std::string("[AreaTable]\n<Password='") + mixed + "'>\n"));
  EXPECT_EQ(1, SrvCfgPasswordCheck(pw));
  uint8_t wrong[24];
  memcpy(wrong, pw, 24);
  // The last byte was 'X' and becomes 0, so a comparison that stopped before the end would wrongly
  // accept it.
  wrong[23] = 0;
  EXPECT_EQ(0, SrvCfgPasswordCheck(wrong));
  ASSERT_EQ(0, SrvCfgSave(0));
  const std::string text = Get(path());
  // Saving replaces the older form: the mixed text must be gone from the file, and the password
  // must still check after the next load.
  EXPECT_EQ(std::string::npos, text.find(mixed));
  // "0d" is the cost in hexadecimal, 13, which stands for 2^13 = 8192 iterations. The 48 digits
  // after it are 24 bytes of salt and hash.
  EXPECT_TRUE(std::regex_search(text, std::regex("<Password='p0d[0-9a-f]{48}'>")));
  ASSERT_EQ(0u, SrvCfgLoad());
  EXPECT_EQ(1, SrvCfgPasswordCheck(pw));
  // "<Password>" alone is the zero password.
  ASSERT_EQ(0u, Load("[AreaTable]\n<Password>\n"));
  const uint8_t zero[24] = {};
  EXPECT_EQ(1, SrvCfgPasswordCheck(zero));
}

// ---- entries ----

TEST_F(Cfg, FindUniqueAndAreaSize) {
  ASSERT_EQ(0u, Load("[AreaTable]\n[Area]\n<Name='Main'>\n<CA1='" + dir_.File("main") +
                     "'>\n[Area]\n<CA1='" + dir_.File("second") + "'>\n"));
  int index = -1;
  // After a text load the ids are one above the index, so id 2 is found at index 1. An id that is
  // not in the table gives null.
  EXPECT_EQ(&E(1), SrvCfgFindEntry(2, &index));
  EXPECT_EQ(1, index);
  EXPECT_EQ(nullptr, SrvCfgFindEntry(3, &index));

  // This entry is a candidate outside the table, so the test frees it itself. own in the cases is
  // the index of the entry to leave out of the comparison, or -1 for none.
  SrvAreaEntry* n = SrvCfgNewEntry();
  struct Case { const char* name; std::string ca1; int own; int rc; };
  const Case kCases[] = {
      {"other", dir_.File("third"), -1, 0},
      {"mAIN", dir_.File("third"), -1, kSrvCfgNotUnique},    // name without regard to case
      {"", dir_.File("main"), -1, kSrvCfgNotUnique},         // same first area file
      {"Main", dir_.File("main"), 0, 0},                     // its own entry does not count
      {"", dir_.File("Main"), -1, 0},                        // paths are case-sensitive here
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name + std::string(" ") + c.ca1);
    // The second table entry has no name either, yet the last case is accepted, so two empty names
    // do not count as a clash.
    strcpy(n->name, c.name);
    strcpy(n->ca[0], c.ca1.c_str());
    EXPECT_EQ(c.rc, SrvCfgCheckUnique(n, c.own));
  }
  SrvCfgFreeEntry(n);

  // Area size: missing file 0; a plain file its KB; a header its segments x 2.
  SrvCfgAreaSize(&E(0));
  EXPECT_EQ(0u, E(0).sizeKb);
  // The entry's path has no extension; the size is looked up under ".ca1". The five bytes above 10
  // KB are dropped, so the size is rounded down.
  Put(dir_.File("main.ca1"), std::string(10 * 1024 + 5, 'x'));
  SrvCfgAreaSize(&E(0));
  EXPECT_EQ(10u, E(0).sizeKb);
  // The first four bytes are a number with the highest byte first: 00 00 01 02 is 258, and two KB
  // for each segment make 516.
  std::string header(132, '\0');
  header[0] = 0;
  header[1] = 0;
  header[2] = 0x01;
  header[3] = 0x02;   // 258 segments
  header[12] = '7';
  for (char format : {'E', 'F', 'D'}) {
    // 'E' and 'F' mark a header whose segment count is believed. With 'D' the file counts as a
    // plain one: 132 + 4096 = 4228 bytes, which is 4 KB.
    header[13] = format;
    Put(dir_.File("main.ca1"), header + std::string(4096, '\0'));
    SrvCfgAreaSize(&E(0));
    EXPECT_EQ(format == 'D' ? 4u : 516u, E(0).sizeKb) << format;
  }
  // An open area answers from its header copy, not from the file.
  EngArea eng;
  eng.muHeader = SysMutexCreate();
  eng.hdr.size = 1000;
  SrvInstance inst{};
  inst.eng = &eng;
  E(0).area = &inst;
  SrvCfgAreaSize(&E(0));
  // eng and inst live on this function's stack, while the entry is freed later in TearDown. The
  // pointer is cleared so that it does not outlast them.
  E(0).area = nullptr;
  SysFileClose(eng.muHeader);
  EXPECT_EQ(2000u, E(0).sizeKb);
}

TEST(CfgSlashes, BackslashesBecomeSlashes) {
  // An array and not a pointer to a literal, because the conversion works in place.
  char t[] = "C:\\a\\b/c\\";
  SrvCfgSlashes(t);
  EXPECT_STREQ("C:/a/b/c/", t);
}

TEST(CfgKeys, TableByIdAndName) {
  // Fixes the number of keys, so adding or removing one needs a change here as well.
  EXPECT_EQ(57, kSrvCfgKeyCount);
  for (const SrvCfgKey& k : kSrvCfgKeys) {
    SCOPED_TRACE(k.name);
    // Addresses are compared, not contents: the lookup must return this very element. It would
    // fail for the second of two keys that shared an id.
    EXPECT_EQ(&k, SrvCfgKeyById(k.id));
    if (k.id < 3000) {
      EXPECT_EQ(&k, SrvCfgKeyByName(k.name));
    }
  }
  EXPECT_EQ(SrvCfgKeyById(kSrvKeyHsbAutoDiagRecover), SrvCfgKeyByName("hsbautodiagrecover"));
  EXPECT_EQ(nullptr, SrvCfgKeyByName("Cache2"));
  // An id without a key gives null, as does an unknown name; "Cache2" shows that a name which
  // merely begins like a key does not match.
  EXPECT_EQ(nullptr, SrvCfgKeyById(2011));
}

}  // namespace
