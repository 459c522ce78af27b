// socket.cpp - the socket library state, cSckBase, cSckConnect (direct
// connects), cSckStd and cSckBuf.
// The SOCKS handshakes of cSckConnect are in socks.cpp.
#include "foundation/socket.h"

#include <cstring>
#include <new>

namespace {

// Numbers each cSckStd made, starting at 1.
std::atomic<uint32_t> gSckConnCounter{0};

// fetch_add hands back the old value, so the first caller gets 1 and threads making connections at
// once get different numbers.
uint32_t NextConnNo() { return gSckConnCounter.fetch_add(1) + 1; }

}  // namespace

int SysSckLoad() {
  // Linux sockets need no loading; the answer is fixed at the first call.
  static const int loaded = 1;
  return loaded;
}

// ---------------------------------------------------------------- cSckBase

cSckBase::cSckBase(int kind) : kind_(kind), ready_(SysSckLoad()) {}

int cSckBase::GetHostName(char* buf, uint32_t size) {
  if (!ready_) return -kSysErrSckNoLib;
  if (buf == nullptr || size == 0) return -kSysErrSckHostName;
  return PfSckHostName(buf, size);
}

int cSckBase::Resolve(const char* text, uint32_t* addr) {
  if (!ready_) return -kSysErrSckNoLib;
  return PfSckResolve(text, addr);
}

int cSckBase::ParsePort(const char* text, uint16_t* port) {
  if (!ready_) return -kSysErrSckNoLib;
  if (text == nullptr) return -kSysErrSckPortText;
  const char* c = text;
  while (*c >= '0' && *c <= '9') ++c;
  // Text with any other character, such as "80a", is looked up as a service name instead.
  if (*c == 0) {   // digits only (or nothing at all)
    if (c == text) return -kSysErrSckPortText;
    uint32_t v = 0;
    for (c = text; *c; ++c) {
      v = v * 10 + uint32_t(*c - '0');
      // Checked after every digit, so v cannot overflow however long the text is: "65536" is
      // refused at its fifth digit, while "00080" gives 80.
      if (v > 65535) return -kSysErrSckPortText;
    }
    *port = uint16_t(v);
    return 0;
  }
  return PfSckServicePort(text, port);
}

void cSckBase::SetOptions(tSysSocket s) { PfSckSetOptions(s, kind_); }

int cSckBase::CloseSocket(tSysSocket s) {
  if (s == kSysNoSocket) return -kSysErrSckClose;
  PfSckShutdown(s);
  return PfSckClose(s);
}

// ------------------------------------------------------------- cSckConnect

cSckConnect::cSckConnect(int kind, uint32_t connectTimeoutMs)
    : cSckBase(kind), connectTimeoutMs_(connectTimeoutMs) {}

cSckConnect::~cSckConnect() { Drop(); }

void cSckConnect::Drop() {
  if (socket_ != kSysNoSocket) CloseSocket(socket_);
  socket_ = kSysNoSocket;
}

// Ownership moves to the caller: with socket_ cleared, neither Drop nor the destructor closes the
// socket handed out.
tSysSocket cSckConnect::Release() {
  tSysSocket s = socket_;
  socket_ = kSysNoSocket;
  return s;
}

int cSckConnect::ConnectAddr(uint32_t addr, uint16_t port) {
  if (!ready_) return -kSysErrSckNoLib;
  // The earlier connection goes first, so after a failed connect the object holds no socket rather
  // than the old one.
  Drop();
  int s = PfSckOpenStream();
  if (s < 0) return s;
  SetOptions(s);
  int rc = PfSckConnect(s, addr, port, connectTimeoutMs_);
  if (rc < 0) {
    PfSckClose(s);
    return rc;
  }
  socket_ = s;
  return 0;
}

int cSckConnect::Connect(const char* host, uint16_t port) {
  if (!ready_) return -kSysErrSckNoLib;
  if (host != nullptr && std::strcmp(host, "*") == 0) host = "127.0.0.1";
  uint32_t addr = 0;
  int rc = Resolve(host, &addr);
  if (rc < 0) return rc;
  return ConnectAddr(addr, port);
}

int cSckConnect::ConnectService(const char* host, const char* portText) {
  uint16_t port = 0;
  // Parsed before anything is connected, so bad port text leaves an existing connection untouched.
  int rc = ParsePort(portText, &port);
  if (rc < 0) return rc;
  return Connect(host, port);
}

int cSckConnect::ConnectProxyService(const char* host, const char* portText,
                                     const char* proxyHost, uint16_t proxyPort, int type) {
  uint16_t port = 0;
  int rc = ParsePort(portText, &port);
  if (rc < 0) return rc;
  return ConnectProxy(host, port, proxyHost, proxyPort, type);
}

// ----------------------------------------------------------------- cSckStd

cSckStd::cSckStd(cSckConnect& from)
    : cSckBase(from.Kind()), sock_(from.Release()), connNo_(NextConnNo()) {
  // Without a socket the object starts as if fully closed: Enter refuses every call, and Close and
  // FinalClose find their flags set and do nothing.
  if (sock_.load() == kSysNoSocket) state_.store(kCloseReq | kShutDone | kClosed);
}

cSckStd::cSckStd(int kind, tSysSocket s) : cSckBase(kind), sock_(s), connNo_(NextConnNo()) {
  if (s == kSysNoSocket) state_.store(kCloseReq | kShutDone | kClosed);
}

cSckStd::~cSckStd() {
  Close();
  // The owner deletes only when no call of its own is running, so nothing
  // holds the socket any more.
  FinalClose();
}

bool cSckStd::HasSocket() const { return (state_.load() & kCloseReq) == 0; }

// The low bits of state_ count the calls in progress, the flags above them track the close.
// Counting and reading the flags is one atomic step, so a call either sees the close request or is
// counted before it is made. Each true result needs one Leave.
bool cSckStd::Enter() {
  uint32_t s = state_.fetch_add(1);
  if (s & kCloseReq) {
    // A refused call must also count itself out through Leave: Close may have seen its count and
    // left the final close to it.
    Leave();
    return false;
  }
  return true;
}

void cSckStd::Leave() {
  uint32_t s = state_.fetch_sub(1) - 1;
  // Tests kShutDone, not kCloseReq: between the two flags Close is still using the descriptor, and
  // closing it there could let the shutdown hit a number used anew.
  if ((s & kBusyMask) == 0 && (s & kShutDone)) FinalClose();
}

void cSckStd::FinalClose() {
  // Close and a refused Enter's Leave can both find the count at zero; the old value of kClosed
  // lets just one of them close the descriptor.
  if (state_.fetch_or(kClosed) & kClosed) return;
  tSysSocket s = sock_.exchange(kSysNoSocket);
  if (s != kSysNoSocket) PfSckClose(s);
}

void cSckStd::Close() {
  uint32_t s = state_.fetch_or(kCloseReq);
  if (s & kCloseReq) return;   // closed already, or a close is under way
  // Shut down while other calls may still be using the socket; the descriptor itself stays open
  // until the last of them leaves, so its number cannot be reused under them.
  PfSckShutdown(sock_.load());
  s = state_.fetch_or(kShutDone) | kShutDone;
  if ((s & kBusyMask) == 0) FinalClose();
}

tSysSocket cSckStd::Detach() {
  // All three flags are set in one step, so no later Leave or destructor closes the socket, which
  // now belongs to the caller. Calls in progress are not waited for, so none should be running.
  if (state_.fetch_or(kCloseReq | kShutDone | kClosed) & kCloseReq) return kSysNoSocket;
  return sock_.exchange(kSysNoSocket);
}

int cSckStd::Query(bool peer, char* text, uint32_t size, uint16_t* port) {
  if (!ready_) return -kSysErrSckNoLib;
  if (!Enter()) return -kSysErrSckNotConn;
  uint32_t addr = 0;
  int rc = peer ? PfSckPeerAddr(sock_.load(), &addr, port) : PfSckLocalAddr(sock_.load(), &addr, port);
  Leave();
  if (rc == 0 && text != nullptr) PfSckAddrText(addr, text, size);
  return rc;
}

int cSckStd::GetLocalAddr(char* text, uint32_t size, uint16_t* port) {
  return Query(false, text, size, port);
}

int cSckStd::GetPeerAddr(char* text, uint32_t size, uint16_t* port) {
  return Query(true, text, size, port);
}

int cSckStd::WaitReady(uint32_t timeoutMs, bool forWrite) {
  if (!ready_) return -kSysErrSckNoLib;
  if (!Enter()) return -kSysErrSckWait;
  // Larger limits do not fit the signed argument and all become -1; a plain cast would turn
  // 0x80000000 into -2147483648.
  int rc = PfSckWait(sock_.load(), timeoutMs > 0x7fffffffu ? -1 : int32_t(timeoutMs), forWrite);
  Leave();
  return rc;
}

// Returns 0 only when all n bytes were handed over. After an error some may already have gone out;
// only sent_ shows how many. The time-out applies to each wait, not to the whole call.
int cSckStd::Send(const void* p, uint32_t n) {
  if (!ready_) return -kSysErrSckNoLib;
  if (!Enter()) return -kSysErrSckSend;
  const uint8_t* b = static_cast<const uint8_t*>(p);
  const tSysSocket s = sock_.load();
  const bool wait = (kind_ & kSckKindWait) && waitMs_ != 0;
  const int32_t waitMs = waitMs_ > 0x7fffffffu ? -1 : int32_t(waitMs_);
  int rc = 0;
  while (n > 0 && rc == 0) {
    uint32_t piece = n < kSendPiece ? n : kSendPiece;
    if (wait) {
      rc = PfSckWait(s, waitMs, true);
      if (rc < 0) break;
    }
    int w = PfSckSend(s, b, piece);
    if (w < 0) {
      rc = w;
    } else if (w == 0) {
      // Would block: retry once the socket takes data again.
      rc = PfSckWait(s, wait ? waitMs : -1, true);
    } else {
      b += w;
      n -= uint32_t(w);
      sent_.fetch_add(uint32_t(w), std::memory_order_relaxed);
    }
  }
  Leave();
  return rc;
}

int cSckStd::Receive(void* p, uint32_t n) {
  if (!ready_) return -kSysErrSckNoLib;
  // Answered before Enter, so a zero-length receive gives 0 even on a closed connection.
  if (n == 0) return 0;
  if (!Enter()) return -kSysErrSckReceive;
  const tSysSocket s = sock_.load();
  int rc = 0;
  if ((kind_ & kSckKindWait) && waitMs_ != 0)
    rc = PfSckWait(s, waitMs_ > 0x7fffffffu ? -1 : int32_t(waitMs_), false);
  if (rc == 0) {
    rc = PfSckRecv(s, p, n);
    if (rc > 0) received_.fetch_add(uint32_t(rc), std::memory_order_relaxed);
  }
  Leave();
  return rc;
}

// Each piece gets a fresh wait time-out. On an error the bytes already stored in p stay there, but
// their number is not reported.
int cSckStd::ReceiveAll(void* p, uint32_t n) {
  uint8_t* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    int r = Receive(b, n);
    if (r < 0) return r;
    b += r;
    n -= uint32_t(r);
  }
  return 0;
}

// ----------------------------------------------------------------- cSckBuf

namespace {
// Null for size 0 or a failed allocation. The constructors do not report it; ReadByte, ReadLine
// and Write test for it and return an error.
uint8_t* NewBuffer(uint32_t size) {
  return size == 0 ? nullptr : new (std::nothrow) uint8_t[size];
}
}  // namespace

cSckBuf::cSckBuf(cSckConnect& from, uint32_t readSize, uint32_t writeSize)
    : cSckStd(from), readSize_(readSize), writeSize_(writeSize),
      readBuf_(NewBuffer(readSize)), writeBuf_(NewBuffer(writeSize)) {}

cSckBuf::cSckBuf(int kind, tSysSocket s, uint32_t readSize, uint32_t writeSize)
    : cSckStd(kind, s), readSize_(readSize), writeSize_(writeSize),
      readBuf_(NewBuffer(readSize)), writeBuf_(NewBuffer(writeSize)) {}

cSckBuf::~cSckBuf() {
  // Does not flush: bytes still in the write buffer are dropped, so call Flush before deleting.
  Close();
  delete[] readBuf_;
  delete[] writeBuf_;
}

int cSckBuf::ReadByte(uint8_t* out) {
  if (readPos_ >= readCount_) {
    if (readBuf_ == nullptr) return -kSysErrSckBuffer;
    // Emptied before the receive, so if that fails the next call tries the socket again instead of
    // reading old bytes.
    readPos_ = readCount_ = 0;
    int r = Receive(readBuf_, readSize_);
    if (r < 0) return r;
    readCount_ = uint32_t(r);
  }
  *out = readBuf_[readPos_++];
  return 0;
}

// Returns the length without the line end, which is "\n" or "\r\n". A carriage return is held back
// until the next byte shows whether it belongs to the end: "ab\r\n" gives "ab" and 2, "a\rb\n"
// keeps it and gives 3. On errors buf holds the terminated part read so far.
int cSckBuf::ReadLine(char* buf, uint32_t size) {
  if (readBuf_ == nullptr || buf == nullptr || size == 0) return -kSysErrSckBuffer;
  uint32_t len = 0;
  bool cr = false;   // a carriage return seen and not yet stored
  for (;;) {
    uint8_t c = 0;
    int rc = ReadByte(&c);
    if (rc < 0) {
      buf[len] = 0;
      return rc;
    }
    if (c == '\n') break;
    if (cr) {   // the carriage return was inside the line after all
      if (len + 1 >= size) {
        buf[len] = 0;
        return -kSysErrSckBuffer;
      }
      buf[len++] = '\r';
      cr = false;
    }
    if (c == '\r') {
      cr = true;
      continue;
    }
    // One byte is kept for the terminator: with size 4 a fourth character is refused.
    if (len + 1 >= size) {
      buf[len] = 0;
      return -kSysErrSckBuffer;
    }
    buf[len++] = char(c);
  }
  buf[len] = 0;
  return int(len);
}

int cSckBuf::Read(void* p, uint32_t n, bool partial) {
  uint8_t* b = static_cast<uint8_t*>(p);
  // Bytes ReadLine or ReadByte fetched ahead must be handed out first, or the stream would get out
  // of order.
  uint32_t have = readCount_ - readPos_;
  uint32_t take = have < n ? have : n;
  if (take > 0) {
    std::memcpy(b, readBuf_ + readPos_, take);
    readPos_ += take;
  }
  if (take == n) return int(n);
  if (partial) {
    if (take > 0) return int(take);   // never block while data was at hand
    // The read buffer is empty here, so receiving straight into p skips nothing.
    return Receive(b, n);
  }
  int rc = ReceiveAll(b + take, n - take);
  return rc < 0 ? rc : int(n);
}

// The buffer is flushed the moment it fills, so room is never 0 at the top of the loop. With 500
// of 512 bytes held, writing 600 sends 512, then another 512, and leaves 76 buffered.
int cSckBuf::Write(const void* p, uint32_t n) {
  if (writeBuf_ == nullptr) return -kSysErrSckSend;
  const uint8_t* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    uint32_t room = writeSize_ - writeCount_;
    uint32_t take = room < n ? room : n;
    std::memcpy(writeBuf_ + writeCount_, b, take);
    writeCount_ += take;
    b += take;
    n -= take;
    if (writeCount_ == writeSize_) {
      int rc = Flush();
      if (rc < 0) return rc;
    }
  }
  return 0;
}

int cSckBuf::Flush() {
  // With nothing buffered the socket is not touched, so a 0 here does not show that the connection
  // still works.
  if (writeCount_ == 0) return 0;
  // Once a send failed the connection is broken; never resend a part.
  uint32_t n = writeCount_;
  writeCount_ = 0;
  return Send(writeBuf_, n);
}
