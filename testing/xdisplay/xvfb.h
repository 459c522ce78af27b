// xvfb.h - a private X server for window tests: Xvfb on a display it picks
// itself (-displayfd), 24-bit, 96 dpi, with fontconfig pinned to DejaVu
// Sans so that text has the same size on every machine; and input through
// xdotool (XTEST), as a user's keyboard and mouse.
#pragma once

#include <string>
#include <vector>

#include "testing/spawn.h"

class TestXvfb {
 public:
  TestXvfb() = default;
  ~TestXvfb();   // ends the server
  TestXvfb(const TestXvfb&) = delete;
  TestXvfb& operator=(const TestXvfb&) = delete;

  // Starts Xvfb with its files (fonts.conf, font cache) in dir and waits
  // until it has named its display. Also sets DISPLAY and FONTCONFIG_FILE
  // of this process, so the test's own X calls see the same server and
  // fonts. False with *error on failure.
  bool Start(const std::string& dir, std::string* error);
  // ":N".
  const std::string& display() const { return display_; }
  // What a program started by the test needs: DISPLAY and FONTCONFIG_FILE.
  std::vector<std::string> Env() const;
  // Ends the server at once (SIGKILL): its clients lose their connection.
  void Kill();
  // Runs xdotool with args on this display; true when it exited 0 in time.
  bool Xdotool(const std::vector<std::string>& args, int timeoutMs = 10000) const;

  static constexpr int kWidth = 1280, kHeight = 1024;

 private:
  TestProcess server_;
  std::string display_, fontConfig_, dir_;
};
