// alertmgr_test.cpp - the alert manager: settings, reports and the repeat
// rule, due times, the mail pass against a real SMTP server (aiosmtpd,
// mails parsed with Python's email package), retries, giving up with its
// log line, the purge, and one end-to-end run through SrvStart and the
// error log with the real thread and clock.
//
// Passes are driven by calling Run on a manager whose thread is not
// started, under a test clock, so that minutes and hours pass at once.
#include "server/alertmgr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/systime.h"
#include "server/connection.h"
#include "srvcore/errlog.h"
#include "srvcore/tests/logtest.h"
#include "server/service.h"
#include "testing/smtpserver.h"
#include "testing/tcppeer.h"
#include "server/tests/testserver.h"
#include "testing/tempdir.h"

namespace {

uint64_t gNow = 0;
uint64_t TestClock() { return gNow; }

const char kPassword[] = "Pa55-w0rd!";
const char kHeader[] = "Date        Time         ID  Ops   Cl  Type      Message";

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// An error-log line dated daysBack days before gNow (local), in the
// writer's columns.
std::string LogLine(int daysBack, const char* cls, const char* cat, const std::string& text) {
  SysTimeParts p;
  SysTimeToParts(&p, 1, gNow - uint64_t(daysBack) * kSysTimePerDay);
  char buf[512];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d  %02d.%02d.%02d      -    -   %-2s  %-8s  %s",
                p.day, p.month, p.year, p.hour, p.minute, p.second, cls, cat, text.c_str());
  return buf;
}

void WriteLog(const std::string& path, const std::vector<std::string>& lines, bool lastEnd = true) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << kHeader << "\r\n";
  for (size_t i = 0; i < lines.size(); ++i)
    f << lines[i] << (i + 1 < lines.size() || lastEnd ? "\r\n" : "");
}

class AlertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(smtp_.ok()) << smtp_.error();
    smtp_.SetConfig(std::string(R"({"users": {"alert": ")") + kPassword + R"("}})");
    SrvSetServerDir(dir_.path().c_str());
    gNow = SysTimeNow();
    ASSERT_TRUE(mgr_.Ok());
    mgr_.SetClock(TestClock);
    mgr_.SetMailPort(smtp_.port());
    mgr_.SetMailServer("127.0.0.1");
    mgr_.SetMailFrom("server@t52.test");
    mgr_.SetMailTo("admin@t52.test");
    mgr_.SetMailUser("alert");
    mgr_.SetMailPassword(kPassword);
  }

  void Minutes(double m) { gNow += uint64_t(m * double(kSysTimePerMin)); }
  std::string ServerLog() { return logtest::ReadAll(dir_.File("t52_serv.err")); }
  cSrvAlertMgr::EntryState EntryOf(const std::string& path) {
    cSrvAlertMgr::EntryState e{};
    EXPECT_TRUE(mgr_.Entry(path.c_str(), &e)) << path;
    return e;
  }

  TestTempDir dir_;
  TestTempDir mailDir_;
  TestSmtpServer smtp_{mailDir_.path()};
  cSrvAlertMgr mgr_;
};

}  // namespace

TEST_F(AlertTest, SettingRules) {
  char buf[300];
  mgr_.SetMailServer("smtp.example   ");
  EXPECT_EQ(12u, mgr_.GetMailServer(buf, sizeof buf));
  EXPECT_STREQ("smtp.example", buf);
  EXPECT_TRUE(mgr_.Enabled());
  mgr_.SetMailTo("   ");   // blanks only: unset
  EXPECT_EQ(0u, mgr_.GetMailTo(buf, sizeof buf));
  EXPECT_FALSE(mgr_.Enabled());   // server and sender, but no recipients
  mgr_.SetMailToSMS("sms@t52.test");
  EXPECT_TRUE(mgr_.Enabled());
  mgr_.SetMailToSMS(nullptr);
  EXPECT_FALSE(mgr_.Enabled());
  mgr_.SetMailTo("admin@t52.test");
  mgr_.SetMailFrom("");
  EXPECT_FALSE(mgr_.Enabled());
  mgr_.SetMailFrom("server@t52.test");
  EXPECT_TRUE(mgr_.Enabled());
  EXPECT_EQ(3u, mgr_.GetMailServer(buf, 4));   // cut to the buffer
  EXPECT_STREQ("smt", buf);

  mgr_.SetMailUser("  alert  ");   // trailing blanks go, leading stay
  EXPECT_EQ(7u, mgr_.GetMailUser(buf, sizeof buf));
  EXPECT_STREQ("  alert", buf);
  mgr_.SetMailUser("");
  EXPECT_EQ(0u, mgr_.GetMailUser(buf, sizeof buf));

  mgr_.SetMailPassword(" secret ");   // kept exactly
  EXPECT_EQ(8u, mgr_.GetMailPassword(buf, sizeof buf));
  EXPECT_STREQ(" secret ", buf);
  EXPECT_EQ(8u, mgr_.GetMailPasswordShown(buf, sizeof buf));
  EXPECT_STREQ(kSrvAlertPasswordShown, buf);
  mgr_.SetMailPassword(kSrvAlertPasswordShown);   // sent back by an editor: unchanged
  mgr_.GetMailPassword(buf, sizeof buf);
  EXPECT_STREQ(" secret ", buf);
  mgr_.SetMailPassword("");
  EXPECT_EQ(0u, mgr_.GetMailPasswordShown(buf, sizeof buf));
  EXPECT_STREQ("", buf);

  struct Num { void (cSrvAlertMgr::*set)(uint32_t); uint32_t (cSrvAlertMgr::*get)();
               uint32_t def, lo, hi; };
  const Num kNums[] = {
      {&cSrvAlertMgr::SetLines, &cSrvAlertMgr::GetLines, 0, 0, 999},
      {&cSrvAlertMgr::SetTimeframe, &cSrvAlertMgr::GetTimeframe, 7, 0, 999},
      {&cSrvAlertMgr::SetInterval, &cSrvAlertMgr::GetInterval, 5, 1, 120},
      {&cSrvAlertMgr::SetDelay, &cSrvAlertMgr::GetDelay, 1, 1, 60},
  };
  for (const Num& n : kNums) {
    SCOPED_TRACE(n.hi);
    EXPECT_EQ(n.def, (mgr_.*n.get)());
    (mgr_.*n.set)(n.hi);
    EXPECT_EQ(n.hi, (mgr_.*n.get)());
    (mgr_.*n.set)(n.lo);
    EXPECT_EQ(n.lo, (mgr_.*n.get)());
    (mgr_.*n.set)(n.hi + 1);   // out of range: unchanged
    EXPECT_EQ(n.lo, (mgr_.*n.get)());
    if (n.lo > 0) {
      (mgr_.*n.set)(n.lo - 1);
      EXPECT_EQ(n.lo, (mgr_.*n.get)());
    }
  }
}

TEST_F(AlertTest, ProxyTexts) {
  struct Case { const char* text; int type; int port; const char* host; };
  const Case kCases[] = {
      {"socksv4:proxy.local:1081", 1, 1081, "proxy.local"},
      {"SOCKSv4a:proxy.local", 2, 1080, "proxy.local"},
      {"SocksV5:10.0.0.1:0", 3, 1080, "10.0.0.1"},
      {"socksv5:10.0.0.1:1080  ", 3, 1080, "10.0.0.1"},
      {"socksv5:[::1]:1085", 3, 1085, "[::1]"},
      {"proxy.local:1080", 0, 0, ""},       // no prefix: refused
      {"socks5:proxy.local:1080", 0, 0, ""},
      {"socksv5::1080", 0, 0, ""},          // no host
      {"socksv5:proxy:70000", 0, 0, ""},    // no such port
      {"", 0, 0, ""},                        // no proxy, nothing logged
  };
  int refused = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    mgr_.SetMailProxy(c.text);
    char buf[200];
    EXPECT_EQ(c.type, mgr_.ProxyType());
    EXPECT_EQ(c.port, mgr_.ProxyPort());
    mgr_.ProxyHost(buf, sizeof buf);
    EXPECT_STREQ(c.host, buf);
    mgr_.GetMailProxy(buf, sizeof buf);
    if (c.type) {
      EXPECT_EQ(std::string(c.text).substr(0, std::string(c.text).find_last_not_of(' ') + 1), buf);
    } else {
      EXPECT_STREQ("", buf);
      if (*c.text) ++refused;
    }
  }
  int logged = 0;
  for (const std::string& l : SplitLines(ServerLog()))
    if (l.find("S   INIT      Alert mail: proxy setting refused") != std::string::npos) ++logged;
  EXPECT_EQ(refused, logged);
}

TEST_F(AlertTest, ReportsCollectAndRepeatRule) {
  mgr_.SetTimeframe(0);
  const std::string log = dir_.File("area.err");
  WriteLog(log, {LogLine(0, "E2", "DATA", "Key without record (tree 9)")});
  mgr_.SetMailTo(nullptr);   // disabled: reports are dropped, no entry is made
  mgr_.Add(log.c_str(), 0x420311);
  cSrvAlertMgr::EntryState e{};
  EXPECT_FALSE(mgr_.Entry(log.c_str(), &e));
  mgr_.SetMailTo("admin@t52.test");

  const uint64_t t0 = gNow;
  mgr_.Add(log.c_str(), 0x420311);
  Minutes(0.5);
  mgr_.Add(log.c_str(), 0x420312);
  Minutes(0.4);
  mgr_.Add(log.c_str(), 0x420313);
  e = EntryOf(log);
  EXPECT_EQ(0x420311u, e.code);   // the first report's code stays
  EXPECT_EQ(t0 + kSysTimePerMin, e.due);   // AlertDelay after the first
  EXPECT_EQ(0u, e.lastMail);

  // After a mail, a hot-standby warning that carries the repeat bit
  // re-arms nothing when it repeats the entry's code; another code does.
  const std::string hsb = dir_.File("area.hsb");
  {
    std::ofstream f(hsb, std::ios::binary);
    f << "Date        Time      CID  Cl  Type    Message\r\n"
      << LogLine(0, "w", "", "").substr(0, 22) << "001  w   master  Connect to h failed (-707)\r\n";
  }
  mgr_.Add(hsb.c_str(), 0x108711);
  EXPECT_EQ(gNow + kSysTimePerMin, EntryOf(hsb).due);
  Minutes(1);
  mgr_.Run();   // area.err comes first in name order
  mgr_.Run();
  ASSERT_TRUE(smtp_.WaitMail(2));
  ASSERT_FALSE(EntryOf(hsb).Pending());
  Minutes(10);
  mgr_.Add(hsb.c_str(), 0x108711);
  EXPECT_FALSE(EntryOf(hsb).Pending());
  mgr_.Add(hsb.c_str(), 0x108712);
  EXPECT_TRUE(EntryOf(hsb).Pending());
  EXPECT_EQ(0x108711u, EntryOf(hsb).code);
  EXPECT_EQ(2u, mgr_.Count());
}

TEST_F(AlertTest, ExcerptMailAndIntervalAfterIt) {
  mgr_.SetTimeframe(0);
  const std::string log = dir_.File("area.err");
  std::vector<std::string> lines;
  for (int i = 0; i < 6; ++i)
    lines.push_back(LogLine(0, "E2", "DATA", "Key without record (file " + std::to_string(i) + ")"));
  WriteLog(log, lines);
  mgr_.Add(log.c_str(), 0x10420311);
  mgr_.Run();   // not due yet
  EXPECT_EQ(0, smtp_.MailCount());
  Minutes(1);
  mgr_.Run();
  ASSERT_TRUE(smtp_.WaitMail(1));
  EXPECT_TRUE(logtest::ReadAll(mailDir_.File("mail-1/headers.txt"))
                  .find("Subject: TALVERO 52 Server alert: " + log + "\n") != std::string::npos);
  EXPECT_EQ(lines, SplitLines(smtp_.MailFile(1, "part-0.txt")));
  EXPECT_NE(std::string::npos, smtp_.MailFile(1, "envelope.txt").find("auth CRAM-MD5 alert"));
  cSrvAlertMgr::EntryState e = EntryOf(log);
  EXPECT_EQ(gNow, e.lastMail);
  EXPECT_EQ(0u, e.failures);
  EXPECT_FALSE(e.Pending());

  // A report right after the mail waits until AlertInterval after it.
  const uint64_t mailed = gNow;
  Minutes(0.5);
  mgr_.Add(log.c_str(), 0x10420311);
  EXPECT_EQ(mailed + 5 * kSysTimePerMin, EntryOf(log).due);
  Minutes(4);
  mgr_.Run();
  EXPECT_FALSE(smtp_.WaitMail(2, 300));
  Minutes(0.6);
  mgr_.Run();
  EXPECT_TRUE(smtp_.WaitMail(2));
}

TEST_F(AlertTest, LinesAndTimeframePickTheNewest) {
  const std::string log = dir_.File("srv.err");
  std::vector<std::string> lines = {
      LogLine(30, "E1", "I/O", "old one"),
      LogLine(8, "E1", "I/O", "eight days back"),
      LogLine(6, "w", "SYSTEM", "six days back"),
      "no date on this line",
      LogLine(1, "E3", "DATA", "yesterday"),
      LogLine(0, "E2", "DATA", "today"),
  };
  WriteLog(log, lines);
  struct Case { uint32_t lines, timeframe; size_t from; };
  const Case kCases[] = {{3, 0, 3}, {0, 7, 2}, {2, 7, 4}, {0, 0, 0}, {1, 999, 5}};
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.lines << " " << c.timeframe);
    mgr_.SetLines(c.lines);
    mgr_.SetTimeframe(c.timeframe);
    Minutes(10);   // past the interval of the last mail
    mgr_.Add(log.c_str(), 0x150510 + 1);
    Minutes(1);
    mgr_.Run();
    ASSERT_TRUE(smtp_.WaitMail(++n));
    std::vector<std::string> want(lines.begin() + long(c.from), lines.end());
    EXPECT_EQ(want, SplitLines(smtp_.MailFile(n, "part-0.txt")));
  }
}

TEST_F(AlertTest, ShortMails) {
  mgr_.SetMailToSMS("sms1@t52.test; sms2@t52.test ;;");
  mgr_.SetMailTo(nullptr);
  const std::string log = dir_.File("base.err");
  WriteLog(log, {LogLine(0, "w", "SYSTEM", "older"),
                 LogLine(0, "E2", "DATA", "Key not found (file 3, key 1)")});
  mgr_.Add(log.c_str(), 0x10420312);
  Minutes(1);
  mgr_.Run();
  ASSERT_TRUE(smtp_.WaitMail(1));
  // (the raw message: Python's parser drops the subject's leading blank)
  const std::string raw = smtp_.MailFile(1, "raw.eml");
  EXPECT_NE(std::string::npos,
            raw.find("\r\nSubject:  T52SRV alert: base.err: E2 DATA Key not found (file 3, key 1)\r\n"))
      << raw;
  EXPECT_EQ(std::string::npos, raw.find("older"));   // no body
  const std::string env = smtp_.MailFile(1, "envelope.txt");
  EXPECT_NE(std::string::npos, env.find("to sms1@t52.test\nto sms2@t52.test\nauth"));

  // The hot-standby log: role in place of the category, narrower columns.
  const std::string hsb = dir_.File("base.hsb");
  {
    std::ofstream f(hsb, std::ios::binary);
    f << "Date        Time      CID  Cl  Type    Message\r\n"
      << "01.02.2026  10.00.00  01a  w   slave   Connect to host failed (-707)\r\n";
  }
  mgr_.SetTimeframe(0);
  mgr_.Add(hsb.c_str(), 0x108711);
  Minutes(1);
  mgr_.Run();
  ASSERT_TRUE(smtp_.WaitMail(2));
  EXPECT_NE(std::string::npos,
            smtp_.MailFile(2, "raw.eml")
                .find("Subject:  T52SRV alert: base.hsb: w slave Connect to host failed (-707)\r\n"));

  // Both lists: the full mail, then the short one.
  mgr_.SetMailTo("admin@t52.test");
  Minutes(10);
  mgr_.Add(log.c_str(), 0x10420312);
  Minutes(1);
  mgr_.Run();
  ASSERT_TRUE(smtp_.WaitMail(4));
  EXPECT_NE(std::string::npos, smtp_.MailFile(3, "envelope.txt").find("to admin@t52.test"));
  EXPECT_NE(std::string::npos, smtp_.MailFile(4, "envelope.txt").find("to sms1@t52.test"));
}

TEST_F(AlertTest, ReportMailAttachesTheDiagnosis) {
  mgr_.SetMailToSMS("sms@t52.test");
  const std::string dgn = dir_.File("area.DGN");
  std::string report;
  for (int i = 0; i < 400; ++i) report += "Segment " + std::to_string(i) + ": ok\r\n.\r\n";
  report += std::string("\x00\xff\x80", 3);
  {
    std::ofstream f(dgn, std::ios::binary);
    f << report;
  }
  mgr_.Add(dgn.c_str(), 0);
  Minutes(1);
  mgr_.Run();
  ASSERT_TRUE(smtp_.WaitMail(2));
  EXPECT_NE(std::string::npos, smtp_.MailFile(1, "headers.txt")
                                   .find("Subject: TALVERO 52 Server alert: " + dgn + "\n"));
  EXPECT_EQ("0 type=text/plain charset=None cte=base64 filename=area.DGN\n",
            smtp_.MailFile(1, "parts.txt"));
  EXPECT_TRUE(report == smtp_.MailFile(1, "part-0.bin"));
  EXPECT_NE(std::string::npos, smtp_.MailFile(2, "raw.eml")
                                   .find("Subject:  T52SRV alert: " + dgn + "\r\n"));
  EXPECT_FALSE(EntryOf(dgn).Pending());
}

TEST_F(AlertTest, OpenLastLineIsRetriedThenGivenUp) {
  const std::string log = dir_.File("area.err");
  WriteLog(log, {LogLine(0, "E1", "I/O", "being written")}, false);
  mgr_.Add(log.c_str(), 0x340414);
  Minutes(1);
  for (uint32_t i = 1; i <= 12; ++i) {
    mgr_.Run();
    cSrvAlertMgr::EntryState e = EntryOf(log);
    ASSERT_EQ(i, e.failures);
    ASSERT_EQ(gNow + 60 * kSysTimePerSec, e.due);   // a retry in 60 s
    Minutes(1);
  }
  EXPECT_EQ(std::string::npos, ServerLog().find("Failed to send alert mail"));
  mgr_.Run();   // the 13th failure gives up; the idle entry that never mailed goes too
  EXPECT_NE(std::string::npos, ServerLog().find("w   SYSTEM    Failed to send alert mail (-35)"));
  cSrvAlertMgr::EntryState e{};
  EXPECT_FALSE(mgr_.Entry(log.c_str(), &e));
  EXPECT_EQ(0, smtp_.CountEvents("connect"));

  // Too short and missing files fail alike.
  const std::string tiny = dir_.File("tiny.err");
  {
    std::ofstream f(tiny, std::ios::binary);
    f << "\r\n";
  }
  mgr_.Add(tiny.c_str(), 0x340414);
  mgr_.Add(dir_.File("missing.err").c_str(), 0x340414);
  Minutes(1);
  mgr_.Run();
  mgr_.Run();
  EXPECT_EQ(1u, EntryOf(tiny).failures);
  EXPECT_EQ(1u, EntryOf(dir_.File("missing.err")).failures);
}

TEST_F(AlertTest, RefusedRecipientIsRetriedThenGivenUp) {
  smtp_.SetConfig(std::string(R"({"users": {"alert": ")") + kPassword +
                  R"("}, "faults": {"RCPT": "550 5.1.1 no such user"}})");
  const std::string log = dir_.File("area.err");
  WriteLog(log, {LogLine(0, "E2", "DATA", "Segment structure damaged (file 4)")});
  mgr_.Add(log.c_str(), 0x10420321);
  Minutes(1);
  for (int i = 0; i < 13; ++i) {
    mgr_.Run();
    Minutes(1);
  }
  EXPECT_EQ(13, smtp_.CountEvents("fault RCPT"));
  EXPECT_EQ(0, smtp_.MailCount());
  const std::vector<std::string> log2 = SplitLines(ServerLog());
  int failed = 0;
  for (const std::string& l : log2)
    if (logtest::AfterStamp(l) == "    -    -   w   SYSTEM    Failed to send alert mail (46)")
      ++failed;
  EXPECT_EQ(1, failed);
  // The mail password never reaches a log.
  EXPECT_EQ(std::string::npos, ServerLog().find(kPassword));
  mgr_.Run();
  EXPECT_EQ(13, smtp_.CountEvents("fault RCPT"));   // nothing pending any more
}

TEST_F(AlertTest, OnePassOneMailAndThePurge) {
  mgr_.SetTimeframe(0);
  std::vector<std::string> logs;
  for (const char* name : {"a.err", "b.err", "c.err"}) {
    logs.push_back(dir_.File(name));
    WriteLog(logs.back(), {LogLine(0, "E1", "I/O", name)});
    mgr_.Add(logs.back().c_str(), 0x340414);
  }
  Minutes(1);
  mgr_.Run();
  ASSERT_TRUE(smtp_.WaitMail(1));
  EXPECT_FALSE(smtp_.WaitMail(2, 300));
  EXPECT_FALSE(EntryOf(logs[0]).Pending());   // name order: a first
  EXPECT_TRUE(EntryOf(logs[1]).Pending());
  mgr_.Run();
  mgr_.Run();
  ASSERT_TRUE(smtp_.WaitMail(3));
  EXPECT_EQ(3u, mgr_.Count());

  Minutes(167 * 60);   // 167 hours and one minute: not yet whole hours beyond
  mgr_.Run();
  EXPECT_EQ(3u, mgr_.Count());
  Minutes(60);
  mgr_.Run();
  EXPECT_EQ(2u, mgr_.Count());   // one per pass
  mgr_.SetMailTo(nullptr);
  mgr_.Run();                    // disabled: nothing goes
  EXPECT_EQ(2u, mgr_.Count());
  mgr_.SetMailTo("admin@t52.test");
  mgr_.Run();
  mgr_.Run();
  EXPECT_EQ(0u, mgr_.Count());
  EXPECT_EQ(3, smtp_.MailCount());
}

TEST_F(AlertTest, UnreachableProxyCountsAsAFailure) {
  // A proxy where nothing listens: the mail fails with 11 and is retried.
  uint16_t closed = 0;
  int reserved = TestClosedPort(&closed);
  ASSERT_GE(reserved, 0);
  mgr_.SetMailProxy(("socksv5:127.0.0.1:" + std::to_string(closed)).c_str());
  const std::string log = dir_.File("area.err");
  WriteLog(log, {LogLine(0, "E1", "I/O", "x")});
  mgr_.Add(log.c_str(), 0x340414);
  Minutes(1);
  mgr_.Run();
  EXPECT_EQ(1u, EntryOf(log).failures);
  ::close(reserved);
}

// The real thing: the configuration file asks for a test alert; SrvStart
// loads it into the manager it made, and its thread, on the real clock,
// mails the server log's "Alert mail test" line, authenticated with the
// configured user and password, within AlertDelay (1 minute) plus a pass.
TEST(AlertEndToEnd, TestAlertArrivesWithinTheDelay) {
  TestTempDir dir, mailDir;
  TestSmtpServer smtp(mailDir.path());
  ASSERT_TRUE(smtp.ok()) << smtp.error();
  smtp.SetConfig(std::string(R"({"users": {"alert": ")") + kPassword + R"("}})");
  {
    std::ofstream f(dir.File("t52_serv.ars"), std::ios::binary);
    f << "\r\n[AreaTable]\r\n"
      << "  <AlertMailServer='127.0.0.1'>\r\n"
      << "  <AlertMailFrom='server@t52.test'>\r\n"
      << "  <AlertMailTo='admin@t52.test'>\r\n"
      << "  <AlertMailUser='alert'>\r\n"
      << "  <AlertMailPassword='" << kPassword << "'>\r\n"
      << "  <AlertTest=1>\r\n";
  }
  SrvSetServerDir(dir.path().c_str());
  TestServerOwnPorts(dir.path());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(0u, SrvStart());
  cSrvAlertMgr* m = SrvAlertCurrent();
  ASSERT_NE(nullptr, m);
  EXPECT_TRUE(m->Running());
  EXPECT_TRUE(m->Enabled());
  m->SetMailPort(smtp.port());   // the product always uses 25
  const bool arrived = smtp.WaitMail(1, 60000 + 2 * int(kSrvAlertPassMs) + 10000);
  const auto took = std::chrono::steady_clock::now() - start;
  SrvStop();
  EXPECT_EQ(nullptr, SrvAlertCurrent());
  ASSERT_TRUE(arrived);
  EXPECT_GE(took, std::chrono::seconds(59));   // not before AlertDelay
  const std::vector<std::string> body = SplitLines(smtp.MailFile(1, "part-0.txt"));
  ASSERT_EQ(1u, body.size());
  EXPECT_EQ("    -    -   w   INIT      Alert mail test", logtest::AfterStamp(body.back()));
  EXPECT_NE(std::string::npos,
            smtp.MailFile(1, "headers.txt").find("Subject: TALVERO 52 Server alert: " +
                                                dir.path() + "/t52_serv.err\n"));
  EXPECT_NE(std::string::npos, smtp.MailFile(1, "envelope.txt").find("auth CRAM-MD5 alert"));
  EXPECT_FALSE(smtp.WaitMail(2, 100));
  // The password is in no log, and the configuration file was not rewritten.
  EXPECT_EQ(std::string::npos, logtest::ReadAll(dir.File("t52_serv.err")).find(kPassword));
  EXPECT_NE(std::string::npos, logtest::ReadAll(dir.File("t52_serv.ars")).find("<AlertTest=1>"));
}
