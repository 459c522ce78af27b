// scm_client.cpp - the service manager calls over t52_scmd's socket.
// Owns: manager and service handles (a socket path, a name, the granted access).
// Each call is one connection and one request/reply, so a handle survives a
// restart of the manager and holds no descriptor.
#include "platform/scm/scm_client.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/pf_clock.h"
#include "platform/pf_winerr.h"
#include "platform/scm/scm_wire.h"

namespace {

// The manager answers every request within its own start and control
// deadlines (at most 100 s); this only guards against a manager that hangs.
constexpr int kReplyTimeoutMs = 120000;

// One type serves both kinds of handle; the service flag tells them apart. A manager handle leaves
// name empty. The access bits are those asked for at open time, and Has tests them without asking
// the manager again.
struct ScmHandle : PfObject {
  ScmHandle() : PfObject(Kind::kOther) {}
  bool service = false;
  std::string sock;
  std::string name;
  uint32_t access = 0;
};

// The cast gives null for a null handle and for another class of object, and the flag check
// rejects the wrong kind, so a manager handle passed to PfScmStartService ends as error 6.
ScmHandle* AsHandle(tSysHandle h, bool service) {
  auto* p = dynamic_cast<ScmHandle*>(h);
  return p && p->service == service ? p : nullptr;
}

// Does one whole exchange: connect, send, wait, receive, close. The result is 0 or minus the error
// number, taken from the reply's err when one arrives. The reply is decoded into *rep before err
// is looked at, so a refused request can still deliver data; PfScmControlService depends on that.
int Call(const std::string& sock, const PfScmMsg& req, PfScmMsg* rep) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The terminating zero must fit too: with the 108 bytes of sun_path on Linux, 107 characters is
  // the longest path.
  if (sock.size() >= sizeof sa.sun_path) return -kWinErrFilenameExcedRange;
  std::memcpy(sa.sun_path, sock.c_str(), sock.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -PfLastWinError();
  int rc;
  do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa); while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // errno is saved because close may change it. Only a permission failure keeps its own number;
    // a socket that does not exist or has no listener reads as 1722.
    int e = errno;
    ::close(fd);
    return e == EACCES || e == EPERM ? -kWinErrAccessDenied : -kWinErrRpcServerUnavailable;
  }
  std::string text = PfScmEncode(req);
  ssize_t n;
  // MSG_NOSIGNAL turns a connection the manager has closed into an error result; without it the
  // calling program would get SIGPIPE.
  do n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); while (n < 0 && errno == EINTR);
  if (n != ssize_t(text.size())) {
    ::close(fd);
    return -kWinErrRpcServerUnavailable;
  }
  // The end time is fixed once, so interrupted polls do not lengthen the total wait.
  uint64_t deadline = PfMonotonicNs() + uint64_t(kReplyTimeoutMs) * 1000000ull;
  std::string buf(kPfScmMaxMessage, '\0');
  for (;;) {
    uint64_t now = PfMonotonicNs();
    if (now >= deadline) {
      ::close(fd);
      return -kWinErrServiceRequestTimeout;
    }
    pollfd p{fd, POLLIN, 0};
    // Rounds up to whole milliseconds. With 0.4 ms left the division gives 0, and poll(0) would
    // spin until the deadline; the added 1 makes it sleep.
    rc = ::poll(&p, 1, int((deadline - now) / 1000000ull) + 1);
    if (rc < 0 && errno == EINTR) continue;
    // A poll that ran out goes back to the top, where the deadline test returns the timeout error.
    if (rc <= 0) continue;
    do n = ::recv(fd, buf.data(), buf.size(), 0); while (n < 0 && errno == EINTR);
    break;
  }
  ::close(fd);
  if (n <= 0) return -kWinErrRpcServerUnavailable;   // the manager went away
  buf.resize(size_t(n));
  if (!PfScmDecode(buf, rep)) return -kWinErrRpcServerUnavailable;
  // A reply without a usable err must not pass for success, so the fallback is 31.
  uint32_t err = PfScmGetU32(*rep, "err", uint32_t(kWinErrGenFailure));
  return err == 0 ? 0 : -int(err);
}

// Copies the socket path out of the manager handle, so the new handle does not depend on that one
// staying open. The caller owns the result and gives it back through PfScmCloseServiceHandle.
int NewService(const ScmHandle* mgr, const std::string& name, uint32_t access, tSysHandle* out) {
  auto* h = new ScmHandle;
  h->service = true;
  h->sock = mgr->sock;
  h->name = name;
  h->access = access;
  *out = h;
  return 0;
}

// Needs all bits of right, not just one. A handle opened with 0x0030 may start and stop, but
// 0x0030 & 0x0040 is 0, so pause is refused.
bool Has(const ScmHandle* h, uint32_t right) { return (h->access & right) == right; }

}  // namespace

// *out is nulled before anything can fail. The exchange proves that a manager answers and accepts
// the access; no connection is kept afterwards.
int PfScmOpenManager(const std::string& dir, uint32_t access, tSysHandle* out) {
  if (!out) return -kWinErrInvalidParameter;
  *out = kSysNullHandle;
  std::string sock = PfScmSocketPath(PfScmResolveDir(dir));
  PfScmMsg rep;
  int rc = Call(sock, {{"op", "manager"}, {"access", std::to_string(access)}}, &rep);
  if (rc < 0) return rc;
  auto* h = new ScmHandle;
  h->sock = sock;
  h->access = access;
  *out = h;
  return 0;
}

// With a null out the service is still registered and only the handle is left out.
int PfScmCreateService(tSysHandle mgr, const PfScmServiceConfig& cfg, uint32_t access,
                       tSysHandle* out) {
  if (out) *out = kSysNullHandle;
  ScmHandle* m = AsHandle(mgr, false);
  if (!m) return -kWinErrInvalidHandle;
  if (!Has(m, kPfScManagerCreateService)) return -kWinErrAccessDenied;
  // The strings are tested before anything is sent. A refused one gives 87 here, whereas
  // PfScmOpenService gives 123 for a refused name.
  for (const std::string* v : {&cfg.name, &cfg.displayName, &cfg.path, &cfg.account})
    if (!PfScmValueOk(*v)) return -kWinErrInvalidParameter;
  PfScmMsg req{{"op", "create"},
               {"name", cfg.name},
               {"display_name", cfg.displayName},
               {"path", cfg.path},
               {"account", cfg.account},
               {"type", std::to_string(cfg.serviceType)},
               {"start", std::to_string(cfg.startType)},
               {"access", std::to_string(access)}};
  PfScmMsg rep;
  int rc = Call(m->sock, req, &rep);
  if (rc < 0 || !out) return rc;
  // The handle takes the name from the reply, which is the spelling in the registry.
  return NewService(m, PfScmGet(rep, "name"), access, out);
}

// Lookup ignores case, so opening "SPOOL" may return a handle that carries the registered name
// "Spool". Later calls send that name again, since the manager keeps no record of open handles.
int PfScmOpenService(tSysHandle mgr, const std::string& name, uint32_t access, tSysHandle* out) {
  if (!out) return -kWinErrInvalidParameter;
  *out = kSysNullHandle;
  ScmHandle* m = AsHandle(mgr, false);
  if (!m) return -kWinErrInvalidHandle;
  if (!PfScmValueOk(name)) return -kWinErrInvalidName;
  PfScmMsg rep;
  int rc = Call(m->sock, {{"op", "open"}, {"name", name}, {"access", std::to_string(access)}}, &rep);
  if (rc < 0) return rc;
  return NewService(m, PfScmGet(rep, "name"), access, out);
}

// Blocks while the manager holds back its answer until the program's dispatcher connects or the
// start fails.
int PfScmStartService(tSysHandle svc) {
  ScmHandle* s = AsHandle(svc, true);
  if (!s) return -kWinErrInvalidHandle;
  if (!Has(s, kPfServiceStart)) return -kWinErrAccessDenied;
  PfScmMsg rep;
  return Call(s->sock, {{"op", "start"}, {"name", s->name}}, &rep);
}

int PfScmControlService(tSysHandle svc, uint32_t control, PfServiceStatus* status) {
  ScmHandle* s = AsHandle(svc, true);
  if (!s) return -kWinErrInvalidHandle;
  uint32_t right = 0;
  // Each control needs its own right on the handle. SHUTDOWN falls to the default and gives 87
  // before any access check.
  switch (control) {
    case kPfServiceControlStop: right = kPfServiceStop; break;
    case kPfServiceControlPause:
    case kPfServiceControlContinue: right = kPfServicePauseContinue; break;
    case kPfServiceControlInterrogate: right = kPfServiceInterrogate; break;
    default: return -kWinErrInvalidParameter;
  }
  if (!Has(s, right)) return -kWinErrAccessDenied;
  PfScmMsg rep;
  int rc = Call(s->sock, {{"op", "control"}, {"name", s->name}, {"code", std::to_string(control)}},
                &rep);
  // Done before looking at rc: the manager attaches the status to refusals as well, for example
  // 1061 while the service is pending. Replies without a state, such as 1060, leave *status as it
  // was.
  if (status && rep.count("state")) *status = PfScmGetStatus(rep);
  return rc;
}

// On failure neither output is written. Either pointer may be null.
int PfScmQueryServiceStatus(tSysHandle svc, PfServiceStatus* status, uint32_t* pid) {
  ScmHandle* s = AsHandle(svc, true);
  if (!s) return -kWinErrInvalidHandle;
  if (!Has(s, kPfServiceQueryStatus)) return -kWinErrAccessDenied;
  PfScmMsg rep;
  int rc = Call(s->sock, {{"op", "query"}, {"name", s->name}}, &rep);
  if (rc < 0) return rc;
  if (status) *status = PfScmGetStatus(rep);
  if (pid) *pid = PfScmGetU32(rep, "pid");
  return 0;
}

// The handle and its right are tested before the null check on cfg, so a bad handle gives 6 even
// when cfg is null. *cfg changes only after a successful reply.
int PfScmQueryServiceConfig(tSysHandle svc, PfScmServiceConfig* cfg) {
  ScmHandle* s = AsHandle(svc, true);
  if (!s) return -kWinErrInvalidHandle;
  if (!Has(s, kPfServiceQueryConfig)) return -kWinErrAccessDenied;
  if (!cfg) return -kWinErrInvalidParameter;
  PfScmMsg rep;
  int rc = Call(s->sock, {{"op", "config"}, {"name", s->name}}, &rep);
  if (rc < 0) return rc;
  cfg->name = PfScmGet(rep, "name");
  cfg->displayName = PfScmGet(rep, "display_name");
  cfg->path = PfScmGet(rep, "path");
  cfg->account = PfScmGet(rep, "account");
  cfg->serviceType = PfScmGetU32(rep, "type", kPfServiceWin32OwnProcess);
  cfg->startType = PfScmGetU32(rep, "start", kPfServiceDemandStart);
  return 0;
}

// Deleting does not close the handle; the caller still has to do that.
int PfScmDeleteService(tSysHandle svc) {
  ScmHandle* s = AsHandle(svc, true);
  if (!s) return -kWinErrInvalidHandle;
  if (!Has(s, kPfServiceDelete)) return -kWinErrAccessDenied;
  PfScmMsg rep;
  return Call(s->sock, {{"op", "delete"}, {"name", s->name}}, &rep);
}

// Accepts both kinds of handle, so it tests the class only and skips AsHandle.
int PfScmCloseServiceHandle(tSysHandle h) {
  if (!dynamic_cast<ScmHandle*>(h)) return -kWinErrInvalidHandle;
  PfClose(h);
  return 0;
}

// Expects the positive number, so pass -rc for a failed call; -1056 itself would yield the generic
// text. The strings are literals and need no freeing.
const char* PfScmErrorText(int e) {
  switch (e) {
    case 0: return "success";
    case kWinErrFileNotFound: return "the program file was not found";
    case kWinErrPathNotFound: return "the path was not found";
    case kWinErrAccessDenied: return "access denied";
    case kWinErrInvalidHandle: return "invalid handle";
    case kWinErrInvalidParameter: return "invalid parameter";
    case kWinErrInvalidName: return "invalid service name";
    case kWinErrBadExeFormat: return "the program file is not an executable";
    case kWinErrInvalidServiceControl: return "the service does not accept this control";
    case kWinErrServiceRequestTimeout: return "the service did not answer in time";
    case kWinErrServiceAlreadyRunning: return "the service is already running";
    case kWinErrServiceDoesNotExist: return "no such service";
    case kWinErrServiceCannotAcceptCtrl: return "the service cannot accept controls now";
    case kWinErrServiceNotActive: return "the service is not running";
    case kWinErrFailedServiceControllerConnect: return "not started by the service manager";
    case kWinErrServiceSpecificError: return "the service stopped with an error of its own";
    case kWinErrProcessAborted: return "the service process ended unexpectedly";
    case kWinErrServiceLogonFailed: return "the service account cannot be used";
    case kWinErrServiceMarkedForDelete: return "the service is marked for delete";
    case kWinErrServiceExists: return "the service exists already";
    case kWinErrDuplicateServiceName: return "the display name is used by another service";
    case kWinErrShutdownInProgress: return "the service manager is shutting down";
    case kWinErrRpcServerUnavailable: return "no service manager runs";
    case kWinErrFilenameExcedRange: return "the manager directory path is too long";
    default: return "error";
  }
}

const char* PfScmStateName(uint32_t state) {
  switch (state) {
    case kPfServiceStopped: return "STOPPED";
    case kPfServiceStartPending: return "START_PENDING";
    case kPfServiceStopPending: return "STOP_PENDING";
    case kPfServiceRunning: return "RUNNING";
    case kPfServiceContinuePending: return "CONTINUE_PENDING";
    case kPfServicePausePending: return "PAUSE_PENDING";
    case kPfServicePaused: return "PAUSED";
    default: return "UNKNOWN";
  }
}
