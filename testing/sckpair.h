// sckpair.h - a connected pair of stream sockets over loopback TCP, made
// with the foundation's own listener and connect (header only: the tests
// that include it link the foundation).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "foundation/scklisten.h"
#include "foundation/socket.h"

class TestSckPair : public cSckEvent {
 public:
  std::unique_ptr<cSckStd> client, server;

  // Listens on a free port of 127.0.0.1, connects and takes the accepted
  // end; false when any step fails or no connection came within 10 s.
  bool Make(int kind = kSckKindWait | kSckKindNoDelay) {
    cSckListen l(kSckKindWait, 0, 0);
    if (l.Listen("127.0.0.1", 0, this) != 0) return false;
    cSckConnect c(kind, 5000);
    if (c.Connect("127.0.0.1", l.Port()) != 0) return false;
    client = std::make_unique<cSckStd>(c);
    std::unique_lock<std::mutex> g(mu_);
    if (!cv_.wait_for(g, std::chrono::seconds(10), [&] { return accepted_ != kSysNoSocket; }))
      return false;
    server = std::make_unique<cSckStd>(kind, accepted_);
    accepted_ = kSysNoSocket;
    g.unlock();
    l.Close();
    return true;
  }

  int OnAccept(int, tSysSocket s, uintptr_t, uintptr_t) override {
    std::lock_guard<std::mutex> g(mu_);
    if (accepted_ != kSysNoSocket) return 0;   // one connection only
    accepted_ = s;
    cv_.notify_all();
    return 1;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  tSysSocket accepted_ = kSysNoSocket;
};
