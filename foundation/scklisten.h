// scklisten.h - a TCP listener with its own accept thread.
// Owns: cSckListen. Each accepted socket gets the listener's options and
// is offered to the sink (cSckEvent::OnAccept) in the accept thread; a
// socket the sink does not take is closed.
// The accept thread owns the listening socket once it runs: Close only
// shuts it down (which makes accept return) and waits in 50 ms steps until
// the thread has closed it and ended.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/socket.h"
#include "platform/pf_handle.h"

class cSckListen : public cSckBase {
 public:
  static constexpr uint32_t kAcceptStack = 32 * 1024;
  static constexpr int kBacklog = 5;

  cSckListen(int kind, uintptr_t user1, uintptr_t user2);
  ~cSckListen() override;   // Close

  // Listens on bindAddr (dotted IPv4 text; null or "" = every address) and
  // port (0 = any free port, see Port) and starts the accept thread:
  // 0, -701, -706, -705 (bind address not dotted text), -714 (bind), -715
  // (listen, or the listener runs already), -716 (no accept thread). The
  // socket is closed on every failure. sink must outlive the listener's run.
  int Listen(const char* bindAddr, uint16_t port, cSckEvent* sink);
  // Stops accepting and returns once the accept thread ended (at once when
  // it does not run). From a sink's OnAccept it only stops the accepting:
  // the thread ends after the sink returns.
  void Close();

  bool Running() const { return running_.load() != 0; }
  // The port listened on (host order); 0 before Listen.
  uint16_t Port() const { return port_; }
  uint32_t ThreadId() const { return threadId_.load(); }

 private:
  static uint32_t AcceptProc(void* arg);
  void AcceptLoop();

  std::atomic<int> running_{0};
  tSysSocket listenSock_ = kSysNoSocket;   // guarded by mu_ once the thread runs
  std::atomic<uint32_t> threadId_{0};
  cSckEvent* sink_ = nullptr;
  uintptr_t user1_;
  uintptr_t user2_;
  uint16_t port_ = 0;
  tSysHandle mu_;
};
