// protoclient.h - a client of the server's protocol for tests: speaks TCP,
// the pipe stand-in and the shared-memory channel, with and without CRC.
// It is written from the protocol alone, not from the server's code: its
// own header layout and offsets of the status block and the connection
// mapping, and zlib's CRC-32, so it checks the server's side byte for byte.
// One client object belongs to one thread. Every wait has a deadline.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/pf_handle.h"

// A message in host order; length 0 means 32 + the payload's size.
struct TestMsg {
  uint32_t length = 0;
  uint16_t user = 0, slot = 0;
  uint8_t command = 0, error = 0, a = 0, b = 0;
  uint32_t value = 0, value2 = 0;
  uint16_t file = 0, key = 0, word = 0, status = 0;
  uint32_t crc = 0;
  std::string payload;   // the bytes after the header
};

// The wire form (big-endian header, then the payload). With crc set the
// CRC field is filled by the protocol's rule, over the first length bytes
// (or all bytes when the message is shorter than its length field).
std::string TestMsgWire(const TestMsg& m, bool crc);
// The header fields of wire (at least 32 bytes) and the payload up to the
// length field; false when wire is shorter than 32 bytes.
bool TestMsgParse(const std::string& wire, TestMsg* out);
// The protocol's CRC of a wire message: over its first length bytes (length
// as given) with the crc field 0 and the length field little-endian.
uint32_t TestMsgCrc(const std::string& wire, uint32_t length);
// Whether a reply's CRC field holds the CRC of its bytes.
bool TestMsgCrcOk(const std::string& wire);

class TestProtoClient {
 public:
  enum Kind { kTcp = 2, kPipe = 4, kShm = 5 };

  TestProtoClient() = default;
  ~TestProtoClient();   // Close
  TestProtoClient(const TestProtoClient&) = delete;
  TestProtoClient& operator=(const TestProtoClient&) = delete;

  // Connects to the server whose named objects are in dir (the pipe and
  // the shared-memory channel) and which listens on 127.0.0.1:port (TCP).
  // 0 connected; -2 the server refused (shared memory: answer 0); -1 any
  // other failure. A TCP or pipe refusal shows later, as a close.
  int Connect(Kind kind, const std::string& dir, uint16_t port, int timeoutMs = 10000);
  Kind kind() const { return kind_; }
  // The name number of a shared-memory connection ("T52_SERV_%08x").
  uint32_t shmName() const { return shmName_; }

  // Hands wire to the server as it is: TCP and pipe write it raw (a pipe as
  // one message); shared memory copies at most 2080 bytes into the message
  // buffer and signals the request. False when it could not be handed over.
  bool SendWire(const std::string& wire);
  bool Send(const TestMsg& m, bool crc = false) { return SendWire(TestMsgWire(m, crc)); }

  // The next reply, interim ones included: 1 with its wire bytes (and, for
  // shared memory, whether it came in the interim area), 0 when the server
  // closed the connection, -1 after timeoutMs.
  int Receive(std::string* wire, int timeoutMs = 10000, bool* interim = nullptr);
  // Send, then Receive into reply (parsed): what Receive returns, or 0 when
  // the send failed.
  int Call(const TestMsg& m, TestMsg* reply, bool crc = false, int timeoutMs = 10000);

  // Waits until the server has closed the connection without sending
  // anything more: true when it closed within timeoutMs.
  bool WaitClosed(int timeoutMs = 10000);
  // The client's own close (shared memory: connected 0 and a signal).
  void Close();
  // TCP and pipe: shuts the sending direction down (a half-close); false
  // for shared memory or when not connected.
  bool ShutdownSend();
  // TCP only: how many segments the kernel sent again on this connection
  // (a SYN that found the server's accept queue full, lost data); -1 for
  // the other kinds or when not connected.
  int Retransmits() const;

  // Shared memory only: the connection mapping, for tests of its layout.
  uint8_t* shmView() const { return conView_; }

 private:
  int ConnectShm(const std::string& dir, int timeoutMs);
  int ReceiveShm(std::string* wire, int timeoutMs, bool* interim);
  int ReceiveStream(std::string* wire, int timeoutMs);
  // TCP: at least n bytes (at most kInSize / 2) buffered from inBeg_ on: 1,
  // 0 closed or failed, -1 after timeoutMs.
  int Fill(size_t n, int timeoutMs);
  // TCP: makes a blocking receive wait at most ms (a receive time-out of
  // ms or less on the socket); false when it cannot be set.
  bool BoundRecvWait(int ms);
  void Release();

  Kind kind_ = kTcp;
  int fd_ = -1;
  int recvWaitMs_ = 0;   // TCP: the socket's receive time-out, 0 none
  // TCP: what one receive took past the reply it was asked for; the next
  // reply starts there. A reply mostly costs one receive.
  static constexpr size_t kInSize = 2 * 65536;
  std::unique_ptr<char[]> in_;
  size_t inBeg_ = 0, inEnd_ = 0;
  uint32_t shmName_ = 0;
  tSysHandle conMap_ = kSysNullHandle;
  uint8_t* conView_ = nullptr;
  tSysHandle snd_ = kSysNullHandle, sndC_ = kSysNullHandle;
  tSysHandle rcv_ = kSysNullHandle, rcvC_ = kSysNullHandle;
};

// The accept-queue limit of the TCP socket listening on port (any local
// address or 127.0.0.1), as the kernel reports it (sock_diag, what `ss`
// shows as Send-Q); -1 when no such socket listens or the query failed.
int TestTcpListenBacklog(uint16_t port);

// Offsets the protocol fixes: the status block and the connection mapping.
inline constexpr uint32_t kTestShmStatusSize = 160;
inline constexpr uint32_t kTestShmRequest = 148, kTestShmAnswer = 152, kTestShmHeartbeat = 156;
inline constexpr uint32_t kTestShmConSize = 2160;
inline constexpr uint32_t kTestShmProgress = 2080, kTestShmInterimFlag = 2084;
inline constexpr uint32_t kTestShmInterimArea = 2088, kTestShmKeepAlive = 2140;
inline constexpr uint32_t kTestShmConnected = 2156;

// Reads the status block of the server in dir into out (160 bytes): true
// when it exists and belongs to a live server.
bool TestShmReadStatus(const std::string& dir, std::string* out);
