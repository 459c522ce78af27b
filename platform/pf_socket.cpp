// pf_socket.cpp - IPv4 sockets on Linux.
// Every failure path returns the socket code its call stands for; errno is
// read nowhere else for sockets. Descriptors are close-on-exec, so a child
// started by the server never keeps a connection open.
#include "platform/pf_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "platform/pf_clock.h"

namespace {

// Builds the address that connect, bind and sendto take. addr is copied untouched because callers
// already hold it in network order, while port arrives in host order and is swapped here: port 80
// (0x0050) goes in as the bytes 00 50.
sockaddr_in MakeAddr(uint32_t addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;
  sa.sin_port = htons(port);
  return sa;
}

void CopyText(char* buf, size_t size, const char* text) {
  if (buf == nullptr || size == 0) return;
  size_t n = std::strlen(text);
  if (n >= size) n = size - 1;
  std::memcpy(buf, text, n);
  buf[n] = 0;
}

// Reads the flags first so that only O_NONBLOCK changes and the other status flags survive.
bool SetBlocking(int fd, bool blocking) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) return false;
  fl = blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, fl) == 0;
}

// poll on one descriptor with a deadline that survives signals.
// Returns the revents (> 0), 0 on time-out, -1 on failure.
int PollOne(int fd, short events, int32_t timeoutMs) {
  // The deadline is fixed once, so a signal that restarts poll cannot stretch the total wait. For
  // a negative time-out end is never read.
  uint64_t end = timeoutMs < 0 ? 0 : PfMonotonicNs() + uint64_t(timeoutMs) * 1000000ull;
  for (;;) {
    int wait = -1;
    if (timeoutMs >= 0) {
      uint64_t now = PfMonotonicNs();
      // Rounds up to whole milliseconds: 1,500,000 ns left gives 2 ms. Rounding down would turn
      // the last fraction into a poll of 0 ms and report the time-out too early.
      wait = now >= end ? 0 : int((end - now + 999999) / 1000000);
    }
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, wait);
    // May hold POLLERR, POLLHUP or POLLNVAL although nobody asked for them, so a positive result
    // does not by itself mean success.
    if (rc > 0) return p.revents;
    if (rc == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Waits for a connect in progress to finish: true when it connected.
bool FinishConnect(int fd, int32_t timeoutMs) {
  // A refused connect makes the socket writable too, so POLLOUT only says that the attempt is
  // over; SO_ERROR below tells how it ended.
  int ev = PollOne(fd, POLLOUT, timeoutMs);
  if (ev <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
  return err == 0;
}

// Shared by the local and peer queries. Either out pointer may be null, and neither is written on
// failure.
int AddrOf(bool peer, tSysSocket s, uint32_t* addr, uint16_t* port) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int rc = peer ? ::getpeername(s, reinterpret_cast<sockaddr*>(&sa), &len)
                : ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  if (rc != 0 || sa.sin_family != AF_INET) return -kSysErrSckAddrQuery;
  if (addr) *addr = sa.sin_addr.s_addr;
  if (port) *port = ntohs(sa.sin_port);
  return 0;
}

}  // namespace

int PfSckOpenStream() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  return fd < 0 ? -kSysErrSckNoSocket : fd;
}

void PfSckSetOptions(tSysSocket s, int kind) {
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  // Without the linger bit the close is the ordinary graceful one: queued
  // data still goes out after close returns.
  linger lg{};
  // With the bit set, close may wait up to 3 seconds for queued data to go out.
  lg.l_onoff = (kind & kSckKindLinger) ? 1 : 0;
  lg.l_linger = (kind & kSckKindLinger) ? 3 : 0;
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  if (kind & kSckKindNoDelay) ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int PfSckConnect(tSysSocket s, uint32_t addr, uint16_t port, uint32_t timeoutMs) {
  sockaddr_in sa = MakeAddr(addr, port);
  const sockaddr* p = reinterpret_cast<const sockaddr*>(&sa);
  if (timeoutMs == 0) {
    if (::connect(s, p, sizeof sa) == 0) return 0;
    // A signal leaves the connect running; wait for its outcome.
    if (errno == EINTR && FinishConnect(s, -1)) return 0;
    return -kSysErrSckConnect;
  }
  if (!SetBlocking(s, false)) return -kSysErrSckConnect;
  bool ok = ::connect(s, p, sizeof sa) == 0;
  // EINPROGRESS is the normal answer of a non-blocking connect. Time-outs above 0x7fffffff do not
  // fit PollOne's signed argument and become -1, so 0xffffffff waits without limit.
  if (!ok && (errno == EINPROGRESS || errno == EINTR))
    ok = FinishConnect(s, timeoutMs > 0x7fffffffu ? -1 : int32_t(timeoutMs));
  // A socket left non-blocking would break callers that expect blocking sends and receives, so
  // this counts as a failed connect. The descriptor stays open either way; the caller still has to
  // close it.
  if (!SetBlocking(s, true)) ok = false;
  return ok ? 0 : -kSysErrSckConnect;
}

// Port 0 lets the system pick a free port, which PfSckLocalAddr can then read back.
int PfSckBind(tSysSocket s, uint32_t addr, uint16_t port) {
  sockaddr_in sa = MakeAddr(addr, port);
  return ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : -kSysErrSckBind;
}

int PfSckListen(tSysSocket s, int backlog) {
  return ::listen(s, backlog) == 0 ? 0 : -kSysErrSckListen;
}

int PfSckAccept(tSysSocket s) {
  for (;;) {
    int fd = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    // Linux hands network errors already pending on the new connection to accept, so these codes
    // concern that one connection and not the listener.
    switch (errno) {
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case ENETUNREACH:
      case ETIMEDOUT:
        continue;   // the next connection is unaffected
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        // Without the pause the loop would spin, since a connection that could not get a
        // descriptor stays in the queue and accept fails again at once.
        PfSleepMs(50);   // give other connections time to end
        continue;
      default:
        return -1;   // shut down (EINVAL) or not a listener any more
    }
  }
}

void PfSckShutdown(tSysSocket s) {
  if (s >= 0) ::shutdown(s, SHUT_RDWR);
}

int PfSckClose(tSysSocket s) {
  if (s < 0) return -kSysErrSckClose;
  // Linux releases the descriptor even when close reports EINTR; never retry.
  if (::close(s) == 0 || errno == EINTR || errno == EINPROGRESS) return 0;
  return -kSysErrSckClose;
}

int PfSckSend(tSysSocket s, const void* p, size_t n) {
  for (;;) {
    // May take only part of the data, so the caller has to go on from the returned count.
    ssize_t w = ::send(s, p, n, MSG_NOSIGNAL);
    if (w > 0) return int(w);
    if (w == 0) return 0;
    if (errno == EINTR) continue;
    // Not a failure: the caller can wait with PfSckWait for writing and send the same bytes again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS) return 0;
    return -kSysErrSckSend;
  }
}

int PfSckRecv(tSysSocket s, void* p, size_t n) {
  for (;;) {
    ssize_t r = ::recv(s, p, n, 0);
    if (r > 0) return int(r);
    if (r < 0 && errno == EINTR) continue;
    // A result of 0 is the peer's orderly close and shares the error code, so callers never see 0
    // as a count.
    return -kSysErrSckReceive;
  }
}

int PfSckWait(tSysSocket s, int32_t timeoutMs, bool forWrite) {
  if (s < 0) return -kSysErrSckWait;
  int ev = PollOne(s, forWrite ? POLLOUT : POLLIN, timeoutMs);
  // POLLNVAL means the descriptor is not open, so no later call could report anything useful.
  // POLLERR and POLLHUP pass as ready.
  if (ev < 0 || (ev & POLLNVAL)) return -kSysErrSckWait;
  return ev == 0 ? -2 : 0;
}

int PfSckLocalAddr(tSysSocket s, uint32_t* addr, uint16_t* port) {
  return AddrOf(false, s, addr, port);
}

int PfSckPeerAddr(tSysSocket s, uint32_t* addr, uint16_t* port) {
  return AddrOf(true, s, addr, port);
}

int PfSckParseDotted(const char* text, uint32_t* addr) {
  if (text == nullptr || *text == 0) return -kSysErrSckBadHost;
  in_addr in{};
  if (::inet_aton(text, &in) == 0) return -kSysErrSckBadHost;
  *addr = in.s_addr;
  return 0;
}

int PfSckResolve(const char* text, uint32_t* addr) {
  if (text == nullptr || *text == 0) return -kSysErrSckBadHost;
  // Numeric text is settled here and never reaches the resolver, which may block.
  if (PfSckParseDotted(text, addr) == 0) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type getaddrinfo would list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(text, nullptr, &hints, &res) != 0 || res == nullptr) return -kSysErrSckBadHost;
  *addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(res);
  return 0;
}

int PfSckResolveAll(const char* text, uint32_t* addrs, int max) {
  if (text == nullptr || *text == 0 || max <= 0) return -kSysErrSckBadHost;
  if (PfSckParseDotted(text, &addrs[0]) == 0) return 1;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(text, nullptr, &hints, &res) != 0 || res == nullptr) return -kSysErrSckBadHost;
  int n = 0;
  for (addrinfo* r = res; r != nullptr && n < max; r = r->ai_next) {
    const uint32_t a = reinterpret_cast<sockaddr_in*>(r->ai_addr)->sin_addr.s_addr;
    bool seen = false;
    // Repeats are dropped before they count against max, and the resolver's order is kept: A, B, A
    // with max 3 stores A, B and returns 2.
    for (int i = 0; i < n; ++i) seen = seen || addrs[i] == a;
    if (!seen) addrs[n++] = a;
  }
  ::freeaddrinfo(res);
  return n > 0 ? n : -kSysErrSckBadHost;
}

void PfSckAddrText(uint32_t addr, char* buf, size_t size) {
  char text[INET_ADDRSTRLEN] = "";
  in_addr in{};
  in.s_addr = addr;
  ::inet_ntop(AF_INET, &in, text, sizeof text);
  CopyText(buf, size, text);
}

int PfSckServicePort(const char* name, uint16_t* port) {
  if (name == nullptr || *name == 0) return -kSysErrSckService;
  servent se{};
  servent* res = nullptr;
  std::vector<char> work(4096);
  // ERANGE means the work buffer is too small. It doubles from 4096 up to 65536, and that last
  // size is still tried once before the lookup gives up.
  while (::getservbyname_r(name, "tcp", &se, work.data(), work.size(), &res) == ERANGE &&
         work.size() < 65536)
    work.resize(work.size() * 2);
  // An unknown name and a failed lookup both leave res null.
  if (res == nullptr) return -kSysErrSckService;
  *port = ntohs(uint16_t(res->s_port));
  return 0;
}

int PfSckHostName(char* buf, size_t size) {
  char name[256] = "";
  // The last byte is held back and stays zero, because a name cut short by gethostname may lack
  // its terminator.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return -kSysErrSckHostName;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  // A failed lookup is no error here; the plain host name is used instead.
  if (::getaddrinfo(name, nullptr, &hints, &res) == 0 && res != nullptr) {
    if (res->ai_canonname && res->ai_canonname[0]) CopyText(buf, size, res->ai_canonname);
    else CopyText(buf, size, name);
    ::freeaddrinfo(res);
    return 0;
  }
  CopyText(buf, size, name);
  return 0;
}

int PfSckIcmpOpen(uint16_t wantIdent, bool* raw, uint16_t* ident) {
  // A raw socket needs a privilege. There the caller writes the ICMP header itself, so the wanted
  // identifier is passed back unchanged.
  int rfd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (rfd >= 0) {
    *raw = true;
    *ident = wantIdent;
    return rfd;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return -kSysErrSckNoSocket;
  // On a datagram ICMP socket the system writes the identifier: it is the
  // bound "port". Ask for ours; when another socket holds it, take any.
  sockaddr_in sa = MakeAddr(INADDR_ANY, wantIdent);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    sa = MakeAddr(INADDR_ANY, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return -kSysErrSckNoSocket;
    }
  }
  // Read back after either bind, because the second one lets the system choose the identifier.
  uint16_t port = 0;
  if (AddrOf(false, fd, nullptr, &port) != 0) {
    ::close(fd);
    return -kSysErrSckNoSocket;
  }
  // Makes the system queue ICMP errors for this socket, which PfSckIcmpRecv reads with
  // MSG_ERRQUEUE.
  int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &one, sizeof one);
  *raw = false;
  *ident = port;
  return fd;
}

int PfSckIcmpSend(tSysSocket s, uint32_t addr, const void* p, size_t n) {
  sockaddr_in sa = MakeAddr(addr, 0);
  for (;;) {
    ssize_t w = ::sendto(s, p, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // A message goes out whole or counts as failed; the rest of a datagram cannot be sent later.
    if (w == ssize_t(n)) return 0;
    if (w < 0 && errno == EINTR) continue;
    return -kSysErrSckSend;
  }
}

int PfSckIcmpRecv(tSysSocket s, void* p, size_t n) {
  // An ICMP error about our echo waits in the error queue (datagram
  // sockets); a raw socket sees such messages as ordinary packets.
  char data[576];
  char ctl[512];
  iovec iov{data, sizeof data};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = ctl;
  mh.msg_controllen = sizeof ctl;
  // MSG_DONTWAIT makes an empty queue fail at once, and control falls through to the ordinary
  // receive. The returned payload is ignored; only the control data matters.
  if (::recvmsg(s, &mh, MSG_ERRQUEUE | MSG_DONTWAIT) >= 0) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
      sock_extended_err ee{};
      // Copied out so that the struct is read with proper alignment.
      std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
      // Errors raised by the local system carry another origin, and their type field is no ICMP
      // type.
      if (ee.ee_origin != SO_EE_ORIGIN_ICMP) continue;
      return ee.ee_type == ICMP_DEST_UNREACH ? -kSysErrSckUnreach : -kSysErrSckIcmpType;
    }
    return -kSysErrSckIcmpType;
  }
  for (;;) {
    ssize_t r = ::recv(s, p, n, 0);
    // Unlike in PfSckRecv, 0 is a valid count here, since a datagram can be empty and there is no
    // connection to close.
    if (r >= 0) return int(r);
    if (errno == EINTR) continue;
    // Covers an error that arrives while recv is already waiting, after the queue was found empty.
    if (errno == EHOSTUNREACH || errno == ENETUNREACH) return -kSysErrSckUnreach;
    return -kSysErrSckReceive;
  }
}
