// appthread.cpp - the worker loop of cSysAppThread.
// The running flag is set before the thread is created and cleared by the
// thread as the last thing it does under the mutex, so Stop can never miss
// a thread, even one whose Run returns at once.
#include "foundation/appthread.h"

#include <cstdio>
#include <cstdlib>

#include "foundation/syserr.h"
#include "foundation/thread.h"

cSysAppThread::cSysAppThread() : mu_(SysMutexCreate()), wake_(SysEventCreate(0, 0)) {}

cSysAppThread::~cSysAppThread() {
  if (Running()) {
    // The derived part is gone; the thread may be inside its Run.
    std::fprintf(stderr, "cSysAppThread destroyed while its thread runs: stop it first\n");
    std::abort();
  }
  PfClose(wake_);
  PfClose(mu_);
}

bool cSysAppThread::Running() const {
  cSysMutexGuard g(mu_);
  return running_ != 0;
}

uint32_t cSysAppThread::Interval() const {
  cSysMutexGuard g(mu_);
  return interval_;
}

void cSysAppThread::SetInterval(uint32_t ms) {
  cSysMutexGuard g(mu_);
  interval_ = ms;
}

int cSysAppThread::Start(uint32_t intervalMs) {
  if (mu_ == kSysNullHandle || wake_ == kSysNullHandle) return -kSysErrThreadStart;
  {
    cSysMutexGuard g(mu_);
    if (running_) return 0;
    interval_ = intervalMs;
    stop_.store(0);
    running_ = 1;
  }
  if (!SysThreadStart(ThreadProc, kStack, this, 0, nullptr)) {
    cSysMutexGuard g(mu_);
    running_ = 0;
    return -kSysErrThreadStart;
  }
  return 0;
}

void cSysAppThread::Wake() {
  cSysMutexGuard g(mu_);
  SysEventSet(wake_);
}

void cSysAppThread::Stop() {
  SysMutexLock(mu_);
  if (!running_) {
    SysMutexUnlock(mu_);
    return;
  }
  stop_.store(1);
  SysEventSet(wake_);
  if (worker_.load() == SysThreadId()) {   // from inside Run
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

uint32_t cSysAppThread::ThreadProc(void* arg) {
  static_cast<cSysAppThread*>(arg)->Loop();
  return 0;
}

void cSysAppThread::Loop() {
  worker_.store(SysThreadId());
  while (!stop_.load() && Run() == 0) {
    uint32_t iv = Interval();
    if (stop_.load()) break;
    if (iv != 0) SysWaitTimeout(wake_, iv);
    else SysSleep(0);
  }
  worker_.store(0);
  SysMutexLock(mu_);
  running_ = 0;
  SysEventReset(wake_);
  SysMutexUnlock(mu_);   // the last touch of this object
}
