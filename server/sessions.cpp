// sessions.cpp - the attach and detach of sessions, internal sessions,
// server jobs, the session step of the area close, the key checks.
// Owns: the slot table and the counts (users mutex), the next user number
// (header mutex), the list of sessions a thread ended from inside a
// request and has yet to detach.
//
// Invariants
// 1. A slot holds a session exactly while that session's slotHeld is 1;
//    every count the attach raised (entry attached and internal, the
//    running threads once bound) is given back by the one detach.
// 2. No two attached sessions of an area carry the same user number: the
//    attach skips numbers that a session in a slot still holds.
// 3. The detach runs only on the session's own thread outside any request,
//    so the engine state it rolls back is no longer in use; an error of the
//    engine steps does not stop it from giving the slot back.
#include "server/sessions.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "engine/binobj.h"
#include "engine/diagnosis.h"
#include "engine/engarea.h"
#include "engine/enghooks.h"
#include "engine/filetab.h"
#include "engine/reclock.h"
#include "engine/record.h"
#include "engine/recsel.h"
#include "engine/segcache.h"
#include "engine/seglock.h"
#include "engine/segtrans.h"
#include "engine/structdict.h"
#include "engine/treenode.h"
#include "foundation/sckflat.h"
#include "foundation/sysinfo.h"
#include "foundation/systime.h"
#include "foundation/thread.h"
#include "server/arearun.h"
#include "server/connection.h"
#include "srvcore/abort.h"
#include "srvcore/errlog.h"
#include "srvcore/instance.h"
#include "srvcore/userlog.h"

namespace {

constexpr uint32_t kWorkBlock = 3 * kSrvWorkBufSize + kSrvWorkBuf2Size;
constexpr uint8_t kCharsetAny = 255;

SrvSesPartHooks gParts{};
std::atomic<tSrvJobRunHook> gJobRun{nullptr};

// Sessions this thread ended from inside a request (SrvSesAbort) that are
// not the session its frame detaches anyway: internal sessions opened by
// code that the unwind has left.
constexpr int kAbortedMax = 8;
thread_local SrvSession* tAborted[kAbortedMax];
thread_local int tAbortedCount = 0;

SrvAreaEntry* Entry(SrvInstance* a) { return a->entry; }

// The per-session objects of later parts go at the detach in this order:
// a running diagnosis, the filter lists, the data structure, the
// binary-object job, a job's execution context; each part adds its step
// here as it is built.
void ReleaseParts(SrvSession* s, int full) {
  if (full && s->con.area != nullptr) DgnEnd(s->con.area, s);
  RecSessionReset(s);   // a record sent in parts went with the detach's rollback
  RecSelFreeAll(s);
  StructUnref(s, 1);
  BinObjSessionRelease(s, full);
}

// Under the users mutex: the record locks of the session.
void ReleaseRecords(SrvSession* s) { RecLockReleaseAll(s); }

void Progress(SrvSession* s, int on) {
  if (on) SrvInstProgressAdd(s->con.area, s);
  else SrvInstProgressRemove(s->con.area, s);
}

uint64_t Clock(SrvInstance* a) {
  cSysMutexGuard st(a->run->muStat);
  return a->run->clock.load();
}

// A refused attach: its status, and the reply header of a client. 1.
int Refuse(SrvSession* s, SrvReqHeader* h, uint16_t status) {
  s->status = status;
  if (h != nullptr) {
    h->length = kSrvHeaderSize;
    h->user = 0;
    h->slot = 0;
    h->status = SrvBe16(status);
  }
  return 1;
}

// 1 when an attached session of a other than slot `except` holds user
// number n. Users mutex held.
bool NumberHeld(SrvInstance* a, uint16_t n, int except) {
  for (int i = 0; i < kSrvUserSlots; ++i) {
    if (i == except) continue;
    SrvSession* o = a->sessions[i].load(std::memory_order_relaxed);
    if (o != nullptr && o->userId == n) return true;
  }
  return false;
}

// The next user number after the last one handed out (1 after 0xFFFF or
// after none), skipping those still held; kept in the area header. Users
// mutex held; at most 511 other numbers are held, so it ends.
uint16_t NextUserNumber(SrvInstance* a, int slot) {
  EngArea* g = a->eng;
  cSysMutexGuard h(g->muHeader);
  uint16_t n = g->hdr.lastUserId;
  do {
    n = n == 0 || n == 0xFFFF ? 1 : uint16_t(n + 1);
  } while (NumberHeld(a, n, slot));
  g->hdr.lastUserId = n;
  return n;
}

void FreeWork(SrvSession* s) {
  delete[] s->work[0];
  s->work[0] = s->work[1] = s->work[2] = s->work2k = nullptr;
}

// Runs an engine step of the detach; an aborting error in it is logged
// already and must not keep the slot.
template <typename F>
void EngineStep(F f) {
  try {
    f();
  } catch (const cSrvAbort&) {
  }
}

void DrainAborted() {
  while (tAbortedCount > 0) {
    SrvSession* s = tAborted[--tAbortedCount];
    SrvSesCloseInternal(s);
  }
}

void WaitReply(SrvSession* s, int waiting) {
  if (s->con.kind != kSrvConInternal) SrvConSendInterim(s, waiting);
}

void AbortHook(SrvSession* s) { SrvSesAbort(s); }

uint32_t RunJob(void* arg) {
  auto* s = static_cast<SrvSession*>(arg);
  if (tSrvJobRunHook run = gJobRun.load())
    run(s, reinterpret_cast<const char*>(s->jobBlock + 2), s->jobBlock, s->jobLen);
  return 0;
}

}  // namespace

int SrvSesAttach(SrvInstance* a, SrvSession* s, int internal) {
  SrvAreaEntry* e = Entry(a);
  EngArea* g = a->eng;
  SrvReqHeader* h = internal ? nullptr : SrvHdr(s->con.msg);
  if (h != nullptr) {
    if (h->command != 'd') return Refuse(s, h, kSrvAttachNotAttach);
    uint8_t code;
    {
      cSysMutexGuard hd(g->muHeader);
      code = g->charset;
    }
    const uint8_t ca = h->a, cb = h->b;
    if (ca != kCharsetAny) {
      const bool differ = (code == kSrvCharsetStrict && ca != code) ||
                          (code != kSrvCharsetStrict && ca == kSrvCharsetStrict);
      if (differ && cb != kSrvCharsetStrict) return Refuse(s, h, kSrvAttachRefused);
    }
  }
  {
    // The checks and the slot under one hold of the users mutex, so two
    // attaches never both take the last room.
    cSysMutexGuard u(a->run->muUsers);
    if ((e->flags.load() & kSrvEntryExclusive) && e->attached.load() > 0)
      return Refuse(s, h, kSrvAttachRefused);
    if (100ull * (e->attached.load() + 1) > g->cfg.cacheKb)
      return Refuse(s, h, kSrvAttachNoRoom);
    if (internal == kSrvAttachInternal && e->internal.load() >= e->procedureLimit)
      return Refuse(s, h, kSrvAttachNoRoom);
    if (h != nullptr) {
      s->clientNo = SrvBe32(h->value);
      s->clientKey = SrvBe32(h->value2);
    }
    int slot = -1;
    for (int i = 0; i < kSrvUserSlots && slot < 0; ++i)
      if (a->sessions[i].load(std::memory_order_relaxed) == nullptr) slot = i;
    if (slot < 0) return Refuse(s, h, kSrvAttachNoRoom);
    uint8_t* work = new (std::nothrow) uint8_t[kWorkBlock];
    if (work == nullptr || SegSessionInit(a, s) != 0) {
      delete[] work;
      SrvLogErrorArgs(a, kSrvMsgNoMemoryArg, kSrvNoMemoryAttach, -1);
      return Refuse(s, h, kSrvAttachNoRoom);
    }
    s->work[0] = work;
    s->work[1] = work + kSrvWorkBufSize;
    s->work[2] = work + 2 * kSrvWorkBufSize;
    s->work2k = work + 3 * kSrvWorkBufSize;
    const uint16_t number = NextUserNumber(a, slot);
    s->con.area = a;
    s->slot = uint16_t(slot);
    s->userId = number;
    s->ownSlot = uint16_t(slot);
    s->ownUserId = number;
    s->internal = internal == kSrvAttachInternal ? 1 : 0;
    s->slotHeld = 1;
    a->sessions[slot].store(s, std::memory_order_release);
    e->attached.fetch_add(1);
    if (s->internal) e->internal.fetch_add(1);
    if (gParts.attach != nullptr && gParts.attach(s) != 0) {
      a->sessions[slot].store(nullptr);
      e->attached.fetch_sub(1);
      if (s->internal) e->internal.fetch_sub(1);
      s->slotHeld = 0;
      SegSessionFree(s);
      FreeWork(s);
      return Refuse(s, h, kSrvAttachNoRoom);
    }
  }
  s->attachTime = Clock(a);
  s->status = 0;
  if (h != nullptr) {
    h->length = kSrvHeaderSize;
    h->user = SrvBe16(s->userId);
    h->slot = SrvBe16(uint16_t(s->slot + 1));
    h->status = 0;
    SrvSesMarkAttached(a, s);
  }
  return 0;
}

void SrvSesMarkAttached(SrvInstance* a, SrvSession* s) {
  a->threadIds[s->slot].store(SysThreadId(), std::memory_order_release);
  cEngCacheGuard c(a->eng);
  if (EngSession* es = s->eng) {
    es->wakeStatus = 0;
    es->entryNext = -1;
    es->waitsFor = -1;
    es->txWaitNext = -1;
    es->waitLevel = 0;
  }
  s->attached = 1;
  a->run->running.fetch_add(1);
}

void SrvSesDetach(SrvSession* s, int full) {
  SrvInstance* a = s->con.area;
  if (a == nullptr || !s->slotHeld) return;
  SrvAreaEntry* e = Entry(a);
  const bool wasBound = s->attached != 0;
  if (full) SrvInstProgressRemove(a, s);
  // The engine state goes below, so whatever it still holds is given up
  // first, also on the short detach.
  EngineStep([&] { SegUnLock(s, -1); });
  EngineStep([&] {
    if (s->eng != nullptr && s->eng->level > 0) SegRBT(s, 1, 0);
  });
  EngineStep([&] { SegHandOn(s); });
  // Its file locks, and what is left of its record-counter and pending
  // file-table chains (under the file-table mutex).
  EngineStep([&] { FileSessionEnd(s); });
  if (gParts.release != nullptr) EngineStep([&] { gParts.release(s, full); });
  delete[] s->jobBlock;
  s->jobBlock = nullptr;
  s->jobLen = 0;
  {
    cSysMutexGuard u(a->run->muUsers);
    if (gParts.recordLocks != nullptr) EngineStep([&] { gParts.recordLocks(s); });
    if (s->reserved) {
      // A reservation does not outlive the session that made it.
      e->flags.fetch_and(~kSrvEntryExclusive);
      s->reserved = 0;
    }
    e->attached.fetch_sub(1);
    if (s->internal) e->internal.fetch_sub(1);
    SrvUserLog(a, s, kSrvUlLogout, nullptr);
    if (a->sessions[s->slot].load() == s) {
      a->threadIds[s->slot].store(0);
      a->sessions[s->slot].store(nullptr);
    }
    s->slotHeld = 0;
  }
  SegSessionFree(s);
  FreeWork(s);
  s->attached = 0;
  if (full && wasBound) {
    cEngCacheGuard c(a->eng);
    a->run->running.fetch_sub(1);
  }
}

void SrvSesEnd(SrvSession* s) {
  SrvSesDetach(s, 1);
  DrainAborted();
}

SrvSession* SrvSesCreateInternal(SrvInstance* a) {
  auto* s = new (std::nothrow) SrvSession{};
  if (s == nullptr) return nullptr;
  SrvConRec& c = s->con;
  c.msg = c.buf;
  c.connected.store(1);
  c.kind = kSrvConInternal;
  c.dbFlag = 1;
  c.area = a;
  c.listener = a->listener;
  c.index = -1;
  c.sock = kSysNoSocket;
  std::strncpy(s->userName, "<internal>", sizeof s->userName - 1);
  SysInfoComputerName(s->computerName, sizeof s->computerName);
  if (SysSckGetHostName(s->idText3, sizeof s->idText3) != 0) s->idText3[0] = 0;
  s->attachTime = Clock(a);
  s->lastRequest.store(s->attachTime, std::memory_order_relaxed);
  return s;
}

namespace {

int OpenOwn(SrvInstance* a, SrvSession** out, int kind, const char* name) {
  *out = nullptr;
  SrvSession* s = SrvSesCreateInternal(a);
  if (s == nullptr) return -1;
  if (name != nullptr) {
    std::memset(s->userName, 0, sizeof s->userName);
    std::strncpy(s->userName, name, sizeof s->userName - 1);
  }
  if (SrvSesAttach(a, s, kind) != 0) {
    SrvSesDetach(s, 1);
    delete s;
    return -1;
  }
  SrvSesMarkAttached(a, s);
  *out = s;
  return 0;
}

}  // namespace

int SrvSesOpenInternal(SrvInstance* a, SrvSession** out) {
  return OpenOwn(a, out, kSrvAttachInternal, nullptr);
}

int SrvSesOpenStandby(SrvInstance* a, SrvSession** out) {
  return OpenOwn(a, out, kSrvAttachStandby, kSrvStandbyUser);
}

int SrvSesOpenSystem(SrvInstance* a, SrvSession** out) {
  return OpenOwn(a, out, kSrvAttachStandby, kSrvSystemUser);
}

void SrvSesCloseInternal(SrvSession* s) {
  SrvSesDetach(s, 1);
  delete s;
}

void SrvSesAbort(SrvSession* s) {
  if (s->con.kind != kSrvConInternal) {
    SrvConCloseTransport(s, 0);   // the session's own thread: no table mutex needed
  } else if (s->jobBlock == nullptr && tAbortedCount < kAbortedMax) {
    // An internal session that is not this thread's job: the job's frame
    // detaches and frees it on the way out.
    bool known = false;
    for (int i = 0; i < tAbortedCount; ++i) known = known || tAborted[i] == s;
    if (!known) tAborted[tAbortedCount++] = s;
  }
  SrvThreadEndUnwind(0);
}

uint32_t SrvSesCountClient(SrvInstance* a, SrvSession* s, uint32_t value) {
  cSysMutexGuard u(a->run->muUsers);
  s->clientNo = value;
  uint32_t n = 0;
  for (int i = 0; i < kSrvUserSlots; ++i) {
    SrvSession* o = a->sessions[i].load(std::memory_order_relaxed);
    if (o != nullptr && o->clientNo == value) ++n;
  }
  return n;
}

void SrvSesWakeClosing(SrvInstance* a, SrvSession* s) {
  s->closing.store(1);
  cEngCacheGuard c(a->eng);
  if (EngSession* es = s->eng) {
    es->wakeStatus = kSegWakeClosing;
    SegWakeSession(es);
  }
}

int SrvSesPause(SrvSession* s, uint32_t ms) {
  const uint32_t start = SysTimeTicks();
  while (!s->closing.load()) {
    const uint32_t gone = SysTimeTicks() - start;   // wraps safely
    if (gone >= ms) return 0;
    if (s->eng == nullptr) {
      SysSleep(std::min<uint32_t>(ms - gone, 50));
    } else {
      // An earlier wake left on the auto-reset event ends one round only.
      SysWaitTimeout(s->eng->waitEvent, ms - gone);
    }
  }
  return 1;
}

void SrvSesWakeForClose(SrvInstance* a) {
  cSysMutexGuard u(a->run->muUsers);
  for (int i = 0; i < kSrvUserSlots; ++i)
    if (SrvSession* s = a->sessions[i].load(std::memory_order_relaxed)) SrvSesWakeClosing(a, s);
}

uint16_t SrvJobStart(SrvInstance* a, SrvSession* s) {
  SrvSession* j = SrvSesCreateInternal(a);
  if (j == nullptr) return 0;
  if (SrvSesAttach(a, j, 1) != 0) {
    delete j;
    return 0;
  }
  const uint8_t* p = s->con.buf + kSrvHeaderSize;
  const uint32_t avail = s->reqLen > kSrvHeaderSize ? s->reqLen - kSrvHeaderSize : 0;
  const uint32_t field = avail >= 2 ? TreeGet16(p) : 0;
  const uint32_t n = std::min({field, kSrvJobBlockMax, avail});
  // Zeroed beyond the copy: the call text at byte 2 always ends inside it.
  j->jobBlock = new (std::nothrow) uint8_t[kSrvJobBlockMax + 1]();
  if (j->jobBlock == nullptr) {
    SrvSesCloseInternal(j);
    return 0;
  }
  std::memcpy(j->jobBlock, p, n);
  j->jobLen = n;
  const uint16_t number = j->userId;   // the thread may free j at once
  if (!SrvThreadStart(SrvJobThread, kSysThreadStackJob, j, 1, nullptr)) {
    SrvSesCloseInternal(j);
    return 0;
  }
  return number;
}

uint32_t SrvJobThread(void* arg) {
  auto* s = static_cast<SrvSession*>(arg);
  SysThreadSetName("T52 job");
  SrvSesMarkAttached(s->con.area, s);
  // Step of the interpreter: the session's dictionary, procedure-cache
  // part and execution context are made here (code-cache blocks 64).
  // Under a frame of its own, so that whatever ends the procedure, the
  // detach below still runs.
  SrvThreadTop(RunJob, s);
  DrainAborted();
  SrvSesCloseInternal(s);
  return 0;
}

void SrvJobSetRunHook(tSrvJobRunHook fn) { gJobRun.store(fn); }

void SrvSesSetPartHooks(const SrvSesPartHooks* hooks) { gParts = hooks ? *hooks : SrvSesPartHooks{}; }

void SrvReqCheckKey(SrvInstance* a, SrvSession* s, int withData) {
  const uint8_t* p = s->con.buf + kSrvHeaderSize;
  const uint32_t avail = s->reqLen > kSrvHeaderSize ? s->reqLen - kSrvHeaderSize : 0;
  const uint32_t klen = p[0];
  const uint32_t dlen = TreeGet16(p + 1);
  if (!withData) {
    // The key must lie inside the bytes received, not in what an earlier
    // request left in the buffer.
    if (klen == 0 || kTreeEntryHead + klen > avail)
      SrvLogErrorArgs(a, kSrvMsgKeyLength, int32_t(klen), int32_t(dlen));
    return;
  }
  if (klen == 0 || klen > dlen) SrvLogErrorArgs(a, kSrvMsgKeyLength, int32_t(klen), int32_t(dlen));
  if (dlen > kTreeMaxBody || kTreeEntryHead + dlen > avail)
    SrvLogErrorArgs(a, kSrvMsgDataLength, int32_t(dlen), -1);
}

void SrvSesInstall() {
  SrvSesPartHooks parts = gParts;
  parts.attach = BinObjSessionAttach;
  parts.release = ReleaseParts;
  parts.recordLocks = ReleaseRecords;
  SrvSesSetPartHooks(&parts);
  EngSessionHooks h{};
  h.abort = AbortHook;
  h.waitReply = WaitReply;
  h.progress = Progress;
  EngSetSessionHooks(&h);
  SrvConSetEndHook(SrvSesEnd);
}
