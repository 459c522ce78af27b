// fake_service.cpp - a small service for the service manager's tests, built on
// the service side of the platform (pf_service.h) as the server is.
// Tests link it under a name of their own (argv[0] = P) and steer it with
// files beside it:
//   P.mode    key=value lines: start_wait=1 (stay START_PENDING until P.go
//             exists), fail=N (end the start with 1066 and code N),
//             accept=N (controls accepted while running, default 5),
//             ignore_shutdown=1, hang_interrogate=1 (the handler waits for
//             P.release), no_dispatcher=1 (exit at once), crash_start=1
//             (the process kills itself while START_PENDING), stop_hang=1
//             (a stop stays STOP_PENDING for good)
//   P.crash   created while running: the process kills itself
//   P.events  written by it: one line per event
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "platform/pf_service.h"

namespace {

std::string gSelf;
std::map<std::string, long> gMode;
tPfServiceStatusHandle gStatusHandle = nullptr;
std::mutex gMu;
std::condition_variable gCv;
bool gStop = false;                // guarded by gMu
PfServiceStatus gStatus;           // guarded by gMu
uint32_t gCheckpoint = 0;          // guarded by gMu

long Mode(const char* key, long dflt = 0) {
  auto it = gMode.find(key);
  return it == gMode.end() ? dflt : it->second;
}

bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool IsMainThread() { return ::syscall(SYS_gettid) == ::getpid(); }

void Event(const std::string& line) {
  std::string l = line + "\n";
  int fd = ::open((gSelf + ".events").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, l.data(), l.size());
  ::close(fd);
}

void ReadMode() {
  FILE* f = std::fopen((gSelf + ".mode").c_str(), "r");
  if (!f) return;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    char* eq = std::strchr(line, '=');
    if (!eq) continue;
    *eq = '\0';
    gMode[line] = std::strtol(eq + 1, nullptr, 0);
  }
  std::fclose(f);
}

// Reports state; pending states count their checkpoint up, as services do.
void Report(uint32_t state, uint32_t accepted, uint32_t hint, uint32_t win32 = 0,
            uint32_t specific = 0) {
  std::lock_guard<std::mutex> g(gMu);
  gStatus.currentState = state;
  gStatus.controlsAccepted = accepted;
  gStatus.waitHint = hint;
  gStatus.win32ExitCode = win32;
  gStatus.serviceSpecificExitCode = specific;
  bool pending = state != kPfServiceRunning && state != kPfServiceStopped && state != kPfServicePaused;
  gStatus.checkPoint = pending ? ++gCheckpoint : 0;
  int rc = PfServiceSetStatus(gStatusHandle, gStatus);
  if (rc != 0) Event("report failed " + std::to_string(-rc));
}

bool WaitFile(const std::string& p, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!Exists(p)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Handler(uint32_t control) {
  Event("control " + std::to_string(control) + " thread=" + (IsMainThread() ? "main" : "other"));
  switch (control) {
    case kPfServiceControlShutdown:
      if (Mode("ignore_shutdown")) return;
      [[fallthrough]];
    case kPfServiceControlStop: {
      Report(kPfServiceStopPending, kPfServiceAcceptStop | kPfServiceAcceptShutdown, 30000);
      if (Mode("stop_hang") && control == kPfServiceControlStop) return;
      std::lock_guard<std::mutex> g(gMu);
      gStop = true;
      gCv.notify_all();
      return;
    }
    case kPfServiceControlInterrogate:
      if (Mode("hang_interrogate")) WaitFile(gSelf + ".release", 20000);
      {
        std::lock_guard<std::mutex> g(gMu);
        PfServiceSetStatus(gStatusHandle, gStatus);
      }
      return;
    default:
      return;
  }
}

void ServiceMain(uint32_t argc, char** argv) {
  Event(std::string("main ") + (argc ? argv[0] : "?") + " thread=" + (IsMainThread() ? "main" : "other"));
  if (int rc = PfServiceRegisterCtrlHandler(argv[0], Handler, &gStatusHandle); rc != 0) {
    Event("register failed " + std::to_string(-rc));
    return;
  }
  Report(kPfServiceStartPending, 0, 3000);
  if (Mode("crash_start")) {
    Event("crash");
    ::kill(::getpid(), SIGKILL);
  }
  if (long code = Mode("fail")) {
    Report(kPfServiceStopped, 0, 0, kWinErrServiceSpecificError, uint32_t(code));
    Event("failed");
    return;
  }
  if (Mode("start_wait") && !WaitFile(gSelf + ".go", 30000)) Event("no go");
  Report(kPfServiceRunning, uint32_t(Mode("accept", kPfServiceAcceptStop | kPfServiceAcceptShutdown)), 0);
  Event("running");
  std::unique_lock<std::mutex> g(gMu);
  while (!gStop) {
    gCv.wait_for(g, std::chrono::milliseconds(10));
    if (Exists(gSelf + ".crash")) {
      Event("crash");
      ::kill(::getpid(), SIGKILL);
    }
  }
  g.unlock();
  Event("stopping");
  Report(kPfServiceStopped, 0, 0);
  Event("stopped");
}

}  // namespace

int main(int, char** argv) {
  gSelf = argv[0];
  ReadMode();
  Event("process " + std::to_string(::getpid()));
  if (Mode("no_dispatcher")) return 0;
  const PfServiceTableEntry table[] = {{"fake", ServiceMain}, {nullptr, nullptr}};
  int rc = PfServiceStartDispatcher(table);
  if (rc < 0) {
    std::printf("fake service: dispatcher failed: %d\n", -rc);
    Event("dispatcher failed " + std::to_string(-rc));
    return 3;
  }
  Event("dispatcher returned");
  return 0;
}
