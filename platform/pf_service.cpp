// pf_service.cpp - dispatcher, control handler and status reports of a
// service process, over the control socket inherited from t52_scmd.
// Owns: the one dispatcher record of the process (a service runs in its own
// process, so there is one).
// Lock order: gD.mu only; it is never held while the handler or ServiceMain
// runs, so both may report status freely.
#include "platform/pf_service.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/pf_winerr.h"
#include "platform/scm/scm_wire.h"

struct PfServiceStatusRec {
  int unused;
};

namespace {

// How long the dispatcher waits for ServiceMain to return once the service
// reported STOPPED; after that it returns anyway, as on Windows.
constexpr int kMainJoinMs = 20000;

struct Dispatcher {
  std::mutex mu;
  std::condition_variable cv;
  bool active = false;         // guarded by mu
  int fd = -1;                 // control socket; guarded by mu
  bool hungUp = false;         // manager end closed; guarded by mu
  bool stopped = false;        // STOPPED reported; guarded by mu
  bool mainEnded = false;      // guarded by mu
  PfServiceHandlerFn handler = nullptr;   // guarded by mu
  int wake[2] = {-1, -1};      // written to wake the dispatcher's poll
};

Dispatcher gD;
PfServiceStatusRec gRec;

void WakeLocked() {
  char c = 1;
  if (gD.wake[1] >= 0) (void)!::write(gD.wake[1], &c, 1);
}

// Sends m; false when the manager is gone. Requires gD.mu.
bool SendLocked(const PfScmCtlMsg& m) {
  if (gD.fd < 0 || gD.hungUp) return false;
  ssize_t n;
  do n = ::send(gD.fd, &m, sizeof m, MSG_NOSIGNAL); while (n < 0 && errno == EINTR);
  if (n == ssize_t(sizeof m)) return true;
  gD.hungUp = true;
  WakeLocked();
  return false;
}

// The inherited control socket, or -1 when there is none (console start).
int InheritedControlSocket() {
  const char* env = std::getenv(kPfScmCtlFdEnv);
  if (!env || !*env) return -1;
  char* end = nullptr;
  long fd = std::strtol(env, &end, 10);
  if (*end != '\0' || fd < 0 || fd > 1000000) return -1;
  if (::fcntl(int(fd), F_GETFD) < 0) return -1;
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(int(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET)
    return -1;
  return int(fd);
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

int PfServiceStartDispatcher(const PfServiceTableEntry* table) {
  if (!table || !table[0].name || !table[0].main) return -kWinErrInvalidParameter;
  {
    std::lock_guard<std::mutex> g(gD.mu);
    if (gD.active) return -kWinErrServiceAlreadyRunning;
  }
  int fd = InheritedControlSocket();
  if (fd < 0) return -kWinErrFailedServiceControllerConnect;
  // Our own children must not believe they were started by the manager.
  ::unsetenv(kPfScmCtlFdEnv);
  ::unsetenv(kPfScmServiceEnv);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);

  {
    std::lock_guard<std::mutex> g(gD.mu);
    if (::pipe2(gD.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      ::close(fd);
      return -PfLastWinError();
    }
    gD.active = true;
    gD.fd = fd;
    gD.hungUp = gD.stopped = gD.mainEnded = false;
    gD.handler = nullptr;
    PfScmCtlMsg hello;
    hello.kind = kPfScmCtlHello;
    hello.pid = uint32_t(::getpid());
    if (!SendLocked(hello)) {
      CloseFd(gD.fd);
      CloseFd(gD.wake[0]);
      CloseFd(gD.wake[1]);
      gD.active = false;
      return -kWinErrFailedServiceControllerConnect;
    }
  }

  std::string name = table[0].name;
  PfServiceMainFn mainFn = table[0].main;
  std::thread mainThread([name, mainFn]() mutable {
    char* argv[] = {name.data(), nullptr};
    mainFn(1, argv);
    std::lock_guard<std::mutex> g(gD.mu);
    gD.mainEnded = true;
    gD.cv.notify_all();
    WakeLocked();
  });

  bool shutdownDelivered = false;
  for (;;) {
    PfServiceHandlerFn deliver = nullptr;
    bool watchSocket;
    {
      std::lock_guard<std::mutex> g(gD.mu);
      if (gD.stopped || gD.mainEnded) break;
      if (gD.hungUp && gD.handler && !shutdownDelivered) deliver = gD.handler;
      watchSocket = !gD.hungUp;
    }
    if (deliver) {   // the manager is gone: stop in order, as on a shutdown
      shutdownDelivered = true;
      deliver(kPfServiceControlShutdown);
      continue;
    }
    pollfd p[2] = {{gD.wake[0], POLLIN, 0}, {watchSocket ? gD.fd : -1, POLLIN, 0}};
    int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno != EINTR) break;
    if (p[0].revents & POLLIN) {
      char buf[64];
      while (::read(gD.wake[0], buf, sizeof buf) > 0) {
      }
    }
    if (!(p[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    PfScmCtlMsg m;
    ssize_t n;
    do n = ::recv(gD.fd, &m, sizeof m, MSG_DONTWAIT); while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) continue;
    if (n != ssize_t(sizeof m)) {   // closed, failed or a foreign record
      std::lock_guard<std::mutex> g(gD.mu);
      gD.hungUp = true;
      continue;
    }
    if (m.kind != kPfScmCtlControl) continue;
    PfServiceHandlerFn h;
    {
      std::lock_guard<std::mutex> g(gD.mu);
      h = gD.handler;
    }
    PfScmCtlMsg done;
    done.kind = kPfScmCtlControlDone;
    done.seq = m.seq;
    done.code = m.code;
    if (h)
      h(m.code);
    else
      done.result = uint32_t(kWinErrServiceCannotAcceptCtrl);
    if (m.code == kPfServiceControlShutdown) shutdownDelivered = true;
    std::lock_guard<std::mutex> g(gD.mu);
    SendLocked(done);
  }

  {
    std::unique_lock<std::mutex> g(gD.mu);
    gD.cv.wait_for(g, std::chrono::milliseconds(kMainJoinMs), [] { return gD.mainEnded; });
    if (gD.mainEnded) {
      g.unlock();
      mainThread.join();
      g.lock();
    } else {
      mainThread.detach();
    }
    CloseFd(gD.fd);
    CloseFd(gD.wake[0]);
    CloseFd(gD.wake[1]);
    gD.handler = nullptr;
    gD.active = false;
  }
  return 0;
}

int PfServiceRegisterCtrlHandler(const char* name, PfServiceHandlerFn handler,
                                 tPfServiceStatusHandle* out) {
  if (!name || !handler || !out) return -kWinErrInvalidParameter;
  std::lock_guard<std::mutex> g(gD.mu);
  if (!gD.active) return -kWinErrFailedServiceControllerConnect;
  gD.handler = handler;
  *out = &gRec;
  WakeLocked();   // a hang-up seen before registration is delivered now
  return 0;
}

int PfServiceSetStatus(tPfServiceStatusHandle h, const PfServiceStatus& st) {
  if (h != &gRec) return -kWinErrInvalidHandle;
  if (st.currentState < kPfServiceStopped || st.currentState > kPfServicePaused)
    return -kWinErrInvalidParameter;
  std::lock_guard<std::mutex> g(gD.mu);
  if (!gD.active || gD.fd < 0) return -kWinErrInvalidHandle;
  if (st.currentState == kPfServiceStopped) {
    gD.stopped = true;
    WakeLocked();
  }
  PfScmCtlMsg m;
  m.kind = kPfScmCtlStatus;
  m.pid = uint32_t(::getpid());
  m.status = st;
  SendLocked(m);   // a manager that went away gets nothing; the service goes on stopping
  return 0;
}
