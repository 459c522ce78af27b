// tcppeer.cpp - the TCP test peer and raw descriptor helpers.
#include "testing/tcppeer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Clamped to 0 because poll takes a negative timeout as no limit.
int MsLeft(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : int(left);
}

// Waits for readability until end: true when readable (or hung up).
bool WaitIn(int fd, Clock::time_point end) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The time left is worked out anew after each EINTR, so signals do not stretch the deadline.
    int rc = ::poll(&p, 1, MsLeft(end));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Binds without listening: TestTcpPeer adds the listen, while TestClosedPort relies on its
// absence. *port is written only on success.
int ListenLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The zeroed sin_port asks the system for a free port, which getsockname then reads back.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

}  // namespace

TestTcpPeer::TestTcpPeer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ListenLoopback(&port_);
  // Listening starts before the accept thread, so clients can connect as soon as the constructor
  // returns.
  if (listenFd_ < 0 || ::listen(listenFd_, 256) != 0) {
    std::fprintf(stderr, "TestTcpPeer: cannot listen on 127.0.0.1\n");
    std::abort();
  }
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

TestTcpPeer::~TestTcpPeer() { Stop(); }

int TestTcpPeer::accepted() const {
  std::lock_guard<std::mutex> g(mu_);
  return accepted_;
}

void TestTcpPeer::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;   // shut down
    }
    std::unique_lock<std::mutex> g(mu_);
    // A connection that arrives once Stop has begun is closed unserved; the loop goes on until the
    // listener's shutdown makes accept fail.
    if (stopping_) {
      ::close(fd);
      continue;
    }
    // Entered under the lock before the thread exists, so Stop sees each connection it has to shut
    // down and wait for.
    ++accepted_;
    ++running_;
    open_.insert(fd);
    g.unlock();
    std::thread([this, fd] {
      handler_(fd);
      // Erase and close share one lock, so Stop cannot shut down a descriptor number that was
      // already closed and reused. The thread is detached; running_ takes the place of a join.
      std::lock_guard<std::mutex> g2(mu_);
      open_.erase(fd);
      ::close(fd);
      if (--running_ == 0) done_.notify_all();
    }).detach();
  }
}

void TestTcpPeer::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Lets the destructor follow an explicit Stop without joining twice.
    if (stopping_) return;
    stopping_ = true;
    // Shutdown wakes a handler blocked in recv but leaves the descriptor open; its own thread
    // closes it.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();   // accept returns at once after the shutdown
  ::close(listenFd_);
  std::unique_lock<std::mutex> g(mu_);
  // Waiting releases mu_, which the handlers need in order to finish.
  if (!done_.wait_for(g, std::chrono::seconds(20), [this] { return running_ == 0; })) {
    std::fprintf(stderr, "TestTcpPeer: %d handlers did not end\n", running_);
    std::abort();
  }
}

TestTcpPeer::Handler TestTcpPeer::Echo() {
  return [](int fd) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (!TestSendAll(fd, std::string(buf, size_t(n)))) return;
    }
  };
}

bool TestSendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send may take only part of the data; the next round goes on from off.
    off += size_t(n);
  }
  return true;
}

std::string TestRecvExact(int fd, size_t n, int timeoutMs) {
  // One deadline for the whole call, not for each recv.
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    if (!WaitIn(fd, end)) break;
    // Never asks for more than is missing, so later bytes stay in the socket: for n = 5000, at
    // most 4096 and, after a full read, 904.
    size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
    ssize_t r = ::recv(fd, buf, want, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, size_t(r));
  }
  return out;
}

std::string TestRecvToEnd(int fd, int timeoutMs) {
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string out;
  char buf[4096];
  for (;;) {
    if (!WaitIn(fd, end)) break;
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, size_t(r));
  }
  return out;
}

std::string TestRecvUntilNul(int fd, size_t max, int timeoutMs) {
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string out;
  // Reads single bytes so that nothing behind the NUL is consumed. The NUL is part of the result,
  // and the empty test guards back().
  while (out.size() < max && (out.empty() || out.back() != '\0')) {
    if (!WaitIn(fd, end)) break;
    char c;
    ssize_t r = ::recv(fd, &c, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.push_back(c);
  }
  return out;
}

uint16_t TestFreePort() {
  uint16_t port = 0;
  int fd = ListenLoopback(&port);
  // Closing frees the port for the caller, but also for any other process. On failure the result
  // is 0.
  if (fd >= 0) ::close(fd);
  return port;
}

int TestClosedPort(uint16_t* port) { return ListenLoopback(port); }
