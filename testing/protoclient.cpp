// protoclient.cpp - the protocol client of the tests.
// Shared memory as a client does it: open the status block and its objects,
// take "T52_SERV_PRT", write request word 1, signal "T52_SERV_REQ", wait for
// "T52_SERV_REP" and the answer, release the mutex, then open the
// connection's mapping and events by the answer's number. A request goes
// into the message buffer with "_SND"; a reply is announced by "_RCV" and
// acknowledged with "_RCV_C"; while waiting the client raises its keep-alive
// counter.
#include "testing/protoclient.h"

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include "platform/pf_pipe.h"
#include "platform/pf_shm.h"
#include "platform/pf_sync.h"

namespace {
using Clock = std::chrono::steady_clock;
// Marks the answer word as not yet written; 0 cannot serve for that, as it is the server's
// refusal.
constexpr uint32_t kNoAnswer = 0xFFFFFFFFu;
// The message buffer fills the mapping up to kTestShmProgress at 2080, so a longer copy would
// overwrite the control words.
constexpr uint32_t kBufSize = 2080;
// The interim area starts at 2088, and 2088 + 52 = 2140 is where the keep-alive counter lies.
constexpr uint32_t kInterimSize = 52;

// Clamped at 0, because poll takes a negative time-out as "wait for ever". Fractions are cut off:
// 0.9 ms left counts as 0, that is, as expired.
int MsLeft(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : int(left);
}

void Put16(std::string& w, size_t off, uint16_t v) {
  w[off] = char(v >> 8);
  w[off + 1] = char(v);
}
// Most significant byte first: 32 becomes 00 00 00 20. The string must already reach off + 4;
// nothing here extends it.
void Put32(std::string& w, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) w[off + i] = char(v >> (24 - 8 * i));
}
// The uint8_t casts matter where char is signed: a byte of 0x80 or more would otherwise be
// sign-extended and spoil the upper bits.
uint16_t Get16(const std::string& w, size_t off) {
  return uint16_t(uint8_t(w[off]) << 8 | uint8_t(w[off + 1]));
}
uint32_t Get32(const std::string& w, size_t off) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | uint8_t(w[off + i]);
  return v;
}
uint32_t Be32At(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The control words are shared with another process, hence the atomic access. They are in host
// byte order, unlike the big-endian message header, and off must be a multiple of 4.
std::atomic_ref<uint32_t> Word(uint8_t* base, uint32_t off) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base + off));
}

// True does not promise data: poll also reports a hang-up or an error unasked, and the receive
// that follows tells which it was. A signal restarts the wait.
bool WaitFd(int fd, short events, int timeoutMs) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, timeoutMs);
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

std::string Name(const char* fmt, uint32_t n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, n);
  return buf;
}

// Points the platform's named objects at dir for this process.
bool UseDir(const std::string& dir) { return PfNamedSetup(dir.c_str(), -1) == 0; }
}  // namespace

// ---- messages ----

std::string TestMsgWire(const TestMsg& m, bool crc) {
  std::string w(32, '\0');
  // A length set by the caller goes out unchanged even when it does not fit the payload, so a
  // message with a false length can be built.
  const uint32_t len = m.length ? m.length : uint32_t(32 + m.payload.size());
  Put32(w, 0, len);
  Put16(w, 4, m.user);
  Put16(w, 6, m.slot);
  w[8] = char(m.command);
  w[9] = char(m.error);
  w[10] = char(m.a);
  w[11] = char(m.b);
  Put32(w, 12, m.value);
  Put32(w, 16, m.value2);
  Put16(w, 20, m.file);
  Put16(w, 22, m.key);
  Put16(w, 24, m.word);
  Put16(w, 26, m.status);
  Put32(w, 28, m.crc);
  w += m.payload;
  // Comes last because the CRC covers the header and the payload; it replaces the m.crc written
  // above, which otherwise goes out as given.
  if (crc) Put32(w, 28, TestMsgCrc(w, len));
  return w;
}

bool TestMsgParse(const std::string& w, TestMsg* m) {
  if (w.size() < 32) return false;
  m->length = Get32(w, 0);
  m->user = Get16(w, 4);
  m->slot = Get16(w, 6);
  m->command = uint8_t(w[8]);
  m->error = uint8_t(w[9]);
  m->a = uint8_t(w[10]);
  m->b = uint8_t(w[11]);
  m->value = Get32(w, 12);
  m->value2 = Get32(w, 16);
  m->file = Get16(w, 20);
  m->key = Get16(w, 22);
  m->word = Get16(w, 24);
  m->status = Get16(w, 26);
  m->crc = Get32(w, 28);
  // The payload ends at the shorter of the two sizes: 40 bytes with a length field of 36 give 4
  // payload bytes, a length field of 20 gives none. m->length keeps the value that was received.
  size_t end = std::min<size_t>(w.size(), m->length);
  m->payload = end > 32 ? w.substr(32, end - 32) : std::string();
  return true;
}

// Works on a copy, so wire stays as it is. Clearing the CRC field makes the result the same before
// and after that field is filled, which lets TestMsgCrcOk recompute it from a finished message.
uint32_t TestMsgCrc(const std::string& wire, uint32_t length) {
  std::string w = wire.substr(0, std::min<size_t>(wire.size(), length));
  if (w.size() < 32) return 0;
  // A length of 40 enters the CRC as 28 00 00 00, although it travels as 00 00 00 28.
  for (int i = 0; i < 4; ++i) w[i] = char(length >> (8 * i));   // little-endian
  for (int i = 28; i < 32; ++i) w[i] = 0;
  uLong c = ::crc32(0L, Z_NULL, 0);
  return uint32_t(::crc32(c, reinterpret_cast<const Bytef*>(w.data()), uInt(w.size())));
}

bool TestMsgCrcOk(const std::string& wire) {
  if (wire.size() < 32) return false;
  return Get32(wire, 28) == TestMsgCrc(wire, Get32(wire, 0));
}

bool TestShmReadStatus(const std::string& dir, std::string* out) {
  if (!UseDir(dir)) return false;
  tSysHandle h = kSysNullHandle;
  void* v = nullptr;
  if (PfShmOpen("T52_SERV", kTestShmStatusSize, &h, &v) != 0) return false;
  // Copied out before the unmap, so the caller's string does not depend on the mapping.
  out->assign(static_cast<const char*>(v), kTestShmStatusSize);
  PfShmUnmap(v, kTestShmStatusSize);
  PfClose(h);
  return true;
}

// ---- the client ----

TestProtoClient::~TestProtoClient() { Close(); }

// Brings the object back to the unconnected state, and may run on a half-made connection, as after
// a failed ConnectShm. It does not tell a shared-memory server anything; Close does that first,
// while the view is still mapped.
void TestProtoClient::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // The time-out belongs to the closed socket. Kept, it would make BoundRecvWait skip the setting
  // on the next socket, whose receive could then block without limit.
  recvWaitMs_ = 0;
  // Drops unread bytes, so that the next connection does not start with the old one's data.
  inBeg_ = inEnd_ = 0;
  tSysHandle* hs[4] = {&snd_, &sndC_, &rcv_, &rcvC_};
  for (tSysHandle* h : hs) {
    PfClose(*h);
    *h = kSysNullHandle;
  }
  if (conView_) PfShmUnmap(conView_, kTestShmConSize);
  conView_ = nullptr;
  PfClose(conMap_);
  conMap_ = kSysNullHandle;
}

int TestProtoClient::Connect(Kind kind, const std::string& dir, uint16_t port, int timeoutMs) {
  Release();
  kind_ = kind;
  if (kind == kShm) return ConnectShm(dir, timeoutMs);
  if (kind == kPipe) {
    if (!UseDir(dir)) return -1;
    return PfPipeConnect("\\\\.\\PIPE\\T52_SERV", &fd_) == 0 ? 0 : -1;
  }
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A full backlog drops the SYN; the kernel retries within the deadline.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    Release();
    return -1;
  }
  (void)timeoutMs;
  return 0;
}

// One deadline covers the mutex and the answer together. The members are filled only after the
// server has given a number, and a failure after that goes through Release.
int TestProtoClient::ConnectShm(const std::string& dir, int timeoutMs) {
  if (!UseDir(dir)) return -1;
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  tSysHandle status = kSysNullHandle, prt = kSysNullHandle, req = kSysNullHandle,
             rep = kSysNullHandle;
  void* sv = nullptr;
  int rc = -1;
  uint32_t answer = kNoAnswer;
  if (PfShmOpen("T52_SERV", kTestShmStatusSize, &status, &sv) == 0 &&
      PfMutexOpenNamed("T52_SERV_PRT", &prt) == 0 && PfEventOpenNamed("T52_SERV_REQ", &req) == 0 &&
      PfEventOpenNamed("T52_SERV_REP", &rep) == 0 && prt->Wait(MsLeft(end)) == 0) {
    uint8_t* b = static_cast<uint8_t*>(sv);
    // The old answer and a leftover signal have to go before the request is raised: cleared
    // afterwards, they could wipe out the server's reply.
    Word(b, kTestShmAnswer).store(kNoAnswer);
    PfEventReset(rep);
    Word(b, kTestShmRequest).store(1);
    PfEventSet(req);
    // A wake-up that finds the answer still unset waits again, for the time that is left.
    while (answer == kNoAnswer && MsLeft(end) > 0) {
      if (rep->Wait(MsLeft(end)) != 0) break;
      answer = Word(b, kTestShmAnswer).load();
    }
    // The mutex guards the request and answer words shared by all clients; the connection's own
    // objects need no guard, so they are opened after it is released.
    PfMutexUnlock(prt);
  }
  if (answer == 0) rc = -2;
  if (answer != 0 && answer != kNoAnswer) {
    shmName_ = answer;
    std::string base = Name("T52_SERV_%08x", answer);
    void* cv = nullptr;
    if (PfShmOpen(base.c_str(), kTestShmConSize, &conMap_, &cv) == 0 &&
        PfEventOpenNamed((base + "_SND").c_str(), &snd_) == 0 &&
        PfEventOpenNamed((base + "_SND_C").c_str(), &sndC_) == 0 &&
        PfEventOpenNamed((base + "_RCV").c_str(), &rcv_) == 0 &&
        PfEventOpenNamed((base + "_RCV_C").c_str(), &rcvC_) == 0) {
      conView_ = static_cast<uint8_t*>(cv);
      rc = 0;
    } else if (cv != nullptr) {
      // conView_ is not set yet, so Release would not unmap this view. The handles opened so far
      // are members, and Release closes those.
      PfShmUnmap(cv, kTestShmConSize);
    }
  }
  if (sv) PfShmUnmap(sv, kTestShmStatusSize);
  PfClose(status);
  PfClose(prt);
  PfClose(req);
  PfClose(rep);
  if (rc != 0) Release();
  return rc;
}

// The message must be in place before the event is set, since the signal is what announces it.
// What goes past the area's size is cut off without a failure.
bool TestProtoClient::SendWire(const std::string& wire) {
  if (kind_ == kShm) {
    if (conView_ == nullptr || Word(conView_, kTestShmConnected).load() == 0) return false;
    // While a progress thread runs, answers go into the interim area.
    if (Word(conView_, kTestShmProgress).load() != 0)
      std::memcpy(conView_ + kTestShmInterimArea, wire.data(), std::min<size_t>(wire.size(), kInterimSize));
    else
      std::memcpy(conView_, wire.data(), std::min<size_t>(wire.size(), kBufSize));
    return PfEventSet(snd_) == 0;
  }
  if (fd_ < 0) return false;
  // The pipe carries whole messages, so a partial write is a failure and not a reason to send the
  // rest.
  if (kind_ == kPipe) return PfPipeSend(fd_, wire.data(), wire.size()) == int(wire.size());
  size_t off = 0;
  while (off < wire.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would by
    // default end the test process. A short count is normal for TCP, so the loop sends the rest.
    ssize_t w = ::send(fd_, wire.data() + off, wire.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += size_t(w);
  }
  return true;
}

int TestProtoClient::Receive(std::string* wire, int timeoutMs, bool* interim) {
  if (interim) *interim = false;
  if (kind_ == kShm) return ReceiveShm(wire, timeoutMs, interim);
  return ReceiveStream(wire, timeoutMs);
}

// For TCP, reads the 4 length bytes first and then waits for the whole message under the same
// deadline. inBeg_ moves only once the message is complete, so after a -1 the part that came stays
// buffered and a later call carries on with it.
int TestProtoClient::ReceiveStream(std::string* wire, int timeoutMs) {
  if (fd_ < 0) return 0;
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (kind_ == kPipe) {
    if (!WaitFd(fd_, POLLIN, MsLeft(end))) return -1;
    char buf[4096];
    int n = PfPipeRecv(fd_, buf, sizeof buf);
    if (n <= 0) return 0;
    wire->assign(buf, size_t(n));
    return 1;
  }
  int rc = Fill(4, MsLeft(end));
  if (rc != 1) return rc;
  const uint32_t len = Be32At(reinterpret_cast<const uint8_t*>(in_.get() + inBeg_));
  // The length counts its own 4 bytes. The upper limit is half of kInSize, as Fill requires; a
  // value outside the range ends in 0, like a close.
  if (len < 4 || len > 65536) return 0;
  rc = Fill(len, MsLeft(end));
  if (rc != 1) return rc;
  wire->assign(in_.get() + inBeg_, len);
  inBeg_ += len;
  return 1;
}

int TestProtoClient::Fill(size_t n, int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!in_) in_ = std::make_unique<char[]>(kInSize);
  // With nothing left unread the buffer is rewound, which saves the memmove below.
  if (inBeg_ == inEnd_) inBeg_ = inEnd_ = 0;
  // For example, with inBeg_ at 100000 only 31072 bytes remain, too few for a message of 65536.
  // Afterwards inEnd_ stays below kInSize while bytes are missing, so recv is not called with size
  // 0, whose result would look like a close.
  if (kInSize - inBeg_ < n) {   // room for the whole message: move what is there to the front
    std::memmove(in_.get(), in_.get() + inBeg_, inEnd_ - inBeg_);
    inEnd_ -= inBeg_;
    inBeg_ = 0;
  }
  // The receive itself waits, bounded by the socket's receive time-out, so
  // a reply costs one call where a poll and a receive cost two.
  while (inEnd_ - inBeg_ < n) {
    const int left = MsLeft(end);
    if (left > 0 && !BoundRecvWait(left)) return 0;
    // With no time left it still takes what has already arrived, without blocking, so a time-out
    // of 0 works as a plain look.
    ssize_t r = ::recv(fd_, in_.get() + inEnd_, kInSize - inEnd_, left > 0 ? 0 : MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (MsLeft(end) == 0) return -1;
      continue;   // the socket's time-out was shorter than this wait
    }
    if (r <= 0) return 0;
    inEnd_ += size_t(r);
  }
  return 1;
}

// Avoids a setsockopt for each receive. A wait of 1000 ms sets 875, which the next wait of 1000
// keeps, as it lies between 500 and 1000. A wait of 300 finds 875 too long and sets 263. The early
// wake-up does no harm, because Fill loops until its own deadline.
bool TestProtoClient::BoundRecvWait(int ms) {
  // Kept while it never waits past ms and not much less (a long wait would
  // then wake up often).
  if (recvWaitMs_ > 0 && recvWaitMs_ <= ms && recvWaitMs_ >= ms / 2) return true;
  // A little below ms, so that the next wait of the same length keeps it.
  const int set = std::max(1, ms - ms / 8);
  timeval tv{};
  tv.tv_sec = set / 1000;
  tv.tv_usec = (set % 1000) * 1000;
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
  recvWaitMs_ = set;
  return true;
}

int TestProtoClient::ReceiveShm(std::string* wire, int timeoutMs, bool* interim) {
  if (conView_ == nullptr) return 0;
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (Word(conView_, kTestShmConnected).load() == 0) return 0;
    int left = MsLeft(end);
    if (left == 0) return -1;
    // Waits at most a second at a time, so that the connected word is checked again and the
    // keep-alive counter moves during a long wait.
    int rc = rcv_->Wait(left < 1000 ? left : 1000);
    if (rc == 0) break;
    if (rc < 0) return 0;
    Word(conView_, kTestShmKeepAlive).fetch_add(1);   // still here
  }
  const bool inInterim = Word(conView_, kTestShmInterimFlag).load() != 0 ||
                         Word(conView_, kTestShmProgress).load() != 0;
  const uint8_t* src = conView_ + (inInterim ? kTestShmInterimArea : 0);
  uint32_t len = Be32At(src);
  const uint32_t limit = inInterim ? kInterimSize : kBufSize;
  // Keeps the copy inside its area, whatever the length field says.
  if (len > limit) len = limit;
  wire->assign(reinterpret_cast<const char*>(src), len);
  if (interim) *interim = inInterim;
  // Set only after the bytes are copied, because it tells the server that the reply has been
  // taken.
  PfEventSet(rcvC_);
  return 1;
}

// Takes the first reply that comes, so an interim one ends the call too; the final one then needs
// another Receive.
int TestProtoClient::Call(const TestMsg& m, TestMsg* reply, bool crc, int timeoutMs) {
  if (!Send(m, crc)) return 0;
  std::string w;
  int rc = Receive(&w, timeoutMs);
  if (rc == 1 && reply) TestMsgParse(w, reply);
  return rc;
}

// Without a connection it returns true at once. Shared memory has no event for this here, so the
// connected word is polled every 2 ms.
bool TestProtoClient::WaitClosed(int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (kind_ == kShm) {
    while (conView_ && Word(conView_, kTestShmConnected).load() != 0) {
      if (MsLeft(end) == 0) return false;
      ::usleep(2000);
    }
    return true;
  }
  if (fd_ < 0) return true;
  // Such bytes have already left the socket, so the receive below would not see them.
  if (kind_ == kTcp && inBeg_ < inEnd_) return false;   // bytes that came are no close
  char c;
  for (;;) {
    if (!WaitFd(fd_, POLLIN, MsLeft(end))) return false;
    ssize_t r = ::recv(fd_, &c, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    // 0 is the orderly end; an error such as a reset counts as closed as well.
    return r <= 0;   // anything that came is not a close
  }
}

void TestProtoClient::Close() {
  if (kind_ == kShm && conView_) {
    // Cleared before the signal, so that a server woken by it finds the connection ended. Release
    // must follow, as it unmaps the word.
    Word(conView_, kTestShmConnected).store(0);
    PfEventSet(snd_);
  }
  Release();
}

bool TestProtoClient::ShutdownSend() {
  if (kind_ == kShm || fd_ < 0) return false;
  return ::shutdown(fd_, SHUT_WR) == 0;
}

int TestProtoClient::Retransmits() const {
  if (kind_ != kTcp || fd_ < 0) return -1;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  return int(info.tcpi_total_retrans);
}

// Asks the kernel for a dump of all listening IPv4 TCP sockets and picks the port out of the
// answers here. The local address is not compared; if several sockets listen on the port, the last
// one listed counts.
int TestTcpListenBacklog(uint16_t port) {
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return -1;
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.r.sdiag_family = AF_INET;
  req.r.sdiag_protocol = IPPROTO_TCP;
  // The field is a bit mask of states, and TCP_LISTEN is state 10.
  req.r.idiag_states = 1u << 10;   // TCP_LISTEN
  int found = -1;
  if (::send(nl, &req, sizeof req, 0) == ssize_t(sizeof req)) {
    alignas(nlmsghdr) char buf[16384];
    // A dump can span several datagrams, each with several messages; the DONE message marks its
    // end. The 5 s limit applies to each datagram, and a time-out leaves what was found so far.
    for (bool done = false; !done;) {
      pollfd p{nl, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) break;
      ssize_t n = ::recv(nl, buf, sizeof buf, 0);
      if (n <= 0) break;
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, size_t(n)); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        // For a listening socket the write queue field is its backlog limit.
        if (ntohs(m->id.idiag_sport) == port) found = int(m->idiag_wqueue);
      }
    }
  }
  ::close(nl);
  return found;
}
