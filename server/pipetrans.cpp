// pipetrans.cpp - the pipe transport on a message socket.
// Owns: the listening socket and its file (ident), the accept thread and its
// running and stop flags, the pipe mutex. The listening socket is closed by
// the stop once the accept thread has ended, never by the thread, so the
// stop's shutdown cannot meet a descriptor number that was handed on.
// The Windows pipe woke its accept by connecting once as a client; a
// shutdown of the listening socket wakes accept() here.
#include "server/pipetrans.h"

#include <atomic>
#include <new>

#include "foundation/file.h"
#include "foundation/thread.h"
#include "platform/pf_pipe.h"
#include "srvcore/abort.h"

struct SrvPipeTransport {
  SrvConListener* listener = nullptr;
  tSysSocket listen = kSysNoSocket;
  uint64_t ident = 0;                 // the socket file made by the listen
  std::atomic<bool> running{false};
  std::atomic<bool> stop{false};      // set under the mutex
  tSysHandle mutex = kSysNullHandle;  // the stop and the creation of connections
};

namespace {
constexpr uint32_t kAcceptStack = 8 * 1024;
constexpr int kBacklog = 128;   // the pipe's "unlimited instances"

struct RunningGuard {
  std::atomic<bool>& flag;
  ~RunningGuard() { flag.store(false); }
};

uint32_t AcceptThread(void* arg) {
  auto* t = static_cast<SrvPipeTransport*>(arg);
  RunningGuard running{t->running};
  SysThreadSetName("T52 pipe accept");
  for (;;) {
    int fd = PfSckAccept(t->listen);
    if (fd < 0) break;
    cSysMutexGuard hold(t->mutex);
    // A connection the table cannot take is closed at once (the Windows
    // instance would stay connected with nobody serving it).
    if (t->stop.load() || SrvConCreate(t->listener, kSrvConPipe, fd, 0) == nullptr)
      PfSckClose(fd);
    if (t->stop.load()) break;
  }
  return 0;
}
}  // namespace

int SrvPipeStart(SrvConListener* l) {
  auto* t = new (std::nothrow) SrvPipeTransport;
  if (t == nullptr) return 0;
  t->listener = l;
  t->mutex = SysMutexCreate();
  bool ok = t->mutex != kSysNullHandle && PfPipeListen(kSrvPipeName, kBacklog, &t->listen, &t->ident) == 0;
  if (ok) {
    t->running.store(true);
    ok = SrvThreadStart(AcceptThread, kAcceptStack, t, 0, nullptr) == 1;
    if (!ok) t->running.store(false);
  }
  if (!ok) {
    if (t->listen != kSysNoSocket) {
      PfSckClose(t->listen);
      PfPipeRemove(kSrvPipeName, t->ident);
    }
    SysFileClose(t->mutex);
    delete t;
    return 0;
  }
  l->pipe = t;
  return 1;
}

void SrvPipeStop(SrvConListener* l) {
  SrvPipeTransport* t = l->pipe;
  if (t == nullptr) return;
  {
    cSysMutexGuard hold(t->mutex);
    t->stop.store(true);
    if (t->running.load()) PfSckShutdown(t->listen);
  }
  while (t->running.load()) SysSleep(20);
  if (t->listen != kSysNoSocket) PfSckClose(t->listen);
  t->listen = kSysNoSocket;
}

void SrvPipeCleanup(SrvConListener* l) {
  SrvPipeTransport* t = l->pipe;
  if (t == nullptr) return;
  PfPipeRemove(kSrvPipeName, t->ident);
  SysFileClose(t->mutex);
  delete t;
  l->pipe = nullptr;
}

int SrvPipeReceive(SrvSession* s, uint8_t* dst) {
  int n = PfPipeRecv(s->con.sock, dst, kSrvPipeMsgMax);
  if (n < int(kSrvHeaderSize)) return 0;   // closed, failed, too long, or too short
  SrvReqHeader* h = SrvHdr(dst);
  const uint32_t len = SrvBe32(h->length);
  h->length = len;
  return len == uint32_t(n) ? 1 : 0;
}

int SrvPipeSend(SrvSession* s, const uint8_t* msg, uint32_t len) {
  if (PfPipeSend(s->con.sock, msg, len) == int(len)) return 1;
  s->con.connected.store(0);
  return 0;
}

void SrvPipeWake(SrvSession* s) { PfSckShutdown(s->con.sock); }
