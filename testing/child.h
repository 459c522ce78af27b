// child.h - running test code in a child process.
// Used where a behaviour only shows between processes: share modes, locks
// held by another process, named objects left behind by a killed process.
// Fork happens before the child touches anything the parent's threads hold,
// so call these from the test's main thread with no other threads running.
#pragma once

#include <cstdint>
#include <functional>
#include <sys/types.h>

// A child started by TestStartChild. The child can say "ready" once (after it
// took its lock, created its object...) and the parent waits for that.
class TestChild {
 public:
  TestChild() = default;
  TestChild(TestChild&& o) noexcept;
  TestChild& operator=(TestChild&& o) noexcept;
  ~TestChild();   // kills a child that is still running, and reaps it

  // Waits until the child called TestChildReady; false after timeoutMs or
  // when the child ended first.
  bool WaitReady(int timeoutMs = 10000);
  // Sends a byte that the child receives with TestChildWaitGo.
  void Go();
  // Waits for the child's exit: its exit code, 128 + signal number when it
  // was killed, -1 after timeoutMs.
  int Wait(int timeoutMs = 30000);
  // SIGKILL, then reaps; returns what Wait returns.
  int Kill();
  pid_t pid() const { return pid_; }

 private:
  friend TestChild TestStartChild(std::function<int()> body);
  pid_t pid_ = -1;
  int readyFd_ = -1;   // child -> parent
  int goFd_ = -1;      // parent -> child
  int status_ = -2;    // -2 = not reaped yet
};

// Forks; the child runs body and exits with its result (_exit, so no static
// destructors or gtest reports run twice).
TestChild TestStartChild(std::function<int()> body);

// Inside the child: tell the parent it is ready / wait for the parent's Go
// (false when the parent went away or timeoutMs ran out).
void TestChildReady();
bool TestChildWaitGo(int timeoutMs = 30000);

// Runs body in a child and returns what TestChild::Wait returns.
int TestRunInChild(std::function<int()> body, int timeoutMs = 30000);

// The resident set of process pid (0: this one) in KB; 0 when unknown.
uint64_t TestResidentKb(pid_t pid = 0);
