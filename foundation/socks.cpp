// socks.cpp - connections through a SOCKS 4, 4a or 5 proxy (cSckConnect).
// Every reply is read to its exact length (the fixed part, then what its
// address type implies), so a reply that arrives in pieces works and the
// target's first bytes, which may follow in the same segment, stay in the
// socket for the caller.
#include <cstring>

#include "foundation/socket.h"
#include "foundation/sysinfo.h"

namespace {

constexpr uint32_t kHandshakeWaitMs = 3000;
constexpr uint8_t kSocks4Granted = 0x5A;

void PutPort(uint8_t* p, uint16_t port) {
  p[0] = uint8_t(port >> 8);
  p[1] = uint8_t(port);
}

int Socks4(cSckStd& t, uint32_t addr, bool resolved, const char* host, uint16_t port) {
  char user[64];
  if (!SysInfoUserName(user, sizeof user)) user[0] = 0;   // at most 63 characters
  size_t hostLen = resolved ? 0 : std::strlen(host);
  if (hostLen > 255) return -kSysErrSckBadHost;
  uint8_t req[8 + 6 + 64 + 256];
  size_t n = 0;
  req[n++] = 4;   // version
  req[n++] = 1;   // connect
  PutPort(req + n, port);
  n += 2;
  if (resolved) {
    std::memcpy(req + n, &addr, 4);   // already in network order
  } else {
    const uint8_t a4[4] = {0, 0, 0, 1};   // SOCKS 4a: the proxy resolves the name
    std::memcpy(req + n, a4, 4);
  }
  n += 4;
  std::memcpy(req + n, "WIN32:", 6);
  n += 6;
  size_t ul = std::strlen(user);
  std::memcpy(req + n, user, ul + 1);
  n += ul + 1;
  if (!resolved) {
    std::memcpy(req + n, host, hostLen + 1);
    n += hostLen + 1;
  }
  if (t.Send(req, uint32_t(n)) < 0) return -kSysErrSckProxySend;
  uint8_t reply[8];
  if (t.ReceiveAll(reply, sizeof reply) < 0) return -kSysErrSckProxyRecv;
  return reply[1] == kSocks4Granted ? 0 : -kSysErrSckSocks4;
}

int Socks5(cSckStd& t, uint32_t addr, bool resolved, const char* host, uint16_t port) {
  size_t hostLen = resolved ? 0 : std::strlen(host);
  if (hostLen > 255) return -kSysErrSckBadHost;
  const uint8_t greeting[3] = {5, 1, 0};   // one method: no authentication
  if (t.Send(greeting, sizeof greeting) < 0) return -kSysErrSckProxySend;
  uint8_t method[2];
  if (t.ReceiveAll(method, sizeof method) < 0) return -kSysErrSckProxyRecv;
  if (method[0] != 5 || method[1] != 0) return -kSysErrSckSocks5;

  uint8_t req[4 + 1 + 255 + 2];
  size_t n = 0;
  req[n++] = 5;
  req[n++] = 1;   // connect
  req[n++] = 0;
  if (resolved) {
    req[n++] = 1;   // IPv4 address
    std::memcpy(req + n, &addr, 4);
    n += 4;
  } else {
    req[n++] = 3;   // domain name
    req[n++] = uint8_t(hostLen);
    std::memcpy(req + n, host, hostLen);
    n += hostLen;
  }
  PutPort(req + n, port);
  n += 2;
  if (t.Send(req, uint32_t(n)) < 0) return -kSysErrSckProxySend;

  // Fixed part: version, reply, reserved, address type.
  uint8_t head[4];
  if (t.ReceiveAll(head, sizeof head) < 0) return -kSysErrSckProxyRecv;
  if (head[0] != 5 || head[1] != 0) return -kSysErrSckSocks5;
  uint8_t rest[255 + 2];
  uint32_t restLen = 0;
  switch (head[3]) {
    case 1: restLen = 4 + 2; break;    // IPv4 and port
    case 4: restLen = 16 + 2; break;   // IPv6 and port
    case 3: {                          // length byte, name, port
      uint8_t len = 0;
      if (t.ReceiveAll(&len, 1) < 0) return -kSysErrSckProxyRecv;
      restLen = uint32_t(len) + 2;
      break;
    }
    default: return -kSysErrSckSocks5;
  }
  if (t.ReceiveAll(rest, restLen) < 0) return -kSysErrSckProxyRecv;
  return 0;
}

}  // namespace

int cSckConnect::ConnectProxy(const char* host, uint16_t port, const char* proxyHost,
                              uint16_t proxyPort, int type) {
  if (!ready_) return -kSysErrSckNoLib;
  if (type != kSckProxySocks4 && type != kSckProxySocks4a && type != kSckProxySocks5)
    return -kSysErrSckProxyAddr;
  uint32_t proxyAddr = 0;
  if (Resolve(proxyHost, &proxyAddr) < 0) return -kSysErrSckProxyAddr;
  int rc = ConnectAddr(proxyAddr, proxyPort);
  if (rc < 0) return rc;
  rc = Handshake(host, port, type);
  if (rc < 0) Drop();
  return rc;
}

int cSckConnect::Handshake(const char* host, uint16_t port, int type) {
  if (host == nullptr || *host == 0) return -kSysErrSckBadHost;
  uint32_t addr = 0;
  bool resolved = Resolve(host, &addr) == 0;
  if (!resolved && type == kSckProxySocks4) return -kSysErrSckBadHost;
  // A borrowed stream socket carries the handshake. Its replies always
  // wait at most 3000 ms, whatever the kind, so a silent proxy cannot hang
  // the caller.
  cSckStd t(kind_ | kSckKindWait, socket_);
  t.SetWaitTimeout(kHandshakeWaitMs);
  int rc = type == kSckProxySocks5 ? Socks5(t, addr, resolved, host, port)
                                   : Socks4(t, addr, resolved, host, port);
  t.Detach();
  return rc;
}
