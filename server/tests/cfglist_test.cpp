// cfglist_test.cpp - setting lists in both directions: the lists an entry
// and the global settings give, lists applied back, and lists refused
// whole (malformed, unknown keys, values the file could not keep).
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "srvcore/abort.h"
#include "server/tests/cfgtest.h"

namespace {

constexpr size_t kMsg = 2080;   // the connection's message buffer

// One item as it lies in a message: a length byte, the key with its high byte first, then the
// value. The length counts the value only, so an item takes 3 + length bytes.
struct Parsed {
  uint16_t key;
  std::string value;   // raw value bytes
};

// Parses a list at p up to its end byte; fails the test when it runs past end.
std::vector<Parsed> ParseList(const uint8_t* p, const uint8_t* end) {
  std::vector<Parsed> out;
  // A length byte of 0 ends the list, so no item can have a value of 0 bytes; that is why even an
  // empty text carries its terminator.
  while (p < end && *p) {
    size_t len = *p;
    EXPECT_LE(p + 3 + len, end);
    out.push_back({uint16_t(p[1] << 8 | p[2]), std::string(reinterpret_cast<const char*>(p + 3), len)});
    p += 3 + len;
  }
  // The loop also stops when the bytes run out. Only a stop before end means that a 0 byte was
  // found.
  EXPECT_LT(p, end);   // the end byte is there
  return out;
}

// Reads a decimal value, high byte first: 00 00 10 00 is 4096. The casts to uint8_t keep a byte of
// 0x80 or more from being sign-extended over the higher ones.
uint32_t Be32(const std::string& v) {
  EXPECT_EQ(4u, v.size());
  return uint32_t(uint8_t(v[0])) << 24 | uint32_t(uint8_t(v[1])) << 16 |
         uint32_t(uint8_t(v[2])) << 8 | uint8_t(v[3]);
}

// Builds a request: header, 24 password bytes, items, end byte.
class Request {
 public:
  // The header and the password stay all zero here; the apply functions are called directly with
  // the message, so the tests fill in neither. Items begin at kSrvReqHeader + kSrvListOffset.
  Request() : msg_(kSrvReqHeader + kSrvListOffset, '\0') {}
  Request& Num(uint16_t key, uint32_t v) {
    Item(key, {char(v >> 24), char(v >> 16), char(v >> 8), char(v)});
    return *this;
  }
  // The terminator is part of the value and of its length: "x" goes out with length 2. The longest
  // text that fits a length byte is therefore 254 characters.
  Request& Text(uint16_t key, const std::string& t) { return Item(key, t + '\0'); }
  // Seven value bytes: hour, minute, two zeros, the minutes with the high byte first, and the
  // weekday bits. 300 minutes become 01 2C. No slot number is sent.
  Request& Window(uint8_t h, uint8_t m, uint16_t minutes, uint8_t days) {
    return Item(kSrvKeyBackupEvent, {char(h), char(m), 0, 0, char(minutes >> 8), char(minutes),
                                     char(days)});
  }
  // Appends one item without checking the value against its key, so tests can give a key a value
  // of the wrong size. The length is a single byte, so v must not exceed 255 bytes.
  Request& Item(uint16_t key, const std::string& v) {
    msg_ += char(v.size());
    msg_ += char(key >> 8);
    msg_ += char(key);
    msg_ += v;
    return *this;
  }
  // Adds bytes as they are, without length or key: for a deliberately broken item, or to put in
  // items already built by another Request.
  Request& Raw(const std::string& bytes) {
    msg_ += bytes;
    return *this;
  }
  // The message with its end byte (or without).
  std::string Done(bool endByte = true) const { return endByte ? msg_ + '\0' : msg_; }

 private:
  // Holds 0 bytes in its middle, so its end is known from size() and not from a terminator.
  std::string msg_;
};

// The pointer is into s and lasts only as long as s does, unchanged.
const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

int ApplyArea(const std::string& msg, SrvAreaEntry* e) { return SrvCfgApplyArea(U(msg), msg.size(), e); }
int ApplyGlobal(const std::string& msg) { return SrvCfgApplyGlobal(U(msg), msg.size()); }

// Runs fn under a top frame, as a connection thread runs the manager: an
// aborting error ends there. Returns the code that unwound, 0 for none.
SrvErrCode UnderFrame(const std::function<void()>& fn) {
  SrvErrCode unwound = 0;
  // The callback is a plain function pointer and its lambda cannot capture, so fn travels through
  // the void pointer. The const_cast only serves that trip; the lambda casts it back to const.
  // When fn returns normally, unwound keeps its 0.
  SrvThreadTop(
      [](void* p) -> uint32_t {
        (*static_cast<const std::function<void()>*>(p))();
        return 0;
      },
      const_cast<std::function<void()>*>(&fn), &unwound);
  return unwound;
}

class CfgList : public CfgTestBase {
 protected:
  // The settings and the alert table are global to the process and the tests change them, so each
  // test starts from these values. ProtocolCRC in particular must start at 0, because only a
  // change of it is logged.
  void SetUp() override {
    CfgTestBase::SetUp();
    gSrvSettings.protocolCrc = 0;
    gSrvSettings.memoryLock = 0;
    gSrvSettings.timeSync = 1;
    gSrvSettings.debugOptions = 0;
    memset(&gSrvAreaTable.alert, 0, sizeof gSrvAreaTable.alert);
    e_ = SrvCfgNewEntry();
  }
  // The tests never put e_ into gSrvAreaTable, so the fixture frees it itself.
  void TearDown() override {
    CfgTestBase::TearDown();
    SrvCfgFreeEntry(e_);
  }
  SrvAreaEntry* e_ = nullptr;
};

TEST_F(CfgList, AreaListInItsOrder) {
  strcpy(e_->name, "Main");
  strcpy(e_->ca[0], "/data/main");
  strcpy(e_->ca[2], "/disk3");
  strcpy(e_->tempPath, "/tmp/t");
  strcpy(e_->hsbAddress, "standby:4727");
  e_->cache = 4096;
  e_->readOnly = 1;
  e_->isProtected = 1;
  // Only slot 3 is used, so the list must skip the empty slots before it and carry exactly one
  // window item.
  e_->backupStart[3] = SysClock{22, 15, 0, 0};
  e_->backupMinutes[3] = 300;
  e_->backupDays[3] = 0x7F;
  e_->sizeKb = 2048;
  e_->attached = 3;
  e_->flags = 0x1001;
  e_->autoDiag = 1;
  e_->autoDiagStart = 3600;
  // A global setting, yet the area list reports it too, between the entry's own values.
  gSrvSettings.protocolCrc = 1;

  uint8_t msg[kMsg];
  memset(msg, 0xEE, sizeof msg);
  // The length counts the header and the end byte: the items start at kSrvReqHeader and msg[len -
  // 1] is the closing 0.
  const size_t len = SrvCfgListArea(msg, sizeof msg, e_);
  ASSERT_GT(len, kSrvReqHeader);
  EXPECT_EQ(0xEE, msg[0]);   // the header is the caller's
  std::vector<Parsed> items = ParseList(msg + kSrvReqHeader, msg + len);
  EXPECT_EQ(0, msg[len - 1]);

  std::vector<uint16_t> keys;
  // Comparing the whole sequence catches a missing, an extra and a misplaced item alike.
  for (const Parsed& p : items) keys.push_back(p.key);
  const std::vector<uint16_t> want = {
      2001, 2002, 2003, 2004, 2005, 2006, 2007, 2008, kSrvKeyTempPath, kSrvKeyCache,
      kSrvKeyTransactionLog, kSrvKeyReadOnly, kSrvKeyProtected, kSrvKeyUpdateTime,
      kSrvKeyCloseDelay, kSrvKeyProtocolCRC, kSrvKeyProcedureLimit, kSrvKeyBackupEvent,
      kSrvKeyAreaSize, kSrvKeyAttached, kSrvKeyFlagWord, kSrvKeyName, kSrvKeyHsbAddress,
      kSrvKeyHsbMode, kSrvKeyHsbAutoActivate, kSrvKeyHsbAutoSync, kSrvKeyHsbAutoDiagRecover,
      kSrvKeyHsbUpdateTime, kSrvKeyHsbConnectionTimeout, kSrvKeyHsbMessageTimeout,
      kSrvKeyHsbConnectionRetry, kSrvKeyAutoDiag, kSrvKeyAutoDiagStart};
  EXPECT_EQ(want, keys);
  // A map keeps only the last value of a repeated key; the order check above has already shown
  // that each key comes once.
  std::map<uint16_t, std::string> v;
  for (const Parsed& p : items) v[p.key] = p.value;
  // The explicit lengths are needed because a string built from the literal alone would stop at
  // its first 0 byte. Here it is 10 characters and the terminator.
  EXPECT_EQ(std::string("/data/main\0", 11), v[2001]);
  EXPECT_EQ(std::string("\0", 1), v[2002]);   // an empty text is one 0 byte
  EXPECT_EQ(4096u, Be32(v[kSrvKeyCache]));
  EXPECT_EQ(1u, Be32(v[kSrvKeyProtocolCRC]));
  EXPECT_EQ(2048u, Be32(v[kSrvKeyAreaSize]));
  EXPECT_EQ(3u, Be32(v[kSrvKeyAttached]));
  EXPECT_EQ(0x1001u, Be32(v[kSrvKeyFlagWord]));
  // 0x16 is hour 22, 0x0f minute 15, then two zeros, 0x012c is 300 minutes and 0x7f all seven
  // weekdays.
  EXPECT_EQ(std::string("\x16\x0f\0\0\x01\x2c\x7f", 7), v[kSrvKeyBackupEvent]);
  EXPECT_EQ(3600u, Be32(v[kSrvKeyAutoDiagStart]));
}

TEST_F(CfgList, AreaListAppliedBackGivesTheSameEntry) {
  strcpy(e_->name, "Round trip");
  // Each path is 4 + 120 = 124 characters and differs in its digit, so two swapped paths would
  // show.
  for (int f = 0; f < 8; ++f) snprintf(e_->ca[f], sizeof e_->ca[f], "/d%d/%s", f, std::string(120, 'x').c_str());
  strcpy(e_->tempPath, "/t");
  strcpy(e_->hsbAddress, std::string(47, 'h').c_str());
  // These values must come back as they are. One wrongly taken as out of range would turn into its
  // default, such as 512 for cache, 180 for updateTime or 15 for hsbMessageTimeout.
  e_->cache = 1048576;
  e_->transactionLog = 2;
  e_->updateTime = 43200;
  e_->closeDelay = 1;
  e_->procedureLimit = 0;
  e_->hsbMode = 1;
  e_->hsbUpdateTime = 300;
  e_->hsbConnectionTimeout = 300;
  e_->hsbMessageTimeout = 60;
  e_->hsbConnectionRetry = 15;
  // Fifteen windows are the most a list may bring. Their lengths run from 700 to 714 minutes,
  // under the refused 721, and the weekday bit wraps after seven: window 7 is on bit 0 again.
  for (int s = 0; s < 15; ++s) {
    e_->backupStart[s] = SysClock{uint8_t(s), uint8_t(s * 3), 0, 0};
    e_->backupMinutes[s] = uint16_t(700 + s);
    e_->backupDays[s] = uint8_t(1 << (s % 7));
  }
  uint8_t msg[kMsg];
  const size_t len = SrvCfgListArea(msg, sizeof msg, e_);
  ASSERT_GT(len, 0u);
  ASSERT_LE(len, kMsg);
  // As a request: the same items behind the 24 password bytes.
  std::string req(kSrvReqHeader + kSrvListOffset, '\0');
  // The copied part ends with the list's own end byte, so none is added here.
  req.append(reinterpret_cast<const char*>(msg + kSrvReqHeader), len - kSrvReqHeader);
  SrvAreaEntry* b = SrvCfgNewEntry();
  // The list fills slots 0 to 14 only, so slot 15 can lose this 5 only through the clearing. The
  // memcmp over the whole array below would find it.
  b->backupMinutes[15] = 5;   // windows are cleared first
  ASSERT_EQ(0, ApplyArea(req, b));
  EXPECT_STREQ(e_->name, b->name);
  for (int f = 0; f < 8; ++f) EXPECT_STREQ(e_->ca[f], b->ca[f]);
  EXPECT_STREQ(e_->tempPath, b->tempPath);
  EXPECT_STREQ(e_->hsbAddress, b->hsbAddress);
  EXPECT_EQ(e_->cache, b->cache);
  EXPECT_EQ(e_->transactionLog, b->transactionLog);
  EXPECT_EQ(e_->updateTime, b->updateTime);
  EXPECT_EQ(e_->closeDelay, b->closeDelay);
  EXPECT_EQ(e_->procedureLimit, b->procedureLimit);
  EXPECT_EQ(e_->hsbMode, b->hsbMode);
  EXPECT_EQ(e_->hsbUpdateTime, b->hsbUpdateTime);
  EXPECT_EQ(e_->hsbConnectionTimeout, b->hsbConnectionTimeout);
  EXPECT_EQ(e_->hsbMessageTimeout, b->hsbMessageTimeout);
  EXPECT_EQ(e_->hsbConnectionRetry, b->hsbConnectionRetry);
  // Slots can be compared one to one because e_ uses them from 0 without a gap; a list does not
  // keep gaps.
  EXPECT_EQ(0, memcmp(e_->backupStart, b->backupStart, sizeof b->backupStart));
  EXPECT_EQ(0, memcmp(e_->backupMinutes, b->backupMinutes, sizeof b->backupMinutes));
  EXPECT_EQ(0, memcmp(e_->backupDays, b->backupDays, sizeof b->backupDays));
  // Reply items and the window positions are not taken from a list.
  EXPECT_EQ(0u, b->sizeKb);
  EXPECT_EQ(0u, b->flags);
  SrvCfgFreeEntry(b);
}

TEST_F(CfgList, ApplyAreaValues) {
  const std::string msg = Request()
                              .Num(kSrvKeyCache, 100)             // out of range: default
                              .Num(kSrvKeyUpdateTime, 0xFFFFFFFF)  // -1 as signed: default
                              .Num(kSrvKeyHsbMessageTimeout, 61)
                              .Text(kSrvKeyCA1, "C:\\areas\\main")
                              .Text(kSrvKeyName, std::string(200, 'n'))
                              .Item(kSrvKeyTempPath, "no terminator")
                              .Num(kSrvKeyProtocolCRC, 1)          // the global setting
                              .Num(kSrvKeyAreaWinPosX, 99)         // ignored
                              .Num(kSrvKeyAreaSize, 5)             // ignored
                              .Num(kSrvKeyDebugOptions, 3)         // a global key: ignored
                              .Window(8, 30, 60, 0x81)             // bit 7 is no weekday
                              .Window(9, 0, 0, 1)                  // 0 minutes: no window
                              .Done();
  // Known keys that do not apply to an area are skipped and the list still succeeds, unlike an
  // unknown key, which refuses it whole.
  ASSERT_EQ(0, ApplyArea(msg, e_));
  EXPECT_EQ(512u, e_->cache);
  EXPECT_EQ(180u, e_->updateTime);
  EXPECT_EQ(15u, e_->hsbMessageTimeout);
  EXPECT_STREQ("C:/areas/main", e_->ca[0]);
  EXPECT_EQ(std::string(127, 'n'), e_->name);
  // The length byte alone bounds the text, so a missing terminator is accepted.
  EXPECT_STREQ("no terminator", e_->tempPath);
  EXPECT_EQ(1u, gSrvSettings.protocolCrc);
  EXPECT_EQ(0u, e_->areaWinPosX);
  EXPECT_EQ(0u, e_->sizeKb);
  EXPECT_EQ(0u, gSrvSettings.debugOptions);
  EXPECT_EQ(60, e_->backupMinutes[0]);
  // 0x81 without bit 7 is 0x01, the first weekday only.
  EXPECT_EQ(0x01, e_->backupDays[0]);
  EXPECT_EQ(0, e_->backupMinutes[1]);
  // An area list gives the alert manager nothing; its line count comes with a global list.
  EXPECT_EQ(0u, SrvAlertGetLines(SrvAlertCurrent()));
  // The change of ProtocolCRC is logged; the same value again is not.
  ASSERT_EQ(0, ApplyArea(Request().Num(kSrvKeyProtocolCRC, 1).Done(), e_));
  // Three lists in all: 0 to 1 is logged, 1 to 1 is not, 1 to 0 is. The whole log is compared, so
  // a third line would fail the test.
  ASSERT_EQ(0, ApplyArea(Request().Num(kSrvKeyProtocolCRC, 0).Done(), e_));
  const std::vector<std::string> log = {
      "    -    -   i   REQUEST   Client communication: CRC enabled",     // the first list
      "    -    -   i   REQUEST   Client communication: CRC disabled"};
  EXPECT_EQ(log, Log());
}

TEST_F(CfgList, RefusedListsChangeNothing) {
  std::string fifteen;
  {
    // Built without an end byte, so the sixteenth window can be appended to it and the good case
    // can close it.
    Request r;
    for (int i = 0; i < 15; ++i) r.Window(uint8_t(i), 0, 30, 1);
    fifteen = r.Done(false);
  }
  // rc also chooses the kind of refusal: kSrvCfgBadItem stands for a malformed list, which unwinds
  // instead of returning, and kSrvCfgSaveWrite for a well-formed one with a value that could not
  // be saved, which returns that code.
  struct Case { const char* name; std::string msg; int rc; };
  // Several cases put a good item before the bad one, so applying items while still checking would
  // show. The item past the message claims 16 bytes for key 0x07d1 (2001) but has only "abc" and
  // the end byte behind it. The literal is split there because "abc" would otherwise be read as
  // more digits of \xd1.
  const Case kCases[] = {
      {"unknown key", Request().Text(kSrvKeyName, "x").Num(2011, 1).Done(), kSrvCfgBadItem},
      {"no end byte", Request().Text(kSrvKeyName, "x").Done(false), kSrvCfgBadItem},
      {"item past the message", Request().Text(kSrvKeyName, "x").Raw("\x10\x07\xd1" "abc").Done(),
       kSrvCfgBadItem},
      {"decimal of 3 bytes", Request().Item(kSrvKeyCache, std::string("\0\0\x10", 3)).Done(), kSrvCfgBadItem},
      {"window of 6 bytes", Request().Item(kSrvKeyBackupEvent, std::string("\x08\0\0\0\0\x3c", 6)).Done(),
       kSrvCfgBadItem},
      {"shorter than the password", std::string(40, '\0'), kSrvCfgBadItem},
      {"a quote", Request().Num(kSrvKeyCache, 1024).Text(kSrvKeyName, "O'Brien").Done(),
       kSrvCfgSaveWrite},
      {"a line feed", Request().Text(kSrvKeyCA1, "/a\nb").Done(), kSrvCfgSaveWrite},
      {"a carriage return", Request().Text(kSrvKeyTempPath, "/a\rb").Done(), kSrvCfgSaveWrite},
      {"a tab", Request().Text(kSrvKeyHsbAddress, "a\tb").Done(), kSrvCfgSaveWrite},
      {"721 minutes", Request().Window(8, 0, 721, 1).Done(), kSrvCfgSaveWrite},
      {"hour 24", Request().Window(24, 0, 30, 1).Done(), kSrvCfgSaveWrite},
      {"minute 60", Request().Window(8, 60, 30, 1).Done(), kSrvCfgSaveWrite},
      {"a sixteenth window", Request().Raw(fifteen.substr(kSrvReqHeader + kSrvListOffset))
                                 .Window(23, 0, 30, 1).Done(),
       kSrvCfgSaveWrite},
  };
  // All cases share this entry, so anything a refused list left behind fails the checks that
  // follow it.
  strcpy(e_->name, "before");
  e_->cache = 2048;
  e_->backupMinutes[0] = 10;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int rc = 0;
    // A malformed list does not come back from ApplyArea: rc stays 0 and the code arrives as
    // unwound. Without the top frame the error would have nowhere to end.
    const SrvErrCode unwound = UnderFrame([&] { rc = ApplyArea(c.msg, e_); });
    if (c.rc == kSrvCfgBadItem) {
      EXPECT_EQ(kSrvCfgMsgBadItem, unwound);   // the request ends
    } else {
      EXPECT_EQ(0u, unwound);
      EXPECT_EQ(c.rc, rc);
    }
    EXPECT_STREQ("before", e_->name);
    EXPECT_EQ(2048u, e_->cache);
    EXPECT_EQ(10, e_->backupMinutes[0]);   // not even the windows were cleared
  }
  // Fifteen windows are fine.
  EXPECT_EQ(0, ApplyArea(fifteen + '\0', e_));
  // Windows take the slots in the order of the list: the fifteenth, with hour 14, is in slot 14.
  EXPECT_EQ(14, e_->backupStart[14].hour);
}

TEST_F(CfgList, GlobalListApplyAndBack) {
  // One character more than a length byte can carry with the terminator: 255 + 1 is 256. The
  // request therefore uses the first 254.
  const std::string longTo(255, 't');
  const std::string msg = Request()
                              .Text(kSrvKeyAlertMailServer, "mail")
                              .Text(kSrvKeyAlertMailTo, longTo.substr(0, 254))
                              .Text(kSrvKeyAlertMailPassword, "it's\tany text")   // written scrambled
                              .Num(kSrvKeyAlertInterval, 121)   // out of range: default 5
                              .Num(kSrvKeyAlertLines, 20)
                              .Num(kSrvKeyAlertTest, 1)         // not applied
                              .Num(kSrvKeyMemoryLock, 1)
                              .Num(kSrvKeyTimeSync, 0)
                              .Num(kSrvKeyProtocolCRC, 1)
                              .Num(kSrvKeyDebugOptions, 7)      // known, not applied
                              .Num(kSrvKeyCache, 4096)          // an area key: ignored
                              .Done();
  ASSERT_EQ(0, ApplyGlobal(msg));
  // The table's copy is checked first; the alert manager keeps its own, which is read through its
  // getters further down.
  const SrvCfgAlert& a = gSrvAreaTable.alert;
  EXPECT_STREQ("mail", a.mailServer);
  EXPECT_EQ(longTo.substr(0, 254), a.mailTo);
  EXPECT_STREQ("it's\tany text", a.mailPassword);
  EXPECT_EQ(5u, a.interval);
  EXPECT_EQ(20u, a.lines);
  // The key is known, so the list is accepted, but the value 1 is dropped.
  EXPECT_EQ(0, gSrvAreaTable.alertTest);
  EXPECT_EQ(1u, gSrvSettings.memoryLock);
  EXPECT_EQ(0u, gSrvSettings.timeSync);
  EXPECT_EQ(1u, gSrvSettings.protocolCrc);
  EXPECT_EQ(0u, gSrvSettings.debugOptions);
  // The alert manager got them too (its own rules: an interval of 5 kept).
  EXPECT_EQ("mail", AlertText(SrvAlertGetMailServer));
  EXPECT_EQ(longTo.substr(0, 254), AlertText(SrvAlertGetMailTo));
  EXPECT_EQ("it's\tany text", AlertText(SrvAlertGetMailPassword));
  EXPECT_EQ(5u, SrvAlertGetInterval(SrvAlertCurrent()));
  EXPECT_EQ(20u, SrvAlertGetLines(SrvAlertCurrent()));

  // A 255-character text (the file allows it) is cut to 254 in a list, the
  // most a length byte can say with its terminator.
  strcpy(gSrvAreaTable.alert.mailToSms, longTo.c_str());
  uint8_t out[kMsg];
  const size_t len = SrvCfgListGlobal(out, sizeof out);
  ASSERT_GT(len, 0u);
  std::vector<Parsed> items = ParseList(out + kSrvReqHeader, out + len);
  std::vector<uint16_t> keys;
  std::map<uint16_t, std::string> v;
  for (const Parsed& p : items) {
    keys.push_back(p.key);
    v[p.key] = p.value;
  }
  const std::vector<uint16_t> want = {
      kSrvKeyProtocolCRC, kSrvKeyMemoryLock, kSrvKeyTimeSync, kSrvKeyAlertMailServer,
      kSrvKeyAlertMailProxy, kSrvKeyAlertMailFrom, kSrvKeyAlertMailTo, kSrvKeyAlertMailToSMS,
      kSrvKeyAlertLines, kSrvKeyAlertTimeframe, kSrvKeyAlertInterval, kSrvKeyAlertDelay,
      kSrvKeyAlertMailUser, kSrvKeyAlertMailPassword};
  EXPECT_EQ(want, keys);
  EXPECT_EQ(longTo.substr(0, 254) + '\0', v[kSrvKeyAlertMailToSMS]);
  // The password is shown, never sent; sent back it changes nothing.
  EXPECT_EQ(std::string(kSrvAlertPasswordShown) + '\0', v[kSrvKeyAlertMailPassword]);
  ASSERT_EQ(0, ApplyGlobal(Request().Text(kSrvKeyAlertMailPassword, kSrvAlertPasswordShown).Done()));
  // The shown text means "keep the password" when it comes back, so a client can return a list it
  // received. An empty text is a real value and clears the password, as the next list does.
  EXPECT_STREQ("it's\tany text", gSrvAreaTable.alert.mailPassword);
  EXPECT_EQ("it's\tany text", AlertText(SrvAlertGetMailPassword));
  ASSERT_EQ(0, ApplyGlobal(Request().Text(kSrvKeyAlertMailPassword, "").Done()));
  EXPECT_STREQ("", gSrvAreaTable.alert.mailPassword);
  // v was filled before the password lists were applied and still describes the list of that
  // moment.
  EXPECT_EQ(1u, Be32(v[kSrvKeyMemoryLock]));

  // Refusals change nothing.
  EXPECT_EQ(kSrvCfgMsgBadItem,
            UnderFrame([&] { ApplyGlobal(Request().Num(kSrvKeyAlertLines, 1).Num(999, 1).Done()); }));
  EXPECT_EQ("    -    -   E1  REQUEST   Invalid area info received", Log().back());
  EXPECT_EQ(kSrvCfgSaveWrite,
            ApplyGlobal(Request().Num(kSrvKeyAlertLines, 1).Text(kSrvKeyAlertMailFrom, "a'b").Done()));
  // Both refused lists carry AlertLines 1 ahead of their bad item; the 20 shows that neither was
  // applied in part.
  EXPECT_EQ(20u, gSrvAreaTable.alert.lines);
}

TEST_F(CfgList, ItemsThatDoNotFit) {
  uint8_t buf[16] = {};
  // A decimal takes 3 + 4 = 7 bytes and may end exactly at the limit. The result is the place for
  // the next item, or null when one byte is lacking, as in the next line.
  EXPECT_EQ(buf + 7, SrvCfgListItem(buf, buf + 7, kSrvKeyCache, 1, nullptr));
  EXPECT_EQ(nullptr, SrvCfgListItem(buf, buf + 6, kSrvKeyCache, 1, nullptr));
  EXPECT_EQ(buf + 4, SrvCfgListItem(buf, buf + 16, kSrvKeyName, 0, nullptr));   // null: empty
  EXPECT_EQ(1, buf[0]);
  // 13 characters, the terminator and 3 bytes in front make 17, one more than the 16 there are.
  EXPECT_EQ(nullptr, SrvCfgListItem(buf, buf + 16, kSrvKeyName, 0, "a longer text"));
  // There is room enough here; null also reports a key that is not known.
  EXPECT_EQ(nullptr, SrvCfgListItem(buf, buf + 16, 4242, 0, nullptr));
  // A message buffer too small for the list gives 0, never an overrun.
  std::vector<uint8_t> small(200, 0xAB);
  // Each of these two items takes 3 + 127 + 1 = 131 bytes, so together they already exceed the 199
  // allowed below.
  strcpy(e_->ca[0], std::string(127, 'c').c_str());
  strcpy(e_->ca[1], std::string(127, 'c').c_str());
  EXPECT_EQ(0u, SrvCfgListArea(small.data(), 199, e_));
  // The buffer has one byte more than the list was told, and that last byte must still hold its
  // fill.
  EXPECT_EQ(0xAB, small[199]);
  EXPECT_EQ(0u, SrvCfgListGlobal(small.data(), 20));
}

}  // namespace
