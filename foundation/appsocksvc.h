// appsocksvc.h - a small connection server: a listener whose accept sink
// gives each accepted connection a service object with a thread of its own.
// Owns: cSysAppSckSvcMgr (the manager, the accept sink) and cSysAppSckSvc
// (one served connection).
//
// Lock order: a service's mutex, then the manager's mutex (an ending
// service thread takes itself off the list under both). The manager never
// waits for a service while it holds its own mutex.
//
// Who destroys a service: its own thread when Serve returned while the
// service was still listed, else Shutdown (which took it off the list).
// Never both: whoever takes it off the list destroys it.
//
// Life rule: the owner calls Shutdown before deleting the manager, and a
// service is stopped before it is deleted, so no thread ever runs Serve,
// CreateService or DestroyService on a half-destroyed object; the base
// destructors only check this and abort when it was broken.
#pragma once

#include <cstdint>

#include "foundation/lists.h"
#include "foundation/scklisten.h"
#include "foundation/socket.h"
#include "platform/pf_handle.h"

class cSysAppSckSvcMgr;

class cSysAppSckSvc : public cListElmDL {
 public:
  static constexpr uint32_t kStack = 32 * 1024;
  static constexpr uint32_t kStopPollMs = 50;

  cSysAppSckSvc();
  // Requires the service stopped; closes the mutex, deletes the socket object.
  ~cSysAppSckSvc() override;

  // Serves sock (taken over) in a new thread for mgr: 0, or -1 when the
  // thread cannot be created (sock is then deleted, the service keeps
  // none). Nothing happens (0) when it runs already.
  int Start(cSysAppSckSvcMgr* mgr, cSckStd* sock);
  // Closes the socket, which makes Serve return, and returns once the
  // thread is done with the service (at once when it does not run). From
  // inside Serve it only closes the socket.
  virtual void Stop();

  bool Running() const;
  cSckStd* Socket() const { return socket_; }
  cSysAppSckSvcMgr* Manager() const { return mgr_; }

 protected:
  // Serves the connection in the service's thread; returns when it is over
  // (the peer left, or the socket was closed by Stop).
  virtual void Serve() = 0;

 private:
  friend class cSysAppSckSvcMgr;
  // Start in two steps, so that the manager lists a service between them
  // without holding its own mutex while it takes the service's. Take:
  // 1 when sock was taken over (running from now on), 0 when the service
  // runs already, -1 (sock deleted) without a mutex. Launch: the thread,
  // 0 or -1 (the socket is then dropped). Abandon: a taken service that
  // never launched drops its socket and stops running.
  int Take(cSysAppSckSvcMgr* mgr, cSckStd* sock);
  int Launch();
  void Abandon();
  static uint32_t ThreadProc(void* arg);
  void Body();

  cSckStd* socket_ = nullptr;        // owned
  cSysAppSckSvcMgr* mgr_ = nullptr;
  int running_ = 0;                  // guarded by mu_
  uint32_t thread_ = 0;              // guarded by mu_: the service thread's id
  tSysHandle mu_;
};

class cSysAppSckSvcMgr : public cSckEvent {
 public:
  static constexpr int kListenKind = kSckKindWait | kSckKindLinger;
  static constexpr uint32_t kStopPollMs = 50;

  cSysAppSckSvcMgr();
  // Requires Shutdown done (no listener, no services); closes the mutex.
  ~cSysAppSckSvcMgr() override;

  // Listens on port (0 = any free port) and bindAddr (dotted text, or null
  // for every address): 0, -12 when the listener object cannot be made, or
  // the code of cSckListen::Listen (the listener is deleted again; -715
  // while one listens already). Clears the closing flag.
  int Listen(uint16_t port, const char* bindAddr);
  // In the listener's accept thread: a new service for s, or 0 (refused:
  // the listener closes s) while closing or when no service or socket
  // object can be made.
  int OnAccept(int kind, tSysSocket s, uintptr_t user1, uintptr_t user2) override;
  // Closes and deletes the listener; running services go on.
  void StopListen();
  // StopListen, then stops and destroys every listed service and waits
  // until service threads that were destroying themselves are done. No
  // new connection gets a service afterwards (until the next Listen).
  void Shutdown();

  int ServiceCount() const;   // services listed now
  uint16_t Port() const;      // the port listened on; 0 when not listening

 protected:
  // A new service object, or null.
  virtual cSysAppSckSvc* CreateService() = 0;
  // Deletes the service object (stopped).
  virtual void DestroyService(cSysAppSckSvc* svc);

 private:
  friend class cSysAppSckSvc;
  // From an ending service thread (holding the service's mutex): takes svc
  // off the list; true when it was listed, and the thread then destroys it
  // and calls EndDone.
  bool Unlist(cSysAppSckSvc* svc);
  void EndDone();

  cSckListen* listener_ = nullptr;   // guarded by mu_
  cListDL services_;                 // guarded by mu_
  int closing_ = 0;                  // guarded by mu_
  int ending_ = 0;                   // guarded by mu_: self-destroying services
  tSysHandle mu_;
};
