// alertmgr.h - the alert manager: mails the administrator when warnings and
// errors are logged.
// Owns: cSrvAlertMgr (one per process, made by SrvStart), its entries (one
// per reported file path), the Alert settings, and the mail pass of its
// worker thread "T52 Alert" (every 5000 ms).
// Not here: composing and sending a mail (mailclient.h); reading and
// writing the Alert keys of the configuration (the configuration's code
// calls the setters and getters below).
//
// Reports arrive from any thread (SrvAlertAdd, through the error log's
// alert hook); settings come from the configuration reader and the
// administration requests; the pass runs in the manager's thread. One
// mutex guards the entry tree and every setting. The pass holds it only to
// pick an entry, to record the outcome and to remove an idle entry: the
// mail is composed and sent without it, from copies of the settings taken
// under it. Entries are deleted only by the pass, so the entry being
// mailed cannot vanish.
//
// The mail password is never written to a log and never handed out by
// the reply form of the settings (SrvAlertGetMailPasswordShown): it shows
// kSrvAlertPasswordShown, and a change that sends that text back leaves
// the password as it is.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/appthread.h"
#include "foundation/rbtree.h"
#include "platform/pf_handle.h"

// Codes the manager logs (server error log, no area).
inline constexpr uint32_t kSrvMsgAlertProxyRefused = 0x210140;   // the proxy text was refused

// What the reply form of the settings shows for a set password; sent back
// in a change it means "unchanged".
inline constexpr const char* kSrvAlertPasswordShown = "********";

inline constexpr uint32_t kSrvAlertPassMs = 5000;       // one pass per interval
inline constexpr uint32_t kSrvAlertRetrySec = 60;       // after a failed mail
inline constexpr uint32_t kSrvAlertGiveUpAfter = 12;    // more failures than this give up
inline constexpr uint32_t kSrvAlertPurgeHours = 167;    // idle entries older than this go
inline constexpr uint32_t kSrvAlertExcerptMax = 65535;  // bytes read from the end of a log
inline constexpr int kSrvAlertShortFile = -36;          // a log of fewer than 3 bytes
inline constexpr int kSrvAlertOpenLine = -35;           // a log whose last line has no end yet
inline constexpr uint32_t kSrvAlertRepeatBit = 0x8000;  // repeats of such a code re-arm nothing

// One reported file.
class cSrvAlertEntry : public cTreeElmName {
 public:
  cSrvAlertEntry(const char* path, uint32_t code) : cTreeElmName(path, 1), code(code) {}
  // Pending while a mail is due after the last successful one.
  bool Pending() const { return due > lastMail; }

  uint32_t failures = 0;   // consecutive failed mails
  uint32_t code;           // the code of the report that made the entry
  uint64_t lastMail = 0;   // last successful mail (100 ns since 1601 UTC); 0 = never
  uint64_t due = 0;        // next mail; 0 = nothing pending
};

// The entries ordered by path, byte-wise exact, and the worker thread.
class cSrvAlertMgr : public cTreeBCName, public cSysAppThread {
 public:
  cSrvAlertMgr();    // defaults, mutex and read buffer; the thread is not started
  ~cSrvAlertMgr() override;   // stops the thread, then frees entries, texts, buffer, mutex
  bool Ok() const { return mu_ != kSysNullHandle && buffer_ != nullptr; }

  // A report for path (the log or report file written) with code. Any thread.
  void Add(const char* path, uint32_t code);
  // One mail pass; always 0 (the thread runs until it is stopped). Called
  // by the thread; tests may call it directly on a manager not started.
  int Run() override;

  // Setters (any thread). Texts: trailing blanks dropped, empty or null
  // leaves the setting unset. User: null or empty unset, else stored with
  // trailing blanks dropped. Password: any non-null text stored as it is,
  // except kSrvAlertPasswordShown, which changes nothing; null unsets it.
  // Proxy: "socksv4:", "socksv4a:" or "socksv5:" (any case), then host,
  // ':' and port (missing or 0: 1080); anything else is refused and logged
  // (0x210140), and no proxy is used. Numbers outside their range (Lines,
  // Timeframe 0-999, Interval 1-120 minutes, Delay 1-60 minutes) change
  // nothing.
  void SetMailServer(const char* text);
  void SetMailProxy(const char* text);
  void SetMailUser(const char* text);
  void SetMailPassword(const char* text);
  void SetMailFrom(const char* text);
  void SetMailTo(const char* text);
  void SetMailToSMS(const char* text);
  void SetLines(uint32_t n);
  void SetTimeframe(uint32_t days);
  void SetInterval(uint32_t minutes);
  void SetDelay(uint32_t minutes);

  // Getters: the text copied into buf (cut to size - 1 characters), its
  // length; 0 and "" when it is not set. The proxy is the text that was set.
  size_t GetMailServer(char* buf, size_t size);
  size_t GetMailProxy(char* buf, size_t size);
  size_t GetMailUser(char* buf, size_t size);
  size_t GetMailPassword(char* buf, size_t size);   // the real one: the configuration writer only
  size_t GetMailFrom(char* buf, size_t size);
  size_t GetMailTo(char* buf, size_t size);
  size_t GetMailToSMS(char* buf, size_t size);
  uint32_t GetLines();
  uint32_t GetTimeframe();
  uint32_t GetInterval();
  uint32_t GetDelay();
  // The password as replies show it: kSrvAlertPasswordShown when one is
  // set and not empty, else "".
  size_t GetMailPasswordShown(char* buf, size_t size);

  bool Enabled();
  // The parsed proxy: type 0 none, 1 SOCKS 4, 2 SOCKS 4a, 3 SOCKS 5.
  int ProxyType();
  int ProxyPort();
  size_t ProxyHost(char* buf, size_t size);

  // Test support: the clock of the passes and reports (SysTimeNow by
  // default), and the SMTP port (25 by default).
  using tClock = uint64_t (*)();
  void SetClock(tClock clock) { clock_.store(clock); }
  void SetMailPort(int port) { port_.store(port); }
  // A copy of the entry of path: false when there is none.
  struct EntryState {
    uint32_t failures, code;
    uint64_t lastMail, due;
    bool Pending() const { return due > lastMail; }
  };
  bool Entry(const char* path, EntryState* out);

 private:
  struct Settings;   // what one mail needs, copied under the mutex
  uint64_t Now() const { return clock_.load()(); }
  void SetText(char** slot, const char* text);
  void Recompute();                      // the enabled flag; mu_ held
  bool ParseProxy(const char* text);     // mu_ held; false: refused
  int MailLogExcerpt(const Settings& s, const char* path, uint64_t now);
  int MailReport(const Settings& s, const char* path);
  size_t Copy(const char* text, char* buf, size_t size);

  tSysHandle mu_;          // guards everything below but the buffer
  bool enabled_ = false;
  char* server_ = nullptr;
  char* proxy_ = nullptr;
  char* user_ = nullptr;
  char* password_ = nullptr;
  char* from_ = nullptr;
  char* to_ = nullptr;
  char* toSms_ = nullptr;
  char* proxyHost_ = nullptr;
  int proxyPort_ = 0;
  int proxyType_ = 0;
  uint32_t lines_ = 0;
  uint32_t timeframe_ = 7;
  uint32_t interval_ = 5;
  uint32_t delay_ = 1;
  uint8_t* buffer_;        // kSrvAlertExcerptMax bytes; the pass only
  bool named_ = false;     // the pass has named its thread
  std::atomic<tClock> clock_;
  std::atomic<int> port_{25};
};

// Makes the manager and starts its thread (5000 ms): the manager, or null
// when it cannot be made or its thread not started.
cSrvAlertMgr* SrvAlertCreate();
// Stops its thread and deletes it; null is fine.
void SrvAlertDestroy(cSrvAlertMgr* m);
// cSrvAlertMgr::Add; a null manager drops the report.
void SrvAlertAdd(cSrvAlertMgr* m, const char* path, uint32_t code);

// The process's manager: SrvStart installs the one it made (and the error
// log's alert hook with it), SrvStop removes it (null) before it destroys
// it. Reports made while none is installed are dropped.
void SrvAlertInstall(cSrvAlertMgr* m);
cSrvAlertMgr* SrvAlertCurrent();

// The flat setters and getters of the configuration (each on m; a null
// manager sets nothing and gets 0 and "").
void SrvAlertSetMailServer(cSrvAlertMgr* m, const char* text);
void SrvAlertSetMailProxy(cSrvAlertMgr* m, const char* text);
void SrvAlertSetMailUser(cSrvAlertMgr* m, const char* text);
void SrvAlertSetMailPassword(cSrvAlertMgr* m, const char* text);
void SrvAlertSetMailFrom(cSrvAlertMgr* m, const char* text);
void SrvAlertSetMailTo(cSrvAlertMgr* m, const char* text);
void SrvAlertSetMailToSMS(cSrvAlertMgr* m, const char* text);
void SrvAlertSetLines(cSrvAlertMgr* m, uint32_t n);
void SrvAlertSetTimeframe(cSrvAlertMgr* m, uint32_t days);
void SrvAlertSetInterval(cSrvAlertMgr* m, uint32_t minutes);
void SrvAlertSetDelay(cSrvAlertMgr* m, uint32_t minutes);
size_t SrvAlertGetMailServer(cSrvAlertMgr* m, char* buf, size_t size);
size_t SrvAlertGetMailProxy(cSrvAlertMgr* m, char* buf, size_t size);
size_t SrvAlertGetMailUser(cSrvAlertMgr* m, char* buf, size_t size);
size_t SrvAlertGetMailPassword(cSrvAlertMgr* m, char* buf, size_t size);
size_t SrvAlertGetMailPasswordShown(cSrvAlertMgr* m, char* buf, size_t size);
size_t SrvAlertGetMailFrom(cSrvAlertMgr* m, char* buf, size_t size);
size_t SrvAlertGetMailTo(cSrvAlertMgr* m, char* buf, size_t size);
size_t SrvAlertGetMailToSMS(cSrvAlertMgr* m, char* buf, size_t size);
uint32_t SrvAlertGetLines(cSrvAlertMgr* m);
uint32_t SrvAlertGetTimeframe(cSrvAlertMgr* m);
uint32_t SrvAlertGetInterval(cSrvAlertMgr* m);
uint32_t SrvAlertGetDelay(cSrvAlertMgr* m);
