// xvfb.cpp - Xvfb and xdotool as real processes.
#include "testing/xdisplay/xvfb.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// Runs a private Xvfb and sends it input by starting xdotool. Start writes a font configuration,
// launches the server and reads the display number from a pipe; Env and Xdotool then use the names
// it stored, so they need a successful Start. Kill ends the server and serves the destructor and a
// failed Start as well.
constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kXdotool = "/usr/bin/xdotool";
constexpr const char* kDejaVuDir = "/usr/share/fonts/truetype/dejavu";

}  // namespace

TestXvfb::~TestXvfb() { Kill(); }

void TestXvfb::Kill() {
  // The check lets Kill be called again, as by the destructor after an explicit Kill.
  if (server_.running()) {
    server_.Signal(SIGKILL);
    server_.Wait(10000);
  }
}

bool TestXvfb::Start(const std::string& dir, std::string* error) {
  if (::access(kXvfb, X_OK) != 0 || ::access(kXdotool, X_OK) != 0) {
    *error = "Xvfb or xdotool missing (scripts/deps.sh installs xvfb and xdotool)";
    return false;
  }
  if (!std::filesystem::exists(kDejaVuDir)) {
    *error = "DejaVu fonts missing (scripts/deps.sh installs fonts-dejavu-core)";
    return false;
  }
  dir_ = dir;
  fontConfig_ = dir + "/fonts.conf";
  {
    std::ofstream f(fontConfig_, std::ios::trunc);
    // The strong assignment replaces whatever family a program asks for, so "sans-serif" too ends
    // up as DejaVu Sans.
    f << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
      << "  <dir>" << kDejaVuDir << "</dir>\n"
      << "  <cachedir>" << dir << "/fontcache</cachedir>\n"
      << "  <match target=\"pattern\"><edit name=\"family\" mode=\"assign\" binding=\"strong\">"
         "<string>DejaVu Sans</string></edit></match>\n"
      << "  <match target=\"pattern\"><edit name=\"dpi\" mode=\"assign\"><double>96</double>"
         "</edit></match>\n"
      << "</fontconfig>\n";
    if (!f) {
      *error = "cannot write " + fontConfig_;
      return false;
    }
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    *error = "pipe failed";
    return false;
  }
  // The pipe's write end is named to Xvfb by number. This process closes its own copy right after,
  // or the read below would never see end of file if the server died.
  const bool started = server_.Start(
      {kXvfb, "-displayfd", std::to_string(fds[1]), "-screen", "0",
       std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", "-dpi", "96",
       "-nolisten", "tcp", "-noreset"},
      {}, dir + "/xvfb.log", fds[1]);
  ::close(fds[1]);
  if (!started) {
    ::close(fds[0]);
    *error = "cannot start Xvfb";
    return false;
  }
  // The display number arrives as a line on the pipe.
  std::string num;
  // One limit of 20 seconds for the whole line: each poll gets only the time that is left.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (num.empty() || num.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    // Time used up must be caught before poll, which takes a negative timeout as "wait forever".
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
    char c;
    if (::read(fds[0], &c, 1) != 1) break;
    num += c;
  }
  ::close(fds[0]);
  // Digits without the newline may be a number cut short, so they are refused.
  if (num.empty() || num.back() != '\n') {
    *error = "Xvfb named no display (see " + dir + "/xvfb.log)";
    Kill();
    return false;
  }
  // "99\n" becomes ":99".
  num.pop_back();
  display_ = ":" + num;
  ::setenv("DISPLAY", display_.c_str(), 1);
  ::setenv("FONTCONFIG_FILE", fontConfig_.c_str(), 1);
  return true;
}

std::vector<std::string> TestXvfb::Env() const {
  return {"DISPLAY=" + display_, "FONTCONFIG_FILE=" + fontConfig_};
}

bool TestXvfb::Xdotool(const std::vector<std::string>& args, int timeoutMs) const {
  std::vector<std::string> argv{kXdotool};
  argv.insert(argv.end(), args.begin(), args.end());
  TestProcess p;
  if (!p.Start(argv, Env(), dir_ + "/xdotool.log")) return false;
  // A timeout must not look like exit code 0 here, since only 0 counts as success.
  return p.Wait(timeoutMs) == 0;
}
