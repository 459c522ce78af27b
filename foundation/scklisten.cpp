// scklisten.cpp - the listener and its accept thread.
#include "foundation/scklisten.h"

#include "foundation/thread.h"

cSckListen::cSckListen(int kind, uintptr_t user1, uintptr_t user2)
    : cSckBase(kind), user1_(user1), user2_(user2), mu_(SysMutexCreate()) {}

cSckListen::~cSckListen() {
  Close();
  PfClose(mu_);
}

int cSckListen::Listen(const char* bindAddr, uint16_t port, cSckEvent* sink) {
  if (!ready_) return -kSysErrSckNoLib;
  if (running_.load() || sink == nullptr || mu_ == kSysNullHandle) return -kSysErrSckListen;
  uint32_t addr = 0;   // INADDR_ANY
  if (bindAddr != nullptr && *bindAddr != 0 && PfSckParseDotted(bindAddr, &addr) < 0)
    return -kSysErrSckBadHost;
  int s = PfSckOpenStream();
  if (s < 0) return s;
  SetOptions(s);
  int rc = PfSckBind(s, addr, port);
  if (rc == 0) rc = PfSckListen(s, kBacklog);
  uint16_t bound = 0;
  if (rc == 0 && PfSckLocalAddr(s, nullptr, &bound) != 0) rc = -kSysErrSckListen;
  if (rc < 0) {
    PfSckClose(s);
    return rc;
  }
  listenSock_ = s;
  sink_ = sink;
  port_ = bound;
  // Running is set before the thread exists, so a Close that comes at once
  // always waits for the thread it started.
  running_.store(1);
  uint32_t id = 0;
  if (!SysThreadStart(AcceptProc, kAcceptStack, this, 0, &id)) {
    running_.store(0);
    listenSock_ = kSysNoSocket;
    PfSckClose(s);
    return -kSysErrSckAcceptThr;
  }
  threadId_.store(id);
  return 0;
}

uint32_t cSckListen::AcceptProc(void* arg) {
  static_cast<cSckListen*>(arg)->AcceptLoop();
  return 0;
}

void cSckListen::AcceptLoop() {
  SysThreadSetName("sck accept");
  threadId_.store(SysThreadId());
  for (;;) {
    int s = PfSckAccept(listenSock_);
    if (s < 0) break;   // shut down by Close, or the socket broke
    SetOptions(s);
    if (!sink_->OnAccept(kind_, s, user1_, user2_)) CloseSocket(s);
  }
  {
    cSysMutexGuard g(mu_);
    PfSckClose(listenSock_);
    listenSock_ = kSysNoSocket;
  }
  running_.store(0);   // the last touch of this object
}

void cSckListen::Close() {
  if (!running_.load()) return;
  // From a sink in the accept thread: waiting would never end; the thread
  // ends by itself once the sink returns.
  const bool own = SysThreadId() == threadId_.load();
  {
    // Under the mutex, so the thread cannot close the socket in between
    // and a shutdown never hits a descriptor number used anew.
    cSysMutexGuard g(mu_);
    if (listenSock_ != kSysNoSocket) PfSckShutdown(listenSock_);
  }
  if (own) return;
  while (running_.load()) SysSleep(50);
}
