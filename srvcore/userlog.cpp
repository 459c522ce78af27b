// userlog.cpp - the lines of the user log.
#include "srvcore/userlog.h"

#include <cstdio>

#include "foundation/systime.h"
#include "foundation/thread.h"
#include "platform/pf_winerr.h"
#include "srvcore/errlog.h"
#include "srvcore/instance.h"
#include "srvcore/logfile.h"
#include "srvcore/session.h"

namespace {

// Formats one event of an area as a single text line and appends it to that area's log. SrvUserLog
// puts the time stamp, the id columns and the text chosen by EventText into one stack buffer, with
// a running length that each helper advances. The line is finished before the area's user-log
// mutex is taken, so the lock is held for the file append alone. An open or write failure goes to
// the error log, and the caller gets no result.
constexpr const char* kVersion = "1.8.12";

// " user (computer)", or " user" when the computer name is empty; both are
// the client's texts, cleaned of line breaks.
void AppendIdent(char* buf, size_t size, size_t* len, const SrvSession* s) {
  // Without a session nothing is added, so the start line of such a run ends in "started by".
  if (s == nullptr) return;
  char user[kSrvUserNameSize];
  char computer[kSrvComputerNameSize];
  // A line break left in a client's text would spread one event over two lines of the log.
  SrvLogCleanText(user, s->userName, sizeof user);
  SrvLogCleanText(computer, s->computerName, sizeof computer);
  if (computer[0] != '\0')
    SrvLogAppendF(buf, size, len, " %s (%s)", user, computer);
  else
    SrvLogAppendF(buf, size, len, " %s", user);
}

// Optimize decides first: once it is set, the recover and key analysis flags are not looked at.
// Flags 0x3 give "Diagnosis, Recover, Key analysis".
void AppendRunName(char* buf, size_t size, size_t* len, uint32_t flags) {
  if (flags & kSrvRunOptimize) {
    SrvLogAppendF(buf, size, len, "%s",
                  (flags & kSrvRunExtended) ? "Extended Optimization " : "Optimization");
    return;
  }
  SrvLogAppendF(buf, size, len, "Diagnosis");
  if (flags & kSrvRunRecover) SrvLogAppendF(buf, size, len, ", Recover");
  if (flags & kSrvRunKeyAnalysis) SrvLogAppendF(buf, size, len, ", Key analysis");
}

const char* RunResult(int32_t r) {
  switch (r) {
    case 0: return ": OK";
    case 1: return ": ERRORS";
    case 2: return ": REPAIRED";
    case 3: return ": CORRECTED";
    default: return ": FAILED";
  }
}

// The event's text; false when the event writes nothing.
bool EventText(char* buf, size_t size, size_t* len, const SrvSession* s, int event,
               const SrvUserLogArgs& a) {
  switch (event) {
    case kSrvUlLogin:
      SrvLogAppendF(buf, size, len, "Login");
      AppendIdent(buf, size, len, s);
      return true;
    case kSrvUlLoginFailed:
      SrvLogAppendF(buf, size, len, "Login failed");
      AppendIdent(buf, size, len, s);
      return true;
    case kSrvUlLogout: {
      // The wording depends on the session's login state, so a logout without a session has no
      // text and writes no line.
      if (s == nullptr) return false;
      // The state at the time of the call counts: a session still logged in is reported as a lost
      // connection. A caller that resets the state to 0 first gets no line.
      const char* text = s->loginState == kSrvLoginIn    ? "Logout <connection lost>"
                         : s->loginState == kSrvLoginOut ? "Logout"
                         : s->loginState == kSrvLoginError ? "Logout <error>"
                                                           : nullptr;
      if (text == nullptr) return false;
      SrvLogAppendF(buf, size, len, "%s", text);
      AppendIdent(buf, size, len, s);
      return true;
    }
    case kSrvUlBackupStart:
      // Hours do not wrap at 24 and the seconds are a fixed 00: 5430 prints as 001.30.00, without
      // its last 30 seconds.
      SrvLogAppendF(buf, size, len, "Backup-Event started (%03d.%02d.00)", a.n1 / 3600,
                    a.n1 / 60 % 60);
      return true;
    case kSrvUlBackupEnd:
      SrvLogAppendF(buf, size, len, "Backup-Event completed");
      return true;
    case kSrvUlRunStart:
      AppendRunName(buf, size, len, a.runFlags);
      SrvLogAppendF(buf, size, len, " started by");
      AppendIdent(buf, size, len, s);
      return true;
    case kSrvUlRunEnd:
      AppendRunName(buf, size, len, a.runFlags);
      // runResult is read for a diagnosis only. 3725 seconds print as 001.02.05.
      SrvLogAppendF(buf, size, len, " completed%s (%03u.%02u.%02u)",
                    (a.runFlags & kSrvRunOptimize) ? "" : RunResult(a.runResult),
                    a.runSeconds / 3600, a.runSeconds / 60 % 60, a.runSeconds % 60);
      return true;
    case kSrvUlOpened:
    case kSrvUlOpenedReadOnly: {
      SysDate d{};
      SysClock c{};
      int year = 0;
      // d.year counts from 1900, so 125 prints as 2025. If the conversion fails, year stays 0 and
      // the event is still logged.
      if (SysTimeToDateClock(&d, &c, a.fileTime, 1, 1)) year = d.year + 1900;
      SrvLogAppendF(buf, size, len,
                    event == kSrvUlOpened ? "Data area opened (%02d.%02d.%04d %02d:%02d:%02d) [%s]"
                                          : "Data area opened read only (%02d.%02d.%04d "
                                            "%02d:%02d:%02d) [%s]",
                    d.day, d.month, year, c.hour, c.minute, c.second, kVersion);
      return true;
    }
    case kSrvUlClosed:
      SrvLogAppendF(buf, size, len, "Data Area closed");
      return true;
    case kSrvUlLockWait:
      SrvLogAppendF(buf, size, len, "User wait on ID %d segment %d tree %d", a.n1, a.n2, a.n3);
      return true;
    case kSrvUlLongRequest:
      SrvLogAppendF(buf, size, len, "User long request OP %d time %dms", a.n1, a.n2);
      return true;
    case kSrvUlReadOnly:
      SrvLogAppendF(buf, size, len, "Data Area switched to read-only");
      return true;
    case kSrvUlReadWrite:
      SrvLogAppendF(buf, size, len, "Data Area switched to read-write");
      return true;
    default:
      return false;
  }
}

}  // namespace

void SrvUserLog(SrvInstance* area, const SrvSession* s, int event, const SrvUserLogArgs* args) {
  // The area supplies both the path and the mutex, so without one the event is dropped.
  if (area == nullptr) return;
  const SrvUserLogArgs none{};
  const SrvUserLogArgs& a = args ? *args : none;

  char line[kSrvLogLineSize];
  size_t len = SrvLogStamp(line, sizeof line);
  // Both forms take 13 characters while the id fits in five digits and the slot in four, which
  // keeps the event texts in one column. Slots are shown counted from 1.
  if (s != nullptr)
    SrvLogAppendF(line, sizeof line, &len, "%5d  %4d  ", s->userId, s->slot + 1);
  else
    SrvLogAppendF(line, sizeof line, &len, "    -     -  ");
  // Two bytes are withheld from the text for the CR and LF, which are stored below without another
  // size test. The finished line is passed on by its length, as no terminating zero follows the
  // LF.
  if (!EventText(line, sizeof line - 2, &len, s, event, a)) return;
  line[len++] = '\r';
  line[len++] = '\n';

  char path[kSrvAreaNameSize + 8];
  std::snprintf(path, sizeof path, "%s.log", area->basePath);
  // A negative opened is a negated error code; wrote holds the byte count or a negated code. A
  // short count carries no code of its own and is logged as a full disk.
  int opened, wrote = 0;
  {
    cSysMutexGuard hold(area->userLogMutex);
    opened = SrvLogFileAppend(path, kSrvUserLogHeader, line, uint32_t(len), &wrote);
  }
  // Logged after the user-log mutex is given back: the error log may abort.
  if (opened < 0)
    SrvLogErrorArgs(area, kSrvMsgUserLogOpen, -opened, -1);
  else if (wrote < int(len))
    SrvLogErrorArgs(area, kSrvMsgUserLogWrite, wrote < 0 ? -wrote : kWinErrDiskFull, -1);
}
