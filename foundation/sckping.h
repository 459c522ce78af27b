// sckping.h - ICMP echo (ping).
// Owns: cSckICMP. The echo request is 32 bytes: type 8, code 0, checksum,
// identifier (low 16 bits of the process id), sequence 1, the 8-byte
// microsecond counter as time stamp, 16 bytes of 0x45.
// A raw socket is used where the process may have one, else the
// unprivileged datagram ICMP socket; on the latter the system writes the
// identifier and the checksum and hands over only answers to this socket.
// Either way only answers to this very request count: echo replies with
// another identifier or time stamp, echo requests (a raw socket also sees
// its own on loopback) and error messages about other traffic are passed
// over while the time-out runs.
#pragma once

#include <cstdint>

#include "foundation/socket.h"

class cSckICMP : public cSckBase {
 public:
  cSckICMP() : cSckBase(0) {}

  // Round trip to host in ms (at least 1), from the time stamp echoed in
  // the reply; or -701, -705 (bad host), -706 (no ICMP socket of either
  // kind), -713 (send), -2 (no answer within timeoutMs) or -709 (wait),
  // -710 (receive), -712 (a message shorter than its IP header plus 8, or
  // an echo reply of ours too short to hold the time stamp; the kernel
  // itself drops ICMP messages shorter than 8 bytes), -721 (destination
  // unreachable), -719 (another ICMP error about the request).
  int Ping(const char* host, uint32_t timeoutMs);

  // Whether the last Ping had a raw socket (false: the datagram socket).
  bool UsedRaw() const { return usedRaw_; }

  // The Internet checksum (RFC 1071) of n bytes, in the byte order it is
  // stored in the message.
  static uint16_t Checksum(const void* p, uint32_t n);

 private:
  bool usedRaw_ = false;
};
