// smtpserver.cpp - starting and stopping the test SMTP server.
#include "testing/smtpserver.h"

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Handed to posix_spawn, so the server runs with the test's own environment.
extern char** environ;

namespace {

// Debian's interpreter, which has python3-aiosmtpd; not whatever is first on PATH.
const char kPython[] = "/usr/bin/python3";

// Collects the ended child so that no zombie stays. ECHILD means there is nothing left to collect
// and counts as done. The state is looked at before the deadline, so a timeoutMs of 0 still checks
// once.
bool Reap(pid_t pid, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// A missing file and an empty one both give "", which the constructor relies on while it waits for
// the port file.
std::string TestReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Starts the script with dir as its argument and waits until it has written its port to smtp.port.
// pid_ is set only on that success; the other paths leave the reason in error_ and no child for
// the destructor to stop.
TestSmtpServer::TestSmtpServer(const std::string& dir) : dir_(dir) {
  if (::access(kPython, X_OK) != 0) {
    error_ = "no /usr/bin/python3";
    return;
  }
  std::string a0 = kPython, a1 = T52_SMTP_SCRIPT;
  char* argv[] = {a0.data(), a1.data(), dir_.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, kPython, nullptr, nullptr, argv, environ) != 0) {
    error_ = "cannot start " + a1;
    return;
  }
  const std::string portFile = dir_ + "/smtp.port";
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    int st = 0;
    // Checked before the port file, so the port of a server that has already ended is not taken.
    // This waitpid also collects the child.
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      error_ = "the SMTP server ended at start (is python3-aiosmtpd installed? scripts/deps.sh)";
      return;
    }
    std::string text = TestReadFile(portFile);
    if (!text.empty()) {
      port_ = uint16_t(std::stoi(text));
      pid_ = pid;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  Reap(pid, 5000);
  error_ = "the SMTP server did not listen within 20 s";
}

// Asks with SIGTERM first and kills only after 10 s, so the server has time to end by itself.
TestSmtpServer::~TestSmtpServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!Reap(pid_, 10000)) {
    ::kill(pid_, SIGKILL);
    Reap(pid_, 5000);
  }
}

// The rename replaces the old file in one step, so a reader sees either the old or the new text,
// not half of one. The inner block closes the stream first, which writes out its buffer.
void TestSmtpServer::SetConfig(const std::string& json) {
  const std::string tmp = dir_ + "/smtp.json.tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << json;
  }
  std::rename(tmp.c_str(), (dir_ + "/smtp.json").c_str());
}

// Mails are numbered from 1, each with a directory of its own.
bool TestSmtpServer::WaitMail(int n, int timeoutMs) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const std::string path = dir_ + "/mail-" + std::to_string(n);
  for (;;) {
    if (IsDir(path)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Counts up to the first gap: with mail-1, mail-2 and mail-4 the result is 2.
int TestSmtpServer::MailCount() const {
  int n = 0;
  while (IsDir(dir_ + "/mail-" + std::to_string(n + 1))) ++n;
  return n;
}

std::string TestSmtpServer::MailFile(int n, const std::string& name) const {
  return TestReadFile(dir_ + "/mail-" + std::to_string(n) + "/" + name);
}

std::string TestSmtpServer::Events() const { return TestReadFile(dir_ + "/events.txt"); }

// Compares whole lines, so a line that merely contains the text does not count.
int TestSmtpServer::CountEvents(const std::string& line) const {
  std::istringstream s(Events());
  int n = 0;
  for (std::string l; std::getline(s, l);)
    if (l == line) ++n;
  return n;
}
