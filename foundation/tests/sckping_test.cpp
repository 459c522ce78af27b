// sckping_test.cpp - cSckICMP on real ICMP sockets.
// Loopback pings in the test's own network; then, in a child with a network
// namespace of its own (lo up, the kernel's echo replies switched off), a
// helper plays the remote host: it captures the echo request with a raw
// socket and answers with crafted messages. Run once with the raw socket
// and once with the thread's CAP_NET_RAW dropped, so that the datagram ICMP
// socket (ping_group_range opened inside the namespace) is used.
#include "foundation/sckping.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testing/child.h"

namespace {

// RFC 1071 by the book, big-endian words; stored big-endian.
void PutChecksum(std::vector<uint8_t>& m) {
  m[2] = m[3] = 0;
  uint32_t sum = 0;
  for (size_t i = 0; i < m.size(); i += 2)
    sum += uint32_t(m[i]) << 8 | (i + 1 < m.size() ? m[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  m[2] = uint8_t(~sum >> 8);
  m[3] = uint8_t(~sum);
}

bool CanHaveIcmpSocket() {
  int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool WriteProc(const char* path, const char* value) {
  std::ofstream f(path);
  f << value;
  f.flush();
  return bool(f);
}

bool LoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

// Clears or restores CAP_NET_RAW in the calling thread's effective set
// (capabilities are per thread; the permitted set keeps it).
bool NetRawEffective(bool on) {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  if (on) data[0].effective |= 1u << CAP_NET_RAW;
  else data[0].effective &= ~(1u << CAP_NET_RAW);
  return ::syscall(SYS_capset, &hdr, data) == 0;
}

// What the helper answers to the captured echo request.
enum class Answer { kNone, kReply, kUnreachable, kTimeExceeded, kForeign, kShort };

// Waits (with a deadline) for an echo request to 127.0.0.1 on the capture
// socket, then sends the crafted answer from it.
void PlayRemote(int cap, Answer a) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<uint8_t> pkt;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{cap, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    uint8_t buf[1500];
    ssize_t n = ::recv(cap, buf, sizeof buf, 0);
    if (n < 28) continue;
    size_t ihl = size_t(buf[0] & 0x0f) * 4;
    if (size_t(n) >= ihl + 8 && buf[ihl] == 8) {
      pkt.assign(buf, buf + n);
      break;
    }
  }
  if (pkt.empty()) return;
  size_t ihl = size_t(pkt[0] & 0x0f) * 4;
  std::vector<uint8_t> echo(pkt.begin() + long(ihl), pkt.end());
  std::vector<std::vector<uint8_t>> out;
  auto quote = [&](uint8_t type, uint8_t code, const std::vector<uint8_t>& original) {
    std::vector<uint8_t> m = {type, code, 0, 0, 0, 0, 0, 0};
    m.insert(m.end(), original.begin(), original.begin() + long(ihl + 8));
    PutChecksum(m);
    return m;
  };
  switch (a) {
    case Answer::kNone: return;
    case Answer::kReply: {
      std::vector<uint8_t> m = echo;
      m[0] = 0;
      PutChecksum(m);
      out.push_back(m);
      break;
    }
    case Answer::kUnreachable: out.push_back(quote(3, 1, pkt)); break;
    case Answer::kTimeExceeded: out.push_back(quote(11, 0, pkt)); break;
    case Answer::kForeign: {
      std::vector<uint8_t> m = echo;   // a reply to another identifier
      m[0] = 0;
      m[4] ^= 0x55;
      PutChecksum(m);
      out.push_back(m);
      std::vector<uint8_t> other = pkt;   // an error about someone else's echo
      other[ihl + 4] ^= 0x55;
      out.push_back(quote(3, 1, other));
      std::vector<uint8_t> ts = {13, 0, 0, 0, 0, 1, 0, 1};   // a timestamp request
      ts.resize(20);
      PutChecksum(ts);
      out.push_back(ts);
      break;
    }
    case Answer::kShort: {
      // Our identifier, but too short for the time stamp. (Shorter than an
      // ICMP header the kernel drops it before any socket sees it.)
      std::vector<uint8_t> m(echo.begin(), echo.begin() + 12);
      m[0] = 0;
      PutChecksum(m);
      out.push_back(m);
      break;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto& m : out)
    ::sendto(cap, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

struct Scenario {
  const char* what;
  bool echoOn;      // the kernel answers pings itself
  Answer answer;
  uint32_t timeoutMs;
  int want;         // 1 = any round-trip time >= 1
};

const Scenario kScenarios[] = {
    {"kernel echo reply", true, Answer::kNone, 3000, 1},
    {"no answer", false, Answer::kNone, 300, -2},
    {"crafted echo reply", false, Answer::kReply, 3000, 1},
    {"destination unreachable", false, Answer::kUnreachable, 3000, -kSysErrSckUnreach},
    {"time exceeded", false, Answer::kTimeExceeded, 3000, -kSysErrSckIcmpType},
    {"only foreign messages", false, Answer::kForeign, 500, -2},
    {"short echo reply", false, Answer::kShort, 3000, -kSysErrSckIcmpShort},
};

// Child body: 0 when every scenario gave what it should, 77 when the
// namespace cannot be set up, else 10 + the failing scenario.
int RunScenarios(bool datagram) {
  if (::unshare(CLONE_NEWNET) != 0) return 77;
  if (!LoopbackUp()) return 77;
  if (datagram && !WriteProc("/proc/sys/net/ipv4/ping_group_range", "0 2147483647")) return 77;
  for (size_t i = 0; i < sizeof kScenarios / sizeof kScenarios[0]; ++i) {
    const Scenario& s = kScenarios[i];
    if (!WriteProc("/proc/sys/net/ipv4/icmp_echo_ignore_all", s.echoOn ? "0" : "1")) return 77;
    int cap = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (cap < 0) return 77;
    std::thread helper(PlayRemote, cap, s.answer);
    if (datagram && !NetRawEffective(false)) return 77;
    cSckICMP ping;
    int rc = ping.Ping("127.0.0.1", s.timeoutMs);
    if (datagram) NetRawEffective(true);
    helper.join();
    ::close(cap);
    bool ok = (s.want == 1 ? rc >= 1 : rc == s.want) && ping.UsedRaw() == !datagram;
    if (!ok) {
      std::fprintf(stderr, "%s socket, %s: got %d (raw %d), want %d\n",
                   datagram ? "datagram" : "raw", s.what, rc, int(ping.UsedRaw()), s.want);
      return 10 + int(i);
    }
  }
  return 0;
}

void RunInNamespace(bool datagram) {
  int rc = TestRunInChild([datagram] { return RunScenarios(datagram); }, 60000);
  if (rc == 77)
    GTEST_SKIP() << "no network namespace of our own here (needs CAP_SYS_ADMIN and a "
                    "writable /proc/sys/net), so the crafted-answer checks cannot run";
  EXPECT_EQ(0, rc) << "scenario " << rc - 10 << " failed (see its line above)";
}

}  // namespace

TEST(SckICMP, Checksum) {
  // The example of RFC 1071: sum ddf2, checksum 220d.
  const uint8_t kBytes[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  uint16_t c = cSckICMP::Checksum(kBytes, sizeof kBytes);
  uint8_t stored[2];
  std::memcpy(stored, &c, 2);
  EXPECT_EQ(0x22, stored[0]);
  EXPECT_EQ(0x0d, stored[1]);
  // A message with its checksum in place sums to zero.
  std::vector<uint8_t> m = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 0x45, 0x45, 0x45};
  PutChecksum(m);
  EXPECT_EQ(0, cSckICMP::Checksum(m.data(), uint32_t(m.size())));
}

TEST(SckICMP, BadHost) {
  cSckICMP ping;
  EXPECT_EQ(-kSysErrSckBadHost, ping.Ping("", 100));
  EXPECT_EQ(-kSysErrSckBadHost, ping.Ping("no-such-host.invalid", 100));
}

TEST(SckICMP, LoopbackPing) {
  if (!CanHaveIcmpSocket())
    GTEST_SKIP() << "neither a raw ICMP socket (CAP_NET_RAW) nor a datagram ICMP socket "
                    "(net.ipv4.ping_group_range) is allowed here";
  cSckICMP ping;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    EXPECT_GE(ping.Ping(host, 3000), 1);
  }
}

TEST(SckICMP, ConcurrentPingsEachGetTheirOwnAnswer) {
  if (!CanHaveIcmpSocket()) GTEST_SKIP() << "no ICMP socket of either kind allowed here";
  // Same process, same identifier: each must still take only its own reply.
  std::vector<int> rc(8, 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < rc.size(); ++i)
    threads.emplace_back([&rc, i] {
      cSckICMP ping;
      for (int round = 0; round < 5 && rc[i] >= 0; ++round) rc[i] = ping.Ping("127.0.0.1", 3000);
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < rc.size(); ++i) EXPECT_GE(rc[i], 1) << "thread " << i;
}

TEST(SckICMP, RawSocketAnswers) { RunInNamespace(false); }

TEST(SckICMP, DatagramSocketAnswers) { RunInNamespace(true); }
