// diagnosis.cpp - the frame of a diagnosis run: refusal and exclusivity,
// the run record, the phases and their progress, the entry blocks of
// 0xB5, the end of a run, and the automatic runs in "<system>".
// Not here: the scan (diagscan.cpp), the report (diagreport.cpp).
#include "engine/diagnosis.h"

#include <cstring>
#include <new>

#include "engine/binobj.h"
#include "engine/diagintern.h"
#include "engine/engarea.h"
#include "engine/enghooks.h"
#include "engine/freespace.h"
#include "engine/structdict.h"
#include "foundation/systime.h"
#include "foundation/thread.h"
#include "srvcore/abort.h"
#include "srvcore/areaentry.h"
#include "srvcore/errlog.h"
#include "srvcore/instance.h"
#include "srvcore/reqheader.h"
#include "srvcore/session.h"
#include "srvcore/userlog.h"

namespace {

DgnServerHooks gHooks{};

constexpr uint32_t kPhaseBits = 0x2000 | 0x4000 | 0x8000 | 0x10000 | 0x20000 | 0x40000;
constexpr uint32_t kReplyEntriesEnd = 2010;   // the last entry ends here (payload offset)

// The area's entry: the run time's, or the engine's for an area opened
// without the run time (tests).
SrvAreaEntry* EntryOf(SrvInstance* a) { return a->entry != nullptr ? a->entry : a->eng->entry; }

uint32_t PhaseBits(uint8_t phase) {
  switch (phase) {
    case 1:
    case 3:
      return 0x2000;
    case 4:
      return 0x4000;
    case 5:
      return 0x8000;
    case 2:
      return 0x10000;
    case 6:
      return 0x20000;
    case 7:
      return 0x40000;
    default:
      return 0;
  }
}

void SetProgress(SrvInstance* a, SrvSession* s, uint32_t value, int setPhase, uint8_t phase) {
  cSysMutexGuard hold(a->progressMutex);
  s->con.progress[0] = value;
  if (setPhase) {
    s->con.progress[1] = phase;
    s->con.progress[2] = s->con.progress[3] = 0;
  }
}

void PutBe16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

void PutEntry(uint8_t* p, const DgnEntry& e) {
  p[0] = e.kind;
  p[1] = e.flags;
  p[2] = e.code;
  p[3] = e.key;
  PutBe16(p + 4, e.tree);
  PutBe16(p + 6, e.structFile);
  PutBe32(p + 8, e.value);
}

// Gives the area's run back (under the cache mutex) and returns its record.
DgnResult* Release(EngArea* g) {
  cEngCacheGuard c(g);
  DgnResult* r = g->dgn;
  g->dgn = nullptr;
  g->dgnOwner = nullptr;
  g->dgnActive = 0;
  g->dgnPhase = 0;
  return r;
}

void ClearEntryBits(SrvInstance* a) {
  if (SrvAreaEntry* e = EntryOf(a)) {
    e->flags.fetch_and(~(kPhaseBits | kSrvEntryBackupSuspended));
    e->repairAfterOpen = 0;
  }
}

void FreeRecord(DgnResult* r) {
  if (r == nullptr) return;
  DgnWorkFree(r);
  delete r;
}

// Hot-standby streaming paused for a changing run, resumed also when an
// aborting error unwinds the run.
struct HsbPause {
  SrvInstance* a;
  bool on;
  HsbPause(SrvInstance* x, bool o) : a(x), on(o && gEngHsb.suspend != nullptr) {
    if (on) gEngHsb.suspend(a, 1);
  }
  ~HsbPause() {
    if (on) gEngHsb.suspend(a, 0);
  }
  HsbPause(const HsbPause&) = delete;
  HsbPause& operator=(const HsbPause&) = delete;
};

uint32_t Seconds(uint64_t from) {
  const uint64_t now = SysTimeNow();
  const uint64_t s = now > from ? (now - from) / 10000000ull : 0;
  return s == 0 ? 1 : uint32_t(s);
}

// The changing phases of a run: the repair of what the scan found, then a
// scan again. 0, or the code that ends the run.
int ChangingPhases(SrvInstance* a, SrvSession* s, DgnResult* r) {
  if ((r->flags & kDgnRecover) && (r->state & kDgnStStructural)) {
    int rebuilt = 0;
    if (int rc = DgnRepair(a, s, r, &rebuilt); rc != 0) return rc;
    // A scan again shows what is left; what was mended shows "Repaired"
    // with its former code.
    if (DgnWork* w = r->work) {
      r->treeBefore.assign(w->res.size(), 0);
      for (size_t i = 0; i < w->res.size(); ++i) r->treeBefore[i] = w->res[i].result;
    }
    r->freeBefore = r->freeResult;
    r->binBefore = r->binResult;
    r->freeResult = r->binResult = 0;
    if (int rc = DgnScan(a, s, r, 3, 1); rc != 0) return rc;
    r->state |= kDgnStRepaired;
  }
  if (r->state & kDgnStStructural) return 0;
  if (!(r->flags & kDgnSkipCounters))
    if (int rc = DgnCounterCheck(a, s, r); rc != 0) return rc;
  if (r->flags & kDgnKeyAnalysis)
    if (int rc = DgnKeyAnalysis(a, s, r); rc != 0) return rc;
  if ((r->flags & kDgnOptimise) && (r->flags & kDgnExtended)) {
    if (int rc = DgnCleanup(a, s, r); rc != 0) return rc;
    // Only an area the cleanup left sound goes on.
    if (int rc = DgnScan(a, s, r, 3, 1); rc != 0) return rc;
    if (r->state & kDgnStStructural) return 0;
  }
  if (r->flags & kDgnOptimise) {
    if (int rc = DgnOptimise(a, s, r); rc != 0) return rc;
    r->state &= uint8_t(~(kDgnStCollisions | kDgnStDeviations));
  }
  return 0;
}

}  // namespace

void DgnSetServerHooks(const DgnServerHooks* h) { gHooks = h ? *h : DgnServerHooks{}; }

void DgnProgressPhase(SrvInstance* a, SrvSession* s, DgnResult* r, uint8_t phase) {
  const bool client = !(r->flags & kDgnSystem);
  if (phase != 1 && client && gHooks.sendProgress != nullptr) {
    SetProgress(a, s, 1000, 0, 0);
    gHooks.sendProgress(a, s);
  }
  if (r->work != nullptr) {
    r->work->total = r->work->done = 0;
    r->work->phase = phase;
  }
  SetProgress(a, s, 0, 1, phase);
  {
    cEngCacheGuard c(a->eng);
    a->eng->dgnPhase = phase;
  }
  if (SrvAreaEntry* e = EntryOf(a)) {
    uint32_t old = e->flags.load();
    while (!e->flags.compare_exchange_weak(old, (old & ~kPhaseBits) | PhaseBits(phase))) {
    }
  }
}

void DgnProgressStep(SrvInstance* a, SrvSession* s, DgnResult* r, uint64_t units) {
  DgnWork* w = r->work;
  if (w == nullptr) return;
  w->done += units;
  if (w->total == 0) return;
  const uint64_t done = w->done < w->total ? w->done : w->total;
  const uint32_t value = uint32_t(done * 1000 / w->total);
  if (value > s->con.progress[0]) SetProgress(a, s, value, 0, 0);
}

int DgnRun(SrvInstance* a, SrvSession* s) {
  EngArea* g = a->eng;
  const uint32_t flags = uint32_t(s->value);
  // 1. One run per area, none while the free table is rebuilt.
  {
    cEngCacheGuard c(g);
    if (g->dgnActive || !SegFreeMgrIdle(g->freeMgr)) return kDgnBusy;
    g->dgnActive = 1;
    g->dgnOwner = s;
  }
  // 2. A run that may change the area needs it reserved and writable.
  const bool changing = (flags & ~(kDgnDeep | kDgnSystem)) != 0;
  SrvAreaEntry* entry = EntryOf(a);
  if (changing) {
    int level;
    {
      cEngCacheGuard c(g);
      level = g->roNesting;
    }
    const bool exclusive = entry == nullptr || (entry->flags.load() & kSrvEntryExclusive);
    if (!exclusive || level != 0) {
      Release(g);
      return kDgnNotExclusive;
    }
    if (entry != nullptr) entry->flags.fetch_or(kSrvEntryBackupSuspended);
  }
  const HsbPause pause(a, changing);
  // 3. The user log.
  SrvUserLogArgs args{};
  args.runFlags = flags;
  SrvUserLog(a, s, kSrvUlRunStart, &args);
  // 4. The run record.
  auto* r = new (std::nothrow) DgnResult{};
  int result = 0;
  if (r == nullptr) {
    SrvLogErrorArgs(a, kSrvMsgNoMemoryArg, kDgnPlaceRecord, -1);
    result = kDgnNoMemory;
  } else {
    r->start = SysTimeNow();
    r->flags = uint8_t(flags & 0x7F);
    if (r->flags & kDgnExtended) r->flags |= kDgnDeep;
    r->mayRepair = changing ? 1 : 0;
    {
      cEngCacheGuard c(g);
      g->dgn = r;
    }
    // 5. Analysis; a client run gets progress replies.
    DgnProgressPhase(a, s, r, 1);
    const bool client = !(r->flags & kDgnSystem);
    if (client && gHooks.progressAdd != nullptr) gHooks.progressAdd(a, s);
    // 6. The scan with its entries.
    result = DgnScan(a, s, r, 1, 1);
    // 7. The changing phases, for a run that may change the area and
    //    whose structure uses no tree twice.
    if (result == 0 && r->mayRepair && !(r->state & kDgnStTwice))
      result = ChangingPhases(a, s, r);
    // 8. The end of the run.
    r->duration = Seconds(r->start);
    if (DgnWork* w = r->work; w != nullptr && w->statusIndex < w->entries.size())
      w->entries[w->statusIndex].value = r->duration;
    if (client && gHooks.progressRemove != nullptr) gHooks.progressRemove(a, s);
    DgnProgressPhase(a, s, r, 8);
    if (r->flags & kDgnOptimise) r->state &= uint8_t(~kDgnStKeyCounts);
    // 9. The result.
    if (result == 0) {
      if (r->state == kDgnStRepaired) result = kDgnRepaired;
      else if (r->state != 0) result = kDgnErrors;
      else if (r->corrected) result = kDgnCorrected;
    }
    r->result = result;
  }
  // 10. The user log, the end or the report.
  args.runResult = result;
  args.runSeconds = r != nullptr ? r->duration : 0;
  SrvUserLog(a, s, kSrvUlRunEnd, &args);
  if (r == nullptr) {
    Release(g);
    ClearEntryBits(a);
  } else if (result > 9) {
    DgnEnd(a, s);
  } else if (r->flags & kDgnSystem) {
    DgnWriteReport(a, r);
    DgnEnd(a, s);
  }
  return result;
}

void DgnResultGet(SrvInstance* a, SrvSession* s) {
  EngArea* g = a->eng;
  uint8_t* pay = s->con.buf + kSrvHeaderSize;
  cEngCacheGuard c(g);
  DgnResult* r = g->dgnOwner == s ? g->dgn : nullptr;
  DgnWork* w = r != nullptr ? r->work : nullptr;
  if (w == nullptr) {
    std::memset(pay, 0, 8);
    s->replyLen = 8;
    return;
  }
  uint32_t at = 8, records = 0, i = r->nextSend;
  // Extra counters of the entries before i.
  uint32_t extraAt = 0;
  for (uint32_t k = 0; k < i && k < w->entries.size(); ++k)
    if (w->entries[k].flags & kDgnFlExtra) extraAt += 3;
  for (; i < w->entries.size(); ++i) {
    const DgnEntry& e = w->entries[i];
    const bool extra = (e.flags & kDgnFlExtra) != 0;
    if (e.kind == kDgnKindNone) {
      if (extra) extraAt += 3;
      continue;
    }
    const uint32_t size = extra ? 2 * kDgnEntrySize : kDgnEntrySize;
    if (at + size > kReplyEntriesEnd) break;
    PutEntry(pay + at, e);
    if (extra) {
      for (int k = 0; k < 3; ++k) {
        const uint32_t v = extraAt + uint32_t(k) < w->extra.size() ? w->extra[extraAt + uint32_t(k)] : 0;
        PutBe32(pay + at + kDgnEntrySize + 4 * uint32_t(k), v);
      }
      extraAt += 3;
    }
    at += size;
    records += extra ? 2 : 1;
  }
  r->nextSend = i;
  PutBe32(pay, r->totalRecords);
  PutBe32(pay + 4, records);
  s->replyLen = at;
}

void DgnEnd(SrvInstance* a, SrvSession* s) {
  EngArea* g = a->eng;
  if (g == nullptr) return;
  {
    cEngCacheGuard c(g);
    if (!g->dgnActive || g->dgnOwner != s) return;
  }
  FreeRecord(Release(g));
  ClearEntryBits(a);
}

namespace {

struct AutoArgs {
  SrvInstance* a;
  SrvSession* s;
  int result;
};

uint32_t AutoBody(void* arg) {
  auto* x = static_cast<AutoArgs*>(arg);
  x->result = DgnRun(x->a, x->s);
  return 0;
}

// The frame of an automatic run: "<system>" runs flags; an aborting error
// inside gives 16; results below 10 count as 0.
int RunSystem(SrvInstance* a, uint32_t flags, int exclusive) {
  if (gHooks.openSystem == nullptr || gHooks.closeSystem == nullptr) return 0;
  SrvSession* s = gHooks.openSystem(a);
  if (s == nullptr) return 0;
  SrvAreaEntry* e = EntryOf(a);
  const bool setExclusive =
      exclusive && e != nullptr && !(e->flags.fetch_or(kSrvEntryExclusive) & kSrvEntryExclusive);
  s->value = int32_t(flags);
  AutoArgs x{a, s, kDgnAborted};
  SrvErrCode unwound = 0;
  SrvThreadTop(AutoBody, &x, &unwound);
  if (unwound != 0) x.result = kDgnAborted;
  // A run the unwind left behind ends here.
  DgnEnd(a, s);
  if (setExclusive) e->flags.fetch_and(~kSrvEntryExclusive);
  gHooks.closeSystem(s);
  return x.result < 10 ? 0 : x.result;
}

int RepairAfterOpenHook(SrvInstance* a) { return DgnRepairAfterOpen(a); }

}  // namespace

int DgnRunAuto(SrvInstance* a) { return RunSystem(a, kDgnSystem, 0); }

int DgnRepairAfterOpen(SrvInstance* a) { return RunSystem(a, kDgnSystem | kDgnRecover, 1); }

void DgnInstall() {
  const EngDiagnosisHooks h{RepairAfterOpenHook};
  EngSetDiagnosisHooks(&h);
}

void DgnAlert(const char* path, uint32_t code) {
  if (gHooks.alertAdd != nullptr) gHooks.alertAdd(path, code);
}

void DgnWindow(SrvInstance* a, int begin) {
  void (*fn)(SrvInstance*) = begin ? gHooks.readOnlyBegin : gHooks.readOnlyEnd;
  if (fn != nullptr) fn(a);
}
