// manager.cpp - the database manager commands, the join, the stop of all
// areas and the AutoDiag scheduler.
// Owns: the command table of SrvMgrCommand, the password slow-down, the
// hooks of the area thread and of hot standby.
// Not here: the table, its file and its setting lists (config.h).
//
// A command's reply is its own request buffer: length 32 unless it says
// otherwise, status and value big-endian. Nothing here holds the area-table
// mutex while a reply is sent or while a wrong password is paid for.
#include "server/manager.h"

#include <atomic>
#include <cstring>

#include "foundation/systime.h"
#include "server/arearun.h"
#include "server/config.h"
#include "srvcore/abort.h"
#include "server/connection.h"
#include "srvcore/errlog.h"
#include "srvcore/instance.h"
#include "server/service.h"
#include "server/startup.h"

namespace {

std::atomic<tSysThreadProc> gAreaThread{nullptr};
std::atomic<const SrvMgrHsbHooks*> gHsb{nullptr};
std::atomic<uint32_t> gPasswordFailures{0};

constexpr uint32_t kPasswordAt = kSrvHeaderSize;                 // payload offset 0
constexpr uint32_t kListPayloadAt = kSrvHeaderSize + kSrvListOffset;   // payload offset 24
constexpr uint32_t kWaitStepMs = 20;
constexpr uint32_t kEchoMin = 32, kEchoMax = 2072;

// What a command leaves for SrvMgrCommand to do after the mutex is gone.
struct Outcome {
  int close = 0;           // 1: reply, then close
  bool badPassword = false;
  bool badList = false;    // an aborting error: error reply, then the log ends the thread
};

void PutBe32(uint8_t* p, uint32_t v) {
  v = SrvBe32(v);
  std::memcpy(p, &v, 4);
}
uint32_t GetBe32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return SrvBe32(v);
}
void PutBe64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}

void PairStatus(SrvAreaEntry* e, SrvHsbPair* out) {
  *out = SrvHsbPair{};
  const SrvMgrHsbHooks* h = gHsb.load();
  if (h != nullptr && h->pairStatus != nullptr)
    h->pairStatus(e, out);
  else
    out->status[2] = kSrvHsbMayOpen;   // no hot standby: every area is ours
}

// The 24 bytes at payload offset 0 against the administrator password. A
// request too short to carry them has none (and fails like a wrong one).
bool PasswordOk(const uint8_t* msg, uint32_t len) {
  if (len < kPasswordAt + kSrvPasswordSize) return false;
  if (SrvCfgPasswordMatch(&gSrvAreaTable.password, msg + kPasswordAt) != 1) return false;
  SrvMgrPasswordRight();
  return true;
}

// Waits in 20 ms steps while e's state is one of the two given.
void WaitWhileState(const SrvAreaEntry* e, uint8_t s1, uint8_t s2) {
  for (;;) {
    uint8_t st = e->state.load();
    if (st != s1 && st != s2) return;
    SysSleep(kWaitStepMs);
  }
}

// Command 'c': opens the entry when needed and moves s into it.
uint16_t OpenAndJoin(SrvSession* s, SrvReqHeader* h, uint32_t len, Outcome* out) {
  int index = 0;
  SrvAreaEntry* e = SrvCfgFindEntry(SrvBe32(h->value), &index);
  if (e == nullptr) return kSrvMgrNoId;
  if (e->isProtected && !PasswordOk(s->con.msg, len)) {
    out->badPassword = true;
    return kSrvMgrBadPassword;
  }
  if (((e->flags.load() & kSrvEntryExclusive) && e->attached.load() > 0) || e->standbyLock.load())
    return kSrvMgrInUse;

  uint8_t st = e->state.load();
  if (st == kSrvAreaClosed) {
    SrvHsbPair pair;
    PairStatus(e, &pair);
    if (!(pair.status[2] & kSrvHsbMayOpen))
      return pair.localKind & 0x10 ? kSrvMgrHsbRefused30
             : pair.localKind & 0x01 ? kSrvMgrNoEntry
                                     : kSrvMgrHsbRefused31;
    if (!SrvMgrStartArea(e)) return kSrvMgrNoThread;
    st = kSrvAreaOpening;
  }
  if (st == kSrvAreaOpening) {
    // A crashed area passes state 2 on its way to 4: the wait covers the
    // recovery too, so an open that is still running is never taken for
    // one that ended.
    WaitWhileState(e, kSrvAreaOpening, kSrvAreaRecovering);
    st = e->state.load();
    if (st != kSrvAreaOpen) {
      h->value = 0;
      uint8_t r = e->openResult.load();
      if (r != 0) return r;
      // No recorded failure and still not open: say why it did not join.
      return st == kSrvAreaClosing ? kSrvMgrClosing
             : st == kSrvAreaCopyRequested || st == kSrvAreaCopyOpen ? kSrvMgrHsbCopy
                                                                    : kSrvMgrNoThread;
    }
  } else if (st == kSrvAreaRecovering) {
    return kSrvMgrRecovering;
  } else if (st == kSrvAreaClosing) {
    return kSrvMgrClosing;
  } else if (st == kSrvAreaCopyRequested || st == kSrvAreaCopyOpen) {
    return kSrvMgrHsbCopy;
  } else if (st == kSrvAreaOpen) {
    if (100ull * (e->attached.load() + 1) > e->cache) return kSrvMgrCacheFull;
  }
  SrvInstance* a = e->area;
  if (e->listener == nullptr || a == nullptr) return kSrvMgrNoThread;
  {
    // The close sets state 5 under the state mutex before it closes the
    // area's connections: a join either comes first (and is closed with
    // them) or sees state 5. The instance itself outlives this command:
    // the area thread lets go of it only under the area-table mutex.
    cSysMutexGuard st(a->run->muState);
    if (e->state.load() != kSrvAreaOpen) return kSrvMgrClosing;
    SrvMgrJoinArea(s, e);
  }
  return e->repairAfterOpen.load() ? kSrvMgrRepairFailed : kSrvMgrOk;
}

// Commands 'a' and 'b': stop the open entry with id = value.
uint16_t StopArea(SrvReqHeader* h, bool force) {
  int index = 0;
  SrvAreaEntry* e = SrvCfgFindEntry(SrvBe32(h->value), &index);
  if (e == nullptr) return kSrvMgrNoId;
  if (e->state.load() != kSrvAreaOpen) return kSrvMgrNotOpen;
  if (e->flags.load() & kSrvEntryBackupWindow) return kSrvMgrBackup;
  if (!force && e->attached.load() > 0) return kSrvMgrInUse;
  e->stopRequest = 1;
  if (e->wake) SysEventSet(e->wake);
  WaitWhileState(e, kSrvAreaOpen, kSrvAreaOpen);
  return kSrvMgrOk;
}

uint16_t Save() { return uint16_t(SrvCfgSave(0)); }

// The commands, under the area-table mutex. Returns the status.
uint16_t Dispatch(SrvSession* s, Outcome* out) {
  uint8_t* msg = s->con.msg;
  SrvReqHeader* h = SrvHdr(msg);
  const uint32_t len = h->length;   // host order, as received
  h->length = kSrvHeaderSize;
  const uint8_t cmd = h->command;

  auto needPassword = [&]() {
    if (PasswordOk(msg, len)) return true;
    out->badPassword = true;
    return false;
  };

  switch (cmd) {
    case 'F': {
      // The text starts at byte 28; under a CRC mode those bytes carry the
      // CRC, so the text starts after the header instead.
      const uint32_t at = s->con.crcMode != 0 ? kSrvHeaderSize : 28;
      const char* id = SrvIdentity();
      size_t n = std::strlen(id);
      if (n > kSrvMsgBufSize - at - 1) n = kSrvMsgBufSize - at - 1;
      std::memcpy(msg + at, id, n);
      msg[at + n] = 0;
      h->length = uint32_t(at + n + 1);
      out->close = 1;
      return kSrvMgrOk;
    }
    case 'G':
      msg[32] = 0;
      h->length = 33;
      out->close = 1;
      return kSrvMgrOk;
    case 'H': {
      if (!needPassword()) return kSrvMgrBadPassword;
      int index = 0;
      SrvAreaEntry* e = SrvCfgFindEntry(SrvBe32(h->value), &index);
      if (e == nullptr) return kSrvMgrNoId;
      SrvHsbPair p;
      PairStatus(e, &p);
      std::memcpy(msg + 32, p.status, 4);
      PutBe32(msg + 36, p.localKind);
      PutBe32(msg + 40, p.remoteKind);
      PutBe64(msg + 44, p.localStamp);
      PutBe64(msg + 52, p.remoteStamp);
      h->length = 60;
      return kSrvMgrOk;
    }
    case 'I': {
      if (!needPassword()) return kSrvMgrBadPassword;
      int index = 0;
      SrvAreaEntry* e = SrvCfgFindEntry(SrvBe32(h->value), &index);
      if (e == nullptr) return kSrvMgrNoId;
      uint32_t sub = len >= kListPayloadAt + 4 ? GetBe32(msg + kListPayloadAt) : 0;
      int32_t result = 0;
      if (sub == 1) {
        e->standbyLock = 1;
      } else if (sub == 2) {
        e->standbyLock = 0;
      } else if (sub == 16 || sub == 32 || sub == 64 || sub == 256 || sub == 512 ||
                 sub == 4096) {
        const SrvMgrHsbHooks* hk = gHsb.load();
        if (hk != nullptr && hk->control != nullptr) {
          uint32_t kbs = 0;
          result = hk->control(e, sub, &kbs);
          if (sub == 4096) {
            PutBe32(msg + 32, kbs);
            h->length = 36;
          }
        }
      }
      h->value = SrvBe32(uint32_t(result));
      return kSrvMgrOk;
    }
    case 'J':
      if (!needPassword()) return kSrvMgrBadPassword;
      h->length = uint32_t(SrvCfgListGlobal(msg, kSrvMsgBufSize));
      if (h->length == 0) h->length = kSrvHeaderSize;
      return kSrvMgrOk;
    case 'K': {
      if (!needPassword()) return kSrvMgrBadPassword;
      int rc = SrvCfgApplyGlobal(msg, len);
      if (rc == kSrvCfgBadItem) {
        out->badList = true;
        return 0;
      }
      if (rc != 0) return uint16_t(rc);
      return Save();
    }
    case 'N':
      h->value = SrvBe32(gSrvSettings.protocolCrc.load());
      return kSrvMgrOk;
    case 'O':
      SrvConSetCrcMode(s, h->a);
      return kSrvMgrOk;
    case 'P': {
      uint32_t n = SrvBe32(h->value);
      h->length = n < kEchoMin ? kEchoMin : n > kEchoMax ? kEchoMax : n;
      h->value = SrvBe32(h->a);
      return kSrvMgrOk;
    }
    case 'T':
    case 0x60:
      return kSrvMgrOk;
    case 'U': {
      // The index must name an entry of the table, not only a slot below
      // 1024: slots past the count hold nothing.
      uint32_t index = h->a == 255 ? SrvBe32(h->value) : h->a;
      if (index >= gSrvAreaTable.count || index >= uint32_t(kSrvAreaMax)) return kSrvMgrNoEntry;
      SrvAreaEntry* e = gSrvAreaTable.entries[index];
      if (e == nullptr) return kSrvMgrNoEntry;
      if (e->sizeKb == 0) SrvCfgAreaSize(e);
      size_t n = SrvCfgListArea(msg, kSrvMsgBufSize, e);
      h->length = n ? uint32_t(n) : kSrvHeaderSize;
      h->value = SrvBe32(e->id);
      return kSrvMgrOk;
    }
    case 'Z':
      return kSrvMgrNoEntry;
    case 'V': {
      if (!needPassword()) return kSrvMgrBadPassword;
      if (gSrvAreaTable.count >= uint32_t(kSrvAreaMax)) return kSrvMgrFull;
      SrvAreaEntry* e = SrvCfgNewEntry();
      if (e == nullptr) return kSrvMgrFull;
      int rc = SrvCfgApplyArea(msg, len, e);
      if (rc == 0) rc = SrvCfgCheckUnique(e, -1);
      if (rc != 0) {
        SrvCfgFreeEntry(e);
        if (rc == kSrvCfgBadItem) {
          out->badList = true;
          return 0;
        }
        return uint16_t(rc);
      }
      e->id = ++gSrvAreaTable.nextId;
      SrvCfgAreaSize(e);
      gSrvAreaTable.entries[gSrvAreaTable.count++] = e;
      h->value = SrvBe32(e->id);
      return Save();
    }
    case 'W': {
      if (!needPassword()) return kSrvMgrBadPassword;
      int index = 0;
      SrvAreaEntry* e = SrvCfgFindEntry(SrvBe32(h->value), &index);
      if (e == nullptr) return kSrvMgrNoId;
      SrvAreaEntry* blank = SrvCfgNewEntry();
      if (blank == nullptr) return kSrvMgrFull;
      int rc = SrvCfgApplyArea(msg, len, blank);
      if (rc == 0) rc = SrvCfgCheckUnique(blank, index);
      SrvCfgFreeEntry(blank);
      if (rc == kSrvCfgBadItem) {
        out->badList = true;
        return 0;
      }
      if (rc != 0) return uint16_t(rc);
      SrvCfgApplyArea(msg, len, e);   // checked above: it applies
      e->id = ++gSrvAreaTable.nextId;
      SrvCfgAreaSize(e);
      h->value = SrvBe32(e->id);
      return Save();
    }
    case '[':
    case '\\':
      return kSrvMgrNotUnique;
    case ']': {
      if (!needPassword()) return kSrvMgrBadPassword;
      int index = 0;
      SrvAreaEntry* e = SrvCfgFindEntry(SrvBe32(h->value), &index);
      if (e == nullptr) return kSrvMgrNoId;
      if (e->state.load() != kSrvAreaClosed) return kSrvMgrInUse;
      SrvCfgFreeEntry(e);
      uint32_t last = --gSrvAreaTable.count;
      gSrvAreaTable.entries[index] = gSrvAreaTable.entries[last];
      gSrvAreaTable.entries[last] = nullptr;
      ++gSrvAreaTable.nextId;
      return Save();
    }
    case '^': {
      if (!needPassword()) return kSrvMgrBadPassword;
      if (len < kListPayloadAt + kSrvPasswordSize) return kSrvMgrBadPassword;
      if (SrvCfgPasswordSet(msg + kListPayloadAt) != 0) return kSrvMgrFull;
      return Save();
    }
    case '_':
      if (!needPassword()) return kSrvMgrBadPassword;
      return kSrvMgrOk;
    case 'a':
    case 'b':
      if (!needPassword()) return kSrvMgrBadPassword;
      return StopArea(h, cmd == 'b');
    case 'c':
      return OpenAndJoin(s, h, len, out);
    default:
      return kSrvMgrUnknown;
  }
}

}  // namespace

int SrvMgrCommand(SrvSession* s) {
  Outcome out;
  uint16_t status;
  {
    cSysMutexGuard lock(gSrvAreaTable.mutex);
    status = Dispatch(s, &out);
  }
  SrvReqHeader* h = SrvHdr(s->con.msg);
  if (out.badList) {
    // The list's own log line unwinds this thread under its top frame,
    // whose end sends the error reply; this is only reached where nothing
    // unwound: the same reply, then the close.
    h->length = kSrvHeaderSize;
    h->error = kSrvReplyAborted;
    h->value = SrvBe32(uint32_t(SrvErrSeverity(kSrvMsgBadAreaInfo)));
    h->status = SrvBe16(uint16_t(SrvErrReplyStatus(kSrvMsgBadAreaInfo)));
    return 1;
  }
  if (out.badPassword) SrvMgrPasswordWrong();
  h->status = SrvBe16(status);
  return out.close;
}

void SrvMgrInstall() { SrvConSetManagerHook(SrvMgrCommand); }

void SrvMgrJoinArea(SrvSession* s, SrvAreaEntry* e) {
  SrvConJoin(s, e->listener);
  e->joinPending = 1;
  if (e->wake) SysEventSet(e->wake);
}

void SrvMgrSetAreaThread(tSysThreadProc proc) { gAreaThread.store(proc); }
void SrvMgrSetHsbHooks(const SrvMgrHsbHooks* hooks) { gHsb.store(hooks); }
uint32_t SrvMgrPasswordFailures() { return gPasswordFailures.load(); }

void SrvMgrPasswordWrong() {
  uint32_t earlier = gPasswordFailures.fetch_add(1);
  uint32_t ms = earlier * kSrvMgrPasswordDelayStepMs;
  if (ms > 0) SysSleep(ms < kSrvMgrPasswordDelayMaxMs ? ms : kSrvMgrPasswordDelayMaxMs);
}

void SrvMgrPasswordRight() { gPasswordFailures = 0; }

int SrvMgrStartArea(SrvAreaEntry* e) {
  e->openResult = kSrvOpenOk;
  e->stopRequest = 0;
  e->flags = 0;
  e->state = kSrvAreaOpening;
  tSysThreadProc proc = gAreaThread.load();
  if (proc == nullptr || !SrvThreadStart(proc, kSrvAreaThreadStack, e, 0, nullptr)) {
    e->openResult = kSrvOpenNoResources;
    e->state = kSrvAreaClosed;
    return 0;
  }
  return 1;
}

void SrvAreaStopAll() {
  // An area whose thread was just started (by the scheduler or a 'c' right
  // before the stop) is opening and not yet counted as running: it is asked
  // to stop as well, and waited for until its entry is closed, so the stop
  // never frees what its thread is about to use.
  for (;;) {
    bool busy = false;
    {
      cSysMutexGuard lock(gSrvAreaTable.mutex);
      for (uint32_t i = 0; i < gSrvAreaTable.count; ++i) {
        SrvAreaEntry* e = gSrvAreaTable.entries[i];
        if (e == nullptr) continue;
        const uint8_t st = e->state.load();
        if (st == kSrvAreaOpen || st == kSrvAreaOpening || st == kSrvAreaRecovering) {
          e->stopRequest = 1;
          if (e->wake) SysEventSet(e->wake);
        }
        busy = busy || st == kSrvAreaOpen || st == kSrvAreaOpening ||
               st == kSrvAreaRecovering || st == kSrvAreaClosing;
      }
    }
    if (!busy && SrvRunningAreas() == 0) return;
    SrvServiceStatus(kPfServiceStopPending, 0, 0, 3000);
    SysSleep(100);
  }
}

void SrvAreaScheduleAt(uint32_t minuteOfDay, uint64_t now) {
  cSysMutexGuard lock(gSrvAreaTable.mutex);
  for (uint32_t i = 0; i < gSrvAreaTable.count; ++i) {
    SrvAreaEntry* e = gSrvAreaTable.entries[i];
    if (e == nullptr || !e->autoDiag || e->standbyLock.load() ||
        e->state.load() != kSrvAreaClosed || e->autoDiagStart / 60 != minuteOfDay)
      continue;
    if (e->lastAutoDiag != 0 && now >= e->lastAutoDiag && now - e->lastAutoDiag <= kSrvAutoDiagRetry)
      continue;
    SrvHsbPair pair;
    PairStatus(e, &pair);
    // An opened area notes its diagnosis itself (the run loop); a refused
    // or failed start is noted here so that it is not retried at once.
    if (!(pair.status[2] & kSrvHsbMayOpen) || !SrvMgrStartArea(e)) e->lastAutoDiag = now;
  }
}

void SrvAreaSchedule() {
  SysTimeParts p{};
  uint64_t now = SysTimeNow();
  SysTimeToParts(&p, 1, now);
  SrvAreaScheduleAt(uint32_t(p.hour * 60 + p.minute), now);
}
