// connection.cpp - listeners, the connection table, the connection thread,
// the message rules, interim and progress replies.
// Owns: the table (512 record pointers, count, counter) and its mutex, the
// transport settings, the request hooks.
//
// Invariants
// 1. A record is in the table from SrvConCreate until its own thread's
//    SrvConClose; only that thread (or SrvConCreate when the thread cannot
//    start) removes and frees it. Other threads touch a record only under
//    the table mutex while it is in the table, so they never reach a freed
//    record or a socket number handed out anew.
// 2. A transport is closed once (closeOnce): afterwards connected is 0 and
//    every wait of the connection thread has been woken.
// 3. A message that reaches a hook has 32 bytes at least, no more than the
//    transport allows, a length field that equals the bytes received, and
//    under a CRC mode its CRC checked over exactly those bytes.
#include "server/connection.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <new>

#include "foundation/crc32.h"
#include "foundation/systime.h"
#include "foundation/file.h"
#include "foundation/thread.h"
#include "platform/pf_shm.h"
#include "srvcore/abort.h"
#include "srvcore/areaentry.h"
#include "srvcore/errlog.h"
#include "srvcore/instance.h"
#include "srvcore/userlog.h"
#include "server/pipetrans.h"
#include "server/shmtrans.h"
#include "server/tcptrans.h"

namespace {
constexpr uint16_t kStatusUnknownCommand = 19;
constexpr uint16_t kStatusWaiting = 254;
constexpr uint16_t kStatusWaitEnded = 255;
constexpr uint16_t kStatusProgress = 253;
constexpr uint32_t kProgressReplySize = 44;
constexpr uint32_t kJobReplySize = 48;
constexpr uint8_t kCmdJobAnswer = 0xC6;
constexpr uint32_t kDebugLongRequests = 0x2;
constexpr uint32_t kLongRequestMs = 3000;
constexpr int kNoMemoryConnection = 126;   // argument of 0x350501
constexpr uint32_t kDestroyPollMs = 50;

struct Table {
  tSysHandle mutex = kSysNullHandle;   // made with the server listener
  SrvSession* rec[kSrvConMax] = {};    // guarded by mutex
  int count = 0;                       // guarded by mutex
  uint32_t counter = 0;                // guarded by mutex
  SrvConListener* server = nullptr;
};
Table gTable;

SrvTransportConfig gConfig;
char gObjectDir[PATH_MAX] = "";

std::atomic<tSrvConRequestHook> gManager{nullptr};
std::atomic<tSrvConRequestHook> gDatabase{nullptr};
std::atomic<tSrvConEndHook> gEnd{nullptr};

// Marks s closed and wakes its thread, once. Table mutex held, or s
// belongs to the calling thread.
void CloseTransportOnce(SrvSession* s) {
  SrvConRec& c = s->con;
  if (c.closeOnce.exchange(1) != 0) return;
  c.connected.store(0);
  switch (c.kind) {
    case kSrvConTcp: SrvTcpWake(s); break;
    case kSrvConPipe: SrvPipeWake(s); break;
    case kSrvConShm: SrvShmWake(s); break;
    default: break;
  }
}

bool InTable(const SrvSession* s) {
  int i = s->con.index;
  return i >= 0 && i < gTable.count && gTable.rec[i] == s;
}

int CountOf(const SrvConListener* l) {
  cSysMutexGuard hold(gTable.mutex);
  int n = 0;
  for (int i = 0; i < gTable.count; ++i)
    if (gTable.rec[i]->con.listener == l) ++n;
  return n;
}

// No manager installed: the answer to a command nobody knows.
int NoManager(SrvSession* s) {
  SrvReqHeader* h = SrvHdr(s->con.msg);
  h->length = kSrvHeaderSize;
  h->error = 0;
  h->status = SrvBe16(kStatusUnknownCommand);
  return 0;
}

uint32_t ConLoop(void* arg) {
  auto* s = static_cast<SrvSession*>(arg);
  for (;;) {
    if (!SrvConReceive(s)) break;
    int rc;
    bool trace = false;
    uint32_t start = 0;
    uint8_t command = 0;
    if (s->con.dbFlag) {
      // DebugOptions bit 0x2: a line in the user log for a long request.
      if ((gSrvSettings.debugOptions.load() & kDebugLongRequests) != 0) {
        trace = true;
        start = SysTimeTicks();
        command = SrvHdr(s->con.msg)->command;
      }
      tSrvConRequestHook fn = gDatabase.load();
      rc = fn ? fn(s) : 2;   // no database path: nothing can answer
    } else {
      tSrvConRequestHook fn = gManager.load();
      rc = fn ? fn(s) : NoManager(s);
    }
    if (rc == 2) break;
    uint8_t* m = s->con.msg;
    if (!SrvConSend(s, m, SrvHdr(m)->length, 0)) break;
    if (trace) {
      uint32_t ms = SysTimeTicks() - start;
      if (ms > kLongRequestMs && s->con.area != nullptr) {
        SrvUserLogArgs args{};
        args.n1 = command;
        args.n2 = int32_t(ms);
        SrvUserLog(s->con.area, s, kSrvUlLongRequest, &args);
      }
    }
    if (rc == 1) break;
  }
  return 0;
}

uint32_t EndProc(void* arg) {
  tSrvConEndHook fn = gEnd.load();
  if (fn) fn(static_cast<SrvSession*>(arg));
  return 0;
}

void PutBe32(uint8_t* p, uint32_t v) {
  v = SrvBe32(v);
  std::memcpy(p, &v, 4);
}
}  // namespace

// ---- settings and hooks ----

void SrvConSetTransportConfig(const SrvTransportConfig& config) {
  gConfig = config;
  gObjectDir[0] = 0;
  if (config.objectDir != nullptr) {
    std::strncpy(gObjectDir, config.objectDir, sizeof gObjectDir - 1);
    gObjectDir[sizeof gObjectDir - 1] = 0;
    gConfig.objectDir = gObjectDir;
  }
}

const SrvTransportConfig& SrvConTransportConfig() { return gConfig; }

void SrvConSetManagerHook(tSrvConRequestHook fn) { gManager.store(fn); }
void SrvConSetDatabaseHook(tSrvConRequestHook fn) { gDatabase.store(fn); }
void SrvConSetEndHook(tSrvConEndHook fn) { gEnd.store(fn); }

// ---- listeners ----

SrvConListener* SrvConListenerCreate(SrvInstance* area) {
  if (area != nullptr) {
    if (gTable.mutex == kSysNullHandle) return nullptr;   // no server listener
    auto* l = new (std::nothrow) SrvConListener{};
    if (l) l->area = area;
    return l;
  }
  if (gTable.mutex != kSysNullHandle) return nullptr;   // one server listener per process
  auto* l = new (std::nothrow) SrvConListener{};
  if (l == nullptr) return nullptr;
  l->server = true;
  gTable.mutex = SysMutexCreate();
  gTable.count = 0;
  gTable.counter = 0;
  bool ok = gTable.mutex != kSysNullHandle;
  if (ok && (gConfig.objectDir != nullptr || gConfig.objectGroup >= 0))
    ok = PfNamedSetup(gConfig.objectDir, gConfig.objectGroup) == 0;
  // Shared memory first: its status block is what tells a second server
  // that this one runs, before the pipe replaces a dead server's socket.
  ok = ok && SrvShmStart(l);
  if (!ok) {
    SysFileClose(gTable.mutex);
    gTable.mutex = kSysNullHandle;
    delete l;
    return nullptr;
  }
  gTable.server = l;
  if (gConfig.pipe) SrvPipeStart(l);
  if (gConfig.tcp) SrvTcpStart(l, gConfig);
  return l;
}

void SrvConListenerClose(SrvConListener* listener) {
  if (listener != nullptr) {
    listener->closing.store(true);
    if (listener->server) {   // no new connection arrives after this
      SrvTcpStop(listener);
      SrvPipeStop(listener);
      SrvShmStop(listener);
    }
  }
  if (gTable.mutex == kSysNullHandle) return;
  // The server listener owns the table: its close ends every connection,
  // also those that moved into an area, so the stop's wait always ends.
  const bool all = listener == nullptr || listener->server;
  cSysMutexGuard hold(gTable.mutex);
  for (int i = 0; i < gTable.count; ++i) {
    SrvSession* s = gTable.rec[i];
    if (all || s->con.listener == listener) CloseTransportOnce(s);
  }
}

void SrvConListenerDestroy(SrvConListener* listener) {
  if (listener == nullptr) return;
  SrvConListenerClose(listener);
  if (listener->server) {
    while (SrvConCount() > 0) SysSleep(kDestroyPollMs);
    SrvTcpCleanup(listener);
    SrvPipeCleanup(listener);
    SrvShmCleanup(listener);
    SysFileClose(gTable.mutex);
    gTable.mutex = kSysNullHandle;
    gTable.server = nullptr;
  } else {
    // Its connections point at it until their threads have ended.
    while (CountOf(listener) > 0) SysSleep(kDestroyPollMs);
  }
  delete listener;
}

uint16_t SrvConTcpPort() { return gTable.server ? SrvTcpPort(gTable.server) : 0; }

int SrvConListenerCount(const SrvConListener* listener) { return CountOf(listener); }

int SrvConCount() {
  if (gTable.mutex == kSysNullHandle) return 0;
  cSysMutexGuard hold(gTable.mutex);
  return gTable.count;
}

int SrvConIndex(const SrvSession* s) {
  if (gTable.mutex == kSysNullHandle) return -1;
  cSysMutexGuard hold(gTable.mutex);
  return s->con.index;
}

// ---- connections ----

SrvSession* SrvConCreate(SrvConListener* listener, uint8_t kind, tSysSocket sock, uint32_t peer,
                         uint32_t* shmName) {
  if (listener == nullptr || gTable.mutex == kSysNullHandle) return nullptr;
  cSysMutexGuard hold(gTable.mutex);
  if (listener->closing.load()) return nullptr;
  const uint32_t number = ++gTable.counter;
  if (gTable.count >= kSrvConMax) return nullptr;   // connection 513 is refused
  auto* s = new (std::nothrow) SrvSession{};
  if (s == nullptr) {
    SrvLogErrorArgs(nullptr, kSrvMsgNoMemoryArg, kNoMemoryConnection, -1);
    return nullptr;
  }
  SrvConRec& c = s->con;
  c.connected.store(1);
  c.msg = c.buf;
  c.kind = kind;
  c.listener = listener;
  c.area = listener->area;
  c.dbFlag = 0;
  c.number = number;
  c.sock = kSysNoSocket;
  c.index = -1;
  std::memcpy(s->userName, "?", 2);
  if (kind == kSrvConShm && !SrvShmConOpen(s)) {
    delete s;
    return nullptr;
  }
  c.index = gTable.count;
  gTable.rec[gTable.count++] = s;
  c.sock = sock;
  c.peerAddr = peer;
  if (shmName) *shmName = c.shmName;
  if (SrvThreadStart(SrvConThread, kSrvConThreadStack, s, 1, nullptr) != 1) {
    c.sock = kSysNoSocket;   // the caller still owns it
    SrvConClose(s, 1);
    return nullptr;
  }
  return s;
}

int SrvConReceive(SrvSession* s) {
  SrvConRec& c = s->con;
  if (!c.connected.load()) return 0;
  uint8_t* m = c.msg;
  int ok = 0;
  uint32_t limit = kSrvMsgBufSize;
  switch (c.kind) {
    case kSrvConTcp: ok = SrvTcpReceive(s, m); limit = kSrvTcpMsgMax; break;
    case kSrvConPipe: ok = SrvPipeReceive(s, m); limit = kSrvPipeMsgMax; break;
    case kSrvConShm: ok = SrvShmReceive(s, m); break;
    default: break;
  }
  if (!ok) return 0;
  SrvReqHeader* h = SrvHdr(m);
  const uint32_t len = h->length;
  if (len < kSrvHeaderSize || len > limit) return 0;   // the transports check it too
  if (c.crcMode != 0) {
    const bool match = SrvConMsgCrc(m, len) == SrvBe32(h->crc);
    if (c.crcMode == 1 && !match) {
      SrvLogError(c.area, kSrvMsgCrcError);   // returns for this code
      return 0;
    }
    if (c.crcMode == 2) h->a = match ? 0 : 1;
  }
  return 1;
}

int SrvConSend(SrvSession* s, uint8_t* msg, uint32_t len, int interim) {
  SrvConRec& c = s->con;
  if (!c.connected.load()) return 0;
  if (len < kSrvHeaderSize || len > kSrvMsgBufSize) return 0;   // never past the buffer
  SrvReqHeader* h = SrvHdr(msg);
  h->length = len;
  // Without a CRC mode bytes 28-31 are the reply's own: the manager's
  // identity text starts there.
  if (c.crcMode != 0) {
    h->crc = 0;
    h->crc = SrvBe32(SrvConMsgCrc(msg, len));
  }
  h->length = SrvBe32(len);
  int ok = 0;
  switch (c.kind) {
    case kSrvConTcp: ok = SrvTcpSend(s, msg, len); break;
    case kSrvConPipe: ok = SrvPipeSend(s, msg, len); break;
    case kSrvConShm: ok = SrvShmSend(s, msg, len, interim); break;
    default: break;
  }
  if (!ok && interim && c.kind == kSrvConTcp) SrvConCloseTransport(s, 1);
  return ok;
}

void SrvConClose(SrvSession* s, int tableHeld) {
  SrvConRec& c = s->con;
  {
    cSysMutexGuard hold(tableHeld ? kSysNullHandle : gTable.mutex);
    CloseTransportOnce(s);
    if (InTable(s)) {
      const int i = c.index;
      SrvSession* last = gTable.rec[--gTable.count];
      gTable.rec[i] = last;
      last->con.index = i;
      gTable.rec[gTable.count] = nullptr;
    }
    c.index = -1;
  }
  // Out of the table: no other thread reaches the record or its socket now.
  if (c.sock != kSysNoSocket) PfSckClose(c.sock);
  c.sock = kSysNoSocket;
  if (c.kind == kSrvConShm) SrvShmConRelease(s);
  if (c.kind == kSrvConTcp) SrvTcpRelease(s);
  delete s;
}

void SrvConCloseTransport(SrvSession* s, int takeTableMutex) {
  if (!takeTableMutex) {
    CloseTransportOnce(s);
    return;
  }
  cSysMutexGuard hold(gTable.mutex);
  if (InTable(s)) CloseTransportOnce(s);
}

void SrvConJoin(SrvSession* s, SrvConListener* listener) {
  cSysMutexGuard hold(gTable.mutex);
  s->con.listener = listener;
  s->con.area = listener->area;
  s->con.dbFlag = 1;
}

void SrvConSetCrcMode(SrvSession* s, uint8_t mode) {
  if (mode < 3) s->con.crcMode = mode;
}

void SrvConSendInterim(SrvSession* s, int waiting) {
  alignas(16) uint8_t m[kSrvHeaderSize] = {};
  SrvHdr(m)->status = SrvBe16(waiting ? kStatusWaiting : kStatusWaitEnded);
  if (!SrvConSend(s, m, sizeof m, 1)) SrvConCloseTransport(s, 1);
}

void SrvConSendProgress(SrvInstance* area, SrvSession* s, int takeMutex) {
  alignas(16) uint8_t m[kProgressReplySize] = {};
  SrvReqHeader* h = SrvHdr(m);
  h->status = SrvBe16(kStatusProgress);
  h->value = SrvBe32(s->con.progress[0]);
  for (int i = 1; i < 4; ++i) PutBe32(m + kSrvHeaderSize + 4 * (i - 1), s->con.progress[i]);
  cSysMutexGuard hold(takeMutex && area ? area->progressMutex : kSysNullHandle);
  if (!SrvConSend(s, m, sizeof m, 1)) SrvConCloseTransport(s, 1);
}

uint32_t SrvConThread(void* arg) {
  auto* s = static_cast<SrvSession*>(arg);
  SysThreadSetName("T52 connection");
  // An aborting error that finds no session (the manager path) ends the
  // request loop here, not the thread: the connection is still closed and
  // its record freed, so the table never keeps a dead connection.
  SrvErrCode unwound = 0;
  SrvThreadTop(ConLoop, s, &unwound);
  // The error ends the request and the connection with an error reply, so
  // the client learns why before the close.
  if (unwound != 0 && s->con.connected.load()) {
    uint8_t* m = s->con.msg;
    SrvReqHeader* h = SrvHdr(m);
    h->error = kSrvReplyAborted;
    h->value = SrvBe32(uint32_t(SrvErrSeverity(unwound)));
    if (int st = SrvErrReplyStatus(unwound); st >= 0) h->status = SrvBe16(uint16_t(st));
    SrvConSend(s, m, kSrvHeaderSize, 0);
  }
  SrvThreadTop(EndProc, s);
  SrvConClose(s, 0);
  return 0;
}

uint32_t SrvConProgressThread(void* arg) {
  auto* s = static_cast<SrvSession*>(arg);
  SrvConRec& c = s->con;
  SysThreadSetName("T52 progress");
  auto* own = new (std::nothrow) uint8_t[kSrvMsgBufSize + 16];
  if (own == nullptr) {
    SysEventSet(c.jobEnded);
    return 0;
  }
  // A 16-byte aligned message in the block.
  uint8_t* m = own + ((16 - reinterpret_cast<uintptr_t>(own) % 16) % 16);
  std::memset(m, 0, kSrvMsgBufSize);
  if (c.kind == kSrvConShm) std::atomic_ref<uint32_t>(c.shm->progressActive).store(1);
  c.msg = m;
  uint8_t cancel = 0;
  for (;;) {
    SrvReqHeader* h = SrvHdr(m);
    uint32_t status;
    {
      cSysMutexGuard hold(c.jobMutex);
      status = c.jobStatus;
      if (status == kSrvJobRunning) c.jobCancel = cancel;
      const uint16_t word = h->status;
      std::memset(m, 0, kJobReplySize);
      h->value = SrvBe32(status);
      h->status = word;
      for (int i = 0; i < 4; ++i) PutBe32(m + kSrvHeaderSize + 4 * i, c.jobCount[i]);
    }
    if (status != kSrvJobRunning) break;   // the final reply is built, not sent
    if (!SrvConSend(s, m, kJobReplySize, 0) || !SrvConReceive(s)) break;
    if (c.area != nullptr && c.area->closing.load()) break;
    if (h->command == kCmdJobAnswer) {
      if (cancel == 0) cancel = h->a;
      h->status = 0;
    } else {
      SrvLogErrorArgs(c.area, kSrvMsgBadAsyncCmd, h->command, -1);
    }
  }
  if (c.kind == kSrvConShm) std::atomic_ref<uint32_t>(c.shm->progressActive).store(0);
  c.msg = c.buf;
  delete[] own;
  SysEventSet(c.jobEnded);
  return 0;
}

uint32_t SrvConMsgCrc(uint8_t* msg, uint32_t len) {
  SrvReqHeader* h = SrvHdr(msg);
  const uint32_t saved = h->crc;
  h->crc = 0;
  const uint32_t crc = SysCrc32(msg, len);
  h->crc = saved;
  return crc;
}
