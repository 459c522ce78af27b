// reqheader.h - SrvReqHeader, the 32-byte header at the start of every
// request and reply, and the message sizes of the transports.
// On the wire every field is big-endian. A received message has its length
// field in host order (the transports convert it); every other field stays
// big-endian in the buffer until a handler reads it (SrvHdrGet*), and a
// reply's length is put back into big-endian order by the send.
#pragma once

#include <cstddef>
#include <cstdint>

struct SrvReqHeader {
  uint32_t length;   // total length of the message, header included
  uint16_t user;     // user number of the session (attach reply; sent back afterwards)
  uint16_t slot;     // user slot + 1
  uint8_t command;   // manager letter or database code 0x4E-0xC8
  uint8_t error;     // replies: 0 handled, 0xFF aborting error (the connection closes), 1 other unwind
  uint8_t a;         // first parameter byte
  uint8_t b;         // second parameter byte
  uint32_t value;    // first parameter / result value
  uint32_t value2;   // second parameter / result value
  uint16_t file;     // file number
  uint16_t key;      // key or link number
  uint16_t word;     // option word in requests; result word in replies
  uint16_t status;   // 0 in requests; result status in replies
  uint32_t crc;      // CRC-32 when the connection's CRC mode is not 0, else 0
};
static_assert(sizeof(SrvReqHeader) == 32);
static_assert(offsetof(SrvReqHeader, command) == 8 && offsetof(SrvReqHeader, value) == 12 &&
              offsetof(SrvReqHeader, file) == 20 && offsetof(SrvReqHeader, status) == 26 &&
              offsetof(SrvReqHeader, crc) == 28);

inline constexpr uint32_t kSrvHeaderSize = 32;
// The message buffer of a connection; the most a TCP message may be.
inline constexpr uint32_t kSrvMsgBufSize = 2080;
inline constexpr uint32_t kSrvTcpMsgMax = 2080;
// The most a pipe message may be (the pipe's buffers).
inline constexpr uint32_t kSrvPipeMsgMax = 2076;

// Error byte of a reply.
inline constexpr uint8_t kSrvReplyAborted = 0xFF;
inline constexpr uint8_t kSrvReplyUnwound = 1;

// The header at the start of a message buffer (16-byte aligned buffers).
inline SrvReqHeader* SrvHdr(uint8_t* msg) { return reinterpret_cast<SrvReqHeader*>(msg); }

// Host value of a big-endian field, and the big-endian form of a host value.
inline uint16_t SrvBe16(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t SrvBe32(uint32_t v) { return __builtin_bswap32(v); }
