// arearun.cpp - the area thread, the tick threads, the run loop, backup
// windows, the read-only switch and the statistics ring.
// Owns: SrvAreaRun and the life of SrvInstance.
// Not here: AreaOpen/AreaClose and SegUpdate (engine/).
//
// Life of an area: the manager sets state 1 and starts SrvAreaThread; the
// thread opens the files and the area (state 2 while a crashed area is
// recovered is the engine's crash path), starts the tick threads, sets
// state 4 and runs the loop; on a stop request or when idle it sets state
// 5, closes the connections, waits for sessions and tick threads, takes
// the final checkpoint, closes the area and ends in state 0 with its open
// result.
#include "server/arearun.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/areafile.h"
#include "engine/engarea.h"
#include "engine/enghooks.h"
#include "engine/segcache.h"
#include "foundation/file.h"
#include "foundation/systime.h"
#include "foundation/thread.h"
#include "server/config.h"
#include "server/connection.h"
#include "server/hsbstandby.h"
#include "srvcore/abort.h"
#include "srvcore/errlog.h"
#include "srvcore/instance.h"
#include "srvcore/userlog.h"
#include "server/manager.h"
#include "server/service.h"
#include "server/sessions.h"

namespace {

constexpr SrvErrCode kMsgNoMemory = 0x350501;
constexpr SrvErrCode kMsgReadOnlySwitch = 0x80640422;   // fatal: the files cannot be reopened
constexpr int kNoMemoryArg = 122;
constexpr uint32_t kTickMs = 1000;
constexpr int kIdleRounds = 4;
constexpr uint32_t kIdleWaitMs = 2000;

std::atomic<tSrvAreaAutoDiagHook> gAutoDiag{nullptr};
SrvAreaHsbHooks gHsb{};

// The master's answers; without a master it never streams and is idle.
int HsbStreaming(SrvInstance* a) {
  SrvHsbMaster* m = a->run->hsbMaster;
  return m != nullptr && gHsb.streaming != nullptr ? gHsb.streaming(m) : 0;
}
int HsbBusy(SrvInstance* a) {
  SrvHsbMaster* m = a->run->hsbMaster;
  return m != nullptr && gHsb.busy != nullptr ? gHsb.busy(m) : 0;
}
int HsbCycle(SrvInstance* a, int atOpen) {
  SrvHsbMaster* m = a->run->hsbMaster;
  return m != nullptr && gHsb.cycle != nullptr ? gHsb.cycle(m, atOpen) : 0;
}

EngArea* Eng(SrvInstance* a) { return a->eng; }

int32_t Nesting(SrvInstance* a) {
  cEngCacheGuard c(Eng(a));
  return Eng(a)->roNesting;
}

int64_t NowUtcSeconds() { return SysTimeNowUnixUtc(); }

// now < t (the tick counter wrapped) or now >= t + seconds.
bool Passed(uint32_t now, uint32_t t, uint32_t seconds) {
  return now < t || uint64_t(now) >= uint64_t(t) + uint64_t(seconds) * 1000;
}

void LocalMinute(int* minuteOfDay, int* weekday) {
  SysTimeParts p{};
  SysTimeToParts(&p, 1, SysTimeNow());
  *minuteOfDay = p.hour * 60 + p.minute;
  *weekday = p.weekday - 1;   // Monday 0 .. Sunday 6
}

void UserLog(SrvInstance* a, int event, int32_t n1 = 0) {
  SrvUserLogArgs args{};
  args.n1 = n1;
  args.fileTime = a->run->fileStamp;
  SrvUserLog(a, nullptr, event, &args);
}

// Ends a tick thread: one fewer running, under the cache mutex.
void TickEnd(SrvInstance* a) {
  cEngCacheGuard c(Eng(a));
  a->run->running.fetch_sub(1);
}

bool Closing(SrvInstance* a) { return a->closing.load() != 0; }

uint32_t ProgressThread(void* arg) {
  auto* a = static_cast<SrvInstance*>(arg);
  while (!Closing(a)) {
    SysWaitTimeout(a->run->evProgress, kTickMs);
    if (Closing(a)) break;
    cSysMutexGuard hold(a->progressMutex);
    for (SrvSession* s = a->run->progressHead; s != nullptr; s = s->con.progressNext)
      SrvConSendProgress(a, s, 0);
  }
  TickEnd(a);
  return 0;
}

uint32_t FlushTimerThread(void* arg) {
  auto* a = static_cast<SrvInstance*>(arg);
  EngArea* g = Eng(a);
  SrvAreaRun* r = a->run;
  SrvAreaEntry* e = a->entry;
  {
    cEngCacheGuard c(g);
    uint32_t now = SysTimeTicks();
    g->lastFlushTick = g->lastLogTick = g->lastHsbTick = now;
    r->lastHsbCycle = now;
  }
  HsbCycle(a, 1);
  while (!Closing(a)) {
    SysWaitTimeout(r->evFlush, kTickMs);
    if (Closing(a)) break;
    int type = -1;
    bool cycleDue = false;
    {
      cEngCacheGuard c(g);
      uint32_t now = SysTimeTicks();
      bool logDue = g->cache.flushRequested ||
                    (g->logOn && g->logInReadOnly && Passed(now, g->lastLogTick, e->updateTime));
      bool regularDue = Passed(now, g->lastFlushTick, e->updateTime) && g->roNesting == 0 &&
                        !r->idleFlush.load();
      bool hsbDue = HsbStreaming(a) && Passed(now, g->lastHsbTick, e->hsbUpdateTime);
      cycleDue = r->hsbMaster != nullptr &&
                 (!r->hsbCycleRan || Passed(now, r->lastHsbCycle, e->hsbConnectionRetry * 60));
      if (regularDue)
        type = kSegFlushCheckpoint;
      else if (logDue)
        type = kSegFlushLogOnly;
      else if (hsbDue)
        type = kSegFlushStandby;
    }
    if (type >= 0) SegUpdate(a, type, 1);
    if (cycleDue) {
      cSysMutexGuard k(g->muCheckpoint);
      if (HsbCycle(a, 0)) {
        r->lastHsbCycle = SysTimeTicks();
        r->hsbCycleRan = 1;
      }
    }
  }
  TickEnd(a);
  return 0;
}

void EndWindow(SrvInstance* a) {
  SrvInstReadOnlyEnd(a, 1);
  if (Nesting(a) == 0) {
    a->run->windowEnd = 0;
    a->run->justEnded = 1;
    UserLog(a, kSrvUlBackupEnd);
  }
}

uint32_t BackupThread(void* arg) {
  auto* a = static_cast<SrvInstance*>(arg);
  SrvAreaRun* r = a->run;
  SrvAreaEntry* e = a->entry;
  while (!Closing(a)) {
    SysWaitTimeout(r->evBackup, kTickMs);
    if (Closing(a)) break;
    cSysMutexGuard b(r->muBackup);
    if (Nesting(a) < 0 || (e->flags.load() & kSrvEntryBackupSuspended)) continue;
    if (r->leavePending.load() && Nesting(a) == 1) {
      SrvInstReadOnlyEnd(a, 1);
      if (Nesting(a) == 0) {
        r->windowEnd = 0;
        UserLog(a, kSrvUlBackupEnd);
      }
      continue;
    }
    uint32_t minutes = 0;
    if (r->windowEnd == 0) {
      cSysMutexGuard t(gSrvAreaTable.mutex);
      minutes = SrvAreaBackupWindow(a, &r->justEnded);
    }
    bool endNow = false;
    if (r->backupRequest.exchange(0)) {
      uint32_t asked = r->backupRequestMinutes.load();
      if (asked > 0)
        minutes = std::max(minutes, asked);
      else
        endNow = r->windowEnd != 0;
    }
    const int64_t now = NowUtcSeconds();
    if (minutes > 0 && !endNow && e->state.load() != kSrvAreaCopyOpen && !HsbBusy(a)) {
      bool begin = r->windowEnd == 0;
      if (begin) SrvInstReadOnlyBegin(a, 1);
      r->windowEnd = std::max(r->windowEnd, now + int64_t(minutes) * 60);
      if (begin) UserLog(a, kSrvUlBackupStart, int32_t(minutes * 60));
    } else if (r->windowEnd != 0 && (endNow || now >= r->windowEnd)) {
      EndWindow(a);
    }
  }
  TickEnd(a);
  return 0;
}

SrvStatSample Sample(SrvInstance* a) {
  SrvStatSample s{};
  s.requests = a->run->requests.load();
  s.msgBytes = a->run->msgBytes.load();
  SrvHsbMaster* m = a->run->hsbMaster;
  s.hsbBytes = m != nullptr && gHsb.bytes != nullptr ? gHsb.bytes(m) : 0;
  if (a->entry->state.load() == kSrvAreaCopyOpen) {
    // A copy has no master: its bytes are those of the standby connection.
    cSysMutexGuard u(a->run->muUsers);
    s.hsbBytes = HsbStandbyBytes(a->run->hsbStandby);
  }
  s.fileBytes = Eng(a)->bytesRead.load() + Eng(a)->bytesWritten.load();
  return s;
}

uint32_t StatThread(void* arg) {
  auto* a = static_cast<SrvInstance*>(arg);
  SrvAreaRun* r = a->run;
  while (!Closing(a)) {
    SysWaitTimeout(r->evStat, kTickMs);
    if (Closing(a)) break;
    SrvStatSample s = Sample(a);
    cSysMutexGuard g(r->muRing);
    r->ringPos = (r->ringPos + 1) % kSrvStatRing;
    r->ring[r->ringPos] = s;
  }
  TickEnd(a);
  return 0;
}

void SignalTicks(SrvAreaRun* r) {
  for (tSysHandle ev : {r->evProgress, r->evFlush, r->evBackup, r->evStat})
    if (ev) SysEventSet(ev);
}

// Makes the run record's events and mutexes: false when one is refused.
bool MakeRunObjects(SrvAreaRun* r) {
  for (tSysHandle* ev : {&r->evProgress, &r->evFlush, &r->evBackup, &r->evStat})
    if (!(*ev = SysEventCreate(0, 0))) return false;
  for (tSysHandle* mu : {&r->muState, &r->muReadOnly, &r->muBackup, &r->muStat, &r->muRing,
                         &r->muUsers})
    if (!(*mu = SysMutexCreate())) return false;
  return true;
}
void FreeRunObjects(SrvAreaRun* r) {
  for (tSysHandle* h : {&r->evProgress, &r->evFlush, &r->evBackup, &r->evStat, &r->muState,
                        &r->muReadOnly, &r->muBackup, &r->muStat, &r->muRing, &r->muUsers}) {
    if (*h) SysFileClose(*h);
    *h = kSysNullHandle;
  }
}

AreaSettings SettingsOf(const SrvAreaEntry* e) {
  AreaSettings c;
  for (int i = 0; i < kSrvEntryFiles && i < int(kAreaMaxFiles); ++i)
    std::memcpy(c.ca[i], e->ca[i], std::min(sizeof c.ca[i], sizeof e->ca[i]));
  std::memcpy(c.tempPath, e->tempPath, std::min(sizeof c.tempPath, sizeof e->tempPath));
  c.cacheKb = std::max<uint32_t>(e->cache, 512);
  c.readOnly = e->readOnly;
  c.transactionLog = e->transactionLog;
  c.debugOptions = gSrvSettings.debugOptions.load();
  c.dcaLimitMb = gSrvSettings.dcaLimit.load();
  c.hsbActivation = e->state.load() == kSrvAreaCopyRequested;
  return c;
}

// Steps 5 to 7 of the area thread: the open, the tick threads, the loop,
// the close. Returns the open result.
uint8_t OpenRunClose(SrvAreaEntry* e, SrvInstance* a) {
  EngArea* g = Eng(a);
  SrvAreaRun* r = a->run;
  uint32_t access = g->accessNormal;
  if (e->readOnly) {
    access = g->accessReadOnly;
    e->flags.fetch_or(kSrvEntryOpenReadOnly);
  } else if (e->state.load() != kSrvAreaCopyRequested) {
    int just = 0;
    uint32_t minutes = SrvAreaBackupWindow(a, &just);
    if (minutes > 0) {
      g->roNesting = 1;
      r->windowEnd = NowUtcSeconds() + std::max<int64_t>(kSrvBackupMinSeconds, minutes * 60);
      access = g->accessReadOnly;
      e->flags.fetch_or(kSrvEntryBackupWindow);
    }
  }
  if (AreaOpenFirstFile(a, access) != 0) return kSrvOpenNoFile;
  // An area left open by a crash is recovered by the open: state 2 (and
  // reserved) meanwhile, so that 'c' waits for the end of the recovery.
  bool recovering = false;
  if (AreaReadHeader(a) == 0) {
    cSysMutexGuard h(g->muHeader);
    recovering = AreaHeaderLeftOpen(g->hdr) != 0;
  }
  if (recovering) {
    e->flags.fetch_or(kSrvEntryExclusive);
    e->state = kSrvAreaRecovering;
  }
  if (!MakeRunObjects(r)) {
    AreaCloseFiles(a);
    return kSrvOpenNoResources;
  }
  int rc = AreaOpen(a, access);
  if (recovering) e->flags.fetch_and(~kSrvEntryExclusive);
  if (rc != 0) {
    AreaCloseFiles(a);
    return uint8_t(rc);
  }
  {
    cSysMutexGuard h(g->muHeader);
    r->fileStamp = g->hdr.stamp;
  }
  if (g->crashRecovered) e->flags.fetch_or(kSrvEntryRecovered);
  e->repairAfterOpen = g->repairAfterOpen;
  UserLog(a, access == g->accessReadOnly ? kSrvUlOpenedReadOnly : kSrvUlOpened);
  if (r->windowEnd != 0) UserLog(a, kSrvUlBackupStart, int32_t(r->windowEnd - NowUtcSeconds()));
  uint8_t result = kSrvOpenOk;
  if (SrvAreaStartTickThreads(a)) {
    e->openResult = kSrvOpenOk;
    SrvAreaRunLoop(e, a);
  } else {
    result = kSrvOpenNoResources;
    SrvConListenerClose(a->listener);
    if (Nesting(a) > 0) {
      cEngCacheGuard c(g);
      g->roNesting = 1;
    }
  }
  a->closing = 1;
  SignalTicks(r);
  while (r->running.load() != 0) SysSleep(20);
  UserLog(a, kSrvUlClosed);
  if (result != kSrvOpenOk) SegUpdate(a, kSegFlushClose, 1);
  AreaClose(a);
  AreaCloseFiles(a);
  return result;
}

}  // namespace

uint32_t SrvAreaThread(void* arg) {
  auto* e = static_cast<SrvAreaEntry*>(arg);
  cSrvRunningArea running;
  uint8_t result = kSrvOpenNoResources;
  auto* a = new (std::nothrow) SrvInstance{};
  auto* r = new (std::nothrow) SrvAreaRun{};
  if (a == nullptr || r == nullptr) {
    SrvLogErrorArgs(nullptr, kMsgNoMemory, kNoMemoryArg, -1);
  } else {
    a->run = r;
    a->entry = e;
    r->entry = e;
    // The hot-standby master of the entry, unless it opens as a copy.
    if (e->state.load() != kSrvAreaCopyRequested && gHsb.create != nullptr)
      r->hsbMaster = gHsb.create(e);
    if (SrvInstanceInit(a, e->ca[0]) == 0) {
      a->progressMutex = SysMutexCreate();
      AreaSettings cfg = SettingsOf(e);
      if (a->progressMutex && AreaInit(a, cfg) == 0) {
        a->listener = SrvConListenerCreate(a);
        if (a->listener != nullptr) {
          e->listener = a->listener;
          e->area = a;
          if (r->hsbMaster != nullptr && gHsb.setArea != nullptr) gHsb.setArea(r->hsbMaster, a);
          result = OpenRunClose(e, a);
          {
            // A manager command that saw the area open (state 4) may still
            // use it: let go under the area-table mutex. Only an area that
            // was open takes it; the state is 5 by now, which no manager
            // command waits on. A failed open never reached state 4, and a
            // 'c' may be waiting for it under that mutex.
            cSysMutexGuard t(result == kSrvOpenOk ? gSrvAreaTable.mutex : kSysNullHandle);
            e->listener = nullptr;
            e->area = nullptr;
          }
          SrvConListenerDestroy(a->listener);
        }
        AreaFree(a);
      }
      if (a->progressMutex) SysFileClose(a->progressMutex);
      SrvInstanceFree(a);
    }
    // A copy that was opened (state 9) keeps its standby's master.
    if (r->hsbMaster != nullptr && e->state.load() != kSrvAreaCopyOpen && gHsb.destroy != nullptr)
      gHsb.destroy(r->hsbMaster);
    FreeRunObjects(r);
  }
  delete r;
  delete a;
  e->attached = 0;
  e->internal = 0;
  e->flags.fetch_and(~(kSrvEntryOpenReadOnly | kSrvEntryExclusive));
  e->openResult = result;
  e->state = kSrvAreaClosed;
  return 0;
}

void SrvInstProgressAdd(SrvInstance* a, SrvSession* s) {
  cSysMutexGuard hold(a->progressMutex);
  s->con.progressNext = a->run->progressHead;
  a->run->progressHead = s;
}

void SrvInstProgressRemove(SrvInstance* a, SrvSession* s) {
  cSysMutexGuard hold(a->progressMutex);
  for (SrvSession** p = &a->run->progressHead; *p != nullptr; p = &(*p)->con.progressNext) {
    if (*p == s) {
      *p = s->con.progressNext;
      s->con.progressNext = nullptr;
      return;
    }
  }
}

void SrvAreaRunInstall() { SrvMgrSetAreaThread(SrvAreaThread); }
void SrvAreaSetAutoDiagHook(tSrvAreaAutoDiagHook fn) { gAutoDiag.store(fn); }
void SrvAreaSetHsbHooks(const SrvAreaHsbHooks* h) { gHsb = h != nullptr ? *h : SrvAreaHsbHooks{}; }

uint32_t SrvAreaHsbState(SrvInstance* a) {
  SrvHsbMaster* m = a->run->hsbMaster;
  return m != nullptr && gHsb.state != nullptr ? gHsb.state(m) : 0;
}

int SrvAreaStartTickThreads(SrvInstance* a) {
  const tSysThreadProc procs[] = {ProgressThread, FlushTimerThread, BackupThread, StatThread};
  for (tSysThreadProc p : procs) {
    {
      cEngCacheGuard c(Eng(a));
      a->run->running.fetch_add(1);
    }
    if (!SrvThreadStart(p, kSrvTickThreadStack, a, 0, nullptr)) {
      TickEnd(a);
      a->closing = 1;
      SignalTicks(a->run);
      while (a->run->running.load() != 0) SysSleep(20);
      a->closing = 0;
      return 0;
    }
  }
  return 1;
}

int SrvAreaIsIdle(SrvAreaEntry* e, SrvInstance* a) {
  // A connection moved into the area keeps it open until it attached and
  // left, or went without attaching: the wake of its join clears the
  // join mark long before its first request.
  if (e->attached.load() != 0 || e->joinPending.load() || HsbBusy(a)) return 0;
  if (a->listener != nullptr && SrvConListenerCount(a->listener) != 0) return 0;
  int32_t n = Nesting(a);
  return n == 0 || n == -1 ? 1 : 0;
}

int SrvAreaWaitWake(SrvAreaEntry* e, uint32_t ms) {
  if (SysWaitTimeout(e->wake, ms) == 0) e->joinPending = 0;
  return e->stopRequest.load();
}

namespace {

// The idle close's last look: under the state mutex, so that a join ('c'
// checks the state under it) either came first and keeps the area open, or
// sees state 5 and is refused. Never a joined connection closed under it.
bool CloseIfIdle(SrvAreaEntry* e, SrvInstance* a) {
  cSysMutexGuard st(a->run->muState);
  if (!SrvAreaIsIdle(e, a)) return false;
  e->state = kSrvAreaClosing;
  return true;
}

}  // namespace

void SrvAreaRunLoop(SrvAreaEntry* e, SrvInstance* a) {
  EngArea* g = Eng(a);
  SrvAreaRun* r = a->run;
  r->clock = SysTimeNow();
  // Step of the schema editor: its manager is made here and destroyed on
  // leaving.
  e->wake = SysEventCreate(0, 0);
  {
    cSysMutexGuard st(r->muState);
    cSysMutexGuard h(g->muHeader);
    if (e->state.load() == kSrvAreaCopyRequested) {
      e->flags.fetch_or(kSrvEntryHsbCopy);
      g->hdr.flags |= kAreaFlagMemory;
      e->state = kSrvAreaCopyOpen;
    } else {
      e->flags.fetch_or(kSrvEntryOpenNormal);
      g->hdr.flags |= kAreaFlagStamp;
      e->state = kSrvAreaOpen;
    }
  }
  if (e->state.load() == kSrvAreaCopyOpen) {
    // Open as a hot-standby copy: the standby side drives it.
    while (!SrvAreaWaitWake(e, 250)) {
      if (!SrvAreaIsIdle(e, a)) continue;
      r->idleFlush = 1;
      SegUpdate(a, kSegFlushCheckpoint, 1);
      if (CloseIfIdle(e, a)) break;
      r->idleFlush = 0;
    }
    // The copy closes: so does the connection of the master that feeds it.
    cSysMutexGuard u(r->muUsers);
    HsbStandbyClose(r->hsbStandby);
  } else {
    int idleRounds = 0;
    while (!SrvAreaWaitWake(e, kTickMs)) {
      {
        cSysMutexGuard s(r->muStat);
        r->clock = SysTimeNow();
      }
      int minute = 0, weekday = 0;
      LocalMinute(&minute, &weekday);
      const uint64_t now = SysTimeNow();
      if (e->autoDiag && uint32_t(minute) == e->autoDiagStart / 60 &&
          (e->lastAutoDiag == 0 || now < e->lastAutoDiag ||
           now - e->lastAutoDiag > kSrvAutoDiagRetry)) {
        if (tSrvAreaAutoDiagHook d = gAutoDiag.load()) d(a);
        e->lastAutoDiag = now;
        idleRounds = 0;
        continue;
      }
      if (!SrvAreaIsIdle(e, a)) {
        idleRounds = 0;
        continue;
      }
      if (++idleRounds <= kIdleRounds) continue;
      if (SrvAreaWaitWake(e, kIdleWaitMs)) break;
      if (!SrvAreaIsIdle(e, a)) {
        idleRounds = 0;
        continue;
      }
      r->idleFlush = 1;
      SegUpdate(a, kSegFlushCheckpoint, 1);
      if (SrvAreaWaitWake(e, e->closeDelay * 1000) || CloseIfIdle(e, a)) break;
      r->idleFlush = 0;
      idleRounds = 0;
    }
  }

  // The ordered close.
  a->closing = 1;
  SysEventSet(r->evBackup);
  SysEventSet(r->evFlush);
  {
    cSysMutexGuard st(r->muState);
    cSysMutexGuard h(g->muHeader);
    e->state = kSrvAreaClosing;
    e->flags.fetch_and(~(kSrvEntryOpenNormal | kSrvEntryOpenReadOnly | kSrvEntryHsbCopy));
    g->hdr.flags &= ~(kAreaFlagStamp | kAreaFlagMemory);
  }
  SrvConListenerClose(a->listener);
  // Every session is marked closing and woken with status 128, also one
  // that began a wait since the last round, so none stays in a lock wait.
  while (e->attached.load() != 0) {
    SrvSesWakeForClose(a);
    SysSleep(100);
  }
  // Wait for the tick threads before the last checkpoint, so that none
  // of them flushes or switches files after it.
  SignalTicks(r);
  while (r->running.load() != 0) SysSleep(20);
  if (Nesting(a) > 0) {
    {
      cEngCacheGuard c(g);
      g->roNesting = 1;
    }
    SrvInstReadOnlyEnd(a, 1);
    if (r->windowEnd != 0 && Nesting(a) == 0) UserLog(a, kSrvUlBackupEnd);
    r->windowEnd = 0;
  }
  SegUpdate(a, kSegFlushClose, 1);
  SysFileClose(e->wake);
  e->wake = kSysNullHandle;
}

namespace {

// The step of a window that needs no checkpoint: entering one inside
// another, leaving an inner one, or nothing at all (read-only for good, no
// window to leave). True when that was all; read-only mutex held.
bool NestingOnly(EngArea* g, bool enter) {
  cEngCacheGuard c(g);
  if (g->roNesting < 0) return true;
  if (enter) {
    if (g->roNesting == 0) return false;
    ++g->roNesting;
    return true;
  }
  if (g->roNesting == 0) return true;
  if (g->roNesting == 1) return false;
  --g->roNesting;
  return true;
}

}  // namespace

// Lock order: the checkpoint mutex, then the read-only mutex (the
// hot-standby cycle holds the first when its full copy opens a window).
// A nested step takes the read-only mutex alone, so it never waits for a
// checkpoint (or a full copy) that runs; the outermost one takes both and
// looks again.
void SrvInstReadOnlyBegin(SrvInstance* a, int takeCheckpointMutex) {
  EngArea* g = Eng(a);
  SrvAreaRun* r = a->run;
  {
    cSysMutexGuard ro(r->muReadOnly);
    if (NestingOnly(g, true)) return;
  }
  cSysMutexGuard k(takeCheckpointMutex ? g->muCheckpoint : kSysNullHandle);
  cSysMutexGuard ro(r->muReadOnly);
  if (NestingOnly(g, true)) return;
  a->entry->flags.fetch_or(kSrvEntryBackupWindow);
  SegUpdate(a, kSegFlushReadOnly, 0);   // raises the nesting to 1
  if (AreaOpenFiles(a, 1, g->accessReadOnly) != 0) SrvLogError(a, kMsgReadOnlySwitch);
  UserLog(a, kSrvUlReadOnly);
}

void SrvInstReadOnlyEnd(SrvInstance* a, int takeCheckpointMutex) {
  EngArea* g = Eng(a);
  SrvAreaRun* r = a->run;
  {
    cSysMutexGuard ro(r->muReadOnly);
    if (NestingOnly(g, false)) return;
  }
  cSysMutexGuard k(takeCheckpointMutex ? g->muCheckpoint : kSysNullHandle);
  cSysMutexGuard ro(r->muReadOnly);
  if (NestingOnly(g, false)) return;
  // Nesting 1: a busy hot-standby master keeps the window for a retry.
  if (HsbBusy(a)) {
    r->leavePending = 1;
    return;
  }
  if (AreaOpenFiles(a, 1, g->accessNormal) != 0) {
    if (AreaOpenFiles(a, 1, g->accessReadOnly) != 0) SrvLogError(a, kMsgReadOnlySwitch);
    r->leavePending = 1;
    return;
  }
  UserLog(a, kSrvUlReadWrite);
  SegWriteAreaHeader(a, kAreaStateOpen, 1);
  // Growth deferred during the window is written now.
  if (gEngFreeSpace.flushGrowth != nullptr && g->freeMgr != nullptr)
    gEngFreeSpace.flushGrowth(g->freeMgr);
  a->entry->flags.fetch_and(~kSrvEntryBackupWindow);
  r->leavePending = 0;
  {
    cEngCacheGuard c(g);
    g->roNesting = 0;
  }
  SegUpdate(a, kSegFlushCheckpoint, 0);
}

uint32_t SrvAreaBackupWindowAt(const SrvAreaEntry* e, int minuteOfDay, int weekday,
                               int* justEnded) {
  for (int i = 0; i < kSrvBackupSlots; ++i) {
    if (e->backupMinutes[i] == 0) continue;
    const SysClock& c = e->backupStart[i];
    int start = int(c.hour) * 60 + int(c.minute);
    int end = start + e->backupMinutes[i];
    int now = minuteOfDay, day = weekday;
    if (end >= 1440 && now < start) {   // the window that began yesterday
      day = day == 0 ? 6 : day - 1;
      now += 1440;
    }
    if (start <= now && now < end && (e->backupDays[i] & (1u << day))) {
      if (justEnded != nullptr && *justEnded && now != start) continue;
      if (justEnded != nullptr) *justEnded = 0;
      return uint32_t(end - now);
    }
  }
  return 0;
}

uint32_t SrvAreaBackupWindow(SrvInstance* a, int* justEnded) {
  int minute = 0, weekday = 0;
  LocalMinute(&minute, &weekday);
  return SrvAreaBackupWindowAt(a->entry, minute, weekday, justEnded);
}

void SrvAreaBackupRequest(SrvInstance* a, uint32_t minutes) {
  a->run->backupRequestMinutes = minutes;
  a->run->backupRequest = 1;
  SysEventSet(a->run->evBackup);
}

void SrvAreaStatDelta(SrvInstance* a, uint64_t* requests, uint64_t* kb, uint64_t* fileKb,
                      uint64_t* hsbKb, int perMinute) {
  SrvAreaRun* r = a->run;
  cSysMutexGuard g(r->muRing);
  const SrvStatSample& n = r->ring[r->ringPos];
  const SrvStatSample& o =
      r->ring[perMinute ? (r->ringPos + 1) % kSrvStatRing : (r->ringPos + kSrvStatRing - 1) % kSrvStatRing];
  auto d = [&](uint64_t x, uint64_t y) { return x >= y ? x - y : 0; };
  uint64_t req = d(n.requests, o.requests), msg = d(n.msgBytes, o.msgBytes);
  uint64_t file = d(n.fileBytes, o.fileBytes), hsb = d(n.hsbBytes, o.hsbBytes);
  if (perMinute) {
    req = (req + 30) / 60;
    msg = (msg + 30) / 60;
    file = (file + 30) / 60;
    hsb = (hsb + 30) / 60;
  }
  *requests = req;
  *kb = msg / 1024;
  *fileKb = file / 1024;
  *hsbKb = hsb / 1024;
}

uint8_t SrvCacheReadRate(uint64_t fixes, uint64_t reads) {
  if (fixes == 0 || reads > fixes) return 0;
  return uint8_t((fixes - reads) * 100 / fixes);
}

uint8_t SrvCacheWriteRate(uint64_t cacheWrites, uint64_t areaWrites) {
  if (cacheWrites == 0 && areaWrites == 0) return 100;
  if (areaWrites > cacheWrites) return 0;
  return uint8_t((cacheWrites - areaWrites) * 100 / cacheWrites);
}

void SrvAreaCacheRates(SrvInstance* a, uint8_t* readRate, uint8_t* writeRate) {
  SegCacheStats st{};
  SegCacheGetStats(a, &st);
  *readRate = SrvCacheReadRate(st.fixes, st.misses);
  *writeRate = SrvCacheWriteRate(st.cacheWrites, Eng(a)->segWrites.load());
}
