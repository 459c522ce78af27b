// shmtrans.cpp - the shared-memory transport.
// Owns: the status block and its three objects, the accept thread with its
// running and stop flags; per connection its mapping, events and send lock.
// Everything in a mapping can be written by any client of the group, so the
// server decides nothing by what it reads there except the client's own
// request: its stop is an in-process flag (a client that writes 0xFF00 does
// not end the accept thread), a connection's state is the record's
// connected flag, and a request is copied out once its length is checked.
#include "server/shmtrans.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/heap.h"
#include "foundation/sysinfo.h"
#include "foundation/thread.h"
#include "platform/pf_random.h"
#include "platform/pf_sync.h"
#include "srvcore/abort.h"
#include "server/startup.h"

struct SrvShmTransport {
  SrvConListener* listener = nullptr;
  uint8_t* status = nullptr;              // the status block's view
  tSysHandle statusMap = kSysNullHandle;
  tSysHandle prt = kSysNullHandle;        // "T52_SERV_PRT"
  tSysHandle req = kSysNullHandle;        // "T52_SERV_REQ"
  tSysHandle rep = kSysNullHandle;        // "T52_SERV_REP"
  std::atomic<bool> running{false};
  std::atomic<bool> stop{false};
};

namespace {
constexpr uint32_t kAcceptStack = 8 * 1024;
constexpr uint32_t kOffRequestArea = 0;
constexpr uint32_t kOffOsName = 24;
constexpr uint32_t kOsNameSize = 40;
constexpr uint32_t kOffVersion = 80;
constexpr uint32_t kOffStar = 92;
constexpr uint32_t kOffRequest = 148;
constexpr uint32_t kOffAnswer = 152;
constexpr uint32_t kOffHeartbeat = 156;
constexpr uint32_t kStopMutexWaitMs = 2000;   // a client holding the mutex cannot keep the stop
constexpr int kNameAttempts = 8;
constexpr const char* kEventSuffix[5] = {"_SND", "_SND_C", "_RCV", "_RCV_C", "_LIVE"};

// A u32 of shared memory that clients write too.
std::atomic_ref<uint32_t> Word(void* base, uint32_t off) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(base) + off));
}

struct RunningGuard {
  std::atomic<bool>& flag;
  ~RunningGuard() { flag.store(false); }
};

uint32_t AcceptThread(void* arg) {
  auto* t = static_cast<SrvShmTransport*>(arg);
  RunningGuard running{t->running};
  SysThreadSetName("T52 SHM accept");
  // The request word and the heartbeat start at 0 with the new block; a
  // client may already have asked by the time this thread runs, so they
  // are not cleared here.
  for (;;) {
    int rc = SysWaitTimeout(t->req, kSrvShmHeartbeatMs);
    if (t->stop.load()) break;
    if (rc == 1) {
      Word(t->status, kOffHeartbeat).fetch_add(1);
      continue;
    }
    if (rc < 0) {   // cannot happen with a live event; never spin
      SysSleep(kSrvShmHeartbeatMs);
      continue;
    }
    if (Word(t->status, kOffRequest).load() != kSrvShmRequestNew) continue;
    uint32_t name = 0;
    SrvSession* s = SrvConCreate(t->listener, kSrvConShm, kSysNoSocket, 0, &name);
    Word(t->status, kOffAnswer).store(s ? name : 0);
    Word(t->status, kOffRequest).store(0);
    SysEventSet(t->rep);
  }
  return 0;
}

void CloseObjects(SrvShmTransport* t) {
  PfClose(t->prt);
  PfClose(t->req);
  PfClose(t->rep);
  t->prt = t->req = t->rep = kSysNullHandle;
  if (t->status) SysMemShmClose(kSrvShmStatusSize, t->status, t->statusMap);
  t->status = nullptr;
  t->statusMap = kSysNullHandle;
}

void ObjectName(char* buf, size_t size, const char* suffix) {
  std::snprintf(buf, size, "%s%s", kSrvShmName, suffix);
}
}  // namespace

int SrvShmStart(SrvConListener* l) {
  auto* t = new (std::nothrow) SrvShmTransport;
  if (t == nullptr) return 0;
  t->listener = l;
  // Its existence marks the running server: a second one stops here.
  void* v = SysMemShmCreate(kSrvShmStatusSize, kSrvShmName, &t->statusMap,
                            SrvObjectAccessRecord());
  if (v == nullptr) {
    delete t;
    return 0;
  }
  t->status = static_cast<uint8_t*>(v);
  uint8_t* b = t->status;
  Word(b, kOffRequestArea).store(kOffRequest);
  SysInfoOsName(reinterpret_cast<char*>(b + kOffOsName), kOsNameSize);
  std::memcpy(b + kOffVersion, kSrvVersion, std::strlen(kSrvVersion));   // at most 6
  b[kOffStar] = '*';

  // Made here, not by the accept thread, so that a client that finds the
  // status block finds its objects too, and their failure fails the start.
  char name[64];
  bool ok = true;
  ObjectName(name, sizeof name, "_PRT");
  ok = ok && PfMutexCreateNamed(name, &t->prt) == 0;
  ObjectName(name, sizeof name, "_REQ");
  ok = ok && PfEventCreateNamed(name, false, false, &t->req) == 0;
  ObjectName(name, sizeof name, "_REP");
  ok = ok && PfEventCreateNamed(name, false, false, &t->rep) == 0;
  if (ok) {
    t->running.store(true);
    ok = SrvThreadStart(AcceptThread, kAcceptStack, t, 0, nullptr) == 1;
    if (!ok) t->running.store(false);
  }
  if (!ok) {
    CloseObjects(t);
    delete t;
    return 0;
  }
  l->shm = t;
  return 1;
}

void SrvShmStop(SrvConListener* l) {
  SrvShmTransport* t = l->shm;
  if (t == nullptr) return;
  t->stop.store(true);
  const bool held = SysWaitTimeout(t->prt, kStopMutexWaitMs) == 0;
  Word(t->status, kOffRequest).store(kSrvShmRequestEnd);
  if (held) SysMutexUnlock(t->prt);
  SysEventSet(t->req);
  while (t->running.load()) SysSleep(100);
}

void SrvShmCleanup(SrvConListener* l) {
  SrvShmTransport* t = l->shm;
  if (t == nullptr) return;
  CloseObjects(t);
  delete t;
  l->shm = nullptr;
}

int SrvShmConOpen(SrvSession* s) {
  SrvConRec& c = s->con;
  char name[32];
  void* v = nullptr;
  for (int attempt = 0; attempt < kNameAttempts && v == nullptr; ++attempt) {
    uint32_t n = 0;
    if (PfRandomBytes(&n, sizeof n) != 0) return 0;
    if (n == 0) continue;   // 0 is the refusal's answer
    std::snprintf(name, sizeof name, "%s_%08x", kSrvShmName, n);
    v = SysMemShmCreate(sizeof(SrvShmConArea), name, &c.shmMap, SrvObjectAccessRecord());
    if (v != nullptr) c.shmName = n;
  }
  if (v == nullptr) return 0;
  c.shm = static_cast<SrvShmConArea*>(v);
  tSysHandle* events[5] = {&c.evSnd, &c.evSndC, &c.evRcv, &c.evRcvC, &c.evLive};
  bool ok = true;
  for (int i = 0; i < 5 && ok; ++i) {
    char ev[48];
    std::snprintf(ev, sizeof ev, "%s%s", name, kEventSuffix[i]);
    ok = PfEventCreateNamed(ev, false, false, events[i]) == 0;
  }
  if (ok) ok = (c.sendMutex = SysMutexCreate()) != kSysNullHandle;
  if (!ok) {
    SrvShmConRelease(s);
    return 0;
  }
  Word(c.shm, offsetof(SrvShmConArea, connected)).store(1);
  return 1;
}

void SrvShmConRelease(SrvSession* s) {
  SrvConRec& c = s->con;
  tSysHandle* handles[6] = {&c.evSnd, &c.evSndC, &c.evRcv, &c.evRcvC, &c.evLive, &c.sendMutex};
  for (tSysHandle* h : handles) {
    PfClose(*h);
    *h = kSysNullHandle;
  }
  if (c.shm) SysMemShmClose(sizeof(SrvShmConArea), c.shm, c.shmMap);
  c.shm = nullptr;
  c.shmMap = kSysNullHandle;
}

int SrvShmReceive(SrvSession* s, uint8_t* dst) {
  SrvConRec& c = s->con;
  SrvShmConArea* a = c.shm;
  for (;;) {
    const uint32_t alive = Word(a, offsetof(SrvShmConArea, keepAlive)).load();
    int rc = SysWaitTimeout(c.evSnd, kSrvShmWaitMs);
    // The client closes its side by clearing connected and signalling.
    if (!c.connected.load() || Word(a, offsetof(SrvShmConArea, connected)).load() == 0) return 0;
    if (rc == 0) break;
    if (rc < 0) return 0;
    if (Word(a, offsetof(SrvShmConArea, keepAlive)).load() != alive) continue;   // it lives
    return 0;   // silent for 20 s
  }
  // While a progress thread runs, the client answers in the interim area.
  const bool progress = c.msg != c.buf;
  const uint8_t* src = progress ? a->interimArea : a->msg;
  const uint32_t limit = progress ? kSrvShmInterimSize : kSrvMsgBufSize;
  const uint32_t len = SrvBe32(Word(const_cast<uint8_t*>(src), 0).load());
  if (len < kSrvHeaderSize || len > limit) return 0;
  std::memcpy(dst, src, len);
  SrvHdr(dst)->length = len;   // what was checked, whatever the client wrote since
  if (!c.namesGone) {
    // The client has opened everything it uses: from now on nobody else can.
    PfNamedRemove(c.shmMap);
    tSysHandle events[5] = {c.evSnd, c.evSndC, c.evRcv, c.evRcvC, c.evLive};
    for (tSysHandle e : events) PfNamedRemove(e);
    c.namesGone = true;
  }
  SysEventSet(c.evSndC);
  return 1;
}

int SrvShmSend(SrvSession* s, const uint8_t* msg, uint32_t len, int interim) {
  SrvConRec& c = s->con;
  SrvShmConArea* a = c.shm;
  cSysMutexGuard hold(c.sendMutex);
  const bool toInterim = interim || c.msg != c.buf;
  if (len > (toInterim ? kSrvShmInterimSize : kSrvMsgBufSize)) return 0;
  std::memcpy(toInterim ? a->interimArea : a->msg, msg, len);
  Word(a, offsetof(SrvShmConArea, interim)).store(interim ? 1 : 0);
  SysEventReset(c.evRcvC);   // an old acknowledgement never counts for this reply
  SysEventSet(c.evRcv);
  if (SysWaitTimeout(c.evRcvC, kSrvShmWaitMs) != 0) return 0;
  return c.connected.load() ? 1 : 0;
}

void SrvShmWake(SrvSession* s) {
  SrvConRec& c = s->con;
  c.connected.store(0);
  if (c.shm) Word(c.shm, offsetof(SrvShmConArea, connected)).store(0);
  SysEventSet(c.evSnd);
  SysEventSet(c.evRcvC);
}
