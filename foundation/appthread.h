// appthread.h - the worker-thread base of the server's long-lived workers.
// Owns: cSysAppThread. Its thread calls Run again and again, with a wait
// of the interval on the wake event between calls, until Run returns
// nonzero or a stop is asked for. Threads are never joined: Stop sets the
// stop flag and the wake event and polls the running flag every 50 ms.
//
// Life rule: a worker is stopped before it is destroyed. The owner calls
// Stop and then deletes (or the most derived destructor calls Stop), so the
// thread never runs Run on a half-destroyed object. The base destructor
// only checks this: finding the thread still running, it reports the fault
// and aborts instead of racing the thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/pf_handle.h"

class cSysAppThread {
 public:
  static constexpr uint32_t kStack = 32 * 1024;
  static constexpr uint32_t kStopPollMs = 50;

  cSysAppThread();            // not running, interval 0
  virtual ~cSysAppThread();   // requires the worker stopped; closes the handles
  cSysAppThread(const cSysAppThread&) = delete;
  cSysAppThread& operator=(const cSysAppThread&) = delete;

  // Starts the thread with the wait interval (0 = no wait, just yield):
  // 0, or -18 when the thread cannot be created. Nothing happens (0) when
  // it runs already.
  int Start(uint32_t intervalMs);
  // Lets a waiting thread run its next round at once.
  void Wake();
  // Asks the thread to end and returns once it left its loop (at once when
  // it does not run). Called from inside Run it only asks, as waiting for
  // itself would never end.
  void Stop();

  bool Running() const;
  uint32_t Interval() const;
  // Changes the wait interval; the loop reads it before each wait. Any
  // thread, also Run itself.
  void SetInterval(uint32_t ms);

 protected:
  // One round of work in the worker thread: nonzero ends the thread.
  virtual int Run() = 0;

 private:
  static uint32_t ThreadProc(void* arg);
  void Loop();

  uint32_t interval_ = 0;          // guarded by mu_
  int running_ = 0;                // guarded by mu_
  std::atomic<int> stop_{0};
  tSysHandle mu_;
  tSysHandle wake_;                // auto-reset
  std::atomic<uint32_t> worker_{0};   // thread id while running
};
