// tcptrans.cpp - the TCP transport.
// Owns: the listening socket (closed by the stop once the accept thread has
// ended: a close by the thread itself could hand its descriptor number to
// another socket while the stop still shuts it down), the accept thread and
// its running flag.
// A connection's transport is closed once (its closeOnce flag) by a
// shutdown, which needs no lock: only the connection thread closes the
// descriptor, after the record has left the table.
// The accept thread is woken for the stop by a shutdown of the listening
// socket: a close from another thread would leave accept() blocked on Linux
// and could hand the descriptor number to someone else meanwhile.
#include "server/tcptrans.h"

#include <atomic>
#include <cstring>
#include <new>

#include "foundation/thread.h"
#include "platform/pf_socket.h"
#include "srvcore/abort.h"

struct SrvTcpTransport {
  SrvConListener* listener = nullptr;
  tSysSocket listen = kSysNoSocket;
  uint16_t port = 0;
  std::atomic<bool> running{false};   // the accept thread has not ended yet
};

namespace {
constexpr uint32_t kAcceptStack = 4 * 1024;
// As many as the connection table holds: Linux drops a connect silently
// while the accept queue is full (the client only retries after a second),
// where Windows refuses it at once, so a burst must fit into the queue.
constexpr int kBacklog = kSrvConMax;
constexpr int kOptions = kSckKindLinger | kSckKindNoDelay;   // with reuse-address and keep-alive

// Clears the running flag however the thread leaves.
struct RunningGuard {
  std::atomic<bool>& flag;
  ~RunningGuard() { flag.store(false); }
};

uint32_t AcceptThread(void* arg) {
  auto* t = static_cast<SrvTcpTransport*>(arg);
  RunningGuard running{t->running};
  SysThreadSetName("T52 TCP accept");
  for (;;) {
    int fd = PfSckAccept(t->listen);
    if (fd < 0) break;   // shut down by the stop, or broken
    PfSckSetOptions(fd, kOptions);
    uint32_t peer = 0;
    PfSckPeerAddr(fd, &peer, nullptr);
    if (SrvConCreate(t->listener, kSrvConTcp, fd, peer) == nullptr) PfSckClose(fd);
  }
  return 0;
}

// Reads exactly n bytes: 1, or 0 when the peer closed or the read failed.
int ReadExact(tSysSocket s, uint8_t* p, uint32_t n) {
  while (n > 0) {
    int r = PfSckRecv(s, p, n);
    if (r <= 0) return 0;
    p += r;
    n -= uint32_t(r);
  }
  return 1;
}
}  // namespace

int SrvTcpStart(SrvConListener* l, const SrvTransportConfig& config) {
  auto* t = new (std::nothrow) SrvTcpTransport;
  if (t == nullptr) return 0;
  t->listener = l;
  int fd = PfSckOpenStream();
  bool ok = fd >= 0;
  if (ok) {
    PfSckSetOptions(fd, kOptions);
    ok = PfSckBind(fd, config.tcpAddr, config.tcpPort) == 0 && PfSckListen(fd, kBacklog) == 0 &&
         PfSckLocalAddr(fd, nullptr, &t->port) == 0;
  }
  if (ok) {
    t->listen = fd;
    t->running.store(true);   // before the thread exists, so a stop never misses it
    ok = SrvThreadStart(AcceptThread, kAcceptStack, t, 0, nullptr) == 1;
    if (!ok) t->running.store(false);
  }
  if (!ok) {
    if (fd >= 0) PfSckClose(fd);
    delete t;
    return 0;
  }
  l->tcp = t;
  return 1;
}

void SrvTcpStop(SrvConListener* l) {
  SrvTcpTransport* t = l->tcp;
  if (t == nullptr) return;
  if (t->running.load()) PfSckShutdown(t->listen);
  while (t->running.load()) SysSleep(20);
  if (t->listen != kSysNoSocket) PfSckClose(t->listen);
  t->listen = kSysNoSocket;
}

void SrvTcpCleanup(SrvConListener* l) {
  SrvTcpTransport* t = l->tcp;
  if (t == nullptr) return;
  delete t;
  l->tcp = nullptr;
}

uint16_t SrvTcpPort(const SrvConListener* l) { return l->tcp ? l->tcp->port : 0; }

// One receive takes whatever has arrived, up to the buffer's size: a
// request is mostly there whole, so it costs one call. Bytes past the
// request are the next one's and wait in the carry for the next receive.
int SrvTcpReceive(SrvSession* s, uint8_t* dst) {
  SrvConRec& c = s->con;
  tSysSocket fd = c.sock;
  uint32_t have = 0;
  if (c.tcpCarryLen) {
    have = c.tcpCarryLen;
    std::memcpy(dst, c.tcpCarry, have);
    c.tcpCarryLen = 0;
  }
  while (have < 4) {
    int r = PfSckRecv(fd, dst + have, kSrvTcpMsgMax - have);
    if (r <= 0) return 0;
    have += uint32_t(r);
  }
  SrvReqHeader* h = SrvHdr(dst);
  const uint32_t len = SrvBe32(h->length);
  // Too short for a header or too long for the buffer: the rest is never
  // read, the connection closes.
  if (len < kSrvHeaderSize || len > kSrvTcpMsgMax) return 0;
  if (have < len && !ReadExact(fd, dst + have, len - have)) return 0;
  if (have > len) {
    if (!c.tcpCarry) c.tcpCarry = new (std::nothrow) uint8_t[kSrvTcpMsgMax];
    if (!c.tcpCarry) return 0;
    c.tcpCarryLen = have - len;
    std::memcpy(c.tcpCarry, dst + len, c.tcpCarryLen);
  }
  h->length = len;
  return 1;
}

void SrvTcpRelease(SrvSession* s) {
  delete[] s->con.tcpCarry;
  s->con.tcpCarry = nullptr;
  s->con.tcpCarryLen = 0;
}

int SrvTcpSend(SrvSession* s, const uint8_t* msg, uint32_t len) {
  while (len > 0) {
    int w = PfSckSend(s->con.sock, msg, len);
    if (w <= 0) return 0;
    msg += w;
    len -= uint32_t(w);
  }
  return 1;
}

void SrvTcpWake(SrvSession* s) { PfSckShutdown(s->con.sock); }
