// txtest.h - what the tests of transactions and segment locks share:
// reading and writing a segment as one request, requests on other threads
// with a deadline, and waiting (with a deadline) for a session to block.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include "engine/segcache.h"
#include "engine/seglock.h"
#include "engine/segtrans.h"
#include "engine/tests/engtest.h"
#include "srvcore/abort.h"

// The text at the start of segment seg's data part as s sees it (its own
// copy, else the shared image); the fix is released again.
inline std::string TxRead(SrvSession* s, uint32_t seg, size_t n = 4) {
  int32_t f = SegReadCache(s, seg);
  std::string text(reinterpret_cast<const char*>(SegFrame(s->eng->area, f)) + kSegHeaderSize, n);
  SegUnLock(s, -1);
  return text;
}

// Writes TestImage(42, mark) as s's copy of seg at its level.
inline void TxWrite(SrvSession* s, uint32_t seg, const std::string& mark) {
  int32_t f = SegReadCache(s, seg);
  std::vector<uint8_t> img = TestImage(42, mark);
  SegWriteCache(s, f, img.data());
  SegUnLock(s, -1);
}

// The unwind value a request ended with: 0 when it ran through, else the
// cSrvAbort value (16 restart, 32 lock wait, 64 abort).
inline int TxRequest(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const cSrvAbort& e) {
    return e.value;
  }
  return 0;
}

// One level of a writer as the contention tests run it: body's changes
// after SegBOT, then the level rolls back or commits. A conflict's or a
// deadlock's unwind rolls the whole transaction back, for the writer to
// try again; any other unwind is a failure. The request then ends as the
// dispatcher ends it. 0, or the unwind's value.
template <class Body, class Fail>
int TxWriterLevel(SrvSession* s, bool rollback, Body body, Fail fail) {
  const int rc = TxRequest([&] {
    SegBOT(s);
    body();
    if (rollback) SegRBT(s, 0, 0);
    else SegEOT(s, 0);
  });
  if (rc != 0) {
    if (rc != kSrvUnwindRestart && rc != kSrvUnwindLockWait) fail("a change aborted");
    SegUnLock(s, -1);
    SegRBT(s, 1, 0);
  }
  SegUnLock(s, -1);
  SegHandOn(s);
  return rc;
}

// A request of session s on a thread of its own (bound to s's slot, so an
// aborting error finds s).
class TxThread {
 public:
  TxThread(TestArea& t, SrvSession* s, std::function<void()> fn) {
    std::packaged_task<int()> task([&t, s, fn] {
      t.Bind(s);
      const int rc = TxRequest(fn);
      SegHandOn(s);   // the request's end, as the dispatcher makes it
      return rc;
    });
    result_ = task.get_future();
    thread_ = std::thread(std::move(task));
  }
  ~TxThread() {
    if (thread_.joinable()) {
      Wait();
      if (thread_.joinable()) thread_.detach();   // a hung thread must not hang the suite
    }
  }
  // The request's unwind value, or -1 when it did not end within ms.
  int Wait(int ms = 20000) {
    if (result_.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) return -1;
    thread_.join();
    return result_.get();
  }
  bool Done() { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 private:
  std::future<int> result_;
  std::thread thread_;
};

// Waits until pred holds under the cache mutex; false after ms.
inline bool TxWaitFor(SrvInstance* a, const std::function<bool()>& pred, int ms = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    {
      cEngCacheGuard g(a->eng);
      if (pred()) return true;
    }
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
