// pf_sync.cpp - events on pthread mutex + condition, recursive mutexes on
// pthread recursive mutexes, and their named variants in shared sections
// (futex events, robust mutexes).
// Owns: PfSyncState, the in-process object kinds, the named record
// (PfNamedRec) and every Wait.
// Deadlines are on CLOCK_MONOTONIC, so a change of the wall clock neither
// ends a wait early nor stretches it.
// The state mutex is held only to read or change the few state words, never
// while the caller's work runs, so a waiter never blocks a Set for long.
#include "platform/pf_sync.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <new>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/pf_shm.h"
#include "platform/pf_winerr.h"

namespace {

// Everything an in-process event is, in one self-contained record.
struct PfSyncState {
  pthread_mutex_t mu;
  pthread_cond_t cv;
  uint32_t manual;      // event: 1 manual-reset, 0 auto-reset
  uint32_t signalled;   // event: 1 signalled; guarded by mu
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
  s->manual = s->signalled = 0;
  return true;
}

void StateDestroy(PfSyncState* s) {
  ::pthread_cond_destroy(&s->cv);
  ::pthread_mutex_destroy(&s->mu);
}

// Absolute deadline timeoutMs from now on clock (CLOCK_MONOTONIC).
timespec Deadline(int64_t timeoutMs, clockid_t clock = CLOCK_MONOTONIC) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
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

// Locks mu, waiting at most timeoutMs (> 0) on the monotonic clock: 0, or
// the pthread error (ETIMEDOUT). ThreadSanitizer's runtime does not know
// pthread_mutex_clocklock; a lock it did not see makes the next unlock look
// like one of an unlocked mutex. Built with it, the same wait goes through
// timedlock on the real-time clock, which it knows.
int TimedLock(pthread_mutex_t* mu, int64_t timeoutMs) {
#if defined(__SANITIZE_THREAD__)
  const timespec until = Deadline(timeoutMs, CLOCK_REALTIME);
  return ::pthread_mutex_timedlock(mu, &until);
#else
  const timespec until = Deadline(timeoutMs);
  return ::pthread_mutex_clocklock(mu, CLOCK_MONOTONIC, &until);
#endif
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

// Every object of kind kEvent / kMutex is one of these, so the calls below
// work on in-process and named objects alike.
class PfEventBase : public PfObject {
 public:
  PfEventBase() : PfObject(Kind::kEvent) {}
  virtual void Set() = 0;
  virtual void Reset() = 0;
  virtual tSysHandle Section() { return kSysNullHandle; }   // named: its section
};

class PfMutexBase : public PfObject {
 public:
  PfMutexBase() : PfObject(Kind::kMutex) {}
  virtual int Unlock() = 0;
  virtual tSysHandle Section() { return kSysNullHandle; }
};

class PfEvent final : public PfEventBase {
 public:
  PfEvent() = default;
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

  void Set() override {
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

  void Reset() override {
    ::pthread_mutex_lock(&st_.mu);
    st_.signalled = 0;
    ::pthread_mutex_unlock(&st_.mu);
  }

 private:
  PfSyncState st_;
  bool ready_ = false;   // st_ was initialised
};

// A short hold is waited out by spinning a little before sleeping: a sleep
// and its wake-up cost more than most holds of an in-process mutex last.
int SpinThenLock(pthread_mutex_t* mu) {
  for (int spins = 1; spins <= 64; spins *= 2) {
    if (::pthread_mutex_trylock(mu) == 0) return 0;
    for (int i = 0; i < spins; ++i) PfCpuRelax();
  }
  return ::pthread_mutex_lock(mu);
}

// A recursive pthread mutex. A contended take spins briefly, then sleeps on
// the mutex's own futex, and a release wakes one sleeper without handing
// the mutex over, so a short critical section taken by many threads (the
// segment cache's) does not turn into a convoy of wake-ups.
class PfMutex final : public PfMutexBase {
 public:
  PfMutex() = default;
  ~PfMutex() override {
    if (ready_) ::pthread_mutex_destroy(&mu_);
  }
  bool Init() {
    pthread_mutexattr_t ma;
    if (::pthread_mutexattr_init(&ma) != 0) return false;
    ready_ = ::pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE) == 0 &&
             ::pthread_mutex_init(&mu_, &ma) == 0;
    ::pthread_mutexattr_destroy(&ma);
    return ready_;
  }

  int Wait(int64_t timeoutMs) override {
    int rc;
    if (timeoutMs < 0) {
      rc = SpinThenLock(&mu_);
    } else if (timeoutMs == 0) {
      rc = ::pthread_mutex_trylock(&mu_);
    } else {
      rc = TimedLock(&mu_, timeoutMs);
    }
    if (rc == 0) return 0;
    if (rc == ETIMEDOUT || rc == EBUSY) return 1;
    return -kWinErrInvalidHandle;
  }

  // A recursive mutex refuses (EPERM) a release by a thread that does not
  // own it.
  int Unlock() override { return ::pthread_mutex_unlock(&mu_) == 0 ? 0 : -kWinErrNotOwner; }

 private:
  pthread_mutex_t mu_;
  bool ready_ = false;   // mu_ was initialised
};

// ---- named objects ----

// The record in a named section. ready is written last by the creator, so
// an opener that sees it sees the rest.
constexpr uint32_t kReadyEvent = 0x45564E54;   // "EVNT"
constexpr uint32_t kReadyMutex = 0x4D555458;   // "MUTX"

struct PfNamedRec {
  std::atomic<uint32_t> ready;
  uint32_t manual;                // event: 1 manual-reset
  std::atomic<uint32_t> word;     // event: 1 signalled (the futex word)
  uint32_t reserved;
  pthread_mutex_t mu;             // mutex: robust, recursive, process-shared
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

constexpr int kOpenReadyProbes = 100;   // x 1 ms for a creator still setting up

long Futex(std::atomic<uint32_t>* w, int op, uint32_t val, const timespec* rel) {
  // Not FUTEX_PRIVATE: the word is shared with other processes.
  return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(w), op, val, rel, nullptr, 0);
}

uint64_t NowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// Holds the section and view of a named object; closing the creator's
// section removes the name (pf_shm).
struct NamedMapping {
  tSysHandle section = kSysNullHandle;
  PfNamedRec* rec = nullptr;
  ~NamedMapping() {
    if (rec) PfShmUnmap(rec, sizeof(PfNamedRec));
    PfClose(section);
  }
};

class PfNamedEvent final : public PfEventBase {
 public:
  NamedMapping m;

  int Wait(int64_t timeoutMs) override {
    PfNamedRec* r = m.rec;
    const uint64_t end = timeoutMs > 0 ? NowNs() + uint64_t(timeoutMs) * 1000000ull : 0;
    for (;;) {
      if (r->manual) {
        if (r->word.load(std::memory_order_acquire) != 0) return 0;
      } else {
        uint32_t one = 1;
        if (r->word.compare_exchange_strong(one, 0, std::memory_order_acq_rel)) return 0;
      }
      if (timeoutMs == 0) return 1;
      timespec rel{};
      const timespec* relp = nullptr;
      if (timeoutMs > 0) {
        uint64_t now = NowNs();
        if (now >= end) return 1;
        uint64_t left = end - now;
        rel.tv_sec = time_t(left / 1000000000ull);
        rel.tv_nsec = long(left % 1000000000ull);
        relp = &rel;
      }
      // Returns at a wake, at once when the word is no longer 0, at the
      // time-out or on a signal; each case loops back to the test.
      Futex(&r->word, FUTEX_WAIT, 0, relp);
    }
  }

  void Set() override {
    m.rec->word.store(1, std::memory_order_release);
    Futex(&m.rec->word, FUTEX_WAKE, m.rec->manual ? INT_MAX : 1, nullptr);
  }

  void Reset() override { m.rec->word.store(0, std::memory_order_release); }
  tSysHandle Section() override { return m.section; }
};

class PfNamedMutex final : public PfMutexBase {
 public:
  NamedMapping m;

  int Wait(int64_t timeoutMs) override {
    pthread_mutex_t* mu = &m.rec->mu;
    int rc;
    if (timeoutMs < 0) {
      rc = ::pthread_mutex_lock(mu);
    } else if (timeoutMs == 0) {
      rc = ::pthread_mutex_trylock(mu);
    } else {
      rc = TimedLock(mu, timeoutMs);
    }
    if (rc == EOWNERDEAD) {   // the owner died holding it: ours now
      ::pthread_mutex_consistent(mu);
      return 0;
    }
    if (rc == 0) return 0;
    if (rc == ETIMEDOUT || rc == EBUSY) return 1;
    return -kWinErrInvalidHandle;
  }

  int Unlock() override {
    return ::pthread_mutex_unlock(&m.rec->mu) == 0 ? 0 : -kWinErrNotOwner;
  }
  tSysHandle Section() override { return m.section; }
};

int CreateNamed(const char* name, NamedMapping* m) {
  void* view = nullptr;
  int rc = PfShmCreate(name, sizeof(PfNamedRec), &m->section, &view);
  if (rc != 0) return rc;
  m->rec = static_cast<PfNamedRec*>(view);   // zero-filled by the create
  return 0;
}

int OpenNamed(const char* name, uint32_t want, NamedMapping* m) {
  void* view = nullptr;
  int rc = PfShmOpen(name, sizeof(PfNamedRec), &m->section, &view);
  if (rc != 0) return rc;
  m->rec = static_cast<PfNamedRec*>(view);
  for (int probe = 0;; ++probe) {
    uint32_t r = m->rec->ready.load(std::memory_order_acquire);
    if (r == want) return 0;
    if (r != 0) return -kWinErrInvalidHandle;   // an object of another kind
    if (probe >= kOpenReadyProbes) return -kWinErrFileNotFound;
    ::usleep(1000);
  }
}

}  // namespace

int PfEventCreateNamed(const char* name, bool manualReset, bool initialState, tSysHandle* out) {
  if (out == nullptr) return -kWinErrInvalidParameter;
  *out = kSysNullHandle;
  auto* e = new (std::nothrow) PfNamedEvent();
  if (e == nullptr) return -kWinErrNotEnoughMemory;
  if (int rc = CreateNamed(name, &e->m); rc != 0) {
    delete e;
    return rc;
  }
  e->m.rec->manual = manualReset ? 1 : 0;
  e->m.rec->word.store(initialState ? 1 : 0);
  e->m.rec->ready.store(kReadyEvent, std::memory_order_release);
  *out = e;
  return 0;
}

int PfEventOpenNamed(const char* name, tSysHandle* out) {
  if (out == nullptr) return -kWinErrInvalidParameter;
  *out = kSysNullHandle;
  auto* e = new (std::nothrow) PfNamedEvent();
  if (e == nullptr) return -kWinErrNotEnoughMemory;
  if (int rc = OpenNamed(name, kReadyEvent, &e->m); rc != 0) {
    delete e;
    return rc;
  }
  *out = e;
  return 0;
}

int PfMutexCreateNamed(const char* name, tSysHandle* out) {
  if (out == nullptr) return -kWinErrInvalidParameter;
  *out = kSysNullHandle;
  auto* mx = new (std::nothrow) PfNamedMutex();
  if (mx == nullptr) return -kWinErrNotEnoughMemory;
  if (int rc = CreateNamed(name, &mx->m); rc != 0) {
    delete mx;
    return rc;
  }
  pthread_mutexattr_t a;
  bool ok = ::pthread_mutexattr_init(&a) == 0;
  if (ok) {
    ok = ::pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED) == 0 &&
         ::pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST) == 0 &&
         ::pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE) == 0 &&
         ::pthread_mutex_init(&mx->m.rec->mu, &a) == 0;
    ::pthread_mutexattr_destroy(&a);
  }
  if (!ok) {
    delete mx;
    return -kWinErrNotEnoughMemory;
  }
  mx->m.rec->ready.store(kReadyMutex, std::memory_order_release);
  *out = mx;
  return 0;
}

int PfMutexOpenNamed(const char* name, tSysHandle* out) {
  if (out == nullptr) return -kWinErrInvalidParameter;
  *out = kSysNullHandle;
  auto* mx = new (std::nothrow) PfNamedMutex();
  if (mx == nullptr) return -kWinErrNotEnoughMemory;
  if (int rc = OpenNamed(name, kReadyMutex, &mx->m); rc != 0) {
    delete mx;
    return rc;
  }
  *out = mx;
  return 0;
}

int PfNamedRemove(tSysHandle h) {
  if (h == nullptr) return -kWinErrInvalidHandle;
  tSysHandle section = kSysNullHandle;
  switch (h->kind) {
    case PfObject::Kind::kMapping: section = h; break;
    case PfObject::Kind::kEvent: section = static_cast<PfEventBase*>(h)->Section(); break;
    case PfObject::Kind::kMutex: section = static_cast<PfMutexBase*>(h)->Section(); break;
    default: break;
  }
  return section == kSysNullHandle ? -kWinErrInvalidHandle : PfShmRemoveName(section);
}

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
  static_cast<PfEventBase*>(ev)->Set();
  return 0;
}

int PfEventReset(tSysHandle ev) {
  if (ev == nullptr || ev->kind != PfObject::Kind::kEvent) return -kWinErrInvalidHandle;
  static_cast<PfEventBase*>(ev)->Reset();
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
  return static_cast<PfMutexBase*>(mu)->Unlock();
}
