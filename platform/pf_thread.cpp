// pf_thread.cpp - detached pthreads with a stack floor and an end signal.
// Owns: the per-thread record shared by the running thread and its handle.
// The record is reference-counted: the running thread holds one reference
// until it has signalled its end, the handle (when asked for) the other, so
// either side may go first and nobody waits for the other.
#include "platform/pf_thread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/pf_sync.h"
#include "platform/pf_winerr.h"

namespace {

struct ThreadRecord {
  std::atomic<int> refs{1};
  tPfThreadProc proc = nullptr;
  void* arg = nullptr;
  bool highest = false;
  tSysHandle ended = kSysNullHandle;     // manual-reset, set at the end
  tSysHandle started = kSysNullHandle;   // manual-reset, set once tid is stored
  uint32_t tid = 0;                      // written before started is set
};

void Release(ThreadRecord* r) {
  if (r->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  PfClose(r->ended);
  PfClose(r->started);
  delete r;
}

class PfThreadHandle final : public PfObject {
 public:
  explicit PfThreadHandle(ThreadRecord* r) : PfObject(Kind::kThread), rec_(r) {}
  ~PfThreadHandle() override { Release(rec_); }
  int Wait(int64_t timeoutMs) override { return rec_->ended->Wait(timeoutMs); }

 private:
  ThreadRecord* const rec_;
};

// Best effort "highest": two nice steps above the current one, as the
// Windows level sits two above normal. Refused without the right to lower
// nice values; real-time classes are never used.
void RaisePriority() {
  const pid_t tid = ::gettid();
  errno = 0;
  int cur = ::getpriority(PRIO_PROCESS, id_t(tid));
  if (cur == -1 && errno != 0) return;
  int want = std::max(cur - 2, -20);
  if (want < cur) (void)::setpriority(PRIO_PROCESS, id_t(tid), want);
}

// Signals the end from a destructor, so that both a return and the unwind
// of PfThreadExit (pthread_exit) pass through it.
struct EndSignal {
  ThreadRecord* rec;
  ~EndSignal() {
    PfEventSet(rec->ended);
    Release(rec);
  }
};

void* Trampoline(void* p) {
  ThreadRecord* rec = static_cast<ThreadRecord*>(p);
  EndSignal end{rec};
  rec->tid = PfThreadId();
  PfEventSet(rec->started);
  if (rec->highest) RaisePriority();
  rec->proc(rec->arg);
  return nullptr;
}

size_t StackBytes(uint32_t requested) {
  size_t want = std::max<size_t>(requested, kPfThreadStackFloor);
  want = std::max<size_t>(want, size_t(PTHREAD_STACK_MIN));
  long page = ::sysconf(_SC_PAGESIZE);
  size_t pg = page > 0 ? size_t(page) : 4096;
  return (want + pg - 1) / pg * pg;
}

int CreateError(int rc) {
  // EAGAIN: out of threads or memory; Windows reports it as no memory.
  return rc == EAGAIN ? -kWinErrNotEnoughMemory : -PfWinError(rc);
}

}  // namespace

int PfThreadStart(tPfThreadProc proc, void* arg, uint32_t stackBytes, bool highest,
                  uint32_t* outId, tSysHandle* outHandle) {
  if (outHandle != nullptr) *outHandle = kSysNullHandle;
  if (proc == nullptr) return -kWinErrInvalidParameter;

  ThreadRecord* rec = new (std::nothrow) ThreadRecord();
  if (rec == nullptr) return -kWinErrNotEnoughMemory;
  rec->proc = proc;
  rec->arg = arg;
  rec->highest = highest;
  rec->ended = PfEventCreate(true, false);
  rec->started = PfEventCreate(true, false);
  PfThreadHandle* handle = nullptr;
  if (rec->ended != nullptr && rec->started != nullptr && outHandle != nullptr) {
    handle = new (std::nothrow) PfThreadHandle(rec);
    if (handle != nullptr) rec->refs.fetch_add(1, std::memory_order_relaxed);
  }
  if (rec->ended == nullptr || rec->started == nullptr || (outHandle != nullptr && handle == nullptr)) {
    Release(rec);
    return -kWinErrNotEnoughMemory;
  }

  // Reading the id needs the record alive until the thread stored it; take
  // that reference now, before the thread can run to its end.
  const bool idRef = outId != nullptr && handle == nullptr;
  if (idRef) rec->refs.fetch_add(1, std::memory_order_relaxed);

  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  if (rc == 0) {
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    rc = ::pthread_attr_setstacksize(&attr, StackBytes(stackBytes));
    if (rc == 0) {
      pthread_t t;
      rc = ::pthread_create(&t, &attr, Trampoline, rec);
    }
    ::pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    if (idRef) Release(rec);
    delete handle;   // drops its reference
    Release(rec);    // and the one of the thread that never ran
    return CreateError(rc);
  }

  if (outId != nullptr) {
    rec->started->Wait(kPfWaitForever);   // set before the routine runs
    *outId = rec->tid;
    if (idRef) Release(rec);
  }
  if (outHandle != nullptr) *outHandle = handle;
  return 0;
}

void PfThreadExit() { ::pthread_exit(nullptr); }

uint32_t PfThreadId() {
  thread_local uint32_t id = 0;
  if (id == 0) id = uint32_t(::gettid());
  return id;
}

void PfThreadSetName(const char* name) {
  if (name == nullptr) return;
  char cut[16];
  std::strncpy(cut, name, sizeof cut - 1);
  cut[sizeof cut - 1] = '\0';
  (void)::pthread_setname_np(::pthread_self(), cut);
}

int PfThreadGetName(char* buf, uint32_t size) {
  if (buf == nullptr || size == 0) return -kWinErrInvalidParameter;
  char name[16] = {};
  int rc = ::pthread_getname_np(::pthread_self(), name, sizeof name);
  if (rc != 0) return -PfWinError(rc);
  size_t n = std::min<size_t>(std::strlen(name), size - 1);
  std::memcpy(buf, name, n);
  buf[n] = '\0';
  return 0;
}
