// danteproxy.cpp - starting and stopping danted for SOCKS tests.
#include "testing/danteproxy.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "testing/tcppeer.h"

// Starts a danted child on a free loopback port, waits until it accepts a connection and ends it
// with the object. The constructor calls StartOnce up to five times; each try writes the
// configuration, spawns the program and polls both the child and the port. pid_ is set only once a
// connect succeeded, so a positive value stands for a child that Stop still has to end and reap.
extern char** environ;

namespace {

const char* const kDanted[] = {"/usr/sbin/danted", "/usr/local/sbin/danted"};

// Opens a connection and closes it at once without sending a byte; success only shows that
// something listens on the port.
bool CanConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// Reaps pid within timeoutMs: true when it ended.
bool Reap(pid_t pid, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    // waitpid gives 0 while the child still runs; ECHILD means there is no such child left to wait
    // for, so it counts as ended.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

TestDanteProxy::TestDanteProxy(const std::string& dir) {
  // The free port can be taken between the probe and danted's bind: retry.
  for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) StartOnce(dir);
}

TestDanteProxy::~TestDanteProxy() { Stop(); }

bool TestDanteProxy::StartOnce(const std::string& dir) {
  const char* exe = nullptr;
  // The loop has no break: with both paths executable, the later one under /usr/local wins.
  for (const char* p : kDanted)
    if (::access(p, X_OK) == 0) exe = p;
  if (exe == nullptr) {
    error_ = "danted not installed (scripts/deps.sh installs dante-server)";
    return false;
  }
  port_ = TestFreePort();
  const std::string conf = dir + "/danted.conf";
  const std::string log = dir + "/danted.log";
  const std::string pidFile = dir + "/danted.pid";
  {
    // The inner block closes the stream, and so flushes the file, before danted is spawned to read
    // it.
    std::ofstream f(conf, std::ios::trunc);
    f << "logoutput: " << log << "\n"
      << "internal: 127.0.0.1 port = " << port_ << "\n"
      << "external: 127.0.0.1\n"
      << "clientmethod: none\n"
      << "socksmethod: none\n";
    // Only root can switch to other users, so the user lines are left out for everyone else.
    if (::geteuid() == 0) f << "user.privileged: root\nuser.unprivileged: nobody\n";
    f << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
      << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 protocol: tcp }\n";
    if (!f) {
      error_ = "cannot write " + conf;
      return false;
    }
  }
  // argv needs writable char pointers, so the arguments live in local strings that must outlast
  // the spawn call.
  std::string a0 = exe, a1 = "-f", a3 = "-p", a5 = "-N", a6 = "1";
  char* argv[] = {a0.data(), a1.data(), const_cast<char*>(conf.c_str()), a3.data(),
                  const_cast<char*>(pidFile.c_str()), a5.data(), a6.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, exe, nullptr, nullptr, argv, environ) != 0) {
    error_ = "cannot start danted";
    return false;
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < end) {
    int st = 0;
    // This waitpid also reaps the ended child, so returning here needs no kill and the constructor
    // can try again with a new port.
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      error_ = "danted ended at start (see " + log + ")";
      return false;
    }
    if (CanConnect(port_)) {
      pid_ = pid;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  // Collects the killed child, so that it does not stay a zombie while the next attempt runs.
  Reap(pid, 5000);
  error_ = "danted did not listen within 15 s";
  return false;
}

void TestDanteProxy::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Together the two waits can hold the destructor for up to 15 s.
  if (!Reap(pid_, 10000)) {
    ::kill(pid_, SIGKILL);
    Reap(pid_, 5000);
  }
  pid_ = -1;
}
