// testserver.h - a server listener for the transport tests and the bench,
// in this process or in a child process of its own, with a manager hook of
// the tests: the database manager is a later part, so the requests that
// answer here are the test's.
//   'P'  echo, as the manager's: reply length = value held to 32..2072,
//        value = A (so a reply shows the A the server saw)
//   'O'  the connection's CRC mode becomes A (SrvConSetCrcMode)
//   'F'  reply, then close;  'X' close without a reply
//   'C'  value = the connections in the table
//   'I'  value = this connection's table index, value2 = its kind
//   'W'  an interim reply "waiting", one "wait ended", then the reply
//   'E'  an aborting error with no session (the manager path has none)
//   anything else: status 19
// The named objects and the server's log live in the given directory; TCP
// listens on a free port of 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <fstream>
#include <string>

#include "foundation/thread.h"
#include "server/connection.h"
#include "srvcore/errlog.h"
#include "srvcore/reqheader.h"
#include "testing/child.h"

inline int TestManagerHook(SrvSession* s) {
  SrvReqHeader* h = SrvHdr(s->con.msg);
  h->status = 0;
  switch (h->command) {
    case 'P': {
      uint32_t n = SrvBe32(h->value);
      h->length = n < 32 ? 32 : n > 2072 ? 2072 : n;
      h->value = SrvBe32(h->a);
      return 0;
    }
    case 'O':
      SrvConSetCrcMode(s, h->a);
      h->length = 32;
      return 0;
    case 'F':
      h->length = 32;
      return 1;
    case 'X':
      return 2;
    case 'C':
      h->value = SrvBe32(uint32_t(SrvConCount()));
      h->length = 32;
      return 0;
    case 'I':
      h->value = SrvBe32(uint32_t(SrvConIndex(s)));
      h->value2 = SrvBe32(s->con.kind);
      h->length = 32;
      return 0;
    case 'W':
      SrvConSendInterim(s, 1);
      SrvConSendInterim(s, 0);
      h->length = 32;
      return 0;
    case 'E':
      SrvLogErrorArgs(nullptr, 0x10330212, h->command, -1);   // ends the request loop
      return 0;
    default:
      h->length = 32;
      h->status = SrvBe16(19);
      return 0;
  }
}

// Sets up this process as the server of dir: the log, the transports'
// place, the test's hook.
inline void TestServerSetup(const std::string& dir) {
  SrvSetServerDir(dir.c_str());
  SrvTransportConfig t;
  t.tcpPort = 0;
  t.tcpAddr = htonl(INADDR_LOOPBACK);
  t.objectDir = dir.c_str();
  SrvConSetTransportConfig(t);
  SrvConSetManagerHook(TestManagerHook);
}

// Exit codes of the child.
inline constexpr int kTestServerNoListener = 10;

// The server in a child process, forked from the test's main thread before
// it starts threads of its own.
class TestServer {
 public:
  explicit TestServer(std::string dir) : dir_(std::move(dir)) {}

  // Starts it and waits until it listens: true; false when the child ended
  // first (its exit code is then in code()).
  bool Start() {
    std::remove(PortFile().c_str());
    child_ = TestStartChild([this] {
      TestServerSetup(dir_);
      SrvConListener* l = SrvConListenerCreate(nullptr);
      if (l == nullptr) return kTestServerNoListener;
      {
        std::ofstream f(PortFile() + ".new");
        f << SrvConTcpPort() << "\n";
      }
      std::rename((PortFile() + ".new").c_str(), PortFile().c_str());
      TestChildReady();
      TestChildWaitGo(600000);
      SrvConListenerDestroy(l);
      return 0;
    });
    if (!child_.WaitReady(20000)) {
      code_ = child_.Wait(20000);
      return false;
    }
    std::ifstream f(PortFile());
    f >> port_;
    return port_ != 0;
  }

  // Destroys the listener (closing every connection) and waits for the
  // child: its exit code, -1 when it did not end within timeoutMs.
  int Stop(int timeoutMs = 60000) {
    child_.Go();
    return code_ = child_.Wait(timeoutMs);
  }
  int Kill() { return code_ = child_.Kill(); }
  int code() const { return code_; }
  uint16_t port() const { return port_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string PortFile() const { return dir_ + "/port"; }
  std::string dir_;
  TestChild child_;
  uint16_t port_ = 0;
  int code_ = -2;
};
