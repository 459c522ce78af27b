// appsocksvc.cpp - the connection server's manager and services.
#include "foundation/appsocksvc.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "foundation/syserr.h"
#include "foundation/thread.h"

namespace {
[[noreturn]] void LifeFault(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}
}  // namespace

// ------------------------------------------------------------ cSysAppSckSvc

cSysAppSckSvc::cSysAppSckSvc() : mu_(SysMutexCreate()) {}

cSysAppSckSvc::~cSysAppSckSvc() {
  if (Running()) LifeFault("cSysAppSckSvc destroyed while it serves: stop it first");
  PfClose(mu_);
  delete socket_;
}

bool cSysAppSckSvc::Running() const {
  cSysMutexGuard g(mu_);
  return running_ != 0;
}

int cSysAppSckSvc::Start(cSysAppSckSvcMgr* mgr, cSckStd* sock) {
  const int rc = Take(mgr, sock);
  return rc == 1 ? Launch() : rc;
}

int cSysAppSckSvc::Take(cSysAppSckSvcMgr* mgr, cSckStd* sock) {
  cSysMutexGuard g(mu_);
  if (running_) return 0;
  if (mu_ == kSysNullHandle) {
    delete sock;
    return -kSysErrGeneric;
  }
  delete socket_;
  socket_ = sock;
  mgr_ = mgr;
  running_ = 1;   // before the thread exists, so Stop never misses it
  return 1;
}

int cSysAppSckSvc::Launch() {
  // Not under any mutex: the new thread may end at once and take the
  // manager's mutex.
  if (SysThreadStart(ThreadProc, kStack, this, 0, nullptr)) return 0;
  // The last touch: a Stop waiting for running_ may destroy the service
  // as soon as the mutex is free.
  cSysMutexGuard g(mu_);
  running_ = 0;
  delete socket_;
  socket_ = nullptr;
  return -kSysErrGeneric;
}

void cSysAppSckSvc::Abandon() {
  cSysMutexGuard g(mu_);
  running_ = 0;
  delete socket_;
  socket_ = nullptr;
}

void cSysAppSckSvc::Stop() {
  SysMutexLock(mu_);
  if (!running_) {
    SysMutexUnlock(mu_);
    return;
  }
  if (socket_ != nullptr) socket_->Close();   // a shutdown: Serve's call returns
  if (thread_ == SysThreadId()) {             // from inside Serve
    SysMutexUnlock(mu_);
    return;
  }
  while (running_) {
    SysMutexUnlock(mu_);
    SysSleep(kStopPollMs);
    SysMutexLock(mu_);
  }
  SysMutexUnlock(mu_);
}

uint32_t cSysAppSckSvc::ThreadProc(void* arg) {
  static_cast<cSysAppSckSvc*>(arg)->Body();
  return 0;
}

void cSysAppSckSvc::Body() {
  {
    cSysMutexGuard g(mu_);
    thread_ = SysThreadId();
  }
  Serve();
  cSysAppSckSvcMgr* mgr = mgr_;
  SysMutexLock(mu_);
  const bool listed = mgr != nullptr && mgr->Unlist(this);
  thread_ = 0;
  running_ = 0;
  SysMutexUnlock(mu_);
  // Not listed: Shutdown took it and destroys it; this object is off limits.
  if (listed) {
    mgr->DestroyService(this);
    mgr->EndDone();   // the last touch of the manager
  }
}

// --------------------------------------------------------- cSysAppSckSvcMgr

cSysAppSckSvcMgr::cSysAppSckSvcMgr() : mu_(SysMutexCreate()) {}

cSysAppSckSvcMgr::~cSysAppSckSvcMgr() {
  SysMutexLock(mu_);
  const bool busy = listener_ != nullptr || services_.Count() != 0 || ending_ != 0;
  SysMutexUnlock(mu_);
  if (busy) LifeFault("cSysAppSckSvcMgr destroyed before its Shutdown");
  PfClose(mu_);
}

int cSysAppSckSvcMgr::Listen(uint16_t port, const char* bindAddr) {
  if (mu_ == kSysNullHandle) return -kSysErrNoMemory;
  {
    cSysMutexGuard g(mu_);
    if (listener_ != nullptr) return -kSysErrSckListen;
    closing_ = 0;
  }
  cSckListen* l = new (std::nothrow) cSckListen(kListenKind, 0, 0);
  if (l == nullptr) return -kSysErrNoMemory;
  // Not under the mutex: the first accept may come at once.
  int rc = l->Listen(bindAddr, port, this);
  if (rc < 0) {
    delete l;
    return rc;
  }
  cSysMutexGuard g(mu_);
  listener_ = l;
  return 0;
}

int cSysAppSckSvcMgr::OnAccept(int kind, tSysSocket s, uintptr_t, uintptr_t) {
  {
    cSysMutexGuard g(mu_);
    if (closing_) return 0;
  }
  cSysAppSckSvc* svc = CreateService();
  if (svc == nullptr) return 0;
  cSckStd* sock = new (std::nothrow) cSckStd(kind, s);
  if (sock == nullptr) {
    DestroyService(svc);
    return 0;
  }
  // The new service's mutex before the manager's (the lock order); nobody
  // else knows the service yet.
  if (const int rc = svc->Take(this, sock); rc != 1) {
    if (rc == 0) delete sock;   // (a fresh service never runs already)
    DestroyService(svc);
    return 1;                   // the connection is closed
  }
  {
    cSysMutexGuard g(mu_);
    if (closing_) {
      svc->Abandon();   // closes the connection
      DestroyService(svc);
      return 1;
    }
    services_.Append(svc);
  }
  // Listed first, so that a Shutdown from here on stops it (Stop waits for
  // the thread, or for a start that failed). A service whose thread cannot
  // start has dropped its socket and stays listed, idle, until Shutdown.
  svc->Launch();
  return 1;
}

void cSysAppSckSvcMgr::StopListen() {
  cSckListen* l = nullptr;
  {
    cSysMutexGuard g(mu_);
    l = listener_;
    listener_ = nullptr;
  }
  if (l == nullptr) return;
  l->Close();   // waits for the accept thread, which may wait for our mutex
  delete l;
}

void cSysAppSckSvcMgr::Shutdown() {
  StopListen();
  SysMutexLock(mu_);
  closing_ = 1;
  while (cListElmDL* e = services_.RemoveFirst()) {
    cSysAppSckSvc* svc = static_cast<cSysAppSckSvc*>(e);
    SysMutexUnlock(mu_);   // its ending thread may want to take itself off
    svc->Stop();
    DestroyService(svc);
    SysMutexLock(mu_);
  }
  while (ending_ != 0) {
    SysMutexUnlock(mu_);
    SysSleep(kStopPollMs);
    SysMutexLock(mu_);
  }
  SysMutexUnlock(mu_);
}

int cSysAppSckSvcMgr::ServiceCount() const {
  cSysMutexGuard g(mu_);
  return services_.Count();
}

uint16_t cSysAppSckSvcMgr::Port() const {
  cSysMutexGuard g(mu_);
  return listener_ != nullptr ? listener_->Port() : 0;
}

void cSysAppSckSvcMgr::DestroyService(cSysAppSckSvc* svc) { delete svc; }

bool cSysAppSckSvcMgr::Unlist(cSysAppSckSvc* svc) {
  cSysMutexGuard g(mu_);
  if (!services_.Contains(svc)) return false;
  services_.Remove(svc);
  ++ending_;
  return true;
}

void cSysAppSckSvcMgr::EndDone() {
  cSysMutexGuard g(mu_);
  --ending_;
}
