// child.cpp - fork-based child processes for tests.
#include "testing/child.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace {
// Forks test children and links each to its parent by two pipes, one for a ready byte and one for
// a go byte. The parent's ends live in the TestChild; the child's ends go into these two globals,
// which TestChildReady and TestChildWaitGo use. Wait keeps the result once the child is reaped,
// and later calls return it.
int gChildReadyFd = -1;
int gChildGoFd = -1;

// When the other side has closed its end, poll wakes up and read returns 0, so the result is false
// before the timeout. An interrupted poll starts again with the full time.
bool PollRead(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do rc = ::poll(&p, 1, timeoutMs); while (rc < 0 && errno == EINTR);
  if (rc <= 0) return false;
  char c;
  ssize_t n;
  do n = ::read(fd, &c, 1); while (n < 0 && errno == EINTR);
  return n == 1;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}
}  // namespace

TestChild::TestChild(TestChild&& o) noexcept { *this = std::move(o); }

TestChild& TestChild::operator=(TestChild&& o) noexcept {
  // Swapping passes this object's former child to o, whose destructor then kills and reaps it if
  // needed.
  std::swap(pid_, o.pid_);
  std::swap(readyFd_, o.readyFd_);
  std::swap(goFd_, o.goFd_);
  std::swap(status_, o.status_);
  return *this;
}

TestChild::~TestChild() {
  if (pid_ > 0 && status_ == -2) Kill();
  CloseFd(readyFd_);
  CloseFd(goFd_);
}

bool TestChild::WaitReady(int timeoutMs) { return PollRead(readyFd_, timeoutMs); }

void TestChild::Go() {
  char c = 'g';
  if (goFd_ >= 0) (void)!::write(goFd_, &c, 1);
}

int TestChild::Wait(int timeoutMs) {
  if (status_ != -2) return status_;
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child ended by SIGKILL gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0 && errno != EINTR) return -1;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    long ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    // status_ stays -2 on a timeout, so the child can still be waited for or killed.
    if (ms >= timeoutMs) return -1;
    ::usleep(2000);
  }
}

int TestChild::Kill() {
  if (status_ != -2) return status_;
  ::kill(pid_, SIGKILL);
  return Wait(30000);
}

TestChild TestStartChild(std::function<int()> body) {
  int ready[2], go[2];
  TestChild c;
  if (::pipe(ready) != 0) return c;
  if (::pipe(go) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return c;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    gChildReadyFd = ready[1];
    gChildGoFd = go[0];
    int rc = 1;
    // An exception must not unwind into the child's copy of the caller's code, so it ends as exit
    // code 99.
    try {
      rc = body();
    } catch (...) {
      rc = 99;
    }
    ::_exit(rc);
  }
  ::close(ready[1]);
  ::close(go[0]);
  c.pid_ = pid;
  c.readyFd_ = ready[0];
  c.goFd_ = go[1];
  return c;
}

void TestChildReady() {
  char c = 'r';
  if (gChildReadyFd >= 0) (void)!::write(gChildReadyFd, &c, 1);
}

bool TestChildWaitGo(int timeoutMs) { return PollRead(gChildGoFd, timeoutMs); }

int TestRunInChild(std::function<int()> body, int timeoutMs) {
  TestChild c = TestStartChild(std::move(body));
  int rc = c.Wait(timeoutMs);
  // rc stays -1, so the caller sees the timeout and not the result of the kill.
  if (rc == -1) c.Kill();
  return rc;
}

uint64_t TestResidentKb(pid_t pid) {
  std::ifstream f(pid == 0 ? std::string("/proc/self/status")
                           : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}
