// tcppeer.h - a TCP peer on 127.0.0.1 for socket tests.
// Listens on a free port and serves each accepted connection with the
// handler in a thread of its own. Stopping shuts the listener and every
// open connection down (so blocked handlers return) and waits for the
// handlers with a deadline; a handler that does not end aborts the test
// program instead of hanging it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

class TestTcpPeer {
 public:
  // The handler owns nothing: the peer closes fd after the handler returns.
  using Handler = std::function<void(int fd)>;

  explicit TestTcpPeer(Handler handler);
  ~TestTcpPeer();   // Stop
  TestTcpPeer(const TestTcpPeer&) = delete;
  TestTcpPeer& operator=(const TestTcpPeer&) = delete;

  uint16_t port() const { return port_; }
  int accepted() const;   // connections accepted so far
  void Stop();

  // Echoes every byte until the client closes.
  static Handler Echo();

 private:
  void AcceptLoop();

  Handler handler_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptThread_;
  mutable std::mutex mu_;
  std::condition_variable done_;
  std::set<int> open_;   // connections being served; guarded by mu_
  int running_ = 0;      // handler threads alive; guarded by mu_
  int accepted_ = 0;     // guarded by mu_
  bool stopping_ = false;
};

// Blocking helpers on a raw descriptor, each with a deadline.
// Sends all of data (MSG_NOSIGNAL); false on failure.
bool TestSendAll(int fd, const std::string& data);
// Receives exactly n bytes within timeoutMs; fewer when the peer closed or
// the time ran out.
std::string TestRecvExact(int fd, size_t n, int timeoutMs = 10000);
// Receives until the peer closes or timeoutMs runs out.
std::string TestRecvToEnd(int fd, int timeoutMs = 10000);
// Receives until the text ends with a NUL byte (or n bytes came).
std::string TestRecvUntilNul(int fd, size_t max, int timeoutMs = 10000);
// A port on 127.0.0.1 that was free a moment ago.
uint16_t TestFreePort();
// A port on 127.0.0.1 where nothing listens (bound, never listened).
// The returned descriptor keeps it reserved; close it when done.
int TestClosedPort(uint16_t* port);
