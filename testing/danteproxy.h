// danteproxy.h - a real SOCKS 4 and 5 proxy (Debian's danted) for tests.
// Runs danted on 127.0.0.1 with a free port and its own configuration file
// in the given directory (no authentication, connects to 127.0.0.0/8 only)
// for the life of the object; stopping sends SIGTERM and waits with a
// deadline, then SIGKILL.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

class TestDanteProxy {
 public:
  explicit TestDanteProxy(const std::string& dir);
  ~TestDanteProxy();
  TestDanteProxy(const TestDanteProxy&) = delete;
  TestDanteProxy& operator=(const TestDanteProxy&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& error() const { return error_; }   // why it did not start
  uint16_t port() const { return port_; }

 private:
  bool StartOnce(const std::string& dir);
  void Stop();

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string error_;
};
