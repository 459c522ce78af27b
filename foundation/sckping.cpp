// sckping.cpp - ICMP echo over a raw or a datagram ICMP socket.
#include "foundation/sckping.h"

#include <cstring>

#include "foundation/sysinfo.h"
#include "foundation/systime.h"

namespace {

constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kUnreachable = 3;
constexpr uint8_t kEchoRequest = 8;
constexpr uint32_t kRequestSize = 32;
constexpr uint32_t kStampAt = 8;    // time stamp after the 8-byte header
constexpr uint32_t kFillAt = 16;    // then 16 bytes of 0x45

// ICMP errors that quote the offending datagram (its IP header and the
// first 8 bytes of its payload).
bool QuotesOriginal(uint8_t type) {
  return type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
}

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Whether an ICMP error message (msg, n bytes) quotes our echo request.
bool QuotesOurEcho(const uint8_t* msg, uint32_t n, uint16_t ident) {
  if (n < 8 + 20) return false;
  const uint8_t* ip = msg + 8;
  uint32_t ihl = uint32_t(ip[0] & 0x0f) * 4;
  if ((ip[0] >> 4) != 4 || ihl < 20 || ip[9] != 1 /* ICMP */ || n < 8 + ihl + 8) return false;
  const uint8_t* echo = ip + ihl;
  return echo[0] == kEchoRequest && Get16(echo + 4) == ident;
}

}  // namespace

uint16_t cSckICMP::Checksum(const void* p, uint32_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  uint32_t sum = 0;
  for (; n >= 2; b += 2, n -= 2) {
    uint16_t w;
    std::memcpy(&w, b, 2);
    sum += w;
  }
  if (n == 1) {
    uint16_t w = 0;
    std::memcpy(&w, b, 1);
    sum += w;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

int cSckICMP::Ping(const char* host, uint32_t timeoutMs) {
  if (!ready_) return -kSysErrSckNoLib;
  uint32_t addr = 0;
  int rc = Resolve(host, &addr);
  if (rc < 0) return rc;

  bool raw = false;
  uint16_t ident = 0;
  int s = PfSckIcmpOpen(uint16_t(SysInfoProcessId() & 0xffff), &raw, &ident);
  if (s < 0) return s;
  usedRaw_ = raw;

  uint8_t req[kRequestSize] = {};
  req[0] = kEchoRequest;
  req[1] = 0;
  req[4] = uint8_t(ident >> 8);
  req[5] = uint8_t(ident);
  req[6] = 0;
  req[7] = 1;   // sequence 1
  const uint64_t stamp = SysTimeMicros();
  std::memcpy(req + kStampAt, &stamp, 8);
  std::memset(req + kFillAt, 0x45, kRequestSize - kFillAt);
  const uint16_t sum = Checksum(req, kRequestSize);
  std::memcpy(req + 2, &sum, 2);

  rc = PfSckIcmpSend(s, addr, req, kRequestSize);
  const uint64_t end = SysTimeMicros() + uint64_t(timeoutMs) * 1000;
  while (rc == 0) {
    uint64_t now = SysTimeMicros();
    int32_t left = now >= end ? 0 : int32_t((end - now + 999) / 1000);
    rc = PfSckWait(s, left, false);
    if (rc < 0) break;
    uint8_t buf[576];
    int n = PfSckIcmpRecv(s, buf, sizeof buf);
    if (n < 0) {
      rc = n;
      break;
    }
    // A raw socket hands over the IP packet, the datagram socket the ICMP
    // message alone.
    uint32_t ihl = raw ? uint32_t(buf[0] & 0x0f) * 4 : 0;
    if (uint32_t(n) < ihl + 8) {
      rc = -kSysErrSckIcmpShort;
      break;
    }
    const uint8_t* msg = buf + ihl;
    const uint32_t len = uint32_t(n) - ihl;
    const uint8_t type = msg[0];
    if (type == kEchoReply) {
      if (Get16(msg + 4) != ident) continue;   // another process's answer
      if (len < kStampAt + 8) {
        rc = -kSysErrSckIcmpShort;
        break;
      }
      uint64_t echoed = 0;
      std::memcpy(&echoed, msg + kStampAt, 8);
      if (echoed != stamp) continue;   // an answer to an earlier or another request
      uint64_t t = SysTimeMicros();
      uint64_t ms = t > echoed ? (t - echoed + 500) / 1000 : 0;
      rc = ms < 1 ? 1 : int(ms > 0x7fffffff ? 0x7fffffff : ms);
      break;
    }
    if (QuotesOriginal(type)) {
      if (raw && !QuotesOurEcho(msg, len, ident)) continue;   // about other traffic
      rc = type == kUnreachable ? -kSysErrSckUnreach : -kSysErrSckIcmpType;
      break;
    }
    // Echo requests (our own on loopback, or someone pinging us) and other
    // messages that answer nobody's request of ours.
  }
  PfSckClose(s);
  return rc;
}
