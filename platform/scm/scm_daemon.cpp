// scm_daemon.cpp - the service manager: registry, service processes,
// controls and status records, in one poll loop.
// Owns: cScmd and everything it holds; nothing here is shared with a thread.
//
// A service's life, as the manager sees it:
//   STOPPED --start--> START_PENDING (process forked, control socket fd 3)
//     --hello--> StartService answers; states now come from the service's reports
//     --report STOPPED--> shown as STOP_PENDING until the process ended
//     --process ended--> STOPPED with the reported exit codes, or with 1067
//       when it ended without reporting STOPPED (1053 when its start timed out).
// Invariants
// 1. STOPPED is shown only when no process of the service is left, so a new
//    start never runs beside a process that is still ending.
// 2. At most one control per service is in the service's handler; later ones
//    wait in its queue and are checked against the state when their turn comes.
// 3. Every wait (start, control, stop grace, shutdown, an idle client) has a
//    deadline in this loop; nothing here blocks on a service.
// 4. Before a process's end is recorded, what it wrote to its control socket is
//    read, so its last reports count even when SIGCHLD is seen first.
#include "platform/scm/scm_daemon.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <poll.h>
#include <pwd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/pf_clock.h"
#include "platform/pf_winerr.h"
#include "platform/scm/scm_program.h"
#include "platform/scm/scm_registry.h"
#include "platform/scm/scm_wire.h"

#ifndef SO_PEERGROUPS
// Used when the system headers lack this option; Permitted needs it to read a client's
// supplementary groups.
#define SO_PEERGROUPS 59
#endif

extern char** environ;

namespace {

// Means no deadline. Being the largest value, it loses against any real deadline in the std::min
// chain of NextTimeoutMs.
constexpr uint64_t kNever = UINT64_MAX;
constexpr uint64_t kClientRequestMs = 10000;   // a client must send its request by then
constexpr uint64_t kExecReportMs = 10000;      // a forked child must exec or fail by then
constexpr uint64_t kKillReapMs = 5000;         // after SIGKILL at the shutdown deadline
constexpr int kServiceCtlFd = 3;               // where a service finds its control socket
// Milliseconds, shown from the fork until the service's first own status report replaces it.
constexpr uint32_t kStartWaitHint = 2000;

// Deadlines below are absolute values on this scale, not durations.
uint64_t NowMs() { return PfMonotonicNs() / 1000000ull; }

// The front entry of a service's queue is the only one that can have been sent. When its client is
// given up after a timeout, a sent entry stays in front with client -1, because the handler is
// still busy with it and its late answer must find its match.
struct Waiter {            // one control waiting for its service's handler
  int client = -1;         // who gets the answer; -1: nobody (internal or given up)
  bool internal = false;   // the manager's own stop or shutdown
  uint32_t code = 0;
  uint32_t seq = 0;        // 0 while not yet sent
  uint64_t deadline = kNever;
};

// Lives as long as the registration, across many runs. StartProcess resets the fields of a run,
// and OnExit settles them when the process has been reaped. A pid other than 0 goes together with
// an entry in children_.
struct Service {
  PfScmServiceConfig cfg;
  bool markedForDelete = false;
  pid_t pid = 0;             // its process, until reaped
  int ctl = -1;              // our end of its control socket
  bool hello = false;        // its dispatcher connected
  PfServiceStatus st;        // what queries show
  bool stoppedHeld = false;  // it reported STOPPED; the process has not ended yet
  uint64_t graceDeadline = kNever;
  bool startPending = false;  // StartService waits for the hello
  int startClient = -1;
  uint64_t startDeadline = kNever;
  bool startTimedOut = false;
  std::deque<Waiter> controls;
  uint32_t nextSeq = 1;
  bool stopQueued = false;   // the manager's own stop or shutdown is queued
};

// An open connection. While pending is set the socket is not polled and this deadline is ignored;
// the waiting start or control then has its own deadline and gives the answer.
struct Client {
  bool permitted = false;
  bool pending = false;      // request taken, the answer comes later
  uint64_t deadline = kNever;
};

// Run sets up, starts the wanted services and stays in Loop until shutdown. Loop feeds client
// requests to Handle and service records to HandleCtl, and both change a Service and call Pump or
// MaybeStop to move its queue on. Reap ends a run through OnExit. Services refer to clients by
// descriptor and children_ refers to services by key, so an entry can vanish without leaving a
// pointer behind.
class cScmd {
 public:
  explicit cScmd(const PfScmdOptions& o) : o_(o) {}
  int Run();

 private:
  int Setup();
  void Teardown();
  void Loop();
  void Log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // Clients and their requests.
  void Accept();
  void ReadRequest(int fd);
  void Handle(int fd, const PfScmMsg& req);
  void Reply(int fd, PfScmMsg m);
  void ReplyStatus(int fd, int err, const Service& s);
  bool Permitted(int fd) const;
  Service* Find(const std::string& name);

  int OpCreate(int fd, const PfScmMsg& req, PfScmMsg* rep);
  int OpStart(int fd, Service& s);
  // 0, or the Windows error of PfScmCheckProgram, logged with its reason.
  int CheckProgram(const PfScmServiceConfig& c, const char* when);

  // Service processes.
  int StartProcess(Service& s, int client);
  void ReadCtl(Service& s);
  void HandleCtl(Service& s, const PfScmCtlMsg& m);
  bool SendCtl(Service& s, const PfScmCtlMsg& m);
  void CloseCtl(Service& s);
  int CheckControl(const Service& s, uint32_t code) const;
  void Pump(Service& s);
  void MaybeStop(Service& s);
  void Reap();
  void OnExit(pid_t pid);

  void BeginShutdown();
  void CheckDeadlines();
  int NextTimeoutMs() const;
  bool IsRunTarget(const Service& s) const {
    return !runKey_.empty() && PfScmNameKey(s.cfg.name) == runKey_;
  }

  const PfScmdOptions o_;
  std::string dir_;
  std::string sockPath_;
  std::string runKey_;
  int lockFd_ = -1;
  int listenFd_ = -1;
  int sigFd_ = -1;
  bool bound_ = false;
  sigset_t oldMask_{};
  struct sigaction oldPipe_ {};
  bool signalsSet_ = false;
  bool hasGroup_ = false;
  gid_t group_ = 0;

  std::map<std::string, Service> svcs_;   // by PfScmNameKey
  std::map<int, Client> clients_;         // by descriptor
  std::map<pid_t, std::string> children_;  // live service processes -> key

  bool shutting_ = false;
  uint64_t shutdownDeadline_ = kNever;
  bool killedAll_ = false;
  uint64_t killDeadline_ = kNever;
  int runExit_ = 1;
};

// Builds the whole line in one buffer. vsnprintf gets one byte less than what is left, so a
// newline still fits behind a cut message.
void cScmd::Log(const char* fmt, ...) {
  char buf[1024];
  int n = std::snprintf(buf, sizeof buf, "%s: ", o_.logName);
  va_list ap;
  va_start(ap, fmt);
  int m = std::vsnprintf(buf + n, sizeof buf - size_t(n) - 1, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length it wanted, not what it stored. With a 6-byte prefix and a
  // 2000-byte message the sum is 2006, and the limit cuts it to 1022 before the newline goes in.
  size_t len = std::min(sizeof buf - 2, size_t(n) + size_t(std::max(m, 0)));
  buf[len++] = '\n';
  (void)!::write(2, buf, len);   // one write per line
}

// ---------------------------------------------------------------- set-up

bool ParseGroup(const std::string& g, gid_t* out) {
  // A group given entirely in digits is taken as a number: "100" is gid 100 without a lookup.
  // "adm2" leaves end on a letter and is looked up by name.
  char* end = nullptr;
  unsigned long v = std::strtoul(g.c_str(), &end, 10);
  if (!g.empty() && *end == '\0') {
    *out = gid_t(v);
    return true;
  }
  group* gr = ::getgrnam(g.c_str());
  if (!gr) return false;
  *out = gr->gr_gid;
  return true;
}

// Creates each parent in turn. For "/run/a" it makes "/run" and then "/run/a"; starting at 1 skips
// the root slash. Existing parts are accepted, and an empty path does nothing.
int MkdirP(const std::string& path, mode_t mode) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return -PfLastWinError();
  }
  return 0;
}

// Returns 0, 2 for a bad option or 1 for a failure of the system. It may stop halfway with
// descriptors open; Run then calls Teardown, which undoes just what was reached.
int cScmd::Setup() {
  // open takes the lowest free number, so going upwards from 0 puts /dev/null exactly where a
  // standard descriptor is closed.
  for (int fd = 0; fd < 3; ++fd)   // a service must never get our sockets as its stdio
    if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", O_RDWR);
  dir_ = PfScmResolveDir(o_.dir);
  sockPath_ = PfScmSocketPath(dir_);
  for (uint32_t t : {o_.startTimeoutMs, o_.controlTimeoutMs, o_.shutdownTimeoutMs, o_.stopGraceMs})
    if (t > kPfScmdMaxTimeoutMs) {
      Log("a timeout above %u ms is not allowed", kPfScmdMaxTimeoutMs);
      return 2;
    }
  std::string group = o_.group;
  // The option wins over the environment variable. With neither, only root and the manager's own
  // user are permitted.
  if (group.empty()) {
    const char* env = std::getenv(kPfScmGroupEnv);
    if (env) group = env;
  }
  if (!group.empty()) {
    if (!ParseGroup(group, &group_)) {
      Log("unknown group %s", group.c_str());
      return 2;
    }
    hasGroup_ = true;
  }
  if (MkdirP(dir_, 0755) != 0 || MkdirP(PfScmServicesDir(dir_), 0755) != 0) {
    Log("cannot create %s: %s", dir_.c_str(), std::strerror(errno));
    return 1;
  }
  std::string lock = dir_ + "/scmd.lock";
  lockFd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd_ < 0) {
    Log("cannot open %s: %s", lock.c_str(), std::strerror(errno));
    return 1;
  }
  // Start and length stay 0, which locks the whole file. The lock belongs to the open file
  // description, so the kernel drops it when the manager dies. A forked child shares it until
  // exec, where O_CLOEXEC closes its copy.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(lockFd_, F_OFD_SETLK, &fl) != 0) {
    Log("another service manager runs on %s", dir_.c_str());
    return 1;
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (sockPath_.size() >= sizeof sa.sun_path) {
    Log("the socket path %s is too long", sockPath_.c_str());
    return 1;
  }
  std::memcpy(sa.sun_path, sockPath_.c_str(), sockPath_.size() + 1);
  ::unlink(sockPath_.c_str());   // left by a manager that was killed; we hold the lock
  // Non-blocking, because Accept loops until there is nothing more to take.
  listenFd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    Log("cannot bind %s: %s", sockPath_.c_str(), std::strerror(errno));
    return 1;
  }
  bound_ = true;
  ::chmod(sockPath_.c_str(), 0666);   // anyone may query; rights are checked per request
  if (::listen(listenFd_, 64) != 0) {
    Log("cannot listen on %s: %s", sockPath_.c_str(), std::strerror(errno));
    return 1;
  }
  // The signals are blocked first, since signalfd delivers only what the normal path does not
  // consume. The old mask and SIGPIPE action are kept for Teardown.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
  ::sigprocmask(SIG_BLOCK, &set, &oldMask_);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &oldPipe_);
  signalsSet_ = true;
  sigFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigFd_ < 0) {
    Log("signalfd: %s", std::strerror(errno));
    return 1;
  }
  std::vector<PfScmServiceConfig> cfgs;
  std::vector<std::string> bad;
  PfScmRegistryLoad(dir_, &cfgs, &bad);
  // An unreadable entry costs only that service; the manager still comes up with the rest.
  for (const std::string& b : bad) Log("skipping unreadable service file %s", b.c_str());
  for (const PfScmServiceConfig& c : cfgs) svcs_[PfScmNameKey(c.name)].cfg = c;
  return 0;
}

// Copes with a partly finished Setup by testing each descriptor and flag. Processes that are still
// alive are not killed here; they only lose their control socket.
void cScmd::Teardown() {
  for (auto& [fd, c] : clients_) ::close(fd);
  clients_.clear();
  for (auto& [k, s] : svcs_) CloseCtl(s);
  if (listenFd_ >= 0) ::close(listenFd_);
  // bound_ keeps a second manager that failed on the lock from deleting the socket of the one that
  // runs.
  if (bound_) ::unlink(sockPath_.c_str());
  if (sigFd_ >= 0) ::close(sigFd_);
  if (signalsSet_) {
    ::sigaction(SIGPIPE, &oldPipe_, nullptr);
    ::sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
  }
  // Closed last: once the lock is free another manager may bind the same path, and the unlink
  // above would then remove its socket.
  if (lockFd_ >= 0) ::close(lockFd_);
  listenFd_ = sigFd_ = lockFd_ = -1;
}

// With runOnly set, a failed start ends the manager with 1. In the other mode a failed autostart
// is only logged, and the remaining services are still tried.
int cScmd::Run() {
  int rc = Setup();
  if (rc != 0) {
    Teardown();
    return rc;
  }
  if (!o_.runOnly.empty()) {
    runKey_ = PfScmNameKey(o_.runOnly);
    Service* s = Find(o_.runOnly);
    int err = s ? (s->markedForDelete ? kWinErrServiceMarkedForDelete : 0) : kWinErrServiceDoesNotExist;
    if (err == 0) err = -StartProcess(*s, -1);
    if (err != 0) {
      Log("cannot start service %s: error %d: %s", o_.runOnly.c_str(), err, PfScmErrorText(err));
      Teardown();
      return 1;
    }
  } else {
    for (auto& [k, s] : svcs_) {
      if (s.cfg.startType != kPfServiceAutoStart) continue;
      int err = -StartProcess(s, -1);
      if (err != 0)
        Log("cannot start service %s: error %d: %s", s.cfg.name.c_str(), err, PfScmErrorText(err));
    }
  }
  Loop();
  Teardown();
  return o_.runOnly.empty() ? 0 : runExit_;
}

// ---------------------------------------------------------------- loop

void cScmd::Loop() {
  // A tag tells what the pollfd at the same index belongs to. It carries the service's key instead
  // of a pointer, because an earlier event of the same round may erase the service.
  enum Kind { kSig, kListen, kClient, kCtl };
  struct Tag {
    Kind kind;
    int fd;
    std::string key;
  };
  for (;;) {
    // Shutdown is complete when the last child has been reaped. In runOnly mode the target's own
    // end also leads here, since OnExit begins the shutdown.
    if (shutting_ && children_.empty()) return;
    if (killedAll_ && NowMs() >= killDeadline_) {
      Log("giving up on %zu service process(es) that did not end", children_.size());
      return;
    }
    // Rebuilt each round, as clients and control sockets come and go while events are handled.
    std::vector<pollfd> fds;
    std::vector<Tag> tags;
    fds.push_back({sigFd_, POLLIN, 0});
    tags.push_back({kSig, sigFd_, {}});
    fds.push_back({listenFd_, POLLIN, 0});
    tags.push_back({kListen, listenFd_, {}});
    for (auto& [fd, c] : clients_)
      if (!c.pending) {
        fds.push_back({fd, POLLIN, 0});
        tags.push_back({kClient, fd, {}});
      }
    for (auto& [k, s] : svcs_)
      if (s.ctl >= 0) {
        fds.push_back({s.ctl, POLLIN, 0});
        tags.push_back({kCtl, s.ctl, k});
      }
    int rc = ::poll(fds.data(), fds.size(), NextTimeoutMs());
    if (rc < 0 && errno != EINTR) {
      Log("poll: %s", std::strerror(errno));
      return;
    }
    for (size_t i = 0; rc > 0 && i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      const Tag& t = tags[i];
      switch (t.kind) {
        case kSig: {
          signalfd_siginfo si;
          // Drains the descriptor. SIGHUP is ignored in normal mode, but with a run target it
          // shuts down like SIGTERM and SIGINT.
          while (::read(sigFd_, &si, sizeof si) == ssize_t(sizeof si)) {
            if (si.ssi_signo == SIGCHLD) Reap();
            else if (si.ssi_signo == SIGHUP && runKey_.empty()) continue;
            else BeginShutdown();
          }
          Reap();   // SIGCHLDs coalesce; reaping is cheap
          break;
        }
        case kListen: Accept(); break;
        case kClient:
          // Looked up again because an earlier event of this round may have closed the client, and
          // using [] on an erased entry would create a new one.
          if (clients_.count(t.fd) && !clients_[t.fd].pending) ReadRequest(t.fd);
          break;
        case kCtl: {
          auto it = svcs_.find(t.key);
          // The descriptor is compared as well: the service may have been restarted in this round
          // and now have another socket.
          if (it != svcs_.end() && it->second.ctl == t.fd) ReadCtl(it->second);
          break;
        }
      }
    }
    CheckDeadlines();
  }
}

// Finds the nearest deadline that CheckDeadlines would act on. The two must consider the same
// conditions; a deadline left out here would be noticed only when something else wakes the loop.
int cScmd::NextTimeoutMs() const {
  uint64_t next = kNever;
  for (const auto& [fd, c] : clients_)
    if (!c.pending) next = std::min(next, c.deadline);
  for (const auto& [k, s] : svcs_) {
    if (s.startPending) next = std::min(next, s.startDeadline);
    if (s.stoppedHeld && s.pid) next = std::min(next, s.graceDeadline);
    for (const Waiter& w : s.controls)
      if (w.client >= 0 || w.internal) next = std::min(next, w.deadline);
  }
  if (shutting_ && !killedAll_) next = std::min(next, shutdownDeadline_);
  if (killedAll_) next = std::min(next, killDeadline_);
  if (next == kNever) return -1;
  uint64_t now = NowMs();
  // A deadline 250 ms away gives 251, so poll does not wake just short of it. One 90000 ms away is
  // capped to 60001, which also keeps the value within int; the loop then simply computes again.
  return next <= now ? 0 : int(std::min<uint64_t>(next - now, 60000)) + 1;
}

// Does not erase services, so iterating over svcs_ while answering is allowed. The processes
// killed here are settled later, when Reap collects them.
void cScmd::CheckDeadlines() {
  uint64_t now = NowMs();
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (!it->second.pending && now >= it->second.deadline) {
      ::close(it->first);
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [k, s] : svcs_) {
    if (s.startPending && now >= s.startDeadline) {
      Log("service %s did not connect within %u ms; ending it", s.cfg.name.c_str(), o_.startTimeoutMs);
      s.startPending = false;
      // Remembered so that OnExit records 1053 for this run and not 1067.
      s.startTimedOut = true;
      ReplyStatus(s.startClient, kWinErrServiceRequestTimeout, s);
      s.startClient = -1;
      if (s.pid) ::kill(s.pid, SIGKILL);
    }
    for (Waiter& w : s.controls) {
      if ((w.client < 0 && !w.internal) || now < w.deadline) continue;
      ReplyStatus(w.client, kWinErrServiceRequestTimeout, s);
      // The entry is only disowned. If it was already sent it has to stay until the handler
      // answers or the process ends; if not, Pump drops it.
      w.client = -1;
      w.internal = false;
    }
    // Removes entries disowned just now and may send the next one.
    Pump(s);
    if (s.stoppedHeld && s.pid && now >= s.graceDeadline) {
      Log("service %s reported STOPPED but did not end within %u ms; ending it", s.cfg.name.c_str(),
          o_.stopGraceMs);
      // Cleared so that the kill and its log line happen once, and so that the expired deadline
      // does not make poll return at once until the process is reaped.
      s.graceDeadline = kNever;
      ::kill(s.pid, SIGKILL);
    }
  }
  if (shutting_ && !killedAll_ && now >= shutdownDeadline_ && !children_.empty()) {
    Log("ending %zu service process(es) that did not stop in time", children_.size());
    for (auto& [pid, k] : children_) ::kill(pid, SIGKILL);
    // From here on only the reaping is awaited, for at most kKillReapMs more.
    killedAll_ = true;
    killDeadline_ = now + kKillReapMs;
  }
}

// Can be called repeatedly; later signals do not move the deadline. Services that cannot take a
// stop yet are tried again by MaybeStop after each later status report or finished control.
void cScmd::BeginShutdown() {
  if (shutting_) return;
  shutting_ = true;
  shutdownDeadline_ = NowMs() + o_.shutdownTimeoutMs;
  if (!children_.empty()) Log("stopping %zu service(s)", children_.size());
  for (auto& [k, s] : svcs_) MaybeStop(s);
}

// ---------------------------------------------------------------- clients

void cScmd::Accept() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;   // EAGAIN, or a client that gave up
    Client c;
    // Decided once per connection and kept, because each connection carries a single request.
    c.permitted = Permitted(fd);
    c.deadline = NowMs() + kClientRequestMs;
    clients_[fd] = c;
  }
}

// The kernel supplies the peer's identity, so nothing the client writes can influence it. Root and
// the manager's user pass at once; otherwise the primary group is compared first and then the
// supplementary ones.
bool cScmd::Permitted(int fd) const {
  ucred cr{};
  socklen_t len = sizeof cr;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0) return false;
  if (cr.uid == 0 || cr.uid == ::geteuid()) return true;
  if (!hasGroup_) return false;
  if (cr.gid == group_) return true;
  // Room for 64 groups at first. On ERANGE the kernel reports the size it needs, and the list
  // grows to that or to double, whichever is larger, up to a limit.
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t glen = socklen_t(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
      groups.resize(glen / sizeof(gid_t));
      return std::find(groups.begin(), groups.end(), group_) != groups.end();
    }
    if (errno != ERANGE || groups.size() >= 65536) return false;
    groups.resize(std::max<size_t>(glen / sizeof(gid_t), groups.size() * 2));
  }
}

// SOCK_SEQPACKET keeps message borders, so one recv yields one complete request. EAGAIN leaves the
// client waiting under its deadline; a closed connection removes it.
void cScmd::ReadRequest(int fd) {
  std::string buf(kPfScmMaxMessage, '\0');
  ssize_t n;
  do n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT); while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EAGAIN) return;
  if (n <= 0) {
    ::close(fd);
    clients_.erase(fd);
    return;
  }
  buf.resize(size_t(n));
  PfScmMsg req;
  if (!PfScmDecode(buf, &req)) {
    Reply(fd, {{"err", std::to_string(kWinErrInvalidParameter)}});
    return;
  }
  Handle(fd, req);
}

// Ends the client: the descriptor is closed and its entry erased, so the caller must not use fd
// afterwards. A negative fd means that nobody waits, and nothing happens.
void cScmd::Reply(int fd, PfScmMsg m) {
  if (fd < 0) return;
  std::string text = PfScmEncode(m);
  ssize_t n;
  do n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT); while (n < 0 && errno == EINTR);
  ::close(fd);   // a client that went away just misses its answer
  clients_.erase(fd);
}

// Attaches the current status to errors too, so change s.st before calling this if the client is
// to see the new state.
void cScmd::ReplyStatus(int fd, int err, const Service& s) {
  if (fd < 0) return;
  PfScmMsg m{{"err", std::to_string(err)}, {"pid", std::to_string(s.pid)}};
  PfScmPutStatus(&m, s.st);
  Reply(fd, m);
}

Service* cScmd::Find(const std::string& name) {
  auto it = svcs_.find(PfScmNameKey(name));
  return it == svcs_.end() ? nullptr : &it->second;
}

// Each branch either sets err and falls through to the common reply, or returns because the answer
// has been sent or will come later.
void cScmd::Handle(int fd, const PfScmMsg& req) {
  const std::string op = PfScmGet(req, "op");
  const bool permitted = clients_[fd].permitted;
  PfScmMsg rep;
  int err = 0;
  Service* s = nullptr;
  // The other operations need an existing service, so an unknown name gives 1060 before rights or
  // even the operation itself are looked at.
  if (op != "manager" && op != "create") {
    s = Find(PfScmGet(req, "name"));
    if (!s) {
      Reply(fd, {{"err", std::to_string(kWinErrServiceDoesNotExist)}});
      return;
    }
  }
  if (op == "manager") {
    // Any bit beyond the read rights needs a permitted caller. Access 0x3 without the read bits
    // 0x5 leaves 0x2, so it is refused to others.
    if ((PfScmGetU32(req, "access") & ~kPfScManagerReadAccess) && !permitted) err = kWinErrAccessDenied;
  } else if (op == "create") {
    err = permitted ? OpCreate(fd, req, &rep) : kWinErrAccessDenied;
  } else if (op == "open") {
    if (s->markedForDelete) err = kWinErrServiceMarkedForDelete;
    else if ((PfScmGetU32(req, "access") & ~kPfServiceReadAccess) && !permitted) err = kWinErrAccessDenied;
    else rep["name"] = s->cfg.name;
  } else if (op == "start") {
    err = permitted ? OpStart(fd, *s) : kWinErrAccessDenied;
    if (err < 0) return;   // pending: the hello answers
  } else if (op == "control") {
    uint32_t code = PfScmGetU32(req, "code");
    // SHUTDOWN lies outside the accepted codes, so clients cannot send it; MaybeStop queues it
    // internally.
    if (code < kPfServiceControlStop || code > kPfServiceControlInterrogate) {
      err = kWinErrInvalidParameter;
    } else if (!permitted) {
      err = kWinErrAccessDenied;
    } else {
      Waiter w;
      w.client = fd;
      w.code = code;
      w.deadline = NowMs() + o_.controlTimeoutMs;
      // Must come before Pump, which may answer at once and erase the client. Setting it
      // afterwards through [] would create an entry for a closed descriptor.
      clients_[fd].pending = true;
      s->controls.push_back(w);
      Pump(*s);
      return;
    }
  } else if (op == "query") {
    ReplyStatus(fd, 0, *s);
    return;
  } else if (op == "config") {
    rep = {{"name", s->cfg.name},
           {"display_name", s->cfg.displayName},
           {"path", s->cfg.path},
           {"account", s->cfg.account},
           {"type", std::to_string(s->cfg.serviceType)},
           {"start", std::to_string(s->cfg.startType)}};
  } else if (op == "delete") {
    // The registry file goes first; if that fails the service stays registered. With a live
    // process the entry remains, and its name stays taken, until OnExit removes it.
    if (!permitted) err = kWinErrAccessDenied;
    else if (s->markedForDelete) err = kWinErrServiceMarkedForDelete;
    else if (int rc = PfScmRegistryRemove(dir_, s->cfg.name); rc < 0) err = -rc;
    else if (s->pid) s->markedForDelete = true;   // goes when its process ended
    else svcs_.erase(PfScmNameKey(s->cfg.name));
  } else {
    err = kWinErrInvalidFunction;
  }
  rep["err"] = std::to_string(err);
  Reply(fd, rep);
}

// The order of the checks decides which error a client sees. The new service enters svcs_ only
// after its file was written, so memory does not hold a service that the registry failed to store.
int cScmd::OpCreate(int, const PfScmMsg& req, PfScmMsg* rep) {
  if (shutting_) return kWinErrShutdownInProgress;
  PfScmServiceConfig c;
  c.name = PfScmGet(req, "name");
  c.displayName = PfScmGet(req, "display_name");
  c.path = PfScmGet(req, "path");
  c.account = PfScmGet(req, "account");
  c.serviceType = PfScmGetU32(req, "type");
  c.startType = PfScmGetU32(req, "start");
  if (c.displayName.empty()) c.displayName = c.name;
  if (int rc = PfScmCheckName(c.name)) return -rc;
  std::string key = PfScmNameKey(c.name);
  if (auto it = svcs_.find(key); it != svcs_.end())
    return it->second.markedForDelete ? kWinErrServiceMarkedForDelete : kWinErrServiceExists;
  std::string disp = PfScmNameKey(c.displayName);
  // Names and display names share one namespace, compared by key. If one service is named "spool"
  // and shown as "Print", a new one may not be shown as "PRINT" or "Spool", nor be named "print".
  for (const auto& [k, s] : svcs_)
    if (PfScmNameKey(s.cfg.displayName) == disp || k == disp || PfScmNameKey(s.cfg.displayName) == key)
      return kWinErrDuplicateServiceName;
  if (int err = CheckProgram(c, "create")) return err;
  if (int rc = PfScmCheckConfig(c)) return -rc;
  if (int rc = PfScmRegistryWrite(dir_, c)) return -rc;
  svcs_[key].cfg = c;
  (*rep)["name"] = c.name;
  Log("service %s created", c.name.c_str());
  return 0;
}

int cScmd::CheckProgram(const PfScmServiceConfig& c, const char* when) {
  std::string why;
  int err = PfScmCheckProgram(c.path, ::geteuid(), &why);
  if (err != 0)
    Log("refusing the program of service %s at %s: %s (error %d)", c.name.c_str(), when, why.c_str(), err);
  return err;
}

// Returns a Windows error, or -1 when the answer is pending.
int cScmd::OpStart(int fd, Service& s) {
  if (s.markedForDelete) return kWinErrServiceMarkedForDelete;
  if (shutting_) return kWinErrShutdownInProgress;
  // Covers a process that reported STOPPED but has not ended, since its pid is still set.
  if (s.pid || s.st.currentState != kPfServiceStopped) return kWinErrServiceAlreadyRunning;
  int rc = StartProcess(s, fd);
  if (rc < 0) return -rc;
  // Set after the start succeeded, because StartProcess itself does not answer the client.
  clients_[fd].pending = true;
  return -1;
}

// ---------------------------------------------------------------- services

int ExecError(int e) { return e == ENOEXEC ? kWinErrBadExeFormat : PfWinError(e); }

[[noreturn]] void ChildExec(int ctl, int errPipe, const char* path, char* const* argv,
                            char* const* envp, bool setUser, uid_t uid, gid_t gid,
                            const std::vector<gid_t>& groups) {
  // Only async-signal-safe calls from here on.
  sigset_t none;
  // Blocked and ignored signals survive exec. Without this reset the service would start with the
  // manager's blocked SIGTERM and ignored SIGPIPE.
  sigemptyset(&none);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::sigaction(s, &dfl, nullptr);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setsid();   // off the manager's terminal: a Ctrl-C there is the manager's, not ours
  int code = 0;
  // Moves the error pipe to 10 or above, so that the dup2 onto descriptor 3 cannot overwrite it.
  // The copy closes on exec.
  int efd = ::fcntl(errPipe, F_DUPFD_CLOEXEC, 10);
  if (efd < 0) ::_exit(127);
  // If the socket already is descriptor 3, dup2 would do nothing and leave close-on-exec set, so
  // the flag is cleared instead. In the other case the duplicate starts without it.
  if (ctl == kServiceCtlFd) {
    ::fcntl(ctl, F_SETFD, 0);
  } else if (::dup2(ctl, kServiceCtlFd) < 0) {
    code = errno;
  }
  int null = ::open("/dev/null", O_RDONLY);
  if (null >= 0 && null != 0) ::dup2(null, 0);
  if (code == 0 && setUser) {
    // The groups change before the user, because after setuid the process no longer has the right
    // to change them. The code -1 separates this failure from an errno value, and the parent turns
    // it into 1069.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
      code = -1;
  }
  if (code == 0) {
    if (::chdir("/") != 0) {
    }
    ::execve(path, argv, envp);
    code = errno;
  }
  (void)!::write(efd, &code, sizeof code);
  ::_exit(127);
}

// Returns 0 or minus a Windows error. Success means that the program was executed, not that the
// service is ready; startPending stays set until the hello. The service's fields are touched only
// after the exec succeeded, so a failed start leaves the old status.
int cScmd::StartProcess(Service& s, int client) {
  // Checked again: the file or a folder may have changed since the create.
  if (int err = CheckProgram(s.cfg, "start")) return -err;
  bool setUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  if (!s.cfg.account.empty()) {
    passwd* pw = ::getpwnam(s.cfg.account.c_str());
    if (!pw) return -kWinErrServiceLogonFailed;
    // Only root can switch users. Another manager accepts just an account that is its own user.
    if (::geteuid() == 0) {
      setUser = true;
      uid = pw->pw_uid;
      gid = pw->pw_gid;
      int n = 64;
      groups.resize(size_t(n));
      // When 64 places are too few, the call fails and puts the needed count in n, so the second
      // try has enough room.
      if (::getgrouplist(pw->pw_name, gid, groups.data(), &n) < 0) {
        groups.resize(size_t(n));
        ::getgrouplist(pw->pw_name, gid, groups.data(), &n);
      }
      groups.resize(size_t(n));
    } else if (pw->pw_uid != ::geteuid()) {
      return -kWinErrServiceLogonFailed;
    }
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -PfLastWinError();
  int ep[2];
  if (::pipe2(ep, O_CLOEXEC) != 0) {
    int e = PfLastWinError();
    ::close(sv[0]);
    ::close(sv[1]);
    return -e;
  }
  // Environment, arguments and account are prepared before the fork, because allocating memory or
  // looking up users is not allowed in the child.
  std::vector<std::string> env;
  const std::string fdVar = std::string(kPfScmCtlFdEnv) + "=";
  const std::string nameVar = std::string(kPfScmServiceEnv) + "=";
  for (char** e = environ; e && *e; ++e) {
    std::string v = *e;
    // Inherited values of both variables are dropped, so the service finds just the ones appended
    // below.
    if (v.rfind(fdVar, 0) == 0 || v.rfind(nameVar, 0) == 0) continue;
    env.push_back(v);
  }
  env.push_back(fdVar + std::to_string(kServiceCtlFd));
  env.push_back(nameVar + s.cfg.name);
  std::vector<char*> envp;
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string path = s.cfg.path;
  char* argv[] = {path.data(), nullptr};

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = PfLastWinError();
    for (int fd : {sv[0], sv[1], ep[0], ep[1]}) ::close(fd);
    return -e;
  }
  // The parent then closes its copies of the child's ends. If it kept the pipe's write end, the
  // read below would not see end of file after a successful exec.
  if (pid == 0) ChildExec(sv[1], ep[1], path.c_str(), argv, envp.data(), setUser, uid, gid, groups);
  ::close(sv[1]);
  ::close(ep[1]);
  // The child execs or reports why not at once; the pipe closes on exec.
  int code = 0;
  pollfd p{ep[0], POLLIN, 0};
  uint64_t deadline = NowMs() + kExecReportMs;
  for (;;) {
    uint64_t now = NowMs();
    if (now >= deadline) {
      code = ETIMEDOUT;
      ::kill(pid, SIGKILL);
      break;
    }
    int rc = ::poll(&p, 1, int(deadline - now));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;
    ssize_t n;
    do n = ::read(ep[0], &code, sizeof code); while (n < 0 && errno == EINTR);
    // A successful exec closes the pipe without data, so read returns 0 and the code is 0. A full
    // int is the child's failure report.
    if (n != ssize_t(sizeof code)) code = 0;
    break;
  }
  ::close(ep[0]);
  // The child is exiting or was killed, so it is collected here directly. It was not entered in
  // children_, and Reap does not deal with it.
  if (code != 0) {
    ::close(sv[0]);
    ::waitpid(pid, nullptr, 0);
    int err = code < 0 ? kWinErrServiceLogonFailed : ExecError(code);
    Log("cannot run %s for service %s: error %d: %s", s.cfg.path.c_str(), s.cfg.name.c_str(), err,
        PfScmErrorText(err));
    return -err;
  }
  ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  // Everything belonging to the previous run is reset. The configuration and nextSeq carry over.
  s.pid = pid;
  s.ctl = sv[0];
  s.hello = false;
  s.stoppedHeld = false;
  s.graceDeadline = kNever;
  s.startTimedOut = false;
  s.stopQueued = false;
  s.controls.clear();
  s.st = PfServiceStatus{};
  s.st.currentState = kPfServiceStartPending;
  s.st.waitHint = kStartWaitHint;
  s.startPending = true;
  s.startClient = client;
  s.startDeadline = NowMs() + o_.startTimeoutMs;
  children_[pid] = PfScmNameKey(s.cfg.name);
  Log("starting service %s (pid %d)", s.cfg.name.c_str(), int(pid));
  return 0;
}

void cScmd::CloseCtl(Service& s) {
  if (s.ctl >= 0) ::close(s.ctl);
  s.ctl = -1;
}

// Does not wait: a full or closed socket gives false, and Pump then answers the control with 1061.
bool cScmd::SendCtl(Service& s, const PfScmCtlMsg& m) {
  if (s.ctl < 0) return false;
  ssize_t n;
  do n = ::send(s.ctl, &m, sizeof m, MSG_NOSIGNAL | MSG_DONTWAIT); while (n < 0 && errno == EINTR);
  return n == ssize_t(sizeof m);
}

// Reads until the socket is empty. OnExit relies on this to pick up the last reports of a process
// that has already ended.
void cScmd::ReadCtl(Service& s) {
  while (s.ctl >= 0) {
    PfScmCtlMsg m;
    ssize_t n;
    do n = ::recv(s.ctl, &m, sizeof m, MSG_DONTWAIT); while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n != ssize_t(sizeof m)) {   // closed, failed or not one of our records
      CloseCtl(s);                  // what is still waiting ends with the process or its deadline
      return;
    }
    HandleCtl(s, m);
  }
}

void cScmd::HandleCtl(Service& s, const PfScmCtlMsg& m) {
  switch (m.kind) {
    case kPfScmCtlHello:
      // A repeated hello is ignored. A hello after the start timed out finds startPending false,
      // so nobody is answered twice.
      if (s.hello) return;
      s.hello = true;
      if (s.startPending) {
        s.startPending = false;
        ReplyStatus(s.startClient, 0, s);
        s.startClient = -1;
      }
      return;
    case kPfScmCtlStatus: {
      const PfServiceStatus& r = m.status;
      if (r.currentState < kPfServiceStopped || r.currentState > kPfServicePaused) return;
      // Once STOPPED is held, a report of another state cannot bring the service back; only the
      // exit codes may change.
      if (s.stoppedHeld) {   // a second STOPPED may still change the exit codes
        if (r.currentState == kPfServiceStopped) {
          s.st.win32ExitCode = r.win32ExitCode;
          s.st.serviceSpecificExitCode = r.serviceSpecificExitCode;
        }
        return;
      }
      s.st = r;
      if (r.currentState == kPfServiceStopped) {
        // Shown as STOP_PENDING without accepted controls while the process still lives. The grace
        // deadline limits how long it may take to end.
        s.stoppedHeld = true;
        s.st.currentState = kPfServiceStopPending;
        s.st.controlsAccepted = 0;
        s.graceDeadline = NowMs() + o_.stopGraceMs;
      }
      // During shutdown this report may be the first to accept a stop, for example when the
      // service goes from START_PENDING to RUNNING.
      MaybeStop(s);
      return;
    }
    case kPfScmCtlControlDone:
      // The sequence number ties the answer to the control in front. If its client was given up,
      // the entry is removed just the same and the reply goes nowhere, which frees the handler for
      // the next one.
      if (!s.controls.empty() && s.controls.front().seq == m.seq) {
        Waiter w = s.controls.front();
        s.controls.pop_front();
        ReplyStatus(w.client, int(m.result), s);
      }
      Pump(s);
      MaybeStop(s);
      return;
    default:
      return;
  }
}

// Returns 0 when the control may be sent now. It gives 1062 without a process, 1061 while the
// service is pending or not connected, and 1052 when it does not accept the code. INTERROGATE
// needs no accept bit, but the state checks still apply to it.
int cScmd::CheckControl(const Service& s, uint32_t code) const {
  if (!s.pid || s.st.currentState == kPfServiceStopped) return kWinErrServiceNotActive;
  if (!s.hello || s.ctl < 0 || s.stoppedHeld) return kWinErrServiceCannotAcceptCtrl;
  if (s.st.currentState == kPfServiceStartPending || s.st.currentState == kPfServiceStopPending)
    return kWinErrServiceCannotAcceptCtrl;
  uint32_t need = 0;
  switch (code) {
    case kPfServiceControlStop: need = kPfServiceAcceptStop; break;
    case kPfServiceControlShutdown: need = kPfServiceAcceptShutdown; break;
    case kPfServiceControlPause:
    case kPfServiceControlContinue: need = kPfServiceAcceptPauseContinue; break;
    case kPfServiceControlInterrogate: return 0;
    default: return kWinErrInvalidServiceControl;
  }
  return (s.st.controlsAccepted & need) ? 0 : kWinErrInvalidServiceControl;
}

// Takes entries from the front until one has been sent or the queue is empty. Refused ones are
// answered and dropped at once, so one refusal does not hold up those behind it.
void cScmd::Pump(Service& s) {
  while (!s.controls.empty()) {
    Waiter& w = s.controls.front();
    if (w.seq != 0) return;   // in the handler
    if (w.client < 0 && !w.internal) {
      s.controls.pop_front();
      continue;
    }
    int err = CheckControl(s, w.code);
    PfScmCtlMsg m;
    m.kind = kPfScmCtlControl;
    m.seq = s.nextSeq++;
    m.code = w.code;
    if (err == 0 && !SendCtl(s, m)) err = kWinErrServiceCannotAcceptCtrl;
    if (err != 0) {
      // The descriptor is copied first, as pop_front destroys the entry that w refers to.
      int client = w.client;
      s.controls.pop_front();
      ReplyStatus(client, err, s);
      continue;
    }
    w.seq = m.seq;
    return;
  }
}

// On shutdown: each running service gets one SHUTDOWN (the run target: STOP)
// as soon as it accepts one; a service that accepts only the other gets that.
void cScmd::MaybeStop(Service& s) {
  if (!shutting_ || s.stopQueued || !s.pid) return;
  // The target of a runOnly manager gets STOP first, other services SHUTDOWN. If CheckControl
  // refuses the first, the second is tried.
  uint32_t first = IsRunTarget(s) ? kPfServiceControlStop : kPfServiceControlShutdown;
  uint32_t second = first == kPfServiceControlStop ? kPfServiceControlShutdown : kPfServiceControlStop;
  uint32_t code = CheckControl(s, first) == 0 ? first : CheckControl(s, second) == 0 ? second : 0;
  if (!code) return;   // not yet: pending, or accepts neither (the deadline ends it)
  Waiter w;
  w.internal = true;
  w.code = code;
  w.deadline = shutdownDeadline_;
  // Joins the end of the queue, so controls that clients asked for earlier run first.
  s.controls.push_back(w);
  s.stopQueued = true;
  Pump(s);
}

// Collects without blocking until no ended child is left, because one SIGCHLD may stand for
// several.
void cScmd::Reap() {
  for (;;) {
    int st = 0;
    pid_t p = ::waitpid(-1, &st, WNOHANG);
    if (p <= 0) return;
    OnExit(p);
  }
}

// Settles a run in a fixed order: read the last records, fix the final status, answer whoever
// still waits, then begin a shutdown or remove the service if needed.
void cScmd::OnExit(pid_t pid) {
  auto cit = children_.find(pid);
  if (cit == children_.end()) return;
  std::string key = cit->second;
  children_.erase(cit);
  auto sit = svcs_.find(key);
  if (sit == svcs_.end() || sit->second.pid != pid) return;
  Service& s = sit->second;
  // Must precede the look at stoppedHeld: a STOPPED still in the socket makes this a normal end
  // with its own exit codes rather than 1067.
  ReadCtl(s);
  CloseCtl(s);
  s.pid = 0;
  bool clean = s.stoppedHeld;
  if (clean) {
    s.st.currentState = kPfServiceStopped;
    s.st.controlsAccepted = 0;
    s.st.checkPoint = 0;
    s.st.waitHint = 0;
    Log("service %s stopped (exit code %u, service-specific code %u)", s.cfg.name.c_str(),
        s.st.win32ExitCode, s.st.serviceSpecificExitCode);
  } else {
    // The last report no longer holds, so only the service type survives into the new status.
    uint32_t type = s.st.serviceType;
    s.st = PfServiceStatus{};
    s.st.serviceType = type;
    s.st.win32ExitCode = uint32_t(s.startTimedOut ? kWinErrServiceRequestTimeout : kWinErrProcessAborted);
    Log("service %s ended unexpectedly (error %u)", s.cfg.name.c_str(), s.st.win32ExitCode);
  }
  s.hello = false;
  s.stoppedHeld = false;
  s.graceDeadline = kNever;
  // The process ended before its hello, so the waiting start fails with 1067 unless the timeout
  // has already answered it.
  if (s.startPending) {
    s.startPending = false;
    ReplyStatus(s.startClient, kWinErrProcessAborted, s);
    s.startClient = -1;
  }
  // Includes a control that was in the handler. Internal entries have no client and simply
  // disappear.
  while (!s.controls.empty()) {
    int client = s.controls.front().client;
    s.controls.pop_front();
    ReplyStatus(client, clean ? kWinErrServiceNotActive : kWinErrProcessAborted, s);
  }
  if (IsRunTarget(s)) {
    // Success needs both a reported STOPPED and exit code 0. The initial 1 remains when the
    // manager gives up on the process.
    runExit_ = clean && s.st.win32ExitCode == 0 ? 0 : 1;
    BeginShutdown();
  }
  if (s.markedForDelete) {
    Log("service %s deleted", s.cfg.name.c_str());
    // Comes last because s refers into the erased entry.
    svcs_.erase(sit);
  }
}

}  // namespace

// Blocks until the manager has shut down and returns its exit code: 0 for success, 1 for a
// failure, 2 for a bad option.
int PfScmdRun(const PfScmdOptions& opt) {
  cScmd d(opt);
  return d.Run();
}
