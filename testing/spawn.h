// spawn.h - a program run by a test: its own environment additions, its
// standard output and error in files, its exit awaited with a deadline.
// The process is killed and reaped when the object goes.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class TestProcess {
 public:
  TestProcess() = default;
  TestProcess(TestProcess&& o) noexcept;
  TestProcess& operator=(TestProcess&& o) noexcept;
  ~TestProcess();   // SIGKILL when still running, then reaped

  // Starts argv[0] (a path) with argv, the environment of this process with
  // env ("NAME=value" sets, "NAME" alone removes) applied, and stdout and
  // stderr appended to outFile (none: /dev/null). keepFd (>= 0) stays open
  // in the child under its own number. False when it could not be started.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
             const std::string& outFile = "", int keepFd = -1);
  // Waits for the exit: its exit code, 128 + signal when killed, -1 after
  // timeoutMs (the process keeps running).
  int Wait(int timeoutMs = 30000);
  // True once it has ended (reaps it).
  bool Ended();
  int Signal(int sig);
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && status_ == -2; }

 private:
  pid_t pid_ = -1;
  int status_ = -2;   // -2 = not reaped
};

// CPU time (user + system) pid has used, in clock ticks (sysconf
// _SC_CLK_TCK per second); -1 when it cannot be read.
long TestCpuTicks(pid_t pid);

// A server directory of a test's own: root/srv holding a copy of program
// (the server finds its files beside its program, and a link would resolve
// back) and root/named for its named objects (T52_NAMED_DIR). Empty paths
// when it could not be made.
struct TestServerDir {
  std::string srv, named, exe;
};
TestServerDir TestMakeServerDir(const std::string& root, const std::string& program);
