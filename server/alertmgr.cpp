// alertmgr.cpp - the alert manager: entries, settings and the mail pass.
// Owns: the process's manager pointer, the error log's alert hand-over.
// Lock: mu_ is taken last of all the server's locks: nothing is waited for
// and nothing is logged while it is held (the log's alert hook would come
// back here), and no mail is sent under it.
#include "server/alertmgr.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "foundation/file.h"
#include "foundation/format.h"
#include "foundation/heap.h"
#include "foundation/path.h"
#include "foundation/syserr.h"
#include "foundation/sysstr.h"
#include "foundation/systime.h"
#include "foundation/thread.h"
#include "srvcore/errlog.h"
#include "server/mailclient.h"

namespace {

// Gathers reports about log files and mails them later from a repeated pass. A report arrives
// through the log's hook or SrvAlertAdd and creates or re-arms an entry, keyed by path, with a due
// time. Run picks one due entry, copies the settings, mails without the lock and books the result
// on the entry. Settings, entries and the enabled flag share mu_, while buffer_ is used by the
// pass alone. A manager is created first and then installed; before it is destroyed, null or
// another manager has to be installed in its place.
constexpr int kMailTimeoutSec = 60;
constexpr uint32_t kTextItem = kSrvMailTextQp;   // quoted-printable ISO-8859-1 line
constexpr size_t kRecipientMax = 126;
const char kSubject[] = "TALVERO 52 Server alert: ";
const char kShortSubject[] = " T52SRV alert: ";

// Atomic because threads that log read it while SrvAlertInstall changes it. Null means that no
// manager is installed; the pointer does not own the manager.
std::atomic<cSrvAlertMgr*> gCurrent{nullptr};

// Runs on the thread that logs. The pointer may already be null while the hook is being taken out;
// SrvAlertAdd then drops the report.
void HandOver(const char* path, uint32_t code) { SrvAlertAdd(gCurrent.load(), path, code); }

// A copy with trailing blanks dropped; null when nothing is left.
char* Trimmed(const char* text) {
  // Null also stands for a failed allocation, so callers treat no memory like an unset text.
  // Leading blanks stay: " ab  " has n = 5, ends with n = 3 and becomes " ab" in 4 bytes, owned by
  // the caller.
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == ' ') --n;
  if (n == 0) return nullptr;
  char* p = static_cast<char*>(SysMemAlloc(n + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, text, n);
  p[n] = 0;
  return p;
}

// An unset text becomes "", because a std::string must not be built from a null pointer.
std::string Str(const char* p) { return p ? p : ""; }

std::string TrimBlanks(const std::string& s) {
  size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

}  // namespace

// A copy of the settings for one mail. It lets the sending run without mu_ while a setter frees or
// replaces the originals.
struct cSrvAlertMgr::Settings {
  std::string server, proxyHost, user, password, from, to, sms;
  int proxyPort = 0, proxyType = 0, port = 25;
  uint32_t lines = 0, timeframe = 0;
};

cSrvAlertMgr::cSrvAlertMgr() : cTreeBCName(0), mu_(SysMutexCreate()), clock_(SysTimeNow) {
  // Allocated once and reused by the passes for the tail of a log file.
  buffer_ = static_cast<uint8_t*>(SysMemAlloc(kSrvAlertExcerptMax));
}

cSrvAlertMgr::~cSrvAlertMgr() {
  // Has to come first: a pass uses the entries, the texts, buffer_ and mu_, which are released
  // below.
  Stop();
  DeleteAll();
  for (char** p : {&server_, &proxy_, &user_, &password_, &from_, &to_, &toSms_, &proxyHost_}) {
    SysMemFree(*p);
    *p = nullptr;
  }
  SysMemFree(buffer_);
  SysFileClose(mu_);
}

// ---- settings ----

void cSrvAlertMgr::Recompute() { enabled_ = server_ && from_ && (to_ || toSms_); }

// Shared by the texts that decide whether alerts are enabled. The copy is made before the lock is
// taken, so mu_ covers just the exchange of the pointers.
void cSrvAlertMgr::SetText(char** slot, const char* text) {
  char* copy = Trimmed(text);
  cSysMutexGuard g(mu_);
  SysMemFree(*slot);
  *slot = copy;
  // Must follow the exchange under the same lock, so that enabled_ matches the pointers. It tests
  // for null only, which is enough because Trimmed gives null and not "" for a blank text.
  Recompute();
}

void cSrvAlertMgr::SetMailServer(const char* text) { SetText(&server_, text); }
void cSrvAlertMgr::SetMailFrom(const char* text) { SetText(&from_, text); }
void cSrvAlertMgr::SetMailTo(const char* text) { SetText(&to_, text); }
void cSrvAlertMgr::SetMailToSMS(const char* text) { SetText(&toSms_, text); }

void cSrvAlertMgr::SetMailUser(const char* text) {
  char* copy = nullptr;
  // Null or "" unsets the user. The enabled flag does not depend on the user, so nothing is
  // recomputed here or for the password.
  if (text && *text) {
    copy = Trimmed(text);
    if (copy == nullptr) copy = SysStrDup("");   // all blanks: set, but empty
  }
  cSysMutexGuard g(mu_);
  SysMemFree(user_);
  user_ = copy;
}

void cSrvAlertMgr::SetMailPassword(const char* text) {
  if (text && std::strcmp(text, kSrvAlertPasswordShown) == 0) return;   // sent back: unchanged
  // Not trimmed, unlike the other texts: blanks at the end belong to the password.
  char* copy = text ? SysStrDup(text) : nullptr;
  cSysMutexGuard g(mu_);
  SysMemFree(password_);
  password_ = copy;
}

// Splits "prefix:host[:port]" into type, host and port. The caller holds mu_ and has already freed
// proxyHost_, which is overwritten here. "socksv5:gate:1081" gives type 3, host "gate" and port
// 1081; "socksv4a:gate" gives type 2 and port 1080. On false the caller clears the fields.
bool cSrvAlertMgr::ParseProxy(const char* text) {
  proxyPort_ = proxyType_ = 0;
  const struct { const char* prefix; int type; } kPrefixes[] = {
      {"socksv4:", 1}, {"socksv4a:", 2}, {"socksv5:", 3}};
  int type = 0;
  size_t skip = 0;
  // No text matches two prefixes, since the colon is part of each one: "socksv4a:" does not begin
  // with "socksv4:". The order of the table is therefore free.
  for (const auto& p : kPrefixes) {
    if (SysStrStartsWith(p.prefix, text, kSysStrNoCase)) {
      type = p.type;
      skip = std::strlen(p.prefix);
    }
  }
  if (type == 0) return false;
  std::string rest = text + skip, host = rest;
  int32_t port = 0;
  // The last colon separates the port; without one the whole rest is the host.
  size_t colon = rest.rfind(':');
  if (colon != std::string::npos) {
    host = rest.substr(0, colon);
    if (!SysFmtTextToInt(rest.c_str() + colon + 1, &port)) return false;
  }
  // 1080 is the usual SOCKS port. A port written as 0 gets it too.
  if (port == 0) port = 1080;
  // An empty host or a port no socket has would only fail every mail.
  if (host.empty() || port < 0 || port > 65535) return false;
  proxyHost_ = SysStrDup(host.c_str());
  if (proxyHost_ == nullptr) return false;
  proxyType_ = type;
  proxyPort_ = port;
  return true;
}

// Keeps the text as entered in proxy_ for the getter and its parsed parts for the mails. A blank
// or refused text leaves no proxy, and mails then go out without one.
void cSrvAlertMgr::SetMailProxy(const char* text) {
  char* copy = Trimmed(text);
  bool refused = false;
  {
    cSysMutexGuard g(mu_);
    SysMemFree(proxy_);
    SysMemFree(proxyHost_);
    proxy_ = proxyHost_ = nullptr;
    proxyPort_ = proxyType_ = 0;
    if (copy) {
      proxy_ = copy;
      if (!ParseProxy(copy)) {
        refused = true;
        SysMemFree(proxy_);
        SysMemFree(proxyHost_);
        proxy_ = proxyHost_ = nullptr;
        proxyPort_ = proxyType_ = 0;
      }
    }
  }
  // Waits until the guard's block has ended, because the error log can call back into Add, which
  // takes mu_.
  if (refused) SrvLogError(nullptr, kSrvMsgAlertProxyRefused);
}

void cSrvAlertMgr::SetLines(uint32_t n) {
  cSysMutexGuard g(mu_);
  // A number out of range is dropped silently and the old value stays; the other number setters do
  // the same. 0 means no limit on the lines of an excerpt.
  if (n <= 999) lines_ = n;
}

void cSrvAlertMgr::SetTimeframe(uint32_t days) {
  cSysMutexGuard g(mu_);
  // 0 means no limit on the age of the lines.
  if (days <= 999) timeframe_ = days;
}

void cSrvAlertMgr::SetInterval(uint32_t minutes) {
  cSysMutexGuard g(mu_);
  if (minutes >= 1 && minutes <= 120) interval_ = minutes;
}

void cSrvAlertMgr::SetDelay(uint32_t minutes) {
  cSysMutexGuard g(mu_);
  if (minutes >= 1 && minutes <= 60) delay_ = minutes;
}

size_t cSrvAlertMgr::Copy(const char* text, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return 0;
  cSysMutexGuard g(mu_);
  SysStrCopyN(buf, text, size);
  // Measured in buf, so a text cut to the buffer reports its cut length, not the full one.
  return std::strlen(buf);
}

size_t cSrvAlertMgr::GetMailServer(char* buf, size_t size) { return Copy(server_, buf, size); }
size_t cSrvAlertMgr::GetMailProxy(char* buf, size_t size) { return Copy(proxy_, buf, size); }
size_t cSrvAlertMgr::GetMailUser(char* buf, size_t size) { return Copy(user_, buf, size); }
size_t cSrvAlertMgr::GetMailPassword(char* buf, size_t size) { return Copy(password_, buf, size); }
size_t cSrvAlertMgr::GetMailFrom(char* buf, size_t size) { return Copy(from_, buf, size); }
size_t cSrvAlertMgr::GetMailTo(char* buf, size_t size) { return Copy(to_, buf, size); }
size_t cSrvAlertMgr::GetMailToSMS(char* buf, size_t size) { return Copy(toSms_, buf, size); }
size_t cSrvAlertMgr::ProxyHost(char* buf, size_t size) { return Copy(proxyHost_, buf, size); }

// Gives the placeholder for a password that is set and "" otherwise. SetMailPassword recognises
// the placeholder, so a settings form can be sent back without changing the password.
size_t cSrvAlertMgr::GetMailPasswordShown(char* buf, size_t size) {
  if (buf == nullptr || size == 0) return 0;
  cSysMutexGuard g(mu_);
  SysStrCopyN(buf, password_ && *password_ ? kSrvAlertPasswordShown : "", size);
  return std::strlen(buf);
}

uint32_t cSrvAlertMgr::GetLines() { cSysMutexGuard g(mu_); return lines_; }
uint32_t cSrvAlertMgr::GetTimeframe() { cSysMutexGuard g(mu_); return timeframe_; }
uint32_t cSrvAlertMgr::GetInterval() { cSysMutexGuard g(mu_); return interval_; }
uint32_t cSrvAlertMgr::GetDelay() { cSysMutexGuard g(mu_); return delay_; }
bool cSrvAlertMgr::Enabled() { cSysMutexGuard g(mu_); return enabled_; }
int cSrvAlertMgr::ProxyType() { cSysMutexGuard g(mu_); return proxyType_; }
int cSrvAlertMgr::ProxyPort() { cSysMutexGuard g(mu_); return proxyPort_; }

// Copies the state out under the lock, since the entry itself may be removed by a pass as soon as
// mu_ is free. On false, out is left untouched.
bool cSrvAlertMgr::Entry(const char* path, EntryState* out) {
  cSysMutexGuard g(mu_);
  cTreeElmName key(path, 0);
  auto* e = static_cast<cSrvAlertEntry*>(Find(&key));
  if (e == nullptr) return false;
  out->failures = e->failures;
  out->code = e->code;
  out->lastMail = e->lastMail;
  out->due = e->due;
  return true;
}

// ---- reports ----

void cSrvAlertMgr::Add(const char* path, uint32_t code) {
  if (path == nullptr) return;
  const uint64_t now = Now();
  cSysMutexGuard g(mu_);
  // Reports that arrive while alerts are disabled are dropped, not kept for later.
  if (!enabled_) return;
  cTreeElmName key(path, 0);
  auto* e = static_cast<cSrvAlertEntry*>(Find(&key));
  // With the repeat bit set, a code equal to the entry's code does not arm the entry again,
  // whatever time has passed.
  if (e != nullptr && e->code == code && (code & kSrvAlertRepeatBit)) return;
  if (e == nullptr) {
    e = new (std::nothrow) cSrvAlertEntry(path, code);
    // The entry needs its name as its key in the tree, so one without a name is discarded and the
    // report is lost.
    if (e == nullptr || e->Name() == nullptr) {
      delete e;
      return;
    }
    Insert(e);
  }
  // An entry already waiting keeps its due time; otherwise a steady stream of reports would push
  // the mail back for ever.
  if (!e->Pending()) {
    uint64_t a = e->lastMail + uint64_t(interval_) * kSysTimePerMin;
    uint64_t b = now + uint64_t(delay_) * kSysTimePerMin;
    // The later of two times: the interval since the last mail and the delay from now. With
    // interval 30 and delay 5, a last mail at 10:00 and a report at 10:10 give 10:30 and 10:15, so
    // 10:30; a report at 11:00 gives 11:05.
    e->due = a > b ? a : b;
  }
}

// ---- the pass ----

int cSrvAlertMgr::Run() {
  if (!named_) {
    SysThreadSetName("T52 Alert");
    named_ = true;
  }
  std::string path;
  Settings s;
  uint64_t now = 0;
  {
    cSysMutexGuard g(mu_);
    if (!enabled_) return 0;
    now = Now();
    for (cTreeElm* t = First(); t; t = Next()) {
      auto* e = static_cast<cSrvAlertEntry*>(t);
      // Due but not yet mailed. A success sets lastMail to now, which is no earlier than due, and
      // giving up sets due to 0; both make this test fail until Add sets a new time.
      if (e->lastMail < e->due && e->due <= now) {
        path = e->Name();
        break;
      }
    }
    if (!path.empty()) {
      s.server = Str(server_);
      s.proxyHost = Str(proxyHost_);
      s.proxyPort = proxyPort_;
      s.proxyType = proxyType_;
      s.user = Str(user_);
      s.password = Str(password_);
      s.from = Str(from_);
      s.to = Str(to_);
      s.sms = Str(toSms_);
      s.lines = lines_;
      s.timeframe = timeframe_;
      s.port = port_.load();
    }
  }
  int gaveUp = 0;
  if (!path.empty()) {
    // A path matching *.dgn is mailed as a whole file, other paths as an excerpt of their last
    // lines. This runs without mu_, so reports and setters are not held up by a slow mail server.
    int rc = SysStrMatch(path.c_str(), "*.dgn", 1) ? MailReport(s, path.c_str())
                                                   : MailLogExcerpt(s, path.c_str(), now);
    {
      cSysMutexGuard g(mu_);
      cTreeElmName key(path.c_str(), 0);
      // Looked up again by name, because the lock was free during the mail and the entry may be
      // gone.
      if (auto* e = static_cast<cSrvAlertEntry*>(Find(&key))) {
        if (rc == 0) {
          e->failures = 0;
          e->lastMail = now;
        } else if (++e->failures > kSrvAlertGiveUpAfter) {
          e->due = 0;
          gaveUp = rc;
        } else {
          // Counted from the start of the pass, not from the end of the failed attempt.
          e->due = now + uint64_t(kSrvAlertRetrySec) * kSysTimePerSec;
        }
      }
    }
    if (gaveUp != 0) SrvLogErrorArgs(nullptr, kSrvMsgAlertMailFailed, gaveUp, -1);
  }
  cSrvAlertEntry* gone = nullptr;
  {
    cSysMutexGuard g(mu_);
    if (!enabled_) return 0;
    for (cTreeElm* t = First(); t; t = Next()) {
      auto* e = static_cast<cSrvAlertEntry*>(t);
      // The first comparison keeps out a lastMail ahead of now, as after the clock was set back,
      // where a difference in hours would mean nothing.
      if (!e->Pending() && e->lastMail <= now &&
          SysTimeDiff(e->lastMail, now, kSysTimeUnitHour) > kSrvAlertPurgeHours) {
        gone = e;
        break;
      }
    }
    // Removed after the walk, so that First and Next do not run over a tree being changed. The
    // delete follows once mu_ is released.
    if (gone) Remove(gone);
  }
  delete gone;
  return 0;
}

namespace {

// Opens a mail with the settings, sender and the recipients of list
// (split at ';', each piece cut to 126 characters and trimmed, empty
// pieces skipped).
SrvMail* OpenMail(const std::string& server, int port, const std::string& proxyHost,
                  int proxyPort, int proxyType, const std::string& user,
                  const std::string& password, const std::string& from,
                  const std::string& list) {
  // An empty proxy host is passed as null, for a connection without a proxy.
  SrvMail* m = SrvMailOpen(server.c_str(), port, kMailTimeoutSec,
                           proxyHost.empty() ? nullptr : proxyHost.c_str(), proxyPort, proxyType,
                           user.c_str(), password.c_str());
  if (m == nullptr) return nullptr;
  SrvMailAdd(m, kSrvMailFrom, from.c_str(), nullptr);
  size_t start = 0;
  for (;;) {
    // The cut to 126 comes before the trimming, so leading blanks count towards it. "a@x; b@y;"
    // gives "a@x", "b@y" and an empty last piece, which is skipped.
    size_t end = list.find(';', start);
    std::string piece = TrimBlanks(list.substr(start, std::min(end, list.size()) - start)
                                       .substr(0, kRecipientMax));
    if (!piece.empty()) SrvMailAdd(m, kSrvMailTo, piece.c_str(), nullptr);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return m;
}

// Piece [pos, pos + n) of line with trailing blanks dropped ("" past its end).
std::string Field(const std::string& line, size_t pos, size_t n) {
  // substr throws when pos lies beyond the end, and short log lines do occur.
  if (pos >= line.size()) return "";
  std::string f = line.substr(pos, n);
  while (!f.empty() && f.back() == ' ') f.pop_back();
  return f;
}

// Days from 00:00 of the date at the start of line to now; -1 when the
// line does not start with a date.
int64_t LineAgeDays(const char* line, size_t len, uint64_t now) {
  char head[11] = {0};
  std::memcpy(head, line, len < 10 ? len : 10);
  unsigned day = 0, month = 0, year = 0;
  // Expects day.month.year, as in 05.03.2024. Lines without a date give -1, which is below every
  // timeframe, so they stay in the excerpt.
  if (std::sscanf(head, "%2u.%2u.%4u", &day, &month, &year) != 3) return -1;
  SysTimeParts p{};
  p.year = int32_t(year);
  p.month = int32_t(month);
  p.day = int32_t(day);
  // The date is read as local time.
  p.offset = SysTimeZoneBias();
  uint64_t t = 0;
  if (!SysTimeFromParts(&t, &p)) return -1;
  if (t >= now) return 0;   // a date ahead of the clock is not old
  return int64_t(SysTimeDiff(t, now, kSysTimeUnitDay));
}

}  // namespace

// Mails the last lines of a log, limited by number, age and the size of buffer_. A result other
// than 0 makes Run try again later, which also covers a log whose last line is still being
// written.
int cSrvAlertMgr::MailLogExcerpt(const Settings& s, const char* path, uint64_t now) {
  tSysHandle h = nullptr;
  int rc = SysFileOpen(&h, path, kSysFileRead);
  if (rc < 0) return rc;
  uint64_t size = SysFileSize64(h);
  uint32_t n = size < kSrvAlertExcerptMax ? uint32_t(size) : kSrvAlertExcerptMax;
  // Reads the tail: a file 100 bytes longer than the buffer is read from offset 100.
  int got = n ? SysFileReadAt64(h, buffer_, n, size - n) : 0;
  SysFileClose(h);
  if (got < 0) return got;
  n = uint32_t(got);
  if (n < 3) return kSrvAlertShortFile;
  if (buffer_[n - 1] != '\n') return kSrvAlertOpenLine;

  // Newest first: each '\n' met going back starts the line after it.
  std::vector<std::string> taken;
  uint32_t end = n - 1;   // the newest line ends at the last '\n'
  // Starts at n - 3 because n - 1 is the closing '\n' and the last line has at least one
  // character. For "\na\n", n is 3 and end is 2; the '\n' at 0 gives a line at 1 of length 2 - 1 =
  // 1. Text before the first '\n' is not taken, as the tail may begin in the middle of a line.
  for (int64_t i = int64_t(n) - 3; i >= 0; --i) {
    if (buffer_[i] != '\n') continue;
    const char* line = reinterpret_cast<const char*>(buffer_ + i + 1);
    size_t len = end - uint32_t(i + 1);
    end = uint32_t(i);
    if (s.timeframe != 0) {
      int64_t age = LineAgeDays(line, len, now);
      // Ends the walk instead of skipping the line: going back, the lines only get older.
      if (age > int64_t(s.timeframe)) break;
    }
    std::string text(line, len);
    size_t cr = text.find('\r');
    if (cr != std::string::npos) text.resize(cr);
    taken.push_back(text);
    if (s.lines != 0 && taken.size() == s.lines) break;
  }
  // Nothing recent enough counts as done, so Run books it like a sent mail and does not retry.
  if (taken.empty()) return 0;

  rc = 0;
  if (!s.to.empty()) {
    SrvMail* m = OpenMail(s.server, s.port, s.proxyHost, s.proxyPort, s.proxyType, s.user,
                          s.password, s.from, s.to);
    if (m == nullptr) return -kSysErrNoMemory;
    SrvMailAdd(m, kSrvMailSubject, (std::string(kSubject) + path).c_str(), nullptr);
    // Reversed, so the mail reads from oldest to newest.
    for (auto it = taken.rbegin(); it != taken.rend(); ++it)
      SrvMailAdd(m, kTextItem, it->c_str(), nullptr);
    rc = SrvMailSend(m, 0, nullptr);
  }
  if (!s.sms.empty()) {
    const bool hsb = SysStrMatch(path, "*.hsb", 1) != 0;
    const std::string& newest = taken.front();
    // Fixed columns of the log line. Outside *.hsb these are 35-38, 39-48 and the rest from 49;
    // for *.hsb they are 27-30, 31-38 and the rest from 39. A shorter line leaves the missing
    // fields empty.
    const size_t skip = hsb ? 27 : 35, width = hsb ? 8 : 10;
    std::string name(path);
    name = name.substr(name.find_last_of("/\\") == std::string::npos
                           ? 0 : name.find_last_of("/\\") + 1);
    // The short message is a subject alone: the file name without its directory and the newest
    // line, however many lines the long mail has.
    std::string subject = std::string(kShortSubject) + name + ": " + Field(newest, skip, 4) + " " +
                          Field(newest, skip + 4, width) + " " +
                          (newest.size() > skip + 4 + width ? newest.substr(skip + 4 + width) : "");
    SrvMail* m = OpenMail(s.server, s.port, s.proxyHost, s.proxyPort, s.proxyType, s.user,
                          s.password, s.from, s.sms);
    if (m == nullptr) return -kSysErrNoMemory;
    SrvMailAdd(m, kSrvMailSubject, subject.c_str(), nullptr);
    rc = SrvMailSend(m, 0, nullptr);
  }
  return rc;
}

int cSrvAlertMgr::MailReport(const Settings& s, const char* path) {
  int rc = 0;
  if (!s.to.empty()) {
    SrvMail* m = OpenMail(s.server, s.port, s.proxyHost, s.proxyPort, s.proxyType, s.user,
                          s.password, s.from, s.to);
    if (m == nullptr) return -kSysErrNoMemory;
    SrvMailAdd(m, kSrvMailSubject, (std::string(kSubject) + path).c_str(), nullptr);
    // The file goes along as an attachment, while the short message below carries just its path.
    SrvMailAdd(m, kSrvMailAttachTyped, path, "text/plain");
    rc = SrvMailSend(m, 0, nullptr);
  }
  if (!s.sms.empty()) {
    SrvMail* m = OpenMail(s.server, s.port, s.proxyHost, s.proxyPort, s.proxyType, s.user,
                          s.password, s.from, s.sms);
    if (m == nullptr) return -kSysErrNoMemory;
    SrvMailAdd(m, kSrvMailSubject, (std::string(kShortSubject) + path).c_str(), nullptr);
    rc = SrvMailSend(m, 0, nullptr);
  }
  return rc;
}

// ---- flat interface ----

cSrvAlertMgr* SrvAlertCreate() {
  auto* m = new (std::nothrow) cSrvAlertMgr;
  if (m == nullptr) return nullptr;
  // A manager that is incomplete or whose passes do not start is deleted, so the caller gets a
  // running one or null.
  if (!m->Ok() || m->Start(kSrvAlertPassMs) != 0) {
    delete m;
    return nullptr;
  }
  return m;
}

// Does not clear gCurrent, so an installed manager has to be taken out with SrvAlertInstall first.
void SrvAlertDestroy(cSrvAlertMgr* m) { delete m; }

void SrvAlertAdd(cSrvAlertMgr* m, const char* path, uint32_t code) {
  if (m) m->Add(path, code);
}

void SrvAlertInstall(cSrvAlertMgr* m) {
  // Stored before the hook is set, so that the first report through it finds the manager.
  gCurrent.store(m);
  SrvLogSetAlertHook(m ? HandOver : nullptr);
}

cSrvAlertMgr* SrvAlertCurrent() { return gCurrent.load(); }

// The flat calls accept a null manager: setters then do nothing, and getters give 0 or an empty
// text.
void SrvAlertSetMailServer(cSrvAlertMgr* m, const char* t) { if (m) m->SetMailServer(t); }
void SrvAlertSetMailProxy(cSrvAlertMgr* m, const char* t) { if (m) m->SetMailProxy(t); }
void SrvAlertSetMailUser(cSrvAlertMgr* m, const char* t) { if (m) m->SetMailUser(t); }
void SrvAlertSetMailPassword(cSrvAlertMgr* m, const char* t) { if (m) m->SetMailPassword(t); }
void SrvAlertSetMailFrom(cSrvAlertMgr* m, const char* t) { if (m) m->SetMailFrom(t); }
void SrvAlertSetMailTo(cSrvAlertMgr* m, const char* t) { if (m) m->SetMailTo(t); }
void SrvAlertSetMailToSMS(cSrvAlertMgr* m, const char* t) { if (m) m->SetMailToSMS(t); }
void SrvAlertSetLines(cSrvAlertMgr* m, uint32_t n) { if (m) m->SetLines(n); }
void SrvAlertSetTimeframe(cSrvAlertMgr* m, uint32_t n) { if (m) m->SetTimeframe(n); }
void SrvAlertSetInterval(cSrvAlertMgr* m, uint32_t n) { if (m) m->SetInterval(n); }
void SrvAlertSetDelay(cSrvAlertMgr* m, uint32_t n) { if (m) m->SetDelay(n); }

namespace {
size_t Empty(char* buf, size_t size) {
  // Terminates the buffer, so a caller that ignores the length still reads a valid empty string.
  if (buf && size) buf[0] = 0;
  return 0;
}
}  // namespace

size_t SrvAlertGetMailServer(cSrvAlertMgr* m, char* b, size_t n) { return m ? m->GetMailServer(b, n) : Empty(b, n); }
size_t SrvAlertGetMailProxy(cSrvAlertMgr* m, char* b, size_t n) { return m ? m->GetMailProxy(b, n) : Empty(b, n); }
size_t SrvAlertGetMailUser(cSrvAlertMgr* m, char* b, size_t n) { return m ? m->GetMailUser(b, n) : Empty(b, n); }
size_t SrvAlertGetMailPassword(cSrvAlertMgr* m, char* b, size_t n) { return m ? m->GetMailPassword(b, n) : Empty(b, n); }
size_t SrvAlertGetMailPasswordShown(cSrvAlertMgr* m, char* b, size_t n) { return m ? m->GetMailPasswordShown(b, n) : Empty(b, n); }
size_t SrvAlertGetMailFrom(cSrvAlertMgr* m, char* b, size_t n) { return m ? m->GetMailFrom(b, n) : Empty(b, n); }
size_t SrvAlertGetMailTo(cSrvAlertMgr* m, char* b, size_t n) { return m ? m->GetMailTo(b, n) : Empty(b, n); }
size_t SrvAlertGetMailToSMS(cSrvAlertMgr* m, char* b, size_t n) { return m ? m->GetMailToSMS(b, n) : Empty(b, n); }
uint32_t SrvAlertGetLines(cSrvAlertMgr* m) { return m ? m->GetLines() : 0; }
uint32_t SrvAlertGetTimeframe(cSrvAlertMgr* m) { return m ? m->GetTimeframe() : 0; }
uint32_t SrvAlertGetInterval(cSrvAlertMgr* m) { return m ? m->GetInterval() : 0; }
uint32_t SrvAlertGetDelay(cSrvAlertMgr* m) { return m ? m->GetDelay() : 0; }
