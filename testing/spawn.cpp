// spawn.cpp - fork and exec with a prepared environment.
#include "testing/spawn.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

// Runs a child process through fork and execve and follows it with two values: pid_ and status_,
// which stays -2 until Wait reaps the child. Ended is a Wait without delay, and Signal and the
// destructor act only while both values say the child runs. Two free functions prepare a server
// directory and read CPU time from /proc.
extern char** environ;

namespace {

// Exit code 3 gives 3; death by SIGKILL (9) gives 137.
int Decode(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

}  // namespace

// The source gives up the pid, so only one object kills and reaps the child.
TestProcess::TestProcess(TestProcess&& o) noexcept : pid_(o.pid_), status_(o.status_) {
  o.pid_ = -1;
}

TestProcess& TestProcess::operator=(TestProcess&& o) noexcept {
  if (this != &o) {
    this->~TestProcess();
    pid_ = o.pid_;
    status_ = o.status_;
    o.pid_ = -1;
  }
  return *this;
}

TestProcess::~TestProcess() {
  // Once Wait has reaped the child, its pid may belong to another process and must not be
  // signalled.
  if (running()) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  pid_ = -1;
}

bool TestProcess::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const std::string& outFile, int keepFd) {
  if (argv.empty()) return false;
  // Everything the child needs is made before the fork.
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  for (const std::string& kv : env) {
    const size_t eq = kv.find('=');
    const std::string name = kv.substr(0, eq);
    for (size_t i = 0; i < envs.size();) {
      // Comparing with the "=" included lets "A" remove "A=1" but keep "AB=1".
      if (envs[i].compare(0, name.size() + 1, name + "=") == 0)
        envs.erase(envs.begin() + long(i));
      else
        ++i;
    }
    if (eq != std::string::npos) envs.push_back(kv);
  }
  // These pointers lead into envs and args, which must not change from here on.
  std::vector<char*> ev, av;
  for (std::string& s : envs) ev.push_back(s.data());
  ev.push_back(nullptr);
  std::vector<std::string> args = argv;
  for (std::string& s : args) av.push_back(s.data());
  av.push_back(nullptr);
  const std::string out = outFile.empty() ? "/dev/null" : outFile;

  // True means only that the fork worked; a failed execve shows up as exit code 127 in Wait.
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (fd > 2) ::close(fd);
    }
    const int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0 && in != 0) ::dup2(in, 0), ::close(in);
    // Clears close-on-exec, or execve would close keepFd.
    if (keepFd >= 0) ::fcntl(keepFd, F_SETFD, 0);
    // The signal mask survives execve, so signals blocked in the caller would stay blocked in the
    // program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(av[0], av.data(), ev.data());
    ::_exit(127);
  }
  pid_ = pid;
  status_ = -2;
  return true;
}

int TestProcess::Wait(int timeoutMs) {
  if (status_ != -2) return status_;
  if (pid_ <= 0) return -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int st = 0;
    // Polling before looking at the deadline gives Wait(0) one real check, which Ended needs.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = Decode(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool TestProcess::Ended() { return Wait(0) != -1; }

int TestProcess::Signal(int sig) { return running() ? ::kill(pid_, sig) : -1; }

TestServerDir TestMakeServerDir(const std::string& root, const std::string& program) {
  namespace fs = std::filesystem;
  TestServerDir d{root + "/srv", root + "/named", root + "/srv/" +
                                                      fs::path(program).filename().string()};
  std::error_code ec;
  fs::create_directories(d.srv, ec);
  if (!ec) fs::create_directories(d.named, ec);
  if (!ec) fs::copy_file(program, d.exe, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(d.exe, fs::perms::owner_all, fs::perm_options::add, ec);
  if (ec) return TestServerDir{};
  return d;
}

long TestCpuTicks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name, field 2, may itself contain spaces and parentheses; after the last ")" and a
  // space comes field 3.
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}
