// socket.h - TCP sockets: the socket library, outgoing connections (direct
// or through a SOCKS 4, 4a or 5 proxy), stream sockets and buffered sockets.
// Owns: cSckBase, cSckConnect, cSckEvent, cSckStd, cSckBuf.
// Not here: the listener (scklisten.h), ping (sckping.h), the flat calls
// of the mail client and the interpreter (sckflat.h).
// Every call returns 0 (or a count) or minus a socket code of
// platform/pf_socket.h (-701 to -727); -2 is a wait that timed out.
// A socket object belongs to one thread at a time; only cSckStd::Close may
// come from another thread, to make a blocked call of the owner return.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/pf_socket.h"

// 1 when sockets can be used (always on Linux), 0 when not; the first call
// decides, later calls return the same answer. Safe from any thread.
int SysSckLoad();

// Proxy types of cSckConnect::ConnectProxy.
inline constexpr int kSckProxySocks4 = 1;
inline constexpr int kSckProxySocks4a = 2;
inline constexpr int kSckProxySocks5 = 3;

// Root of the family: the kind bits (kSckKind* of pf_socket.h) and whether
// the library could be had. Every call of a not-ready object returns -701.
class cSckBase {
 public:
  explicit cSckBase(int kind);
  virtual ~cSckBase() = default;
  cSckBase(const cSckBase&) = delete;
  cSckBase& operator=(const cSckBase&) = delete;

  // The host's full name into buf (bounded, terminated): 0 or -702.
  int GetHostName(char* buf, uint32_t size);
  // Dotted IPv4 text, else a host-name lookup: 0 or -705 (also for "").
  int Resolve(const char* text, uint32_t* addr);
  // Digits only: a decimal port (-703 when there are none or it exceeds
  // 65535); else a TCP service name (-704 when unknown). Host order.
  int ParsePort(const char* text, uint16_t* port);
  // Reuse-address, keep-alive and the kind's linger and no-delay.
  void SetOptions(tSysSocket s);
  // Shutdown both directions, then close: 0 or -718. Owner only.
  int CloseSocket(tSysSocket s);

  int Kind() const { return kind_; }
  bool Ready() const { return ready_ != 0; }

 protected:
  int kind_;
  int ready_;
  uint32_t reserved_ = 0;
};

// An outgoing TCP connection being made. A connected socket passes to a
// cSckStd (which takes it); one nobody took is closed by the destructor.
class cSckConnect : public cSckBase {
 public:
  // connectTimeoutMs 0 = blocking connect.
  cSckConnect(int kind, uint32_t connectTimeoutMs);
  ~cSckConnect() override;

  // New socket to addr:port (network-order address): 0, -706 or -707. A
  // socket the object still held is closed first.
  int ConnectAddr(uint32_t addr, uint16_t port);
  // host "*" is 127.0.0.1: 0, -701, -705, -706 or -707.
  int Connect(const char* host, uint16_t port);
  int ConnectService(const char* host, const char* portText);
  // Through a proxy (type kSckProxySocks4/4a/5): 0 with the socket connected
  // to the target through the proxy, or -722 (proxy address or type),
  // -705, -706, -707, -724 to -727. The handshake waits at most 3000 ms per
  // reply. Bytes the target sends after the proxy's reply stay in the socket.
  int ConnectProxy(const char* host, uint16_t port, const char* proxyHost, uint16_t proxyPort,
                   int type);
  int ConnectProxyService(const char* host, const char* portText, const char* proxyHost,
                          uint16_t proxyPort, int type);

  bool Connected() const { return socket_ != kSysNoSocket; }
  uint32_t ConnectTimeout() const { return connectTimeoutMs_; }
  // Hands the socket over (kSysNoSocket when none); the object keeps none.
  tSysSocket Release();

 private:
  int Handshake(const char* host, uint16_t port, int type);
  void Drop();

  tSysSocket socket_ = kSysNoSocket;
  uint32_t connectTimeoutMs_;
};

// Accept sink of a listener: called in the listener's accept thread with
// each accepted socket; returns nonzero when it took the socket (it then
// owns it), 0 to have the listener close it.
class cSckEvent {
 public:
  virtual ~cSckEvent() = default;
  virtual int OnAccept(int kind, tSysSocket s, uintptr_t user1, uintptr_t user2) = 0;
};

// A connected stream socket, owned from construction to Close.
class cSckStd : public cSckBase {
 public:
  static constexpr uint32_t kDefaultWaitMs = 60000;
  static constexpr uint32_t kSendPiece = 1024;

  // Takes the socket (and the kind) of a connected cSckConnect.
  explicit cSckStd(cSckConnect& from);
  // Takes s, as handed to cSckEvent::OnAccept.
  cSckStd(int kind, tSysSocket s);
  ~cSckStd() override;   // Close

  // Ends the connection. From the owner's thread the socket is closed at
  // once; from another thread while the owner is blocked in a call, the
  // socket is shut down (the blocked call returns with its error) and the
  // owner's call closes it on its way out. Later calls fail.
  virtual void Close();

  // Address of either end: dotted text into text (bounded; may be null) and
  // port (may be null): 0, -708 without a socket, -723 when the query fails.
  int GetLocalAddr(char* text, uint32_t size, uint16_t* port);
  int GetPeerAddr(char* text, uint32_t size, uint16_t* port);

  // 0 ready, -2 after timeoutMs, -709 when the wait fails or there is no socket.
  int WaitReady(uint32_t timeoutMs, bool forWrite);
  // All n bytes in sends of at most 1024: 0, a wait code (kind bit 1 with a
  // wait time-out) or -713. A peer that went away gives -713, no signal.
  int Send(const void* p, uint32_t n);
  // One receive of at most n: the count, a wait code, or -710 (closed or failed).
  int Receive(void* p, uint32_t n);
  // Exactly n bytes: 0 or the first negative code.
  int ReceiveAll(void* p, uint32_t n);

  bool HasSocket() const;
  uint32_t WaitTimeout() const { return waitMs_; }
  void SetWaitTimeout(uint32_t ms) { waitMs_ = ms; }
  uint32_t ConnectionNo() const { return connNo_; }
  // Read by other threads (statistics) while the owner sends and receives.
  uint64_t BytesReceived() const { return received_.load(std::memory_order_relaxed); }
  uint64_t BytesSent() const { return sent_.load(std::memory_order_relaxed); }

 private:
  friend class cSckConnect;   // its handshake borrows a socket it keeps
  // Gives the socket back without closing it (the object keeps none).
  tSysSocket Detach();

  // A call holds the socket between Enter and Leave; Close from another
  // thread only shuts it down while one does, and the last Leave closes.
  bool Enter();
  void Leave();
  void FinalClose();
  int Query(bool peer, char* text, uint32_t size, uint16_t* port);

  static constexpr uint32_t kBusyMask = 0x00ffffffu;
  static constexpr uint32_t kCloseReq = 0x01000000u;   // Close began
  static constexpr uint32_t kShutDone = 0x02000000u;   // shutdown issued
  static constexpr uint32_t kClosed = 0x04000000u;     // descriptor released

  std::atomic<tSysSocket> sock_;
  std::atomic<uint32_t> state_{0};
  uint32_t waitMs_ = kDefaultWaitMs;
  uint32_t connNo_;
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> sent_{0};
};

// A stream socket with a read buffer (line reader) and a write buffer.
// A size of 0 means no such buffer.
class cSckBuf : public cSckStd {
 public:
  cSckBuf(cSckConnect& from, uint32_t readSize, uint32_t writeSize);
  cSckBuf(int kind, tSysSocket s, uint32_t readSize, uint32_t writeSize);
  ~cSckBuf() override;   // closes; does not flush

  // One byte, refilling the read buffer with one Receive: 0 or a code.
  int ReadByte(uint8_t* out);
  // A line up to its line feed into buf, terminated; a carriage return
  // before the line feed is dropped. The line's length, -711 without read
  // buffer or when size - 1 characters pass without a line feed, or a
  // receive code.
  int ReadLine(char* buf, uint32_t size);
  // Buffered bytes first. partial: returns what the buffer held, or when it
  // held nothing the count of one Receive; else fills all n and returns n.
  int Read(void* p, uint32_t n, bool partial);
  // Buffers p, sending the buffer whole each time it fills: 0, -713 without
  // write buffer, or a send code.
  int Write(const void* p, uint32_t n);
  // Sends what the write buffer holds: 0 or a send code.
  int Flush();

 private:
  uint32_t readSize_;
  uint32_t writeSize_;
  uint8_t* readBuf_ = nullptr;
  uint32_t readCount_ = 0;
  uint32_t readPos_ = 0;
  uint8_t* writeBuf_ = nullptr;
  uint32_t writeCount_ = 0;
};
