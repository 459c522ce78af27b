// pf_sync.cpp - events and recursive mutexes on pthread mutex + condition.
// Owns: PfSyncState (the record a shared variant would map), the two object
// kinds and their Wait.
// Deadlines are on CLOCK_MONOTONIC, so a change of the wall clock neither
// ends a wait early nor stretches it.
// The state mutex is held only to read or change the few state words, never
// while the caller's work runs, so a waiter never blocks a Set for long.
#include "platform/pf_sync.h"

#include <cerrno>
#include <ctime>
#include <new>
#include <pthread.h>

#include "platform/pf_thread.h"
#include "platform/pf_winerr.h"

namespace {

// Everything an event or mutex is, in one self-contained record.
// For a process-shared variant: init with PTHREAD_PROCESS_SHARED (and a
// robust mutex) inside a mapping; owner ids are kernel thread ids, which are
// unique across processes.
struct PfSyncState {
  pthread_mutex_t mu;
  pthread_cond_t cv;
  uint32_t manual;      // event: 1 manual-reset, 0 auto-reset
  uint32_t signalled;   // event: 1 signalled; guarded by mu
  uint32_t owner;       // mutex: thread id of the owner, 0 free; guarded by mu
  uint32_t depth;       // mutex: takes by the owner; guarded by mu
};

bool StateInit(PfSyncState* s) {
  pthread_condattr_t ca;
  if (::pthread_condattr_init(&ca) != 0) return false;
  ::pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  if (::pthread_cond_init(&s->cv, &ca) != 0) {
    ::pthread_condattr_destroy(&ca);
    return false;
  }
  ::pthread_condattr_destroy(&ca);
  if (::pthread_mutex_init(&s->mu, nullptr) != 0) {
    ::pthread_cond_destroy(&s->cv);
    return false;
  }
  s->manual = s->signalled = s->owner = s->depth = 0;
  return true;
}

void StateDestroy(PfSyncState* s) {
  ::pthread_cond_destroy(&s->cv);
  ::pthread_mutex_destroy(&s->mu);
}

// Absolute CLOCK_MONOTONIC deadline timeoutMs from now.
timespec Deadline(int64_t timeoutMs) {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Anything beyond ~68 years is as good as forever; keep tv_sec in range.
  if (timeoutMs > int64_t(1) << 41) timeoutMs = int64_t(1) << 41;
  ts.tv_sec += time_t(timeoutMs / 1000);
  ts.tv_nsec += long(timeoutMs % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

// Waits on s->cv until ready(s) holds or the deadline passed; mu is held on
// entry and on return. Returns 0 when ready, 1 on timeout.
template <class Ready>
int WaitUntil(PfSyncState* s, int64_t timeoutMs, Ready ready) {
  if (ready(s)) return 0;
  if (timeoutMs == 0) return 1;
  if (timeoutMs < 0) {
    while (!ready(s)) ::pthread_cond_wait(&s->cv, &s->mu);
    return 0;
  }
  const timespec until = Deadline(timeoutMs);
  while (!ready(s)) {
    int rc = ::pthread_cond_timedwait(&s->cv, &s->mu, &until);
    if (rc == ETIMEDOUT) return ready(s) ? 0 : 1;
  }
  return 0;
}

class PfEvent final : public PfObject {
 public:
  PfEvent() : PfObject(Kind::kEvent) {}
  ~PfEvent() override {
    if (ready_) StateDestroy(&st_);
  }
  bool Init(bool manual, bool initial) {
    if (!(ready_ = StateInit(&st_))) return false;
    st_.manual = manual ? 1 : 0;
    st_.signalled = initial ? 1 : 0;
    return true;
  }

  int Wait(int64_t timeoutMs) override {
    ::pthread_mutex_lock(&st_.mu);
    int rc = WaitUntil(&st_, timeoutMs, [](PfSyncState* s) { return s->signalled != 0; });
    if (rc == 0 && !st_.manual) st_.signalled = 0;   // this waiter consumed it
    ::pthread_mutex_unlock(&st_.mu);
    return rc;
  }

  void Set() {
    ::pthread_mutex_lock(&st_.mu);
    st_.signalled = 1;
    // Auto-reset: one waiter takes the signal; waking more would only let
    // them find it gone again.
    if (st_.manual)
      ::pthread_cond_broadcast(&st_.cv);
    else
      ::pthread_cond_signal(&st_.cv);
    ::pthread_mutex_unlock(&st_.mu);
  }

  void Reset() {
    ::pthread_mutex_lock(&st_.mu);
    st_.signalled = 0;
    ::pthread_mutex_unlock(&st_.mu);
  }

 private:
  PfSyncState st_;
  bool ready_ = false;   // st_ was initialised
};

class PfMutex final : public PfObject {
 public:
  PfMutex() : PfObject(Kind::kMutex) {}
  ~PfMutex() override {
    if (ready_) StateDestroy(&st_);
  }
  bool Init() { return ready_ = StateInit(&st_); }

  int Wait(int64_t timeoutMs) override {
    const uint32_t self = PfThreadId();
    ::pthread_mutex_lock(&st_.mu);
    int rc = WaitUntil(&st_, timeoutMs, [self](PfSyncState* s) {
      return s->owner == 0 || s->owner == self;
    });
    if (rc == 0) {
      st_.owner = self;
      ++st_.depth;
    }
    ::pthread_mutex_unlock(&st_.mu);
    return rc;
  }

  int Unlock() {
    const uint32_t self = PfThreadId();
    ::pthread_mutex_lock(&st_.mu);
    if (st_.owner != self) {
      ::pthread_mutex_unlock(&st_.mu);
      return -kWinErrNotOwner;
    }
    if (--st_.depth == 0) {
      st_.owner = 0;
      ::pthread_cond_signal(&st_.cv);   // every waiter wants the whole mutex
    }
    ::pthread_mutex_unlock(&st_.mu);
    return 0;
  }

 private:
  PfSyncState st_;
  bool ready_ = false;   // st_ was initialised
};

}  // namespace

tSysHandle PfEventCreate(bool manualReset, bool initialState) {
  PfEvent* e = new (std::nothrow) PfEvent();
  if (e == nullptr) return kSysNullHandle;
  if (!e->Init(manualReset, initialState)) {
    delete e;
    return kSysNullHandle;
  }
  return e;
}

int PfEventSet(tSysHandle ev) {
  if (ev == nullptr || ev->kind != PfObject::Kind::kEvent) return -kWinErrInvalidHandle;
  static_cast<PfEvent*>(ev)->Set();
  return 0;
}

int PfEventReset(tSysHandle ev) {
  if (ev == nullptr || ev->kind != PfObject::Kind::kEvent) return -kWinErrInvalidHandle;
  static_cast<PfEvent*>(ev)->Reset();
  return 0;
}

tSysHandle PfMutexCreate() {
  PfMutex* m = new (std::nothrow) PfMutex();
  if (m == nullptr) return kSysNullHandle;
  if (!m->Init()) {
    delete m;
    return kSysNullHandle;
  }
  return m;
}

int PfMutexUnlock(tSysHandle mu) {
  if (mu == nullptr || mu->kind != PfObject::Kind::kMutex) return -kWinErrInvalidHandle;
  return static_cast<PfMutex*>(mu)->Unlock();
}
